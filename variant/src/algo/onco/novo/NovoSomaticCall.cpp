// Site calling of the somatic haplotype caller TrevasinNovo: per site the
// alternates that pass the tumor/normal gate become records with their
// statistics, annotations and filters; the region's records are then
// pruned (synthetic modes), given their Fisher p-values, event counts and
// distances and FILTER, phased and written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/NovoPhaser.h"
#include "algo/onco/hapsomatic/SomaticSiteAlleles.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/math/FisherTest.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"

namespace {

constexpr double kLowest = -1.7976931348623157e308;
// Tables of more reads are scaled down before the Fisher test.
const int kFisherTarget = 2000;

// The first row holds the full depths and the second the alternate counts: depths 50 and 40 with
// 10 and 0 alternates give 50, 40, 10, 0. Negative counts are raised to zero.
double fisherPValue(int tumor, int normal, int tumorAlt, int normalAlt) {
    Table2x2 t;
    t.a = std::max(tumor, 0);
    t.b = std::max(normal, 0);
    t.c = std::max(tumorAlt, 0);
    t.d = std::max(normalAlt, 0);
    return fisherExactTest(&kFisherTarget, t, true);
}

// Turns depth times allele fraction back into a whole read count: 10 * 0.25 = 2.5 becomes 3.
int roundHalfAway(double x) { return int(std::lround(x)); }

// These exact spellings select the X thresholds in finishRegion; another contig name falls under
// the general ones.
bool isXContig(const char* c) {
    return !std::strcmp(c, "X") || !std::strcmp(c, "x") || !std::strcmp(c, "chrX") || !std::strcmp(c, "chrx");
}

}  // namespace

// Appends to regionRecords and returns a reference to the new element, to be used before another
// record is added. The caller must append to regionStats as well, because finishRegion pairs the
// two by index.
VariantContext& NovoSomaticAlgo::Engine::startRecord(const Interval& region, Locus pos, const RegionVariant& ev,
                                                     int maxRefLen, const AreaInfo& tumorArea,
                                                     const AreaInfo& normalArea) {
    regionRecords.emplace_back();
    VariantContext& rec = regionRecords.back();
    rec.chrom = region.contig;
    rec.pos = int32_t(pos);
    // The end is exclusive: a reference allele of 3 bases at 100 ends at 103.
    rec.end = int32_t(pos) + ev.ref.length;
    if (ann_entropy) {
        rec.addFormatf(owner->tumorSample(), "HENTROPY", "%0.3f", tumorArea.entropy);
        if (normalSampleIndex != -1) rec.addFormatf(owner->normalSample(), "HENTROPY", "%0.3f", normalArea.entropy);
    }
    // The tag is the number of trailing bases to take off both alleles, which were brought to the
    // site's longest reference. With maxRefLen 5, tag 3 and an alternate of 4 bases, the record
    // gets 2 reference bases and 1 alternate base.
    const int e = ev.alt.tag;
    if (e != 0) {
        // The bases come straight from refWindow, so pos must lie inside the window with the
        // shortened length still available after it.
        rec.ref = Allele(refWindow.data() + (pos - Locus(refWindowStart)), maxRefLen - e);
        rec.alts.emplace_back(ev.alt.bases, ev.alt.length - e);
    } else {
        rec.ref = Allele(ev.ref.bases, ev.ref.length);
        rec.alts.emplace_back(ev.alt.bases, ev.alt.length);
    }
    return rec;
}

void NovoSomaticAlgo::Engine::writeRegionRecord(VariantContext& rec) {
    // The range is half-open, so a record exactly at the shard end is not written here. It has
    // still counted towards the event count and distances of its region.
    if (Locus(rec.pos) < shardBegin || Locus(rec.pos) >= context.shard.end) return;
    writeCalledRecord(rec, refWindowStart, refWindowEnd, &refWindow);
}

