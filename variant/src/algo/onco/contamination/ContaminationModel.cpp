// The ContaminationModel algo: options and their checks, the pileup at the
// population sites, and the estimate or partial file of done.
#include "algo/onco/contamination/ContaminationModel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValueText.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/contamination/ContaminationFiles.h"
#include "algo/onco/contamination/PopulationRecord.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

TemplateAlgoBuilder<ContaminationModel> builder("ContaminationModel", "ContaminationModel");

const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "0", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "50", OPT_TUNING},
    {"vcf", 1, 'v', "Common population variants with their allele frequencies (VCF)\n(required)", OPT_INPUT_FILE},
    {"min_af", 1, 0, "Least population allele frequency of a site used", OPT_NUMBER, "[0,1]", "0.01", OPT_TUNING},
    {"max_af", 1, 0, "Most population allele frequency of a site used", OPT_NUMBER, "[0,1]", "0.2", OPT_TUNING},
    {"tumor_sample", 1, 0, "Tumor sample name (required)", OPT_TEXT},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used", OPT_TEXT},
    {"min_depth", 1, 0, "Fewest reads at a site for it to count", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "10", OPT_TUNING},
    {"tumor_pileup", 1, 0, "Table of the tumor's counts at the population sites", OPT_OUTPUT_FILE},
    {"normal_pileup", 1, 0, "Table of the normal's counts at the population sites", OPT_OUTPUT_FILE},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file", OPT_OUTPUT_FILE},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"merge", 0, 0, "Merge the partial files given after the output into it"},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
    "         --algo %s -v population.vcf.gz --tumor_sample TUMOR [--normal_sample NORMAL] \\\n"
    "         [algo_options] output_contamination.tsv\n\n";

double fractionValue(const std::string& algo, const char* opt, const char* v) {
    double out = 0;
    switch (readFiniteDouble(v, &out, 0.0, 1.0)) {
        case NumberText::NotANumber: throwInvalidOptionValue(algo, opt, v);
        case NumberText::OutOfRange: throwOptionValueIs(algo, opt, v, doubleRangeText(0.0, 1.0));
        case NumberText::Ok: break;
    }
    return out;
}

// A staged output opened for writing, or InvalidArgument naming the target.
FILE* openOutput(const std::string& algo, const std::string& path, std::string* staged = nullptr) {
    int err = 0;
    const std::string name = stageOutput(path, &err);
    FILE* fp = name.empty() ? nullptr : fopenRunFile(name.c_str());
    if (!fp) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(name.empty() ? err : errno));
    if (staged) *staged = name;
    return fp;
}

void closeOutput(FILE* fp, const std::string& path) {
    const bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(errno)));
}

// The population frequency of the ALT entry at listed place entry: that value
// of the INFO key AF exactly (never EAS_AF or MAX_AF); none, a flag or "."
// reads as 0, any other text that is not a number is refused naming the file
// and the record.
double populationFrequency(const std::string& algo, const std::string& path, const VCFCache::Event* ev,
                           size_t entry) {
    for (EventFieldIterator it(ev, -1); it.valid(); it.next()) {
        if (it.keyLength != 2 || strncmp(it.key, "AF", 2) != 0) continue;
        if (!it.value) return 0;
        // Every value of the list is judged, the entry's is returned: an
        // empty one between commas is no number either.
        const std::string whole(it.value, size_t(it.valueLength));
        const bool list = whole.find(',') != std::string::npos;
        double found = 0;
        size_t k = 0;
        for (size_t at = 0; at <= whole.size(); ++k) {
            size_t comma = whole.find(',', at);
            if (comma == std::string::npos) comma = whole.size();
            const std::string text = whole.substr(at, comma - at);
            at = comma + 1;
            double af = 0;
            VcfNumber got = readVcfDouble(text.c_str(), &af);
            if (list && text.empty()) got = VcfNumber::NotANumber;
            // A frequency has no sign and lies in [0, 1]: "+5" is malformed.
            const bool frequency = got == VcfNumber::Missing ||
                                   (got == VcfNumber::Ok && text[0] != '+' && text[0] != '-' && af >= 0 && af <= 1);
            if (!frequency)
                throw RuntimeError(formatError(
                    ERR_FMT("%s: The record at %s:%lld of the vcf file %s has AF=%s, which is %s\n"), algo.c_str(),
                    ev->chrom(), (long long)ev->pos + 1, path.c_str(), whole.c_str(),
                    got == VcfNumber::Ok ? "not a frequency in [0, 1]" : "not a number"));
            if (k == entry) found = got == VcfNumber::Missing ? 0 : af;
        }
        return found;
    }
    return 0;
}

}  // namespace

