/*
 * Builds, merges, queries, saves and loads a binned genome index in its TBI and CSI forms. Sorted
 * records enter per-contig bins and a linear window table, and pieces built separately are joined
 * by translating their offsets. save() compacts each contig before writing it, and load() reads
 * the file back, checks that its offsets land on records of the data file, and may keep just
 * per-contig summaries. Such contigs are read again on request, under a mutex and a reference
 * count, so each fetch needs a matching release. The bin geometry must be settled before the first
 * contig index is created, because each one copies it at construction.
 */
#include "readdata/index/Tabix.h"

#include "base/StringUtil.h"
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "readdata/io/BGZFHandle.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/index/IndexIO.h"
#include "readdata/io/IOHandle.h"
#include "base/Settings.h"

using namespace indexio;

namespace {

// Printed errors count: a run that printed one fails.
void report(const char* text) { printError(text); }

// Counts read from an index file must fit what the data can hold; the limit
// only guards allocations, short reads catch the rest.
const int64_t kMaxNames = int64_t(1) << 30;

// The bin number one past the deepest level: it holds per-contig metadata.
uint32_t metaBin(int32_t depth) { return static_cast<uint32_t>(((int64_t(1) << (3 * (depth + 1))) - 1) / 7 + 1); }

}  // namespace

// ---------------------------------------------------------------- settings

Tabix::Header Tabix::parseIndexType(const char* env, bool* understood) {
    Header h;
    if (understood) *understood = true;
    // An unset variable is not an error: the default header comes back and understood stays true.
    if (!env) return h;
    std::vector<std::string> pieces(1);
    for (const char* p = env; *p; ++p) {
        if (*p == ':')
            pieces.emplace_back();
        else
            pieces.back() += *p;
    }
    int64_t v = 0, shift = 14, depth = 5;
    // Shift and depth are accepted after "2" alone, so "1:14" is refused, as is a fourth piece.
    // "2:15:6" gives v = 2, shift = 15, depth = 6, while "2" keeps the initial 14 and 5.
    bool ok = pieces.size() <= 3 && readWholeInt64(pieces[0].c_str(), 1, 2, &v) == NumberText::Ok &&
              (v == 2 || pieces.size() == 1);
    if (ok && pieces.size() > 1) ok = readWholeInt64(pieces[1].c_str(), 0, 31, &shift) == NumberText::Ok;
    if (ok && pieces.size() > 2) ok = readWholeInt64(pieces[2].c_str(), 1, 9, &depth) == NumberText::Ok;
    if (understood) *understood = ok;
    // h changes only after every piece has parsed, so refused text yields the plain default header
    // and not a half-applied one.
    if (ok && v == 2) {
        h.magic = kMagicCSI;
        h.min_shift = static_cast<int32_t>(shift);
        h.depth = static_cast<int32_t>(depth);
    }
    return h;
}

const Tabix::Header& Tabix::templateHeader() {
    // The function-local static runs the lambda once, even with several threads, so the setting is
    // parsed and any warning printed a single time per process.
    static const Header h = [] {
        const char* v = settingValue(Setting::VcfIndexType);
        bool understood = true;
        const Header parsed = parseIndexType(v, &understood);
        if (!understood) warnSettingIgnored(Setting::VcfIndexType, v, "1 or 2[:SHIFT[:DEPTH]]");
        return parsed;
    }();
    return h;
}

bool Tabix::applyPreset(const std::string& preset, Header& h) {
    std::string p;
    // The cast to unsigned char is required because tolower is undefined for negative values,
    // which a plain char may hold.
    for (char c : preset) p.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    int32_t f, s, b, e, m;
    if (p == "sam") {
        f = 1, s = 3, b = 4, e = 4, m = '@';
    } else if (p == "vcf") {
        f = 2, s = 1, b = 2, e = 2, m = '#';
    } else if (p == "bed") {
        f = 0x10000, s = 1, b = 2, e = 3, m = '#';
    } else if (p == "gff") {
        f = 0, s = 1, b = 4, e = 5, m = '#';
    } else {
        // An unknown preset leaves h untouched, so a caller that ignores the result, as save()
        // does, keeps the columns it already had.
        return false;
    }
    h.format = f, h.col_seq = s, h.col_beg = b, h.col_end = e, h.meta = m;
    return true;
}

// With minSpan 0 no bin counts as too small in optimize(), so bins are not folded into their
// parents.
Tabix::Tabix(const Param& param)
    : GenomeIndex(param), header(templateHeader()), minSpan(param.noOptimize ? 0 : 65536) {}

Tabix::~Tabix() {
    if (reloadStream) reloadStream->close();
}

// The copy gets contigs and settings but no index data. header is assigned after setContigs(),
// which may widen the fresh object's geometry, so that the source's geometry has the last word.
std::unique_ptr<GenomeIndex> Tabix::clone() const {
    auto t = std::make_unique<Tabix>(Param());
    t->setContigs(contigs_);
    t->header = header;
    t->minSpan = minSpan;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* contig) {
    return new Index(contig, header.min_shift, header.depth);
}

