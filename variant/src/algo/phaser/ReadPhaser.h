// Assigns aligned reads to a haplotype of an already phased sample: the
// phased sites of a VCF under the read vote for a phase set, and the read's
// bases at those sites, weighted by base quality, decide between the two
// haplotypes of that set.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/phaser/ReadEvtThread.h"
#include "readdata/vcf/VCFCache.h"

struct bam1_t;
class Read;

// 10^(min(q, 40) / 10) for q < 255; 0 for 255 (no quality).
extern const std::array<double, 256> qualWeight;

// One phased site of the sample. Only what the comparison needs is kept, as
// copies, so a site outlives the reader's text blocks.
struct PhasedEvent {
    uint32_t pos = 0;          // 0-based
    std::string alleleStarts;  // first byte of REF, then of each ALT
    int32_t gt[2] = {0, 0};    // the first two GT allele indexes
    int32_t gtCount = 0;
    int32_t ps = -1;           // -1: not phased
};

typedef PHASER::ReadEvtThread ReadEvtThread;

class ReadPhaser {
public:
    // vcfcache is borrowed: the filter that owns the phaser owns it too.
    // sample: the VCF column of the reads' sample.
    ReadPhaser(int selectMask, VCFCache* vcfcache, bool debug, const char phaseTag[2], int sample = 0);
    ReadPhaser(const ReadPhaser&) = delete;
    ReadPhaser& operator=(const ReadPhaser&) = delete;
    ~ReadPhaser();

    // The read itself, null (dropped by the selection), or a new tagged read
    // that replaces it (owned by the caller).
    Read* phaseRead(Read* read);

    // Moves the window of phased sites so that it covers the read with a
    // margin.
    void loadEvents(const Read* read);
    // phaseId -1 and phase 0 when undecided.
    void evaluate(const Read* read, int* phaseId, int* phase);
    // The sites under the read with the read's base and quality at each;
    // sites past the read's aligned span are left out.
    void getReadEvtThread(const Read* read, ReadEvtThread& thread) const;
    // A phased site from a VCF record; ps -1 when the sample has no numeric
    // PS or no phased GT of at least two alleles.
    static void parseEvent(const VCFCache::Event* event, PhasedEvent& out, int sample = 0);

    const std::deque<PhasedEvent>& events() const { return events_; }
    const std::deque<uint32_t>& totLocus() const { return totLocus_; }

    int selectMask;
    char phaseTag[3];

private:
    void resetWindow();

    VCFCache* vcfcache_;
    bool debug_;
    int sample_ = 0;
    std::string contig_;  // contig of the window; empty: none
    bool haveContig_ = false;
    uint32_t winStart_ = 0, winEnd_ = 0;
    std::deque<PhasedEvent> events_;
    std::deque<uint32_t> totLocus_;
    // per-read scratch
    ReadEvtThread thread_;
    std::vector<const VCFCache::Event*> fetched_;
    std::vector<PhasedEvent> parsed_;
    bam1_t* scratch_;
};
