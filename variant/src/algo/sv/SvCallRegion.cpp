// The calling engine's routes: a group called as one region or candidate
// by candidate, the region caller that widens a window to quiet flanks and
// builds at most two consensus haplotypes from the reads crossing it, and
// the callers of single candidates seeded by their supporting reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/sv/SvCaller.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

bool deletionLike(const SVCandidate& c) { return c.is_split && oneContigOpposite(c); }

[[noreturn]] void unsupportedBnd() {
    fputs("Not support bnd yet!\n", stderr);
    throw RuntimeError(formatError(ERR_FMT("LongReadSV: Not support bnd yet!\n")));
}

// Times a scope: the timer lives until the enclosing block ends, so the braces around the steps
// below bound what each counter measures.
struct Timer {
    explicit Timer(const char* name) : timer(getProfileCounter(name)) {}
    ProfileTimer timer;
};

// The result is cut to what fetch delivered, and is empty without a handle, for an empty range or
// after a failed fetch. Callers therefore take the window's end from its size.
std::vector<uint8_t> fetchReference(FAHandle* ref, const char* contig, Locus start, Locus end) {
    std::vector<uint8_t> bases(end > start ? size_t(end - start) : 0);
    if (!ref || bases.empty()) return bases;
    const int got = ref->fetch(contig, uint32_t(start), uint32_t(end), reinterpret_cast<char*>(bases.data()));
    bases.resize(size_t(std::max(0, got)));
    return bases;
}

void printClusters(const std::vector<SvConsensusCluster>& clusters, size_t unsupported, bool newline) {
    fprintf(stderr, "Selected %d clusters : \n", int(clusters.size()));
    for (size_t i = 0; i < clusters.size(); ++i)
        fprintf(stderr, "cluster %d surpporting reads %d consensus=%s \n", int(i), int(clusters[i].second.size()),
                clusters[i].first.c_str());
    fprintf(stderr, newline ? "unsupporting reads : %d \n" : "unsupporting reads : %d ", int(unsupported));
}

}  // namespace

// Scores how disturbed each base of [sPad, ePad) is: 1 for each indel event nearby, 10 for each
// read that breaks off with a long clip. widenToQuietFlanks then looks for the lowest scores.
std::vector<int> svLocusStatus(const std::vector<const Read*>& reads, Locus sPad, Locus ePad, Locus start, Locus end,
                               int minSvSize) {
    std::vector<int> status(ePad > sPad ? size_t(ePad - sPad) : 0, 0);
    auto add = [&](int64_t from, int64_t to, int v) {
        // Cutting to the padded window keeps the index in range; a range that ends up reversed
        // adds nothing.
        from = std::max<int64_t>(from, sPad);
        to = std::min<int64_t>(to, ePad);
        for (int64_t x = from; x < to; ++x) status[size_t(x - sPad)] += v;
    };
    Read::AlignEvent ev;
    for (const Read* r : reads) {
        // Events as the walk over the padded window reports them (cut at
        // its edges).
        r->beginAlign(ev, sPad, ePad, Read::INS | Read::DEL);
        while (r->nextAlign(ev)) {
            // Indels of 5 or more bases count, on the reference or the read side, with 100 bases
            // around them: a deletion from 5000 to 5050 adds 1 over 4900 to 5149.
            if (ev.eloc - ev.sloc > 4 || ev.eoff - ev.soff > 4)
                add(int64_t(ev.sloc) - 100, int64_t(ev.eloc) + 100, 1);
        }
        int hl = 0, ht = 0, sl = 0, st = 0;
        r->getHardClips(hl, ht);
        r->getSoftClips(sl, st);
        // A read that starts inside the padded window with a long leading clip marks the bases
        // from 100 before its start up to the region: pos 5200 and start 5600 add 10 over 5100 to
        // 5599. The next line mirrors this for reads that end early.
        if (sPad < r->pos && hl + sl >= minSvSize) add(int64_t(r->pos) - 100, start, 10);
        if (r->end < ePad && ht + st >= minSvSize) add(end, int64_t(r->end) + 100, 10);
    }
    return status;
}

