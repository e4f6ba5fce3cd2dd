// The TNcnv algo object: options and their checks, the tables init builds,
// the merge of the shards' sites, and the modelling run of done.
#include "algo/cnv/TNcnv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/cnv/allelic/ACNVModeller.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvOptionValues.h"
#include "algo/cnv/allelic/SegmentUnion.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

constexpr double kMaxLog2CopyRatio = 1024;
// Ten times the default number of copy-ratio samples, five times the allele
// fraction's: the posterior summaries change no more, and each sample is a
// pass over every segment.
constexpr int kMaxMcmcSamples = 1000;


TemplateAlgoBuilder<TNcnv> builder("TNcnv", "_TNcnv");

// parseOptions finds each option by the name in its row. A name without a branch there is accepted
// and its value dropped, so a new row needs a branch as well. The row with the null name ends the
// table.
const OptionSpec kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name (required)", OPT_TEXT},
    {"debug", 1, 0, "Debug output on standard error: 0 off, any other value on", OPT_NUMBER,
     "[0,] a debug level: it changes only what is logged", "0"},
    {"tan_normal", 1, 0, "Tangent normal table of the tumor sample: the OUTPUT.tn.tsv\nthat the CNV call step writes "
     "(required)", OPT_INPUT_FILE},
    {"cnv", 1, 0, "CNV call result of the tumor sample: the OUTPUT segment file\nthat the CNV call step writes "
     "(required)", OPT_INPUT_FILE},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "30", OPT_TUNING},
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_raw_reads", 1, 0, "Fewest counted bases at a position for a site", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "15", OPT_TUNING},
    {"pThresh", 1, 0, "P-value of the binomial test below which a normal site is no\nheterozygous SNP", OPT_NUMBER,
     "[0,1]", "0.05", OPT_TUNING},
    {"no_merge_neutral", 0, 0, "Keep neighbouring neutral segments of the CNV result apart"},
    {"max_snp_iter", 1, 0,
     "Most iterations of the SNP segmentation\n"
     "Costly at 10000: each refits every segment" OPT_COSTLY_TOGETHER(10),
     OPT_NUMBER, "[1,10000]", "25", OPT_TUNING, OPT_COSTLY_HIGH},
    {"min_snp_width", 1, 0, "Fewest SNPs of a SNP segment", OPT_NUMBER, "[2,5]", "3", OPT_TUNING},
    {"tumor_het", 1, 0, "Tumor's heterozygous-site pileup (_tumor.het), read in place of\nthe reads when no read "
     "input is given", OPT_INPUT_FILE},
    // The first sample is the start, never kept: a run keeps those from the
    // burn-in on, so the burn-in lies below the samples.
    {"num_copyratio_samples", 1, 0,
     "Copy ratio MCMC samples drawn\n"
     "Costly at 1000: each samples every segment" OPT_COSTLY_TOGETHER(10), OPT_NUMBER,
     "[2,1000] samples of the copy ratio's model, no ratio", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"num_allelefraction_samples", 1, 0,
     "Allele fraction MCMC samples drawn\n"
     "Costly at 1000: each samples every segment" OPT_COSTLY_TOGETHER(10), OPT_NUMBER,
     "[2,1000] samples of the allele fraction's model, no fraction", "200", OPT_TUNING, OPT_COSTLY_HIGH},
    {"num_copyratio_burnin", 1, 0, "Copy ratio MCMC samples discarded first, below\n--num_copyratio_samples",
     OPT_NUMBER, "[0,999] samples of the copy ratio's model, no ratio", "50", OPT_TUNING},
    {"num_allelefraction_burnin", 1, 0, "Allele fraction MCMC samples discarded first, below\n"
     "--num_allelefraction_samples", OPT_NUMBER, "[0,999] samples of the allele fraction's model, no fraction", "100",
     OPT_TUNING},
    {"copyratio_thresh", 1, 0, "95% credible interval widths within which two copy ratio\nsegments merge", OPT_NUMBER,
     "[0,] credible-interval widths of a merge, no ratio: a wider one only merges more", "2", OPT_TUNING},
    {"allelefraction_thresh", 1, 0, "95% credible interval widths within which two allele fraction\nsegments merge",
     OPT_NUMBER, "[0,] credible-interval widths of a merge, no fraction: a wider one only merges more", "2",
     OPT_TUNING},
    {"segment_merging_iter", 1, 0, "Most iterations of the similar-segment merging", OPT_NUMBER, "[0,10000]", "2",
     OPT_TUNING},
    {"resample_after_iterations", 1, 0, "Merging iterations after which the MCMC models are refit", OPT_NUMBER,
     "[0,10000]", "1", OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s: \n"
    "      driver -r reference.fasta -i tumor.bam -i normal.bam --interval targets.bed [driver_options] \\\n"
    "         --algo %s --tumor_sample TUMOR --normal_sample NORMAL --tan_normal tumor.seg.tn.tsv \\\n"
    "         --cnv tumor.seg [algo_options] output.tsv\n"
    "  Both inputs come from the CNV call step (--algo CNV with --pon, output tumor.seg):\n"
    "  tumor.seg itself for --cnv, and tumor.seg.tn.tsv, written beside it, for --tan_normal.\n";

// A reader's error with the file it was reading named after its own text.
template <class Read>
auto namingFile(const std::string& path, Read read) {
    // Keeps the exception's type and extends only its text: "bad row" from x.tsv becomes "bad row
    // File: x.tsv". Exceptions of other types pass through unchanged, and a null result is left
    // for the caller to test.
    try {
        return read();
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(std::string(e.what()) + " File: " + path);
    } catch (const RuntimeError& e) {
        throw RuntimeError(std::string(e.what()) + " File: " + path);
    }
}

void debugLine(const char* text) {
    if (cnv::tnCnvDebug) fputs(text, stderr);
}

}  // namespace

