// The TNsnv engine: fetching, the three-stage funnel (count every base, score
// the candidate positions, pile up the survivors) and the shard files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/onco/tnsnv/TNsnv.h"
#include "algo/vcall/BaseLikelihoodTable.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Reference bases kept on each side of the exec range, so that isNoisyRead can compare read ends
// that stick out of it. A range starting at 1000 loads from 650, one starting at 200 loads from 0.
constexpr Locus kRefMargin = 350;

// Calls aligned(pos, offset) for every aligned base and deleted(pos) for
// every deleted position of the read inside [b, e).
template <class Aligned, class Deleted>
void walkRead(const Read& r, Locus b, Locus e, Aligned aligned, Deleted deleted) {
    // at is the reference position and off the read offset. Operations before b are still walked,
    // because skipping them would leave off pointing at the wrong base once the range begins.
    Locus at = r.pos;
    int off = 0;
    for (int i = 0; i < r.ncigar && at < e; ++i) {
        const int op = bam_cigar_op(r.cigar[i]);
        const int n = int(bam_cigar_oplen(r.cigar[i]));
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int k = 0; k < n; ++k) {
                const Locus p = at + Locus(k);
                // The length test keeps a CIGAR that claims more bases than the read holds from
                // yielding an offset past its end.
                if (p >= b && p < e && off + k < r.len) aligned(p, off + k);
            }
            at += Locus(n);
            off += n;
            break;
        case BAM_CDEL:
            for (int k = 0; k < n; ++k) {
                const Locus p = at + Locus(k);
                if (p >= b && p < e) deleted(p);
            }
            at += Locus(n);
            break;
        // A reference skip moves the position but reports nothing, so a spliced-out gap counts
        // neither as aligned nor as deleted.
        case BAM_CREF_SKIP:
            at += Locus(n);
            break;
        // Insertions and soft clips use up read bases without moving on the reference. With 5S10M
        // at position 100, the base at 100 has offset 5.
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
            off += n;
            break;
        default:
            break;
        }
    }
}

bool hasIndel(const Read& r) {
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = bam_cigar_op(r.cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

// A pool with a single worker counts as unthreaded, so the writer then stays synchronous.
bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

}  // namespace

// Narrows a read to the part inside its own fragment, since a read longer than its insert runs
// past the mate's start. A forward read over [100, 200) with mate position 100 and template length
// 60 is cut to [100, 160).
void tnsnvFragmentWindow(const Read& r, Locus& begin, Locus& end) {
    begin = r.pos;
    end = r.end;
    const uint32_t f = r.flag;
    // Without two mapped mates on opposite strands the fragment's extent is not known, so the
    // window stays the whole alignment.
    if (!(f & BAM_FPAIRED) || (f & BAM_FUNMAP) || (f & BAM_FMUNMAP)) return;
    if (bool(f & BAM_FREVERSE) == bool(f & BAM_FMREVERSE)) return;
    const int64_t t = r.isize;
    if (t > 100 || t == 0) return;
    const int64_t at = t < 0 ? -t : t;
    if (!(f & BAM_FREVERSE)) {
        if (int64_t(r.mpos) + t >= int64_t(r.pos)) end = std::min<int64_t>(end, int64_t(r.pos) + at);
    } else {
        // The max leaves a reverse read untouched when its mate starts further left, the usual
        // layout. Only a mate starting inside this read moves begin, and the guard keeps begin
        // below end.
        if (int64_t(r.mpos) + 1 < int64_t(r.end)) begin = std::max<int64_t>(begin, r.mpos);
    }
    if (end < begin) end = begin;
}

// Each engine builds its own database caches and clones the writer, because init() sets them to
// the contig of this engine's shard.
TNsnv::Engine::Engine(const AlgoContext& ctx, TNsnv& algo) : Algo::Engine(ctx, algo), owner_(algo) {
    if (algo.dbsnp) dbsnp_ = std::make_unique<VCFCache>(*algo.dbsnp);
    for (const auto& c : algo.cosmic) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : algo.pon) pon_.push_back(std::make_unique<VCFCache>(*c));
    tempNames_.assign(kOutCount, std::string());
    files_.assign(kOutCount, nullptr);
    if (algo.vcfWriter) {
        writer_ = algo.vcfWriter->clone();
        if (threaded(ctx)) writer_->setAsync(ctx.pool);
    }
}

