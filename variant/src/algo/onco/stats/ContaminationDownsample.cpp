/*
 * Marks which reads at a site survive contamination removal by setting the rule's kept bit in
 * clipstatus; a removed read is one that qualifies but ends without that bit. Normal and tumor
 * reads are handled in separate passes. Each pass assigns reads to their clearly best allele,
 * picks the per-allele counts that look most like a clean one- or two-allele site after removing
 * up to a fraction of them, then chooses reads to reach those counts. No bit is ever cleared, so a
 * kept bit already set on entry survives.
 */
#include "algo/onco/stats/ContaminationDownsample.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

// A read without a read group counts as normal, so each read falls on exactly one side.
bool onSide(const Read& read, int tumorIndex, bool tumor) {
    const bool isTumor = read.rg && read.rg->sampleIndex == tumorIndex;
    return isTumor == tumor;
}

// The start is printed one higher than stored, the length is the clip's span, and a null name
// prints as empty.
void readLine(std::string& out, int row, const ReadClip& c, const char* tail) {
    appendFormat(out, "R%d %s\t%u\t%d\t%s%s\n", row, c.read->qname ? c.read->qname : "", c.sloc + 1,
                 c.eoff - c.soff, c.read->getCigarString().c_str(), tail);
}

// The seeded choice wraps as 32-bit two's complement; the products are
// taken unsigned so that no signed overflow happens.
int32_t wrap32(uint32_t v) { return int32_t(v); }

}  // namespace

// Counts the reads that fit neither one allele alone nor two alleles in equal numbers, whichever
// explains more. For {10, 6, 1} with total 17 it is 17 - max(10, 12) = 5. Takes counts by value
// because it sorts them.
int contaminationRemovalCost(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const size_t n = counts.size();
    const int largest = n > 0 ? counts[n - 1] : 0;
    const int second = n > 1 ? counts[n - 2] : 0;
    return total - std::max(largest, 2 * second);
}

// Tries removing n reads from one allele, or half of n from each of two, and returns the counts
// with the lowest cost. With {20, 3} and n = 2 the cost starts at 3; taking both from the second
// allele gives {20, 1} and cost 1, so that wins. Each texts index must be a valid position in
// counts.
std::vector<int> contaminationTarget(const std::vector<int>& counts, int total, int n,
                                     const std::vector<std::pair<std::string, int>>& texts, int nAllele) {
    std::vector<int> target = counts;
    if (n < 1) return target;
    int best = contaminationRemovalCost(counts, total);
    std::vector<int> trial;
    const size_t m = std::min(texts.size(), size_t(std::max(nAllele, 0)));
    for (size_t i = 0; i < m; ++i) {
        for (size_t k = 0; k < m; ++k) {
            const int a = texts[i].second, b = texts[k].second;
            trial = counts;
            int removed = 0;
            if (a == b) {
                const int take = std::min(trial[size_t(a)], n);
                trial[size_t(a)] -= take;
                removed = take;
            } else {
                // An odd n loses one here: n = 5 takes at most 2 from each allele.
                const int half = n / 2;
                const int ta = std::min(trial[size_t(a)], half), tb = std::min(trial[size_t(b)], half);
                trial[size_t(a)] -= ta;
                trial[size_t(b)] -= tb;
                removed = ta + tb;
            }
            const int cost = contaminationRemovalCost(trial, total - removed);
            // Strictly lower, so the first of equal trials wins and counts stay untouched when no
            // removal helps.
            if (cost < best) {
                best = cost;
                target = trial;
            }
        }
    }
    return target;
}

