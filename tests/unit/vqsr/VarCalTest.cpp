/*
 * Drives the VarCal algorithm object through its command line and then calls its stages one at a
 * time. A fixture builds a small indexed VCF and the required options; tests then replace the
 * object's datums with hand-made ones and run annotation transforms, normalisation or VCF output
 * on them. Stages that use random numbers are compared with a generator brought to the same state,
 * so the number and order of draws are part of what is checked. The shuffle is tested by itself
 * against a plain loop.
 */
#include "algo/vqsr/VarCal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFIndexing.h"

namespace {

const char* kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n"
    "##contig=<ID=chr3,length=13502>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// ctx points at ref, and VarCal is built from ctx, so a Fixture must outlive the objects it
// builds.
struct Fixture {
    testutil::TempDir dir{"varcaltest"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    AlgoContext ctx;
    std::string calls;

    Fixture() {
        ctx.reference = &ref;
        const std::string plain = dir.write("calls.vcf", std::string(kHeader) + "chr1\t100\t.\tA\tG\t50\tPASS\tQD=3\n");
        calls = dir.file("calls.vcf.gz");
        // Makes the compressed, indexed file that the options refer to; the plain text serves only
        // as its source.
        indexVcfFile("test", nullptr, plain.c_str(), calls.c_str());
    }

    // VarCal with the given options after the required ones.
    std::unique_ptr<VarCal> build(std::vector<std::string> options, const std::string& out = "recal.vcf.gz") {
        std::vector<std::string> args = {"VarCal", "--vcf", calls, "--resource", calls, "--resource_param",
                                         "self,training=true,truth=true", "--tranches_file", dir.file("t.tranches")};
        args.insert(args.end(), options.begin(), options.end());
        // The output path is the one positional argument and goes last, after the test's options.
        args.push_back(dir.file(out));
        std::vector<char*> argv;
        // args must be complete before this loop, since a later push_back could move the strings
        // and leave argv dangling. The pointers are valid only until build returns.
        for (std::string& s : args) argv.push_back(&s[0]);
        // Ends the array with a null as main's argv does; the count passed on leaves it out.
        argv.push_back(nullptr);
        return std::make_unique<VarCal>(ctx, int(args.size()), argv.data());
    }
};

// The algo's generator after seeding: setSeed, then 801 steps.
JavaUtil::Random seeded(int64_t seed) {
    JavaUtil::Random r;
    r.setSeed(seed);
    // The values are thrown away; what counts is the state. Changing the number of steps would
    // shift the draws that the transform test expects.
    for (int i = 0; i < 801; ++i) r.next(1);
    return r;
}

// Leaves the missing flags empty, so a test that normalises has to fill them in itself.
VariantDatum datum(std::vector<double> values, bool training = false) {
    VariantDatum d;
    d.values = std::move(values);
    d.training = training;
    return d;
}

TEST(VarCal, OptionDefaultsAndParsing) {
    Fixture f;
    testing::internal::CaptureStderr();
    auto indel = f.build({"--annotation", "QD", "--var_type", "indel"});
    auto both = f.build({"--annotation", "QD", "--annotation", "qd", "--var_type", "Both", "--srand", "16",
                         "--ignore_input_filters", "LowQual,.,q10", "--ignore_input_filters", "."});
    const std::string err = testing::internal::GetCapturedStderr();
    // The default number of Gaussians depends on the variant type: 4 for indel, 8 for Both.
    EXPECT_EQ(err, "maxGaussians = 4\nmaxGaussians = 8\n");
    EXPECT_EQ(indel->params.max_gaussians, 4);
    EXPECT_EQ(indel->varType, 2);
    EXPECT_EQ(indel->varTypeText, "indel");
    EXPECT_EQ(both->varType, 3);
    EXPECT_EQ(both->seed, 16);
    // Names that differ only in case are kept as separate annotations, in the order given.
    EXPECT_EQ(both->annotations, (std::vector<std::string>{"QD", "qd"}));
    // The option splits on commas and adds up when repeated; a lone dot, the VCF sign for no
    // value, is dropped.
    EXPECT_EQ(both->ignoredFilters, (std::set<std::string>{"LowQual", "q10"}));
    EXPECT_EQ(both->commandLine.front(), '"');
    EXPECT_NE(both->commandLine.find(" --algo VarCal --vcf "), std::string::npos);
}

TEST(VarCal, AnnotationTransforms) {
    Fixture f;
    testing::internal::CaptureStderr();
    auto vc = f.build({"--annotation", "fs", "--annotation", "MQ", "--max_mq", "60", "--srand", "5"});
    // The FS values cover zero, a clear non-zero, NaN and just below zero. The MQ values cover the
    // cap, a value above it, the middle and just below the cap.
    vc->datums = {datum({0.0, 60.0}), datum({0.5, 61.0}), datum({NAN, 30.0}), datum({-0.004, 59.995})};
    vc->transformAnnotations();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("maximum values of MQ in the vcf files is 61.000000, bigger than --max_mq 60.000000\n"),
              std::string::npos);
    JavaUtil::Random g = seeded(5);
    // With --max_mq 60 the transform is log((MQ + 0.01) / (60.01 - MQ)). At 60 that is log(6001),
    // about 8.70; the 0.01 keeps the divisor above zero.
    const double cap = std::log(60.01 / 0.01);
    // Draws go datum by datum and, within one, annotation by annotation, and only jittered values
    // take one: FS then MQ of the first datum, then FS of the last.
    const double fs0 = 0.01 * g.nextGaussian();
    const double mq0 = cap + 0.05 * g.nextGaussian();
    EXPECT_EQ(vc->datums[0].values[0], fs0);
    EXPECT_NEAR(vc->datums[0].values[1], mq0, 1e-9);
    // Makes sure that the jitter is really there and the near comparison above did not pass on the
    // bare cap.
    EXPECT_GT(std::fabs(mq0 - cap), 1e-6);
    EXPECT_EQ(vc->datums[1].values[0], 0.5);
    // 61 is above 60.01, so the logarithm's argument is negative and the result is NaN; the
    // warning on stderr tells the user.
    EXPECT_TRUE(std::isnan(vc->datums[1].values[1]));
    EXPECT_TRUE(std::isnan(vc->datums[2].values[0]));
    // 30 is the midpoint: 30.01 / 30.01 = 1, whose logarithm is 0.
    EXPECT_NEAR(vc->datums[2].values[1], 0.0, 1e-12);
    const double fs3 = -0.004 + 0.01 * g.nextGaussian();
    EXPECT_EQ(vc->datums[3].values[0], fs3);
    // Below the cap by more than 0.01 after the logit: no jitter.
    EXPECT_DOUBLE_EQ(vc->datums[3].values[1], std::log((59.995 + 0.01) / (60.01 - 59.995)));

