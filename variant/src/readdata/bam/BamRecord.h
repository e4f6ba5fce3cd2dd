// Raw alignment records in the binary BAM layout and the free functions every
// component uses on them. Records and headers live on the C allocator because
// they pass between components and are released with free(); a data block
// grows to the next power of two and never shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/CigarOp.h"

struct bam1_core_t {
    int32_t refID;
    int32_t pos;
    uint16_t bin;
    uint8_t mapq;
    uint8_t l_read_name;
    uint16_t flag;
    // 32 bits: a CIGAR of more than 65535 operations is kept whole in memory
    // (the file holds it in the CG tag, see BAMImpl).
    uint32_t n_cigar_op;
    int32_t l_seq;
    int32_t next_refID;
    int32_t next_pos;
    int32_t tlen;
    // NULs after the name in memory only: with them the CIGAR words start
    // 4-byte aligned. l_read_name stays the length in the file.
    uint8_t l_extranul;
};

struct bam1_t {
    bam1_core_t core;
    int32_t aux_len;
    int32_t data_len;
    int32_t data_cap;
    int32_t cached_end;  // exclusive end computed when read; 0 = not computed
    uint8_t* data;
};

struct bam_header_t {
    int32_t n_ref;
    char** ref_name;
    uint32_t* ref_len;
    uint32_t l_text;
    char* text;
};

// SAM flag bits.
enum : uint32_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

// Extended bits of the 32-bit read-flag word (bit 16 upward).
enum : uint32_t {
    READ_FBADMATE = 0x10000,
    READ_FMALFORMED_NCIGAR = 0x20000,
    READ_FNOMAPQUAL = 0x40000,
    READ_FZEROMAPQUAL = 0x80000,
    READ_FBADCIGAR = 0x100000,
    READ_FNCIGAR = 0x200000,
    READ_FZEROREFLEN = 0x400000,
};

extern const char kBamBaseLetters[];    // "=ACMGRSVTWYHKDBN"
extern const char kFlagLetters[];       // "pPuUrR12sqdS----bMn0CNz"

// Bytes a name of l_read_name bytes (its NUL included) takes in memory, where
// padding NULs round it up to the CIGAR's 4-byte alignment.
inline int bam_name_span(int l_read_name) { return (l_read_name + 3) & ~3; }
inline int bam1_name_span(const bam1_t* b) { return b->core.l_read_name + b->core.l_extranul; }
// Size of the data block in the file, where the name has no padding.
inline int32_t bam1_encoded_len(const bam1_t* b) { return b->data_len - b->core.l_extranul; }
// Writes name (len characters, no NUL needed), its NUL and the padding at
// out and sets l_read_name and l_extranul; returns the bytes written.
int bam1_put_name(bam1_core_t& c, uint8_t* out, const char* name, int len);

inline char* bam1_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam1_cigar(const bam1_t* b) {
    return reinterpret_cast<uint32_t*>(b->data + bam1_name_span(b));
}
inline uint8_t* bam1_seq(const bam1_t* b) {
    return b->data + bam1_name_span(b) + 4 * b->core.n_cigar_op;
}
inline uint8_t* bam1_qual(const bam1_t* b) {
    return bam1_seq(b) + ((b->core.l_seq + 1) >> 1);
}
inline uint8_t* bam1_aux(const bam1_t* b) { return bam1_qual(b) + b->core.l_seq; }
inline int bam1_seqi(const uint8_t* s, int i) { return (s[i >> 1] >> ((~i & 1) << 2)) & 0xf; }

// BAI bin of [beg, end) (end exclusive). Shifts are signed, so that a record
// without position (-1, 0) lands in 4680 as in every BAI writer; a bin above
// 37449 means the span is beyond what the index can hold.
int bam_reg2bin(int64_t beg, int64_t end);

// A calloc'ed record with an empty data block; null without memory.
bam1_t* bam1_init();
// Frees the data block and the record.
void bam1_destroy(bam1_t* b);
// Owns a record from bam1_init.
struct BamRecordDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
using BamRecordPtr = std::unique_ptr<bam1_t, BamRecordDeleter>;
// Makes room for n bytes of data (power-of-two growth); 0 or -1.
int bam1_realloc_data(bam1_t* b, size_t n);

