/*
 * Aligns read clips to consensus sequences, groups clips that agree, and rebuilds a consensus from
 * the votes of its clips. An alignment leaves its cigar, anchors and counts in the clip itself;
 * the match tests and updateConsensus read them from there, so clips must be aligned to the
 * current consensus first. Groups are formed either by sequence, seeding each from the first clip
 * left over, or by size alone. Once a consensus changes, the stored alignments describe the old
 * one and have to be made again. The k-mer functions at the end compare a sequence with many
 * consensuses without aligning it.
 */
#include "algo/sv/SvConsensus.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/assembler/sw/EditDistance.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Maps the six letters in both cases to 0 to 5 and every other byte to 78; adding 32 turns an
// ASCII capital into its small letter.
struct BaseCodes {
    uint8_t code[256];
    BaseCodes() {
        for (int i = 0; i < 256; ++i) code[i] = 78;
        const char* letters = "ACGTND";
        for (int i = 0; i < 6; ++i) {
            code[uint8_t(letters[i])] = uint8_t(i);
            code[uint8_t(letters[i] + 32)] = uint8_t(i);
        }
    }
};

const BaseCodes& codes() {
    static const BaseCodes table;
    return table;
}

}  // namespace

uint8_t svBaseCode(uint8_t c) { return codes().code[c]; }

// Gives the clip's bases in the direction it is compared in, or null without a read or when the
// range is inverted. An empty range is not null but has length 0. For a reversed clip the pointer
// leads into rc_seq, so it must not be used after the clip is moved or destroyed.
std::pair<const char*, int> AlignedClip::getSeq() {
    if (!rc.read || rc.eoff < rc.soff) return {nullptr, 0};
    const int n = rc.eoff - rc.soff;
    const char* bases = reinterpret_cast<const char*>(rc.read->getBases()) + rc.soff;
    if (!reversed) return {bases, n};
    // The reverse complement is made on the first call and kept, so the range must not change
    // afterwards. The call writes to the clip, hence two threads must not ask the same clip at
    // once.
    if (rc_seq.empty() && n > 0) rc_seq = seq_reverse_complement_acgt(std::string(bases, size_t(n)));
    return {rc_seq.data(), n};
}

namespace {

const SMITHWATERMAN::Parameters& clipScoring() {
    // Match 1, mismatch -4, gap open -6, gap extension -1: a gap of 10 bases scores -6 - 9 = -15.
    static const SMITHWATERMAN::Parameters p(1, -4, -6, -1);
    return p;
}

// The first band's width beyond the length difference: the proven band
// widens from there while it cannot show that it holds the best path.
constexpr int kBandMargin = 48;

}  // namespace

namespace {

// Bases every scoring pairs as the letters compare: a pair of equal letters
// scores as a match, any other as a mismatch.
bool plainBases(const char* s, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (s[k] != 'A' && s[k] != 'C' && s[k] != 'G' && s[k] != 'T') return false;
    return true;
}

}  // namespace

