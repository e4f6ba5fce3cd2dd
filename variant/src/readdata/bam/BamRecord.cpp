/*
 * Builds, edits, prints and compares BAM records, where one heap block holds name, CIGAR, packed
 * bases, qualities and tags in that order. Field addresses follow from the counts in the core, so
 * the tag and CIGAR editors grow the block first, shift what lies behind and then update counts
 * and lengths. Growth may move the block, which leaves earlier pointers into it stale. The tag
 * walkers share bam1_aux_value_size and take the block as well formed; bam1_aux_check is the
 * function that tests it. Conversions between letters and base codes read one constant table built
 * at start-up.
 */
#include "readdata/bam/BamRecord.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"

// Indexed by the 4-bit base code, whose bits stand for A=1, C=2, G=4 and T=8; an ambiguity letter
// is the union of its bases, so M (A or C) is 3 and N is 15.
const char kBamBaseLetters[] = "=ACMGRSVTWYHKDBN";
// Indexed by flag bit. Bits 0 to 11 are the SAM flags, 12 to 15 have no letter, and 16 to 22
// follow the bit order of bam1_extended_flags, so the two must change together.
const char kFlagLetters[] = "pPuUrR12sqdS----bMn0CNz";

namespace {

// Indexed by the code of the base to complement, not by its letter: entry 1 (A) is T, entry 3 (M)
// is K. The entries for '=', S, W and N map to themselves.
const char kComplementLetters[] = "=TGKCYSBAWRDMHVN";

// Lookup tables filled once by the constructor. The order inside it matters: complementCode is
// derived through encode, so encode has to be complete first.
struct CodeTables {
    uint8_t encode[256];
    uint8_t complementCode[16];
    char pair[256][2];      // packed byte -> two letters
    int8_t tagClass[128];
    CodeTables() {
        // A character outside the 16 base letters encodes as 15, that is N. The loop then enters
        // both cases of the known letters.
        memset(encode, 15, sizeof(encode));
        for (int i = 0; i < 16; ++i) {
            encode[uint8_t(kBamBaseLetters[i])] = uint8_t(i);
            encode[uint8_t(tolower(kBamBaseLetters[i]))] = uint8_t(i);
        }
        for (int i = 0; i < 16; ++i) complementCode[i] = encode[uint8_t(kComplementLetters[i])];
        // Decodes two bases with one lookup: byte 0x12 gives "AC", the high nibble being the
        // earlier base.
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = kBamBaseLetters[b >> 4];
            pair[b][1] = kBamBaseLetters[b & 15];
        }
        memset(tagClass, 0, sizeof(tagClass));
        for (const char* p = "cCsSiI"; *p; ++p) tagClass[int(*p)] = 1;
        tagClass[int('f')] = 2;
        tagClass[int('d')] = 3;
        tagClass[int('A')] = 4;
        tagClass[int('Z')] = 5;
        tagClass[int('H')] = 5;
    }
};
const CodeTables kTables;

// Tag values follow texts of varying length and so may be unaligned; memcpy avoids an unaligned
// load.
inline int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Gives the smallest power of two not below n: 5 becomes 8, 8 stays 8, and 0 becomes 1.
size_t nextPow2(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
}

// Appends formatted text to a bounded buffer, keeping the count of what
// would have been written capped at the buffer.
struct Appender {
    char* out;
    size_t size;
    size_t len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // The buffer is full once len reached size - 1, as one byte is kept for the terminator.
        // Further calls then do nothing.
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(out + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the untruncated length, so it must be capped: with size 10, len 7 and
        // n 5 the new len is 9, not 12.
        len = std::min(len + size_t(n), size - 1);
    }
    void put(char c) {
        if (len + 1 >= size) return;
        out[len++] = c;
        out[len] = 0;
    }
};

// The setting is read at the first call and kept for the life of the process, so later changes to
// it have no effect here. call_once makes the first read sound across threads.
bool ignoreHardclip() {
    static std::once_flag once;
    static bool value = false;
    std::call_once(once, [] { value = settingIsSet(Setting::IgnoreCigarHardclip); });
    return value;
}

// Takes pointers to the type byte, as bam1_aux_find returns them. A missing tag sorts before a
// present one, and different classes sort by class number before values are looked at.
int tagValueCompare(const uint8_t* p, const uint8_t* q) {
    if (!p && !q) return 0;
    if (!p) return -1;
    if (!q) return 1;
    // The class table has 128 entries, so a type byte from 128 up must not index it and counts as
    // class 0.
    int cp = (*p < 128) ? kTables.tagClass[*p] : 0;
    int cq = (*q < 128) ? kTables.tagClass[*q] : 0;
    if (cp != cq) return cp - cq;
    switch (cp) {
        case 4: return int(p[1]) - int(q[1]);
        case 5: return strcmp(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(q + 1));
        case 1: return int(uint32_t(aux_int_value(p)) - uint32_t(aux_int_value(q)));
        default: return 0;
    }
}

}  // namespace

// Finds the smallest bin of the BAI scheme that holds the half-open range [beg, end). [100, 200)
// lies in the first 16 kb window and gives 4681; [16000, 17000) crosses into the second and gives
// 585, the first 128 kb bin.
int bam_reg2bin(int64_t beg, int64_t end) {
    // The last base decides, not the exclusive end: [0, 16384) still fits in the first window
    // because 16383 >> 14 is 0. An unplaced record given as [-1, 0) comes out as 4680.
    const int64_t e = end - 1;
    if (beg >> 14 == e >> 14) return int(4681 + (beg >> 14));
    if (beg >> 17 == e >> 17) return int(585 + (beg >> 17));
    if (beg >> 20 == e >> 20) return int(73 + (beg >> 20));
    if (beg >> 23 == e >> 23) return int(9 + (beg >> 23));
    if (beg >> 26 == e >> 26) return int(1 + (beg >> 26));
    return 0;
}

// The zeroed record has no block and capacity 0, a state bam1_realloc_data can grow from. Release
// it with bam1_destroy, which frees block and struct.
bam1_t* bam1_init() { return static_cast<bam1_t*>(calloc(1, sizeof(bam1_t))); }