// Moves each window end outward to the nearest base with the lowest score of its flank, so that
// the edges fall where few reads have indels or clips. Scores 0 0 1 3 3 with sExt on the last one
// move it three bases left. minH and minT return those lowest scores.
void widenToQuietFlanks(const std::vector<int>& status, Locus sPad, Locus ePad, Locus start, Locus end,
                        int64_t& sExt, int64_t& eExt, int& minH, int& minT) {
    // Both ends stay inside the padded window.
    auto at = [&](int64_t x) { return status[size_t(x - sPad)]; };
    sExt = std::max<int64_t>(std::max<int64_t>(0, int64_t(start) - 100), sPad);
    // eExt is used as an index, hence ePad - 1, and it is never left before sExt.
    eExt = std::max<int64_t>(std::min<int64_t>(int64_t(end) + 100, int64_t(ePad) - 1), sExt);
    if (status.empty()) {
        minH = minT = 0;
        return;
    }
    minH = at(sExt);
    minT = at(eExt);
    // The minimum covers sExt itself, so the walk outward has a base to stop at.
    for (int64_t x = sPad; x <= sExt; ++x) minH = std::min(minH, at(x));
    for (int64_t x = eExt; x < int64_t(ePad); ++x) minT = std::min(minT, at(x));
    while (sExt > int64_t(sPad) && at(sExt) > minH) --sExt;
    while (eExt + 1 < int64_t(ePad) && at(eExt) > minT) ++eExt;
}

// Keeps the two clusters with the most windows and hands the windows of the others to unsupported.
// Sizes 4, 9, 9, 2 keep the second and third and move 6 windows. The stable sort leaves ties in
// cluster order.
void selectTwoClusters(std::vector<SvConsensusCluster>& clusters, std::vector<AlignedClip>& unsupported) {
    if (clusters.size() < 2) return;
    std::vector<size_t> order(clusters.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return clusters[a].second.size() > clusters[b].second.size(); });
    std::vector<SvConsensusCluster> keep;
    keep.push_back(std::move(clusters[order[0]]));
    keep.push_back(std::move(clusters[order[1]]));
    for (size_t i = 0; i < clusters.size(); ++i) {
        if (i == order[0] || i == order[1]) continue;
        for (AlignedClip& c : clusters[i].second) unsupported.push_back(std::move(c));
    }
    clusters.swap(keep);
}

// Derives two windows around a candidate, one padded by pad and one by outer. For an indel at 1000
// with size 300, pad_support 200 and pad_non_support 1000, pad gives 800 to 1200; outer is
// min(1000, 300 + 200) = 500 and gives 500 to 1500.
SvCandidateWindows candidateWindows(const SVCandidate& c, bool longDel, const LongReadSV::Param& p) {
    SvCandidateWindows w;
    int64_t lo, hi;
    if (longDel) {
        lo = *std::min_element(c.bnd_pos, c.bnd_pos + 4);
        hi = *std::max_element(c.bnd_pos, c.bnd_pos + 4);
        w.pad = 5 * int64_t(p.pad_support);
        w.size = svSpan(c) - c.len;
    } else {
        int s = 0;
        c.svType(&s, p.max_sv_size);
        w.size = s;
        lo = std::min(c.bnd_pos[0], c.bnd_pos[1]);
        hi = std::max(c.bnd_pos[2], c.bnd_pos[3]);
        w.pad = p.pad_support;
    }
    w.sExt = std::max<int64_t>(0, lo - w.pad);
    w.eExt = hi + w.pad;
    // A negative size or a small pad_non_support makes outer smaller than pad, so the second
    // window can lie inside the first.
    w.outer = std::min<int64_t>(p.pad_non_support, w.size + w.pad);
    w.sExt2 = std::max<int64_t>(0, lo - w.outer);
    w.eExt2 = hi + w.outer;
    return w;
}

// Index of the segment of middle length, the upper one for an even count: lengths 90, 50, 70, 60
// give index 2. Equal lengths are ordered by index, which makes the choice repeatable. An empty
// list also gives 0, so callers must check for that first.
size_t medianLengthSegment(const std::vector<AlignedClip>& segments) {
    std::vector<size_t> order(segments.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto lengthOf = [&](size_t i) { return segments[i].rc.eoff - segments[i].rc.soff; };
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return lengthOf(a) != lengthOf(b) ? lengthOf(a) < lengthOf(b) : a < b; });
    return order.empty() ? 0 : order[order.size() / 2];
}

