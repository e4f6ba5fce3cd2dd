// Repeat-length error model: keys, model and repeat-count files, the dense
// lookup, the repeat counts of training loci and the training.
#include "algo/umi/train/UmiRepeatModel.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <set>

#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "algo/vcall/hifihp/HiFiHP.h"
#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/TextUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// fmt takes two strings, the path and then the text of errno. errno is read here, so call this
// straight after the step that failed, before another library call can change it.
std::string failure(const char* fmt, const std::string& path) {
    char buf[4096];
    snprintf(buf, sizeof buf, fmt, path.c_str(), strerror(errno));
    return buf;
}

// Writes a text file through write; failures throw RuntimeError naming path.
void writeTextFile(const std::string& path, const std::function<void(FILE*)>& write) {
    FILE* f = fopenRunFile(path.c_str());
    if (!f) throw RuntimeError(failure("Failed to open \"%s\": %s\n", path));
    write(f);
    // fclose writes out what is still buffered, so a full disk may show only here.
    if (fclose(f) != 0) throw RuntimeError(failure("Failed to write to \"%s\": %s\n", path));
}

}  // namespace

// Packs a repeat into one integer: count in bits 0-7, unit length in bits 8-11, then two bits per
// base from bit 12. AC x 5 gives 5 + (2 << 8) + (1 << 14) = 0x4205. A unit over 15 bases, a count
// over 255 or a letter without a two-bit code gives 0, which load and accumGroup treat as no
// repeat.
RepeatKey encodeRepeatKey(const char* unit, size_t len, uint32_t count) {
    if (len > 15 || count > 255) return 0;
    RepeatKey key = count;
    for (size_t k = 0; k < len; ++k) {
        const uint8_t code = umiBaseCodeTable[uint8_t(unit[k])];
        if (code > 3) return 0;
        // There is room for ten bases. Later ones are still checked and counted in the length, but
        // units of equal length that differ only past the tenth base share a key.
        if (k < 10) key |= RepeatKey(code) << (12 + 2 * k);
    }
    return key | RepeatKey(len) << 8;
}

// Bases 11 to 15 are not held in the key, so they keep the 'A' the string is filled with.
std::string decodeRepeatUnit(RepeatKey key) {
    const uint32_t len = repeatKeyUnitLength(key);
    std::string unit(len, 'A');
    for (uint32_t k = 0; k < len && k < 10; ++k) unit[k] = "ACGT"[(key >> (12 + 2 * k)) & 3];
    return unit;
}

static std::string repeatKeyText(RepeatKey key) {
    return "repeat unit " + decodeRepeatUnit(key) + " count " + std::to_string(repeatKeyCount(key));
}

// Zero cells are left out: A x 3 with cell 2 at 1 and cell 3 at 7 ends in 2:1,3:7. A repeat whose
// cells are all zero gets no third field, and readRepeatCounts skips such a row.
void writeRepeatCounts(const RepeatCountMap& counts, FILE* out) {
    for (const auto& kv : counts) {
        fprintf(out, "%s\t%d", decodeRepeatUnit(kv.first).c_str(), int(repeatKeyCount(kv.first)));
        char sep = '\t';
        for (size_t k = 0; k < kv.second.counters.size(); ++k) {
            if (!kv.second.counters[k]) continue;
            fprintf(out, "%c%d:%u", sep, int(k), kv.second.counters[k]);
            sep = ',';
        }
        fputc('\n', out);
    }
}

void readRepeatCounts(const std::string& path, RepeatCountMap& counts) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) throw RuntimeError(failure("Failed to open \"%s\": %s\n", path));
    std::string line;
    RowKeys seen("repeat count row");
    for (std::string_view raw; in->next(&raw);) {
        line.assign(raw);
        const size_t lineNo = in->lineNumber();
        // A count that is no whole number is refused, never read as 0 or its prefix.
        const auto refuse = [&](const char* what, const std::string& text) {
            throw RuntimeError("repeat count file " + path + " line " + std::to_string(lineNo) + " holds " + what +
                               " \"" + text + "\", which is no whole number");
        };
        char* fields[4];
        int nf = 0;
        // Splits the row in place. fields has four slots but nf keeps counting, so a row with too
        // many fields is recognised without writing past the array.
        for (char* f = &line[0];;) {
            char* tab = strchr(f, '\t');
            if (nf < 4) fields[nf] = f;
            ++nf;
            if (!tab) break;
            *tab = 0;
            f = tab + 1;
        }
        if (nf != 3) continue;
        uint32_t n = 0;
        if (readWholeInt<uint32_t>(fields[1], 0, UINT32_MAX, &n) != NumberText::Ok) refuse("repeat count", fields[1]);
        const size_t unitLen = strlen(fields[0]);
        const RepeatKey key = encodeRepeatKey(fields[0], unitLen, uint32_t(n));
        // A second row of one repeat would merge into the first unseen.
        const std::string repeat =
            key ? seen.repeat("repeat count file " + path, lineNo, repeatKeyText(key)) : std::string();
        if (!repeat.empty()) throw RuntimeError(repeat);
        std::vector<uint32_t>& c = counts[key].counters;
        // Sized like the in-memory counts (3 x units x unit length) so a dump
        // reads back whole.
        if (c.empty() && n > 0) c.assign(size_t(3 * n) * unitLen, 0);
        fields[2][strcspn(fields[2], "\r\n")] = 0;
        std::vector<std::string> items;
        if (*fields[2]) splitString(fields[2], ",", items);
        for (const std::string& item : items) {
            const size_t colon = item.find(':');
            uint32_t k = 0, v = 0;
            if (colon == std::string::npos ||
                readWholeInt<uint32_t>(item.substr(0, colon).c_str(), 0, UINT32_MAX, &k) != NumberText::Ok ||
                readWholeInt<uint32_t>(item.c_str() + colon + 1, 0, UINT32_MAX, &v) != NumberText::Ok)
                refuse("index:count", item);
            // An index past the sized vector is dropped. A repeated index overwrites the earlier
            // value; nothing is added up.
            if (k < c.size()) c[k] = v;
        }
    }
}

