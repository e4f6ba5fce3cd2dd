// Alignment-file handle: region iteration against samtools view, the
// no-coordinate reads, continuation of adjacent regions, the index record
// count, and the errors of corrupt headers, records and indexes (made from
// valid files in the test).
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// name, flag and 1-based position: enough to tell records apart here.
std::string key(const bam1_t* b) {
    // SAM counts positions from 1 and the record counts from 0, so one is added to match column 4
    // of samtools. An unplaced record at -1 becomes 0, as in the key "q1\t4\t0" expected further
    // down.
    return std::string(bam1_qname(b)) + "\t" + std::to_string(b->core.flag) + "\t" +
           std::to_string(b->core.pos + 1);
}

// The cut keeps columns 1, 2 and 4, joined by tabs, which is the same layout key() builds, so the
// two lists compare as plain strings. The single quotes matter: they stop the shell from expanding
// "*" or braces in a region.
std::vector<std::string> samtoolsKeys(const std::string& bam, const std::string& region) {
    return lines(run("samtools view '" + bam + "' '" + region + "' | cut -f1,2,4"));
}

// Three parallel vectors: index i is the same record in each. The ends and pos values are 0-based
// as stored in the record, while the position inside a key is 1-based.
struct Fetched {
    std::vector<std::string> keys;
    std::vector<int64_t> ends;
    std::vector<int64_t> pos;
};

// Takes a 0-based, half-open region b to e on contig tid; reads that start before from are
// skipped, and tid -1 asks for the reads without a coordinate. The fetch already stands on its
// first record, so the loop uses current() before it calls next(). A null current() ends it, at
// once for an empty region.
Fetched fetchAll(BAMHandle::FetchState& st, int tid, int64_t b, int64_t e, int64_t from) {
    Fetched f;
    st.fetch(tid, b, e, from);
    while (bam1_t* r = st.current()) {
        f.keys.push_back(key(r));
        f.ends.push_back(r->cached_end);
        f.pos.push_back(r->core.pos);
        st.next();
    }
    return f;
}

// Returns the index into the header's contig list. The -1 for an unknown name is also the value
// that makes a fetch return the no-coordinate reads, so a caller has to check it before use.
int tidOf(const bam_header_t* h, const std::string& name) {
    for (int i = 0; i < h->n_ref; ++i)
        if (name == h->ref_name[i]) return i;
    return -1;
}

// A coordinate-sorted SAM with an empty contig, reads across 16 kb window
// edges, unmapped mates placed at their mate's position, reads ending
// exactly where others begin, and unplaced pairs at the end.
std::string syntheticSam() {
    // The order of the @SQ lines fixes the contig ids: c1 is 0, c2 is 1, c3 is 2 and c4 is 3. The
    // tid values passed to add below must agree with it, because the records are sorted by them.
    std::ostringstream s;
    s << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:1000\n"
         "@SQ\tSN:c3\tLN:50000\n@SQ\tSN:c4\tLN:5000\n@RG\tID:g\tSM:s\n";
    // The seed is fixed and the standard defines this generator's output, so every run builds the
    // same file and a failing region can be reproduced.
    std::mt19937 rng(7);
    // Each CIGAR uses exactly 50 read bases, the length of seq and qual, but the reference spans
    // differ: 50, 40, 55, 1050 and 48. The end of a read therefore can't be told from its start,
    // and the 1000N reads reach far past their neighbours.
    const char* cigars[] = {"50M", "10S40M", "20M5D30M", "20M1000N30M", "25M2I23M"};
    std::string seq(50, 'A'), qual(50, 'I');
    struct Rec {
        int tid;
        int pos;
        std::string line;
    };
    std::vector<Rec> recs;
    // Formats one SAM line and keeps tid and pos beside it, so that sorting needs no parsing. A
    // record with flag bit 4, unmapped, gets mapping quality 0 and the others get 60.
    auto add = [&](const std::string& name, int flag, const char* contig, int tid, int pos,
                   const char* cigar, const std::string& rnext, int pnext) {
        std::ostringstream l;
        l << name << '\t' << flag << '\t' << contig << '\t' << pos << '\t' << (flag & 4 ? 0 : 60) << '\t'
          << cigar << '\t' << rnext << '\t' << pnext << "\t0\t" << seq << '\t' << qual << "\tRG:Z:g\n";
        recs.push_back({tid, pos, l.str()});
    };
    int n = 0;
    // The step is 1 to 70 bases, so starts strictly increase and are often closer together than
    // the 50-base reads are long. Most regions of c1 thus hold several overlapping reads.
    for (int pos = 1; pos < 99000; pos += 1 + int(rng() % 70)) {
        std::string name = "r" + std::to_string(n++);
        const char* cg = cigars[rng() % 5];
        // About one position in ten gets a pair. The flags add up to 73 for the mapped read and
        // 133 for its unmapped mate, which has "*" as CIGAR but a real contig and position.
        if (rng() % 10 == 0) {
            // Mapped read with an unmapped mate placed at its position.
            add(name, 1 | 8 | 64, "c1", 0, pos, cg, "=", pos);
            add(name, 1 | 4 | 128, "c1", 0, pos, "*", "=", pos);
        } else {
            add(name, 0, "c1", 0, pos, cg, "*", 0);
        }
    }
    // Around the 16 kb window edges and the contig end.
    for (int pos : {16335, 16384, 16385, 32718, 32769, 99951}) add("e" + std::to_string(pos), 0, "c1", 0, pos, "50M", "*", 0);
    // The 50-base reads start 997 apart, so there are gaps between them. The read at 19043 ends at
    // 19092 and the next starts at 20040, which leaves the region c3:20000-20001 empty.
    for (int pos = 100; pos < 40000; pos += 997) add("t" + std::to_string(pos), 0, "c3", 2, pos, "50M", "*", 0);
    // Here the step equals the read length: the read at 10 covers 10 to 59 and the next begins at
    // 60. Each read ends exactly where its successor starts.
    for (int pos = 10; pos < 4900; pos += 50) add("u" + std::to_string(pos), 0, "c4", 3, pos, "50M", "*", 0);
    // The edge reads were added after the random ones, so the list is not yet in coordinate order,
    // which indexing requires. The sort must be stable: a mapped read and its unmapped mate share
    // one position, and the mate has to stay behind its read.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Rec& a, const Rec& b) { return a.tid < b.tid || (a.tid == b.tid && a.pos < b.pos); });
    for (const Rec& r : recs) s << r.line;
    // Flags 77 and 141 mark the first and second read of a pair with both ends unmapped, on contig
    // "*" at position 0. These 50 records come after all the placed ones, where a
    // coordinate-sorted file keeps them.
    for (int i = 0; i < 25; ++i) {
        s << "x" << i << "\t77\t*\t0\t0\t*\t*\t0\t0\t" << seq << '\t' << qual << "\tRG:Z:g\n";
        s << "x" << i << "\t141\t*\t0\t0\t*\t*\t0\t0\t" << seq << '\t' << qual << "\tRG:Z:g\n";
    }
    return s.str();
}

