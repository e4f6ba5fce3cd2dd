// Site genotyping of the haplotype callers: the records of an assembled
// region from its allele map and read likelihoods, the region's reference
// blocks in gVCF mode, and read-backed phasing of its calls.
#include "algo/vcall/SiteGenotyping.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/genotype/AlleleCount.h"
#include "base/Profile.h"

namespace sitegenotype {

namespace {

// Start value for maxima; a maximum taken over an empty list stays at it.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

}  // namespace

// Among the haplotypes carrying allele a, picks the one with the highest summed likelihood over
// the reads that favour a. Rows of cells and hapLikelihoods must follow the same read order.
int pickBreakendHaplotype(size_t a, size_t numAlleles, size_t numReads, size_t numHaps,
                          const std::vector<std::vector<int>>& alleleHaps, const std::vector<double>& hapLikelihoods,
                          const std::vector<double>& cells) {
    const std::vector<int>& list = alleleHaps[a];
    std::vector<double> score(list.size(), 0.0);
    for (size_t i = 0; i < numReads; ++i) {
        const double* row = cells.data() + i * numAlleles;
        // A NaN in the reference column marks a read that is left out of the site.
        if (std::isnan(row[0])) continue;
        // The read must score a at least 0.2 above each other allele. The negated comparison also
        // makes a NaN cell count against a.
        bool prefers = true;
        for (size_t b = 0; b < numAlleles && prefers; ++b)
            if (b != a && !(row[a] >= row[b] + 0.2)) prefers = false;
        if (!prefers) continue;
        const double* h = hapLikelihoods.data() + i * numHaps;
        for (size_t k = 0; k < list.size(); ++k) score[k] += h[size_t(list[k])];
    }
    int best = -1;
    double bestScore = kNegInf;
    // Ties go to the haplotype listed first, which is also the result when no read prefers a and
    // the scores are all 0. An allele without haplotypes gives -1.
    for (size_t k = 0; k < list.size(); ++k)
        if (score[k] > bestScore) {
            bestScore = score[k];
            best = list[k];
        }
    return best;
}

std::string breakendHaplotypeText(const Allele& alt, const Haplotype& h) {
    const int64_t n = int64_t(h.length) - alt.length + 2;
    // A breakend ALT is the clip plus an anchor base and a dot, so the clip has length - 2 bases.
    // For a 300-base haplotype and an ALT of 42, 260 bases remain: those from 40 on when the dot
    // leads, the first 260 when it trails.
    const int64_t from = alt.bases[0] == '.' ? alt.length - 2 : 0;
    if (n < 0 || from < 0 || from + n > int64_t(h.length)) return std::string();
    return std::string(h.bases + from, size_t(n)) + "|" + h.cigar.toString();
}

// The sign of a quiet NaN is not something to rely on; clearing it keeps the value from printing
// as "-nan".
double positiveNaN() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0); }

// The longest REF sets the span of the site: a SNP beside a REF of 4 bases gives 4. In given mode
// the given entries (negative index) alone decide, and the result is 0 when there are none.
int32_t siteRefLength(const std::vector<RegionVariant>& entries, bool givenMode) {
    int32_t v = 0;
    for (const auto& e : entries)
        if (!givenMode || e.index < 0) v = std::max(v, e.ref.length);
    return v;
}

// An upper bound on what buildSiteAlleles writes for these entries. The extra byte is the
// breakend's dot: a SNP at a site of 4 counts 1 + 3 + 1 = 5 and uses 4.
size_t rebuiltBytes(const std::vector<RegionVariant>& entries, int32_t v) {
    size_t n = 0;
    for (const auto& e : entries)
        if (e.alt.length > 0) n += size_t(e.alt.length) + size_t(std::max(0, v - e.ref.length)) + 1;
    return n;
}

