/*
 * Counts the variant calls of one VCF against a dbSNP VCF and writes two tables, one row over all
 * calls and one row per sample column. The constructor checks the inputs, opens both tables and
 * loads the sample names; each engine works on its own copies of the two VCF caches. For a window,
 * exec fetches the calls and the known records near them, decides by position and kind whether a
 * call is known, and passes it to countRecord, which parses the genotypes and raises the counters.
 * An engine hands over raw counts, merge sums them, and only the final done derives percentages
 * and ratios. That order matters, because the add methods leave derived fields out.
 */
#include "algo/algo/TextOutput.h"
#include "algo/metrics/VariantCallingMetrics.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// The constructor matches these rows by short letter and again by long name, so a renamed or new
// row needs its branch there as well.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "Known sites (dbSNP VCF): calls at them count as known (required)", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Calls to report on (VCF): every sample column, a detail row\neach (required)", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

// Twenty columns, in the order in which appendColumns writes the values; a column added or moved
// here must be added or moved there too. The detail table puts two titles of its own in front.
const char kSummaryTitles[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// A whole decimal count in [p, p + n), 0 for the missing "."; one that is no
// count is refused naming the key and the record.
int64_t countValue(const VCFCache::Event& ev, const char* key, const char* p, size_t n) {
    int64_t v = 0;
    const VcfNumber read = readVcfInt<int64_t>(p, n, 0, INT64_MAX, &v);
    if (read == VcfNumber::Missing) return 0;
    // The record's position counts from 0 and VCF text from 1, hence the one added for the
    // message, after widening to 64 bits.
    if (read != VcfNumber::Ok)
        throw InvalidArgument(vcfNumberMessage(read, "FORMAT", key, std::string(p, n), "", ev.chrom(),
                                               int64_t(ev.pos) + 1));
    return v;
}

// A call with a missing allele is no call; a haploid one is homozygous.
int genotypeClass(const VcfGenotype& gt) {
    switch (gt.zygosity()) {
        case VcfGenotype::kHomRef: return GT_HOM_REF;
        case VcfGenotype::kHomAlt: return GT_HOM_VAR;
        case VcfGenotype::kHet: return GT_HET;
        default: return GT_NONE;
    }
}

// True for A/G and C/T changes in either direction. countRecord takes every false as a
// transversion, so A to C lands there.
bool isTransition(std::string_view ref, std::string_view alt) {
    if (ref.size() != 1 || alt.size() != 1) return false;
    const char r = ref[0], a = alt[0];
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

void appendNumber(std::string& s, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", (long long)v);
    s += buf;
}

// An output stream's default for a double: %g with six significant digits.
void appendNumber(std::string& s, double v) {
    char buf[64];
    // For example 2.0 prints as 2, 0.1234567 as 0.123457 and 1234567.0 as 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%g", v);
    s += buf;
}

// The type of the field picks the overload, whole digits or %g. No tab follows the last column, so
// the caller can end the line right after it.
void appendColumns(std::string& s, const VariantCallingCounts& c) {
    auto tab = [&s]() { s += '\t'; };
    appendNumber(s, c.totalSnps), tab();
    appendNumber(s, c.numInDbSnp), tab();
    appendNumber(s, c.novelSnps), tab();
    appendNumber(s, c.filteredSnps), tab();
    appendNumber(s, double(c.pctDbSnp)), tab();
    appendNumber(s, c.dbSnpTiTv), tab();
    appendNumber(s, c.novelTiTv), tab();
    appendNumber(s, c.totalIndels), tab();
    appendNumber(s, c.novelIndels), tab();
    appendNumber(s, c.filteredIndels), tab();
    appendNumber(s, double(c.pctDbSnpIndels)), tab();
    appendNumber(s, c.numInDbSnpIndels), tab();
    appendNumber(s, c.dbSnpInsDelRatio), tab();
    appendNumber(s, c.novelInsDelRatio), tab();
    appendNumber(s, c.totalMultiallelicSnps), tab();
    appendNumber(s, c.numInDbSnpMultiallelic), tab();
    appendNumber(s, c.totalComplexIndels), tab();
    appendNumber(s, c.numInDbSnpComplexIndels), tab();
    appendNumber(s, c.snpReferenceBias), tab();
    appendNumber(s, c.numSingletons);
}

}  // namespace

// ------------------------------------------------------------ counters

void VariantCallingCounts::add(const VariantCallingCounts& o) {
    // Only raw counts are summed. Novel counts, percentages and ratios are missing on purpose:
    // they can't be added across shards and are computed by finish from the sums.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refDepth += o.refDepth;
    altDepth += o.altDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbSnpDeletions += o.dbSnpDeletions;
    dbSnpInsertions += o.dbSnpInsertions;
    dbSnpTransitions += o.dbSnpTransitions;
    dbSnpTransversions += o.dbSnpTransversions;
}

// Run after the last add. A ratio whose denominator is zero keeps the value it had, so nothing is
// divided by zero. With 200 SNPs of which 150 are known, novelSnps is 50 and pctDbSnp 0.75; with
// 100 known transitions and 50 known transversions, dbSnpTiTv is 2. Results are assigned from the
// raw counts, never accumulated, so a second run gives the same values.
void VariantCallingCounts::finish() {
    novelSnps = totalSnps - numInDbSnp;
    if (totalSnps > 0) pctDbSnp = float(numInDbSnp) / float(totalSnps);
    if (refDepth + altDepth > 0) snpReferenceBias = double(refDepth) / double(refDepth + altDepth);
    if (dbSnpTransversions > 0) dbSnpTiTv = double(dbSnpTransitions) / double(dbSnpTransversions);
    if (novelTransversions > 0) novelTiTv = double(novelTransitions) / double(novelTransversions);
    if (totalIndels > 0) pctDbSnpIndels = float(double(numInDbSnpIndels) / double(totalIndels));
    novelIndels = totalIndels - numInDbSnpIndels;
    if (dbSnpDeletions > 0) dbSnpInsDelRatio = double(dbSnpInsertions) / double(dbSnpDeletions);
    if (novelDeletions > 0) novelInsDelRatio = double(novelInsertions) / double(novelDeletions);
}

void VariantCallingSampleCounts::add(const VariantCallingSampleCounts& o) {
    VariantCallingCounts::add(o);
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

void VariantCallingSampleCounts::finish() {
    VariantCallingCounts::finish();
    // 30 heterozygous and 20 homozygous alternate calls give 1.5; without any homozygous alternate
    // call the ratio is left as it was.
    if (homVarCount > 0) hetHomVarRatio = double(hetCount) / double(homVarCount);
}

// ------------------------------------------------------ classification

int variantType(std::string_view ref, const VcfAlts& alts, const std::vector<bool>* mask) {
    // The kinds of the alleles are or-ed together, and callers compare the result with ==. REF A
    // with ALT G,T therefore gives plain VK_SNP, while ALT G,AT gives SNP and indel combined,
    // which equals neither. Zero means that no allele counted.
    int type = 0;
    for (size_t i = 0; i < alts.listed(); ++i) {
        // With a mask, only the ALT alleles it marks take part; an index beyond its end counts as
        // unmarked.
        if (mask && (i >= mask->size() || !(*mask)[i])) continue;
        // Neither the any-other allele nor "*" is an allele of the site.
        if (!alts.isAllele(i)) continue;
        const std::string_view a = alts.text(i);
        const size_t n = a.size();
        if (a == ref) continue;
        // Symbolic alleles such as <DEL> have no sequence whose length could be compared with REF,
        // so they must be caught before the length tests below. The size test comes first and
        // keeps front and back off an empty allele.
        if (n > 2 && ((a.front() == '<' && a.back() == '>') || (a.front() == '.' && a.back() == '.'))) {
            type |= VK_OTHER;
        } else if (a.find('[') != std::string_view::npos && a.find(']') != std::string_view::npos) {
            type |= VK_OTHER;
        } else if (n == ref.size()) {
            // Equal lengths are a substitution: A to G is a SNP, AC to GT an MNP.
            type |= n == 1 ? VK_SNP : VK_MNP;
        } else {
            // Different lengths, such as A to ATT or ATT to A.
            type |= VK_INDEL;
        }
    }
    return type;
}

// Used for the dbSNP records: without a mask every listed allele counts, whatever the genotype
// columns say. The alts argument is the caller's scratch object and is overwritten.
int classifyRecord(const VCFCache::Event& ev, VcfAlts& alts) {
    alts.read(ev);
    return variantType(ev.column(VCFCache::Event::REF), alts, nullptr);
}

// Collects in one pass which ALT alleles the samples carry (mask), the genotype classes and the
// allele depths, then types the site by the carried alleles only. With ALT G,AT and the single
// genotype 0/1 the mask is true, false and the type is VK_SNP. The out object is reused from
// record to record, so whatever is read later must be reset here.
void parseRecordGenotypes(const VCFCache::Event& ev, size_t sampleCount, RecordGenotypes& out) {
    out.ref = ev.column(VCFCache::Event::REF);
    out.alts.read(ev);
    const size_t nAlts = out.alts.listed();
    out.mask.assign(nAlts, false);
    out.classes.clear();
    // Grows but never shrinks, which keeps the buffers between records; each sample's list is
    // cleared before it is filled.
    if (out.ad.size() < sampleCount) out.ad.resize(sampleCount);
    bool firstHasGt = false;
    for (size_t s = 0; s < sampleCount; ++s) {
        std::vector<int64_t>& ad = out.ad[s];
        ad.clear();
        bool haveAd = false;
        for (EventFieldIterator it(&ev, int32_t(s)); it.valid(); it.next()) {
            // A sample may drop trailing fields ("./." under GT:AD:DP): an
            // empty value is a field the sample does not give.
            if (it.keyLength != 2 || !it.value || it.valueLength == 0) continue;
            const char* v = it.value;
            const size_t n = size_t(it.valueLength);
            if (!std::memcmp(it.key, "GT", 2)) {
                if (s == 0) firstHasGt = true;
                size_t bad = 0;
                if (!out.gt.read(v, n, &bad)) {
                    // Cuts out just the allele at which reading stopped, so that the message
                    // quotes the faulty part: for 0/x1 with bad at 2, that is x1.
                    size_t to = bad;
                    while (to < n && v[to] != '/' && v[to] != '|') ++to;
                    int x = 0;
                    VcfNumber read = readVcfInt<int>(v + bad, to - bad, 0, INT_MAX, &x);
                    // The piece can be a proper number or "." by itself although the genotype was
                    // refused; the message still needs an error kind, so it gets this one.
                    if (read == VcfNumber::Ok || read == VcfNumber::Missing) read = VcfNumber::NotANumber;
                    throw InvalidArgument(vcfNumberMessage(read, "FORMAT", "GT", std::string(v + bad, to - bad), "",
                                                           ev.chrom(), int64_t(ev.pos) + 1));
                }
                // Allele number g stands at index g - 1 of the ALT list, since 0 is REF. Numbers
                // outside the list set nothing.
                for (int g : out.gt.alleles)
                    if (g >= 1 && size_t(g) <= nAlts) out.mask[size_t(g - 1)] = true;
                out.classes.push_back(genotypeClass(out.gt));
            } else if (!std::memcmp(it.key, "AD", 2)) {
                haveAd = true;
                size_t from = 0;
                // The test is <= so that a trailing comma still yields its empty last entry. For
                // "10,5" the pieces start at 0 and 3, then from becomes 5, past the length of 4,
                // and the loop ends.
                while (from <= n) {
                    size_t to = from;
                    while (to < n && v[to] != ',') ++to;
                    ad.push_back(countValue(ev, "AD", v + from, to - from));
                    from = to + 1;
                }
                // One count per allele (Number=R); a lone "." is missing.
                if (!(n == 1 && v[0] == '.') && !out.alts.lengthFits("R", ad.size()))
                    throw InvalidArgument(vcfListLengthMessage("FORMAT", "AD", std::string(v, n), std::string(),
                                                               ev.chrom(), int64_t(ev.pos) + 1, "R", ad.size(),
                                                               nAlts));
            }
        }
        // Without AD the list holds a single zero. It is then too short for the depth test in
        // countRecord, so the sample adds nothing to the reference bias.
        if (!haveAd) ad.assign(1, 0);
    }
    // When the first sample gives no GT, the collected mask is dropped and every listed ALT allele
    // takes part in the typing.
    if (!firstHasGt) out.mask.assign(nAlts, true);
    out.type = variantType(out.ref, out.alts, &out.mask);
}

std::string formatSummaryRow(const VariantCallingCounts& c) {
    std::string s;
    appendColumns(s, c);
    return s;
}

// The name and the ratio come before the shared columns, matching the title line that done writes.
std::string formatDetailRow(const std::string& sample, const VariantCallingSampleCounts& c) {
    std::string s = sample;
    s += '\t';
    appendNumber(s, c.hetHomVarRatio);
    s += '\t';
    appendColumns(s, c);
    return s;
}

// ---------------------------------------------------------------- algo

CollectVCMetrics::CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask = 1;
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                      "[algo_options] -v input.vcf[.gz] \\\n         -d dbsnp.vcf[.gz] outputPrefix\n\n");
        // In help mode the object stays without paths, tables and caches; init returns early for
        // the same reason.
        return;
    }
    const std::string header = metricsHeaderLine(ctx, argc, argv, false);
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            std::string* path = nullptr;
            // An option can arrive as its letter or as 0 with its row in longindex; both forms
            // lead to the same path. If an option is repeated, the last value stays.
            if (c == 'd' || (c == 0 && !std::strcmp(parser.row(size_t(longindex)).name, "dbsnp")))
                path = &dbsnpPath;
            else if (c == 'v' || (c == 0 && !std::strcmp(parser.row(size_t(longindex)).name, "vcf")))
                path = &vcfPath;
            else
                throwUnknownOption(name);
            *path = optarg;
            if (!checkVcfContigs(ctx.reference, optarg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
        }
        outputPrefix = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    if (!ctx.reference) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), name.c_str()));
    // Checked before any output is made: a run that cannot count leaves no
    // tables behind.
    if (dbsnpPath.empty()) throw InvalidArgument(name + ": no reference dbSNP file");
    if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
    summaryPath = prefixFileOf(name, outputPrefix, ".variant_calling_summary_metrics", nullptr);
    detailPath = prefixFileOf(name, outputPrefix, ".variant_calling_detail_metrics", nullptr);
    outputs.push_back(summaryPath);
    outputs.push_back(detailPath);
    // A dbSNP record elsewhere only goes unused; a call elsewhere would go uncounted.
    refuseVcfRecordsOffReference(name, ctx.reference, vcfPath, "counted");
    ownInputs.push_back(vcfPath);
    ownInputs.push_back(dbsnpPath);
    for (FILE** f : {&summaryFile_, &detailFile_}) {
        const std::string& path = f == &summaryFile_ ? summaryPath : detailPath;
        int err = 0;
        const std::string staged = stageOutput(path, &err);
        if (!staged.empty()) {
            *f = fopenRunFile(staged.c_str());
            // errno is saved at once, since later library calls may change it before the message
            // is built.
            if (!*f) err = errno;
        }
        if (!*f) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(err));
        std::fprintf(*f, "%s\n", header.c_str());
    }
    vcfCache.reset(new VCFCache(vcfPath.c_str()));
    dbsnpCache.reset(new VCFCache(dbsnpPath.c_str()));
    VCFHeader vh;
    vcfCache->readHeader(vh);
    // The order of these names is the sample index used everywhere: in the parsed genotypes, the
    // engines' counters, the merge and the detail rows.
    sampleNames = vh.samples;
}