// ---------------------------------------------------------------------------
// The model and its files

UMIRepeatErrorModel::UMIRepeatErrorModel(const ErrorModelParam* p) : params(p) {}

// params is set before the body runs because train reads its thresholds from it. Only the pointer
// is kept, so the settings have to outlive the model.
UMIRepeatErrorModel::UMIRepeatErrorModel(const ErrorModelParam* p, const std::string& path) : params(p) {
    RepeatCountMap counts;
    readRepeatCounts(path, counts);
    train(counts);
}

// Writes the measured contexts, not the filled lookup, which load builds again. Rates are held as
// log10 of a fraction and written times -10: a length seen in 1 of 100 reads is held as -2 and
// written as 20.000000. A rate of exactly 0 stands for an unknown cell and is left out.
bool UMIRepeatErrorModel::save(FILE* out) const {
    for (const auto& kv : contexts) {
        fprintf(out, "%s\t%d\t%d\t%d", decodeRepeatUnit(kv.first).c_str(), int(repeatKeyCount(kv.first)),
                kv.second.insQualCap, kv.second.delQualCap);
        char sep = '\t';
        for (size_t k = 0; k < kv.second.rates.size(); ++k) {
            if (kv.second.rates[k] == 0.0) continue;
            fprintf(out, "%c%d:%f", sep, int(k), -10 * kv.second.rates[k]);
            sep = ',';
        }
        fputc('\n', out);
    }
    return true;
}

// Rows without the expected shape are skipped, a bad number in a rate list returns false, and a
// repeated key throws. In the last two cases contexts keeps the rows read so far while lookup is
// still the earlier one.
bool UMIRepeatErrorModel::load(const std::string& path) {
    contexts.clear();
    TextLineReader in(path);
    std::string held;
    RowKeys seen("repeat model row");
    for (std::string_view text; in.next(&text);) {
        // With its '\n' as the file ended it: a last cell without one is dropped.
        held.assign(text);
        if (in.lineEnded()) held += '\n';
        char* const line = &held[0];
        int unitEnd = 0, numEnd = 0;
        // The unit, then its count and the two caps, each read whole.
        while (line[unitEnd] == ' ' || line[unitEnd] == '\t') ++unitEnd;
        while (line[unitEnd] && line[unitEnd] != ' ' && line[unitEnd] != '\t' && line[unitEnd] != '\n') ++unitEnd;
        int64_t head[3] = {0, 0, 0};
        const char* after = readBlankSeparatedNumbers(line + unitEnd, 3, 0, UINT32_MAX, head);
        // A row needs a tab and a rate list after its caps; one that save wrote with no known rate
        // ends at the caps and is passed over here.
        if (!after || *after != '\t') continue;
        numEnd = int(after - line);
        const unsigned n = unsigned(head[0]), ins = unsigned(head[1]), del = unsigned(head[2]);
        const char* unit = line;
        while (unit < line + unitEnd && isspace(uint8_t(*unit))) ++unit;
        const RepeatKey key = encodeRepeatKey(unit, size_t(line + unitEnd - unit), n);
        if (!key) continue;
        // A second row of one repeat would replace the first's caps unseen.
        const std::string repeat = seen.repeat("repeat model file " + path, in.lineNumber(), repeatKeyText(key));
        if (!repeat.empty()) throw RuntimeError(repeat);
        RepeatContextRates& r = contexts[key];
        r.insQualCap = int32_t(ins);
        r.delQualCap = int32_t(del);
        // Index n is the unchanged length. The read counts use 3 x count x unit length cells, so
        // for longer units the model covers a shorter range than they do.
        if (r.rates.empty()) r.rates.assign(3 * size_t(n), 0.0);
        // Each index:value read whole; a line whose values are not is no model.
        for (char* t = line + numEnd + 1;;) {
            char* e = t + strcspn(t, ":,\n");
            if (isspace(uint8_t(*t))) return false;  // base 0 would pass a blank
            int64_t k = 0;
            if (*e != ':') break;
            *e = 0;
            if (readWholeInt64(t, INT64_MIN, INT64_MAX, &k, 0) != NumberText::Ok) return false;
            t = e + 1;
            e = t + strcspn(t, ",\n");
            const char stop = *e;
            if (stop != ',' && stop != '\n') break;
            *e = 0;
            double v = 0;
            if (readFiniteDouble(t, &v) != NumberText::Ok) return false;
            // Undoes the -10 factor of save, so 20 becomes -2. Negative indexes and those past the
            // vector are ignored.
            if (k >= 0 && size_t(k) < r.rates.size()) r.rates[size_t(k)] = v * -0.1;
            if (stop == '\n') break;
            t = e + 1;
        }
    }
    buildLookup();
    return true;
}

