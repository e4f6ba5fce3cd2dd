/*
 * Scores paired clip records and writes them as breakend or insertion calls, with each record used
 * at most once. Every pass walks its map in key order, skips pairs with an inactive record, clears
 * both flags, scores the pair and hands it to the VCF writer, so an earlier pair takes a shared
 * record from later ones. The resolve passes other than brnResolve2ndRnd also add well-scored
 * positions to the known breakpoints. The emit passes only read those positions, so they must run
 * after the passes that fill them.
 */
#include "algo/DIze/junction/PairResolve.h"

#include <algorithm>
#include <cstdlib>

#include "algo/DIze/junction/PackedBases.h"

namespace {

// Stands for no known breakpoint in reach. It is held in 64 bits so that it can be negated and
// compared with 64-bit distances without overflow.
constexpr int64_t kFar = 2147483647;
// Triple 6 of an insertion: a distance negated as an unsigned 64-bit value.
constexpr double kInsertionDistanceValue = 18446744071562067968.0;

// Triples are counted from 1 here but QualScore::term takes an array index: triple 6 starts at 15,
// and triple 10 at 27, the last one that fits in the 30 values.
double term(const QualScore& q, int triple, double x) { return q.term(3 * (triple - 1), x); }

std::string contigName(const PairPassContext& ctx, uint32_t index) { return pairContigName(ctx, index); }
bool bothActive(const BNDIndex& p, const PairPassContext& ctx) { return pairActive(p, ctx); }
void deactivate(const BNDIndex& p, const PairPassContext& ctx) { consumePair(p, ctx); }

char insertionRefBase(const BNDIndex& p, const std::string& contig, const PairPassContext& ctx) {
    const PointMtStruct& a = *p.first;
    char fallback;
    if (a.side == 'L') {
        fallback = a.junctionBase();
    } else {
        const int i = a.length() - 1;
        fallback = i >= 0 ? complementBase(kBaseLetters[packedBase(a.bases, i)]) : 'N';
    }
    return svRefBase(ctx.ref, contig, p.pos1, fallback);
}

// Missing contigs and positions are created on first use. knownDistance looks at the keys alone,
// so recording a position twice raises its count but changes no distance.
void record(KnownBreakpoints& known, char side, const std::string& contig, uint32_t pos) {
    ++known[size_t(sideSlot(side))][contig][pos];
}

double floorZero(double s) { return s < 0 ? 0 : s; }

}  // namespace

std::string pairContigName(const PairPassContext& ctx, uint32_t index) {
    const std::vector<const Contig*>& c = *ctx.contigs;
    // An index past the table, a null contig and a null name all end as the empty string.
    return index < c.size() && c[index] && c[index]->name ? c[index]->name : "";
}

bool pairActive(const BNDIndex& p, const PairPassContext& ctx) {
    return p.first->isActive(*ctx.groups) && p.second->isActive(*ctx.groups);
}

// For a grouped record this clears the flag of the whole group, so pairs that hold any other
// member of that group are skipped from then on as well.
void consumePair(const BNDIndex& p, const PairPassContext& ctx) {
    p.first->clearActive(*ctx.groups);
    p.second->clearActive(*ctx.groups);
}

