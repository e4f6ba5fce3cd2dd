/*
 * Builds the consensus of spliced reads segment by segment. consensus_with_Nsections collects the
 * reads' N sections, settles on a set of reads that share one layout, cuts them with
 * cut_read_to_segment, has a caller make one record per segment and joins these records with N
 * operators between them. The joined record must then pass n_section_is_known and
 * record_aligned_within_reads; if it fails, or a segment gives no single record, the work is
 * undone and a fallback is taken. Scratch buffers live in one thread-local JoinWorkspace that the
 * functions here share, so a buffer still in use must not be refilled by a function called in
 * between.
 */
#include "algo/umi/consensus/UmiNSectionConsensus.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <cstring>
#include <new>

#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

bool isAligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Per-thread scratch of the joining; only grows.
struct JoinWorkspace {
    SegmentCut cut;
    std::vector<uint32_t> cigar;
    Cigar merged;
    std::string bases, bi, bd, text;
    std::vector<uint8_t> quals;
    // Holds the sections of one read while a layout is chosen, and later those of the joined
    // CIGAR; fitsSections overwrites it.
    std::vector<std::pair<int, int>> sections;
    // Belongs to reads_agree_on_n_sections alone, apart from the sections above.
    std::vector<std::pair<unsigned, unsigned>> readSections;
    std::vector<std::pair<int64_t, int64_t>> blocks, covered;
    // The variable use in consensus_with_Nsections may point at agreeing until that function
    // returns, so nothing may refill it meanwhile. The fallback therefore writes to majority.
    ReadArray agreeing, majority;
};

JoinWorkspace& joinWorkspace() {
    static thread_local JoinWorkspace w;
    return w;
}

// The string value of a Z tag, or null.
const char* zValue(const bam1_t* b, const char tag[2]) {
    // The aux pointer stands on the type byte, with the text right after it. The text is not
    // copied, so it has to be read before the record is changed or freed.
    const uint8_t* t = bam1_aux_find(b, tag);
    return t && *t == 'Z' ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// Appends the aligned reference blocks [start, end) of a CIGAR at pos.
void appendAlignedBlocks(const uint32_t* cigar, int n, int64_t pos, std::vector<std::pair<int64_t, int64_t>>& out) {
    // A CIGAR of 10M100N5M at 50 gives [50, 60) and [160, 165). Deletions split blocks as N does,
    // while insertions and clips do not move ref.
    int64_t ref = pos;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        const int64_t len = bam_cigar_oplen(cigar[i]);
        if (isAligned(op) && len > 0) out.emplace_back(ref, ref + len);
        if (bam_cigar_consumes_ref(op)) ref += len;
    }
}

// Whether an aligned block of r lies inside one of the sorted sections.
bool alignsInside(const Read* r, const std::vector<std::pair<unsigned, unsigned>>& sections) {
    // One shared base is enough: a block [100, 110) hits a section [109, 200) but not [110, 200),
    // as both are half-open. The sections must be sorted by start, because the inner loop stops at
    // the first one that begins at or after the block's end.
    int64_t ref = r->pos;
    for (int i = 0; i < r->ncigar; ++i) {
        const int op = bam_cigar_op(r->cigar[i]);
        const int64_t len = bam_cigar_oplen(r->cigar[i]);
        if (isAligned(op) && len > 0)
            for (const auto& s : sections) {
                if (int64_t(s.first) >= ref + len) break;
                if (int64_t(s.second) > ref) return true;
            }
        if (bam_cigar_consumes_ref(op)) ref += len;
    }
    return false;
}

// Whether r fits the layout of sections: each of its own sections is one of
// them and none of its aligned bases lies inside one.
bool fitsSections(const Read* r, const std::vector<std::pair<unsigned, unsigned>>& sections,
                  std::vector<std::pair<int, int>>& own) {
    // The match is on both ends, so a section with the same start and another end does not fit.
    // The sections have to be sorted as pairs for the binary search.
    get_read_n_sections(r, own);
    for (const auto& o : own)
        if (!std::binary_search(sections.begin(), sections.end(),
                                std::make_pair(unsigned(o.first), unsigned(o.second))))
            return false;
    // Also turns away a read without N that aligns straight across one of the sections.
    return !alignsInside(r, sections);
}

