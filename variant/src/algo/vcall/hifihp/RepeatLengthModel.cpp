/*
 * Turns tallies of observed repeat counts into one table per context, writes the tables as text
 * and reads them back for lookup. A table for count c has 3 * c slots indexed by observed count.
 * estimate() stores -10 * log10(p) with negative slots as gaps, which save() leaves out;
 * parseLine() stores log10(p) with 2.0 as the gap, and complete() must fill those gaps before
 * lookup() hands a table out. Longer flanks fall back on shorter ones throughout, down to no
 * flank.
 */
#include "algo/vcall/hifihp/RepeatLengthModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/DataNumber.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"

namespace RepeatUtils {

namespace {

// Loaded values above this are placeholders for "no value".
constexpr double kAbsent = 2.0;
// A log10 probability is 0 or less, so 1.0 separates real values from the filler.
bool present(double v) { return v <= 1.0; }

// Linear fill of the indexes strictly between a and b.
void interpolate(std::vector<double>& v, int a, int b) {
    // Works in both directions, as i - a and b - a share their sign; a and b must differ. From
    // v[5] = -0.1 to v[2] = -3.1 it sets v[4] = -1.1 and v[3] = -2.1.
    const int step = a < b ? 1 : -1;
    for (int i = a + step; i != b; i += step) v[size_t(i)] = v[size_t(a)] + (v[size_t(b)] - v[size_t(a)]) * (i - a) / (b - a);
}

// Completes the values of count c, using the parent's where present.
void completeValues(std::vector<double>& V, int c, const std::vector<double>* P) {
    // Starts from slot c, which needs a value, and treats each side in three stages: gaps between
    // given values are interpolated, then the parent's slope is followed, then the last step is
    // repeated to the edge.
    const int n = int(V.size());
    if (c < 1 || c >= n) return;
    auto parentHas = [&](int k) { return P && k >= 0 && k < int(P->size()) && present((*P)[size_t(k)]); };
    // below c, inward to outward
    int low = c;
    for (int k = c - 1; k >= 0; --k)
        if (present(V[size_t(k)])) {
            interpolate(V, low, k);
            low = k;
        }
    // Takes the parent's step between neighbours, not its value, so the curve joins on without a
    // jump. With V[k + 1] = -2.0 and a parent going from -1.5 to -2.5, V[k] becomes -3.0.
    for (int k = low - 1; k >= 0 && parentHas(k); --k) {
        V[size_t(k)] = (*P)[size_t(k)] + V[size_t(k + 1)] - (*P)[size_t(k + 1)];
        low = k;
    }
    if (low > 0) {
        const double step = V[size_t(low)] - V[size_t(low + 1)];
        for (int k = low - 1; k >= 0; --k) V[size_t(k)] = V[size_t(k + 1)] + step;
    }
    // above c, outward
    int high = c;
    for (int k = c + 1; k < n; ++k)
        if (present(V[size_t(k)])) {
            interpolate(V, high, k);
            high = k;
        }
    for (int k = high + 1; k < n && parentHas(k); ++k) {
        V[size_t(k)] = (*P)[size_t(k)] + V[size_t(k - 1)] - (*P)[size_t(k - 1)];
        high = k;
    }
    if (high < n - 1) {
        const double step = V[size_t(high)] - V[size_t(high - 1)];
        for (int k = high + 1; k < n; ++k) V[size_t(k)] = V[size_t(k - 1)] + step;
    }
}

}  // namespace

// Uses up entries, one flank length per pass. Each context's counts are also pooled into the
// context with a shorter flank, even if it got no table itself, so sparse contexts still feed the
// general ones. Flank 0 passes nothing on, which ends the loop.
void Stat::estimate(Model& model, unsigned minGroupCount, double minDecay) {
    while (!entries.empty()) {
        Stat next;
        for (auto& kv : entries) {
            const Code code = kv.first;
            std::vector<unsigned>& h = kv.second;
            const int c = int(codeCount(code));
            if (c < 1 || h.size() != 3 * size_t(c)) continue;
            uint64_t total = h[size_t(c)];
            int lo = c, hi = c;
            // Each step compares with the count included before it.
            double prev = h[size_t(c)];
            // Walks outward while counts keep falling. With minDecay 1.5 and 200 reads at c, 60 at
            // c - 1 is included (90 needed), but 45 at c - 2 stops the walk (67.5 needed, 60
            // there).
            for (int k = c - 1; k >= 0; --k) {
                if (h[size_t(k)] < 10 || prev < double(h[size_t(k)]) * minDecay) break;
                total += h[size_t(k)];
                lo = k;
                prev = h[size_t(k)];
            }
            prev = h[size_t(c)];
            for (int k = c + 1; k < 3 * c; ++k) {
                if (h[size_t(k)] < 10 || prev < double(h[size_t(k)]) * minDecay) break;
                total += h[size_t(k)];
                hi = k;
                prev = h[size_t(k)];
            }
            // Needs a neighbour on both sides. total holds only the included slots, so their
            // probabilities sum to 1: counts of 60, 200 and 40 give 6.99, 1.76 and 8.75.
            if (lo < c && c < hi && total >= minGroupCount) {
                std::vector<double>& v = model.distributions[code];
                v.assign(3 * size_t(c), -1.0);
                for (int k = lo; k <= hi; ++k) v[size_t(k)] = -10 * std::log10(double(h[size_t(k)]) / double(total));
            }
            if (codeFlank(code) > 0) next.add(shortenFlank(code), h);
        }
        entries.swap(next.entries);
    }
}

// Observed counts beyond the table take the value of its nearest end.
double Model::Dist::at(int observed) const {
    int i = observed + offset;
    if (i < 0) i = 0;
    if (i > last) i = last;
    return values[i];
}

bool Model::save(IOHandle* out) const {
    std::vector<Code> codes;
    codes.reserve(distributions.size());
    for (const auto& kv : distributions) codes.push_back(kv.first);
    std::sort(codes.begin(), codes.end(), codeLess);
    for (Code c : codes) {
        const std::vector<double>& v = distributions.at(c);
        // The two 10s fill columns that parseLine() checks as numbers but does not use.
        IOHandle::printf(out, "%s\t%d\t%d\t%d", codeText(c).c_str(), int(codeCount(c)), 10, 10);
        char sep = '\t';
        for (size_t k = 0; k < v.size(); ++k) {
            if (v[k] < 0) continue;
            IOHandle::printf(out, "%c%d:%f", sep, int(k), v[k]);
            sep = ',';
        }
        IOHandle::printf(out, "\n");
    }
    return out->error() == 0;
}

// Returns null or what is wrong with the line, and may have stored values even when it returns a
// message. The line must hold at least one character and end in NUL.
const char* Model::parseLine(const char* line, size_t n, std::string* key) {
    int t = 0, end = 0;
    unsigned c = 0;
    // Reported only after the line's usable part is stored: the lenient
    // reader keeps what parses.
    const char* damage = memchr(line, 0, n) ? "holds a NUL byte"
                         : line[n - 1] != '\n' ? "is cut short (no end of line)"
                                               : nullptr;
    // The context, then the count and two numbers, each read whole.
    while (t < int(n) && line[t] != ' ' && line[t] != '\t' && line[t] != '\n' && line[t] != '\0') ++t;
    int64_t head[3] = {0, 0, 0};
    const char* after = t > 0 ? readBlankSeparatedNumbers(line + t, 3, 0, UINT32_MAX, head) : nullptr;
    if (after) end = int(after - line);
    c = unsigned(head[0]);
    if (!after || size_t(end) >= n || line[end] != '\t')
        return damage ? damage : "has no context, count and two numbers followed by a tab";
    // A count of 0 has no values to hold.
    if (c > kMaxCount || c == 0) return damage ? damage : "has a count outside 1 to 1023";
    // Bit 0x20 marks a lower-case letter, so the leading lower-case run gives the flank length,
    // and the right flank is taken to be as long. acGTtg has j = 2 and the unit GT.
    int j = 0;
    while (j < t && (line[j] & 0x20)) ++j;
    if (j > kMaxFlank || t <= 2 * j || t > 2 * j + kMaxUnit)
        return damage ? damage : "has a context without a unit of 1 to 4 bases between flanks of at most 10";
    for (int i = 0; i < t; ++i)
        if (baseCode[uint8_t(line[i])] > 3) return damage ? damage : "has a context letter that is no base";
    const int L = t - 2 * j;
    // Bits 0-9 hold the count, 10-11 the unit length less one, 12-19 the unit, 20-23 the flank
    // length, 24-43 the right flank and 44-63 the left.
    Code code = Code(c) | (Code(L - 1) << 10) | (Code(j) << 20);
    for (int i = 0; i < L; ++i) code |= Code(baseCode[uint8_t(line[j + i])]) << (12 + 2 * i);
    for (int i = 0; i < j; ++i) {
        // Both flanks are packed from the outermost base inward, the right one as 3 minus each
        // base code.
        code |= Code(baseCode[uint8_t(line[i])]) << (44 + 2 * i);
        code |= Code(3 - baseCode[uint8_t(line[t - 1 - i])]) << (24 + 2 * i);
    }
    *key = "context " + std::string(line, size_t(t)) + " count " + std::to_string(c);
    std::vector<double>& v = distributions[code];
    if (v.empty()) v.assign(3 * size_t(c), kAbsent);
    const char* p = line + end + 1;
    const char* bad = nullptr;
    // Each part read whole up to its separator: never as its prefix.
    const auto partEnd = [](const char* s) { return s + strcspn(s, ":,\n \t"); };
    for (;;) {
        const char* q = partEnd(p);
        int64_t k = 0;
        if (*q != ':' || readWholeInt64(std::string(p, size_t(q - p)).c_str(), INT64_MIN, INT64_MAX, &k, 0) !=
                             NumberText::Ok) {
            bad = "has a value that is not index:number";
            break;
        }
        p = q + 1;
        // The value's characters only, so a stray byte after it is told as such.
        q = p + strspn(p, "0123456789+-.eE");
        double value = 0;
        if (readFiniteDouble(std::string(p, size_t(q - p)).c_str(), &value) != NumberText::Ok) {
            bad = "has a value that is not a finite number";
            break;
        }
        p = q;
        if (*p == ':') {
            ++p;
            q = partEnd(p);
            int64_t third = 0;
            if (readWholeInt64(std::string(p, size_t(q - p)).c_str(), INT64_MIN, INT64_MAX, &third, 0) !=
                NumberText::Ok) {
                bad = "has a third part that is not a number";
                break;
            }
            p = q;
        }
        if (*p != ',' && *p != '\n') {
            bad = "has a value followed by neither a comma nor the end of line";
            break;
        }
        // A bad index is remembered but reading goes on, so later values are still stored. A
        // written 6.99 becomes -0.699.
        if (k >= 0 && k < long(v.size())) v[size_t(k)] = -0.1 * value;
        else bad = "has an index outside 0 to three times the count";
        if (*p == '\n') break;
        ++p;
    }
    if (j > 0) {
        largestFlank = std::max(largestFlank, unsigned(j));
    } else {
        auto it = unitRanges.find(codeUnitKey(code));
        if (it == unitRanges.end()) unitRanges.emplace(codeUnitKey(code), std::make_pair(int(c), int(c)));
        else it->second = {std::min(it->second.first, int(c)), std::max(it->second.second, int(c))};
    }
    return damage ? damage : bad;
}

// With error set, the first bad or repeated row stops the load before complete() runs. With error
// null, such rows keep what could be parsed; an overlong line fails either way.
bool Model::load(std::string_view text, std::string* error) {
    long lineNo = 0;
    // A context given again would merge into the first unseen.
    RowKeys seen("repeat model row");
    std::string key, line;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (end - at > IOHandle::kTextLineLimit) {
            if (error) *error = "line " + std::to_string(lineNo + 1) + " is longer than " +
                                std::to_string(IOHandle::kTextLineLimit - 1) + " bytes";
            return false;
        }
        // A line of its own, ended by NUL for the number readers.
        line.assign(text.substr(at, end - at));
        at = end;
        ++lineNo;
        key.clear();
        const char* bad = parseLine(line.data(), line.size(), &key);
        const std::string repeat = error && !key.empty() ? seen.repeat(std::string(), size_t(lineNo), key) : "";
        if (error && (bad || !repeat.empty())) {
            *error = bad ? "line " + std::to_string(lineNo) + " " + bad : repeat;
            return false;
        }
    }
    complete();
    return true;
}

