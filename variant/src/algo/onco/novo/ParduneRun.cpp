// Pardune's run: the engines of both detectors per walker, the shard merge,
// and at the end the structural-variant stage and the merge of its calls
// with the small-variant calls into the output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/DIze/DIzeEngine.h"
#include "algo/DIze/DetectSVs.h"
#include "algo/onco/novo/ParduneOutputMerge.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// The detection run's block: sizes, supports, clip length, mapping quality
// and syn mode from the evidence block; the rest keeps the run's defaults.
SVDetectParam detectParam(const DIze::OncoSVAlgoParam& b) {
    SVDetectParam p = svDetectDefaults();
    p.MinSVSize = unsigned(std::max(b.MinSVSize, 0));
    p.MaxSVSize = unsigned(std::max(b.MaxSVSize, 0));
    p.MaxSVSize_given = b.given[1] != 0;
    p.MinMutLen = p.InitMinMutLen = unsigned(std::max(b.min_mut_len, 0));
    p.MinReadSupport = unsigned(std::max(b.min_read_support, 0));
    p.InitMinReadSupport = unsigned(std::max(b.init_min_read_support, 0));
    p.min_mapQ = b.min_maq_sv;
    p.min_mapQ_given = b.given[0] != 0;
    p.syn_mode = b.syn_mode;
    return p;
}

// The contigs records may name, in reference order.
std::vector<Contig> referenceContigs(const AlgoContext& ctx) {
    std::vector<Contig> contigs;
    if (ctx.reference) {
        std::map<std::string, int> index;
        ctx.reference->getContigs(contigs, index);
        return contigs;
    }
    for (const Contig& c : ctx.reads->getContigs())
        if (c.name && std::strcmp(c.name, "NO_COOR") != 0) contigs.push_back(c);
    return contigs;
}

}  // namespace

// ------------------------------------------------------------------ engine

Pardune::Engine::Engine(const AlgoContext& ctx, Pardune& algo) : Algo::Engine(ctx, algo), svSolver(algo.svSolver) {}

void Pardune::Engine::init() {
    if (svSolver) {
        Algo::Engine::init();
        return;
    }
    windowBegin = 0xFFFFFFFFu;
    windowEnd = 0;
    for (Algo::Engine* e : {snv.get(), sv.get()}) {
        if (!e) continue;
        e->init();
        windowBegin = std::min(windowBegin, e->windowBegin);
        windowEnd = std::max(windowEnd, e->windowEnd);
    }
}

void Pardune::Engine::exec(Locus begin, Locus end) {
    if (svSolver) {
        windowBegin = begin;
        return;
    }
    windowBegin = end;
    for (Algo::Engine* e : {snv.get(), sv.get()}) {
        if (!e) continue;
        e->exec(begin, end);
        windowBegin = std::min(windowBegin, e->windowBegin);
    }
}

Algo::Result* Pardune::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    if (svSolver) return r.release();
    if (snv) {
        std::unique_ptr<Algo::Result> part(snv->done());
        if (dynamic_cast<NovoSomaticAlgo::Result*>(part.get())) r->snv = std::move(part);
    }
    if (sv) {
        std::unique_ptr<Algo::Result> part(sv->done());
        if (dynamic_cast<DIze::Result*>(part.get())) r->sv = std::move(part);
    }
    return r.release();
}

// ------------------------------------------------------------------ algo

void Pardune::init() {
    // A merge run did its work when it was built.
    if (context->mode == MODE_HELP || mergeMode != MERGE_NONE) return;
    Algo::init();
    // What a solver run reads is read after the walk: missing files should
    // not wait that long.
    if (svSolver)
        for (const std::string* path : {&preOutputPath, &svDataPath, &svMatePath})
            if (access(path->c_str(), R_OK) != 0)
                throw RuntimeError(name + ": cannot read " + *path + ": " + std::strerror(errno));
    // The SV calls get a column for the tumor, then the normal: a file of
    // another run with other columns is refused before the walk.
    if (svSolver) {
        std::vector<std::string> samples{dizeNames[1]};
        if (!dizeNames[0].empty()) samples.push_back(dizeNames[0]);
        checkVcfSampleColumns(name, preOutputPath, samples);
    }
    if (snvDetector) snvDetector->init();
    if (svDetector) svDetector->init();
}

