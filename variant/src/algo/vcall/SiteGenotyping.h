// The pure steps of the haplotype callers' site genotyping: a site's alleles
// from the allele map, the read x allele likelihoods, the ALT limit, the
// genotype likelihoods, the shared-suffix trim and the haplotype of a
// breakend allele. The engine strings them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/vcall/genotype/GenotypeIndex.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/HaplotypeCallerEngine.h"

namespace sitegenotype {

using ::kClipEndMark;
using ::kClipStartMark;
using ::kIndelMark;

inline bool isNonRef(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }
// A breakend ALT: its text begins or ends with ".".
inline bool isBreakend(const Allele& a) {
    return a.length > 0 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

// What a site knows of its ALTs (held apart from them: the ALTs go to the
// calling base as plain alleles).
struct SiteAlleles {
    std::vector<int32_t> appended;       // per ALT: reference bases appended to it
    std::vector<std::vector<int>> haps;  // per allele, REF first: the haplotypes carrying it
    bool allSnp = true;
};

// Largest `ref` length among the records (among the given alleles only when
// givenMode); 0 without records.
int32_t siteRefLength(const std::vector<RegionVariant>& entries, bool givenMode);

// Bytes the rebuilt ALTs of a site with REF length v may need.
size_t rebuiltBytes(const std::vector<RegionVariant>& entries, int32_t v);

// The site's ALTs and haplotype lists from its records, which are rewritten
// in place: given alleles get ref = {ref, their length}; ALTs shorter than
// the site or of an indel are rebuilt into store from offset *used (the
// caller sizes store beforehand; pointers into it must stay valid), with
// the reference bases up to v appended. hapBits is scratch, numHaps wide.
// In gVCF mode "<NON_REF>" ends the ALTs, with an empty haplotype list.
void buildSiteAlleles(std::vector<RegionVariant>& entries, const char* ref, int32_t v, size_t numHaps,
                      bool givenMode, bool gvcf, std::vector<char>& store, size_t& used,
                      std::vector<uint8_t>& hapBits, std::vector<Allele>& alts, SiteAlleles& site);

// Reach of a clip's read over a site at p with REF length v: its projected
// span is [clip start - start offset, clip end + read length - end offset).
bool clipReachesSite(const ReadClip& clip, Locus p, int32_t v);
bool clipOverlapsRef(const ReadClip& clip, Locus p, int32_t v);

// Read x allele likelihoods (row per clip, REF then the ALTs) from the read x
// haplotype matrix (numHaps wide), and the allele scores: 0 for REF and
// "<NON_REF>", for an ALT the sum of its cells taken from the haplotypes.
void siteAlleleCells(const std::vector<ReadClip>& clips, const std::vector<double>& hapLikelihoods,
                     size_t numHaps, Locus p, int32_t v, const std::vector<Allele>& alts, const SiteAlleles& site,
                     std::vector<double>& cells,
                     std::vector<double>& scores);

// Which ALTs survive a limit of maxAlts (scores REF first); keep gets one
// entry per ALT.
void altLimit(int maxAlts, const std::vector<double>& scores, std::vector<uint8_t>& keep);
// Drops the ALTs the limit rejects from site, their cells' columns (rows of
// cells) and their scores.
void applyAltLimit(int maxAlts, std::vector<Allele>& alts, SiteAlleles& site, std::vector<double>& cells,
                   std::vector<double>& scores);

// One sample's genotype likelihoods from the cells (width alleles a row) of
// the given row numbers, normalised to the best genotype in steps of 0.1.
// Without any finite genotype every value is 0: the reads tell nothing.
void siteGenotypeLikelihoods(const std::vector<double>& cells, size_t width, const std::vector<size_t>& rows,
                             int ploidy, GenotypeIndex& walker, std::vector<double>& out);

// Removes the reference bases every kept ALT had appended (at most v - 1):
// the smallest appended count over the ALTs other than "<NON_REF>" (over
// those of non-zero length only when calledOnly); breakend ALTs keep their
// text. Returns the count.
int32_t trimSharedSuffix(Allele& ref, int32_t v, std::vector<Allele>& alts, const SiteAlleles& site,
                         bool calledOnly);

// The haplotype of allele a (REF 0) that the reads preferring it (by at
// least 0.2 over every other allele, REF a number) like best in sum: the
// first on ties, -1 when none scores above minus infinity.
int pickBreakendHaplotype(size_t a, size_t numAlleles, size_t numReads, size_t numHaps,
                          const std::vector<std::vector<int>>& alleleHaps, const std::vector<double>& hapLikelihoods,
                          const std::vector<double>& cells);
// The BNDHAP value of a breakend ALT carried by haplotype h: the haplotype
// bases around the breakend, "|", the haplotype's CIGAR.
std::string breakendHaplotypeText(const Allele& alt, const Haplotype& h);

// The positive NaN: a read the annotations leave out.
double positiveNaN();

}  // namespace sitegenotype
