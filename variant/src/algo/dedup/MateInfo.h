// The far-mate records of one shard, loaded from the score-info file: what
// the first pass recorded about a read's mate, found by the read itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class Read;
class thread_coop;

struct MateInfo {
    int32_t fivePrime = 0;
    int32_t score = 0;
    int32_t flags = 0;    // the recorded read's extended flag word
    int32_t ordinal = 0;
    int32_t mateEnd = 0;  // 0 until computed by its user
    std::vector<uint32_t> cigar;  // length << 4 | operator; ~0u for an unknown operator
};

// Reference length of a recorded CIGAR; words of unknown operators add nothing.
int32_t recordedReferenceLength(const std::vector<uint32_t>& cigar);

class MateInfoBase {
public:
    virtual ~MateInfoBase() {}
    virtual MateInfo* getMateInfo(const Read* read) = 0;
};

class MateInfoByVcf : public MateInfoBase {
public:
    struct Key {
        uint32_t position;
        uint32_t code;  // (name hash << 1) | 1 when the recorded read is not first of pair
        const char* name;
        bool operator<(const Key& o) const;
    };

    MateInfoByVcf() = default;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;
    ~MateInfoByVcf() override;

    // Replaces the content with the records of events (file order; the first
    // record of a key wins). Parses in batches on pool when given. Throws
    // RuntimeError for a malformed record, after keeping those before it.
    void load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
    // The record the mate of read wrote at read's position, or null.
    MateInfo* getMateInfo(const Read* read) override;

    size_t size() const { return map_.size(); }

    static uint32_t nameHash(const char* name);

private:
    void clear();

    std::map<Key, MateInfo> map_;
    std::deque<std::unique_ptr<char[]>> blocks_;
    bool error_ = false;
};
