/*
 * Loads, builds, queries, saves and compares BAI indexes, which lead from an interval on a contig
 * to ranges of BGZF virtual offsets. Each contig has a map from bin number to chunk list and a
 * linear array with one offset per window of 16384 bases. BamIndexHelper fills these tables from
 * coordinate-sorted reads passed to add; finish must follow, since it closes the open chunk, joins
 * neighbours and replaces the markers of unset windows. Tables built for parts of a file are
 * joined by mergeContig or mergeAll, which shift their offsets. Depending on mode, load parses an
 * existing index or has build make one from the BAM.
 */
#include "readdata/bam/BamIndex.h"

#include "base/StringUtil.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <mutex>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "base/Profile.h"
#include "base/Settings.h"

namespace {

// Marks a linear window that no read has touched yet, and a first unplaced read not yet seen. Zero
// would not do while building, because it is a possible offset; the final step of finish replaces
// the marker, so it does not reach a saved index.
constexpr uint64_t kNone = UINT64_MAX;

// Read once before main: any value, even empty, suppresses the pseudo-bins.
const bool kNoPseudoBin = settingIsSet(Setting::DisableBamMaxBin);

// The caller owns the flag and the value, both static, so a setting is looked up at first use and
// later changes to it have no effect. Threads that arrive during the first lookup wait for it.
bool envSet(Setting setting, std::once_flag& once, bool& value) {
    std::call_once(once, [&] { value = settingIsSet(setting); });
    return value;
}

bool dumpAdds() {
    static std::once_flag once;
    static bool v;
    return envSet(Setting::BamIndexDump, once, v);
}

bool splitOffsets() {
    static std::once_flag once;
    static bool v;
    return envSet(Setting::CramIndexPrint, once, v);
}


// Bytes are appended in memory order. BAI is little-endian, so this relies on a little-endian
// host, as the memcpy reads in Cursor do.
void putLE(std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
void put32(std::string& s, int32_t v) { putLE(s, &v, 4); }
void put64(std::string& s, uint64_t v) { putLE(s, &v, 8); }

// Bounds-checked reader over the loaded index bytes.
struct Cursor {
    // The bytes and the name are held by reference and must outlive the cursor.
    const std::vector<uint8_t>& d;
    size_t pos = 0;
    const std::string& name;
    // pos moves on only after a successful read, so the reported offset is where the item that did
    // not fit begins.
    [[noreturn]] void fail() const {
        throw RuntimeError(formatError(
            ERR_FMT("Failed to read index file %s, corrupted/truncated file at offset %ld\n"),
            name.c_str(), long(pos)));
    }
    // pos must not pass the end, or the unsigned subtraction wraps to a huge size. parse may start
    // at 4 because load has already checked that four bytes exist.
    size_t left() const { return d.size() - pos; }
    int32_t i32() {
        if (left() < 4) fail();
        int32_t v;
        memcpy(&v, d.data() + pos, 4);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (left() < 8) fail();
        uint64_t v;
        memcpy(&v, d.data() + pos, 8);
        pos += 8;
        return v;
    }
    // A count of items of the given size that must fit in what is left.
    size_t count(size_t itemSize) {
        int32_t n = i32();
        // The product is taken in 64 bits, and the test comes before the caller allocates, so a
        // damaged count cannot ask for a huge vector. A count of 1000 with 16-byte items needs
        // 16000 bytes left. Stepping back 4 makes the error name the offset of the count itself.
        if (n < 0 || uint64_t(n) * itemSize > left()) {
            pos -= 4;
            fail();
        }
        return size_t(n);
    }
};

}  // namespace

BamIndexBase::BamIndexBase(const char* p, const char* m) : path(p ? p : "") {
    // The callers' own mode literals ("0").
    if (m && readWholeInt<int>(m, 0, 2, &mode) != NumberText::Ok)
        throw RuntimeError(std::string("Invalid index mode ") + m + " for " + path);
}

BamIndexBase::~BamIndexBase() {}

BamIndex::BamIndex(const char* p, const char* m, int save, int nRef) : BamIndexBase(p, m) {
    save_ = save;
    n_ref = nRef;
    bins.resize(size_t(std::max(nRef, 0)));
    linear.resize(size_t(std::max(nRef, 0)));
}

BamIndex::~BamIndex() {}

// The out-of-range message is printed even when saving is off, but the status is returned only
// when saving was asked for; without save_ the result is 0. Any non-zero status keeps the file
// from being written.
int BamIndex::finish() {
    if (status == -2)
        fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path.c_str());
    if (!save_) return 0;
    if (status) return status;
    save(path.c_str());
    return 0;
}

