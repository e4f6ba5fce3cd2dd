// The activity scan of the somatic haplotype callers TrevasinNovo and
// Trevasin: three pileup passes over each window (counts of every locus,
// the tumor LOD of the loci that pass the allele fraction, the normal's
// evidence at the loci that pass the LOD) feeding the activity and depth
// trackers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/onco/novo/VAzedu.h"
#include "base/math/FisherTest.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Every observation is scored as quality 30 (its real quality only decides
// whether it is used).
constexpr int kScanQual = 30;
// An aligned base directly beside an insertion, a deletion or a soft clip counts as alt even if it
// equals the reference. In a 10M2I10M read that is the tenth and the eleventh aligned base.
constexpr uint32_t kBoundaryTypes = Read::INS | Read::DEL | Read::SCL;

// Reads back the debug level that scanLoci stores one bit up in the locus flags: level 0x40 is
// kept there as 0x80.
int storedLevel(uint32_t flags) { return int((flags >> 1) & 0xffff); }

// One observation of the walk: base and quality, alt or reference. A
// deletion is 'D' of quality 30.
struct Observation {
    char base;
    int qual;
    bool alt;
};

// The walk window of a read over [begin, end): its aligned span, cut at the
// mate's end for a short fragment read through by the mate.
void readWindow(const Read& r, Locus begin, Locus end, Locus& from, Locus& to) {
    from = begin;
    to = end;
    const bool paired = (r.flag & BAM_FPAIRED) && !(r.flag & (BAM_FUNMAP | BAM_FMUNMAP));
    const bool opposite = bool(r.flag & BAM_FREVERSE) != bool(r.flag & BAM_FMREVERSE);
    // Only pairs with both mates mapped, on opposite strands and with a short fragment are cut.
    // All other reads keep the full window.
    if (r.isize == 0 || r.isize > 100 || !paired || !opposite) return;
    const int64_t size = std::abs(int64_t(r.isize));
    if (!(r.flag & BAM_FREVERSE)) {
        // A forward read is cut at the fragment's end: at position 1000 with a fragment size of 80
        // it is walked up to 1080 at most, so bases past the fragment are not counted.
        if (int64_t(r.mpos) + r.isize >= int64_t(r.pos)) to = Locus(std::min<int64_t>(to, int64_t(r.pos) + size));
    } else if (int64_t(r.end) > int64_t(r.mpos) + 1 && r.mpos >= 0) {
        // A reverse read is cut at the other side and starts no earlier than its mate. The sign
        // test on mpos comes before the conversion to Locus.
        from = std::max(from, Locus(r.mpos));
    }
}

// Calls visit(locus, observation, usable) for every locus of the read's
// aligned and deleted spans inside [begin, end) where pick(locus) holds;
// usable is false for a base at or below minBaseQual, or a deletion when
// minBaseQual is 30 or more. The cursor over loci starts at first.
template <class Pick, class Visit>
void walkRead(const Read& r, Locus begin, Locus end, const char* ref, int minBaseQual, Pick pick, Visit visit) {
    Locus from, to;
    readWindow(r, begin, end, from, to);
    if (from >= to) return;
    Read::AlignEvent ev;
    r.beginAlign(ev, from, to, int(Read::SNP | Read::DEL));
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    while (r.nextAlign(ev)) {
        if (ev.type == Read::DEL) {
            // pick runs for every locus in rising order, here and in the aligned spans. The
            // callers' pick moves a cursor that cannot go back, so this order must be kept.
            for (Locus l = ev.sloc; l < ev.eloc; ++l)
                if (pick(l)) visit(l, Observation{'D', kScanQual, true}, minBaseQual < kScanQual);
            continue;
        }
        for (Locus l = ev.sloc; l < ev.eloc; ++l) {
            if (!pick(l)) continue;
            const int off = ev.soff + int(l - ev.sloc);
            const char base = char(bases[off]);
            const int q = quals ? int(quals[off]) : 0;
            // ref starts at begin and not at the cut start from, so the index is taken from begin.
            bool alt = base != ref[l - begin];
            if (l == ev.sloc && (ev.prevType & kBoundaryTypes)) alt = true;
            if (l + 1 == ev.eloc && (ev.nextType & kBoundaryTypes)) alt = true;
            visit(l, Observation{base, q, alt}, q > minBaseQual);
        }
    }
}

