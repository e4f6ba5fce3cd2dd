/*
 * Cuts haplotypes to a window around their differences from the reference. Both public trims
 * collect the given events and those found in each haplotype, reduce the ones overlapping the
 * active region to one span, and pass an active and a padded extended region to trimToWindow. They
 * differ in the padding: one amount for the whole span, or one per event from eventPadding.
 * trimToWindow may still move extended, then cuts each haplotype's CIGAR and bases and appends the
 * distinct results. Regions are half-open genome positions, while trimCigar works in offsets from
 * the haplotype's own start.
 */
#include "algo/assembler/haplotype/Trimmer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

namespace {

bool overlaps(const Event& e, const GenomeLoc& a) { return e.loc.start < a.stop && e.loc.stop > a.start; }

// The given events come first and each haplotype's are added behind them. Duplicates may remain:
// the callers take only minima, maxima, flags and position marks, which repeats do not change.
void collectEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                   const std::vector<Event>& given, std::vector<Event>& events) {
    events = given;
    for (const Haplotype* h : haplotypes) h->getEvents(ref, events, 0);
}

// The CIGAR over reference offsets [rs, re) of the haplotype, with the offsets
// [alnStart, alnEnd) of the kept bases.
void trimCigar(const Cigar& cigar, int rs, int re, Cigar& out, int& alnStart, int& alnEnd) {
    // For 10M2D10M with rs 5 and re 15, the first M gives 5M and alnStart 5, the deletion passes
    // whole, and the last M gives 3M and alnEnd 10 + 10 - (12 + 10 - 15) = 13. The kept bases [5,
    // 13) are the 8 that 5M2D3M consumes.
    int refPos = 0, readPos = 0;
    alnStart = alnEnd = -1;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t op = Cigar::getOp(cigar[i]);
        const int len = int(Cigar::getLength(cigar[i]));
        // At re itself only a soft clip is still taken, so an insertion lying exactly at the
        // window's end is left out.
        if (!(refPos < re || (refPos == re && op == CigarOperator::S))) break;
        bool done = false;
        switch (op) {
            case CigarOperator::M:
            case CigarOperator::EQ:
            case CigarOperator::X:
            case CigarOperator::D: {
                const bool read = op != CigarOperator::D;
                if (refPos + len > rs) {
                    const int from = std::max(rs, refPos), to = std::min(re, refPos + len);
                    out.add(uint32_t(to - from), op);
                    if (alnStart < 0 && from == rs) alnStart = read ? readPos + (rs - refPos) : readPos;
                    if (to == re) alnEnd = read ? readPos + len - (refPos + len - re) : readPos;
                }
                if (read) readPos += len;
                refPos += len;
                break;
            }
            case CigarOperator::I:
                // An insertion exactly at rs is kept and, with no clip before it, becomes the
                // first element of the cut, which makes trimToWindow drop the haplotype.
                if (refPos >= rs) out.add(uint32_t(len), op);
                readPos += len;
                break;
            case CigarOperator::S:
                if (i == 0) {
                    // A leading clip is kept only when the window starts at the haplotype's first
                    // reference base. alnStart 0 then stands, since the test for alnStart < 0
                    // fails later.
                    if (rs == 0) {
                        out.add(uint32_t(len), op);
                        alnStart = 0;
                    }
                    readPos += len;
                } else {
                    out.add(uint32_t(len), op);
                    alnEnd = readPos + len;
                    done = true;
                }
                break;
            default:
                assert(0);
        }
        if (done) break;
    }
    assert(alnStart >= 0 && alnEnd >= 0);
}

bool isIndel(uint32_t element) {
    const uint32_t op = Cigar::getOp(element);
    return op == CigarOperator::I || op == CigarOperator::D;
}

