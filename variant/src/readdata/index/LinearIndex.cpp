/*
 * Builds, queries, merges, loads and saves ".idx" files, with one index per contig in one of two
 * layouts. Type 1 keeps a file offset for each fixed-width window of positions; type 2 keeps
 * blocks of consecutive records in an interval tree. While writing, a contig index gets start(),
 * then add() for each record in position order, then done(), which closes the layout for queries.
 * Merging expects a source that is done. save() writes the header, the contig names as properties
 * and then the contig records, and load() reads them back in that order.
 */
#include "readdata/index/LinearIndex.h"

#include "base/StringUtil.h"
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "readdata/index/IndexIO.h"
#include "base/Settings.h"

using namespace indexio;

namespace {

// Stored as size or timestamp when the data file could not be asked; load() then skips the
// matching check.
const int64_t kUnknown = 4294967295LL;
// Marks the header properties that carry contig names. Uses of sizeof subtract 1 to leave out the
// terminating NUL.
const char kDictPrefix[] = "DICT:";

// Printed errors count: a run that printed one fails.
void report(const char* text) { printError(text); }

}  // namespace

// Reads the part before the first colon. "2" and "2:14:5" give 2, "1" gives 1, and "1:14" gives 1
// but counts as not understood, because only type 2 may carry a suffix. A null setting is the
// understood default of 1.
int32_t LinearIndex::parseIndexType(const char* env, bool* understood) {
    if (understood) *understood = true;
    if (!env) return 1;
    const char* colon = strchr(env, ':');
    const std::string first = colon ? std::string(env, size_t(colon - env)) : std::string(env);
    int64_t v = 0;
    const bool ok = readWholeInt64(first.c_str(), 1, 2, &v) == NumberText::Ok && (v == 2 || !colon);
    if (understood) *understood = ok;
    return ok && v == 2 ? 2 : 1;
}

int32_t LinearIndex::defaultType() {
    // The setting is read once per process, so a bad value is warned about once and later changes
    // have no effect.
    static const int32_t type = [] {
        const char* v = settingValue(Setting::VcfIndexType);
        bool understood = true;
        const int32_t t = parseIndexType(v, &understood);
        if (!understood) warnSettingIgnored(Setting::VcfIndexType, v, "1 or 2[:SHIFT[:DEPTH]]");
        return t;
    }();
    return type;
}

// A threshold of 0 makes the factor in optimize() 0, which switches the widening of windows off.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param),
      binWidth(param.coarse ? 128000 : 8000),
      threshold(param.noOptimize ? 0.0 : 100.0) {
    header.type = defaultType();
}

LinearIndex::~LinearIndex() = default;

LinearIndex::ChrIndex* LinearIndex::makeChrIndex(int32_t type, const char* contig) const {
    if (type == 2) return new IntervalTreeChrIndex(contig);
    return new LinearChrIndex(contig, binWidth);
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* contig) {
    return makeChrIndex(header.type, contig);
}

// Gives an empty index of the same shape: contig list, header and window width, but no records.
std::unique_ptr<GenomeIndex> LinearIndex::clone() const {
    auto li = std::make_unique<LinearIndex>(Param());
    li->setContigs(contigs_);
    li->header = header;
    li->binWidth = binWidth;
    li->threshold = threshold;
    if (header.type == 1) {
        for (const auto& kv : contigIndexes) {
            // Loaded or optimized contigs can have a width other than the index's own. Merging
            // type 1 indexes needs equal widths, so the first contig that has an index decides;
            // null placeholders fail the cast and are passed over.
            if (auto* lc = dynamic_cast<const LinearChrIndex*>(kv.second)) {
                li->binWidth = lc->binWidth;
                break;
            }
        }
    }
    return li;
}

// ---------------------------------------------------------------- type 1

