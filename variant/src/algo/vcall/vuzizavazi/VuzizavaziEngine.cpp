// The Vuzizavazi engine's walk over a shard: reference and reads window by
// window, the quick pileup genotype test that measures each position's
// activity, and the trackers fed from it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/ReadCache.h"

namespace {

// A free function over the algorithm's Param, because the constructor calls it while the engine's
// bases are still being built.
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

// Quality limits, extension and region size are the values scanSettings() hands to the scan, but
// the read mask here is refconf_read_mask, not read_flag_mask.
HaplotypeCallerEngine::Rules callingRules(const Vuzizavazi::Param& p) {
    HaplotypeCallerEngine::Rules r;
    r.minBaseQual = p.min_base_qual;
    r.minMapQual = p.min_map_qual;
    r.maxAltAlleles = p.max_alt_alleles;
    r.ploidy = p.ploidy;
    r.phasing = p.phasing;
    r.phmmChunkSize = p.phmm_chunk_size;
    r.regionExtension = p.region_extension;
    r.maxRegionSize = p.max_region_size;
    r.trimFlags = p.trim_flags;
    r.readExcludeMask = uint32_t(p.refconf_read_mask);
    r.outputAssembleMetric = p.output_assemble_metric;
    return r;
}

}  // namespace

// The engine keeps its own copy of Param, which the region tasks point to. The activity table,
// pair HMM and BAM writer stay owned by the algorithm and are passed as raw pointers, so the
// algorithm must outlive the engine.
Vuzizavazi::Engine::Engine(const AlgoContext& ctx, Vuzizavazi& a)
    : HaplotypeCallerEngine(ctx, a, scanSettings(a.param), callingRules(a.param), a.activityTable.get(),
                            a.pairHMM.get(), a.hapBamWriter.get(), &a.debug),
      Vuzizavazi::Param(a.param), vz(a) {}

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
        // Length of the extension with its dot, taken from the file name alone: out/calls.bam
        // gives 4, while out.d/calls gives 0 because its dot comes before the slash.
        const int ext = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                            ? int(base.size() - dot)
                            : 0;
        if (!context.tempDir.empty()) {
            bamTempPath = tempfile(base, ext);
        } else {
            // Without a temporary directory the file goes beside the output: out/calls.bam asks
            // for calls.bam.part in out, and a bare name uses the current directory.
            bamTempPath = Algo::tempfile(slash == std::string::npos ? "." : base.substr(0, slash),
                                         base.substr(slash == std::string::npos ? 0 : slash + 1) + ".part", 0);
        }
        hapBamWriter->open(bamTempPath.c_str());
    }
}

Algo::Result* Vuzizavazi::Engine::done() {
    // The shard is finished first, since the result, the BAM and the metrics are collected below.
    finishShard();
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    if (hapBamWriter) hapBamWriter->close();
    r->bamTempPath = bamTempPath;
    r->metrics = std::move(metrics);
    // A moved-from object has no dependable contents, so a fresh one takes its place.
    metrics = AssemblyMetrics();
    return r.release();
}