namespace {

// Fills the cells of v around its centre n: linear between known cells,
// extrapolated past the outermost one with the slope next to it.
void fillAround(std::vector<double>& v, size_t n) {
    // v[n] is taken as known whatever it holds; elsewhere 0 marks a gap. Each side is walked
    // outward, with last the distance from n to the nearest cell already known.
    const size_t S = v.size();
    if (n >= S) return;
    size_t last = 0;
    for (size_t d = 1; d <= n; ++d) {
        const size_t idx = n - d;
        if (v[idx] == 0.0) continue;
        const double a = v[n - last];
        // With n = 4, v[4] = -0.1 and v[2] = -2.1, the gap at 3 gets -0.1 + 1 x (-2.0) / 2 = -1.1.
        for (size_t m = 1; m < d - last; ++m) v[n - last - m] = a + double(m) * (v[idx] - a) / double(d - last);
        last = d;
    }
    if (last < n) {
        const double a = v[n - last];
        // Needs the gaps closed first, because the slope uses the inner neighbour. In the example
        // above it is -2.1 + 1.1 = -1, giving v[1] = -3.1 and v[0] = -4.1.
        const double s = n - last + 1 < S ? a - v[n - last + 1] : 0.0;
        for (size_t m = 1; m <= n - last; ++m) v[n - last - m] = a + double(m) * s;
    }
    if (n + 1 >= S) return;
    last = 0;
    for (size_t k = 1; k < S - n; ++k) {
        if (v[n + k] == 0.0) continue;
        const double a = v[n + last];
        for (size_t m = 1; m < k - last; ++m) v[n + last + m] = a + double(m) * (v[n + k] - a) / double(k - last);
        last = k;
    }
    if (last + 1 < S - n) {
        const double a = v[n + last];
        // If no cell right of n is known, last is 0 and the slope comes from v[n - 1], which the
        // left pass has filled by then. The two passes therefore cannot simply be swapped.
        const double s = n + last >= 1 ? a - v[n + last - 1] : 0.0;
        for (size_t m = 1; n + last + m < S; ++m) v[n + last + m] = a + double(m) * s;
    }
}

}  // namespace

// Starts over from contexts at each call, so contexts stays as measured and calls do not build on
// each other's filled cells.
void UMIRepeatErrorModel::buildLookup() {
    lookup = contexts;
    // The largest count of each unit is the last entry before the next unit.
    std::vector<RepeatKey> largest;
    for (auto it = lookup.begin(); it != lookup.end(); ++it) {
        auto next = std::next(it);
        // The count sits in the lowest bits of the key, so the entries of a unit stand next to
        // each other in rising count.
        if (next == lookup.end() || repeatUnitKey(next->first) != repeatUnitKey(it->first)) largest.push_back(it->first);
    }
    for (RepeatKey top : largest) {
        const uint32_t M = repeatKeyCount(top);
        const std::vector<double> cells = lookup[top].rates;
        // Counts above the largest known one, up to 50, borrow its cells at the same distance from
        // the centre. With M = 10 and c = 12, cell 9, one copy short, lands in cell 11.
        for (uint32_t c = M + 1; c <= 50; ++c) {
            std::vector<double>& v = lookup[repeatUnitKey(top) | c].rates;
            v.resize(3 * size_t(c), 0.0);
            for (size_t k = 0; k < cells.size(); ++k) v[c - M + k] = cells[k];
        }
    }
    // Comes after the copying; filling earlier would hand extrapolated cells to the larger counts
    // as if they were measured.
    for (auto& kv : lookup) fillAround(kv.second.rates, repeatKeyCount(kv.first));
}

// ---------------------------------------------------------------------------
// Training

void UMIRepeatErrorModel::selectTrainingLoci(const RepeatCountMap& in, RepeatCountMap& out) const {
    // Keeps repeats whose most frequent length is the reference count, with a runner-up at most
    // one copy away and a peak at least repeat_min_decay times as high. With a decay of 5, n = 10
    // and 30, 900 and 20 reads at 9, 10 and 11 copies, 30 x 5 <= 900 holds and the repeat stays.
    out.clear();
    for (const auto& kv : in) {
        const uint32_t n = repeatKeyCount(kv.first);
        const std::vector<uint32_t>& c = kv.second.counters;
        if (c.empty()) {
            if (n == 0) out.insert(kv);
            continue;
        }
        size_t mode = 0, second = 0;
        uint32_t modeCount = 0, secondCount = 0;
        for (size_t k = 0; k < c.size(); ++k) {
            // Strictly greater, so on a tie the shorter length stays the mode and the longer one
            // competes for second place.
            if (c[k] > modeCount) {
                second = mode;
                secondCount = modeCount;
                mode = k;
                modeCount = c[k];
            } else if (c[k] > secondCount) {
                second = k;
                secondCount = c[k];
            }
        }
        // If reads were seen at n copies alone, second is still 0 and the gap equals n, so such a
        // repeat is left out unless n is at most 1.
        const size_t gap = mode > second ? mode - second : second - mode;
        if (mode == n && gap <= 1 && double(secondCount) * params->repeat_min_decay <= double(modeCount))
            out.insert(kv);
    }
}

// Estimates starting caps from the cells beside the peak. a and b are the insertion and deletion
// rates that would give the counts at n + 1 and n - 1; each depends on both, so they are solved by
// repeated substitution from 0. Needs n >= 1, at least n + 2 cells and positive counts beside the
// peak, which train checks first. No convergence in 100 rounds leaves both caps at 45.
void repeatStartCaps(const std::vector<double>& w, uint32_t n, size_t L, double R, int& ins, int& del) {
    ins = del = 45;
    const double s = std::pow(0.1, double(L));
    const double T = double(L) * double(n) * R;
    double a = 0, b = 0;
    for (int it = 0; it < 100; ++it) {
        const double A = 1 - (a + b);
        // In the first round a and b are 0, so a2 is just w[n + 1] / T: 90 reads with R = 1000, L
        // = 1 and n = 10 give 90 / 10000 = 0.009.
        const double a2 = w[n + 1] / (T * std::pow(A - s * a, double(n) - 1));
        const double b2 = w[n - 1] / (T * std::pow(A - s * b, double(n) - 1));
        if (std::fabs(a2 - a) < 0.001 * a2 && std::fabs(b2 - b) < 0.001 * b2) {
            if (!(std::isfinite(a2) && std::isfinite(b2))) return;
            // Phred scale after dividing by 9s. For L = 1, s is 0.1 and a rate of 0.009 becomes
            // 0.009 / 0.9 = 0.01, a cap of 20.
            auto cap = [s](double r) { return int(std::clamp(std::round(-10 * std::log10(r / (9 * s))), 10.0, 254.0)); };
            ins = cap(a2);
            del = cap(b2);
            return;
        }
        a = a2;
        b = b2;
    }
}

