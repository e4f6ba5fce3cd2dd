/*
 * Re-aligns the read pairs of one family to bases taken from a template pair, so that their CIGARs
 * share one layout. realign_pair_group drives the work: choose_template_pair picks the template as
 * a medoid of CIGAR operators, then the path splits. Where mates overlap, build_common_reference
 * joins the two template reads into one sequence and both reads of a pair are aligned to it;
 * otherwise realign_nonoverlap_pairs aligns reads to the template read of their own side.
 * Rewritten reads belong to the CreatedReads vector, which must outlive the raw pointers in pairs.
 * A pair with a read that cannot be placed is dropped, so the list can shrink.
 */
#include "algo/umi/consensus/UmiPairRealign.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiAnchoredAlign.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/reads/Read.h"

namespace {

// Bounds the quadratic distance table: 200 records need 200 * 200 = 40000 int32 cells. Records
// beyond the first 200 are neither compared nor eligible as the medoid.
constexpr size_t kMaxMedoidRecords = 200;

bool isReverse(const Read* r) { return (r->flag & 0x10) != 0; }

struct Clips {
    int lead = 0, trail = 0;
};

Clips clipsOf(const Read& r) {
    Clips c;
    soft_clip_lengths(r.cigar, r.ncigar, &c.lead, &c.trail, nullptr, nullptr);
    return c;
}

// Computed in 64 bits because the result can be negative: a read at position 3 with 5 leading
// clipped bases starts at -2.
int64_t clippedStart(const Read& r) { return int64_t(r.pos) - clipsOf(r).lead; }
int64_t clippedEnd(const Read& r) { return int64_t(r.end) + clipsOf(r).trail; }

// A read stored without sequence (SEQ "*", length 0) has no quality byte to
// look at, not even the first.
int64_t qualitySum(const Read& r) {
    int64_t s = 0;
    const uint8_t* q = r.getQuals();
    // A first quality byte of 0xff is the BAM mark for absent qualities. The sum then stays 0, so
    // such a read loses quality ties to a read that has real values.
    if (q && r.len > 0 && q[0] != 0xff)
        for (int i = 0; i < r.len; ++i) s += q[i];
    return s;
}

const char* basesOf(const Read& r) { return reinterpret_cast<const char*>(r.getBases()); }

// Gives an empty string when the read is not a BAMRead, when the tag is absent, or when its value
// is not text; callers that must tell absence apart use hasTag.
std::string tagText(const Read* r, const char* tag) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    if (!b) return "";
    const uint8_t* p = bam1_aux_find(&b->bam, tag);
    const char* v = p ? aux_string_value(p) : nullptr;
    return v ? v : "";
}

bool hasTag(const Read* r, const char* tag) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    return b && bam1_aux_find(&b->bam, tag) != nullptr;
}

std::string cigarOf(const Read* r) { return r->getCigarString(); }

// Longest insertion and deletion of a read's CIGAR.
void longestIndels(const Read& r, int& ins, int& del) {
    ins = del = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const int len = int(bam_cigar_oplen(r.cigar[i]));
        if (bam_cigar_op(r.cigar[i]) == BAM_CINS) ins = std::max(ins, len);
        if (bam_cigar_op(r.cigar[i]) == BAM_CDEL) del = std::max(del, len);
    }
}

// Swaps just the reverse/forward order. A pair with both mates on the same strand keeps the order
// it came in.
ReadPair forwardFirst(const ReadPair& p) {
    return (!isReverse(p.second) && isReverse(p.first)) ? ReadPair(p.second, p.first) : p;
}

// Query offsets of the overlap window [ovStart, ovEnd) on a template read and
// the bases inserted and deleted inside it.
struct OverlapFigures {
    int qStart = 0, qEnd = -1, ins = 0, del = 0;
};

// Walks the CIGAR with p on the reference, starting at the unclipped start, and q on the stored
// bases. Example: a forward read with 50M at 100 and the window [120, 150) gets qStart 20 and qEnd
// 50, so its overlap segment is bases 20 to 49. The offsets count leading soft-clipped bases,
// which lets callers index the read's sequence with them directly.
OverlapFigures overlapFigures(const Read& X, bool isF, int64_t ovStart, int64_t ovEnd, int64_t fStart, int64_t rEnd) {
    OverlapFigures o;
    const Clips cl = clipsOf(X);
    int64_t p = int64_t(X.pos) - cl.lead;
    int q = 0;
    bool first = true;
    for (int i = 0; i < X.ncigar; ++i) {
        const int op = bam_cigar_op(X.cigar[i]);
        const int len = int(bam_cigar_oplen(X.cigar[i]));
        if (op == BAM_CSOFT_CLIP) {
            if (first) {
                if (isF) {
                    o.qStart += len;
                    q += len;
                } else {
                    q += len;
                    // A leading clip of the reverse read that reaches into the forward read's span
                    // is counted as inserted bases, and qStart is not moved past it, so the
                    // clipped bases become part of the segment. A clip outside that span is
                    // skipped instead.
                    if (fStart < p + len && p < int64_t(X.end))
                        o.ins += len;
                    else
                        o.qStart += len;
                }
            } else if (isF && p + len > fStart && p < rEnd) {
                // The mirror case: a trailing clip of the forward read that lies over the fragment
                // counts as inserted bases and moves q, so qEnd takes the clipped bases in.
                o.ins += len;
                q += len;
            }
            p += len;
            first = false;
            continue;
        }
        if (op != BAM_CHARD_CLIP) first = false;
        if (op == BAM_CINS || op == BAM_CHARD_CLIP || op == BAM_CPAD) {
            if (p >= ovEnd) {
                o.qEnd = op == BAM_CINS ? int(q + len + ovEnd - p) : q;
                return o;
            }
            if (op == BAM_CINS) {
                if (p >= ovStart) o.ins += len;
                q += len;
            }
            continue;
        }
        const bool readOp = bam_cigar_consumes_query(op);
        const int64_t e = p + len;
        // The operator ends before the window, so its read bases belong to the skipped prefix. An
        // operator that straddles ovStart adds just the part before it, as done further down.
        if (e <= ovStart) {
            if (readOp) o.qStart += len;
        } else if (p >= ovEnd) {
            o.qEnd = readOp ? int(q + (ovEnd - p)) : q;
            return o;
        } else {
            if (readOp && p < ovStart) o.qStart += int(ovStart - p);
            if (op == BAM_CDEL) o.del += len;
            if (e >= ovEnd) {
                // Inside a match the end is interpolated: with q 30, p 130 and ovEnd 150 it is 50.
                // A deletion has no read bases, so there the end stays at q.
                o.qEnd = readOp ? int(q + (ovEnd - p)) : q;
                return o;
            }
        }
        if (readOp) q += len;
        p = e;
    }
    o.qEnd = q;
    return o;
}

