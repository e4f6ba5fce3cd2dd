// Counts every global allocation made on the calling thread, for the tests
// that check a steady state allocates nothing. Replaces the global operator
// new, so include it from one source file of a test binary only.
#pragma once

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allocations = 0;
}

void* operator new(size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Inlined into a new-expression, free() here meets memory from the operator
// new above, which is malloc's: GCC's mismatch warning (at -O1) is a false one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
