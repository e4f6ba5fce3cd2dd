// The Genotyper's options: accepted values and the exact error texts, built
// over the pileup fixture (reference and reads) or without inputs.
#include <gtest/gtest.h>

#include <getopt.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/bam/BamHandle.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "algo/vcall/Genotyper.h"
#include "GenotyperTestHarness.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Builds Genotypers from command-line words and checks what the option parser accepts, refuses and
// prints. Tests hand their words to build(), which imitates a program's argv and returns either
// the finished object or a null pointer with the error text. Most cases share the one input set of
// full(); the tests of missing inputs and of help make their own sets, because they change which
// inputs exist or the mode in the context. getopt's position is global to the process, so it is
// rewound before every parse.
struct Inputs : gttest::FixtureInputs {
    Inputs(bool reference, bool reads) : FixtureInputs(reference, reads) {
        if (!reference && !reads) ctx.mode = MODE_NON_TRAVERSAL;
    }

    // Builds the algo from the words after the algo name; the error text
    // or "" in err.
    std::unique_ptr<Genotyper> build(std::vector<std::string> words, std::string& err) {
        // getopt starts at index 1, so the algo name has to fill slot 0. The insert also comes
        // before any pointer is taken, since it can move the strings.
        words.insert(words.begin(), "Genotyper");
        std::vector<char*> argv;
        // The loop variable is a reference, so the pointers lead into words itself, which lives
        // until build() returns. An empty word still gives a valid pointer to its terminator,
        // which lets cases pass "" as a value.
        for (std::string& w : words) argv.push_back(&w[0]);
        // Like main's argv, the array ends in a null pointer that the count leaves out: three
        // words give an argc of 4 with the name, and five slots.
        argv.push_back(nullptr);
        // Without this a second parse in the same process would start where the previous one
        // stopped and skip options.
        optind = 1;
        // Callers reuse one string for several builds, so text from an earlier refusal must not
        // survive a success.
        err.clear();
        try {
            // Parsing happens in the constructor, so a refusal arrives as an exception. One not
            // derived from Exception passes through and fails the test.
            return std::unique_ptr<Genotyper>(new Genotyper(ctx, int(words.size()), argv.data()));
        } catch (const Exception& e) {
            err = e.what();
        }
        return nullptr;
    }
};

// Made on the first call and then kept, so the fixture files are opened once for all cases that
// need both reference and reads. Cases must not change its context, or later ones would see the
// change.
Inputs& full() {
    static Inputs in(true, true);
    return in;
}

}  // namespace

