/*
 * Builds copies of a reference window that carry one indel and picks the copy a group of reads
 * fits with the smallest sum of mismatch qualities. The two builders fill a Consensus;
 * findBestOffset then slides a read along its sequence with mismatchQualSum, and scoreRead turns
 * the result into the read's cost and an accept or reject. The serial and the pooled search add up
 * these costs per consensus and hand back the winner with its accepting reads and their starts.
 * Tasks of the pooled search share one atomic best score and write to separate rows of a matrix.
 */
#include "algo/qcal/RealignConsensus.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <future>

#include "algo/algo/AlgoContext.h"
#include "algo/qcal/RealignMateFixer.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/reads/Read.h"

namespace realign {

namespace {

bool isMatchOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
bool isIndelOp(int op) { return op == BAM_CINS || op == BAM_CDEL; }

// Appends w, merging an M into an M before it.
void pushMerged(std::vector<uint32_t>& out, uint32_t w) {
    // The length sits above the four op bits, so adding the masked word lengthens the last M and
    // leaves its op alone: 3M then 2M gives 5M.
    if (bam_cigar_op(w) == BAM_CMATCH && !out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH)
        out.back() += w & ~0xfu;
    else
        out.push_back(w);
}

// A newStart of -1 means that no new start was set.
int32_t readStart(const AlignedRead& r) { return r.newStart != -1 ? r.newStart : r.read->pos; }

// Score of one read against one consensus; start is its start in the
// consensus when it accepts it, INT_MIN otherwise.
int scoreRead(const Consensus& c, Locus windowStart, const AlignedRead& r, int& start) {
    int o = 0, s = 0;
    findBestOffset(c.sequence, windowStart, r, o, s);
    // The best shift must cost no more than the present alignment and less than mismatchScore.
    // With alignedScore 30 and mismatchScore 80, a score of 30 is accepted and 31 is not.
    if (s <= r.alignedScore && s < r.mismatchScore) {
        start = o + int(r.read->pos) - int(windowStart);
        return s;
    }
    // A rejecting read still adds its mismatchScore, so totals of different consensuses cover the
    // same reads and stay comparable.
    start = INT_MIN;
    return r.mismatchScore;
}

// 0x400 is the SAM duplicate flag. Both searches let such reads accept a consensus but leave their
// cost out of its score.
bool isDuplicate(const AlignedRead& r) { return (r.read->flag & 0x400) != 0; }

}  // namespace

std::string consensusDebugString(const Consensus& c) {
    std::string s = "Consensus(" + std::to_string(c.offset) + ":" + c.sequence + ":";
    s += Read::cigarToString(int(c.cigar.size()), c.cigar.data());
    s += ":" + std::to_string(c.score) + ")";
    return s;
}

void createConsensus(const std::string& window, Locus windowStart, Locus recordStart, int refLen, const char* alt,
                     Consensus& out) {
    const int altLen = int(strlen(alt));
    if (altLen == refLen) throw RuntimeError("altLen == refLen in createConsensus");
    // recordStart must not lie before windowStart, since the difference is used as an unsigned
    // index.
    const size_t at = size_t(recordStart - windowStart);
    out.offset = 0;
    out.score = 0;
    out.sequence.assign(window, 0, at);
    out.sequence.append(alt, size_t(altLen));
    if (at + size_t(refLen) < window.size()) out.sequence.append(window, at + size_t(refLen), std::string::npos);
    out.cigar.clear();
    // The leading M covers the bases before the record plus the shorter allele. With 10 bases
    // before it in a 100-base window, a REF of 3 and an alt of 1 give 11M2D87M; a REF of 1 and an
    // alt of 3 give 11M2I89M.
    if (refLen < altLen) {
        out.cigar.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(at + size_t(refLen))));
        out.cigar.push_back(bam_cigar_word(BAM_CINS, uint32_t(altLen - refLen)));
    } else {
        out.cigar.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(at + size_t(altLen))));
        out.cigar.push_back(bam_cigar_word(BAM_CDEL, uint32_t(refLen - altLen)));
    }
    const int64_t tail = int64_t(window.size()) + int64_t(windowStart) - int64_t(recordStart) - refLen;
    out.cigar.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(tail > 0 ? tail : 0)));
}

