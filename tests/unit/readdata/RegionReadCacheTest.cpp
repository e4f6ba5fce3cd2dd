// The region read cache over real BAM inputs: merged reads per window against
// samtools view, gap skips, unplaced batches, clones and input faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "BamTestUtil.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"

namespace {

using bamtest::TempDir;

// Opened inputs, deleted after the cache.
struct Inputs {
    // The owners and the raw pointers in handles run in path order, so an input's place in the
    // list is its place in paths. The pointers live as long as this struct, which is why the tests
    // declare Inputs before the ReadCache: locals are destroyed in reverse order.
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    explicit Inputs(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            owned.push_back(openBamFile(p.c_str(), nullptr, 1));
            handles.push_back(owned.back().get());
        }
    }
};

// Restores the tuning globals after a test changes them.
struct Tuning {
    // The member initializers save the globals at construction, so a Tuning must be declared
    // before the test assigns either of them.
    uint32_t fill = g_readCacheMinFillSize, skip = g_readCacheMinSkipDist;
    ~Tuning() {
        g_readCacheMinFillSize = fill;
        g_readCacheMinSkipDist = skip;
    }
};

// Read positions are 0-based and SAM text is 1-based, hence the + 1: the read at pos 500 named
// spliced gives "spliced 0 501", just as samtoolsKeys() builds it.
std::string key(const Read* r) {
    return std::string(r->qname) + " " + std::to_string(r->flag) + " " + std::to_string(r->pos + 1);
}

// samtools view takes one input: the records of each, together.
std::vector<std::string> samtoolsKeys(const std::vector<std::string>& files, const std::string& region) {
    std::vector<std::string> v;
    std::string text;
    // The quotes around the region keep the shell from expanding "*", the region that asks
    // samtools for unplaced reads.
    for (const std::string& f : files) text += bamtest::run("samtools view '" + f + "' '" + region + "'");
    for (const std::string& l : bamtest::lines(text)) {
        std::istringstream in(l);
        std::string name, flag, contig, pos;
        in >> name >> flag >> contig >> pos;
        // The contig column is read just to reach the position behind it; callers query one region
        // at a time, so the key leaves it out.
        v.push_back(name + " " + flag + " " + pos);
    }
    // Sorted because the files' records come one file after the other while the cache merges them.
    // Duplicates stay, so a record found in both inputs must also be fetched twice.
    std::sort(v.begin(), v.end());
    return v;
}

struct TwoInputs {
    // Must stay ahead of b, whose initializer calls dir.file(); members are initialized in
    // declaration order.
    TempDir dir;
    std::string a = bamtest::testdata("sample.bam");
    std::string b = dir.file("sub.bam");
    TwoInputs() {
        // In -s 7.5 the 7 is the seed and .5 the fraction kept, so b is a repeatable subset of a
        // and its records occur in both inputs. The index is needed for region queries. EXPECT is
        // used since ASSERT returns from the function, which a constructor does not allow.
        EXPECT_EQ(system(("samtools view -b -s 7.5 -o '" + b + "' '" + a + "' && samtools index '" + b + "'").c_str()),
                  0);
    }
};

