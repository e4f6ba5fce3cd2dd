/*
 * Cuts aligned reads at their N operations into pieces, trims piece ends that run into an intron
 * seen in another read, and returns the pieces overlapping a window in sorted order. splitReads
 * drives it: splitRead makes pieces and junctions for each read, and the fixer compares every new
 * piece with the known junctions and every new junction with the waiting pieces, so the order of
 * reads does not hide a pair. Trimming goes through SplitPiece::clip, which rewrites the CIGAR and
 * has the builder make a new read. Results point into storage that the next splitReads call or
 * release clears.
 */
#include "algo/qcal/JunctionSplitter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Total of the leading H operations and the S operations right after them.
int leadingClip(const uint32_t* cigar, int n) {
    int i = 0, total = 0;
    while (i < n && bam_cigar_op(cigar[i]) == BAM_CHARD_CLIP) total += int(bam_cigar_oplen(cigar[i++]));
    while (i < n && bam_cigar_op(cigar[i]) == BAM_CSOFT_CLIP) total += int(bam_cigar_oplen(cigar[i++]));
    return total;
}

bool isGap(uint32_t word) {
    const int op = bam_cigar_op(word);
    return op == BAM_CDEL || op == BAM_CREF_SKIP;
}

}  // namespace

// Hard clips are stepped over, not counted: 5H3S10M2S gives lead 3 and trail 2.
void softClipLengths(const uint32_t* cigar, int n, int& lead, int& trail) {
    lead = trail = 0;
    int i = 0;
    for (; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CSOFT_CLIP) lead += int(bam_cigar_oplen(cigar[i]));
        else if (op != BAM_CHARD_CLIP) break;
    }
    // Clips only: the leading run took them all.
    for (int j = n - 1; j > i; --j) {
        const int op = bam_cigar_op(cigar[j]);
        if (op == BAM_CSOFT_CLIP) trail += int(bam_cigar_oplen(cigar[j]));
        else if (op != BAM_CHARD_CLIP) break;
    }
}

// Merges D and N operations that touch an outer hard clip into that clip, so that no piece begins
// or ends on a gap. 5H10N20M becomes 15H20M and 10 is returned; the caller must move the position
// by that much, while gaps folded at the back need no shift. An end without a hard clip is left as
// it is.
int foldClipAdjacentGaps(std::vector<uint32_t>& cigar) {
    int front = 0;
    if (!cigar.empty() && bam_cigar_op(cigar[0]) == BAM_CHARD_CLIP) {
        size_t j = 1;
        while (j < cigar.size() && isGap(cigar[j])) front += int(bam_cigar_oplen(cigar[j++]));
        if (front) {
            cigar[0] = bam_cigar_word(BAM_CHARD_CLIP, int(bam_cigar_oplen(cigar[0])) + front);
            cigar.erase(cigar.begin() + 1, cigar.begin() + long(j));
        }
    }
    if (cigar.size() >= 2 && bam_cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
        size_t j = cigar.size() - 1;
        int back = 0;
        while (j > 0 && isGap(cigar[j - 1])) back += int(bam_cigar_oplen(cigar[--j]));
        if (back) {
            cigar.back() = bam_cigar_word(BAM_CHARD_CLIP, int(bam_cigar_oplen(cigar.back())) + back);
            cigar.erase(cigar.begin() + long(j), cigar.end() - 1);
        }
    }
    return front;
}

// ------------------------------------------------------------ pieces

SplitPiece SplitPiece::make(Read* read, std::unique_ptr<Read> owner) {
    SplitPiece p;
    p.read = read;
    p.owner = std::move(owner);
    int lead, trail;
    softClipLengths(read->cigar, read->ncigar, lead, trail);
    // The bounds take in the soft clips, so that with plain matches start and end line up with the
    // first and last stored base. Near the contig start this can go below 0, which is why
    // clipStart is held at 0.
    p.start = int(read->pos) - lead;
    p.end = int(read->end) + trail;
    p.clipStart = p.start < 0 ? 0 : p.start;
    p.clipEnd = p.end;
    p.readLength = read->len;
    return p;
}