void bam1_destroy(bam1_t* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

// Makes room for n bytes in total, not n more, and does not shrink the block. Contents are kept
// and data_len is left to the caller. After a return of 0, pointers taken earlier into the block
// may be stale; after -1 the record is as before.
int bam1_realloc_data(bam1_t* b, size_t n) {
    // A record without a block goes on to allocate even for n = 0, so success means that data is
    // not null.
    if (n <= size_t(std::max(b->data_cap, 0)) && b->data) return 0;
    size_t cap = nextPow2(std::max<size_t>(n, 1));
    // data_cap is a signed 32-bit field. A need above 2^30 would round up to 2^31, which does not
    // fit, so the capacity is clamped to 2^31 - 1 and a larger need fails.
    if (cap > size_t(INT32_MAX)) {
        if (n > size_t(INT32_MAX)) return -1;
        cap = size_t(INT32_MAX);
    }
    // The result goes to a separate pointer, because on failure realloc leaves the old block
    // allocated and b must still own it.
    uint8_t* d = static_cast<uint8_t*>(realloc(b->data, cap));
    if (!d) return -1;
    b->data = d;
    b->data_cap = int32_t(cap);
    return 0;
}

// ------------------------------------------------------------------ tags

size_t bam1_aux_value_size(const uint8_t* t) {
    // t points at the type byte, and the result counts the bytes after it, so a whole tag takes 3
    // + result bytes. Upper and lower case share a branch because signedness does not change the
    // width.
    switch (toupper(*t)) {
        case 'A':
        case 'C': return 1;
        case 'S': return 2;
        case 'I':
        case 'F': return 4;
        case 'Z':
        // The terminator belongs to the value: the text "abc" has size 4.
        case 'H': return strlen(reinterpret_cast<const char*>(t + 1)) + 1;
        // An array has a subtype byte, a 32-bit count and the elements: three elements of subtype
        // S take 5 + 3 * 2 = 11 bytes.
        case 'B': {
            uint32_t n;
            memcpy(&n, t + 2, 4);
            size_t e = 0;
            switch (t[1]) {
                case 'A': case 'C': case 'c': e = 1; break;
                case 'S': case 's': e = 2; break;
                case 'I': case 'i': case 'F': case 'f': e = 4; break;
                default: e = 0;
            }
            return 5 + size_t(n) * e;
        }
        // An unknown type counts as an empty value, so the walkers still advance by 3 bytes and
        // come to an end.
        default: return 0;
    }
}

// Walks the block tag by tag and tests each size against the bytes left before stepping over it.
// An empty block passes. On failure why points to a constant text; on success it is not written.
bool bam1_aux_check(const uint8_t* p, const uint8_t* end, const char** why) {
    while (p < end) {
        // Two name letters and a type byte are the least a tag can have.
        if (end - p < 3) {
            *why = "truncated tag";
            return false;
        }
        const uint8_t* v = p + 3;
        size_t avail = size_t(end - v);
        size_t need;
        switch (p[2]) {
            case 'A': case 'c': case 'C': need = 1; break;
            case 's': case 'S': need = 2; break;
            case 'i': case 'I': case 'f': need = 4; break;
            case 'Z':
            case 'H': {
                // The search is limited to the bytes left, so the terminator has to lie inside the
                // block.
                const void* nul = memchr(v, 0, avail);
                if (!nul) {
                    *why = "unterminated text tag";
                    return false;
                }
                need = size_t(static_cast<const uint8_t*>(nul) - v) + 1;
                break;
            }
            case 'B': {
                if (avail < 5) {
                    *why = "truncated array tag";
                    return false;
                }
                uint32_t n;
                memcpy(&n, v + 1, 4);
                uint64_t e;
                switch (v[0]) {
                    case 'c': case 'C': e = 1; break;
                    case 's': case 'S': e = 2; break;
                    case 'i': case 'I': case 'f': e = 4; break;
                    default: *why = "unknown array tag type"; return false;
                }
                // The sum is done in 64 bits because the count may be as large as 2^32 - 1; times
                // 4 it would wrap in 32 bits and could then appear to fit.
                uint64_t total = 5 + uint64_t(n) * e;
                if (total > avail) {
                    *why = "array tag runs past the record";
                    return false;
                }
                need = size_t(total);
                break;
            }
            default: *why = "unknown tag type"; return false;
        }
        if (need > avail) {
            *why = "tag runs past the record";
            return false;
        }
        p = v + need;
    }
    return true;
}

// Returns the first match as a pointer to its type byte; the name letters lie at result - 2, and
// the aux_*_value functions take the same pointer. It holds until the block is moved or edited.
uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2]) {
    uint8_t* p = bam1_aux(b);
    uint8_t* end = b->data + b->data_len;
    while (p + 3 <= end) {
        if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) return p + 2;
        p += 3 + bam1_aux_value_size(p + 2);
    }
    return nullptr;
}

// Appends without looking for an existing tag of that name, so a second one can arise;
// bam1_aux_set replaces instead. len counts the value bytes after the type, including the
// terminator of a text: the text "x" needs len 2. value must not point into b's own block, which
// the growth may move.
int bam1_aux_add(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
    size_t need = size_t(b->data_len) + size_t(len) + 3;
    // Growth comes before the first write, so a failure leaves the record unchanged.
    if (bam1_realloc_data(b, need) < 0) return -1;
    uint8_t* p = b->data + b->data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = uint8_t(type);
    if (len > 0) memcpy(p + 3, value, size_t(len));
    b->data_len += len + 3;
    b->aux_len += len + 3;
    return 0;
}

// Replaces the value of the first such tag where it stands, keeping the tag order, or appends a
// new tag. len follows the same rule as in bam1_aux_add.
int bam1_aux_set(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
    uint8_t* t = bam1_aux_find(b, tag);
    if (!t) return bam1_aux_add(b, tag, type, len, value);
    // The position is kept as an offset because growing the block may move it; t is computed again
    // from it below.
    size_t at = size_t(t - b->data);
    // The old size depends on the old type byte, so it must be read before that byte is
    // overwritten.
    int oldLen = int(bam1_aux_value_size(t));
    int diff = len - oldLen;
    if (diff > 0 && bam1_realloc_data(b, size_t(b->data_len) + size_t(diff)) < 0) return -1;
    t = b->data + at;
    uint8_t* tail = t + 1 + oldLen;
    size_t tailLen = size_t(b->data + b->data_len - tail);
    // The tags behind must move before the value is written, or a longer value would overwrite
    // them. Going from type C to type i shifts them by 4 - 1 = 3 bytes.
    memmove(t + 1 + len, tail, tailLen);
    *t = uint8_t(type);
    if (len > 0) memcpy(t + 1, value, size_t(len));
    b->data_len += diff;
    b->aux_len += diff;
    return 0;
}

// Expects the type byte pointer of bam1_aux_find and closes the gap by moving the later tags down.
// Pointers to later tags are wrong afterwards. Null gives -1, which allows passing a failed search
// straight in.
int bam1_aux_erase(bam1_t* b, uint8_t* t) {
    if (!t) return -1;
    uint8_t* start = t - 2;
    // Two letters, the type and the value: a tag of type C takes 4 bytes.
    size_t n = 3 + bam1_aux_value_size(t);
    uint8_t* end = b->data + b->data_len;
    memmove(start, start + n, size_t(end - start) - n);
    b->data_len -= int32_t(n);
    b->aux_len -= int32_t(n);
    return 0;
}

// Removes the first PG tag and returns the new block length, or 0 when the record had none.
int bam1_aux_drop_pg(bam1_t* b) {
    uint8_t* t = bam1_aux_find(b, "PG");
    if (!t) return 0;
    bam1_aux_erase(b, t);
    return b->data_len;
}

// Widens the stored integer types to 32 bits, with sign extension for c and s. A missing tag and
// one of another type both give 0, so a caller that must tell these from a stored 0 has to check
// the pointer and type itself.
int32_t aux_int_value(const uint8_t* t) {
    if (!t) return 0;
    switch (*t) {
        case 'c': return int8_t(t[1]);
        case 'C': return t[1];
        case 's': { int16_t v; memcpy(&v, t + 1, 2); return v; }
        case 'S': { uint16_t v; memcpy(&v, t + 1, 2); return v; }
        case 'i':
        case 'I': return rd32(t + 1);
        default: return 0;
    }
}

char aux_char_value(const uint8_t* t) { return (t && *t == 'A') ? char(t[1]) : 0; }

// The result points into the record's block and shares its lifetime. Null means that the tag is
// missing or is not a text.
const char* aux_string_value(const uint8_t* t) {
    return (t && (*t == 'Z' || *t == 'H')) ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

float aux_float_value(const uint8_t* t) {
    if (!t || *t != 'f') return 0;
    float v;
    memcpy(&v, t + 1, 4);
    return v;
}

double aux_double_value(const uint8_t* t) {
    if (!t || *t != 'd') return 0;
    double v;
    memcpy(&v, t + 1, 8);
    return v;
}

static int auxFormatImpl(char* out, size_t size, const uint8_t* p) {
    const char a = char(p[0]), b = char(p[1]), t = char(p[2]);
    // p stands at the name letters, while the value readers expect the type byte two further on.
    const uint8_t* tb = p + 2;
    switch (t) {
        case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
            // SAM text has one integer type, so the binary widths are all written as i. The result
            // is snprintf's, the untruncated length, and may exceed size.
            return snprintf(out, size, "%c%c:i:%d", a, b, aux_int_value(tb));
        case 'A':
            snprintf(out, size, "%c%c:%c:%c", a, b, t, char(p[3]));
            // Two letters, a colon, the type, a colon and one character make 6.
            return 6;
        case 'f': return snprintf(out, size, "%c%c:%c:%f", a, b, t, double(aux_float_value(tb)));
        case 'd': return snprintf(out, size, "%c%c:%c:%lf", a, b, t, aux_double_value(tb));
        case 'Z':
        case 'H': return snprintf(out, size, "%c%c:%c:%s", a, b, t, reinterpret_cast<const char*>(p + 3));
        case 'B':
            // Array elements are not printed; a dash stands in for them.
            snprintf(out, size, "%c%c:%c:-", a, b, t);
            return 6;
        default: return 0;
    }
}

int aux_format(char* out, size_t size, const uint8_t* p) { return auxFormatImpl(out, size, p); }

int aux_format(char* out, const uint8_t* p) {
    // Unbounded form: Z/H texts are the only open-ended values.
    size_t room = 64;
    // 64 bytes are enough for the name, the type and a float, whose longest text takes 5 + 47
    // characters. A text value adds its own length, and out must have room for it.
    if (p[2] == 'Z' || p[2] == 'H') room += strlen(reinterpret_cast<const char*>(p + 3));
    return auxFormatImpl(out, room, p);
}

// The pointers stand at the name letters, not at the type byte as from bam1_aux_find. They go
// stale with any edit that moves the tags.
void bam1_aux_list(const bam1_t* b, std::vector<const uint8_t*>& out) {
    out.clear();
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p + 3 <= end) {
        out.push_back(p);
        p += 3 + bam1_aux_value_size(p + 2);
    }
}

