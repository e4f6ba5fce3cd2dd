// A number in a VCF INFO or FORMAT value: read whole by the strict reader
// (base/DataNumber.h), with "." the value missing, as the format allows. The
// one home of "a VCF numeric value or missing" and of the message that
// refuses one, so that every algo reading records answers alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <string>

#include "base/DataNumber.h"

enum class VcfNumber { Ok, Missing, NotANumber, OutOfRange };

// The values a VCF Integer holds: 32 bits, the lowest eight kept for the
// missing value and its kin. A whole number past them cannot be written as
// one (bcftools reads it as missing).
constexpr int64_t kVcfIntegerMax = INT32_MAX;
constexpr int64_t kVcfIntegerMin = int64_t(INT32_MIN) + 8;

inline bool isVcfMissing(const char* s) { return s[0] == '.' && s[1] == '\0'; }

inline VcfNumber vcfNumberOf(NumberText t) {
    return t == NumberText::Ok ? VcfNumber::Ok : t == NumberText::OutOfRange ? VcfNumber::OutOfRange
                                                                             : VcfNumber::NotANumber;
}

// A finite double; *out is set only when Ok.
inline VcfNumber readVcfDouble(const char* s, double* out) {
    if (isVcfMissing(s)) return VcfNumber::Missing;
    return vcfNumberOf(readFiniteDouble(s, out));
}

// A decimal integer in [lo, hi]; *out is set only when Ok.
template <class Int>
inline VcfNumber readVcfInt(const char* s, Int lo, Int hi, Int* out) {
    if (isVcfMissing(s)) return VcfNumber::Missing;
    return vcfNumberOf(readWholeInt<Int>(s, lo, hi, out));
}

// Fields that count reads, alleles or bases (depths, allele depths, strand
// tables, allele counts): a count is never negative, whichever reader takes
// it, so a negative one is out of range rather than a value.
inline bool vcfFieldIsCount(const std::string& key) {
    static const char* const kCounts[] = {"AD",     "ADF",  "ADR", "DP",   "MIN_DP", "SB",   "SAC",
                                          "AC",     "AN",   "MLEAC", "MQ0", "F1R2", "F2R1", "NALT", "NREF",
                                          "AS_SB_TABLE", "ECNT"};
    for (const char* c : kCounts)
        if (key == c) return true;
    return false;
}

// Phred-scaled fields (genotype likelihoods and qualities, the median base
// and mapping qualities of the somatic callers) and the negative log10 of a
// population allele frequency (POPAF): never below 0.
inline bool vcfFieldIsPhred(const std::string& key) {
    return key == "PL" || key == "GQ" || key == "RGQ" || key == "MBQ" || key == "MMQ" || key == "POPAF";
}

// The least integer a field's value may be: 0 for a count or a Phred value,
// else lo.
template <class Int>
inline Int vcfLeastValue(const std::string& key, Int lo) {
    return vcfFieldIsCount(key) || vcfFieldIsPhred(key) ? Int(0) : lo;
}

// What the rule asks of one field's numbers, decided once per field: a
// count or a Phred value is never below 0 (OutOfRange); a count or a field
// its header declares Type=Integer is a whole number (3.5 reads is
// NotANumber) within the Integer range (OutOfRange past it). Readers that
// parse a field's values many times take it once and judge each value.
struct VcfFieldRule {
    bool nonNegative = false;
    bool whole = false;

    VcfNumber judge(double v) const {
        if (nonNegative && v < 0) return VcfNumber::OutOfRange;
        if (!whole) return VcfNumber::Ok;
        // Within the range a cast tells a fraction (no library call).
        const bool inRange = v <= double(kVcfIntegerMax) && v >= double(kVcfIntegerMin);
        if (inRange ? double(int64_t(v)) != v : std::trunc(v) != v) return VcfNumber::NotANumber;
        return inRange ? VcfNumber::Ok : VcfNumber::OutOfRange;
    }
};

inline VcfFieldRule vcfFieldRule(const std::string& key, bool declaredInteger) {
    VcfFieldRule rule;
    rule.nonNegative = vcfFieldIsCount(key) || vcfFieldIsPhred(key);
    rule.whole = declaredInteger || vcfFieldIsCount(key);
    return rule;
}

// A field's decimal value, judged by its rule; *out is set only when Ok.
inline VcfNumber readVcfFieldDouble(const std::string& key, const char* s, double* out,
                                    bool declaredInteger = false) {
    double v = 0;
    VcfNumber r = readVcfDouble(s, &v);
    // A whole number from 0 within the Integer range passes every rule: the
    // field's rule is asked only of the others.
    const bool plain = v >= 0 && v <= double(kVcfIntegerMax) && std::trunc(v) == v;
    if (r == VcfNumber::Ok && !plain) r = vcfFieldRule(key, declaredInteger).judge(v);
    if (r == VcfNumber::Ok) *out = v;
    return r;
}

// The same over text[0, length) that need not end in a zero byte (a piece of
// a cached line).
class VcfNumberPiece {
public:
    VcfNumberPiece(const char* text, size_t length) {
        if (length < sizeof small_) {
            std::memcpy(small_, text, length);
            small_[length] = '\0';
            s_ = small_;
        } else {
            large_.assign(text, length);
            s_ = large_.c_str();
        }
    }
    const char* c_str() const { return s_; }

private:
    char small_[64];
    std::string large_;
    const char* s_;
};

inline VcfNumber readVcfDouble(const char* text, size_t length, double* out) {
    return readVcfDouble(VcfNumberPiece(text, length).c_str(), out);
}

