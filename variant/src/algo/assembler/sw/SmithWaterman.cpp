// The aligner front end, scoring parameters, engine selection and the
// full-matrix engine.
#include "algo/assembler/sw/SmithWaterman.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "algo/assembler/sw/SWEngine.h"
#include "base/DiagnosticFiles.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "base/StringUtil.h"

namespace SMITHWATERMAN {

Parameters::Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend)
    : w_match(match), w_mismatch(mismatch), w_open(open), w_extend(extend) {
    assert(w_mismatch <= 0);
    assert(w_open <= 0);
    assert(w_extend <= 0);
}

Parameters::Parameters(const Parameters& o)
    : w_match(o.w_match), w_mismatch(o.w_mismatch), w_open(o.w_open), w_extend(o.w_extend),
      w_matrix(o.w_matrix) {
    if (o.alphabet) setAlphabet(o.alphabet);
}

Parameters& Parameters::operator=(const Parameters& o) {
    if (this == &o) return *this;
    w_match = o.w_match;
    w_mismatch = o.w_mismatch;
    w_open = o.w_open;
    w_extend = o.w_extend;
    w_matrix = o.w_matrix;
    setAlphabet(o.alphabet);
    return *this;
}

void Parameters::setAlphabet(const char* letters) {
    alphabet_index.reset();
    if (!letters) {
        alphabet = nullptr;
        alphabet_size = 0;
        return;
    }
    alphabet = letters;
    size_t n = strlen(letters);
    alphabet_size = static_cast<int32_t>(n) + 1;
    alphabet_index.reset(new uint8_t[256]);
    memset(alphabet_index.get(), static_cast<int>(n), 256);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(letters[i]);
        alphabet_index[toupper(c)] = static_cast<uint8_t>(i);
        alphabet_index[tolower(c)] = static_cast<uint8_t>(i);
    }
}

static const Parameters g_default(200, -150, -260, -11);
const Parameters& defaultParameters = g_default;
static const Parameters g_rejoin(25, -50, -110, -6);
const Parameters& rejoinParameters = g_rejoin;

const uint8_t baseCodeTable[256] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};

const char* const nPadding = "NNNNNNNNNN";

static const int g_swdbg = static_cast<int>(settingNumber(Setting::Swdbg));
static const int g_stitch = static_cast<int>(settingNumber(Setting::Stitch));
int swDebug() { return g_swdbg; }
int swStitch() { return g_stitch; }

// ---------------------------------------------------------------------------
// Engine selection.

static bool cpuHasVector() {
#if defined(__aarch64__)
    return true;
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("sse4.2");
#else
    return true;  // SIMDe's portable code
#endif
}

bool SWEngine::vectorSupported() {
    static const bool ok = cpuHasVector();
    return ok;
}

std::unique_ptr<SWEngine> SWEngine::make(const char* name) {
    std::string n = name ? name : "neon-ar";
    if (n == "neon-ar") return vectorSupported() ? std::unique_ptr<SWEngine>(new SWEngineARNEON)
                                                  : std::make_unique<SWEngineAR>();
    if (n == "orig") return std::make_unique<SWEngineOrig>();
    if (n == "neon-ra") return vectorSupported() ? std::unique_ptr<SWEngine>(new SWEngineRANEON)
                                                  : std::make_unique<SWEngineRA>();
    if (n == "base-ra") return std::make_unique<SWEngineRA>();
    if (n == "base-ar") return std::make_unique<SWEngineAR>();
    throw InvalidArgument(formatError(
        ERR_FMT("Unknown Smith-Waterman engine '%s' in swimpl (expected neon-ar, neon-ra, "
                "base-ar, base-ra or orig)\n"),
        n.c_str()));
}

SWEngine* SWEngine::create() {
    thread_local std::unique_ptr<SWEngine> engine;
    if (!engine) {
        engine = make(settingText(Setting::Swimpl).c_str());
    }
    return engine.get();
}

void SWEngine::resetReference(const char* ref, int ref_len, int max_alt_len,
                              const Parameters& param, int strategy) {
    ref_ = ref;
    ref_len_ = ref_len;
    max_alt_len_ = max_alt_len;
    param_ = &param;
    strategy_ = strategy;
}

// ---------------------------------------------------------------------------
// Aligner.

