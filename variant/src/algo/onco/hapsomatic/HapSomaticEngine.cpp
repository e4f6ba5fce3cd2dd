/*
 * Finds candidate somatic loci in a shard and carries each region around them to scoring. A pileup
 * lagging behind the walk gives each locus an activity value; the tracker joins these into
 * regions, which are cut to the targets, assembled, trimmed to haplotypes and passed to
 * calcRegion. init comes first, exec follows for successive ranges, and finishShard drains what is
 * still pending. The reference buffer refWindow is shared: the pileup and each piece refill it, so
 * its content holds only until the next fetch. The window start set after each round of regions
 * decides which cached reads may be dropped.
 */
#include "algo/onco/hapsomatic/HapSomaticEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "algo/vcall/ActiveRegionEngine.h"
#include "algo/vcall/ShardRegions.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// Region pieces are at least this long when the tracker can choose.
constexpr unsigned kMinRegionSize = 50;

// The first number of the record's INFO value of key, 0 when absent or
// "."; one that is no number is refused naming the file and the record.
double infoNumber(const VCFCache::Event& ev, const char* key, const std::string& algo, const std::string& path) {
    const size_t len = strlen(key);
    for (EventFieldIterator it(&ev, -1); it.valid(); it.next()) {
        // Length and bytes must both match, so a search for AF does not stop at a longer key that
        // merely begins with AF.
        if (size_t(it.keyLength) != len || memcmp(it.key, key, len) != 0) continue;
        // A key written without a value counts as 0, like an absent one.
        if (!it.value) return 0;
        const std::string v(it.value, size_t(it.valueLength));
        // Without a comma find returns npos and substr keeps the whole text; "0.01,0.2" yields
        // "0.01", so later alleles of a multiallelic record are not looked at.
        const std::string first = v.substr(0, v.find(','));
        double x = 0;
        const VcfNumber read = readVcfDouble(first.c_str(), &x);
        if (read == VcfNumber::Missing) return 0;
        if (read != VcfNumber::Ok)
            throw InvalidArgument(algo + ": " + vcfNumberMessage(read, "INFO", key, first, "", ev.chrom(), ev.pos + 1) +
                                  " in germline vcf " + path);
        return x;
    }
    return 0;
}

// True for a bracketed name with at least one character inside, so "<>" does not count. markGiven
// relies on it to give such a REF a span of one base instead of the length of its text.
bool symbolicRef(const char* ref) {
    const size_t n = strlen(ref);
    return n > 2 && ref[0] == '<' && ref[n - 1] == '>';
}


}  // namespace

// Holds a reference, not a copy: the text is emptied here, filled by the owner during the scope
// and printed when the scope ends, whichever return is taken.
PieceDebugFlush::PieceDebugFlush(std::string& t) : text(t) { text.clear(); }

PieceDebugFlush::~PieceDebugFlush() {
    if (text.empty()) return;
    // The lock spans the write and the flush, so the lines of one piece stay together when several
    // engines print.
    std::lock_guard<std::mutex> lock(regionDebugMutex());
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    text.clear();
}

int somaticDebugLevel(const DebugLocations& debug, const char* contig, Locus begin, Locus end) {
    // Level 0 switches debugging off even when loci are listed.
    if (debug.level == 0) return 0;
    if (debug.loci.empty()) return debug.level;
    return debug.levelFor(contig, begin, end);
}

