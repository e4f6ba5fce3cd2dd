// The error models a LocusCollector consensus run stores in its score-info
// header, read back as Dedup reads them: on the simulator's deep duplex
// target the four models load with their classes, give back the planted
// PCR and strand error rates, and save to the very bytes of the header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../umi/UmiSimUtil.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Base64.h"

using namespace UMI_MODEL;

namespace {

constexpr double kMu1 = 1e-3;
constexpr double kStrandRate = 0.01;

// The header lines "consensus_mod_N" of a score-info file, decoded.
std::map<int, std::string> headerModels(const std::string& path) {
    std::map<int, std::string> out;
    for (const std::string& line : testutil::lines(testutil::runOutput("zcat '" + path + "'"))) {
        int n = 0;
        if (std::sscanf(line.c_str(), "##consensus_mod_%d=", &n) != 1) continue;
        std::vector<uint8_t> bytes;
        const int len = base64Decode(line.substr(line.find('=') + 1), bytes);
        out[n] = len > 0 ? std::string(bytes.begin(), bytes.begin() + len) : "";
    }
    return out;
}

// A consensus run over the deep duplex target (simulated once per run), once
// per process.
struct DuplexRun {
    testutil::TempDir dir{"lcmodels"};
    std::map<int, std::string> models;
    bool ok = false;
    DuplexRun() {
        const std::string sim = umisim::sharedSimulation(
            "lcmodels", 12,
            "--deep-target 500 --duplex --duplex-rate " + std::to_string(kStrandRate) + " --mu1 " + std::to_string(kMu1));
        if (sim.empty()) return;
        const std::string out = dir.file("score.txt.gz");
        const std::string run = std::string(QV_DRIVER_PATH) + " -t 4 -r '" + sim + "/ref.fa' -i '" + sim + "/deep.bam" +
                                "' --algo LocusCollector --consensus --umi_tag RX --umi_err_model_mode 3 "
                                "--umi_model_min_base_qual 20 '" +
                                out + "' 2>/dev/null; echo $?";
        if (testutil::runOutput(run) != "0\n") return;
        models = headerModels(out);
        ok = true;
    }
    static DuplexRun& get() {
        static DuplexRun r;
        return r;
    }
    // Model n as loadErrorModel makes it from its header bytes.
    std::unique_ptr<UMIErrorModel> load(int n) const {
        const std::string path = dir.file("model" + std::to_string(n));
        FILE* f = std::fopen(path.c_str(), "wb");
        const std::string& bytes = models.at(n);
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) return nullptr;
        ErrorModelParam p;
        return std::unique_ptr<UMIErrorModel>(loadErrorModel(p, path));
    }
    // The bytes model m saves.
    std::string saved(const UMIErrorModel& m, int n) const {
        const std::string path = dir.file("resaved" + std::to_string(n));
        if (!m.save(path.c_str())) return "";
        return testutil::readFile(path);
    }
};

}  // namespace

TEST(LocusCollectorModels, FourModelsWithTheirClasses) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    DuplexRun& r = DuplexRun::get();
    ASSERT_TRUE(r.ok);
    const char* const names[] = {"UMIBaseErrorModelByBigData", "UMIIndelErrorModelByBigData", "UMIBaseErrorModel",
                                 "UMIIndelErrorModel"};
    ASSERT_EQ(r.models.size(), 4u);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<UMIErrorModel> m = r.load(n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->name, names[n - 1]);
        if (n % 2)
            EXPECT_TRUE(dynamic_cast<UMIBaseErrorModel*>(m.get()));
        else
            EXPECT_TRUE(dynamic_cast<UMIIndelErrorModel*>(m.get()));
        // Saved again, a loaded model is the header's bytes.
        EXPECT_TRUE(r.saved(*m, n) == r.models.at(n));
    }
}

TEST(LocusCollectorModels, RatesAreThePlantedOnes) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    DuplexRun& r = DuplexRun::get();
    ASSERT_TRUE(r.ok);
    std::unique_ptr<UMIErrorModel> base = r.load(1);
    auto* big = dynamic_cast<UMIBaseErrorModelByBigData*>(base.get());
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->tree);
    ASSERT_GE(big->tree->rates.size(), 3u);
    // An error shared by two reads of a family: mu1 / 2; by three: mu1 / 4.
    EXPECT_LT(std::fabs(std::log(big->tree->rates[1] / (kMu1 / 2))), std::log(2.0)) << big->tree->rates[1];
    EXPECT_LT(std::fabs(std::log(big->tree->rates[2] / (kMu1 / 4))), std::log(2.0)) << big->tree->rates[2];

    // Strand errors: half the rate at which strand consensuses differ.
    std::unique_ptr<UMIErrorModel> duplex = r.load(3);
    ASSERT_TRUE(duplex);
    const auto* simple = dynamic_cast<const BaseErrorModel*>(duplex->getModel(2, 0));
    ASSERT_TRUE(simple);
    EXPECT_NEAR(simple->err_rate, kStrandRate / 2, 0.2 * kStrandRate / 2);
}
