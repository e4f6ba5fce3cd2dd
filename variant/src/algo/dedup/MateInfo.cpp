/*
 * Turns score-info lines into an ordered in-memory table and finds a read's record by position,
 * hashed name with a pair bit, and full name. Loading cuts the events into fixed batches, which
 * are parsed independently, on a pool when there is one, and then merged in batch order by the
 * calling thread. The names lie in blocks that pass from the batches to the table along with the
 * keys pointing into them. A pointer from a lookup therefore holds only until the next load, and
 * lookups must not overlap a load.
 */
#include "algo/dedup/MateInfo.h"

#include <cstring>
#include <exception>
#include <future>

#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

constexpr size_t kBlockSize = 1048576;
constexpr size_t kBatchSize = 20000;
// The low four bits would be operator 15, while the table below yields 0 to 9, so no parsed
// operation can equal this word.
constexpr uint32_t kBadWord = 0xFFFFFFFFu;

// Maps an operator letter to its index in the string, e.g. M to 0 and S to 4, and everything else
// to -1. The index must stay below 128.
struct CigarOpTable {
    int8_t code[128];
    CigarOpTable() {
        std::memset(code, -1, sizeof code);
        const char* ops = "MIDNSHP=XB";
        for (int i = 0; ops[i]; ++i) code[int(ops[i])] = int8_t(i);
    }
};
const CigarOpTable kCigarOps;

struct ParsedEntry {
    uint32_t position;
    uint32_t code;
    const char* name;
    MateInfo info;
};

// One task alone fills a batch, so it needs no lock.
struct ScoreInfoTaskData {
    std::deque<ParsedEntry> entries;
    std::deque<std::unique_ptr<char[]>> blocks;
    size_t used = 0;
    size_t capacity = 0;
    bool error = false;

    // A copy of name (with its NUL) in the batch's blocks.
    const char* store(const char* name, size_t len) {
        // With 1048570 bytes used, a five-letter name and its NUL just fit; a sixth letter opens a
        // new block.
        if (blocks.empty() || used + len + 1 > capacity) {
            // A name longer than a block gets a block of its own size.
            capacity = std::max(kBlockSize, len + 1);
            blocks.emplace_back(new char[capacity]);
            used = 0;
        }
        char* p = blocks.back().get() + used;
        std::memcpy(p, name, len + 1);
        used += len + 1;
        return p;
    }
};

// Reads an integer up to the next ';' through the value rule (decimal, read
// whole, within int); false when the text ends first or is no such number.
bool parseField(const char*& p, int32_t& out) {
    const char* semi = std::strchr(p, ';');
    if (!semi || readVcfInt<int32_t>(p, size_t(semi - p), INT32_MIN, INT32_MAX, &out) != VcfNumber::Ok) return false;
    p = semi + 1;
    return true;
}

// An entry is appended only once it is whole, so a malformed line ends the batch with the earlier
// entries intact.
void parseScoreInfoBatch(ScoreInfoTaskData& batch, const std::vector<const VCFCache::Event*>& events, size_t first,
                         size_t last) {
    for (size_t i = first; i < last; ++i) {
        const VCFCache::Event* ev = events[i];
        const char* p = ev->infoColumn();
        ParsedEntry e;
        int32_t* fields[4] = {&e.info.fivePrime, &e.info.score, &e.info.flags, &e.info.ordinal};
        for (int32_t* f : fields) {
            if (!parseField(p, *f)) {
                batch.error = true;
                return;
            }
        }
        const char* semi = std::strchr(p, ';');
        if (!semi) {
            batch.error = true;
            return;
        }
        // "5S95M" gives 5 << 4 | 4 = 84 and 95 << 4 | 0 = 1520. Digits with no operator after them
        // are dropped, and an empty column leaves the list empty.
        while (p < semi) {
            uint32_t len = 0;
            while (p < semi && *p >= '0' && *p <= '9') len = len * 10 + uint32_t(*p++ - '0');
            if (p == semi) break;
            const unsigned char c = static_cast<unsigned char>(*p++);
            const int8_t op = c < 128 ? kCigarOps.code[c] : int8_t(-1);
            e.info.cigar.push_back(op < 0 ? kBadWord : (len << 4) | uint32_t(op));
        }
        const char* name = semi + 1;
        e.name = batch.store(name, std::strlen(name));
        e.position = ev->pos;
        // A first-of-pair record gets low bit 0, which is what its mate, lacking 0x40, computes in
        // getMateInfo.
        e.code = (MateInfoByVcf::nameHash(name) << 1) | ((e.info.flags & 0x40) ? 0u : 1u);
        batch.entries.push_back(std::move(e));
    }
}

}  // namespace

