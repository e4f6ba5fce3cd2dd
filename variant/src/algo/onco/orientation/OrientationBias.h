// The OrientationBias algo: counts, per three-base reference context, the
// tumor sites without alt reads, with one alt read (by its read orientation)
// and with more, then fits the read-orientation prior model and writes its
// prior table. Sharded runs write a partial file instead; a merge run
// (passthru mode) combines those and fits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/orientation/OrientationModel.h"

class Read;

class OrientationBias : public Algo {
public:
    class Engine;
    class Result;

    OrientationBias(const AlgoContext& ctx, int argc, char** argv);
    ~OrientationBias() override;

    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return !mergeMode_; }

    std::string prefix, output, refHistogramPath, altHistogramPath, altTablePath;
    bool altTableTemporary = false;
    std::unique_ptr<AlgoReadCache> readCache;
    int32_t read_flag_mask = 0x360704;
    static constexpr int32_t kFixedFlagBits = 0x360204;
    int32_t min_median_map_qual = 50;
    int32_t min_base_qual = 20;
    int32_t max_depth = 200;
    int32_t min_map_qual = 20;
    int32_t trim_itr_errors = 1;
    float max_indel_ratio = 0.01f;
    std::string tumor_sample;
    orientation::HistogramSet refHistograms, altHistograms;
    // Read-group sample index -> 1 for the tumor sample.
    std::vector<uint8_t> tumorSamples;

private:
    void parseOptions(int argc, char** argv);
    void addReadFilter(const char* filter, const char* key, int value);
    bool mergeMode_ = false;
    std::vector<std::string> partials_;
    FILE* altTable_ = nullptr;
    std::string altTableFile_;  // where the alt table is written: staged or scratch
};

class OrientationBias::Result : public Algo::Result {
public:
    size_t size() const override;
    orientation::HistogramSet ref, alt;
    std::vector<orientation::ContextSite> rows;
};

class OrientationBias::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, OrientationBias& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Per-site counts of one window.
    struct Site {
        int32_t base[4];
        int32_t f1r2[4];
        int32_t indel;
        int32_t mapqs;  // entries of the site in the mapping-quality list
    };
    void countRead(const Read& r, Locus begin, Locus end);
    void classifySites();
    // The site of a reference position, or -1 outside the window.
    int64_t siteOf(Locus p) const {
        const int64_t i = int64_t(p) - (firstSite_ ? 1 : int64_t(begin_));
        return i >= 0 && i < int64_t(sites_.size()) ? i : -1;
    }
    void addMapq(int64_t site, uint8_t mapq) {
        ++sites_[size_t(site)].mapqs;
        mapqEntries_.push_back(uint64_t(site) << 8 | mapq);
    }

    OrientationBias& ob_;
    std::unique_ptr<AlgoReadCache> reads_;
    Locus reached_ = 0;
    Locus begin_ = 0;
    bool firstSite_ = false;  // the window begins at 0: site i is position i + 1
    std::vector<char> ref_;
    std::list<Read*> fetched_;
    std::vector<Site> sites_;
    std::vector<uint64_t> mapqEntries_;  // site << 8 | MAPQ, in counting order
    std::vector<uint32_t> mapqStart_;
    std::vector<uint8_t> mapqSorted_;
    orientation::HistogramSet refCounts_, altCounts_;
    std::vector<orientation::ContextSite> rows_;
};
