// Consensus of the paired-read clusters of a region: per UMI group of pairs,
// the mates merged into one fragment when they overlap and agree, else one
// record per mate (or per strand and mate in duplex mode), with mate fields
// repaired; the group's reads written as duplicates.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiConsensusImpl.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/consensus/UmiNSectionConsensus.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/umi/consensus/UmiPairRealign.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "base/ParallelSort.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

using namespace umiconsensus;

namespace {

// Gives null both for a null read and for a read that is not a BAMRead; callers use that as their
// test.
const BAMRead* asBam(const Read* r) { return dynamic_cast<const BAMRead*>(r); }

// Insertions and deletions of a read keyed by (type, reference position).
typedef std::map<std::pair<int, int64_t>, int> IndelSet;

// Called twice by pairIndelsAgree: the first mate's indels go into a set through add, then the
// second mate's are struck out through remove. ok turns false at any indel that finds no equal
// partner and is never set back to true.
void collectIndels(const Read* a, int64_t lo, int64_t hi, bool clipAtLo, bool clipAtHi, IndelSet* add,
                   IndelSet* remove, bool& ok) {
    int64_t ref = a->pos;
    for (int i = 0; i < a->ncigar; ++i) {
        const int op = int(a->cigar[i] & 0xf);
        const int64_t len = a->cigar[i] >> 4;
        if (op == BAM_CINS) {
            // An insertion has no reference length, so one exactly at an edge of the overlap is
            // ambiguous. It counts there only if the caller says the other mate is clipped at that
            // edge. With an overlap of 100-150, an insertion at 100 needs clipAtLo, one at 101
            // does not.
            const bool inside = (ref > lo && ref < hi) || (ref == lo && clipAtLo) || (ref == hi && clipAtHi);
            if (inside) {
                if (add) (*add)[{0, ref}] = int(len);
                if (remove) {
                    auto it = remove->find({0, ref});
                    if (it == remove->end() || it->second != int(len))
                        ok = false;
                    else
                        remove->erase(it);
                }
            }
        } else if (op == BAM_CDEL) {
            // A deletion counts as soon as it touches the overlap, even if it starts before it:
            // with lo 100, one at 95 of length 10 ends at 105 and is taken.
            if (ref < hi && ref + len > lo) {
                if (add) (*add)[{1, ref}] = int(len);
                if (remove) {
                    auto it = remove->find({1, ref});
                    if (it == remove->end() || it->second != int(len))
                        ok = false;
                    else
                        remove->erase(it);
                }
            }
            ref += len;
        } else if (bam_cigar_consumes_ref(op)) {
            ref += len;
        }
    }
}

// One spliced read in any pair is enough; pairOverlapDecision then leaves out projection and
// realignment for the whole group.
bool hasNInGroup(const std::vector<ReadPair>& pairs) {
    for (const auto& p : pairs)
        if ((p.first && has_n_cigar(p.first)) || (p.second && has_n_cigar(p.second))) return true;
    return false;
}

// Spliced mates are one fragment only where neither aligns inside the
// other's N section.
bool matesShareSections(Read* a, Read* b) {
    if (!has_n_cigar(a) && !has_n_cigar(b)) return true;
    // A per-thread scratch list; assign replaces its contents at each call.
    thread_local ReadArray two;
    two.assign({a, b});
    return reads_agree_on_n_sections(two);
}

// Pairs that lack a mate or do not overlap count as agreeing, so a result below the number of
// pairs means a real conflict in some overlap.
int agreeingPairs(const std::vector<ReadPair>& pairs) {
    int s = 0;
    for (const auto& p : pairs)
        if (pairIndelsAgree(p.first, p.second)) ++s;
    return s;
}

// Aligner state reused from record to record. scoring points into this object's own matrix, so the
// object must not be copied or moved; realignConsensusRecord keeps it on the heap, one per thread.
struct Realigner {
    SMITHWATERMAN::SWPairwiseAlignment clip{SMITHWATERMAN::OVERHANG_CLIP};
    SMITHWATERMAN::SWPairwiseAlignment local{SMITHWATERMAN::OVERHANG_LOCAL};
    SMITHWATERMAN::Parameters scoring{2, -8, -12, -2};
    int32_t matrix[25];
    Cigar cigars[2];
    std::string bases;
    Realigner() {
        // Index 4 stands for a symbol outside the alphabet: it scores -2 against A, C, G or T,
        // whose mismatches among themselves score -8. Equal indices score 2, because that test
        // comes first.
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j)
                matrix[i * 5 + j] = i == j ? 2 : (i == 4 || j == 4) ? -2 : -8;
        scoring.w_matrix = matrix;
        scoring.setAlphabet("ACGT");
    }
};

