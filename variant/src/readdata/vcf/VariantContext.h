// One VCF data line as the callers build it, and its exact text. Engines keep
// one record, fill it per site, write it and clear it; the allele bases are
// borrowed from reference or caller buffers and must outlive the write.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

// A borrowed allele. A single byte below 32 is a symbolic allele code.
struct Allele {
    const char* bases = "";
    int32_t length = 0;

    Allele() = default;
    Allele(const char* b, int32_t n) : bases(b), length(n) {}

    std::string toString() const;

    static constexpr char kCodeStarDel = 4;
    static constexpr char kCodeNonRef = 14;
    static const Allele NON_REF;  // "<NON_REF>"
    static const Allele STAR;     // "*"
    static const Allele EMPTY;
};

// Pointer to a static byte holding the code of a filled symbolic slot whose
// text is exactly text[0, length), else to a static empty string.
const char* internSymbolicAllele(const char* text, size_t length);
// Text of a filled symbolic slot, or null.
const char* symbolicAlleleText(unsigned char code);
// Whether an ALT allele is the "any other allele" symbol of a gVCF
// ("<NON_REF>", or "<*>" of VCF 4.4): no allele where alleles are counted.
bool isAnyOtherAllele(const char* text, size_t length);

class VariantContext {
public:
    typedef std::map<std::string, std::vector<std::string>> ValueMap;

    VariantContext() { clear(); }
    // The reference-block record of a gVCF block.
    VariantContext(const GQBlock& block, const std::string& contig, const std::string& sample);

    void clear();
    // One VCF data line; only the named samples get columns, in list order.
    // Callers check the stream's error afterwards.
    void write(IOHandle* out, const std::vector<std::string>& samples) const;

    void setInfoFlag(const std::string& key, bool on);
    void vaddInfo(const std::string& key, const char* fmt, va_list ap)
        __attribute__((format(printf, 3, 0)));
    void addInfof(const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    void vaddFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    void addFormatf(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));

    void addInfo(const std::string& key, int value) { addInfof(key, "%d", value); }
    void addInfo(const std::string& key, long value) { addInfof(key, "%ld", value); }
    void addInfo(const std::string& key, size_t value) { addInfof(key, "%zu", value); }
    void addInfo(const std::string& key, double value) { addInfof(key, "%.2f", value); }
    void addFormat(const std::string& s, const std::string& key, int value) {
        addFormatf(s, key, "%d", value);
    }
    void addFormat(const std::string& s, const std::string& key, long value) {
        addFormatf(s, key, "%ld", value);
    }
    void addFormat(const std::string& s, const std::string& key, size_t value) {
        addFormatf(s, key, "%zu", value);
    }
    void addFormat(const std::string& s, const std::string& key, double value) {
        addFormatf(s, key, "%.2f", value);
    }

    void* priv = nullptr;
    Allele ref;
    std::vector<Allele> alts;
    std::string chrom;
    int32_t pos = 0;
    int32_t end = 0;
    std::string id;
    std::set<std::string> filters;
    double qual = 0;
    ValueMap info;
    std::map<std::string, ValueMap> format;
};

// printf into a string: short texts through a small stack buffer, longer ones
// straight into the string's heap storage.
void vformatAppend(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
