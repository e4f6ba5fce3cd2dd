// Alternate alignments: join rule, extension, part cuts, range joins and the
// range file, and the 28-byte file form read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "../../../support/TestUtil.h"
#include "../AltAlignFixture.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "base/Exception.h"

namespace {

// Ranges are 0-based and half-open. The range-file test shows it: start 100, end 200 is printed as
// 101 to 200.
CountedRange cr(int contig, uint32_t start, uint32_t end, int count = 1) {
    CountedRange r;
    r.contig = contig;
    r.start = start;
    r.end = end;
    r.count = count;
    return r;
}

// Flattens a whole list into one string, counts included, so a single EXPECT_EQ checks order,
// bounds and counts and prints both lists when they differ.
std::string text(const std::vector<CountedRange>& v) {
    std::string s;
    for (const CountedRange& r : v)
        s += std::to_string(r.contig) + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "x" +
             std::to_string(r.count) + " ";
    return s;
}

}  // namespace

TEST(AltAlign, TextAndOrder) {
    EXPECT_EQ(aa(1, 10, 20, 3, 5, 15, true).toString(), "1:10-20<->3:5-15");
    // Contig ids are signed, so -1 must print as it is and not wrap to a large number.
    EXPECT_EQ(aa(-1, 10, 20, 3, 5, 15).toString(), "-1:10-20<+>3:5-15");
    // tid, rs, re, reverse, hid, hs, he
    std::vector<AltAlign> v = {aa(1, 0, 5, 0, 0, 5), aa(0, 9, 10, 0, 0, 1), aa(0, 1, 10, 2, 0, 1, true),
                               aa(0, 1, 10, 5, 0, 1), aa(0, 1, 10, 2, 3, 4, true)};
    // The order is reference contig, start, end, strand, then the haplotype side. Strand outranks
    // haplotype contig: the forward record on haplotype 5 comes before the reverse ones on
    // haplotype 2.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v[0].toString(), "0:1-10<+>5:0-1");
    EXPECT_EQ(v[1].toString(), "0:1-10<->2:0-1");
    EXPECT_EQ(v[2].toString(), "0:1-10<->2:3-4");
    EXPECT_EQ(v[3].toString(), "0:9-10<+>0:0-1");
    EXPECT_EQ(v[4].toString(), "1:0-5<+>0:0-5");
}

// The result steers a scan over sorted records. 0 means b was merged into a. 1 means no join, but
// a later record may still fit. -1 means b starts past a's end or on another contig, so the scan
// can stop. Ranges that only touch do join: 100-200 and 200-300 give 100-300, while a start of 201
// gives -1. The limit applies to each input and not to the union: two records of length 100 join
// into 150 at a limit of 100, but a length of 101 on either side is refused.
TEST(AltAlign, JoinTable) {
    struct Case {
        AltAlign a, b;
        int max;
        int want;
        std::string after;
    } cases[] = {
        {aa(0, 100, 200, 1, 10, 20), aa(1, 100, 200, 1, 10, 20), 1000, -1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 201, 300, 1, 10, 20), 1000, -1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 100, 200, 1, 10, 20), 1000, 0, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 200, 300, 1, 20, 30), 1000, 0, "0:100-300<+>1:10-30"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 300, 1, 21, 30), 1000, 1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 300, 1, 0, 9), 1000, 1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 300, 2, 10, 20), 1000, 1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 300, 1, 10, 20, true), 1000, 1, "0:100-200<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 250, 1, 15, 25), 100, 0, "0:100-250<+>1:10-25"},
        {aa(0, 100, 201, 1, 10, 20), aa(0, 150, 250, 1, 15, 25), 100, 1, "0:100-201<+>1:10-20"},
        {aa(0, 100, 200, 1, 10, 20), aa(0, 150, 251, 1, 15, 25), 100, 1, "0:100-200<+>1:10-20"},
    };
    // Each case is copied because join() changes its first argument. The label is built before the
    // call for the same reason.
    for (Case c : cases) {
        const std::string before = c.a.toString() + " + " + c.b.toString();
        EXPECT_EQ(join(c.a, c.b, c.max), c.want) << before;
        EXPECT_EQ(c.a.toString(), c.after) << before;
    }
    // The arguments must come in sorted order: a second record that starts before the first on the
    // same contig throws.
    AltAlign later = aa(0, 300, 400, 1, 0, 10);
    EXPECT_THROW(join(later, aa(0, 100, 200, 1, 0, 10), 1000), RuntimeError);
}

