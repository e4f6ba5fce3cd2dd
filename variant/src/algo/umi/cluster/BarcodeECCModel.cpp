/*
 * Splits a duplicate cluster into groups of entries that share a UMI tag value, and can fold
 * erroneous barcodes into expected or larger ones. Bucketing reads the tag of each entry's first
 * read, passes it through the virtual correct or correctDual and files the entry in a table;
 * entries without a usable tag form a group of their own. The matching model then wraps the
 * buckets as items, packs them and lets one of three strategies move entries between them before
 * the buckets become clusters. checkTagFormat has to come before grouping when values are
 * suffixed, since an undetermined format is treated as plain.
 */
#include "algo/umi/cluster/BarcodeECCModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "algo/umi/cluster/BarcodeMatching.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/TextLines.h"
#include "readdata/reads/Read.h"

namespace {

// One mutex serves all models; it is taken only while a tag format is still undecided.
std::mutex& tagFormatMutex() {
    static std::mutex m;
    return m;
}

const char* tagValue(const BAMRead* r, const std::string& tag) {
    const uint8_t* p = bam1_aux_find(&r->bam, tag.c_str());
    return p ? aux_string_value(p) : nullptr;
}

// A value ending in "-0", "-1" or "-2" with something before it.
bool hasStrandSuffix(const char* v, size_t len) {
    return len > 2 && v[len - 2] == '-' && v[len - 1] >= '0' && v[len - 1] <= '2';
}

const BAMRead* firstOf(const ReadPairEntry& e) { return e.first; }
const BAMRead* firstOf(BAMRead* e) { return e; }

// Leaves the entries, tag and key alone; callers fill those in themselves.
void copyHeader(const PairedReadCluster& from, PairedReadCluster& to) {
    to.id = from.id;
    to.spanBegin = from.spanBegin;
    to.spanEnd = from.spanEnd;
}
void copyHeader(const SingleReadCluster& from, SingleReadCluster& to) {
    to.id = from.id;
    to.position = from.position;
    to.spanMismatch = from.spanMismatch;
}
std::vector<ReadPairEntry>& entriesOf(PairedReadCluster& c) { return c.pairs; }
std::vector<BAMRead*>& entriesOf(SingleReadCluster& c) { return c.reads; }
const std::vector<ReadPairEntry>& entriesOf(const PairedReadCluster& c) { return c.pairs; }
const std::vector<BAMRead*>& entriesOf(const SingleReadCluster& c) { return c.reads; }

// Moves each bucket that still has entries into a new cluster. Buckets emptied by correction are
// skipped, so a merged barcode yields no group. The tag bytes are copied, which lets the groups
// outlive the table and its string store. With tag "ACGT", a source key "k" gives the key
// "ACGT-k", and an empty source key gives just "ACGT".
template <class Cluster, class Entry>
void emitTagGroups(const Cluster& source, TagGroupTable<Entry>& table, std::deque<Cluster>& groups) {
    for (auto& e : table) {
        if (e.second.empty()) continue;
        groups.emplace_back();
        Cluster& g = groups.back();
        copyHeader(source, g);
        entriesOf(g) = std::move(e.second);
        g.tag.assign(e.first.bytes, size_t(e.first.length));
        g.key = source.key.empty() ? g.tag : g.tag + "-" + source.key;
    }
}

// The table keys may point into store, so store has to live until emitTagGroups has copied the
// tags. Bucketing goes through the virtual methods, so a derived model's override applies here
// too.
template <class Cluster, class Entry>
void groupExact(const BarcodeECCModelBase& m, const Cluster& cluster, std::deque<Cluster>& groups) {
    Cluster untagged;
    TagGroupTable<Entry> table;
    table.max_load_factor(1.0);
    SmallStringStore store(1 << 20);
    if constexpr (std::is_same<Cluster, PairedReadCluster>::value)
        m.bucketPairedByTag(cluster, table, untagged, store);
    else
        m.bucketSingleByTag(cluster, table, untagged, store);
    if (!entriesOf(untagged).empty()) groups.push_back(untagged);
    emitTagGroups(cluster, table, groups);
}

long envTunable(Setting s, long lo, long hi) {
    const std::string text = settingText(s);
    int64_t v = 0;
    if (readWholeInt64(text.c_str(), lo, hi, &v) != NumberText::Ok)
        throw RuntimeError(formatError(ERR_FMT("Invalid %s value %s: must be an integer from %ld to %ld\n"),
                                       settingInfo(s).name, text.c_str(), lo, hi));
    return long(v);
}

}  // namespace

