/*
 * Classifies the entries of an ALT column by their spelling and picks out those that are alleles
 * of the site. The quick test of listsAllele and the full parse of read both go through kindOf, so
 * they agree on every entry. read rebuilds all the state from one column, and the length queries
 * then answer from the entries it listed.
 */
#include "readdata/vcf/VcfAlts.h"

#include <cstring>

#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfNumber.h"

const char* VCFCache::Event::altColumn() const { return line + alt_; }

void VCFCache::fetchSites(Locus begin, Locus end, std::vector<const Event*>& out) {
    // Only what this call appends is filtered, in place and in order; events already in out stay.
    const size_t from = out.size();
    fetchRecords(begin, end, out);  // records: cut to the sites below
    size_t kept = from;
    for (size_t i = from; i < out.size(); ++i)
        if (out[i]->site_) out[kept++] = out[i];
    out.resize(kept);
}

void VcfAlts::read(const VCFCache::Event& record) { read(record.altColumn()); }

VcfAlts::Kind VcfAlts::kindOf(std::string_view a) {
    if (a.size() == 1 && a[0] == '*') return kSpanningDeletion;
    // This must come before the symbolic test, which "<NON_REF>" and "<*>" would pass too.
    if (isAnyOtherAllele(a.data(), a.size())) return kAnyOther;
    if (a.size() > 2 && a.front() == '<' && a.back() == '>') return kSymbolic;
    if (a.find('[') != std::string_view::npos || a.find(']') != std::string_view::npos) return kBreakend;
    if (a.size() > 1 && (a.front() == '.' || a.back() == '.')) return kBreakend;
    return kBases;
}

bool VcfAlts::listsAllele(const char* column) {
    if (!column[0] || (column[0] == '.' && column[1] == '\0')) return false;
    for (const char* p = column;;) {
        const char* comma = std::strchr(p, ',');
        const std::string_view t(p, comma ? size_t(comma - p) : std::strlen(p));
        if (isAlleleKind(kindOf(t))) return true;
        if (!comma) return false;
        p = comma + 1;
    }
}

void VcfAlts::read(const char* column) {
    text_.clear();
    kind_.clear();
    numbers_.clear();
    alleles_ = 0;
    anyOther_ = spanning_ = false;
    if (!column[0] || (column[0] == '.' && column[1] == '\0')) {
        first_ = 0;
        return;
    }
    for (const char* p = column;;) {
        const char* comma = std::strchr(p, ',');
        const std::string_view t(p, comma ? size_t(comma - p) : std::strlen(p));
        const Kind k = kindOf(t);
        text_.push_back(t);
        kind_.push_back(k);
        anyOther_ = anyOther_ || k == kAnyOther;
        spanning_ = spanning_ || k == kSpanningDeletion;
        if (!comma) break;
        p = comma + 1;
    }
    // listed() stands for "none found yet" until the loop meets an allele. For "*,A,<NON_REF>,T"
    // it ends with first_ 1, numbers_ {2, 4} and alleles_ 2, while listed() is 4.
    first_ = listed();
    for (size_t i = 0; i < listed(); ++i) {
        if (!isAllele(i)) continue;
        if (first_ == listed()) first_ = i;
        numbers_.push_back(unsigned(i + 1));
        ++alleles_;
    }
}

int64_t VcfAlts::numberLength(const char* number) const { return vcfNumberLength(number, listed()); }

bool VcfAlts::lengthFits(const char* number, size_t n) const { return vcfListLengthFits(number, n, listed()); }