void NovoSomaticAlgo::Engine::traceSiteReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus) {
    // One column is added for the reference, so row r of readLikelihoods starts at r * A.
    const size_t A = siteAlleles.size() + 1;
    auto line = [&](size_t r) {
        const ReadClip& c = clips[r];
        appendFormat(debugText, "%s\t%u\t%d\t%s\t%c", c.read->qname ? c.read->qname : "", c.sloc + 1,
                     c.eoff - c.soff, c.read->getCigarString().c_str(), isNormalClip(c) ? 'N' : 'T');
    };
    debugText += "recover filtered reads\n";
    for (size_t r = 0; r < clips.size(); ++r)
        if ((clipstatus[r] & novo::CLIP_ALLELE_COVER) && !(clipstatus[r] & novo::CLIP_PASS_BASE_FILTER)) {
            line(r);
            debugText += '\n';
        }
    debugText += "annotation read likelihoods per allele\n";
    // The first pass prints the reads that are not tumor, the second the tumor reads.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!(clipstatus[r] & novo::CLIP_ALLELE_ANNOTATE) || isTumorClip(clips[r]) != (pass == 1)) continue;
            line(r);
            for (size_t a = 0; a < A; ++a) appendFormat(debugText, "\t%f", readLikelihoods[r * A + a]);
            debugText += '\n';
        }
}

