/*
 * Fills a VariantContext with the site columns, the genotype and depth fields of each sample, and
 * the dbSNP identifier. initSite and initSamples both drop zero-length alts in the same way, so
 * the allele numbers written in GT agree with the alts listed. initSamples works in two passes:
 * the first calls genotypes into calledAlleleCounts, and the second counts depths for the samples
 * that got a call. The free functions beneath it find which base of a read lies on a position and
 * which allele a read supports.
 */
#include "algo/annotator/AnnotationContext.h"

#include "algo/vcall/genotype/GenotypeIndex.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VcfAlts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

// Returns a bit set over the alts: 1 for a single-base change, 2 for a change of length, 4 for a
// longer change of equal length, 8 for a '.' at either end, as VCF writes single breakends. Ref A
// with alts G and AT gives 1 | 2 = 3. Zero-length alts and alts equal to the reference add
// nothing, so 0 means no variation.
unsigned alleleVariantType(const Allele& ref, const std::vector<Allele>& alts) {
    unsigned t = 0;
    for (const Allele& a : alts) {
        if (a.length == 0) continue;
        if (a.length == ref.length && std::memcmp(a.bases, ref.bases, size_t(a.length)) == 0) continue;
        if (a.bases[0] == '.' || a.bases[a.length - 1] == '.') t |= 8;
        else if (a.length != ref.length) t |= 2;
        else if (a.length == 1) t |= 1;
        else t |= 4;
    }
    return t;
}

// Narrows the half-open window [begin, end) to the read's span, then cuts off bases beyond the far
// end of a short fragment, which would come from the adaptor.
void clipToAdaptorBoundary(const Read& r, Locus& begin, Locus& end) {
    if (begin < r.pos) begin = r.pos;
    if (end > r.end) end = r.end;
    const int32_t t = r.isize;
    if (t == 0 || t > 100) return;
    // Of paired, unmapped and mate-unmapped, only the paired bit may be set; the next test also
    // wants the two mates on opposite strands.
    if ((r.flag & 0xD) != 0x1) return;
    if (((r.flag >> 4) & 1) == ((r.flag >> 5) & 1)) return;
    if (!(r.flag & 0x10)) {
        if (int64_t(r.mpos) + t >= int64_t(r.pos)) {
            // A forward read at 1000 to 1100 with its mate at 1000 and isize 60 ends at 1060. The
            // sums are done in 64 bits so that they can't wrap.
            const int64_t lim = int64_t(r.pos) + std::llabs(int64_t(t));
            if (lim < int64_t(end)) end = Locus(lim);
        }
    } else {
        // On the reverse strand the fragment starts at the mate: a read at 1000 to 1100 with its
        // mate at 1040 begins at 1040.
        if (int64_t(r.mpos) + 1 < int64_t(r.end) && r.mpos >= 0 && Locus(r.mpos) > begin) begin = Locus(r.mpos);
    }
}

// Gives the offset in the read of the base aligned to position, or -1 when a gap, the read's
// limits or the adaptor cut leave none. An event covering 100 to 110 from offset 5 puts position
// 103 at offset 8.
int readOffsetAt(const Read& r, Locus position) {
    Read::AlignEvent ev;
    r.beginAlign(ev, 0, 0xFFFFFFFFu, Read::SNP);
    // Must come between beginAlign, which opens the window to everything, and the first nextAlign.
    clipToAdaptorBoundary(r, ev.wstart, ev.wend);
    while (r.nextAlign(ev)) {
        // Events come in reference order, so one that starts past the position means it fell in a
        // gap.
        if (ev.sloc > position) return -1;
        if (ev.eloc <= position) continue;
        return ev.soff + int(position - ev.sloc);
    }
    return -1;
}

// Returns 0 for no base, which callers must test before using the result.
uint8_t readBaseAt(const Read& r, Locus position) {
    const int off = readOffsetAt(r, position);
    return off < 0 ? 0 : r.getBases()[off];
}

// Names the best allele only if it leads the runner-up by more than 0.2: -1.0 against -1.5 gives
// the first, -1.0 against -1.15 gives -1. A null valid admits all alleles. A sole admitted allele
// with a finite value wins, since second stays at minus infinity.
int informativeAllele(const double* row, size_t nAlleles, const char* valid) {
    double best = -INFINITY, second = -INFINITY;
    int b = -1;
    for (size_t a = 0; a < nAlleles; ++a) {
        if (valid && !valid[a]) continue;
        if (b < 0 || row[a] > best) {
            if (b >= 0) second = std::max(second, best);
            best = row[a];
            b = int(a);
        } else {
            second = std::max(second, row[a]);
        }
    }
    return b >= 0 && best - second > 0.2 ? b : -1;
}

