// One DIze scan window end to end on hand-made reads: the windows of exec
// stretches, pair classes and their records, breakpoint clustering with
// max_locus_gap, consensus building, and the same clip records whether
// support counting runs on the pool or not.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "TestReads.h"
#include "algo/DIze/SoftClipDetect.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"

namespace {

using dizetest::randomBases;
using dizetest::Reads;

// Gives a base that differs from c whatever c is, N included.
char other(char c) { return c == 'A' ? 'C' : 'A'; }

// Takes the file over: it is closed here, which also deletes a tmpfile. The rewind is needed
// because writing left the position at the end, and C asks for a reposition or flush between
// writing to a stream and reading from it.
std::string slurp(FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

struct Output {
    std::string data, mate;
};

// Runs one window over starts in [500, 5000), fetched 150 bases wider on both sides; the junctions
// of the tests below are placed inside it.
Output detect(const std::list<Read*>& reads, const DIze::OncoSVAlgoParam& param, thread_coop* pool = nullptr,
              FAHandle* reference = nullptr) {
    ScanWindow w;
    w.contig = "chr1";
    w.scanBegin = 500;
    w.scanEnd = 5000;
    w.fetchBegin = 350;
    w.fetchEnd = 5150;
    FILE* data = std::tmpfile();
    FILE* mate = std::tmpfile();
    detectSoftClips(w, reads, param, 0, pool, reference, data, mate);
    return {slurp(data), slurp(mate)};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

// An inner end holds back its last 150 bases, which lack context on the right, and the next
// stretch starts its scan 150 bases early to cover them: 1000-3000 scans up to 2850, 3000-5000
// from 2850. keep is end - 300, floored at 0. That is where the next stretch begins to fetch: 2700
// in both rows.
TEST(DizeScanWindow, Stretches) {
    const struct {
        Locus begin, end, shardBegin, shardEnd, shardFetchEnd;
        Locus scanBegin, scanEnd, fetchBegin, fetchEnd, keep;
    } cases[] = {
        {1000, 5000, 1000, 5000, 5150, 1000, 5000, 850, 5150, 4700},
        {1000, 3000, 1000, 5000, 5150, 1000, 2850, 850, 3000, 2700},
        {3000, 5000, 1000, 5000, 5150, 2850, 5000, 2700, 5150, 4700},
        {0, 100, 0, 1000, 1150, 0, 0, 0, 100, 0},
        {100, 1000, 0, 1000, 1150, 0, 1000, 0, 1150, 700},
    };
    // The stretch 0-100 is shorter than the 150 bases held back, so its scan is empty, and
    // 100-1000 then scans the shard from 0.
    for (const auto& c : cases) {
        Locus keep = 0;
        const ScanWindow w = scanWindowOf(c.begin, c.end, c.shardBegin, c.shardEnd, c.shardFetchEnd, keep);
        EXPECT_EQ(w.scanBegin, c.scanBegin) << c.begin << "-" << c.end;
        EXPECT_EQ(w.scanEnd, c.scanEnd) << c.begin << "-" << c.end;
        EXPECT_EQ(w.fetchBegin, c.fetchBegin) << c.begin << "-" << c.end;
        EXPECT_EQ(w.fetchEnd, c.fetchEnd) << c.begin << "-" << c.end;
        EXPECT_EQ(keep, c.keep) << c.begin << "-" << c.end;
    }
    // Any stretching scans each start of the shard exactly once, with 150
    // bases of fetched context on both sides.
    std::mt19937 rng(5);
    // Shards of 1 to 5000 bases are cut into stretches of 1 to 700, so some stretches are shorter
    // than the context and leave their starts to later ones.
    for (int trial = 0; trial < 200; ++trial) {
        const Locus sb = rng() % 3000, se = sb + 1 + rng() % 5000;
        std::vector<int> seen(se, 0);
        Locus at = sb, keep = 0;
        while (at < se) {
            const Locus next = std::min<Locus>(se, at + 1 + rng() % 700);
            const ScanWindow w = scanWindowOf(at, next, sb, se, se + 150, keep);
            for (Locus p = w.scanBegin; p < w.scanEnd; ++p) {
                ++seen[p];
                // Near position 0 there are fewer than 150 bases to the left: p = 40 asks for a
                // fetchBegin of 0, p = 1000 for one of at most 850.
                EXPECT_LE(w.fetchBegin + std::min<Locus>(p, 150), p);
                EXPECT_GE(w.fetchEnd, std::min<Locus>(p + 150, se + 150));
            }
            at = next;
        }
        for (Locus p = sb; p < se; ++p) ASSERT_EQ(seen[p], 1) << "shard " << sb << "-" << se << " at " << p;
    }
}

// The insert is mpos - pos for a forward read and pos - mpos for a reverse one. On opposite
// strands a record is written from 1000 up or from -500 down: 2000 - 1000 = 1000 gives one and 999
// does not; 1500 - 2000 = -500 gives one and -499 does not. Same-strand and mate-unmapped pairs
// are written at short distances too.
TEST(DizeScanWindow, PairClasses) {
    const struct {
        const char* name;
        uint16_t flag;
        Locus pos;
        int32_t mpos, mtid;
        uint8_t mapq;
        bool tumor;
        // In the expected text TN is 1 for a tumour read and OR is 1 for a forward one.
        const char* info;  // "" = no record
    } cases[] = {
        {"forward, insert 999", 0x21, 1000, 1999, 0, 30, true, ""},
        {"forward, insert exactly 1000", 0x21, 1000, 2000, 0, 30, true, "AR=0;TN=1;OR=1"},
        {"reverse, insert exactly -500", 0x11, 1500, 2000, 0, 30, false, "AR=0;TN=0;OR=0"},
        {"reverse, insert -499", 0x11, 1501, 2000, 0, 30, true, ""},
        {"mate on another contig, classified by positions", 0x21, 1000, 3000, 5, 30, true, "AR=0;TN=1;OR=1"},
        {"same strand", 0x31, 1000, 1100, 0, 30, true, "AR=1;TN=1;OR=0"},
        {"mate unmapped", 0x9, 1000, 1000, 0, 30, false, "AR=2;TN=0;OR=1"},
        {"unpaired", 0x0, 1000, 9000, 0, 30, true, ""},
        {"read unmapped", 0x5, 1000, 9000, 0, 30, true, ""},
        {"mapping quality below min_maq_sv", 0x21, 1000, 9000, 0, 5, true, ""},
        {"mapping quality 255", 0x21, 1000, 9000, 0, 255, true, ""},
        {"start before the scan", 0x21, 499, 9000, 0, 30, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reads reads;
        Read* r = reads.make(std::string(50, 'A'), "50M", c.pos, c.tumor, c.mapq);
        r->flag = c.flag;
        r->mpos = c.mpos;
        r->mtid = c.mtid;
        const Output out = detect({r}, DIze::OncoSVAlgoParam());
        const std::vector<std::string> got = lines(out.mate);
        if (!*c.info) {
            EXPECT_TRUE(got.empty()) << out.mate;
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        char expect[256];
        // The record stands at the mate's position, 1-based, and carries the read's own 0-based
        // start and end, so that the mate can be matched to it at its own position. A 50M read at
        // 1000 gives aprpos=1000 and aprend=1050.
        std::snprintf(expect, sizeof expect, "*\t%d\t%s\t*\t*\t%d\t*\t%s;aprrname=*;aprpos=%u;aprmapq=%d;aprend=%u",
                      c.mpos + 1, r->qname, int(c.flag), c.info, c.pos, int(c.mapq), c.pos + 50);
        EXPECT_EQ(got[0], expect);
    }
}

namespace {

// Reads with a leading clip at pos: clip + reference from pos, over a
// one-contig reference file.
struct ClipReads {
    // rng must be declared before R, whose initializer draws from it. fa comes after dir and is
    // therefore destroyed first, before the directory that holds its files.
    std::mt19937 rng{2024};
    std::string R = randomBases(rng, 6000);
    testutil::TempDir dir{"dizeclips"};
    std::unique_ptr<FAHandle> fa;
    Reads reads;
    std::list<Read*> list;
    ClipReads() { setReference(R); }
    // The index line is fixed: 6000 bases starting at byte 6, right after the header line, in
    // lines of 6000 bases and 6001 bytes. bases must therefore be 6000 letters without a line
    // break.
    void setReference(const std::string& bases) {
        // The old handle is dropped before the files it was opened on are rewritten.
        fa.reset();
        const std::string path = dir.write("ref.fa", ">chr1\n" + bases + "\n");
        dir.write("ref.fa.fai", "chr1\t6000\t6\t6000\t6001\n");
        fa = std::make_unique<FAHandle>(path.c_str());
    }
    Output run(const DIze::OncoSVAlgoParam& p, thread_coop* pool = nullptr) { return detect(list, p, pool, fa.get()); }
    // The last clip base is made to differ from the reference base before pos. If it matched by
    // chance, it would join the anchor and the junction would move left of pos. Both n and pos
    // must be at least 1.
    std::string clipAt(size_t n, Locus pos) {
        std::string c = randomBases(rng, n);
        c.back() = other(R[pos - 1]);
        return c;
    }
    void lead(const std::string& clip, Locus pos, size_t anchor) {
        list.push_back(reads.make(clip + R.substr(pos, anchor), std::to_string(clip.size()) + "S" +
                                                                    std::to_string(anchor) + "M",
                                  pos, true));
    }
};

// Looks for the key behind a semicolon first, so that a longer key with the same ending is not
// taken for it; the plain form serves the first field. For the last field find gives npos and
// substr runs to the end of the line. The key must be present.
std::string infoOf(const std::string& line, const std::string& key) {
    const size_t at = line.find(";" + key + "=") != std::string::npos ? line.find(";" + key + "=") + key.size() + 2
                                                                     : line.find(key + "=") + key.size() + 1;
    return line.substr(at, line.find(';', at) - at);
}

}  // namespace

// The breakpoints lie 3 bases apart. A gap of 0 keeps two records, at 1001 and 1004 in 1-based
// positions; a gap of 5 leaves one, at 1001. Its rct is 2 and not 4, as x and y are different
// random clips.
TEST(DizeScanWindow, ClusteringGap) {
    for (int gap : {0, 5}) {
        SCOPED_TRACE(gap);
        ClipReads c;
        const std::string x = c.clipAt(20, 1000), y = c.clipAt(20, 1003);
        c.lead(x, 1000, 50);
        c.lead(x, 1000, 50);
        c.lead(y, 1003, 50);
        c.lead(y, 1003, 50);
        DIze::OncoSVAlgoParam p;
        p.max_locus_gap = gap;
        const std::vector<std::string> got = lines(c.run(p).data);
        ASSERT_EQ(got.size(), gap == 0 ? 2u : 1u) << c.run(p).data;
        EXPECT_EQ(got[0].substr(0, 20), "chr1\t1001\t*\t*\t*\t*\t*\t");
        EXPECT_EQ(infoOf(got[0], "rct"), "2");
        EXPECT_EQ(infoOf(got[0], "type"), "L");
        EXPECT_EQ(infoOf(got[0], "end"), "1002");
        if (gap == 0) {
            EXPECT_EQ(got[1].substr(0, 10), "chr1\t1004\t");
        }
    }
}

TEST(DizeScanWindow, Consensus) {
    {
        SCOPED_TRACE("a single event is no consensus");
        ClipReads c;
        c.lead(c.clipAt(20, 1000), 1000, 50);
        EXPECT_EQ(c.run(DIze::OncoSVAlgoParam()).data, "");
    }
    {
        SCOPED_TRACE("seed anchor 10, matching anchors of 30 then 20: the consensus keeps 20");
        ClipReads c;
        // Leading clips line up at the junction, so the two shorter clips are the last 12 bases of
        // x. The expected alt is the longest clip, all 14 bases, while the ref has 20 bases,
        // neither the 10 of the first anchor nor the 30 of the longest.
        const std::string x = c.clipAt(14, 1000);
        c.lead(x, 1000, 10);
        c.lead(x.substr(2), 1000, 30);
        c.lead(x.substr(2), 1000, 20);
        const std::vector<std::string> got = lines(c.run(DIze::OncoSVAlgoParam()).data);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(infoOf(got[0], "ref"), c.R.substr(1000, 20));
        EXPECT_EQ(infoOf(got[0], "alt"), x);
        EXPECT_EQ(infoOf(got[0], "rct"), "3");
        EXPECT_EQ(infoOf(got[0], "tmapq"), "90");
    }
    for (int syn : {0, 1}) {
        SCOPED_TRACE(syn ? "anchors differing at base 31: syn mode compares them whole"
                         : "anchors differing at base 31: only 25 bases compared");
        ClipReads c;
        const std::string x = c.clipAt(20, 1000);
        c.lead(x, 1000, 40);
        std::string bases = x + c.R.substr(1000, 40);
        // The 20 clip bases come first, so index 50 is the 31st anchor base, beyond the 25
        // compared outside syn mode.
        bases[20 + 30] = other(bases[20 + 30]);
        c.list.push_back(c.reads.make(bases, "20S40M", 1000, true));
        DIze::OncoSVAlgoParam p;
        p.syn_mode = syn;
        p.min_read_support = 0;
        EXPECT_EQ(lines(c.run(p).data).size(), syn ? 0u : 1u);
    }
}

TEST(DizeScanWindow, PoolGivesTheSameRecords) {
    ClipReads c;
    // 120 breakpoints of two supporting reads each, a plain read at each.
    for (int i = 0; i < 120; ++i) {
        // The junctions run from 600 to 600 + 119 * 35 = 4765, all inside the scan.
        const Locus pos = 600 + Locus(i) * 35;
        const std::string x = c.clipAt(20, pos);
        c.lead(x, pos, 50);
        c.lead(x, pos, 60);
        c.list.push_back(c.reads.make(c.R.substr(pos - 20, 70), "70M", pos - 20, true));
    }
    const Output alone = c.run(DIze::OncoSVAlgoParam());
    EXPECT_EQ(lines(alone.data).size(), 120u);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    const Output pooled = c.run(DIze::OncoSVAlgoParam(), &pool);
    // The whole text is compared, so the order of the records must not depend on the pool either.
    EXPECT_EQ(pooled.data, alone.data);
}

// The last three rows build the same kind of reads, with one normal read carrying 12 clip bases,
// so the parameters alone change the result. With given[3] set, SVIntrusionThres decides: one such
// read stays below 2 and the record survives, but it reaches 1 and the record is dropped.
TEST(DizeScanWindow, FinalFilter) {
    const struct {
        const char* name;
        size_t carried;  // clip bases a normal read carries before the junction
        int given, threshold;
        bool survives;
    } cases[] = {
        {"a short intrusion passes", 3, 0, 0, true},
        {"an intrusion of 12 bases rejects", 12, 0, 0, false},
        {"below a given intrusion threshold of 2", 12, 1, 2, true},
        {"at a given intrusion threshold of 1", 12, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipReads r;
        const std::string x = r.clipAt(20, 1000);
        r.lead(x, 1000, 50);
        r.lead(x, 1000, 50);
        // A normal read aligned straight through the junction, its bases
        // before it equal to the clip's last bases.
        const std::string bases = x.substr(20 - c.carried) + r.R.substr(1000, 40);
        // Starting at 1000 - carried puts the junction right after the carried bases: 12 of them
        // make a 52M read from 988, with no clip in its CIGAR.
        r.list.push_back(r.reads.make(bases, std::to_string(bases.size()) + "M", Locus(1000 - c.carried), false));
        DIze::OncoSVAlgoParam p;
        p.given[3] = uint8_t(c.given);
        p.SVIntrusionThres = c.threshold;
        EXPECT_EQ(lines(r.run(p).data).size(), c.survives ? 1u : 0u);
    }
}

TEST(DizeScanWindow, ReferenceNAtTheJunction) {
    ClipReads r;
    std::string withN = r.R;
    for (size_t i = 1000; i < 1012; ++i) withN[i] = 'N';
    // This replaces the reference file alone. The reads below are cut from R, so they have real
    // bases where the reference has N.
    r.setReference(withN);
    const std::string x = r.clipAt(20, 1000);
    r.lead(x, 1000, 50);
    r.lead(x, 1000, 50);
    const std::vector<std::string> got = lines(r.run(DIze::OncoSVAlgoParam()).data);
    ASSERT_EQ(got.size(), 1u);
    // The clip extraction moves the junction 10 bases into the run; the
    // final filter moves it past the rest.
    EXPECT_EQ(got[0].substr(0, 10), "chr1\t1013\t");
    // 12 of the 50 anchor bases pass to the clip: ref keeps 50 - 12 = 38 bases from 1012 on, and
    // alt grows to 20 + 12 = 32.
    EXPECT_EQ(infoOf(got[0], "ref"), r.R.substr(1012, 38));
    EXPECT_EQ(infoOf(got[0], "alt"), x + r.R.substr(1000, 12));
    EXPECT_EQ(infoOf(got[0], "end"), "1014");
}
