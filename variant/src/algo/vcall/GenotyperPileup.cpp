// The Genotyper's SNP pileup: per sample and position the sum of the table
// vectors of the bases the reads show, and the aligned/deleted depth.
#include <algorithm>
#include <cstring>
#include <new>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/Genotyper.h"

// Narrows the window that the event iterator walks, so later nextAlign calls see only the part
// inside the adaptor boundary. False means the clipped window is empty, and callers then skip the
// read without calling nextAlign.
bool beginClippedAlign(const Read& read, Read::AlignEvent& ev, Locus start, Locus end, int mask) {
    read.beginAlign(ev, start, end, mask);
    clipToAdaptorBoundary(read, ev.wstart, ev.wend);
    return ev.wstart < ev.wend;
}

namespace {

// Four lanes at a time so -O2 pairs the adds into vector instructions (it
// does not vectorise a loop of unknown count); each sum is the same add.
inline void addVector(double* __restrict dst, const double* __restrict v, int n) {
    // dst and v must not overlap, as __restrict promises. With the 10 diploid genotypes, g takes 0
    // and 4 here and the tail loop adds entries 8 and 9.
    int g = 0;
    for (; g + 4 <= n; g += 4) {
        dst[g] += v[g];
        dst[g + 1] += v[g + 1];
        dst[g + 2] += v[g + 2];
        dst[g + 3] += v[g + 3];
    }
    for (; g < n; ++g) dst[g] += v[g];
}

// With cap set, a base counts for no more than its read's mapping quality: base quality 35 in a
// read of mapq 20 gives 20. Callers compare the minimum quality with this capped value, so a low
// mapq can drop the whole read's bases.
inline unsigned cappedQual(const Read& r, const uint8_t* quals, int32_t off, bool cap) {
    unsigned q = quals[off];
    if (cap && q > r.mapq) q = r.mapq;
    return q;
}

}  // namespace

// Prepares zeroed sums and depth for [start, end) and must run before any pileup call, since those
// index by pileStart and add to what is there. The buffer only grows; a smaller region reuses it.
void Genotyper::Engine::resetPileup(Locus start, Locus end) {
    const size_t n = end - start;
    const size_t S = gls.size();
    const size_t G = size_t(genotypes);
    if (n > capacity) {
        // The old block is released and the capacity zeroed before allocating, so if bad_alloc is
        // thrown the next call allocates again instead of using a stale pointer.
        pileupBuffer.reset();
        sums = nullptr;
        depth = nullptr;
        capacity = 0;
        void* mem = nullptr;
        // One block holds the doubles first and the 32-bit counters after them, so both are
        // aligned; each position has G sums per sample and two counters.
        if (posix_memalign(&mem, 16, (G * S * sizeof(double) + 2 * sizeof(uint32_t)) * n) != 0) throw std::bad_alloc();
        pileupBuffer.reset(static_cast<char*>(mem));
        capacity = n;
    }
    sums = reinterpret_cast<double*>(pileupBuffer.get());
    depth = reinterpret_cast<uint32_t*>(pileupBuffer.get() + S * capacity * G * sizeof(double));
    // Samples are spaced by capacity, not by n: with capacity 1000 and 10 genotypes, sample 1
    // starts at double 10000. Only the first n positions of each sample are cleared, as the rest
    // are not used for this region.
    for (size_t s = 0; s < S; ++s) std::memset(sums + s * capacity * G, 0, n * G * sizeof(double));
    std::memset(depth, 0, 2 * n * sizeof(uint32_t));
    pileStart = start;
    pileEnd = end;
}

// Adds one gapless stretch, where off is the read offset that lies on s. The range must lie within
// the pileup, because p - pileStart indexes the sums unchecked.
void Genotyper::Engine::addAlignedRun(const Read& read, int32_t off, Locus s, Locus e, double* sampleSums) {
    const uint8_t* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    const bool cap = table->capBaseQual != 0;
    const unsigned minQual = unsigned(table->minBaseQual);
    const size_t G = size_t(genotypes);
    for (Locus p = s; p < e; ++p, ++off) {
        // The increment sits in the loop header, so skipping a reference base other than A, C, G
        // or T still keeps off in step with p.
        if (kBaseCode[uint8_t(refBase(p))] > 3) continue;
        const unsigned c = kBaseCode[bases[off]];
        if (c <= 3) {
            const unsigned q = cappedQual(read, quals, off, cap);
            if (q >= minQual) addVector(sampleSums + size_t(p - pileStart) * G, table->single(q, c), genotypes);
        }
        // Depth also counts bases that added nothing to the sums, whether unreadable or below the
        // minimum quality.
        ++alignedAt(p);
    }
}

