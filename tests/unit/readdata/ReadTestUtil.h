// Building reads for the read, clip and cache tests from SAM-like fields.
#pragma once

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"

namespace readtest {

// What building a filter from builder text prints on standard error, or the
// refusal thrown (InvalidArgument) of a parameter outside its kind's table;
// *made tells whether a filter was built.
inline std::string filterFaults(const std::function<std::unique_ptr<ReadFilter>()>& build, bool* made = nullptr) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f;
    try {
        f = build();
    } catch (const InvalidArgument& e) {
        testing::internal::GetCapturedStderr();
        if (made) *made = false;
        return e.what();
    }
    if (made) *made = f != nullptr;
    return testing::internal::GetCapturedStderr();
}

inline std::vector<uint32_t> parseCigar(const std::string& text) {
    std::vector<uint32_t> v;
    uint32_t n = 0;
    for (char c : text) {
        if (isdigit(static_cast<unsigned char>(c))) {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        const char* p = strchr(kBamCigarLetters, c);
        v.push_back(n << 4 | uint32_t(p - kBamCigarLetters));
        n = 0;
    }
    return v;
}

struct RecordSpec {
    std::string name;
    uint16_t flag;
    int32_t tid;
    int32_t pos;
    std::string cigar;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
    std::string seq;             // empty: ACGT... of the CIGAR's query length
    std::vector<uint8_t> quals;  // empty: 30 each
    std::string aux;             // raw aux bytes
    uint8_t mapq;
    RecordSpec(std::string name = "r1", uint16_t flag = 0, int32_t tid = 0, int32_t pos = 100,
               std::string cigar = "10M", int32_t mtid = -1, int32_t mpos = -1, int32_t isize = 0,
               std::string seq = "", std::vector<uint8_t> quals = {}, std::string aux = "", uint8_t mapq = 60)
        : name(std::move(name)), flag(flag), tid(tid), pos(pos), cigar(std::move(cigar)), mtid(mtid), mpos(mpos),
          isize(isize), seq(std::move(seq)), quals(std::move(quals)), aux(std::move(aux)), mapq(mapq) {}
};

struct RecordPtr {
    bam1_t* b;
    RecordPtr() : b(bam1_init()) {}
    ~RecordPtr() { bam1_destroy(b); }
    RecordPtr(const RecordPtr&) = delete;
    RecordPtr& operator=(const RecordPtr&) = delete;
    bam1_t* get() const { return b; }
};

inline void fillRecord(bam1_t* b, RecordSpec s) {
    std::vector<uint32_t> cig = parseCigar(s.cigar);
    if (s.seq.empty()) {
        int64_t q = cigar_query_length(cig.data(), int(cig.size()));
        for (int64_t i = 0; i < q; ++i) s.seq += "ACGT"[i % 4];
    }
    if (s.quals.empty()) s.quals.assign(s.seq.size(), 30);
    int32_t end = s.pos + int32_t(cigar_ref_length(cig.data(), int(cig.size())));
    bam1_fill(b, s.name.c_str(), int(s.name.size()), s.flag, s.tid, s.pos, end > s.pos ? end : s.pos + 1,
              s.mapq, int(cig.size()), cig.data(), s.mtid, s.mpos, s.isize, int(s.seq.size()), s.seq.c_str(),
              s.quals.data(), int(s.aux.size()), reinterpret_cast<const uint8_t*>(s.aux.data()));
    b->cached_end = 0;
}

// A BAM-backed read without read group (tests that need one set rg).
inline std::unique_ptr<BAMRead> makeRead(const RecordSpec& s, int extra = 0) {
    RecordPtr r;
    fillRecord(r.get(), s);
    return std::unique_ptr<BAMRead>(new BAMRead(r.get(), nullptr, extra));
}

inline std::string zTag(const char* tag, const std::string& value) {
    std::string a(tag, 2);
    a += 'Z';
    a += value;
    a += '\0';
    return a;
}

}  // namespace readtest
