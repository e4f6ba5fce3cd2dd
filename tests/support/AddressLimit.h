// A cap on the address space of the calling process, for death-test children
// that load corrupt files: a reader that allocates whatever a corrupt length
// claims then dies of std::bad_alloc instead of passing slowly.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace testutil {

// Sanitizer builds reserve terabytes of address space up front; no cap fits
// there, so they run without one.
constexpr bool kSanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Allows `extra` bytes beyond the address space in use now; false when not
// set (sanitizer build, or the limit call failed).
inline bool limitAddressSpace(size_t extra) {
    if (kSanitizerBuild) return false;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return false;
    unsigned long pages = 0;
    const bool ok = fscanf(f, "%lu", &pages) == 1;
    fclose(f);
    if (!ok) return false;
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(extra);
    struct rlimit r = {cap, cap};
    return setrlimit(RLIMIT_AS, &r) == 0;
}

}  // namespace testutil