TEST(AltAlign, GrownRecordNoLongerJoins) {
    // The first two join into a span of 150 > 100: the third stays apart.
    std::list<AltAlign> list = {aa(0, 100, 200, 1, 10, 110), aa(0, 150, 250, 1, 60, 160),
                                aa(0, 240, 260, 1, 150, 170)};
    joinAltAligns(list, 100, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().toString(), "0:100-250<+>1:10-160");
    EXPECT_EQ(list.back().toString(), "0:240-260<+>1:150-170");
    // Records past the grown end and of other contigs end the scan.
    list = {aa(0, 0, 10, 1, 0, 10), aa(0, 5, 20, 2, 0, 10), aa(0, 8, 30, 1, 8, 30), aa(1, 8, 30, 1, 8, 30)};
    // The record on haplotype 2 is passed over without ending the scan, so the third one, starting
    // at 8 inside 0-10, is still reached and joined.
    joinAltAligns(list, 1000, 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().toString(), "0:0-30<+>1:0-30");
}

// Both sides move by the same distance, so the shorter margin decides. At the start, a request of
// 60 with rs 100 and hs 50 moves both by 50, to 50 and 0. The last two arguments are the contig
// length and the haplotype length, which limit the end likewise: with 230 - 200 = 30 left, the
// ends become 230 and 180.
TEST(AltAlign, Extension) {
    AltAlign a = aa(0, 100, 200, 1, 50, 150);
    extendAltAlign(a, 0, 1000, 1000);
    EXPECT_EQ(a.toString(), "0:100-200<+>1:50-150");
    extendAltAlign(a, 60, 1000, 1000);  // limited by hs at the start
    EXPECT_EQ(a.toString(), "0:50-260<+>1:0-210");
    a = aa(0, 10, 200, 1, 50, 150);
    extendAltAlign(a, 60, 230, 1000);  // by rs at the start, the contig end at the end
    EXPECT_EQ(a.toString(), "0:0-230<+>1:40-180");
    a = aa(0, 100, 200, 1, 50, 150);
    extendAltAlign(a, 60, 1000, 155);  // by hs at the start, the haplotype's end at the end
    EXPECT_EQ(a.toString(), "0:50-205<+>1:0-155");
}

