// Chunk files: BAM files written as several consecutive sorted ranges. Each
// range is read through its own handle (clones share the header and index of
// the first handle but own their BGZF stream), so ranges can be read on
// different threads. The chunk index file lists the ranges as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadStream.h"

// A chunk file's path and the virtual offsets o(0)..o(k) of its k ranges.
typedef std::pair<std::string, std::vector<uint64_t>> MultiChunkFileInfo;

class BamChunkImpl : public BAMImpl {
public:
    explicit BamChunkImpl(const char* path) : BAMImpl(path) {}
    BamChunkImpl(std::unique_ptr<IOHandle> stream, const char* path) : BAMImpl(std::move(stream), path) {}
    ~BamChunkImpl() override {}

    // Sets the range and seeks to begin; throws RuntimeError on failure.
    long seekChunk(uint64_t begin, uint64_t end);
    // A clone on its own stream positioned on [begin, end); null when this
    // handle is not open. Must be destroyed before this handle.
    std::unique_ptr<BamChunkImpl> openChunk(uint64_t begin, uint64_t end);
    // As BAMImpl, and 0 once the next record starts at or after chunkEnd.
    int bam_read1(bam1_t*& record) override;

    uint64_t chunkBegin = 0;
    uint64_t chunkEnd = UINT64_MAX;
};

// Opens a chunk file for reading and reads its header; throws on failure.
std::unique_ptr<BamChunkImpl> openChunkFile(const char* path);

// One line "path[i] begin end" per range. False (reported on standard
// error) when the file cannot be written.
bool writeChunkIndex(const std::vector<MultiChunkFileInfo>& chunks, const std::string& path);
// Replaces chunks by the index file's entries. A line holding only a path
// stands for the whole file after its header. False (reported on standard
// error, chunks left empty) for an unreadable file or a malformed line: bad
// numbers, a range whose end lies before its begin, or a range that does not
// start where the previous range of its file ended.
bool readChunkIndex(std::vector<MultiChunkFileInfo>& chunks, const char* path);

// All ranges of one chunk file merged into one sorted stream.
template <class Less>
class MultiChunkStream : public ReadStream {
public:
    MultiChunkStream(const MultiChunkFileInfo& info, thread_coop* pool) {
        const std::vector<uint64_t>& o = info.second;
        try {
            chunks.push_back(openChunkFile(info.first.c_str()));
            BamChunkImpl* first = chunks.front().get();
            first->seekChunk(o.at(0), o.at(1));
            for (size_t i = 1; i + 1 < o.size(); ++i) chunks.push_back(first->openChunk(o[i], o[i + 1]));
            mergedHeader.reset(new ReadFileHeader(std::vector<BAMHandle*>{first}, nullptr, 1));
            std::vector<BAMHandle*> handles;
            for (const auto& c : chunks) handles.push_back(c.get());
            inner.reset(new HierarchicalReadStream<Less>(mergedHeader.get(), handles, pool));
        } catch (...) {
            release();
            throw;
        }
    }
    ~MultiChunkStream() override { release(); }

    using ReadStream::read;
    void close() override { inner->close(); }
    int readHeader() override { return 0; }
    bam_header_t* header() override { return chunks.front()->header(); }
    // The merged header of the first chunk (contigs and read groups).
    ReadFileHeader* fileHeader() const { return mergedHeader.get(); }
    int read(bam1_t*& record, int& streamIndex) override {
        streamIndex = 0;
        return inner->read(record);
    }

private:
    void release() {
        inner.reset();
        mergedHeader.reset();
        // Clones before the handle they share the header with.
        while (!chunks.empty()) chunks.pop_back();
    }

    std::vector<std::unique_ptr<BamChunkImpl>> chunks;
    std::unique_ptr<ReadFileHeader> mergedHeader;
    std::unique_ptr<HierarchicalReadStream<Less>> inner;
};
