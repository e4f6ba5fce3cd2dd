// The Vuzizavazi engine's walk over a shard: reference and reads window by
// window, the quick pileup genotype test that measures each position's
// activity, and the trackers fed from it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "algo/assembler/BaseCode.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/ReadCache.h"

namespace {

bool isNonRefAllele(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }

ActiveRegionEngine::Settings scanSettings(const Vuzizavazi::Param& p) {
    ActiveRegionEngine::Settings s;
    s.minMapQual = p.min_map_qual;
    s.minBaseQual = p.min_base_qual;
    s.readFlagMask = uint32_t(p.read_flag_mask);
    s.regionExtension = p.region_extension;
    s.maxRegionSize = p.max_region_size;
    s.resampleReadLen = p.resample_read_len;
    s.assembleQlen = p.assemble_qlen;
    return s;
}

}  // namespace

Vuzizavazi::Engine::Engine(const AlgoContext& ctx, Vuzizavazi& a)
    : ActiveRegionEngine(ctx, a, scanSettings(a.param), a.param.ploidy, a.activityTable.get()),
      Vuzizavazi::Param(a.param), vz(a), pairHMM(a.pairHMM.get()) {
    if (a.hapBamWriter) hapBamWriter.reset(new HapBamWriter(*a.hapBamWriter));
}

Vuzizavazi::Engine::~Engine() {
    // A pool assembly must not outlive this engine's parameters and
    // histograms.
    waitForTasks();
    tasks.clear();
}

void Vuzizavazi::Engine::init() {
    ActiveRegionEngine::init();
    if (hapBamWriter) {
        std::string base = vz.bamOutput;
        const size_t slash = base.rfind('/');
        const size_t dot = base.rfind('.');
        const int ext = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                            ? int(base.size() - dot)
                            : 0;
        if (!context.tempDir.empty()) {
            bamTempPath = tempfile(base, ext);
        } else {
            bamTempPath = Algo::tempfile(slash == std::string::npos ? "." : base.substr(0, slash),
                                         base.substr(slash == std::string::npos ? 0 : slash + 1) + ".part", 0);
        }
        hapBamWriter->open(bamTempPath.c_str());
    }
}

Algo::Result* Vuzizavazi::Engine::done() {
    finishShard();
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    if (hapBamWriter) hapBamWriter->close();
    r->bamTempPath = bamTempPath;
    r->metrics = std::move(metrics);
    metrics = AssemblyMetrics();
    return r.release();
}

void Vuzizavazi::Engine::writeRecord(VariantContext& rec) {
    if (!bufferRecords) {
        // Regions reach into the neighbouring shards, whose sites are
        // genotyped there too (and phased with the region's own here).
        if (Locus(rec.pos) < shardBegin || Locus(rec.pos) >= shardEnd) return;
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    const bool refBlock = !rec.alts.empty() && isNonRefAllele(rec.alts[0]);
    if (records.empty() && refBlock) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    if (refBlock && Locus(rec.pos) >= refWindowStart && Locus(rec.pos) < refWindowEnd)
        rec.ref = Allele(&refWindow[Locus(rec.pos) - refWindowStart], 1);
    records.push_back(rec);
}
