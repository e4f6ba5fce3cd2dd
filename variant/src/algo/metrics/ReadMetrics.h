// The per-read metrics framework: an algo owns one output table file, a list
// of metric factories and the merged metric of each; its engine hands every
// read of a shard once to a fresh metric of every factory, and the shard
// metrics are merged in genome order and written at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/genome/Locus.h"

struct OptionSpec;
class Read;

// One accumulator. A metric keeps a pointer to the settings of its factory.
class ReadMetrics {
public:
    virtual ~ReadMetrics() {}
    // Counts one read; refBases holds the reference of [refStart,
    // refStart + size), NUL where none is known.
    virtual void handleRead(const Read& read, const std::string& refBases, Locus refStart) = 0;
    // Counts one read knowing its mate (null when not at hand). Only asked
    // of metrics whose usesMate() is true.
    virtual void handleReadPair(const Read& read, const Read* mate, const std::string& refBases, Locus refStart) {
        handleRead(read, refBases, refStart);
    }
    virtual bool usesMate() const { return false; }
    // Adds a metric of the same class; another class throws std::bad_cast.
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void clear() = 0;
    virtual void finish() {}
    virtual int getNType() const { return 1; }
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
    virtual int64_t getReadCount() const = 0;
};

class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() {}
    virtual std::unique_ptr<ReadMetrics> create() const = 0;
};

typedef std::vector<std::unique_ptr<ReadMetrics>> MetricsList;

// The factory of metric M that holds its settings S.
template <class M, class S>
class SettingsMetricBuilder : public ReadMetricsFactory {
public:
    explicit SettingsMetricBuilder(const S& settings) : settings(settings) {}
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<M>(&settings); }
    const S& getSettings() const { return settings; }

private:
    S settings;
};

// The median of a histogram of (key, count) in ascending key order: 0 when
// empty, the key of a single count, else the mean of the keys where the
// running count first reaches ceil(n / 2) and n / 2 + 1.
template <class Key, class Iter>
double histogramMedian(Iter begin, Iter end) {
    int64_t n = 0;
    for (Iter it = begin; it != end; ++it) n += it->second;
    if (n == 0) return 0;
    const int64_t lowRank = n / 2 + (n % 2);
    const int64_t highRank = n / 2 + 1;
    bool haveLow = false;
    Key low = Key(), high = Key();
    int64_t sum = 0;
    for (Iter it = begin; it != end; ++it) {
        if (it->second == 0) continue;
        sum += it->second;
        if (n == 1) return double(it->first);
        if (!haveLow && sum >= lowRank) {
            low = it->first;
            haveLow = true;
        }
        if (sum >= highRank) {
            high = it->first;
            break;
        }
    }
    return (double(low) + double(high)) * 0.5;
}

// The class of metrics merged into this one: other's class must be T.
template <class T>
const T& sameMetric(const ReadMetrics& other) {
    return dynamic_cast<const T&>(other);
}

// printf into a string (the tables' number formats).
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The header line of a metrics table: "#QuorvaneCommandLine: ", the driver's
// command line, " --algo" and " " with each argument; quoteEmpty writes an
// empty argument as ''.
// An option value of exactly "true" or "false"; anything else throws
// InvalidArgument "<algo>: set true or false for argument <option>".
bool parseTrueFalse(const std::string& algo, const char* option, const char* value);

// Option-value errors of the metrics algos, each an InvalidArgument:
// "<algo>: Invalid <option> value <value>.\n" for a text that is no number,
// "<algo>: <option> value <value> is <requirement>.\n" for one out of range.
[[noreturn]] void throwMetricsInvalidValue(const std::string& algo, const char* option, const char* value);
[[noreturn]] void throwMetricsValueRequirement(const std::string& algo, const char* option, const char* value,
                                               const std::string& requirement);
// A whole base-10 integer in [lo, hi]; anything else throws as above
// ("out of range [lo, hi]").
int metricsIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi);
// A double filling the whole text, NaN refused: "Invalid" for anything else;
// outside [lo, hi] the requirement text is given.
double metricsDoubleOption(const std::string& algo, const char* option, const char* value, double lo, double hi,
                         const std::string& requirement);

std::string metricsHeaderLine(const AlgoContext& ctx, int argc, char** argv, bool quoteEmpty);

// Where a window's reads start to count: a read counts in the window where it
// starts; one that starts before its interval counts in the first window of
// the first interval it overlaps, unless the interval before on the contig
// already holds its start.
Locus metricsKeepFrom(const Shard& shard, Locus begin);

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~ReadMetricsAlgo() override;

    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return false; }

    // Reads with any of these flag bits are never fetched: the malformed bit.
    static const uint32_t kReadFlagMask = 0x20000;

    const std::vector<std::unique_ptr<ReadMetricsFactory>>& getFactories() const { return factories; }
    const MetricsList& getMetrics() const { return metrics; }

protected:
    // The shared construction steps over the option table (null-name row
    // last). In help mode prints usagePrefix and usageTail (the prefix names
    // the algo twice) and the option help and returns false. Otherwise builds
    // the header line, hands each option to parseOption (unknownOption for
    // anything getopt reports but a long option), checks the output argument,
    // the reference and the read input, opens the output and writes the
    // header; returns true.
    bool setup(const OptionSpec* options, int argc, char** argv, const char* usageTail, bool quoteEmpty,
               const char* usagePrefix = kUsagePrefix);
    static constexpr const char* kUsagePrefix =
        "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s ";
    // Default: unknownOption(0).
    virtual void parseOption(const char* option, const char* value);
    // Default: "<name>: unknown option".
    virtual void unknownOption(int code);
    // Appends a factory and its merged metric.
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);

    std::string outputPath;
    std::string stagedPath;
    FILE* outputFile = nullptr;
    MetricsList metrics;
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    MetricsList metrics;
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ReadMetricsAlgo& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;

protected:
    // Hands each read of reads to every metric, with the reference of
    // [keepFrom, maxEnd).
    virtual void processReads(const std::list<Read*>& reads, Locus keepFrom, Locus end, Locus maxEnd);
    const Read* mateOf(const Read* read) const;

    ReadMetricsAlgo& owner;
    MetricsList metrics;
    bool wantMates = false;
    // The mates paired within the current batch, as (read, mate) sorted by read.
    std::vector<std::pair<const Read*, const Read*>> mateTable;
    std::list<Read*> reads;
    std::list<Read*> scratch;
    std::list<Read*> pairs;
    std::string refBases;
};
