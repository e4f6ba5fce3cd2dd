/*
 * Decodes and encodes series of CRAM values through codec objects built from stored parameters or
 * from value counts. For reading, cram_decoder_init checks the parameters, and the decode
 * functions take bytes from an external block found by its id or bits from the core block. The
 * cursors live in the blocks, so values must be decoded in the order they were written. For
 * writing, cram_stats_put counts values, cram_stats_encoding chooses an encoding,
 * cram_encoder_init builds it, the encode functions append to the codec's out block, and
 * cram_codec_store writes the parameters for the decoder.
 */
#include "readdata/cram/CramCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramContainer.h"

namespace {

// Indexed by encoding id, 0 to 9.
const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                              "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};

// Reads ITF8 values from a parameter buffer.
struct ParamReader {
    const uint8_t* p;
    int32_t left;
    // Stays false after the first failure, and next() then returns 0 without moving. Callers can
    // therefore read several values and test once.
    bool ok = true;
    int32_t next() {
        int32_t v = 0;
        int n = ok && left > 0 ? itf8_unpack(p, (size_t)left, &v) : -1;
        if (n < 0) {
            ok = false;
            return 0;
        }
        p += n;
        left -= n;
        return v;
    }
};

cram_codec_ptr malformed(const char* what) {
    fprintf(stderr, "Malformed %s header stream\n", what);
    return nullptr;
}

// Bits of the core block remaining from its cursor.
inline int64_t bits_left(const cram_block* b) {
    // bit is the index of the next unread bit, 7 being the top one. With 3 bytes, idx 1 and bit 4,
    // two bytes remain: 1 * 8 + 4 + 1 = 13 bits.
    int64_t bytes = (int64_t)b->uncomp_size - b->idx;
    return bytes <= 0 ? 0 : (bytes - 1) * 8 + b->bit + 1;
}

// n <= 32 bits, most significant first; the caller checked what remains.
inline uint32_t get_bits(cram_block* b, int n) {
    uint32_t v = 0;
    const uint8_t* d = b->data.data();
    for (int i = 0; i < n; ++i) {
        // From bit 7 of 0xb0 (10110000), three bits give 101, or 5, and leave the cursor at bit 4.
        v = v << 1 | ((d[b->idx] >> b->bit) & 1);
        if (--b->bit < 0) {
            b->bit = 7;
            b->idx++;
        }
    }
    return v;
}

inline int get_bit(cram_block* b, int* bit) {
    if (bits_left(b) < 1) return -1;
    *bit = (int)get_bits(b, 1);
    return 0;
}

cram_block* external_block(const cram_slice* s, int32_t id) { return cram_slice_block_by_id(s, id); }

int huffman_one(const cram_codec* c, cram_block* core, int32_t* out) {
    const auto& codes = c->codes;
    if (codes.empty()) return -1;
    // A single code of length 0 stands for a constant and takes no bits from the core block.
    if (codes[0].len == 0) {
        *out = codes[0].symbol;
        return 0;
    }
    int n = (int)codes.size();
    int got = codes[0].len;
    if (bits_left(core) < got) return -1;
    uint32_t val = get_bits(core, got);
    int idx = 0;
    for (;;) {
        // The codes are sorted by length, and offset is the first code of a length minus its
        // index, so code minus offset is an index again. With codes 0, 10 and 11, reading a 1
        // gives candidate 1, whose length is 2; one more bit, 0, makes the value 2, and 2 - 1
        // finds entry 1.
        int cand = (int)val - codes[idx].offset;
        if (cand < 0 || cand >= n) return -1;
        if (codes[cand].code == val && codes[cand].len == got) {
            *out = codes[cand].symbol;
            return 0;
        }
        int more = codes[cand].len - got;
        // The candidate must be longer than what was read. That rejects bits that match no code
        // and makes each round advance, so the loop ends.
        if (more <= 0 || bits_left(core) < more) return -1;
        val = val << more | get_bits(core, more);
        got += more;
        idx = cand;
    }
}

int int_one(const cram_codec* c, cram_block* core, int32_t* out) {
    switch (c->codec) {
    case E_HUFFMAN: return huffman_one(c, core, out);
    case E_BETA:
        // The stored number is the value plus offset in nbits bits: with offset 5, a stored 0
        // means -5. With nbits 0 nothing is read and each value is -offset.
        if (bits_left(core) < c->nbits) return -1;
        *out = (int32_t)((c->nbits ? get_bits(core, c->nbits) : 0u) - (uint32_t)c->offset);
        return 0;
    // A run of i ones closed by a zero selects the range. With i at 0 the value is the next k
    // bits; otherwise i + k - 1 bits follow below an implied leading one. For k = 2, the bits 110
    // then 101 give 8 + 5 = 13, less offset.
    case E_SUBEXP: {
        int i = 0, bit = 0;
        for (;;) {
            if (get_bit(core, &bit) < 0) return -1;
            if (!bit) break;
            if (++i > 32) return -1;
        }
        int64_t v;
        if (i == 0) {
            if (bits_left(core) < c->k) return -1;
            v = c->k ? get_bits(core, c->k) : 0;
        } else {
            int nb = i + c->k - 1;
            // More than 31 bits below the leading one would not fit the 32-bit result.
            if (nb > 31 || bits_left(core) < nb) return -1;
            v = (int64_t)(nb ? get_bits(core, nb) : 0) + ((int64_t)1 << nb);
        }
        *out = (int32_t)(v - c->offset);
        return 0;
    }
    // j zeros and a one are followed by the j bits below that one: 00101 has j = 2 and gives 4 + 1
    // = 5, less offset.
    case E_GAMMA: {
        int j = 0, bit = 0;
        for (;;) {
            if (get_bit(core, &bit) < 0) return -1;
            if (bit) break;
            if (++j > 31) return -1;
        }
        if (bits_left(core) < j) return -1;
        int64_t v = ((int64_t)1 << j) + (j ? get_bits(core, j) : 0);
        *out = (int32_t)(v - c->offset);
        return 0;
    }
    default: return -1;
    }
}

// Strict check that the parameters used exactly their declared bytes.
bool used_all(const ParamReader& r) { return r.ok && r.left == 0; }

}  // namespace

