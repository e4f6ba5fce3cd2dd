// Turning candidate paths into haplotypes with CIGARs against the region's
// reference haplotype. Candidates that do not reach both reference ends are
// judged against the soft-clipped parts of the reads and completed with
// reference flanks.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/haplotype/HaplotypeInfo.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

class AssemblyResultSet;
class Cigar;
struct GenomeLoc;
class Haplotype;

// Adds one haplotype per surviving candidate; may rewrite or empty the
// candidates' bases. k: k-mer size of the soft-clip hashes; danglingLen 0
// aligns dangling candidates locally and completes them with the reference.
void computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& infos,
                  AssemblyResultSet& result, const Haplotype& ref, int k, bool trimSoftClips, int danglingLen,
                  int minUniq, int debugFlags);

// Greedy chaining: each candidate aligned to the best of the reference and
// the haplotypes accepted before it. result must hold only the reference.
void computeCigarIterative(std::vector<HaplotypeInfo>& infos, AssemblyResultSet& assemblyResultSet,
                           const Haplotype& ref, int debugFlags);

// Rebuilds hap's CIGAR and span from a base-by-base comparison with ref.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap);

// Adds a haplotype over a copy of bases to result.
void addHaplotype(AssemblyResultSet& result, const std::string& bases, const GenomeLoc& loc, bool isRef, double score,
                  const Cigar& cigar);

// Aligns the alternatives to ref in one call and adds, over ref's span, each
// whose alignment covers all of ref (at least 30 bases) without an N element.
// dbg logs every addition with the graph's k-mer size k.
void addAlignedAlternatives(const Haplotype& ref, const std::vector<const HaplotypeInfo*>& alts,
                            AssemblyResultSet& result, int k, bool dbg);
