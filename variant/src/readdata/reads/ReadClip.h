// A read restricted to a reference window, optionally linked to the clip of
// its mate so that overlapping mate bases are not counted twice at full
// quality; and the set-level operations over read lists and clip vectors.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/reads/Read.h"

class ReadClip {
public:
    ReadClip() = default;
    // The whole read: offsets [0, len), no loci.
    explicit ReadClip(const Read* r)
        : read(r), soff(0), eoff(r->len), s0(r->pos), e0(r->end) {}

    // Links two mate clips that overlap on the reference.
    bool linkMate(ReadClip& other, uint8_t agreeQual, uint8_t disagreeQual, uint8_t capQual);
    // Links two mate clips by the overlap of their reads' alignments.
    bool linkMateByAlignment(ReadClip& other, uint8_t agreeQual, uint8_t disagreeQual,
                             uint8_t capQual);
    void getPaddedOffsets(int& s, int& e) const {
        s = soff - padLeft;
        e = eoff + padRight;
    }
    bool padded() const { return padLeft || padRight; }

    const Read* read = nullptr;
    int32_t soff = 0;
    int32_t eoff = 0;
    Locus sloc = 0;
    Locus eloc = 0;
    ReadClip* mate = nullptr;
    int32_t overlapOff = 0;
    int32_t overlapLen = 0;
    Locus s0 = 0;
    Locus e0 = 0;
    uint8_t agreeQual = 0;
    uint8_t disagreeQual = 0;
    uint8_t capQual = 0;
    uint8_t padLeft = 0;
    uint8_t padRight = 0;
};

// Placeholder counts of the unlinked clips that touch the window edges.
void padClipEnds(Locus start, Locus end, std::vector<ReadClip>& clips, int minExtra, int maxPad);

// Accessors: buffer holds eoff - soff + padLeft + padRight bytes; the result
// is the buffer or a pointer into the read.
const char* getClipBasesPadded(char* buffer, const ReadClip& clip);
const uint8_t* getClipQuals(uint8_t* buffer, const ReadClip& clip);
const char* getClipBIQuals(char* buffer, const ReadClip& clip);
const char* getClipBDQuals(char* buffer, const ReadClip& clip);

// Clip order: start locus, then the read order.
bool readClipLess(const ReadClip& a, const ReadClip& b);

// ---- sets of clips and mate pairs

void clipReads(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
               std::vector<ReadClip>& out, int flags);
void clipReadsInWindow(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out);
void clipReadsWithMates(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                        std::vector<int>& mateIndex);
// Per clip the index of a clip with the same read name, or -1: a later clip
// points to the first of its name, which points to the last one seen.
void mateIndexByName(const std::vector<ReadClip>& clips, std::vector<int>& mateIndex);
void linkOverlappingMateClips(std::vector<ReadClip>& clips, uint8_t agreeQual, uint8_t disagreeQual,
                              uint8_t capQual);
// Appends whole-read clips of the mates of clipped reads to out and links
// them. Clips already in out stay where they are.
void addMissingMateClips(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                         std::vector<ReadClip>& out, uint8_t agreeQual, int disagreeQual, int capQual);
void collectOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out);
void collectOverlappingPairs(std::list<Read*>& reads, std::list<Read*>& out);
void collectMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int excludeMask);
