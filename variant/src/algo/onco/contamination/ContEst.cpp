// ContaminationAssessment: options, the per-site evidence of each shard,
// the base report, and the estimate with its 95% interval in done.
#include "algo/onco/contamination/ContEst.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/contamination/PopulationRecord.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/proc/RunExit.h"
#include "base/Settings.h"
#include "base/math/StatTests.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

// Estimates what share of a sample's reads is foreign, using sites where the genotype VCF is
// homozygous for the population's minor allele, so that bases of the major allele speak for
// contamination. An engine turns population records into sites, confirms them with genotype
// records, piles the reads up on them and stores one likelihood per grid bin for each category.
// The merge step joins these results by category index, and done writes one row per category. The
// algorithm's init has to run before the engines work, since they read its bins, categories, error
// table and caches.
TemplateAlgoBuilder<ContaminationAssessment> builder("ContaminationAssessment", "ContaminationAssessment");

// parseOptions matches these names one by one and its chain has no final else, so a row added here
// without a branch there is accepted and then ignored. The row with the null name ends the table.
const OptionSpec kOptions[] = {
    {"type", 1, 0, "What one estimate covers: SAMPLE, READGROUP or META (all reads)", OPT_KEYWORD,
     "SAMPLE|READGROUP|META", "META"},
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"trim_frac", 1, 0, "Most fraction of the sites trimmed as outliers", OPT_NUMBER, "[0,1]", "0.01", OPT_TUNING},
    {"beta_thresh", 1, 0, "Another name of --trim_thresh, whose default holds when neither\nis given", OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
    {"trim_thresh", 1, 0, "Probability p(f>=0.5) above which a site is trimmed", OPT_NUMBER, "[0,1]", "0.95",
     OPT_TUNING},
    {"precision", 1, 0, "Step in percent of the contamination grid the estimate is\nsearched on", OPT_NUMBER,
     "[0.001,100]", "0.1", OPT_TUNING},
    {"min_basecount", 1, 0, "Fewest bases a lane or sample needs for an estimate", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "500", OPT_TUNING},
    {"population", 1, 0, "Population of --pop_vcf whose allele frequencies are read", OPT_TEXT, nullptr, "CEU"},
    {"trim_interval", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,2147483647] accepted and unused: no value changes the run", "0", OPT_TUNING},
    {"min_depth", 1, 0, "Fewest bases at a site for it to count", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"min_genotype_depth", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,2147483647] accepted and unused: no value changes the run", "50", OPT_TUNING},
    {"min_genotype_ratio", 1, 0, "Accepted and read by nothing", OPT_NUMBER, "[0,1]", "0.8", OPT_TUNING},
    {"min_ug_likelihood", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,] taken for the command line and read by no computation", "5", OPT_TUNING},
    {"pop_vcf", 1, 0, "Population allele frequencies (VCF) (required)", OPT_INPUT_FILE},
    {"genotype_vcf", 1, 0,
     "Genotype vcf for input samples: its one sample, or of several the one named as a sample of the reads",
     OPT_INPUT_FILE},
    {"base_report", 1, 0, "Base report file name", OPT_OUTPUT_FILE},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s --pop_vcf population.vcf.gz --genotype_vcf genotypes.vcf.gz \\\n"
    "         [algo_options] output.txt\n\n";

const char kLetters[] = "ACGT";

// Codes 0 to 3 follow the order of the a, c, g and t count columns in the base report. Anything
// else, N and lower case included, becomes 4, which siteLikelihoods drops before counting.
uint8_t baseCode(uint8_t c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
    }
}

// A staged output, or InvalidArgument naming the target.
FILE* openOutput(const std::string& algo, const std::string& path) {
    // An empty staged name means that staging failed and err holds the reason. With a name in
    // hand, a null stream means that the open failed and errno holds it, which is why the message
    // picks between the two.
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(staged.empty() ? err : errno)));
    return fp;
}

// The error flag is read before fclose, because the stream is gone afterwards. The fputs calls in
// init and done are not checked one by one, so a failed write shows up here.
void closeOutput(const std::string& algo, FILE* fp, const std::string& path) {
    const bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(errno)));
}

}  // namespace

// ------------------------------------------------------------ pure parts