// Insertions at the ends become clips; a deletion beside an end clip goes.
int64_t tidyEnds(Cigar& c) {
    // Bases by which the alignment's start moves right. The caller has to add it to the offset, or
    // the record would sit too far left.
    int64_t shift = 0;
    if (c.empty()) return 0;
    // This comes before the deletion checks so that a new clip can expose a deletion: 5I3D90M
    // becomes 5S3D90M, then 5S90M with a shift of 3.
    if (Cigar::getOp(c.front()) == BAM_CINS) c.front() = Cigar::make(Cigar::getLength(c.front()), BAM_CSOFT_CLIP);
    if (Cigar::getOp(c.back()) == BAM_CINS) c.back() = Cigar::make(Cigar::getLength(c.back()), BAM_CSOFT_CLIP);
    if (c.size() >= 3 && Cigar::getOp(c[0]) == BAM_CSOFT_CLIP && Cigar::getOp(c[1]) == BAM_CDEL) {
        shift = Cigar::getLength(c[1]);
        c.erase(c.begin() + 1);
    }
    // Dropping a deletion at the far end changes the record's end but not its start, so the shift
    // stays as it is.
    if (c.size() >= 3 && Cigar::getOp(c.back()) == BAM_CSOFT_CLIP && Cigar::getOp(c[c.size() - 2]) == BAM_CDEL)
        c.erase(c.end() - 2);
    return shift;
}

// Bases aligned to reference bases, whether matching or not; insertions and clips do not count.
// realignConsensusRecord ranks its two alignments by this.
int alignedBases(const Cigar& c) {
    int n = 0;
    for (uint32_t w : c) {
        const uint32_t op = Cigar::getOp(w);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) n += int(Cigar::getLength(w));
    }
    return n;
}

// Whether every deletion of the merged record is shown by a read of the
// pairs, and its ends agree with the range.
bool realignedRecordSupported(const bam1_t* b, const int64_t range[2], const std::vector<ReadPair>& pairs) {
    int lead = 0, trail = 0;
    bam_soft_clip_lengths(*b, &lead, &trail, nullptr, nullptr);
    const int64_t pos = b->core.pos;
    const int64_t end = bam1_ref_end(b, bam1_cigar(b));
    // The range covers the fragment with its clipped ends, so the clips are added back: with a
    // range from 100 and 5 leading clipped bases the record must start at 105. The far end is
    // checked the same way.
    if (pos != range[0] + lead || range[1] != end + trail) return false;
    int64_t ref = pos;
    const uint32_t* cig = bam1_cigar(b);
    for (uint32_t i = 0; i < b->core.n_cigar_op; ++i) {
        const int op = int(cig[i] & 0xf);
        const int64_t len = cig[i] >> 4;
        if (op == BAM_CDEL) {
            // The deletion must appear in a read at the same start with the same length; an
            // overlapping or shifted one does not count. Insertions are not checked.
            bool shown = false;
            for (const auto& p : pairs) {
                for (const Read* r : {p.first, p.second}) {
                    if (!r || shown) continue;
                    int64_t rr = r->pos;
                    for (int k = 0; k < r->ncigar && !shown; ++k) {
                        const int o = int(r->cigar[k] & 0xf);
                        const int64_t l = r->cigar[k] >> 4;
                        // Compared before the position advances, because a deletion is identified
                        // by its first deleted base.
                        if (o == BAM_CDEL && rr == ref && l == len) shown = true;
                        if (bam_cigar_consumes_ref(o)) rr += l;
                    }
                }
                if (shown) break;
            }
            if (!shown) return false;
        }
        if (bam_cigar_consumes_ref(op)) ref += len;
    }
    return true;
}

}  // namespace

// Whether two mates show the same insertions and deletions where they overlap. A missing mate or
// an empty overlap counts as agreement, since nothing contradicts.
bool pairIndelsAgree(const Read* first, const Read* second) {
    if (!first || !second) return true;
    const Read* A = first;
    const Read* B = second;
    // Puts the forward mate first when the two come in the other order; with equal strands the
    // order is kept.
    if (!(second->flag & 0x10) && (first->flag & 0x10)) std::swap(A, B);
    const int64_t lo = std::max<int64_t>(A->pos, B->pos), hi = std::min<int64_t>(A->end, B->end);
    if (lo >= hi) return true;
    // A mate without a record contributes no indels.
    int aLead = 0, aTrail = 0, bLead = 0, bTrail = 0;
    A->getSoftClips(aLead, aTrail);
    B->getSoftClips(bLead, bTrail);
    IndelSet fromA;
    bool ok = true;
    // The edge flags come from the other mate: if B starts at lo with clipped bases, an insertion
    // of A at lo may be hidden in that clip, so it is collected and B has to show it too.
    if (asBam(A))
        collectIndels(A, lo, hi, lo == int64_t(B->pos) && bLead > 0, hi == int64_t(B->end) && bTrail > 0, &fromA,
                      nullptr, ok);
    if (asBam(B))
        collectIndels(B, lo, hi, lo == int64_t(A->pos) && aLead > 0, hi == int64_t(A->end) && aTrail > 0, nullptr,
                      &fromA, ok);
    // Two ways to fail: B has an indel that A lacks or that differs in length (ok is false), or A
    // has one that B never matched (the set is not empty).
    return ok && fromA.empty();
}