void trace(const char* pass, const Read& r, const Observation& o, bool alt) {
    fprintf(stderr, "%s %s %d %c %d %c\n", pass, r.qname ? r.qname : "", int(r.mapq), o.base, o.qual,
            alt ? 'N' : 'R');
}

// Fills the prefix counts of a candidate list and closes it with end.
void finishStage(std::vector<Locus>& loci, std::vector<int32_t>& prefix, Locus begin, size_t n, Locus end) {
    // prefix[i] is the number of candidates before begin + i. For begin 100, n 5 and candidates
    // 101 and 103 it becomes 0, 0, 1, 1, 2, 2. The difference of two entries tells how many
    // candidates lie in a span, and the entry itself is the index of the first one at or after a
    // locus.
    prefix.assign(n + 1, 0);
    size_t j = 0;
    for (size_t i = 0; i < n; ++i) {
        while (j < loci.size() && loci[j] < begin + Locus(i)) ++j;
        prefix[i + 1] = prefix[i] + (j < loci.size() && loci[j] == begin + Locus(i) ? 1 : 0);
    }
    // The closing end lies beyond every locus that is walked, so the cursor loops in the pick
    // functions stop without a bounds check. Loops over the candidates must leave this last entry
    // out, hence their k + 1 < size().
    loci.push_back(end);
}

}  // namespace

int NovoSomaticAlgo::Engine::debugLevelFor(const char* contig, Locus begin, Locus end) const {
    return somaticDebugLocations.levelFor(contig, begin, end);
}

// A read without a read group is not a tumor read, so lociCalcSingleRead3 counts it with the
// normal's evidence.
bool NovoSomaticAlgo::Engine::isTumorRead(const Read& r) const {
    return r.rg && r.rg->sampleIndex == tumorSampleIndex;
}

