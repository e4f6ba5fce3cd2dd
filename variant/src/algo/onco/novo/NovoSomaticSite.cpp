// The alleles of one site of the somatic haplotype callers TrevasinNovo and
// Trevasin: the site's events put on one reference span, the reads'
// likelihood per allele (the best over the haplotypes carrying it), and the
// mates of one fragment either merged or thinned to one read.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Values within it do not change the best allele of a mate.
constexpr double kOverlapTie = 0.000002;

// The start is printed one above sloc, which counts from 0. The length is that of the clip, eoff -
// soff, not of the whole read, and a null qname prints as an empty field.
void appendSiteReadLine(std::string& out, int r, const ReadClip& c, bool normal) {
    const Read& read = *c.read;
    appendFormat(out, "R%d %s\t%u\t%d\t%s\t%c\n", r, read.qname ? read.qname : "", c.sloc + 1, c.eoff - c.soff,
                 read.getCigarString().c_str(), normal ? 'N' : 'T');
}

}  // namespace

// A read without a read group fails this test and isNormalClip's too. The code below then handles
// it with the reads that are not the tumor's.
bool NovoSomaticAlgo::Engine::isTumorClip(const ReadClip& c) const {
    return c.read->rg && c.read->rg->sampleIndex == tumorSampleIndex;
}

bool NovoSomaticAlgo::Engine::isNormalClip(const ReadClip& c) const {
    return c.read->rg && c.read->rg->sampleIndex == normalSampleIndex;
}

// A later entry wins only by more than the margin, so near ties keep the lower index, here the
// reference at 0. With margin 0.000002, {-5.0, -4.999999, -7.0} gives {0, 1}. With a single entry
// the second index is -1.
std::pair<int, int> NovoSomaticAlgo::Engine::findBestTwoWithMargin(const double* v, int n, double margin) {
    int best = 0, second = -1;
    for (int i = 1; i < n; ++i) {
        if (v[i] > v[best] + margin) {
            second = best;
            best = i;
        } else if (second < 0 || v[i] > v[second] + margin) {
            second = i;
        }
    }
    return {best, second};
}

