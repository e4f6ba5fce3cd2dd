// The strand-bias rules every caller family shares: which keys a VCF or a
// gVCF carries, and the site values (FS, SOR, the allele-specific forms and
// the raw per-allele table) from the summed forward/reverse tables.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/math/FisherTest.h"

class Annotator;
class VariantContext;
struct Allele;

// A VCF carries the tests (FS, SOR, AS_FS, AS_SOR), a gVCF the raw tables
// (SB, AS_SB_TABLE), whichever of the two the algo selected; SAC stays.
void rewriteStrandBiasKeys(std::set<std::string>& infoKeys, std::set<std::string>& formatKeys, bool gvcf);

// -10 log10 of the two-sided Fisher p-value of t (scaled to targetSize);
// 0 when that is not positive.
double phredScaledFisher(const int* targetSize, Table2x2 t);

// AS_FS and AS_SOR per alt of non-zero length, from the table of the
// reference's and that alt's forward/reverse cells of perAllele (two cells
// per allele, the reference first).
void writeAlleleSpecificStrandBias(const Annotator& a, VariantContext& vc, const std::vector<Allele>& alts,
                                   const int* targetSize, const std::vector<long long>& perAllele);

// The selected site keys: AS_FS/AS_SOR (VCF) or AS_SB_TABLE (gVCF), then FS
// from fsTable and SOR from allTable.
void writeStrandBiasSite(const Annotator& a, VariantContext& vc, const std::vector<Allele>& alts,
                         const int* targetSize, const Table2x2& fsTable, const Table2x2& allTable,
                         const std::vector<long long>& perAllele);
