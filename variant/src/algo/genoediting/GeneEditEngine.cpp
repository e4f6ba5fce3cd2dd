/*
 * Walks one shard and turns its reads into candidates, variant records and per-target metrics.
 * Each exec call collects candidates for loci whose reads have arrived and feeds their activity to
 * the tracker; regions the tracker returns are cut into pieces, whose records are written and
 * whose targets are queued. A queued target is evaluated once the candidates past its end exist.
 * next_ is the first locus without candidates and start_ the lowest one that later pieces may
 * need; after init both only move forward. done works off what the lag left over.
 */
#include "algo/genoediting/GeneEditEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/genoediting/GERegionMetric.h"
#include "algo/genoediting/GeneEditCandidate.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/proc/CrashHandler.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

const unsigned kMinRegion = 50;
const unsigned kMaxRegion = 200;

// Difference that stops at 0, for windows reaching past the start of the contig: sub0(30, 100) is
// 0.
Locus sub0(Locus a, Locus b) { return a > b ? a - b : 0; }

// The part of a read's alignment that lies inside its fragment: a forward
// read of an inward pair stops where the fragment ends, a reverse one starts
// where its mate starts (adapter read-through is not evidence).
struct Fragment {
    Locus walkBegin = 0;
    Locus walkEnd = LOCUS_MAX;
    Locus start = 0;          // a leading clip at or before it is ignored
    Locus end = LOCUS_MAX;    // a trailing clip reaching it is ignored
};

// Only a pair with both mates mapped, on opposite strands and with a known template length limits
// the walk; other reads keep the open defaults. A forward read at 100 with isize 80 gets end 180,
// so aligned bases from 180 on are dropped and a trailing clip is ignored once the alignment
// reaches 180. A reverse read aligned from 80 to 170 whose mate starts at 100 is walked from 100.
Fragment fragmentOf(const Read& r) {
    Fragment f;
    const uint16_t fl = r.flag;
    const bool inward = (fl & 0x1) && !(fl & 0x4) && !(fl & 0x8) && bool(fl & 0x10) != bool(fl & 0x20) &&
                        r.isize != 0 && r.mpos >= 0;
    if (!inward) return f;
    const int64_t len = r.isize < 0 ? -int64_t(r.isize) : int64_t(r.isize);
    if (!(fl & 0x10)) {
        // Summed in 64 bits and capped, since position plus template length may exceed the range
        // of a locus.
        f.end = Locus(std::min<int64_t>(int64_t(r.pos) + len, LOCUS_MAX));
        if (int64_t(r.pos) <= int64_t(r.mpos) + r.isize) f.walkEnd = f.end;
    } else {
        f.start = Locus(r.mpos);
        if (int64_t(r.mpos) + 1 < int64_t(r.end)) f.walkBegin = Locus(r.mpos);
    }
    return f;
}

// Soft clips at the two ends of a read: length and read offset of the
// clipped bases (length 0 when there is none).
void softClips(const Read& r, int& leadLen, int& trailLen) {
    // Hard clips lie outside the soft ones and are stepped over first. The trailing search stops
    // above i, so a read consisting of a single soft clip reports it as leading only and not
    // twice.
    leadLen = trailLen = 0;
    const int n = r.ncigar;
    int i = 0;
    while (i < n && bam_cigar_op(r.cigar[i]) == BAM_CHARD_CLIP) ++i;
    if (i < n && bam_cigar_op(r.cigar[i]) == BAM_CSOFT_CLIP) leadLen = int(bam_cigar_oplen(r.cigar[i]));
    int j = n - 1;
    while (j > i && bam_cigar_op(r.cigar[j]) == BAM_CHARD_CLIP) --j;
    if (j > i && bam_cigar_op(r.cigar[j]) == BAM_CSOFT_CLIP) trailLen = int(bam_cigar_oplen(r.cigar[j]));
}

// "ref->alt" with symbolic alleles by name, for the diagnostics.
std::string candidateText(const GeneEditCandidate& c) {
    return c.ref + "->" + (c.isNonRef() ? std::string("<NON_REF>") : c.alt);
}

int peakMiB() { return int(getPeakRss() >> 20); }

// Runs the work of a piece (kind ' ') or a target ('f'): an exception is
// reported with the interval; debug 2 frames it with its time.
template <class F>
void framed(int debug, int start, const Interval& iv, const char* name, char kind, F&& work) {
    const double t0 = debug >= 2 ? currentTimeSeconds() : 0;
    if (debug >= 2)
        fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n",
                iv.toString().c_str(), name, kind, start, peakMiB());
    try {
        work();
    } catch (const std::exception&) {
        // The interval is printed here because the exception itself need not name it; the rethrow
        // leaves the handling to the caller.
        fprintf(stderr, "Got exception for region %s\n", iv.toString().c_str());
        throw;
    }
    if (debug >= 2)
        fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n", currentTimeSeconds() - t0);
}

}  // namespace

// Candidates of one execLoci call over a locus range wider than the call's
// own: the loci around it decide how soft clips are explained.
struct GeneEditEvaluator::Engine::Local {
    struct Cand {
        GeneEditCandidate c;
        std::vector<ReadKey> keys[2];
        int count[2] = {0, 0};
    };
    Locus lo = 0;
    Locus hi = 0;
    std::vector<std::vector<Cand>> at;  // per locus of [lo, hi), in candidate order once sorted

