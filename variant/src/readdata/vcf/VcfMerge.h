// Sorted runs of VCF lines merged into one indexed VCF file, and the sorting
// line writer that produces such runs from lines added in any order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/vcf/VcfRecordStream.h"

class IOHandle;
class VCFHeader;
class thread_coop;

// path -> [begin, end) byte ranges of its sorted runs; {0, -1} is a whole file.
typedef RecordRunTable VcfRunMap;

class VcfLineRecordHelper {
public:
    VcfLineRecordHelper(const std::string& name, const std::string& tempName,
                        const std::string& tempDir, int64_t limit);
    ~VcfLineRecordHelper();
    VcfLineRecordHelper(const VcfLineRecordHelper&) = delete;
    VcfLineRecordHelper& operator=(const VcfLineRecordHelper&) = delete;

    // text: NUL-terminated at length, ending with its newline.
    void add(int contig, int pos, const char* text, int length);
    void sort();
    void close();

    const VcfRunMap& runs() const { return runs_.runs(); }

private:
    int64_t limit_;
    std::deque<VcfLineRecord> records_;
    int64_t buffered_ = 0;
    SortedRunWriter<VcfLineRecord> runs_;
    char* blockPos_ = nullptr;
    int blockUsed_ = 0;
    int blockCapacity_ = 0;
    std::deque<char*> blocks_;
};

// A new unique file under dir named from the base name of name, with a random
// "_XXXXXX" before its last slen characters; an empty dir puts it in name's
// own folder. The run's scratch (createScratchFile), removed when the run ends.
std::string makeTempFile(const std::string& dir, const std::string& name, int slen);

void readVcfHeader(const std::string& path, VCFHeader& header);
// A VCF file (an input, a part) opened to read as its format: BGZF when its
// name ends in ".gz", else plain. Null with errno set.
std::unique_ptr<IOHandle> openVcfFile(const std::string& path);

void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                   const VcfRunMap& runs, const std::string& output, const VCFHeader* header,
                   int threads, thread_coop* pool);
void mergeVcfFileList(const std::string& name, const std::vector<Contig>& contigs,
                      const std::vector<std::string>& paths, const std::string& output,
                      const VCFHeader* header, int threads, thread_coop* pool);
void mergeVcfFilesImpl(const std::string& name, const std::vector<Contig>& contigs,
                       const VcfRunMap& runs, const std::string& output, const VCFHeader* header,
                       int threads, thread_coop* pool);
