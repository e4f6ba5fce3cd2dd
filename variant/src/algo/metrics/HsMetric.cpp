/*
 * Computes hybrid-selection metrics: how many sequenced bases fall on, near or off the baits, how
 * deeply the targets are covered, and why bases were left out. HsMetricAlgo loads both interval
 * lists and the reference GC of the targets into one shared structure that the metrics read. Reads
 * raise per-base counts in handleReadPair; merge gathers them and folds each finished contig into
 * histograms, which releases its per-base counts. finish then derives the ratios, library size and
 * penalties, and must run after the last merge and before the text outputs.
 */
#include "algo/metrics/HsMetric.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

const OptionSpec kOptions[] = {
    {"targets_list", 1, 0, "Target intervals (BED or Picard interval list); the baits when\nnot given",
     OPT_INPUT_FILE},
    {"baits_list", 1, 0, "Bait intervals (BED or Picard interval list); the targets when\nnot given", OPT_INPUT_FILE},
    {"clip_overlapping_reads", 1, 0, "Count the bases two overlapping mates share once", OPT_KEYWORD, "true|false",
     "true", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"coverage_cap", 1, 0, "Depth the coverage histogram stops at; deeper bases count there", OPT_NUMBER,
     "[1,32767]", "200", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Positions in these arrays are positions in atLeast, pctTargetBases and hsPenalty, and follow the
// order of the title columns. A changed value needs the matching title changed too.
const int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
const double kGoals[6] = {10, 20, 30, 40, 50, 100};

}  // namespace

// ------------------------------------------------------------- coverage

void TargetCoverage::add(const TargetCoverage& other) {
    // Widens this coverage to the union of both ranges, then adds base by base. With offset 5 and
    // 3 counts here against offset 2 and 4 counts there, the union is [2, 8) and the old counts
    // move to index 3.
    if (other.counts.empty()) return;
    const int64_t lo = std::min<int64_t>(offset, other.offset);
    const int64_t hi = std::max<int64_t>(int64_t(offset) + int64_t(counts.size()),
                                         int64_t(other.offset) + int64_t(other.counts.size()));
    if (counts.empty()) {
        counts.assign(size_t(hi - lo), 0);
        offset = int32_t(lo);
    } else if (lo < offset || hi > int64_t(offset) + int64_t(counts.size())) {
        std::vector<int16_t> wider(size_t(hi - lo), 0);
        // Uses the old offset, so offset may change only after this copy.
        std::copy(counts.begin(), counts.end(), wider.begin() + (offset - lo));
        counts.swap(wider);
        offset = int32_t(lo);
    }
    for (size_t i = 0; i < other.counts.size(); ++i) {
        int16_t& c = counts[size_t(other.offset - offset) + i];
        // Summed in 32 bits and held at 32767: 30000 + 5000 would not fit the 16-bit counter.
        c = int16_t(std::min<int32_t>(int32_t(c) + int32_t(other.counts[i]), 32767));
    }
}

// Lists the intervals that overlap [start, end) once widened by margin on both sides. The cursor
// only moves forward, so v must be sorted, starts must not decrease between calls, and one cursor
// must keep to one margin. With margin 250, the interval [1000, 1100) reaches to 1350 and is
// listed for a read on [1300, 1400).
void findOverlappingTargets(Locus start, Locus end, const std::vector<HsTarget>& v, int32_t& cursor, int32_t margin,
                            std::vector<const HsTarget*>& out) {
    out.clear();
    const int64_t m = margin;
    while (size_t(cursor) < v.size() && int64_t(v[size_t(cursor)].end) + m < int64_t(start)) ++cursor;
    for (size_t i = size_t(cursor); i < v.size(); ++i) {
        const int64_t ws = int64_t(v[i].start) - m, we = int64_t(v[i].end) + m;
        // Later intervals start no earlier, so none of them can reach the read.
        if (ws > int64_t(end)) break;
        if (std::max<int64_t>(ws, start) < std::min<int64_t>(end, we)) out.push_back(&v[i]);
    }
}

// ------------------------------------------------------------- target metric

TargetMetric::TargetMetric(const HsMetricShared* shared) : shared(shared), options(&shared->options) {
    // One slot for each value an 8-bit quality can take. The capped histogram has one slot more
    // than the cap, since depth 0 needs its own; the full histogram starts at 1024 and grows in
    // foldContig.
    baseQualCounts.assign(256, 0);
    cappedHistogram.assign(size_t(options->coverageCap) + 1, 0);
    fullHistogram.assign(1024, 0);
}

void TargetMetric::handleRead(const Read& read, const std::string& refBases, Locus refStart) {
    handleReadPair(read, nullptr, refBases, refStart);
}

// Adds one to the depth of base p, storing counts from the first covered base rather than from the
// target's start. For a target at 1000, p = 1010 sets offset 10; a later p = 1005 puts five zeros
// in front and moves the offset to 5. The caller must have checked that p lies inside the target.
void TargetMetric::raise(const HsTarget* target, Locus p) {
    const int64_t i = int64_t(p) - int64_t(target->start);
    TargetCoverage& c = coverage[target];
    if (c.counts.empty()) {
        c.offset = int32_t(i);
        // Reserves at most 2048 bases at first, so a long target that is barely touched stays
        // small; the resize below extends it when needed.
        c.counts.assign(size_t(std::min<int64_t>(int64_t(target->end) - int64_t(p), 2048)), 0);
    } else if (i < c.offset) {
        c.counts.insert(c.counts.begin(), size_t(c.offset - i), 0);
        c.offset = int32_t(i);
    }
    const size_t at = size_t(i - c.offset);
    if (at >= c.counts.size()) c.counts.resize(at + 1, 0);
    if (c.counts[at] < 32767) ++c.counts[at];
}

// Handles one read; the mate argument is unused, and what is needed about the mate comes from the
// read's own flag, mtid and mpos. The order of the early returns decides which totals a read
// enters, so moving a return changes the metrics.
void TargetMetric::handleReadPair(const Read& read, const Read*, const std::string&, Locus) {
    const uint16_t flag = read.flag;
    // Secondary alignments repeat a read already represented by its primary one, so they count
    // nowhere. Supplementary ones skip the read totals, but their aligned bases are counted.
    if (flag & 0x100) return;
    const bool supplementary = flag & 0x800;
    const bool dup = flag & 0x400;
    if (!supplementary) {
        ++totalReads;
        if (!(flag & 0x200)) {
            ++pfReads;
            pfBases += read.len;
            if (!dup) ++pfUniqueReads;
        }
    }
    // Reads that fail quality checks or are unmapped have entered the totals above, and have no
    // usable alignment for the rest.
    if (flag & (0x200 | 0x4)) return;

    const char* contig = read.getContigName();
    if (!contig) return;
    // The lookup is kept while reads stay on one contig. Both cursors index into that contig's
    // vectors, so they must go back to 0 together with the new lookup.
    if (lookedUpContig != contig) {
        lookedUpContig = contig;
        auto t = shared->targets.find(lookedUpContig);
        auto b = shared->baits.find(lookedUpContig);
        targetContig = t == shared->targets.end() ? nullptr : &t->second;
        baitContig = b == shared->baits.end() ? nullptr : &b->second;
        targetCursor = baitCursor = 0;
    }
    const Locus start = read.pos, end = read.end;
    readTargets.clear();
    readBaits.clear();
    if (targetContig) findOverlappingTargets(start, end, *targetContig, targetCursor, 0, readTargets);
    // Baits are widened by nearDistance, so this list also holds baits the read merely comes close
    // to. Targets are matched without a margin.
    if (baitContig) findOverlappingTargets(start, end, *baitContig, baitCursor, options->nearDistance, readBaits);

    // The mask requires a paired read, mapped, with its mate mapped, and first of the pair, so a
    // pair is counted once. Duplicates enter the first counter but not the second; the difference
    // between the two drives the library size estimate.
    if (!supplementary && (flag & 0x4d) == 0x41 && !readBaits.empty()) {
        ++pfSelectedPairs;
        if (!dup) ++pfSelectedUniquePairs;
    }

    Read::AlignEvent ev;
    int64_t aligned = 0;
    read.beginAlign(ev, start, end, Read::SNP);
    while (read.nextAlign(ev)) {
        if (ev.type != Read::SNP || ev.eloc <= ev.sloc) continue;
        const int64_t L = int64_t(ev.eloc - ev.sloc);
        // Duplicates are part of this total, which later serves as the denominator of all the
        // exclusion fractions.
        pfBasesAligned += L;
        aligned += L;
        if (dup)
            excDupe += double(L);
        else
            pfUqBasesAligned += L;
    }

    // No bait even within the margin makes the whole read off bait.
    if (readBaits.empty()) {
        offBaitBases += aligned;
    } else {
        int64_t onBait = 0;
        for (const HsTarget* b : readBaits) {
            // Such a bait is in the list because of its margin and holds no base of the read.
            if (b->end <= start) continue;
            if (b->start >= end) break;
            read.beginAlign(ev, start, end, Read::SNP);
            while (read.nextAlign(ev)) {
                if (ev.type != Read::SNP) continue;
                const Locus s = std::max(ev.sloc, b->start), e = std::min(ev.eloc, b->end);
                if (s < e) onBait += int64_t(e - s);
            }
        }
        // What is not on a bait counts as near, as the read touches a widened bait. A read with
        // 100 aligned bases, 60 of them on baits, adds 60 on and 40 near.
        nearBaitBases += aligned - onBait;
        onBaitBases += onBait;
    }

    // Duplicates stop here: they count towards the bait totals, but not towards target coverage.
    if (dup) return;
    if (!supplementary) ++pfUqReadsAligned;
    if (int32_t(read.mapq) < options->minMapQual) {
        // The whole read is charged to mapping quality, and returning now keeps its bases out of
        // the later exclusion reasons.
        excMapq += double(aligned);
        return;
    }

    // The mate that starts first gives up the shared stretch and the other keeps it. A read
    // aligned without gaps on [100, 200) whose mate starts at 160 has an overlap of 40 and is
    // counted up to 160.
    Locus countEnd = end;
    const int64_t mstart = read.mpos;
    // Mates on another contig never overlap the read.
    if (options->clipOverlappingReads && (flag & 0x1) && !(flag & 0x8) && read.mtid == read.tid &&
        mstart >= int64_t(start) && (mstart > int64_t(start) || !(flag & 0x40))) {
        int64_t overlap = 0;
        read.beginAlign(ev, start, end, Read::SNP | Read::INS | Read::DEL);
        while (read.nextAlign(ev)) {
            if (int64_t(ev.eloc) <= mstart) continue;
            if (ev.type == Read::SNP)
                overlap += int64_t(ev.eloc) - std::max<int64_t>(mstart, ev.sloc);
            else if (ev.type == Read::DEL)
                overlap += int64_t(ev.eloc - ev.sloc);
        }
        excOverlap += double(overlap);
        if (overlap > 0 && mstart > int64_t(start)) countEnd = Locus(int64_t(end) - overlap);
    }
    if (start >= countEnd) return;

    const uint8_t* quals = read.getQuals();
    const bool pairedMateMapped = (flag & 0x9) == 0x1;
    read.beginAlign(ev, start, end, Read::SNP);
    while (read.nextAlign(ev)) {
        if (ev.type != Read::SNP) continue;
        const Locus stop = std::min(ev.eloc, countEnd);
        for (Locus p = ev.sloc; p < stop; ++p) {
            // Maps a reference position back to the read's own base: the run's first read offset
            // plus the distance into the run.
            const int off = ev.soff + int(p - ev.sloc);
            if (off < 0 || off >= read.len) break;
            const uint8_t q = quals[off];
            // Qualities up to 2 are excluded whatever minBaseQual says, and do not enter the
            // quality counts either.
            if (q <= 2) {
                excBaseq += 1;
                continue;
            }
            // Each excluded base counts under one reason: a low-quality base
            // under its quality whether a target holds it or not.
            const bool good = int32_t(q) >= options->minBaseQual;
            bool onTarget = false;
            for (const HsTarget* target : readTargets) {
                if (p < target->start || p >= target->end) continue;
                // Counted before the quality test, so the distribution also shows the on-target
                // bases that are too poor to add depth.
                ++baseQualCounts[q];
                if (!good) continue;
                ++onTargetBases;
                if (pairedMateMapped) ++onTargetFromPairBases;
                onTarget = true;
                raise(target, p);
            }
            if (!good)
                excBaseq += 1;
            else if (!onTarget)
                excOffTarget += 1;
        }
        // The clip cut this run short, and later runs lie wholly beyond countEnd.
        if (stop < ev.eloc) break;
    }
}

// Adds the counts of another metric, which must be of the same kind. Coverage has to arrive contig
// by contig: a change of contig folds the previous one and erases its per-base counts, and folding
// it again later would replace the sums already recorded.
void TargetMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<TargetMetric>(otherMetric);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfBases += o.pfBases;
    pfUniqueReads += o.pfUniqueReads;
    pfSelectedPairs += o.pfSelectedPairs;
    pfSelectedUniquePairs += o.pfSelectedUniquePairs;
    pfUqReadsAligned += o.pfUqReadsAligned;
    pfUqBasesAligned += o.pfUqBasesAligned;
    onBaitBases += o.onBaitBases;
    nearBaitBases += o.nearBaitBases;
    offBaitBases += o.offBaitBases;
    onTargetBases += o.onTargetBases;
    onTargetFromPairBases += o.onTargetFromPairBases;
    for (const auto& e : o.coverage) {
        const HsTarget* target = e.first;
        auto it = coverage.find(target);
        if (it == coverage.end()) {
            it = coverage.emplace(target, TargetCoverage()).first;
            // The merged entry spans the whole target, so that bases without a read take part in
            // the histograms as depth 0.
            it->second.counts.assign(size_t(target->end - target->start), 0);
        }
        it->second.add(e.second);
        if (currentContig && strcmp(currentContig, target->contig) != 0) foldContig(currentContig);
        currentContig = target->contig;
    }
    for (size_t i = 0; i < baseQualCounts.size() && i < o.baseQualCounts.size(); ++i)
        baseQualCounts[i] += o.baseQualCounts[i];
    pfBasesAligned += o.pfBasesAligned;
    excDupe += o.excDupe;
    excMapq += o.excMapq;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excOffTarget += o.excOffTarget;
}

