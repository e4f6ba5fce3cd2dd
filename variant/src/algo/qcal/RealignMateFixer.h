// The realigner's working record of one read (its proposed new alignment and
// the output record that remembers the old one) and the mate fix-up stage
// every record of a realigner shard passes through on its way to the writer.
// The fixer holds records long enough to meet their mates, copies each mate's
// position, CIGAR and mapping quality into the other, restores position order
// for reads that moved and writes the records of the current shard.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bam/BamRecord.h"

class Read;
class ReadWriter;
struct AlgoContext;

namespace realign {

class AlignedRead {
public:
    AlignedRead(const Read* read, int leadClip, int trailClip);
    virtual ~AlignedRead() = default;
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // New CIGAR = the source's operations from the first one that is not a
    // clip or pad up to the next clip or pad.
    void copyUnclippedCigar();
    // New CIGAR = cigar framed by the source's clip operations.
    void setCigarKeepClips(const std::vector<uint32_t>& cigar);
    // Whether the new alignment differs from the source and moved at most
    // maxMove positions; forgets a built record.
    bool isRealigned(int maxMove);
    // MD text and NM of the new alignment against ref, which starts at refStart.
    void computeMdNm(const char* ref, int refLen, int32_t refStart);
    // The output record, built once. detach hands it to the caller.
    bam1_t* buildRecord(bool detach);
    BamRecordPtr takeRecord() { return BamRecordPtr(buildRecord(true)); }

    const Read* read;
    int leadClip;
    int trailClip;
    BamRecordPtr cached;
    std::string md;
    int32_t nm = 0;
    int32_t newStart = -1;
    std::vector<uint32_t> newCigar;
    int32_t realignedMappingQual;
    int32_t mismatchScore = 0;
    int32_t alignedScore = 0;
};

// Insert size from the 5' ends of a and b (b - a + 1 when b is not before a,
// else b - a - 1); 0 when either is unmapped or they lie on different contigs.
int32_t computeInsertSize(const bam1_t* a, const bam1_t* b);
// Replaces MC:Z with text; an empty text only removes it.
void setMateCigarTag(bam1_t* b, const std::string& text);
// Replaces MQ:C with value; removeOnly only removes it.
void setMateQualityTag(bam1_t* b, uint8_t value, bool removeOnly);

struct MateFixRecord {
    enum : uint8_t { MATE_UNMAPPED = 1, MATE_INFO_SET = 2 };
    enum : uint8_t { MODIFIED = 1, OWNS_RECORD = 2 };

    // Borrows record; the supplier keeps it alive until the fixer writes it
    // or gives the fixer a private copy.
    MateFixRecord(const bam1_t* record, bool modified);
    // Takes over record.
    MateFixRecord(BamRecordPtr record, bool modified);

    const bam1_t* record() const { return own ? own.get() : borrowed; }
    bam1_t* privateRecord();  // copies a borrowed record first
    bool modified() const { return (flags & MODIFIED) != 0; }
    bool mapped() const { return (record()->core.flag & BAM_FUNMAP) == 0; }
    const char* name() const { return bam1_qname(record()); }

    const bam1_t* borrowed = nullptr;
    BamRecordPtr own;
    int32_t position;
    int32_t matePosition;
    int32_t insertSize;
    uint16_t bin;
    uint8_t mateMapq = 0;
    uint8_t mateFlags = 0;
    std::string mateCigar;
    uint8_t flags = 0;
    bool waiting = false;  // in the fixer's waiting set
};

struct MateFixRecordLess {
    bool operator()(const std::unique_ptr<MateFixRecord>& a, const std::unique_ptr<MateFixRecord>& b) const;
};

class RealignMateFixer {
public:
    RealignMateFixer(const AlgoContext& ctx, ReadWriter& writer, int32_t maxIsize, int32_t maxMove,
                     int32_t maxRecords);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    void setTrace(FILE* out) { trace_ = out; }
    // Drops every held record unwritten; pos becomes lastMateFixLoc.
    void reset(int32_t pos);
    // Takes the record over and writes it when its turn comes. Throws
    // RuntimeError for a record of the shard that comes after records past
    // it were written, and when the writer fails.
    void addRead(std::unique_ptr<MateFixRecord> rec, bool canFlush);
    // Writes every waiting record in order.
    void flush();

    int32_t lastMateFixLoc = 0;
    int32_t lastFlushedPos = -1;
    uint64_t addedCount = 0;

    size_t waitingCount() const { return waiting_.size(); }
    size_t keptCount() const { return kept_.size(); }
    size_t namedCount() const { return names_.size(); }

private:
    using Waiting = std::multiset<std::unique_ptr<MateFixRecord>, MateFixRecordLess>;

    bool inShard(int32_t pos) const;
    bool movable(const MateFixRecord& r) const;
    void setMateInfo(MateFixRecord& w, MateFixRecord& n);
    std::unique_ptr<MateFixRecord> takeWaiting(MateFixRecord* r);
    void insertWaiting(std::unique_ptr<MateFixRecord> r);
    void eraseName(std::unordered_map<std::string, MateFixRecord*>::iterator it);
    void writeOut(std::unique_ptr<MateFixRecord> f);
    void traceRecord(const char* label, const MateFixRecord& r);

    const AlgoContext& ctx_;
    ReadWriter& writer_;
    int32_t maxIsize_;
    int32_t maxMove_;
    int32_t maxRecords_;
    FILE* trace_ = nullptr;
    Waiting waiting_;
    std::unordered_map<std::string, MateFixRecord*> names_;
    std::map<const MateFixRecord*, std::unique_ptr<MateFixRecord>> kept_;
};

// Trace text of a record: name, flag, contig, 1-based position, MAPQ, CIGAR,
// mate, insert size, bases, qualities and tags, tab separated.
void printRecord(FILE* out, const bam1_t* b);
// The same with the record's pending position, mate position and insert size.
void printMateFixRecord(FILE* out, const MateFixRecord& r);

}  // namespace realign