void contaminationDownsample(const ContaminationRule& rule, const ContaminationSite& site, bool tumor,
                             double fraction, std::vector<int>& clipstatus, std::string* debug) {
    const std::vector<ReadClip>& clips = *site.clips;
    const std::vector<double>& readLikelihoods = *site.likelihoods;
    const std::vector<std::pair<std::string, int>>& texts = *site.alleleTexts;
    const int nAllele = site.nAllele;
    const int nRead = int(clipstatus.size());
    assert((int)readLikelihoods.size() == nRead * nAllele && "(int)readLikelihoods.size() == nRead * nAllele");
    std::vector<int> counts(size_t(nAllele), 0), best(size_t(nRead), -1);
    int total = 0;
    auto takesPart = [&](int r) {
        return (clipstatus[size_t(r)] & rule.required) == rule.required &&
               onSide(*clips[size_t(r)].read, site.tumorIndex, tumor);
    };
    for (int r = 0; r < nRead; ++r) {
        if (!takesPart(r)) continue;
        const double* row = readLikelihoods.data() + size_t(r) * size_t(nAllele);
        int b = 0, s = -1;
        for (int a = 1; a < nAllele; ++a) {
            // The lead must exceed tieMargin, so near ties stay with the lower allele index; the
            // displaced best becomes the runner-up.
            if (row[a] > row[b] + rule.tieMargin) {
                s = b;
                b = a;
            } else if (s < 0 || row[a] > row[s] + rule.tieMargin) {
                s = a;
            }
        }
        // Ambiguous reads keep best at -1 and stay out of counts and total. With a single allele
        // there is no runner-up, so no read is counted.
        if (s >= 0 && row[b] - row[s] > 0.2) {
            best[size_t(r)] = b;
            ++counts[size_t(b)];
            ++total;
        }
    }
    // Truncates: 0.05 of 50 reads is 2.5, giving 2; below one read nothing is removed.
    const int n = int(fraction * total);
    if (debug) {
        appendFormat(*debug, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                     tumor ? site.tumorName : site.normalName, fraction, nAllele);
        for (const auto& t : texts) {
            appendFormat(*debug, "reads for allele %s%s", t.first.c_str(), t.second == 0 ? "*\n" : "\n");
            for (int r = 0; r < nRead; ++r)
                if (best[size_t(r)] == t.second) readLine(*debug, r, clips[size_t(r)], "");
        }
        appendFormat(*debug, "totalValidRead %d numReadsToRemove %d\n", total, n);
    }
    const std::vector<int> target = contaminationTarget(counts, total, n, texts, nAllele);
    if (debug && n >= 1) {
        *debug += "Allele:";
        for (const auto& t : texts) appendFormat(*debug, "\t%s%s", t.first.c_str(), t.second == 0 ? "*" : "");
        *debug += "\ncounts:";
        for (const auto& t : texts) appendFormat(*debug, "\t%d", counts[size_t(t.second)]);
        *debug += "\ntarget:";
        for (const auto& t : texts) appendFormat(*debug, "\t%d", target[size_t(t.second)]);
        *debug += "\n";
    }
    const size_t nCol = size_t(nAllele);
    std::vector<int32_t> toRemove(nCol), seed(nCol);
    std::vector<int32_t> remaining(counts.begin(), counts.end());
    for (size_t a = 0; a < nCol; ++a) {
        toRemove[a] = counts[a] - target[a];
        // The seed depends only on the counts, so the same input always removes the same reads.
        seed[a] = wrap32(uint32_t(toRemove[a]) + 32719u * uint32_t(counts[a]));
    }
    for (int r = 0; r < nRead; ++r) {
        if (!takesPart(r)) continue;
        int& status = clipstatus[size_t(r)];
        const int a = best[size_t(r)];
        // Reads without a clear allele are never removed.
        if (a < 0) {
            status |= rule.kept;
            continue;
        }
        if (rule.mode != 0) {
            if (toRemove[size_t(a)] < 1) {
                status |= rule.kept;
                --remaining[size_t(a)];
                continue;
            }
            // Selection sampling: the draw is reduced modulo the allele's reads still to visit,
            // this one included, and a value below toRemove drops the read. Removing 1 of 2 seeds
            // 65439; the first draw is 1743 % 2 = 1, so that read is kept, and the second is taken
            // modulo 1, giving 0, so that read goes. The quota is thus always met by the last
            // read.
            int32_t x = wrap32(uint32_t(seed[size_t(a)]) * 32719u + 32722u) % 32749;
            if (remaining[size_t(a)] != 0) x %= remaining[size_t(a)];
            seed[size_t(a)] = x;
            --remaining[size_t(a)];
            if (x < toRemove[size_t(a)]) --toRemove[size_t(a)];
            else status |= rule.kept;
        } else if (toRemove[size_t(a)] > 0) {
            // Mode 0 drops the first reads of the allele in row order.
            --toRemove[size_t(a)];
        } else {
            status |= rule.kept;
        }
    }
}

// A side whose fraction is not positive still needs its pass, because its reads would otherwise
// lack the kept bit and count as removed.
void downsampleForContamination(const ContaminationRule& rule, const ContaminationSite& site,
                                double tumorFraction, double normalFraction, std::vector<int>& clipstatus,
                                std::string* debug) {
    const std::vector<ReadClip>& clips = *site.clips;
    auto keepAll = [&](bool tumor) {
        for (size_t r = 0; r < clipstatus.size(); ++r)
            if ((clipstatus[r] & rule.required) == rule.required && onSide(*clips[r].read, site.tumorIndex, tumor))
                clipstatus[r] |= rule.kept;
    };
    if (normalFraction > 0) contaminationDownsample(rule, site, false, normalFraction, clipstatus, debug);
    else keepAll(false);
    if (tumorFraction > 0) contaminationDownsample(rule, site, true, tumorFraction, clipstatus, debug);
    else keepAll(true);
    if (!debug) return;
    *debug += "read filtered by contamination downsample\n";
    for (size_t r = 0; r < clipstatus.size(); ++r) {
        // Must run after both passes, when a missing kept bit on a qualifying read means removal.
        if ((clipstatus[r] & rule.required) != rule.required || (clipstatus[r] & rule.kept)) continue;
        const bool tumor = onSide(*clips[r].read, site.tumorIndex, true);
        readLine(*debug, int(r), clips[r], tumor ? "\tT" : "\tN");
    }
}