// Aligns a consensus record's bases to the reference again and replaces its CIGAR, position and
// bin. The window is first cut to the reference bases held by the context; if nothing is left, the
// record stays unchanged.
void realignConsensusRecord(const UmiContext& ctx, bam1_t* b, int64_t windowStart, int64_t windowEnd) {
    const int64_t start = std::max<int64_t>(windowStart, ctx.refStart);
    const int64_t end = std::min<int64_t>(windowEnd, ctx.refEnd);
    // The aligner needs bases on both sides.
    if (start >= end || b->core.l_seq <= 0) return;
    thread_local std::unique_ptr<Realigner> state;
    if (!state) state.reset(new Realigner);
    Realigner& s = *state;
    s.bases.resize(size_t(b->core.l_seq));
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), &s.bases[0], false);
    // refBases begins at refStart, so a genome position is turned into an index by subtracting it.
    const char* ref = ctx.refBases.data() + (start - ctx.refStart);
    const int refLen = int(end - start);
    // Starting bestAligned at -1 makes the first alignment win even with 0 aligned bases, so best
    // is a valid index after the loop.
    int best = -1, bestAligned = -1, offsets[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        s.cigars[t].clear();
        SMITHWATERMAN::SWPairwiseAlignmentResult res(&s.cigars[t]);
        (t == 0 ? s.clip : s.local).align(res, ref, refLen, s.bases.data(), b->core.l_seq, s.scoring);
        // The offset is corrected for a deletion that tidyEnds removed from the front.
        offsets[t] = res.alignment_offset + int(tidyEnds(s.cigars[t]));
        const int aligned = alignedBases(s.cigars[t]);
        // Strictly more is needed, so the clipping alignment is kept on a tie.
        if (aligned > bestAligned) {
            best = t;
            bestAligned = aligned;
        }
        // The local alignment is skipped when the first one places at least 85% of the bases: for
        // 150 bases that is 127.5, so 128 aligned bases are enough and 127 are not.
        if (t == 0 && aligned > 0 && aligned >= 0.85 * b->core.l_seq) break;
    }
    const Cigar& c = s.cigars[best];
    if (c.empty() || offsets[best] < 0) return;
    if (bam1_set_cigar(b, c.data(), int(c.size())) < 0) throw std::bad_alloc();
    // The position must be set before the end is computed, and the bin after both, since it is
    // derived from them.
    b->core.pos = int32_t(start + offsets[best]);
    const int32_t e = bam1_ref_end(b, bam1_cigar(b));
    b->core.bin = uint16_t(bam_reg2bin(b->core.pos, e));
}