// Appends to out the chunks that may hold reads overlapping the half-open interval [b, e). Returns
// 1 for a negative tid or a reversed interval and 0 otherwise, also when nothing is found. Entries
// already in out are neither sorted nor merged with the new ones.
int BamIndex::query(int tid, uint32_t b, uint32_t e, BamChunkList& out) const {
    if (tid < 0 || e < b) return 1;
    if (b == e || tid >= n_ref) return 0;
    const BamBinMap& map = bins[size_t(tid)];
    if (map.empty()) return 0;
    // Last base, inclusive. The binning scheme covers 2^29 bases, so the end is cut there; e is at
    // least 1 here because empty intervals have already returned.
    const uint32_t e1 = std::min<uint32_t>(e, 0x20000000) - 1;
    const size_t first = out.size();
    const std::vector<uint64_t>& lin = linear[size_t(tid)];
    // Lower bound on where an overlapping read can start, taken from the linear array; 0 means no
    // bound.
    uint64_t minOff = 0;
    const size_t n = lin.size();
    if (n > 0) {
        // Window of the first base: b = 40000 gives 40000 >> 14 = 2, covering 32768 to 49151.
        size_t w = b >> 14;
        if (w < n) {
            minOff = lin[w];
            // A zero entry carries no bound, so the nearest non-zero window to the left is used.
            // Reads are sorted, so its offset is no later than the true one: the bound may keep
            // chunks that are not needed but drops none that are.
            if (minOff == 0 && b >= 16384) {
                for (size_t k = w; k-- > 0;)
                    if (lin[k]) {
                        minOff = lin[k];
                        break;
                    }
            }
        } else {
            minOff = lin[n - 1];
            if (minOff == 0)
                for (size_t k = n - 1; k-- > 0;)
                    if (lin[k]) {
                        minOff = lin[k];
                        break;
                    }
        }
    }
    // A chunk that ends before the bound cannot hold an overlapping read and is left out; a bin
    // the contig lacks adds nothing.
    auto take = [&](int bin) {
        auto it = map.find(bin);
        if (it == map.end()) return;
        for (const BamChunk& c : it->second)
            if (c.end >= minOff) out.push_back(c);
    };
    take(0);
    // First bin number and window size, as a shift, of each level below bin 0. For [100000,
    // 150000) the last level gives bins 4681 + 6 to 4681 + 9, the level above gives 585 and 586,
    // and the wider levels give 73, 9 and 1.
    static const int kBase[] = {1, 9, 73, 585, 4681};
    static const int kShift[] = {26, 23, 20, 17, 14};
    for (int lv = 0; lv < 5; ++lv) {
        // Holds when b lies at or past 2^29, since e1 was cut back; only bin 0 has then been
        // taken.
        if (b > e1) break;
        for (uint32_t k = b >> kShift[lv]; k <= (e1 >> kShift[lv]); ++k) take(kBase[lv] + int(k));
    }
    if (out.size() - first > 1) {
        // After sorting, the first pass drops chunks that end no later than the last one kept, and
        // the second joins those that touch or overlap. [10,50], [20,30], [40,80], [90,95] becomes
        // [10,50], [40,80], [90,95] and then [10,80], [90,95]. Both passes write in place, as w
        // never overtakes r.
        std::sort(out.begin() + long(first), out.end(), [](const BamChunk& x, const BamChunk& y) {
            return x.begin < y.begin || (x.begin == y.begin && x.end < y.end);
        });
        size_t w = first;
        for (size_t r = first; r < out.size(); ++r) {
            if (w > first && out[r].end <= out[w - 1].end) continue;
            out[w++] = out[r];
        }
        out.resize(w);
        w = first;
        for (size_t r = first; r < out.size(); ++r) {
            if (w > first && out[r].begin <= out[w - 1].end) {
                // No maximum is needed: the first pass left the ends strictly increasing. Without
                // that pass a nested chunk would shorten the range here.
                out[w - 1].end = out[r].end;
                continue;
            }
            out[w++] = out[r];
        }
        out.resize(w);
    }
    return 0;
}

void BamIndex::load(const char* bamPath) {
    const std::string p(bamPath);
    // Mode 2 ignores any index already there and overwrites it with a fresh one.
    if (mode >= 2) {
        {
            // The inner scope ends the timer before save, so only the build is counted.
            ProfileTimer t(getProfileCounter("bam_index_build"));
            build(bamPath);
        }
        save((p + ".bai").c_str());
        return;
    }
    std::string name = withSuffix(p, ".bai");
    std::unique_ptr<IOHandle> h = openIOHandle(name.c_str(), "r");
    std::string tried = name;
    // For reads.bam the first name is reads.bam.bai and the second reads.bai. The second is tried
    // only when the first does not exist; another failure, such as a denied permission, is
    // reported for the first name.
    if (!h && errno == ENOENT && p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".bam") == 0) {
        name = withSuffix(p.substr(0, p.size() - 4), ".bai");
        h = openIOHandle(name.c_str(), "r");
        tried += " or " + name;
    }
    if (!h) {
        // Copied now because the calls below, access among them, may overwrite errno before the
        // message is formed.
        int e = errno;
        // Any failure to open leads here, not just a missing file. The new index goes to the last
        // name tried, so reads.bam with neither index present gets reads.bai.
        if (mode == 1) {
            fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n", name.c_str());
            {
                ProfileTimer t(getProfileCounter("bam_index_build"));
                build(bamPath);
            }
            save(name.c_str());
            return;
        }
        // Neither name exists: the message names both, so a user knows
        // which to make.
        std::string msg =
            formatError(ERR_FMT("Failed to load index file %s, %s"), (e == ENOENT ? tried : name).c_str(), strerror(e));
        // samtools index -c writes a .csi, which holds what a .bai does in
        // another layout: say how to make the one read here.
        const std::string csi = withSuffix(p, ".csi");
        if (e == ENOENT && access(csi.c_str(), F_OK) == 0)
            msg += "\n" + csi + " is a .csi index, which is not read: reads need a .bai index, made with samtools index -b " +
                   p + "\n";
        throw InvalidArgument(msg);
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = h->read(buf, sizeof(buf));
        if (n < 0)
            throw RuntimeError(formatError(
                ERR_FMT("Failed to read index file %s, corrupted/truncated file at offset %ld\n"),
                name.c_str(), long(data.size())));
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    // A file shorter than the four magic bytes is reported as a wrong format, not as a truncated
    // one.
    if (data.size() < 4 || memcmp(data.data(), "BAI\1", 4) != 0)
        throw InvalidArgument(
            formatError(ERR_FMT("Incorrect bam index file format for file %s\n"), name.c_str()));
    parse(data, name);
    // Set only once parse has succeeded; notOfFile quotes it in its message.
    loadedFrom = name;
    // The check for data past the index has to open the BAM, so it is passed as a callback. It
    // holds p by reference and must not be kept after load returns.
    warnIfIndexStale(p, name, [this, &p] { return dataBeyond(p); });
}

