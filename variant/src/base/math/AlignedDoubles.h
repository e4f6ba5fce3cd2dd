// Owned, aligned arrays of doubles for large read-only tables.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct AlignedFree {
    void operator()(double* p) const { std::free(p); }
};
// 16-byte aligned doubles, owned.
using AlignedDoubles = std::unique_ptr<double[], AlignedFree>;

// n doubles, zeroed when asked; 2 MiB or more go on huge pages. Throws
// std::bad_alloc when the memory cannot be had.
AlignedDoubles allocAlignedDoubles(size_t n, bool zero);
