/*
 * Prints one variant record as a VCF line and fills its INFO and FORMAT values from printf-style
 * formats. Symbolic alleles travel as single bytes below 32 that point at static storage, and are
 * expanded to text only on output. Values gather in maps from key to a list of strings; writing
 * walks these maps, joins the lists with commas and puts a placeholder where something is absent.
 * The adding functions share one formatter that appends to a string.
 */
#include "readdata/vcf/VariantContext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "readdata/io/IOHandle.h"

namespace {

// Indexed by the code byte: 4 stands for "<*:DEL>" and 14 for "<NON_REF>". A null entry means the
// code has no text. Codes stay below 32, so they cannot clash with a base letter or '*'.
const char* const kSymbolic[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, "<NON_REF>", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr,     nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr,     nullptr,
};

// One static byte per code, so interned alleles can point at it.
const char kCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// Also the "not found" result of internSymbolicAllele(): its byte is 0, a code without text, so no
// match can return the same value.
const char kEmptyText[1] = {0};
const char kStar[2] = "*";

// Upper-cased A/C/G/T stay, anything else is N.
struct RefTable {
    char map[256];
    RefTable() {
        for (int i = 0; i < 256; ++i) map[i] = 'N';
        map['A'] = map['a'] = 'A';
        map['C'] = map['c'] = 'C';
        map['G'] = map['g'] = 'G';
        map['T'] = map['t'] = 'T';
    }
};
const RefTable kRef;

inline void put(IOHandle* h, const char* s, size_t n) {
    if (n) h->write(s, n);
}
inline void put(IOHandle* h, const std::string& s) { put(h, s.data(), s.size()); }
inline void putc1(IOHandle* h, char c) { h->write(&c, 1); }

// A single byte with symbolic text is expanded, so byte 4 comes out as "<*:DEL>"; other alleles
// are written as they are. A negative length writes nothing.
void putAllele(IOHandle* h, const Allele& a) {
    if (a.length == 1) {
        const unsigned char c = static_cast<unsigned char>(a.bases[0]);
        if (c < 32 && kSymbolic[c]) {
            put(h, kSymbolic[c], std::strlen(kSymbolic[c]));
            return;
        }
    }
    put(h, a.bases, size_t(a.length > 0 ? a.length : 0));
}

void putJoined(IOHandle* h, const std::vector<std::string>& v, char sep) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) putc1(h, sep);
        put(h, v[i]);
    }
}

// "GT" first, then byte order.
bool formatKeyLess(const std::string* a, const std::string* b) {
    // Exactly one of the two being GT decides the order alone; two GT keys compare equal, as
    // sorting requires.
    const bool ga = *a == "GT", gb = *b == "GT";
    if (ga != gb) return ga;
    return *a < *b;
}

}  // namespace

const Allele Allele::NON_REF(&kCodes[int(Allele::kCodeNonRef)], 1);
const Allele Allele::STAR(kStar, 1);
const Allele Allele::EMPTY(kEmptyText, 0);

const char* symbolicAlleleText(unsigned char code) { return code < 32 ? kSymbolic[code] : nullptr; }

// Accepts the one-byte code and the two spelled forms "<*>" and "<NON_REF>". A plain "*" is not
// one of them: its byte is 42, above the codes.
bool isAnyOtherAllele(const char* text, size_t length) {
    if (length == 1) return static_cast<unsigned char>(text[0]) == static_cast<unsigned char>(Allele::kCodeNonRef);
    return (length == 3 && std::memcmp(text, "<*>", 3) == 0) || (length == 9 && std::memcmp(text, "<NON_REF>", 9) == 0);
}

// Returns a pointer to a static byte, so the result outlives the text passed in. The match is
// exact in length and case.
const char* internSymbolicAllele(const char* text, size_t length) {
    for (int i = 0; i < 32; ++i) {
        const char* s = kSymbolic[i];
        if (s && std::strlen(s) == length && std::memcmp(s, text, length) == 0) return &kCodes[i];
    }
    return kEmptyText;
}

std::string Allele::toString() const {
    if (length == 1) {
        const char* s = symbolicAlleleText(static_cast<unsigned char>(bases[0]));
        if (s) return s;
    }
    return std::string(bases, size_t(length > 0 ? length : 0));
}

// Empties the record for reuse. An unset quality is NAN, not 0, because 0 is a real value that
// would be printed. ref is not touched, so set it again before writing.
void VariantContext::clear() {
    alts.clear();
    chrom.clear();
    id.clear();
    filters.clear();
    info.clear();
    format.clear();
    pos = 0;
    end = 0;
    qual = NAN;
}

