/*
 * Turns the reads of one group into at most one consensus BAM record, and a list of read pairs
 * into one or two. Control enters at consensusPairs or consensusGroup; the latter picks a
 * lone-read copy, a column-by-column call on one shared alignment, or an event consensus that
 * builds its own window and CIGAR first. These paths look up error models by read count and class,
 * turn likelihoods into bases and qualities, and finish in makeRecord. Scratch buffers are
 * thread-local and shared by all paths, so a nested call on the same thread overwrites what the
 * outer one left there.
 */
#include "algo/umi/consensus/UmiConsensusCaller.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiEvents.h"
#include "algo/umi/model/UmiModel.h"
#include "algo/umi/model/UmiObservations.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "algo/umi/model/UmiRepeats.h"
#include "base/Settings.h"
#include "readdata/reads/Read.h"

namespace {

// One read's alignment signature: unclipped 5' position and its CIGAR words
// without H, stored at [off, off + len) of the signature word buffer.
struct Signature {
    // Compared first, so sorting groups reads by position before looking at CIGAR words.
    int64_t pos;
    // off is an index, not a pointer, because the word buffer may reallocate while signatures are
    // still being added. read is the index into the group's read array.
    uint32_t off, len, read;
};

// Per-thread scratch of the consensus; only grows.
struct Workspace {
    // lik holds 4 values per consensus position. ilik holds one value per indel state per
    // position, and prior one row of such states.
    std::vector<double> lik, ilik, prior;
    std::vector<int32_t> counts, icounts;
    std::string bases, bi, bd;
    std::vector<uint8_t> quals, translated, marks;
    std::vector<std::pair<int, int>> clips;
    std::vector<PositionCounts> positions;
    InsertionEventMap insertions;
    std::set<InsertionKey> accepted;
    std::vector<uint8_t> mask;
    std::vector<uint32_t> cigar;
    // One pointer per read into that read's strand likelihoods, null when it has none. The event
    // consensus fills it with base arrays first and refills it with indel arrays later.
    std::vector<const double*> emis;
    std::vector<Signature> sigs;
    std::vector<uint32_t> sigWords;
    // Passed by reference into simpleConsensus, which therefore must not touch this member.
    ReadArray majority;
};

// One instance per thread lets the const methods of a shared caller run in parallel without
// locking. References into it hold their values only until the next consensus on the same thread.
Workspace& workspace() {
    static thread_local Workspace w;
    return w;
}

// The read arrays of a pair consensus, apart from the group workspace that
// the calls on them use.
struct PairArrays {
    // all interleaves the mates as first, second, first, second; the other two hold one mate each,
    // in pair order.
    ReadArray all, firsts, seconds;
};

PairArrays& pairArrays() {
    static thread_local PairArrays a;
    return a;
}

// The setting is read once, on first use; later changes to it have no effect in this process.
bool skipOverlapConsensus() {
    static const bool on = settingIsSet(Setting::SkipOverlapConsensus);
    return on;
}

bool debugBibd() {
    static const bool on = settingIsSet(Setting::DebugBibd);
    return on;
}

// Picks the first read flagged as READ1, or the first read when there is none. The group must not
// be empty, because front() is called without a check.
const Read* templateOf(const ReadArray& reads) {
    for (const Read* r : reads)
        if (r->flag & BAM_FREAD1) return r;
    return reads.front();
}

// A new record: name, the template's flag, contig, mate fields and tags, and
// the given alignment, bases and qualities; BI and BD when non-empty.
bam1_t* makeRecord(const std::string& name, const Read& t, int64_t pos, int64_t end, uint8_t mapq,
                   const uint32_t* cigar, int ncigar, const char* bases, int len, const uint8_t* quals,
                   const std::string& bi, const std::string& bd) {
    // Only a BAM-backed read has tags to carry over; for another kind of Read the record starts
    // without any.
    const BAMRead* src = dynamic_cast<const BAMRead*>(&t);
    const uint8_t* aux = src ? bam1_aux(&src->bam) : nullptr;
    const int auxLen = src ? src->bam.aux_len : 0;
    bam1_t* b = bam1_init();
    if (!b) throw std::bad_alloc();
    // The end is raised to at least pos + 1, so a record whose alignment covers no reference base
    // still spans one: pos 500 with end 500 is stored as 500 to 501.
    if (bam1_fill(b, name.c_str(), int(name.size()), t.flag, t.tid, int32_t(pos), int32_t(std::max(end, pos + 1)), mapq,
                  ncigar, cigar, t.mtid, t.mpos, t.isize, len, bases, quals, auxLen, aux) < 0) {
        bam1_destroy(b);
        throw std::bad_alloc();
    }
    // The length includes the terminating NUL, which a 'Z' tag stores. On failure the record is
    // freed before throwing, since nobody else owns it yet.
    for (const auto& [tag, value] : {std::make_pair("BI", &bi), std::make_pair("BD", &bd)})
        if (!value->empty() &&
            bam1_aux_set(b, tag, 'Z', int(value->size() + 1), reinterpret_cast<const uint8_t*>(value->c_str())) < 0) {
            bam1_destroy(b);
            throw std::bad_alloc();
        }
    return b;
}

uint8_t highestMapq(const ReadArray& reads) {
    uint8_t q = 0;
    for (const Read* r : reads) q = std::max(q, r->mapq);
    return q;
}

// Builds a context without repeat marks: the repeat range is set empty and a null mark vector is
// passed for positions 0 to L.
UMI_MODEL::RepAwareErrorModel plainContext(const UMI_MODEL::ErrorModel* m, int dim, int L) {
    UMI_MODEL::RepAwareErrorModel ctx;
    ctx.model = m;
    ctx.dim = dim;
    ctx.repLo = ctx.repHi = 0;
    ctx.initContext(0, L, nullptr);
    return ctx;
}

// The likelihood context of a group of n reads: with repeat marks, the
// table's repeat-aware context over m; without marks, or when the table has
// no repeat models to go with them, m alone.
UMI_MODEL::RepAwareErrorModel groupContext(const UMI_MODEL::UMIErrorModel* table, const UMI_MODEL::ErrorModel* m,
                                           int dim, int n, int cls, int L, const std::vector<uint8_t>* marks) {
    if (table && marks) {
        // The unique_ptr takes ownership of the context the table hands out, so it is freed on
        // each path, including the one that falls through to the plain context.
        std::unique_ptr<UMI_MODEL::RepAwareErrorModel> c(table->getContextModel(n, cls));
        if (c && !c->rep_em.empty()) {
            UMI_MODEL::RepAwareErrorModel ctx = std::move(*c);
            // The model and dimension are overwritten after the move, so the caller's choice of m
            // holds even where it is the fallback model and not one from the table. They are set
            // before initContext runs.
            ctx.model = m;
            ctx.dim = dim;
            ctx.initContext(0, L, marks);
            return ctx;
        }
    }
    return plainContext(m, dim, L);
}

// Orders by position, then by CIGAR words as plain integers. The order has no biological meaning;
// it only has to be consistent, so that equal signatures end up next to each other.
bool signatureLess(const Signature& a, const Signature& b, const uint32_t* words) {
    if (a.pos != b.pos) return a.pos < b.pos;
    return std::lexicographical_compare(words + a.off, words + a.off + a.len, words + b.off, words + b.off + b.len);
}

// The lengths are compared before the words, which keeps std::equal from reading past the shorter
// signature.
bool signatureEqual(const Signature& a, const Signature& b, const uint32_t* words) {
    return a.pos == b.pos && a.len == b.len && std::equal(words + a.off, words + a.off + a.len, words + b.off);
}

}  // namespace

