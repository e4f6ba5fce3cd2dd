// One trimmed somatic region piece on its way to genotyping: the candidate
// variants of its haplotypes, every read scored against every haplotype on
// the task pool, the reads realigned to their preferred haplotype, their
// status bits and the haplotype BAM records.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

// Likelihood margin within which two haplotypes count as tied.
constexpr double kTie = 0.0001;
// Likelihood margin within which the preference decides the realignment.
constexpr double kPreferenceMargin = 0.2;

// Spanning entries of haplotype hap for its last event p (at start, of
// type), whose merged entry is last.
void addSpanningEntries(uint32_t start, int32_t type, const RegionVariant& last, int32_t hap,
                        const std::set<uint32_t>& insertions, RegionVarMap& variants) {
    const int32_t R = last.ref.length, A = last.alt.length;
    int32_t k;
    // Picks the first offset past start that gets a spanning entry. A multi-base substitution with
    // at least as many alternate as reference bases covers offsets 1 to R - 1; an entry with fewer
    // alternate bases covers A to R - 1, the reference bases left without a counterpart. With
    // start 100, R 4 and A 1 that is 101, 102 and 103. Anything else returns without an entry.
    if (type == Event::SUBSTITUTION && R > 1) k = A >= R ? 1 : A;
    else if (A < R) k = A;
    else return;
    for (; k <= R - 1; ++k) {
        const uint32_t pos = start + uint32_t(k);
        // The set holds the starts of this haplotype's own insertions. One that starts on the last
        // covered position keeps that position for itself: in the example, an insertion at 103
        // leaves spanning entries at 101 and 102 only.
        if (k == R - 1 && insertions.count(pos)) continue;
        RegionVariant s;
        s.index = hap;
        // Null bases with lengths 1 and 0 tell a spanning entry from an event entry, so code that
        // reads the map must not follow these base pointers.
        s.ref = PHMMAllele(nullptr, 1, 0);
        s.alt = PHMMAllele(nullptr, 0, 0);
        variants[pos].push_back(s);
    }
}
}  // namespace

// Walks the events of one haplotype at a time and holds back the last accepted one (pStart,
// pType), because a following event at the same start can still lengthen its entry. Its spanning
// entries are written once another start or the end of the haplotype shows that the entry is
// final. Merging looks no further back than that one event, so events with equal starts must come
// next to each other from getEvents.
void buildSomaticVariants(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                          int maxMnpDistance, RegionVarMap& variants, std::vector<PHMMAllele>& hapAlleles) {
    std::vector<Event> events;
    std::set<uint32_t> insertions;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        events.clear();
        h.getEvents(reference, events, maxMnpDistance);
        insertions.clear();
        for (const Event& e : events)
            if (e.type == Event::INSERTION) insertions.insert(uint32_t(e.loc.start));
        bool haveP = false;
        uint32_t pStart = 0;
        int32_t pType = 0;
        for (const Event& e : events) {
            const int64_t refOffset = int64_t(e.loc.start) - reference.loc.start;
            const int32_t refLength = e.loc.stop - e.loc.start;
            // This test must come before the pointer into the reference bases is formed, since an
            // event reaching past either end would read outside them. A skipped event leaves the
            // held-back one as it is.
            if (refOffset < 0 || refOffset + refLength > int64_t(reference.length)) continue;
            const char* refBases = reference.bases + refOffset;
            const char* altBases = h.bases + e.offset;
            if (!upperACGT(refBases, refLength) || !upperACGT(altBases, e.length)) continue;
            const uint32_t start = uint32_t(e.loc.start);
            std::vector<RegionVariant>& entries = variants[start];
            // Both events begin at the same reference base, so the longer length on each side
            // covers both and the base pointers can stay. A 1/1 substitution followed by a
            // deletion of 4 to 1 bases becomes one 4/1 entry, and pType then makes the spanning
            // rule treat it as the deletion.
            if (haveP && pStart == start && !entries.empty()) {
                RegionVariant& last = entries.back();
                last.ref.length = std::max(last.ref.length, refLength);
                last.alt.length = std::max(last.alt.length, e.length);
                pType = e.type;
                continue;
            }
            // Must run before the new entry is pushed: a spanning entry of the previous event may
            // land on this very start, and back() has to be the new event's entry when a later
            // event merges into it or its own spanning entries are made.
            if (haveP) addSpanningEntries(pStart, pType, variants[pStart].back(), int32_t(i), insertions, variants);
            RegionVariant v;
            v.index = int32_t(i);
            v.ref = PHMMAllele(refBases, refLength);
            v.alt = PHMMAllele(altBases, e.length, e.type == Event::SUBSTITUTION ? 0 : kSomaticIndelMark);
            variants[start].push_back(v);
            haveP = true;
            pStart = start;
            pType = e.type;
        }
        if (haveP) addSpanningEntries(pStart, pType, variants[pStart].back(), int32_t(i), insertions, variants);
        // Added for each haplotype, even one without events, so that allele j, column j of the
        // likelihood matrix and index j of the candidates mean the same haplotype.
        hapAlleles.emplace_back(h.bases, int32_t(h.length), h.isRef ? PHMMAllele::IS_REF : 0);
    }
}