void Tabix::setContigs(const std::vector<Contig>& list) {
    // Geometry may change only while no contig index exists, since existing ones have fixed their
    // bin numbers by the old depth. Contigs whose length is 0xFFFFFFFF take no part in the choice.
    if (contigIndexes.empty()) {
        const Contig* longest = nullptr;
        for (const Contig& c : list)
            if (c.length != 0xFFFFFFFFu && (!longest || c.length > longest->length)) longest = &c;
        if (longest) {
            // i becomes the smallest shift with 2^i >= length. A length of 600,000,000 gives i =
            // 30, because 2^29 is 536,870,912.
            int32_t i = header.min_shift;
            while (i < 64 && (int64_t(1) << i) < static_cast<int64_t>(longest->length)) ++i;
            // This refuses lengths above 2^31.
            if (i >= 32)
                throw RuntimeError(formatError(ERR_FMT("Contig %s too long\n"), longest->name));
            // The default 14 + 3 * 5 = 29 bits cannot hold i = 30, so the index switches to CSI,
            // whose header stores its geometry. The depth is rounded up: (30 - 14 + 2) / 3 = 6,
            // which covers 32 bits.
            if (header.min_shift + 3 * header.depth < i) {
                header.magic = kMagicCSI;
                header.depth = (i - header.min_shift + 2) / 3;
            }
        }
    }
    GenomeIndex::setContigs(list);
}

// ---------------------------------------------------------------- per contig

Tabix::Index::Index(const char* contig, int32_t minShift, int32_t depth)
    : ContigIndex(contig), min_shift(minShift), max_shift(minShift + 3 * depth) {}

// Every getContigIndex() that counted a reference must have been released before the index is
// destroyed.
Tabix::Index::~Index() { assert(refcnt == 0); }

// Finds the smallest bin that holds all of [s, e) by trying levels from the narrowest up until
// both ends share a window. With min_shift 14, the range 16000 to 17000 falls in windows 0 and 1,
// but at shift 17 both ends give 0, so it gets that level's first bin. Bin 0 takes what fits
// nowhere smaller. e must be above 0, and the 64-bit values keep shifts of 32 or more defined.
uint32_t Tabix::Index::binOf(uint32_t s, uint32_t e) const {
    uint64_t first = s, last = static_cast<uint64_t>(e) - 1;
    for (int32_t sh = min_shift; sh < max_shift; sh += 3)
        if ((first >> sh) == (last >> sh)) return levelOffset(sh) + static_cast<uint32_t>(first >> sh);
    return 0;
}

// Takes records in order of start position. offset is where the record ends in the file; its
// beginning is the member end, left there by the previous call.
void Tabix::Index::add(uint32_t s, uint32_t e, int64_t offset) {
    // A zero-length record still occupies its start position.
    if (e <= s) e = s + 1;
    assert(s >= pos && s < e);
    // The last covered base must lie below 2^max_shift, or its bin number would run into another
    // level. With max_shift 29 the largest accepted e is 536,870,912.
    if (((static_cast<uint64_t>(e) - 1) >> max_shift) != 0)
        throw RuntimeError(formatError(ERR_FMT("Locus %u out of range\n"), e));
    // The table begins at the first record's window, not at window 0, so a contig whose data
    // starts late stores no long empty run.
    if (linear.empty()) linearStart = static_cast<int32_t>(static_cast<uint64_t>(s) >> min_shift);
    int64_t w = static_cast<int64_t>((static_cast<uint64_t>(e) - 1) >> min_shift) - linearStart;
    // Windows reached for the first time get this record's beginning, and earlier entries stay, so
    // each holds the first record that touches it. With shift 14, a first record from 20000 to
    // 50000 sets linearStart = 1 and fills three entries, for windows 1 to 3.
    if (w >= static_cast<int64_t>(linear.size())) linear.resize(static_cast<size_t>(w + 1), end);
    uint32_t b = binOf(s, e);
    // Consecutive records of one bin share a chunk whose end just moves on, and a change of bin
    // opens a new chunk. The cached pointer survives later insertions because std::map does not
    // move its elements.
    if (!currentBin || b != currentBinNo) {
        Bin& bin = bins[b];
        bin.loffset = 0;
        currentBin = &bin;
        currentBinNo = b;
        bin.chunks.emplace_back(end, offset);
    } else {
        currentBin->chunks.back().end = offset;
    }
    end = offset;
    pos = s;
    ++count;
}

// Collects the chunks of every bin that can overlap [begin, qend), then cuts off what lies before
// the earliest possible record. Clamping and merging run over the whole of out, including anything
// the caller left in it. An empty range returns false with out untouched.
bool Tabix::Index::query(uint32_t begin, uint32_t qend, std::vector<IndexChunk>& out) const {
    if (qend <= begin) return false;
    int64_t minOff = 0;
    if (!linear.empty()) {
        int64_t k = static_cast<int64_t>(static_cast<uint64_t>(begin) >> min_shift) - linearStart;
        // A begin before the table uses its first entry and one beyond it the last, so the lookup
        // stays in bounds and still gives a lower limit for the offsets.
        k = std::max<int64_t>(0, std::min<int64_t>(k, static_cast<int64_t>(linear.size()) - 1));
        minOff = linear[static_cast<size_t>(k)];
    }
    uint32_t last = qend - 1;
    for (int32_t sh = max_shift; sh >= min_shift; sh -= 3) {
        uint32_t o = levelOffset(sh);
        uint32_t first = o + static_cast<uint32_t>(static_cast<uint64_t>(begin) >> sh);
        uint32_t lastBin = o + static_cast<uint32_t>(static_cast<uint64_t>(last) >> sh);
        auto it = bins.lower_bound(first);
        // Without a linear table, as after loading a CSI file, the limit comes from the loffset of
        // the bin holding begin, or else of the nearest earlier bin on the same level. The test
        // against o stops the step back from landing on a wider level. The highest value over all
        // levels wins.
        if (linear.empty()) {
            if (it != bins.end() && it->first == first) {
                minOff = std::max(minOff, it->second.loffset);
            } else if (it != bins.begin()) {
                auto prev = std::prev(it);
                if (prev->first >= o) minOff = std::max(minOff, prev->second.loffset);
            }
        }
        for (; it != bins.end() && it->first <= lastBin; ++it)
            out.insert(out.end(), it->second.chunks.begin(), it->second.chunks.end());
    }
    if (minOff > 0) {
        // A chunk straddling minOff is shortened, and one wholly before it collapses to begin ==
        // end. With minOff 500, the chunk 300 to 900 becomes 500 to 900.
        for (IndexChunk& c : out) {
            c.begin = std::max(c.begin, minOff);
            c.end = std::max(c.end, minOff);
        }
    }
    mergeChunks(out, 0);
    return !out.empty();
}

