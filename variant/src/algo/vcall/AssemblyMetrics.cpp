/*
 * Counts assemblies in fixed-size histograms, merges the counts of several objects bucket by
 * bucket and prints them. Values past a histogram's end land in its last bucket. The histograms
 * carry no lock of their own: addAssemblyShared takes the one process-wide mutex, while add, print
 * and addAssembly leave exclusion to the caller.
 */
#include "algo/vcall/AssemblyMetrics.h"

#include <algorithm>

void AssemblyMetrics::add(const AssemblyMetrics& o) {
    auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

void AssemblyMetrics::print(FILE* out) const {
    auto buckets = [out](const std::vector<int64_t>& h) {
        long total = 0;
        for (int64_t v : h) {
            fprintf(out, "%ld\t", long(v));
            total += long(v);
        }
        return total;
    };
    fprintf(out, "hist_org_hcnt : \n");
    long t = buckets(hist_org_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", t);
    t = buckets(hist_unmatched_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", t);
    fprintf(out, "hist_hcnt : \n");
    t = buckets(hist_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", t);
    t = buckets(hist_poor_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", t);
}

void AssemblyMetrics::addAssembly(size_t haplotypes, int64_t unmatched, int64_t sequences) {
    hist_org_hcnt[std::min<size_t>(haplotypes, hist_org_hcnt.size() - 1)] += 1;
    if (sequences <= 0) return;
    // Integer division rounds down: 2 of 3 sequences unmatched gives bucket 66, and bucket 100
    // needs every sequence unmatched.
    const int64_t bucket = std::max<int64_t>(0, 100 * unmatched / sequences);
    hist_unmatched_read_ratio[size_t(std::min<int64_t>(bucket, int64_t(hist_unmatched_read_ratio.size()) - 1))] += 1;
}

std::mutex& assemblyMetricsMutex() {
    static std::mutex m;
    return m;
}

// The mutex is not recursive, so a caller that already holds it must use addAssembly instead.
void AssemblyMetrics::addAssemblyShared(size_t haplotypes, int64_t unmatched, int64_t sequences) {
    std::lock_guard<std::mutex> lock(assemblyMetricsMutex());
    addAssembly(haplotypes, unmatched, sequences);
}
