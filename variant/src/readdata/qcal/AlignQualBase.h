// The base-quality calibration model: per read-group key one flat table of
// counters (observations and fixed-point errors) for the events mismatch,
// insertion and deletion, broken down by reported quality, context and
// cycle; the covariate routines shared with the applier; counting of reads
// with BAQ-spread errors; and the table files (text and binary partial).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;

// One counter cell. Errors are the error count times 2^24, rounded at each
// addition, so that sums are exact and independent of order.
struct QCalDataUnit {
    double reported = 0.0;
    double empirical = -1.0;
    int64_t observations = 0;
    int64_t errors = 0;
};

constexpr double kQCalErrorScale = 16777216.0;  // 2^24
constexpr int kQCalQualities = 94;              // quality indexes 0..93 have cells
constexpr int kQCalEvents = 3;                  // M, I, D
extern const char kQCalEventLetters[];          // "MID"
extern const char kQCalBaseLetters[];           // "ACGT"

// Base index: A 0, C 1, G 2, T 3 (either case; '*' counts as A), else 4.
extern const uint8_t* const kQCalBaseIndex;

// Largest context length the tables accept: 4^k contexts per quality.
constexpr int kQCalMaxContext = 8;
// Bases below this quality are not counted.
constexpr int kQCalMinQualityCounted = 6;
// Largest cycle range a table may declare.
constexpr int kQCalMaxCycleValue = 1000000;

struct RecalArguments {
    int32_t max_quality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    int8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    int8_t insertions_default_quality = 45;
    int8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double global_prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_recal_quality = 6;
    int32_t use_table_quantization = 0;
    int8_t context_tail_quality = 2;

    // The binary form of the partial table; read replaces the covariates.
    // read is false on a short read.
    void write(std::ostream& out) const;
    bool read(std::istream& in);
    // One "name<TAB>value" row of the text table's Arguments section (a
    // writable copy of the line); where names the file and line in messages.
    // False to abort the load.
    bool parseRow(const char* line, const std::string& where);
    // Empty when the geometry fields are usable, else what is wrong.
    std::string checkGeometry() const;
};

// Bayesian estimate of the empirical quality (0..60, at most cap) from
// observations and fixed-point errors with a prior quality.
double empiricalQuality(int64_t observations, double cap, double prior, int64_t errors);

// Greedy quantization of a quality histogram into levels intervals; qualities
// up to bound merge for free. out[q] is the quantized quality of q.
void quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int bound, int maxQuality,
                       std::vector<uint8_t>& out);

class AlignQualBase {
public:
    struct KeyRecord {
        int32_t platform = -1;
        std::string key;
    };

    AlignQualBase();
    // The per-thread copy: no tables, the main model's cycle range, keys and
    // name lists.
    explicit AlignQualBase(const AlignQualBase& main);
    AlignQualBase& operator=(const AlignQualBase&) = delete;
    ~AlignQualBase();

    // ---- read groups and keys
    // Registers a read group of the input header (pl not null).
    void getRGId(const char* id, const char* pu, const char* pl);
    // The key index of a read group, -1 when its key is not registered.
    int32_t getRGId(const char* id, const char* pu, const char* pl) const;
    // The const lookup, callable on a model that is not const.
    int32_t getRGIdConst(const char* id, const char* pu, const char* pl) const { return getRGId(id, pu, pl); }
    int32_t registerKey(const std::string& key, int32_t platform);
    void addReadGroupName(const char* id, const char* pu, int32_t platform);
    // Platform id of pl; prints the unsupported-platform warning and gives
    // -1 for no match and for SOLiD.
    int32_t getPlatformId(const char* pl);
    int32_t findPlatformId(const char* pl) const;
    int32_t findKeyIndex(const char* name, const char* pu, bool asKey) const;

    size_t keyCount() const { return keys_.size(); }
    const KeyRecord& keyRecord(size_t i) const { return keys_[i]; }
    const std::map<std::string, std::vector<std::string>>& nameLists() const { return names_; }
    const QCalDataUnit* table(size_t i) const { return i < tables_.size() ? tables_[i].get() : nullptr; }

    // ---- geometry
    void setMaxCycleValue(int max);
    int maxCycleValue() const { return args.maximum_cycle_value; }
    int cycleCount() const { return cycleCount_; }        // N = 2 max + 1
    size_t datumsPerKey() const { return partSize_[0] + partSize_[1] + partSize_[2]; }
    size_t partOffset(int event) const;
    size_t partSize(int event) const { return partSize_[event]; }
    int contextSize(int event) const { return event == 0 ? args.mismatches_context_size : args.indels_context_size; }
    // Cell indexes inside one event's part.
    static size_t qualityCell(int q) { return size_t(1 + q); }
    size_t contextCell(int event, int context, int q) const;
    size_t cycleCell(int event, int cycle, int q) const;