struct RepeatUnit {
    std::string unit;
    int span = 0;
};

// The tandem unit (1 to 4 bases) ending the segment (fromEnd) or starting it,
// repeated with at most H mismatches over at least I bases.
RepeatUnit tandemUnit(const char* s, int len, int H, int I, bool fromEnd) {
    RepeatUnit best;
    // Units are tried from short to long and a later one must have a strictly larger span to win,
    // so a homopolymer is reported with a one-base unit and not as a repeat of two.
    for (int n = 1; n <= 4 && n <= len; ++n) {
        const char* unit = fromEnd ? s + len - n : s;
        int sum = 0, blocks = 0;
        for (int k = 0;; ++k) {
            const int at = fromEnd ? len - n * (k + 1) : n * k;
            if (at < 0 || at + n > len) break;
            int mm = 0;
            for (int t = 0; t < n; ++t) mm += s[at + t] != unit[t];
            // The mismatch budget H is shared by the whole run, not granted per block. The block
            // that would exceed it ends the run and is not counted.
            if (sum + mm > H) break;
            sum += mm;
            ++blocks;
        }
        int span = n * blocks;
        // Whole blocks must already reach I - 1 bases before a partial unit may extend the run.
        // The extension compares bases one span apart and allows no mismatch. Example: CACACAC
        // read from the end with H 0 and I 4 has three AC blocks, span 6, and the leading C
        // matches the last base, which makes the span 7.
        if (span + 1 >= I) {
            const int s0 = span;
            if (fromEnd) {
                for (int x = len - 1, y = len - 1 - s0; y >= 0 && s[x] == s[y]; --x, --y) ++span;
            } else {
                for (int j = 0; s0 + j < len && s[s0 + j] == s[j]; ++j) ++span;
            }
        }
        // Requiring at least n + 1 bases keeps a single copy of the unit from passing as a repeat.
        if (span >= std::max(I, n + 1) && span > best.span) {
            best.unit.assign(unit, size_t(n));
            best.span = span;
        }
    }
    return best;
}

// The same repeat can be cut at different phases in the two reads, so AC and CA must count as one
// unit. Empty strings never match.
bool isRotation(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    const size_t J = a.size();
    for (size_t r = 0; r < J; ++r) {
        bool all = true;
        for (size_t k = 0; k < J && all; ++k) all = a[k] == b[(k + r) % J];
        if (all) return true;
    }
    return false;
}

}  // namespace

// Adds one read's operators to the record; calling it for both mates on the same record makes the
// pair one set. The outer flags are raised by a leading clip on a forward read or a trailing clip
// on a reverse read, that is, a clip at the fragment's outer end.
void add_read_to_template_record(const Read& read, TemplateRecord& rec) {
    int lead, trail;
    read.getSoftClips(lead, trail);
    rec.leadTotal += lead;
    rec.trailTotal += trail;
    if (!isReverse(&read) && lead > 0) rec.outerLead = 1;
    if (isReverse(&read) && trail > 0) rec.outerTrail = 1;
    uint32_t p = read.pos;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const uint32_t len = bam_cigar_oplen(read.cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        // The key packs the reference position in the low 32 bits and the length above it.
        // Insertions and soft clips, which use read bases without reference, stay positive and the
        // rest are negated, so 5S and 5M at position 100 give different keys.
        const int64_t key = int64_t(uint64_t(p) + (uint64_t(len) << 32));
        rec.keys.insert(op == BAM_CINS || op == BAM_CSOFT_CLIP ? key : -key);
        if (bam_cigar_consumes_ref(op)) p += len;
    }
}

