// Helpers shared by the BAM tests: running the samtools and bgzip oracles,
// and raw (uncompressed) BAM bytes for making corrupt inputs from valid ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../../support/TestUtil.h"

namespace bamtest {

namespace fs = std::filesystem;

inline std::string testdata(const char* name) { return std::string(QV_TESTDATA_DIR) + "/" + name; }

inline std::string htslibTest(const char* name) {
    return std::string("/usr/share/htslib-test/test/") + name;
}

using testutil::TempDir;

inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

using testutil::lines;
using testutil::readFile;
using testutil::writeFile;

inline bool haveSamtools() { return system("samtools --version >/dev/null 2>&1") == 0; }

// SAM text -> BAM (and its index when sorted and asked for).
inline void samToBam(const std::string& sam, const std::string& bam, bool index) {
    std::string s = bam + ".sam";
    writeFile(s, sam);
    ASSERT_EQ(system(("samtools view -b -o '" + bam + "' '" + s + "' 2>/dev/null").c_str()), 0);
    if (index) {
        ASSERT_EQ(system(("samtools index '" + bam + "'").c_str()), 0);
    }
}

// Uncompressed BAM bytes and back.
inline std::string rawBam(const std::string& bam) { return run("bgzip -dc '" + bam + "'"); }
inline void writeRawBam(const std::string& raw, const std::string& bam) {
    std::string r = bam + ".raw";
    writeFile(r, raw);
    ASSERT_EQ(system(("bgzip -c '" + r + "' > '" + bam + "'").c_str()), 0);
}

inline int32_t get32(const std::string& s, size_t at) {
    int32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}
inline uint64_t get64(const std::string& s, size_t at) {
    uint64_t v;
    memcpy(&v, s.data() + at, 8);
    return v;
}
inline void put32(std::string& s, size_t at, int32_t v) { memcpy(&s[at], &v, 4); }
inline void put64(std::string& s, size_t at, uint64_t v) { memcpy(&s[at], &v, 8); }

// Offset of the first record in raw BAM bytes.
inline size_t firstRecordOffset(const std::string& raw) {
    size_t p = 4;
    const int32_t lText = get32(raw, p);
    p += 4 + size_t(lText);
    const int32_t nRef = get32(raw, p);
    p += 4;
    for (int32_t i = 0; i < nRef; ++i) p += 4 + size_t(get32(raw, p)) + 4;
    return p;
}

}  // namespace bamtest