namespace {

// Whether a BAM file holds a record after its header: the header's parts
// are skipped by their lengths, then one more length is looked for.
bool bamHoldsRecord(const std::string& path) {
    std::unique_ptr<IOHandle> raw = openIOHandle(path.c_str(), "r");
    if (!raw) return false;
    BGZFHandle h(std::move(raw), -1);
    uint8_t buf[4096];
    // Loops because one read may return fewer bytes than asked for. With a null target the bytes
    // go through the 4096-byte buffer and are dropped, so a long header text needs no memory of
    // its own. End of file and read errors both give false.
    auto readAll = [&](size_t n, uint8_t* into) {
        for (size_t got = 0; got < n;) {
            const size_t want = std::min(n - got, sizeof buf);
            const ssize_t r = h.read(into ? into + got : buf, want);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    };
    auto i32 = [&](int32_t* v) {
        uint8_t b[4];
        if (!readAll(4, b)) return false;
        *v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        return true;
    };
    int32_t magic = 0, textLength = 0, nRef = 0;
    // The constant is the bytes "BAM\1" read as a little-endian number. A header that is damaged
    // or cut short counts as holding no record; it raises no error here.
    if (!i32(&magic) || magic != 0x014d4142 || !i32(&textLength) || textLength < 0 ||
        !readAll(size_t(textLength), nullptr) || !i32(&nRef) || nRef < 0)
        return false;
    for (int32_t t = 0; t < nRef; ++t) {
        int32_t nameLength = 0;
        // The extra 4 bytes are the contig length that follows each name.
        if (!i32(&nameLength) || nameLength < 0 || !readAll(size_t(nameLength) + 4, nullptr)) return false;
    }
    int32_t blockSize = 0;
    // Being able to read four more bytes is enough; their value is not looked at.
    return i32(&blockSize);
}

}  // namespace

// Returns an empty string when no mismatch was found, otherwise the message to show. The check
// runs once and its result is kept, so bamPath matters only on the first call. The lock is held
// throughout, so other threads wait for the answer.
std::string BamIndex::notOfFile(const std::string& bamPath) const {
    std::lock_guard<std::mutex> lock(notOfFileMutex_);
    if (notOfFileChecked_) return notOfFile_;
    notOfFileChecked_ = true;
    // An index of another file (or of this one before it was rewritten)
    // would find nothing, or garbage, where it points.
    std::vector<int64_t> firsts;
    std::vector<int> tids;
    for (size_t t = 0; t < bins.size(); ++t) {
        // Smallest chunk start of the contig, which must be the start of one of its records. The
        // pseudo-bin is skipped because its second pair holds counts. Contigs without chunks are
        // left out, so tids records which contig each entry of firsts belongs to.
        uint64_t first = UINT64_MAX;
        for (const auto& bin : bins[t])
            if (bin.first != kBamPseudoBin)
                for (const auto& chunk : bin.second) first = std::min<uint64_t>(first, chunk.begin);
        if (first == UINT64_MAX) continue;
        firsts.push_back(int64_t(first));
        tids.push_back(int(t));
    }
    // A record there is one of that contig (its length, then its contig); a
    // contig id no contig has is a damaged record, for its reader to name.
    const int refs = n_ref;
    const int64_t misplaced = bgzfOffsetWithoutRecord(bamPath, firsts, [&tids, refs](IOHandle* h, int64_t at,
                                                                                     size_t k) {
        uint8_t b[8];
        // Reads the first two fields of a BAM record, the block length and the contig id; the id
        // is put together byte by byte, whatever the host's byte order.
        if (h->seek(off_t(at), 0) < 0 || h->read(b, sizeof b) != ssize_t(sizeof b)) return false;
        const int32_t tid = int32_t(uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24);
        return tid == tids[k] || tid < 0 || tid >= refs;
    });
    if (misplaced >= 0) {
        int tid = 0;
        for (size_t k = 0; k < firsts.size(); ++k)
            if (firsts[k] == misplaced) tid = tids[k];
        // The upper 48 bits of a virtual offset are the block's position in the compressed file,
        // hence the shift. The contig number is shown counting from 1.
        notOfFile_ = "the index " + loadedFrom + " does not describe the file: it points to byte " +
                     std::to_string(misplaced >> 16) + " for its contig number " + std::to_string(tid + 1) +
                     ", where no record of that contig starts; index the file again";
    }
    return notOfFile_;
}

// Tells whether the BAM seems to hold data that the index does not cover, as when reads were added
// after indexing. A non-zero count of unplaced reads gives false, because data after the last
// chunk is then expected.
bool BamIndex::dataBeyond(const std::string& bamPath) const {
    uint64_t last = 0;
    bool any = false;
    for (size_t t = 0; t < bins.size(); ++t) {
        for (const auto& bin : bins[t]) {
            // The pseudo-bin's second pair holds read counts, not offsets.
            const size_t n =
                bin.first == kBamPseudoBin ? std::min<size_t>(bin.second.size(), 1) : bin.second.size();
            for (size_t k = 0; k < n; ++k) {
                last = std::max(last, bin.second[k].end);
                any = true;
            }
        }
    }
    // With no chunk to measure from, any record after the header counts as uncovered.
    if (!any) return n_no_coor == 0 && bamHoldsRecord(bamPath);
    // Reads without a place follow every chunk.
    return n_no_coor == 0 && bgzfDataPastBlock(bamPath, int64_t(last >> 16));
}

// On failure tid and offset name the first bad value found; on success they are left untouched.
// Linear windows must no longer hold kNone, which would count as past the end.
bool BamIndex::offsetsFit(uint64_t fileSize, int* tid, uint64_t* offset) const {
    // A virtual offset may name the end of the file (block fileSize, byte 0)
    // but nothing after it.
    auto past = [fileSize](uint64_t v) {
        // For a file of 1000 bytes, 1000 << 16 = 65536000 is accepted as the end and 65536001 is
        // refused.
        return (v >> 16) > fileSize || ((v >> 16) == fileSize && (v & 0xffff));
    };
    for (size_t t = 0; t < bins.size(); ++t) {
        for (const auto& bin : bins[t]) {
            // The pseudo-bin's second pair holds read counts, not offsets.
            const size_t n =
                bin.first == kBamPseudoBin ? std::min<size_t>(bin.second.size(), 1) : bin.second.size();
            for (size_t k = 0; k < n; ++k)
                for (uint64_t v : {bin.second[k].begin, bin.second[k].end})
                    if (past(v)) {
                        *tid = int(t);
                        *offset = v;
                        return false;
                    }
        }
        if (t < linear.size())
            for (uint64_t v : linear[t])
                if (past(v)) {
                    *tid = int(t);
                    *offset = v;
                    return false;
                }
    }
    return true;
}

void BamIndex::parse(const std::vector<uint8_t>& data, const std::string& name) {
    Cursor c{data, 4, name};
    // Every contig takes at least 8 bytes (n_bin, n_intv).
    const size_t nRef = c.count(8);
    n_ref = int(nRef);
    bins.assign(nRef, BamBinMap());
    linear.assign(nRef, std::vector<uint64_t>());
    for (size_t t = 0; t < nRef; ++t) {
        // A bin takes at least 8 bytes, its number and its chunk count.
        const size_t nBin = c.count(8);
        BamBinMap& map = bins[t];
        for (size_t k = 0; k < nBin; ++k) {
            const int bin = c.i32();
            const size_t nChunk = c.count(16);
            BamChunkList list(nChunk);
            for (size_t j = 0; j < nChunk; ++j) {
                list[j].begin = c.u64();
                list[j].end = c.u64();
            }
            // A bin without chunks is not stored, so noCoorOffset may call back() on each list. If
            // a bin number is repeated, the last one counts, and an empty repeat removes the
            // earlier list.
            if (list.empty()) {
                map.erase(bin);
                continue;
            }
            map[bin] = std::move(list);
        }
        const size_t nIntv = c.count(8);
        std::vector<uint64_t>& lin = linear[t];
        lin.resize(nIntv);
        for (size_t w = 0; w < nIntv; ++w) lin[w] = c.u64();
    }
    // The trailing count of unplaced reads is optional in BAI files; when it is absent the count
    // is taken as 0.
    n_no_coor = c.left() >= 8 ? c.u64() : 0;
}

void BamIndex::save(const char* indexPath) const {
    std::unique_ptr<IOHandle> h = openIOHandle(indexPath, "w");
    if (!h)
        throw InvalidArgument(formatError(ERR_FMT("Failed to create index file %s, %s"), indexPath,
                                          strerror(errno)));
    // A short write may leave no error on the handle; EIO then stands in, so the message does not
    // report success.
    auto failWrite = [&]() {
        throw RuntimeError(formatError(ERR_FMT("Failed to write to index file %s, %s"), indexPath,
                                       strerror(h->error() ? h->error() : EIO)));
    };
    std::string s("BAI\1", 4);
    put32(s, n_ref);
    for (int t = 0; t < n_ref; ++t) {
        const BamBinMap& map = bins[size_t(t)];
        put32(s, int32_t(map.size()));
        for (const auto& kv : map) {
            put32(s, kv.first);
            put32(s, int32_t(kv.second.size()));
            for (const BamChunk& c : kv.second) {
                put64(s, c.begin);
                put64(s, c.end);
            }
        }
        const std::vector<uint64_t>& lin = linear[size_t(t)];
        put32(s, int32_t(lin.size()));
        for (uint64_t o : lin) put64(s, o);
        // Flushing after a contig, once 1 MiB has gathered, keeps the buffer from growing to the
        // size of the whole index.
        if (s.size() >= (1u << 20)) {
            if (h->write(s.data(), s.size()) != ssize_t(s.size())) failWrite();
            s.clear();
        }
    }
    put64(s, n_no_coor);
    if (h->write(s.data(), s.size()) != ssize_t(s.size())) failWrite();
    // Data may still be buffered in the handle, so a full disk can first show up at close.
    if (h->close() < 0) failWrite();
}

// Makes the tables in one pass over the BAM, which must be sorted by coordinate with unplaced
// reads last. Placed reads go through the helper; after the first unplaced read the rest are only
// counted.
void BamIndex::build(const char* bamPath) {
    BAMImpl bam(bamPath);
    bam.open("r");
    if (bam.readHeader() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), bamPath, bam.errorText()));
    const bam_header_t* hdr = bam.header();
    // Checked before any read is processed, so a contig too long for the index fails at once.
    if (!checkContigLengths(hdr))
        throw RuntimeError(
            formatError(ERR_FMT("Failed to create bam index, contig length out of range\n")));
    n_ref = hdr->n_ref;
    bins.assign(size_t(n_ref), BamBinMap());
    linear.assign(size_t(n_ref), std::vector<uint64_t>());
    n_no_coor = 0;
    bam1_t* rec = nullptr;
    // Holds a reference to the pointer, not a copy, so it frees whatever rec points to when build
    // ends, also when an exception is thrown.
    struct Free {
        bam1_t*& r;
        ~Free() { bam1_destroy(r); }
    } freeRec{rec};
    auto readFail = [&]() {
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), bamPath, bam.errorText()));
    };
    {
        BamIndexHelper helper(this, uint64_t(bam.tell()), nullptr);
        bool sawNoCoor = false;
        uint64_t off = 0;
        for (;;) {
            // Taken before the read, because a chunk must begin where its first record starts.
            off = uint64_t(bam.tell());
            int r = bam.bam_read1(rec);
            if (r == 0) break;
            if (r < 0) readFail();
            int a = helper.add(rec->core.refID, rec->core.pos, rec->cached_end, rec->core.flag, off,
                               bam1_qname(rec));
            if (a == -2) throw RuntimeError(formatError(ERR_FMT("Failed to add read to bam index\n")));
            // First unplaced read: off stays at its start, which is where the last contig's data
            // ends. It is counted here and the others in the loop below.
            if (a == -1) {
                ++n_no_coor;
                sawNoCoor = true;
                break;
            }
        }
        // Without unplaced reads the last chunk ends after the last record.
        if (!sawNoCoor) off = uint64_t(bam.tell());
        helper.finish(off, false);
    }
    for (;;) {
        int r = bam.bam_read1(rec);
        if (r == 0) break;
        if (r < 0) readFail();
        // A placed read after an unplaced one breaks the sort order, and the index could not lead
        // to it.
        if (rec->core.refID >= 0)
            throw RuntimeError(formatError(ERR_FMT("Corrupted bam file %s\n"), bamPath));
        ++n_no_coor;
    }
}