bool contest::parsePopulationAlleles(const char* info, const std::string& name, PopulationAlleles& out,
                                     std::optional<std::string>* badFrequency) {
    // strstr finds an empty name at every position, the terminator included, and the q + 1 step
    // below would then leave the string.
    if (name.empty()) return false;
    // Only a whole INFO key is the name: CEU is not the tail of NFE_CEU.
    auto findKey = [&](const char* from) {
        // Reading q[name.size()] stays inside the string: the name matched up to there, so the
        // worst case is the terminator.
        for (const char* q = strstr(from, name.c_str()); q; q = strstr(q + 1, name.c_str()))
            if ((q == info || q[-1] == ';') && q[name.size()] == '=') return q;
        return static_cast<const char*>(nullptr);
    };
    const char* p = findKey(info);
    const char* body = nullptr;
    // A matching key counts only when its value opens with a brace, as in CEU={A*=0.8,G=0.2}.
    // Otherwise the search goes on behind the next opening brace, and without one the record has
    // no alleles for this population.
    while (p) {
        const char* after = p + name.size();
        if (after[1] == '{') {
            body = after + 2;
            break;
        }
        const char* brace = strchr(after, '{');
        if (!brace) return false;
        p = findKey(brace + 1);
    }
    if (!body) return false;
    const char* close = strchr(body, '}');
    if (!close) return false;
    const char* comma = static_cast<const char*>(memchr(body, ',', size_t(close - body)));
    // The comma has to lie inside the braces with at least one character behind it, since comma[1]
    // is taken as the second allele.
    if (!comma || comma + 1 >= close) return false;
    const char* eq = static_cast<const char*>(memchr(body, '=', size_t(comma - body)));
    if (!eq || body == comma) return false;
    const char x = body[0], y = comma[1];
    const std::string text(eq + 1, size_t(comma - eq - 1));
    double f = 0;
    // The two kinds of false differ for the caller: a missing or malformed block leaves
    // badFrequency untouched and exec skips the record, while an unreadable or out-of-range number
    // is handed back and exec stops the run with it.
    if (readFiniteDouble(text.c_str(), &f, 0.0, 1.0) != NumberText::Ok) {
        if (badFrequency) *badFrequency = text;
        return false;
    }
    // Only the first allele's frequency is read; the second follows from it. For A*=0.8,G=0.2 the
    // major allele is A, the minor G and the frequency kept is 0.2. For A*=0.3,G=0.7 the major is
    // G, the minor A and 0.3 is kept. At exactly 0.5 the first allele counts as the minor one, so
    // the stored frequency never exceeds 0.5.
    if (f > 0.5) out = {x, y, 1 - f};
    else out = {y, x, f};
    return true;
}

// Finds the place of GT among the FORMAT keys and steps over as many colons in the sample's
// column. With AD:GT and 0,30:1/1 the index is 1 and the text read is 1/1. The allele is the
// number used in GT, where 0 is the reference. No GT key, or a column that ends before its place,
// gives false.
bool contest::isHomVarGenotype(const char* format, const char* samples, int allele) {
    int index = 0;
    const char* f = format;
    for (;;) {
        const char* end = strchr(f, ':');
        const size_t len = end ? size_t(end - f) : strlen(f);
        if (len == 2 && !strncmp(f, "GT", 2)) break;
        if (!end) return false;
        f = end + 1;
        ++index;
    }
    const char* s = samples;
    // The column ends at the next tab, so that a short column cannot borrow a field from the
    // sample after it.
    const char* stop = strchr(s, '\t');
    if (!stop) stop = s + strlen(s);
    for (int i = 0; i < index; ++i) {
        const char* c = static_cast<const char*>(memchr(s, ':', size_t(stop - s)));
        if (!c) return false;
        s = c + 1;
    }
    const char* c = static_cast<const char*>(memchr(s, ':', size_t(stop - s)));
    const size_t len = size_t((c ? c : stop) - s);
    // Phase says nothing about a homozygous call: 1|1 is 1/1.
    thread_local VcfGenotype gt;
    return gt.read(s, len) && gt.homozygous(allele);
}

// A step of 0.1 gives 1001 bins and a step of 100 gives 2. The result is at least 2 for a finite
// positive step, which interval relies on when the peak is bin 0.
size_t contest::gridSize(double precision) { return size_t(std::ceil(100 / precision)) + 1; }

// Returns the chance that a binomial count over n = mismatching + matching + 1 trials at one half
// is at most the mismatching count, so a high value marks a site with too many major bases. Four
// mismatching and no matching bases give n = 5 and 1 - 1/32 = 0.96875, above the default threshold
// of 0.95; the reverse gives 1/32.
double contest::trimProbability(uint64_t mismatching, uint64_t matching) {
    // I_0.5(a, b) for whole a, b is P(Binomial(a + b - 1, 1/2) >= a); the
    // smaller tail is summed.
    const double n = double(mismatching + matching + 1);
    const uint64_t x = mismatching;
    double low = 0;
    if (double(x) <= n / 2) {
        for (uint64_t j = 0; j <= x; ++j) low += binomialDensity(false, double(j), n, 0.5, 0.5);
        return std::min(1.0, low);
    }
    // Above the middle the terms beyond x are fewer, so they are summed and taken from 1. The
    // clamps keep rounding from pushing the result outside 0 to 1.
    double high = 0;
    for (uint64_t j = x + 1; double(j) <= n; ++j) high += binomialDensity(false, double(j), n, 0.5, 0.5);
    return std::max(0.0, 1 - high);
}

void contest::binTerms(bool minor, double e, double a, std::vector<double>& out) {
    const size_t n = out.size();
    for (size_t l = 0; l < n; ++l) {
        // F stays above 0 because l ends at n - 1, so the last bin still holds a small foreign
        // share: about 0.1% with 1001 bins.
        const double F = 1 - double(l) / double(n);
        out[l] = minor ? std::log((1 - F) * (1 - e) + F * ((1 - e) * a + (1 - a) * e / 3))
                       : std::log((1 - F) * e / 3 + F * ((e / 3) * a + (1 - a) * (1 - e)));
    }
}

