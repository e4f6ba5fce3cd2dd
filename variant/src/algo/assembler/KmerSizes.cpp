/*
 * Reads comma-separated lists of k-mer sizes and holds sizes against a read length. parseKmerSizes
 * does the reading and signals a refusal by its return value; readKmerSizes turns that refusal
 * into an InvalidArgument quoting the option, then has the smallest size of the resulting list
 * checked against the read length if one is given.
 */
#include "algo/assembler/KmerSizes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

std::string num(double v) {
    char b[64];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

}  // namespace

// Entries are gathered in a local vector and list is replaced only at the end, so a refusal leaves
// it untouched. With list {10, 25}, the value "+25,35" gives {10, 25, 35} and "35,25,35" gives
// {35, 25}.
bool parseKmerSizes(const char* value, std::vector<int32_t>& list, unsigned form, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    const char* p = value ? value : "";
    const bool append = *p == '+';
    if (append) ++p;
    if (!*p) return refuse("the list is empty");
    std::vector<int32_t> sizes;
    for (int n = 1;; ++n) {
        const char* comma = strchr(p, ',');
        const std::string entry = comma ? std::string(p, size_t(comma - p)) : std::string(p);
        const std::string which = "entry " + std::to_string(n);
        // Without the trailing-comma form, "25," is refused here for its empty entry 2. A lone ","
        // is refused in both forms, as entry 1 is empty.
        if (entry.empty()) return refuse(which + " is empty");
        // The reader alone would take a leading blank or sign.
        const bool c = (form & KMER_LIST_C_NOTATION) != 0;
        int32_t v = 0;
        const NumberText t = entry[0] >= '0' && entry[0] <= '9'
                                 ? readWholeInt<int32_t>(entry.c_str(), 1, kMaxKmerSize, &v, c ? 0 : 10)
                                 : NumberText::NotANumber;
        if (t == NumberText::NotANumber)
            return refuse(which + " \"" + entry + "\" is not a " +
                          (c ? "number (no blank or sign)" : "decimal number (digits only, no blank or sign)"));
        if (t == NumberText::OutOfRange)
            return refuse(which + " \"" + entry + "\" is not a k-mer size from 1 to " + std::to_string(kMaxKmerSize));
        sizes.push_back(v);
        if (!comma) break;
        p = comma + 1;
        if ((form & KMER_LIST_TRAILING_COMMA) && !*p) break;
    }
    std::vector<int32_t> out = append ? list : std::vector<int32_t>();
    for (int32_t v : sizes)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    if (out.size() > kMaxKmerSizes)
        return refuse("the list holds " + std::to_string(out.size()) + " different sizes, at most " +
                      std::to_string(kMaxKmerSizes));
    list.swap(out);
    return true;
}

void readKmerSizes(const std::string& algo, const char* value, std::vector<int32_t>& list, unsigned form,
                   double readLen) {
    const std::string shown = value ? value : "";
    std::string why;
    if (!parseKmerSizes(value, list, form, &why))
        throw InvalidArgument(
            formatError(ERR_FMT("%s: --kmer_sizes value %s: %s\n"), algo.c_str(), shown.c_str(), why.c_str()));
    if (readLen <= 0) return;
    try {
        // Only the smallest size has to fit the read; larger ones in the list are let through.
        checkKmerBelowReadLength(smallestKmer(list), readLen);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(
            formatError(ERR_FMT("%s: --kmer_sizes value %s: %s\n"), algo.c_str(), shown.c_str(), e.what()));
    }
}

int smallestKmer(const std::vector<int32_t>& list) {
    int k = INT_MAX;
    for (int32_t v : list) k = std::min(k, int(v));
    return k;
}

void checkKmerBelowReadLength(int k, double readLen) {
    // The comparisons are negated so that a NaN read length is refused too. A size equal to the
    // read length also fails, such as 100 against 100.
    if (!(readLen > 0) || k < 0 || !(double(k) < readLen))
        throw InvalidArgument("k-mer size " + std::to_string(k) + " must be at least 0 and below the read length " +
                              num(readLen));
}
