// The SAM header of a CRAM file: its text with the parsed lines, per-type
// indexes of @SQ, @RG and @PG lines and the @PG chains.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/cram/CramRecords.h"

struct bam_header_t;

struct sam_header_line {
    uint16_t type = 0;        // first letter * 256 + second
    int32_t order = 0;        // 0 for the first line of its type
    std::vector<std::string> tags;  // "KEY:value" (CO: the whole rest of the line)
};

struct sam_header_sq {
    std::string name;
    int64_t length = 0;
    sam_header_line* line = nullptr;
};

struct sam_header_rg {
    std::string id;
    sam_header_line* line = nullptr;
    int32_t index = 0;
};

struct sam_header_pg {
    std::string id;
    sam_header_line* line = nullptr;
    int32_t index = 0;
    int32_t prev = -1;  // index of the PP predecessor
};

struct sam_header {
    std::string text;
    std::vector<std::unique_ptr<sam_header_line>> lines;  // owner, insertion order
    std::vector<uint16_t> type_order;                      // types in first-seen order
    std::unordered_map<uint16_t, std::vector<sam_header_line*>> by_type;
    std::vector<sam_header_sq> sq;
    std::unordered_map<std::string, int32_t> sq_index;
    std::vector<sam_header_rg> rg;
    std::unordered_map<std::string, int32_t> rg_index;
    std::vector<sam_header_pg> pg;
    std::unordered_map<std::string, int32_t> pg_index;
    std::vector<int32_t> pg_end;  // @PG lines no other @PG names in PP
    int32_t id_counter = 1;
    std::string id_buffer;
    int32_t ref_count = 1;
};

using sam_header_kv = std::vector<std::pair<std::string, std::string>>;

sam_header_ptr sam_header_new();
// length 0 means strlen; null text gives an empty model; null on a parse error.
sam_header_ptr sam_header_parse(const char* text, size_t length);
sam_header_ptr sam_header_copy(sam_header* h);
// Drops one reference; the model goes when none is left.
void sam_header_release(sam_header* h);
void sam_header_acquire(sam_header* h);
int sam_header_add_text(sam_header* h, const char* text, size_t length);
// Returns the line's order within its type, -1 on failure.
int sam_header_add_line(sam_header* h, const char* type, const sam_header_kv& pairs);
sam_header_line* sam_header_find_line(sam_header* h, const char* type, const char* key,
                                      const char* value);
// "@TY\tKEY:value..." without newline, or "" with *found false.
std::string sam_header_line_text(sam_header* h, const char* type, const char* key,
                                 const char* value, bool* found);
// Index of the tag with key in line->tags, or -1.
int sam_header_find_tag(const sam_header_line* line, const char* key);
int sam_header_update_line(sam_header* h, sam_header_line* line, const sam_header_kv& pairs);
int sam_header_rebuild(sam_header* h);
const char* sam_header_text(const sam_header* h);
size_t sam_header_length(const sam_header* h);
sam_header_rg* sam_header_find_rg(sam_header* h, const char* id);
int sam_header_find_sq_index(const sam_header* h, const char* name);
const char* sam_header_unique_pg_id(sam_header* h, const char* name);
int sam_header_add_pg(sam_header* h, const char* name, const sam_header_kv& pairs);
// Prints the types, lines and @PG chains to standard output, for debugging.
void sam_header_dump(const sam_header* h);
// The arguments each followed by one space, tabs turned into spaces (a @PG
// CL value must hold no tab).
std::string join_arguments(int count, const char* const* args);
// A bam_header_t (free with bam_header_free) from the @SQ entries and text.
bam_header_t* sam_header_to_bam_header(const sam_header* h);
sam_header_ptr sam_header_from_bam_header(const bam_header_t* b);
