// The UMI state of the duplicate-marking algos: the parameter blocks of the
// consensus callers, the barcode-correction settings, the consensus
// statistics and the reference window a consensus reads from. The owning
// algo keeps one; every engine works on a borrowed copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UMIParam.h"

class FAHandle;
class ReadFileHeader;
struct DedupParams;

// A contig of the reference an engine reads from.
struct ContigRef {
    const char* contig;
    FAHandle* reference;  // the engine's handle
};

class UmiContext {
public:
    // header: the merged header of the inputs; it must outlive the context.
    explicit UmiContext(const ReadFileHeader* header);
    UmiContext(const UmiContext&) = delete;
    UmiContext& operator=(const UmiContext&) = delete;
    // Folds unpaired into paired statistics; an owner with a debug level
    // prints their report on standard error.
    ~UmiContext();

    // The engine's copy: settings copied, statistics and reference window
    // its own and empty.
    std::unique_ptr<UmiContext> borrow() const;

    // Applies the duplicate-marking algos' UMI options (umi_tag,
    // umi_ecc_mode, umi_ecc_dist, umi_ecc_lev_dist, umi_min_reads,
    // umi_min_base_qual, umi_polish_sc, umi_group_size_tag) to the main
    // block and the barcode settings; other keys are ignored. Numbers are
    // read as C's strtol reads them, without checks.
    void setOptions(const std::map<std::string, std::string>& options);

    // Fills refBases with [start - margin, end + margin) of the contig, cut
    // at 0 and at the contig end; start >= end empties the window.
    void fetchReference(const ContigRef& ref, uint32_t start, uint32_t end);

    uint32_t borrowed = 0;
    const ReadFileHeader* header;
    UMIParam param;        // single-strand consensus and model training
    UMIParam duplexParam;  // duplex consensus
    UMIParam rnaParam;     // consensus of reads with N sections
    const DedupParams* dedupSettings = nullptr;  // the owning Dedup's; null elsewhere
    uint32_t eccDist = 1;    // 0 groups by the exact UMI
    int32_t eccLevDist = 0;  // Levenshtein distance of barcode correction
    uint32_t eccMode = 0;
    uint32_t rna = 0;
    int32_t debug = 0;
    uint32_t polishSoftClips = 1;  // minimum clip polished; 0 switches polishing off
    int32_t modelMinBaseQual = 0;  // below 1: derived from the data
    uint32_t tagCorrectedUmi = 1;
    uint32_t rmdup = 0;
    std::string algoName;
    std::string tempDir;
    ConsensusStat pairedStat;
    ConsensusStat unpairedStat;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;  // exclusive
    std::vector<char> refBases;
    int32_t refMargin = 20;  // never used below 10
};
