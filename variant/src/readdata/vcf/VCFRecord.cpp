// Parsing of one VCF data line in place and the walk over its INFO entries or
// one sample's FORMAT values.
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

// Works on the half-open range [b, e) and changes ASCII letters only, so characters such as '*'
// and '.' pass through.
void upperBases(char* b, char* e) {
    for (; b < e; ++b)
        if (*b >= 'a' && *b <= 'z') *b = char(*b - 'a' + 'A');
}

// VCF bases are case-insensitive: REF and the bases of every ALT are
// upper-cased once here, so every reader compares alleles byte for byte.
// Symbolic alleles and the mate locus of a breakend are names, kept as they
// are.
void upperAlleles(char* ref, char* alt) {
    if (*ref != '<') upperBases(ref, ref + strlen(ref));
    char* p = alt;
    while (*p) {
        char* e = p;
        while (*e && *e != ',') ++e;
        if (*p != '<') {
            // In a breakend, only what lies before the first bracket and after the last one is
            // bases. "g[chr2:100[" becomes "G[chr2:100[", and "]chr2:100]t" becomes "]chr2:100]T".
            // Without a bracket the whole entry is bases.
            char* open = p;
            while (open < e && *open != '[' && *open != ']') ++open;
            if (open == e) {
                upperBases(p, e);
            } else {
                char* close = e;
                while (close > open && close[-1] != '[' && close[-1] != ']') --close;
                upperBases(p, open);
                upperBases(close, e);
            }
        }
        p = *e ? e + 1 : e;
    }
}

}  // namespace

// Cuts the line up in place by writing zeros over tabs and keeps offsets into it, so the text must
// outlive the event. Returns 0 or one of the fault codes. `line` and, for a bad END, `pos` are set
// before the return, because faultText() reads them.
int VCFCache::Event::parse(char* text) {
    line = text;
    char* p = text;
    while (*p && *p != '\t') ++p;
    if (*p != '\t') return kNoColumns;
    *p++ = 0;
    // POS: digits only, at least one, within 32 bits and not 0.
    uint64_t v = 0;
    char* digits = p;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v cannot overflow however long the number is. The largest
        // pos is therefore 0xFFFFFFFD, and pos + 1 still fits in 32 bits.
        if (v > 0xFFFFFFFEull) return kBadPos;
        ++p;
    }
    if (p == digits || *p != '\t' || v == 0) return kBadPos;
    *p++ = 0;
    pos = static_cast<uint32_t>(v - 1);
    // Starts of ID, REF, ALT, QUAL, FILTER, INFO, FORMAT and the first
    // sample, as the line gives them.
    constexpr uint32_t kAltAt = 2, kRead = 8;
    uint32_t at[kRead];
    uint32_t count = 1;
    at[0] = static_cast<uint32_t>(p - text);
    while (count < kRead) {
        while (*p && *p != '\t') ++p;
        if (!*p) break;
        *p++ = 0;
        at[count++] = static_cast<uint32_t>(p - text);
    }
    // Splitting stops at the first sample, so the tabs between samples stay in the text;
    // EventFieldIterator::reset() counts them to find a sample.
    if (*p) p += strlen(p);
    uint32_t len = static_cast<uint32_t>(p - text);
    // Missing columns read as the empty text at the line's terminating zero
    // (never past it: the reader's block continues with the next line).
    for (uint32_t i = count; i < kRead; ++i) at[i] = len;
    const bool haveAlt = count > kAltAt;
    // ALT is kept apart in alt_ and is not counted here. That is also why the columns from QUAL on
    // are taken from at[c + 1].
    present_ = haveAlt ? count - 1 : count;
    columns_[ID] = at[0];
    columns_[REF] = at[1];
    alt_ = at[kAltAt];
    for (uint32_t c = QUAL; c < kLineEnd; ++c) columns_[c] = at[c + 1];
    // One past the terminating zero, as if another column followed, so that "next start minus one"
    // is the end of the last column as well.
    columns_[kLineEnd] = len + 1;
    if (haveAlt) upperAlleles(text + columns_[REF], text + alt_);
    site_ = haveAlt && VcfAlts::listsAllele(text + alt_);

    bool haveEnd = false;
    if (hasInfo()) {
        uint32_t e = 0;
        // An END that INFO supplies takes precedence over the length of REF, and a malformed one
        // rejects the record.
        const InfoEnd found = vcfSpanEnd(text + columns_[kInfo], text, uint32_t(v), e);
        if (found == InfoEnd::Malformed) return kBadEnd;
        if (found == InfoEnd::Found) {
            end = e;
            haveEnd = true;
        }
    }
    if (!haveEnd) {
        // The end is exclusive. With POS 100 and REF "ACG", pos is 99; ALT starts 4 after REF, the
        // separator is taken off, and end is 102. Without ALT, REF runs up to the line's end and
        // there is no separator to take off. Without REF, end equals pos.
        if (haveAlt)
            end = pos + (alt_ - columns_[REF] - 1);
        else
            end = has(REF) ? pos + (len - columns_[REF]) : pos;
    }
    return 0;
}