// Grows the range lo to hi outward from the peak m until it holds 95% of the weight. P has to be
// normalized and have at least two bins. For P = {0.1, 0.6, 0.3} and m = 1 the tie at the start
// goes down to bin 0 for 0.7, then only the upper side is left, and bin 2 completes the range 0 to
// 2.
void contest::interval(const std::vector<double>& P, size_t m, size_t& lo, size_t& hi) {
    const size_t n = P.size();
    double mass = P[m];
    lo = hi = m;
    // A peak that holds 95% by itself still gets one neighbour, so the reported width is never 0.
    // The lower bin is taken unless the peak is bin 0.
    if (mass >= 0.95) {
        if (m == 0) hi = 1;
        else lo = m - 1;
        return;
    }
    // The side is chosen by comparing the bins already at the two ends of the range, and a tie
    // goes down. Once hi is the last bin only the lower side can grow.
    while (lo > 0 && mass < 0.95) {
        if (hi == n - 1) mass += P[--lo];
        else if (P[lo] < P[hi]) mass += P[++hi];
        else mass += P[--lo];
    }
    // Reached with work left only when lo is 0. The bound check stops the walk from reading past
    // the last bin if the weights never add up to 0.95.
    while (mass < 0.95) {
        if (hi + 1 >= n) throw RuntimeError("error in compute contamination error bar");
        mass += P[++hi];
    }
}

namespace {

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
    // A null target makes the call do nothing, so estimate can trace unconditionally and pay for
    // the text only when asked.
    if (!out) return;
    va_list ap, again;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy of the
    // arguments.
    va_copy(again, ap);
    char buf[256];
    const int k = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (k > 0 && size_t(k) < sizeof buf) {
        out->append(buf, size_t(k));
    } else if (k > 0) {
        // vsnprintf returned the full length k without the terminator. The string grows by k + 1
        // because the second pass writes that terminator too, and is then cut back to drop it.
        const size_t at = out->size();
        out->resize(at + size_t(k) + 1);
        vsnprintf(&(*out)[at], size_t(k) + 1, fmt, again);
        out->resize(at + size_t(k));
    }
    va_end(again);
}

// Positions are held from 0 and printed from 1, so position 99 appears as 100.
void appendSite(std::string* out, const char* lead, const contest::SiteData& s) {
    appendf(out, "%s{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", lead, s.contig.c_str(),
            int(s.position + 1), (unsigned long)s.basesMatching, (unsigned long)s.basesMismatching,
            s.trimProbability);
}

}  // namespace

// Sums the per-bin log likelihoods of the sites that survive trimming, finds the peak bin and
// turns bins into percentages. It reorders sites in place, needs each likelihood vector to have n
// entries, and expects a non-empty list, which done checks before calling.
contest::Estimate contest::estimate(std::vector<SiteData>& sites, size_t n, double trimFrac, double trimThresh,
                                    std::string* dbg) {
    appendf(dbg, "site_results:\n");
    for (const SiteData& s : sites) appendSite(dbg, "", s);
    // Sites most suspect of being outliers come first. The sort is stable, so sites of equal
    // probability keep their merge order, and with it which of them are trimmed and the order of
    // the floating-point sums.
    std::stable_sort(sites.begin(), sites.end(),
                     [](const SiteData& a, const SiteData& b) { return a.trimProbability > b.trimProbability; });
    // Rounding down sets a cap: 250 sites at a fraction of 0.01 allow 2 trims, and fewer than 100
    // sites allow none however high their probability. Within the cap the threshold still has to
    // be met.
    const size_t most = size_t(std::floor(double(sites.size()) * trimFrac));
    size_t trimmed = 0;
    while (trimmed < most && trimmed < sites.size() && sites[trimmed].trimProbability >= trimThresh) {
        const SiteData& s = sites[trimmed];
        appendf(dbg,
                "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, "
                "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                s.contig.c_str(), int(s.position + 1), (unsigned long)s.basesMatching,
                (unsigned long)s.basesMismatching,
                double(s.basesMismatching) / double(s.basesMatching + s.basesMismatching), s.trimProbability,
                trimThresh, s.trimProbability);
        ++trimmed;
    }
    std::vector<double> S(n, 0.0);
    for (size_t i = trimmed; i < sites.size(); ++i) {
        appendSite(dbg, "accumulate ", sites[i]);
        for (size_t l = 0; l < n; ++l) S[l] += sites[i].likelihoods[l];
    }
    // max_element returns the first of equal peaks, and lower bins mean more contamination, so a
    // tie resolves to the higher estimate.
    const size_t m = size_t(std::max_element(S.begin(), S.end()) - S.begin());
    std::vector<double> P(n);
    double total = 0;
    // Summed logs are far too negative to raise directly and would underflow to 0. Taking off the
    // peak makes the largest weight exactly 1, so the total is at least 1 and the division below
    // is well defined.
    for (size_t l = 0; l < n; ++l) total += P[l] = std::pow(10.0, S[l] - S[m]);
    for (double& p : P) p /= total;
    appendf(dbg, "total=%3.6f maxIndex=%lu normalized bins:\n", total, (unsigned long)m);
    if (dbg) {
        for (double p : P) appendf(dbg, "%3.6f\t", p);
        dbg->push_back('\n');
    }
    size_t lo = 0, hi = 0;
    interval(P, m, lo, hi);
    Estimate e;
    const double nn = double(n);
    // Bins run opposite to contamination, so hi gives the low end and lo the high end. With n =
    // 1001, m = 950, lo = 940 and hi = 960 the estimate is 5100/1001 = 5.095%, with an interval
    // from 4.096% to 6.094%.
    e.contamination = double(n - m) * 100 / nn;
    e.low = double(n - hi) * 100 / nn;
    e.high = double(n - lo) * 100 / nn;
    e.width = e.high - e.low;
    e.sites = int(sites.size() - trimmed);
    return e;
}

