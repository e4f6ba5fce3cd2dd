// The per-site statistics of the somatic haplotype callers TrevasinNovo and
// Trevasin: contamination downsampling through the shared routine, the
// tumor/normal LODs and allele fractions, the high-confidence alt/ref
// counts, and the dbSNP and COSMIC lookups.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/stats/ContaminationDownsample.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/math/LogMath.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

// This is log10 of 2. Subtracting it from a log10 likelihood halves the likelihood, the weight of
// one allele in a two-allele genotype.
constexpr double kLog2 = 0.3010299956639812;
// Most negative finite double. It is the start value for maxima, and refSide also treats a cell
// holding it as having no likelihood.
constexpr double kLowest = -1.7976931348623157e308;
// Best-allele ties of the statistics.
constexpr double kStatTie = 1e-6;
// A read's best allele counts when it beats the second by more than this.
constexpr double kAssignMargin = 0.2;
// Smallest log10 gap that counts as support, a likelihood ratio of about 1.26. It is also the
// floor of the high-confidence threshold in calcAltRefCnt.
constexpr double kMinSupport = 0.1;

// Needs every bit of mask to be set, so one missing bit rejects the clip, and a mask of 0 accepts
// every clip.
bool selected(int status, int mask) { return (status & mask) == mask; }

// A known-site allele text as the engine stores it: symbolic alleles by code.
bool sameAllele(const char* text, size_t n, const char* bases, int32_t length) {
    // The length test asks for at least one character between the brackets, so a bare "<>" is
    // compared as plain text.
    if (n > 2 && text[0] == '<' && text[n - 1] == '>') {
        // From here the text is the one-byte code, so a symbolic allele can only equal an allele
        // of length 1 that holds the same code.
        text = internSymbolicAllele(text, n);
        n = 1;
    }
    // Lengths are compared first, which keeps memcmp inside both buffers. The match is
    // case-sensitive.
    return n == size_t(length) && std::memcmp(text, bases, n) == 0;
}

// A record counts only when it starts exactly at pos, whatever else the fetch returns for the
// one-base window. Alleles are not compared. The scratch vector is overwritten, so a caller must
// not keep events from an earlier fetch in it.
bool hitAt(VCFCache& cache, Locus pos, std::vector<const VCFCache::Event*>& scratch) {
    scratch.clear();
    cache.fetchSites(pos, pos + 1, scratch);
    for (const VCFCache::Event* e : scratch)
        if (e->pos == uint32_t(pos)) return true;
    return false;
}

}  // namespace

// Sizes the arrays for nAlt alternates. normalLOD has one entry more because its index 0 is the
// reference: alternate k is normalLOD[k + 1] but tumorLOD[k], af[k] and normalLODF[k]. The -1 in
// besti and bestj means that no normal genotype has been chosen yet, which refSide tolerates.
void TNInfo::reset(size_t nAlt) {
    besti = bestj = -1;
    tumor_afdp = 0;
    af.assign(nAlt, 0.0);
    tumorRefCnt.assign(nAlt, 0);
    tumorAltCnt.assign(nAlt, 0);
    tumorLOD.assign(nAlt, 0.0);
    normalLOD.assign(nAlt + 1, 0.0);
    normalLODF.assign(nAlt, 0.0);
}

// Describes the site and the bit rules to the shared downsampling routine, which gets clipstatus
// to update. The site holds pointers to clips, readLikelihoods and alleleTexts rather than copies,
// so these must stay unchanged during the call.
void NovoSomaticAlgo::Engine::applyContaminationDownsampling(
    const std::vector<ReadClip>& clips, const std::vector<std::pair<std::string, int>>& alleleTexts, bool debug,
    std::vector<int>& clipstatus) {
    ContaminationRule rule;
    rule.mode = contamination_downsample_mode;
    rule.tieMargin = kStatTie;
    rule.required = novo::CLIP_PASS_BASE_FILTER | novo::CLIP_PASS_LIKELIHOOD | novo::CLIP_ALLELE_COVER;
    rule.kept = novo::CLIP_ALLELE_PASS_DOWNSAMPLE;
    ContaminationSite site;
    site.clips = &clips;
    site.likelihoods = &readLikelihoods;
    // The reference is counted too, since it is column 0 of each likelihood row. Two alternates
    // give 3.
    site.nAllele = int(siteAlleles.size() + 1);
    site.alleleTexts = &alleleTexts;
    site.tumorIndex = tumorSampleIndex;
    site.tumorName = owner ? owner->tumorSample().c_str() : "";
    site.normalName = owner ? owner->normalSample().c_str() : "";
    downsampleForContamination(rule, site, tumor_contamination_frac, normal_contamination_frac, clipstatus,
                               debug ? &debugText : nullptr);
}