UMIConsensusCaller::UMIConsensusCaller(const UMIParam& settings, const UMI_MODEL::UMIErrorModel* baseModels,
                                       const UMI_MODEL::UMIErrorModel* indelModels)
    : settings_(&settings),
      baseModels_(baseModels),
      indelModels_(indelModels),
      quals_(settings),
      defaultModel_(std::make_unique<UMI_MODEL::SimpleBaseErrorModelWithLookupTable>()) {
    // With pair cells: the two mates of a pair that overlap are one paired
    // reading, which a model without them would drop.
    defaultModel_->initLookupTable(settings.min_base_qual, true, settings.post_umi_error_prob);
    // Every model a lone read can meet gets its table, whatever the repeat
    // settings: a lone read always finds one.
    for (int cls = 0; cls < 3; ++cls) {
        // Asks for models of family size 1 in classes 0 to 2. Without a base table there is
        // nothing to look up, and the default model added below covers that case.
        const UMI_MODEL::BaseErrorModel* m = baseModels_ ? baseModelFor(1, cls) : nullptr;
        if (m) tables_.add(m, quals_.baseCeiling);
    }
    tables_.add(defaultModel_.get(), quals_.baseCeiling);
}

// Defined here because the header only forward-declares the default model's class, and the
// unique_ptr needs the complete type to delete it.
UMIConsensusCaller::~UMIConsensusCaller() = default;