int makeInsertionPair(const BNDIndex& x, const BNDIndex& y, int32_t contig, int32_t maxGap, unsigned minMatched,
                      InsertionPairs& insertions, bool tieBreak) {
    const uint32_t d = x.first->pos, e = y.first->pos;
    // Past this line e is not below d, so the gap is not negative. Widening to 64 bits keeps the
    // comparison with the signed maxGap a signed one.
    if (e < d || (tieBreak && e == d)) return 0;
    if (int64_t(e) - d > maxGap) return 1;
    // Both clips need at least 20 bases, the two pairs may share at most one count between them,
    // and each first record must be matched over at least minMatched bases.
    if (std::min(x.first->altLength, y.first->altLength) <= 19 || x.count1 + y.count1 > 1 ||
        x.support1 < minMatched || y.support1 < minMatched)
        return 0;
    const BNDIndex& a = tieBreak ? y : x;
    const BNDIndex& b = tieBreak ? x : y;
    // Only contig1 and pos1 are set as a place. The insertion passes read no second contig or
    // position, and the support and count fields 1 and 2 now describe the two sides of the
    // insertion.
    BNDIndex c;
    c.first = a.first;
    c.second = b.first;
    c.contig1 = uint32_t(contig);
    // With X at 100 and Y at 105 the position is min(99, 105) = 99. With tieBreak the roles swap,
    // and it is min(104, 100) = 100.
    c.pos1 = std::min(a.first->pos - 1, b.first->pos);
    c.support1 = a.support1;
    c.support2 = b.support1;
    c.count1 = a.count1;
    c.count2 = b.count1;
    // The key is read before c is emptied, because the move itself takes place inside push_back.
    insertions[c.pos1].push_back(std::move(c));
    return 1;
}

int64_t knownDistance(const KnownBreakpoints& known, char side, const std::string& contig, uint32_t position) {
    // An 'L' breakend looks among the 'R' positions, and the reverse.
    const auto& map = known[size_t(side == 'L' ? 1 : 0)];
    const auto c = map.find(contig);
    if (c == map.end()) return kFar;
    if (side == 'L') {
        // lower_bound accepts the position itself, which gives distance 0. With known 'R'
        // positions 500 and 900, an 'L' breakend at 600 gets 900 - 600 = 300.
        const auto it = c->second.lower_bound(position);
        return it == c->second.end() ? kFar : int64_t(it->first) - position;
    }
    // upper_bound finds the first key beyond the position, so the one before it is the last at or
    // below. With 'L' positions 550 and 700, an 'R' breakend at 600 steps back to 550 and gets 50.
    // At begin() there is nothing to step back to.
    auto it = c->second.upper_bound(position);
    if (it == c->second.begin()) return kFar;
    return int64_t(position) - int64_t((--it)->first);
}

void insertionDistances(const BNDIndex& pair, const KnownBreakpoints& known, int64_t& d1, int64_t& d2,
                        const PairPassContext& ctx) {
    const std::string contig = contigName(ctx, pair.contig1);
    // The side letters only choose the search direction: 'R' searches backward and 'L' forward, so
    // both distances run outward from the same position.
    d1 = knownDistance(known, 'R', contig, pair.pos1);
    d2 = knownDistance(known, 'L', contig, pair.pos1);
}

double breakendScore(const BNDIndex& p, const PairPassContext& ctx, double useCount2, double useCount1,
                     double distanceTerm, bool shiftWeight) {
    const QualScore& q = ctx.scores;
    const PointMtStruct& a = *p.first;
    const PointMtStruct& b = *p.second;
    // Negated so that closer breakends give the larger input, since term grows with its input for
    // a positive weight. Positions 100 and 300 give -200, and the cast to 64 bits keeps the
    // unsigned subtraction from wrapping.
    const double span = contigName(ctx, p.contig1) == contigName(ctx, p.contig2)
                            ? -double(std::llabs(int64_t(p.pos1) - int64_t(p.pos2)))
                            : -double(kFar);
    // Taking the smaller value of the two sides lets the weaker record decide each of these terms.
    // The final division applies to the triple 9 term alone, not to the sum.
    const double s = term(q, 1, std::min(meanMappingQuality(a), meanMappingQuality(b))) +
                     term(q, 2, std::min(a.refLength, b.refLength)) + term(q, 3, std::min(p.support1, p.support2)) +
                     term(q, 4, useCount2) + term(q, 5, useCount1) + term(q, 6, distanceTerm) + term(q, 7, span) +
                     term(q, 8, std::min(a.rct, b.rct)) + term(q, 9, p.shift) / (shiftWeight ? 1 : 10);
    return floorZero(s);
}

