#pragma once
// The model-based copy-number algo of one sample: its options, the targets
// (a target file or fixed-size bins over the reference contigs) and the
// sample; at the end of the run its target lists become segments in the
// segment VCF. Construction checks everything; collecting the targets'
// evidence is not built yet, so construction ends by refusing the run.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/MirrowenSegmentation.h"
#include "algo/cnv/TargetMap.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"

class Mirrowen : public Algo {
public:
    Mirrowen(const AlgoContext& ctx, int argc, char** argv);

    void init() override;
    // Filters, normalises and segments the targets, writes the tables and
    // the segment VCF, then closes both VCF writers.
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // One segment VCF line per segment record.
    void writeSegments(const cnv::ContigRecords& segments);

    // Option values.
    std::string output;
    std::string targetPath;
    int targetPadding = 250;
    int targetMinSplit = 500;
    // Unmapped, secondary, QC failure, duplicate, supplementary and the
    // read layer's filter bits; only the duplicate bit may be changed.
    uint32_t readFlagMask = 0x220f04;
    static constexpr uint32_t kFixedFlagBits = 0x220b04;
    std::string outputRdVcf, vcf;
    // The segmentation options live in segmentation.
    // Annotation name -> kind: 1 or more gives a segment two values per
    // feature position, below 1 one value. Its keys are the names
    // segment_annotation accepts.
    static const std::map<std::string, int>& annotationKind();

    // Shared by every instance of the process, set only while options are
    // parsed.
    static int mergeBreakRange;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    cnv::TargetMap targets;
    std::vector<std::string> sampleNames;

    // The per-contig target lists, the segmentation options and the
    // end-of-run state.
    cnv::SegmentationRun segmentation;
    // Opened once the headers are complete; done closes and drops them.
    std::unique_ptr<VCFWriter> segmentWriter, depthWriter;
    VariantContext scratch;

private:
    void parseOptions(int argc, char** argv);
    void buildTargets();
};
