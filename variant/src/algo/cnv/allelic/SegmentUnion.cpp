/*
 * Cuts the genome at the breakpoints of both segmentations and turns the stretches between them
 * into combined segments, then merges pieces that do not stand on their own. unionSegments
 * collects and sorts the breakpoints, sweeps over them while tracking the open segment of each
 * source, and afterwards absorbs site-less middles. mergeSmallSegments works on such a list later
 * and absorbs segments with too few targets. Where a piece has a neighbour on both sides, both ask
 * mergeLeft, which compares the weights of mergeWeights and draws from the shared tie-break
 * generator on equality, so the order of merges affects later draws.
 */
#include "algo/cnv/allelic/SegmentUnion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/segment/Segments.h"

namespace {

enum Source { kCopyRatio = 0, kSnp = 1 };

struct Breakpoint {
    std::string contig;
    uint32_t position = 0;
    int source = kCopyRatio;
    // One breakpoint can end a segment and start the next; isStart is then true and segment names
    // the new one. At a pure end segment stays null, which closes the source in the sweep.
    bool isStart = false;
    const CBSSegment* segment = nullptr;  // the segment starting here
};

using Key = std::tuple<std::string, uint32_t, uint32_t>;

// The breakpoints of one segmentation; a start at the previous segment's end
// of one contig shares its breakpoint.
void addBreakpoints(const Segments& segs, int source, std::vector<Breakpoint>& out, std::set<Key>* keys) {
    // Segment bounds are target indices with an exclusive end, hence end - 1 for the last target.
    // Segments 100-200 and 200-300 of one contig give three breakpoints, 100, 200 and 300, with
    // 200 marked as a start. previous is null at the first segment, so a second segmentation does
    // not fold into the last breakpoint of the first.
    const auto& targets = segs.targets();
    const CBSSegment* previous = nullptr;
    size_t ownFrom = out.size();
    for (const auto& seg : segs.segments) {
        const uint32_t start = targets[size_t(seg->start)]->start;
        const uint32_t end = targets[size_t(seg->end - 1)]->end;
        if (previous && previous->contig == seg->contig && out.size() > ownFrom && out.back().position == start) {
            out.back().isStart = true;
            out.back().segment = seg.get();
        } else {
            out.push_back({seg->contig, start, source, true, seg.get()});
        }
        out.push_back({seg->contig, end, source, false, nullptr});
        if (keys) keys->emplace(seg->contig, start, end);
        previous = seg.get();
    }
}

void printSegments(const char* title, const std::vector<ACNVSegment>& segs) {
    fprintf(stderr, "%s\n", title);
    for (size_t i = 0; i < segs.size(); ++i)
        fprintf(stderr, "%zu: %s %u -> %u\n", i + 1, segs[i].contig.c_str(), segs[i].start, segs[i].end);
}

// True: join middle into left.
bool mergeLeft(const AllelicFraction& af, const ACNVSegment& l, const ACNVSegment& m, const ACNVSegment& r) {
    const auto [wl, wr] = mergeWeights(af, l, m, r);
    if (wl > wr) return true;
    if (wl < wr) return false;
    return cnv::tieBreakRandom().nextBoolean();
}

// hl is the typical left minus middle, hr middle minus right. Opposite signs mean the middle lies
// above or below both neighbours, and the nearer one takes all the weight, the right one on equal
// sizes. Otherwise it lies between them and each side is weighted by the other side's difference:
// 0.1 and 0.3 give 0.75 left and 0.25 right. The first test keeps the divisor from being 0.
std::pair<double, double> differenceRule(double hl, double hr) {
    if (hl == 0 && hr == 0) return {0.5, 0.5};
    if (hl * hr < 0) return std::fabs(hl) < std::fabs(hr) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
    return {std::fabs(hr / (hl + hr)), std::fabs(hl / (hl + hr))};
}

// The share of the sorted sample at or below v. Counting every tied value
// keeps the statistic of two equal samples at 0.
double empiricalAt(double v, const std::vector<double>& sorted) {
    // sorted must be ascending and not empty. For 1, 2, 2, 3 and v = 2 the result is 3/4.
    return double(std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) / double(sorted.size());
}

std::vector<double> altFractionsOf(const AllelicFraction& af, const ACNVSegment& s) {
    std::vector<double> out;
    for (int i = s.firstSite; i < s.endSite; ++i) {
        const HetSite& site = af.sites[size_t(i)];
        out.push_back(altFraction(site.refCount, site.altCount));
    }
    return out;
}

std::vector<double> reciprocalsOf(const AllelicFraction& af, const ACNVSegment& s) {
    std::vector<double> out;
    // siteFractions is indexed like sites, and a fraction of 0 would give an infinite reciprocal.
    for (int i = s.firstSite; i < s.endSite; ++i) out.push_back(1.0 / af.siteFractions[size_t(i)]);
    return out;
}

std::vector<double> copyRatiosOf(const ACNVSegment& s) {
    // Reads through copyRatioSegments, so copyRatioWeights first checks that the segment has
    // targets.
    const double* signal = s.copyRatioSegments->signal();
    return std::vector<double>(signal + s.firstTarget, signal + s.endTarget);
}

}  // namespace