// ------------------------------------------------------------------ algo

ContaminationAssessment::ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv) {
    // Help returns before parsing, so no file name is set in this mode; init and done test for it
    // again before they touch any file.
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser, kUsage);
        return;
    }
    parseOptions(argc, argv);
    // parseOptions leaves optind at the first argument that is not an option. Exactly one has to
    // remain, the output file.
    if (optind >= argc) throwMissingOutput(name);
    if (argc - optind > 1) throwExtraArgument(name);
    output = argv[optind];
    checkRequiredInputs(name, ctx, true, true);
    if (output.empty()) throw InvalidArgument(name + ": must provide valid output file name");
    if (pop_vcf.empty()) throw InvalidArgument(name + ": must provide population vcf name");
    if (genotype_vcf.empty()) throw InvalidArgument(name + ": must provide genotype vcf name");
    refuseStandardOutput(name, output);
    outputs.push_back(output);
    if (!base_report.empty()) outputs.push_back(base_report);
    ownInputs.push_back(pop_vcf);
    ownInputs.push_back(genotype_vcf);
}

// The stream is still open here only when the run ended before done took it over.
ContaminationAssessment::~ContaminationAssessment() {
    if (report_) fclose(report_);
}

void ContaminationAssessment::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    parser.setEmptyOutputText(": must provide valid output file name");
    try {
        int longindex = 0, c;
        // The loop dispatches on the name of the table row the parser reports.
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == '?') throwUnknownOption(name);
            const char* opt = parser.row(size_t(longindex)).name;
            const char* v = optarg ? optarg : "";
            // Whole numbers only: "12x" or "nan" is a typo, not 12 or no limit.
            auto anyInt = [&]() { return parseDecimalIntOption(name, opt, v, INT_MIN, INT_MAX); };
            auto anyDouble = [&]() { return parseDoubleOption(name, opt, v, -DBL_MAX, DBL_MAX); };
            if (!strcmp(opt, "type")) {
                if (!strcmp(v, "SAMPLE")) type = SAMPLE;
                else if (!strcmp(v, "READGROUP")) type = READGROUP;
                else if (!strcmp(v, "META")) type = META;
                else throw InvalidArgument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + v);
            } else if (!strcmp(opt, "min_base_qual")) min_base_qual = anyInt();
            else if (!strcmp(opt, "min_map_qual")) min_map_qual = anyInt();
            else if (!strcmp(opt, "trim_frac")) trim_frac = parseDoubleOption(name, opt, v, 0.0, 1.0);
            else if (!strcmp(opt, "beta_thresh") || !strcmp(opt, "trim_thresh")) {
                // Two names of one value: the default gives way to either typed.
                if (!(parser.givenDefault() && parser.typed("beta_thresh")))
                    trim_thresh = parseDoubleOption(name, opt, v, 0.0, 1.0);
            }
            else if (!strcmp(opt, "precision")) {
                // The test below is negated so that NaN, for which every comparison is false, is
                // refused as well.
                precision = anyDouble();
                // Not above 0 gives no grid, a tiny value an enormous one.
                if (!(precision >= 0.001))
                    throw InvalidArgument(name + ": precision " + v + " must be at least 0.001");
            } else if (!strcmp(opt, "min_basecount")) min_basecount = anyInt();
            else if (!strcmp(opt, "population")) population = v;
            else if (!strcmp(opt, "trim_interval")) trim_interval = anyInt();
            else if (!strcmp(opt, "min_depth")) min_depth = anyInt();
            else if (!strcmp(opt, "min_genotype_depth")) min_genotype_depth = anyInt();
            else if (!strcmp(opt, "min_genotype_ratio")) min_genotype_ratio = anyDouble();
            else if (!strcmp(opt, "min_ug_likelihood")) min_ug_likelihood = anyDouble();
            else if (!strcmp(opt, "pop_vcf")) pop_vcf = v;
            else if (!strcmp(opt, "genotype_vcf")) genotype_vcf = v;
            else if (!strcmp(opt, "base_report")) base_report = v;
            else if (!strcmp(opt, "read_flag_mask"))
                read_flag_mask = uint32_t(parseReadFlagMask(int(read_flag_mask), v, int(kFixedFlagBits)));
        }
    } catch (...) {
        // The parser is reset whichever way the loop ends, and the exception goes on unchanged.
        parser.reset();
        throw;
    }
    parser.reset();
}

