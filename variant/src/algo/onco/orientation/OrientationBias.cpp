// The OrientationBias algo: options and inputs, the per-window counting of
// contexts, and the fit or partial file of done.
#include "algo/onco/orientation/OrientationBias.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/onco/orientation/OrientationFiles.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "base/Profile.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

using namespace orientation;

namespace {

TemplateAlgoBuilder<OrientationBias> builder("OrientationBias", "");

// parseOptions compares these names as text, so a new row also needs a branch there. The row with
// a null name ends the table.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_median_map_qual", 1, 0, "Least median mapping quality of a site's reads for the model's\ntraining",
     OPT_NUMBER, "[0,255]", "50", OPT_TUNING},
    {"max_depth", 1, 0, "Depth at which sites share the last depth group", OPT_NUMBER, "[1,100000]", "200",
     OPT_TUNING},
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"max_indel_ratio", 1, 0, "Most fraction of a site's reads with an indel there for the site\nto count",
     OPT_NUMBER, "[0,1]", "0.01", OPT_TUNING},
    {"f1r2_stats", 1, 0, "Prefix of the side files (.ref_histogram, .alt_histogram,\n.alt_table) the run keeps",
     OPT_PATH},
    {"trim_itr_errors", 1, 0, "Clip palindromic read ends of 5 bases or more: 1 yes, 0 no", OPT_NUMBER, "0|1", "1",
     OPT_TUNING},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"merge", 0, 0, "Merge the partial files given after the output into it"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i tumor.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s --tumor_sample TUMOR [algo_options] output_orientation_prior.tsv\n\n";

// A staged output, or InvalidArgument naming the target.
std::string stagedPath(const std::string& algo, const std::string& target) {
    int err = 0;
    const std::string name = stageOutput(target, &err);
    if (name.empty()) throw InvalidArgument(algo + ": cannot open file " + target + ", " + strerror(err));
    return name;
}

}  // namespace

