// A VCF text read into a header and parsed records, as the cached reader
// hands them to the models, the expression fixture of testdata/vmodel, and
// the outcome of reading a model document.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vmodel/VariantModel.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "../../support/TestUtil.h"

namespace vmodeltest {

struct VcfText {
    VCFHeader header;
    std::vector<std::vector<char>> lines;  // each record's writable text
    std::vector<VCFCache::Event> events;

    explicit VcfText(const std::string& text) {
        std::string head;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(at, nl - at);
            at = nl + 1;
            if (line.empty()) continue;
            if (line[0] == '#') {
                head += line + "\n";
                continue;
            }
            lines.emplace_back(line.begin(), line.end());
            lines.back().push_back('\0');
        }
        MemoryIOHandle in(head.data(), head.size());
        EXPECT_TRUE(header.read(&in));
        events.resize(lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(events[i].parse(lines[i].data()), 0);
    }

    // The record at a 1-based POS.
    const VCFCache::Event& at(uint32_t pos) const {
        for (const VCFCache::Event& e : events)
            if (e.pos + 1 == pos) return e;
        ADD_FAILURE() << "no record at " << pos;
        return events.front();
    }
};

inline std::string fixturePath(const char* name) { return std::string(QV_TESTDATA_DIR) + "/vmodel/" + name; }

// NaN equals NaN; otherwise within a relative 1e-12 (sums may add in
// another order than the golden table's).
inline bool sameValue(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// What reading a model document did: deserialize's answer, the model's
// flags, what it printed and the RuntimeError it threw.
struct LoadOutcome {
    bool returned, valid, untrained;
    std::string stderrText, error;
};

inline LoadOutcome load(VariantModel& m, const std::string& text) {
    LoadOutcome o{false, false, false, "", ""};
    testing::internal::CaptureStderr();
    try {
        o.returned = m.deserialize(text);
    } catch (const RuntimeError& e) {
        o.error = e.what();
    }
    o.stderrText = testing::internal::GetCapturedStderr();
    o.valid = m.isValid();
    o.untrained = m.isUntrained();
    return o;
}

}  // namespace vmodeltest