// Finds where unplaced reads can be looked for, using the last contig that has bins. The flag is
// true when the offset comes from the pseudo-bin, or is -1 because no contig has bins, and false
// when it is estimated from chunks. With variant set, the estimate is the latest chunk start
// instead of the latest end, so reading from there also passes placed reads.
std::pair<int64_t, bool> BamIndex::noCoorOffset(bool variant) const {
    for (int t = n_ref - 1; t >= 0; --t) {
        const BamBinMap& map = bins[size_t(t)];
        if (map.empty()) continue;
        if (!variant) {
            auto it = map.find(kBamPseudoBin);
            if (it != map.end() && !it->second.empty()) return {int64_t(it->second[0].end), true};
            uint64_t best = 0;
            // Chunks within a bin are in file order, so the last one reaches furthest.
            for (const auto& kv : map) best = std::max(best, kv.second.back().end);
            return {int64_t(best), false};
        }
        uint64_t best = 0;
        for (const auto& kv : map)
            if (kv.first != kBamPseudoBin) best = std::max(best, kv.second.back().begin);
        return {int64_t(best), false};
    }
    return {-1, true};
}

uint64_t BamIndex::indexRecordCount() const {
    uint64_t n = n_no_coor;
    for (const BamBinMap& map : bins) {
        auto it = map.find(kBamPseudoBin);
        // The second pair holds the mapped and unmapped counts: {900, 100} with 50 unplaced reads
        // gives 1050. A contig without a pseudo-bin adds nothing, so an index written without them
        // yields only the unplaced count.
        if (it != map.end() && it->second.size() >= 2) n += it->second[1].begin + it->second[1].end;
    }
    return n;
}