// Each site passes through a chain of clipstatus bits: cover, downsampling, overlap, then
// annotation. The read statistics of one stage depend on the bits of the stage before, so the
// steps cannot be swapped. Records and their CallStats collect over the region and are handed to
// finishRegion, since filters there need the neighbouring records.
void TrevasinNovo::Engine::call_region(const Interval& active, const Haplotype& reference,
                                       const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                                       const std::vector<PHMMAllele>& alleles, const AreaInfo& tumorArea,
                                       const AreaInfo& normalArea, int debug, const std::vector<int>& mates,
                                       std::vector<double>& likelihoods, RegionVarMap& vars,
                                       std::vector<int>& clipstatus, int& phaseSpan) {
    (void)reference, (void)reads;
    const bool trace = debug & 0x100;
    const bool hasNormal = normalSampleIndex != -1;
    const bool givenOpen = given != nullptr;
    const bool synMode = full.syndbgmode >= 1 && full.syndbgmode <= 4;
    const size_t H = alleles.size();
    const std::string& tumorName = owner->tumorSample();
    const std::string& normalName = owner->normalSample();
    regionRecords.clear();
    regionStats.clear();

    // The buffer is sized for the whole region up front, because cursor points into it during the
    // loop and would dangle if it grew.
    alleleBuffer.assign(alleleBufferSize(active.start, active.end, vars), 0);
    std::vector<int32_t> selected(H, 0);
    std::unique_ptr<BuggyTNPhaser> phaser;
    if (phasing) {
        // The selection is filled before the phaser is built, and the phaser receives pointers to
        // it and to regionRecords, so both must outlive it.
        selectSupportedHaplotypes(clips.size(), H, likelihoods.data(), selected, prune_factor);
        phaser.reset(new BuggyTNPhaser(H, &regionRecords, &selected));
    }
    hapMarks.assign(H, false);
    std::vector<int> siteMates(mates);
    TNInfo A, B;
    std::vector<int32_t> hc, lc;

    char* cursor = alleleBuffer.data();
    // vars may hold events outside the active interval; only sites starting in the half-open range
    // from start to end are called.
    for (auto it = vars.lower_bound(active.start); it != vars.end() && it->first < active.end; ++it) {
        const Locus p = it->first;
        const PHMMAllele* siteRef = nullptr;
        int maxRefLen = 0;
        // With given alleles a refused site still goes on, so siteRef may remain null and the
        // allele list may be empty further down.
        if (!startSite(int(p), clips, H, it->second, debug, cursor, mates, clipstatus, likelihoods, siteRef,
                       maxRefLen) &&
            !givenOpen)
            continue;
        applyContaminationDownsampling(clips, siteAlleleTexts, trace, clipstatus);
        if (synMode) {
            // Every downsampled read joins the LOWMQ set, but mapping quality decides on the
            // stricter one. With a minimum of 20, a read of quality 5 counts in B and not in A.
            for (size_t r = 0; r < clips.size(); ++r) {
                if (!(clipstatus[r] & novo::CLIP_ALLELE_PASS_DOWNSAMPLE)) continue;
                clipstatus[r] |= novo::CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
                if (int(clips[r].read->mapq) >= fg.minMapQual) clipstatus[r] |= novo::CLIP_ALLELE_PASS_OVERLAP;
            }
        } else if (keep_overlap) {
            // Both mates of an overlapping pair may count here, so the downsampled reads are taken
            // over as they are.
            for (size_t r = 0; r < clips.size(); ++r)
                if (clipstatus[r] & novo::CLIP_ALLELE_PASS_DOWNSAMPLE) clipstatus[r] |= novo::CLIP_ALLELE_PASS_OVERLAP;
        } else {
            // The overlap step receives the mate list as changeable, so it starts again from the
            // region's list and no change carries over from the previous site.
            siteMates = mates;
            call_region_removeOverlap(p, clips, debug, siteMates, clipstatus);
        }
        const size_t n = siteAlleles.size();
        if (n == 0) continue;
        // A holds the statistics of the main read set and B those of the LOWMQ set; values from B
        // reach the record in synMode alone.
        A.reset(n);
        B.reset(n);
        if (trace) debugText += "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n";
        calcTNInfo(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP, A, false, trace);
        if (trace) debugText += "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n";
        calcTNInfo(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP_LOWMQ, B, false, trace);

        // Without a normal sample the threshold stays at the lowest double, and the germline
        // filter and the QUAL term that depend on it are skipped.
        double T = kLowest;
        bool atRisk = false;
        if (hasNormal) {
            atRisk = isGermlineAtRisk(p, trace);
            T = atRisk ? double(min_dbsnp_normal_lod) : min_normal_lod;
        }
        if (trace) appendFormat(debugText, "NORMAL_LOD_THRESHOLD %.6f\n", T);
        // In normalLOD index 0 belongs to the reference, so alternate i is at i + 1, while
        // tumorLOD starts with the first alternate. A is captured by reference, so the same gate
        // gives new answers once A has been recalculated.
        auto gate = [&](size_t i) {
            if (givenOpen) return true;
            return A.tumorLOD[i] >= double(min_init_tumor_lod) && (!hasNormal || A.normalLOD[i + 1] >= min_init_normal_lod);
        };
        int numPass = 0, callIdx = -1;
        for (size_t i = 0; i < n; ++i) {
            if (gate(i)) {
                ++numPass;
                callIdx = int(i);
            } else {
                // A failed alternate is marked by zero length and not erased, so that index i
                // still fits siteEvents and the arrays in A and B.
                siteAlleles[i].length = 0;
            }
        }
        if (trace) appendFormat(debugText, "numPass %d call_alt_idx %d\n", numPass, callIdx);
        if (numPass == 0) continue;
        // With two or more passing alternates the LODs are calculated again in the triallelic mode
        // and the gate is repeated. The length test keeps out an alternate dropped in the first
        // round. If 0 and 2 passed before and 2 fails now, numPass falls to 1.
        if (numPass >= 2) {
            A.reset(n);
            B.reset(n);
            if (trace) debugText += "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP at triallelic sites:\n";
            calcTNInfo(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP, A, true, trace);
            if (trace) debugText += "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ at triallelic sites:\n";
            calcTNInfo(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP_LOWMQ, B, true, trace);
            numPass = 0;
            callIdx = -1;
            for (size_t i = 0; i < n; ++i) {
                if (gate(i) && siteAlleles[i].length != 0) {
                    ++numPass;
                    callIdx = int(i);
                } else {
                    siteAlleles[i].length = 0;
                }
            }
            if (trace) appendFormat(debugText, "Recalc at triallelic sites, numPass %d call_alt_idx %d\n", numPass, callIdx);
        }
        if (trace) traceSiteReads(clips, clipstatus);
        // The count after the second round decides, so a site reduced to one alternate is not
        // marked triallelic.
        const bool multi = numPass > 1;
        const Allele siteRefAllele = siteRef ? Allele(siteRef->bases, siteRef->length) : Allele();
        for (size_t i = 0; i < n; ++i) {
            if (!gate(i)) continue;
            if (trace) debugText += "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n";
            // Slots 0 and 6 of the result give the tumor's ALTHC and DPHC, slots 4 and 8 those of
            // the normal. Slot 2 over slot 7 is the normal's alternate fraction.
            calcAltRefCnt(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP, A, int(i), hc, trace, multi);
            // Nine zeros keep the LOWMQ counts of an earlier alternate from being carried over.
            lc.assign(9, 0);
            if (synMode) {
                if (trace) debugText += "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n";
                calcAltRefCnt(clips, clipstatus, novo::CLIP_ALLELE_PASS_OVERLAP_LOWMQ, A, int(i), lc, trace, multi);
            }
            // This comes before the record is started; leaving after startRecord would put
            // regionRecords and regionStats out of step.
            if (A.tumorRefCnt[i] + A.tumorAltCnt[i] == 0 && !givenOpen) continue;
            const RegionVariant& ev = *siteEvents[i];
            VariantContext& rec = startRecord(active, p, ev, maxRefLen, tumorArea, normalArea);
            regionStats.emplace_back();
            CallStats& cs = regionStats.back();
            cs.tlod = A.tumorLOD[i];
            cs.nlod = A.normalLOD[i + 1];
            cs.nlodMargin = cs.nlod - T;
            // The name goes into the statistics first, since the phaser call at the end of the
            // loop looks for it there.
            if (hasNormal && cs.nlod < T) cs.filters.insert("germline_risk");
            if (multi) {
                cs.filters.insert("triallelic_site");
                // The record gets this name directly as well, so it survives when finishRegion
                // clears the filters of the statistics in the pruning modes.
                rec.filters.insert("triallelic_site");
            }
            rec.addFormatf(tumorName, "GT", "%s", "0/1");
            // Entry 0 of siteAlleleHaps belongs to the reference. An alternate beyond the end of
            // the list is reported with 0 haplotypes.
            rec.addInfo("HCNT", int(i + 1 < siteAlleleHaps.size() ? siteAlleleHaps[i + 1].size() : 0));
            rec.addInfo("NLOD", cs.nlod);
            cs.nlodf = A.normalLODF[i];
            rec.addInfo("NLODF", cs.nlodf);
            rec.addInfo("TLOD", cs.tlod);
            if (synMode) {
                cs.tlodLowmq = B.tumorLOD[i];
                rec.addInfo("TLODLOWMQ", cs.tlodLowmq);
                cs.nlodLowmq = B.normalLOD[i + 1];
                rec.addInfo("NLODLOWMQ", cs.nlodLowmq);
                cs.nlodfLowmq = B.normalLODF[i];
                rec.addInfo("NLODFLOWMQ", cs.nlodfLowmq);
            }
            cs.af = A.af[i];
            // A nonzero tumor_afdp takes precedence; otherwise 12 reference and 3 alternate reads
            // give a depth of 15.
            cs.tumorDepth = A.tumor_afdp ? A.tumor_afdp : A.tumorRefCnt[i] + A.tumorAltCnt[i];
            cs.tumorAltHc = hc[0];
            rec.addFormatf(tumorName, "ALTHC", "%d", hc[0]);
            rec.addFormatf(tumorName, "DPHC", "%d", hc[6]);
            if (synMode) {
                cs.afLowmq = B.af[i];
                cs.tumorDepthLowmq = B.tumor_afdp ? B.tumor_afdp : B.tumorRefCnt[i] + B.tumorAltCnt[i];
                cs.tumorAltHcLowmq = lc[0];
                rec.addFormatf(tumorName, "AFLOWMQ", "%0.3f", cs.afLowmq);
                rec.addFormatf(tumorName, "AFDPLOWMQ", "%d", cs.tumorDepthLowmq);
                rec.addFormatf(tumorName, "ALTHCLOWMQ", "%d", lc[0]);
                rec.addFormatf(tumorName, "DPHCLOWMQ", "%d", lc[6]);
            }
            // The annotation bit is set afresh for each alternate. Covering reads that failed the
            // base filter are let in, whereas those that passed it but fit no haplotype well are
            // left out.
            for (size_t r = 0; r < clips.size(); ++r) {
                clipstatus[r] &= ~novo::CLIP_ALLELE_ANNOTATE;
                const int s = clipstatus[r];
                if (!(s & novo::CLIP_ALLELE_COVER)) continue;
                const bool base = s & novo::CLIP_PASS_BASE_FILTER;
                if (base && !(s & novo::CLIP_PASS_LIKELIHOOD)) continue;
                const Read& read = *clips[r].read;
                // The unclipped span must overlap the site's reference bases. At p = 100 with
                // maxRefLen 3, a read ending at 100 or starting at 103 is out, and one starting at
                // 102 is in.
                if (Locus(read.unclippedEnd()) > p && Locus(read.unclippedStart()) < p + Locus(maxRefLen))
                    clipstatus[r] |= novo::CLIP_ALLELE_ANNOTATE;
            }
            // A normal without depth gets fraction 0, which avoids the division.
            cs.normalAf = hc[7] < 1 ? 0 : double(hc[2]) / hc[7];
            if (hasNormal) {
                cs.germlineAtRisk = atRisk;
                rec.addFormatf(normalName, "GT", "%s", "0/0");
                cs.normalDepth = hc[7];
                cs.normalAltHc = hc[4];
                rec.addFormatf(normalName, "ALTHC", "%d", hc[4]);
                rec.addFormatf(normalName, "DPHC", "%d", hc[8]);
                if (synMode) {
                    cs.normalAfLowmq = lc[7] < 1 ? 0 : double(lc[2]) / lc[7];
                    cs.normalDepthLowmq = lc[7];
                    cs.normalAltHcLowmq = lc[4];
                    rec.addFormatf(normalName, "AFLOWMQ", "%0.3f", cs.normalAfLowmq);
                    rec.addFormatf(normalName, "AFDPLOWMQ", "%d", lc[7]);
                    rec.addFormatf(normalName, "ALTHCLOWMQ", "%d", lc[4]);
                    rec.addFormatf(normalName, "DPHCLOWMQ", "%d", lc[8]);
                }
                cs.normalAltCnt = hc[2];
            }
            // The annotation bits must be final by now. The call also fills cs.repeat, which the
            // quality sum and the repeat filter below read.
            annotateSite(p, siteRefAllele, clips, clipstatus, A.besti, A.bestj, int(i), rec, cs.repeat);
            cs.normalAltQsum = cs.repeat.normalAltQualSum;
            cs.tlodMargin = cs.tlod - double(min_tumor_lod);
            // The gate used min_init_tumor_lod, so a record can get this far and still fall short
            // of min_tumor_lod; it is kept with a filter name.
            if (cs.tlod < double(min_tumor_lod)) cs.filters.insert("t_lod_fstar");
            if (cs.af < filter_t_alt_frac) cs.filters.insert("low_t_alt_frac");
            if (!detect_pon) {
                if (inPanelOfNormals(p)) cs.filters.insert("panel_of_normals");
                // Either the count or the fraction of alternates in the normal is enough, but
                // their quality sum must also exceed its limit.
                if (hasNormal && (cs.normalAltCnt >= max_normal_alt_cnt || cs.normalAf >= max_normal_alt_frac) &&
                    cs.normalAltQsum > max_normal_alt_qsum)
                    cs.filters.insert("alt_allele_in_normal");
                // Applies to repeat units of two or more bases when exactly one copy is lost, such
                // as 8 copies in the reference and 7 in the alternate.
                if ((flags & TNB_FILTER_STR_CONTRACTION) && cs.repeat.repeatUnitLength > 1 &&
                    cs.repeat.refRepeatCount - cs.repeat.altRepeatCount == 1)
                    cs.filters.insert("str_contraction");
            }
            annotateDbsnpId(p, rec, siteRefAllele, siteAlleles[i]);
            // The margins become error odds and then a Phred value. A tumor margin of 2 gives 0.01
            // / 1.01, a QUAL of about 20.04. A normal margin of 1 adds odds of 0.1, so 0.11 / 1.11
            // lowers it to about 10.04.
            const double pt = std::pow(10.0, -cs.tlodMargin);
            double q = pt / (pt + 1);
            if (hasNormal) {
                const double pn = std::pow(10.0, -cs.nlodMargin);
                q = (pt + pn) / (pt + 1 + pn);
            }
            // Very large margins underflow to q = 0, whose logarithm is infinite; the linear form
            // then gives 4000 for a margin of 400.
            rec.qual = q != 0 ? -10 * std::log10(q) : 10 * cs.tlodMargin;
            // Called once for each record started, in the same order, so the phaser's entries can
            // follow regionRecords.
            if (phaser) phaser->add(siteAlleles, siteAlleleHaps, cs.filters.count("germline_risk") > 0);
        }
    }
    // Phasing comes before finishRegion, which may drop, move and finally clear the records. The
    // span is read after both samples have been phased.
    if (phaser) {
        if (!regionRecords.empty()) {
            if (tumorSampleIndex != -1) phaser->phase(tumorName.c_str());
            if (hasNormal) phaser->phase(normalName.c_str());
        }
        phaseSpan = phaser->phasedSpan;
    }
    // The phaser goes first because it holds a pointer to regionRecords, which finishRegion
    // rearranges.
    phaser.reset();
    finishRegion(active.contig);
}

