// The training side of the DNA model: genotype counting, allele equality
// after reference padding, the label rules, the table names, the
// hyper-parameter file and the parameter sets built from it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"
#include "base/Exception.h"
#include "../../support/TestUtil.h"

namespace {

using Engine = DNAModelTrain::Engine;

// countAlleles gives two results and both are pinned: the returned slot count and the tally in the
// caller's vector. A missing slot still counts, so "./." returns 2 with nothing tallied. An allele
// index the record lacks returns 0, yet what was tallied before it stays: "0/3" with three alleles
// returns 0 and leaves {1, 0, 0}. The tally therefore means nothing until the return value has
// been checked.
TEST(DNAModelTrainLabels, CountAlleles) {
    struct Case {
        const char* text;
        size_t alleles;
        int slots;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"0/1", 2, 2, {1, 1}},   {"./.", 2, 2, {0, 0}},   {"1", 3, 1, {0, 1, 0}},   {"1/2", 3, 2, {0, 1, 1}},
        {"1|1", 2, 2, {0, 2}},   {".", 2, 1, {0, 0}},     {"0/3", 3, 0, {1, 0, 0}}, {"12/0", 3, 0, {0, 0, 0}},
        {"-1/0", 2, 0, {0, 0}},  {"2", 3, 1, {0, 0, 1}},  {"", 2, 0, {0, 0}},
        // Phased as unphased; a haploid call with its phase mark.
        {"0|1", 2, 2, {1, 1}},   {"1|2", 3, 2, {0, 1, 1}}, {"|1", 2, 1, {0, 1}},  {"0|3", 3, 0, {1, 0, 0}},
        {"0/99999999999", 2, 0, {1, 0}},
    };
    for (const Case& c : cases) {
        // The vector's size tells countAlleles how many alleles the record has, so it must be set
        // before the call.
        std::vector<int> counts(c.alleles, 0);
        EXPECT_EQ(Engine::countAlleles(c.text, counts), c.slots) << c.text;
        EXPECT_EQ(counts, c.counts) << c.text;
    }
    // Text that is no genotype gives -1, apart from the 0 for an index out of range. "0/1x" is
    // refused although two good indexes come before the stray letter.
    std::vector<int> counts(2, 0);
    EXPECT_EQ(Engine::countAlleles("A/1", counts), -1);
    EXPECT_EQ(Engine::countAlleles("0/1x", counts), -1);
}

