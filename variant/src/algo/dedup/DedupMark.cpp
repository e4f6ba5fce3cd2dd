// Duplicate marking and mate fix-up of one shard.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <tuple>

#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/MateInfo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/demo/LocusStat.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/ParallelSort.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Both changes are worked out on copies of the flags, and the reads themselves stay as they are.
// The insert size is computed from the side of the read with 0x40 and negated for the other: 300
// for one means -300 for its mate. An entry is made only for a read of this shard whose flags or
// size really change, so a read missing from the map needs no fix.
void fixMatePair(MateFixMap& fixes, Read* a, Read* b, Locus regionBegin, Locus shardBegin, Locus shardEnd) {
    Read* f = (b->flag & 0x40) ? b : a;
    Read* s = f == a ? b : a;
    uint16_t ff = f->flag, sf = s->flag;
    sync_mate_flags(&ff, &sf);
    const int32_t r = calc_insert_size(f->tid, f->flag, int32_t(f->pos), int32_t(f->end), s->tid, s->flag,
                                       int32_t(s->pos), int32_t(s->end));
    if ((ff != f->flag || r != f->isize) && belongsToShard(f, regionBegin, shardBegin, shardEnd))
        fixes[f] = MateFlagFix{ff, r};
    if (!(sf == s->flag && s->isize == -r) && belongsToShard(s, regionBegin, shardBegin, shardEnd))
        fixes[s] = MateFlagFix{sf, -r};
}

// The mate is known only through its record, so its synchronised flags are thrown away and just r
// can get an entry. mateEnd must be filled in before the call, as lookupFarMate does.
void fixMateFromInfo(MateFixMap& fixes, Read* r, int32_t mateFlags, int32_t mateEnd, Locus regionBegin,
                     Locus shardBegin, Locus shardEnd) {
    if (!belongsToShard(r, regionBegin, shardBegin, shardEnd)) return;
    uint16_t rf = r->flag, mf = uint16_t(mateFlags);
    sync_mate_flags(&rf, &mf);
    const int32_t i = calc_insert_size(r->tid, r->flag, int32_t(r->pos), int32_t(r->end), r->mtid,
                                       uint32_t(mateFlags) & 0xffff, r->mpos, mateEnd);
    if (rf != r->flag || i != r->isize) fixes[r] = MateFlagFix{rf, i};
}

// Both callers of the pairing step read pairs two entries at a time, mates next to each other, and
// handle what remains in work as reads without a mate at hand.
void collectPairs(const std::vector<Read*>& reads, uint32_t flagMask, std::list<Read*>& work,
                  std::list<Read*>& pairs, int pairMask) {
    work.clear();
    pairs.clear();
    for (Read* r : reads)
        if (!(r->combinedFlag() & flagMask)) work.push_back(r);
    collectMatePairs(work, pairs, pairMask);
}

// (library, 5' position, strand) of the ends of kept pairs.
typedef std::tuple<int, int32_t, int> PairEnd;

// Carries the two arguments of countDuplicateRead through the single void pointer of the consensus
// callback; it only borrows them, so both must outlive the call.
struct DupCounting {
    const std::vector<int>* rgToLibrary;
    DedupCounters* counters;
};

void countDuplicateCallback(void* arg, const Read* r) {
    auto* c = static_cast<DupCounting*>(arg);
    countDuplicateRead(*c->rgToLibrary, *c->counters, r);
}

// Appends to kept the runs of equal entries of v whose reads' unclipped
// span, widened by the family pad, meets [begin, end).
template <class Info, class Equal, class ForReads>
void keepRunsMeeting(const std::vector<Info>& v, Equal equal, ForReads forReads, Locus begin, Locus end,
                     std::vector<Info>& kept) {
    // The entries must be sorted, since a run is found by comparing neighbours. A run is copied
    // whole or not at all, so a family is not split by the shard border. With a pad of 100, reads
    // spanning 1000 to 1200 are kept for a shard starting at 1250, because 1250 < 1300.
    const int64_t pad = DedupImpl::kUmiFamilyPad;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && equal(v[j - 1], v[j])) ++j;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (size_t k = i; k < j; ++k)
            forReads(v[k], [&](const Read* r) {
                lo = std::min<int64_t>(lo, r->unclippedStart());
                hi = std::max<int64_t>(hi, r->unclippedEnd());
            });
        // lo stays above hi when no entry of the run has a read, and such a run is dropped.
        if (lo <= hi && int64_t(begin) < hi + pad && lo - pad < int64_t(end))
            kept.insert(kept.end(), v.begin() + long(i), v.begin() + long(j));
        i = j;
    }
}