// Finds the lowest score and the most edits an alignment can have and still pass clipMatchesSpan,
// by trying every match count m. For global alignment with both lengths 100, identity 0.9 and the
// clip scoring, m = 90 is the worst case: 20 edits, and a floor of 90 - 20 x 6 = -30. The
// conditions here mirror clipMatchesSpan, so a looser test there without a change here would
// discard clips that match.
MatchBounds matchBounds(int consensusLen, int altLen, bool global, const SMITHWATERMAN::Parameters& p,
                        const LongReadSV::Param& param) {
    const double id = param.min_identity;
    const int64_t A = altLen, R = consensusLen;
    const bool scored = !p.w_matrix && p.w_open <= 0 && p.w_extend <= 0;
    // A gap base scores at least g: a gap of n, open + (n - 1) x extend.
    const int64_t a = p.w_match, b = p.w_mismatch, g = std::min(p.w_open, p.w_extend);
    // edits stays -1 when no match count can pass, for example global lengths 50 and 100 at
    // identity 0.9, where at most 50 of the 90 required matches exist.
    MatchBounds out{INT64_MAX, -1};
    for (int64_t m = 0; m <= std::min(A, R); ++m) {
        if (!(double(m) >= id * double(A))) continue;
        // The most consensus bases m matches may span: the score falls and
        // the edits grow with it.
        int64_t u = R;
        if (global) {
            if (!(double(m) >= id * double(R))) continue;
        } else if (id > 0) {
            // The quotient is rounded, so the search starts slightly too high and steps down until
            // the same comparison as in the match test holds.
            u = std::min<int64_t>(R, int64_t(double(m) / id) + 2);
            while (u >= m && !(double(m) >= id * double(u))) --u;
            if (u < m) continue;
        }
        // x mismatches leave A - m - x inserted or clipped bases and u - m - x
        // deleted ones: A + u - 2m - x edits. Clipped bases score 0 >= g, so
        // all are taken as gap bases, and the score is linear in x.
        const int64_t x = std::min(A - m, u - m);
        // Being linear in x, the score is lowest at x = 0 or at the largest x; the min with 0
        // picks between those two.
        out.floor = std::min(out.floor, m * a + (A + u - 2 * m) * g + std::min<int64_t>(0, (b - 2 * g) * x));
        out.edits = std::max(out.edits, A + u - 2 * m);
    }
    // A scoring matrix or positive gap scores break the reasoning behind the floor, so it is
    // switched off; the edit bound does not depend on scores and stays usable.
    if (!scored) out.floor = INT64_MIN;
    return out;
}

namespace {
// One scratch buffer per thread, because clips are aligned by several pool tasks at the same time.
thread_local SMITHWATERMAN::EditScratch editScratch;
}  // namespace

// Aligns one clip and stores the result in it; strategy true means end to end, false lets the
// clip's ends hang over. With matchTest given, an alignment that could not pass the match test may
// be skipped, and the clip is then only marked unmatchable.
void alignToConsensus(const std::string& consensus, AlignedClip& clip, bool verbose, bool strategy,
                      const LongReadSV::Param* matchTest) {
    clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = clip.maxGap = 0;
    clip.unmatchable = false;
    const std::pair<const char*, int> seq = clip.getSeq();
    if (!seq.first) return;
    clip.cigar.clear();
    int offset = 0;
    const int R = int(consensus.size()), A = seq.second;
    if (R > 0 && A > 0) {
        // A window too far from every stretch of the consensus, in edits or
        // in score, cannot match: its alignment is not needed. Counted
        // matches are the scored ones only between plain bases.
        int64_t floor = INT64_MIN;
        bool unneeded = false;
        // Verbose runs do not use the bounds, so that the alignment is worked out and can be
        // printed.
        if (matchTest && !verbose) {
            const MatchBounds mb = matchBounds(R, A, strategy, clipScoring(), *matchTest);
            unneeded = mb.edits < 0 || !SMITHWATERMAN::editsWithin(seq.first, A, consensus.data(), R, strategy,
                                                                  mb.edits, editScratch);
            if (plainBases(consensus.data(), consensus.size()) && plainBases(seq.first, size_t(A))) floor = mb.floor;
        }
        const SMITHWATERMAN::OVERHANG_STRATEGY s = strategy ? SMITHWATERMAN::OVERHANG_GLOBAL
                                                            : SMITHWATERMAN::OVERHANG_CLIP;
        SMITHWATERMAN::SWPairwiseAlignment sw(s);
        SMITHWATERMAN::SWPairwiseAlignmentResult r(&clip.cigar);
        // The band keeps long windows cheap.
        if (unneeded ||
            !sw.alignProven(r, consensus.data(), R, seq.first, A, kBandMargin, clipScoring(), floor)) {
            // The cigar is emptied along with the anchors, so an unmatchable clip casts no votes
            // in updateConsensus, and its counts stay at zero.
            clip.cigar.clear();
            clip.anchor_start = clip.anchor_end = 0;
            clip.unmatchable = true;
            return;
        }
        offset = std::max(r.alignment_offset, 0);
    } else if (R > 0) {
        // With one side empty, the other becomes a single gap: a consensus of 30 bases against an
        // empty clip gives one deletion with nGap 1, nExt 30 and maxGap 30. With both empty there
        // is no operator at all.
        clip.cigar.push_back(Cigar::make(uint32_t(R), BAM_CDEL));
    } else if (A > 0) {
        clip.cigar.push_back(Cigar::make(uint32_t(A), BAM_CINS));
    }
    // pos walks the consensus and cpos the clip. Each cigar word holds the length above its low
    // four bits and the operator in them.
    int pos = offset, cpos = 0;
    for (uint32_t w : clip.cigar) {
        const int n = int(w >> 4);
        switch (w & 0xf) {
        case BAM_CMATCH:
            for (int k = 0; k < n; ++k) (consensus[size_t(pos + k)] == seq.first[cpos + k] ? clip.nMatch : clip.nMismatch)++;
            pos += n;
            cpos += n;
            break;
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
        case BAM_CDEL:
            // Soft clipped ends count as gaps too, so a long overhang raises maxGap and can fail
            // the match test.
            ++clip.nGap;
            clip.nExt += n;
            clip.maxGap = std::max(clip.maxGap, n);
            ((w & 0xf) == BAM_CDEL ? pos : cpos) += n;
            break;
        default:
            assert(!"clip alignment operator");
        }
    }
    clip.anchor_start = offset;
    // The anchor is half open: anchor_end is the first consensus base after the alignment.
    clip.anchor_end = pos;
    if (verbose)
        fprintf(stderr, "Clip %s align to anchor at %d-%d, cigar %s, nMatch=%d nMismatch=%d nGap=%d nExt=%d maxGap=%d\n",
                clip.rc.read && clip.rc.read->qname ? clip.rc.read->qname : "", clip.anchor_start, clip.anchor_end,
                clip.cigar.toString().c_str(), clip.nMatch, clip.nMismatch, clip.nGap, clip.nExt, clip.maxGap);
}

