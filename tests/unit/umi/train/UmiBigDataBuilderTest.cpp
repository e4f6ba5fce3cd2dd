// Big-data chunk processing: families of a chunk's UMI groups become
// training datums (or are only counted), and folding cuts the datums into
// batches of at least 2000 reads, one borrowed accumulator each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiBigDataBuilder.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadStream.h"

using namespace readtest;
using namespace UMI_MODEL;

namespace {

// Small hand-built groups of reads go through both builders' handleOneChunk, and tables of
// expected numbers check the reads seen, the reads used and the datum sizes. Cutting and running
// batches is tested apart from that, on dummy datums that carry just a read count and with a
// subclass that records its calls. The last tests run whole flows: a simulated chunk file must
// give the same counts under several thread and chunk settings, and a collecting task must prepare
// its datums between its two callbacks. The lists hold raw pointers, so each test has to free
// datums and reads or hand them to code that does.
ReadFileHeader& header() {
    static ReadFileHeader h(std::vector<BAMHandle*>{}, nullptr, 0);
    return h;
}

// Pairs consecutive paired reads into one paired cluster and puts the
// unpaired ones into one single cluster, so each case fixes its clusters.
class FixedClusters : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    // Relies on mates lying next to each other, first mate before second, as Chunk::pair adds
    // them. However many reads come in, at most one paired and one single cluster come out.
    void cluster(const ReadFileHeader&, std::vector<BAMRead*>& reads, PairedReadClusterArray& pairs,
                 SingleReadClusterArray& singles) const override {
        pairs.clear();
        singles.clear();
        PairedReadCluster pc;
        SingleReadCluster sc;
        for (size_t i = 0; i < reads.size(); ++i) {
            if (reads[i]->flag & 0x1) {
                pc.pairs.emplace_back(reads[i], reads[i + 1]);
                // The mate at i + 1 is already in the pair, so step over it; otherwise it would
                // start a pair of its own.
                ++i;
            } else {
                sc.reads.push_back(reads[i]);
            }
        }
        // An empty cluster is not passed on, so a group of single reads leaves pairs empty.
        if (!pc.pairs.empty()) pairs.push_back(pc);
        if (!sc.reads.empty()) singles.push_back(sc);
    }
};

// One group's reads; the list owns them (freed by accumData or the test).
struct Chunk {
    UmiReadGroupList groups;
    ~Chunk() { freeUmiReadGroups(groups); }
    // Opens a new group and sets the XR tag for the reads that follow. Call it before pair or
    // single, because add appends to the last group.
    void group(const std::string& umi) {
        groups.emplace_back(std::make_pair(nullptr, 0), std::vector<BAMRead*>());
        tag = zTag("XR", umi);
    }
    // release() gives up the smart pointer's ownership: from here the read lives until the group
    // list is freed.
    void add(const RecordSpec& s) { groups.back().second.push_back(makeRead(s).release()); }
    // A forward first mate at fwd and a reverse second mate at rev; 10M.
    void pair(int n, int32_t fwd, int32_t rev, uint16_t firstExtra = 0) {
        const std::string name = "p" + std::to_string(n);
        // Flags: paired, mate reversed, first in pair. firstExtra goes to this mate alone, so 0x4
        // marks the first mate unmapped and leaves the second mapped. With 10M, mates at 100 and
        // 105 share five positions, while mates at 100 and 300 share none.
        add(RecordSpec(name, 0x1 | 0x20 | 0x40 | firstExtra, 0, fwd, "10M", 0, rev, 0, "", {}, tag));
        add(RecordSpec(name, 0x1 | 0x10 | 0x80, 0, rev, "10M", 0, fwd, 0, "", {}, tag));
    }
    void single(int n, int32_t pos) { add(RecordSpec("s" + std::to_string(n), 0, 0, pos, "10M", -1, -1, 0, "", {}, tag)); }
    std::string tag;
};

// reads counts what was seen and active what went into datums, so in the tables below active
// equals the sum of datumSizes.
struct Outcome {
    unsigned long reads, active;
    std::vector<int> datumSizes;
};