// The fetch state is declared after the handle it was made from, so it is destroyed first.
// Swapping the two members would reverse that.
struct HandlePtr {
    std::unique_ptr<BAMHandle> h;
    std::unique_ptr<BAMHandle::FetchState> st;
    explicit HandlePtr(const std::string& path) {
        h = openBamFile(path.c_str(), nullptr, 1);
        // An ASSERT can't be used in a constructor because it returns from the function.
        // Construction goes on after a failure here, so code that needs the header still has to
        // test it for null, as checkRegions does.
        EXPECT_NE(h->header(), nullptr) << h->errorText();
        st = h->newFetchState();
    }
};

// Returns the number of reads seen that end exactly at their region's begin.
size_t checkRegions(const std::string& bam, const std::vector<std::string>& regions) {
    HandlePtr hp(bam);
    const bam_header_t* hdr = hp.h->header();
    size_t touchingTotal = 0;
    if (!hdr) return 0;
    for (const std::string& region : regions) {
        std::string contig = region;
        // A region without a colon keeps these defaults and spans the whole contig, since
        // 0x7fffffff is the largest 32-bit position.
        int64_t b = 0, e = 0x7fffffff;
        size_t colon = region.rfind(':');
        if (region[0] == '{') {
            // {name} or {name}:begin-end, for names that hold colons.
            const size_t close = region.find('}');
            // For "{a:b}:5-9" the closing brace is at 4, so the contig is "a:b" and colon becomes
            // 5, the separator and not the colon in the name. For "{a:b}" nothing follows the
            // brace, and npos selects the whole contig.
            contig = region.substr(1, close - 1);
            colon = close + 1 < region.size() ? close + 1 : std::string::npos;
        }
        if (colon != std::string::npos) {
            if (region[0] != '{') contig = region.substr(0, colon);
            // Samtools regions are 1-based with both ends included, fetch takes 0-based half-open
            // ones. Only the begin shifts: "1000-2000" becomes 999 and 2000. stoll stops at the
            // hyphen, so the begin needs no cutting, and a region with a colon must name both
            // numbers.
            b = std::stoll(region.substr(colon + 1)) - 1;
            e = std::stoll(region.substr(region.find('-', colon) + 1));
        }
        const int tid = tidOf(hdr, contig);
        EXPECT_GE(tid, 0) << region;
        // With from at 0 no read is skipped for starting too early, so reads that begin before the
        // region and reach into it are delivered, as samtools lists them.
        Fetched got = fetchAll(*hp.st, tid, b, e, 0);
        // A read that ends exactly at the region's begin is delivered too
        // (the read cache drops it by its own overlap test); samtools does
        // not list it. Everything else must match in order.
        std::vector<std::string> touching, rest;
        // The second condition keeps a record that itself starts at b in the strict comparison,
        // even if its end is also b. Only reads lying wholly before the region are set aside.
        for (size_t i = 0; i < got.keys.size(); ++i) {
            if (got.ends[i] == b && got.pos[i] < b)
                touching.push_back(got.keys[i]);
            else
                rest.push_back(got.keys[i]);
        }
        EXPECT_EQ(rest, samtoolsKeys(bam, region)) << bam << " " << region;
        touchingTotal += touching.size();
        if (!touching.empty() && b > 0) {
            // A read whose exclusive end is b covers the 0-based base b - 1, which samtools calls
            // b. For a region from 1001, b is 1000 and the read must be listed for 1000-1000. This
            // proves that a set-aside read really ends there and isn't a stray one.
            std::vector<std::string> before = samtoolsKeys(bam, contig + ":" + std::to_string(b) + "-" + std::to_string(b));
            for (const std::string& k : touching)
                EXPECT_NE(std::find(before.begin(), before.end(), k), before.end()) << region << " " << k;
        }
    }
    return touchingTotal;
}

}  // namespace

