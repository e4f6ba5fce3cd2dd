/*
 * Cuts a URL into fields by plain searches, each narrowing the text the next one sees, until only
 * the host is left.
 */
#include "base/Url.h"

bool parseURL(const std::string& text, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query) {
    // text must not be one of the output strings, which are emptied before it is read.
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string rest;
    size_t sep = text.find("://");
    if (sep == std::string::npos) {
        rest = text;
    } else {
        scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    }
    // The path is cut off first so that an "@" or ":" inside it is not taken for a login or port:
    // "h/a@b:1" has host "h" and path "/a@b:1".
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = info.find(':');
        if (colon != std::string::npos) {
            password = info.substr(colon + 1);
            user = info.substr(0, colon);
        } else {
            user = info;
        }
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        port = rest.substr(colon + 1);
        rest.resize(colon);
    }
    host = rest;
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    return true;
}