void printTrimmedHaplotypes(const Haplotype& ref, const std::vector<std::unique_ptr<Haplotype>>& haps, FILE* out) {
    for (const auto& h : haps)
        if (h->isRef) {
            fputs("refHaplotype : ", out);
            h->printEvents(out, ref, false);
            fputc('\n', out);
        }
    for (size_t i = 0; i < haps.size(); ++i) {
        fprintf(out, "%d : ", int(i));
        haps[i]->printEvents(out, ref, false);
        fputc('\n', out);
    }
}

// Bases [from, from + n) of the reference haplotype at genome position pos.
const char* refAt(const Haplotype& ref, int pos) { return ref.bases + (pos - ref.loc.start); }

}  // namespace

void Trimmer::trimHaplotypes(const GenomeLoc& A, int maxRegionExtension, const Haplotype& ref,
                             const std::vector<const Haplotype*>& haplotypes, const std::vector<Event>& givenEvents,
                             GenomeLoc& active, GenomeLoc& extended,
                             std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* trace) const {
    std::vector<Event> events;
    collectEvents(ref, haplotypes, givenEvents, events);
    if (events.empty()) return;
    int minStart = 0, maxStop = 0;
    bool any = false, indel = false;
    for (const Event& e : events) {
        if (!overlaps(e, A)) continue;
        minStart = any ? std::min(minStart, e.loc.start) : e.loc.start;
        maxStop = any ? std::max(maxStop, e.loc.stop) : e.loc.stop;
        indel = indel || e.type != Event::SUBSTITUTION;
        any = true;
    }
    if (!any) {
        minStart = A.start;
        maxStop = A.stop;
    }
    const int spanStart = std::max(minStart, ref.loc.start), spanStop = std::min(maxStop, ref.loc.stop);
    const int pad = indel ? indelPadding : snpPadding;
    const int lowBound = std::max(ref.loc.start, std::max(0, A.start - maxExtension));
    // The outer min stops the limit from cutting into the span. With A.start 1000 and maxExtension
    // 25, lowBound is 975 if the reference reaches that far: a substitution at 990 padded by 20
    // ends at 975, while an event starting at 960 keeps 960.
    const int padStart = std::min(std::max(lowBound, std::max(0, spanStart - pad)), spanStart);
    const int highBound = std::min(ref.loc.stop, A.stop + maxExtension);
    const int padStop = std::max(std::min(highBound, spanStop + pad), spanStop);
    const int start = keepUnpaddedSpan ? spanStart : padStart, stop = keepUnpaddedSpan ? spanStop : padStop;
    active = GenomeLoc{std::max(A.start, start), std::min(A.stop, stop), A.contigName};
    // One margin, the larger of the two sides, widens both. With A [1000, 1200) and a substitution
    // at [1010, 1011), padding 20 gives active [1000, 1031); the 10 bases cut off on the left make
    // ext 10 and extended [990, 1041), if maxRegionExtension allows it. With keepUnpaddedSpan,
    // active stays bare and the padding shows only in extended.
    const int ext = std::min(maxRegionExtension, std::max({0, active.start - padStart, padStop - active.stop}));
    extended = GenomeLoc{std::max(ref.loc.start, std::max(0, active.start - ext)),
                         std::min(ref.loc.stop, active.stop + ext), A.contigName};
    trimToWindow(ref, haplotypes, events, active, extended, trimmed, trace);
}

