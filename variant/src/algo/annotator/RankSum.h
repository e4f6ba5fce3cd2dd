// Rank-sum comparison of the reads supporting the alternates with those
// supporting the reference.
#pragma once

#include <vector>

// Wilcoxon rank-sum z-score of list1 against list2 (values grouped by value
// in ascending order); NaN when a list is empty.
double rankSumZScore(int alternative, const std::vector<int>& list1, const std::vector<int>& list2);
