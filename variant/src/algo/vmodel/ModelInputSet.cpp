/*
 * Holds a shard's region [begin, end) and applies two rules to it: reading covers the region
 * widened by the margin, while writing keeps only records that start inside the region itself.
 * setRegion has to come before fetch and write, which work from the stored bounds, and the margin
 * should be set before it so that the prefetched window is the one fetched later. A failed write
 * is reported by a false return, which failWrite can turn into an exception.
 */
#include "algo/vmodel/ModelInputSet.h"

#include <cstdint>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// An end of LOCUS_MAX means "to the contig's end": widening must not wrap it.
Locus clampLocus(int64_t x) {
    if (x < 0) return 0;
    if (x > int64_t(LOCUS_MAX)) return LOCUS_MAX;
    return Locus(x);
}

}  // namespace

// The sum is done in 64 bits and then clamped: begin 100 with margin 250 gives -150, hence 0.
Locus ModelInputSet::windowBegin() const { return clampLocus(int64_t(begin) - margin); }

Locus ModelInputSet::windowEnd() const { return clampLocus(int64_t(end) + margin); }

void ModelInputSet::setRegion(Locus b, Locus e) {
    begin = b;
    end = e;
    // Computed after the bounds are stored, because both functions read them.
    const Locus from = windowBegin(), to = windowEnd();
    for (Input& in : inputs) {
        if (in.cache) in.cache->prefetch(from, to);
        if (in.secondCache) in.secondCache->prefetch(from, to);
    }
}

bool ModelInputSet::fetch(size_t i, std::vector<const VCFCache::Event*>& out, bool second) const {
    VCFCache* cache = second ? inputs[i].secondCache : inputs[i].cache;
    // An absent reader differs from an empty window, which returns true; TNModel chooses its
    // source of labels by this.
    if (!cache) return false;
    if (second)
        cache->fetchSites(windowBegin(), windowEnd(), out);
    else
        // records: the calls are written back whole; each model judges them
        // by the allele model (a copy-number segment's ALT "." with its END
        // is a call)
        cache->fetchRecords(windowBegin(), windowEnd(), out);
    return true;
}

bool ModelInputSet::write(size_t i, const VariantContext& record) const {
    // The end is exclusive: with region [100, 200) a record at 200 is left to the next shard.
    if (record.pos < 0 || Locus(record.pos) < begin || Locus(record.pos) >= end) return true;
    const Input& in = inputs[i];
    IOHandle* stream = in.output ? in.output->output() : nullptr;
    if (!stream) return false;
    static const std::vector<std::string> kNoSamples;
    record.write(stream, in.header ? in.header->samples : kNoSamples);
    const int error = stream->error();
    in.output->cache().add(uint32_t(record.pos), uint32_t(record.end));
    return error == 0;
}

void ModelInputSet::failWrite(size_t i) const {
    const Input& in = inputs[i];
    IOHandle* stream = in.output ? in.output->output() : nullptr;
    const std::string file = in.output ? in.output->path() : std::string();
    // The null test comes first, as the other two reasons need a stream to ask.
    const char* why = !stream ? "it is not open" : stream->error() ? stream->strerror() : "the write failed";
    if (in.target && *in.target != file)
        throw RuntimeError(formatError(ERR_FMT("Failed to write the records of output %s to its temporary VCF %s: %s\n"),
                                       in.target->c_str(), file.c_str(), why));
    throw RuntimeError(formatError(ERR_FMT("Failed to write to VCF %s: %s\n"), file.c_str(), why));
}
