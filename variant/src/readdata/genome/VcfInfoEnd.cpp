/*
 * Scans the semicolon-separated INFO text of a VCF record for one key and turns its END entry into
 * a span end. vcfSpanEnd() builds on vcfInfoEnd(), which builds on vcfInfoEntry(); values are
 * passed along as views into the caller's text, so that text must outlive them.
 */
#include "readdata/genome/VcfInfoEnd.h"

#include "readdata/genome/Locus.h"

bool vcfInfoEntry(std::string_view info, std::string_view key, std::string_view* value) {
    info = info.substr(0, info.find_first_of("\t\r\n"));
    for (size_t at = 0; at <= info.size();) {
        size_t next = info.find(';', at);
        if (next == std::string_view::npos) next = info.size();
        const std::string_view entry = info.substr(at, next - at);
        at = next + 1;
        // This is only a prefix test: for key END the entry ENDX=5 passes here and is turned away
        // below, where the character after the key has to be '='.
        if (entry.substr(0, key.size()) != key) continue;
        if (entry.size() == key.size()) {
            *value = std::string_view();
            return true;
        }
        if (entry[key.size()] != '=') continue;
        *value = entry.substr(key.size() + 1);
        return true;
    }
    return false;
}

InfoEnd vcfInfoEnd(std::string_view info, uint32_t& end) {
    std::string_view value;
    if (!vcfInfoEntry(info, "END", &value)) return InfoEnd::Absent;
    if (value.data() == nullptr) return InfoEnd::Absent;  // a flag carries no position
    if (value == ".") return InfoEnd::Absent;
    if (value.empty()) return InfoEnd::Malformed;
    uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return InfoEnd::Malformed;
        v = v * 10 + uint64_t(c - '0');
        if (v > LOCUS_MAX) v = uint64_t(LOCUS_MAX) + 1;  // saturates, never wraps
    }
    if (v == 0) return InfoEnd::Malformed;
    end = v > LOCUS_MAX ? LOCUS_MAX : uint32_t(v);
    return InfoEnd::Found;
}

InfoEnd vcfSpanEnd(std::string_view info, std::string_view chrom, uint32_t pos, uint32_t& end) {
    uint32_t e = 0;
    const InfoEnd found = vcfInfoEnd(info, e);
    if (found != InfoEnd::Found) return found;
    // With pos 5000, END=1000 is Absent and the caller's end stays as it was, while END=5000 is
    // kept as a span of one base.
    if (e < pos) return InfoEnd::Absent;
    std::string_view other;
    if (vcfInfoEntry(info, "CHR2", &other) && !other.empty() && other != "." && other != chrom)
        return InfoEnd::Absent;
    end = e;
    return InfoEnd::Found;
}
