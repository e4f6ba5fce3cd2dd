/*
 * Prints the span with a 1-based start: start 99 and stop 200 give "contig:100-200".
 */
#include "algo/assembler/haplotype/GenomeLoc.h"

#include <cassert>
#include <cstdio>

std::string GenomeLoc::toString() const {
    assert(contigName);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%lld-%d", contigName, static_cast<long long>(start) + 1, stop);
    return buf;
}