// Closes files that done() did not get to, for instance after an exception. done() clears each
// slot before closing it, so no handle is closed twice.
TNsnv::Engine::~Engine() {
    for (FILE*& f : files_)
        if (f) fclose(f);
}

void TNsnv::Engine::init() {
    Algo::Engine::init();
    const char* contig = context.shard.contig;
    if (dbsnp_) dbsnp_->setContig(contig);
    for (auto& c : cosmic_) c->setContig(contig);
    for (auto& c : pon_) c->setContig(contig);
    for (size_t i = 0; i < kOutCount; ++i) {
        tempNames_[i].clear();
        const std::string& path = owner_.outputPaths[i];
        // An empty path means the output was not asked for. Its temp name stays empty and its file
        // slot null, which the later loops test for.
        if (path.empty()) continue;
        tempNames_[i] = shardPartFile(path);
        // The VCF goes through writer_, so files_[kOutVcf] stays null and the loops over files_
        // pass it by.
        if (i == kOutVcf) {
            writer_->open(tempNames_[i]);
            writer_->startContig(contig);
            continue;
        }
        files_[i] = fopenRunFile(tempNames_[i].c_str());
        if (!files_[i]) {
            perror(tempNames_[i].c_str());
            throw RuntimeError(owner_.name + ": failed to open temp file");
        }
    }
    noCoverageYet_ = true;
    firstCovered_ = nextCovered_ = -1;
    contig_ = contig;
}

// Finishes the shard and hands ownership of the result to the caller. Until the release at the end
// the unique_ptr holds it, so a throw on the way does not leak it.
Algo::Result* TNsnv::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    if (writer_) {
        // The contig has to be ended before the writer closes, and the result is passed in while
        // it can still be filled.
        writer_->endContig(r.get());
        writer_->close();
    }
    r->tempNames = tempNames_;
    r->contig = contig_;
    r->firstCovered = firstCovered_;
    r->nextCovered = nextCovered_;
    r->empty = noCoverageYet_;
    for (size_t i = 0; i < kOutCount; ++i) {
        if (!files_[i]) continue;
        FILE* f = files_[i];
        // Clearing the slot first matters because a FILE may not be used again even when fclose
        // fails, and the destructor closes every slot that is not null.
        files_[i] = nullptr;
        // fclose flushes buffered data, so a full disk may show up only here. It is therefore
        // treated as an error like a failed write.
        if (fclose(f) != 0) {
            perror(tempNames_[i].c_str());
            throw RuntimeError(owner_.name + ": failed to close tmp file");
        }
    }
    return r.release();
}

// A read without a read group, or from any other sample, is handled as normal.
bool TNsnv::Engine::isTumor(const Read& r) const {
    return r.rg && r.rg->sampleIndex == owner_.tumorSampleIndex;
}

char TNsnv::Engine::refAt(Locus pos) const {
    // Positions outside the loaded window read as N, which has no base code and so never equals a
    // called base.
    if (pos < windowStart_ || pos - windowStart_ >= Locus(window_.size())) return 'N';
    return window_[size_t(pos - windowStart_)];
}

bool TNsnv::Engine::touches(const std::vector<uint32_t>& active, Locus b, Locus e) const {
    // active holds running totals: entry i is the number of live positions before i. Two equal
    // totals mean no live position in between, so the test costs the same for any read length.
    // Clamping first keeps both indices within the n + 1 entries.
    b = std::max(b, start_);
    e = std::min(e, end_);
    if (b >= e) return false;
    return active[size_t(b - start_)] != active[size_t(e - start_)];
}

