// The haplotype somatic callers' option rules, sample choice, statistics file
// and merge bookkeeping, for both callers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../MergeModeArgs.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/hapsomatic/DAvizo2.h"
#include "algo/onco/hapsomatic/Onco2Algo.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "../../../support/TestUtil.h"

namespace {

// Builds the option map that applyOptions reads without going through a command-line scan, so a
// test can also pass names that a scan would refuse. A null value stands for an option given
// without an argument: hasArg is false and text is empty. A name listed twice keeps the later
// value.
ScannedOptions scanned(const std::vector<std::pair<std::string, const char*>>& items) {
    ScannedOptions o;
    for (const auto& i : items) {
        o[i.first].hasArg = i.second != nullptr;
        o[i.first].text = i.second ? i.second : "";
    }
    return o;
}

// Runs one caller's applyOptions on fresh parameters and returns the refusal text, or an empty
// string when the options are accepted. Only InvalidArgument is caught; an exception of another
// type escapes and fails the calling test. The fixed label "Algo" keeps the expected messages the
// same for both callers.
template <class Caller>
std::string applyError(const std::vector<std::pair<std::string, const char*>>& items) {
    typename Caller::Param p;
    HapSomaticSettings s;
    try {
        Caller::applyOptions("Algo", scanned(items), p, s);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

// Writes text to a per-process scratch path and returns that path. Mode "w" truncates, so a null
// or empty text leaves an empty file rather than none.
std::string scratchFile(const char* name, const char* text) {
    const std::string path = testutil::processScratch(name);
    FILE* f = fopen(path.c_str(), "w");
    if (text) fputs(text, f);
    fclose(f);
    return path;
}

}  // namespace

// These defaults are also the starting point of the option tests below: "+35" extends the k-mer
// list 10, 25, and prune_factor is seen to switch off an adaptive_prune that begins as true.
TEST(HapSomaticCaller, ParamDefaults) {
    const Trevasin2Param t;
    EXPECT_EQ(t.kmer_sizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(t.read_flag_mask, 0x360704u);
    // The fixed mask is the default mask without bits 0x100 and 0x400: 0x360704 minus 0x500 is
    // 0x360204.
    EXPECT_EQ(t.read_flag_mask_fixed, 0x360204u);
    EXPECT_EQ(t.trim_flags, SOMATIC_TRIM_ADAPTOR);
    EXPECT_EQ(t.fg.extendSoftClipThresh, -10);
    EXPECT_EQ(t.fg.minBaseQual, 15);
    EXPECT_TRUE(t.adaptive_prune);
    EXPECT_EQ(t.min_read_len, 30);
    const Pardune2Param d;
    // This stays 25 only while no k-mer list is given; PardunesOwnOptions shows how a list changes
    // it.
    EXPECT_EQ(d.multi_kmer.count, 25);
    EXPECT_FALSE(d.multi_kmer.afTest);
    EXPECT_EQ(d.max_region_size, 300);
    EXPECT_EQ(d.region_extension, 100);
    EXPECT_EQ(d.expect_dcov_MK, 10000);
    const HapSomaticSettings s;
    EXPECT_EQ(s.trimmer.indelPadding, 150);
    EXPECT_EQ(s.trimmer.maxExtension, 25);
    EXPECT_EQ(s.trim_itr_errors, 1);
}

TEST(HapSomaticCaller, AcceptedOptionValues) {
    // The file has to exist before the options are applied, because a path is accepted as a PCR
    // model only when it can be found. Its content may be empty. The string must also outlive the
    // table, which holds its c_str() pointer and a lambda that captures it by reference.
    const std::string pcrFile = scratchFile("pcr_model.txt", "");
    struct Case {
        std::vector<std::pair<std::string, const char*>> options;
        // Both parameters are const, so the generic lambdas deduce const references and can
        // inspect the result but not alter it.
        std::function<void(const Trevasin2Param&, const HapSomaticSettings&)> check;
    } cases[] = {
        {{{"kmer_sizes", "+35"}}, [](auto& p, auto&) { EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25, 35})); }},
        {{{"kmer_sizes", "35"}}, [](auto& p, auto&) { EXPECT_EQ(p.kmer_sizes, std::vector<int32_t>{35}); }},
        // a trailing comma ends the list
        {{{"kmer_sizes", "31,41,"}}, [](auto& p, auto&) { EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{31, 41})); }},
        {{{"kmer_sizes", "+35,"}}, [](auto& p, auto&) { EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25, 35})); }},
        {{{"pcr_indel_model", "hostile"}}, [](auto& p, auto&) { EXPECT_EQ(p.pcr_indel_model, 1); }},
        {{{"pcr_indel_model", "NONE"}}, [](auto& p, auto&) { EXPECT_EQ(p.pcr_indel_model, 0); }},
        {{{"pcr_indel_model", pcrFile.c_str()}},
         [&](auto& p, auto&) {
             // An existing file selects model 3 and keeps its path, where "hostile" gives 1 and
             // "NONE" gives 0. RefusedOptionValues covers a value that is neither a known model
             // nor a file.
             EXPECT_EQ(p.pcr_indel_model, 3);
             EXPECT_EQ(p.pcr_indel_model_file, pcrFile);
         }},
        {{{"min_base_qual", "255"}},
         [](auto& p, auto&) {
             // One option fills two fields, and a change that sets only one of them fails here.
             // 255 is the top of the range; 256 and -1 are refused below.
             EXPECT_EQ(p.min_base_qual, 255);
             EXPECT_EQ(p.clip_min_base_qual, 255);
         }},
        {{{"max_mnp_distance", "-3"}}, [](auto& p, auto&) { EXPECT_EQ(p.max_mnp_distance, 0); }},
        {{{"fg_extend_softclip", "2"}}, [](auto& p, auto&) { EXPECT_FALSE(p.fg.extendSoftClip); }},
        {{{"fg_extend_softclip", "1"}}, [](auto& p, auto&) { EXPECT_TRUE(p.fg.extendSoftClip); }},
        {{{"default_af", "1e-5"}},
         [](auto& p, auto&) {
             // Exact equality needs both fields to hold a double: 1e-5 rounded to float and
             // widened again no longer equals the literal.
             EXPECT_EQ(p.default_af, 1e-5);
             EXPECT_EQ(p.default_af_tumor_only, 1e-5);
         }},
        {{{"prune_factor", "3"}},
         [](auto& p, auto&) {
             // Giving a prune factor also turns adaptive pruning off, although it is on by
             // default.
             EXPECT_EQ(p.prune_factor, 3);
             EXPECT_FALSE(p.adaptive_prune);
         }},
        {{{"min_map_qual", "7"}},
         [](auto& p, auto&) {
             // The one threshold reaches both the fg settings and the read filter, so the two
             // cannot drift apart through this option.
             EXPECT_EQ(p.fg.minMapQual, 7);
             EXPECT_EQ(p.read_filter_min_map_qual, 7);
         }},
        {{{"trim_soft_clip", nullptr}}, [](auto& p, auto&) { EXPECT_EQ(p.trim_flags, 3); }},
        // 0 or negative: no chunks
        {{{"phmm_chunk_size", "0"}}, [](auto& p, auto&) { EXPECT_EQ(p.phmm_chunk_size, 0); }},
        {{{"phmm_chunk_size", "-5"}}, [](auto& p, auto&) { EXPECT_EQ(p.phmm_chunk_size, -5); }},
        {{{"phasing", "0"}, {"independent_mates", "2"}},
         [](auto& p, auto&) {
             // Switches do not all read numbers alike: independent_mates takes "2" as true, while
             // fg_extend_softclip above takes "2" as false and "1" as true.
             EXPECT_FALSE(p.phasing);
             EXPECT_TRUE(p.independent_mates);
         }},
        {{{"min_init_tumor_lod", "2.5"}, {"min_normal_lod", "1.5"}},
         [](auto& p, auto&) {
             // 2.5 and 1.5 are exact in binary floating point, so plain equality holds without a
             // tolerance.
             EXPECT_EQ(p.min_init_tumor_lod, 2.5f);
             EXPECT_EQ(p.min_normal_lod, 1.5f);
         }},
        {{{"call_germline_sites", nullptr}, {"dont_boost_quals", nullptr}, {"min_read_len", "50"}},
         [](auto& p, auto&) {
             // The two switches carry no argument; being present is enough to set them.
             EXPECT_TRUE(p.call_germline_sites);
             EXPECT_TRUE(p.dont_boost_quals);
             EXPECT_EQ(p.min_read_len, 50);
         }},
        {{{"pon", "b.vcf.gz"}, {"tumor_sample", "T"}, {"normal_sample", "N"}, {"trim_itr_errors", "0"}},
         [](auto&, auto& s) {
             // The value becomes a list with a single entry.
             EXPECT_EQ(s.pon, std::vector<std::string>{"b.vcf.gz"});
             EXPECT_EQ(s.tumor_sample, "T");
             EXPECT_EQ(s.normal_sample, "N");
             EXPECT_EQ(s.trim_itr_errors, 0);
         }},
    };
    // Each case starts from new defaults, so a side effect such as the cleared adaptive_prune
    // cannot leak into the next one. Nothing is caught here: a refusal throws out of the loop and
    // fails the test.
    for (const auto& c : cases) {
        Trevasin2Param p;
        HapSomaticSettings s;
        Trevasin2::applyOptions("Trevasin2", scanned(c.options), p, s);
        c.check(p, s);
    }
}