ContaminationModel::ContaminationModel(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser, kUsage);
        return;
    }
    parseOptions(argc, argv);
    modeMask |= 2 | 4;
    if (optind >= argc) throwMissingOutput(name);
    if (!mergeMode && argc - optind > 1) throwExtraArgument(name);
    output = argv[optind];
    refuseStandardOutput(name, output);
    partials.assign(argv + optind + 1, argv + argc);
    for (const std::string* p : {&output, &tumor_segments, &tumor_pileup, &normal_pileup})
        if (!p->empty()) outputs.push_back(*p);
    for (const std::string& p : partials) ownInputs.push_back(p);
    if (!vcf.empty()) ownInputs.push_back(vcf);

    if (ctx.mode != MODE_NON_TRAVERSAL) {
        if (tumor_sample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
        checkTumorIsNotNormal(name, tumor_sample, normal_sample);
        if (vcf.empty()) throw InvalidArgument(name + ": Germline population vcf (--vcf or -v) is required.");
        if (min_af >= max_af)
            throw InvalidArgument(formatError(ERR_FMT("%s: max_af %g has to be larger than min_af %g\n"), name.c_str(),
                                              max_af, min_af));
        if (mergeMode) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        checkRequiredInputs(name, ctx, true, true);
        const ReadFileHeader* rh = ctx.reads->getHeader();
        bool tumorSeen = false, normalSeen = false;
        sampleSlot.assign(rh ? rh->samples.size() : 0, -1);
        if (rh)
            for (const ReadGroup& g : rh->readGroups) {
                if (!g.sample || g.sampleIndex < 0) continue;
                const int8_t slot = tumor_sample == g.sample ? 0 : !normal_sample.empty() && normal_sample == g.sample ? 1 : -1;
                tumorSeen |= slot == 0;
                normalSeen |= slot == 1 || (!normal_sample.empty() && normal_sample == g.sample);
                if (size_t(g.sampleIndex) >= sampleSlot.size()) sampleSlot.resize(size_t(g.sampleIndex) + 1, -1);
                sampleSlot[size_t(g.sampleIndex)] = slot;
            }
        checkNormalHasTumorContigs(name, rh, tumor_sample, normal_sample);
        const std::string held = rh ? heldSamplesText(rh->readGroups) : heldSamplesText({});
        if (!tumorSeen)
            throw InvalidArgument(name + ": Tumor sample name not found: " + tumor_sample + ". (" + held + ")");
        if (!normal_sample.empty() && !normalSeen)
            throw InvalidArgument(name + ": Normal sample name not found: " + normal_sample + ". (" + held + ")");
        if (ctx.mode == MODE_SHARDED) {
            out_ = openOutput(name, output, &outStaged_);
        } else {
            if (!tumor_segments.empty()) segments_ = openOutput(name, tumor_segments);
            out_ = openOutput(name, output);
        }
        checkPopulationVcf();
        return;
    }
    if (!tumor_segments.empty()) segments_ = openOutput(name, tumor_segments);
    out_ = openOutput(name, output);
    if (!mergeMode) throw InvalidArgument(name + ": --merge is missing");
    if (partials.empty()) throw InvalidArgument(name + ": No partial files to merge");
    contamination::PartialRun run;
    // The population VCF, when given, fixes the reference's contig order
    // (the sharded runs checked its contigs against the reference).
    std::map<std::string, int> contigOrder;
    if (!vcf.empty()) {
        population = std::make_unique<VCFCache>(vcf.c_str());
        population->readHeader(header);
        for (const auto& group : header.getContigs())
            for (const Contig& c : group.second) contigOrder.emplace(c.name, int(contigOrder.size()));
    }
    contamination::mergePartialFiles(name, partials, contigOrder, run);
    tumor_sample = run.tumor_sample;
    normal_sample = run.normal_sample;
    contigs = std::move(run.contigs);
    tumor_records = std::move(run.tumor_records);
    normal_records = std::move(run.normal_records);
}