SWPairwiseAlignment::SWPairwiseAlignment(OVERHANG_STRATEGY strategy)
    : strategy_(strategy), engine_(SWEngine::create()) {}

SWPairwiseAlignment::~SWPairwiseAlignment() = default;

namespace {
// An alternative of plain bases found once in the reference, byte for
// byte, and nowhere else even ignoring case (some engines match lower-case
// reference bases). Without a matrix, with a positive match score and
// costly mismatches and gaps, every other path scores less than all matches
// there, so the clipping alignment ends at that one cell and walks back
// through matches only: the matrix would give the same result.
bool alignExactOnce(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                    int alt_len, const Parameters& p) {
    if (alt_len > ref_len || p.w_matrix || p.alphabet_size || p.w_match <= 0 || p.w_mismatch >= p.w_match ||
        p.w_open >= 0 || p.w_extend > 0)
        return false;
    for (int k = 0; k < alt_len; ++k) {
        const char c = alt[k];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    int at = -1;
    for (int i = 0; i + alt_len <= ref_len; ++i) {
        int k = 0;
        while (k < alt_len && char(asciiUpper(static_cast<unsigned char>(ref[i + k]))) == alt[k]) ++k;
        if (k < alt_len) continue;
        if (at >= 0) return false;  // a second placement
        at = i;
    }
    if (at < 0 || memcmp(ref + at, alt, size_t(alt_len)) != 0) return false;
    checkScoreRange(ref_len, alt_len, p);
    result.cigar->add(uint32_t(alt_len), CigarOperator::M);
    result.score = p.w_match * alt_len;
    result.alignment_offset = at;
    result.ref_end = at + alt_len;
    result.alt_end = alt_len;
    return true;
}
}  // namespace

void SWPairwiseAlignment::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                const char* alt, int alt_len, const Parameters& param) {
    assert(ref_len > 0);
    assert(alt_len > 0);
    if (strategy_ == OVERHANG_CLIP && alignExactOnce(result, ref, ref_len, alt, alt_len, param)) return;
    engine_->alignBanded(result, ref, ref_len, alt, alt_len, 0, param, strategy_);
}

void SWPairwiseAlignment::align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                const char* alt, int alt_len, int band,
                                const Parameters& param) {
    assert(ref_len > 0);
    assert(alt_len > 0);
    if (band > 0 && (strategy_ == OVERHANG_GLOBAL || strategy_ == OVERHANG_ALT_GLOBAL))
        engine_->alignBanded(result, ref, ref_len, alt, alt_len, band, param, strategy_);
    else
        engine_->alignFull(result, ref, ref_len, alt, alt_len, param, strategy_);
}

bool SWPairwiseAlignment::alignProven(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                      const char* alt, int alt_len, int margin, const Parameters& param,
                                      int64_t floor) {
    assert(ref_len > 0);
    assert(alt_len > 0);
    return engine_->alignProven(result, ref, ref_len, alt, alt_len, margin, param, strategy_, floor);
}

void SWPairwiseAlignment::reset(const char* ref, int ref_len, int max_alt_len,
                                const Parameters& param) {
    assert(ref_len > 0);
    engine_->resetReference(ref, ref_len, max_alt_len, param, strategy_);
}

void SWPairwiseAlignment::align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                                int split_hint) {
    assert(alt_len > 0);
    engine_->alignStored(alt, alt_len, result, split_hint);
}

// ---------------------------------------------------------------------------
// Capture of alignments for offline study ("swcap" = N): never on standard
// output, which may carry an output file; "swcap_file" names a file instead
// of standard error, an output of the run like any other.

namespace {
struct Capture {
    int limit = 0;
    int count = 0;
    FILE* out = nullptr;
    std::mutex lock;  // engines on several threads capture
    Capture() {
        limit = static_cast<int>(settingNumber(Setting::Swcap));
        if (limit <= 0) return;
        const char* path = settingValue(Setting::SwcapFile);
        if (path) {
            out = openDiagnosticFile(path);
            if (!out)
                throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path,
                                               strerror(errno)));
        } else {
            out = stderr;
        }
    }
    ~Capture() {
        if (out && out != stderr) fclose(out);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    static void block(FILE* f, const std::string& head, const char* s, int n) {
        fprintf(f, ">%s\n", head.c_str());
        for (int i = 0; i < n; i += 60) {
            fwrite(s + i, 1, static_cast<size_t>(std::min(60, n - i)), f);
            fputc('\n', f);
        }
    }
};
Capture& capture() {
    static Capture c;
    return c;
}
}  // namespace

