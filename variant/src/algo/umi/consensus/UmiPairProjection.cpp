/*
 * Carries insertions and deletions from one mate of a pair to the other where the other shows a
 * clip or plain alignment instead. project_pair_indels first looks for end clips that an indel of
 * the mate explains, and applies such an event when all pairs of the group show it; a second pass
 * treats the overlap of each pair by itself. Both passes go through apply_pair_projection to
 * project_event_onto_read, which builds a new CIGAR for the unchanged bases and gives null when it
 * does not fit. The new reads are owned by the CreatedReads list, which must outlive the pairs
 * pointing to them. Positions are 0-based, and events are keyed by reference position in a
 * ReadEventMap.
 */
#include "algo/umi/consensus/UmiPairProjection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "algo/assembler/sw/Cigar.h"
#include "algo/umi/model/UMIParam.h"
#include "readdata/reads/Read.h"

namespace {

bool isIndel(int type) { return type == kEventIns || type == kEventDel; }
// Here and in opOfEvent any type but an insertion counts as a deletion, so callers have to rule
// out clips first.
char eventLetter(int type) { return type == kEventIns ? 'I' : 'D'; }
int opOfEvent(int type) { return type == kEventIns ? BAM_CINS : BAM_CDEL; }

int readLengthOf(const std::vector<uint32_t>& c) { return int(cigar_query_length(c.data(), int(c.size()))); }
int refLengthOf(const std::vector<uint32_t>& c) { return int(cigar_ref_length(c.data(), int(c.size()))); }

// The length sits above the 4 operator bits of a CIGAR word, so adding len << 4 lengthens the last
// operator: 10M followed by 5M becomes 15M. Lengths of zero or less are dropped, which lets
// callers pass what is left without testing it.
void appendOp(std::vector<uint32_t>& c, int op, int len) {
    if (len <= 0) return;
    if (!c.empty() && bam_cigar_op(c.back()) == op)
        c.back() += uint32_t(len) << 4;
    else
        c.push_back(bam_cigar_word(op, uint32_t(len)));
}

// One operator of a walk over a reference window: its code, first reference
// position and lengths after cutting to the window.
struct WalkOp {
    int op;
    int64_t sloc;
    // Zero for insertions and soft clips.
    int refLen;
    // Zero for D and N, which take no read bases.
    int readLen;
};

// Calls f for the S, I, D and M operators (N, =, X as M's kin, H and P
// skipped) of read over [from, to): an operator is cut to the window, one
// ending at from is left out, and a zero-length one (I, S) is kept when it
// sits at from or later and before to, or at to when atTo. f returns false to
// stop.
template <class F>
void walkOps(const Read& read, int64_t from, int64_t to, bool atTo, F f) {
    // Follows the reference position only; callers that need read offsets count them from readLen.
    int64_t r = read.pos;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        if (op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
        const bool refOp = bam_cigar_consumes_ref(op);
        const bool readOp = bam_cigar_consumes_query(op);
        if (!refOp) {
            // An insertion or clip sits between two reference bases, so it is placed by the
            // position of the base after it.
            if (r >= from && (r < to || (atTo && r == to)))
                if (!f(WalkOp{op, r, 0, len})) return;
            if (r > to) return;
            continue;
        }
        const int64_t e = r + len;
        if (e > from && r < to) {
            const int64_t s = std::max(r, from), t = std::min(e, to);
            // 50M at 100 in the window [120, 140) comes out as 20 bases at 120.
            const int cut = int(t - s);
            if (!f(WalkOp{op, s, cut, readOp ? cut : 0})) return;
        }
        r = e;
        // With atTo the walk goes on once it has reached to, since a trailing insertion or clip
        // sits exactly there.
        if (r >= to && !atTo) return;
        if (r > to) return;
    }
}

// Compares the l bases that end just before a[i] and b[k], so l may not exceed i or k.
int mismatchesBefore(const uint8_t* a, int i, const uint8_t* b, int k, int l) {
    int m = 0;
    for (int t = 1; t <= l; ++t) m += a[i - t] != b[k - t];
    return m;
}

// Compares l bases from a[i] and b[k] onwards, so both reads need l bases left.
int mismatchesFrom(const uint8_t* a, int i, const uint8_t* b, int k, int l) {
    int m = 0;
    for (int t = 0; t < l; ++t) m += a[i + t] != b[k + t];
    return m;
}

bool isReverse(const Read* r) { return (r->flag & 0x10) != 0; }

// A read with an indel of its own at p is not given another one there; a clip at p is no obstacle.
bool entryAtIsNotClip(const ReadEventMap& m, uint32_t p) {
    auto it = m.find(p);
    return it != m.end() && it->second.type != kEventClip;
}

void leadTrail(const Read& r, int& lead, int& trail) {
    lead = trail = 0;
    soft_clip_lengths(r.cigar, r.ncigar, &lead, &trail, nullptr, nullptr);
}

}  // namespace