// Each call rebuilds the per-position arrays, indexed by pos - start, and runs the stages over
// them in order. Every stage drops positions through skip_ and alleles through status, and the
// next one looks only at what is left.
void TNsnv::Engine::exec(Locus start, Locus end) {
    if (start >= end) return;
    static ProfileCounter* execCounter = getProfileCounter("Engine_exec");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* refCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* dbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* vcfCounter = getProfileCounter("fetch_vcf");
    static ProfileCounter* overlapCounter = getProfileCounter("find_overlaps");
    static ProfileCounter* stage1Counter = getProfileCounter("stage1");
    static ProfileCounter* stage2Counter = getProfileCounter("stage2");
    static ProfileCounter* stage3Counter = getProfileCounter("stage3");
    ProfileTimer execTimer(execCounter);
    const TNsnv& a = owner_;
    windowBegin = end;
    start_ = start;
    end_ = end;
    reads_.clear();
    {
        ProfileTimer t(fetchCounter);
        if (context.reads) context.reads->fetch(start, end, int(a.readFlagMask), reads_);
    }
    // Without reads there is nothing to count or cover, so the range is left early unless output
    // for every position is wanted.
    if (reads_.empty() && !a.outAllLocus) return;
    {
        ProfileTimer t(refCounter);
        windowStart_ = start > kRefMargin ? start - kRefMargin : 0;
        // The comparison subtracts from LOCUS_MAX instead of adding to end, so the sum cannot
        // overflow near the top of the range.
        const Locus we = end > LOCUS_MAX - kRefMargin ? LOCUS_MAX : end + kRefMargin;
        window_.assign(size_t(we - windowStart_), 'N');
        const int n = context.reference->fetch(context.shard.contig, uint32_t(windowStart_), uint32_t(we),
                                               window_.data());
        // A failed fetch may have left partial data, so the window is reset to N. Every position
        // is then skipped, and neither calls nor coverage lines come from it.
        if (n < 0) std::fill(window_.begin(), window_.end(), 'N');
    }
    {
        ProfileTimer t(dbCounter);
        dbsnpEvents_.clear();
        cosmicEvents_.clear();
        ponEvents_.clear();
        if (dbsnp_) {
            dbsnp_->prefetch(start, end);
            dbsnp_->fetchSites(start, end, dbsnpEvents_);
        }
        for (auto& c : cosmic_) {
            c->prefetch(start, end);
            c->fetchSites(start, end, cosmicEvents_);
        }
        for (auto& c : pon_) {
            c->prefetch(start, end);
            c->fetchSites(start, end, ponEvents_);
        }
    }
    const size_t n = size_t(end - start);
    stats_.assign(n, TNsnvLocusStats());
    // skip_ is 0 while a position is live; 1 means the reference is not A, C, G or T, 2 that no
    // allele passed the first stage, 4 that none passed the second.
    skip_.assign(n, 0);
    // One entry more than there are positions, so that a total exists for the range's end as well.
    active1_.assign(n + 1, 0);
    active2_.assign(n + 1, 0);
    candidates1_.clear();
    candidates2_.clear();
    const bool debugOn = a.debugLoci.level != 0 || !a.debugLoci.loci.empty();
    for (size_t i = 0; i < n; ++i) {
        TNsnvLocusStats& s = stats_[i];
        s.position = uint32_t(start + Locus(i));
        s.ref = refAt(start + Locus(i));
        if (debugOn) s.debug = a.debugLoci.levelFor(context.shard.contig, start + Locus(i), start + Locus(i) + 1);
        if (kBaseCode[uint8_t(s.ref)] > 3) skip_[i] = 1;
    }
    {
        ProfileTimer t(vcfCounter);
        for (const VCFCache::Event* ev : dbsnpEvents_) {
            // Events outside the range would index past stats_, so they are dropped here and in
            // the two loops below.
            if (ev->pos < start || ev->pos >= end) continue;
            stats_[ev->pos - start].flags |= kSiteDbsnp;
            stats_[ev->pos - start].dbsnpId = ev->column(VCFCache::Event::ID);
        }
        for (const VCFCache::Event* ev : cosmicEvents_)
            if (ev->pos >= start && ev->pos < end) stats_[ev->pos - start].flags |= kSiteCosmic;
        for (const VCFCache::Event* ev : ponEvents_) {
            if (ev->pos < start || ev->pos >= end) continue;
            stats_[ev->pos - start].flags |= kSitePon;
            // Flags add up over several events at a position, but the pointer, like dbsnpId above,
            // keeps just the last one.
            stats_[ev->pos - start].pon = ev;
        }
    }
    if (debugOn && (a.debugLoci.levelFor(context.shard.contig, start, end) & 4)) {
        for (const Read* r : reads_)
            fprintf(stderr, "TNsnv read %s %s:%u-%u mapq %d flag %d\n", r->qname, context.shard.contig,
                    unsigned(r->pos) + 1, unsigned(r->end), int(r->mapq), int(r->flag));
    }
    {
        ProfileTimer t(overlapCounter);
        // A copy, because buildPileups still needs reads_ whole. The code below takes pairs_ two
        // entries at a time, one pair after the other.
        singles_.assign(reads_.begin(), reads_.end());
        pairs_.clear();
        collectOverlappingPairs(singles_, pairs_);
    }
    {
        ProfileTimer t(stage1Counter);
        // Both counting passes must finish before selection, since allele fractions and depths
        // need the totals of single and paired reads together.
        countSingleReads();
        countOverlappingPairs();
        selectCandidateLoci();
    }
    // Each candidate list ends with end_ as a sentinel, so a size of 1 means no candidates.
    if (candidates1_.size() > 1) {
        ProfileTimer t(stage2Counter);
        scoreSingleReads();
        scoreOverlappingPairs();
        selectScoredLoci();
    }
    if (candidates2_.size() > 1) {
        ProfileTimer t(stage3Counter);
        const size_t k = candidates2_.size() - 1;
        // The pile vectors grow but never shrink. Clearing a pile keeps its capacity, so later
        // ranges reuse the memory.
        if (tumorPile_.size() < k) {
            tumorPile_.resize(k);
            normalPile_.resize(k);
        }
        for (size_t i = 0; i < k; ++i) {
            tumorPile_[i].clear();
            normalPile_[i].clear();
            tumorPile_[i].reserve(1000);
            normalPile_[i].reserve(1000);
        }
        buildPileups();
        callLoci();
        // Entries point at reads of this fetch, so the piles are emptied together with reads_ and
        // no stale pointer stays behind.
        for (size_t i = 0; i < k; ++i) {
            tumorPile_[i].clear();
            normalPile_[i].clear();
        }
    }
    reads_.clear();
    singles_.clear();
    pairs_.clear();
}