// Only writes: the callers in this document have already made both records inactive through
// deactivate.
void writeScoredBreakendPair(const BNDIndex& p, double score, double threshold, const PairPassContext& ctx,
                             unsigned* counter) {
    const PointMtStruct& a = *p.first;
    const PointMtStruct& b = *p.second;
    const std::string c1 = contigName(ctx, p.contig1), c2 = contigName(ctx, p.contig2);
    const char ref1 = svRefBase(ctx.ref, c1, p.pos1, a.junctionBase());
    const char ref2 = svRefBase(ctx.ref, c2, p.pos2, b.junctionBase());
    // The two side flags are the same tests that pairBreakendsTask passes to extractPackedWindow
    // when it cuts seq1 and seq2, so keep both places in step.
    writeBreakendPair(ctx.out, a.side == 'L', b.side == 'R', p.seq1, p.seq2, c1, c2, int(p.pos1), score, threshold,
                      int(p.pos2), ref1, ref2, int(a.rct), int(a.rd), int(b.rct), int(b.rd), counter);
}

void scoreBreakendPair(const BNDIndex& pair, int64_t distance, bool shiftWeight, double threshold,
                       const PairPassContext& ctx, unsigned* counter) {
    deactivate(pair, ctx);
    // The use counts enter as 0, and the distance is negated so that a nearer known breakpoint
    // gives the larger input: 30 bases away becomes -30.
    const double score = breakendScore(pair, ctx, 0, 0, -double(distance), shiftWeight);
    writeScoredBreakendPair(pair, score, threshold, ctx, counter);
}

void emitBreakendPairs(const BreakendPairMap& pairs, const KnownBreakpoints& known, int64_t maxDistance,
                       bool shiftWeight, double threshold, const PairPassContext& ctx, unsigned* counter) {
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& p : list) {
                if (!bothActive(*p, ctx) || p->count1 != 0) continue;
                // The first breakend within reach decides the distance, even if the other one is
                // nearer. With maxDistance 100, d1 = 80 and d2 = 5, the pair is scored with 80.
                // The test on d2 is reached only when d1 fails, which also keeps the pair from
                // being written twice.
                const int64_t d1 = knownDistance(known, p->first->side, contigName(ctx, p->contig1), p->pos1);
                if (d1 < maxDistance) {
                    scoreBreakendPair(*p, d1, shiftWeight, threshold, ctx, counter);
                    continue;
                }
                const int64_t d2 = knownDistance(known, p->second->side, contigName(ctx, p->contig2), p->pos2);
                if (d2 < maxDistance) scoreBreakendPair(*p, d2, shiftWeight, threshold, ctx, counter);
            }
}

namespace {

// Triples 1, 2, 10, 8 and 9 (divided by 10) of an insertion pair.
double insertionBase(const BNDIndex& p, const QualScore& q) {
    const PointMtStruct& a = *p.first;
    const PointMtStruct& b = *p.second;
    return term(q, 1, std::min(meanMappingQuality(a), meanMappingQuality(b))) +
           term(q, 2, std::min(a.refLength, b.refLength)) + term(q, 10, std::min(a.altLength, b.altLength)) +
           term(q, 8, std::min(a.rct, b.rct)) +
           term(q, 9, double(std::llabs(int64_t(a.pos) - int64_t(b.pos)))) / 10;
}

// A distance negated as an unsigned 64-bit value: 0 stays 0.
double wrappedDistance(int64_t d) { return d == 0 ? 0.0 : double(uint64_t(0) - uint64_t(d)); }

void writeInsertionPair(const BNDIndex& p, double score, double threshold, const PairPassContext& ctx,
                        int* counter) {
    const std::string contig = contigName(ctx, p.contig1);
    writeInsertion(ctx.out, contig, int(p.pos1), insertionRefBase(p, contig, ctx), int(p.first->rct),
                   int(p.first->rd), int(p.second->rct), int(p.second->rd), score, threshold, counter);
}

}  // namespace

