// A resource VCF of recalibration and what its sites say about the call set's
// variants (known, training, truth, bad, consensus, prior), and the labelling
// of a window's datums by the resources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "readdata/vcf/VCFCache.h"

class TrainingSource {
public:
    // Parses "name,key=value,..." and opens the resource. Throws
    // RuntimeError for bad parameters, and what VCFCache throws.
    static std::unique_ptr<TrainingSource> parse(const std::string& path, const std::string& text);
    // The same settings with a reader of its own (sharing the index), for
    // one engine; this source must outlive the copy.
    std::unique_ptr<TrainingSource> clone() const;

    std::unique_ptr<VCFCache> reader;
    bool known = false;
    bool training = false;
    bool bad = false;
    bool truth = false;
    bool consensus = false;
    double prior = 0.0;
    std::string name;
};

// Labels datums[first..] (the datums collected in [begin, end) of the
// current contig) with every source in order. Each resource record is used
// only in the window where it starts. events is reused scratch.
void labelDatums(std::vector<VariantDatum>& datums, size_t first, Locus begin, Locus end,
                 std::vector<std::unique_ptr<TrainingSource>>& sources, std::vector<const VCFCache::Event*>& events);