void LinearChrIndex::add(uint32_t s, uint32_t e, int64_t offset) {
    // Records must come sorted by start; otherwise the window could lie before firstBin and the
    // unsigned subtraction below would wrap.
    assert(s >= pos);
    int32_t len = static_cast<int32_t>(e - s);
    if (len > longest) longest = len;
    uint32_t bin = binWidth > 0 ? s / static_cast<uint32_t>(binWidth) : 0;
    size_t need;
    if (blocks.empty()) {
        firstBin = static_cast<int32_t>(bin);
        need = 1;
    } else {
        need = bin - static_cast<uint32_t>(firstBin) + 1;
    }
    // At this point end is still the end of the previous record, hence the start of this one, so
    // new windows, skipped ones included, point here. With width 8000, a first record at 17000
    // sets firstBin 2; one at 41500 is in window 5, needs 4 entries, and fills windows 3 to 5 with
    // its own start offset.
    if (blocks.size() < need) blocks.resize(need, end);
    end = offset;
    pos = s;
    ++count;
}

// Adds the closing offset, so n windows have n + 1 entries and blocks.back() is the end of the
// contig's data. Merging into this index has to happen before this call.
void LinearChrIndex::done() { blocks.push_back(end); }

// Finds where to start reading and returns a single chunk that runs to the end of the contig's
// data. The end position is not used, so the chunk can hold records past the range, and the reader
// has to filter by position.
bool LinearChrIndex::query(uint32_t begin, uint32_t, std::vector<IndexChunk>& out) const {
    if (blocks.empty() || binWidth <= 0) return false;
    // A record reaching into the range may start up to longest bases before it. With begin 20000,
    // longest 5000 and width 8000, reading starts at window 1 rather than 2.
    uint32_t adjusted = begin > static_cast<uint32_t>(std::max(longest, 0))
                            ? begin - static_cast<uint32_t>(longest)
                            : 0;
    int64_t k = static_cast<int64_t>(adjusted / static_cast<uint32_t>(binWidth)) - firstBin;
    if (k >= static_cast<int64_t>(blocks.size())) return false;
    // A negative k means the range starts before the first window held; reading then starts at the
    // first record.
    out.emplace_back(blocks[static_cast<size_t>(std::max<int64_t>(k, 0))], blocks.back());
    return true;
}

// Appends the windows of a finished source to this index, which has no closing offset yet. A
// window both sides have keeps this side's offset, since its data comes first in the file.
void LinearChrIndex::add(const ContigIndex& cio, const BlockMap& map) {
    const LinearChrIndex* ci = dynamic_cast<const LinearChrIndex*>(&cio);
    if (!ci) {
        fprintf(stderr, "merging index of contig %s of another kind\n", cio.name.c_str());
        abort();
    }
    // An empty target takes over the source's width, which may differ after a load or optimize().
    // Widths are not converted, so all later sources must match it.
    if (count == 0) binWidth = ci->binWidth;
    assert(binWidth == ci->binWidth);
    // Must be built before end changes, because a plain append shifts by the old end.
    OffsetTranslator tr(map, end, ci->begin, ci->end);
    count += ci->count;
    longest = std::max(longest, ci->longest);
    if (ci->blocks.size() >= 2) {
        // Minus 2 because the source's last entry is its closing offset and not a window.
        int64_t ciLast = ci->firstBin + static_cast<int64_t>(ci->blocks.size()) - 2;
        if (blocks.empty()) firstBin = ci->firstBin;
        int64_t myLast = firstBin + static_cast<int64_t>(blocks.size()) - 1;
        for (int64_t w = myLast + 1; w <= ciLast; ++w) {
            // Windows between the two sets of data point at the source's first record. If this
            // side ends at window 3 and the source covers 6 to 8, windows 4 and 5 get the source's
            // first offset.
            int64_t v = w < ci->firstBin ? ci->blocks[0] : ci->blocks[static_cast<size_t>(w - ci->firstBin)];
            blocks.push_back(tr(v));
        }
    }
    end = tr(ci->end);
}

// Offsets before the cut are raised to it. With entries 100, 200, 300 and offset 250 they become
// 250, 250, 300. The entries never decrease, so the loop can stop at the first one not below the
// cut.
void LinearChrIndex::skip(uint32_t n, int64_t offset) {
    count -= std::min(n, count);
    for (int64_t& b : blocks) {
        if (b >= offset) break;
        b = offset;
    }
    begin = offset;
}