void alignAllToConsensus(const std::string& consensus, std::vector<AlignedClip>& clips, bool verbose,
                         bool strategy, thread_coop* pool, const LongReadSV::Param* matchTest) {
    // A read decodes its bases on first use: done here, not by two tasks at
    // once for clips of one read.
    if (pool && !verbose)
        for (const AlignedClip& c : clips)
            if (c.rc.read) c.rc.read->getBases();
    // Tasks share the consensus read-only and each writes to its own clip, so no lock is needed.
    // Verbose runs pass no pool.
    coop_for_blocks(verbose ? nullptr : pool, clips.size(), 1, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) alignToConsensus(consensus, clips[k], verbose, strategy, matchTest);
    });
}

// The matches must reach the identity share of both lengths, so neither a short clip in a long
// span nor a long clip on a short one passes. At identity 0.8, a span of 100 and a clip of 130
// bases need 80 and 104 matches, so 104 decide.
bool clipMatchesSpan(const AlignedClip& clip, int span, const LongReadSV::Param& param) {
    return !clip.unmatchable && clip.maxGap <= param.max_clip_gap && clip.nMatch >= param.min_identity * span &&
           clip.nMatch >= param.min_identity * (clip.rc.eoff - clip.rc.soff);
}

bool clipMatches(const AlignedClip& clip, int consensusLength, const LongReadSV::Param& param) {
    return clipMatchesSpan(clip, consensusLength, param);
}

