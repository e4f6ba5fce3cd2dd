/*
 * Finds short tandem repeats in a reference window, measures how much longer or shorter a read is
 * across one, and packs a repeat with its flanks into a 64-bit key for counting. The scan relies
 * on a window as wide as windowStart and windowRequestEnd ask for. The counts from noiseProfile go
 * to measureRead, which turns away reads whose edits fall where disagreements pile up. contextCode
 * needs fillBaseCode to have run, and Stat gathers histograms under such keys.
 */
#include "algo/vcall/RepeatUtils.h"

#include <algorithm>
#include <cstring>

#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace RepeatUtils {

uint8_t baseCode[256];

void fillBaseCode() {
    // A table not yet filled is all zero, so 'N' reading 4 is what tells a filled one apart.
    if (baseCode['A'] == 0 && baseCode['N'] == 4) return;
    for (int i = 0; i < 256; ++i) baseCode[i] = 4;
    const char* letters = "ACGT";
    for (int k = 0; k < 4; ++k) {
        baseCode[uint8_t(letters[k])] = uint8_t(k);
        baseCode[uint8_t(letters[k] + ('a' - 'A'))] = uint8_t(k);
    }
}

Locus windowStart(Locus b, const Settings& s) {
    // Signed 64-bit arithmetic lets the start drop below zero and be clamped: b = 5 with flank 10
    // and unit 4 gives -9, hence 0.
    const int64_t ws = int64_t(b) - (s.flank + s.maxUnit);
    return ws < 0 ? 0 : Locus(ws);
}

Locus windowRequestEnd(Locus e, const Settings& s) {
    const int64_t we = int64_t(e) + s.flank + int64_t(s.maxUnit) * s.maxCount;
    return we > int64_t(LOCUS_MAX) ? LOCUS_MAX : Locus(we);
}

void findRepeats(const Window& w, Locus b, Locus e, const Settings& s, std::vector<Repeat>& repeats) {
    // Slot i stands for anchor b + i, so its repeat begins at b + i + 1.
    repeats.assign(e > b ? e - b : 0, Repeat());
    const int64_t ws = w.start, we = w.end;
    const int64_t u = s.flank;
    const int maxUnit = std::min(s.maxUnit, kMaxUnit);
    // Starting at the window rather than at b steps over a run already under way there, instead of
    // reporting its tail. Position e is included because its anchor, e - 1, owns the last slot.
    for (int64_t q = ws; q <= int64_t(e) && q < we;) {
        if (w.bases[q - ws] == 'N' || q + s.minCount > we) {
            ++q;
            continue;
        }
        // Without a repeat the scan moves one base. After one it returns to the last copy, which
        // may open another: in AAAACACAC the run of four A's resumes at the fourth, where AC x 3
        // is found.
        int64_t next = q + 1;
        // Shorter units go first and the first with enough copies wins, so AAAA is A x 4 and not
        // AA x 2.
        for (int L = 1; L <= maxUnit && q + int64_t(s.minCount) * L <= we; ++L) {
            if (q + 2 * L > we) continue;
            const char* at = w.bases + (q - ws);
            // o stays n * L. For ACACACG, unit length 1 stops at n = 1, then length 2 reaches n =
            // 3 and o = 6.
            int64_t n = 1, o = L;
            while (q + o + L <= we && memcmp(at + o, at, size_t(L)) == 0) {
                ++n;
                o += L;
            }
            if (n < s.minCount) continue;
            // Judged within the reach every shard's window has past q, so
            // that a repeat is kept or not whatever the shard boundaries. A
            // count that stops at that reach inside the contig is not the
            // repeat's length, and the code holds at most kMaxCount.
            const int64_t reach = std::min<int64_t>(we, q + u + int64_t(s.maxUnit) * s.maxCount);
            // No room for one more copy before the reach means the run's end was not seen. With
            // flank 0, unit 4 and count 50 the reach is q + 200, so 200 A's are cut and 199 are
            // kept.
            const bool cut = q + o + L > reach && !(w.atContigEnd && reach == we);
            // The anchor must lie in the shard and both flanks within reach, or the slot stays
            // empty; the scan skips past the run either way.
            if (n > 1 && q > int64_t(b) && q >= ws + u && q + u + o <= reach && n <= kMaxCount && !cut) {
                Repeat& r = repeats[size_t(q - 1 - int64_t(b))];
                r.unit.assign(at, size_t(L));
                r.count = unsigned(n);
            }
            // Resume at the last copy; never stand still.
            next = std::max(q + (n - 1) * L, q + 1);
            break;
        }
        q = next;
    }
}

