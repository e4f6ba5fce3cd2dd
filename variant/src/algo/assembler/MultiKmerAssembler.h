// The multi-k-mer assembler: one read-threading k-mer graph per region,
// pruned and compacted into a k-mer path graph that then grows one base of
// k-mer size at a time until it is acyclic, free of long-indel conflicts and
// simple enough; its paths are the candidate haplotypes. Also the model that
// chooses, per region, how long its k-mers may be and how much read support
// an edge needs, and read correction before assembly.
#pragma once

#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/graph/KmerPathGraph.h"
#include "algo/assembler/ReadThread.h"

// The outcome of the k-mer path graph assembly of one region.
struct AssembleGraphResult {
    int status = 0;  // 2 assembled; 0 no usable graph
    std::unique_ptr<GRAPH::KmerPathGraph> graph;  // null when none was built
    std::vector<HaplotypeInfo> hapInfos;          // candidates dropped out of the graph on the way
    int initHapCnt = 0;                           // paths of the first path graph
};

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

    // Read threads for the read-guided haplotype generators; none of them
    // reads the assembler's settings. Thread i belongs to clip i.
    static void mapReads2Graph(const GRAPH::KmerPathGraph& graph, const std::vector<ReadClip>& clips,
                               std::vector<ReadThread>& threads);
    // The reference's thread; false (the thread cut at the break) when the
    // reference does not run through the graph as one chain.
    static bool mapRef2Graph(const GRAPH::KmerPathGraph& graph, const char* ref, int length, ReadThread& thread);
    // mates[i]: the clip of the same read name, or -1; secondary, duplicate
    // and supplementary reads never pair.
    static void pairReadClips(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates);
    // Per edge (valid or not), the non-empty threads that start on it.
    static void indexThreadsByStartEdge(const GRAPH::KmerPathGraph& graph, const std::vector<ReadThread>& threads,
                                        std::vector<std::vector<uint64_t>>& byStartEdge);
    // Candidate haplotypes by following the reads of clips from the graph's
    // sources; the best maxHapCnt paths by their weakest junction's read
    // support are aligned to ref into result (which, for the iterative
    // CIGARs, must hold only the reference).
    void tracePaths(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                    const GRAPH::KmerPathGraph& graph, const Haplotype& ref, AssemblyResultSet& result);
    // Unpairs every pair with an empty thread on either side.
    static void dropMatesWithoutThreads(const std::vector<ReadThread>& threads, std::vector<int32_t>& mates);
    // Candidate haplotypes from the source-to-sink paths of the graph after
    // the reads split it at x-shapes, the best maxHapCnt by their weakest
    // junction's read support, aligned to ref into result. False, adding
    // nothing, for a graph with a self loop, a unitig the reference passes
    // more than maxRepeatCnt times, or a cycle left after splitting.
    bool getHaplotypeByGraphSplit(const std::vector<ReadClip>& clips, const GRAPH::ReadSequenceList& list,
                                  const GRAPH::KmerPathGraph& graph, const Haplotype& ref, AssemblyResultSet& result);

    // The reference haplotype first, then the selected haplotypes with their
    // CIGARs. Leaves minKmerSize, pruneFactor, pruneParam and maxKmerSize as
    // the estimation and the retry loop changed them.
    void runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                           AssemblyResultSet& result) override;
    // Not available in this assembler: always throws InvalidArgument.
    virtual void runLocalAssemblyByTrace(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                         AssemblyResultSet& result);
    // The k-mer graph at minKmerSize, chain-pruned and converted, then grown
    // one base at a time. initCap > 0: a first graph with more paths ends
    // the call with status 0.
    std::unique_ptr<AssembleGraphResult> assembleKmerPathGraph(const GRAPH::ReadSequenceList& reads,
                                                               const Haplotype& ref, int initCap);
    // The final graph's paths and the extra candidates, cut to maxHapCnt by
    // their read evidence, aligned to ref into result.
    void findHaplotype(const AssembleGraphResult& graph, const Haplotype& ref, AssemblyResultSet& result,
                       const GRAPH::ReadSequenceList& list);
    // A new list, one entry per input entry in order: reads the k-mer graph
    // of kmerSize can correct are replaced by their corrected text (owned by
    // the new list, clip positions 0); the others, the reference and the
    // given haplotypes borrow the input's bases, which must outlive it.
    std::unique_ptr<GRAPH::ReadSequenceList> correctReadSequences(const GRAPH::ReadSequenceList& reads,
                                                                  int kmerSize, int pruneFactor,
                                                                  int maxLinkedPaths, bool trace);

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
    int maxIndelLen = 100;
    int maxHapCnt = 16;
    int maxNonPathVertexNum = 100000;
    int dp = 10;
    PruneParam pruneParam;
    bool cigarTrimSoftClips = false;  // computeCigar's trimSoftClips
    int cigarDanglingLen = 0;         // computeCigar's danglingLen
    bool iterativeCigar = false;
    int estimateMode = 0;  // 0 legacy; >0 the model; 2 without the read-length term
    bool removeIsoPath = false;
    int maxRepeatCnt = 20;
    bool adaptivePrune = false;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int pruneMaxVars = 100;
    int maxInitHapCnt = -1;
    int maxKmerSize = -1;  // set by every runLocalAssembly_

    // Selection compares every read with every candidate path along its
    // bases: past this many bases of that work (reads times the candidates'
    // bases), only the reference paths and the best scored candidates the
    // bound allows go to selection, at least maxHapCnt of them.
    static constexpr uint64_t kMaxSelectionWork = uint64_t(1) << 31;
    void limitSelectionWork(std::vector<HaplotypeInfo>& infos, size_t reads) const;

