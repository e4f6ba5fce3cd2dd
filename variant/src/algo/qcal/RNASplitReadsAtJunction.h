// The algo "RNASplitReadsAtJunction": every read whose CIGAR has N
// operations is written as one read per segment between them, segments that
// overhang into a junction seen in the reads around them are hard-clipped
// when their bases disagree with the reference, and one MAPQ value may be
// replaced by another. The output is written as the read writer writes it.
//
// The engine works in steps: each exec writes the pieces starting in a write
// window that lags readAhead bases behind the exec window, after splitting
// the reads of that window widened by readAhead on both sides, so the
// junctions of neighbouring reads are known when its pieces are tested.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/qcal/JunctionSplitter.h"
#include "algo/qcal/ReadWriterAlgo.h"

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine;
    class Result;

    // argv[0] the name, its options, the output file last. Throws
    // InvalidArgument for option errors and missing inputs.
    RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv);

    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    int readBehind = 600;
    int readAhead = 300;
    int ignoreOverhang = 0;
    int overhangMaxBases = 40;
    int overhangMaxMismatches = 1;
    int mapqFrom = -1;  // -1 matches no read
    int mapqTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    // Pieces queued in the overhang fixer per step, and distinct junctions
    // per step, to the number of steps; 0 when overhangs are ignored.
    std::map<int, int> readsPerStep;
    std::map<int, int> splicesPerStep;

private:
    void writeHistogram(const std::string& path, const std::map<int, int>& histogram) const;
};

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, RNASplitReadsAtJunction& algo, std::unique_ptr<ReadWriter> writer);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // The pieces of [wb, we) from the fetched reads, in record order; counts
    // the step into the histograms.
    const std::vector<SplitOutput>& splitReads(Locus wb, Locus we, const std::list<Read*>& reads);

    int refStart = 0;
    int refEnd = 0;
    std::vector<char> refBases;  // upper case, [refStart, refEnd) of the shard's contig
    std::map<int, int> readsPerStep;
    std::map<int, int> splicesPerStep;

private:
    void splitAndWrite(Locus wb, Locus we);
    // Bases before a window whose reads must stay in the cache.
    Locus retainedBehind() const;

    RNASplitReadsAtJunction& rna_;
    JunctionSplitter splitter_;
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ReadWriterAlgo::Result(path, data) {}
    std::map<int, int> readsPerStep;
    std::map<int, int> splicesPerStep;
};

// The histogram file text: buckets whose width follows the largest key, one
// line "<first key of the bucket> <total>" each; "" for an empty histogram.
std::string formatStepHistogram(const std::map<int, int>& histogram);