// Works in three steps: collect the discordant reads with their list positions, sort them so equal
// keys are adjacent, then erase from the list. Erasing a std::list node leaves the other stored
// iterators valid, and only the pointer is unlinked; the Read itself is not deleted.
void collapseDiscordantReads(std::list<Read*>& reads) {
    struct Entry {
        int sample;
        int64_t start;
        const char* mate;
        size_t seq;
        std::list<Read*>::iterator at;
    };
    std::vector<Entry> considered;
    size_t seq = 0;
    for (auto it = reads.begin(); it != reads.end(); ++it, ++seq) {
        const Read& r = **it;
        if (!(r.flag & BAM_FPAIRED) || (r.flag & BAM_FMUNMAP)) continue;
        const char* mate = r.getMateContigName();
        if (!mate) continue;
        const bool otherContig = r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid;
        // A pair on one contig, or with an unknown contig index, counts only from an insert size
        // of 1000000 in either direction.
        if (!otherContig && std::llabs(int64_t(r.isize)) <= 999999) continue;
        // The sign separates first reads from the others at the same start. Adding 1 keeps this
        // working at position 0, which becomes 1 or -1 instead of one shared 0.
        const int64_t s = int64_t(r.unclippedStart()) + 1;
        considered.push_back({r.rg ? r.rg->sampleIndex : -1, (r.flag & BAM_FREAD1) ? s : -s, mate, seq, it});
    }
    if (considered.empty()) return;
    // The list order is the last criterion, so the first entry of a group is the read that came
    // first in the list, and the result does not depend on how std::sort treats ties.
    std::sort(considered.begin(), considered.end(), [](const Entry& a, const Entry& b) {
        if (a.sample != b.sample) return a.sample < b.sample;
        if (a.start != b.start) return a.start < b.start;
        const int c = strcmp(a.mate, b.mate);
        if (c != 0) return c < 0;
        return a.seq < b.seq;
    });
    for (size_t k = 0; k < considered.size();) {
        size_t keyEnd = k;
        while (keyEnd < considered.size() && considered[keyEnd].sample == considered[k].sample &&
               considered[keyEnd].start == considered[k].start)
            ++keyEnd;
        // All discordant reads of this sample and signed start, whatever their mate contig; the
        // groups below are measured against this total.
        const size_t o = keyEnd - k;
        for (size_t g = k; g < keyEnd;) {
            size_t groupEnd = g;
            while (groupEnd < keyEnd && strcmp(considered[groupEnd].mate, considered[g].mate) == 0) ++groupEnd;
            const size_t n = groupEnd - g;
            // Integer division makes this a strict majority. With 5 reads at the key, a group of 3
            // passes (2 < 3) and keeps one read, while a group of 2 fails and is erased whole. Two
            // groups of 2 out of 4 both vanish, and a lone read stays because 0 < 1.
            for (size_t j = o / 2 < n ? g + 1 : g; j < groupEnd; ++j) reads.erase(considered[j].at);
            g = groupEnd;
        }
        k = keyEnd;
    }
}

void dumpReads(std::string& out, const std::list<Read*>& reads, int normalIndex) {
    int i = 0;
    for (const Read* r : reads) {
        // A read without a read group is printed as T.
        const bool normal = r->rg && r->rg->sampleIndex == normalIndex;
        appendFormat(out, "R%d\t%c\t%s\t%u\t%d\t", i++, normal ? 'N' : 'T', r->qname ? r->qname : "", r->pos + 1,
                int(r->mapq));
        const uint8_t* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        out.append(reinterpret_cast<const char*>(bases), size_t(std::max(r->len, 0)));
        out += '\t';
        for (int k = 0; k < r->len; ++k) out += char(quals[k] + 33);
        out += '\t';
        out += r->getCigarString();
        out += '\n';
    }
}

// The read cache and the VCF caches are cloned or copied because the engine moves them along its
// own shard. They and the BAM writer may be null, but param and settings are dereferenced here and
// must be set.
HapSomaticEngine::HapSomaticEngine(const AlgoContext& ctx, VariantCallAlgo& a, const HapSomaticShared& s,
                                   const SomaticWalkRules& r)
    : VariantCallAlgo::Engine(ctx, a), shared(s), rules(r), param(*s.param), tracker(50, 17.0, 1e-5),
      pileup(r.pileup) {
    if (s.readCache) readCache = s.readCache->clone(context);
    if (s.germlineCache) germlineCache.reset(new VCFCache(*s.germlineCache));
    for (const VCFCache* p : s.ponCaches) ponCaches.emplace_back(new VCFCache(*p));
    tumorIndex = s.settings->tumorIndex;
    normalIndex = s.settings->normalIndex;
    if (s.bamWriter) {
        bamWriter.reset(new HapBamWriter(*s.bamWriter));
        bamOutputPath = s.settings->bam_output;
    }
}

HapSomaticEngine::~HapSomaticEngine() = default;