// Widens the windows when even the fullest holds little data, which keeps the saved index small.
// Changes this object and not just the file, and needs the closing offset from done().
void LinearChrIndex::optimize(double threshold) {
    if (blocks.size() < 2 || binWidth == 128000) return;
    int64_t maxBlock = 0;
    for (size_t i = 1; i < blocks.size(); ++i) maxBlock = std::max(maxBlock, blocks[i] - blocks[i - 1]);
    int64_t total = blocks.back() - blocks.front();
    if (count == 0 || maxBlock == 0) return;
    // The factor is average record size times threshold, divided by the fullest window's bytes.
    // With 10000 records in 1000000 bytes, threshold 100 and a fullest window of 2500 bytes, it is
    // 100 * 100 / 2500 = 4, so width 8000 becomes 32000.
    double f = std::floor(static_cast<double>(total) * threshold /
                          (static_cast<double>(count) * static_cast<double>(maxBlock)));
    if (!(f > 1.0) || f > 1e9) return;
    int64_t factor = static_cast<int64_t>(f);
    // Counts windows from position 0 rather than from firstBin, so that the wide windows line up
    // with multiples of the new width. With firstBin 2, four windows and factor 4 there are 6
    // windows, giving 2 wide ones that take entries 0 and 2.
    int64_t windows = firstBin + static_cast<int64_t>(blocks.size()) - 1;
    int64_t m = (windows + factor - 1) / factor;
    std::vector<int64_t> nb;
    nb.reserve(static_cast<size_t>(m) + 1);
    for (int64_t j = 0; j < m; ++j)
        nb.push_back(blocks[static_cast<size_t>(std::max<int64_t>(0, j * factor - firstBin))]);
    nb.push_back(blocks.back());
    blocks.swap(nb);
    firstBin = 0;
    binWidth = static_cast<int32_t>(binWidth * factor);
}

bool LinearChrIndex::write(IOHandle* h) const {
    // The file has no field for firstBin, so windows are counted from position 0 and the leading
    // ones repeat the first offset. With firstBin 2 and 4 entries, nBlocks is 5 and 6 offsets
    // follow, the first three equal.
    int32_t nBlocks = firstBin + static_cast<int32_t>(blocks.size()) - 1;
    if (!writeString(h, name) || !writeValue<int32_t>(h, binWidth) ||
        !writeValue<int32_t>(h, nBlocks) || !writeValue<int32_t>(h, longest) ||
        !writeValue<int32_t>(h, 0) || !writeValue<int32_t>(h, static_cast<int32_t>(count)))
        return false;
    for (int32_t i = 0; i <= nBlocks; ++i) {
        if (!writeValue<int64_t>(h, blocks[static_cast<size_t>(std::max(0, i - firstBin))]))
            return false;
    }
    return true;
}

// Upper bound for counts read from an index file: what the file can hold.
static thread_local int64_t g_countLimit = int64_t(1) << 40;

bool LinearChrIndex::read(IOHandle* h) {
    int32_t nBlocks, reserved, cnt;
    if (!readString(h, name) || !readValue(h, binWidth) || !readValue(h, nBlocks) ||
        !readValue(h, longest) || !readValue(h, reserved) || !readValue(h, cnt))
        return false;
    // A zero width would put every position in one window and a negative one
    // breaks the window arithmetic: both only come from damaged files.
    if (binWidth <= 0 || nBlocks < -1 || longest < 0) return false;
    // Checks the claimed number of 8-byte offsets against the file size before memory is reserved
    // for them.
    if ((static_cast<int64_t>(nBlocks) + 1) * 8 > g_countLimit) return false;
    count = static_cast<uint32_t>(cnt);
    firstBin = 0;
    blocks.resize(static_cast<size_t>(nBlocks + 1));
    for (int64_t& b : blocks)
        if (!readValue(h, b)) return false;
    begin = blocks.empty() ? 0 : blocks.front();
    end = blocks.empty() ? 0 : blocks.back();
    return true;
}

// ---------------------------------------------------------------- type 2

void IntervalTree::insert(const TreeInterval& t) {
    // After an insert the layout is stale, and query() falls back to a scan until build() has run.
    if (!items_.empty() && t < items_.back()) built_ = false;
    items_.push_back(t);
    if (built_) {
        // Appending in order keeps the layout valid only after a rebuild of
        // maxEnd; defer it.
        built_ = false;
    }
}

