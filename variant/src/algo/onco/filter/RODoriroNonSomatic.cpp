// Contamination and germline filters and the two ContaminationModel tables
// they read.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/onco/filter/RODoriroModelFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "base/math/LogMath.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Factor between the two log scales used here: the binomial helpers work in log10, the clustering
// model in natural logs.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kInf = std::numeric_limits<double>::infinity();

// log10BinomialProb that also takes a success probability of 0.
double binomialLog10(int n, int k, double log10p) {
    // At probability 0, seeing no ALT read is certain (log10 of 1 is 0) and seeing one is
    // impossible. This is reached when POPAF is infinite, or when a segment's minor allele
    // fraction is 0 or 1.
    if (log10p == -kInf) return k == 0 ? 0.0 : -kInf;
    return log10BinomialProb(n, k, log10p);
}

int sum(const std::vector<int>& v) {
    int total = 0;
    for (int x : v) total += x;
    return total;
}

// Index of the largest value, the first on ties.
size_t argmax(const std::vector<double>& v) {
    // An empty vector gives 0 as well, so predict checks for an empty TLOD first.
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Positive for an insertion, negative for a deletion, 0 for a substitution of equal length.
int lengthDifference(const VariantContext& v, size_t alt) { return v.alts[alt].length - v.ref.length; }

}  // namespace

// model_ is initialized from own_, which works only because own_ is declared first in the class;
// swapping the two members would read an unset pointer. A null source stays null.
ClusteringRef::ClusteringRef(const ClusteringRef& other)
    : own_(other.model_ ? std::make_unique<SomaticClustering>(*other.model_) : nullptr), model_(own_.get()) {}

std::map<std::string, double> readContaminationTable(const std::string& path) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in)
        throw InvalidArgument("ContaminationRODoriro: cannot open contamination file " + path + ", " +
                              strerror(errno));
    std::string_view text;
    // A file without a single line is a RuntimeError, whereas bad content in the table is an
    // InvalidArgument.
    if (!in->next(&text)) throw RuntimeError("ContaminationRODoriro: Empty input contamination file " + path);
    // Only ContaminationModel's table is one: its head, then whole rows of a
    // sample and a fraction from 0 to 1.
    auto refuse = [&path](const std::string& why) {
        // This always throws, and the code after each call relies on it: fields[1] is read below
        // only because a row with the wrong number of fields never gets that far.
        throw InvalidArgument("ContaminationRODoriro: contamination file " + path + " " + why);
    };
    // A table saved on Windows fails every check below for its '\r' alone.
    if (in->lineEnded() && endsInCarriageReturn(text.data(), text.size()))
        throw InvalidArgument("ContaminationRODoriro: " + crlfLineEndsMessage("contamination", path) + " (line 1)");
    // The head must match exactly and end in a newline, so a file that stops right after its head
    // text is refused as well.
    if (!in->lineEnded() || text != "sample\tcontamination\terror")
        refuse("is not a contamination table: its first line is not \"sample\tcontamination\terror\"");
    std::map<std::string, double> table;
    RowKeys seen("contamination row");
    std::string line;
    for (int lineNo = 2; in->next(&text); ++lineNo) {
        const std::string where = "at line " + std::to_string(lineNo);
        // A row that lacks its newline may have lost digits and still read as a number, as 0.0123
        // cut to 0.01 would, so it is refused before it is parsed.
        if (!in->lineEnded()) refuse("is cut short " + where);
        if (endsInCarriageReturn(text.data(), text.size()))
            throw InvalidArgument("ContaminationRODoriro: " + crlfLineEndsMessage("contamination", path) + " (line " +
                                  std::to_string(lineNo) + ")");
        // The row is split in a private buffer because the reader hands out only a read-only view.
        // The field pointers point into this buffer and hold only until the next row is assigned.
        line.assign(text);
        std::vector<char*> fields;
        splitInPlace(&line[0], "\t", fields);
        double value = 0;
        // The error column has to be present, but its value is never read.
        if (fields.size() != 3 || !*fields[0]) refuse("has no sample, contamination and error " + where);
        if (readFiniteDouble(fields[1], &value, 0, 1) != NumberText::Ok)
            refuse("has contamination " + std::string(fields[1]) + " " + where + ", not a fraction from 0 to 1");
        // emplace keeps the first of two rows with the same key and drops the second without a
        // word, so a repeated sample has to be caught before it.
        const std::string repeat = seen.repeat("ContaminationRODoriro: contamination file " + path, size_t(lineNo),
                                               "sample " + std::string(fields[0]));
        if (!repeat.empty()) throw InvalidArgument(repeat);
        // The key is built as a new string, so it outlives the row buffer.
        table.emplace(fields[0], value);
    }
    return table;
}

