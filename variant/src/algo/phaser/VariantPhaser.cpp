/*
 * Phases the calls of a one-sample VCF from the reads and writes them back with phased GT and PS.
 * An Engine works on one shard: exec gathers read evidence and sites, cuts the heterozygous SNPs
 * into regions linked by shared reads and phases each region, and its done hands the blocks over
 * as a Result. merge takes the results in genome order, joins blocks across shard borders through
 * tailBlock and writes the records; unphasedRegions lists the spans still to be written. init must
 * run before merge, and VariantPhaser::done writes what is held back and closes the outputs.
 */
#include "algo/algo/TextOutput.h"
#include "algo/phaser/VariantPhaser.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_map>

#include "algo/algo/OptionParser.h"
#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/ReadClustering.h"
#include "algo/phaser/ReadPhaser.h"
#include "base/DataNumber.h"
#include "base/proc/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/StringUtil.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VariantContext.h"

using PHASER::INDELEvent;
using PHASER::SNPEvent;

// Read both as a threshold (> 1, > 2) and as bits (2, 4, 8), so a level of 4 also turns on the
// traces that ask for more than 2. It is static and shared by the algorithm and its engines.
int VariantPhaser::debugLevel = 0;
std::vector<Interval> VariantPhaser::debugLoci;

namespace {

// Only vcf is listed in the help.
const OptionSpec kOptions[] = {
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"var_type", 1, 0, "Accepted and read by nothing: SNP, INDEL, BOTH or ALL", OPT_KEYWORD, "SNP|INDEL|BOTH|ALL",
     "SNP"},
    {"vcf", 1, 'v', "Calls to phase (VCF) of one sample column, a sample of the input\nreads (required)", OPT_INPUT_FILE},
    {"ploidy", 1, 0, "Ploidy of the sample: phasing is diploid only", OPT_NUMBER, "2", "2", OPT_TUNING},
    {"call_conf", 1, 0, "Least confidence (Phred) that joins neighbouring phase blocks", OPT_NUMBER,
     "[0,] a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"max_region_size", 1, 0, "Most bases of a phasing region", OPT_NUMBER, "[1,1000000000]", "100000000",
     OPT_TUNING},
    {"min_region_link", 1, 0, "Fewest reads that keep a region joined to the next", OPT_NUMBER,
     "[0,2147483647] reads that keep a region joined to the next: a higher one only cuts more", "1", OPT_TUNING},
    {"trust_input_gt", 1, 0, "Accepted and read by nothing: 0 or 1", OPT_NUMBER, "0|1", "0", OPT_TUNING},
    {"prune_factor", 1, 0, "Fewest reads an edge of the phasing graph keeps", OPT_NUMBER, "[0,100000]", "3",
     OPT_TUNING},
    {"prune_ratio", 1, 0, "Least fraction of a node's reads an edge of the phasing graph\nkeeps", OPT_NUMBER, "[0,1]",
     "0.15", OPT_TUNING},
    {"min_phase_depth", 1, 0, "Least phased depth of each haplotype below which a BED position\nis LOWCOV", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"min_phase_depth_ratio", 1, 0, "Least fraction of the depth each haplotype holds below which a\nBED position is "
     "LOWCOV", OPT_NUMBER, "[0,1]", "0.2", OPT_TUNING},
    {"min_phase_relative_ratio", 1, 0, "Least ratio of one haplotype's depth to the other's below which\na BED "
     "position is PHASEBIAS", OPT_NUMBER, "[0,1]", "0.2", OPT_TUNING},
    {"max_poor_depth_ratio", 1, 0, "Poor reads beyond this multiple of the depth make a BED position\nPOOR",
     OPT_NUMBER, "[0,] a maximum to allow: a higher one only keeps more", "1", OPT_TUNING},
    {"ignore_del_len", 1, 0, "Deletions longer than this many bases count no depth", OPT_NUMBER,
     "[0,2147483647] bases past which a deletion is ignored: past the longest deletion none is", "300", OPT_TUNING},
    {"out_bed", 1, 0, "BED of the phased regions and their flags", OPT_OUTPUT_FILE},
    {"output_bed_tag", 1, 0, "Write the flags of --out_bed as tags: 1 yes, 0 no", OPT_NUMBER, "0|1", "0"},
    {"out_ext", 1, 0, "VCF of every variant of each phase block, those found only in\nthe reads too",
     OPT_OUTPUT_FILE},
    {"max_depth", 1, 0, "SNPs deeper than this are not phased; 0 phases every one", OPT_NUMBER,
     "[0,2147483647] a maximum to allow: a higher one only keeps more", "0", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Returns the staged name under which the output is to be written. An empty name means failure,
// and the error code then gives the reason in the message.
std::string stagedOrThrow(const std::string& algo, const std::string& target) {
    int err = 0;
    std::string staged = stageOutput(target, &err);
    if (staged.empty())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), algo.c_str(),
                                       target.c_str(), strerror(err)));
    return staged;
}

// Whole numbers only: "abc" or "12x" is an error, never 0 or 12.
int strictInt(const std::string& algo, const char* option, const char* v) {
    // The value is read in 64 bits against the bounds of int, so 2147483648 is reported as out of
    // range and the cast at the end loses nothing.
    int64_t x = 0;
    switch (readWholeInt64(v, INT_MIN, INT_MAX, &x)) {
        case NumberText::NotANumber: throwInvalidValue(algo, option, v);
        case NumberText::OutOfRange: throwOutOfRange(algo, option, v, std::to_string(INT_MIN), std::to_string(INT_MAX));
        case NumberText::Ok: break;
    }
    return int(x);
}

double strictReal(const std::string& algo, const char* option, const char* v) {
    double x = 0;
    if (readFiniteDouble(v, &x) != NumberText::Ok) throwInvalidValue(algo, option, v);
    return x;
}

// Without a pool, or with a single worker, the writers stay synchronous.
bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

void writeText(IOHandle* out, const std::string& text) {
    // A short write counts as a failure too, so a full disk ends the run instead of leaving a cut
    // line behind.
    if (out->write(text.data(), text.size()) != ssize_t(text.size()))
        throw RuntimeError(std::string("VariantPhaser: failed to write output: ") + out->strerror());
}

// The record's allele numbers, all present.
bool allPresent(const std::vector<int>& alleles) {
    for (int a : alleles)
        if (a < 0) return false;
    // An empty list is not "all present": a site without haplotypes then goes out unphased.
    return !alleles.empty();
}

void writeExtVariantLine(VCFWriter* writer, const SNPEvent& ev, const std::string& ps,
                         const std::vector<int>& alleles) {
    // Without a phase set there is no line. A missing allele takes the other one's number, and two
    // missing ones become 0: {0, 1} is written 0|1, {-1, 1} becomes 1/1 and {-1, -1} becomes 0/0.
    // The slash marks equal alleles, the bar different ones.
    if (ps.empty()) return;
    int x = alleles.size() > 0 ? alleles[0] : -1;
    int y = alleles.size() > 1 ? alleles[1] : -1;
    if (x < 0 && y < 0) x = y = 0;
    if (x < 0) x = y;
    if (y < 0) y = x;
    std::string line = ev.chr + "\t" + std::to_string(ev.pos + 1) + "\t.\t" + ev.ref + "\t";
    if (ev.alts.empty()) {
        // A site without alternates repeats the reference base in the ALT column.
        line += ev.ref;
    } else {
        for (size_t i = 0; i < ev.alts.size(); ++i) {
            if (i) line += ',';
            if (ev.alts[i] == Allele::kCodeNonRef) line += symbolicAlleleText(uint8_t(Allele::kCodeNonRef));
            else line += ev.alts[i];
        }
    }
    line += "\t.\t.\t.\tGT:PS\t" + std::to_string(x) + (x == y ? '/' : '|') + std::to_string(y) + ":" + ps + "\n";
    writeText(writer->output(), line);
    if (writer->currentContig()) writer->cache().add(uint32_t(ev.pos), uint32_t(ev.pos + 1));
}

}  // namespace

// ------------------------------------------------------------------ algo

