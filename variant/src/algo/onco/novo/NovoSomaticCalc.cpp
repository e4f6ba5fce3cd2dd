// The region calculation of the somatic haplotype callers TrevasinNovo and
// Trevasin: the haplotypes' events, the reads scored against every
// haplotype on the task pool, realigned through their best one and judged
// well or poorly modelled, the haplotype BAM records, the region's
// haplotype entropy and its area-info line.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/RegionScoring.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Likelihood margins within which a later haplotype does not displace the
// current best: realignment, and the entropy's best haplotype.
constexpr double kRealignTie = 0.0001;
constexpr double kEntropyTie = 0.000001;
// Event kinds of the site map: substitutions, indels and soft clips.
constexpr int kAllEventTypes = 1 | 2 | 8;
}  // namespace

// Results form a flat matrix with the value of clip r and allele h at r * H + h. A NaN in the
// first column of a row marks a read without scores, and the later steps test that column alone.
void NovoSomaticAlgo::Engine::pairhmm(const Interval& region, const std::vector<PHMMAllele>& alleles,
                                      const std::vector<ReadClip>& clips, int debug, std::vector<int>& clipstatus,
                                      std::vector<double>& likelihoods) {
    static ProfileCounter* counter = getProfileCounter("pairhmm");
    const size_t N = clips.size(), H = alleles.size();
    clipstatus.assign(N, 0);
    likelihoods.assign(N * H, 0.0);
    // With no alleles the matrix is empty, so later code has to check H before it looks at a row.
    if (H == 0) return;
    // The filter runs before the scoring and writes into both outputs. The dump below relies on a
    // NaN row going with an unset CLIP_PASS_BASE_FILTER.
    filterClips(H, clips, clipstatus, likelihoods);
    if (debug & 0x10) {
        debugText += "reads after filtering:\n";
        for (size_t k = 0; k < N; ++k) {
            const ReadClip& c = clips[k];
            if (std::isnan(likelihoods[k * H])) {
                assert(!(clipstatus[k] & novo::CLIP_PASS_BASE_FILTER) && "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            const Read& r = *c.read;
            // Qualities are indexed from the start of the read, so the pointer moves on by soff to
            // the clip's first base. A null pointer is passed on without an offset.
            const uint8_t* q = r.getQuals();
            appendClipLine(debugText, int(k), c, r.rg && r.rg->sampleIndex == normalSampleIndex,
                           q ? q + c.soff : nullptr, int(r.combinedFlag()));
        }
    }
    if (debug & 0x08)
        appendFormat(debugText, "+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, (unsigned long)N,
                     (unsigned long)H);
    thread_coop* pool = context.pool;
    // The split decision and the chunk size are worked out from the same inputs, so they must be
    // changed together.
    const bool split = scoringSplits(phmm_chunk_size, N, H, pool != nullptr);
    const unsigned chunk = unsigned(scoringChunkRows(phmm_chunk_size, N, H, pool != nullptr));
    // The chunk count is rounded up: 250 reads in chunks of 100 give (250 + 99) / 100 = 3.
    if (split && (debug & 0x08))
        appendFormat(debugText, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start,
                     region.end, (unsigned long)N, (unsigned long)H, (unsigned long)((N + chunk - 1) / chunk));
    const PairHMM* hmm = pairHmm;
    double* matrix = likelihoods.data();
    const int hmmDebug = (debug & 0x08) ? -1 : 0;
    // Tasks write rows b to e - 1 through a raw pointer and use locals by reference, so the matrix
    // must not be resized and this function must not return while a chunk is running.
    runRowChunks(split ? pool : nullptr, unsigned(N), chunk, [&](unsigned b, unsigned e) {
        // The timer sits inside the task, so time is counted where the scoring runs and not around
        // the wait.
        ProfileTimer timer(counter);
        calcPairHMMLikelihoods(hmm, clips, alleles, matrix, b, e, hmmDebug);
    });
}

// The clips are changed in place. The caller therefore hands over a copy and later recognises a
// realigned read by its different read pointer.
void NovoSomaticAlgo::Engine::realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                                      const std::vector<double>& likelihoods, int debug,
                                      std::vector<const Haplotype*>& outHaplotypes,
                                      std::vector<ReadClip>& clips) const {
    // Haplotypes are appended without clearing the output, and only the pointers are copied, so
    // the haplotypes must outlive the list.
    outHaplotypes.insert(outHaplotypes.end(), haplotypes.begin(), haplotypes.end());
    // A leading deletion goes and the read starts after it; TrevasinNovo
    // also soft-clips leading and trailing insertions.
    realignReadChunk(haplotypes, likelihoods, &reference, clips, 0, unsigned(clips.size()), debug & 0x10,
                     kRealignTie, !trevasinRules);
}

// Takes the natural-log entropy of the reads over their best haplotypes, with every poorly
// modelled read as a group of its own. Ten reads split 6, 3 and 1 poor give -(0.6 ln 0.6 + 0.3 ln
// 0.3 + 0.1 ln 0.1), about 0.898.
bool NovoSomaticAlgo::Engine::calc_area_info(size_t nHaplotypes, const std::vector<int>& order,
                                             const std::vector<double>& likelihoods,
                                             const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                             AreaInfo& info, bool useTumor, bool useNormal) const {
    const size_t H = nHaplotypes;
    std::vector<int> counts(H, 0);
    int well = 0;
    for (size_t r = 0; r < clips.size() && H > 0; ++r) {
        const Read& read = *clips[r].read;
        const bool tumor = read.rg && read.rg->sampleIndex == tumorSampleIndex;
        // A read without a read group, or of another sample than the tumor, is counted with the
        // normal.
        if (!(tumor ? useTumor : useNormal)) continue;
        const double* row = likelihoods.data() + r * H;
        if (std::isnan(row[0])) continue;
        // The total adds to what info already holds, so the caller passes a fresh AreaInfo. Reads
        // without scores have been skipped and do not enter it.
        ++info.tot_read_cnt;
        if (!(clipstatus[r] & novo::CLIP_PASS_LIKELIHOOD)) continue;
        ++well;
        int best = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        // Haplotypes are visited by falling score, so a near tie stays with the better scored one:
        // after -10 is held, -9.9999995 does not replace it.
        for (int h : order)
            if (row[h] - kEntropyTie > bestValue) {
                bestValue = row[h];
                best = h;
            }
        assert(best >= 0 && "ih >=0");
        // Where assertions are compiled out, this test still guards the index if no value in the
        // row is above minus infinity.
        if (best >= 0) ++counts[size_t(best)];
    }
    // Returning here avoids a division by zero below and leaves the entropy and the haplotype
    // count untouched.
    if (info.tot_read_cnt == 0) return false;
    const int N = info.tot_read_cnt;
    info.poor_read_cnt = N - well;
    info.hap_cnt = int(H);
    double entropy = 0;
    for (int c : counts)
        if (c > 0) entropy -= double(c) / N * std::log(double(c) / N);
    // Each poor read adds (1/N) ln N: two of them among ten reads add 0.2 * ln 10, about 0.461.
    if (info.poor_read_cnt > 0) entropy -= info.poor_read_cnt * (1.0 / N) * std::log(1.0 / N);
    // The two largest counts are summed, so counts of 5, 1 and 7 give 12. With one or two
    // haplotypes every well modelled read belongs to them and no sort is needed.
    if (H > 2) {
        std::vector<int> top(counts);
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<int>());
        info.diploid_read_cnt = top[0] + top[1];
    } else {
        info.diploid_read_cnt = N - info.poor_read_cnt;
    }
    info.entropy = entropy;
    return true;
}

