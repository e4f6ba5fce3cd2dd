/*
 * Aligns a query to a reference with one end pinned, and scores finished alignments. Both
 * sequences get the same padding at the pinned end, which draws the aligner to keep that end
 * aligned; trim_anchored_cigar then removes the padding from the CIGAR or rejects the result. The
 * scoring sets are built on first use and shared. An AnchoredAligner keeps its buffers between
 * calls, so one object serves one alignment at a time.
 */
#include "algo/umi/consensus/UmiAnchoredAlign.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Settings.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// The position of a letter is its row in the weight matrix; 'Z' at index 4 is the hard padding
// letter.
const char kAlphabet[] = "ACGTZ";

const std::vector<int32_t>& matrix121() {
    static const std::vector<int32_t> m = make_weight_matrix(1, -2, 1);
    return m;
}

const std::vector<int32_t>& matrix282() {
    static const std::vector<int32_t> m = make_weight_matrix(2, -8, 2);
    return m;
}

// Stores only a pointer to the weights, so m must outlive the returned parameters; the static
// matrices above do.
SMITHWATERMAN::Parameters withMatrix(int open, int extend, const std::vector<int32_t>& m) {
    SMITHWATERMAN::Parameters p(0, 0, open, extend);
    p.w_matrix = m.data();
    p.setAlphabet(kAlphabet);
    return p;
}

std::atomic<int> dumpCounter{0};

bool dumpEnabled() {
    static const bool on = settingIsSet(Setting::DbgSw);
    return on;
}

void dumpFailure(const AnchoredAligner& al, int refLen, int queryLen) {
    // The atomic counter numbers the dumps across threads, and both records of one dump carry the
    // same number.
    const int k = ++dumpCounter;
    const SMITHWATERMAN::Parameters& s = *al.scoring;
    // By now trimming may have changed al.cigar, so the text can differ from what the aligner
    // returned.
    std::string text = cigar_text(al.cigar.data(), int(al.cigar.size()));
    if (text.size() > 1023) text.resize(1023);
    fprintf(stderr, "dbg_sw: >ref%d %d %d,%d,%d,%d 1024\n", k, al.strategy, s.w_match, s.w_mismatch, s.w_open,
            s.w_extend);
    fprintf(stderr, "dbg_sw: %.*s\n", refLen, al.paddedRef.data());
    fprintf(stderr, "dbg_sw: >seq%d %s %d,%d,%d,%d\n", k, text.c_str(), al.result.alignment_offset, al.result.score,
            al.result.ref_end, al.result.alt_end);
    fprintf(stderr, "dbg_sw: %.*s\n", queryLen, al.paddedQuery.data());
}

int refSpan(const std::vector<uint32_t>& c) { return int(cigar_ref_length(c.data(), int(c.size()))); }

}  // namespace

// Rows 0 to 3 score a for equal and b for unequal letters. Row 4 rewards 'Z' on 'Z' so strongly
// that padding aligns with padding. It is tested before row 5, so cell (4, 5) is -10000 and not 0.
std::vector<int32_t> make_weight_matrix(int a, int b, int c) {
    std::vector<int32_t> m(36, 0);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            int v;
            if (i == 4 || j == 4)
                v = (i == 4 && j == 4) ? 10000 : -10000;
            else if (i == 5 || j == 5)
                v = (i == 5 && j == 5) ? c : 0;
            else
                v = i == j ? a : b;
            m[size_t(i * 6 + j)] = v;
        }
    return m;
}

const SMITHWATERMAN::Parameters& pair_scoring() {
    static const SMITHWATERMAN::Parameters p = withMatrix(-6, -1, matrix121());
    return p;
}

// Any extend other than -1 selects the -2 set.
const SMITHWATERMAN::Parameters& read_scoring(int extend) {
    static const SMITHWATERMAN::Parameters one = withMatrix(-12, -1, matrix282());
    static const SMITHWATERMAN::Parameters two = withMatrix(-12, -2, matrix282());
    return extend == -1 ? one : two;
}

const SMITHWATERMAN::Parameters& tally_scoring() {
    static const SMITHWATERMAN::Parameters p(1, -2, -6, -1);
    return p;
}

std::string cigar_text(const uint32_t* cigar, int n) { return n <= 0 ? "*" : Read::cigarToString(n, cigar); }

// Keeps the address of p, which must outlive the aligner.
AnchoredAligner::AnchoredAligner(SMITHWATERMAN::OVERHANG_STRATEGY s, const SMITHWATERMAN::Parameters& p)
    : strategy(int(s)), scoring(&p), result(&resultCigar), frontEnd(s) {}

// Returns 0 with cigar, offset and refLength describing the unpadded sequences, or -1, after which
// those fields may hold partial results. Side 1 pins the right end, any other value the left.
int anchored_align(AnchoredAligner& al, const char* ref, int refLen, const char* query, int queryLen, int pad,
                   int side) {
    if (refLen <= 0 || queryLen <= 0) return -1;
    char fill = 'N';
    // A large pad is a request for one 'Z' instead of a run of 'N'; its size is not used further.
    if (pad >= 1000) {
        fill = 'Z';
        pad = 1;
    }
    if (pad < 0) pad = 0;
    const int R = refLen + pad, Q = queryLen + pad;
    al.paddedRef.resize(size_t(R));
    al.paddedQuery.resize(size_t(Q));
    // With pad 2 on the left, the fill takes positions 0 and 1 and the sequence starts at 2; on
    // the right, the sequence starts at 0.
    const int at = side == 1 ? 0 : pad;
    memcpy(al.paddedRef.data() + at, ref, size_t(refLen));
    memcpy(al.paddedQuery.data() + at, query, size_t(queryLen));
    const int fillAt = side == 1 ? refLen : 0, fillAtQ = side == 1 ? queryLen : 0;
    memset(al.paddedRef.data() + fillAt, fill, size_t(pad));
    memset(al.paddedQuery.data() + fillAtQ, fill, size_t(pad));

    // The object is reused, so the previous alignment has to be cleared first.
    al.resultCigar.clear();
    al.result.reset();
    al.frontEnd.align(al.result, al.paddedRef.data(), R, al.paddedQuery.data(), Q, *al.scoring);
    std::vector<uint32_t>& c = al.cigar;
    c.assign(al.resultCigar.begin(), al.resultCigar.end());
    al.offset = al.result.alignment_offset;
    al.refLength = refSpan(c);
    if (c.empty()) return -1;

    const int t = trim_anchored_cigar(c, pad, side, refLen, queryLen, al.offset);
    if (t == kTrimDump && dumpEnabled()) dumpFailure(al, R, Q);
    if (t != 0) return -1;
    // Measured again because the first value still counted the padding.
    al.refLength = refSpan(c);
    return 0;
}