// Matching stretches are copied from the window, not from the read, so the read's own mismatches
// stay out of the consensus. When this returns false, out may be partly filled.
bool createConsensusFromRead(const std::string& window, Locus windowStart, const AlignedRead& r, Consensus& out) {
    const int32_t p = readStart(r);
    if (p < 0 || Locus(p) < windowStart) return false;
    size_t c = size_t(Locus(p) - windowStart);
    if (c > window.size()) return false;
    out.sequence.assign(window, 0, c);
    out.offset = int32_t(c);
    out.score = 0;
    out.cigar.clear();
    const uint8_t* bases = r.read->getBases();
    int roff = r.leadClip;
    int indels = 0;
    for (uint32_t w : r.newCigar) {
        const int op = bam_cigar_op(w);
        const size_t len = bam_cigar_oplen(w);
        if (op == BAM_CINS) {
            if (roff + int(len) > r.read->len) return false;
            for (size_t i = 0; i < len; ++i) {
                const uint8_t b = bases[roff + int(i)];
                if (baseCode[b] > 3) return false;
                out.sequence += char(b);
            }
            roff += int(len);
            out.cigar.push_back(w);
            ++indels;
        } else if (op == BAM_CDEL) {
            out.cigar.push_back(w);
            c += len;
            ++indels;
        } else if (isMatchOp(op) || op == BAM_CREF_SKIP) {
            if (c + len > window.size()) return false;
            out.sequence.append(window, c, len);
            // A reference skip becomes M too, since its window bases go into the sequence; it uses
            // up no read bases.
            out.cigar.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(len)));
            c += len;
            if (op != BAM_CREF_SKIP) roff += int(len);
        }
    }
    // A deletion moves c without a bounds check of its own, so c is tested here before the rest of
    // the window is appended.
    if (indels != 1 || c > window.size()) return false;
    out.sequence.append(window, c, std::string::npos);
    return true;
}

// Counts the bases k by which the indel can slide left over the M before it, then moves those k
// bases behind it. For reference GATATC and 3M2D1M, the deleted AT slides over T and A but not
// over G, so k is 2 and the result is 1M2D3M. A CIGAR without exactly one indel is copied as it
// is.
void leftAlignIndel(const std::vector<uint32_t>& in, const char* R, int n, const char* S, int ri, int si,
                    std::vector<uint32_t>& out) {
    int indels = 0;
    for (uint32_t w : in) indels += isIndelOp(bam_cigar_op(w));
    if (in.empty() || indels != 1) {
        out = in;
        return;
    }
    std::vector<uint32_t> ops;
    ops.reserve(in.size());
    for (uint32_t w : in) pushMerged(ops, w);
    std::vector<uint32_t> res;
    res.reserve(ops.size() + 1);
    for (size_t i = 0; i < ops.size(); ++i) {
        const uint32_t w = ops[i];
        const int op = bam_cigar_op(w);
        const int L = int(bam_cigar_oplen(w));
        if (isIndelOp(op) && i > 0 && isMatchOp(bam_cigar_op(ops[i - 1]))) {
            const int m = int(bam_cigar_oplen(ops[i - 1]));
            if (n >= m + L) {
                const int P = ri + m;  // ri, si are at the start of the M before the indel
                const int Q = si + m;
                int k = 0;
                // For an insertion the read base must also equal the reference base, so the slide
                // ends at a mismatch.
                if (op == BAM_CDEL) {
                    while (k < m && P + L - 1 - k < n && R[P - 1 - k] == R[P + L - 1 - k]) ++k;
                } else {
                    while (k < m && S[Q + L - 1 - k] == S[Q - 1 - k] && S[Q - 1 - k] == R[P - 1 - k]) ++k;
                }
                if (k > 0) {
                    // Takes back the M pushed in the previous round; it returns k shorter, or not
                    // at all when the indel slides over its whole length.
                    res.pop_back();
                    if (m - k > 0) res.push_back(bam_cigar_word(bam_cigar_op(ops[i - 1]), uint32_t(m - k)));
                    res.push_back(w);
                    res.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(k)));
                    for (size_t j = i + 1; j < ops.size(); ++j) pushMerged(res, ops[j]);
                    break;
                }
            }
        }
        res.push_back(w);
        // ri and si trail by one operation, so in the next round they stand at the start of the
        // operation before the current one.
        if (i > 0) {
            const uint32_t prev = ops[i - 1];
            if (bam_cigar_consumes_ref(bam_cigar_op(prev))) ri += int(bam_cigar_oplen(prev));
            if (bam_cigar_consumes_query(bam_cigar_op(prev))) si += int(bam_cigar_oplen(prev));
        }
    }
    out.clear();
    for (uint32_t w : res) pushMerged(out, w);
}