// Appends the index of a later stretch of the same contig. Its offsets were counted in its own
// output, so each one passes through tr before being stored here. An index of another class is a
// programming error and aborts.
void Tabix::Index::add(const ContigIndex& cio, const BlockMap& map) {
    const Index* ci = dynamic_cast<const Index*>(&cio);
    if (!ci) {
        fprintf(stderr, "merging index of contig %s of another kind\n", cio.name.c_str());
        abort();
    }
    if (ci->count == 0) return;
    count += ci->count;
    OffsetTranslator tr(map, end, ci->begin, ci->end);

    std::vector<int64_t> built;
    const std::vector<int64_t>* src = &ci->linear;
    int64_t srcStart = ci->linearStart;
    if (ci->linear.empty() && !ci->bins.empty()) {
        // A CSI-loaded index has no linear index: rebuild one from the bins.
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        std::vector<std::pair<int64_t, int64_t>> starts;  // window, loffset
        for (const auto& kv : ci->bins) {
            uint32_t b = kv.first;
            // Finds the level l of bin b by comparing it with the first bin of the next level: 1,
            // 9, 73, 585, 4681 and so on. Bin 586 gives l = 4 and bo = 585.
            int l = 0;
            while (l < 10 && ((uint64_t(1) << (3 * (l + 1))) - 1) / 7 <= b) ++l;
            uint32_t bo = static_cast<uint32_t>(((uint64_t(1) << (3 * l)) - 1) / 7);
            assert(b >= bo && b <= (bo << 3));
            // Turns the bin's place in its level into the number of its first smallest-size
            // window. For bin 586 with shifts 14 and 29 this is 1 << (29 - 12 - 14) = 8.
            int64_t w = static_cast<int64_t>(b - bo) << (ci->max_shift - 3 * l - ci->min_shift);
            starts.emplace_back(w, kv.second.loffset);
            lo = std::min(lo, w);
            hi = std::max(hi, w);
        }
        built.assign(static_cast<size_t>(hi - lo + 1), 0);
        for (const auto& p : starts) {
            // Several levels can start at one window. The map runs from wide bins to narrow ones,
            // so the widest bin with a nonzero loffset sets the slot.
            int64_t& slot = built[static_cast<size_t>(p.first - lo)];
            if (slot == 0) slot = p.second;
        }
        int64_t last = ci->begin;
        for (int64_t& v : built) {
            // Windows at which no bin starts inherit the highest offset met so far, beginning with
            // the start of the piece's data.
            if (v == 0) v = last;
            last = std::max(last, v);
        }
        src = &built;
        srcStart = lo;
    }
    if (!src->empty()) {
        if (linear.empty()) linearStart = static_cast<int32_t>(srcStart);
        int64_t myLast = linearStart + static_cast<int64_t>(linear.size()) - 1;
        int64_t srcLast = srcStart + static_cast<int64_t>(src->size()) - 1;
        // Windows already present keep their entries, because this index's records come earlier in
        // the file. Only later windows are appended, and a gap is filled with the piece's first
        // offset. If the own table ends at window 2 and the piece covers 5 and 6, windows 3 and 4
        // get the entry of window 5.
        for (int64_t w = myLast + 1; w <= srcLast; ++w) {
            int64_t v = w < srcStart ? (*src)[0] : (*src)[static_cast<size_t>(w - srcStart)];
            linear.push_back(tr(v));
        }
    }
    for (const auto& kv : ci->bins) {
        if (kv.second.chunks.empty()) continue;
        Bin& b = bins[kv.first];
        for (const IndexChunk& c : kv.second.chunks) b.chunks.emplace_back(tr(c.begin), tr(c.end));
    }
    end = tr(ci->end);
    if (!bins.empty()) {
        currentBin = &bins.rbegin()->second;
        currentBinNo = bins.rbegin()->first;
    }
}