// Scans one window: it clears the per-locus arrays, runs the passes in order, and hands activity
// and depth to the trackers. Each pass relies on the one before: the counts give the allele
// fraction, the fraction is needed for the tumor LOD, and only loci that pass the LOD are looked
// up in the normal. An empty window, or one without reference, returns before the trackers are
// touched.
void NovoSomaticAlgo::Engine::scanLoci(Locus begin, Locus end) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    static ProfileCounter* trackerCounter = getProfileCounter("tracker");
    if (begin >= end) return;
    const char* contig = context.shard.contig;
    int n = 0;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(end - begin));
        n = context.reference->fetch(contig, begin, end, refWindow.data());
        if (n < 1) return;
        refWindow.resize(size_t(n));
        refWindowStart = begin;
        refWindowEnd = begin + Locus(n);
    }
    // The reference can end before the requested end, so everything below uses e and N and not
    // end.
    const Locus e = begin + Locus(n);
    const size_t N = size_t(n);
    scanReads.clear();
    {
        ProfileTimer timer(fetchCounter);
        if (readCache) readCache->fetch(begin, e, scanReads);
        else if (context.reads) context.reads->fetch(begin, e, int(readFlagMask), scanReads);
    }
    locusStats.assign(N, LocusStats{});
    locusStatus.assign(N, 0);
    stage1Loci.clear();
    stage2Loci.clear();
    // One entry more than there are loci, because the prefix arrays are also read at the window's
    // end.
    stage1Prefix.assign(N + 1, 0);
    stage2Prefix.assign(N + 1, 0);
    hqsc.assign(N, 0.0);
    sccnt.assign(N, 0);
    sc.assign(N, 0);
    activity.assign(N, 0.0);
    intervalMask.assign(N, 0);
    depthValues.assign(N, 0);
    const int level = debugLevelFor(contig, begin, e);
    // Bit 0x40 turns on the per-locus summary and 0x80 the trace of single observations. The level
    // is looked up for each locus only when the whole window has one of them.
    if (level & 0xc0)
        for (size_t i = 0; i < N; ++i)
            locusStats[i].flags = uint32_t(debugLevelFor(contig, begin + Locus(i), begin + Locus(i) + 1) & 0xffff) << 1;
    // Without reads all of this is skipped. Every status is then still 0, but activity stays 0 as
    // well, so such a window is inactive apart from given alleles.
    if (!scanReads.empty()) {
        ProfileTimer timer(calcCounter);
        lociCalcSingleRead1(begin, e, scanReads);
        lociCalcTumorAF(begin, e);
        lociCalcSingleRead2(begin, e, scanReads);
        lociCalcTumorLOD(begin, e);
        // With this flag set the normal is not looked at, and a locus that passes the tumor LOD
        // stays active.
        if (!(flags & TNB_IGNORE_NORMAL_LOD_LOC)) {
            lociCalcSingleRead3(begin, e, scanReads);
            lociCheckNormal(begin);
        }
        // Only loci of the run's intervals up to the shard's own can be active.
        for (auto t = targets.rbegin(); t != targets.rend() && t->end > begin; ++t)
            for (Locus l = std::max(t->start, begin); l < std::min(t->end, e); ++l) intervalMask[l - begin] = 1;
        for (size_t i = 0; i < N; ++i) {
            // Status 0 means that no check has rejected the locus. It must also lie inside a
            // target.
            if (intervalMask[i] && locusStatus[i] == 0) {
                activity[i] = 1.0;
                // The mean must be above 6 and is then cut to a whole number: 6.8 gives 6, while
                // exactly 6.0 leaves sc at 0.
                if (softClipSpans && hqsc[i] > 6) sc[i] = int32_t(hqsc[i]);
            }
            // This depth counts tumor reads at every locus, but normal reads only at loci that
            // reached the third pass.
            depthValues[i] = locusStats[i].depth;
        }
        if (level & 0x40) {
            for (size_t i = 0; i < N; ++i) {
                const LocusStats& s = locusStats[i];
                const int32_t st = locusStatus[i];
                // Loci with one of these status bits are not listed. Those stopped by the LOD or
                // by the normal are listed up to the values that stopped them.
                if (!(storedLevel(s.flags) & 0x40) || !intervalMask[i] || (st & 0x0b)) continue;
                const unsigned long at = (unsigned long)(begin + Locus(i)) + 1;
                if (softClipSpans)
                    fprintf(stderr,
                            "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f "
                            "hqsc=%f sccnt=%d sc=%d\n",
                            contig, at, s.tumorRefCnt, s.tumorAltCnt, s.tumorf, s.tumorVarLL, s.tumorRefLL,
                            s.tumorLOD, hqsc[i], sccnt[i], sc[i]);
                else
                    fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                            contig, at, s.tumorRefCnt, s.tumorAltCnt, s.tumorf, s.tumorVarLL, s.tumorRefLL,
                            s.tumorLOD);
                if (st & novo::LOCUS_LOW_TLOD) continue;
                fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig,
                        at, s.normalRefCnt, s.normalAltCnt, s.normalRefLL, s.normalHetLL, s.normalLOD);
                if (st & novo::LOCUS_NORMAL_VETO) continue;
                if (s.flags & novo::LOCUS_NORMAL_SEEN)
                    fprintf(stderr, "Locus %s:%lu is active after check normal.\n", contig, at);
                else
                    fprintf(stderr, "Locus %s:%lu is active without normal.\n", contig, at);
            }
        }
    }
    // Given alleles are active whatever the reads, the intervals and the
    // checks say.
    if (given) {
        given->prefetch(windowBegin, e);
        givenEvents.clear();
        given->fetchSites(begin, e, givenEvents);
        for (const VCFCache::Event* ev : givenEvents) {
            // The position is used as an index into the window's arrays below, so sites outside
            // the window are dropped first.
            if (ev->pos < begin || ev->pos >= e) continue;
            if (!ev->passing()) {
                ++vcAlgo.givenFiltered;
                continue;
            }
            // Overrides whatever the passes left for this locus: fully active, and with no soft
            // clip span.
            activity[ev->pos - begin] = 1.0;
            sc[ev->pos - begin] = 0;
        }
    }
    ProfileTimer timer(trackerCounter);
    tracker.addProbs(int(begin), e, activity.data(), sc.data());
    depthTracker.setDepth(begin, e, depthValues.data());
}

