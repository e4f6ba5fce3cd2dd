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

constexpr int32_t kEvidenceBit = int32_t(0x80000000u);

bool isNonRefAllele(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }

Locus minus(Locus x, Locus d) { return x > d ? x - d : 0; }

}  // namespace

Vuzizavazi::Engine::Engine(const AlgoContext& ctx, Vuzizavazi& a)
    : VariantCallAlgo::Engine(ctx, a), Vuzizavazi::Param(a.param), vz(a), tracker(50, 17.0, 1e-5),
      pairHMM(a.pairHMM.get()), activityTable(a.activityTable.get()), genotypeWidth(std::max(2, a.param.ploidy) + 1) {
    altAlleles.assign(1, Allele::NON_REF);
    sampleGLs.assign(std::max<size_t>(a.sampleNames.size(), 1), GenotypeLikelihoods());
    if (a.hapBamWriter) hapBamWriter.reset(new HapBamWriter(*a.hapBamWriter));
}

Vuzizavazi::Engine::~Engine() {
    // A pool assembly must not outlive the task it works on.
    waitForTasks();
    tasks.clear();
}

void Vuzizavazi::Engine::init() {
    VariantCallAlgo::Engine::init();
    shardBegin = context.shard.begin;
    const Locus contigLength = context.contig ? Locus(context.contig->length) : shardEnd;
    const Interval* src = context.shard.source;
    tracker.reset(src && src->start <= shardBegin ? int(src->start) : 0);
    const Locus e = Locus(std::max(region_extension, tracker.margin()));
    windowBegin = minus(shardBegin, e);
    windowEnd = Locus(std::min<int64_t>(contigLength, int64_t(shardEnd) + 2 * int64_t(max_region_size) + e));
    lastRegionBegin = lastRegionEnd = shardBegin;
    depthTracker.reset(windowBegin, resample_read_len);

    // The targets of the contig up to and including the shard's own (the
    // list is sorted and merged); the whole contig without a list.
    targets.clear();
    if (src) {
        const IntervalList* list = context.intervals;
        auto it = list ? list->contigIndex.find(context.shard.contig) : std::map<std::string, int>::const_iterator();
        if (!list) {
            targets.push_back(*src);
        } else if (it != list->contigIndex.end() && size_t(it->second) < list->targets.size()) {
            for (const auto& t : list->targets[size_t(it->second)]) {
                if (t.start > src->start) break;
                targets.emplace_back(context.shard.contig, t.start, std::min(t.end, contigLength));
            }
        }
    }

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

void Vuzizavazi::Engine::exec(Locus a, Locus b) {
    const Locus d = Locus(region_extension);
    const Locus a1 = minus(a, d), b1 = minus(b, d);
    if (a == shardBegin && windowBegin < a1) scanWindow(windowBegin, a1);
    scanWindow(a1, b1);
    if (b == shardEnd && b1 < windowEnd) scanWindow(b1, windowEnd);
    processRegions(false);
}

void Vuzizavazi::Engine::resetBuffers(int length) {
    const size_t S = sampleGLs.size();
    const size_t W = size_t(genotypeWidth);
    if (length > bufferCapacity) {
        bufferCapacity = length;
        rowStride = int(size_t(length) * W);
        buffer.assign(S * size_t(rowStride) + size_t(length), 0.0);
        depth.assign(size_t(length), 0);
        clipCount.assign(size_t(length), 0);
    }
    likelihoods = buffer.data();
    clipMean = likelihoods + S * size_t(rowStride);
    const size_t L = size_t(std::max(length, 0));
    for (size_t s = 0; s < S; ++s) std::fill_n(likelihoods + s * size_t(rowStride), L * W, 0.0);
    std::fill_n(depth.begin(), L, 0);
    std::fill_n(clipCount.begin(), L, 0);
    std::fill_n(clipMean, L, 0.0);
}

void Vuzizavazi::Engine::scanWindow(Locus begin, Locus end) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    static ProfileCounter* activeCounter = getProfileCounter("active");
    static ProfileCounter* trackerCounter = getProfileCounter("tracker");
    if (begin >= end) return;
    resetBuffers(int(end - begin));
    Locus h;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(end - begin));
        const int n = context.reference->fetch(context.shard.contig, begin, end, refWindow.data());
        if (n <= 0) return;
        h = begin + Locus(n);
        refWindow.resize(size_t(n));
        refWindowStart = begin;
        refWindowEnd = h;
    }
    windowReads.clear();
    {
        ProfileTimer timer(fetchCounter);
        if (context.reads) context.reads->fetch(begin, h, read_flag_mask, windowReads);
    }
    {
        ProfileTimer timer(calcCounter);
        for (const Read* r : windowReads) accumulateRead(*r, begin, h);
    }
    // Positions outside the targets carry no depth and no evidence.
    {
        Locus p = begin;
        for (const Interval& t : targets) {
            if (t.end <= p) continue;
            if (t.start >= h) break;
            for (; p < t.start; ++p) depth[p - begin] = 0;
            p = std::max(p, std::min(t.end, h));
        }
        for (; p < h; ++p) depth[p - begin] = 0;
    }
    if (!windowReads.empty()) {
        ProfileTimer timer(activeCounter);
        computeActivity(begin, h);
    }
    if (given) {
        given->prefetch(windowBegin, h);
        givenEvents.clear();
        given->fetch(begin, h, givenEvents);
        for (const VCFCache::Event* ev : givenEvents) {
            if (ev->pos < begin || ev->pos >= h) continue;
            const char* filter = ev->column(VCFCache::Event::FILTER);
            if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
            clipMean[ev->pos - begin] = 1.0;
            clipCount[ev->pos - begin] = 0;
        }
    }
    windowReads.clear();
    ProfileTimer timer(trackerCounter);
    tracker.addProbs(int(begin), h, clipMean, clipCount.data());
    depthTracker.setDepth(begin, h, depth.data());
}

