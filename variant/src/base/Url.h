// URL text split into its fields: the one parser of the HTTP client
// (base/net), the object-store files and the run's secrets (RunSecrets.h),
// so a secret is known where the client would find it.
#pragma once

#include <string>

// Splits URL text into scheme, host, port, user, password, path and query
// without decoding anything: the scheme before the first "://", the path from
// the first "/" after it (the query after its first "?"), the login before
// the first "@" of what is left (the password after its first ":"), the port
// after the first ":" of the rest. Always true.
bool parseURL(const std::string& text, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);
