// The VCF writer of the variant callers. In gVCF output the reference blocks
// cut at shard borders travel in the shard results (head and tail block) and
// are joined here across borders; a partial output of a sharded run carries
// its border blocks as "#FGQB" lines, which the file merge of the parts joins
// again.
#pragma once

#include <string>

#include "readdata/vcf/GVCFBlock.h"
#include "readdata/vcf/VCFWriter.h"

class GVCFWriter : public VCFWriter {
public:
    struct Result : public VCFWriter::Result {
        Result();
        ~Result() override;
        GQBlock head;  // the shard's first block, not in the temporary file
        GQBlock tail;  // the block still open at the shard's end
    };

    explicit GVCFWriter(const std::string& tool);
    ~GVCFWriter() override;

    std::unique_ptr<VCFWriter> clone() override;
    void merge(VCFWriter::Result* r, IOHandle* src) override;
    void merge(const std::string& path) override;

    // mode 0: a reference-block record (nothing for an empty block); else an
    // "#FGQB" line, and with a negative mode the contig's indexed range then
    // restarts after it. The block is emptied.
    void writeBlock(GQBlock& block, int mode);

    const GQBlock& pendingBlock() const { return pending_; }

protected:
    void overlapScan(IOHandle* src, GenomeIndex::ContigIndex* tci, GQBlock& head);
    void startNewContig(const std::string& contig);

    GQBlock pending_;
    bool blockLine_ = false;
    std::string contigName_;
};

// Fills a block from one reference-block record (start and end already set);
// false when the record cannot be a block (mismatched columns, no DP or GQ,
// no positions).
bool parseGQBlock(GQBlock& b, const char* keys, const char* values);
// b1 followed by b2: afterwards b1 holds what is complete (empty when nothing
// is) and b2 what may still grow.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);