// Falls back to the default model both when there is no table and when the table's entry is
// missing or not a base model, so callers may use the result without a null check.
const UMI_MODEL::BaseErrorModel* UMIConsensusCaller::baseModelFor(int n, int readClass) const {
    if (!baseModels_) return defaultModel_.get();
    const auto* m = dynamic_cast<const UMI_MODEL::BaseErrorModel*>(baseModels_->getModel(n, readClass));
    return m ? m : defaultModel_.get();
}

// Unlike the base lookup this can return null. Callers then skip the indel step and the record
// gets no new BI or BD tags.
const UMI_MODEL::IndelErrorModel* UMIConsensusCaller::indelModelFor(int n, int readClass) const {
    if (!indelModels_) return nullptr;
    return dynamic_cast<const UMI_MODEL::IndelErrorModel*>(indelModels_->getModel(n, readClass));
}

// The order of the tests matters: priors, a read reaching outside the region, and mates at the
// front of the array each force the event consensus before the cheaper paths are considered.
int UMIConsensusCaller::consensusGroup(const std::string& name, const int64_t region[2], ReadArray& reads,
                                       const std::vector<StrandLikelihoods*>* priors, ConsensusRecords& out,
                                       ConsensusStat& stat, StrandLikelihoods* strandOut) const {
    if (reads.empty()) return 0;
    if (priors) return eventConsensus(name, region, reads, priors, out, stat, strandOut);
    // The extreme values stand for an unbounded region, which spares the scan. Otherwise the
    // reads' extent is measured with soft clips included: for a region starting at 1000, a read at
    // 1003 with 5 leading clipped bases gives lo = 998. Such a group needs the event consensus,
    // which cuts its window to the region; the other paths emit the template's full length.
    if (region[0] != INT64_MIN || region[1] != INT64_MAX) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const Read* r : reads) {
            int lead, trail;
            r->getSoftClips(lead, trail);
            lo = std::min(lo, int64_t(r->pos) - lead);
            hi = std::max(hi, int64_t(r->end) + trail);
        }
        if (lo < region[0] || hi > region[1]) return eventConsensus(name, region, reads, nullptr, out, stat, strandOut);
    }
    // Only the first two reads are compared. consensusPairs puts the mates of a pair side by side,
    // so a combined group of same-named mates is caught here even if both mates have identical
    // alignments.
    if (reads.size() >= 2 && reads[0]->qname && reads[1]->qname && strcmp(reads[0]->qname, reads[1]->qname) == 0)
        return eventConsensus(name, region, reads, nullptr, out, stat, strandOut);
    const Read* t = templateOf(reads);
    const int mode = settings_->mode;
    // A mapped template gets here only as a lone read, so its family size is 1, the size the
    // constructor registered tables for. Larger counts occur only with an unmapped template, where
    // singleRead returns before it looks up a model.
    if (mode >= 1 && (reads.size() == 1 || (t->flag & BAM_FUNMAP)))
        return singleRead(name, *t, int(reads.size()), UMI_MODEL::familyReadClass(reads.front()), out, strandOut);

    // Alignment signatures: unclipped 5' position and CIGAR without H.
    Workspace& w = workspace();
    w.sigs.clear();
    w.sigWords.clear();
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        Signature sg{unclipped_5prime_pos(r, true), uint32_t(w.sigWords.size()), 0, uint32_t(i)};
        // Hard clips are left out because they hold no bases in the read; two reads that differ
        // only in them can still share a signature.
        for (int k = 0; k < r->ncigar; ++k)
            if (bam_cigar_op(r->cigar[k]) != BAM_CHARD_CLIP) w.sigWords.push_back(r->cigar[k]);
        sg.len = uint32_t(w.sigWords.size() - sg.off);
        w.sigs.push_back(sg);
    }
    // Taken only after the last push_back, since growth of the buffer would invalidate it.
    const uint32_t* words = w.sigWords.data();
    // In signature order, array order within one signature.
    std::sort(w.sigs.begin(), w.sigs.end(), [words](const Signature& a, const Signature& b) {
        if (signatureLess(a, b, words)) return true;
        if (signatureLess(b, a, words)) return false;
        return a.read < b.read;
    });
    // The majority: the first signature, in that order, with the most reads.
    size_t bestAt = 0, bestCount = 0;
    // Walks runs of equal signatures. The strict comparison keeps the earlier run on a tie: with
    // sorted signatures A A B B C, A sets the count to 2 and B does not replace it.
    for (size_t i = 0; i < w.sigs.size();) {
        size_t j = i + 1;
        while (j < w.sigs.size() && signatureEqual(w.sigs[i], w.sigs[j], words)) ++j;
        if (j - i > bestCount) {
            bestAt = i;
            bestCount = j - i;
        }
        i = j;
    }
    const bool allSame = bestCount == reads.size();
    int made;
    // With one shared signature and a mode below 10 the reads line up column by column. With
    // differing signatures, mode 1 drops the reads outside the majority; other modes keep all
    // reads and let the event consensus settle the alignment. From mode 10 on, the event consensus
    // is used even when all signatures agree.
    if (allSame && mode < 10) {
        made = simpleConsensus(name, reads, out, stat, strandOut);
    } else if (!allSame && mode == 1) {
        w.majority.clear();
        for (size_t i = bestAt; i < bestAt + bestCount; ++i) w.majority.push_back(reads[w.sigs[i].read]);
        made = simpleConsensus(name, w.majority, out, stat, strandOut);
    } else {
        made = eventConsensus(name, region, reads, nullptr, out, stat, strandOut);
        // The check on made guarantees that out.back() is this group's record and not one appended
        // for an earlier group.
        if (made && settings_->softclip_consensus_mode >= 1) softClipConsensus(name, region, reads, out, stat);
    }
    return made;
}

