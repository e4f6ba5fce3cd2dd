// CRC-32 with zlib's polynomial and conventions, as BGZF and CRAM use it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC of data continuing from crc (start with 0).
unsigned crc32Calc(unsigned crc, const void* data, size_t length);

// Receives data in pieces of any size and feeds the checksum in whole 64-byte
// blocks. Belongs to one thread.
class Crc32Accumulator {
public:
    Crc32Accumulator() { reset(); }

    void reset();
    void update(const void* data, size_t length);
    // CRC of everything added since the last reset; stored in *out when out is
    // not null. A later update continues from it.
    unsigned finish(unsigned* out = nullptr);

private:
    unsigned char buffer_[64];
    int staged_;
    uint32_t crc_;
};

// The two interchangeable routines behind crc32Calc; the process picks one at
// first use (env crc32_impl=intel selects the table-sliced one) and keeps it.
namespace crc32_routines {
using Routine = unsigned (*)(unsigned crc, const void* data, size_t length);

unsigned zlibRoutine(unsigned crc, const void* data, size_t length);
unsigned slicedRoutine(unsigned crc, const void* data, size_t length);

// The routine the value of crc32_impl (null when unset) selects.
Routine select(const char* implName);
}  // namespace crc32_routines
