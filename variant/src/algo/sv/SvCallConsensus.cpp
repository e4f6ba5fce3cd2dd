// Events of consensus haplotypes against the reference window, merged by
// position into multi-allelic called candidates.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/sv/SvCaller.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

const SMITHWATERMAN::Parameters& hapScoring() {
    static const SMITHWATERMAN::Parameters p(4, -3, -50, -1);
    return p;
}

// The first band's width beyond the length difference of a haplotype and the
// sequence aligned to it (the proven band widens from there).
constexpr int kHapBandMargin = 256;

// Aligns alt to ref end to end; the score.
int alignHap(const char* ref, int refLen, const char* alt, int altLen, Cigar& cigar, int& offset) {
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_GLOBAL);
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&cigar);
    cigar.clear();
    sw.alignProven(r, ref, refLen, alt, altLen, kHapBandMargin, hapScoring());
    offset = std::max(r.alignment_offset, 0);
    return r.score;
}

// A cigar word holds the operation in its low 4 bits and the length above them: 50D is 50 << 4 | 2
// = 0x322. Without insertions or deletions the result is 0.
int largestIndel(const Cigar& c) {
    int m = 0;
    for (uint32_t w : c)
        if ((w & 0xf) == BAM_CINS || (w & 0xf) == BAM_CDEL) m = std::max(m, int(w >> 4));
    return m;
}

// An indel first is moved behind one matched base: nI mM -> 1M nI (m-1)M.
void anchor(Cigar& c) {
    // For example 5I10M3D becomes 1M5I9M3D; the lengths consumed on both sequences stay the same.
    // A cigar whose first indel is not followed by a match is left alone.
    if (c.size() < 2) return;
    const uint32_t op = c[0] & 0xf;
    if ((op != BAM_CINS && op != BAM_CDEL) || (c[1] & 0xf) != BAM_CMATCH) return;
    const uint32_t n = c[0] >> 4, m = c[1] >> 4;
    Cigar out;
    out.push_back(Cigar::make(1, BAM_CMATCH));
    out.push_back(Cigar::make(n, op));
    if (m > 1) out.push_back(Cigar::make(m - 1, BAM_CMATCH));
    for (size_t i = 2; i < c.size(); ++i) {
        // With m == 1 no match separates the moved indel from the next operation, and equal
        // neighbours must merge: 5I1M3I becomes 1M8I.
        if ((out.back() & 0xf) == (c[i] & 0xf))
            out.back() = Cigar::make((out.back() >> 4) + (c[i] >> 4), c[i] & 0xf);
        else
            out.push_back(c[i]);
    }
    c.swap(out);
}

// Lower-case letters and N fail too. An empty stretch passes, so a side without bases does not
// reject an event.
bool plain(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

const SMITHWATERMAN::Parameters& readScoring() {
    static const SMITHWATERMAN::Parameters p(200, -150, -260, -11);
    return p;
}

// The record of window w realigned at pos with cigar (leading and trailing
// insertions soft-clipped), tagged with region [start, end) and haplotype hap.
void addRealigned(HapBamWriter& writer, AlignedClip& w, Locus pos, const Cigar& cigar, int hap, Locus start,
                  Locus end) {
    // Callers build pos as start plus an offset, so this can only come from a negative chained
    // start; it throws instead of writing the record.
    if (pos < start)
        throw RuntimeError(formatError(ERR_FMT("Realigned window of %s at %d before its region start %d\n"),
                                       w.rc.read->qname, int(pos), int(start)));
    const char* rcBases = w.reversed ? w.getSeq().first : nullptr;
    // Deleted bases past the last aligned base belong to no read base.
    size_t n = cigar.size();
    while (n > 0 && (cigar[n - 1] & 0xf) == BAM_CDEL) --n;
    ReadClip clip = w.rc;
    RealignedRead rr(clip, pos, std::vector<uint32_t>(cigar.begin(), cigar.begin() + long(n)), hap, true);
    if (rcBases) rr.useReverseComplement(rcBases);
    char tag[64];
    snprintf(tag, sizeof tag, "A%u_%u_H%d", unsigned(start), unsigned(end), hap);
    writer.add(rr, tag);
}

// One haplotype's allele at one reference position. ref and alt point into the window and the
// haplotype's bases, without a terminator at the allele's end, so copies must pass the length.
struct Entry {
    int hap;
    const char* ref;
    int refLen;
    const char* alt;
    int altLen;
};

}  // namespace

