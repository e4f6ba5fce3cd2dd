/*
 * Splits each sample's reads into unpaired long reads and paired short reads that were not
 * remapped, and reports allele depths and genotype likelihoods for each group separately. Both
 * annotators make two passes over the same per-read likelihood rows, long reads first, and share
 * the helpers that choose reads and valid alleles. They write nothing at pileup sites or when the
 * likelihoods or sample tables are absent. The test for remapped reads compares a read's alignment
 * with the one recorded in its XR tag and is also callable from elsewhere.
 */
#include "algo/annotator/HybridAnnotators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/bam/BamRecord.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/DataNumber.h"
#include "base/math/LogMath.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "readdata/vcf/VariantContext.h"

// True when the XR tag, read as contig,position,strand, names another contig or strand, or a
// position more than 300 bases outside the read. Unpaired reads and absent or malformed tags give
// false.
bool isRemappedRead(const Read& read) {
    if (!(read.flag & 0x1)) return false;
    const Read* r = &read;
    // A realigned read is traced back to its source, so the tag, contig, strand and position all
    // come from the same alignment.
    if (const RealignedRead* rr = dynamic_cast<const RealignedRead*>(r)) r = rr->sourceClip.read;
    const BAMRead* br = dynamic_cast<const BAMRead*>(r);
    if (!br) return false;
    const uint8_t* t = bam1_aux_find(&br->bam, "XR");
    if (!t || (*t != 'Z' && *t != 'H')) return false;
    // The value ends at its NUL, which must lie inside the record.
    const char* text = reinterpret_cast<const char*>(t + 1);
    const uint8_t* recEnd = br->bam.data + br->bam.data_len;
    const void* nul = std::memchr(text, 0, size_t(recEnd - (t + 1)));
    if (!nul) return false;
    const char* c1 = std::strchr(text, ',');
    const char* c2 = c1 ? std::strchr(c1 + 1, ',') : nullptr;
    if (!c2) return false;
    const char* contig = r->getContigName();
    // The lengths are compared first because strncmp over the tag's part alone would accept contig
    // chr10 for a tag that says chr1.
    if (!contig || std::strlen(contig) != size_t(c1 - text) || std::strncmp(contig, text, size_t(c1 - text)) != 0)
        return true;
    const bool reverse = (r->flag & 0x10) != 0;
    if ((c2[1] == '-') != reverse) return true;
    // The position read whole, as a malformed tag of another shape is: not a mate.
    const std::string posText(c1 + 1, size_t(c2 - c1 - 1));
    long p = 0;
    // The halved limits keep p + 300 from overflowing.
    if (readWholeInt<long>(posText.c_str(), LONG_MIN / 2, LONG_MAX / 2, &p) != NumberText::Ok) return false;
    // A read at 5100 to 5250 with p = 5000 is within reach and not remapped; with p = 4000, 4300 <
    // 5100 makes it remapped.
    return p + 300 < long(r->pos) || long(r->end) + 300 < p;
}

