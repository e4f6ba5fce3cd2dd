/*
 * Turns the breakpoint and mate evidence files into structural-variant calls in one output file.
 * Breakpoint records are loaded into per-contig clip lists, which the later stages work on in
 * place or through pointers. With syn_mode set, duplicates are grouped and clips are paired
 * directly into inversions, deletions and duplications; without it, insertions are paired and read
 * pairs clustered. Breakend pairing depends on the type mask and realignment on a command being
 * given. The order matters: the interval passes fill the ranges, spans and id counters that
 * clustering takes over, and the output is finished last.
 */
#include "algo/DIze/DetectSVs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/DIze/ClusterPairs.h"
#include "algo/DIze/junction/ConnectedBreakends.h"
#include "algo/DIze/realign/CoverageReader.h"
#include "algo/DIze/realign/InversionJunction.h"
#include "algo/DIze/junction/JunctionMatch.h"
#include "algo/DIze/realign/JunctionText.h"
#include "algo/DIze/realign/RealignStage.h"
#include "algo/DIze/junction/SecondStage.h"
#include "algo/DIze/junction/SvTypes.h"
#include "algo/DIze/realign/SvVcfOutput.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// This is also the largest value that survives the int conversions applied to the size limit
// further on.
constexpr unsigned kTumorNormalMaxSize = 2147483647;
constexpr uint32_t kWindow = 1000;

void memoryLine(const char* prefix) {
    std::fprintf(stderr, "%sCurrent mem: %ld; peak mem: %ld\n", prefix, getCurrentRss() >> 20, getPeakRss() >> 20);
}

// The value of key in an INFO text (up to its end or a tab), or null; len
// gets its length.
const char* infoValue(const char* info, const char* key, size_t& len) {
    const size_t k = std::strlen(key);
    const char* p = info;
    while (*p && *p != '\t') {
        const char* e = p;
        while (*e && *e != '\t' && *e != ';') ++e;
        // The length test and the '=' make the key match whole: "rd" is not found in "rdx=5", nor
        // in a bare flag "rd". For "rct=12" the field has 6 characters and k is 3, so len becomes
        // 2. "rct=" gives a non-null pointer with len 0.
        if (size_t(e - p) > k && std::strncmp(p, key, k) == 0 && p[k] == '=') {
            len = size_t(e - p) - k - 1;
            return p + k + 1;
        }
        p = *e == ';' ? e + 1 : e;
    }
    return nullptr;
}

// An evidence record without a field it must have is a damaged file.
[[noreturn]] void badRecord(const std::string& path, const VCFCache::Event& ev, const char* key) {
    throw RuntimeError(path + ": breakpoint record at " + ev.chrom() + ":" + std::to_string(ev.pos + 1) +
                       " has no valid INFO " + key);
}

std::string infoText(const std::string& path, const VCFCache::Event& ev, const char* key) {
    // A missing key throws, but a key with an empty value comes back as an empty string, so
    // callers that need content must test for it.
    size_t len = 0;
    const char* v = infoValue(ev.infoColumn(), key, len);
    if (!v) badRecord(path, ev, key);
    return std::string(v, len);
}

uint32_t infoNumber(const std::string& path, const VCFCache::Event& ev, const char* key) {
    const std::string text = infoText(path, ev, key);
    uint32_t v = 0;
    // The whole uint32_t range is accepted; text that does not read as such a number is treated
    // like a missing field.
    if (readVcfInt<uint32_t>(text.c_str(), 0, UINT32_MAX, &v) != VcfNumber::Ok) badRecord(path, ev, key);
    return v;
}

bool active(const PointMtStruct& r, const std::vector<PMUGroup>& g) { return r.isActive(g); }

// Everything one run owns besides its output.
struct Run {
    // param and pileups are references, so the caller's objects must outlive the Run.
    const SVDetectParam& param;
    SvEffectiveSettings eff;
    BaseBlockPool pool;
    ClipLists clips;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> reported;
    RealignCandidateLists candidates;
    std::vector<CoverageReader> coverage;
    const std::vector<std::string>& pileups;
    int svCount = 0;

    // Creates one coverage reader for each pileup path.
    Run(const SVDetectParam& p, const std::vector<std::string>& piles)
        : param(p), eff(svEffectiveSettings(p)), coverage(piles.size()), pileups(piles) {}