void UMIConsensusCaller::softClipConsensus(const std::string& name, const int64_t region[2], const ReadArray& reads,
                                           ConsensusRecords& out, ConsensusStat& stat) const {
    // Local copies: the nested consensus reuses this thread's workspace.
    bam1_t* target = out.back();
    const int tlen = target->core.l_seq;
    std::string bases(size_t(tlen), 'N');
    bam1_seq_decode(tlen, bam1_seq(target), bases.data(), false);
    std::vector<uint8_t> quals(bam1_qual(target), bam1_qual(target) + tlen);
    int clip[2] = {0, 0};
    bam_soft_clip_lengths(*target, &clip[0], &clip[1], nullptr, nullptr);
    int u[2] = {0, 0}, agree[2] = {0, 0};
    // Counts, per side, the reads with a clip there and those whose clip is exactly as long as the
    // consensus's. With 5 clipped reads, 2 agreeing is below (5 + 1) / 2 = 3, so the side is
    // called again; 3 agreeing would leave it alone.
    for (const Read* r : reads) {
        int c[2];
        r->getSoftClips(c[0], c[1]);
        for (int s = 0; s < 2; ++s)
            if (c[s] > 0) {
                ++u[s];
                agree[s] += c[s] == clip[s];
            }
    }
    const SMITHWATERMAN::Parameters& scoring = *settings_->softclip_consensus_sw_param;
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_CLIP);
    bool refined = false;
    for (int side = 0; side < 2; ++side) {
        if (!softclip_side_needs_consensus(clip[side], u[side], agree[side])) continue;
        const int segLen = clip[side];
        // Offset of the clipped stretch within the record's bases: 0 for the leading clip, and 140
        // for a trailing clip of 10 in a record of 150.
        const int segOff = side ? tlen - segLen : 0;
        std::vector<std::unique_ptr<BAMRead>> pieces;
        for (const Read* r : reads) {
            int c[2];
            r->getSoftClips(c[0], c[1]);
            const int g = c[side];
            if (g <= 0) continue;
            // The read's own clip length is used here, not the consensus's, so pieces may differ
            // in length.
            const int qoff = side ? r->len - g : 0;
            const char* rb = reinterpret_cast<const char*>(r->getBases()) + qoff;
            Cigar cig;
            SMITHWATERMAN::SWPairwiseAlignmentResult res(&cig);
            sw.align(res, bases.data() + segOff, segLen, rb, g, scoring);
            // Pieces live in a made-up coordinate system where the first base of the clipped
            // stretch sits at the record's position, whichever side it is on. The same origin is
            // subtracted again below, so these positions must not be read as genomic ones.
            const int64_t pos = int64_t(target->core.pos) + res.alignment_offset;
            const int64_t end = pos + cigar_ref_length(cig.data(), int(cig.size()));
            const BAMRead* src = dynamic_cast<const BAMRead*>(r);
            bam1_t* b = bam1_init();
            if (!b) throw std::bad_alloc();
            const int rc = bam1_fill(b, r->qname, int(strlen(r->qname)), r->flag, r->tid, int32_t(pos),
                                     int32_t(std::max(end, pos + 1)), r->mapq, int(cig.size()), cig.data(), r->mtid,
                                     r->mpos, r->isize, g, rb, r->getQuals() + qoff, src ? src->bam.aux_len : 0,
                                     src ? bam1_aux(&src->bam) : nullptr);
            if (rc >= 0) pieces.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
            bam1_destroy(b);
            if (rc < 0) throw std::bad_alloc();
        }
        // A side that yields fewer than two pieces keeps the bases and qualities it had.
        if (pieces.size() < 2) continue;
        ReadArray pieceReads;
        for (const auto& p : pieces) pieceReads.push_back(p.get());
        ConsensusRecords priv;
        // Called directly and not through consensusGroup, so the pieces cannot trigger another
        // round of soft-clip calling. The statistics of this nested call go into the caller's
        // stat.
        eventConsensus(name, region, pieceReads, nullptr, priv, stat, nullptr);
        if (!priv.empty()) {
            const bam1_t* P = priv.back();
            const int plen = P->core.l_seq;
            std::string pb(size_t(plen), 'N');
            bam1_seq_decode(plen, bam1_seq(P), pb.data(), false);
            // A single N rejects the whole new stretch, so uncertain calls never replace existing
            // bases.
            if (pb.find('N') == std::string::npos) {
                const uint8_t* pq = bam1_qual(P);
                if (plen == segLen) {
                    std::copy(pb.begin(), pb.end(), bases.begin() + segOff);
                    std::copy(pq, pq + plen, quals.begin() + segOff);
                    refined = true;
                } else {
                    int plead = 0;
                    bam_soft_clip_lengths(*P, &plead, nullptr, nullptr, nullptr);
                    // x is where the new stretch starts relative to the old one, its own leading
                    // clip included. Only the overlap is copied: with segLen 10, plen 8 and x =
                    // -2, from is 0, to is 6 and pi is 2, so new bases 2 to 7 replace old bases 0
                    // to 5.
                    const int64_t x = int64_t(P->core.pos) - plead - target->core.pos;
                    const int64_t from = std::max<int64_t>(x, 0), to = std::min<int64_t>(segLen, x + plen);
                    if (to > from) {
                        const int64_t pi = std::max<int64_t>(-x, 0);
                        std::copy(pb.begin() + pi, pb.begin() + pi + (to - from), bases.begin() + segOff + from);
                        std::copy(pq + pi, pq + pi + (to - from), quals.begin() + segOff + from);
                        refined = true;
                    }
                }
            }
        }
        // The nested records were never handed on, so they are freed here, whether or not they
        // were used.
        for (bam1_t* b : priv) bam1_destroy(b);
    }
    if (refined) {
        // The length has not changed, so bases and qualities can be written back in place.
        bam1_seq_encode(tlen, bam1_seq(target), bases.data(), false);
        std::copy(quals.begin(), quals.end(), bam1_qual(target));
    }
}

