/*
 * Cuts reads to a reference window and pairs the cuts of mates. A ReadClip refers to its read by a
 * half-open offset range [soff, eoff) and a matching locus range; the three member functions that
 * make clips differ in how they treat soft clips, low qualities and pair overlap. Linking two
 * clips records where their bases overlap and which caps apply there, and the quality accessors
 * apply the caps on reading, so the Read itself stays as it is. The functions on whole lists
 * build, sort, link and collect clips or reads by name. Linked clips point at each other, so a
 * vector holding them must not be sorted or grown afterwards.
 */
#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

namespace {

// Coordinate frames of a read for the trimmed clips: offset k lies at
// lead + k before the aligned part and at trail - len + k after it.
struct Frames {
    // For 5S4M2D6M at 100 the length is 15 and the aligned part is [100, 112): leadBase is 95 and
    // trailBase 112 - 15 = 97, the two apart by the deletion.
    int64_t leadBase;   // locus of offset 0 in the leading frame
    int64_t trailBase;  // locus of offset 0 in the trailing frame
    int64_t astart, aend;
};

int leadingSoftClips(const Read& r, int* lastIndex) {
    int lead = 0, i = 0;
    *lastIndex = -1;
    // Hard clips are passed over since they hold no bases: 3H5S90M gives 5 with lastIndex 1.
    // Without a soft clip lastIndex stays -1.
    for (; i < r.ncigar; ++i) {
        int op = bam_cigar_op(r.cigar[i]);
        if (op == BAM_CSOFT_CLIP) {
            lead += int(bam_cigar_oplen(r.cigar[i]));
            *lastIndex = i;
        } else if (op != BAM_CHARD_CLIP) {
            break;
        }
    }
    return lead;
}

// Trailing soft clips, walking back from the last word down to (not
// including) word stop.
int trailingSoftClips(const Read& r, int stop) {
    int trail = 0;
    // Stopping at the last leading clip keeps a read that is nothing but 50S from being counted at
    // both ends.
    for (int j = r.ncigar - 1; j > stop; --j) {
        int op = bam_cigar_op(r.cigar[j]);
        if (op == BAM_CSOFT_CLIP) trail += int(bam_cigar_oplen(r.cigar[j]));
        else if (op != BAM_CHARD_CLIP) break;
    }
    return trail;
}

int64_t locusOfOffset(const Read& r, const Frames& f, int k, bool stopBeforeDeletion) {
    // Tries the leading frame, then the trailing one, and walks the CIGAR only for offsets between
    // them. For 5S4M2D6M at 100, offset 2 gives 97 and offset 15 gives 112 without a walk.
    int64_t l = f.leadBase + k;
    if (l <= f.astart) return l;
    int64_t t = f.trailBase + k;
    if (t >= f.aend) return t;
    CigarCursor c{Locus(f.astart)};
    return cigarReadToRefLocus(r.cigar, r.ncigar, c, k, stopBeforeDeletion);
}

bool isPairCandidate(const Read& r) {
    // Mask 0xD demands a paired read with itself and its mate both mapped; the shifted flags
    // demand that the two lie on opposite strands.
    return r.isize != 0 && (r.flag & 0xD) == 1 && (((r.flag >> 4) ^ (r.flag >> 5)) & 1);
}

bool pairOverlaps(const Read& r) {
    // The sign of isize counts: a forward read at 300 with its mate at 100 and isize -150 fails,
    // because 300 > -50.
    if (!(r.flag & BAM_FREVERSE)) return int64_t(r.pos) <= int64_t(r.isize) + int64_t(r.mpos);
    return int64_t(r.mpos) + 1 < int64_t(r.end);
}

bool cursorOnDeletion(const Read& r, const CigarCursor& c) {
    // The cursor may stand past the last CIGAR word, so the index is tested first.
    return c.index < r.ncigar && bam_cigar_op(r.cigar[c.index]) == BAM_CDEL;
}

// Moves the end locus e back off deleted bases after mapping it with c.
void endOffDeletion(const Read& r, const CigarCursor& c, int64_t& e) {
    // With 10M5D10M at 100 the deletion covers [110, 115). An end of 112 lies inside it and an end
    // of 115 directly behind it; both move back to 110, the end of the last base kept.
    if (c.refpos < e && cursorOnDeletion(r, c)) {
        e = c.refpos;
    } else if (c.refpos == e && c.index > 0 && bam_cigar_op(r.cigar[c.index - 1]) == BAM_CDEL) {
        e -= bam_cigar_oplen(r.cigar[c.index - 1]);
    }
}

uint8_t mateCap(const ReadClip& c, uint8_t base, uint8_t mateBase) {
    // This is an upper limit, not a new quality: with caps 20 and 0, an agreeing base keeps at
    // most 20 and a disagreeing one drops to 0.
    return base == mateBase ? c.agreeQual : c.disagreeQual;
}

}  // namespace