// First pass, tumor reads only: depth, ref and alt counts, and the soft clip mean. It does its own
// walk because it needs the neighbouring event types as well, but it follows the same rules as
// walkRead. A change to what counts as alt or usable has to be made in both, or the counts and the
// likelihoods of the second pass no longer describe the same observations.
void NovoSomaticAlgo::Engine::lociCalcSingleRead1(Locus begin, Locus end, const std::list<Read*>& reads) {
    const char* ref = refWindow.data();
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (!isTumorRead(r) || int(r.mapq) < fg.minMapQual) continue;
        int lead = 0, trail = 0;
        if (softClipSpans) r.countClippedQualBases(lead, trail, uint8_t(std::min(std::max(min_base_qual, 0), 255)));
        Locus from, to;
        readWindow(r, begin, end, from, to);
        if (from >= to) continue;
        Read::AlignEvent ev;
        r.beginAlign(ev, from, to, int(Read::SNP | Read::DEL));
        const uint8_t* bases = r.getBases();
        const uint8_t* quals = r.getQuals();
        // Updates a running mean without keeping the single values. Counts of 4 and then 10 give
        // 4, then 4 + (10 - 4) / 2 = 7. sccnt has to be raised first, as it is the divisor.
        auto fold = [&](size_t i, int count) {
            sccnt[i] += 1;
            hqsc[i] += (count - hqsc[i]) / sccnt[i];
        };
        while (r.nextAlign(ev)) {
            for (Locus l = ev.sloc; l < ev.eloc; ++l) {
                const size_t i = l - begin;
                LocusStats& s = locusStats[i];
                // Counted before the quality test, so depth includes bases that the ref and alt
                // counts leave out.
                s.depth += 1;
                Observation o{'D', kScanQual, true};
                bool usable = min_base_qual < kScanQual;
                bool first = false, last = false;
                if (ev.type != Read::DEL) {
                    const int off = ev.soff + int(l - ev.sloc);
                    o.base = char(bases[off]);
                    o.qual = quals ? int(quals[off]) : 0;
                    usable = o.qual > min_base_qual;
                    first = l == ev.sloc && (ev.prevType & kBoundaryTypes);
                    last = l + 1 == ev.eloc && (ev.nextType & kBoundaryTypes);
                    o.alt = o.base != ref[i] || first || last;
                }
                if (!usable) continue;
                if (storedLevel(s.flags) & 0x80) trace("lociCalcSingleRead1", r, o, o.alt);
                if (!o.alt) {
                    s.tumorRefCnt += 1;
                    continue;
                }
                s.tumorAltCnt += 1;
                // The soft clip statistics are taken only from aligned bases that are usable and
                // sit at the edge of the clip.
                if (!softClipSpans || ev.type == Read::DEL) continue;
                // The test is for a soft clip alone, not for all boundary types. If a single
                // aligned base has clips on both sides, only the leading one is counted.
                if (l == ev.sloc && ev.prevType == Read::SCL) fold(i, lead);
                else if (l + 1 == ev.eloc && ev.nextType == Read::SCL) fold(i, trail);
            }
        }
    }
}

