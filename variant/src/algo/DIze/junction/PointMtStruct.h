// The clip record of the structural-variant core: one soft-clip cluster at
// one side of a breakpoint, with its bases packed two bits each, and the
// group table that joins matching records.
//
// Packed layout: the clip (alt) first, then the anchor (ref). An 'L' record
// stores the read's bases as read; an 'R' record stores the reverse
// complement of the clip and then of the anchor, so that in both kinds the
// clip starts the words and the junction lies at base altLength.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/DIze/junction/BaseBlockPool.h"
#include "algo/DIze/junction/PackedBases.h"

struct PMUGroup;

struct PointMtStruct {
    // Longest alt or ref text a record holds (the lengths are 16-bit).
    static constexpr size_t kMaxPartLength = 65535;

    BASE_BIN_TYPE* bases = nullptr;  // borrowed from the run's BaseBlockPool
    uint16_t refLength = 0;          // anchor length: aligned bases
    uint16_t altLength = 0;          // clip length: soft-clipped bases
    uint64_t seedMid = 0;            // seed keys, tested before junction matching
    uint64_t seedSuffix = 0;
    uint64_t seedPrefix = 0;
    uint32_t pos = 0;  // 1-based junction: 'L' first aligned base, 'R' the base after the last
    uint32_t end = 0;  // end coordinate of the evidence record, plus one
    char side = 'L';   // 'L': clip before the aligned part; 'R': after it
    uint8_t available = 1;   // active flag while ungrouped
    int16_t pmuIndex = -1;   // group index, -1 when in none
    int16_t seedOffset = -1; // base offset of the seed, -1 when not seeded
    uint32_t rct = 0;        // support: supporting reads
    uint32_t tmapq = 0;      // mapping-quality sum of the supporting reads
    uint32_t rd = 0;         // depth at the junction

    // packClipRecord: sets the lengths, takes the words from the pool and
    // packs alt then ref ('R': both reverse-complemented); reads side.
    // A character other than A/C/G/T is reported ("Invalid base ") and
    // stored as A. A text longer than kMaxPartLength is refused with a
    // RuntimeError naming source (the evidence file) and pos.
    void setSequences(const std::string& alt, const std::string& ref, BaseBlockPool& pool,
                      const char* source);

    int length() const { return int(altLength) + int(refLength); }
    // clipSequence: the alt text as read ('R' records reverse-complemented back).
    std::string altSequence() const;
    // anchorSequence: the ref text as read.
    std::string refSequence() const;
    // The packed base at index altLength as a letter; its complement for 'R'.
    char junctionBase() const;

    // The group's flag when grouped, else the record's own.
    bool isActive(const std::vector<PMUGroup>& groups) const;
    // Clears whichever of the two flags is in force.
    void clearActive(std::vector<PMUGroup>& groups);
};

struct PMUGroup {
    struct Member {
        std::string contig;  // the contig whose record list holds the member
        int index = 0;       // its index in that list
    };
    uint8_t available = 1;  // shared by every member
    std::vector<Member> members;
};

// The core's clip records, one list per contig name; group members name
// their record by contig and index in that list.
using ClipLists = std::map<std::string, std::vector<PointMtStruct>>;
// Records chosen from those lists, by contig; the records stay in the lists.
using ClipPointerLists = std::map<std::string, std::vector<PointMtStruct*>>;

// Summed mapping quality over supporting reads; 0 for a record without
// support (an evidence file may hold one).
inline double meanMappingQuality(const PointMtStruct& r) { return r.rct ? double(r.tmapq) / r.rct : 0.0; }