// ------------------------------------------------------------------ making clips

bool Read::getClip(Locus start, Locus wend, ReadClip& out) const {
    // Soft clips are outside [pos, end), so this kind of clip never takes its loci from them.
    int64_t s = std::max(start, pos), e = std::min(wend, end);
    if (s >= e) return false;
    CigarCursor c(pos);
    int soff = 0;
    if (Locus(s) != pos) soff = cigarRefToReadOffset(cigar, ncigar, c, Locus(s), true);
    // A start inside a deletion moves to the first base after it: for 10M5D10M at 100, a start of
    // 112 becomes 115, and a window ending by then holds no base.
    if (cursorOnDeletion(*this, c)) {
        s = int64_t(c.refpos) + bam_cigar_oplen(cigar[c.index]);
        if (s >= e) return false;
    }
    // Goes on with the cursor left by the start lookup, so the start has to be mapped first.
    int eoff = cigarRefToReadOffset(cigar, ncigar, c, Locus(e), false);
    endOffDeletion(*this, c, e);
    if (e <= s) return false;
    // The reset drops any mate link or padding from an earlier use of out.
    out = ReadClip();
    out.read = this;
    out.soff = soff;
    out.eoff = eoff;
    out.sloc = Locus(s);
    out.eloc = Locus(e);
    out.s0 = pos;
    out.e0 = end;
    out.agreeQual = 20;
    out.disagreeQual = 0;
    out.capQual = 255;
    return true;
}

