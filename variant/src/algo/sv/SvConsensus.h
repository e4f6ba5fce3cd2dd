// Consensus building of the long-read SV caller: read windows (AlignedClip)
// aligned to a consensus haplotype, clusters of windows, the column-wise
// majority vote that rebuilds a consensus, and the k-mer score that places a
// window seen at only one edge.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/sv/LongReadSv.h"
#include "readdata/reads/ReadClip.h"

class thread_coop;

// A, C, G, T, N, D (either case) -> 0..5; every other byte -> 78.
uint8_t svBaseCode(uint8_t c);
// One read window ready for consensus building.
struct AlignedClip {
    ReadClip rc;  // read, soff, eoff (stored-base offsets), sloc, eloc
    bool reversed = false;   // used reverse-complemented
    bool two_sided = false;  // cut between two seen ends
    bool weighted = false;   // counts twice in weighted allele depths
    std::string rc_seq;      // reverse complement cache
    // Alignment to the consensus.
    Cigar cigar;
    int anchor_start = 0;
    int anchor_end = 0;
    int nMatch = 0;
    int nMismatch = 0;
    int nGap = 0;
    int nExt = 0;
    int maxGap = 0;
    // Left unaligned, every count 0: no alignment of the window could pass
    // the match test (alignToConsensus with a match test).
    bool unmatchable = false;

    // The window's bases (reverse-complemented when reversed); (null, 0)
    // when eoff < soff.
    std::pair<const char*, int> getSeq();
};

typedef std::pair<std::string, std::vector<AlignedClip>> SvConsensusCluster;

// Realigns clip to consensus (match 1, mismatch -4, open -6, extend -1;
// strategy true: global overhangs, false: clipped) and counts matches,
// mismatches and gaps. A clip without bases keeps its alignment. With
// matchTest (and not verbose), the alignment serves only clipMatchesSpan:
// where a bound shows that no alignment could pass it, the clip is left
// unaligned and marked unmatchable instead.
void alignToConsensus(const std::string& consensus, AlignedClip& clip, bool verbose, bool strategy,
                      const LongReadSV::Param* matchTest = nullptr);
// alignToConsensus for every clip, as tasks of pool when it is given and not
// verbose (each clip is aligned on its own, so the results are the same;
// verbose text keeps its order on the calling thread).
void alignAllToConsensus(const std::string& consensus, std::vector<AlignedClip>& clips, bool verbose,
                         bool strategy, thread_coop* pool, const LongReadSV::Param* matchTest = nullptr);
// Whether an aligned clip matches the `span` consensus bases it is aligned
// to: gaps of at most max_clip_gap, matches of at least min_identity of the
// span and of the clip.
bool clipMatchesSpan(const AlignedClip& clip, int span, const LongReadSV::Param& param);
// Whether an aligned clip matches a consensus of length consensusLength.
bool clipMatches(const AlignedClip& clip, int consensusLength, const LongReadSV::Param& param);
// What an alignment of altLen bases to a consensus of consensusLen that
// passes clipMatchesSpan (global: spanning the whole consensus) obeys: its
// score under p is floor or more, counting as matches the pairs p scores as
// matches (INT64_MIN: p gives no such bound), and at most `edits` edits turn
// the window into the consensus bases it spans (its clipped bases taken as
// inserted). None can pass when edits < 0.
struct MatchBounds {
    int64_t floor;
    int64_t edits;
};
MatchBounds matchBounds(int consensusLen, int altLen, bool global, const SMITHWATERMAN::Parameters& p,
                        const LongReadSV::Param& param);
// Greedy clustering: each cluster is seeded by the first remaining clip and
// takes every remaining clip that matches its seed.
void clusterConsensus(std::vector<AlignedClip>& clips, std::vector<SvConsensusCluster>& clusters,
                      const LongReadSV::Param& param, bool verbose, thread_coop* pool = nullptr);
// Clustering by the size change (window length - regionLength) of each clip;
// a cluster's consensus is the bases of a clip of its median size.
void clusterConsensusByDist(int regionLength, std::vector<AlignedClip>& clips,
                            std::vector<SvConsensusCluster>& clusters, const LongReadSV::Param& param,
                            bool verbose);
// The majority vote over the aligned clips, column by column (ties to the
// byte-wise smaller allele; uncovered columns keep their base); true when the
// consensus changed. contigs (optional) names the contig in debug text.
// Up to `rounds` rounds of round(consensus), each of which aligns to the
// consensus, rebuilds it and returns whether it changed; stops at the first
// that leaves it unchanged. A round depends on its consensus alone, so with
// `remember` one met before repeats the rounds since (none of which left it
// unchanged): the consensus the last round would leave is taken from them
// without running them (the alignments the rounds leave serve only the
// next round).
template <class Round>
void refineConsensus(std::string& consensus, int rounds, bool remember, Round round) {
    std::vector<std::string> seen;  // the consensus each round started from
    for (int r = 0; r < rounds; ++r) {
        if (remember) {
            for (size_t q = 0; q < seen.size(); ++q) {
                if (seen[q] != consensus) continue;
                const size_t period = size_t(r) - q;
                consensus = seen[q + (size_t(rounds) - q) % period];
                return;
            }
            seen.push_back(consensus);
        }
        if (!round(r)) return;
    }
}

bool updateConsensus(SvConsensusCluster& cluster, std::vector<AlignedClip>& clips, bool debug,
                     const SvContigTable* contigs = nullptr);
// Aligns every clip of the cluster, then rebuilds its consensus once.
bool alignAndUpdateConsensus(SvConsensusCluster& cluster, const LongReadSV::Param& param,
                             thread_coop* pool = nullptr);

// K-mer code of s[0..k) (bytes unsigned, base 33, modulo 2^64).
uint64_t svKmerCode(const char* s, int k);
// Codes of every k-mer of each consensus (none for one shorter than k).
std::vector<std::vector<uint64_t>> consensusKmers(const std::vector<SvConsensusCluster>& clusters, int k);
// Fraction of the window's k-mers in kmers (sorted codes); 0 for a window
// shorter than k or than half of minConsensus.
double kmerScore(const char* seq, int n, const std::vector<uint64_t>& kmers, int k, int minConsensus);
// The cluster a dangling window goes to: the best score when it beats the
// second best by more than 0.001; -1 otherwise. top and runnerUp, when
// given, receive the best index and the second-best score.
int bestKmerCluster(const std::vector<double>& scores, int* top = nullptr, double* runnerUp = nullptr);