// Walks each contig in windows of 1500 bases and compares the merged reads of both inputs with
// samtools view, as multisets of keys. Order is checked separately on the fetched list, before
// sorting destroys it.
TEST(RegionReadCacheTest, WindowsOfTwoInputsEqualSamtoolsView) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    TwoInputs t;
    Inputs in({t.a, t.b});
    ReadCache cache(in.handles);
    const std::vector<std::string> files = {t.a, t.b};
    size_t total = 0;
    const std::vector<Contig> contigs = cache.getContigs();
    for (size_t tid = 0; tid < contigs.size(); ++tid) {
        const Contig& c = contigs[tid];
        ASSERT_NE(cache.setContig(c.name), nullptr);
        for (Locus s = 0; s < c.length; s += 1500) {
            // The last window is cut at the contig's end, so no query passes it.
            const Locus e = std::min<Locus>(s + 1500, c.length);
            // advance() loads the window and fetch() then reads from it, so this order is needed
            // in each round.
            cache.advance(s, e);
            std::list<Read*> out;
            cache.fetch(s, e, 0, out);
            std::vector<std::string> got;
            const Read* prev = nullptr;
            for (const Read* r : out) {
                got.push_back(key(r));
                EXPECT_EQ(r->tid, int32_t(tid));
                if (prev) {
                    EXPECT_LE(prev->pos, r->pos);
                    // The same record from both inputs: the first input first.
                    if (prev->pos == r->pos && !strcmp(prev->qname, r->qname) && prev->flag == r->flag) {
                        EXPECT_LE(prev->input, r->input);
                    }
                }
                prev = r;
            }
            std::sort(got.begin(), got.end());
            // The half-open 0-based window becomes a closed 1-based region: s = 1500 and e = 3000
            // give "1501-3000".
            const std::string region = std::string(c.name) + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
            ASSERT_EQ(got, samtoolsKeys(files, region)) << region;
            // A read that crosses a window border is counted in each window it overlaps, so this
            // is a total of fetches, not of distinct records.
            total += got.size();
        }
    }
    // Guards against a run in which both sides were empty and therefore equal.
    EXPECT_GT(total, 10000u);
}

TEST(RegionReadCacheTest, UnplacedReadsInBatches) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    TwoInputs t;
    Inputs in({t.a, t.b});
    ReadCache cache(in.handles);
    // Null is the expected answer for this name too, although the unplaced reads can be filled
    // right after it.
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    std::vector<std::string> got;
    int n, batches = 0;
    while ((n = cache.fillNoCoor(30)) > 0) {
        EXPECT_LE(n, 30);
        std::list<Read*> out;
        // The fetched count equals the batch just filled, so reads of an earlier batch must be
        // gone by now.
        EXPECT_EQ(cache.fetchAll(0, out), uint32_t(n));
        for (const Read* r : out) {
            EXPECT_EQ(r->tid, -1);
            got.push_back(key(r));
        }
        ++batches;
    }
    EXPECT_EQ(cache.cachedReads(), 0u);
    // Asking again after the end keeps answering 0.
    EXPECT_EQ(cache.fillNoCoor(30), 0);
    std::sort(got.begin(), got.end());
    // Unplaced reads have position 0 in SAM text, which matches key() for a pos of -1.
    EXPECT_EQ(got, samtoolsKeys({t.a, t.b}, "*"));
    // With at most 30 reads a batch, three batches prove that filling resumes where the previous
    // batch stopped.
    EXPECT_GE(batches, 3);
}

// Header and reads of a small BAM with a spliced read across a wide gap.
std::string gapSam() {
    std::ostringstream s;
    s << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n@RG\tID:g\tSM:s\n";
    // Twenty bases, since each CIGAR below consumes 20 of the read: 10M20000N10M, 20M and 20I.
    const std::string seq(20, 'A'), qual(20, 'I');
    // Starts at 0-based 500 and ends at 500 + 10 + 20000 + 10 = 20520, so it overlaps the later c1
    // windows whose other reads start far beyond it.
    s << "spliced\t0\tc1\t501\t60\t10M20000N10M\t*\t0\t0\t" << seq << "\t" << qual << "\tRG:Z:g\n";
    // Forty reads with 0-based starts 2000 to 5900, the last ending at 5920; they fill the gap
    // that the skip tests jump over.
    for (int i = 0; i < 40; ++i)
        s << "mid" << i << "\t0\tc1\t" << 2001 + 100 * i << "\t60\t20M\t*\t0\t0\t" << seq << "\t" << qual << "\tRG:Z:g\n";
    // An insertion alone consumes no reference, so this read has length zero at 0-based 9500.
    s << "zero\t0\tc1\t9501\t60\t20I\t*\t0\t0\t" << seq << "\t" << qual << "\tRG:Z:g\n";
    s << "late\t0\tc1\t15001\t60\t20M\t*\t0\t0\t" << seq << "\t" << qual << "\tRG:Z:g\n";
    // Flag 1 marks it as paired, and its mate lies on c2, the second contig (tid 1).
    // InputFaultsAreReported makes that contig untranslatable.
    s << "mate\t1\tc1\t16001\t60\t20M\tc2\t101\t0\t" << seq << "\t" << qual << "\tRG:Z:g\n";
    // Has no RG tag, unlike the others, so a window on c2 over 0-based 1000 meets a read without
    // read group. Tests that want no error must not load it.
    s << "norg\t0\tc2\t1001\t60\t20M\t*\t0\t0\t" << seq << "\t" << qual << "\n";
    return s.str();
}