VariantPhaser::VariantPhaser(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // The command line is rebuilt word by word from the arguments, since the header records it
    // further down.
    std::string commandLine = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine += ' ';
        appendCommandWord(commandLine, argv[i]);
    }
    OptionParser parser;
    parser.add(kOptions);
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s "
                      "--vcf input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n");
        // In help mode no input is opened and no writer is made. Both init methods test the mode,
        // and done() returns when there is no writer.
        return;
    }
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The short option v stands for vcf. A return of 0 is an option with a long name
            // alone, found through longindex; other codes are refused.
            const char* option = c == 'v' ? "vcf" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!option) throw InvalidArgument(name + ": unknown option");
            const char* v = optarg;
            auto integer = [&]() { return strictInt(name, option, v); };
            auto real = [&]() { return strictReal(name, option, v); };
            if (!strcmp(option, "read_flag_mask")) {
                param.read_flag_mask = parseReadFlagMask(int(param.read_flag_mask), v, int(param.fixed_mask));
            } else if (!strcmp(option, "var_type")) {
                if (!strcasecmp(v, "SNP"))
                    param.var_type = 1;
                else if (!strcasecmp(v, "INDEL"))
                    param.var_type = 2;
                else if (!strcasecmp(v, "BOTH") || !strcasecmp(v, "ALL"))
                    param.var_type = 3;
                else
                    throw InvalidArgument(name + ": unknown variant type " + v);
            } else if (!strcmp(option, "vcf")) {
                vcfPath = v;
            } else if (!strcmp(option, "ploidy")) {
                // Region phasing is diploid only: refuse other values now,
                // before any output is opened.
                int p = 0;
                if (readWholeInt<int>(v, 2, 2, &p) != NumberText::Ok)
                    throw InvalidArgument(formatError(ERR_FMT("%s: invalid ploidy %s\n"), name.c_str(), v));
                param.ploidy = p;
            } else if (!strcmp(option, "call_conf")) {
                param.call_conf = real();
            } else if (!strcmp(option, "max_region_size")) {
                param.max_region_size = integer();
            } else if (!strcmp(option, "min_region_link")) {
                param.min_region_link = integer();
            } else if (!strcmp(option, "trust_input_gt")) {
                param.trust_input_gt = integer() != 0;
            } else if (!strcmp(option, "prune_factor")) {
                param.prune_factor = integer();
            } else if (!strcmp(option, "prune_ratio")) {
                param.prune_ratio = real();
            } else if (!strcmp(option, "min_phase_depth")) {
                param.min_phase_depth = integer();
            } else if (!strcmp(option, "min_phase_depth_ratio")) {
                param.min_phase_depth_ratio = real();
            } else if (!strcmp(option, "min_phase_relative_ratio")) {
                param.min_phase_relative_ratio = real();
            } else if (!strcmp(option, "max_poor_depth_ratio")) {
                param.max_poor_depth_ratio = real();
            } else if (!strcmp(option, "ignore_del_len")) {
                param.ignore_del_len = integer();
            } else if (!strcmp(option, "out_bed")) {
                param.out_bed = v;
            } else if (!strcmp(option, "output_bed_tag")) {
                param.output_bed_tag = integer() != 0;
            } else if (!strcmp(option, "out_ext")) {
                extPath = v;
            } else if (!strcmp(option, "max_depth")) {
                param.max_depth = integer();
            }
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    if (vcfPath.empty()) throw InvalidArgument(name + ": missing input file");
    checkRequiredInputs(name, *context, true, true);
    // The paths are listed once the options are complete, because the ext and BED outputs exist
    // just when their options were given.
    ownInputs.push_back(vcfPath);
    outputs.push_back(outputPath);
    if (!extPath.empty()) outputs.push_back(extPath);
    if (!param.out_bed.empty()) outputs.push_back(param.out_bed);

    GenomeIndex::Param indexParam;
    indexParam.preset = "vcf";
    // Opened here rather than in init, so that contigs, records and sample are checked before an
    // output file is created.
    cache = std::make_unique<VCFCache>(vcfPath.c_str(), indexParam);
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    if (!cache->checkContigs(contigs, contigIndex, false))
        throw InvalidArgument(name + ": contigs in vcf " + vcfPath + " are not compatible with the reference");
    cache->refuseRecordsOffReference(name, contigIndex, "written");
    cache->readHeader(header);
    // The rest of the class relies on this: samples[0] is the sample, and the output line rewrites
    // a single sample column.
    if (header.samples.size() != 1) throw InvalidArgument(name + ": only support single sample in vcf ");
    // Reads of another sample would phase these calls silently wrong.
    if (context->reads && context->reads->getHeader() && !context->reads->getHeader()->samples.empty()) {
        // One matching name among the samples of the reads is enough. The test is left out when
        // the reads have no header or their header names no sample, since there is nothing to
        // compare with.
        bool found = false;
        for (const char* s : context->reads->getHeader()->samples) found = found || (s && header.samples[0] == s);
        if (!found)
            throw InvalidArgument(name + ": sample " + header.samples[0] + " of vcf " + vcfPath +
                                  " is not a sample of the input reads");
    }

    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    // The stamp is in UTC, which is why the format ends in a literal Z.
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
    const std::string date = std::string("\"") + stamp + "\"";
    const std::string version = std::string("\"") + kVersionText + "\"";
    // Quoted: a command line with a comma would otherwise end the value.
    const std::string quoted = VCFHeader::quoteValue(commandLine);
    header.addDef(("QuorvaneCommandLine." + name).c_str(), name.c_str(), "Version", version.c_str(), "Date",
                  date.c_str(), "CommandLine", quoted.c_str(), nullptr);
    // Declared even if the input has no PS, because writeOutEventWithPhase may append the field.
    // The ext header takes its own PS definition from this one.
    header.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");

    if (const char* dbg = settingValue(Setting::Dbgloc)) {
        DebugLocations parsed;
        parsed.parse(dbg);
        debugLevel = parsed.level;
        debugLoci = parsed.loci;
        debugTexts = std::move(parsed.texts);
    }
}

VariantPhaser::~VariantPhaser() {
    // Covers a run that ends before done() has closed the BED.
    if (bedFile) fclose(bedFile);
}

void VariantPhaser::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    GenomeIndex::Param indexParam;
    indexParam.preset = "vcf";
    writer = std::make_unique<VCFWriter>(name);
    writer->param = indexParam;
    // The writer gets the staged name, not the final one. Contigs go into the index before the
    // header and the first record are written.
    stagedPath = stagedOrThrow(name, outputPath);
    writer->open(stagedPath);
    const auto groups = header.getContigs();
    if (!groups.empty()) writer->index()->setContigs(groups.begin()->second);
    if (threaded(*context)) writer->setAsync(context->pool);
    writer->writeHeader(header);

    if (!extPath.empty()) {
        VCFHeader ext;
        ext.samples = header.samples;
        const char *number, *type, *description;
        // The ext output has its own small header: GT and PS are the two keys writeExtVariantLine
        // writes, so just their definitions are copied.
        for (const char* id : {"GT", "PS"})
            if (header.getFormatDef(id, number, type, description)) ext.addFormat(id, number, type, description);
        extWriter = std::make_unique<VCFWriter>(name);
        extWriter->param = indexParam;
        stagedExtPath = stagedOrThrow(name, extPath);
        extWriter->open(stagedExtPath);
        if (!groups.empty()) {
            extWriter->index()->setContigs(groups.begin()->second);
            ext.addContigs(groups.begin()->second, groups.begin()->first.empty() ? nullptr
                                                                                  : groups.begin()->first.c_str());
        }
        if (threaded(*context)) extWriter->setAsync(context->pool);
        extWriter->writeHeader(ext);
    }
    // Staging and opening can both fail; bedFile is null in either case, so one test covers them.
    if (!param.out_bed.empty()) {
        int err = 0;
        stagedBedPath = stageOutput(param.out_bed, &err);
        if (!stagedBedPath.empty()) bedFile = fopenRunFile(stagedBedPath.c_str());
        if (!bedFile) throw RuntimeError(name + ": fail to open out_bed file " + param.out_bed);
    }
    ensureLog10Tables(3);
    unphasedRegions.clear();
}

// The engine keeps a reference to this object and a pointer to its param, so the algorithm must
// outlive its engines.
Algo::Engine* VariantPhaser::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void VariantPhaser::reportStats(StatsTable& stats) {
    // Until the run commits, the output lies under its staged name.
    const std::string& path = stagedPath.empty() ? outputPath : stagedPath;
    stats["output file size"].push_back(std::to_string(long(getFileSize(path.c_str()))));
}

// ------------------------------------------------------------------ output

void VariantPhaser::switchContig(const char* contig) {
    // Both writers change contig together, and the old contig is finished before the new one
    // starts. Records must come grouped by contig: going back to an earlier one would start it a
    // second time.
    if (openContig == contig) return;
    if (!openContig.empty()) {
        writer->finishContig();
        if (extWriter) extWriter->finishContig();
    }
    writer->startContig(contig);
    if (extWriter) extWriter->startContig(contig);
    openContig = contig;
}

// An empty ps means unphased: the PS field is dropped and the bars in GT become slashes. Otherwise
// GT is rebuilt from alleles and PS is set, or appended if FORMAT lacks it. With ps 101 and
// alleles {1, 0}, GT:DP with 0/1:30 becomes GT:DP:PS with 1|0:30:101. The other fields pass
// through unchanged.
void VariantPhaser::writeOutEventWithPhase(VCFWriter* w, const VCFCache::Event* r, const std::string& ps,
                                           const std::vector<int>& alleles) {
    typedef VCFCache::Event E;
    if (debugLevel > 2) {
        fprintf(stderr, "writeOutEventWithPhase %s:%d-%d PS=%s", r->chrom(), int(r->pos), int(r->end), ps.c_str());
        for (int a : alleles) fprintf(stderr, "%d ", a);
        fprintf(stderr, "\n");
    }
    // Positions are 0-based in memory and 1-based in the VCF text.
    std::string line = std::string(r->chrom()) + "\t" + std::to_string(r->pos + 1) + "\t";
    for (const char* text : {r->column(E::ID), r->column(E::REF),
                             r->altColumn(),  // alt-text: the record written back as read
                             r->column(E::QUAL), r->column(E::FILTER), r->infoColumn()}) {
        line += text;
        line += '\t';
    }
    const char* format = r->formatColumn();
    const char* sample = r->samplesColumn();
    std::vector<std::string> keys = PHASER::splitFormatColumn(format, strlen(format));
    std::vector<std::string> values = PHASER::splitFormatColumn(sample, strlen(sample));
    const bool hasGt = std::find(keys.begin(), keys.end(), "GT") != keys.end();
    if (!hasGt || !r->hasSamples()) {
        // Nothing to rewrite: the record as it stands.
        line += format;
        if (r->hasSamples()) {
            line += '\t';
            line += sample;
        }
    } else {
        // A sample column shorter than FORMAT leaves the trailing fields missing.
        if (values.size() < keys.size()) values.resize(keys.size(), ".");
        const bool phased = !ps.empty();
        std::string f, s;
        bool psSeen = false;
        for (size_t i = 0; i < keys.size(); ++i) {
            std::string value = values[i];
            if (keys[i] == "PS") {
                psSeen = true;
                // Skipping here leaves out the key and its value together, so the two columns stay
                // aligned.
                if (!phased) continue;
                value = ps;
            } else if (keys[i] == "GT") {
                if (phased) {
                    value.clear();
                    for (size_t k = 0; k < alleles.size(); ++k) {
                        if (k) value += '|';
                        value += std::to_string(alleles[k]);
                    }
                } else {
                    std::replace(value.begin(), value.end(), '|', '/');
                }
            }
            // The text built so far decides on the separator, not i, because a dropped PS may have
            // been the first key.
            if (!f.empty()) {
                f += ':';
                s += ':';
            }
            f += keys[i];
            s += value;
        }
        if (phased && !psSeen) {
            f += ":PS";
            s += ":" + ps;
        }
        for (size_t i = keys.size(); i < values.size(); ++i) s += ":" + values[i];
        line += f + "\t" + s;
    }
    line += '\n';
    writeText(w->output(), line);
    // The index entry covers the record's whole reference span, and is made just while a contig is
    // open.
    if (w->currentContig()) w->cache().add(r->pos, r->end);
}

