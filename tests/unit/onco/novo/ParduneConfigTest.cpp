// Pardune's option rules (arguments and environment to the small-variant
// record, the names record and the structural-variant block, or the error),
// and the small-variant detector's set-up: sample choice over inputs with one
// to three read groups, the priors, the tables, the area-info file and the
// PairHMM settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../SomaticInputs.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Sets or clears one environment variable for the scope.
struct EnvVar {
    // Kept as an owned string so that the destructor can unset the same variable, whatever becomes
    // of the pointer passed in.
    std::string name;
    // A null value clears the variable instead of leaving it alone, so a case that gives no level
    // doesn't pick up one exported by the shell that runs the tests.
    EnvVar(const char* n, const char* value) : name(n) {
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    // Unsets the variable even if it had a value before the scope; the earlier value is not put
    // back.
    ~EnvVar() { unsetenv(name.c_str()); }
};

// Runs the whole option path: argument parsing, the rule checks and the detectors' construction. A
// broken rule comes out as an Exception, which callers catch by wrapping this call in failure().
std::unique_ptr<Pardune> build(const AlgoContext& ctx, std::vector<std::string> args) {
    return buildAlgo<Pardune>(ctx, "Pardune", std::move(args));
}

// Turns a thrown Exception into its text, so one string comparison covers both results: "" stands
// for success and other text must match the expected message. Exceptions of other types are not
// caught here and fail the running test through gtest.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// The fraction goes through single precision before it is widened, so the value is
// 0.029999999329447746 and not the double 0.03. EXPECT_EQ compares doubles exactly, so a plain
// 0.03 here would fail.
const double kPreset = double(0.03f);

}  // namespace

