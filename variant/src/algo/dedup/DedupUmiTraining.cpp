// The UMI step of score-info collection: the shard's candidate reads are
// cut into duplicate-signature clusters as the UMI consensus sees them, and
// their UMI families feed the error-model training statistics.

#include <cstdlib>
#include <list>
#include <memory>

#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "base/ParallelSort.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {
// Compared with the insert size of single reads and with the distance between a pair's 5' ends,
// and inclusive in both: 599 passes, 600 does not.
constexpr int kMaxTrainingSpan = 599;  // template length of reads worth training on
}

void DedupImpl::collectUmiModelData(const AlgoContext& ctx, Locus shardBegin, Locus shardEnd,
                                    const std::vector<Read*>& reads, uint32_t flagMask,
                                    const std::vector<int>& rgToLibrary, const DedupParams& params,
                                    UmiContext& umi) {
    std::vector<Read*> cands;
    for (Read* r : reads)
        if (!has_n_cigar(r) && !(r->combinedFlag() & flagMask)) cands.push_back(r);
    std::unique_ptr<UMI_MODEL::LocusRepeatCount> regionRepeats;
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> regionCounts =
        umi.collectLocusStats(ctx, int32_t(shardBegin), int32_t(shardEnd), cands, &regionRepeats, ctx.pool);
    // With neither statistic for this shard there is nothing to feed, so the pairing and sorting
    // below are skipped.
    if (!regionCounts && !regionRepeats) return;

    std::list<Read*> work(cands.begin(), cands.end());
    if (umi.eccModel) {
        // The strand-suffix decision is made once, under the model's own
        // lock; everything else of the model stays read-only.
        const_cast<BarcodeECCModelBase*>(umi.eccModel)->checkTagFormat(work, "LocusCollector");
    }
    // A quality threshold above 0 also turns on the span limit: reads with a longer insert size,
    // in either direction, leave the list before pairing.
    const bool qualSet = umi.modelMinBaseQual > 0;
    if (qualSet)
        for (auto it = work.begin(); it != work.end();)
            it = std::abs((*it)->isize) <= kMaxTrainingSpan ? std::next(it) : work.erase(it);
    // True in RNA mode or with a quality threshold. It chooses between two limits below: when set,
    // pairs are held to kMaxTrainingSpan; when not, unpaired reads must start inside the shard.
    const bool spanCheck = !(params.rna == 0 && !qualSet);
    const bool clip = params.clip != 0;
    const bool duplexStrand = umi.eccModel && umi.eccModel->suffixed();

    std::vector<PairInfo> pinfo;
    std::vector<SingleInfo> sinfo;
    std::list<Read*> pairs;
    // The full copy serves single-ended mode, where no pairs are formed. Otherwise the list is
    // taken again after pairing, so that it holds what collectMatePairs leaves in work.
    std::list<Read*> unpaired = work;
    if (!params.single_ended) {
        static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
        ProfileTimer t(pairCounter);
        collectMatePairs(work, pairs, 0x900);
        unpaired = work;
    }
    // Mates stand next to each other in the list, so each round takes two entries.
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if ((a->flag & 0x40) == (b->flag & 0x40)) throwNotPairs(a);
        int p = fivePrimePos(a, clip), q = fivePrimePos(b, clip);
        if (q < p || (a->flag & 0x4)) {
            std::swap(a, b);
            std::swap(p, q);
        }
        PairInfo pi;
        pi.library = libraryOfRead(rgToLibrary, a);
        pi.pos1 = p;
        pi.pos2 = q;
        pi.read1 = a;
        pi.read2 = b;
        // Bit 0 is the strand of read1 and bit 1 that of read2, set for reverse. Flags 99 and 147
        // give 0 and 2, so orientation 2: read1 forward and read2 reverse, the one layout kept for
        // training.
        pi.orientation = uint8_t(((b->flag & 0x10) ? 2 : 0) | ((a->flag & 0x10) ? 1 : 0));
        pi.mappedMask = uint8_t(((a->flag & 0x4) ? 0 : 1) | ((b->flag & 0x4) ? 0 : 2));
        pi.strandInfo = uint8_t(a->flag & 0x40);
        if (duplexStrand) pi.strandInfo = duplexStrandInfo(pi.strandInfo, a, b, umi.param.umi_tag, false);
        if (pi.orientation != 2) continue;
        // Subtracted in 64 bits so that distant positions cannot overflow.
        if (spanCheck && std::abs(int64_t(pi.pos2) - pi.pos1) > kMaxTrainingSpan) continue;
        pinfo.push_back(std::move(pi));
    }
    for (Read* r : unpaired) {
        // A read flagged as paired is never trained on as a single one, even when its mate is not
        // among the candidates.
        if (r->flag & 0x1) continue;
        if (!spanCheck && (r->pos < shardBegin || r->pos >= shardEnd)) continue;
        SingleInfo si;
        si.library = libraryOfRead(rgToLibrary, r);
        setSinglePositions(si, r, params);
        // In single-ended mode a reverse read keeps strand 0 unless coord_end5_only asks for the
        // strand in the key.
        si.strand = (r->flag & 0x10) && (!params.single_ended || params.coord_end5_only) ? 1 : 0;
        si.score = readScore(r);
        si.mapped = (r->flag & 0x4) ? 0 : 1;
        si.role = uint8_t(r->flag & 0x40);
        si.ordinal = 0;
        si.read = r;
        sinfo.push_back(std::move(si));
    }
    PairInfoCmp pcmp;
    pcmp.byName = true;
    pcmp.ignoreScore = true;
    parallelSort(ctx.pool, pinfo.begin(), pinfo.end(), pcmp);
    SingleInfoCmp scmp;
    scmp.byName = true;
    scmp.ignoreScore = true;
    parallelSort(ctx.pool, sinfo.begin(), sinfo.end(), scmp);

    PairedReadClusterArray pairedClusters;
    SingleReadClusterArray singleClusters;
    buildReadClusters(pinfo, sinfo, pairedClusters, singleClusters);
    // Ownership of both counts passes on here. One of them may be null, since the early return
    // needs both to be missing.
    umi.accumRegionStats(std::move(regionCounts), std::move(regionRepeats), pairedClusters, singleClusters,
                         shardBegin, shardEnd, ctx.pool);
}
