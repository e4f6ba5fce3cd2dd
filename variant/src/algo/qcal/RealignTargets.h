// Where the indel realigner looks: per-locus evidence of known variants and
// of indels in the reads of one step's window, turned into target events and
// merged into realignment targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

class Read;

namespace realign {

// Allele classes.
enum {
    ALLELE_NONE = 0,
    ALLELE_SNP = 1,
    ALLELE_MNP = 2,
    ALLELE_INDEL = 3,
    ALLELE_MIXED = 4,
    ALLELE_SYMBOLIC = 5,
};

// Class of one ALT allele of length len against a REF of refLen bases.
int classifyAllele(int refLen, const char* alt, size_t len);
// Class of the comma-separated ALT field; count gets the number of alleles.
int classifyAlleles(int refLen, const char* altField, int* count = nullptr);
// The same over the alleles of a record ("*" and the any-other allele left out).
int classifyAlleles(int refLen, const VcfAlts& alts, int* count = nullptr);

struct LocusEvidence {
    enum : uint32_t { INDEL = 1, POINT = 2, INSERTION = 4, KNOWN = 8 };
    uint32_t flags = 0;
    int32_t farestPos = -1;
};

// Target kinds (bit set).
enum { TARGET_POINT = 1, TARGET_INDEL = 2 };

struct RealignTarget {
    RealignTarget(const char* contig, int32_t start, int32_t stop, int32_t farestPos, int kind, bool known);

    // Merges a later event into this target.
    void add(const RealignTarget& event);
    // The indel span starts, ends in order and is shorter than 500 bases.
    bool usableSpan() const { return indelStart >= 0 && indelEnd >= indelStart && indelEnd - indelStart <= 499; }
    // Where reads before the target may be emitted up to.
    int32_t emitPoint() const { return indelStart >= 0 && indelStart > start ? indelStart : start; }

    const char* contig;
    int32_t start;
    int32_t stop;
    int32_t farestPos;
    int32_t indelStart;
    int32_t indelEnd;
    int kind;
    std::vector<int32_t> points;
    bool known;
};

// Target creation over the steps of one shard. begin() says whether a window
// is worth the fetches; scan() reads the fetched known records and reads.
class TargetFinder {
public:
    // For a shard of contig: shard bounds decide which loci print debug
    // lines; intervals (may be null) restrict the loci that become events.
    void reset(const char* contig, Locus shardBegin, Locus shardEnd, bool hasIntervals,
               const std::vector<Interval>* intervals);
    // False when [first, end) can give no event.
    bool begin(Locus first, Locus end);
    // Appends events of [first, end) to targets, merging into the last one.
    // fetchMask: reads carrying any of these combined flag bits are skipped.
    void scan(Locus first, Locus end, const std::vector<const VCFCache::Event*>& records,
              const std::list<Read*>& reads, uint32_t fetchMask, std::vector<RealignTarget>& targets);

    int debugLevel = 0;
    FILE* debugOut = stderr;

private:
    bool debugLocus(Locus p) const { return p >= shardBegin_ && p < shardEnd_; }
    void addKnown(Locus first, Locus end, const VCFCache::Event& rec);
    void addRead(Locus first, Locus end, const Read& read);

    const char* contig_ = "";
    Locus shardBegin_ = 0;
    Locus shardEnd_ = 0;
    bool hasIntervals_ = false;
    const std::vector<Interval>* intervals_ = nullptr;
    size_t intervalIndex_ = 0;
    std::vector<LocusEvidence> evidence_;
};

}  // namespace realign