    // There is no range check: l must lie in [lo, hi), which callers ensure before they ask.
    std::vector<Cand>& of(Locus l) { return at[l - lo]; }
    // The candidate (ref, alt) at l, made when absent; kept in candidate order.
    Cand& get(Locus l, const char* ref, size_t refLen, const char* alt, size_t altLen) {
        // The returned reference holds only until the next insertion at the same locus, which may
        // move the vector's elements. Callers therefore use it at once and do not keep it across
        // another get.
        std::vector<Cand>& v = of(l);
        for (Cand& c : v)
            if (c.c.ref.size() == refLen && c.c.alt.size() == altLen && !memcmp(c.c.ref.data(), ref, refLen) &&
                !memcmp(c.c.alt.data(), alt, altLen))
                return c;
        Cand c;
        c.c.ref.assign(ref, refLen);
        c.c.alt.assign(alt, altLen);
        auto it = std::lower_bound(v.begin(), v.end(), c, [](const Cand& a, const Cand& b) { return a.c < b.c; });
        return *v.insert(it, std::move(c));
    }
};

GeneEditEvaluator::Engine::Engine(const AlgoContext& ctx, GeneEditEvaluator& algo)
    : VariantCallAlgo::Engine(ctx, algo), ge_(algo), s_(algo.settings), tracker_(50, 17, 1e-5) {}

GeneEditEvaluator::Engine::~Engine() {}

void GeneEditEvaluator::Engine::fetchReads(Locus start, Locus end, std::list<Read*>& out) const {
    static ProfileCounter* counter = getProfileCounter("fetch");
    ProfileTimer timer(counter);
    if (!context.reads || start >= end) return;
    context.reads->fetch(start, end, int(s_.readFlagMask), out);
    // Reads of no known sample are dropped here, which is why the callers can use sampleOf as an
    // array index without testing for a negative value.
    out.remove_if([this](const Read* r) { return sampleOf(*r) < 0 || r->mapq < s_.minMapQual; });
}

void GeneEditEvaluator::Engine::init() {
    VariantCallAlgo::Engine::init();
    shardBegin_ = context.shard.begin;
    shardEnd_ = context.shard.end;
    const Locus contigLen = context.contig ? Locus(context.contig->length) : shardEnd_;
    const Interval* src = context.shard.source;
    tracker_.reset(src && src->start <= shardBegin_ ? int(src->start) : 0);
    // Reads are looked at up to three margins around a locus (clips matched
    // to deletions), and a target starting in the shard is evaluated whole.
    const Locus margins = std::max<Locus>({Locus(s_.readMargin + s_.regionExt), Locus(tracker_.margin()),
                                           Locus(3 * s_.readMargin)});
    // The longest target is part of the extension because a target starting on the shard's last
    // locus is still evaluated to its end, and the extra 1 covers the window end, which lies one
    // past the target's end.
    ext_ = margins + ge_.longestTarget + 1;
    start_ = sub0(shardBegin_, ext_);
    end_ = std::min<Locus>(shardEnd_ + ext_, contigLen);
    // The reference reaches one more extension beyond the loci to be called, so that clips and
    // deletions near the edges can still be compared with it.
    refws_ = sub0(start_, ext_);
    refwe_ = std::min<Locus>(end_ + ext_, contigLen);
    {
        static ProfileCounter* counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        refWindow.resize(size_t(refwe_ - refws_));
        const int n = refwe_ > refws_ ? context.reference->fetch(context.shard.contig, refws_, refwe_, refWindow.data())
                                      : 0;
        if (n < 0) throw RuntimeError(ge_.getName() + ": failed to read the reference of " + context.shard.contig);
        // A fetch may return fewer bases than asked for; the window end follows the real count,
        // and end_ is then cut to it so that no locus without a reference base is called.
        refwe_ = refws_ + Locus(n);
        refWindow.resize(size_t(n));
    }
    end_ = std::min(end_, refwe_);
    refWindowStart = refws_;
    refWindowEnd = refwe_;
    windowBegin = refws_;
    windowEnd = refwe_;
    // Calling begins at the extended start and not at the shard's, so that candidates in front of
    // the first target or piece are known.
    next_ = start_;
    candidates.clear();
    summaries_.clear();
    pending_.clear();
    auto t = ge_.targetMap.find(context.shard.contig);
    targets_ = t == ge_.targetMap.end() ? nullptr : &t->second;
}