TEST(BamHandleTest, RegionsMatchSamtoolsOnSample) {
    QV_NEED(haveSamtools(), "samtools");
    const std::string bam = testdata("sample.bam");
    // A region that begins exactly where some read ends.
    std::string edge;
    {
        HandlePtr hp(bam);
        Fetched f = fetchAll(*hp.st, 0, 3000, 3100, 0);
        ASSERT_FALSE(f.keys.empty());
        // The stored end is 0-based and exclusive, and checkRegions subtracts one from the begin
        // it parses. Writing end + 1 therefore makes the region's b equal to the end of the first
        // fetched read.
        edge = "chr1:" + std::to_string(f.ends[0] + 1) + "-" + std::to_string(f.ends[0] + 300);
    }
    size_t touching = checkRegions(bam, {"chr1:1-1", "chr1:1-100", "chr1:1000-2000", "chr1:16384-16385",
                       "chr1:16385-16385", "chr1:19950-20000", "chr1:20000-20000", "chr2:1-15000",
                       "chr3:13000-13502", "chr3:1-13502", "chr1:5000-5000", edge, "chr2:7000-7100"});
    // Makes sure the case of a read ending at the begin occurred at all; without it the tolerance
    // in checkRegions could go unexercised unnoticed.
    EXPECT_GT(touching, 0u);
}

TEST(BamHandleTest, RegionsMatchSamtoolsOnSynthetic) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("syn.bam");
    samToBam(syntheticSam(), bam, true);
    // The edge read e16335 with 50M covers 16335 to 16384. It is the last base of the first 16 kb
    // window that c1:16384-16384 asks for, and c1:16385-16400 begins exactly where that read ends.
    checkRegions(bam, {"c1:1-1", "c1:16384-16384", "c1:16385-16400", "c1:16300-16500",
                       "c1:32768-32769", "c1:99990-100000", "c1:1-100000", "c2:1-1000",
                       "c3:1-50000", "c3:20000-20001", "c4:1-5000", "c1:50000-50100", "c1:1051-1051"});
    // Unmapped reads placed at a coordinate come with their region.
    HandlePtr hp(bam);
    Fetched f = fetchAll(*hp.st, 0, 0, 100000, 0);
    // The flag is the second field of a key; stoi reads it from behind the first tab and stops at
    // the next one. Bit 4 marks an unmapped read.
    size_t placedUnmapped = 0;
    for (const std::string& k : f.keys)
        if (std::stoi(k.substr(k.find('\t') + 1)) & 4) ++placedUnmapped;
    // Starts are 35.5 bases apart on average, which gives roughly 2800 positions below 99000 and
    // some 280 placed mates. The limit of 50 is far below that, so it fails only if such reads are
    // dropped.
    EXPECT_GT(placedUnmapped, 50u);
    // The empty contig.
    EXPECT_TRUE(fetchAll(*hp.st, 1, 0, 1000, 0).keys.empty());
}

TEST(BamHandleTest, RegionsMatchSamtoolsOnHtslibFiles) {
    QV_NEED(haveSamtools(), "samtools");
    for (const char* f : {"range.bam", "colons.bam"}) {
        const std::string bam = htslibTest(f);
        std::vector<std::string> regions;
        // The tool idxstats prints one line per contig and a last line "*" for the unplaced reads.
        // That line names no contig, so it is left out.
        for (const std::string& l : lines(run("samtools idxstats '" + bam + "' 2>/dev/null"))) {
            const std::string c = l.substr(0, l.find('\t'));
            if (c == "*") continue;
            // The braces tell both samtools and checkRegions where the name stops. Without them a
            // contig name that holds a colon could be taken for a name with a range.
            for (const char* r : {"", ":1-1", ":1-100", ":100-200", ":150-150", ":900-1000", ":1000-5000"})
                regions.push_back("{" + c + "}" + r);
        }
        checkRegions(bam, regions);
    }
}

TEST(BamHandleTest, NoCoordinateReads) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string syn = tmp.file("syn.bam");
    samToBam(syntheticSam(), syn, true);
    for (const std::string& bam : {testdata("sample.bam"), syn}) {
        HandlePtr hp(bam);
        std::vector<std::string> want = samtoolsKeys(bam, "*");
        ASSERT_FALSE(want.empty());
        // After a coordinate region the fetch repositions through the index.
        fetchAll(*hp.st, 0, 1000, 2000, 0);
        hp.st->fetch(-1, 0, 0, 0);
        std::vector<std::string> got;
        // Stops after ten reads, with next() already called for the tenth, so the state stands on
        // the eleventh. Since got is compared with the full list at the end, the second fetch must
        // start with that read, neither repeating the tenth nor losing one.
        for (int i = 0; i < 10 && hp.st->current(); ++i) {
            got.push_back(key(hp.st->current()));
            hp.st->next();
        }
        // A second no-coordinate fetch continues where reading stands.
        const uint64_t seeks = hp.h->counters[BAMHandle::kSeeks];
        hp.st->fetch(-1, 0, 0, 0);
        EXPECT_EQ(hp.h->counters[BAMHandle::kSeeks], seeks);
        while (hp.st->current()) {
            got.push_back(key(hp.st->current()));
            hp.st->next();
        }
        EXPECT_EQ(got, want) << bam;
    }
}

// Without pseudo-bins the start of the unplaced reads is only known roughly:
// the reader steps over the last placed records to find it.
TEST(BamHandleTest, NoCoordinateReadsWithoutPseudoBins) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("x.bam");
    ASSERT_EQ(system(("cp '" + testdata("sample.bam") + "' '" + bam + "'").c_str()), 0);
    {
        // The index is read from the sample but saved beside the copy in the temporary directory,
        // so the shared test data stays as it is.
        BamIndex idx(testdata("sample.bam").c_str(), "0");
        idx.load(testdata("sample.bam").c_str());
        for (BamBinMap& m : idx.bins) m.erase(kBamPseudoBin);
        // Confirms that the exact start is no longer known. If it still were, the test would pass
        // without stepping over any placed record.
        EXPECT_FALSE(idx.noCoorOffset(false).second);
        idx.save((bam + ".bai").c_str());
    }
    HandlePtr hp(bam);
    // The read counts of each contig are kept in its pseudo-bin, so with those erased only the
    // index's trailing count of unplaced reads is left. That is why this number equals the number
    // of reads fetched below, and not the total of the file.
    EXPECT_EQ(hp.h->indexRecordCount(), 80u);
    fetchAll(*hp.st, 2, 13000, 13502, 0);
    Fetched f = fetchAll(*hp.st, -1, 0, 0, 0);
    EXPECT_EQ(f.keys, samtoolsKeys(testdata("sample.bam"), "*"));
    EXPECT_EQ(f.keys.size(), 80u);
}