bool Read::getTrimmedClip(Locus start, Locus wend, uint8_t minQual, ReadClip& out, int flags) const {
    const uint8_t* q = getQuals();
    // Only the ends are trimmed: qualities 2, 30, 5, 30, 3 with minQual 10 give q0 = 1 and q1 = 4,
    // and the 5 in the middle stays.
    int q0 = 0;
    while (q0 < len && q[q0] < minQual) ++q0;
    if (q0 >= len) return false;
    int q1 = len;
    while (q1 > q0 && q[q1 - 1] < minQual) --q1;

    int lastLead;
    const int lead = leadingSoftClips(*this, &lastLead);
    const int trail = trailingSoftClips(*this, lastLead);
    int64_t ustart = int64_t(pos) - lead;
    int64_t clamp = 0;
    // Leading clips can reach before the contig. At pos 3 with 5 clipped bases ustart would be -2,
    // so clamp becomes 2 and the first two bases, having no locus, are left out through q0.
    if (ustart < 0) {
        clamp = -ustart;
        ustart = 0;
    }
    int64_t uend = int64_t(end) + trail;
    q0 = std::max<int>(q0, int(clamp));
    int64_t astart = pos, aend = end;
    // When the bases left after trimming all end inside the leading soft clip, the whole frame
    // moves right until they end at pos. For 20S80M at 100 with q1 = 15 the end lies at 95, so
    // everything shifts by 5. Flag 4 turns this off.
    if (!(flags & 4) && q1 + ustart - clamp < int64_t(pos)) {
        const int64_t shift = int64_t(pos) + clamp - q1 - ustart;
        ustart += shift;
        astart += shift;
        aend += shift;
        uend += shift;
    }
    const bool candidate = isPairCandidate(*this);
    const bool overlapping = candidate && pairOverlaps(*this);
    int64_t spanStart = ustart, spanEnd = uend;
    // Flag 1 gives up the soft-clipped ends. Flag 2 does so just for paired reads that do not
    // overlap their mate.
    if ((flags & 1) || ((flags & 2) && (flag & BAM_FPAIRED) && !overlapping)) {
        spanStart = astart;
        spanEnd = aend;
    }
    if ((flags & 2) && overlapping) {
        // Drops bases beyond the fragment: a forward read with spanStart 100 and isize 80 ends at
        // 180 at the latest, and a reverse read starts no earlier than its mate.
        if (!(flag & BAM_FREVERSE)) spanEnd = std::min<int64_t>(spanEnd, spanStart + std::llabs(isize));
        else spanStart = std::max<int64_t>(spanStart, mpos);
    }
    int64_t s = std::max<int64_t>(spanStart, start), e = std::min<int64_t>(spanEnd, wend);
    if (e <= s) return false;

    const Frames f{ustart - clamp, uend - len, astart, aend};
    CigarCursor c{Locus(astart)};
    int soff;
    // Outside the aligned part loci and offsets run one to one, so the frames suffice; inside it,
    // indels call for the CIGAR.
    if (s <= astart) {
        soff = int(s - f.leadBase);
    } else if (s >= aend) {
        soff = int(s - f.trailBase);
    } else {
        soff = cigarRefToReadOffset(cigar, ncigar, c, Locus(s), true);
        // Stepping over the deletion is left out when soff is below q0, since the quality trim
        // then sets s anew.
        if (cursorOnDeletion(*this, c) && soff >= q0) s = int64_t(c.refpos) + bam_cigar_oplen(cigar[c.index]);
    }
    if (soff < q0) {
        soff = q0;
        s = locusOfOffset(*this, f, q0, false);
    }
    // s may have moved past e through a deletion or the quality trim.
    if (e <= s) return false;
    int eoff;
    if (e <= astart) {
        eoff = int(e - f.leadBase);
    } else if (e >= aend) {
        eoff = int(e - f.trailBase);
    } else {
        eoff = cigarRefToReadOffset(cigar, ncigar, c, Locus(e), false);
        endOffDeletion(*this, c, e);
    }
    // The end offset is cut to the quality trim and its locus worked out again, so that offsets
    // and loci still agree.
    if (eoff > q1) {
        eoff = q1;
        e = locusOfOffset(*this, f, q1, true);
    }
    if (eoff <= soff) return false;
    out = ReadClip();
    out.read = this;
    out.soff = soff;
    out.eoff = eoff;
    out.sloc = Locus(s);
    out.eloc = Locus(e);
    // These are the bounds of the aligned part, shifted if the frame was. linkMate uses them to
    // tell soft-clipped loci from aligned ones.
    out.s0 = Locus(astart);
    out.e0 = Locus(aend);
    out.agreeQual = 20;
    out.disagreeQual = 0;
    out.capQual = 255;
    return true;
}