// Cuts front and back characters off the BI and BD texts, for a read shortened at its ends, and
// copies the other tags as they are. Without such a tag it returns block itself and leaves outLen
// unset, so the caller must compare pointers before using outLen or freeing. Null means that the
// allocation failed.
uint8_t* bam1_aux_trim_bibd(uint8_t* block, int len, int* outLen, int front, int back) {
    const uint8_t* end = block + len;
    bool any = false;
    for (const uint8_t* p = block; p + 3 <= end; p += 3 + bam1_aux_value_size(p + 2)) {
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D')) any = true;
    }
    if (!any) return block;
    // The input length is enough, since trimming does not lengthen a tag.
    uint8_t* nb = static_cast<uint8_t*>(malloc(size_t(std::max(len, 1))));
    if (!nb) return nullptr;
    uint8_t* w = nb;
    for (const uint8_t* p = block; p + 3 <= end;) {
        size_t vs = bam1_aux_value_size(p + 2);
        if (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D') && (p[2] == 'Z' || p[2] == 'H')) {
            int n = int(vs) - 1;
            // With 10 characters, front 2 and back 3, the 5 characters from index 2 are kept. When
            // the cuts cover the whole text, an empty text remains.
            int keep = std::max(0, n - front - back);
            memcpy(w, p, 3);
            if (keep > 0) memcpy(w + 3, p + 3 + front, size_t(keep));
            // The copied part stops before the original terminator, so a new one is written; the
            // tag then takes 3 + keep + 1 bytes.
            w[3 + keep] = 0;
            w += 4 + keep;
        } else {
            memcpy(w, p, 3 + vs);
            w += 3 + vs;
        }
        p += 3 + vs;
    }
    *outLen = int(w - nb);
    return nb;
}

// ------------------------------------------------------------------ CIGAR

int32_t bam1_ref_end(const bam1_t* b, const uint32_t* cigar) {
    // Gives the exclusive end on the reference by adding up the operations that consume it (type
    // bit 2; bit 1 marks those that consume read bases). A back operation needs a second walk,
    // because its length counts read bases while the end is a reference position.
    const int n = b->core.n_cigar_op;
    const int64_t pos = b->core.pos;
    int64_t end = pos;
    for (int k = 0; k < n; ++k) {
        const int op = bam_cigar_op(cigar[k]);
        const int64_t len = bam_cigar_oplen(cigar[k]);
        if (op != BAM_CBACK) {
            if (bam_cigar_type(op) & 2) end += len;
            continue;
        }
        // A back operation at the very end has nothing after it to place and is ignored, as
        // bam1_remove_back_ops also does.
        if (k == n - 1) break;
        int64_t u = 0, v = 0;
        bool stopped = false;
        // Walks back until len read bases are covered, u counting them and v the reference they
        // span. For pos 100 and 10M4B6M the end is 110, then 110 - 4 = 106, then 112. With 10M2I4B
        // the insertion covers two of the four, so v is only 2.
        for (int j = k - 1; j >= 0; --j) {
            const int t = bam_cigar_type(bam_cigar_op(cigar[j]));
            const int64_t lj = bam_cigar_oplen(cigar[j]);
            if (t & 1) {
                if (u + lj >= len) {
                    if (t & 2) v += len - u;
                    stopped = true;
                    break;
                }
                u += lj;
            }
            if (t & 2) v += lj;
        }
        // When the operations before it hold fewer than len read bases, the end falls back to the
        // start of the alignment.
        end = stopped ? end - v : pos;
    }
    return int32_t(end);
}

// Works on a bare operation array, so it also serves CIGARs that are not in a record. For
// 5S10M2I3D the query length is 5 + 10 + 2 = 17.
int64_t cigar_query_length(const uint32_t* c, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i)
        if (bam_cigar_type(bam_cigar_op(c[i])) & 1) s += bam_cigar_oplen(c[i]);
    return s;
}

// Counterpart for the reference: 5S10M2I3D covers 10 + 3 = 13 bases. Back operations are not
// unwound here as they are in bam1_ref_end.
int64_t cigar_ref_length(const uint32_t* c, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i)
        if (bam_cigar_type(bam_cigar_op(c[i])) & 2) s += bam_cigar_oplen(c[i]);
    return s;
}

int64_t cigar_query_length(const bam1_t* b) { return cigar_query_length(bam1_cigar(b), b->core.n_cigar_op); }
int64_t cigar_ref_length(const bam1_t* b) { return cigar_ref_length(bam1_cigar(b), b->core.n_cigar_op); }

static inline bool alignedOp(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP ||
           op == BAM_CEQUAL || op == BAM_CDIFF;
}

// Returns a bit set: 1 for an unknown operation or a length that disagrees with the bases, 2 for a
// badly formed CIGAR, 4 for a reference skip, 8 for no reference covered. 5S10M on 15 bases gives
// 0.
int cigar_shape_flags(const bam1_t* b, const uint32_t* c) {
    const int n = b->core.n_cigar_op;
    // An empty CIGAR is both badly formed and without reference; it also disagrees in length when
    // the record has bases.
    if (n == 0) return 2 | 8 | (b->core.l_seq != 0 ? 1 : 0);
    int flags = 0;
    bool anyAligned = false, allClip = true;
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(c[i]);
        // -1 marks a missing neighbour and equals no operation code, so the comparisons below need
        // no separate bounds test.
        const int prev = i > 0 ? bam_cigar_op(c[i - 1]) : -1;
        const int next = i + 1 < n ? bam_cigar_op(c[i + 1]) : -1;
        const bool first = i == 0, last = i == n - 1;
        if (bam_cigar_oplen(c[i]) == 0) flags |= 2;
        if (op > 9) flags |= 1;
        if (alignedOp(op)) anyAligned = true;
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) allClip = false;
        switch (op) {
            case BAM_CHARD_CLIP:
                if (!first && !last) flags |= 2;
                break;
            case BAM_CSOFT_CLIP:
                // Inside the CIGAR a soft clip may stand only next to a hard clip, as in 3H5S10M.
                if (!first && !last && prev != BAM_CHARD_CLIP && next != BAM_CHARD_CLIP) flags |= 2;
                break;
            case BAM_CPAD:
                // Padding must be followed by an aligned operation and, unless it comes first,
                // preceded by one.
                if (last || !alignedOp(next) || (!first && !alignedOp(prev))) flags |= 2;
                break;
            case BAM_CDEL:
                // A deletion may neither begin nor end the alignment, touch a clip, or directly
                // follow another insertion or deletion.
                if (first || last || prev == BAM_CSOFT_CLIP || prev == BAM_CHARD_CLIP ||
                    next == BAM_CSOFT_CLIP || next == BAM_CHARD_CLIP || prev == BAM_CINS ||
                    prev == BAM_CDEL)
                    flags |= 2;
                break;
            case BAM_CINS:
                // An insertion followed by a deletion is caught in the deletion's own branch, so
                // only the preceding operation is tested here.
                if (!first && (prev == BAM_CINS || prev == BAM_CDEL)) flags |= 2;
                break;
            case BAM_CREF_SKIP: flags |= 4; break;
            default: break;
        }
    }
    if (!anyAligned || allClip) flags |= 2;
    if (b->core.l_seq != cigar_query_length(c, n)) flags |= 1;
    if (cigar_ref_length(c, n) == 0) flags |= 8;
    return flags;
}