TEST(HapSomaticCaller, RefusedOptionValues) {
    // No file is created at this path, which makes it the counterpart of the existing PCR model
    // file above.
    const std::string missing = ::testing::TempDir() + "no_such_pcr_model";
    // The k-mer rows separate three stages. Text must be plain decimal digits, so "0x19" fails.
    // Then each entry must lie from 1 to 1000, so "0" fails. Then the size must be below the read
    // length: 100 passes the range but fails against a read length of 100. Entries are numbered
    // from 1, and the leading plus is not part of the first entry.
    const struct {
        const char* option;
        const char* value;
        // Null when the expected text contains the run-time path and so cannot be a literal.
        const char* message;
    } cases[] = {
        {"kmer_sizes", "10,x", "Error: Algo: --kmer_sizes value 10,x: entry 2 \"x\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer_sizes", "+x", "Error: Algo: --kmer_sizes value +x: entry 1 \"x\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer_sizes", ",", "Error: Algo: --kmer_sizes value ,: entry 1 is empty\n"},
        {"kmer_sizes", "0", "Error: Algo: --kmer_sizes value 0: entry 1 \"0\" is not a k-mer size from 1 to 1000\n"},
        {"kmer_sizes", "0x19", "Error: Algo: --kmer_sizes value 0x19: entry 1 \"0x19\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer_sizes", "100", "Error: Algo: --kmer_sizes value 100: k-mer size 100 must be at least 0 and below the read length 100\n"},
        {"min_base_qual", "-1", "Error: Algo: invalid min_base_qual -1\n"},
        {"min_base_qual", "256", "Error: Algo: invalid min_base_qual 256\n"},
        {"fg_min_base_qual", "256", "Error: Algo: invalid fg_min_base_qual 256\n"},
        {"pcr_indel_model", "mild", "Error: Algo: invalid PCR indel model mild\n"},
        {"pcr_indel_model", missing.c_str(), nullptr},
        {"resample_read_len", "0", "Error: Algo: invalid resample_read_len 0\n"},
        {"phmm_chunk_size", "1k", "Error: Algo: invalid phmm_chunk_size 1k\n"},
        {"output_original_names", nullptr, "Error: Algo: unknown option --output_original_names\n"},
        {"filter_t_alt_frac", "0.1", "Error: Algo: unknown option --filter_t_alt_frac\n"},
        {"callable_depth", "ten", "Error: Algo: Invalid callable_depth value ten\n"},
        {"default_af", "x", "Error: Algo: Invalid default_af value x\n"},
    };
    for (const auto& c : cases) {
        const std::string want = c.message ? c.message : "Error: Algo: invalid PCR indel model " + missing + "\n";
        // Both callers must refuse with identical wording, so a change to a shared rule or its
        // message has to hold for both.
        EXPECT_EQ(applyError<Trevasin2>({{c.option, c.value}}), want) << c.option << " " << c.value;
        EXPECT_EQ(applyError<Pardune2>({{c.option, c.value}}), want) << c.option << " " << c.value;
    }
    // A caller's own option is refused by the other caller in applyOptions itself, since scanned()
    // skips the command-line scan. This message is the short form, without the "Error:" prefix and
    // the option name that the table's unknown options get.
    EXPECT_EQ(applyError<Pardune2>({{"call_germline_sites", nullptr}}), "Algo: unknown option");
    EXPECT_EQ(applyError<Pardune2>({{"max_region_size", "0"}}), "Error: Algo: invalid max_region_size 0\n");
    // Pardune2 accepts trim_adaptor, as the next test shows; Trevasin2 does not know it.
    EXPECT_EQ(applyError<Trevasin2>({{"trim_adaptor", "1"}}), "Algo: unknown option");
}