TEST(BamHandleTest, OnlyUnplacedReadsStartAfterHeader) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("un.bam");
    samToBam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\nq1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
             "q2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n",
             bam, true);
    // No contig has a chunk in this index, so there is no last placed read whose end could mark
    // where the unplaced ones start. They begin directly behind the header.
    HandlePtr hp(bam);
    EXPECT_EQ(hp.h->indexRecordCount(), 2u);
    Fetched f = fetchAll(*hp.st, -1, 0, 0, 0);
    EXPECT_EQ(f.keys, (std::vector<std::string>{"q1\t4\t0", "q2\t4\t0"}));
    EXPECT_TRUE(fetchAll(*hp.st, 0, 0, 1000, 0).keys.empty());
}

TEST(BamHandleTest, AdjacentRegionContinuesWithoutSeeking) {
    QV_NEED(haveSamtools(), "samtools");
    const std::string bam = testdata("sample.bam");
    HandlePtr hp(bam);
    Fetched first = fetchAll(*hp.st, 0, 1000, 2000, 1000);
    ASSERT_FALSE(first.keys.empty());
    // Taken after the first region is read to its end, so that a seek made for the second region
    // alone would show.
    const uint64_t seeks = hp.h->counters[BAMHandle::kSeeks];
    Fetched second = fetchAll(*hp.st, 0, 2000, 3000, 2000);
    EXPECT_EQ(hp.h->counters[BAMHandle::kSeeks], seeks);
    // Samtools lists every overlapping read, while this fetch has from equal to its begin and
    // drops reads that started earlier. The list is cut to match: from 2000 is 0-based, hence 2001
    // in the key's last field. Reads that merely end at 2000 are excluded the same way.
    std::vector<std::string> want;
    for (const std::string& k : samtoolsKeys(bam, "chr1:2001-3000"))
        if (std::stoll(k.substr(k.rfind('\t') + 1)) >= 2001) want.push_back(k);
    EXPECT_EQ(second.keys, want);
    // With from past begin, reads starting before from are skipped.
    Fetched late = fetchAll(*hp.st, 0, 5000, 6000, 5500);
    want.clear();
    for (const std::string& k : samtoolsKeys(bam, "chr1:5001-6000"))
        if (std::stoll(k.substr(k.rfind('\t') + 1)) >= 5501) want.push_back(k);
    EXPECT_EQ(late.keys, want);
}

TEST(BamHandleTest, IndexRecordCountAndDuplicates) {
    QV_NEED(haveSamtools(), "samtools");
    for (const std::string& bam : {testdata("sample.bam"), htslibTest("range.bam"), htslibTest("colons.bam")}) {
        // All lines are summed, the "*" line included, because the index record count covers
        // placed, unmapped and unplaced reads alike.
        uint64_t want = 0;
        for (const std::string& l : lines(run("samtools idxstats '" + bam + "'"))) {
            std::istringstream in(l);
            std::string name;
            uint64_t len, mapped, unmapped;
            in >> name >> len >> mapped >> unmapped;
            want += mapped + unmapped;
        }
        HandlePtr hp(bam);
        EXPECT_EQ(hp.h->indexRecordCount(), want) << bam;
        EXPECT_EQ(hp.h->isBam(), 1);
    }
    HandlePtr hp(testdata("sample.bam"));
    // The duplicate is given the header of its source and gets a fetch state of its own, so the
    // two can read different places. It is declared after hp and therefore goes away before it.
    std::unique_ptr<BAMHandle> d(hp.h->dup());
    d->setHeader(hp.h->header());
    std::unique_ptr<BAMHandle::FetchState> st(d->newFetchState());
    Fetched a = fetchAll(*st, 1, 100, 5000, 0);
    // Read after the duplicate's fetch and before the source's, so the source's own fetch must
    // account for the whole difference of one.
    const uint64_t fills = hp.h->counters[BAMHandle::kFills];
    Fetched b = fetchAll(*hp.st, 1, 100, 5000, 0);
    EXPECT_EQ(a.keys, b.keys);
    EXPECT_EQ(a.keys, samtoolsKeys(testdata("sample.bam"), "chr2:101-5000"));
    // Without BAMCACHE_DUMPSTAT a duplicate leaves its source's counters alone.
    EXPECT_EQ(hp.h->counters[BAMHandle::kFills], fills + 1);
    // The state goes before the handle that made it. The counter is checked once more afterwards,
    // because destroying the duplicate must not add its counts to the source either.
    st.reset();
    d.reset();
    EXPECT_EQ(hp.h->counters[BAMHandle::kFills], fills + 1);
}

