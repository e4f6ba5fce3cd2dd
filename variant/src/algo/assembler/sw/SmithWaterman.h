// Smith-Waterman alignment of an alternative sequence (haplotype, read,
// consensus, path) to a reference with affine gaps. Every caller goes through
// SWPairwiseAlignment, which hands the work to the calling thread's engine.
#pragma once

#include <cstdint>
#include <memory>

#include "algo/assembler/sw/Cigar.h"

namespace SMITHWATERMAN {

struct Parameters {
    int32_t w_match = 0;
    int32_t w_mismatch = 0;  // <= 0
    int32_t w_open = 0;      // score of a gap of length 1, <= 0
    int32_t w_extend = 0;    // each further gap base, <= 0
    const int32_t* w_matrix = nullptr;  // alphabet_size x alphabet_size, row-major
    const char* alphabet = nullptr;     // not owned
    std::unique_ptr<uint8_t[]> alphabet_index;  // 256 entries
    int32_t alphabet_size = 0;          // letters + 1 (unknown), 0 without alphabet

    Parameters() = default;
    Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend);
    Parameters(const Parameters& o);
    Parameters& operator=(const Parameters& o);

    // Null forgets the alphabet.
    void setAlphabet(const char* letters);
};

// 200 / -150 / -260 / -11, no matrix, no alphabet.
extern const Parameters& defaultParameters;

// 25 / -50 / -110 / -6: the scoring that rejoins dangling graph chains and
// soft-clipped read ends to the reference beside them.
extern const Parameters& rejoinParameters;

// 'A','C','G','T' in either case -> 0..3, every other byte -> 4.
extern const uint8_t baseCodeTable[256];

enum OVERHANG_STRATEGY : int {
    OVERHANG_CLIP = 0,
    OVERHANG_GLOBAL = 1,
    OVERHANG_ALT_GLOBAL = 2,
    OVERHANG_MATCH = 3,
    OVERHANG_LOCAL = 4,
};

struct SWPairwiseAlignmentResult {
    Cigar* cigar = nullptr;  // caller-owned, empty on entry
    int32_t score = 0;
    int32_t alignment_offset = -1;
    int32_t ref_end = -1;
    int32_t alt_end = -1;
    // 0, 1: cleared by resets; 2: alternate path; 3: shiftable indel.
    uint8_t flags[4] = {0, 0, 0, 0};

    explicit SWPairwiseAlignmentResult(Cigar* c = nullptr) : cigar(c) {}
    void reset() {
        score = 0;
        alignment_offset = -1;
        ref_end = -1;
        alt_end = -1;
        flags[0] = flags[1] = flags[2] = flags[3] = 0;
    }
};

class SWEngine;

class SWPairwiseAlignment {
public:
    explicit SWPairwiseAlignment(OVERHANG_STRATEGY strategy = OVERHANG_CLIP);
    virtual ~SWPairwiseAlignment();

    void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
               int alt_len, const Parameters& param);
    // Band > 0 bands OVERHANG_GLOBAL and OVERHANG_ALT_GLOBAL; ignored otherwise.
    void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
               int alt_len, int band, const Parameters& param);
    // The result of the first overload (score, CIGAR, offsets, the same
    // choice among equal paths) from the cells of a band around the main
    // diagonal wherever a bound proves that the band holds it, else from the
    // cells a pruned fill cannot rule out, or the whole matrix
    // (SWEngine::alignProven). The first band is the length difference plus
    // `margin`. With `floor`: false, the result as preset, exactly when no
    // path scores floor or more.
    bool alignProven(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, int margin, const Parameters& param, int64_t floor = INT64_MIN);
    // Stores a reference (and its parameters, which must outlive it) for many
    // alternatives of at most max_alt_len bases.
    void reset(const char* ref, int ref_len, int max_alt_len, const Parameters& param);
    void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int split_hint);

    OVERHANG_STRATEGY strategy() const { return strategy_; }
    SWEngine* engine() const { return engine_; }

private:
    OVERHANG_STRATEGY strategy_;
    SWEngine* engine_;
};

// Full-matrix alignment that also says (result flag byte 2) whether an equally
// scoring alternative path was passed over on the way back.
class SWPairwiseAlignmentWithAlterPath {
public:
    void align(OVERHANG_STRATEGY strategy, SWPairwiseAlignmentResult& result, const char* ref,
               int ref_len, const char* alt, int alt_len, const Parameters& param);

private:
    std::vector<int32_t> h_, moves_, delBest_, delLen_;
    std::vector<uint8_t> marks_;
};

// Aligns sequences that share a prefix (and suffix) by aligning only their
// differing middle. Callers pad both sequences with ten 'N'.
class SWPairwiseAlignmentPrefix {
public:
    struct Settings {
        int strategy = OVERHANG_GLOBAL;
        uint8_t alterPath[3] = {0, 0, 0};
        uint8_t fallback = 0;
        uint8_t lengthGuard = 0;
    };
    explicit SWPairwiseAlignmentPrefix(const Settings& s) : settings_(s) {}

    void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
               int alt_len, const Parameters& param);

    // CIGAR edits: prepend p M (true when the first element, an indel, could
    // move one base without changing the sequences); append k M likewise for
    // the last indel towards the sequence ends.
    static bool prependMatch(Cigar& cigar, int p, const char* ref, const char* alt);
    static bool appendMatch(Cigar& cigar, int k, const char* ref, int ref_len, const char* alt,
                            int alt_len);

private:
    void inner(OVERHANG_STRATEGY s, SWPairwiseAlignmentResult& r, const char* ref, int ref_len,
               const char* alt, int alt_len, const Parameters& param);
    void plain(SWPairwiseAlignmentResult& r, const char* ref, int ref_len, const char* alt,
               int alt_len, const Parameters& param);
    void shortcut(SWPairwiseAlignmentResult& r, const char* ref, int ref_len, const char* alt,
                  int alt_len, const Parameters& param);

    Settings settings_;
};

// "NNNNNNNNNN": the padding callers put around sequences for the prefix aligner.
extern const char* const nPadding;

}  // namespace SMITHWATERMAN