const char* cram_encoding_name(int id) { return id >= 0 && id <= 9 ? kNames[id] : "?"; }

// Returns null for parameters it cannot use, so the decode functions rely on the ranges checked
// here, such as nbits up to 32 and code lengths up to 31. A byte-array-length codec calls this
// again for its two inner codecs.
cram_codec_ptr cram_decoder_init(int32_t id, const uint8_t* data, int32_t size, int32_t type, int version) {
    auto c = std::make_unique<cram_codec>();
    c->codec = id;
    c->type = type;
    if (size < 0 || (size > 0 && !data)) return nullptr;
    ParamReader r{data, size};
    switch (id) {
    case E_EXTERNAL:
        c->content_id = r.next();
        if (!used_all(r)) return malformed("external");
        if (type < E_INT || type > E_BYTE_ARRAY_BLOCK) return nullptr;
        return c;
    case E_HUFFMAN: {
        int32_t n = r.next();
        // Each symbol takes at least one byte, so a count above size is impossible; it is refused
        // before the resize can allocate for it.
        if (!r.ok || n < 0 || n > size) return malformed("huffman");
        c->codes.resize((size_t)n);
        for (auto& h : c->codes) h.symbol = r.next();
        // The count is stored twice, once before the symbols and once before the lengths, and both
        // must agree.
        int32_t n2 = r.next();
        if (!r.ok || n2 != n) return malformed("huffman");
        for (auto& h : c->codes) {
            // A tree over n symbols is at most n - 1 deep, so a length of n or more is refused.
            h.len = r.next();
            // A single code may have length 0; codes fit 31 bits.
            if (h.len < 0 || h.len > 31 || (h.len >= n && !(n == 1 && h.len == 0))) return malformed("huffman");
        }
        if (!used_all(r)) return malformed("huffman");
        if (type == E_BYTE_ARRAY_BLOCK) return nullptr;
        // Only symbols and lengths are stored. The codes follow from this order, which must be the
        // same as in huffman_codes.
        std::stable_sort(c->codes.begin(), c->codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
            return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
        });
        // Starting at -1 makes the first code 0. Lengths 1, 2, 2 give 0, then (0 + 1) << 1 = 2,
        // then 3.
        int64_t code = -1;
        int last = 0;
        for (int i = 0; i < n; ++i) {
            code = (code + 1) << (c->codes[i].len - last);
            // A code that no longer fits its length means too many short codes: a third code of
            // length 1 would be 2, and 2 >> 1 is not 0.
            if (code >> c->codes[i].len) return malformed("huffman");  // over-full code
            last = c->codes[i].len;
            c->codes[i].code = (uint32_t)code;
        }
        for (int i = 0; i < n;) {
            // Gives each run of equal lengths one offset, the first code less its index, which
            // huffman_one uses to turn a code into an index.
            int j = i;
            while (j < n && c->codes[j].len == c->codes[i].len) ++j;
            for (int t = i; t < j; ++t) c->codes[t].offset = (int32_t)c->codes[i].code - i;
            i = j;
        }
        return c;
    }
    case E_BYTE_ARRAY_LEN: {
        for (int which = 0; which < 2; ++which) {
            int32_t sub = r.next();
            int32_t len = r.next();
            if (!r.ok || len < 0 || len > r.left) return malformed("byte_array_len");
            // The first inner codec gives the array's length, as an integer; the second gives its
            // elements, with the outer type.
            cram_codec_ptr inner = cram_decoder_init(sub, r.p, len, which == 0 ? E_INT : type, version);
            // The cursor moves by the declared length, which the inner call had to use up exactly
            // to succeed.
            r.p += len;
            r.left -= len;
            if (!inner) return nullptr;
            (which == 0 ? c->len_codec : c->val_codec) = std::move(inner);
        }
        if (!used_all(r)) return malformed("byte_array_len");
        return c;
    }
    case E_BYTE_ARRAY_STOP:
        if (size < 1) return malformed("byte_array_stop");
        // The stop value is one plain byte, not an ITF8 integer, so the reader is moved past it by
        // hand.
        c->stop = data[0];
        r.p++;
        r.left--;
        c->content_id = r.next();
        if (!used_all(r)) return malformed("byte_array_stop");
        if (type != E_BYTE_ARRAY && type != E_BYTE_ARRAY_BLOCK) return nullptr;
        return c;
    case E_BETA:
        c->offset = r.next();
        c->nbits = r.next();
        if (!used_all(r) || c->nbits < 0 || c->nbits > 32) return malformed("beta");
        if (type == E_BYTE_ARRAY_BLOCK) return nullptr;
        return c;
    case E_SUBEXP:
        c->offset = r.next();
        c->k = r.next();
        if (!used_all(r) || c->k < 0 || c->k > 31) return malformed("subexp");
        // The parameters are well formed but the encoding does not suit this type, so null is
        // returned without a message.
        if (type != E_INT && type != E_LONG) return nullptr;
        return c;
    case E_GAMMA:
        c->offset = r.next();
        if (!used_all(r)) return malformed("gamma");
        if (type != E_INT && type != E_LONG) return nullptr;
        return c;
    default:
        fprintf(stderr, "Unimplemented codec of type %s\n", id >= 0 && id <= 9 ? kNames[id] : "(unknown)");
        return nullptr;
    }
}