// In help mode the options are printed and nothing is parsed, so tanNormal is not loaded. init and
// done leave early in that mode for this reason.
TNcnv::TNcnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    cnv::baseSlot();
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser, kUsage);
        return;
    }
    parseOptions(argc, argv);
}

TNcnv::~TNcnv() = default;

// Options may come in any order, so a branch checks only its own value. Rules that join several
// options, or require one to be present, wait until the loop has ended.
void TNcnv::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    const cnv::OptionValues values(name);
    int positional = 0;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throw InvalidArgument(name + ": invalid option");
            const char* opt = parser.row(size_t(longindex)).name;
            const char* v = optarg;
            if (!strcmp(opt, "tumor_sample")) {
                tumorSample = v;
            } else if (!strcmp(opt, "normal_sample")) {
                normalSample = v;
            } else if (!strcmp(opt, "debug")) {
                cnv::tnCnvDebug = values.integer(opt, v, INT_MIN, INT_MAX) != 0;
            } else if (!strcmp(opt, "tan_normal")) {
                tanNormalPath = v;
                // The table is loaded while the options are still being read, so an unreadable
                // file is reported before a missing output or sample name. The path is kept as
                // well, for later messages and the list of inputs.
                tanNormal = namingFile(tanNormalPath,
                                       [&] { return cnv::readTargetWeights(tanNormalPath, true, tanNormalTargets); });
                if (!tanNormal) throw InvalidArgument("Failed to load tangent normal input file.");
            } else if (!strcmp(opt, "cnv")) {
                cnvPath = v;
            } else if (!strcmp(opt, "min_map_qual")) {
                minMapQual = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "min_base_qual")) {
                minBaseQual = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "min_raw_reads")) {
                minRawReads = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "pThresh")) {
                pThresh = values.any(opt, v);
                if (pThresh < 0 || pThresh > 1) throw InvalidArgument("pThresh should be between 0 and 1.");
            } else if (!strcmp(opt, "no_merge_neutral")) {
                noMergeNeutral = true;
            } else if (!strcmp(opt, "max_snp_iter")) {
                maxSnpIter = values.integer(opt, v, INT_MIN, INT_MAX);
                if (maxSnpIter < 1) throw InvalidArgument("Maximum SNP segmentation iteration has to be positive.");
            } else if (!strcmp(opt, "min_snp_width")) {
                minSnpWidth = values.integer(opt, v, INT_MIN, INT_MAX);
                if (minSnpWidth < 2 || minSnpWidth > 5)
                    throw InvalidArgument("Minimum SNP segmentation width has to be between 2 and 5.");
            } else if (!strcmp(opt, "tumor_het")) {
                tumorHetPath = v;
            } else if (!strcmp(opt, "num_copyratio_samples")) {
                numCopyRatioSamples = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "num_allelefraction_samples")) {
                numAlleleFractionSamples = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "num_copyratio_burnin")) {
                numCopyRatioBurnin = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "num_allelefraction_burnin")) {
                numAlleleFractionBurnin = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "copyratio_thresh")) {
                copyRatioThresh = values.any(opt, v);
            } else if (!strcmp(opt, "allelefraction_thresh")) {
                alleleFractionThresh = values.any(opt, v);
            } else if (!strcmp(opt, "segment_merging_iter")) {
                segmentMergingIter = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "resample_after_iterations")) {
                resampleAfterIterations = values.integer(opt, v, INT_MIN, INT_MAX);
            } else if (!strcmp(opt, "read_flag_mask")) {
                readFlagMask = parseReadFlagMask(int(readFlagMask), v, int(kFixedFlagBits));
            }
        }
        // optind is getopt's global state, so it is copied before the parser is reset. The reset
        // runs on the error path too, which keeps a failed parse from leaving its state to the
        // next one.
        positional = optind;
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    // Each MCMC sample is a pass over every target or site, kept in memory
    // per segment: past the bound the run ends in days or out of memory,
    // and the posterior summaries change no more.
    for (const auto& option : {std::make_pair("num_copyratio_samples", numCopyRatioSamples),
                               std::make_pair("num_allelefraction_samples", numAlleleFractionSamples)})
        if (option.second > kMaxMcmcSamples)
            throwOptionValueIs(name, option.first, std::to_string(option.second).c_str(),
                               "not an int <= " + std::to_string(kMaxMcmcSamples));
    // Exactly one argument may follow the options: with argc 12, positional 11 passes, 12 is a
    // missing output and 10 an extra argument.
    if (argc - positional < 1) throwMissingOutput(name);
    if (argc - positional > 1) throwExtraArgument(name);
    output = argv[positional];
    if (!context->reference) throw InvalidArgument(name + ": missing reference");
    // Without reads the run works from the tumor pileup file: init loads the sites from it, merge
    // ignores the shards' results, and done writes no pileup files.
    noReadInput = context->reads == nullptr;
    if (cnv::tnCnvDebug) {
        fprintf(stderr, "cmdline = %s.\n", context->commandLine.c_str());
        fprintf(stderr, "tumor_sample = %s.\n", tumorSample.c_str());
        fprintf(stderr, "normal_sample = %s.\n", normalSample.c_str());
    }
    if (!context->intervals) throw InvalidArgument(name + ": missing interval list or bed file.");
    if (tumorSample.empty() || normalSample.empty())
        throw InvalidArgument(name + ": required to specify tumor and normal sample name.");
    checkTumorIsNotNormal(name, tumorSample, normalSample);
    if (!tanNormal) throw InvalidArgument(name + ": missing tangent normal input file");
    if (cnvPath.empty()) throw InvalidArgument(name + ": missing CNV variant call input file");
    refuseStandardOutput(name, output);
    // Registers the files this run reads and writes. An option left out has an empty path and is
    // skipped; the pileup names are listed only when done will write them.
    for (const std::string* in : {&tanNormalPath, &cnvPath, &tumorHetPath})
        if (!in->empty()) ownInputs.push_back(*in);
    if (!noReadInput) {
        outputs.push_back(prefixFileOf(name, output, "_normal.het", nullptr));
        outputs.push_back(prefixFileOf(name, output, "_tumor.het", nullptr));
    }
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
        outputs.push_back(prefixFileOf(name, output, suffix, nullptr));
}

