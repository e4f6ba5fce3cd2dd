/*
 * Converts between bytes and Base64 text by pushing an OpenSSL base64 filter onto a memory BIO.
 * Encoding writes through the chain and copies the memory buffer out; decoding reads through it.
 */
#include "base/Base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

std::string base64Encode(const void* data, int length, bool noNewlines) {
    std::string text;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return text;
    }
    if (noNewlines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    // The flush writes the last incomplete group and its padding. Empty input or a failed write
    // leaves the text empty.
    if (length > 0 && BIO_write(chain, data, length) == length && BIO_flush(chain) == 1) {
        BUF_MEM* bm = nullptr;
        BIO_get_mem_ptr(mem, &bm);
        if (bm && bm->length) text.assign(bm->data, bm->length);
    }
    BIO_free_all(chain);
    return text;
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    out.resize(text.size());
    if (text.empty()) return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), (int)text.size());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return -1;
    }
    // Without this flag the filter expects newline-terminated lines and would not decode a single
    // unbroken one.
    if (text.find('\n') == std::string::npos) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    // The filter may hand the text back in pieces; read until it is done.
    int total = 0;
    const int cap = (int)out.size();
    for (;;) {
        int got = BIO_read(chain, out.data() + total, cap - total);
        // An error replaces the count, so bytes already decoded are not reported.
        if (got < 0) {
            total = got;
            break;
        }
        if (got == 0) break;
        total += got;
        if (total >= cap) break;
    }
    BIO_free_all(chain);
    return total;
}