// Three ways lead through here. Help prints and returns, a non-traversal run sums the partial
// files on the spot, and the other modes check the inputs and set up the read cache and empty
// histograms that the engines rely on.
OrientationBias::OrientationBias(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Help returns before the alt table is opened, which is why done() returns early in the same
    // mode.
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser, kUsage);
        return;
    }
    parseOptions(argc, argv);
    if (optind >= argc) throwMissingOutput(name);
    // The first plain argument is the output and the rest are partial files, taken with --merge
    // alone: "--merge out.tsv a b" gives output out.tsv and parts a and b.
    if (!mergeMode_ && argc - optind > 1) throwExtraArgument(name);
    output = argv[optind];
    refuseStandardOutput(name, output);
    partials_.assign(argv + optind + 1, argv + argc);
    modeMask |= 2 | 4;
    outputs.push_back(output);
    for (const std::string& p : partials_) ownInputs.push_back(p);

    // A merge run skips these checks because it has no reads, and its sample name comes from the
    // partial files.
    if (ctx.mode != MODE_NON_TRAVERSAL) {
        if (tumor_sample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
        if (mergeMode_) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        checkRequiredInputs(name, ctx, true, true);
        const ReadFileHeader* rh = ctx.reads->getHeader();
        bool found = false;
        // Without a header, found stays false, so the run still ends in the error below, with an
        // empty list of samples.
        if (rh)
            for (const ReadGroup& g : rh->readGroups) {
                if (!g.sample || g.sampleIndex < 0 || tumor_sample != g.sample) continue;
                found = true;
                // tumorSamples is a table of flags indexed by sampleIndex. A tumor sample with
                // index 2 alone gives {0, 0, 1}, and countRead treats an index past the end as not
                // tumor.
                if (size_t(g.sampleIndex) >= tumorSamples.size()) tumorSamples.resize(size_t(g.sampleIndex) + 1, 0);
                tumorSamples[size_t(g.sampleIndex)] = 1;
            }
        if (!found)
            throw InvalidArgument(name + ": sample name not found: " + tumor_sample + ". (" +
                                  (rh ? heldSamplesText(rh->readGroups) : heldSamplesText({})) + ")");
    }
    if (!prefix.empty()) {
        refHistogramPath = prefixFileOf(name, prefix, ".ref_histogram", "f1r2_stats");
        altHistogramPath = prefixFileOf(name, prefix, ".alt_histogram", "f1r2_stats");
        altTablePath = prefixFileOf(name, prefix, ".alt_table", "f1r2_stats");
        for (const std::string* p : {&refHistogramPath, &altHistogramPath, &altTablePath}) outputs.push_back(*p);
        // altTablePath is the name shown to the user, altTableFile_ the file really written. With
        // a prefix the two can differ because of staging, so reading back has to go through
        // altTableFile_.
        altTableFile_ = stagedPath(name, altTablePath);
        altTable_ = fopenRunFile(altTableFile_.c_str());
    } else {
        // A scratch file of its own (made beside the output without a
        // temporary folder): "<output>.alt_table" may be a user's file.
        altTablePath = Algo::tempfile(ctx.tempDir.empty() ? directoryOf(output) : ctx.tempDir,
                                      output + ".alt_table", 10);
        altTableTemporary = true;
        altTableFile_ = altTablePath;
        altTable_ = fopenRunFile(altTableFile_.c_str());
    }
    if (!altTable_) throw InvalidArgument(name + ": cannot open file " + altTablePath + ", " + strerror(errno));

    if (ctx.mode == MODE_NON_TRAVERSAL) {
        if (!mergeMode_) throw InvalidArgument(name + ": --merge is missing");
        if (partials_.empty()) throw InvalidArgument(name + ": No partial files to merge");
        // A part given twice would count its sites twice.
        std::set<std::string> seen;
        for (const std::string& p : partials_) {
            // Resolving the path makes two spellings of one file, such as a link and its target,
            // collide in the set. If realpath fails, the text as given is compared, and free
            // accepts the null pointer.
            char* real = realpath(p.c_str(), nullptr);
            const std::string key = real ? real : p;
            free(real);
            if (!seen.insert(key).second)
                throw InvalidArgument(name + ": partial file " + p + " is given more than once");
        }
        PartialMerge merged;
        // The alt table's open stream is handed over because done() reads the rows back from that
        // file, just as after a traversal.
        mergePartialFiles(name, partials_, altTable_, merged);
        tumor_sample = merged.sample;
        // The depth limit of the parts replaces the option's value, to go with the histograms
        // moved in below.
        max_depth = merged.maxDepth;
        refHistograms = std::move(merged.ref);
        altHistograms = std::move(merged.alt);
        return;
    }
    writeAltTableHeader(altTable_, tumor_sample);
    // These must have the same keys and depth limit as the engines' histograms, since merge() adds
    // the two together.
    refHistograms.reset(allContexts(), max_depth);
    altHistograms.reset(altKeys(), max_depth);
    // The cache takes the read flag mask, so the options must be parsed by now. It must also exist
    // before the first addReadFilter call, and each engine later clones it.
    readCache = std::make_unique<AlgoReadCache>(&name, context, read_flag_mask);
    addReadFilter("MapQualFilter", "min_map_qual", min_map_qual);
    addReadFilter("ReadLengthFilter", "min_read_len", 30);
    if (trim_itr_errors == 1) addReadFilter("ClipPalindromeReadTransform", "min_palindrome_size", 5);
}

// done() clears altTable_ when it closes the file, so a stream is left here only if done() did not
// get that far.
OrientationBias::~OrientationBias() {
    if (altTable_) fclose(altTable_);
}

// Passes the filter its single setting as text, for example "min_map_qual=20". A filter that the
// cache does not accept ends the run.
void OrientationBias::addReadFilter(const char* filter, const char* key, int value) {
    const std::string params = std::string(key) + "=" + std::to_string(value);
    if (!readCache->add(filter, params.c_str()))
        throw RuntimeError(formatError(ERR_FMT("%s: failed to instantiate the \"%s\" read filter\n"), name.c_str(),
                                       filter));
}