// Gives each locus either a reject status or a place in stage1Loci. The test for zero counts comes
// before the division. With 38 reference and 2 alt observations tumorf is 0.05, and a locus
// exactly at the minimum fraction passes.
void NovoSomaticAlgo::Engine::lociCalcTumorAF(Locus begin, Locus end) {
    const size_t n = end - begin;
    for (size_t i = 0; i < n; ++i) {
        LocusStats& s = locusStats[i];
        if (baseIndexTable[uint8_t(refWindow[i])] == 4) {
            locusStatus[i] = novo::LOCUS_BAD_REF;
        } else if (s.tumorRefCnt + s.tumorAltCnt == 0) {
            locusStatus[i] = novo::LOCUS_NO_TUMOR;
        } else {
            s.tumorf = double(s.tumorAltCnt) / double(s.tumorRefCnt + s.tumorAltCnt);
            if (s.tumorf < double(min_tumor_allele_frac)) locusStatus[i] = novo::LOCUS_LOW_AF;
            else stage1Loci.push_back(begin + Locus(i));
        }
    }
    finishStage(stage1Loci, stage1Prefix, begin, n, end);
}

// Second pass: adds up the tumor likelihoods at the candidate loci, with the fraction that
// lociCalcTumorAF has fixed. The read filter is the same as in the first pass, so both work on the
// same reads.
void NovoSomaticAlgo::Engine::lociCalcSingleRead2(Locus begin, Locus end, const std::list<Read*>& reads) {
    const double* q = qualErrorTable[kScanQual];
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (!isTumorRead(r) || int(r.mapq) < fg.minMapQual) continue;
        // The inner max keeps hi from falling below lo for a read that ends before the window, so
        // the prefix index cannot go negative.
        const Locus lo = std::max(begin, r.pos), hi = std::min(end, std::max(r.end, lo));
        if (stage1Prefix[hi - begin] == stage1Prefix[lo - begin]) continue;
        // Starts the cursor at the first candidate the read can reach. In the example at
        // finishStage, a read from 102 on starts at index 1, which is locus 103.
        size_t j = size_t(stage1Prefix[lo - begin]);
        auto pick = [&](Locus l) {
            while (stage1Loci[j] < l) ++j;
            return stage1Loci[j] == l;
        };
        walkRead(r, begin, end, refWindow.data(), min_base_qual, pick, [&](Locus l, const Observation& o, bool usable) {
            if (!usable) return;
            LocusStats& s = locusStats[l - begin];
            const double f = s.tumorf;
            if (o.alt) {
                if (storedLevel(s.flags) & 0x80) trace("lociCalcSingleRead2", r, o, true);
                // The variant model mixes two error terms by the allele fraction f. Entries 3, 4
                // and 5 are plain probabilities, mixed before log10 is taken, while entries 0 and
                // 2 are added directly and so are already logarithms. The two kinds must not be
                // swapped.
                s.tumorVarLL += std::log10(f * q[3] + (1 - f) * q[4]);
                s.tumorRefLL += q[2];
            } else {
                s.tumorVarLL += std::log10(f * q[5] + (1 - f) * q[3]);
                s.tumorRefLL += q[0];
            }
        });
    }
}

void NovoSomaticAlgo::Engine::lociCalcTumorLOD(Locus begin, Locus end) {
    for (size_t k = 0; k + 1 < stage1Loci.size(); ++k) {
        const size_t i = stage1Loci[k] - begin;
        if (locusStatus[i] != 0) continue;
        LocusStats& s = locusStats[i];
        // Both sums are log10 values, so a difference of 3 means the variant model is 1000 times
        // more likely than the reference model.
        s.tumorLOD = s.tumorVarLL - s.tumorRefLL;
        // The limit itself does not pass: a LOD equal to min_init_tumor_lod gets the low LOD
        // status.
        if (s.tumorLOD > double(min_init_tumor_lod)) stage2Loci.push_back(stage1Loci[k]);
        else locusStatus[i] = novo::LOCUS_LOW_TLOD;
    }
    finishStage(stage2Loci, stage2Prefix, begin, end - begin, end);
}

