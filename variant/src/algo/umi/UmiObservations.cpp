/*
 * Lays the reads of a UMI family on columns, collects the observed bases and qualities per column,
 * and passes them on. accumBaseObservations uses consensus columns and may join overlapping mates
 * into pairs; accumDuplexGroup uses the first read's own offsets as columns. Both fill a
 * thread-local ObservationAccumulator: clear it, set tid, length and colToRef, add observations,
 * then call dispatch. dispatch either adds to a LocusAlleleCount or multiplies the model's result
 * into the likelihoods. The working arrays are reused from family to family, so each walk must
 * reset what it reads.
 */
#include "algo/umi/UmiObservations.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "algo/umi/UmiReadUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// Room given to a column that has no memory yet, so that small families do not reallocate on each
// doubling.
constexpr size_t kColumnReserve = 16;

template <class T>
void retire(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare) {
    // Each column is emptied but keeps its memory and moves to the spare list, from which
    // sizeColumns takes it back for the next family.
    for (auto& c : cols) {
        c.clear();
        spare.push_back(std::move(c));
    }
    cols.clear();
}

template <class T>
void sizeColumns(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare, int length) {
    // A negative length is treated as 0. Columns beyond the number of spares start without memory,
    // and append reserves it at the first observation.
    cols.resize(size_t(length > 0 ? length : 0));
    for (auto& c : cols) {
        if (!spare.empty()) {
            c = std::move(spare.back());
            spare.pop_back();
        }
    }
}

template <class T>
void append(std::vector<T>& col, const T& v) {
    if (col.capacity() == 0) col.reserve(kColumnReserve);
    col.push_back(v);
}

}  // namespace

// Must run before tid, length and colToRef are set for a new family, since it wipes all three.
void ObservationAccumulator::clear() {
    retire(singles, spareSingles);
    retire(pairs, sparePairs);
    tid = -1;
    length = 0;
    colToRef = nullptr;
}

void ObservationAccumulator::sizeSingles() {
    // Columns are made at the first use, so length must already be set. A table that is still
    // empty tells dispatch that no observation of that kind was added.
    if (singles.empty()) sizeColumns(singles, spareSingles, length);
}

void ObservationAccumulator::sizePairs() {
    if (pairs.empty()) sizeColumns(pairs, sparePairs, length);
}

void ObservationAccumulator::addSingle(int col, int a, int b) {
    sizeSingles();
    // The column is not checked here; callers must keep it within 0 and length - 1.
    append(singles[size_t(col)], bq_t{int8_t(a), uint8_t(b)});
}

void ObservationAccumulator::addPair(int col, bq_t first, bq_t second) {
    sizePairs();
    append(pairs[size_t(col)], bq_pair_t{first, second});
}

void ObservationAccumulator::dispatch(const RepAwareErrorModel& ctx, double* lik, LocusAlleleCount* lac) {
    const int dim = ctx.model ? ctx.model->dim : ctx.dim;
    if (lac) {
        const bool isBase = dim == 4;
        // Counts by reference position need a map that covers every column; without one this part
        // is left out and the duplex counts below are still added.
        if (colToRef && int(colToRef->size()) >= length) {
            if (!singles.empty()) lac->accumSingles(tid, length, colToRef->data(), singles, isBase, dim);
            if (!pairs.empty()) lac->accumPairs(tid, length, colToRef->data(), pairs, isBase, dim);
        }
        // The duplex counter is handed a full set of columns even when the family produced only
        // pairs or nothing.
        sizeSingles();
        lac->duplex.accumBQ(singles, isBase);
        // With an accumulator given, the likelihoods are left untouched; the two uses exclude each
        // other.
        return;
    }
    if ((singles.empty() && pairs.empty()) || !lik) return;
    // lik moves on by dim in the loop header, so it stays in step with the column even when the
    // body skips one outside the context's range.
    for (int c = 0; c < length; ++c, lik += dim) {
        const std::vector<bq_t>* s = singles.empty() ? nullptr : &singles[size_t(c)];
        const std::vector<bq_pair_t>* p = pairs.empty() ? nullptr : &pairs[size_t(c)];
        if (c < ctx.start || c >= ctx.end) continue;
        // A column for which the context has no model leaves its likelihoods as they are.
        if (const ErrorModel* m = ctx.modelAt(c)) m->applyModel(s, p, lik);
    }
}