TEST(HapSomaticCaller, PardunesOwnOptions) {
    // The trim flags are a bit sum: adaptor trimming is 2 and on by default, soft-clip trimming is
    // 1. Switching the adaptor off gives 0, and adding trim_soft_clip to that gives 1. In
    // Trevasin2 the default 2 plus 1 gave the 3 checked earlier.
    const struct {
        std::vector<std::pair<std::string, const char*>> options;
        int trimFlags;
        // A given k-mer list sets this to its smallest entry, whatever the order: "41,31," gives
        // 31. "+11" extends the defaults to 10, 25 and 11 and so gives 10. Without a list it stays
        // 25.
        int minKmer;
        bool localPrune;
    } cases[] = {
        {{}, 2, 25, false},
        {{{"trim_adaptor", nullptr}}, 2, 25, false},
        {{{"trim_adaptor", "0"}}, 0, 25, false},
        {{{"trim_adaptor", "0"}, {"trim_soft_clip", nullptr}}, 1, 25, false},
        {{{"kmer_sizes", "31,41"}}, 2, 31, false},
        {{{"kmer_sizes", "41,31,"}}, 2, 31, false},
        {{{"kmer_sizes", "+11"}, {"local_prune", "1"}}, 2, 10, true},
    };
    for (const auto& c : cases) {
        Pardune2Param p;
        HapSomaticSettings s;
        Pardune2::applyOptions("Pardune2", scanned(c.options), p, s);
        EXPECT_EQ(p.trim_flags, c.trimFlags);
        EXPECT_EQ(p.multi_kmer.count, c.minKmer);
        EXPECT_EQ(p.multi_kmer.afTest, c.localPrune);
    }
    // A region extension of 0 is valid, unlike a max_region_size of 0, which is refused above.
    Pardune2Param p;
    HapSomaticSettings s;
    Pardune2::applyOptions("Pardune2", scanned({{"region_extension", "0"}, {"max_region_size", "50"},
                                                {"expect_dcov_MK", "7"}}), p, s);
    EXPECT_EQ(p.region_extension, 0);
    EXPECT_EQ(p.max_region_size, 50);
    EXPECT_EQ(p.expect_dcov_MK, 7);
}