// Drops the first n records, those before offset. The count stops at 0 instead of wrapping, and
// table entries below offset are raised to it.
void Tabix::Index::skip(uint32_t n, int64_t offset) {
    count -= std::min(n, count);
    for (int64_t& v : linear)
        if (v < offset) v = offset;
    for (auto& kv : bins) {
        auto& ch = kv.second.chunks;
        size_t k = 0;
        for (IndexChunk c : ch) {
            // Chunks are compacted in place. With offset 500, the chunk 100 to 400 vanishes and
            // 400 to 900 becomes 500 to 900. A bin left without chunks stays in the map until
            // optimize() erases it.
            if (c.end <= offset) continue;
            if (c.begin < offset) c.begin = offset;
            ch[k++] = c;
        }
        ch.resize(k);
    }
    begin = offset;
}

// Shrinks the index by folding small bins into their parents and joining neighbouring chunks. Bit
// 1 of flags treats offsets as BGZF virtual offsets, so spans are measured between compressed
// block starts. Bit 2 gives up the joining when chunks overlap.
void Tabix::Index::optimize(int64_t minSpan, int flags) {
    const int sh16 = (flags & 1) ? 16 : 0;
    // Bins are erased below, so the cached pointer could dangle. The next add() looks its bin up
    // again.
    currentBin = nullptr;
    if (!bins.empty()) {
        // Going from the narrowest level to the root lets a parent that received chunks be judged
        // with them in its own turn, so small bins can climb several levels.
        for (int32_t sh = min_shift; sh <= max_shift; sh += 3) {
            uint32_t o = levelOffset(sh);
            // The last bin of a level is eight times its first: the level starting at 585 ends at
            // 4680, just before 4681.
            uint64_t top = static_cast<uint64_t>(o) * 8;
            auto it = bins.lower_bound(o);
            while (it != bins.end() && it->first <= top) {
                uint32_t b = it->first;
                Bin& bin = it->second;
                if (bin.chunks.empty()) {
                    it = bins.erase(it);
                    continue;
                }
                int64_t span = (bin.chunks.back().end >> sh16) - (bin.chunks.front().begin >> sh16);
                // Bin 0 has no parent. For others, (b - 1) >> 3 gives it: bins 4681 to 4688 all
                // fold into 585, and 4689 goes to 586.
                if (b != 0 && span < minSpan) {
                    Bin& parent = bins[(b - 1) >> 3];
                    parent.chunks.insert(parent.chunks.end(), bin.chunks.begin(), bin.chunks.end());
                    mergeChunks(parent.chunks, sh16);
                    it = bins.erase(it);
                    continue;
                }
                if (!linear.empty()) {
                    // A bin that stays takes the table entry of its first window as loffset, which
                    // CSI files store in place of the table. The clamp covers wide bins that begin
                    // before linearStart or past the table's end.
                    int64_t k = (static_cast<int64_t>(b - o) << (sh - min_shift)) - linearStart;
                    k = std::max<int64_t>(0, std::min<int64_t>(k, static_cast<int64_t>(linear.size()) - 1));
                    bin.loffset = linear[static_cast<size_t>(k)];
                }
                ++it;
            }
        }
    }
    if (flags & 1) {
        std::vector<IndexChunk> all;
        for (const auto& kv : bins) all.insert(all.end(), kv.second.chunks.begin(), kv.second.chunks.end());
        // Sorting the chunks of all bins together gives each a rank in file order, which decides
        // below what may be joined.
        std::sort(all.begin(), all.end());
        bool overlap = false;
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i].begin < all[i - 1].end) overlap = true;
        if (!((flags & 2) && overlap)) {
            for (auto& kv : bins) {
                auto& ch = kv.second.chunks;
                if (ch.size() < 2) continue;
                std::vector<IndexChunk> joined;
                auto at = [&](const IndexChunk& c) {
                    auto f = std::lower_bound(all.begin(), all.end(), c);
                    assert(f != all.end() && *f == c);
                    return static_cast<size_t>(f - all.begin());
                };
                size_t p = at(ch[0]);
                joined.push_back(ch[0]);
                for (size_t i = 1; i < ch.size(); ++i) {
                    size_t q = at(ch[i]);
                    // Neighbouring ranks mean that no other bin has a chunk sorted between the
                    // two, so one longer chunk brings in no other bin's data from the gap. A bin
                    // with ranks 3, 4 and 7 ends up with two chunks, 3 and 4 joined and 7 apart.
                    if (q == p + 1)
                        joined.back().end = std::max(joined.back().end, ch[i].end);
                    else
                        joined.push_back(ch[i]);
                    p = q;
                }
                ch.swap(joined);
            }
        }
    }
    for (auto& kv : bins) kv.second.chunks.shrink_to_fit();
}

// ---------------------------------------------------------------- load