// Adds the indexes of the best-scoring records to chosen, more than one on a tie. Returns 1 when
// there is nothing to compare, either because there are no records (chosen stays as it was) or
// because no record holds a key (every index is chosen), and 0 after a real comparison.
int select_medoid_records(std::vector<TemplateRecord>& records, std::set<size_t>& chosen) {
    if (records.empty()) return 1;
    bool allEmpty = true;
    for (const TemplateRecord& r : records) allEmpty = allEmpty && r.keys.empty();
    if (allEmpty) {
        for (size_t i = 0; i < records.size(); ++i) chosen.insert(i);
        return 1;
    }
    const size_t m = std::min(records.size(), kMaxMedoidRecords);
    std::vector<int32_t> d(m * m, 0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = i + 1; j < m; ++j) {
            const std::set<int64_t>& a = records[i].keys;
            const std::set<int64_t>& b = records[j].keys;
            int common = 0;
            // Merge walk over two sorted sets, which counts the shared keys in linear time and
            // relies on the ordering of std::set.
            for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
                if (*x < *y)
                    ++x;
                else if (*y < *x)
                    ++y;
                else {
                    ++common;
                    ++x;
                    ++y;
                }
            }
            // Size of the symmetric difference: records with 3 and 4 keys that share 2 are 3 + 4 -
            // 2 * 2 = 3 apart. Identical records are 0 apart.
            d[i * m + j] = d[j * m + i] = int32_t(a.size() + b.size()) - 2 * common;
        }
    std::vector<int64_t> score(m);
    int64_t best = INT64_MAX;
    for (size_t i = 0; i < m; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < m; ++j) sum += d[i * m + j];
        TemplateRecord& r = records[i];
        r.distanceSum = int(sum);
        // One integer ranks by several criteria, lowest best: first the number of outer-clip
        // flags, then the distance sum, then the clipped bases, then the key count. Example: no
        // outer clip, distance 10, 5 clipped bases and 4 keys give 10 * 2^24 + 5 * 2^12 + 4 =
        // 167792644. The order holds while the lower terms stay inside their bit fields, such as
        // fewer than 4096 keys.
        score[i] = sum * (int64_t(1) << 24) + int64_t(r.outerLead + r.outerTrail) * (int64_t(1) << 48) +
                   int64_t(r.leadTotal + r.trailTotal) * (int64_t(1) << 12) + int64_t(r.keys.size());
        best = std::min(best, score[i]);
    }
    for (size_t i = 0; i < m; ++i)
        if (score[i] == best) chosen.insert(i);
    return 0;
}

// Returns pointers to reads already in pairs and creates nothing. When some pairs overlap, the
// others are left out of the choice and the template is a real pair. An empty family gives a null
// pair together with allEqual 1, which makes realign_pair_group return before it dereferences the
// template.
ReadPair choose_template_pair(const std::vector<ReadPair>& pairs, int& overlapping, int& allEqual) {
    overlapping = 0;
    allEqual = 1;
    std::vector<size_t> over;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (reads_overlap(pairs[i].first, pairs[i].second, true)) over.push_back(i);
    overlapping = int(over.size());
    if (pairs.empty()) return ReadPair(nullptr, nullptr);
    if (!over.empty()) {
        std::vector<TemplateRecord> records(over.size());
        // Records are indexed by position in over, not in pairs, so every chosen index has to go
        // through over[k] to reach its pair.
        for (size_t k = 0; k < over.size(); ++k) {
            add_read_to_template_record(*pairs[over[k]].first, records[k]);
            add_read_to_template_record(*pairs[over[k]].second, records[k]);
        }
        std::set<size_t> chosen;
        const int r = select_medoid_records(records, chosen);
        allEqual = (r == 1 && over.size() == pairs.size()) ? 1 : 0;
        ReadPair pick = pairs[over[0]];
        int64_t B = 0, Q = INT64_MIN;
        for (size_t k : chosen) {
            const ReadPair& p = pairs[over[k]];
            const int64_t ov = std::min<int64_t>(p.first->end, p.second->end) -
                               std::max<int64_t>(p.first->pos, p.second->pos);
            const int64_t qs = qualitySum(*p.first) + qualitySum(*p.second);
            // A candidate needs an overlap at least as long as the longest seen so far and also a
            // strictly higher quality sum. Indexes come in ascending order, so on equal quality
            // the earlier pair stays.
            if (ov >= B) {
                B = ov;
                if (qs > Q) {
                    pick = p;
                    Q = qs;
                }
            }
        }
        return pick;
    }
    const Read* picks[2] = {nullptr, nullptr};
    int ones = 0;
    // Without overlapping pairs the two sides are chosen independently, so the returned reads can
    // come from different pairs and need not be mates.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<TemplateRecord> records(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i)
            add_read_to_template_record(pass ? *pairs[i].second : *pairs[i].first, records[i]);
        std::set<size_t> chosen;
        if (select_medoid_records(records, chosen) == 1) ++ones;
        int64_t bestQ = INT64_MIN;
        for (size_t k : chosen) {
            const Read* r = pass ? pairs[k].second : pairs[k].first;
            const int64_t q = qualitySum(*r);
            if (!picks[pass] || q > bestQ) {
                picks[pass] = r;
                bestQ = q;
            }
        }
    }
    allEqual = ones == 2 ? 1 : 0;
    // The cast only undoes the const of the local pointers; the reads were reached through
    // non-const pointers in pairs.
    return ReadPair(const_cast<Read*>(picks[0]), const_cast<Read*>(picks[1]));
}

