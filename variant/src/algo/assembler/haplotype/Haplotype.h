// A candidate haplotype of an active region and the variant events read off
// it by walking its Cigar against the region's reference haplotype.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/haplotype/GenomeLoc.h"

class Haplotype;

// One variant of a haplotype against the reference haplotype. Insertions and
// deletions carry the base before them as anchor (as VCF alleles do); soft
// clips carry the aligned base next to them.
struct Event {
    enum Type : int32_t { SUBSTITUTION = 0, INSERTION = 1, DELETION = 2, SOFT_CLIP = 3 };

    int32_t type = SUBSTITUTION;
    GenomeLoc loc;                          // the reference allele's span
    const Haplotype* haplotype = nullptr;  // not owned
    int32_t offset = 0;                     // first allele base in haplotype->bases
    int32_t length = 0;                     // allele length

    // The allele: length bases of the haplotype from offset.
    std::string bases() const;
};

class Haplotype {
public:
    Haplotype() = default;
    // A copy shares borrowed bases and duplicates owned ones.
    Haplotype(const Haplotype& o);
    Haplotype& operator=(const Haplotype& o);
    virtual ~Haplotype() = default;

    // Borrowed unless ownsBases(): the storage must outlive the haplotype.
    const char* bases = nullptr;
    size_t length = 0;
    GenomeLoc loc;  // the reference span the haplotype covers
    bool isRef = false;
    double score = 0;
    Cigar cigar;  // alignment of bases to the reference span loc

    bool ownsBases() const { return owned_ != nullptr; }
    // Replaces bases by a private copy of its length bytes (NUL-terminated).
    void copyBases();

    // Appends the events against ref (the region's reference haplotype),
    // skipping those that touch a base other than A, C, G or T. A mergeDistance
    // of 1 or more joins mismatches at most that far apart within one element.
    void getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const;
    // The same walk without base checks.
    void getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events,
                                   int mergeDistance) const;

    // "bases=...,len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s"; the
    // part from ",len=" is cut at 1,023 characters.
    std::string toString(bool withScore) const;
    // toString, then ",events=EventMap{" with "loc/allele," per event (merge
    // distance 0) and "}". No line end.
    void printEvents(FILE* out, const Haplotype& ref, bool withScore) const;

private:
    void walkEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance,
                    bool checkBases) const;

    std::unique_ptr<char[]> owned_;
};
