// Given-allele haplotypes of a region.
#include "algo/vcall/GivenHaplotypes.h"

#include <cstdint>
#include <cstring>

// Works in two passes, the first measuring and the second building. Events point at elements of
// haps, and haplotypes at bytes of buffer, so both containers must outlive the results and stay
// unresized. Pass haps in empty, since the reserve covers just the haplotypes made here.
void makeGivenHaplotypes(const RegionVarMap& vars, const Haplotype& ref, std::vector<char>& buffer,
                         std::vector<Haplotype>& haps, std::vector<Event>& events) {
    const int64_t ps = ref.loc.start, pe = ref.loc.stop, plen = pe - ps;
    // Sized once so the haplotypes' base pointers stay put.
    size_t total = 0, count = 0;
    for (const auto& site : vars)
        for (const RegionVariant& e : site.second) {
            const int64_t p = site.first;
            // This test must select the same alleles as the second pass, or the copies would
            // overrun buffer and haps could reallocate under the events' pointers.
            if (p < ps || p + e.ref.length > pe || e.alt.length <= 0) continue;
            total += size_t(plen - e.ref.length + e.alt.length);
            ++count;
        }
    buffer.assign(total, 0);
    haps.reserve(count);
    size_t at = 0;
    for (const auto& site : vars) {
        for (const RegionVariant& e : site.second) {
            const int64_t p = site.first, r = e.ref.length, a = e.alt.length;
            if (p < ps || p + r > pe) continue;
            Event ev;
            ev.loc = GenomeLoc{int32_t(p), int32_t(p + r), ref.loc.contigName};
            if (a == 0) {
                ev.type = Event::DELETION;
                ev.haplotype = &ref;
                events.push_back(ev);
                continue;
            }
            char* out = buffer.data() + at;
            const int64_t head = p - ps;
            memcpy(out, ref.bases, size_t(head));
            memcpy(out + head, e.alt.bases, size_t(a));
            // The tail resumes after REF's r bases, not after the alt's a bases.
            memcpy(out + head + a, ref.bases + head + r, size_t(pe - p - r));
            const size_t length = size_t(plen - r + a);
            at += length;
            haps.emplace_back();
            Haplotype& h = haps.back();
            h.bases = out;
            h.length = length;
            h.loc = ref.loc;
            if (a > r) {
                // In a window 100-110, a one-base REF at 104 with a three-base alt gives 5M 2I 5M:
                // 10 reference bases and 12 haplotype bases.
                h.cigar.add(uint32_t(head + r), CigarOperator::M);
                h.cigar.add(uint32_t(a - r), CigarOperator::I);
                h.cigar.add(uint32_t(pe - p - r), CigarOperator::M);
                ev.type = Event::INSERTION;
            } else if (a < r) {
                // A three-base REF at 104 with a one-base alt gives 5M 2D 3M, again spanning all
                // 10 reference bases.
                h.cigar.add(uint32_t(head + a), CigarOperator::M);
                h.cigar.add(uint32_t(r - a), CigarOperator::D);
                h.cigar.add(uint32_t(pe - p - r), CigarOperator::M);
                ev.type = Event::DELETION;
            } else {
                h.cigar.add(uint32_t(plen), CigarOperator::M);
                ev.type = Event::SUBSTITUTION;
            }
            ev.haplotype = &h;
            // The allele's own bases, so the event reads back as the allele.
            ev.offset = int32_t(head);
            ev.length = int32_t(a);
            events.push_back(ev);
        }
    }
}