// Edits c in place, even when it then fails. With the left end pinned and pad 2, "12M3I" becomes
// "10M3S": the free insertion turns into a clip and the padding leaves the match.
int trim_anchored_cigar(std::vector<uint32_t>& c, int pad, int side, int refLen, int queryLen, int& offset) {
    if (c.empty()) return -1;
    uint32_t setAside = 0;
    if (pad > 0) {
        // The free end: a gap there only shifts the read.
        auto freeEnd = [&]() -> uint32_t* { return c.empty() ? nullptr : side == 1 ? &c.front() : &c.back(); };
        uint32_t* f = freeEnd();
        if (f && bam_cigar_op(*f) == BAM_CDEL) {
            if (side == 1)
                c.erase(c.begin());
            else
                c.pop_back();
            // Erasing invalidates the pointer, and an insertion may now be at the end.
            f = freeEnd();
        }
        if (f && bam_cigar_op(*f) == BAM_CINS) *f = bam_cigar_word(BAM_CSOFT_CLIP, bam_cigar_oplen(*f));
        if (c.empty()) return -1;
        // The pinned end must hold the padding as aligned positions.
        size_t idx = side == 1 ? c.size() - 1 : 0;
        // A clip shorter than the padding hides the match behind it, so it is lifted off and put
        // back after trimming. With pad 5 on the left, "2S8M" becomes "2S3M", which still covers
        // the five query bases.
        if (bam_cigar_op(c[idx]) == BAM_CSOFT_CLIP && int(bam_cigar_oplen(c[idx])) < pad && c.size() > 1) {
            setAside = c[idx];
            c.erase(c.begin() + long(idx));
            idx = side == 1 ? c.size() - 1 : 0;
        }
        // The only outcome that anchored_align may dump.
        if (bam_cigar_op(c[idx]) != BAM_CMATCH) return kTrimDump;
        const int m = int(bam_cigar_oplen(c[idx]));
        if (m < pad) return -1;
        // An exact fit is erased, as shortening it would leave an operation of length 0.
        if (m == pad)
            c.erase(c.begin() + long(idx));
        else
            c[idx] = bam_cigar_word(BAM_CMATCH, uint32_t(m - pad));
    }
    // A fully clipped query is accepted only if both sequences have the same length of 1 or 2, and
    // is then treated as aligned end to end.
    if (c.size() == 1 && bam_cigar_op(c[0]) == BAM_CSOFT_CLIP) {
        if (refLen != queryLen || refLen > 2) return -1;
        c.assign(1, bam_cigar_word(BAM_CMATCH, uint32_t(queryLen)));
        offset = 0;
    } else if (c.empty()) {
        return -1;
    } else if (setAside) {
        if (side == 1)
            c.push_back(setAside);
        else
            c.insert(c.begin(), setAside);
    }
    return 0;
}

// Walks the CIGAR over both sequences without bounds checks, so it must fit them from refOffset
// on. An empty CIGAR leaves out zeroed.
int score_alignment(const SMITHWATERMAN::Parameters& scoring, const char* ref, const char* query, int refOffset,
                    const uint32_t* cigar, int n, AlignmentTally& out) {
    out = AlignmentTally();
    if (n <= 0) return 0;
    // Matrix cells 0 and 1 are the equal and unequal weights of make_weight_matrix. Letters are
    // compared directly below, so the special rows play no part.
    const int match = scoring.w_matrix ? scoring.w_matrix[0] : scoring.w_match;
    const int mismatch = scoring.w_matrix ? scoring.w_matrix[1] : scoring.w_mismatch;
    const int open = scoring.w_open, extend = scoring.w_extend;
    int r = refOffset, q = 0;
    for (int i = 0; i < n; ++i) {
        const int len = int(bam_cigar_oplen(cigar[i]));
        switch (bam_cigar_op(cigar[i])) {
            case BAM_CINS:
                // The open cost covers the first base: with -6 and -1, a gap of 3 costs -8.
                out.score += open + (len - 1) * extend;
                q += len;
                break;
            case BAM_CDEL:
                out.score += open + (len - 1) * extend;
                r += len;
                break;
            case BAM_CSOFT_CLIP:
                // A clip in first place is leading, and any later one counts as trailing.
                q += len;
                (i == 0 ? out.leadingClip : out.trailingClip) = len;
                break;
            case BAM_CMATCH:
            case BAM_CREF_SKIP:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                for (int k = 0; k < len; ++k, ++r, ++q) {
                    if (ref[r] == query[q]) {
                        out.score += match;
                        ++out.matches;
                    } else {
                        out.score += mismatch;
                        ++out.mismatches;
                    }
                }
                break;
            default:
                break;
        }
    }
    return out.score;
}
