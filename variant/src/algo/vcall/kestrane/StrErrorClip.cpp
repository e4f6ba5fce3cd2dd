// Homopolymer error clipping of a region's clips.
#include "algo/vcall/kestrane/StrErrorClip.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "base/StringUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/ClipPasses.h"

namespace {

// Half-open reference loci: end is the first locus after the run.
struct Run {
    int64_t start, end;
};

// One base of the read placed on the reference.
struct Hit {
    int64_t loc;
    // Offset into the read's stored bases, soft-clipped ones included.
    int32_t off;
    bool afterDeletion;  // the first base after a deletion
};

// A half-open reference span the read skips, from a deletion or a reference skip.
struct Deletion {
    int64_t start, end;
};

// The maximal runs of one repeated byte of at least kStrErrorMinRun bytes.
void findRuns(const std::vector<unsigned char>& ref, Locus refStart, std::vector<Run>& runs) {
    // Each pass jumps to the end of the run just measured, so the scan is linear. With refStart
    // 1000, twelve equal bytes from index 5 give the run 1005 to 1017.
    const size_t n = ref.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && ref[j] == ref[i]) ++j;
        if (j - i >= size_t(kStrErrorMinRun))
            runs.push_back({int64_t(refStart) + int64_t(i), int64_t(refStart) + int64_t(j)});
        i = j;
    }
}

// The errors of the clip in the loci [from, to): read bases that differ from
// the reference with a quality above minQual, soft-clipped bases compared as
// if aligned next to the alignment; in read order. Also its deletions.
void findErrors(const ReadClip& c, int64_t from, int64_t to, int minQual, const std::vector<unsigned char>& ref,
                Locus refStart, std::vector<Hit>& errors, std::vector<Deletion>& deletions) {
    const Read& r = *c.read;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    auto check = [&](int64_t loc, int32_t off, bool afterDeletion) {
        // Bases an earlier pass already cut off the clip do not count again.
        if (loc < from || loc >= to || off < c.soff || off >= c.eoff) return;
        const int64_t i = loc - int64_t(refStart);
        if (i < 0 || i >= int64_t(ref.size())) return;
        if (asciiUpper(bases[off]) == asciiUpper(uint8_t(ref[size_t(i)]))) return;
        // The quality must exceed minQual; a read without qualities has every mismatch counted.
        if (quals && int(quals[off]) <= minQual) return;
        errors.push_back({loc, off, afterDeletion});
    };
    // loc and off advance together through the CIGAR: loc by the operations that use reference,
    // off by those that use read bases.
    int64_t loc = r.pos;
    int32_t off = 0;
    bool aligned = false, afterDeletion = false;
    for (int k = 0; k < r.ncigar; ++k) {
        // BAM packs the operation in the low four bits and the length above them: 160 is 10M.
        const int op = int(r.cigar[k] & 0xf);
        const int32_t len = int32_t(r.cigar[k] >> 4);
        switch (op) {
            case BAM_CSOFT_CLIP:
                // Soft-clipped bases have no loci of their own. With c.s0 at 500, a leading clip
                // of 3 is compared at 497, 498 and 499; a trailing one counts up from c.e0.
                for (int32_t j = 0; j < len; ++j)
                    check(aligned ? int64_t(c.e0) + j : int64_t(c.s0) - len + j, off + j, false);
                off += len;
                break;
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                aligned = true;
                for (int32_t j = 0; j < len; ++j) check(loc + j, off + j, afterDeletion && j == 0);
                loc += len;
                off += len;
                break;
            // Inserted bases have no reference base to differ from, so they are never errors.
            case BAM_CINS:
                off += len;
                break;
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                aligned = true;
                deletions.push_back({loc, loc + len});
                loc += len;
                break;
            default:
                break;
        }
        // Set anew after each operation, so only a match directly behind the deletion is marked;
        // in 5M2D1I4M the insertion clears it.
        afterDeletion = op == BAM_CDEL || op == BAM_CREF_SKIP;
    }
}

