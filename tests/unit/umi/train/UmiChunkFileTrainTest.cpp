// Fitted-rate UMI models trained from chunk files of the seeded simulator:
// the reads counted, untagged reads and strand-2 groups skipped, the read
// limits, existing models left alone, and the fitted base rate and indel
// decay against the planted ones.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestPool.h"
#include "../../../support/TestRegex.h"
#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiChunkFileTraining.h"

using namespace UMI_MODEL;

namespace {

// Simulated flat families cut into a chunk file of three chunks, with the
// chunk cutter's view of the tag groups.
struct FlatChunks {
    testutil::TempDir dir{"umiflat"};
    MultiChunkFileInfo file;
    std::vector<std::pair<std::string, long>> groups;  // XR value, reads
    long records = 0;

    FlatChunks(int seed, const std::string& options) {
        if (!umisim::simulate(dir.path(), seed, options)) return;
        file = umisim::chunkFileOfFamilies(dir.path(), 3, seed);
        std::ifstream g(dir.file("groups.txt"));
        std::string v;
        for (long n; g >> v >> n;) groups.emplace_back(v, n);
        records = long(testutil::lines(testutil::readFile(dir.file("order.txt"))).size());
    }
    bool ok() const { return file.second.size() == 4 && !groups.empty(); }
    // Reads in groups (of at least minSize reads) whose value ends in suffix.
    long reads(const std::string& suffix = "", long minSize = 1) const {
        long n = 0;
        for (const auto& kv : groups)
            if (kv.second >= minSize && kv.first.size() >= suffix.size() &&
                kv.first.compare(kv.first.size() - suffix.size(), suffix.size(), suffix) == 0)
                n += kv.second;
        return n;
    }
};

UMIParam trainParam() {
    UMIParam p;
    p.duplex = 0;
    p.debug = 1;
    p.model.debug = 1;
    p.model.err_model_train_mode = 2;
    p.model.indel_err_model_train_mode = 2;
    p.model.err_model_min_train_data_size = 10;
    p.model.indel_err_model_min_train_data_size = 10;
    p.model.indel_err_ext = 0;
    return p;
}

struct Trained {
    std::unique_ptr<UMIBaseErrorModel> base;
    std::unique_ptr<UMIIndelErrorModel> indel;
    std::string err;
};

Trained train(const UMIParam& p, int flags, const MultiChunkFileInfo& file, int threads) {
    Trained t;
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<Pool> pool(threads ? new Pool(threads) : nullptr);
    testing::internal::CaptureStderr();
    trainFromChunkFiles(p, &clusters, &t.base, &t.indel, flags, {file}, pool ? &pool->pool : nullptr);
    t.err = testing::internal::GetCapturedStderr();
    return t;
}

// The numbers of the first match of pattern (its groups) in text.
std::vector<double> numbers(const std::string& text, const std::string& pattern) {
    std::vector<std::string> m;
    std::vector<double> v;
    if (testutil::regexSearch(text, pattern, &m))
        for (size_t i = 1; i < m.size(); ++i) v.push_back(std::stod(m[i]));
    return v;
}

const char* kUsed = "Training used (\\d+) reads, active (\\d+) reads\n";

TEST(UmiChunkFileTrain, BothModelsFromOneFileWithUntaggedReadsCounted) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    FlatChunks c(31, "--flat-families 300");
    ASSERT_TRUE(c.ok());
    const long tagged = c.reads();
    ASSERT_LT(tagged, c.records);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Trained t = train(trainParam(), 3, c.file, threads);
        // The chunk reader skips and counts the reads without a tag value.
        EXPECT_NE(t.err.find("UMI training: skipped " + std::to_string(c.records - tagged) + " of " +
                             std::to_string(c.records) + " records without a value of tag XR"),
                  std::string::npos)
            << t.err;
        // Every tagged read is seen; families of two or more are used.
        EXPECT_EQ(numbers(t.err, kUsed), (std::vector<double>{double(tagged), double(c.reads("", 2))})) << t.err;
        ASSERT_TRUE(t.base && t.indel);
        EXPECT_EQ(t.base->name, "UMIBaseErrorModel");
        EXPECT_EQ(t.indel->name, "UMIIndelErrorModel");
        EXPECT_FALSE(t.base->empty());
        // The data borrowed the released reads: none are kept.
        EXPECT_TRUE(t.base->data.empty());
        EXPECT_TRUE(t.indel->data.empty());
        // Oracle: the flat amplification error of 2e-3 is found within 25 %.
        const std::vector<double> fit = numbers(t.err, "UMIBaseErrorModel: training data size (\\d+) err_rate (\\S+)\n");
        ASSERT_EQ(fit.size(), 2u) << t.err;
        EXPECT_NEAR(fit[1], 2e-3, 0.25 * 2e-3);
    }
}