std::vector<GermlineRODoriro::Segment> readSegmentationTable(const std::string& path, const std::string& tumorSample,
                                                             const std::vector<Contig>* contigs) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in)
        throw InvalidArgument("GermlineRODoriro: cannot open segmentation table file " + path + ", " +
                              strerror(errno));
    std::vector<GermlineRODoriro::Segment> segments;
    // marked notes that a '#' line was seen, which the check after the loop demands; header notes
    // that the column line has been skipped.
    bool marked = false, header = false;
    int lineNo = 0;
    {
        for (std::string_view lineText; in->next(&lineText);) {
            ++lineNo;
            const std::string text(lineText);
            // Only the first line can carry the mark, and it would hide a leading '#' from the
            // test below.
            if (lineNo == 1 && startsWithByteOrderMark(text.data(), text.size()))
                throw InvalidArgument("GermlineRODoriro: segmentation table: " + byteOrderMarkMessage(path));
            // The sample name and the last column would keep the '\r'.
            if (endsInCarriageReturn(text.c_str(), text.size()))
                throw InvalidArgument("GermlineRODoriro: " + crlfLineEndsMessage("segmentation table", path) +
                                      " (line " + std::to_string(lineNo) + ")");
            // For an empty line text[0] is the terminating null, so a blank line passes this test,
            // splits into one empty field and is refused as incomplete.
            if (text[0] == '#') {
                marked = true;
                // Everything after the 7 characters of the marker is compared with the sample
                // name, so nothing may follow the name on that line. A '#' line without the marker
                // is accepted and skipped.
                const size_t at = text.find("SAMPLE=");
                if (at != std::string::npos && text.substr(at + 7) != tumorSample)
                    throw InvalidArgument("GermlineRODoriro: sample name in segmentation table file " + path +
                                          " does not match tumor sample name.");
                continue;
            }
            // Split by hand so that empty fields keep their place: two tabs in a row give an empty
            // field between them, and the text after the last tab is added once the loop ends.
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1)
                fields.push_back(text.substr(start, tab - start));
            fields.push_back(text.substr(start));
            // The column header is the first line named by its first field.
            if (!header && fields[0] == "contig") {
                header = true;
                continue;
            }
            // Columns after the fourth are allowed and ignored.
            if (fields.size() < 4)
                throw InvalidArgument("GermlineRODoriro: Incomplete line " + std::to_string(lineNo) +
                                      " in segmentation table file " + path);
            // Read whole: "1e3" is no start, nor "-5" a huge one.
            auto refuse = [&](const std::string& what, const std::string& value, const char* wanted) {
                throw InvalidArgument("GermlineRODoriro: segmentation table file " + path + " has " + what + " " +
                                      value + " at line " + std::to_string(lineNo) + ", not " + wanted);
            };
            int64_t first = 0, last = 0;
            double fraction = 0;
            // Read over the full 64-bit range first, so that 0 or a negative number gets the
            // message about starts below 1. Text that is no number, or a value over 4294967295,
            // falls to the next check.
            const NumberText startText = readWholeInt64(fields[1].c_str(), INT64_MIN, INT64_MAX, &first);
            if (startText == NumberText::Ok && first < 1)
                throw InvalidArgument("GermlineRODoriro: segment start " + fields[1] + " below 1 at line " +
                                      std::to_string(lineNo) + " of segmentation table file " + path);
            if (startText != NumberText::Ok || first > int64_t(UINT32_MAX))
                refuse("segment start", fields[1], "a position from 1 to 4294967295");
            // The start is the lower limit for the end, so a one-base segment with both equal is
            // accepted and a reversed one is not.
            if (readWholeInt64(fields[2].c_str(), first, UINT32_MAX, &last) != NumberText::Ok)
                refuse("segment end", fields[2], "a position from its start to 4294967295");
            if (readFiniteDouble(fields[3].c_str(), &fraction, 0, 1) != NumberText::Ok)
                refuse("minor allele fraction", fields[3], "a fraction from 0 to 1");
            // Without a contig list, neither the contig name nor its length is checked.
            if (contigs) {
                const Contig* c = nullptr;
                for (const Contig& k : *contigs)
                    if (k.name && fields[0] == k.name) c = &k;
                if (!c)
                    throw InvalidArgument("GermlineRODoriro: Contig " + fields[0] + " at line " +
                                          std::to_string(lineNo) + " of segmentation table file " + path +
                                          " is not in the reference");
                // The end is still 1-based and inclusive here, so it may equal the contig length.
                if (uint64_t(last) > c->length)
                    throw InvalidArgument("GermlineRODoriro: End " + fields[2] + " is past the end of contig " +
                                          fields[0] + " (length " + std::to_string(c->length) + ") at line " +
                                          std::to_string(lineNo) + " of segmentation table file " + path);
            }
            // From 1-based inclusive to 0-based half-open: 101 to 200 is stored as 100 and 200,
            // still 100 bases. The start is at least 1, so the subtraction cannot wrap.
            segments.push_back({fields[0], uint32_t(first - 1), uint32_t(last), fraction});
        }
    }
    // At least one '#' line is required, even if rows were read. A marked table without rows
    // passes, and each record then gets the default fraction of 0.5.
    if (!marked) throw RuntimeError("GermlineRODoriro: Empty segmentation table file " + path);
    return segments;
}