int32_t recordedReferenceLength(const std::vector<uint32_t>& cigar) {
    int32_t len = 0;
    for (uint32_t w : cigar) {
        if (w == kBadWord) continue;
        if (bam_cigar_consumes_ref(int(w & 0xf))) len += int32_t(w >> 4);
    }
    return len;
}

// Names are compared last, so two names with the same hash still get separate entries.
bool MateInfoByVcf::Key::operator<(const Key& o) const {
    if (position != o.position) return position < o.position;
    if (code != o.code) return code < o.code;
    return std::strcmp(name, o.name) < 0;
}

MateInfoByVcf::~MateInfoByVcf() {}

// "AB" gives 65 * 131 + 66 = 8581. The mask leaves 31 bits, so the shift that adds the pair bit
// loses none.
uint32_t MateInfoByVcf::nameHash(const char* name) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 131 + *p;
    return h & 0x7fffffffu;
}

void MateInfoByVcf::clear() {
    map_.clear();
    blocks_.clear();
    error_ = false;
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
    static ProfileCounter* loadCounter = getProfileCounter("MateInfoByVcf::load");
    static ProfileCounter* parseCounter = getProfileCounter("MateInfoByVcf::parse_events");
    static ProfileCounter* buildCounter = getProfileCounter("MateInfoByVcf::buildInfoMap");
    ProfileTimer timer(loadCounter);
    clear();
    // Rounds up: 45000 events make 3 batches, and none make 0.
    const size_t nb = (events.size() + kBatchSize - 1) / kBatchSize;
    std::vector<ScoreInfoTaskData> batches(nb);
    {
        ProfileTimer t(parseCounter);
        if (pool && nb > 1) {
            std::vector<std::future<void>> futures;
            for (size_t b = 0; b < nb; ++b) {
                const size_t first = b * kBatchSize, last = std::min(events.size(), first + kBatchSize);
                ScoreInfoTaskData* data = &batches[b];
                futures.push_back(coop_async(pool, [data, &events, first, last] {
                    parseScoreInfoBatch(*data, events, first, last);
                }));
            }
            // Each future is collected even after a failure, because the tasks still use batches
            // and events of this call.
            std::exception_ptr failure;
            for (auto& f : futures) {
                pool->work(0);
                try {
                    f.get();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
        } else {
            for (size_t b = 0; b < nb; ++b)
                parseScoreInfoBatch(batches[b], events, b * kBatchSize,
                                    std::min(events.size(), (b + 1) * kBatchSize));
        }
    }
    {
        ProfileTimer t(buildCounter);
        for (ScoreInfoTaskData& b : batches) {
            // emplace leaves an existing key alone, so walking the batches in order makes the
            // result independent of thread timing.
            for (ParsedEntry& e : b.entries) map_.emplace(Key{e.position, e.code, e.name}, std::move(e.info));
            // Moving the pointer leaves the characters where they are, so the keys stay valid.
            for (auto& blk : b.blocks) blocks_.push_back(std::move(blk));
            if (b.error) error_ = true;
        }
    }
    batches.clear();
    // By now the table also holds the entries of the other batches.
    if (error_) throw RuntimeError("Dedup: score info file is in incorrect format or corrupted");
}

MateInfo* MateInfoByVcf::getMateInfo(const Read* read) {
    if (!read->qname) return nullptr;
    const Key k{uint32_t(read->pos), (nameHash(read->qname) << 1) | uint32_t((read->flag & 0x40) >> 6), read->qname};
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
}
