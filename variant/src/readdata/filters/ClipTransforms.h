// Transforms that rewrite a read's alignment instead of dropping it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

// Folds each run of adjacent I/D ops into M of the shorter total followed by
// the leftover I or D (3I2D -> 2M1I). Zero-length ops are skipped.
std::vector<uint32_t> collapseIndelRuns(int count, const uint32_t* cigar);
// =/X as M, neighbours merged, indels at the clip boundaries folded into the
// clips, a trailing deletion dropped. Never more ops than the input.
std::vector<uint32_t> normalizeCigar(int count, const uint32_t* cigar);
// normalizeCigar of collapseIndelRuns.
std::vector<uint32_t> simplifyCigar(int count, const uint32_t* cigar);

// Rewrites a BAM-backed read's CIGAR in place (the indel collapse only for
// reads with the bad-shape bit); the read's end follows the new CIGAR.
class SimplifyCigarTransform : public ReadFilter {
public:
    explicit SimplifyCigarTransform(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<SimplifyCigarTransform>(name);
    }
    static void printUsage(const char* name);
};

struct bam1_t;

// Drops the 3' soft clip of a read when a homopolymer run of at least
// min_hp_len lies within max_dist_to_hp aligned bases of it.
class Clip3EndSoftclipNearHomopolymerReadTransform : public ReadFilter {
public:
    explicit Clip3EndSoftclipNearHomopolymerReadTransform(const std::string& name);
    ~Clip3EndSoftclipNearHomopolymerReadTransform() override;
    Clip3EndSoftclipNearHomopolymerReadTransform(const Clip3EndSoftclipNearHomopolymerReadTransform&) = delete;
    Clip3EndSoftclipNearHomopolymerReadTransform& operator=(const Clip3EndSoftclipNearHomopolymerReadTransform&) =
        delete;
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    int32_t minHpLen = 10;
    int32_t maxDistToHp = 5;
    int32_t debug = 0;

private:
    bam1_t* scratch;    // the replacement record is built here
    std::string bases;  // and its sequence text
    std::vector<uint32_t> cigar;
};
