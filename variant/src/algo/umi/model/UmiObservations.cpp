/*
 * Turns the reads of one UMI family into per-column readings against its consensus and passes them
 * to error models or allele counts. The base and indel walks map reference positions to consensus
 * columns, then lay one read at a time into a table with one cell per column. A cell is either
 * multiplied straight into the likelihoods through the read's emission array or collected in an
 * accumulator, which is dispatched once the reads are in, since a model takes a column's readings
 * together. Tables, maps and accumulators are reused per thread, so a borrowed column map holds
 * only until the next walk there.
 */
#include "algo/umi/model/UmiObservations.h"

#include "base/Settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

constexpr size_t kColumnReserve = 16;

template <class T>
void retire(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare) {
    for (auto& c : cols) {
        // Clearing comes before the move because sizeColumns hands spares out as they are: a
        // reading left in one would turn up in a later family.
        c.clear();
        spare.push_back(std::move(c));
    }
    cols.clear();
}

template <class T>
void sizeColumns(std::vector<std::vector<T>>& cols, std::vector<std::vector<T>>& spare, int length) {
    // A negative length gives zero columns instead of wrapping to a huge size_t.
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
    // Only a column that never held a buffer reserves here; recycled columns keep their capacity,
    // and columns without readings take no memory.
    if (col.capacity() == 0) col.reserve(kColumnReserve);
    col.push_back(v);
}

}  // namespace

// After this, tid, length and colToRef have to be set again before the first add: the columns are
// sized from length at that moment and are not resized until the next clear.
void ObservationAccumulator::clear() {
    retire(singles, spareSingles);
    retire(pairs, sparePairs);
    tid = -1;
    length = 0;
    colToRef = nullptr;
}

void ObservationAccumulator::sizeSingles() {
    if (singles.empty()) sizeColumns(singles, spareSingles, length);
}

void ObservationAccumulator::sizePairs() {
    if (pairs.empty()) sizeColumns(pairs, sparePairs, length);
}

// col is not range checked, so callers keep it within [0, length).
void ObservationAccumulator::addSingle(int col, int a, int b) {
    sizeSingles();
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
        // Readings can be filed by locus only if every column has an entry in the reference map;
        // the duplex counter below runs either way.
        if (colToRef && int(colToRef->size()) >= length) {
            if (!singles.empty()) lac->accumSingles(tid, length, colToRef->data(), singles, isBase, dim);
            if (!pairs.empty()) lac->accumPairs(tid, length, colToRef->data(), pairs, isBase, dim);
        }
        // Gives the duplex counter its `length` columns even when the family had only pairs or no
        // readings.
        sizeSingles();
        if (lac->duplex.enabled) {
            static thread_local std::vector<char> atSite;
            atSite.assign(size_t(length), 0);
            // A column is marked when its reference position has a locus in lac; without a usable
            // map all marks stay 0.
            if (tid >= 0 && colToRef && int(colToRef->size()) >= length)
                for (int c = 0; c < length; ++c) atSite[size_t(c)] = lac->lookup(tid, (*colToRef)[size_t(c)]) != nullptr;
            lac->duplex.accumBQ(singles, isBase, &atSite);
        }
        return;
    }
    if ((singles.empty() && pairs.empty()) || !lik) return;
    // lik advances in the loop header so that skipped columns still move it on: with dim 4, column
    // 3 writes at offset 12 whether or not columns 0 to 2 had a model.
    for (int c = 0; c < length; ++c, lik += dim) {
        // Either kind may never have been sized, in which case the model gets a null for it; the
        // early return above ensures that not both are null.
        const std::vector<bq_t>* s = singles.empty() ? nullptr : &singles[size_t(c)];
        const std::vector<bq_pair_t>* p = pairs.empty() ? nullptr : &pairs[size_t(c)];
        if (c < ctx.start || c >= ctx.end) continue;
        if (const ErrorModel* m = ctx.modelAt(c)) m->applyModel(s, p, lik);
    }
}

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
    // The setting is read on the first call and kept for the life of the process, so later changes
    // to it have no effect here.
    static const bool on = settingNumber(Setting::CalcOverlap) != 0;
    return on;
}