// The cursor belongs to the block, so codecs with the same content id take turns from one
// sequence. After a failure it stands behind the last value decoded.
int cram_external_decode_int(const cram_codec* c, const cram_slice* s, int32_t* out, int n) {
    cram_block* b = external_block(s, c->content_id);
    if (!b) return -1;
    for (int i = 0; i < n; ++i) {
        if (b->idx < 0 || b->idx >= b->uncomp_size) return -1;
        int used = itf8_unpack(b->data.data() + b->idx, (size_t)(b->uncomp_size - b->idx), &out[i]);
        if (used < 0) return -1;
        b->idx += used;
    }
    return 0;
}

int cram_decode_ints(const cram_codec* c, const cram_slice* s, cram_block* core, int32_t* out, int n) {
    if (!c) return -1;
    // External values are handled here because int_one gets only the core block and cannot look up
    // others.
    if (c->codec == E_EXTERNAL) return cram_external_decode_int(c, s, out, n);
    for (int i = 0; i < n; ++i)
        if (int_one(c, core, &out[i]) < 0) return -1;
    return 0;
}

int cram_decode_bytes(const cram_codec* c, const cram_slice* s, cram_block* core, char* out, int n) {
    if (!c) return -1;
    if (c->codec == E_EXTERNAL) {
        cram_block* b = external_block(s, c->content_id);
        // The sum is made in 64 bits so that a large n cannot wrap around and pass the test.
        if (!b || n < 0 || b->idx < 0 || (int64_t)b->idx + n > b->uncomp_size) return -1;
        if (n) memcpy(out, b->data.data() + b->idx, (size_t)n);
        b->idx += n;
        return 0;
    }
    // These two code whole arrays, which cram_decode_array reads.
    if (c->codec == E_BYTE_ARRAY_STOP || c->codec == E_BYTE_ARRAY_LEN) return -1;
    for (int i = 0; i < n; ++i) {
        int32_t v = 0;
        if (int_one(c, core, &v) < 0) return -1;
        out[i] = (char)v;
    }
    return 0;
}

