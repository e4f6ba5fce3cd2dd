// Counts every global allocation made on the calling thread, for the tests
// that check a steady state allocates nothing. Replaces every form of the
// global operator new and delete (plain, array, nothrow, aligned), so that
// whatever a replaced delete frees came from a replaced new; include it from
// one source file of a test binary only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocations = 0;

void* countedAlloc(std::size_t n) noexcept {
    ++t_allocations;
    return std::malloc(n ? n : 1);
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t al) noexcept {
    ++t_allocations;
    std::size_t align = static_cast<std::size_t>(al);
    if (align < sizeof(void*)) align = sizeof(void*);
    void* p = nullptr;
    return posix_memalign(&p, align, n ? n : 1) == 0 ? p : nullptr;
}

void* orThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return orThrow(countedAlloc(n)); }
void* operator new[](std::size_t n) { return orThrow(countedAlloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t al) { return orThrow(countedAlignedAlloc(n, al)); }
void* operator new[](std::size_t n, std::align_val_t al) { return orThrow(countedAlignedAlloc(n, al)); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return countedAlignedAlloc(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return countedAlignedAlloc(n, al);
}

// Inlined into a new-expression, free() here meets memory from the operator
// new above, which is malloc's: GCC's mismatch warning (at -O1) is a false one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
