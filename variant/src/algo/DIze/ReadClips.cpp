/*
 * Turns the soft clips at the two ends of a read into events that hold the junction position, the
 * clipped bases and the aligned bases beside them. The reference window is loaded first, with just
 * enough padding for the furthest look-up of a junction shift. The extraction joins an insertion
 * that touches an end clip to it, slides the junction by comparing read and reference, cuts both
 * parts at N and refuses lopsided results. The events point into the read, so the read must
 * outlive them.
 */
#include "algo/DIze/ReadClips.h"

#include <cstdio>

#include "algo/DIze/ClipSupport.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

void ClipRefWindow::load(FAHandle* reference, const char* contig, Locus scanBegin, Locus scanEnd) {
    origin_ = int64_t(scanBegin) - 10;
    bases_.assign(size_t(scanEnd - scanBegin) + 20, 'N');
    if (!reference) return;
    const Locus from = scanBegin >= 10 ? scanBegin - 10 : 0;
    const Locus to = scanEnd + 10;
    // Near the contig start origin_ is negative and the slots before position 0 stay N: a scan
    // from 4 has origin -6, fetches from 0 and writes from slot 6.
    const int64_t skip = int64_t(from) - origin_;
    const int n = reference->fetch(contig, from, to, &bases_[size_t(skip)]);
    // A short read leaves the rest as it was; a failed one may have written
    // part of the buffer, so start again from "N".
    if (n < 0) bases_.assign(bases_.size(), 'N');
}

void ClipRefWindow::assign(int64_t origin, const std::string& bases) {
    origin_ = origin;
    bases_ = bases;
}

namespace {

// The smallest k in 1..9 for which stop(k) holds or k reaches limit, else 10.
template <class Stop>
int64_t junctionShift(int64_t limit, Stop stop) {
    // The limit is tested before stop, so stop never looks past the last base of the part that
    // shrinks. A limit of 3 with no stop gives 3; a limit of 40 gives 10 without testing k = 10.
    for (int64_t k = 1; k <= 9; ++k)
        if (k == limit || stop(k)) return k;
    return 10;
}

// The clip must stay below one and a half times the anchor: beside 20 anchor bases a clip of 29
// passes and one of 30 does not.
bool emitWorthy(int64_t H, int64_t A) { return H > 0 && A > 0 && float(H) < 1.5f * float(A); }

}  // namespace

