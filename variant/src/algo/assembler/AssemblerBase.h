// The shared base of the local assemblers: their common settings, the read
// sequence list of a region, read downsampling before assembly, and the
// selection of candidate haplotypes by the read evidence they carry.
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/GenomeLoc.h"
#include "algo/assembler/haplotype/HaplotypeInfo.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "algo/assembler/graph/SeqStringGraph.h"

class AssemblyResultSet;
class Haplotype;
class ReadClip;

class AssemblerBase {
public:
    // The evidence one candidate carries: read counts of the sequences it
    // contains, of those only it contains, and what dropping it lost.
    struct HapCoverInfo {
        int iH = 0;          // index in the input list
        int o_cover = 0;     // count of the sequences it contains
        int o_distinct = 0;  // count of those no other candidate contains
        int p_distinct = 0;  // that count when it was removed
        int p_cover = 0;     // running sum of p_distinct in output order
    };

    // The median coverage window of downSampleByPosition: [start, stop).
    struct Window {
        int start = 0;
        int stop = 0;
    };

    AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;
    virtual ~AssemblerBase() = default;

    virtual void runLocalAssembly_(const GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                   AssemblyResultSet& result) = 0;

    // The region's sequences: the reference, the given haplotypes (count 1000)
    // and the usable runs of every clip. With anchors the sequences live in
    // seqBuffer, so the list is valid only while this assembler lives and
    // until the next list is built with it. debugOut null: no trace.
    std::unique_ptr<GRAPH::ReadSequenceList> getReadSequenceList(
        const std::vector<ReadClip>& clips, const Haplotype& ref,
        const std::vector<const Haplotype*>& haps, FILE* debugOut, int minLen);

    // Strips the anchor runs 'Z' from both ends of candidate paths, setting
    // is_start / is_end where they were.
    void handleAnchor(const Haplotype& ref, std::vector<HaplotypeInfo>& infos) const;

    // Caps the read depth of every position of loc at maxDepth (a position
    // with fewer candidates keeps them all). keep gets one flag per clip.
    static void downSample2(const std::vector<ReadClip>& reads, std::vector<bool>& keep,
                            const GenomeLoc& loc, int maxDepth, bool keepMates);
    // Appends the clips downSample2 keeps to out, in input order.
    static void downSample(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                           const GenomeLoc& loc, int maxDepth, bool keepMates);
    // Keeps about 1/ratio of the clips spread over their start positions and
    // sets medianCoverage to the median depth the kept reads give over window.
    static void downSampleByPosition(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                     const GenomeLoc& region, int ratio, int& medianCoverage,
                                     Window window, bool keepMates);
    // Keeps enough clips for the given coverage of regionLen bases.
    static void downSampleByPosition(const std::vector<ReadClip>& reads, std::vector<ReadClip>& out,
                                     int regionLen, int coverage, bool keepMates);

    // Orders the candidates (NUL-terminated) most needed first by repeatedly
    // removing the one whose loss costs the least read evidence.
    static void evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& out);

    // Inserts the base-33 polynomial hashes of the k-mers of seq[0, len).
    // Graph dumps: to the named file when debug is set, and after "C <name>"
    // to standard error with value 4 of debugFlags. A '/' in the name (from a
    // contig name) becomes '_', keeping the file in the working directory.
    void dumpKmerGraph(const GRAPH::SeqKmerGraph& graph, const std::string& name) const;
    void dumpSeqGraph(const GRAPH::SeqStringGraph& graph, const std::string& name) const;

    static void getKmerHashs(const char* seq, int len, int k, std::set<unsigned long>& out);

    bool debug = false;
    int debugFlags = 0;  // value 4: trace on standard error
    int minBaseQual = 0;  // low 8 bits used
    int pruneFactor = 2;
    int maxPruneFactor = 15;
    bool unusedFlag = false;  // no operation reads it
    int anchorLen = 0;        // 'Z' characters around the sequences; 0 = off
    std::vector<char> seqBuffer;  // the anchored sequences of the last list
};

// Writes a debug dump into the working directory ('/' in the name becomes
// '_'), an output of the run (base/DiagnosticFiles.h): refused over an input,
// staged, and whole, the last of dumps of one name written at once. A file
// that cannot be written is skipped.
void writeDumpFile(const std::string& name, const std::string& text);