void ContaminationAssessment::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    if (settingIsSet(Setting::Dbglevel)) dbglevel = int(settingNumber(Setting::Dbglevel));
    popCache = std::make_unique<VCFCache>(pop_vcf.c_str());
    gtCache = std::make_unique<VCFCache>(genotype_vcf.c_str());
    bins = contest::gridSize(precision);
    // Phred scale: quality 20 gives 0.01 and quality 0 gives 1. Qualities come from single bytes,
    // so a lookup stays within 0 to 255.
    errorProbability[0] = 1.0;
    for (int q = 1; q <= 256; ++q) errorProbability[q] = std::pow(10.0, -q / 10.0);
    const ReadFileHeader* rh = context->reads->getHeader();
    chooseGenotypeSample(rh);
    // A category's place in this list is its key. siteLikelihoods compares it with a read's
    // sampleIndex or read group index, so the names have to stay in header order, without sorting
    // or leaving any out.
    categories.clear();
    if (type == SAMPLE) {
        if (rh)
            for (const char* s : rh->samples) categories.emplace_back(s);
    } else if (type == READGROUP) {
        if (rh)
            for (const ReadGroup& g : rh->readGroups) categories.emplace_back(g.id);
    } else {
        categories.emplace_back("META");
    }
    // Sized like the engines' results, so that merge can join the lists index by index.
    merged = std::make_unique<Result>();
    merged->categorySites.resize(categories.size());
    // Opened before merging starts, so the heading comes ahead of the rows that merge appends.
    if (!base_report.empty()) {
        report_ = openOutput(name, base_report);
        fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
              "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
              report_);
    }
}

// Picks the genotype column that exec reads, counted from 0 among the sample columns. A single
// column is taken whatever its name. Of several, exactly one has to match a sample of the reads:
// with columns T1 and N1 and reads of N1, gtSample becomes 1.
void ContaminationAssessment::chooseGenotypeSample(const ReadFileHeader* rh) {
    VCFHeader h;
    gtCache->readHeader(h);
    auto fault = [&](const std::string& what) {
        return InvalidArgument(name + ": genotype vcf " + genotype_vcf + " " + what);
    };
    if (h.samples.empty()) throw fault("has no sample column");
    if (h.samples.size() == 1) {
        gtSample = 0;
        gtSampleName = h.samples[0];
        return;
    }
    // Of several columns, the one the reads name: never one by its place.
    std::string listed, readSamples;
    std::vector<int32_t> named;
    for (size_t i = 0; i < h.samples.size(); ++i) {
        listed += (i ? ", " : "") + h.samples[i];
        if (rh)
            for (const char* s : rh->samples)
                if (h.samples[i] == s) named.push_back(int32_t(i));
    }
    // Without a read header no column can match, so a genotype VCF of several samples ends in the
    // error below.
    if (rh)
        for (const char* s : rh->samples) readSamples += (readSamples.empty() ? "" : ", ") + std::string(s);
    if (named.size() != 1)
        throw fault("has samples " + listed + ", " + (named.empty() ? "none" : "more than one") +
                    " of them a sample of the reads (" + (readSamples.empty() ? std::string("none named") : readSamples) +
                    "): give a genotype vcf of one sample, or one with one column named as the reads' sample");
    const int32_t found = named[0];
    gtSample = found;
    gtSampleName = h.samples[size_t(found)];
}

Algo::Engine* ContaminationAssessment::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Takes ownership of the engine's result first, so it is freed on the throwing path too. Report
// rows go to the file in the order of the calls, and a null result is ignored.
void ContaminationAssessment::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (report_ && !r->report.empty() && fwrite(r->report.data(), 1, r->report.size(), report_) != r->report.size())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                       base_report.c_str(), strerror(errno)));
    merged->populationSites += r->populationSites;
    merged->populationLeftOut += r->populationLeftOut;
    merged->homVarSites += r->homVarSites;
    merged->coveredSites += r->coveredSites;
    merged->usedSites += r->usedSites;
    // The sites are moved, which spares a copy of each likelihood vector. They keep their arrival
    // order, on which the stable sort in estimate builds.
    for (size_t i = 0; i < categories.size() && i < r->categorySites.size(); ++i)
        for (contest::SiteData& s : r->categorySites[i]) merged->categorySites[i].push_back(std::move(s));
}