void OrientationBias::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == '?') throwUnknownOption(name);
            const char* opt = parser.row(size_t(longindex)).name;
            const char* v = optarg ? optarg : "";
            if (!strcmp(opt, "min_base_qual")) min_base_qual = parseIntValue(name, opt, v, 0, 255);
            else if (!strcmp(opt, "min_map_qual")) min_map_qual = parseIntValue(name, opt, v, 0, 255);
            else if (!strcmp(opt, "min_median_map_qual")) min_median_map_qual = parseIntValue(name, opt, v, 0, 255);
            else if (!strcmp(opt, "max_depth")) max_depth = parseIntValue(name, opt, v, 1, 100000);
            else if (!strcmp(opt, "tumor_sample")) tumor_sample = v;
            else if (!strcmp(opt, "max_indel_ratio")) {
                // A share of the depth: below 0 (or NaN) no site is kept and
                // the prior table comes out empty.
                double ratio = 0;
                // Read as a double for the range check, then narrowed to float, the type in which
                // classifySites compares it.
                switch (readFiniteDouble(v, &ratio, 0.0, DBL_MAX)) {
                    case NumberText::NotANumber: throwInvalidOptionValue(name, opt, v);
                    case NumberText::OutOfRange: throwOptionValueIs(name, opt, v, doubleRangeText(0.0, DBL_MAX));
                    case NumberText::Ok: break;
                }
                max_indel_ratio = float(ratio);
            } else if (!strcmp(opt, "f1r2_stats")) {
                refuseEmptyValue(name, opt, v, "a file name prefix");
                prefix = v;
            } else if (!strcmp(opt, "trim_itr_errors")) trim_itr_errors = parseIntValue(name, opt, v, 0, 1);
            else if (!strcmp(opt, "read_flag_mask")) read_flag_mask = parseReadFlagMask(read_flag_mask, v, kFixedFlagBits);
            else if (!strcmp(opt, "merge")) mergeMode_ = true;
        }
    } catch (...) {
        // Both ways out reset the parser; here it happens before the same exception goes on to the
        // caller.
        parser.reset();
        throw;
    }
    parser.reset();
}

Algo::Engine* OrientationBias::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// An estimate in bytes: a fixed 1024, the rows, and one 4-byte count per used bin and key. Three
// used bins over 64 keys would add 3 * 64 * 4 = 768.
size_t OrientationBias::Result::size() const {
    return 1024 + rows.size() * sizeof(ContextSite) + (ref.usedBins() * ref.keys().size() +
                                                       alt.usedBins() * alt.keys().size()) * sizeof(uint32_t);
}

// Takes ownership of the result and ignores a null one. The histogram sums do not depend on the
// order of calls, but rows reach the table in the order the results arrive. The table must still
// be open, so every merge comes before done().
void OrientationBias::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (!r->ref.empty()) refHistograms.addAll(r->ref);
    if (!r->alt.empty()) altHistograms.addAll(r->alt);
    for (const ContextSite& row : r->rows) writeAltRow(altTable_, row);
}