// Keeps the order and the duplicates of the fetched list, so a comparison with it checks both.
std::vector<std::string> names(const std::list<Read*>& out) {
    std::vector<std::string> v;
    for (const Read* r : out) v.push_back(r->qname);
    return v;
}

TEST(RegionReadCacheTest, GapSkipEntersSpanningReadsOnce) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    Tuning keep;
    // Set before the first advance(), which would otherwise load past the window and make the
    // later jump start from another filled end.
    g_readCacheMinFillSize = 0;
    TempDir dir;
    const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
    bamtest::samToBam(gapSam(), a, true);
    bamtest::samToBam(gapSam(), b, true);
    for (int inputs = 1; inputs <= 2; ++inputs) {
        Inputs in(inputs == 1 ? std::vector<std::string>{a} : std::vector<std::string>{a, b});
        ReadCache cache(in.handles);
        cache.setContig("c1");
        cache.advance(0, 1000);
        EXPECT_EQ(cache.filledEnd(), 1000u);  // no fill-ahead
        std::list<Read*> out;
        cache.fetch(0, 1000, 0, out);
        EXPECT_EQ(out.size(), size_t(inputs));
        // A jump far past the filled end: a new region query at 15000,
        // which meets the spliced read again.
        cache.advance(15000, 15100);
        out.clear();
        cache.fetch(15000, 15100, 0, out);
        // Reads come by start and then by input: two inputs give spliced, spliced, late, late.
        std::vector<std::string> want;
        for (const char* n : {"spliced", "late"})
            for (int i = 0; i < inputs; ++i) want.push_back(n);
        EXPECT_EQ(names(out), want);
        // Entering the spliced read a second time after the jump would leave 3 reads per input
        // instead of 2.
        EXPECT_EQ(cache.cachedReads(), size_t(2 * inputs));
    }
}

TEST(RegionReadCacheTest, ContinueOrSkipByDistance) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    Tuning keep;
    g_readCacheMinFillSize = 0;
    // The distance counts from the filled end, 1000 here, so the limit lies at 9192. A start of
    // 9100 is 8100 away and reads on; 9300 is 8300 away and skips with a new query.
    g_readCacheMinSkipDist = 8192;
    TempDir dir;
    const std::string a = dir.file("a.bam");
    bamtest::samToBam(gapSam(), a, true);
    struct {
        Locus start;
        bool readsGap;
    } cases[] = {{9100, true}, {9300, false}};
    for (auto& c : cases) {
        Inputs in({a});
        ReadCache cache(in.handles);
        cache.setContig("c1");
        cache.advance(0, 1000);
        // Taken after the first advance(), so that its own index query does not count in the
        // comparison.
        const uint64_t seeks = in.handles[0]->counters[BAMHandle::kSeeks];
        const uint64_t skipped = in.handles[0]->counters[BAMHandle::kSkipped];
        cache.advance(c.start, c.start + 100);
        // Reading on needs no index query; the reads of the gap are skipped.
        EXPECT_EQ(in.handles[0]->counters[BAMHandle::kSeeks] == seeks, c.readsGap) << c.start;
        if (c.readsGap) {
            // The 40 mid reads end by 5920, before the new window, and must be passed over one by
            // one when reading on.
            EXPECT_GE(in.handles[0]->counters[BAMHandle::kSkipped] - skipped, 40u);
        }
        std::list<Read*> out;
        cache.fetch(c.start, c.start + 100, 0, out);
        EXPECT_EQ(names(out), std::vector<std::string>{"spliced"}) << c.start;
    }
}

