/*
 * Reads one record per call from a text dump and sums how far its expected arrays lie from
 * computed ones. Both loaders take a line, stop at the limit, then cut fields and convert them
 * through shared helpers that throw on malformed values. The fixed-width loader may pull further
 * lines and so carries the current line and position from helper to helper; the list loader stays
 * within its line. A throw leaves the output record partly filled. compareRecordResults() takes a
 * loaded list record and empties it when done.
 */
#include "algo/qcal/ReadRecordLoader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/TextUtil.h"

namespace {

// A whole decimal int; anything else is a malformed record.
int toInt(const std::string& s) {
    int v = 0;
    if (readWholeInt<int>(s.c_str(), INT_MIN, INT_MAX, &v) != NumberText::Ok)
        throw InvalidArgument("Error: value \"" + s + "\" is not a whole number");
    return v;
}

bool isTrue(const std::string& s) { return s == "true"; }

// Fields of a list record, with the count checked before every use.
struct Fields {
    const std::string& line;
    std::vector<std::string> f;

    // Unchecked access: a need() that covers index i has to come first, need(11) for f[10].
    const std::string& operator[](size_t i) const { return f[i]; }
    void need(size_t count) const {
        if (f.size() < count)
            throw InvalidArgument("Error: read record has " + std::to_string(f.size()) + " fields, " +
                                  std::to_string(count) + " needed: " + line.substr(0, 200));
    }
};

// The separator between two fixed-width fields: one character, or the line
// break when the line ends there.
void skipSeparator(std::istream& in, std::string& line, int& position) {
    // When position equals the line length, the separator was the line break that getline()
    // removed, so the next line takes over at position 0.
    if (size_t(position) < line.size()) {
        ++position;
        return;
    }
    if (!std::getline(in, line)) throw InvalidArgument("Error: read record ends inside its fixed-width fields");
    position = 0;
}

std::string fixedField(std::istream& in, std::string& line, int length, int& position) {
    std::string s = readFixedField(in, line, length, position);
    if (int(s.size()) != length) throw InvalidArgument("Error: read record ends inside its fixed-width fields");
    return s;
}

std::vector<uint8_t> shifted(const std::string& raw) {
    std::vector<uint8_t> q(raw.begin(), raw.end());
    // The sum is cut to 8 bits: a raw 9 becomes 42, and a raw 230 wraps to 7.
    for (uint8_t& v : q) v = uint8_t(v + 33);
    return q;
}

void shift(std::vector<uint8_t>& q) {
    for (uint8_t& v : q) v = uint8_t(v + 33);
}

// Turns length and operator pairs into the two parallel arrays: "10,M,2,I,5,M" gives types 1, 2, 1
// and lengths 10, 2, 5. Operators outside the chain below, N and P among them, throw.
TextAlignment parseOperations(const std::string& text, const std::string& line) {
    TextAlignment a;
    std::vector<std::string> items = splitFields(text, ',');
    if (items.size() % 2)
        throw InvalidArgument("Error: operation list " + text + " is not pairs of length and operator");
    const size_t pairs = items.size() / 2;
    for (size_t i = 0; i < pairs; ++i) {
        const std::string& len = items[2 * i];
        const std::string& op = items[2 * i + 1];
        int type = 0;
        if (op == "M" || op == "=" || op == "X") type = 1;
        else if (op == "I") type = 2;
        else if (op == "D") type = 4;
        else if (op == "S") type = 16;
        else if (op != "H")
            throw InvalidArgument("Error: unrecognized CIGAR operator " + len + "," + op + "," + line);
        // Type 0 is left for H alone. Its length is not parsed, and an H between other operations
        // sets no flag; a list of one H pair sets both.
        if (!type) {
            if (i == 0) a.leadingHardClip = true;
            if (i + 1 == pairs) a.trailingHardClip = true;
            continue;
        }
        a.types.push_back(type);
        a.lengths.push_back(toInt(len));
    }
    return a;
}

template <class T>
void freeVector(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

std::string readFixedField(std::istream& in, std::string& line, int length, int& position) {
    std::string out;
    out.reserve(size_t(length > 0 ? length : 0));
    // Asked for 5 characters of "ab" followed by the line "cdef", the loop takes "ab", then the
    // break, then "cd", and leaves line as "cdef" with position 2.
    while (int(out.size()) < length) {
        if (size_t(position) < line.size()) {
            const size_t take = std::min(size_t(length) - out.size(), line.size() - size_t(position));
            out.append(line, size_t(position), take);
            position += int(take);
            continue;
        }
        // The next line is read into its own string, so that at the end of the stream line and
        // position still describe the last line read.
        std::string next;
        if (!std::getline(in, next)) break;
        out += '\n';
        line.swap(next);
        position = 0;
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& text, char separator) {
    std::vector<std::string> out;
    const char sep[2] = {separator, 0};
    splitString(text.c_str(), sep, out);
    return out;
}

std::vector<uint8_t> parseByteList(const std::string& text, int n) {
    std::vector<std::string> items = splitFields(text, ',');
    if (n < 0 || items.size() < size_t(n))
        throw InvalidArgument("Error: value list has " + std::to_string(items.size()) + " items, " +
                              std::to_string(n) + " expected");
    std::vector<uint8_t> out(static_cast<size_t>(n));
    // Each item a whole int, kept as its low byte as the dumps store it.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(toInt(items[i]));
    return out;
}

void parseDoubleList(std::vector<double>& values, const std::string& text, int n) {
    std::vector<std::string> items = splitFields(text, ',');
    if (n < 0 || items.size() < size_t(n))
        throw InvalidArgument("Error: value list has " + std::to_string(items.size()) + " items, " +
                              std::to_string(n) + " expected");
    values.resize(size_t(n));
    for (size_t i = 0; i < values.size(); ++i)
        if (readFiniteDouble(items[i].c_str(), &values[i]) != NumberText::Ok)
            throw InvalidArgument("Error: value \"" + items[i] + "\" is not a finite number");
}

void ListRecord::release() {
    sequence = std::string();
    chars1 = std::string();
    chars2 = std::string();
    for (auto* v : {&quals, &insQuals, &delQuals}) freeVector(*v);
    for (TextAlignment* a : {&first, &second}) {
        freeVector(a->types);
        freeVector(a->lengths);
    }
    for (auto& b : bytes) freeVector(b);
    for (auto& e : expected) freeVector(e);
    freeVector(counts);
}

bool loadFixedWidthRecord(std::istream& in, long counter, long limit, clock_t& ticks, FixedWidthRecord& out) {
    std::string line;
    if (!std::getline(in, line)) return false;
    if (counter >= limit) return false;
    const clock_t t0 = clock();
    // Quality bytes may contain tabs and so produce surplus pieces; the first two are used and the
    // remainder is cut by width.
    std::vector<std::string> head = splitFields(line, '\t');
    if (head.size() < 2) throw InvalidArgument("Error: read record has fewer than 2 fields: " + line.substr(0, 200));
    out.sequence = head[0];
    out.name = head[1];
    // The 2 counts the tabs after both fields: "ACGT" and "r1" put the first fixed-width field at
    // 4 + 2 + 2 = 8. Without the second tab the position passes the line's end and the check below
    // throws.
    int position = int(head[0].size() + head[1].size() + 2);
    if (size_t(position) > line.size())
        throw InvalidArgument("Error: read record has no fixed-width fields: " + line.substr(0, 200));
    const int n = int(out.sequence.size());
    out.bases = fixedField(in, line, n, position);
    skipSeparator(in, line, position);
    out.quals = shifted(fixedField(in, line, n, position));
    skipSeparator(in, line, position);
    out.otherQuals = shifted(fixedField(in, line, n, position));
    skipSeparator(in, line, position);

    const std::vector<std::string> rest = splitFields(line.substr(size_t(position)), '\t');
    size_t after = size_t(position);
    // Each of the five fields is counted with its tab, which makes after the start of the trailing
    // fields. A fifth field with no tab behind it pushes after beyond the line and is refused.
    for (size_t i = 0; i < 5 && i < rest.size(); ++i) after += rest[i].size() + 1;
    if (rest.size() < 5 || after > line.size())
        throw InvalidArgument("Error: read record has " + std::to_string(rest.size()) +
                              " fields after its qualities, 5 needed: " + line.substr(0, 200));
    const std::string& seq = rest[0];
    // For "NNACNGTN" lead is 2 and the last other letter is at 6, so coreLength is 6 + 1 - 2 = 5;
    // the inner N counts.
    const size_t lead = seq.find_first_not_of('N');
    if (lead == std::string::npos) {
        out.leadingN = out.coreLength = 0;
    } else {
        out.leadingN = int(lead);
        out.coreLength = int(seq.find_last_not_of('N') + 1 - lead);
    }
    out.flag1 = isTrue(rest[1]);
    out.text = rest[2];
    out.flag2 = isTrue(rest[3]);
    out.flag3 = isTrue(rest[4]);
    position = int(after);
    for (int i = 0; i < 3; ++i) {
        // after already lies past the fifth field's tab, so the first trailing field has no
        // separator left to skip.
        if (i) skipSeparator(in, line, position);
        out.tail[i] = fixedField(in, line, n, position);
    }
    ticks += clock() - t0;
    return true;
}

bool loadListRecord(std::istream& in, long counter, long limit, clock_t& ticks, int start, ListRecord& out) {
    std::string line;
    if (!std::getline(in, line)) return false;
    if (counter >= limit) return false;
    const clock_t t0 = clock();
    const Fields f{line, splitFields(line, '\t')};
    f.need(11);
    out.name = f[0];
    out.sequence = f[5];
    const int n = int(out.sequence.size());
    out.p = toInt(f[6]);
    out.q = toInt(f[7]);
    out.quals = parseByteList(f[9], n);
    size_t k = 11;
    if (isTrue(f[10])) {
        f.need(13);
        out.insQuals = parseByteList(f[11], n);
        out.delQuals = parseByteList(f[12], n);
        k = 13;
    } else {
        // '-' is 45, and the shift below makes it 78: without the two lists each base gets Phred
        // 45.
        out.insQuals.assign(size_t(n), uint8_t('-'));
        out.delQuals.assign(size_t(n), uint8_t('-'));
    }
    shift(out.quals);
    shift(out.insQuals);
    shift(out.delQuals);

    f.need(k + 3);
    out.first = parseOperations(f[k], line);
    const int p2 = toInt(f[k + 1]), q2 = toInt(f[k + 2]);
    // A mismatch is printed and does not stop the load; the values from f[6] and f[7] stay in use.
    if (p2 != out.p || q2 != out.q) printf("%d\t%d\t%d\t%d\n", p2, out.p, q2, out.q);

    // b is the index of the last field read so far: 13 without the two extra quality lists, 15
    // with them, so at least 28 or 30 fields are needed.
    const size_t b = k + 2;
    f.need(b + 15);
    out.value = toInt(f[b + 1]);
    out.chars1 = f[b + 2];
    out.chars2 = f[b + 3];
    const int l3 = int(out.chars2.size());
    out.text1 = f[b + 4];
    out.flag1 = isTrue(f[b + 6]);
    out.text2 = f[b + 7];
    out.flag2 = isTrue(f[b + 8]);
    out.flag3 = isTrue(f[b + 9]);
    out.counts.assign(3, std::vector<int>());
    long total = 0;
    for (size_t r = 0; r < 3; ++r) {
        for (const std::string& item : splitFields(f[b + 10 + r], ',')) {
            out.counts[r].push_back(toInt(item));
            total += out.counts[r].back();
        }
    }
    out.second = parseOperations(f[b + 13], line);
    // With start 100, q 50 and a final insertion of 3 the extent is 153, and a value of 152 sets
    // tooLong. A hard clip after that insertion leaves the extent at 150.
    long extent = long(start) + out.q;
    if (!out.second.types.empty() && out.second.types.back() == 2 && !out.second.trailingHardClip)
        extent += out.second.lengths.back();
    out.tooLong = out.value < extent;
    out.arraysLoaded = true;
    size_t from = 0;
    // The counts decide the layout. With a zero total the seven arrays start at b + 14; otherwise
    // that field is a flag, and the arrays start at b + 20 unless the flag or tooLong skips them.
    // With b = 13 this reads fields 27 to 33, or 33 to 39.
    if (total == 0) {
        from = b + 14;
    } else if (isTrue(f[b + 14]) || out.tooLong) {
        out.arraysLoaded = false;
    } else {
        from = b + 20;
    }
    if (out.arraysLoaded) {
        f.need(from + 7);
        for (size_t i = 0; i < 4; ++i) out.bytes[i] = parseByteList(f[from + i], l3);
        for (size_t i = 0; i < 3; ++i) parseDoubleList(out.expected[i], f[from + 4 + i], l3);
    }
    ticks += clock() - t0;
    return true;
}

void compareRecordResults(bool x, bool y, long& disagreements, long& processed,
                          const std::vector<double>& computed, bool compare, int m, ListRecord& record,
                          double sums[3], clock_t& ticks) {
    const clock_t t0 = clock();
    if (x != y) ++disagreements;
    sums[0] = sums[1] = sums[2] = 0;
    if (x) {
        ++processed;
        if (m > 0 && compare) {
            const size_t mm = size_t(m);
            if (computed.size() < 3 * mm || record.expected[0].size() < mm || record.expected[1].size() < mm ||
                record.expected[2].size() < mm)
                throw InvalidArgument("Error: fewer values than the " + std::to_string(m) + " to compare");
            // computed holds three blocks of m values one after another: with m = 100, value 5 of
            // block 2 is at 205.
            for (size_t k = 0; k < 3; ++k)
                for (size_t i = 0; i < mm; ++i) sums[k] += std::fabs(record.expected[k][i] - computed[mm * k + i]);
        }
    }
    record.release();
    ticks += clock() - t0;
}