TEST(AltAlign, PartsCutAtShardsAndCounts) {
    testutil::TempDir tmp;
    auto name = [&](size_t k) { return tmp.path() + "/p.sort.aa_" + std::to_string(k); };
    // A part closes when it holds 3 records or when the shard changes, whichever comes first.
    AltAlignPartWriter w(name, 3);
    // shard 0: 4 records (a part of 3, then 1), shard 1: 1, shard 5: 2
    const int64_t shards[] = {0, 0, 0, 0, 1, 5, 5};
    std::vector<AltAlign> in;
    for (int i = 0; i < 7; ++i) {
        in.push_back(aa(0, uint32_t(100 * i), uint32_t(100 * i + 50), 1, 0, 50));
        w.add(in.back(), shards[i]);
    }
    w.close();
    ASSERT_EQ(w.paths.size(), 4u);
    // One entry per part, so shard 0 is listed twice. The unused shards 2 to 4 leave no empty
    // parts, and part numbers run on without gaps.
    EXPECT_EQ(w.shards, (std::vector<int64_t>{0, 0, 1, 5}));
    EXPECT_EQ(w.total, 7u);
    std::vector<size_t> counts;
    std::vector<AltAlign> back;
    for (size_t k = 0; k < w.paths.size(); ++k) {
        EXPECT_EQ(w.paths[k], name(k));
        std::list<AltAlign> part;
        readAltAligns(w.paths[k], part);
        counts.push_back(part.size());
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(counts, (std::vector<size_t>{3, 1, 1, 2}));
    // Reading the parts in index order must give back the input exactly, in order and in all
    // compared fields.
    EXPECT_EQ(back, in);
    std::list<AltAlign> none;
    EXPECT_THROW(readAltAligns(tmp.path() + "/missing", none), RuntimeError);
}

TEST(CountedRanges, CompactMergeAndRangeFile) {
    std::vector<CountedRange> v = {cr(0, 200, 300), cr(1, 5, 10), cr(0, 100, 200), cr(0, 400, 500)};
    // Sorts the ranges, then joins those that overlap or touch and adds up their counts: 100-200
    // and 200-300 become 100-300 with count 2.
    compactRanges(v);
    EXPECT_EQ(text(v), "0:100-300x2 0:400-500x1 1:5-10x1 ");
    std::vector<CountedRange> w = {cr(0, 301, 350), cr(0, 450, 600), cr(2, 0, 1)};
    std::vector<CountedRange> out;
    // Both inputs are already compact. 301 does not touch 300 and stays apart, while 450-600
    // overlaps 400-500 and gives 400-600 with count 2.
    mergeRanges(v, w, out);
    EXPECT_EQ(text(out), "0:100-300x2 0:301-350x1 0:400-600x2 1:5-10x1 2:0-1x1 ");

    const std::vector<std::string> names = {"chr1", "chr2"};
    auto file = [&](const std::vector<std::vector<CountedRange>>& parts) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        EXPECT_TRUE(writeRangeFile(f, parts, names));
        // The memory stream's buffer and length are valid only after a flush or close, so the
        // string is built after fclose(). The buffer belongs to the caller, hence the free().
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    };
    // Ranges are joined across parts as well as within one, and the start is shifted to 1-based.
    EXPECT_EQ(file({{cr(0, 100, 200)}, {cr(0, 200, 300)}}), "chr1\t101\t300\n");
    EXPECT_EQ(file({{cr(0, 100, 200), cr(0, 201, 300)}}), "chr1\t101\t200\nchr1\t202\t300\n");
    // Output follows contig order, not part order.
    EXPECT_EQ(file({{cr(1, 0, 10)}, {cr(0, 50, 60)}}), "chr1\t51\t60\nchr2\t1\t10\n");
    EXPECT_EQ(file({}), "");
}

TEST(CountedRanges, RandomRangesMatchACoverageScan) {
    // A fixed seed keeps the rounds the same on every run.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<CountedRange> a, b;
        for (int i = 0; i < 60; ++i) {
            // Two contigs, starts below 900 and lengths from 1 to 60 give a mix of overlaps and
            // gaps, with no empty range.
            const int c = int(rng() % 2);
            const uint32_t s = rng() % 900, e = s + 1 + rng() % 60;
            (i % 2 ? a : b).push_back(cr(c, s, e));
        }
        compactRanges(a);
        compactRanges(b);
        std::vector<CountedRange> out;
        mergeRanges(a, b, out);
        std::vector<CountedRange> all = a;
        all.insert(all.end(), b.begin(), b.end());
        // The expected list comes from compacting both lists together. Entries that already carry
        // counts above 1 must add those counts, not count as one.
        compactRanges(all);
        EXPECT_EQ(text(out), text(all));
    }
}

// ---- ALT_HAP records