int Trimmer::eventPadding(const Event& e, const Haplotype& ref) const {
    if (e.type == Event::SUBSTITUTION) return snpPadding;
    const int refLen = e.loc.stop - e.loc.start, altLen = e.length;
    const char* refBases = refAt(ref, e.loc.start);
    const char* altBases = e.haplotype->bases + e.offset;
    const char* allele = refLen > altLen ? refBases : altBases;
    const int n = std::max(refLen, altLen) - 1;
    if (n <= 0) return indelPadding;
    const char* body = allele + 1;
    // The unit is the shortest period that divides n: CACA gives 2, and a body that is no repeat
    // is its own unit of n bases.
    int u = n;
    for (int c = 1; n > 1 && c <= n / 2; ++c) {
        if (n % c) continue;
        bool periodic = true;
        for (int k = 0; k + c < n && periodic; ++k) periodic = body[k] == body[k + c];
        if (periodic) {
            u = c;
            break;
        }
    }
    // Bases after the shared one that continue the unit; complete when all do.
    auto extent = [&](const char* bases, int len, bool& complete) {
        int count = 0;
        while (count < len && bases[count] == body[count % u]) ++count;
        complete = count == len;
        return count;
    };
    bool refComplete, altComplete;
    int refExt = extent(refBases + 1, refLen - 1, refComplete);
    int altExt = extent(altBases + 1, altLen - 1, altComplete);
    const char* after = refAt(ref, e.loc.stop);
    const int afterLen = std::max(0, int(ref.loc.start + int64_t(ref.length)) - e.loc.stop);
    auto continuation = [&](int from) {
        int count = 0;
        while (count < afterLen && after[count] == body[(from % u + count) % u]) ++count;
        return count;
    };
    // Only an allele made wholly of the unit can run on into the reference behind the event; it
    // resumes at the phase where it ended, from % u.
    if (refComplete) refExt += continuation(refLen - 1);
    if (altComplete) altExt += continuation(altLen - 1);
    // Partial units are rounded away, and both alleles need at least one whole unit. Inserting
    // CACA before CAG gives 2 for the reference and 4 + 2 = 6 for the alternative, so the default
    // padding is 6 + 75 = 81. Before CG the reference has 1 / 2 * 2 = 0 and indelPadding applies.
    const int repeatRef = refExt / u * u, repeatAlt = altExt / u * u;
    return repeatRef && repeatAlt ? std::max(repeatRef, repeatAlt) + repeatPadding : indelPadding;
}

void Trimmer::trimHaplotypesRepeatAware(const GenomeLoc& A, const Haplotype& ref,
                                        const std::vector<const Haplotype*>& haplotypes,
                                        const std::vector<Event>& givenEvents, GenomeLoc& active,
                                        GenomeLoc& extended, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                                        FILE* trace) const {
    std::vector<Event> events;
    collectEvents(ref, haplotypes, givenEvents, events);
    if (events.empty()) return;
    // These values stand when no event overlaps A. The first overlapping event replaces them
    // instead of merging, so the span can become narrower than A.
    int minStart = A.start, maxStop = A.stop, padStart = A.start, padStop = A.stop;
    bool any = false;
    for (const Event& e : events) {
        if (!overlaps(e, A)) continue;
        const int pad = eventPadding(e, ref);
        if (!any) {
            minStart = e.loc.start;
            maxStop = e.loc.stop;
            padStart = e.loc.start - pad;
            padStop = e.loc.stop + pad;
            any = true;
            continue;
        }
        minStart = std::min(minStart, e.loc.start);
        maxStop = std::max(maxStop, e.loc.stop);
        // The widest reach need not come from the outermost event: an indel further in, padded by
        // 150, can pass a substitution padded by 20.
        padStart = std::min(padStart, e.loc.start - pad);
        padStop = std::max(padStop, e.loc.stop + pad);
    }
    active = GenomeLoc{std::max(A.start, minStart), std::min(A.stop, maxStop), A.contigName};
    extended = GenomeLoc{std::max({padStart, ref.loc.start, std::max(0, A.start - maxExtension)}),
                         std::min({padStop, ref.loc.stop, A.stop + maxExtension}), A.contigName};
    trimToWindow(ref, haplotypes, events, active, extended, trimmed, trace);
}

