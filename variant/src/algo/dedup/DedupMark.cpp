// Duplicate marking and mate fix-up of one shard.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <tuple>

#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/MateInfo.h"
#include "algo/demo/LocusStat.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/ParallelSort.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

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

void fixMateFromInfo(MateFixMap& fixes, Read* r, int32_t mateFlags, int32_t mateEnd, Locus regionBegin,
                     Locus shardBegin, Locus shardEnd) {
    if (!belongsToShard(r, regionBegin, shardBegin, shardEnd)) return;
    uint16_t rf = r->flag, mf = uint16_t(mateFlags);
    sync_mate_flags(&rf, &mf);
    const int32_t i = calc_insert_size(r->tid, r->flag, int32_t(r->pos), int32_t(r->end), r->mtid,
                                       uint32_t(mateFlags) & 0xffff, r->mpos, mateEnd);
    if (rf != r->flag || i != r->isize) fixes[r] = MateFlagFix{rf, i};
}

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

}  // namespace

bool belongsToShard(const Read* r, Locus regionBegin, Locus shardBegin, Locus shardEnd) {
    return regionBegin <= r->pos && r->pos < shardEnd && r->end > shardBegin;
}

void throwNotPairs(const Read* a) {
    throw RuntimeError(formatError(ERR_FMT("%s: reads %s are not pairend reads\n"), "Dedup", a->qname ? a->qname : ""));
}

int libraryOfRead(const std::vector<int>& rgToLibrary, const Read* r) {
    if (!r->rg || r->rg->index < 0 || size_t(r->rg->index) >= rgToLibrary.size()) return 0;
    return rgToLibrary[size_t(r->rg->index)];
}

void countDuplicateRead(const std::vector<int>& rgToLibrary, DedupCounters& counters, const Read* r) {
    std::vector<int64_t>& c = counters[size_t(libraryOfRead(rgToLibrary, r))];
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

std::pair<MateInfo*, bool> DedupImpl::lookupFarMate(const DedupParams& params, MateInfoByVcf& mateInfo,
                                                    const Read* r) {
    const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
    const int64_t far = int64_t(params.pair_start_dist_thr) - params.pair_start_tol;
    if (!otherContig && std::llabs(int64_t(r->pos) - r->mpos) < far) return {nullptr, false};
    MateInfo* m = mateInfo.getMateInfo(r);
    if (m && m->mateEnd == 0) {
        const int32_t len = recordedReferenceLength(m->cigar);
        m->mateEnd = r->mpos + (len ? len : 1);
    }
    return {m, true};
}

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
        collectPairs(reads, flagMask & 0xffff, work, pairs, 0);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if ((a->flag & 0x40) == (b->flag & 0x40)) throwNotPairs(a);
        fixMatePair(fixes, a, b, regionBegin, shardBegin, shardEnd);
    }
    for (Read* r : work) {
        if (!belongsToShard(r, regionBegin, shardBegin, shardEnd)) continue;
        const auto found = lookupFarMate(params, mateInfo, r);
        if (found.first) fixMateFromInfo(fixes, r, found.first->flags, found.first->mateEnd, regionBegin, shardBegin,
                                         shardEnd);
    }
    work.clear();
    pairs.clear();
}