// Tries two overhang strategies. For each one it aligns the template's overlap segments to each
// other, joins the reads into a candidate, aligns both full reads back to it and sums the scores.
// The better candidate goes to C. On entry range holds the current span, which enters the score;
// it is overwritten only on success, when 1 is returned.
int build_common_reference(const CommonRefInput& in, std::vector<char>& C, int& L, int64_t range[2]) {
    const Read& F = *in.F;
    const Read& R = *in.R;
    const SMITHWATERMAN::Parameters& tally = tally_scoring();
    const char* fseg = basesOf(F) + in.aB;
    const char* rseg = basesOf(R) + in.qStartR;
    // Without a margin on both sides the padding covers the length difference of the segments.
    // Example: marginF 0, marginR 6, qlen 60 and rlen 50 give 10 + 6 + 10 = 26.
    const int pad0 = (in.marginF && in.marginR) ? 0 : std::abs(in.qlen - in.rlen) + std::max(in.marginF, in.marginR) + 10;
    const int side0 = in.marginR < 1 ? 1 : 0;
    const int64_t span = int64_t(F.end) - R.pos;
    const bool debug = in.debug > 2;
    int bestSoft = 1, bestScore = INT_MIN;
    C.clear();
    std::vector<char> work;
    for (int k = 0; k < 2; ++k) {
        const auto strategy = k == 0 ? SMITHWATERMAN::OVERHANG_CLIP : SMITHWATERMAN::OVERHANG_LOCAL;
        AnchoredAligner P(strategy, pair_scoring());
        if (anchored_align(P, fseg, in.rlen, rseg, in.qlen, pad0, side0) != 0) continue;
        AlignmentTally t0;
        int pairScore = score_alignment(tally, fseg, rseg, P.offset, P.cigar.data(), int(P.cigar.size()), t0);
        // An alignment of 5 reference bases or fewer is accepted only if it spans the whole
        // aligned overlap of the two reads; otherwise a chance match of a few bases could join
        // them.
        if (!(P.refLength > 5 || P.refLength >= span)) continue;
        if (debug) {
            const int tot = t0.matches + t0.mismatches;
            fprintf(stderr,
                    "swa[%d] %s: common_ref %d-%d-%d %d-%d-%d %s wrt1 %d score %d rlen %d qlen %d match %d "
                    "mismatch %d ratio %d",
                    k, F.qname, in.aB, in.rlen, in.tailF, in.qStartR, in.qlen, in.v,
                    cigar_text(P.cigar.data(), int(P.cigar.size())).c_str(), P.offset, pairScore, in.rlen, in.qlen,
                    t0.matches, t0.mismatches, tot ? t0.matches * 100 / tot : 0);
        }
        // F's bases up to where R's aligned part ends, then R's remaining bases.
        const int x = in.aB + P.offset + P.refLength;
        // The candidate holds F up to the end of the aligned part, then R's segment bases clipped
        // by the pair alignment, then R's bases beyond the segment.
        const int len = x + t0.trailingClip + in.v;
        const int z = in.qlen - t0.trailingClip;
        const int y = F.len - in.ftc;
        int keep = x, back = 0;
        // When the join would reach into F's trailing soft clip, those bases are taken from R
        // instead, one for one, so len does not change. Example: x 80, F.len 100 and ftc 25 give y
        // 75; the excess of 5 makes keep 75 and back 5, and R is copied from 5 bases earlier. If
        // R's aligned part is shorter than the excess, all of it is used.
        if (y < x) {
            const int excess = x - y;
            if (z - excess < 0) {
                keep = x - z;
                back = z;
            } else {
                keep = y;
                back = excess;
            }
        }
        const int from = in.qStartR + z - back;
        // Rejects a strategy whose copy would run outside the stored bases of F or R; it must come
        // before work is filled.
        if (x > F.len || keep < 0 || keep > F.len || from < 0 || from + (len - keep) > R.len) {
            if (debug) fputc('\n', stderr);
            continue;
        }
        work.assign(basesOf(F), basesOf(F) + std::min(keep, len));
        if (len > keep) work.insert(work.end(), basesOf(R) + from, basesOf(R) + from + (len - keep));
        const int wl = int(work.size());

        AnchoredAligner s0(SMITHWATERMAN::OVERHANG_CLIP, *in.readScoring);
        AnchoredAligner s4(SMITHWATERMAN::OVERHANG_LOCAL, *in.readScoring);
        int soft = 0;
        bool failed = false;
        std::string texts[2];
        for (int side = 0; side < 2 && !failed; ++side) {
            const Read& X = side == 0 ? F : R;
            const int pinnedClip = side == 0 ? in.flc : in.rtc;
            const int otherClip = side == 0 ? in.ftc : in.rlc;
            AnchoredAligner& slot = otherClip ? s4 : s0;
            if (anchored_align(slot, work.data(), wl, basesOf(X), X.len, pinnedClip == 0 ? 10000 : 0, side) != 0) {
                failed = true;
                break;
            }
            texts[side] = cigar_text(slot.cigar.data(), int(slot.cigar.size()));
            AlignmentTally tr;
            pairScore += score_alignment(tally, work.data(), basesOf(X), slot.offset, slot.cigar.data(),
                                         int(slot.cigar.size()), tr);
            // d is the gap between the read's outer end and the candidate's end. A clip there is
            // set against it: offset 3 with 5 clipped bases leaves 2. Every remaining base costs
            // one gap extension.
            int d;
            if (side == 0) {
                d = slot.offset;
                if (tr.leadingClip) {
                    d = std::abs(slot.offset - tr.leadingClip);
                    soft = 1;
                }
            } else {
                d = wl - (slot.offset + slot.refLength);
                if (tr.trailingClip) {
                    d = std::abs(d - tr.trailingClip);
                    soft = 1;
                }
            }
            if (d > 0) pairScore += d * tally.w_extend;
        }
        if (failed) {
            if (debug) fputc('\n', stderr);
            continue;
        }
        if (pairScore == INT_MIN) continue;
        // A candidate whose length differs from the incoming span takes one extra mismatch score,
        // so between similar candidates the one that keeps the length is favoured.
        if (range[1] - range[0] != wl) pairScore += tally.w_mismatch;
        if (debug)
            fprintf(stderr, " comm_rlen %d %s %s pair_score %d %c\n", wl, texts[0].c_str(), texts[1].c_str(), pairScore,
                    soft ? 'S' : '-');
        // A candidate without an outer soft clip beats one with a clip whatever the scores; the
        // score decides between equals, and on a full tie the first strategy stays. bestSoft
        // starts at 1, so the first scored candidate is accepted either way.
        if (soft < bestSoft || (soft == bestSoft && pairScore > bestScore)) {
            bestSoft = soft;
            bestScore = pairScore;
            C = work;
        }
    }
    L = int(C.size());
    if (bestScore == INT_MIN) return 0;
    // C begins with F's first clipped base.
    const int64_t origin = int64_t(F.pos) - in.flc;
    // Checked before range is written, so a candidate that would begin before the contig leaves
    // the caller's range as it was.
    if (origin < 0) return 0;
    range[0] = origin;
    range[1] = origin + L;
    return 1;
}

