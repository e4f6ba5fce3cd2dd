// Helpers shared by the consensus of single-read and of paired-read clusters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "algo/umi/cluster/BarcodeGroups.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/Locus.h"

class BAMRead;
class ConsensusStat;
class Read;
struct StrandLikelihoods;
namespace UMI_MODEL {
class UMIErrorModel;
}

namespace umiconsensus {

// A kind of cluster is batched above this many reads (pairs count once).
constexpr size_t kConsensusBatchLimit = 2000;

// Environment switches, read once per process.
struct EnvSwitches {
    bool skipGroupIndex = false;
    bool debugTagMatch = false;
    bool skipOverlapConsensus = false;
    bool debugLocalRealign = false;
};
const EnvSwitches& envSwitches();

bool inWindow(int64_t p, Locus begin, Locus end);
// Sets a text tag; a tag name not of two letters is skipped.
void setTextTag(bam1_t* b, const std::string& tag, const std::string& value);
void eraseTag(bam1_t* b, const char tag[2]);
// A new record of the read; the caller frees it.
bam1_t* readToRecord(const Read* r);
// printf into a 1024-byte line appended to text.
void addLine(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Counts the barcode corrections whose read lies in [statBegin, end).
void countCorrections(const ReadAndEdList& records, Locus statBegin, Locus end, ConsensusStat& stat);
// The strand class of a duplex read: the last digit of its UMI tag, -1
// without one.
int strandClass(const BAMRead* r, const std::string& tag);
// The duplex models for two reads, read class 0, applied in place.
void applyDuplexModels(const UMI_MODEL::UMIErrorModel* baseModel, const UMI_MODEL::UMIErrorModel* indelModel,
                       StrandLikelihoods& s);
// The consensus counters of from added to the duplex counters of to.
void addDuplexCounts(const ConsensusStat& from, ConsensusStat& to);

// Records of one group, freed unless released.
struct RecordList {
    std::deque<bam1_t*> recs;
    RecordList() = default;
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    ~RecordList() { clear(); }
    void clear() {
        for (bam1_t* b : recs) bam1_destroy(b);
        recs.clear();
    }
};

}  // namespace umiconsensus