// Writes one row for each category that has enough bases, then ends the run with a nonzero status
// if there was none. The merged result is dropped at the end, so a second call returns at once.
void ContaminationAssessment::done() {
    if (context->mode == MODE_HELP || !merged) return;
    if (report_) {
        // The member is cleared before the close because closeOutput can throw after fclose, and
        // the destructor would then close the same stream again.
        FILE* fp = report_;
        report_ = nullptr;
        closeOutput(name, fp, base_report);
    }
    FILE* out = openOutput(name, output);
    fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
          "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
          out);
    // The status names the first stage that came up empty: 1 for population sites, 2 for
    // homozygous genotypes, 3 for read coverage. Status 4 is set further down, when the stages had
    // sites but no category produced a row.
    int status = 0;
    if (merged->populationLeftOut > 0)
        logger.warn("%s", contamination::populationLeftOutText(merged->populationLeftOut, pop_vcf).c_str());
    if (merged->populationSites == 0) {
        logger.warn("no valid site having variant for population %s", population.c_str());
        status = 1;
    } else if (merged->homVarSites == 0) {
        logger.warn("no valid hom variant site from genotype vcf %s for its sample %s", genotype_vcf.c_str(),
                    gtSampleName.c_str());
        status = 2;
    } else if (merged->coveredSites == 0) {
        logger.warn("no valid site with enough read coverage");
        status = 3;
    }
    int rows = 0;
    for (size_t i = 0; status == 0 && i < categories.size(); ++i) {
        std::vector<contest::SiteData>& sites = merged->categorySites[i];
        const char* cat = categories[i].c_str();
        if (sites.empty()) {
            logger.warn("no valid sites for category %s", cat);
            continue;
        }
        uint64_t B = 0;
        // Only minor and major bases count towards the minimum; bases of the other two letters are
        // left out.
        for (const contest::SiteData& s : sites) B += s.basesMatching + s.basesMismatching;
        // The clamp matters for a negative minimum: converted to unsigned, -1 would become the
        // largest 64-bit number and refuse every category.
        if (B < uint64_t(std::max(min_basecount, 0))) {
            logger.warn("cnt of total valid bases (%d) is smaller than %d for category %s", int(B), min_basecount,
                        cat);
            sites.clear();
            continue;
        }
        std::string dbg;
        // Bit 2 of dbglevel traces the estimate, while bit 1 prints the evidence of single sites
        // in siteLikelihoods.
        const contest::Estimate e = contest::estimate(sites, bins, trim_frac, trim_thresh, dbglevel & 2 ? &dbg : nullptr);
        if (dbglevel & 2) fputs(dbg.c_str(), stderr);
        std::string row;
        appendf(&row, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", cat, population.c_str(), "n/a", e.contamination,
                e.width, e.low, e.high, e.sites);
        fputs(row.c_str(), out);
        if (dbglevel & 2) fputs(row.c_str(), stderr);
        // Each site holds one double per bin, about 8 kB at the default step, so a category's
        // sites are released once its row is out.
        sites.clear();
        ++rows;
    }
    // The output is closed before a status is thrown, so a run without an estimate still leaves a
    // complete file holding just the heading.
    closeOutput(name, out, output);
    merged.reset();
    popCache.reset();
    gtCache.reset();
    if (status == 0 && rows == 0) status = 4;
    // The run's other algos still finish; the driver ends with this status.
    if (status) throw RunExit(status);
}

// ---------------------------------------------------------------- engine

ContaminationAssessment::Engine::Engine(const AlgoContext& ctx, ContaminationAssessment& algo)
    : Algo::Engine(ctx, algo), ca_(algo), pop_(*algo.popCache), gt_(*algo.gtCache) {}

// Points both VCF cursors at the shard's contig. The result is created only when there is none,
// which is the case at the start and again after done has handed the last one over.
void ContaminationAssessment::Engine::init() {
    Algo::Engine::init();
    pop_.setContig(context.shard.contig);
    gt_.setContig(context.shard.contig);
    if (!result_) {
        result_ = std::make_unique<Result>();
        result_->categorySites.resize(ca_.categories.size());
    }
}

