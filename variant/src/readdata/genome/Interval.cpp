#include "readdata/genome/Interval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"

namespace {

// A decimal number of 32 bits at *p: no sign, no blanks, no overflow (a value
// past 4294967295 is refused rather than wrapped). Advances p past it.
bool scanU32(const char*& p, uint32_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p - '0');
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    *out = uint32_t(v);
    return true;
}

bool byStartEnd(const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

bool Interval::parse(char* text) {
    contig = text;
    start = 1;
    end = LOCUS_MAX;
    char* colon = strrchr(text, ':');
    if (!colon) {
        start = 0;
        return true;
    }
    // ":" or ":1-100" names no contig: nothing would be selected.
    if (colon == text) return false;
    if (size_t(colon - text) == 7 && strncmp(text, "NO_COOR", 7) == 0) {
        *colon = 0;
        start = 0;
        return true;
    }
    const char* p = colon + 1;
    if (*p == 0) {  // chr: is the whole contig
        start = 0;
        *colon = 0;
        return true;
    }
    uint32_t s = 0, e = 0;
    if (!scanU32(p, &s) || s == 0) return false;
    Locus newStart = s - 1, newEnd;
    if (*p == 0) {
        newEnd = s;
    } else {
        char c = *p++;
        if (c != '-' && c != '+') return false;
        if (*p == 0) {
            newEnd = LOCUS_MAX;
        } else {
            if (!scanU32(p, &e)) return false;
            if (c == '+') {
                uint64_t sum = uint64_t(newStart) + e;
                if (sum > 0xFFFFFFFFull) return false;  // would wrap below start
                newEnd = Locus(sum);
            } else {
                newEnd = e;
            }
            // Text after the end number is not part of the interval.
        }
        if (newStart >= newEnd) return false;
    }
    *colon = 0;
    start = newStart;
    end = newEnd;
    return true;
}

std::string Interval::toString() const {
    if (contig && strcmp(contig, "NO_COOR") == 0) return "NO_COOR";
    char buf[256];
    snprintf(buf, sizeof buf, "%s:%u-%u", contig ? contig : "", start + 1, end);
    return buf;
}

bool parseInterval(char* text, IntervalMap& map) {
    char* piece = text;
    while (piece) {
        char* comma = strchr(piece, ',');
        if (comma) *comma = 0;
        Interval iv;
        if (!iv.parse(piece)) {
            fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to parse interval string %s\n")), piece);
            return false;
        }
        if (iv.contig[0] != 0) {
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
        size_t n = 0;
        for (const Interval& iv : v) {
            if (iv.start >= iv.end) continue;
            if (n > 0 && iv.start <= v[n - 1].end) {
                v[n - 1].end = std::max(v[n - 1].end, iv.end);
            } else {
                v[n++] = iv;
            }
        }
        v.resize(n);
        total += n;
        ++it;
    }
    return total;
}

uint64_t intervalMapLength(const IntervalMap& map) {
    uint64_t total = 0;
    for (const auto& kv : map)
        for (const Interval& iv : kv.second)
            if (iv.end > iv.start) total += iv.end - iv.start;
    return total;
}