CollectVCMetrics::~CollectVCMetrics() {
    // In help mode no table is opened, and fclose must not be given a null pointer.
    if (summaryFile_) std::fclose(summaryFile_);
    if (detailFile_) std::fclose(detailFile_);
}

void CollectVCMetrics::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    sampleCounts.assign(sampleNames.size(), VariantCallingSampleCounts());
}

Algo::Engine* CollectVCMetrics::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
    // Ownership is taken before anything else, so the result is freed on every way out, the early
    // return for another result type included.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<CollectVCMetrics::Result*>(result);
    if (!r) return;
    // Merging is plain addition of whole counts, so the order in which shards arrive does not
    // change the tables.
    totals.add(r->totals);
    for (size_t i = 0; i < sampleCounts.size() && i < r->sampleCounts.size(); ++i)
        sampleCounts[i].add(r->sampleCounts[i]);
}

void CollectVCMetrics::closeTable(FILE*& f, const std::string& path) {
    closeTextOutput(f, name, path);
}

void CollectVCMetrics::done() {
    // The derived values must be in place before any row is formatted, and no shard may be merged
    // after this point.
    totals.finish();
    for (VariantCallingSampleCounts& s : sampleCounts) s.finish();
    std::fprintf(summaryFile_, "%s\n%s\n\n", kSummaryTitles, formatSummaryRow(totals).c_str());
    closeTable(summaryFile_, summaryPath);
    std::fprintf(detailFile_, "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t%s\n", kSummaryTitles);
    for (size_t i = 0; i < sampleNames.size() && i < sampleCounts.size(); ++i)
        std::fprintf(detailFile_, "%s\n", formatDetailRow(sampleNames[i], sampleCounts[i]).c_str());
    std::fputc('\n', detailFile_);
    closeTable(detailFile_, detailPath);
    vcfCache.reset();
    dbsnpCache.reset();
}