const char* VCFCache::Event::infoColumn() const { return line + columns_[kInfo]; }
const char* VCFCache::Event::formatColumn() const { return line + columns_[kFormat]; }
const char* VCFCache::Event::samplesColumn() const { return line + columns_[kSamples]; }

bool VCFCache::Event::passing() const {
    const char* f = column(FILTER);
    return strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

void warnFilteredGiven(const std::string& algo, const std::string& path, uint64_t n) {
    if (n == 0) return;
    fprintf(stderr,
            "Warning: %s: %llu record%s of the given vcf %s not genotyped: FILTER is neither PASS nor \".\"\n",
            algo.c_str(), (unsigned long long)n, n == 1 ? "" : "s", path.c_str());
}

// Uses what parse() left behind: the tab after CHROM is already a zero, so `line` prints as the
// contig name alone. A code other than the first two is reported as a bad END.
std::string VCFCache::Event::faultText(int code) const {
    if (code == kNoColumns) return "a line without columns";
    if (code == kBadPos) return std::string("the record on ") + line + " has a POS that is no position";
    // The END entry's text, as vcfInfoEnd found it.
    std::string_view value;
    vcfInfoEntry(infoColumn(), "END", &value);
    return std::string("the record at ") + line + ":" + std::to_string(pos + 1) + " has the INFO END \"" +
           std::string(value) +
           "\", which is no position";
}

// A negative s walks the INFO entries; otherwise the FORMAT keys are paired with the values of
// sample s. The call to next() at the end loads the first entry, so index is 1 there, and -1 means
// there is nothing more to read.
void EventFieldIterator::reset(const VCFCache::Event* ev, int32_t s) {
    event = ev;
    sample = s;
    index = 0;
    keyLength = valueLength = 0;
    limit = nullptr;
    if (s < 0) {
        key = value = ev->infoColumn();
    } else {
        key = ev->formatColumn();
        value = nullptr;
        if (!ev->hasSamples()) {
            index = -1;
            return;
        }
        const char* p = ev->samplesColumn();
        // Skips s tabs to reach the column of sample s. A line with too few samples ends the walk
        // at once.
        for (int32_t i = 0; i < s; ++i) {
            const char* t = strchr(p, '\t');
            if (!t) {
                index = -1;
                return;
            }
            p = t + 1;
        }
        value = p;
        const char* t = strchr(p, '\t');
        // Samples are separated by tabs, not zeros, so the value must stop here or it would run
        // into the next sample.
        limit = t ? t : p + strlen(p);
    }
    next();
}

void EventFieldIterator::next() {
    if (index < 0) return;
    if (sample < 0) {
        // A null value marks a flag, and the walk then goes on after the key. "DP=10;DB;AF=0.5"
        // gives DP with "10", DB with null and AF with "0.5". "X=" gives a non-null value of
        // length 0, which keeps it apart from a flag.
        const char* c = value ? value + valueLength : key + keyLength;
        if (*c == 0 || *c == '\t') {
            index = -1;
            return;
        }
        if (*c == ';') ++c;
        const char* e = c;
        while (*e && *e != ';' && *e != '\t') ++e;
        const char* eq = static_cast<const char*>(memchr(c, '=', static_cast<size_t>(e - c)));
        key = c;
        if (eq) {
            keyLength = static_cast<int32_t>(eq - c);
            value = eq + 1;
            valueLength = static_cast<int32_t>(e - value);
        } else {
            keyLength = static_cast<int32_t>(e - c);
            value = nullptr;
            valueLength = 0;
        }
    } else {
        // The keys decide when the walk ends. VCF lets a sample drop trailing values, so for
        // GT:AD:DP and "0/1:3,4" the value of DP has length 0 and stays at limit.
        const char* k = key + keyLength;
        if (*k == 0 || *k == '\t') {
            index = -1;
            return;
        }
        if (*k == ':') ++k;
        const char* ke = k;
        while (*ke && *ke != ':' && *ke != '\t') ++ke;
        key = k;
        keyLength = static_cast<int32_t>(ke - k);
        const char* v = value + valueLength;
        if (v < limit && *v == ':') ++v;
        const char* ve = v;
        while (ve < limit && *ve != ':') ++ve;
        value = v;
        valueLength = static_cast<int32_t>(ve - v);
    }
    ++index;
}