TEST(BamHandleTest, OpenErrors) {
    TempDir tmp;
    struct Case {
        std::string path;
        int loadIndex;
        std::string text;
    } cases[] = {
        {tmp.file("missing.bam"), 0, "Failed to open " + tmp.file("missing.bam") + ": No such file or directory"},
        {htslibTest("range.cram"), 1, "cram input needs reference"},
    };
    for (const Case& c : cases) {
        try {
            openBamFile(c.path.c_str(), nullptr, c.loadIndex);
            ADD_FAILURE() << c.path;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(is_cram_file(htslibTest("range.cram").c_str()));
    EXPECT_FALSE(is_cram_file(testdata("sample.bam").c_str()));
    // Without an index a CRAM opens without a reference.
    std::unique_ptr<BAMHandle> h = openBamFile(htslibTest("range.cram").c_str(), nullptr, 0);
    EXPECT_EQ(h->getFormat(), "CRAM");
    EXPECT_EQ(h->readHeader(), 0);
}

// Corrupt headers, each made from the sample file's bytes.
TEST(BamHandleTest, CorruptHeaders) {
    TempDir tmp;
    const std::string raw = rawBam(testdata("sample.bam"));
    ASSERT_GT(raw.size(), 1000u);
    const int32_t lText = get32(raw, 4);
    // A BAM starts with 4 magic bytes and the 4-byte text length, followed by the text, the contig
    // count and the first contig's name length. With a text of 100 bytes the count would be at 108
    // and the name length at 112.
    const size_t nRefAt = 8 + size_t(lText);
    const size_t name0At = nRefAt + 4;
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
    };
    // Works on a copy, so each case differs from the valid bytes in one field only and the
    // expected message can be tied to it.
    auto with = [&](size_t at, int32_t v) {
        std::string s = raw;
        put32(s, at, v);
        return s;
    };
    std::string magic = raw;
    magic[3] = 2;
    // The cut case keeps the 4-byte contig count and 2 bytes of the name length, so the file ends
    // in the middle of a number.
    std::vector<Case> cases = {
        {"magic", magic, "Invalid BAM header"},
        {"text length huge", with(4, 0x7fffff00), "text length out of range"},
        {"text length negative", with(4, -1), "text length out of range"},
        {"text past the end", with(4, 0x3fffffff), "truncated"},
        {"contig count negative", with(nRefAt, -1), "contig count out of range"},
        {"contig count huge", with(nRefAt, 0x0fffffff), "Invalid BAM header"},
        {"name length 0", with(name0At, 0), "contig name length out of range"},
        {"name length huge", with(name0At, 0x7fffffff), "contig name length out of range"},
        {"cut in the header", raw.substr(0, nRefAt + 6), "truncated"},
        {"empty", std::string(), "Invalid BAM header"},
    };
    for (const Case& c : cases) {
        const std::string bam = tmp.file("h.bam");
        writeRawBam(c.bytes, bam);
        // The handle lives for one round only, so it is closed before the next round overwrites
        // the same path.
        BAMImpl h(bam.c_str());
        h.open("r");
        EXPECT_EQ(h.readHeader(), -1) << c.what;
        EXPECT_NE(std::string(h.errorText()).find(c.text), std::string::npos) << c.what << ": " << h.errorText();
        EXPECT_EQ(h.header(), nullptr) << c.what;
    }
}

// Corrupt records: every length field and tag walk is checked before use.
TEST(BamHandleTest, CorruptRecords) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string good = tmp.file("good.bam");
    samToBam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n"
             "first\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tXB:B:c,1,2\tXZ:Z:abc\n"
             "second\t0\tc1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\tXI:i:5\n",
             good, true);
    const std::string raw = rawBam(good);
    const size_t r0 = firstRecordOffset(raw);
    const int32_t blockLen = get32(raw, r0);
    // A record is its 4-byte block length, 32 bytes of fixed fields, then the name, CIGAR, bases,
    // qualities and tags. The offsets used below follow from that: contig id at 4, position at 8,
    // name length at 12, CIGAR count at 16, flag at 18, base count at 20, mate contig at 24 and
    // mate position at 28.
    const size_t dataAt = r0 + 36;
    const size_t auxAt = dataAt + 6 + 4 + 2 + 4;  // "first\0", one CIGAR op, 2 base bytes, 4 quals
    ASSERT_EQ(raw.substr(auxAt, 3), "XBB");
    // The block length doesn't count its own 4 bytes. The first record ends with the text tag XZ,
    // so its last byte is the NUL that closes "abc"; overwriting it leaves the tag without an end.
    const size_t lastByte = r0 + 4 + size_t(blockLen) - 1;
    ASSERT_EQ(raw[lastByte], '\0');
    auto with32 = [&](size_t at, int32_t v) {
        std::string s = raw;
        put32(s, at, v);
        return s;
    };
    auto withByte = [&](size_t at, char v) {
        std::string s = raw;
        s[at] = v;
        return s;
    };
    auto withNcigar = [&](uint16_t n) {
        std::string s = raw;
        // The count is 16 bits wide and shares its 32-bit word with the flag. Only two bytes are
        // copied, so the flag stays unchanged.
        memcpy(&s[r0 + 16], &n, 2);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
        bool namesOffset;
    };
    // A CIGAR operation is its length shifted left by 4 with the operator in the low bits, so (3
    // << 4) | 0 is 3M. For the end case, INT32_MAX - 2 plus 4 bases passes the 32-bit limit; that
    // start is also far beyond the 1000-base contig, so the range check has to report first.
    std::vector<Case> cases = {
        {"cut in the fixed part", raw.substr(0, r0 + 20), "corrupted or truncated", false},
        {"cut in the data", raw.substr(0, r0 + 40), "corrupted or truncated", false},
        {"block length small", with32(r0, 20), "block length 20 out of range", true},
        {"block length huge", with32(r0, 0x7fffffff), "block length 2147483647 out of range", true},
        {"block length past the end", with32(r0, 0x100000), "corrupted or truncated", false},
        {"one-byte name", withByte(r0 + 12, 1), "empty query name", false},
        {"CIGAR count huge", withNcigar(0xffff), "run past the record", true},
        {"negative base count", with32(r0 + 20, -5), "negative sequence length", true},
        {"base count huge", with32(r0 + 20, 100000), "run past the record", true},
        {"name unterminated", withByte(dataAt + 5, 'x'), "read name not terminated", true},
        {"contig out of range", with32(r0 + 4, 5), "(read first): contig id 5 is not in the header (1 contigs)", true},
        {"contig below -1", with32(r0 + 4, -7), "(read first): negative contig id", true},
        {"mate contig out of range", with32(r0 + 24, 9), "(read first): mate contig id 9 is not in the header", true},
        {"position past the contig end", with32(r0 + 8, 1000), "position 1001 is past the end of contig c1 (1000 bases)", true},
        {"unknown CIGAR operator", with32(dataAt + 6, (4 << 4) | 12), "(read first): unknown CIGAR operator 12", true},
        {"CIGAR shorter than the bases", with32(dataAt + 6, (3 << 4) | 0), "the CIGAR covers 3 bases but the sequence has 4", true},
        {"CIGAR longer than the bases", with32(dataAt + 6, (6 << 4) | 0), "the CIGAR covers 6 bases but the sequence has 4", true},
        {"position below -1", with32(r0 + 8, -9), "negative position", true},
        {"position 2^31 - 1", with32(r0 + 8, INT32_MAX), "position out of range", true},
        {"mate position 2^31 - 1", with32(r0 + 28, INT32_MAX), "position out of range", true},
        {"end past 2^31 - 1", with32(r0 + 8, INT32_MAX - 2), "alignment end out of range", true},
        {"unknown tag type", withByte(auxAt + 2, 'Q'), "unknown tag type", true},
        {"array count huge", with32(auxAt + 4, 0x40000000), "array tag runs past the record", true},
        {"array type unknown", withByte(auxAt + 3, 'q'), "unknown array tag type", true},
        {"text tag unterminated", withByte(lastByte, 'x'), "unterminated text tag", true},
    };
    for (const Case& c : cases) {
        const std::string bam = tmp.file("c.bam");
        writeRawBam(c.bytes, bam);
        BAMImpl h(bam.c_str());
        h.open("r");
        ASSERT_EQ(h.readHeader(), 0) << c.what;
        bam1_t* b = nullptr;
        // The reader returns a positive value per record, 0 at a proper end of file and -1 on an
        // error. The fault is in the first record, so n must stay 0 although a valid second record
        // follows: reading doesn't resume behind a bad one.
        int r;
        int n = 0;
        while ((r = h.bam_read1(b)) > 0) ++n;
        bam1_destroy(b);
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(n, 0) << c.what;
        const std::string text = h.errorText();
        EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
        if (c.namesOffset) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(text.rfind("corrupted record at offset ", 0), 0u) << text;
        }
    }
    // Records that look odd but are valid, as samtools reads them too.
    auto withFlag = [&](uint16_t flag, int32_t cigar) {
        std::string s = with32(dataAt + 6, cigar);
        memcpy(&s[r0 + 18], &flag, 2);
        return s;
    };
    // The limits of the checks above. Position 999 is the last base of the contig and is accepted
    // although 4M runs beyond it; only the start is held against the contig length. A CIGAR of 3
    // bases for a sequence of 4 is accepted once the record is flagged unmapped.
    struct Valid {
        const char* what;
        std::string bytes;
    } valid[] = {
        {"position on the last base", with32(r0 + 8, 999)},
        {"unmapped with a CIGAR shorter than the bases", withFlag(4, (3 << 4) | 0)},
        {"sequence match operator", with32(dataAt + 6, (4 << 4) | 7)},
    };
    for (const Valid& c : valid) {
        const std::string bam = tmp.file("v.bam");
        writeRawBam(c.bytes, bam);
        int status = 0;
        // Samtools has to accept the file first, so a case that isn't valid shows up as a mistake
        // in the table and not as one in the reader.
        run("samtools view '" + bam + "' >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << c.what << ": samtools refuses it";
        BAMImpl h(bam.c_str());
        h.open("r");
        ASSERT_EQ(h.readHeader(), 0) << c.what;
        bam1_t* b = nullptr;
        int r, n = 0;
        while ((r = h.bam_read1(b)) > 0) ++n;
        bam1_destroy(b);
        EXPECT_EQ(r, 0) << c.what << ": " << h.errorText();
        EXPECT_EQ(n, 2) << c.what;
    }
    // Through region iteration the error names the file. bgzip lays both
    // files out alike, so the valid file's index fits the corrupt one.
    const std::string same = tmp.file("same.bam");
    writeRawBam(raw, same);
    ASSERT_EQ(system(("samtools index '" + same + "'").c_str()), 0);
    // The same through a duplicate handle, as worker threads read: a record
    // of another contig must not end the region quietly.
    const std::string bam = tmp.file("it.bam");
    // Only edits that overwrite bytes in place are used here. A cut or a change of length would
    // move the records away from the offsets in the borrowed index.
    const std::pair<const char*, std::string> iterated[] = {
        {"CIGAR count huge", withNcigar(0xffff)},
        {"contig out of range", with32(r0 + 4, 5)},
        {"position past the contig end", with32(r0 + 8, 1000)},
        {"unknown CIGAR operator", with32(dataAt + 6, (4 << 4) | 12)},
    };
    for (const auto& c : iterated) {
        writeRawBam(c.second, bam);
        ASSERT_EQ(system(("cp '" + same + ".bai' '" + bam + ".bai'").c_str()), 0);
        HandlePtr hp(bam);
        std::unique_ptr<BAMHandle> dup(hp.h->dup());
        std::unique_ptr<BAMHandle::FetchState> dupState(dup->newFetchState());
        for (BAMHandle::FetchState* st : {hp.st.get(), dupState.get()}) {
            // The error is expected from fetch itself, since it loads the first record and that is
            // the corrupt one. Returning normally is the failure: a contig id of 5 could otherwise
            // pass for the end of contig 0.
            try {
                st->fetch(0, 0, 1000, 0);
                ADD_FAILURE() << c.first << ": corrupt record passed over";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find("Failed to read " + bam + ": corrupted record at offset"),
                          std::string::npos)
                    << c.first << ": " << e.what();
            }
        }
    }
}