// Files each entry under its corrected barcode. For suffixed values the last two characters are
// left out of the key, so "ACG-TTA-1" and "ACG-TTA-2" meet in the bucket "ACG-TTA".
template <class Cluster, class Entry>
void BarcodeECCModelBase::bucketByTag(const Cluster& cluster, TagGroupTable<Entry>& table, Cluster& untagged,
                                      SmallStringStore& store) const {
    copyHeader(cluster, untagged);
    untagged.key = cluster.key;
    // Read once, so that the whole cluster is keyed by one format even if another thread settles
    // the format meanwhile.
    const bool sfx = suffixed();
    char buffer[64];
    for (const Entry& e : entriesOf(cluster)) {
        const char* v = tagValue(static_cast<const BAMRead*>(firstOf(e)), tagName);
        const size_t len = v ? strlen(v) : 0;
        // A value without a strand suffix in the suffixed state cannot be
        // keyed; it goes with the untagged reads.
        if (!v || (sfx && !hasStrandSuffix(v, len))) {
            entriesOf(untagged).push_back(e);
            continue;
        }
        if (sfx) {
            const int keyLen = int(len - 2);
            const char* c = correctDual(v, buffer);
            // An unchanged pointer means no correction, and the key can then borrow the bytes of
            // the read's own tag. A corrected value lies in buffer, which the next entry
            // overwrites, so it has to be copied.
            const char* bytes = c == v ? v : store.store(c, size_t(keyLen));
            table[BarcodeKey{bytes, keyLen}].push_back(e);
        } else {
            const char* c = correct(v);
            const size_t cl = strlen(c);
            char* copy = store.store(c, cl);
            // If the barcode is already in the table, the old key stays and the copy just made is
            // surplus. giveBack can only undo the latest store call, so nothing else may be stored
            // between the two.
            auto ins = table.emplace(BarcodeKey{copy, int(cl)}, std::vector<Entry>());
            ins.first->second.push_back(e);
            if (!ins.second) store.giveBack(cl);
        }
    }
}

void BarcodeECCModelBase::bucketPairedByTag(const PairedReadCluster& cluster, TagGroupTable<ReadPairEntry>& table,
                                            PairedReadCluster& untagged, SmallStringStore& store) const {
    bucketByTag(cluster, table, untagged, store);
}

void BarcodeECCModelBase::bucketSingleByTag(const SingleReadCluster& cluster, TagGroupTable<BAMRead*>& table,
                                            SingleReadCluster& untagged, SmallStringStore& store) const {
    bucketByTag(cluster, table, untagged, store);
}

void BarcodeECCModelBase::groupPairedCluster(const PairedReadCluster& cluster, PairedReadClusterArray& groups,
                                             ReadAndEdList*, thread_coop*) const {
    groupExact<PairedReadCluster, ReadPairEntry>(*this, cluster, groups);
}

void BarcodeECCModelBase::groupSingleCluster(const SingleReadCluster& cluster, SingleReadClusterArray& groups,
                                             ReadAndEdList*, thread_coop*) const {
    groupExact<SingleReadCluster, BAMRead*>(*this, cluster, groups);
}

// Settles the format from the first read that has the tag: "ACGT" gives 0, "ACGT-1" gives 1, and
// "ACGT-7" or a bare "-1" throws. When no read has the tag, the state stays -1 and a later call
// tries again.
void BarcodeECCModelBase::checkTagFormat(const std::list<Read*>& reads, const std::string& algoName) {
    if (tagFormat.load(std::memory_order_acquire) >= 0) return;
    const BAMRead* tagged = nullptr;
    const char* v = nullptr;
    for (const Read* r : reads) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (!b) continue;
        v = tagValue(b, tagName);
        if (v) {
            tagged = b;
            break;
        }
    }
    if (!tagged) return;
    std::lock_guard<std::mutex> lock(tagFormatMutex());
    // Another thread may have decided while this one waited for the lock, so the state is tested
    // again.
    if (tagFormat.load(std::memory_order_relaxed) >= 0) return;
    const size_t len = strlen(v);
    if (len >= 2 && v[len - 2] == '-' && v[len - 1] >= '0' && v[len - 1] <= '9') {
        tagFormat.store(1, std::memory_order_release);
        if (!hasStrandSuffix(v, len))
            throw RuntimeError(formatError(ERR_FMT("%s: Invalid %s tag value %s in read %s\n"), algoName.c_str(),
                                           tagName.c_str(), v, tagged->qname));
    } else {
        tagFormat.store(0, std::memory_order_release);
    }
}