ContaminationModel::~ContaminationModel() {
    if (out_) fclose(out_);
    if (segments_) fclose(segments_);
}

void ContaminationModel::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == '?') throwUnknownOption(name);
            const char* opt = c == 'v' ? "vcf" : parser.row(size_t(longindex)).name;
            const char* v = optarg ? optarg : "";
            if (!strcmp(opt, "min_base_qual")) min_base_qual = parseIntValue(name, opt, v, 0, 255);
            else if (!strcmp(opt, "min_map_qual")) min_map_qual = parseIntValue(name, opt, v, 0, 255);
            else if (!strcmp(opt, "vcf")) vcf = v;
            else if (!strcmp(opt, "min_af")) min_af = fractionValue(name, opt, v);
            else if (!strcmp(opt, "max_af")) max_af = fractionValue(name, opt, v);
            else if (!strcmp(opt, "tumor_sample")) tumor_sample = v;
            else if (!strcmp(opt, "normal_sample")) normal_sample = v;
            else if (!strcmp(opt, "min_depth")) min_depth = parseIntValue(name, opt, v, 0, INT_MAX);
            else if (!strcmp(opt, "tumor_pileup")) tumor_pileup = v;
            else if (!strcmp(opt, "normal_pileup")) normal_pileup = v;
            else if (!strcmp(opt, "tumor_segments")) tumor_segments = v;
            else if (!strcmp(opt, "read_flag_mask"))
                read_flag_mask = parseReadFlagMask(int(read_flag_mask), v, int(kFixedFlagBits));
            else if (!strcmp(opt, "merge")) mergeMode = true;
        }
    } catch (...) {
        parser.reset();
        throw;
    }
    parser.reset();
}

void ContaminationModel::checkPopulationVcf() {
    population = std::make_unique<VCFCache>(vcf.c_str());
    population->readHeader(header);
    std::vector<Contig> reference;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(reference, contigIndex);
    // Header contigs the reference lacks are accepted, as every other reader
    // does; records on them are what would be lost.
    if (!population->checkHeaderContigs(header, reference, contigIndex, false))
        throw InvalidArgument(name + ": contigs in vcf " + vcf + " are not compatible with the reference");
    for (const Contig& c : reference) contigs.id(c.name);
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    if (!header.getInfoDef("AF", number, type, description))
        throw InvalidArgument(name + ": Population VCF file  " + vcf + " does not contain AF INFO field.");
}

Algo::Engine* ContaminationModel::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void ContaminationModel::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    tumor_records.insert(tumor_records.end(), r->tumor.begin(), r->tumor.end());
    normal_records.insert(normal_records.end(), r->normal.begin(), r->normal.end());
    populationLeftOut += r->leftOut;
}

void contamination::filterByDepth(std::vector<PileupRecord>& records, int32_t minDepth, double medianFactor,
                                  double maxFactor) {
    std::vector<int32_t> depths;
    int64_t sum = 0;
    for (const PileupRecord& r : records) {
        const int32_t depth = r.depth();
        if (depth > minDepth) {
            depths.push_back(depth);
            sum += depth;
        }
    }
    if (depths.empty()) {
        std::vector<PileupRecord>().swap(records);
        return;
    }
    const double mean = double(sum) / double(depths.size());
    std::sort(depths.begin(), depths.end());
    const size_t n = depths.size();
    const double median = n % 2 ? depths[n / 2] : (double(depths[n / 2 - 1]) + double(depths[n / 2])) / 2;
    const double low = std::max(double(minDepth), medianFactor * median);
    const double high = maxFactor * mean;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const PileupRecord& r) { return !(r.depth() > low && r.depth() < high); }),
                  records.end());
    // The sites are kept to the end of the run: give back what the filter
    // and the merge's growth left unused.
    records.shrink_to_fit();
}