// The reads whose alignment (unclipped 5' position and CIGAR without hard
// clips) is the most common, the first such in list order on a tie.
void mostCommonAlignment(const ReadArray& reads, ReadArray& out) {
    // CIGAR words are compared whole, so M and = differ even at equal length. 5H50M equals 50M,
    // but 50M10S does not.
    auto same = [](const Read* a, const Read* b) {
        if (unclipped_5prime_pos(a, true) != unclipped_5prime_pos(b, true)) return false;
        int i = 0, j = 0;
        for (;;) {
            while (i < a->ncigar && bam_cigar_op(a->cigar[i]) == BAM_CHARD_CLIP) ++i;
            while (j < b->ncigar && bam_cigar_op(b->cigar[j]) == BAM_CHARD_CLIP) ++j;
            // Hard clips are skipped on both sides first, so the two CIGARs must run out together.
            if (i == a->ncigar || j == b->ncigar) return i == a->ncigar && j == b->ncigar;
            if (a->cigar[i++] != b->cigar[j++]) return false;
        }
    };
    // Compares all reads with one another, so the cost grows with the square of their number. The
    // strict comparison below keeps the earliest read on a tie.
    size_t best = 0, bestCount = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        size_t count = 0;
        for (const Read* r : reads) count += same(reads[i], r);
        if (count > bestCount) {
            best = i;
            bestCount = count;
        }
    }
    // out must be a different list from reads, which is still walked after this.
    out.clear();
    for (Read* r : reads)
        if (same(reads[best], r)) out.push_back(r);
}

// Owns the segment records and the cut reads, so that they are freed on any return or exception of
// the joining.
struct Cleanup {
    std::deque<bam1_t*> records;
    std::vector<std::unique_ptr<BAMRead>> reads;
    ~Cleanup() {
        for (bam1_t* b : records) bam1_destroy(b);
    }
};

}  // namespace

// Walks the CIGAR with a reference and a query position, and keeps the part of each operator that
// falls into the segment. A read 5S20M100N30M at 100 cut to [220, 300) gives 30M, query [25, 55)
// and reference [220, 250).
void cut_read_to_segment(const Read& read, int64_t start, int64_t end, SegmentCut& out) {
    out.cigar.clear();
    // Extreme starting values let add narrow them with min and max; they remain as they are when
    // no event falls into the segment.
    out.qStart = INT_MAX;
    out.qEnd = INT_MIN;
    out.refStart = INT64_MAX;
    out.refEnd = INT64_MIN;
    // The outermost operators that are not hard clips, which tell a leading soft clip from a
    // trailing one.
    int first = 0, last = read.ncigar - 1;
    while (first <= last && bam_cigar_op(read.cigar[first]) == BAM_CHARD_CLIP) ++first;
    while (last >= first && bam_cigar_op(read.cigar[last]) == BAM_CHARD_CLIP) --last;
    auto add = [&](int op, int64_t len, int64_t rs, int64_t re, int qs, int qe) {
        if (len <= 0) return;
        out.cigar.add(uint32_t(len), uint32_t(op));
        out.refStart = std::min(out.refStart, rs);
        out.refEnd = std::max(out.refEnd, re);
        out.qStart = std::min(out.qStart, qs);
        out.qEnd = std::max(out.qEnd, qe);
    };
    int64_t ref = int64_t(read.pos);
    int q = 0;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = bam_cigar_op(read.cigar[i]);
        const int len = int(bam_cigar_oplen(read.cigar[i]));
        if (op == BAM_CSOFT_CLIP) {
            if (i == first && ref >= start && ref < end) {
                // Only the part between the segment start and the read start.
                const int fit = int(std::min<int64_t>(len, ref - start));
                // Keeps the clip bases next to the alignment: 8S before position 100 in a segment
                // from 95 keeps 5 bases, query offsets 3 to 8. A segment that starts at the read
                // start leaves none, and add drops the zero length.
                add(BAM_CSOFT_CLIP, fit, ref, ref, q + len - fit, q + len);
            } else if (i == last && i != first && ref > start && ref <= end) {
                const int fit = int(std::min<int64_t>(len, end - ref));
                add(BAM_CSOFT_CLIP, fit, ref, ref, q, q + fit);
            }
            // The query position passes the whole clip, however little of it was kept, or the
            // later offsets would be wrong.
            q += len;
        } else if (isAligned(op)) {
            const int64_t a = std::max(ref, start), b = std::min(ref + len, end);
            if (a < b) add(BAM_CMATCH, b - a, a, b, q + int(a - ref), q + int(b - ref));
            ref += len;
            q += len;
        } else if (op == BAM_CINS) {
            // An insertion has no reference width and is kept on either edge of the segment. In
            // 20M2I100N the insertion sits exactly at the end of the left exon and would be lost
            // with a strict test.
            if (ref >= start && ref <= end) add(BAM_CINS, len, ref, ref, q, q + len);
            q += len;
        } else if (op == BAM_CDEL) {
            const int64_t a = std::max(ref, start), b = std::min(ref + len, end);
            // A deletion takes no read bases, so its query span is empty and only places the cut.
            if (a < b) add(BAM_CDEL, b - a, a, b, q, q);
            ref += len;
        } else if (op == BAM_CREF_SKIP) {
            ref += len;
        }
    }
}