TEST(BamHandleTest, CorruptIndexes) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("x.bam");
    ASSERT_EQ(system(("cp '" + testdata("sample.bam") + "' '" + bam + "'").c_str()), 0);
    const std::string bai = readFile(testdata("sample.bam.bai"));
    // Turns each outcome into one string: the handle's error text if there is no header, the
    // message of an exception, or "opened". The cases can then be compared alike, whichever way
    // the failure is reported.
    auto tryOpen = [&](const std::string& idx) -> std::string {
        writeFile(bam + ".bai", idx);
        try {
            std::unique_ptr<BAMHandle> h(openBamFile(bam.c_str(), nullptr, 1));
            if (!h->header()) return h->errorText();
            return "opened";
        } catch (const Exception& e) {
            return e.what();
        }
    };
    auto with32 = [&](size_t at, int32_t v) {
        std::string s = bai;
        put32(s, at, v);
        return s;
    };
    auto with64 = [&](size_t at, uint64_t v) {
        std::string s = bai;
        put64(s, at, v);
        return s;
    };
    // Where sample.bam.bai keeps its offsets: chr1's bin 4681 chunk, its
    // pseudo-bin's offsets and counts, its second linear entry.
    const size_t chunkBegin = 20, chunkEnd = 28, pseudoEnd = 76, pseudoMapped = 84, linear1 = 112;
    ASSERT_EQ(get32(bai, 12), 4681);
    ASSERT_EQ(get32(bai, 60), kBamPseudoBin);
    ASSERT_EQ(get32(bai, 100), 2);
    const uint64_t size = uint64_t(fs::file_size(bam));
    // Index offsets hold the file position of a block in the upper 48 bits and a place within the
    // block in the lower 16. The value (size + 9) << 16 therefore points to byte size + 9, the
    // number the message must show.
    const std::string past = "the index " + bam + ".bai does not match the file: it points to byte " +
                             std::to_string(size + 9) + " for contig chr1, past the end of the file (" +
                             std::to_string(size) + " bytes)";
    std::string magic = bai;
    magic[3] = 2;
    const std::string corrupt = "Failed to read index file " + bam + ".bai, corrupted/truncated file at offset";
    // Two cases mark the exact limit: a chunk may end at size << 16, the end of the file, but size
    // << 16 | 1 already lies inside a block that would have to start there, and is refused. A huge
    // read count is no offset and doesn't prevent opening.
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"valid", bai, "opened"},
        {"magic", magic, "Incorrect bam index file format for file " + bam + ".bai"},
        {"cut", bai.substr(0, bai.size() / 2), corrupt},
        {"contig count huge", with32(4, 0x7fffffff), corrupt},
        {"contig count negative", with32(4, -3), corrupt},
        {"bin count huge", with32(8, 0x40000000), corrupt},
        {"chunk count huge", with32(16, 0x7ffffff0), corrupt},
        {"no trailing count", bai.substr(0, bai.size() - 8), "opened"},
        {"other file's index", readFile(htslibTest("range.bam.bai")), "index does not match the header"},
        {"chunk begins past the end", with64(chunkBegin, (size + 9) << 16), past},
        {"chunk ends past the end", with64(chunkEnd, (size + 9) << 16), past},
        {"pseudo-bin offset past the end", with64(pseudoEnd, (size + 9) << 16), past},
        {"linear offset past the end", with64(linear1, (size + 9) << 16), past},
        {"byte inside the file's end", with64(chunkEnd, size << 16 | 1), "it points to byte " + std::to_string(size) + " for contig chr1"},
        {"chunk ends at the file's end", with64(chunkEnd, size << 16), "opened"},
        {"pseudo-bin read count huge", with64(pseudoMapped, uint64_t(1) << 62), "opened"},
    };
    for (const Case& c : cases)
        EXPECT_NE(tryOpen(c.bytes).find(c.text), std::string::npos) << c.what << ": " << tryOpen(c.bytes);
    // A contig's first offset inside the file that no block starts at, or
    // past its block's bytes, or at a record of another contig: the index
    // is refused at open as another file's, naming both files.
    const std::string notOf = "the index " + bam + ".bai does not describe the file: it points to byte ";
    // The two linear entries of chr1 fill 104 to 119, so the next contig's bin count is at 120 and
    // its first chunk begins at 132. Setting the low 16 bits to 0xffff leaves the block position
    // as it was, so that message names the unchanged byte.
    const std::pair<std::string, std::string> misplaced[] = {
        {with64(132, ((get64(bai, 132) >> 16) + 7) << 16), notOf + std::to_string((get64(bai, 132) >> 16) + 7)},
        {with64(132, get64(bai, 132) | 0xffff), notOf + std::to_string(get64(bai, 132) >> 16)},
        {with64(132, get64(bai, chunkBegin)), notOf + std::to_string(get64(bai, chunkBegin) >> 16)},
    };
    for (const auto& c : misplaced) {
        const std::string err = tryOpen(c.first);
        EXPECT_NE(err.find(c.second), std::string::npos) << err;
        EXPECT_NE(err.find("index the file again"), std::string::npos) << err;
    }
    // Missing index: x.bam.bai, then x.bai.
    ASSERT_EQ(system(("rm -f '" + bam + ".bai'").c_str()), 0);
    // Only InvalidArgument is caught; an exception of another type leaves the test body and fails
    // it.
    try {
        openBamFile(bam.c_str(), nullptr, 1);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to load index file " + bam + ".bai or " + tmp.file("x.bai") +
                                             ", No such file or directory"),
                  std::string::npos)
            << e.what();
    }
}