// Appends the consensus of one group taken as a single strand. With a caller it yields a merged
// record or one per mate; without one, the first pair's reads are written as they are and noted as
// representatives. A nonzero forceSeparate forbids merging.
void UmiContext::consensusPairGroup(const UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                                    std::set<Read*>* representatives, ConsensusStat& stat, int forceSeparate) const {
    // The caller may pass a deque that already holds records; the tagging and the count below
    // touch those added from here on.
    const size_t before = records.size();
    if (g.pairs.empty()) return;
    bool overlapped = false;
    if (consensusCaller) {
        // One overlapping pair is enough to try the whole group as one fragment.
        for (const auto& p : g.pairs)
            if (p.first && p.second && reads_overlap(p.first, p.second, true)) overlapped = true;
        bool merge = overlapped && !forceSeparate;
        thread_local ReadArray lists[2];
        // Reads merge by reference, so calling it again after merge has changed deals the mates
        // out anew: all reads in the first list when merging, else one list per mate.
        auto fill = [&]() {
            lists[0].clear();
            lists[1].clear();
            for (const auto& p : g.pairs) {
                if (p.first) lists[0].push_back(p.first);
                if (p.second) lists[merge ? 0 : 1].push_back(p.second);
            }
        };
        fill();
        const std::pair<long int, long int> range(long(g.range[0]), long(g.range[1]));
        // Spliced mates are one fragment only where neither aligns inside the
        // other's N section; else they stay a pair, each mate's record from
        // its own reads' sections.
        bool spliced = false, apart = false;
        for (const Read* r : lists[0]) spliced = spliced || has_n_cigar(r);
        if (merge && spliced && !reads_agree_on_n_sections(lists[0])) {
            merge = false;
            apart = true;
            fill();
        }
        // The limit is evaluated again at each pass, so the loop grows to two lists once merge is
        // cleared inside it.
        for (int k = 0; k < (merge ? 1 : 2); ++k) {
            if (lists[k].empty()) continue;
            // A mate kept apart may reach past the fragment range (one mate
            // inside the other's section): its range is its reads' span.
            std::pair<long int, long int> own = range;
            // The range can only widen here, since own starts as the group's range. A read at 500
            // with 10 leading clipped bases moves the start to 490 if the range began later.
            if (apart)
                for (const Read* r : lists[k]) {
                    int lead = 0, trail = 0;
                    r->getSoftClips(lead, trail);
                    own.first = std::min<long int>(own.first, long(r->pos) - lead);
                    own.second = std::max<long int>(own.second, long(r->end) + trail);
                }
            if (consensus_with_Nsections(consensusCaller, rnaConsensusCaller, name, own, lists[k], records, stat))
                continue;
            if (merge && spliced) {
                // The mates' segments did not join: one record per mate.
                merge = false;
                apart = true;
                fill();
                // The loop's increment brings k to 0, so both mates start over. It happens at most
                // once, because merge is false from now on.
                k = -1;
                continue;
            }
            const int64_t region[2] = {int64_t(own.first), int64_t(own.second)};
            consensusCaller->consensusGroup(name, region, lists[k], nullptr, records, stat, nullptr);
        }
        // A group counts as overlapped only if its mates really came out as one record; one that
        // was split, or gave none, goes to the other count.
        if (overlapped && records.size() == before + 1)
            stat.simplexOverlappedGroups += 1;
        else
            stat.simplexNonOverlappedGroups += 1;
    } else {
        // The first pair stands for the group, so the order set in consensusPairs decides which
        // reads are kept.
        for (Read* r : {g.pairs[0].first, g.pairs[0].second}) {
            if (!r) continue;
            if (representatives) representatives->insert(r);
            records.push_back(readToRecord(r));
        }
        stat.simplexNonOverlappedGroups += 1;
    }
    const std::string n = std::to_string(g.pairs.size());
    for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, n);
}