// Each case adds its own arguments to the same tumor and normal pair, builds the object, and lets
// its check read the resulting fields. The cases share one input set and one output path.
TEST(ParduneConfig, OptionsToRecords) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("out.vcf.gz");
    const std::string pcrFile = in.dir.file("pcr.model");
    // The stream is a temporary, so it is closed and its line flushed at the end of this
    // statement, before the case that passes this path reads the file.
    std::ofstream(pcrFile) << "rl 1 40 40\n";
    const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The value for the environment variable of the same name; nullptr means the variable is
        // unset while the case runs.
        const char* syndbgmode;
        std::function<void(const Pardune&)> check;
    } cases[] = {
        {"preset", {}, nullptr,
         [&](const Pardune& a) {
             // With no options beyond the sample pair, every field checked here shows its preset.
             // The later cases are best read as differences from this one.
             const TrevasinNovo::Param& p = a.param;
             EXPECT_EQ(p.max_normal_alt_cnt, 1);
             EXPECT_EQ(p.min_base_qual, 15);
             EXPECT_EQ(p.min_base_qual_asm, 20);
             EXPECT_EQ(p.min_clip_len, 10);
             EXPECT_EQ(p.fg.extendSoftClipThresh, -10);
             EXPECT_EQ(p.resample_depth, 10000);
             EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
             EXPECT_EQ(p.trim_flags, TNB_TRIM_ADAPTOR);
             EXPECT_EQ(p.flags, 0);
             EXPECT_TRUE(p.clip_by_minbq);
             EXPECT_TRUE(p.ps_rank_sum);
             // Written out as a literal and not as kPreset, so the exact widened value is pinned
             // once independently of the constant. The next three fields take the same fraction
             // when no option sets them.
             EXPECT_EQ(p.filter_t_alt_frac, 0.029999999329447746);
             EXPECT_EQ(p.fg.minIndelRatio, kPreset);
             EXPECT_EQ(p.fg.minSnpRatio, kPreset);
             EXPECT_EQ(p.multiKmer.af, kPreset);
             EXPECT_EQ(p.syndbgmode, 0);
             EXPECT_EQ(a.svMaskExt, 0);
             EXPECT_EQ(a.svParam.syn_mode, 0);
             // The rows' defaults leave the detector's own mapping quality
             // and its given marks alone; the intrusion threshold the
             // detector takes without its mark is the row's.
             EXPECT_EQ(a.svParam.min_maq_sv, 6);
             // The four marks record which structural-variant settings were typed. They are copied
             // into a vector so that one comparison covers them all and a failure prints them
             // together.
             EXPECT_EQ(std::vector<int>(a.svParam.given, a.svParam.given + 4), (std::vector<int>{0, 0, 0, 0}));
             EXPECT_EQ(a.svParam.SVIntrusionThres, 1);
             EXPECT_EQ(a.svParam.MinSVSize, 150);
             // The names record holds the normal first and the tumor second, the reverse of the
             // order of the options. Swapping them would exchange the samples for whatever reads
             // the record by position.
             EXPECT_EQ(a.dizeNames[0], "N");
             EXPECT_EQ(a.dizeNames[1], "T");
             EXPECT_EQ(a.dizeNames[2], out + "_sv.data");
             // While the structural-variant detector runs, the small variants go to a side file
             // next to the output and the direct output name stays empty. When that detector is
             // off the two swap: the output is written directly and the side name is empty.
             EXPECT_EQ(a.fileParam.tempOutputName, out + "_pre.vcf.gz");
             EXPECT_EQ(a.fileParam.output, "");
             EXPECT_EQ(a.preOutputPath, "");
             // The stored command line has the double quotes as part of its text: the driver's
             // part, the algorithm's name, then the arguments in typed order with the output last.
             EXPECT_EQ(a.fileParam.commandLine,
                       "\"driver -r ref.fa -i in.bam --algo Pardune --tumor_sample T --normal_sample N " + out + "\"");
             // ASSERT and not EXPECT, because the next line dereferences both pointers.
             ASSERT_TRUE(a.snvDetector && a.svDetector);
             // Each detector works out the tumor's index itself, and the two must agree, or they
             // would take different samples as the tumor of one run.
             EXPECT_EQ(a.svDetector->tumorIndex(), a.snvDetector->tumorSampleIndex());
             EXPECT_TRUE(a.modeMask & 2);
         }},
        {"sv detector disabled", {"--disable_detector", "SV"}, nullptr,
         [&](const Pardune& a) {
             // The option was typed as SV in capitals, so detector names are matched without
             // regard to case.
             EXPECT_TRUE(a.svDisabled);
             EXPECT_FALSE(a.svDetector);
             EXPECT_EQ(a.fileParam.output, out);
             EXPECT_EQ(a.preOutputPath, out);
             EXPECT_EQ(a.fileParam.tempOutputName, "");
         }},
        {"enabled again", {"--disable_detector", "sv", "--enable_detector", "sv"}, nullptr,
         [](const Pardune& a) { EXPECT_TRUE(a.svDetector); }},
        {"kmer append", {"--kmer_sizes", "+30"}, nullptr,
         [](const Pardune& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{10, 25, 30})); }},
        {"kmer list", {"--kmer_sizes", "15,35"}, nullptr,
         [](const Pardune& a) {
             // A plain list replaces the presets 10 and 25, whereas a leading plus, as in the case
             // above, appends to them: +30 gives 10, 25, 30.
             EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{15, 35}));
         }},
        {"decimal", {"--min_base_qual", "20", "--min_base_qual_asm", "16", "--min_clip_len", "8"},
         nullptr,
         [](const Pardune& a) {
             EXPECT_EQ(a.param.min_base_qual, 20);
             EXPECT_EQ(a.param.min_base_qual_asm, 16);
             EXPECT_EQ(a.param.min_clip_len, 8);
         }},
        {"syn options without syn mode", {"--snv:syn_max_pv", "0.02"}, nullptr,
         [](const Pardune&) { EXPECT_EQ(SynThresholds[SYN_SNV][4], 0.0075); }},
        {"syn mode", {"--syn_mode", "--snv:syn_max_pv", "0.02", "--indel:chrx:syn_cluster_min_ed", "3"}, nullptr,
         [](const Pardune& a) {
             // Column 4 holds the syn_max_pv limit, and the option's prefix picks the row. The
             // 0.02 lands in the SNV row and the other three rows keep their own values. In the
             // case above, without a syn level, the same option leaves 0.0075 in place.
             EXPECT_EQ(SynThresholds[SYN_SNV][4], 0.02);
             EXPECT_EQ(SynThresholds[SYN_SNV_X][4], 0.05);
             EXPECT_EQ(SynThresholds[SYN_INDEL][4], 0.01);
             EXPECT_EQ(SynThresholds[SYN_INDEL_X][4], 0.05);
             // The chrx part of the prefix selects the X row, and syn_cluster_min_ed is column 10
             // of it.
             EXPECT_EQ(SynThresholds[SYN_INDEL_X][10], 3);
             const TrevasinNovo::Param& p = a.param;
             // The switch by itself selects level 4, with no environment variable set. The values
             // below come with that level where no option of their own is typed.
             EXPECT_EQ(p.syndbgmode, 4);
             EXPECT_EQ(a.svParam.syn_mode, 1);
             // Level 4 widens the mask from the preset 0 to 1000. Level 2, tested further down,
             // leaves it at 0, so the extension doesn't follow from just any nonzero level.
             EXPECT_EQ(a.svMaskExt, 1000);
             EXPECT_EQ(p.fg.minMapQual, 6);
             EXPECT_EQ(p.min_map_qual_active, 6);
             EXPECT_EQ(p.min_map_qual_tumor, 6);
             EXPECT_EQ(p.flags, TNB_NO_MAPQ_CAP | TNB_IGNORE_NORMAL_LOD_LOC);
             EXPECT_EQ(p.pcr_indel_model, 0);
             EXPECT_EQ(p.assemble_mode, 4);
             EXPECT_EQ(p.max_error_per_read, 3.0);
         }},
        // A typed row wins over the syn levels' value; the others keep it.
        {"syn mode and typed rows", {"--syn_mode", "--assemble_mode", "1", "--min_map_qual", "20",
                                     "--pcr_indel_model", "conservative", "--no_mapq_cap", "0", "--sv_mask_ext", "0"},
         nullptr,
         [](const Pardune& a) {
             const TrevasinNovo::Param& p = a.param;
             // Typed as 1, where the level alone would give 4.
             EXPECT_EQ(p.assemble_mode, 1);
             EXPECT_EQ(p.fg.minMapQual, 20);
             EXPECT_EQ(p.pcr_indel_model, 3);
             // The level sets two flag bits. The typed 0 for --no_mapq_cap takes away its own bit
             // and leaves the other, so the option must clear one bit and not the whole word.
             EXPECT_EQ(p.flags, TNB_IGNORE_NORMAL_LOD_LOC);
             EXPECT_EQ(p.max_error_per_read, 3.0);
             // A typed 0 equals the preset, yet it must beat the level's 1000. The code therefore
             // has to know that the row was typed; comparing its value with the default would lose
             // this case.
             EXPECT_EQ(a.svMaskExt, 0);
             EXPECT_EQ(SynThresholds[SYN_INDEL][0], 20.55);
         }},
        {"mapping quality of both detectors", {"--min_map_qual", "30", "--SVIntrusionThres", "5"}, nullptr,
         [](const Pardune& a) {
             EXPECT_EQ(a.param.min_map_qual_active, 30);
             // One --min_map_qual reaches both detectors: the structural-variant threshold moves
             // from 6 to 30 and its mark is raised, as long as --min_maq_sv isn't typed as well.
             EXPECT_EQ(a.svParam.min_maq_sv, 30);
             EXPECT_EQ(a.svParam.given[0], 1);
             EXPECT_EQ(a.svParam.SVIntrusionThres, 5);
             // The preset threshold is already 1 with this mark down, so the mark is what tells a
             // typed value from the default.
             EXPECT_EQ(a.svParam.given[3], 1);
         }},
        {"environment level 2", {}, "2",
         [](const Pardune& a) {
             EXPECT_EQ(a.param.syndbgmode, 2);
             EXPECT_EQ(a.svMaskExt, 0);
             // The level must be the same in the option record and in the copy held by the
             // detector, or the two would follow different rules within one run.
             EXPECT_EQ(a.snvDetector->fullParam().syndbgmode, 2);
         }},
        {"environment level and mask", {"--sv_mask_ext", "5"}, "2",
         [](const Pardune& a) { EXPECT_EQ(a.svMaskExt, 5); }},
        // Read once, in base 0: the detector gets the same level.
        {"environment in hexadecimal", {}, "0x3",
         [](const Pardune& a) { EXPECT_EQ(a.snvDetector->fullParam().syndbgmode, 3); }},
        {"tumor fraction", {"--min_tumor_allele_frac", "0.1"}, nullptr,
         [](const Pardune& a) {
             // The option is read in single precision and then widened, which gives about
             // 0.10000000149. Comparing with the double 0.1 would fail.
             EXPECT_EQ(a.param.filter_t_alt_frac, double(0.1f));
             EXPECT_EQ(a.param.fg.minIndelRatio, double(0.1f));
             EXPECT_EQ(a.param.fg.minSnpRatio, double(0.1f));
         }},
        {"snp ratio given", {"--min_tumor_allele_frac", "0.1", "--fg_min_snp_ratio", "0.2"}, nullptr,
         [](const Pardune& a) {
             EXPECT_EQ(a.param.fg.minIndelRatio, double(0.1f));
             // A typed SNP ratio overrides the one taken from the tumor fraction, while the indel
             // ratio above still follows the fraction. This option is read in double precision, so
             // the value equals 0.2 exactly.
             EXPECT_EQ(a.param.fg.minSnpRatio, 0.2);
         }},
        {"zero fraction and prune factor", {"--filter_t_alt_frac", "0", "--prune_factor", "0"}, nullptr,
         [](const Pardune& a) {
             EXPECT_EQ(a.param.filter_t_alt_frac, 0);
             // With both options at zero this fraction ends at 0.0001 and not at 0, although the
             // filter fraction and the prune factor themselves stay at the typed zero.
             EXPECT_EQ(a.param.multiKmer.af, 0.0001);
             EXPECT_EQ(a.param.prune_factor, 0);
         }},
        {"primer forces clipping", {"--clip_by_minbq", "0", "--trim_primer", "amplicons.bed"}, nullptr,
         [](const Pardune& a) {
             // A primer file turns clipping on even against an explicit 0, an exception to the
             // pattern that typed values win.
             EXPECT_TRUE(a.param.clip_by_minbq);
             EXPECT_EQ(a.param.trim_primer, "amplicons.bed");
         }},
        {"last cosmic, all annotations", {"--cosmic", "a.vcf", "--cosmic", "b.vcf", "--annotation", "FS,SOR",
                                          "--annotation", "MQ"},
         nullptr,
         [](const Pardune& a) {
             // A repeated --cosmic keeps the last file, here b.vcf, whereas repeated --annotation
             // lists are split at the commas and joined in typed order.
             EXPECT_EQ(a.fileParam.cosmic, std::vector<std::string>{"b.vcf"});
             EXPECT_EQ(a.fileParam.annotations, (std::vector<std::string>{"FS", "SOR", "MQ"}));
             // The merged annotation list must also reach the detector, not just the file record.
             EXPECT_TRUE(a.snvDetector->infoKeys.count("MQ"));
         }},
        {"accepted without effect", {"--MinMutLen", "5", "--svtype", "DEL"}, nullptr,
         [](const Pardune& a) { EXPECT_EQ(a.svParam.min_mut_len, 10); }},
        {"sv block", {"--min_map_qual", "30", "--min_maq_sv", "7", "--MaxSVSize", "5000", "--min_isize", "100",
                      "--max_locus_gap", "9", "--read_flag_mask", "pass=DUP"},
         nullptr,
         [](const Pardune& a) {
             // The detector's own option wins over the shared one: 7 here, while --min_map_qual 30
             // still goes to the small-variant fields below.
             EXPECT_EQ(a.svParam.min_maq_sv, 7);
             EXPECT_EQ(a.param.fg.minMapQual, 30);
             EXPECT_EQ(a.param.min_map_qual_tumor, 30);
             EXPECT_EQ(a.svParam.given[0], 1);
             EXPECT_EQ(a.svParam.given[1], 1);
             // No option in this case raises this mark, which shows that the marks are set one by
             // one and not as a block.
             EXPECT_EQ(a.svParam.given[2], 0);
             EXPECT_EQ(a.svParam.MaxSVSize, 5000);
             EXPECT_EQ(a.svParam.min_isize, 100);
             EXPECT_EQ(a.svParam.max_locus_gap, 9);
             EXPECT_EQ(a.svParam.read_flag_mask, "pass=DUP");
             // The default mask, checked in the last test, is 0x00360704. pass=DUP clears 0x400,
             // the SAM bit for duplicates, and leaves 0x00360304, so duplicate reads are let
             // through. One option thus sets the text in the structural-variant block and the bits
             // in the small-variant detector.
             EXPECT_EQ(a.snvDetector->param().readFlagMask, 0x00360304u);
         }},
        {"pcr keyword", {"--pcr_indel_model", "hostile"}, nullptr,
         [](const Pardune& a) { EXPECT_EQ(a.param.pcr_indel_model, 1); }},
        {"pcr file", {"--pcr_indel_model", pcrFile}, nullptr,
         [&](const Pardune& a) {
             // A value that isn't a keyword but names a readable file gives model 3, the number
             // that the keyword conservative also gives. The stored path is what tells the two
             // apart.
             EXPECT_EQ(a.param.pcr_indel_model, 3);
             EXPECT_EQ(a.param.pcr_indel_model_file, pcrFile);
             // The file counts as an input of the run and must be listed once, without duplicates.
             EXPECT_EQ(std::count(a.ownInputs.begin(), a.ownInputs.end(), pcrFile), 1);
         }},
        {"trimming", {"--trim_adaptor=0", "--trim_soft_clip", "--no_mapq_cap", "1", "--filter_str_contraction", "1"},
         nullptr,
         [](const Pardune& a) {
             // The form --trim_adaptor=0 clears the preset bit, and --trim_soft_clip with no value
             // sets its own, so one bit remains.
             EXPECT_EQ(a.param.trim_flags, TNB_TRIM_SOFT_CLIP);
             EXPECT_EQ(a.param.flags, TNB_NO_MAPQ_CAP | TNB_FILTER_STR_CONTRACTION);
         }},
        {"adaptor without value", {"--trim_adaptor"}, nullptr,
         [](const Pardune& a) { EXPECT_EQ(a.param.trim_flags, TNB_TRIM_ADAPTOR); }},
        {"lods in single precision", {"--min_tumor_lod", "0.1", "--min_normal_lod", "0.1"}, nullptr,
         [](const Pardune& a) {
             // The two thresholds differ in precision: the same text 0.1 gives the
             // single-precision 0.1f for the tumor and the double 0.1 for the normal. The exact
             // comparisons would fail if either changed type.
             EXPECT_EQ(a.param.min_tumor_lod, 0.1f);
             EXPECT_EQ(a.param.min_normal_lod, 0.1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The threshold table is global and a syn case writes to it. Without this reset, the
        // values of one case would still be there in the next, and the results would depend on the
        // order of the cases.
        resetSynThresholds();
        // Must be set before the build, which reads the variable, and is unset at the end of each
        // pass.
        EnvVar env("syndbgmode", c.syndbgmode);
        std::vector<std::string> args = pair;
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The output is the positional argument and goes after all the options of the case.
        args.push_back(out);
        std::unique_ptr<Pardune> a;
        // Built inside failure(), so an unexpected error shows its message next to the case name
        // instead of ending the loop with an exception.
        const std::string err = failure([&] { a = build(in.ctx, args); });
        // After a throw the pointer is still null, so the test must stop before the check
        // dereferences it.
        ASSERT_EQ(err, "");
        c.check(*a);
    }
    // Leaves the global table at its defaults for the tests that run after this one in the same
    // process.
    resetSynThresholds();
}

// The list cases fix the grammar: one leading plus means append, so +0 passes the parser and fails
// on range, while 10,+25 is refused as text because a sign inside an entry isn't a digit. The
// value 99999999999999999999 is beyond 9223372036854775807, the largest 64-bit signed number, and
// must give an error instead of wrapping or being clamped.
TEST(ParduneConfig, OptionErrors) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("out.vcf.gz");
    const std::string given = in.dir.file("given.vcf");
    std::ofstream(given) << "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* syndbgmode;
        // The whole text is compared, trailing newline included. Some messages end with one and
        // others don't, so both forms are part of what is checked.
        const char* message;
    } cases[] = {
        {"both detectors", {"--disable_detector", "sv,snv_indel"}, nullptr,
         "Pardune: sv and snv_indel detectors cannot be both disabled\n"},
        {"unknown detector", {"--disable_detector", "cnv"}, nullptr, "Error: Pardune: --disable_detector value cnv is not a list of at most 2 values each one of snv_indel, sv\n"},
        {"solver without sv", {"--disable_detector", "sv", "--sv_solver"}, nullptr,
         "Pardune: Cannot run --sv_solver when --disable_sv is on\n"},
        {"given and solver", {"--given", given, "--sv_solver"}, nullptr,
         "Pardune: --given cannot be used with --sv_solver, which needs the sv detector that --given disables"},
        {"kmer text", {"--kmer_sizes", "15x"}, nullptr,
         "Error: Pardune: --kmer_sizes value 15x: entry 1 \"15x\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer empty", {"--kmer_sizes", ""}, nullptr, "Error: Pardune: --kmer_sizes value : the list is empty\n"},
        {"kmer plus only", {"--kmer_sizes", "+"}, nullptr, "Error: Pardune: --kmer_sizes value +: the list is empty\n"},
        {"kmer zero", {"--kmer_sizes", "+0"}, nullptr,
         "Error: Pardune: --kmer_sizes value +0 is not a list of at most 32 values each in [1, 1000]\n"},
        {"kmer leading blank", {"--kmer_sizes", " 25"}, nullptr,
         "Error: Pardune: --kmer_sizes value  25: entry 1 \" 25\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer hexadecimal", {"--kmer_sizes", "0x19"}, nullptr,
         "Error: Pardune: --kmer_sizes value 0x19: entry 1 \"0x19\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer signed entry", {"--kmer_sizes", "10,+25"}, nullptr,
         "Error: Pardune: --kmer_sizes value 10,+25: entry 2 \"+25\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer blank after comma", {"--kmer_sizes", "10, 25"}, nullptr,
         "Error: Pardune: --kmer_sizes value 10, 25: entry 2 \" 25\" is not a decimal number (digits only, no blank or sign)\n"},
        {"kmer trailing comma", {"--kmer_sizes", "10,25,"}, nullptr, "Error: Pardune: --kmer_sizes value 10,25,: entry 3 is empty\n"},
        {"kmer longer than the reads", {"--kmer_sizes", "4096"}, nullptr,
         "Error: Pardune: --kmer_sizes value 4096 is not a list of at most 32 values each in [1, 1000]\n"},
        {"integer range", {"--min_map_qual", "256"}, nullptr,
         "Error: Pardune: --min_map_qual value 256 is not in [0, 255]\n"},
        {"double lower bound", {"--min_tumor_lod", "-1"}, nullptr,
         "Error: Pardune: --min_tumor_lod value -1 is not >= 0\n"},
        {"step range", {"--kmer_iter_step", "0"}, nullptr,
         "Error: Pardune: --kmer_iter_step value 0 is not in [1, 100]\n"},
        {"double range", {"--prune_min_lod", "-30"}, nullptr,
         "Error: Pardune: --prune_min_lod value -30 is not in [-20, 200]\n"},
        {"integer lower bound", {"--kmer_iter_max_cnt", "-2"}, nullptr,
         "Error: Pardune: --kmer_iter_max_cnt value -2 is not in [-1, 100]\n"},
        {"no digits", {"--min_base_qual", "abc"}, nullptr, "Error: Pardune: Invalid min_base_qual value abc\n"},
        // decimal only, no blanks: these were once read as 16, 8 and 5
        {"hexadecimal", {"--min_base_qual_asm", "0x10"}, nullptr,
         "Error: Pardune: Invalid min_base_qual_asm value 0x10\n"},
        {"once octal", {"--min_clip_len", "010"}, nullptr, "Error: Pardune: Invalid min_clip_len value 010\n"},
        {"leading blank", {"--min_base_qual", " 5"}, nullptr, "Error: Pardune: Invalid min_base_qual value  5\n"},
        {"empty phmm_param", {"--phmm_param", ""}, nullptr,
         "Error: Pardune: empty phmm_param value, expected key=value items for the pair HMM\n"},
        {"not a number", {"--max_normal_alt_frac", "nan"}, nullptr,
         "Error: Pardune: Invalid max_normal_alt_frac value nan\n"},
        {"beyond a long", {"--resample_depth", "99999999999999999999"}, nullptr,
         "Error: Pardune: resample_depth val 99999999999999999999 is not an integer >= 0\n"},
        {"environment range", {}, "5", "Error: Pardune: syndbgmode val 5 is out of range [0, 4]\n"},
        {"syn value", {"--syn_mode", "--indel:syn_max_pv", "-1"}, nullptr,
         "Error: Pardune: --indel:syn_max_pv value -1 is not >= 0\n"},
        {"syn value without a syn level", {"--snv:syn_max_pv", "abc"}, nullptr,
         "Error: Pardune: Invalid snv:syn_max_pv value abc\n"},
        {"pcr model", {"--pcr_indel_model", "bogus"}, nullptr, "Error: Pardune: invalid PCR indel model bogus\n"},
        {"unknown option", {"--no_such_option"}, nullptr, "Pardune: unknown option --no_such_option"},
        {"not an option", {"--tumor_lod"}, nullptr, "Pardune: unknown option --tumor_lod"},
        {"phmm format", {"--phmm_param", "insQualCap=40,delQualCap=x"}, nullptr,
         "Error: Pardune: invalid phmm_param format insQualCap=40,delQualCap=x\n"},
        {"phmm empty item", {"--phmm_param", ","}, nullptr, "Error: Pardune: invalid phmm_param format ,\n"},
        {"phmm settings", {"--phmm_param", "insQualCap=400"}, nullptr,
         "Error: Pardune: --phmm_param key insQualCap value 400 is not in [0, 255]\n"},
        {"phmm fraction", {"--phmm_param", "insQualCap=40.5"}, nullptr,
         "Error: Pardune: invalid phmm_param settings insQualCap=40.5\n"},
        {"two outputs", {"extra.vcf.gz"}, nullptr, "Pardune: extra argument after output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar env("syndbgmode", c.syndbgmode);
        std::vector<std::string> args = {"--tumor_sample", "T", "--normal_sample", "N"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // In the two-outputs case extra.vcf.gz is already in the list, so it takes the output's
        // place and this argument becomes the surplus one.
        args.push_back(out);
        EXPECT_EQ(failure([&] { build(in.ctx, args); }), c.message);
    }
    // Some cases run with syn options, so the global table is put back once after the loop; these
    // cases look at messages and not at the table.
    resetSynThresholds();
    EXPECT_EQ(failure([&] { build(in.ctx, {"--tumor_sample", "T"}); }), "Pardune: missing output file");
}

namespace {

// An indexed VCF with one record on chr1, whose length the header gives.
std::string knownSites(testutil::TempDir& dir, const char* name, int chr1Length) {
    const std::string path = dir.file(name);
    // The doubled backslashes leave \n and \t for the shell's printf to expand. bgzip and not gzip
    // is needed, since tabix can index only block-compressed files; the index is written next to
    // the VCF.
    testutil::runOutput("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=" + std::to_string(chr1Length) +
                        ">\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                        "chr1\\t100\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " + path + " && tabix -p vcf " + path);
    return path;
}

}  // namespace

TEST(ParduneConfig, KnownSiteContigs) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("out.vcf.gz");
    // A length of 20000 is accepted against the test reference, while the 999 below is refused
    // although the contig name is the same. The name alone is therefore not enough.
    const std::string good = knownSites(in.dir, "good.vcf.gz", 20000);
    const std::string bad = knownSites(in.dir, "bad.vcf.gz", 999);
    const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = pair;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return args;
    };
    // Uses the short form -d, and the next check the long form --dbsnp; both fill the same field.
    EXPECT_EQ(build(in.ctx, with({"-d", good}))->fileParam.dbsnp, good);
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--dbsnp", bad})); }),
              "Pardune: Contigs in vcf " + bad + " are not compatible with reference");
    // Known sites and given alleles are checked separately and word their errors differently, so
    // each message is matched on its own.
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--given", bad})); }),
              "Pardune: contigs in vcf " + bad + " are not compatible with the reference");
}