// Appends one array to dst and returns its length, which may be 0.
int cram_decode_array(const cram_codec* c, const cram_slice* s, cram_block* core, cram_block* dst) {
    if (!c) return -1;
    if (c->codec == E_BYTE_ARRAY_STOP) {
        cram_block* b = external_block(s, c->content_id);
        if (!b || b->idx < 0 || b->idx > b->uncomp_size) return -1;
        const uint8_t* from = b->data.data() + b->idx;
        const void* hit = memchr(from, c->stop, (size_t)(b->uncomp_size - b->idx));
        if (!hit) return -1;
        size_t n = (size_t)(static_cast<const uint8_t*>(hit) - from);
        if (cram_block_append(dst, from, n) < 0) return -1;
        // Steps over the stop byte too: "abc" and its stop byte return 3 and move the cursor by 4.
        b->idx += (int32_t)n + 1;
        return (int)n;
    }
    if (c->codec == E_BYTE_ARRAY_LEN) {
        int32_t n = 0;
        if (cram_decode_ints(c->len_codec.get(), s, core, &n, 1) < 0 || n < 0) return -1;
        if (!c->val_codec || cram_block_reserve(dst, (size_t)n) < 0) return -1;
        // Decodes straight into the reserved room. byte moves only after success, so a failure
        // leaves the used part of dst as it was.
        if (cram_decode_bytes(c->val_codec.get(), s, core, reinterpret_cast<char*>(dst->data.data() + dst->byte), n) < 0)
            return -1;
        dst->byte += (size_t)n;
        return n;
    }
    return -1;
}

// ---------------------------------------------------------------- encoding

int32_t cram_stats_put(cram_stats* st, int32_t value) {
    st->nsamp++;
    // Values 0 to 1023 are counted in a plain array and the others in the map; cram_stats_del must
    // split them the same way.
    if (value >= 0 && value < 1024) return ++st->freqs[value];
    return ++st->other[value];
}

int32_t cram_stats_del(cram_stats* st, int32_t value) {
    if (value >= 0 && value < 1024) {
        if (st->freqs[value] == 0) return 0;  // never counted: the table stays as it is
        st->nsamp--;
        return --st->freqs[value];
    }
    auto it = st->other.find(value);
    if (it == st->other.end()) {
        fprintf(stderr, "Failed to remove val %d from cram_stats\n", value);
        return st->nsamp;
    }
    st->nsamp--;
    int32_t n = --it->second;
    // An entry that reaches zero is removed, so the map does not go on holding values that no
    // longer occur.
    if (n == 0) st->other.erase(it);
    return n;
}

