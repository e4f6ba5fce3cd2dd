/*
 * Sorts VCF lines that may exceed memory and merges sorted runs into one indexed file. The helper
 * copies added lines into blocks and writes them out as a run whenever the buffered text reaches
 * its limit; close() writes the last run, so runs() is complete only after it. The merge then
 * takes records one by one from a stream over all runs, writes their text and feeds their
 * positions to the index, contig by contig.
 */
#include "readdata/vcf/VcfMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"
#include "base/Profile.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "base/Settings.h"

std::string makeTempFile(const std::string& dir, const std::string& name, int slen) {
    return createScratchFile(dir, name, slen);
}

// ---------------------------------------------------------------- helper

namespace {

bool vcfRunsInOneFile() {
    // The setting is read at the first call and holds for the rest of the process.
    static const long onePerWorker = settingNumber(Setting::VcfMergeOneFilePerWorker);
    return onePerWorker != 0;
}

}  // namespace

VcfLineRecordHelper::VcfLineRecordHelper(const std::string& name, const std::string& tempName,
                                         const std::string& tempDir, int64_t limit)
    : limit_(limit), runs_(name, tempName, tempDir, vcfRunsInOneFile(), "VcfLineRecordHelper::sort") {}

VcfLineRecordHelper::~VcfLineRecordHelper() {
    // Frees lines still buffered without writing them: close() has to come first if they are to
    // reach a run.
    for (char* b : blocks_) std::free(b);
}

void VcfLineRecordHelper::add(int contig, int pos, const char* text, int length) {
    // The extra byte is for the terminating zero. A full block is left as it is and a new one
    // started, never reallocated, because earlier records point into it. A line too long for 1 MiB
    // gets a block of its own size.
    if (!blockPos_ || blockCapacity_ < blockUsed_ + length + 1) {
        const int cap = std::max(1048576, length + 1);
        char* b = static_cast<char*>(std::malloc(size_t(cap)));
        if (!b) throw std::bad_alloc();
        blocks_.push_back(b);
        blockPos_ = b;
        blockUsed_ = 0;
        blockCapacity_ = cap;
    }
    std::memcpy(blockPos_, text, size_t(length));
    blockPos_[length] = 0;
    VcfLineRecord r;
    r.contig = contig;
    r.pos = pos;
    r.length = length;
    r.span = 1;
    r.text = blockPos_;
    blockPos_ += length + 1;
    blockUsed_ += length + 1;
    buffered_ += length + 1;
    records_.push_back(r);
    // Checked after the line is stored, so the buffer may pass the limit by one line. The count
    // covers text and zero bytes, not the record structs.
    if (buffered_ >= limit_) sort();
}

void VcfLineRecordHelper::sort() {
    if (records_.empty()) return;
    // The records point into the blocks, so the run has to be written before these are freed.
    runs_.writeRun(records_);
    for (char* b : blocks_) std::free(b);
    blocks_.clear();
    records_.clear();
    buffered_ = 0;
    blockUsed_ = blockCapacity_ = 0;
    // A null position makes the next add() allocate a fresh block.
    blockPos_ = nullptr;
}

void VcfLineRecordHelper::close() {
    sort();
    runs_.close();
}

// ---------------------------------------------------------------- merge

std::unique_ptr<IOHandle> openVcfFile(const std::string& path) { return openIOHandleGz(path.c_str(), "r"); }

void readVcfHeader(const std::string& path, VCFHeader& header) {
    std::unique_ptr<IOHandle> h(openVcfFile(path));
    if (!h)
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s"), path.c_str(),
                                       std::strerror(errno)));
    header.read(h.get());
    header.source = path;
    if (h->error())
        throw RuntimeError(formatError(ERR_FMT("Failed to read file %s: %s"), path.c_str(),
                                       h->strerror()));
}