int BamIndex::print(FILE* out) const {
    if (!settingIsSet(Setting::BamIndexPrint)) return 0;
    const bool split = splitOffsets();
    fprintf(out, "n = %d\n", n_ref);
    for (int i = 0; i < n_ref; ++i) {
        const BamBinMap& map = bins[size_t(i)];
        fprintf(out, "i = %d\n", i);
        fprintf(out, "%simap[%d].size = %d\n", "    ", i, int(map.size()));
        for (const auto& kv : map) {
            fprintf(out, "%skey = %d value = \n", "        ", kv.first);
            for (const BamChunk& c : kv.second) {
                // Split form shows the block position and the byte within the unpacked block:
                // 6553605 prints as 100/5.
                if (split)
                    fprintf(out, "%s%lld/%d %lld/%d\n", "        ", (long long)(c.begin >> 16),
                            int(c.begin & 0xFFFF), (long long)(c.end >> 16), int(c.end & 0xFFFF));
                else
                    fprintf(out, "%s%lld %lld\n", "        ", (long long)c.begin, (long long)c.end);
            }
        }
        const std::vector<uint64_t>& lin = linear[size_t(i)];
        fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, int(lin.size()));
        for (uint64_t o : lin) {
            if (split)
                fprintf(out, "%s%lld/%d\n", "        ", (long long)(o >> 16), int(o & 0xFFFF));
            else
                fprintf(out, "%s%lld\n", "        ", (long long)o);
        }
    }
    return n_ref;
}

bool indexCompareAll() {
    static std::once_flag once;
    static bool v;
    return envSet(Setting::BamIndexCmpPrintAll, once, v);
}

