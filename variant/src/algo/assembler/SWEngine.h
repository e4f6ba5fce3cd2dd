// Smith-Waterman engines: one per thread, interchangeable behind
// SWPairwiseAlignment. SWEngineOrig keeps full score and move matrices;
// SWEngineRA (reference rows) and SWEngineAR (alternative rows) keep one row
// of scores and one backtrack byte per cell; the NEON forms vectorise the
// unbanded fill of their base engine and return exactly its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SmithWaterman.h"

namespace SMITHWATERMAN {

constexpr int32_t kUnreachable = -(1 << 30);

// Process-wide switches read from the environment before main: "swdbg"
// (backtrack trace on standard error) and "stitch" (0 off, 1 reuse rows of a
// stored reference, 2 recompute every row).
int swDebug();
int swStitch();

class SWEngine {
public:
    virtual ~SWEngine() = default;
    virtual SWEngine* clone() const = 0;
    virtual void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                           const char* alt, int alt_len, const Parameters& param,
                           int strategy) = 0;
    virtual void resetReference(const char* ref, int ref_len, int max_alt_len,
                                const Parameters& param, int strategy);
    virtual void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                             int split_hint) = 0;
    virtual void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                             const char* alt, int alt_len, int band, const Parameters& param,
                             int strategy) = 0;
    virtual const char* name() const = 0;

    // The calling thread's engine, made on first use from "swimpl".
    static SWEngine* create();
    // A new engine of the named kind ("neon-ar", "orig", "neon-ra", "base-ra",
    // "base-ar"); InvalidArgument for any other name. The NEON kinds fall back
    // to their scalar base when the processor lacks the vector instructions.
    static SWEngine* make(const char* name);
    // Whether the vector kernels can run on this processor.
    static bool vectorSupported();

protected:
    const char* ref_ = nullptr;
    int ref_len_ = 0;
    int max_alt_len_ = 0;
    const Parameters* param_ = nullptr;
    int strategy_ = 0;
};

class SWEngineOrig : public SWEngine {
public:
    SWEngine* clone() const override { return new SWEngineOrig; }
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void resetReference(const char* ref, int ref_len, int max_alt_len, const Parameters& param,
                        int strategy) override;
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;
    const char* name() const override { return "orig"; }

private:
    void run(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
             int alt_len, int band, const Parameters& param, int strategy, bool capture);
    std::vector<int32_t> h_, moves_, delBest_, delLen_;
};

// Shared scalar machinery of the byte-backtrack engines. "Rows" run over one
// sequence and "columns" over the other, which is profiled.
class SWEngineBase : public SWEngine {
public:
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;

    struct Layout {
        bool ar;           // rows are the alternative, columns the reference
        const char* rs;    // row sequence
        int nr;
        const char* cs;    // column (profiled) sequence
        int nc;
        const Parameters* p;
        int strategy;
        int64_t b;         // band
        size_t w;          // bytes per row
        int nLetters;
        bool global;       // gap-scored boundary
        bool floor;        // local: scores floored at 0
    };
    struct Cell {
        int n, c;
        int32_t s;
    };

protected:
    explicit SWEngineBase(bool ar) : ar_(ar) {}

    Layout makeLayout(const char* ref, int ref_len, const char* alt, int alt_len, int64_t band,
                      const Parameters& param, int strategy) const;
    // Profile rows of 32-bit scores: nLetters x nc.
    void buildProfile(const Layout& L);
    int letterOf(const Layout& L, unsigned char base) const;
    int32_t boundaryRow(const Layout& L, int c) const;  // row -1
    int32_t boundaryCol(const Layout& L, int n) const;  // column -1 of row n (n = -1: corner)
    // One row of the scalar fill; prevH may equal h (in place).
    void fillRow(const Layout& L, int n, const int32_t* prevH, const int32_t* prevG, int32_t* h,
                 int32_t* g, uint8_t* bytes);
    void initRows(const Layout& L, int32_t* h, int32_t* g) const;
    // End cell, band check, backtrack and result, from the final row `lastRow`
    // and the per-row last-column scores. False when the band excludes the end.
    bool finish(SWPairwiseAlignmentResult& result, const Layout& L, const int32_t* lastRow,
                const int32_t* lastCol, const uint8_t* bytes);
    // Whole unbanded or banded fill with the scalar rows.
    void fillScalar(const Layout& L);
    // Unbanded alignment through the vector kernel (scalar fill when the
    // scores do not fit its lanes).
    void alignVector(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, const Parameters& param, int strategy,
                     std::vector<uint8_t>& work, int& fallbacks);
    // Backtrack from layout cell (n, c); returns alignment_offset.
    int backtrack(Cigar& cigar, const Layout& L, int n, int c, const uint8_t* bytes) const;

    template <class T>
    static T* grow(std::vector<T>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }

