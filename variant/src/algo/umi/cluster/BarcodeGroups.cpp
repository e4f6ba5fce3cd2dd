/*
 * Holds the pieces that barcode correction is built from: storage for barcode bytes, the groups
 * being corrected, distances between them and the merging itself. encodeItem prepares a group,
 * itemDistance compares two, BestCandidate or CorrectMap keeps the best target, and mergeItem
 * moves the entries over. Applying a whole map depends on the order given by itemPrecedes.
 */
#include "algo/umi/cluster/BarcodeGroups.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "algo/umi/cluster/BarcodeECCModel.h"
#include "base/Settings.h"
#include "readdata/reads/Read.h"

// Hands out consecutive bytes of the current block, without alignment or an added terminating
// zero. A request that doesn't fit starts a new block, larger than usual if n demands it, and the
// rest of the old one stays unused. Returned pointers hold until clear or destruction.
char* SmallStringStore::store(const void* bytes, size_t n) {
    if (!current_ || used_ + int64_t(n) > blockSize_) {
        const size_t size = std::max(size_t(blockSize_), n);
        blocks_.emplace_back(new char[size]);
        current_ = blocks_.back().get();
        used_ = 0;
    }
    char* at = current_ + used_;
    if (n) memcpy(at, bytes, n);
    used_ += int(n);
    return at;
}

// Only the bytes of the latest store call may be given back; otherwise the next call overwrites
// data in use.
void SmallStringStore::giveBack(size_t n) {
    if (current_ && int64_t(n) <= used_) used_ -= int(n);
}

void SmallStringStore::clear() {
    blocks_.clear();
    current_ = nullptr;
    used_ = 0;
}

// Takes over the blocks without copying, so pointers into them stay valid, and this store goes on
// filling its own current block.
void SmallStringStore::splice(SmallStringStore& other) {
    for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
    other.blocks_.clear();
    other.current_ = nullptr;
    other.used_ = 0;
}

bool BarcodeKey::operator==(const BarcodeKey& o) const {
    // The length test keeps memcmp from being called for empty keys, whose bytes may be null.
    return length == o.length && (length == 0 || memcmp(bytes, o.bytes, size_t(length)) == 0);
}

size_t BarcodeKeyHash::operator()(const BarcodeKey& k) const {
    uint64_t h = 0;
    // The cast makes the hash independent of the signedness of char; "AC" gives 65 * 131 + 67 =
    // 8582.
    for (int i = 0; i < k.length; ++i) h = h * 131 + static_cast<unsigned char>(k.bytes[i]);
    return size_t(h);
}

template <>
const BAMRead* GroupItemOf<ReadPairEntry>::firstRead() const {
    return reads->empty() ? nullptr : reads->front().first;
}
template <>
const BAMRead* GroupItemOf<BAMRead*>::firstRead() const {
    return reads->empty() ? nullptr : reads->front();
}
template <>
void GroupItemOf<ReadPairEntry>::firstEntryReads(std::vector<const BAMRead*>& out) const {
    if (reads->empty()) return;
    out.push_back(reads->front().first);
    out.push_back(reads->front().second);
}
template <>
void GroupItemOf<BAMRead*>::firstEntryReads(std::vector<const BAMRead*>& out) const {
    if (!reads->empty()) out.push_back(reads->front());
}

// dst must have the same entry type, as the cast is unchecked, and must be another item, since a
// vector can't insert its own range.
template <class Entry>
void GroupItemOf<Entry>::moveEntriesTo(GroupItem& dst) {
    auto& to = *static_cast<GroupItemOf<Entry>&>(dst).reads;
    to.insert(to.end(), reads->begin(), reads->end());
    reads->clear();
}

template class GroupItemOf<ReadPairEntry>;
template class GroupItemOf<BAMRead*>;

// Keeps one target per query: the smallest distance, then the target latest in itemPrecedes order.
// With equal segment keys and distances, a target of count 9 replaces one of count 5, whichever
// came first.
void CorrectMap::insert(GroupItem* query, GroupItem* target, int ed) {
    auto ins = map_.emplace(query, CorrectTarget{target, ed});
    if (ins.second) return;
    CorrectTarget& e = ins.first->second;
    if (ed < e.ed || (ed == e.ed && itemPrecedes(e.target, target))) e = CorrectTarget{target, ed};
}

void CorrectMap::absorb(CorrectMap& other) {
    if (map_.empty()) {
        map_.swap(other.map_);
        return;
    }
    for (const auto& e : other.map_) insert(e.first, e.second.target, e.second.ed);
    other.map_.clear();
}

// Orders by segment key, count, tag bytes and then length, so "AC" precedes "ACG". It reads the
// live count, which mergeItem changes.
bool itemPrecedes(const GroupItem* a, const GroupItem* b) {
    if (a->segmentKey != b->segmentKey) return a->segmentKey < b->segmentKey;
    if (a->count != b->count) return unsigned(a->count) < unsigned(b->count);
    const int c = strncmp(a->tag, b->tag, std::min(a->tagLen, b->tagLen));
    if (c != 0) return c < 0;
    return a->tagLen < b->tagLen;
}

namespace {

int popDiff(uint64_t x, uint64_t y) {
    const uint64_t d = x ^ y;
    // Folds the two bits of each base into the lower one, so a base counts once even if both bits
    // differ: 01 against 10 adds 1.
    return __builtin_popcountll((d | (d >> 1)) & 0x5555555555555555ULL);
}

uint64_t loadLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint64_t(p[k]) << (8 * k);
    return v;
}

