// The index of a CRAM input: its .crai, or a .bai whose virtual offsets are
// CRAM virtual offsets (container offset << 16 | slice number), answering
// region queries with chunks; and the conversion of a .crai into such a .bai.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramCrai.h"

class FAHandle;

class CramIndex : public BamIndexBase {
public:
    // Loads path's index (.crai or .bai, as cram_index_crai_first orders
    // them); option "2" or more rebuilds both from the file first, which
    // needs the reference. Throws InvalidArgument when no index loads.
    CramIndex(const char* path, FAHandle* reference, const char* option);
    ~CramIndex() override;

    int finish() override;
    int query(int tid, uint32_t begin, uint32_t end, BamChunkList& out) const override;

    // The .crai roots (null when a .bai is held).
    const std::vector<cram_index_node>* crai() const { return bai_ ? nullptr : &crai_; }
    const BamIndex* bai() const { return bai_.get(); }

    // 1 when both indexes hold the same entries (BAI against BAI, CRAI
    // against CRAI), else 0 with the differences printed to out.
    int compare(const CramIndex& other, FILE* out) const;

private:
    std::vector<cram_index_node> crai_;
    std::unique_ptr<BamIndex> bai_;
};

// Writes baiPath from the slices of craiPath (plain or gzip text); throws
// RuntimeError when the .crai cannot be read. A slice beyond what a BAI can
// hold gives up the BAI with a message, never the run.
void convertCraiToBai(const char* craiPath, const char* baiPath, int nRef);

// 1: a local file; 2: openable through the IO handle factory; 0: neither.
int indexFileLocation(const std::string& path);