void scoreInsertionPair(const BNDIndex& p, int64_t d1, int64_t d2, double threshold, const PairPassContext& ctx,
                        int* counter) {
    deactivate(p, ctx);
    const QualScore& q = ctx.scores;
    // Each side takes the better of its match length and its distance to a known position, and the
    // score below adds the worse of the two sides. The division is done on integers, so a support
    // of 57 enters as 5.
    const double s1 = std::max(term(q, 5, double(p.support1 / 10)), term(q, 6, wrappedDistance(d1)));
    const double s2 = std::max(term(q, 5, double(p.support2 / 10)), term(q, 6, wrappedDistance(d2)));
    const double score = floorZero(insertionBase(p, q) + 2 * term(q, 4, 0) + std::min(s1, s2));
    writeInsertionPair(p, score, threshold, ctx, counter);
}

void emitInsertionPairs(const InsertionPairMap& pairs, const KnownBreakpoints& known, int64_t maxDistance,
                        unsigned minMatched, double threshold, const PairPassContext& ctx, int* counter) {
    for (const auto& [contig, byPos] : pairs)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex& p : list) {
                if (!bothActive(p, ctx)) continue;
                int64_t d1, d2;
                insertionDistances(p, known, d1, d2, ctx);
                // Each side qualifies by itself. With minMatched 30, a side matched over 40 bases
                // needs no known position, while one matched over 20 needs its own distance below
                // maxDistance.
                if ((p.support1 >= minMatched || d1 < maxDistance) && (p.support2 >= minMatched || d2 < maxDistance))
                    scoreInsertionPair(p, d1, d2, threshold, ctx, counter);
            }
}

namespace {

// The known-breakend window of the first pass: same contig, opposite sides,
// the 'L' record at most overlapLimit + slack after the 'R' one or at most
// slack - gapLimit before it.
bool closeOppositePair(const BNDIndex& p, const std::string& n1, const std::string& n2,
                       const BreakendPassLimits& l) {
    const PointMtStruct& a = *p.first;
    const PointMtStruct& b = *p.second;
    if (n1 != n2 || a.side == b.side) return false;
    // o is the position of the 'L' record and t that of the 'R' record, whichever of them comes
    // first in the pair.
    const int64_t o = a.side == 'L' ? a.pos : b.pos;
    const int64_t t = a.side == 'L' ? b.pos : a.pos;
    // With overlapLimit 10 and slack 5, an 'L' at 112 and an 'R' at 100 overlap by 12, which is
    // within 15. The sum is made in 64 bits so that it cannot overflow.
    if (o >= t) return o - t <= int64_t(l.overlapLimit) + l.slack;
    // The gap is at least 1 here, so a gapLimit equal to or above slack rejects every pair that
    // leaves a gap. With slack 50 and gapLimit 20, gaps up to 30 pass.
    return t - o <= int64_t(l.slack) - l.gapLimit;
}

}  // namespace

void brnResolve(const BreakendPairMap& pairs, const BreakendPassLimits& limits, KnownBreakpoints& known,
                const PairPassContext& ctx, unsigned* counter) {
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& p : list) {
                if (!bothActive(*p, ctx)) continue;
                const std::string n1 = contigName(ctx, p->contig1), n2 = contigName(ctx, p->contig2);
                const bool close = closeOppositePair(*p, n1, n2, limits);
                // A pair skipped here keeps its flags, so a later pass may still take it.
                if (!close && p->count1 == 0) continue;
                deactivate(*p, ctx);
                const double score = breakendScore(*p, ctx, p->count2, p->count1, -double(kFar), limits.shiftWeight);
                // Both values are rounded before they are compared: a score of 19.5 reaches a
                // threshold of 20. Close pairs are written but do not become known positions,
                // whatever their score.
                if (!close && int(score + 0.5) >= int(limits.recordThreshold + 0.5)) {
                    record(known, p->first->side, n1, p->pos1);
                    record(known, p->second->side, n2, p->pos2);
                }
                writeScoredBreakendPair(*p, score, limits.passThreshold, ctx, counter);
            }
}