TEST(HapSomaticCaller, PairHMMParameters) {
    // Two kinds of refusal are kept apart. A "format" error means the text is not a
    // comma-separated list of key=number, as in "a=" or "insQualCap=3x". A "settings" error means
    // it parsed but the key is unknown or the value unacceptable, as with 400. An empty text and a
    // repeated key are both accepted, and each message quotes the whole text.
    const struct {
        const char* text;
        const char* message;  // null: accepted
    } cases[] = {
        {"", nullptr},
        {"insQualCap=30", nullptr},
        {"insQualCap=30,delQualCap=40,insQualCap=35", nullptr},
        {"a=1,b", "Error: Algo: invalid phmm_param format a=1,b\n"},
        {"a=", "Error: Algo: invalid phmm_param format a=\n"},
        {"insQualCap=3x", "Error: Algo: invalid phmm_param format insQualCap=3x\n"},
        {"nosuch=1", "Error: Algo: invalid phmm_param settings nosuch=1\n"},
        {"insQualCap=400", "Error: Algo: invalid phmm_param settings insQualCap=400\n"},
    };
    for (const auto& c : cases) {
        HapSomaticParam p;
        p.phmm_param = c.text;
        // Stays empty when nothing is thrown, so one comparison below covers acceptance and
        // refusal.
        std::string got;
        try {
            EXPECT_NE(makeSomaticPairHMM("Algo", p), nullptr);
        } catch (const InvalidArgument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message ? c.message : "") << c.text;
    }
}