static void captureReference(const char* ref, int ref_len, int strategy, const Parameters& p,
                             int last) {
    Capture& c = capture();
    if (c.limit <= 0) return;
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.count >= c.limit) return;
    char head[128];
    snprintf(head, sizeof head, "ref %d %d,%d,%d,%d %d", strategy, p.w_match, p.w_mismatch,
             p.w_open, p.w_extend, last);
    Capture::block(c.out, head, ref, ref_len);
}

static void captureSequence(const SWPairwiseAlignmentResult& r, const char* alt, int alt_len) {
    Capture& c = capture();
    if (c.limit <= 0) return;
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.count >= c.limit) return;
    ++c.count;
    std::string head = "seq" + std::to_string(c.count) + " " + r.cigar->toString() + " " +
                       std::to_string(r.alignment_offset) + "," + std::to_string(r.score) +
                       "," + std::to_string(r.ref_end) + "," + std::to_string(r.alt_end);
    Capture::block(c.out, head, alt, alt_len);
    fflush(c.out);
}

namespace {

// One cell of the full-matrix fill from its diagonal, upper and left
// neighbours, stepping the column's deletion run and the row's insertion run;
// mv receives the move (0 diagonal, -k insertion, +k deletion).
inline int32_t origCell(const Parameters& p, int n, unsigned char r, unsigned char a, int32_t diagFrom, int32_t up,
                        int32_t left, int32_t& delBest, int32_t& delLen, int32_t& insBest, int32_t& insLen,
                        bool local, int32_t& mv) {
    int32_t s;
    if (p.w_matrix)
        s = p.w_matrix[p.alphabet_index[r] * n + p.alphabet_index[a]];
    else
        s = r == a ? p.w_match : p.w_mismatch;
    const int32_t diag = diagFrom + s;
    // deletion running down the column, insertion along the row
    stepGap(up, p.w_open, p.w_extend, delBest, delLen);
    stepGap(left, p.w_open, p.w_extend, insBest, insLen);
    int32_t v;
    if (diag >= insBest && diag >= delBest) {
        v = diag;
        mv = 0;
    } else if (insBest >= delBest) {
        v = insBest;
        mv = -insLen;
    } else {
        v = delBest;
        mv = delLen;
    }
    if (local && v < 0) v = 0;
    return v;
}

// The end-cell search and traceback over any matrix layout: H(i, j) and M(i, j)
// read cells as the full (R+1) x (A+1) matrices hold them.
template <class HAt>
void findEndCellWith(const HAt& H, int R, int A, int strategy, int& ei, int& ej) {
    ei = R;
    ej = A;
    if (strategy == OVERHANG_LOCAL) {
        int32_t best = 0;
        int64_t bd = 0;
        ei = ej = 0;
        for (int i = 0; i <= R; ++i)
            for (int j = 0; j <= A; ++j) {
                const int32_t v = H(i, j);
                const int64_t d = std::abs(int64_t(i) - j);
                if (v > best || (v == best && d < bd)) {
                    best = v;
                    bd = d;
                    ei = i;
                    ej = j;
                }
            }
    } else if (strategy != OVERHANG_GLOBAL) {
        int32_t best = kUnreachable;
        for (int i = 0; i <= R; ++i) {
            const int32_t v = H(i, A);
            if (v >= best) {
                best = v;
                ei = i;
            }
        }
        if (strategy != OVERHANG_ALT_GLOBAL) {
            int64_t bd = std::abs(int64_t(ei) - ej);
            for (int j = 0; j <= A; ++j) {
                const int32_t v = H(R, j);
                const int64_t d = std::abs(int64_t(R) - j);
                if (v > best || (v == best && d < bd)) {
                    best = v;
                    bd = d;
                    ei = R;
                    ej = j;
                }
            }
        }
    }
}

template <class HAt, class MAt, class KAt>
void traceBackWith(SWPairwiseAlignmentResult& result, const HAt& H, const MAt& M, const KAt& marks, int A,
                   int ei, int ej, int strategy, bool matchTail, bool debug) {
    const bool local = strategy == OVERHANG_LOCAL;
    const bool global = strategy == OVERHANG_GLOBAL || strategy == OVERHANG_ALT_GLOBAL;
    Cigar& cigar = *result.cigar;
    if ((strategy == OVERHANG_CLIP || local) && ej < A) cigar.add(uint32_t(A - ej), CigarOperator::S);
    if (matchTail && strategy == OVERHANG_MATCH && ej < A)
        cigar.add(uint32_t(A - ej), CigarOperator::M);
    int i = ei, j = ej;
    while (i > 0 && j > 0) {
        if (local && H(i, j) == 0) break;
        if (marks(i, j)) result.flags[2] = 1;
        const int32_t mv = M(i, j);
        if (debug) fprintf(stderr, "  %3d,%3d %d\n", i, j, mv);
        if (mv == 0) {
            cigar.add(1, CigarOperator::M);
            --i;
            --j;
        } else if (mv < 0) {
            cigar.add(uint32_t(-mv), CigarOperator::I);
            j += mv;
        } else {
            cigar.add(uint32_t(mv), CigarOperator::D);
            i -= mv;
        }
    }
    int offset;
    if (global) {
        if (i > 0)
            cigar.add(uint32_t(i), CigarOperator::D);
        else if (j > 0)
            cigar.add(uint32_t(j), CigarOperator::I);
        offset = 0;
    } else if (strategy == OVERHANG_MATCH) {
        if (j > 0) cigar.add(uint32_t(j), CigarOperator::M);
        offset = i - j;
    } else {
        if (j > 0) cigar.add(uint32_t(j), CigarOperator::S);
        offset = i;
    }
    std::reverse(cigar.begin(), cigar.end());
    result.score = H(ei, ej);
    result.alignment_offset = offset;
    result.ref_end = ei;
    result.alt_end = ej;
}

}  // namespace

