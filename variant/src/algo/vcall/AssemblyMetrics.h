// The four assembly histograms of the haplotype callers; region assembly
// and scoring fill an engine's copy, the algo sums the shards'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

struct AssemblyMetrics {
    std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101);
    std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101);

    void add(const AssemblyMetrics& other);
    void print(FILE* out) const;
    // One k-mer assembly: its haplotype count (128 and more in the last
    // bucket) and, when there were read sequences, the percentage of them
    // found in no haplotype.
    void addAssembly(size_t haplotypes, int64_t unmatched, int64_t sequences);
    // addAssembly under assemblyMetricsMutex, for the pool assemblies that
    // share one engine's histograms.
    void addAssemblyShared(size_t haplotypes, int64_t unmatched, int64_t sequences);
};

// Guards the engines' histograms, which pool assemblies update together.
std::mutex& assemblyMetricsMutex();