// -------------------------------------------------------------- engine

CollectVCMetrics::Engine::Engine(const AlgoContext& ctx, CollectVCMetrics& algo)
    : Algo::Engine(ctx, algo),
      vcfCache(new VCFCache(*algo.vcfCache)),
      dbsnpCache(new VCFCache(*algo.dbsnpCache)),
      vc_(algo) {}

void CollectVCMetrics::Engine::init() {
    Algo::Engine::init();
    // No reads are needed.
    windowBegin = windowEnd = context.shard.end;
    // The fetches in exec give positions only, so both caches must be set to the shard's contig
    // first.
    vcfCache->setContig(context.shard.contig);
    dbsnpCache->setContig(context.shard.contig);
    // Counters start at zero for each shard; otherwise an engine used again would hand over its
    // earlier counts a second time.
    totals = VariantCallingCounts();
    sampleCounts.assign(vc_.sampleNames.size(), VariantCallingSampleCounts());
}

void CollectVCMetrics::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* handleCounter = getProfileCounter("handleRead");
    // Calls that start below lo can be among those fetched; they are left out both when choosing
    // the dbSNP range and when counting.
    const Locus lo = shardLowerBound(context.shard, begin);
    calls_.clear();
    vcfCache->prefetch(begin, end);
    vcfCache->fetchSites(begin, end, calls_);
    // Leaving here spares the dbSNP lookup for windows without calls.
    if (calls_.empty()) return;
    // dbSNP from the first counted call on: a call starting before begin
    // still finds the records at its own position.
    Locus from = begin;
    for (const VCFCache::Event* e : calls_)
        if (e->pos >= lo) from = std::min(from, Locus(e->pos));
    known_.clear();
    dbsnpCache->prefetch(from, end);
    dbsnpCache->fetchSites(from, end, known_);
    knownKinds_.resize(known_.size());
    knownEndMax_.resize(known_.size());
    // knownEndMax_[i] is the largest end among records 0 to i, so it never falls and tells the
    // backward walk below when no earlier record can reach the call. Take records 100-150, 120-121
    // and 140-141 and a call at 145: the maxima are 150, 150, 150, so the walk passes the two
    // short records and finds the first one, known if it is an indel. With ends alone it would
    // have to go back to the start every time.
    uint32_t maxEnd = 0;
    for (size_t i = 0; i < known_.size(); ++i) {
        knownKinds_[i] = classifyRecord(*known_[i], altWork_);
        maxEnd = std::max(maxEnd, known_[i]->end);
        knownEndMax_[i] = maxEnd;
    }
    size_t next = 0;  // first known record with POS >= the call's
    // next only moves forward, which relies on both the calls and the known records being in
    // ascending order of position.
    for (const VCFCache::Event* e : calls_) {
        if (e->pos < lo) continue;
        while (next < known_.size() && known_[next]->pos < e->pos) ++next;
        bool knownSnp = false, knownIndel = false;
        for (size_t k = next; k < known_.size() && known_[k]->pos == e->pos; ++k) {
            // Position and kind decide, not the alleles: a dbSNP record A to G makes a called A to
            // T at the same position known. A record mixing kinds sets neither flag.
            if (knownKinds_[k] == VK_SNP) knownSnp = true;
            if (knownKinds_[k] == VK_INDEL) knownIndel = true;
        }
        // Earlier deletions reaching over the call.
        for (size_t k = next; k > 0 && knownEndMax_[k - 1] > e->pos && !knownIndel; --k)
            if (known_[k - 1]->end > e->pos && knownKinds_[k - 1] == VK_INDEL) knownIndel = true;
        ProfileTimer t(handleCounter);
        countRecord(*e, knownSnp, knownIndel);
    }
}