// Has no test of distance or counts and records nothing as known. It uses up each pair that is
// still active, so a pass over the same pairs finds none left afterwards.
void brnResolve2ndRnd(const BreakendPairMap& pairs, bool shiftWeight, double passThreshold,
                      const PairPassContext& ctx, unsigned* counter) {
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& p : list) {
                if (!bothActive(*p, ctx)) continue;
                deactivate(*p, ctx);
                const double score = breakendScore(*p, ctx, p->count2, p->count1, -double(kFar), shiftWeight);
                writeScoredBreakendPair(*p, score, passThreshold, ctx, counter);
            }
}

double insertionPairScore(const BNDIndex& p, const QualScore& q, uint32_t normal1, uint32_t normal2,
                          uint32_t tumor1, uint32_t tumor2) {
    // The same term serves as a lower limit for both sides' support terms, and the smaller side is
    // then added. A support of 25 enters as 2, since the division drops the remainder.
    const double t6 = term(q, 6, kInsertionDistanceValue);
    return floorZero(insertionBase(p, q) + term(q, 4, normal2) + term(q, 4, normal1) +
                     std::min(std::max(term(q, 5, double(tumor2 / 10)), t6),
                              std::max(term(q, 5, double(tumor1 / 10)), t6)));
}

namespace {

// Consumes, scores on its own counts and writes one insertion pair; well
// scored ones make position 1 known on both sides.
void resolveInsertion(const BNDIndex& p, KnownBreakpoints& known, double passThreshold, double recordThreshold,
                      const PairPassContext& ctx, int* counter) {
    deactivate(p, ctx);
    const double score = insertionPairScore(p, ctx.scores, p.count1, p.count2, p.support1, p.support2);
    // The threshold only governs whether the position becomes known. The line is written in either
    // case, and passThreshold goes to the writer.
    if (int(score + 0.5) >= int(recordThreshold + 0.5)) {
        const std::string name = contigName(ctx, p.contig1);
        record(known, p.first->side, name, p.pos1);
        record(known, p.second->side, name, p.pos1);
    }
    writeInsertionPair(p, score, passThreshold, ctx, counter);
}

}  // namespace

void insResolve(const InsertionPairMap& pairs, KnownBreakpoints& known, int32_t minMatched, double passThreshold,
                double recordThreshold, const PairPassContext& ctx, int* counter) {
    for (const auto& [contig, byPos] : pairs)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex& p : list) {
                if (!bothActive(p, ctx)) continue;
                // Support is widened to 64 bits because comparing it unsigned with a negative
                // minMatched would turn the limit into a huge number. Pairs refused here stay
                // active for insResolve2ndRnd.
                if (p.count1 + p.count2 >= 2 || int64_t(p.support1) < minMatched ||
                    int64_t(p.support2) < minMatched)
                    continue;
                resolveInsertion(p, known, passThreshold, recordThreshold, ctx, counter);
            }
}

// Drops the count and length tests of insResolve, so it must run after that pass to leave it the
// first choice of records. Its well-scored positions also become known.
void insResolve2ndRnd(const InsertionPairMap& pairs, KnownBreakpoints& known, double passThreshold,
                      double recordThreshold, const PairPassContext& ctx, int* counter) {
    for (const auto& [contig, byPos] : pairs)
        for (const auto& [pos, list] : byPos)
            for (const BNDIndex& p : list)
                if (bothActive(p, ctx)) resolveInsertion(p, known, passThreshold, recordThreshold, ctx, counter);
}