// Pools the selected counts over equivalent units, trims each pool to the lengths around its peak,
// fits one pair of caps per pool and stores the result under each equivalent unit. Entries already
// in contexts stay unless a fitted pool overwrites them.
void UMIRepeatErrorModel::train(const RepeatCountMap& counts) {
    RepeatCountMap selected;
    selectTrainingLoci(counts, selected);
    if (!params->repeat_detail.empty())
        writeTextFile(params->repeat_detail + ".filter", [&](FILE* f) { writeRepeatCounts(selected, f); });

    std::map<RepeatKey, std::string> canonicalOf;
    std::map<std::string, std::set<std::string>> members;
    std::map<std::string, std::map<uint32_t, std::vector<double>>> pooled;
    for (const auto& kv : selected) {
        const RepeatKey unitKey = repeatUnitKey(kv.first);
        auto known = canonicalOf.find(unitKey);
        if (known == canonicalOf.end()) {
            const std::string unit = decodeRepeatUnit(kv.first);
            std::set<std::string> set;
            // A repeat can be read from any starting base and on either strand, so the rotations
            // of the unit and of its reverse complement form one class. AC brings in CA, GT and
            // TG, and the first in text order, AC, names the class. The maximum with 1 lets an
            // empty unit enter its own set, which *set.begin() needs to be non-empty.
            for (const std::string& u : {unit, seq_reverse_complement(unit)})
                for (size_t j = 0; j < std::max<size_t>(u.size(), 1); ++j) set.insert(u.substr(j) + u.substr(0, j));
            const std::string canonical = *set.begin();
            // Count 0 leaves just the unit part of the key, the form that repeatUnitKey gives
            // above. Registering the whole class at once spares its other members this work.
            for (const std::string& m : set) canonicalOf[encodeRepeatKey(m, 0)] = canonical;
            members[canonical] = set;
            known = canonicalOf.find(unitKey);
        }
        std::vector<double>& w = pooled[known->second][repeatKeyCount(kv.first)];
        if (w.empty()) w.assign(kv.second.counters.size(), 0.0);
        for (size_t k = 0; k < kv.second.counters.size() && k < w.size(); ++k) w[k] += kv.second.counters[k];
    }

    for (const auto& unitPools : pooled) {
        const std::string& u = unitPools.first;
        for (const auto& pool : unitPools.second) {
            const uint32_t n = pool.first;
            const std::vector<double>& w = pool.second;
            const size_t S = w.size();
            // The neighbour n + 1 must exist; this also drops a pool with no cells.
            if (size_t(n) + 1 >= S) continue;
            size_t j = n, i = n;
            double R = w[n], prev = w[n];
            // Walks outward while a cell holds more than 9 reads and the one before it is at least
            // repeat_min_decay times as high. With a decay of 2, n = 10 and 5, 40, 900, 60, 12 and
            // 3 reads at 8 to 13 copies, both walks end with j = 9, i = 12 and R = 1012.
            for (size_t idx = n; idx-- > 0;) {
                if (w[idx] <= 9 || prev < w[idx] * params->repeat_min_decay) break;
                j = idx;
                R += w[idx];
                prev = w[idx];
            }
            prev = w[n];
            for (size_t idx = n + 1; idx < S; ++idx) {
                if (w[idx] <= 9 || prev < w[idx] * params->repeat_min_decay) break;
                i = idx;
                R += w[idx];
                prev = w[idx];
            }
            // Each side must have contributed a cell, which makes w[n - 1] and w[n + 1] greater
            // than 9, as repeatStartCaps needs.
            if (R < params->repeat_min_group_count || j >= n || i <= n) continue;
            int ins, del;
            repeatStartCaps(w, n, u.size(), R, ins, del);
            RepeatLengthSimulation sim(u, int(n), int(j), int(i));
            std::vector<double> observed(i - j + 1);
            // Fractions over j to i alone, so they add up to 1 whatever was trimmed away.
            for (size_t k = 0; k < observed.size(); ++k) observed[k] = w[j + k] / R;
            // A move must beat the error clearly so rounding noise ends the
            // descent.
            sim.fitIndelCaps(ins, del, observed, 1.00001);
            if (params->debug)
                fprintf(stderr, "repeat model %s x %u: caps %d %d from %g reads\n", u.c_str(), n, ins, del, R);
            // Storing under each unit of the class lets a lookup by any rotation or strand succeed
            // without knowing the canonical unit.
            for (const std::string& m : members[u]) {
                RepeatContextRates& r = contexts[encodeRepeatKey(m, n)];
                r.insQualCap = ins;
                r.delQualCap = del;
                if (r.rates.empty()) r.rates.assign(3 * size_t(n), 0.0);
                // With the counts above, 900 of 1012 gives -0.05 and 40 of 1012 gives -1.40. Both
                // neighbours add to R, so no fraction reaches 1 and no measured cell becomes 0,
                // the mark for unknown that buildLookup fills.
                for (size_t idx = j; idx <= i && idx < r.rates.size(); ++idx) r.rates[idx] = std::log10(w[idx] / R);
            }
        }
    }
    buildLookup();
}

// ---------------------------------------------------------------------------
// Repeat counts of training loci