// Returns 1 when the indexes match and 0 when they differ; out may be null to get only the answer.
// Offsets may differ by one constant, as they do when the same data lies further along in one
// file, so the difference of the first compared pair is expected of the others.
int BamIndex::compare(const BamIndex& o, FILE* out) const {
    const bool all = indexCompareAll();
    bool diff = false;
    // Gives true when the caller should stop at this first difference. With the print-all setting
    // on, it records the difference and the comparison goes on.
    auto note = [&]() {
        diff = true;
        return !all;
    };
    if (n_ref != o.n_ref) {
        if (out) {
            fprintf(out, "< contigs size %d\n", n_ref);
            fprintf(out, "> contigs size %d\n", o.n_ref);
        }
        return 0;
    }
    bool haveShift = false;
    int64_t shift = 0;
    auto offsetsDiffer = [&](uint64_t a, uint64_t b, bool begin) {
        if (!haveShift && begin) {
            haveShift = true;
            // Unsigned subtraction followed by the cast also gives a negative shift correctly.
            // Starts of 1000 and 1500 set it to 500, after which 2000 must pair with 2500.
            shift = int64_t(b - a);
            return false;
        }
        return int64_t(b - a) != shift;
    };
    for (int i = 0; i < n_ref; ++i) {
        const BamBinMap &ma = bins[size_t(i)], &mb = o.bins[size_t(i)];
        if (ma.size() != mb.size()) {
            if (out) {
                fprintf(out, "< imap[%d] size %lu\n", i, (unsigned long)ma.size());
                fprintf(out, "> imap[%d] size %lu\n", i, (unsigned long)mb.size());
            }
            if (note()) return 0;
        }
        // The maps are walked in step by position, not looked up by key, so when printing
        // everything one extra bin makes the bins after it differ too.
        for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end() && ib != mb.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                if (out) {
                    fprintf(out, "< imap[%d] key %d\n", i, ia->first);
                    fprintf(out, "> imap[%d] key %d\n", i, ib->first);
                }
                if (note()) return 0;
                continue;
            }
            // Its second pair holds counts, to which a shift of offsets cannot apply, so only its
            // presence is compared.
            if (ia->first == kBamPseudoBin) continue;
            const BamChunkList &ca = ia->second, &cb = ib->second;
            if (ca.size() != cb.size()) {
                if (out) {
                    fprintf(out, "< imap[%d][%d] size %lu\n", i, ia->first, (unsigned long)ca.size());
                    fprintf(out, "> imap[%d][%d] size %lu\n", i, ia->first, (unsigned long)cb.size());
                }
                if (note()) return 0;
                continue;
            }
            for (size_t k = 0; k < ca.size(); ++k) {
                bool d1 = offsetsDiffer(ca[k].begin, cb[k].begin, true);
                bool d2 = offsetsDiffer(ca[k].end, cb[k].end, false);
                if (d1 || d2) {
                    if (out) {
                        fprintf(out, "< imap[%d][%d][%zu] %lu %lu\n", i, ia->first, k,
                                (unsigned long)ca[k].begin, (unsigned long)ca[k].end);
                        fprintf(out, "> imap[%d][%d][%zu] %lu %lu\n", i, ia->first, k,
                                (unsigned long)cb[k].begin, (unsigned long)cb[k].end);
                    }
                    if (note()) return 0;
                }
            }
        }
        const std::vector<uint64_t> &la = linear[size_t(i)], &lb = o.linear[size_t(i)];
        if (la.size() != lb.size()) {
            if (out) {
                fprintf(out, "< lmap[%d] size %lu\n", i, (unsigned long)la.size());
                fprintf(out, "> lmap[%d] size %lu\n", i, (unsigned long)lb.size());
            }
            if (note()) return 0;
        }
        for (size_t k = 0; k < std::min(la.size(), lb.size()); ++k) {
            // Zero in both means neither window has an offset; applying the shift would report a
            // false difference.
            if (la[k] == 0 && lb[k] == 0) continue;
            if (int64_t(lb[k] - la[k]) != shift) {
                if (out) {
                    fprintf(out, "< lmap[%d][%zu] %lu\n", i, k, (unsigned long)la[k]);
                    fprintf(out, "> lmap[%d][%zu] %lu\n", i, k, (unsigned long)lb[k]);
                }
                if (note()) return 0;
            }
        }
    }
    if (n_no_coor != o.n_no_coor) {
        if (out) {
            fprintf(out, "< no_coor %lu\n", (unsigned long)n_no_coor);
            fprintf(out, "> no_coor %lu\n", (unsigned long)o.n_no_coor);
        }
        return 0;
    }
    return diff ? 0 : 1;
}

// Does not stop at the first contig that is too long, so each one is reported. A missing or empty
// header passes.
bool BamIndex::checkContigLengths(const bam_header_t* h) {
    if (!h || h->n_ref <= 0) return true;
    bool ok = true;
    for (int i = 0; i < h->n_ref; ++i) {
        if (h->ref_len[i] > kBamMaxIndexable) {
            fprintf(stderr, "Contig %s length %u is out of range for bam index\n", h->ref_name[i],
                    h->ref_len[i]);
            ok = false;
        }
    }
    return ok;
}

// ------------------------------------------------------------------ builder

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t start, uint64_t* counter)
    : nContig_(index->n_ref), counter_(counter), bins_(&index->bins), linear_(&index->linear) {
    // The helper writes straight into the tables of the index, which must outlive it.
    savedOffset_ = lastOffset_ = contigBegin_ = contigEnd_ = start;
}

// Makes a helper with tables of its own, for a part of the data. contigBase is the contig kept in
// slot 0 and posBase the position where window 0 starts: with contigBase 5, contig 7 uses slot 2.
BamIndexHelper::BamIndexHelper(int nContig, int contigBase, int posBase, uint64_t start)
    : contigBase_(contigBase),
      nContig_(nContig),
      posBase_(posBase),
      bins_(&ownBins_),
      linear_(&ownLinear_),
      ownBins_(size_t(std::max(nContig, 0))),
      ownLinear_(size_t(std::max(nContig, 0))) {
    savedOffset_ = lastOffset_ = contigBegin_ = contigEnd_ = start;
}

// The count of unplaced reads reaches the caller only here, so the counter must outlive the helper
// and is not up to date before.
BamIndexHelper::~BamIndexHelper() {
    if (counter_) *counter_ = noCoor_;
}

// Grows both tables together so that they keep matching slots. tid must not be below contigBase_,
// as the index would wrap. Growth may move the elements, so references obtained earlier must not
// be used after a call for a higher contig.
BamBinMap& BamIndexHelper::binsOf(int tid) {
    size_t k = size_t(tid - contigBase_);
    if (k >= bins_->size()) {
        bins_->resize(k + 1);
        linear_->resize(std::max(linear_->size(), k + 1));
    }
    return (*bins_)[k];
}

std::vector<uint64_t>& BamIndexHelper::linearOf(int tid) {
    size_t k = size_t(tid - contigBase_);
    if (k >= linear_->size()) {
        linear_->resize(k + 1);
        bins_->resize(std::max(bins_->size(), k + 1));
    }
    return (*linear_)[k];
}