// Takes the clips out of the input and appends clusters greedily: the first clip left is the seed,
// all clips left are aligned to it, and those that match move into its cluster. The result depends
// on the clip order, since a clip joins the first seed it matches, not the best one. Each round
// has to take at least one clip for the loop to end; the seed, compared with its own bases, is the
// one expected to.
void clusterConsensus(std::vector<AlignedClip>& clips, std::vector<SvConsensusCluster>& clusters,
                      const LongReadSV::Param& param, bool verbose, thread_coop* pool) {
    std::vector<AlignedClip> remaining;
    remaining.swap(clips);
    while (!remaining.empty()) {
        const std::pair<const char*, int> seed = remaining[0].getSeq();
        assert(seed.first && "seq.first");
        // The seed's bases are copied because the clip they come from is moved further down.
        clusters.emplace_back(std::string(seed.first, size_t(seed.second)), std::vector<AlignedClip>());
        // This reference holds for the current round only; the next emplace_back may move the
        // clusters.
        SvConsensusCluster& cl = clusters.back();
        if (verbose) fprintf(stderr, "Align to consensus %d %s\n", int(clusters.size() - 1), cl.first.c_str());
        {
            static ProfileCounter* counter = getProfileCounter("alignToConsensus");
            ProfileTimer timer(counter);
            alignAllToConsensus(cl.first, remaining, verbose, true, pool, &param);
        }
        std::vector<AlignedClip> unmatched;
        for (AlignedClip& c : remaining) {
            const bool match = clipMatches(c, int(cl.first.size()), param);
            if (verbose) fputc(match ? '*' : '.', stderr);
            (match ? cl.second : unmatched).push_back(std::move(c));
        }
        if (verbose) fprintf(stderr, "\nMatched %d unMatched %d\n", int(cl.second.size()), int(unmatched.size()));
        remaining.swap(unmatched);
    }
}

// Groups clips by how much longer or shorter than the region they are, without looking at their
// bases. At identity 0.8, the differences 100, 110 and 300 split into two groups: 10 is within 20%
// of 110, while 190 is far above 20% of 300. Their maxima and medians are 110/100 and 300/300. New
// clusters are appended after those already there, and the input ends up empty.
void clusterConsensusByDist(int regionLength, std::vector<AlignedClip>& clips,
                            std::vector<SvConsensusCluster>& clusters, const LongReadSV::Param& param,
                            bool verbose) {
    if (clips.empty()) return;
    std::vector<int> sizes;
    for (const AlignedClip& c : clips) sizes.push_back((c.rc.eoff - c.rc.soff) - regionLength);
    std::sort(sizes.begin(), sizes.end());
    std::vector<size_t> ends;  // last index of each group
    for (size_t i = 1; i < sizes.size(); ++i) {
        const int a = sizes[i - 1], b = sizes[i], d = std::abs(a - b);
        // Only sorted neighbours are compared, so a chain of small steps can make a group wider
        // than the tolerance. The fixed 5 bases keep sizes near zero together, such as -2 and 3,
        // where a share of the size would allow almost nothing.
        if (!(d <= std::max(std::abs(a), std::abs(b)) * (1 - param.min_identity) || d <= 5)) ends.push_back(i - 1);
    }
    ends.push_back(sizes.size() - 1);
    std::vector<std::pair<int, int>> maxMedian;
    for (size_t g = 0; g < ends.size(); ++g) {
        const size_t first = g ? ends[g - 1] + 1 : 0;
        // The lower middle element is taken instead of an average, so at least one clip has
        // exactly this size and can provide the consensus.
        maxMedian.emplace_back(sizes[ends[g]], sizes[(first + ends[g]) / 2]);
    }
    if (verbose) {
        fprintf(stderr, "sv_sizes(%d) : ", int(sizes.size()));
        for (int s : sizes) fprintf(stderr, "%d ", s);
        fprintf(stderr, "\nboundaries(%d) : ", int(ends.size()));
        for (size_t e : ends) fprintf(stderr, "%d ", int(e));
        fprintf(stderr, "\nmax_median(%d) : ", int(maxMedian.size()));
        for (const auto& m : maxMedian) fprintf(stderr, "%d/%d ", m.first, m.second);
        fputc('\n', stderr);
    }
    const size_t base = clusters.size();
    clusters.resize(base + maxMedian.size());
    for (AlignedClip& c : clips) {
        const int size = (c.rc.eoff - c.rc.soff) - regionLength;
        // Groups are in ascending order, so the first maximum not below the size is the clip's
        // group. The search stops in time because the last maximum is the largest size of all.
        size_t g = 0;
        while (maxMedian[g].first < size) ++g;
        SvConsensusCluster& cl = clusters[base + g];
        // The first clip in input order with the median size gives the consensus, and this must
        // happen before the clip is moved into the cluster.
        if (size == maxMedian[g].second && cl.first.empty()) {
            const std::pair<const char*, int> s = c.getSeq();
            if (s.first) cl.first.assign(s.first, size_t(s.second));
        }
        cl.second.push_back(std::move(c));
    }
    clips.clear();
}