void VariantPhaser::writeUnphasedRange(VCFWriter* main, VCFCache* c, const char* contig, uint32_t start,
                                       uint32_t end) {
    // An empty or reversed range writes nothing, so callers may pass the rest of a span that has
    // been used up.
    if (!contig || start >= end) return;
    switchContig(contig);
    c->setContig(contig);
    c->prefetch(start, end);
    std::vector<const VCFCache::Event*> recs;
    c->fetchRecords(start, end, recs);  // records: every record is written back, phased or not
    static const std::vector<int> none;
    // The fetch may return records that reach in from the left. A record belongs to the range
    // holding its start: a deletion over 990-1010 is written with the range that contains 990, and
    // is not repeated by the one starting at 1000.
    for (const VCFCache::Event* r : recs)
        if (r->pos >= start && r->pos < end) writeOutEventWithPhase(main, r, std::string(), none);
}

// Writes in position order: first the pending spans before the block, then the block's own records
// over [ext_s, ext_e), then it cuts that range out of the pending list. With a pending span 0-5000
// and a block over 1000-2000, records of 0-1000 go out unphased, those of 1000-2000 with the
// block, and the span left is 2000-5000.
void VariantPhaser::writeOutPhaseBlock(VCFWriter* main, VCFWriter* ext, VCFCache* c, PhaseBlock& pb) {
    while (!unphasedRegions.empty()) {
        UnphasedRegion& R = unphasedRegions.front();
        // The pending spans must be on the block's contig. merge sees to this by writing out the
        // old contig before it adds a span of a new one.
        PHASER_CHECK(R.contig && !strcmp(R.contig, pb.chr));
        if (R.end > pb.ext_s) {
            // The part before the block is written now. Moving the start keeps those records from
            // being written again later.
            if (R.start < pb.ext_s) {
                writeUnphasedRange(main, c, R.contig, R.start, pb.ext_s);
                R.start = pb.ext_s;
            }
            break;
        }
        writeUnphasedRange(main, c, R.contig, R.start, R.end);
        unphasedRegions.pop_front();
    }
    c->setContig(pb.chr);
    // Repeated here because writeUnphasedRange may have moved the prefetched range of the same
    // cache.
    c->prefetch(pb.ext_s, pb.ext_e);
    std::vector<const VCFCache::Event*> recs;
    c->fetchRecords(pb.ext_s, pb.ext_e, recs);  // records: every record is written back, phased or not
    // The phase set is named after the 1-based start of the block. A block without variants has an
    // empty name, which sends its records out unphased.
    const std::string ps = pb.variants.empty() ? std::string() : std::to_string(pb.s + 1);
    std::vector<int> alleles;
    if (ext) {
        // This output follows the variants of the block, not the records of the VCF, so sites
        // found in the reads alone appear here too. Poor sites are left out, and a haplotype too
        // short for index l gives -1.
        for (size_t l = 0; l < pb.variants.size(); ++l) {
            const uint32_t pos = uint32_t(pb.variants[l].pos);
            if (pos < pb.ext_s || pos >= pb.ext_e) continue;
            alleles.clear();
            for (const auto& h : pb.haps) alleles.push_back(l < h.size() ? h[l] : -1);
            if (!(pb.variant_tags[l] & PHASER::TAG_POOR)) writeExtVariantLine(ext, pb.variants[l], ps, alleles);
        }
    }
    static const std::vector<int> none;
    // j walks the indels and l the SNPs of the block. Neither goes back, so records, indels and
    // variants must all ascend by position; the break at ext_e rests on the same order.
    size_t j = 0, l = 0;
    SNPEvent ev;
    for (const VCFCache::Event* r : recs) {
        if (r->pos < pb.ext_s) continue;
        if (r->pos >= pb.ext_e) break;
        const int pos = int(r->pos);
        while (j < pb.indels.size() && pb.indels[j].pos < pos) ++j;
        // Indels are looked up before SNPs, and a record at an indel's position is settled here:
        // it does not go on to the SNP case.
        if (j < pb.indels.size() && pb.indels[j].pos == pos) {
            if (pb.indel_tags[j] & PHASER::TAG_POOR) {
                writeOutEventWithPhase(main, r, std::string(), none);
                continue;
            }
            alleles.clear();
            for (const auto& h : pb.indel_haps) alleles.push_back(j < h.size() ? h[j] : -1);
            std::vector<int> gt = PHASER::recordGtAlleles(*r);
            std::vector<int> sortedAlleles = alleles;
            std::sort(sortedAlleles.begin(), sortedAlleles.end());
            std::sort(gt.begin(), gt.end());
            // The haplotypes must carry the same alleles as the input genotype, in whatever order.
            // An input of 0/1 with haplotypes {1, 0} is written 1|0; with {1, 1} it stays
            // unphased, since phasing may order a call's alleles but not change them.
            if (!allPresent(alleles) || ps.empty() || sortedAlleles != gt)
                writeOutEventWithPhase(main, r, std::string(), none);
            else
                writeOutEventWithPhase(main, r, ps, alleles);
            continue;
        }
        while (l < pb.variants.size() && pb.variants[l].pos < pos) ++l;
        if (l < pb.variants.size() && pb.variants[l].pos == pos && !(pb.variant_tags[l] & PHASER::TAG_POOR)) {
            // Allele numbers count within an ALT list, so a record whose list differs from the
            // block's cannot take over its numbers.
            if (!ev.assign(*r) || ev.alts != pb.variants[l].alts) {
                writeOutEventWithPhase(main, r, std::string(), none);
                continue;
            }
            alleles.clear();
            for (const auto& h : pb.haps) alleles.push_back(l < h.size() ? h[l] : -1);
            bool usable = allPresent(alleles) && !ps.empty();
            // The highest valid number equals the count of alternates, as 0 is the reference.
            for (int a : alleles) usable = usable && a <= int(ev.alts.size());
            // Looks for two neighbours that differ and finds none when the haplotypes are equal.
            // {0, 1} is phased, while {1, 1} gives no order to record and goes out unphased.
            const bool allEqual = std::adjacent_find(alleles.begin(), alleles.end(), std::not_equal_to<int>()) ==
                                  alleles.end();
            if (!usable || allEqual)
                writeOutEventWithPhase(main, r, std::string(), none);
            else
                writeOutEventWithPhase(main, r, ps, alleles);
            continue;
        }
        // Records that matched no usable site of the block, those at poor SNP sites among them. A
        // homozygous SNP sits on both haplotypes and can carry the block's phase set without read
        // evidence: 1/1 becomes 1|1 with PS. The others go out unphased.
        const std::vector<int> gt = PHASER::recordGtAlleles(*r);
        if (ev.assign(*r) && !ps.empty() && gt.size() == 2 && gt[0] == gt[1] && gt[0] >= 0)
            writeOutEventWithPhase(main, r, ps, gt);
        else
            writeOutEventWithPhase(main, r, std::string(), none);
    }
    // Spans the block has covered are dropped, and one that reaches beyond it now starts at ext_e.
    // Without this the block's records would be written a second time.
    while (!unphasedRegions.empty()) {
        UnphasedRegion& R = unphasedRegions.front();
        if (R.end > pb.ext_e) {
            if (R.start < pb.ext_e) R.start = pb.ext_e;
            break;
        }
        unphasedRegions.pop_front();
    }
}

void VariantPhaser::printPhaseRegion(const PhaseRegion& q) {
    // Without tags the BED lists just the regions whose flags are exactly REGION_PHASED, so a
    // phased region with low coverage is missing from it. With tags each region is printed and the
    // flags say what applies.
    if (!bedFile || !(param.output_bed_tag || q.flags == PHASER::REGION_PHASED)) return;
    std::string line = std::string(q.contig) + "\t" + std::to_string(q.start) + "\t" + std::to_string(q.end);
    if (param.output_bed_tag) {
        line += (q.flags & PHASER::REGION_PHASED) ? "\tPHASED" : "\tUNPHASED";
        if (q.flags & PHASER::REGION_LOWCOV) line += ",LOWCOV";
        if (q.flags & PHASER::REGION_PHASEBIAS) line += ",PHASEBIAS";
        if (q.flags & PHASER::REGION_POOR) line += ",POOR";
        if (q.flags & PHASER::REGION_EXT_LOWCOV) line += ",EXT_LOWCOV";
    }
    line += '\n';
    if (fputs(line.c_str(), bedFile) < 0)
        throw RuntimeError(name + ": failed to write " + param.out_bed + ": " + strerror(errno));
}

// Needs a tail block and a first pending span on the same contig. The contig is switched first
// because the block may be the first thing written on it.
void VariantPhaser::flushTailBlock() {
    switchContig(tailBlock->chr);
    PHASER_CHECK(!unphasedRegions.empty() && !strcmp(unphasedRegions.front().contig, tailBlock->chr));
    writeOutPhaseBlock(writer.get(), extWriter.get(), cache.get(), *tailBlock);
    tailBlock.reset();
}