Algo::Engine* Pardune::createEngine(const AlgoContext& ctx) {
    std::unique_ptr<Engine> e(new Engine(ctx, *this));
    if (!svSolver) {
        if (snvDetector && !snvDisabled) e->snv.reset(snvDetector->createEngine(ctx));
        if (svDetector) e->sv.reset(svDetector->createEngine(ctx));
    }
    return e.release();
}

void Pardune::merge(const Shard& shard, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (snvDetector && r->snv) snvDetector->merge(shard, r->snv.release());
    if (svDetector && r->sv) svDetector->merge(shard, r->sv.release());
}

void Pardune::done() {
    if (context->mode == MODE_HELP || mergeMode != MERGE_NONE) return;
    DIze::OncoSVAlgoParam block;
    int32_t tumorId = -1;
    bool svStage = false;
    if (svDetector) {
        block = svDetector->param();
        tumorId = svDetector->tumorIndex();
        svDetector->done();
        svDataPath = svDetector->dataPath();
        svMatePath = svDetector->matePath();
        svDetector.reset();
        svStage = true;
    } else if (svSolver) {
        // Only for the samples and the block: with no base name it makes no
        // files.
        std::string names[5] = {dizeNames[0], dizeNames[1], "", dizeNames[3], dizeNames[4]};
        DIze solver(*context, name, svParam, names);
        solver.init();
        block = solver.param();
        tumorId = solver.tumorIndex();
        solver.done();
        svStage = true;
    }
    if (snvDetector) {
        snvDetector->done();
        preOutputPath = snvDetector->outputPath;
        preOutputWritten_ = snvDetector->writtenPath();
        if (svDisabled) outputWritten_ = preOutputWritten_;
        snvDetector.reset();
    } else {
        preOutputWritten_ = preOutputPath;
    }
    // A shard run's partial files are written; the merge runs do the rest.
    if (context->mode == MODE_SHARDED) {
        if (outputWritten_.empty()) outputWritten_ = preOutputWritten_;
        return;
    }
    if (svStage) detectSvs(block, tumorId);
    mergeOutput();
    removeTemporaryFiles();
}

void Pardune::detectSvs(DIze::OncoSVAlgoParam& block, int32_t tumorId) {
    if (svDisabled) return;
    std::vector<std::string> pileups;
    if (outputSvPileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    svVcfPath = Algo::tempfile(context->tempDir, outputPath + "_sv.vcf.gz", 7);
    const std::string work = Algo::tempfile(context->tempDir, svVcfPath + "_map_tmp", 0);
    std::vector<SvContigRange> contigs;
    for (const Contig& c : referenceContigs(*context)) contigs.push_back({c.name, 0, c.length});
    SVDetectParam param = detectParam(svParam);
    const std::string refPath = context->reference ? context->reference->getPath() : "";
    DetectSVs(name, context->pool, svDataPath, svMatePath, svVcfPath, param, dizeNames,
              svMapCmd.empty() ? nullptr : svMapCmd.c_str(), refPath.c_str(), work, pileups, contigs, svDebug,
              context->reference, *context->reads, tumorId, block, context->tempDir);
}

void Pardune::mergeOutput() {
    if (svDisabled) return;
    SvOutputMerge m;
    m.algo = name;
    m.preOutput = preOutputWritten_;
    m.svVcf = svVcfPath;
    outputWritten_ = stageOwnOutput(outputPath);
    m.output = outputWritten_;
    m.maskExt = svMaskExt;
    m.contigs = referenceContigs(*context);
    mergeSvOutput(m);
}

void Pardune::removeTemporaryFiles() {
    if (svDisabled) return;
    std::vector<std::string> temporary;
    // The small-variant VCF is staged until the run commits; as scratch it
    // goes then, unless kept.
    if (fileParam.output.empty() && !preOutputPath.empty() && keepTmpOutput) keepScratchFile(preOutputPath);
    temporary.push_back(svVcfPath);
    if (dizeNames[3].empty() && !svDataPath.empty()) temporary.push_back(svDataPath);
    if (dizeNames[4].empty() && !svMatePath.empty()) temporary.push_back(svMatePath);
    for (const std::string& path : temporary) {
        if (keepTmpOutput) {
            keepScratchFile(path);
            continue;
        }
        removeIndexFiles(path.c_str());
        removeScratchFile(path);
    }
}

void Pardune::reportStats(StatsTable& stats) {
    const std::string& written = outputWritten_.empty() ? outputPath : outputWritten_;
    stats["output file size"].push_back(std::to_string((long)getFileSize(written.c_str())));
}
