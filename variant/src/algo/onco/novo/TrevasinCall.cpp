// Site calling of Trevasin: tumor and normal genotype likelihoods decide
// one alternate per site; strand-bias and read-position filters, the
// region's event filters, read-backed phasing and the output.
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Phaser.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/hapsomatic/SomaticSiteAlleles.h"
#include "algo/onco/novo/Trevasin.h"
#include "base/math/LogMath.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// The most negative finite double: the starting value of the normal threshold, which a run without
// a normal sample keeps.
constexpr double kLowest = -1.7976931348623157e308;
constexpr double kLog2 = 0.3010299956639812;
// A later allele displaces the current best only when larger by more.
constexpr double kTlodTie = 0.0;

// What the region's event filters need of one record.
struct TrevasinCall {
    // Copied from the annotators' result near the end of the site; the region pass uses it to
    // choose between the two multi-event filters.
    int normalAltDepth = 0;
    std::set<std::string> filters;
};

// log10(f * 10^alt + (1 - f) * 10^ref).
double mixture(double f, double alt, double ref) { return approxLog10Sum(std::log10(f) + alt, std::log10(1 - f) + ref); }

}  // namespace

// Works in two passes. The site loop scores each position, keeps at most one alternate and appends
// its record to regionRecords with the site filters in calls. The second pass adds what needs the
// whole region: phasing, the event count, the distances and the event filters, and then writes.
// Nothing can be written during the first pass, because a later site may still add a filter to an
// earlier record. Index r means the same read in clips, mates and clipstatus.
void Trevasin::Engine::call_region(const Interval& active, const Haplotype& reference, const std::list<Read*>& reads,
                                   std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                                   const AreaInfo& tumorArea, const AreaInfo& normalArea, int debug,
                                   const std::vector<int>& mates, std::vector<double>& likelihoods,
                                   RegionVarMap& vars, std::vector<int>& clipstatus, int& phaseSpan) {
    (void)reference, (void)reads;
    const bool trace = debug & 0x100;
    const bool hasNormal = normalSampleIndex != -1;
    const size_t H = alleles.size();
    const size_t N = clips.size();
    const std::string& tumorName = owner->tumorSample();
    const std::string& normalName = owner->normalSample();
    regionRecords.clear();
    std::vector<TrevasinCall> calls;

    // cursor points into this buffer and startSite takes it by reference, so the buffer gets its
    // full size here: growing it inside the site loop could leave the pointer dangling.
    alleleBuffer.assign(alleleBufferSize(active.start, active.end, vars), 0);
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        // The first haplotype with a nonzero tag is handed to the phaser as the reference one; the
        // index stays -1 when none has a tag.
        int refHap = -1;
        for (size_t h = 0; h < H && refHap < 0; ++h)
            if (alleles[h].tag != 0) refHap = int(h);
        phaser.reset(new BuggyPhaser(int(H), refHap, &regionRecords, false));
    }
    hapMarks.assign(H, false);
    // call_region_removeOverlap may edit the mate list it is given, so it works on this copy,
    // which is refilled from mates at each site.
    std::vector<int> siteMates(mates);
    std::vector<int> counts, normalCounts;
    std::vector<double> af, tumorGLs, normalGLs;

    char* cursor = alleleBuffer.data();
    for (auto it = vars.lower_bound(active.start); it != vars.end() && it->first < active.end; ++it) {
        const Locus p = it->first;
        const PHMMAllele* siteRef = nullptr;
        int maxRefLen = 0;
        // Evaluated whether or not a read reaches the site.
        startSite(int(p), clips, H, it->second, debug, cursor, mates, clipstatus, likelihoods, siteRef, maxRefLen);
        // Downsampling comes before overlap removal, which chooses between mates that survived it.
        applyContaminationDownsampling(clips, siteAlleleTexts, trace, clipstatus);
        siteMates = mates;
        call_region_removeOverlap(p, clips, debug, siteMates, clipstatus);
        const size_t n = siteAlleles.size(), m = n + 1;
        if (n == 0) continue;
        // readLikelihoods is a flat table with m = n + 1 columns per read: column 0 is the
        // reference and column i + 1 is siteAlleles[i]. A NaN in column 0 marks a row that takes
        // no part.
        auto row = [&](size_t r) { return readLikelihoods.data() + r * m; };
        auto passes = [&](size_t r) {
            return (clipstatus[r] & novo::CLIP_ALLELE_PASS_OVERLAP) && !std::isnan(row(r)[0]);
        };

        // Informative tumor reads per best allele, without reads of mapping quality 0. These
        // counts feed the allele fractions only.
        counts.assign(m, 0);
        for (size_t r = 0; r < N; ++r) {
            if (!passes(r) || !isTumorClip(clips[r]) || clips[r].read->mapq == 0) continue;
            const ReadAlleleCall c = callReadAllele(row(r), n);
            if (c.informative) ++counts[size_t(c.best)];
        }
        // Each fraction sets one alternate against the reference and ignores the others: counts of
        // 18, 6 and 2 give 6/24 = 0.25 and 2/20 = 0.1. With neither reference nor alternate reads
        // the fraction stays 0, which avoids dividing by zero.
        af.assign(n, 0.0);
        for (size_t i = 0; i < n; ++i)
            if (counts[0] + counts[i + 1] > 0) af[i] = double(counts[i + 1]) / (counts[0] + counts[i + 1]);
        tumorGLs.assign(m, 0.0);
        normalGLs.assign(m, 0.0);
        for (size_t r = 0; r < N; ++r) {
            if (!passes(r)) continue;
            const double* L = row(r);
            if (isTumorClip(clips[r])) {
                tumorGLs[0] += L[0];
                // The tumor model lets each read come from the alternate with probability af[i]
                // and from the reference otherwise. At af[i] = 0 the alternate term is minus
                // infinity, so only the reference term is left.
                for (size_t i = 0; i < n; ++i) tumorGLs[i + 1] += mixture(af[i], L[i + 1], L[0]);
                continue;
            }
            unsigned mapq = clips[r].read->mapq;
            const int mate = mates[r];
            // The earlier clip of a pair takes the mapping quality of its later mate. With clips 3
            // and 9 as mates, clip 3 is judged by the quality of clip 9 if that one passed the
            // base filter, and clip 9 by its own, so both stand or fall together.
            if (mate > int(r) && (clipstatus[size_t(mate)] & novo::CLIP_PASS_BASE_FILTER))
                mapq = clips[size_t(mate)].read->mapq;
            if (mapq == 0) continue;
            normalGLs[0] += L[0];
            // The normal is tested as a heterozygote: log10 of half the sum of both likelihoods,
            // where subtracting kLog2 does the halving.
            for (size_t i = 0; i < n; ++i) normalGLs[i + 1] += approxLog10Sum(L[i + 1], L[0]) - kLog2;
        }
        if (trace) {
            debugText += "Calculated allelic fraction :";
            for (double f : af) appendFormat(debugText, "\t%.6f", f);
            debugText += "\nCalculated tumorGLs :";
            for (double g : tumorGLs) appendFormat(debugText, "\t%.6f", g);
            debugText += "\nCalculated normalGLs :";
            for (double g : normalGLs) appendFormat(debugText, "\t%.6f", g);
            debugText += '\n';
        }

        double T = kLowest;
        // A site known to dbSNP is held to its own threshold, 5.5 against 2.2 in the record's
        // initial values. T serves the germline_risk filter further down and does not decide
        // whether the site is called.
        if (hasNormal) T = isGermlineAtRisk(p, trace) ? double(min_dbsnp_normal_lod) : min_normal_lod;
        if (trace) appendFormat(debugText, "NORMAL_LOD_THRESHOLD %.6f\n", T);
        int numPass = 0, c = -1;
        for (size_t i = 0; i < n; ++i) {
            // An alternate is a candidate when the tumor prefers it to the reference by at least
            // min_init_tumor_lod and the normal, if there is one, prefers the reference by at
            // least min_init_normal_lod. The largest tumor LOD wins and a tie keeps the earlier
            // allele: passing LODs of 9.0, 12.5 and 12.5 give numPass 3 and c = 1.
            const double tlod = tumorGLs[i + 1] - tumorGLs[0];
            if (tlod < double(min_init_tumor_lod)) continue;
            if (hasNormal && normalGLs[0] - normalGLs[i + 1] < min_init_normal_lod) continue;
            ++numPass;
            if (c < 0 || tlod > tumorGLs[size_t(c) + 1] - tumorGLs[0] + kTlodTie) c = int(i);
        }
        if (trace) appendFormat(debugText, "numPass %d call_alt_idx %d\n", numPass, c);
        if (numPass == 0) continue;

        const RegionVariant& ev = *siteEvents[size_t(c)];
        VariantContext& rec = startRecord(active, p, ev, maxRefLen, tumorArea, normalArea);
        rec.qual = std::numeric_limits<double>::quiet_NaN();
        // Every record gets its TrevasinCall at once, so that calls[k] describes regionRecords[k]
        // in the region pass. Leaving the site between the two appends would shift all later
        // filters onto the wrong records.
        calls.emplace_back();
        TrevasinCall& call = calls.back();
        const double tlod = tumorGLs[size_t(c) + 1] - tumorGLs[0];
        const double nlod = normalGLs[0] - normalGLs[size_t(c) + 1];
        if (hasNormal && nlod < T) call.filters.insert("germline_risk");
        if (numPass >= 2) call.filters.insert("triallelic_site");
        // Entry 0 of siteAlleleHaps belongs to the reference, hence c + 1; a missing list counts
        // as no haplotypes.
        rec.addInfo("HCNT", int(size_t(c) + 1 < siteAlleleHaps.size() ? siteAlleleHaps[size_t(c) + 1].size() : 0));
        if (hasNormal) rec.addInfo("NLOD", nlod);
        rec.addInfo("TLOD", tlod);

        // Strand bias is judged only when a single alternate passed. Index 0 is the forward strand
        // and 1 the reverse, from the 0x10 bit of the SAM flag.
        if (numPass == 1 && (flags & TNB_STRAND_BIAS)) {
            int depth[2] = {0, 0}, refCnt[2] = {0, 0}, altCnt[2] = {0, 0};
            for (size_t r = 0; r < N; ++r) {
                if (!passes(r) || !isTumorClip(clips[r]) || clips[r].read->mapq == 0) continue;
                const int s = (clips[r].read->flag & 0x10) ? 1 : 0;
                // Depth takes in uninformative reads too, since it measures coverage for the power
                // estimate; the fractions below rest on informative reads.
                ++depth[s];
                const ReadAlleleCall a = callReadAllele(row(r), n);
                if (!a.informative) continue;
                if (a.best == 0) ++refCnt[s];
                else if (a.best == c + 1) ++altCnt[s];
            }
            // Each strand gets its own allele fraction, and its LOD compares the mixture at that
            // fraction with the pure reference. A strand without reference or alternate reads has
            // fraction 0.
            double frac[2], lod[2] = {0, 0};
            for (int s = 0; s < 2; ++s)
                frac[s] = altCnt[s] + refCnt[s] > 0 ? double(altCnt[s]) / (altCnt[s] + refCnt[s]) : 0;
            for (size_t r = 0; r < N; ++r) {
                if (!passes(r) || !isTumorClip(clips[r])) continue;
                const int s = (clips[r].read->flag & 0x10) ? 1 : 0;
                const double* L = row(r);
                lod[s] += mixture(frac[s], L[c + 1], L[0]) - L[0];
            }
            const PowerCalculator& power = owner->powerCalc();
            // Both powers use the fraction pooled over the strands, so they differ only through
            // depth.
            const double powerFwd = power.calcPower(depth[0], af[size_t(c)]);
            const double powerRev = power.calcPower(depth[1], af[size_t(c)]);
            rec.addInfof("TLOD_FWD", "%.2f", lod[0]);
            rec.addInfof("TLOD_REV", "%.2f", lod[1]);
            rec.addInfof("TUMOR_SB_POWER_FWD", "%.3f", powerFwd);
            rec.addInfof("TUMOR_SB_POWER_REV", "%.3f", powerRev);
            // A weak LOD counts against the call only on a strand deep enough to have shown the
            // allele. With the initial limits 0.9 and 2.0, power 0.95 with LOD 1.1 is filtered,
            // while power 0.6 with LOD 0.1 is not.
            if ((powerFwd > double(min_strand_bias_power) && lod[0] < double(min_strand_bias_lod)) ||
                (powerRev > double(min_strand_bias_power) && lod[1] < double(min_strand_bias_lod)))
                call.filters.insert("strand_artifact");
            if (debug) {
                appendFormat(debugText, "tumorLOD_FWD depth=%d\n", depth[0]);
                appendFormat(debugText, "ref_cnt=%d alt_cnt=%d af=%f\n", refCnt[0], altCnt[0], frac[0]);
                appendFormat(debugText, "tumorLOD_REV depth=%d\n", depth[1]);
                appendFormat(debugText, "ref_cnt=%d alt_cnt=%d af=%f\n", refCnt[1], altCnt[1], frac[1]);
                appendFormat(debugText, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", af[size_t(c)],
                             powerFwd, powerRev);
            }
        }

        for (size_t r = 0; r < N; ++r) {
            const int s = clipstatus[r];
            if (!(s & novo::CLIP_ALLELE_COVER)) continue;
            // Reads that failed the base filter are kept for annotation, but those that passed it
            // and then failed the likelihood check are not.
            if ((s & novo::CLIP_PASS_BASE_FILTER) && !(s & novo::CLIP_PASS_LIKELIHOOD)) continue;
            const Read& read = *clips[r].read;
            // Overlap with the half-open span from p to p + maxRefLen: for p = 100 and length 3, a
            // read ending at 100 or starting at 103 stays out, and one starting at 102 is in.
            if (read.end > p && read.pos < p + Locus(maxRefLen)) clipstatus[r] |= novo::CLIP_ALLELE_ANNOTATE;
        }
        if (trace) traceSiteReads(clips, clipstatus);
        // The genotypes are fixed texts, 0/1 for the tumor and 0/0 for the normal, whatever the
        // likelihoods say.
        rec.addFormatf(tumorName, "GT", "%s", "0/1");
        rec.addFormatf(tumorName, "AF", "%0.3f", af[size_t(c)]);
        double normalF = 0;
        if (hasNormal) {
            rec.addFormatf(normalName, "GT", "%s", "0/0");
            normalCounts.assign(m, 0);
            for (size_t r = 0; r < N; ++r) {
                if (!passes(r) || isTumorClip(clips[r])) continue;
                const ReadAlleleCall a = callReadAllele(row(r), n);
                if (a.informative) ++normalCounts[size_t(a.best)];
            }
            const int sum = normalCounts[0] + normalCounts[size_t(c) + 1];
            // Without informative normal reads for the reference or the called allele, AF is left
            // off the normal column and normalF stays 0 for the filter below.
            if (sum > 0) {
                normalF = double(normalCounts[size_t(c) + 1]) / sum;
                rec.addFormatf(normalName, "AF", "%0.3f", normalF);
            }
            if (trace)
                appendFormat(debugText, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", normalCounts[0],
                             normalCounts[size_t(c) + 1], normalF);
        }
        const Allele siteRefAllele = siteRef ? Allele(siteRef->bases, siteRef->length) : Allele();
        SiteAnnotations ann;
        // annotateSite hides rows by writing NaN into their first cell, so everything that goes
        // through passes() has to be finished before this call.
        annotateSite(p, siteRefAllele, clips, clipstatus, 0, 0, c, rec, ann);
        call.normalAltDepth = ann.normalAltDepth;
        if (tlod < double(min_tumor_lod)) call.filters.insert("t_lod_fstar");
        if (af[size_t(c)] < filter_t_alt_frac) call.filters.insert("low_t_alt_frac");
        // While detect_pon is set, the filters in this block and the region's event filters are
        // skipped; those inserted above still apply.
        if (!detect_pon) {
            if (inPanelOfNormals(p)) call.filters.insert("panel_of_normals");
            // Too many alternate reads or too high a fraction is not enough: their quality sum
            // must be exceeded as well. With the initial limits 2, 0.03 and 20, three reads
            // summing to 90 are filtered, but a single read of quality 20 in a depth of 20 is not.
            if (hasNormal && (ann.normalAltDepth > max_normal_alt_cnt || normalF > max_normal_alt_frac) &&
                ann.normalAltQualSum > max_normal_alt_qsum)
                call.filters.insert("alt_allele_in_normal");
            // Catches the loss of exactly one repeat unit, such as CA repeated 8 times in the
            // reference and 7 in the alternate. Single-base repeats are exempt.
            if ((flags & TNB_FILTER_STR_CONTRACTION) && ann.repeatUnitLength > 1 &&
                ann.refRepeatCount - ann.altRepeatCount == 1)
                call.filters.insert("str_contraction");
            if (flags & TNB_CLUSTERED_READ_POS) {
                // Offsets are clustered when they lie close to a read end and also vary little. A
                // negative median or deviation does not match, and one end is enough to filter.
                auto clustered = [&](double median, double mad) {
                    return median >= 0 && median <= min_pir_median && mad >= 0 && mad <= min_pir_mad;
                };
                if (clustered(ann.medianLeftOffset, ann.madLeftOffset) ||
                    clustered(ann.medianRightOffset, ann.madRightOffset))
                    call.filters.insert("clustered_read_position");
            }
        }
        annotateDbsnpId(p, rec, siteRefAllele, siteAlleles[size_t(c)]);
        if (phaser) {
            // The alternates not called keep their slots with length 0, so siteAlleles still lines
            // up with siteAlleleHaps when the phaser reads both.
            for (size_t i = 0; i < n; ++i)
                if (int(i) != c) siteAlleles[i].length = 0;
            phaser->add(siteAlleles, siteAlleleHaps);
        }
    }

    const size_t R = regionRecords.size();
    if (R == 0) return;
    // The phaser was given a pointer to regionRecords, so phasing runs while the list is complete
    // and before any record is written.
    if (phaser) {
        if (tumorSampleIndex != -1) phaser->phase(tumorName.c_str());
        if (hasNormal) phaser->phase(normalName.c_str());
        phaseSpan += phaser->phasedSpan;
    }
    phaser.reset();
    int minEd = 0, maxEd = 0;
    for (size_t k = 0; k < R; ++k) {
        VariantContext& rec = regionRecords[k];
        rec.addInfo("ECNT", int(R));
        if (R == 1) {
            rec.addInfof("MIN_ED", "%s", ".");
            rec.addInfof("MAX_ED", "%s", ".");
            continue;
        }
        // Both distances are measured from the region's first record and computed once, then
        // repeated on every record: positions 100, 104 and 130 give MIN_ED 4 and MAX_ED 30. A lone
        // record gets dots instead.
        if (k == 0) {
            minEd = regionRecords[1].pos - regionRecords[0].pos;
            for (size_t j = 2; j < R; ++j) minEd = std::min(minEd, regionRecords[j].pos - regionRecords[0].pos);
            maxEd = regionRecords[R - 1].pos - regionRecords[0].pos;
            for (size_t j = 1; j < R; ++j) maxEd = std::max(maxEd, regionRecords[j].pos - regionRecords[0].pos);
        }
        rec.addInfo("MIN_ED", minEd);
        rec.addInfo("MAX_ED", maxEd);
    }
    for (size_t k = 0; k < R; ++k) {
        TrevasinCall& call = calls[k];
        if (!detect_pon) {
            // A record already filtered for its own normal evidence gets neither multi-event
            // filter. Otherwise any alternate read in the normal gives the first one, and a normal
            // without them gives the second from three records on.
            if (R > 1 && !call.filters.count("alt_allele_in_normal")) {
                if (call.normalAltDepth > 0) call.filters.insert("multi_event_alt_allele_in_normal");
                else if (R >= 3) call.filters.insert("homologous_mapping_event");
            }
            // Two records 2 bases apart do not count as clustered; 3 bases apart do.
            if (R > 1 && maxEd > 2) call.filters.insert("clustered_events");
        }
        VariantContext& rec = regionRecords[k];
        for (const std::string& f : call.filters) rec.filters.insert(f);
        if (rec.filters.empty()) rec.filters.insert("PASS");
        // A record outside the shard is dropped by the writer, yet it has already counted in ECNT
        // and the event filters, so both shards that call a shared region can judge it alike.
        writeRegionRecord(rec);
    }
    regionRecords.clear();
}