inline VcfNumber readVcfFieldDouble(const std::string& key, const char* text, size_t length, double* out,
                                    bool declaredInteger = false) {
    return readVcfFieldDouble(key, VcfNumberPiece(text, length).c_str(), out, declaredInteger);
}

template <class Int>
inline VcfNumber readVcfInt(const char* text, size_t length, Int lo, Int hi, Int* out) {
    return readVcfInt<Int>(VcfNumberPiece(text, length).c_str(), lo, hi, out);
}

// The refusal of a value that is no number (or out of range): kind "INFO" or
// "FORMAT" (or "QUAL" with no key), the key, the value text, the sample for a FORMAT value (empty
// for none), the record's place, contig and 1-based position, and the file
// when known: Invalid FORMAT AD value "x" of sample T at chr1:100 of t.vcf.gz;
// a count below 0: Negative FORMAT AD count "-1" of sample T at ...; a Phred
// value below 0: Negative FORMAT PL value "-5" of sample T at ...
inline std::string vcfNumberMessage(VcfNumber what, const char* kind, const std::string& key, const std::string& text,
                                    const std::string& sample, const std::string& contig, int64_t pos1,
                                    const std::string& file = std::string()) {
    const bool negative = what == VcfNumber::OutOfRange && !text.empty() && text[0] == '-' &&
                          (vcfFieldIsCount(key) || vcfFieldIsPhred(key));
    const bool negativeCount = negative && vcfFieldIsCount(key);
    std::string m = negative ? "Negative " : what == VcfNumber::OutOfRange ? "Out-of-range " : "Invalid ";
    m += kind;
    if (!key.empty()) m += " " + key;
    m += (negativeCount ? " count \"" : " value \"") + text + "\"";
    if (!sample.empty()) m += " of sample " + sample;
    m += " at " + contig + ":" + std::to_string(pos1);
    if (!file.empty()) m += " of " + file;
    return m;
}

// The QUAL column, a number or "." as the format gives it: empty when it is
// one, else the refusal (Invalid QUAL value "12x" at chr1:100).
inline std::string vcfQualFault(const char* qual, const std::string& contig, int64_t pos1) {
    double v = 0;
    const VcfNumber r = readVcfDouble(qual, &v);
    if (r == VcfNumber::Ok || r == VcfNumber::Missing) return std::string();
    return vcfNumberMessage(r, "QUAL", "", qual, "", contig, pos1);
}

// The number of values a header's Number gives a field of a record with
// `alts` ALT alleles: A one per ALT, R one per allele, a whole number itself.
// -1 for any count: "." and G (whose count hangs on a ploidy that files
// write both ways, diploid indexes for a haploid call among them), or a
// Number this reader does not know.
inline int64_t vcfNumberLength(const char* number, size_t alts) {
    if (!number || !*number) return -1;
    if (number[1] == '\0') {
        if (number[0] == 'A') return int64_t(alts);
        if (number[0] == 'R') return int64_t(alts) + 1;
        if (number[0] == 'G') return -1;
    }
    int64_t n = 0;
    return readWholeInt64(number, 0, INT32_MAX, &n) == NumberText::Ok ? n : -1;
}

// The ploidy whose Number=G list has n values at a record of `alts` ALT
// entries (C(ploidy + alts, ploidy) genotypes); 0 when none has. With no ALT
// every ploidy has one genotype: a lone value is read as haploid.
inline int vcfPloidyOfGLength(uint64_t n, size_t alts) {
    if (alts == 0) return n == 1 ? 1 : 0;
    // One ALT: ploidy + 1 genotypes. More: the count grows at least as the
    // square of the ploidy, so the walk below is short.
    if (alts == 1) return n >= 2 && n - 1 <= uint64_t(INT32_MAX) ? int(n - 1) : 0;
    // C(alts + p, p) = C(alts + p - 1, p - 1) * (alts + p) / p, exact at each
    // step, and rising with p: stop once past n.
    unsigned __int128 genotypes = 1;
    for (uint64_t p = 1;; ++p) {
        genotypes = genotypes * (alts + p) / p;
        if (genotypes == n) return int(p);
        if (genotypes > n) return 0;
    }
}

// Whether a list of n values fits the field's Number; the missing value (no
// values) fits any Number.
inline bool vcfListLengthFits(const char* number, size_t n, size_t alts) {
    const int64_t want = vcfNumberLength(number, alts);
    return n == 0 || want < 0 || int64_t(n) == want;
}

// The refusal of a value list of the wrong length, in the words of
// vcfNumberMessage: INFO TLOD value "72.26,1" at chr1:100 has 2 values,
// where Number=A gives 1 (then " of " and the file when known)
inline std::string vcfListLengthMessage(const char* kind, const std::string& key, const std::string& text,
                                        const std::string& sample, const std::string& contig, int64_t pos1,
                                        const char* number, size_t n, size_t alts,
                                        const std::string& file = std::string()) {
    std::string m = std::string(kind) + " " + key + " value \"" + text + "\"";
    if (!sample.empty()) m += " of sample " + sample;
    m += " at " + contig + ":" + std::to_string(pos1) + " has " + std::to_string(n) +
         (n == 1 ? " value" : " values") + ", where Number=" + number;
    const int64_t want = vcfNumberLength(number, alts);
    if (want >= 0) m += " gives " + std::to_string(want);
    if (!file.empty()) m += " of " + file;
    return m;
}
