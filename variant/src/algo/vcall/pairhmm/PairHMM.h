// Pair hidden Markov model scoring of reads against candidate haplotypes.
//
// A PairHMM owns one read model, which turns a read's qualities into
// per-position transitions and post-processes the read's row of results.
// The dynamic programming runs on engines owned by the calling thread (a
// primary engine and, for a single-precision primary, a double-precision
// fallback), shared by every PairHMM used on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadClip.h"

// Error probability 10^(-q/10) for q = 0..127.
extern const double* const qualToErrorProb;
extern const float* const qualToErrorProbF;
// 1 - (err(lo) + err(hi)) (0 when the sum reaches 1) at lo + hi*(hi+1)/2,
// 0 <= lo <= hi <= 254; err(hi) is left out when hi - lo > 80. Built on
// first use.
const double* matchToMatchProb();
const float* matchToMatchProbF();
inline int matchToMatchIndex(int lo, int hi) { return lo + hi * (hi + 1) / 2; }

// An allele or haplotype sequence handed to the scorer; the tag carries the
// flags below (callers may keep other bits in it).
struct PHMMAllele {
    enum : int32_t { IS_REF = 1, PAD_FRONT = 2, PAD_BACK = 4 };
    const char* bases = "";
    int32_t length = 0;
    int32_t tag = 0;
    PHMMAllele() = default;
    PHMMAllele(const char* b, int32_t n, int32_t t = 0) : bases(b), length(n), tag(t) {}
};

class PairHMM {
public:
    class Engine;
    class Model;

    // Pileup indel model with a gap-open and a gap-continuation quality.
    // Pass uint8_t values: two int arguments select the tumor/normal form.
    PairHMM(uint8_t gapOpen, uint8_t gapCont);
    // Haplotype model; kind 0 none, 1..3 PCR indel model with error rate
    // 1.0, 2.0, 3.0.
    explicit PairHMM(int pcrKind);
    // Haplotype model with a PCR indel model file.
    explicit PairHMM(const char* pcrModelPath);
    // Tumor/normal models; selector is the normal sample's index.
    PairHMM(int pcrKind, int selector);
    PairHMM(const char* pcrModelPath, int selector);
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    // Applies user parameters; false when a value was rejected (the model
    // has printed why).
    bool setParams(const std::map<std::string, double>& params);

    const Model* model() const { return model_; }

private:
    Model* model_ = nullptr;
};

// Engine contract: the model fills the read buffer and calls setTransitions
// for positions 0..L-1, then computeLikelihood runs once per haplotype.
class PairHMM::Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    virtual void initialize(int maxReadLen, int maxHapLen, int readBufferSize);
    virtual void setTransitions(int readLen, int pos, uint8_t baseQual, uint8_t insQual,
                                uint8_t delQual, uint8_t gcp) = 0;
    virtual ~Engine();
    virtual double computeLikelihood(int readLen, const char* readBases, int hapLen,
                                     const char* hapBases, bool debug) = 0;

    uint8_t* readBuffer() { return readBuffer_.data(); }
    size_t readBufferCapacity() const { return readBuffer_.size(); }
    virtual const char* name() const = 0;

    int maxReadLen = 0;
    int maxHapLen = 0;
    int fwdCols = 0;
    int bwdCols = 0;
    int prevHapLen = 0;
    const char* prevHap = nullptr;

    // The reuse decision of the last computeLikelihood: shared prefix and
    // suffix, split column, and the columns actually computed.
    struct Trace {
        int p = 0, s = 0, m = 0;
        int fwdComputed = 0, bwdComputed = 0;
    };
    Trace lastTrace;

protected:
    std::vector<uint8_t> readBuffer_;
};

class PairHMM::Model {
public:
    virtual bool setParams(const std::map<std::string, double>& params) = 0;
    virtual ~Model() {}
    virtual int readBufferSize(int maxReadLen) const = 0;
    virtual int prepareRead(const ReadClip& clip, Engine* engine, bool debug) const = 0;
    virtual void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const = 0;
};

// Fills rows [begin, end) of the read x allele matrix (row-major, one column
// per allele) with log10 P(read | allele). A row whose first cell is NaN is
// skipped; the model marks filtered reads with NaN in the first cell.
void calcPairHMMLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                            const std::vector<PHMMAllele>& alleles, double* matrix, unsigned begin,
                            unsigned end, int debug);

// The calling thread's engines from the "phmm" variable (default "fhrneon").
// Throws InvalidArgument for an unknown engine name.
void initPairHMMEngines();
// New engine by name, or null for an unknown name (a vector engine the
// processor cannot run falls back to its scalar form).
std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name);
void releasePairHMMEngines();
// The calling thread's engines (null before initPairHMMEngines).
PairHMM::Engine* pairHMMPrimaryEngine();
PairHMM::Engine* pairHMMFallbackEngine();

// Results below this (from a single-precision primary) are recomputed by
// the fallback engine.
constexpr double kPairHMMFallbackThreshold = -64.12;