// Third pass: collects the normal's evidence at the loci in stage2Loci. Unlike the tumor passes it
// applies no mapping quality filter, so normal reads below fg.minMapQual count here too.
void NovoSomaticAlgo::Engine::lociCalcSingleRead3(Locus begin, Locus end, const std::list<Read*>& reads) {
    const double* q = qualErrorTable[kScanQual];
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (isTumorRead(r)) continue;
        const Locus lo = std::max(begin, r.pos), hi = std::min(end, std::max(r.end, lo));
        if (stage2Prefix[hi - begin] == stage2Prefix[lo - begin]) continue;
        size_t j = size_t(stage2Prefix[lo - begin]);
        auto pick = [&](Locus l) {
            while (stage2Loci[j] < l) ++j;
            return stage2Loci[j] == l;
        };
        walkRead(r, begin, end, refWindow.data(), min_base_qual, pick, [&](Locus l, const Observation& o, bool usable) {
            LocusStats& s = locusStats[l - begin];
            // The flag and the depth are set before the quality test, so a locus covered only by
            // low quality normal bases still counts as seen.
            s.flags |= novo::LOCUS_NORMAL_SEEN;
            s.depth += 1;
            if (!usable) return;
            if (o.alt) {
                if (storedLevel(s.flags) & 0x80) trace("lociCalcSingleRead3", r, o, true);
                s.normalAltCnt += 1;
                // The same table entries serve every observation, since all are scored with one
                // quality. Here they are added as logarithms, for a reference and a heterozygous
                // model.
                s.normalRefLL += q[2];
                s.normalHetLL += q[6];
            } else {
                s.normalRefCnt += 1;
                s.normalRefLL += q[0];
                s.normalHetLL += q[1];
            }
        });
    }
}

void NovoSomaticAlgo::Engine::lociCheckNormal(Locus begin) {
    // Trevasin's rule has no threshold of its own: the alt count alone.
    const double threshold = softClipSpans ? max_fisher_pv_active : 0.0;
    // Without a named normal sample no locus is vetoed, whatever evidence the third pass has
    // collected.
    const bool hasNormal = !owner->normalSample_.empty();
    static const int kTargetSize = 2000;
    for (size_t k = 0; k + 1 < stage2Loci.size(); ++k) {
        const size_t i = stage2Loci[k] - begin;
        if (locusStatus[i] != 0) continue;
        LocusStats& s = locusStats[i];
        double p = 0;
        // Outside this range no test is run and p stays 0. A threshold of 0 then lets the alt
        // count decide alone, while one of 1 or more means the alt count never vetoes and only the
        // LOD can.
        if (threshold > 0 && threshold < 1) {
            Table2x2 t;
            // The rows are reference and alt, the columns tumor and normal. A large p means the
            // two samples do not clearly differ in their alt share.
            t.a = s.tumorRefCnt;
            t.b = s.normalRefCnt;
            t.c = s.tumorAltCnt;
            t.d = s.normalAltCnt;
            p = fisherExactTest(&kTargetSize, t, true);
        }
        // The sign is turned compared with the tumor LOD: here a high value speaks for the
        // reference. Sums of -2 for the reference and -6 for the heterozygous model give 4.
        s.normalLOD = s.normalRefLL - s.normalHetLL;
        // A locus that no normal read covers is kept. One seen only through unusable bases has a
        // LOD of 0 and is vetoed if min_normalLOD_active is 0 or more.
        if (hasNormal && (s.flags & novo::LOCUS_NORMAL_SEEN) &&
            (s.normalLOD <= min_normalLOD_active || (s.normalAltCnt >= max_normalAlt_active && p >= threshold)))
            locusStatus[i] = novo::LOCUS_NORMAL_VETO;
    }
}