// A site is at risk when dbSNP has a record there and no COSMIC file does. With a hit in both the
// answer is false. Without COSMIC files dbSNP alone decides, and without a dbSNP file the answer
// is false.
bool NovoSomaticAlgo::Engine::isGermlineAtRisk(Locus pos, bool debug) {
    const bool dbsnpHit = dbsnpCache && hitAt(*dbsnpCache, pos, dbsnpEvents);
    bool cosmicHit = false;
    // hitAt stands before the or, so every COSMIC file is looked up even after a hit. Each lookup
    // replaces the contents of dbsnpEvents, and only the boolean is carried on.
    for (auto& c : cosmicCaches) cosmicHit = hitAt(*c, pos, dbsnpEvents) || cosmicHit;
    const bool atRisk = cosmicCaches.empty() ? dbsnpHit : dbsnpHit && !cosmicHit;
    if (debug)
        appendFormat(debugText, "dbsnp %c cosmic %c germlineAtRisk %c\n", dbsnpHit ? 't' : 'f',
                     cosmicHit ? 't' : 'f', atRisk ? 't' : 'f');
    return atRisk;
}

// One panel file with a record starting at pos is enough, and the search stops there. Only the
// position is tested, so a record with another alternate counts too.
bool NovoSomaticAlgo::Engine::inPanelOfNormals(Locus pos) {
    for (auto& c : ponCaches)
        if (hitAt(*c, pos, dbsnpEvents)) return true;
    return false;
}

// Looks for a dbSNP record with the same start, reference text and one alternate equal to alt,
// then copies its ID and sets the DB flag. The first match wins. With no match or no dbSNP file vc
// is left as it came.
void NovoSomaticAlgo::Engine::annotateDbsnpId(Locus pos, VariantContext& vc, const Allele& ref, const Allele& alt) {
    dbsnpEvents.clear();
    if (!dbsnpCache) return;
    dbsnpCache->fetchSites(pos, pos + 1, dbsnpEvents);
    for (const VCFCache::Event* e : dbsnpEvents) {
        // Stopping here relies on the fetched events being ordered by position. Records that start
        // earlier are skipped by the next line instead.
        if (e->pos > uint32_t(pos)) break;
        if (e->pos < uint32_t(pos)) continue;
        const char* refText = e->column(VCFCache::Event::REF);
        if (!sameAllele(refText, std::strlen(refText), ref.bases, ref.length)) continue;
        // Kept per thread so that the list object is reused between records and calls. It must be
        // read anew from each event before use.
        thread_local VcfAlts list;
        list.read(*e);
        for (size_t k = 0; k < list.listed(); ++k) {
            if (sameAllele(list.text(k).data(), list.text(k).size(), alt.bases, alt.length)) {
                vc.id = e->column(VCFCache::Event::ID);
                vc.setInfoFlag("DB", true);
                return;
            }
        }
    }
}