namespace {

// Column votes of updateConsensus: the common alleles (empty, or one of
// "ACGNT", in byte order) counted in place, the others (inserted bases, other
// letters) listed per column and counted once sorted.
class ColumnVotes {
public:
    // Slot 0 is the empty allele, a deleted base; slots 1 to 5 follow the order of kLetters.
    static constexpr int kFixed = 6;
    explicit ColumnVotes(int columns) : counts_(size_t(columns) * kFixed, 0) {}

    void add(int column, const char* allele, size_t n) {
        const int slot = n == 0 ? 0 : n == 1 ? slotOf(allele[0]) : -1;
        if (slot >= 0)
            ++counts_[size_t(column) * kFixed + size_t(slot)];
        else
            others_.emplace_back(column, std::string(allele, n));
    }
    // Must run after the last add and before the first forEach, which counts equal entries by
    // finding them side by side.
    void finish() { std::sort(others_.begin(), others_.end()); }

    // Calls f(allele, count) for every allele of column in byte order. Columns
    // must be asked for in ascending order.
    template <class F>
    void forEach(int column, F f) {
        const int* c = &counts_[size_t(column) * kFixed];
        while (next_ < others_.size() && others_[next_].first < column) ++next_;
        // Reading goes on from a copy of next_, so the same column can be asked for twice in a
        // row, as the debug output of updateConsensus does.
        size_t o = next_;
        // Merges the listed alleles into the fixed ones: those sorting before the coming letter
        // are reported first, so "AC" falls between "A" and "C".
        auto flushOthersBefore = [&](const std::string* limit) {
            while (o < others_.size() && others_[o].first == column &&
                   (!limit || others_[o].second < *limit)) {
                size_t e = o + 1;
                while (e < others_.size() && others_[e] == others_[o]) ++e;
                f(others_[o].second, int(e - o));
                o = e;
            }
        };
        for (int k = 0; k < kFixed; ++k) {
            if (!c[k]) continue;
            letter_.assign(k ? 1 : 0, kLetters[k]);
            flushOthersBefore(&letter_);
            f(letter_, c[k]);
        }
        flushOthersBefore(nullptr);
    }

private:
    // The leading blank only fills index 0; forEach turns that slot into an empty string.
    static constexpr const char* kLetters = " ACGNT";
    static int slotOf(char b) {
        switch (b) {
        case 'A': return 1;
        case 'C': return 2;
        case 'G': return 3;
        case 'N': return 4;
        case 'T': return 5;
        default: return -1;
        }
    }
    std::vector<int> counts_;
    std::vector<std::pair<int, std::string>> others_;
    size_t next_ = 0;
    std::string letter_;
};

}  // namespace