// Builds the read cut down to clipStart..clipEnd, or returns null when the window equals the
// bounds or nothing would remain. A negative start with clipStart 0 counts as uncut.
std::unique_ptr<Read> SplitPiece::clip(PieceBuilder& builder) const {
    if ((clipStart == start || (start < 0 && clipStart == 0)) && clipEnd == end) return nullptr;
    if (clipEnd <= clipStart) return nullptr;
    const int tail = end - clipEnd;
    // head and limit are reference distances used as offsets along the read. A 50M piece at
    // 100..150 with clipEnd 145 has tail 5, limit 45 and head 0, and comes out as 45M5H.
    const int limit = readLength - tail;
    const int head = (start < 0 && clipStart == 0) ? 0 : clipStart - start;
    const int newLength = limit - head;
    // An indel can make the query window empty although the reference
    // window is not: nothing would be left to write.
    if (newLength <= 0) return nullptr;

    const uint32_t* c = read->cigar;
    const int n = read->ncigar;
    const int firstH = n > 0 && bam_cigar_op(c[0]) == BAM_CHARD_CLIP ? int(bam_cigar_oplen(c[0])) : 0;
    // Needs two operations, so that a lone hard clip is not counted at both ends.
    const int lastH = n >= 2 && bam_cigar_op(c[n - 1]) == BAM_CHARD_CLIP ? int(bam_cigar_oplen(c[n - 1])) : 0;

    std::vector<uint32_t>& out = builder.cigar;
    out.clear();
    if (head + firstH) out.push_back(bam_cigar_word(BAM_CHARD_CLIP, head + firstH));
    int m = 0, frontAdjust = 0, backAdjust = 0, cutFront = 0;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(c[i]);
        const int len = int(bam_cigar_oplen(c[i]));
        switch (op) {
            case BAM_CMATCH:
            case BAM_CINS:
            case BAM_CREF_SKIP:
            case BAM_CSOFT_CLIP:
            case BAM_CEQUAL:
            case BAM_CDIFF: {
                const int lo = std::max(m, head), hi = std::min(m + len, limit);
                if (hi > lo) out.push_back(bam_cigar_word(op, hi - lo));
                // cutFront counts only stored bases, since it becomes the offset into the bases
                // and qualities; N has none.
                if (op != BAM_CREF_SKIP) {
                    if (m + len <= head) cutFront += len;
                    else if (m < head) cutFront += head - m;
                }
                // The new hard clips count reference bases, so cut inserted bases are taken off
                // again. For 4M2I14M with head 5, one inserted base is cut and the front clip is
                // 4H, not 5H.
                if (op == BAM_CINS) {
                    if (m < head) frontAdjust -= std::min(m + len, head) - m;
                    else if (m + len > limit) backAdjust -= m + len - std::max(m, limit);
                }
                m += len;
                break;
            }
            case BAM_CDEL:
            case BAM_CPAD:
                // A deletion outside the window is dropped, but its length goes into the clip on
                // that side. One lying exactly at head is kept here and folded into the clip
                // afterwards.
                if (head <= m && m < limit) out.push_back(c[i]);
                else if (op == BAM_CDEL && m < head) frontAdjust += len;
                else if (op == BAM_CDEL) backAdjust += len;
                break;
            default:  // H: handled around the walk
                break;
        }
    }
    const int trailH = tail + lastH + backAdjust;
    if (trailH > 0) out.push_back(bam_cigar_word(BAM_CHARD_CLIP, trailH));
    if (frontAdjust && !out.empty() && bam_cigar_op(out[0]) == BAM_CHARD_CLIP) {
        const int len = int(bam_cigar_oplen(out[0])) + frontAdjust;
        // Only inserted bases were cut: no clip is left to record.
        if (len > 0) out[0] = bam_cigar_word(BAM_CHARD_CLIP, len);
        else out.erase(out.begin());
    }
    foldClipAdjacentGaps(out);
    int position = int(read->pos);
    // Comparing the clips before and after gives the reference shift, even if only soft clipped
    // bases went. 5S45M with head 3 becomes 3H2S45M, 5 against 5, so the position stays. This must
    // follow the folding, which can lengthen the front clip.
    if (cutFront > 0) position += leadingClip(out.data(), int(out.size())) - leadingClip(c, n);
    return builder.makeSubRead(*read, position, out, cutFront, newLength);
}

