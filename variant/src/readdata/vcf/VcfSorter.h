// External sort of VCF data lines of any volume into one sorted, indexed VCF
// file. Lines are spread over chunk files grouped by contig; the merge sorts
// each group chunk by chunk (on the pool when given), merges the group's
// chunks and appends the group files in contig order.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/vcf/VcfRecordStream.h"

class VCFHeader;
class thread_coop;

class VcfSorter {
public:
    struct Chunk {
        FILE* file = nullptr;
        std::string path;
        int count = 0;
    };
    struct Data {
        virtual ~Data() {}
        int group = 0;
        int count = 0;
        std::string path;
    };

    VcfSorter(const std::string& name, const std::vector<Contig>* contigs,
              const std::string& output, int recordsPerChunk, int groupCount);
    // Removes whatever temporary files are left; never merges (errors would
    // have nowhere to go): call close() or merge().
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    virtual void setHeader(const VCFHeader& header);
    // The output's header as given, byte for byte, in place of a VCFHeader.
    void setHeaderText(const std::string& text);
    virtual void addLines(FILE* in);
    virtual void addFile(const std::string& path);
    virtual void merge();
    virtual void close();

    void sortGroup(Data* d);

    thread_coop* pool = nullptr;
    std::string tempDir;

    // Data lines dropped because their contig is not in the list.
    long droppedLines() const { return dropped_; }

private:
    void removeTemporaries();
    // addLines, naming source in its errors.
    void addLinesFrom(FILE* in, const char* source);

    std::string name;
    const std::vector<Contig>* contigs;
    std::string output;
    std::vector<std::vector<Chunk>> groups;
    std::vector<int> contigGroup;
    std::map<std::string, int> contigIndex;
    int recordsPerChunk;
    std::unique_ptr<VCFHeader> header;
    std::string headerText_;
    bool merged_ = false;
    long dropped_ = 0;
    std::vector<std::string> leftovers_;
};

// Without a header the output takes the first input's header lines as they are.
void sortVcfFile(const std::string& name, const std::vector<Contig>& contigs,
                 const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& tempDir, const VCFHeader* header, thread_coop* pool);