// Whether a key of given lies in [lo, hi].
bool givenWithin(const RegionVarMap* given, int64_t lo, int64_t hi) {
    // Keys are unsigned, so a negative lo is raised to 0 before the cast; -1 would otherwise
    // become the largest key and miss everything.
    if (!given || hi < 0 || hi < lo) return false;
    auto it = given->lower_bound(uint32_t(lo < 0 ? 0 : lo));
    return it != given->end() && int64_t(it->first) <= hi;
}

}  // namespace

void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                   Locus refStart, Locus /*refEnd*/, const RegionVarMap* given) {
    std::vector<Run> runs;
    findRuns(ref, refStart, runs);
    if (runs.empty()) return;
    std::vector<Hit> errors;
    std::vector<Deletion> deletions;
    bool startMoved = false;
    for (ReadClip& c : clips) {
        // Unpaired reads keep their clips whole.
        if (!(c.read->flag & BAM_FPAIRED)) continue;
        const bool reverse = (c.read->flag & BAM_FREVERSE) != 0;
        const Run* best = nullptr;
        int64_t bestOverlap = 0;
        for (const Run& run : runs) {
            const int64_t overlap = std::min<int64_t>(c.eloc, run.end) - std::max<int64_t>(c.sloc, run.start);
            if (overlap <= 0) continue;
            // On equal overlap the run read last before the part wins.
            if (overlap > bestOverlap || (overlap == bestOverlap && !reverse)) {
                // The runs go left to right. If two overlap the clip by 12 bases each, a forward
                // read takes the right one and a reverse read keeps the left one.
                best = &run;
                bestOverlap = overlap;
            }
        }
        if (!best) continue;
        // The part read after the run. For a clip from 100 to 250 and a run from 150 to 165, it is
        // 165 to 250 forward and 100 to 150 in reverse. A run reaching past the clip's end leaves
        // an empty part, hence no errors.
        const int64_t from = reverse ? int64_t(c.sloc) : std::min<int64_t>(c.eloc, best->end);
        const int64_t to = reverse ? std::max<int64_t>(c.sloc, best->start) : int64_t(c.eloc);
        errors.clear();
        deletions.clear();
        findErrors(c, from, to, minQual, ref, refStart, errors, deletions);
        // The test for an empty list matters when minErrors is 0 or less, since front and back
        // need an element.
        if (int(errors.size()) < minErrors || errors.empty()) continue;
        if (reverse) {
            // Errors are in read order, so on the reverse strand the last one is nearest the run,
            // on the forward strand the first.
            Hit cut = errors.back();
            for (const Deletion& d : deletions)
                if (d.start == cut.loc) cut.loc = d.end;
            if (givenWithin(given, int64_t(c.sloc) - 1, cut.loc)) continue;
            if (cut.loc > int64_t(c.eloc) || cut.off > c.eoff) continue;
            c.soff = cut.off;
            c.sloc = Locus(cut.loc);
            startMoved = true;
        } else {
            Hit cut = errors.front();
            // The clip must not end inside a deletion: with one from 170 to 175 and the error at
            // 175, the end goes back to 170.
            if (cut.afterDeletion)
                for (const Deletion& d : deletions)
                    if (d.end == cut.loc) cut.loc = d.start;
            // Both bounds are inclusive, and the lower is one locus before the cut: for a cut at
            // 180 and a clip end at 250, a key from 179 to 250 spares the clip.
            if (givenWithin(given, cut.loc - 1, int64_t(c.eloc))) continue;
            // A cut outside the clip would turn its ends round, so such a clip is left as it was.
            if (cut.loc < int64_t(c.sloc) || cut.off < c.soff) continue;
            c.eoff = cut.off;
            c.eloc = Locus(cut.loc);
        }
        assert(c.sloc <= c.eloc && c.soff <= c.eoff && "c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    // Sorted after the loop, which holds references into the vector, and only when a start moved,
    // as moved ends leave the order by start intact.
    if (startMoved) sortClipsKeepingMates(clips, {});
}
