/*
 * Builds a read record whose bases, qualities and CIGAR cover one clip window of a source read, or
 * one given placement of it. Both constructors borrow base and quality pointers from the source,
 * so the source's buffers must outlive the record, while the CIGAR lives in the record's own
 * vector. That vector is filled first and then published through the base class pointers, so any
 * later growth would need a new publish. Reverse-complementing switches bases and qualities to
 * owned copies, and copying a record repoints it at its own storage.
 */
#include "algo/vcall/genotype/RealignedRead.h"

#include "readdata/bam/CigarOp.h"
#include "readdata/bam/ReadFileHeader.h"

#include <cassert>
#include <cstring>
#include <iterator>

namespace {

enum : uint32_t { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_H = 5, OP_P = 6, OP_EQ = 7, OP_X = 8 };

inline bool consumesRead(uint32_t op) { return bam_cigar_consumes_query(int(op)); }
inline bool consumesRef(uint32_t op) { return bam_cigar_consumes_ref(int(op)); }
inline bool isMatch(uint32_t op) { return op == OP_M || op == OP_EQ || op == OP_X; }

}  // namespace

// Leaves pos, end and the CIGAR to the constructors. Missing qualities stay null instead of
// becoming an offset from null.
void RealignedRead::copySource(const ReadClip& clip) {
    const Read* r = clip.read;
    input = r->input;
    qname = r->qname;
    mapq = r->mapq;
    extFlags = r->extFlags;
    flag = r->flag;
    tid = r->tid;
    mtid = r->mtid;
    mpos = r->mpos;
    isize = r->isize;
    rg = r->rg;
    serial = r->serial;
    bases = r->getBases() + clip.soff;
    const uint8_t* q = r->getQuals();
    quals = q ? q + clip.soff : nullptr;
    len = clip.eoff - clip.soff;
}

// Merging works on the packed word, length above the low four operator bits: 10M followed by 5=
// becomes 160 + 80 = 240, which is 15M.
void RealignedRead::emit(uint32_t op, uint32_t length) {
    if (length == 0) return;
    if (op == OP_EQ || op == OP_X) op = OP_M;
    if (!cigarStore_.empty() && (cigarStore_.back() & 0xf) == op) {
        cigarStore_.back() += length << 4;
        return;
    }
    cigarStore_.push_back(length << 4 | op);
}

void RealignedRead::softClipEnds() {
    if (cigarStore_.empty()) return;
    if ((cigarStore_.back() & 0xf) == OP_I) cigarStore_.back() = (cigarStore_.back() & ~0xfu) | OP_S;
    if ((cigarStore_.front() & 0xf) == OP_I) cigarStore_.front() = (cigarStore_.front() & ~0xfu) | OP_S;
}