// The base limit stops the base data early and, once the indel limit is
// reached too, the reading; a model already in its slot is neither fed nor
// trained.
TEST(UmiChunkFileTrain, ReadLimitsAndExistingModels) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    FlatChunks c(32, "--flat-families 200");
    ASSERT_TRUE(c.ok());
    UMIParam p = trainParam();
    p.model.err_model_train_data_size = 40;
    p.model.indel_err_model_train_data_size = 200;
    p.model.err_model_min_train_data_size = 1;
    p.model.indel_err_model_min_train_data_size = 1;

    Trained base = train(p, 1, c.file, 2);
    const std::vector<double> used = numbers(base.err, kUsed);
    ASSERT_EQ(used.size(), 2u) << base.err;
    EXPECT_GE(used[0], 40);
    EXPECT_LT(used[0], 40 + 6);
    EXPECT_FALSE(base.indel);

    Trained both = train(p, 3, c.file, 0);
    const std::vector<double> usedBoth = numbers(both.err, kUsed);
    ASSERT_EQ(usedBoth.size(), 2u) << both.err;
    EXPECT_GE(usedBoth[0], 200);
    EXPECT_LT(usedBoth[0], 200 + 6);
    const std::vector<double> baseData = numbers(both.err, "UMIBaseErrorModel: training data size (\\d+)");
    ASSERT_EQ(baseData.size(), 1u) << both.err;
    // At most 45 reads in families of two or more.
    EXPECT_LE(baseData[0], 22);
    EXPECT_GE(baseData[0], 7);

    // Both slots taken: nothing to feed, nothing read.
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<UMIBaseErrorModel> b(new UMIBaseErrorModel(p.model));
    std::unique_ptr<UMIIndelErrorModel> i(new UMIIndelErrorModel(p.model));
    const UMIBaseErrorModel* before = b.get();
    testing::internal::CaptureStderr();
    trainFromChunkFiles(p, &clusters, &b, &i, 3, {c.file}, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(numbers(err, kUsed), (std::vector<double>{0, 0})) << err;
    EXPECT_EQ(b.get(), before);
    EXPECT_TRUE(b->empty());
}

// With duplex set the groups of strand 2 are skipped; without, they count.
TEST(UmiChunkFileTrain, DuplexSkipsStrandTwo) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    FlatChunks c(33, "--flat-families 60 --duplex");
    ASSERT_TRUE(c.ok());
    ASSERT_GT(c.reads("-2"), 0);
    for (int duplex : {0, 1}) {
        SCOPED_TRACE("duplex " + std::to_string(duplex));
        UMIParam p = trainParam();
        p.duplex = duplex;
        Trained t = train(p, 1, c.file, 0);
        const long want = duplex ? c.reads("-1") : c.reads();
        const long active = duplex ? c.reads("-1", 2) : c.reads("", 2);
        EXPECT_EQ(numbers(t.err, kUsed), (std::vector<double>{double(want), double(active)})) << t.err;
    }
}

// Oracle: with planted homopolymer stutter of decay 0.5 the indel fit's decay
// is the planted one within 25 %, and doubling the stutter about doubles the
// fitted rate.
TEST(UmiChunkFileTrain, IndelFitFollowsThePlantedStutter) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    double rates[2] = {0, 0};
    const double stutter[2] = {0.1, 0.2};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("stutter " + std::to_string(stutter[k]));
        std::ostringstream opts;
        opts << "--flat-families 1000 --amp-error 1e-4 --hp-decay 0.5 --hp-stutter " << stutter[k];
        FlatChunks c(34 + k, opts.str());
        ASSERT_TRUE(c.ok());
        UMIParam p = trainParam();
        // Families whose reads agree count their bases as observations.
        p.model.max_rep_unit_len = 2;
        Trained t = train(p, 2, c.file, 2);
        const std::vector<double> mu = numbers(t.err, "mu_c ins = (\\S+) mu_c dl (\\S+) mu_c mean (\\S+)\n");
        ASSERT_EQ(mu.size(), 3u) << t.err;
        EXPECT_NEAR(mu[2], 0.5, 0.25 * 0.5) << t.err;
        const std::vector<double> fit =
            numbers(t.err, "UMIIndelErrorModel: training data size (\\d+) err_rate (\\S+)\n");
        ASSERT_EQ(fit.size(), 2u) << t.err;
        rates[k] = fit[1];
        ASSERT_TRUE(t.indel && !t.indel->empty());
    }
    // Consensus calls of small families make the rate grow a little faster.
    EXPECT_GT(rates[1] / rates[0], 1.5) << rates[0] << " " << rates[1];
    EXPECT_LT(rates[1] / rates[0], 3.5) << rates[0] << " " << rates[1];
}

}  // namespace