// Calls one group of candidates. Several indels are tried together as one region and may fall back
// to separate calls; the remaining candidates are called one by one. Each batch of results is
// stamped with the group's cid and its own rid.
void SvCaller::Engine::callCluster(int cid, const SvCallGroup& group, std::deque<SVCalledCandidate>& out) {
    const LongReadSV::Param& p = owner_.param;
    if (p.debug)
        fprintf(stderr, "Call sv cluster %d (%d) begin, peakmem=%d:\n", cid, int(group.size()), svPeakMegabytes());
    if (p.debug > 1)
        for (const SVCalledCandidate* c : group) printCandidate(stderr, owner_.contigs, *c);
    std::vector<SVCalledCandidate*> indels, others;
    for (SVCalledCandidate* c : group) {
        const bool indel = !c->is_split || (deletionLike(*c) && svSpan(*c) < std::max<int64_t>(p.max_sv_size, c->len));
        (indel ? indels : others).push_back(c);
    }
    std::deque<SVCalledCandidate> calls, got;
    auto stamp = [&](int rid) {
        for (SVCalledCandidate& r : got) {
            r.cid = cid;
            r.rid = rid;
            calls.push_back(std::move(r));
        }
        got.clear();
    };
    int count = 0;
    if (indels.size() == 1) {
        callSingleCanidate(*indels[0], got);
        stamp(0);
        count = 1;
    } else if (indels.size() > 1) {
        const SVCalledCandidate& first = *indels[0];
        // The region spans the boundary positions of all the indels: 1000 to 1050 and 1200 to 1300
        // give 1000 to 1300.
        int64_t start = first.bnds[0].pos, end = first.bnds[0].pos;
        for (const SVCalledCandidate* c : indels) {
            start = std::min<int64_t>({start, c->bnd_pos[0], c->bnd_pos[1]});
            end = std::max<int64_t>({end, c->bnd_pos[2], c->bnd_pos[3]});
        }
        const int r = callRegionBases(first.bnds[0].tid, Locus(std::max<int64_t>(start, 0)),
                                      Locus(std::max<int64_t>(end, 0)), got);
        // 0 keeps the region's calls. 1 means the region was skipped for its span, depth or
        // overlap, and its indels are not tried singly. 2 means it could not be called, and each
        // indel gets its own try.
        if (r == 0) {
            stamp(0);
            count = 1;
        } else if (r == 1) {
            got.clear();
            count = 0;
        } else {
            got.clear();
            for (SVCalledCandidate* c : indels) {
                callSingleCanidate(*c, got);
                stamp(count++);
            }
        }
    }
    // Numbering goes on from the indels, so each batch in the group has its own rid.
    for (SVCalledCandidate* c : others) {
        callSingleCanidate(*c, got);
        stamp(count++);
    }
    releaseMainReads();
    if (p.debug) fprintf(stderr, "Call sv cluster %d (%d) end, peakmem=%d:\n", cid, int(group.size()), svPeakMegabytes());
    // out changes only here, so an exception from a call above leaves it as it was.
    for (SVCalledCandidate& r : calls) out.push_back(std::move(r));
}

// Routes one candidate to the long deletion, region or seeded consensus caller and passes on its
// code: 0 done, possibly without calls, 1 skipped, 2 not callable. With call_mode 0 it throws for
// split candidates that are not deletion-like and for deletions of max_call_span or more.
int SvCaller::Engine::callSingleCanidate(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    const LongReadSV::Param& p = owner_.param;
    out.clear();
    const int64_t span = svSpan(c), ins = c.len;
    // The span must reach both limits: with long_sv_span 5000 and an inserted length of 6000, a
    // span of 5500 is not long.
    const bool longDel = deletionLike(c) && span >= std::max<int64_t>(p.long_sv_span, ins);
    if (p.call_mode != 0) {
        if (longDel && span < p.max_call_span) return callLongDelByConsensus(c, out);
        return callCandidateBasesByConsensus(c, out);
    }
    if (c.is_split) {
        if (!deletionLike(c)) unsupportedBnd();
        if (longDel) {
            if (span < p.max_call_span) return callLongDelByConsensus(c, out);
            unsupportedBnd();
        }
    }
    // The reference span decides whether the region caller goes first: positions 1000, 1010, 1080,
    // 1090 give 80 for both pairs, above a min_sv_size of 50. Where the boundaries nearly
    // coincide, as for an insertion, it is passed over unless indel_ignore_bnd is set.
    if (p.indel_ignore_bnd ||
        p.min_sv_size < std::max(c.bnd_pos[2] - c.bnd_pos[0], c.bnd_pos[3] - c.bnd_pos[1])) {
        const int r = callRegionBases(c.bnds[0].tid, Locus(std::max(0, std::min(c.bnd_pos[0], c.bnd_pos[1]))),
                                      Locus(std::max(0, c.bnd_pos[3])), out);
        if (r == 0 || r == 1) return r;
        out.clear();
    }
    // The seeded caller does not look at last_loc, so it is not used while overlap with the last
    // window is being limited.
    if (p.last_loc_overlap >= 0) return 2;
    return callCandidateBasesByConsensus(c, out);
}

