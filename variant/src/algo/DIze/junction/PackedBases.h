// Bases packed two bits each into 64-bit words, and the text operations of
// the structural-variant core: complements, reverse complements, decoding a
// window, and the 16-bit reverse-complement table.
//
// Layout: A = 0, C = 1, G = 2, T = 3; base i lies in word i / 32 at bits
// 2 * (i % 32) and 2 * (i % 32) + 1, the first base of a word in its lowest
// bits; unused high slots of the last word are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef uint64_t BASE_BIN_TYPE;
constexpr int BASE_PER_DATA = 32;

// Words needed for n bases: bytes rounded up, then words rounded up.
constexpr size_t packedWords(size_t n) { return ((n + 3) / 4 + 7) / 8; }

inline int packedBase(const BASE_BIN_TYPE* words, int64_t i) {
    return int((words[i >> 5] >> (2 * (i & 31))) & 3);
}

inline void setPackedBase(BASE_BIN_TYPE* words, int64_t i, int code) {
    const int shift = int(2 * (i & 31));
    words[i >> 5] = (words[i >> 5] & ~(BASE_BIN_TYPE(3) << shift)) | (BASE_BIN_TYPE(code & 3) << shift);
}

// The n (1..32) bases from base index i as one integer, first base in the
// lowest bits (a k-mer key); the word after i's is read only when it holds
// some of them.
inline uint64_t packedKmer(const BASE_BIN_TYPE* words, int64_t i, int n) {
    const int64_t k = i >> 5;
    const int o = int(i & 31);
    BASE_BIN_TYPE x = words[k] >> (2 * o);
    if (o != 0 && o + n > 32) x |= words[k + 1] << (64 - 2 * o);
    return n >= 32 ? x : x & ((BASE_BIN_TYPE(1) << (2 * n)) - 1);
}

// 0..3 for A, C, G, T; -1 for anything else.
inline int packedBaseCode(char c) {
    switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

extern const char kBaseLetters[5];  // "ACGT"

// The complement of A, C, G, T or N; any other character is reported on
// standard error ("unrecognized base ") and gives 'N'.
char complementBase(char c);
// The reverse complement of text[0, n): A/C/G/T complemented, N kept, any
// other character copied unchanged and reported. NUL-terminated.
std::unique_ptr<char[]> revCompBuffer(const char* text, size_t n);
std::string revCompString(const std::string& text);

// Entry w: the reverse complement of the eight bases packed in w (base k of
// the entry is 3 - base (7 - k) of w).
std::unique_ptr<uint16_t[]> makeRevCompTable16();
// One table per process, built on first use.
const uint16_t* revCompTable16();

// Decodes min(n, len + a - b) bases from base index e + b of words into both
// outputs (each reverse-complemented under its flag); both are emptied first
// and stay empty when n <= 0 or len + a - b <= 0.
void extractPackedWindow(int n, const BASE_BIN_TYPE* words, int a, int b, int len, bool rc1,
                         bool rc2, std::string& out1, std::string& out2, int e);

// Decodes count bases from base index from through "ACGT", appending to out.
void unpackBases(const BASE_BIN_TYPE* words, int64_t from, int64_t count, std::string& out);
