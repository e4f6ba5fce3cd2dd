// Repeat-length error model of UMI families: how often reads show each number
// of units of a short tandem repeat, with the PairHMM indel caps that
// reproduce those frequencies; its text files; and the repeat counts of
// training loci it is trained from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/model/ErrorModelParam.h"
#include "algo/umi/train/UmiBigDataBuilder.h"
#include "algo/umi/model/UmiBranchTreeModel.h"

class ClusterUmiReads;
class FAHandle;
class Read;
class ReadFileHeader;
class UMIParam;
class thread_coop;

namespace UMI_MODEL {

// Bits 0-7 repeat count, 8-11 unit length, 12-31 the first ten unit bases
// (two bits each, A C G T = 0 1 2 3).
typedef uint32_t RepeatKey;

// Key of (unit, count); 0 for a base other than A, C, G, T, a unit of more
// than 15 bases or a count above 255. Bases past the tenth do not fit and
// are dropped.
RepeatKey encodeRepeatKey(const char* unit, size_t len, uint32_t count);
inline RepeatKey encodeRepeatKey(const std::string& unit, uint32_t count) {
    return encodeRepeatKey(unit.data(), unit.size(), count);
}
// The unit of a key; bases past the tenth read as 'A'.
std::string decodeRepeatUnit(RepeatKey key);
inline uint32_t repeatKeyCount(RepeatKey key) { return key & 0xffu; }
inline uint32_t repeatKeyUnitLength(RepeatKey key) { return (key >> 8) & 0xfu; }
inline RepeatKey repeatUnitKey(RepeatKey key) { return key & ~0xffu; }

struct RepeatContextRates {
    int32_t insQualCap = 0;
    int32_t delQualCap = 0;
    std::vector<double> rates;  // log10 frequency of k units; 0.0 no value
};

struct RepeatCounters {
    std::vector<uint32_t> counters;  // reads that showed k units
};
typedef std::map<RepeatKey, RepeatCounters> RepeatCountMap;

// The repeat-count file: one line per entry, its non-zero counters.
void writeRepeatCounts(const RepeatCountMap& counts, FILE* out);
// Reads a repeat-count file into counts; throws RuntimeError when it cannot
// be opened.
void readRepeatCounts(const std::string& path, RepeatCountMap& counts);
// Starting PairHMM caps of a repeat of n units of a unit of L bases from the
// pooled counters w (R reads in the training window): a moment estimate of
// the insertion and deletion rates, 45 and 45 when it does not settle.
void repeatStartCaps(const std::vector<double>& w, uint32_t n, size_t L, double R, int& ins, int& del);

class UMIRepeatErrorModel {
public:
    explicit UMIRepeatErrorModel(const ErrorModelParam* params);
    // Reads a repeat-count file and trains on it; throws RuntimeError when
    // the file cannot be opened.
    UMIRepeatErrorModel(const ErrorModelParam* params, const std::string& countsPath);

    // The model file; the caller opens and closes the one saved. load throws
    // RuntimeError naming the file when it cannot be opened or read.
    bool save(FILE* out) const;
    bool load(const std::string& path);

    void train(const RepeatCountMap& counts);
    // Loci whose most frequent count is the reference count, with a clearly
    // smaller runner-up next to it.
    void selectTrainingLoci(const RepeatCountMap& in, RepeatCountMap& out) const;
    // lookup = contexts extended to 50 units with every empty cell filled.
    void buildLookup();

    const ErrorModelParam* params;
    std::map<RepeatKey, RepeatContextRates> contexts;
    std::map<RepeatKey, RepeatContextRates> lookup;
};

// Key of the repeat starting at a position, 0 where none starts.
struct RepeatCount {
    RepeatKey key = 0;
    void reset() { key = 0; }
    RepeatCount& operator+=(const RepeatCount&) { return *this; }
};

// Reference bases of [start, start + bases.size()).
struct RefWindow {
    uint32_t start = 0;
    std::vector<char> bases;
};

// Unit counts that the reads of UMI groups show at the repeats of training
// intervals, per repeat context.
class LocusRepeatCount : public LocusStatWithIterval<RepeatCount> {
public:
    LocusRepeatCount(const std::vector<TidInterval>& intervals, const ErrorModelParam* settings);
    ~LocusRepeatCount() override = default;
    void reset() override;

