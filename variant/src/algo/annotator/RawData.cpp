#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/DataNumber.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// The values come from the callers' records and from the gVCFs a user hands
// to the joint caller alike: read whole by the strict reader (decimal, no
// "nan", infinity, hexadecimal or blank). An empty token inside a list is 0;
// the readers of a whole value refuse an empty one themselves.
bool parseDouble(const char* text, size_t len, double& v) {
    if (len == 0) { v = 0; return true; }
    return readFiniteDouble(VcfNumberPiece(text, len).c_str(), &v) == NumberText::Ok;
}

// Base 10 always: a leading zero is not an octal prefix in these values.
bool parseLong(const char* text, size_t len, int64_t& v) {
    if (len == 0) { v = 0; return true; }
    return readWholeInt64(VcfNumberPiece(text, len).c_str(), INT64_MIN, INT64_MAX, &v) == NumberText::Ok;
}

bool parseInt(const char* text, size_t len, int64_t& v) {
    return parseLong(text, len, v) && v >= INT_MIN && v <= INT_MAX;
}

void trackInt(int& isInt, const char* text, size_t len) {
    if (isInt == 0) return;
    for (size_t i = len; i > 0; --i) {
        char ch = text[i - 1];
        bool digit = ch >= '0' && ch <= '9';
        isInt = digit ? 1 : 0;
        if (!digit) break;
    }
}

// Integral totals are printed whole, however large.
void printNumber(std::string& out, double v, bool asInt) {
    char buf[400];
    if (asInt) snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
    else snprintf(buf, sizeof buf, "%.3f", v);
    out += buf;
}

void appendValue(std::string& out, int64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRId64, v);
    out += buf;
}

void appendValue(std::string& out, double v) {
    char buf[400];
    snprintf(buf, sizeof buf, "%.3f", v);
    out += buf;
}

// The groups an allele-specific sum adds are counts of reads (AS_SB_TABLE)
// or sums of squares (AS_RAW_MQ): never below 0. Counts are read in 64 bits
// and summed there, so that no count a file may hold wraps.
bool parseValue(const char* t, size_t n, int64_t& v) { return parseLong(t, n, v) && v >= 0; }
bool parseValue(const char* t, size_t n, double& v) { return parseDouble(t, n, v) && v >= 0; }

// A sum past 64 bits is no count a file can mean: refused as the value is.
bool addValue(int64_t& to, int64_t v) { return !__builtin_add_overflow(to, v, &to); }
bool addValue(double& to, double v) {
    to += v;
    return std::isfinite(to);
}

}  // namespace

void splitText(const char* text, size_t len, char sep, std::vector<TextPiece>& out) {
    out.clear();
    if (len == 0) return;
    const char* start = text;
    const char* end = text + len;
    for (const char* p = text; p != end; ++p) {
        if (*p == sep) {
            out.push_back({start, size_t(p - start)});
            start = p + 1;
        }
    }
    out.push_back({start, size_t(end - start)});
}

std::unique_ptr<Annotator::RawData> MedianRawData::create(const char* key) {
    return std::make_unique<MedianRawData>(key);
}

void MedianRawData::reset() {
    isInt = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (len == 0 || !parseDouble(text, len, v)) return false;
    values.push_back(v);
    trackInt(isInt, text, len);
    return true;
}

bool MedianRawData::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    double m = values[values.size() / 2];
    outKey = key;
    value.clear();
    printNumber(value, m, isInt != 0);
    return true;
}

void SumRawData::reset() {
    isInt = -1;
    total = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (len == 0 || !parseDouble(text, len, v)) return false;
    // A count (DP) is a whole number of reads, never below 0.
    int64_t whole = 0;
    if (vcfFieldIsCount(key) && (!parseLong(text, len, whole) || whole < 0)) return false;
    total += v;
    trackInt(isInt, text, len);
    return true;
}

bool SumRawData::format(std::string& outKey, std::string& value) {
    if (isInt < 0) return false;
    outKey = key;
    value.clear();
    // A whole sum the VCF Integer type cannot hold (bcftools reads it as
    // missing) is written at the range's end, and the caller says so.
    capped = isInt == 1 && (total > double(kVcfIntegerMax) || total < double(kVcfIntegerMin));
    cappedFrom = total;
    printNumber(value, capped ? (total > 0 ? double(kVcfIntegerMax) : double(kVcfIntegerMin)) : total, isInt == 1);
    return true;
}