    // Offers every unordered pair of clips to mergeClipPair once, within a contig and across
    // contigs: j starts after i in the same list and at 0 in later lists. Three clips on one
    // contig and two on another give 3 + 6 + 1 = 10 calls, so the cost grows with the square of
    // the clip count. Clips are identified by contig and index, hence the lists must keep their
    // order meanwhile.
    void groupDuplicates(bool debug) {
        for (auto a = clips.begin(); a != clips.end(); ++a) {
            if (debug) std::fprintf(stderr, "\rDedup %s........              ", a->first.c_str());
            for (size_t i = 0; i < a->second.size(); ++i)
                for (auto b = a; b != clips.end(); ++b)
                    for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j)
                        mergeClipPair(a->second[i], b->second[j], groups, {a->first, int(i)}, {b->first, int(j)},
                                      pool);
        }
        if (debug) std::fprintf(stderr, "\rDetecting                                 ");
    }

    // Binds the run's shared state to pairInversionJunction. firstSingle and secondSingle tell it
    // that the end at i or j is one clip and not two neighbours; a true return makes the caller
    // stop looking for partners for that i.
    bool inversion(std::vector<PointMtStruct>& v, const std::string& c, const SvVcfSink& out, size_t i, size_t j,
                   bool firstSingle, bool secondSingle, int32_t gap) {
        return pairInversionJunction(v, unsigned(i), unsigned(j), c, out, "INV", reported, groups, clips, &svCount,
                                     coverage, pileups, firstSingle, secondSingle, candidates.invSingle,
                                     candidates.invDouble, param.MinSVSize, eff.maxSvSize, false, gap);
    }

    // Makes three passes over each contig: neighbour pair with neighbour pair, single clip with
    // pair, then pair with single clip. A pair occupies i and i + 1, so its partner search starts
    // at i + 2, while a single clip's starts at i + 1. With five clips the first pass tries (0,2),
    // (0,3) and (1,3). Only the first pass uses gaptolinit as its distance; the other two pass a
    // gap of 10.
    void inversions(const SvVcfSink& out) {
        const uint32_t g = param.gaptolinit;
        for (auto& [c, v] : clips) {
            const size_t n = v.size();
            if (n > 3)
                for (size_t i = 0; i + 3 < n; ++i) {
                    if (!isCloseOppositePairWithin(v, i, groups, g)) continue;
                    for (size_t j = i + 2; j + 1 < n; ++j)
                        if (isCloseOppositePairWithin(v, j, groups, g) &&
                            inversion(v, c, out, i, j, false, false, int32_t(g)))
                            break;
                }
            if (n > 2)
                for (size_t i = 0; i + 2 < n; ++i) {
                    if (!active(v[i], groups)) continue;
                    for (size_t j = i + 1; j + 1 < n; ++j)
                        if (isCloseOppositePair(v, j, groups) && inversion(v, c, out, i, j, true, false, 10)) break;
                }
            if (n > 2)
                for (size_t i = 0; i + 2 < n; ++i) {
                    if (!isCloseOppositePair(v, i, groups)) continue;
                    for (size_t j = i + 2; j < n; ++j)
                        if (inversion(v, c, out, i, j, false, true, 10)) break;
                }
        }
    }

    void deletionsDuplications(const SvVcfSink& out) {
        // Besides the size limits, pairing carries the candidate lists that the realignment stage
        // receives later.
        const DeletionPairing pairing{&candidates.delDupSingle, &candidates.delDupDouble, int(param.MinSVSize),
                                      int(eff.maxSvSize)};
        for (auto& [c, v] : clips) {
            const size_t n = v.size();
            if (n < 2) continue;
            // The first argument is the clip that seeks a partner, so the leftward sweep below
            // calls this with the higher index first.
            auto pair = [&](size_t a, size_t b) {
                return pairDeletionClips(v[a], v[b], c, "=", out, reported, groups, clips, &svCount, pairing);
            };
            // Tries partners to the right, nearest first. The activity test sits in the loop
            // condition so that it is repeated after each attempt, as pair() gets the groups and
            // the clips and may change their state.
            for (size_t i = 0; i < n; ++i)
                for (size_t j = i + 1; j < n && active(v[i], groups); ++j)
                    if (pair(i, j)) break;
            // The same search to the left, again nearest first. The i-- in the condition makes i
            // run from j - 1 down to 0 without the unsigned index wrapping: for j = 3 it visits 2,
            // 1, 0.
            for (size_t j = 1; j < n; ++j)
                for (size_t i = j; i-- > 0 && active(v[j], groups);)
                    if (pair(j, i)) break;
        }
    }
};

}  // namespace

