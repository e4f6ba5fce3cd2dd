// The consensus record of one UMI group (the reads of one molecule, or of one
// strand of it): a lone read passed through with recalibrated qualities, a
// position-by-position consensus of reads that share one alignment, or an
// event consensus that first agrees on the group's alignment; and the
// consensus of read pairs, over both mates or per mate.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/consensus/UmiConsensusQuals.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/bam/BamRecord.h"

class ConsensusStat;
class Read;
class UMIParam;

namespace UMI_MODEL {
class UMIErrorModel;
class BaseErrorModel;
class IndelErrorModel;
class SimpleBaseErrorModelWithLookupTable;
}  // namespace UMI_MODEL

// The likelihoods of one strand consensus, the input of a duplex consensus:
// four base likelihoods (A, C, G, T) and the indel-class likelihoods per
// position.
struct StrandLikelihoods {
    std::vector<double> base;
    std::vector<double> indel;
};

// Whether a soft-clipped end of a consensus is re-called: u reads clipped on
// that side, agree of them with the consensus's clip length, fewer than half.
inline bool softclip_side_needs_consensus(int clip, int u, int agree) {
    return clip > 0 && u >= 2 && agree < (u + 1) / 2;
}

// Records appended to an output deque belong to the receiver (bam1_destroy).
typedef std::deque<bam1_t*> ConsensusRecords;

class UMIConsensusCaller {
public:
    // settings (finalized) and the model tables (either may be null) are
    // borrowed and must outlive the caller.
    UMIConsensusCaller(const UMIParam& settings, const UMI_MODEL::UMIErrorModel* baseModels,
                       const UMI_MODEL::UMIErrorModel* indelModels);
    virtual ~UMIConsensusCaller();
    UMIConsensusCaller(const UMIConsensusCaller&) = delete;
    UMIConsensusCaller& operator=(const UMIConsensusCaller&) = delete;

    // Appends at most one record; returns how many. priors, when given, holds
    // per read (or null) its likelihoods as a strand consensus.
    virtual int consensusGroup(const std::string& name, const int64_t region[2], ReadArray& reads,
                               const std::vector<StrandLikelihoods*>* priors, ConsensusRecords& out,
                               ConsensusStat& stat, StrandLikelihoods* strandOut) const;
    // overlapMode < 0: one consensus over both mates when a pair overlaps on
    // opposite strands; > 0 always; 0 one per mate.
    virtual int consensusPairs(const std::string& name, const int64_t region[2],
                               const std::vector<std::pair<Read*, Read*>>& pairs, int overlapMode,
                               ConsensusRecords& out, ConsensusStat& stat,
                               std::vector<StrandLikelihoods>* strandOuts) const;

    const UMI_MODEL::BaseErrorModel* baseModelFor(int n, int readClass) const;
    const UMI_MODEL::IndelErrorModel* indelModelFor(int n, int readClass) const;
    const ConsensusQualitySettings& qualities() const { return quals_; }

private:
    int singleRead(const std::string& name, const Read& t, int n, int cls, ConsensusRecords& out,
                   StrandLikelihoods* strandOut) const;
    int simpleConsensus(const std::string& name, const ReadArray& reads, ConsensusRecords& out, ConsensusStat& stat,
                        StrandLikelihoods* strandOut) const;
    // Re-calls the soft-clipped ends of the record just appended from the
    // reads' clipped bases aligned to them; position, CIGAR and tags stay.
    void softClipConsensus(const std::string& name, const int64_t region[2], const ReadArray& reads,
                           ConsensusRecords& out, ConsensusStat& stat) const;
    int eventConsensus(const std::string& name, const int64_t region[2], const ReadArray& reads,
                       const std::vector<StrandLikelihoods*>* priors, ConsensusRecords& out, ConsensusStat& stat,
                       StrandLikelihoods* strandOut) const;

    const UMIParam* settings_;
    const UMI_MODEL::UMIErrorModel* baseModels_;
    const UMI_MODEL::UMIErrorModel* indelModels_;
    ConsensusQualitySettings quals_;
    BQLookupMap tables_;
    std::unique_ptr<UMI_MODEL::SimpleBaseErrorModelWithLookupTable> defaultModel_;
};