void VariantPhaser::merge(const Shard& shard, Algo::Result* result) {
    // Takes ownership at once, so the result is freed on the early return and when an exception
    // leaves the method.
    std::unique_ptr<Algo::Result> owned(result);
    // A new contig closes the old one. The tail block goes first, since writing it also writes the
    // spans before it and leaves those behind it in the list; these follow, and then the list
    // starts empty for the new contig.
    if (!unphasedRegions.empty() && strcmp(unphasedRegions.back().contig, shard.contig) != 0) {
        if (tailBlock) {
            switchContig(tailBlock->chr);
            writeOutPhaseBlock(writer.get(), extWriter.get(), cache.get(), *tailBlock);
            tailBlock.reset();
        }
        for (const UnphasedRegion& R : unphasedRegions)
            if (R.contig && R.start < R.end) writeUnphasedRange(writer.get(), cache.get(), R.contig, R.start, R.end);
        unphasedRegions.clear();
    }
    // Adjoining shards share one span: 0-1000 followed by 1000-2000 becomes 0-2000. A shard that
    // leaves a gap gets a span of its own.
    if (!unphasedRegions.empty() && unphasedRegions.back().end >= shard.begin)
        unphasedRegions.back().end = shard.end;
    else
        unphasedRegions.push_back({shard.contig, shard.begin, shard.end});

    auto* r = dynamic_cast<VariantPhaser::Result*>(result);
    // Without a result of this type the shard's span has still been noted, so its records are
    // written back unphased.
    if (!r) return;
    if (debugLevel > 1) {
        auto blockText = [](const PhaseBlock* b) {
            return b ? std::string(b->chr) + ":" + std::to_string(b->s) + "-" + std::to_string(b->e)
                     : std::string("NULL");
        };
        std::string text = "Merge shard " + std::string(shard.contig) + ":" + std::to_string(shard.begin) + "-" +
                           std::to_string(shard.end) + ", currTailBlock " + blockText(tailBlock.get()) +
                           " r->headBlock " + blockText(r->headBlock.get()) + " r->tailBlock " +
                           blockText(r->tailBlock.get()) + " unphased " + std::to_string(unphasedRegions.size()) +
                           " : ";
        for (const UnphasedRegion& R : unphasedRegions)
            text += std::string(R.contig) + ":" + std::to_string(R.start) + "-" + std::to_string(R.end) + " ";
        fprintf(stderr, "%s\n", text.c_str());
        fflush(stderr);
    }
    // The first block of the shard may continue the block held from earlier shards. If the two can
    // be joined, tailBlock now stands for both. If not, the held block is final: the regions
    // between the two are trimmed, it is written, and the head block is held in its place.
    if (r->headBlock) {
        if (!tailBlock) {
            tailBlock = std::move(r->headBlock);
        } else if (PHASER::mergePhaseBlocks(*tailBlock, *r->headBlock, param.call_conf, param.ploidy, true, false,
                                            debugLevel)) {
            r->headBlock.reset();
        } else {
            PHASER::trimRegionsBetween(*tailBlock, *r->headBlock, phaseRegions, r->phaseRegions);
            flushTailBlock();
            tailBlock = std::move(r->headBlock);
        }
    }
    // A tail block in this shard is a separate, later block, so the held one cannot grow any more.
    // It must be written before the middle blocks to keep the records in position order.
    if (r->tailBlock && tailBlock) flushTailBlock();
    // Engine::done fills blocks just when it also sets a tail block, so the held block has been
    // written by now.
    if (!r->blocks.empty()) {
        switchContig(r->blocks.front()->chr);
        for (auto& b : r->blocks) writeOutPhaseBlock(writer.get(), extWriter.get(), cache.get(), *b);
        r->blocks.clear();
    }
    if (r->tailBlock) {
        if (tailBlock) flushTailBlock();
        // Kept back, not written: the head block of the next shard may still join it.
        tailBlock = std::move(r->tailBlock);
    }
    if (!r->phaseRegions.empty()) PHASER::combinePhasedRegions(phaseRegions, r->phaseRegions);
    // Regions near the shard end wait for the next shard's; near a contig
    // start the hold-back line is 0, never a wrapped value.
    const uint32_t holdFrom = shard.end > Locus(param.margin) ? uint32_t(shard.end - Locus(param.margin)) : 0;
    // Regions of an earlier contig are printed without further test. On this contig, a shard end
    // of 50000 and a margin of 1000 let out the regions that end at 49000 or before; the first one
    // reaching further stops the loop.
    while (!phaseRegions.empty()) {
        const PhaseRegion& q = phaseRegions.front();
        if (!strcmp(q.contig, shard.contig) && holdFrom < q.end) break;
        printPhaseRegion(q);
        phaseRegions.pop_front();
    }
}

void VariantPhaser::done() {
    if (!writer) return;
    // No later shard can extend the held block now. It goes out with the spans before it, and the
    // spans behind it follow, so the last contig ends in position order.
    if (tailBlock) {
        switchContig(tailBlock->chr);
        writeOutPhaseBlock(writer.get(), extWriter.get(), cache.get(), *tailBlock);
        tailBlock.reset();
    }
    for (const UnphasedRegion& R : unphasedRegions)
        if (R.contig && R.start < R.end) writeUnphasedRange(writer.get(), cache.get(), R.contig, R.start, R.end);
    unphasedRegions.clear();
    cache.reset();
    // If nothing was written, no contig was started and there is none to finish.
    if (!openContig.empty()) writer->finishContig();
    writer->close();
    writer.reset();
    if (extWriter) {
        if (!openContig.empty()) extWriter->finishContig();
        extWriter->close();
        extWriter.reset();
    }
    if (bedFile) {
        // These are the regions merge held back because a later shard could still have changed
        // them.
        for (const PhaseRegion& q : phaseRegions) printPhaseRegion(q);
        phaseRegions.clear();
        closeTextOutput(bedFile, name, param.out_bed);
    }
}

// ---------------------------------------------------------------- engine

VariantPhaser::Engine::Engine(const AlgoContext& ctx, VariantPhaser& algo)
    : Algo::Engine(ctx, algo), owner(algo), param(&algo.param) {
    // Each engine works on its own copy, because setContig and prefetch move the cache's state and
    // merge moves that of the algorithm's cache.
    if (algo.cache) vcfcache = std::make_unique<VCFCache>(*algo.cache);
}

VariantPhaser::Engine::~Engine() {}

void VariantPhaser::Engine::init() {
    if (context.mode == MODE_HELP) return;
    Algo::Engine::init();
    if (vcfcache) vcfcache->setContig(context.shard.contig);
    vcfcache_start = 0;
    blocks.clear();
    blockRegions.clear();
    const Locus margin = Locus(param->margin);
    // The engine looks at the shard plus a margin on both sides, held within 0 and the contig's
    // length. The margin supplies read evidence around the calls near the shard's borders.
    windowBegin = context.shard.begin > margin ? context.shard.begin - margin : 0;
    Locus end = context.shard.end + margin;
    if (context.contig && end > Locus(context.contig->length)) end = Locus(context.contig->length);
    windowEnd = end;
    readVariantTracker.clear(int(windowBegin));
}

// Handles [a, b) shifted left by the margin, and the call that reaches the shard's end adds the
// rest. With a margin of 1000 and a shard 10000-20000, exec(10000, 15000) covers 9000-14000 and
// exec(15000, 20000) covers 14000-21000. Calls must come left to right without gaps, because
// tracker and region buffer grow on the right.
void VariantPhaser::Engine::exec(Locus a, Locus b) {
    const Locus margin = Locus(param->margin);
    const Locus a2 = a > margin ? a - margin : 0;
    const Locus b2 = b > margin ? b - margin : 0;
    {
        static ProfileCounter* counter = getProfileCounter("execLoci");
        ProfileTimer timer(counter);
        if (a == context.shard.begin && windowBegin < a2) execLoci(windowBegin, a2);
        execLoci(a2, b2);
        if (b == context.shard.end && b2 < windowEnd) execLoci(b2, windowEnd);
    }
    cutRegions(false);
    // The prefetched part of the cache must begin no later than the evidence the tracker still
    // holds.
    PHASER_CHECK(vcfcache_start <= readVariantTracker.getStart());
    // Finds how far back evidence is still needed. A waiting region needs it from its minStart.
    // Otherwise it is the start of the earliest read crossing b2, or b2 itself; the break relies
    // on spans ascending by start.
    int releaseAt;
    if (regionBuffer.empty()) {
        releaseAt = int(b2);
        for (const auto& span : readVariantTracker.spans) {
            if (span.end <= int(b2)) continue;
            if (span.start > int(b2)) break;
            releaseAt = std::min(releaseAt, span.start);
        }
    } else {
        releaseAt = regionBuffer.front().minStart;
    }
    readVariantTracker.releaseBefore(releaseAt);
    windowBegin = Locus(readVariantTracker.getStart());
}