void ContaminationModel::done() {
    if (context->mode == MODE_HELP) return;
    const bool mergeRun = context->mode == MODE_NON_TRAVERSAL;
    auto writePileup = [&](const std::string& path, const std::string& sample, const std::vector<PileupRecord>& rs) {
        if (path.empty()) return;
        FILE* fp = openOutput(name, path);
        contamination::writePileupTable(fp, path, sample, rs, contigs, mergeRun);
    };
    writePileup(tumor_pileup, tumor_sample, tumor_records);
    if (!normal_sample.empty()) writePileup(normal_pileup, normal_sample, normal_records);
    if (context->mode == MODE_SHARDED) {
        fclose(out_);
        out_ = nullptr;
        // done ends here: the file takes the records over rather than a copy.
        contamination::PartialRun run;
        run.tumor_sample = tumor_sample;
        run.normal_sample = normal_sample;
        run.contigs = contigs;
        run.tumor_records = std::move(tumor_records);
        run.normal_records = std::move(normal_records);
        contamination::writePartialFile(outStaged_, run);
        return;
    }
    contamination::filterByDepth(tumor_records, min_depth, median_depth_factor, max_depth_factor);
    contamination::filterByDepth(normal_records, min_depth, median_depth_factor, max_depth_factor);
    std::string leftOut;
    if (populationLeftOut > 0) {
        leftOut = contamination::populationLeftOutText(populationLeftOut, vcf);
        std::fprintf(stderr, "Warning: %s: %s\n", name.c_str(), leftOut.c_str());
    }
    // Without a site there is no estimate: the table would say "0" all the same.
    auto requireSites = [&](const std::vector<PileupRecord>& records, const std::string& sample) {
        if (!records.empty()) return;
        std::string why = ": no population site has reads that pass the depth filters";
        if (!leftOut.empty()) why += "; " + leftOut;
        throw RuntimeError(name + ": no usable site for sample " + sample + why);
    };
    requireSites(tumor_records, tumor_sample);
    if (!normal_sample.empty()) requireSites(normal_records, normal_sample);
    // The pileups are written: the models take the records over.
    contamination::Contamination tumor(std::move(tumor_records));
    std::unique_ptr<contamination::Contamination> normal;
    const contamination::Contamination* reporter = &tumor;
    if (!normal_sample.empty()) {
        // The normal reports: the tumor's likelihood terms are done with
        // before the normal's are made.
        tumor.releaseSiteTerms();
        normal = std::make_unique<contamination::Contamination>(std::move(normal_records));
        normal->calculateContamination(tumor);
        reporter = normal.get();
    } else {
        tumor.calculateContamination(tumor);
    }
    contamination::writeContaminationTable(out_, tumor_sample, reporter->contamination, reporter->contamination_error);
    if (segments_) {
        contamination::writeSegmentTable(segments_, tumor_sample, tumor, contigs);
        FILE* fp = segments_;
        segments_ = nullptr;
        closeOutput(fp, tumor_segments);
    }
    FILE* fp = out_;
    out_ = nullptr;
    closeOutput(fp, output);
}

ContaminationModel::Engine::Engine(const AlgoContext& ctx, ContaminationModel& algo)
    : Algo::Engine(ctx, algo), cm_(algo), samples_(algo.normal_sample.empty() ? 1 : 2), vcf_(*algo.population) {}

void ContaminationModel::Engine::init() {
    Algo::Engine::init();
    vcf_.setContig(context.shard.contig);
    if (!cm_.contigs.find(context.shard.contig, &contig_))
        throw RuntimeError(cm_.name + ": contig " + context.shard.contig + " is not in the reference");
}