// Works through one window in a fixed order: reference and reads, population sites, genotypes,
// pileups, likelihoods. The later steps look positions up by binary search, so sites_ and
// eventPos_ have to stay in ascending order, which they take from the order of the fetched
// records.
void ContaminationAssessment::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* execCounter = getProfileCounter("Engine_exec");
    static ProfileCounter* refCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* estCounter = getProfileCounter("calcReadEst");
    ProfileTimer timer(execCounter);
    // Set ahead of the early returns, so it moves on for a window without reads or sites too.
    windowBegin = end;
    if (begin >= end) return;
    const char* contig = context.shard.contig;
    {
        ProfileTimer t(refCounter);
        ref_.assign(size_t(end - begin), 'N');
        context.reference->fetch(contig, uint32_t(begin), uint32_t(end), ref_.data());
    }
    {
        ProfileTimer t(fetchCounter);
        reads_.clear();
        context.reads->fetch(begin, end, int(ca_.read_flag_mask), reads_);
    }
    // Returns before the VCFs are consulted, so the site totals that done judges cover only
    // windows that have reads.
    if (reads_.empty()) return;
    ProfileTimer t(estCounter);
    sites_.clear();
    events_.clear();
    pop_.prefetch(begin, end);
    pop_.fetchSites(begin, end, events_);
    for (const VCFCache::Event* ev : events_) {
        // The position also indexes ref_ as pos - begin, so a record that starts outside the
        // window must not get through.
        if (ev->pos < begin || ev->pos >= end) continue;
        // One frequency pair per site: a record with a second allele is left
        // out, and said so.
        size_t allele = 0;
        const contamination::PopulationRecord kind = contamination::readPopulationRecord(*ev, alts_, &allele);
        if (kind == contamination::PopulationRecord::kSecondAllele) {
            ++result_->populationLeftOut;
            continue;
        }
        if (kind != contamination::PopulationRecord::kSnp) continue;
        contest::PopulationAlleles a;
        std::optional<std::string> bad;
        if (!contest::parsePopulationAlleles(ev->infoColumn(), ca_.population, a, &bad)) {
            if (!bad) continue;
            throw InvalidArgument(formatError(ERR_FMT("%s: population vcf %s: invalid %s frequency \"%s\" at %s:%u\n"),
                                              ca_.getName().c_str(), ca_.pop_vcf.c_str(), ca_.population.c_str(),
                                              bad->c_str(), ev->chrom(), unsigned(ev->pos) + 1));
        }
        ++result_->populationSites;
        // A second record at the same position replaces the alleles of the first, so sites_ holds
        // one entry per position, although populationSites counts both records.
        if (!sites_.empty() && sites_.back().pos == ev->pos) {
            sites_.back().alleles = a;
            continue;
        }
        Site s;
        s.pos = ev->pos;
        s.alleles = a;
        s.ref = ref_[ev->pos - begin];
        sites_.push_back(s);
    }
    // The list is reused for the genotype file; what is needed of the population records has
    // already been copied into sites_.
    events_.clear();
    gt_.prefetch(begin, end);
    gt_.fetchSites(begin, end, events_);
    for (const VCFCache::Event* ev : events_) {
        if (ev->pos < begin || ev->pos >= end) continue;
        const char* ref = ev->column(VCFCache::Event::REF);
        // A gVCF's call lists the any-other allele beside its one allele,
        // and "*" may stand anywhere: the site's one allele decides.
        alts_.read(*ev);
        // Only a one-letter reference with a single one-letter alternate allele can be compared
        // with the population's alleles.
        if (!ref[0] || ref[1] || alts_.alleles() != 1) continue;
        const size_t allele = alts_.firstAllele();
        if (alts_.text(allele).size() != 1) continue;
        auto it = std::lower_bound(sites_.begin(), sites_.end(), ev->pos,
                                   [](const Site& s, Locus p) { return s.pos < p; });
        if (it == sites_.end() || it->pos != ev->pos) continue;
        const char* column = ev->samplesColumn();
        // Steps over one tab per sample column. The pointer becomes null when the record has fewer
        // columns than the chosen index, and the record is then skipped.
        for (int32_t k = 0; k < ca_.gtSample && column; ++k) {
            column = std::strchr(column, '\t');
            if (column) ++column;
        }
        // GT numbers alternate alleles from 1. If the site's allele stands second in the ALT list,
        // its index is 1 and only 2/2 or 2|2 passes.
        if (!column || !contest::isHomVarGenotype(ev->formatColumn(), column, int(allele) + 1))
            continue;
        it->homVar = true;
        it->genotype = alts_.text(allele)[0];
        ++result_->homVarSites;
    }
    // eventPos_, eventSite_ and piles_ share one index: the position searched for, the site it
    // belongs to and the bases found there.
    eventSite_.clear();
    eventPos_.clear();
    for (size_t i = 0; i < sites_.size(); ++i)
        if (sites_[i].homVar) {
            eventSite_.push_back(i);
            eventPos_.push_back(sites_[i].pos);
        }
    if (eventPos_.empty()) return;
    // The piles only grow in number and are emptied rather than freed, so their memory serves
    // later windows. Entries beyond eventPos_.size() may hold old bases and are not read.
    if (piles_.size() < eventPos_.size()) piles_.resize(eventPos_.size());
    for (size_t i = 0; i < eventPos_.size(); ++i) piles_[i].clear();
    for (const Read* r : reads_) pileup(*r, begin, end);
    for (size_t i = 0; i < eventPos_.size(); ++i) siteLikelihoods(sites_[eventSite_[i]], piles_[i]);
}

// Adds the read's base at each chosen site it covers. The first search leaves early when no site
// lies in the read's span, before the costlier walk over the alignment.
void ContaminationAssessment::Engine::pileup(const Read& r, Locus begin, Locus end) {
    const Locus lo = std::max(begin, r.pos), hi = std::min(end, r.end);
    if (lo >= hi) return;
    auto first = std::lower_bound(eventPos_.begin(), eventPos_.end(), lo);
    if (first == eventPos_.end() || *first >= hi) return;
    Read::AlignEvent ev;
    r.beginAlign(ev, lo, hi, Read::SNP);
    clipToAdaptorBoundary(r, ev.wstart, ev.wend);
    // Copied after the clip, which may narrow the window. The blocks are cut to these bounds
    // below, so bases outside them are not counted.
    const Locus wlo = ev.wstart, whi = ev.wend;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    // No category has index -1, so a read without a read group is left out of SAMPLE and READGROUP
    // estimates but still counts for META.
    const int32_t sample = r.rg ? r.rg->sampleIndex : -1;
    const int32_t group = r.rg ? r.rg->index : -1;
    const bool mapOk = int(r.mapq) >= ca_.min_map_qual;
    while (r.nextAlign(ev)) {
        const Locus s = std::max(ev.sloc, wlo), e = std::min(ev.eloc, whi);
        if (s >= e) continue;
        for (auto it = std::lower_bound(eventPos_.begin(), eventPos_.end(), s); it != eventPos_.end() && *it < e;
             ++it) {
            // The offset is taken from the block's own start, not from the cut start s. For a
            // block at 1000 that begins at base 5 of the read, a site at 1012 reads base 17.
            const size_t off = size_t(ev.soff + int(*it - ev.sloc));
            Base b;
            b.sample = sample;
            b.group = group;
            b.code = baseCode(bases[off]);
            b.qual = quals[off];
            // Bases that fail the quality limits are stored with the flag unset, and
            // siteLikelihoods skips them.
            b.pass = int(b.qual) >= ca_.min_base_qual && mapOk;
            piles_[size_t(it - eventPos_.begin())].push_back(b);
        }
    }
}