// Rebuilding the piece from the clipped read resets its bounds and window, so a second call finds
// nothing to cut. The old read, if owned, is released only after the new one exists.
void SplitPiece::apply(PieceBuilder& builder) {
    std::unique_ptr<Read> r = clip(builder);
    if (!r) return;
    Read* raw = r.get();
    *this = make(raw, std::move(r));
}

// ------------------------------------------------------------ builder

PieceBuilder::PieceBuilder() : record_(bam1_init()) {
    if (!record_) throw std::bad_alloc();
}

PieceBuilder::~PieceBuilder() { bam1_destroy(record_); }

std::unique_ptr<Read> PieceBuilder::makeSubRead(const Read& read, int position, const std::vector<uint32_t>& cig,
                                                int queryOffset, int queryLength) {
    // A read stored without bases (SEQ "*") gives pieces without bases; a
    // slice never reaches past the stored bases.
    if (read.len <= 0 || queryOffset >= read.len) queryLength = 0;
    else queryLength = std::min(queryLength, read.len - queryOffset);
    const char* bases = queryLength ? reinterpret_cast<const char*>(read.getBases()) + queryOffset : "";
    const uint8_t* quals = queryLength && read.getQuals() ? read.getQuals() + queryOffset : nullptr;
    const BAMRead* source = dynamic_cast<const BAMRead*>(&read);
    // Tags are carried over only from a BAMRead; other reads give pieces without them.
    const uint8_t* aux = source ? bam1_aux(&source->bam) : nullptr;
    const int auxLen = source ? source->bam.aux_len : 0;
    const int nCigar = int(cig.size());
    const int32_t end = position + int32_t(cigar_ref_length(cig.data(), nCigar));
    if (bam1_fill(record_, read.qname, int(strlen(read.qname)), read.flag, read.tid, position, end, read.mapq,
                  nCigar, cig.data(), read.mtid, read.mpos, read.isize, queryLength, bases, quals, auxLen, aux) < 0)
        throw std::bad_alloc();
    auto piece = std::make_unique<BAMRead>(record_, read.rg, 0);
    piece->input = read.input;
    return piece;
}

// Makes a piece from the CIGAR operations from..to, with to excluded. The parts left out become
// hard clips measured on the reference, introns included: 50M1000N50M at 100 gives 50M1050H at 100
// and 1050H50M at 1150.
std::unique_ptr<Read> PieceBuilder::makeSplitPiece(const Read& read, int from, int to) {
    const uint32_t* c = read.cigar;
    int p = int(read.pos), r = int(read.pos), q0 = 0, q1 = 0;
    for (int i = 0; i < to; ++i) {
        const int op = bam_cigar_op(c[i]);
        const int len = int(bam_cigar_oplen(c[i]));
        if (bam_cigar_consumes_ref(op)) {
            if (i < from) p += len;
            r += len;
        }
        if (bam_cigar_consumes_query(op)) {
            if (i < from) q0 += len;
            q1 += len;
        }
    }
    int lead, trail;
    softClipLengths(c, read.ncigar, lead, trail);
    cigar.clear();
    if (from > 0) {
        const int h = lead + (p - int(read.pos));
        if (h > 0) cigar.push_back(bam_cigar_word(BAM_CHARD_CLIP, h));
    }
    cigar.insert(cigar.end(), c + from, c + to);
    if (to < read.ncigar - 1) {
        const int h = int(read.end) + trail - r;
        if (h > 0) cigar.push_back(bam_cigar_word(BAM_CHARD_CLIP, h));
    }
    // A piece may begin with a deletion right after the intron; folding it moves the start.
    const int shift = foldClipAdjacentGaps(cigar);
    return makeSubRead(read, p + shift, cigar, q0, q1 - q0);
}

// ------------------------------------------------------------ fixer

void OverhangFixer::reset(int maxBases, int maxMismatches, const char* ref, int refStart, int refEnd) {
    maxBases_ = maxBases;
    maxMismatches_ = maxMismatches;
    ref_ = ref;
    refStart_ = refStart;
    refEnd_ = refEnd;
    byStart_.clear();
    byEnd_.clear();
    pending_.clear();
}