namespace {

const AnnotationKeyDef kHybridADKeys[] = {
    {2, "LAD", "R", "Integer", "\"Long read allele depth\""},
    {2, "SAD", "R", "Integer", "\"Short read allele depth\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKeyDef kHybridPLKeys[] = {
    {2, "LPL", "G", "Integer", "\"Long read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {2, "SPL", "G", "Integer", "\"Short read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Long reads are unpaired; short reads are paired and not remapped.
bool ofKind(const Read& r, bool longReads) {
    if (longReads) return !(r.flag & 0x1);
    return (r.flag & 0x1) && !isRemappedRead(r);
}

// Guards the pointers both annotators dereference; each calls it before anything else.
bool usable(const AnnotationContext& ctx) {
    return !ctx.pileup && ctx.readClips && ctx.alleleLikelihoods && ctx.alts && ctx.sampleNames &&
           ctx.sampleReadGroupIndex;
}

std::vector<char> validAlleles(const AnnotationContext& ctx) {
    std::vector<char> valid(ctx.alts->size() + 1, 1);
    for (size_t a = 1; a < valid.size(); ++a) valid[a] = (*ctx.alts)[a - 1].length != 0;
    return valid;
}

// A read without a read group belongs to no sample.
bool inSample(const Read& r, int J) { return r.rg && r.rg->sampleIndex == J; }

// Counts, for each called sample and read kind, the reads that clearly support each allele. A
// sample without reads of a kind still gets zeros at a variant site.
class HybridADAnnotator : public Annotator {
public:
    HybridADAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (!usable(ctx)) return;
        const std::vector<char> valid = validAlleles(ctx);
        const size_t nAll = valid.size();
        std::vector<int> counts(nAll);
        for (int pass = 0; pass < 2; ++pass) {
            const bool longReads = pass == 0;
            const char* key = longReads ? "LAD" : "SAD";
            for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
                if (s >= ctx.calledAlleleCounts.size() || ctx.calledAlleleCounts[s].empty()) continue;
                const int J = (*ctx.sampleReadGroupIndex)[s];
                std::fill(counts.begin(), counts.end(), 0);
                for (size_t r = 0; r < ctx.readClips->size(); ++r) {
                    const Read& rd = *(*ctx.readClips)[r].read;
                    if (!inSample(rd, J) || !ofKind(rd, longReads)) continue;
                    const double* row = ctx.alleleLikelihoods + r * nAll;
                    if (std::isnan(row[0])) continue;
                    // Passing the valid flags keeps empty alternates from winning a read or from
                    // making it ambiguous. A row of -1.0, -5.0 counts for allele 0; -1.0, -1.1
                    // differs by less than 0.2 and counts for none.
                    const int b = informativeAllele(row, nAll, valid.data());
                    if (b >= 0) ++counts[size_t(b)];
                }
                if (ctx.variantType == 0) continue;
                // One call per valid allele, in allele order, so the list has no entry for empty
                // alternates.
                for (size_t a = 0; a < nAll; ++a)
                    if (valid[a]) vc.addFormat((*ctx.sampleNames)[s], key, counts[a]);
            }
        }
    }
};

class HybridPLAnnotator : public Annotator {
public:
    HybridPLAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

// Multiplies per-read genotype likelihoods, as sums of logs, over the reads of one kind. Samples
// without a call are scored too, unlike in the depth annotator.
void HybridPLAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!usable(ctx) || !ctx.genotypeLikelihoods || ctx.genotypeLikelihoods->empty()) return;
    // The first sample's ploidy is used for all samples.
    const int P = (*ctx.genotypeLikelihoods)[0].ploidy;
    if (P <= 0 || ctx.variantType == 0) return;  // no genotype to score
    const std::vector<char> valid = validAlleles(ctx);
    const size_t nAll = valid.size();
    const int nAlleles = int(nAll);
    if (P != 2) {
        // C(m + P - 1, P) valid genotypes over the m valid alleles; decided
        // before any enumeration, which could be huge
        const int m = int(std::count(valid.begin(), valid.end(), 1));
        double count = 1;
        // Builds the binomial factor by factor and stops once it passes 100. Three alleles and
        // ploidy 4 go 3, 6, 10, 15 and continue; four alleles and ploidy 8 end above 100, and
        // nothing is written.
        for (int i = 1; i <= P && count <= 100; ++i) count = count * double(m - 1 + i) / double(i);
        if (count > 100) return;
    }
    // Genotype vectors in likelihood order, with their validity and, for
    // two copies, their alleles k <= j.
    std::vector<std::vector<int>> genotypes;
    std::vector<char> gValid;
    std::vector<std::pair<int, int>> pairs;
    for (GenotypeIndex gi(nAlleles, P); gi.index != -1; gi.next()) {
        genotypes.push_back(gi.counts);
        bool ok = true;
        int k = -1, j = -1;
        for (int a = 0; a < nAlleles; ++a) {
            if (!valid[size_t(a)] && gi.counts[size_t(a)] > 0) ok = false;
            // The first copy sets k and later ones set j, so 0/1 gives (0,1) and 1/1 gives (1,1).
            // The pairs are read only for ploidy 2.
            for (int c = 0; c < gi.counts[size_t(a)]; ++c) (k < 0 ? k : j) = a;
        }
        gValid.push_back(ok);
        pairs.emplace_back(k, j);
    }
    const double log10P = log10OfInt(P);
    std::vector<double> lik(genotypes.size());
    std::vector<long> pls;
    for (int pass = 0; pass < 2; ++pass) {
        const bool longReads = pass == 0;
        const char* key = longReads ? "LPL" : "SPL";
        for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
            const int J = (*ctx.sampleReadGroupIndex)[s];
            std::fill(lik.begin(), lik.end(), 0.0);
            for (size_t r = 0; r < ctx.readClips->size(); ++r) {
                const Read& rd = *(*ctx.readClips)[r].read;
                if (!inSample(rd, J) || !ofKind(rd, longReads)) continue;
                const double* row = ctx.alleleLikelihoods + r * nAll;
                if (std::isnan(row[0])) continue;
                for (size_t g = 0; g < genotypes.size(); ++g) {
                    const std::vector<int>& c = genotypes[g];
                    double v = -INFINITY;
                    if (P == 2) {
                        // Each copy is equally likely to be the read's source, hence the mean of
                        // two likelihoods. For a row of -0.1, -4.0, genotype 0/0 scores about -0.1
                        // and 0/1 about -0.4.
                        v = approxLog10Sum(row[pairs[g].second], row[pairs[g].first]) - log10P;
                    } else {
                        // General ploidy: each allele is weighted by its copy number, so 0/0/1
                        // gives (2*L0 + L1) / 3. The start value of -INFINITY is log10 of zero and
                        // adds nothing.
                        for (int a = 0; a < nAlleles; ++a)
                            if (c[size_t(a)] > 0) v = approxLog10Sum(v, log10OfInt(c[size_t(a)]) + row[a]);
                        v -= log10P;
                    }
                    lik[g] += v;
                }
            }
            // The maximum includes genotypes with empty alternates, so the best valid one may not
            // be at 0 yet; subtracting minPL later corrects that.
            const double mx = *std::max_element(lik.begin(), lik.end());
            pls.clear();
            long minPL = LONG_MAX, sum = 0;
            for (size_t g = 0; g < genotypes.size(); ++g) {
                if (!gValid[g]) continue;
                // Rounds to tenths of a log10 unit, which are whole PL steps: a difference of
                // -2.34 becomes -2.3 and then PL 23.
                const double x = std::round((lik[g] - mx) * -10) * -0.1;
                const double v = std::round(-10 * x);
                // NaN or out of range saturates at the int limits
                const long pl = !(v < double(INT_MAX)) ? INT_MAX : v <= double(INT_MIN) ? INT_MIN : long(v);
                pls.push_back(pl);
                minPL = std::min(minPL, pl);
            }
            for (long pl : pls) sum += pl - minPL;
            // All values equal, as with no reads of this kind, carries no information, so the key
            // is left out for the sample.
            if (sum == 0) continue;
            for (long pl : pls) vc.addFormat((*ctx.sampleNames)[s], key, pl - minPL);
        }
    }
}

class HybridADBuilder : public TemplateAnnotatorBuilder<HybridADAnnotator> {
public:
    using TemplateAnnotatorBuilder<HybridADAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override { return MedianRawData::create(key); }
};

class HybridPLBuilder : public TemplateAnnotatorBuilder<HybridPLAnnotator> {
public:
    using TemplateAnnotatorBuilder<HybridPLAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override { return MedianRawData::create(key); }
};

// Constructing these two enters their keys in the FORMAT registry before main.
HybridADBuilder hybridADBuilder(kHybridADKeys);
HybridPLBuilder hybridPLBuilder(kHybridPLKeys);

}  // namespace