// Both vectors must already have their full size, as pairhmm gives them, because rows are written
// in place and bits are or-ed in. The mark goes into the first cell of a row only, and the later
// steps test just that cell for NaN.
void prefilterSomaticClips(const std::vector<ReadClip>& clips, int minSpan, size_t width,
                           std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    for (size_t k = 0; k < clips.size(); ++k) {
        if (clips[k].eoff - clips[k].soff < minSpan) {
            if (width > 0) likelihoods[k * width] = unscoredMark();
        } else {
            clipstatus[k] |= CLIP_PASS_BASE_FILTER;
        }
    }
}

// An empty CIGAR counts as one element. The reference with one element gets 1, another haplotype
// with one element 0, and one with three elements, such as 50M2D50M, gets -2.
int realignPreference(const Haplotype& h) {
    return (h.isRef ? 1 : 0) + 1 - int(std::max<size_t>(h.cigar.size(), 1));
}

// Needs a width of at least 1 and a scored row. For the row -5.0, -4.9, -5.3 the first loop ends
// with best 1 and second 0. As -5.0 lies above -5.1, haplotype 0 takes over if its preference is
// higher; haplotype 2 is below the floor and cannot.
int realignTarget(const double* row, size_t width, const std::vector<int>& preference) {
    int best = 0, second = -1;
    for (size_t k = 1; k < width; ++k) {
        if (row[k] > row[best] + kTie) {
            second = best;
            best = int(k);
        } else if (second < 0 || row[k] > row[second] + kTie) {
            second = int(k);
        }
    }
    if (second >= 0 && row[second] > row[best] - kPreferenceMargin) {
        // The floor is fixed from the best value before the loop changes best. Taken anew after a
        // replacement, it would sink step by step and admit haplotypes more than 0.2 below the
        // top. Equal preference keeps the current choice.
        const double floor = row[best] - kPreferenceMargin;
        const int top = best;
        for (size_t k = 0; k < width; ++k)
            if (int(k) != top && row[k] >= floor && preference[k] > preference[size_t(best)]) best = int(k);
    }
    return best;
}

