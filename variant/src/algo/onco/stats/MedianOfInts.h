// Median of integer annotation values (base quality, read position, fragment
// length, mapping quality): the middle value, or the mean of the middle two
// rounded half up. Long lists of small values are counted rather than
// sorted.
#pragma once

#include <cstddef>
#include <vector>

// The median; 0 for an empty vector. May sort the vector in place.
int medianOfInts(std::vector<int>& values);

// Whether medianOfInts counts values (more than 1000 of them, all in
// [0, 500000)) instead of sorting them.
bool medianOfIntsCounts(size_t count, int minValue, int maxValue);

// The two ways, for callers that know which one they want; both give the
// median of a non-empty vector. The counting form needs every value in
// [0, maxValue].
int medianOfIntsSorted(std::vector<int>& values);
int medianOfIntsCounted(const std::vector<int>& values, int maxValue);