// Rewrites the entries so that their ALTs span the same v reference bases, then merges equal ones.
// site.haps[0] belongs to the reference and site.haps[k + 1] to alts[k], while site.appended[k]
// counts the reference bases added to alts[k]. The ALTs point into store, which must not be
// resized while they are in use. Lengths and tags change in place, so this runs once per site.
void buildSiteAlleles(std::vector<RegionVariant>& entries, const char* ref, int32_t v, size_t numHaps,
                      bool givenMode, bool gvcf, std::vector<char>& store, size_t& used,
                      std::vector<uint8_t>& hapBits, std::vector<Allele>& alts, SiteAlleles& site) {
    alts.clear();
    site.appended.clear();
    site.haps.clear();
    site.allSnp = true;
    site.haps.emplace_back();
    hapBits.assign(numHaps, 0);
    for (auto& e : entries) {
        if (e.alt.length <= 0) continue;
        const int32_t r = e.ref.length;
        const bool given = e.index < 0;
        if (given) {
            e.ref.bases = ref;
        } else {
            // Marked before the checks that may drop the entry: a haplotype whose allele is left
            // out still differs here and must not be listed as reference.
            if (size_t(e.index) < numHaps) hapBits[size_t(e.index)] = 1;
            if (givenMode && r > v) continue;
        }
        // Taken before padding, which would make a SNP at a longer site look like a longer allele.
        const bool snpLike = e.alt.length == 1 && r == 1;
        if (e.alt.tag == kClipStartMark || e.alt.tag == kClipEndMark) {
            // A breakend: "." then the clip and the first REF base, or the
            // anchor and the clip then "."; nothing appended.
            const size_t need = size_t(e.alt.length) + 1;
            char* out = store.data() + used;
            assert(used + need <= store.size() && "alleleBases sized for the region");
            if (e.alt.tag == kClipStartMark) {
                out[0] = '.';
                std::memcpy(out + 1, e.alt.bases, size_t(e.alt.length - 1));
                out[e.alt.length] = ref[0];
            } else {
                std::memcpy(out, e.alt.bases, size_t(e.alt.length));
                out[e.alt.length] = '.';
            }
            used += need;
            e.alt.bases = out;
            e.alt.length += 1;
            // The tag changes from a mark into the bound that trimSharedSuffix reads. No reference
            // bases were added here, but a 0 would stop the trim for the whole site.
            e.alt.tag = std::max(0, v - r);
        } else if (r < v || e.alt.tag != 0) {
            // The rebuilt allele covers the whole site; the indel's first base
            // is the shared anchor. Every record's ref is the reference at p:
            // the site's reference stands in for it, in bounds up to v.
            const int32_t extra = std::max(0, v - r);
            const size_t need = size_t(e.alt.length) + size_t(extra);
            char* out = store.data() + used;
            assert(used + need <= store.size() && "alleleBases sized for the region");
            // At a site with reference ACGT, a change of A to G (r = 1) becomes GCGT with 3 bases
            // appended. A tagged allele takes its first base from the reference instead of its
            // own.
            out[0] = e.alt.tag != 0 ? ref[0] : e.alt.bases[0];
            std::memcpy(out + 1, e.alt.bases + 1, size_t(e.alt.length - 1));
            if (extra > 0) std::memcpy(out + e.alt.length, ref + r, size_t(extra));
            used += need;
            e.alt.bases = out;
            e.alt.length += extra;
            e.alt.tag = extra;
        }
        // Compared by sequence after padding, so that haplotypes spelling the same allele share
        // one slot.
        size_t found = alts.size();
        for (size_t k = 0; k < alts.size(); ++k) {
            const Allele& a = alts[k];
            if (a.length == e.alt.length && std::memcmp(a.bases, e.alt.bases, size_t(a.length)) == 0) {
                found = k;
                break;
            }
        }
        if (found == alts.size()) {
            // In given mode an observed allele is used when it matches a given one already in
            // alts, so the given entries have to come first in the list.
            if (givenMode && !given) continue;
            alts.emplace_back(e.alt.bases, e.alt.length);
            site.appended.push_back(e.alt.tag);
            site.haps.emplace_back();
            // A given allele brings no haplotype of its own; its list stays empty until an
            // observed twin turns up.
            if (!given) site.haps.back().push_back(e.index);
        } else if (!given) {
            site.haps[found + 1].push_back(e.index);
        }
        // Reached by entries that were kept, so an allele dropped above does not clear the flag.
        site.allSnp = site.allSnp && snpLike;
    }
    // A haplotype without an entry at this site carries the reference.
    for (size_t h = 0; h < numHaps; ++h)
        if (!hapBits[h]) site.haps[0].push_back(int(h));
    if (gvcf) {
        // Appended last, with an empty haplotype list and 0 padding, to keep the three lists
        // aligned.
        alts.push_back(Allele::NON_REF);
        site.appended.push_back(0);
        site.haps.emplace_back();
    }
}