TEST(ParduneConfig, GivenAllelesDisableTheSvDetector) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("out.vcf.gz");
    const std::string given = knownSites(in.dir, "given.vcf.gz", 20000);
    auto a = build(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", "--enable_detector", "sv", "--given",
                            given, out});
    // Given alleles win even over an explicit --enable_detector sv typed before them.
    EXPECT_TRUE(a->svDisabled);
    EXPECT_FALSE(a->svDetector);
    EXPECT_EQ(a->fileParam.given, given);
    EXPECT_TRUE(a->snvDetector->given);
    // The both-disabled check comes before given turns the sv detector off.
    auto b = build(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "snv_indel", "--given", given, out});
    EXPECT_TRUE(b->svDisabled && b->snvDisabled);
    // The disabled flag is set and yet the detector exists, so code that asks whether small
    // variants are called must look at the pointer and not at the flag.
    EXPECT_TRUE(b->snvDetector);
}

TEST(ParduneConfig, RunModes) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("out.vcf.gz");
    const std::vector<std::string> pair = {"--tumor_sample", "T", "--normal_sample", "N"};
    // Unlike the helpers of the same name elsewhere, this one doesn't add the output; each call
    // names its own at the end.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = pair;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The mode is changed on the shared context and stays in force for every build until it is set
    // again further down.
    in.ctx.mode = MODE_SHARDED;
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--pre_output", "p.vcf.gz", out})); }),
              "Pardune: sharded mode doesn't need --pre_output\n");
    // One of the two temporary outputs is not enough; a sharded run with the structural-variant
    // detector needs both. The message gives the option names without the sv_ prefix.
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--sv_data_tmp_output", "d.vcf.gz", out})); }),
              "Pardune: sharded mode requires options --data_tmp_output --mate_tmp_output\n");
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--sv_solver", out})); }),
              "Pardune: --sv_solver and sharded mode are exclusive");
    const std::string data = in.dir.file("d.vcf.gz"), mate = in.dir.file("m.vcf.gz");
    auto sharded = build(in.ctx, with({"--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate, out}));
    EXPECT_EQ(sharded->fileParam.output, out);
    EXPECT_EQ(sharded->preOutputPath, out);
    EXPECT_EQ(sharded->svDataPath, data);
    EXPECT_EQ(sharded->svMatePath, mate);
    EXPECT_TRUE(sharded->svDetector);
    // In a sharded run the data file is something the run writes, so it is listed among the
    // outputs. For the solver run below the same path is something it reads, and the count there
    // is 0.
    EXPECT_EQ(std::count(sharded->outputs.begin(), sharded->outputs.end(), data), 1);
    // With the structural-variant detector off, the sharded run no longer needs the two temporary
    // files and writes straight to the output.
    auto shardedSnv = build(in.ctx, with({"--disable_detector", "sv", out}));
    EXPECT_EQ(shardedSnv->preOutputPath, out);

    in.ctx.mode = MODE_TRAVERSAL;
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--sv_solver", "--pre_output", "p.vcf.gz", out})); }),
              "Pardune: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output");
    auto solver = build(in.ctx, with({"--sv_solver", "--pre_output", "p.vcf.gz", "--sv_data_tmp_output", data,
                                      "--sv_mate_tmp_output", mate, out}));
    // A solver run works from files made earlier, so neither detector is built; code shared with
    // other runs must expect both pointers to be null.
    EXPECT_FALSE(solver->snvDetector || solver->svDetector);
    EXPECT_EQ(std::count(solver->outputs.begin(), solver->outputs.end(), data), 0);
    EXPECT_EQ(solver->preOutputPath, "p.vcf.gz");
    EXPECT_EQ(solver->svDataPath, data);
    // What a solver run reads is an input of the run's same-file check.
    EXPECT_EQ(std::count(solver->ownInputs.begin(), solver->ownInputs.end(), "p.vcf.gz"), 1);
    // What a solver run reads must be there before the walk.
    EXPECT_EQ(failure([&] { solver->init(); }), "Pardune: cannot read p.vcf.gz: No such file or directory");

    // This context carries a reference and reads, which a merge refuses. The partial file
    // p1.vcf.gz was never made, and the error is still about the inputs, so that check comes
    // before the file is opened.
    EXPECT_EQ(failure([&] { build(in.ctx, with({"--merge", out, "p1.vcf.gz"})); }),
              "Pardune: --merge must not have input reference or bam files");
    AlgoContext none;
    none.mode = MODE_NON_TRAVERSAL;
    // For a merge the first positional argument is the output and the partial files follow, so a
    // lone path leaves nothing to merge.
    EXPECT_EQ(failure([&] { build(none, {"--merge", out}); }), "Pardune: no partial files for merge");
    // Checks just the start of the message: find() returning 0 means it begins with this text. The
    // system's reason follows the colon and is left open.
    EXPECT_EQ(failure([&] { build(none, {"--merge_sv_data", out, in.dir.file("absent.vcf.gz")}); })
                  .find("Error: Failed to open file " + in.dir.file("absent.vcf.gz") + ": "),
              0u);

    // Help prints and checks nothing, not even the output.
    AlgoContext help;
    help.mode = MODE_HELP;
    // The usage text is printed during the build, so the capture has to start first.
    testing::internal::CaptureStderr();
    auto h = build(help, {});
    const std::string text = testing::internal::GetCapturedStderr();
    // The literal is unsigned because shifting a signed 1 into bit 31 doesn't fit a 32-bit int.
    EXPECT_TRUE(h->modeMask & (1u << 31));
    EXPECT_NE(text.find("Usage for Pardune:\n"
                        "  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
                        "         --algo Pardune --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] "
                        "output.vcf[.gz]\n\nOptions for Pardune:\n"),
              std::string::npos);
    // Every row is listed: the documented ones, then the rest by name, the
    // ignored ones marked.
    for (const char* row : {"--tumor_sample", "--kmer_sizes", "--syn_mode", "--sv_map_cmd", "--sv_mask_ext",
                            "--keep_tmp_output", "--enable_detector", "--merge", "--snv:chrx:"})
        EXPECT_NE(text.find(row), std::string::npos) << row;
    EXPECT_NE(text.find("--MinMutLen"), std::string::npos);
    EXPECT_NE(text.find("Accepted and ignored"), std::string::npos);
}

namespace {

// Skips the option parser and hands both records straight to the constructor, so these tests can
// set fields directly and see the detector's own checks.
std::unique_ptr<TrevasinNovo> detector(const AlgoContext& ctx, const TrevasinNovo::Param& p,
                                       const TrevasinNovoBase::FileParam& f) {
    return std::make_unique<TrevasinNovo>(ctx, "Pardune", p, f);
}

}  // namespace

TEST(TrevasinNovoSetup, SampleResolution) {
    struct Case {
        const char* name;
        std::vector<std::string> readGroups;
        const char* tumor;
        const char* normal;
        bool detectPon;
        // In the cases that expect an error, both indexes are fillers and are not compared.
        // Elsewhere -1 means that there is no normal sample.
        int tumorIndex;
        int normalIndex;
        const char* message;
    } cases[] = {
        {"tumor only", {"T"}, "T", "", false, 0, -1, ""},
        {"two groups of the tumor and the normal", {"T", "T", "N"}, "T", "N", false, 0, 1, ""},
        {"normal first", {"N", "T"}, "T", "N", false, 1, 0, ""},
        {"a third sample", {"T", "N", "X"}, "T", "N", false, 0, 0,
         "Pardune: the input bam file has SM tags that are not being used"},
        {"normal absent", {"T"}, "T", "N", false, 0, 0,
         "Pardune: normal sample SM tag \"N\" is not present in the bam file; the input holds the samples: T"},
        {"tumor absent", {"N", "X"}, "T", "N", false, 0, 0,
         "Pardune: tumor sample SM tag \"T\" is not present in the bam file; the input holds the samples: N, X"},
        {"panel of normals", {"X"}, "", "", true, 0, -1, ""},
        {"panel of normals, two samples", {"X", "Y"}, "", "", true, 0, 0, "Pardune: multiple tumor sample id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh inputs for each case, with one read group for each name. Indexes count distinct
        // samples and not read groups: T, T, N puts the normal at 1 and not at 2.
        Inputs in(c.readGroups);
        TrevasinNovo::Param p;
        p.detect_pon = c.detectPon;
        TrevasinNovoBase::FileParam f;
        f.tumorSample = c.tumor;
        f.normalSample = c.normal;
        std::unique_ptr<TrevasinNovo> t;
        EXPECT_EQ(failure([&] { t = detector(in.ctx, p, f); }), c.message);
        // After an expected error no detector was made, so the indexes can be read only when the
        // message is empty.
        if (!*c.message) {
            EXPECT_EQ(t->tumorSampleIndex(), c.tumorIndex);
            EXPECT_EQ(t->normalSampleIndex(), c.normalIndex);
            if (c.detectPon) {
                // Neither name was given, so in this mode the one sample present in the reads is
                // taken as the tumor. With two samples the choice would be unclear, and the case
                // above expects an error.
                EXPECT_EQ(t->tumorSample(), "X");
            }
        }
    }
    AlgoContext bare;
    TrevasinNovo::Param p;
    TrevasinNovoBase::FileParam f;
    // A context with neither reference nor reads fails on that, before any sample name is looked
    // up.
    EXPECT_EQ(failure([&] { detector(bare, p, f); }), "Error: Pardune: Missing reference and bam input");
}

TEST(TrevasinNovoSetup, Priors) {
    // One entry for each count of alternate alleles, so three entries mean two chromosomes: counts
    // 0, 1 and 2.
    std::vector<double> priors(3);
    // Count i gets heterozygosity / i, that is 0.5 / 1 = 0.5 and 0.5 / 2 = 0.25. The reference
    // state takes the rest, 1 - 0.75 = 0.25, and its log10 is also the return value.
    EXPECT_DOUBLE_EQ(TrevasinNovoBase::computeLog10Priors(priors, {}, 0.5), std::log10(0.25));
    EXPECT_DOUBLE_EQ(priors[1], std::log10(0.5));
    EXPECT_DOUBLE_EQ(priors[2], std::log10(0.25));
    testing::internal::CaptureStderr();
    // 0.7 + 0.35 = 1.05 leaves less than nothing for the reference state. The limit in the message
    // comes from h * 1.5 = 1, so h = 0.666667.
    EXPECT_EQ(failure([&] { TrevasinNovoBase::computeLog10Priors(priors, {}, 0.7); }), "Invalid sum of priors");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The heterozygosity value is set too high, please reduce it to below 0.666667\n");
    // Priors given by the caller replace the computed ones and the heterozygosity is ignored: the
    // reference state gets 1 - 0.1 - 0.2 = 0.7.
    EXPECT_DOUBLE_EQ(TrevasinNovoBase::computeLog10Priors(priors, {0.1, 0.2}, 0.5), std::log10(0.7));
    EXPECT_DOUBLE_EQ(priors[2], std::log10(0.2));
    testing::internal::CaptureStderr();
    // The list must hold one prior for each nonzero count. Two chromosomes need two, so a single
    // value is refused.
    EXPECT_EQ(failure([&] { TrevasinNovoBase::computeLog10Priors(priors, {0.1}, 0.5); }), "Invalid input priors");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input priors length != #chromosomes\n");
    // With a single entry there are no chromosomes, so the reference state is certain: probability
    // 1, log10 of it 0. The starting 5.0 shows that the entry is really overwritten.
    std::vector<double> one(1, 5.0);
    EXPECT_EQ(TrevasinNovoBase::computeLog10Priors(one, {}, 0.5), 0);
    EXPECT_EQ(one[0], 0);
}

TEST(TrevasinNovoSetup, TablesAnnotationsAndFiles) {
    Inputs in({"T", "N"});
    TrevasinNovo::Param p;
    p.phmm_param = "insQualCap=40,";  // one trailing comma ends the list
    TrevasinNovoBase::FileParam f;
    f.tumorSample = "T";
    f.normalSample = "N";
    f.areaInfo = in.dir.file("area.txt");
    f.bamOutput = in.dir.file("haps.bam");
    f.commandLine = "\"driver --algo Pardune\"";
    f.annotations = {"MQ"};
    {
        // Lives in an inner block so that the detector is destroyed before the outputs are
        // committed and read back.
        auto t = detector(in.ctx, p, f);
        EXPECT_EQ(baseIndexTable[uint8_t('G')], 2);
        // Lower-case bases get 4, the same index as N, so sequence must be in upper case before
        // the lookup. The cast to uint8_t matters where char is signed, since a negative value
        // would index outside the table.
        EXPECT_EQ(baseIndexTable[uint8_t('g')], 4);
        EXPECT_EQ(baseIndexTable[uint8_t('N')], 4);
        // The error probability of a base of quality 30: 10^(-30/10).
        const double e = 1e-3;
        EXPECT_DOUBLE_EQ(qualErrorTable[30][0], std::log10(1 - e));
        // Half of a match plus half of a mismatch, (1 - e) / 2 + (e / 3) / 2, about 0.499667,
        // whose log10 is about -0.3013. This entry is held to 1e-4, where its neighbours are
        // compared as near-exact doubles.
        EXPECT_NEAR(qualErrorTable[30][1], std::log10((1 - e) / 2 + e / 6), 1e-4);
        EXPECT_DOUBLE_EQ(qualErrorTable[30][2], std::log10(e / 3));
        EXPECT_DOUBLE_EQ(qualErrorTable[30][6], std::log10(2 * (1 - e) / 3));
        // At quality 0 the error is 1, so the chance of a correct base is 0 and its log10 is minus
        // infinity. Sums over this table must be ready for that value.
        EXPECT_TRUE(std::isinf(qualErrorTable[0][0]));
        for (const char* key : {"AC", "AF", "AN", "DP", "QD", "FS", "InbreedingCoeff", "ExcessHet"})
            EXPECT_EQ(t->infoKeys.count(key), 0u) << key;
        EXPECT_EQ(t->infoKeys.count("MQ"), 1u);
        EXPECT_EQ(t->emitMode, EMIT_VARIANT);
        EXPECT_EQ(t->trimmer().snpPadding, 50);
        EXPECT_EQ(t->trimmer().indelPadding, 150);
        EXPECT_TRUE(t->hasBamWriter());
        EXPECT_GT(t->powerCalc().calcPower(100, 0.5), 0.99);
        // The mask without any read_flag_mask text; bit 0x400 is set here, so duplicates are held
        // back by default.
        EXPECT_EQ(t->param().readFlagMask, 0x00360704u);
    }
    // The area file is read from its final path, so the run's staged outputs have to be committed
    // first; ASSERT stops the test if that fails.
    ASSERT_TRUE(commitRunOutputs());
    std::ifstream area(f.areaInfo);
    std::stringstream text;
    text << area.rdbuf();
    // No region was processed, so the file holds the eleven column names and nothing more. The
    // header is thus written even for a run without data.
    EXPECT_EQ(text.str(),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
}
