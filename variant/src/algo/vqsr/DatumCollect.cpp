/*
 * Turns the VCF records of a window into training datums. collectDatums classes each record by its
 * alleles, drops those outside the window or of an unwanted class, and has extractDatum fill in
 * the rest. typeBits and altCount must be set before extractDatum runs, because its SNP test and
 * list-length check read them. A record with an unaccepted FILTER is skipped quietly, while a
 * damaged number ends the run of the loop with a RuntimeError. The allele parsers are thread_local
 * scratch, so threads can collect side by side.
 */
#include "algo/vqsr/DatumCollect.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// Classes each allele by length against REF. REF "A" with ALT "G,AT" gives 1 | 2 = 3; REF "AC"
// with ALT "AT" gives 4, even though a single base differs.
int typeBitsOf(const char* ref, const VcfAlts& alts, int16_t* altCount) {
    const size_t refLen = strlen(ref);
    int bits = 0;
    for (size_t i = 0; i < alts.listed(); ++i) {
        // Neither "*" nor the any-other allele is a variant of the site.
        if (!alts.isAllele(i)) continue;
        const std::string_view a = alts.text(i);
        // An allele that spells REF again adds no bit. A record with nothing else ends at 0, and
        // collectDatums drops it.
        if (a.empty() || (a.size() == refLen && strncmp(a.data(), ref, refLen) == 0)) continue;
        if (a.size() != refLen)
            bits |= 2;
        else if (refLen == 1)
            bits |= 1;
        else
            bits |= 4;
    }
    // The entries Number=A lists give values for.
    if (altCount) *altCount = int16_t(alts.listed());
    return bits;
}

}  // namespace

int variantTypeBits(const char* ref, const char* alt, int16_t* altCount) {
    thread_local VcfAlts alts;
    alts.read(alt);
    return typeBitsOf(ref, alts, altCount);
}

int variantTypeBits(const VCFCache::Event& record, int16_t* altCount) {
    thread_local VcfAlts alts;
    alts.read(record);
    return typeBitsOf(record.column(VCFCache::Event::REF), alts, altCount);
}

bool filterValueNeutral(const char* value, size_t len) {
    return len == 0 || (len == 1 && value[0] == '.') || (len == 4 && strncasecmp(value, "PASS", 4) == 0);
}

namespace {

bool acceptedFilter(const char* token, size_t len, const std::set<std::string>& ignored) {
    return filterValueNeutral(token, len) || ignored.count(std::string(token, len)) > 0;
}

}  // namespace