TEST(GenotyperOptions, ErrorTexts) {
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    // Repeated --phmm_param values are joined with commas before being judged, so "" followed by
    // indelGOP=40 becomes ",indelGOP=40", whose empty first item is refused. A value can also fail
    // at a later stage: 50.5 is a well-formed number, so it gets the settings text rather than the
    // format text. The twenty-digit ploidy is too big for 64 bits and still has to be reported as
    // out of range, with its digits unchanged.
    const Case cases[] = {
        {{"--var_type", "MNP", "o.vcf"}, "Error: Genotyper: --var_type value MNP is not one of snp, indel, both, all\n"},
        {{"--emit_mode", "gvcf", "o.vcf"}, "Error: Genotyper: --emit_mode value gvcf is not one of variant, confident, all\n"},
        {{"--genotype_model", "exact", "o.vcf"}, "Error: Genotyper: --genotype_model value exact is not one of coalescent, multinomial\n"},
        {{"--min_base_qual", "-1", "o.vcf"}, "Error: Genotyper: --min_base_qual value -1 is not in [0, 255]\n"},
        {{"--min_base_qual", "256", "o.vcf"}, "Error: Genotyper: --min_base_qual value 256 is not in [0, 255]\n"},
        {{"--min_base_qual", "12x", "o.vcf"}, "Error: Genotyper: invalid min_base_qual 12x\n"},
        {{"--min_base_qual", "", "o.vcf"}, "Error: Genotyper: invalid min_base_qual \n"},
        {{"--cap_base_qual", "2", "o.vcf"}, "Error: Genotyper: --cap_base_qual value 2 is not 0 or 1\n"},
        {{"--ploidy", "0", "o.vcf"}, "Error: Genotyper: --ploidy value 0 is not in [1, 32]\n"},
        {{"--ploidy", "33", "o.vcf"}, "Error: Genotyper: --ploidy value 33 is not in [1, 32]\n"},
        {{"--ploidy", "2.5", "o.vcf"}, "Error: Genotyper: invalid ploidy 2.5\n"},
        {{"--ploidy", "99999999999999999999", "o.vcf"}, "Error: Genotyper: --ploidy value 99999999999999999999 is not in [1, 32]\n"},
        {{"--phmm_param", "indelGOP", "o.vcf"}, "Error: Genotyper: invalid phmm_param format indelGOP\n"},
        {{"--phmm_param", "indelGOP=", "o.vcf"}, "Error: Genotyper: invalid phmm_param format indelGOP=\n"},
        {{"--phmm_param", "indelGOP=40,,indelGCP=10", "o.vcf"},
         "Error: Genotyper: invalid phmm_param format indelGOP=40,,indelGCP=10\n"},
        {{"--phmm_param", "indelGOP=40", "--phmm_param", "indelGCP=4x", "o.vcf"},
         "Error: Genotyper: invalid phmm_param format indelGOP=40,indelGCP=4x\n"},
        {{"--phmm_param", "indelGOP=500", "o.vcf"},
         "Error: Genotyper: --phmm_param key indelGOP value 500 is not in [0, 127]\n"},
        {{"--phmm_param", "indelGOP=50.5", "o.vcf"}, "Error: Genotyper: invalid phmm_param settings indelGOP=50.5\n"},
        {{"--phmm_param", "", "--phmm_param", "indelGOP=40", "o.vcf"},
         "Error: Genotyper: invalid phmm_param format ,indelGOP=40\n"},
        {{"--phmm_param", "", "o.vcf"},
         "Error: Genotyper: empty phmm_param value, expected key=value items for the pair HMM\n"},
        {{"--sample", "", "o.vcf"}, "Error: Genotyper: empty sample value, expected sample names separated by commas\n"},
        {{"--call_conf", "abc", "o.vcf"}, "Error: Genotyper: Invalid call_conf value abc\n"},
        {{"--call_conf", "0x10", "o.vcf"}, "Error: Genotyper: Invalid call_conf value 0x10\n"},
        {{"--call_conf", " 5", "o.vcf"}, "Error: Genotyper: Invalid call_conf value  5\n"},
        {{"--bogus", "o.vcf"}, "Genotyper: unknown option"},
        {{"--ploidy"}, "Genotyper: unknown option"},
        {{}, "Genotyper: missing output file"},
        {{"a.vcf", "b.vcf"}, "Genotyper: extra argument after output"},
        {{"--merge", "o.vcf", "p.vcf"}, "Genotyper: --merge must not have input reference or bam files"},
        // The refusal names what was asked and what the input holds.
        {{"--sample", "S1,S1", "o.vcf"},
         "Genotyper: invalid sample list: sample S1 is given twice (the input holds the samples S1, S2)"},
        {{"--sample", "S3", "o.vcf"},
         "Genotyper: invalid sample list: sample S3 is not in the input (the input holds the samples S1, S2)"},
        {{"--annotation", "NoSuchKey", "o.vcf"}, "Genotyper: unknown annotations"},
    };
    for (const Case& c : cases) {
        std::string err;
        auto a = full().build(c.words, err);
        // The whole text is compared, including the prefix and final newline that some messages
        // have and others lack. The message guards against the case with no words, where words[0]
        // would not exist.
        EXPECT_EQ(err, c.error) << c.words.size() << " words, first " << (c.words.empty() ? "" : c.words[0]);
        EXPECT_FALSE(a);
    }
    // For this option the test requires just that the error mentions its name, leaving the rest of
    // the wording free.
    std::string err;
    full().build({"--read_flag_mask", "drop=nonsense", "o.vcf"}, err);
    EXPECT_NE(err.find("read_flag_mask"), std::string::npos) << err;
}