bool Read::getClipForLocus(Locus start, Locus wend, Locus locus, int length, uint8_t minQual,
                           ReadClip& out) const {
    int lastLead;
    const int lead = leadingSoftClips(*this, &lastLead);
    const int trail = trailingSoftClips(*this, -1);
    int64_t ustart = int64_t(pos) - lead, clamp = 0;
    if (ustart < 0) {
        clamp = -ustart;
        ustart = 0;
    }
    int64_t uend = int64_t(end) + trail;
    // From here [m, n) are the read offsets kept, [ustart, uend) their loci and [astart, aend) the
    // aligned part. Each cut below has to adjust all that it affects.
    int64_t m = clamp, n = len, astart = pos, aend = end;
    if (isPairCandidate(*this)) {
        if (!(flag & BAM_FREVERSE)) {
            if (int64_t(pos) <= int64_t(isize) + mpos) {
                // Cuts a forward read at the fragment's end: a read over [100, 200) with isize 80
                // gives f = 180, and n falls by 20.
                const int64_t f = std::min<int64_t>(int64_t(pos) + std::llabs(isize), end);
                if (f < int64_t(end)) {
                    n -= uend - f;
                    aend = uend = f;
                }
            }
        } else if (int64_t(mpos) + 1 < int64_t(end) && int64_t(mpos) > int64_t(pos)) {
            // Lets a reverse read start at its mate: at pos 100 with the mate at 120 and no clips,
            // m rises by 20.
            m += mpos - ustart;
            astart = ustart = mpos;
        }
    }
    const int64_t we = wend, ws = start;
    if (ustart + 1 < we && we < n - m + ustart) {
        // v counts one base per locus from ustart, and the CIGAR then gives its real locus. For
        // 10M5D20M at 100 and wend 120, v is 20 and the end becomes 125, because the deletion lies
        // in between.
        const int64_t v = m - ustart + we;
        int64_t newEnd;
        bool trailingOnly = false;
        if (we <= astart) {
            newEnd = we;
        } else if (n - v < trail) {
            // The cut falls in the trailing soft clip, so it is counted back from uend and the
            // aligned end stays where it is.
            newEnd = uend - (n - v);
            trailingOnly = true;
        } else {
            CigarCursor c(pos);
            newEnd = cigarReadToRefLocus(cigar, ncigar, c, int(v), true);
        }
        n = v;
        uend = newEnd;
        if (!trailingOnly) aend = newEnd;
    }
    if (uend > ws && ustart + 1 < ws) {
        if (ws < astart) {
            m += ws - ustart;
            ustart = ws;
        } else if (aend <= ws) {
            // The window starts behind the last aligned base, and trailing soft clips alone do not
            // make a clip here.
            return false;
        } else {
            CigarCursor c(pos);
            m = cigarRefToReadOffset(cigar, ncigar, c, Locus(ws), false);
            astart = ustart = ws;
        }
    }
    const uint8_t* q = getQuals();
    // Keeps both offsets within the quality array before it is read.
    if (n > len) n = len;
    if (m < 0) m = 0;
    // A base must be above minQual to stay, whereas getTrimmedClip also keeps one equal to it.
    int64_t soff = m;
    while (soff < n && q[soff] <= minQual) ++soff;
    if (soff >= n) return false;
    int64_t eoff = n;
    while (eoff > soff + 1 && q[eoff - 1] <= minQual) --eoff;
    if (q[eoff - 1] <= minQual) return false;
    // Built anew from the cut values, so that offset m lies at ustart and offset n at uend.
    const Frames f{ustart - m, uend - n, astart, aend};
    int64_t sl = locusOfOffset(*this, f, int(soff), false);
    int64_t el = locusOfOffset(*this, f, int(eoff), true);
    int64_t lo, hi;
    if (el <= astart || sl >= aend) {
        // No aligned base is left. The empty range makes the cut below remove the whole clip,
        // unless it ends near the locus.
        lo = hi = el;
    } else {
        lo = std::max(sl, astart);
        hi = std::min(el, aend);
    }
    const int64_t L = locus, len64 = length;
    // Soft-clipped ends survive only when the aligned part starts or ends near the locus. For
    // locus 1000 and length 10, that means a start in 990 to 1001 or an end in 1001 to 1011.
    const bool near = (lo >= L - len64 && lo <= L + 1) || (hi > L && hi <= L + len64 + 1);
    if (!near) {
        soff += lo - sl;
        eoff -= el - hi;
        sl = lo;
        el = hi;
    }
    if (soff >= eoff) return false;
    const int64_t alen = std::llabs(length);
    // The reported range is wider than the bases: with length 5, bases over [100, 150) report [95,
    // 155). So sloc and eloc are not the loci of soff and eoff here.
    int64_t sloc = std::max<int64_t>(sl - alen, 0);
    int64_t eloc = el + alen;
    // An insertion at the very edge takes up no reference, so its length is added to the range.
    if (sl == int64_t(pos) && ncigar > 0 && bam_cigar_op(cigar[0]) == BAM_CINS)
        sloc = std::max<int64_t>(sloc - bam_cigar_oplen(cigar[0]), 0);
    if (el == int64_t(end) && ncigar > 0 && bam_cigar_op(cigar[ncigar - 1]) == BAM_CINS)
        eloc += bam_cigar_oplen(cigar[ncigar - 1]);
    out.read = this;
    out.soff = int32_t(soff);
    out.eoff = int32_t(eoff);
    out.sloc = Locus(sloc);
    out.eloc = Locus(eloc);
    out.mate = nullptr;
    return true;
}

// ------------------------------------------------------------------ mates

