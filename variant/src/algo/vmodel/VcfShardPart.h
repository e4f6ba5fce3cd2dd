// What the algos that rewrite one indexed VCF share: the output writer made
// for the input's header, and each engine's part file of one shard (its own
// reader copy and writer clone) that the merger appends in genome order.
#pragma once

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class VcfShardPart {
public:
    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string tempPath;
    };

    // The staged, indexed output of path with the header written; the
    // index's contigs are the header's first contig group.
    static std::unique_ptr<VCFWriter> openOutput(const std::string& tool, const std::string& path,
                                                 const VCFHeader& header, const AlgoContext& ctx);
    // Appends a shard's part (a null result does nothing) and frees it.
    static void merge(VCFWriter& output, Algo::Result* result);

    // Copies of the algo's reader and writer for one engine.
    VcfShardPart(const AlgoContext& ctx, const VCFCache& reader, VCFWriter& output);
    // Per shard: the reader on the shard's contig, a new part file of
    // output for the writer.
    void start(const Algo::Engine& engine, const std::string& output);
    // The shard's part, closed.
    Result* finish(std::unique_ptr<Result> result);

    VCFCache& reader() { return *reader_; }
    VCFWriter& writer() { return *writer_; }

private:
    std::unique_ptr<VCFCache> reader_;
    std::unique_ptr<VCFWriter> writer_;
    std::string tempPath;
};