// A read without a read group is neither tumor nor normal by these two tests. The pileup asks only
// this one, so such a read is added there as not tumor.
bool HapSomaticEngine::isTumor(const Read& read) const {
    return read.rg && read.rg->sampleIndex == tumorIndex;
}

bool HapSomaticEngine::isNormal(const Read& read) const {
    return read.rg && read.rg->sampleIndex == normalIndex;
}

void HapSomaticEngine::init() {
    VariantCallAlgo::Engine::init();
    shardBegin = context.shard.begin;
    const Locus contigLength = context.contig ? Locus(context.contig->length) : shardEnd;
    // Sets the window bounds, so it has to run before the depth tracker is reset to windowBegin.
    startShardWalk(context, tracker, rules.extension, rules.maxRegionSize, contigLength, windowBegin, windowEnd);
    // An empty last region at the shard start, the state shardTakesRegion compares the first piece
    // with.
    lastRegionBegin = lastRegionEnd = shardBegin;
    depthTracker.reset(windowBegin, param.resample_read_len);
    if (germlineCache) germlineCache->setContig(context.shard.contig);
    for (auto& p : ponCaches) p->setContig(context.shard.contig);
    if (bamWriter) {
        // Each shard writes its own part file, named from the final output path.
        bamTempPath = shardPartFile(bamOutputPath);
        bamWriter->open(bamTempPath.c_str());
    }
    callableCount = 0;
    shardTargets(context, contigLength, targets);
}

void HapSomaticEngine::exec(Locus begin, Locus end) {
    // windowBegin was left by init or by the previous round of regions, so the reads given up here
    // lie before everything still pending.
    if (readCache) readCache->advance(windowBegin);
    // Turns the walk's range into the lagging ranges that are ready and runs the pileup on them;
    // regions are taken afterwards, once the tracker has the new values.
    scanBehind(begin, end, rules.extension, shardBegin, shardEnd, windowBegin, windowEnd,
               [this](Locus from, Locus to) { pileupRange(from, to); });
    processRegions();
}

void HapSomaticEngine::finishShard() {
    const Interval* src = context.shard.source;
    // When the shard was cut from a larger interval, the tracker is ended at that interval's end,
    // so a region crossing the shard end is not cut there. This must precede processRegions, which
    // can then draw the last pending region.
    tracker.finish(src ? src->end : shardEnd);
    processRegions();
    if (bamWriter) bamWriter->close();
    // Releases all reads, which is possible only now because the last regions still fetched theirs
    // from the cache.
    if (readCache) readCache->advance(LOCUS_MAX);
}