// Treats the sorted array as a balanced tree whose root is the middle item of each range, so no
// child links are stored. maxEnd becomes the largest end in the item's subtree: for ends 50, 20,
// 30 the root is the second item, with maxEnd 50.
uint32_t IntervalTree::buildRange(size_t lo, size_t hi) {
    if (lo >= hi) return 0;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t m = items_[mid].eloc;
    m = std::max(m, buildRange(lo, mid));
    m = std::max(m, buildRange(mid + 1, hi));
    items_[mid].maxEnd = m;
    return m;
}

void IntervalTree::build() {
    if (!std::is_sorted(items_.begin(), items_.end())) std::sort(items_.begin(), items_.end());
    buildRange(0, items_.size());
    built_ = true;
}

// Visits the items in start order. A false return means an item starting at or past end was met,
// so everything to its right starts too late as well and the whole walk stops.
bool IntervalTree::queryRange(size_t lo, size_t hi, uint32_t begin, uint32_t end,
                              std::vector<IndexChunk>& out) const {
    if (lo >= hi) return true;
    size_t mid = lo + (hi - lo) / 2;
    const TreeInterval& n = items_[mid];
    // Nothing in this subtree reaches past begin. This returns true, as items further right may
    // still overlap.
    if (n.maxEnd <= begin) return true;
    if (!queryRange(lo, mid, begin, end, out)) return false;
    if (n.sloc >= end) return false;
    if (begin < n.eloc) out.push_back(n.block);
    return queryRange(mid + 1, hi, begin, end, out);
}

void IntervalTree::query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const {
    if (built_) {
        queryRange(0, items_.size(), begin, end, out);
        return;
    }
    for (const TreeInterval& t : items_)
        if (t.sloc < end && begin < t.eloc) out.push_back(t.block);
}

bool IntervalTreeChrIndex::query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const {
    if (tree.empty()) return false;
    tree.query(begin, end, out);
    // Consecutive blocks share a boundary, so hits such as [100,200) and [200,350) come back as
    // one chunk [100,350). Chunks already in out are sorted and merged along with them.
    mergeChunks(out, 0);
    return !out.empty();
}

void IntervalTreeChrIndex::start(int64_t offset) {
    begin = end = offset;
    curr = TreeInterval();
    curr.block = IndexChunk(offset, offset);
}

// Collects records into a block that spans from the first start to the largest end, and closes it
// at kBlockRecords records. Starts must not decrease.
void IntervalTreeChrIndex::add(uint32_t s, uint32_t e, int64_t offset) {
    assert(s >= pos);
    end = offset;
    pos = s;
    ++count;
    // A zero-length record still occupies its start position.
    if (e <= s) e = s + 1;
    // block.begin needs no setting here: start() or closeCurrent() left it at the end of the
    // previous data, where this record begins.
    if (curr.count == 0) {
        curr.sloc = s;
        curr.eloc = e;
        curr.count = 1;
        curr.block.end = offset;
    } else {
        // The largest end, not the latest: a long record followed by short
        // ones must keep the block visible to queries inside its span.
        curr.eloc = std::max(curr.eloc, e);
        ++curr.count;
        curr.block.end = offset;
        if (curr.count >= LinearIndex::kBlockRecords) closeCurrent();
    }
}

void IntervalTreeChrIndex::closeCurrent() {
    // With no bytes pending there is nothing to store, which also makes a repeated done() add no
    // block.
    if (curr.block.begin == curr.block.end) {
        assert(curr.count == 0);
        return;
    }
    tree.insert(curr);
    curr.sloc = curr.eloc;
    curr.count = 0;
    // The next block starts exactly where this one ended, leaving no bytes between blocks.
    curr.block.begin = curr.block.end;
}

void IntervalTreeChrIndex::done() {
    closeCurrent();
    tree.build();
}