// ------------------------------------------------------------------ stage 1

void TNsnv::Engine::countBase(const Read& r, Locus pos, int off) {
    const uint8_t b = kBaseCode[r.getBases()[off]];
    if (b > 3) return;
    const int q = r.getQuals()[off];
    TNsnvLocusStats& s = stats_[size_t(pos - start_)];
    // The two thresholds are independent: a base of quality 15 with minBaseQual at 10 raises the
    // depth but not the Q20 count. Tumor counts are kept per base for the allele fractions, while
    // the normal needs only its depth.
    const bool pass = q >= owner_.minBaseQual, q20 = q >= 20;
    if (isTumor(r)) {
        if (pass) ++s.tumorCount[b];
        if (q20) ++s.tumorQ20;
    } else {
        if (pass) ++s.normalDepth;
        if (q20) ++s.normalQ20;
    }
}

void TNsnv::Engine::countSingleReads() {
    for (const Read* r : singles_) {
        Locus fb, fe;
        tnsnvFragmentWindow(*r, fb, fe);
        const Locus b = std::max(start_, fb), e = std::min(end_, fe);
        if (b >= e) continue;
        // A read with mapping quality 0 still marks its positions as read-covered but adds no
        // counts, so such a position can get a coverage line with depth 0.
        const bool counted = r->mapq > 0;
        walkRead(
            *r, b, e,
            [&](Locus p, int off) {
                stats_[size_t(p - start_)].flags |= kSiteReadCovered;
                if (counted) countBase(*r, p, off);
            },
            [&](Locus p) { stats_[size_t(p - start_)].flags |= kSiteReadCovered; });
    }
}