// ------------------------------------------------------------------ contamination

ContaminationRODoriro::ContaminationRODoriro(const std::map<std::string, std::string>& params,
                                             const RODoriroContext& ctx, const std::string& id)
    : Cloned(id, kNonSomaticCategory, true, "contamination"), tumor_(ctx.tumor_sample), clustering_(ctx.clustering) {
    // Without the option the contamination stays 0, and predict then gives no verdict for any
    // record.
    auto it = params.find("contamination");
    if (it != params.end()) {
        const std::map<std::string, double> table = readContaminationTable(it->second);
        auto row = table.find(tumor_);
        // Another sample's table would silently turn the filter off.
        if (row == table.end())
            throw InvalidArgument("ContaminationRODoriro: contamination file " + it->second +
                                  " has no row for tumor sample " + tumor_);
        contamination_ = row->second;
    }
    // For a contamination of 0 both logarithms are -infinity, but predict returns before it reads
    // them.
    log10Contamination_ = std::log10(contamination_);
    // A contaminant heterozygous for the allele shows it on half of its reads: a contamination of
    // 0.02 gives an expected fraction of 0.01.
    log10HalfContamination_ = std::log10(0.5 * contamination_);
}

// The priors of the copy's own model are handed back to this filter's model. The argument must be
// another ContaminationRODoriro, as the cast does not check it.
void ContaminationRODoriro::merge(const RODoriro& copy) {
    const SomaticClustering* other = static_cast<const ContaminationRODoriro&>(copy).clustering_.get();
    if (clustering_.get() && other) clustering_.get()->copy_priors(*other);
}

