// The final stage of the TNsnv engine: mate resolution, counts, the LODs,
// powers and failure reasons of every alternate base at a surviving
// position, and the call-stats line and VCF record of the chosen allele.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/onco/stats/PirStats.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/vcall/BaseLikelihoodTable.h"
#include "base/Exception.h"
#include "readdata/vcf/VcfNumber.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"

namespace {

// A name's index is its bit number in the reasons field, so the order must match the literals set
// in callPosition: 0x40 is bit 6, clustered_read_position, and kTriallelic, 0x800, is bit 11, the
// last name.
const char* const kReasonNames[] = {
    "fstar_tumor_lod", "nearby_gap_events", "possible_contamination", "germline_risk",
    "normal_lod", "alt_allele_in_normal", "clustered_read_position", "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals",
    "triallelic_site",
};
constexpr int kReasonCount = int(sizeof kReasonNames / sizeof kReasonNames[0]);
constexpr uint32_t kTriallelic = 0x800;
// These masks are tested as (flags & mask) == mask, so an entry needs all the bits at once.
constexpr uint32_t kFinalMask = kPileupMateKept | kPileupQualPass | kPileupMapqPositive | kPileupAligned;
constexpr uint32_t kCleanMask = kFinalMask | kPileupClean;
// Leaves out kPileupMateKept, so both mates of an overlapping pair count in the strand tallies,
// whereas the two masks above take only the entry kept by resolveOverlappingMates.
constexpr uint32_t kStrandMask = kPileupQualPass | kPileupMapqPositive | kPileupClean | kPileupAligned;

// Index of the genotype {x, y} in the ten-genotype order.
int genotypeIndex(int x, int y) {
    if (x > y) std::swap(x, y);
    // Triangular numbering with the larger base code as the row: {0,2} gives 2*3/2+0 = 3 and {3,3}
    // gives 9. The swap above makes the result independent of argument order.
    return y * (y + 1) / 2 + x;
}

// Joins the names of the set bits in ascending bit order: 0x41 with "," gives
// "fstar_tumor_lod,clustered_read_position". No bits give an empty string, and callers choose the
// text for that case.
std::string reasonText(uint32_t reasons, const char* sep) {
    std::string out;
    for (int b = 0; b < kReasonCount; ++b) {
        if (!(reasons & (1u << b))) continue;
        if (!out.empty()) out += sep;
        out += kReasonNames[b];
    }
    return out;
}

}  // namespace

// log10(10^a + 10^b): the plain sum where it is a normal number, else the
// shifted form, so that deep pileups give neither infinities nor a wrong max.
double tnsnvLog10SumPair(double a, double b) {
    // With a = b = -400 both powers underflow to 0, which is not a normal number, so the shifted
    // form runs: -400 + log10(1 + 1) = -399.699.
    const double plain = std::pow(10.0, a) + std::pow(10.0, b);
    if (std::isnormal(plain) && std::isfinite(plain)) return std::log10(plain);
    const double m = std::max(a, b);
    // An infinite maximum must return here, because a - m would otherwise be infinity minus
    // infinity, which is NaN.
    if (std::isinf(m)) return m;
    return m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
}

// The sum of the integers of the AC key of a panel record's INFO, or 0;
// "." counts 0, a value that is no whole count goes to *bad.
int tnsnvObservedInNormals(const char* info, std::optional<std::string>* bad) {
    if (!info) return 0;
    const char* p = info;
    while (*p) {
        // Tested only at the start of a semicolon-separated field, since the skip below moves past
        // the next ';'. A key such as MAC= therefore does not match. "DB;AC=1,2" gives 3.
        if (p[0] == 'A' && p[1] == 'C' && p[2] == '=') {
            p += 3;
            int sum = 0;
            for (;;) {
                const size_t n = strcspn(p, ",;");
                int v = 0;
                const VcfNumber read = readVcfInt<int>(p, n, 0, INT_MAX, &v);
                // Saturates at INT_MAX instead of overflowing. The bound is checked by
                // subtraction, so the test itself cannot overflow either.
                if (read == VcfNumber::Ok) sum = v > INT_MAX - sum ? INT_MAX : sum + v;
                else if (read != VcfNumber::Missing) {
                    // The offending text is copied out so that writeCallStats can name it in its
                    // exception. The sum gathered so far is dropped.
                    if (bad) *bad = std::string(p, n);
                    return 0;
                }
                p += n;
                if (*p != ',') break;
                ++p;
            }
            return sum;
        }
        while (*p && *p != ';') ++p;
        if (*p == ';') ++p;
    }
    return 0;
}