// A longest indel of 8 or more bases gets the cheaper extension -1, while 7 or fewer gets -2, so
// long gaps stay affordable for the aligner.
int family_gap_extend(int maxIns, int maxDel) { return std::max(maxIns, maxDel) > 7 ? -1 : -2; }

// Fills w with the placed pairs, their windows and the original clip lengths; pairs itself is not
// changed. A mapped read is aligned to the template read of its side, whose bases are laid down
// without gaps from the anchor, so an alignment offset plus the anchor is a contig position.
// Templates are recognised by pointer, so T0 and T1 must be reads from pairs.
int realign_nonoverlap_pairs(const UMIParam& param, const std::vector<ReadPair>& pairs, CreatedReads& created,
                             const Read* T0, const Read* T1, int maxIns, int maxDel, NonOverlapWindows& w) {
    const SMITHWATERMAN::Parameters& scoring = read_scoring(family_gap_extend(maxIns, maxDel));
    AnchoredAligner A(SMITHWATERMAN::OVERHANG_CLIP, scoring);
    AnchoredAligner B(SMITHWATERMAN::OVERHANG_LOCAL, scoring);
    const Read* T[2] = {T0, T1};
    int tlc[2] = {0, 0}, ttc[2] = {0, 0};
    int longest[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        w.window[s][0] = INT64_MAX;
        w.window[s][1] = INT64_MIN;
        w.lead[s].assign(pairs.size(), 0);
        w.trail[s].assign(pairs.size(), 0);
    }
    for (size_t i = 0; i < pairs.size(); ++i)
        for (int s = 0; s < 2; ++s) {
            const Read* X = s ? pairs[i].second : pairs[i].first;
            const Clips c = clipsOf(*X);
            w.lead[s][i] = c.lead;
            w.trail[s][i] = c.trail;
            w.window[s][0] = std::min(w.window[s][0], int64_t(X->pos) - c.lead);
            w.window[s][1] = std::max(w.window[s][1], int64_t(X->end) + c.trail);
            longest[s] = std::max(longest[s], X->len);
            if (X == T[s]) {
                tlc[s] = c.lead;
                ttc[s] = c.trail;
            }
        }
    for (int s = 0; s < 2; ++s) {
        if (!T[s] || (T[s]->flag & 0x4)) continue;
        // The anchor is where the template's first stored base falls when the read is laid out
        // gapless from its outer end. A reverse read is measured back from its unclipped end: end
        // 500, 5 trailing clipped bases and length 100 give 405. A forward read starts at its
        // unclipped start.
        const int64_t a = isReverse(T[s]) ? int64_t(ttc[s]) + T[s]->end - T[s]->len : int64_t(T[s]->pos) - tlc[s];
        w.anchor[s] = int(std::max<int64_t>(a, 0));
        const int64_t old = w.window[s][1] - w.window[s][0];
        w.window[s][0] = w.anchor[s];
        // The window must hold the longest read of the side even if the old coordinates spanned
        // less, for instance when insertions made the reads longer than their reference span.
        w.window[s][1] = w.anchor[s] + std::max<int64_t>(old, longest[s]);
    }
    const char* tag = param.umi_tag.c_str();
    for (const ReadPair& pair : pairs) {
        ReadPair local = pair;
        int placed = 0;
        bool outlier = false;
        for (int s = 0; s < 2 && !outlier; ++s) {
            Read* X = s ? local.second : local.first;
            const Read* Ts = T[s];
            // An unmapped mate counts as placed and is kept unchanged, so it does not cost its
            // partner the pair.
            if (X->flag & 0x4) {
                ++placed;
                continue;
            }
            std::unique_ptr<Read> made;
            if (X == Ts) {
                // The template read is the reference here, so it becomes one full-length match at
                // the anchor, clips included.
                made = new_read_with_cigar(*X, {bam_cigar_word(BAM_CMATCH, uint32_t(X->len))}, w.anchor[s], nullptr);
            } else if (Ts) {
                const Clips c = clipsOf(*X);
                int pad, side;
                AnchoredAligner* slot;
                if (!isReverse(X)) {
                    pad = std::max(tlc[s], c.lead) + 10;
                    side = 0;
                    // The inner end decides the strategy: a clip there on the read or on the
                    // template selects local overhangs. For a forward read that is the trailing
                    // end, for a reverse read the leading one.
                    slot = (c.trail || ttc[s]) ? &B : &A;
                } else {
                    pad = std::max(ttc[s], c.trail);
                    side = 1;
                    slot = (c.lead || tlc[s]) ? &B : &A;
                }
                if (anchored_align(*slot, basesOf(*Ts), Ts->len, basesOf(*X), X->len, pad, side) != 0) {
                    slot = &B;
                    // Second try with local overhangs and no padding. If that fails too, placed
                    // stays below 2 and the pair is left out.
                    if (anchored_align(B, basesOf(*Ts), Ts->len, basesOf(*X), X->len, 0, side) != 0) continue;
                }
                const int64_t position = int64_t(w.anchor[s]) + slot->offset;
                if (position < 0) {
                    // A read laid out before the contig start cannot be placed.
                    if (hasTag(X, tag))
                        fprintf(stderr, "outlier read tag %s, skip read pair %s\n", tagText(X, tag).c_str(),
                                pair.first->qname);
                    outlier = true;
                    break;
                }
                // A CIGAR that does not account for every base of the read would make an
                // inconsistent record, so it is not used and the pair is dropped.
                if (cigar_query_length(slot->cigar.data(), int(slot->cigar.size())) == X->len)
                    made = new_read_with_cigar(*X, slot->cigar, position, nullptr);
            }
            if (!made) continue;
            (s ? local.second : local.first) = made.get();
            // The raw pointer is taken before the move; the read's address does not change when
            // its owner goes into the vector. A read made for a pair that is later dropped simply
            // stays there.
            created.push_back(std::move(made));
            ++placed;
        }
        if (placed == 2)
            w.pairs.push_back(local);
        else if (param.debug > 1)
            fprintf(stderr, "skipped read_pairs: %s\n", pair.first->qname);
    }
    return 1;
}