    // Fetches the windows and marks the repeat starts; the number of bases
    // fetched, or -1 at the first failed fetch (failedInterval then names it).
    int initFromReference(FAHandle* reference);
    // initFromReference that throws RuntimeError naming the interval whose
    // bases could not be fetched.
    void loadReference(FAHandle* reference);
    // initFromReference with the bases copied from the window of source
    // that holds each interval's start; an interval whose window source
    // does not hold whole gets none.
    void initFromWindows(const LocusRepeatCount& source);
    void accumGroup(const std::vector<Read*>& reads);
    const char* findWindow(int32_t contig, uint32_t pos, uint32_t* start, uint32_t* end) const;
    LocusRepeatCount& operator+=(const LocusRepeatCount& other);
    void dumpCounts(FILE* out) const;

    const ErrorModelParam* settings;
    std::map<TidInterval, RefWindow> windows;
    std::map<std::pair<int32_t, uint32_t>, RefWindow*> windowIndex;
    RepeatCountMap counts;
    std::string failedInterval;

private:
    // Marks the repeat starts of interval iv from its window w.
    void markRepeats(const TidInterval& iv, const RefWindow& w, std::vector<RepeatCount>& recs) const;
    void indexWindows();
    // Scratch of accumGroup, kept between groups.
    std::vector<uint32_t> events;
    std::vector<uint32_t> histogram;
    std::vector<std::string> contigNames;
};

// Repeat counts from chunk files: each chunk's families (every single
// cluster and each mate side of a pair cluster whose first read is mapped;
// mates are never combined) are measured by a pool of shared accumulators.
class UMIRepeatErrorModelBigDataBuilder {
public:
    // param is borrowed and must outlive the builder.
    explicit UMIRepeatErrorModelBigDataBuilder(const UMIParam* param) : param(param) {}
    virtual ~UMIRepeatErrorModelBigDataBuilder() {}

    // Runs one chunk file through the pipeline, its counts added into the
    // accumulators and its reads into the two counters.
    void processChunkFile(const ClusterUmiReads* clusterer, const MultiChunkFileInfo& file,
                          Queue<LocusRepeatCount>* accumulators, thread_coop* pool, int maxInFlight,
                          unsigned long& nReads, unsigned long& nActive);
    // One datum per family of groups appended to out.
    void handleOneChunk(const UMIParam& param, const ClusterUmiReads* clusterer, const ReadFileHeader& header,
                        UmiReadGroupList* groups, UmiDatumList* out, unsigned long& nReads,
                        unsigned long& nActive) const;
    // Counts the datums in batches of at least 2000 reads, each on a borrowed
    // accumulator, then frees the datums and the groups' reads.
    void accumData(UmiReadGroupList* groups, UmiDatumList* data, thread_coop* pool) const;

    const UMIParam* param;
    // The shared accumulators of the file being processed; null otherwise.
    Queue<LocusRepeatCount>* accumulators = nullptr;
};

// processChunkFile of a builder over param: one pool task per chunk file.
void collectChunkFileRepeatCounts(const UMIParam& param, const ClusterUmiReads* clusterer,
                                  const MultiChunkFileInfo& file, Queue<LocusRepeatCount>& accumulators,
                                  thread_coop* pool, int maxInFlight, unsigned long& nReads, unsigned long& nActive);

// Trains a repeat-length model from the chunk files (on pool, else one after
// the other here) over param's training intervals and the reference; writes
// the merged counts to repeat_detail and the model to repeat_model when they
// are set. Throws InvalidArgument without a reference (before any file is
// opened) and RuntimeError when an output file fails. The model borrows
// param's error-model block.
void trainRepeatErrorModel(const UMIParam& param, const ClusterUmiReads* clusterer,
                           std::unique_ptr<UMIRepeatErrorModel>* out, const std::vector<MultiChunkFileInfo>& files,
                           const std::string& referencePath, thread_coop* pool);

}  // namespace UMI_MODEL
