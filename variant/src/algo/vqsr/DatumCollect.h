// Turning VCF records into training datums: the variant-type bits of a
// record, the extraction of one datum, the collection of a window's datums
// and the conversion of their Phred-scaled priors to log10 odds.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/Datum.h"
#include "readdata/vcf/VCFCache.h"

// Bits of the ALT alleles against REF: 1 SNP, 2 indel, 4 MNP (OR-ed); 0 when
// no allele differs from REF. altCount (when given) gets the number of pieces.
int variantTypeBits(const char* ref, const char* alt, int16_t* altCount);
// The same over a record's REF and ALT columns.
int variantTypeBits(const VCFCache::Event& record, int16_t* altCount);

// A FILTER value that lets a record through: "", "." or PASS in any case.
bool filterValueNeutral(const char* value, size_t len);

// What every datum of a run is extracted with; all pointers are borrowed
// from the algo and outlive the collection.
struct DatumExtractParams {
    int varType = 1;  // 1 SNP class, 2 indel class, 3 both
    const std::vector<std::string>* annotations = nullptr;
    const std::map<std::string, int>* contigs = nullptr;
    const std::set<std::string>* ignoredFilters = nullptr;
    int debug = 0;
};

// What a file's header declares of an annotation: its Number (empty when
// not declared) and whether its Type is Integer.
struct AnnotationDecl {
    std::string number;
    bool integer = false;
};

// Fills the datum from the record (typeBits and altCount already set); false
// when the record's FILTER is not acceptable. A QUAL that is neither "." nor
// a number throws a RuntimeError naming the record (not the file), as does an
// annotation that is no number, a negative count, a fraction in a count or
// in a field declared Integer, or a list of a length its header Number does
// not allow (decls[a], as the file declares annotation a).
bool extractDatum(const VCFCache::Event& record, VariantDatum& datum, const std::vector<std::string>* annotations,
                  const std::map<std::string, int>& contigs, const std::set<std::string>* ignored, int debug,
                  const std::vector<AnnotationDecl>* decls = nullptr);

// Appends a datum for every qualifying record that starts in [begin, end);
// decls as for extractDatum, those of the file the records come from.
void collectDatums(Locus begin, Locus end, const std::vector<const VCFCache::Event*>& records,
                   std::vector<VariantDatum>& datums, bool aggregate, const DatumExtractParams& params,
                   const std::vector<AnnotationDecl>* decls = nullptr);

// Phred-scaled prior to log10 odds.
double phredPriorToLog10Odds(double prior);