void print_read_layout(FILE* out, const int64_t& origin, const Read& read) {
    const Clips c = clipsOf(read);
    const int64_t us = int64_t(read.pos) - c.lead, ue = int64_t(read.end) + c.trail;
    const int64_t nameLen = int64_t(strlen(read.qname));
    // A reverse read's name is right-aligned to its unclipped end and a forward read's name starts
    // at its unclipped start, so the name sits over the sequenced 5' end.
    const int64_t indent = isReverse(&read) ? ue - origin - nameLen : us - origin;
    fprintf(out, "%*s%s\n", int(std::max<int64_t>(indent, 0)), "", read.qname);
    // Insertions by position, walking from the unclipped start.
    std::string line;
    bool any = false;
    int64_t p = us;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        if (op == BAM_CINS) {
            const int64_t col = p - origin;
            // Pads up to the insertion's column. With origin 100, a read at 100 with 10M2I5M gets
            // "2I" in column 10. If an earlier label already passed that column, the new one
            // follows it directly.
            if (int64_t(line.size()) < col) line.append(size_t(col - int64_t(line.size())), ' ');
            line += std::to_string(len) + "I";
            any = true;
        } else if (op == BAM_CSOFT_CLIP || bam_cigar_consumes_ref(op)) {
            p += len;
        }
    }
    if (any) fprintf(out, "%s\n", line.c_str());
    std::string row(size_t(std::max<int64_t>(us - origin, 0)), ' ');
    const char* b = basesOf(read);
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        if (op == BAM_CSOFT_CLIP) {
            // Clipped bases are shown in lower case and deletions as dashes. Inserted bases are
            // left out of the row because they would shift the bases after them; the line above
            // shows them by length.
            for (int k = 0; k < len; ++k) row += char(tolower(b[q + k]));
            q += len;
        } else if (op == BAM_CDEL) {
            row.append(size_t(len), '-');
        } else if (op == BAM_CINS) {
            q += len;
        } else if (bam_cigar_consumes_query(op)) {
            row.append(b + q, size_t(len));
            q += len;
        }
    }
    fprintf(out, "%s\n", row.c_str());
}

namespace {

// start is also an upper bound for the result, so a caller that passes range[0] can subtract the
// result from it without going negative.
int64_t smallestUnclippedStart(const std::vector<ReadPair>& pairs, int64_t start) {
    for (const ReadPair& p : pairs) start = std::min({start, clippedStart(*p.first), clippedStart(*p.second)});
    return start;
}

void printLayouts(const std::vector<ReadPair>& pairs, int64_t origin) {
    for (const ReadPair& p : pairs) {
        const ReadPair f = forwardFirst(p);
        print_read_layout(stderr, origin, *f.first);
        print_read_layout(stderr, origin, *f.second);
    }
}

// True when a read has a soft clip facing into its pair's fragment.
bool hasInwardClip(const std::vector<ReadPair>& pairs) {
    for (const ReadPair& p : pairs) {
        const ReadPair f = isReverse(p.first) ? ReadPair(p.second, p.first) : p;
        const int64_t spanStart = f.first->pos, spanEnd = f.second->end;
        for (const Read* r : {p.first, p.second}) {
            const Clips c = clipsOf(*r);
            // Comparing with the fragment's own ends rules out outer clips. With a forward read at
            // 100-200 and its mate at 150-250, a 5-base leading clip on the mate passes (145 < 250
            // and 100 < 150), while the same clip on the forward read fails because 100 < 100 is
            // false.
            if (c.lead && int64_t(r->pos) - c.lead < spanEnd && spanStart < int64_t(r->pos)) return true;
            if (c.trail && spanStart < int64_t(r->end) + c.trail && int64_t(r->end) < spanEnd) return true;
        }
    }
    return false;
}

void printNonOverlap(const std::vector<ReadPair>& before, const NonOverlapWindows& w) {
    const std::string xr = before.empty() ? "" : tagText(before[0].first, "XR");
    fprintf(stderr, "%s coords: %ld %ld %ld %ld\n", xr.c_str(), long(w.window[0][0]), long(w.window[0][1]),
            long(w.window[1][0]), long(w.window[1][1]));
    for (size_t i = 0; i < w.pairs.size(); ++i) {
        const Read& a = *w.pairs[i].first;
        const Read& b = *w.pairs[i].second;
        fprintf(stderr, "new non-ovlp read_pairs: %s\t%d\t%s\t%d\t%s\n", a.qname, int(a.pos), cigarOf(&a).c_str(),
                int(b.pos), cigarOf(&b).c_str());
    }
    for (size_t i = 0; i < w.pairs.size() && i < w.lead[0].size(); ++i) {
        const Read& a = *w.pairs[i].first;
        const Read& b = *w.pairs[i].second;
        const int l0 = w.lead[0][i], t0 = w.trail[0][i], l1 = w.lead[1][i], t1 = w.trail[1][i];
        const int f0 = int(int64_t(a.pos) - w.window[0][0] - l0), f1 = int(w.window[0][1] - a.end - t0);
        const int f2 = int(int64_t(b.pos) - w.window[1][0] - l1), f3 = int(w.window[1][1] - b.end - t1);
        const int pinned = isReverse(&a) ? f1 : f0;
        fprintf(stderr, "%s coords: %ld %ld %ld %ld %d %d %d %d %s\n", a.qname, long(int64_t(a.pos) - l0),
                long(int64_t(a.end) + t0), long(int64_t(b.pos) - l1), long(int64_t(b.end) + t1), f0, f1, f2, f3,
                pinned < 0 ? "!" : "+");
    }
    int64_t o0 = INT64_MAX, o1 = INT64_MAX;
    for (const ReadPair& p : w.pairs) {
        // The sides get separate origins because mates that do not overlap can lie far apart, and
        // one common origin would indent the second side by that distance.
        o0 = std::min(o0, clippedStart(*p.first));
        o1 = std::min(o1, clippedStart(*p.second));
    }
    for (const ReadPair& p : w.pairs) print_read_layout(stderr, o0, *p.first);
    for (const ReadPair& p : w.pairs) print_read_layout(stderr, o1, *p.second);
}

}  // namespace

