// Target coverage counting of the CNV algo: each shard counts the reads that
// start in it against the targets they overlap; the merger adds the shard
// counts into the targets x samples matrix, which done writes as the
// coverage file before it builds the panel of normals from it.
#include <cstdio>
#include <cstring>

#include "algo/cnv/CNV.h"
#include "base/Logger.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

const Logger logger("CNV");

// A shard whose next target starts this far beyond it has no read that
// could reach the target.
constexpr int32_t kTargetReach = 1000;

}  // namespace

Algo::Engine* CNV::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

CNV::Engine::Engine(const AlgoContext& ctx, CNV& cnv) : Algo::Engine(ctx, cnv), cnv_(cnv) {}

void CNV::Engine::init() {
    Algo::Engine::init();
    counts_.clear();
    lastRow_ = UINT32_MAX;
    lastCounts_ = nullptr;
    targetCursor_ = 0;
    haveContig_ = false;
}

std::vector<int32_t>& CNV::Engine::countsOf(uint32_t row) {
    if (row != lastRow_) {
        auto it = counts_.find(row);
        if (it == counts_.end()) it = counts_.emplace(row, std::vector<int32_t>(cnv_.numSamples, 0)).first;
        lastRow_ = row;
        lastCounts_ = &it->second;
    }
    return *lastCounts_;
}

void CNV::Engine::exec(Locus start, Locus end) {
    // Reads before the step are not needed again: each read counts where it
    // starts.
    windowBegin = end;
    if (cnv_.noBamInput || !context.reads) return;
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchReads = getProfileCounter("fetch_reads");
    static ProfileCounter* initialLocation = getProfileCounter("initial_location");
    static ProfileCounter* findInterval = getProfileCounter("find_interval");
    const char* contig = context.shard.contig;

    // The counted region ends at the contig end; a contig the reference
    // lacks has nothing to count. The bases themselves are not needed.
    Locus n = 0;
    {
        ProfileTimer t(fetchRef);
        const int64_t length = context.reference ? context.reference->contigLength(contig) : -1;
        if (length > int64_t(start)) n = Locus(std::min<int64_t>(length, end) - start);
    }
    if (n < 1) return;
    {
        ProfileTimer t(fetchReads);
        reads_.clear();
        context.reads->fetch(start, start + n, int(cnv_.readFlagMask), reads_);
    }
    auto tableIt = cnv_.contigTables.find(contig);
    if (tableIt == cnv_.contigTables.end()) {
        reads_.clear();
        return;
    }
    const ContigTable& table = tableIt->second;
    const uint32_t count = uint32_t(table.start.size());
    if (!haveContig_ || lastContig_ != contig) {
        targetCursor_ = 0;
        lastContig_ = contig;
        haveContig_ = true;
    }
    {
        ProfileTimer t(initialLocation);
        while (targetCursor_ + 1 < count && table.end[targetCursor_] <= start) ++targetCursor_;
    }
    if (int32_t(table.start[targetCursor_] - (start + n)) > kTargetReach) {
        reads_.clear();
        return;
    }
    ProfileTimer t(findInterval);
    for (const Read* read : reads_) {
        const Locus rs = read->getAlignmentStart(), re = read->getAlignmentEnd();
        if (read->getLength() == 0 || rs == re) continue;
        if (rs < start) continue;
        const int column = read->rg && size_t(read->rg->index) < cnv_.groupColumn.size()
                               ? cnv_.groupColumn[size_t(read->rg->index)]
                               : -1;
        if (column < 0) {
            ++withoutSample_;
            continue;
        }
        for (uint32_t j = targetCursor_; j < count; ++j) {
            const Locus ts = table.start[j], te = table.end[j];
            if (ts < re && te > rs) {
                ++countsOf(table.row[j])[size_t(column)];
            } else if (ts >= re) {
                break;
            } else if (te < rs && targetCursor_ + 1 < count) {
                ++targetCursor_;
            }
        }
    }
    reads_.clear();
}

Algo::Result* CNV::Engine::done() {
    auto* r = new Result;
    r->counts.swap(counts_);
    lastRow_ = UINT32_MAX;
    lastCounts_ = nullptr;
    if (withoutSample_) {
        cnv_.readsWithoutSample += withoutSample_;
        withoutSample_ = 0;
    }
    return r;
}

void CNV::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    for (const auto& kv : r->counts) {
        const int row = int(kv.first);
        for (size_t c = 0; c < numSamples; ++c) countMatrix->set(row, int(c), countMatrix->get(row, int(c)) + kv.second[c]);
    }
}

void CNV::done() {
    if (context->mode == MODE_HELP) return;
    if (const uint64_t dropped = readsWithoutSample.load())
        logger.warn("%llu reads were not counted: their read group names no sample (SM)",
                    (unsigned long long)dropped);
    if (coverageMatrix && !noBamInput) {
        countMatrix->appendColumns(*coverageMatrix);
        sampleNames = countMatrix->sampleNames;
        numSamples = sampleNames.size();
    }
    const std::string stagedCoverage = targetWeights.empty() ? "" : countMatrix->writeReadCounts(targetWeights, name);
    if (!createPon) {
        if (panel && !createCoverage) {
            auto copy = countMatrix->clone();
            callCopyNumber(*copy);
        }
        return;
    }
    // With create_coverage both share the output path: the panel replaces
    // the coverage file.
    const std::string staged = targetWeights == output ? stagedCoverage : stageOutput(output);
    normalizeBySampleTotals();
    createPanelOfNormals(staged);
    countMatrix.reset();
}