void ContaminationModel::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* refCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* vcfCounter = getProfileCounter("fetch_vcf");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* pileupCounter = getProfileCounter("build_pileup");
    windowBegin = end;
    if (begin >= end) return;
    const char* contig = context.shard.contig;
    Locus stop = end;
    {
        ProfileTimer t(refCounter);
        const Locus from = begin > 0 ? begin - 1 : 0;
        ref_.resize(size_t(end + 1 - from));
        const int n = context.reference->fetch(contig, uint32_t(from), uint32_t(end + 1), ref_.data());
        if (n <= 0) return;
        stop = std::min(end, from + Locus(n));
    }
    {
        ProfileTimer t(vcfCounter);
        events_.clear();
        vcf_.prefetch(begin, stop);
        vcf_.fetchSites(begin, stop, events_);
    }
    if (events_.empty()) return;
    {
        ProfileTimer t(fetchCounter);
        reads_.clear();
        context.reads->fetch(begin, stop, int(cm_.read_flag_mask), reads_);
    }
    if (reads_.empty()) return;
    // A site counts each read at most once: with fewer reads than 2^31 its
    // depth (the sum of its 32-bit counts) cannot overflow.
    if (reads_.size() > size_t(INT32_MAX))
        throw RuntimeError(cm_.name + ": more than 2^31 - 1 reads over one window of " + contig);
    ProfileTimer t(pileupCounter);
    sites_.clear();
    refBase_.clear();
    altBase_.clear();
    records_.clear();
    for (size_t i = 0; i < events_.size(); ++i) {
        const VCFCache::Event* ev = events_[i];
        if (ev->pos < begin || ev->pos >= stop) continue;
        // One AF per site: with a second allele the other allele's share is
        // unknown, so the record is left out, and said so. The one allele's
        // AF is read at its listed place.
        size_t allele = 0;
        const contamination::PopulationRecord kind = contamination::readPopulationRecord(*ev, alts_, &allele);
        if (kind == contamination::PopulationRecord::kSecondAllele) {
            ++leftOut_;
            continue;
        }
        if ((i > 0 && events_[i - 1]->pos == ev->pos) || (i + 1 < events_.size() && events_[i + 1]->pos == ev->pos))
            continue;
        if (kind != contamination::PopulationRecord::kSnp) continue;
        const char* ref = ev->column(VCFCache::Event::REF);
        const char* alt = alts_.text(allele).data();
        const double af = populationFrequency(cm_.name, cm_.vcf, ev, allele);
        if (!(af > cm_.min_af && af < cm_.max_af)) continue;
        sites_.push_back(ev->pos);
        refBase_.push_back(ref[0]);
        altBase_.push_back(alt[0]);
        PileupRecord rec;
        rec.contig = contig_;
        rec.position = ev->pos;
        rec.allele_frequency = af;
        records_.insert(records_.end(), samples_, rec);
    }
    if (sites_.empty()) return;
    for (const Read* r : reads_) {
        const int slot = r->rg && r->rg->sampleIndex >= 0 && size_t(r->rg->sampleIndex) < cm_.sampleSlot.size()
                             ? cm_.sampleSlot[size_t(r->rg->sampleIndex)]
                             : -1;
        if (slot < 0 || size_t(slot) >= samples_) continue;
        countRead(*r, slot, begin, stop);
    }
    // A site no read reached is neither written nor estimated from: the
    // run keeps the covered sites only (a sparse panel's few).
    for (size_t s = 0; s < sites_.size(); ++s) {
        if (contamination::covered(records_[s * samples_])) tumor_.push_back(std::move(records_[s * samples_]));
        if (samples_ > 1 && contamination::covered(records_[s * samples_ + 1]))
            normal_.push_back(std::move(records_[s * samples_ + 1]));
    }
}

void ContaminationModel::Engine::countRead(const Read& r, int slot, Locus begin, Locus end) {
    const Locus lo = std::max(begin, r.pos), hi = std::min(end, r.end);
    auto first = std::lower_bound(sites_.begin(), sites_.end(), lo);
    if (first == sites_.end() || *first > hi) return;
    Read::AlignEvent ev;
    r.beginAlign(ev, lo, hi, Read::SNP | Read::DEL);
    clipToAdaptorBoundary(r, ev.wstart, ev.wend);
    const Locus wlo = ev.wstart, whi = ev.wend;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    while (r.nextAlign(ev)) {
        const Locus s = std::max(ev.sloc, wlo), e = std::min(ev.eloc, whi);
        if (s >= e) continue;
        for (auto it = std::lower_bound(sites_.begin(), sites_.end(), s); it != sites_.end() && *it < e; ++it) {
            const size_t site = size_t(it - sites_.begin());
            PileupRecord& rec = records_[site * samples_ + size_t(slot)];
            if (r.mapq < cm_.min_map_qual || ev.type == Read::DEL) {
                ++rec.excluded_count;
                continue;
            }
            const size_t off = size_t(ev.soff + int(*it - ev.sloc));
            if (quals[off] < cm_.min_base_qual) continue;
            const char b = char(bases[off]);
            if (b == refBase_[site]) ++rec.ref_count;
            else if (b == altBase_[site]) ++rec.alt_count;
            else if (b != 'N') ++rec.other_alt_count;
        }
    }
}

Algo::Result* ContaminationModel::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    r->tumor = std::move(tumor_);
    r->normal = std::move(normal_);
    r->leftOut = leftOut_;
    leftOut_ = 0;
    tumor_.clear();
    normal_.clear();
    return r.release();
}
