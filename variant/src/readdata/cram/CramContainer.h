// Containers and slices: creation, reading of container headers and slices,
// and writing of containers whole, body only, or assembled from a body held
// in another stream.
#pragma once

#include <cstdint>

#include "readdata/cram/CramRecords.h"

cram_container_ptr cram_container_create(int records_per_slice, int slice_capacity);
// Reads the next container header; null at the end (fd->eof 1 after the
// end-of-file container, 2 without it) or on failure (error bits set). A
// quiet read prints nothing on failure: a probe at an offset that may start
// no container.
cram_container_ptr cram_read_container(cram_file* fd, bool quiet = false);
int cram_write_container_header(cram_file* fd, cram_container* c);
int cram_write_container(cram_file* fd, cram_container* c);
int cram_write_container_body(cram_file* fd, cram_container* c);
// skips: per slice a relative move of src before its data, or null.
int cram_write_container_from(cram_file* fd, cram_container* c, const int64_t* skips,
                              IOHandle* src);

cram_slice_ptr cram_slice_create(int32_t content_type, int record_capacity);
// Reads a slice header block and its blocks at the stream position.
cram_slice_ptr cram_read_slice(cram_file* fd);
// With keep_header: frees blocks and tables but keeps the header and its block.
void cram_slice_release(cram_slice* s, bool keep_header);
// Decodes a slice header block (decompressing it when needed): 0, or -1.
int cram_decode_slice_header(cram_file* fd, cram_block* b, cram_slice_header* h);
// The external block with a content id, or null.
cram_block* cram_slice_block_by_id(const cram_slice* s, int32_t id);