private:
    // The read-guided generators' verbose dump of the reference thread
    // (refTail ends its line) and the read threads, paired and single.
    static void printThreadTables(const std::vector<ReadClip>& clips, const ReadThread& refThread,
                                  const std::vector<ReadThread>& threads, const std::vector<int32_t>& mates,
                                  const char* refTail);
    // A candidate spelled by a path of edges; is_start / is_end when it
    // begins at the reference source, ends at its sink.
    static HaplotypeInfo pathHaplotype(const GRAPH::KmerPathGraph& graph, const std::vector<uint64_t>& path,
                                       double score);
    // The candidates' CIGARs into result, iteratively or in one batch.
    void alignCandidates(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& infos,
                         const Haplotype& ref, AssemblyResultSet& result) const;
    bool dumping() const { return debug || (debugFlags & 4) != 0; }
};

// Turns prev (k-mer size k) into next (k + 1) without the reads: edges keep
// their sequences and end at (k + 1)-mers; at every junction only the links
// the reference, the reads or (clean, one way in or out) the junction's
// shape support are made. Nodes left without links become candidates when
// nearMax. False when the reference no longer threads the graph (next is
// then unusable). prev must live until the call returns.
bool fixupKmerPathGraph(GRAPH::KmerPathGraph& prev, GRAPH::KmerPathGraph& next, std::vector<HaplotypeInfo>& hapInfos,
                        bool nearMax, bool debug, bool clean, const MultiKmerAssembler::PruneParam& param,
                        bool removeIsoPath, bool hasLoop);

// Fills the model from caller settings. Throws InvalidArgument for settings
// whose searches would not end: k not below readLen, af outside (0, 1], a
// missing rate outside (0, 1) or too small to tell 1 - rate from 1.
void initPruneParam(int k, int pf, MultiKmerAssembler::PruneParam& param, int avgBQ, double af,
                    double missingRate, double readLen);

// The names the hybrid stages use for the prune model and its set-up.
typedef MultiKmerAssembler::PruneParam MultiKmerParam;
inline void initMultiKmerParam(int k, int pf, MultiKmerParam& param, int avgBQ, double af, double missingRate,
                               double readLen) {
    initPruneParam(k, pf, param, avgBQ, af, missingRate, readLen);
}