bool ReadClip::linkMate(ReadClip& other, uint8_t agree, uint8_t disagree, uint8_t cap) {
    if (!(other.sloc < eloc && sloc < other.eloc)) return false;
    // Swaps the roles so that this clip starts first. The swapped call cannot swap again, so the
    // recursion is one level deep.
    if (other.sloc < sloc) return other.linkMate(*this, agree, disagree, cap);
    int d, h;
    // d is how far into this clip the other one starts, and h how many bases of this clip remain
    // from there. Without indels, clips over [100, 150) and [130, 170) give d = 30 and h = 20.
    if (other.sloc == sloc) {
        d = 0;
        h = eoff - soff;
    } else if (other.sloc <= s0) {
        d = int(other.sloc - sloc);
        h = eoff - soff - d;
    } else if (other.sloc < e0) {
        // Inside the aligned part indels shift the offsets, so the CIGAR has to be walked.
        CigarCursor c(s0);
        int l = cigarRefToReadOffset(read->cigar, read->ncigar, c, other.sloc, false);
        d = l - soff;
        h = eoff - l;
    } else {
        // In the trailing soft clip the count runs back from the clip's end, which avoids the
        // indels before it.
        h = int(eloc - other.sloc);
        d = eoff - h - soff;
    }
    // The shorter remainder limits the overlap, so pairing base k of one clip with base k of the
    // other stays inside both.
    const int overlap = std::min(h, other.eoff - other.soff);
    mate = &other;
    overlapOff = d;
    overlapLen = overlap;
    other.mate = this;
    other.overlapOff = 0;
    other.overlapLen = overlap;
    agreeQual = other.agreeQual = agree;
    disagreeQual = other.disagreeQual = disagree;
    capQual = other.capQual = cap;
    return true;
}

namespace {

// Offset of the read's aligned end, without a trailing soft clip.
int alignedEndOffset(const Read* r) {
    CigarCursor c(r->pos);
    int off = cigarRefToReadOffset(r->cigar, r->ncigar, c, r->end, false);
    // For 90M10S the lookup can give the full length of 100, and taking off the clip leaves 90.
    if (off >= r->len && r->ncigar > 0 && bam_cigar_op(r->cigar[r->ncigar - 1]) == BAM_CSOFT_CLIP)
        off -= int(bam_cigar_oplen(r->cigar[r->ncigar - 1]));
    return off;
}

}  // namespace

// Finds the overlap from the aligned spans of the reads and ignores sloc and eloc. When it returns
// false neither clip has been changed.
bool ReadClip::linkMateByAlignment(ReadClip& other, uint8_t agree, uint8_t disagree, uint8_t cap) {
    const Read* a = read;
    const Read* b = other.read;
    if (!(a->pos < b->end && b->pos < a->end)) return false;
    const Locus start = std::max(a->pos, b->pos);
    CigarCursor ca(a->pos), cb(b->pos);
    int u = cigarRefToReadOffset(a->cigar, a->ncigar, ca, start, false);
    int v = cigarRefToReadOffset(b->cigar, b->ncigar, cb, start, false);
    const int aEnd = alignedEndOffset(a), bEnd = alignedEndOffset(b);
    if (u < soff || v < other.soff) {
        // Both offsets move by the larger shortfall so that they keep naming paired bases: with
        // soff 10, u = 4 and v = other.soff = 0, they become 10 and 6.
        const int shortfall = std::max(soff - u, other.soff - v);
        u += shortfall;
        v += shortfall;
    }
    // The overlap stops at whichever comes first, the end of either aligned part or the end of
    // either clip.
    const int overlap = std::min(std::min(bEnd, other.eoff) - v, std::min(aEnd, eoff) - u);
    if (overlap <= 0) return false;
    overlapOff = u - soff;
    other.overlapOff = v - other.soff;
    overlapLen = other.overlapLen = overlap;
    mate = &other;
    other.mate = this;
    agreeQual = other.agreeQual = agree;
    disagreeQual = other.disagreeQual = disagree;
    capQual = other.capQual = cap;
    return true;
}

void padClipEnds(Locus start, Locus end, std::vector<ReadClip>& clips, int minExtra, int maxPad) {
    const int64_t extra = minExtra;
    for (ReadClip& c : clips) {
        // Linked clips get no padding: getClipQuals ignores the mate caps on a padded clip, and
        // clipGetQual aborts on one.
        if (c.mate) continue;
        // Padding marks a read that runs on past the window by at least minExtra, in loci and in
        // bases. With start 500, s0 480, soff 20, minExtra 10 and maxPad 5, padLeft is 5. The pads
        // are single bytes, so maxPad must not exceed 255.
        if (c.sloc == start && int64_t(start) >= extra + c.s0 && c.soff >= minExtra)
            c.padLeft = uint8_t(std::min(maxPad, int(c.soff)));
        if (c.eloc == end && int64_t(c.e0) >= extra + end && c.read->len >= minExtra + c.eoff)
            c.padRight = uint8_t(std::min(maxPad, c.read->len - c.eoff));
    }
}

