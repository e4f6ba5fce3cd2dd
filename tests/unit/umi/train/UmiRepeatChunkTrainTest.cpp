// The repeat-length model trained from chunk files of the seeded simulator's
// stutter families: the reference check, the planted stutter and the classes
// of the model trained from the same families directly, the same counts for
// any pool and number of files, and the counts and model files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestPool.h"
#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using namespace UMI_MODEL;

namespace {

// The simulator options and the expected rates both come from these two, so a change plants and
// checks the new value together. The checks allow 20 % either way: 0.048 to 0.072 for one unit
// lost, 0.016 to 0.024 for one gained.
constexpr double kDown = 0.06, kUp = 0.02;

// Stutter families as two chunk files; made once per run.
struct StutterChunks {
    std::string dir;
    std::vector<MultiChunkFileInfo> files;
    // Set last, once both parts are found complete. Until then files may hold nothing or just the
    // first part, so a test asserts ok before it indexes files.
    bool ok = false;

    StutterChunks() {
        std::ostringstream opts;
        opts << "--str-families 3000 --stutter-down " << kDown << " --stutter-up " << kUp;
        dir = umisim::sharedSimulation("umirepchunks", 141, opts.str(), {"umi/umi_chunk_oracle.py"},
                                       [](const std::string& d) {
            // Both files hold every family, cut into different chunks.
            return umisim::cutChunkFiles(d, "families.bam", {{2, 7}, {3, 8}});
        });
        if (dir.empty()) return;
        for (int part = 0; part < 2; ++part) {
            const MultiChunkFileInfo f = umisim::chunkFileIn(dir + "/part" + std::to_string(part));
            // Part 0 is cut with 2 as its first number and must list 3 entries, part 1 with 3 and
            // must list 4. Any other size means the cut did not come out as planned, and ok stays
            // false.
            if (f.second.size() != size_t(3 + part)) return;
            files.push_back(f);
        }
        ok = true;
    }
    std::string reference() const { return dir + "/ref.fa"; }
    // The simulator runs inside the first call, and a function-local static is built once even
    // with several callers. The tests that use it check their tools with QV_NEED first; a call
    // ahead of that check would start the scripts on a machine that lacks them.
    static StutterChunks& get() {
        static StutterChunks c;
        return c;
    }
};

UMIParam repeatParam() {
    UMIParam p;
    p.duplex = 0;
    // One interval over the first 100000 bases of contig 0. The direct training takes its interval
    // from this same parameter, so both trainings look at the same loci.
    p.training_intervals = std::make_shared<const std::vector<TidInterval>>(std::vector<TidInterval>{{0, 0, 100000}});
    // The planted units go up to three bases (AGC); a smaller limit would leave that repeat out of
    // the training and its key out of the model.
    p.model.max_repeat_unit_size = 3;
    return p;
}

struct Trained {
    std::unique_ptr<UMIRepeatErrorModel> model;
    std::string err;
};

// Runs one training and returns the model with what it printed. The summary goes to stderr, so the
// capture brackets the call.
Trained trainOn(const UMIParam& p, const std::vector<MultiChunkFileInfo>& files, int threads) {
    Trained r;
    ClusterUmiReadsByCoord clusters(&p, false);
    // 0 threads means no pool at all: the trainer then gets a null pointer, not a pool of size
    // zero.
    std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
    testing::internal::CaptureStderr();
    trainRepeatErrorModel(p, &clusters, &r.model, files, StutterChunks::get().reference(),
                          pool ? &pool->pool : nullptr);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(UmiRepeatChunkTrain, ReferenceIsRequiredBeforeAnyFileIsOpened) {
    UMIParam p = repeatParam();
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<UMIRepeatErrorModel> m;
    // This path cannot be opened, so an attempt to read it would end in another error. The message
    // about the reference shows which check came first.
    const std::vector<MultiChunkFileInfo> missing{{"/nonexistent/chunks.bam", {0, 1}}};
    try {
        trainRepeatErrorModel(p, &clusters, &m, missing, "", nullptr);
        FAIL() << "no exception";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Reference is required for repeat model"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(m);
}

// Oracle: the model trained from the chunk files has the classes of the
// model trained from the same families grouped by their molecule, and the
// planted stutter within 20 %.
TEST(UmiRepeatChunkTrain, PlantedStutterAndTheClassesOfTheDirectTraining) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    StutterChunks& c = StutterChunks::get();
    ASSERT_TRUE(c.ok);
    UMIParam p = repeatParam();
    Trained run = trainOn(p, {c.files[0]}, 2);
    ASSERT_TRUE(run.model);
    EXPECT_NE(run.err.find("Training used "), std::string::npos) << run.err;

    // The same families counted by molecule, straight from the simulator.
    FAHandle ref(c.reference().c_str());
    LocusRepeatCount direct(*p.training_intervals, &p.model);
    // Loading marks the repeats of the reference and accumGroup counts reads at marked loci, so
    // this comes before the first group is added.
    direct.loadReference(&ref);
    std::unique_ptr<BAMHandle> h = openBamFile((c.dir + "/families.bam").c_str(), nullptr, 0);
    ASSERT_TRUE(h->header());
    // reads owns the records and families just points at them. Each record has its own allocation,
    // so the pointers stay valid while the vector grows, but reads must live until the last
    // accumGroup.
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::map<std::string, std::vector<Read*>> families;
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) {
        reads.emplace_back(new BAMRead(b, nullptr, 0));
        families[aux_string_value(bam1_aux_find(&reads.back()->bam, "MI"))].push_back(reads.back().get());
    }
    bam1_destroy(b);
    for (const auto& f : families) direct.accumGroup(f.second);
    UMIRepeatErrorModel want(&p.model);
    want.train(direct.counts);

    // The keys are compared here, not the caps or rates. Two empty models would agree as well,
    // hence the check on wanted before the comparison.
    std::set<RepeatKey> got, wanted;
    for (const auto& kv : run.model->contexts) got.insert(kv.first);
    for (const auto& kv : want.contexts) wanted.insert(kv.first);
    ASSERT_FALSE(wanted.empty());
    EXPECT_EQ(got, wanted);
    const struct {
        const char* unit;
        uint32_t n;
    } kinds[] = {{"A", 12}, {"T", 15}, {"AC", 8}, {"CA", 10}, {"AGC", 6}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(k.unit) + " x " + std::to_string(k.n));
        const RepeatKey key = encodeRepeatKey(k.unit, k.n);
        ASSERT_TRUE(run.model->contexts.count(key));
        const RepeatContextRates& r = run.model->contexts.at(key);
        // rates holds log10 frequencies indexed by the number of units a read shows. For A x 12
        // the cell at 11 is one unit lost and the cell at 13 one unit gained.
        EXPECT_NEAR(std::pow(10.0, r.rates[k.n - 1]), kDown, 0.2 * kDown);
        EXPECT_NEAR(std::pow(10.0, r.rates[k.n + 1]), kUp, 0.2 * kUp);
    }
}