void realignSomaticClips(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                         const std::vector<double>& likelihoods, int debugFlags, std::vector<ReadClip>& clips) {
    using namespace SMITHWATERMAN;
    const size_t H = haplotypes.size();
    if (H == 0) return;
    static const Parameters scores(10, -15, -30, -5);
    SWPairwiseAlignment aligner(OVERHANG_CLIP);
    std::vector<int> preference(H);
    for (size_t k = 0; k < H; ++k) preference[k] = realignPreference(*haplotypes[k]);
    Cigar swCigar, chained, cigar;
    for (size_t j = 0; j < clips.size(); ++j) {
        const double* row = likelihoods.data() + j * H;
        // An unscored clip keeps its input read pointer, as do the clips skipped further down.
        // RealignedReads compares that pointer to decide what to delete, so a skipped clip's read
        // is left alone.
        if (std::isnan(row[0])) continue;
        const int best = realignTarget(row, H, preference);
        ReadClip& clip = clips[j];
        const Haplotype& hap = *haplotypes[size_t(best)];
        const char* bases = reinterpret_cast<const char*>(clip.read->getBases()) + clip.soff;
        const int len = clip.eoff - clip.soff;
        if (len <= 0 || hap.length == 0) continue;
        swCigar.clear();
        SWPairwiseAlignmentResult result(&swCigar);
        aligner.align(result, hap.bases, int(hap.length), bases, len, scores);
        if (result.alignment_offset < 0) continue;
        chained.clear();
        // The read is aligned to the haplotype, and the haplotype to the reference; chaining the
        // two CIGARs gives the read's alignment on the reference, with pos as its reference start.
        int64_t pos = int64_t(hap.loc.start) + CigarUtils::chainCigar(swCigar, hap.cigar, chained,
                                                                      result.alignment_offset);
        const size_t indels = size_t(std::count_if(chained.begin(), chained.end(), [](uint32_t e) {
            return Cigar::getOp(e) == CigarOperator::I || Cigar::getOp(e) == CigarOperator::D;
        }));
        cigar.clear();
        // Left alignment is applied when the chained CIGAR has exactly one insertion or deletion;
        // with none or several it is taken unchanged.
        if (indels == 1)
            CigarUtils::leftAlignCigarSequentially(chained, reference.bases, reference.length, bases, size_t(len),
                                                   int(pos - reference.loc.start), 0, cigar, true);
        else
            cigar = chained;
        if (debugFlags & 16) {
            assert(swCigar.getReadLength() == len && "swCigar.getReadLength() == len");
            assert(chained.getReadLength() == len && "cigar1.getReadLength() == len");
            assert(cigar.getReadLength() == len && "cigar2.getReadLength() == len");
        }
        // A leading deletion goes, and the read starts after it.
        if (!cigar.empty() && Cigar::getOp(cigar.front()) == CigarOperator::D) {
            // For pos 1000 and 3D50M the read is placed at 1003 with 50M. Without the shift,
            // dropping the deletion would move the bases three positions to the left.
            pos += Cigar::getLength(cigar.front());
            cigar.erase(cigar.begin());
        }
        Cigar out;
        // The aligner saw just the window from soff to eoff, so the read bases outside it are
        // recorded as hard clips. A read of 100 bases with window 5 to 95 and a full match gets
        // 5H90M5H.
        if (clip.soff > 0) out.add(uint32_t(clip.soff), CigarOperator::H);
        for (uint32_t e : cigar) out.add(e);
        if (clip.eoff < clip.read->len) out.add(uint32_t(clip.read->len - clip.eoff), CigarOperator::H);
        // The constructor still reads the old read through clip; the pointer is replaced once the
        // new object exists.
        clip.read = new RealignedRead(clip, Locus(pos), out, best, false);
    }
}

void markLikelihoodPass(const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods, size_t width,
                        double maxErrorPerRead, std::vector<int>& clipstatus) {
    if (width == 0) return;
    for (size_t k = 0; k < clips.size(); ++k) {
        const double* row = likelihoods.data() + k * width;
        if (std::isnan(row[0])) continue;
        // ceil(0.02 x length), exactly
        const int64_t n = int64_t(clips[k].eoff) - clips[k].soff;
        // Integer arithmetic avoids the rounding of 0.02, which has no exact binary form. A clip
        // of 150 bases gives 399 / 100 = 3, one of 151 gives 4. With maxErrorPerRead 2 both are
        // cut to 2, so the best value must reach -8; a clip of 40 bases has allowance 1 and needs
        // -4.
        const double allowance = std::min(double((2 * n + 99) / 100), maxErrorPerRead);
        if (*std::max_element(row, row + width) >= -4 * allowance) clipstatus[k] |= CLIP_PASS_LIKELIHOOD_FILTER;
    }
}

void addSomaticBamRecords(HapBamWriter& writer, Locus pieceStart, const Interval& region,
                          const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                          const std::vector<ReadClip>& realigned, const std::vector<double>& likelihoods) {
    if (realigned.empty()) return;
    // Taking the maximum first keeps the bound from going below 0: a piece at 5000 flushes below
    // 4900, one at 40 below 0.
    writer.flush(int(std::max<Locus>(pieceStart, 100) - 100));
    writer.addRegion(region.start, region.end, haplotypes, clips, realigned, likelihoods);
}