namespace {

// Values with a non-zero count, 0..1023 ascending, then the others.
void stats_values(const cram_stats* st, std::vector<std::pair<int32_t, int32_t>>* out) {
    out->clear();
    for (int32_t v = 0; v < 1024; ++v)
        if (st->freqs[v]) out->emplace_back(v, st->freqs[v]);
    for (const auto& kv : st->other)
        if (kv.second) out->emplace_back(kv.first, kv.second);
}

// Bits needed to write v: 0 needs 0, 255 needs 8 and 256 needs 9.
int bit_length(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Huffman code lengths over the values (weights their counts), ties to the
// lower index; then canonical codes sorted by (length, symbol).
bool huffman_codes(const std::vector<std::pair<int32_t, int32_t>>& vals, std::vector<cram_huffman_code>* codes) {
    // vals must not be empty, because the code below reads its first entry; cram_encoder_init
    // returns before calling with none.
    const int n = (int)vals.size();
    codes->assign((size_t)n, cram_huffman_code());
    if (n == 1) {
        (*codes)[0].symbol = vals[0].first;
        return true;
    }
    // n leaves and at most n - 1 merged nodes fit into 2n places. Leaves keep the index of their
    // value.
    std::vector<int64_t> weight((size_t)(2 * n));
    std::vector<int32_t> parent((size_t)(2 * n), -1);
    std::vector<char> used((size_t)(2 * n), 0);
    for (int i = 0; i < n; ++i) weight[(size_t)i] = vals[(size_t)i].second;
    int nodes = n;
    for (;;) {
        int a = -1, b = -1;
        for (int i = 0; i < nodes; ++i) {
            if (used[(size_t)i]) continue;
            // One pass finds the two lightest nodes not yet merged, a the lightest and b the next.
            // Counts 5, 2, 1 merge 1 and 2 into 3, then 3 and 5 into 8, which gives lengths 1, 2,
            // 2.
            if (a < 0 || weight[(size_t)i] < weight[(size_t)a]) {
                b = a;
                a = i;
            } else if (b < 0 || weight[(size_t)i] < weight[(size_t)b]) {
                b = i;
            }
        }
        // Only the root is left unmerged, so the tree is complete.
        if (b < 0) break;
        weight[(size_t)nodes] = weight[(size_t)a] + weight[(size_t)b];
        parent[(size_t)a] = parent[(size_t)b] = nodes;
        used[(size_t)a] = used[(size_t)b] = 1;
        ++nodes;
    }
    for (int i = 0; i < n; ++i) {
        int len = 0;
        // The code length is the number of steps from the leaf up to the root.
        for (int p = parent[(size_t)i]; p >= 0; p = parent[(size_t)p]) ++len;
        // The decoder refuses codes longer than 31 bits, so none may be produced.
        if (len > 31) return false;
        (*codes)[(size_t)i].symbol = vals[(size_t)i].first;
        (*codes)[(size_t)i].len = len;
    }
    std::stable_sort(codes->begin(), codes->end(), [](const cram_huffman_code& x, const cram_huffman_code& y) {
        return x.len != y.len ? x.len < y.len : x.symbol < y.symbol;
    });
    // Must number the codes as cram_decoder_init does, since the codes themselves are not stored:
    // lengths 1, 2, 2 give 0, 2, 3 here as well.
    uint32_t code = 0;
    int last = (*codes)[0].len;
    for (auto& h : *codes) {
        code <<= h.len - last;
        last = h.len;
        h.code = code++;
    }
    return true;
}

int huffman_put(const cram_codec* c, int32_t v) {
    int idx = -1;
    // sym_index covers -1 to 127, shifted by one so that -1 is at place 0. Other symbols are
    // searched for one by one.
    if (v >= -1 && v < 128) {
        idx = c->sym_index[(size_t)(v + 1)];
    } else {
        for (size_t i = 0; i < c->codes.size(); ++i)
            if (c->codes[i].symbol == v) {
                idx = (int)i;
                break;
            }
    }
    // A value that was not counted when the codec was built has no code and cannot be written.
    if (idx < 0) return -1;
    const cram_huffman_code& h = c->codes[(size_t)idx];
    return h.len ? cram_block_put_bits(c->out, h.code, h.len) : 0;
}

int int_put(const cram_codec* c, int32_t v) {
    switch (c->codec) {
    case E_EXTERNAL: return c->out && cram_block_append_itf8(c->out, v) >= 0 ? 0 : -1;
    case E_HUFFMAN:
        // A constant writes no bits, so it needs no out block, but another value must still fail,
        // since the decoder would return the constant.
        if (c->codes.size() == 1 && c->codes[0].len == 0) return c->codes[0].symbol == v ? 0 : -1;
        return c->out ? huffman_put(c, v) : -1;
    case E_BETA: {
        // With offset 5 and 4 bits, 10 is stored as 15, while 11 would be 16 and is refused
        // instead of losing its top bit. The 64-bit sum cannot overflow.
        int64_t u = (int64_t)v + c->offset;
        if (!c->out || u < 0 || (c->nbits < 32 && (u >> c->nbits) != 0)) return -1;
        return c->nbits ? cram_block_put_bits(c->out, (uint32_t)u, c->nbits) : 0;
    }
    default: return -1;
    }
}

}  // namespace

int32_t cram_stats_encoding(const cram_file* fd, cram_stats* st) {
    std::vector<std::pair<int32_t, int32_t>> vals;
    stats_values(st, &vals);
    st->nvals = (int32_t)vals.size();
    // With one distinct value Huffman writes a constant at no cost per value. No values at all
    // also end here, and cram_encoder_init then returns null for the empty counts.
    if (vals.size() < 2) return E_HUFFMAN;
    int32_t lo = INT32_MAX, hi = 0;
    int64_t total = 0;
    for (const auto& v : vals) {
        lo = std::min(lo, v.first);
        hi = std::max(hi, v.first);
        total += v.second;
    }
    if (fd && fd->verbose > 1)
        fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%lld\n", lo, hi, st->nvals, (long long)total);
    // The total count decides first, then the distinct values: 257 values go external whatever
    // they are, while 256 values use BETA with 200 distinct ones and Huffman with 199.
    if (total > 256) return E_EXTERNAL;
    return st->nvals > 199 ? E_BETA : E_HUFFMAN;
}

int cram_block_put_bits(cram_block* b, uint32_t value, int nbits) {
    for (int i = nbits - 1; i >= 0; --i) {
        // A new byte is cleared as its first bit is written, because later bits are only OR-ed in.
        if (b->bit == 7) {
            if (cram_block_reserve(b, 1) < 0) return -1;
            b->data[b->byte] = 0;
        }
        if ((value >> i) & 1) b->data[b->byte] |= (uint8_t)(1u << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            // byte counts full bytes only. Writing 5 in 3 bits to a fresh block leaves 0xa0 in the
            // data, bit at 4 and byte unchanged, so a part-filled last byte shows only in bit.
            b->byte++;
        }
    }
    return 0;
}

// Does not set out, so the caller must set it before encoding, on the two inner codecs for a
// byte-array-length codec. Only a Huffman codec with a single zero-length code works without it.
cram_codec_ptr cram_encoder_init(int32_t id, const cram_stats* st, int32_t type, const cram_encoder_params* p,
                                 int version) {
    auto c = std::make_unique<cram_codec>();
    c->codec = id;
    c->type = type;
    std::vector<std::pair<int32_t, int32_t>> vals;
    if (st) {
        stats_values(st, &vals);
        if (vals.empty()) return nullptr;
    }
    switch (id) {
    case E_EXTERNAL:
        if (!p) return nullptr;
        c->content_id = p->content_id;
        return c;
    case E_HUFFMAN:
        if (!st || !huffman_codes(vals, &c->codes)) return nullptr;
        c->sym_index.assign(129, -1);
        for (size_t i = 0; i < c->codes.size(); ++i) {
            int32_t s = c->codes[i].symbol;
            if (s >= -1 && s < 128) c->sym_index[(size_t)(s + 1)] = (int16_t)i;
        }
        return c;
    case E_BETA: {
        int32_t lo, hi;
        // Counts, when given, take precedence over the range in the parameters.
        if (st) {
            lo = INT32_MAX;
            hi = INT32_MIN;
            for (const auto& v : vals) {
                lo = std::min(lo, v.first);
                hi = std::max(hi, v.first);
            }
        } else if (p) {
            lo = p->beta_min;
            hi = p->beta_max;
        } else {
            return nullptr;
        }
        if (hi < lo) return nullptr;
        // Makes the smallest value stored as 0. A range of -5 to 10 gives offset 5 and, for the
        // difference 15, 4 bits.
        c->offset = -lo;
        c->nbits = bit_length((uint32_t)((int64_t)hi - lo));
        return c;
    }
    case E_BYTE_ARRAY_STOP:
        if (!p) return nullptr;
        c->stop = p->stop;
        c->content_id = p->content_id;
        return c;
    case E_BYTE_ARRAY_LEN:
        if (!p) return nullptr;
        c->len_codec = cram_encoder_init(p->len_id, p->len_stats, E_INT, p->len_params, version);
        // The value codec gets no counts, so it must be an encoding that can be built from
        // parameters alone; Huffman would return null.
        c->val_codec = cram_encoder_init(p->val_id, nullptr, E_BYTE, p->val_params, version);
        if (!c->len_codec || !c->val_codec) return nullptr;
        return c;
    default:
        fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(id));
        return nullptr;
    }
}