std::vector<double> ContaminationRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&,
                                                   Locus) const {
    const SomaticClustering* model = clustering_.get();
    // Written as a negated comparison so that a NaN would be turned away along with values that
    // are practically zero.
    if (!(contamination_ >= 1e-10) || !model) return {};
    const VariantContext& v = *r.record;
    const size_t n = v.alts.size();
    // A missing POPAF becomes infinity for each ALT, which turns into a population frequency of 0
    // below.
    const std::vector<double> popaf = getInfoDoubles(r, "POPAF", std::vector<double>(n, kInf));
    const std::vector<int> ad = getFormatInts(r, tumor_, "AD", {});
    // No AD at all is answered with zeros, while an AD too short for the ALTs gives no verdict.
    if (ad.empty()) return std::vector<double>(n, 0.0);
    if (popaf.size() < n || ad.size() < n + 1) return {};
    const int depth = sum(ad);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const int k = ad[i + 1];
        // POPAF is the negative log10 of the population frequency: 3 stands for 0.001.
        const double af = std::pow(10.0, -popaf[i]);
        const double somatic = model->log_likelihood(k, depth);
        const double het = std::pow(10.0, binomialLog10(depth, k, log10HalfContamination_));
        const double hom = std::pow(10.0, binomialLog10(depth, k, log10Contamination_));
        // First contamination model: a single contaminant whose genotype follows the
        // Hardy-Weinberg shares. At a frequency of 0.1 it is heterozygous with weight 0.18 and
        // homozygous with weight 0.01.
        const double mixed = std::log(2 * af * (1 - af) * het + af * af * hom);
        // Second model: contaminant reads drawn from the population at large, so the expected
        // fraction is contamination times frequency, a subtraction in log10. Contamination 0.02 at
        // frequency 0.5 gives 0.01.
        const double atFraction = binomialLog10(depth, k, log10Contamination_ - popaf[i]) / kLog10E;
        // The better of the two contamination models competes with the somatic one. At frequency 0
        // both are -infinity once an ALT read is present; with none, the second is 0 and the ratio
        // stays finite.
        const double ratio = somatic - std::max(atFraction, mixed);
        // No contaminant carries the allele (POPAF absent): nothing but somatic.
        out[i] = ratio == kInf ? 0.0 : probability_not_somatic(ratio, model->log_prior(lengthDifference(v, i)));
    }
    return out;
}

// ------------------------------------------------------------------ germline

GermlineRODoriro::GermlineRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                                   const std::string& id)
    : Cloned(id, kNonSomaticCategory, false, "Evidence indicates this site is germline, not somatic"),
      tumor_(ctx.tumor_sample), clustering_(ctx.clustering) {
    auto it = params.find("tumor_segments");
    if (it != params.end()) segments_ = readSegmentationTable(it->second, tumor_, ctx.contigs);
}

double GermlineRODoriro::minorAlleleFraction(const VariantGetter& r) const {
    const VariantContext& v = *r.record;
    const uint32_t start = uint32_t(v.pos), end = uint32_t(v.end);
    // Both intervals are treated as half-open: a segment from 100 to 200 covers a record at 199 to
    // 200 but not one at 200 to 201. When segments overlap each other, file order decides.
    for (const Segment& s : segments_)
        if (s.contig == v.chrom && s.start < end && s.end > start) return s.minor_allele_fraction;
    // No segment means balanced alleles, so a heterozygous variant is expected on half of the
    // reads.
    return 0.5;
}

