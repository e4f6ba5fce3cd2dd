/*
 * Cuts a GT value into allele numbers in one pass that the strict and the loose reader share, and
 * works out phase on the way. Zygosity is then told from the allele list alone.
 */
#include "readdata/vcf/VcfGenotype.h"

#include <climits>

#include "readdata/vcf/VcfNumber.h"

bool VcfGenotype::read(const char* text, size_t length, size_t* bad) { return scan(text, length, false, 0, bad); }

void VcfGenotype::readLoose(const char* text, size_t length, int unreadable) {
    scan(text, length, true, unreadable, nullptr);
}

bool VcfGenotype::scan(const char* text, size_t length, bool loose, int unreadable, size_t* bad) {
    alleles.clear();
    phased = false;
    if (length == 0) return true;
    size_t p = 0;
    bool mark = false;
    if (text[0] == '|' || text[0] == '/') {
        mark = true;
        phased = text[0] == '|';
        p = 1;
    }
    bool allBars = true;
    int separators = 0;
    for (;;) {
        size_t q = p;
        while (q < length && text[q] != '/' && text[q] != '|') ++q;
        // A missing allele keeps this -1, since readVcfInt sets v only when the text is a number
        // in range.
        int v = -1;
        const VcfNumber what = readVcfInt<int>(text + p, q - p, 0, INT_MAX, &v);
        if (what != VcfNumber::Ok && what != VcfNumber::Missing) {
            if (!loose) {
                if (bad) *bad = p;
                return false;
            }
            v = unreadable;
        }
        alleles.push_back(v);
        if (q == length) break;
        allBars = allBars && text[q] == '|';
        ++separators;
        p = q + 1;
    }
    // With separators, all of them and any leading mark must be '|': "0|1" is phased, "0/1|2" and
    // "/0|1" are not. Without one, a mark has already decided and a bare "1" is phased.
    if (separators > 0) phased = allBars && (!mark || phased);
    else if (!mark) phased = true;
    return true;
}

// True for an empty list, so callers test for that first.
bool VcfGenotype::allAre(int allele) const {
    for (int a : alleles)
        if (a != allele) return false;
    return true;
}

VcfGenotype::Zygosity VcfGenotype::zygosity() const {
    if (alleles.empty()) return kNoAllele;
    size_t missing = 0;
    // Any negative number counts as missing, including a negative `unreadable` given to readLoose.
    for (int a : alleles)
        if (a < 0) ++missing;
    if (missing == alleles.size()) return kNoCall;
    if (missing) return kPartial;
    if (!allAre(alleles[0])) return kHet;
    return alleles[0] == 0 ? kHomRef : kHomAlt;
}
