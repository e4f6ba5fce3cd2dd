// The open CRAM file: opening by path or over a stream, the file definition,
// the SAM header container, options, seeking, flushing and closing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/CramRecords.h"

struct bam1_t;

// Argument of an option: an int, a text, a range or a reference table.
struct cram_opt_arg {
    int i = 0;
    const char* s = nullptr;
    int32_t range[3] = {-2, 0, 0};
    const cram_ref_table* refs = nullptr;
};

cram_file_ptr cram_open(const char* path, const char* mode);
cram_file_ptr cram_open_handle(std::unique_ptr<IOHandle> stream, const char* path,
                               const char* mode);
int cram_read_file_definition(cram_file* fd);
// Whether a file open for reading ends with the end-of-file container of its
// version: 1 yes, 0 no (the file was cut, perhaps between containers), -1
// when that cannot be told without reading it all (a stream).
int cram_check_eof(cram_file* fd);
sam_header_ptr cram_read_header(cram_file* fd);
// Sets the file's header to a copy of h and writes definition and header.
int cram_write_header(cram_file* fd, sam_header* h);
int cram_option_apply(cram_file* fd, int code, const cram_opt_arg& arg);
int cram_seek(cram_file* fd, int64_t offset, int whence);
int cram_flush(cram_file* fd);
// Writes what is pending and the end-of-file container, closes the stream
// and releases the file: 0, or -1.
int cram_close(cram_file_ptr fd);
// Adds n to one of the six read counters.
void cram_count(cram_file* fd, int counter, int64_t n);
// The text of the file's error bits.
const char* cram_file_error_text(const cram_file* fd);
// Fills the reference table from the header's @SQ lines: 0, or -1.
int cram_refs_bind_header(cram_file* fd, sam_header* h);

// Fills b from 1-based positions (end inclusive): 0, or -1.
int cram_bam_construct(bam1_t* b, int name_len, const char* name, uint16_t flag, int32_t tid,
                       int32_t pos1, int32_t end1, uint8_t mapq, int n_cigar,
                       const uint32_t* cigar, int32_t mtid, int32_t mpos1, int32_t tlen,
                       int len, const char* seq, const uint8_t* qual, int extra);

// Bytes of the CRAM 3 end-of-file container.
extern const uint8_t kCramEofContainer[38];

// Fixed-size items carved from 1 MiB chunks, with a free list.
class cram_pool {
public:
    explicit cram_pool(size_t item_size);
    cram_pool(const cram_pool&) = delete;
    cram_pool& operator=(const cram_pool&) = delete;
    void* alloc();
    void release(void* item);
    size_t item_size() const { return size_; }

private:
    size_t size_;
    size_t used_ = 0;  // bytes used of the last chunk
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    void* free_ = nullptr;
};
std::unique_ptr<cram_pool> cram_pool_create(size_t item_size);