// Adds the evidence of [a, b) to the tracker in four steps: counts per position from the reads,
// SNP candidates from these counts, calls from the VCF, and a merge of both SNP sources by
// position. Heterozygous VCF SNPs also enter regionBuffer, from which cutRegions takes its
// regions.
void VariantPhaser::Engine::execLoci(Locus a, Locus b) {
    if (a >= b) return;
    const int n = int(b - a);
    reads.clear();
    if (context.reads) context.reads->fetch(a, b, int(param->read_flag_mask), reads);
    refBases.assign(size_t(n), 'N');
    if (context.reference && context.shard.contig) {
        const int got = context.reference->fetch(context.shard.contig, a, b, &refBases[0]);
        // With 80 bases fetched of 100, the last 20 become N; a failed fetch turns the whole range
        // into N. Such positions give no candidate below.
        if (got < n) refBases.replace(size_t(std::max(got, 0)), std::string::npos, size_t(n - std::max(got, 0)), 'N');
    }
    std::vector<int> cov(size_t(n), 0), hq(size_t(n), 0), mism(size_t(n), 0), indel(size_t(n), 0),
        sclip(size_t(n), 0);
    std::vector<std::array<int, 5>> counts(size_t(n), std::array<int, 5>{});
    Read::AlignEvent ev;
    for (const Read* read : reads) {
        // cov counts the reads whose span covers the position, bases deleted in the read included.
        // hq further down counts just the bases with a quality above 9.
        for (Locus p = std::max(read->pos, a); p < std::min(read->end, b); ++p) ++cov[size_t(p - a)];
        const uint8_t* bases = read->getBases();
        const uint8_t* quals = read->getQuals();
        read->beginAlign(ev, a, b, Read::SNP | Read::INS | Read::DEL | Read::SCL);
        while (read->nextAlign(ev)) {
            const Locus s = std::max(ev.sloc, a), e = std::min(ev.eloc, b);
            if (ev.type == Read::SCL) {
                for (Locus p = s; p < e; ++p) ++sclip[size_t(p - a)];
            } else if (ev.type == Read::INS || ev.type == Read::DEL) {
                for (Locus p = s; p < e; ++p) ++indel[size_t(p - a)];
            } else if (ev.type == Read::SNP) {
                for (Locus p = s; p < e; ++p) {
                    const int off = ev.soff + int(p - ev.sloc);
                    if (off < 0 || off >= read->len) break;
                    // The same limit as in alleleCode, so a base too poor to phase with cannot
                    // propose a site either.
                    if (quals[off] <= 9) continue;
                    const size_t i = size_t(p - a);
                    ++hq[i];
                    ++counts[i][PHASER::baseIndex[bases[off]]];
                    if (bases[off] != uint8_t(refBases[i])) ++mism[i];
                }
            }
        }
    }
    PHASER::ReadVariantTracker& t = readVariantTracker;
    if (t.start < int(b)) {
        t.resizeTo(int(b));
        // Two offsets are in play: i counts from a and k from the tracker's start, which can lie
        // before a. Positions the tracker has already released are skipped.
        for (int p = std::max(int(a), t.start); p < int(b); ++p) {
            const size_t i = size_t(p - int(a)), k = size_t(p - t.start);
            t.coverage[k] = cov[i];
            // Channels 0 to 3 hold the counts of the four bases, 4 the indels and 5 the soft
            // clips.
            for (int c = 0; c < 4; ++c) t.channels[c][k] = counts[i][size_t(c)];
            t.channels[4][k] = indel[i];
            t.channels[5][k] = sclip[i];
        }
    }

    std::vector<SNPEvent> candidates;
    const char* contig = context.shard.contig;
    for (int i = 0; i < n; ++i) {
        // A candidate needs at least 10 good bases. With D at 30, the limits are at most 4 indel
        // reads, at least 5 mismatches and no base seen 26 times or more, which would make the
        // position look homozygous.
        const int D = hq[size_t(i)];
        if (D <= 9) continue;
        if (indel[size_t(i)] > 0.15 * D || mism[size_t(i)] < 0.15 * D) continue;
        bool dominant = false;
        for (int c = 0; c < 4; ++c) dominant = dominant || counts[size_t(i)][size_t(c)] >= 0.85 * D;
        if (dominant) continue;
        const int refIndex = PHASER::baseIndex[uint8_t(refBases[size_t(i)])];
        // No candidate where the reference base is unknown.
        if (refIndex > 3) continue;
        SNPEvent ev2;
        // An alternate must reach 15 percent by itself. With 25 reference bases, 3 of one other
        // base and 2 of another the mismatch test passes, but neither reaches 4.5 and the position
        // is dropped as noise.
        for (int c = 0; c < 4; ++c)
            if (c != refIndex && counts[size_t(i)][size_t(c)] >= 0.15 * D) ev2.alts.push_back(PHASER::kBases[c]);
        if (ev2.alts.empty()) continue;
        ev2.chr = contig;
        ev2.pos = int(a) + i;
        ev2.ref = PHASER::kBases[refIndex];
        candidates.push_back(std::move(ev2));
    }

    std::vector<SNPEvent> vcfSnps;
    if (vcfcache) {
        // Prefetched from the tracker's start, not from a, so that the cache reaches back as far
        // as the evidence does; exec checks this.
        vcfcache->prefetch(Locus(t.start), b);
        vcfcache_start = t.start;
        records.clear();
        vcfcache->fetchSites(a, b, records);
        const bool trace = debugLevel & 2;
        for (const VCFCache::Event* r : records) {
            // Calls in the margin are left to the neighbouring shard, so no call is taken by two
            // shards. The margin itself contributes reads and candidates from the reads.
            if (r->pos < a || r->pos >= b || r->pos < context.shard.begin || r->pos >= context.shard.end) continue;
            if (trace) fprintf(stderr, "Check variant %d ", int(r->pos));
            if (!r->hasSamples()) throw InvalidArgument("Missing samples in the vcf file.");
            const char* filter = r->column(VCFCache::Event::FILTER);
            // A filtered call takes no part in phasing. It is not lost, because merge reads the
            // records again when it writes them.
            if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) {
                if (trace) fprintf(stderr, "Skip due to filter\n");
                continue;
            }
            INDELEvent indelEv;
            // Indels wait in the tracker and neither start nor link a region; they are picked up
            // by the region whose span holds them.
            if (indelEv.assign(*r)) {
                if (trace) fprintf(stderr, "Skip due to indel ev assign\nAdd indel ev \n");
                t.indels.push_back(std::move(indelEv));
                continue;
            }
            SNPEvent snp;
            if (!snp.assign(*r)) {
                if (trace) fprintf(stderr, "Skip due to ev assign\n");
                continue;
            }
            // A homozygous SNP is the same on both haplotypes and cannot tell reads apart.
            if (!PHASER::isHeterozygousGt(snp, *r)) {
                if (trace) fprintf(stderr, "Skip due to GT\n");
                continue;
            }
            BufferEntry entry;
            entry.event = snp;
            entry.minStart = snp.pos;
            entry.maxEnd = snp.pos + 1;
            const int lastPos = regionBuffer.empty() ? -1 : regionBuffer.back().event.pos;
            // The entry's extent grows over the reads at the SNP, and link counts those that also
            // reach back to the previous buffered SNP. With SNPs at 100 and 180, a read over
            // 90-200 counts as a link, while one over 120-260 just widens the extent, which
            // becomes 90-260.
            for (const Read* read : reads) {
                if (int(read->pos) > snp.pos || snp.pos > int(read->end)) continue;
                entry.minStart = std::min(entry.minStart, int(read->pos));
                entry.maxEnd = std::max(entry.maxEnd, int(read->end));
                if (lastPos >= 0 && int(read->pos) <= lastPos) ++entry.link;
            }
            if (trace)
                fprintf(stderr, "Add variant %d/%d-%d/%d\n", entry.event.pos, entry.minStart, entry.maxEnd,
                        entry.link);
            vcfSnps.push_back(snp);
            regionBuffer.push_back(std::move(entry));
        }
    }

    size_t i = 0, j = 0;
    // Replaces the source bits and keeps the other flags. With max_depth set, a site deeper than
    // the limit is left out of the tracker; 0 turns the limit off.
    auto add = [&](SNPEvent&& e2, uint8_t source) {
        e2.flags = uint8_t((e2.flags & ~PHASER::SOURCE_MASK) | source);
        const int at = e2.pos - int(a);
        if (param->max_depth > 0 && at >= 0 && at < n && cov[size_t(at)] > param->max_depth) return;
        t.snps.push_back(std::move(e2));
    };
    // Merges two lists that ascend by position. Where both name the same position, the VCF event
    // is kept with both source bits and the candidate is dropped, so the caller's alleles win.
    while (i < vcfSnps.size() || j < candidates.size()) {
        if (j == candidates.size() || (i < vcfSnps.size() && vcfSnps[i].pos < candidates[j].pos)) {
            add(std::move(vcfSnps[i++]), PHASER::SOURCE_VCF);
        } else if (i == vcfSnps.size() || candidates[j].pos < vcfSnps[i].pos) {
            add(std::move(candidates[j++]), PHASER::SOURCE_READS);
        } else {
            add(std::move(vcfSnps[i++]), PHASER::SOURCE_READS | PHASER::SOURCE_VCF);
            ++j;
        }
    }
    // A read is noted in the range where it starts, so one that crosses several ranges is listed
    // once and the spans stay in order.
    for (const Read* read : reads)
        if (read->pos >= a && read->pos < b) t.spans.push_back({int(read->pos), int(read->end), read->len});
    reads.clear();
}

// Phases regions from the front of the buffer until the next one is incomplete. With flush the
// remaining entries are cut and phased too.
void VariantPhaser::Engine::cutRegions(bool flush) {
    std::vector<SNPEvent> events;
    while (!regionBuffer.empty()) {
        int start = 0, end = 0;
        events.clear();
        if (!cutNextRegion(param->max_region_size, param->max_region_vars, param->min_region_link, flush, events,
                           start, end))
            break;
        phaseRegion(events, start, end);
    }
}