bool clipReachesSite(const ReadClip& clip, Locus p, int32_t v) {
    // Projects the read's unaligned ends onto the reference as if they matched. With two bases of
    // slack, a site at p = 100 with v = 1 is reached by a start up to 102 and an end from 99 on.
    const int64_t start = int64_t(clip.sloc) - clip.soff;
    const int64_t end = int64_t(clip.eloc) + (clip.read ? clip.read->len : clip.eoff) - clip.eoff;
    return !(start >= int64_t(p) + v + 2 || int64_t(p) >= end + 2);
}

bool clipOverlapsRef(const ReadClip& clip, Locus p, int32_t v) {
    // The same projection as clipReachesSite without the slack, so a read that ends right at p
    // does not overlap.
    const int64_t start = int64_t(clip.sloc) - clip.soff;
    const int64_t end = int64_t(clip.eloc) + (clip.read ? clip.read->len : clip.eoff) - clip.eoff;
    return !(start >= int64_t(p) + v || end <= int64_t(p));
}

// Fills one row per clip and one column per allele with the best likelihood among the allele's
// haplotypes. scores sums each ALT's column over the usable clips, for applyAltLimit to rank by.
void siteAlleleCells(const std::vector<ReadClip>& clips, const std::vector<double>& hapLikelihoods,
                     size_t numHaps, Locus p, int32_t v, const std::vector<Allele>& alts, const SiteAlleles& site,
                     std::vector<double>& cells, std::vector<double>& scores) {
    const size_t width = alts.size() + 1;
    cells.assign(clips.size() * width, 0.0);
    scores.assign(width, 0.0);
    // width stands for "no NON_REF allele", an index no column has.
    size_t nonRef = width;
    for (size_t k = 0; k < alts.size(); ++k)
        if (isNonRef(alts[k])) nonRef = k + 1;
    for (size_t i = 0; i < clips.size(); ++i) {
        double* row = cells.data() + i * width;
        const double* h = hapLikelihoods.data() + i * numHaps;
        if (!clipReachesSite(clips[i], p, v)) {
            std::fill_n(row, width, positiveNaN());
            continue;
        }
        if (numHaps > 0 && std::isnan(h[0])) {
            // The haplotype row's NaN is passed on, so the clip is skipped at this site as well.
            std::fill_n(row, width, h[0]);
            continue;
        }
        for (size_t a = 0; a < width; ++a) {
            if (a == nonRef) continue;
            // An allele without haplotypes keeps minus infinity, which also drags its score down
            // to that.
            double best = kNegInf;
            for (int hap : site.haps[a]) best = std::max(best, h[size_t(hap)]);
            row[a] = best;
            if (a > 0) scores[a] += best;
        }
        if (nonRef < width) {
            // The second best of the other alleles: a read that tells two
            // alleles apart only says so much about an unseen one.
            double first = kNegInf, second = kNegInf;
            // Cells of -1, -3 and -7 give NON_REF -3. Two equal best cells give that same value,
            // and a single finite cell leaves it at minus infinity.
            for (size_t a = 0; a < width; ++a) {
                if (a == nonRef) continue;
                if (row[a] > first) {
                    second = first;
                    first = row[a];
                } else if (row[a] > second) {
                    second = row[a];
                }
            }
            row[nonRef] = second;
        }
    }
    // The column is not summed; NON_REF ranks level with the reference, whose score is 0 too.
    if (nonRef < width) scores[nonRef] = 0;
}

