// Somatic genotyping of one trimmed active region: per position the site's
// alleles and read likelihoods, contamination downsampling, TLOD, NLOD and
// NALOD, the emitted alleles trimmed into one record with genotypes, allele
// fractions, panel-of-normals mark and population allele frequency; then
// read-backed phasing and the event count of the region.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Phaser.h"
#include "algo/onco/stats/ContaminationDownsample.h"
#include "algo/onco/hapsomatic/HapSomaticAnnotate.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/hapsomatic/SomaticGenotype.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// NaN stands for "no value" here: in column 0 of a likelihood row it takes that read out of the
// site, and as a record's qual it leaves the quality unset.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first value of INFO key, or false when the record has none.
bool infoText(const VCFCache::Event& ev, const char* key, std::string& out) {
    // The lengths are compared before the bytes, so a search for AF does not stop at a longer key
    // that begins with the same letters, such as AF_popmax.
    const size_t len = strlen(key);
    for (EventFieldIterator it(&ev, -1); it.valid(); it.next()) {
        if (size_t(it.keyLength) != len || memcmp(it.key, key, len) != 0) continue;
        // A key that stands without a value gives an empty text and still returns true, so the
        // caller can tell it from a record that lacks the key.
        out.assign(it.value ? it.value : "", it.value ? size_t(it.valueLength) : 0);
        return true;
    }
    return false;
}

// The scores are held in log10 and printed as natural logarithms, so 1.00 comes out as 2.30.
// Alleles of length 0 are passed over, but v is still indexed by the allele's own place k, so it
// needs an entry for them too.
void appendScores(std::string& out, const char* title, const std::vector<double>& v,
                  const std::vector<PHMMAllele>& alleles) {
    out += title;
    for (size_t k = 0; k < alleles.size(); ++k)
        if (alleles[k].length != 0) appendFormat(out, "\t%.2f", v[k] * M_LN10);
    out += '\n';
}

void appendList(std::string& out, const std::vector<int>& list) {
    for (size_t i = 0; i < list.size(); ++i) appendFormat(out, i ? " %d" : "%d", list[i]);
    out += '\n';
}

}  // namespace

// Writes the site's alleles, the haplotypes that carry them and the likelihood row of each read
// shown. Haplotype list 0 comes first and list k + 1 belongs to site.alleles[k], the same shift by
// one as between the alleles and the nCol columns of the matrix.
void HapSomaticEngine::dumpSiteAlleles(uint32_t pos, const std::vector<ReadClip>& reads,
                                       const std::vector<int>& clipstatus) {
    appendFormat(debugText, "Events at loc %d\n", int(pos) + 1);
    debugText += '[';
    debugText.append(site.refBases, size_t(site.refLength));
    debugText += '*';
    for (const PHMMAllele& a : site.alleles)
        if (a.length) {
            debugText += ", ";
            debugText.append(a.bases, size_t(a.length));
        }
    debugText += "]\n";
    appendList(debugText, site.hapLists[0]);
    for (size_t k = 0; k < site.alleles.size(); ++k)
        if (site.alleles[k].length) appendList(debugText, site.hapLists[k + 1]);
    debugText += "org read likelihoods per allele\n";
    // The fragment matrix takes the place of the per-read one whenever it is filled;
    // genotypeRegion makes the same choice, so the dump shows the numbers that are scored. Rows
    // are indexed by read in both.
    const std::vector<double>& M = site.fragmentLikelihoods.empty() ? site.alleleLikelihoods
                                                                     : site.fragmentLikelihoods;
    const size_t nCol = site.alleles.size() + 1;
    int printed[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        int ordinal = 0;
        for (size_t r = 0; r < reads.size(); ++r) {
            if (!(clipstatus[r] & CLIP_PASS_BASE_FILTER)) continue;
            // The number is taken before the sample and NaN checks, so a read has the same number
            // in both passes. With reads tumor, normal, tumor past the filter, the first pass
            // prints R0 and R2 and the second R1.
            const int number = ordinal++;
            if (isTumor(*reads[r].read) != (pass == 0) || std::isnan(M[r * nCol])) continue;
            const ReadClip& c = reads[r];
            appendFormat(debugText, "R%d %s\t%u\t%d\t%s\t%c", number, c.read->qname ? c.read->qname : "",
                         c.sloc + 1, c.eoff - c.soff, c.read->getCigarString().c_str(), pass == 0 ? 'T' : 'N');
            for (size_t j = 0; j < nCol; ++j) appendFormat(debugText, "\t%.2f", M[r * nCol + j] * M_LN10);
            debugText += '\n';
            ++printed[pass];
        }
    }
    appendFormat(debugText, "Tumor reads: %d, normal reads: %d\n", printed[0], printed[1]);
}

