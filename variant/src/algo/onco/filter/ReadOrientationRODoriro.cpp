// ROdoriro's read-orientation filter: the probability that a substitution is
// a read-orientation artifact, from the prior table OrientationBias fits and
// the tumor's per-orientation allele counts. Without a table it is inert.
#include <algorithm>
#include <cmath>
#include <memory>

#include "algo/onco/orientation/OrientationModel.h"
#include "algo/onco/filter/RODoriro.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// A symbolic allele is held as a single byte below 32, outside the printable range, so 'A' (65)
// never matches. The cast matters where char is signed: a byte of 128 or more would otherwise turn
// negative and pass the test.
bool isSymbolic(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < 32; }

// The constructor decides whether there is a model; predict then gives one probability per alt, or
// an empty vector for "no opinion", and annotate and siteFilters work from that vector.
class ReadOrientationRODoriro : public RODoriro {
public:
    ReadOrientationRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext& ctx,
                            const std::string& id)
        : id_(id), tumor_(ctx.tumor_sample) {
        auto it = p.find("orientation_priors");
        if (it == p.end()) return;
        auto model = std::make_shared<orientation::OrientationPriorModel>();
        model->loadPriorTable(it->second, tumor_);
        // Loading and setup both finish before the model moves into the pointer-to-const member,
        // so no method here can change it once clones share it.
        model->setupBetas();
        model_ = model;
    }

    // Clones share the model, which is only read after creation.
    std::unique_ptr<RODoriro> clone() const override { return std::make_unique<ReadOrientationRODoriro>(*this); }

    // Scores the alt with the highest TLOD, base by base, and hands the worst base's artifact
    // probability to all alts of the record. An empty result means the record could not be judged,
    // which differs from a score of 0.
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& reference,
                                Locus referenceStart) const override {
        if (!model_) return {};
        const VariantContext& v = *record.record;
        if (v.alts.empty() || v.alts[0].length == 0) return {};
        // One symbolic alt or one indel rules out the whole record, since the loop below pairs
        // each alt base with the reference base at the same offset.
        for (const Allele& alt : v.alts)
            if (isSymbolic(alt) || alt.length != v.ref.length) return {};
        if (v.alts.size() == 1 && std::equal(v.ref.bases, v.ref.bases + v.ref.length, v.alts[0].bases)) return {};
        const std::vector<double> tlod = getInfoDoubles(record, "TLOD", {});
        if (tlod.empty()) return {};
        // On a tie max_element picks the first allele. The check that follows guards v.alts[j]
        // against a TLOD list longer than the alts.
        const size_t j = size_t(std::max_element(tlod.begin(), tlod.end()) - tlod.begin());
        if (j >= v.alts.size()) return {};
        const std::vector<int> f1r2 = getFormatInts(record, tumor_, "F1R2", {});
        const std::vector<int> f2r1 = getFormatInts(record, tumor_, "F2R1", {});
        // Counts that stop short of the scored allele give no opinion.
        if (f1r2.size() <= j + 1 || f2r1.size() <= j + 1) return {};
        // Slot 0 of both count lists is the reference, so alt j sits at j + 1.
        const int a1 = f1r2[j + 1], a2 = f2r1[j + 1], r1 = f1r2[0], r2 = f2r1[0];
        const Allele& alt = v.alts[j];
        double value = 0;
        for (int32_t i = 0; i < alt.length; ++i) {
            const int64_t pos = int64_t(v.pos) + i;
            // A base needs a neighbour on both sides. With referenceStart 100 and 10 reference
            // bases, positions 101 to 108 qualify.
            if (!(int64_t(referenceStart) < pos && pos < int64_t(referenceStart) + int64_t(reference.size()) - 1))
                continue;
            const size_t at = size_t(pos - int64_t(referenceStart));
            const std::string context{char(reference[at - 1]), char(reference[at]), char(reference[at + 1])};
            if (context.find('N') != std::string::npos) continue;
            // A context absent from the table ends the scoring with no opinion, while an N or an
            // edge position merely skips that base.
            if (!model_->logPriors.count(context)) return {};
            const char altBase = alt.bases[i];
            const int s1 = orientation::f1r2State(altBase), s2 = orientation::f2r1State(altBase);
            if (s1 == orientation::kNoState || s2 == orientation::kNoState) continue;
            // The depth passed is reference plus the scored alt; reads of other alts are left out.
            const orientation::StateVector post =
                model_->posterior(context, altBase, a1 + a2, a1, r1 + r2 + a1 + a2, true);
            value = std::max({value, post[size_t(s1)], post[size_t(s2)]});
        }
        return std::vector<double>(v.alts.size(), value);
    }

    void addHeaderLines(VCFHeader& header) const override {
        header.addDef("FILTER", id_.c_str(), "Description",
                      "\"Orientation bias detected by the orientation bias mixture model\"", nullptr);
        header.addInfo("ROQ", "1", "Float",
                       "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
    }

    // ROQ is -10 log10(p), kept within 1 to 93: p = 0.001 gives 30, and p = 0.95 rounds to 0 and
    // is raised to 1. For p = 0, which also stands in for an empty vector, q is infinite and the
    // preset 93 stays.
    void annotate(VariantContext& out, const std::vector<double>& probs, double) const override {
        if (!model_) return;
        const double p = probs.empty() ? 0 : probs[0];
        const double q = -10 * std::log10(p);
        int value = 93;
        if (!(q > 93) && !std::isnan(q)) {
            value = int(std::round(q));
            if (value <= 0) value = 1;
        }
        out.addInfof("ROQ", "%d", value);
    }

    std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const override {
        return siteFilterFromFirst(probs, threshold, id_);
    }
    unsigned errorCategory() const override { return kArtifactCategory; }
    const std::string& id() const override { return id_; }

private:
    std::string id_;
    std::string tumor_;
    std::shared_ptr<const orientation::OrientationPriorModel> model_;
};

const RODoriroParameter kOrientation[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

TemplateRODoriroBuilder<ReadOrientationRODoriro> orientationBuilder("orientation", "Orientation Bias Filter",
                                                                    kOrientation);

}  // namespace