int cram_encode_ints(const cram_codec* c, const int32_t* in, int n) {
    if (!c) return -1;
    for (int i = 0; i < n; ++i)
        if (int_put(c, in[i]) < 0) return -1;
    return 0;
}

int cram_encode_bytes(const cram_codec* c, const uint8_t* in, int n) {
    if (!c) return -1;
    // Bytes are copied as they are. int_put would write them as ITF8, and a byte of 200 would take
    // two.
    if (c->codec == E_EXTERNAL) return c->out && cram_block_append(c->out, in, (size_t)n) >= 0 ? 0 : -1;
    for (int i = 0; i < n; ++i)
        if (int_put(c, in[i]) < 0) return -1;
    return 0;
}

int cram_encode_array(const cram_codec* c, const uint8_t* in, int n) {
    if (!c) return -1;
    if (c->codec == E_BYTE_ARRAY_STOP) {
        // The array must not contain the stop byte, because the decoder ends at the first one it
        // meets.
        if (!c->out || cram_block_append(c->out, in, (size_t)n) < 0) return -1;
        return cram_block_append(c->out, &c->stop, 1) < 0 ? -1 : 0;
    }
    if (c->codec == E_BYTE_ARRAY_LEN) {
        // The length goes first, as cram_decode_array needs it before the elements.
        if (cram_encode_ints(c->len_codec.get(), &n, 1) < 0) return -1;
        return cram_encode_bytes(c->val_codec.get(), in, n);
    }
    return -1;
}