void OverhangFixer::addPiece(SplitPiece piece) {
    const int s = piece.start, e = piece.end;
    near_.clear();
    // The two sorted lists find junctions that start inside the piece and those that end inside
    // it. A junction spanning the whole piece is not looked for, as checkPiece would leave it
    // alone.
    for (auto it = std::lower_bound(byStart_.begin(), byStart_.end(), std::make_pair(s - 1, INT_MIN));
         it != byStart_.end() && it->first <= e + 1; ++it)
        if (s < it->second && it->first < e) near_.push_back(*it);
    for (auto it = std::lower_bound(byEnd_.begin(), byEnd_.end(), std::make_pair(s - 1, INT_MIN));
         it != byEnd_.end() && it->first <= e + 1; ++it)
        if (s < it->first && it->second < e) near_.emplace_back(it->second, it->first);
    // A junction lying wholly inside the piece is found by both searches and must be checked once.
    std::sort(near_.begin(), near_.end());
    near_.erase(std::unique(near_.begin(), near_.end()), near_.end());
    for (const auto& j : near_) checkPiece(j.first, j.second, piece);
    pending_.push_back(std::move(piece));
}

void OverhangFixer::addJunction(int start, int end) {
    const auto junction = std::make_pair(start, end);
    auto at = std::lower_bound(byStart_.begin(), byStart_.end(), junction);
    if (at != byStart_.end() && *at == junction) return;
    // Pieces that arrived before this junction are checked now; later ones meet it in addPiece.
    for (SplitPiece& piece : pending_) checkPiece(start, end, piece);
    byStart_.insert(at, junction);
    const auto byEnd = std::make_pair(end, start);
    byEnd_.insert(std::lower_bound(byEnd_.begin(), byEnd_.end(), byEnd), byEnd);
}

void OverhangFixer::checkPiece(int a, int b, SplitPiece& piece) {
    const int s = piece.start, e = piece.end, L = piece.readLength;
    bool left;
    int n;
    // The piece runs off its right end into the intron a..b by n bases; the other branch is the
    // same at the left end. The strict comparisons spare the pieces on either side of their own
    // junction, which only touch a or b.
    if (s < a && a < e && e < b) {
        left = false;
        n = e - a;
    } else if (a < s && s < b && b < e) {
        left = true;
        n = b - s;
    } else {
        return;
    }
    // A read without bases has L 0 and leaves here, before its bases are read.
    if (n > maxBases_ || n > L / 2) return;
    const int refFrom = left ? s : e - n;
    if (refFrom < refStart_ || refFrom + n > refEnd_) return;
    const char* bases = reinterpret_cast<const char*>(piece.read->getBases()) + (left ? 0 : L - n);
    const char* ref = ref_ + (refFrom - refStart_);
    int mismatches = 0;
    for (int i = 0; i < n && mismatches <= maxMismatches_; ++i)
        if (bases[i] != ref[i]) ++mismatches;
    // The overhang stays if it matches the intron's reference well enough: besides the limit,
    // fewer than about half the bases may differ. With n 1 a single mismatch cuts it, with n 3 it
    // takes two.
    if (mismatches <= maxMismatches_ && mismatches < (n + 1) / 2) return;
    if (left) piece.clipStart = std::max(piece.clipStart, b);
    else piece.clipEnd = std::min(piece.clipEnd, a);
    // Applied at once so that the next junction is compared with the new bounds.
    piece.apply(builder_);
}

// ------------------------------------------------------------ splitter

JunctionSplitter::~JunctionSplitter() {
    release();
    for (bam1_t* r : records_) bam1_destroy(r);
}

void JunctionSplitter::release() {
    // The outputs point to reads held by kept_, so they go first.
    out_.clear();
    kept_.clear();
}

