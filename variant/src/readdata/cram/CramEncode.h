// Writing records into CRAM: containers filled with record copies, their
// reference window, record and tag encoding into slices, codec choice from
// value statistics, block compression, slice and compression headers, and
// the index entries of an encoded container.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/cram/CramRecords.h"

struct bam1_t;

// One CRAI line: a reference range of one slice.
struct CramIndexEntry {
    int32_t ref_id = -1;
    int32_t start = 0;  // 0-based
    int32_t span = 0;
    int64_t container_offset = 0;
    int32_t slice_offset = 0;  // from the end of the container header
    int32_t slice_size = 0;
};

// Copies b into the file's current container, starting slices and (when the
// library's own rules end it) encoding and writing containers: 0, or -1.
int cram_put_bam(cram_file* fd, const bam1_t* b);
// Records the current container holds, and how many it may hold.
int cram_container_records(const cram_container* c);
int cram_container_capacity(const cram_container* c);
// Bytes of one statistics table, as the memory estimate counts it.
constexpr size_t CRAM_STATS_TABLE_BYTES = 4112;
// Estimated bytes a container holds: its structures, block capacities,
// arrays, statistics tables and trial records, and those of its slices.
size_t cram_container_memory(const cram_container* c);

// Computes and fetches the reference window of the run of records starting
// at record first; with reload 0 an existing window stays. 0, or -1.
int cram_container_fetch_ref(cram_file* fd, cram_container* c, int first, int reload);
// Encodes a filled container (window fetched anew): 0, or -1 with a message.
int cram_container_encode(cram_file* fd, cram_container* c);
// Encodes and writes the file's current container whole, if any: 0, or -1.
// With the file's caller_flushes set the container is only detached into
// ended_ctr, for the caller to encode and write.
int cram_flush_container(cram_file* fd);

// Copies the file's learnt block-compression trials into the container, so
// that it can be encoded away from the file (a container starts fresh).
void cram_container_save_metrics(cram_file* fd, cram_container* c);
// Copies an encoded container's trials back into the file: 0; or -1 without
// copying when the container learnt too little (at most one slice, not cut
// by a base limit (full 0) and fewer records than half a slice may hold) or
// its quality series is still in a trial phase.
int cram_container_restore_metrics(cram_file* fd, cram_container* c, int full);

// Gives a kept (shard) container the record counters of its place in the
// file (from fd's running count, which advances), re-encodes its slice
// headers and recomputes its landmarks and length: 0, or -1.
int cram_container_restamp(cram_file* fd, cram_container* c);

// Appends the index entries of an encoded container about to be written at
// offset: one per slice, or one per run of a reference in a multi-reference
// slice.
void cram_container_index_entries(const cram_container* c, int64_t offset, std::vector<CramIndexEntry>* out);

// Appends every data container of in (positioned at its first container)
// to out without decoding records: container headers and slice header blocks
// are rewritten so that record counters continue out's count, blocks are
// copied byte for byte. With index, the copied slices' entries are appended
// (a multi-reference slice is decoded for one entry per reference).
// 0, or -1 (out then holds the containers written so far).
int cram_merge_file(cram_file* out, cram_file* in, std::vector<CramIndexEntry>* index);

// Compresses a block with the methods in the mask (bit n for internal
// method n) at level, keeping it raw when nothing is smaller. With trials,
// only trial phases try every method; between them the learnt winner is
// used alone, and methods that keep losing leave the set. The block is
// sealed (header and CRC32) on every path. 0, or -1.
int cram_block_compress(cram_file* fd, const cram_slice* s, cram_block* b, cram_method_trials* trials,
                        uint32_t methods, int level);