// Copies the source's blocks with their positions unchanged and their offsets moved. Only closed
// blocks are in the source's tree, so its done() must have run.
void IntervalTreeChrIndex::add(const ContigIndex& cio, const BlockMap& map) {
    const IntervalTreeChrIndex* ci = dynamic_cast<const IntervalTreeChrIndex*>(&cio);
    if (!ci) {
        fprintf(stderr, "merging index of contig %s of another kind\n", cio.name.c_str());
        abort();
    }
    if (ci->count == 0) return;
    OffsetTranslator tr(map, end, ci->begin, ci->end);
    count += ci->count;
    for (const TreeInterval& t : ci->tree.items()) {
        TreeInterval n = t;
        n.block.begin = tr(t.block.begin);
        n.block.end = tr(t.block.end);
        tree.insert(n);
    }
    // Moves the end to the appended data, so the next plain append shifts from there.
    end = tr(ci->end);
    tree.build();
}

// Drops the blocks that end by offset and cuts the one that straddles it: with offset 250,
// [100,200) goes and [200,300) becomes [250,300). The cut block keeps its positions, which may
// then be wider than its remaining records.
void IntervalTreeChrIndex::skip(uint32_t n, int64_t offset) {
    count -= std::min(n, count);
    auto& items = tree.items();
    size_t out = 0, i = 0;
    for (; i < items.size() && items[i].block.begin < offset; ++i) {
        if (items[i].block.end > offset) {
            items[i].block.begin = offset;
            items[out++] = items[i];
        }
    }
    for (; i < items.size(); ++i) items[out++] = items[i];
    items.resize(out);
    // Removing items changes which item is the middle of each range, so maxEnd has to be computed
    // anew.
    tree.build();
    begin = offset;
}

bool IntervalTreeChrIndex::write(IOHandle* h) const {
    if (!writeString(h, name) || !writeValue<int32_t>(h, static_cast<int32_t>(tree.size())))
        return false;
    for (const TreeInterval& t : tree.items()) {
        // Positions are stored 1-based with an inclusive end, so [99,200) is written as 100 and
        // 200; read() takes the 1 off the start again.
        if (!writeValue<int32_t>(h, static_cast<int32_t>(t.sloc + 1)) ||
            !writeValue<int32_t>(h, static_cast<int32_t>(t.eloc)) ||
            !writeValue<int64_t>(h, t.block.begin) ||
            !writeValue<int32_t>(h, static_cast<int32_t>(t.block.end - t.block.begin)))
            return false;
    }
    return true;
}

bool IntervalTreeChrIndex::read(IOHandle* h) {
    int32_t n;
    if (!readString(h, name) || !readValue(h, n)) return false;
    // Each stored interval takes 4 + 4 + 8 + 4 = 20 bytes, which bounds the count by the file
    // size.
    if (n < 0 || static_cast<int64_t>(n) * 20 > g_countLimit) return false;
    begin = INT64_MAX;
    end = 0;
    count = 0;
    auto& items = tree.items();
    items.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        int32_t start, stop, size;
        int64_t off;
        if (!readValue(h, start) || !readValue(h, stop) || !readValue(h, off) || !readValue(h, size))
            return false;
        // A block whose end passes the largest offset is damaged, like a
        // negative one.
        if (size < 0 || off < 0 || off > INT64_MAX - size) return false;
        if (size == 0) continue;
        TreeInterval t;
        t.sloc = static_cast<uint32_t>(start) - 1;
        t.eloc = static_cast<uint32_t>(stop);
        t.block = IndexChunk(off, off + size);
        items.push_back(t);
        begin = std::min(begin, t.block.begin);
        end = std::max(end, t.block.end);
        // This layout stores no record count, so after a load count is the number of non-empty
        // blocks.
        ++count;
    }
    if (items.empty()) begin = 0;
    tree.build();
    // Leaves an empty open block at the end of the data, so done() has nothing pending to close.
    curr.block = IndexChunk(end, end);
    curr.sloc = curr.eloc = 0;
    return true;
}

// ---------------------------------------------------------------- file

