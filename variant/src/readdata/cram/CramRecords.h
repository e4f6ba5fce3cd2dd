// The records of the CRAM library: the open file, its blocks, containers and
// slices. Procedural: plain records, status 0 / -1 (or null), the reason of a
// failure as error bits on the cram_file. One thread uses a cram_file and
// everything it owns at a time.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class IOHandle;
class cram_reader;
struct cram_index_node;
struct sam_header;
struct RefHandle;

// Block content types.
enum cram_content_type : int32_t {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,
    EXTERNAL = 4,
    CORE = 5,
};

// Error bits of cram_file::error_flags.
enum : int32_t {
    CRAM_ERR_LIB = 0x01,
    CRAM_ERR_HEADER = 0x02,
    CRAM_ERR_IO = 0x04,
    CRAM_ERR_USAGE = 0x08,
    CRAM_ERR_MEMORY = 0x10,
    CRAM_ERR_REFERENCE = 0x20,
    CRAM_ERR_OTHER = 0x40,
};

// Option codes of cram_option_apply.
enum cram_option : int {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSE = 2,
    CRAM_OPT_READS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_SHARED_REF = 13,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_REQUIRED_FIELDS = 18,
    CRAM_OPT_STORE_MD = 20,
    CRAM_OPT_STORE_NM = 21,
    CRAM_OPT_USE_TOK = 22,
    CRAM_OPT_USE_FQZ = 23,
    CRAM_OPT_USE_ARITH = 24,
    CRAM_OPT_BASES_PER_SLICE = 25,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};

// Per-data-series slots (and the count of method trial records).
constexpr int CRAM_DS_SLOTS = 47;
constexpr int CRAM_EOF_START = 4542278;  // "EOF" in the end container's start

// One block in memory. data.size() is the capacity; byte the bytes in use.
struct cram_block {
    int32_t method = 0;          // standard method once sealed or read; internal while built
    int32_t orig_method = 0;     // method as read (refined for methods 5 and 6)
    int32_t content_type = 0;
    int32_t content_id = 0;
    int32_t comp_size = 0;
    int32_t uncomp_size = 0;
    uint32_t crc32 = 0;
    int32_t idx = 0;             // read cursor of external data
    std::vector<uint8_t> data;
    size_t byte = 0;             // write position
    int32_t bit = 7;
    uint8_t header[17] = {};
    int32_t header_len = 0;      // 0: not yet encoded

    const uint8_t* bytes() const { return data.empty() ? nullptr : data.data(); }
    // Bytes stored in the file for this block.
    int32_t stored_size() const { return method == 0 ? uncomp_size : comp_size; }
};
using cram_block_ptr = std::unique_ptr<cram_block>;

struct cram_file_definition {
    char magic[4] = {'C', 'R', 'A', 'M'};
    uint8_t major = 0;
    uint8_t minor = 0;
    char file_id[20] = {};
};

// The decoded slice header.
struct cram_slice_header {
    int32_t content_type = MAPPED_SLICE;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int32_t num_records = 0;
    int64_t record_counter = 0;
    int32_t num_blocks = 0;
    std::vector<int32_t> block_content_ids;
    int32_t ref_base_id = -1;
    uint8_t md5[16] = {};
};

struct cram_slice {
    cram_slice_header hdr;
    cram_block_ptr hdr_block;
    std::vector<cram_block_ptr> block;
    // External blocks by content id: ids below 256 at their own index, others
    // at 256 + id % 251; a later block overwrites an earlier one.
    cram_block* block_by_id[512] = {};
    // Working blocks (content ids 0, 12, 11, 1, 13, 14).
    cram_block_ptr name_blk, seqs_blk, qual_blk, base_blk, soft_blk, aux_blk;
    int32_t last_apos = 0;
    int32_t max_rec = 0;
    int64_t hdr_size = 0;   // bytes of the header block as stored
    int64_t data_size = 0;  // bytes of the data blocks as stored
    // Per record quality length and flags, for the quality coder (encoder).
    std::vector<uint32_t> qual_len, qual_flags;
};
using cram_slice_ptr = std::unique_ptr<cram_slice>;

// What the writer learns about one data series' (or tag's) blocks: trial
// phases of every allowed compression method, then the winner alone.
struct cram_method_trials {
    int32_t trials_left = 1;
    int32_t next_trial = 50;
    int32_t consistency = 0;
    int32_t sizes[32] = {};
    int32_t avg_in = 0, avg_delta = 0;
    int32_t method = 0;
    uint32_t set = 0;
    int32_t strategy = 0;
    int32_t fails[32] = {};
    double excess[32] = {};
};

// The encoder's working state of a container being written.
struct cram_enc_state;
struct cram_enc_state_deleter {
    void operator()(cram_enc_state* e) const;
};

struct cram_container {
    int32_t length = 0;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int64_t record_counter = 0;
    int64_t num_bases = 0;
    int32_t num_records = 0;
    int32_t num_blocks = 0;
    std::vector<int32_t> landmark;
    int64_t offset = 0;       // file position of the container's first byte
    int32_t header_size = 0;  // bytes of the container header with its CRC32
    uint32_t crc32 = 0;
    cram_block_ptr comp_hdr_block;
    int64_t comp_hdr_size = 0;  // bytes the compression header block took when written
    std::vector<cram_slice_ptr> slices;
    int32_t max_slice = 0;
    int32_t curr_slice = 0;
    int32_t max_rec = 0;
    int32_t curr_rec = 0;
    cram_slice* slice = nullptr;  // current slice (one of slices)
    int32_t multi_seq = 0;
    int32_t curr_ref = -2;
    int32_t pos_sorted = 1;
    std::unique_ptr<cram_enc_state, cram_enc_state_deleter> enc;  // writing only
};
using cram_container_ptr = std::unique_ptr<cram_container>;