BarcodeMatchTuning BarcodeMatchTuning::fromEnvironment() {
    BarcodeMatchTuning t;
    t.klen = int(envTunable(Setting::UmiEccMmKlen, 1, 31));
    t.w = int(envTunable(Setting::UmiEccMmW, 1, 1 << 20));
    t.grpsize = envTunable(Setting::SubgroupCoopGrpsize, 1, INT32_MAX);
    t.stepsize = envTunable(Setting::SubgroupCoopStepsize, 1, INT32_MAX);
    t.segStepsize = envTunable(Setting::SubgroupBySegStepsize, 1, INT32_MAX);
    return t;
}

const BarcodeMatchTuning& BarcodeMatchTuning::process() {
    // Initialisation of a local static is thread-safe, and if fromEnvironment throws, the next
    // call runs it again.
    static const BarcodeMatchTuning t = fromEnvironment();
    return t;
}

// A negative levDist is taken by its magnitude, while mode keeps its sign until
// groupWithCorrection drops it.
BarcodeECCModelByMatch::BarcodeECCModelByMatch(std::string tagName, int eccDist, int levDist, int mode)
    : BarcodeECCModelBase(std::move(tagName)), eccDist(eccDist), levDist(std::abs(levDist)), mode(mode),
      tuning(BarcodeMatchTuning::process()) {
    distance.countBound = 1;
    // Loaded once here, never while engines group.
    reset();
}

// Copies the settings into distance. After a change to eccDist, levDist or indelSwitch this must
// run again, because grouping and itemDistance read the first two fields directly and would
// otherwise disagree with the bounds inside distance.
void BarcodeECCModelByMatch::reset() {
    distance.countBound = eccDist;
    distance.editBound = levDist;
    distance.dangling = indelSwitch;
    distance.useBaseCounts = 0;
}

// With an inner model set, its correction is applied during bucketing, so the matching strategies
// start from barcodes that are already corrected.
const char* BarcodeECCModelByMatch::correct(const char* value) const {
    return inner ? inner->correct(value) : value;
}

const char* BarcodeECCModelByMatch::correctDual(const char* value, char* buffer) const {
    return inner ? inner->correctDual(value, buffer) : value;
}

namespace {

template <class Entry>
using ItemOf = GroupItemOf<Entry>;

// Both the number of items one encoding task takes and the count up to which encoding stays on the
// calling thread.
constexpr size_t kEncodeChunk = 10000;

}  // namespace