// Widens the region, clusters the read windows crossing it, settles on at most two consensuses and
// passes them to callFromConsensus. Returns 0 when this ran, even without a result, 1 when the
// region is skipped, and 2 when the cache, the contig or enough windows are lacking.
int SvCaller::Engine::callRegionBases(int contig, Locus start, Locus end, std::deque<SVCalledCandidate>& out) {
    Timer whole("callRegionBases");
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug;
    out.clear();
    const char* contigName = owner_.contigs.name(contig);
    if (debug) fprintf(stderr, "Call region %s:%d-%d , peakmem=%d\n", contigName, int(start), int(end), svPeakMegabytes());
    if (end < start || int64_t(end) - int64_t(start) > p.max_call_span) return 1;
    if (!cache_) return 2;

    const Locus sPad = start > Locus(p.region_padding) ? start - Locus(p.region_padding) : 0;
    const Locus ePad = end + Locus(p.region_padding);
    std::list<Read*> fetched;
    {
        Timer t("callRegionBases_advance");
        if (!cache_->setContig(contigName)) return 2;
        cache_->advance(sPad, ePad);
        cache_->fetch(sPad, ePad, p.read_flag_mask, fetched);
    }
    std::vector<const Read*> kept;
    for (const Read* r : fetched)
        if (int(r->mapq) >= p.min_map_qual) kept.push_back(r);
    // Counts the reads of the whole padded window that pass the mapping quality cut, so max_depth
    // limits that number and not the depth at one base.
    const int depth = int(kept.size());

    const std::vector<int> status = svLocusStatus(kept, sPad, ePad, start, end, p.min_sv_size);
    if (debug > 1) {
        fprintf(stderr, "locus_status %d-%d: ", int(sPad), int(ePad));
        for (int v : status) fprintf(stderr, " %d", v);
        fputc('\n', stderr);
    }
    // The code is 1 because callCluster would answer 2 by calling each indel of the crowded region
    // singly.
    if (depth > p.max_depth) {
        if (debug > 1) fprintf(stderr, "skip due to high depth %d\n", depth);
        return 1;
    }

    int64_t sExt = 0, eExt = 0;
    int minH = 0, minT = 0;
    widenToQuietFlanks(status, sPad, ePad, start, end, sExt, eExt, minH, minT);
    if (debug > 1)
        fprintf(stderr, "s_padding=%d e_padding=%d min_h=%d min_t=%d s_ext=%d e_ext=%d\n", int(sPad), int(ePad), minH,
                minT, int(sExt), int(eExt));

    if (p.last_loc_overlap >= 0) {
        if (int64_t(last_loc) >= eExt) {
            if (debug > 1) fprintf(stderr, "skip due to e_ext(%d) <= last_loc(%d)\n", int(eExt), int(last_loc));
            return 1;
        }
        // The window may reach back at most last_loc_overlap bases into the last one: last_loc
        // 8000, overlap 100 and a window of 7500 to 9000 give 7900 to 9000. The check above
        // ensures last_loc < eExt, so the window does not become empty.
        if (sExt + p.last_loc_overlap < int64_t(last_loc)) {
            sExt = int64_t(last_loc) - p.last_loc_overlap;
            if (debug > 1) fprintf(stderr, "adjust s_ext to last_loc(%d)\n", int(sExt));
        }
    }

    std::list<Read*> reads;
    std::map<std::string, ReadSvClip> dangling;
    std::vector<AlignedClip> clips;
    getReadClips(cache_, Locus(sExt), Locus(eExt), false, {}, Locus(sExt), Locus(eExt), reads, dangling, clips);
    if (debug > 1) {
        fprintf(stderr, "Read clips matched SV : mem=%d\n", svPeakMegabytes());
        for (const AlignedClip& c : clips)
            fprintf(stderr, "%s len=%d Off:%d-%d\n", c.rc.read->qname, c.rc.read->len, c.rc.soff, c.rc.eoff);
    }
    // Too few windows give 2, which lets callers try another route.
    if (clips.empty() || int(clips.size()) < p.min_dp) return 2;

    std::vector<SvConsensusCluster> clusters;
    {
        Timer t("callRegionBases_cluster");
        if (p.group_mode == 0)
            clusterConsensus(clips, clusters, p, debug > 1, alignPool());
        else
            clusterConsensusByDist(int(eExt - sExt), clips, clusters, p, debug > 1);
    }
    // Mode 0 refines in explicit rounds, mode 2 through alignAndUpdateConsensus, and other modes
    // keep the consensus that clustering gave.
    if (p.group_mode == 0) {
        Timer t("callRegionBases_consensus");
        for (size_t i = 0; i < clusters.size(); ++i) {
            if (debug > 1) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), svPeakMegabytes());
            // The debug text shows every round.
            refineConsensus(clusters[i].first, 5, debug <= 1, [&](int r) {
                if (debug > 1) fprintf(stderr, "align/update consensus iter %d mem=%d\n", r, svPeakMegabytes());
                {
                    Timer a("alignToConsensus");
                    alignAllToConsensus(clusters[i].first, clusters[i].second, debug > 1, false, alignPool());
                }
                return updateConsensus(clusters[i], clusters[i].second, debug > 1, &owner_.contigs);
            });
        }
    } else if (p.group_mode == 2) {
        Timer t("callRegionBases_consensus");
        for (size_t i = 0; i < clusters.size(); ++i) {
            if (debug > 1) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), svPeakMegabytes());
            alignAndUpdateConsensus(clusters[i], p, alignPool());
        }
    }

    std::vector<AlignedClip> unsupported;
    // Selection comes before matching, so dangling reads are offered to the kept clusters alone.
    if (clusters.size() >= 2) {
        Timer t("callRegionBases_select");
        selectTwoClusters(clusters, unsupported);
    }
    {
        Timer t("callRegionBases_matchextra");
        if (p.group_mode != 0)
            matchDanglingReadsByKmer(dangling, clusters, unsupported);
        else
            matchDanglingReadsByAlignment(dangling, clusters, unsupported);
    }
    if (debug > 1) printClusters(clusters, unsupported.size(), false);
    {
        Timer t("callRegionBases_call");
        // The end passed on is sExt plus the bases delivered, so window and sequence agree in
        // length even after a short fetch.
        const std::vector<uint8_t> ref = fetchReference(this->ref(), contigName, Locus(sExt), Locus(eExt));
        callFromConsensus(contig, Locus(sExt), Locus(sExt + int64_t(ref.size())), ref, reads, clusters, unsupported,
                          true, false, false, out);
    }
    // Skipped and failed regions return earlier and leave the mark as it was for the next overlap
    // check.
    last_loc = Locus(eExt);
    return 0;
}