LocusRepeatCount::LocusRepeatCount(const std::vector<TidInterval>& intervals, const ErrorModelParam* s)
    : LocusStatWithIterval<RepeatCount>(intervals), settings(s) {}

// windowIndex points into windows, so the two are emptied together. The repeat keys already marked
// in stats stay.
void LocusRepeatCount::reset() {
    windows.clear();
    windowIndex.clear();
    counts.clear();
}

// Marks repeat starts in recs, which needs one record per position of the interval. The shortest
// unit that reaches the minimum count wins: with a minimum of 3, AAAA is recorded as A x 4.
void LocusRepeatCount::markRepeats(const TidInterval& iv, const RefWindow& w, std::vector<RepeatCount>& recs) const {
    const uint32_t maxUnit = uint32_t(std::max(settings->max_repeat_unit_size, 0));
    const uint32_t minCount = uint32_t(std::max(settings->min_repeat_count, 0));
    const uint32_t s = uint32_t(std::max(iv.start, 0)), e = uint32_t(std::max(iv.end, iv.start));
    const uint32_t ws = w.start, we = w.start + uint32_t(w.bases.size());
    const char* b = w.bases.data();
    for (uint32_t i = s; i < e; ++i) {
        if (b[i - ws] == 'N') continue;
        // The minimum number of copies has to fit inside the interval, though the run may then be
        // followed past its end into the window. The sum is 64-bit so that it cannot wrap.
        for (uint32_t L = 1; L <= maxUnit && uint64_t(i) + uint64_t(minCount) * L <= e; ++L) {
            if (i + 2 * L > we) continue;
            uint32_t c = 1;
            while (i + (c + 1) * L <= we && memcmp(b + (i - ws), b + (i + c * L - ws), L) == 0) ++c;
            // A run at the interval's first base may have begun before it, so the i > s test below
            // leaves it without a key.
            if (c < 2 || c < minCount) continue;
            // Longer runs do not fit the key's count bits and are not
            // recorded.
            if (i > s && c <= 255) recs[i - s].key = encodeRepeatKey(b + (i - ws), L, c);
            // With the loop's ++i the scan goes on one base into the last copy, so the run is not
            // found again from its own middle: i = 5, L = 2 and c = 4 cover 5 to 12, and the next
            // start is 12.
            i += (c - 1) * L;
            break;
        }
    }
}

// Gives each window two marks, at the start and the end of its interval, for findWindow to bracket
// a position with. The marks are pointers into windows, so this runs after windows is filled.
void LocusRepeatCount::indexWindows() {
    for (auto& kv : windows) {
        windowIndex[{kv.first.tid, uint32_t(kv.first.end)}] = &kv.second;
        windowIndex[{kv.first.tid, uint32_t(kv.first.start)}] = &kv.second;
    }
}

// The window of an interval: maxUnit bases before it, and room after it for
// a repeat that starts inside to be followed to its end.
static void windowBounds(const TidInterval& iv, const ErrorModelParam* settings, uint32_t* ws, uint32_t* we) {
    const uint32_t maxUnit = uint32_t(std::max(settings->max_repeat_unit_size, 0));
    // For units up to 4, counts up to 20 and an interval from 100 to 200, the window runs from 96
    // to 280.
    const uint32_t reach = maxUnit * uint32_t(std::max(settings->max_repeat_count, 0));
    const uint32_t s = uint32_t(std::max(iv.start, 0)), e = uint32_t(std::max(iv.end, iv.start));
    *ws = s < maxUnit ? 0 : s - maxUnit;
    *we = e + reach;
}

// Returns the sum of the fetch results, or -1 with failedInterval set. On -1 the windows loaded so
// far stay but are not indexed, so the object is not ready for counting.
int LocusRepeatCount::initFromReference(FAHandle* reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    reference->getContigs(contigs, contigIndex);
    int fetched = 0;
    failedInterval.clear();
    for (auto& kv : stats) {
        const TidInterval& iv = kv.first;
        uint32_t ws, we;
        windowBounds(iv, settings, &ws, &we);
        RefWindow& w = windows[iv];
        w.start = ws;
        // Zeros first: a cell that fetch leaves unwritten matches no base letter, so a run of
        // bases ends there.
        w.bases.assign(we - ws, 0);
        const int got = iv.tid >= 0 && size_t(iv.tid) < contigs.size()
                            ? reference->fetch(contigs[size_t(iv.tid)].name, ws, we, w.bases.data())
                            : -1;
        if (got < 0) {
            const char* name = iv.tid >= 0 && size_t(iv.tid) < contigs.size() ? contigs[size_t(iv.tid)].name : "?";
            failedInterval = std::string(name) + ":" + std::to_string(std::max(iv.start, 0) + 1) + "-" +
                             std::to_string(std::max(iv.end, iv.start));
            return -1;
        }
        fetched += got;
        markRepeats(iv, w, kv.second);
    }
    indexWindows();
    return fetched;
}

// Copies bases from another counter's windows instead of reading the reference. An interval whose
// window does not lie wholly inside one window of source gets neither window nor repeat keys, and
// no error is reported.
void LocusRepeatCount::initFromWindows(const LocusRepeatCount& source) {
    for (auto& kv : stats) {
        const TidInterval& iv = kv.first;
        uint32_t ws, we, ss = 0, se = 0;
        windowBounds(iv, settings, &ws, &we);
        const char* src = source.findWindow(iv.tid, uint32_t(std::max(iv.start, 0)), &ss, &se);
        if (!src || ws < ss || we > se) continue;
        RefWindow& w = windows[iv];
        w.start = ws;
        w.bases.assign(src + (ws - ss), src + (we - ss));
        markRepeats(iv, w, kv.second);
    }
    indexWindows();
}