template <class Fn>
void TNsnv::Engine::forPairBases(const Read& m1, const Read& m2, bool disagree, Fn fn) {
    // The span is the union of both mates, so positions seen by one mate alone are visited too.
    const Locus b = std::max(start_, std::min(m1.pos, m2.pos));
    const Locus e = std::min(end_, std::max(m1.end, m2.end));
    if (b >= e) return;
    const size_t n = size_t(e - b);
    // Offset -1 means the mate has no usable base here. An N is stored the same way, which lets
    // the other mate speak for the position.
    offs1_.assign(n, -1);
    offs2_.assign(n, -1);
    del1_.assign(n, 0);
    del2_.assign(n, 0);
    auto fill = [&](const Read& r, std::vector<int32_t>& offs, std::vector<uint8_t>& del) {
        Locus fb, fe;
        // Each mate is cut to its fragment window first, so bases read past the fragment's end
        // take no part in the choice.
        tnsnvFragmentWindow(r, fb, fe);
        const Locus rb = std::max(b, fb), re = std::min(e, fe);
        if (rb >= re) return;
        const uint8_t* bases = r.getBases();
        walkRead(
            r, rb, re,
            [&](Locus p, int off) {
                if (kBaseCode[bases[off]] < 4) offs[size_t(p - b)] = off;
            },
            [&](Locus p) { del[size_t(p - b)] = 1; });
    };
    fill(m1, offs1_, del1_);
    fill(m2, offs2_, del2_);
    const uint8_t* b1 = m1.getBases();
    const uint8_t* b2 = m2.getBases();
    for (size_t i = 0; i < n; ++i) {
        const Locus p = b + Locus(i);
        const int o1 = offs1_[i], o2 = offs2_[i];
        const int ref = kBaseCode[uint8_t(refAt(p))];
        const Read* chosen = nullptr;
        int off = -1;
        // At most one base per position goes on, so a fragment is not counted twice. Equal bases
        // give the mate of higher quality, with m1 winning a tie.
        if (o1 >= 0 && o2 >= 0) {
            const uint8_t x = kBaseCode[b1[o1]], y = kBaseCode[b2[o2]];
            if (x == y) {
                if (m2.getQuals()[o2] > m1.getQuals()[o1]) chosen = &m2, off = o2;
                else chosen = &m1, off = o1;
            } else if (disagree) {
                // With disagree set, a base of m2 that differs from the reference wins, otherwise
                // m1's is used. For reference A, C against G gives G and C against A gives C. With
                // disagree unset the position yields nothing.
                if (y != ref) chosen = &m2, off = o2;
                else chosen = &m1, off = o1;
            }
        } else if (o2 >= 0) {
            const uint8_t y = kBaseCode[b2[o2]];
            // Where m1 has a deletion, m2's base survives only if disagree is set and the base is
            // not the reference.
            if (!(del1_[i] && (!disagree || y == ref))) chosen = &m2, off = o2;
        } else if (o1 >= 0) {
            if (!del2_[i]) chosen = &m1, off = o1;
        }
        // Mapping quality is tested after the choice, so a chosen mate with quality 0 leaves the
        // position empty and the other mate does not step in.
        if (chosen && chosen->mapq > 0) fn(p, *chosen, off);
    }
}

void TNsnv::Engine::countOverlappingPairs() {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const Read& m1 = **it;
        ++it;
        // A last entry without a partner is ignored, which also keeps the iterator from running
        // past the end.
        if (it == pairs_.end()) break;
        const Read& m2 = **it;
        // Coverage is marked for each mate apart, because forPairBases reports nothing where mates
        // conflict or a base is missing.
        for (const Read* r : {&m1, &m2}) {
            Locus fb, fe;
            tnsnvFragmentWindow(*r, fb, fe);
            const Locus b = std::max(start_, fb), e = std::min(end_, fe);
            if (b >= e) continue;
            walkRead(
                *r, b, e, [&](Locus p, int) { stats_[size_t(p - start_)].flags |= kSiteReadCovered; },
                [](Locus) {});
            deleted_.clear();
            r->getDeletedLoci(b, e, deleted_);
            for (Locus p : deleted_) stats_[size_t(p - start_)].flags |= kSiteReadCovered;
        }
        // Normal pairs that disagree still count towards depth, while tumor pairs do so only with
        // detectPon. The sample of m1 stands for the pair.
        const bool disagree = isTumor(m1) ? owner_.detectPon : true;
        forPairBases(m1, m2, disagree, [&](Locus p, const Read& r, int off) { countBase(r, p, off); });
    }
}