bool LinearIndex::readHeader(IOHandle* h, const std::string& idxPath, int64_t fileSize) {
    int32_t magic;
    if (!readValue(h, magic)) {
        report(formatError(ERR_FMT("Failed to load header from index file %s: %s\n"),
                           idxPath.c_str(), errorText(h)));
        return false;
    }
    if (magic != kMagic) {
        report(formatError(ERR_FMT("File %s is not an index file\n"), idxPath.c_str()));
        return false;
    }
    header.magic = magic;
    bool ok = readValue(h, header.type) && readValue(h, header.version) &&
              readString(h, header.path) && readValue(h, header.size) &&
              readValue(h, header.timestamp) && readString(h, header.md5) &&
              readValue(h, header.flags);
    // makeChrIndex() takes every type other than 2 as type 1, so unknown types have to be refused
    // here.
    if (ok && header.type != 1 && header.type != 2) {
        report(formatError(ERR_FMT("File %s is not an index file\n"), idxPath.c_str()));
        return false;
    }
    header.properties.clear();
    if (ok && header.version >= 3) {
        int32_t n = 0;
        // A property is two strings of at least their NUL, hence 2 bytes or more; in the branch
        // below it is a string and a 32-bit length, hence 5.
        ok = readValue(h, n) && n >= 0 && static_cast<int64_t>(n) * 2 <= fileSize;
        for (int32_t i = 0; ok && i < n; ++i) {
            std::string k, v;
            ok = readString(h, k) && readString(h, v);
            if (ok) header.properties.emplace_back(std::move(k), std::move(v));
        }
    } else if (ok && (header.flags & 0x8000)) {
        int32_t n = 0;
        ok = readValue(h, n) && n >= 0 && static_cast<int64_t>(n) * 5 <= fileSize;
        for (int32_t i = 0; ok && i < n; ++i) {
            std::string k;
            int32_t len;
            ok = readString(h, k) && readValue(h, len);
            if (ok) header.properties.emplace_back(kDictPrefix + k, std::to_string(len));
        }
        header.version = kVersion;
        header.flags &= ~0x8000;
    }
    if (!ok) {
        report(formatError(ERR_FMT("Failed to load header from index file %s: %s\n"),
                           idxPath.c_str(), errorText(h)));
        return false;
    }
    return true;
}

// Replaces the current content with that of the index file. A data file that cannot be opened does
// not fail the load; its checks are left out.
bool LinearIndex::load(const char* path) {
    std::string idxPath = withSuffix(std::string(path), ".idx");
    std::unique_ptr<IOHandle> h(openIOHandle(idxPath.c_str(), "r"));
    if (!h) {
        report(formatError(ERR_FMT("Failed to open index file %s: %s\n"), idxPath.c_str(),
                           strerror(errno)));
        return false;
    }
    int64_t fileSize = h->fileSize();
    // Set before any count is read, as the contig readers compare their counts with it. It is per
    // thread, so loads in different threads do not disturb each other.
    g_countLimit = fileSize > 0 ? fileSize : (int64_t(1) << 40);
    clearIndexes();
    if (!readHeader(h.get(), idxPath, g_countLimit)) return false;

    std::unique_ptr<IOHandle> data(openIOHandle(path, "q"));
    if (data) {
        int64_t size = data->fileSize();
        int64_t mt = data->mtime();
        if (size >= 0 && header.size != kUnknown && header.size != size) {
            report(formatError(ERR_FMT("File size mismatch in index header %s\n"), idxPath.c_str()));
            return false;
        }
        // The header holds milliseconds, while mtime is multiplied up from seconds.
        if (mt >= 0 && header.timestamp != kUnknown && mt * 1000 > header.timestamp)
            fprintf(stderr, "Warning: outdated index file %s\n", idxPath.c_str());  // loading goes on
    }

    std::vector<Contig> dict;
    // Contigs from the header are entered first, as null placeholders, so contigs_ keeps the
    // header's order and includes contigs without records.
    for (const auto& p : header.properties) {
        if (p.first.compare(0, sizeof(kDictPrefix) - 1, kDictPrefix) != 0) continue;
        const std::string nm = p.first.substr(sizeof(kDictPrefix) - 1);
        if (contigIndexes.count(nm)) continue;
        auto it = contigIndexes.emplace(nm, nullptr).first;
        Contig c;
        c.name = it->first.c_str();
        contigs_.push_back(c);
    }

    int32_t n = 0;
    // The smallest contig record is an empty name and a 32-bit count, 5 bytes.
    bool ok = readValue(h.get(), n) && n >= 0 && static_cast<int64_t>(n) * 5 <= g_countLimit;
    for (int32_t i = 0; ok && i < n; ++i) {
        ChrIndex* ci = makeChrIndex(header.type, nullptr);
        // A contig listed twice is a damaged file, not a programming error.
        if (!ci->read(h.get()) || !registerLoaded(ci)) {
            // registerLoaded() takes ownership only when it returns true, so a refused index is
            // deleted here.
            delete ci;
            ok = false;
        }
    }
    if (!ok) {
        report(formatError(ERR_FMT("Failed to load indices from index file %s: %s\n"),
                           idxPath.c_str(), errorText(h.get())));
        return false;
    }
    recordCount = 0;
    for (const auto& kv : contigIndexes)
        if (kv.second) recordCount += kv.second->count;
    return true;
}

