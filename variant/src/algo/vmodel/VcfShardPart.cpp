/*
 * Writes one VCF in pieces: the final writer is opened with its header, each engine's clone then
 * writes a shard to a part file, and merge appends that part and deletes it. start must run before
 * finish, because the path it stores is what the result carries to merge.
 */
#include "algo/vmodel/VcfShardPart.h"

#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"

namespace {

// A pool with a single worker counts as none, and the writers then stay synchronous.
bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

}  // namespace

std::unique_ptr<VCFWriter> VcfShardPart::openOutput(const std::string& tool, const std::string& path,
                                                    const VCFHeader& header, const AlgoContext& ctx) {
    std::unique_ptr<VCFWriter> writer(new VCFWriter(tool));
    writer->param.preset = "vcf";
    writer->open(stageOutput(path));
    const auto groups = header.getContigs();
    if (!groups.empty() && !groups.begin()->second.empty()) writer->index()->setContigs(groups.begin()->second);
    if (threaded(ctx)) writer->setAsync(ctx.pool);
    writer->writeHeader(header);
    return writer;
}

void VcfShardPart::merge(VCFWriter& output, Algo::Result* result) {
    // Ownership is taken before the cast, so a result of another type is freed on the early return
    // too.
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r) return;
    output.mergeTempFile(r, r->tempPath);
    removeScratchFile(r->tempPath);
}

VcfShardPart::VcfShardPart(const AlgoContext& ctx, const VCFCache& reader, VCFWriter& output)
    : reader_(new VCFCache(reader)), writer_(output.clone()) {
    if (threaded(ctx)) writer_->setAsync(ctx.pool);
}

void VcfShardPart::start(const Algo::Engine& engine, const std::string& output) {
    reader_->setContig(engine.context.shard.contig);
    tempPath = engine.shardPartFile(output);
    writer_->open(tempPath);
    writer_->startContig(engine.context.shard.contig);
}

VcfShardPart::Result* VcfShardPart::finish(std::unique_ptr<Result> result) {
    result->tempPath = tempPath;
    writer_->endContig(result.get());
    writer_->close();
    return result.release();
}
