// The vocabulary of the depth-of-coverage algo: partitions of the read groups
// (by sample, read group, library, platform, center), the keys of partition
// values, the depth bins and the statistics aggregate that engines fill per
// shard and the algo adds up per interval, per run and per gene.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class ReadGroup;

// Partition attribute bits, in the order of the key fields.
enum PartitionBit : int {
    PARTITION_SAMPLE = 1,
    PARTITION_READGROUP = 2,
    PARTITION_LIBRARY = 4,
    PARTITION_PLATFORM = 8,
    PARTITION_CENTER = 16,
};
constexpr int kPartitionFields = 5;

// Adds one comma-separated partition value (attribute words) to masks: 0, -1
// for a word that is no attribute word, -2 when readgroup is combined with
// another attribute.
int parsePartitionValue(const char* value, std::set<int>& masks);
// The attribute words of mask joined with "_" ("" for 0).
std::string partitionName(int mask);

// Dense ids of a read group's attributes, in bit order (sample, read group,
// library, platform, center); -1 for an attribute the read group lacks.
struct PartitionKey {
    int32_t ids[kPartitionFields] = {-1, -1, -1, -1, -1};
};

// Keys compared field by field in bit order, skipping the fields outside mask.
struct MaskedKeyLess {
    int mask = 0;
    bool operator()(const PartitionKey& a, const PartitionKey& b) const;
};

// The attribute values of the read groups, numbered in order of first
// appearance, and the key of every read group.
struct PartitionNames {
    std::vector<std::string> names[kPartitionFields];
    std::vector<PartitionKey> keys;  // per read group, in header order

    void build(const std::vector<ReadGroup>& readGroups);
    // The sample name (or "null"), then "_<tag>_<value>" per masked bit
    // above the sample.
    std::string label(const PartitionKey& key, int mask) const;
};

// The keys of one partition in masked order, each the key of the first read
// group showing its value, and the key index of every read group.
struct PartitionKeys {
    int mask = 0;
    std::vector<PartitionKey> keys;
    std::vector<int32_t> keyOfReadGroup;

    PartitionKeys(int mask, const std::vector<PartitionKey>& readGroupKeys);
};

// Depth bins: lower bounds from 0 and a depth-to-bin table.
class DepthHistogram {
public:
    // Bounds and table from the option values; false when the values leave
    // no usable bins (the caller checks high > low >= 0 and bins >= 1).
    // Linear bins with fewer depths than bins lower binCount to the depths.
    bool build(int low, int high, int& binCount, bool logScale);

    int bin(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth < high_ && size_t(depth) < table_.size()) return table_[size_t(depth)];
        return int(bounds_.size()) - 1;
    }
    const std::vector<int>& bounds() const { return bounds_; }
    size_t bins() const { return bounds_.size(); }
    int high() const { return high_; }

private:
    std::vector<int> bounds_;
    std::vector<int32_t> table_;
    int high_ = 0;
};

// The depth statistics of one partition value over a set of loci.
struct KeyDepthStats {
    std::vector<int64_t> counts;                 // per bin, empty until filled
    int64_t loci = 0;
    const DepthHistogram* histogram = nullptr;   // the algo's, null when never filled
    int64_t depthSum = 0;
};

// One row of a key-count matrix.
struct KeyCountHistogram {
    std::vector<int64_t> counts;
    int64_t total = 0;
    const DepthHistogram* histogram = nullptr;
};

typedef std::map<PartitionKey, KeyDepthStats, MaskedKeyLess> KeyStatsMap;

struct CoverageStats {
    int64_t loci = 0;
    int64_t depthSum = 0;
    std::map<int, KeyStatsMap> perKey;                          // partition mask -> key -> stats
    std::map<int, std::vector<KeyCountHistogram>> keyCounts;    // partition mask -> rows

    // The partition's key map, created empty.
    KeyStatsMap& partition(int mask);
    void merge(const CoverageStats& other);
    // Bytes held, for the merger's memory budget.
    size_t byteSize() const;
};

// The report formulas over one key's statistics.
// Granular quantile q: "1" without histogram, else the bound after the bin
// holding the quantile, or ">high".
std::string granularQuantile(const KeyDepthStats& stats, double q);
// Percent of loci with depth >= threshold (1e-12 with no loci).
double percentAbove(const KeyDepthStats& stats, const DepthHistogram& histogram, int threshold);
// Depth sum / loci + 1e-12, 0 when the sum is 0.
double meanDepth(int64_t depthSum, int64_t loci);
// The depth bound at the interval median (the bin where the running count
// first reaches half the loci).
int intervalMedian(const KeyDepthStats& stats, const DepthHistogram& histogram);
// r[i] = v[i] + ... + v[last].
std::vector<int64_t> reverseCumulative(const std::vector<int64_t>& v);
// Adds one to the rows of matrix (created with rows rows of nbins zeros when
// empty) at the bins of values in descending order: row n counts the
// (n + 1)-th largest. values is reordered.
void addRankedValues(std::vector<KeyCountHistogram>& matrix, size_t rows, const DepthHistogram& histogram,
                     int64_t* values, size_t n);
