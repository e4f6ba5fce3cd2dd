// The two views of a cached VCF text record that model and filter code use:
// VariantGetter reads it into a VariantContext looked up by field name, with
// missing values dropped; fillVariantContext copies it verbatim so that it can
// be annotated and written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class VCFHeader;
class VariantContext;
class VcfAlts;

class VariantGetter {
public:
    // Clears and fills *record; allele texts point into the event's line or
    // the symbolic-allele table, so the event and the record must outlive
    // this getter.
    VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* record);
    // The same with only the site's alleles (VcfAlts::isAllele) in the
    // record: the any-other allele and "*" leave ALT with their values of
    // Number=A, R and G lists, and GT numbers follow (one of them "."), so
    // the record reads as if they were never listed. *alts is read from the
    // event and must outlive the getter.
    VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* record, VcfAlts* alts);

    VariantContext* record;
    // The event's ALT column when the record holds its alleles only.
    const VcfAlts* alts = nullptr;

private:
    void read(const VCFCache::Event* event, const VCFHeader* header);
};

// Copies the event into a record the caller has cleared: FILTER "PASS" becomes
// the empty set, INFO values and FORMAT values stay whole texts.
void fillVariantContext(const VCFCache::Event* event, VariantContext* record, const VCFHeader* header);

// Numeric fields of a VariantGetter's record, read whole (readdata/vcf/
// VcfNumber.h): "." is missing; a value that is no number, or one outside its
// type's range, throws InvalidArgument naming the field, the sample of a
// FORMAT value and the record's contig and 1-based position.
const std::vector<std::string>* infoValues(const VariantContext& record, const char* key);
const std::vector<std::string>* formatValues(const VariantContext& record, const std::string& sample,
                                             const char* key);
// Value number `index` of the INFO key; `missing` when the key, a value or
// that value is absent or ".".
double getInfoDouble(const VariantContext& record, const char* key, size_t index = 0, double missing = -999);
int getInfoInt(const VariantContext& record, const char* key, size_t index = 0, int missing = -999);
int64_t getInfoInt64(const VariantContext& record, const char* key, size_t index = 0, int64_t missing = -999);
// Value number `index` of a FORMAT key of a sample; `missing` when the sample,
// the key or that value is absent or ".".
int getFormatInt(const VariantContext& record, const std::string& sample, const char* key, size_t index,
                 int missing);
// The decimal integer at the start of a zero-terminated text, up to the next
// '/', '|' or ',' (one allele of a GT), checked like the getters' values
// ("INFO" or "FORMAT" as kind; "." is refused: the caller reads it); *end is
// set at its separator.
int parseIntAt(const VariantContext& record, const std::string& sample, const char* kind, const char* key,
               const char* text, const char** end);
