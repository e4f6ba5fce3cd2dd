// Turning candidate paths into haplotypes with CIGARs against the region's
// reference haplotype. Candidates that do not reach both reference ends are
// judged against the soft-clipped parts of the reads and completed with
// reference flanks.
#pragma once

#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/ReadSequenceList.h"

class AssemblyResultSet;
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