void TNsnv::Engine::selectCandidateLoci() {
    const TNsnv& a = owner_;
    const size_t n = stats_.size();
    for (size_t i = 0; i < n; ++i) {
        // Positions without a usable reference base leave before writeCoverage, so they get no
        // coverage line either.
        if (skip_[i] != 0) continue;
        TNsnvLocusStats& s = stats_[i];
        s.tumorDepth = s.tumorCount[0] + s.tumorCount[1] + s.tumorCount[2] + s.tumorCount[3];
        const bool dbsnpOnly = (s.flags & kSiteDbsnp) && !(s.flags & kSiteCosmic);
        // A site known to dbSNP but not to COSMIC needs 19 normal reads instead of 8. Without a
        // normal sample only the tumor depth of 14 counts.
        const bool covered =
            s.tumorDepth >= 14 && (!a.hasNormal() || s.normalDepth >= (dbsnpOnly ? 19u : 8u));
        if (covered) s.flags |= kSiteCovered;
        // Has to follow the covered flag and tumorDepth, which writeCoverage prints. Going through
        // positions in ascending order lets it detect gaps.
        if (s.flags & kSiteReadCovered) writeCoverage(s);
        const int r = kBaseCode[uint8_t(s.ref)];
        bool any = false;
        for (int x = 0; x < 4; ++x) {
            if (x == r) {
                // Any status other than 0 takes an allele out of the later stages, and this one
                // does so for the reference itself.
                s.status[x] = kStatusRef;
                continue;
            }
            // Other alternates are left out of the denominator: with 30 reference, 10 x and 5
            // other reads the fraction is 10 / 40 = 0.25. An empty denominator gives 0.
            const uint64_t den = s.tumorCount[r] + s.tumorCount[x];
            s.fraction[x] = den ? double(s.tumorCount[x]) / double(den) : 0;
            if (s.fraction[x] < a.minTumorAlleleFrac && !a.outAllLocus) s.status[x] = kStatusLowFraction;
            if (s.status[x] == 0) any = true;
        }
        if (any) candidates1_.push_back(start_ + Locus(i));
        else skip_[i] = 2;
    }
    candidates1_.push_back(end_);
    // Running totals for touches(): skip values 0, 2, 0 give 0, 1, 1, 2, so a read over the middle
    // position alone sees 1 and 1 and is passed over.
    for (size_t i = 0; i < n; ++i) active1_[i + 1] = active1_[i] + (skip_[i] == 0 ? 1 : 0);
}

// ------------------------------------------------------------------ stage 2

void TNsnv::Engine::scoreBase(const Read& r, Locus pos, int off) {
    const size_t i = size_t(pos - start_);
    if (skip_[i] != 0) return;
    const uint8_t b = kBaseCode[r.getBases()[off]];
    const int q = r.getQuals()[off];
    // Quality 0 has no defined likelihood ratio (its error is 1).
    if (b > 3 || r.mapq == 0 || q < owner_.minBaseQual || q == 0) return;
    TNsnvLocusStats& s = stats_[i];
    const int ref = kBaseCode[uint8_t(s.ref)];
    const TNsnvTables& t = *owner_.tables;
    const double e = t.errorProb(q);
    for (int x = 0; x < 4; ++x) {
        if (s.status[x] != 0) continue;
        // The first stage's fraction is the hypothesis tested against fraction 0. With F = 0.25
        // and quality 30, an alternate base adds about 2.875 and a reference base takes off about
        // 0.125. A third base has the same likelihood on both sides and adds 0.
        const double F = s.fraction[x];
        double lp;
        if (b == ref) lp = std::log10((1 - F) * (1 - e) + F * e / 3);
        else if (b == x) lp = std::log10(F * (1 - e) + (1 - F) * e / 3);
        else lp = t.log10TwoThirdsError(q);
        const double d = lp - t.reference(ref, x, b, q);
        s.initLod[x] += d;
        if (s.debug & 2)
            fprintf(stderr, "TNsnv lod %s:%u alt %c base %c q %d += %.6f\n", contig_.c_str(), unsigned(pos) + 1,
                    "ACGT"[x], "ACGT"[b], q, d);
    }
}

void TNsnv::Engine::scoreSingleReads() {
    for (const Read* r : singles_) {
        // Only tumor reads are scored. The test uses the whole alignment, which contains the
        // fragment window, so no read with live positions is lost.
        if (!isTumor(*r) || !touches(active1_, r->pos, r->end)) continue;
        Locus fb, fe;
        tnsnvFragmentWindow(*r, fb, fe);
        const Locus b = std::max(start_, fb), e = std::min(end_, fe);
        if (b >= e) continue;
        walkRead(*r, b, e, [&](Locus p, int off) { scoreBase(*r, p, off); }, [](Locus) {});
    }
}

void TNsnv::Engine::scoreOverlappingPairs() {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const Read& m1 = **it;
        ++it;
        if (it == pairs_.end()) break;
        const Read& m2 = **it;
        if (!isTumor(m1)) continue;
        if (!touches(active1_, m1.pos, m1.end) && !touches(active1_, m2.pos, m2.end)) continue;
        // Passes the same disagree setting as tumor pairs got while counting, so the bases scored
        // come from the same choice as those behind the fraction.
        forPairBases(m1, m2, owner_.detectPon, [&](Locus p, const Read& r, int off) { scoreBase(r, p, off); });
    }
}