// Expects alleleHaps to hold one list, the reference's, alleleTexts to be empty and hapMarks to be
// false for the region's haplotypes. The events are rewritten in place, so a second pass over the
// same list would extend their alts again.
bool NovoSomaticAlgo::Engine::calcAlleleLikelihoods(
    int loc, const std::vector<ReadClip>& clips, size_t nHap, std::vector<RegionVariant>& events, int debug,
    char*& cursor, const std::vector<int>& mates, std::vector<int>& clipstatus,
    const std::vector<double>& hapLikelihoods, std::vector<bool>& hapMarks, const PHMMAllele*& siteRef,
    std::vector<std::pair<std::string, int>>& alleleTexts, int& maxRefLen, std::vector<std::vector<int>>& alleleHaps) {
    // Mates are found through the clips' links; the list is the region's.
    (void)mates;
    maxRefLen = 0;
    siteRef = nullptr;
    // The longest reference allele sets the span of the site; among equals the first stays.
    // siteRef points into events, which must outlive its use.
    for (const RegionVariant& ev : events)
        if (ev.ref.length > maxRefLen) {
            maxRefLen = ev.ref.length;
            siteRef = &ev.ref;
        }
    siteAlleles.clear();
    siteEvents.clear();
    const bool givenInput = given != nullptr;
    for (RegionVariant& ev : events) {
        // An empty alt has to go before the copies below, where a length of alt.length - 1 would
        // wrap around.
        if (ev.alt.length == 0) continue;
        const int h = ev.index;
        // A negative index marks an event of no haplotype; its reference is pointed into the
        // window so that the bases behind it can be read. Other events mark their haplotype even
        // if dropped below, which keeps it out of the reference's list.
        if (h < 0) ev.ref.bases = refWindow.data() + (loc - int(refWindowStart));
        else hapMarks[size_t(h)] = true;
        // The alt gets the d reference bases that follow the event's own. Beside a deletion AC>A,
        // the SNV A>G has d = 1 and becomes GC, so that both stand on the reference AC.
        const int d = maxRefLen - ev.ref.length;
        if (ev.alt.tag != 0 || d > 0) {
            char* out = cursor;
            out[0] = ev.alt.tag != 0 ? ev.ref.bases[0] : ev.alt.bases[0];
            std::memcpy(out + 1, ev.alt.bases + 1, size_t(ev.alt.length - 1));
            std::memcpy(out + ev.alt.length, ev.ref.bases + ev.ref.length, size_t(d));
            ev.alt.tag = d;
            ev.alt.bases = out;
            ev.alt.length += d;
            // The new text stays in the caller's buffer, which must have room for it: there is no
            // bounds check here.
            cursor += ev.alt.length;
        }
        // Equal alleles can be found by their bytes only now that the alts cover the same span.
        // List k + 1 belongs to alt k, as list 0 is the reference's.
        size_t k = 0;
        while (k < siteAlleles.size() && !(siteAlleles[k].length == ev.alt.length &&
                                           std::memcmp(siteAlleles[k].bases, ev.alt.bases, size_t(ev.alt.length)) == 0))
            ++k;
        if (k < siteAlleles.size()) {
            if (h >= 0) alleleHaps[k + 1].push_back(h);
            continue;
        }
        // With given variants, a haplotype's event only adds to an allele already listed. The
        // given events must therefore come before the haplotypes' in the list.
        if (givenInput && h >= 0) continue;
        siteAlleles.emplace_back(ev.alt.bases, ev.alt.length);
        siteEvents.push_back(&ev);
        alleleHaps.emplace_back();
        if (h >= 0) alleleHaps.back().push_back(h);
    }
    // Haplotypes without an event here carry the reference. Clearing the marks in the same pass
    // readies them for the next site.
    for (size_t h = 0; h < nHap; ++h) {
        if (hapMarks[h]) hapMarks[h] = false;
        else alleleHaps[0].push_back(int(h));
    }
    const std::string refText = siteRef ? std::string(siteRef->bases, size_t(siteRef->length)) : std::string();
    alleleTexts.emplace_back(refText, 0);
    for (size_t k = 0; k < siteAlleles.size(); ++k) alleleTexts.emplace_back(siteAlleles[k].toString(), int(k + 1));
    // The reference stays first. The number beside a text is its allele's index before sorting,
    // which still leads to the right likelihood column.
    std::stable_sort(alleleTexts.begin() + 1, alleleTexts.end(),
                     [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
                         return a.first < b.first;
                     });
    const bool trace = debug & 0x100;
    if (trace) {
        appendFormat(debugText, "Events at loc %d\n", loc + 1);
        appendFormat(debugText, "[%s*", refText.c_str());
        for (const Allele& a : siteAlleles) appendFormat(debugText, ", %s", a.toString().c_str());
        debugText += "]\n";
        for (const std::vector<int>& list : alleleHaps) {
            for (size_t i = 0; i < list.size(); ++i) appendFormat(debugText, i ? " %d" : "%d", list[i]);
            debugText += '\n';
        }
    }

    const size_t N = clips.size();
    bool reached = false;
    for (size_t r = 0; r < N; ++r) {
        // Drops the flags of the previous site and keeps the two that hold for the whole region.
        clipstatus[r] &= novo::CLIP_PASS_BASE_FILTER | novo::CLIP_PASS_LIKELIHOOD;
        const ReadClip& c = clips[r];
        const uint32_t s = uint32_t(c.sloc), e = uint32_t(c.eloc);
        // The bases cut off at either end count as reach, plus a small slack. At loc 1000 with
        // maxRefLen 1 and soff 5 the bound is 1008, so a clip with sloc 1007 still covers the
        // site.
        const uint32_t farLeft = uint32_t(loc + 2 + maxRefLen + c.soff);
        const uint32_t farRight = e + 2u + uint32_t(c.read->len - c.eoff);
        if (s < farLeft && uint32_t(loc) < farRight) {
            clipstatus[r] |= novo::CLIP_ALLELE_COVER;
            reached = true;
        }
    }

    const size_t A = siteAlleles.size() + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN marks a row without a score; readers test just the first column, so a row is filled
    // whole or not at all.
    readLikelihoods.assign(N * A, nan);
    for (size_t r = 0; r < N; ++r) {
        const double* hrow = hapLikelihoods.data() + r * nHap;
        if ((clipstatus[r] & 7) != 7 || nHap == 0 || std::isnan(hrow[0])) continue;
        double* row = readLikelihoods.data() + r * A;
        for (size_t a = 0; a < A; ++a) {
            // An allele that no haplotype carries, such as a given one that was not assembled,
            // keeps minus infinity. That is not NaN, so the row still counts as scored.
            double best = -std::numeric_limits<double>::infinity();
            for (int h : alleleHaps[a]) best = std::max(best, hrow[h]);
            row[a] = best;
        }
    }

    auto informative = [&](size_t r) { return (clipstatus[r] & 7) == 7 && !std::isnan(readLikelihoods[r * A]); };
    if (keep_overlap && !trevasinRules) {
        if (trace) debugText += "combine read pair likelihoods per allele\n";
        for (size_t i = 0; i < N; ++i) {
            if (!clips[i].mate) continue;
            const size_t j = size_t(clips[i].mate - clips.data());
            // Taking the pair at its lower index merges it once; a second merge would add the sums
            // again.
            if (j < i || j >= N || !informative(i) || !informative(j)) continue;
            double* ri = readLikelihoods.data() + i * A;
            double* rj = readLikelihoods.data() + j * A;
            const unsigned qi = clips[i].read->mapq, qj = clips[j].read->mapq;
            if (trace) {
                appendFormat(debugText, "R%d,%d %s\t%c\t%u,%u\n", int(i), int(j),
                             clips[i].read->qname ? clips[i].read->qname : "", isTumorClip(clips[i]) ? 'T' : 'N', qi,
                             qj);
                for (size_t a = 0; a < A; ++a) appendFormat(debugText, "\t%f,%f", ri[a], rj[a]);
                debugText += '\n';
            }
            // Both rows get the sum, {-2, -5} and {-3, -1} becoming {-5, -6} twice. The mate of
            // lower mapping quality is then flagged as merged, the later one on a tie.
            for (size_t a = 0; a < A; ++a) ri[a] = rj[a] = ri[a] + rj[a];
            clipstatus[qi < qj ? i : j] |= novo::CLIP_ALLELE_MATE_MERGED;
        }
    }

    if (trace) {
        debugText += "org read likelihoods per allele\n";
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t r = 0; r < N; ++r) {
                if (isTumorClip(clips[r]) != (pass == 0) || !informative(r)) continue;
                appendSiteReadLine(debugText, int(r), clips[r], isNormalClip(clips[r]));
                for (size_t a = 0; a < A; ++a) appendFormat(debugText, "\t%f", readLikelihoods[r * A + a]);
                debugText += '\n';
            }
        }
    }
    return reached;
}

