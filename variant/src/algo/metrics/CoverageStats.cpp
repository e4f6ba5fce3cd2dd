/*
 * Groups read groups into partitions by chosen attributes, bins depths, and computes the report
 * figures from the bin counts. PartitionNames numbers attribute values, PartitionKeys joins read
 * groups whose keys agree under a mask, and DepthHistogram maps a depth to its bin. CoverageStats
 * keeps counts per partition and adds up through merge, after which the formulas read them. The
 * stats hold plain pointers to a histogram, so it must be built first and outlive them.
 */
#include "algo/metrics/CoverageStats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/TextUtil.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

struct Attribute {
    const char* word;
    const char* tag;
};
// Row f belongs to bit 1 << f of a mask and to ids[f] of a key, so this order, attributeValue and
// PartitionBit must change together.
const Attribute kAttributes[kPartitionFields] = {
    {"sample", nullptr}, {"readgroup", "rg"}, {"library", "lb"}, {"platform", "pl"}, {"center", "cn"},
};

const char* attributeValue(const ReadGroup& rg, int field) {
    switch (field) {
        case 0: return rg.sample;
        case 1: return rg.id;
        case 2: return rg.library;
        case 3: return rg.platform;
        default: return rg.center;
    }
}

void addCounts(std::vector<int64_t>& into, const std::vector<int64_t>& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

}  // namespace

// Words become bits, so "sample,library" and "library,sample" both give 1 | 4 = 5, held once in
// the set. An error return leaves masks untouched.
int parsePartitionValue(const char* value, std::set<int>& masks) {
    std::vector<std::string> words;
    splitString(value ? value : "", ",", words);
    if (words.empty()) return -1;  // an empty value names no partition
    int mask = 0;
    for (const std::string& w : words) {
        int bit = 0;
        for (int f = 0; f < kPartitionFields; ++f)
            if (w == kAttributes[f].word) bit = 1 << f;
        if (!bit) return -1;
        mask |= bit;
    }
    if ((mask & PARTITION_READGROUP) && (mask & ~PARTITION_READGROUP)) return -2;
    masks.insert(mask);
    return 0;
}

std::string partitionName(int mask) {
    std::string name;
    for (int f = 0; f < kPartitionFields; ++f) {
        if (!(mask & (1 << f))) continue;
        if (!name.empty()) name += '_';
        name += kAttributes[f].word;
    }
    return name;
}

// Keys that differ only outside the mask are equivalent and share one map entry; with mask 0 that
// holds for every key. A missing attribute (-1) sorts first.
bool MaskedKeyLess::operator()(const PartitionKey& a, const PartitionKey& b) const {
    for (int f = 0; f < kPartitionFields; ++f) {
        if (!(mask & (1 << f)) || a.ids[f] == b.ids[f]) continue;
        return a.ids[f] < b.ids[f];
    }
    return false;
}

void PartitionNames::build(const std::vector<ReadGroup>& readGroups) {
    std::map<std::string, int32_t> index[kPartitionFields];
    for (auto& n : names) n.clear();
    keys.assign(readGroups.size(), PartitionKey());
    for (size_t g = 0; g < readGroups.size(); ++g) {
        for (int f = 0; f < kPartitionFields; ++f) {
            const char* v = attributeValue(readGroups[g], f);
            if (!v) continue;
            // An existing entry keeps its id; the current size becomes the id just for a new
            // value. Samples A, B, A get 0, 1, 0.
            auto ins = index[f].emplace(v, int32_t(names[f].size()));
            if (ins.second) names[f].push_back(v);
            keys[g].ids[f] = ins.first->second;
        }
    }
}

std::string PartitionNames::label(const PartitionKey& key, int mask) const {
    auto value = [&](int f) -> std::string {
        const int32_t id = key.ids[f];
        return id < 0 || size_t(id) >= names[f].size() ? "null" : names[f][size_t(id)];
    };
    // The sample is written even when mask lacks its bit, so mask 4 can give "S1_lb_L1".
    std::string out = value(0);
    for (int f = 1; f < kPartitionFields; ++f) {
        if (!(mask & (1 << f))) continue;
        out += '_';
        out += kAttributes[f].tag;
        out += '_';
        out += value(f);
    }
    return out;
}

