// The compact form of a read-threading k-mer graph: only the k-mers where
// the graph branches (and the reference source and sink) are nodes, and each
// unbranched chain between two of them is one path record carrying the
// chain's bases. Removal only flags records, so node and path ids never move.
// The searches keep explicit stacks: they run on pool threads, where a long
// chain must not exhaust a thread's stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/HaplotypeInfo.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

namespace GRAPH {

struct KmerNode {
    std::vector<int32_t> in_paths;   // ids of the paths ending here
    std::vector<int32_t> out_paths;  // ids of the paths starting here
    int32_t ref_occ = -1;            // index in occurrences, -1 for none
    int32_t read_occ = -1;
    uint64_t read_count = 0;  // set by countPathReads
    bool is_ref = false;
    bool not_valid = false;
    bool is_start = false;
    bool is_end = false;
    uint8_t visit = 0;  // searches' scratch: 0 unvisited, 1 on the stack, 2 finished
    // Position relative to the reference start, -1 until set. 32 bits: a
    // long reference must not wrap.
    int32_t offset = -1;
};

struct KmerPath {
    std::string seq;  // from the start k-mer's first base to the end k-mer's last
    int32_t start_kmer_id = -1;
    int32_t end_kmer_id = -1;
    uint64_t start_support = 0;
    uint64_t end_support = 0;
    bool is_ref = false;
    bool not_valid = false;
    bool in_cycle = false;  // set by markCycleEdges
};

struct KmerOccurrences {
    struct Occurrence {
        const ReadSequence* sequence;  // an element of the builder's list; outlives the graph's use
        int32_t position;              // in the sequence's bases
    };
    int32_t length = 0;
    std::vector<Occurrence> list;
};

class KmerPathGraph {
public:
    KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;
    virtual ~KmerPathGraph() = default;

    // Appends a node without paths; returns its id.
    int32_t addKmer(int32_t refOcc, int32_t readOcc, bool isRef);
    // Appends a path from start to end taking over seq (left empty); asserts
    // that seq is longer than k and both ids are nodes.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
    // Offsets of the reference k-mers, and is_start / is_end on the
    // reference source and sink when they occur once in the reference.
    void set_refidx_start_end();
    // Flags every path that closes a cycle; true when there is one.
    bool markCycleEdges();
    // Whether two routes from the reference source place some node at
    // offsets that differ by more than tolerance.
    bool hasOffsetConflict(int tolerance);
    // Joins the two paths of every node with one in-path and one out-path,
    // other than the reference source and sink.
    void mergeLinearKmers();
    // Recomputes read_count and the path supports from the occurrences.
    void countPathReads();
    // The valid paths, in id order, that the support-based selection leaves
    // out, for an error rate (rounded to a whole Phred value; a rate of 0 is
    // used as 0, and a rate without a usable Phred value leaves out nothing).
    std::vector<int32_t> unselectedPaths(int maxVars, double errorRate, double minLod, double minSeedLod) const;
    // Applies no selection and joins linear paths: the graph after prune is
    // the graph after mergeLinearKmers.
    void prune(int maxVars, double initErr, double minLod, double minSeedLod);
    // Every path from a node without in-paths to a node without out-paths,
    // grouped by start node; all scores 0. With maxPaths, only the first
    // maxPaths of each start node's paths (in that order) and its reference
    // paths: a graph's paths grow exponentially with its bubbles.
    void enumeratePaths(std::vector<HaplotypeInfo>& out, bool debug, size_t maxPaths = SIZE_MAX);
    // The number of those paths (the reference source counted as a start
    // even with in-paths), saturating at 2^64 - 1.
    uint64_t countPaths();
    // An emptied occurrence list for k-mer size length: a free one reused
    // before a new one is appended; returns its index.
    int32_t takeOccurrences(int32_t length);
    // Marks every occurrence list free.
    void freeOccurrences() { occurrencesUsed = 0; }

    // Text dump to file; the consistency errors always go to standard error.
    void dump(FILE* file) const;

    int32_t k = 0;
    int32_t ref_source = -1;
    int32_t ref_sink = -1;
    std::deque<KmerNode> kmers;
    std::deque<KmerPath> paths;
    std::deque<KmerOccurrences> occurrences;
    int32_t occurrencesUsed = 0;  // lists [0, occurrencesUsed) are taken
    int32_t builderCount = -1;  // kept by the local assembler while it builds
};

}  // namespace GRAPH