// ------------------------------------------------------------------ accessors

const char* getClipBasesPadded(char* buffer, const ReadClip& c) {
    const char* b = reinterpret_cast<const char*>(c.read->getBases());
    // An unpadded clip is returned as a pointer into the read, valid only as long as the read.
    // Otherwise the buffer must hold both pads and the bases; no terminating zero is written in
    // either case.
    if (!c.padded()) return b + c.soff;
    char* p = buffer;
    memset(p, 'Z', c.padLeft);
    p += c.padLeft;
    memcpy(p, b + c.soff, size_t(c.eoff - c.soff));
    p += c.eoff - c.soff;
    memset(p, 'Z', c.padRight);
    return buffer;
}

const uint8_t* getClipQuals(uint8_t* buffer, const ReadClip& c) {
    const uint8_t* q = c.read->getQuals();
    const size_t n = size_t(c.eoff - c.soff);
    if (c.padded()) {
        uint8_t* p = buffer;
        memset(p, 127, c.padLeft);
        p += c.padLeft;
        memcpy(p, q + c.soff, n);
        p += n;
        memset(p, 127, c.padRight);
        return buffer;
    }
    // An unlinked clip needs no copy, so the result may be the read's own array and not buffer.
    if (!c.mate) return q + c.soff;
    memcpy(buffer, q + c.soff, n);
    const uint8_t* b = c.read->getBases();
    const uint8_t* mb = c.mate->read->getBases();
    // Offsets are relative to each clip's soff. With caps 20 and 0, a quality of 35 becomes 20
    // against an equal mate base and 0 against a different one, while 12 against an equal base
    // stays 12.
    for (int k = 0; k < c.overlapLen; ++k) {
        const uint8_t cap = mateCap(c, b[c.soff + c.overlapOff + k], mb[c.mate->soff + c.mate->overlapOff + k]);
        uint8_t& v = buffer[c.overlapOff + k];
        if (v > cap) v = cap;
    }
    return buffer;
}

uint8_t Read::clipGetQual(const ReadClip& c, int offset) const {
    assert(!c.padded() && "0");
    // The assert disappears in builds with NDEBUG, so this stops the program there as well.
    if (c.padded()) abort();
    const uint8_t qv = getQuals()[offset];
    // offset counts from the start of the read, not of the clip, so soff is added to find where
    // the overlap begins.
    const int from = c.soff + c.overlapOff;
    if (!c.mate || offset < from || offset >= from + c.overlapLen) return qv;
    const uint8_t base = getBases()[offset];
    const uint8_t mateBase = c.mate->read->getBases()[offset - from + c.mate->soff + c.mate->overlapOff];
    const uint8_t cap = mateCap(c, base, mateBase);
    return qv < cap ? qv : cap;
}

namespace {

const char* clipTagQuals(char* buffer, const ReadClip& c, const char* tag) {
    const size_t n = size_t(c.eoff - c.soff);
    if (c.padded()) {
        char* p = buffer;
        // Either side may be without placeholders.
        if (c.padLeft > 0) {
            // The apostrophe is part of the pad: padLeft = 3 writes two filler bytes and the
            // apostrophe, then the clip, and the right side mirrors this.
            memset(p, char(160), size_t(c.padLeft - 1));
            p += c.padLeft - 1;
            *p++ = '\'';
        }
        if (tag) memcpy(p, tag + c.soff, n);
        else memset(p, 'N', n);
        p += n;
        if (c.padRight > 0) {
            *p++ = '\'';
            memset(p, char(160), size_t(c.padRight - 1));
        }
        return buffer;
    }
    const char* src;
    if (tag) {
        src = tag + c.soff;
    } else {
        // A read without the tag gets 'N' for each base, so callers need no separate case.
        memset(buffer, 'N', n);
        src = buffer;
    }
    // Values above 221 mean no cap, among them the 255 that new clips carry. The largest cap used,
    // 221 + 33 = 254, still fits a byte.
    if (!c.mate || c.capQual > 221) return src;
    // The read's own tag must stay unchanged, so it is copied before capping; the 'N' filling is
    // in buffer already.
    if (src != buffer) memcpy(buffer, src, n);
    // Tag qualities are text with an offset of 33, so a cap of 40 becomes 'I' (73).
    const char top = char(c.capQual + 33);
    for (int k = c.overlapOff; k < c.overlapOff + c.overlapLen; ++k)
        if (buffer[k] > top) buffer[k] = top;
    return buffer;
}

}  // namespace