// ---------------------------------------------------------------------------
// SWEngineOrig: full (R+1) x (A+1) score and move matrices. A move is 0 for a
// diagonal step, -k for an insertion of length k, +k for a deletion of k.

void SWEngineOrig::alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                             const char* alt, int alt_len, const Parameters& param,
                             int strategy) {
    run(result, ref, ref_len, alt, alt_len, 0, param, strategy, true);
}

void SWEngineOrig::alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                               const char* alt, int alt_len, int band, const Parameters& param,
                               int strategy) {
    run(result, ref, ref_len, alt, alt_len, band, param, strategy, true);
}

void SWEngineOrig::resetReference(const char* ref, int ref_len, int max_alt_len,
                                  const Parameters& param, int strategy) {
    SWEngine::resetReference(ref, ref_len, max_alt_len, param, strategy);
    captureReference(ref, ref_len, strategy, param, max_alt_len);
}

void SWEngineOrig::alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                               int split_hint) {
    checkStoredLength(alt_len, max_alt_len_);
    run(result, ref_, ref_len_, alt, alt_len, 0, *param_, strategy_, false);
    captureSequence(result, alt, alt_len);
}

void SWEngineOrig::run(SWPairwiseAlignmentResult& result, const char* ref, int R,
                       const char* alt, int A, int band, const Parameters& p, int strategy,
                       bool capturing) {
    checkScoreRange(R, A, p);
    const bool local = strategy == OVERHANG_LOCAL;
    const bool global = strategy == OVERHANG_GLOBAL || strategy == OVERHANG_ALT_GLOBAL;
    const int64_t b = band > 0 ? band : int64_t(std::max(R, A)) + 1;
    const size_t W = size_t(A) + 1;
    if (band > 0 && bandStorage && size_t(2 * b - 1) < W) {
        // Moves fit 16 bits while no gap can reach 2^15.
        if (std::max(R, A) < 32768)
            runBanded(moves16_, result, ref, R, alt, A, b, p, strategy);
        else
            runBanded(moves_, result, ref, R, alt, A, b, p, strategy);
        if (capturing) {
            captureReference(ref, R, strategy, p, A);
            captureSequence(result, alt, A);
        }
        return;
    }
    const size_t cells = (size_t(R) + 1) * W;
    if (h_.size() < cells) h_.resize(cells);
    if (moves_.size() < cells) moves_.resize(cells);
    if (delBest_.size() < W) delBest_.resize(W);
    if (delLen_.size() < W) delLen_.resize(W);
    int32_t* H = h_.data();
    int32_t* M = moves_.data();
    memset(H, 0, cells * sizeof(int32_t));
    memset(M, 0, cells * sizeof(int32_t));
    const int32_t open = p.w_open, ext = p.w_extend;
    const int n = p.alphabet ? p.alphabet_size : 5;
    if (p.w_matrix) assert(p.alphabet);

    auto boundary = [&](int64_t k) -> int32_t {
        if (k > b) return kUnreachable;
        return (global && k > 0) ? int32_t(open + (k - 1) * ext) : 0;
    };
    for (int j = 0; j <= A; ++j) H[j] = boundary(j);
    for (int i = 1; i <= R; ++i) H[size_t(i) * W] = boundary(i);
    for (int j = 0; j <= A; ++j) {
        delBest_[j] = kUnreachable;
        delLen_[j] = 0;
    }

    for (int i = 1; i <= R; ++i) {
        int32_t insBest = kUnreachable;
        int32_t insLen = 0;
        const unsigned char r = static_cast<unsigned char>(ref[i - 1]);
        int32_t* row = H + size_t(i) * W;
        const int32_t* up = row - W;
        int32_t* mrow = M + size_t(i) * W;
        for (int j = 1; j <= A; ++j) {
            if (std::abs(int64_t(i) - j) >= b) {
                row[j] = kUnreachable;
                delBest_[j] = kUnreachable;
                delLen_[j] = 0;
                insBest = kUnreachable;
                insLen = 0;
                continue;
            }
            int32_t mv;
            const int32_t v = origCell(p, n, r, static_cast<unsigned char>(alt[j - 1]), up[j - 1], up[j], row[j - 1],
                                       delBest_[j], delLen_[j], insBest, insLen, local, mv);
            row[j] = v;
            mrow[j] = mv;
        }
    }

    int ei, ej;
    findEndCell(H, W, R, A, strategy, ei, ej);
    Cigar& cigar = *result.cigar;
    traceBack(result, H, M, nullptr, W, A, ei, ej, strategy, true, swDebug() != 0);
    if (band > 0 && std::abs(int64_t(ei) - ej) >= b) {
        cigar.clear();
        result.reset();
    }
    if (capturing) {
        captureReference(ref, R, strategy, p, A);
        captureSequence(result, alt, A);
    }
}

