// Weak-evidence, normal-artifact and polymerase-slippage filters: the
// tumor's ALT evidence against sequencing error, against the same allele in
// the normal, and against a repeat unit gained or lost by slippage.
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "algo/onco/filter/RODoriroModelFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/math/LogMath.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Base-10 logarithm of e. Dividing a log10 score by it gives the natural log that the model calls
// below take: a TLOD of 6 becomes about 13.8.
constexpr double kLog10E = 0.4342944819032518;

// Counts summed as a double and kept as an int.
int depthOf(const std::vector<int>& ad) {
    double total = 0;
    for (int x : ad) total += x;
    return int(total);
}

// The strict comparison keeps the first index on ties. An empty vector also gives 0, so callers
// must rule that out before they index with the result.
size_t argmax(const std::vector<double>& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

// ------------------------------------------------------------------ weak evidence

TumorEvidenceRODoriro::TumorEvidenceRODoriro(const std::map<std::string, std::string>&, const RODoriroContext& ctx,
                                             const std::string& id)
    : Cloned(id, kWeakEvidenceCategory, true, "Mutation does not meet likelihood threshold"),
      tumor_(ctx.tumor_sample), clustering_(ctx.clustering) {}

// A copied filter works on its own deep copy of the model, so its priors have to be carried back
// here. The cast is unchecked: the argument must be a filter of this same type. With a null model
// on either side nothing changes.
void TumorEvidenceRODoriro::merge(const RODoriro& copy) {
    const SomaticClustering* other = static_cast<const TumorEvidenceRODoriro&>(copy).clustering_.get();
    if (clustering_.get() && other) clustering_.get()->copy_priors(*other);
}

std::vector<double> TumorEvidenceRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&,
                                                   Locus) const {
    const SomaticClustering* model = clustering_.get();
    const std::vector<double> tlod = getInfoDoubles(r, "TLOD", {});
    const std::vector<int> ad = getFormatInts(r, tumor_, "AD", {});
    if (tlod.empty() || ad.empty() || !model) return {};
    const VariantContext& v = *r.record;
    const size_t n = v.alts.size();
    // AD lists the REF count first, so n ALTs need n + 1 entries: two ALTs take two TLOD values
    // and three counts.
    if (tlod.size() < n || ad.size() < n + 1) return {};
    int depth = 0;
    for (int x : ad) depth += x;
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The length difference is signed: a REF of 3 bases and an ALT of 1 give -2. The depth is
        // the sum of the whole AD, REF included, and so is the same for each ALT.
        const SomaticClustering::Datum d{tlod[i] / kLog10E, ad[i + 1], depth, 0, v.alts[i].length - v.ref.length, 0};
        out[i] = model->sequencing_error_probability(d);
    }
    return out;
}

// ------------------------------------------------------------------ normal artifact

NormalRODoriro::NormalRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                               const std::string& id)
    : Cloned(id, kArtifactCategory, false, "artifact_in_normal"), tumor_(ctx.tumor_sample),
      normal_(ctx.normal_sample), pValue_(doubleParameter(params, "normal_p_value", 0.001, 1)),
      clustering_(ctx.clustering) {}

// Only the ALT with the highest TLOD is tested, and its verdict is returned for all ALTs of the
// record.
std::vector<double> NormalRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const {
    const SomaticClustering* model = clustering_.get();
    if (normal_.empty() || !model) return {};
    const std::vector<double> tlod = getInfoDoubles(r, "TLOD", {});
    const std::vector<double> nalod = getInfoDoubles(r, "NALOD", {});
    if (tlod.empty() || nalod.empty()) return {};
    const size_t n = r.record->alts.size();
    const size_t j = argmax(tlod);
    const std::vector<int> tumorAd = getFormatInts(r, tumor_, "AD", {});
    const std::vector<int> normalAd = getFormatInts(r, normal_, "AD", {});
    if (nalod.size() <= j || tumorAd.size() < j + 2 || normalAd.size() < j + 2) return {};
    const int l = tumorAd[j + 1], m = normalAd[j + 1];
    const int tumorDepth = depthOf(tumorAd), normalDepth = depthOf(normalAd);
    // A normal whose ALT fraction is under a tenth of the tumor's clears the call. With 20 of 100
    // tumor reads the limit is 0.02, so 1 of 100 normal reads returns zeros and 3 of 100 goes on.
    // A zero depth makes the division NaN, the comparison false, and the tests below decide.
    if (0.1 * (double(l) / double(tumorDepth)) > double(m) / double(normalDepth)) return std::vector<double>(n, 0.0);
    const double artifact = probability_not_somatic(nalod[j] / kLog10E, model->log_real_prior);
    const std::vector<int> mbq = getInfoInts(r, "MBQ");
    // The first MBQ entry is the Phred quality that sets the per-read error rate, with 30 standing
    // in when MBQ is absent. The clamp to 0..127 keeps the table index in range.
    const double e = mbq.empty() ? phredErrorProbabilities[30] : phredErrorProbabilities[std::min(std::max(mbq[0], 0), 127)];
    // P(X >= m) for X ~ Binomial(N, e).
    double p = 1;
    // The binomial tail equals the regularized incomplete beta I_e(m, N - m + 1), whose shapes
    // must be positive, hence the guards. With m = 0 the tail is 1 and p stays as set; e = 1
    // leaves it at 1 too. For N = 100 and e = 0.001, m = 3 gives about 0.00015.
    if (m > 0) {
        if (m > normalDepth || e == 0)
            p = 0;
        else if (e < 1)
            p = boost::math::ibeta(double(m), double(normalDepth - m + 1), e);
    }
    // More ALT reads in the normal than errors explain make the call a certain artifact: 0.00015
    // is below the default 0.001. Otherwise the probability drawn from NALOD stands.
    return std::vector<double>(n, p < pValue_ ? 1.0 : artifact);
}

