#include "base/math/AlignedDoubles.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

AlignedDoubles allocAlignedDoubles(size_t n, bool zero) {
    // Large tables on huge pages: first touch of 4 KiB pages costs more than
    // filling them.
    constexpr size_t kHuge = (size_t)2 << 20;
    size_t bytes = (n ? n : 1) * sizeof(double);
    const size_t align = bytes >= kHuge ? kHuge : 16;
    bytes = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, bytes);
    if (!p) throw std::bad_alloc();
    if (align == kHuge) (void)madvise(p, bytes, MADV_HUGEPAGE);
    if (zero) std::memset(p, 0, bytes);
    return AlignedDoubles(static_cast<double*>(p));
}
