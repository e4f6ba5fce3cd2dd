// A small amplicon panel for the primer-trimming tests: a reference of two
// contigs made from a fixed seed, an amplicon table in a scratch folder, and
// reads whose contig names come from a one-input header.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"

namespace primertest {

// Four amplicons with primers of 20 or 25 bases.
constexpr const char* kTable =
    "chr1\t998\t1153\tamp0\t.\t+\t1018\t1133\n"
    "chr1\t1500\t1700\tamp1\t.\t+\t1520\t1680\n"
    "chr1\t2000\t2200\tamp2\t.\t+\t2025\t2175\n"
    "chr2\t100\t300\tamp3\t.\t+\t120\t280\n";

struct PanelFixture {
    testutil::TempDir dir{"trimprimer"};
    std::string chr1, chr2;
    std::string fasta;
    std::unique_ptr<FAHandle> ref;
    std::vector<BAMHandle*> none;
    ReadFileHeader header{none, nullptr, 1};
    ReadGroup rg;

    PanelFixture() {
        std::mt19937 rng(7);
        for (int i = 0; i < 3000; ++i) chr1 += "ACGT"[rng() % 4];
        for (int i = 0; i < 1000; ++i) chr2 += "ACGT"[rng() % 4];
        std::string text, fai;
        size_t offset = 0;
        for (auto c : {std::make_pair("chr1", &chr1), std::make_pair("chr2", &chr2)}) {
            const std::string head = std::string(">") + c.first + "\n";
            text += head;
            offset += head.size();
            fai += std::string(c.first) + "\t" + std::to_string(c.second->size()) + "\t" + std::to_string(offset) +
                   "\t60\t61\n";
            for (size_t i = 0; i < c.second->size(); i += 60) {
                const std::string line = c.second->substr(i, 60) + "\n";
                text += line;
                offset += line.size();
            }
        }
        fasta = dir.write("ref.fa", text);
        dir.write("ref.fa.fai", fai);
        ref.reset(new FAHandle(fasta.c_str()));
        for (auto c : {std::make_pair("chr1", 3000u), std::make_pair("chr2", 1000u)}) {
            Contig k;
            k.name = c.first;
            k.length = c.second;
            header.contigs.push_back(k);
        }
        rg.header = &header;
    }

    std::string table(const std::string& text, const std::string& name = "amplicons.bed") {
        return dir.write(name, text);
    }

    // A read on chr1 (tid 0) whose bases are the reference under its CIGAR
    // (soft clips take the bases beside the alignment) unless seq is given.
    std::unique_ptr<BAMRead> read(readtest::RecordSpec s) {
        if (s.seq.empty()) s.seq = referenceBases(s);
        readtest::RecordPtr r;
        readtest::fillRecord(r.get(), s);
        r.get()->cached_end = bam1_record_end(r.get());
        return std::unique_ptr<BAMRead>(new BAMRead(r.get(), &rg, 0));
    }

    std::string referenceBases(const readtest::RecordSpec& s) const {
        const std::string& contig = s.tid == 1 ? chr2 : chr1;
        std::vector<uint32_t> cig = readtest::parseCigar(s.cigar);
        int64_t r = s.pos;
        std::string out;
        for (size_t k = 0; k < cig.size(); ++k) {
            const int op = bam_cigar_op(cig[k]);
            const int64_t len = bam_cigar_oplen(cig[k]);
            const int type = bam_cigar_type(op);
            if (op == BAM_CSOFT_CLIP && k == 0) r -= len;
            if (type & 1) {
                for (int64_t i = 0; i < len; ++i) {
                    const int64_t at = r + i;
                    out += at >= 0 && at < int64_t(contig.size()) ? contig[size_t(at)] : 'N';
                }
            }
            if ((type & 2) || op == BAM_CSOFT_CLIP) r += len;
        }
        return out;
    }
};

// The read transform over a table (statistics off unless options say
// otherwise), initialised on the fixture's reference.
inline std::unique_ptr<ReadFilter> makeTransform(PanelFixture& p, const std::string& table,
                                                 const std::string& options) {
    const std::string spec = "TrimPrimerReadTransform,calc_stat=0,amplicon_table=" + p.table(table) +
                             (options.empty() ? "" : "," + options);
    std::unique_ptr<ReadFilter> f(makeReadFilter(spec.c_str()));
    EXPECT_TRUE(f) << spec;
    if (f) {
        EXPECT_TRUE(f->init(&p.header, p.ref.get(), nullptr));
    }
    return f;
}

}  // namespace primertest