// Lays the unclipped bases on Q without gaps, starting at index i0. A result above limit may be a
// partial sum, good for rejecting a shift but not for ranking it.
int mismatchQualSum(const Read& read, const std::string& Q, Locus q, int cs, int ce, int o, int limit) {
    const int64_t i0 = int64_t(read.pos) - int64_t(q) + o;
    int64_t n = int64_t(read.len) - cs - ce;
    int64_t excess = 0;
    if (i0 + n > int64_t(Q.size())) {
        excess = i0 + n - int64_t(Q.size());
        n -= excess;
    }
    const uint8_t* bases = read.getBases() + cs;
    const uint8_t* quals = read.getQuals() + cs;
    int sum = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t at = i0 + j;
        if (at < 0) {
            // Before the sequence: as costly as past its end.
            sum += 99;
        } else {
            const uint8_t b = bases[j];
            const uint8_t c = uint8_t(Q[size_t(at)]);
            if (b != c && baseCode[b] <= 3 && baseCode[c] <= 3) sum += quals[j];
        }
        // The sum cannot shrink, so a shift already above limit cannot win.
        if ((j & 3) == 3 && sum > limit) return sum;
    }
    return sum + 99 * int(excess > 0 ? excess : 0);
}

// Follows the read's CIGAR, so clipped and inserted bases cost nothing, nor do bases outside the
// window. Unlike in mismatchQualSum, an N opposite another base counts.
int alignedMismatchQualSum(const Read& read, const std::string& W, Locus w) {
    const uint8_t* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    int64_t ref = read.pos;
    int off = 0;
    int sum = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        if (isMatchOp(op)) {
            for (int j = 0; j < len; ++j) {
                const int64_t at = ref + j - int64_t(w);
                if (at < 0 || at >= int64_t(W.size()) || off + j >= read.len) continue;
                if (bases[off + j] != uint8_t(W[size_t(at)])) sum += quals[off + j];
            }
        }
        if (bam_cigar_consumes_ref(op)) ref += len;
        if (bam_cigar_consumes_query(op)) off += len;
    }
    return sum;
}

// Shift 0 is tried first and another must be strictly better, so a tie leaves the read where it
// is, and among equal other shifts the leftmost wins.
void findBestOffset(const std::string& C, Locus w, const AlignedRead& r, int& offset, int& score) {
    const Read& read = *r.read;
    const int cs = r.leadClip, ce = r.trailClip;
    score = mismatchQualSum(read, C, w, cs, ce, 0, INT_MAX);
    offset = 0;
    if (score == 0) return;
    // The shifts run from the read at the window's start to its last base on the sequence's end.
    // For a window at 1000, a read at 1010 with 20 unclipped bases and a sequence of 50, that is
    // -10 to 20. A read longer than the sequence gets shift 0 alone.
    const int64_t first = int64_t(w) - int64_t(read.pos);
    const int64_t last = first + int64_t(C.size()) - (int64_t(read.len) - cs - ce);
    for (int64_t o = first; o <= last; ++o) {
        if (o == 0) continue;
        const int s = mismatchQualSum(read, C, w, cs, ce, int(o), score);
        if (s < score) {
            score = s;
            offset = int(o);
            if (s == 0) return;
        }
    }
}