// Replaces every column of the consensus by its most voted allele, which may be empty, one base or
// several, so the length can change. Returns true when the sequence differs from before.
bool updateConsensus(SvConsensusCluster& cluster, std::vector<AlignedClip>& clips, bool debug,
                     const SvContigTable* contigs) {
    static ProfileCounter* counter = getProfileCounter("updateConsensus");
    ProfileTimer timer(counter);
    const std::string& old = cluster.first;
    const int L = int(old.size());
    ColumnVotes votes(L);
    std::string allele;
    for (AlignedClip& c : clips) {
        const std::pair<const char*, int> seq = c.getSeq();
        if (!seq.first) continue;
        // o is the consensus column and q the clip base the next operator starts at; clips that
        // begin inside the consensus cast no votes for the columns before their anchor.
        int o = c.anchor_start, q = 0;
        // The inserted bases waiting for the next column: [pending, pending + pendingLen).
        int pending = 0, pendingLen = 0;
        bool hasPending = false;
        for (uint32_t w : c.cigar) {
            const int n = int(w >> 4);
            switch (w & 0xf) {
            case BAM_CSOFT_CLIP:
                q += n;
                break;
            case BAM_CINS:
                pending = q;
                pendingLen = n;
                hasPending = true;
                q += n;
                break;
            case BAM_CDEL:
                for (int k = 0; k < n; ++k) {
                    if (o + k < 0 || o + k >= L) continue;
                    // Inserted bases right before a deletion take the place of its first column,
                    // so that column gets them as its allele instead of an empty one.
                    if (k == 0 && hasPending)
                        votes.add(o + k, seq.first + pending, size_t(pendingLen));
                    else
                        votes.add(o + k, "", 0);
                }
                hasPending = false;
                o += n;
                break;
            case BAM_CMATCH:
                for (int k = 0; k < n; ++k) {
                    if (o + k < 0 || o + k >= L) continue;
                    // Inserted bases go before the base that follows them,
                    // where the alignment puts them.
                    if (k == 0 && hasPending) {
                        // Inserted bases and the base after them form one allele: GT inserted
                        // before an A votes "GTA" for the column of that A. It competes as a whole
                        // with a plain "A".
                        allele.assign(seq.first + pending, size_t(pendingLen));
                        allele += seq.first[q + k];
                        votes.add(o + k, allele.data(), allele.size());
                    } else {
                        votes.add(o + k, seq.first + q + k, 1);
                    }
                }
                hasPending = false;
                o += n;
                q += n;
                break;
            default:
                break;
            }
        }
    }
    votes.finish();
    std::string updated;
    updated.reserve(size_t(L));
    std::string changes, best;
    for (int i = 0; i < L; ++i) {
        const char was = old[size_t(i)];
        int bestCount = 0, alleles = 0;
        bool onlyOld = false;
        votes.forEach(i, [&](const std::string& a, int count) {
            // A strict comparison keeps the first allele in byte order on a tie, so with two votes
            // for a deletion and two for "A" the column is dropped.
            if (count > bestCount) {
                bestCount = count;
                best = a;
            }
            // Stays true only if the old base is the sole allele, since a second one resets it;
            // the debug output then skips the column.
            onlyOld = alleles == 0 && a.size() == 1 && a[0] == was;
            ++alleles;
        });
        if (!alleles) {
            // A column no clip covers keeps its old base, so the consensus does not shrink for
            // lack of data.
            updated += was;
            if (debug) {
                const Read* r = clips.empty() ? nullptr : clips[0].rc.read;
                fprintf(stderr, "Err : allele empty around %s:%d\n",
                        r && contigs && r->tid >= 0 ? contigs->name(r->tid) : "", clips.empty() ? 0 : int(clips[0].rc.sloc));
            }
            continue;
        }
        updated += best;
        if (debug && !(alleles == 1 && onlyOld)) {
            fprintf(stderr, "%d", i);
            bool marked = false;
            votes.forEach(i, [&](const std::string& a, int count) {
                const bool winner = !marked && count == bestCount && a == best;
                marked = marked || winner;
                fprintf(stderr, "/%s(%d)%s", a.c_str(), count, winner ? "*" : "");
            });
            fputc(' ', stderr);
            if (!(best.size() == 1 && best[0] == was)) changes += std::to_string(i) + ":" + was + "->" + best + " ";
        }
    }
    const bool changed = updated != old;
    if (debug)
        fprintf(stderr, "\nChanged:%s\nnewConsensus len=%d : %s %s\n", changes.c_str(), int(updated.size()),
                updated.c_str(), changed ? "update" : "no change");
    // old refers to cluster.first, so the comparison and the debug output have to come before this
    // swap.
    if (changed) cluster.first.swap(updated);
    return changed;
}

