// The repeat-length model on families from the seeded UMI simulator with
// planted stutter: the unit counts per repeat context against pysam's count
// of each read, the trained frequencies against the planted ones, and the
// text files through an independent Python reader.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using namespace UMI_MODEL;

namespace {

const std::string kScripts = std::string(QV_TESTDATA_DIR) + "/../scripts/";

struct Kind {
    const char* unit;
    uint32_t n;
};
const Kind kKinds[] = {{"A", 12}, {"T", 15}, {"AC", 8}, {"CA", 10}, {"AGC", 6}};

// Simulated families counted and a model trained on the counts.
struct SimulatedRun {
    testutil::TempDir dir{"umirepsim"};
    ErrorModelParam p;
    std::unique_ptr<LocusRepeatCount> counts;
    std::unique_ptr<UMIRepeatErrorModel> model;
    std::vector<std::unique_ptr<BAMRead>> reads;

    SimulatedRun(int seed, double down, double up) {
        p.max_repeat_unit_size = 3;
        const std::string cmd = "/usr/bin/python3 '" + kScripts + "umi_sim.py' --out '" + dir.path() +
                                "' --seed " + std::to_string(seed) + " --str-families 4000 --stutter-down " +
                                std::to_string(down) + " --stutter-up " + std::to_string(up);
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << cmd;
            return;
        }
        FAHandle ref(dir.file("ref.fa").c_str());
        counts = std::make_unique<LocusRepeatCount>(std::vector<TidInterval>{{0, 0, 100000}}, &p);
        counts->loadReference(&ref);
        std::unique_ptr<BAMHandle> h = openBamFile(dir.file("families.bam").c_str(), nullptr, 0);
        if (!h->header()) {
            ADD_FAILURE() << h->errorText();
            return;
        }
        bam1_t* b = bam1_init();
        std::map<std::string, std::vector<Read*>> families;
        while (h->bam_read1(b) > 0) {
            reads.emplace_back(new BAMRead(b, nullptr, 0));
            families[aux_string_value(bam1_aux_find(&reads.back()->bam, "MI"))].push_back(reads.back().get());
        }
        bam1_destroy(b);
        for (const auto& f : families) counts->accumGroup(f.second);
        model = std::make_unique<UMIRepeatErrorModel>(&p);
        model->train(counts->counts);
    }
};

}  // namespace

TEST(UmiRepeatModelOracle, CountsMatchPysamAndFrequenciesThePlantedOnes) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    SimulatedRun run(126, 0.06, 0.02);
    ASSERT_TRUE(run.model);

    // pysam's units per read, summed per planted repeat context.
    std::map<RepeatKey, std::map<uint32_t, uint32_t>> truth;
    std::map<std::string, uint32_t> unitsOf;
    for (const Kind& k : kKinds) unitsOf[k.unit] = k.n;
    std::ifstream in(run.dir.file("truth_str_reads.tsv"));
    std::string name, unit;
    uint32_t start, shown, total = 0;
    while (in >> name >> start >> unit >> shown) {
        ++truth[encodeRepeatKey(unit, unitsOf.at(unit))][shown];
        ++total;
    }
    ASSERT_GT(total, 20000u);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(std::string(k.unit) + " x " + std::to_string(k.n));
        const RepeatKey key = encodeRepeatKey(k.unit, k.n);
        ASSERT_TRUE(run.counts->counts.count(key));
        const std::vector<uint32_t>& c = run.counts->counts.at(key).counters;
        EXPECT_EQ(c.size(), 3 * k.n * std::string(k.unit).size());
        std::map<uint32_t, uint32_t> got;
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i]) got[uint32_t(i)] = c[i];
        EXPECT_EQ(got, truth[key]);

        // Trained frequencies of one unit fewer and one more.
        ASSERT_TRUE(run.model->contexts.count(key));
        const RepeatContextRates& r = run.model->contexts.at(key);
        EXPECT_NEAR(std::pow(10.0, r.rates[k.n - 1]), 0.06, 0.2 * 0.06);
        EXPECT_NEAR(std::pow(10.0, r.rates[k.n + 1]), 0.02, 0.2 * 0.02);
        EXPECT_GE(r.insQualCap, 10);
        EXPECT_LE(r.insQualCap, 254);
        EXPECT_GE(r.delQualCap, 10);
        EXPECT_LE(r.delQualCap, 254);
        // More unit losses than gains: a lower deletion cap, unless both sit
        // at the floor (three-base units need gaps longer than the caps
        // allow).
        if (r.insQualCap > 10) {
            EXPECT_LT(r.delQualCap, r.insQualCap);
        }
    }
    // Rotations and reverse complements share the training.
    EXPECT_EQ(run.model->contexts.at(encodeRepeatKey("GT", 8)).insQualCap,
              run.model->contexts.at(encodeRepeatKey("AC", 8)).insQualCap);

    // Doubled stutter: both caps fall.
    SimulatedRun doubled(127, 0.12, 0.04);
    ASSERT_TRUE(doubled.model);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(std::string(k.unit) + " x " + std::to_string(k.n) + " doubled");
        const RepeatKey key = encodeRepeatKey(k.unit, k.n);
        ASSERT_TRUE(doubled.model->contexts.count(key));
        const RepeatContextRates& once = run.model->contexts.at(key);
        const RepeatContextRates& twice = doubled.model->contexts.at(key);
        // Caps already at the floor stay there.
        EXPECT_LT(twice.insQualCap, std::max(once.insQualCap, 11));
        EXPECT_LT(twice.delQualCap, std::max(once.delQualCap, 11));
    }
}