void Trimmer::trimToWindow(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                           const std::vector<Event>& events, GenomeLoc& active, GenomeLoc& extended,
                           std::vector<std::unique_ptr<Haplotype>>& trimmed, FILE* trace) const {
    GenomeLoc W = extended;
    if (avoidCuttingIndels || widenByDeletions) {
        const int r0 = ref.loc.start, r1 = ref.loc.stop;
        std::vector<char> marks(size_t(std::max(0, r1 - r0)), 0);
        auto marked = [&](int p) { return p >= r0 && p < r1 && marks[size_t(p - r0)]; };
        auto clearEdges = [&](GenomeLoc& g) {
            while (g.start > r0 && marked(g.start)) --g.start;
            while (g.stop < r1 && (marked(g.stop) || marked(g.stop - 1))) ++g.stop;
        };
        if (avoidCuttingIndels) {
            for (const Event& e : events) {
                if (e.type == Event::SUBSTITUTION) continue;
                // Marks one base more on each side than the event covers. A deletion at [100, 103)
                // marks 99 to 103: a window start of 101 moves to 98, and a stop of 101 moves to
                // 105, where neither the last base inside nor the first one outside is marked.
                for (int p = std::max(e.loc.start - 1, r0); p < std::min(e.loc.stop + 1, r1); ++p)
                    marks[size_t(p - r0)] = 1;
            }
            clearEdges(extended);
            W = extended;
        }
        if (widenByDeletions) {
            int widest = 0;
            std::vector<Event> own;
            for (const Haplotype* h : haplotypes) {
                own.clear();
                h->getEvents(ref, own, 0);
                int sum = 0;
                for (const Event& e : own)
                    if (e.type == Event::DELETION)
                        sum += std::min(W.stop, e.loc.stop) - std::max(W.start, e.loc.start);
                widest = std::max(widest, sum);
            }
            // Only W grows, so haplotypes can reach past the extended region given to the caller.
            // The new edges may land on marked bases, hence the second clearing.
            W.start = std::max(r0, W.start - widest);
            W.stop = std::min(r1, W.stop + widest);
            clearEdges(W);
        }
    }
    std::vector<std::unique_ptr<Haplotype>> made;
    for (const Haplotype* h : haplotypes) {
        const int newStart = std::max(W.start, h->loc.start), newStop = std::min(W.stop, h->loc.stop);
        if (newStart >= newStop) continue;
        Cigar cut;
        int alnStart, alnEnd;
        trimCigar(h->cigar, newStart - h->loc.start, newStop - h->loc.start, cut, alnStart, alnEnd);
        // An indel at an edge has no aligned base on its outer side to anchor it, so the whole
        // haplotype is dropped.
        if (cut.empty() || isIndel(cut.front()) || isIndel(cut.back())) continue;
        auto t = std::make_unique<Haplotype>();
        t->bases = h->bases + alnStart;
        t->length = size_t(alnEnd - alnStart);
        t->copyBases();
        t->loc = GenomeLoc{newStart, newStop, W.contigName};
        t->isRef = h->isRef;
        t->score = h->score;
        t->cigar = std::move(cut);
        made.push_back(std::move(t));
    }
    // Distinct by (length, bases); the first in input order wins.
    auto less = [](const std::unique_ptr<Haplotype>& a, const std::unique_ptr<Haplotype>& b) {
        if (a->length != b->length) return a->length < b->length;
        return memcmp(a->bases, b->bases, a->length) < 0;
    };
    // Stability is what leaves the first of equal haplotypes in front. Its isRef and score
    // survive, so the reference keeps its flag only if no equal haplotype precedes it in the
    // input.
    std::stable_sort(made.begin(), made.end(), less);
    // Entries that trimmed already held are not compared, so duplicates are removed only within
    // this call's results.
    const size_t first = trimmed.size();
    for (auto& h : made)
        if (trimmed.size() == first || less(trimmed.back(), h)) trimmed.push_back(std::move(h));
    if (trace && trimmed.size() >= 2) {
        fprintf(trace, "after trim :\n");
        fprintf(trace, "active region %s\n", active.toString().c_str());
        fprintf(trace, "extended active region %s\n", extended.toString().c_str());
        fprintf(trace, "haplotype region %s\n", W.toString().c_str());
        printTrimmedHaplotypes(ref, trimmed, trace);
    }
}