// Buckets by tag, wraps each bucket in an item, packs the barcodes, corrects and emits. The items
// point at the table's vectors and key bytes, so the table must not be changed and the store must
// not be cleared until the groups are out. Correction only moves entries between those vectors.
template <class Cluster, class Entry>
void BarcodeECCModelByMatch::groupWithCorrection(const Cluster& cluster, std::deque<Cluster>& groups,
                                                 ReadAndEdList* records, thread_coop* pool) const {
    Cluster untagged;
    TagGroupTable<Entry> table;
    table.max_load_factor(1.0);
    SmallStringStore store(1 << 20);
    bucketByTag(cluster, table, untagged, store);
    if (!entriesOf(untagged).empty()) groups.push_back(untagged);

    // A deque keeps its elements in place as it grows, so the pointers collected in items stay
    // valid.
    std::deque<ItemOf<Entry>> owned;
    size_t maxLen = 0;
    for (auto& e : table) {
        owned.emplace_back(&e.second);
        ItemOf<Entry>& it = owned.back();
        it.count = it.size = int(e.second.size());
        it.tag = e.first.bytes;
        it.tagLen = size_t(e.first.length);
        maxLen = std::max(maxLen, it.tagLen);
    }
    // encodeItem packs four bases to a byte into a 16-byte buffer, which 64 bases fill completely.
    if (maxLen > 64) throw RuntimeError(formatError(ERR_FMT("Cannot support barcode length more than 64bp\n")));
    // One word size, taken from the longest barcode, serves all items, so barcodes of equal length
    // get equal packed sizes and can be compared byte by byte. A longest barcode of 12 gives 8
    // bases per word.
    const int basesPerWord = maxLen <= 40 ? 8 : maxLen <= 48 ? 16 : 32;
    std::vector<GroupItem*> items;
    for (auto& it : owned) items.push_back(&it);

    if (!pool || items.size() <= kEncodeChunk) {
        for (GroupItem* it : items) encodeItem(*it, basesPerWord, store);
    } else {
        std::mutex mutex;
        std::vector<std::future<void>> futures;
        for (size_t first = 0; first < items.size(); first += kEncodeChunk) {
            const size_t end = std::min(items.size(), first + kEncodeChunk);
            // first and end are captured by value because the loop moves on before the task may
            // run; everything else is borrowed from this frame.
            futures.push_back(coop_async(pool, [&, first, end]() {
                // The string store has no locking, so each task fills its own and hands over the
                // blocks under the mutex. The blocks themselves don't move, so the items' packed
                // pointers stay valid.
                SmallStringStore local(1 << 16);
                for (size_t k = first; k < end; ++k) encodeItem(*items[k], basesPerWord, local);
                std::lock_guard<std::mutex> lock(mutex);
                store.splice(local);
            }));
        }
        // The tasks use locals of this function and the strategies read the packed barcodes, so
        // all of them must be done before going on.
        waitTasks(pool, futures);
    }

    // Only the magnitude of mode picks the strategy: -95 goes to correctByLsh. The segment path
    // further needs plain values, no levDist and an eccDist of exactly 1, so mode 12 with eccDist
    // 2 falls through to correctBySubgroups.
    const int am = std::abs(mode);
    if (am >= 90 && am <= 99)
        correctByLsh(*this, items, records, pool);
    else if (levDist == 0 && !suffixed() && eccDist == 1 && am >= 10)
        correctBySegments(*this, items, records, pool, int(maxLen), basesPerWord);
    else
        correctBySubgroups(*this, items, records, pool);
    emitTagGroups(cluster, table, groups);
}

void BarcodeECCModelByMatch::groupPairedCluster(const PairedReadCluster& cluster, PairedReadClusterArray& groups,
                                                ReadAndEdList* records, thread_coop* pool) const {
    groupWithCorrection<PairedReadCluster, ReadPairEntry>(cluster, groups, records, pool);
}

void BarcodeECCModelByMatch::groupSingleCluster(const SingleReadCluster& cluster, SingleReadClusterArray& groups,
                                                ReadAndEdList* records, thread_coop* pool) const {
    groupWithCorrection<SingleReadCluster, BAMRead*>(cluster, groups, records, pool);
}

// ---- design list

const char* BarcodeECCModelWithDesign::correct(const char* value) const {
    // Stored barcodes keep their terminating zero, so the caller can measure the result with
    // strlen.
    auto it = design_.find(BarcodeKey{value, int(strlen(value))});
    return it == design_.end() ? value : it->second;
}

// Looks up the parts before and after the first dash separately. "ACG-TTA-1" leaves "ACG-TTA" in
// buffer, which is as long as the key bucketByTag takes. The return of value itself tells that
// caller that nothing was found, or that the parts don't fit.
const char* BarcodeECCModelWithDesign::correctDual(const char* value, char* buffer) const {
    // The bucketing buffer holds 64 bytes.
    const size_t cap = 63;
    size_t out = 0;
    int hits = 0;
    const char* p = value;
    for (int half = 0; half < 2; ++half) {
        const char* dash = strchr(p, '-');
        const size_t n = dash ? size_t(dash - p) : strlen(p);
        // The extra byte leaves room for the dash or the terminating zero.
        if (out + n + 1 > cap) return value;
        memcpy(buffer + out, p, n);
        buffer[out + n] = 0;
        auto it = design_.find(BarcodeKey{p, int(n)});
        if (it != design_.end()) {
            // Table keys differ from their barcode by substitutions only, so the replacement has
            // exactly n bytes and the offsets hold.
            memcpy(buffer + out, it->second, n);
            ++hits;
        }
        out += n;
        if (half == 0) {
            if (!dash) break;
            buffer[out++] = '-';
            buffer[out] = 0;
            p = dash + 1;
        }
    }
    return hits ? buffer : value;
}

