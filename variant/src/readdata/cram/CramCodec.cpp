#include "readdata/cram/CramCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramContainer.h"

namespace {

const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                              "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};

// Reads ITF8 values from a parameter buffer.
struct ParamReader {
    const uint8_t* p;
    int32_t left;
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
    int64_t bytes = (int64_t)b->uncomp_size - b->idx;
    return bytes <= 0 ? 0 : (bytes - 1) * 8 + b->bit + 1;
}

// n <= 32 bits, most significant first; the caller checked what remains.
inline uint32_t get_bits(cram_block* b, int n) {
    uint32_t v = 0;
    const uint8_t* d = b->data.data();
    for (int i = 0; i < n; ++i) {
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
        int cand = (int)val - codes[idx].offset;
        if (cand < 0 || cand >= n) return -1;
        if (codes[cand].code == val && codes[cand].len == got) {
            *out = codes[cand].symbol;
            return 0;
        }
        int more = codes[cand].len - got;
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
        if (bits_left(core) < c->nbits) return -1;
        *out = (int32_t)((c->nbits ? get_bits(core, c->nbits) : 0u) - (uint32_t)c->offset);
        return 0;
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
            if (nb > 31 || bits_left(core) < nb) return -1;
            v = (int64_t)(nb ? get_bits(core, nb) : 0) + ((int64_t)1 << nb);
        }
        *out = (int32_t)(v - c->offset);
        return 0;
    }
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
        if (!r.ok || n < 0 || n > size) return malformed("huffman");
        c->codes.resize((size_t)n);
        for (auto& h : c->codes) h.symbol = r.next();
        int32_t n2 = r.next();
        if (!r.ok || n2 != n) return malformed("huffman");
        for (auto& h : c->codes) {
            h.len = r.next();
            // A single code may have length 0; codes fit 31 bits.
            if (h.len < 0 || h.len > 31 || (h.len >= n && !(n == 1 && h.len == 0))) return malformed("huffman");
        }
        if (!used_all(r)) return malformed("huffman");
        if (type == E_BYTE_ARRAY_BLOCK) return nullptr;
        std::stable_sort(c->codes.begin(), c->codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
            return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
        });
        int64_t code = -1;
        int last = 0;
        for (int i = 0; i < n; ++i) {
            code = (code + 1) << (c->codes[i].len - last);
            if (code >> c->codes[i].len) return malformed("huffman");  // over-full code
            last = c->codes[i].len;
            c->codes[i].code = (uint32_t)code;
        }
        for (int i = 0; i < n;) {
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
            cram_codec_ptr inner = cram_decoder_init(sub, r.p, len, which == 0 ? E_INT : type, version);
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
    if (c->codec == E_EXTERNAL) return cram_external_decode_int(c, s, out, n);
    for (int i = 0; i < n; ++i)
        if (int_one(c, core, &out[i]) < 0) return -1;
    return 0;
}

int cram_decode_bytes(const cram_codec* c, const cram_slice* s, cram_block* core, char* out, int n) {
    if (!c) return -1;
    if (c->codec == E_EXTERNAL) {
        cram_block* b = external_block(s, c->content_id);
        if (!b || n < 0 || b->idx < 0 || (int64_t)b->idx + n > b->uncomp_size) return -1;
        if (n) memcpy(out, b->data.data() + b->idx, (size_t)n);
        b->idx += n;
        return 0;
    }
    if (c->codec == E_BYTE_ARRAY_STOP || c->codec == E_BYTE_ARRAY_LEN) return -1;
    for (int i = 0; i < n; ++i) {
        int32_t v = 0;
        if (int_one(c, core, &v) < 0) return -1;
        out[i] = (char)v;
    }
    return 0;
}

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
        b->idx += (int32_t)n + 1;
        return (int)n;
    }
    if (c->codec == E_BYTE_ARRAY_LEN) {
        int32_t n = 0;
        if (cram_decode_ints(c->len_codec.get(), s, core, &n, 1) < 0 || n < 0) return -1;
        if (!c->val_codec || cram_block_reserve(dst, (size_t)n) < 0) return -1;
        if (cram_decode_bytes(c->val_codec.get(), s, core, reinterpret_cast<char*>(dst->data.data() + dst->byte), n) < 0)
            return -1;
        dst->byte += (size_t)n;
        return n;
    }
    return -1;
}
