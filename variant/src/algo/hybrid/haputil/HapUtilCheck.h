// Internal invariants of the haplotype utilities: a violation cannot follow
// from input, and ends the process in every build.
#pragma once

#include <cstdio>
#include <cstdlib>

#define HAP_CHECK(cond, text)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "HapUtil: assertion failed: %s (%s:%d)\n", text, __FILE_NAME__, __LINE__); \
            abort();                                                                          \
        }                                                                                     \
    } while (0)
