// The assembler's byte-to-base-code table and its base letters. The aligner
// keeps a table of its own (SMITHWATERMAN::baseCodeTable), where 'Z' is 4.
// Both are compile-time constants, so no reader depends on start-up order.
#pragma once

#include <array>
#include <cstdint>

namespace basecode_detail {
constexpr std::array<int32_t, 256> makeTable() {
    std::array<int32_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        switch (b & ~0x20) {
            case 'A': t[b] = 0; break;
            case 'C': t[b] = 1; break;
            case 'G': t[b] = 2; break;
            case 'T': t[b] = 3; break;
            case 'Z': t[b] = 5; break;
            default: t[b] = 4;
        }
    }
    return t;
}
}  // namespace basecode_detail

// 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, 'Z'/'z' 5 (the anchor letter
// padding read clips), every other byte 4. A code below 4 is a plain base.
inline constexpr std::array<int32_t, 256> baseCodeTable = basecode_detail::makeTable();

inline int32_t baseCode(char c) { return baseCodeTable[static_cast<unsigned char>(c)]; }
inline bool isPlainBase(char c) { return baseCode(c) < 4; }

// The assembler's base letters, in this order.
enum BaseLetter : int { BASE_A, BASE_C, BASE_G, BASE_T, BASE_N, BASE_D, BASE_Z };
inline constexpr char baseLetterTable[7] = {'A', 'C', 'G', 'T', 'N', 'D', 'Z'};