void GeneEditEvaluator::Engine::exec(Locus a, Locus b) {
    static ProfileCounter* lociCounter = getProfileCounter("loci");
    if (s_.debug >= 3)
        fprintf(stderr, "GeneEditEvaluator::Engine::exec start %s:%d-%d start=%d reads %d, peakmem=%d\n",
                context.shard.contig, int(a), int(b), int(start_),
                context.reads ? int(context.reads->cachedReads()) : 0, peakMiB());
    // The engine lags behind the reads so that every read a locus needs is
    // in the cache; the shard's last step takes the rest of the window.
    Locus upto = b >= shardEnd_ ? end_ : std::min(sub0(b, ext_), end_);
    // Early calls do nothing here: with an extension of 1000, a step ending at 900 gives upto 0,
    // and one ending at 5000 calls the loci below 4000.
    if (next_ < upto) {
        ProfileTimer timer(lociCounter);
        try {
            execLoci(next_, upto);
        } catch (const std::exception&) {
            fprintf(stderr, "Got exception when execLoci %s:%d-%d\n", context.shard.contig, int(a), int(b));
            throw;
        }
        next_ = upto;
    }
    // The order matters: execLoci has just given the tracker new activity, execRegion takes the
    // finished regions and queues their targets, and the targets are then tried again because
    // next_ may have passed one queued by an earlier call even when no new region came out.
    execRegion();
    runPendingTargets(false);
    Locus keep = start_;
    if (!pending_.empty()) keep = std::min(keep, pending_.front().start);
    // Candidates are kept one margin below the oldest place still needed, the distance
    // execRegion_calcMetric looks back from a target's start. pending_ is filled in order of
    // target start, so its front holds the smallest one.
    candidates.erase(candidates.begin(), candidates.lower_bound(sub0(keep, Locus(s_.readMargin + s_.regionExt))));
    updateReadWindow();
    if (s_.debug >= 10)
        fprintf(stderr, "GeneEditEvaluator::Engine::exec end %s:%d-%d start=%d\n", context.shard.contig, int(a),
                int(b), int(start_));
}

// Works out the lowest position from which a later step may still fetch reads: the next execLoci
// call with its margins, the next piece with its margin, and the first waiting target. It runs
// after those steps have moved next_ and start_, and windowBegin never goes back.
void GeneEditEvaluator::Engine::updateReadWindow() {
    const Locus m = Locus(s_.readMargin + s_.regionExt);
    Locus need = std::min(sub0(next_, ext_), sub0(start_, m));
    if (!pending_.empty()) need = std::min(need, pending_.front().start);
    need = std::max(need, refws_);
    if (need > windowBegin) windowBegin = need;
}