// Derives the quality bits whose letters start at bit 16 of kFlagLetters; they are numbered from 0
// here. The three CIGAR bits are set for mapped records only.
uint32_t bam1_extended_flags(const bam1_t* b) {
    const bam1_core_t& c = b->core;
    uint32_t x = 0;
    const bool mapped = !(c.flag & BAM_FUNMAP);
    if ((c.flag & BAM_FPAIRED) && !(c.flag & BAM_FMUNMAP) && c.next_refID != c.refID) x |= 0x1;
    if (c.mapq == 255) x |= 0x4;
    if (c.mapq == 0) x |= 0x8;
    int shape = (mapped || c.n_cigar_op) ? cigar_shape_flags(b, bam1_cigar(b)) : 0;
    // A record without bases counts as malformed even when unmapped, while a negative position or
    // a CIGAR that disagrees with the bases matters only on a mapped one.
    if ((mapped && c.pos < 0) || c.l_seq == 0 || (mapped && c.n_cigar_op > 0 && (shape & 1)))
        x |= 0x2;
    if (mapped) {
        if (shape & 2) x |= 0x10;
        if (shape & 4) x |= 0x20;
        if (shape & 8) x |= 0x40;
    }
    return x;
}

std::string cigarVectorToString(const std::vector<uint32_t>& cigar) {
    std::string s;
    // An operation length has 28 bits, so at most 9 digits: 268435455.
    char buf[16];
    for (uint32_t w : cigar) {
        snprintf(buf, sizeof(buf), "%u", w >> 4);
        s += buf;
        int op = int(w & 0xf);
        s += bam_cigar_letter(op);
    }
    return s;
}

// Brings CIGARs that describe the same alignment to one form: M, = and X become M and neighbouring
// ones are joined, so 5=1X4= turns into 10M. Other operations are copied unjoined, and outer hard
// clips go when the setting asks for it.
std::vector<uint32_t> cigar_normalize(int n, const uint32_t* c) {
    std::vector<uint32_t> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        int op = bam_cigar_op(c[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            uint32_t len = bam_cigar_oplen(c[i]);
            // Testing for M is enough, since = and X have already been written as M.
            if (!out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH)
                out.back() = ((bam_cigar_oplen(out.back()) + len) << 4) | BAM_CMATCH;
            else
                out.push_back((len << 4) | BAM_CMATCH);
        } else {
            out.push_back(c[i]);
        }
    }
    if (ignoreHardclip()) {
        if (!out.empty() && bam_cigar_op(out.front()) == BAM_CHARD_CLIP) out.erase(out.begin());
        if (!out.empty() && bam_cigar_op(out.back()) == BAM_CHARD_CLIP) out.pop_back();
    }
    return out;
}

// Orders by the number of normalized operations and then by their bytes. Zero means equal; the
// sign gives a consistent order but not one by operation length.
int cigar_compare_normalized(int n1, const uint32_t* c1, int n2, const uint32_t* c2) {
    std::vector<uint32_t> a = cigar_normalize(n1, c1), b = cigar_normalize(n2, c2);
    if (a.size() != b.size()) return int(a.size()) - int(b.size());
    if (a.empty()) return 0;
    return memcmp(a.data(), b.data(), a.size() * 4);
}

int bam1_cigar_compare(const bam1_t* a, const bam1_t* b, bool normalized) {
    if (normalized)
        return cigar_compare_normalized(a->core.n_cigar_op, bam1_cigar(a), b->core.n_cigar_op,
                                        bam1_cigar(b));
    if (a->core.n_cigar_op != b->core.n_cigar_op) return int(a->core.n_cigar_op) - int(b->core.n_cigar_op);
    return memcmp(bam1_cigar(a), bam1_cigar(b), size_t(a->core.n_cigar_op) * 4);
}

// Replaces the operations in place and shifts bases, qualities and tags. The array must not lie in
// b's own block, which is moved before the copy. Neither l_seq nor the bin is adjusted; a caller
// that changes the covered range must see to that.
int bam1_set_cigar(bam1_t* b, const uint32_t* cigar, int n) {
    const int oldBytes = 4 * b->core.n_cigar_op;
    const int newBytes = 4 * n;
    // Only a longer CIGAR needs room, and this is the sole step that can fail, so -1 leaves the
    // record unchanged.
    if (newBytes > oldBytes && bam1_realloc_data(b, size_t(b->data_len + newBytes - oldBytes)) < 0) return -1;
    uint8_t* start = b->data + bam1_name_span(b);
    // Going from 2 to 5 operations moves the rest up by 12 bytes. This has to precede the copy,
    // which would otherwise overwrite the packed bases.
    memmove(start + newBytes, start + oldBytes, size_t(b->data_len - bam1_name_span(b) - oldBytes));
    if (newBytes) memcpy(start, cigar, size_t(newBytes));
    b->data_len += newBytes - oldBytes;
    b->core.n_cigar_op = uint32_t(n);
    // An end cached for the old operations no longer holds.
    b->cached_end = 0;
    return 0;
}

int bam1_cigar_from_cg(bam1_t* b, const char** why) {
    *why = nullptr;
    // Undoes bam1_cigar_to_cg: moves the real operations from the CG tag back into the CIGAR.
    // Returns 1 when it did, 0 when the record has no placeholder or no CG tag, and -1 on failure.
    // A null why with -1 means that memory ran out.
    const bam1_core_t& c = b->core;
    if (c.n_cigar_op != 2) return 0;
    const uint32_t* cigar = bam1_cigar(b);
    // The placeholder is a soft clip over the whole read followed by a skip over the reference
    // span. Anything else is a genuine two-operation CIGAR and stays.
    if (bam_cigar_op(cigar[0]) != BAM_CSOFT_CLIP || int64_t(bam_cigar_oplen(cigar[0])) != int64_t(c.l_seq) ||
        bam_cigar_op(cigar[1]) != BAM_CREF_SKIP)
        return 0;
    uint8_t* t = bam1_aux_find(b, "CG");
    if (!t) return 0;
    if (t[0] != 'B' || t[1] != 'I') {
        *why = "CG tag is not an array of type B,I";
        return -1;
    }
    // From the type byte on: 'B', the subtype, a 4-byte count at t + 2 and the operations at t +
    // 6. They are copied out because bam1_set_cigar moves the block they lie in.
    uint32_t n;
    memcpy(&n, t + 2, 4);
    std::vector<uint32_t> ops(n);
    if (n) memcpy(ops.data(), t + 6, size_t(n) * 4);
    if (cigar_ref_length(ops.data(), int(n)) != int64_t(bam_cigar_oplen(cigar[1]))) {
        *why = "CG tag spans another length of reference than its placeholder CIGAR";
        return -1;
    }
    // t goes stale when the CIGAR is replaced, so its offset is kept.
    const size_t at = size_t(t - b->data);
    if (bam1_set_cigar(b, ops.data(), int(n)) < 0) return -1;
    // The tag moved by the CIGAR's growth.
    bam1_aux_erase(b, b->data + at + 4 * (size_t(n) - 2));
    return 1;
}

// The binary format limits the number of operations in a record, so a longer CIGAR moves to a CG
// tag and a two-operation placeholder takes its place. Returns 0 when the CIGAR fits, 1 when it
// was moved and -1 on failure.
int bam1_cigar_to_cg(bam1_t* b) {
    const uint32_t n = b->core.n_cigar_op;
    if (n <= kBamMaxCigarOps) return 0;
    // Subtype byte, count and operations: 70000 operations need 280005 bytes. The copy must be
    // complete before the placeholder replaces them.
    std::vector<uint8_t> value(5 + 4 * size_t(n));
    value[0] = 'I';
    memcpy(value.data() + 1, &n, 4);
    memcpy(value.data() + 5, bam1_cigar(b), 4 * size_t(n));
    // Has to be taken from the real CIGAR, before the replacement. bam1_cigar_from_cg compares the
    // tag's operations with this span.
    const int64_t span = cigar_ref_length(b);
    const uint32_t placeholder[2] = {uint32_t(b->core.l_seq) << 4 | BAM_CSOFT_CLIP,
                                     uint32_t(span) << 4 | BAM_CREF_SKIP};
    if (bam1_set_cigar(b, placeholder, 2) < 0) return -1;
    return bam1_aux_add(b, "CG", 'B', int(value.size()), value.data()) < 0 ? -1 : 1;
}