TEST(AltAlignRecord, ForwardReverseAndRejected) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    AltFixture f;
    AltAlign out;
    // In AltAlign order, as the callers pass them.
    ASSERT_TRUE(f.write(aa(0, 300, 400, 0, 200, 300), out));
    // On return the second half holds reference coordinates in place of haplotype ones: haplotype
    // 200-300 lies at reference 300-400.
    EXPECT_EQ(out.toString(), "0:300-400<+>0:300-400");
    // A stretch inside an insertion only covers no reference.
    HapReadInfo ins = f.info;
    ins.cigar = Cigar("200M50I250M");
    // The map holds a pointer to this local, so it must outlive the writes that use it.
    f.infos[0] = &ins;
    EXPECT_FALSE(f.write(aa(0, 300, 350, 0, 200, 250), out));
    // No record for the haplotype: an error, or a skip at debug 1.
    f.infos.clear();
    EXPECT_THROW(f.write(aa(0, 300, 400, 0, 200, 300), out), RuntimeError);
    EXPECT_FALSE(f.write(aa(0, 300, 400, 0, 200, 300), out, 1));
    // A haplotype on a contig the reference lacks: written, no ranges.
    HapReadInfo other = f.info;
    other.contig = "chrX";
    f.infos[0] = &other;
    // False means that no reference range was found, not that nothing was written: this call still
    // adds a record, checked below as recs[1].
    EXPECT_FALSE(f.write(aa(0, 500, 600, 0, 400, 500), out));
    f.infos[0] = &f.info;
    ASSERT_TRUE(f.write(aa(0, 1000, 1100, 0, 200, 300, true), out));
    EXPECT_EQ(out.toString(), "0:1000-1100<->0:300-400");
    // Clipped at the contig end: the part that is left is aligned.
    ASSERT_TRUE(f.write(aa(0, 1900, 2100, 0, 300, 400), out));
    // The contig is 2000 bases long, so of the 200 requested bases 100 remain.
    EXPECT_EQ(out.re, 2000u);
    // Starting at the contig end.
    EXPECT_FALSE(f.write(aa(0, 2000, 2100, 0, 0, 100), out));

    const std::vector<std::string> recs = f.records();
    // Only the plain, chrX, reverse and clipped calls leave a record. The insertion,
    // missing-haplotype and contig-end calls leave none.
    ASSERT_EQ(recs.size(), 4u);
    const std::string fwd = f.chr1.substr(300, 100);
    // The position column is 1-based (301), while the coordinates in the name and in ZH and ZT are
    // 0-based. ZT gives the place the haplotype stretch itself comes from.
    EXPECT_EQ(recs[0], "HAP_chr1:300-400_0\t0\tchr1\t301\t60\t100M\t*\t0\t0\t" + fwd + "\t" +
                           std::string(100, 'I') + "\tRG:Z:g1\tZH:Z:A300_400_H0\tXT:Z:ALT_HAP\tZT:Z:chr1,300,100M");
    EXPECT_EQ(recs[1], "HAP_chr1:500-600_0\t0\tchr1\t501\t60\t100M\t*\t0\t0\t" + f.chr1.substr(500, 100) + "\t" +
                           std::string(100, 'I') + "\tRG:Z:g1\tZH:Z:A500_600_H0\tXT:Z:ALT_HAP\tZT:Z:chrX,500,100M");
    // Flag 16 marks the reverse strand, yet the stored bases read along the reference, as SAM
    // requires. ZT still points to 300, where the haplotype stretch lies.
    EXPECT_EQ(recs[2], "HAP_chr1:1000-1100_0\t16\tchr1\t1001\t60\t100M\t*\t0\t0\t" + f.chr1.substr(1000, 100) +
                           "\t" + std::string(100, 'I') +
                           "\tRG:Z:g1\tZH:Z:A1000_1100_H0\tXT:Z:ALT_HAP\tZT:Z:chr1,300,100M");
    // The tag carries the clipped end 2000, not the requested 2100.
    EXPECT_NE(recs[3].find("\tZH:Z:A1900_2000_H0\t"), std::string::npos) << recs[3];
}

TEST(AltAlignRecord, ReverseComplement) {
    // Letters other than A, C, G and T turn into N, and lower case comes out as upper case.
    EXPECT_EQ(seq_reverse_complement_acgt("ACGTNDx"), "NNNACGT");
    EXPECT_EQ(seq_reverse_complement_acgt("aacg"), "CGTT");
}
