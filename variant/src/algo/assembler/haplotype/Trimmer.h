// Cuts the candidate haplotypes of an assembled active region down to the
// window where they differ from the reference, padded, and reports the
// active region and the extended (padded) region that go with it.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/haplotype/GenomeLoc.h"
#include "algo/assembler/haplotype/Haplotype.h"

struct Trimmer {
    int indelPadding = 150;
    int snpPadding = 20;
    int repeatPadding = 75;
    int maxExtension = 25;
    bool keepUnpaddedSpan = false;
    bool avoidCuttingIndels = false;
    bool widenByDeletions = false;

    // Fixed padding, larger when any indel is involved. Appends the trimmed
    // haplotypes (distinct, shortest first) to trimmed; with no event at all,
    // nothing is written. trace: null, or where the result is listed.
    void trimHaplotypes(const GenomeLoc& activeRegion, int maxRegionExtension, const Haplotype& ref,
                        const std::vector<const Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                        GenomeLoc& active, GenomeLoc& extended, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                        FILE* trace) const;
    // Each event padded on its own; an indel in a tandem repeat by the
    // repeat tract's length plus repeatPadding.
    void trimHaplotypesRepeatAware(const GenomeLoc& activeRegion, const Haplotype& ref,
                                   const std::vector<const Haplotype*>& haplotypes,
                                   const std::vector<Event>& givenEvents, GenomeLoc& active, GenomeLoc& extended,
                                   std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* trace) const;

    // The padding the repeat-aware form gives one event.
    int eventPadding(const Event& e, const Haplotype& ref) const;

private:
    void trimToWindow(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                      const std::vector<Event>& events, GenomeLoc& active, GenomeLoc& extended,
                      std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* trace) const;
};