void altLimit(int maxAlts, const std::vector<double>& scores, std::vector<uint8_t>& keep) {
    const size_t nAlts = scores.empty() ? 0 : scores.size() - 1;
    keep.assign(nAlts, 1);
    // A limit of 0 or less means no limit.
    if (maxAlts <= 0 || nAlts <= size_t(maxAlts)) return;
    std::vector<double> sorted(scores);
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    // The reference's score takes part in the sort. For a limit of 2 and scores 0, -5, -9, -7 the
    // threshold is -7, so -5 and -7 stay and -9 goes.
    const double t = sorted[size_t(maxAlts)];
    // How many scores equal to t fall within the cut; ALTs tied at t use these places up in order.
    int d = int(std::count(sorted.begin(), sorted.begin() + maxAlts + 1, t));
    size_t kept = 0;
    for (size_t k = 0; k < nAlts; ++k) {
        const double s = scores[k + 1];
        bool stays = s > t;
        if (!stays && s == t && d > 0) {
            stays = true;
            --d;
        }
        keep[k] = stays;
        kept += stays;
    }
    // Ties above the limit: the last survivors go.
    for (size_t k = nAlts; k-- > 0 && kept > size_t(maxAlts);)
        if (keep[k]) {
            // Needed when the reference does not rank within the cut: scores 0, 3, 2, 1 with limit
            // 2 give t = 1, all three ALTs pass, and the last is removed.
            keep[k] = 0;
            --kept;
        }
}

void applyAltLimit(int maxAlts, std::vector<Allele>& alts, SiteAlleles& site, std::vector<double>& cells,
                   std::vector<double>& scores) {
    std::vector<uint8_t> keep;
    altLimit(maxAlts, scores, keep);
    if (std::find(keep.begin(), keep.end(), 0) == keep.end()) return;
    // The old width, needed to read the rows below once alts has shrunk.
    const size_t width = alts.size() + 1;
    const size_t rows = width ? cells.size() / width : 0;
    size_t w = 1;
    for (size_t k = 0; k < keep.size(); ++k) {
        if (!keep[k]) continue;
        alts[w - 1] = alts[k];
        site.appended[w - 1] = site.appended[k];
        // w never exceeds k + 1, so compacting forwards does not overwrite an entry still to be
        // read.
        site.haps[w].swap(site.haps[k + 1]);
        scores[w] = scores[k + 1];
        ++w;
    }
    alts.resize(w - 1);
    site.appended.resize(w - 1);
    site.haps.resize(w);
    scores.resize(w);
    // The cells are packed in place as well, which works because out does not run ahead of the
    // cell being read.
    size_t out = 0;
    for (size_t i = 0; i < rows; ++i) {
        const double* row = cells.data() + i * width;
        cells[out++] = row[0];
        for (size_t k = 0; k < keep.size(); ++k)
            if (keep[k]) cells[out++] = row[k + 1];
    }
    cells.resize(out);
}

// rows holds offsets into cells where the chosen reads' rows begin, not row numbers.
void siteGenotypeLikelihoods(const std::vector<double>& cells, size_t width, const std::vector<size_t>& rows,
                             int ploidy, GenotypeIndex& walker, std::vector<double>& out) {
    readGenotypeLikelihoods(cells.data(), width, rows, ploidy, walker, out);
    if (out.empty()) return;
    // When not even the best genotype has a finite likelihood, the reads cannot rank them, and
    // equal zeros are stored instead.
    if (!std::isfinite(*std::max_element(out.begin(), out.end()))) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    quantizeLikelihoods(out);
    for (double& x : out) x += 0.0;  // no "-0"
}

