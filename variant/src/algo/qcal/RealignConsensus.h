// Candidate consensus sequences of a realignment target: the reference window
// with one indel applied (from a known-sites record or from a read carrying
// one indel), the left normalisation of that indel, the mismatch scores of a
// read and the search for the consensus the reads fit best.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;
struct AlgoContext;

namespace realign {

class AlignedRead;

struct BaseCodeTable {
    uint8_t v[256];
    constexpr BaseCodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v[int('A')] = 0;
        v[int('C')] = 1;
        v[int('G')] = 2;
        v[int('T')] = 3;
    }
};
inline constexpr BaseCodeTable kBaseCodeTable{};
// 0-3 for upper-case A, C, G, T; 4 for every other byte.
inline constexpr const uint8_t* baseCode = kBaseCodeTable.v;

struct Consensus {
    int32_t offset = 0;  // window position where cigar begins
    int32_t score = 0;
    std::vector<uint32_t> cigar;
    std::string sequence;  // the whole window with the indel applied
};

// "Consensus(offset:sequence:cigar:score)".
std::string consensusDebugString(const Consensus& c);

// The window with the record's REF (refLen bases at recordStart) replaced by
// alt. Throws RuntimeError when alt is as long as REF.
void createConsensus(const std::string& window, Locus windowStart, Locus recordStart, int refLen, const char* alt,
                     Consensus& out);
// The window with the read's one indel applied; false when the read has none
// or several, inserts a base other than A/C/G/T or leaves the window.
bool createConsensusFromRead(const std::string& window, Locus windowStart, const AlignedRead& read, Consensus& out);

// Moves the only indel of in as far left as the bases allow.
void leftAlignIndel(const std::vector<uint32_t>& in, const char* reference, int referenceLength,
                    const char* sequence, int referenceIndex, int sequenceIndex, std::vector<uint32_t>& out);

// Quality sum of the read's mismatches against seq (starting at seqStart)
// with the read shifted by offset; stops early above limit. Bases beyond
// seq's end cost 99 each.
int mismatchQualSum(const Read& read, const std::string& seq, Locus seqStart, int clipStart, int clipEnd, int offset,
                    int limit);
// Quality sum of the read's aligned bases that differ from the window.
int alignedMismatchQualSum(const Read& read, const std::string& window, Locus windowStart);
// The best shift of the read inside the consensus sequence and its score.
void findBestOffset(const std::string& consensus, Locus windowStart, const AlignedRead& read, int& offset,
                    int& score);

// The consensus with the lowest total score (null without any); readIdx and
// offsets get the reads that accepted it and their starts in it.
Consensus* findBestConsensus(const std::string& window, Locus windowStart, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int>& readIdx,
                             std::vector<int>& offsets);
// The same, cut into tasks of about chunkSize read-consensus pairs on the
// context's pool.
Consensus* findBestConsensusPooled(const AlgoContext& ctx, const std::string& window, Locus windowStart,
                                   const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                   std::vector<int>& readIdx, std::vector<int>& offsets, int chunkSize);
// Scores consensuses [first, end), storing accepting reads' starts in the
// offset matrix (consensus-major) and lowering bestScore.
void findBestConChunk(const std::string& window, Locus windowStart, const std::vector<AlignedRead*>& reads,
                      std::vector<Consensus>& consensuses, std::vector<int>& offsetMatrix, int first, int end,
                      std::atomic<int>& bestScore);

}  // namespace realign