// Closes the alt table first, so that all rows are on disk before the file is read back by name.
// Then it either writes the raw counts for a later --merge or collapses them and fits the model.
void OrientationBias::done() {
    if (context->mode == MODE_HELP) return;
    {
        FILE* fp = altTable_;
        // Cleared before fclose so that the destructor does not close the stream a second time if
        // the check below throws.
        altTable_ = nullptr;
        // Asked before fclose, which ends the stream's life. This catches an earlier failed write,
        // while the result of fclose catches a failed final flush.
        const bool failed = ferror(fp) != 0;
        // A scratch table is named as the output it is a part of.
        if (fclose(fp) != 0 || failed)
            throw RuntimeError(formatError(ERR_FMT("Failed to write %s: %s\n"),
                                           withOutputNames(altTablePath).c_str(), strerror(errno)));
    }
    if (!prefix.empty()) {
        writeHistogramFile(name, refHistograms, stagedPath(name, refHistogramPath), refHistogramPath, tumor_sample);
        writeHistogramFile(name, altHistograms, stagedPath(name, altHistogramPath), altHistogramPath, tumor_sample);
    }
    // A staged alt table is read where it was written.
    const std::string& altTable = altTableFile_;
    // A shard sees only part of the data, so no model is fitted here. The histograms go out
    // uncollapsed, and the run that merges the parts collapses and fits their sums.
    if (context->mode == MODE_SHARDED) {
        std::string sample = tumor_sample;
        const std::vector<ContextSite> rows = readAltTable(name, altTable, &sample);
        writePartialFile(name, stagedPath(name, output), output, tumor_sample, refHistograms, altHistograms, rows);
        if (altTableTemporary) removeScratchFile(altTablePath);
        return;
    }
    const AltRows rows = loadAltTable(name, altTable, &tumor_sample);
    // The rows are in memory by now, so the scratch file can go before the fit.
    if (altTableTemporary) removeScratchFile(altTablePath);
    const HistogramSet ref = collapseRefHistograms(refHistograms);
    const HistogramSet alt = collapseAltHistograms(altHistograms);
    OrientationPriorModel model;
    model.init();
    // A context that does not converge is only reported; the prior table is written all the same.
    for (const std::string& c : model.fit(ref, alt, rows))
        fprintf(stderr, "ERROR: Reference context %s failed to converge in %d iterations.\n", c.c_str(),
                model.maxIterations);
    model.writePriorTable(stagedPath(name, output), tumor_sample, name, output);
}

// Each engine counts into its own histograms and reads through its own clone of the cache, while
// the options are read from the shared algo object.
OrientationBias::Engine::Engine(const AlgoContext& ctx, OrientationBias& algo)
    : Algo::Engine(ctx, algo),
      ob_(algo),
      reads_(algo.readCache->clone(ctx)),
      refCounts_(allContexts(), algo.max_depth),
      altCounts_(altKeys(), algo.max_depth) {}

// Only the position and the rows start afresh here; the histograms are reset in done(), after
// their counts have been handed over.
void OrientationBias::Engine::init() {
    Algo::Engine::init();
    reached_ = windowBegin;
    rows_.clear();
}

// Handles the window [begin, end): fetches the reference and the reads, counts each read into
// per-site tallies, then sorts the sites into histograms or rows. The tallies last for one window,
// the histograms and rows until done().
void OrientationBias::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* refCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* statsCounter = getProfileCounter("build_stats");
    // Advances to the end of the previous window, not of this one, whose reads are still to be
    // fetched. Both positions are updated before the early returns, so a window without data still
    // moves them on.
    reads_->advance(reached_);
    reached_ = end;
    windowBegin = end;
    if (begin >= end) return;
    // One extra base on either side gives every site its three-base context. For [100, 200) the
    // fetch covers 99 to 200, which is 102 bases and 100 sites. At begin 0 there is no left
    // neighbour, so the first site is position 1.
    const Locus from = begin > 0 ? begin - 1 : 0;
    Locus readEnd = end;
    int fetched = 0;
    {
        ProfileTimer t(refCounter);
        ref_.resize(size_t(end + 1 - from));
        fetched = context.reference->fetch(context.shard.contig, from, end + 1, ref_.data());
        if (fetched < 1) return;
        // The reference may come back short. With begin 100 and 51 bases fetched from 99, readEnd
        // is 150 and the sites are 100 to 148, as base 149 has no right neighbour.
        readEnd = std::min<Locus>(end, from + Locus(fetched));
    }
    {
        ProfileTimer t(fetchCounter);
        fetched_.clear();
        if (reads_->fetch(begin, readEnd, fetched_) < 1 || fetched_.empty()) return;
    }
    ProfileTimer t(statsCounter);
    begin_ = begin;
    firstSite_ = begin == 0;
    sites_.assign(fetched >= 3 ? size_t(fetched - 2) : 0, Site{{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0});
    mapqEntries_.clear();
    if (sites_.empty()) return;
    for (const Read* r : fetched_) countRead(*r, begin, readEnd);
    classifySites();
}