void LocusRepeatCount::loadReference(FAHandle* reference) {
    if (initFromReference(reference) < 0)
        throw RuntimeError("Failed to read the reference bases of the repeat-count interval " + failedInterval +
                           " from " + reference->getPath());
}

// A position lies in an interval when the first mark after it and the mark at or before it carry
// the same window. The result points to the base at *start, not at pos, and lasts only while
// windows is unchanged. On null, *start and *end are not written.
const char* LocusRepeatCount::findWindow(int32_t contig, uint32_t pos, uint32_t* start, uint32_t* end) const {
    auto n = windowIndex.upper_bound({contig, pos});
    if (n == windowIndex.end() || n->first.first != contig || n == windowIndex.begin()) return nullptr;
    auto p = std::prev(n);
    if (p->first.first != contig || p->first.second > pos || p->second != n->second) return nullptr;
    const RefWindow* w = n->second;
    *start = w->start;
    *end = w->start + uint32_t(w->bases.size());
    return w->bases.data();
}

// Adds one read family in three steps: find the span its reads cover, count per position how many
// differences from the reference they show, then let each read that covers a marked repeat vote
// for a length. events and histogram are members reused between calls, so an object must serve one
// thread at a time.
void LocusRepeatCount::accumGroup(const std::vector<Read*>& reads) {
    if (reads.empty()) return;
    const uint32_t minMapq = uint32_t(std::max(settings->repeat_min_map_qual, 0));
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const Read* r : reads) {
        // 0x8 is the SAM flag for an unmapped mate. If no read passes, lo stays at its maximum and
        // hi at 0, and the test below returns.
        if ((r->flag & 0x8) || r->mapq < minMapq) continue;
        lo = std::min<uint32_t>(lo, r->pos);
        hi = std::max<uint32_t>(hi, r->end);
    }
    if (hi <= lo) return;
    const int32_t contig = reads[0]->tid;
    uint32_t ws = 0, we = 0;
    const char* win = findWindow(contig, lo, &ws, &we);
    // The family may start before the interval, so its middle and then its end are tried when its
    // start hits no window.
    if (!win) win = findWindow(contig, (lo + hi) / 2, &ws, &we);
    if (!win) win = findWindow(contig, hi, &ws, &we);
    if (!win) return;
    const uint32_t s = std::max(lo, ws), e = std::min(hi, we);
    if (e <= s) return;

    // Events of all three kinds share one counter per position, so a mismatch in one read and a
    // deletion in another make 2.
    events.assign(e - s, 0);
    auto evAt = [&](uint32_t p) { return p >= s && p < e ? events[p - s] : 0u; };
    Read::AlignEvent ev;
    for (const Read* r : reads) {
        if ((r->flag & 0x8) || r->mapq < minMapq) continue;
        const uint8_t* bases = r->getBases();
        r->beginAlign(ev, Locus(s), Locus(e), Read::SNP | Read::INS | Read::DEL);
        while (r->nextAlign(ev)) {
            if (ev.type & Read::SNP) {
                for (uint32_t p = std::max<uint32_t>(ev.sloc, s); p < ev.eloc && p < e; ++p)
                    if (char(bases[ev.soff + int32_t(p - ev.sloc)]) != win[p - ws]) ++events[p - s];
            } else if (ev.type & Read::INS) {
                if (ev.sloc >= s && ev.sloc < e) ++events[ev.sloc - s];
            } else {
                for (uint32_t p = std::max<uint32_t>(ev.sloc, s); p < ev.eloc && p < e; ++p) ++events[p - s];
            }
        }
    }

    if (contig < 0) return;
    for (uint32_t i = s; i < e; ++i) {
        const RepeatCount* rec = lookup(contig, int32_t(i));
        if (!rec || !rec->key) continue;
        const RepeatKey key = rec->key;
        const uint32_t L = repeatKeyUnitLength(key), n = repeatKeyCount(key), span = n * L;
        if (!L) continue;
        const char* unit = win + (i - ws);
        histogram.clear();
        uint32_t good = 0, bad = 0;
        for (const Read* r : reads) {
            // Only a read aligned over the whole repeat can tell its length.
            if (r->mapq < minMapq || r->pos > i || i + span > r->end) continue;
            const uint8_t* bases = r->getBases();
            int64_t delta = 0;
            bool isBad = false;
            r->beginAlign(ev, Locus(i), Locus(i + span), Read::SNP | Read::INS | Read::DEL);
            while (!isBad && r->nextAlign(ev)) {
                if (ev.type & Read::SNP) {
                    // A mismatch at a position with two or more events in the family spoils the
                    // read; one that stands alone is tolerated.
                    for (uint32_t p = std::max<uint32_t>(ev.sloc, s); p < ev.eloc && p < e && !isBad; ++p)
                        isBad = char(bases[ev.soff + int32_t(p - ev.sloc)]) != win[p - ws] && evAt(p) >= 2;
                } else if (ev.type & Read::INS) {
                    const uint32_t a = ev.sloc, m = uint32_t(ev.eoff - ev.soff);
                    // An insertion right after the last copy is left out of the length and does
                    // not spoil the read.
                    if (a == i + span) continue;
                    // At the start, whole extra copies are required: for AC, an inserted ACAC
                    // passes while ACA and ACGT do not. Further in, the piece must be shorter than
                    // one unit and sit where fewer than two events were counted.
                    if (a == i) {
                        isBad = m % L != 0;
                        for (uint32_t k = 0; k < m && !isBad; ++k)
                            isBad = char(bases[ev.soff + int32_t(k)]) != unit[k % L];
                    } else {
                        isBad = m >= L || evAt(a) >= 2;
                    }
                    if (!isBad) delta += m;
                } else {
                    const uint32_t a = ev.sloc, b = ev.eloc;
                    // The deletion touches the end of the repeat and the event reports a cut
                    // there; this spoils the read in both branches below.
                    const bool pastEnd = b == i + span && ev.cutEnd > 0;
                    if (a == i) {
                        isBad = ev.cutStart > 0 || pastEnd;
                    } else {
                        isBad = pastEnd || b - a >= L;
                        for (uint32_t p = a; p < b && !isBad; ++p) isBad = evAt(p) >= 2;
                    }
                    if (!isBad) delta -= int64_t(b - a);
                }
            }
            if (isBad) {
                ++bad;
                continue;
            }
            // Rounds down to whole copies. With L = 2 and span = 10, losing two bases gives 8 / 2
            // = 4, losing one gives 9 / 2 = 4 and gaining one gives 11 / 2 = 5.
            const size_t k = size_t(uint64_t(int64_t(span) + delta) / L);
            if (k >= histogram.size()) histogram.resize(k + 1, 0);
            ++histogram[k];
            ++good;
        }
        // The family counts for this repeat while spoiled reads are at most half the good ones: 3
        // against 6 is kept, 4 against 6 is not.
        if (!good || 2 * bad > good) continue;
        std::vector<uint32_t>& c = counts[key].counters;
        // span is count x unit length, so this matches the size readRepeatCounts uses; longer
        // lengths are dropped.
        if (c.empty()) c.assign(3 * size_t(span), 0);
        for (size_t k = 0; k < histogram.size() && k < c.size(); ++k) c[k] += histogram[k];
    }
}

