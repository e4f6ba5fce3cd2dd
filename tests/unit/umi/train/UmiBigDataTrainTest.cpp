// The big-data model builder: chunk files of the simulator's deep target
// trained into base and indel models, with site selection, without a pool
// and on threads; its masks, its messages and its statistics dump.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiBigDataBuilder.h"
#include "algo/umi/train/UmiCycleRateFit.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"

using namespace UMI_MODEL;

namespace {

constexpr double kMu1 = 5e-3;
constexpr int kRefLength = 2600;

// The deep target as two chunk files (made once per run), with its depth
// counts (once per process).
struct DeepChunks {
    std::string dir;
    std::vector<MultiChunkFileInfo> files;
    std::unique_ptr<LocusDepthCount> depth;
    bool ok = false;

    DeepChunks() {
        std::ostringstream mu;
        mu << kMu1;
        // The deep target's reads stand in for the families file; halves by a
        // second cut with another shuffle make a second chunk file.
        dir = umisim::sharedSimulation("umichunks", 11, "--deep-target 300 --mu1 " + mu.str(),
                                       {"umi/umi_chunk_oracle.py"}, [](const std::string& d) {
            return umisim::cutChunkFiles(d, "deep.bam", {{3, 1}, {4, 2}});
        });
        if (dir.empty()) return;
        for (int part = 0; part < 2; ++part) files.push_back(umisim::chunkFileIn(dir + "/part" + std::to_string(part)));
        depth.reset(new LocusDepthCount(intervals(), 3));
        std::unique_ptr<BAMHandle> h(openBamFile((dir + "/deep.bam").c_str(), nullptr, 0));
        if (!h || h->readHeader() < 0) return;
        bam1_t* b = bam1_init();
        while (h->bam_read1(b) > 0) depth->visit(b);
        bam1_destroy(b);
        ok = true;
    }
    static std::vector<TidInterval> intervals() { return {TidInterval{0, 0, kRefLength}}; }
    static DeepChunks& get() {
        static DeepChunks d;
        return d;
    }
};

UMIParam trainingParam() {
    UMIParam p;
    p.training_intervals = std::make_shared<const std::vector<TidInterval>>(DeepChunks::intervals());
    p.model.locus_min_depth = 200;
    return p;
}

std::unique_ptr<thread_coop> makePool(int n) {
    if (!n) return nullptr;
    std::unique_ptr<thread_coop> p(new thread_coop());
    for (int i = 0; i < n; ++i) p->startWorker([] {});
    return p;
}

TEST(UmiBigDataTrain, FileWindowSharesThePool) {
    EXPECT_EQ(chunkFileWindow(8, 3), 2);
    EXPECT_EQ(chunkFileWindow(8, 16), 1);
    EXPECT_EQ(chunkFileWindow(1, 1), 1);
    EXPECT_EQ(chunkFileWindow(4, 0), 4);
}

// The pre-adjustment estimates of the collected counts recover the
// simulated per-cycle rates; only the selected sites are kept.
TEST(UmiBigDataTrain, SelectedSitesRecoverTheCycleRates) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    DeepChunks& d = DeepChunks::get();
    ASSERT_TRUE(d.ok);
    UMIParam p = trainingParam();
    ClusterUmiReadsByCoord clusters(&p, false);
    std::vector<bool> selected;
    d.depth->selectMajorSites(selected, p.model.locus_max_sites, p.model.locus_min_depth, p.model.locus_max_delta);
    size_t chosen = 0;
    for (bool s : selected) chosen += s;
    ASSERT_GT(chosen, 500u);
    unsigned long nReads = 0, nActive = 0;
    auto pool = makePool(4);
    std::unique_ptr<LocusAlleleCount> lac =
        collectBigDataAlleleCounts(p, &clusters, 1, d.files, d.depth.get(), pool.get(), nReads, nActive);
    size_t kept = 0;
    for (const auto& kv : lac->stats) kept += kv.second.size();
    EXPECT_EQ(kept, chosen);
    EXPECT_GT(nActive, 0u);
    double q[8] = {};
    ASSERT_TRUE(estimate_mu_cycles(*lac, true, 50, 0.95, false, 0, q));
    EXPECT_LT(std::fabs(std::log(q[1] / kMu1)), std::log(1.5)) << q[1];
    EXPECT_LT(std::fabs(std::log(q[2] / (kMu1 / 2))), std::log(2.0)) << q[2];
}