// Turns the tangent-normal table, the CNV calls and the interval list into the state that later
// steps use. Inputs that do not fit together, such as a tumor sample absent from the table, end
// the run here.
void TNcnv::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    // -1 stands for no match. The search runs to the end of the names, so of two columns with the
    // same name the later one is used.
    int column = -1;
    for (size_t j = 0; j < tanNormal->sampleNames.size(); ++j)
        if (tanNormal->sampleNames[j] == tumorSample) column = int(j);
    if (column < 0) throw InvalidArgument(name + ": Tumor sample is not found in the tangent norm input file.");

    for (const auto& list : context->intervals->targets)
        for (const Target& t : list) contigIntervals[t.contig].push_back(t);
    // Sorted by start, then by end: 100-200 comes before 100-300. Equal spans keep the order of
    // the interval list, since the sort is stable.
    for (auto& kv : contigIntervals)
        std::stable_sort(kv.second.begin(), kv.second.end(), [](const Target& a, const Target& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    const std::vector<const Target*>& rows = tanNormal->targets;
    // Lists the table's rows in the reference's contig order: for a reference of 1, 2, X, rows on
    // X, X, 1 become 1, X, X. Only the first unbroken run of a contig's rows is taken, so the rows
    // of a contig must stand together, and rows on a contig that the reference lacks are left out.
    for (const Contig& c : contigs) {
        size_t i = 0;
        while (i < rows.size() && strcmp(rows[i]->contig, c.name) != 0) ++i;
        for (; i < rows.size() && !strcmp(rows[i]->contig, c.name); ++i) orderedTargets.push_back(rows[i]);
    }
    // The rows are reordered before the column is read, so values[i] belongs to targets[i] both in
    // the range check and in readCnvSegments.
    tanNormal->reorderRows(orderedTargets);
    const std::vector<double> values = tanNormal->getColumn(column);
    // A tangent-normal value is a log2 copy ratio: past +-1024 the ratio
    // itself is no double, and the model's sums of such values overflow.
    for (size_t i = 0; i < values.size(); ++i)
        if (std::fabs(values[i]) > kMaxLog2CopyRatio) {
            // Targets hold a zero-based start and an exclusive end, so the message adds 1 to the
            // start alone: start 999 and end 2000 print as 1000-2000.
            const Target& t = *tanNormal->targets[i];
            throw InvalidArgument(formatError(
                ERR_FMT("%s: the tangent-normal value %g of target %s:%u-%u in %s is no log2 copy ratio (beyond "
                        "+-%g)"),
                name.c_str(), values[i], t.contig, unsigned(t.start) + 1, unsigned(t.end), tanNormalPath.c_str(),
                kMaxLog2CopyRatio));
        }
    cnvSegments =
        namingFile(cnvPath, [&] { return readCnvSegments(tumorSample, cnvPath, tanNormal->targets, values.data()); });
    if (!cnvSegments) throw InvalidArgument("Failed to load CNV variant call input file.");

    // With no reads the tumor pileup is required and takes the place of the counted sites. The
    // early return leaves groupRole unfilled, as there are no read groups to classify.
    if (noReadInput) {
        if (tumorHetPath.empty())
            throw InvalidArgument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites = namingFile(tumorHetPath, [&] { return readTumorPileup(tumorHetPath); });
        // A site without reads has no allele fraction to model.
        for (const HetSite& s : tumorSites)
            if (s.refCount + s.altCount == 0)
                throw InvalidArgument(formatError(ERR_FMT("%s: the site %s:%u of the tumor pileup file %s has no reads"),
                                                  name.c_str(), s.contig.c_str(), s.position + 1, tumorHetPath.c_str()));
        return;
    }
    const ReadFileHeader* header = context->reads->getHeader();
    bool tumorSeen = false, normalSeen = false;
    for (const ReadGroup& g : header->readGroups) {
        if (g.sample && tumorSample == g.sample) tumorSeen = true;
        if (g.sample && normalSample == g.sample) normalSeen = true;
        if (tumorSeen && normalSeen) break;
    }
    if (!tumorSeen)
        throw InvalidArgument("Tumor sample not found in the input BAM file. (" + heldSamplesText(header->readGroups) +
                              ")");
    if (!normalSeen)
        throw InvalidArgument("Normal sample not found in the input BAM file. (" +
                              heldSamplesText(header->readGroups) + ")");
    // One role per read group, at the group's index in the header: 1 for the normal, 2 for the
    // tumor, 0 for a group of another sample or of none.
    groupRole.assign(header->readGroups.size(), 0);
    for (size_t i = 0; i < header->readGroups.size(); ++i) {
        const char* s = header->readGroups[i].sample;
        if (!s) continue;
        if (normalSample == s)
            groupRole[i] = 1;
        else if (tumorSample == s)
            groupRole[i] = 2;
    }
}

// Owns the result from the first line on, so it is freed on the early return too. Sites are
// appended in the order the shards are merged, and the pileup files keep that order, since done
// sorts only the copy inside alleleFraction. No lock is taken, so calls must not overlap.
void TNcnv::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r || noReadInput) return;
    normalSites.insert(normalSites.end(), r->normalSites.begin(), r->normalSites.end());
    tumorSites.insert(tumorSites.end(), r->tumorSites.begin(), r->tumorSites.end());
}

