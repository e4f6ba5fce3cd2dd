// Read sequences found in assembled haplotypes.
#include "algo/vcall/SequenceMatches.h"

#include <algorithm>
#include <cstring>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "base/Profile.h"

void matchSequences(const GRAPH::ReadSequenceList& list, size_t firstRead, const std::vector<Haplotype*>& haps,
                    SequenceMatches& m) {
    m.hits.assign(list.entries.size(), {});
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const GRAPH::ReadSequence& s = list.entries[i].sequence;
        const char* needle = s.bases + s.start;
        // A negative length becomes 0 here; cast directly it would turn into a huge size.
        const size_t n = size_t(std::max(s.length(), 0));
        for (size_t h = 0; h < haps.size(); ++h) {
            // Records the first occurrence in each haplotype, not repeats of it. An empty needle
            // matches at offset 0.
            const void* at = memmem(haps[h]->bases, haps[h]->length, needle, n);
            if (at) m.hits[i].emplace_back(h, long(static_cast<const char*>(at) - haps[h]->bases));
        }
        // Added to without a reset, unlike hits, so the caller starts from a zeroed count.
        if (i >= firstRead && m.hits[i].empty()) ++m.unmatchedReads;
    }
}

// Needs m as filled by matchSequences from the same list, since hits is indexed by list position.
void printSequenceMatches(FILE* out, const GRAPH::ReadSequenceList& list, const std::vector<Haplotype*>& haps,
                          const SequenceMatches& m, const Haplotype& ref) {
    static ProfileCounter* evaluateCounter = getProfileCounter("assemble_evaluateHaps");
    fputs("read clips matching haps:\n", out);
    for (size_t i = 0; i < list.entries.size(); ++i) {
        fputs(GRAPH::ReadSequenceList::elementToString(list.entries[i].sequence).c_str(), out);
        for (const auto& hit : m.hits[i]) fprintf(out, " (%zu,%ld)", hit.first, hit.second);
        fputc('\n', out);
    }
    fprintf(out, "Total %d unmatched reads\n", int(m.unmatchedReads));
    // Started after the clip listing, which is therefore not timed; it runs until the function
    // returns and so includes printing the rows.
    ProfileTimer evalTimer(evaluateCounter);
    std::vector<const char*> bases;
    bases.reserve(haps.size());
    // Kept in the order of haps, so that the iH of a result row indexes haps as well.
    for (const Haplotype* h : haps) bases.push_back(h->bases);
    std::vector<AssemblerBase::HapCoverInfo> cover;
    AssemblerBase::evaluateHaps(list, bases, cover);
    fputs("p_cover\tp_distinct\to_distinct\to_cover\n", out);
    for (const AssemblerBase::HapCoverInfo& c : cover) {
        fprintf(out, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        haps[size_t(c.iH)]->printEvents(out, ref, true);
        fputc('\n', out);
    }
}
