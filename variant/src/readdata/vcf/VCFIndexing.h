// Index a position-sorted VCF file written by other means: in place (the
// index files land next to it; ".gz" must then be BGZF) or as a copy,
// BGZF-compressed when the copy's name ends in ".gz". The order is checked.
#pragma once

class thread_coop;

// tool: prefix of every message; pool (may be null) compresses a BGZF copy.
// output null: index in place. Throws on failure.
void indexVcfFile(const char* tool, thread_coop* pool, const char* input, const char* output);