// Leaves at most one entry per read name with kPileupMateKept. remembered_ maps the name to the
// index of the entry currently kept, so the pile must not be reordered while this runs. For equal
// bases the higher quality wins and a tie keeps the earlier entry. For different bases, disagree
// chooses between dropping both and favouring the one that differs from the reference.
void TNsnv::Engine::resolveOverlappingMates(std::vector<PileupEntry>& pileup, int ref, bool disagree) {
    remembered_.clear();
    for (PileupEntry& e : pileup) e.flags |= kPileupMateKept;
    // An entry without an aligned base gets code 4, so two such mates agree with each other and
    // differ from every real base.
    auto baseOf = [](const PileupEntry& e) { return (e.flags & kPileupAligned) ? int(e.base) : 4; };
    for (size_t i = 0; i < pileup.size(); ++i) {
        PileupEntry& cur = pileup[i];
        auto ins = remembered_.emplace(cur.read->qname, i);
        if (ins.second) continue;
        PileupEntry& old = pileup[ins.first->second];
        const int bo = baseOf(old), bc = baseOf(cur);
        if (bo == bc) {
            if (cur.qual > old.qual) {
                // The map must follow the winner, or a further entry of the same name would be
                // compared with one already dropped.
                old.flags &= ~kPileupMateKept;
                ins.first->second = i;
            } else {
                cur.flags &= ~kPileupMateKept;
            }
        } else if (!disagree) {
            old.flags &= ~kPileupMateKept;
            cur.flags &= ~kPileupMateKept;
            // With both entries dropped the name is forgotten, so a later entry of that name
            // starts afresh and stays kept.
            remembered_.erase(ins.first);
        } else if (bc == ref) {
            cur.flags &= ~kPileupMateKept;
        } else {
            // The current entry is not reference here, so it replaces the older one even when that
            // one is also an alternate base.
            old.flags &= ~kPileupMateKept;
            ins.first->second = i;
        }
    }
}

// Needs the depths that callPosition recounts into c.stats, so it must run after that counting.
// The power depends on the position and not on the allele.
void TNsnv::Engine::computePowers(TNsnvLocusCall& c) const {
    const TNsnv& a = owner_;
    const TNsnvLocusStats& s = c.stats;
    // The depths are 64-bit while the clamped value is an int, so a huge depth is capped rather
    // than wrapped to a negative number.
    const int td = int(std::min<uint64_t>(s.tumorDepth, INT32_MAX));
    const int nd = int(std::min<uint64_t>(s.normalDepth, INT32_MAX));
    c.tumorPower = a.tumorPower.getPower(td);
    c.normalPowerNoSnp = a.normalPowerNoSnp.getPower(nd);
    c.normalPowerDbsnp = a.normalPowerDbsnp.getPower(nd);
    // A site known to both dbSNP and COSMIC is treated like a novel one and uses the no-SNP power.
    const bool dbsnpOnly = (s.flags & kSiteDbsnp) && !(s.flags & kSiteCosmic);
    c.normalPower = dbsnpOnly ? c.normalPowerDbsnp : c.normalPowerNoSnp;
    // With a matched normal both samples must have power, so the two multiply: 0.9 and 0.8 give
    // 0.72.
    c.power = a.hasNormal() ? c.tumorPower * c.normalPower : c.tumorPower;
}

void TNsnv::Engine::callLoci() {
    // One object serves all positions. callPosition resets it before filling it, so nothing
    // carries over.
    TNsnvLocusCall call;
    for (size_t i = 0; i < stats_.size(); ++i) {
        if (skip_[i] != 0) continue;
        callPosition(i, call);
    }
}

