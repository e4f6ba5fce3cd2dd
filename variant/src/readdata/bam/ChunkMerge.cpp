#include "readdata/bam/ChunkMerge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "readdata/bam/BamWriter.h"
#include "readdata/bam/BlockStream.h"
#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadStream.h"
#include "base/ThreadCoop.h"
#include "base/Settings.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"

namespace {

bool sameContigs(const bam_header_t* a, const bam_header_t* b) {
    if (!a || !b || a->n_ref != b->n_ref) return false;
    for (int i = 0; i < a->n_ref; ++i)
        if (a->ref_len[i] != b->ref_len[i] || strcmp(a->ref_name[i], b->ref_name[i]) != 0) return false;
    return true;
}

// Everything the merge opens, released in dependency order.
struct MergeState {
    std::unique_ptr<FAHandle> reference;
    bool preloadSwitched = false;
    thread_coop pool;
    std::vector<std::unique_ptr<BamChunkImpl>> firstHandles;
    std::vector<std::vector<std::unique_ptr<BamChunkImpl>>> clones;  // per file
    std::unique_ptr<ReadFileHeader> header;
    std::unique_ptr<HierarchicalReadStream<BamCoordLess>> stream;
    std::unique_ptr<ReadWriter> writer;

    ~MergeState() {
        if (stream) {
            try {
                stream->close();
            } catch (...) {
            }
        }
        stream.reset();
        writer.reset();
        // The reference provider's loaders run on the pool: they end before
        // it does, and the pool is forgotten before it goes.
        if (reference && cramHooks().releaseRef) cramHooks().releaseRef(reference.get());
        if (preloadSwitched) cramHooks().setRefPreload(nullptr);
        pool.stopPool();
        // Clones before the handle they share the header with.
        for (size_t i = 0; i < firstHandles.size(); ++i) {
            clones[i].clear();
            firstHandles[i].reset();
        }
        header.reset();
        reference.reset();
    }
};

}  // namespace

int64_t merge_chunkfiles(const std::string& reference, const std::vector<MultiChunkFileInfo>& chunks,
                         const std::string& output, const bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove) {
    if (threads < 1)
        throw InvalidArgument(
            formatError(ERR_FMT("Merging chunk files into %s needs at least one thread, got %d\n"), output.c_str(), threads));
    size_t ranges = 0;
    for (const MultiChunkFileInfo& c : chunks)
        if (c.second.size() >= 2) ++ranges;
    if (ranges == 0)
        throw InvalidArgument(formatError(ERR_FMT("No chunk file range to merge into %s\n"), output.c_str()));

    // Refused before anything is opened: a file already at the output stays.
    checkWritableFormat(output, format);
    const bool cram = strcasecmp(format.c_str(), "bam") != 0;
    if (cram && reference.empty())
        throw InvalidArgument(
            formatError(ERR_FMT("Merging chunk files into %s: CRAM output needs a reference\n"), output.c_str()));

    const bool debug = settingIsSet(Setting::DebugMultichunk);
    if (debug) writeChunkIndex(chunks, output + ".chunks.idx");

    int64_t count = 0;
    bool outputStarted = false;
    try {
        MergeState st;
        if (!reference.empty()) st.reference.reset(new FAHandle(reference.c_str()));
        for (int i = 0; i < threads; ++i) st.pool.startWorker([] {});

        std::vector<BAMHandle*> handles;
        for (const MultiChunkFileInfo& c : chunks) {
            const std::vector<uint64_t>& o = c.second;
            if (o.size() < 2) continue;
            st.firstHandles.push_back(openChunkFile(c.first.c_str()));
            st.clones.emplace_back();
            BamChunkImpl* first = st.firstHandles.back().get();
            // Records keep their contig ids, so a file numbering contigs
            // differently would be merged into the wrong places.
            if (st.firstHandles.size() > 1 && !sameContigs(first->header(), st.firstHandles.front()->header()))
                throw InvalidArgument(formatError(ERR_FMT("Chunk file %s does not list the same contigs as %s\n"),
                                                  c.first.c_str(), st.firstHandles.front()->getPath().c_str()));
            first->seekChunk(o[0], o[1]);
            handles.push_back(first);
            for (size_t i = 1; i + 1 < o.size(); ++i) {
                st.clones.back().push_back(first->openChunk(o[i], o[i + 1]));
                handles.push_back(st.clones.back().back().get());
            }
        }
        st.header.reset(new ReadFileHeader(std::vector<BAMHandle*>{st.firstHandles.front().get()}, nullptr, 1));
        st.stream.reset(new HierarchicalReadStream<BamCoordLess>(st.header.get(), handles, &st.pool));

        std::map<std::string, std::string> opts(options);
        if (!opts.count("async_pool_mem")) {
            char buf[32];
            snprintf(buf, sizeof buf, "%lu", (unsigned long)threads * 4194304ul);
            opts["async_pool_mem"] = buf;
        }
        st.writer = createReadWriter(output, st.reference.get(), opts, format);
        if (cram && cramHooks().setRefPreload) {
            // Many ranges read at once ask for references all over the
            // genome: load them whole, in the background.
            const bool preload = settingIsSet(Setting::CramRefPreload) ? settingNumber(Setting::CramRefPreload) > 0
                                                                       : handles.size() >= 16;
            // The loaders hold half of the pool's workers until the provider
            // goes, and the pool has the run's threads alone (-t): a pool of
            // one keeps its worker for the merge, and its provider loads with
            // its own loaders, within -t too.
            if (preload && threads > 1) {
                cramHooks().setRefPreload(&st.pool);
                st.preloadSwitched = true;
            }
        }
        outputStarted = true;
        st.writer->open(nullptr, header, 1, 1);
        st.writer->enableAsync(&st.pool);

        BlockStream bs(st.header.get(), st.stream.get(), st.writer.get(), {}, 16777216, threads, &st.pool);
        bs.run();
        count = bs.recordsRead;
    } catch (...) {
        // A failed merge must not leave an output that looks complete.
        if (outputStarted && !outputWrittenInPlace(output)) {
            unlink(output.c_str());
            auto it = options.find("output_index_file");
            if (it != options.end()) {
                unlink(it->second.c_str());
            } else {
                unlink((output + ".bai").c_str());
                if (cram) unlink((output + ".crai").c_str());
            }
        }
        throw;
    }
    if (remove && !debug)
        for (const MultiChunkFileInfo& c : chunks) unlink(c.first.c_str());
    return count;
}
