// The alignment-file handle for CRAM inputs: the CRAM library behind the
// BAMHandle interface, region iteration through CRAM virtual offsets, the
// CRAM read and write options and their help. Writing puts records into the
// library's containers; the CRAM writers decide where containers end.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CramRecords.h"

struct RefHandle;

class CRAMImpl : public BAMHandle {
public:
    explicit CRAMImpl(const char* path);
    CRAMImpl(std::unique_ptr<IOHandle> stream, const char* path);
    ~CRAMImpl() override;

    void open(const char* mode) override;
    int close() override;
    void setReference(FAHandle* ref) override;
    // Throws InvalidArgument for an unknown key or a bad value.
    int setOptions(const std::map<std::string, std::string>& options) override;
    std::unique_ptr<BAMHandle> dup() override;
    int enableAsync(thread_coop*, IOHandle::BlockCallback, void*, IOHandle::BudgetCallback) override { return 0; }
    std::unique_ptr<FetchState> newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int seekNoCoor() override;
    int bam_read1(bam1_t*& record) override;
    int write(const bam1_t* record) override;
    int64_t tell() override;
    int seek(uint64_t voffset) override;
    int flush() override { return 0; }
    void setIndex(BamIndexBase* index) override;
    int eofMarkerSize() override { return 38; }
    const char* indexExtension() override { return ".crai"; }
    int writeRaw(const bam1_t* record, int dataLen, const uint8_t* data) override;

    // Writes path + ".crai" of the open file: 1; throws RuntimeError when the
    // build fails.
    int buildIndex();
    // A shard output: the header (set with setHeader) becomes the file's
    // header model and reference table without being written. 0, or -1.
    int bindHeader();
    cram_file* file() const { return fd_.get(); }

private:
    class CramFetchState;
    void writeError();
    // Switches on each method of a "+"-separated compressor list.
    void applyCompressors(const std::string& listName, const std::string& value);

    cram_file_ptr fd_;
    int atEnd_ = 0;
    int mode_ = 0;
    bool cloned_ = false;
    bool ownsHeader_ = false;
    RefHandle* refHandle_ = nullptr;  // the reference's provider; not owned
};

// The help of the CRAM read (false) or write (true) options, on standard error.
void printCramOptionsHelp(bool forWriting);
