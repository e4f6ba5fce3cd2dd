/*
 * Turns the minimizers of added sequences into two lookup tables: single_index from one key to its
 * postings, and multi_index from a run of consecutive keys to postings, kept only where enough of
 * the keys are frequent. A posting holds the sequence's cid in its upper 32 bits, and an entry's
 * postings are sorted so that each cid forms one range. Add the sequences first, then call
 * build(), which fills single_index from them only if it is empty. save() stores single_index and
 * seq_table but not multi_index, so build() has to follow load().
 */
#include "algo/assembler/minimizer/MinimerIndex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index file is read and written as host words");

namespace MinimizerAligner {

// Needs items sorted, so that each cid's postings are adjacent, and appends to cid_ranges without
// clearing it. Cids 1, 1, 2 give the ranges [0, 2) and [2, 3).
void MinimerIndexItem::buildCidRanges() {
    const size_t n = items.size();
    for (size_t b = 0; b < n;) {
        size_t e = b + 1;
        while (e < n && (items[e] >> 32) == (items[b] >> 32)) ++e;
        cid_ranges.push_back({wordCid(items[b]), int32_t(b), int32_t(e)});
        b = e;
    }
}

void MinimerIndexItem::sortAndRange() {
    std::sort(items.begin(), items.end());
    buildCidRanges();
}

size_t KeyVectorHash::operator()(const std::vector<uint64_t>& v) const {
    if (v.empty()) return 0;
    uint64_t h = v[0];
    for (size_t i = 1; i < v.size(); ++i) h = h * 131 + v[i];
    return size_t(h);
}

// Gives a window and its mirror image the same key by taking the direction whose keys are smaller
// at the first difference. Keys 9, 3, 5 are stored as 5, 3, 9 with the first minimizer's y and bit
// 0 set; 5, 3, 9 keeps its order and takes the last one's y with bit 0 cleared. A window that
// reads the same both ways has no direction and returns false, with posting unset and key not
// usable.
bool multiKey(const Minimizer* first, int32_t n, std::vector<uint64_t>& key, uint64_t& posting) {
    key.resize(size_t(n));
    int32_t i = 0;
    while (i < n && first[i].key() == first[n - 1 - i].key()) ++i;
    if (i == n) return false;
    const bool forward = first[i].key() < first[n - 1 - i].key();
    for (int32_t j = 0; j < n; ++j) key[size_t(j)] = first[forward ? j : n - 1 - j].key();
    posting = forward ? first[n - 1].y & ~1ULL : first[0].y | 1ULL;
    return true;
}

void MinimerIndex::addSequence(int32_t cid, const char* name, uint64_t length,
                               const std::vector<Minimizer>& minimizers) {
    SeqEntry& e = seq_table[cid];
    e.name = name;
    e.length = length;
    e.minimizers = minimizers;
}

bool MinimerIndex::build(const Param& param) {
    if (!checkParam(param)) return false;
    // Keys with more than max_occ postings, ascending: the only ones a
    // window's low-quality count looks for.
    std::vector<uint64_t> lqKeys;
    if (single_index.empty()) {
        // One flat sort of every (key, posting) instead of a hash lookup and
        // a growing vector per minimizer: each key's postings come out
        // ascending, as sortAndRange leaves them.
        size_t total = 0;
        for (const auto& s : seq_table) total += s.second.minimizers.size();
        std::vector<Minimizer> all;
        all.reserve(total);
        // Storing key() in x makes the grouping below depend on the key alone, and the sort makes
        // the table's iteration order irrelevant.
        for (const auto& s : seq_table)
            for (const Minimizer& m : s.second.minimizers) all.push_back(Minimizer{m.key(), m.y});
        std::sort(all.begin(), all.end());
        single_index.reserve(total);
        for (size_t b = 0; b < all.size();) {
            size_t e = b + 1;
            while (e < all.size() && all[e].x == all[b].x) ++e;
            MinimerIndexItem& item = single_index[all[b].x];
            item.items.resize(e - b);
            for (size_t i = b; i < e; ++i) item.items[i - b] = all[i].y;
            item.buildCidRanges();
            // The keys come up in ascending order, which the binary search on lqKeys needs; the
            // other branch has to sort them.
            if (int64_t(e - b) > int64_t(param.max_occ)) lqKeys.push_back(all[b].x);
            b = e;
        }
    } else {
        for (auto& e : single_index) {
            // An index that was loaded or built before keeps its postings; only the ranges are
            // made anew, cleared first because sortAndRange appends. Sequences added since then do
            // not enter single_index.
            e.second.cid_ranges.clear();
            e.second.sortAndRange();
            if (int64_t(e.second.items.size()) > int64_t(param.max_occ)) lqKeys.push_back(e.first);
        }
        std::sort(lqKeys.begin(), lqKeys.end());
    }
    multi_index.clear();
    const int32_t len = param.multi_len;
    // A length of 3 and a ratio of 0.5 need 1.5, so 2 frequent keys; a ratio of 0 admits windows
    // with none.
    const double need = double(len) * param.multi_lq_ratio;
    std::vector<int32_t> lqAccu;
    std::vector<uint64_t> key;
    for (const auto& s : seq_table) {
        const std::vector<Minimizer>& ms = s.second.minimizers;
        const size_t n = ms.size();
        // lqAccu[i] counts the frequent keys among the first i minimizers, so a window's count is
        // one subtraction: flags 1, 0, 1 give 0, 1, 1, 2, and the last two minimizers hold 2 - 1 =
        // 1.
        lqAccu.assign(n + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            const bool lq = !lqKeys.empty() && std::binary_search(lqKeys.begin(), lqKeys.end(), ms[i].key());
            lqAccu[i + 1] = lqAccu[i] + (lq ? 1 : 0);
        }
        if (n < size_t(len)) continue;
        for (size_t i = 0; i + size_t(len) <= n; ++i) {
            if (double(lqAccu[i + size_t(len)] - lqAccu[i]) < need) continue;
            uint64_t posting;
            if (!multiKey(&ms[i], len, key, posting)) continue;
            auto it = multi_index.find(key);
            if (it == multi_index.end()) it = multi_index.emplace(key, MinimerIndexItem()).first;
            it->second.items.push_back(posting);
        }
    }
    for (auto& e : multi_index) e.second.sortAndRange();
    model_ready = true;
    return true;
}

// Keys with exactly n postings stay, and multi_index is not touched. Prune after build(), because
// a later build() looks for frequent keys only among those left here.
void MinimerIndex::pruneSingle(size_t n) {
    for (auto it = single_index.begin(); it != single_index.end();) {
        if (it->second.items.size() > n)
            it = single_index.erase(it);
        else
            ++it;
    }
}

// ---------------------------------------------------------------------------
// Index file

namespace {

constexpr uint64_t kMagic = 0xacac;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool writeWords(FILE* f, const void* p, size_t bytes) { return bytes == 0 || fwrite(p, 1, bytes, f) == bytes; }

template <class T>
bool writeWord(FILE* f, T v) {
    // The width in the file is that of T, so callers cast counts to uint64_t, and a cid takes 4
    // bytes.
    return writeWords(f, &v, sizeof v);
}

// Order in the file: kMagic, key count, then key, posting count and postings for each key;
// sequence count, then cid, length, minimizer count and minimizers for each sequence; kMagic
// again. load() expects the same order and widths, so change both together. Sorting keys and cids
// makes the bytes independent of hash table order. Names are not stored.
bool writeIndex(FILE* f, const MinimerIndex& idx) {
    std::vector<uint64_t> keys;
    keys.reserve(idx.single_index.size());
    for (const auto& e : idx.single_index) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    if (!writeWord(f, kMagic) || !writeWord(f, uint64_t(keys.size()))) return false;
    for (uint64_t key : keys) {
        const std::vector<uint64_t>& items = idx.single_index.at(key).items;
        if (!writeWord(f, key) || !writeWord(f, uint64_t(items.size())) ||
            !writeWords(f, items.data(), items.size() * sizeof(uint64_t)))
            return false;
    }
    std::vector<int32_t> cids;
    cids.reserve(idx.seq_table.size());
    for (const auto& s : idx.seq_table) cids.push_back(s.first);
    std::sort(cids.begin(), cids.end());
    if (!writeWord(f, uint64_t(cids.size()))) return false;
    static_assert(sizeof(Minimizer) == 16, "a minimizer is written as x then y");
    for (int32_t cid : cids) {
        const SeqEntry& s = idx.seq_table.at(cid);
        if (!writeWord(f, cid) || !writeWord(f, s.length) || !writeWord(f, uint64_t(s.minimizers.size())) ||
            !writeWords(f, s.minimizers.data(), s.minimizers.size() * sizeof(Minimizer)))
            return false;
    }
    return writeWord(f, kMagic);
}

// Reads from a file of known size, refusing every count the bytes left
// cannot hold.
class IndexReader {
public:
    IndexReader(FILE* f, uint64_t size) : f(f), left(size) {}