// Cuts the trailing reference bases that the ALTs share. Once applyAltLimit has dropped a long
// deletion, REF ACGT with ALT GCGT (3 appended) becomes A and G. An ALT with 0 appended prevents
// any cut.
int32_t trimSharedSuffix(Allele& ref, int32_t v, std::vector<Allele>& alts, const SiteAlleles& site,
                         bool calledOnly) {
    int32_t c = std::numeric_limits<int32_t>::max();
    for (size_t k = 0; k < alts.size(); ++k) {
        const Allele& a = alts[k];
        // Empty ALTs are ignored when calledOnly is set; otherwise their padding count still
        // limits the cut.
        if (isNonRef(a) || (calledOnly && a.length == 0)) continue;
        c = std::min(c, site.appended[k]);
    }
    if (c == std::numeric_limits<int32_t>::max()) c = 0;
    // REF keeps at least one base.
    c = std::max(0, std::min(c, v - 1));
    // Breakends and NON_REF hold no appended bases, so their lengths stay.
    for (Allele& a : alts)
        if (!isNonRef(a) && !isBreakend(a) && a.length != 0) a.length -= c;
    ref.length = v - c;
    return c;
}

}  // namespace sitegenotype

using namespace sitegenotype;

// Walks the sites of the active part in position order: build alleles, score them per read, limit
// the ALTs, compute genotype likelihoods, then write the record. In gVCF mode the gaps between
// records are filled with reference blocks, with pos marking how far output has come. With phasing
// on, records are held back until the whole region is done.
void HaplotypeCallerEngine::genotypeSites(RegionScores& sc) {
    static ProfileCounter* inactiveCounter = getProfileCounter("calc_inactive");
    const bool gvcf = emitMode == EMIT_GVCF;
    const Interval& region = sc.region;
    const int64_t ext = rules.regionExtension;
    const int64_t contigLength = context.contig ? int64_t(context.contig->length) : int64_t(refWindowEnd);
    // A window's reference end: within the contig and the reference held.
    auto refEnd = [&](int64_t e) { return Locus(std::min<int64_t>(std::min(e, contigLength), refWindowEnd)); };
    std::vector<ReadClip> noClips;
    const std::list<Read*> noReads;
    std::vector<ReadClip>& taskClips = sc.taskClips ? *sc.taskClips : noClips;
    const std::list<Read*>& reads = sc.reads ? *sc.reads : noReads;
    // The task's clips over [b, e) of the contig; returns the window end.
    auto reclip = [&](int64_t b, int64_t e) {
        const Locus wb = Locus(std::max<int64_t>(0, b)), we = Locus(std::min(e, contigLength));
        // Replaces the task's clips, so whoever uses taskClips afterwards sees those of the last
        // window asked for.
        taskClips.clear();
        clipReads(wb, we, uint8_t(rules.minBaseQual & 0xff), reads, taskClips, rules.trimFlags);
        linkOverlappingMateClips(taskClips, 20, 0, 255);
        return we;
    };
    const int regionLength = region.end > region.start ? int(region.end - region.start) : 0;

    if (sc.allExcluded) {
        // An excluded region yields no site records; in gVCF mode it still gets its reference
        // confidence.
        if (!gvcf) return;
        ProfileTimer timer(inactiveCounter);
        resetBuffers(regionLength);
        calcRefLikelihoods(region.start, region.end, region.start, refEnd(int64_t(region.end) + ext), taskClips,
                           6, 10);
        writeRefConfidence(region.start, region.end, region.start);
        return;
    }

    // The reference likelihoods of the whole region, from region begin: the
    // stretches outside the active part from reads clipped around them.
    auto wholeRegion = [&]() {
        ProfileTimer timer(inactiveCounter);
        // Three stretches share buffers that begin at region.start. The active part uses the
        // region's own clips, and the two sides use reads clipped anew with ext bases of margin.
        const Interval& act = sc.trimmedActive;
        resetBuffers(regionLength);
        Locus we = reclip(int64_t(region.start) - ext, int64_t(act.start) + ext);
        calcRefLikelihoods(region.start, act.start, region.start, refEnd(we), taskClips, 6, 10);
        calcRefLikelihoods(act.start, act.end, region.start, refEnd(sc.trimmedPadded.end), sc.clips, 6, 10);
        we = reclip(int64_t(act.end) - ext, int64_t(region.end) + ext);
        calcRefLikelihoods(act.end, region.end, region.start, refEnd(we), taskClips, 6, 10);
    };

    const std::vector<const Haplotype*> noHaps;
    const std::vector<const Haplotype*>& haps = sc.haplotypes ? *sc.haplotypes : noHaps;
    const size_t numHaps = haps.size();
    const size_t numClips = sc.clips.size();
    assert(sc.likelihoods.size() == numClips * numHaps && "a likelihood row per clip");
    assert(sc.realigned.size() == numClips && "a realigned clip per clip");
    const bool givenMode = given != nullptr;
    RegionVarMap noVars;
    RegionVarMap& vars = sc.vars ? *sc.vars : noVars;
    // Both bounds are by start position: a site that begins in the active part is handled even if
    // its REF runs past the end.
    const auto first = vars.lower_bound(sc.trimmedActive.start);
    const auto last = vars.lower_bound(sc.trimmedActive.end);

    // Rebuilt ALTs are referred to until the region's records are written:
    // their store is sized once.
    size_t total = 0;
    for (auto it = first; it != last; ++it) total += rebuiltBytes(it->second, siteRefLength(it->second, givenMode));
    alleleBases.assign(total, 0);
    size_t used = 0;

    std::unique_ptr<Phaser> phaser;
    if (rules.phasing != 0) {
        // The anchor: the first haplotype whose scorer allele carries a
        // flag (the reference, or one padded at an end).
        int refHap = -1;
        for (size_t h = 0; h < numHaps && refHap < 0; ++h)
            if (h < sc.alleles.size() ? sc.alleles[h].tag != 0 : haps[h]->isRef) refHap = int(h);
        // Has to be set before the first record is written, since the phaser works on the records
        // held in this vector.
        bufferRecords = true;
        if (rules.graphPhasing) phaser.reset(new GraphPhaser(int(numHaps), refHap, &records));
        else phaser.reset(new BuggyPhaser(int(numHaps), refHap, &records, false));
    }

    // The BNDHAP values of a site with a breakend ALT, in ALT order.
    auto breakendValues = [&](RegionScores& scores, size_t width, const SiteAlleles& alleles) {
        bndHaps.clear();
        if (std::none_of(siteAlts.begin(), siteAlts.end(), isBreakend)) return;
        for (size_t k = 0; k < siteAlts.size(); ++k) {
            const Allele& a = siteAlts[k];
            // An ALT of length 0 gets no value at all, while one that is present but no breakend
            // gets an empty string, which keeps the values in step with the ALTs.
            if (a.length == 0) continue;
            std::string text;
            if (isBreakend(a)) {
                // Column 0 is the reference, hence k + 1.
                const int h = pickBreakendHaplotype(k + 1, width, numClips, numHaps, alleles.haps,
                                                    scores.likelihoods, alleleLikelihoods);
                if (h >= 0) text = breakendHaplotypeText(a, *haps[size_t(h)]);
            }
            bndHaps.push_back(text);
        }
    };

    // First locus not yet covered by output. While it still equals region.start no record has been
    // written, and the reference buffers have not been filled either.
    Locus pos = region.start;
    SiteAlleles site;
    std::vector<uint8_t> hapBits;
    std::vector<double> scores;
    std::vector<size_t> rows;
    GenotypeIndex walker(1, 0);
    std::vector<int> clipSample(numClips);
    for (size_t i = 0; i < numClips; ++i) clipSample[i] = sampleOf(*sc.clips[i].read);

    for (auto it = first; it != last; ++it) {
        const Locus p = it->first;
        // Comes out as 0 in given mode when no given allele starts here, and the site is then
        // passed over.
        const int32_t v = siteRefLength(it->second, givenMode);
        // A site must lie in the reference the task holds.
        if (v <= 0 || p < refWindowStart || int64_t(p) + v > int64_t(refWindowEnd)) continue;
        const char* refBases = &refWindow[p - refWindowStart];
        Allele ref(refBases, v);
        buildSiteAlleles(it->second, refBases, v, numHaps, givenMode, gvcf, alleleBases, used, hapBits, siteAlts,
                         site);
        siteAlleleCells(sc.clips, sc.likelihoods, numHaps, p, v, siteAlts, site, alleleLikelihoods, scores);
        applyAltLimit(rules.maxAltAlleles, siteAlts, site, alleleLikelihoods, scores);

        // Read after the ALT limit, which narrows the rows of alleleLikelihoods.
        const size_t width = siteAlts.size() + 1;
        for (size_t s = 0; s < sampleGLs.size(); ++s) {
            GenotypeLikelihoods& g = sampleGLs[s];
            g.ploidy = rules.ploidy;
            rows.clear();
            // Picks this sample's clips that have usable cells, as offsets into the cell array.
            for (size_t i = 0; i < numClips; ++i)
                if (clipSample[i] == int(s) && !std::isnan(alleleLikelihoods[i * width])) rows.push_back(i * width);
            siteGenotypeLikelihoods(alleleLikelihoods, width, rows, rules.ploidy, walker, g.likelihoods);
        }

        if (!siteAlts.empty()) {
            double qual = 0;
            const int r = calcQual(ref, siteAlts, sampleGLs, &qual, emitMode, genotypeModel == GENOTYPE_MULTINOMIAL,
                                   site.allSnp, callConf, emitConf);
            // pos is left alone, so the next reference block runs across the uncalled site.
            if (r == 0 && !givenMode) continue;
            if (gvcf) {
                // The buffers are filled once, at the first site to be written, and serve the
                // later blocks of the region.
                if (pos == region.start) wholeRegion();
                // the buffers hold the region only
                if (pos < p) writeRefConfidence(pos, std::min(p, region.end), region.start);
            }
            // Clips that came near the site without touching its REF have counted towards the
            // genotypes above. Blanking the reference cell leaves them out of the steps that
            // follow: at p = 100 this concerns, for example, a read ending at 99.
            for (size_t i = 0; i < numClips; ++i)
                if (!clipOverlapsRef(sc.clips[i], p, v)) alleleLikelihoods[i * width] = positiveNaN();
            trimSharedSuffix(ref, v, siteAlts, site, rules.trimCalledOnly && r >= 1);
            breakendValues(sc, width, site);
            writeVariant(int(p), &ref, &siteAlts, &sampleGLs, nullptr, &sc.realigned, qual,
                         alleleLikelihoods.data());
            bndHaps.clear();
            // Uses the trimmed REF, so that the next block begins right behind the record: p = 100
            // with a one-base REF gives 101.
            pos = p + Locus(ref.length);
            if (phaser) phaser->add(siteAlts, site.haps);
        } else if (emitMode == EMIT_ALL) {
            // No ALT is left, so a single reference base is written with NaN as its quality.
            ref.length = 1;
            writeVariant(int(p), &ref, &siteAlts, &sampleGLs, nullptr, &sc.realigned,
                         std::numeric_limits<double>::quiet_NaN(), alleleLikelihoods.data());
            pos = p + 1;
        }
    }

    if (phaser) {
        // Phasing comes before the writing, which would otherwise put out unphased records. The
        // phaser is destroyed before the vector it points to is cleared.
        if (!sampleNames->empty()) phaser->phase((*sampleNames)[0].c_str());
        phaser.reset();
        bufferRecords = false;
        for (VariantContext& rec : records) writeRecord(rec);
        records.clear();
    }

    if (gvcf) {
        // No site was written, so the whole region becomes reference, computed from the task's
        // clips, which have not been replaced in this case.
        if (pos == region.start) {
            ProfileTimer timer(inactiveCounter);
            resetBuffers(int(region.end - pos));
            calcRefLikelihoods(pos, region.end, pos, refEnd(int64_t(region.end) + ext), taskClips, 6, 10);
        }
        // A last REF that extends to or beyond the region's end leaves nothing to write.
        if (pos < region.end) writeRefConfidence(pos, region.end, region.start);
    }
}