void TNsnv::Engine::selectScoredLoci() {
    const TNsnv& a = owner_;
    const size_t n = stats_.size();
    for (size_t i = 0; i < n; ++i) {
        if (skip_[i] != 0) continue;
        TNsnvLocusStats& s = stats_[i];
        bool any = false;
        for (int x = 0; x < 4; ++x) {
            if (s.status[x] != 0) continue;
            if (a.outAllLocus) any = true;
            // With outAllLocus a low score does not change the status, so the allele goes on to
            // the final stage.
            if (s.initLod[x] < a.minInitTumorLod && !a.outAllLocus) s.status[x] = kStatusLowLod;
            if (s.status[x] == 0) any = true;
        }
        if (any) candidates2_.push_back(start_ + Locus(i));
        else skip_[i] = 4;
    }
    candidates2_.push_back(end_);
    // For a live position the total before it is also its rank in candidates2_, which buildPileups
    // uses as pile index. Skip values 2, 0, 4, 0 give 0, 0, 1, 1, 2, so the fourth position uses
    // pile 1.
    for (size_t i = 0; i < n; ++i) active2_[i + 1] = active2_[i] + (skip_[i] == 0 ? 1 : 0);
}

// ------------------------------------------------------------------ stage 3

bool TNsnv::Engine::isNoisyRead(const Read& r) const {
    // Optional tags exist only on BAM-backed reads, hence the cast. BWA writes XT:A:M on reads it
    // placed by way of their mate.
    if (const BAMRead* br = dynamic_cast<const BAMRead*>(&r)) {
        const uint8_t* xt = bam1_aux_find(&br->bam, "XT");
        if (xt && *xt == 'A' && aux_char_value(xt) == 'M') return true;
    }
    if (r.len <= 0) return true;
    uint64_t clipped = 0, total = 0;
    for (int i = 0; i < r.ncigar; ++i) {
        const uint32_t l = bam_cigar_oplen(r.cigar[i]);
        total += l;
        if (bam_cigar_op(r.cigar[i]) == BAM_CSOFT_CLIP) clipped += l;
    }
    // The total covers all CIGAR operations: 30S70M gives 0.3. The limit itself already counts as
    // noisy.
    if (total > 0 && float(clipped) / float(total) >= owner_.maxReadClipFrac) return true;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    // Mismatches are summed over the window with its margins, not just the exec range, so bases
    // beyond the range's edges weigh in too.
    const Locus wb = windowStart_, we = windowStart_ + Locus(window_.size());
    uint64_t sum = 0;
    walkRead(
        r, wb, we,
        [&](Locus p, int off) {
            if (char(bases[off]) != window_[size_t(p - wb)]) sum += quals[off];
        },
        [](Locus) {});
    // The sum is of qualities, not mismatches: four at quality 30 make 120 and mark the read
    // noisy, three make 90 and do not.
    return sum > 100;
}

void TNsnv::Engine::buildPileups() {
    const TNsnv& a = owner_;
    // Goes through reads_, not the pairs, so both mates of an overlapping pair enter the pile.
    // kPileupMateKept is not set here.
    for (const Read* r : reads_) {
        if (!touches(active2_, r->pos, r->end)) continue;
        Locus fb, fe;
        tnsnvFragmentWindow(*r, fb, fe);
        const Locus b = std::max(start_, fb), e = std::min(end_, fe);
        if (b >= e) continue;
        const bool tumor = isTumor(*r);
        const bool clean = !isNoisyRead(*r);
        // Marks are computed just for tumor reads with an indel. For other reads marks_ may hold
        // an earlier read's values, so it must not be read unless withMarks is set.
        const bool withMarks = tumor && hasIndel(*r);
        if (withMarks) r->markIndelNeighbourhood(marks_);
        uint32_t common = (r->flag & BAM_FREVERSE) ? kPileupReverse : kPileupForward;
        if (r->mapq > 0) common |= kPileupMapqPositive;
        if (clean) common |= kPileupClean;
        if (tumor) common |= kPileupTumor;
        const uint8_t* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        auto pileOf = [&](Locus p) -> std::vector<PileupEntry>* {
            const size_t i = size_t(p - start_);
            if (skip_[i] != 0) return nullptr;
            // The pile must exist already: exec() sizes and clears one per live position before
            // this runs.
            const size_t k = active2_[i];
            return tumor ? &tumorPile_[k] : &normalPile_[k];
        };
        walkRead(
            *r, b, e,
            [&](Locus p, int off) {
                std::vector<PileupEntry>* pile = pileOf(p);
                if (!pile) return;
                const uint8_t base = kBaseCode[bases[off]];
                if (base > 3) return;
                PileupEntry en;
                en.flags = common | kPileupAligned;
                en.qual = quals[off];
                if (en.qual >= a.minBaseQual) en.flags |= kPileupQualPass;
                if (withMarks) {
                    if (marks_[size_t(off)] == 1) en.flags |= kPileupNearDeletion;
                    else if (marks_[size_t(off)] == 2) en.flags |= kPileupNearInsertion;
                }
                en.errorProb = a.tables->errorProb(en.qual);
                en.read = r;
                en.base = base;
                pile->push_back(en);
            },
            [&](Locus p) {
                std::vector<PileupEntry>* pile = pileOf(p);
                if (!pile) return;
                PileupEntry en;
                // Deletions carry neither kPileupAligned nor kPileupQualPass, so the fstar masks
                // exclude them. Their base 0 is a filler and does not mean A.
                en.flags = common;
                en.qual = 60;
                en.errorProb = 1e-6;
                en.read = r;
                en.base = 0;
                pile->push_back(en);
            });
    }
}