bool Tabix::readContig(IOHandle* h, Index* ix, bool csi) {
    // For depth 5 this is 37450: the deepest level ends at 37448, and metaBin() adds one more to
    // the number that follows it.
    const uint32_t pseudo = metaBin(header.depth);
    int32_t nBin;
    if (!readValue(h, nBin) || nBin < 0) return false;
    int64_t metaCount = 0;
    bool hasMeta = false;
    for (int32_t i = 0; i < nBin; ++i) {
        uint32_t bin;
        int64_t loffset = 0;
        int32_t nChunk;
        if (!readValue(h, bin)) return false;
        if (csi && !readValue(h, loffset)) return false;
        if (!readValue(h, nChunk) || nChunk < 0) return false;
        std::vector<IndexChunk> chunks;
        // Chunks are appended as they are read, so a huge count in a damaged file ends in a short
        // read and not in one large allocation.
        for (int32_t j = 0; j < nChunk; ++j) {
            IndexChunk c;
            if (!readValue(h, c.begin) || !readValue(h, c.end)) return false;
            chunks.push_back(c);
        }
        if (bin >= pseudo) {
            // The metadata pseudo-bin: its second chunk holds the record count.
            if (bin == pseudo && nChunk == 2) {
                metaCount = chunks[1].begin;
                hasMeta = true;
            }
            continue;
        }
        Bin& b = ix->bins[bin];
        b.loffset = loffset;
        if (!chunks.empty()) {
            ix->begin = std::min(ix->begin, chunks.front().begin);
            ix->end = std::max(ix->end, chunks.back().end);
            // The number of chunks stands in for the record count until a metadata bin supplies
            // the real one.
            ix->count += static_cast<uint32_t>(nChunk);
            b.chunks.insert(b.chunks.end(), chunks.begin(), chunks.end());
        }
    }
    if (!csi) {
        int32_t nIntv;
        if (!readValue(h, nIntv)) return false;
        ix->linear.clear();
        std::vector<int64_t> ioff;
        for (int32_t i = 0; i < nIntv; ++i) {
            int64_t v;
            if (!readValue(h, v)) return false;
            ioff.push_back(v);
        }
        if (nIntv > 0) {
            // Leading equal entries are folded into one, undoing the padding that save() writes.
            // The entries a, a, a, b give startAt = 2, linearStart = 2 and the table a, b. Lookups
            // do not change, since query() clamps earlier windows to the first entry.
            size_t k = 1;
            while (k < ioff.size() && ioff[k] == ioff[0]) ++k;
            size_t startAt = k - 1;
            ix->linearStart = static_cast<int32_t>(startAt);
            ix->linear.assign(ioff.begin() + static_cast<long>(startAt), ioff.end());
        }
    }
    // A metadata count that is negative or above INT32_MAX is ignored, and the chunk count stays.
    if (hasMeta && metaCount >= 0 && metaCount <= INT32_MAX) ix->count = static_cast<uint32_t>(metaCount);
    return true;
}

bool Tabix::loadFrom(IOHandle* h, const std::string& idxPath, bool expectCsi, int64_t fileSize) {
    uint32_t magic;
    // Fields are read into a copy, so a damaged header leaves the object's own header as it was.
    Header hd = header;
    bool ok = readValue(h, magic);
    std::string names;
    if (ok && magic == kMagicTBI) {
        hd.magic = magic;
        // A TBI file does not store its geometry; these two values are fixed by the format.
        hd.min_shift = 14;
        hd.depth = 5;
        ok = readValue(h, hd.n_ref) && readValue(h, hd.format) && readValue(h, hd.col_seq) &&
             readValue(h, hd.col_beg) && readValue(h, hd.col_end) && readValue(h, hd.meta) &&
             readValue(h, hd.skip) && readValue(h, hd.l_nm) && hd.l_nm >= 0 && hd.l_nm <= kMaxNames;
        ok = ok && readBytes(h, names, static_cast<size_t>(hd.l_nm));
    } else if (ok && magic == kMagicCSI) {
        hd.magic = magic;
        int32_t lAux = 0;
        // The auxiliary block is seven 32-bit fields, 28 bytes, followed by the names, which
        // therefore can be no longer than lAux - 28.
        ok = readValue(h, hd.min_shift) && readValue(h, hd.depth) && readValue(h, lAux) && lAux >= 28 &&
             lAux - 28 <= kMaxNames;
        ok = ok && readValue(h, hd.format) && readValue(h, hd.col_seq) && readValue(h, hd.col_beg) &&
             readValue(h, hd.col_end) && readValue(h, hd.meta) && readValue(h, hd.skip) &&
             readValue(h, hd.l_nm) && hd.l_nm >= 0 && hd.l_nm <= lAux - 28;
        if (ok) {
            // The whole rest of the block is read, even past l_nm, because n_ref comes directly
            // after it. The surplus is then cut off.
            ok = readBytes(h, names, static_cast<size_t>(lAux - 28)) && readValue(h, hd.n_ref);
            if (ok) names.resize(static_cast<size_t>(hd.l_nm));
        }
        // Geometry that no 32-bit position can use is a damaged header.
        ok = ok && hd.min_shift >= 0 && hd.min_shift < 32 && hd.depth > 0 && hd.depth <= 9;
    } else if (ok) {
        report(formatError(ERR_FMT("Failed to load header from tabix file %s: %s\n"), idxPath.c_str(),
                           h->error() ? h->strerror() : "not a tabix file"));
        return false;
    }
    if (!ok) {
        report(formatError(ERR_FMT("Failed to load header from tabix file %s: %s\n"), idxPath.c_str(),
                           errorText(h)));
        return false;
    }
    // The content must match the suffix under which the file was found, so a CSI index named .tbi
    // is refused.
    if ((magic == kMagicCSI) != expectCsi) {
        report(formatError(ERR_FMT("File %s is not a tabix file\n"), idxPath.c_str()));
        return false;
    }
    // This must come before the contig indexes are created, since they and readContig() take the
    // geometry from header.
    header = hd;
    onDemand_ = lazyLoad && fileSize >= 16385;

    // Names: exactly n_ref NUL-terminated names; a repeated name is a
    // damaged file.
    std::vector<Index*> order;
    bool namesOk = hd.n_ref >= 0;
    size_t p = 0;
    for (int32_t i = 0; namesOk && i < hd.n_ref; ++i) {
        size_t z = names.find('\0', p);
        if (z == std::string::npos) {
            namesOk = false;
            break;
        }
        Index* ix = new Index(names.c_str() + p, header.min_shift, header.depth);
        // These starting values let the min and max in readContig() settle on the contig's real
        // byte range.
        ix->begin = INT64_MAX;
        ix->end = 0;
        // A refused index was not taken over by the registry, so it is deleted here.
        if (!registerLoaded(ix)) {
            delete ix;
            namesOk = false;
            break;
        }
        order.push_back(ix);
        p = z + 1;
    }
    if (!namesOk || p != names.size()) {
        report(formatError(ERR_FMT("Failed to load indices from tabix file %s: %s\n"), idxPath.c_str(),
                           h->error() ? h->strerror() : "bad contig names"));
        return false;
    }
    for (Index* ix : order) {
        // The position is noted before reading, because getContigIndex() seeks back to it when the
        // contig is loaded on demand.
        ix->filePos = h->seek(0, 1);
        if (!readContig(h, ix, magic == kMagicCSI)) {
            report(formatError(ERR_FMT("Failed to load indices from tabix file %s: %s\n"),
                               idxPath.c_str(), errorText(h)));
            return false;
        }
        if (ix->bins.empty()) ix->begin = 0;
    }
    recordCount = 0;
    for (Index* ix : order) {
        recordCount += ix->count;
        // Even in on-demand mode each contig has been read once, to learn its position, range and
        // count. Now the bulk is freed: swapping with an empty container releases the memory, and
        // linearStart = -1 marks the contig as not loaded.
        if (onDemand_) {
            std::map<uint32_t, Bin>().swap(ix->bins);
            std::vector<int64_t>().swap(ix->linear);
            ix->linearStart = -1;
        }
    }
    int64_t trailer;
    // The trailer is optional. A file that simply ends here is accepted, and only a read error
    // fails the load.
    if (readValue(h, trailer)) {
        n_no_coor = trailer;
    } else if (h->error()) {
        report(formatError(ERR_FMT("Failed to load trailer from tabix file %s: %s\n"), idxPath.c_str(),
                           h->strerror()));
        return false;
    }
    return true;
}