// Rewrites a record whose CIGAR steps back over its own read bases, so that overlapping bases are
// merged and the back operations vanish. Returns 0 when done or when there was nothing to do. A
// back operation that has too few bases before it marks the record unmapped and gives -1.
int bam1_remove_back_ops(bam1_t* b) {
    bam1_core_t& c = b->core;
    if (c.flag & BAM_FUNMAP) return 0;
    const int n = c.n_cigar_op;
    bool hasBack = false;
    for (int k = 0; k < n; ++k)
        if (bam_cigar_op(bam1_cigar(b)[k]) == BAM_CBACK) hasBack = true;
    if (!hasBack) return 0;
    if (bam_cigar_op(bam1_cigar(b)[0]) == BAM_CBACK) {
        c.flag |= BAM_FUNMAP;
        return -1;
    }
    size_t need = size_t(b->data_len) + 4 * size_t(n + 1);
    if (size_t(b->data_cap) < need &&
        bam1_realloc_data(b, size_t(b->data_len) + 4 * size_t(n)) < 0)
        return -1;
    if (size_t(b->data_cap) < size_t(b->data_len) + 4 * size_t(n)) return -1;
    std::vector<uint32_t> ops(size_t(n) + 1);
    std::vector<uint32_t> old(bam1_cigar(b), bam1_cigar(b) + n);
    std::vector<uint32_t> out;
    out.reserve(size_t(n));
    // Taken after the growth above, which may have moved the block.
    uint8_t* seq = bam1_seq(b);
    uint8_t* qual = bam1_qual(b);
    // A first quality of 0xff means that the record has no qualities.
    const bool noQual = c.l_seq > 0 && qual[0] == 0xff;
    // Work on unpacked bases, then pack again.
    std::vector<uint8_t> bases(size_t(c.l_seq));
    for (int i = 0; i < c.l_seq; ++i) bases[size_t(i)] = uint8_t(bam1_seqi(seq, i));
    // i is the read position in the original bases, j the write position in the merged ones, and e
    // the end of what was written before the last step back. From the first back operation on j
    // stays behind i, so writes do not reach bases still to be read.
    int64_t i = 0, j = 0, e = -1;
    for (int k = 0; k < n; ++k) {
        const int op = bam_cigar_op(old[size_t(k)]);
        const int64_t len = bam_cigar_oplen(old[size_t(k)]);
        if (op == BAM_CBACK) {
            if (k == n - 1) break;
            // Cannot step back over more bases than have been written.
            if (len > j) {
                c.flag |= BAM_FUNMAP;
                return -1;
            }
            int64_t sum = 0;
            size_t w = out.size();
            // Takes len read bases off the operations already emitted. For 10M4B6M the 10M is cut
            // to 6M, and e becomes 10 and j 6.
            while (w > 0) {
                --w;
                const int wop = bam_cigar_op(out[w]);
                const int64_t wl = bam_cigar_oplen(out[w]);
                if (bam_cigar_type(wop) & 1) {
                    if (sum + wl >= len) {
                        // What remains of this operation once the bases still to be removed are
                        // gone: 10 - (4 - 0) = 6.
                        int64_t left = wl - (len - sum);
                        // Also drops the operations behind it that hold no read bases, such as a
                        // deletion inside the stretch stepped over.
                        out.resize(w + 1);
                        if (left == 0)
                            out.pop_back();
                        else
                            out[w] = uint32_t(left << 4) | uint32_t(wop);
                        break;
                    }
                    sum += wl;
                }
            }
            e = j;
            j -= len;
            continue;
        }
        out.push_back(old[size_t(k)]);
        if (bam_cigar_type(op) & 1) {
            // Before the first back operation both positions agree and the bases already stand
            // where they belong.
            if (i != j) {
                for (int64_t u = 0; u < len; ++u) {
                    uint8_t sb = bases[size_t(i + u)], sq = qual[i + u];
                    uint8_t& db = bases[size_t(j + u)];
                    uint8_t& dq = qual[j + u];
                    // Positions below e were already filled, so two readings of one base meet
                    // here. In 10M4B6M these are the first four bases of the 6M; the other two are
                    // plainly copied.
                    if (j + u < e) {
                        // Differing bases keep the one of higher quality with the difference as
                        // its quality: 30 against 20 leaves 10. On a tie the earlier base stays
                        // with quality 0. Equal bases keep the higher quality.
                        if (db != sb) {
                            if (dq >= sq) {
                                dq = uint8_t(dq - sq);
                            } else {
                                db = sb;
                                dq = uint8_t(sq - dq);
                            }
                        } else {
                            dq = std::max(dq, sq);
                        }
                    } else {
                        db = sb;
                        dq = sq;
                    }
                }
            }
            i += len;
            j += len;
        }
    }
    // The merging arithmetic may have changed the first byte, which marks missing qualities, so
    // the mark is set again.
    if (noQual && j > 0) qual[0] = 0xff;
    // Join neighbours with the same code and drop empty operations.
    size_t m = 0;
    // Removing a back operation leaves equal neighbours: 6M and 6M from the example become 12M.
    // Dropping empty operations first lets those on either side of one join as well.
    for (uint32_t w : out) {
        if (bam_cigar_oplen(w) == 0) continue;
        if (m > 0 && bam_cigar_op(ops[m - 1]) == bam_cigar_op(w))
            ops[m - 1] = ((bam_cigar_oplen(ops[m - 1]) + bam_cigar_oplen(w)) << 4) | (w & 0xf);
        else
            ops[m++] = w;
    }
    // Lay the block out again: name, CIGAR, j bases, j qualities, tags.
    std::vector<uint8_t> quals(qual, qual + j);
    // Qualities and tags are copied out first, since the shorter CIGAR and bases shift the places
    // they are written to.
    std::vector<uint8_t> tags(bam1_aux(b), bam1_aux(b) + b->aux_len);
    std::vector<uint32_t> newOps(ops.begin(), ops.begin() + long(m));
    // Both counts must be set before the addresses below are taken, because the accessors derive
    // the offsets of bases, qualities and tags from them.
    c.n_cigar_op = uint32_t(m);
    c.l_seq = int32_t(j);
    memcpy(bam1_cigar(b), newOps.data(), m * 4);
    uint8_t* ns = bam1_seq(b);
    // The loop below only sets bits, so the old ones must be cleared. Its shift is 4 for an even
    // index, the high nibble, and 0 for an odd one.
    memset(ns, 0, size_t((j + 1) / 2));
    for (int64_t u = 0; u < j; ++u) ns[u >> 1] |= uint8_t(bases[size_t(u)] << ((~u & 1) << 2));
    if (j > 0) memcpy(bam1_qual(b), quals.data(), size_t(j));
    if (!tags.empty()) memcpy(bam1_aux(b), tags.data(), tags.size());
    b->data_len = int32_t(bam1_aux(b) - b->data) + b->aux_len;
    return 0;
}

// ------------------------------------------------------------------ bases

void bam1_seq_decode(int len, const uint8_t* s, char* out, bool revcomp) {
    // Writes len letters without a terminator; the caller adds one if needed. The packed input and
    // out must not overlap.
    if (!revcomp) {
        int i = 0;
        for (; i + 1 < len; i += 2) memcpy(out + i, kTables.pair[s[i >> 1]], 2);
        // An odd last base has its byte to itself and sits in the high nibble.
        if (i < len) out[i] = kBamBaseLetters[s[i >> 1] >> 4];
        return;
    }
    // Walks from the last base to the first and complements by code: packed "AC" comes out as
    // "GT".
    for (int k = 0; k < len; ++k) out[k] = kComplementLetters[bam1_seqi(s, len - 1 - k)];
}

