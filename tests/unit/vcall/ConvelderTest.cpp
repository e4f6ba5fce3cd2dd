// The joint genotyper's header merge on small gVCFs: samples and their
// ploidies from the first record's GT, the model-likelihood flags, and the
// same result with and without the task pool.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/convelder/Convelder.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "GenotyperTestHarness.h"
#include "../../support/TestUtil.h"

namespace {

// A bgzipped, indexed gVCF on contig gt1 of the pileup fixture.
std::string writeGvcf(testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& samples,
                      const std::string& format, const std::vector<std::string>& values, bool model = false) {
    // Each entry of values is the FORMAT column of the sample at the same place in samples, so
    // both need the same length.
    std::string path = dir.file(name + ".g.vcf");
    std::ofstream f(path);
    f << "##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description=\"any\">\n"
         "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
         "##INFO=<ID=END,Number=1,Type=Integer,Description=\"end\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
         "##contig=<ID=gt1,length=4000>\n";
    if (model) f << "##QuorvaneModelID=m1\n##FORMAT=<ID=ML,Number=G,Type=Integer,Description=\"ML\">\n";
    f << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const auto& s : samples) f << '\t' << s;
    // The single record is a reference block over positions 1 to 10, and its GT values are what
    // the ploidies are read from.
    f << "\ngt1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=10\t" << format;
    for (const auto& v : values) f << '\t' << v;
    f << '\n';
    // Flushes the text to disk before bgzip reads it. bgzip then replaces the plain file with the
    // .gz, which is why the returned path has that suffix.
    f.close();
    testutil::runOutput("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
    return path + ".gz";
}

std::unique_ptr<Convelder> build(gttest::FixtureInputs& in, std::vector<std::string> args) {
    // The program name goes in before the pointers are taken, since an insert can move the
    // strings. The pointers lead into this by-value args and die when build returns.
    args.insert(args.begin(), "Convelder");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    // Makes getopt start afresh; otherwise a second build in the same process would go on from
    // where the last one stopped.
    optind = 0;
    return std::make_unique<Convelder>(in.ctx, int(argv.size()), argv.data());
}

}  // namespace

TEST(Convelder, SamplesAndPloidiesFromTheFirstRecord) {
    QV_NEED(testutil::haveTool("bgzip") && testutil::haveTool("tabix"), "bgzip and tabix");
    testutil::TempDir dir;
    const std::string a = writeGvcf(dir, "a", {"A1", "A2", "A3"}, "GT:GQ", {"0|1:40", "1:40", ".:40"});
    const std::string b = writeGvcf(dir, "b", {"B1"}, "GT", {"0/0/1"});
    // No GT in the FORMAT at all, the case in which the ploidy falls back to 2.
    const std::string c = writeGvcf(dir, "c", {"C1"}, "GQ", {"40"});
    for (int workers : {0, 3}) {
        gttest::FixtureInputs in(true, false);
        // Declared after in and before algo, so algo is destroyed first, then the pool, then the
        // context that points to it.
        std::unique_ptr<thread_coop> pool;
        if (workers) {
            pool.reset(new thread_coop());
            for (int i = 0; i < workers; ++i) pool->startWorker([] {});
            in.ctx.pool = pool.get();
        }
        auto algo = build(in, {"-v", a, "-v", b, "-v", c, dir.file("out.vcf.gz")});
        algo->mergeVCFHeaders();
        EXPECT_EQ(algo->sampleNames, (std::vector<std::string>{"A1", "A2", "A3", "B1", "C1"})) << workers;
        // In order: 0|1 gives 2, a lone 1 gives 1, a lone dot gives 1, 0/0/1 gives 3, and the file
        // without GT gives 2.
        EXPECT_EQ(algo->ploidies, (std::vector<int>{2, 1, 1, 3, 2})) << workers;
        // Input 1 is file b; its only sample comes after the three of a, so its merged index is 3.
        EXPECT_EQ(algo->inputSamples[1], (std::vector<int>{3})) << workers;
        EXPECT_FALSE(algo->param.model_likelihoods);
        EXPECT_TRUE(algo->header.samples.empty());
        size_t pos = 0;
        EXPECT_EQ(algo->header.findDef("ALT", "NON_REF", pos), nullptr);
        // pos is set back to 0 inside the call so that this search starts from the top, whatever
        // findDef left in it.
        EXPECT_EQ(algo->header.getMeta("GVCFBlock0-20", pos = 0), nullptr);
        // PL is among the fixer keys for plain inputs; the next test shows model inputs dropping
        // it.
        EXPECT_TRUE(algo->fixerKeys.count("PL"));
    }
}

TEST(Convelder, ModelLikelihoodFlags) {
    QV_NEED(testutil::haveTool("bgzip") && testutil::haveTool("tabix"), "bgzip and tabix");
    testutil::TempDir dir;
    const std::string m1 = writeGvcf(dir, "m1", {"M1"}, "GT", {"0/0"}, true);
    const std::string m2 = writeGvcf(dir, "m2", {"M2"}, "GT", {"0/0"}, true);
    gttest::FixtureInputs in(true, false);
    auto algo = build(in, {"-v", m1, "-v", m2, dir.file("out.vcf.gz")});
    algo->mergeVCFHeaders();
    EXPECT_TRUE(algo->param.model_likelihoods);
    EXPECT_FALSE(algo->fixerKeys.count("PL"));
    // Same two model inputs, but naming PL as an annotation keeps it among the fixer keys.
    auto requested = build(in, {"--annotation", "PL", "-v", m1, "-v", m2, dir.file("out2.vcf.gz")});
    requested->mergeVCFHeaders();
    EXPECT_TRUE(requested->fixerKeys.count("PL"));
    EXPECT_FALSE(algo->checkModelFlags({}));
    EXPECT_FALSE(algo->checkModelFlags({0, 0}));
    EXPECT_TRUE(algo->checkModelFlags({1, 1}));
    // Inputs must agree: all flags 1 gives true, all 0 or none gives false, and a mix is refused
    // with an exception.
    EXPECT_THROW(algo->checkModelFlags({1, 0}), InvalidArgument);
}
