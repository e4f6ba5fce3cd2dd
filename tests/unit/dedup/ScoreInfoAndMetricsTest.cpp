// The score-info loader and the duplicate metrics table with its library-size
// estimate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/MateInfo.h"
#include "algo/demo/LocusStat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/Locus.h"
#include "readdata/reads/Read.h"
#include "../../support/TestUtil.h"

namespace {

// Parsed events over lines the test keeps alive.
struct Events {
    // A deque keeps references to its elements valid while it grows at the end, so the pointers in
    // list, and any that an event holds into its line, survive later calls of add.
    std::deque<std::string> text;
    std::deque<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> list;
    void add(const std::string& line) {
        text.push_back(line);
        events.emplace_back();
        // The event is parsed from the stored copy, not from the argument, which may be a
        // temporary that dies with the call. A return of 0 means the line was parsed.
        EXPECT_EQ(events.back().parse(&text.back()[0]), 0) << line;
        list.push_back(&events.back());
    }
};

// Just name, position and flag are filled in, which is what the lookups below need to find a
// record.
Read mateOf(const char* name, Locus pos, uint16_t flag) {
    Read r;
    r.qname = name;
    r.pos = pos;
    r.flag = flag;
    return r;
}

TEST(MateInfoByVcf, FindsTheMatesRecordFirstOneWins) {
    Events ev;
    // Written for read1 (flag 0x41) at its mate's position 5000 (POS 5001).
    ev.add("chr1\t5001\t*\t*\t*\t*\t*\t995;1200;65;3;5S95M;pairA");
    // A second record for the same name, position and read. The first one stays, so the size below
    // is 2 and not 3, and the five-prime value is 995 and not 1.
    ev.add("chr1\t5001\t*\t*\t*\t*\t*\t1;2;65;4;100M;pairA");
    // Flag 129 is 0x81, a second-of-pair read, and Q is not a CIGAR operator.
    ev.add("chr1\t5001\t*\t*\t*\t*\t*\t700;10;129;2;50M1Q50M;pairB");
    MateInfoByVcf info;
    info.load(ev.list, nullptr);
    EXPECT_EQ(info.size(), 2u);
    // The file's POS 5001 is position 5000 here, and 0x81 is the second read of the pair, the
    // opposite of the record's 65 (0x41).
    Read mate = mateOf("pairA", 5000, 0x81);
    MateInfo* m = info.getMateInfo(&mate);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, 995);
    EXPECT_EQ(m->score, 1200);
    EXPECT_EQ(m->ordinal, 3);
    // A CIGAR word is the length shifted left by four bits plus the operator code: 5S is 5 << 4 |
    // 4, and 95M is 95 << 4 because M has code 0.
    EXPECT_EQ(m->cigar, (std::vector<uint32_t>{5u << 4 | 4, 95u << 4}));
    // The record's own read (first of pair) does not find itself.
    Read self = mateOf("pairA", 5000, 0x41);
    EXPECT_EQ(info.getMateInfo(&self), nullptr);
    // The position must match exactly; one base further on, the same name and flag find nothing.
    Read elsewhere = mateOf("pairA", 5001, 0x81);
    EXPECT_EQ(info.getMateInfo(&elsewhere), nullptr);
    // The record of a second-of-pair read is found by its first-of-pair mate;
    // an unknown operator is the word -1 and adds no reference length.
    Read b = mateOf("pairB", 5000, 0x41);
    m = info.getMateInfo(&b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cigar, (std::vector<uint32_t>{50u << 4, 0xFFFFFFFFu, 50u << 4}));
    // Just the two 50M words count: 50 + 50 = 100.
    EXPECT_EQ(recordedReferenceLength(m->cigar), 100);
}

