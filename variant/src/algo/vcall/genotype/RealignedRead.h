// A read realigned to a candidate haplotype (or restricted to a clip window)
// for the haplotype BAM output and the annotators. Bases and qualities point
// into the source read; the CIGAR is the read's own.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

class RealignedRead : public Read {
public:
    // The source read of the clip restricted to the clip window; leading and
    // trailing insertions become soft clips when softClipEndInsertions.
    RealignedRead(const ReadClip& clip, bool softClipEndInsertions);
    // The source read placed at position with the given CIGAR (operators of
    // the read against the reference). The caller's clip is rebased onto the
    // new read: offsets [0, length), window [position, end).
    RealignedRead(ReadClip& clip, Locus position, const std::vector<uint32_t>& cigarOps, int haplotypeIndex,
                  bool softClipEndInsertions);
    RealignedRead(const RealignedRead& other);
    RealignedRead& operator=(const RealignedRead&) = delete;
    ~RealignedRead() override {}

    const char* getBIQuals() const override { return nullptr; }
    const char* getBDQuals() const override { return nullptr; }
    // The base record, then RG:Z with the read group's ID when there is one.
    void toBam(bam1_t* out) const override;
    // The read used reverse-complemented: takes rcBases (the reverse
    // complement of the window's bases, len of them), reverses the qualities
    // and flips the strand, so the record holds the bases that were aligned.
    void useReverseComplement(const char* rcBases);

    int haplotypeIndex = -1;
    ReadClip sourceClip;

private:
    void copySource(const ReadClip& clip);
    void emit(uint32_t op, uint32_t length);
    void softClipEnds();
    void publish() {
        cigar = cigarStore_.empty() ? nullptr : cigarStore_.data();
        ncigar = static_cast<int32_t>(cigarStore_.size());
    }

    void publishOwnedBases();

    std::vector<uint32_t> cigarStore_;
    std::vector<uint8_t> baseStore_;  // only when reverse-complemented
    std::vector<uint8_t> qualStore_;
};
