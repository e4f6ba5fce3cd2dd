/*
 * Runs a chain of read filters over the blocks of a BlockStream. The constructor packs the
 * borrowed filter pointers into one ReadFilters, which goes to the base class and comes back
 * through ownFilters(). cloneFilters builds a second set that owns its filters, and processBlock
 * works with whichever set its block carries.
 */
#include "readdata/reads/ReadBlockStream.h"

#include <utility>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"

std::unique_ptr<BlockStream::Filters> ReadBlockStream::makeFilters(const std::vector<ReadFilter*>& readFilters,
                                                                   const std::vector<RawReadFilter*>& rawFilters) {
    std::unique_ptr<ReadFilters> f(new ReadFilters());
    f->raw = rawFilters;
    f->read = readFilters;
    return f;
}

ReadBlockStream::ReadBlockStream(ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                                 const std::vector<ReadFilter*>& readFilters,
                                 const std::vector<RawReadFilter*>& rawFilters, FAHandle* reference,
                                 int64_t blockBytes, int maxInFlight, thread_coop* pool, int blockRecords)
    : BlockStream(makeFilters(readFilters, rawFilters), header, source, writer, blockBytes, maxInFlight, pool,
                  blockRecords),
      reference(reference) {}

bool ReadBlockStream::hasFilters() const {
    const ReadFilters* f = static_cast<const ReadFilters*>(ownFilters());
    return !f->raw.empty() || !f->read.empty();
}

std::unique_ptr<BlockStream::Filters> ReadBlockStream::cloneFilters() const {
    const ReadFilters* f = static_cast<const ReadFilters*>(ownFilters());
    std::unique_ptr<ReadFilters> c(new ReadFilters());
    for (RawReadFilter* r : f->raw) {
        c->ownedRaw.push_back(r->clone());
        // The plain pointer stays valid while ownedRaw grows, since growing moves the unique_ptr
        // and not the filter it holds.
        c->raw.push_back(c->ownedRaw.back().get());
    }
    for (ReadFilter* r : f->read) {
        c->ownedRead.push_back(r->clone(reference));
        c->read.push_back(c->ownedRead.back().get());
    }
    return c;
}

void ReadBlockStream::processBlock(Data* b) {
    // A block that carries no filter set falls back to the stream's own.
    if (!b->filters) b->filters = ownFilters();
    const ReadFilters* f = static_cast<const ReadFilters*>(b->filters);
    // Without read filters no BAMRead has to be built, so the base class does the whole job.
    if (f->read.empty()) {
        BlockStream::processBlock(b);
        return;
    }
    ReadFileHeader* header = mergedHeader();
    for (int i = 0; i < b->count; ++i) {
        if (!applyRawFilters(b, i)) continue;
        bam1_t* record = &b->records[i];
        const int input = b->index[size_t(i)];
        ReadGroup* rg = header ? header->getReadGroup(record, input) : nullptr;
        // The room is summed before the read is built: filters asking for 40 and 60 bytes give
        // extra = 100.
        int extra = 0;
        for (ReadFilter* r : f->read) extra += r->extraSize(rg, record);
        Read* read = new BAMRead(record, rg, extra);
        read->input = input;
        read = applyFilterChain(f->read.data(), f->read.size(), read, true);
        if (!read) {
            // A dropped record keeps its slot and is marked by index -1, so the other records do
            // not move.
            b->index[size_t(i)] = -1;
            continue;
        }
        std::unique_ptr<Read> keep(read);
        read->toBam(record);
    }
}