// Adds one read to the tallies of the sites it covers: bases per allele, those in F1R2
// orientation, indels and mapping qualities. Reads of other samples and reads without aligned
// length are left out.
void OrientationBias::Engine::countRead(const Read& r, Locus begin, Locus readEnd) {
    if (!r.rg || r.rg->sampleIndex < 0 || size_t(r.rg->sampleIndex) >= ob_.tumorSamples.size() ||
        !ob_.tumorSamples[size_t(r.rg->sampleIndex)] || r.pos == r.end)
        return;
    const bool reverse = r.flag & 0x10;
    int64_t start = r.pos, stop = r.end;
    // Read-through: a short fragment's read runs into adapter past its mate.
    if (r.isize != 0 && r.isize <= 100 && (r.flag & 0xD) == 0x1 && reverse != bool(r.flag & 0x20)) {
        if (reverse) {
            if (stop > int64_t(r.mpos) + 1) start = std::max<int64_t>(start, r.mpos);
        } else if (int64_t(r.mpos) + int64_t(r.isize) >= start) {
            stop = std::min<int64_t>(stop, start + std::llabs(int64_t(r.isize)));
        }
    }
    if (start >= stop) return;
    // True for a first read on the forward strand and for a second read on the reverse strand:
    // both come from a fragment whose first read points forward.
    const bool f1r2 = (bool(r.flag & 0x1) && bool(r.flag & 0x40)) != reverse;
    const uint8_t mapq = r.mapq;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    const int minQual = ob_.min_base_qual;
    Read::AlignEvent ev;
    r.beginAlign(ev, Locus(start), Locus(stop), Read::SNP | Read::DEL);
    while (r.nextAlign(ev)) {
        if (ev.sloc >= readEnd) break;
        if (ev.eloc <= begin) continue;
        if (ev.type == Read::DEL) {
            // Above this limit deleted bases are not tallied one by one; the deletion then shows
            // only at the base before it, through the check further down.
            if (minQual > 15) continue;
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                const int64_t s = siteOf(p);
                if (s < 0) continue;
                ++sites_[size_t(s)].indel;
                // A deleted base adds to the site's mapping qualities but not to its depth, so the
                // median can rest on more reads than the depth counts.
                addMapq(s, mapq);
            }
            continue;
        }
        bool lastCounted = false;
        // Charges a following deletion to the last base of this block, if its quality is high
        // enough. For a block [100, 110) that is site 109.
        if (ev.nextType == Read::DEL && ev.eoff > ev.soff && quals[ev.eoff - 1] > minQual) {
            const int64_t s = siteOf(ev.eloc - 1);
            if (s >= 0) ++sites_[size_t(s)].indel;
            lastCounted = true;
        }
        // Charges a preceding insertion to the block's first base. When the block is a single base
        // between an insertion and a deletion, both would fall on the same site, so lastCounted
        // keeps the read from counting twice there.
        if (ev.prevType == Read::INS && ev.eoff > ev.soff && quals[ev.soff] > minQual &&
            !(lastCounted && ev.eloc - ev.sloc == 1)) {
            const int64_t s = siteOf(ev.sloc);
            if (s >= 0) ++sites_[size_t(s)].indel;
        }
        for (Locus p = ev.sloc; p < ev.eloc; ++p) {
            const int off = ev.soff + int(p - ev.sloc);
            if (quals[off] <= minQual) continue;
            const int code = baseCode(char(bases[off]));
            if (code > 3) continue;
            const int64_t s = siteOf(p);
            if (s < 0) continue;
            Site& site = sites_[size_t(s)];
            ++site.base[code];
            if (f1r2) ++site.f1r2[code];
            addMapq(s, mapq);
        }
    }
}