RealignedRead::RealignedRead(const ReadClip& c, bool softClipEndInsertions) : sourceClip(c) {
    copySource(c);
    const Read* R = c.read;
    const int soff = c.soff, eoff = c.eoff;
    int64_t sloc = c.sloc, eloc = c.eloc, s0 = c.s0, e0 = c.e0;
    // These window bounds stand if the CIGAR runs out before eoff.
    pos = Locus(sloc);
    end = Locus(eloc);
    if (eoff == 0 || R->ncigar == 0) {
        publish();
        return;
    }
    // d counts the read bases consumed so far and e is the reference position reached.
    int64_t rpos = R->pos;
    int d = 0;
    int64_t e = rpos;
    bool started = false;  // an op has reached soff
    bool done = false;
    for (int i = 0; i < R->ncigar && !done; ++i) {
        const uint32_t op = R->cigar[i] & 0xf;
        const int L = int(R->cigar[i] >> 4);
        if (op == OP_H) continue;
        const int d2 = d + (consumesRead(op) ? L : 0);
        int64_t e2 = e + (consumesRef(op) ? L : 0);
        if (!started) {
            // With soff 10, a leading 10M ends exactly at the window and is passed over, but a
            // deletion sitting at offset 10 starts the window.
            if (d2 < soff || (d < soff && d2 == soff)) {
                d = d2;
                e = e2;
                continue;
            }
            // The read now starts before the clip's s0 and its leading soft clip fills the gap, so
            // the window shifts by the same distance. With rpos 95, s0 100 and sloc 95, delta is
            // -5 and sloc becomes 90.
            if (rpos < s0 && op == OP_S && d == 0 && sloc + (d2 - soff) == s0) {
                if (eloc >= sloc + d2) assert(c.eloc < c.sloc + eoff);
                const int64_t delta = rpos - s0;
                sloc += delta;
                eloc += delta;
                s0 += delta;
                e0 += delta;
                pos = Locus(sloc);
            }
            if (rpos != s0) {
                // The read moved since the clip was made: reach the clip's
                // alignment start, then continue as if the read began there.
                if (e2 < s0) {
                    d = d2;
                    e = e2;
                    continue;
                }
                int64_t eoffRef = e2;
                assert(eoffRef == c.s0 || eoffRef == s0);
                (void)eoffRef;
                // Counted from soff, not d, so window bases in operators skipped just above are
                // included.
                emit(OP_M, uint32_t(std::min(d2, eoff) - soff));
                rpos = s0;
                started = true;
                e = sloc + (std::min(d2, eoff) - soff);
                d = d2;
                if (d2 >= eoff) {
                    end = Locus(eloc);
                    done = true;
                }
                continue;
            }
            started = true;
            const int part = std::min(d2, eoff) - soff;
            if (isMatch(op)) {
                assert(e + (soff - d) == sloc);
                emit(OP_M, uint32_t(part));
                e = sloc + part;
            } else if (op == OP_I) {
                assert(e == sloc);
                emit(OP_I, uint32_t(part));
                e = sloc;
            } else if (op == OP_D || op == OP_N || op == OP_P) {
                assert(e2 == sloc || op == OP_P);
                e = sloc;
            } else if (op == OP_S) {
                // Soft-clipped bases inside the window are laid on the reference as M, so e
                // advances although S consumes none.
                emit(OP_M, uint32_t(part));
                e = sloc + part;
            }
            d = d2;
            // If the match stops at 120, eloc is 125 and a deletion of 5 or more follows, end is
            // 120, so the read does not end in a deletion.
            if (d2 >= eoff && consumesRead(op)) {
                // the same op also reaches the window end
                if (isMatch(op) && e < eloc && i + 1 < R->ncigar && (R->cigar[i + 1] & 0xf) == OP_D &&
                    int64_t(R->cigar[i + 1] >> 4) >= eloc - e)
                    end = Locus(e);
                else
                    end = Locus(eloc);
                done = true;
            }
            continue;
        }
        // inside the window
        if (d2 < eoff || (!consumesRead(op) && d2 == eoff && d < eoff)) {
            int64_t adv = (consumesRef(op) || op == OP_S) ? L : 0;
            if (e + adv <= eloc) {
                emit(op == OP_S ? OP_M : op, uint32_t(L));
                e += adv;
                d = d2;
                continue;
            }
            // The operator would run past eloc, so all remaining window bases become one M: d 20
            // and eoff 50 give 30M.
            emit(OP_M, uint32_t(eoff - d));
            end = Locus(eloc);
            done = true;
            break;
        }
        // the op reaching eoff
        const int part = eoff - d;
        if (isMatch(op)) {
            const int64_t x = e + part;
            emit(OP_M, uint32_t(part));
            if (x < eloc && i + 1 < R->ncigar && (R->cigar[i + 1] & 0xf) == OP_D &&
                int64_t(R->cigar[i + 1] >> 4) >= eloc - x)
                end = Locus(x);
            else
                end = Locus(eloc);
        } else if (op == OP_I) {
            emit(e < eloc ? OP_M : OP_I, uint32_t(part));
            end = Locus(eloc);
        } else if (op == OP_S) {
            emit(OP_M, uint32_t(part));
            end = Locus(eloc);
        } else {
            if (e < eloc && i + 1 < R->ncigar && (R->cigar[i + 1] & 0xf) == OP_D &&
                int64_t(R->cigar[i + 1] >> 4) >= eloc - e)
                end = Locus(e);
            else
                end = Locus(eloc);
        }
        done = true;
    }
    if (softClipEndInsertions) softClipEnds();
    publish();
}

RealignedRead::RealignedRead(ReadClip& clip, Locus position, const std::vector<uint32_t>& ops, int hapIndex,
                             bool softClipEndInsertions)
    : haplotypeIndex(hapIndex), sourceClip(clip) {
    copySource(clip);
    pos = end = position;
    cigarStore_.reserve(ops.size());
    for (uint32_t w : ops) {
        const uint32_t op = w & 0xf, L = w >> 4;
        // A leading deletion moves the start instead of being stored: position 100 with 3D20M2I10M
        // gives pos 103 and end 133.
        if (op == OP_D && cigarStore_.empty()) {
            pos += L;
            end += L;
            continue;
        }
        cigarStore_.push_back(w);
        if (consumesRef(op)) end += L;
    }
    if (softClipEndInsertions) softClipEnds();
    publish();
    // The new read's bases begin at the old soff, hence offset 0. sourceClip was copied earlier
    // and keeps the original window.
    clip.soff = 0;
    clip.eoff = len;
    clip.sloc = pos;
    clip.eloc = end;
}

// The CIGAR and owned bases must point into this object's vectors, not into those of other, which
// may be destroyed first.
RealignedRead::RealignedRead(const RealignedRead& other)
    : Read(other), haplotypeIndex(other.haplotypeIndex), sourceClip(other.sourceClip),
      cigarStore_(other.cigarStore_), baseStore_(other.baseStore_), qualStore_(other.qualStore_) {
    publish();
    publishOwnedBases();
}

void RealignedRead::publishOwnedBases() {
    if (baseStore_.empty()) return;
    bases = baseStore_.data();
    if (!qualStore_.empty()) quals = qualStore_.data();
}

// Copies rcBases, so the caller's buffer may go away. Qualities 30, 20, 10 become 10, 20, 30; pos,
// end and CIGAR stay as they are.
void RealignedRead::useReverseComplement(const char* rcBases) {
    if (len <= 0) return;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(rcBases);
    baseStore_.assign(b, b + len);
    if (quals) qualStore_.assign(std::reverse_iterator<const uint8_t*>(quals + len),
                                 std::reverse_iterator<const uint8_t*>(quals));
    flag ^= 0x10;
    publishOwnedBases();
}

void RealignedRead::toBam(bam1_t* out) const {
    Read::toBam(out);
    if (rg && rg->id) {
        const char* id = rg->id;
        // The length counts the terminating NUL, which a Z tag stores.
        bam1_aux_add(out, "RG", 'Z', int(strlen(id) + 1), reinterpret_cast<const uint8_t*>(id));
    }
}