// ------------------------------------------------------------------ slippage

PolymeraseSlippageRODoriro::PolymeraseSlippageRODoriro(const std::map<std::string, std::string>& params,
                                                       const RODoriroContext& ctx, const std::string& id)
    : Cloned(id, kArtifactCategory, false, "Alt allele likely arises from polymerase slippage in a tandem repeat"),
      tumor_(ctx.tumor_sample), minLength_(intParameter(params, "min_slippage_length", 8, 0)),
      rate_(doubleParameter(params, "slippage_rate", 0.1, 1)), clustering_(ctx.clustering) {}

std::vector<double> PolymeraseSlippageRODoriro::predict(const VariantGetter& r, const std::vector<unsigned char>&,
                                                        Locus) const {
    const SomaticClustering* model = clustering_.get();
    const VariantContext& v = *r.record;
    const size_t n = v.alts.size();
    const std::vector<int> rpa = getInfoInts(r, "RPA");
    std::string unit;
    if (const std::vector<std::string>* ru = infoValues(v, "RU"))
        for (size_t i = 0; i < ru->size(); ++i) unit += (i ? "," : "") + (*ru)[i];
    // Missing annotations give no verdict at all, while the returns of zeros further down are a
    // verdict of no slippage.
    if (rpa.empty() || unit.empty() || !model) return {};
    const std::vector<double> zeros(n, 0.0);
    // The REF repeat must span the minimum length and the first ALT must differ from it by exactly
    // one unit. RPA 5,4 with unit AT spans 10 bases and passes a minimum of 8; 3,2 spans 6 and 5,3
    // differs by two, so both give zeros. The size test has to come before rpa[1] is read.
    if (rpa.size() == 1 || int64_t(rpa[0]) * int64_t(unit.size()) < minLength_ ||
        std::llabs(int64_t(rpa[0]) - int64_t(rpa[1])) != 1)
        return zeros;
    const std::vector<int> ad = getFormatInts(r, tumor_, "AD", {});
    if (ad.size() < 2 || ad[0] < 0 || ad[1] < 0) return zeros;
    const int depth = depthOf(ad);
    // Every read not counted for REF is taken as ALT here, whereas the slippage term below uses
    // the first ALT's count alone.
    const double somatic = model->log_likelihood(depth - ad[0], depth);
    // Chance that the ALT fraction is at most the slippage rate, given the two counts and a flat
    // prior. One REF and one ALT read at rate 0.1 give 3 * 0.01 - 2 * 0.001 = 0.028.
    const double slippage = std::log(boost::math::ibeta(ad[1] + 1.0, ad[0] + 1.0, rate_));
    // A rate of 0, or a tail too small for a double, makes the logarithm -infinity; returning here
    // keeps it out of the difference below.
    if (slippage == -INFINITY) return zeros;
    const double value =
        probability_not_somatic(somatic - slippage, model->log_prior(v.alts[0].length - v.ref.length));
    return std::vector<double>(n, value);
}

void PolymeraseSlippageRODoriro::addHeaderLines(VCFHeader& header) const {
    KeyedRODoriro::addHeaderLines(header);
    header.addInfo("STRQ", "1", "Integer",
                   "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
}

void PolymeraseSlippageRODoriro::annotateRecord(const VariantGetter& r, VariantContext& out,
                                                const std::vector<double>& probs, double) const {
    if (!hasInfoValues(r, "RPA")) return;
    out.addInfof("STRQ", "%d", filterPhred(probs));
}

namespace {

const RODoriroParameter kNone[] = {{nullptr, 0, 0, nullptr}};
// The defaults 8 and 0.1 are written again in the filter's constructor, so a change has to be made
// in both places. The entry with a null name closes the table.
const RODoriroParameter kSlippage[] = {
    {"min_slippage_length", 1, 0, "Least length in bases of a short tandem repeat likely to have\npolymerase "
     "slippage", OPT_NUMBER, "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "8", OPT_TUNING},
    {"slippage_rate", 1, 0, "Slippage rate in such a repeat", OPT_NUMBER, "[0,1]", "0.1", OPT_TUNING},
    {nullptr, 0, 0, nullptr}};
// The default 0.001 is repeated in the constructor of NormalRODoriro and must agree with it.
const RODoriroParameter kNormalArtifact[] = {
    {"normal_p_value", 1, 0, "P-value of the normal's evidence below which a call is a normal\nartifact", OPT_NUMBER,
     "[0,1]", "0.001", OPT_TUNING},
    {nullptr, 0, 0, nullptr}};

TemplateRODoriroBuilder<TumorEvidenceRODoriro> weakEvidenceBuilder("weak_evidence", "Tumor Evidence Filter", kNone);
TemplateRODoriroBuilder<PolymeraseSlippageRODoriro> slippageBuilder("slippage", "Polymerase Slippage Filter",
                                                                    kSlippage);
TemplateRODoriroBuilder<NormalRODoriro> normalArtifactBuilder("normal_artifact", "Normal Artifact Filter",
                                                              kNormalArtifact);

}  // namespace