    bool ar_;
    std::vector<int32_t> prof_, hRow_, gRow_, lastCol_;
    std::vector<uint8_t> bytes_;
    Cell local_{-1, -1, 0};
};

class SWEngineRA : public SWEngineBase {
public:
    SWEngineRA() : SWEngineBase(false) {}
    SWEngine* clone() const override { return new SWEngineRA; }
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "base-ra"; }
};

class SWEngineAR : public SWEngineBase {
public:
    SWEngineAR() : SWEngineBase(true) {}
    SWEngine* clone() const override { return new SWEngineAR; }
    void resetReference(const char* ref, int ref_len, int max_alt_len, const Parameters& param,
                        int strategy) override;
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "base-ar"; }

    // Rows reused by the last stored alignment (for tests).
    int lastReusedRows() const { return reused_; }
    // The "stitch" switch for this engine (tests compare the modes).
    void setStitchMode(int mode) { stitch_ = mode; }

protected:
    // Rows of the last alternative that the next one may keep: the length of
    // the shared prefix when the kept rows are of `kind` (1 scalar, 2 vector).
    int reusableRows(const char* alt, int alt_len, int kind) const;
    void rememberAlt(const char* alt, int alt_len, int kind);
    void storedScalar(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int p);

    // Forward rows of the stored reference, one per alternative base, kept
    // between calls so a shared prefix is not recomputed.
    std::vector<int32_t> sprof_, sh_, sg_, slast_;
    std::vector<uint8_t> sbytes_;
    std::vector<char> prevAlt_;
    int prevLen_ = 0;
    int reused_ = 0;
    bool storedReady_ = false;
    int cacheKind_ = 0;
    int stitch_ = swStitch();
};

// Vector kernel (SWEngineNeon.cpp, the only file built with vector flags: it
// takes plain pointers so no inline library code is shared with other files).
// Fills the unbanded matrix of L like the scalar rows; false when a score
// difference could leave the 16-bit lanes, and the caller runs the scalar fill.
// With rowStates (neonStateSize bytes per row plus one, and 16 spare), the
// state after every row is kept there and the fill may start at a later row
// whose predecessors were kept by an earlier call.
size_t neonWorkSize(int nc, int nLetters);
size_t neonStateSize(int nc);
bool neonFill(const SWEngineBase::Layout& L, const int32_t* prof32, uint8_t* work,
              int32_t* lastRow, int32_t* lastCol, uint8_t* bytes, SWEngineBase::Cell* local,
              int startRow = 0, uint8_t* rowStates = nullptr);

// The vector form of a base engine (SWEngineRA or SWEngineAR): unbanded
// alignments through the kernel, banded ones through the base. Defined and
// instantiated for the two bases in SWEngineBase.cpp.
template <class Base>
class SWEngineNeonOf : public Base {
public:
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;
    int fallbacks() const { return fallbacks_; }

protected:
    std::vector<uint8_t> work_;
    int fallbacks_ = 0;
};
extern template class SWEngineNeonOf<SWEngineRA>;
extern template class SWEngineNeonOf<SWEngineAR>;

class SWEngineRANEON : public SWEngineNeonOf<SWEngineRA> {
public:
    SWEngine* clone() const override { return new SWEngineRANEON; }
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "neon-ra"; }
};

class SWEngineARNEON : public SWEngineNeonOf<SWEngineAR> {
public:
    SWEngine* clone() const override { return new SWEngineARNEON; }
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "neon-ar"; }

private:
    std::vector<uint8_t> states_;
    std::vector<int32_t> lastRowV_;
};

// Throws when scores of sequences this long could leave the 32-bit range.
void checkScoreRange(int ref_len, int alt_len, const Parameters& p);

// One cell of an affine gap run: open it from `from` or extend the best run,
// the open winning only when strictly better.
inline void stepGap(int32_t from, int32_t open, int32_t ext, int32_t& best, int32_t& len) {
    const int32_t o = from + open, e = best + ext;
    if (o > e) {
        best = o;
        len = 1;
    } else {
        best = e;
        len += 1;
    }
}

// For the full-matrix aligners: H and M are (R+1) x (A+1) with row width W,
// a move being 0 (diagonal), -k (insertion of k) or +k (deletion of k).

// The cell the traceback starts from under `strategy`.
void findEndCell(const int32_t* H, size_t W, int R, int A, int strategy, int& ei, int& ej);

// Walks the moves back from (ei, ej) into result.cigar and sets the score,
// offset and ends. With `marks`, a marked cell on the path sets flags[2];
// `matchTail` writes an alternative tail left by OVERHANG_MATCH as M.
void traceBack(SWPairwiseAlignmentResult& result, const int32_t* H, const int32_t* M,
               const uint8_t* marks, size_t W, int A, int ei, int ej, int strategy,
               bool matchTail, bool debug);

}  // namespace SMITHWATERMAN
