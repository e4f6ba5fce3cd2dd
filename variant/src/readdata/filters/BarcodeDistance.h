// Distances between short DNA barcodes (cell and molecular barcodes) given as
// texts with explicit lengths: Hamming, a bounded Levenshtein distance with an
// optional dangling-end variant, a base-composition lower bound, and dual
// barcodes joined by '-'. Shared by barcode correction and UMI clustering.
#pragma once

#include <array>
#include <cstdint>

// Byte value -> base index: A 0, C 1, G 2, T 3, anything else 4.
extern const std::array<uint8_t, 256> barcodeBaseIndex;

// The "not comparable" result.
constexpr int kBarcodeNotComparable = INT32_MAX;

// Counts of A, C, G, T and other bases.
struct BaseCounts {
    int32_t counts[5] = {0, 0, 0, 0, 0};
    // Sum of the absolute differences of the five counters.
    int distance(const BaseCounts& other) const;
};

// Positions of [0, len) where a and b differ; 0 when len <= 0.
int hammingDistance(const char* a, const char* b, int len);
// Adds the bases of s[0, len) to counts (not cleared first).
void countBases(const char* s, int len, BaseCounts& counts);

// Settings of one kind of comparison; users embed it and fill it from their
// options.
struct BarcodeDistance {
    // Bound of the base-composition test.
    int32_t countBound = 0;
    // 0: equal lengths only, by Hamming distance; > 0: results above the bound
    // come back as bound + 1; < 0: the exact edit distance.
    int32_t editBound = 0;
    // Non-zero: up to a few trailing bases of either barcode may go unmatched
    // at no cost, and the Hamming shortcut stops at 1 instead of 2.
    int32_t dangling = 0;
    // Non-zero: the base-composition bound is tried before the edit distance.
    int32_t useBaseCounts = 0;

    // a indexes the rows of the edit matrix and b its columns; the dangling
    // early stop is not symmetric, so callers keep a fixed order.
    int distance(const char* a, int lenA, const char* b, int lenB) const;
    // With dual, each barcode is cut at its first '-' and the larger of the
    // two halves' distances is returned (not comparable without a '-').
    int dualDistance(const char* a, int lenA, const char* b, int lenB, bool dual) const;

private:
    int equalLengthDistance(const char* a, const char* b, int len, int hamming) const;
    int editDistance(const char* a, int lenA, const char* b, int lenB) const;
    int danglingEditDistance(const char* a, int lenA, const char* b, int lenB) const;
};