double HapSomaticEngine::defaultPopulationAf() const {
    return normalIndex != -1 ? param.default_af : param.default_af_tumor_only;
}

// Fills af with one frequency per entry of site.alleles, starting from the default, which stays
// for alleles no germline record matches. The ref passed in must be the trimmed one, since it is
// compared together with the trimmed alleles. The member events is a scratch list shared with
// inPanelOfNormals and is overwritten by each lookup.
void HapSomaticEngine::populationFrequencies(uint32_t p, const std::string& ref, std::vector<double>& af) {
    af.assign(site.alleles.size(), defaultPopulationAf());
    if (!germlineCache) return;
    events.clear();
    germlineCache->fetchSites(p, p + 1, events);
    std::string afList;
    thread_local VcfAlts germlineAlts;
    for (const VCFCache::Event* ev : events) {
        // Keeps records whose half-open span covers p, also those that start before it: one with
        // pos 100 and end 103 counts for 100, 101 and 102.
        if (!(ev->pos <= p && p < ev->end)) continue;
        if (!infoText(*ev, "AF", afList)) continue;
        std::optional<std::string> bad;
        germlineAlts.read(*ev);
        const bool ok = applyGermlineFrequencies(ev->column(VCFCache::Event::REF), germlineAlts,
                                                 afList, ref, site.alleles, rules.pardune, af, &bad);
        // An unreadable number is reported before the size mismatch, because its message can quote
        // the offending text. Positions are 0-based inside and get 1 added for the messages.
        if (bad)
            throw InvalidArgument(vcAlgo.getName() + ": " +
                                  vcfNumberMessage(VcfNumber::NotANumber, "INFO", "AF", *bad, "", ev->chrom(),
                                                   int64_t(ev->pos) + 1) +
                                  " in germline vcf " + shared.settings->germline_vcf);
        if (!ok)
            throw RuntimeError(formatError(
                ERR_FMT("%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n"),
                vcAlgo.getName().c_str(), ev->chrom(), int(ev->pos) + 1, shared.settings->germline_vcf.c_str()));
    }
}

// Only a record that starts exactly at p counts, and its alleles are not compared. A deletion that
// starts earlier and spans p does not mark the site, unlike in populationFrequencies.
bool HapSomaticEngine::inPanelOfNormals(uint32_t p) {
    for (auto& pon : ponCaches) {
        events.clear();
        pon->fetchSites(p, p + 1, events);
        for (const VCFCache::Event* ev : events)
            if (ev->pos == p) return true;
    }
    return false;
}

