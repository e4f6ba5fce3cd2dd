#pragma once
// Mirrowen's segment VCF records: one line per segment record, its depth
// statistics and annotation values as FORMAT keys named with a trailing "S".

#include <map>
#include <string>
#include <vector>

#include "algo/cnv/mirrowen/MirrowenSegmentation.h"

class VCFWriter;
class VariantContext;

namespace cnv {

// What a segment feature vector holds, in order: four values per depth
// feature, then per annotation 2 * count values (kind >= 1) or count, then
// the target count.
struct SegmentVcfLayout {
    std::vector<std::string> depthFeatures;
    std::vector<std::string> annotations;
    const std::map<std::string, int>* annotationKind = nullptr;
    const std::map<std::string, int>* featureCount = nullptr;
};

// Writes every non-empty contig list as one contig of the writer and adds
// its index; scratch is cleared after each record. A failed write raises
// RuntimeError with algo + ": failed to write to VCF file".
void writeSegmentRecords(VCFWriter& writer, VariantContext& scratch, const std::vector<std::string>& samples,
                         const ContigRecords& segments, const SegmentVcfLayout& layout, const std::string& algo);

}  // namespace cnv