// Null tells callers to work on their own thread; a pool with a single worker counts as none.
thread_coop* SvCaller::Engine::alignPool() const {
    return owner_.pool && owner_.pool->workerCount() > 1 ? owner_.pool : nullptr;
}

// Aligns a window of each dangling clip to every cluster and adds it to the cluster it matches, if
// that is exactly one. Otherwise the window cut for the first cluster goes to unsupported,
// provided it lies inside the read; if not, the clip is dropped.
void SvCaller::Engine::matchDanglingReadsByAlignment(const std::map<std::string, ReadSvClip>& clips,
                                                     std::vector<SvConsensusCluster>& clusters,
                                                     std::vector<AlignedClip>& unsupported) {
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug;
    if (clusters.empty()) return;
    int longest = 0;
    for (const SvConsensusCluster& c : clusters) longest = std::max(longest, int(c.first.size()));
    // A dangling clip's window for each cluster, aligned when it lies in the
    // read.
    struct Trial {
        const ReadSvClip* clip;
        DanglingEnd end;
        // windows and inside run parallel to clusters. Each pair of trial and cluster has its own
        // window, so the pool can align them independently.
        std::vector<AlignedClip> windows;
        std::vector<char> inside;
    };
    auto align = [&](Trial& t, size_t i) {
        if (t.inside[i]) alignToConsensus(clusters[i].first, t.windows[i], debug > 1, false, &p);
    };
    // alignNow: each window is aligned as it is cut (the serial order).
    auto prepare = [&](const ReadSvClip& clip, Trial& t, bool alignNow) {
        t.clip = &clip;
        if (!danglingEnd(clip, clusters, longest, false, t.end)) return false;
        const Read* R = t.end.read;
        R->getBases();  // decoded on this thread: its windows may be aligned on several
        for (size_t i = 0; i < clusters.size(); ++i) {
            const int h = int(clusters[i].first.size());
            AlignedClip w = danglingWindow(R, t.end.p, t.end.headOnly, t.end.opposite, h);
            // A window reaching past the read has no bases to align: offsets 8500 to 9200 in a
            // read of 9000 are outside.
            const bool inside = w.rc.soff >= 0 && w.rc.eoff <= R->len && w.rc.soff < w.rc.eoff;
            if (debug > 1) {
                const std::pair<const char*, int> s = inside ? w.getSeq() : std::pair<const char*, int>(nullptr, 0);
                fprintf(stderr, "H%d hap_len=%d rev:%c off_r(%d, %d) \n", int(i), h, t.end.opposite ? 't' : 'f',
                        w.rc.soff, w.rc.eoff);
                fprintf(stderr, "alt_seq %d : %s\n", s.second,
                        s.first ? std::string(s.first, size_t(s.second)).c_str() : "NULL");
            }
            t.windows.push_back(std::move(w));
            t.inside.push_back(inside);
            if (alignNow) align(t, i);
        }
        return true;
    };
    auto place = [&](Trial& t) {
        std::vector<int> matched;
        for (size_t i = 0; i < clusters.size(); ++i) {
            const AlignedClip& w = t.windows[i];
            if (t.inside[i] && clipMatchesSpan(w, w.anchor_end - w.anchor_start, p)) matched.push_back(int(i));
        }
        if (debug > 1) {
            fprintf(stderr, "Test %s-only clips ", t.end.headOnly ? "left" : "right");
            t.clip->print(stderr);
            fprintf(stderr, " matched %d clusters : ", int(matched.size()));
            for (int m : matched) fprintf(stderr, " %d", m);
            fputc('\n', stderr);
        }
        // A clip that fits several clusters cannot tell them apart, so it counts for none of them.
        if (matched.size() == 1)
            clusters[size_t(matched[0])].second.push_back(std::move(t.windows[size_t(matched[0])]));
        else if (t.inside[0])
            unsupported.push_back(std::move(t.windows[0]));
    };
    thread_coop* pool = alignPool();
    // place adds windows but leaves the consensus texts alone, so placing clip by clip here gives
    // the same clusters as placing them all after the pool has finished.
    if (debug > 1 || !pool) {
        // One clip at a time keeps the debug text in its order.
        for (const auto& entry : clips) {
            Trial t;
            if (prepare(entry.second, t, true)) place(t);
        }
        return;
    }
    // Windows are cut on this thread (a clip may fetch its primary record
    // through the engine's cache), aligned as pool tasks, placed in order.
    std::vector<Trial> trials;
    for (const auto& entry : clips) {
        trials.emplace_back();
        if (!prepare(entry.second, trials.back(), false)) trials.pop_back();
    }
    const size_t n = clusters.size();
    // One task per window: index k is trial k / n and cluster k % n, so with 2 clusters k = 5 is
    // the second window of trial 2. n is not 0, as empty clusters returned at the top.
    coop_for_blocks(pool, trials.size() * n, 1, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) align(trials[k / n], k % n);
    });
    for (Trial& t : trials) place(t);
}