TEST(RegionReadCacheTest, WindowRulesAndZeroLengthReads) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    Tuning keep;
    g_readCacheMinFillSize = 0;
    TempDir dir;
    const std::string a = dir.file("a.bam");
    bamtest::samToBam(gapSam(), a, true);
    Inputs in({a});
    ReadCache cache(in.handles);
    EXPECT_EQ(cache.setContig("nope"), nullptr);
    const Contig* c1 = cache.setContig("c1");
    ASSERT_NE(c1, nullptr);
    EXPECT_STREQ(c1->name, "c1");
    cache.advance(9000, 9600);
    std::list<Read*> out;
    // A window of the single base 9500: the zero-length read covers nothing, yet it is found at
    // its own start.
    cache.fetch(9500, 9501, 0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"spliced", "zero"}));
    // Inside the filled range only the start moves.
    cache.advance(9501, 9550);
    EXPECT_EQ(cache.filledEnd(), 9600u);
    out.clear();
    cache.fetch(9501, 9550, 0, out);
    EXPECT_EQ(names(out), std::vector<std::string>{"spliced"});
    // Moving the start to 9501 drops it, while the spliced read still reaches into the window.
    EXPECT_EQ(cache.cachedReads(), 1u);  // the zero-length read was evicted
    // Same contig keeps the window; another clears it; flags mask reads out.
    cache.setContig("c1");
    EXPECT_EQ(cache.filledEnd(), 9600u);
    out.clear();
    EXPECT_EQ(cache.fetch(9501, 9550, 0x0, out), 1u);
    out.clear();
    // The third argument names flags whose reads are left out; the spliced read carries this one
    // because of the N in its CIGAR. The same call with 0 above returned it.
    EXPECT_EQ(cache.fetch(9501, 9550, int(READ_FNCIGAR), out), 0u);
    cache.setContig("c2");
    EXPECT_EQ(cache.filledEnd(), 0u);
    EXPECT_EQ(cache.cachedReads(), 0u);

    // No wrap when fill-ahead would pass the last locus.
    cache.setContig("c1");
    cache.advance(0, 100);
    // As a 32-bit sum, 200 + 0xFFFFFFF0 would wrap to 184, short of the requested window; the
    // filled end must stop at LOCUS_MAX instead.
    g_readCacheMinFillSize = 0xFFFFFFF0u;
    cache.advance(0, 200);
    EXPECT_EQ(cache.filledEnd(), LOCUS_MAX);
}

TEST(RegionReadCacheTest, InputFaultsAreReported) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    Tuning keep;
    g_readCacheMinFillSize = 0;
    TempDir dir;
    const std::string a = dir.file("a.bam");
    bamtest::samToBam(gapSam(), a, true);
    {
        Inputs in({a});
        ReadCache cache(in.handles);
        cache.setContig("c2");
        try {
            // The read without read group starts at 1000, inside this window, so the error comes
            // out of advance() and not out of a later fetch().
            cache.advance(900, 1100);
            FAIL() << "read without read group accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Read norg from " + a + " has no readgroup"), std::string::npos)
                << e.what();
        }
    }
    {
        // A fresh handle and cache, so this case does not depend on the state the first exception
        // left behind.
        Inputs in({a});
        ReadCache cache(in.handles);
        // The mate's contig is known to the input but not to the run. The entry
        // stays: contig names elsewhere in the header point into its key.
        cache.getHeader()->contigIndex["c2"] = -1;
        cache.setContig("c1");
        try {
            cache.advance(15900, 16100);
            FAIL() << "untranslatable mate contig accepted";
        } catch (const RuntimeError& e) {
            // The message gives the 1-based position, 16001, for the read at 0-based 16000.
            EXPECT_NE(std::string(e.what()).find("Corrupt bam: read mate at c1:16001 has out of bound mate tid 1 "
                                                 "in bam file " + a),
                      std::string::npos)
                << e.what();
        }
    }
}

