// Cigar text form, trimming, composition, left alignment and the alignment of
// candidate sequences to a reference span.
#include "algo/assembler/sw/Cigar.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "algo/assembler/sw/SmithWaterman.h"

// Reads count and operator pairs left to right; an error at any point discards the pairs already
// collected, so "3M2" gives an empty Cigar and not 3M. An empty text also gives an empty Cigar, so
// a caller can't tell the two apart from the result.
Cigar::Cigar(const std::string& text) {
    const char* s = text.c_str();
    while (*s) {
        char* end = nullptr;
        // A CIGAR tokenizer: a leading digit is checked, the operation after the count must follow.
        long n = strtol(s, &end, 10);
        const int op = end && *end ? bam_cigar_code(*end) : -1;
        // The digit test is needed because strtol would accept leading blanks and a sign. The
        // upper bound is the largest length that fits above the 4 operator bits of a word.
        if (end == s || n < 1 || n > 0x0fffffffL || op < 0 || !isdigit(static_cast<unsigned char>(*s))) {
            clear();
            return;
        }
        // Equal neighbours merge here, so "3M2M" is stored as the single element 5M.
        add(uint32_t(n), uint32_t(op));
        s = end + 1;
    }
}

// Insertions and clips add nothing: 3M1I2D gives 5.
int Cigar::getReferenceLength() const {
    int64_t n = 0;
    for (uint32_t e : *this)
        if (CigarOperator::consumesReferenceBases(getOp(e))) n += getLength(e);
    return int(n);
}

int Cigar::getReadLength() const {
    int64_t n = 0;
    for (uint32_t e : *this)
        if (CigarOperator::consumesReadBases(getOp(e))) n += getLength(e);
    return int(n);
}

// Walks the elements with q as the query position and sums the reference bases passed before the
// kept part. For 5M2D5M and [5, 8) the first 5M adds 5, the deletion at query 5 adds 2, and the
// result is 3M with 7 returned. A deletion at either edge is dropped, unlike in trimCigar.
int Cigar::clipQuery(int from, int to) {
    Cigar kept;
    int64_t q = 0, offset = 0;
    for (uint32_t e : *this) {
        if (q >= to) break;
        const uint32_t op = getOp(e);
        const int64_t len = getLength(e);
        const bool query = CigarOperator::consumesReadBases(op);
        const bool ref = CigarOperator::consumesReferenceBases(op);
        if (query) {
            if (q + len > from) {
                const int64_t a = std::max<int64_t>(from, q), b = std::min<int64_t>(q + len, to);
                kept.add(uint32_t(b - a), op);
                // An element cut in the middle moves the start only by its lost part: 10M clipped
                // to [3, 6) becomes 3M and returns 3.
                if (q < from && ref) offset += from - q;
            } else if (ref) {
                offset += len;
            }
            q += len;
        } else if (q > from) {
            kept.add(uint32_t(len), op);
        } else if (ref) {
            offset += len;  // a deletion before (or exactly at) from
        }
    }
    swap(kept);
    return int(offset);
}

std::string Cigar::toString() const {
    std::string s;
    char buf[16];
    for (uint32_t e : *this) {
        // A length has at most 28 bits, hence nine digits, so with the letter and the terminator
        // the text fits in 16 bytes.
        snprintf(buf, sizeof buf, "%u%c", getLength(e), bam_cigar_letter(int(getOp(e))));
        s += buf;
    }
    return s;
}

// Builds the trimmed copy aside and swaps it in at the end. 5M2D5M over [5, 8) becomes 2D3M, since
// a deletion lying exactly at start is kept. finishAlt depends on this to retain reference bases
// deleted at the border of the padding.
void trimCigar(Cigar& cigar, int start, int end) {
    Cigar out;
    int64_t pos = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::getOp(e), len = Cigar::getLength(e);
        if (op == CigarOperator::D) {
            if (pos >= start && len != 0) out.add(len, op);
            continue;
        }
        // Must come after the deletion branch: a deletion at pos == end is still kept, so 5M2D5M
        // over [0, 5) gives 5M2D.
        if (pos >= end) break;
        switch (op) {
            case CigarOperator::M:
            case CigarOperator::I:
            case CigarOperator::S:
            case CigarOperator::EQ:
            case CigarOperator::X: {
                const int64_t keep =
                    std::min<int64_t>(end, pos + len) - std::max<int64_t>(start, pos);
                if (keep > 0) out.add(uint32_t(keep), op);
                pos += len;
                break;
            }
            default:
                // Skips, hard clips, pads and other operators are not accepted; abort ends the
                // process even where assert is compiled out.
                assert(0);
                abort();
        }
    }
    cigar.swap(out);
}