// Merges the counts alone; windows and marks are not touched. A key fixes the vector size, which
// is what the assertion relies on.
LocusRepeatCount& LocusRepeatCount::operator+=(const LocusRepeatCount& other) {
    for (const auto& kv : other.counts) {
        std::vector<uint32_t>& c = counts[kv.first].counters;
        if (c.empty()) {
            c = kv.second.counters;
            continue;
        }
        assert(c.size() == kv.second.counters.size());
        for (size_t k = 0; k < c.size(); ++k) c[k] += kv.second.counters[k];
    }
    return *this;
}

void LocusRepeatCount::dumpCounts(FILE* out) const { writeRepeatCounts(counts, out); }

// ---------------------------------------------------------------------------
// Repeat model from chunk files

void UMIRepeatErrorModelBigDataBuilder::processChunkFile(const ClusterUmiReads* clusterer,
                                                         const MultiChunkFileInfo& file,
                                                         Queue<LocusRepeatCount>* accumulatorPool, thread_coop* pool,
                                                         int maxInFlight, unsigned long& nReads,
                                                         unsigned long& nActive) {
    // Clears the borrowed pool pointer on each way out, exceptions included, so no stale pointer
    // is left in the member.
    struct Reset {
        Queue<LocusRepeatCount>*& p;
        ~Reset() { p = nullptr; }
    } reset{accumulators};
    accumulators = accumulatorPool;
    // The reader compares whole values; the strand suffix is judged per group.
    UMIParam own(*param);
    if (own.duplex != 0) own.duplex = -std::abs(own.duplex);
    std::unique_ptr<ReadStream> stream = openUmiChunkStream(own, file, pool);
    // The header is fetched before the stream moves into the task; the move passes on ownership
    // but leaves the stream object in place, so the reference holds. The cast is not checked at
    // run time and relies on openUmiChunkStream returning this very type.
    const ReadFileHeader& header = *static_cast<MultiChunkStream<BamTagLess>*>(stream.get())->fileHeader();
    UmiCollectLocusACTask task(&own, std::move(stream), umiReadChunkSize(), maxInFlight);
    task.prepareData = false;
    task.handle = [&](UmiReadGroupList* groups, UmiDatumList* data) {
        handleOneChunk(own, clusterer, header, groups, data, nReads, nActive);
    };
    task.consume = [this, pool](UmiReadGroupList* groups, UmiDatumList* data) { accumData(groups, data, pool); };
    task.run();
}

// Clusters each read group into families and puts one datum per family in out. The caller takes
// over the datums, and accumData frees them after counting.
void UMIRepeatErrorModelBigDataBuilder::handleOneChunk(const UMIParam& p, const ClusterUmiReads* clusterer,
                                                       const ReadFileHeader& header, UmiReadGroupList* groups,
                                                       UmiDatumList* out, unsigned long& nReads,
                                                       unsigned long& nActive) const {
    static ProfileCounter* counter = getProfileCounter("handleOneChunk");
    ProfileTimer timer(counter);
    unsigned long reads = 0, active = 0;
    auto addDatum = [&](const std::vector<Read*>& family) {
        // d keeps ownership until push_back has succeeded, so a throw there leaks nothing.
        std::unique_ptr<UMIErrorModel::Datum> d(new UMIErrorModel::DatumWithReads(&p.model, family));
        out->push_back(d.get());
        d.release();
        active += family.size();
    };
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    std::vector<Read*> firsts, seconds;
    for (UmiReadGroup& group : *groups) {
        if (!clusterUmiGroup(p, clusterer, header, group, pairs, singles)) continue;
        for (const PairedReadCluster& pc : pairs) {
            splitMates(pc, firsts, seconds);
            for (const std::vector<Read*>* mates : {&firsts, &seconds}) {
                // Counted before the mapping test, so nReads includes families then left out
                // because their first read has 0x4, the SAM flag for unmapped; nActive does not.
                reads += mates->size();
                if (!mates->empty() && !(mates->front()->flag & 0x4)) addDatum(*mates);
            }
        }
        for (const SingleReadCluster& sc : singles) {
            if (sc.reads.empty()) continue;
            reads += sc.reads.size();
            addDatum(std::vector<Read*>(sc.reads.begin(), sc.reads.end()));
        }
    }
    addChunkReadCounts(reads, active, nReads, nActive);
}