PartitionKeys::PartitionKeys(int mask, const std::vector<PartitionKey>& readGroupKeys) : mask(mask) {
    // The first read group showing a value stands for it.
    std::map<PartitionKey, size_t, MaskedKeyLess> first(MaskedKeyLess{mask});
    for (size_t g = 0; g < readGroupKeys.size(); ++g) first.emplace(readGroupKeys[g], g);
    keys.reserve(first.size());
    for (const auto& e : first) keys.push_back(e.first);
    keyOfReadGroup.resize(readGroupKeys.size());
    const MaskedKeyLess less{mask};
    // The map used the same comparator, so keys is sorted for this search, and each read group
    // finds the key equivalent to its own. Sample ids 0, 1, 0 under mask 1 give two keys and
    // indexes 0, 1, 0.
    for (size_t g = 0; g < readGroupKeys.size(); ++g)
        keyOfReadGroup[g] = int32_t(std::lower_bound(keys.begin(), keys.end(), readGroupKeys[g], less) - keys.begin());
}

// ------------------------------------------------------------------ bins

bool DepthHistogram::build(int low, int high, int& binCount, bool logScale) {
    bounds_.clear();
    table_.clear();
    high_ = high;
    if (logScale) {
        bounds_.push_back(0);
        if (low == 0) low = 1;
        bounds_.push_back(low);
        // Low 1, high 10001 and 4 bins give step 1 and bounds 0, 1, 2, 11, 101, 10001.
        const double step = std::log10(double(high - low)) / double(binCount);
        if (binCount > 1) {
            int prev = low;
            for (int j = 1; j <= binCount - 1; ++j) {
                int v = low + int(std::trunc(std::pow(10.0, double(j - 1) * step)));
                // Truncation can repeat a bound at small depths, and this keeps the bounds rising.
                // With low 1, high 11 and 10 bins, j = 2 gives 2 again and is raised to 3.
                v = std::max(v, prev + 1);
                bounds_.push_back(v);
                prev = v;
            }
        }
        bounds_.push_back(high);
    } else {
        const int diff = high - low;
        double step = double(diff) / double(binCount);
        if (step < 1) {
            binCount = diff;
            if (diff < 0) return false;
            step = 1;
        } else if (binCount < 0) {
            return false;
        }
        // Low 0, high 10 and 5 bins give 0, 2, 4, 6, 8, 10. When low is above 0, the 0 put in
        // front gives the depths below low a bin.
        for (int i = 0; i <= binCount; ++i) bounds_.push_back(low + int(std::rint(double(i) * step)));
        if (low > 0) bounds_.insert(bounds_.begin(), 0);
    }
    if (bounds_.empty() || bounds_[0] != 0) return false;
    const size_t nbins = bounds_.size();
    // Bin j - 1 takes depths from bounds_[j - 1] up to but not including bounds_[j]; the entry
    // pushed after the loop opens the last bin at the last bound.
    for (size_t j = 1; j < nbins; ++j)
        for (int d = bounds_[j - 1]; d < bounds_[j]; ++d) table_.push_back(int32_t(j - 1));
    table_.push_back(int32_t(nbins - 1));
    return true;
}

// ------------------------------------------------------------------ aggregate

KeyStatsMap& CoverageStats::partition(int mask) {
    // operator[] would create the map with mask 0, under which all keys collapse into one, so the
    // comparator is passed explicitly.
    return perKey.try_emplace(mask, KeyStatsMap(MaskedKeyLess{mask})).first->second;
}

void CoverageStats::merge(const CoverageStats& other) {
    loci += other.loci;
    depthSum += other.depthSum;
    for (const auto& p : other.perKey) {
        KeyStatsMap& mine = partition(p.first);
        for (const auto& k : p.second) {
            KeyDepthStats& s = mine[k.first];
            const KeyDepthStats& o = k.second;
            // An entry without counts takes over the other's counts, loci and histogram pointer,
            // while a filled one is added to bin by bin.
            if (s.counts.empty()) {
                s.counts = o.counts;
                s.loci = o.loci;
                s.histogram = o.histogram;
            } else {
                addCounts(s.counts, o.counts);
                s.loci += o.loci;
            }
            s.depthSum += o.depthSum;
        }
    }
    for (const auto& p : other.keyCounts) {
        std::vector<KeyCountHistogram>& rows = keyCounts[p.first];
        if (rows.size() < p.second.size()) rows.resize(p.second.size());
        for (size_t n = 0; n < p.second.size(); ++n) {
            KeyCountHistogram& r = rows[n];
            const KeyCountHistogram& o = p.second[n];
            if (r.counts.empty()) {
                r.counts = o.counts;
                r.histogram = o.histogram;
            } else {
                addCounts(r.counts, o.counts);
            }
            r.total += o.total;
        }
    }
}