// Expects a context with no alts yet, as it appends to them. The end is one past the last
// reference base.
void AnnotationContext::initSite(VariantContext& vc) const {
    vc.chrom = contig ? contig : "";
    vc.pos = position;
    vc.end = position + ref->length;
    vc.ref = *ref;
    for (const Allele& a : *alts)
        if (a.length != 0) vc.alts.push_back(a);
    vc.qual = qual;
    if (variantType & 8) vc.addInfof("SVTYPE", "%s", "BND");
}

namespace {

bool isACGT(uint8_t b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// Ploidy 2 gives "./.", 1 gives "." and 0 an empty text.
std::string noCallText(int ploidy) {
    std::string s;
    for (int i = 0; i < ploidy; ++i) s += i ? "/." : ".";
    return s;
}

int sampleOf(const Read* r) { return r && r->rg ? r->rg->sampleIndex : -1; }

}  // namespace

// Alleles are numbered here with 0 for the reference and a for alts[a - 1], dropped ones included;
// outNum turns that into the number written out. With alts G, empty and T, T is allele 3 inside
// and 2 in the output.
void AnnotationContext::initSamples(VariantContext& vc) {
    const size_t nSamples = sampleNames->size();
    const int n = int(alts->size());
    const int nAll = n + 1;
    std::vector<char> valid(nAll, 1);
    std::vector<int> outNum(nAll, 0);
    int next = 0;
    for (int a = 0; a < nAll; ++a) {
        valid[a] = a == 0 || (*alts)[a - 1].length != 0;
        if (valid[a]) outNum[a] = next++;
    }
    // An entry left empty marks a sample without a call, and the depth pass skips it.
    calledAlleleCounts.assign(nSamples, std::vector<int>());
    // Wide accumulators: uncapped GQ differences of many samples must not wrap.
    int64_t gqCount = 0;
    double gqSum = 0, gqSumSq = 0;
    std::vector<int64_t> pls;
    GenotypeIndex gi(nAll, 0);
    std::string gt;

    // The text lives in gt, so the pointer returned holds only until the next call. Counts {1, 0,
    // 0, 1} with the second alt dropped build "/0/2", and the leading slash is then removed.
    auto gtText = [&](const std::vector<int>& counts) {
        gt.clear();
        for (int a = 0; a < nAll; ++a) {
            if (!valid[a]) continue;
            for (int c = 0; c < counts[a]; ++c) {
                gt += '/';
                gt += std::to_string(outNum[a]);
            }
        }
        if (!gt.empty()) gt.erase(0, 1);
        return gt.c_str();
    };

    for (size_t i = 0; i < nSamples; ++i) {
        const std::string& name = (*sampleNames)[i];
        const GenotypeLikelihoods& g = (*genotypeLikelihoods)[i];
        const int P = g.ploidy;
        const auto& L = g.likelihoods;
        if (L.empty()) {
            vc.addFormatf(name, "GT", "%s", noCallText(P).c_str());
            continue;
        }
        auto& counts = calledAlleleCounts[i];
        int64_t minPL = INT_MAX, second = INT_MAX;
        int64_t K = 0, S = 0;
        bool found = false;
        pls.clear();
        gi.reset(P);
        // gi and L advance together, also over skipped genotypes, because L is laid out in gi's
        // order.
        for (size_t gidx = 0; gi.index != -1 && gidx < L.size(); ++gidx, gi.next()) {
            bool ok = true;
            for (int a = 0; a < nAll; ++a)
                if (!valid[a] && gi.counts[a] > 0) ok = false;
            // A genotype that uses a dropped allele can't be written, so it takes no part in the
            // minimum, the sum or the PL list.
            if (!ok) continue;
            const double v = std::round(-10.0 * L[gidx]);
            int64_t pl;
            bool search = true;
            // Written as a negated test so that NaN lands here too. Such a genotype is listed at
            // INT_MAX but can't be called.
            if (!(v < 2147483647.0)) {
                pl = INT_MAX;
                search = false;
            } else if (!(v > -2147483648.0)) {
                pl = INT_MIN;
            } else {
                pl = int64_t(v);
            }
            if (search) {
                if (pl < minPL) {
                    second = std::min(second, minPL);
                    minPL = pl;
                    counts = gi.counts;
                    found = true;
                } else {
                    second = std::min(second, pl);
                }
            }
            pls.push_back(pl);
            ++K;
            S += pl;
        }
        // Dropping genotypes may have removed the best one, so the sum is measured again from the
        // new minimum: 30, 10 and 50 sum to 90, less 3 * 10 leaves 60. After this step, zero means
        // that all kept genotypes are equally likely.
        if (K < int64_t(L.size()) && found) S -= K * minPL;
        // At a variant site a zero sum favors no genotype, so the sample is a no-call; the counts
        // are cleared to keep the depth pass away from it.
        if (!found || (S == 0 && variantType != 0)) {
            counts.clear();
            vc.addFormatf(name, "GT", "%s", noCallText(P).c_str());
            continue;
        }
        if (S == 0) {
            vc.addFormatf(name, "GT", "%s", gtText(counts));
            continue;
        }
        // PL is shifted so that the best genotype has 0. Long lists are left out, except for
        // diploid samples with reads at hand.
        if (variantType != 0 && (K <= 100 || (P == 2 && (pileup || readClips))))
            for (int64_t pl : pls) vc.addFormat(name, "PL", long(pl - minPL));
        vc.addFormatf(name, "GT", "%s", gtText(counts));
        if (variantType != 0) {
            // The gap to the runner-up is capped at 99 in GQ but enters the mean and deviation
            // uncapped: a gap of 150 is written as 99 and summed as 150.
            const int64_t D = second - minPL;
            vc.addFormat(name, "GQ", int(std::min<int64_t>(D, 99)));
            ++gqCount;
            gqSum += double(D);
            gqSumSq += double(D) * double(D);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    gqMean = gqCount ? gqSum / double(gqCount) : nan;
    // Sample deviation with n - 1, so it is NaN below two values. Gaps 10 and 30 have mean 20, and
    // (1000 - 40 * 20) / 1 = 200 gives about 14.1.
    gqStdDev = gqCount > 1 ? std::sqrt((gqSumSq - gqSum * gqMean) / double(gqCount - 1)) : nan;

    // depths of the called samples
    std::vector<int> AD(nAll);
    uint8_t table[256];
    if (!readClips && pileup) {
        // Maps a read base to the allele that starts with it; 255 marks a base no allele starts
        // with.
        std::memset(table, 255, sizeof(table));
        if (ref->length > 0) table[uint8_t(ref->bases[0])] = 0;
        for (int a = 1; a <= n; ++a)
            if ((*alts)[a - 1].length > 0) table[uint8_t((*alts)[a - 1].bases[0])] = uint8_t(a);
    }
    for (size_t i = 0; i < nSamples; ++i) {
        if (calledAlleleCounts[i].empty()) continue;
        const std::string& name = (*sampleNames)[i];
        const int J = (*sampleReadGroupIndex)[i];
        const int P = (*genotypeLikelihoods)[i].ploidy;
        std::fill(AD.begin(), AD.end(), 0);
        int DP = 0;
        if (readClips) {
            // With clips there are three ways to count DP: with a pileup, a diploid sample counts
            // each of its clips and another ploidy only those with A, C, G or T at the site;
            // without a pileup only reads that clearly support an allele count.
            const bool dpByClip = !pileup || P == 2;
            const size_t rowLen = size_t(n) + 1;
            for (size_t r = 0; r < readClips->size(); ++r) {
                const Read* rd = (*readClips)[r].read;
                if (sampleOf(rd) != J) continue;
                if (pileup && dpByClip) DP += 1;
                if (!dpByClip && isACGT(readBaseAt(*rd, Locus(position)))) DP += 1;
                if (!alleleLikelihoods) continue;
                // Row r belongs to clip r and has one value per allele, dropped ones included. A
                // NaN in the first place rules the row out.
                const double* row = alleleLikelihoods + r * rowLen;
                if (std::isnan(row[0])) continue;
                const int bestIdx = informativeAllele(row, size_t(nAll), valid.data());
                if (bestIdx >= 0) {
                    AD[bestIdx] += 1;
                    if (!pileup) DP += 1;
                }
            }
        } else if (pileup) {
            for (const Read* rd : *pileup) {
                // Relies on the pileup being sorted by start: no later read can cover the
                // position.
                if (rd->pos > Locus(position)) break;
                if (rd->end <= Locus(position) || sampleOf(rd) != J) continue;
                const uint8_t b = readBaseAt(*rd, Locus(position));
                if (!b) continue;
                if (table[b] < nAll) AD[table[b]] += 1;
                if (isACGT(b)) DP += 1;
            }
        } else {
            // Without clips or a pileup there are no depths to write. All that is done is to turn
            // an existing PGT of a diploid sample with two copies of one alt into "1|1", so PGT
            // must have been added before this call.
            auto sit = vc.format.find(name);
            if (sit == vc.format.end()) continue;
            auto pit = sit->second.find("PGT");
            if (pit == sit->second.end() || pit->second.empty() || P != 2) continue;
            const auto& c = calledAlleleCounts[i];
            if (c[0] != 0) continue;
            for (int a = 1; a < nAll; ++a) {
                if (!valid[a]) continue;
                if (c[a] == 2) {
                    // The old value goes first so that the new one stands alone; the iterator is
                    // dead from here on, and the loop ends.
                    sit->second.erase(pit);
                    vc.addFormatf(name, "PGT", "%s", "1|1");
                    break;
                }
            }
            continue;
        }
        if (variantType != 0)
            for (int a = 0; a < nAll; ++a)
                if (valid[a]) vc.addFormat(name, "AD", AD[a]);
        vc.addFormat(name, "DP", DP);
    }
}

namespace {

// A view that owns nothing: the text it points to must outlive it.
struct AlleleText {
    const char* p;
    size_t n;
};

// Reduces a name in angle brackets to the single byte of its interned code, and leaves other text,
// or a name without a code, as it stands.
AlleleText symbolic(const char* p, size_t n) {
    if (n > 2 && p[0] == '<' && p[n - 1] == '>') {
        const char* code = internSymbolicAllele(p, n);
        if (code && *code) return {code, 1};
    }
    return {p, n};
}

// Compares alleles written against references of different length. Both must change the length
// equally and share their common prefix, and the longer one's extra tail must be plain reference.
// Record CAA to CA matches site CA to C: the prefix C agrees, and the leftover A equals the third
// base of CAA.
bool dbsnpMatch(AlleleText a, AlleleText refE, const Allele& s, const Allele& refS) {
    const int64_t la = int64_t(a.n), ls = s.length, lre = int64_t(refE.n), lrs = refS.length;
    if (la - ls != lre - lrs) return false;
    const int64_t m = std::min(la, ls);
    if (std::memcmp(a.p, s.bases, size_t(m)) != 0) return false;
    if (la > ls) return std::memcmp(a.p + ls, refE.p + lrs, size_t(la - ls)) == 0;
    if (la < ls) return std::memcmp(s.bases + la, refS.bases + lre, size_t(ls - la)) == 0;
    return true;
}

}  // namespace

void AnnotationContext::addDbsnp(VariantContext& vc, const std::vector<const VCFCache::Event*>& events) const {
    const VCFCache::Event* best = nullptr;
    int bestMatches = 0, bestUnmatched = 0;
    std::vector<AlleleText> evAlts;
    for (const VCFCache::Event* ev : events) {
        if (!ev) continue;
        // Needs events sorted by position, since the scan stops at the first one past the site.
        if (ev->pos > uint32_t(position)) break;
        if (ev->pos < uint32_t(position)) continue;
        const char* refText = ev->column(VCFCache::Event::REF);
        AlleleText refE = symbolic(refText, std::strlen(refText));
        evAlts.clear();
        thread_local VcfAlts list;
        // evAlts keeps pointers obtained from this list, so it must not be read again until the
        // matches are counted.
        list.read(*ev);
        for (size_t k = 0; k < list.listed(); ++k)
            if (list.isAllele(k)) evAlts.push_back(symbolic(list.text(k).data(), list.text(k).size()));
        int matches = 0, unmatched = 0;
        for (const AlleleText& a : evAlts) {
            bool any = false;
            for (const Allele& s : *alts) {
                if (s.length == 0) continue;
                if (dbsnpMatch(a, refE, s, *ref)) {
                    ++matches;
                    any = true;
                }
            }
            if (!any) ++unmatched;
        }
        if (matches == 0) continue;
        // Most matches win, then fewest unmatched alts, then the earlier event: of two records
        // with one match each, one without further alts beats one with two more.
        if (!best || matches > bestMatches || (matches == bestMatches && unmatched < bestUnmatched)) {
            best = ev;
            bestMatches = matches;
            bestUnmatched = unmatched;
        }
    }
    if (best) {
        vc.id = best->column(VCFCache::Event::ID);
        vc.setInfoFlag("DB", true);
    }
}