// Takes the next region off the front of the buffer, or returns false while it may still grow. The
// scan runs until a link has too few reads, the buffer ends or a size limit is hit. In the last
// case the cut falls before the weakest link seen: with links 5, 2, 7, 6 for entries 1 to 4 and a
// limit of 4 variants, entries 0 and 1 leave and entry 2 starts the next region.
bool VariantPhaser::Engine::cutNextRegion(int maxRegionSize, int maxRegionVars, int minRegionLink, bool flush,
                                          std::vector<SNPEvent>& events, int& start, int& end) {
    if (regionBuffer.empty()) return false;
    const size_t size = regionBuffer.size();
    const int64_t pos0 = regionBuffer[0].event.pos;
    size_t j = 1, h = 1;
    int weakest = INT_MAX;
    bool limited = false;
    while (true) {
        if (j >= size) break;
        // Compared in 64 bits, because a position plus the largest region size can exceed an int.
        if (int64_t(j) >= int64_t(maxRegionVars) ||
            !(int64_t(regionBuffer[j - 1].event.pos) + 1 < pos0 + int64_t(maxRegionSize))) {
            limited = true;
            break;
        }
        if (regionBuffer[j].link < minRegionLink) break;
        // The strict comparison keeps the first of several equally weak links.
        if (regionBuffer[j].link < weakest) {
            weakest = regionBuffer[j].link;
            h = j;
        }
        ++j;
    }
    size_t count;
    if (!limited) {
        count = j;
        // Reads at the last SNP reach beyond the evidence gathered so far, so the region waits for
        // the next exec. At the end of the shard flush overrides this, as no more evidence will
        // come.
        if (!flush && regionBuffer[j - 1].maxEnd > readVariantTracker.getEnd()) return false;
    } else {
        // Cut before the weakest link; with no link examined (a size limit
        // of 1 or less) the region is E0 alone.
        count = h;
    }
    start = regionBuffer[0].minStart;
    end = regionBuffer[count - 1].maxEnd;
    // The events are moved out, so the emptied entries have to be erased right after.
    for (size_t k = 0; k < count; ++k) events.push_back(std::move(regionBuffer[k].event));
    regionBuffer.erase(regionBuffer.begin(), regionBuffer.begin() + long(count));
    return true;
}

void VariantPhaser::Engine::phaseRegion(std::vector<SNPEvent>& events, int start, int end) {
    if (debugLevel != 0 && !events.empty())
        fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", context.shard.contig,
                events.front().pos, events.back().pos + 1, start, end, readVariantTracker.getStart(),
                readVariantTracker.getEnd(), int(events.size()), int(getPeakRss() / (1024 * 1024)));
    static ProfileCounter* counter = getProfileCounter("execRegionByClustering");
    ProfileTimer timer(counter);
    execRegionByClustering(events, Locus(start), Locus(end));
}

namespace {

// Region phasing cuts its events into windows of at most this span.
const uint32_t kWindowSpan = 2000;

// Allele code of a read base at a SNP event: -1 unusable, 0 reference, k the
// k-th alternate.
int32_t alleleCode(const SNPEvent& ev, const std::pair<char, uint8_t>& bq) {
    // The filler ('N', 10) passes the quality test but gives -1, unless the event itself carries
    // an N, so an uncovered site counts as unknown and not as reference.
    if (bq.second < 10) return -1;
    for (size_t k = 0; k < ev.alts.size(); ++k)
        if (bq.first == ev.alts[k]) return int32_t(k + 1);
    return bq.first == ev.ref ? 0 : -1;
}

}  // namespace

void VariantPhaser::Engine::getReadEvtThread(const Read* read, const std::vector<uint32_t>& totLocus,
                                             PHASER::ReadEvtThread& thread) {
    PHASER::fillReadEvtThread(read, totLocus, thread);
    // One entry per site is what makes basequals[i - iEvt_s] valid for each i in [iEvt_s, iEvt_e).
    PHASER_CHECK(thread.basequals.size() == thread.iEvt_e - thread.iEvt_s);
}