void Model::complete() {
    if (largestFlank > 0) {
        for (const auto& ur : unitRanges) {
            const Code unit = Code(ur.first) << 10;
            // Going upward guarantees that count l - 1 exists. Given 5 and 8, 6 is built from 5
            // and 7 from 6, each shifted one slot so the peak stays on the table's own count.
            for (int l = ur.second.first + 1; l <= ur.second.second; ++l) {
                std::vector<double>& v = distributions[unit | Code(l)];
                if (!v.empty()) continue;
                v.assign(3 * size_t(l), kAbsent);
                const std::vector<double>& prev = distributions.at(unit | Code(l - 1));
                for (size_t k = 0; k < prev.size() && k + 1 < v.size(); ++k) v[k + 1] = prev[k];
            }
        }
    }
    std::vector<Code> level;
    // Shorter flanks come first, so a parent is complete before its slope is used.
    for (int f = 0; f <= kMaxFlank; ++f) {
        level.clear();
        for (const auto& kv : distributions)
            if (codeFlank(kv.first) == f) level.push_back(kv.first);
        for (Code c : level) {
            const std::vector<double>* parent = nullptr;
            if (f > 0) {
                auto it = distributions.find(shortenFlank(c));
                if (it != distributions.end()) parent = &it->second;
            }
            completeValues(distributions[c], int(codeCount(c)), parent);
        }
    }
}

bool Model::lookup(Code context, int t, Dist& d) const {
    // A count outside the unit's known range uses the nearest table, shifted. With a largest count
    // of 10, t = 12 gives offset -2, so an observed 12 reads slot 10.
    auto ur = unitRanges.find(codeUnitKey(context));
    if (ur == unitRanges.end()) return false;
    int count = t, offset = 0;
    if (t < ur->second.first) {
        count = ur->second.first;
        offset = ur->second.first - t;
    } else if (t > ur->second.second) {
        count = ur->second.second;
        offset = ur->second.second - t;
    }
    if (offset != 0 && largestFlank == 0) return false;
    Code key = codeWithCount(context, unsigned(count));
    // Tries the longest flank first and shortens it until a table is found. d.values points into
    // the model, which must outlive d unchanged.
    for (;;) {
        auto it = distributions.find(key);
        if (it != distributions.end()) {
            d.last = int(it->second.size()) - 1;
            d.offset = offset;
            d.values = it->second.data();
            return d.last >= 0;
        }
        if (codeFlank(key) == 0) return false;
        key = shortenFlank(key);
    }
}

}  // namespace RepeatUtils