// Sorts the pairs by strand, makes a consensus per strand and, where the two line up, one duplex
// record for each mate. Returns the number of strands used, 1 or 2; a group handed to the simplex
// path returns 1.
int UmiContext::consensusPairDuplex(const UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                                    ConsensusStat& stat, int forceSeparate) const {
    const size_t before = records.size();
    UmiPairGroup cls[2];
    bool anyClass2 = false, overlapped = false, apart = false;
    for (const auto& p : g.pairs) {
        const BAMRead* tagged = asBam(p.first ? p.first : p.second);
        int c = tagged ? strandClass(tagged, param.umi_tag) : -1;
        if (c == 2) {
            // Class 2 does not tell the strand, so the first mate's read-one flag (0x40) does:
            // strand 0 if set, strand 1 if clear or if that mate is missing.
            anyClass2 = true;
            c = (p.first && (p.first->flag & 0x40)) ? 0 : 1;
        }
        // Only 0 and 1 are strands: such a group takes the simplex consensus.
        if (c != 0 && c != 1) {
            // The whole group is handed over, including pairs already sorted; no record or count
            // has been added up to this point, so nothing has to be undone.
            consensusPairGroup(g, name, records, nullptr, stat, forceSeparate);
            return 1;
        }
        if (p.first && p.second && reads_overlap(p.first, p.second, true)) overlapped = true;
        if (p.first && p.second && !matesShareSections(p.first, p.second)) apart = true;
        cls[c].pairs.push_back(p);
    }
    // One pair with mates in each other's skipped section keeps all mates of the group separate,
    // whatever the other pairs show.
    if (apart) overlapped = false;
    if (anyClass2) stat.duplexHist[3] += 1;
    const std::string base = anyClass2 ? name + "-D2" : name;
    const std::string sizes = std::to_string(cls[0].pairs.size()) + "," + std::to_string(cls[1].pairs.size());
    int result;
    if (cls[0].pairs.empty() || cls[1].pairs.empty()) {
        const int c = cls[0].pairs.empty() ? 1 : 0;
        cls[c].range[0] = g.range[0];
        cls[c].range[1] = g.range[1];
        consensusPairGroup(cls[c], base + "-D" + std::to_string(c), records, nullptr, stat, forceSeparate);
        // Replaces the plain count that consensusPairGroup wrote with both strand sizes, such as
        // 3,0 for three pairs on strand 0 alone.
        for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, sizes);
        result = 1;
    } else {
        if (forceSeparate) overlapped = false;
        thread_local std::vector<StrandLikelihoods> strands[2];
        int counts[2];
        for (int c = 0; c < 2; ++c) {
            const size_t at = records.size();
            // No likelihoods of an earlier group stand in for a mate that
            // yields no record.
            strands[c].clear();
            counts[c] = consensusCaller->consensusPairs(base + "-D" + std::to_string(c), g.range, cls[c].pairs,
                                                        overlapped ? 1 : 0, records, stat, &strands[c]);
            const std::string sz = std::to_string(cls[c].pairs.size());
            // Each strand's records carry that strand's own size. If the strands cannot be
            // combined below, these records remain as the group's output.
            for (size_t i = at; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, sz);
        }
        // The duplex pairs strand records k and c0 + k: only when both strands
        // gave the records of every mate (one merged, or one per mate), each
        // with its likelihoods, so that both stand for the same mate.
        const int c0 = counts[0];
        // With mates apart, each strand gives 2 records, so 4 in all: 0 and 1 are the mates of
        // strand 0, 2 and 3 those of strand 1, and mate k pairs records k and 2 + k.
        const int want = overlapped && !envSwitches().skipOverlapConsensus ? 1 : 2;
        bool fit = c0 == want && counts[1] == c0 && records.size() == before + size_t(2 * c0) &&
                   int(strands[0].size()) >= c0 && int(strands[1].size()) >= c0;
        // Four likelihoods are needed per base: a record of 150 bases must come with 600 values.
        for (int c = 0; c < 2 && fit; ++c)
            for (int k = 0; k < c0 && fit; ++k)
                fit = strands[c][size_t(k)].base.size() ==
                      4 * size_t(records[before + size_t(c * c0 + k)]->core.l_seq);
        if (fit) {
            // The duplex models are applied before the likelihoods serve as priors for the duplex
            // consensus.
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < c0; ++k)
                    applyDuplexModels(duplexBaseModel, duplexIndelModel, strands[c][size_t(k)]);
            std::vector<std::unique_ptr<BAMRead>> strandReads;
            // The reads are built from the strand records before those are destroyed; they become
            // the input of the duplex caller, whose records take the freed places.
            for (size_t i = before; i < records.size(); ++i) strandReads.emplace_back(new BAMRead(records[i], nullptr, 0));
            while (records.size() > before) {
                bam1_destroy(records.back());
                records.pop_back();
            }
            ReadArray list;
            ConsensusStat duplexStat;
            for (int j = 0; j < c0; ++j) {
                list.assign({strandReads[size_t(j)].get(), strandReads[size_t(c0 + j)].get()});
                std::vector<StrandLikelihoods*> priors{&strands[0][size_t(j)], &strands[1][size_t(j)]};
                const bool unmapped = (list[0]->flag & 0x4) != 0;
                // An unmapped mate is called without priors.
                duplexConsensusCaller->consensusGroup(base, g.range, list, unmapped ? nullptr : &priors, records,
                                                      duplexStat, nullptr);
            }
            addDuplexCounts(duplexStat, stat);
            for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, sizes);
        }
        result = 2;
    }
    if (overlapped && records.size() == before + 1)
        stat.duplexOverlappedGroups += 1;
    else
        stat.duplexNonOverlappedGroups += 1;
    // Slot 1 or 2 counts groups by strands used; a group with class 2 pairs goes to 31 or 32
    // instead and was also counted in slot 3 above.
    stat.duplexHist[result + (anyClass2 ? 30 : 0)] += 1;
    return result;
}

// The duplex path needs both callers and takes no representatives; these arise only when reads are
// written unchanged.
void UmiContext::buildPairGroup(UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                                std::set<Read*>* representatives, ConsensusStat& stat, int forceSeparate) const {
    if (duplexConsensusCaller && consensusCaller)
        consensusPairDuplex(g, name, records, stat, forceSeparate);
    else
        consensusPairGroup(g, name, records, representatives, stat, forceSeparate);
}