bool Tabix::load(const char* path) {
    std::string idxPath = withSuffix(std::string(path), ".tbi");
    bool csi = false;
    std::unique_ptr<IOHandle> raw = openIOHandle(idxPath.c_str(), "r");
    // The .csi name is tried only when the .tbi file does not exist. Any other failure, such as
    // missing permission, is reported for the .tbi file itself.
    if (!raw && errno == ENOENT) {
        idxPath = withSuffix(std::string(path), ".csi");
        csi = true;
        raw = openIOHandle(idxPath.c_str(), "r");
        // Neither exists: name both, so a user knows which to make.
        if (!raw && errno == ENOENT) idxPath = std::string(path) + ".tbi or " + idxPath;
    }
    if (!raw) {
        report(formatError(ERR_FMT("Failed to open tabix file %s: %s\n"), idxPath.c_str(), strerror(errno)));
        return false;
    }
    // The size must be taken now, since raw gives up its handle on the next line.
    int64_t fileSize = raw->fileSize();
    std::unique_ptr<IOHandle> h(new BGZFHandle(std::move(raw), -1));
    clearIndexes();
    if (!loadFrom(h.get(), idxPath, csi, fileSize)) {
        // Leave nothing half-loaded behind.
        clearIndexes();
        return false;
    }
    // An index of another file (or of this one before it was rewritten)
    // would find nothing, or garbage, where it points.
    std::vector<int64_t> firsts;
    // Contigs without chunks have no offset to check: their begin is INT64_MAX or 0.
    for (const auto& kv : contigIndexes)
        if (kv.second && kv.second->begin != INT64_MAX && kv.second->begin != 0) firsts.push_back(kv.second->begin);
    const char meta = char(header.meta);
    const int64_t misplaced = bgzfOffsetWithoutRecord(
        path, firsts, [meta](IOHandle* h, int64_t at, size_t) { return bgzfTextRecordAt(h, at, meta); });
    if (misplaced >= 0) {
        std::string contig;
        for (const auto& kv : contigIndexes)
            if (kv.second && kv.second->begin == misplaced) contig = kv.first;
        report(indexNotOfFileMessage(idxPath, path,
                                     "it points to byte " + std::to_string(misplaced >> 16) + " for contig " +
                                         contig + ", where no record of the file starts")
                   .c_str());
        clearIndexes();
        return false;
    }
    // The handle used for loading closes on return, so later contig reads get a stream of their
    // own.
    if (onDemand_) {
        std::unique_ptr<IOHandle> again = openIOHandle(idxPath.c_str(), "r");
        if (!again) {
            report(formatError(ERR_FMT("Failed to open tabix file %s: %s\n"), idxPath.c_str(),
                               strerror(errno)));
            clearIndexes();
            return false;
        }
        reloadStream.reset(new BGZFHandle(std::move(again), -1));
        indexPath = idxPath;
    }
    loadedFrom = idxPath;
    warnIfIndexStale(path, idxPath, [this, path] { return dataBeyond(path); });
    return true;
}