int UMIConsensusCaller::singleRead(const std::string& name, const Read& t, int n, int cls, ConsensusRecords& out,
                                   StrandLikelihoods* strandOut) const {
    const char* bases = reinterpret_cast<const char*>(t.getBases());
    // An unmapped read is copied with its own qualities, and neither the models nor strandOut are
    // touched.
    if (t.flag & BAM_FUNMAP) {
        out.push_back(makeRecord(name, t, t.pos, t.end, t.mapq, t.cigar, t.ncigar, bases, t.len, t.getQuals(), "", ""));
        return 1;
    }
    const UMI_MODEL::BaseErrorModel* bm = baseModelFor(n, cls);
    const UMI_MODEL::IndelErrorModel* im = indelModelFor(n, cls);
    Workspace& w = workspace();
    const uint8_t* inq = t.getQuals();
    // Starting from the input qualities means that bases other than A, C, G and T keep theirs, as
    // only the four plain letters take the translated value.
    w.quals.assign(inq, inq + t.len);
    w.translated.resize(size_t(t.len));
    // Every model a lone read meets has its table (see the constructor).
    if (tables_.lookup(bm, inq, w.translated.data(), t.len))
        for (int i = 0; i < t.len; ++i)
            if (umiBaseCodeTable[uint8_t(bases[i])] < 4) w.quals[size_t(i)] = w.translated[size_t(i)];
    if (strandOut) {
        // Positions without a plain base stay at 1.0 for all four letters and so favour none. The
        // lookup uses the input quality, not the translated one, so recalibration is not applied
        // twice.
        strandOut->base.assign(size_t(4 * t.len), 1.0);
        for (int i = 0; i < t.len; ++i) {
            const int code = umiBaseCodeTable[uint8_t(bases[i])];
            if (code > 3) continue;
            const double* l = bm->lookupOne(code, inq[i]);
            std::copy(l, l + 4, strandOut->base.begin() + 4 * i);
        }
    }
    w.bi.clear();
    w.bd.clear();
    if (im) {
        // The indel call gets no likelihoods or counts for a lone read, and its statistics go into
        // a throwaway object so that they do not reach the caller.
        ConsensusStat unused;
        callIndelQuals(quals_, *im, nullptr, nullptr, t.len, w.bi, w.bd, unused);
        if (strandOut) {
            strandOut->indel.clear();
            // Each position gets the same row of state probabilities, giving dim values per base,
            // the row layout the group paths also produce.
            for (int i = 0; i < t.len; ++i)
                strandOut->indel.insert(strandOut->indel.end(), im->stateProbs(), im->stateProbs() + im->dim);
        }
    }
    out.push_back(makeRecord(name, t, t.pos, t.end, t.mapq, t.cigar, t.ncigar, bases, t.len, w.quals.data(), w.bi, w.bd));
    return 1;
}