void noiseProfile(const std::list<Read*>& reads, const Window& w, ReadSelect select, const void* arg,
                  std::vector<int>& noise) {
    noise.assign(w.end > w.start ? w.end - w.start : 0, 0);
    for (const Read* r : reads) {
        if (select && !select(*r, arg)) continue;
        const uint8_t* bases = r->getBases();
        Read::AlignEvent ev;
        r->beginAlign(ev, w.start, w.end, Read::SNP | Read::INS | Read::DEL);
        while (r->nextAlign(ev)) {
            if (ev.type == Read::SNP) {
                // The bases of the event are compared one by one, so one that equals the reference
                // adds nothing.
                for (Locus p = ev.sloc; p < ev.eloc && p < w.end; ++p) {
                    const int off = ev.soff + int(p - ev.sloc);
                    if (off < r->len && char(bases[off]) != w.at(p)) ++noise[p - w.start];
                }
            } else if (ev.type == Read::INS) {
                if (ev.sloc >= w.start && ev.sloc < w.end) ++noise[ev.sloc - w.start];
            } else if (ev.type == Read::DEL) {
                // Clipped to the window on both sides, as noise has no slots outside it.
                for (Locus p = std::max(ev.sloc, w.start); p < ev.eloc && p < w.end; ++p) ++noise[p - w.start];
            }
        }
    }
}

namespace {

// One disagreement may be the measured read's own, so two are needed. A position outside the
// window counts as quiet.
bool noisy(const std::vector<int>& noise, const Window& w, Locus p) {
    return p >= w.start && p < w.end && noise[p - w.start] >= 2;
}

}  // namespace

bool measureRead(const Read& r, const Window& w, Locus q, const std::string& unit, unsigned count,
                 const std::vector<int>& noise, int& change, int* soffOut, int* eoffOut) {
    const int L = int(unit.size());
    const Locus E = q + Locus(count) * Locus(L);
    // The strict comparisons demand aligned bases on both sides. For AC x 5 at q = 100, E is 110
    // and the read must start by 99 and end at 111 or later.
    if (L == 0 || !(r.pos < q) || !(r.end > E)) return false;
    const uint8_t* bases = r.getBases();
    int d = 0;
    // Reversed extremes: a walk without events reports r.len and 0, a low above its high.
    int lowOff = r.len, highOff = 0;
    Read::AlignEvent ev;
    r.beginAlign(ev, q, E, Read::SNP | Read::INS | Read::DEL);
    while (r.nextAlign(ev)) {
        lowOff = std::min(lowOff, int(ev.soff));
        highOff = std::max(highOff, int(ev.eoff));
        if (ev.type == Read::SNP) {
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                const int off = ev.soff + int(p - ev.sloc);
                if (off >= r.len || p < w.start || p >= w.end) return false;
                // A mismatch at a quiet position is tolerated and leaves the length change alone.
                if (char(bases[off]) != w.at(p) && noisy(noise, w, p)) return false;
            }
        } else if (ev.type == Read::INS) {
            const Locus p = ev.sloc;
            const int n = ev.eoff - ev.soff;
            // An insertion after the last copy is not counted, though its offsets have already
            // widened the reported range.
            if (p == E) continue;
            if (p == q) {
                // Before the first copy, whole copies of the unit are required: for AC, an
                // inserted ACAC adds 4, while ACA fails as 3 % 2 is 1.
                if (n % L != 0) return false;
                for (int k = 0; k < n; ++k)
                    if (ev.soff + k >= r.len || char(bases[ev.soff + k]) != unit[size_t(k % L)]) return false;
                d += n;
            } else {
                // Inside the repeat an insertion must be shorter than the unit, so for a one-base
                // unit it rejects the read.
                if (n >= L || noisy(noise, w, p)) return false;
                d += n;
            }
        } else if (ev.type == Read::DEL) {
            const int D = int(ev.eloc - ev.sloc);
            // A deletion that runs on past E has lost bases outside the repeat too, so its length
            // cannot be charged to the repeat.
            const bool continues = ev.eloc == E && ev.nextType == Read::DEL;
            if (ev.sloc == q) {
                if (ev.prevType == Read::DEL || continues) return false;
            } else {
                if (continues || D >= L) return false;
                for (Locus p = ev.sloc; p < ev.eloc; ++p)
                    if (noisy(noise, w, p)) return false;
            }
            d -= D;
        }
    }
    change = d;
    if (soffOut) *soffOut = lowOff;
    if (eoffOut) *eoffOut = highOff;
    return true;
}

Code shortenFlank(Code c) {
    const int u = codeFlank(c);
    if (u == 0) return c;
    // Both flank fields keep their outermost base in the lowest two bits, so a shift by 2 drops
    // it: left flank acg becomes cg.
    const Code low = c & 0xFFFFF;  // count, unit length, unit
    return low | (Code(u - 1) << 20) | (Code(codeRightField(c) >> 2) << 24) | (Code(codeLeftField(c) >> 2) << 44);
}