// Returns the number of pairs that overlapped on entry, or 0 when it gives up or takes the
// non-overlap path; it does not count the pairs realigned. Early exits leave pairs and range
// untouched, except that the non-overlap path replaces pairs and leaves range alone.
int realign_pair_group(const UMIParam& param, int64_t range[2], std::vector<ReadPair>& pairs, CreatedReads& created) {
    int overlapping = 0, allEqual = 0;
    const ReadPair tmpl = choose_template_pair(pairs, overlapping, allEqual);
    if (allEqual) return overlapping;

    // Only families with an indel or an inward-facing clip need the work.
    int maxIns = 0, maxDel = 0;
    // The scan stops at the first read with an indel, so the gap extension rests on that read's
    // lengths.
    bool indel = false;
    for (const ReadPair& p : pairs) {
        for (const Read* r : {p.first, p.second}) {
            int ins, del;
            longestIndels(*r, ins, del);
            maxIns = std::max(maxIns, ins);
            maxDel = std::max(maxDel, del);
            if (ins || del) {
                indel = true;
                break;
            }
        }
        if (indel) break;
    }
    if (!indel && !hasInwardClip(pairs)) return overlapping;
    const int extend = family_gap_extend(maxIns, maxDel);

    if (overlapping == 0) {
        if (pairs.size() < 2 || param.local_realign_nonoverlap == 0) return 0;
        NonOverlapWindows w;
        realign_nonoverlap_pairs(param, pairs, created, tmpl.first, tmpl.second, maxIns, maxDel, w);
        if (param.debug > 1) printNonOverlap(pairs, w);
        // Done after the printing above, which still reads w.pairs; the move empties it.
        pairs = std::move(w.pairs);
        return 0;
    }

    const bool debug3 = param.debug > 2;
    if (debug3) {
        if (hasTag(tmpl.first, "XR")) fprintf(stderr, "XR %s raw data\n", tagText(tmpl.first, "XR").c_str());
        printLayouts(pairs, smallestUnclippedStart(pairs, range[0]));
    }
    if (!reads_overlap(tmpl.first, tmpl.second, true)) return 0;
    const ReadPair fr = isReverse(tmpl.first) ? ReadPair(tmpl.second, tmpl.first) : tmpl;
    const Read& F = *fr.first;
    const Read& R = *fr.second;
    const Clips fc = clipsOf(F), rc = clipsOf(R);

    // The overlap window is measured between unclipped ends, so soft-clipped bases can take part
    // in joining the reads.
    const int64_t ovStart = std::max(clippedStart(F), clippedStart(R));
    const int64_t ovEnd = std::min(clippedEnd(F), clippedEnd(R));
    const int overlapLen = int(int64_t(F.end) - R.pos);
    const OverlapFigures of = overlapFigures(F, true, ovStart, ovEnd, F.pos, R.end);
    const OverlapFigures orr = overlapFigures(R, false, ovStart, ovEnd, F.pos, R.end);

    CommonRefInput in;
    in.debug = param.debug;
    in.readScoring = &read_scoring(extend);
    in.F = &F;
    in.R = &R;
    in.flc = fc.lead;
    in.ftc = fc.trail;
    in.rlc = rc.lead;
    in.rtc = rc.trail;
    // Widens F's segment to the left by marginF and R's to the right by marginR, both limited to
    // the read. Example: F with qStart 40, qEnd 100 and margin 20 gives aB 20 and rlen 80; R with
    // length 100, qStart 0, qEnd 60 and margin 20 leaves 20 bases in v and gives qlen 80.
    auto segments = [&](int marginF, int marginR) {
        in.marginF = marginF;
        in.marginR = marginR;
        in.aB = std::max(of.qStart - marginF, 0);
        in.rlen = of.qEnd - in.aB;
        in.tailF = F.len - of.qEnd;
        in.qStartR = orr.qStart;
        in.v = std::max(R.len - orr.qEnd - marginR, 0);
        in.qlen = R.len - orr.qStart - in.v;
    };
    // F's deletions and R's insertions both mean that R has more bases in the overlap, so F's
    // segment needs that much extra sequence; the other margin mirrors this. At least 20 bases are
    // added on either side.
    segments(std::max(of.del + orr.ins, 20), std::max(of.ins + orr.del, 20));
    if (in.rlen <= 0 || in.qlen <= 0 || in.aB + in.rlen > F.len || in.qStartR < 0) return 0;

    if (debug3) {
        fprintf(stderr, "r: %.*s\n", std::max(of.qEnd - of.qStart, 0), basesOf(F) + of.qStart);
        fprintf(stderr, "q: %.*s\n", std::max(orr.qEnd - orr.qStart, 0), basesOf(R) + orr.qStart);
        fprintf(stderr, "r2: %.*s\n", in.rlen, basesOf(F) + in.aB);
        fprintf(stderr, "q2: %.*s\n", in.qlen, basesOf(R) + in.qStartR);
    }
    // An overlap inside a tandem repeat needs no margin beyond the indels.
    const int H = (overlapLen + 9) / 10, I = H + 4;
    const RepeatUnit fu = tandemUnit(basesOf(F) + in.aB, in.rlen, H, I, true);
    const RepeatUnit ru = tandemUnit(basesOf(R) + in.qStartR, in.qlen, H, I, false);
    if (debug3) {
        fprintf(stderr, "r: \"%s\" %d %d\n", fu.unit.c_str(), int(fu.unit.size()), fu.span);
        fprintf(stderr, "q: \"%s\" %d %d\n", ru.unit.c_str(), int(ru.unit.size()), ru.span);
    }
    // Both repeats must cover the overlap and be the same unit up to phase. In such a repeat,
    // alignments shifted by one unit fit almost equally well, so the 20-base minimum is dropped.
    if (!fu.unit.empty() && !ru.unit.empty() && std::min(fu.span, ru.span) >= overlapLen && isRotation(fu.unit, ru.unit))
        segments(of.del + orr.ins, of.ins + orr.del);
    if (in.rlen <= 0 || in.qlen <= 0) return 0;

    std::vector<char> C;
    int L = 0;
    // build_common_reference works on a copy, so the caller's range changes only once the pairs
    // have been realigned.
    int64_t newRange[2] = {range[0], range[1]};
    if (!build_common_reference(in, C, L, newRange)) return 0;
    const int64_t origin = newRange[0];

    AnchoredAligner s0(SMITHWATERMAN::OVERHANG_CLIP, *in.readScoring);
    AnchoredAligner s4(SMITHWATERMAN::OVERHANG_LOCAL, *in.readScoring);
    const int outer = fc.lead + rc.trail;
    std::vector<ReadPair> realigned;
    realigned.reserve(pairs.size());
    for (const ReadPair& p : pairs) {
        ReadPair local = forwardFirst(p);
        int done = 0;
        for (int side = 0; side < 2; ++side) {
            Read* X = side ? local.second : local.first;
            const Clips c = clipsOf(*X);
            int pad = side == 0 ? c.trail + 10 : c.lead + 10;
            AnchoredAligner* slot = &s4;
            // When the template has no outer clips, a read without one gets the large padding, and
            // a read with no clip at all also gets the clip strategy s0. A template with an outer
            // clip sends every read through s4 with the small padding.
            if (outer == 0) {
                if ((side == 0 ? c.lead : c.trail) == 0) pad = 10000;
                slot = c.lead + c.trail == 0 ? &s0 : &s4;
            }
            if (anchored_align(*slot, C.data(), L, basesOf(*X), X->len, pad, side) != 0) {
                slot = &s4;
                if (anchored_align(s4, C.data(), L, basesOf(*X), X->len, 0, side) != 0) continue;
            }
            if (cigar_query_length(slot->cigar.data(), int(slot->cigar.size())) != X->len) continue;
            // The first base of C lies at origin, so the alignment offset translates directly into
            // a contig position.
            std::unique_ptr<Read> made = new_read_with_cigar(*X, slot->cigar, origin + slot->offset, nullptr);
            if (!made) continue;
            (side ? local.second : local.first) = made.get();
            created.push_back(std::move(made));
            ++done;
        }
        // local is a copy, so a pair with just one read rewritten is dropped as a whole and never
        // ends up mixing an old and a new alignment.
        if (done == 2)
            realigned.push_back(local);
        else if (param.debug > 1)
            fprintf(stderr, "skipped read_pairs: %s\n", local.first->qname);
    }
    // Replaced only after the loop, which still iterates over the old list. F, R and tmpl point at
    // the original reads rather than at elements of pairs, so they can still be used for the
    // printing below.
    pairs = std::move(realigned);
    range[0] = newRange[0];
    range[1] = newRange[1];
    if (param.debug > 1) {
        if (hasTag(tmpl.first, "XR"))
            fprintf(stderr, "XR %s realigned data rlen %d %ld %ld\n", tagText(tmpl.first, "XR").c_str(), L,
                    long(range[0]), long(range[1]));
        for (const ReadPair& p : pairs)
            fprintf(stderr, "new read_pairs: %s\t%d\t%s\t%d\t%s\n", p.first->qname, int(p.first->pos),
                    cigarOf(p.first).c_str(), int(p.second->pos), cigarOf(p.second).c_str());
        const int64_t o = smallestUnclippedStart(pairs, range[0]);
        fprintf(stderr, "%*sREF\n", int(range[0] - o), "");
        fprintf(stderr, "%*s%.*s\n", int(range[0] - o), "", L, C.data());
        printLayouts(pairs, o);
    }
    return overlapping;
}
