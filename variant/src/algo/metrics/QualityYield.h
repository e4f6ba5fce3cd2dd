// Read and base totals with their PF shares, Q20 and Q30 bases and the
// Q20-equivalent yield, as one row.
#pragma once

#include <cstdint>

#include "algo/metrics/ReadMetrics.h"

// Both default to false, so secondary (0x100) and supplementary (0x800) records are skipped unless
// asked for.
struct QualityYieldSettings {
    bool includeSecondary = false;
    bool includeSupplementary = false;
};

class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldSettings* settings) : settings(settings) {}
    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void clear() override;
    void finish() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

private:
    // Not owned: the settings must outlive the metric.
    const QualityYieldSettings* settings;
    // readLength is worked out in finish, and merge leaves it alone. The others are running sums,
    // and a new one has to be added to merge as well.
    int64_t totalReads = 0, pfReads = 0, readLength = 0, totalBases = 0, pfBases = 0;
    int64_t q20Bases = 0, pfQ20Bases = 0, q30Bases = 0, pfQ30Bases = 0;
    // Plain quality sums until finish.
    int64_t q20EquivalentYield = 0, pfQ20EquivalentYield = 0;
};

class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(const AlgoContext& ctx, int argc, char** argv);

protected:
    void parseOption(const char* option, const char* value) override;

private:
    // parseOption fills these during setup, before the constructor hands them to the builder.
    QualityYieldSettings settings;
};