// Emptying lookedUpContig makes the next read look its contig up again, so the cleared list
// pointers and cursors are not used stale.
void TargetMetric::clear() {
    totalReads = pfReads = pfBases = pfUniqueReads = pfSelectedPairs = pfSelectedUniquePairs = pfUqReadsAligned =
        pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = onTargetBases = onTargetFromPairBases = 0;
    pctPfReads = pctPfUqReads = pctPfUqReadsAligned = pctSelectedBases = pctOffBait = onBaitVsSelected =
        meanBaitCoverage = foldEnrichment = meanTargetCoverage = zeroCvgTargetsPct = 0;
    pfBasesAligned = 0;
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    fold80BasePenalty = 0;
    pctTargetBases.fill(0);
    atDropout = gcDropout = 0;
    targetCursor = baitCursor = 0;
    lookedUpContig.clear();
    targetContig = baitContig = nullptr;
    coverage.clear();
}

// Turns the per-base depths of one contig into histogram entries and sums, then erases them, so
// memory is held for the current contig rather than the genome.
void TargetMetric::foldContig(const char* contig) {
    const int64_t cap = options->coverageCap;
    for (auto it = coverage.begin(); it != coverage.end();) {
        if (strcmp(it->first->contig, contig) != 0) {
            ++it;
            continue;
        }
        const std::vector<int16_t>& counts = it->second.counts;
        int64_t sum = 0;
        for (int16_t c : counts) sum += c;
        // Kept after the erase: computeMetrics uses the sum for the GC bins, and the mere presence
        // of a target to tell that it was already handled.
        targetCoverageSums[it->first] = sum;
        if (sum > 0) {
            coveredTargetBases += int64_t(counts.size());
            for (int16_t c16 : counts) {
                const int64_t c = c16;
                if (size_t(c) >= fullHistogram.size()) fullHistogram.resize(size_t(c) + 1, 0);
                ++fullHistogram[size_t(c)];
                // Depths above the cap share the last bin: with a cap of 200, depth 250 goes to
                // bin 200. The full histogram keeps the exact depth for the fold-80 penalty.
                ++cappedHistogram[size_t(std::min(c, cap))];
                coverageSum += c;
                // Cumulative by design: a base at depth 25 counts for 1, 2, 10 and 20.
                for (int k = 0; k < 8; ++k)
                    if (c >= kThresholds[k]) ++atLeast[size_t(k)];
            }
        } else {
            // A target without coverage enters the capped histogram but not the full one, so the
            // fold-80 penalty rests on targets that have some coverage.
            ++zeroCoverageTargets;
            cappedHistogram[0] += int64_t(it->first->end) - int64_t(it->first->start);
        }
        it = coverage.erase(it);
    }
}