TEST(HapSomaticCaller, TumorAndNormalSamples) {
    // The two read group fields that decide the sample choice.
    struct Group {
        const char* sample;
        // Identity goes by index as well as name: two groups named T with index 0 are one sample,
        // but T with indexes 0 and 1 is refused as multiple samples. An index of -1 goes with a
        // group that names no sample.
        int index;
    };
    const struct {
        std::vector<Group> groups;
        const char* tumor;
        const char* normal;
        // With this set and no tumor name given, the sample is taken from the read groups, which
        // must then hold just one.
        bool detectPon;
        // Compared only for accepted rows; on rows with a message these numbers have no effect. -1
        // means no such sample was chosen, as for the normal in a tumor-only run.
        int wantTumor, wantNormal;
        const char* message;
    } cases[] = {
        {{{"T", 0}}, "T", "", false, 0, -1, nullptr},
        {{{"N", 0}, {"T", 1}}, "T", "N", false, 1, 0, nullptr},
        {{{"T", 0}, {"T", 0}, {"N", 1}}, "T", "N", false, 0, 1, nullptr},  // two groups of one sample
        {{{"T", 0}, {"T", 1}}, "T", "", false, 0, -1, "Algo: multiple tumor sample id"},
        {{{"T", 0}, {"N", 1}, {"N", 2}}, "T", "N", false, 0, 1, "Algo: multiple normal sample id"},
        {{{"T", 0}, {"X", 1}}, "T", "", false, 0, -1,
         "Algo: the input bam file has SM tags that are not being used"},
        {{{"T", 0}, {"T", 0}}, "Q", "", false, -1, -1,
         "Algo: tumor sample SM tag \"Q\" is not present in the bam file; the input holds the samples: T"},
        {{{"T", 0}, {"X", 1}}, "T", "N", false, 0, -1,
         "Algo: normal sample SM tag \"N\" is not present in the bam file; the input holds the samples: T, X"},
        {{{nullptr, -1}}, "Q", "", false, -1, -1,
         "Algo: tumor sample SM tag \"Q\" is not present in the bam file; the input names no sample"},
        {{{"P", 0}, {"P", 0}}, "", "", true, 0, -1, nullptr},
        {{{"P", 0}, {"Q", 1}}, "", "", true, 0, -1, "Algo: multiple tumor sample id"},
        {{{"T", 0}, {"N", 1}}, "T", "T", false, -1, -1,
         "Algo: --tumor_sample and --normal_sample are the same sample \"T\"; the normal sample must be another "
         "sample"},
    };
    for (const auto& c : cases) {
        // The groups are built anew for each row, with only the name and index filled in.
        std::vector<ReadGroup> groups(c.groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            groups[i].sample = c.groups[i].sample;
            groups[i].sampleIndex = c.groups[i].index;
        }
        HapSomaticSettings s;
        s.tumor_sample = c.tumor;
        s.normal_sample = c.normal;
        std::string got;
        try {
            resolveTumorNormal("Algo", groups, c.detectPon, s);
        } catch (const InvalidArgument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message ? c.message : "") << c.tumor << "/" << c.normal;
        if (!c.message) {
            EXPECT_EQ(s.tumorIndex, c.wantTumor);
            EXPECT_EQ(s.normalIndex, c.wantNormal);
            if (c.detectPon) {
                // The detected name is written back into the settings, which were passed with an
                // empty tumor_sample.
                EXPECT_EQ(s.tumor_sample, "P");
            }
        }
    }
}