// Step 12 of marking in UMI mode: the runs of equal signatures that may
// have a record in the shard go to the consensus as clusters.
void handUmiRuns(const AlgoContext& ctx, UmiContext& umi, std::vector<PairInfo>& pinfo, std::vector<SingleInfo>& sinfo,
                 Locus regionBegin, Locus shardBegin, Locus shardEnd, ReadPtrSet& duplicates,
                 const std::vector<int>& rgToLibrary, DedupCounters& counters,
                 std::deque<std::pair<bam1_t*, const ReadGroup*>>* passThrough) {
    static ProfileCounter* umiCounter = getProfileCounter("umi_model_consensus");
    ProfileTimer t(umiCounter);
    // The wider of the two starts is used for choosing runs, while the consensus receives both
    // borders separately.
    const Locus begin = std::min(regionBegin, shardBegin);
    std::vector<PairInfo> keptPairs;
    std::vector<SingleInfo> keptSingles;
    auto pairReads = [](const PairInfo& p, auto&& f) {
        if (p.read1) f(p.read1);
        if (p.read2) f(p.read2);
    };
    auto singleReads = [](const SingleInfo& s, auto&& f) {
        if (s.read) f(s.read);
    };
    keepRunsMeeting(pinfo, pairInfoEqual, pairReads, begin, shardEnd, keptPairs);
    keepRunsMeeting(sinfo, singleInfoEqual, singleReads, begin, shardEnd, keptSingles);
    PairedReadClusterArray pairedClusters;
    SingleReadClusterArray singleClusters;
    buildReadClusters(keptPairs, keptSingles, pairedClusters, singleClusters);
    std::set<Read*> dups;
    ConsensusOutput local;
    ConsensusOutput& out = passThrough ? *passThrough : local;
    // Duplicates are counted through this callback during the consensus, which is why markDup
    // returns after this step without running its own count.
    DupCounting counting{&rgToLibrary, &counters};
    try {
        umi.consensusRegion(pairedClusters, singleClusters, regionBegin, shardBegin, shardEnd, dups, out,
                            countDuplicateCallback, &counting, ctx.pool);
    } catch (...) {
        // local is filled only when the caller gave no list, and its records are then freed here
        // on both paths. Records in the caller's list remain the caller's to free, even after an
        // exception.
        for (auto& r : local) bam1_destroy(r.first);
        throw;
    }
    for (auto& r : local) bam1_destroy(r.first);
    for (Read* r : dups) duplicates.add(r);
    // The reads were appended unsorted, and lookups by binary search are valid only after sealing.
    duplicates.seal();
}

}  // namespace

bool belongsToShard(const Read* r, Locus regionBegin, Locus shardBegin, Locus shardEnd) {
    // The end is exclusive. With regionBegin 0 and shard [1000, 2000), a read at [950, 1050)
    // belongs, but one at [900, 1000) does not.
    return regionBegin <= r->pos && r->pos < shardEnd && r->end > shardBegin;
}

void throwNotPairs(const Read* a) {
    throw RuntimeError(formatError(ERR_FMT("%s: reads %s are not pairend reads\n"), "Dedup", a->qname ? a->qname : ""));
}

int libraryOfRead(const std::vector<int>& rgToLibrary, const Read* r) {
    // A read with no usable group falls back to library 0, so the counters need at least one row
    // even when no library is known.
    if (!r->rg || r->rg->index < 0 || size_t(r->rg->index) >= rgToLibrary.size()) return 0;
    return rgToLibrary[size_t(r->rg->index)];
}