// A 5S20M2I30M3D10M read at 100 gives a clip at 100 with offset 0, an insertion at 120 with offset
// 25 and a deletion at 150 with offset 57. For a deletion the offset is that of the first base
// after it.
void build_event_map(const Read& read, ReadEventMap& map) {
    map.clear();
    uint32_t p = read.pos;
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        switch (op) {
            case BAM_CINS:
            case BAM_CSOFT_CLIP:
                // Two events at one position share a key and the later one stays, so an insertion
                // right after a leading clip hides the clip.
                map[p] = ReadEvent{op == BAM_CINS ? kEventIns : kEventClip, len, q};
                q += len;
                break;
            case BAM_CDEL:
                map[p] = ReadEvent{kEventDel, len, q};
                p += uint32_t(len);
                break;
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                p += uint32_t(len);
                q += len;
                break;
            case BAM_CREF_SKIP:
                p += uint32_t(len);
                break;
            default:
                break;
        }
    }
}

// An aligned position gives its base, an inserted one the first base of the insertion, a deleted
// one the base after the deletion. For 5S20M2I30M at 100, position 120 gives 25 and 121 gives 28.
// Skipped positions and those outside the alignment, the read end included, give -1.
int query_offset_at(const Read& read, uint32_t p) {
    int64_t r = read.pos;
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        switch (op) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if (r <= p && p < r + len) return q + int(p - r);
                r += len;
                q += len;
                break;
            case BAM_CINS:
                if (r == p) return q;
                q += len;
                break;
            case BAM_CDEL:
                if (r <= p && p < r + len) return q;
                r += len;
                break;
            case BAM_CREF_SKIP:
                r += len;
                break;
            case BAM_CSOFT_CLIP:
                q += len;
                break;
            default:
                break;
        }
        // Once the reference has moved past p, no later operator can match; this covers N sections
        // and reads that start after p.
        if (r > int64_t(p) && op != BAM_CSOFT_CLIP) return -1;
    }
    return -1;
}

// Scans inwards from both ends and stops at the first operator that is neither H nor S. A CIGAR of
// clips alone counts on both sides. The two index outputs are written only when a clip is found,
// so callers that read them have to set them beforehand.
bool soft_clip_lengths(const uint32_t* cigar, int n, int* lead, int* trail, int* leadIndex, int* trailIndex) {
    int l = 0, t = 0;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        l += int(bam_cigar_oplen(cigar[i]));
        if (leadIndex) *leadIndex = i;
    }
    for (int i = n - 1; i >= 0; --i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        t += int(bam_cigar_oplen(cigar[i]));
        if (trailIndex) *trailIndex = i;
    }
    if (lead) *lead = l;
    if (trail) *trail = t;
    return l + t > 0;
}

bool bam_soft_clip_lengths(const bam1_t& record, int* lead, int* trail, int* leadIndex, int* trailIndex) {
    return soft_clip_lengths(bam1_cigar(&record), int(record.core.n_cigar_op), lead, trail, leadIndex, trailIndex);
}

// Insertions and clips do not count: 5S20M2I10M gives 30.
int aligned_base_count(const uint32_t* cigar, int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) sum += int(bam_cigar_oplen(cigar[i]));
    }
    return sum;
}