// Aligns each consensus to the reference window, collects insertions and deletions by start
// position, and appends one candidate for each position whose largest size change reaches
// min_sv_size. The haplotypes hold raw pointers into reference and clusters, which must stay
// unchanged during the call. out is extended, not cleared.
void SvCaller::Engine::callFromConsensus(int contig, Locus start, Locus end, const std::vector<uint8_t>& reference,
                                         const std::list<Read*>& reads,
                                         const std::vector<SvConsensusCluster>& clusters,
                                         std::vector<AlignedClip>& unsupported, bool combine, bool noBaseCheck,
                                         bool weighted, std::deque<SVCalledCandidate>& out) {
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug;
    const char* contigName = contig >= 0 && size_t(contig) < owner_.contigs.contigs.size() ? owner_.contigs.name(contig) : "";
    const char* refBases = reinterpret_cast<const char*>(reference.data());
    const int refLen = int(reference.size());

    // Haplotype 0 is the reference window; a cluster equal to it lends it
    // its windows.
    std::vector<Haplotype> haps(1);
    // Runs parallel to haps: segments[k] holds the windows behind haplotype k, or null when no
    // cluster supplied them.
    std::vector<const std::vector<AlignedClip>*> segments(1, nullptr);
    haps[0].bases = refBases;
    haps[0].length = size_t(refLen);
    haps[0].isRef = true;
    haps[0].cigar.push_back(Cigar::make(uint32_t(refLen), BAM_CMATCH));
    for (const SvConsensusCluster& c : clusters) {
        if (c.first.size() == size_t(refLen) && std::equal(c.first.begin(), c.first.end(), refBases)) {
            segments[0] = &c.second;
            continue;
        }
        Haplotype h;
        h.bases = c.first.data();
        h.length = c.first.size();
        haps.push_back(h);
        segments.push_back(&c.second);
    }
    for (Haplotype& h : haps) h.loc = GenomeLoc{int32_t(start), int32_t(end), contigName};
    // No cluster differs from the reference: nothing to call, and no BAM records are written
    // either.
    if (haps.size() < 2) return;

    std::vector<int> score(haps.size(), 0);
    for (size_t k = 1; k < haps.size(); ++k) {
        int offset = 0;
        score[k] = alignHap(refBases, refLen, haps[k].bases, int(haps[k].length), haps[k].cigar, offset);
        if (debug > 1 && haps.size() == 2)
            fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d) \n", int(k), offset,
                    haps[k].cigar.toString().c_str(), score[k]);
        else if (debug > 1)
            fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d), maxindel %d \n", int(k), offset,
                    haps[k].cigar.toString().c_str(), score[k], largestIndel(haps[k].cigar));
    }
    // The haplotype with the smaller largest indel, x, is also aligned by way of the other, y.
    // Largest indels of 30 and 400 give x = 1 and y = 2; a tie gives x = 2.
    if (haps.size() == 3 && combine) {
        const size_t x = largestIndel(haps[1].cigar) < largestIndel(haps[2].cigar) ? 1 : 2, y = 3 - x;
        Cigar toY;
        int offset = 0;
        const int s = alignHap(haps[y].bases, int(haps[y].length), haps[x].bases, int(haps[x].length), toY, offset);
        if (debug > 1)
            fprintf(stderr, "hap %d align to hap%d at %d, cigar %s, matching score (%d) \n", int(x), int(y), offset,
                    toY.toString().c_str(), s);
        // The detour is considered only when x fits y better than the reference. Both scores come
        // from the same scoring, so they can be compared.
        if (score[x] < s) {
            Cigar chained;
            const int newStart = CigarUtils::chainCigar(toY, haps[y].cigar, chained, offset);
            if (debug > 1)
                fprintf(stderr, "comine hap%dtohap%d(%s) on hap%d cigar(%s) and get final hap%d cigar %s\n", int(x),
                        int(y), toY.toString().c_str(), int(y), haps[y].cigar.toString().c_str(), int(x),
                        chained.toString().c_str());
            int64_t refUsed = 0, altUsed = 0;
            for (uint32_t w : chained) {
                if (CigarOperator::consumesReferenceBases(w & 0xf)) refUsed += w >> 4;
                if (CigarOperator::consumesReadBases(w & 0xf)) altUsed += w >> 4;
            }
            // A chain that does not start at 0, puts indels side by side or fails to consume both
            // sequences in full is refused, and x keeps its direct alignment.
            if (newStart != 0 || hasAdjacentIndels(chained.data(), int(chained.size()), p.min_sv_size)) {
                if (debug > 1) fputs("newStart!=0 or hasLinkedIndel in combined cigar, skip\n", stderr);
            } else if (refUsed != refLen || altUsed != int64_t(haps[x].length)) {
                if (debug > 1) fputs("cigar length check error, skip\n", stderr);
            } else {
                haps[x].cigar.swap(chained);
            }
        }
    }
    // Comes after chaining so that a chained cigar is anchored as well. Haplotype 0 is a single
    // match and needs no anchor.
    for (size_t k = 1; k < haps.size(); ++k) anchor(haps[k].cigar);
    if (debug > 1)
        for (size_t k = 0; k < haps.size(); ++k) {
            fprintf(stderr, "H%d : ", int(k));
            haps[k].printEvents(stderr, haps[0], false);
            fputc('\n', stderr);
        }

    if (writer() && p.group_mode == 0) writeHaplotypeBam(start, end, reads, haps, segments, unsupported);

    // Indel events by reference start.
    std::map<int32_t, std::vector<Entry>> events;
    for (size_t k = 0; k < haps.size(); ++k) {
        std::vector<Event> ev;
        if (noBaseCheck)
            haps[k].getEventsWithoutBaseCheck(haps[0], ev, 0);
        else
            haps[k].getEvents(haps[0], ev, 0);
        int32_t last = -1;
        for (const Event& e : ev) {
            if (e.type != Event::INSERTION && e.type != Event::DELETION) continue;
            const int rOff = e.loc.start - int32_t(start), rLen = e.loc.stop - e.loc.start;
            const char* alt = haps[k].bases + e.offset;
            if (!noBaseCheck && (!plain(refBases + rOff, rLen) || !plain(alt, e.length))) continue;
            std::vector<Entry>& at = events[e.loc.start];
            // Two events of one haplotype at the same start become one allele with the longer of
            // each side: 41 reference bases to 1 and 1 to 60 give 41 to 60. Kept apart, they would
            // enter the haplotype twice at this position.
            if (last == e.loc.start && !at.empty() && at.back().hap == int(k)) {
                at.back().refLen = std::max(at.back().refLen, rLen);
                at.back().altLen = std::max(at.back().altLen, e.length);
            } else {
                at.push_back({int(k), refBases + rOff, rLen, alt, e.length});
            }
            last = e.loc.start;
        }
    }

    auto depth = [&](const std::vector<int>& hapList) {
        int plainCount = 0, flagged = 0;
        for (int h : hapList) {
            if (!segments[size_t(h)]) continue;
            for (const AlignedClip& c : *segments[size_t(h)]) (c.weighted ? flagged : plainCount)++;
        }
        // Flagged windows count fully and the others half, rounded down: 3 flagged and 4 plain
        // give (6 + 4) / 2 = 5, while 3 and 3 give 4.
        return weighted ? (flagged * 2 + plainCount) / 2 : flagged + plainCount;
    };
    char name[512];
    snprintf(name, sizeof name, "%s_%d_%d", contigName, int(start), int(end));
    for (const auto& [pos, entries] : events) {
        int h = 0, c = 0;
        const Entry* longest = nullptr;
        for (const Entry& e : entries) {
            if (e.refLen >= h) {
                h = e.refLen;
                longest = &e;
            }
            c = std::max(c, std::abs(e.refLen - e.altLen));
        }
        // One large enough allele keeps the position, and smaller alleles there are then reported
        // with it.
        if (c < p.min_sv_size || !longest) continue;
        const int off = pos - int32_t(start);
        const std::string refAllele(longest->ref, size_t(h));
        std::vector<std::string> alts;
        std::vector<std::vector<int>> alleleHaps(1);
        std::vector<bool> seen(haps.size(), false);
        for (const Entry& e : entries) {
            std::string a(e.alt, size_t(e.altLen));
            // Alleles can be compared only if they replace the same h bases. With reference ACGT
            // (h = 4), an entry turning A into ATT gets CGT appended and becomes ATTCGT.
            if (e.refLen < h) a.append(refBases + off + e.refLen, size_t(h - e.refLen));
            // Equal alleles share one index. The reference holds place 0 of alleleHaps, so alts[i]
            // pairs with alleleHaps[i + 1].
            const size_t i = size_t(std::find(alts.begin(), alts.end(), a) - alts.begin());
            if (i == alts.size()) {
                alts.push_back(a);
                alleleHaps.emplace_back();
            }
            alleleHaps[i + 1].push_back(e.hap);
            seen[size_t(e.hap)] = true;
        }
        // A haplotype without an event at this position counts for the reference allele, even if
        // it has events elsewhere.
        for (size_t k = 0; k < haps.size(); ++k)
            if (!seen[k]) alleleHaps[0].push_back(int(k));
        std::sort(alleleHaps[0].begin(), alleleHaps[0].end());
        SVCalledCandidate rec;
        rec.bnds[0] = {contig, pos, true};
        rec.bnds[1] = {contig, pos + h, false};
        rec.is_split = true;
        rec.len = 0;
        // All candidates from this window share the name, which also serves as their phase set.
        rec.name = name;
        rec.phase_set = name;
        rec.phase_mode = int(haps.size());
        for (const std::vector<int>& hl : alleleHaps) rec.ad.push_back(depth(hl));
        rec.allele_haps = alleleHaps;
        rec.consensuses = alts;
        if (debug > 1) {
            fprintf(stderr, "Events at loc %d\n[%s*", pos + 1, refAllele.c_str());
            for (const std::string& a : alts) fprintf(stderr, ", %s", a.c_str());
            fputs("]\n", stderr);
            for (size_t i = 0; i < alleleHaps.size(); ++i) {
                for (size_t j = 0; j < alleleHaps[i].size(); ++j)
                    fprintf(stderr, j ? " %d" : "%d", alleleHaps[i][j]);
                fprintf(stderr, "\t: %d\n", rec.ad[i]);
            }
        }
        out.push_back(std::move(rec));
    }
}

