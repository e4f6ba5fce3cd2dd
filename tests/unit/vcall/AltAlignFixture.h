// A reference, an input header and an alternate-alignment BAM writer for the
// tests of alternate alignments and their records.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"

// Reference side first (contig number and range), then haplotype side (number and range). Fields
// not named here keep whatever AltAlign's own initialization gives them.
inline AltAlign aa(int tid, uint32_t rs, uint32_t re, int hid, uint32_t hs, uint32_t he, bool rev = false) {
    AltAlign a;
    a.tid = tid;
    a.rs = rs;
    a.re = re;
    a.hid = hid;
    a.hs = hs;
    a.he = he;
    a.reverse = rev;
    return a;
}

// chr1 of chr1Length random bases whose [1000, 1100) is the reverse
// complement of [300, 400), and chr2 of chr2Length random bases when that is
// not 0; a header with read group g1 unless withReadGroup is false. The
// haplotype hap0 is chr1 [100, 600) as it is, aligned there.
struct AltFixture {
    // Declared first so that it is destroyed last, after the handles and the writer whose files
    // lie in it.
    testutil::TempDir dir{"altalign"};
    std::string chr1, chr2;
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadFileHeader> header;
    std::unique_ptr<HapBamWriter> writer;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    std::deque<Contig> hapContigs;
    HapReadInfo info;
    std::map<int, HapReadInfo*> infos;
    AlgoContext context;

    // chr1Length must be at least 1100: a shorter chr1 would grow in the replace below or make it
    // throw, and LN would no longer match the sequence.
    explicit AltFixture(size_t chr1Length = 2000, size_t chr2Length = 0, bool withReadGroup = true) {
        // The seed is fixed, so each run gets the same bases. chr2 is drawn after chr1, so asking
        // for it leaves chr1 unchanged.
        std::mt19937 rng(11);
        for (size_t i = 0; i < chr1Length; ++i) chr1 += "ACGT"[rng() % 4];
        for (size_t i = 0; i < chr2Length; ++i) chr2 += "ACGT"[rng() % 4];
        // On hap0 the copied piece is [200, 300), so that stretch matches chr1 [300, 400) forward
        // and chr1 [1000, 1100) in reverse.
        chr1.replace(1000, 100, seq_reverse_complement_acgt(chr1.substr(300, 100)));
        std::string fa = ">chr1\n" + chr1 + "\n";
        // The doubled backslashes leave \t and \n as text, which the shell's printf turns into
        // tabs and line ends.
        std::string sq = "@SQ\\tSN:chr1\\tLN:" + std::to_string(chr1Length) + "\\n";
        if (chr2Length) {
            fa += ">chr2\n" + chr2 + "\n";
            sq += "@SQ\\tSN:chr2\\tLN:" + std::to_string(chr2Length) + "\\n";
        }
        testutil::writeFile(dir.file("ref.fa"), fa);
        testutil::runOutput("samtools faidx " + dir.file("ref.fa"));
        ref.reset(new FAHandle(dir.file("ref.fa").c_str()));
        ref->getContigs(contigs, index);
        const std::string hdr = dir.file("hdr.bam");
        testutil::runOutput("printf '@HD\\tVN:1.5\\tSO:coordinate\\n" + sq +
                            (withReadGroup ? "@RG\\tID:g1\\tSM:s1\\n" : "") + "' | samtools view -b -o " + hdr +
                            " -");
        input = openBamFile(hdr.c_str(), nullptr, 0);
        std::vector<BAMHandle*> in{input.get()};
        header.reset(new ReadFileHeader(in, nullptr, withReadGroup ? 1 : 0));
        OutputHeader out(header.get());
        writer.reset(new HapBamWriter(&context, out, {}));
        writer->open(dir.file("alt.bam").c_str());
        info.contig = "chr1";
        info.start = 100;
        info.bases = chr1.substr(100, 500);
        info.cigar = Cigar("500M");
        // Key 0 here and entry 0 of hapContigs both mean hap0, so the two must stay in step. The
        // pointer leads to this object's own member, so the fixture must not be moved or copied.
        infos[0] = &info;
        Contig h;
        h.name = "hap0";
        h.length = 500;
        hapContigs.push_back(h);
    }
    // Null when the header has no read group; otherwise a pointer into header, valid only while
    // that lives.
    const ReadGroup* readGroup() const { return header->readGroups.empty() ? nullptr : &header->readGroups[0]; }
    bool write(AltAlign a, AltAlign& out, int debug = 0) {
        return writeOutAltAlign(writer.get(), ref.get(), contigs, index, readGroup(), hapContigs, infos, a, out,
                                debug);
    }
    // Closes the writer first so that buffered records reach the file before samtools reads it,
    // hence call this after the last write.
    std::vector<std::string> records() {
        writer->close();
        return testutil::lines(testutil::runOutput("samtools view " + dir.file("alt.bam")));
    }
};