// Two records match when extending the shorter REF and its ALT by the longer REF's extra bases
// makes them alike. AT>A against ATT>AT: T is added to both, A becomes AT, equal. AT>A against
// ATG>A: A becomes AG, which is not A. The mirrored pair checks that either side may be the
// shorter.
TEST(DNAModelTrainLabels, SameAlleleAfterPadding) {
    struct Case {
        const char *ref1, *alt1, *ref2, *alt2;
        bool equal;
    };
    const Case cases[] = {
        {"A", "G", "A", "G", true},        {"A", "G", "A", "T", false},
        {"AT", "A", "ATT", "AT", true},    {"ATT", "AT", "AT", "A", true},
        {"A", "AT", "AC", "ATC", true},    {"A", "AT", "AC", "AGC", false},
        {"AT", "A", "ATG", "A", false},    {"ACG", "A", "ACGT", "AT", true},
        {"A", "C", "AT", "CT", true},      {"A", "C", "AT", "CA", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Engine::sameAllele(c.ref1, c.alt1, c.ref2, c.alt2), c.equal)
            << c.ref1 << ">" << c.alt1 << " vs " << c.ref2 << ">" << c.alt2;
}

// For a diploid record the label is the number of copies of allele1, or 3 when the call holds one
// each of allele1 and allele2. So 2/2 gives 0 for alleles 1,2 and 2 for the mirror copy 2,1. For a
// haploid record it is 0, 1 or 2 for REF, allele1 or allele2. A missing call, or one whose slots
// differ from the ploidy, gives -1.
TEST(DNAModelTrainLabels, LabelFromCounts) {
    struct Case {
        const char* label;
        size_t alleles;
        int allele1, allele2, ploidy, expected;
    };
    const Case cases[] = {
        // A diploid 0/1 record (the second allele index is "none").
        {"1/1", 2, 1, 2, 2, 2},
        {"0/1", 2, 1, 2, 2, 1},
        {"0/0", 2, 1, 2, 2, 0},
        {"./.", 2, 1, 2, 2, -1},
        {"1", 2, 1, 2, 2, -1},  // a haploid label on a diploid record
        // A triallelic record and its mirror copy.
        {"1/2", 3, 1, 2, 2, 3},
        {"1/2", 3, 2, 1, 2, 3},
        {"2/2", 3, 1, 2, 2, 0},
        {"2/2", 3, 2, 1, 2, 2},
        {"0/2", 3, 1, 2, 2, 0},
        // Haploid, two ALT alleles.
        {"2", 3, 1, 2, 1, 2},
        {"1", 3, 1, 2, 1, 1},
        {"0", 3, 1, 2, 1, 0},
        {".", 3, 1, 2, 1, -1},
    };
    for (const Case& c : cases) {
        std::vector<int> counts(c.alleles, 0);
        const int n = Engine::countAlleles(c.label, counts);
        EXPECT_EQ(Engine::labelFromCounts(n, counts, c.allele1, c.allele2, c.ploidy), c.expected)
            << c.label << " alleles " << c.allele1 << "," << c.allele2;
    }
}

// The index is built from variant type, data split and weight flag. The last check ties kTables to
// that layout: its highest index must be the INDEL test weights.
TEST(DNAModelTrainTables, Names) {
    EXPECT_EQ(DNAModelTrain::tableSuffix(DNAModelTrain::tableIndex(0, 0, 0)), ".SNP.train");
    EXPECT_EQ(DNAModelTrain::tableSuffix(DNAModelTrain::tableIndex(0, 1, 1)), ".SNP.valid.weight");
    EXPECT_EQ(DNAModelTrain::tableSuffix(DNAModelTrain::tableIndex(1, 2, 0)), ".INDEL.test");
    EXPECT_EQ(DNAModelTrain::tableSuffix(DNAModelTrain::kTables - 1), ".INDEL.test.weight");
}

// An algo built in help mode: its file helpers without training inputs.
struct HelpAlgo {
    AlgoContext ctx;
    std::vector<std::string> words = {"DNAModelTrain", "out.model"};
    // Points into the strings of words, so words must not change once this is filled. Members are
    // destroyed in reverse order, so algo goes first, while ctx and argv still exist.
    std::vector<char*> argv;
    std::unique_ptr<DNAModelTrain> algo;
    HelpAlgo() {
        // The mode has to be in ctx before the constructor below receives it.
        ctx.mode = MODE_HELP;
        for (std::string& w : words) argv.push_back(&w[0]);
        algo.reset(new DNAModelTrain(ctx, int(argv.size()), argv.data()));
    }
};

std::string writeText(const std::string& name, const std::string& text) {
    const std::string path = testutil::processScratch(name);
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

TEST(DNAModelTrainHyperParams, SectionsOverrideTopLevel) {
    HelpAlgo h;
    // The text puts the SNP section ahead of the top-level learning_rate, so the override can't
    // depend on the order of the keys: SNP ends with 0.1 and INDEL with 0.2.
    h.algo->readHyperParams(writeText(
        "hyper.json", R"({"SNP": {"learning_rate": 0.1}, "num_trees": 2000, "learning_rate": 0.2, "max_depth": 3,
                          "INDEL": {"seed": "x"}})"));
    EXPECT_EQ(h.algo->snpHyperParams.at("num_trees"), "2000");
    EXPECT_EQ(h.algo->indelHyperParams.at("num_trees"), "2000");
    EXPECT_EQ(h.algo->snpHyperParams.at("learning_rate"), "0.1");
    EXPECT_EQ(h.algo->indelHyperParams.at("learning_rate"), "0.2");
    // Values are held as JSON text, so a string keeps its quotes.
    EXPECT_EQ(h.algo->indelHyperParams.at("seed"), "\"x\"");

    const auto snp = h.algo->modelParameters(0);
    EXPECT_EQ(snp.at("num_trees"), "2000");
    EXPECT_EQ(snp.at("learning_rate"), "0.1");
    EXPECT_EQ(snp.at("max_depth"), "-1");  // read, but not a training setting
    EXPECT_EQ(snp.at("num_threads"), "1");
    EXPECT_EQ(snp.at("label_column"), "0");
    const auto indel = h.algo->modelParameters(1);
    // The file's max_depth of 3 reaches neither set: SNP has -1 and INDEL 7.
    EXPECT_EQ(indel.at("max_depth"), "7");
    EXPECT_EQ(indel.at("reg_lambda"), "3");
    EXPECT_EQ(indel.at("seed"), "\"x\"");
    EXPECT_EQ(indel.at("learning_rate"), "0.2");
}

TEST(DNAModelTrainHyperParams, Checks) {
    HelpAlgo h;
    struct Case {
        const char* name;
        const char* value;
        bool valid;
    };
    // Values are JSON text, which is why a quoted 0.1 fails as a number. Many cases sit on an
    // edge: learning_rate takes 1 but not 0, bagging_freq takes 0, and num_trees stops at the
    // largest 32-bit int. The last three names pass with the values given here.
    const Case cases[] = {
        {"num_leaves", "0", false},        {"num_leaves", "21", true},        {"learning_rate", "1", true},
        {"learning_rate", "0", false},     {"learning_rate", "1.5", false},   {"learning_rate", "\"0.1\"", false},
        {"bagging_freq", "0", true},       {"bagging_freq", "-1", false},     {"num_trees", "0", false},
        {"num_trees", "2147483647", true}, {"num_trees", "2147483648", false}, {"num_trees", "12abc", false},
        {"early_stopping_round", "x", false}, {"feature_fraction", "0.6", true}, {"bagging_fraction", "0", false},
        {"seed", "\"anything\"", true},    {"max_depth", "3", true},          {"other", "-5", true},
    };
    for (const Case& c : cases) {
        std::unordered_map<std::string, std::string> params = {{c.name, c.value}};
        if (c.valid) {
            EXPECT_NO_THROW(h.algo->checkHyperParams(params)) << c.name << " " << c.value;
        } else {
            // One stderr capture may be open at a time and GetCapturedStderr closes it, so it
            // starts only where it is read back. Comparing the whole text also shows that nothing
            // else was printed.
            testing::internal::CaptureStderr();
            EXPECT_THROW(h.algo->checkHyperParams(params), InvalidArgument) << c.name << " " << c.value;
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string("DNAModelTrain: Invalid ") + c.name + " value " + c.value + "\n");
        }
    }
}

TEST(DNAModelTrainHyperParams, FileErrors) {
    HelpAlgo h;
    // Adding a suffix to a scratch path that was just written names a file this test never
    // creates.
    const std::string absent = writeText("placeholder", "") + ".absent";
    try {
        h.algo->readHyperParams(absent);
        ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: DNAModelTrain: Hyper parameter file " + absent + " is not readable\n");
    }
    const std::string broken = writeText("broken.json", "{\"num_trees\": ");
    try {
        h.algo->readHyperParams(broken);
        ADD_FAILURE() << "parsed";
    } catch (const RuntimeError& e) {
        // rfind at position 0 is a prefix test: the parser's own wording follows the colon and is
        // left open.
        EXPECT_EQ(std::string(e.what()).rfind("DNAModelTrain: Failed to parse hyper parameter file " + broken + ": ", 0),
                  0u)
            << e.what();
    }
    // Valid JSON can fail too: a section has to hold an object, and here it is a number.
    EXPECT_THROW(h.algo->readHyperParams(writeText("section.json", "{\"SNP\": 3}")), RuntimeError);
}

}  // namespace
