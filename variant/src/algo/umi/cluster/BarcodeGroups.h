// The pieces of barcode grouping: the byte arena, the table of reads by
// barcode, the barcode groups under correction, their correction records, and
// the distance and merge rules every matching strategy shares.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/filters/BarcodeDistance.h"

class BAMRead;
class BarcodeECCModelByMatch;

// Arena of byte blocks; copies live until clear() or destruction.
class SmallStringStore {
public:
    explicit SmallStringStore(int blockSize) : blockSize_(blockSize) {}
    virtual ~SmallStringStore() {}
    SmallStringStore(const SmallStringStore&) = delete;
    SmallStringStore& operator=(const SmallStringStore&) = delete;
    // Copies n bytes and returns the copy's address.
    char* store(const void* bytes, size_t n);
    // Takes back the last n bytes stored when they are in the current block.
    void giveBack(size_t n);
    void clear();
    // Moves other's blocks here; other ends empty.
    void splice(SmallStringStore& other);
    size_t blockCount() const { return blocks_.size(); }

private:
    std::deque<std::unique_ptr<char[]>> blocks_;
    char* current_ = nullptr;
    int blockSize_;
    int used_ = 0;
};

// A barcode as bytes that live elsewhere.
struct BarcodeKey {
    const char* bytes;
    int length;
    bool operator==(const BarcodeKey& o) const;
};

struct BarcodeKeyHash {
    // h = h x 131 + byte over unsigned bytes.
    size_t operator()(const BarcodeKey& k) const;
};

template <class Entry>
using TagGroupTable = std::unordered_map<BarcodeKey, std::vector<Entry>, BarcodeKeyHash>;

typedef std::pair<BAMRead*, BAMRead*> ReadPairEntry;

// One barcode group under correction.
class GroupItem {
public:
    virtual ~GroupItem() {}
    virtual const BAMRead* firstRead() const = 0;
    virtual bool empty() const = 0;
    virtual int entries() const = 0;
    // Appends the reads of the first entry (one or both mates).
    virtual void firstEntryReads(std::vector<const BAMRead*>& out) const = 0;
    // Moves every entry to the end of dst's (same kind).
    virtual void moveEntriesTo(GroupItem& dst) = 0;

    int count = 0;
    int size = 0;
    const char* tag = nullptr;
    size_t tagLen = 0;
    const uint8_t* packed = nullptr;
    long packedBytes = 0;
    uint64_t segmentKey = 0;
    uint64_t segmentWord = 0;
    int hasN = 0;
    int minEd = INT_MAX;
    int minEdCount = 0;
    BaseCounts baseCounts;
    std::vector<std::pair<uint64_t, int>> minimizers;
};

template <class Entry>
class GroupItemOf : public GroupItem {
public:
    // reads: the table entry's vector, which outlives the item.
    explicit GroupItemOf(std::vector<Entry>* reads) : reads(reads) {}
    const BAMRead* firstRead() const override;
    bool empty() const override { return reads->empty(); }
    int entries() const override { return int(reads->size()); }
    void firstEntryReads(std::vector<const BAMRead*>& out) const override;
    void moveEntriesTo(GroupItem& dst) override;
    std::vector<Entry>* reads;
};

typedef GroupItemOf<ReadPairEntry> GroupItemPaired;
typedef GroupItemOf<BAMRead*> GroupItemSingle;

// One correction record.
struct ReadAndEd {
    const BAMRead* read = nullptr;
    int ed = 0;
    int fromSize = 0;
    int toSize = 0;
    int minEd = INT_MAX;
    int minEdCount = 0;
    char message[240] = {0};
};

typedef std::deque<ReadAndEd> ReadAndEdList;

struct CorrectTarget {
    GroupItem* target;
    int ed;
};

// Merges decided by a matching pass, by query.
class CorrectMap {
public:
    // Keeps the smaller distance; on a tie the target later in item order.
    void insert(GroupItem* query, GroupItem* target, int ed);
    // Moves every entry of other here by the insert rule.
    void absorb(CorrectMap& other);
    bool empty() const { return map_.empty(); }
    size_t size() const { return map_.size(); }
    const std::map<GroupItem*, CorrectTarget>& entries() const { return map_; }

private:
    std::map<GroupItem*, CorrectTarget> map_;
};

// The item order: segment key, count, tag bytes, then the shorter tag.
bool itemPrecedes(const GroupItem* a, const GroupItem* b);

// Distance of query a to candidate b under the model's settings.
int itemDistance(const BarcodeECCModelByMatch& model, const GroupItem& a, const GroupItem& b);

// The best-candidate rule for one query; feed candidates in scan order.
class BestCandidate {
public:
    BestCandidate(const BarcodeECCModelByMatch& model, GroupItem& query, bool skipEmpty)
        : model_(model), query_(query), skipEmpty_(skipEmpty) {}
    // False when the scan should stop.
    bool consider(GroupItem* c);
    // The chosen candidate when within the model's ECC distance, else null.
    GroupItem* chosen() const;
    int best() const { return best_; }
    // The candidate chosen so far, whatever its distance.
    GroupItem* leading() const { return chosen_; }

private:
    const BarcodeECCModelByMatch& model_;
    GroupItem& query_;
    bool skipEmpty_;
    GroupItem* chosen_ = nullptr;
    int best_ = INT_MAX;
};

// Moves src's entries into dst and records the merge; n is the number of
// items of the pass (for the debug line).
void mergeItem(GroupItem& src, GroupItem& dst, int ed, ReadAndEdList* records, int n);
// Merges every query into its target, queries in item order.
void applyCorrections(const CorrectMap& map, ReadAndEdList* records, int n);

// 2-bit encoding of an item's barcode into store (bases per word 8, 16 or 32).
void encodeItem(GroupItem& item, int basesPerWord, SmallStringStore& store);