const char* getClipBIQuals(char* buffer, const ReadClip& c) { return clipTagQuals(buffer, c, c.read->getBIQuals()); }
const char* getClipBDQuals(char* buffer, const ReadClip& c) { return clipTagQuals(buffer, c, c.read->getBDQuals()); }

bool readClipLess(const ReadClip& a, const ReadClip& b) {
    if (a.sloc != b.sloc) return a.sloc < b.sloc;
    // Equal starts are settled by comparing the reads, so the order does not hang on the input
    // order alone.
    return a.read->compare(*b.read) < 0;
}

// ------------------------------------------------------------------ sets of clips

namespace {

struct NameHash {
    size_t operator()(std::string_view s) const noexcept {
        uint64_t h = 0;
        // Unsigned arithmetic simply wraps for long names; "ab" gives 97 * 131 + 98 = 12805.
        for (unsigned char ch : s) h = h * 131 + ch;
        return size_t(h);
    }
};

// The keys are views of the names inside the reads, so the reads must outlive the map.
template <typename V>
using NameMap = std::unordered_map<std::string_view, V, NameHash>;

}  // namespace

void clipReads(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads, std::vector<ReadClip>& out,
               int flags) {
    out.clear();
    if (reads.empty()) return;
    out.reserve(reads.size());
    ReadClip clip;
    for (Read* r : reads)
        if (r->getTrimmedClip(start, end, minQual, clip, flags)) out.push_back(clip);
    // Sorting belongs before any linking, because it moves clips and would leave mate pointers
    // aimed at the wrong ones.
    std::sort(out.begin(), out.end(), readClipLess);
}

void clipReadsInWindow(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out) {
    out.clear();
    if (reads.empty()) return;
    out.reserve(reads.size());
    ReadClip clip;
    for (Read* r : reads)
        if (r->getClip(start, end, clip)) out.push_back(clip);
    std::sort(out.begin(), out.end(), readClipLess);
}

void clipReadsWithMates(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                        std::vector<int>& mateIndex) {
    clipReadsInWindow(start, end, reads, out);
    // The indexes refer to the sorted order, so out must not be reordered afterwards.
    mateIndexByName(out, mateIndex);
}

void mateIndexByName(const std::vector<ReadClip>& clips, std::vector<int>& mateIndex) {
    mateIndex.assign(clips.size(), -1);
    NameMap<int> names;
    names.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // The map keeps the first clip of a name. With three clips of one name the result is 2, 0,
        // 0: the second and third point at the first, which points back at the third.
        auto ins = names.emplace(clips[i].read->qname, int(i));
        if (!ins.second) {
            const int k = ins.first->second;
            mateIndex[i] = k;
            mateIndex[size_t(k)] = int(i);
        }
    }
}

void linkOverlappingMateClips(std::vector<ReadClip>& clips, uint8_t agreeQual, uint8_t disagreeQual, uint8_t capQual) {
    NameMap<size_t> names;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        // Leaves out reads without a mate position and those whose mate starts at or behind the
        // clip's end.
        if (r->mpos == -1 || Locus(r->mpos) >= clips[i].eloc) continue;
        auto ins = names.emplace(r->qname, i);
        if (!ins.second) {
            const size_t h = ins.first->second;
            // The name is freed once a pair is complete, so a third clip of that name waits for a
            // fourth. This holds even when linkMate finds no overlap and links nothing.
            names.erase(ins.first);
            clips[h].linkMate(clips[i], agreeQual, disagreeQual, capQual);
        }
    }
}

void addMissingMateClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                         uint8_t agreeQual, int disagreeQual, int capQual) {
    std::map<const Read*, size_t> first;
    // Of several clips of one read, the first one is kept.
    for (size_t i = 0; i < clips.size(); ++i) first.emplace(clips[i].read, i);
    std::vector<Read*> sorted;
    for (Read* r : reads)
        if (r->mpos != -1 && Locus(r->mpos) < r->end) sorted.push_back(r);
    // The stable sort keeps list order within a name, which settles who pairs with whom: of three
    // reads with one name the first two pair up and the third is left over.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Read* a, const Read* b) { return strcmp(a->qname, b->qname) < 0; });
    // The pairs first, so that out is reserved for every clip it will get:
    // linked clips point into out and must never move.
    std::vector<std::pair<Read*, Read*>> pairs;
    size_t needed = 0;
    for (size_t i = 0; i + 1 < sorted.size();) {
        if (strcmp(sorted[i]->qname, sorted[i + 1]->qname) == 0) {
            Read* a = sorted[i];
            Read* b = sorted[i + 1];
            needed += size_t(first.count(a) != 0) + size_t(first.count(b) != 0);
            pairs.emplace_back(a, b);
            i += 2;
        } else {
            ++i;
        }
    }
    out.reserve(std::max(out.size() + needed, clips.size()));
    const uint8_t dq = uint8_t(disagreeQual), cq = uint8_t(capQual);
    for (auto& p : pairs) {
        auto fa = first.find(p.first);
        if (fa != first.end()) {
            // The new clip is made from the mate, not from the read that already has one. If both
            // reads have clips, each is linked to its own new clip in out. The clip stays in out
            // even when linking fails.
            out.emplace_back(p.second);
            clips[fa->second].linkMateByAlignment(out.back(), agreeQual, dq, cq);
        }
        auto fb = first.find(p.second);
        if (fb != first.end()) {
            out.emplace_back(p.first);
            clips[fb->second].linkMateByAlignment(out.back(), agreeQual, dq, cq);
        }
    }
}

namespace {

// Moves the reads that `eligible` accepts and that pair up by name from reads
// to out, the earlier read of a pair first. `joins(earlier, later)` decides
// whether two reads of one name form the pair; when it refuses, the later
// read waits for a partner in place of the earlier one.
template <class Eligible, class Joins>
void collectByName(std::list<Read*>& reads, std::list<Read*>& out, Eligible eligible, Joins joins) {
    // Stored iterators stay valid throughout, because splicing a list moves its nodes without
    // copying them.
    NameMap<std::list<Read*>::iterator> names;
    for (auto it = reads.begin(); it != reads.end();) {
        if (!eligible(*it)) {
            ++it;
            continue;
        }
        auto ins = names.emplace((*it)->qname, it);
        if (ins.second) {
            ++it;
            continue;
        }
        auto earlier = ins.first->second;
        if (joins(*earlier, *it)) {
            names.erase(ins.first);
            // Taken before the splice, since afterwards it belongs to out and would lead the loop
            // into the wrong list.
            auto next = std::next(it);
            out.splice(out.end(), reads, earlier);
            out.splice(out.end(), reads, it);
            it = next;
        } else {
            // The key views this read's name: same bytes, still valid.
            ins.first->second = it;
            ++it;
        }
    }
}

bool alwaysJoins(const Read*, const Read*) { return true; }

}  // namespace

void collectOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out) {
    // Both reads of a pair must pass the test themselves; if just one does, both stay in reads.
    collectByName(
        reads, out, [](const Read* r) { return r->mpos != -1 && Locus(r->mpos) < r->end; }, alwaysJoins);
}

void collectOverlappingPairs(std::list<Read*>& reads, std::list<Read*>& out) {
    // Only the later start is compared with the earlier end, so this means overlap as long as the
    // list is in order of start.
    collectByName(
        reads, out, [](const Read* r) { return (r->flag & BAM_FPAIRED) != 0; },
        [](const Read* earlier, const Read* later) { return later->pos < earlier->end; });
}

void collectMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int excludeMask) {
    collectByName(
        reads, out,
        [excludeMask](const Read* r) {
            // A read whose flags hit excludeMask is never entered by name, so its mate finds no
            // partner and stays in reads too.
            return (r->flag & BAM_FPAIRED) && !(r->combinedFlag() & uint32_t(excludeMask));
        },
        alwaysJoins);
}