// Pruning has to come first, since the event count and the distances are taken over the surviving
// records. Writing comes last, when the values those steps add and FILTER are complete.
void TrevasinNovo::Engine::finishRegion(const char* contig) {
    const bool hasNormal = normalSampleIndex != -1;
    const bool givenOpen = given != nullptr;
    const int syn = full.syndbgmode;
    // The first p-value rebuilds alternate counts from depth and fraction, so depth 80 at 0.1
    // gives 8; the second takes the ALTHC counts directly.
    auto fisher = [&](CallStats& cs) {
        cs.pv = fisherPValue(cs.tumorDepth, cs.normalDepth, roundHalfAway(cs.tumorDepth * cs.af),
                             roundHalfAway(cs.normalDepth * cs.normalAf));
        cs.pv2 = fisherPValue(cs.tumorDepth, cs.normalDepth, cs.tumorAltHc, cs.normalAltHc);
    };
    if (syn >= 2 && syn <= 4) {
        // Survivors are moved forward in place. kept never exceeds k, so a record not yet looked
        // at is not overwritten.
        size_t kept = 0;
        for (size_t k = 0; k < regionRecords.size(); ++k) {
            CallStats& cs = regionStats[k];
            VariantContext& rec = regionRecords[k];
            // Both read sets must be below the limit: a TLOD of 3 with a LOWMQ TLOD of 5 is not
            // weak by the first rule. For the normal, a single bad value is enough.
            const bool weak = (cs.tlod < 4 && cs.tlodLowmq < 4) || (cs.af < 0.04 && cs.afLowmq < 0.04);
            const bool normalBad = hasNormal && (cs.nlodf < 0.5 || cs.nlodfLowmq < 0.5 || cs.normalAltHc > 2 ||
                                                 cs.normalAf > 0.05);
            bool keep;
            bool test = false;
            // With given alleles nothing is pruned, even on a bad normal. Mode 2 leaves the
            // p-values out in every branch.
            if (normalBad) {
                keep = givenOpen;
                test = givenOpen && syn != 2;
            } else if (weak && !givenOpen) {
                keep = false;
            } else {
                keep = true;
                test = syn != 2 && hasNormal;
            }
            if (keep && test) {
                fisher(cs);
                cs.pvLowmq = fisherPValue(cs.tumorDepthLowmq, cs.normalDepthLowmq,
                                          roundHalfAway(cs.tumorDepthLowmq * cs.afLowmq),
                                          roundHalfAway(cs.normalDepthLowmq * cs.normalAfLowmq));
                cs.pvLowmq2 = fisherPValue(cs.tumorDepthLowmq, cs.normalDepthLowmq, cs.tumorAltHcLowmq,
                                           cs.normalAltHcLowmq);
                // The two main p-values decide; the LOWMQ pair is only reported.
                if ((cs.pv > 0.2 || cs.pv2 > 0.2) && !givenOpen) keep = false;
                if (keep) {
                    rec.addInfof("PV", "%.2f", cs.pv);
                    rec.addInfof("PV2", "%.2f", cs.pv2);
                    rec.addInfof("PVLOWMQ", "%.2f", cs.pvLowmq);
                    rec.addInfof("PVLOWMQ2", "%.2f", cs.pvLowmq2);
                }
            }
            if (!keep) continue;
            // The filter names set during calling are dropped in these modes, so FILTER comes from
            // the mode 4 thresholds and from names already in the record.
            cs.filters.clear();
            // The test avoids moving an element onto itself, which could leave its contents empty.
            if (kept != k) {
                regionRecords[kept] = std::move(rec);
                regionStats[kept] = std::move(cs);
            }
            ++kept;
        }
        regionRecords.resize(kept);
        regionStats.resize(kept);
    } else if (hasNormal) {
        for (size_t k = 0; k < regionRecords.size(); ++k) {
            fisher(regionStats[k]);
            regionRecords[k].addInfof("PV", "%.4f", regionStats[k].pv);
            regionRecords[k].addInfof("PV2", "%.4f", regionStats[k].pv2);
        }
    }

    const size_t N = regionRecords.size();
    for (size_t k = 0; k < N; ++k) {
        VariantContext& rec = regionRecords[k];
        CallStats& cs = regionStats[k];
        rec.addInfo("ECNT", int(N));
        cs.ecnt = int(N);
        if (N == 1) {
            rec.addInfof("MIN_ED", "%s", ".");
            rec.addInfof("MAX_ED", "%s", ".");
            continue;
        }
        // -1 stands for no neighbour yet. Records are in position order, so at 100, 130 and 135
        // the middle one gets a minimum of 5 and a maximum of 35. Two alternates of one site have
        // distance 0.
        int minEd = -1;
        if (k > 0) minEd = regionRecords[k].pos - regionRecords[k - 1].pos;
        if (k + 1 < N) {
            const int next = regionRecords[k + 1].pos - regionRecords[k].pos;
            minEd = minEd < 0 ? next : std::min(minEd, next);
        }
        cs.minEd = minEd;
        cs.maxEd = regionRecords[N - 1].pos - regionRecords[0].pos;
        rec.addInfo("MIN_ED", cs.minEd);
        rec.addInfo("MAX_ED", cs.maxEd);
    }

    const bool onX = isXContig(contig);
    for (size_t k = 0; k < N; ++k) {
        VariantContext& rec = regionRecords[k];
        CallStats& cs = regionStats[k];
        if (syn == 4) {
            // The lengths decide: a substitution of several bases uses the SNV thresholds, and so
            // does a record without alternates.
            const bool snv = rec.alts.empty() || rec.ref.length == rec.alts[0].length;
            const double* t = SynThresholds[snv ? (onX ? SYN_SNV_X : SYN_SNV) : (onX ? SYN_INDEL_X : SYN_INDEL)];
            const char* name = nullptr;
            // The first matching test wins, so at most one name is added here and the order of the
            // tests decides which reason is reported.
            if (cs.tlodLowmq < t[0] || cs.afLowmq < t[1]) name = "t_lod_fstar";
            else if (hasNormal && cs.nlodfLowmq < (cs.germlineAtRisk ? t[3] : t[2])) name = "germline_risk";
            else if (hasNormal && (cs.pv > t[4] || cs.pv2 > t[5])) name = "germline_risk";
            else if (hasNormal && cs.normalAltQsum > t[6] &&
                     (cs.normalAltHcLowmq > std::max(cs.normalDepthLowmq, 1) * t[7] || cs.normalAltHcLowmq > t[8]))
                name = "alt_allele_in_normal";
            else if (cs.ecnt > t[9] && cs.minEd != 0 && cs.minEd < t[10]) name = "clustered_events";
            else if (cs.ecnt >= t[11]) name = "homologous_mapping_event";
            else if (hasNormal && cs.ecnt > t[12] && cs.normalAltHcLowmq > t[13])
                name = "multi_event_alt_allele_in_normal";
            if (name) cs.filters.insert(name);
        }
        // Names already in the record are joined with those of the statistics, and PASS is added
        // only if neither gave one.
        for (const std::string& f : cs.filters) rec.filters.insert(f);
        if (rec.filters.empty()) rec.filters.insert("PASS");
        writeRegionRecord(rec);
    }
    // Both lists are members used again for the next region, so they are emptied together.
    regionRecords.clear();
    regionStats.clear();
}
