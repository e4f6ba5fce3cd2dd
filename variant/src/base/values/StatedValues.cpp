/*
 * Reads the compact text that states which values an option takes, then judges given values
 * against it or puts it into words. The text runs to the first blank; what follows is a reason and
 * is not parsed. The parser splits it into an optional list prefix and alternatives parted by '|',
 * each a number, an interval or a keyword, and the public functions work from that result. Each
 * call parses afresh and keeps no state, and a malformed table text throws RuntimeError.
 */
#include "base/values/StatedValues.h"

#include <cctype>
#include <cstring>
#include <vector>

#include <strings.h>

#include "base/DataNumber.h"
#include "base/Exception.h"

namespace {

// For a Number lo holds the value and the flags stay unset. For an Interval hasLo and hasHi tell
// whether a bound exists, and lo or hi means nothing without its flag.
struct Alternative {
    enum Kind { Number, Interval, Keyword } kind = Keyword;
    std::string text;  // the keyword, or the number as written
    double lo = 0, hi = 0;
    bool hasLo = false, hasHi = false, openLo = false, openHi = false;
};

bool readNumber(const std::string& s, double* out) {
    return !s.empty() && readFiniteDouble(s.c_str(), out) == NumberText::Ok;
}

// The program's own table text: a malformed one is a fault of the table.
Alternative parseAlternative(const std::string& a, const char* values) {
    Alternative alt;
    alt.text = a;
    if (!a.empty() && (a[0] == '[' || a[0] == '(')) {
        const size_t comma = a.find(',');
        const char close = a.back();
        if (comma == std::string::npos || (close != ']' && close != ')'))
            throw RuntimeError(std::string("malformed option values in a table: ") + values);
        alt.kind = Alternative::Interval;
        alt.openLo = a[0] == '(';
        alt.openHi = close == ')';
        // For "[0,1)" the comma is at 2, so lo is "0" and hi is "1", without the brackets. An
        // empty side, as in "(0,]", leaves that end unbounded.
        const std::string lo = a.substr(1, comma - 1), hi = a.substr(comma + 1, a.size() - comma - 2);
        alt.hasLo = !lo.empty();
        alt.hasHi = !hi.empty();
        if ((alt.hasLo && !readNumber(lo, &alt.lo)) || (alt.hasHi && !readNumber(hi, &alt.hi)))
            throw RuntimeError(std::string("malformed option values in a table: ") + values);
        return alt;
    }
    double v = 0;
    if (readNumber(a, &v)) {
        alt.kind = Alternative::Number;
        alt.lo = v;
    }
    // Text that is neither bracketed nor a number keeps the default kind, Keyword.
    return alt;
}

struct Values {
    bool list = false;
    size_t maxItems = 0;  // 0: no bound stated
    char separator = ',';
    std::vector<Alternative> alts;
};

Values parseValues(const char* values) {
    Values out;
    std::string s = statedValues(values);
    // Without a colon the text "list" is an ordinary keyword.
    if (s.compare(0, 4, "list") == 0 && s.find(':') != std::string::npos) {
        out.list = true;
        size_t colon = s.find(':');
        // A character other than a digit right before the colon joins the
        // items in place of the comma.
        if (colon > 4 && !isdigit(static_cast<unsigned char>(s[colon - 1]))) out.separator = s[colon - 1];
        // In "list<=3+:[0,1]" the colon is at 8 and '+' is the separator, so end is 7 and the
        // bound is read from "3". When end is 4, as in "list:", no bound was written.
        const size_t end = out.separator == ',' ? colon : colon - 1;
        if (end != 4) {
            int64_t n = 0;
            // A bound below 1 is refused, which keeps 0 free to mean unbounded.
            if (s.compare(4, 2, "<=") != 0 ||
                readWholeInt64(s.substr(6, end - 6).c_str(), 1, INT32_MAX, &n) != NumberText::Ok)
                throw RuntimeError(std::string("malformed option values in a table: ") + values);
            out.maxItems = size_t(n);
        }
        s.erase(0, colon + 1);
    }
    size_t start = 0;
    for (;;) {
        const size_t bar = s.find('|', start);
        // At the last alternative bar is npos, and the huge count that results makes substr take
        // the rest.
        out.alts.push_back(parseAlternative(s.substr(start, bar - start), values));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

std::string numberText(double v) {
    char buf[64];
    // Fifteen significant digits print 0.1 as written; seventeen would show 0.10000000000000001.
    snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// A one-sided interval becomes a comparison: "(0,]" reads "> 0", and "[0,1)" reads "in [0, 1)".
std::string alternativeText(const Alternative& a) {
    if (a.kind != Alternative::Interval) return a.text;
    if (a.hasLo && a.hasHi)
        return std::string("in ") + (a.openLo ? "(" : "[") + numberText(a.lo) + ", " + numberText(a.hi) +
               (a.openHi ? ")" : "]");
    if (a.hasLo) return (a.openLo ? "> " : ">= ") + numberText(a.lo);
    if (a.hasHi) return (a.openHi ? "< " : "<= ") + numberText(a.hi);
    return "any number";
}

bool within(const Alternative& a, double v) {
    switch (a.kind) {
        case Alternative::Number: return v == a.lo;
        case Alternative::Interval:
            // An open end excludes the bound itself: "(0,1]" refuses 0 and takes 1.
            if (a.hasLo && (a.openLo ? v <= a.lo : v < a.lo)) return false;
            if (a.hasHi && (a.openHi ? v >= a.hi : v > a.hi)) return false;
            return true;
        case Alternative::Keyword: return false;
    }
    return false;
}

// -1: no verdict (the item is no number and no keyword: the algo's reader
// judges it); 0 outside; 1 within.
int judgeItem(const Values& vals, const std::string& item) {
    bool numeric = false, keywords = false;
    for (const Alternative& a : vals.alts) {
        if (a.kind == Alternative::Keyword) {
            keywords = true;
            // Keywords match whatever their case, and are tried before the item is read as a
            // number.
            if (strcasecmp(a.text.c_str(), item.c_str()) == 0) return 1;
        } else {
            numeric = true;
        }
    }
    double v = 0;
    // With "auto|[1,10]", "AUTO" and 5 give 1, 20 gives 0 and "abc" gives -1. In a row of keywords
    // alone a number is just another unknown word and gives 0.
    if (numeric && readNumber(item, &v)) {
        for (const Alternative& a : vals.alts)
            if (within(a, v)) return 1;
        return 0;
    }
    // A keyword row knows all its values; a number row leaves malformed
    // numbers to the algo, which names them so.
    return keywords && !numeric ? 0 : -1;
}

}  // namespace

std::string statedValues(const char* values) {
    if (!values) return "";
    const char* blank = strchr(values, ' ');
    return blank ? std::string(values, blank) : std::string(values);
}

// Returns a pointer into the argument, valid only as long as that text is.
const char* statedValuesReason(const char* values) {
    const char* blank = values ? strchr(values, ' ') : nullptr;
    if (!blank) return "";
    while (*blank == ' ') ++blank;
    return blank;
}

// For example, "list<=3:[0,1]" becomes "a list of at most 3 values each in [0, 1]", and
// "auto|[1,10]" becomes "auto or in [1, 10]".
std::string statedValuesText(const char* values) {
    const Values vals = parseValues(values);
    std::string out = !vals.list           ? ""
                      : vals.maxItems == 0 ? "a list of values "
                                           : "a list of at most " + std::to_string(vals.maxItems) + " values ";
    if (vals.list && vals.separator != ',') out += std::string("joined by '") + vals.separator + "' ";
    if (vals.list) out += "each ";
    bool allKeywords = true;
    for (const Alternative& a : vals.alts) allKeywords = allKeywords && a.kind == Alternative::Keyword;
    if (allKeywords) {
        out += "one of ";
        for (size_t i = 0; i < vals.alts.size(); ++i) out += (i ? ", " : "") + vals.alts[i].text;
        return out;
    }
    for (size_t i = 0; i < vals.alts.size(); ++i) out += (i ? " or " : "") + alternativeText(vals.alts[i]);
    return out;
}

// The value is compared whole, even for a list row; its items are not split.
bool isStatedKeyword(const char* values, const char* value) {
    if (!values || !value) return false;
    for (const Alternative& a : parseValues(values).alts)
        if (a.kind == Alternative::Keyword && strcasecmp(a.text.c_str(), value) == 0) return true;
    return false;
}

bool isStatedSentinel(const char* values, const char* value) {
    double v = 0;
    if (!values || !value || !readNumber(value, &v)) return false;
    // Only a number stated on its own counts, compared by value: with "-1|[1,10]", "-1.0" matches
    // and 5 does not.
    for (const Alternative& a : parseValues(values).alts)
        if (a.kind == Alternative::Number && a.lo == v) return true;
    return false;
}

bool withinStatedValues(const char* values, const char* value) {
    if (!values || !value) return true;
    const Values vals = parseValues(values);
    // An item without a verdict passes here; malformedStatedNumber is the call that singles it
    // out.
    if (!vals.list) return judgeItem(vals, value) != 0;
    const std::string s = value;
    size_t start = 0, items = 0;
    for (;;) {
        const size_t comma = s.find(vals.separator, start);
        if (judgeItem(vals, s.substr(start, comma - start)) == 0) return false;
        ++items;
        // Checked after counting, so with a bound of 2 the third item is the one that fails.
        if (vals.maxItems && items > vals.maxItems) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// True as soon as one item gets no verdict. A number outside the stated range is not malformed,
// and a row of keywords alone never yields true.
bool malformedStatedNumber(const char* values, const char* value) {
    if (!values || !value) return false;
    const Values vals = parseValues(values);
    const std::string s = value;
    for (size_t start = 0;;) {
        const size_t sep = vals.list ? s.find(vals.separator, start) : std::string::npos;
        if (judgeItem(vals, s.substr(start, sep == std::string::npos ? std::string::npos : sep - start)) < 0)
            return true;
        if (sep == std::string::npos) return false;
        start = sep + 1;
    }
}