// Requires reads that share one alignment, so that index i means the same column in each of them.
// Position, CIGAR and length are taken from the template unchanged.
int UMIConsensusCaller::simpleConsensus(const std::string& name, const ReadArray& reads, ConsensusRecords& out,
                                        ConsensusStat& stat, StrandLikelihoods* strandOut) const {
    const Read* t = templateOf(reads);
    const int n = int(reads.size());
    const int L = t->len;
    const int cls = UMI_MODEL::familyReadClass(reads.front());
    const UMI_MODEL::BaseErrorModel* bm = baseModelFor(n, cls);
    const UMI_MODEL::IndelErrorModel* im = indelModelFor(n, cls);
    Workspace& w = workspace();
    const std::vector<uint8_t>* marks = nullptr;
    // A unit length of 0 switches repeat marking off; the null pointer then makes groupContext
    // return the plain context. The resize below pads with 0 or cuts, so the marks cover exactly L
    // positions.
    if (settings_->model.max_rep_unit_len > 0) {
        mark_reads_repeating_patterns(reads, w.marks, settings_->model.rep_len_thresh,
                                      settings_->model.max_rep_unit_len);
        w.marks.resize(size_t(L), 0);
        marks = &w.marks;
    }
    w.lik.assign(size_t(4 * L), 1.0);
    w.counts.assign(size_t(4 * L), 0);
    const UMI_MODEL::RepAwareErrorModel ctx = groupContext(baseModels_, bm, 4, n, cls, L, marks);
    UMI_MODEL::accumDuplexGroup(ctx, settings_->min_base_qual, reads, w.lik.data(), w.counts.data(), nullptr);
    // The last argument is the share of reads beyond the first: 0 for one read, 0.75 for four. The
    // cast to double is needed, as integer division would give 0 for any n.
    callBases(quals_, w.lik.data(), w.counts.data(), L, w.bases, w.quals, stat, double(n - 1) / n);
    if (strandOut) strandOut->base = w.lik;
    w.bi.clear();
    w.bd.clear();
    if (im) {
        const int K = im->dim;
        w.prior.resize(size_t(K));
        im->stateProbPowers(n, w.prior.data());
        w.ilik.resize(size_t(K) * size_t(L));
        w.icounts.assign(size_t(K) * size_t(L), 0);
        // Reads with one common CIGAR show no indel differences among themselves, so each position
        // gets the same row of n-read probabilities and counts all n reads in state max_len. The
        // row copy fills the whole array, which is why ilik is only resized above.
        for (int i = 0; i < L; ++i) {
            std::copy(w.prior.begin(), w.prior.end(), w.ilik.begin() + size_t(i) * size_t(K));
            w.icounts[size_t(i) * size_t(K) + size_t(im->max_len)] = n;
        }
        callIndelQuals(quals_, *im, w.ilik.data(), w.icounts.data(), L, w.bi, w.bd, stat);
        if (strandOut) strandOut->indel.assign(w.ilik.begin(), w.ilik.begin() + size_t(K) * size_t(L));
    }
    out.push_back(makeRecord(name, *t, t->pos, t->end, highestMapq(reads), t->cigar, t->ncigar, w.bases.data(), L,
                             w.quals.data(), w.bi, w.bd));
    return 1;
}