    // Four rows of max entries: cycles 1..max, max..1, -1..-max, -max..-1,
    // each stored as cycle + max (2 max + 1 when outside the range).
    static void buildCycleTable(int max, std::vector<int32_t>& out);
    // Context value of every base (invalid outside [spanStart, spanStart +
    // spanLen) and where the k-base window holds a non-base or leaves the
    // span).
    static void contextCovariates(int len, int k, int32_t* out, int32_t invalid, const uint8_t* bases,
                                  int spanStart, int spanLen, bool reverse);
    // Cycle values (shifted by +max, invalid = 2 max + 1) for M events and,
    // with the four-base cushions, for I and D events (outId may be null).
    // Throws InvalidArgument for a read longer than max and for a platform
    // without a cycle rule.
    static void cycleCovariates(const uint8_t* bases, int len, int platform, bool second, bool reverse,
                                const int32_t* cycleTable, int max, int32_t* outM, int32_t* outId);

    // ---- merging
    // Adds (or moves) the key tables of other into this model; other keeps
    // empty slots.
    void mergeTables(std::vector<std::unique_ptr<QCalDataUnit[]>>& other);
    void mergeModel(AlignQualBase& other) { mergeTables(other.tables_); }

    // ---- counting
    struct Prepared {
        Locus windowStart = 0;  // BAQ reference window
        Locus windowEnd = 0;
        Locus firstAligned = 0;
        Locus alignedEnd = 0;   // end of the last event on the reference
        int64_t baqEnd = 0;     // BAQ window end before clamping to the contig
        int readStart = 0;      // first counted read base
        int readLength = 0;     // counted read bases
        int eventCount = 0;
        bool leadClip = false;
        bool trailClip = false;
        bool unusable = false;
    };
    // The counted part of the read and its events (kept in the model's
    // scratch until the next call).
    Prepared prepareRead(const Read& read, Locus contigLength);
    // Counts reads [first, last): the reference buffer holds position S -
    // offset at its first byte; known holds [start, end) pairs relative to S.
    void updateReads(Locus S, Locus L, int offset, const char* reference, const std::vector<int32_t>& known,
                     Read* const* first, Read* const* last, int maxEvents, Locus contigLength,
                     const std::vector<int32_t>& readGroupMap);
    // BAQ of query (bases as letters) against ref: per query base the state
    // (ref offset * 4 + 0 match / 1 insertion) and quality. False when no
    // alignment could be made.
    bool hmmGlocal(const uint8_t* ref, int refLength, const uint8_t* query, int queryLength,
                   const uint8_t* quals, int32_t* state, uint8_t* baq);

    // ---- table files
    // Writes the text table, or the binary partial table. Nothing for an
    // empty path. Throws on failure.
    void writeTable(const std::string& path, bool binary);
    // Reads a partial table into this model's arguments, geometry, keys and
    // name lists; the key tables in out (null slots for keys without one).
    // False after printing why: a cut file, trailing data, or a part whose
    // geometry or runDigest differs from the tables read before it.
    bool readPartialTable(const char* path, std::vector<std::unique_ptr<QCalDataUnit[]>>& out);

    RecalArguments args;
    // Identifies the run's input (see readHeaderDigest) in partial tables.
    unsigned runDigest = 0;

private:
    void computeGeometry();
    QCalDataUnit* tableOf(int32_t key);
    // ref holds reference position R0 at its first byte.
    void countRead(const Read& read, const Prepared& prep, const uint8_t* ref, Locus R0, Locus contigLength,
                   int32_t key, int32_t platform);
    bool computeBaqErrors(const Prepared& prep, const uint8_t* ref, Locus R0, Locus contigLength,
                          const uint8_t* bases, const uint8_t* quals, int n);
    void markKnownSites(const Prepared& prep, Locus readStart, Locus readEnd, Locus S,
                        const std::vector<int32_t>& known);
    int mapRefToRead(Locus pos, const Prepared& prep) const;
    void accumulate(QCalDataUnit* part, int event, int n, const uint8_t* qualIndex, const int32_t* context,
                    const int32_t* cycle, const double* errors);
    void writeText(const std::string& path);
    void writeBinary(const std::string& path);

    // geometry
    int cycleCount_ = 0;
    size_t partSize_[3] = {0, 0, 0};
    std::string firstPartial_;  // the first partial table read, "" before
    std::vector<int32_t> cycleTable_;

    // registry
    std::map<std::string, int32_t> keyIndex_;
    std::vector<KeyRecord> keys_;
    std::vector<std::unique_ptr<QCalDataUnit[]>> tables_;
    std::map<std::string, std::vector<std::string>> names_;
    std::map<std::string, int32_t> platforms_;

    // counting scratch, grown on demand
    std::vector<int32_t> events_;  // kind, length pairs
    std::vector<int32_t> indicators_[3];
    std::vector<double> fracErrors_[3];
    std::vector<int32_t> states_;
    std::vector<uint8_t> baq_;
    std::vector<uint8_t> delta_;
    std::vector<uint8_t> knownFlags_;
    std::vector<uint8_t> skip_;
    std::vector<int32_t> context_;
    std::vector<int32_t> cycleM_;
    std::vector<int32_t> cycleId_;
    std::vector<uint8_t> qualIndex_;
    std::vector<uint8_t> refCodes_;
    std::vector<uint8_t> queryCodes_;
    std::vector<double> matrix_;
};

// Event kinds of the counting walk.
enum : int32_t { kQCalMatch = 0, kQCalIns = 1, kQCalDel = 2, kQCalClip = 4 };