// Writes a header and one tab-separated line per site; an empty list still gives a file with the
// header. Positions are held zero-based and written one-based, so position 999 is printed as 1000.
void cnv::writeHetSites(const std::string& path, const std::vector<HetSite>& sites, const std::string& algo,
                        const char* what) {
    // Staging reports its failure through err and the open through errno, so the message takes the
    // code of whichever step failed; an empty staged name marks the first.
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw InvalidArgument(formatError(ERR_FMT("%s: %s%s: %s\n"), algo.c_str(), what, path.c_str(),
                                          strerror(staged.empty() ? err : errno)));
    fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", fp);
    for (const HetSite& s : sites)
        fprintf(fp, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
    // ferror catches writes that failed earlier, and errno is saved before fclose can overwrite
    // it. fclose stands first in the condition so that the file is closed even after a write
    // error.
    const bool bad = ferror(fp) != 0;
    const int savedErrno = errno;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
}

// The steps build on each other: SNP segments from the tumor sites, their union with the CNV
// segments, the merging of small segments, then fits alternating with merges of similar segments.
// Only the final state of the model is written.
void TNcnv::done() {
    if (context->mode == MODE_HELP) return;
    if (!noReadInput) {
        cnv::writeHetSites(output + "_normal.het", normalSites, name, "Failed to create normal pileup output file ");
        cnv::writeHetSites(output + "_tumor.het", tumorSites, name, "Failed to create tumor pileup output file ");
    }
    // Has to come before the union below, which would otherwise work from the neutral segments
    // while they are still apart.
    if (!noMergeNeutral) cnvSegments->mergeNeutralSegments();

    // alleleFraction gets its own copy of the sites, sorted before initSites and the segmentation
    // use them. inputSource names the file that holds them: the one given, or the one just written
    // above.
    alleleFraction.inputSites = tumorSites;
    alleleFraction.inputSource = noReadInput ? tumorHetPath : output + "_tumor.het";
    alleleFraction.sortSites();
    alleleFraction.initSites();
    debugLine("Performing SNP segmentation.\n");
    alleleFraction.segmentSnps(maxSnpIter);
    if (cnv::tnCnvDebug) {
        fprintf(stderr, "Number of SNP segments: %zu.\n", alleleFraction.snpSegments->segments.size());
        fputs("Merging SNP and CNV segments.\n", stderr);
    }
    std::vector<ACNVSegment> united = unionSegments(alleleFraction, *cnvSegments);
    for (ACNVSegment& s : united) s.fitBounds();
    std::vector<ACNVSegment> segments = mergeSmallSegments(alleleFraction, united, minSnpWidth);
    if (cnv::tnCnvDebug) {
        fprintf(stderr, "Number of segments after initial merging: %zu.\n", segments.size());
        fputs("Starts merging neighboring similar segments.\n", stderr);
    }

    // segments is moved into the model and must not be read again; from here on the current list
    // is model.segments.
    ACNVModeller model(std::move(segments), alleleFraction, numCopyRatioSamples, numCopyRatioBurnin,
                       numAlleleFractionSamples, numAlleleFractionBurnin);
    // Similar segments are judged by the widths of their credible intervals, so a fit has to
    // precede the first merge. With segment_merging_iter 0 this is also the only fit.
    model.fit();
    // The condition does not depend on i: it only skips the loop when no iterations are allowed,
    // and the two breaks end it. Both breaks follow a fit, so the model written below is fitted to
    // its final segments. With a limit of 2 and a refit after each iteration, 40 segments might
    // merge to 30, be refit, merge to 28, get the final fit and stop; 30 staying at 30 would stop
    // as converged.
    for (int i = 1; segmentMergingIter >= 1; ++i) {
        const size_t before = model.segments.size();
        model.mergeSimilarSegments(copyRatioThresh, alleleFractionThresh);
        const size_t after = model.segments.size();
        if (cnv::tnCnvDebug)
            fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i, before,
                    after);
        if (after == before) {
            debugLine("Number of segments have converged. \n");
            debugLine("Performing final model fitting.\n");
            model.fit();
            break;
        }
        if (i == segmentMergingIter) {
            debugLine("Performing final model fitting.\n");
            model.fit();
            break;
        }
        // 0 turns the refits between iterations off, and testing it first keeps the modulo from
        // dividing by zero. With 3, the model is refit after iterations 3, 6 and so on, and the
        // merges between them rest on the earlier fit.
        if (resampleAfterIterations != 0 && i % resampleAfterIterations == 0) model.fit();
    }
    model.write(output, tumorSample);
}