// Works in four steps that depend on each other: the normal reads choose the genotype besti/bestj,
// the tumor reads give counts and af, both then feed the tumor and normal LODs, and the mapped
// normal reads give normalLOD. The likelihood rows are read without a NaN test, so it must run
// before annotateSite marks rows.
void TrevasinNovo::Engine::calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                      int mask, TNInfo& info, bool multiAllelic, bool debug) {
    const size_t n = siteAlleles.size(), m = n + 1, N = clips.size();
    // An info already sized for n alternates is not cleared here, while the counts and the
    // tumorLOD and normalLODF sums are added to. It must therefore arrive freshly reset.
    if (info.af.size() != n) info.reset(n);
    auto row = [&](size_t r) { return readLikelihoods.data() + r * m; };
    // Mate-merged clips are kept out of the genotype and LOD sums. The tumor allele counts further
    // down use the plain mask test and do include them.
    auto counted = [&](size_t r) {
        return selected(clipstatus[r], mask) && !(clipstatus[r] & novo::CLIP_ALLELE_MATE_MERGED);
    };
    // Genotype sums over the normal reads, stored as m by m tables of which only the cells with i
    // <= j are filled. G takes every counted normal read, H only those with mapping quality above
    // 0.
    std::vector<double> G(m * m, 0.0), H(m * m, 0.0);
    for (size_t r = 0; r < N; ++r) {
        if (!counted(r) || isTumorClip(clips[r])) continue;
        const double* L = row(r);
        const bool mapped = clips[r].read->mapq > 0;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = i; j < m; ++j) {
                // A read comes from either allele with probability one half. With L = {-1, -3} the
                // genotype 0/0 gets -1, 0/1 gets log10(0.05 + 0.0005), about -1.30, and 1/1 gets
                // -3.
                G[i * m + j] += approxLog10Sum(L[i] - kLog2, L[j] - kLog2);
                if (mapped) H[i * m + j] += approxLog10Sum(L[i], L[j]) - kLog2;
            }
    }
    int bi = 0, bj = 0;
    // Starting at 0/0 with a strict comparison lets ties keep the earlier genotype. Without normal
    // reads every sum is 0, so the normal is taken as homozygous reference.
    double best = G[0];
    for (size_t i = 0; i < m; ++i)
        for (size_t j = i; j < m; ++j)
            if (G[i * m + j] > best) {
                best = G[i * m + j];
                bi = int(i);
                bj = int(j);
            }
    info.besti = bi;
    info.bestj = bj;

    // With a homozygous reference normal and no multiallelic handling, each alternate is weighed
    // against the reference by itself. One read can then count for several alternates, and
    // tumor_afdp is not raised, which selects the other af formula below.
    const bool ownCounts = !multiAllelic && bi == 0 && bj == 0;
    for (size_t r = 0; r < N; ++r) {
        if (!selected(clipstatus[r], mask) || !isTumorClip(clips[r])) continue;
        const double* L = row(r);
        if (ownCounts) {
            for (size_t a = 1; a < m; ++a) {
                // A gap below 0.1 counts for neither side: L = {-1.00, -1.05} is skipped, while
                // {-1.0, -1.3} adds one reference read.
                if (std::fabs(L[0] - L[a]) < kMinSupport) continue;
                if (L[0] > L[a]) ++info.tumorRefCnt[a - 1];
                else ++info.tumorAltCnt[a - 1];
            }
        } else {
            // Here a read votes once, for its best allele among them all, and only with a lead of
            // more than 0.2 over the second. A negative second index means there is nothing to
            // compare with, so the read is dropped.
            const std::pair<int, int> b = findBestTwoWithMargin(L, int(m), kStatTie);
            if (b.second < 0 || !(L[b.first] - L[b.second] > kAssignMargin)) continue;
            ++info.tumor_afdp;
            // A read that fits the reference best raises only the depth. In this branch
            // tumorRefCnt is not touched.
            if (b.first > 0) ++info.tumorAltCnt[size_t(b.first - 1)];
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (info.tumor_afdp > 0) {
            // The depth is shared by all alternates: 12 reads out of 40 give 0.3. The other branch
            // divides by the reads of this alternate and the reference only, and without such
            // reads af keeps its value of 0.
            info.af[k] = double(info.tumorAltCnt[k]) / info.tumor_afdp;
        } else {
            const int sum = info.tumorAltCnt[k] + info.tumorRefCnt[k];
            if (sum > 0) info.af[k] = double(info.tumorAltCnt[k]) / sum;
        }
    }

    // Sums per read the log10 ratio between a mixture holding the alternate at fraction f and the
    // normal genotype without it. The fractions must be final before this loop, since normal reads
    // are tested at the tumor's fraction too.
    for (size_t r = 0; r < N; ++r) {
        if (!counted(r)) continue;
        const double* L = row(r);
        const bool tumor = isTumorClip(clips[r]);
        for (size_t a = 1; a < m; ++a) {
            double lx;
            // lx is the read's likelihood under the normal genotype with alternate a taken out.
            // For genotype 0/1 and a = 1 the reference remains. For a = 2 both alleles stay at
            // half weight. A genotype homozygous for a falls back to the reference.
            if (bi == bj) lx = bi == int(a) ? L[0] : L[bi];
            else if (bi == int(a)) lx = L[bj];
            else if (bj == int(a)) lx = L[bi];
            else lx = approxLog10Sum(L[bi] - kLog2, L[bj] - kLog2);
            // The floor keeps log10(f) finite for an alternate with no counted reads. Tumor and
            // normal reads have separate floors.
            const double f = std::max(tumor ? full.tlodAfFloor : full.nlodfAfFloor, info.af[a - 1]);
            // With f = 0.1, L[a] = -1 and lx = -4 the term is log10(0.01 + 0.00009) + 4, about
            // 2.0. With the two likelihoods swapped it is about -0.05, so contrary reads cost
            // little at a low fraction.
            const double term = approxLog10Sum(std::log10(f) + L[a], std::log10(1 - f) + lx) - lx;
            if (tumor) info.tumorLOD[a - 1] += term;
            else info.normalLODF[a - 1] -= term;
        }
    }

    // For each allele, the best genotype sum with it and the best without it. Their difference,
    // without minus with, is normalLOD, positive when the mapped normal reads fit better without
    // the allele. With no such reads the sums are 0, and so is the difference at a site with an
    // alternate.
    std::vector<double> with(m, kLowest), without(m, kLowest);
    for (size_t a = 0; a < m; ++a) {
        for (size_t i = 0; i < m; ++i)
            for (size_t j = i; j < m; ++j) {
                double& slot = (i == a || j == a) ? with[a] : without[a];
                slot = std::max(slot, H[i * m + j]);
            }
        info.normalLOD[a] = without[a] - with[a];
    }

    if (!debug) return;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) appendFormat(debugText, j ? "\t%f" : "%f", j >= i ? G[i * m + j] : 0.0);
        debugText += '\n';
    }
    appendFormat(debugText, "besti=%d bestj=%d bestL=%f\n", bi, bj, best);
    for (size_t a = 0; a < m; ++a) appendFormat(debugText, "allele %d with %f without %f\n", int(a), with[a], without[a]);
    appendFormat(debugText, "tumor_afdp = %d%s\n", info.tumor_afdp, multiAllelic ? " triallelic" : "");
    for (size_t k = 0; k < n; ++k)
        appendFormat(debugText, "alt %d refCnt %d altCnt %d af %f tumorLOD %f normalLOD %f normalLODF %f\n",
                     int(k + 1), info.tumorRefCnt[k], info.tumorAltCnt[k], info.af[k], info.tumorLOD[k],
                     info.normalLOD[k + 1], info.normalLODF[k]);
}

