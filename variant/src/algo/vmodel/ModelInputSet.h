// What a variant model reads and writes: one entry per input VCF (its header,
// its reader, an optional second VCF such as the truth calls, the apply path's
// output writer, a training weight), the current region and the margin of
// context fetched around it. Owned by an algo or a walker's engine, borrowed
// by models; the readers and writers must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"

class VCFHeader;
class VCFWriter;
class VariantContext;

struct ModelInputSet {
    struct Input {
        const VCFHeader* header = nullptr;
        VCFCache* cache = nullptr;
        VCFCache* secondCache = nullptr;  // null when the input has none
        VCFWriter* output = nullptr;      // null when training
        double weight = 1.0;
        const std::string* target = nullptr;  // the output its records go to, for messages
    };

    std::vector<Input> inputs;
    int margin = 0;
    // Set for the shards of a hold-out contig: models store weights negated.
    bool negateWeights = false;
    Locus begin = 0, end = 0;

    // Stores the region and prefetches its window in every input's readers.
    void setRegion(Locus begin, Locus end);
    // Appends input i's records overlapping the window, or from its second
    // VCF (a truth) when `second` its sites (VCFCache::fetchSites); false,
    // appending nothing, when that reader is absent.
    bool fetch(size_t i, std::vector<const VCFCache::Event*>& out, bool second) const;
    // Writes the record to input i's output when it starts in [begin, end),
    // so that each record is written by one shard alone; true when skipped,
    // else whether the stream took it without error.
    bool write(size_t i, const VariantContext& record) const;
    // Throws the failure of a write to input i's output: the file written
    // (a part of the output), the output and the stream's reason.
    [[noreturn]] void failWrite(size_t i) const;

    // The region widened by the margin on both sides, within [0, LOCUS_MAX].
    Locus windowBegin() const;
    Locus windowEnd() const;
};
