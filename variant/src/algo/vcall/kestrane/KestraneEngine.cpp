// The Kestrane engine's shard loop. Region calling is not built yet, so a
// shard yields its empty record file and zero histograms.
#include "algo/vcall/kestrane/Kestrane.h"

Kestrane::Engine::Engine(const AlgoContext& ctx, Kestrane& a)
    : VariantCallAlgo::Engine(ctx, a), Kestrane::Param(a.param), ks(a) {}

Kestrane::Engine::~Engine() = default;

void Kestrane::Engine::init() { VariantCallAlgo::Engine::init(); }

void Kestrane::Engine::exec(Locus, Locus) {}

Algo::Result* Kestrane::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    r->inner.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    r->metrics = std::move(metrics);
    metrics = AssemblyMetrics();
    return r.release();
}