// One decoded read; positions are 1-based.
struct cram_record {
    int32_t ref_id = -1;
    int32_t bam_flags = 0;
    int32_t cram_flags = 0;  // 1 qualities as array, 2 mate stored, 4 mate later in slice, 8 no sequence
    int32_t len = 0;
    int32_t align_start = 0;
    int32_t read_group = -1;
    int32_t name_offset = 0, name_len = 0;
    int32_t mate_line = -1;
    int32_t mate_ref_id = -1, mate_pos = 0;
    int32_t template_len = INT32_MIN;
    int32_t tag_count = 0, aux_offset = 0, aux_size = 0;
    int32_t seq_offset = 0, qual_offset = 0;
    int32_t cigar_offset = 0, cigar_count = 0;
    int32_t align_end = 0;
    int32_t map_qual = 0;
    int32_t feature_offset = 0, feature_count = 0;
    int32_t mate_flags = 0;  // 1 mate reverse, 2 mate unmapped
    int32_t tag_line = 0;    // writing: the record's tag dictionary line
};

// One read feature: 1-based position in the read, its code and payload.
struct cram_feature {
    int32_t pos = 0;
    int32_t code = 0;
    int32_t a = 0, b = 0;  // 'B': base and quality; 'Q': quality
};

// One entry of the reference table: an @SQ line's name and length.
struct cram_ref_entry {
    std::string name;
    int64_t length = 0;
};

struct cram_ref_table {
    RefHandle* handle = nullptr;  // the reference provider; borrowed
    std::vector<cram_ref_entry> entries;
};

struct sam_header_deleter {
    void operator()(sam_header* h) const;
};
using sam_header_ptr = std::unique_ptr<sam_header, sam_header_deleter>;

// Six read counters of a reader; a clone adds its own into its parent's.
enum cram_counter { CRAM_CNT_READS = 0, CRAM_CNT_SKIPPED, CRAM_CNT_DROPPED,
                    CRAM_CNT_CONTAINERS, CRAM_CNT_SLICES, CRAM_CNT_REWINDS, CRAM_CNT_COUNT };

struct cram_file {
    cram_file();
    cram_file(const cram_file&) = delete;
    cram_file& operator=(const cram_file&) = delete;
    ~cram_file();

    std::unique_ptr<IOHandle> stream;
    int32_t mode = 'r';
    int32_t version = 3 << 8;
    int32_t level = 5;
    cram_file_definition file_def;
    bool file_def_written = false;
    sam_header_ptr header;
    std::string file_name;
    std::string prefix;
    int64_t first_container = 0;
    // End of the container being read (0: none); blocks may not run past it.
    int64_t container_end = 0;
    std::atomic<int32_t> error_flags{0};  // set by encoding threads too
    int32_t sys_errno = 0;
    int64_t record_counter = 0;
    int32_t eof = 1;
    int32_t last_was_eof_container = 0;
    int32_t stop = 0;
    cram_container_ptr ctr;
    // Writing: with caller_flushes a container the library ends is left in
    // ended_ctr for the caller instead of being encoded and written.
    int32_t caller_flushes = 0;
    cram_container_ptr ended_ctr;
    // Writing failed or was abandoned: the close writes nothing more (no
    // end-of-file container that would make the output look complete).
    int32_t unfinished = 0;

    cram_ref_table ref_table;
    // The cached whole-reference fetch: bases, their reference id (-2 none)
    // and the length the provider reported. The text belongs to the provider.
    const char* ref = nullptr;
    int32_t ref_id = -2;
    int64_t ref_len = 0;

    // Lookup tables for the record coders.
    uint8_t base_code_acgt[256] = {};
    uint8_t base_code_acgtn[256] = {};
    uint32_t bf_to_sam_flags[4096] = {};
    uint32_t sam_to_bf_flags[4096] = {};
    uint8_t sub_matrix[32][32] = {};

    // Options.
    int32_t decode_md = 1;
    int32_t verbose = 0;
    int32_t reads_per_slice = 10000;
    int32_t bases_per_slice = 5000000;
    int32_t slices_per_container = 1;
    int32_t embed_ref = 0;
    int32_t no_ref = 0;
    int32_t ignore_md5 = 0;
    int32_t use_bzip2 = 0;
    int32_t use_rans = 1;
    int32_t use_lzma = 0;
    int32_t use_fqz = 0;
    int32_t use_tok = 0;
    int32_t use_arith = 0;
    int32_t shared_ref = 0;
    int32_t required_fields = 0x7fffffff;
    int32_t store_md = 0;
    int32_t store_nm = 0;
    int32_t multi_seq_per_slice = -1;
    int32_t last_slice_records = 0;  // writing: records of the slice before the current one
    // Writing: method trials per data-series slot and per tag key.
    cram_method_trials trials[CRAM_DS_SLOTS];
    std::unordered_map<int32_t, cram_method_trials> tag_trials;
    int32_t ignore_crc32 = 0;
    int32_t range_refid = -2;
    int32_t range_start = 0;
    int32_t range_end = 0;

    // The reader of a reading file, and the index roots it seeks by (borrowed).
    std::unique_ptr<cram_reader> reader;
    const std::vector<cram_index_node>* index = nullptr;

    // Running totals of decoded slices, for presizing the next one's buffers:
    // records, CIGAR operations and the used bytes of the six working blocks.
    int64_t seen_records = 0, seen_cigar = 0, seen_block_bytes[6] = {};

    int64_t counters[CRAM_CNT_COUNT] = {};
    int64_t* parent_counters = nullptr;  // a clone's parent's counters; borrowed

    bool is_write() const { return mode != 'r'; }
    int major() const { return version >> 8; }
};
using cram_file_ptr = std::unique_ptr<cram_file>;