void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                   const VcfRunMap& runs, const std::string& output, const VCFHeader* header,
                   int threads, thread_coop* pool) {
    mergeVcfFilesImpl(name, contigs, runs, output, header, threads, pool);
}

void mergeVcfFileList(const std::string& name, const std::vector<Contig>& contigs,
                      const std::vector<std::string>& paths, const std::string& output,
                      const VCFHeader* header, int threads, thread_coop* pool) {
    VcfRunMap runs;
    // The range {0, -1} takes each file whole, so every file must already be sorted as a run is.
    for (const std::string& p : paths) runs[p].emplace_back(0, -1);
    mergeVcfFilesImpl(name, contigs, runs, output, header, threads, pool);
}

namespace {

bool skipWrite() {
    // The initializer runs once, so the warning is printed once per process however many merges
    // follow.
    static const bool skip = [] {
        if (!settingIsSet(Setting::VcfMergeSkipWrite)) return false;
        std::fprintf(stderr,
                     "WARNING: VcfMergeSkipWrite is set: merged VCF outputs get their header "
                     "only, no records\n");
        return true;
    }();
    return skip;
}

}  // namespace

void mergeVcfFilesImpl(const std::string& name, const std::vector<Contig>& contigs,
                       const VcfRunMap& runs, const std::string& output, const VCFHeader* header,
                       int threads, thread_coop* pool) {
    // Half the threads go to the merging stream once there are four or more: 8 gives 4, while 3
    // gives 1.
    const int d = threads > 3 ? threads / 2 : 1;
    std::unique_ptr<RecordFileMergerStream<VcfLineRecord, VcfHandle>> merger(
        new RecordFileMergerStream<VcfLineRecord, VcfHandle>(runs, d, [&](const std::string& path) {
            return std::unique_ptr<VcfHandle>(new VcfHandle(name, &contigs, path));
        }));

    VCFWriter writer(name);
    writer.param.preset = "vcf";
    writer.open(output);
    if (pool) writer.cache().attach(pool);
    writer.index()->setContigs(contigs);
    if (header) {
        // Without a header from the caller, that of the first file in the run map is used for the
        // whole output; with no runs either, none is written.
        writer.writeHeader(*header);
    } else if (!runs.empty()) {
        VCFHeader h;
        readVcfHeader(runs.begin()->first, h);
        writer.writeHeader(h);
    }

    const bool skip = skipWrite();
    int currentContig = -1;
    IOHandle* out = writer.output();
    auto endContig = [&]() {
        VCFWriter::Result r;
        writer.endContig(&r);
        GenomeIndex::ContigIndex* ci = r.ci;
        // The contig index is handed on to the file's index, so the result must not keep pointing
        // at it.
        r.ci = nullptr;
        writer.index()->addContigIndex(ci);
    };
    while (const VcfLineRecord* r = merger->top()) {
        // A contig ends when the number changes, so the stream has to deliver each contig's
        // records together. The number also indexes contigs, and a contig without records is never
        // started.
        if (r->contig != currentContig) {
            if (currentContig >= 0) endContig();
            writer.startContig(contigs[size_t(r->contig)].name);
            currentContig = r->contig;
        }
        // When records are skipped the loop still drains the stream and opens and closes each
        // contig.
        if (!skip) {
            if (out->write(r->text, size_t(r->length)) != r->length)
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"),
                                               name.c_str(), output.c_str(), out->strerror()));
            if (writer.currentContig()) {
                // The index takes 0-based half-open ranges while pos is 1-based: pos 100 with span
                // 3 becomes [99, 102). A span of 0 or less counts as one base.
                const uint32_t b = uint32_t(r->pos - 1);
                writer.cache().add(b, b + uint32_t(r->span > 0 ? r->span : 1));
            }
        }
        merger->pop();
    }
    merger.reset();
    // The loop closes a contig only on meeting the next one, so the last is closed here; with no
    // records there is none.
    if (currentContig >= 0) endContig();
    writer.close();
}