// The result points into consensuses, so that vector must not be resized while it is in use. With
// no consensus, readIdx and offsets are left untouched.
Consensus* findBestConsensus(const std::string& window, Locus w, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int>& readIdx,
                             std::vector<int>& offsets) {
    Consensus* best = nullptr;
    std::vector<int> idx, starts;
    for (Consensus& c : consensuses) {
        c.score = 0;
        idx.clear();
        starts.clear();
        bool abandoned = false;
        for (size_t i = 0; i < reads.size(); ++i) {
            int start;
            const int s = scoreRead(c, w, *reads[i], start);
            if (start != INT_MIN) {
                idx.push_back(int(i));
                starts.push_back(start);
            }
            if (!isDuplicate(*reads[i])) c.score += s;
            if (best && c.score > best->score) {
                abandoned = true;
                break;
            }
        }
        if (abandoned) continue;
        if (!best || c.score < best->score) {
            best = &c;
            readIdx = idx;
            offsets = starts;
        }
    }
    return best;
}

// Each task must get its own range: scores and matrix rows are written without a lock, and
// bestScore is the one value that tasks share for writing.
void findBestConChunk(const std::string& window, Locus w, const std::vector<AlignedRead*>& reads,
                      std::vector<Consensus>& consensuses, std::vector<int>& matrix, int first, int end,
                      std::atomic<int>& bestScore) {
    static ProfileCounter* timer = getProfileCounter("cleanReads_findBestConChunk");
    ProfileTimer t(timer);
    const size_t nReads = reads.size();
    for (int ci = first; ci < end; ++ci) {
        Consensus& c = consensuses[size_t(ci)];
        c.score = 0;
        bool abandoned = false;
        for (size_t i = 0; i < nReads; ++i) {
            int start;
            const int s = scoreRead(c, w, *reads[i], start);
            if (start != INT_MIN) matrix[size_t(ci) * nReads + i] = start;
            if (!isDuplicate(*reads[i])) c.score += s;
            // Strictly greater, so a consensus that ties with the best is scored to its end and
            // the tie can be settled by index afterwards.
            if (c.score > bestScore.load(std::memory_order_acquire)) {
                abandoned = true;
                break;
            }
        }
        if (abandoned) continue;
        int seen = bestScore.load(std::memory_order_acquire);
        // A failed exchange reloads seen, so the loop ends once this score is stored or another
        // task has stored one at least as low.
        while (c.score < seen && !bestScore.compare_exchange_weak(seen, c.score, std::memory_order_acq_rel)) {
        }
    }
}

Consensus* findBestConsensusPooled(const AlgoContext& ctx, const std::string& window, Locus w,
                                   const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                   std::vector<int>& readIdx, std::vector<int>& offsets, int chunkSize) {
    if (consensuses.empty()) return nullptr;
    if (!ctx.pool) return findBestConsensus(window, w, reads, consensuses, readIdx, offsets);
    const size_t nReads = reads.size();
    std::vector<int> matrix(consensuses.size() * nReads, INT_MIN);
    std::atomic<int> bestScore(INT_MAX);
    // Rounded up to whole consensuses: chunkSize 1000 with 300 reads gives 4 per task, or 1200
    // pairs. Without reads one task takes them all, which avoids a division by zero.
    const size_t per = nReads ? std::max<size_t>(1, (size_t(chunkSize) + nReads - 1) / nReads) : consensuses.size();
    std::vector<std::future<void>> tasks;
    for (size_t i = 0; i < consensuses.size(); i += per) {
        const int first = int(i), end = int(std::min(consensuses.size(), i + per));
        // The tasks refer to locals of this function, so they must have finished before it
        // returns; first and end change per round and are copied.
        tasks.push_back(coop_async(ctx.pool, [&, first, end] {
            findBestConChunk(window, w, reads, consensuses, matrix, first, end, bestScore);
        }));
    }
    coop_wait_all(ctx.pool, tasks);
    // Abandoned consensuses hold partial scores above the final best.
    size_t best = 0;
    // The strict comparison gives a tie to the lowest index, as in the serial search, whatever
    // order the tasks ran in.
    for (size_t i = 1; i < consensuses.size(); ++i)
        if (consensuses[i].score < consensuses[best].score) best = i;
    readIdx.clear();
    offsets.clear();
    for (size_t i = 0; i < nReads; ++i) {
        const int v = matrix[best * nReads + i];
        if (v != INT_MIN) {
            readIdx.push_back(int(i));
            offsets.push_back(v);
        }
    }
    return &consensuses[best];
}

}  // namespace realign