int SvCaller::Engine::callLongDelByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    Timer whole("callLongDelByConsensus");
    const LongReadSV::Param& p = owner_.param;
    out.clear();
    if (p.debug > 1) {
        fputs("callLongDelByConsensus ", stderr);
        printCandidate(stderr, owner_.contigs, c, false);
        fprintf(stderr, ", peakmem=%d\n", svPeakMegabytes());
    }
    const int64_t span = svSpan(c);
    // Repeats the route's conditions; a candidate outside them yields 0 and an empty out.
    if (!deletionLike(c) || span < std::max<int64_t>(p.long_sv_span, c.len) || span >= p.max_call_span) return 0;
    return callByConsensus(c, true, out);
}

int SvCaller::Engine::callCandidateBasesByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    Timer whole("callCandidateBasesByConsensus");
    const LongReadSV::Param& p = owner_.param;
    out.clear();
    if (p.debug > 1) {
        fputs("callCandidateBasesByConsensus ", stderr);
        printCandidate(stderr, owner_.contigs, c, false);
        fprintf(stderr, ", peakmem=%d\n", svPeakMegabytes());
    }
    return callByConsensus(c, false, out);
}

// Calls one candidate from two clusters: its supporting reads, and the other reads, whose text is
// the reference for a long deletion. Returns 2 when the cache, the contig or enough windows are
// lacking and otherwise 0, even without calls. The two wrappers clear out beforehand.
int SvCaller::Engine::callByConsensus(SVCalledCandidate& c, bool longDel, std::deque<SVCalledCandidate>& out) {
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug;
    const SvCandidateWindows win = candidateWindows(c, longDel, p);
    const int64_t pad = win.pad, outer = win.outer, size = win.size;
    const int64_t sExt = win.sExt, eExt = win.eExt, sExt2 = win.sExt2, eExt2 = win.eExt2;
    const char* contigName = owner_.contigs.name(c.bnds[0].tid);
    const char* prefix = longDel ? "callLongDelByConsensus" : "callBasesByConsensus";
    const std::string tConsensus = std::string(prefix) + "_consensus", tMatch = std::string(prefix) + "_matchextra",
                      tCall = std::string(prefix) + "_call";
    if (debug > 1) {
        fprintf(stderr,
                "pad_support %d,  pad_non_support %d, s_ext %d e_ext %d ref_ext_len %d, s_ext2 %d e_ext2 %d\n",
                int(pad), int(outer), int(sExt), int(eExt), int(eExt - sExt), int(sExt2), int(eExt2));
        fprintf(stderr, "candidate.read_svlen %d :\n", int(c.reads.size()));
    }

    // Supporting reads by their distance from the candidate's size.
    std::map<std::string, int> support;
    int64_t minDist = std::abs(size) * 10;
    std::string best;
    for (const auto& [name, v] : c.reads) {
        const int diff = std::abs(int(v[3] - size));
        // The distance is kept by read name because it serves twice: to tell supporting reads from
        // others and to choose the seed. A length of 480 against a size of 500 gives 20.
        support[std::string(name)] = diff;
        if (diff < minDist) {
            minDist = diff;
            best = std::string(name);
        }
        if (debug > 1) fprintf(stderr, "%.*s svlen %d diff %d\n", int(name.size()), name.data(), v[3], diff);
    }
    if (debug > 1) fprintf(stderr, "Best match rname %s, min_dist %d\n", best.c_str(), int(minDist));

    if (!cache_) return 2;
    std::list<Read*> reads;
    std::map<std::string, ReadSvClip> dangling;
    std::vector<AlignedClip> segments;
    {
        Timer t(longDel ? "callLongDelByConsensus_advance" : "callBasesByConsensus_advance");
        if (!cache_->setContig(contigName)) return 2;
        // Neither window is sure to contain the other, so the cache is advanced over both.
        cache_->advance(Locus(std::min(sExt, sExt2)), Locus(std::max(eExt, eExt2)));
    }
    getReadClips(cache_, Locus(sExt), Locus(eExt), true, support, Locus(sExt2), Locus(eExt2), reads, dangling,
                 segments);
    if (segments.empty() || int(segments.size()) < p.min_dp) return 2;

    std::vector<SvConsensusCluster> clusters(2);
    std::vector<int> diffs;
    for (AlignedClip& s : segments) {
        const auto it = support.find(s.rc.read->qname);
        if (it != support.end()) {
            // diffs stays parallel to clusters[0].second, so that seed can index both.
            diffs.push_back(it->second);
            clusters[0].second.push_back(std::move(s));
        } else {
            clusters[1].second.push_back(std::move(s));
        }
    }
    if (debug > 1)
        fprintf(stderr, "cluster_acs has (%d,%d) reads\n", int(clusters[0].second.size()),
                int(clusters[1].second.size()));
    // Without a supporting window there is no seed. This counts as done, without calls, and
    // last_loc keeps its value.
    if (clusters[0].second.empty()) return 0;
    size_t seed = 0;
    for (size_t i = 1; i < diffs.size(); ++i)
        if (diffs[i] < diffs[seed]) seed = i;
    {
        const std::pair<const char*, int> s = clusters[0].second[seed].getSeq();
        clusters[0].first.assign(s.first ? s.first : "", s.first ? size_t(s.second) : 0);
        if (debug > 1)
            fprintf(stderr, "Best supporting for cluster_acs[0] %s diff %d\n", clusters[0].second[seed].rc.read->qname,
                    diffs[seed]);
    }
    // The other reads start from their window of middle length, so one unusually long or short
    // read does not set the text. A long deletion gets the reference for this cluster below.
    if (!longDel && !clusters[1].second.empty()) {
        AlignedClip& m = clusters[1].second[medianLengthSegment(clusters[1].second)];
        const std::pair<const char*, int> s = m.getSeq();
        clusters[1].first.assign(s.first ? s.first : "", s.first ? size_t(s.second) : 0);
        if (debug > 1)
            fprintf(stderr, "Best supporting for cluster_acs[1] %s length %d diff %d\n", m.rc.read->qname,
                    s.second, int(s.second - (eExt - sExt)));
    }
    {
        Timer t(tConsensus.c_str());
        // A long deletion's second cluster is to be the reference unchanged, so only the first is
        // refined.
        for (size_t i = 0; i < (longDel ? 1 : clusters.size()); ++i) {
            if (clusters[i].second.empty()) continue;
            if (debug > 1) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", int(i), svPeakMegabytes());
            alignAndUpdateConsensus(clusters[i], p, alignPool());
            if (!longDel && owner_.caseFile) {
                fprintf(owner_.caseFile, ">%s:%d_%d:%d\n", contigName, int(sExt), int(eExt), int(i));
                for (AlignedClip& s : clusters[i].second) {
                    const std::pair<const char*, int> b = s.getSeq();
                    fprintf(owner_.caseFile, "%.*s\n", b.first ? b.second : 0, b.first ? b.first : "");
                }
                fprintf(owner_.caseFile, "%s\n", clusters[i].first.c_str());
            }
        }
    }
    std::vector<uint8_t> ref;
    {
        Timer t(longDel ? "callLongDelByConsensus_select" : "callRegionBases_select");
        ref = fetchReference(this->ref(), contigName, Locus(sExt), Locus(eExt));
        // Assigned after refinement, the text stays identical to the reference, and
        // callFromConsensus takes this cluster's windows for haplotype 0. An indel's empty second
        // cluster is removed, or its empty text would pass as a haplotype.
        if (longDel)
            clusters[1].first.assign(reinterpret_cast<const char*>(ref.data()), ref.size());
        else if (clusters[1].second.empty())
            clusters.pop_back();
    }
    std::vector<AlignedClip> unsupported;
    {
        Timer t(tMatch.c_str());
        matchDanglingReadsByKmer(dangling, clusters, unsupported);
    }
    if (debug > 1) printClusters(clusters, unsupported.size(), longDel);
    {
        Timer t(tCall.c_str());
        // An indel asks for combining and base checks. A long deletion turns both off and has its
        // depths weighted, with unflagged windows counted half.
        callFromConsensus(c.bnds[0].tid, Locus(sExt), Locus(sExt + int64_t(ref.size())), ref, reads, clusters,
                          unsupported, !longDel, longDel, longDel, out);
    }
    // The overlap check in callRegionBases starts from the last window called, whichever route
    // called it.
    last_loc = Locus(eExt);
    return 0;
}
