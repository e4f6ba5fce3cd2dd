/*
 * Reads interval text into half-open, 0-based ranges and gathers them by contig name.
 * parseInterval walks a comma list: commaNameProblem looks at the uncut rest first,
 * endOfIntervalPiece finds where the piece ends, and Interval::parse reads the piece once it is
 * cut off. Parsing writes NULs into the caller's text and leaves contig pointing into it, so that
 * text must be writable and must outlive the interval; parseInterval escapes this by storing the
 * map key's pointer instead. mergeIntervalMap then sorts and joins what was gathered, and
 * intervalMapLength adds it up.
 */
#include "readdata/genome/Interval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"

namespace {

// A decimal position of 32 bits at *p: digits, optionally grouped by ','
// thousands separators (each followed by exactly three digits, as region
// strings are often written). No sign, no blanks, no overflow (a value past
// 4294967295 is refused rather than wrapped). Advances p past it; on failure
// *why says what is wrong.
bool scanU32(const char*& p, uint32_t* out, const char** why) {
    if (*p < '0' || *p > '9') {
        *why = *p ? "a position must be a decimal number" : "a position is missing";
        return false;
    }
    // The sum is 64 bits wide and tested after each digit, so it is refused long before it could
    // wrap itself.
    uint64_t v = 0;
    for (;;) {
        if (*p >= '0' && *p <= '9') {
            v = v * 10 + uint64_t(*p - '0');
            if (v > 0xFFFFFFFFull) {
                *why = "a position is past 4294967295";
                return false;
            }
            ++p;
        } else if (*p == ',' && p[1] >= '0' && p[1] <= '9') {
            // q - p counts the comma and the digits after it, so 4 means exactly three digits:
            // "1,000" passes, "1,00" and "1,0000" do not. The digits before the first comma are
            // not counted, so "1000,000" reads as 1000000.
            const char* q = p + 1;
            while (*q >= '0' && *q <= '9') ++q;
            if (q - p != 4) {
                *why = "a thousands separator ',' must be followed by three digits";
                return false;
            }
            ++p;
        } else {
            // Any other character ends the number and is left at p; the caller decides whether it
            // may stand there.
            break;
        }
    }
    *out = uint32_t(v);
    return true;
}

bool byStartEnd(const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// The range after a contig name's ':' ("" is the whole contig): S, S-, S-E
// or S+LEN, 1-based and inclusive, into [start, end).
bool parseRange(const char* p, Locus* start, Locus* end, const char** why) {
    Locus newStart = 0, newEnd = LOCUS_MAX;
    if (*p != 0) {  // chr: is the whole contig
        uint32_t s = 0, e = 0;
        if (!scanU32(p, &s, why)) return false;
        if (*p != 0 && *p != '-' && *p != '+') {
            *why = "the start must be followed by '-' and an end, or '+' and a length";
            return false;
        }
        // Zero has to be refused before the subtraction below, which would wrap it to the top of
        // the range.
        if (s == 0) {
            *why = "positions are 1-based, the start must be at least 1";
            return false;
        }
        newStart = s - 1;
        // A start alone is a single base: "100" gives [99, 100).
        if (*p == 0) {
            newEnd = s;
        } else {
            // With nothing after "S-" newEnd stays LOCUS_MAX, the open end.
            char c = *p++;
            if (*p != 0) {
                if (!scanU32(p, &e, why)) return false;
                if (*p != 0) {
                    *why = c == '+' ? "text follows the length" : "text follows the end position";
                    return false;
                }
                if (c == '+') {
                    // A length counts from the 0-based start: "101+50" gives 100 + 50, so [100,
                    // 150).
                    uint64_t sum = uint64_t(newStart) + e;
                    if (sum > 0xFFFFFFFFull) {  // would wrap below start
                        *why = "the end is past 4294967295";
                        return false;
                    }
                    newEnd = Locus(sum);
                } else {
                    // An inclusive 1-based end is the same number as an exclusive 0-based one:
                    // "5-10" becomes [4, 10), six bases.
                    newEnd = e;
                }
            }
            // "10-10" is one base, [9, 10), and passes; "10-9" gives start 9 and end 9 and is
            // refused, as is a length of 0.
            if (newStart >= newEnd) {
                *why = c == '+' ? "the length must be at least 1" : "the start is past the end";
                return false;
            }
        }
    }
    *start = newStart;
    *end = newEnd;
    return true;
}

}  // namespace

bool Interval::parse(char* text) {
    const char* why = nullptr;
    return parse(text, &why);
}

IntervalNames::IntervalNames(const std::vector<Contig>& contigs) {
    for (const Contig& c : contigs) {
        if (!c.name) continue;
        names_.id(c.name);
        if (strchr(c.name, ':')) anyColon_ = true;
        if (strchr(c.name, ',')) withComma_.push_back(c.name);
    }
}

// The range is read into locals and the text is cut after that succeeds, so a failure leaves both
// the fields and the text as they were. Each failing path sets why, which the overload with names
// relies on when it copies the reason into a string.
bool Interval::parse(char* text, const char** why) {
    const char* ignored = nullptr;
    if (!why) why = &ignored;
    *why = nullptr;
    Locus newStart = 0, newEnd = LOCUS_MAX;
    if (text[0] == '{') {
        // A braced name is taken whole, ':' and all.
        char* close = strchr(text, '}');
        if (!close) {
            *why = "a '{' before a contig name must be closed by '}'";
            return false;
        }
        if (close == text + 1) {
            *why = "no contig is named inside the braces";
            return false;
        }
        if (close[1] != 0 && close[1] != ':') {
            *why = "the '}' after a contig name must end the text or be followed by ':' and a range";
            return false;
        }
        if (close[1] == ':' && !parseRange(close + 2, &newStart, &newEnd, why)) return false;
        *close = 0;
        contig = text + 1;
        start = newStart;
        end = newEnd;
        return true;
    }
    // The last ':' splits name from range, so a name may hold colons when a range follows:
    // "a:b:5-10" is 5-10 on "a:b". Without a range such a name needs braces, a trailing ':' or the
    // overload with names.
    char* colon = strrchr(text, ':');
    if (!colon) {
        contig = text;
        start = 0;
        end = LOCUS_MAX;
        return true;
    }
    // ":" or ":1-100" names no contig: nothing would be selected.
    if (colon == text) {
        *why = "no contig is named before the ':'";
        return false;
    }
    // Whatever follows "NO_COOR:" is dropped unread. The bare word needs no case of its own,
    // having no ':' to split at.
    if (size_t(colon - text) == 7 && strncmp(text, "NO_COOR", 7) == 0) {
        *colon = 0;
        contig = text;
        start = 0;
        end = LOCUS_MAX;
        return true;
    }
    if (!parseRange(colon + 1, &newStart, &newEnd, why)) return false;
    *colon = 0;
    contig = text;
    start = newStart;
    end = newEnd;
    return true;
}

bool Interval::parse(char* text, const IntervalNames* names, std::string* why) {
    const char* reason = nullptr;
    // The tests run from cheap to dear, and a text that cannot be ambiguous takes the plain parse.
    // The name lookup comes last.
    if (!names || !names->anyWithColon() || text[0] == '{' || !strchr(text, ':') || !names->has(text)) {
        if (parse(text, &reason)) return true;
        if (why) *why = reason;
        return false;
    }
    // The whole text is a contig's name: it wins unless it is a range too.
    std::string copy(text);
    // The trial parse runs on a copy because it cuts its text. With contigs "chr2" and "chr2:1"
    // the text "chr2:1" is refused; if "chr2" is not a known contig, the text is taken as the
    // contig "chr2:1".
    Interval range;
    if (range.parse(&copy[0], &reason) && names->has(range.contig)) {
        if (why) {
            const std::string rangeText = std::string(text).substr(strlen(range.contig) + 1);
            *why = "it is the name of contig " + std::string(text) + " and also a range on contig " +
                   range.contig + ": write {" + text + "} for the contig or {" + range.contig + "}:" + rangeText +
                   " for the range";
        }
        return false;
    }
    contig = text;
    start = 0;
    end = LOCUS_MAX;
    return true;
}

std::string commaNameProblem(const char* piece, const IntervalNames* names) {
    if (!names) return std::string();
    const char* p = piece[0] == '{' ? piece + 1 : piece;
    for (const std::string& name : names->withComma()) {
        if (strncmp(p, name.c_str(), name.size()) != 0) continue;
        // The compare above matched the whole name, so this index is at most the terminating NUL.
        // The character there must end a name: for a contig "a,b" the piece "a,b:1-5" is caught
        // and "a,bc" is not.
        const char after = p[name.size()];
        if (after == 0 || after == ',' || after == ':' || after == '}')
            return "contig " + name +
                   " has a ',' in its name, and ',' separates interval strings: such a contig can be given only in "
                   "an interval file (BED, Picard interval list or a list of interval strings, one a line)";
    }
    return std::string();
}

char* endOfIntervalPiece(char* piece) {
    char* colon = nullptr;
    char* from = piece;
    // A braced name is the name whole: its ',' and ':' are its own.
    if (piece[0] == '{') {
        char* close = strchr(piece, '}');
        if (close) from = close + 1;
    }
    for (char* p = from; *p; ++p) {
        if (*p == ':') {
            colon = p;
            continue;
        }
        if (*p != ',') continue;
        // A ',' between digits of a position is a thousands separator unless
        // what follows reads as the next piece: a contig of digits with its
        // own ':' ("1:100,2:200"), or a contig of digits alone that no
        // grouping could make ("1:100,22").
        bool separator = colon && p > colon + 1 && p[-1] >= '0' && p[-1] <= '9' && p[1] >= '0' && p[1] <= '9';
        if (separator) {
            // In "1:100,2:200" the digits run into a ':', so a new piece begins. In "1:100,22"
            // they are two digits up to the end, which no grouping allows, so the ',' ends the
            // piece too. "1:100,200" stays one piece and means position 100200.
            const char* q = p + 1;
            while (*q >= '0' && *q <= '9') ++q;
            if (*q == ':') separator = false;
            if ((*q == 0 || *q == ',') && q - p != 4) separator = false;
            // only the coordinate text may hold separators
            for (const char* c = colon + 1; separator && c < p; ++c)
                if (!((*c >= '0' && *c <= '9') || *c == ',' || *c == '-' || *c == '+')) separator = false;
        }
        if (!separator) return p;
    }
    return nullptr;
}

std::string Interval::toString() const {
    if (contig && strcmp(contig, "NO_COOR") == 0) return "NO_COOR";
    char buf[256];
    // The end needs no shift: [99, 200) prints as 100-200. Text beyond the buffer is cut.
    snprintf(buf, sizeof buf, "%s:%u-%u", contig ? contig : "", start + 1, end);
    return buf;
}

bool parseInterval(char* text, IntervalMap& map, const IntervalNames* names) {
    char* piece = text;
    while (piece) {
        // This has to see the list before the cut below, which would split a name holding a ','.
        std::string why = commaNameProblem(piece, names);
        if (!why.empty()) {
            fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to parse interval string %s: %s\n")), piece,
                    why.c_str());
            return false;
        }
        char* comma = endOfIntervalPiece(piece);
        if (comma) *comma = 0;
        Interval iv;
        if (!iv.parse(piece, names, &why)) {
            fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to parse interval string %s: %s\n")), piece,
                    why.c_str());
            return false;
        }
        // An empty piece, as after a trailing ',', parses to an empty name and is skipped without
        // an error.
        if (iv.contig[0] != 0) {
            // The interval takes the key's text, which stays put in a std::map as entries are
            // added, so the map does not depend on the caller's buffer.
            auto it = map.emplace(iv.contig, std::vector<Interval>()).first;
            it->second.emplace_back(it->first.c_str(), iv.start, iv.end);
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return true;
}

size_t mergeIntervalMap(IntervalMap& map) {
    size_t total = 0;
    for (auto it = map.begin(); it != map.end();) {
        std::vector<Interval>& v = it->second;
        if (v.empty()) {
            it = map.erase(it);
            continue;
        }
        std::sort(v.begin(), v.end(), byStartEnd);
        // The list is compacted in place: n counts the intervals kept and cannot pass the one
        // being read, so nothing unread is overwritten.
        size_t n = 0;
        for (const Interval& iv : v) {
            if (iv.start >= iv.end) continue;
            // After the sort one look back is enough. [0, 10) and [10, 20) touch and become [0,
            // 20); the max keeps [0, 100) whole when [10, 20) follows.
            if (n > 0 && iv.start <= v[n - 1].end) {
                v[n - 1].end = std::max(v[n - 1].end, iv.end);
            } else {
                v[n++] = iv;
            }
        }
        // An entry whose intervals were all empty stays in the map with an empty list.
        v.resize(n);
        total += n;
        ++it;
    }
    return total;
}

// Overlapping intervals count their shared bases twice, so merge first when distinct bases are
// wanted.
uint64_t intervalMapLength(const IntervalMap& map) {
    uint64_t total = 0;
    for (const auto& kv : map)
        for (const Interval& iv : kv.second)
            if (iv.end > iv.start) total += iv.end - iv.start;
    return total;
}