// Adds one read covering [b, e) whose record starts at virtual offset o. Returns 0 when it was
// added, -1 when an unplaced read has ended the placed ones, and -2 when it lies outside the range
// of the bins. Reads out of order throw.
int BamIndexHelper::add(int t, int32_t b, int32_t e, uint32_t flags, uint64_t o, const char* name) {
    if (dumpAdds()) fprintf(stderr, "bi_add: %d %d %d %d %lld\n", t, b, e, int(flags), (long long)o);
    if (t < 0) {
        ++noCoor_;
        if (firstNoCoor_ == kNone) firstNoCoor_ = o;
    }
    const int bin = bam_reg2bin(b, e);
    if (bin > 37449) {
        fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n",
                name ? name : "", t, uint32_t(b) + 1, uint32_t(e));
        return -2;
    }
    if (t > lastContig_ || (t < 0 && lastContig_ >= 0)) {
        // Resetting the bin makes the comparison below fail even if the new contig starts in the
        // same bin number, so the old contig's chunk is closed. firstBin_ is what mergeContig
        // later checks to join a run split between two parts.
        lastBin_ = -1;
        firstBin_ = bin;
        lastContig_ = t;
    } else {
        if (uint32_t(t) < uint32_t(lastContig_))
            throw RuntimeError(formatError(ERR_FMT("Read %s is not sorted: refID %d > refID %d\n"),
                                           name ? name : "", lastContig_, t));
        if (t >= 0 && b < lastPos_)
            throw RuntimeError(formatError(ERR_FMT("Read %s is not sorted: %u > %u on refID %d\n"),
                                           name ? name : "", uint32_t(lastPos_), uint32_t(b), t));
        if (firstBin_ == -1) firstBin_ = bin;
    }
    if (t >= 0) {
        // Windows touched by the read, counted from posBase_. With posBase_ 0, [16000, 17000)
        // touches windows 0 and 1. The end is exclusive, hence the - 1.
        const int64_t wb = (int64_t(b) - posBase_) >> 14;
        const int64_t we = (int64_t(e) - posBase_ - 1) >> 14;
        if (we >= 0) {
            std::vector<uint64_t>& lin = linearOf(t);
            if (lin.size() < size_t(we + 1)) lin.resize(size_t(we + 1), kNone);
            // Only unset windows are filled: reads come in file order, so the first to touch a
            // window has the smallest offset. The part of a read before posBase_ is cut off.
            for (int64_t w = std::max<int64_t>(wb, 0); w <= we; ++w)
                if (lin[size_t(w)] == kNone) lin[size_t(w)] = o;
        }
    }
    if (bin != lastBin_) {
        // If this read has the same offset as the one before, ending the chunk there could leave
        // it empty, so it is extended by one.
        const uint64_t endOff = o == lastOffset_ ? o + 1 : o;
        // A chunk covers a run of reads in one bin. For reads at 100, 200 and 300 in bins 4681,
        // 4681 and 585, the third closes bin 4681 with [100, 300) and opens a run for 585.
        if (savedBin_ != -1) binsOf(savedContig_)[savedBin_].push_back({savedOffset_, endOff});
        // The contig has changed: the old one gets its pseudo-bin, first its span of offsets, then
        // its mapped and unmapped counts. indexRecordCount and noCoorOffset rely on this order.
        if (lastBin_ == -1 && savedContig_ != -1) {
            contigEnd_ = o;
            if (!kNoPseudoBin) {
                BamChunkList& p = binsOf(savedContig_)[kBamPseudoBin];
                p.push_back({contigBegin_, endOff});
                p.push_back({mapped_, unmapped_});
            }
            mapped_ = unmapped_ = 0;
            contigBegin_ = o;
        }
        lastBin_ = savedBin_ = bin;
        savedContig_ = t;
        savedOffset_ = lastOffset_ = o;
        // Leaves before the counters below, so unplaced reads do not enter a contig's counts. The
        // last contig has just been closed at this offset.
        if (t < 0) return -1;
    }
    if (flags & BAM_FUNMAP)
        ++unmapped_;
    else
        ++mapped_;
    lastPos_ = b;
    lastOffset_ = o;
    return 0;
}

// Closes what is still open at offset o. With partial set it stops there and keeps unset windows
// marked, so that the part can still be merged exactly. Passing kNone without partial closes
// nothing and only does the final clean-up.
void BamIndexHelper::finish(uint64_t o, bool partial) {
    if (!(o == kNone && !partial)) {
        // Unplaced reads follow the last contig, so its data ends where the first of them starts,
        // if one was seen.
        const uint64_t end = firstNoCoor_ != kNone ? firstNoCoor_ : o;
        if (savedContig_ >= 0) {
            binsOf(savedContig_)[savedBin_].push_back({savedOffset_, end});
            if (!kNoPseudoBin) {
                BamChunkList& p = binsOf(savedContig_)[kBamPseudoBin];
                p.push_back({contigBegin_, end});
                p.push_back({mapped_, unmapped_});
            }
            // Marks the run as closed, so a further finish takes the branch below and does not add
            // the chunk twice.
            savedContig_ = -1;
            savedBin_ = -1;
        } else if (lastContig_ >= 0 && !kNoPseudoBin) {
            // The last contig's chunks were already closed or came from a merge, so only their
            // ends are moved to the final offset.
            BamBinMap& map = binsOf(lastContig_);
            auto p = map.find(kBamPseudoBin);
            if (p != map.end() && !p->second.empty()) p->second[0].end = end;
            auto lb = map.find(lastBin_);
            if (lb != map.end() && !lb->second.empty()) lb->second.back().end = end;
        }
    }
    if (partial) return;
    // Joins chunks when one ends in the BGZF block where the next begins, since that block must be
    // unpacked for both anyway. An end of block 5000, byte 900 and a start of block 5000, byte
    // 1200 become one chunk.
    for (BamBinMap& map : *bins_) {
        for (auto& kv : map) {
            if (kv.first == kBamPseudoBin) continue;
            BamChunkList& l = kv.second;
            size_t w = 0;
            for (size_t r = 0; r < l.size(); ++r) {
                if (w > 0 && (l[r].begin >> 16) == (l[w - 1].end >> 16)) {
                    l[w - 1].end = l[r].end;
                    continue;
                }
                l[w++] = l[r];
            }
            l.resize(w);
        }
    }
    // An unset window takes the value to its left, so the order must be ascending: {kNone, 700,
    // kNone, 900} becomes {0, 700, 700, 900}.
    for (std::vector<uint64_t>& lin : *linear_) {
        for (size_t w = 0; w < lin.size(); ++w)
            if (lin[w] == kNone) lin[w] = w == 0 ? 0 : lin[w - 1];
    }
}