// Works in a fixed order: keep one mate per pair, recount the depths, sort the tumor pile, build
// the sums shared by all alleles, then test each alternate base and gather its reasons. At the end
// it writes every surviving allele or only the best one. Both piles are changed in place, by flags
// and, for the tumor, by order.
void TNsnv::Engine::callPosition(size_t index, TNsnvLocusCall& c) {
    const TNsnv& a = owner_;
    const TNsnvTables& tables = *a.tables;
    // The piles are stored by compact slot, not by position index, so active2_ translates between
    // them.
    const size_t k = active2_[index];
    std::vector<PileupEntry>& tp = tumorPile_[k];
    std::vector<PileupEntry>& np = normalPile_[k];
    const TNsnvLocusStats& ls = stats_[index];
    const int r = kBaseCode[uint8_t(ls.ref)];
    const uint32_t pos = ls.position;
    const double f = a.contaminationFrac;

    // The normal always gets true, so a disagreeing pair there still leaves its non-reference base
    // as evidence. In the tumor that happens only with detectPon; otherwise such a pair is dropped
    // whole.
    resolveOverlappingMates(tp, r, a.detectPon);
    resolveOverlappingMates(np, r, true);

    c = TNsnvLocusCall();
    c.stats = ls;
    // The copied depths are cleared and counted again from mate-resolved entries, while the site
    // flags, dbSNP id and panel record are kept.
    c.stats.tumorDepth = c.stats.normalDepth = c.stats.tumorQ20 = c.stats.normalQ20 = 0;
    for (int x = 0; x < 4; ++x) {
        c.allele[x].status = ls.status[x];
        c.allele[x].tumorF = ls.fraction[x];
        c.allele[x].initTumorLod = ls.initLod[x];
        c.allele[x].alt = "ACGT"[x];
    }
    for (const PileupEntry& e : tp) {
        if (!(e.flags & kPileupMateKept)) continue;
        if (e.flags & kPileupNearInsertion) ++c.insCount;
        // An entry with no aligned base counts as a deletion here. This runs before any quality
        // filter, so low-quality entries count too.
        if (!(e.flags & kPileupAligned) || (e.flags & kPileupNearDeletion)) ++c.delCount;
    }
    // Allele counts and quality sums per sample from the kept, aligned,
    // quality-passing entries.
    uint64_t tCount[4] = {0, 0, 0, 0}, tSum[4] = {0, 0, 0, 0}, nCount[4] = {0, 0, 0, 0}, nSum[4] = {0, 0, 0, 0};
    // Side 1 is the normal and side 0 the tumor. The same index is used for aligned, qualPass,
    // mapq0 and noisy, and again by writeVcfRecord.
    for (int side = 1; side >= 0; --side) {
        const std::vector<PileupEntry>& pile = side ? np : tp;
        for (const PileupEntry& e : pile) {
            if ((e.flags & (kPileupMateKept | kPileupAligned)) != (kPileupMateKept | kPileupAligned)) continue;
            ++c.aligned[side];
            if (!(e.flags & kPileupQualPass)) continue;
            ++c.qualPass[side];
            // totalReads and mapq0Reads pool both samples, so the 0x100 reason judges the position
            // as a whole.
            ++c.totalReads;
            if (e.read->mapq == 0) {
                ++c.mapq0[side];
                ++c.mapq0Reads;
            }
            if (side) {
                ++nCount[e.base];
                // Normal counts take every quality-passing base whatever its mapping quality,
                // while tumor counts also need mapq above 0 and quality above 13.
                nSum[e.base] += e.qual;
            } else if (e.read->mapq > 0 && e.qual > 13) {
                ++tCount[e.base];
                tSum[e.base] += e.qual;
            }
            if (!(e.flags & kPileupMapqPositive)) continue;
            if (side) {
                ++c.stats.normalDepth;
                if (e.qual >= 20) ++c.stats.normalQ20;
            } else {
                ++c.stats.tumorDepth;
                if (e.qual >= 20) ++c.stats.tumorQ20;
            }
            if (!(e.flags & kPileupClean)) ++c.noisy[side];
        }
    }
    // Puts the best qualities first. The contaminant LOD below depends on this order when it picks
    // which alternate reads to attribute to contamination.
    std::stable_sort(tp.begin(), tp.end(), [](const PileupEntry& x, const PileupEntry& y) {
        if (x.qual != y.qual) return x.qual > y.qual;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
    });
    uint64_t t = 0;
    for (const PileupEntry& e : tp)
        if ((e.flags & kFinalMask) == kFinalMask) ++t;

    // Genotype sums of the normal and of the clean tumor pileup do not
    // depend on the allele.
    double normalSums[kDiploidGenotypes] = {0};
    // Mapping quality is not required here, unlike for the clean tumor sums, so normal entries
    // with mapq 0 also feed the normal LOD.
    for (const PileupEntry& e : np)
        if ((e.flags & (kPileupMateKept | kPileupQualPass | kPileupAligned)) ==
            (kPileupMateKept | kPileupQualPass | kPileupAligned))
            a.germlineModel.addObservation(r, e.base, e.qual, normalSums);
    double cleanSums[kDiploidGenotypes] = {0};
    uint64_t cleanDepth = 0, cleanCount[4] = {0, 0, 0, 0}, cleanSum[4] = {0, 0, 0, 0};
    uint64_t fwdCount[4] = {0, 0, 0, 0}, revCount[4] = {0, 0, 0, 0}, fwdDepth = 0, revDepth = 0;
    for (const PileupEntry& e : tp) {
        if ((e.flags & kCleanMask) == kCleanMask) {
            a.germlineModel.addObservation(r, e.base, e.qual, cleanSums);
            ++cleanDepth;
            ++cleanCount[e.base];
            cleanSum[e.base] += e.qual;
        }
        if ((e.flags & kStrandMask) == kStrandMask) {
            if (e.flags & kPileupForward) {
                ++fwdDepth;
                ++fwdCount[e.base];
            } else if (e.flags & kPileupReverse) {
                ++revDepth;
                ++revCount[e.base];
            }
        }
    }
    size_t bestNormal = 0;
    // On equal sums the later genotype wins. With no usable normal entry all sums are 0, so the
    // last index is chosen.
    for (size_t g = 1; g < kDiploidGenotypes; ++g)
        if (normalSums[g] >= normalSums[bestNormal]) bestNormal = g;

    PirStats forward, reverse;
    std::vector<double> contamSums(kDiploidGenotypes);
    for (int x = 0; x < 4; ++x) {
        TNsnvAlleleCall& ac = c.allele[x];
        if (x == r) continue;
        // The low-fraction and low-LOD verdicts came from counts made before mates were resolved,
        // so they are cleared and judged again. Any other status still excludes the allele.
        ac.status &= ~(kStatusLowFraction | kStatusLowLod);
        if (ac.status != 0) continue;
        uint64_t na = 0, nr = 0;
        for (const PileupEntry& e : tp) {
            if ((e.flags & kFinalMask) != kFinalMask) continue;
            if (e.base == x) ++na;
            else if (e.base == r) ++nr;
        }
        // Under outAllLocus none of these early exits is taken, so the code below must cope with
        // zero counts, hence the guarded divisions.
        if (na + nr == 0 && !a.outAllLocus) {
            ac.status = kStatusLowFraction;
            continue;
        }
        // Only the alternate and reference bases count: 3 alternate, 27 reference and 2 of a third
        // base give 0.1.
        ac.tumorF = na + nr ? double(na) / double(na + nr) : 0;
        if (ac.tumorF < a.minTumorAlleleFrac && !a.outAllLocus) {
            ac.status = kStatusLowFraction;
            continue;
        }
        const double lod = calcFstarLod(tp, kFinalMask, r, x, ac.tumorF, tables);
        if (lod < a.minInitTumorLod && !a.outAllLocus) {
            ac.status = kStatusLowLod;
            continue;
        }
        if (tCount[x] == 0 && !a.outAllLocus) {
            ac.status = kStatusNoGoodAltRead;
            continue;
        }
        // Contaminant LOD: the first k alt reads (best qualities first) are
        // explained by contamination, the rest are read as reference.
        {
            // The number of alternate reads contamination could supply, rounded down: 120 entries
            // at a fraction of 0.02 give 2.4, so 2.
            const uint64_t kc = uint64_t(double(t) * f);
            std::fill(contamSums.begin(), contamSums.end(), 0.0);
            std::unique_ptr<VarAlleleDiploidModel> own;
            const DiploidLikelihoodModel* model = &a.contaminantModel;
            // When the assumed contamination exceeds the observed fraction, the shared model is
            // replaced by one built with the observed fraction. own keeps it alive for the loop.
            if (f > ac.tumorF) {
                own = std::make_unique<VarAlleleDiploidModel>(ac.tumorF, 0.0);
                model = own.get();
            }
            uint64_t seen = 0;
            for (const PileupEntry& e : tp) {
                if ((e.flags & kFinalMask) != kFinalMask) continue;
                int b = e.base;
                // seen advances only on alternate bases because of the short circuit. With kc = 2
                // the third and later alternate entries are scored as reference but keep their
                // quality.
                if (b == x && seen++ >= kc) b = r;
                model->addObservation(r, b, e.qual, contamSums.data());
            }
            ac.contaminantLod = contamSums[size_t(genotypeIndex(r, x))] - contamSums[size_t(genotypeIndex(r, r))];
        }
        ac.normalAlt = nCount[x];
        ac.normalRef = nCount[r];
        ac.normalAltSum = nSum[x];
        ac.normalRefSum = nSum[r];
        ac.normalF = ac.normalAlt ? double(ac.normalAlt) / double(ac.normalAlt + ac.normalRef) : 0;
        // The fraction is raised to a configured floor, so both the 0x20 test and the printed
        // value may exceed the raw ratio.
        if (ac.normalF < a.minNormalAlleleFrac) ac.normalF = a.minNormalAlleleFrac;
        ac.normalBestGt = bestNormal;
        const double nrr = normalSums[genotypeIndex(r, r)];
        // Positive values favour homozygous reference in the normal. The tumor LOD below has the
        // opposite sign, so there a positive value favours the alternate.
        ac.initNormalLod = nrr - tnsnvLog10SumPair(normalSums[genotypeIndex(r, x)], normalSums[genotypeIndex(x, x)]);
        ac.initTumorLod = tnsnvLog10SumPair(cleanSums[genotypeIndex(r, x)], cleanSums[genotypeIndex(x, x)]) -
                          cleanSums[genotypeIndex(r, r)];
        ac.tumorDepth = cleanDepth;
        if (cleanDepth == 0 && !a.outAllLocus) {
            ac.status = kStatusNoCleanRead;
            continue;
        }
        ac.altCount = cleanCount[x];
        ac.refCount = cleanCount[r];
        ac.altSum = cleanSum[x];
        ac.refSum = cleanSum[r];
        // Replaces the earlier fraction with one over clean entries only. The fstar LOD and both
        // strand powers use this value, so it must be set before them.
        ac.tumorF = ac.altCount ? double(ac.altCount) / double(ac.altCount + ac.refCount) : 0;
        ac.forwardF = fwdCount[x] ? double(fwdCount[x]) / double(fwdCount[x] + fwdCount[r]) : 0;
        ac.reverseF = revCount[x] ? double(revCount[x]) / double(revCount[x] + revCount[r]) : 0;
        ac.fstarLod = calcFstarLod(tp, kFstarMaskBoth, r, x, ac.tumorF, tables);
        ac.forwardLod = calcFstarLod(tp, kFstarMaskForward, r, x, ac.forwardF, tables);
        ac.reverseLod = calcFstarLod(tp, kFstarMaskReverse, r, x, ac.reverseF, tables);
        ac.fwdRef = fwdCount[r];
        ac.revRef = revCount[r];
        ac.fwdAlt = fwdCount[x];
        ac.revAlt = revCount[x];
        // powerPositive comes from the reverse depth and powerNegative from the forward depth. The
        // 0x80 test pairs them the same way, with reverseLod and forwardLod, so a change must be
        // made in both places.
        ac.powerPositive = a.strandPower.calcPower(int(std::min<uint64_t>(revDepth, INT32_MAX)), ac.tumorF);
        ac.powerNegative = a.strandPower.calcPower(int(std::min<uint64_t>(fwdDepth, INT32_MAX)), ac.tumorF);
        forward = PirStats();
        reverse = PirStats();
        for (const PileupEntry& e : tp) {
            if ((e.flags & kCleanMask) != kCleanMask) continue;
            if (e.base == r) ac.refMaxMapq = std::max(ac.refMaxMapq, e.read->mapq);
            if (e.base != x) continue;
            ac.altMaxMapq = std::max(ac.altMaxMapq, e.read->mapq);
            // Distances from the alternate base to both ends of the read, with end exclusive:
            // position 105 in a read spanning 100 to 150 gives 5 and 44.
            forward.add(uint64_t(pos - e.read->pos));
            reverse.add(uint64_t(e.read->end - pos - 1));
        }
        forward.getMedianAndMad(ac.fpirMedian, ac.fpirMad);
        reverse.getMedianAndMad(ac.rpirMedian, ac.rpirMad);
        // Both scores are margins over their thresholds, and writeVcfRecord turns them into the
        // QUAL value.
        ac.score = ac.fstarLod - a.minTumorLod;
        const bool dbsnpSite = (ls.flags & kSiteDbsnp) != 0;
        ac.normalScore = ac.initNormalLod - (dbsnpSite ? double(a.minDbsnpNormalLod) : a.minNormalLod);

        uint32_t& rs = ac.reasons;
        if (ac.fstarLod < a.minTumorLod) rs |= 0x1;
        // When detectPon is set, the tumor LOD is the only reason that can be given.
        if (!a.detectPon) {
            if (c.delCount >= a.maxIndel || c.insCount >= a.maxIndel) rs |= 0x2;
            // The contaminant LOD raises the bar but never lowers it: with a minimum of 6 and a
            // contaminant LOD of 2, an allele at 8 is still flagged.
            if (f > 0 && ac.fstarLod <= a.minTumorLod + std::max(ac.contaminantLod, 0.0)) rs |= 0x4;
            if (a.hasNormal() && dbsnpSite && !(ls.flags & kSiteCosmic) && ac.initNormalLod < a.minDbsnpNormalLod)
                rs |= 0x8;
            if (a.hasNormal() && ac.initNormalLod < a.minNormalLod) rs |= 0x10;
            // Too many alternate reads or too high a fraction is not enough; their quality sum
            // must also exceed its limit. The max with 0 stops a negative limit from becoming a
            // huge unsigned number.
            if ((ac.normalAlt >= uint64_t(std::max(a.maxNormalAltCnt, 0)) || ac.normalF >= a.maxNormalAltFrac) &&
                int64_t(ac.normalAltSum) > int64_t(a.maxNormalAltQsum))
                rs |= 0x20;
            auto clustered = [&](double median, double mad) {
                // A negative median means there were no distances, so it must not pass as close to
                // the read end.
                return median >= 0 && median <= a.minPirMedian && mad <= a.minPirMad;
            };
            if (clustered(ac.fpirMedian, ac.fpirMad) || clustered(ac.rpirMedian, ac.rpirMad)) rs |= 0x40;
            // A weak LOD on one strand counts only where that strand had enough power to show the
            // allele.
            if ((ac.powerNegative >= a.minStrandBiasPower && ac.forwardLod < a.minStrandBiasLod) ||
                (ac.powerPositive >= a.minStrandBiasPower && ac.reverseLod < a.minStrandBiasLod))
                rs |= 0x80;
            if (c.totalReads > 0 && float(c.mapq0Reads) / float(c.totalReads) >= a.maxMapq0Frac) rs |= 0x100;
            if (ac.altMaxMapq < a.maxAltMapq) rs |= 0x200;
            if ((ls.flags & kSitePon) && !(ls.flags & kSiteCosmic)) rs |= 0x400;
        }
    }

    if (ls.debug & 1) {
        fprintf(stderr, "TNsnv %s:%u ref %c tumor %zu normal %zu entries\n", contig_.c_str(), unsigned(pos) + 1,
                ls.ref, tp.size(), np.size());
        for (int x = 0; x < 4; ++x)
            fprintf(stderr, "  %c status %d f %.4f init %.4f fstar %.4f reasons %s\n", "ACGT"[x], c.allele[x].status,
                    c.allele[x].tumorF, c.allele[x].initTumorLod, c.allele[x].fstarLod,
                    reasonText(c.allele[x].reasons, ",").c_str());
    }

    // This mode returns before the triallelic mark, the choice of a best allele, the outOnlyPass
    // filter and the VCF record.
    if (a.outAllAllele) {
        if (!files_[kOutCallStats]) return;
        bool powers = false;
        for (int x = 0; x < 4; ++x) {
            if (c.allele[x].status != 0 || x == r) continue;
            // Computed once, on the first allele written, because the powers are the same for all
            // alleles of the position.
            if (!powers) {
                computePowers(c);
                powers = true;
            }
            writeCallStats(files_[kOutCallStats], pos, c, c.allele[x]);
        }
        return;
    }
    if (!a.detectPon) {
        int qualifying = 0;
        for (int x = 0; x < 4; ++x)
            if (x != r && c.allele[x].status == 0 && c.allele[x].fstarLod >= a.minTumorLod) ++qualifying;
        if (qualifying > 1)
            for (int x = 0; x < 4; ++x) c.allele[x].reasons |= kTriallelic;
    }
    int best = -1;
    for (int x = 0; x < 4; ++x) {
        if (x == r || c.allele[x].status != 0) continue;
        // Ranks by the initial tumor LOD, not the fstar LOD, and on a tie the later base in ACGT
        // order wins.
        if (best < 0 || c.allele[x].initTumorLod >= c.allele[best].initTumorLod) best = x;
    }
    if (best < 0) return;
    const TNsnvAlleleCall& ac = c.allele[best];
    if (ac.reasons && a.outOnlyPass) return;
    computePowers(c);
    const bool dbsnpOnly = (ls.flags & kSiteDbsnp) && !(ls.flags & kSiteCosmic);
    const bool covered =
        c.stats.tumorDepth >= 14 && (!a.hasNormal() || c.stats.normalDepth >= (dbsnpOnly ? 19u : 8u));
    // Must precede writeCall, which prints the flag. c.stats is a copy, so stats_ is left as it
    // was.
    if (covered) c.stats.flags |= kSiteCovered;
    else c.stats.flags &= uint8_t(~kSiteCovered);
    writeCall(pos, c, ac);
}