// Writes the haplotypes, then the unsupported windows against the reference with hap -1, then each
// haplotype's own windows carried over to reference coordinates.
void SvCaller::Engine::writeHaplotypeBam(Locus start, Locus end, const std::list<Read*>& reads,
                                         const std::vector<Haplotype>& haps,
                                         const std::vector<const std::vector<AlignedClip>*>& segments,
                                         std::vector<AlignedClip>& unsupported) {
    HapBamWriter& writer = *this->writer();
    char tag[64];
    // HapRead takes a read to build from, so without reads the haplotypes themselves are not
    // written.
    if (!reads.empty()) {
        for (size_t k = 0; k < haps.size(); ++k) {
            HapRead hr(haps[k], *reads.front());
            snprintf(tag, sizeof tag, "A%u_%u_H%zu", unsigned(start), unsigned(end), k);
            writer.add(hr, tag);
        }
    }
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_GLOBAL);
    Cigar cigar, chained;
    // Leaves its result in the shared cigar, which the next call overwrites. False means that the
    // window or haplotype has no bases, or that no alignment came out; the window is then skipped.
    auto align = [&](const Haplotype& h, AlignedClip& w, int& offset) {
        const std::pair<const char*, int> seq = w.getSeq();
        if (!seq.first || seq.second == 0 || h.length == 0) return false;
        SMITHWATERMAN::SWPairwiseAlignmentResult r(&cigar);
        cigar.clear();
        sw.alignProven(r, h.bases, int(h.length), seq.first, seq.second, kHapBandMargin, readScoring());
        offset = std::max(r.alignment_offset, 0);
        return !cigar.empty();
    };
    int offset = 0;
    for (AlignedClip& w : unsupported)
        if (align(haps[0], w, offset)) addRealigned(writer, w, start + offset, cigar, -1, start, end);
    for (size_t k = 0; k < haps.size(); ++k) {
        if (!segments[k]) continue;
        for (const AlignedClip& seg : *segments[k]) {
            AlignedClip w = seg;
            if (!align(haps[k], w, offset)) continue;
            chained.clear();
            // cigar maps the window to the haplotype, and the haplotype's cigar maps that to the
            // reference. Their chain gives a position counted from start.
            const int at = CigarUtils::chainCigar(cigar, haps[k].cigar, chained, offset);
            addRealigned(writer, w, start + at, chained, int(k), start, end);
        }
    }
}