// ------------------------------------------------------------------ shard files

void TNsnv::Engine::writeFile(size_t index, const std::string& text) {
    FILE* f = files_[index];
    // A short write throws, so a truncated shard file is not taken for a finished one. The caller
    // must have checked that the slot is open.
    if (fwrite(text.data(), 1, text.size(), f) != text.size())
        throw RuntimeError(owner_.name + ": Failed to write to file " + tempNames_[index] + ": " + strerror(errno));
}

void TNsnv::Engine::writeCoverage(const TNsnvLocusStats& s) {
    const TNsnv& a = owner_;
    bool any = false;
    for (size_t i = kOutStdCov; i < kOutCount; ++i)
        if (files_[i]) any = true;
    const int64_t pos = int64_t(s.position);
    if (any) {
        // A wiggle file needs a new header only after a gap: following 10 and 11, position 15
        // differs from the expected 12 and gets start=16, as wiggle counts from 1. The shard's
        // first position gets none; done() reports it as firstCovered.
        const bool positionLine = !noCoverageYet_ && (pos != nextCovered_ || a.verboseWiggle);
        char head[256];
        int headLen = 0;
        if (positionLine)
            headLen = snprintf(head, sizeof head, "fixedStep chrom=%s start=%d step=1\n", contig_.c_str(),
                               int(pos + 1));
        char value[64];
        for (size_t i = kOutStdCov; i < kOutCount; ++i) {
            if (!files_[i]) continue;
            line_.assign(head, size_t(headLen));
            switch (i) {
            case kOutStdCov:
                line_ += (s.flags & kSiteCovered) ? "1\n" : "0\n";
                break;
            case kOutQ20Cov:
                line_ += (s.tumorQ20 >= 20 && s.normalQ20 >= 20) ? "1\n" : "0\n";
                break;
            case kOutPower: {
                // getPower takes an int, so the 64-bit depth is capped before the cast to keep it
                // from turning negative.
                double p = a.tumorPower.getPower(int(std::min<uint64_t>(s.tumorDepth, INT32_MAX)));
                if (a.hasNormal()) {
                    const bool dbsnpOnly = (s.flags & kSiteDbsnp) && !(s.flags & kSiteCosmic);
                    const int nd = int(std::min<uint64_t>(s.normalDepth, INT32_MAX));
                    // Tumor and normal power are multiplied, giving the chance that both samples
                    // suffice if they are independent.
                    p *= dbsnpOnly ? a.normalPowerDbsnp.getPower(nd) : a.normalPowerNoSnp.getPower(nd);
                }
                snprintf(value, sizeof value, "%.6f\n", p);
                line_ += value;
                break;
            }
            case kOutTumorDepth:
                snprintf(value, sizeof value, "%lu\n", (unsigned long)s.tumorDepth);
                line_ += value;
                break;
            default:
                snprintf(value, sizeof value, "%lu\n", (unsigned long)s.normalDepth);
                line_ += value;
                break;
            }
            writeFile(i, line_);
        }
    }
    // Tracked even when no coverage file is open, since done() reports these values in any case.
    if (noCoverageYet_) {
        firstCovered_ = pos;
        noCoverageYet_ = false;
    }
    nextCovered_ = pos + 1;
}
