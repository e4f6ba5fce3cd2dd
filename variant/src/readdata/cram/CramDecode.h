// Reading records out of a CRAM file: the compression header, slice
// decoding with read features, MD and NM, template linking, conversion to
// BAM records and the record iterator in file order or within a range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramRecords.h"

struct bam1_t;

// Data-series slots.
enum cram_ds : int {
    DS_RN = 11, DS_QS, DS_IN, DS_SC, DS_BF, DS_CF, DS_AP, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP,
    DS_NF, DS_RL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA, DS_BS, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC, DS_BB,
    DS_QQ, DS_TN, DS_TC = 44,
};

struct cram_compression_header {
    int32_t read_names_included = 0;
    int32_t AP_delta = 1;
    int32_t ref_required = 1;
    // Row by reference base A, C, G, T, N; column by substitution code.
    char substitution_matrix[5][4] = {};
    std::vector<std::pair<std::string, int32_t>> preservation;
    // The tag dictionary: NUL-separated lines of 3-byte entries.
    std::vector<char> TD;
    std::vector<int32_t> TL_start, TL_len;
    // Per dictionary line, the codec of each entry (null when the tag
    // encoding map lacks it).
    std::vector<std::vector<const cram_codec*>> TL_codecs;
    std::vector<std::pair<int32_t, cram_codec_ptr>> tag_codecs;  // by 24-bit key
    cram_codec_ptr codecs[CRAM_DS_SLOTS];
    int32_t data_series_mask = 0;
};
using cram_compression_header_ptr = std::unique_ptr<cram_compression_header>;

// Decodes a compression header block: the header, or null (error bits set).
cram_compression_header_ptr cram_decode_compression_header(cram_file* fd, cram_block* b);

// The records of one decoded slice and where their bytes are.
struct cram_decoded_slice {
    std::vector<cram_record> recs;
    std::vector<uint32_t> cigar;
};

// Before decoding: sizes the slice's working blocks and the CIGAR array from
// the running totals of the slices decoded before, with a quarter of head-room.
void cram_presize_slice_buffers(cram_file* fd, cram_slice* s, cram_decoded_slice* out);
// After decoding: adds the slice's records and buffer use to the totals.
void cram_note_slice_sizes(cram_file* fd, const cram_slice* s, const cram_decoded_slice* out);
// Decodes the records of a read slice: 0, or non-zero on failure.
int cram_decode_slice(cram_file* fd, cram_container* c, cram_compression_header* h, cram_slice* s,
                      cram_decoded_slice* out);
// A run of records of one reference in a slice: 1-based start of its first
// record and the furthest end.
struct cram_ref_run {
    int32_t ref_id, start, end;
};
// Adds a record to the runs: a new run when its reference differs from the
// last run's.
inline void cram_ref_runs_add(std::vector<cram_ref_run>* runs, int32_t ref_id, int32_t start, int32_t end) {
    if (!runs->empty() && runs->back().ref_id == ref_id)
        runs->back().end = std::max(runs->back().end, end);
    else
        runs->push_back({ref_id, start, end});
}
void cram_decoded_ref_runs(const cram_decoded_slice& d, std::vector<cram_ref_run>* runs);

// Record k of a decoded slice as a BAM record: non-negative, or -1.
int cram_to_bam(cram_file* fd, const cram_slice* s, const cram_decoded_slice* d, int k, bam1_t* b);
