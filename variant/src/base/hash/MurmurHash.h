// MurmurHash2, 64-bit variant 64A (little-endian reads of the input).
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t murmurHash64A(const void* data, size_t len, uint64_t seed);
