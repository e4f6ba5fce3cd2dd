// The ALT column of a VCF record as every reader counts, matches and sizes
// it: which entries are alleles of the site, and how many values a Number=A,
// R or G list has. The one home of splitting an ALT column: a reader that
// cut it itself would disagree on "*", the any-other allele in its other
// spelling or place, or ALT ".", as the readers once did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class VcfAlts {
public:
    enum Kind : uint8_t {
        kBases,             // bases (a SNP, MNP or indel allele)
        kSpanningDeletion,  // "*": the site lies in a deletion of another record
        kAnyOther,          // "<NON_REF>" or "<*>": any allele not listed
        kSymbolic,          // another "<...>" allele (an SV)
        kBreakend,          // a breakend ("N[chr2:10[", ".A", "A.")
    };
    static Kind kindOf(std::string_view alt);
    // Whether an entry of this kind is an allele of the site: neither the
    // any-other allele nor "*", which are no allele where alleles are
    // counted, matched or phased.
    static bool isAlleleKind(Kind k) { return k != kAnyOther && k != kSpanningDeletion; }
    // Whether a zero-terminated ALT column lists an entry that is an allele
    // (isAlleleKind): what makes a record a site. No allocation.
    static bool listsAllele(const char* column);

    // Reads a zero-terminated ALT column; "." (or an empty column) lists no
    // entry. The entries point into the column, which must outlive them.
    // Allocates nothing once its lists have grown.
    void read(const char* column);
    // The same over a parsed record's ALT column.
    void read(const VCFCache::Event& record);

    // Entries as written: entry i is GT allele i + 1.
    size_t listed() const { return text_.size(); }
    std::string_view text(size_t i) const { return text_[i]; }
    Kind kind(size_t i) const { return kind_[i]; }
    // Whether entry i is an allele of this site (isAlleleKind).
    bool isAllele(size_t i) const { return isAlleleKind(kind_[i]); }
    // The same for a GT allele number (0 the reference, which is no ALT).
    bool genotypeIsAllele(int allele) const {
        return allele >= 1 && size_t(allele) <= listed() && isAllele(size_t(allele - 1));
    }
    // Entries that are alleles of the site.
    size_t alleles() const { return alleles_; }
    // The first entry that is an allele, or listed() when none is.
    size_t firstAllele() const { return first_; }
    // The GT numbers (entry + 1) of the entries that are alleles, in order:
    // the selection a per-allele value is read through at its listed index.
    const std::vector<unsigned>& alleleNumbers() const { return numbers_; }
    bool hasAnyOther() const { return anyOther_; }
    bool hasSpanningDeletion() const { return spanning_; }

    // Values a list of this Number has for the record: A one per listed
    // entry (the any-other allele and "*" included, as writers give them
    // values; none for ALT "."), R one more, a whole number itself; -1 for
    // any count ("." and G, whose count hangs on the ploidy).
    int64_t numberLength(const char* number) const;
    // Whether n values fit; the missing value (none) fits any Number.
    bool lengthFits(const char* number, size_t n) const;

private:
    std::vector<std::string_view> text_;
    std::vector<Kind> kind_;
    std::vector<unsigned> numbers_;
    size_t alleles_ = 0;
    size_t first_ = 0;
    bool anyOther_ = false;
    bool spanning_ = false;
};