std::string savedModel(const UMIErrorModel& m, const std::string& path) {
    EXPECT_TRUE(m.save(path.c_str()));
    return testutil::readFile(path);
}

// Without a pool and on 4 threads the models are the same bytes; each mask
// bit asks for one model; the training line always prints.
TEST(UmiBigDataTrain, MasksThreadsAndMessages) {
    QV_NEED(testutil::haveTool("samtools") && umisim::havePysam(), "samtools and pysam");
    DeepChunks& d = DeepChunks::get();
    ASSERT_TRUE(d.ok);
    UMIParam p = trainingParam();
    ClusterUmiReadsByCoord clusters(&p, false);
    std::string baseBytes, indelBytes;
    for (int threads : {0, 4}) {
        for (int mask = 0; mask < 4; ++mask) {
            SCOPED_TRACE(std::to_string(threads) + " threads, mask " + std::to_string(mask));
            auto pool = makePool(threads);
            std::unique_ptr<UMIBaseErrorModelByBigData> base;
            std::unique_ptr<UMIIndelErrorModelByBigData> indel;
            testing::internal::CaptureStderr();
            trainBigDataErrorModels(p, &clusters, &base, &indel, mask, d.files, d.depth.get(), pool.get());
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("Training used "), std::string::npos) << err;
            EXPECT_EQ(err.find("Training used 0 reads"), std::string::npos) << err;
            EXPECT_EQ(bool(base), bool(mask & 1));
            EXPECT_EQ(bool(indel), bool(mask & 2));
            if (mask != 3) continue;
            testutil::TempDir out;
            const std::string b = savedModel(*base, out.file("base.model"));
            const std::string i = savedModel(*indel, out.file("indel.model"));
            if (baseBytes.empty()) {
                baseBytes = b;
                indelBytes = i;
            } else {
                EXPECT_TRUE(b == baseBytes);
                EXPECT_TRUE(i == indelBytes);
            }
        }
    }
}

// No files: the accumulators are still built and merged, the training line
// counts nothing, and the fits run on empty statistics.
TEST(UmiBigDataTrain, NoFiles) {
    UMIParam p;
    p.training_intervals = std::make_shared<const std::vector<TidInterval>>(DeepChunks::intervals());
    p.debug = 1;
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    auto pool = makePool(2);
    testing::internal::CaptureStderr();
    trainBigDataErrorModels(p, &clusters, &base, &indel, 3, {}, nullptr, pool.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("total ac mem 0MB\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Training used 0 reads, active 0 reads\n"), std::string::npos) << err;
    EXPECT_TRUE(base);
    EXPECT_TRUE(indel);
}

// debug 2 dumps the statistics before each fit: a site with no
// observations is its position, a tab and two '-'.
TEST(UmiBigDataTrain, DebugTwoDumpsBeforeEachFit) {
    UMIParam p;
    p.training_intervals = std::make_shared<const std::vector<TidInterval>>(std::vector<TidInterval>{{0, 10, 13}});
    p.debug = 2;
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    testing::internal::CaptureStderr();
    trainBigDataErrorModels(p, &clusters, &base, &indel, 3, {}, nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string dump = "0:11\t--\n0:12\t--\n0:13\t--\n";
    const size_t first = err.find(dump);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(dump, first + dump.size()), std::string::npos) << err;
}

// A site with base observations and families of two: depth, error rate,
// then per family size the fraction and error rate of each class.
TEST(UmiBigDataTrain, DumpLineOfASite) {
    LocusAlleleCount lac(std::vector<TidInterval>{{0, 5, 6}});
    AlleleCount& a = lac.stats.begin()->second[0];
    a.base.nObs = 4;
    a.base.qObs = 120;
    a.base.nFamily[1] = 2;
    a.base.hist.assign(kHistCells, HistCell());
    a.base.hist[size_t(histOffset(2))] = HistCell{2, 120};
    std::string want = "0:6\t depth 4 seq_error 0.031623 N2 2 A2B0 1.000000 0.031623 A1B1 0.000000 1.000000"
                       " A0B2 0.000000 1.000000";
    for (int j = 3; j <= 8; ++j) {
        want += " N" + std::to_string(j) + " 0";
        for (int k = 0; k <= j; ++k) want += " A" + std::to_string(j - k) + "B" + std::to_string(k) + " - -";
    }
    want += "-\n";
    EXPECT_EQ(testutil::fileText([&](FILE* f) { dumpAlleleCounts(f, lac); }), want);
}

}  // namespace