// One read's base on one consensus column. readPos is the offset in the read, with -1 for a column
// the read does not cover; base is a code from 0 to 3.
struct BaseCell {
    int32_t readPos;
    int8_t base;
    uint8_t qual;
};

bool skipCoordEnd() {
    static const bool on = settingIsSet(Setting::SkipCoordEnd);
    return on;
}

bool debugBibd() {
    static const bool on = settingIsSet(Setting::DebugBibd);
    return on;
}

// diff is the read's length minus the consensus length at this column. A negative readPos marks
// the column as not covered, whatever diff holds.
struct IndelCell {
    int32_t readPos;
    int32_t diff;
};

// An insertion of the consensus: pos is the reference position of the base that follows it, col
// the first of its len columns.
struct InsertionAt {
    int64_t pos;
    int32_t len;
    int32_t col;
};

// Per-thread working arrays of the walks, reused from family to family.
struct WalkScratch {
    std::vector<int32_t> refToCol;
    std::vector<int32_t> colToRef;
    std::vector<InsertionAt> insertions;
    std::vector<BaseCell> table[2];
    std::vector<IndelCell> indelTable[2];
    std::vector<int32_t> consIns;  // per window position: inserted length before it
    std::vector<int32_t> consDel;  // per window position: deletion starting there
};

WalkScratch& walkScratch() {
    static thread_local WalkScratch s;
    return s;
}