size_t JunctionSplitter::splitRead(Read* read, std::vector<SplitPiece>& list, int lo, int hi,
                                   OverhangFixer* fixer) {
    auto emit = [&](SplitPiece piece) {
        if (fixer) fixer->addPiece(std::move(piece));
        else list.push_back(std::move(piece));
    };
    PieceBuilder& builder = fixer_.builder();
    const uint32_t* c = read->cigar;
    const int n = read->ncigar;
    // g is the reference start of the current piece and k the index of the last N, so a piece
    // covers operations k + 1 up to the next N.
    int pos = int(read->pos), g = pos, k = -1;
    bool split = false;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(c[i]);
        const int f = bam_cigar_consumes_ref(op) ? pos + int(bam_cigar_oplen(c[i])) : pos;
        if (op == BAM_CREF_SKIP) {
            split = true;
            // Pieces and junctions beyond the widened window lo..hi are not built.
            if (g < hi && lo < pos) {
                std::unique_ptr<Read> piece = builder.makeSplitPiece(*read, k + 1, i);
                Read* raw = piece.get();
                emit(SplitPiece::make(raw, std::move(piece)));
            }
            if (fixer && lo < f && pos < hi) fixer->addJunction(pos, f);
            k = i;
            g = f;
        }
        pos = f;
    }
    if (!split) {
        // A read without N is passed on as it is, not owned by the piece, and without a window
        // test.
        emit(SplitPiece::make(read, nullptr));
    } else if (lo < pos && g < hi) {
        std::unique_ptr<Read> piece = builder.makeSplitPiece(*read, k + 1, n);
        Read* raw = piece.get();
        emit(SplitPiece::make(raw, std::move(piece)));
    }
    return list.size();
}

const std::vector<SplitOutput>& JunctionSplitter::splitReads(Locus wb, Locus we, const std::list<Read*>& reads,
                                                             const Params& params, const char* ref,
                                                             int refStart, int refEnd,
                                                             std::map<int, int>& readsPerStep,
                                                             std::map<int, int>& splicesPerStep) {
    release();
    const int ra = params.readAhead;
    fixer_.reset(params.overhangMaxBases, params.overhangMaxMismatches, ref, refStart, refEnd);
    local_.clear();
    // The window is widened by the read-ahead so that junctions just outside can still trim pieces
    // inside; the test keeps lo from going below 0.
    const int lo = (ra > 0 && Locus(ra) > wb) ? 0 : int(wb) - ra;
    const int hi = (ra < 0 && Locus(-ra) > we) ? 0 : int(we) + ra;
    OverhangFixer* fixer = params.ignoreOverhang ? nullptr : &fixer_;
    for (Read* read : reads) splitRead(read, local_, lo, hi, fixer);
    // This counts pieces, not reads. With ignoreOverhang the fixer receives none, so the count
    // goes to key 0.
    readsPerStep[int(fixer_.pending().size())] += 1;
    splicesPerStep[int(fixer_.junctionCount())] += 1;

    std::vector<SplitPiece>& pieces = fixer ? fixer_.pending() : local_;
    PieceBuilder& builder = fixer_.builder();
    for (SplitPiece& piece : pieces) {
        piece.apply(builder);
        const Locus s = piece.read->pos, e = piece.read->end;
        // The window is half open: a piece 100..150 is not selected for a window starting at 150.
        // A piece without reference length is treated as one base long, so it is still selected at
        // its start.
        const bool selected = (e == s ? wb < s + 1 : wb < e) && s < we;
        // An unselected piece of our own is freed with the list.
        if (selected) kept_.push_back(std::move(piece));
    }
    pieces.clear();

    // The records are kept between calls and only added to when a call needs more.
    while (records_.size() < kept_.size()) {
        bam1_t* r = bam1_init();
        if (!r) throw std::bad_alloc();
        records_.push_back(r);
    }
    for (size_t i = 0; i < kept_.size(); ++i) kept_[i].read->toBam(records_[i]);
    // Sorting indexes keeps each piece paired with its record, and the stable sort leaves equal
    // pieces in arrival order.
    order_.resize(kept_.size());
    std::iota(order_.begin(), order_.end(), size_t(0));
    std::stable_sort(order_.begin(), order_.end(), [this](size_t x, size_t y) {
        return bam1_compare(records_[x], records_[y], 4, nullptr, nullptr, true, 0) < 0;
    });
    out_.clear();
    for (size_t i : order_) out_.push_back({kept_[i].read, kept_[i].owned(), records_[i]});
    return out_;
}