const char* read_base_at(const Read& read, uint32_t begin, uint32_t end) {
    int64_t r = read.pos;
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        if (aligned && r + len > begin && r < end) {
            // One aligned operator has to reach end; a window broken by an indel gives null.
            if (r + len < end) return nullptr;
            const int64_t sloc = std::max<int64_t>(r, begin);
            const int64_t soff = q + (sloc - r);
            // If the block starts after begin, the offset runs back along the read, into its clip
            // where there is one: a block at 102 after 4S gives offset 2 for begin 100.
            const int64_t at = soff + int64_t(begin) - sloc;
            if (at < 0 || at >= read.len) return nullptr;
            return reinterpret_cast<const char*>(read.getBases()) + at;
        }
        if (bam_cigar_consumes_ref(op)) r += len;
        if (bam_cigar_consumes_query(op)) q += len;
        if (r >= end) break;
    }
    return nullptr;
}

// Bases, qualities, flag, mate fields and, for a BAMRead, the tags are taken over; CIGAR, position
// and the read group passed in are new. The CIGAR has to use exactly read.len bases, which
// project_event_onto_read checks beforehand. A span outside the 32-bit range gives null, a failed
// allocation throws.
std::unique_ptr<Read> new_read_with_cigar(const Read& read, const std::vector<uint32_t>& cigar, int64_t pos,
                                          ReadGroup* rg) {
    const int64_t end = pos + cigar_ref_length(cigar.data(), int(cigar.size()));
    if (pos < 0 || end > INT32_MAX) return nullptr;
    const BAMRead* source = dynamic_cast<const BAMRead*>(&read);
    const uint8_t* aux = source ? bam1_aux(&source->bam) : nullptr;
    const int auxLen = source ? source->bam.aux_len : 0;
    bam1_t* b = bam1_init();
    if (!b) throw std::bad_alloc();
    std::unique_ptr<Read> out;
    if (bam1_fill(b, read.qname, int(strlen(read.qname)), read.flag, read.tid, int32_t(pos), int32_t(end), read.mapq,
                  int(cigar.size()), cigar.data(), read.mtid, read.mpos, read.isize, read.len,
                  reinterpret_cast<const char*>(read.getBases()), read.getQuals(), auxLen, aux) >= 0) {
        out = std::make_unique<BAMRead>(b, rg, 0);
        out->input = read.input;
    }
    // Released on success and failure alike; an empty out afterwards means that the fill failed.
    bam1_destroy(b);
    if (!out) throw std::bad_alloc();
    return out;
}

std::unique_ptr<Read> copy_read_with_cigar(const Read& read, const std::vector<uint32_t>& cigar, int startShift,
                                           int endShift) {
    const int64_t pos = int64_t(read.pos) + startShift;
    // The end follows from the CIGAR; the shifts keep one end in place.
    if (int64_t(read.end) + endShift != pos + cigar_ref_length(cigar.data(), int(cigar.size()))) return nullptr;
    return new_read_with_cigar(read, cigar, pos, read.rg);
}