// Fields not assigned here keep what default construction of SVDetectParam gives them; the size
// limit and mapping quality are settled in svEffectiveSettings, which looks at their "given"
// marks.
SVDetectParam svDetectDefaults() {
    SVDetectParam p;
    p.gaptolinit = 10;
    p.MinSVSize = 50;
    p.MinMutLen = p.InitMinMutLen = 20;
    p.MinReadSupport = p.InitMinReadSupport = 3;
    p.minMatchLen = 30;
    p.minReadPairSupport = 2;
    p.isize_margin = 100;
    return p;
}

// A value marked as given wins over the default of the mode. An empty sv_type selects DEL, INV and
// DUP with syn_mode and FUS alone without it, so a default syn run does no breakend pairing.
SvEffectiveSettings svEffectiveSettings(const SVDetectParam& p) {
    SvEffectiveSettings s;
    const bool syn = p.syn_mode != 0;
    s.maxSvSize = p.MaxSVSize_given ? p.MaxSVSize : syn ? 1000000u : kTumorNormalMaxSize;
    s.types = p.sv_type.empty() ? (syn ? unsigned(kSvDel | kSvInv | kSvDup) : unsigned(kSvFus))
                                : parseSVTypeList(p.sv_type);
    // The loader applies this threshold only when syn_mode is 0; in a syn run DetectSVs does no
    // more than print it.
    s.mapqThreshold = p.min_mapQ_given ? float(p.min_mapQ) : syn ? -1.0f : 6.0f;
    return s;
}

// n3 is the number of loaded breakpoints with more than 3 supporting reads; the more there are,
// the more support is demanded. The limits are exclusive: 1000000 gives 5, 1000001 gives 7.
int svAutoSupportThreshold(uint64_t n3) {
    if (n3 > 1800000) return 12;
    if (n3 > 1500000) return 10;
    if (n3 > 1000000) return 7;
    if (n3 > 100000) return 5;
    return 3;
}

// Caps the length at 20 and rounds it up to a multiple of 4: 13 gives 16, 17 gives 20, and the
// default 30 gives 20.
unsigned svKmerSize(unsigned minMatchLen) { return (std::min(minMatchLen, 20u) + 3) / 4 * 4; }

// Decides whether a clip may enter breakend pairing and, if so, stores the k-mer around its
// junction. On a false return seedMid is not set, even though seedOffset may be.
bool seedBreakpoint(PointMtStruct& r, unsigned minMatchLen, unsigned k, int minSupport) {
    r.seedOffset = -1;
    // Both sides need 10 bases because the seed reaches k/2 bases to either side of the junction,
    // and svKmerSize never returns more than 20.
    if (unsigned(r.altLength) + r.refLength < minMatchLen || r.altLength < 10 || r.refLength < 10) return false;
    // Centres the seed on base altLength: with altLength 25 and k 20 it starts at 15 and covers
    // bases 15 to 34.
    r.seedOffset = int16_t(int(r.altLength) - int(k / 2));
    // Support must exceed the minimum, so a minimum of 3 asks for 4 reads. Widening to a signed
    // type keeps a negative minimum from being compared as a huge unsigned number.
    if (int64_t(r.rct) <= int64_t(minSupport)) return false;
    r.seedMid = packedKmer(r.bases, r.seedOffset, int(k));
    return true;
}

