// The read-threading local assembler: per k-mer size, reads threaded into a
// k-mer graph, checked, pruned and converted into a sequence graph whose best
// paths become candidate haplotypes aligned to the reference.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/SeqStringGraph.h"

class Haplotype;

// The outcome of one k-mer size; owns its graph.
struct AssemblyResult {
    enum AssemblyStatus { FAILED = 0, REFERENCE_ONLY = 1, HAS_VARIATION = 2 };
    AssemblyResult(AssemblyStatus status, std::unique_ptr<GRAPH::SeqStringGraph> graph);

    AssemblyStatus status;
    std::unique_ptr<GRAPH::SeqStringGraph> pGraph_;
};

class HCLocalAssembler : public AssemblerBase {
public:
    void runLocalAssembly_(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                           AssemblyResultSet& result) override;

    void assembleAllKmerSizes(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                              std::vector<std::unique_ptr<AssemblyResult>>& results);
    // Null when the size is rejected (builder refusal, cycle, low complexity).
    std::unique_ptr<AssemblyResult> assembleKmerSize(const GRAPH::ReadSequenceList& reads, const Haplotype& ref,
                                                     int kmerSize, bool allowLowComplexity,
                                                     bool allowRepeatedRefKmers, bool builderLastFlag,
                                                     bool checkCyclesAfterPruning);
    // False, with a warning, when the graph has no reference source or sink.
    // A reference path text that differs from the reference is warned about
    // and the graph is used.
    bool sanityCheckReferenceGraph(const GRAPH::SeqStringGraph& graph, const Haplotype& ref) const;
    AssemblyResult::AssemblyStatus cleanSequenceGraph(GRAPH::SeqStringGraph& graph);
    void findBestPaths(const std::vector<GRAPH::SeqStringGraph*>& graphs, const Haplotype& ref,
                       const std::map<const GRAPH::SeqStringGraph*, AssemblyResult*>& resultByGraph,
                       AssemblyResultSet& result);
    // "ReadThreadingAssembler{kmerSizes=[" and every size followed by a space, then "}".
    std::string toString() const;

    int maxPathsPerGraph = 128;
    bool recoverDangling = true;
    int minDanglingLength = 4;
    int kmerSizeStep = 10;
    int maxExtraKmerSizes = 6;
    int kmerSizeLimit = -1;
    const std::vector<int>* kmerSizes = nullptr;  // not owned, never empty
    bool fixedKmerSizes = false;
    int pruningSampleCount = 1;
    bool removeUnconnected = true;
    bool skipSequenceGraphCleanup = false;
    bool allowRepeatedRefKmers = false;
    bool builderLastFlag = true;
    bool checkCyclesAfterPruning = false;
    IdFactory kmerVertexIds;
    IdFactory seqVertexIds;
    bool adaptivePrune = false;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int pruneMaxVars = 100;

private:
    bool dumping() const { return debug || (debugFlags & 4) != 0; }
};
