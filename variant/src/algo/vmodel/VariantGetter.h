// The two views of a cached VCF text record that model and filter code use:
// VariantGetter reads it into a VariantContext looked up by field name, with
// missing values dropped; fillVariantContext copies it verbatim so that it can
// be annotated and written back.
#pragma once

#include "readdata/vcf/VCFCache.h"

class VCFHeader;
class VariantContext;

class VariantGetter {
public:
    // Clears and fills *record; allele texts point into the event's line or
    // the symbolic-allele table, so the event and the record must outlive
    // this getter.
    VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* record);

    VariantContext* record;
};

// Copies the event into a record the caller has cleared: FILTER "PASS" becomes
// the empty set, INFO values and FORMAT values stay whole texts.
void fillVariantContext(const VCFCache::Event* event, VariantContext* record, const VCFHeader* header);
