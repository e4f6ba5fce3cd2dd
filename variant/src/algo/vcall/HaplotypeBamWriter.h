// The haplotype BAM output of the haplotype callers: candidate haplotypes as
// pseudo-reads and the reads realigned to them. Each engine keeps its
// records in coordinate order in a copy of the writer and writes one
// temporary BAM per shard; the main writer merges the shards' files in shard
// order into one coordinate-sorted, indexed BAM, dropping at the start of a
// shard the records of active regions already merged from the previous one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

struct AlgoContext;
class Haplotype;
class OutputHeader;
class ReadClip;
class ReadWriter;

// Coordinate order of output records: contig, position, strand, name, flag,
// mapping quality, mate contig, mate position, insert size.
int compareHapBamRecords(const bam1_t* a, const bam1_t* b);

class HapBamWriter {
public:
    // The main writer: the header is built from the description (whose @PG
    // record the caller has added).
    HapBamWriter(const AlgoContext* context, const OutputHeader& header,
                 const std::map<std::string, std::string>& options);
    // A per-engine copy sharing the header.
    HapBamWriter(const HapBamWriter& other);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    ~HapBamWriter();

    // The output is BAM whatever its name says: a name promising another
    // format is refused before any work.
    static void checkOutputName(const std::string& algo, const std::string& path);

    // Starts the output (the main writer also builds its .bai).
    void open(const char* path);
    // Takes ownership of a record allocated with bam1_init.
    void add(bam1_t* record);
    // Adds the record of read tagged ZH:Z:zh.
    void add(const Read& read, const char* zh);
    // The records of one scored region [start, end): per haplotype i a
    // "HAPLOTYPE" record (the first realigned read as prototype) tagged
    // ZH:Z:A<start>_<end>_H<i>; per clip k its realigned read (or, when it
    // was not realigned, the read of its window with haplotype -1) tagged ZH
    // and ZR:Z:A<start>_<end>_H<h>_R<k>, its mapping quality from its row of
    // the clip x haplotype likelihoods. clips and realigned are the same rows
    // before and after realignment; realigned must not be empty. fullRange:
    // the mapping quality rule of realignedMappingQuality.
    void addRegion(unsigned start, unsigned end, const std::vector<const Haplotype*>& haplotypes,
                   const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                   const std::vector<double>& likelihoods, bool fullRange = false);
    // The same records with the caller's choice per clip k: its realigned
    // read when useRealigned[k] (the read there must be a RealignedRead),
    // else the read of its window before realignment with haplotype -1;
    // mapping quality mapq[k], or the read's own when negative.
    void addRegionRecords(unsigned start, unsigned end, const std::vector<const Haplotype*>& haplotypes,
                          const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                          const std::vector<uint8_t>& useRealigned, const std::vector<int>& mapq);
    // Writes the held records whose position is below bound.
    void flush(int bound);
    // Writes the held records of the contigs numbered below contig.
    void flushContigsBelow(int contig);
    // Appends one shard's temporary file and deletes it.
    void merge(const char* path, int bound);
    // Writes everything held and finishes the output; returns the writer's
    // finishing status.
    int close();

    const bam_header_t* getHeader() const { return header; }
    size_t pendingCount() const { return pending.size(); }

    std::vector<bam1_t*> pending;
    bam_header_t* header = nullptr;
    std::map<std::string, std::string> options;
    std::unique_ptr<ReadWriter> writer;
    bool isCopy = false;
    int mergeContig = -2;
    int mergeMaxPos = 0;
    int lastRegionEnd = 0;
    const AlgoContext* context = nullptr;
    bool dropRepeatedRegions = true;

private:
    void writeRecord(const bam1_t* b);
    // Writes and frees the first held record.
    void writeFirst();
    std::string path_;
};

// A haplotype as a pseudo-read named "HAPLOTYPE": quality 40 at every base,
// mapping quality 60, the haplotype's location and CIGAR, contig and read
// group from the prototype read. Bases and CIGAR are not copied.
class HapRead : public Read {
public:
    HapRead(const char* bases, int length, int start, int stop, const std::vector<uint32_t>& cigar, const Read& prototype);
    // Any haplotype type with bases, length, loc.start, loc.stop and cigar.
    template <typename H>
    HapRead(const H& hap, const Read& prototype)
        : HapRead(hap.bases, int(hap.length), hap.loc.start, hap.loc.stop, hap.cigar, prototype) {}
    HapRead(const HapRead&) = delete;
    HapRead& operator=(const HapRead&) = delete;
    const char* getBIQuals() const override { return nullptr; }
    const char* getBDQuals() const override { return nullptr; }

private:
    std::vector<uint8_t> qualStore_;
};

// A generated read with its own copies of name, bases, qualities and CIGAR.
class GenRead : public Read {
public:
    GenRead(const Read& prototype, const char* name, int length, const char* bases, const char* quals, int position,
            int end, const std::vector<uint32_t>& cigar);
    GenRead(const GenRead&) = delete;
    GenRead& operator=(const GenRead&) = delete;
    const char* getBIQuals() const override { return nullptr; }
    const char* getBDQuals() const override { return nullptr; }

private:
    std::string nameStore_;
    std::vector<uint8_t> baseStore_;
    std::vector<uint8_t> qualStore_;
    std::vector<uint32_t> cigarStore_;
};