template <class Move>
void SWEngineOrig::runBanded(std::vector<Move>& moves, SWPairwiseAlignmentResult& result, const char* ref,
                             int R, const char* alt, int A, int64_t b, const Parameters& p, int strategy) {
    // The full fill's cells, with only the band's moves stored (diagonal
    // d = j - i + b - 1 of row i) and two score rows: every read below sees
    // the value the full matrix holds (boundaries, the unreachable mark off
    // the band). Local alignments also keep the band's scores for their
    // traceback, which stops at a zero.
    const bool local = strategy == OVERHANG_LOCAL;
    const bool global = strategy == OVERHANG_GLOBAL || strategy == OVERHANG_ALT_GLOBAL;
    const size_t BW = size_t(2 * b - 1), W = size_t(A) + 1;
    const size_t cells = (size_t(R) + 1) * BW;
    auto at = [=](int i, int j) { return size_t(i) * BW + size_t(int64_t(j) - i + b - 1); };
    auto inBand = [=](int i, int j) { return std::abs(int64_t(i) - j) < b; };
    moves.assign(cells, Move(0));
    if (local) h_.assign(cells, kUnreachable);
    if (rowA_.size() < W) rowA_.resize(W);
    if (rowB_.size() < W) rowB_.resize(W);
    lastCol_.assign(size_t(R) + 1, kUnreachable);
    if (delBest_.size() < W) delBest_.resize(W);
    if (delLen_.size() < W) delLen_.resize(W);
    const int32_t open = p.w_open, ext = p.w_extend;
    const int n = p.alphabet ? p.alphabet_size : 5;
    if (p.w_matrix) assert(p.alphabet);

    auto boundary = [&](int64_t k) -> int32_t {
        if (k > b) return kUnreachable;
        return (global && k > 0) ? int32_t(open + (k - 1) * ext) : 0;
    };
    int32_t* up = rowA_.data();
    int32_t* row = rowB_.data();
    for (int j = 0; j <= A; ++j) {
        up[j] = boundary(j);
        delBest_[j] = kUnreachable;
        delLen_[j] = 0;
    }
    lastCol_[0] = up[A];
    for (int i = 1; i <= R; ++i) {
        row[0] = boundary(i);
        const int lo = int(std::max<int64_t>(1, i - b + 1)), hi = int(std::min<int64_t>(A, i + b - 1));
        if (lo > 1 && lo - 1 <= A) row[lo - 1] = kUnreachable;
        int32_t insBest = kUnreachable;
        int32_t insLen = 0;
        const unsigned char r = static_cast<unsigned char>(ref[i - 1]);
        for (int j = lo; j <= hi; ++j) {
            int32_t mv;
            const int32_t v = origCell(p, n, r, static_cast<unsigned char>(alt[j - 1]), up[j - 1], up[j], row[j - 1],
                                       delBest_[j], delLen_[j], insBest, insLen, local, mv);
            row[j] = v;
            moves[at(i, j)] = Move(mv);
            if (local) h_[at(i, j)] = v;
        }
        if (hi < A) row[hi + 1] = kUnreachable;
        lastCol_[size_t(i)] = inBand(i, A) ? row[A] : kUnreachable;
        std::swap(up, row);
    }
    // up now holds row R.
    const int32_t* last = up;
    auto H = [&](int i, int j) -> int32_t {
        if (i == 0) return boundary(j);
        if (j == 0) return boundary(i);
        if (!inBand(i, j)) return kUnreachable;
        if (local) return h_[at(i, j)];
        return j == A ? lastCol_[size_t(i)] : last[j];  // non-local reads: column A or row R only
    };
    auto M = [&](int i, int j) -> int32_t { return inBand(i, j) ? int32_t(moves[at(i, j)]) : 0; };
    int ei, ej;
    findEndCellWith(H, R, A, strategy, ei, ej);
    traceBackWith(result, H, M, [](int, int) { return false; }, A, ei, ej, strategy, true, swDebug() != 0);
    if (std::abs(int64_t(ei) - ej) >= b) {
        result.cigar->clear();
        result.reset();
    }
}