// Passes no match test to the alignment, so members of the cluster are not ruled out by the match
// bounds and can vote even if they agree poorly with the present consensus.
bool alignAndUpdateConsensus(SvConsensusCluster& cluster, const LongReadSV::Param& param, thread_coop* pool) {
    {
        static ProfileCounter* counter = getProfileCounter("alignToConsensus");
        ProfileTimer timer(counter);
        alignAllToConsensus(cluster.first, cluster.second, param.debug > 1, true, pool);
    }
    return updateConsensus(cluster, cluster.second, param.debug > 1);
}

// Reads the bytes as digits in base 33, so "AC" is 65 x 33 + 67 = 2212. Long k-mers wrap modulo
// 2^64, which is well defined for unsigned values, but different k-mers may then share a code.
uint64_t svKmerCode(const char* s, int k) {
    uint64_t code = 0;
    for (int j = 0; j < k; ++j) code = code * 33 + uint8_t(s[j]);
    return code;
}

namespace {

// Calls f(code) for every k-mer of s[0..n), rolling the code along.
template <class F>
void forEachKmer(const char* s, int n, int k, F f) {
    if (n < k || k <= 0) return;
    // top is 33^(k - 1), the weight of the first byte in a window.
    uint64_t top = 1;
    for (int j = 1; j < k; ++j) top *= 33;
    uint64_t code = svKmerCode(s, k);
    f(code);
    for (int j = 1; j + k <= n; ++j) {
        // Takes the first byte off, shifts and adds the next one: for "ACG" and k = 2, (2212 - 33
        // x 65) x 33 + 71 = 2282, the code of "CG". Wrapping does not disturb this, as all steps
        // are modulo 2^64.
        code = (code - top * uint8_t(s[j - 1])) * 33 + uint8_t(s[j + k - 1]);
        f(code);
    }
}

}  // namespace

// Returns one code list per cluster, in cluster order; a consensus shorter than k gets an empty
// one. The lists are sorted because kmerScore searches them by halves, and they must be used with
// the same k.
std::vector<std::vector<uint64_t>> consensusKmers(const std::vector<SvConsensusCluster>& clusters, int k) {
    std::vector<std::vector<uint64_t>> out(clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i) {
        const std::string& s = clusters[i].first;
        forEachKmer(s.data(), int(s.size()), k, [&](uint64_t c) { out[i].push_back(c); });
        std::sort(out[i].begin(), out[i].end());
        out[i].erase(std::unique(out[i].begin(), out[i].end()), out[i].end());
    }
    return out;
}

// The share of the sequence's k-mers found in the consensus: 20 bases with k = 11 have 10 windows,
// so 7 hits score 0.7. A k-mer repeated in the sequence counts each time. Sequences shorter than k
// or than half of minConsensus score 0.
double kmerScore(const char* seq, int n, const std::vector<uint64_t>& kmers, int k, int minConsensus) {
    if (!seq || n < k || n < minConsensus / 2) return 0;
    int hits = 0;
    forEachKmer(seq, n, k, [&](uint64_t c) { hits += std::binary_search(kmers.begin(), kmers.end(), c); });
    return double(hits) / double(n - k + 1);
}

// Returns the best cluster only when it leads the runner-up by more than 0.001, else -1. For
// scores 0.7 and 0.7 the result is -1, yet top is set to 0, the first of the equals. A single
// score is compared with 0. Without scores, top and runnerUp are left untouched, so callers must
// set them beforehand if they read them.
int bestKmerCluster(const std::vector<double>& scores, int* top, double* runnerUp) {
    if (scores.empty()) return -1;
    int best = 0;
    double second = 0;
    for (size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[size_t(best)]) {
            // The former best is never below the former runner-up, so it can replace it without a
            // comparison.
            second = scores[size_t(best)];
            best = int(i);
        } else {
            second = std::max(second, scores[i]);
        }
    }
    if (top) *top = best;
    if (runnerUp) *runnerUp = second;
    return scores[size_t(best)] - second > 0.001 ? best : -1;
}