double ksStatistic(std::vector<double> x, std::vector<double> y) {
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double best = 0.0;
    // Both distribution functions are steps that change just at sample values, so testing the
    // values of x and y finds the largest gap. For {1, 2} and {2, 3} the gap is 0.5 at 1 and at 2,
    // and 0 at 3.
    for (double v : x) best = std::max(best, std::fabs(empiricalAt(v, x) - empiricalAt(v, y)));
    for (double v : y) best = std::max(best, std::fabs(empiricalAt(v, x) - empiricalAt(v, y)));
    return best;
}

double medianPairwiseDifference(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> diffs;
    diffs.reserve(x.size() * y.size());
    for (double a : x)
        for (double b : y) diffs.push_back(a - b);
    // diffs is a local list of x.size() * y.size() values, so sorting it in place saves a copy.
    return cnv::median(diffs.data(), int(diffs.size()), true);
}

std::pair<double, double> alleleFractionWeights(const AllelicFraction& af, const ACNVSegment& l,
                                                const ACNVSegment& m, const ACNVSegment& r) {
    if (l.numSites < 1 || m.numSites < 1 || r.numSites < 1) return {-1.0, -1.0};
    if (l.numSites >= 2 && m.numSites >= 2 && r.numSites >= 2) {
        const std::vector<double> al = altFractionsOf(af, l), am = altFractionsOf(af, m), ar = altFractionsOf(af, r);
        const double kl = ksStatistic(al, am), kr = ksStatistic(am, ar);
        // All three look alike, so the even weights stay below the 0.55 of mergeWeights and the
        // copy ratios decide.
        if (std::fabs(kl) < 1e-8 && std::fabs(kr) < 1e-8) return {0.5, 0.5};
        // The statistics are used when they differ clearly and are not both near their maximum of
        // 1, where they no longer rank the neighbours. Otherwise the reciprocal fractions below
        // decide.
        if (std::fabs(kl - kr) > 0.05 && (kl < 0.95 || kr < 0.95)) {
            const double nl = l.numSites, nm = m.numSites, nr = r.numSites;
            // The square root scales each distance by the sample sizes. Each weight takes the
            // other side's score, so the closer neighbour wins: with 10 sites each, kl = 0.2 and
            // kr = 0.6 give 0.75 left and 0.25 right.
            const double sl = kl * std::sqrt(nl * nm / (nl + nm));
            const double sr = kr * std::sqrt(nr * nm / (nr + nm));
            return {sr / (sl + sr), sl / (sl + sr)};
        }
    }
    const std::vector<double> rm = reciprocalsOf(af, m);
    return differenceRule(medianPairwiseDifference(reciprocalsOf(af, l), rm),
                          medianPairwiseDifference(rm, reciprocalsOf(af, r)));
}

std::pair<double, double> copyRatioWeights(const ACNVSegment& l, const ACNVSegment& m, const ACNVSegment& r) {
    if (l.numTargets < 1 || m.numTargets < 1 || r.numTargets < 1) return {-1.0, -1.0};
    const std::vector<double> vm = copyRatiosOf(m);
    return differenceRule(medianPairwiseDifference(copyRatiosOf(l), vm), medianPairwiseDifference(vm, copyRatiosOf(r)));
}

std::pair<double, double> mergeWeights(const AllelicFraction& af, const ACNVSegment& l, const ACNVSegment& m,
                                       const ACNVSegment& r) {
    auto w = alleleFractionWeights(af, l, m, r);
    // Weights from evidence sum to 1, so this asks for a lead of more than 0.55 to 0.45. The (-1,
    // -1) of missing evidence fails it too and falls through to the next criterion.
    if (std::max(w.first, w.second) > 0.55) return w;
    w = copyRatioWeights(l, m, r);
    if (std::max(w.first, w.second) > 0.55) return w;
    // The added 1 keeps the sum above 0 when all three segments touch. A left gap of 0 and a right
    // gap of 49 count as 1 and 50, so the left weight is 50/51.
    const double gl = static_cast<uint32_t>(m.start + 1 - l.end);
    const double gr = static_cast<uint32_t>(r.start + 1 - m.end);
    return {gr / (gl + gr), gl / (gl + gr)};
}

