// The DNA model features of every record of the seeded fixture against the
// independent Python recomputation (scripts/gen_dnamodel_fixture.py), which
// reads the fixture through bcftools query: allele selection, texts, INFO and
// FORMAT values, gVCF fill-ins, derived, neighbour and window features and
// codes, under a new model with every mirror, an old model with indel mirrors
// and an old model without mirrors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VariantContext.h"
#include "VmodelTestUtil.h"

namespace {

using Record = DNAModelData::Record;

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cells;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        cells.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    return cells;
}

// Doubles within 1e-12 relative; below magnitude 1 within 1e-12 absolute,
// since SOR near 0 is a logarithm that both sides round differently. The
// oracle's FS is exact (rational table probabilities); ours sums up to a few
// hundred table probabilities made from log factorials, good to about 1e-12
// each, so FS gets 1e-10.
bool close(double ours, double theirs, double tolerance) {
    if (std::isnan(ours) || std::isnan(theirs)) return std::isnan(ours) && std::isnan(theirs);
    if (ours == theirs) return true;
    return std::fabs(ours - theirs) <= tolerance * std::max({1.0, std::fabs(ours), std::fabs(theirs)});
}

constexpr int kFS = 2;

// Our record as the oracle's line.
// A record that is not extracted has no position of its own: the site's is
// shown.
std::vector<std::string> ourCells(const DNAModelData& data, const std::string& contig, int pos, const Record& r,
                                  std::vector<double>& values) {
    std::vector<std::string> cells = {contig, std::to_string(r.isIndel < 0 ? pos : r.pos), std::to_string(r.isIndel),
                                      std::to_string(r.ploidy), std::to_string(r.altCount),
                                      std::to_string(int(r.hasNonRef))};
    values.clear();
    if (r.isIndel < 0) {
        cells.insert(cells.end(), {"-999", "-999", r.refText});
        return cells;
    }
    cells.insert(cells.end(), {std::to_string(r.allele1), std::to_string(r.allele2), r.refText, r.altText, r.acText,
                               r.mleafText, r.ruText});
    for (int i = 0; i < DNAModelData::kFeatureCount; ++i) values.push_back(data.featureValue(r, i));
    return cells;
}

struct Config {
    uint64_t version;
    const char* mirror;  // null: the version's default
    int mirrorMode;
};

class DNAModelFixture : public ::testing::TestWithParam<Config> {};

TEST_P(DNAModelFixture, RowsMatchIndependentRecomputation) {
    const Config config = GetParam();
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    const std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/scripts/gen_dnamodel_fixture.py --rows " +
                            std::to_string(config.version) + " " + std::to_string(config.mirrorMode);
    const std::vector<std::string> expected = testutil::lines(testutil::runOutput(cmd));
    ASSERT_GT(expected.size(), 2000u) << cmd;

    vmodeltest::VcfText text(testutil::readFile(vmodeltest::fixturePath("dnamodel.vcf")));
    DNAModelData data;
    std::map<std::string, std::string> params;
    if (config.mirror) params["mirror"] = config.mirror;
    data.configure(config.version, params, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    ASSERT_EQ(data.mirrorMode, config.mirrorMode);

    // One batch per contig; the output in file order, mirror copies behind.
    struct Out {
        std::string contig;
        int pos;
        int batch;  // -1: not extracted, in `skipped`
        size_t index;
    };
    std::vector<std::vector<Record>> batches;
    std::vector<std::string> batchContig;
    std::vector<Record> skipped;
    std::vector<Out> order;
    for (const VCFCache::Event& event : text.events) {
        VariantContext vc;
        VariantGetter getter(&event, &text.header, &vc);
        if (batchContig.empty() || batchContig.back() != vc.chrom) {
            batches.emplace_back();
            batchContig.push_back(vc.chrom);
        }
        Record r;
        data.extractRecord(getter, &text.header, r);
        if (r.isIndel < 0) {
            order.push_back({vc.chrom, vc.pos, -1, skipped.size()});
            skipped.push_back(r);
            continue;
        }
        std::vector<Record>& batch = batches.back();
        order.push_back({vc.chrom, vc.pos, int(batches.size() - 1), batch.size()});
        batch.push_back(r);
        if (data.mirrorRecord(getter, &text.header, r)) {
            order.push_back({vc.chrom, vc.pos, int(batches.size() - 1), batch.size()});
            batch.push_back(r);
        }
    }
    for (std::vector<Record>& batch : batches) {
        DNAModelData::markDbPresent(batch, 1);
        data.addNeighborFeatures(batch);
        for (Record& r : batch) data.encodeRecord(r);
    }

    ASSERT_EQ(order.size(), expected.size());
    int failures = 0;
    std::vector<double> values;
    for (size_t i = 0; i < order.size() && failures < 20; ++i) {
        const Out& o = order[i];
        const Record& r = o.batch < 0 ? skipped[o.index] : batches[size_t(o.batch)][o.index];
        const std::vector<std::string> ours = ourCells(data, o.contig, o.pos, r, values);
        const std::vector<std::string> theirs = splitTabs(expected[i]);
        ASSERT_EQ(theirs.size(), ours.size() + values.size()) << expected[i];
        for (size_t c = 0; c < ours.size(); ++c)
            if (ours[c] != theirs[c]) {
                ADD_FAILURE() << "line " << i << " cell " << c << ": ours \"" << ours[c] << "\", expected \""
                              << theirs[c] << "\"\n  " << expected[i].substr(0, 200);
                ++failures;
            }
        for (size_t k = 0; k < values.size(); ++k) {
            const double want = std::strtod(theirs[ours.size() + k].c_str(), nullptr);
            if (!close(values[k], want, k == kFS ? 1e-10 : 1e-12)) {
                ADD_FAILURE() << "line " << i << " (" << o.contig << ":" << r.pos + 1 << ") feature "
                              << data.catalogue[k] << ": ours " << values[k] << ", expected "
                              << theirs[ours.size() + k];
                ++failures;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, DNAModelFixture,
                         ::testing::Values(Config{20240331, nullptr, 2}, Config{20240330, "1", 1},
                                           Config{20220101, nullptr, 0}),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             return "v" + std::to_string(info.param.version) + "_mirror" +
                                    std::to_string(info.param.mirrorMode);
                         });

}  // namespace
