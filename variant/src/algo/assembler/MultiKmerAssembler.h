// The multi-k-mer assembler: its settings and the model that chooses, per
// region, how long its k-mers may be and how much read support an edge needs.
#pragma once

#include "algo/assembler/AssemblerBase.h"

class MultiKmerAssembler : public AssemblerBase {
public:
    // Reads carrying a variant are binomial draws with the expected allele
    // fraction; each holds a given k-mer only if it spans it and reads it
    // without error. A k-mer may be missed with at most missingRate.
    struct PruneParam {
        double af = 0.2;
        double missingRate = 1e-9;
        double log10MissingRate = -9.0;  // kept in step with missingRate
        double zMissing = 3.0;           // normal quantile of the legacy estimation
        double errorRate = 0.001;
        double log10ErrorRate = -3.0;
        int minDepth = 200;  // smallest depth at which the legacy estimation runs
        int count = 25;      // callers' setting; the model does not read it
        int avgBQ = 30;      // the quality the error rate comes from
        bool afTest = false;
        double zThreshold = 2.0;

        // The model's prune factor for n reads and k-mer size k, with the
        // list's average sequence length as read length.
        int pruneFactorFor(int n, int k, const GRAPH::ReadSequenceList& list) const;
        // Whether x of n(c + 1) reads is too few for the allele fraction.
        bool isLowFraction(int n, int x, int c) const;
    };

    void setParam(const PruneParam& param, int dp, int maxInitHapCnt);

    // log10 probability that a variant k-mer of size k is covered by fewer
    // than count of n reads of length readLen.
    double missProbability(int n, int readLen, int count, int k, const GRAPH::ReadSequenceList& list) const;
    // Legacy estimation: may raise minKmerSize and pruneFactor.
    void estimateParameter(int readLen);
    // Lowers pf to the model's prune factor, then raises k as far as kMax
    // allows.
    void estimateKmerSizeAndPruneFactor(int n, int readLen, int kMax, int& k, int& pf,
                                        const GRAPH::ReadSequenceList& list) const;
    int largestKmerSize(int n, int readLen, int kStart, int kMax, int count,
                        const GRAPH::ReadSequenceList& list) const;
    // Debug table of the model on standard error.
    void printParamTable(int dpStart, int dpEnd, int kStart, int kMax, int pfMax) const;

    int minKmerSize = 10;
    int maxHapCnt = 16;
    int dp = 10;
    PruneParam pruneParam;
    bool cigarTrimSoftClips = false;  // computeCigar's trimSoftClips
    int cigarDanglingLen = 0;         // computeCigar's danglingLen
    bool iterativeCigar = false;
    int estimateMode = 0;  // 0 legacy; >0 the model; 2 without the read-length term
    int maxInitHapCnt = -1;
};

// Fills the model from caller settings. Throws InvalidArgument for settings
// whose searches would not end: k not below readLen, af outside (0, 1], a
// missing rate outside (0, 1) or too small to tell 1 - rate from 1.
void initPruneParam(int k, int pf, MultiKmerAssembler::PruneParam& param, int avgBQ, double af,
                    double missingRate, double readLen);