// Call this once the data file is complete: its size goes into the header, and load() refuses the
// index if the size differs.
bool LinearIndex::save(const char* path) {
    std::string idxPath = withSuffix(std::string(path), ".idx");
    int64_t size = -1, mt = -1;
    if (std::unique_ptr<IOHandle> data{openIOHandle(path, "q")}) {
        size = data->fileSize();
        mt = data->mtime();
    }
    header.path = path;
    header.flags = 0;
    header.size = size < 0 ? kUnknown : size;
    header.timestamp = mt < 0 ? kUnknown : mt * 1000;
    auto& props = header.properties;
    // Contig properties are rebuilt from contigs_ on each save, so saving a loaded index does not
    // list them twice; other properties stay.
    props.erase(std::remove_if(props.begin(), props.end(),
                               [](const std::pair<std::string, std::string>& p) {
                                   return p.first.compare(0, sizeof(kDictPrefix) - 1, kDictPrefix) == 0;
                               }),
                props.end());
    for (const Contig& c : contigs_)
        props.emplace_back(std::string(kDictPrefix) + c.name, std::to_string(c.length));
    for (auto& kv : contigIndexes)
        if (kv.second) static_cast<ChrIndex*>(kv.second)->optimize(threshold);

    std::unique_ptr<IOHandle> h(openIOHandle(idxPath.c_str(), "w"));
    if (!h) {
        report(formatError(ERR_FMT("Failed to create index file %s: %s\n"), idxPath.c_str(),
                           strerror(errno)));
        return false;
    }
    IOHandle* o = h.get();
    bool ok = writeValue(o, header.magic) && writeValue(o, header.type) &&
              writeValue(o, header.version) && writeString(o, header.path) &&
              writeValue(o, header.size) && writeValue(o, header.timestamp) &&
              writeString(o, header.md5) && writeValue(o, header.flags) &&
              writeValue<int32_t>(o, static_cast<int32_t>(props.size()));
    for (size_t i = 0; ok && i < props.size(); ++i)
        ok = writeString(o, props[i].first) && writeString(o, props[i].second);
    if (!ok) {
        report(formatError(ERR_FMT("Failed to save header to index file %s: %s\n"),
                           idxPath.c_str(), errorText(o)));
        o->close();
        return false;
    }
    // The number of records precedes them in the file, so they are gathered first, in contig list
    // order. Contigs without an index appear only in the header.
    std::vector<const ChrIndex*> recs;
    for (const Contig& c : contigs_) {
        auto it = contigIndexes.find(c.name);
        if (it != contigIndexes.end() && it->second)
            recs.push_back(static_cast<const ChrIndex*>(it->second));
    }
    ok = writeValue<int32_t>(o, static_cast<int32_t>(recs.size()));
    for (size_t i = 0; ok && i < recs.size(); ++i) ok = recs[i]->write(o);
    if (!ok) {
        report(formatError(ERR_FMT("Failed to save indices to index file %s: %s\n"),
                           idxPath.c_str(), errorText(o)));
        o->close();
        return false;
    }
    // A failed close fails the save, since the file may then be incomplete.
    if (o->close() != 0) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to close file %s: %s\n")), idxPath.c_str(),
                o->strerror());
        return false;
    }
    return true;
}