// The two outputs are independent, and both writers build their text in line_, clearing it first.
void TNsnv::Engine::writeCall(uint32_t pos, const TNsnvLocusCall& c, const TNsnvAlleleCall& ac) {
    if (files_[kOutCallStats]) writeCallStats(files_[kOutCallStats], pos, c, ac);
    if (writer_) writeVcfRecord(pos, c, ac);
}

void TNsnv::Engine::writeCallStats(FILE*, uint32_t pos, const TNsnvLocusCall& c, const TNsnvAlleleCall& ac) {
    const TNsnv& a = owner_;
    const TNsnvLocusStats& s = c.stats;
    std::string& o = line_;
    o.clear();
    char context[8];
    for (int d = -3; d <= 3; ++d) {
        const int64_t p = int64_t(pos) + d;
        // Three reference bases on each side with x at the site itself. Before the contig start a
        // dash is used, so zero-based position 1 begins with "--".
        context[d + 3] = d == 0 ? 'x' : p < 0 ? '-' : refAt(Locus(p));
    }
    context[7] = 0;
    const char* site = (s.flags & kSiteDbsnp) ? ((s.flags & kSiteCosmic) ? "DBSNP+COSMIC" : "DBSNP")
                                              : ((s.flags & kSiteCosmic) ? "COSMIC" : "NOVEL");
    const int r = kBaseCode[uint8_t(s.ref)];
    (void)r;
    // Keeps the index inside kGenotypeAlleles if the stored genotype is out of range.
    const uint64_t gt = ac.normalBestGt < kDiploidGenotypes ? ac.normalBestGt : 0;
    appendFormat(o, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t", contig_.c_str(), int(pos + 1), context, s.ref, ac.alt,
            a.tumorName.c_str(), a.hasNormal() ? a.normalName.c_str() : "none", 0, site,
            (s.flags & kSiteCovered) ? "COVERED" : "UNCOVERED");
    appendFormat(o, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t", c.power, c.tumorPower, c.normalPower, c.normalPowerNoSnp,
            c.normalPowerDbsnp, (unsigned long)c.totalReads, (unsigned long)c.mapq0Reads);
    appendFormat(o, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", ac.initTumorLod, ac.fstarLod, ac.forwardLod,
            ac.reverseLod, ac.tumorF, double(a.contaminationFracOpt), ac.contaminantLod);
    appendFormat(o, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", (unsigned long)s.tumorQ20, (unsigned long)ac.refCount,
            (unsigned long)ac.altCount, (unsigned long)ac.refSum, (unsigned long)ac.altSum, int(ac.refMaxMapq),
            int(ac.altMaxMapq), c.insCount, c.delCount);
    appendFormat(o, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t", "ACGT"[kGenotypeAlleles[gt][0]],
            "ACGT"[kGenotypeAlleles[gt][1]], ac.initNormalLod, ac.normalF, (unsigned long)s.normalQ20,
            (unsigned long)ac.normalRef, (unsigned long)ac.normalAlt, (unsigned long)ac.normalRefSum,
            (unsigned long)ac.normalAltSum);
    appendFormat(o, "%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t", ac.powerPositive, ac.powerNegative, (unsigned long)ac.fwdRef,
            (unsigned long)ac.revRef, (unsigned long)ac.fwdAlt, (unsigned long)ac.revAlt);
    // A negative median marks an allele without distances; the same convention keeps it out of the
    // clustered test.
    if (ac.fpirMedian < 0) o += "n/a\tn/a\t";
    else appendFormat(o, "%.6f\t%.6f\t", ac.fpirMedian, ac.fpirMad);
    if (ac.rpirMedian < 0) o += "n/a\tn/a\t";
    else appendFormat(o, "%.6f\t%.6f\t", ac.rpirMedian, ac.rpirMad);
    std::optional<std::string> bad;
    const int observed = s.pon ? tnsnvObservedInNormals(s.pon->infoColumn(), &bad) : 0;
    // Thrown before writeFile, so a bad panel count ends the run without a partial line for this
    // position.
    if (bad)
        throw InvalidArgument(a.getName() + ": " +
                              vcfNumberMessage(VcfNumber::NotANumber, "INFO", "AC", *bad, "", s.pon->chrom(),
                                               int64_t(s.pon->pos) + 1) +
                              " in panel of normals " + joinWithChar(a.ponPaths, ','));
    appendFormat(o, "%d\t%s\t%s\n", observed, reasonText(ac.reasons, ",").c_str(), ac.reasons ? "REJECT" : "KEEP");
    writeFile(kOutCallStats, o);
}