// Makes two passes: the first averages the lead of the tumor reads that support the alternate, the
// second counts the reads whose lead reaches a threshold built from that average. info must
// already hold the normal genotype from calcTNInfo.
void TrevasinNovo::Engine::calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                         int mask, const TNInfo& info, int altIndex, std::vector<int32_t>& counts,
                                         bool debug, bool multiAllelic) {
    // Slots: 0 and 1 tumor alternate and reference, 2 and 3 the informative normal reads, 4 and 5
    // the high-confidence normal reads, 6 tumor depth, 7 informative normal depth, 8
    // high-confidence normal depth. In multiallelic mode a depth can exceed its alternate and
    // reference counts, as a read may fit a third allele best.
    counts.assign(9, 0);
    const size_t m = siteAlleles.size() + 1, N = clips.size();
    const int t = altIndex + 1;
    // Best likelihood among the normal genotype's alleles other than the called one. For genotype
    // 0/2 and called allele 1 it is the larger of L[0] and L[2]. When nothing is left, as for
    // genotype 1/1, the reference stands in.
    auto refSide = [&](const double* L) {
        double e = kLowest;
        bool any = false;
        for (int g : {info.besti, info.bestj}) {
            if (g == t || g < 0 || L[g] == kLowest) continue;
            e = any ? std::max(e, L[g]) : L[g];
            any = true;
        }
        return any ? e : L[0];
    };
    auto isNormalAllele = [&](int a) { return a == info.besti || a == info.bestj; };
    double sum = 0;
    int count = 0;
    for (size_t r = 0; r < N; ++r) {
        const double* L = readLikelihoods.data() + r * m;
        // A NaN in the first cell marks a read that is left out. Tumor reads are chosen by this
        // mark alone, while normal reads must also pass mask in the second pass.
        if (std::isnan(L[0]) || !isTumorClip(clips[r])) continue;
        if (multiAllelic) {
            const std::pair<int, int> b = findBestTwoWithMargin(L, int(m), kStatTie);
            const double margin = b.second < 0 ? 0 : L[b.first] - L[b.second];
            if (b.first == t && margin > kAssignMargin) {
                sum += margin;
                ++count;
            }
        } else {
            const double d = L[t] - refSide(L);
            if (d >= kMinSupport) {
                sum += d;
                ++count;
            }
        }
    }
    const double mean = count ? sum / count : 0;
    // Scales the threshold with how clearly the site's reads separate the alleles. Leads of 2.0
    // and 4.0 average 3.0, so a factor of 0.5 would ask for 1.5. Without supporting reads the
    // floor of 0.1 applies.
    const double sig = std::max(mean * full.hcSigFactor, kMinSupport);
    if (debug) appendFormat(debugText, "call_alt_idx = %d sig_thresh = %f\n", altIndex, sig);
    auto altLine = [&](const char* what, size_t r, const double* L) {
        const ReadClip& c = clips[r];
        appendFormat(debugText, "%s %s\t%u\t%d\t%s\t%c\n", what, c.read->qname ? c.read->qname : "", c.sloc + 1,
                     c.eoff - c.soff, c.read->getCigarString().c_str(), isNormalClip(c) ? 'N' : 'T');
        for (size_t a = 0; a < m; ++a) appendFormat(debugText, "\t%f", L[a]);
        debugText += '\n';
    };
    for (size_t r = 0; r < N; ++r) {
        const double* L = readLikelihoods.data() + r * m;
        if (std::isnan(L[0])) continue;
        const bool tumor = isTumorClip(clips[r]);
        if (!tumor && (normalSampleIndex < 0 || !selected(clipstatus[r], mask))) continue;
        double margin;
        bool alt, refLike;
        if (multiAllelic) {
            const std::pair<int, int> b = findBestTwoWithMargin(L, int(m), kStatTie);
            margin = b.second < 0 ? 0 : L[b.first] - L[b.second];
            alt = b.first == t;
            refLike = isNormalAllele(b.first);
        } else {
            const double e = refSide(L);
            margin = std::fabs(L[t] - e);
            alt = L[t] > e;
            refLike = true;
        }
        if (tumor) {
            // Written as a negated comparison so that a NaN margin is dropped as well.
            if (!(margin >= sig)) continue;
            ++counts[6];
            if (alt) {
                ++counts[0];
                if (debug) altLine("tumorAlt", r, L);
            } else if (refLike) {
                ++counts[1];
            }
            continue;
        }
        // The looser test for normal reads, with the same limits as the first pass. It fills slots
        // 2, 3 and 7, and only reads passing it go on to the high-confidence test, so slots 4, 5
        // and 8 cannot exceed them.
        const bool informative = multiAllelic ? margin > kAssignMargin : margin >= kMinSupport;
        if (!informative) continue;
        ++counts[7];
        if (alt) {
            ++counts[2];
            if (debug) altLine("normalAlt", r, L);
        } else if (refLike) {
            ++counts[3];
        }
        if (!(margin >= sig)) continue;
        ++counts[8];
        if (alt) ++counts[4];
        else if (refLike) ++counts[5];
    }
    if (debug) {
        appendFormat(debugText, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0], counts[6]);
        appendFormat(debugText, "high confidence normal alt cnt = %d, depth = %d\n", counts[4], counts[4] + counts[5]);
    }
}