bool codeLess(Code a, Code b) {
    if (codeUnitLength(a) != codeUnitLength(b)) return codeUnitLength(a) < codeUnitLength(b);
    // Fields compare as numbers with the first base lowest, so this is not alphabetical: CA (1)
    // precedes AC (4).
    if (codeUnitField(a) != codeUnitField(b)) return codeUnitField(a) < codeUnitField(b);
    if (codeCount(a) != codeCount(b)) return codeCount(a) < codeCount(b);
    if (codeFlank(a) != codeFlank(b)) return codeFlank(a) < codeFlank(b);
    if (codeLeftField(a) != codeLeftField(b)) return codeLeftField(a) < codeLeftField(b);
    return codeRightField(a) < codeRightField(b);
}

std::string codeText(Code c) {
    static const char kUpper[] = "ACGT";
    static const char kLower[] = "acgt";
    const int u = codeFlank(c), L = codeUnitLength(c);
    std::string s;
    const uint32_t left = codeLeftField(c), right = codeRightField(c);
    for (int i = 0; i < u; ++i) s += kLower[(left >> (2 * i)) & 3];
    const unsigned unit = codeUnitField(c);
    for (int i = 0; i < L; ++i) s += kUpper[(unit >> (2 * i)) & 3];
    // Undoes the reversed, complemented storage: flank gt is held as 4, whose upper pair 1 gives 3
    // - 1 = g and lower pair 0 gives t.
    for (int j = 0; j < u; ++j) s += kLower[3 - ((right >> (2 * (u - 1 - j))) & 3)];
    return s;
}

bool contextCode(const Window& w, Locus q, int L, unsigned count, int u, Code& out) {
    // These limits keep each value inside its bit field; a larger one would spill into its
    // neighbour.
    if (L < 1 || L > kMaxUnit || u < 0 || u > kMaxFlank || count > kMaxCount) return false;
    const int64_t E = int64_t(q) + int64_t(count) * L;
    // The test on q + L matters for count 0, where E equals q and the unit would otherwise be read
    // unchecked.
    if (int64_t(q) - u < int64_t(w.start) || E + u > int64_t(w.end) || int64_t(q) + L > int64_t(w.end)) return false;
    Code c = Code(count) | (Code(L - 1) << 10) | (Code(u) << 20);
    for (int i = 0; i < L; ++i) {
        const uint8_t b = baseCode[uint8_t(w.at(q + Locus(i)))];
        if (b > 3) return false;
        c |= Code(b) << (12 + 2 * i);
    }
    for (int i = 0; i < u; ++i) {
        const uint8_t b = baseCode[uint8_t(w.at(q - Locus(u) + Locus(i)))];
        if (b > 3) return false;
        c |= Code(b) << (44 + 2 * i);
        // Walking inwards from the far end and complementing gives the right flank the same
        // outermost-first layout as the left.
        const uint8_t rb = baseCode[uint8_t(w.at(Locus(E + u - 1 - i)))];
        if (rb > 3) return false;
        c |= Code(3 - rb) << (24 + 2 * i);
    }
    out = c;
    return true;
}

void Stat::add(Code c, std::vector<unsigned>& hist) {
    std::vector<unsigned>& h = entries[c];
    if (h.empty()) {
        // A new entry takes the vector by swap, so the caller's hist comes back empty; on the
        // adding path below it is unchanged.
        h.swap(hist);
        return;
    }
    if (h.size() != hist.size()) throw RuntimeError("RepeatUtils::Stat::add: c.size() == hist.size() failed");
    for (size_t k = 0; k < h.size(); ++k) h[k] += hist[k];
}

void Stat::addCounts(Code c, const std::map<int, unsigned>& counts) {
    std::vector<unsigned>& h = entries[c];
    // A reference count of 5 gives 15 slots, for observed counts 0 to 14.
    if (h.empty()) h.assign(3 * size_t(codeCount(c)), 0);
    for (const auto& kv : counts)
        if (kv.first >= 0 && size_t(kv.first) < h.size()) h[size_t(kv.first)] += kv.second;
}

void Stat::merge(Stat& other) {
    // Consumes other: histograms new to this table are swapped out of it, leaving empty vectors
    // behind.
    for (auto& kv : other.entries) add(kv.first, kv.second);
}

void Stat::print(FILE* out) const {
    // Code order rather than the table's: the text is then the same for any
    // thread count and shard size.
    std::vector<Code> codes;
    codes.reserve(entries.size());
    for (const auto& kv : entries) codes.push_back(kv.first);
    std::sort(codes.begin(), codes.end(), codeLess);
    for (Code c : codes) {
        const std::vector<unsigned>& h = entries.at(c);
        fprintf(out, "%s\t%d", codeText(c).c_str(), int(codeCount(c)));
        char sep = '\t';
        for (size_t k = 0; k < h.size(); ++k) {
            if (!h[k]) continue;
            fprintf(out, "%c%d:%u", sep, int(k), h[k]);
            sep = ',';
        }
        fputc('\n', out);
    }
}

}  // namespace RepeatUtils
