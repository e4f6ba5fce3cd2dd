// Haplotype BAM output: per-engine shard files merged in shard order into
// one coordinate-sorted, indexed BAM that samtools accepts; repeated regions
// at a shard start are dropped; records held past a shard bound come out in
// order with the next shard's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "../../support/TestUtil.h"

namespace {

std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct Fixture {
    testutil::TempDir dir{"hapbam"};
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadFileHeader> header;
    std::unique_ptr<OutputHeader> out;
    AlgoContext context;
    Fixture() {
        const std::string hdr = dir.file("hdr.bam");
        run("printf '@HD\\tVN:1.5\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:100000\\n@SQ\\tSN:chr2\\tLN:50000\\n"
            "@RG\\tID:g1\\tSM:s1\\n' | samtools view -b -o " + hdr + " -");
        input = openBamFile(hdr.c_str(), nullptr, 0);
        std::vector<BAMHandle*> in{input.get()};
        header.reset(new ReadFileHeader(in, nullptr, 1));
        out.reset(new OutputHeader(header.get()));
    }
};

// A record from a generated read: 10 bases of A, a 10M CIGAR, the region
// tags, and RG for read records.
bam1_t* record(const char* name, int tid, int pos, const char* zh, bool hap, uint16_t flag = 0, int tlen = 0) {
    Read proto;
    proto.tid = tid;
    const std::vector<uint32_t> cig{10u << 4};
    GenRead r(proto, name, 10, "ACGTACGTAC", "IIIIIIIIII", pos, pos + 10, cig);
    std::unique_ptr<HapRead> h;
    bam1_t* b = bam1_init();
    if (hap) {
        h.reset(new HapRead("ACGTACGTAC", 10, pos, pos + 10, cig, proto));
        h->toBam(b);
    } else {
        r.toBam(b);
        b->core.flag = flag;
        b->core.tlen = tlen;
        bam1_aux_add(b, "RG", 'Z', 3, reinterpret_cast<const uint8_t*>("g1"));
    }
    bam1_aux_add(b, "ZH", 'Z', int(strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh));
    if (!hap) {
        const std::string zr = std::string(zh) + "_R0";
        bam1_aux_add(b, "ZR", 'Z', int(zr.size() + 1), reinterpret_cast<const uint8_t*>(zr.c_str()));
    }
    return b;
}

std::vector<std::string> names(const std::string& bam) {
    std::vector<std::string> out;
    const std::string text = run("samtools view '" + bam + "' | cut -f1,3,4");
    size_t s = 0;
    for (size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(text.substr(s, e - s));
    return out;
}

TEST(HaplotypeBamWriter, MergesShardsDroppingRepeatedRegions) {
    Fixture f;
    HapBamWriter main(&f.context, *f.out, {});
    const std::string outPath = f.dir.file("out.bam");
    main.open(outPath.c_str());

    // Shard 1: region 1000-1500 (haplotype first, then reads), one read past
    // the bound held for later.
    HapBamWriter e1(main);
    EXPECT_TRUE(e1.isCopy);
    const std::string t1 = f.dir.file("s1.bam");
    e1.open(t1.c_str());
    e1.add(record("HAPLOTYPE", 0, 1000, "A1000_1500_H0", true));
    e1.add(record("readB", 0, 1100, "A1000_1500_H0", false));
    e1.add(record("readA", 0, 1100, "A1000_1500_H0", false, 0x10));  // reverse after forward
    e1.add(record("readC", 0, 1480, "A1000_1500_H0", false));
    e1.flush(1050);
    e1.close();
    main.merge(t1.c_str(), 1400);
    EXPECT_EQ(main.pendingCount(), 1u);  // readC at 1480 >= bound
    EXPECT_EQ(main.lastRegionEnd, 1500);
    EXPECT_NE(access(t1.c_str(), F_OK), 0);  // temporary file deleted

    // Shard 2 repeats region 1000-1500 at its start, then 1500-1800, then a
    // late record of the repeated region that is kept.
    HapBamWriter e2(main);
    const std::string t2 = f.dir.file("s2.bam");
    e2.open(t2.c_str());
    e2.add(record("HAPLOTYPE", 0, 1000, "A1000_1500_H0", true));
    e2.add(record("dupRead", 0, 1200, "A1000_1500_H1", false));
    e2.add(record("HAPLOTYPE", 0, 1500, "A1500_1800_H0", true));
    e2.add(record("readD", 0, 1600, "A1500_1800_H0", false));
    e2.add(record("lateRead", 0, 1700, "A1000_1500_H0", false));
    e2.close();
    main.merge(t2.c_str(), 1750);

    // Shard 3 starts on a new contig: everything held is written first.
    HapBamWriter e3(main);
    const std::string t3 = f.dir.file("s3.bam");
    e3.open(t3.c_str());
    e3.add(record("HAPLOTYPE", 1, 10, "A10_300_H0", true));
    e3.add(record("readE", 1, 20, "A10_300_H0", false));
    e3.close();
    main.merge(t3.c_str(), 100000);
    EXPECT_EQ(main.mergeContig, 1);
    EXPECT_EQ(main.lastRegionEnd, 300);
    main.close();

    const std::vector<std::string> expect = {
        "HAPLOTYPE\tchr1\t1001", "readB\tchr1\t1101",    "readA\tchr1\t1101",     "readC\tchr1\t1481",
        "HAPLOTYPE\tchr1\t1501", "readD\tchr1\t1601",    "lateRead\tchr1\t1701",  "HAPLOTYPE\tchr2\t11",
        "readE\tchr2\t21"};
    EXPECT_EQ(names(outPath), expect);
    // Coordinate-sorted header, an index samtools accepts, tags kept.
    EXPECT_NE(run("samtools view -H '" + outPath + "'").find("SO:coordinate"), std::string::npos);
    EXPECT_EQ(access((outPath + ".bai").c_str(), F_OK), 0);
    EXPECT_EQ(run("samtools view '" + outPath + "' chr1:1505-1610 | cut -f1"), "HAPLOTYPE\nreadD\n");
    const std::string readD = run("samtools view '" + outPath + "' chr1:1600-1601 | grep readD");
    EXPECT_NE(readD.find("ZH:Z:A1500_1800_H0"), std::string::npos) << readD;
    EXPECT_NE(readD.find("ZR:Z:A1500_1800_H0_R0"), std::string::npos) << readD;
    EXPECT_NE(readD.find("RG:Z:g1"), std::string::npos) << readD;
    const std::string hap = run("samtools view '" + outPath + "' chr2 | head -1");
    EXPECT_NE(hap.find("HAPLOTYPE\t0\tchr2\t11\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII"), std::string::npos)
        << hap;
    run("samtools index '" + outPath + "' '" + f.dir.file("check.bai") + "' && echo ok");
    EXPECT_EQ(access(f.dir.file("check.bai").c_str(), F_OK), 0);
    EXPECT_EQ(run("samtools quickcheck '" + outPath + "' && echo ok"), "ok\n");
}

TEST(HaplotypeBamWriter, FlushContigsBelowWritesOnlyTheEarlierContigs) {
    Fixture f;
    HapBamWriter main(&f.context, *f.out, {});
    const std::string outPath = f.dir.file("contigs.bam");
    main.open(outPath.c_str());
    main.add(record("late", 1, 900, "A900_950_H0", false));
    main.add(record("b", 0, 500, "A100_600_H0", false));
    main.add(record("a", 0, 100, "A100_600_H0", false));
    main.flushContigsBelow(1);
    EXPECT_EQ(main.pendingCount(), 1u);  // chr2 is held
    // A later chr2 record before the held one still comes first.
    main.add(record("early", 1, 50, "A50_60_H0", false));
    main.flushContigsBelow(1);
    EXPECT_EQ(main.pendingCount(), 2u);
    main.close();
    const std::vector<std::string> expect = {"a\tchr1\t101", "b\tchr1\t501", "early\tchr2\t51",
                                             "late\tchr2\t901"};
    EXPECT_EQ(names(outPath), expect);
}

TEST(HaplotypeBamWriter, RecordOrderDoesNotOverflow) {
    struct Case {
        int pa, pb;
        uint16_t fa, fb;
        const char *na, *nb;
        int ta, tb;
        int expect;
    } cases[] = {
        {5, 6, 0, 0, "b", "a", 0, 0, -1},
        {5, 5, 0x10, 0, "a", "b", 0, 0, 1},  // forward strand first, whatever the names
        {5, 5, 0, 0, "a", "b", 0, 0, -1},
        {5, 5, 0, 0, "a", "a", INT_MIN, INT_MAX, -1},  // would overflow as a difference
        {5, 5, 0, 0, "a", "a", INT_MAX, INT_MIN, 1},
        {INT_MIN, INT_MAX, 0, 0, "a", "a", 0, 0, -1},
    };
    for (const auto& c : cases) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> a(record(c.na, 0, 0, "A0_1_H0", false, c.fa, c.ta), bam1_destroy);
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(record(c.nb, 0, 0, "A0_1_H0", false, c.fb, c.tb), bam1_destroy);
        a->core.pos = c.pa;
        b->core.pos = c.pb;
        EXPECT_EQ(compareHapBamRecords(a.get(), b.get()), c.expect) << c.na << c.nb << c.ta;
        EXPECT_EQ(compareHapBamRecords(b.get(), a.get()), -c.expect);
    }
}

TEST(HaplotypeBamWriter, HaplotypesOfOneRegionHaveOneOrder) {
    // Pseudo-reads of one region share position, name, flag and mapping
    // quality: their tags and bases decide, so the order cannot depend on
    // the order in which the heap received them.
    using Rec = std::unique_ptr<bam1_t, void (*)(bam1_t*)>;
    Rec h0(record("HAPLOTYPE", 0, 5, "A5_15_H0", true), bam1_destroy);
    Rec h1(record("HAPLOTYPE", 0, 5, "A5_15_H1", true), bam1_destroy);
    Rec h1b(record("HAPLOTYPE", 0, 5, "A5_15_H1", true), bam1_destroy);
    EXPECT_EQ(compareHapBamRecords(h0.get(), h1.get()), -1);
    EXPECT_EQ(compareHapBamRecords(h1.get(), h0.get()), 1);
    EXPECT_EQ(compareHapBamRecords(h1.get(), h1b.get()), 0);
    bam1_seq(h1b.get())[0] ^= 0x30;  // another first base
    EXPECT_NE(compareHapBamRecords(h1.get(), h1b.get()), 0);
    EXPECT_EQ(compareHapBamRecords(h1.get(), h1b.get()), -compareHapBamRecords(h1b.get(), h1.get()));
}

TEST(HaplotypeBamWriter, UnreadableShardFileIsAnError) {
    Fixture f;
    HapBamWriter main(&f.context, *f.out, {});
    const std::string outPath = f.dir.file("out2.bam");
    main.open(outPath.c_str());
    EXPECT_THROW(main.merge(f.dir.file("missing.bam").c_str(), 0), RuntimeError);
    main.close();
}

TEST(HaplotypeBamWriterDeathTest, MergeWithoutOpen) {
    Fixture f;
    HapBamWriter main(&f.context, *f.out, {});
    EXPECT_DEATH(main.merge("x.bam", 0), "writer != nullptr");
}

}  // namespace