// quals must already point at the window's first quality, while the bases are offset by soff here.
// Qualities are printed as characters with the usual offset of 33.
void appendClipLine(std::string& out, int number, const ReadClip& clip, bool normal, const uint8_t* quals,
                    int flagWord) {
    const Read& r = *clip.read;
    appendFormat(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", number, normal ? 'N' : 'T', r.qname ? r.qname : "",
                 clip.sloc + 1, int(r.mapq), flagWord < 0 ? int(r.flag) : flagWord);
    const int n = std::max(clip.eoff - clip.soff, 0);
    out.append(reinterpret_cast<const char*>(r.getBases()) + clip.soff, size_t(n));
    if (quals) {
        out += '\t';
        for (int k = 0; k < n; ++k) out += char(quals[k] + 33);
    }
    out += '\n';
}

void appendHaplotypeLine(std::string& out, const Haplotype& h) {
    appendFormat(out, "%s\t%d\t%lu\t%s\t", h.isRef ? "REF" : "HAP", h.loc.start + 1, (unsigned long)h.length,
                 h.cigar.toString().c_str());
    if (h.length) out.append(h.bases, h.length);
    out += '\n';
}

void HapSomaticEngine::prefilterReads(const std::vector<PHMMAllele>& alleles, const std::vector<ReadClip>& clips,
                                      std::vector<int>& clipstatus, std::vector<double>& likelihoods) {
    prefilterSomaticClips(clips, rules.scoredReadSpan, alleles.size(), clipstatus, likelihoods);
}