// Each batch counts into an accumulator it has taken from the queue and holds alone, so the counts
// need no lock. Which accumulator a family lands in does not matter, as trainRepeatErrorModel adds
// them up.
void UMIRepeatErrorModelBigDataBuilder::accumData(UmiReadGroupList* groups, UmiDatumList* data,
                                                  thread_coop* pool) const {
    static ProfileCounter* counter = getProfileCounter("builder_accum_data");
    ProfileTimer timer(counter);
    assert(accumulators && "tmpLocusRCQueue");
    Queue<LocusRepeatCount>* q = accumulators;
    auto accumOne = [q, data](int begin, int end) {
        LocusRepeatCount* counts = q->pop();
        if (!counts) return;
        // Given back whatever happens, so other batches never wait for it.
        struct GiveBack {
            Queue<LocusRepeatCount>* q;
            LocusRepeatCount* c;
            ~GiveBack() { q->push(c); }
        } giveBack{q, counts};
        for (int i = begin; i < end; ++i)
            if (const auto* d = static_cast<const UMIErrorModel::DatumWithReads*>((*data)[size_t(i)]))
                counts->accumGroup(d->reads);
    };
    const std::vector<int> bounds = UMIErrorModelBigDataBuilder::BigDataAccumFunc::batchBounds(*data);
    std::vector<std::future<void>> tasks;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const int begin = bounds[i], end = bounds[i + 1];
        if (pool)
            tasks.push_back(coop_async(pool, [&accumOne, begin, end] { accumOne(begin, end); }));
        else
            accumOne(begin, end);
    }
    // The tasks refer to accumOne and to the datums, so nothing may be freed until they have
    // finished.
    if (pool) coop_wait_all(pool, tasks);
    freeUmiDatums(*data);
    freeUmiReadGroups(*groups);
}

void collectChunkFileRepeatCounts(const UMIParam& param, const ClusterUmiReads* clusterer,
                                  const MultiChunkFileInfo& file, Queue<LocusRepeatCount>& accumulators,
                                  thread_coop* pool, int maxInFlight, unsigned long& nReads, unsigned long& nActive) {
    // A new builder per call, because processChunkFile keeps the pool pointer in a member that
    // overlapping calls would overwrite.
    UMIRepeatErrorModelBigDataBuilder(&param).processChunkFile(clusterer, file, &accumulators, pool, maxInFlight,
                                                                nReads, nActive);
}

void trainRepeatErrorModel(const UMIParam& param, const ClusterUmiReads* clusterer,
                           std::unique_ptr<UMIRepeatErrorModel>* out, const std::vector<MultiChunkFileInfo>& files,
                           const std::string& referencePath, thread_coop* pool) {
    static ProfileCounter* counter = getProfileCounter("CollectLocusRepeatCount");
    ProfileTimer timer(counter);
    // Cleared first, so a caller that catches an exception finds no earlier model here.
    out->reset();
    if (referencePath.empty()) throw InvalidArgument(formatError(ERR_FMT("Reference is required for repeat model\n")));
    FAHandle reference(referencePath.c_str());

    const int threads = pool ? std::max(1, int(pool->workerCount())) : 1;
    const std::vector<TidInterval> none;
    const std::vector<TidInterval>& intervals = param.training_intervals ? *param.training_intervals : none;
    Queue<LocusRepeatCount> accumulators(INT32_MAX);
    // The queue hands the accumulators around; they are released as they
    // are merged.
    struct Owned {
        Queue<LocusRepeatCount>& q;
        // The null pushed here ends the pop loop. After a normal run just this null comes out;
        // after an exception the accumulators still queued are deleted.
        ~Owned() {
            q.push(nullptr);
            while (LocusRepeatCount* c = q.pop()) delete c;
        }
    } owned{accumulators};
    for (int i = 0; i < threads; ++i) {
        std::unique_ptr<LocusRepeatCount> c(new LocusRepeatCount(intervals, &param.model));
        c->loadReference(&reference);
        accumulators.push(c.release());
    }

    unsigned long nReads = 0, nActive = 0;
    forEachChunkFile(files, pool, threads, [&](const MultiChunkFileInfo& file, thread_coop* p, int window) {
        collectChunkFileRepeatCounts(param, clusterer, file, accumulators, p, window, nReads, nActive);
    });
    // End mark for the merge loop. It must follow the return of every accumulator, or the loop
    // would stop short.
    accumulators.push(nullptr);

    std::unique_ptr<LocusRepeatCount> merged;
    {
        static ProfileCounter* accum = getProfileCounter("CollectLocusRepeatCount::accum");
        ProfileTimer accumTimer(accum);
        while (LocusRepeatCount* c = accumulators.pop()) {
            // own frees c at the end of the pass, except for the first one, which becomes the sum.
            std::unique_ptr<LocusRepeatCount> own(c);
            if (!merged)
                merged = std::move(own);
            else
                *merged += *c;
        }
    }
    fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(nReads), long(nActive));
    if (!merged) return;
    const ErrorModelParam& mp = param.model;
    // The full counts are written here; train writes the selected ones to the same path with
    // .filter added.
    if (!mp.repeat_detail.empty()) writeTextFile(mp.repeat_detail, [&](FILE* f) { merged->dumpCounts(f); });
    // The model keeps this pointer, so param has to outlive *out.
    std::unique_ptr<UMIRepeatErrorModel> model(new UMIRepeatErrorModel(&mp));
    model->train(merged->counts);
    if (!mp.repeat_model.empty()) writeTextFile(mp.repeat_model, [&](FILE* f) { model->save(f); });
    *out = std::move(model);
}

}  // namespace UMI_MODEL