// Writes the optional prefix, the encoding id, the size of the parameters and the parameters, and
// returns the bytes added. An external codec with content id 11 takes 3 bytes, or 5 with a
// two-character prefix. After a failure dst may already hold part of this.
int cram_codec_store(const cram_codec* c, cram_block* dst, const char* prefix, int version) {
    size_t start = dst->byte;
    if (prefix && cram_block_append(dst, prefix, strlen(prefix)) < 0) return -1;
    // The parameters are built in a block of their own because their size has to be written before
    // them.
    cram_block_ptr par = cram_block_create(0, 0);
    switch (c->codec) {
    case E_EXTERNAL: cram_block_append_itf8(par.get(), c->content_id); break;
    case E_HUFFMAN:
        // The count goes before the symbols and again before the lengths, as the decoder expects.
        cram_block_append_itf8(par.get(), (int32_t)c->codes.size());
        for (const auto& h : c->codes) cram_block_append_itf8(par.get(), h.symbol);
        cram_block_append_itf8(par.get(), (int32_t)c->codes.size());
        for (const auto& h : c->codes) cram_block_append_itf8(par.get(), h.len);
        break;
    case E_BETA:
        cram_block_append_itf8(par.get(), c->offset);
        cram_block_append_itf8(par.get(), c->nbits);
        break;
    case E_BYTE_ARRAY_STOP:
        cram_block_append(par.get(), &c->stop, 1);
        cram_block_append_itf8(par.get(), c->content_id);
        break;
    case E_BYTE_ARRAY_LEN:
        // The inner codecs are stored whole, each with its id and size but no prefix, with the
        // length codec first.
        if (cram_codec_store(c->len_codec.get(), par.get(), nullptr, version) < 0 ||
            cram_codec_store(c->val_codec.get(), par.get(), nullptr, version) < 0)
            return -1;
        break;
    default: return -1;
    }
    if (cram_block_append_itf8(dst, c->codec) < 0 || cram_block_append_itf8(dst, (int32_t)par->byte) < 0 ||
        cram_block_append(dst, par->data.data(), par->byte) < 0)
        return -1;
    return (int)(dst->byte - start);
}

// Tells where a codec's data is: the content id of an external block, -1 for the core block, or -2
// when nothing is stored. For a byte-array-length codec the result describes the lengths and
// second the values; otherwise second is -2.
int32_t cram_codec_to_id(const cram_codec* c, int32_t* second) {
    if (second) *second = -2;
    switch (c->codec) {
    case E_EXTERNAL:
    case E_BYTE_ARRAY_STOP: return c->content_id;
    case E_BYTE_ARRAY_LEN: {
        int32_t v = cram_codec_to_id(c->val_codec.get(), nullptr);
        if (second) *second = v;
        return cram_codec_to_id(c->len_codec.get(), nullptr);
    }
    // A single symbol is a constant that takes no bits, so it uses no block.
    case E_HUFFMAN: return c->codes.size() == 1 ? -2 : -1;
    case E_NULL: return -2;
    case E_BETA:
    case E_SUBEXP:
    case E_GAMMA:
    case E_GOLOMB:
    case E_GOLOMB_RICE: return -1;
    default: fprintf(stderr, "Unknown codec type %d\n", c->codec); return -1;
    }
}