// Gives T the event E, with M showing how the reference runs beyond it. For side above 0, T keeps
// its own operators left of the event and follows M to the right of it, with its start fixed;
// otherwise this is mirrored and the end is fixed. A T of 62M8S at 100 with a 3-base deletion at
// 160 becomes 60M3D10M when M is aligned from 163 on.
std::unique_ptr<Read> project_event_onto_read(const Read& T, const Read& M, const PairIndelEvent& E) {
    if (E.length <= 0 || !isIndel(E.type)) return nullptr;
    std::vector<uint32_t> c;
    const int eop = opOfEvent(E.type);
    if (E.side > 0) {
        int cq = query_offset_at(T, uint32_t(E.position));
        walkOps(T, T.pos, E.position, false, [&](const WalkOp& w) {
            appendOp(c, w.op, w.op == BAM_CDEL ? w.refLen : w.readLen);
            return true;
        });
        // An event at T's start leaves the window empty, and the leading clip is then not walked;
        // cq bases put it back.
        if (c.empty()) appendOp(c, BAM_CSOFT_CLIP, cq);
        appendOp(c, eop, E.length);
        // M is followed from the first reference base after the deleted ones, or from the event
        // itself for an insertion.
        const int64_t p = E.position + (E.type == kEventDel ? E.length : 0);
        if (E.type == kEventIns) cq += E.length;
        // The bases of T still to be placed: with 100 bases, cq 60 and an insertion of 3, 37 are
        // left.
        int n = T.len - cq;
        walkOps(M, p, M.end, true, [&](const WalkOp& w) {
            if (n <= 0) return false;
            // This is the event itself, which has been appended already.
            if (w.op == BAM_CINS && E.type == kEventIns && w.sloc == E.position) return true;
            if (w.op == BAM_CDEL) {
                appendOp(c, BAM_CDEL, w.refLen);
            } else if (w.op == BAM_CSOFT_CLIP) {
                // Where M stops being aligned there is nothing to follow, so the rest of T is
                // clipped.
                appendOp(c, BAM_CSOFT_CLIP, n);
                n = 0;
            } else if (w.op == BAM_CINS) {
                const int k = std::min(n, w.readLen);
                appendOp(c, BAM_CINS, k);
                n -= k;
            } else if (w.readLen > 0) {
                const int k = std::min(n, w.readLen);
                appendOp(c, BAM_CMATCH, k);
                n -= k;
            }
            return true;
        });
        // T reaches further than M; the surplus becomes a trailing clip.
        if (n > 0) appendOp(c, BAM_CSOFT_CLIP, n);
        // A CIGAR that does not use up T's bases exactly cannot describe T, so no read is made.
        if (readLengthOf(c) != T.len) return nullptr;
        return copy_read_with_cigar(T, c, 0, int(int64_t(T.pos) + refLengthOf(c) - int64_t(T.end)));
    }
    // The first reference position to the right of the event, from which T keeps its own
    // operators.
    const int64_t q = E.position + (E.type == kEventDel ? E.length : 0);
    int d = query_offset_at(T, uint32_t(q));
    if (d < 0) return nullptr;
    int e = query_offset_at(M, uint32_t(q));
    // The inserted bases are T's own bases just before q, so d becomes the number of bases left of
    // the event.
    if (E.type == kEventIns) d -= E.length;
    walkOps(M, M.pos, q, false, [&](const WalkOp& w) {
        if (w.sloc == E.position && (w.op == eop)) return false;
        if (w.op == BAM_CDEL) {
            // A deletion before the first copied base would open the CIGAR, so it is dropped.
            if (!c.empty()) appendOp(c, BAM_CDEL, w.refLen);
            return true;
        }
        const int h = w.readLen;
        if (h <= 0) return true;
        // e is what M still has between this operator and the event, so nothing is copied until it
        // falls below d. With d 4 and M running 15M2I3M up to the event, e goes from 20 to 5, 3
        // and 0, and 1I3M is copied.
        e -= h;
        if (e < d) {
            const int k = std::min(h, d - e);
            appendOp(c, w.op == BAM_CMATCH || w.op == BAM_CEQUAL || w.op == BAM_CDIFF ? BAM_CMATCH : w.op, k);
            d -= k;
        }
        return true;
    });
    // T begins inside the insertion, which is shortened to the bases T has: offset 2 with 5
    // inserted bases makes d -3 and leaves 2I.
    if (d < 0) {
        // Fewer bases than the event: a zero or wrapped event is no read.
        if (E.length + d <= 0) return nullptr;
        appendOp(c, eop, E.length + d);
    } else {
        // T reaches further left than M; these bases go into the leading clip, joined with one
        // that is already there.
        if (d > 0) {
            if (!c.empty() && bam_cigar_op(c.front()) == BAM_CSOFT_CLIP)
                c.front() += uint32_t(d) << 4;
            else
                c.insert(c.begin(), bam_cigar_word(BAM_CSOFT_CLIP, uint32_t(d)));
        }
        appendOp(c, eop, E.length);
    }
    walkOps(T, q, T.end, true, [&](const WalkOp& w) {
        // The bases of a clip at q lie left of the event and have been placed above.
        if (w.op == BAM_CSOFT_CLIP && w.sloc == q) return true;
        appendOp(c, w.op == BAM_CEQUAL || w.op == BAM_CDIFF ? BAM_CMATCH : w.op,
                 w.op == BAM_CDEL ? w.refLen : w.readLen);
        return true;
    });
    if (readLengthOf(c) != T.len) return nullptr;
    // The end stays and the start moves. An F of 8S60M at 103 that takes a 3-base deletion at 100
    // becomes 8M3D60M, 71 positions long, and starts at 163 - 71 = 92.
    return copy_read_with_cigar(T, c, int(int64_t(T.end) - T.pos - refLengthOf(c)), 0);
}