namespace {

// Whether a blocked text file holds a data line: one past the skipped lines
// that does not open with the meta character.
bool textHoldsRecord(const std::string& path, int meta, int skip) {
    std::unique_ptr<IOHandle> raw = openIOHandle(path.c_str(), "r");
    if (!raw) return false;
    BGZFHandle h(std::move(raw), -1);
    char buf[65536];
    int line = 0;
    // These states live outside the read loop because a line may cross from one buffer to the
    // next. An empty line does not count as data.
    bool lineStart = true, dataLine = false;
    for (;;) {
        const ssize_t n = h.read(buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (lineStart) {
                lineStart = false;
                dataLine = line >= skip && c != char(meta) && c != '\n';
            }
            if (dataLine) return true;
            if (c == '\n') {
                ++line;
                lineStart = true;
            }
        }
    }
}

}  // namespace

// Tells whether the data file goes on past what the index covers. If no chunk is indexed, a single
// data line is enough for true. Otherwise last >> 16 turns the highest virtual offset into the
// file position of its compressed block.
bool Tabix::dataBeyond(const std::string& dataPath) const {
    int64_t last = -1;
    if (header.n_ref > 0) {
        // Contigs read on demand hold no chunks yet: not judged.
        if (onDemand_) return false;
        for (const auto& kv : contigIndexes) {
            const Index* ix = static_cast<const Index*>(kv.second);
            if (!ix) continue;
            for (const auto& bin : ix->bins)
                for (const IndexChunk& c : bin.second.chunks) last = std::max(last, c.end);
        }
    }
    if (last < 0) return textHoldsRecord(dataPath, header.meta, header.skip);
    return bgzfDataPastBlock(dataPath, last >> 16);
}

// In on-demand mode this loads the contig for its first user and counts a reference, which the
// caller must give back through releaseContigIndex(). Otherwise nothing is counted.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* contig) {
    ContigIndex* c = GenomeIndex::getContigIndex(contig);
    if (!c || !onDemand_) return c;
    Index* ix = static_cast<Index*>(c);
    // The lock covers the reading too, since all contigs share one reloadStream and its position.
    std::lock_guard<std::mutex> lock(mutex);
    if (++ix->refcnt <= 1 && ix->linearStart < 0) {
        // readContig() changes count and the range, so the values from the first load are saved
        // and put back afterwards.
        uint32_t keep = ix->count;
        int64_t b = ix->begin, e = ix->end;
        ix->count = 0;
        // A CSI contig has no table to set linearStart, so it is given a non-negative value here;
        // otherwise the contig would still look unloaded.
        ix->linearStart = 0;
        if (reloadStream->seek(ix->filePos, 0) < 0 || !readContig(reloadStream.get(), ix, header.magic == kMagicCSI)) {
            // A failed read returns the contig to its unloaded state and takes the reference back,
            // so a later call can try again.
            --ix->refcnt;
            ix->bins.clear();
            ix->linear.clear();
            ix->linearStart = -1;
            ix->count = keep;
            throw RuntimeError(formatError(ERR_FMT("Failed to reload index for %s from file %s, %s\n"),
                                           contig, indexPath.c_str(), errorText(reloadStream.get())));
        }
        ix->count = keep;
        ix->begin = b;
        ix->end = e;
        // Coarsening is limited to TBI because a folded parent needs the linear table to get its
        // loffset, and a CSI reload has none.
        if (coarse && header.magic == kMagicTBI) ix->optimize(262144, 3);
    }
    return ix;
}

void Tabix::releaseContigIndex(ContigIndex* c) {
    if (!c || !onDemand_) return;
    Index* ix = static_cast<Index*>(c);
    std::lock_guard<std::mutex> lock(mutex);
    // The last user frees the bins and the table, while count, range and filePos remain for the
    // next load. Pointers into the contig's data are invalid after that.
    if (--ix->refcnt <= 0) {
        ix->refcnt = 0;
        std::map<uint32_t, Bin>().swap(ix->bins);
        std::vector<int64_t>().swap(ix->linear);
        ix->linearStart = -1;
    }
}

// ---------------------------------------------------------------- save

