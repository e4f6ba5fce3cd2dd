// Reference confidence of the stretches the haplotype callers write as
// reference blocks: per-position likelihoods of the reference against any other allele
// from the read clips, capped by how many reads could have shown a nearby
// short indel.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "algo/vcall/ClipDump.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/ShardRegions.h"
#include "base/Profile.h"


// Sums the qualities of mismatching bases from each position to the end of the stretch, once
// unshifted and once for every shift of 1 to k bases in the read or the reference. A position is
// informative when the unshifted sum is strictly the smallest. In a run of A against A with k = 1
// all sums are 0, so no position counts.
void markIndelInformative(const char* bases, const uint8_t* quals, int readOffset, int readLimit, const char* ref,
                          int refOffset, int refLimit, int k, int n, uint8_t* out, std::vector<int32_t>& suffix) {
    if (n <= 0) return;
    std::fill_n(out, n, uint8_t(0));
    const int L = std::min(refLimit - refOffset, readLimit - readOffset);
    if (L - k <= 0) return;
    // Positions within k bases of the stretch's end are not tested and stay 0: with L = 50 and k =
    // 10 at most the first 40 can be informative.
    const int m = std::min(n, L - k);
    // suffix[0, L]: the unshifted sums; suffix[L + 1, L + 1 + m): the
    // smallest shifted sum at each tested position.
    suffix.assign(size_t(L) + 1 + size_t(m), INT_MAX);
    int32_t* base = suffix.data();
    int32_t* shifted = base + L + 1;
    int32_t sum = 0;
    base[L] = 0;
    for (int j = L - 1; j >= 0; --j) {
        if (bases[readOffset + j] != ref[refOffset + j]) sum += quals[readOffset + j];
        base[j] = sum;
    }
    for (int d = 1; d <= k; ++d) {
        for (int dir = 0; dir < 2; ++dir) {
            // Direction 0 skips d read bases, as an insertion would; direction 1 skips d reference
            // bases, as a deletion would.
            const int a = readOffset + (dir == 0 ? d : 0), r = refOffset + (dir == 1 ? d : 0);
            const int len = std::min(readLimit - a, refLimit - r);
            int32_t s = 0;
            for (int j = len - 1; j >= 0; --j) {
                if (bases[a + j] != ref[r + j]) s += quals[a + j];
                if (j < m && s < shifted[j]) shifted[j] = s;
            }
            // a shifted stretch that ends before i scores 0 there
            for (int j = std::max(len, 0); j < m; ++j) shifted[j] = 0;
        }
    }
    for (int i = 0; i < m; ++i) out[i] = base[i] < shifted[i];
}

void HaplotypeCallerEngine::calcInactive(Locus begin, Locus end) {
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* inactiveCounter = getProfileCounter("calc_inactive");
    if (begin >= end) return;
    // Without contig data the limit is set just far enough to leave room for the extension.
    const Locus contigLength =
        context.contig ? Locus(context.contig->length) : Locus(int64_t(end) + std::max(rules.regionExtension, 0));
    // The read window follows active regions: a negative extension shrinks
    // it. The reference still covers [begin, end), which is all written.
    const Interval padded = regionWindow(Interval(context.shard.contig, begin, end), rules.regionExtension, contigLength);
    // The union of both intervals, so that reference is loaded for all of [begin, end) even where
    // the read window is smaller.
    const Interval fetched(padded.contig, std::min(padded.start, begin), std::max(padded.end, end));
    std::list<Read*> reads;
    fetchRegion(fetched, reads);
    std::vector<ReadClip> clips;
    {
        ProfileTimer timer(clipCounter);
        if (padded.start < padded.end)
            clipReads(padded.start, padded.end, uint8_t(rules.minBaseQual & 0xff), reads, clips, rules.trimFlags);
        linkOverlappingMateClips(clips, 20, 0, 255);
    }
    // Declared outside the branch, so in debug mode the lock is held until the function returns
    // and the output of different threads does not mix.
    std::unique_lock<std::mutex> lock;
    const int level = debugLocations ? debugLocations->levelFor(padded.contig, padded.start, padded.end) : 0;
    if (level >= 1) {
        lock = std::unique_lock<std::mutex>(regionDebugMutex());
        fprintf(stderr, "@%s:%u-%u ", padded.contig, begin + 1, end);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, clips);
    }
    ProfileTimer timer(inactiveCounter);
    if (refWindowEnd <= begin) return;
    resetBuffers(int(end - begin));
    // The buffers are laid out from begin, so index 0 is the first position; only bases above
    // quality 6 are scored, and indels of up to 10 bases are tested.
    calcRefLikelihoods(begin, end, begin, std::min(fetched.end, refWindowEnd), clips, 6, 10);
    writeRefConfidence(begin, std::min(end, refWindowEnd), begin);
}