int UMIConsensusCaller::eventConsensus(const std::string& name, const int64_t region[2], const ReadArray& reads,
                                       const std::vector<StrandLikelihoods*>* priors, ConsensusRecords& out,
                                       ConsensusStat& stat, StrandLikelihoods* strandOut) const {
    Workspace& w = workspace();
    const int n = int(reads.size());
    w.clips.clear();
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Read* r : reads) {
        int lead, trail;
        r->getSoftClips(lead, trail);
        w.clips.emplace_back(lead, trail);
        // The extent is taken in unclipped coordinates, so soft-clipped bases fall inside the
        // window and take part in the consensus.
        lo = std::min(lo, int64_t(r->pos) - lead);
        hi = std::max(hi, int64_t(r->end) + trail);
    }
    // The window never starts before the contig.
    int64_t start = std::max({region[0], lo, int64_t(0)});
    int64_t end = std::min(region[1], hi);
    // Reads that lie entirely outside the region leave an empty window, and no record is made.
    if (end <= start) return 0;
    w.positions.clear();
    w.insertions.clear();
    w.accepted.clear();
    w.mask.clear();
    w.cigar.clear();
    // These three steps depend on each other in this order: the collected events feed the choice
    // of common ones, and the mask and accepted insertions from that choice define the CIGAR. The
    // CIGAR's query length then sizes all arrays that follow.
    collect_reads_events(reads, w.clips, start, end, w.positions, w.insertions);
    mark_reads_common_events(reads, w.positions, w.insertions, start, end, w.mask, w.accepted,
                             settings_->common_event_flag != 0);
    build_consensus_cigar(w.mask, w.accepted, start, end, w.cigar);
    const int L = int(cigar_query_length(w.cigar.data(), int(w.cigar.size())));
    if (L <= 0 || end <= start) return 0;

    const Read* t = templateOf(reads);
    const int cls = UMI_MODEL::familyReadClass(reads.front());
    const UMI_MODEL::BaseErrorModel* bm = baseModelFor(n, cls);
    const UMI_MODEL::IndelErrorModel* im = indelModelFor(n, cls);
    const std::vector<uint8_t>* marks = nullptr;
    if (settings_->model.max_rep_unit_len > 0) {
        mark_reads_common_repeating(reads, w.clips, start, end, L, w.mask, w.cigar, w.marks,
                                    settings_->model.rep_len_thresh, settings_->model.max_rep_unit_len);
        w.marks.resize(size_t(L), 0);
        marks = &w.marks;
    }
    w.lik.assign(size_t(4 * L), 1.0);
    w.counts.assign(size_t(4 * L), 0);
    const std::vector<const double*>* emis = nullptr;
    if (priors) {
        // Reads beyond the end of priors, or whose strand has no base likelihoods, keep a null
        // entry.
        w.emis.assign(reads.size(), nullptr);
        for (size_t i = 0; i < reads.size() && i < priors->size(); ++i)
            if ((*priors)[i] && !(*priors)[i]->base.empty()) w.emis[i] = (*priors)[i]->base.data();
        emis = &w.emis;
    }
    const UMI_MODEL::RepAwareErrorModel ctx = groupContext(baseModels_, bm, 4, n, cls, L, marks);
    UMI_MODEL::accumBaseObservations(ctx, settings_->min_base_qual, reads, emis, w.clips, start, end, L, w.mask,
                                     w.cigar, w.lik.data(), w.counts.data(), nullptr, false);
    callBases(quals_, w.lik.data(), w.counts.data(), L, w.bases, w.quals, stat, double(n - 1) / n);
    if (strandOut) strandOut->base = w.lik;
    w.bi.clear();
    w.bd.clear();
    if (im) {
        const int K = im->dim;
        // There is one row more than there are bases. Row 0 lies before the first base and is
        // skipped by the + K offsets below, so row i + 1 belongs to base i and strandOut receives
        // exactly L rows.
        w.ilik.assign(size_t(K) * size_t(L + 1), 1.0);
        w.icounts.assign(size_t(K) * size_t(L + 1), 0);
        if (priors) {
            // Refills the same vector that emis already points to, so the base pointers must no
            // longer be needed at this point.
            for (size_t i = 0; i < reads.size() && i < priors->size(); ++i)
                w.emis[i] = (*priors)[i] && !(*priors)[i]->indel.empty() ? (*priors)[i]->indel.data() : nullptr;
        }
        const UMI_MODEL::RepAwareErrorModel ictx = groupContext(indelModels_, im, K, n, cls, L, marks);
        UMI_MODEL::accumIndelObservations(ictx, reads, emis, w.clips, start, end, L, w.mask, w.cigar, w.ilik.data(),
                                          w.icounts.data(), nullptr, nullptr, nullptr, nullptr, nullptr, false);
        callIndelQuals(quals_, *im, w.ilik.data() + K, w.icounts.data() + K, L, w.bi, w.bd, stat);
        if (strandOut) strandOut->indel.assign(w.ilik.begin() + K, w.ilik.end());
        if (debugBibd()) {
            std::string ruler;
            for (int i = 0; i < L; ++i) ruler += char('0' + i % 10);
            const std::string c = w.cigar.empty() ? "*" : Read::cigarToString(int(w.cigar.size()), w.cigar.data());
            fprintf(stderr, "output %s %s\n%s\n%s\n%s\n", name.c_str(), c.c_str(), ruler.c_str(), w.bi.c_str(),
                    w.bd.c_str());
        }
    }
    // The window includes soft clips but a BAM position does not: a window of 100 to 200 with
    // CIGAR 5S90M5S becomes a record from 105 to 195. The size test on the trailing side keeps a
    // CIGAR of a single clip from being subtracted twice.
    int lead = 0, trail = 0;
    if (!w.cigar.empty() && bam_cigar_op(w.cigar.front()) == BAM_CSOFT_CLIP) lead = int(bam_cigar_oplen(w.cigar.front()));
    if (w.cigar.size() > 1 && bam_cigar_op(w.cigar.back()) == BAM_CSOFT_CLIP) trail = int(bam_cigar_oplen(w.cigar.back()));
    out.push_back(makeRecord(name, *t, start + lead, end - trail, highestMapq(reads), w.cigar.data(),
                             int(w.cigar.size()), w.bases.data(), L, w.quals.data(), w.bi, w.bd));
    return 1;
}

