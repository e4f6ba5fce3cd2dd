// A position on a contig: unsigned 32-bit, 0-based; ends are exclusive.
#pragma once

#include <cstdint>

typedef uint32_t Locus;

// The largest locus; as an interval end it means "to the end of the contig".
static const Locus LOCUS_MAX = 0xFFFFFFFFu;
