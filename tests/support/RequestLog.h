// The request log the loopback servers of tests/support write: one JSON
// object a line (request_log.py writes it). Tests look for text in the
// logged lines, so a line is kept as it was written.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace testutil {

class RequestLog {
public:
    explicit RequestLog(std::string path) : path_(std::move(path)) {}

    const std::string& logPath() const { return path_; }
    // Logged requests, one JSON text each; none while the file is missing.
    std::vector<std::string> requests() const { return lines(readFile(path_)); }
    // Number of logged requests whose text holds needle.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& r : requests()) n += r.find(needle) != std::string::npos;
        return n;
    }
    // Number of distinct connections among the logged requests.
    int connections() const {
        std::vector<std::string> ids;
        for (const auto& r : requests()) {
            size_t p = r.find("\"conn\": ");
            std::string id = r.substr(p + 8, r.find(',', p) - p - 8);
            bool seen = false;
            for (const auto& i : ids) seen = seen || i == id;
            if (!seen) ids.push_back(id);
        }
        return (int)ids.size();
    }
    void clearLog() const { writeFile(path_, ""); }

private:
    std::string path_;
};

}  // namespace testutil