// Adds slot 0 of another helper as contig t, with s added to its offsets. Parts must come in file
// order. Set exact when the other's unset windows still hold kNone; otherwise 0 is taken as unset,
// so its finish must have run in full. A negative t brings in only unplaced reads. The cast is
// unchecked, so otherBase must be a BamIndexHelper.
void BamIndexHelper::mergeContig(BamIndexBaseHelper* otherBase, int t, uint64_t s, bool exact) {
    BamIndexHelper* other = static_cast<BamIndexHelper*>(otherBase);
    noCoor_ += other->noCoor_;
    if (t < 0) {
        if (firstNoCoor_ == kNone && other->firstNoCoor_ != kNone) firstNoCoor_ = other->firstNoCoor_ + s;
        return;
    }
    if (t > lastContig_) {
        // Keeps the first chunk of the new contig from being joined to a run of the previous one.
        lastBin_ = -1;
        lastContig_ = t;
    } else {
        if (t < lastContig_)
            throw RuntimeError(formatError(ERR_FMT("Reads are not sorted: refID %d > refID %d\n"),
                                           lastContig_, t));
        if (lastPos_ > other->lastPos_)
            throw RuntimeError(formatError(ERR_FMT("Reads are not sorted: %u > %u on refID %d\n"),
                                           uint32_t(lastPos_), uint32_t(other->lastPos_), t));
    }
    const std::vector<uint64_t>& ol = (*other->linear_)[0];
    std::vector<uint64_t>& lin = linearOf(t);
    // Places the other's window 0 on this contig's grid: posBase_ 32768 gives window 2. posBase_
    // must be a multiple of 16384, or the windows would not line up.
    const size_t k = size_t(other->posBase_ >> 14);
    if (lin.size() < k + ol.size()) lin.resize(k + ol.size(), kNone);
    for (size_t w = 0; w < ol.size(); ++w) {
        const bool valid = exact ? ol[w] != kNone : ol[w] != 0;
        // The earlier part's offset is smaller, so a window it has set is kept.
        if (lin[k + w] == kNone && valid) lin[k + w] = ol[w] + s;
    }
    BamBinMap& mine = binsOf(t);
    for (const auto& kv : (*other->bins_)[0]) {
        // A copy, because the offsets are shifted below and the other helper must stay as it was.
        BamChunkList chunks = kv.second;
        if (kv.first == kBamPseudoBin) {
            if (!chunks.empty()) {
                chunks[0].begin += s;
                chunks[0].end += s;
            }
            auto it = mine.find(kBamPseudoBin);
            // Both parts belong to one contig: the span keeps its start and takes the later end,
            // and the read counts are summed. Only the span was shifted, since the second pair is
            // not offsets.
            if (it != mine.end() && it->second.size() >= 2 && chunks.size() >= 2) {
                it->second[0].end = chunks[0].end;
                it->second[1].begin += chunks[1].begin;
                it->second[1].end += chunks[1].end;
            } else {
                mine[kBamPseudoBin] = chunks;
            }
            continue;
        }
        for (BamChunk& c : chunks) {
            c.begin += s;
            c.end += s;
        }
        BamChunkList& dst = mine[kv.first];
        // The earlier part ended in the bin where this one starts, so one run was cut in two. With
        // s = 500, an existing [100, 500) and a new [0, 300), shifted to [500, 800), become [100,
        // 800).
        if (kv.first == lastBin_ && kv.first == other->firstBin_ && !dst.empty() && !chunks.empty()) {
            dst.back().end = chunks.front().end;
            chunks.erase(chunks.begin());
        }
        dst.insert(dst.end(), chunks.begin(), chunks.end());
        // Looking up the bin created it, so it is removed if nothing was added; other methods
        // expect no empty lists.
        if (dst.empty()) mine.erase(kv.first);
    }
    lastBin_ = other->lastBin_;
    lastPos_ = other->lastPos_;
}

// Merges each contig of the other helper in turn. mergeContig reads only slot 0, so each contig is
// copied into a temporary helper with one slot. Its posBase of 0 means the windows are taken to
// start at the contig's first base, and 0 marks an unset window.
void BamIndexHelper::mergeAll(BamIndexBaseHelper* otherBase, uint64_t s) {
    BamIndexHelper* other = static_cast<BamIndexHelper*>(otherBase);
    for (size_t i = 0; i < other->bins_->size(); ++i) {
        if ((*other->bins_)[i].empty()) continue;
        const int contig = other->contigBase_ + int(i);
        BamIndexHelper tmp(1, contig, 0, 0);
        (*tmp.bins_)[0] = (*other->bins_)[i];
        if (i < other->linear_->size()) (*tmp.linear_)[0] = (*other->linear_)[i];
        tmp.lastPos_ = other->lastPos_;
        mergeContig(&tmp, contig, s, false);
    }
    // The temporaries are given no unplaced reads, so the count is added once, here. An offset
    // already known comes from an earlier part and is kept.
    if (other->noCoor_ > 0) {
        noCoor_ += other->noCoor_;
        if (firstNoCoor_ == kNone && other->firstNoCoor_ != kNone) firstNoCoor_ = other->firstNoCoor_ + s;
    }
}