void GeneEditEvaluator::Engine::execLoci(Locus b, Locus c) {
    static ProfileCounter* snpIndelCounter = getProfileCounter("loci_snp_indel");
    static ProfileCounter* sclCounter = getProfileCounter("loci_scl");
    static ProfileCounter* filterCounter = getProfileCounter("loci_filter");
    static ProfileCounter* activeCounter = getProfileCounter("loci_active");
    static ProfileCounter* purgeCounter = getProfileCounter("loci_purge");
    if (b >= c) return;
    const Locus margin = Locus(s_.readMargin);
    // Candidates are collected over [b - E, c + E) but counted, filtered and stored for [b, c)
    // alone. With a margin of 100, a call for 1000 to 1200 looks at 700 to 1500. The surplus lets
    // a clip near the border see the same indels that the neighbouring call sees, so both assign
    // it alike.
    const Locus E = 3 * margin;
    Local local;
    local.lo = std::max(sub0(b, E), refws_);
    local.hi = std::min(c + E, refwe_);
    if (local.lo >= local.hi) return;
    local.at.resize(size_t(local.hi - local.lo));
    if (s_.debug >= 10)
        fprintf(stderr, "GeneEditEvaluator::Engine::execLoci %d-%d ext %d-%d start %d\n", int(b), int(c),
                int(local.lo), int(local.hi), int(start_));
    std::list<Read*> reads;
    fetchReads(local.lo, local.hi, reads);
    const int minBQ = s_.minBaseQual;
    const char nonRef = Allele::kCodeNonRef;

    // The count grows per read, as the depth does, so the two can be divided. The key comes from
    // the read name, so two mates showing the same event add 2 to the count but share one key.
    auto support = [&](Locus l, const char* ref, size_t refLen, const char* alt, size_t altLen, const Read& r,
                       int s) {
        Local::Cand& cand = local.get(l, ref, refLen, alt, altLen);
        if (s_.debug >= 10 && l >= b && l < c)
            fprintf(stderr, "Loc %d %s add read support %s/%d\n", int(l), candidateText(cand.c).c_str(), r.qname,
                    (r.flag & 0x80) ? 1 : 0);
        cand.c.supporters.push_back(r.serial);
        cand.keys[s].push_back(readNameKey(r.qname));
        ++cand.count[s];
    };
    auto refPtr = [&](Locus l) { return refWindow.data() + (l - refws_); };

    // Substitutions and indels written in the alignments.
    {
        ProfileTimer timer(snpIndelCounter);
        for (const Read* rp : reads) {
            const Read& r = *rp;
            // Stopping here relies on the reads being ordered by position.
            if (r.pos >= local.hi) break;
            const int s = sampleOf(r);
            const Fragment f = fragmentOf(r);
            const uint8_t* bases = r.getBases();
            const uint8_t* quals = r.getQuals();
            Locus pos = r.pos;
            int off = 0;
            for (int i = 0; i < r.ncigar; ++i) {
                const int op = bam_cigar_op(r.cigar[i]);
                const uint32_t len = bam_cigar_oplen(r.cigar[i]);
                if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                    // pos walks the reference and off the read's bases. The run is cut to the
                    // fragment and the local range, and o below converts a locus back to its
                    // offset in the read.
                    const Locus from = std::max({pos, f.walkBegin, local.lo});
                    const Locus to = std::min({pos + len, f.walkEnd, local.hi});
                    for (Locus l = from; l < to; ++l) {
                        const int o = off + int(l - pos);
                        // A base below the quality limit gives no support, and the depth pass
                        // skips it by the same test, so it weighs on neither side of the
                        // frequency.
                        if (quals[o] < minBQ) continue;
                        const char base = char(bases[o]);
                        if (base != *refPtr(l)) support(l, refPtr(l), 1, &base, 1, r, s);
                    }
                    pos += len;
                    off += int(len);
                } else if (op == BAM_CINS) {
                    // An insertion is kept at the base before it, with an empty ref and the
                    // inserted bases as alt. At position 0 there is no such base, hence the test
                    // on pos.
                    const Locus anchor = pos - 1;
                    if (pos > 0 && anchor >= f.walkBegin && anchor < f.walkEnd && anchor >= local.lo &&
                        anchor < local.hi)
                        support(anchor, "", 0, reinterpret_cast<const char*>(bases + off), len, r, s);
                    off += int(len);
                } else if (op == BAM_CDEL) {
                    // The deletion is anchored like an insertion, with the deleted bases as ref
                    // and an empty alt. They are read from the reference window, so a deletion
                    // running past its end is left out.
                    const Locus anchor = pos - 1;
                    if (pos > 0 && anchor >= f.walkBegin && anchor < f.walkEnd && anchor >= local.lo &&
                        anchor < local.hi && pos + len <= refwe_) {
                        // Too long to spell out: a symbolic allele at the
                        // anchor, the same one an unexplained clip gets.
                        if (len > margin) support(anchor, refPtr(anchor), 1, &nonRef, 1, r, s);
                        else support(anchor, refPtr(pos), len, "", 0, r, s);
                    }
                    pos += len;
                } else if (op == BAM_CREF_SKIP) {
                    pos += len;
                } else if (op == BAM_CSOFT_CLIP) {
                    // Clips only move the offset here. They are matched in the next pass, which
                    // needs the indel candidates of all reads to be complete.
                    off += int(len);
                }
            }
        }
    }

    // Depth and soft clips, read by read: a read adds at most 1 to a locus,
    // whatever events it carries there.
    const size_t W = size_t(c - b);
    std::vector<int> depth[2] = {std::vector<int>(W, 0), std::vector<int>(W, 0)};
    // Holds for each locus the number of the last read counted there. Numbers start at 1, so 0
    // means untouched, and nothing needs clearing between reads.
    std::vector<uint32_t> stamp(W, 0);
    uint32_t readNo = 0;
    // addDepth and give capture this variable by reference, so it has to be set for each read
    // before either is called.
    int s = 0;
    auto addDepth = [&](Locus from, Locus to) {
        from = std::max(from, b);
        to = std::min(to, c);
        for (Locus l = from; l < to; ++l)
            if (stamp[l - b] != readNo) {
                stamp[l - b] = readNo;
                ++depth[s][l - b];
            }
    };
    {
        ProfileTimer timer(sclCounter);
        for (const Read* rp : reads) {
            const Read& r = *rp;
            if (r.pos >= local.hi) break;
            ++readNo;
            s = sampleOf(r);
            const Fragment f = fragmentOf(r);
            const uint8_t* quals = r.getQuals();
            if (r.pos < c && r.end + 1 > b) {
                Locus pos = r.pos;
                int off = 0;
                for (int i = 0; i < r.ncigar; ++i) {
                    const int op = bam_cigar_op(r.cigar[i]);
                    const uint32_t len = bam_cigar_oplen(r.cigar[i]);
                    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                        const Locus from = std::max({pos, f.walkBegin, b});
                        const Locus to = std::min({pos + len, f.walkEnd, c});
                        for (Locus l = from; l < to; ++l)
                            if (quals[off + int(l - pos)] >= minBQ) addDepth(l, l + 1);
                        pos += len;
                        off += int(len);
                    } else if (op == BAM_CINS || op == BAM_CDEL) {
                        const Locus anchor = pos - 1;
                        const Locus evEnd = op == BAM_CDEL ? pos + len : pos;
                        // The read counts at the anchor and across the deleted bases: a 3-base
                        // deletion at 101 adds depth to 100 through 103. The anchor counts even
                        // when its own base failed the quality test, because the read supports a
                        // candidate there and the support should not exceed the depth.
                        if (pos > 0 && anchor >= f.walkBegin && anchor < f.walkEnd) addDepth(anchor, evEnd);
                        if (op == BAM_CINS) off += int(len);
                        else pos += len;
                    } else if (op == BAM_CREF_SKIP) {
                        pos += len;
                    } else if (op == BAM_CSOFT_CLIP) {
                        off += int(len);
                    }
                }
            }
            // Clips are examined even when the aligned part misses [b, c), since a leading clip
            // may support a deletion anchored up to one margin before the read. addDepth and give
            // discard whatever falls outside the call's loci.
            int lead, trail;
            softClips(r, lead, trail);
            const char* rb = reinterpret_cast<const char*>(r.getBases());
            // A clip goes to the candidate it explains, else to <NON_REF> at
            // its anchor; support is added by the call that owns the locus.
            auto give = [&](Locus l, Local::Cand* cand) {
                if (l < b || l >= c) return;
                if (!cand) cand = &local.get(l, refPtr(l), 1, &nonRef, 1);
                if (s_.debug >= 10)
                    fprintf(stderr, "Loc %d %s add read support %s/%d\n", int(l), candidateText(cand->c).c_str(),
                            r.qname, (r.flag & 0x80) ? 1 : 0);
                cand->c.supporters.push_back(r.serial);
                cand->keys[s].push_back(readNameKey(r.qname));
                ++cand->count[s];
            };
            if (lead >= s_.minClipLength && r.pos > f.start && r.pos > 0) {
                const Locus anchor = r.pos - 1;
                const size_t cl = size_t(lead);
                const char* clip = rb;
                // The search below goes back one margin from the anchor, so the anchor must lie at
                // least that far inside the local range for every lookup to stay within it.
                if (anchor >= local.lo + margin && anchor < local.hi) {
                    Local::Cand* hit = nullptr;
                    for (Local::Cand& cand : local.of(anchor)) {
                        const std::string& alt = cand.c.alt;
                        // The clip touches the aligned part with its last base, so it must equal
                        // the end of the inserted sequence: clip GTT fits the insertion ACGTT. A
                        // clip longer than the insertion does not match.
                        if (cand.c.ref.empty() && !cand.c.isNonRef() && alt.size() >= cl &&
                            !memcmp(alt.data() + alt.size() - cl, clip, cl)) {
                            hit = &cand;
                            break;
                        }
                    }
                    if (hit) {
                        addDepth(anchor, anchor + 1);
                        give(anchor, hit);
                    } else {
                        Locus hitLocus = 0;
                        // Looks for a deletion that ends exactly where the read begins and whose
                        // preceding reference equals the clip. For a read starting at 110 with a
                        // 20-base clip, a deletion of 100 to 109 is anchored at 99 and the clip
                        // must equal the reference at 80 to 99. The scan goes upward from the far
                        // end, so the longest fitting deletion wins.
                        for (Locus d = sub0(anchor, margin); d < anchor && !hit; ++d) {
                            for (Local::Cand& cand : local.of(d)) {
                                const std::string& ref = cand.c.ref;
                                if (!cand.c.alt.empty() || ref.empty() || d + 1 + ref.size() != r.pos ||
                                    d + 1 < refws_ + cl || memcmp(refPtr(d + 1 - Locus(cl)), clip, cl))
                                    continue;
                                hit = &cand;
                                hitLocus = d;
                                break;
                            }
                        }
                        if (hit) {
                            // The clipped bases count as if aligned in front of the deletion, in
                            // the example 80 to 99, which includes the anchor that receives the
                            // support.
                            addDepth(hitLocus + 1 - Locus(cl), hitLocus + 1);
                            give(hitLocus, hit);
                        } else {
                            addDepth(anchor, anchor + 1);
                            give(anchor, nullptr);
                        }
                    }
                }
            }
            if (trail >= s_.minClipLength && f.end > r.end && r.end > 0) {
                const Locus anchor = r.end - 1;
                const size_t cl = size_t(trail);
                // A trailing clip occupies the last bases of the read, so it is found from the
                // read's length.
                const char* clip = rb + (r.len - trail);
                if (anchor >= local.lo && anchor < local.hi) {
                    Local::Cand* hit = nullptr;
                    Locus depthEnd = anchor + 1;
                    for (Local::Cand& cand : local.of(anchor)) {
                        const std::string& ref = cand.c.ref;
                        const std::string& alt = cand.c.alt;
                        // Mirrored from the leading side: the clip's first base follows the
                        // anchor, so it must equal the beginning of the inserted sequence.
                        if (ref.empty() && !cand.c.isNonRef() && alt.size() >= cl && !memcmp(alt.data(), clip, cl)) {
                            hit = &cand;
                            break;
                        }
                        // For a deletion the clip must continue on the reference behind the
                        // deleted bases. With the anchor at 99, 10 bases deleted and a clip of 20,
                        // it is compared with 110 to 129, and depth is then added from 99 through
                        // 129. The first fitting candidate in candidate order is taken.
                        const Locus after = anchor + 1 + Locus(ref.size());
                        if (alt.empty() && !ref.empty() && after + cl <= refwe_ && !memcmp(refPtr(after), clip, cl)) {
                            hit = &cand;
                            depthEnd = after + Locus(cl);
                            break;
                        }
                    }
                    addDepth(anchor, depthEnd);
                    give(anchor, hit);
                }
            }
        }
    }

    // Statistics, filters and activity of the call's own loci.
    const bool mock = ge_.mockPresent();
    std::vector<double> activity(W, 0.0);
    {
        ProfileTimer timer(filterCounter);
        for (Locus l = b; l < c; ++l) {
            // The range may have been cut to the reference window, and the lookup does not check
            // its argument.
            if (l < local.lo || l >= local.hi) continue;
            std::vector<Local::Cand>& v = local.of(l);
            if (v.empty()) continue;
            double minPv = 1;
            bool pass = false;
            for (Local::Cand& cand : v) {
                GeneEditEvaluator::CandidateInfo& info = cand.c.info;
                for (int k = 0; k < 2; ++k) {
                    info.depth[k] = depth[k][l - b];
                    info.altCnt[k] = cand.count[k];
                    info.readHashes[k].assign(std::move(cand.keys[k]));
                }
                std::sort(cand.c.supporters.begin(), cand.c.supporters.end());
                geneEditTestCandidate(s_, mock, info);
                if (s_.debug >= 2)
                    fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f", int(l), candidateText(cand.c).c_str(),
                            info.depth[0], info.depth[1], info.altCnt[0], info.altCnt[1], info.pvalue);
                if (info.flags == 0) {
                    pass = true;
                    minPv = std::min(minPv, info.pvalue);
                    if (s_.debug >= 2) fprintf(stderr, " update min_pv to %f\n", minPv);
                } else if (s_.debug >= 2) {
                    fprintf(stderr, " filtered by %d\n", int(info.flags));
                }
            }
            // With a mock, the best passing p-value sets the activity: passing candidates at 0.2
            // and 0.01 give 0.99. A p-value left at 0 because the mock shows no support gives 1. A
            // locus where nothing passes gets 0.
            activity[l - b] = mock ? 1 - (pass ? minPv : 1) : (pass ? 1 : 0);
            if (s_.debug >= 2) fprintf(stderr, "Set active loc %d %f by variant\n", int(l) + 1, activity[l - b]);
        }
    }
    {
        ProfileTimer timer(activeCounter);
        if (targets_)
            for (const IntervalList::Target& t : *targets_) {
                if (t.start >= c) break;
                for (Locus l = std::max(t.start, b); l < std::min(t.end, c); ++l) {
                    // Target loci are fully active whatever was found on them. Targets are queued
                    // from the pieces that cover their start, so this also brings targets without
                    // candidates to evaluation.
                    activity[l - b] = 1.0;
                    if (s_.debug >= 2) fprintf(stderr, "Set active loc %d %f by target\n", int(l) + 1, 1.0);
                }
            }
        // The tracker takes activity for consecutive ranges; b is next_ and c becomes the new
        // next_, so no locus is handed over twice.
        tracker_.addProbsAndAdvance(b, c, activity.data());
    }
    {
        ProfileTimer timer(purgeCounter);
        for (Locus l = std::max(b, local.lo); l < std::min(c, local.hi); ++l) {
            std::vector<Local::Cand>& v = local.of(l);
            // A locus already stored is left as it is. The candidates move with their supporters
            // and test results, so local must not be read for these loci afterwards.
            if (v.empty() || candidates.count(l)) continue;
            std::vector<GeneEditCandidate>& out = candidates[l];
            out.reserve(v.size());
            for (Local::Cand& cand : v) out.push_back(std::move(cand.c));
        }
    }
}