// Both projections work from the original reads, since the pair is changed after both are done;
// otherwise the second would follow an already altered mate. An event of length 0 asks for
// nothing. False is returned only when the second event was asked for, gave no read, and the first
// gave none either.
bool apply_pair_projection(ReadPair& pair, CreatedReads& created, const PairIndelEvent& onFirst,
                           const PairIndelEvent& onSecond) {
    Read* newFirst = nullptr;
    if (onFirst.length > 0) {
        std::unique_ptr<Read> r = project_event_onto_read(*pair.first, *pair.second, onFirst);
        if (r) {
            // The raw pointer stays valid after the move, as the read itself does not change its
            // address.
            newFirst = r.get();
            created.push_back(std::move(r));
        }
    }
    Read* newSecond = nullptr;
    if (onSecond.length > 0) {
        std::unique_ptr<Read> r = project_event_onto_read(*pair.second, *pair.first, onSecond);
        if (!r) {
            if (!newFirst) return false;
            pair.first = newFirst;
            return true;
        }
        newSecond = r.get();
        created.push_back(std::move(r));
    }
    if (newFirst) pair.first = newFirst;
    if (newSecond) pair.second = newSecond;
    return true;
}

// Returns 1 when a pass reports a projection and 0 otherwise. The range is rewritten by the first
// pass alone. Mates may be swapped within their pair even when the result is 0.
int project_pair_indels(const UMIParam& param, int64_t range[2], std::vector<ReadPair>& pairs, CreatedReads& created) {
    const bool debug = param.debug > 2;
    int result = 0;
    PairIndelEvent left, right;
    // Side -1 marks an event explaining a leading clip, 1 one explaining a trailing clip;
    // project_event_onto_read picks the end it holds fixed by this sign.
    left.side = -1;
    right.side = 1;
    int leftCount = 0, rightCount = 0;
    ReadEventMap fm, rm;
    for (size_t j = 0; j < pairs.size(); ++j) {
        ReadPair& pr = pairs[j];
        // Puts the forward read first, which the tests on F's start and R's end below depend on.
        if (!isReverse(pr.second) && isReverse(pr.first)) std::swap(pr.first, pr.second);
        const Read& F = *pr.first;
        const Read& R = *pr.second;
        build_event_map(F, fm);
        build_event_map(R, rm);
        // Without events on either read there is no clip to explain or no indel to explain it;
        // this also makes begin and prev(end) valid below.
        if (fm.empty() || rm.empty()) continue;
        // A leading clip of F explained by an indel of R.
        if (fm.begin()->first == F.pos && fm.begin()->second.type == kEventClip && F.pos >= R.pos) {
            const int scl = fm.begin()->second.length;
            for (const auto& [p, ev] : rm) {
                if (!isIndel(ev.type)) {
                    if (p > F.pos) break;
                    continue;
                }
                if (entryAtIsNotClip(fm, p)) break;
                const int64_t q = int64_t(p) + (ev.type == kEventDel ? ev.length : 0);
                // The event must end at F's start or later, or F would have no aligned base beside
                // it.
                if (q < F.pos) continue;
                const int i = query_offset_at(F, uint32_t(q));
                if (i < 0) break;
                // R's offset just right of the event. The inserted bases are stepped over so that
                // the backward comparison includes them.
                const int k = ev.queryOffset + (ev.type == kEventIns ? ev.length : 0);
                const int l = std::min(i, k);
                if (l < 1) continue;
                const int mm = mismatchesBefore(F.getBases(), i, R.getBases(), k, l);
                // The compared stretch has to cover the whole insertion, or its bases would be
                // only partly confirmed.
                if (ev.type == kEventIns && l < ev.length) continue;
                // The tolerance grows with the clip up to 4: a clip of 2 allows no mismatch, 8
                // allow 2 and 30 allow 4.
                if (mm > std::min(scl / 3, 4)) continue;
                if (debug)
                    fprintf(stderr, "%s project %d%c at %d L scl %d mismatch %d l %d\n", F.qname, ev.length,
                            eventLetter(ev.type), int(p) + 1, scl, mm, l);
                const PairIndelEvent found{ev.type, ev.length, int(p), -1};
                // The first pair sets the event; later pairs count only when theirs equals it.
                if (j == 0) {
                    left = found;
                    ++leftCount;
                } else if (found == left) {
                    ++leftCount;
                }
            }
        }
        // A trailing clip of R explained by an indel of F.
        auto last = std::prev(rm.end());
        // R must not end beyond F, as F has to show what follows R's last aligned base.
        if (last->first == R.end && last->second.type == kEventClip && R.end <= F.end) {
            const int scl = last->second.length;
            for (auto it = fm.rbegin(); it != fm.rend(); ++it) {
                const uint32_t p = it->first;
                const ReadEvent& ev = it->second;
                // Walks F's events from the right and passes over clips and anything at F's first
                // position.
                if (!isIndel(ev.type) || p <= F.pos) continue;
                if (entryAtIsNotClip(rm, p)) break;
                if (p > R.end) continue;
                const int i = query_offset_at(R, p);
                if (i >= 0) {
                    // The offset is the first inserted base, or the first base after a deletion,
                    // so the forward comparison starts at what should lie under R's clip.
                    const int k = ev.queryOffset;
                    const int l = std::min(R.len - i, F.len - k);
                    if (l >= 1) {
                        const int mm = mismatchesFrom(F.getBases(), k, R.getBases(), i, l);
                        if (!(ev.type == kEventIns && l < ev.length) && mm <= std::min(scl / 3, 4)) {
                            if (debug)
                                fprintf(stderr, "%s project %d%c at %d R scl %d mismatch %d l %d\n", F.qname,
                                        ev.length, eventLetter(ev.type), int(p) + 1, scl, mm, l);
                            const PairIndelEvent found{ev.type, ev.length, int(p), 1};
                            if (j == 0) {
                                right = found;
                                ++rightCount;
                            } else if (found == right) {
                                ++rightCount;
                            }
                        }
                    }
                }
                // Only the rightmost indel of F that lies within R's reach is tried, whether it
                // matches or not.
                break;
            }
        }
    }
    const int n = int(pairs.size());
    // A side has to be found in all pairs or in none: with 3 pairs, 3 left and 0 right go ahead,
    // while 2 left stop both sides.
    if ((leftCount == 0 || leftCount == n) && (rightCount == 0 || rightCount == n) && (leftCount || rightCount)) {
        range[0] = INT64_MIN;
        range[1] = INT64_MAX;
        for (size_t j = 0; j < pairs.size(); ++j) {
            // The left event goes to the forward read and the right one to the reverse read.
            apply_pair_projection(pairs[j], created, left, right);
            if (j == 0) {
                int lead, trail;
                leadTrail(*pairs[0].first, lead, trail);
                // Taken after the projection, which moves the read's start. The new range runs
                // from the first pair's forward start, with its leading clip, to its reverse end,
                // with its trailing clip.
                range[0] = int64_t(uint32_t(pairs[0].first->pos - uint32_t(lead)));
                leadTrail(*pairs[0].second, lead, trail);
                range[1] = int64_t(uint32_t(pairs[0].second->end + uint32_t(trail)));
            }
        }
        result = 1;
    }

    // An indel inside the overlap carried onto the other read.
    for (ReadPair& pr : pairs) {
        const Read& A = *pr.first;
        const Read& B = *pr.second;
        // The shared reference span, half-open. It is taken from the pair as the first pass left
        // it, and the event maps are rebuilt for the same reason.
        const int64_t a = std::max(A.pos, B.pos), b = std::min(A.end, B.end);
        if (a >= b) continue;
        build_event_map(A, fm);
        build_event_map(B, rm);
        if (fm.empty() && rm.empty()) continue;
        PairIndelEvent rightReq, leftReq;
        // A ends first, so an indel of B near A's right end may have been aligned through in A.
        if (A.end < B.end && B.ncigar > 0) {
            int64_t cand = -1;
            int ctype = 0, clen = 0;
            walkOps(B, B.pos, B.end, true, [&](const WalkOp& w) {
                if (w.sloc >= b) return false;
                if ((w.op == BAM_CINS || w.op == BAM_CDEL) && a <= w.sloc && w.sloc <= b) {
                    // Overwritten at each hit, so the last indel of B before the end of the
                    // overlap is the candidate.
                    cand = w.sloc;
                    ctype = w.op == BAM_CINS ? kEventIns : kEventDel;
                    clen = w.op == BAM_CINS ? w.readLen : w.refLen;
                }
                return true;
            });
            // A's own indel at this position takes precedence.
            if (cand >= 0 && !entryAtIsNotClip(fm, uint32_t(cand))) {
                const int i1 = query_offset_at(A, uint32_t(cand)), i2 = query_offset_at(B, uint32_t(cand));
                if (i1 >= 0 && i2 >= 0) {
                    const int l = std::min(B.len - i2, A.len - i1);
                    if (l >= 1) {
                        const int mm = mismatchesFrom(A.getBases(), i1, B.getBases(), i2, l);
                        // Stricter than for clips: a third of the compared bases, at most 2, so 5
                        // bases allow 1 mismatch and 2 allow none.
                        if (!(ctype == kEventIns && l < clen) && mm <= std::min(l / 3, 2)) {
                            if (debug)
                                fprintf(stderr, "%s project %d%c at %d R- mismatch %d l %d\n", A.qname, clen,
                                        eventLetter(ctype), int(cand) + 1, mm, l);
                            rightReq = PairIndelEvent{ctype, clen, int(cand), 1};
                        }
                    }
                }
            }
        }
        // The mirrored case: A starts first and may show an indel near B's left end.
        if (A.pos < B.pos && A.ncigar > 0) {
            int64_t cand = -1;
            int ctype = 0, clen = 0;
            bool none = false;
            walkOps(A, A.pos, A.end, true, [&](const WalkOp& w) {
                if (w.op == BAM_CINS && a <= w.sloc && w.sloc <= b) {
                    ctype = kEventIns;
                    clen = w.readLen;
                } else if (w.op == BAM_CDEL && w.sloc <= b && w.sloc + w.refLen >= a) {
                    ctype = kEventDel;
                    clen = w.refLen;
                } else {
                    return true;
                }
                if (clen == 0) none = true;
                cand = w.sloc;
                // Stops at the first hit, the indel nearest to B's start, where the right side
                // took the last one.
                return false;
            });
            if (cand >= 0 && !none && !entryAtIsNotClip(rm, uint32_t(cand))) {
                const int64_t q = cand + (ctype == kEventDel ? clen : 0);
                int i1 = query_offset_at(A, uint32_t(q));
                const int i2 = query_offset_at(B, uint32_t(q));
                if (i1 >= 0 && i2 >= 0) {
                    // The offset found is that of the first inserted base; moving past the
                    // insertion makes the backward comparison cover it.
                    if (ctype == kEventIns) i1 += clen;
                    const int l = std::min(i1, i2);
                    if (l >= 1) {
                        const int mm = mismatchesBefore(A.getBases(), i1, B.getBases(), i2, l);
                        if (!(ctype == kEventIns && l < clen) && mm <= std::min(l / 3, 2)) {
                            if (debug)
                                fprintf(stderr, "%s project %d%c at %d L- mismatch %d l %d\n", A.qname, clen,
                                        eventLetter(ctype), int(cand) + 1, mm, l);
                            leftReq = PairIndelEvent{ctype, clen, int(cand), -1};
                        }
                    }
                }
            }
        }
        // The right event goes to A, the first read, and the left one to B, the reverse of the
        // first pass, because here the read that ends or starts inside the other one receives the
        // event.
        if (rightReq.length >= 1 || leftReq.length >= 1)
            if (apply_pair_projection(pr, created, rightReq, leftReq)) result = 1;
    }
    return result;
}