// refToCol, colToRef and the consensus insertions of consCigar over
// [start, end): every base of a deletion maps to the column after it.
void mapConsensus(WalkScratch& s, int64_t start, int64_t end, int length, const std::vector<uint32_t>& consCigar) {
    const int64_t span = end > start ? end - start : 0;
    s.refToCol.assign(size_t(span), 0);
    s.colToRef.assign(size_t(length > 0 ? length : 0), -1);
    s.insertions.clear();
    int32_t c = 0;
    int64_t r = start;
    // With start 100 and 5M2I3M, positions 100 to 104 get columns 0 to 4, the insertion is stored
    // as {105, 2, 5}, and 105 gets column 7. Columns 5 and 6 keep -1 in colToRef because they have
    // no reference base.
    for (uint32_t w : consCigar) {
        const int op = int(bam_cigar_op(w));
        const int32_t l = int32_t(bam_cigar_oplen(w));
        if (op == BAM_CINS) {
            bool found = false;
            // Position and length are the lookup key, so a repeated pair replaces the column
            // instead of adding a second entry.
            for (InsertionAt& i : s.insertions)
                if (i.pos == r && i.len == l) i.col = c, found = true;
            if (!found) s.insertions.push_back({r, l, c});
            c += l;
            continue;
        }
        if (op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
        const bool query = bam_cigar_type(op) & 1;
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        // r moves for every remaining operation, soft clips included, although those use no
        // reference in a CIGAR. The window start therefore has to be the position of the first
        // clipped base.
        for (int32_t k = 0; k < l; ++k, ++r) {
            if (r >= start && r < end) s.refToCol[size_t(r - start)] = c;
            if (aligned && c < length) s.colToRef[size_t(c)] = int32_t(r);
            if (query) ++c;
        }
    }
}

// Only an insertion of the same position and length matches; for any other the read's inserted
// bases have no columns of their own and the result is -1.
int insertionColumn(const WalkScratch& s, int64_t pos, int32_t len) {
    for (const InsertionAt& i : s.insertions)
        if (i.pos == pos && i.len == len) return i.col;
    return -1;
}

// One read's bases laid on the consensus columns.
void walkBaseRead(WalkScratch& s, std::vector<BaseCell>& table, const Read* read, const std::pair<int, int>& clip,
                  int64_t start, int64_t end, int length, const std::vector<uint8_t>& mask, bool trainingMode) {
    // The table still holds the previous read, so every cell is marked as uncovered first.
    for (BaseCell& c : table) c.readPos = -1;
    const uint8_t* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    auto put = [&](int col, int off) {
        const uint8_t code = umiBaseCodeTable[bases[off]];
        // Bases other than the four coded ones leave the column uncovered, as do columns outside
        // the consensus.
        if (code > 3 || col < 0 || col >= length) return;
        table[size_t(col)] = {off, int8_t(code), quals[off]};
    };
    if (int64_t(read->pos) < end) {
        Read::AlignEvent ev;
        read->beginAlign(ev, read->pos, Locus(end), Read::SNP | Read::INS);
        while (read->nextAlign(ev)) {
            if (ev.type & Read::SNP) {
                for (int64_t r = ev.sloc; r < int64_t(ev.eloc); ++r) {
                    if (r < start) continue;
                    const uint8_t m = mask[size_t(r - start)];
                    // Aligned bases at positions masked 2 or 3 give no reading.
                    if (m == 2 || m == 3) continue;
                    put(s.refToCol[size_t(r - start)], ev.soff + int(r - ev.sloc));
                }
            } else if (ev.type & Read::INS) {
                const int32_t n = ev.eoff - ev.soff;
                const int col = n >= 1 ? insertionColumn(s, ev.sloc, n) : -1;
                if (col < 0) continue;
                for (int32_t j = 0; j < n; ++j) put(col + j, ev.soff + j);
            }
        }
    }
    // Clipped bases come after the aligned ones, and only positions masked 4 accept them.
    if (trainingMode) return;
    auto clipped = [&](int64_t r, int off) {
        if (r < start || r >= end || mask[size_t(r - start)] != 4) return;
        put(s.refToCol[size_t(r - start)], off);
    };
    // Clipped bases are placed as if they were aligned without gaps: with pos 100 and a leading
    // clip of 5, offset 0 falls on 95. Trailing ones start at read->end, which is one past the
    // last aligned base.
    for (int j = 0; j < clip.first; ++j) clipped(int64_t(read->pos) - clip.first + j, j);
    for (int j = 0; j < clip.second; ++j) clipped(int64_t(read->end) + j, read->len - clip.second + j);
}

void applySingle(ObservationAccumulator& acc, int col, const BaseCell& c, const double* e, int minBQ, double* lik,
                 int* counts) {
    // With an emission array the reading goes into lik at once, four values per read position, and
    // minBQ is not applied. Without one, low-quality bases are dropped from both the readings and
    // the counts.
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
    // The names of the first two reads decide for the whole family, so in pair mode the mates have
    // to stand next to each other, at indexes 0 and 1, 2 and 3, and so on.
    const bool pairMode = calcOverlap() && reads.size() >= 2 && reads[0]->qname && reads[1]->qname &&
                          strcmp(reads[0]->qname, reads[1]->qname) == 0;
    for (auto& t : s.table) t.resize(size_t(length > 0 ? length : 0));
    ObservationAccumulator& acc = baseAccumulator();
    acc.clear();
    acc.tid = reads[0]->tid;
    acc.length = length;
    // Borrowed from the thread's scratch, which the next walk overwrites; dispatch at the end of
    // this function is its last use.
    acc.colToRef = &s.colToRef;
    auto emis = [&](size_t i) { return perReadEmis && i < perReadEmis->size() ? (*perReadEmis)[i] : nullptr; };
    for (size_t i = 0; i < reads.size(); ++i) {
        // In pair mode even reads fill table 0 and odd reads table 1, so both mates are at hand
        // when the odd one has been walked.
        std::vector<BaseCell>& t = s.table[pairMode ? i % 2 : 0];
        walkBaseRead(s, t, reads[i], clips[i], start, end, length, mask, trainingMode);
        if (!pairMode) {
            for (int col = 0; col < length; ++col)
                if (t[size_t(col)].readPos >= 0) applySingle(acc, col, t[size_t(col)], emis(i), minBQ, lik, counts);
            continue;
        }
        if (i % 2 == 0) continue;
        for (int col = 0; col < length; ++col) {
            const BaseCell& a = s.table[0][size_t(col)];
            const BaseCell& b = s.table[1][size_t(col)];
            if (a.readPos >= 0 && b.readPos >= 0) {
                // Where both mates cover a column the pair goes to the model as one reading;
                // neither the emission arrays nor minBQ play a part.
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

namespace {

// Readings are signed 8-bit: a longer difference keeps its sign.
int8_t clampReading(int d) { return int8_t(d > 127 ? 127 : (d < -127 ? -127 : d)); }

int signOf(int d) { return (d > 0) - (d < 0); }

void mapConsensusIndels(WalkScratch& s, int64_t start, int64_t end, const std::vector<uint32_t>& consCigar) {
    // One slot more than the window has positions, so that an insertion right behind the last
    // base, at r == end, can be stored.
    const size_t span = size_t(end > start ? end - start : 0) + 1;
    s.consIns.assign(span, 0);
    s.consDel.assign(span, 0);
    int64_t r = start;
    for (uint32_t w : consCigar) {
        const int op = int(bam_cigar_op(w));
        const int32_t l = int32_t(bam_cigar_oplen(w));
        if (op == BAM_CINS && r >= start && r <= end) s.consIns[size_t(r - start)] = l;
        if (op == BAM_CDEL && r >= start && r <= end) s.consDel[size_t(r - start)] = l;
        // r has to advance exactly as in mapConsensus, soft clips included, or these lengths would
        // be looked up at the wrong positions.
        if (op != BAM_CINS && op != BAM_CHARD_CLIP && op != BAM_CPAD) r += l;
    }
}

// Fills a table with one read's length differences to the consensus. With lac set, the differences
// are taken against the reference instead: the consensus indels are ignored and the read's own
// insertions and deletions are stored as they are.
struct IndelWalk {
    WalkScratch& s;
    int64_t start, end;
    int length;
    const std::vector<uint8_t>& mask;
    bool lac;

    int colOf(int64_t r) const { return r >= start && r < end ? s.refToCol[size_t(r - start)] : -1; }
    bool valid(int col) const { return col >= 0 && col < length; }
    int32_t insAt(int64_t r) const { return r >= start && r <= end ? s.consIns[size_t(r - start)] : 0; }
    int32_t delAt(int64_t r) const { return r >= start && r <= end ? s.consDel[size_t(r - start)] : 0; }

    void walk(std::vector<IndelCell>& t, const Read* read) const {
        for (IndelCell& c : t) c = {-1, -1};
        if (int64_t(read->pos) >= end) return;
        // Position of the last insertion seen in the read. The aligned base at that position must
        // not be judged again, as the insertion event has already settled the comparison there.
        int64_t lastIns = -1;
        Read::AlignEvent ev;
        read->beginAlign(ev, read->pos, Locus(end), Read::SNP | Read::INS | Read::DEL);
        while (read->nextAlign(ev)) {
            const int64_t p = ev.sloc;
            if (ev.type & Read::SNP) {
                for (int64_t r = p; r < int64_t(ev.eloc); ++r) {
                    if (r < start || r >= end) continue;
                    const int col = colOf(r);
                    const int o = ev.soff + int(r - p);
                    // Only an empty cell is filled, so a difference stored by the insertion event
                    // survives.
                    if (lac || r == lastIns) {
                        if (valid(col) && t[size_t(col)].readPos < 0) t[size_t(col)] = {o, 0};
                    } else if (const int32_t n = insAt(r)) {
                        if (valid(col - n)) t[size_t(col - n)] = {o, -n};
                    } else if (const int32_t n = delAt(r)) {
                        // The read has the n bases the consensus deletes, hence +n. Adding n and
                        // then the loop's own step also passes the base after the deletion, which
                        // shares the column and would otherwise count as one more extra base.
                        if (valid(col)) t[size_t(col)] = {o, n};
                        r += n;
                    } else if (valid(col) && mask[size_t(r - start)] == 0) {
                        // Several positions share a column only around a consensus deletion. A
                        // read that starts inside one gets 0 for its first base and one more for
                        // each further base on that column.
                        IndelCell& c = t[size_t(col)];
                        if (c.readPos < 0) c = {o, 0};
                        else c.diff += 1;
                    }
                }
            } else if (ev.type & Read::INS) {
                lastIns = p;
                int32_t g = ev.eoff - ev.soff;
                const int col = colOf(p);
                if (lac) {
                    if (valid(col)) t[size_t(col)] = {ev.soff, g};
                } else if (const int32_t h = insAt(p)) {
                    // Counts from the column of the base before the insertion, which also works
                    // for p == end, where refToCol has no entry. An insertion at the window start
                    // has no such base and is left out.
                    if (start < p && p - start - 1 < length) {
                        const int b = s.refToCol[size_t(p - 1 - start)];
                        // The shared part agrees column by column and the rest goes on the next
                        // column. If the insertion starts at column 5, a read with 1 base against
                        // 3 gives 0 at 5 and -2 at 6; with 3 against 2 it gives 0 at 5 and 6 and
                        // +1 at 7.
                        const int32_t m = std::min(g, h);
                        for (int32_t k = 0; k < m; ++k)
                            if (valid(b + 1 + k)) t[size_t(b + 1 + k)] = {ev.soff + k, 0};
                        if (g != h && valid(b + 1 + m)) t[size_t(b + 1 + m)] = {ev.soff + m, g - h};
                    }
                } else if (p >= start && p < end) {
                    // A consensus deletion at the same position is added here, because the aligned
                    // base at p takes the lastIns branch and would not add it.
                    g += delAt(p);
                    if (valid(col)) {
                        IndelCell& c = t[size_t(col)];
                        if (c.readPos < 0) c = {ev.soff, g};
                        else c.diff += g;
                    }
                }
            } else if (ev.type & Read::DEL) {
                const int32_t n = int32_t(ev.eloc - ev.sloc);
                const int col = colOf(p);
                if (!valid(col)) continue;
                IndelCell& c = t[size_t(col)];
                if (lac) {
                    c = {ev.soff, -n};
                } else if (const int32_t h = insAt(p)) {
                    // The read lacks both the deleted bases and the h bases the consensus inserts
                    // before them.
                    c = {ev.soff, -n - h};
                } else if (const int32_t h = delAt(p)) {
                    // Equal deletions agree and store nothing. Otherwise the difference counts:
                    // against a consensus deletion of 3, a read that deletes 1 has two bases more
                    // and gets +2.
                    if (h != n) c = {ev.soff, h - n};
                } else if (c.readPos < 0) {
                    c = {ev.soff, -n};
                } else {
                    // An earlier event already put a difference on this column, so the deletion is
                    // combined with it.
                    c.diff -= n;
                }
            }
        }
    }
};

// Prints the read's coverage to stderr, '-' for covered and '#' for uncovered columns, preceded by
// one line per difference. A diff of -2 at column 5 prints five coverage characters and then DD.
void dumpIndelTable(const Read* read, const std::vector<IndelCell>& t) {
    std::string out = std::string(read->qname ? read->qname : "") + " " + read->getCigarString() + "\n";
    std::string cover;
    for (const IndelCell& c : t) cover += c.readPos >= 0 ? '-' : '#';
    for (size_t c = 0; c < t.size(); ++c) {
        if (t[c].readPos < 0 || t[c].diff == 0) continue;
        out += cover.substr(0, c);
        out += std::string(size_t(std::abs(t[c].diff)), t[c].diff > 0 ? 'I' : 'D');
        out += "\n";
    }
    out += cover + "\n";
    fputs(out.c_str(), stderr);
}

// Passes the cells of a walked table on to the likelihoods, the accumulator, the counts and the
// histograms, with the settings that stay the same for a whole family.
struct IndelApply {
    const RepAwareErrorModel& ctx;
    ObservationAccumulator& acc;
    int dim, maxLen;
    double* lik;
    int* counts;
    bool lac;
    UMIIndelErrorModel::Histogram *ins, *del, *repIns, *repDel;

    bool inContext(int c) const { return c >= ctx.start && c < ctx.end; }

    void count(int c, int d) const {
        // Lengths beyond the model's range fall into the outermost bins. With dim 12, maxLen is 5:
        // a difference of 0 counts in bin 5, -5 in bin 0, and +9 is clamped to bin 11.
        if (counts) counts[(c + 1) * dim + std::clamp(maxLen + d, 0, dim - 1)] += 1;
    }

    void tally(int c, int d) const {
        if (d == 0) return;
        UMIIndelErrorModel::Histogram* h = d > 0 ? ins : del;
        if (h) (*h)[std::abs(d)] += 1;
        UMIIndelErrorModel::Histogram* rh = d > 0 ? repIns : repDel;
        if (rh && ctx.isNearRepeat(c, nullptr)) (*rh)[std::abs(d)] += 1;
    }

    void single(int c, const IndelCell& r, const double* e) const {
        // A difference is always left to the model, even when the read has an emission array; the
        // array serves only readings that agree with the consensus.
        if (!e || r.diff != 0) {
            const int sgn = signOf(r.diff);
            if (inContext(c) && ctx.lookupOne(sgn, std::abs(r.diff), c)) {
                acc.addSingle(c, clampReading(r.diff), 0);
                count(c, r.diff);
                tally(c, r.diff);
            } else if (lac) {
                // Without lac, a reading no model takes is dropped, and neither counts nor
                // histograms see it.
                acc.addSingle(c, sgn, 0);
            }
            return;
        }
        if (lik)
            for (int k = 0; k < dim; ++k) lik[(c + 1) * dim + k] *= e[r.readPos * dim + k];
        count(c, 0);
    }

    void pair(int c, const IndelCell& a, const IndelCell& b) const {
        const int s1 = signOf(a.diff), s2 = signOf(b.diff);
        const ErrorModel* m = inContext(c) ? ctx.modelAt(c) : nullptr;
        // The pair is accepted or refused as a whole, so one mate's difference is never collected
        // as a single here. Emission arrays are not used, even when both mates agree with the
        // consensus.
        if (m && m->lookupPair(s1, std::abs(a.diff), s2, std::abs(b.diff))) {
            acc.addPair(c, bq_t{clampReading(a.diff), 0}, bq_t{clampReading(b.diff), 0});
            count(c, a.diff);
            count(c, b.diff);
            tally(c, a.diff);
            tally(c, b.diff);
        } else if (lac) {
            acc.addPair(c, bq_t{int8_t(s1), 0}, bq_t{int8_t(s2), 0});
        }
    }
};

}  // namespace

void accumIndelObservations(const RepAwareErrorModel& ctx, const std::vector<Read*>& reads,
                            const std::vector<const double*>* perReadEmis,
                            const std::vector<std::pair<int, int>>& clips, int64_t start, int64_t end, int length,
                            const std::vector<uint8_t>& mask, const std::vector<uint32_t>& consCigar, double* lik,
                            int* counts, LocusAlleleCount* lac, UMIIndelErrorModel::Histogram* ins,
                            UMIIndelErrorModel::Histogram* del, UMIIndelErrorModel::Histogram* repIns,
                            UMIIndelErrorModel::Histogram* repDel, bool trainingMode) {
    // The first read stands for the family: if it is unmapped, nothing is recorded.
    if (reads.empty() || (reads[0]->flag & BAM_FUNMAP)) return;
    WalkScratch& s = walkScratch();
    mapConsensus(s, start, end, length, consCigar);
    mapConsensusIndels(s, start, end, consCigar);
    const bool pairMode = calcOverlap() && reads.size() >= 2 && reads[0]->qname && reads[1]->qname &&
                          strcmp(reads[0]->qname, reads[1]->qname) == 0;
    for (auto& t : s.indelTable) t.resize(size_t(length > 0 ? length : 0));
    ObservationAccumulator& acc = indelAccumulator();
    acc.clear();
    acc.tid = reads[0]->tid;
    acc.length = length;
    acc.colToRef = &s.colToRef;

    // Without a general model the first repeat model supplies dim, which then sets the row size
    // for all columns; the models of one context therefore have to share it.
    const ErrorModel* model = ctx.model ? ctx.model : (ctx.rep_em.empty() ? nullptr : ctx.rep_em.begin()->second);
    const int dim = model ? model->dim : ctx.dim;
    const IndelWalk walker{s, start, end, length, mask, lac != nullptr};
    const IndelApply apply{ctx, acc, dim, dim / 2 - 1, lik, counts, lac != nullptr, ins, del, repIns, repDel};
    // The first read's strand decides for all reads of the family.
    const bool endReading = !trainingMode && !skipCoordEnd() && (reads[0]->flag & BAM_FREVERSE);
    auto emis = [&](size_t i) { return perReadEmis && i < perReadEmis->size() ? (*perReadEmis)[i] : nullptr; };

    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* read = reads[i];
        std::vector<IndelCell>& t = s.indelTable[pairMode ? i % 2 : 0];
        walker.walk(t, read);
        if (endReading) {
            // End of the read with its trailing clip included; v is its distance from the window
            // end, negative if the read stops short.
            const int64_t e = int64_t(read->end) + clips[i].second;
            const int64_t v = e - end;
            if (v != 0) {
                const int64_t av = v < 0 ? -v : v;
                const int64_t j = e - int64_t(read->pos) - 1 + clips[i].first;
                // With 100 columns, a read ending 3 short puts -3 on column 96, the last one it
                // reaches when no indel intervenes; one ending 3 beyond puts +3 on column 99.
                // Either replaces what the walk stored there.
                const int64_t col = e < end ? length - av - 1 : length - 1;
                const int64_t pos = e < end ? j - av : j;
                if (col >= 0 && col < length) t[size_t(col)] = {int32_t(pos), int32_t(std::clamp<int64_t>(v, -1000000, 1000000))};
            }
        }
        // In pair mode the dump waits for the second mate, so that the two reads are printed
        // together.
        if (debugBibd() && (!pairMode || i % 2 == 1)) {
            if (pairMode) dumpIndelTable(reads[i - 1], s.indelTable[0]);
            dumpIndelTable(read, t);
        }
        if (!pairMode) {
            for (int c = 0; c < length; ++c)
                if (t[size_t(c)].readPos >= 0) apply.single(c, t[size_t(c)], emis(i));
            continue;
        }
        // Table 0 now holds the first mate; the columns are judged once table 1 is filled too.
        if (i % 2 == 0) continue;
        for (int c = 0; c < length; ++c) {
            const IndelCell& a = s.indelTable[0][size_t(c)];
            const IndelCell& b = s.indelTable[1][size_t(c)];
            if (a.readPos >= 0 && b.readPos >= 0) apply.pair(c, a, b);
            else if (a.readPos >= 0) apply.single(c, a, emis(i - 1));
            else if (b.readPos >= 0) apply.single(c, b, emis(i));
        }
    }
    // Column c is row c + 1 of lik, so dispatch, which starts at column 0, gets the pointer one
    // row further on.
    acc.dispatch(ctx, lik ? lik + dim : nullptr, lac);
}

void accumDuplexGroup(const RepAwareErrorModel& ctx, int minBQ, const std::vector<Read*>& reads, double* lik,
                      int* counts, LocusAlleleCount* lac) {
    if (reads.empty()) return;
    WalkScratch& s = walkScratch();
    const Read* first = reads[0];
    const int length = first->len;
    s.colToRef.assign(size_t(length > 0 ? length : 0), -1);
    // Walked forward from the unclipped start: the first reference position
    // of the read's clipped and aligned bases, whatever its strand.
    int lead = 0, trail = 0;
    first->getSoftClips(lead, trail);
    // With pos 100 and 3S5M this starts at 97: the clipped columns 0 to 2 keep -1 and column 3
    // gets 100. Clips have to advance r below for this to come out right.
    int64_t r = int64_t(first->pos) - lead;
    int col = 0;
    for (int k = 0; k < first->ncigar; ++k) {
        const int op = int(bam_cigar_op(first->cigar[k]));
        const int l = int(bam_cigar_oplen(first->cigar[k]));
        const bool aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        const bool query = bam_cigar_type(op) & 1;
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
            // A base that is not one of the four codes or lies under minBQ is left out of the
            // counts as well.
            if (code > 3 || quals[i] < minBQ) continue;
            acc.addSingle(i, code, quals[i]);
            if (counts) counts[i * 4 + code] += 1;
        }
    }
    // The readings go to the models with no emission arrays involved, so this is the only step
    // that changes lik.
    acc.dispatch(ctx, lik, lac);
}

void scaleVector(double* v, const double* f, int n) {
    if (!f) return;
    for (int i = 0; i < n; ++i) v[i] *= f[i];
}

}  // namespace UMI_MODEL