// Scoring uses the original clips, while calling uses their realigned copies. Position k means the
// same read in clips, realigned, clipstatus and the likelihood rows, so none of these may be
// reordered once scoring has begun.
void NovoSomaticAlgo::Engine::calc_region(const Interval& piece, const Interval& active, const Interval& extended,
                                          const Haplotype& reference,
                                          const std::vector<const Haplotype*>& haplotypes,
                                          const std::list<Read*>& reads, RegionVarMap& vars) {
    static ProfileCounter* buildCounter = getProfileCounter("build_variants");
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* callCounter = getProfileCounter("call_region");
    if (dbsnpCache) dbsnpCache->prefetch(extended.start, extended.end);
    for (auto& c : cosmicCaches) c->prefetch(extended.start, extended.end);
    for (auto& c : ponCaches) c->prefetch(extended.start, extended.end);

    std::vector<PHMMAllele> alleles;
    {
        ProfileTimer timer(buildCounter);
        buildRegionVariants(haplotypes, given != nullptr, vars, alleles, kAllEventTypes, &reference, true);
    }
    // H indexes both the likelihood columns and haplotypes below, so alleles has to hold one entry
    // per haplotype in the same order.
    const size_t H = alleles.size();

    std::vector<ReadClip> clips;
    std::vector<int> mates;
    {
        ProfileTimer timer(clipCounter);
        if (clip_by_minbq) {
            const int flags = trevasinRules ? TNB_TRIM_ADAPTOR : trim_flags & (TNB_TRIM_SOFT_CLIP | TNB_TRIM_ADAPTOR);
            // The quality is clamped before it is narrowed to eight bits; 300 would otherwise wrap
            // round to 44.
            clipReads(extended.start, extended.end, uint8_t(std::min(std::max(min_base_qual, 0), 255)), reads, clips,
                      flags);
            // Sorting comes before the mate lookup because mates refers to positions in clips.
            std::stable_sort(clips.begin(), clips.end(), readClipLess);
            mateIndexByName(clips, mates);
        } else {
            clipReadsWithMates(extended.start, extended.end, reads, clips, mates);
        }
    }
    // Agreeing bases in the overlap of two mates count at most quality 20.
    if (keep_overlap && !trevasinRules) linkOverlappingMateClips(clips, 20, 255, 20);

    const int d = debugLevelFor(active.contig, active.start, active.end);
    auto isNormal = [this](const Read& r) { return r.rg && r.rg->sampleIndex == normalSampleIndex; };
    if (d & 0x20) {
        for (size_t k = 0; k < clips.size(); ++k) {
            const ReadClip& c = clips[k];
            const uint8_t* q = c.read->getQuals();
            appendClipLine(debugText, int(k), c, isNormal(*c.read), q ? q + c.soff : nullptr,
                           int(c.read->combinedFlag()));
        }
    }

    std::vector<int> clipstatus;
    std::vector<double> likelihoods;
    pairhmm(active, alleles, clips, d, clipstatus, likelihoods);

    // The originals are kept beside the copy because the BAM step compares the two and hands both
    // to the writer.
    std::vector<ReadClip> realigned(clips);
    RealignedReads owned{clips, realigned};
    std::vector<const Haplotype*> outHaplotypes;
    realign(reference, haplotypes, likelihoods, d, outHaplotypes, realigned);
    // Copied mate pointers still lead into clips. Their offset there is turned into the same
    // position in realigned, so a link to clips[7] becomes one to realigned[7].
    for (ReadClip& c : realigned)
        if (c.mate) c.mate = &realigned[size_t(c.mate - clips.data())];
    // This has to precede the area info, the BAM flags and the calling, which depend on
    // CLIP_PASS_LIKELIHOOD.
    markLikelihoodPass(realigned, likelihoods, H, max_error_per_read, clipstatus);

    std::vector<int> order(H);
    std::iota(order.begin(), order.end(), 0);
    // Equal scores keep their haplotype order: scores 3, 9, 9 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return haplotypes[size_t(a)]->score > haplotypes[size_t(b)]->score; });

    AreaInfo all, tumorArea, normalArea;
    bool haveArea = false;
    if (areaInfoTmpOut) haveArea = calc_area_info(H, order, likelihoods, realigned, clipstatus, all, true, true);
    if (ann_entropy) {
        calc_area_info(H, order, likelihoods, realigned, clipstatus, tumorArea, true, false);
        calc_area_info(H, order, likelihoods, realigned, clipstatus, normalArea, false, true);
    }

    if (bamWriter && !clips.empty()) {
        // The start is raised to at least 100 before the subtraction, so it cannot go below zero:
        // 40 gives 0 and 250 gives 150.
        bamWriter->flush(int(std::max<Locus>(piece.start, 100) - 100));
        std::vector<uint8_t> use(clips.size());
        std::vector<int> mapq(clips.size());
        for (size_t k = 0; k < clips.size(); ++k) {
            const double* row = H ? likelihoods.data() + k * H : nullptr;
            const bool scored = row && !std::isnan(row[0]);
            const bool moved = realigned[k].read != clips[k].read;
            const int own = int(clips[k].read->mapq);
            // With trevasinRules a moved read is used even if poorly modelled, and an unscored one
            // gets quality 0. Otherwise the read must also be well modelled, an unscored one keeps
            // its own quality, and a scored but unused one gets 0.
            if (trevasinRules) {
                use[k] = moved;
                mapq[k] = scored ? realignedMappingQuality(row, H, own) : 0;
            } else {
                use[k] = moved && (clipstatus[k] & novo::CLIP_PASS_LIKELIHOOD);
                mapq[k] = !scored ? own : use[k] ? realignedMappingQuality(row, H, own) : 0;
            }
        }
        bamWriter->addRegionRecords(active.start, active.end, outHaplotypes, clips, realigned, use, mapq);
    }

    if (d & 0x10) {
        for (const Haplotype* h : outHaplotypes) appendHaplotypeLine(debugText, *h);
        // Tumor reads are printed in the first pass and the remaining ones in the second.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t k = 0; k < realigned.size(); ++k) {
                if (!(clipstatus[k] & novo::CLIP_PASS_LIKELIHOOD)) continue;
                const ReadClip& c = realigned[k];
                const Read& r = *c.read;
                const bool tumor = r.rg && r.rg->sampleIndex == tumorSampleIndex;
                if (tumor != (pass == 0)) continue;
                appendFormat(debugText, "R%d %s\t%u\t%d\t%s\t%c\n", int(k), r.qname ? r.qname : "", c.sloc + 1,
                             c.eoff - c.soff, r.getCigarString().c_str(), isNormal(r) ? 'N' : 'T');
                for (size_t j = 0; j < H; ++j) appendFormat(debugText, "\t%f", likelihoods[k * H + j]);
                debugText += '\n';
            }
        }
    }

    int phaseSpan = 0;
    {
        ProfileTimer timer(callCounter);
        call_region(active, reference, reads, realigned, alleles, tumorArea, normalArea, d, mates, likelihoods, vars,
                    clipstatus, phaseSpan);
    }
    // A piece reaching over a shard end is calculated by both shards; its
    // line comes from the shard that holds the piece's start.
    const bool ownsLine = piece.start >= shardBegin && piece.start < context.shard.end;
    // haveArea means at least one read was counted, so the two ratios below have a divisor above
    // zero.
    if (areaInfoTmpOut && haveArea && ownsLine) {
        all.phase_span = phaseSpan;
        // The zero-based half-open interval is printed one-based and inclusive: start 999 and end
        // 1200 become 1000 and 1200.
        fprintf(areaInfoTmpOut.get(), "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", active.contig,
                int(active.start) + 1, int(active.end), all.tot_read_cnt, all.diploid_read_cnt, all.poor_read_cnt,
                double(all.diploid_read_cnt) / all.tot_read_cnt, double(all.poor_read_cnt) / all.tot_read_cnt,
                all.entropy, all.hap_cnt, all.phase_span);
    }
}
