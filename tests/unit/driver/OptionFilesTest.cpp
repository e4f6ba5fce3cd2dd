// Every option that names a file is declared as one in its algo's table, so
// the run's checks (no output over an input, no output twice) see it without
// a hand list. Walks every registered algo through its help build.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"

namespace {

// The rows of each algo's option tables, met while its help is built.
std::map<std::string, std::vector<OptionSpec>> everyAlgoOptionRows() {
    std::map<std::string, std::vector<OptionSpec>> out;
    for (const auto& kv : algoRegistry()) out[kv.first] = ::algoOptionRows(kv.first);
    return out;
}

// The last word of an option's name, which says what its value is.
std::string lastWord(const std::string& name) {
    const size_t u = name.rfind('_');
    return u == std::string::npos ? name : name.substr(u + 1);
}

TEST(OptionFiles, EveryOptionNamingAFileIsDeclaredAsOne) {
    // Words that end the name of an option whose value is a path.
    const std::set<std::string> fileWords = {
        "after",   "apply",  "bam",   "bed",      "before",  "comp",     "contamination", "coverage",
        "cosmic",  "dbsnp",  "detail", "eval",    "fa",      "fasta",    "file",          "given",
        "gtf",     "hist",   "info",  "known",    "list",    "metrics",  "model",         "out",
        "output",  "param",  "plot",  "pon",      "priors",  "qcal",     "recal",         "resource",
        "segments", "signature", "sites", "stat", "stats",   "summary",  "table",         "target",
        "targets", "tranches", "truth", "vcf",    "whitelist"};
    // Options whose name reads like a file but whose value is not one, or
    // whose direction the algo decides and lists itself.
    const std::set<std::string> notDeclared = {
        "genotype_model",     // a model name
        "known",              // a comp track's name (VariantEvaluator)
        "pcr_indel_model",    // a model name, or a file the algo lists
        "phmm_param",         // likelihood settings
        "resource_param",     // the settings of the resource before it
        "mk_estimate_param",  // a number
        "vqsr_model",         // model settings
        "apply",              // refused in this build
        "candidate",          // read or written, by stage: LongReadSV lists it
        "signature",          // read or written, by stage: LongReadSV lists it
        "f1r2_stats",         // a prefix of three outputs: OrientationBias lists them
        "hapcut_to_bam",      // accepted and ignored by HybridStage2: never opened
        "min_mapq_eval",      // a mapping quality
        "pre_output",          // written, or read by sv_solver runs: Pardune lists it
        "sv_data_tmp_output",
        "sv_mate_tmp_output",
        "umi_repeat_model",   // written by consensus mode only: LocusCollector lists it
    };
    const auto rows = everyAlgoOptionRows();
    ASSERT_GT(rows.size(), 30u);
    size_t declared = 0;
    for (const auto& kv : rows) {
        for (const OptionSpec& r : kv.second) {
            if (r.file == OPT_INPUT_FILE || r.file == OPT_OUTPUT_FILE) {
                ++declared;
                EXPECT_NE(r.has_arg, 0) << kv.first << " --" << r.name << " names a file but takes no value";
                continue;
            }
            if (r.has_arg == 0 || notDeclared.count(r.name)) continue;
            EXPECT_EQ(fileWords.count(lastWord(r.name)), 0u)
                << kv.first << " --" << r.name << " reads like a file option but is not declared as one";
        }
    }
    EXPECT_GT(declared, 60u);
}

}  // namespace
