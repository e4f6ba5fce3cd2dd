// The reads the hybrid stages edit and write: an editable copy of an input
// read (moved, re-aligned, flipped, written with its input tags and the text
// of its input alignment), and a read made from a haplotype sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/Read.h"

class ReadGroup;

// Base code of a byte: A 0, C 1, G 2, T 3, N 4, D 5 in either case; every
// other byte 78 ('N').
uint8_t hybridBaseCode(uint8_t b);
// The upper-case complement: A<->T, C<->G; N, D and every other byte give N.
char hybridComplement(uint8_t b);

// "HAP_%s:%d-%d_%d": contig, start and end as stored (0-based, exclusive end)
// and the index.
std::string hapReadName(const Interval& itv, int index);

// Writes text as the XR tag: appended when absent, replaced when different.
void setXRTag(bam1_t* b, const std::string& text);

class ClonedRead : public BAMRead {
public:
    // source must be a BAMRead; nothing of it is referred to afterwards.
    explicit ClonedRead(const Read* source);
    ClonedRead(const ClonedRead&) = delete;
    ClonedRead& operator=(const ClonedRead&) = delete;

    // Moves the read; passing the read's own CIGAR keeps it.
    void setAlignment(int tid, Locus pos, Locus end, const Cigar& cig);
    void setAlignment(int tid, Locus pos, Locus end, const Cigar& cig, int mtid, Locus mpos);
    void setReverse(bool reverse);
    void setMateReverse(bool reverse);
    // Reverses and complements the bases, and reverses the base qualities and
    // the BI/BD qualities of the copied record, in place.
    void reverseComplement();
    // Name; level 1: " contig:pos-end"; 2: ",strand,CIGAR"; 4: ",ORG:" and
    // the input alignment.
    std::string describe(int level) const;
    // Throws InvalidArgument for a name the record cannot hold.
    void toBam(bam1_t* out) const override;

    std::string name;
    std::vector<char> bases;
    std::vector<char> quals;
    std::vector<uint32_t> cigar;
    // "contig,pos1,strand,CIGAR,MAPQ,0;" of the input alignment.
    std::string orgAlign;
    bool writeOrgAlign = false;

private:
    void pointFields();
};

class SeqRead : public Read {
public:
    // seq and cig are borrowed and must outlive the read; rg may be null.
    SeqRead(const Interval& itv, int tid, const std::string& seq, const Cigar& cig, int index, ReadGroup* group);
    SeqRead(const Interval& itv, int tid, const std::string& seq, const Cigar& cig, const std::vector<char>& qv,
            int index, ReadGroup* group);
    SeqRead(const Interval& itv, int tid, const std::string& seq, const Cigar& cig, const std::vector<char>& qv,
            const std::string& readName, ReadGroup* group);
    SeqRead(const SeqRead&) = delete;
    SeqRead& operator=(const SeqRead&) = delete;

    const uint8_t* getQuals() const override { return reinterpret_cast<const uint8_t*>(quals.data()); }
    // The read, then RG with the read group's ID when there is a read group.
    void toBam(bam1_t* out) const override;

    std::string name;
    std::vector<char> quals;

private:
    void init(const Interval& itv, int tid, const std::string& seq, const Cigar& cig, ReadGroup* group);
};