TEST(GenotyperOptions, MissingInputs) {
    struct Case {
        bool reference, reads;
        std::vector<std::string> words;
        const char* error;
    };
    // Without --merge the text names whichever input is absent. With --merge the rule turns round:
    // inputs are refused, and at least one partial file must follow the output.
    const Case cases[] = {
        {false, true, {"o.vcf"}, "Error: Genotyper: Missing reference"},
        {true, false, {"o.vcf"}, "Error: Genotyper: Missing bam input"},
        {false, false, {"o.vcf"}, "Error: Genotyper: Missing reference and bam input"},
        {false, false, {"--merge", "o.vcf"}, "Genotyper: no partial files for merge"},
        {true, false, {"--merge", "o.vcf", "a.vcf"}, "Genotyper: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        Inputs in(c.reference, c.reads);
        // The constructor picks the non-traversal mode just when both inputs are absent; this row
        // has reads, so it is set to traversal explicitly.
        if (!c.reference && c.reads) in.ctx.mode = MODE_TRAVERSAL;
        std::string err;
        in.build(c.words, err);
        EXPECT_EQ(err, c.error);
    }
    // merge mode with partial files builds nothing else
    Inputs none(false, false);
    std::string err;
    // The first plain word is the output and the later ones are the partial files. Ploidy and
    // sample are accepted here although there is no input to check X against.
    auto a = none.build({"--merge", "--ploidy", "3", "--sample", "X", "o.vcf", "a.vcf", "b.vcf"}, err);
    EXPECT_EQ(err, "");
    ASSERT_TRUE(a);
    // The zero shows that the genotype table was left unfilled despite --ploidy 3.
    EXPECT_EQ(a->table.genotypes, 0);
    EXPECT_FALSE(a->phmm);
    EXPECT_TRUE(bool(a->mergeHook));
}

TEST(GenotyperOptions, AcceptedValues) {
    // The numbers in a row follow this field order. varType acts as a bit set: snp is 1, indel is
    // 2, and both or all gives 3. Rows that leave an option out pin its default, such as 17 for
    // minBaseQual, and mixed-case words show that case is ignored.
    struct Case {
        std::vector<std::string> words;
        uint32_t varType;
        int emitMode, minBaseQual, capBaseQual, ploidy, model;
    };
    const Case cases[] = {
        {{"--ploidy", "1", "o.vcf"}, 1, 0, 17, 1, 1, 0},
        {{"--ploidy", "1", "--var_type", "both", "o.vcf"}, 3, 0, 17, 1, 1, 0},
        {{"--ploidy", "1", "--var_type", "All", "o.vcf"}, 3, 0, 17, 1, 1, 0},
        {{"--ploidy", "1", "--var_type", "SnP", "o.vcf"}, 1, 0, 17, 1, 1, 0},
        {{"--ploidy", "1", "--var_type", "indel", "o.vcf"}, 2, 0, 17, 1, 1, 0},
        {{"--ploidy", "1", "--emit_mode", "ALL", "o.vcf"}, 1, 2, 17, 1, 1, 0},
        {{"--ploidy", "1", "--emit_mode", "confident", "o.vcf"}, 1, 1, 17, 1, 1, 0},
        {{"--ploidy", "1", "--genotype_model", "MULTINOMIAL", "o.vcf"}, 1, 0, 17, 1, 1, 1},
        {{"--ploidy", "1", "--min_base_qual", "0", "o.vcf"}, 1, 0, 0, 1, 1, 0},
        {{"--ploidy", "1", "--min_base_qual", "255", "--cap_base_qual", "0", "o.vcf"}, 1, 0, 255, 0, 1, 0},
        {{"--ploidy", "3", "o.vcf"}, 1, 0, 17, 1, 3, 0},
    };
    for (const Case& c : cases) {
        std::string err;
        auto a = full().build(c.words, err);
        ASSERT_TRUE(a) << err;
        EXPECT_EQ(a->opts.varType, c.varType);
        EXPECT_EQ(a->emitMode, c.emitMode);
        EXPECT_EQ(a->opts.minBaseQual, c.minBaseQual);
        EXPECT_EQ(a->opts.capBaseQual, c.capBaseQual);
        EXPECT_EQ(a->opts.ploidy, c.ploidy);
        EXPECT_EQ(a->genotypeModel, c.model);
        // The table holds its own copy of ploidy and minimum quality, which must agree with the
        // options.
        EXPECT_EQ(a->table.ploidy, c.ploidy);
        EXPECT_EQ(a->table.minBaseQual, c.minBaseQual);
        EXPECT_EQ(a->opts.readFlagMask, 0x370704u);
        EXPECT_EQ(a->outputPath, "o.vcf");
    }
    std::string err;
    auto a = full().build({"--ploidy", "1", "--phmm_param", "indelGOP=40", "--phmm_param", "indelGCP=12", "--sample",
                           "S2,S1", "o.vcf"},
                          err);
    ASSERT_TRUE(a) << err;
    EXPECT_EQ(a->opts.phmmParam, "indelGOP=40,indelGCP=12");
    // The order given to --sample is kept, not the order in the input.
    EXPECT_EQ(a->sampleNames, (std::vector<std::string>{"S2", "S1"}));
    // Entries are positions in sampleNames: with S2 listed first, read group 0 maps to 1, which is
    // S1, and read group 1 maps to 0.
    EXPECT_EQ(a->readGroupSample, (std::vector<int>{1, 0}));
    // One copy over four bases leaves four genotypes, one for each base.
    EXPECT_EQ(a->table.genotypes, 4);
    EXPECT_TRUE(a->phmm);
    // an empty last occurrence leaves a trailing comma, which ends the text
    a = full().build({"--ploidy", "1", "--phmm_param", "indelGOP=40", "--phmm_param", "", "o.vcf"}, err);
    ASSERT_TRUE(a) << err;
    EXPECT_EQ(a->opts.phmmParam, "indelGOP=40,");
    // ploidy 3: twenty genotypes over four bases and no pair vectors
    a = full().build({"--ploidy", "3", "o.vcf"}, err);
    ASSERT_TRUE(a) << err;
    // Order does not matter and bases may repeat, so the count is (4+3-1) choose 3, which is 20.
    EXPECT_EQ(a->table.genotypes, 20);
    EXPECT_FALSE(a->table.hasPairs());
}

TEST(GenotyperOptions, PhmmParamItems) {
    struct Case {
        const char* text;
        bool ok;
        std::map<std::string, double> want;
    };
    // A repeated key keeps its last value, an empty key is allowed, and one trailing comma is
    // ignored. An empty item elsewhere, or a value that is missing, blank or followed by other
    // characters, fails the whole text.
    const Case cases[] = {
        {"a=1", true, {{"a", 1}}},
        {"a=1,b=2.5", true, {{"a", 1}, {"b", 2.5}}},
        {"a=1,a=3", true, {{"a", 3}}},
        {"=4", true, {{"", 4}}},
        {"a=1,", true, {{"a", 1}}},
        {"a", false, {}},
        {"a=", false, {}},
        {"a=1,,b=2", false, {}},
        {",a=1", false, {}},
        {"a=4x", false, {}},
        {"a= ", false, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, double> got;
        // The static parser is called directly, so key names and ranges play no part: "a" would do
        // as well as indelGOP.
        EXPECT_EQ(Genotyper::parsePhmmParams(c.text, got), c.ok) << c.text;
        // After a failure the map's content is left unchecked, so callers should not rely on it.
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
}

TEST(GenotyperOptions, HelpModeChecksNothing) {
    Inputs in(false, false);
    // Set after construction, because the constructor has already chosen the non-traversal mode
    // for empty inputs.
    in.ctx.mode = MODE_HELP;
    std::string err;
    // Capture has to begin before the build, since the usage text is printed while the constructor
    // runs.
    testing::internal::CaptureStderr();
    // No words at all would be refused as a missing output file in the other modes tested; here it
    // must succeed.
    auto a = in.build({}, err);
    const std::string help = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a) << err;
    EXPECT_TRUE(a->modeMask & (1u << 31));
    // rfind with position 0 can match at the start alone, so this checks that the help begins with
    // the text, where find would accept it further down.
    EXPECT_EQ(help.rfind("Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n",
                         0),
              0u)
        << help;
    EXPECT_NE(help.find("Sample ploidy\n                        Costly at 32: every genotype of 32 copies is weighed\n"
                        "                        with the other costly options at their ends:\n"
                        "                        up to 500 times as long (default: 2)\n"),
              std::string::npos)
        << help;
    // Every row says what it does.
    EXPECT_NE(help.find("\n      --cap_base_qual   Cap a base's quality"), std::string::npos) << help;
    // The leading newline and indent tie the match to the start of an option's row, so a mention
    // of --merge inside another description does not count.
    EXPECT_NE(help.find("\n      --merge           Merge the partial VCFs"), std::string::npos) << help;
}