TEST(MateInfoByVcf, MalformedAndEmpty) {
    MateInfoByVcf info;
    info.load({}, nullptr);
    EXPECT_EQ(info.size(), 0u);
    // A record has six fields: five-prime position, score, flags, ordinal, CIGAR and name. These
    // strings stop after four, five and two of them.
    for (const char* bad : {"1;2;3;4", "1;2;3;4;100M", "1;2"}) {
        SCOPED_TRACE(bad);
        Events ev;
        // A well-formed record comes first, so one bad line is enough to fail the whole load.
        ev.add("chr1\t11\t*\t*\t*\t*\t*\t5;6;65;1;10M;good");
        ev.add(std::string("chr1\t12\t*\t*\t*\t*\t*\t") + bad);
        try {
            info.load(ev.list, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Dedup: score info file is in incorrect format or corrupted");
        }
    }
}

TEST(MateInfoByVcf, PoolBatchesEqualSerialLoad) {
    Events ev;
    // Three neighbouring events share a position and the names repeat after seven, so the three at
    // one position differ in name and none of the 45000 records is dropped as a repeat.
    for (int i = 0; i < 45000; ++i)
        ev.add("chr2\t" + std::to_string(100 + i / 3) + "\t*\t*\t*\t*\t*\t" + std::to_string(i) + ";1;129;" +
               std::to_string(i) + ";10M;n" + std::to_string(i % 7));
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    MateInfoByVcf serial, pooled;
    serial.load(ev.list, nullptr);
    pooled.load(ev.list, &pool);
    pool.stopPool();
    EXPECT_EQ(serial.size(), pooled.size());
    // Event 6 has POS 100 + 6 / 3 = 102, which is position 101 here, and name n6. Its flag 129 is
    // a second read, so a first read has to ask.
    Read r = mateOf("n6", 101, 0x41);  // i = 6 at POS 102
    // The assertion comes before the dereference, so a lost record fails the test instead of
    // crashing it.
    ASSERT_NE(pooled.getMateInfo(&r), nullptr);
    EXPECT_EQ(pooled.getMateInfo(&r)->fivePrime, serial.getMateInfo(&r)->fivePrime);
}

// Paired counts are in reads and optical ones in pairs: 2000 paired and 500 duplicate reads mean
// 1000 pairs with 250 duplicates. DC_DUPED is the sum of both duplicate kinds and has to be kept
// in step with them.
std::vector<int64_t> counts(int64_t paired, int64_t dupPaired, int64_t optical, int64_t unpaired, int64_t dupUnpaired) {
    std::vector<int64_t> c(DC_COUNT, 0);
    c[DC_PAIRED] = paired;
    c[DC_DUPED_PAIRED] = dupPaired;
    c[DC_OPTICAL_DUP] = optical;
    c[DC_UNPAIRED] = unpaired;
    c[DC_DUPED_UNPAIRED] = dupUnpaired;
    c[DC_DUPED] = dupPaired + dupUnpaired;
    return c;
}

// L with x = L (1 - exp(-n / L)), by Newton's method on g(L) in long double
// (expm1 keeps 1 - exp(-n / L) exact for large L).
double directRoot(double n, double x) {
    // The start value needs n > x, as n == x would divide by zero. For n = 1000 and x = 750 it is
    // 562500 / 500 + 750 = 1875, from which the steps move down towards the root.
    long double L = x * x / (2 * (n - x)) + x;
    // A fixed number of steps replaces a convergence test, so the loop ends even when rounding
    // keeps L moving in its last digits.
    for (int i = 0; i < 200; ++i) {
        const long double t = (long double)n / L;
        const long double g = -L * std::expm1(-t) - x;
        // The derivative of L (1 - exp(-t)) with t = n / L is 1 - exp(-t) - t exp(-t).
        const long double d = -std::expm1(-t) - t * std::exp(-t);
        L -= g / d;
    }
    return double(L);
}

TEST(LibrarySize, RootsAndCases) {
    // Pairs: P = 1000, Dp = 250, O = 0: n = 1000, x = 750.
    EXPECT_NEAR(double(estimateLibrarySize(counts(2000, 500, 0, 0, 0))), directRoot(1000, 750), 1.0);
    // Unpaired case.
    EXPECT_NEAR(double(estimateLibrarySize(counts(0, 0, 0, 5000, 900))), directRoot(5000, 4100), 1.0);
    // No duplicate pairs beyond the optical ones.
    EXPECT_EQ(estimateLibrarySize(counts(2000, 100, 60, 0, 0)), 0);
    // With no reads at all the estimate is 0, not the -1 of a root that cannot be bracketed.
    EXPECT_EQ(estimateLibrarySize(counts(0, 0, 0, 0, 0)), 0);
    // x / n rounds to 1: nothing is bracketed.
    EXPECT_EQ(estimateLibrarySize(counts(400000000000000000LL, 2, 0, 0, 0)), -1);
}

TEST(LibrarySize, LargeRootsEnd) {
    // r close to 1 puts the root k = L / n near 10^6 and beyond, where
    // neighbouring doubles lie further apart than the 1e-10 tolerance.
    for (int64_t n : {2000000LL, 20000000LL, 2000000000LL}) {
        SCOPED_TRACE(n);
        const auto t0 = std::chrono::steady_clock::now();
        // n pairs with one duplicate pair give x = n - 1, and the root is then near n * n / 2:
        // about 2e12 for n = 2000000, so k is about 10^6.
        const int64_t size = estimateLibrarySize(counts(2 * n, 2, 0, 0, 0));
        // The time limit catches a search that goes on because its interval can no longer shrink
        // below the tolerance.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
        const double want = directRoot(double(n), double(n - 1));
        // The ratio is compared and not the difference, since the largest root is near 2e18, where
        // an absolute tolerance would mean little.
        EXPECT_NEAR(double(size) / want, 1.0, 1e-6);
    }
}

TEST(DedupMetricsFile, ColumnsLibrariesAndHistogram) {
    testutil::TempDir dir;
    const std::string path = dir.file("m.txt");
    // One library: 250 of 1000 duplicates, histogram follows.
    writeDedupMetrics({counts(2000, 500, 0, 0, 0)}, {"LibA"}, path, 0, "driver --algo Dedup x");
    // The table is read back after the commit has succeeded; writing and committing are separate
    // steps.
    ASSERT_TRUE(commitRunOutputs());
    std::string text = testutil::readFile(path);
    EXPECT_EQ(text.find("#QuorvaneCommandLine: driver --algo Dedup x\nLIBRARY\tUNPAIRED_READS_EXAMINED\t"
                        "READ_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"),
              0u);
    // 250 is the number of duplicate pairs, and 0.250000 is 500 duplicate reads out of 2000.
    EXPECT_NE(text.find("LibA\t0\t1000\t0\t0\t0\t250\t0\t0.250000\t"), std::string::npos);
    EXPECT_NE(text.find("\n\n#HISTOGRAM\nBIN\tVALUE\n1.0\t"), std::string::npos);
    EXPECT_NE(text.find("\n100.0\t"), std::string::npos);

    // Two libraries, one with a qcfail count and no name: the column appears
    // in every row, no histogram block.
    std::vector<int64_t> q = counts(2000, 500, 0, 0, 0);
    // A qcfail count in one library is enough to add the column for both, so LibA's row below
    // gains one more zero.
    q[DC_QCFAIL] = 7;
    writeDedupMetrics({counts(2000, 500, 0, 0, 0), q}, {"LibA", ""}, path, 0, "cl");
    ASSERT_TRUE(commitRunOutputs());
    text = testutil::readFile(path);
    EXPECT_NE(text.find("\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\t"), std::string::npos);
    EXPECT_NE(text.find("LibA\t0\t1000\t0\t0\t0\t0\t250\t0\t0.250000\t"), std::string::npos);
    // An empty library name is written as "Unknown Library" in this table, while the summary in
    // the next test prints it as it is.
    EXPECT_NE(text.find("Unknown Library\t0\t1000\t7\t"), std::string::npos);
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);

    // No library at all.
    writeDedupMetrics({}, {}, path, 0, "cl");
    ASSERT_TRUE(commitRunOutputs());
    EXPECT_EQ(testutil::readFile(path),
              "#QuorvaneCommandLine: cl\nLIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\t"
              "SECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
              "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n");

    // Size 0: no histogram.
    writeDedupMetrics({counts(2000, 100, 60, 0, 0)}, {"L"}, path, 0, "cl");
    ASSERT_TRUE(commitRunOutputs());
    text = testutil::readFile(path);
    EXPECT_NE(text.find("\t0.050000\t0\n"), std::string::npos);
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);

    // The estimate of -1 is written into the row as it stands, and like a size of 0 it brings no
    // histogram.
    writeDedupMetrics({counts(400000000000000000LL, 2, 0, 0, 0)}, {"L"}, path, 0, "cl");
    ASSERT_TRUE(commitRunOutputs());
    text = testutil::readFile(path);
    EXPECT_NE(text.find("\t-1\n"), std::string::npos);
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);

    // A directory that does not exist fails in the write call itself, before any commit.
    EXPECT_THROW(writeDedupMetrics({}, {}, dir.file("no/such/dir/m.txt"), 0, "cl"), RuntimeError);
}