template <class T>
bool RMSRawData<T>::accumulate(const std::vector<int>&, const char* text, size_t len) {
    const char* end = text + len;
    const char* comma = std::find(text, end, ',');
    if (comma == end) return false;
    int64_t a, b;
    if (!parseLong(text, comma - text, a)) return false;
    if (!parseLong(comma + 1, end - comma - 1, b)) return false;
    // A sum of squares and a count of reads.
    if (a < 0 || b < 0) return false;
    int64_t s = int64_t(sum), c = int64_t(count);
    if (!addValue(s, a) || !addValue(c, b)) return false;
    sum = T(s);
    count = T(c);
    return true;
}

template <class T>
bool RMSRawData<T>::format(std::string& outKey, std::string& value) {
    if (count == 0) return false;
    char buf[400];
    snprintf(buf, sizeof buf, "%.2f", std::sqrt(double(sum) / double(count)));
    outKey = key;
    value = buf;
    return true;
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
    std::vector<TextPiece> fields, tokens;
    splitText(text, len, '|', fields);
    size_t want = size_t(dim) * alleleMap.size();
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        int j = alleleMap[i];
        if (j < 0) continue;
        // A map pointing past the text's groups, or a map of another length,
        // is rejected like a malformed text.
        if (size_t(j) >= fields.size()) return false;
        if (values.empty()) values.assign(want, Value(0));
        if (values.size() != want) return false;
        splitText(fields[j].p, fields[j].n, ',', tokens);
        if (tokens.size() != size_t(dim)) {
            // Add what parses, as the leading part of a bad text stays added.
            for (size_t t = 0; t < tokens.size() && t < size_t(dim); ++t) {
                Value v;
                if (!parseValue(tokens[t].p, tokens[t].n, v) || !addValue(values[size_t(dim) * i + t], v))
                    return false;
            }
            return false;
        }
        for (size_t t = 0; t < tokens.size(); ++t) {
            Value v;
            if (!parseValue(tokens[t].p, tokens[t].n, v) || !addValue(values[size_t(dim) * i + t], v)) return false;
        }
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    value.clear();
    for (size_t v = 0; v < values.size(); ++v) {
        if (v) value += (v % size_t(dim) == 0) ? '|' : ',';
        appendValue(value, values[v]);
    }
    outKey = key;
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
    std::vector<TextPiece> fields, tokens;
    splitText(text, len, '|', fields);
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        int j = alleleMap[i];
        if (j < 0) continue;
        if (size_t(j) >= fields.size()) return false;
        if (perAllele.size() < alleleMap.size()) perAllele.resize(alleleMap.size());
        if (perAllele.size() != alleleMap.size()) return false;
        splitText(fields[j].p, fields[j].n, ',', tokens);
        auto& m = perAllele[i];
        size_t t = 0;
        for (; t + 1 < tokens.size(); t += 2) {
            int64_t k, c;
            // A value of the histogram, then how many reads had it: a count,
            // never below 0.
            if (!parseInt(tokens[t].p, tokens[t].n, k)) return false;
            if (!parseLong(tokens[t + 1].p, tokens[t + 1].n, c) || c < 0) return false;
            if (!addValue(m[K(k)], c)) return false;
        }
        if (t != tokens.size()) return false;
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& outKey, std::string& value) {
    if (perAllele.empty()) return false;
    value.clear();
    for (size_t i = 0; i < perAllele.size(); ++i) {
        for (const auto& kv : perAllele[i]) {
            if (kv.second == 0) continue;
            if (!value.empty() && value.back() != '|') value += ',';
            appendValue(value, int64_t(kv.first));
            value += ',';
            appendValue(value, int64_t(kv.second));
        }
        if (i + 1 < perAllele.size()) value += '|';
    }
    outKey = key;
    return true;
}

template class RMSRawData<long>;
template class ASSumRawData<int>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;