// Sections (10,20), (15,30) and (30,40) move covered from 10 to 20, 30 and 40, so [10, 40) is
// known. With (10,20) and (25,40) the sweep stops at the hole after 20. Sections that reach
// outside the range are passed over.
bool n_section_is_known(const std::vector<std::pair<unsigned, unsigned>>& sections, int64_t start, int64_t end) {
    if (start >= end) return false;
    // Sorted by start: sweep the sections inside [start, end) from start.
    int64_t covered = start;
    for (const auto& s : sections) {
        if (int64_t(s.first) < start || int64_t(s.second) > end) continue;
        if (int64_t(s.first) > covered) break;
        covered = std::max<int64_t>(covered, s.second);
    }
    return covered == end;
}

// Merges the sections of all reads first and tests the reads afterwards, since a section of a
// later read can hit an earlier one. Without any section the reads agree.
bool reads_agree_on_n_sections(const std::vector<Read*>& reads) {
    std::vector<std::pair<unsigned, unsigned>>& sections = joinWorkspace().readSections;
    sections.clear();
    for (const Read* r : reads) merge_read_n_sections(r, sections);
    if (sections.empty()) return true;
    for (const Read* r : reads)
        if (alignsInside(r, sections)) return false;
    return true;
}

// Reduces the reads' aligned blocks to sorted disjoint runs, then demands that each block of b
// lies within one run.
bool record_aligned_within_reads(const bam1_t* b, const std::vector<Read*>& reads) {
    JoinWorkspace& w = joinWorkspace();
    w.covered.clear();
    for (const Read* r : reads) appendAlignedBlocks(r->cigar, r->ncigar, r->pos, w.covered);
    std::sort(w.covered.begin(), w.covered.end());
    // Merged into disjoint runs.
    size_t k = 0;
    // k counts the runs written and does not pass i, so merging in place is possible. Touching
    // blocks merge too: [100, 110) and [110, 120) from two reads together cover a record block
    // [105, 115).
    for (size_t i = 0; i < w.covered.size(); ++i) {
        if (k > 0 && w.covered[i].first <= w.covered[k - 1].second)
            w.covered[k - 1].second = std::max(w.covered[k - 1].second, w.covered[i].second);
        else
            w.covered[k++] = w.covered[i];
    }
    w.covered.resize(k);
    w.blocks.clear();
    appendAlignedBlocks(bam1_cigar(b), int(b->core.n_cigar_op), b->core.pos, w.blocks);
    for (const auto& blk : w.blocks) {
        // Finds the first run that starts after the block's start; as runs are disjoint, only the
        // one before it can contain the block.
        auto it = std::upper_bound(w.covered.begin(), w.covered.end(), std::make_pair(blk.first, INT64_MAX));
        if (it == w.covered.begin() || std::prev(it)->second < blk.second) return false;
    }
    return true;
}