TEST(DedupSummary, CountersAndOpticalLines) {
    std::vector<int64_t> a = counts(2000, 500, 3, 0, 0), b(DC_COUNT, 0);
    Histogram ha(1.0, 1.0, 2147483647.0), hb(1.0, 1.0, 2147483647.0);
    // Three clusters of sizes 2, 1 and 2: the summary shows 3 clusters, a maximum of 2, and the
    // bins in rising order, one of size 1 and two of size 2.
    ha.add(2);
    ha.add(1);
    ha.add(2);
    std::vector<Histogram> hist = {ha, hb};
    testutil::TempDir dir;
    const std::string path = dir.file("summary.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Counters, names and histograms run in parallel, one entry per library. The second library
    // has zero counters, and its block shows no counter lines.
    printDedupSummary(f, {a, b}, {"LibA", ""}, &hist, true);
    // Closing the file flushes it, so the text is complete when it is read back.
    std::fclose(f);
    EXPECT_EQ(testutil::readFile(path),
              "library LibA:\nduped 500\nduped_paired 500\noptical_dup 3\npaired 2000\n"
              "optical dup clusters 3, maxdup 2, total optical dup pairs 3\n"
              "optical duplicates histogram:\n1.000000 1\n2.000000 2\n"
              "library :\noptical dup clusters 0, maxdup 0, total optical dup pairs 0\n"
              "optical duplicates histogram:\n");
}

}  // namespace

