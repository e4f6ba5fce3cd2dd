// The base of both object stores' request signers.
#pragma once

#include <string>

#include "base/net/HttpClient.h"

// Whether a redirect's location may receive a signed request: a relative
// one, or https to a host under the service's suffix without user or
// password. Our signature must never reach another host.
bool redirectTargetAllowed(const std::string& location, const std::string& suffix);

// A signer with the process-wide provider of its store and the service name.
template <class Provider>
class CloudAuth : public HTTPAuth {
public:
    CloudAuth(Provider* p, const std::string& s) : provider(p), service(s) {}

    Provider* provider;  // not owned; lives until the process ends
    std::string service;
};