// Turns one pile into a SiteData per category, with the counts, the likelihood of each bin and the
// trim probability. The same pile is read again for each category, and a base joins only the one
// its index matches, or the single META category.
void ContaminationAssessment::Engine::siteLikelihoods(const Site& site, const std::vector<Base>& bases) {
    const char* contig = context.shard.contig;
    const uint8_t minorCode = baseCode(uint8_t(site.alleles.minor)), majorCode = baseCode(uint8_t(site.alleles.major));
    for (size_t cat = 0; cat < ca_.categories.size(); ++cat) {
        uint64_t counts[5] = {0, 0, 0, 0, 0};
        uint64_t k = 0;
        counted_.clear();
        for (const Base& b : bases) {
            if (b.code > 3 || !b.pass) continue;
            const bool mine = ca_.type == META || (ca_.type == SAMPLE && b.sample == int32_t(cat)) ||
                              (ca_.type == READGROUP && b.group == int32_t(cat));
            if (!mine) continue;
            ++counts[b.code];
            ++k;
            counted_.emplace_back(b.code, b.qual);
        }
        // Compared as signed numbers, so a negative minimum lets everything pass. At the default
        // of 0 a site without counted bases passes too; its likelihoods stay 0 and its trim
        // probability is 0.5.
        if (int64_t(k) < int64_t(ca_.min_depth)) continue;
        // Counted once per category and ahead of the allele test, so coveredSites can exceed
        // usedSites, and status 3 in done speaks of coverage alone.
        ++result_->coveredSites;
        // The sample has to be homozygous for the population's minor allele. Only then do major
        // bases point to foreign reads and fit the two formulas of binTerms.
        if (site.genotype != site.alleles.minor || minorCode > 3 || majorCode > 3) continue;
        const uint64_t M = counts[minorCode], X = counts[majorCode];
        line_.clear();
        // The columns follow the heading written in init. The rs_id field stays blank, and the
        // genotype is printed as the minor allele twice, which the test above guarantees.
        appendf(&line_, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n", ca_.categories[cat].c_str(),
                contig, int(site.pos + 1), site.ref, site.alleles.major, site.alleles.minor, site.alleles.minor,
                site.alleles.minor, site.alleles.maf, int(X), int(M), int(counts[0]), int(counts[1]), int(counts[2]),
                int(counts[3]));
        if (!ca_.base_report.empty()) result_->report += line_;
        if (ca_.dbglevel & 1) fputs(line_.c_str(), stderr);
        contest::SiteData d;
        d.contig = contig;
        d.position = site.pos;
        d.likelihoods.assign(ca_.bins, 0.0);
        // Matching means the sample's own allele, here the minor one, and mismatching means the
        // major one. trimProbability takes them in the opposite order, mismatching first.
        d.basesMatching = M;
        d.basesMismatching = X;
        d.basesOther = k - M - X;
        // Each base adds its terms bin by bin, in pileup order; the terms of
        // a code and quality are computed once per site.
        termsOf_.assign(512, nullptr);
        size_t used = 0;
        for (const auto& [code, qual] : counted_) {
            if (code != minorCode && code != majorCode) continue;
            const bool minor = code == minorCode;
            const double e = ca_.errorProbability[qual];
            std::vector<double>*& terms = termsOf_[(minor ? 256 : 0) + qual];
            if (!terms) {
                // The vectors in termStore_ are reused from site to site, and used counts those
                // taken so far. termsOf_ points into them, so its pointers have to remain valid
                // while the store grows.
                if (termStore_.size() <= used) termStore_.emplace_back();
                terms = &termStore_[used++];
                terms->resize(ca_.bins);
                contest::binTerms(minor, e, site.alleles.maf, *terms);
            }
            const double fit = minor ? std::log(e) : std::log(site.alleles.maf + e);
            for (size_t l = 0; l < ca_.bins; ++l) {
                d.likelihoods[l] += (*terms)[l];
                d.popFit += fit;
            }
        }
        d.trimProbability = contest::trimProbability(X, M);
        if (ca_.dbglevel & 1) {
            line_.clear();
            appendf(&line_, "pop fit: %1.4f\n", d.popFit);
            for (double v : d.likelihoods) appendf(&line_, "%1.4f,", v);
            line_ += '\n';
            fputs(line_.c_str(), stderr);
        }
        // The local is empty after the move, so the trace above has to come first.
        result_->categorySites[cat].push_back(std::move(d));
        ++result_->usedSites;
    }
}

// Ownership passes to the caller and ends in merge. result_ is null afterwards, so init has to run
// before the next exec.
Algo::Result* ContaminationAssessment::Engine::done() {
    Result* r = result_.release();
    return r;
}