namespace {

// The collector's file read back: every record is found by its mate, at the
// mate's position and with the other first-of-pair sense, with its fields.
TEST(MateInfoByVcf, RoundTripOfTheCollectorsFile) {
    testutil::TempDir dir;
    const std::string out = dir.file("score.txt.gz");
    // The shell prints the exit status after the run, so the captured text "0\n" means that the
    // driver succeeded and wrote nothing else to its standard output.
    const std::string cmd = std::string(QV_DRIVER_PATH) + " -t 2 -i " + QV_TESTDATA_DIR +
                            "/sample.bam --algo LocusCollector --score_info_reduce 0 --pair_start_dist_thr 150 " + out +
                            " 2>/dev/null; echo $?";
    ASSERT_EQ(testutil::runOutput(cmd), "0\n");
    VCFCache cache(out.c_str());
    size_t checked = 0;
    for (const char* contig : {"chr1", "chr2", "chr3"}) {
        cache.setContig(contig);
        cache.prefetch(0, LOCUS_MAX);
        std::vector<const VCFCache::Event*> events;
        cache.fetchRecords(0, LOCUS_MAX, events);
        // A new map per contig keeps equal positions on different contigs apart, as mateOf names
        // no contig.
        MateInfoByVcf info;
        info.load(events, nullptr);
        for (const VCFCache::Event* ev : events) {
            int five, score, flags, ordinal;
            // The scan widths 4095 and 255 leave one byte in each buffer for the terminating zero.
            char cigar[4096], name[256];
            ASSERT_EQ(std::sscanf(ev->infoColumn(), "%d;%d;%d;%d;%4095[^;];%255s", &five, &score,
                                  &flags, &ordinal, cigar, name),
                      6);
            // The event's position is the mate's own, and the mate has the other sense: a record
            // flagged 0x40 is looked up by a 0x80 read, and the reverse.
            Read mate = mateOf(name, ev->pos, (flags & 0x40) ? 0x80 : 0x40);
            const MateInfo* m = info.getMateInfo(&mate);
            ASSERT_NE(m, nullptr) << name;
            EXPECT_EQ(m->fivePrime, five);
            EXPECT_EQ(m->score, score);
            EXPECT_EQ(m->flags, flags);
            EXPECT_EQ(m->ordinal, ordinal);
            // The parsed words are turned back into text, so the comparison covers lengths and
            // operators alike.
            EXPECT_EQ(Read::cigarToString(int(m->cigar.size()), m->cigar.data()), cigar);
            ++checked;
        }
    }
    // Without this bound an empty file would pass, as the loops above would check nothing.
    EXPECT_GT(checked, 100u);
}

}  // namespace