// Scores stay far from the 32-bit limits: the longest path through the
// matrix times the largest single step must not reach the unreachable mark.
void checkScoreRange(int ref_len, int alt_len, const Parameters& p) {
    int64_t step = std::max<int64_t>({std::abs(int64_t(p.w_match)), -int64_t(p.w_mismatch),
                                      -int64_t(p.w_open), -int64_t(p.w_extend)});
    if (p.w_matrix) {
        int n = p.alphabet ? p.alphabet_size : 5;
        for (int k = 0; k < n * n; ++k) step = std::max<int64_t>(step, std::abs(int64_t(p.w_matrix[k])));
    }
    if ((int64_t(ref_len) + alt_len + 2) * (step + 1) >= (int64_t(1) << 29))
        throw RuntimeError(formatError(
            ERR_FMT("Smith-Waterman: sequences of %d and %d bases are too long for 32-bit "
                    "alignment scores\n"),
            ref_len, alt_len));
}

void findEndCell(const int32_t* H, size_t W, int R, int A, int strategy, int& ei, int& ej) {
    findEndCellWith([=](int i, int j) { return H[size_t(i) * W + size_t(j)]; }, R, A, strategy, ei, ej);
}

void traceBack(SWPairwiseAlignmentResult& result, const int32_t* H, const int32_t* M,
               const uint8_t* marks, size_t W, int A, int ei, int ej, int strategy,
               bool matchTail, bool debug) {
    traceBackWith(
        result, [=](int i, int j) { return H[size_t(i) * W + size_t(j)]; },
        [=](int i, int j) { return M[size_t(i) * W + size_t(j)]; },
        [=](int i, int j) { return marks && marks[size_t(i) * W + size_t(j)]; }, A, ei, ej, strategy, matchTail,
        debug);
}

}  // namespace SMITHWATERMAN