    // left shrinks only after a full read. After a failure the file position may no longer match
    // it, so reading must stop.
    bool word(void* p, size_t bytes) {
        if (bytes > left || fread(p, 1, bytes, f) != bytes) return false;
        left -= bytes;
        return true;
    }
    template <class T>
    bool word(T& v) {
        return word(&v, sizeof v);
    }
    // Whether n records of at least minBytes each can follow.
    bool fits(uint64_t n, uint64_t minBytes) const { return n <= left / minBytes; }
    uint64_t remaining() const { return left; }

private:
    FILE* f;
    uint64_t left;
};

const char* const kUnknownName = "unknown";

}  // namespace

bool MinimerIndex::save(const std::string& path) const {
    // Written whole beside path, through the output door: in a run, path is
    // a name the run made to write.
    std::string tmp;
    try {
        tmp = createScratchFile("", path, 0);
    } catch (const RuntimeError&) {
        tmp.clear();
    }
    FILE* f = tmp.empty() ? nullptr : fopenRunFile(tmp.c_str());
    if (!f) {
        if (!tmp.empty()) removeScratchFile(tmp);
        fprintf(stderr, "Error : Failed to open file %s to save MinimerIndex\n", path.c_str());
        throw std::runtime_error("Failed to open file to save MinimerIndex");
    }
    fchmod(fileno(f), newFileMode());
    // Clears a stale value, so that errno, if set below, comes from the writing; EIO stands in
    // when a failure sets none.
    errno = 0;
    const bool ok = writeIndex(f, *this) && !ferror(f);
    int err = ok ? 0 : (errno ? errno : EIO);
    // Closing flushes buffered data and can be the first step to fail, so the rename has to wait
    // for it.
    if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (!err && renameRunFile(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        removeScratchFile(tmp);
        fprintf(stderr, "Error : Failed to write MinimerIndex to %s: %s\n", path.c_str(), strerror(err));
        return false;
    }
    return true;
}

bool MinimerIndex::load(const std::string& path) {
    FilePtr f(fopenInput(path.c_str()));
    if (!f) {
        fprintf(stderr, "Error : Failed to open file %s to load MinimerIndex\n", path.c_str());
        throw std::runtime_error("Failed to open file to load MinimerIndex");
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Error : corrupted idx file %s: not a regular file\n", path.c_str());
        return false;
    }
    IndexReader in(f.get(), uint64_t(st.st_size));
    auto corrupt = [&path](const char* why) {
        fprintf(stderr, "Error : corrupted idx file %s due to %s\n", path.c_str(), why);
        return false;
    };
    uint64_t magic = 0;
    if (!in.word(magic) || magic != kMagic) return corrupt("prefix check");

    // Everything is read into fresh and swapped in at the end, so a refused file leaves this index
    // as it was.
    MinimerIndex fresh;
    // Each key takes at least its key and count words.
    uint64_t keys;
    if (!in.word(keys)) return corrupt("prefix check");
    // Checked before reserve, so that a false count cannot ask for huge memory. fits() divides the
    // bytes left instead of multiplying the count, which could overflow: 100 bytes left allow 100
    // / 16 = 6 keys.
    if (!in.fits(keys, 16)) return corrupt("a key count larger than the file");
    fresh.single_index.reserve(size_t(keys));
    for (uint64_t i = 0; i < keys; ++i) {
        uint64_t key, n;
        if (!in.word(key) || !in.word(n)) return corrupt("prefix check");
        if (!in.fits(n, 8)) return corrupt("a posting count larger than the file");
        auto ins = fresh.single_index.try_emplace(key);
        if (!ins.second) return corrupt("a key given twice");
        // The cid ranges hold int32 indexes.
        if (n > uint64_t(INT32_MAX)) return corrupt("a posting count larger than an index can hold");
        std::vector<uint64_t>& items = ins.first->second.items;
        items.resize(size_t(n));
        if (!in.word(items.data(), size_t(n) * sizeof(uint64_t))) return corrupt("prefix check");
        ins.first->second.sortAndRange();
    }
    uint64_t seqs;
    // Each sequence takes at least its cid, length and count.
    if (!in.word(seqs)) return corrupt("prefix check");
    if (!in.fits(seqs, 20)) return corrupt("a sequence count larger than the file");
    for (uint64_t i = 0; i < seqs; ++i) {
        int32_t cid;
        uint64_t length, n;
        if (!in.word(cid) || !in.word(length) || !in.word(n)) return corrupt("prefix check");
        if (!in.fits(n, sizeof(Minimizer))) return corrupt("a minimizer count larger than the file");
        auto ins = fresh.seq_table.try_emplace(cid);
        if (!ins.second) return corrupt("a sequence given twice");
        SeqEntry& s = ins.first->second;
        s.name = kUnknownName;
        s.length = length;
        s.minimizers.resize(size_t(n));
        if (!in.word(s.minimizers.data(), size_t(n) * sizeof(Minimizer))) return corrupt("prefix check");
    }
    if (!in.word(magic) || magic != kMagic) return corrupt("prefix check");
    if (in.remaining() != 0) return corrupt("bytes after the suffix");
    std::swap(seq_table, fresh.seq_table);
    std::swap(single_index, fresh.single_index);
    // multi_index belonged to the old sequences and is not in the file; model_ready is false until
    // build() makes a new one.
    multi_index.clear();
    model_ready = false;
    return true;
}

}  // namespace MinimizerAligner