// Fetches reference and reads for the range, counts both samples, tests each locus and hands one
// activity value and one depth per position to the trackers.
void HapSomaticEngine::pileupRange(Locus b, Locus c) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* calcCounter = getProfileCounter("calc");
    static ProfileCounter* trackerCounter = getProfileCounter("tracker");
    if (b >= c) return;
    const char* contig = context.shard.contig;
    int n;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(c - b));
        n = context.reference->fetch(contig, b, c, refWindow.data());
        if (n < 1) return;
        refWindow.resize(size_t(n));
        refWindowStart = b;
        refWindowEnd = b + Locus(n);
    }
    // The end actually covered, which may fall short of c: from 1000 to 1300 with 200 bases
    // fetched, f is 1200. Everything below uses f and n, never c, so no position lacks a reference
    // base.
    const Locus f = b + Locus(n);
    rangeReads.clear();
    {
        ProfileTimer timer(fetchCounter);
        if (readCache) readCache->fetch(b, f, rangeReads);
    }
    // Starts at windowBegin rather than b, since regions not yet processed can reach back before
    // this range.
    for (auto& p : ponCaches) p->prefetch(windowBegin, f);
    if (germlineCache) germlineCache->prefetch(windowBegin, f);
    const size_t N = size_t(n);
    pileup.reset(b, n);
    locusFlags.assign(N, 0);
    const int level = somaticDebugLevel(*shared.debug, contig, b, f);
    Locus dumpAt = LOCUS_MAX;
    if (level & 0xc0) {
        // Finds the first locus whose own level has bit 0x80; at most one locus per range gets the
        // read-by-read dump.
        for (Locus p = b; p < f; ++p) {
            if (somaticDebugLevel(*shared.debug, contig, p, p + 1) & 0x80) {
                dumpAt = p;
                break;
            }
        }
    }
    // Zero means inactive, the value that positions keep when they lie outside the shard's
    // interval or when the range has no reads.
    prob.assign(N, 0.0);
    span.assign(N, 0);
    depth.assign(N, 0);

    // Given alleles are active whatever the reads say.
    auto markGiven = [&] {
        if (!given) return;
        given->prefetch(windowBegin, f);
        events.clear();
        given->fetchSites(b, f, events);
        for (const VCFCache::Event* ev : events) {
            const char* ref = ev->column(VCFCache::Event::REF);
            // End of the REF span, exclusive: ACG at 100 covers 100 to 102. A symbolic or empty
            // REF covers one base.
            const Locus end = ev->pos + Locus(symbolicRef(ref) ? 1 : std::max<size_t>(strlen(ref), 1));
            if (end <= b || ev->pos >= f) continue;
            const char* filter = ev->column(VCFCache::Event::FILTER);
            // Records with a FILTER other than "." or PASS are left out unless the parameters ask
            // for all given alleles.
            if (!param.given_include_all && strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
            for (Locus p = std::max(ev->pos, b); p < std::min(end, f); ++p) {
                prob[p - b] = 1.0;
                span[p - b] = 0;
            }
        }
    };
    // Runs on both paths, with or without reads, so the trackers receive every range without gaps.
    auto feedTrackers = [&] {
        ProfileTimer timer(trackerCounter);
        tracker.addProbs(int(b), f, prob.data(), span.data());
        depthTracker.setDepth(b, f, depth.data());
        if (rules.pardune) {
            qualSum.assign(N, 0);
            for (size_t k = 0; k < N; ++k) qualSum[k] = pileup.tumor[k].totalQualSum + pileup.normal[k].totalQualSum;
            depthTracker.setCount(b, f, qualSum.data());
        }
    };
    // The vectors still hold their zeros here, so a range without reads is entered as inactive
    // with depth 0 apart from given alleles.
    if (rangeReads.empty()) {
        markGiven();
        feedTrackers();
        return;
    }
    if (dumpAt != LOCUS_MAX) {
        fputs("S Tumor pileup :\n", stderr);
        for (const Read* r : rangeReads)
            if (isTumor(*r)) dumpPileupForRead(stderr, refWindow.data(), b, f, *r, dumpAt);
        fputs("S Normal pileup :\n", stderr);
        for (const Read* r : rangeReads)
            if (!isTumor(*r)) dumpPileupForRead(stderr, refWindow.data(), b, f, *r, dumpAt);
    }
    {
        ProfileTimer timer(calcCounter);
        for (const Read* r : rangeReads) pileup.addRead(*r, isTumor(*r), refWindow.data());
        // The counts are completed before activeLocusTest reads them.
        pileup.finish();
        std::string lines;
        activeLocusTest(b, n, level, lines);
        if (!lines.empty()) fwrite(lines.data(), 1, lines.size(), stderr);
    }
    // Only positions of the shard's interval can be active.
    const Interval* src = context.shard.source;
    const Locus mb = src ? std::max(src->start, b) : b, me = src ? std::min(src->end, f) : f;
    for (size_t k = 0; k < N; ++k) {
        const Locus p = b + Locus(k);
        // Any bit in the low byte of the flags means that a test rejected the locus; none set
        // makes it fully active.
        if (p >= mb && p < me) prob[k] = (locusFlags[k] & 0xff) ? 0.0 : 1.0;
        depth[k] = pileup.tumor[k].depth + pileup.normal[k].depth;
    }
    // Has to follow the loop above, which would otherwise overwrite the 1.0 of given positions
    // with the result of the read tests.
    markGiven();
    feedTrackers();
    // Clamped to the shard's own bounds, because the pileup also runs over padding that must not
    // enter this count. An active locus is callable whatever its depth.
    for (Locus p = std::max(shardBegin, b); p < std::min(shardEnd, f); ++p)
        if (prob[p - b] != 0 || depth[p - b] >= param.callable_depth) ++callableCount;
    rangeReads.clear();
}

