// Reading records out of an open CRAM file: containers and slices in file
// order or within the file's range, seeking to one slice of one container
// (CRAM virtual offsets: container offset << 16 | slice number), the index
// lookup behind a range, and the clone used by parallel readers.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramRecords.h"

struct bam1_t;
struct cram_index_node;

// A container being read: its compression header and its decoded slice.
struct cram_read_pos {
    cram_container_ptr ctr;
    cram_compression_header_ptr hdr;
    cram_slice_ptr slice;
    cram_decoded_slice dec;
    int slice_no = -1;      // the decoded slice, 0-based
    int next_landmark = 0;  // slices read so far
    int next_rec = 0;

    int remaining() const { return slice ? (int)dec.recs.size() - next_rec : 0; }
    void clear_slice() {
        slice.reset();
        dec.recs.clear();
        slice_no = -1;
        next_rec = 0;
    }
    void clear() {
        clear_slice();
        hdr.reset();
        ctr.reset();
        next_landmark = 0;
    }
};

// What a range scan needs to know of a container without reading it again.
struct cram_container_summary {
    int32_t ref_id = 0, start = 0, end = 0;
    int64_t total = 0;  // header and body bytes
    int32_t length = 0;
};

cram_container_summary cram_container_summarize(const cram_container& c);
// Stores s as the summary of the container at offset coff, for range scans.
void cram_container_cache_put(cram_file* fd, int64_t coff, const cram_container_summary& s);

class cram_reader {
public:
    explicit cram_reader(cram_file* fd) : fd_(fd) {}
    cram_reader(const cram_reader&) = delete;
    cram_reader& operator=(const cram_reader&) = delete;

    // 1: a record in b; 0 at the end (of the file or the range); -1 on failure.
    int next(bam1_t* b);
    // Forgets every container read, for after a plain stream seek.
    void reset();
    int64_t virtual_tell();
    // Positions on the first record of a slice of the container at coff: 0,
    // or -1 (error bits or a message tell why).
    int seek_to_slice(int64_t coff, int slice);
    // Leaves the reader on the first record without a reference: 0, or -1.
    int skip_to_unmapped();
    // Seeks through the index to where the file's range starts: 0, or -1.
    int seek_to_range();
    void cache_put(int64_t coff, const cram_container_summary& s) { cache_[coff] = s; }

private:
    int next_slice();
    int next_container();
    // Reads the container at *at into cur_ when the range wants it (1);
    // otherwise 0 with *status -1 (skipped, *at moved past it), 1 (past the
    // range) or 0 (end of the stream or failure).
    int container_in_range(int64_t* at, int* status);
    int read_container_at(int64_t at, cram_read_pos* into);
    int load_slice(int s);
    void drop_current();
    // -1 skipped, 0 wanted, 1 past the range.
    int classify(const cram_container_summary& c) const;
    // A one-slice multi-reference container read within a range whose records
    // share one reference becomes a single-reference one, and is cached so.
    void learn_reference();

    cram_file* fd_;
    cram_read_pos cur_, kept_;
    std::unordered_map<int64_t, cram_container_summary> cache_;
};

// The file's reader, made on first use.
cram_reader* cram_file_reader(cram_file* fd);
int cram_file_get_bam(cram_file* fd, bam1_t* b);
int64_t cram_file_virtual_tell(cram_file* fd);
int cram_file_seek_virtual(cram_file* fd, uint64_t voffset);
// Range over 0-based [begin, end); reference -1 means none. No seek.
int cram_file_set_range(cram_file* fd, int tid, int64_t begin, int64_t end);
int cram_file_skip_to_unmapped(cram_file* fd);
// Installs index roots (borrowed; they must outlive the file).
void cram_file_set_index(cram_file* fd, const std::vector<cram_index_node>* index);
// A reading file over a duplicate of fd's stream, sharing its options,
// index and counters target; null on failure.
cram_file_ptr cram_file_clone(cram_file* fd, const char* path);
