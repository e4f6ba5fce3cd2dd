// Alignment-file handles. Interim form: opening fails with a clear message
// until BAM/CRAM reading lands; the interface is the one the driver and the
// read cache use.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class FAHandle;

class BAMHandle {
public:
    BAMHandle(const char* path, const char* format) : path_(path), format_(format) {}
    virtual ~BAMHandle() {}

    virtual void setReference(FAHandle* ref) { reference_ = ref; }
    // Base: accepts any option map (BAM has no read options) and returns 1.
    virtual int setOptions(const std::map<std::string, std::string>& options) { return 1; }
    virtual BAMHandle* dup() = 0;
    // Records counted by the index; base and CRAM: 0.
    virtual uint64_t indexRecordCount() { return 0; }
    // 1 for BAM; base and CRAM: 0.
    virtual int isBam() { return 0; }

    const std::string& getPath() const { return path_; }
    const std::string& getFormat() const { return format_; }

protected:
    std::string path_;
    std::string format_;
    FAHandle* reference_ = nullptr;
};

// Opens an input for reading. Interim form: throws InvalidArgument naming the
// path ("... not supported yet").
BAMHandle* openBamFile(const char* path, FAHandle* reference, int loadIndex);

// Drops what the CRAM reference cache keeps for a reference (nothing yet).
void releaseCramRef(FAHandle* reference);