// Also reports the reference span [refStart, refEnd) of the kept part, relative to the start of
// in. 5M2D5M over [5, 8) gives 3M with span [7, 10). Deletions at both edges are left out. out is
// cleared first, so it must not be the same object as in.
void trimCigarByQuery(const Cigar& in, int start, int end, Cigar& out, uint32_t& refStart,
                      uint32_t& refEnd) {
    out.clear();
    refEnd = 0;
    // Starts at the far end and is only lowered, while refEnd starts at 0 and is only raised. When
    // nothing is kept from a non-empty Cigar, refStart is therefore the full reference length and
    // refEnd is 0.
    refStart = uint32_t(in.getReferenceLength());
    if (in.empty()) {
        refStart = refEnd = 0;
        return;
    }
    if (end <= 0) return;
    int64_t q0 = 0, r0 = 0, q1 = 0;
    // Stops as soon as the query reaches end, so a deletion directly behind the last kept base is
    // never visited.
    for (size_t k = 0; k < in.size() && q1 < end; ++k) {
        const uint32_t op = Cigar::getOp(in[k]), len = Cigar::getLength(in[k]);
        const bool cq = CigarOperator::consumesReadBases(op);
        const bool cr = CigarOperator::consumesReferenceBases(op);
        q1 = q0 + (cq ? len : 0);
        const int64_t r1 = r0 + (cr ? len : 0);
        if (q1 > start) {
            const int64_t cutL = q0 < start ? start - q0 : 0;
            const int64_t cutR = q1 > end ? q1 - end : 0;
            const int64_t keep = int64_t(len) - cutL - cutR;
            if (keep != 0) out.add(uint32_t(keep), op);
            if (cr) {
                refStart = std::min(refStart, uint32_t(r0 + cutL));
                refEnd = std::max(refEnd, uint32_t(r1 - cutR));
            } else {
                // An insertion or soft clip covers no reference, so r0 equals r1 and it marks just
                // a point in the span.
                refStart = std::min(refStart, uint32_t(r0));
                refEnd = std::max(refEnd, uint32_t(r1));
            }
        }
        q0 = q1;
        r0 = r1;
    }
}

// The counterpart of trimCigarByQuery with the roles exchanged: insertions at either edge are the
// ones left out. 5M2I5M over reference [5, 8) gives 3M with query span [7, 10). Here too out must
// be a different object from in.
void trimCigarByReference(const Cigar& in, uint32_t start, uint32_t end, Cigar& out,
                          int& queryStart, int& queryEnd) {
    out.clear();
    uint32_t qs = uint32_t(in.getReadLength()), qe = 0;
    if (in.empty()) {
        queryStart = queryEnd = 0;
        return;
    }
    if (end == 0) {
        queryStart = int(qs);
        queryEnd = 0;
        return;
    }
    uint32_t r0 = 0, q0 = 0, r1 = 0;
    for (size_t k = 0; k < in.size() && r1 < end; ++k) {
        const uint32_t op = Cigar::getOp(in[k]), len = Cigar::getLength(in[k]);
        const bool cq = CigarOperator::consumesReadBases(op);
        const bool cr = CigarOperator::consumesReferenceBases(op);
        r1 = r0 + (cr ? len : 0);
        const uint32_t q1 = q0 + (cq ? len : 0);
        if (r1 > start) {
            // The positions are unsigned, so each difference is taken only after the comparison
            // shows it can't wrap.
            const uint32_t cutL = r0 < start ? start - r0 : 0;
            const uint32_t cutR = r1 > end ? r1 - end : 0;
            const int64_t keep = int64_t(len) - cutL - cutR;
            if (keep != 0) out.add(uint32_t(keep), op);
            if (cq) {
                qs = std::min(qs, q0 + cutL);
                qe = std::max(qe, q1 - cutR);
            } else {
                qs = std::min(qs, q0);
                qe = std::max(qe, q1);
            }
        }
        r0 = r1;
        q0 = q1;
    }
    queryStart = int(qs);
    queryEnd = int(qe);
}