// Derives the ratios from the merged counts. The exclusion counts are turned into fractions in
// place and the target totals are added up here, so it must run once per set of counts. A ratio
// whose denominator is zero keeps its earlier value.
void TargetMetric::computeMetrics() {
    if (totalReads == 0) return;
    const TargetTerritory& t = shared->territory;
    pctPfReads = double(pfReads) / double(totalReads);
    pctPfUqReads = double(pfUniqueReads) / double(totalReads);
    if (pfUniqueReads > 0) pctPfUqReadsAligned = double(pfUqReadsAligned) / double(pfUniqueReads);
    // S is bases on or near a bait, T all aligned bases sorted by bait.
    const int64_t S = onBaitBases + nearBaitBases, T = S + offBaitBases;
    if (T > 0) {
        pctSelectedBases = double(S) / double(T);
        pctOffBait = double(offBaitBases) / double(T);
    }
    if (S > 0) onBaitVsSelected = double(onBaitBases) / double(S);
    if (t.baitTerritory > 0) {
        meanBaitCoverage = double(onBaitBases) / double(t.baitTerritory);
        if (t.genomeSize > 0 && T > 0)
            foldEnrichment = (double(onBaitBases) / double(T)) / (double(t.baitTerritory) / double(t.genomeSize));
    }
    // Has to come before the final fold, which erases the coverage it prints. Positions are
    // written 1-based and inclusive.
    if (settingIsSet(Setting::DebugDump)) {
        for (const auto& e : coverage) {
            int64_t sum = 0;
            for (int16_t c : e.second.counts) sum += c;
            if (sum <= 0) continue;
            std::string line = formatText("%s:%u-%u:%ld:", e.first->contig, e.first->start + 1, e.first->end,
                                          long(sum));
            for (size_t i = 0; i < e.second.counts.size(); ++i)
                line += (i ? ", " : "") + std::to_string(e.second.counts[i]);
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
    if (pfBasesAligned > 0) {
        const double d = double(pfBasesAligned);
        excDupe /= d;
        excMapq /= d;
        excBaseq /= d;
        excOverlap /= d;
        excOffTarget /= d;
    }
    // Folding is otherwise triggered by the next contig, which the last one does not have.
    if (currentContig) {
        foldContig(currentContig);
        currentContig = nullptr;
    }
    for (const auto& contig : shared->targets) {
        for (const HsTarget& target : contig.second) {
            ++targetCount;
            targetBases += int64_t(target.end) - int64_t(target.start);
            // Targets that no merge brought coverage for were not folded, so their bases are added
            // as depth 0 here.
            if (!targetCoverageSums.count(&target)) {
                ++zeroCoverageTargets;
                cappedHistogram[0] += int64_t(target.end) - int64_t(target.start);
            }
        }
    }
    if (coveredTargetBases > 0 && t.targetTerritory > 0) meanTargetCoverage = double(coverageSum) / double(t.targetTerritory);

    int64_t total = 0;
    for (int64_t c : fullHistogram) total += c;
    // Finds the depth that the lowest fifth of the bases reach at most. With 1000 bases the scan
    // stops at the first depth whose running count is 200 or more; if that is 20 and the mean is
    // 40, the penalty is 2. A stop at depth 0 sets no penalty, which avoids dividing by zero.
    const int64_t threshold = std::max<int64_t>(int64_t(double(total) * 0.2), 0);
    int64_t cumulative = 0;
    for (size_t i = 0; i < fullHistogram.size(); ++i) {
        cumulative += fullHistogram[i];
        if (cumulative >= threshold) {
            if (i > 0) fold80BasePenalty = meanTargetCoverage / double(i);
            break;
        }
    }
    if (shared->loadedTargetCount > 0 && targetCount > 0)
        zeroCvgTargetsPct = double(zeroCoverageTargets) / double(targetCount);
    if (targetBases > 0)
        for (size_t k = 0; k < 8; ++k) pctTargetBases[k] = double(atLeast[k]) / double(targetBases);

    // Compares, per GC percent, the share of target bases with the share of coverage. A target
    // without a known GC falls in bin 50.
    std::array<int64_t, 101> targetByGc{}, alignedByGc{};
    for (const auto& contig : shared->targets) {
        auto gcs = t.gcByContig.find(contig.first);
        for (size_t i = 0; i < contig.second.size(); ++i) {
            const HsTarget& target = contig.second[i];
            const double gc = gcs != t.gcByContig.end() && i < gcs->second.size() ? gcs->second[i] : 0.5;
            const size_t g = size_t(std::min(std::max(int(gc * 100), 0), 100));
            if (target.end > target.start) targetByGc[g] += int64_t(target.end - target.start);
            auto sum = targetCoverageSums.find(&target);
            if (sum != targetCoverageSums.end()) alignedByGc[g] += sum->second;
        }
    }
    int64_t totalTarget = 0, totalAligned = 0;
    for (size_t g = 0; g < 101; ++g) {
        totalTarget += targetByGc[g];
        totalAligned += alignedByGc[g];
    }
    if (totalTarget > 0 && totalAligned > 0) {
        for (size_t g = 0; g < 101; ++g) {
            // Negative where a bin got less coverage than its size calls for. A bin at 30 percent
            // with 10% of the territory and 6% of the coverage gives -4 and adds 4 to the AT
            // dropout. Bin 50 counts on both sides.
            const double d = (double(alignedByGc[g]) / double(totalAligned) -
                              double(targetByGc[g]) / double(totalTarget)) * 100;
            if (d >= 0) continue;
            if (g <= 50) atDropout -= d;
            if (g >= 50) gcDropout -= d;
        }
    }
}

// ------------------------------------------------------------- hs metric

int64_t computeLibrarySize(int64_t pairs, int64_t uniquePairs) {
    const double n = double(pairs), c = double(uniquePairs);
    if (n - c <= 0 || n <= 0 || c <= 0) return 0;
    auto f = [&](double x) { return c / x - 1 + std::exp(-n / x); };
    // m and M are multiples of c. f is positive at x = c and turns negative for large x because n
    // exceeds c; the guard above is what makes the widening loop end.
    double m = 1, M = 100;
    while (f(c * M) >= 0) M *= 10;
    for (int i = 0; i < 40; ++i) {
        const double r = (m + M) / 2;
        const double u = f(c * r);
        if (u == 0) break;
        if (u > 0)
            m = r;
        else
            M = r;
    }
    return int64_t(c * (m + M) / 2);
}

// Estimates how many bases must be sequenced per target base for each unit of goal coverage. It
// searches for the multiple of the selected pairs whose expected unique yield meets the goal, then
// combines duplication, unevenness and off-target loss. The result is 0 without a library size,
// and -1 when no answer is found.
double HsMetric::computeCoveragePenalty(int64_t librarySize, double goalCoverage) const {
    if (librarySize <= 0) return 0;
    const double L = double(librarySize);
    const int64_t territory = shared->territory.targetTerritory;
    const double meanCoverage = territory > 0 ? double(onTargetFromPairBases) / double(territory) : 0;
    const double onTargetFraction = pfUqBasesAligned > 0 ? double(onTargetBases) / double(pfUqBasesAligned) : 0;
    double goal = 0;
    bool up = false;
    if (meanCoverage > 0) {
        // The goal is relative to present coverage: aiming at 30 with a mean of 15 and a fold-80
        // penalty of 2 asks for 4 times the unique pairs.
        goal = goalCoverage / meanCoverage * fold80BasePenalty;
        up = goal >= 1;
    }
    double multiplier = goal, step = 1, pairs = 0;
    bool found = false;
    for (int i = 0; i < 10000; ++i) {
        pairs = double(pfSelectedPairs) * multiplier;
        // Expected unique pairs after drawing that many from L molecules, relative to those seen
        // now. The divisor is not zero, since a positive library size needs unique pairs. The
        // yield levels off at L, so a goal beyond it uses up the iterations and ends as -1.
        const double unique = L * (1 - std::exp(-pairs / L)) / double(pfSelectedUniquePairs);
        if (std::fabs(unique - goal) <= 0.001 * goal) {
            found = true;
            break;
        }
        // Passing the goal reverses the direction and halves the step, so the search closes in on
        // it.
        if ((unique > goal && up) || (unique < goal && !up)) {
            step /= 2;
            up = !up;
        }
        multiplier += up ? step : -step;
    }
    if (!found) return -1;
    const double uniqueFraction = goal * double(pfSelectedUniquePairs) / pairs;
    // A goal of 0 matches at once with no pairs and is turned into -1 here.
    if (pairs <= 0 || !(uniqueFraction > 0) || onTargetFraction <= 0) return -1;
    // With 0.8 of the pairs unique, a fold-80 penalty of 2 and half the bases on target, this is
    // 1.25 * 2 * 2 = 5.
    return (1 / uniqueFraction) * fold80BasePenalty * (1 / onTargetFraction);
}

// computeMetrics comes first because the penalties use its fold-80 value, and the library size
// must precede them as their input.
void HsMetric::finish() {
    computeMetrics();
    const TargetTerritory& t = shared->territory;
    if (t.baitTerritory > 0) baitDesignEfficiency = double(t.targetTerritory) / double(t.baitTerritory);
    if (pfBases > 0) {
        pctUsableBasesOnBait = double(onBaitBases) / double(pfBases);
        pctUsableBasesOnTarget = double(onTargetBases) / double(pfBases);
    }
    hsLibrarySize = computeLibrarySize(pfSelectedPairs, pfSelectedUniquePairs);
    for (size_t k = 0; k < 6; ++k) hsPenalty[k] = computeCoveragePenalty(hsLibrarySize, kGoals[k]);
}

void HsMetric::getTitles(std::vector<std::string>& titles) const {
    titles.assign(2, "");
    // The columns must stay in the order in which getTextOutputs appends values. The closing tab
    // matches the tab written after each value.
    titles[0] =
        "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
        "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
        "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
        "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
        "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\t"
        "PCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
        "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
        "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
        "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
        "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t";
    titles[1] = "coverage\tcount\tbaseq_count";
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(2, {});
    const TargetTerritory& t = shared->territory;
    std::string row = t.baitSetName + "\t";
    auto i = [&](int64_t v) { row += formatText("%ld\t", long(v)); };
    auto r = [&](double v) { row += formatText("%g\t", v); };
    i(t.genomeSize);
    i(t.baitTerritory);
    i(t.targetTerritory);
    r(baitDesignEfficiency);
    i(totalReads);
    i(pfReads);
    i(pfUniqueReads);
    r(pctPfReads);
    r(pctPfUqReads);
    i(pfUqReadsAligned);
    r(pctPfUqReadsAligned);
    i(pfBasesAligned);
    i(pfUqBasesAligned);
    i(onBaitBases);
    i(nearBaitBases);
    i(offBaitBases);
    i(onTargetBases);
    r(pctSelectedBases);
    r(pctOffBait);
    r(onBaitVsSelected);
    r(meanBaitCoverage);
    r(meanTargetCoverage);
    r(pctUsableBasesOnBait);
    r(pctUsableBasesOnTarget);
    r(foldEnrichment);
    r(zeroCvgTargetsPct);
    r(excDupe);
    r(excMapq);
    r(excBaseq);
    r(excOverlap);
    r(excOffTarget);
    r(fold80BasePenalty);
    for (double v : pctTargetBases) r(v);
    i(hsLibrarySize);
    for (double v : hsPenalty) r(v);
    r(atDropout);
    r(gcDropout);
    lines[0].push_back(row);
    // Row k pairs two separate counts: target bases at depth k and on-target bases of quality k.
    // Rows past the quality table print 0 for the latter.
    const size_t n = std::min(size_t(options->coverageCap) + 1, cappedHistogram.size());
    for (size_t k = 0; k < n; ++k)
        lines[1].push_back(formatText("%zu\t%ld\t%ld", k, long(cappedHistogram[k]),
                                      long(k < baseQualCounts.size() ? baseQualCounts[k] : 0)));
}

// ------------------------------------------------------------- algo

HsMetricAlgo::HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    if (!setup(kOptions, argc, argv, "--targets_list targets --baits_list baits \\\n         hs_metrics.txt", false))
        return;
    if (targetsPath.empty() && baitsPath.empty())
        throw InvalidArgument(name + ": missing options --targets_list and --baits_list");
    // One list may stand in for the other; both empty was refused above, so both paths are set
    // from here on.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;

    // The lists are loaded against the reference's contigs: a target past
    // its contig's end is refused with its line.
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    targetList = std::make_unique<IntervalList>();
    baitList = std::make_unique<IntervalList>();
    loadList(targetsPath, *targetList, shared.targets, contigs);
    shared.loadedTargetCount = int64_t(targetList->targetCount);
    loadList(baitsPath, *baitList, shared.baits, contigs);
    shared.loadedBaitCount = int64_t(baitList->targetCount);
    if (targetList->checkContigs(contigs) < 1)
        throw RuntimeError(name + ": the contigs in target list don't match the reference");
    if (baitList->checkContigs(contigs) < 1)
        throw RuntimeError(name + ": the contigs in baits list don't match the reference");

    TargetTerritory& t = shared.territory;
    // Derives the set name from the bait path: /data/exome.v2.bed.gz loses .gz, then .bed, then
    // the directory, leaving exome.v2.
    std::string setName = baitsPath;
    // A gzip'd list names the same set as its text.
    if (setName.size() > 3 && setName.compare(setName.size() - 3, 3, ".gz") == 0) setName.resize(setName.size() - 3);
    const size_t dot = setName.rfind('.');
    if (dot != std::string::npos) setName.resize(dot);
    const size_t slash = setName.rfind('/');
    if (slash != std::string::npos) setName.erase(0, slash + 1);
    t.baitSetName = setName;
    for (const auto& c : shared.baits)
        for (const HsTarget& b : c.second) t.baitTerritory += int64_t(b.end) - int64_t(b.start);
    for (const auto& c : shared.targets)
        for (const HsTarget& b : c.second) t.targetTerritory += int64_t(b.end) - int64_t(b.start);
    for (const Contig& c : contigs) t.genomeSize += c.length;

    std::string bases;
    for (const auto& c : shared.targets) {
        std::vector<double>& gcs = t.gcByContig[c.first];
        // Runs parallel to the contig's targets by index, as computeMetrics expects. The neutral
        // 0.5 stays for targets that are empty or whose contig is not in the reference.
        gcs.assign(c.second.size(), 0.5);
        auto idx = contigIndex.find(c.first);
        if (idx == contigIndex.end()) continue;
        const Locus length = contigs[size_t(idx->second)].length;
        for (size_t k = 0; k < c.second.size(); ++k) {
            const Locus s = c.second[k].start, e = std::min(length, c.second[k].end);
            if (s >= e) continue;
            bases.assign(size_t(e - s), '\0');
            const int n = context->reference->fetch(c.first.c_str(), s, e, &bases[0]);
            if (n < 0)
                throw RuntimeError(name + ": cannot fetch the reference of targets in contig " + c.first);
            int64_t gc = 0;
            // Clearing bits 0x20 and 0x04 maps C, G, c and g to C in one comparison: g is 0x67 and
            // becomes 0x43.
            for (char b : bases) gc += (uint8_t(b) & ~0x24u) == 'C';
            gcs[k] = double(gc) / double(e - s);
        }
    }
    // Registered last, when the intervals, territories and GC values in shared are complete.
    addFactory(std::make_unique<SettingsMetricBuilder<HsMetric, HsMetricShared>>(shared));
}

void HsMetricAlgo::loadList(const std::string& path, IntervalList& list, HsTargetMap& map,
                            const std::vector<Contig>& contigs) {
    if (!list.load(path.c_str(), &contigs)) {
        // Tells a file that cannot be opened from one with bad content by the first 20 characters
        // of the message, so this text must match the one the list produces.
        if (list.firstError.compare(0, 20, "Failed to open file ") == 0)
            throw InvalidArgument(
                formatError(ERR_FMT("%s: cannot open interval list file %s\n"), name.c_str(), path.c_str()));
        throw InvalidArgument(name + ": invalid interval list file " + path + ": " + list.firstError);
    }
    // Must precede getTargetMap, since the cursor search needs sorted intervals and the territory
    // sums would count overlapping ones twice.
    list.sortAndMerge();
    if (!list.getTargetMap(map)) throw InvalidArgument(name + ": invalid interval list file " + path);
}

void HsMetricAlgo::parseOption(const char* option, const char* value) {
    if (!strcmp(option, "targets_list")) {
        targetsPath = value;
    } else if (!strcmp(option, "baits_list")) {
        baitsPath = value;
    } else if (!strcmp(option, "clip_overlapping_reads")) {
        if (!strcasecmp(value, "true"))
            shared.options.clipOverlappingReads = true;
        else if (!strcasecmp(value, "false"))
            shared.options.clipOverlappingReads = false;
        else
            throw InvalidArgument(name + ": clip_overlapping_reads possible values: {true, false} ");
    } else if (!strcmp(option, "min_map_qual")) {
        shared.options.minMapQual = metricsIntOption(name, option, value, INT_MIN, INT_MAX);
    } else if (!strcmp(option, "min_base_qual")) {
        shared.options.minBaseQual = metricsIntOption(name, option, value, INT_MIN, INT_MAX);
    } else if (!strcmp(option, "coverage_cap")) {
        // The counts are 16-bit: a larger cap would wrap.
        shared.options.coverageCap = int16_t(metricsIntOption(name, option, value, 1, 32767));
    } else {
        unknownOption('?');
    }
}

void HsMetricAlgo::unknownOption(int code) {
    // A code of 0 cannot be shown as a character, so a question mark takes its place.
    throw InvalidArgument(name + ": invalid option " + std::string(1, char(code ? code : '?')));
}

TemplateAlgoBuilder<HsMetricAlgo> hsMetricAlgoBuilder("HsMetricAlgo", "Metrics");