// Phases one region in stages: reads become rows of bases at the SNPs, windows of SNPs are
// clustered into local haplotypes, a graph joins these into two paths, and the paths become blocks
// of events that shared reads link into one. The early returns leave the region without a block,
// and its calls are then written unphased.
void VariantPhaser::Engine::execRegionByClustering(std::vector<SNPEvent>& events, Locus start, Locus end) {
    PHASER_CHECK(!events.empty());
    const uint32_t spanS = uint32_t(events.front().pos), spanE = uint32_t(events.back().pos + 1);
    const char* contig = context.shard.contig;
    std::list<Read*>& reads = regionReads;
    reads.clear();
    if (context.reads) context.reads->fetch(Locus(spanS), Locus(spanE), int(param->read_flag_mask), reads);

    std::vector<SNPEvent>& snps = regionSnps;
    std::vector<INDELEvent>& indels = regionIndels;
    snps.clear();
    indels.clear();
    // The SNPs come from the whole read extent [start, end), which can be wider than the VCF SNPs'
    // own span, so sites seen in the reads around them help too. The break relies on ascending
    // positions.
    for (const SNPEvent& e : readVariantTracker.snps) {
        if (Locus(e.pos) >= end) break;
        if (Locus(e.pos) >= start) snps.push_back(e);
    }
    for (const INDELEvent& e : readVariantTracker.indels) {
        if (Locus(e.pos) >= end) break;
        if (Locus(e.pos) >= start) indels.push_back(e);
    }
    // Runs parallel to snps: index i means the same site in snps, in totLocus and in the site
    // ranges of the threads.
    std::vector<uint32_t> totLocus;
    totLocus.reserve(snps.size());
    for (const SNPEvent& e : snps) totLocus.push_back(uint32_t(e.pos));

    std::vector<PHASER::ReadEvtThread>& threads = regionThreads;
    threads.resize(reads.size());
    {
        size_t r = 0;
        // Thread r belongs to the r-th read of the list. Later steps, generatePhaseBlock included,
        // get both, so neither may be reordered.
        for (const Read* read : reads) getReadEvtThread(read, totLocus, threads[r++]);
    }
    if (debugLevel > 2)
        for (size_t r = 0; r < threads.size(); ++r) {
            const PHASER::ReadEvtThread& t = threads[r];
            fprintf(stderr, "R%d %s (%d,%d) ", int(r), t.name, int(t.iEvt_s), int(t.iEvt_e));
            double mismatch = 0;
            for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
                const auto& bq = t.basequals[i - t.iEvt_s];
                if (snps[i].flags != 0 || bq.first == snps[i].ref) continue;
                mismatch += qualWeight[bq.second];
                fprintf(stderr, " %d/%d/%d/%c/%c", int(i), snps[i].pos, int(bq.second), snps[i].ref, bq.first);
            }
            fprintf(stderr, " mismatch %f readlen %d mask %d\n", mismatch, int(t.readLen),
                    mismatch > 2.0 * t.readLen ? 1 : 0);
        }

    // Windows, their local haplotypes and one window block each.
    std::deque<std::unique_ptr<PhaseBlock>> windows;
    std::deque<uint8_t> status;
    // Per window: the thread index of each window read and its score per
    // centre (flat); per thread, the first thread index of its name so that
    // mates share their scores.
    std::vector<std::vector<int>> windowReads;
    std::vector<std::vector<double>> windowLik;
    std::vector<int> nameId(threads.size());
    {
        std::unordered_map<std::string, int> firstOf;
        // emplace keeps an existing entry, so the second mate gets the first one's index: names a,
        // b, a give 0, 1, 0.
        for (size_t r = 0; r < threads.size(); ++r)
            nameId[r] = firstOf.emplace(threads[r].name, int(r)).first->second;
    }
    {
        static ProfileCounter* cClustering = getProfileCounter("clustering");
        static ProfileCounter* cPrepare = getProfileCounter("cluster_prepare");
        static ProfileCounter* cCluster = getProfileCounter("cluster_clustering");
        static ProfileCounter* cAfter = getProfileCounter("cluster_after");
        ProfileTimer all(cClustering);
        std::vector<PHASER::AlleleVector> vecs, centers;
        std::vector<int32_t> assign, dist;
        for (const auto& ab : PHASER::cutWindows(totLocus, kWindowSpan)) {
            const size_t a = ab.first, b = ab.second;
            const size_t nEv = b - a;
            const uint32_t ws = uint32_t(snps[a].pos), we = uint32_t(snps[b - 1].pos + 1);
            std::vector<int> wreads;
            {
                ProfileTimer t(cPrepare);
                // The vectors of earlier windows are reused.
                size_t nv = 0;
                for (size_t r = 0; r < threads.size(); ++r) {
                    const PHASER::ReadEvtThread& th = threads[r];
                    // Both spans are half open, so a read that merely touches the window is left
                    // out.
                    if (!(th.start < we && ws < th.end)) continue;
                    wreads.push_back(int(r));
                    if (nv == vecs.size()) vecs.emplace_back();
                    PHASER::AlleleVector& v = vecs[nv++];
                    // -1 stands for sites the read does not cover, so the vectors of a window have
                    // equal length and can be compared.
                    v.assign(nEv, -1);
                    for (size_t i = a; i < b; ++i)
                        if (i >= th.iEvt_s && i < th.iEvt_e) v[i - a] = alleleCode(snps[i], th.basequals[i - th.iEvt_s]);
                }
                vecs.resize(nv);
            }
            {
                ProfileTimer t(cCluster);
                // A window without reads gets one centre made of reference alleles. assign and
                // dist still hold the previous window's values and must be emptied, since dist is
                // counted next.
                if (vecs.empty()) {
                    centers.assign(1, PHASER::AlleleVector(nEv, 0));
                    assign.clear();
                    dist.clear();
                } else {
                    PHASER::clusterReads(4, 10, vecs, centers, assign, dist);
                }
            }
            ProfileTimer t(cAfter);
            int poorReads = 0;
            // A read more than one step away from its centre counts as poor.
            for (int32_t d : dist) poorReads += d > 1;
            const uint8_t st = PHASER::windowStatus(centers.size(), poorReads, vecs.size());
            const bool poor = st == 3;
            if (debugLevel & 4) {
                fprintf(stderr, "Region %d-%d, total reads %d, valid reads %d : ", int(ws), int(we),
                        int(threads.size()), int(wreads.size()));
                for (int r : wreads) fprintf(stderr, " %d", r);
                fprintf(stderr, "\nFeatures %d : ", int(nEv));
                for (size_t i = a; i < b; ++i) fprintf(stderr, " %d", snps[i].pos);
                fprintf(stderr, "\nCenters for %d-%d: %d\n", int(ws), int(we), int(centers.size()));
                for (size_t c = 0; c < centers.size(); ++c) {
                    for (int32_t x : centers[c]) fprintf(stderr, " %d", x);
                    fprintf(stderr, " x%d\n", int(std::count(assign.begin(), assign.end(), int32_t(c))));
                }
                fprintf(stderr, "Reads : %d\n", int(vecs.size()));
                for (size_t k = 0; k < vecs.size(); ++k) {
                    fprintf(stderr, "R%d %d %d :", wreads[k], assign[k], dist[k]);
                    for (int32_t x : vecs[k]) fprintf(stderr, " %d", x);
                    fprintf(stderr, "\n");
                }
                fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", int(centers.size()), poorReads,
                        int(vecs.size()), poor ? "PoorRegion" : "");
            }
            // A poor window keeps its place with a single centre of unknown alleles. Dropping it
            // would shift the window indexes that the paths are matched with later.
            if (poor) centers.assign(1, PHASER::AlleleVector(nEv, -1));
            auto wb = std::make_unique<PhaseBlock>();
            wb->chr = contig;
            wb->evtBegin = int32_t(a);
            wb->evtEnd = int32_t(b);
            wb->s = ws;
            wb->e = we;
            for (size_t i = a; i < b; ++i) {
                wb->variants.push_back(snps[i]);
                wb->variant_tags.push_back(snps[i].flags);
            }
            wb->haps = centers;
            // Scores by name are kept flat here: the thread features need
            // only the best centre per read.
            std::vector<double> lik(vecs.size() * centers.size(), 0.0);
            for (size_t k = 0; k < vecs.size(); ++k)
                for (size_t c = 0; c < centers.size(); ++c)
                    lik[k * centers.size() + c] = -double(PHASER::alleleDistance(vecs[k], centers[c]));
            if (debugLevel & 8) {
                fprintf(stderr, "PhaseBlock for clustered evts %d-%d\n:", int(a), int(b));
                PHASER::debugoutPhaseBlock(*wb, debugLevel);
            }
            // The four lists grow together; index w means the same window in each.
            windows.push_back(std::move(wb));
            status.push_back(st);
            windowReads.push_back(std::move(wreads));
            windowLik.push_back(std::move(lik));
        }
    }

    std::vector<PHASER::Feature> features;
    std::vector<PHASER::FeatureThread> fthreads(threads.size());
    {
        static ProfileCounter* counter = getProfileCounter("get_read_thead");
        ProfileTimer timer(counter);
        // Each centre of each window is a node of the graph, named by the position of the window's
        // first SNP and the centre's number.
        for (const auto& w : windows)
            for (size_t c = 0; c < w->haps.size(); ++c)
                features.push_back({uint32_t(w->variants.front().pos), int32_t(c)});
        // Per window, the window read that speaks for each name: the later
        // mate's scores replace the earlier one's.
        std::vector<int> speaker(threads.size(), -1);
        for (size_t w = 0; w < windows.size(); ++w) {
            // The speaker is found through the shared name, so both mates get the same scores in
            // this window. The entries are set back to -1 below, before the next window uses the
            // array.
            for (size_t k = 0; k < windowReads[w].size(); ++k) speaker[size_t(nameId[size_t(windowReads[w][k])])] = int(k);
            for (size_t k = 0; k < windowReads[w].size(); ++k) {
                const int r = windowReads[w][k];
                const size_t nc = windows[w]->haps.size();
                const double* lik = &windowLik[w][size_t(speaker[size_t(nameId[size_t(r)])]) * nc];
                int allele = 0;
                // The best centre wins only if it stands alone: scores -1 and -3 give allele 0,
                // while -2 and -2 give -1, unknown. In a window with one centre the answer is 0.
                if (nc > 0) {
                    size_t best = 0;
                    for (size_t c = 1; c < nc; ++c)
                        if (lik[c] > lik[best]) best = c;
                    allele = int(best);
                    for (size_t c = 0; c < nc; ++c)
                        if (c != best && lik[c] == lik[best]) allele = -1;
                }
                // Uses the same position as the node list above, which is how a read's feature
                // finds its node.
                fthreads[size_t(r)].features.push_back({uint32_t(windows[w]->variants.front().pos), allele});
            }
            for (int r : windowReads[w]) speaker[size_t(nameId[size_t(r)])] = -1;
        }
        for (size_t r = 0; r < threads.size(); ++r) fthreads[r].readName = threads[r].name;
        if (debugLevel & 4) {
            fprintf(stderr, "Features : %d\n", int(features.size()));
            for (const auto& f : features) fprintf(stderr, "%d_%d ", int(f.locus), f.allele);
            fprintf(stderr, "\nReadThreds : %d\n", int(fthreads.size()));
            for (size_t r = 0; r < fthreads.size(); ++r) {
                fprintf(stderr, "R%d %s :", int(r), fthreads[r].readName.c_str());
                for (const auto& f : fthreads[r].features) fprintf(stderr, " %d/%d", int(f.locus), f.allele);
                fprintf(stderr, "\n");
            }
        }
    }
    if (windows.empty()) return;

    // The graph of local haplotypes and the two paths through it.
    char regionName[64];
    snprintf(regionName, sizeof regionName, "A%d_%d", int(spanS), int(spanE));
    PHASER::FeatureThreadGraphSplit splitter(features, fthreads, param->prune_factor, param->prune_ratio,
                                             (debugLevel & 4) != 0, regionName);
    {
        static ProfileCounter* counter = getProfileCounter("graph_split");
        ProfileTimer timer(counter);
        // These steps build on each other: the reads are indexed on the finished graph, and
        // pruning comes before the split and the search for the two paths.
        splitter.initFtGraph();
        splitter.indexFeatureThreads();
        if (splitter.debug) splitter.writeGraph("split_" + splitter.name + "_init.dot");
        splitter.prune();
        if (splitter.debug) splitter.writeGraph("split_" + splitter.name + "_prune.dot");
        splitter.splitByReadThread();
        if (splitter.debug) splitter.writeGraph("split_" + splitter.name + "_done.dot");
    }
    if (param->ploidy != 2) {
        fprintf(stderr, "Not support yet!\n");
        throw RuntimeError(owner.getName() + ": only ploidy 2 is supported");
    }
    std::vector<std::vector<PHASER::Feature>> paths;
    std::vector<uint8_t> same;
    std::vector<std::set<int>> support;
    bool found;
    {
        static ProfileCounter* counter = getProfileCounter("callDipoldyByDP");
        ProfileTimer timer(counter);
        found = splitter.callDipoldyByDP(paths, same, support);
    }
    if (!found) return;
    // Each path has one step per window, so w can index paths, windows and status alike.
    PHASER_CHECK(paths.size() == 2 && paths[0].size() == paths[1].size() && paths[0].size() == windows.size());
    // Bit 4 marks a window in which the two paths cannot be told apart; the loop below breaks the
    // haplotypes there.
    for (size_t w = 0; w < windows.size(); ++w)
        if (same[w]) status[w] |= 4;
    if (debugLevel != 0) {
        for (size_t w = 0; w < windows.size(); ++w)
            fprintf(stderr, "%d%s%s%s ", int(same[w]), status[w] & 1 ? "P" : "", status[w] & 2 ? "" : "#",
                    paths[0][w].allele != paths[1][w].allele ? "*" : "");
        fprintf(stderr, "\n");
    }

    // Event haplotypes, broken where a window cannot tell the paths apart.
    std::vector<std::vector<int32_t>> evtHaps(2);
    std::vector<std::pair<int32_t, int32_t>> ranges;
    int32_t open = -1;
    // Writes the paths out event by event and notes the ranges that can be phased. With windows of
    // 3, 2 and 4 events and the middle one marked, events 3 and 4 become -1 and the ranges are [0,
    // 3) and [5, 9).
    for (size_t w = 0; w < windows.size(); ++w) {
        const PhaseBlock& wb = *windows[w];
        const size_t nEv = size_t(wb.evtEnd - wb.evtBegin);
        if (status[w] & 4) {
            if (w > 0 && open >= 0) {
                ranges.emplace_back(open, int32_t(evtHaps[0].size()));
                open = -1;
            }
            evtHaps[0].insert(evtHaps[0].end(), nEv, -1);
            evtHaps[1].insert(evtHaps[1].end(), nEv, -1);
            continue;
        }
        if (open < 0) open = int32_t(evtHaps[0].size());
        int A = paths[0][w].allele, B = paths[1][w].allele;
        // A path without an allele here takes the other path's centre, and centre 0 if both lack
        // one. The two haplotypes are then equal in this window.
        const int ca = A >= 0 ? A : B >= 0 ? B : 0, cb = B >= 0 ? B : A >= 0 ? A : 0;
        const auto& h0 = wb.haps[size_t(ca)];
        const auto& h1 = wb.haps[size_t(cb)];
        evtHaps[0].insert(evtHaps[0].end(), h0.begin(), h0.end());
        evtHaps[1].insert(evtHaps[1].end(), h1.begin(), h1.end());
    }
    if (open >= 0) ranges.emplace_back(open, int32_t(evtHaps[0].size()));
    // From here on an event's index in the haplotypes is its index in snps.
    PHASER_CHECK(evtHaps[0].size() == snps.size());
    if (debugLevel > 1) fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", int(snps.size()), int(ranges.size()));
    if (ranges.empty()) return;

    std::vector<PHASER::EvtPhaseBlock> evtBlocks(ranges.size());
    // A block may extend over the unphased events on both sides, up to its neighbours. With ranges
    // [0, 3) and [5, 9) of 9 events the first may reach over [0, 5) and the second over [3, 9), so
    // both can claim events 3 and 4.
    for (size_t j = 0; j < ranges.size(); ++j) {
        PHASER::EvtPhaseBlock& eb = evtBlocks[j];
        eb.s = ranges[j].first;
        eb.e = ranges[j].second;
        eb.ext_s = j == 0 ? 0 : ranges[j - 1].second;
        eb.ext_e = j + 1 < ranges.size() ? ranges[j + 1].first : int32_t(snps.size());
        eb.extend(snps, threads, evtHaps);
    }

    // Link the blocks into one, keeping or flipping by the shared reads.
    PHASER::EvtPhaseBlock C = evtBlocks[0];
    C.clearOutsideHighConf();
    if (debugLevel > 1) {
        fprintf(stderr, "Init combinedBlock:\n");
        C.debugPrint(stderr);
    }
    // C gathers the blocks from left to right. Each link may flip C as a whole, so the blocks
    // already joined keep their order towards each other.
    for (size_t j = 1; j < evtBlocks.size(); ++j) {
        PHASER::EvtPhaseBlock& B = evtBlocks[j];
        if (debugLevel > 1) {
            fprintf(stderr, "Link %d Block:\n", int(j));
            B.debugPrint(stderr);
        }
        linkEvtBlocks(C, B, int(j));
        if (debugLevel > 1) {
            fprintf(stderr, "CombinedBlock %d:\n", int(j));
            C.debugPrint(stderr);
        }
    }
    if (!(C.hc_s < C.hc_e)) return;
    C.update(snps, threads);
    if (debugLevel > 1) {
        fprintf(stderr, "CombinedBlock after final update:\n");
        C.debugPrint(stderr);
    }
    // Tested again, because the update may have changed the range of confident events.
    if (!(C.hc_s < C.hc_e)) return;
    auto pb = std::make_unique<PhaseBlock>();
    std::deque<PhaseRegion> regions;
    // A block whose reads are all poor has no read span: it is dropped.
    if (!C.generatePhaseBlock(*param, contig, reads, snps, indels, threads, readVariantTracker, *pb, regions)) return;
    // The block is limited to the span of the region's VCF SNPs, although SNPs from the reads may
    // lie outside it.
    pb->s = std::max(pb->s, spanS);
    pb->e = std::min(pb->e, spanE);
    if (debugLevel != 0) {
        fprintf(stderr, "PhaseBlock for %d-%d  \n", int(spanS), int(spanE));
        PHASER::debugoutPhaseBlock(*pb, debugLevel);
        if (debugLevel > 1) {
            fprintf(stderr, "PhaseBlock beds %d:\n", int(regions.size()));
            for (const PhaseRegion& q : regions)
                fprintf(stderr, "%s:%d-%d %s %s %s %s %s\n", q.contig, int(q.start), int(q.end),
                        q.flags & PHASER::REGION_PHASED ? "Phased" : "", q.flags & PHASER::REGION_LOWCOV ? "Lowcov" : "",
                        q.flags & PHASER::REGION_PHASEBIAS ? "Bias" : "", q.flags & PHASER::REGION_POOR ? "Poor" : "",
                        q.flags & PHASER::REGION_EXT_LOWCOV ? "ExtLowcov" : "");
        }
    }
    if (!(pb->s < pb->e)) {
        if (debugLevel != 0) fprintf(stderr, "Invalid block\n");
        return;
    }
    pb->check();
    // Blocks and their regions are kept in two lists of equal length; done() removes entries from
    // both together.
    blocks.push_back(std::move(pb));
    blockRegions.push_back(std::move(regions));
}