std::vector<double> GermlineRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&,
                                              Locus) const {
    const SomaticClustering* model = clustering_.get();
    const std::vector<double> tlod = getInfoDoubles(r, "TLOD", {});
    if (tlod.empty() || !model) return {};
    const VariantContext& v = *r.record;
    const size_t n = v.alts.size();
    // The ALT with the highest TLOD is judged for the whole record. TLOD may hold more values than
    // there are ALTs, hence the range check that follows.
    const size_t j = argmax(tlod);
    if (j >= n) return {};
    const std::vector<double> popaf = getInfoDoubles(r, "POPAF", {});
    if (popaf.size() <= j) return {};
    const double g = std::pow(10.0, -popaf[j]);
    // Below this frequency no verdict is given, and above the next limit the call is taken as
    // certainly germline. The two limits also keep log(g) and log(1 - g) finite further down.
    if (g < 1e-10) return {};
    if (g > 0.9999999999) return std::vector<double>(n, 1.0);
    const std::vector<double> nlod = getInfoDoubles(r, "NLOD", {});
    // An absent NLOD is allowed and counts as neutral evidence of 0; one that is too short for the
    // chosen ALT is not.
    if (!nlod.empty() && nlod.size() <= j) return {};
    const double normalLod = nlod.empty() ? 0.0 : nlod[j] / kLog10E;
    const std::vector<int> ad = getFormatInts(r, tumor_, "AD", {});
    if (ad.size() < j + 2) return {};
    const int depth = sum(ad);
    if (depth == 0) return {};
    const int alt = ad[j + 1];
    const std::vector<double> af = getFormatDoubles(r, tumor_, "AF", {});
    // AF has no entry for REF, so index j is the chosen ALT here, while in AD it is j + 1.
    if (af.size() <= j) return {};
    const double w = minorAlleleFraction(r);

    // The variant may sit on the minor or the major haplotype, so both fractions are tried: a
    // segment value of 0.3 tests 0.3 and 0.7.
    const double het[2] = {binomialLog10(depth, alt, std::log10(w)), binomialLog10(depth, alt, std::log10(1 - w))};
    const double hetLog10 = log10SumLog10(het, het + 2);
    const double somatic = model->log_likelihood(alt, depth);
    const double prior = model->log_prior(lengthDifference(v, j));
    // Log of the chance that there is no somatic variant, which both germline scores carry. The
    // prior must be below 0, or the logarithm's argument is no longer positive.
    const double notReal = std::log(1 - std::exp(prior));
    const double c = std::log(g), d = std::log(1 - g);
    // In natural logs: the mean of the two haplotype likelihoods (minus ln 2) over the somatic
    // likelihood, times the genotype share 2g(1 - g). Subtracting the normal's log odds lowers the
    // score when the normal speaks against the variant.
    const double hetScore = hetLog10 / kLog10E - kLn2 - somatic + (c + d + kLn2) - normalLod + notReal;
    // Homozygous germline counts only from an ALT fraction of 0.9 up; below that, -infinity drops
    // it from the sum. Its share is g squared, and it has no read likelihood term.
    const double homScore = (af[j] >= 0.9 ? 0.0 : -kInf) + 2 * c - normalLod + notReal;
    const double scores[2] = {kLog10E * hetScore, kLog10E * homScore};
    // Germline, heterozygous or homozygous, is set against a somatic variant on a homozygous REF
    // background, which weighs (1 - g) squared times the somatic prior. Somatic needs no read
    // likelihood, since the heterozygous score was already divided by it. After normalizing, the
    // first entry is the germline posterior.
    std::vector<double> pair = {log10SumLog10(scores, scores + 2), kLog10E * (2 * d + prior)};
    normalizeLog10Probs(pair, false, false);
    return std::vector<double>(n, pair[0]);
}

void GermlineRODoriro::addHeaderLines(VCFHeader& header) const {
    KeyedRODoriro::addHeaderLines(header);
    header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
}

void GermlineRODoriro::annotateRecord(const VariantGetter& r, VariantContext& out, const std::vector<double>& probs,
                                      double) const {
    // GERMQ is written only if the record has both annotations that predict cannot do without.
    if (!hasInfoValues(r, "TLOD") || !hasInfoValues(r, "POPAF")) return;
    out.addInfof("GERMQ", "%d", filterPhred(probs));
}

namespace {

// The name must stay equal to the key the constructor looks up; the same holds for tumor_segments
// in the next table.
const RODoriroParameter kContamination[] = {
    {"contamination", 1, 0, "Path to the contamination table from ContaminationModel", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr}};
const RODoriroParameter kGermline[] = {
    {"tumor_segments", 1, 0, "Tumor segmentation table from ContaminationModel", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr}};

TemplateRODoriroBuilder<ContaminationRODoriro> contaminationBuilder("contamination", "Contamination Filter",
                                                                    kContamination);
TemplateRODoriroBuilder<GermlineRODoriro> germlineBuilder("germline", "Germline Risk Artifact Filter", kGermline);

}  // namespace