void GeneEditEvaluator::Engine::execRegion() {
    static ProfileCounter* counter = getProfileCounter("region");
    ProfileTimer timer(counter);
    unsigned rb = 0, re = 0;
    while (tracker_.nextRegion(&rb, &re, kMinRegion, kMaxRegion)) {
        // A region longer than the maximum is cut up: 1000 to 1450 becomes 1000 to 1200, 1200 to
        // 1400 and 1400 to 1450.
        for (Locus p = rb; p < re; p += kMaxRegion) processPiece(p, std::min<Locus>(p + kMaxRegion, re));
    }
    // The regions still to come start at or after re: candidates this far
    // behind it are no longer needed.
    const Locus m = Locus(s_.readMargin + s_.regionExt);
    if (re > 0) start_ = std::max(start_, sub0(re, m));
}

void GeneEditEvaluator::Engine::processPiece(Locus begin, Locus end) {
    IntervalList::Target piece;
    piece.contig = context.shard.contig;
    piece.start = begin;
    piece.end = end;
    framed(s_.debug, int(start_), piece, "", ' ', [&] { execRegion_saveVariants(piece); });
    // A target belongs to the shard holding its start, so that adjacent
    // shards evaluate it once.
    if (!targets_) return;
    // Pieces can extend into the margins around the shard. Cutting to the shard keeps targets that
    // start there for the neighbour, and skipping those that start before the piece avoids
    // queueing one again that an earlier piece took.
    const Locus from = std::max(begin, shardBegin_), to = std::min(end, shardEnd_);
    for (const IntervalList::Target& t : *targets_) {
        if (t.start >= to) break;
        if (t.start < from) continue;
        IntervalList::Target w = t;
        // The metrics work on a window that ends one past the target's end, and the wait in
        // runPendingTargets uses this longer end too.
        w.end = t.end + 1;
        pending_.push_back(w);
    }
    runPendingTargets(false);
}