void VariantContext::write(IOHandle* h, const std::vector<std::string>& samples) const {
    char num[64];
    put(h, chrom.empty() ? std::string(".") : chrom);
    // Positions are 0-based in memory and 1-based in VCF: pos 99 is printed as 100.
    int n = std::snprintf(num, sizeof num, "\t%d\t", pos + 1);
    put(h, num, size_t(n));
    if (id.empty())
        putc1(h, '.');
    else
        put(h, id);
    putc1(h, '\t');

    // REF, upper-cased, non-ACGT as N; written through a small buffer.
    {
        char buf[256];
        size_t k = 0;
        for (int32_t i = 0; i < ref.length; ++i) {
            buf[k++] = kRef.map[static_cast<unsigned char>(ref.bases[i])];
            // A full buffer is sent and refilled, so a REF of 600 bases goes out as 256, 256 and
            // finally 88 bytes.
            if (k == sizeof buf) {
                put(h, buf, k);
                k = 0;
            }
        }
        put(h, buf, k);
    }
    putc1(h, '\t');

    if (alts.empty()) {
        putc1(h, '.');
    } else {
        for (size_t i = 0; i < alts.size(); ++i) {
            if (i) putc1(h, ',');
            putAllele(h, alts[i]);
        }
    }
    putc1(h, '\t');

    if (std::isnan(qual)) {
        putc1(h, '.');
    } else {
        n = std::snprintf(num, sizeof num, "%4.2f", qual);
        // snprintf returns the length it needed, not what it stored. From 64 on the text was cut,
        // so it is formatted again into a string with one extra byte for the terminator.
        if (n < int(sizeof num)) {
            put(h, num, size_t(n));
        } else {
            std::string big(size_t(n) + 1, '\0');
            std::snprintf(&big[0], big.size(), "%4.2f", qual);
            put(h, big.data(), size_t(n));
        }
    }
    putc1(h, '\t');

    if (filters.empty()) {
        putc1(h, '.');
    } else {
        bool first = true;
        for (const std::string& f : filters) {
            if (!first) putc1(h, ';');
            first = false;
            put(h, f);
        }
    }
    putc1(h, '\t');

    if (info.empty()) {
        putc1(h, '.');
    } else {
        bool first = true;
        for (const auto& kv : info) {
            if (!first) putc1(h, ';');
            first = false;
            put(h, kv.first);
            // An empty list marks a flag, printed as the bare key without '='.
            if (!kv.second.empty()) {
                putc1(h, '=');
                putJoined(h, kv.second, ',');
            }
        }
    }

    // Without samples the line ends after INFO, with no FORMAT column.
    if (samples.empty()) {
        putc1(h, '\n');
        return;
    }

    // FORMAT keys: union over every sample entry, GT first.
    thread_local std::vector<const std::string*> keys;
    // The list keeps its capacity between calls on a thread. Its pointers lead into this record's
    // maps and hold only for this call, so it is emptied first.
    keys.clear();
    if (format.size() == 1) {
        // One sample entry (the common case): its keys are already unique and
        // in byte order; only GT moves to the front.
        const ValueMap& vm = format.begin()->second;
        auto gt = vm.find("GT");
        if (gt != vm.end()) keys.push_back(&gt->first);
        for (const auto& kv : vm)
            if (gt == vm.end() || &kv.first != &gt->first) keys.push_back(&kv.first);
    } else {
        for (const auto& s : format)
            for (const auto& kv : s.second) keys.push_back(&kv.first);
        // unique() drops only neighbours, so sorting must come first. Samples with {DP, GT} and
        // {AD, GT} give GT, AD, DP. Equality is tested on the text, because the same key has a
        // different address in each sample.
        std::sort(keys.begin(), keys.end(), formatKeyLess);
        keys.erase(std::unique(keys.begin(), keys.end(),
                               [](const std::string* a, const std::string* b) { return *a == *b; }),
                   keys.end());
    }
    static const std::string kGT("GT");
    // A record without any FORMAT value still needs a key, so the column reads GT and the samples
    // "./.".
    if (keys.empty()) keys.push_back(&kGT);

    putc1(h, '\t');
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) putc1(h, ':');
        put(h, *keys[i]);
    }
    for (const std::string& name : samples) {
        putc1(h, '\t');
        auto it = format.find(name);
        // A sample without values gets "./." alone; VCF allows trailing fields to be dropped.
        if (it == format.end() || it->second.empty()) {
            put(h, "./.", 3);
            continue;
        }
        const ValueMap& vm = it->second;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) putc1(h, ':');
            auto v = vm.find(*keys[i]);
            // Gaps are filled to keep values under their keys: for GT:AD:DP, a sample with GT 0/1
            // and DP 12 but no AD is written as "0/1:.:12".
            if (v == vm.end() || v->second.empty()) {
                if (i == 0)
                    put(h, "./.", 3);
                else
                    putc1(h, '.');
            } else {
                putJoined(h, v->second, ',');
            }
        }
    }
    putc1(h, '\n');
}

void vformatAppend(std::string& out, const char* fmt, va_list ap) {
    char small[64];
    va_list copy;
    // Formatting uses up an argument list, so the first try works on a copy and ap stays fresh for
    // a second pass.
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
        return;
    }
    // Long values go to the heap: the string grows once and is formatted in place.
    const size_t at = out.size();
    // The extra byte takes the terminator and is trimmed afterwards: for 100 characters the string
    // grows by 101, then shrinks by one.
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(&out[at], size_t(n) + 1, fmt, ap);
    out.resize(at + size_t(n));
}

void VariantContext::setInfoFlag(const std::string& key, bool on) {
    // Setting a flag also drops values stored under the key, since only an empty list prints as a
    // flag.
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

// Adds one more value on every call: AC given 1 and then 2 is printed as "AC=1,2". If formatting
// fails, an empty value remains in the list.
void VariantContext::vaddInfo(const std::string& key, const char* fmt, va_list ap) {
    std::vector<std::string>& v = info[key];
    v.emplace_back();
    vformatAppend(v.back(), fmt, ap);
}

void VariantContext::addInfof(const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vaddInfo(key, fmt, ap);
    va_end(ap);
}

void VariantContext::vaddFormat(const std::string& sample, const std::string& key, const char* fmt,
                                va_list ap) {
    // Creates the sample and key when they are new. The sample name must be among those passed to
    // write(), or its values are not printed, though its keys still show in FORMAT.
    std::vector<std::string>& v = format[sample][key];
    v.emplace_back();
    vformatAppend(v.back(), fmt, ap);
}

void VariantContext::addFormatf(const std::string& sample, const std::string& key, const char* fmt,
                                ...) {
    va_list ap;
    va_start(ap, fmt);
    vaddFormat(sample, key, fmt, ap);
    va_end(ap);
}