// calcAlleleLikelihoods appends to both lists, so they are reset for each site, with the
// reference's empty haplotype list in place.
bool NovoSomaticAlgo::Engine::startSite(int loc, const std::vector<ReadClip>& clips, size_t nHap,
                                        std::vector<RegionVariant>& events, int debug, char*& cursor,
                                        const std::vector<int>& mates, std::vector<int>& clipstatus,
                                        const std::vector<double>& hapLikelihoods, const PHMMAllele*& siteRef,
                                        int& maxRefLen) {
    siteAlleleTexts.clear();
    siteAlleleHaps.assign(1, std::vector<int>());
    return calcAlleleLikelihoods(loc, clips, nHap, events, debug, cursor, mates, clipstatus, hapLikelihoods, hapMarks,
                                 siteRef, siteAlleleTexts, maxRefLen, siteAlleleHaps);
}

// Reads the rows of readLikelihoods by the current siteAlleles, so it must follow startSite for
// the same site.
void NovoSomaticAlgo::Engine::call_region_removeOverlap(Locus loc, const std::vector<ReadClip>& clips, int debug,
                                                        std::vector<int>& mates, std::vector<int>& clipstatus) {
    const size_t N = clips.size();
    const size_t A = siteAlleles.size() + 1;
    // Keeps just the links from a later mate to an earlier one. Below, an entry that is still
    // negative means that the clip has not passed the downsampling.
    for (size_t j = 0; j < N; ++j)
        if (mates[j] >= int(j)) mates[j] = -1;
    // Only the aligned span counts here, not the cut-off ends that the cover test lets in.
    auto spans = [&](size_t r) { return clips[r].sloc <= loc && loc < clips[r].eloc; };
    for (size_t j = 0; j < N; ++j) {
        if (!(clipstatus[j] & novo::CLIP_ALLELE_PASS_DOWNSAMPLE)) continue;
        const double* t = readLikelihoods.data() + j * A;
        assert(!std::isnan(*t) && "!isnan(*t)");
        clipstatus[j] |= novo::CLIP_ALLELE_PASS_OVERLAP;
        if (mates[j] < 0) {
            mates[j] = int(j);
            continue;
        }
        const size_t i = size_t(mates[j]);
        // The earlier mate is out already, so this one stays and the link is put back for the last
        // loop.
        if (mates[i] < 0) {
            mates[i] = int(j);
            continue;
        }
        if (!spans(i) || !spans(j)) continue;
        const double* li = readLikelihoods.data() + i * A;
        const double* lj = t;
        size_t loser = i;
        if (A >= 2) {
            const int bj = findBestTwoWithMargin(lj, int(A), kOverlapTie).first;
            const int bi = findBestTwoWithMargin(li, int(A), kOverlapTie).first;
            // Mates that agree keep the one with the higher likelihood, the later on a tie. If
            // they disagree, a tumor pair loses both reads, while a normal pair keeps the earlier
            // read if it supports an alt, else the later.
            if (bi == bj) {
                loser = lj[bj] < li[bi] ? j : i;
            } else if (isTumorClip(clips[j])) {
                clipstatus[i] &= ~novo::CLIP_ALLELE_PASS_OVERLAP;
                loser = j;
            } else {
                loser = bi != 0 ? j : i;
            }
        } else {
            loser = lj[0] < li[0] ? j : i;
        }
        clipstatus[loser] &= ~novo::CLIP_ALLELE_PASS_OVERLAP;
    }
    // Restores the links in both directions: for the pair 2 and 5, entry 5 still holds 2 and sets
    // entry 2 back to 5. An unpaired clip that passed the downsampling ends up pointing at itself.
    for (size_t r = 0; r < N; ++r)
        if (mates[r] >= 0) mates[size_t(mates[r])] = int(r);
    if (debug & 0x100) {
        for (int pass = 0; pass < 2; ++pass) {
            debugText += pass == 0 ? "tumor read filtered by overlapping reads\n"
                                   : "normal read filtered by overlapping reads\n";
            for (size_t r = 0; r < N; ++r) {
                if (isTumorClip(clips[r]) != (pass == 0)) continue;
                if ((clipstatus[r] & (novo::CLIP_ALLELE_PASS_DOWNSAMPLE | novo::CLIP_ALLELE_PASS_OVERLAP)) !=
                    novo::CLIP_ALLELE_PASS_DOWNSAMPLE)
                    continue;
                appendSiteReadLine(debugText, int(r), clips[r], isNormalClip(clips[r]));
            }
        }
    }
}