// Brings the mates' indels into line before the consensus, and goes back to the original pairs if
// the realigned result has no support in them. stat must hold nothing but this group's counts,
// since a retry resets it. copy holds the pairs as they were before any change.
void UmiContext::pairOverlapDecision(UmiPairGroup& g, const std::vector<ReadPair>& copy, const std::string& name,
                                     std::deque<bam1_t*>& records, std::set<Read*>* representatives,
                                     ConsensusStat& stat, CreatedReads& created) const {
    const bool skip = envSwitches().skipOverlapConsensus;
    const int n = int(g.pairs.size());
    if (hasNInGroup(g.pairs)) {
        buildPairGroup(g, name, records, representatives, stat, skip);
        polishConsensusReads(records);
        return;
    }
    if (skip || !consensusCaller) {
        buildPairGroup(g, name, records, representatives, stat, skip);
        polishConsensusReads(records);
        return;
    }
    // INT64_MIN marks a group without a known span, and projection and realignment both need one.
    if (g.range[0] == INT64_MIN) {
        buildPairGroup(g, name, records, representatives, stat, 0);
        polishConsensusReads(records);
        return;
    }
    // Both this step and the realignment may put new reads in created and point g.pairs at them,
    // so created must outlive the use of g.pairs.
    project_pair_indels(param, g.range, g.pairs, created);
    // Saved after projection, because realignment may change the range and the retry needs this
    // state.
    const int64_t projected[2] = {g.range[0], g.range[1]};
    // Growth beyond this count is the sign that realignment made new reads.
    const size_t p = created.size();
    int r = 0;
    if (agreeingPairs(g.pairs) < n) r = realign_pair_group(param, g.range, g.pairs, created);
    buildPairGroup(g, name, records, representatives, stat, 0);
    if (created.size() <= p) {
        polishConsensusReads(records);
        return;
    }
    const bool dbg = envSwitches().debugLocalRealign || debug > 2;
    // Gives the aligner at least 10 reference bases beyond each end of the fragment, more if
    // refMargin is larger.
    const int64_t margin = std::max(refMargin, 10);
    for (bam1_t* b : records) realignConsensusRecord(*this, b, g.range[0] - margin, g.range[1] + margin);
    // The support test compares one merged record with the pairs; with several records, or a
    // realignment result of 0, the realigned records stand.
    if (r == 0 || records.size() != 1) {
        if (dbg)
            for (bam1_t* b : records)
                std::fprintf(stderr, "%s %d %d %s (updated)\n", bam1_qname(b), int(b->core.refID), int(b->core.pos) + 1,
                             bam_cigar_string(b).c_str());
        return;
    }
    // Checked against the untouched pairs, because the realigned reads would merely confirm their
    // own deletions.
    const bool supported = realignedRecordSupported(records[0], g.range, copy);
    if (dbg)
        std::fprintf(stderr, "%s %d %d %s (updated%s)\n", bam1_qname(records[0]), int(records[0]->core.refID),
                     int(records[0]->core.pos) + 1, bam_cigar_string(records[0]).c_str(), supported ? "" : "*");
    if (!supported) {
        // Drops the realigned reads but keeps the projected ones; g.pairs may still point at the
        // dropped reads until it is reset just below, so nothing may use it in between.
        created.resize(p);
        for (bam1_t* b : records) bam1_destroy(b);
        records.clear();
        stat = ConsensusStat();
        g.pairs = copy;
        g.range[0] = projected[0];
        g.range[1] = projected[1];
        const int s = agreeingPairs(g.pairs);
        // The retry merges mates only if more than half of the pairs, rounded up, agree: of 5
        // pairs, 4 agreeing allow merging and 3 do not; of 4 pairs, 3 allow it and 2 do not.
        buildPairGroup(g, name, records, representatives, stat, (n + 1) / 2 >= s ? 1 : 0);
    }
    polishConsensusReads(records);
}