// Uses the size of a for both, so the packed sizes must match. Ten bytes are read as 8 and 2.
int packedDistance(const GroupItem& a, const GroupItem& b) {
    if (a.segmentKey != 0) return popDiff(a.segmentWord, b.segmentWord);
    int d = 0;
    long off = 0;
    const long n = a.packedBytes;
    for (int step : {8, 4, 2, 1})
        for (; off + step <= n; off += step) d += popDiff(loadLe(a.packed + off, step), loadLe(b.packed + off, step));
    return d;
}

int textDistance(const BarcodeECCModelByMatch& m, const GroupItem& a, const GroupItem& b) {
    const char* ta = a.tag;
    const char* tb = b.tag;
    const int la = int(a.tagLen), lb = int(b.tagLen);
    if (!m.suffixed()) return m.distance.distance(ta, la, tb, lb);
    const bool da = la > 0 && memchr(ta, '-', size_t(la)), db = lb > 0 && memchr(tb, '-', size_t(lb));
    if (!da && !db) return m.distance.distance(ta, la, tb, lb);
    return m.distance.dualDistance(ta, la, tb, lb, true);
}

}  // namespace

int itemDistance(const BarcodeECCModelByMatch& m, const GroupItem& a, const GroupItem& b) {
    if (m.levDist > 0) {
        // A substitution lowers one base count and raises another, hence twice levDist. The result
        // is merely beyond the bound, not the real distance.
        if (a.tagLen == b.tagLen && a.baseCounts.distance(b.baseCounts) > 2 * m.levDist) return m.levDist + 1;
        return textDistance(m, a, b);
    }
    // A dash has no base code and sets hasN, so dual barcodes go to the text path.
    if (a.tagLen == b.tagLen && !a.hasN && !b.hasN && a.packedBytes > 0 && b.packedBytes > 0)
        return packedDistance(a, b);
    return textDistance(m, a, b);
}

// Counts ties at the minimum distance even for empty candidates, which skipEmpty_ bars only from
// being chosen. Among equals the first one offered wins. False is returned only when a new best at
// distance 0 or 1 ties with a minimum already counted.
bool BestCandidate::consider(GroupItem* c) {
    const int d = itemDistance(model_, query_, *c);
    if (d <= model_.eccDist) {
        if (d < query_.minEd) {
            query_.minEd = d;
            query_.minEdCount = 1;
        } else if (d == query_.minEd) {
            ++query_.minEdCount;
        }
    }
    if (d < best_ && !(skipEmpty_ && c->empty())) {
        chosen_ = c;
        best_ = d;
        if (d <= 1 && query_.minEdCount > 1) return false;
    }
    return true;
}

GroupItem* BestCandidate::chosen() const { return chosen_ && best_ <= model_.eccDist ? chosen_ : nullptr; }

// An empty target leaves src untouched. Records are written before the move, so they hold the
// sizes before merging.
void mergeItem(GroupItem& src, GroupItem& dst, int ed, ReadAndEdList* records, int n) {
    if (src.empty() || dst.empty()) return;
    if (records) {
        static const bool debug = settingIsSet(Setting::DebugTagMatch);
        std::vector<const BAMRead*> first;
        src.firstEntryReads(first);
        for (size_t k = 0; k < first.size(); ++k) {
            ReadAndEd r;
            r.read = first[k];
            r.ed = ed;
            r.fromSize = src.entries();
            r.toSize = dst.entries();
            r.minEd = src.minEd;
            r.minEdCount = src.minEdCount;
            if (debug)
                snprintf(r.message, sizeof r.message, "%s tag match %.*s (size %d) --> %.*s (size %d) ed %d out of %d\n",
                         first[0]->qname, int(src.tagLen), src.tag, src.size, int(dst.tagLen), dst.tag, dst.size, ed,
                         n);
            records->push_back(r);
        }
    }
    src.moveEntriesTo(dst);
    src.count = 0;
    dst.count = dst.entries();
}

void applyCorrections(const CorrectMap& map, ReadAndEdList* records, int n) {
    std::vector<std::pair<GroupItem*, CorrectTarget>> v(map.entries().begin(), map.entries().end());
    // Sorting fixes the order before merging alters the counts. With equal segment keys, small
    // groups go first, so for 1 -> 3 -> 10 the entries of the first reach the last through the
    // second.
    std::sort(v.begin(), v.end(), [](const std::pair<GroupItem*, CorrectTarget>& a,
                                      const std::pair<GroupItem*, CorrectTarget>& b) {
        return itemPrecedes(a.first, b.first);
    });
    for (auto& e : v) mergeItem(*e.first, *e.second.target, e.second.ed, records, n);
}

void encodeItem(GroupItem& item, int basesPerWord, SmallStringStore& store) {
    countBases(item.tag, int(item.tagLen), item.baseCounts);
    item.hasN = 0;
    if (item.tagLen == 0) {
        item.packed = nullptr;
        item.packedBytes = 0;
        return;
    }
    // Rounds up to whole words: 12 bases at 8 per word take 2 words, or 4 bytes.
    const long bytes = long((item.tagLen - 1) / size_t(basesPerWord) + 1) * basesPerWord / 4;
    assert(item.tagLen <= 64);
    uint8_t buf[16] = {0};
    for (size_t i = 0; i < item.tagLen; ++i) {
        const uint8_t code = barcodeBaseIndex[static_cast<unsigned char>(item.tag[i])];
        // Only A, C, G and T have codes; anything else takes the text path.
        if (code > 3) {
            // The skipped position keeps zero bits, which look like a real base, so hasN must
            // steer comparisons away from the packed form.
            item.hasN = 1;
            continue;
        }
        buf[i / 4] = uint8_t(buf[i / 4] | (code << (2 * (i % 4))));
    }
    item.packed = reinterpret_cast<const uint8_t*>(store.store(buf, size_t(bytes)));
    item.packedBytes = bytes;
}