// Turns the window's tallies into model input. A site must have a valid context, few enough indels
// and a high enough median mapping quality; its alternate count then decides where it goes.
void OrientationBias::Engine::classifySites() {
    // The mapping qualities grouped by site, in counting order.
    const size_t n = sites_.size();
    mapqStart_.assign(n + 1, 0);
    // Prefix sums give each site its slice of mapqSorted_: counts of 2, 0 and 3 make the starts 0,
    // 2, 2, 5.
    for (size_t i = 0; i < n; ++i) mapqStart_[i + 1] = mapqStart_[i] + uint32_t(sites_[i].mapqs);
    mapqSorted_.resize(mapqEntries_.size());
    // From here on mapqs is no longer a count but the site's next write position, so the count is
    // later taken from the difference of two starts.
    for (size_t i = 0; i < n; ++i) sites_[i].mapqs = int32_t(mapqStart_[i]);
    // An entry holds the site above the low 8 bits and the quality within them: site 3 with
    // quality 60 is 3 * 256 + 60 = 828.
    for (uint64_t e : mapqEntries_) mapqSorted_[size_t(sites_[size_t(e >> 8)].mapqs++)] = uint8_t(e & 0xff);

    const float ratio = ob_.max_indel_ratio;
    for (size_t i = 0; i < n; ++i) {
        const char* context = &ref_[i];
        const int ci = contextIndex(context);
        if (ci < 0) continue;
        const Site& s = sites_[i];
        const int depth = s.base[0] + s.base[1] + s.base[2] + s.base[3];
        // Written as a negated comparison so that a NaN limit rejects the site. At a ratio of
        // 0.01, depth 99 allows no indel and depth 150 allows one.
        if (depth <= 0 || !(float(s.indel) <= float(depth) * ratio)) continue;
        uint8_t* q = mapqSorted_.data() + mapqStart_[i];
        const size_t m = mapqStart_[i + 1] - mapqStart_[i];
        int median = 0;
        if (m) {
            std::sort(q, q + m);
            // With an even count the two middle values are averaged and rounded down: 50 and 61
            // give 55.
            median = m % 2 ? q[m / 2] : (int(q[m / 2 - 1]) + int(q[m / 2])) / 2;
        }
        if (median < ob_.min_median_map_qual) continue;
        const int r = baseCode(context[1]);
        int alt = -1;
        // Picks the most frequent base other than the reference. The strict comparison leaves a
        // tie to the lower code, so with reference A and three reads each of C and G, C wins.
        for (int b = 0; b < 4; ++b)
            if (b != r && s.base[b] > 0 && (alt < 0 || s.base[b] > s.base[alt])) alt = b;
        const int altCount = alt < 0 ? 0 : s.base[alt];
        if (altCount == 0) {
            if (s.base[r] >= 1) refCounts_.add(size_t(ci), refCounts_.binOf(depth), 1);
        } else if (altCount == 1) {
            // With a single alternate read the orientation is a plain yes or no, so it can be part
            // of the histogram key and the site needs no row.
            altCounts_.add(size_t(altKeyIndex(ci, alt, s.f1r2[alt] >= 1)), altCounts_.binOf(depth), 1);
        } else {
            ContextSite row;
            memcpy(row.context, context, 3);
            row.ref_count = s.base[r];
            row.ref_f1r2 = s.f1r2[r];
            row.alt_count = altCount;
            row.alt_f1r2 = s.f1r2[alt];
            // The depth includes any third allele, so it can exceed the sum of the two counts: 30
            // reference, 5 alternate and 1 other read give 36.
            row.depth = depth;
            row.alt = "ACGT"[alt];
            rows_.push_back(row);
        }
    }
}

// Moves the shard's counts into a result that merge() later owns. The moved-from histograms must
// be set up again before the engine can count another shard.
Algo::Result* OrientationBias::Engine::done() {
    reads_->advance(LOCUS_MAX);
    std::unique_ptr<Result> r(new Result);
    r->ref = std::move(refCounts_);
    r->alt = std::move(altCounts_);
    r->rows = std::move(rows_);
    refCounts_.reset(allContexts(), ob_.max_depth);
    altCounts_.reset(altKeys(), ob_.max_depth);
    rows_.clear();
    return r.release();
}