size_t CoverageStats::byteSize() const {
    size_t bytes = sizeof(*this);
    for (const auto& p : perKey)
        for (const auto& k : p.second) bytes += 96 + 8 * k.second.counts.size();
    for (const auto& p : keyCounts)
        for (const auto& r : p.second) bytes += sizeof(r) + 8 * r.counts.size();
    return bytes;
}

// ------------------------------------------------------------------ formulas

std::string granularQuantile(const KeyDepthStats& s, double q) {
    if (!s.histogram) return "1";
    const std::vector<int>& b = s.histogram->bounds();
    // Bounds 0, 1, 2, 11 with counts 2, 3, 5, 0 and q = 0.5 give w = 5, reached in bin 1, so the
    // result is bound 2. In the last bin there is no next bound and the ">" form is used.
    const double w = q * double(s.loci);
    size_t k = 1;
    if (w > 0) {
        k = s.counts.size() + 1;
        int64_t sum = 0;
        for (size_t j = 0; j < s.counts.size(); ++j) {
            sum += s.counts[j];
            if (double(sum) >= w) {
                k = j + 1;
                break;
            }
        }
    }
    if (k < b.size()) return std::to_string(b[k]);
    return ">" + std::to_string(s.histogram->high());
}

double percentAbove(const KeyDepthStats& s, const DepthHistogram& histogram, int threshold) {
    if (s.loci == 0) return 1e-12;
    // Whole bins are summed, so the threshold acts as the lower bound of its bin: with bounds 0,
    // 10, 20, a threshold of 15 counts depths from 10 up.
    const size_t u = size_t(histogram.bin(threshold));
    int64_t above = 0;
    for (size_t i = u; i < s.counts.size(); ++i) above += s.counts[i];
    return 100.0 * double(above) / double(s.loci) + 1e-12;
}

double meanDepth(int64_t depthSum, int64_t loci) {
    if (depthSum == 0) return 0;
    return double(depthSum) / double(loci) + 1e-12;
}

// Unlike granularQuantile, this returns the lower bound of the bin reached: bounds 0, 1, 2, 11
// with counts 2, 3, 5, 0 give 1. No loci give bound 0.
int intervalMedian(const KeyDepthStats& s, const DepthHistogram& histogram) {
    const double w = double(s.loci) * 0.5;
    size_t k = 0;
    if (w > 0) {
        k = s.counts.size();
        int64_t sum = 0;
        for (size_t j = 0; j < s.counts.size(); ++j) {
            sum += s.counts[j];
            if (double(sum) >= w) {
                k = j;
                break;
            }
        }
    }
    const std::vector<int>& b = histogram.bounds();
    return k < b.size() ? b[k] : histogram.high();
}

std::vector<int64_t> reverseCumulative(const std::vector<int64_t>& v) {
    std::vector<int64_t> r(v.size(), 0);
    int64_t sum = 0;
    for (size_t i = v.size(); i-- > 0;) {
        sum += v[i];
        r[i] = sum;
    }
    return r;
}

void addRankedValues(std::vector<KeyCountHistogram>& matrix, size_t rows, const DepthHistogram& histogram,
                     int64_t* values, size_t n) {
    if (matrix.empty()) {
        matrix.resize(rows);
        for (KeyCountHistogram& r : matrix) {
            r.counts.assign(histogram.bins(), 0);
            r.histogram = &histogram;
        }
    }
    // Values 3, 9, 5 with two rows put 9 in row 0 and 5 in row 1; the 3 has no row and is dropped.
    std::sort(values, values + n, std::greater<int64_t>());
    for (size_t i = 0; i < n && i < matrix.size(); ++i) {
        KeyCountHistogram& r = matrix[i];
        const size_t b = size_t(histogram.bin(values[i]));
        if (b >= r.counts.size()) r.counts.resize(b + 1, 0);
        ++r.counts[b];
        ++r.total;
    }
}