// Runs the annotators for one called alternate and copies their side results to out. It changes
// the engine's own site data: rows of excluded reads get a NaN and the other alternates lose their
// length. Whatever needs the full likelihoods or alleles must run first.
void NovoSomaticAlgo::Engine::annotateSite(Locus pos, const Allele& ref, const std::vector<ReadClip>& clips,
                                           const std::vector<int>& clipstatus, int besti, int bestj, int altIndex,
                                           VariantContext& vc, SiteAnnotations& out) {
    const size_t A = siteAlleles.size() + 1;
    for (size_t r = 0; r < clips.size(); ++r)
        if (!(clipstatus[r] & novo::CLIP_ALLELE_ANNOTATE))
            readLikelihoods[r * A] = std::numeric_limits<double>::quiet_NaN();
    // The other alternates are emptied rather than erased, so allele indexes still match the
    // likelihood columns.
    for (size_t k = 0; k < siteAlleles.size(); ++k)
        if (int(k) != altIndex) siteAlleles[k].length = 0;
    std::vector<const Allele*> records;
    for (const Allele& a : siteAlleles) records.push_back(&a);
    // Null when the index has no event. A negative altIndex becomes a huge unsigned number and
    // ends here too, and the site's own reference is then used.
    const RegionVariant* called = size_t(altIndex) < siteEvents.size() ? siteEvents[size_t(altIndex)] : nullptr;
    const Allele eventRef = called ? Allele(called->ref.bases, called->ref.length) : ref;

    // Each family's annotators take their own context class only.
    vazedu::AnnotationContextVAzedu novoCtx;
    trevasin::AnnotationContextVAzedu trevasinCtx;
    // Shared fields are written through this reference into whichever context was picked. The
    // normal genotype fields are set on novoCtx directly because they are not reached through the
    // common base.
    NovoAnnotationContext& ctx = trevasinRules ? static_cast<NovoAnnotationContext&>(trevasinCtx) : novoCtx;
    ctx.contig = context.shard.contig;
    ctx.position = int(pos);
    ctx.ref = &ref;
    ctx.alts = &siteAlleles;
    ctx.readClips = &clips;
    ctx.alleleLikelihoods = readLikelihoods.data();
    ctx.refStart = refWindowStart;
    ctx.refEnd = refWindowEnd;
    ctx.refBases = &refWindow;
    ctx.sampleNames = sampleNames;
    ctx.sampleReadGroupIndex = sampleReadGroupIndex;
    ctx.readGroupSample = readGroupSample;
    // Computed after the other alternates were emptied, so the type is derived from the allele
    // list in that state.
    ctx.variantType = int(alleleVariantType(ref, siteAlleles));
    ctx.normalSampleIndex = normalSampleIndex;
    ctx.tumorSampleIndex = tumorSampleIndex;
    ctx.eventRefAllele = &eventRef;
    ctx.siteAlleleRecords = &records;
    ctx.clipStatus = &clipstatus;
    ctx.annotateMask = novo::CLIP_ALLELE_ANNOTATE;
    novoCtx.normalAllele1 = besti;
    novoCtx.normalAllele2 = bestj;
    ctx.altIndex = altIndex;
    // Cleared beforehand because out copies these four values even when no annotator sets them.
    ctx.medianLeftOffset = ctx.medianRightOffset = ctx.madLeftOffset = ctx.madRightOffset = 0;
    if (annotators)
        for (const auto& a : *annotators) a->annotate(vc, ctx);
    out.normalAltQualSum = ctx.normalAltQualSum;
    out.normalAltDepth = ctx.normalAltDepth;
    out.medianLeftOffset = ctx.medianLeftOffset;
    out.medianRightOffset = ctx.medianRightOffset;
    out.madLeftOffset = ctx.madLeftOffset;
    out.madRightOffset = ctx.madRightOffset;
    out.repeatUnitLength = ctx.repeatUnitLength;
    out.repeatUnit = ctx.repeatUnit;
    out.refRepeatCount = ctx.refRepeatCount;
    out.altRepeatCount = ctx.altRepeatCount;
}