// Moves every third mapped read (by name) 40 bases forward, as a clipping
// transform moves a read's start past reads that enter after it.
class ShiftSomeForward : public ReadFilter {
public:
    // limit is the contig length; a shifted start must stay below it.
    explicit ShiftSomeForward(Locus limit) : ReadFilter("shift"), limit_(limit) {}
    // Static so that the test can apply the same rule to samtools output. A read moves if its
    // name's character sum is divisible by 3, it is not unmapped (flag 4) and the new start stays
    // on the contig: with limit 1000, pos 959 moves to 999 but 960 stays.
    static bool shifts(const std::string& name, int flag, Locus pos, Locus limit) {
        int sum = 0;
        for (char c : name) sum += c;
        return sum % 3 == 0 && !(flag & 4) && pos + 40 < limit;
    }
    Read* apply(Read* r) override {
        if (shifts(r->qname, r->flag, r->pos, limit_)) {
            // Start and end move together, so the length on the reference is kept.
            r->pos += 40;
            r->end += 40;
        }
        return r;
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override {
        return std::make_unique<ShiftSomeForward>(limit_);
    }

private:
    Locus limit_;
};

TEST(RegionReadCacheTest, ReadsMovedForwardByAFilterStayInStartOrder) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    const std::string bam = bamtest::testdata("sample.bam");
    Inputs in({bam});
    ReadCache cache(in.handles);
    const Contig* contig = cache.setContig("chr2");
    ASSERT_NE(contig, nullptr);
    const Locus length = contig->length;
    std::vector<std::unique_ptr<ReadFilter>> filters;
    filters.push_back(std::make_unique<ShiftSomeForward>(length));
    // Installed before the first advance(), so that the reads of the first window are filtered as
    // well.
    cache.setReadFilters(filters);
    // Every read is written by the window holding its (moved) start.
    std::vector<std::string> got;
    for (Locus s = 0; s < length; s += 500) {
        const Locus e = std::min<Locus>(s + 500, length);
        cache.advance(s, e);
        std::list<Read*> out;
        cache.fetch(s, e, 0, out);
        const Read* prev = nullptr;
        for (const Read* r : out) {
            if (prev) {
                // A read moved from 100 to 140 must come behind one that stays at 120, although it
                // entered the cache first.
                EXPECT_LE(prev->pos, r->pos) << r->qname;
            }
            prev = r;
            // Counts a read once even if it overlaps several windows. One moved from 480 to 520 is
            // left to the window starting at 500.
            if (r->pos >= s) got.push_back(key(r));
        }
    }
    std::vector<std::string> want;
    for (const std::string& l : bamtest::lines(bamtest::run("samtools view '" + bam + "' chr2"))) {
        std::istringstream line(l);
        std::string name, contigName;
        int flag = 0;
        Locus pos = 0;
        line >> name >> flag >> contigName >> pos;
        // The rule takes a 0-based start, hence pos - 1; pos itself stays 1-based to match key().
        if (ShiftSomeForward::shifts(name, flag, pos - 1, length)) pos += 40;
        want.push_back(name + " " + std::to_string(flag) + " " + std::to_string(pos));
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_GT(want.size(), 1000u);
    EXPECT_EQ(got, want);
}

TEST(RegionReadCacheTest, CloneFetchesTheSameReads) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    TwoInputs t;
    Inputs in({t.a, t.b});
    ReadCache cache(in.handles);
    // clone() hands over a raw pointer that the test must own. It is called before a contig is
    // set, so each cache gets its own setContig() below.
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    for (ReadCache* c : {&cache, clone.get()}) c->setContig("chr2");
    for (Locus s = 3000; s < 9000; s += 2000) {
        std::vector<std::string> seen[2];
        int k = 0;
        for (ReadCache* c : {&cache, clone.get()}) {
            c->advance(s, s + 2000);
            std::list<Read*> out;
            // 0x400 is the SAM flag for duplicates, which both caches must leave out alike.
            c->fetch(s, s + 2000, 0x400, out);
            // The input number joins the key and nothing is sorted, so the clone must also match
            // in merge order and in the source of each read.
            for (const Read* r : out) seen[k].push_back(key(r) + " " + std::to_string(r->input));
            ++k;
        }
        EXPECT_EQ(seen[0], seen[1]) << s;
        EXPECT_FALSE(seen[0].empty());
    }
    EXPECT_EQ(cache.getRecordCount(), clone->getRecordCount());
}

}  // namespace