bool extractDatum(const VCFCache::Event& record, VariantDatum& datum, const std::vector<std::string>* annotations,
                  const std::map<std::string, int>& contigs, const std::set<std::string>* ignored, int debug,
                  const std::vector<AnnotationDecl>* decls) {
    const char* ref = record.column(VCFCache::Event::REF);
    thread_local VcfAlts alts;
    alts.read(record);
    // Stays 0-based as in the record; the error messages add 1 to name the VCF position.
    datum.pos = int32_t(record.pos);
    datum.refLen = int32_t(strlen(ref));
    auto c = contigs.find(record.chrom());
    // A chromosome that is not in the map is no error here; the datum carries -1.
    datum.contig = c == contigs.end() ? -1 : c->second;
    // Two SNP alleles also give typeBits 1, so the allele count is tested too. At such a site both
    // snp and ti stay false.
    datum.snp = datum.typeBits == 1 && alts.alleles() == 1;
    if (datum.snp) {
        // Character codes tell a transition: A and G differ by 6, C and T by 17, while the other
        // base pairs differ by 2, 4, 13 or 19.
        const int diff = std::abs(int(alts.text(alts.firstAllele())[0]) - int(ref[0]));
        datum.ti = diff == 6 || diff == 17;
    }
    // "." (no quality) keeps the default.
    const char* qual = record.column(VCFCache::Event::QUAL);
    const VcfNumber got = readVcfDouble(qual, &datum.qual);
    if (got != VcfNumber::Ok && got != VcfNumber::Missing)
        throw RuntimeError("the record at " + std::string(record.chrom()) + ":" + std::to_string(record.pos + 1) +
                           " has the QUAL \"" + qual + "\", which is not a number");

    // A null set switches the FILTER test off altogether.
    if (ignored) {
        const char* f = record.column(VCFCache::Event::FILTER);
        for (;;) {
            const char* semi = strchr(f, ';');
            const size_t len = semi ? size_t(semi - f) : strlen(f);
            // One unaccepted name is enough to refuse: with q10 ignored, "q10;PASS" goes on and
            // "q10;SB" returns false. The datum is already partly filled by then, so the caller
            // must discard it.
            if (!acceptedFilter(f, len, *ignored)) return false;
            if (!semi) break;
            f = semi + 1;
        }
    }

    if (annotations) {
        // The last INFO entry of each annotation's key wins.
        thread_local std::vector<std::pair<const char*, size_t>> found;
        // The slots point into the record's own INFO text. They must be reset on each call, since
        // the vector outlives it and would otherwise keep pointers of an earlier record.
        found.assign(annotations->size(), {nullptr, 0});
        const char* item = record.infoColumn();
        for (;;) {
            const char* semi = strchr(item, ';');
            const size_t len = semi ? size_t(semi - item) : strlen(item);
            const char* eq = static_cast<const char*>(memchr(item, '=', len));
            const size_t keyLen = eq ? size_t(eq - item) : len;
            for (size_t a = 0; a < annotations->size(); ++a) {
                const std::string& name = (*annotations)[a];
                // Lengths are compared first, so that the name "MQ" does not match an item
                // "MQRankSum=1".
                if (name.size() == keyLen && strncmp(name.data(), item, keyLen) == 0)
                    // A flag (no "=") holds no value: missing.
                    found[a] = eq ? std::make_pair(eq + 1, len - keyLen - 1)
                                      : std::pair<const char*, size_t>(nullptr, 0);
            }
            if (!semi) break;
            item = semi + 1;
        }
        for (size_t a = 0; a < annotations->size(); ++a) {
            double v = NAN;
            if (found[a].first) {
                // A list value counts by its first item; every item is a
                // number or "." (missing), read whole: "DP=5," or "DP=x" is
                // a damaged record, not a missing value.
                const std::string text(found[a].first, found[a].second);
                const std::string& key = (*annotations)[a];
                // Without a declaration the Integer and list-length checks that depend on it are
                // left out; each item must still be a number or ".".
                const AnnotationDecl* decl = decls && a < decls->size() ? &(*decls)[a] : nullptr;
                const bool integer = decl && decl->integer;
                size_t at = 0, items = 0;
                for (bool first = true;; first = false) {
                    const size_t comma = text.find(',', at);
                    // After a trailing comma, at equals the text's size and substr gives an empty
                    // item, so "5," is read as the two items "5" and "".
                    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
                    ++items;
                    double parsed = 0;
                    const VcfNumber r = readVcfFieldDouble(key, item.c_str(), &parsed, integer);
                    // A count's or an Integer's own words: below 0, or not a
                    // whole number.
                    if (r != VcfNumber::Ok && r != VcfNumber::Missing && (integer || vcfFieldIsCount(key)))
                        throw RuntimeError(vcfNumberMessage(r, "INFO", key, item, "", record.chrom(),
                                                            int64_t(record.pos) + 1));
                    if (r != VcfNumber::Ok && r != VcfNumber::Missing)
                        throw RuntimeError("the record at " + std::string(record.chrom()) + ":" +
                                           std::to_string(record.pos + 1) + " has the INFO " + key + " \"" + text +
                                           "\", which is not a number");
                    // Later items never stand in for the first: ".,3" leaves v NaN, that is,
                    // missing.
                    if (first && r == VcfNumber::Ok) v = parsed;
                    if (comma == std::string::npos) break;
                    at = comma + 1;
                }
                // "DP=5,6" where Number=1: a damaged record, not its first value.
                const char* number = decl && !decl->number.empty() ? decl->number.c_str() : nullptr;
                // A lone "." passes under any Number. altCount counts listed ALT entries, "*"
                // included, so it is larger than the count of real alleles at some sites.
                if (number && !(items == 1 && text == ".") && !vcfListLengthFits(number, items, size_t(datum.altCount)))
                    throw RuntimeError(vcfListLengthMessage("INFO", key, text, "", record.chrom(),
                                                            int64_t(record.pos) + 1, number, items,
                                                            size_t(datum.altCount)));
                if (debug >= 10 && std::isnan(v))
                    fprintf(stderr, "Missing %s=%s\n", (*annotations)[a].c_str(), text.c_str());
            }
            // Pushed even when missing, to keep values parallel to the annotations. The datum must
            // arrive with values empty.
            datum.values.push_back(v);
        }
    }
    return true;
}

void collectDatums(Locus begin, Locus end, const std::vector<const VCFCache::Event*>& records,
                   std::vector<VariantDatum>& datums, bool aggregate, const DatumExtractParams& params,
                   const std::vector<AnnotationDecl>* decls) {
    for (const VCFCache::Event* r : records) {
        // Only the start decides, so a record reaching across a border is collected by one of two
        // adjoining windows, not both.
        if (r->pos < begin || r->pos >= end) continue;
        VariantDatum d;
        d.aggre = aggregate;
        d.typeBits = int16_t(
            variantTypeBits(*r, &d.altCount));
        if (d.typeBits == 0) continue;
        // The indel bit wins: a site with a SNP and an indel (3) is of class 2, and a pure MNP (4)
        // falls into class 1.
        const int cls = (d.typeBits & 2) ? 2 : 1;
        if ((params.varType & cls) == 0) continue;
        if (!extractDatum(*r, d, params.annotations, *params.contigs, params.ignoredFilters, params.debug, decls))
            continue;
        datums.push_back(std::move(d));
    }
}

// The prior is a Phred-scaled error e. The default 2.0 gives e = 0.631 and log10(0.369) -
// log10(0.631) = -0.233; a prior of 10 gives 0.954.
double phredPriorToLog10Odds(double prior) {
    const double e = std::pow(10.0, -prior / 10);
    return std::log10(1 - e) - std::log10(1 - (1 - e));
}