// ---- tags
uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2]);
int bam1_aux_add(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
int bam1_aux_set(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
int bam1_aux_erase(bam1_t* b, uint8_t* typeByte);
int bam1_aux_drop_pg(bam1_t* b);
int32_t aux_int_value(const uint8_t* typeByte);
char aux_char_value(const uint8_t* typeByte);
const char* aux_string_value(const uint8_t* typeByte);
float aux_float_value(const uint8_t* typeByte);
double aux_double_value(const uint8_t* typeByte);
// SAM text of the field whose first tag character is at p.
int aux_format(char* out, size_t size, const uint8_t* p);
int aux_format(char* out, const uint8_t* p);
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& out);
// Size of a field's value as the field walkers see it (type byte at p).
size_t bam1_aux_value_size(const uint8_t* typeByte);
// Whether the tag block [p, end) is a well-formed field list: every field
// known, complete and inside the block. On failure *why names the fault.
bool bam1_aux_check(const uint8_t* p, const uint8_t* end, const char** why);
uint8_t* bam1_aux_trim_bibd(uint8_t* block, int len, int* outLen, int front, int back);

// ---- CIGAR
int32_t bam1_ref_end(const bam1_t* b, const uint32_t* cigar);
// End used throughout: ref end with CIGAR operations, else pos + 1.
inline int32_t bam1_record_end(const bam1_t* b) {
    return b->core.n_cigar_op ? bam1_ref_end(b, bam1_cigar(b)) : b->core.pos + 1;
}
int64_t cigar_query_length(const uint32_t* cigar, int n);
int64_t cigar_ref_length(const uint32_t* cigar, int n);
int64_t cigar_query_length(const bam1_t* b);
int64_t cigar_ref_length(const bam1_t* b);
int cigar_shape_flags(const bam1_t* b, const uint32_t* cigar);
uint32_t bam1_extended_flags(const bam1_t* b);
std::string cigarVectorToString(const std::vector<uint32_t>& cigar);
std::vector<uint32_t> cigar_normalize(int n, const uint32_t* cigar);
int cigar_compare_normalized(int n1, const uint32_t* c1, int n2, const uint32_t* c2);
int bam1_cigar_compare(const bam1_t* a, const bam1_t* b, bool normalized);
int bam1_remove_back_ops(bam1_t* b);
// Replaces the CIGAR words, moving the bases, qualities and tags behind them;
// the cached end is cleared. 0, or -1 without memory.
int bam1_set_cigar(bam1_t* b, const uint32_t* cigar, int n);
// The file form of a CIGAR of more than 65535 operations: the record holds
// "<l_seq>S<span>N" and the operations are in the CG tag (type B, I).
// bam1_cigar_from_cg moves such a CG into the CIGAR and drops the tag: 1 when
// moved, 0 for a record not in that form, -1 without memory. On failure *why
// names the fault.
int bam1_cigar_from_cg(bam1_t* b, const char** why);
// The reverse, for writing: 1 when rewritten, 0 when the CIGAR fits the
// record's 16-bit count, -1 without memory.
int bam1_cigar_to_cg(bam1_t* b);
constexpr uint32_t kBamMaxCigarOps = 65535;

// ---- bases
void bam1_seq_decode(int len, const uint8_t* packed, char* out, bool revcomp);
void bam1_seq_encode(int len, uint8_t* packed, const char* text, bool revcomp);
// Whether a base of the record is '=' (code 0), which stands for the
// reference base at its aligned position.
bool bam1_has_ref_equal(const bam1_t* b);
// Replaces every '=' base by the code of the reference base it stands for:
// ref holds the reference letters of [refStart, refStart + refLen); a '='
// outside that span or off the alignment (insertion, clip) becomes N.
// Returns the number of bases replaced.
int bam1_resolve_ref_equal(bam1_t* b, const char* ref, int64_t refStart, int64_t refLen);
// Reverse complement of bases as text, through the 4-bit alphabet: IUPAC codes
// map to their complements, lower case reads as upper case, any other
// character reads as N; the result is upper case. out holds len characters
// and may not overlap text.
void seq_reverse_complement(const char* text, size_t len, char* out);
std::string seq_reverse_complement(const std::string& text);
// The same over the plain alphabet: A, C, G and T of either case become their
// upper-case complements, every other character N.
std::string seq_reverse_complement_acgt(const std::string& text);

// ---- flags and pairs
void flag_to_abbrev(uint32_t flag, char* out);
void print_flag_table(bool extended);
void sync_mate_flags(uint16_t* a, uint16_t* b);
int32_t calc_insert_size(int32_t tid1, uint32_t flag1, int32_t beg1, int32_t end1, int32_t tid2,
                         uint32_t flag2, int32_t beg2, int32_t end2);
int32_t bam1_insert_size(const bam1_t* a, const bam1_t* b);

// ---- whole records
int bam1_fill(bam1_t* b, const char* name, int nameLen, uint16_t flag, int32_t tid, int32_t pos,
              int32_t end, uint8_t mapq, int nCigar, const uint32_t* cigar, int32_t mtid,
              int32_t mpos, int32_t isize, int lSeq, const char* seq, const uint8_t* qual,
              int auxLen, const uint8_t* aux);
bam1_t* bam1_clone(const bam1_t* b);
bam1_t* bam1_assign(bam1_t* dst, const bam1_t* src);
bool bam1_validate(const bam_header_t* h, const bam1_t* b);
const char* contig_name_of(char* const* names, int count, int tid);
int bam1_print(const bam1_t* b, char* out, size_t size, int level, char* const* names, int count);
const char* bam1_print_header_line(bool longForm);

// ---- comparison
int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignoreContig, uint32_t options);
int bam1_compare(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                 int* coreResult, bool ignoreContig, uint32_t options);

// ---- headers
bam_header_t* bam_header_dup(const bam_header_t* h);
void bam_header_free(bam_header_t* h);
int bam_header_compare(const bam_header_t* a, const bam_header_t* b);
