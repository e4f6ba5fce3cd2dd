// One call set written as linked files: the sites file (the writer's own
// output, site columns only) and one VCF per sample group (FORMAT and the
// group's samples). An INFO "RECID" numbers the records in every file. The
// split happens while shard data is appended, so engines write whole records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/GVCFWriter.h"

class VCFSplitWriter : public GVCFWriter {
public:
    static constexpr int kLastInGroup = 1 << 30;

    explicit VCFSplitWriter(const std::string& tool);
    ~VCFSplitWriter() override;

    using VCFWriter::open;
    // groups: output path -> sample columns (0 = first sample of the header).
    void open(const std::string& path, const std::map<std::string, std::vector<int>>& groups);
    void copy(IOHandle* src, GenomeIndex::ContigIndex* tci) override;
    void close() override;
    void writeHeader(const VCFHeader& header) override;
    int setAsync(thread_coop* pool) override;

    // Group of a sample column (bit 30 cleared), -1 for none.
    int groupOf(size_t column) const {
        return column < smgrps.size() && smgrps[column] >= 0 ? smgrps[column] & ~kLastInGroup : -1;
    }

    std::vector<std::string> groupNames;
    std::vector<int> smgrps;
    std::vector<std::unique_ptr<VCFWriter>> groupWriters;
    int recordNumber = 0;

private:
    // Reused per record: no allocation once they have grown.
    std::vector<std::string> groupLines_;
    std::string line_;
    std::string siteScratch_;
    std::vector<std::pair<const char*, size_t>> colsScratch_;
};