namespace CigarUtils {

static const SMITHWATERMAN::Parameters g_swParameters(200, -150, -260, -11);
const SMITHWATERMAN::Parameters& swParameters = g_swParameters;
// The length of ten is also built into the trim in finishAlt, the extra 20 of the longest
// alternative and the hint in alignAltsToRef; all must change together.
const std::string swPadding = "NNNNNNNNNN";

// Composes read-to-haplotype with haplotype-to-reference, giving read-to-reference in out.
// readStart is the read's first position on the haplotype; the return value is the matching
// reference offset from the haplotype's start. out must come in empty, because elements are
// appended to it and the handling of leading deletions tests whether it is empty.
int chainCigar(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int readStart) {
    int offset = 0;
    size_t h = 0;
    int64_t hq = 0;           // query position at the start of hapCigar[h]
    uint32_t hRemain = 0;
    for (; h < hapCigar.size(); ++h) {
        const uint32_t op = Cigar::getOp(hapCigar[h]), len = Cigar::getLength(hapCigar[h]);
        const bool cq = CigarOperator::consumesReadBases(op);
        if (CigarOperator::consumesReferenceBases(op)) offset += int(len);
        const int64_t q1 = hq + (cq ? len : 0);
        if (cq && q1 > readStart) {
            const uint32_t before = uint32_t(readStart - hq);
            hRemain = len - before;
            // The whole element was added above, so the part from readStart on is taken back. With
            // haplotype 5M2D5M and readStart 7 the offset goes 5, 7, 12, then loses 3 and ends at
            // 9.
            if (CigarOperator::consumesReferenceBases(op)) offset -= int(hRemain);
            break;
        }
        hq = q1;
    }
    // The read starts at or behind the haplotype's end, so its Cigar is taken over unchanged and
    // the excess positions count one for one as reference.
    if (h == hapCigar.size()) {
        out = readCigar;
        return offset + int(readStart - hq);
    }
    if (readCigar.empty()) return offset;

    auto append = [&](uint32_t len, uint32_t op) {
        if (len == 0) return;
        // A deletion ahead of the first output element is not written; it moves the start of the
        // alignment instead.
        if (op == CigarOperator::D && out.empty()) {
            offset += int(len);
            return;
        }
        out.add(len, op);
    };
    auto isMatch = [](uint32_t op) {
        return op == CigarOperator::M || op == CigarOperator::EQ || op == CigarOperator::X;
    };
    size_t r = 0;
    uint32_t rRemain = Cigar::getLength(readCigar[0]);
    while (r < readCigar.size() && h < hapCigar.size()) {
        const uint32_t rop = Cigar::getOp(readCigar[r]);
        const uint32_t hop = Cigar::getOp(hapCigar[h]);
        const uint32_t m = std::min(rRemain, hRemain);
        bool advR = false, advH = false;
        uint32_t takeR = 0, takeH = 0;
        // These read bases have no haplotype counterpart, so the whole rest is copied and the
        // haplotype position stays.
        if (rop == CigarOperator::I || rop == CigarOperator::S) {
            append(rRemain, rop);
            takeR = rRemain;
        } else if (rop == CigarOperator::D || isMatch(rop)) {
            if (isMatch(hop)) {
                // EQ and X become M, since a match to the haplotype says nothing about a match to
                // the reference.
                append(m, rop == CigarOperator::D ? uint32_t(CigarOperator::D) : uint32_t(CigarOperator::M));
                takeR = takeH = m;
            } else if (hop == CigarOperator::I || hop == CigarOperator::S) {
                // Read bases on a haplotype insertion are insertions against the reference too. A
                // read deletion there cancels the inserted bases and writes nothing.
                if (rop != CigarOperator::D) append(m, CigarOperator::I);
                takeR = takeH = m;
            } else if (hop == CigarOperator::D) {
                // The reference bases missing from the haplotype are missing from the read as
                // well; the read element waits for the next haplotype element.
                append(hRemain, CigarOperator::D);
                takeH = hRemain;
            } else {
                takeH = hRemain;
            }
        } else {
            takeR = rRemain;
        }
        rRemain -= takeR;
        hRemain -= takeH;
        advR = rRemain == 0;
        advH = hRemain == 0;
        if (advR) {
            ++r;
            if (r < readCigar.size()) rRemain = Cigar::getLength(readCigar[r]);
        }
        if (advH) {
            ++h;
            if (h < hapCigar.size()) hRemain = Cigar::getLength(hapCigar[h]);
        }
    }
    // Read elements reaching past the haplotype's end are appended as they are.
    if (r < readCigar.size()) {
        append(rRemain, Cigar::getOp(readCigar[r]));
        for (++r; r < readCigar.size(); ++r)
            append(Cigar::getLength(readCigar[r]), Cigar::getOp(readCigar[r]));
    }
    return offset;
}

// Collects elements up to each indel and slides it left only if its block is exactly one M
// followed by the indel; other blocks are copied. An indel thus can't move beyond the end of the
// previous block. Reference GAAAT with read GAAT and 3M1D1M slides by two and becomes 1M1D3M.
void leftAlignCigarSequentially(const Cigar& cigar, const char* refSeq, size_t refLen,
                                const char* readSeq, size_t readLen, int refIndex, int readIndex,
                                Cigar& result, bool checkRefForInsertion) {
    Cigar returned, block;
    const int refLenIn = cigar.getReferenceLength();
    int64_t ri = refIndex, qi = readIndex;
    for (uint32_t e : cigar) {
        block.add(e);
        const uint32_t op = Cigar::getOp(e);
        if (op != CigarOperator::I && op != CigarOperator::D) continue;
        if (block.size() == 2 && Cigar::getOp(block[0]) == CigarOperator::M) {
            const int64_t m = Cigar::getLength(block[0]);
            const int64_t L = Cigar::getLength(block[1]);
            int64_t k = 0;
            while (k < m) {
                bool same;
                if (op == CigarOperator::D) {
                    const int64_t a = ri + m - 1 - k, b = ri + m + L - 1 - k;
                    // One step left is allowed when the base before the gap equals the gap's last
                    // base, as the base that changes sides then pairs with an equal one.
                    same = a >= 0 && size_t(b) < refLen && refSeq[a] == refSeq[b];
                } else {
                    const int64_t a = qi + m - 1 - k, b = qi + m + L - 1 - k;
                    same = a >= 0 && size_t(b) < readLen && readSeq[a] == readSeq[b];
                    if (same && checkRefForInsertion) {
                        const int64_t ra = ri + m - 1 - k;
                        // With the flag set, the insertion also stops at a column where read and
                        // reference differ.
                        same = ra >= 0 && size_t(ra) < refLen && refSeq[ra] == readSeq[a];
                    }
                }
                if (!same) break;
                ++k;
            }
            if (k > 0) {
                Cigar moved;
                // When the indel slides over the whole M, this length is 0 and add ignores it,
                // leaving the indel first.
                moved.add(uint32_t(m - k), CigarOperator::M);
                moved.add(uint32_t(L), op);
                moved.add(uint32_t(k), CigarOperator::M);
                block.swap(moved);
            }
        }
        for (uint32_t b : block) returned.add(b);
        ri += block.getReferenceLength();
        qi += block.getReadLength();
        block.clear();
    }
    for (uint32_t b : block) returned.add(b);
    // Swapping only after the loop lets result be the same object as cigar, as finishAlt passes
    // it.
    result.swap(returned);
    assert(result.getReferenceLength() == refLenIn);
    (void)refLenIn;
}

namespace {
// Removes the padding, covers the whole reference and left-aligns.
void finishAlt(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
    trimCigar(out, 10, 10 + int(altLen));
    if (out.empty()) {
        // An empty alternative can lose its deletion in the trim if that was placed inside the
        // padding, so the whole reference is entered as deleted.
        if (refLen > 0) out.add(uint32_t(refLen), CigarOperator::D);
    } else {
        const int r = out.getReferenceLength();
        // Any reference still uncovered goes to the end as a deletion, before the left alignment,
        // which may move it.
        if (size_t(r) < refLen) out.add(uint32_t(refLen - r), CigarOperator::D);
    }
    leftAlignCigarSequentially(out, ref, refLen, alt, altLen, 0, 0, out, false);
}

bool hasSoftClip(const Cigar& c) {
    for (uint32_t e : c)
        if (Cigar::getOp(e) == CigarOperator::S) return true;
    return false;
}

// Padded copies live in per-thread buffers reused across calls.
const std::string& padded(std::string& buf, const char* s, size_t n) {
    buf.assign(swPadding);
    buf.append(s, n);
    buf += swPadding;
    return buf;
}
// Two buffers, because the padded reference and alternative are in use at the same time; padded
// returns a reference that lasts until its buffer is filled again.
thread_local std::string t_padRef, t_padAlt;
}  // namespace

// On false, out may hold a partial or unusable alignment, so callers must check the result;
// alignAltsToRef clears it.
bool alignAltToRef(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
    using namespace SMITHWATERMAN;
    if (altLen == 0) {
        out.clear();
        if (refLen > 0) out.add(uint32_t(refLen), CigarOperator::D);
        return true;
    }
    const std::string& pr = padded(t_padRef, ref, refLen);
    const std::string& pa = padded(t_padAlt, alt, altLen);
    out.clear();
    SWPairwiseAlignmentPrefix::Settings st;
    st.strategy = OVERHANG_GLOBAL;
    st.fallback = 1;
    SWPairwiseAlignmentPrefix prefix(st);
    SWPairwiseAlignmentResult res(&out);
    prefix.align(res, pr.data(), int(pr.size()), pa.data(), int(pa.size()), swParameters);
    // A positive offset or a soft clip means the padded ends did not align to each other, and
    // trimming by the padding length would cut at the wrong place.
    if (res.alignment_offset > 0 || hasSoftClip(out)) return false;
    // Up to three elements covers a single gap between two matched stretches, such as 20M3D30M.
    // Anything more complex is aligned again from scratch with the other aligner.
    if (out.size() > 3) {
        out.clear();
        SWPairwiseAlignmentResult full(&out);
        SWPairwiseAlignment sw(OVERHANG_CLIP);
        sw.align(full, pr.data(), int(pr.size()), pa.data(), int(pa.size()), swParameters);
        if (full.alignment_offset > 0 || hasSoftClip(out)) return false;
    }
    finishAlt(ref, refLen, alt, altLen, out);
    return true;
}

// result[k] belongs to alts[k] whatever the processing order. An empty Cigar marks a failed
// alignment, but is also the answer when reference and alternative are both empty. From 16
// alternatives on, the padded reference is set up once and shared by all alignments.
std::vector<Cigar> alignAltsToRef(const char* ref, size_t refLen,
                                  const std::vector<std::pair<const char*, size_t>>& alts) {
    using namespace SMITHWATERMAN;
    std::vector<Cigar> result(alts.size());
    if (alts.size() < 16) {
        for (size_t k = 0; k < alts.size(); ++k)
            if (!alignAltToRef(ref, refLen, alts[k].first, alts[k].second, result[k]))
                result[k].clear();
        return result;
    }
    // Kept apart from the per-thread buffers: the stored reference must stay
    // valid while the alternatives are aligned.
    std::string pr;
    padded(pr, ref, refLen);
    size_t longest = 0;
    for (const auto& a : alts) longest = std::max(longest, a.second);
    SWPairwiseAlignment sw(OVERHANG_CLIP);
    sw.reset(pr.data(), int(pr.size()), int(longest + 20), swParameters);
    std::vector<size_t> order(alts.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Byte order puts alternatives with long common beginnings next to each other; the hint
    // compares each one with its successor.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const size_t m = std::min(alts[x].second, alts[y].second);
        int c = m ? memcmp(alts[x].first, alts[y].first, m) : 0;
        if (c != 0) return c < 0;
        return alts[x].second < alts[y].second;
    });
    std::string& pa = t_padAlt;
    for (size_t o = 0; o < order.size(); ++o) {
        const auto& a = alts[order[o]];
        int hint = -1;
        if (o + 1 < order.size()) {
            const auto& b = alts[order[o + 1]];
            const size_t m = std::min(a.second, b.second);
            size_t k = 0;  // bases equal from the ends
            while (k < m && a.first[a.second - 1 - k] == b.first[b.second - 1 - k]) ++k;
            // The index in a of the last base that differs from the next alternative. ACGT
            // followed by ACTT shares one base at the end, so p is 2 and the hint is 13: the ten
            // padding bases plus the bases through that G. The last alternative has no successor
            // and keeps -1.
            const int64_t p = k == m ? int64_t(a.second - m) : int64_t(a.second - 1 - k);
            hint = int(11 + p);
        }
        padded(pa, a.first, a.second);
        Cigar& out = result[order[o]];
        SWPairwiseAlignmentResult res(&out);
        sw.align(pa.data(), int(pa.size()), res, hint);
        if (res.alignment_offset > 0 || hasSoftClip(out)) {
            out.clear();
            continue;
        }
        finishAlt(ref, refLen, a.first, a.second, out);
    }
    return result;
}

}  // namespace CigarUtils