void countDuplicateRead(const std::vector<int>& rgToLibrary, DedupCounters& counters, const Read* r) {
    std::vector<int64_t>& c = counters[size_t(libraryOfRead(rgToLibrary, r))];
    // The total goes up for every duplicate, and exactly one of the four classes below goes with
    // it. The order of the tests decides overlaps: an unmapped read that is also secondary counts
    // as secondary or supplementary.
    ++c[DC_DUPED];
    if (r->flag & 0x900) {
        ++c[DC_DUPED_SS];
    } else if (r->flag & 0x4) {
        ++c[DC_DUPED_UNMAPPED];
    } else if ((r->flag & 0x9) == 0x1) {
        ++c[DC_DUPED_PAIRED];
    } else {
        ++c[DC_DUPED_UNPAIRED];
        if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++c[DC_DUPED_CHIMERIC_PAIRED];
    }
}

// The result has three states: false for a near mate, true with a record, and true with null for a
// far mate whose record was not found. Callers have to tell the last two apart.
std::pair<MateInfo*, bool> DedupImpl::lookupFarMate(const DedupParams& params, MateInfoByVcf& mateInfo,
                                                    const Read* r) {
    const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
    const int64_t far = int64_t(params.pair_start_dist_thr) - params.pair_start_tol;
    if (!otherContig && std::llabs(int64_t(r->pos) - r->mpos) < far) return {nullptr, false};
    MateInfo* m = mateInfo.getMateInfo(r);
    // A mateEnd of 0 means not yet computed; the result is stored in the record, so later lookups
    // reuse it. A mate at 5000 covering 100 reference bases ends at 5100, and one whose CIGAR
    // covers none is given one base.
    if (m && m->mateEnd == 0) {
        const int32_t len = recordedReferenceLength(m->cigar);
        m->mateEnd = r->mpos + (len ? len : 1);
    }
    return {m, true};
}