void DedupImpl::markDup(const DedupParams& params, const AlgoContext& ctx, MateInfoByVcf& mateInfo,
                        Locus regionBegin, Locus shardBegin, Locus shardEnd, const std::vector<Read*>& reads,
                        uint32_t flagMask, ReadPtrSet& duplicates, const std::vector<int>& rgToLibrary,
                        DedupCounters& counters, int opticalDistance, std::vector<Histogram>& histograms,
                        MateFixMap* mateFixes) {
    if (reads.empty()) return;
    static ProfileCounter* markCounter = getProfileCounter("markDup");
    static ProfileCounter* pairCounter = getProfileCounter("find_pairEnds");
    ProfileTimer timer(markCounter);
    const int32_t shardTid = reads.front()->tid;
    const bool fixMode = mateFixes != nullptr;
    const bool lenient = fixMode || params.rna;
    const bool clip = params.clip != 0;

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
    std::sort(ordinals.begin(), ordinals.end());
    auto ordinalOf = [&](const Read* r) {
        auto it = std::lower_bound(ordinals.begin(), ordinals.end(), std::make_pair(const_cast<Read*>(r), INT32_MIN));
        return it != ordinals.end() && it->first == r ? it->second : 0;
    };

    cand.clear();
    pairs.clear();
    for (Read* r : reads) {
        if (belongsToShard(r, regionBegin, shardBegin, shardEnd)) {
            std::vector<int64_t>& c = counters[size_t(libraryOfRead(rgToLibrary, r))];
            ++c[DC_READS];
            if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++c[DC_CHIMERIC_PAIRED];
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
        if (!(r->combinedFlag() & flagMask)) cand.push_back(r);
    }

    if (!params.single_ended) {
        ProfileTimer t(pairCounter);
        collectMatePairs(cand, pairs, lenient ? 0x900 : 0x8);
    }

    pinfo.clear();
    sinfo.clear();
    unpaired.clear();
    pinfo.reserve(pairs.size() / 2 + cand.size());
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if (params.rna && (a->flag & 0x40) == (b->flag & 0x40)) throwNotPairs(a);
        if (fixMode) {
            fixMatePair(*mateFixes, a, b, regionBegin, shardBegin, shardEnd);
            const bool ua = a->flag & 0x4, ub = b->flag & 0x4;
            if (ua && ub) continue;
            if (ua != ub) {
                cand.push_back(ua ? b : a);
                continue;
            }
        }
        int p = fivePrimePos(a, clip), q = fivePrimePos(b, clip);
        if (q < p) {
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
        pi.orientation = uint8_t(((b->flag & 0x10) ? 2 : 0) | ((a->flag & 0x10) ? 1 : 0));
        if (params.rna) get_pair_n_sections(a, b, pi.nsections);
        pinfo.push_back(std::move(pi));
    }

    for (Read* r : cand) {
        if (!(r->flag & 0x1) || (!fixMode && (r->flag & 0x8))) {
            unpaired.push_back(r);
            continue;
        }
        const auto found = lookupFarMate(params, mateInfo, r);
        if (!found.second) {
            unpaired.push_back(r);
            continue;
        }
        MateInfo* m = found.first;
        if (fixMode) {
            if (!m) {
                if (!(r->flag & 0x4)) unpaired.push_back(r);
                continue;
            }
            fixMateFromInfo(*mateFixes, r, m->flags, m->mateEnd, regionBegin, shardBegin, shardEnd);
            if (r->flag & 0x4) continue;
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
            const int q = clip ? m->fivePrime : ((r->flag & 0x20) ? m->mateEnd - 1 : r->mpos);
            pi.pos2 = q;
            pi.score = readScore(r) + m->score;
            pi.ordinal = ordinalOf(r);
            if (params.rna) {
                std::vector<std::pair<int, int>> ms;
                get_n_sections(m->cigar.data(), int(m->cigar.size()), r->mpos, ms);
                for (const auto& s : ms) pi.nsections.emplace_back(unsigned(s.first), unsigned(s.second));
                merge_read_n_sections(r, pi.nsections);
            }
            if (r->mtid < shardTid || (r->mtid == shardTid && q < p)) {
                pi.read1 = nullptr;
                pi.read2 = r;
                pi.pos1 = q;
                pi.pos2 = p;
                pi.orientation = uint8_t(((pi.orientation & 1) << 1) | ((pi.orientation >> 1) & 1));
                pi.ordinal = m->ordinal;
            }
        } else {
            pi.pos2 = 0;
            pi.score = readScore(r);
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
        pinfo.push_back(std::move(pi));
    }

    // Pairs: the last of every run of equal signatures is kept.
    for (PairInfo& pi : pinfo) pi.mateContig -= shardTid;
    PairInfoCmp pcmp;
    pcmp.byName = params.output_dup_read_name != 0;
    pcmp.ignoreScore = false;
    parallelSort(ctx.pool, pinfo.begin(), pinfo.end(), pcmp);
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
        const size_t n = i - runStart + 1;
        if (opticalDistance > 0 && n >= 2) {
            const int o = countOpticalDuplicates(&pinfo[runStart], int(n), regionBegin, shardBegin, shardEnd,
                                                 opticalDistance);
            optical[size_t(pi.library)] += o;
            if (o > 0 && size_t(pi.library) < histograms.size()) histograms[size_t(pi.library)].add(double(o));
        }
        runStart = i + 1;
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
        if (!mateMapped &&
            std::binary_search(pairEnds.begin(), pairEnds.end(), PairEnd(si.library, si.pos, si.strand))) {
            duplicates.add(r);
            continue;
        }
        si.ordinal = ordinalOf(r);
        si.hasFarMate = mateMapped ? 1 : 0;
        si.score = readScore(r);
        si.group = -1;
        si.read = r;
        if (params.rna) merge_read_n_sections(r, si.nsections);
        sinfo.push_back(std::move(si));
    }
    const bool byName = params.output_dup_read_name != 0;
    if (params.coord_tol >= 1) {
        groupSinglesWithTolerance(sinfo, byName, false, params.coord_tol, false, ctx.pool);
    } else {
        SingleInfoCmp scmp;
        scmp.byName = byName;
        parallelSort(ctx.pool, sinfo.begin(), sinfo.end(), scmp);
        for (size_t i = 0; i + 1 < sinfo.size(); ++i)
            sinfo[i].duplicate = !sinfo[i].hasFarMate && singleInfoEqual(sinfo[i], sinfo[i + 1]) ? 1 : 0;
        if (!sinfo.empty()) sinfo.back().duplicate = 0;
    }
    for (const SingleInfo& si : sinfo)
        if (si.duplicate) duplicates.add(si.read);
    duplicates.seal();

    for (Read* r : duplicates.items())
        if (belongsToShard(r, regionBegin, shardBegin, shardEnd)) countDuplicateRead(rgToLibrary, counters, r);

    pinfo.clear();
    sinfo.clear();
    cand.clear();
    pairs.clear();
}