bool Tabix::save(const char* path) {
    bool csi = header.magic == kMagicCSI;
    std::string idxPath = std::string(path) + (csi ? ".csi" : ".tbi");
    // The index of the other kind is removed, because load() tries .tbi first and would otherwise
    // prefer an old one to a new .csi.
    unlink((std::string(path) + (csi ? ".tbi" : ".csi")).c_str());
    std::unique_ptr<IOHandle> raw = openIOHandle(idxPath.c_str(), "w");
    if (!raw) {
        report(formatError(ERR_FMT("Failed to create tabix file %s: %s\n"), idxPath.c_str(), strerror(errno)));
        return false;
    }
    std::unique_ptr<IOHandle> h(new BGZFHandle(std::move(raw), -1));

    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // The explicit name decides the column layout, or else the file's extension does:
    // "calls.vcf.gz" loses ".gz" and gives "vcf". A name without a dot also counts as "vcf".
    std::string preset = name;
    if (preset.empty()) {
        std::string b(base);
        if (b.size() >= 3 && b.compare(b.size() - 3, 3, ".gz") == 0) b.resize(b.size() - 3);
        size_t dot = b.rfind('.');
        preset = dot == std::string::npos ? "vcf" : b.substr(dot + 1);
    }
    applyPreset(preset, header);
    header.skip = 0;

    std::vector<Index*> list;
    std::string names;
    // Names and list are filled in the same pass, because the file ties a contig's data to its
    // name by position alone. Contigs without an index are left out.
    for (const Contig& c : contigs_) {
        auto it = contigIndexes.find(c.name);
        if (it == contigIndexes.end() || !it->second) continue;
        list.push_back(static_cast<Index*>(it->second));
        names.append(it->first);
        names.push_back('\0');
    }
    header.n_ref = static_cast<int32_t>(list.size());
    header.l_nm = static_cast<int32_t>(names.size());
    const char* gz = strrchr(base, '.');
    int flags = (gz && strcmp(gz, ".gz") == 0) ? 1 : 0;
    // This has to precede the writing: it erases empty bins, which would alter the bin count, and
    // sets the loffset values that CSI stores.
    for (Index* ix : list) ix->optimize(minSpan, flags);

    IOHandle* o = h.get();
    bool ok;
    if (!csi) {
        // TBI has no field for the geometry and a reader assumes 14 and 5, so other values would
        // make the bin numbers wrong.
        assert(header.min_shift == 14);
        assert(header.depth == 5);
        ok = o->write("TBI\1", 4) == 4 && writeValue(o, header.n_ref) && writeValue(o, header.format) &&
             writeValue(o, header.col_seq) && writeValue(o, header.col_beg) && writeValue(o, header.col_end) &&
             writeValue(o, header.meta) && writeValue(o, header.skip) && writeValue(o, header.l_nm) &&
             o->write(names.data(), names.size()) == static_cast<ssize_t>(names.size());
    } else {
        ok = o->write("CSI\1", 4) == 4 && writeValue(o, header.min_shift) && writeValue(o, header.depth) &&
             writeValue<int32_t>(o, header.l_nm + 28) && writeValue(o, header.format) &&
             writeValue(o, header.col_seq) && writeValue(o, header.col_beg) && writeValue(o, header.col_end) &&
             writeValue(o, header.meta) && writeValue(o, header.skip) && writeValue(o, header.l_nm) &&
             o->write(names.data(), names.size()) == static_cast<ssize_t>(names.size()) &&
             writeValue(o, header.n_ref);
    }
    if (!ok) {
        report(formatError(ERR_FMT("Failed to save header to tabix file %s: %s\n"), idxPath.c_str(), errorText(o)));
        o->close();
        return false;
    }
    const uint32_t pseudo = metaBin(header.depth);
    for (size_t i = 0; ok && i < list.size(); ++i) {
        const Index* ix = list[i];
        // The metadata pseudo-bin after the real ones: the contig's byte span
        // and its record count, which peers read for per-contig statistics.
        int64_t first = INT64_MAX, last = 0;
        for (const auto& kv : ix->bins)
            for (const IndexChunk& c : kv.second.chunks) {
                first = std::min(first, c.begin);
                last = std::max(last, c.end);
            }
        // A contig without chunks gets no metadata bin, and the bin count written next must agree
        // with that.
        const bool meta = first != INT64_MAX;
        ok = writeValue<int32_t>(o, static_cast<int32_t>(ix->bins.size() + (meta ? 1 : 0)));
        for (auto it = ix->bins.begin(); ok && it != ix->bins.end(); ++it) {
            ok = writeValue<uint32_t>(o, it->first) && (!csi || writeValue<int64_t>(o, it->second.loffset)) &&
                 writeValue<int32_t>(o, static_cast<int32_t>(it->second.chunks.size()));
            for (size_t j = 0; ok && j < it->second.chunks.size(); ++j)
                ok = writeValue<int64_t>(o, it->second.chunks[j].begin) &&
                     writeValue<int64_t>(o, it->second.chunks[j].end);
        }
        if (ok && meta)
            ok = writeValue<uint32_t>(o, pseudo) && (!csi || writeValue<int64_t>(o, 0)) &&
                 writeValue<int32_t>(o, 2) && writeValue<int64_t>(o, first) && writeValue<int64_t>(o, last) &&
                 writeValue<int64_t>(o, static_cast<int64_t>(ix->count)) && writeValue<int64_t>(o, 0);
        if (ok && !csi) {
            // The file's table starts at window 0, so windows before linearStart repeat the first
            // entry. linearStart = 2 with the table a, b is written as a, a, a, b.
            int32_t nIntv = ix->linearStart + static_cast<int32_t>(ix->linear.size());
            ok = writeValue(o, nIntv);
            for (int32_t w = 0; ok && w < nIntv; ++w)
                ok = writeValue<int64_t>(o, ix->linear[static_cast<size_t>(std::max(0, w - ix->linearStart))]);
        }
    }
    if (!ok) {
        report(formatError(ERR_FMT("Failed to save indices to tabix file %s: %s\n"), idxPath.c_str(), errorText(o)));
        o->close();
        return false;
    }
    if (!writeValue<int64_t>(o, n_no_coor)) {
        report(formatError(ERR_FMT("Failed to save trailer to tabix file %s: %s\n"), idxPath.c_str(), errorText(o)));
        o->close();
        return false;
    }
    // Buffered data may reach the disk only at close, so a failure here means the index is
    // incomplete.
    if (o->close() != 0) {
        report(formatError(ERR_FMT("Failed to write to file %s: %s\n"), idxPath.c_str(), o->strerror()));
        return false;
    }
    return true;
}