// Joins B to the right end of C. Reads phased in both vote: kw gathers the weight of those on the
// same haplotype in both, fw of those on opposite ones. A read counts with the smaller of its two
// weights, as its vote is no surer than its less certain side.
void VariantPhaser::Engine::linkEvtBlocks(PHASER::EvtPhaseBlock& C, PHASER::EvtPhaseBlock& B, int index) {
    double kw = 0, fw = 0;
    for (size_t r = 0; r < C.readPhase.size(); ++r) {
        if (!C.readPhase[r] || !B.readPhase[r]) continue;
        (C.readPhase[r] == B.readPhase[r] ? kw : fw) += std::min(C.readWeight[r], B.readWeight[r]);
    }
    bool flip = false;
    double conf = 0;
    if (kw != 0 || fw != 0) {
        if (fw > kw) {
            flip = true;
            // Flipping swaps C's haplotypes and renumbers its reads to match: 3 - p turns 1 into 2
            // and 2 into 1, while 0 stays unphased.
            std::swap(C.haps[0], C.haps[1]);
            for (int32_t& p : C.readPhase)
                if (p) p = 3 - p;
            conf = kw;
        } else {
            conf = fw;
        }
    }
    // conf is the weight of the losing side. With 100 against 4 the link holds; 6 against 100
    // passes the 5 percent line and marks it poor. Without a shared read the sums are 0 and the
    // link is poor as well.
    const bool poor = conf >= 0.05 * std::max(kw, fw);
    if (debugLevel > 1)
        fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", index, kw, fw, flip ? "FLIP" : "KEEP",
                poor ? "POOR" : "");
    if (poor) {
        // Over a poor link neither block may claim events between the two: both fall back to their
        // own range at the junction, and what lies outside is cleared before the haplotypes are
        // joined.
        C.hc_e = C.e;
        B.hc_s = B.s;
        C.clearOutsideHighConf();
        B.clearOutsideHighConf();
    }
    // B fills the events C leaves open. Where both have alleles and disagree, such as {0, 1}
    // against {1, 0}, the event becomes unknown on both haplotypes.
    for (int32_t i = B.hc_s; i < B.hc_e; ++i) {
        const size_t k = size_t(i);
        if (B.haps[0][k] == -1) continue;
        if (C.haps[0][k] == -1) {
            C.haps[0][k] = B.haps[0][k];
            C.haps[1][k] = B.haps[1][k];
        } else if (C.haps[0][k] != B.haps[0][k] || C.haps[1][k] != B.haps[1][k]) {
            C.haps[0][k] = C.haps[1][k] = -1;
        }
    }
    // Reads are joined the same way: new ones are taken over, agreeing ones keep the larger
    // weight, and a read placed on opposite haplotypes loses its phase and will not vote at the
    // next link.
    for (size_t r = 0; r < B.readPhase.size(); ++r) {
        if (!B.readPhase[r]) continue;
        if (!C.readPhase[r]) {
            C.readPhase[r] = B.readPhase[r];
            C.readWeight[r] = B.readWeight[r];
        } else if (C.readPhase[r] == B.readPhase[r]) {
            C.readWeight[r] = std::max(C.readWeight[r], B.readWeight[r]);
        } else {
            C.readPhase[r] = 0;
        }
    }
    // C keeps its left ends and takes B's right ends, so it now covers both blocks.
    C.e = B.e;
    C.ext_e = B.ext_e;
    C.hc_e = B.hc_e;
}

Algo::Result* VariantPhaser::Engine::done() {
    // The regions still waiting for evidence are phased now; this must come before the blocks are
    // sorted out.
    cutRegions(true);
    for (const auto& b : blocks) b->check();
    const Locus sb = context.shard.begin, se = context.shard.end;
    // Blocks that lie wholly outside the shard are dropped with their regions. Ends are exclusive,
    // so a block ending at the shard's begin is outside too.
    while (!blocks.empty() && blocks.front()->e <= sb) {
        blocks.pop_front();
        blockRegions.pop_front();
    }
    while (!blocks.empty() && blocks.back()->s >= se) {
        blocks.pop_back();
        blockRegions.pop_back();
    }
    if (!blocks.empty()) {
        // The outermost blocks are cut back to the shard's borders, so neighbouring shards do not
        // claim the same positions.
        if (blocks.front()->s < sb) blocks.front()->s = sb;
        if (blocks.back()->e > se) blocks.back()->e = se;
    }
    for (size_t i = 1; i < blocks.size(); ++i)
        PHASER::trimRegionsBetween(*blocks[i - 1], *blocks[i], blockRegions[i - 1], blockRegions[i]);
    for (size_t i = 1; i < blocks.size(); ++i) PHASER::fixPhaseBlockExt(*blocks[i - 1], *blocks[i]);

    auto* r = new VariantPhaser::Result;
    for (auto& regions : blockRegions)
        for (const PhaseRegion& q : regions) r->phaseRegions.push_back(q);
    blockRegions.clear();
    // A shard starting at 0 has no left neighbour, so it has no head block. Elsewhere three blocks
    // become head, middle and tail. A single block becomes the head and leaves the tail empty, so
    // merge can carry it on through this shard into the next.
    if (sb != 0 && !blocks.empty()) {
        PHASER_CHECK(!strcmp(blocks.front()->chr, context.shard.contig));
        r->headBlock = std::move(blocks.front());
        blocks.pop_front();
    }
    if (!blocks.empty()) {
        PHASER_CHECK(!strcmp(blocks.back()->chr, context.shard.contig));
        r->tailBlock = std::move(blocks.back());
        blocks.pop_back();
    }
    for (auto& b : blocks) {
        // A middle block has its neighbours inside the shard and is not joined again, so its reads
        // are let go. Head and tail keep theirs for the join in merge.
        b->reads.clear();
        r->blocks.push_back(std::move(b));
    }
    blocks.clear();
    return r;
}

TemplateAlgoBuilder<VariantPhaser> variantPhaserBuilder("VariantPhaser", "VariantPhaser");