// Returns how many records were read, including those the mapping quality test drops; out receives
// only the kept ones, appended in fetch order.
uint64_t loadBreakpointsFrom(VCFCache& cache, const std::vector<SvContigRange>& regions, int synMode,
                             float mapqThreshold, BaseBlockPool& pool, ClipLists& out) {
    uint64_t read = 0;
    std::vector<const VCFCache::Event*> events;
    const std::string& path = cache.getPath();
    for (const SvContigRange& region : regions) {
        if (region.end <= region.start) continue;
        cache.setContig(region.name.c_str());
        // Near the top of the 32-bit range w + kWindow wraps to a small number; the comparison
        // notices this and ends the loop at region.end instead of starting over.
        for (uint32_t w = region.start; w < region.end; w = w + kWindow < w ? region.end : w + kWindow) {
            // The sum is formed in 64 bits so that the last window's end cannot wrap before it is
            // cut to the region.
            const uint32_t we = std::min<uint64_t>(uint64_t(w) + kWindow, region.end);
            events.clear();
            cache.prefetch(w, we);
            cache.fetchRecords(w, we, events);  // records: the breakpoint file's records are rows DIze wrote
            for (const VCFCache::Event* ev : events) {
                // A fetch can also return a record that begins before the window and reaches into
                // it. Skipping it here counts and loads each record only in the window holding its
                // start.
                if (ev->pos < w) continue;
                ++read;
                PointMtStruct r;
                const std::string type = infoText(path, *ev, "type");
                // The side is the first character of the type, so an empty value is as unusable as
                // a missing one.
                if (type.empty()) badRecord(path, *ev, "type");
                r.side = type[0];
                r.tmapq = infoNumber(path, *ev, "tmapq");
                r.rct = infoNumber(path, *ev, "rct");
                r.rd = infoNumber(path, *ev, "rd");
                // Event positions count from 0, clip positions from 1.
                r.pos = ev->pos + 1;
                r.end = ev->end + 1;
                // Compares the ratio of tmapq to rct with the threshold, exclusively: at a
                // threshold of 6, 60 over 10 reads is dropped and 61 over 10 is kept. The negated
                // form also drops 0/0, since NaN fails every such comparison.
                if (synMode == 0 && !(float(r.tmapq) / float(r.rct) > mapqThreshold)) continue;
                // Sequences are read only after the filter, so dropped records take no space in
                // the pool, and a missing alt or ref raises an error only for a kept record.
                r.setSequences(infoText(path, *ev, "alt"), infoText(path, *ev, "ref"), pool, path.c_str());
                out[region.name].push_back(r);
            }
        }
    }
    return read;
}

uint64_t loadBreakpoints(const std::string& path, const std::vector<SvContigRange>& regions, int synMode,
                         float mapqThreshold, BaseBlockPool& pool, ClipLists& out) {
    VCFCache cache(path.c_str());
    return loadBreakpointsFrom(cache, regions, synMode, mapqThreshold, pool, out);
}

