// The pair-HMM engines: two loop orders (read rows outer, haplotype columns
// outer) in single and double precision, and their vector forms.
//
// Every engine keeps the six DP arrays of the previous haplotype of the
// current read and recomputes only the columns that differ: the forward
// pass from the left up to a split column, the backward pass from the right
// down to it, and the two halves are combined at the split column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/pairhmm/PairHMMKernels.h"

template <typename T>
class EngineBase : public PairHMM::Engine {
public:
    using Code = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

    void initialize(int maxReadLen, int maxHapLen, int readBufferSize) override;
    void setTransitions(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                        uint8_t gcp) override;
    double computeLikelihood(int readLen, const char* readBases, int hapLen, const char* hapBases,
                             bool debug) override;

    // 2^120, the scale of the boundary cells.
    static const T initialConstant;
    static const T log10InitialConstant;

protected:
    explicit EngineBase(bool hapMajor) : hapMajor_(hapMajor) {}

    size_t at(int row, int col) const {
        return hapMajor_ ? size_t(col) * stride_ + size_t(row) : size_t(row) * stride_ + size_t(col);
    }
    PhmmPassArgs<T, Code> passArgs(bool forward, int R, int from, int to) const;

    // Columns [from, to] of the forward or backward arrays for the current
    // read of length R; the codes and per-row values are ready.
    virtual void forwardPass(int R, int from, int to) = 0;
    virtual void backwardPass(int R, int from, int to) = 0;

    void forwardPassScalarRH(int R, int from, int to);
    void forwardPassScalarHR(int R, int from, int to);
    void backwardPassScalarRH(int R, int from, int to);
    void backwardPassScalarHR(int R, int from, int to);

    const bool hapMajor_;
    size_t stride_ = 0;
    size_t perRow_ = 0;
    std::vector<uint8_t> dp_;
    T* fm_ = nullptr;
    T* fx_ = nullptr;
    T* fy_ = nullptr;
    T* bm_ = nullptr;
    T* bx_ = nullptr;
    T* by_ = nullptr;
    // Per-row values: forward (row r = position r - 1), backward (row b =
    // position R - b), chain coefficients.
    T* fwd_[8] = {};
    T* bwd_[8] = {};
    T* scanF_[3] = {};
    T* scanB_[3] = {};
    T* emisF_[5] = {};
    T* emisB_[5] = {};
    std::vector<Code> fRowCode_, bRowCode_, fColCode_, bColCode_;
    int preparedLen_ = -1;  // read length the backward rows were built for
    const char* preparedRead_ = nullptr;

private:
    void prepareRead(int R, const char* read);
};

template <typename T>
class EngineRH : public EngineBase<T> {
public:
    EngineRH() : EngineBase<T>(false) {}
    const char* name() const override;

protected:
    void forwardPass(int R, int from, int to) override { this->forwardPassScalarRH(R, from, to); }
    void backwardPass(int R, int from, int to) override { this->backwardPassScalarRH(R, from, to); }
};

template <typename T>
class EngineHR : public EngineBase<T> {
public:
    EngineHR() : EngineBase<T>(true) {}
    const char* name() const override;

protected:
    void forwardPass(int R, int from, int to) override { this->forwardPassScalarHR(R, from, to); }
    void backwardPass(int R, int from, int to) override { this->backwardPassScalarHR(R, from, to); }
};

template <typename T>
class EngineRHNEON : public EngineRH<T> {
public:
    EngineRHNEON() = default;
    const char* name() const override;

protected:
    void forwardPass(int R, int from, int to) override;
    void backwardPass(int R, int from, int to) override;
};

template <typename T>
class EngineHRNEON : public EngineHR<T> {
public:
    EngineHRNEON() = default;
    const char* name() const override;

protected:
    void forwardPass(int R, int from, int to) override;
    void backwardPass(int R, int from, int to) override;
};