// Handles clusters first to last - 1: splits each into groups, orders the pairs, makes the
// consensus and sends records, duplicates and counts to the batch. A record is emitted only if its
// start lies in the window from begin to end; results outside are dropped.
void UmiContext::consensusPairs(const PairedReadClusterArray& clusters, int first, int last, Locus begin,
                                Locus statBegin, Locus end, ConsensusBatch& batch, thread_coop* pool) const {
    const std::string prefix = eccModel ? "UMI-" : "CSS-";
    // True for levels such as 11, 21 and 31.
    const bool dbg = debug >= 10 && debug % 10 == 1;
    ConsensusStat& classStat = batch.paired;
    std::map<Read*, int> scores;
    PairedReadClusterArray groups;
    ReadAndEdList corrections;
    RecordList recordList;
    std::deque<bam1_t*>& records = recordList.recs;
    std::vector<std::pair<int, ReadPair>> scored;
    std::vector<ReadPair> copy;
    UmiPairGroup pg;
    CreatedReads created;
    std::string text;
    for (int ci = first; ci < last; ++ci) {
        const PairedReadCluster& cluster = clusters[size_t(ci)];
        if (cluster.pairs.empty()) continue;
        scores.clear();
        // Scores matter only when an existing pair is to be kept; a consensus uses all pairs. They
        // are looked up by the first mate, one for each pair.
        if (!consensusCaller && !cluster.scores.empty()) {
            if (cluster.pairs.size() != cluster.scores.size())
                throw std::logic_error("pc_orig.reads.size() == pc_orig.scores.size()");
            for (size_t i = 0; i < cluster.pairs.size(); ++i) scores[cluster.pairs[i].first] = cluster.scores[i];
        }
        const Read* lead = cluster.pairs[0].first ? cluster.pairs[0].first : cluster.pairs[0].second;
        const ReadGroup* rg = lead ? lead->rg : nullptr;
        groups.clear();
        if (eccModel) {
            corrections.clear();
            eccModel->groupPairedCluster(cluster, groups, &corrections, pool);
            // Corrections are counted against the statistics limits rather than the output window.
            countCorrections(corrections, statBegin, end, classStat);
        } else {
            groups.push_back(cluster);
        }
        for (const PairedReadCluster& g : groups) {
            const size_t n = g.pairs.size();
            if (n == 0) continue;
            pg.pairs.clear();
            for (const auto& p : g.pairs) pg.pairs.emplace_back(p.first, p.second);
            if (!scores.empty()) {
                scored.clear();
                for (const auto& p : pg.pairs) {
                    auto it = scores.find(p.first);
                    scored.emplace_back(it == scores.end() ? 0 : it->second, p);
                }
                // Highest score first, with equal scores settled by read name, so the pair to keep
                // does not depend on the input order.
                parallelSort(pool, scored.begin(), scored.end(), [](const auto& a, const auto& b) {
                    if (a.first != b.first) return a.first > b.first;
                    return std::strcmp(a.second.first->qname, b.second.first->qname) < 0;
                });
                for (size_t i = 0; i < n; ++i) pg.pairs[i] = scored[i].second;
            } else {
                parallelSort(pool, pg.pairs.begin(), pg.pairs.end(), [](const ReadPair& a, const ReadPair& b) {
                    return std::strcmp(a.first->qname, b.first->qname) < 0;
                });
            }
            // The group's stored span becomes the fragment range; pairOverlapDecision may change
            // it for this group.
            pg.range[0] = g.spanBegin;
            pg.range[1] = g.spanEnd;
            const Read* r0 = pg.pairs[0].first;
            // The first pair's read name is added to the key, so groups sharing a key normally
            // differ in name; the sorting above makes that name reproducible.
            const std::string name =
                envSwitches().skipGroupIndex ? prefix + g.key : prefix + g.key + "-" + r0->qname;
            text.clear();
            if (dbg) {
                addLine(text, "cluster %s %d (%ld):\n", (prefix + g.key).c_str(), g.id, long(n));
                for (const auto& p : pg.pairs)
                    addLine(text, "%s\t%d\t%d\t%s\t%d\t%d\t%s\n", p.first->qname, int(p.first->pos),
                            int(p.first->flag), p.first->getCigarString().c_str(), int(p.second->pos),
                            int(p.second->flag), p.second->getCigarString().c_str());
            }
            // Taken after sorting and before the decision, which may replace entries of pg.pairs.
            // Everything below that needs the input reads uses this copy.
            copy = pg.pairs;
            const size_t outBefore = batch.out.size();
            ConsensusStat groupStat;
            records.clear();
            created.clear();
            bool retained[2] = {false, false};
            // Too small a group gives no consensus. Its size is still counted, once for each mate
            // of the first pair that lies in the window and ends past statBegin.
            if (int(n) < param.min_reads) {
                groupStat.groupSizeHist[int(n)] += 1;
                for (const Read* r : {copy[0].first, copy[0].second})
                    if (r && inWindow(int64_t(r->pos), begin, end) && r->end > statBegin)
                        classStat.addGroupCounts(groupStat);
            } else {
                pairOverlapDecision(pg, copy, name, records, &batch.representatives, groupStat, created);
                if (tagCorrectedUmi && !g.tag.empty())
                    for (bam1_t* b : records) setTextTag(b, param.umi_tag, g.tag);
                // A merged fragment is written twice, the twin on the opposite strand, and the two
                // then go through the two-record branch as a pair.
                if (records.size() == 1 && param.output_overlapped_pairs) {
                    bam1_t* twin = bam1_clone(records[0]);
                    if (!twin) throw std::bad_alloc();
                    records.push_back(twin);
                    twin->core.flag ^= 0x10;
                }
                if (records.size() == 1) {
                    bam1_t* b = records[0];
                    // The record becomes an unpaired read: the paired, proper, mate-unmapped,
                    // mate-reverse, first, second and duplicate bits go, while its own strand and
                    // unmapped bits stay.
                    b->core.flag &= uint16_t(~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80 | 0x400));
                    b->core.next_refID = -1;
                    b->core.next_pos = -1;  // no mate: SAM position 0, as samtools writes it
                    b->core.tlen = 0;
                    eraseTag(b, "MC");
                    if (dbg)
                        addLine(text, "+%s\t%d\t%d\t%s\n", bam1_qname(b), int(b->core.pos), int(b->core.flag),
                                bam_cigar_string(b).c_str());
                } else if (records.size() == 2) {
                    if (consensusCaller) {
                        const Read* mates[2] = {copy[0].first, copy[0].second};
                        for (int k = 0; k < 2; ++k)
                            if (mates[k])
                                records[size_t(k)]->core.flag =
                                uint16_t((records[size_t(k)]->core.flag & ~0x4C0) | (mates[k]->flag & 0xC0));
                        bam1_t* two[2] = {records[0], records[1]};
                        fix_pair_mate_fields(two, 2);
                    }
                    if (dbg)
                        addLine(text, "+%s\t%d\t%d\t%s\t%d\t%d\t%s\n", bam1_qname(records[0]),
                                int(records[0]->core.pos), int(records[0]->core.flag),
                                bam_cigar_string(records[0]).c_str(), int(records[1]->core.pos),
                                int(records[1]->core.flag), bam_cigar_string(records[1]).c_str());
                }
                // This must follow pairOverlapDecision, which may reset groupStat and would wipe
                // the entry.
                groupStat.groupSizeHist[int(n)] += 1;
                std::deque<bam1_t*> list;
                // Moves the records out of the shared deque, so each is handed on or destroyed
                // below and the deque is empty for the next group.
                list.swap(records);
                const bool merged = list.size() == 1;
                bool counted = false;
                for (size_t k = 0; k < list.size(); ++k) {
                    bam1_t* b = list[k];
                    list[k] = nullptr;
                    // Starts outside the window are dropped here, mate by mate, so one record of a
                    // pair may be written without the other.
                    if (!inWindow(int64_t(b->core.pos), begin, end)) {
                        bam1_destroy(b);
                        continue;
                    }
                    batch.out.emplace_back(b, rg);
                    // Without a caller the records are the first pair's
                    // reads, in order.
                    if (!consensusCaller) {
                        const Read* first = copy[0].first ? copy[0].first : copy[0].second;
                        batch.readCopies.emplace_back(b, k == 0 ? first : copy[0].second);
                    }
                    if (consensusCaller) {
                        // MD and NM describe the bases and alignment of a single read, so they do
                        // not hold for a consensus.
                        eraseTag(b, "MD");
                        eraseTag(b, "NM");
                    }
                    setTextTag(b, "MI", g.key);
                    classStat.addGroupCounts(groupStat);
                    if (!counted) {
                        counted = true;
                        // The first record written adds the full statistics; the base and error
                        // totals are then cleared so that a second addition brings only the
                        // histograms and group counts.
                        groupStat.nobs = groupStat.nsub = groupStat.nins = groupStat.ndel = 0;
                        groupStat.duplexNobs = groupStat.duplexNsub = groupStat.duplexNins = groupStat.duplexNdel = 0;
                    }
                    if (merged) {
                        // A merged record stands for two mates and is added twice: a merged group
                        // and a pair with both records written each add 2 to their group size
                        // entry, while bases are counted once.
                        classStat.addGroupCounts(groupStat);
                        retained[0] = retained[1] = true;
                    } else if (k < 2) {
                        retained[k] = true;
                    }
                }
            }
            if (!rmdup)
                for (const auto& p : copy) {
                    emitDuplicate(p.first, rg, g, begin, end, batch);
                    emitDuplicate(p.second, rg, g, begin, end, batch);
                }
            // Starts at 1 because the first pair is the one that stands for the group. A mate's
            // reads are listed only if a record for that mate was written.
            for (size_t i = 1; i < copy.size(); ++i) {
                if (retained[0] && copy[i].first) batch.callbacks.insert(copy[i].first);
                if (retained[1] && copy[i].second) batch.callbacks.insert(copy[i].second);
            }
            if (batch.out.size() != outBefore && !text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
            // Releases the projected and realigned reads of this group; pg.pairs may still refer
            // to them and is refilled before its next use.
            created.clear();
        }
    }
}