// Runs all stages in sequence on the calling thread, handing the pool to those that can use it.
// samples holds the normal name first and the tumor name second. A null command skips realignment.
// Errors leave as exceptions, in which case the finishing steps at the end are not reached.
void DetectSVs(const std::string& name, thread_coop* pool, const std::string& breakpointFile,
               const std::string& mateFile, const std::string& output, SVDetectParam& param,
               const std::string samples[2], const char* command, const char* referencePath,
               const std::string& tempBase, const std::vector<std::string>& pileups,
               const std::vector<SvContigRange>& contigList, bool debug, FAHandle* ref, ReadCache& reads,
               int tumorSample, DIze::OncoSVAlgoParam& dizeParam, const std::string& tempDir) {
    const bool syn = param.syn_mode != 0;
    Run run(param, pileups);
    const SvEffectiveSettings& eff = run.eff;

    // 1. Effective settings.
    std::string typeNames;
    // Entry b names bit b of the type mask, so this order has to follow the values of the kSv
    // constants.
    const char* const kNames[4] = {"DEL", "INV", "DUP", "FUS"};
    for (int b = 0; b < 4; ++b)
        if (eff.types & (1u << b)) typeNames += std::string(kNames[b]) + " ";
    std::fprintf(stderr, "SV detections with %s\n", typeNames.c_str());
    double clock = currentTimeSeconds();
    if (debug) {
        std::fprintf(stderr,
                     "Input params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tsv_type=%s\n\tmin_mapQ=%d\n\tNormal "
                     "sample=%s\n\tTumor_sample=%s\n\tgaptolinit=%u\n\tMinSVSize=%u\n\tMaxSVSize=%u\n",
                     param.syn_mode, param.pairend_mode, param.sv_type.c_str(), param.min_mapQ, samples[0].c_str(),
                     samples[1].c_str(), param.gaptolinit, param.MinSVSize, eff.maxSvSize);
        std::fprintf(stderr,
                     "\tMinMutLen=%u\n\tMinReadSupport=%u\n\tInitMinMutLen=%u\n\tInitMinReadSupport=%u\n\t"
                     "minMatchLen=%u\n\tMaxGap=%d\n\tMinGap=%d\n\tisize_margin=%u\n\tminReadPairSupport=%u\n\t"
                     "min_read_support=%d\n",
                     param.MinMutLen, param.MinReadSupport, param.InitMinMutLen, param.InitMinReadSupport,
                     param.minMatchLen, param.MaxGap, param.MinGap, param.isize_margin, param.minReadPairSupport,
                     param.min_read_support);
        memoryLine("");
    }

    // 2. Loading.
    std::vector<SvContigRange> regions = contigList;
    uint64_t read = 0;
    {
        VCFCache cache(breakpointFile.c_str());
        // With debug on, the regions are the breakpoint file's own contigs at full length and
        // contigList is not used. Names are copied into strings because the cache is closed at the
        // end of this block.
        if (debug) {
            regions.clear();
            for (const Contig& c : cache.contigs()) regions.push_back({c.name ? c.name : "", 0, c.length});
        }
        read = loadBreakpointsFrom(cache, regions, param.syn_mode, eff.mapqThreshold, run.pool, run.clips);
    }

    // 3. Contig order.
    std::vector<Contig> contigs(regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        // The names point into the strings of regions, which must therefore stay unchanged until
        // out.finish has used contigs.
        contigs[i].name = regions[i].name.c_str();
        contigs[i].length = regions[i].end;
    }
    std::vector<const Contig*> contigTable;
    const std::map<std::string, int> contigIndex = buildContigIndex(contigs, contigTable, run.clips);
    if (debug) std::fprintf(stderr, "Read %llu records\n", (unsigned long long)read);

    // 4. The mate file, read by read-pair clustering.
    VCFCache mates(mateFile.c_str());

    // 5. Support statistics.
    uint64_t kept = 0, n3 = 0;
    for (const auto& [c, v] : run.clips)
        for (const PointMtStruct& r : v) {
            ++kept;
            // Counts clips with at least 4 supporting reads, after the mapping quality filter;
            // both the automatic threshold and the seed support used in clustering depend on it.
            n3 += r.rct > 3;
        }
    const int autoThreshold = svAutoSupportThreshold(n3);
    if (debug) {
        uint64_t overT = 0;
        for (const auto& [c, v] : run.clips)
            for (const PointMtStruct& r : v) overT += int64_t(r.rct) > autoThreshold;
        std::fprintf(stderr, "With default min_read_support (3), there are %llu breaking points\n",
                     (unsigned long long)n3);
        std::fprintf(stderr, "With min_read_support %d, there are %llu breaking points\n", autoThreshold,
                     (unsigned long long)overT);
        std::fprintf(stderr, "With MapQ threshold %g, there are %llu breaking points\n", double(eff.mapqThreshold),
                     (unsigned long long)kept);
        memoryLine("");
        std::fprintf(stderr, "\rLoad %llu.                     \n", (unsigned long long)kept);
    }

    // 6. Grouping of duplicates.
    if (syn) run.groupDuplicates(debug);

    // 7. Output file.
    SvVcfOutput out(name, output, tempDir);
    out.open(param.syn_mode, samples[1], samples[0]);
    const SvVcfSink& sink = out.sink();

    // 8, 9. Inversions, deletions and duplications.
    if (syn && (eff.types & kSvInv)) run.inversions(sink);
    if (syn && (eff.types & (kSvDel | kSvDup))) run.deletionsDuplications(sink);

    // 10. Scoring set-up.
    KnownBreakpoints confirmed;
    RPRanges ranges = emptyRPRanges();
    // Both interval passes update maxSpan by reference, and clustering takes the result as its
    // range span. The id counters are shared in the same way, so that numbering goes on from one
    // stage to the next.
    Locus maxSpan = 0;
    unsigned bndId = 0;
    int insId = 0;
    // Any min_read_support of -1000 or less selects the automatic threshold; -999 would still be
    // taken literally.
    const int support = param.min_read_support > -1000 ? param.min_read_support : autoThreshold;
    if (debug) std::fprintf(stderr, "\rmin_read_support = %d                \n", support);
    PairPassContext ctx;
    ctx.out = sink;
    ctx.ref = ref;
    ctx.contigs = &contigTable;
    ctx.groups = &run.groups;
    ConnectedPairSettings resolve;
    resolve.mode = param.pairend_mode;

    // 11. Breakends.
    BreakendPairs pairs;
    if (eff.types & kSvFus) {
        const unsigned k = svKmerSize(param.minMatchLen);
        ClipPointerLists seeds;
        uint64_t seeded = 0, words = 0;
        for (auto& [c, v] : run.clips)
            for (PointMtStruct& r : v)
                if (seedBreakpoint(r, param.minMatchLen, k, support)) {
                    // The seeds are pointers into the clip vectors, as are the insertion entries
                    // further down, so no clip may be added or moved from here on.
                    seeds[c].push_back(&r);
                    ++seeded;
                    // Tracks the longest seeded clip in packed words, which sets the size of the
                    // stage's comparison buffers.
                    words = std::max<uint64_t>(words, packedWords(size_t(r.length())));
                }
        if (debug)
            std::fprintf(stderr,
                         "Elapsed time in preparation %g seconds; KmerSize = %u; After setassem: Current mem: %ld; "
                         "peak mem: %ld\n",
                         currentTimeSeconds() - clock, k, getCurrentRss() >> 20, getPeakRss() >> 20);
        SecondStageParams stage;
        stage.clipMap = &seeds;
        stage.groups = &run.groups;
        stage.contigIndex = &contigIndex;
        stage.minSupport = support;
        stage.minLength = param.minMatchLen;
        stage.k = k;
        stage.minDist = param.MinSVSize;
        // The upper distance is left open here; MaxSVSize does not limit this stage.
        stage.maxDist = 2147483647;
        stage.minFlank = 10;
        stage.shiftStart = 60;
        stage.bufferWords = words;
        // The expected total is the number of unordered seed pairs: 4 seeds give 6.
        SecondStageProgress progress(seeded * (seeded > 0 ? seeded - 1 : 0) / 2, currentTimeSeconds());
        std::vector<std::future<void>> tasks;
        {
            static ProfileCounter* c = getProfileCounter("BRNTrav");
            ProfileTimer t(c);
            tasks = startSecondStage(pool, stage, pairs, progress);
        }
        // The tasks work on seeds and pairs, so all must have finished before the pairs are
        // resolved and before this block's locals go away.
        coop_wait_all(pool, tasks);
        static ProfileCounter* resolveCounter = getProfileCounter("BRNResol1");
        ProfileTimer t(resolveCounter);
        ranges = GenerateIntervalsFromConnectedBNDs(pairs.pairs, resolve, confirmed, ctx, maxSpan, &bndId);
    }

    // 12.
    if (debug) {
        std::fprintf(stderr,
                     "Final params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tmin_mapQ=%g\n\tgaptolinit=%u\n\t"
                     "MinSVSize=%u\n\tMaxSVSize=%u\n\tMinMutLen=%u\n\tMinReadSupport=%u\n\tInitMinMutLen=%u\n\t"
                     "InitMinReadSupport=%u\n\tminMatchLen=%u\n\tMaxGap=%d\n\tMinGap=%d\n\tisize_margin=%u\n\t"
                     "minReadPairSupport=%u\n\tmin_read_support=%d\n",
                     param.syn_mode, param.pairend_mode, double(eff.mapqThreshold), param.gaptolinit,
                     param.MinSVSize, eff.maxSvSize, param.MinMutLen, param.MinReadSupport, param.InitMinMutLen,
                     param.InitMinReadSupport, param.minMatchLen, param.MaxGap, param.MinGap, param.isize_margin,
                     param.minReadPairSupport, support);
        memoryLine("After BND pairng: ");
        std::fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", currentTimeSeconds() - clock);
    }

    // 13. Insertions.
    InsertionPairMap insertions;
    if (!syn) {
        {
            static ProfileCounter* c = getProfileCounter("INSTrav");
            ProfileTimer t(c);
            // Looks only at neighbouring clips. The index is not moved past a match, so in a run
            // of three alternating clips the middle one can belong to two entries.
            for (auto& [name, v] : run.clips) {
                const auto index = contigIndex.find(name);
                if (index == contigIndex.end()) continue;
                for (size_t i = 0; i + 1 < v.size(); ++i) {
                    if (!isCloseOppositePair(v, i, run.groups)) continue;
                    // Puts the two into a fixed order by side: if the left clip has side 'R' it
                    // becomes b, otherwise it becomes a.
                    PointMtStruct& a = v[v[i].side == 'R' ? i + 1 : i];
                    PointMtStruct& b = v[v[i].side == 'R' ? i : i + 1];
                    if (int64_t(a.rct) <= support || int64_t(b.rct) <= support || a.altLength < 20 ||
                        b.altLength < 20)
                        continue;
                    BNDIndex c;
                    c.first = &a;
                    c.second = &b;
                    c.contig1 = c.contig2 = uint32_t(index->second);
                    // Takes the smaller of the two positions after moving a back by one: a.pos 101
                    // and b.pos 103 give 100.
                    c.pos1 = std::min(a.pos - 1, b.pos);
                    insertions[name][uint32_t(i)].push_back(c);
                }
            }
        }
        // Extends the ranges, confirmed breakpoints and span left by the breakend pass, so it has
        // to run before clustering copies maxSpan into its settings.
        GenerateIntervalsFromConnectedBNDs(insertions, resolve, confirmed, ctx, ranges, maxSpan, &insId);
        if (debug) memoryLine("After INS pairng: ");
    }

    // 14. Read-pair clustering.
    if (!syn && param.pairend_mode != 0) {
        if (debug) {
            std::fprintf(stderr, "Cluster pairs\n");
            std::fprintf(stderr, "Elapsed time before clustering %g seconds; ", currentTimeSeconds() - clock);
            memoryLine("After INS pairng: ");
        }
        static ProfileCounter* c = getProfileCounter("DCResolve");
        ProfileTimer t(c);
        // With more than a million well-supported breakpoints, a seed needs support of 5 instead
        // of 2.
        const bool many = n3 > 1000000;
        ClusterPairsSettings cs;
        cs.fusEnabled = (eff.types & kSvFus) != 0;
        cs.isizeMargin = int(param.isize_margin);
        cs.minSvSize = param.MinSVSize;
        cs.maxSvSize = eff.maxSvSize;
        cs.minMatchLen = param.minMatchLen;
        cs.minSeedSupport = many ? 5 : 2;
        cs.minGap = param.MinGap;
        cs.maxGap = param.MaxGap;
        cs.maxRangeSpan = maxSpan;
        cs.minReadPairSupport = param.minReadPairSupport;
        cs.tumorSample = tumorSample;
        cs.verbose = debug;
        // Stays empty: no read name is filtered out in this run.
        const FilteredReadNames filtered;
        // Every pointer set below refers to an object of this function or its caller, so
        // ClusterPairs has to complete its pool work before it returns.
        ClusterPairsData cd;
        cd.mates = &mates;
        cd.reads = &reads;
        cd.filtered = &filtered;
        cd.breakpoints = &run.clips;
        cd.contigIndex = &contigIndex;
        cd.bndPtrIndex = &pairs.pairs;
        cd.bndIndex = &insertions;
        cd.rpRanges = &ranges;
        cd.param = &dizeParam;
        cd.confirmed = &confirmed;
        cd.bndId = &bndId;
        cd.insId = &insId;
        ClusterPairs(pool, cs, cd, ctx);
        if (debug) std::fprintf(stderr, "Elapsed time during clustering %g seconds; ", currentTimeSeconds() - clock);
    }

    // 15. Realignment.
    if (command) {
        RealignStageSettings s;
        s.command = command;
        s.reference = referencePath ? referencePath : "";
        s.tempDir = tempDir;
        // Without a temporary directory the one holding tempBase is used: "/a/b/run" gives
        // "/a/b/", and a name without a slash gives ".".
        if (s.tempDir.empty()) {
            const size_t slash = tempBase.rfind('/');
            s.tempDir = slash == std::string::npos ? "." : tempBase.substr(0, slash + 1);
        }
        s.debug = debug;
        s.minSvSize = int(param.MinSVSize);
        s.maxSvSize = int(eff.maxSvSize);
        s.minMutLen = int(param.MinMutLen);
        s.minReadSupport = int(param.MinReadSupport);
        s.initMinMutLen = int(param.InitMinMutLen);
        s.initMinReadSupport = int(param.InitMinReadSupport);
        s.reportFusions = (eff.types & kSvFus) != 0;
        RealignStageData d{run.clips, run.groups, run.reported, run.candidates, run.coverage, pileups, sink,
                           &run.svCount};
        // A failed realignment fails the run: its records would be missing.
        realignCandidates(s, d);
    }

    // 16. Finish.
    if (debug) {
        std::fprintf(stderr, "\rIdentified %d SVs             \n", run.svCount);
        memoryLine("");
    }
    // Comes after realignment, which still writes through the same sink.
    out.finish(contigs, tempDir, pool);
    run.coverage.clear();
    // Released only now because clustering reads these pairs through cd.
    releasePairs(pairs.pairs);
    // Reached only when every stage has returned normally; an exception leaves this file in place.
    if (!tempBase.empty()) removeScratchFile(tempBase);
}