// Runs one chunk through the consensus builder with fixed clusters. The reads stay with the
// caller's Chunk; the datums are freed here, after their sizes have been copied out.
Outcome handle(Chunk& c, int duplex, bool combine) {
    UMIParam p;
    p.duplex = duplex;
    FixedClusters clusters(&p);
    UMIErrorModelBigDataBuilder b(&p);
    b.combineOverlap = combine;
    UmiDatumList out;
    Outcome o{0, 0, {}};
    b.handleOneChunk(p, &clusters, header(), nullptr, nullptr, &c.groups, &out, o.reads, o.active);
    for (UMIErrorModel::Datum* d : out) o.datumSizes.push_back(d->groupSize());
    freeUmiDatums(out);
    return o;
}

TEST(UmiBigDataBuilder, FamiliesBecomeDatumsOrAreOnlyCounted) {
    // Two pairs at 100 and 300 give two first mates and two second mates, hence datums {2, 2}. A
    // lone pair has one read per side, so it is counted but makes no datum. Combining the
    // overlapping mates of two pairs turns the sides into one datum of 4.
    struct Case {
        const char* label;
        std::function<void(Chunk&)> make;
        int duplex;
        bool combine;
        Outcome want;
    } cases[] = {
        {"duplex skips a tag ending in 2", [](Chunk& c) { c.group("AC-2"); c.pair(0, 100, 300); c.pair(1, 100, 300); },
         1, false, {0, 0, {}}},
        {"without duplex it is processed", [](Chunk& c) { c.group("AC-2"); c.pair(0, 100, 300); c.pair(1, 100, 300); },
         0, false, {4, 4, {2, 2}}},
        {"overlapping mates combined", [](Chunk& c) { c.group("AC"); c.pair(0, 100, 105); }, 0, true, {2, 0, {}}},
        {"overlapping mates apart", [](Chunk& c) { c.group("AC"); c.pair(0, 100, 105); }, 0, false, {2, 0, {}}},
        {"two overlapping pairs combined",
         [](Chunk& c) { c.group("AC"); c.pair(0, 100, 105); c.pair(1, 100, 105); }, 0, true, {4, 4, {4}}},
        {"unmapped first reads only counted",
         [](Chunk& c) {
             c.group("AC");
             // Three pairs are six reads. The first mates are unmapped and just counted; the three
             // second mates still form a datum, so active is 3.
             for (int i = 0; i < 3; ++i) c.pair(i, 100, 300, 0x4);
         },
         0, false, {6, 3, {3}}},
        {"one-read cluster only counted", [](Chunk& c) { c.group("AC"); c.single(0, 100); }, 0, false, {1, 0, {}}},
        {"single cluster of three", [](Chunk& c) { c.group("AC"); for (int i = 0; i < 3; ++i) c.single(i, 100); },
         0, false, {3, 3, {3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Chunk chunk;
        c.make(chunk);
        const Outcome o = handle(chunk, c.duplex, c.combine);
        EXPECT_EQ(o.reads, c.want.reads);
        EXPECT_EQ(o.active, c.want.active);
        EXPECT_EQ(o.datumSizes, c.want.datumSizes);
    }
}

// The repeat builder makes a datum of every single cluster and of each mate
// side whose first read is mapped, one-read families included, and never
// combines overlapping mates: the same chunks as above.
TEST(UmiBigDataBuilder, RepeatBuilderTakesEveryFamily) {
    // Compare with the table above: the lone overlapping pair now gives {1, 1} instead of nothing,
    // and two overlapping pairs give {2, 2}, the result of mates kept apart.
    struct Case {
        const char* label;
        std::function<void(Chunk&)> make;
        int duplex;
        Outcome want;
    } cases[] = {
        {"duplex skips a tag ending in 2", [](Chunk& c) { c.group("AC-2"); c.pair(0, 100, 300); }, 1, {0, 0, {}}},
        {"one-read cluster makes a datum", [](Chunk& c) { c.group("AC"); c.single(0, 100); }, 0, {1, 1, {1}}},
        {"overlapping mates stay apart", [](Chunk& c) { c.group("AC"); c.pair(0, 100, 105); }, 0, {2, 2, {1, 1}}},
        {"two overlapping pairs stay apart",
         [](Chunk& c) { c.group("AC"); c.pair(0, 100, 105); c.pair(1, 100, 105); }, 0, {4, 4, {2, 2}}},
        {"unmapped first reads only counted",
         [](Chunk& c) {
             c.group("AC");
             for (int i = 0; i < 3; ++i) c.pair(i, 100, 300, 0x4);
         },
         0, {6, 3, {3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Chunk chunk;
        c.make(chunk);
        UMIParam p;
        p.duplex = c.duplex;
        FixedClusters clusters(&p);
        UMIRepeatErrorModelBigDataBuilder b(&p);
        UmiDatumList out;
        Outcome o{0, 0, {}};
        b.handleOneChunk(p, &clusters, header(), &chunk.groups, &out, o.reads, o.active);
        for (UMIErrorModel::Datum* d : out) o.datumSizes.push_back(d->groupSize());
        freeUmiDatums(out);
        EXPECT_EQ(o.reads, c.want.reads);
        EXPECT_EQ(o.active, c.want.active);
        EXPECT_EQ(o.datumSizes, c.want.datumSizes);
    }
}

// Builds datums that have a read count and no reads. The unique_ptr frees the list but not the
// datums in it, so the caller must empty it through freeUmiDatums or accumData.
std::unique_ptr<UmiDatumList> dummies(const std::vector<int>& sizes) {
    std::unique_ptr<UmiDatumList> d(new UmiDatumList());
    for (int n : sizes) {
        auto* x = new UMIErrorModel::DatumDummy();
        x->n_reads = n;
        d->push_back(x);
    }
    return d;
}

TEST(UmiBigDataBuilder, BatchesHoldAtLeast2000Reads) {
    // bounds starts with 0 and then holds the end index of each batch. 3000 datums of one read are
    // cut at 2000, and the last batch keeps the 1000 left over. A datum is not split: one of 5000
    // reads fills a batch alone, giving {0, 1, 11}. No datums leave just the 0, which means no
    // batch.
    struct Case {
        std::vector<int> sizes;
        std::vector<int> bounds;
    } cases[] = {
        {std::vector<int>(3000, 1), {0, 2000, 3000}},
        {[] { std::vector<int> v(11, 1); v[0] = 5000; return v; }(), {0, 1, 11}},
        {std::vector<int>(1999, 1), {0, 1999}},
        {{}, {0}},
    };
    for (const Case& c : cases) {
        auto d = dummies(c.sizes);
        EXPECT_EQ(UMIErrorModelBigDataBuilder::BigDataAccumFunc::batchBounds(*d), c.bounds);
        freeUmiDatums(*d);
    }
}

// Records the batches it is given and which accumulator each one borrowed.
class RecordingAccum : public UMIErrorModelBigDataBuilder::BigDataAccumFunc {
public:
    using BigDataAccumFunc::BigDataAccumFunc;
    void accumOne(const ErrorModel*, int begin, int end) override {
        // Borrow, record, give back: the test below queues one accumulator for two batches, so the
        // second batch depends on its return.
        LocusAlleleCount* c = accumulators->pop();
        {
            // Pool threads may run batches at the same time, and both vectors are appended to
            // under this lock.
            std::lock_guard<std::mutex> lk(lock);
            batches.emplace_back(begin, end);
            borrowed.push_back(c);
        }
        accumulators->push(c);
    }
    std::mutex lock;
    std::vector<std::pair<int, int>> batches;
    std::vector<LocusAlleleCount*> borrowed;
};

TEST(UmiBigDataBuilder, AccumAllRunsEveryBatchOnce) {
    // With 0 the pool stays null, so the path without workers is covered too.
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<thread_coop> pool;
        if (threads) {
            pool.reset(new thread_coop());
            for (int i = 0; i < threads; ++i) pool->startWorker([] {});
        }
        Queue<LocusAlleleCount> accumulators(INT32_MAX);
        // An address that serves as a token: the test just compares which pointer was borrowed.
        LocusAlleleCount* dummy = reinterpret_cast<LocusAlleleCount*>(&accumulators);  // never dereferenced
        accumulators.push(dummy);
        auto d = dummies(std::vector<int>(3000, 1));
        RecordingAccum f(nullptr, pool.get(), &accumulators);
        f.accumAll(d.get());
        // Threads may record the two batches in either order. borrowed needs no sorting, as both
        // entries are the same pointer.
        std::sort(f.batches.begin(), f.batches.end());
        EXPECT_EQ(f.batches, (std::vector<std::pair<int, int>>{{0, 2000}, {2000, 3000}}));
        EXPECT_EQ(f.borrowed, (std::vector<LocusAlleleCount*>{dummy, dummy}));
        // accumAll must let go of the datum list when it is done, since the caller frees the
        // datums next.
        EXPECT_EQ(f.data, nullptr);
        freeUmiDatums(*d);
    }
}

// Without models, folding frees the datums and the reads and adds nothing.
TEST(UmiBigDataBuilder, AccumDataWithoutModelsFreesTheChunk) {
    UMIParam p;
    UMIErrorModelBigDataBuilder b(&p);
    Chunk c;
    c.group("AC");
    for (int i = 0; i < 3; ++i) c.single(i, 100);
    auto d = dummies({3});
    // There is no freeUmiDatums call after this one: accumData takes over the datums and reads and
    // leaves both lists empty. The Chunk destructor then finds no groups left to free.
    b.accumData(nullptr, nullptr, &c.groups, d.get(), nullptr);
    EXPECT_TRUE(d->empty());
    EXPECT_TRUE(c.groups.empty());
}

// Every count of the accumulators, merged, as text. The queue may hold
// several leases of one shared table; each table counts once.
std::string countsText(Queue<LocusAlleleCount>& q) {
    // The null goes in behind the tables and ends the pop loop below.
    q.push(nullptr);
    // Four leases of one shared table collapse to one entry here. Without the set its counts would
    // be added several times and the table deleted more than once.
    std::set<LocusAlleleCount*> tables;
    while (LocusAlleleCount* c = q.pop()) tables.insert(c);
    std::unique_ptr<LocusAlleleCount> merged;
    for (LocusAlleleCount* c : tables) {
        // Takes over the popped table, so this function uses up the queue's tables and can run
        // once per queue. The first table becomes the sum; the others are added to it and deleted.
        // At least one table is needed, because merged is read afterwards.
        std::unique_ptr<LocusAlleleCount> own(c);
        if (!merged)
            merged = std::move(own);
        else
            *merged += *own;
    }
    std::ostringstream o;
    for (const auto& kv : merged->stats)
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const AlleleCount& a = kv.second[k];
            // Sites without observations are left out, so the number of lines is the number of
            // sites observed.
            if (!a.base.nObs && !a.indel.nObs) continue;
            // The position is the interval's start plus the index within it, with no 1 added.
            o << kv.first.tid << ":" << kv.first.start + int(k) << " " << a.base.nObs << " " << a.base.qObs;
            for (int j = 0; j < 8; ++j) o << " " << a.base.nFamily[j];
            o << " | " << a.indel.nObs << " " << a.indel.nDel << " " << a.indel.nIns;
            for (int j = 0; j < 8; ++j) o << " " << a.indel.nFamily[j];
            o << "\n";
        }
    return o.str();
}

// One simulated chunk file trained without a pool, on 4 threads, with
// small chunks, and on 4 threads folding into one shared table: the same
// counts every time.
TEST(UmiBigDataBuilder, ChunkFileCountsDoNotDependOnThreadsOrChunkSize) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    testutil::TempDir dir;
    const int families = 30, pairs = 25;
    const MultiChunkFileInfo info = umisim::simulatedChunkFile(dir.path(), 5, families, pairs, 3, 9);
    ASSERT_EQ(info.second.size(), 4u);
    // One interval on reference 0, sized from the simulation's settings: 200 * 30 + 600 * 25 + 400
    // = 21400.
    const std::vector<TidInterval> intervals{{0, 0, 200 * families + 600 * pairs + 400}};
    // The first run, without a pool and with the largest chunk size, sets the result that the
    // later ones must match. Shared runs need threads above 0, because one lease is queued per
    // thread.
    struct Run {
        int threads;
        int32_t chunkSize;
        bool shared;
    } runs[] = {{0, 1 << 28, false}, {4, 1 << 28, false}, {4, 65536, false}, {0, 2048, false},
                {4, 1 << 28, true},  {4, 2048, true}};
    std::string first;
    unsigned long firstReads = 0, firstActive = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads, chunk size " + std::to_string(r.chunkSize) +
                     (r.shared ? ", shared table" : ""));
        std::unique_ptr<thread_coop> pool;
        if (r.threads) {
            pool.reset(new thread_coop());
            for (int i = 0; i < r.threads; ++i) pool->startWorker([] {});
        }
        UMIParam p;
        p.duplex = 0;
        ClusterUmiReadsByCoord clusters(&p, false);
        Queue<LocusAlleleCount> accumulators(INT32_MAX);
        if (r.shared) {
            LocusAlleleCount* table = new LocusAlleleCount(intervals);
            // Sharing is switched on before the first lease is queued, so no thread folds into the
            // table before that.
            table->shareFolds();
            for (int i = 0; i < r.threads; ++i) accumulators.push(table);
        } else {
            // Without a pool one accumulator is still needed, hence the minimum of 1.
            for (int i = 0; i < std::max(1, r.threads); ++i) accumulators.push(new LocusAlleleCount(intervals));
        }
        unsigned long nReads = 0, nActive = 0;
        UMIErrorModelBigDataBuilder b(&p);
        b.chunkSize = r.chunkSize;
        b.processChunkFile(&clusters, 3, info, &accumulators, pool.get(), 1, nReads, nActive);
        // The queue is a local of this loop, so the builder must not keep a pointer to it.
        EXPECT_EQ(b.accumulators, nullptr);
        const std::string text = countsText(accumulators);
        if (first.empty()) {
            first = text;
            firstReads = nReads;
            firstActive = nActive;
            // Guards the comparison itself: equal but nearly empty texts would prove little.
            EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1000);
            EXPECT_GT(nActive, 0u);
            EXPECT_LT(nActive, nReads);
        } else {
            // Compared as a bool, so a failure does not print two texts of over a thousand lines.
            EXPECT_TRUE(text == first);
            EXPECT_EQ(nReads, firstReads);
            EXPECT_EQ(nActive, firstActive);
        }
    }
}