// A duplicate barcode has distance 0 and makes the list refused. With fewer than two barcodes
// edMin stays at INT_MAX and the list is accepted. Entries from an earlier call are kept.
bool BarcodeECCModelWithDesign::buildDesignTable(const std::vector<std::string>& barcodes) {
    int edMin = INT_MAX;
    if (!barcodes.empty()) {
        const size_t len = barcodes[0].size();
        for (size_t i = 0; i < barcodes.size(); ++i)
            for (size_t j = i + 1; j < barcodes.size(); ++j)
                if (barcodes[i].size() == barcodes[j].size())
                    edMin = std::min(edMin, hammingDistance(barcodes[i].data(), barcodes[j].data(), int(len)));
    }
    fprintf(stderr, "ed_min = %d\n", edMin);
    if (edMin < 2) return false;
    // At distance 2, two barcodes can share a variant: AA and CC both produce AC. Going backwards
    // lets the earlier barcode write last, so AC maps to AA.
    for (size_t k = barcodes.size(); k-- > 0;) {
        const std::string& b = barcodes[k];
        const char* self = store_.store(b.c_str(), b.size() + 1);
        design_[BarcodeKey{self, int(b.size())}] = self;
        for (size_t i = 0; i < b.size(); ++i) {
            for (char s : {'A', 'C', 'G', 'T', 'N'}) {
                if (s == b[i]) continue;
                std::string v = b;
                v[i] = s;
                const char* copy = store_.store(v.c_str(), v.size() + 1);
                design_[BarcodeKey{copy, int(v.size())}] = self;
            }
        }
    }
    return true;
}

// Cuts where the ratio of neighbouring square roots is largest, the first such place on a tie.
// Counts 1, 4, 900, 1600 give ratios 2, 15 and 1.33, so 900 and 1600 are kept. With fewer than two
// counts kMin stays -1 and nothing is cut.
bool BarcodeECCModelWithDesign::selectDesignBarcodes(const std::vector<std::pair<long, std::string>>& counts) {
    int kMin = -1;
    double bestRatio = -1;
    for (size_t i = 0; i + 1 < counts.size(); ++i) {
        const double s0 = std::sqrt(double(counts[i].first)), s1 = std::sqrt(double(counts[i + 1].first));
        const double r = s0 > 0 ? s1 / s0 : HUGE_VAL;
        if (r > bestRatio) {
            bestRatio = r;
            kMin = int(i);
        }
    }
    fprintf(stderr, "k_min = %d cnt = %ld\n", kMin, kMin >= 0 ? counts[size_t(kMin)].first : 0L);
    std::vector<std::string> chosen;
    for (size_t i = size_t(kMin + 1); i < counts.size(); ++i) chosen.push_back(counts[i].second);
    return buildDesignTable(chosen);
}

// Repeated barcodes raise their count. On failure, counts keeps what was read before the bad line.
bool loadDesignList(const std::string& path, DesignListCounts& counts, int length) {
    // The text reader reads gzip content whatever the name says.
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) {
        fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string_view text;
    std::string line;
    int lines = 0;
    bool ok = true;
    for (;;) {
        try {
            if (!in->next(&text)) break;
        } catch (const RuntimeError& e) {
            fprintf(stderr, "%s\n", e.what());
            ok = false;
            break;
        }
        line.assign(text);
        const char* buf = line.c_str();
        const size_t len = line.size();
        // An empty line isn't a comment, so it fails the length check below for any nonzero
        // length.
        if (buf[0] == '#') continue;
        if (int(len) != length) {
            fprintf(stderr, "barcode %s len %d not equal to %d\n", buf, int(len), length);
            ok = false;
            break;
        }
        ++lines;
        // The lookup key borrows the line buffer, which the next line overwrites; only a new
        // barcode is copied into the store.
        auto it = counts.counts.find(BarcodeKey{buf, int(len)});
        if (it != counts.counts.end()) {
            ++it->second;
        } else {
            const char* copy = counts.store.store(buf, len + 1);
            counts.counts.emplace(BarcodeKey{copy, int(len)}, 1L);
        }
    }
    if (ok) fprintf(stderr, "%d barcodes in superlist %s\n", lines, path.c_str());
    return ok;
}