void Vuzizavazi::Engine::accumulateRead(const Read& read, Locus begin, Locus end) {
    const int sample = sampleOf(read);
    if (sample < 0 || int(read.mapq) < min_map_qual) return;
    double* block = sampleBlock(sample);
    Locus ws = std::max(begin, read.pos), we = std::min(end, read.end);
    // The part of a short fragment's read beyond its mate is adapter.
    const bool reverse = read.flag & BAM_FREVERSE;
    if ((read.flag & BAM_FPAIRED) && !(read.flag & (BAM_FUNMAP | BAM_FMUNMAP)) && read.mtid == read.tid &&
        reverse != bool(read.flag & BAM_FMREVERSE) && read.isize != 0 && read.isize <= 100 && read.mpos >= 0) {
        const int64_t t = read.isize;
        if (reverse) {
            if (int64_t(read.end) > int64_t(read.mpos) + 1 && Locus(read.mpos) > ws) ws = Locus(read.mpos);
        } else if (int64_t(read.mpos) + t >= int64_t(read.pos)) {
            const int64_t limit = int64_t(read.pos) + (t < 0 ? -t : t);
            if (limit < int64_t(we)) we = Locus(std::max<int64_t>(limit, 0));
        }
    }
    if (ws >= we) return;
    for (Locus p = ws; p < we; ++p) ++depth[p - begin];
    int lead = 0, trail = 0;
    read.countClippedQualBases(lead, trail, 29);
    const double clipLength = double(lead + trail);
    const int W = genotypeWidth, c = W - 1;
    const char* bases = reinterpret_cast<const char*>(read.getBases());
    const uint8_t* quals = read.getQuals();
    auto add = [&](Locus p, const double* row, bool reversed) {
        double* x = block + size_t(p - begin) * size_t(W);
        if (reversed)
            for (int j = 0; j <= c; ++j) x[j] += row[c - j];
        else
            for (int j = 0; j <= c; ++j) x[j] += row[j];
    };
    const uint32_t breaks = Read::INS | Read::DEL | Read::SCL;
    Read::AlignEvent ev;
    read.beginAlign(ev, ws, we, Read::SNP | Read::DEL);
    while (read.nextAlign(ev)) {
        if (ev.type == Read::DEL) {
            if (min_base_qual > 29) continue;
            const double* row = activityTable->row(ActivityTable::kActivityRows + 30);
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                add(p, row, true);
                depth[p - begin] |= kEvidenceBit;
            }
            continue;
        }
        for (Locus p = ev.sloc; p < ev.eloc; ++p) {
            const int off = ev.soff + int(p - ev.sloc);
            const int q = quals[off];
            if (q <= min_base_qual) continue;
            const bool first = p == ev.sloc, last = p + 1 == ev.eloc;
            const bool differs = toupper(uint8_t(bases[off])) != toupper(uint8_t(refWindow[p - refWindowStart]));
            const bool nonRef = differs || (first && (ev.prevType & breaks)) || (last && (ev.nextType & breaks));
            const double* row = activityTable->row(ActivityTable::kActivityRows + q);
            add(p, row, nonRef);
            if (!nonRef) continue;
            depth[p - begin] |= kEvidenceBit;
            if ((first && ev.prevType == Read::SCL) || (last && ev.nextType == Read::SCL)) {
                const size_t i = p - begin;
                ++clipCount[i];
                clipMean[i] += (clipLength - clipMean[i]) / clipCount[i];
            }
        }
    }
}