// Fills (len + 1) / 2 bytes. "AC" packs to 0x12 and, reverse complemented, to 0x48 for "GT".
// Letters that are not base codes are stored as N.
void bam1_seq_encode(int len, uint8_t* packed, const char* text, bool revcomp) {
    if (!revcomp) {
        int i = 0;
        for (; i + 1 < len; i += 2)
            packed[i >> 1] = uint8_t(kTables.encode[uint8_t(text[i])] << 4 |
                                     kTables.encode[uint8_t(text[i + 1])]);
        // The unused low nibble becomes 0, which keeps bytewise comparisons of packed bases
        // meaningful.
        if (i < len) packed[i >> 1] = uint8_t(kTables.encode[uint8_t(text[i])] << 4);
        return;
    }
    for (int i = 0; i < len; ++i) {
        uint8_t code = kTables.complementCode[kTables.encode[uint8_t(text[len - 1 - i])]];
        // The even index comes first and assigns the whole byte, clearing old content; the odd one
        // then adds its nibble.
        if (i & 1)
            packed[i >> 1] |= code;
        else
            packed[i >> 1] = uint8_t(code << 4);
    }
}

bool bam1_has_ref_equal(const bam1_t* b) {
    const int len = b->core.l_seq;
    const uint8_t* s = bam1_seq(b);
    const int whole = len >> 1;
    // Code 0 is '=', so a zero nibble in a full byte marks such a base.
    for (int i = 0; i < whole; ++i)
        if (!(s[i] & 0xf0) || !(s[i] & 0x0f)) return true;
    // The low nibble after an odd last base is padding.
    return (len & 1) && !(s[whole] & 0xf0);
}

// Replaces the '=' bases by the letters of the reference, with ref holding refLen letters from
// position refStart on. Returns how many were replaced. A base without a reference letter becomes
// N, so no '=' remains.
int bam1_resolve_ref_equal(bam1_t* b, const char* ref, int64_t refStart, int64_t refLen) {
    const int len = b->core.l_seq;
    uint8_t* s = bam1_seq(b);
    const uint32_t* cigar = bam1_cigar(b);
    const bool aligned = !(b->core.flag & BAM_FUNMAP) && b->core.n_cigar_op > 0;
    int replaced = 0;
    // Writes one nibble and leaves the neighbouring base as it is.
    auto put = [&](int i, uint8_t code) {
        uint8_t& byte = s[i >> 1];
        byte = (i & 1) ? uint8_t((byte & 0xf0) | code) : uint8_t((byte & 0x0f) | (code << 4));
        ++replaced;
    };
    int q = 0;
    int64_t r = b->core.pos;
    if (aligned) {
        for (uint32_t k = 0; k < b->core.n_cigar_op && q < len; ++k) {
            const int op = bam_cigar_op(cigar[k]);
            const int64_t n = bam_cigar_oplen(cigar[k]);
            const bool query = op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP ||
                               op == BAM_CEQUAL || op == BAM_CDIFF;
            const bool onRef = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
            // Operations without read bases: deletions and skips move the reference position, hard
            // clips and padding do not.
            if (!query) {
                if (op == BAM_CDEL || op == BAM_CREF_SKIP) r += n;
                continue;
            }
            for (int64_t j = 0; j < n && q < len; ++j, ++q) {
                if (bam1_seqi(s, q)) continue;
                // Index into ref, or -1 for insertions and soft clips, which have no reference
                // base. At position 100 with refStart 90, the third base of a match is at 100 + 2
                // - 90 = 12.
                const int64_t at = onRef ? r + j - refStart : -1;
                put(q, at >= 0 && at < refLen ? kTables.encode[uint8_t(ref[at])] : uint8_t(15));
            }
            if (onRef) r += n;
        }
    }
    // Takes the bases the CIGAR did not reach and the whole read when it is not aligned.
    for (; q < len; ++q)
        if (!bam1_seqi(s, q)) put(q, 15);
    return replaced;
}

// Keeps ambiguity codes, so R becomes Y, and gives upper case. Unknown characters turn into N. out
// gets len letters without a terminator and must not overlap text.
void seq_reverse_complement(const char* text, size_t len, char* out) {
    for (size_t i = 0; i < len; ++i) out[i] = kComplementLetters[kTables.encode[uint8_t(text[len - 1 - i])]];
}

std::string seq_reverse_complement(const std::string& text) {
    std::string out(text.size(), 'N');
    seq_reverse_complement(text.data(), text.size(), &out[0]);
    return out;
}

// Stricter than seq_reverse_complement: only A, C, G and T in either case are complemented, while
// other characters, ambiguity codes included, keep the N that out was filled with.
std::string seq_reverse_complement_acgt(const std::string& text) {
    std::string out(text.size(), 'N');
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        switch (text[n - 1 - i]) {
            case 'A': case 'a': out[i] = 'T'; break;
            case 'C': case 'c': out[i] = 'G'; break;
            case 'G': case 'g': out[i] = 'C'; break;
            case 'T': case 't': out[i] = 'A'; break;
            default: break;
        }
    }
    return out;
}

// ------------------------------------------------------------------ flags

void flag_to_abbrev(uint32_t flag, char* out) {
    // Writes the highest bit first: 12 characters for a plain flag or 23 when a bit from 16 up is
    // set, so out needs 24 bytes with the terminator. Flag 99 gives "-----1R---Pp".
    int top = (flag & 0xFFFF0000u) ? 22 : 11;
    char* w = out;
    for (int bit = top; bit >= 0; --bit) *w++ = (flag >> bit) & 1 ? kFlagLetters[bit] : '-';
    *w = 0;
}

void print_flag_table(bool extended) {
    static const char* const kDescr[23] = {
        "paired", "Proper pair", "unmap", "mate Unmap", "reverse", "mate Reverse", "read1",
        "read2", "secondary", "QC failure", "dup", "Supplementary", nullptr, nullptr, nullptr,
        nullptr, "badmate", "Malformed-Ncigar", "nomapqual", "zeromapqual", "badCigar",
        "Ncigar", "zeroreflen"};
    fprintf(stderr, "-------------------------\n");
    fprintf(stderr, "abbr\tflag\tdescr\n");
    int top = extended ? 22 : 11;
    // Bits 12 to 15 have no description and are skipped.
    for (int bit = 0; bit <= top; ++bit)
        if (kDescr[bit]) fprintf(stderr, "%c\t0x%x\t%s\n", kFlagLetters[bit], 1u << bit, kDescr[bit]);
}

void sync_mate_flags(uint16_t* a, uint16_t* b) {
    // Both flags are read before either is written, so each side gets its mate bits from the
    // other's original value.
    const uint32_t fa = *a, fb = *b;
    const uint32_t mateBits = BAM_FMUNMAP | BAM_FMREVERSE;
    auto mateOf = [](uint32_t f) -> uint32_t {
        uint32_t m = 0;
        if (f & BAM_FUNMAP) m |= BAM_FMUNMAP;
        if (f & BAM_FREVERSE) m |= BAM_FMREVERSE;
        return m;
    };
    *a = uint16_t((fa & ~mateBits) | mateOf(fb));
    *b = uint16_t((fb & ~mateBits) | mateOf(fa));
}

// Signed distance between the outer ends as seen from the first read, counting both end bases. 0
// when the contigs differ or either read is unmapped.
int32_t calc_insert_size(int32_t tid1, uint32_t flag1, int32_t beg1, int32_t end1, int32_t tid2,
                         uint32_t flag2, int32_t beg2, int32_t end2) {
    if (tid1 != tid2 || (flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP)) return 0;
    // A reverse read starts at its last base, and the ends given are exclusive, hence the - 1.
    int64_t p1 = (flag1 & BAM_FREVERSE) ? int64_t(end1) - 1 : beg1;
    int64_t p2 = (flag2 & BAM_FREVERSE) ? int64_t(end2) - 1 : beg2;
    int64_t d = p2 - p1;
    // Turns the difference into a count of bases by moving it one away from zero. A forward read
    // at 100 and a reverse one over [250, 300) give 299 - 100 = 199, so 200; with the reads
    // swapped it is -200.
    return int32_t(d + (d > 0) - (d < 0));
}

int32_t bam1_insert_size(const bam1_t* a, const bam1_t* b) {
    return calc_insert_size(a->core.refID, a->core.flag, a->core.pos, bam1_record_end(a),
                            b->core.refID, b->core.flag, b->core.pos, bam1_record_end(b));
}

// ------------------------------------------------------------------ records