TEST(UmiRepeatModelOracle, PythonReaderOfBothFiles) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    SimulatedRun run(128, 0.06, 0.02);
    ASSERT_TRUE(run.model);
    const std::string model = run.dir.file("model.tsv"), counts = run.dir.file("counts.tsv");
    FILE* f = fopen(model.c_str(), "w");
    ASSERT_NE(f, nullptr);
    run.model->save(f);
    ASSERT_EQ(fclose(f), 0);
    f = fopen(counts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    run.counts->dumpCounts(f);
    ASSERT_EQ(fclose(f), 0);

    const std::string model2 = run.dir.file("model2.tsv"), counts2 = run.dir.file("counts2.tsv");
    ASSERT_EQ(system(("/usr/bin/python3 '" + kScripts + "umi_repeat_files.py' '" + model + "' '" + counts + "' '" +
                      model2 + "' '" + counts2 + "'")
                         .c_str()),
              0);

    // Both readings of the model file hold the same contexts.
    UMIRepeatErrorModel own(&run.p), theirs(&run.p);
    own.load(model);
    theirs.load(model2);
    ASSERT_FALSE(own.contexts.empty());
    ASSERT_EQ(own.contexts.size(), theirs.contexts.size());
    for (const auto& kv : own.contexts) {
        SCOPED_TRACE(decodeRepeatUnit(kv.first) + " x " + std::to_string(repeatKeyCount(kv.first)));
        ASSERT_TRUE(theirs.contexts.count(kv.first));
        const RepeatContextRates& t = theirs.contexts.at(kv.first);
        EXPECT_EQ(t.insQualCap, kv.second.insQualCap);
        EXPECT_EQ(t.delQualCap, kv.second.delQualCap);
        EXPECT_EQ(t.rates, kv.second.rates);
        // Six decimals of phred survive the text.
        const std::vector<double>& trained = run.model->contexts.at(kv.first).rates;
        for (size_t i = 0; i < trained.size(); ++i) EXPECT_NEAR(kv.second.rates[i], trained[i], 1e-6);
    }

    // The counts written again by Python read back to the counts collected.
    RepeatCountMap back;
    readRepeatCounts(counts2, back);
    ASSERT_EQ(back.size(), run.counts->counts.size());
    for (const auto& kv : run.counts->counts) {
        ASSERT_TRUE(back.count(kv.first));
        EXPECT_EQ(back.at(kv.first).counters, kv.second.counters);
    }
}
