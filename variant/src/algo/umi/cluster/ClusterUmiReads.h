// Clustering of the reads of one duplicate-candidate locus into read-pair and
// single-read clusters, by coordinates or by base similarity, and the edit
// distances they use.
#pragma once

#include <cstddef>
#include <vector>

#include "algo/umi/cluster/ReadCluster.h"

class BAMRead;
class Read;
class ReadFileHeader;
class UMIParam;

// A clustering strategy. Stateless: concurrent calls may share one object.
class ClusterUmiReads {
public:
    // param is borrowed and must outlive the strategy.
    explicit ClusterUmiReads(const UMIParam* param) : param_(param) {}
    virtual ~ClusterUmiReads() {}
    // Clears both arrays and fills them; reads is reordered.
    virtual void cluster(const ReadFileHeader& header, std::vector<BAMRead*>& reads, PairedReadClusterArray& pairs,
                         SingleReadClusterArray& singles) const = 0;

protected:
    const UMIParam* param_;
};

// Pairs and single reads by contig, unclipped 5' positions, strands and, for
// duplex libraries, the source molecule's strand.
class ClusterUmiReadsByCoord : public ClusterUmiReads {
public:
    // Takes the process-wide rev_1640 switch.
    explicit ClusterUmiReadsByCoord(const UMIParam* param);
    // rangeUnset: what rev_1640 would say.
    ClusterUmiReadsByCoord(const UMIParam* param, bool rangeUnset) : ClusterUmiReads(param), rangeUnset_(rangeUnset) {}
    void cluster(const ReadFileHeader& header, std::vector<BAMRead*>& reads, PairedReadClusterArray& pairs,
                 SingleReadClusterArray& singles) const override;

private:
    bool rangeUnset_;
};

// Pairs and single reads of equal lengths, single-linked by the Hamming
// distance of their bases within the group window.
class ClusterUmiReadsSimple : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    void cluster(const ReadFileHeader& header, std::vector<BAMRead*>& reads, PairedReadClusterArray& pairs,
                 SingleReadClusterArray& singles) const override;
};

// Levenshtein distance; transpositions 1 also counts a swap of two adjacent
// characters as one edit (restricted transposition).
size_t edit_distance(const char* a, const char* b, size_t lenA, size_t lenB, int transpositions);
// edit_distance of the two reads' bases, without transpositions.
size_t read_edit_distance(const Read* a, const Read* b);
// Edit distance with a traceback preferring more matches, then larger sums of
// the matched qualities (quals may be null). matched gets the positions of a
// aligned to equal bases of b, ascending.
size_t edit_distance_traceback(const char* a, const char* b, const char* qualA, const char* qualB, size_t lenA,
                               size_t lenB, std::vector<int>& matched);
