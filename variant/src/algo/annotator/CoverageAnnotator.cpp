// Depth and mapping-quality annotations of a called site: DP, UDP, MQ, QD,
// their allele-specific forms, and the raw values a joint run combines.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// MIN_DP is the one FORMAT row. The annotator defines it in the header but writes no value for it.
const AnnotationKeyDef kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "RAW_MQandDP", "2", "Integer", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Where a sample's depth came from. kADSum is final and stops reads from being counted on top of
// it; kCount means counted reads or the sample's DP field.
enum DepthKind { kUnset, kADSum, kCount };

// Collects depths and squared mapping qualities once, then writes them either as finished values
// or, in gvcf mode, as raw sums that can still be combined across records.
class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
    // Rewrites the key selection to suit the mode before the definitions are written. It has to
    // run before annotate, whose key checks read the same sets; a selected MQ, for example,
    // becomes RAW_MQandDP in gvcf mode.
    void addHeaderLines(VCFHeader& header) override {
        if (gvcf) {
            if (infoKeys.count("DP")) formatKeys.insert("MIN_DP");
            if (infoKeys.erase("MQ")) infoKeys.insert("RAW_MQandDP");
            if (infoKeys.erase("AS_MQ")) infoKeys.insert("AS_RAW_MQ");
        } else {
            if (formatKeys.erase("MIN_DP")) infoKeys.insert("QD");
            bool raw = infoKeys.erase("RAW_MQ") != 0;
            // The erase stands on the left of the || so that it runs even when RAW_MQ was found;
            // the other way round, short-circuiting would leave RAW_MQandDP selected.
            raw = infoKeys.erase("RAW_MQandDP") != 0 || raw;
            if (raw) infoKeys.insert("MQ");
            if (infoKeys.erase("AS_RAW_MQ")) infoKeys.insert("AS_MQ");
        }
        Annotator::addHeaderLines(header);
    }
};

// Our own text: the AD and DP values the caller formatted into the call.
long parseLong10(const std::string& s) { return strtol(s.c_str(), nullptr, 10); }

void CoverageAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.alts || !ctx.ref) return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<char> valid(nAll, 1);
    // An empty alternate is only flagged, not removed, so allele indices still match the columns
    // of the likelihood rows. Index 0, the reference, stays valid.
    for (size_t i = 1; i < nAll; ++i) valid[i] = (*ctx.alts)[i - 1].length != 0;
    const size_t ns = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    auto isCalled = [&](size_t s) { return s < ctx.calledAlleleCounts.size() && !ctx.calledAlleleCounts[s].empty(); };
    auto isVariant = [&](size_t s) {
        if (!isCalled(s)) return false;
        int ploidy = ctx.genotypeLikelihoods && s < ctx.genotypeLikelihoods->size()
                         ? (*ctx.genotypeLikelihoods)[s].ploidy
                         : 0;
        // A sample is variant unless all its copies are reference: with ploidy 2, counts 2,0 are
        // not variant and 1,1 are.
        return ctx.calledAlleleCounts[s][0] != ploidy;
    };

    // First depth source: the AD lists already in the record. adSum covers every called sample
    // that has AD, while depth and adVar take variant samples only.
    std::vector<long long> depth(ns, 0);
    std::vector<int> kind(ns, kUnset);
    std::vector<long long> adSum, adVar;
    long long varDepth = 0;
    for (size_t s = 0; s < ns; ++s) {
        if (!isCalled(s)) continue;
        auto sf = vc.format.find((*ctx.sampleNames)[s]);
        if (sf == vc.format.end()) continue;
        auto ad = sf->second.find("AD");
        if (ad == sf->second.end() || ad->second.empty()) continue;
        const std::vector<std::string>& v = ad->second;
        if (adSum.empty()) adSum.assign(v.size(), 0);
        // A longer list than the first one (malformed input) is cut.
        size_t n = std::min(v.size(), adSum.size());
        long long e = 0;
        for (size_t k = 0; k < n; ++k) {
            long x = parseLong10(v[k]);
            adSum[k] += x;
            e += x;
        }
        if (!isVariant(s)) continue;
        depth[s] = e;
        kind[s] = kADSum;
        // Needs at least two reads off the reference. AD 10,1 gives 11 > 11 and is left out; AD
        // 10,2 gives 12 > 11 and counts. Samples that fail still keep their depth for the QD
        // fallback.
        if (e > parseLong10(v[0]) + 1) {
            if (adVar.empty()) adVar.assign(adSum.size(), 0);
            for (size_t k = 0; k < n; ++k) adVar[k] += parseLong10(v[k]);
            varDepth += e;
        }
    }

    if (!adVar.empty() && !gvcf && hasInfoKey("AS_QD")) {
        const AlleleCountResult* acr = ctx.alleleCountResult;
        // m counts valid alternates only and indexes the AD sums, while i runs over all
        // alternates, so the two drift apart after an empty one.
        size_t m = 0;
        for (size_t i = 0; i + 1 < nAll; ++i) {
            if (!valid[i + 1]) continue;
            ++m;
            double l = 0;
            // The per-allele probability is used only when there are at least two of them;
            // otherwise the site-wide value stands in for each allele.
            if (acr) l = acr->log10ProbAbsent.size() >= 2 && i < acr->log10ProbAbsent.size() ? acr->log10ProbAbsent[i]
                                                                                          : acr->log10PosteriorOfZero;
            // The depth is reference plus this allele, without the other alternates. A log10
            // probability of -30 with 10 reference and 20 alternate reads gives 300 / 30 = 10.00.
            long long den = adVar[0] + (m < adVar.size() ? adVar[m] : 0);
            // No reads on the reference or this allele: no ratio, "." keeps the
            // per-allele list aligned.
            if (den > 0) setInfo(vc, "AS_QD", "%.2f", (-10 * l) / double(den));
            else setInfo(vc, "AS_QD", "%s", ".");
        }
    }

    long long dp = 0, udp = 0, count = 0, sumSq = 0;
    std::vector<long long> perAlleleSq(nAll, 0);
    const Locus pos = Locus(ctx.position);
    // Adds one read to its sample's depth. Reads without a known sample, samples that are not
    // variant and samples already settled by AD are left alone, so no depth is counted twice.
    auto countForSample = [&](const Read* r) {
        if (!r->rg || !ctx.readGroupSample) return;
        int idx = r->rg->sampleIndex;
        if (idx < 0 || size_t(idx) >= ctx.readGroupSample->size()) return;
        int s = (*ctx.readGroupSample)[size_t(idx)];
        if (s < 0 || size_t(s) >= ns || !isVariant(size_t(s)) || kind[size_t(s)] == kADSum) return;
        kind[size_t(s)] = kCount;
        depth[size_t(s)] += 1;
    };
    bool fromReads = true;
    if (ctx.pileup) {
        for (const Read* r : *ctx.pileup) {
            // Stopping here relies on the pileup being ordered by start position; in an unordered
            // list, later reads that cover the site would be missed.
            if (r->pos > pos) break;
            if (r->end <= pos) continue;
            // UDP is counted before the read is clipped to its fragment and DP after, so a read
            // whose base at the site lies beyond the fragment adds to UDP only.
            ++udp;
            Locus b = r->pos, e = r->end;
            clipToAdaptorBoundary(*r, b, e);
            if (pos < b || pos >= e) continue;
            // A mapping quality of 255 means "not available" in SAM, so the read counts in the
            // depth but not in the mean.
            if (r->mapq != 255) {
                ++count;
                sumSq += (long long)r->mapq * r->mapq;
            }
            ++dp;
            countForSample(r);
        }
        // With no usable read at the site, none of the remaining keys are written, not even UDP.
        if (dp == 0) return;
    } else if (ctx.readClips && ctx.alleleLikelihoods) {
        for (size_t i = 0; i < ctx.readClips->size(); ++i) {
            const Read* r = (*ctx.readClips)[i].read;
            if (r->pos <= pos && pos < r->end) ++udp;
            // Rows are nAll wide and in the order of readClips, so row i belongs to clip i.
            const double* row = ctx.alleleLikelihoods + i * nAll;
            if (std::isnan(row[0])) {
                // The first entry marks the whole row. A NaN without the sign bit drops the read
                // from DP and MQ; with the sign bit set, the read still counts in both but
                // supports no allele.
                if (!std::signbit(row[0])) continue;
                if (r->mapq != 255) {
                    ++count;
                    sumSq += (long long)r->mapq * r->mapq;
                }
            } else if (r->mapq != 255) {
                ++count;
                long long sq = (long long)r->mapq * r->mapq;
                sumSq += sq;
                // All alleles compete here, empty ones included; a read won by an empty alternate
                // adds to no allele's sum.
                const int bi = informativeAllele(row, nAll, nullptr);
                if (bi >= 0 && valid[size_t(bi)]) perAlleleSq[size_t(bi)] += sq;
            }
            ++dp;
            countForSample(r);
        }
    } else {
        // Neither reads nor likelihoods: the values come from what the record already carries, and
        // its existing DP and UDP are left as they are.
        fromReads = false;
        auto rawMQ = vc.info.find("RAW_MQandDP");
        if (hasInfoKey("MQ") && rawMQ != vc.info.end() && !rawMQ->second.empty()) {
            auto mq = vc.info.find("MQ");
            if (mq == vc.info.end() || mq->second.empty()) vc.info["MQ"] = rawMQ->second;
        }
        // The raw keys are erased whether or not they were used, so the input's raw text does not
        // stay in the record.
        vc.info.erase("RAW_MQandDP");
        auto asRaw = vc.info.find("AS_RAW_MQ");
        if (hasInfoKey("AS_MQ") && asRaw != vc.info.end() && !asRaw->second.empty()) {
            ASSumRawData<double> raw("AS_RAW_MQ", 1);
            std::vector<int> map(nAll);
            // Identity map: the text is taken to list the alleles in this record's own order.
            for (size_t i = 0; i < nAll; ++i) map[i] = int(i);
            const std::string& t = asRaw->second[0];
            raw.accumulate(map, t.data(), t.size());  // a refused tail counts 0
            for (size_t k = 0; k < nAll && k < raw.values.size(); ++k) perAlleleSq[k] = std::lround(raw.values[k]);
        }
        vc.info.erase("AS_RAW_MQ");
        for (size_t s = 0; s < ns; ++s) {
            auto sf = vc.format.find((*ctx.sampleNames)[s]);
            if (sf == vc.format.end()) continue;
            // A variant sample without a usable AD list falls back to its DP field.
            if (isVariant(s) && kind[s] != kADSum) {
                auto d = sf->second.find("DP");
                if (d != sf->second.end() && !d->second.empty()) {
                    depth[s] = parseLong10(d->second[0]);
                    kind[s] = kCount;
                }
            }
            sf->second.erase("MIN_DP");
        }
    }

    if (fromReads) {
        setInfo(vc, "UDP", "%lld", udp);
        setInfo(vc, "DP", "%lld", dp);
    }
    if (!gvcf) {
        // Root mean square: qualities 60, 60 and 0 give sqrt(7200 / 3) = 48.99. When no read had a
        // known quality, 0.00 is written.
        if (fromReads) setInfo(vc, "MQ", "%.2f", count ? std::sqrt(double(sumSq) / double(count)) : 0.0);
        if (!adSum.empty() && hasInfoKey("AS_MQ")) {
            size_t m = 0;
            for (size_t a = 1; a < nAll; ++a) {
                if (!valid[a]) continue;
                ++m;
                // The divisor is the allele's AD summed over called samples, not a count of the
                // reads behind the squares. An allele with no AD gets 0.00 instead of a division
                // by zero.
                long long den = m < adSum.size() ? adSum[m] : 0;
                setInfo(vc, "AS_MQ", "%.2f", den ? std::sqrt(double(perAlleleSq[a]) / double(den)) : 0.0);
            }
        }
    } else {
        // Without reads there is no sum to hand on: a count of -1 would
        // lower a later merge, so nothing is written then.
        if (fromReads) setInfo(vc, "RAW_MQandDP", "%lld,%lld", sumSq, count);
        // One sum per valid allele, reference first, joined by '|', such as 3600.000|7200.000.
        if (hasInfoKey("AS_RAW_MQ")) {
            std::string text;
            char buf[40];
            for (size_t a = 0; a < nAll; ++a) {
                if (!valid[a]) continue;
                snprintf(buf, sizeof buf, "%.3f", double(perAlleleSq[a]));
                if (!text.empty()) text += '|';
                text += buf;
            }
            setInfo(vc, "AS_RAW_MQ", "%s", text.c_str());
        }
    }

    // QD prefers the depth of samples with clear alternate support; only when there are none does
    // it sum the depths of all variant samples.
    long long d = varDepth;
    if (d == 0)
        for (size_t s = 0; s < ns; ++s) d += depth[s];
    if (d > 0 && ctx.variantType != 0) {
        // Divisor that scales QD down for long events; it stays 1 for pure SNP sites and unless
        // both pileup and readClips are present.
        double u = 1;
        if (ctx.variantType != 1 && ctx.pileup && ctx.readClips) {
            long long total = 0, weighted = 0;
            for (size_t a = 1; a < nAll; ++a) {
                if (!valid[a]) continue;
                long long da = 0;
                for (size_t s = 0; s < ns; ++s)
                    if (isCalled(s) && a < ctx.calledAlleleCounts[s].size()) da += ctx.calledAlleleCounts[s][a];
                const Allele& alt = (*ctx.alts)[a - 1];
                // Size of the change: the length difference or, for equal lengths, the number of
                // mismatching bases.
                long long sa = std::llabs((long long)ctx.ref->length - alt.length);
                if (sa == 0)
                    for (int k = 0; k < alt.length; ++k) sa += ctx.ref->bases[k] != alt.bases[k];
                total += da;
                weighted += da * sa;
            }
            // Mean size per called copy, divided by 3 and never below 1. A 12-base deletion called
            // on two copies gives 24 / 2 / 3 = 4, so quality 400 at depth 20 yields 400 / 80 =
            // 5.00.
            if (total != 0) u = std::max(1.0, double(weighted) / double(total) / 3);
        }
        setInfo(vc, "QD", "%.2f", ctx.qual / (double(d) * u));
    }
}

class CoverageBuilder : public TemplateAnnotatorBuilder<CoverageAnnotator> {
public:
    using TemplateAnnotatorBuilder<CoverageAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        std::string k(key);
        if (k == "DP" || k == "UDP") return std::make_unique<SumRawData>(key);
        // Null tells the caller that this key has no accumulator. Keys not named in this function,
        // such as AS_MQ and MIN_DP, go to MedianRawData.
        if (k == "MQ" || k == "RAW_MQ" || k == "QD" || k == "AS_QD") return nullptr;
        if (k == "RAW_MQandDP") return std::make_unique<RMSRawData<long>>(key);
        if (k == "AS_RAW_MQ") return std::make_unique<ASSumRawData<double>>(key, 1);
        return MedianRawData::create(key);
    }
};

// Its constructor enters the builder in the registries during static initialisation.
CoverageBuilder coverageBuilder(kCoverageKeys);

}  // namespace
