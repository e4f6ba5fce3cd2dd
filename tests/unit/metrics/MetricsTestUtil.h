// Reads and metric outputs for the metrics tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/metrics/ReadMetrics.h"

namespace metricstest {

using readtest::RecordSpec;

inline std::unique_ptr<BAMRead> read(const RecordSpec& s) {
    std::unique_ptr<BAMRead> r = readtest::makeRead(s);
    r->getBases();
    return r;
}

// An integer tag of type i.
inline std::string iTag(const char* tag, int32_t value) {
    std::string a(tag, 2);
    a += 'i';
    uint32_t v = uint32_t(value);
    for (int k = 0; k < 4; ++k) a += char((v >> (8 * k)) & 0xff);
    return a;
}

// The metric's sections after finish, each as its title then its rows.
inline std::vector<std::vector<std::string>> sections(ReadMetrics& m) {
    m.finish();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> rows;
    m.getTitles(titles);
    m.getTextOutputs(rows);
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < titles.size(); ++i) {
        out.push_back({titles[i]});
        for (const std::string& r : rows[i]) out.back().push_back(r);
    }
    return out;
}

// Field i of a TAB-separated row.
inline std::string field(const std::string& row, size_t i) {
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) start = row.find('\t', start) + 1;
    size_t end = row.find('\t', start);
    return row.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace metricstest
