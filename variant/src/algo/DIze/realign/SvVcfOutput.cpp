/*
 * Collects records in a scratch side file and sorts them into the output at the end. The calls go
 * open, then writes through the sink, then finish; a non-null sink_.file marks the span in which
 * this object still has a stream to close and a side file to remove.
 */
#include "algo/DIze/realign/SvVcfOutput.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/vcf/VcfSorter.h"

SvVcfOutput::SvVcfOutput(const std::string& name, const std::string& output, const std::string& tempDir)
    : name_(name), output_(output), tempDir_(tempDir) {}

// A null file means that open never succeeded or that finish has taken over the cleanup.
SvVcfOutput::~SvVcfOutput() {
    if (!sink_.file) return;
    std::fclose(sink_.file);
    removeScratchFile(side_);
}

// A second call discards the earlier side file with its records. The pointer is cleared at once,
// so a throw further down cannot make the destructor close the same stream again.
void SvVcfOutput::open(int synMode, const std::string& tumor, const std::string& normal) {
    if (sink_.file) {
        std::fclose(sink_.file);
        sink_.file = nullptr;
        removeScratchFile(side_);
    }
    // A file of its own: the output's name with ".unsorted" may be anyone's.
    side_ = createScratchFile(tempDir_, output_ + ".unsorted", 0);
    FILE* f = fopenRunFile(side_.c_str());
    if (!f) {
        // Saved because removing the scratch file may change errno.
        const int err = errno;
        removeScratchFile(side_);
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s"), side_.c_str(), std::strerror(err)));
    }
    sink_.file = f;
    sink_.twoSampleOutput = !normal.empty();
    const std::string header = svVcfHeaderText(synMode, tumor, normal);
    std::fwrite(header.data(), 1, header.size(), f);
}

// Needs a successful open before it, and a new one before it can be called again.
void SvVcfOutput::finish(const std::vector<Contig>& contigs, const std::string& tempDir, thread_coop* pool) {
    FILE* f = sink_.file;
    sink_.file = nullptr;
    // Record writers do not check each line: a full disk shows here, before
    // a truncated file could be sorted into an output.
    errno = 0;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    // A write that failed earlier leaves the stream's error flag set while fflush may now succeed;
    // errno is then still 0 and EIO is reported instead of "Success".
    const int writeErr = errno ? errno : EIO;
    errno = 0;
    const bool closed = std::fclose(f) == 0;
    const int closeErr = errno ? errno : EIO;
    // Both results are judged only after the stream is closed, and inside the try, so every
    // failure also removes the side file.
    try {
        if (!flushed)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to write to %s: %s"), side_.c_str(), std::strerror(writeErr)));
        if (!closed)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to close file %s: %s"), side_.c_str(), std::strerror(closeErr)));
        sortVcfFile(name_, contigs, {side_}, output_, tempDir, nullptr, pool);
    } catch (...) {
        removeScratchFile(side_);
        throw;
    }
    removeScratchFile(side_);
}
