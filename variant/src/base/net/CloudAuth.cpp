/*
 * Admits a location without "://" before parsing; any other must be https, under the suffix, and
 * free of user and password.
 */
#include "base/net/CloudAuth.h"

#include "base/net/HttpMessage.h"
#include "base/net/S3Signer.h"

bool redirectTargetAllowed(const std::string& location, const std::string& suffix) {
    if (location.find("://") == std::string::npos) return true;
    std::string scheme, host, port, user, password, path, query;
    parseURL(location, scheme, host, port, user, password, path, query);
    return scheme == "https" && hostUnderSuffix(host, suffix) && user.empty() && password.empty();
}