// The tests run in a fixed order and the first to fail sets its flag and ends the locus, so a
// rejected locus carries one reason and the VCF lookups are reached only by loci with enough tumor
// evidence.
void HapSomaticEngine::activeLocusTest(Locus b, int n, int level, std::string& lines) {
    const bool print = level & 1;
    // With a normal sample its own reads rule out germline sites; the germline VCF is consulted
    // only when there is none. Calling germline sites turns both tests off.
    const bool normalCheck = normalIndex != -1 && !rules.callGermlineSites;
    const bool germlineCheck = normalIndex == -1 && !rules.callGermlineSites && germlineCache;
    for (int k = 0; k < n; ++k) {
        const Locus p = b + Locus(k);
        const int at = int(p + 1);
        const LocusStats& t = pileup.tumor[size_t(k)];
        int32_t& flags = locusFlags[size_t(k)];
        if (t.depth == 0) {
            flags |= LOCUS_NO_TUMOR;
            continue;
        }
        // Kept and compared in log10 units; only the debug lines multiply by ln 10, so a value of
        // 3 is printed as 6.907755.
        const double lod = t.tumorLod10();
        if (print)
            appendFormat(lines, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", at,
                    t.altCount, t.depth - t.altCount, t.altQualSum, lod * M_LN10);
        if (lod < double(param.min_init_tumor_lod)) {
            flags |= LOCUS_LOW_TUMOR_LOD;
            if (print)
                appendFormat(lines, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", at, lod * M_LN10,
                        double(param.min_init_tumor_lod) * M_LN10);
            continue;
        }
        if (normalCheck) {
            const LocusStats& nm = pileup.normal[size_t(k)];
            if (print) appendFormat(lines, "At locus %d normalAltCount=%d normalQualSum=%d\n", at, nm.altCount, nm.altQualSum);
            if (normalShowsTumorAllele(t, nm)) {
                flags |= LOCUS_NORMAL_EVIDENCE;
                if (print)
                    appendFormat(lines, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                            at, nm.altCount, 0.3 * nm.depth, nm.altQualSum, 100);
                continue;
            }
        }
        if (germlineCheck) {
            events.clear();
            germlineCache->fetchSites(p, p + 1, events);
            for (const VCFCache::Event* ev : events) {
                // Only records covering p count; ev->end is exclusive.
                if (!(ev->pos <= p && p < ev->end)) continue;
                const double af = infoNumber(*ev, "AF", vcAlgo.getName(), shared.settings->germline_vcf);
                // Strictly greater, so a frequency equal to the limit leaves the locus active.
                // Only the first AF value of the record is compared.
                if (af > param.max_germline_af) {
                    flags |= LOCUS_GERMLINE;
                    if (print)
                        appendFormat(lines, "Locus %d is not active due to germline af %.6f > %.6f \n", at, af,
                                param.max_germline_af);
                    break;
                }
            }
            // The break above leaves only the loop over records; this moves on to the next locus.
            if (flags & LOCUS_GERMLINE) continue;
        }
        if (!param.call_pon_sites) {
            bool inPon = false;
            for (auto& pon : ponCaches) {
                events.clear();
                pon->fetchSites(p, p + 1, events);
                // Any fetched panel record is enough; its alleles are not compared with those in
                // the reads.
                if (!events.empty()) {
                    inPon = true;
                    break;
                }
            }
            if (inPon) {
                flags |= LOCUS_PON;
                if (print) appendFormat(lines, "Locus %d is not active due to pon\n", at);
                continue;
            }
        }
        if (print) appendFormat(lines, "Locus %d is active\n", at);
    }
}

