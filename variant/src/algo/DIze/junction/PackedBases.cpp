/*
 * Turns packed bases into text and reverse-complements both forms: text letter by letter, packed
 * bases through a table that handles eight bases per entry. Window extraction decodes first and
 * reverse-complements the text afterwards, so it rests on the same letter routines.
 */
#include "algo/DIze/junction/PackedBases.h"

#include <cstdio>
#include <cstring>

const char kBaseLetters[5] = "ACGT";

namespace {

void reportUnrecognized(char c) { std::fprintf(stderr, "unrecognized base %c\n", c); }

// The complement of A/C/G/T/N; 0 for anything else.
char knownComplement(char c) {
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'N': return 'N';
    // Zero lets each caller choose its fallback: complementBase gives 'N', revCompBuffer keeps the
    // character. Lowercase letters land here too.
    default: return 0;
    }
}

}  // namespace

char complementBase(char c) {
    const char r = knownComplement(c);
    if (r) return r;
    reportUnrecognized(c);
    return 'N';
}

std::unique_ptr<char[]> revCompBuffer(const char* text, size_t n) {
    std::unique_ptr<char[]> out(new char[n + 1]);
    for (size_t i = 0; i < n; ++i) {
        const char c = text[n - 1 - i];
        char r = knownComplement(c);
        if (!r) {
            reportUnrecognized(c);
            r = c;
        }
        out[i] = r;
    }
    out[n] = 0;
    return out;
}

std::string revCompString(const std::string& text) {
    std::unique_ptr<char[]> buf = revCompBuffer(text.data(), text.size());
    return std::string(buf.get(), text.size());
}

std::unique_ptr<uint16_t[]> makeRevCompTable16() {
    std::unique_ptr<uint16_t[]> table(new uint16_t[65536]);
    for (uint32_t w = 0; w < 65536; ++w) {
        uint32_t r = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t base = (w >> (2 * (7 - k))) & 3;
            // With the codes in the order ACGT, 3 - base is the complement. For w = 1 (CAAAAAAA)
            // the entry becomes 0xBFFF (TTTTTTTG).
            r |= (3 - base) << (2 * k);
        }
        table[w] = uint16_t(r);
    }
    return table;
}

const uint16_t* revCompTable16() {
    static const std::unique_ptr<uint16_t[]> table = makeRevCompTable16();
    return table.get();
}

void unpackBases(const BASE_BIN_TYPE* words, int64_t from, int64_t count, std::string& out) {
    const size_t start = out.size();
    // A count of zero or less leaves out unchanged.
    out.resize(start + size_t(count > 0 ? count : 0));
    for (int64_t i = 0; i < count; ++i) out[start + size_t(i)] = kBaseLetters[packedBase(words, from + i)];
}

void extractPackedWindow(int n, const BASE_BIN_TYPE* words, int a, int b, int len, bool rc1,
                         bool rc2, std::string& out1, std::string& out2, int e) {
    out1.clear();
    out2.clear();
    // With n = 3, a = 52, b = 50 and len = 0, just 2 bases are available, so bases e + 50 and e +
    // 51 are decoded.
    const int64_t avail = int64_t(len) + a - b;
    if (n <= 0 || avail <= 0) return;
    const int64_t count = avail < n ? avail : n;
    std::string bases;
    unpackBases(words, int64_t(e) + b, count, bases);
    if (rc1 || rc2) {
        const std::string rc = revCompString(bases);
        out1 = rc1 ? rc : bases;
        out2 = rc2 ? rc : bases;
    } else {
        out1 = bases;
        out2 = bases;
    }
}