void HaplotypeCallerEngine::writeRefConfidence(Locus begin, Locus end, Locus origin) {
    // Regions reach into the neighbouring shards; each shard writes its own
    // positions only, so every position is written once.
    const Locus b = std::max(begin, shardBegin), e = std::min(end, shardEnd);
    // A stretch that reaches outside the loaded reference is not written at all rather than cut to
    // fit.
    if (b >= e || b < refWindowStart || e > refWindowEnd) return;
    // Likelihoods take ploidy + 1 values per position: with ploidy 2, position origin + 5 is depth
    // entry 5 and starts at likelihood 15.
    const size_t off = b - origin;
    const int n = rules.ploidy;
    addRefConfidence(b, e, &refWindow[b - refWindowStart], depth.data() + off,
                     sampleBlock(0) + off * size_t(n + 1), n);
}

// Adds each usable clip's evidence to the depth, clipCount and likelihood buffers, then limits the
// result per position. It accumulates, so the buffers must have been reset and must cover [origin,
// end).
void HaplotypeCallerEngine::calcRefLikelihoods(Locus begin, Locus end, Locus origin, Locus refEnd,
                                            const std::vector<ReadClip>& clips, int q0, int k) {
    if (begin >= end || origin < refWindowStart || refEnd <= origin) return;
    const int n = rules.ploidy;
    const size_t W = size_t(n) + 1;
    const char* ref = &refWindow[origin - refWindowStart];
    const int refLimit = int(refEnd - origin);
    const uint32_t breaks = Read::INS | Read::DEL;
    for (const ReadClip& clip : clips) {
        const Read* r = clip.read;
        const int sample = sampleOf(*r);
        // Skips reads without a sample, clips under 10 bases, low mapping quality, excluded flags
        // and clips that do not touch [begin, end).
        if (sample < 0 || clip.eoff - clip.soff < 10 || int(r->mapq) < rules.minMapQual ||
            (r->combinedFlag() & rules.readExcludeMask) || clip.eloc <= begin || clip.sloc >= end)
            continue;
        double* block = sampleBlock(sample);
        if (qualBuffer.size() < size_t(r->len)) qualBuffer.resize(size_t(r->len));
        if (informative.size() < size_t(r->len) + 1) informative.resize(size_t(r->len) + 1);
        {
            std::vector<uint8_t>& scratch = capBuffer;
            scratch.resize(size_t(clip.eoff - clip.soff) + clip.padLeft + clip.padRight);
            const uint8_t* q = getClipQuals(scratch.data(), clip);
            // Stored by read offset rather than clip offset, so that one index serves both bases
            // and qualities.
            std::copy(q, q + (clip.eoff - clip.soff), qualBuffer.begin() + clip.soff);
        }
        const char* bases = reinterpret_cast<const char*>(r->getBases());
        Locus s = std::max(clip.sloc, begin), t = std::min(clip.eloc, end);
        // Large-indel clipping moved the clip's own alignment ends.
        if (rules.trimLargeIndel > 0) {
            s = std::max(s, clip.s0);
            t = std::min(t, clip.e0);
        }
        if (s >= t) continue;
        // One compared stretch: read offsets from readOff against [from, to).
        auto stretch = [&](int readOff, Locus from, Locus to, bool firstDiffers, bool lastDiffers) {
            if (from >= to || readOff < 0 || readOff >= clip.eoff) return;
            const int len = int(to - from);
            // The comparison runs on without gaps to the clip's end, beyond the stretch itself;
            // len only limits which positions are tested.
            markIndelInformative(bases, qualBuffer.data(), readOff, clip.eoff, ref, int(from - origin), refLimit, k,
                                 len, informative.data(), suffix);
            for (int i = 0; i < len; ++i) {
                const int off = readOff + i;
                const int at = int(from - origin) + i;
                if (off < clip.soff || off >= clip.eoff || at >= refLimit) continue;
                const bool last = i + 1 == len;
                // Counted before the quality test, so a low-quality base can still be informative
                // about indels. The last base before an indel is not counted.
                if (informative[size_t(i)] && !(last && lastDiffers)) ++clipCount[size_t(at)];
                const int q = qualBuffer[size_t(off)];
                if (q <= q0) continue;
                const bool differs =
                    bases[off] != ref[at] || (i == 0 && firstDiffers) || (last && lastDiffers);
                const double* row = activityTable->row(q);
                double* x = block + size_t(at) * W;
                // Entry 0 belongs to the reference genotype. A differing base adds the row
                // reversed: with ploidy 2, x[0] gets row[2] and x[2] gets row[0].
                if (differs)
                    for (size_t j = 0; j < W; ++j) x[j] += row[W - 1 - j];
                else
                    for (size_t j = 0; j < W; ++j) x[j] += row[j];
                ++depth[size_t(at)];
            }
        };
        if (t <= r->pos) {
            // The range lies before the aligned part, so the offset counts from the clip's start:
            // sloc 100, soff 5 and s 110 give read offset 15.
            stretch(int(s - clip.sloc) + clip.soff, s, t, false, false);
        } else if (s >= r->end) {
            // Behind the aligned part the offset counts back from the clip's end, because indels
            // in between would shift a count from the start: eloc 200, eoff 80 and s 190 give 70.
            stretch(clip.eoff - int(clip.eloc - s), s, t, false, false);
        } else {
            Read::AlignEvent ev;
            r->beginAlign(ev, s, t, Read::SNP | Read::DEL | Read::SCL);
            while (r->nextAlign(ev)) {
                if (ev.type == Read::DEL) {
                    // Deleted positions have no base quality and count as a differing base of
                    // quality 30, so they are left out when the threshold is 30 or more.
                    if (q0 > 29) continue;
                    const double* row = activityTable->row(30);
                    for (Locus p = std::max(ev.sloc, s); p < ev.eloc && p < t; ++p) {
                        double* x = block + size_t(p - origin) * W;
                        for (size_t j = 0; j < W; ++j) x[j] += row[W - 1 - j];
                        ++depth[p - origin];
                    }
                } else if (ev.type == Read::SCL) {
                    if (ev.soff == 0 && ev.eloc == r->pos)
                        stretch(int(s - clip.sloc) + clip.soff, s, ev.eloc, false, false);
                    else if (ev.sloc >= r->end)
                        stretch(clip.eoff - int(clip.eloc - ev.sloc), ev.sloc, t, false, false);
                } else {
                    // The base next to an insertion or deletion counts as differing even if it
                    // matches, unless the clip itself ends there.
                    const bool firstDiffers = (ev.prevType & breaks) && ev.soff != clip.soff;
                    const bool lastDiffers = (ev.nextType & breaks) && ev.eoff != clip.eoff;
                    stretch(ev.soff, ev.sloc, ev.eloc, firstDiffers, lastDiffers);
                }
            }
        }
    }
    // The reference call can be no surer than the informative reads allow
    // against the indel error.
    const double* R = activityTable->row(ActivityTable::kIndelRow);
    for (size_t sample = 0; sample < sampleGLs.size(); ++sample) {
        double* block = sampleBlock(int(sample));
        for (Locus p = begin; p < end; ++p) {
        double* x = block + size_t(p - origin) * W;
        if (x[0] == 0) continue;
        double g = INFINITY;
        for (size_t j = 1; j < W; ++j) {
            // No genotype may beat the reference: -3, -2, -9 becomes -3, -3, -9, and the margin g
            // is then 0.
            x[j] = std::min(x[j], x[0]);
            g = std::min(g, x[0] - x[j]);
        }
        // At most 40 informative clips count towards the limit.
        const int m = std::min(40, int(clipCount[p - origin]));
        // When the margin exceeds what m reads could support, the whole row is replaced. With m =
        // 0 any positive margin is too large and every genotype becomes 0, which leaves no
        // preference.
        if (g > (R[0] - R[1]) * m)
            for (size_t j = 0; j < W; ++j) x[j] = m * R[j];
        }
    }
}
