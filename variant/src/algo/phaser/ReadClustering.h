// Groups reads by the alleles they show at the sites of a window: greedy
// farthest-read seeding of centres, majority-vote refinement, and a final
// removal of small clusters. Codes: 0 reference, k the k-th alternate, -1 no
// usable base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace PHASER {

typedef std::vector<int32_t> AlleleVector;

// Sites where both codes are known and differ.
int alleleDistance(const AlleleVector& a, const AlleleVector& b);
// The nearest centre's index, -1 on a tie or with no centres; dist gets the
// best distance (0 with no centres).
int nearestCenter(const AlleleVector& read, const std::vector<AlleleVector>& centers, int& dist);
void assignReads(const std::vector<AlleleVector>& reads, const std::vector<AlleleVector>& centers,
                 std::vector<int32_t>& assign, std::vector<int32_t>& dist);
// Each centre becomes the majority code of its reads per site (lowest code
// on ties, 0 where none of its reads is known).
void updateCenters(const std::vector<AlleleVector>& reads, const std::vector<int32_t>& assign,
                   std::vector<AlleleVector>& centers);
void clusterReads(int maxCenters, int maxIter, const std::vector<AlleleVector>& reads,
                  std::vector<AlleleVector>& centers, std::vector<int32_t>& assign, std::vector<int32_t>& dist);

// Consecutive site index ranges [a, b): a window takes the sites up to
// span bases past its first one.
std::vector<std::pair<size_t, size_t>> cutWindows(const std::vector<uint32_t>& loci, uint32_t span);
// Window status: 3 poor (too many centres or too many reads far from their
// centre), 2 a single local haplotype, else 0.
uint8_t windowStatus(size_t nCenters, int poorReads, size_t nReads);

}  // namespace PHASER