void GeneEditEvaluator::Engine::runPendingTargets(bool force) {
    // The metrics read candidates up to and including the window's end, so next_ must have passed
    // it. Only the front is tested: a shorter target behind it waits, which keeps the summaries in
    // target order.
    while (!pending_.empty() && (force || next_ > pending_.front().end)) {
        // Copied because the queue entry is removed before the work starts.
        const IntervalList::Target w = pending_.front();
        pending_.pop_front();
        framed(s_.debug, int(start_), w, w.name.c_str(), 'f', [&] { execRegion_calcMetric(w); });
    }
}

Algo::Result* GeneEditEvaluator::Engine::done() {
    if (next_ < end_ && shardBegin_ < shardEnd_) {
        execLoci(next_, end_);
        next_ = end_;
    }
    // The order is fixed: the last loci go to the tracker, finish closes its input, execRegion
    // takes the remaining regions and may queue targets, and these are then run. They have to be
    // forced because next_ stops at end_: on a contig of 10000 bases a target ending at 10000 has
    // window end 10001, which next_ cannot pass.
    tracker_.finish(end_);
    execRegion();
    runPendingTargets(true);
    // The pointer owns the result until release, so an exception in the base class's done does not
    // leak it; afterwards the caller owns it.
    std::unique_ptr<GeneEditEvaluator::Result> r(new GeneEditEvaluator::Result);
    r->vcf.reset(static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done()));
    r->summaries = std::move(summaries_);
    summaries_.clear();
    candidates.clear();
    return r.release();
}

