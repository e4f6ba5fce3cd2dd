// Barcode models: split a duplicate cluster into UMI groups by the barcode in
// the reads' UMI tag, with optional correction of barcode errors by matching
// groups against each other or against a design list.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/umi/cluster/BarcodeGroups.h"
#include "algo/umi/cluster/ReadCluster.h"
#include "readdata/filters/BarcodeDistance.h"

class Read;
class thread_coop;

// Exact grouping by tag value; no correction.
class BarcodeECCModelBase {
public:
    explicit BarcodeECCModelBase(std::string tagName) : tagName(std::move(tagName)) {}
    virtual ~BarcodeECCModelBase() {}
    BarcodeECCModelBase(const BarcodeECCModelBase&) = delete;
    BarcodeECCModelBase& operator=(const BarcodeECCModelBase&) = delete;

    virtual void reset() {}
    virtual const char* correct(const char* value) const { return value; }
    virtual const char* correctDual(const char* value, char* /*buffer*/) const { return value; }
    virtual void bucketPairedByTag(const PairedReadCluster& cluster, TagGroupTable<ReadPairEntry>& table,
                                   PairedReadCluster& untagged, SmallStringStore& store) const;
    virtual void bucketSingleByTag(const SingleReadCluster& cluster, TagGroupTable<BAMRead*>& table,
                                   SingleReadCluster& untagged, SmallStringStore& store) const;
    // Appends the cluster's UMI groups to groups and, when records is not
    // null, the correction records. pool may be null.
    virtual void groupPairedCluster(const PairedReadCluster& cluster, PairedReadClusterArray& groups,
                                    ReadAndEdList* records, thread_coop* pool) const;
    virtual void groupSingleCluster(const SingleReadCluster& cluster, SingleReadClusterArray& groups,
                                    ReadAndEdList* records, thread_coop* pool) const;
    // Decides, once, whether values carry a strand suffix "-d" from the first
    // tagged read; throws RuntimeError for a bad suffix.
    virtual void checkTagFormat(const std::list<Read*>& reads, const std::string& algoName);

    // Suffixed values; -1 (not yet known) counts as plain.
    bool suffixed() const { return tagFormat.load(std::memory_order_acquire) > 0; }

    std::string tagName;
    // -1 not yet determined, 0 plain, 1 suffixed.
    std::atomic<int> tagFormat{-1};

protected:
    template <class Cluster, class Entry>
    void bucketByTag(const Cluster& cluster, TagGroupTable<Entry>& table, Cluster& untagged,
                     SmallStringStore& store) const;
};

// The tunables of the matching strategies, read once per process.
struct BarcodeMatchTuning {
    int klen = 15;
    int w = 5;
    long grpsize = 500;
    long stepsize = 50000;
    long segStepsize = 1000;
    // From the environment now; RuntimeError names a bad variable and value.
    static BarcodeMatchTuning fromEnvironment();
    // fromEnvironment at first use, kept for the process.
    static const BarcodeMatchTuning& process();
};

// Exact grouping, then correction of small groups into near larger ones.
class BarcodeECCModelByMatch : public BarcodeECCModelBase {
public:
    // Loads the distance settings and the process's tunables (which may
    // throw RuntimeError for a bad environment value).
    BarcodeECCModelByMatch(std::string tagName, int eccDist, int levDist, int mode);

    void reset() override;
    const char* correct(const char* value) const override;
    const char* correctDual(const char* value, char* buffer) const override;
    void groupPairedCluster(const PairedReadCluster& cluster, PairedReadClusterArray& groups,
                            ReadAndEdList* records, thread_coop* pool) const override;
    void groupSingleCluster(const SingleReadCluster& cluster, SingleReadClusterArray& groups,
                            ReadAndEdList* records, thread_coop* pool) const override;

    int eccDist;
    int levDist;
    int indelSwitch = 1;
    int mode;
    BarcodeDistance distance;
    // Borrowed; must outlive this model.
    const BarcodeECCModelBase* inner = nullptr;
    BarcodeMatchTuning tuning;

private:
    template <class Cluster, class Entry>
    void groupWithCorrection(const Cluster& cluster, std::deque<Cluster>& groups, ReadAndEdList* records,
                             thread_coop* pool) const;
};

// Correction against a design list of expected barcodes.
class BarcodeECCModelWithDesign : public BarcodeECCModelBase {
public:
    using BarcodeECCModelBase::BarcodeECCModelBase;
    const char* correct(const char* value) const override;
    const char* correctDual(const char* value, char* buffer) const override;

    // Maps every barcode and its single-symbol variants to the barcode;
    // refuses (false) a list whose closest pair is below distance 2.
    bool buildDesignTable(const std::vector<std::string>& barcodes);
    // counts ascending by count; keeps the barcodes above the largest jump
    // of the square-rooted counts.
    bool selectDesignBarcodes(const std::vector<std::pair<long, std::string>>& counts);

private:
    SmallStringStore store_{1 << 20};
    std::unordered_map<BarcodeKey, const char*, BarcodeKeyHash> design_;
};

// Barcode counts of a design list file.
struct DesignListCounts {
    SmallStringStore store{1 << 16};
    std::unordered_map<BarcodeKey, long, BarcodeKeyHash> counts;
};

// Reads a (gzipped) design list: one barcode of exactly length characters a
// line, '#' lines skipped. False, with a message, for an unreadable file or a
// line of another length.
bool loadDesignList(const std::string& path, DesignListCounts& counts, int length);