void HapSomaticEngine::processRegions() {
    static ProfileCounter* regionCounter = getProfileCounter("region");
    ProfileTimer timer(regionCounter);
    // Declared outside the loop because re is read again after it, with the value the last
    // nextRegion call left, to move the window.
    unsigned rb = 0, re = 0;
    std::vector<Interval> pieces;
    const Interval* src = context.shard.source;
    // True when the source interval began before this shard, so an early region may belong to the
    // preceding shard.
    const bool shardBefore = src && src->start < shardBegin;
    while (tracker.nextRegion(&rb, &re, kMinRegionSize, unsigned(std::max(rules.maxRegionSize, 1)))) {
        // A region begun in the shard before is that shard's, which takes all
        // its pieces; taken here too, its records would come out twice.
        if (shardBefore && Locus(rb) < shardBegin) continue;
        pieces.clear();
        clipToTargets(targets, Interval(context.shard.contig, rb, re), rules.maxRegionSize, pieces);
        for (const Interval& piece : pieces) processActiveRegion(piece);
    }
    // Reads before the pending region's padding are no longer needed. The
    // window never moves back, nor (with a negative extension) past the
    // tracker's end, where the pileup still reads.
    windowBegin = std::max(windowBegin, std::min(lagBehind(Locus(re), rules.extension, windowEnd), Locus(re)));
}

// Overwrites refWindow, which the pileup no longer needs at this point, and leaves it filled for
// the assembly of the piece.
void HapSomaticEngine::fetchRegion(const Interval& padded, std::list<Read*>& reads) {
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchRegionCounter = getProfileCounter("fetch_region");
    int n = 0;
    {
        ProfileTimer timer(fetchRefCounter);
        refWindow.resize(size_t(padded.end - padded.start));
        n = padded.end > padded.start
                ? context.reference->fetch(padded.contig, padded.start, padded.end, refWindow.data())
                : 0;
        if (n < 1) {
            // No reference: no reads, and nothing to assemble against.
            refWindow.clear();
            // The empty buffer is the signal on which processActiveRegion stops before building a
            // reference haplotype.
            refWindowStart = refWindowEnd = padded.start;
            return;
        }
        refWindow.resize(size_t(n));
        refWindowStart = padded.start;
        refWindowEnd = padded.start + Locus(n);
    }
    ProfileTimer timer(fetchRegionCounter);
    // Reads are taken only as far as the reference was really fetched.
    if (readCache) readCache->fetch(padded.start, padded.start + Locus(n), reads);
}