void extractReadClips(const Read& read, Locus scanBegin, Locus scanEnd, bool& unusable, const ClipRefWindow& ref,
                      bool synMode, std::vector<SoftClipStruct>& out) {
    const size_t first = out.size();
    const uint8_t* bases = read.getBases();
    const int64_t qlen = read.len;
    Locus wb, we;
    fragmentWindow(read, wb, we);
    Read::AlignEvent ev;
    read.beginAlign(ev, wb, we, Read::INS | Read::SCL);
    int counted = 0;
    int64_t prevLength = 0;
    auto makeEvent = [&](int64_t pos, const uint8_t* clip, int64_t H, const uint8_t* anchor, int64_t A, int side) {
        SoftClipStruct e;
        e.pos = uint32_t(pos);
        e.clip = clip;
        e.clipLength = uint32_t(H);
        e.anchor = anchor;
        e.anchorLength = uint32_t(A);
        e.clipRead = &read;
        e.side = side;
        e.support = 1;
        e.mapqSum = read.mapq;
        out.push_back(e);
    };
    while (read.nextAlign(ev)) {
        int64_t u = ev.eoff - ev.soff;
        // A hard clip after a trailing soft clip is no operation of the
        // alignment.
        const bool hardAfter = ev.index < read.ncigar && (read.cigar[ev.index] & 0xf) == 5;
        const bool before = ev.prevType != 0;
        const bool after = ev.nextType != 0 && !hardAfter;
        if (before && after) {
            if (ev.type == Read::SCL) std::fprintf(stderr, "Read %s has soft clips in the middle!", read.qname);
            prevLength = u;
            continue;
        }
        if (!before) {
            ++counted;
            // An insertion next to the clip has no reference position either, so its bases join
            // the clip: 12 clipped and 3 inserted bases give u = 15. Taking the event here also
            // keeps the loop from meeting it as an inner one.
            if (ev.nextType == Read::INS) {
                const int64_t clipLength = u;
                if (read.nextAlign(ev)) u = clipLength + (ev.eoff - ev.soff);
            }
            prevLength = u;
            if (!(read.pos >= scanBegin && read.pos < scanEnd)) continue;
            int64_t clipStart = 0;
            for (int64_t i = u - 1; i >= 0; --i)
                if (bases[i] == 'N') {
                    clipStart = i + 1;
                    break;
                }
            int64_t H = u - clipStart, anchorStart = u, A = qlen - u;
            int64_t pos = read.pos;
            // If the first anchor base differs from the reference, the junction moves into the
            // anchor up to the first match; otherwise, if the last clip base matches, it moves
            // into the clip up to the first mismatch. With H = 20 and A = 80, a mismatch at u and
            // a match at u + 1 give k = 1, H = 21 and A = 79.
            if (A >= 1 && char(bases[u]) != ref.at(pos)) {
                const int64_t k = junctionShift(A, [&](int64_t k) { return char(bases[u + k]) == ref.at(pos + k); });
                pos += k;
                H += k;
                anchorStart += k;
                A -= k;
            } else if (H >= 1 && char(bases[u - 1]) == ref.at(pos - 1)) {
                const int64_t k =
                    junctionShift(H, [&](int64_t k) { return char(bases[u - 1 - k]) != ref.at(pos - 1 - k); });
                pos -= k;
                H -= k;
                anchorStart -= k;
                A += k;
            }
            for (int64_t i = 0; i < A; ++i)
                if (bases[anchorStart + i] == 'N') {
                    A = i;
                    break;
                }
            if (emitWorthy(H, A))
                makeEvent(pos, bases + clipStart, H, bases + anchorStart, A, 0);
            else
                unusable = true;
            continue;
        }
        // Trailing.
        ++counted;
        if (ev.prevType == Read::INS) u += prevLength;
        prevLength = ev.eoff - ev.soff;
        if (!(read.end >= scanBegin && read.end <= scanEnd)) continue;
        const int64_t j = qlen - u;
        int64_t clipStart = j, H = u;
        int64_t anchorStart = 0;
        for (int64_t i = j - 1; i >= 0; --i)
            if (bases[i] == 'N') {
                anchorStart = i + 1;
                break;
            }
        int64_t A = j - anchorStart;
        int64_t pos = read.end;
        if (A >= 1 && char(bases[j - 1]) != ref.at(pos - 1)) {
            const int64_t k =
                junctionShift(A, [&](int64_t k) { return char(bases[j - 1 - k]) == ref.at(pos - 1 - k); });
            pos -= k;
            clipStart -= k;
            H += k;
            A -= k;
        } else if (H >= 1 && char(bases[j]) == ref.at(pos)) {
            const int64_t k = junctionShift(H, [&](int64_t k) { return char(bases[j + k]) != ref.at(pos + k); });
            pos += k;
            clipStart += k;
            H -= k;
            A += k;
        }
        for (int64_t i = 0; i < H; ++i)
            if (bases[clipStart + i] == 'N') {
                H = i;
                break;
            }
        if (emitWorthy(H, A))
            makeEvent(pos, bases + clipStart, H, bases + anchorStart, A, 1);
        else
            unusable = true;
    }
    // In syn mode a read with more than one counted clip loses its events; those of earlier reads,
    // below first, stay.
    if (synMode) {
        if (counted > 1) out.resize(first);
    } else if (counted > 0 && out.size() == first) {
        unusable = true;
    }
}