int bam1_put_name(bam1_core_t& c, uint8_t* out, const char* name, int len) {
    // Stores the name with its terminator and pads with zeros to the span used in the block, which
    // is returned. l_read_name includes the terminator and l_extranul counts the padding beyond
    // it. The length field is one byte, so len may be at most 254.
    const int span = bam_name_span(len + 1);
    memcpy(out, name, size_t(len));
    memset(out + len, 0, size_t(span - len));
    c.l_read_name = uint8_t(len + 1);
    c.l_extranul = uint8_t(span - len - 1);
    return span;
}

int bam1_fill(bam1_t* b, const char* name, int nameLen, uint16_t flag, int32_t tid, int32_t pos,
              int32_t end, uint8_t mapq, int nCigar, const uint32_t* cigar, int32_t mtid,
              int32_t mpos, int32_t isize, int lSeq, const char* seq, const uint8_t* qual,
              int auxLen, const uint8_t* aux) {
    // Builds a whole record from its parts, reusing b's block when it is large enough. end serves
    // only to compute the bin. The inputs must not point into b's block, which may move and is
    // overwritten.
    size_t len = size_t(bam_name_span(nameLen + 1)) + 4 * size_t(nCigar) + size_t((lSeq + 1) / 2) +
                 size_t(lSeq) + size_t(auxLen);
    if (bam1_realloc_data(b, len) < 0) return -1;
    bam1_core_t& c = b->core;
    c.refID = tid;
    c.pos = pos;
    c.bin = uint16_t(bam_reg2bin(pos, end));
    c.mapq = mapq;
    c.flag = flag;
    c.n_cigar_op = uint32_t(nCigar);
    c.l_seq = lSeq;
    c.next_refID = mtid;
    c.next_pos = mpos;
    c.tlen = isize;
    uint8_t* p = b->data;
    p += bam1_put_name(c, p, name, nameLen);
    if (nCigar) memcpy(p, cigar, 4 * size_t(nCigar));
    p += 4 * nCigar;
    bam1_seq_encode(lSeq, p, seq, false);
    p += (lSeq + 1) / 2;
    // Without qualities the bytes are set to 0xff, the BAM mark for missing ones.
    if (qual)
        memcpy(p, qual, size_t(lSeq));
    else
        memset(p, 0xff, size_t(lSeq));
    p += lSeq;
    if (auxLen) memcpy(p, aux, size_t(auxLen));
    b->aux_len = auxLen;
    b->data_len = int32_t(len);
    return 0;
}

// Makes an independent copy that the caller releases with bam1_destroy. Its capacity is just the
// data length, so adding a tag will reallocate. The cached end is left at 0.
bam1_t* bam1_clone(const bam1_t* b) {
    bam1_t* r = bam1_init();
    if (!r) return nullptr;
    r->core = b->core;
    r->aux_len = b->aux_len;
    r->data_len = b->data_len;
    r->data_cap = b->data_len;
    r->data = static_cast<uint8_t*>(malloc(size_t(std::max(b->data_len, 1))));
    if (!r->data) {
        free(r);
        return nullptr;
    }
    if (b->data_len) memcpy(r->data, b->data, size_t(b->data_len));
    return r;
}

// Copies into an existing record and reuses its block when it is large enough, which saves
// allocations in loops. On null dst is unchanged and still belongs to the caller.
bam1_t* bam1_assign(bam1_t* dst, const bam1_t* src) {
    if (dst->data_cap < src->data_len && bam1_realloc_data(dst, size_t(src->data_len)) < 0)
        return nullptr;
    dst->core = src->core;
    dst->aux_len = src->aux_len;
    dst->data_len = src->data_len;
    dst->cached_end = src->cached_end;
    if (src->data_len) memcpy(dst->data, src->data, size_t(src->data_len));
    return dst;
}

bool bam1_validate(const bam_header_t* h, const bam1_t* b) {
    const bam1_core_t& c = b->core;
    // -1 stands for no contig and is allowed; the upper limit is tested only when a header is
    // given.
    if (c.refID < -1 || c.next_refID < -1) return false;
    if (h && (c.refID >= h->n_ref || c.next_refID >= h->n_ref)) return false;
    // The name has to lie inside the data before it is scanned below.
    if (b->data_len < bam1_name_span(b)) return false;
    if (c.l_read_name == 0) return false;
    const void* nul = memchr(b->data, 0, c.l_read_name);
    // The first zero byte must be the last one of the stated length: for l_read_name 5 it is at
    // index 4. An earlier one would make the name as a C string shorter than its field.
    return nul == b->data + c.l_read_name - 1;
}

const char* contig_name_of(char* const* names, int count, int tid) {
    if (tid < 0) return "*";
    if (tid >= count) return "INVALID_TID";
    return names[tid];
}

// Level 0 or lower prints a short line with the place first, level 1 the SAM columns up to the
// qualities, and level 2 or higher adds the tags. Text that does not fit is cut. Returns the
// length written, without the terminator.
int bam1_print(const bam1_t* b, char* out, size_t size, int level, char* const* names, int count) {
    if (size == 0) return 0;
    out[0] = 0;
    Appender ap{out, size};
    const bam1_core_t& c = b->core;
    const int32_t end = bam1_record_end(b);
    const char* tname = contig_name_of(names, count, c.refID);
    const char* mname = contig_name_of(names, count, c.next_refID);
    if (level <= 0) {
        // 64-bit sums: an end may be 2^31 - 1 itself.
        ap.add("%s %u %u %d %s %d %s %lld %d", tname, unsigned(int64_t(c.pos) + 1), unsigned(int64_t(end) + 1),
               c.flag, bam1_qname(b), c.mapq, mname, (long long)c.next_pos + 1, c.tlen);
        return int(ap.len);
    }
    ap.add("%s\t%d\t%s\t%lld\t%d\t", bam1_qname(b), c.flag, tname, (long long)c.pos + 1, c.mapq);
    // For reads over 2048 bases the CIGAR, bases, qualities and tags are left out, with dots in
    // place of the first three.
    if (c.l_seq > 2048) {
        ap.add("...");
    } else if (c.n_cigar_op == 0) {
        ap.add("*");
    } else {
        const uint32_t* cg = bam1_cigar(b);
        for (uint32_t k = 0; k < c.n_cigar_op; ++k) {
            int op = bam_cigar_op(cg[k]);
            ap.add("%d%c", int(bam_cigar_oplen(cg[k])), bam_cigar_letter(op));
        }
    }
    ap.put('\t');
    if (c.next_refID == c.refID)
        ap.add("=");
    else
        ap.add("%s", mname);
    ap.add("\t%lld\t%d\t", (long long)c.next_pos + 1, c.tlen);
    if (c.l_seq > 2048) {
        ap.add("...\t...");
        return int(ap.len);
    }
    const uint8_t* s = bam1_seq(b);
    for (int k = 0; k < c.l_seq; ++k) ap.put(kBamBaseLetters[bam1_seqi(s, k)]);
    ap.put('\t');
    const uint8_t* q = bam1_qual(b);
    for (int k = 0; k < c.l_seq; ++k) ap.put(char(q[k] + 33));
    if (level >= 2) {
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        char buf[256];
        for (const uint8_t* f : fields) {
            // Texts go straight to the output, since the 256-byte buffer used for the other types
            // would cut long ones.
            if (f[2] == 'Z' || f[2] == 'H') {
                ap.add("\t%c%c:%c:%s", f[0], f[1], f[2], reinterpret_cast<const char*>(f + 3));
            } else {
                aux_format(buf, sizeof(buf), f);
                ap.add("\t%s", buf);
            }
        }
        // Points out a stored bin that does not match the record's position and end.
        if (c.bin != bam_reg2bin(c.pos, end)) ap.add("\tbin=%u(!)", unsigned(c.bin));
    }
    return int(ap.len);
}

const char* bam1_print_header_line(bool longForm) {
    return longForm ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
                    : "#tid pos end flag qname qual mtid mpos isize";
}

// ------------------------------------------------------------------ comparison