    // Without a cap only near-zero MQ values are jittered.
    testing::internal::CaptureStderr();
    auto plain = f.build({"--annotation", "MQ", "--srand", "5"});
    testing::internal::GetCapturedStderr();
    plain->datums = {datum({0.0}), datum({30.0})};
    plain->transformAnnotations();
    JavaUtil::Random h = seeded(5);
    // MQ stays on its own scale here, and the value at zero takes the first draw after seeding.
    EXPECT_EQ(plain->datums[0].values[0], 0.05 * h.nextGaussian());
    EXPECT_EQ(plain->datums[1].values[0], 30.0);
}

TEST(VarCal, NormalizeOutliersAndOrder) {
    Fixture f;
    testing::internal::CaptureStderr();
    auto vc = f.build({"--annotation", "A", "--annotation", "B", "--std_thresh", "2"});
    testing::internal::GetCapturedStderr();
    // A: training mean 0, sigma 1, untrained values near it. B: training mean
    // 10, sigma 1; untrained values far off, so B goes first.
    vc->datums = {datum({-1, 9}, true), datum({1, 11}, true), datum({2, 12}), datum({2.0000001, 12}),
                  datum({NAN, 12})};
    for (VariantDatum& d : vc->datums) {
        // The datums bypass loading, so the flags that normalizeData relies on are derived from
        // the NaN values here.
        d.missing.assign(2, false);
        for (int k = 0; k < 2; ++k) d.missing[k] = std::isnan(d.values[k]);
    }
    JavaUtil::Random gen(9);
    vc->normalizeData(gen);
    // Values and flags are reordered together with the names, so from here on index 0 is B and
    // index 1 is A.
    EXPECT_EQ(vc->annotations, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(vc->mean, (std::vector<double>{10, 0}));
    // The spread divides by n: for A, (1 + 1) / 2 = 1. Dividing by n - 1 would give about 1.41.
    EXPECT_EQ(vc->sigma, (std::vector<double>{1, 1}));
    EXPECT_EQ(vc->datums[2].values[1], 2.0);
    // Both annotations of this datum sit 2 sigma away (A: 2 / 1, B: (12 - 10) / 1), and the
    // comparison with the threshold is strict.
    EXPECT_FALSE(vc->datums[2].outlier);  // exactly the threshold
    EXPECT_TRUE(vc->datums[3].outlier);   // just above it
    EXPECT_TRUE(vc->datums[4].missing[1]);
    EXPECT_FALSE(vc->datums[4].missing[0]);
    EXPECT_LT(std::fabs(vc->datums[4].values[1]), 1.0);  // 0.1 * a Gaussian draw
}

TEST(VarCal, NormalizeErrors) {
    Fixture f;
    const struct {
        std::vector<VariantDatum> data;
        const char* message;
    } cases[] = {
        {{datum({1, NAN}, true), datum({2, NAN}, true), datum({2, 5})},
         "There is no training data for annotation B for var_type SNP. Please remove B from annotations"},
        {{datum({1, 4}, true), datum({2, 4}, true)},
         "Training data is constant for annotation B for var_type SNP. Please remove B from annotations"},
    };
    // A has usable training data in both cases, so the error must name B. In the first case B does
    // have a value, 5, but on a datum outside the training set, which does not count. In the
    // second the spread is 0 and could not serve as a divisor.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto vc = f.build({"--annotation", "A", "--annotation", "B"});
        testing::internal::GetCapturedStderr();
        vc->datums = c.data;
        for (VariantDatum& d : vc->datums) {
            d.missing.assign(2, false);
            for (int k = 0; k < 2; ++k) d.missing[k] = std::isnan(d.values[k]);
        }
        JavaUtil::Random gen(1);
        try {
            vc->normalizeData(gen);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(VarCal, RecalibrationVcfLines) {
    Fixture f;
    testing::internal::CaptureStderr();
    auto vc = f.build({"--annotation", "QD", "--annotation", "FS"});
    testing::internal::GetCapturedStderr();
    // Runs before writeRecalVcf, as the writer needs what init sets up.
    vc->init();
    VariantDatum a = datum({0, 0});
    // Positions count from 0 here and from 1 in the file: 99 becomes 100, and END is 99 + 3 = 102.
    a.pos = 99;
    a.refLen = 3;
    a.contig = 0;
    a.bad = a.training = true;
    // Rounds to zero at four decimals but keeps its sign, so the file shows -0.0000.
    a.lod = -0.00004;
    VariantDatum b = datum({0, 0});
    b.pos = 4;
    b.refLen = 1;
    b.contig = 2;
    b.lod = 2.5;
    // An index into the annotations, so 1 gives FS. The first datum leaves it unset and is written
    // as NULL.
    b.culprit = 1;
    std::vector<Datum*> list = {&a, &b};
    vc->writeRecalVcf(list);
    // Output is staged, so the file has to be committed before it can be read under its final
    // name.
    ASSERT_TRUE(commitRunOutputs());
    const std::string text = testutil::runOutput("zcat " + f.dir.file("recal.vcf.gz"));
    EXPECT_NE(text.find("\nchr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=102;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;"
                        "VQSLOD=-0.0000;culprit=NULL\nchr3\t5\t.\tN\t<VQSR>\t.\t.\tEND=5;VQSLOD=2.5000;culprit=FS\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("##INFO=<ID=VQSLOD,Number=1,Type=Float,"), std::string::npos);
    EXPECT_NE(text.find("##reference=file://"), std::string::npos);
    EXPECT_TRUE(testutil::readFile(f.dir.file("recal.vcf.gz.tbi")).size() > 0);
}

TEST(VarCal, ShuffleDatums) {
    std::vector<VariantDatum> store(5);
    std::vector<Datum*> one = {&store[0]};
    JavaUtil::Random gen(3), copy(3);
    shuffleDatums(one.begin(), one.end(), gen);
    EXPECT_EQ(gen.nextDouble(), copy.nextDouble());  // no draw for one element
    std::vector<Datum*> all;
    for (VariantDatum& d : store) all.push_back(&d);
    std::vector<Datum*> expect = all;
    JavaUtil::Random g1(11), g2(11);
    shuffleDatums(all.begin(), all.end(), g1);
    // Position i swaps with one in 0 to i; since nextDouble is below 1, the index cannot pass i.
    // Five elements take four draws.
    for (size_t i = 1; i < expect.size(); ++i) std::swap(expect[i], expect[size_t(g2.nextDouble() * double(i + 1))]);
    EXPECT_EQ(all, expect);
}

}  // namespace