// Each read is taken as independent evidence; overlapping mates go through pileupPairs instead.
void Genotyper::Engine::pileupSingles(const std::list<Read*>& list, Locus start, Locus end) {
    Read::AlignEvent ev;
    for (const Read* r : list) {
        if (r->pos >= end || r->end <= start) continue;
        const int sample = sampleOf(*r);
        if (sample < 0) continue;
        if (!beginClippedAlign(*r, ev, start, end, Read::SNP | Read::DEL)) continue;
        double* sampleSums = sums + size_t(sample) * capacity * size_t(genotypes);
        while (r->nextAlign(ev)) {
            if (ev.type == Read::DEL) {
                for (Locus p = ev.sloc; p < ev.eloc; ++p)
                    if (kBaseCode[uint8_t(refBase(p))] <= 3) ++deletedAt(p);
            } else {
                addAlignedRun(*r, ev.soff, ev.sloc, ev.eloc, sampleSums);
            }
        }
    }
}

// Takes the list two entries at a time as mates and sweeps their events from left to right, so
// that where both cover a position the pair table is used once instead of two single vectors. A
// last entry without a partner is ignored, and A's sample is used for both.
void Genotyper::Engine::pileupPairs(const std::list<Read*>& list, Locus start, Locus end) {
    Read::AlignEvent ea, eb;
    const bool cap = table->capBaseQual != 0;
    const unsigned minQual = unsigned(table->minBaseQual);
    const size_t G = size_t(genotypes);
    auto countDeletion = [this](const Read::AlignEvent& ev) {
        for (Locus p = ev.sloc; p < ev.eloc; ++p)
            if (kBaseCode[uint8_t(refBase(p))] <= 3) ++deletedAt(p);
    };
    for (auto it = list.begin(); it != list.end();) {
        const Read& A = **it++;
        if (it == list.end()) break;
        const Read& B = **it++;
        const int sample = sampleOf(A);
        if (sample < 0) continue;
        double* sampleSums = sums + size_t(sample) * capacity * G;
        bool ha = beginClippedAlign(A, ea, start, end, Read::SNP | Read::DEL) && A.nextAlign(ea);
        bool hb = beginClippedAlign(B, eb, start, end, Read::SNP | Read::DEL) && B.nextAlign(eb);
        const uint8_t* basesA = A.getBases();
        const uint8_t* qualsA = A.getQuals();
        const uint8_t* basesB = B.getBases();
        const uint8_t* qualsB = B.getQuals();
        while (ha || hb) {
            // Deletions are counted per read as soon as they are current, so only aligned runs
            // reach the comparisons of coordinates below.
            if (ha && ea.type == Read::DEL) {
                countDeletion(ea);
                ha = A.nextAlign(ea);
            } else if (!hb) {
                addAlignedRun(A, ea.soff, ea.sloc, ea.eloc, sampleSums);
                ha = A.nextAlign(ea);
            } else if (eb.type == Read::DEL) {
                countDeletion(eb);
                hb = B.nextAlign(eb);
            } else if (ha && ea.eloc <= eb.sloc) {
                addAlignedRun(A, ea.soff, ea.sloc, ea.eloc, sampleSums);
                ha = A.nextAlign(ea);
            } else if (ha && ea.sloc < eb.eloc) {
                // For A at 100-110 and B at 105-120, s is 105 and e is 110: A alone adds 100-105,
                // then both add 105-110. Since s is the larger start, at most one of the two
                // leading parts exists.
                const Locus s = std::max(ea.sloc, eb.sloc), e = std::min(ea.eloc, eb.eloc);
                if (ea.sloc < s) addAlignedRun(A, ea.soff, ea.sloc, s, sampleSums);
                if (eb.sloc < s) addAlignedRun(B, eb.soff, eb.sloc, s, sampleSums);
                int32_t oa = ea.soff + int32_t(s - ea.sloc), ob = eb.soff + int32_t(s - eb.sloc);
                for (Locus p = s; p < e; ++p, ++oa, ++ob) {
                    if (kBaseCode[uint8_t(refBase(p))] > 3) continue;
                    const unsigned ca = kBaseCode[basesA[oa]], cb = kBaseCode[basesB[ob]];
                    unsigned qa = cappedQual(A, qualsA, oa, cap), qb = cappedQual(B, qualsB, ob, cap);
                    double* dst = sampleSums + size_t(p - pileStart) * G;
                    if (ca <= 3 && cb <= 3) {
                        // A base below the minimum enters the pair table with quality 0 rather
                        // than being left out, unlike the single case, which skips it.
                        if (qa < minQual) qa = 0;
                        if (qb < minQual) qb = 0;
                        addVector(dst, table->pair(qa, qb, ca, cb), genotypes);
                    } else if (ca <= 3) {
                        if (qa >= minQual) addVector(dst, table->single(qa, ca), genotypes);
                    } else if (cb <= 3) {
                        if (qb >= minQual) addVector(dst, table->single(qb, cb), genotypes);
                    }
                    alignedAt(p) += 2;
                }
                // Moves both runs past the shared part; B above continues as 110-120. At least one
                // run is now used up and fetches its next event, so the sweep advances.
                ea.soff = oa;
                ea.sloc = e;
                eb.soff = ob;
                eb.sloc = e;
                if (ea.sloc == ea.eloc) ha = A.nextAlign(ea);
                if (eb.sloc == eb.eloc) hb = B.nextAlign(eb);
            } else {
                addAlignedRun(B, eb.soff, eb.sloc, eb.eloc, sampleSums);
                hb = B.nextAlign(eb);
            }
        }
    }
}