int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignoreContig, uint32_t options) {
    // The fields are compared in coordinate order first: contig, position, strand, then name,
    // flags and the rest. The low 16 bits of options name flag bits to ignore, so 0x400 makes
    // records differing only in the duplicate flag equal.
    const bam1_core_t &x = a->core, &y = b->core;
    // As an unsigned number the contig -1 is the largest, so records without a contig sort last.
    if (!ignoreContig && x.refID != y.refID) return uint32_t(x.refID) < uint32_t(y.refID) ? -1 : 1;
    if (x.pos != y.pos) return x.pos - y.pos;
    bool rx = x.flag & BAM_FREVERSE, ry = y.flag & BAM_FREVERSE;
    if (rx != ry) return rx ? 1 : -1;
    int r = strcmp(bam1_qname(a), bam1_qname(b));
    if (r) return r;
    uint16_t mask = uint16_t(~(options & 0xFFFF));
    if ((x.flag & mask) != (y.flag & mask)) return int(x.flag & mask) - int(y.flag & mask);
    if (x.mapq != y.mapq) return int(x.mapq) - int(y.mapq);
    if (x.next_refID != y.next_refID) return uint32_t(x.next_refID) < uint32_t(y.next_refID) ? -1 : 1;
    // This option leaves the mate position and the template length out; the one tested below
    // leaves out the bin.
    if (!(options & 0x10000000u)) {
        if (x.next_pos != y.next_pos) return x.next_pos - y.next_pos;
        if (x.tlen != y.tlen) return x.tlen - y.tlen;
    }
    if (options & 0x20000000u) return 0;
    return int(x.bin) - int(y.bin);
}

// Compares in stages and stops at the first difference: core fields at level 0, then CIGAR, bases
// and qualities from level 1, then tags from level 2. Levels 2 and 3 with a list look only at the
// listed tags, and level 4 at the unlisted ones in any order; otherwise the tag blocks are
// compared byte by byte. coreResult receives the outcome of the core stage alone.
int bam1_compare(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                 int* coreResult, bool ignoreContig, uint32_t options) {
    int r = bam1_core_compare(a, b, ignoreContig, options);
    if (coreResult) *coreResult = r;
    if (r || level < 1) return r;
    const bool noQual = options & 0x80000000u;
    const int la = a->core.l_seq, lb = b->core.l_seq;
    if (options & 0x40000000u) {
        r = cigar_compare_normalized(a->core.n_cigar_op, bam1_cigar(a), b->core.n_cigar_op,
                                     bam1_cigar(b));
        if (r) return r;
        // The CIGAR was compared in normalized form, so only the bytes from the bases on are left.
        int sa = la + (la + 1) / 2, sb = lb + (lb + 1) / 2;
        if (sa != sb) return sa - sb;
        size_t n = size_t((la + 1) / 2) + (noQual ? 0 : size_t(la));
        r = n ? memcmp(bam1_seq(a), bam1_seq(b), n) : 0;
    } else {
        int sa = 4 * a->core.n_cigar_op + (la + 1) / 2 + la;
        int sb = 4 * b->core.n_cigar_op + (lb + 1) / 2 + lb;
        if (sa != sb) return sa - sb;
        // CIGAR, bases and qualities lie one after another, so one memcmp covers them. One
        // operation and 100 bases make 4 + 50 + 100 = 154 bytes, or 54 with the qualities left out
        // at the end.
        size_t n = size_t(sa) - (noQual ? size_t(la) : 0);
        r = n ? memcmp(bam1_cigar(a), bam1_cigar(b), n) : 0;
    }
    if (r || level < 2) return r;
    if ((level == 2 || level == 3) && tags) {
        for (const std::string& t : *tags) {
            if (t.size() < 2) continue;
            const uint8_t* p = bam1_aux_find(a, t.c_str());
            const uint8_t* q = bam1_aux_find(b, t.c_str());
            if (t == "BI" || t == "BD") {
                // These tags are expected to hold one character per base, so the read length must
                // fit between the type byte and the end of the block.
                if (p && p + 1 + la > a->data + a->data_len)
                    throw RuntimeError(formatError(
                        ERR_FMT("Corrupted aux data for tag %s in the first bam file, read name %s\n"),
                        t.c_str(), bam1_qname(a)));
                if (q && q + 1 + lb > b->data + b->data_len)
                    throw RuntimeError(formatError(
                        ERR_FMT("Corrupted aux data for tag %s in the second bam file, read name %s\n"),
                        t.c_str(), bam1_qname(a)));
            }
            r = tagValueCompare(p, q);
            if (r) return r;
        }
        return 0;
    }
    if (level == 4) {
        std::vector<const uint8_t*> fa, fb;
        bam1_aux_list(a, fa);
        bam1_aux_list(b, fb);
        // At this level the list names tags to leave out. The first occurrence is taken from both
        // sides.
        if (tags) {
            for (const std::string& t : *tags) {
                if (t.size() < 2) continue;
                for (auto* v : {&fa, &fb}) {
                    for (auto it = v->begin(); it != v->end(); ++it)
                        if ((*it)[0] == uint8_t(t[0]) && (*it)[1] == uint8_t(t[1])) {
                            v->erase(it);
                            break;
                        }
                }
            }
        }
        if (fa.size() != fb.size()) return int(fa.size()) - int(fb.size());
        auto byTag = [](const uint8_t* x, const uint8_t* y) { return memcmp(x, y, 2) < 0; };
        // Sorting by name makes the order of tags in the record irrelevant, and the stable sort
        // keeps repeated names in their stored order.
        std::stable_sort(fa.begin(), fa.end(), byTag);
        std::stable_sort(fb.begin(), fb.end(), byTag);
        for (size_t k = 0; k < fa.size(); ++k) {
            r = memcmp(fa[k], fb[k], 2);
            if (r) return r;
            r = tagValueCompare(fa[k] + 2, fb[k] + 2);
            if (r) return r;
        }
        return 0;
    }
    if (a->aux_len != b->aux_len) return a->aux_len - b->aux_len;
    return a->aux_len ? memcmp(bam1_aux(a), bam1_aux(b), size_t(a->aux_len)) : 0;
}

// ------------------------------------------------------------------ headers

bam_header_t* bam_header_dup(const bam_header_t* h) {
    // Makes a deep copy whose names, lengths and text belong to the result. Without names the
    // contig count is still copied and both arrays stay null.
    if (!h) return nullptr;
    bam_header_t* r = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    if (!r) return nullptr;
    r->n_ref = h->n_ref;
    if (h->ref_name) {
        size_t n = size_t(std::max(h->n_ref, 0));
        r->ref_name = static_cast<char**>(calloc(std::max<size_t>(n, 1), sizeof(char*)));
        r->ref_len = static_cast<uint32_t*>(calloc(std::max<size_t>(n, 1), sizeof(uint32_t)));
        for (size_t i = 0; i < n; ++i) {
            r->ref_name[i] = strdup(h->ref_name[i]);
            r->ref_len[i] = h->ref_len[i];
        }
    }
    r->l_text = h->l_text;
    // The text is allocated with a terminator even when the source has none, so it can be read as
    // a C string.
    r->text = static_cast<char*>(malloc(size_t(h->l_text) + 1));
    if (h->text && h->l_text) memcpy(r->text, h->text, h->l_text);
    r->text[h->l_text] = 0;
    return r;
}

// Frees what the header holds but not the struct itself, which stays with the caller. The pointers
// are set to null, so a second call finds nothing left to free.
void bam_header_free(bam_header_t* h) {
    if (!h) return;
    if (h->ref_name) {
        for (int i = 0; i < h->n_ref; ++i) free(h->ref_name[i]);
        free(h->ref_name);
        free(h->ref_len);
        h->ref_name = nullptr;
        h->ref_len = nullptr;
    }
    free(h->text);
    h->text = nullptr;
}

// Compares the contig tables only, not the header text. A header without names sorts before one
// with names, and two without names are equal. Contigs are compared in order, the length before
// the name, so the same contigs in another order differ.
int bam_header_compare(const bam_header_t* a, const bam_header_t* b) {
    if (!a->ref_name || !b->ref_name) return (a->ref_name ? 1 : 0) - (b->ref_name ? 1 : 0);
    if (a->n_ref != b->n_ref) return a->n_ref - b->n_ref;
    for (int i = 0; i < a->n_ref; ++i) {
        if (a->ref_len[i] != b->ref_len[i]) return int(a->ref_len[i] - b->ref_len[i]);
        int r = strcmp(a->ref_name[i], b->ref_name[i]);
        if (r) return r;
    }
    return 0;
}