TEST(HapSomaticCaller, HaplotypeBamBound) {
    // The bound is the end minus the margin, held at 0 from below: 1000 - 100 gives 900, while 80
    // - 100 would be -20 and gives 0.
    const struct {
        Locus end;
        int margin;
        int bound;
    } cases[] = {
        {80, 100, 0}, {1000, 100, 900}, {50, 100, 0}, {100, 100, 0}, {1000, 0, 1000}, {0, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(hapBamBound(c.end, c.margin), c.bound) << c.end << " " << c.margin;
    // Trevasin2 keeps a fixed margin; Pardune2 takes its region extension.
    EXPECT_EQ(Trevasin2Traits::bamMargin(Trevasin2Param()), 100);
    Pardune2Param p;
    EXPECT_EQ(hapBamBound(50, Pardune2Traits::bamMargin(p)), 0);
    EXPECT_EQ(hapBamBound(1000, Pardune2Traits::bamMargin(p)), 900);
    // The margin follows the current parameter value: with the default extension of 100 the bound
    // was 900, and with 0 the end itself comes back.
    p.region_extension = 0;
    EXPECT_EQ(hapBamBound(1000, Pardune2Traits::bamMargin(p)), 1000);
}

TEST(HapSomaticCaller, PartialStatistics) {
    // A valid part is a heading line followed by a callable line, split by a tab, with LF line
    // ends; the last newline may be missing. The count must be digits alone, so a blank, a sign or
    // a trailing letter is refused.
    const struct {
        const char* text;  // null: no file
        // The -1 marker cannot clash with a real count, because counts below 0 are refused.
        long value;        // -1: refused
        const char* message;
    } cases[] = {
        {"statistic\tvalue\ncallable\t7\n", 7, nullptr},
        {"statistic\tvalue\ncallable\t12", 12, nullptr},
        // Refused naming the file, the line, the column and the value.
        {"statistic\tvalue\n", -1, " at line 2: no callable line \"callable<TAB>COUNT\""},
        {"", -1, " at line 1: no heading line \"statistic<TAB>value\""},
        {"statistic\tvalue\ncallable\tmany\n", -1,
         " at line 2: column 2 holds \"many\", which is no count (a whole number >= 0)"},
        {"statistic\tvalue\ncallable 7\n", -1, " at line 2: \"callable 7\" has no tab between key and value"},
        {"statistic\tvalue\ncallable\t 7\n", -1,
         " at line 2: column 2 holds \" 7\", which is no count (a whole number >= 0)"},
        {"statistic\tvalue\ncallable\t+7\n", -1,
         " at line 2: column 2 holds \"+7\", which is no count (a whole number >= 0)"},
        {"statistic\tvalue\ncallable\t7x\n", -1,
         " at line 2: column 2 holds \"7x\", which is no count (a whole number >= 0)"},
        {"statistic\tvalue\ncallable\t-5\n", -1,
         " at line 2: column 2 holds \"-5\", which is no count (a whole number >= 0)"},
        {"statistic\tvalue\ncallablx\t7\n", -1, " at line 2: column 1 holds \"callablx\" where the key callable belongs"},
        {"statistic\tvalue\r\ncallable\t7\r\n", -1, " at line 1: lines end in CR LF (Windows line ends)"},
        {nullptr, -1, "cannot open file "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "part" + std::to_string(n++) + ".stats";
        // Every row gets its own file name, so the row without a file cannot meet one written by
        // an earlier row; its path is unlinked as well.
        std::string path = testutil::processScratch(name);
        if (c.text) path = scratchFile(name.c_str(), c.text);
        else unlink(path.c_str());
        // Accepted rows are checked outside the try block, so an unexpected refusal fails the
        // test.
        if (c.value >= 0) {
            EXPECT_EQ(readCallableStats("Algo", path), c.value) << path;
            continue;
        }
        std::string got;
        try {
            readCallableStats("Algo", path);
        } catch (const InvalidArgument& e) {
            got = e.what();
        }
        // The path sits in a different place in the two messages. A content error reads "invalid
        // statistics file PATH at line N", whereas a failed open reads "cannot open file PATH"
        // followed by the system's error text.
        std::string want = c.text ? "Algo: invalid statistics file " + path + c.message
                                  : std::string("Algo: ") + c.message + path + ", No such file or directory";
        EXPECT_EQ(got, want);
    }
    // A gzip part reads as the plain one.
    const std::string gz = testutil::gzipCopy(scratchFile("gz.stats", "statistic\tvalue\ncallable\t9\n"));
    // Stops the test if no compressed copy was made, rather than trying to read an empty path.
    ASSERT_FALSE(gz.empty());
    EXPECT_EQ(readCallableStats("Algo", gz), 9);
}

// The shards' callable counts add up in the merger, whatever their order of
// arrival within the run.
TEST(HapSomaticCaller, CallableCountsOfMergedShards) {
    // Declared before the caller, and so destroyed after it, since the caller is built from its
    // context and argument array.
    MergeModeArgs args("Trevasin2");
    const std::string& out = args.out;
    Trevasin2 algo(args.ctx, args.argc(), args.argv.data());
    Shard shard;
    for (int count : {10, 0, 5}) {
        // Each result is allocated on the heap and handed to merge as a raw pointer; the test
        // neither deletes nor reads it afterwards.
        auto* r = new Trevasin2::Result;
        r->callable = count;
        algo.merge(shard, r);
    }
    // 10 + 0 + 5; a shard with no callable positions leaves the sum unchanged.
    EXPECT_EQ(algo.callableTotal, 15);
    // The order matters in this comparison: the main output first, then the statistics file named
    // by appending ".stats".
    EXPECT_EQ(algo.outputs, (std::vector<std::string>{out, out + ".stats"}));
}

namespace {

// The row of nulls ends the table, which the builder receives without a separate length.
const AnnotationKeyDef kProbeKeys[] = {{1, "HAP_SOMATIC_PROBE", "1", "Integer", "\"probe\""},
                                       {0, nullptr, nullptr, nullptr, nullptr}};

// Gives the builder a concrete annotator type to work with. Its annotate is empty because only the
// builder's score is under test.
class ProbeAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext&, AnnotationContext&) const override {}
};

}  // namespace

// Builders bound to one caller never serve the other.
TEST(HapSomaticCaller, CallersAreDistinctClasses) {
    AlgoSpecificAnnotatorBuilder<ProbeAnnotator, Trevasin2> forTrevasin(kProbeKeys);
    MergeModeArgs args;
    Trevasin2 t(args.ctx, args.argc(), args.argv.data());
    Pardune2 p(args.ctx, args.argc(), args.argv.data());
    // 10 is the score for the caller the builder is bound to and 0 the score for any other tested
    // here. If both names meant one class, the two results could not differ.
    EXPECT_EQ(forTrevasin.score(&t), 10);
    EXPECT_EQ(forTrevasin.score(&p), 0);
}

// A repeated option keeps its last value; the scan stops at the output.
TEST(HapSomaticCaller, ScannedOptionsKeepTheLastValue) {
    // The "+30" must vanish entirely: the later "40" replaces it before any list is built, so the
    // result is 40 alone and not 10, 25, 30 or a mix. --call_pon_sites takes no argument, so the
    // word after it remains the output.
    std::vector<std::string> words = {"Trevasin2", "--pon", "a.vcf.gz", "--pon", "b.vcf.gz", "--kmer_sizes", "+30",
                                      "--kmer_sizes", "40", "--call_pon_sites", "out.vcf.gz"};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which therefore must not be changed or
    // destroyed while argv is in use. The closing null follows the argv convention and is not
    // counted in the size passed to the scan.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    OptionParser parser;
    // The option rows have to be registered before the scan, which knows only the options in this
    // parser.
    Trevasin2::addOptionRows(parser);
    const ScannedOptions o = scanOptions("Trevasin2", parser, int(words.size()), argv.data());
    // optind is getopt's global index of the first word not consumed, here 10. It must be read
    // before another scan moves it.
    EXPECT_EQ(std::string(argv[size_t(optind)]), "out.vcf.gz");
    Trevasin2Param p;
    HapSomaticSettings s;
    Trevasin2::applyOptions("Trevasin2", o, p, s);
    EXPECT_EQ(s.pon, std::vector<std::string>{"b.vcf.gz"});
    EXPECT_EQ(p.kmer_sizes, std::vector<int32_t>{40});
    EXPECT_TRUE(p.call_pon_sites);

    std::vector<std::string> bad = {"Pardune2", "--call_germline_sites", "out.vcf.gz"};
    std::vector<char*> badArgv;
    for (auto& w : bad) badArgv.push_back(&w[0]);
    badArgv.push_back(nullptr);
    OptionParser pardune;
    Pardune2::addOptionRows(pardune);
    std::string got;
    try {
        // The refusal comes from the scan itself, before applyOptions is reached, because Pardune2
        // registers no such row. The scan must also start over at the first word: with optind
        // still at 10 from the scan above, these three words would be passed over and nothing
        // thrown.
        scanOptions("Pardune2", pardune, int(bad.size()), badArgv.data());
    } catch (const InvalidArgument& e) {
        got = e.what();
    }
    EXPECT_EQ(got, "Pardune2: unknown option");
}