std::vector<ACNVSegment> unionSegments(const AllelicFraction& af, const Segments& copyRatio) {
    std::vector<Breakpoint> bps;
    std::set<Key> keys;
    addBreakpoints(copyRatio, kCopyRatio, bps, &keys);
    if (af.snpSegments) addBreakpoints(*af.snpSegments, kSnp, bps, nullptr);
    // Copy-ratio breakpoints were added first, and the stable sort keeps them ahead of SNP ones at
    // the same position. The source tests on b in the sweep depend on that order.
    std::stable_sort(bps.begin(), bps.end(), [](const Breakpoint& a, const Breakpoint& b) {
        const int c = a.contig.compare(b.contig);
        return c != 0 ? c < 0 : a.position < b.position;
    });

    std::vector<ACNVSegment> out;
    const CBSSegment* cr = nullptr;
    const CBSSegment* snp = nullptr;
    // Returns a reference to the open segment of the breakpoint's source, so assigning a
    // breakpoint's segment opens it, or closes the source when it is null.
    auto current = [&](const Breakpoint& p) -> const CBSSegment*& { return p.source == kCopyRatio ? cr : snp; };
    for (size_t i = 0; i + 1 < bps.size();) {
        const Breakpoint& b = bps[i];
        const Breakpoint& c = bps[i + 1];
        // b is the last breakpoint of its contig, so no piece starts here and nothing may stay
        // open into the next contig.
        if (b.contig != c.contig) {
            cr = snp = nullptr;
            ++i;
            continue;
        }
        current(b) = b.segment;
        // Breakpoints at one position are all applied before a piece is cut, which avoids empty
        // pieces.
        if (c.position == b.position) {
            current(c) = c.segment;
            ++i;
            continue;
        }
        if (!cr && !snp) {
            ++i;
            continue;
        }
        ACNVSegment s(b.contig, b.position, c.position, cr, snp);
        if (s.numTargets == 0 && s.numSites == 0) {
            ++i;
            continue;
        }
        if (!snp) {
            // A copy-ratio-only tail after a SNP segment joins the piece
            // before it (when there is one).
            if (b.source == kSnp && c.source == kCopyRatio && !c.isStart && !out.empty()) {
                out.back() = mergeSegments(out.back(), s);
                ++i;
                continue;
            }
            // A copy-ratio-only piece before a SNP segment joins the piece
            // after it; that piece must lie on the same contig.
            if (b.source == kCopyRatio && c.source == kSnp && i + 2 < bps.size() &&
                bps[i + 2].position != c.position && bps[i + 2].contig == c.contig) {
                const ACNVSegment t(b.contig, c.position, bps[i + 2].position, cr, c.segment);
                snp = c.segment;
                out.push_back(mergeSegments(s, t));
                i += 2;
                continue;
            }
        }
        out.push_back(std::move(s));
        ++i;
    }
    if (cnv::tnCnvDebug) printSegments("Merged segments:", out);

    for (size_t h = 1; h + 1 < out.size();) {
        const ACNVSegment& l = out[h - 1];
        const ACNVSegment& m = out[h];
        const ACNVSegment& r = out[h + 1];
        // Only a site-less middle between two neighbours of its contig is absorbed, and not if it
        // is exactly an input copy-ratio segment. Having no sites, it is judged by copy ratio and
        // then distance.
        if (l.contig != m.contig || m.contig != r.contig || m.numSites != 0 || keys.count(Key(m.contig, m.start, m.end))) {
            ++h;
            continue;
        }
        if (mergeLeft(af, l, m, r)) {
            out[h - 1] = mergeSegments(l, m);
            out.erase(out.begin() + long(h));
            // The grown left piece becomes the middle again, as its neighbours and extent have
            // changed. The loop ends because every pass either advances h or shortens the list.
            h = std::max<size_t>(1, h - 1);
        } else {
            out[h] = mergeSegments(m, r);
            out.erase(out.begin() + long(h + 1));
        }
    }
    if (cnv::tnCnvDebug) printSegments("Merged segments after removing spurious middles:", out);
    return out;
}

// Edits segs in place and also returns a copy of it. A segment that is alone on its contig is kept
// even when it is too small.
std::vector<ACNVSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<ACNVSegment>& segs,
                                            int minTargets) {
    std::string previousContig;
    for (size_t e = 0; e < segs.size();) {
        const ACNVSegment& s = segs[e];
        if (s.numTargets >= minTargets) {
            previousContig = s.contig;
            ++e;
            continue;
        }
        const bool hasRight = e + 1 < segs.size() && segs[e + 1].contig == s.contig;
        // previousContig is the contig of the last segment kept, so a difference means s is the
        // first of its contig and can only join to the right. The index stays, so the joined
        // segment is tested again: leading segments of 1, 1 and 4 targets with a minimum of 3 end
        // up as one.
        if (e == 0 || s.contig != previousContig) {
            if (hasRight) {
                segs[e + 1] = mergeSegments(s, segs[e + 1]);
                segs.erase(segs.begin() + long(e));
            } else {
                previousContig = s.contig;
                ++e;
            }
            continue;
        }
        if (hasRight) {
            if (mergeLeft(af, segs[e - 1], s, segs[e + 1])) {
                segs[e - 1] = mergeSegments(segs[e - 1], s);
                segs.erase(segs.begin() + long(e));
                // Steps back to the grown left segment, which the next pass tests again before
                // moving on.
                --e;
            } else {
                segs[e + 1] = mergeSegments(s, segs[e + 1]);
                segs.erase(segs.begin() + long(e));
            }
        } else {
            segs[e - 1] = mergeSegments(segs[e - 1], s);
            segs.erase(segs.begin() + long(e));
        }
    }
    if (cnv::tnCnvDebug) printSegments("After merging small segments:", segs);
    return segs;
}