void Vuzizavazi::Engine::computeActivity(Locus begin, Locus end) {
    const int W = genotypeWidth;
    const double callLimit = std::min(callConf, 4.0), emitLimit = std::min(emitConf, 4.0);
    for (Locus p = begin; p < end; ++p) {
        const size_t i = p - begin;
        if (!(depth[i] & kEvidenceBit)) {
            clipMean[i] = -0.0;
            clipCount[i] = 0;
            continue;
        }
        depth[i] &= ~kEvidenceBit;
        bool any = false;
        for (size_t s = 0; s < sampleGLs.size(); ++s) {
            GenotypeLikelihoods& gl = sampleGLs[s];
            gl.likelihoods.clear();
            const double* x = sampleBlock(int(s)) + i * size_t(W);
            if (x[0] == 0) continue;
            const double best = *std::max_element(x, x + W);
            for (int j = 0; j < W; ++j) gl.likelihoods.push_back(std::round(-10 * (x[j] - best)) * -0.1);
            gl.ploidy = W - 1;
            any = true;
        }
        const double mean = clipMean[i];
        clipMean[i] = -0.0;
        clipCount[i] = 0;
        if (!any) continue;
        // calcQual may empty alleles that fail: each position gets its own.
        altAlleles.assign(1, Allele::NON_REF);
        const Allele ref(&refWindow[p - refWindowStart], 1);
        double qual = 0;
        const int called =
            calcQual(ref, altAlleles, sampleGLs, &qual, EMIT_VARIANT, false, true, callLimit, emitLimit);
        if (called > 0) {
            clipMean[i] = 1 - std::pow(10.0, -qual / 10);
            clipCount[i] = mean > 6.0 ? int32_t(mean) : 0;
        } else {
            clipMean[i] = -qual;
        }
    }
}

void Vuzizavazi::Engine::fetchRegion(const Interval& iv, std::list<Read*>& reads) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchRegionCounter = getProfileCounter("fetch_region");
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(iv.end > iv.start ? iv.end - iv.start : 0));
        const int n = iv.end > iv.start ? context.reference->fetch(context.shard.contig, iv.start, iv.end,
                                                                   refWindow.data())
                                        : 0;
        refWindowStart = iv.start;
        if (n <= 0) {
            refWindow.clear();
            refWindowEnd = iv.start;
            return;
        }
        refWindow.resize(size_t(n));
        refWindowEnd = iv.start + Locus(n);
        for (char& b : refWindow)
            if (baseCode(b) >= 4) b = 'N';
    }
    ProfileTimer timer(fetchRegionCounter);
    if (!context.reads) return;
    std::list<Read*> got;
    context.reads->fetch(iv.start, iv.end, read_flag_mask, got);
    got.remove_if([this](const Read* r) { return sampleOf(*r) < 0 || int(r->mapq) < min_map_qual; });
    reads.splice(reads.end(), got);
}

Algo::Result* Vuzizavazi::Engine::done() {
    const Interval* src = context.shard.source;
    tracker.finish(src ? src->end : shardEnd);
    processRegions(true);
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
