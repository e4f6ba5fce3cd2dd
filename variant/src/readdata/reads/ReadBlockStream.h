// A block stream whose processing stage also runs read filters: each record
// that passes the raw filters becomes a BAMRead with the room its read
// filters ask for, goes through them in order, and the survivor is written
// back into the block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/bam/BlockStream.h"

class FAHandle;
class ReadFilter;

class ReadBlockStream : public BlockStream {
public:
    // The filters, the header (read groups) and the reference (handed to
    // filter clones) are borrowed and must outlive run.
    ReadBlockStream(ReadFileHeader* header, ReadStream* source, ReadWriter* writer,
                    const std::vector<ReadFilter*>& readFilters, const std::vector<RawReadFilter*>& rawFilters,
                    FAHandle* reference, int64_t blockBytes, int maxInFlight, thread_coop* pool,
                    int blockRecords = kBlockRecords);

protected:
    struct ReadFilters : Filters {
        std::vector<ReadFilter*> read;
        std::vector<std::unique_ptr<ReadFilter>> ownedRead;
    };

    bool hasFilters() const override;
    std::unique_ptr<Filters> cloneFilters() const override;
    void processBlock(Data* block) override;

private:
    static std::unique_ptr<Filters> makeFilters(const std::vector<ReadFilter*>& readFilters,
                                                const std::vector<RawReadFilter*>& rawFilters);

    FAHandle* reference;
};