// Counts one call in stages, each of which may end the work: a bad quality or genotype throws, a
// site without carried alleles counts nowhere, a filtered one only as filtered, and the rest by
// type. Errors are rethrown with the algorithm's name and the VCF path, which the parser doesn't
// know.
void CollectVCMetrics::Engine::countRecord(const VCFCache::Event& ev, bool knownSnp, bool knownIndel) {
    RecordGenotypes& g = genotypes_;
    const std::string qualFault = vcfQualFault(ev.column(VCFCache::Event::QUAL), ev.chrom(), int64_t(ev.pos) + 1);
    if (!qualFault.empty()) throw InvalidArgument(vc_.getName() + ": " + qualFault + " in vcf " + vc_.vcfPath);
    try {
        parseRecordGenotypes(ev, vc_.sampleNames.size(), g);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(vc_.getName() + ": " + e.what() + " in vcf " + vc_.vcfPath);
    }
    const int t = g.type;
    if (t == 0) return;
    // The any-other allele and "*" are no alleles of the site.
    const size_t nAlleles = 1 + g.alts.alleles();
    // Index in the full ALT list, which may hold entries that are no alleles. For ALT *,G this is
    // 1 while nAlleles is 2, so the site still counts as having one alternate. Without any allele
    // alt1 stays empty.
    const size_t first = g.alts.firstAllele();
    const std::string_view alt1 = first < g.alts.listed() ? g.alts.text(first) : std::string_view();
    bool variant = false;
    for (int c : g.classes)
        if (c != GT_HOM_REF) variant = true;
    if (!variant) return;
    carriers_.clear();
    size_t hets = 0, homs = 0;
    for (size_t s = 0; s < g.classes.size() && s < sampleCounts.size(); ++s) {
        if (g.classes[s] == GT_HET || g.classes[s] == GT_HOM_VAR) carriers_.push_back(s);
        if (g.classes[s] == GT_HET) ++hets;
        if (g.classes[s] == GT_HOM_VAR) ++homs;
    }
    // Applies f to the totals and to every carrier's block.
    auto each = [&](auto f) {
        // The totals count a record once however many samples carry it. With three carriers, the
        // totals and each of the three blocks go up by one, so the sample rows need not add up to
        // the summary row.
        f(static_cast<VariantCallingCounts&>(totals));
        for (size_t s : carriers_) f(static_cast<VariantCallingCounts&>(sampleCounts[s]));
    };
    const char* filter = ev.column(VCFCache::Event::FILTER);
    // PASS and "." both mean not filtered. Other sites return below before any genotype, singleton
    // or total counter is touched, and only pure SNPs and pure indels are recorded as filtered.
    if (std::strcmp(filter, "PASS") != 0 && std::strcmp(filter, ".") != 0) {
        if (t == VK_SNP) each([](VariantCallingCounts& c) { ++c.filteredSnps; });
        if (t == VK_INDEL) each([](VariantCallingCounts& c) { ++c.filteredIndels; });
        return;
    }
    for (size_t s = 0; s < g.classes.size() && s < sampleCounts.size(); ++s) {
        if (g.classes[s] == GT_HET) ++sampleCounts[s].hetCount;
        if (g.classes[s] == GT_HOM_VAR) ++sampleCounts[s].homVarCount;
    }
    // A homozygous call weighs two, so only a single heterozygous call gives 1; one homozygous
    // call or two heterozygous ones give 2. This runs before the split by type, so MNPs and mixed
    // sites can be singletons too.
    if (hets + 2 * homs == 1) each([](VariantCallingCounts& c) { ++c.numSingletons; });
    if (t == VK_SNP && nAlleles == 2) {
        const bool ti = isTransition(g.ref, alt1);
        each([&](VariantCallingCounts& c) {
            ++c.totalSnps;
            if (knownSnp) {
                ++c.numInDbSnp;
                ++(ti ? c.dbSnpTransitions : c.dbSnpTransversions);
            } else {
                ++(ti ? c.novelTransitions : c.novelTransversions);
            }
        });
        for (size_t s = 0; s < g.classes.size() && s < sampleCounts.size(); ++s) {
            // Only heterozygous calls are expected to show both alleles about equally, so only
            // they say something about a bias towards the reference.
            if (g.classes[s] != GT_HET) continue;
            // The depth of the site's one allele, wherever the ALT list puts it.
            if (g.ad[s].size() <= first + 1) continue;
            // AD lists REF first, then every listed ALT. With ALT *,G and AD 12,0,9 this takes 12
            // and 9.
            const int64_t r = g.ad[s][0], a = g.ad[s][first + 1];
            sampleCounts[s].refDepth += r;
            sampleCounts[s].altDepth += a;
            // Unlike the site counters, the depths of every heterozygous sample go into the
            // totals.
            totals.refDepth += r;
            totals.altDepth += a;
        }
    } else if (t == VK_INDEL) {
        // Simple means one alternate that shares its first base with REF, with one of the two just
        // that base: A to ATT or ATT to A. ATT to AT shortens a longer allele without reaching one
        // base and goes to the complex counters.
        const bool simple = nAlleles == 2 && !g.ref.empty() && !alt1.empty() && g.ref[0] == alt1[0] &&
                            (alt1.size() == 1 || g.ref.size() == 1);
        if (simple) {
            // The lengths of an indel differ, so a one-base REF here means a longer ALT, an
            // insertion.
            const bool ins = g.ref.size() == 1;
            each([&](VariantCallingCounts& c) {
                ++c.totalIndels;
                if (knownIndel) {
                    ++c.numInDbSnpIndels;
                    ++(ins ? c.dbSnpInsertions : c.dbSnpDeletions);
                } else {
                    ++(ins ? c.novelInsertions : c.novelDeletions);
                }
            });
        } else {
            each([&](VariantCallingCounts& c) {
                c.totalComplexIndels += 1.0;
                if (knownIndel) c.numInDbSnpComplexIndels += 1.0;
            });
        }
    } else if (t == VK_SNP) {
        // SNP sites with a single alternate were handled above, so REF A with ALT G,T comes here.
        // The ALT list decides, even if the samples carry only one of the two.
        each([&](VariantCallingCounts& c) {
            c.totalMultiallelicSnps += 1.0;
            if (knownSnp) c.numInDbSnpMultiallelic += 1.0;
        });
    }
}

// The caller receives an owning raw pointer, which merge later takes back into a unique_ptr. The
// engine's own counters stay as they are until the next init.
Algo::Result* CollectVCMetrics::Engine::done() {
    std::unique_ptr<CollectVCMetrics::Result> r(new CollectVCMetrics::Result);
    r->totals = totals;
    r->sampleCounts = sampleCounts;
    return r.release();
}

TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");