// pv_ is filled for one site and emptied after its record, so a record written without it gets no
// PV field.
void GeneEditEvaluator::Engine::writeRecord(VariantContext& rec) {
    if (!pv_.empty()) rec.addInfof("PV", "%s", pv_.c_str());
    VariantCallAlgo::Engine::writeRecord(rec);
}

void GeneEditEvaluator::Engine::execRegion_saveVariants(const IntervalList::Target& piece) {
    static ProfileCounter* counter = getProfileCounter("saveVariants");
    ProfileTimer timer(counter);
    // Candidates also exist in the margins around the shard. Limiting the records to the shard's
    // own loci keeps adjacent shards from writing the same site twice.
    const Locus kb = std::max(piece.start, shardBegin_), ke = std::min(piece.end, shardEnd_);
    if (kb >= ke) return;
    auto first = candidates.lower_bound(kb);
    if (first == candidates.end() || first->first >= ke) return;
    const Locus m = Locus(s_.readMargin + s_.regionExt);
    std::list<Read*> reads;
    fetchReads(sub0(piece.start, m), piece.end + m, reads);
    rowOf_.clear();
    uint32_t row = 0;
    // Pairs each read's serial with its place in the list. That place is also the row in the
    // support matrix, and the same list goes to the annotators as pileup, so it must not be
    // reordered or filtered after this.
    for (const Read* r : reads) rowOf_.emplace_back(r->serial, row++);
    std::sort(rowOf_.begin(), rowOf_.end());

    std::vector<const GeneEditCandidate*> recs;
    std::vector<std::string> altText;
    std::vector<Allele> alts;
    for (auto it = first; it != candidates.end() && it->first < ke; ++it) {
        const Locus K = it->first;
        recs.clear();
        // Flagged candidates are written too when debug is on.
        for (const GeneEditCandidate& c : it->second)
            if (c.info.flags == 0 || s_.debug != 0) recs.push_back(&c);
        if (recs.empty()) continue;
        size_t n = 1;
        // All alleles of a site share one REF, long enough for its longest deletion including the
        // anchor base. With reference GAC at the site, deleting AC gives n = 3 and REF GAC; the
        // deletion becomes G, an insertion of TT becomes GTTAC, and a substitution of G by A
        // becomes AAC. The symbolic allele is not extended.
        for (const GeneEditCandidate* c : recs) n = std::max(n, c->ref.size() + (c->alt.empty() ? 1 : 0));
        if (K < refws_ || K + n > refwe_) continue;
        const char* refK = refWindow.data() + (K - refws_);
        altText.clear();
        for (const GeneEditCandidate* c : recs) {
            std::string a;
            if (c->isNonRef()) {
                a = c->alt;
            } else if (c->ref.empty()) {
                a.assign(refK, 1);
                a += c->alt;
                a.append(refK + 1, n - 1);
            } else if (c->alt.empty()) {
                a.assign(refK, 1);
                a.append(refK + 1 + c->ref.size(), n - 1 - c->ref.size());
            } else if (c->ref.size() < n) {
                a = c->alt;
                a.append(refK + c->ref.size(), n - c->ref.size());
            } else {
                a = c->alt;
            }
            altText.push_back(std::move(a));
        }
        alts.clear();
        for (size_t i = 0; i < recs.size(); ++i)
            alts.push_back(recs[i]->isNonRef() ? Allele::NON_REF
                                               : Allele(altText[i].data(), int32_t(altText[i].size())));
        const Allele ref(refK, int32_t(n));
        const size_t A = alts.size() + 1;
        // One row per read and one column per allele, with the reference in column 0, which stays
        // 0. A supporting read gets 1 in column 1 + i, so these are marks of support and not
        // computed likelihoods.
        support_.assign(reads.size() * A, 0.0);
        pv_.clear();
        for (size_t i = 0; i < recs.size(); ++i) {
            for (uint64_t serial : recs[i]->supporters) {
                // Row 0 is the smallest possible, so the search lands on the first pair with this
                // serial. A supporter that is not among the fetched reads is passed over.
                auto hit = std::lower_bound(rowOf_.begin(), rowOf_.end(), std::make_pair(serial, uint32_t(0)));
                if (hit != rowOf_.end() && hit->first == serial) support_[size_t(hit->second) * A + 1 + i] = 1.0;
            }
            char num[32];
            // Values are joined in the order of the ALT alleles, so two candidates give text such
            // as 0.012,0.000.
            snprintf(num, sizeof(num), "%s%.3f", i ? "," : "", recs[i]->info.pvalue);
            pv_ += num;
        }
        AnnotationContext ctx;
        ctx.contig = context.shard.contig;
        ctx.position = int(K);
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = NAN;
        ctx.pileup = &reads;
        ctx.alleleLikelihoods = support_.data();
        ctx.refStart = refws_;
        ctx.refEnd = refwe_;
        ctx.refBases = &refWindow;
        ctx.sampleNames = sampleNames;
        ctx.sampleReadGroupIndex = sampleReadGroupIndex;
        ctx.readGroupSample = readGroupSample;
        ctx.variantType = int(alleleVariantType(ref, alts));
        ctx.header = header;
        // The site must be set up before the annotators add to it. The record is reused, so it is
        // cleared once written.
        ctx.initSite(record);
        for (const auto& a : *annotators) a->annotate(record, ctx);
        writeRecord(record);
        record.clear();
        pv_.clear();
    }
}

