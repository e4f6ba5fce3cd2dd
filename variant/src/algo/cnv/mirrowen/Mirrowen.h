#pragma once
// The model-based copy-number algo of one sample: its options, the targets
// (a target file or fixed-size bins over the reference contigs) and the
// sample. The engines collect each target's read evidence (and write the
// optional depth VCF); at the end of the run the target lists become
// segments in the segment VCF.

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/mirrowen/MirrowenSegmentation.h"
#include "algo/cnv/common/TargetMap.h"
#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"

class Annotator;
class Read;

class Mirrowen : public Algo {
public:
    class Engine;
    class Result;

    // Selected keys, the annotators made of them and the header they define
    // their keys in.
    struct AnnotatorGroup {
        std::set<std::string> infoKeys, formatKeys;
        std::vector<std::unique_ptr<Annotator>> annotators;
        VCFHeader* header = nullptr;
    };

    Mirrowen(const AlgoContext& ctx, int argc, char** argv);
    ~Mirrowen() override;

    void init() override;
    // Filters, normalises and segments the targets, writes the tables and
    // the segment VCF, then closes both VCF writers.
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool loadModel(const std::string& payload) override;

    // Selects keys into the group while each has a builder for this algo.
    bool addInfoAnnotation(AnnotatorGroup& group, const std::vector<std::string>& keys);
    bool addFormatAnnotation(AnnotatorGroup& group, const std::vector<std::string>& keys);
    // One annotator per distinct builder of each group's keys; each defines
    // its keys in its group's header.
    void initAnnotators();

    // One segment VCF line per segment record.
    void writeSegments(const cnv::ContigRecords& segments);
    // Refuses a target_min_split or gc_bins that would make a runaway run
    // or an empty call set, naming the option and its bound.
    void checkSizes() const;
    static constexpr int kMinTargetSplit = 100;
    static constexpr int kMaxGcBins = 10000;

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
    // Sample index of a read group -> position in sampleNames (-1: none),
    // and position -> sample index.
    std::vector<int> readGroupSample, sampleReadGroupIndex;

    VCFHeader depthHeader, segmentHeader;
    AnnotatorGroup depthGroup, segmentGroup;

    // The per-contig target lists, the segmentation options and the
    // end-of-run state.
    cnv::SegmentationRun segmentation;
    // Opened once the headers are complete; done closes and drops them.
    std::unique_ptr<VCFWriter> segmentWriter, depthWriter;
    VariantContext scratch;

private:
    void addCommandLineHeaders(int argc, char** argv);
    std::unique_ptr<VCFWriter> openWriter(const std::string& path, const VCFHeader& header);
    void parseOptions(int argc, char** argv);
    void buildTargets();
};

// One shard's target records and, with a depth VCF, its temporary file.
class Mirrowen::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
    std::vector<cnv::TargetRecord> records;
};

class Mirrowen::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Mirrowen& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    // Writes the annotated target to the shard's depth VCF, if any.
    virtual void writeRecord(VariantContext& record);

private:
    void annotateTarget(const char* contig, const std::list<Read*>& reads, uint32_t start, uint32_t end,
                        const char* bases);
    void appendRecord(const char* contig, const IntervalList::Target& t, char ref);

    Mirrowen& mirrowen_;
    std::map<std::string, int> featureIndex_;
    std::vector<char> refBuffer_;
    std::vector<char> targetBases_;
    VariantContext record_;
    size_t targetCursor_ = 0;
    std::string contig_;
    std::vector<cnv::TargetRecord> records_;
    std::unique_ptr<VCFWriter> writer_;
    std::string tempPath_;
    std::list<Read*> reads_;
    std::vector<std::list<Read*>> targetReads_;
    std::list<Read*> spareNodes_;
};