// One accumulator per thread needs no lock, but the reference must not be passed to another
// thread. The base, indel and duplex accumulators are separate objects, so clearing one leaves the
// others alone.
ObservationAccumulator& baseAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

ObservationAccumulator& indelAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

ObservationAccumulator& duplexAccumulator() {
    static thread_local ObservationAccumulator acc;
    return acc;
}

namespace {

// calc_overlap: unset means on, else its integer value.
bool calcOverlap() {
    static const bool on = [] {
        const char* v = getenv("calc_overlap");
        // Any text that does not start with a number reads as 0 and so turns the overlap handling
        // off. The variable is looked up once per process.
        return v ? strtol(v, nullptr, 10) != 0 : true;
    }();
    return on;
}

struct BaseCell {
    // Offset of the base in its read, or -1 when the read has no base in this column. It also
    // selects the row of the read's emission table.
    int32_t readPos;
    int8_t base;
    uint8_t qual;
};

struct InsertionAt {
    // Reference position of the base that follows the insertion.
    int64_t pos;
    int32_t len;
    int32_t col;
};

// Per-thread working arrays of the walks, reused from family to family.
struct WalkScratch {
    std::vector<int32_t> refToCol;
    std::vector<int32_t> colToRef;
    std::vector<InsertionAt> insertions;
    // Two tables, one for each mate of a pair; unpaired reads use only the first.
    std::vector<BaseCell> table[2];
};

WalkScratch& walkScratch() {
    static thread_local WalkScratch s;
    return s;
}

// refToCol, colToRef and the consensus insertions of consCigar over
// [start, end): every base of a deletion maps to the column after it.
void mapConsensus(WalkScratch& s, int64_t start, int64_t end, int length, const std::vector<uint32_t>& consCigar) {
    const int64_t span = end > start ? end - start : 0;
    // Positions that the CIGAR does not reach stay mapped to column 0, whereas columns without a
    // reference base stay at -1.
    s.refToCol.assign(size_t(span), 0);
    s.colToRef.assign(size_t(length > 0 ? length : 0), -1);
    s.insertions.clear();
    int32_t c = 0;
    // The consensus CIGAR is taken to begin at start. For 5M2I5M from 100, columns 0 to 4 are 100
    // to 104, columns 5 and 6 have no reference position, the insertion is stored at 105 with
    // column 5, and position 105 maps to column 7.
    int64_t r = start;
    for (uint32_t w : consCigar) {
        const int op = int(bam_cigar_op(w));
        const int32_t l = int32_t(bam_cigar_oplen(w));
        if (op == BAM_CINS) {
            bool found = false;
            // If the same position and length come up again, the stored column is replaced; a
            // second entry would not be found, since insertionColumn returns the first match.
            for (InsertionAt& i : s.insertions)
                if (i.pos == r && i.len == l) i.col = c, found = true;
            if (!found) s.insertions.push_back({r, l, c});
            c += l;
            continue;
        }
        if (op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
        const bool query = bam_cigar_type(op) & 1;
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        // The reference position advances for every operation that gets here, soft clips included,
        // so clipped bases have a column in refToCol but no entry in colToRef. With 10M2D5M from
        // 100, positions 110, 111 and 112 all map to column 10.
        for (int32_t k = 0; k < l; ++k, ++r) {
            if (r >= start && r < end) s.refToCol[size_t(r - start)] = c;
            if (aligned && c < length) s.colToRef[size_t(c)] = int32_t(r);
            if (query) ++c;
        }
    }
}

int insertionColumn(const WalkScratch& s, int64_t pos, int32_t len) {
    for (const InsertionAt& i : s.insertions)
        if (i.pos == pos && i.len == len) return i.col;
    return -1;
}

// One read's bases laid on the consensus columns.
void walkBaseRead(WalkScratch& s, std::vector<BaseCell>& table, const Read* read, const std::pair<int, int>& clip,
                  int64_t start, int64_t end, int length, const std::vector<uint8_t>& mask, bool trainingMode) {
    // The tables still hold the previous read, so every cell is marked empty first.
    for (BaseCell& c : table) c.readPos = -1;
    const uint8_t* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    auto put = [&](int col, int off) {
        // Bases whose code is above 3 and columns outside the consensus are dropped. If two bases
        // of the read reach the same column, the later one replaces the earlier.
        const uint8_t code = umiBaseCodeTable[bases[off]];
        if (code > 3 || col < 0 || col >= length) return;
        table[size_t(col)] = {off, int8_t(code), quals[off]};
    };
    if (int64_t(read->pos) < end) {
        Read::AlignEvent ev;
        read->beginAlign(ev, read->pos, Locus(end), Read::SNP | Read::INS);
        while (read->nextAlign(ev)) {
            if (ev.type & Read::SNP) {
                for (int64_t r = ev.sloc; r < int64_t(ev.eloc); ++r) {
                    // The mask and the column map begin at start, so an earlier position would
                    // index below zero.
                    if (r < start) continue;
                    const uint8_t m = mask[size_t(r - start)];
                    // Aligned bases at positions masked 2 or 3 are not used; the clipped bases
                    // further down have their own condition, a mask of exactly 4.
                    if (m == 2 || m == 3) continue;
                    put(s.refToCol[size_t(r - start)], ev.soff + int(r - ev.sloc));
                }
            } else if (ev.type & Read::INS) {
                const int32_t n = ev.eoff - ev.soff;
                // An inserted stretch is used only if the consensus has one at the same position
                // with the same length; otherwise its bases have no column and are dropped.
                const int col = n >= 1 ? insertionColumn(s, ev.sloc, n) : -1;
                if (col < 0) continue;
                for (int32_t j = 0; j < n; ++j) put(col + j, ev.soff + j);
            }
        }
    }
    if (trainingMode) return;
    auto clipped = [&](int64_t r, int off) {
        if (r < start || r >= end || mask[size_t(r - start)] != 4) return;
        put(s.refToCol[size_t(r - start)], off);
    };
    // Clipped bases are placed as if the alignment ran on without gaps. For a read at 100 with
    // five leading clipped bases, offsets 0 to 4 go to positions 95 to 99.
    for (int j = 0; j < clip.first; ++j) clipped(int64_t(read->pos) - clip.first + j, j);
    // The trailing bases continue from read->end: with length 50 and three clipped bases, offsets
    // 47 to 49 go to end, end + 1 and end + 2.
    for (int j = 0; j < clip.second; ++j) clipped(int64_t(read->end) + j, read->len - clip.second + j);
}

void applySingle(ObservationAccumulator& acc, int col, const BaseCell& c, const double* e, int minBQ, double* lik,
                 int* counts) {
    // A read with its own emission table is multiplied in directly, four values per base, and
    // minBQ is not applied to it. Without a table the base must reach minBQ and is stored for
    // dispatch.
    if (e) {
        if (counts) counts[col * 4 + c.base] += 1;
        if (lik)
            for (int k = 0; k < 4; ++k) lik[col * 4 + k] *= e[c.readPos * 4 + k];
    } else if (c.qual >= minBQ) {
        acc.addSingle(col, c.base, c.qual);
        if (counts) counts[col * 4 + c.base] += 1;
    }
}

}  // namespace

void accumBaseObservations(const RepAwareErrorModel& ctx, int minBQ, const std::vector<Read*>& reads,
                           const std::vector<const double*>* perReadEmis,
                           const std::vector<std::pair<int, int>>& clips, int64_t start, int64_t end, int length,
                           const std::vector<uint8_t>& mask, const std::vector<uint32_t>& consCigar, double* lik,
                           int* counts, LocusAlleleCount* lac, bool trainingMode) {
    if (reads.empty()) return;
    WalkScratch& s = walkScratch();
    mapConsensus(s, start, end, length, consCigar);
    // The first two reads decide for the whole family: if they share a name, the reads are taken
    // two by two, so mates must stand next to each other throughout.
    const bool pairMode = calcOverlap() && reads.size() >= 2 && reads[0]->qname && reads[1]->qname &&
                          strcmp(reads[0]->qname, reads[1]->qname) == 0;
    for (auto& t : s.table) t.resize(size_t(length > 0 ? length : 0));
    ObservationAccumulator& acc = baseAccumulator();
    acc.clear();
    acc.tid = reads[0]->tid;
    acc.length = length;
    // Points into this thread's scratch, so the map must not be rebuilt before dispatch has read
    // it.
    acc.colToRef = &s.colToRef;
    // Missing emissions are allowed, for the whole family or for reads past the end of the list;
    // null then selects the stored path in applySingle.
    auto emis = [&](size_t i) { return perReadEmis && i < perReadEmis->size() ? (*perReadEmis)[i] : nullptr; };
    for (size_t i = 0; i < reads.size(); ++i) {
        std::vector<BaseCell>& t = s.table[pairMode ? i % 2 : 0];
        walkBaseRead(s, t, reads[i], clips[i], start, end, length, mask, trainingMode);
        if (!pairMode) {
            for (int col = 0; col < length; ++col)
                if (t[size_t(col)].readPos >= 0) applySingle(acc, col, t[size_t(col)], emis(i), minBQ, lik, counts);
            continue;
        }
        // The first mate is only laid out; the pair is handled once the second table is filled
        // too.
        if (i % 2 == 0) continue;
        for (int col = 0; col < length; ++col) {
            const BaseCell& a = s.table[0][size_t(col)];
            const BaseCell& b = s.table[1][size_t(col)];
            // Where both mates cover a column they form one pair observation, without the minBQ
            // test or the emission tables, and both bases are counted. A column covered by one
            // mate is treated like a single read.
            if (a.readPos >= 0 && b.readPos >= 0) {
                acc.addPair(col, bq_t{a.base, a.qual}, bq_t{b.base, b.qual});
                if (counts) counts[col * 4 + a.base] += 1, counts[col * 4 + b.base] += 1;
            } else if (a.readPos >= 0) {
                applySingle(acc, col, a, emis(i - 1), minBQ, lik, counts);
            } else if (b.readPos >= 0) {
                applySingle(acc, col, b, emis(i), minBQ, lik, counts);
            }
        }
    }
    acc.dispatch(ctx, lik, lac);
}

void accumDuplexGroup(const RepAwareErrorModel& ctx, int minBQ, const std::vector<Read*>& reads, double* lik,
                      int* counts, LocusAlleleCount* lac) {
    if (reads.empty()) return;
    WalkScratch& s = walkScratch();
    const Read* first = reads[0];
    // The first read sets the columns for the group: column i is offset i in every read, so the
    // reads are taken to be laid out alike.
    const int length = first->len;
    s.colToRef.assign(size_t(length > 0 ? length : 0), -1);
    // Walked forward from the unclipped start: the first reference position
    // of the read's clipped and aligned bases, whatever its strand.
    int lead = 0, trail = 0;
    first->getSoftClips(lead, trail);
    // For 5S10M at position 100 the walk starts at 95; the clip brings it to 100, so columns 0 to
    // 4 stay at -1 and column 5 maps to 100.
    int64_t r = int64_t(first->pos) - lead;
    int col = 0;
    for (int k = 0; k < first->ncigar; ++k) {
        const int op = int(bam_cigar_op(first->cigar[k]));
        const int l = int(bam_cigar_oplen(first->cigar[k]));
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        const bool query = bam_cigar_type(op) & 1;
        // Soft clips move the reference position here although the CIGAR standard says they do
        // not, to make up for the lead subtracted above.
        const bool ref = (bam_cigar_type(op) & 2) || op == BAM_CSOFT_CLIP;
        for (int j = 0; j < l; ++j) {
            if (aligned && col < length) s.colToRef[size_t(col)] = int32_t(r);
            if (query) ++col;
            if (ref) ++r;
        }
    }
    ObservationAccumulator& acc = duplexAccumulator();
    acc.clear();
    acc.tid = first->tid;
    acc.length = length;
    acc.colToRef = &s.colToRef;
    for (const Read* read : reads) {
        const uint8_t* bases = read->getBases();
        const uint8_t* quals = read->getQuals();
        // A shorter read reads only its own bases.
        const int n = read->len < length ? read->len : length;
        for (int i = 0; i < n; ++i) {
            const uint8_t code = umiBaseCodeTable[bases[i]];
            // Low-quality bases are left out of both the observations and the counts, so the two
            // agree.
            if (code > 3 || quals[i] < minBQ) continue;
            acc.addSingle(i, code, quals[i]);
            if (counts) counts[i * 4 + code] += 1;
        }
    }
    acc.dispatch(ctx, lik, lac);
}

void scaleVector(double* v, const double* f, int n) {
    // A null factor array means no scaling; v is left as it is.
    if (!f) return;
    for (int i = 0; i < n; ++i) v[i] *= f[i];
}

}  // namespace UMI_MODEL