int UMIConsensusCaller::consensusPairs(const std::string& name, const int64_t region[2],
                                       const std::vector<std::pair<Read*, Read*>>& pairs, int overlapMode,
                                       ConsensusRecords& out, ConsensusStat& stat,
                                       std::vector<StrandLikelihoods>* strandOuts) const {
    // The setting overrides even a request to combine always.
    if (skipOverlapConsensus()) overlapMode = 0;
    bool combine = overlapMode > 0;
    // One overlapping pair is enough to combine all pairs of the group.
    if (overlapMode < 0)
        for (const auto& p : pairs) combine = combine || reads_overlap(p.first, p.second, true);
    PairArrays& arrays = pairArrays();
    if (combine) {
        ReadArray& all = arrays.all;
        all.clear();
        // Both members are added without a null check, so each pair must be complete. Keeping
        // mates adjacent is what lets consensusGroup recognise them by name.
        for (const auto& p : pairs) {
            all.push_back(p.first);
            all.push_back(p.second);
        }
        // The resulting size tells the caller which route was taken: 1 for a combined consensus, 2
        // for one per mate.
        if (strandOuts) strandOuts->resize(1);
        return consensusGroup(name, region, all, nullptr, out, stat, strandOuts ? &(*strandOuts)[0] : nullptr);
    }
    ReadArray& firsts = arrays.firsts;
    ReadArray& seconds = arrays.seconds;
    firsts.clear();
    seconds.clear();
    for (const auto& p : pairs) {
        firsts.push_back(p.first);
        seconds.push_back(p.second);
    }
    if (strandOuts) strandOuts->resize(2);
    const size_t before = out.size();
    const int a = consensusGroup(name, region, firsts, nullptr, out, stat, strandOuts ? &(*strandOuts)[0] : nullptr);
    // consensusGroup appends at most one record, so the last element is the one just made. The
    // pointer stays valid when the second record is appended, because the deque stores pointers
    // and not the records.
    const bam1_t* r1 = a ? out.back() : nullptr;
    const int b = consensusGroup(name, region, seconds, nullptr, out, stat, strandOuts ? &(*strandOuts)[1] : nullptr);
    const bam1_t* r2 = b ? out.back() : nullptr;
    // Prints for debug levels of 100 or more that end in 1, such as 101 or 111. A mate without a
    // consensus appears as position 0 and "*".
    if (settings_->debug >= 100 && settings_->debug % 10 == 1) {
        if (!r1 && !r2) {
            fprintf(stderr, "+\n");
        } else {
            const std::string c1 = r1 ? bam_cigar_string(r1) : "*", c2 = r2 ? bam_cigar_string(r2) : "*";
            fprintf(stderr, "+%s\t%d\t%s\t%d\t%s\n", bam1_qname(r1 ? r1 : r2), r1 ? r1->core.pos : 0, c1.c_str(),
                    r2 ? r2->core.pos : 0, c2.c_str());
        }
    }
    return int(out.size() - before);
}