// Records written back through the handle read the same in samtools.
TEST(BamHandleTest, WriteRoundTrip) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string out = tmp.file("copy.bam");
    {
        BAMImpl in(testdata("sample.bam").c_str());
        in.open("r");
        ASSERT_EQ(in.readHeader(), 0);
        BAMImpl w(out.c_str());
        w.open("w6");
        w.setHeader(in.header());
        ASSERT_EQ(w.writeHeader(), 0);
        bam1_t* b = nullptr;
        int n = 0;
        while (in.bam_read1(b) > 0) {
            // The 36 bytes are the 4-byte block length and the 32 bytes of fixed fields, which
            // bam1_encoded_len leaves out.
            ASSERT_EQ(w.write(b), bam1_encoded_len(b) + 36);
            ++n;
        }
        EXPECT_EQ(n, 14604);
        // A nameless record is refused and nothing is written.
        b->core.l_read_name = 1;
        // A name length of 1 is the closing NUL alone. The refused write must leave no bytes
        // behind, or the comparison with the sample below would differ.
        EXPECT_EQ(w.write(b), -1);
        EXPECT_STREQ(w.errorText(), "output empty query name");
        bam1_destroy(b);
        EXPECT_EQ(w.close(), 0);
    }
    // Samtools normally adds a @PG header line with its own command line, which would name two
    // different files here. With --no-PG the outputs can be identical.
    const std::string ours = run("samtools view -h --no-PG '" + out + "'");
    // Two failed commands would both give empty text and compare as equal; the minimum size rules
    // that out.
    EXPECT_GT(ours.size(), 1000000u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two texts of more than a
    // million characters.
    EXPECT_TRUE(ours == run("samtools view -h --no-PG '" + testdata("sample.bam") + "'"));
}