void HapSomaticEngine::pairhmm(const Interval& region, const Interval& window, const std::vector<PHMMAllele>& alleles,
                               const std::vector<ReadClip>& clips, int debugFlags, std::vector<int>& clipstatus,
                               std::vector<double>& likelihoods) {
    static ProfileCounter* counter = getProfileCounter("pairhmm");
    (void)window;
    const size_t N = clips.size(), H = alleles.size();
    // Sizes and clears both outputs before the prefilter, which writes by index and adds bits to
    // what is there.
    clipstatus.assign(N, 0);
    likelihoods.assign(N * H, 0.0);
    prefilterReads(alleles, clips, clipstatus, likelihoods);
    if (debugFlags & 8) {
        debugText += "c reads after filtering:\n";
        std::vector<uint8_t> buffer;
        int scored = 0;
        for (size_t k = 0; k < N; ++k) {
            const ReadClip& c = clips[k];
            if (H > 0 && std::isnan(likelihoods[k * H])) {
                assert(!(clipstatus[k] & CLIP_PASS_BASE_FILTER) && "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            buffer.resize(size_t(std::max(c.eoff - c.soff, 0)) + c.padLeft + c.padRight + 1);
            const uint8_t* q = c.read->getQuals() ? getClipQuals(buffer.data(), c) : nullptr;
            appendClipLine(debugText, scored++, c, isNormal(*c.read), q);
        }
        appendFormat(debugText, "+%s:%u-%u R%zuxH%zu\n", region.contig, region.start + 1, region.end, size_t(scored),
                     H);
    }
    // Placed after the debug block, so a region with nothing to score still prints its summary
    // line.
    if (H == 0 || N == 0) return;
    thread_coop* pool = context.pool;
    const bool split = scoringSplits(param.phmm_chunk_size, N, H, pool != nullptr);
    const unsigned chunk = unsigned(scoringChunkRows(param.phmm_chunk_size, N, H, pool != nullptr));
    if (split && (debugFlags & 8))
        appendFormat(debugText, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start,
                     region.end, (unsigned long)N, (unsigned long)H, (unsigned long)((N + chunk - 1) / chunk));
    const PairHMM* hmm = shared.pairHMM;
    double* matrix = likelihoods.data();
    const int hmmDebug = (debugFlags & 8) ? -1 : 0;
    // The chunks share one matrix and are told apart by their row range b to e. The lambda
    // captures locals by reference, so all chunks must have finished before this function returns.
    // Without a split the pool is passed as null.
    runRowChunks(split ? pool : nullptr, unsigned(N), chunk, [&](unsigned b, unsigned e) {
        ProfileTimer timer(counter);
        calcPairHMMLikelihoods(hmm, clips, alleles, matrix, b, e, hmmDebug);
    });
}

void HapSomaticEngine::calcRegion(const Interval& piece, const Interval& region, const Interval& window,
                                  const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                                  const std::list<Read*>& reads, const RegionVarMap& given) {
    static ProfileCounter* buildCounter = getProfileCounter("build_variants");
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* realignCounter = getProfileCounter("realign");
    static ProfileCounter* callCounter = getProfileCounter("call_region");
    RegionVarMap candidates;
    std::vector<PHMMAllele> hapAlleles;
    {
        ProfileTimer timer(buildCounter);
        buildSomaticVariants(reference, haplotypes, param.max_mnp_distance, candidates, hapAlleles);
    }
    std::vector<ReadClip> regionClips, regionMateClips;
    {
        ProfileTimer timer(clipCounter);
        clipReads(window.start, window.end, uint8_t(param.clip_min_base_qual & 0xff), reads, regionClips,
                  param.trim_flags | SOMATIC_TRIM_CLIPPED);
        addMissingMateClips(regionClips, reads, regionMateClips, 20, 255, 20);
    }
    const int d = somaticDebugLevel(*shared.debug, region.contig, region.start, region.end);
    const size_t H = haplotypes.size();
    if (d & 8) {
        debugText += "c reads before phmm\n";
        std::vector<uint8_t> buffer;
        int n = 0;
        for (const ReadClip& c : regionClips) {
            if (c.eoff - c.soff < 10) continue;
            const uint8_t* q = c.read->getQuals();
            // A clip with a mate takes its qualities from getClipQuals through the buffer; any
            // other points straight into the read's own array at soff. Null qualities stay null
            // and leave out the column.
            if (q && c.mate) {
                buffer.resize(size_t(c.eoff - c.soff) + c.padLeft + c.padRight + 1);
                q = getClipQuals(buffer.data(), c);
            } else if (q) {
                q += c.soff;
            }
            appendClipLine(debugText, n++, c, isNormal(*c.read), q);
        }
        for (const Haplotype* h : haplotypes) appendHaplotypeLine(debugText, *h);
    }
    std::vector<int> clipstatus;
    std::vector<double> likelihoods;
    pairhmm(region, window, hapAlleles, regionClips, d, clipstatus, likelihoods);
    // Starts as a copy, so both lists have the same rows and read pointers until realignment. The
    // guard is set up before realignment so that reads already made are freed if a later clip
    // throws. They are deleted when this function ends, so no step below may keep pointers to
    // them.
    std::vector<ReadClip> realigned(regionClips);
    RealignedReads owned{regionClips, realigned};
    {
        ProfileTimer timer(realignCounter);
        realignSomaticClips(reference, haplotypes, likelihoods, d, realigned);
    }
    markLikelihoodPass(regionClips, likelihoods, H, param.max_error_per_read, clipstatus);
    if (bamWriter && !regionClips.empty())
        addSomaticBamRecords(*bamWriter, piece.start, region, haplotypes, regionClips, realigned, likelihoods);
    if (d & 16) {
        if (!(d & 8))
            for (const Haplotype* h : haplotypes) appendHaplotypeLine(debugText, *h);
        // Two passes list the tumor reads first and then the rest; the row number k stays that of
        // the matrix in both.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t k = 0; k < realigned.size(); ++k) {
                if (!(clipstatus[k] & CLIP_PASS_LIKELIHOOD_FILTER)) continue;
                const ReadClip& c = realigned[k];
                if (isTumor(*c.read) != (pass == 0)) continue;
                appendFormat(debugText, "R%d %s\t%u\t%d\t%s\t%c\n", int(k), c.read->qname ? c.read->qname : "",
                             c.sloc + 1, c.eoff - c.soff, c.read->getCigarString().c_str(),
                             isNormal(*c.read) ? 'N' : 'T');
                // The factor M_LN10 turns base-10 logarithms into natural ones for the printout.
                for (size_t j = 0; j < H; ++j) appendFormat(debugText, "\t%.2f", likelihoods[k * H + j] * M_LN10);
                debugText += '\n';
            }
        }
    }
    int counter = 0;
    ProfileTimer timer(callCounter);
    // Gets the realigned clips together with the matrix and status words computed from the input
    // clips, which works because realignment keeps the row order.
    genotypeRegion(region, reference, reads, realigned, hapAlleles, d, likelihoods, candidates, given, clipstatus,
                   counter);
}