// Walks the candidate positions of the region in order and collects one record for each site with
// an emitted allele. Nothing is written inside the loop, since phasing and the event count need
// all the records of the region.
void HapSomaticEngine::genotypeRegion(const Interval& region, const Haplotype&, const std::list<Read*>& readList,
                                      std::vector<ReadClip>& reads, const std::vector<PHMMAllele>& hapAlleles,
                                      int debugFlags, std::vector<double>& likelihoods, RegionVarMap& candidates,
                                      const RegionVarMap& given, std::vector<int>& clipstatus, int& counter) {
    const size_t H = hapAlleles.size(), N = reads.size();
    const bool dbg = (debugFlags & 0x100) != 0;
    const bool hasNormal = normalIndex != -1;
    const HapSomaticSettings& settings = *shared.settings;
    const std::string& tumorName = settings.tumor_sample;
    // Without a normal sample the records still get a second genotype column, named NORMAL. The
    // downsampling below is given the plain setting instead, which is empty in that case.
    const std::string normalName = settings.normal_sample.empty() ? "NORMAL" : settings.normal_sample;
    site.startRegion(alleleBufferSize(region.start, region.end, candidates));

    std::vector<VariantContext> records;
    std::unique_ptr<BuggyPhaser> phaser;
    if (param.phasing) {
        int refHap = -1;
        for (size_t h = 0; h < H && refHap < 0; ++h)
            if (hapAlleles[h].tag & PHMMAllele::IS_REF) refHap = int(h);
        // The phaser gets the address of the vector, not of its elements, so records may grow and
        // reallocate. The vector is declared first and is therefore destroyed after the phaser.
        phaser.reset(new BuggyPhaser(int(H), refHap, &records, true));
    }
    std::vector<uint8_t> inTumor(N);
    for (size_t r = 0; r < N; ++r) inTumor[r] = isTumor(*reads[r].read);
    if (dbg) {
        int t = 0, n = 0;
        for (size_t r = 0; r < N; ++r) {
            if ((clipstatus[r] & 3) != 3) continue;
            if (inTumor[r]) ++t;
            else ++n;
        }
        appendFormat(debugText, "Total tumor reads: %d, normal reads: %d\n", t, n);
    }
    const FragmentRows* frags = nullptr;
    if (!param.independent_mates) {
        // Mates are grouped once per region from the haplotype likelihoods, and each site reuses
        // the grouping. With independent_mates set, frags stays null.
        groupFragments(reads, likelihoods, H, fragments);
        frags = &fragments;
    }

    ContaminationRule rule;
    rule.mode = param.contamination_downsample_mode;
    // The pointers refer to members of site that are refilled at each position, so this struct is
    // set up once and only nAllele changes inside the loop.
    ContaminationSite cs;
    cs.clips = &reads;
    cs.likelihoods = &site.alleleLikelihoods;
    cs.alleleTexts = &site.alleleTexts;
    cs.tumorIndex = tumorIndex;
    cs.tumorName = tumorName.c_str();
    cs.normalName = settings.normal_sample.c_str();
    SomaticGate gate;
    gate.siteGate = hasNormal && !rules.callGermlineSites;
    gate.minTumorLod = param.min_tumor_lod;
    gate.minNormalLod = param.min_normal_lod;

    SomaticSiteScores scores;
    std::vector<double> tumorRows, normalRows, af;
    std::vector<Allele> siteAlts;
    const char* contig = context.shard.contig ? context.shard.contig : region.contig;
    // The region is half-open: for 100 to 200 a candidate at 199 is genotyped and one at 200 is
    // left out.
    for (auto it = candidates.lower_bound(region.start); it != candidates.end() && it->first < region.end; ++it) {
        const uint32_t p = it->first;
        const auto g = given.find(p);
        const char* refAtPos = p >= refWindowStart && p < refWindowEnd ? &refWindow[p - refWindowStart] : nullptr;
        if (!refAtPos) continue;
        if (!buildAlleleLikelihoods(p, reads, H, it->second, g == given.end() ? nullptr : &g->second, refAtPos,
                                    likelihoods, frags, clipstatus, site))
            continue;
        if (dbg) dumpSiteAlleles(p, reads, clipstatus);
        const size_t nCol = site.alleles.size() + 1;
        cs.nAllele = int(nCol);
        downsampleForContamination(rule, cs, param.tumor_contamination_frac, param.normal_contamination_frac,
                                   clipstatus, dbg ? &debugText : nullptr);
        const std::vector<double>& M = site.fragmentLikelihoods.empty() ? site.alleleLikelihoods
                                                                         : site.fragmentLikelihoods;
        const size_t nT = somaticSampleRows(M, nCol, inTumor, true, tumorRows);
        const size_t nN = hasNormal ? somaticSampleRows(M, nCol, inTumor, false, normalRows) : 0;
        somaticSiteScores(nCol, tumorRows, nT, normalRows, nN, hasNormal, scores);
        if (dbg) {
            appendScores(debugText, "Calculated tumor LOD :", scores.tlod, site.alleles);
            appendScores(debugText, "Calculated normal LOD :", scores.nlod, site.alleles);
            // The debug text shows the artifact LOD with the opposite sign of the NALOD in the
            // record: a nalod of 1.5 is printed as -3.45 after the change to natural logarithms.
            std::vector<double> raw(scores.nalod);
            for (double& v : raw) v = -v;
            appendScores(debugText, "Calculated normal artifact LOD :", raw, site.alleles);
        }
        // The result holds indices into site.alleles. Its order sets the order of the TLOD, NLOD,
        // NALOD and POPAF values, so it has to agree with the order of the alts added to the
        // record below.
        const std::vector<int> emitted = emitSomaticAlleles(gate, scores, site.forcedAlleles, site.alleles);
        if (emitted.empty()) continue;
        const int32_t refLength = trimSharedReferenceTail(site.alleles, emitted, site.refLength);
        // The sum is made in 64 bits so that it cannot wrap, and the check keeps the REF text,
        // read straight from refWindow, inside the window.
        if (int64_t(p) + refLength > int64_t(refWindowEnd)) continue;

        records.emplace_back();
        VariantContext& rec = records.back();
        rec.chrom = contig;
        rec.pos = int32_t(p);
        rec.end = int32_t(p) + refLength;
        rec.ref = Allele(refAtPos, refLength);
        rec.qual = kNaN;
        for (const PHMMAllele& a : site.alleles)
            if (a.length) rec.alts.emplace_back(a.bases, a.length);
        for (int k : emitted) rec.addInfof("TLOD", "%.3g", scores.tlod[size_t(k)]);
        if (hasNormal) {
            for (int k : emitted) rec.addInfof("NLOD", "%.3g", scores.nlod[size_t(k)]);
            for (int k : emitted) rec.addInfof("NALOD", "%.3g", scores.nalod[size_t(k)]);
        }
        // The tumor genotype names the reference and every emitted allele, so two emitted alleles
        // give 0/1/2. It is not a diploid call, and the normal gets 0/0 whatever its reads show.
        std::string gt = "0";
        for (size_t i = 1; i <= emitted.size(); ++i) appendFormat(gt, "/%lu", (unsigned long)i);
        rec.addFormatf(tumorName, "GT", "%s", gt.c_str());
        rec.addFormatf(normalName, "GT", "%s", "0/0");
        for (double f : somaticAlleleFractions(tumorRows, nT, nCol, emitted)) rec.addFormatf(tumorName, "AF", "%.3g", f);
        if (hasNormal)
            for (double f : somaticAlleleFractions(normalRows, nN, nCol, emitted))
                rec.addFormatf(normalName, "AF", "%.3g", f);
        if (inPanelOfNormals(p)) rec.setInfoFlag("PON", true);
        populationFrequencies(p, std::string(refAtPos, size_t(refLength)), af);
        // The frequency is written as -log10: 1e-6 becomes 6 and 5e-8 becomes 7.3.
        for (int k : emitted) rec.addInfof("POPAF", "%.3g", -std::log10(af[size_t(k)]));

        // The reads the annotators see: over the alleles and kept.
        const int annotate = CLIP_OVERLAPS_EVENT | CLIP_KEPT_BY_DOWNSAMPLING;
        for (size_t r = 0; r < N; ++r) {
            if ((clipstatus[r] & annotate) == annotate) clipstatus[r] |= CLIP_ANNOTATE;
            // This overwrites the matrix that scores and fractions may have been taken from, so it
            // must stay after them. tumorRows and normalRows are separate vectors and keep their
            // values.
            if (!(clipstatus[r] & CLIP_ANNOTATE)) site.alleleLikelihoods[r * nCol] = kNaN;
        }
        // Alleles of length 0 stay in this list, unlike in rec.alts, so that its indices still fit
        // the matrix columns and the haplotype lists.
        siteAlts.clear();
        for (const PHMMAllele& a : site.alleles) siteAlts.emplace_back(a.bases, a.length);
        hapsomatic::annotateSomaticSite(*this, p, rec.ref, readList, reads, siteAlts, site.alleleLikelihoods, rec);
        // Called once for each record appended. The skips above all come before the record is
        // made, so the phaser's sites and the records stay in step.
        if (phaser) phaser->add(siteAlts, site.hapLists);
    }

    const size_t n = records.size();
    if (n > 0 && phaser) {
        // Phasing runs after the last site was added, once per sample, under the same names that
        // the genotype columns were written with.
        if (tumorIndex != -1) phaser->phase(tumorName.c_str());
        if (hasNormal) phaser->phase(normalName.c_str());
    }
    (void)counter;
    // The event count is the number of records in the region, so with three records each one
    // carries ECNT=3. It is known only now, which is why the records are written here.
    for (VariantContext& rec : records) {
        rec.addInfof("ECNT", "%d", int(n));
        writeCalledRecord(rec, refWindowStart, refWindowEnd, &refWindow);
    }
}