void GeneEditEvaluator::Engine::execRegion_calcMetric(const IntervalList::Target& w) {
    std::list<Read*> reads;
    fetchReads(w.start, w.end, reads);
    std::vector<ReadClip> clips;
    clipReads(w.start, w.end, uint8_t(s_.minBaseQual), reads, clips, s_.clipFlags);
    std::vector<ReadKey> keys[2];
    for (const ReadClip& clip : clips) {
        const Read* r = clip.read;
        // Tested on the alignment itself, so a read that comes near the window only through its
        // clips is not counted as covering it.
        if (!(r->pos < w.end && w.start < r->end)) continue;
        const int s = sampleOf(*r);
        if (s == 0 || s == 1) keys[s].push_back(readNameKey(r->qname));
    }
    ReadKeySet region[2];
    // The sets are keyed by read name, so the two mates of a pair stand for one fragment in the
    // tables.
    for (int s = 0; s < 2; ++s) region[s].assign(std::move(keys[s]));
    if (s_.debug >= 2)
        fprintf(stderr, "execRegion_calcMetric %s sample_inregion_rnamehash(%d,%d)\n", w.toString().c_str(),
                int(region[0].size()), int(region[1].size()));

    TargetSummary summary;
    summary.target = w;
    summary.start = w.start;
    summary.end = w.end;
    const bool mock = ge_.mockPresent();
    std::vector<std::unique_ptr<GERegionMetric>> metrics;
    if (!s_.omitTargetMetrics) {
        std::string windowRef;
        for (Locus l = w.start; l < w.end; ++l) windowRef += refAt(l);
        metrics.emplace_back(new GERegionMetric_Mutations(w, ge_.prefix, s_.debug));
        metrics.emplace_back(new GERegionMetric_IndelSize(w, ge_.prefix));
        metrics.emplace_back(new GERegionMetric_Nucleotide(w, ge_.prefix, region, windowRef, mock));
    }
    // Created even when the tables are omitted, because it fills the summary that is returned for
    // the target.
    metrics.emplace_back(
        new GERegionMetric_MutationFreq(w, ge_.prefix, region, &summary, mock, s_.omitTargetMetrics));

    const Locus m = Locus(s_.readMargin + s_.regionExt);
    ReadKeySet edited[2];
    // Starts one margin early because a deletion anchored before the window can reach into it: for
    // a window from 1000, one anchored at 980 with 30 bases covers 981 to 1010. The overlap test
    // on the event span then drops those that stay outside.
    for (auto it = candidates.lower_bound(sub0(w.start, m)); it != candidates.end() && it->first <= w.end; ++it) {
        for (GeneEditCandidate& c : it->second) {
            const GeneEditVariant v = c.variant();
            geneEditEventSpan(v, it->first, c.info);
            if (!(c.info.adjStart < w.end && w.start < c.info.adjEnd)) continue;
            const int cls = geneEditClass(c.info.flags);
            if (s_.debug >= 10) {
                const bool carried = c.info.altCnt[1] > 0.15 * c.info.depth[1];
                const bool fixed = c.info.altCnt[1] > 0.85 * c.info.depth[1];
                fprintf(stderr, "V %d-%d %s (%d,%d) filter %d v_flag %d\n", int(it->first), int(c.info.adjEnd),
                        candidateText(c).c_str(), int(fixed), int(carried), int(c.info.flags), cls);
            }
            if (cls < 0) continue;
            // Only the tables of passing candidates read the edited reads.
            if (cls == 2) {
                geneEditEditedReads(c.info, region, edited);
            } else {
                // The sets are reused from candidate to candidate, so they are emptied to keep the
                // reads of the previous one out.
                edited[0].clear();
                edited[1].clear();
            }
            for (auto& metric : metrics) metric->processVariant(it->first, v, c.info, edited);
        }
    }
    // The metrics point to region and summary, so they are finished and destroyed before the
    // summary is moved away.
    for (auto& metric : metrics) metric->done();
    metrics.clear();
    summaries_.push_back(std::move(summary));
}
