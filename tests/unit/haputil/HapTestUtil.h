// Reads of the pysam-made fixtures (testdata/make_haputil_testdata.py) and
// small in-memory reads for the haplotype-utility tests.
#pragma once

#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "../../support/TestUtil.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace haptest {

inline std::string testdata(const std::string& name) { return std::string(QV_TESTDATA_DIR) + "/" + name; }

// The reads of a fixture BAM with the merged header's read groups (none for a
// read without RG).
struct BamReads {
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadFileHeader> header;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;

    explicit BamReads(const std::string& path) {
        handle = openBamFile(path.c_str(), nullptr, 0);
        header.reset(new ReadFileHeader(std::vector<BAMHandle*>{handle.get()}, nullptr, 1));
        bam1_t* b = bam1_init();
        while (handle->bam_read1(b) > 0) {
            ReadGroup* rg = bam1_aux_find(b, "RG") ? header->getReadGroup(b, 0) : nullptr;
            owned.emplace_back(new BAMRead(b, rg, 0));
            reads.push_back(owned.back().get());
        }
        bam1_destroy(b);
    }
    BAMRead* byName(const std::string& name) const {
        for (const auto& r : owned)
            if (name == r->qname) return r.get();
        return nullptr;
    }
};

// The planted window: reference bases and the planted haplotypes as
// "bases cigar" texts.
struct Planted {
    std::vector<unsigned char> ref;
    std::vector<std::string> haps;
    Planted() {
        std::ifstream in(testdata("haputil_window.txt"));
        std::string kind, bases, cigar;
        while (in >> kind >> bases) {
            if (kind == "ref") {
                ref.assign(bases.begin(), bases.end());
            } else {
                in >> cigar;
                haps.push_back(bases + " " + cigar);
            }
        }
    }
};

// In-memory reads: the owner keeps them, the list points at them.
struct ReadSet {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    BAMRead* add(const std::string& name, int32_t pos, const std::string& cigar, const std::string& seq,
                 std::vector<uint8_t> quals = {}, uint8_t mapq = 60, const std::string& aux = "") {
        readtest::RecordSpec s(name, 0, 0, pos, cigar, -1, -1, 0, seq, std::move(quals), aux, mapq);
        owned.push_back(readtest::makeRead(s));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
};

}  // namespace haptest
