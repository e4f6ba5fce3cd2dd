// DIze: the evidence stage of short-read structural-variant calling of a
// tumor/normal pair. Engines scan the reads for soft-clip breakpoints and
// abnormal read pairs; the algo sorts them into the data file (clip records)
// and the mate file (pair records) that the detection stage reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"

class VcfSorter;

class DIze : public Algo {
public:
    class Engine;
    class Result;

    // The tunables of the structural-variant stages, in their fixed order;
    // fields no scan reads are carried to the detection stage.
    struct OncoSVAlgoParam {
        int32_t max_locus_gap = 0;
        int32_t min_read_support = 3;
        int32_t max_seq_padding = 150;
        int32_t min_mut_len = 10;
        int32_t init_min_read_support = 1;
        int32_t field6 = 20;
        int32_t SVIntrusionThres = 10;
        int32_t MinSVSize = 150;
        int32_t MaxSVSize = 1000000;
        int32_t field10 = 40;
        int32_t field11 = 8;
        int32_t field12 = 70;
        int32_t field13 = 5;
        int32_t field14 = 40;
        int32_t field15 = 10;
        int32_t field16 = 500;
        int32_t min_maq_sv = 6;
        int32_t syn_mode = 0;
        int32_t min_isize = -500;
        int32_t max_isize = 1000;
        int32_t field21 = 1;
        int32_t field22 = -1000;
        // "Given" marks of the embedding caller: minimum mapping quality,
        // MaxSVSize, MinSVSize, SVIntrusionThres.
        uint8_t given[4] = {0, 0, 0, 0};
        uint32_t readFlagMask = 0x360604;
        uint32_t fixedFlagBits = 0x360204;
        std::string read_flag_mask;
        std::string text2;
    };

    // The option rows of the evidence parameters (max_locus_gap to
    // min_maq_sv), which an embedding caller's table holds too.
    static const OptionSpec kEvidenceRows[];

    // Command line: algo name, options, one output name.
    DIze(const AlgoContext& ctx, int argc, char** argv);
    // From an option map gathered elsewhere; the only road to syn_mode,
    // min_isize and max_isize. strict: an unknown key is an error.
    DIze(const AlgoContext& ctx, const std::string& algoName, const std::map<std::string, std::string>& options,
         int argc, char** argv, bool strict);
    // For an embedding caller: its parameter block (fields 24 and 25 start
    // again from their defaults) and {normal sample, tumor sample, output,
    // data file path, mate file path}.
    DIze(const AlgoContext& ctx, const std::string& algoName, const OncoSVAlgoParam& param,
         const std::string names[5]);
    ~DIze() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    const OncoSVAlgoParam& param() const { return param_; }
    int32_t tumorIndex() const { return tumorIndex_; }
    int32_t normalIndex() const { return normalIndex_; }
    const std::string& tumorSample() const { return tumorSample_; }
    const std::string& normalSample() const { return normalSample_; }
    const std::string& outputName() const { return outputName_; }
    const std::string& dataPath() const { return dataPath_; }
    const std::string& matePath() const { return matePath_; }

private:
    void applyOptions(const std::map<std::string, std::string>& options, int argc, char** argv, bool strict);
    void resolveSamples();
    // Feeds one part file to a sorter and deletes it.
    void mergePart(const std::string& path, VcfSorter& sorter);
    // Unnamed evidence files are kept beside the output, not scratch.
    bool evidenceBesideOutput() const;

    OncoSVAlgoParam param_;
    std::string tumorSample_;
    std::string normalSample_;
    int32_t tumorIndex_ = -1;
    int32_t normalIndex_ = -1;
    std::string outputName_;
    std::string matePath_;
    std::string dataPath_;
    bool embedded_ = false;  // built by an embedding caller from its names
    std::unique_ptr<VcfSorter> dataSorter_;
    std::unique_ptr<VcfSorter> mateSorter_;
};

// The shard's two part files, handed from an engine to merge.
class DIze::Result : public Algo::Result {
public:
    std::string dataPart;
    std::string matePart;
};

// A hook offered to embedding callers; it has no effect.
void dizeNoOp(DIze::OncoSVAlgoParam& param, int value);