// Until the stat snapshot is taken, the function can return false directly. After it, giving up
// has to go through fail, which puts the counts back.
bool consensus_with_Nsections(UMIConsensusCaller* caller, UMIConsensusCaller* segmentCaller,
                              const std::string& name, const std::pair<long int, long int>& range,
                              const std::vector<Read*>& reads, std::deque<bam1_t*>& records, ConsensusStat& stat) {
    if (reads.empty()) return false;
    std::vector<std::pair<unsigned, unsigned>> sections;
    for (const Read* r : reads) merge_read_n_sections(r, sections);
    if (sections.empty()) return false;
    if (!segmentCaller) throw RuntimeError(formatError(ERR_FMT("Reads contains N cigars. Need run in rna mode\n")));

    // Judged from the first two reads and an even count. It decides whether a read absent from a
    // segment gets a placeholder and whether a failed join returns false or falls back.
    const bool matePairs = reads.size() >= 2 && reads.size() % 2 == 0 && reads[0]->qname && reads[1]->qname &&
                           strcmp(reads[0]->qname, reads[1]->qname) == 0 &&
                           (((reads[0]->flag & BAM_FREAD1) && (reads[1]->flag & BAM_FREAD2)) ||
                            ((reads[0]->flag & BAM_FREAD2) && (reads[1]->flag & BAM_FREAD1)));
    JoinWorkspace& w = joinWorkspace();
    // Cut at every section, a read aligned inside another's section would
    // lose those bases: mates that disagree are called apart (by the
    // caller), copies of one mate from the largest set that agrees with one
    // read's sections.
    const ReadArray* use = &reads;
    bool agree = true;
    for (const Read* r : reads)
        if (alignsInside(r, sections)) {
            agree = false;
            break;
        }
    if (!agree) {
        if (matePairs) return false;
        // Each read with sections proposes its own layout, and the one that most reads fit wins,
        // the earliest on a tie. If three reads skip [200, 300) and two skip [200, 320), the three
        // win and the two are left out.
        std::vector<std::pair<unsigned, unsigned>> layout;
        size_t bestCount = 0;
        for (const Read* r : reads) {
            get_read_n_sections(r, w.sections);
            if (w.sections.empty()) continue;
            layout.clear();
            // Copied out of w.sections because fitsSections below uses that buffer as scratch.
            for (const auto& o : w.sections) layout.emplace_back(unsigned(o.first), unsigned(o.second));
            std::sort(layout.begin(), layout.end());
            size_t count = 0;
            for (const Read* q : reads) count += fitsSections(q, layout, w.sections);
            if (count > bestCount) {
                bestCount = count;
                sections = layout;
            }
        }
        w.agreeing.clear();
        for (Read* q : reads)
            if (fitsSections(q, sections, w.sections)) w.agreeing.push_back(q);
        use = &w.agreeing;
    }

    // The segment consensuses count in stat only when they join.
    const int64_t saved[4] = {stat.nobs, stat.nsub, stat.nins, stat.ndel};
    // Drops the counts of the segments called so far. Mate pairs then return false with nothing
    // appended; other reads are called once as a whole, and the result goes straight to records.
    auto fail = [&]() {
        stat.nobs = saved[0];
        stat.nsub = saved[1];
        stat.nins = saved[2];
        stat.ndel = saved[3];
        if (matePairs) return false;
        // Segments that do not join: the reads sharing the most common
        // alignment give a record with a read's own CIGAR.
        mostCommonAlignment(*use, w.majority);
        // The widest possible range, so the fallback is not limited to the caller's range.
        const int64_t whole[2] = {INT64_MIN, INT64_MAX};
        caller->consensusGroup(name, whole, w.majority, nullptr, records, stat, nullptr);
        return true;
    };

    Cleanup segs;
    ReadArray segReads;
    const size_t S = sections.size();
    // S sections give up to S + 1 segments: range [100, 500) with the section [200, 300) gives
    // [100, 200) and [300, 500).
    for (size_t c = 0; c <= S; ++c) {
        const int64_t s = c == 0 ? int64_t(range.first) : std::max<int64_t>(range.first, sections[c - 1].second);
        const int64_t e = c == S ? int64_t(range.second) : std::min<int64_t>(range.second, sections[c].first);
        // Overlapping sections leave no room between them, and a section at the edge of the range
        // leaves none outside it.
        if (s >= e) continue;
        // segReads points into segs.reads, so both are emptied together. The records of earlier
        // segments stay for the join.
        segs.reads.clear();
        segReads.clear();
        for (const Read* r : *use) {
            SegmentCut& cut = w.cut;
            cut_read_to_segment(*r, s, e, cut);
            // Mate pairs keep a read without bases here, so that the list still alternates between
            // mates.
            if (cut.cigar.empty() && !matePairs) continue;
            const bool none = cut.cigar.empty();
            // The placeholder sits at the segment start, one position long, with no CIGAR and no
            // bases.
            const int64_t pos = none ? s : cut.refStart;
            // A cut that holds nothing but an insertion or a clip has no reference span and is
            // given one position.
            const int64_t end = none ? pos + 1 : std::max(cut.refEnd, pos + 1);
            const int qlen = none ? 0 : std::max(cut.qEnd - cut.qStart, 0);
            const int qoff = none ? 0 : cut.qStart;
            const BAMRead* src = dynamic_cast<const BAMRead*>(r);
            bam1_t* b = bam1_init();
            if (!b) throw std::bad_alloc();
            const int rc =
                bam1_fill(b, r->qname, int(strlen(r->qname)), r->flag, r->tid, int32_t(pos), int32_t(end), r->mapq,
                          int(cut.cigar.size()), cut.cigar.data(), r->mtid, r->mpos, r->isize, qlen,
                          reinterpret_cast<const char*>(r->getBases()) + qoff, r->getQuals() + qoff,
                          src ? src->bam.aux_len : 0, src ? bam1_aux(&src->bam) : nullptr);
            if (rc >= 0) segs.reads.push_back(std::make_unique<BAMRead>(b, r->rg, 0));
            // b is released before rc is tested, so a failed fill does not leak it. This relies on
            // the BAMRead holding its own data.
            bam1_destroy(b);
            if (rc < 0) throw std::bad_alloc();
            segReads.push_back(segs.reads.back().get());
        }
        // A segment no read reaches is left out without failing; the N then spans it, and the
        // check of the joined sections decides whether that is allowed.
        if (segReads.empty()) continue;
        // Inner segments are bounded by sections on both sides, the first and the last by the
        // range on one side.
        UMIConsensusCaller* which = c == 0 || c == S ? caller : segmentCaller;
        const int64_t region[2] = {s, e};
        const size_t before = segs.records.size();
        which->consensusGroup(name, region, segReads, nullptr, segs.records, stat, nullptr);
        // A segment with reads but without a consensus cannot be joined.
        if (segs.records.size() != before + 1) return fail();
    }
    // No segment had any reads.
    if (segs.records.empty()) return fail();

    // Join: the N between two records spans from the end of the one (with
    // its trailing clip, which becomes aligned) to the start of the next
    // (with its leading clip).
    w.cigar.clear();
    // The buffers still hold the previous join of this thread.
    w.bases.clear();
    w.quals.clear();
    w.bi.clear();
    w.bd.clear();
    bool indelQuals = true;
    int64_t prevEnd = 0;
    for (size_t k = 0; k < segs.records.size(); ++k) {
        const bam1_t* b = segs.records[k];
        int lead = 0, trail = 0;
        bam_soft_clip_lengths(*b, &lead, &trail, nullptr, nullptr);
        const int64_t pos = b->core.pos;
        if (k > 0) {
            // With the first record ending at 195 plus 5S, prevEnd is 200; the next at 303 after
            // 3S gives 303 - 3 - 200 = 100, the N over [200, 300).
            const int64_t gap = pos - lead - prevEnd;
            // Clips that meet or overlap leave no N, and a BAM CIGAR word has 28 bits for the
            // length.
            if (gap <= 0 || gap > int64_t(UINT32_MAX >> 4)) return fail();
            w.cigar.push_back(bam_cigar_word(BAM_CREF_SKIP, uint32_t(gap)));
        }
        prevEnd = int64_t(bam1_ref_end(b, bam1_cigar(b))) + trail;
        w.cigar.insert(w.cigar.end(), bam1_cigar(b), bam1_cigar(b) + b->core.n_cigar_op);
        const int len = b->core.l_seq;
        w.text.resize(size_t(len));
        bam1_seq_decode(len, bam1_seq(b), w.text.data(), false);
        w.bases += w.text;
        w.quals.insert(w.quals.end(), bam1_qual(b), bam1_qual(b) + len);
        const char* bi = zValue(b, "BI");
        const char* bd = zValue(b, "BD");
        // One segment without matching strings is enough to drop BI and BD from the whole record,
        // as they need one character per base.
        if (bi && bd && strlen(bi) == size_t(len) && strlen(bd) == size_t(len)) {
            w.bi += bi;
            w.bd += bd;
        } else {
            indelQuals = false;
        }
    }
    while (!w.cigar.empty() && bam_cigar_op(w.cigar.back()) == BAM_CREF_SKIP) w.cigar.pop_back();
    // Interior clips become aligned; equal neighbours merge.
    w.merged.clear();
    for (size_t i = 0; i < w.cigar.size(); ++i) {
        // Only the outer ends may stay clipped: 5S40M5S, 100N and 3S47M become 5S45M100N50M.
        const bool interior = i > 0 && i + 1 < w.cigar.size();
        const uint32_t op = bam_cigar_op(w.cigar[i]);
        w.merged.add(bam_cigar_oplen(w.cigar[i]), interior && op == BAM_CSOFT_CLIP ? uint32_t(BAM_CMATCH) : op);
    }
    w.cigar.assign(w.merged.begin(), w.merged.end());

    // Flag, mapping quality, mate fields and tags are taken from the first segment's record.
    const bam1_t* f = segs.records.front();
    const int64_t pos = f->core.pos;
    const int64_t end = pos + cigar_ref_length(w.cigar.data(), int(w.cigar.size()));
    // The joining never invents a section.
    get_n_sections(w.cigar.data(), int(w.cigar.size()), int(pos), w.sections);
    for (const auto& ns : w.sections)
        if (!n_section_is_known(sections, ns.first, ns.second)) return fail();

    // segs does not own out, so each exit before the push_back has to destroy it.
    bam1_t* out = bam1_init();
    if (!out) throw std::bad_alloc();
    int rc = bam1_fill(out, name.c_str(), int(name.size()), f->core.flag, f->core.refID, int32_t(pos),
                       int32_t(std::max(end, pos + 1)), f->core.mapq, int(w.cigar.size()), w.cigar.data(),
                       f->core.next_refID, f->core.next_pos, f->core.tlen, int(w.bases.size()), w.bases.data(),
                       w.quals.data(), f->aux_len, bam1_aux(f));
    // BI and BD of the first segment alone would not fit the joined bases.
    for (const auto& [tag, value] : {std::make_pair("BI", &w.bi), std::make_pair("BD", &w.bd)}) {
        // After a failure the second tag is left alone, and the error is handled once below.
        if (rc < 0) break;
        if (indelQuals)
            rc = bam1_aux_set(out, tag, 'Z', int(value->size() + 1), reinterpret_cast<const uint8_t*>(value->c_str()));
        else if (uint8_t* t = bam1_aux_find(out, tag))
            rc = bam1_aux_erase(out, t);
    }
    if (rc < 0) {
        bam1_destroy(out);
        throw std::bad_alloc();
    }
    // Clips turned aligned must lie where a read aligns.
    if (!record_aligned_within_reads(out, *use)) {
        // Destroyed first, because fail knows nothing of out.
        bam1_destroy(out);
        return fail();
    }
    // From here the caller's list holds the record; the segment records go with segs.
    records.push_back(out);
    return true;
}