// Takes one piece through read selection, clipping, assembly and trimming to calcRegion, with a
// return wherever nothing remains to be called. The member vectors are scratch reused from piece
// to piece, so they are cleared before use.
void HapSomaticEngine::processActiveRegion(const Interval& piece) {
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* assembleCounter = getProfileCounter("assemble_region");
    static ProfileCounter* trimCounter = getProfileCounter("trim_region");
    static ProfileCounter* calcRegionCounter = getProfileCounter("calc_region");
    if (!shardTakesRegion(piece, shardBegin, shardEnd, lastRegionBegin, lastRegionEnd)) return;
    // Recorded before the early returns below, so a piece that yields nothing still counts as
    // taken when the next one is checked.
    lastRegionBegin = piece.start;
    lastRegionEnd = piece.end;
    // Declared ahead of the later returns, so each of them still prints what was collected.
    PieceDebugFlush flush(debugText);
    const DebugLocations& dbg = *shared.debug;
    if (somaticDebugLevel(dbg, piece.contig, piece.start, piece.end) & 1)
        appendFormat(debugText, "%s\t%d\t%d\tsize=%d\t1.00000\n", piece.contig, int(piece.start), int(piece.end),
                int(piece.end - piece.start));
    const Locus contigLength = context.contig ? Locus(context.contig->length) : piece.end + 100;
    const Interval padded = regionWindow(piece, rules.extension, contigLength);

    regionReads.clear();
    clips.clear();
    mateClips.clear();
    givenVars.clear();
    givenText.clear();
    fetchRegion(padded, regionReads);
    // Must come before clipReads, so that no clip is made from a dropped read.
    collapseDiscordantReads(regionReads);
    if (rules.pardune && regionReads.empty()) return;
    // Taken over the padded region, so a listed locus in the padding also switches on the detailed
    // output.
    const int level = somaticDebugLevel(dbg, padded.contig, padded.start, padded.end);
    {
        ProfileTimer timer(clipCounter);
        clipReads(padded.start, padded.end, uint8_t(param.min_base_qual & 0xff), regionReads, clips,
                  param.trim_flags | SOMATIC_TRIM_CLIPPED);
        if (rules.pardune)
            addMissingMateClips(clips, regionReads, mateClips, 20, (param.assemble_mode & 8) ? 0 : 255, 20);
        else if (level > 0)
            addMissingMateClips(clips, regionReads, mateClips, 20, 255, 20);
    }
    if (rules.pardune && clips.empty()) return;
    if (given) {
        events.clear();
        // Given alleles are looked up in the piece itself, not its padding.
        given->fetchSites(piece.start, piece.end, events);
        std::vector<GivenRecord> records;
        normalizeGivenRecords(events, piece.start, piece.end, padded.end, param.given_include_all, records);
        addGivenVariants(records, true, givenText, givenVars);
    }
    if (level > 0)
        appendFormat(debugText, "@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, padded.contig,
                padded.start + 1, padded.end);
    if (level & 2) {
        debugText += "c org reads for active region\n";
        dumpReads(debugText, regionReads, normalIndex);
    }
    // The depth figures must be read before advance below moves the tracker on to the end of this
    // piece.
    minDepth = depthTracker.minWindowDepth(piece.start, piece.end);
    if (rules.pardune) {
        medianDepth = depthTracker.medianDepth(piece.start, piece.end);
        meanQual = depthTracker.meanRatio(piece.start, piece.end);
    }
    depthTracker.advance(piece.end);
    if (refWindow.empty()) return;

    Haplotype reference;
    // Points into refWindow without copying, so the buffer must stay untouched until calcRegion
    // has returned.
    reference.bases = refWindow.data();
    reference.length = refWindow.size();
    reference.loc = GenomeLoc{int32_t(padded.start), int32_t(padded.start + Locus(refWindow.size())), padded.contig};
    reference.isRef = true;
    // The reference aligns to itself as a single match: a window of 500 bases gets 500M.
    reference.cigar.add(uint32_t(reference.length), CigarOperator::M);
    AssemblyResultSet result;
    {
        ProfileTimer timer(assembleCounter);
        assembleRegion(piece, padded, reference, clips, result, minDepth, medianDepth, int(meanQual), givenVars);
    }
    if (level & 0x20) {
        debugText += "c reads before trim\n";
        dumpReads(debugText, regionReads, normalIndex);
    }
    const GenomeLoc area{int32_t(piece.start), int32_t(piece.end), piece.contig};
    // Both default to the piece; the trimmer narrows or widens them.
    GenomeLoc active = area, extended = area;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    // Without a reference haplotype in the result no trimming is done, trimmed stays empty and the
    // size check below ends the piece.
    if (result.refHaplotype()) {
        ProfileTimer timer(trimCounter);
        const std::vector<const Haplotype*> haps(result.haplotypes().begin(), result.haplotypes().end());
        const std::vector<Event> noGivenEvents;
        // Wraps debugText only when bit 0x20 is set, and is destroyed with this block, before
        // further lines are appended.
        std::unique_ptr<TextFile> trace((level & 0x20) ? new TextFile(debugText) : nullptr);
        shared.settings->trimmer.trimHaplotypesRepeatAware(area, reference, haps, noGivenEvents, active, extended,
                                                           trimmed, trace ? trace->get() : nullptr);
    }
    // Only the reference left: nothing to call.
    if (trimmed.size() < 2) return;
    // The active span is where variants are called; the extended one is the window the reads are
    // clipped to for scoring.
    const Interval trimmedPiece(piece.contig, Locus(active.start), Locus(active.stop));
    const Interval trimmedPadded(piece.contig, Locus(extended.start), Locus(extended.stop));
    if (level > 0)
        appendFormat(debugText, "#%s:%u-%u\n", trimmedPiece.contig, trimmedPiece.start + 1, trimmedPiece.end);
    std::vector<const Haplotype*> haplotypes;
    // Plain pointers for calcRegion; trimmed keeps ownership and lives until that call is over.
    for (const auto& h : trimmed) haplotypes.push_back(h.get());
    ProfileTimer timer(calcRegionCounter);
    calcRegion(piece, trimmedPiece, trimmedPadded, reference, haplotypes, regionReads, givenVars);
}