// The counts file and the model file; the same counts with no pool, with
// more files than threads (one chunk in flight each) and with one file on
// four threads; nothing but the counts is written without repeat_model.
TEST(UmiRepeatChunkTrain, FilesAndTheSameCountsOnAnyPool) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    StutterChunks& c = StutterChunks::get();
    ASSERT_TRUE(c.ok);
    testutil::TempDir out;
    // Each case reads file 0 twice and file 1 once, so the sums must agree; the order of the files
    // and the number of threads are what differs.
    struct Case {
        std::vector<MultiChunkFileInfo> files;
        int threads;
        const char* label;
    } cases[] = {
        {{c.files[0], c.files[1], c.files[0]}, 0, "three files, no pool"},
        {{c.files[0], c.files[1], c.files[0]}, 2, "three files on two threads"},
        {{c.files[1], c.files[0], c.files[0]}, 4, "three files on four threads"},
    };
    std::string first;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // A new directory for each case, so the listing below shows what this run wrote and no
        // leftovers.
        testutil::TempDir dir;
        UMIParam p = repeatParam();
        p.model.repeat_detail = dir.file("counts.txt");
        Trained run = trainOn(p, k.files, k.threads);
        ASSERT_TRUE(run.model);
        const std::string counts = testutil::readFile(p.model.repeat_detail);
        EXPECT_FALSE(counts.empty());
        // The run without a pool comes first and gives the text that the threaded runs must match
        // byte for byte.
        if (first.empty())
            first = counts;
        else
            EXPECT_TRUE(counts == first);
        // The training's own selection next to it, and nothing else.
        EXPECT_EQ(testutil::lines(testutil::runOutput("ls '" + dir.path() + "'")),
                  (std::vector<std::string>{"counts.txt", "counts.txt.filter"}));
    }

    // The model file reads back to the trained contexts.
    UMIParam p = repeatParam();
    p.model.repeat_model = out.file("repeat.model");
    Trained run = trainOn(p, {c.files[1]}, 0);
    ASSERT_TRUE(run.model);
    UMIRepeatErrorModel back(&p.model);
    EXPECT_TRUE(back.load(p.model.repeat_model));
    ASSERT_FALSE(back.contexts.empty());
    // Loading drops contexts that have no cells, so equal sizes also mean that each trained
    // context was written with at least one.
    EXPECT_EQ(back.contexts.size(), run.model->contexts.size());
}

TEST(UmiRepeatChunkTrain, EmptyFileListAndOutputErrors) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    ASSERT_TRUE(StutterChunks::get().ok);
    UMIParam p = repeatParam();
    // No input is not an error: the training still hands over a model, one without contexts.
    Trained none = trainOn(p, {}, 2);
    ASSERT_TRUE(none.model);
    EXPECT_TRUE(none.model->contexts.empty());
    EXPECT_NE(none.err.find("Training used 0 reads, active 0 reads\n"), std::string::npos) << none.err;

    // The first two rows fail at opening. /dev/full opens normally and then refuses the data, so
    // the last row gets as far as writing.
    struct Case {
        std::string detail, model, message;
    } cases[] = {
        {"/nonexistent/dir/counts.txt", "", "Failed to open \"/nonexistent/dir/counts.txt\""},
        {"", "/nonexistent/dir/repeat.model", "Failed to open \"/nonexistent/dir/repeat.model\""},
        {"", "/dev/full", "Failed to write to \"/dev/full\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        UMIParam q = repeatParam();
        q.model.repeat_detail = k.detail;
        q.model.repeat_model = k.model;
        ClusterUmiReadsByCoord clusters(&q, false);
        std::unique_ptr<UMIRepeatErrorModel> m;
        // gtest allows one stderr capture at a time, so it is ended after the catch, with or
        // without an exception, before the next case starts another.
        testing::internal::CaptureStderr();
        try {
            trainRepeatErrorModel(q, &clusters, &m, {StutterChunks::get().files[0]},
                                  StutterChunks::get().reference(), nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(m);
    }
}

}  // namespace
