// The two consensus records of a far pair are called in different places,
// each alone, and each takes its mate fields from an input read, which need
// not match the mate's consensus record. The join meets the halves after
// the shards (added in output order) and keeps, for every half whose written
// fields were wrong, the record as the pair fix-up makes it; the output is
// then rewritten once with those records in place of the written ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bam/BamRecord.h"

class FarPairJoin {
public:
    // A copy of a written consensus record that is one half of a far pair.
    // Records that are no primary first or second mate are ignored.
    void add(BamRecordPtr record);

    size_t patchCount() const { return patches_.size(); }
    // Halves still waiting for their mate.
    size_t pendingCount() const;
    // Sorts the patches for apply; call once all halves are added.
    void seal();
    // Replaces record by its patch when one has its name, mate bits,
    // contig and position; true then.
    bool apply(bam1_t* record);
    // Patches apply never used.
    size_t unapplied() const;

private:
    struct Halves {
        BamRecordPtr mate[2];  // first, second
        bool ambiguous = false;  // a name seen twice for one mate: never patched
    };
    struct Patch {
        int32_t refID;
        int32_t pos;
        BamRecordPtr record;
        bool applied = false;
    };
    void resolve(Halves& h);

    std::unordered_map<std::string, Halves> pending_;
    std::vector<Patch> patches_;
};