// Mates found together in the list are fixed from each other first; the reads left over are then
// fixed from score info records. A read with a near mate that is not in the list, or a far mate
// without a record, gets no entry.
void DedupImpl::fixMate(const DedupParams& params, const AlgoContext&, MateInfoByVcf& mateInfo, Locus regionBegin,
                        Locus shardBegin, Locus shardEnd, const std::vector<Read*>& reads, uint32_t flagMask,
                        MateFixMap& fixes) {
    if (reads.empty()) return;
    static ProfileCounter* fixCounter = getProfileCounter("fixMate");
    static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
    ProfileTimer timer(fixCounter);
    thread_local std::list<Read*> work, pairs;
    {
        ProfileTimer t(pairCounter);
        // Only the lower 16 bits of the mask apply here, so a read excluded by a higher bit of
        // combinedFlag still gets its mate data fixed.
        collectPairs(reads, flagMask & 0xffff, work, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if ((a->flag & 0x40) == (b->flag & 0x40)) throwNotPairs(a);
        fixMatePair(fixes, a, b, regionBegin, shardBegin, shardEnd);
    }
    for (Read* r : work) {
        // fixMateFromInfo makes the same test, but asking here first spares the lookup for reads
        // whose fix would be dropped.
        if (!belongsToShard(r, regionBegin, shardBegin, shardEnd)) continue;
        const auto found = lookupFarMate(params, mateInfo, r);
        if (found.first) fixMateFromInfo(fixes, r, found.first->flags, found.first->mateEnd, regionBegin, shardBegin,
                                         shardEnd);
    }
    work.clear();
    pairs.clear();
}

// Candidates become pair entries, half pairs for far mates, or unpaired reads. Pairs are sorted
// and marked first, because the ends of kept pairs then decide about lone fragments. In UMI mode
// the sorted runs go to the consensus instead, which makes the final choice. Otherwise duplicates
// should come in empty: whatever it already holds is kept and counted with the rest.
void DedupImpl::markDup(const DedupParams& params, const AlgoContext& ctx, MateInfoByVcf& mateInfo,
                        Locus regionBegin, Locus shardBegin, Locus shardEnd, const std::vector<Read*>& reads,
                        uint32_t flagMask, ReadPtrSet& duplicates, const std::vector<int>& rgToLibrary,
                        DedupCounters& counters, int opticalDistance, std::vector<Histogram>& histograms,
                        MateFixMap* mateFixes, UmiContext* umi, std::deque<std::pair<bam1_t*, const ReadGroup*>>* umiPassThrough) {
    if (reads.empty()) return;
    static ProfileCounter* markCounter = getProfileCounter("markDup");
    static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
    ProfileTimer timer(markCounter);
    if (umi && umi->eccModel) {
        thread_local std::list<Read*> all;
        all.assign(reads.begin(), reads.end());
        // The strand-suffix decision is made once, under the model's lock.
        const_cast<BarcodeECCModelBase*>(umi->eccModel)->checkTagFormat(all, "Dedup");
        all.clear();
    }
    // Taken from the first read for the whole list, so all reads must lie on one contig; mates are
    // placed before or after them by comparing with it.
    const int32_t shardTid = reads.front()->tid;
    const bool fixMode = mateFixes != nullptr;
    const bool lenient = fixMode || params.rna || umi;
    const bool clip = params.clip != 0;
    const bool duplexStrand = umi && umi->eccModel && umi->eccModel->suffixed();
    const std::string noTag;
    const std::string& umiTag = umi ? umi->param.umi_tag : noTag;
    const int64_t far = int64_t(params.pair_start_dist_thr) - params.pair_start_tol;
    // The first-of-pair bit of the template's leftmost read, seen from r.
    auto leftmostFirstBit = [](const Read* r, bool rLeftmost) {
        // One read of a pair carries 0x40, so the mate's bit is this one flipped. Both halves of a
        // far pair thus reach the same value: a second read on the right gives 0x40, as does its
        // first read on the left.
        return uint8_t(rLeftmost ? (r->flag & 0x40) : ((r->flag & 0x40) ^ 0x40));
    };

    // Work arrays of the walker thread: they only grow.
    thread_local std::vector<int32_t> ordinalList;
    thread_local std::vector<std::pair<Read*, int32_t>> ordinals;
    thread_local std::list<Read*> cand, pairs;
    thread_local std::vector<Read*> unpaired;
    thread_local std::vector<PairInfo> pinfo;
    thread_local std::vector<SingleInfo> sinfo;
    thread_local std::vector<PairEnd> pairEnds;
    thread_local std::vector<int64_t> optical;

    readOrdinals(reads, ordinalList);
    ordinals.clear();
    for (size_t i = 0; i < reads.size(); ++i) ordinals.emplace_back(reads[i], ordinalList[i]);
    // Sorted by address for lookup only; the ordinals were fixed before, so the result does not
    // depend on where reads lie in memory.
    std::sort(ordinals.begin(), ordinals.end());
    auto ordinalOf = [&](const Read* r) {
        // INT32_MIN sorts before any ordinal, so the search lands on the entry of r itself. A read
        // not in the list gets 0.
        auto it = std::lower_bound(ordinals.begin(), ordinals.end(), std::make_pair(const_cast<Read*>(r), INT32_MIN));
        return it != ordinals.end() && it->first == r ? it->second : 0;
    };

    // UMI mode writes only what the consensus and this list hand over: a read
    // kept out of marking is copied here, so that none is lost.
    auto passThrough = [&](const Read* r) {
        if (!umiPassThrough || !belongsToShard(r, regionBegin, shardBegin, shardEnd)) return;
        bam1_t* b = bam1_init();
        if (!b) throw std::bad_alloc();
        // The record is handed to the list before it is filled, so if toBam throws, the list
        // already holds it for freeing.
        umiPassThrough->emplace_back(b, r->rg);
        r->toBam(b);
        if (umi) umi->readCopies.emplace_back(b, r);
    };

    cand.clear();
    pairs.clear();
    for (Read* r : reads) {
        // Reads outside the shard are not counted, but they still become candidates below, since a
        // read inside may be a duplicate of one outside.
        if (belongsToShard(r, regionBegin, shardBegin, shardEnd)) {
            std::vector<int64_t>& c = counters[size_t(libraryOfRead(rgToLibrary, r))];
            ++c[DC_READS];
            if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++c[DC_CHIMERIC_PAIRED];
            // Each read falls into the first class that fits, so a failed secondary read counts as
            // failed only. The chimeric count above is independent of these classes.
            if (r->flag & 0x200)
                ++c[DC_QCFAIL];
            else if (r->flag & 0x900)
                ++c[DC_SECONDARY_SUPPLEMENTARY];
            else if (r->flag & 0x4)
                ++c[DC_UNMAPPED];
            else if ((r->flag & 0x9) == 0x1)
                ++c[DC_PAIRED];
            else
                ++c[DC_UNPAIRED];
        }
        if (!(r->combinedFlag() & flagMask)) {
            // umiFamilyMargin builds on this limit, so a longer read could belong to a family that
            // a shard does not see whole. N sections are taken off first: 150 aligned bases, 200
            // clipped ones and an N section of 5000 give 5350 - 5000 = 350, which passes.
            if (umi && int64_t(r->unclippedEnd()) - int64_t(r->unclippedStart()) - read_n_length(r) >
                           kUmiMaxReadLength)
                throw RuntimeError(formatError(ERR_FMT("%s: read %s spans more than %d bases with its soft clips "
                                                       "(N sections not counted), more than UMI mode handles\n"),
                                               "Dedup", r->qname ? r->qname : "", kUmiMaxReadLength));
            cand.push_back(r);
        } else {
            passThrough(r);
        }
    }

    if (!params.single_ended) {
        ProfileTimer t(pairCounter);
        collectMatePairs(cand, pairs, lenient ? 0x900 : 0x8);
    }
    if (umi) {
        // Far mates are half pairs whether or not both are at hand, so that
        // every shard cuts a family alike.
        for (auto it = pairs.begin(); it != pairs.end();) {
            Read* a = *it;
            Read* b = *std::next(it);
            const bool otherContig = a->tid >= 0 && b->tid >= 0 && a->tid != b->tid;
            if (otherContig || std::llabs(int64_t(a->pos) - int64_t(b->pos)) >= far) {
                cand.push_back(a);
                cand.push_back(b);
                // The inner erase removes a and returns the place of b, the outer one removes b,
                // and the loop goes on with the next pair.
                it = pairs.erase(pairs.erase(it));
            } else {
                std::advance(it, 2);
            }
        }
    }

    pinfo.clear();
    sinfo.clear();
    unpaired.clear();
    pinfo.reserve(pairs.size() / 2 + cand.size());
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if ((params.rna || umi) && (a->flag & 0x40) == (b->flag & 0x40)) throwNotPairs(a);
        if (fixMode) {
            fixMatePair(*mateFixes, a, b, regionBegin, shardBegin, shardEnd);
            // In UMI mode a pair with an unmapped read stays a pair, as
            // without mate fixing: split, its mapped reads' family would be
            // called without the mates it names.
            const bool ua = a->flag & 0x4, ub = b->flag & 0x4;
            // Without UMIs a pair with both reads unmapped takes no further part in marking. If
            // just one is mapped, that one goes on as a candidate without its mate. Their fixes
            // were recorded above, so nothing is lost by leaving here.
            if (!umi && ua && ub) continue;
            if (!umi && ua != ub) {
                cand.push_back(ua ? b : a);
                continue;
            }
        }
        int p = fivePrimePos(a, clip), q = fivePrimePos(b, clip);
        // Puts the read with the smaller 5' position first, whichever order the pair came in:
        // positions 500 and 300 become pos1 300 and pos2 500. Without the swap, two copies of one
        // pair could get different signatures. The reads and their positions have to be swapped
        // together.
        if (q < p || (umi && (a->flag & 0x4))) {
            std::swap(a, b);
            std::swap(p, q);
        }
        PairInfo pi;
        pi.library = libraryOfRead(rgToLibrary, a);
        pi.pos1 = p;
        pi.pos2 = q;
        pi.read1 = a;
        pi.read2 = b;
        pi.mateContig = a->mtid;
        pi.score = readScore(a) + readScore(b);
        pi.ordinal = ordinalOf(a);
        // Set after the swap, so bit 0 belongs to the read at pos1: forward first and reverse
        // second gives 2.
        pi.orientation = uint8_t(((b->flag & 0x10) ? 2 : 0) | ((a->flag & 0x10) ? 1 : 0));
        if (params.rna) get_pair_n_sections(a, b, pi.nsections);
        if (umi) {
            pi.mappedMask = uint8_t(((a->flag & 0x4) ? 0 : 1) | ((b->flag & 0x4) ? 0 : 2));
            // Records whether the first-placed read is first of pair, which keeps templates read
            // from opposite ends apart. Outside UMI mode mappedMask and strandInfo stay 0 and have
            // no effect on the signature.
            pi.strandInfo = uint8_t(a->flag & 0x40);
            if (duplexStrand) pi.strandInfo = duplexStrandInfo(pi.strandInfo, a, b, umiTag, false);
        }
        pinfo.push_back(std::move(pi));
    }

    for (Read* r : cand) {
        // In fix mode the mate-unmapped bit may itself be out of date, so it is not trusted here;
        // the flags in the mate's record decide further down.
        if (!(r->flag & 0x1) || (!fixMode && (r->flag & 0x8))) {
            unpaired.push_back(r);
            continue;
        }
        if (umi && (r->flag & 0x900)) {
            if (fixMode) {
                if (!(r->flag & 0x4))
                    unpaired.push_back(r);
                else
                    passThrough(r);
                continue;
            }
            // Secondary and supplementary reads group with their like: an
            // unmatched half pair that may be a duplicate.
            const bool rLeft = r->tid < r->mtid || (r->tid == r->mtid && r->pos <= Locus(r->mpos));
            PairInfo pi;
            pi.library = libraryOfRead(rgToLibrary, r);
            pi.mateContig = r->mtid;
            pi.orientation = uint8_t(((r->flag & 0x20) ? 2 : 0) | ((r->flag & 0x10) ? 1 : 0));
            pi.read1 = r;
            pi.pos1 = fivePrimePos(r, clip);
            // Only the mate's start is at hand here, so it stands in the signature in place of a
            // 5' position.
            pi.pos2 = r->mpos;
            pi.score = readScore(r);
            pi.ordinal = ordinalOf(r);
            pi.mappedMask = 3;
            // Shifting by 4 turns 0x100 into 0x10 and 0x800 into 0x80, which fit in the byte
            // without touching 0x40.
            pi.strandInfo = uint8_t(leftmostFirstBit(r, rLeft) | ((r->flag & 0x900) >> 4));
            if (params.rna) merge_read_n_sections(r, pi.nsections);
            // With its mate on an earlier contig the read takes the second place, and positions
            // and orientation bits are exchanged to match: orientation 2 becomes 1. pad enters the
            // signature, so such entries do not group with those that hold read1.
            if (r->mtid >= 0 && r->mtid < shardTid) {
                pi.read1 = nullptr;
                pi.read2 = r;
                pi.pos1 = r->mpos;
                pi.pos2 = fivePrimePos(r, clip);
                pi.orientation = uint8_t(((pi.orientation & 1) << 1) | ((pi.orientation >> 1) & 1));
                pi.ordinal = 0;
                pi.pad = 1;
            }
            pinfo.push_back(std::move(pi));
            continue;
        }
        const auto found = lookupFarMate(params, mateInfo, r);
        if (!found.second) {
            unpaired.push_back(r);
            continue;
        }
        MateInfo* m = found.first;
        if (fixMode) {
            // A far mate without a record leaves nothing to fix from, so a mapped read is treated
            // as unpaired.
            if (!m) {
                if (!(r->flag & 0x4))
                    unpaired.push_back(r);
                else
                    passThrough(r);
                continue;
            }
            fixMateFromInfo(*mateFixes, r, m->flags, m->mateEnd, regionBegin, shardBegin, shardEnd);
            if (r->flag & 0x4) {
                passThrough(r);
                continue;
            }
            // The record shows the mate to be unmapped whatever r's own flags say, so the read is
            // judged as a lone fragment.
            if (m->flags & 0x4) {
                unpaired.push_back(r);
                continue;
            }
        }
        // Single-ended data pairs no reads, far mates neither: whether a far
        // mate's record is at hand depends on the shard layout.
        if (params.single_ended) {
            unpaired.push_back(r);
            continue;
        }
        PairInfo pi;
        pi.library = libraryOfRead(rgToLibrary, r);
        const int p = fivePrimePos(r, clip);
        pi.mateContig = r->mtid;
        pi.orientation = uint8_t(((r->flag & 0x20) ? 2 : 0) | ((r->flag & 0x10) ? 1 : 0));
        pi.read1 = r;
        pi.pos1 = p;
        if (m) {
            // Score info records hold the 5' position with soft clips counted, so it can be used
            // only when clip is on. Otherwise the position is taken from the mate's aligned ends:
            // for a mate at 5000 ending at 5100, reverse gives 5099 and forward 5000.
            const int q = clip ? m->fivePrime : ((r->flag & 0x20) ? m->mateEnd - 1 : r->mpos);
            pi.pos2 = q;
            // The sum is the same from either side of the pair, so the shards holding the two
            // reads rank it alike.
            pi.score = readScore(r) + m->score;
            pi.ordinal = ordinalOf(r);
            if (params.rna) {
                std::vector<std::pair<int, int>> ms;
                get_n_sections(m->cigar.data(), int(m->cigar.size()), r->mpos, ms);
                for (const auto& s : ms) pi.nsections.emplace_back(unsigned(s.first), unsigned(s.second));
                merge_read_n_sections(r, pi.nsections);
            }
            // Brings the entry into the order that the mate's side uses, with the earlier end
            // first, and takes the ordinal of the read in first place from the record. Both sides
            // can then pick the same pair to keep.
            if (r->mtid < shardTid || (r->mtid == shardTid && q < p)) {
                pi.read1 = nullptr;
                pi.read2 = r;
                pi.pos1 = q;
                pi.pos2 = p;
                pi.orientation = uint8_t(((pi.orientation & 1) << 1) | ((pi.orientation >> 1) & 1));
                pi.ordinal = m->ordinal;
            }
            if (umi) pi.mappedMask = 3;
        } else {
            pi.pos2 = 0;
            pi.score = readScore(r);
            // With the mate's 5' position and score unknown, the signature is incomplete. The flag
            // makes pairInfoEqual fail, so the read is not marked through this entry, yet its own
            // end still goes into pairEnds below.
            pi.noDuplicate = 1;
            pi.ordinal = ordinalOf(r);
            if (params.rna) merge_read_n_sections(r, pi.nsections);
            if (r->mtid >= 0 && r->mtid < shardTid) {
                pi.read1 = nullptr;
                pi.read2 = r;
                pi.pos2 = p;
                pi.pos1 = 0;
                pi.orientation = uint8_t(((pi.orientation & 1) << 1) | ((pi.orientation >> 1) & 1));
                pi.ordinal = 0;
            }
        }
        if (umi) {
            pi.strandInfo = leftmostFirstBit(r, pi.read1 != nullptr);
            if (duplexStrand) pi.strandInfo = duplexStrandInfo(pi.strandInfo, pi.read1, pi.read2, umiTag, false);
            // Both halves of a far pair may be at hand: each side is a
            // family of its own.
            if (!pi.read1) pi.pad = 1;
        }
        pinfo.push_back(std::move(pi));
    }

    // Pairs: the last of every run of equal signatures is kept.
    for (PairInfo& pi : pinfo) pi.mateContig -= shardTid;
    // With UMIs the score is ignored and names order the entries of one signature.
    PairInfoCmp pcmp;
    pcmp.byName = params.output_dup_read_name != 0 || umi;
    pcmp.ignoreScore = umi != nullptr;
    parallelSort(ctx.pool, pinfo.begin(), pinfo.end(), pcmp);
    // An entry is marked when its successor is equal, which leaves the last of a run: signatures
    // A, A, A, B give 1, 1, 0, 0. The final entry has no successor and is cleared separately.
    for (size_t i = 0; i + 1 < pinfo.size(); ++i) pinfo[i].duplicate = pairInfoEqual(pinfo[i], pinfo[i + 1]) ? 1 : 0;
    if (!pinfo.empty()) pinfo.back().duplicate = 0;

    optical.assign(counters.size(), 0);
    pairEnds.clear();
    size_t runStart = 0;
    for (size_t i = 0; i < pinfo.size(); ++i) {
        const PairInfo& pi = pinfo[i];
        if (pi.duplicate) {
            if (pi.read1) duplicates.add(pi.read1);
            if (pi.read2) duplicates.add(pi.read2);
            continue;
        }
        // Only the unmarked last entry of a run gets this far, so the run reaches from runStart to
        // i and n counts the kept pair as well.
        const size_t n = i - runStart + 1;
        if (opticalDistance > 0 && n >= 2) {
            const int o = countOpticalDuplicates(&pinfo[runStart], int(n), regionBegin, shardBegin, shardEnd,
                                                 opticalDistance);
            optical[size_t(pi.library)] += o;
            if (o > 0 && size_t(pi.library) < histograms.size()) histograms[size_t(pi.library)].add(double(o));
        }
        // Has to advance for every run, those of one entry included, or the next run would be
        // counted too long.
        runStart = i + 1;
        if (umi) continue;
        // A half pair adds just the end whose read is present. Duplicates add nothing, as the kept
        // pair of their run has the same ends.
        if (pi.read1) pairEnds.emplace_back(pi.library, pi.pos1, pi.orientation & 1);
        if (pi.read2) pairEnds.emplace_back(pi.library, pi.pos2, (pi.orientation >> 1) & 1);
    }
    for (size_t l = 0; l < counters.size(); ++l) counters[l][DC_OPTICAL_DUP] += optical[l];
    std::sort(pairEnds.begin(), pairEnds.end());

    // Unpaired reads: a fragment on the end of a kept pair is a duplicate.
    sinfo.reserve(unpaired.size());
    for (Read* r : unpaired) {
        SingleInfo si;
        si.library = libraryOfRead(rgToLibrary, r);
        setSinglePositions(si, r, params);
        si.strand = (r->flag & 0x10) && (!params.single_ended || params.coord_end5_only) ? 1 : 0;
        const bool mateMapped = r->mtid >= 0 && !(r->flag & 0x8);
        // Applies only to reads without a mapped mate. The search needs pairEnds sorted, and in
        // UMI mode that list is empty, so no read is dropped this way there.
        if (!mateMapped &&
            std::binary_search(pairEnds.begin(), pairEnds.end(), PairEnd(si.library, si.pos, si.strand))) {
            duplicates.add(r);
            continue;
        }
        si.ordinal = ordinalOf(r);
        // Set for any read with a mapped mate, whatever its distance. Being part of strandWord, it
        // keeps such reads in runs apart from lone fragments.
        si.hasFarMate = mateMapped ? 1 : 0;
        si.score = readScore(r);
        si.group = -1;
        si.read = r;
        if (umi) {
            si.mapped = (r->flag & 0x4) ? 0 : 1;
            si.role = uint8_t((r->flag & 0x40) | ((r->flag & 0x900) >> 4));
        }
        if (params.rna) merge_read_n_sections(r, si.nsections);
        sinfo.push_back(std::move(si));
    }
    const bool byName = params.output_dup_read_name != 0 || umi;
    if (params.coord_tol >= 1) {
        groupSinglesWithTolerance(sinfo, byName, umi != nullptr, params.coord_tol, false, ctx.pool);
    } else {
        SingleInfoCmp scmp;
        scmp.byName = byName;
        scmp.ignoreScore = umi != nullptr;
        parallelSort(ctx.pool, sinfo.begin(), sinfo.end(), scmp);
        // A read with a mapped mate that ended up here is not marked on its own position alone.
        for (size_t i = 0; i + 1 < sinfo.size(); ++i)
            sinfo[i].duplicate = !sinfo[i].hasFarMate && singleInfoEqual(sinfo[i], sinfo[i + 1]) ? 1 : 0;
        if (!sinfo.empty()) sinfo.back().duplicate = 0;
    }
    if (umi) {
        // Marks made from the runs above are dropped, because the consensus decides which reads
        // are duplicates. It needs pinfo and sinfo sorted, so this comes after both sorts.
        duplicates.clear();
        handUmiRuns(ctx, *umi, pinfo, sinfo, regionBegin, shardBegin, shardEnd, duplicates, rgToLibrary, counters,
                    umiPassThrough);
        pinfo.clear();
        sinfo.clear();
        cand.clear();
        pairs.clear();
        return;
    }
    for (const SingleInfo& si : sinfo)
        if (si.duplicate) duplicates.add(si.read);
    // Sealing also removes repeated pointers, so it must come before the loop below, which would
    // otherwise count a read twice.
    duplicates.seal();

    for (Read* r : duplicates.items())
        if (belongsToShard(r, regionBegin, shardBegin, shardEnd)) countDuplicateRead(rgToLibrary, counters, r);

    // These arrays outlive the call, so clearing them drops pointers to reads of this shard while
    // the vectors keep their capacity.
    pinfo.clear();
    sinfo.clear();
    cand.clear();
    pairs.clear();
}