TEST(BamHandleTest, MoreErrorTexts) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    auto expectThrow = [](const std::function<void()>& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    // Region reading without an index.
    std::unique_ptr<BAMHandle> h(openBamFile(testdata("sample.bam").c_str(), nullptr, 0));
    std::unique_ptr<BAMHandle::FetchState> st(h->newFetchState());
    expectThrow([&] { st->fetch(0, 0, 100, 0); }, "Index not loaded for BAM file " + testdata("sample.bam"));
    // Contigs too long for a BAI index.
    const std::string big = tmp.file("big.bam");
    // The length 536870912 is 2^29, the range a BAI index covers. The contig is refused for its
    // length alone, as its only read sits at position 5.
    samToBam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:huge\tLN:536870912\nr\t0\thuge\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
             big, false);
    // One capture spans both attempts, loading an index and setting one, and its text is read only
    // after the second.
    testing::internal::CaptureStderr();
    expectThrow([&] { BamIndex(big.c_str(), "2").load(big.c_str()); },
                "Failed to create bam index, contig length out of range");
    BAMImpl hb(big.c_str());
    hb.open("r");
    // No readHeader() call comes before this, so header() must supply the header without it.
    ASSERT_NE(hb.header(), nullptr);
    expectThrow([&] { hb.setIndex(new BamIndex(big.c_str(), "0")); },
                "Failed to create bam index for BAM file " + big + ", contig length out of range");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Contig huge length 536870912 is out of range for bam index"),
              std::string::npos);
    // A placed read after the unplaced ones.
    const std::string mixed = tmp.file("mixed.bam");
    // The unplaced read comes first, but an index needs all unplaced reads behind the placed ones.
    // Building it has to stop at the second record.
    samToBam("@HD\tVN:1.6\n@SQ\tSN:c\tLN:1000\nu\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
             "m\t0\tc\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n",
             mixed, false);
    expectThrow([&] { BamIndex(mixed.c_str(), "2").load(mixed.c_str()); }, "Corrupted bam file " + mixed);
    // An index flagged out of range writes nothing.
    BamIndex skipped(tmp.file("never.bai").c_str(), "0", 1, 1);
    // The status is set by hand, so finish() is tested without a read that is really out of range.
    // It must return the status unchanged and leave no file.
    skipped.status = -2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(skipped.finish(), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read alignments are out of range for bam index. Skip generating " + tmp.file("never.bai") + "\n");
    EXPECT_FALSE(fs::exists(tmp.file("never.bai")));
}

// Without registered CRAM hooks a CRAM input names the real cause.
TEST(BamHandleTest, CramWithoutHooksNamesTheCause) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    FILE* f = fopen(cram.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("CRAM\3\0", f);
    fclose(f);
    // The hooks are shared by the whole process. They are put back before the result is checked,
    // so later tests can read CRAM again.
    const CramHooks saved = cramHooks();
    setCramHooks(CramHooks{});
    // Stays empty if the open doesn't throw, and the search at the end then fails, so no separate
    // failure is needed in the try block.
    std::string message;
    try {
        openBamFile(cram.c_str(), nullptr, 0);
    } catch (const InvalidArgument& e) {
        message = e.what();
    }
    setCramHooks(saved);
    EXPECT_NE(message.find("Failed to open " + cram + ": no CRAM reader is registered"), std::string::npos) << message;
}