void TNsnv::Engine::writeVcfRecord(uint32_t pos, const TNsnvLocusCall& c, const TNsnvAlleleCall& ac) {
    const TNsnv& a = owner_;
    const TNsnvLocusStats& s = c.stats;
    std::string& o = line_;
    o.clear();
    // The id column needs a non-empty id, while the DB key below depends on the flag alone.
    const bool dbsnpSite = (s.flags & kSiteDbsnp) && s.dbsnpId && *s.dbsnpId;
    appendFormat(o, "%s\t%u\t%s\t%c\t%c\t", contig_.c_str(), unsigned(pos + 1), dbsnpSite ? s.dbsnpId : ".", s.ref,
            ac.alt);
    if (a.moreInfo) {
        // -10 log10(w) in log space: the plain form overflows for deep pileups.
        const double la = -ac.score;
        double lw;
        // With A = 10^-score and B = 10^-normalScore, w is (A+B)/(1+A+B), or A/(1+A) without a
        // normal. A score of 2 alone gives 0.01/1.01 and a QUAL of 20.04; with a normal score of 2
        // as well it is 17.08.
        if (a.hasNormal()) {
            const double lb = -ac.normalScore;
            const double num = tnsnvLog10SumPair(la, lb);
            lw = num - tnsnvLog10SumPair(num, 0.0);
        } else {
            lw = la - tnsnvLog10SumPair(la, 0.0);
        }
        appendFormat(o, "%.2f\t", -10 * lw);
        if (ac.reasons) o += reasonText(ac.reasons, ";");
        else o += "PASS";
    } else {
        o += ".\t";
        o += ac.reasons ? "REJECT" : "PASS";
    }
    o += '\t';
    std::string info;
    if (s.flags & kSiteDbsnp) info += "DB";
    if (a.moreInfo) {
        if (!info.empty()) info += ';';
        appendFormat(info, "NLOD=%.2f", ac.initNormalLod);
    }
    if (!ac.reasons) {
        if (!info.empty()) info += ';';
        info += "SOMATIC";
    }
    // The leading semicolon needs no check, because NLOD was added under the same condition.
    if (a.moreInfo) appendFormat(info, ";TLOD=%.2f", ac.fstarLod);
    if (!ac.reasons) {
        if (!info.empty()) info += ';';
        info += "VT=SNP";
    }
    o += info.empty() ? "." : info;
    // The keys must stay in the order in which the sample columns are appended below, with SS
    // last.
    o += "\tGT:AD:BQ:DP:FA";
    if (a.moreInfo) o += ":RLOWBQ:RMAPQ0:RSC";
    if (!ac.reasons) o += ":SS";
    auto ratios = [&](int side, uint64_t depth) {
        // An empty denominator gives 0 instead of a division by zero. With 20 aligned and 15
        // quality-passing entries the first ratio is 0.250.
        auto ratio = [](uint64_t x, uint64_t y) { return y ? float(x) / float(y) : 0.0f; };
        appendFormat(o, ":%0.3f:%0.3f:%0.3f", double(ratio(c.aligned[side] - c.qualPass[side], c.aligned[side])),
                double(ratio(c.mapq0[side], c.qualPass[side])), double(ratio(c.noisy[side], depth)));
    };
    appendFormat(o, "\t0/1:%lu,%lu:", (unsigned long)ac.refCount, (unsigned long)ac.altCount);
    // Mean alternate base quality by integer division: a sum of 95 over 3 reads prints 31.
    if (ac.altCount) appendFormat(o, "%lu", (unsigned long)(ac.altSum / ac.altCount));
    else o += '.';
    appendFormat(o, ":%lu:%0.3f", (unsigned long)ac.tumorDepth, ac.tumorF);
    if (a.moreInfo) ratios(0, s.tumorDepth);
    if (!ac.reasons) o += ":2";
    if (a.hasNormal()) {
        // The normal column has no mean base quality, and its depth counts quality-passing entries
        // with positive mapping quality rather than clean ones.
        appendFormat(o, "\t0/0:%lu,%lu:.:%lu:%0.3f", (unsigned long)ac.normalRef, (unsigned long)ac.normalAlt,
                (unsigned long)s.normalDepth, ac.normalF);
        if (a.moreInfo) ratios(1, s.normalDepth);
        if (!ac.reasons) o += ":0";
    }
    o += '\n';
    IOHandle* out = writer_->output();
    // A short write counts as a failure too, since it would leave a truncated record.
    if (out->write(o.data(), o.size()) != ssize_t(o.size()))
        throw RuntimeError(a.name + ": Failed to write to file " + tempNames_[kOutVcf] + ": " + out->strerror());
    // Registered only after the write succeeded, as a zero-based half-open range, while the record
    // text itself is one-based.
    writer_->cache().add(pos, pos + 1);
}