// Processing prepares every datum once, before folding sees it.
TEST(UmiBigDataBuilder, DatumsArePreparedBeforeFolding) {
    UMIParam p;
    class Stream : public ReadStream {
    public:
        using ReadStream::read;
        // Yields four reads, s0 to s3, with the same position and tag, then returns 0 for the end.
        // A record passed in is refilled; one is allocated just when b is null.
        int read(bam1_t*& b, int& idx) override {
            idx = 0;
            if (n == 4) return 0;
            if (!b) b = bam1_init();
            fillRecord(b, RecordSpec("s" + std::to_string(n++), 0, 0, 100, "10M", -1, -1, 0, "", {}, zTag("XR", "AC")));
            return 1;
        }
        int n = 0;
    };
    UmiCollectLocusACTask task(&p, std::unique_ptr<ReadStream>(new Stream()), 1 << 20, 1);
    std::vector<int32_t> consLengths;
    // Makes one datum of the first group and does not prepare it, so a consensus length seen in
    // consume must come from the task.
    task.handle = [&](UmiReadGroupList* groups, UmiDatumList* out) {
        std::vector<Read*> family(groups->front().second.begin(), groups->front().second.end());
        out->push_back(new UMIErrorModel::DatumWithReads(&p.model, family));
    };
    // Lengths are copied before anything is freed. The cast holds because handle pushes nothing
    // but DatumWithReads.
    task.consume = [&](UmiReadGroupList* groups, UmiDatumList* data) {
        for (UMIErrorModel::Datum* d : *data) consLengths.push_back(static_cast<UMIErrorModel::DatumWithReads*>(d)->cons_len);
        freeUmiDatums(*data);
        freeUmiReadGroups(*groups);
    };
    task.run();
    // Four 10M reads make one datum with a consensus of 10 bases; the single entry also shows that
    // the datum was folded once.
    EXPECT_EQ(consLengths, (std::vector<int32_t>{10}));
}

}  // namespace
