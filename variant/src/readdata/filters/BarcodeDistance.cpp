/*
 * Compares short barcodes, trying cheap tests before costly ones. The distance method picks its
 * path from editBound and the two lengths: equal lengths may be settled by the Hamming count or
 * the base counts, and what remains goes to an edit matrix kept as two rolling rows. For joined
 * barcodes dualDistance runs that same path on each half. The settings are only read, and the one
 * state that outlives a call is a per-thread buffer for long inputs.
 */
#include "readdata/filters/BarcodeDistance.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<uint8_t, 256> makeBaseIndex() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}

// Matrix rows for one comparison. Barcodes are short, so a fixed stack block
// serves nearly every call; a long tag value gets the thread's growing buffer
// instead of a stack array of its length.
class Rows {
public:
    explicit Rows(size_t n) {
        if (n <= kInline) {
            data_ = inline_;
        } else {
            // A second long Rows on the same thread could resize this buffer and move it away from
            // the first, so their lifetimes must not overlap.
            thread_local std::vector<int> big;
            if (big.size() < n) big.resize(n);
            data_ = big.data();
        }
    }
    int* get() { return data_; }

private:
    // Room for two rows and a last column at 129 bases each: 2 * 130 + 129 = 389 of 390 ints.
    static constexpr size_t kInline = 3 * 130;
    int inline_[kInline];
    int* data_;
};

// Fills row i (1-based over a) from prev into cur; returns the row minimum.
inline int fillRow(const int* prev, int* cur, int i, char ai, const char* b, int lenB) {
    cur[0] = i;
    int rowMin = i;
    for (int j = 1; j <= lenB; ++j) {
        const int sub = prev[j - 1] + (ai != b[j - 1] ? 1 : 0);
        const int gap = std::min(prev[j], cur[j - 1]) + 1;
        cur[j] = std::min(sub, gap);
        if (cur[j] < rowMin) rowMin = cur[j];
    }
    // Later rows never have a smaller minimum, so once it passes the bound the final cell must
    // pass it too.
    return rowMin;
}

}  // namespace

const std::array<uint8_t, 256> barcodeBaseIndex = makeBaseIndex();

int BaseCounts::distance(const BaseCounts& other) const {
    int d = 0;
    for (int k = 0; k < 5; ++k) d += std::abs(counts[k] - other.counts[k]);
    return d;
}

int hammingDistance(const char* a, const char* b, int len) {
    int d = 0;
    for (int i = 0; i < len; ++i) d += a[i] != b[i];
    return d;
}

void countBases(const char* s, int len, BaseCounts& counts) {
    for (int i = 0; i < len; ++i) ++counts.counts[barcodeBaseIndex[static_cast<unsigned char>(s[i])]];
}

int BarcodeDistance::distance(const char* a, int lenA, const char* b, int lenB) const {
    if (lenA < 0) lenA = 0;
    if (lenB < 0) lenB = 0;
    if (editBound <= 0) {
        if (lenA == lenB) {
            const int h = hammingDistance(a, b, lenA);
            return editBound == 0 ? h : equalLengthDistance(a, b, lenA, h);
        }
        if (editBound == 0) return kBarcodeNotComparable;
        return dangling ? danglingEditDistance(a, lenA, b, lenB) : editDistance(a, lenA, b, lenB);
    }
    // Each surplus base costs a gap: lengths 16 and 12 with bound 2 give 3 without a matrix. Free
    // trailing bases break that reasoning, hence the dangling test.
    if (!dangling && std::abs(lenA - lenB) > editBound) return editBound + 1;
    if (lenA != lenB) return dangling ? danglingEditDistance(a, lenA, b, lenB) : editDistance(a, lenA, b, lenB);
    if (lenA == 0) return 0;
    return equalLengthDistance(a, b, lenA, hammingDistance(a, b, lenA));
}

int BarcodeDistance::equalLengthDistance(const char* a, const char* b, int len, int hamming) const {
    // At equal lengths one gap forces a second, so gaps cannot beat two mismatches. With dangling
    // ends they can, because the second gap may be free.
    if (hamming <= (dangling ? 1 : 2)) return hamming;
    if (useBaseCounts) {
        // A substitution shifts the counter sum by at most 2 and a gap by 1, so half the sum is a
        // lower bound on the edits.
        BaseCounts ca, cb;
        countBases(a, len, ca);
        countBases(b, len, cb);
        // Wide: the bounds come from options and may be as large as an int.
        if (ca.distance(cb) > 2 * int64_t(countBound)) return countBound + 1;
    }
    return dangling ? danglingEditDistance(a, len, b, len) : editDistance(a, len, b, len);
}

int BarcodeDistance::editDistance(const char* a, int lenA, const char* b, int lenB) const {
    if (lenA == 0) return lenB;
    Rows rows(2 * (size_t(lenB) + 1));
    int* prev = rows.get();
    int* cur = prev + lenB + 1;
    for (int j = 0; j <= lenB; ++j) prev[j] = j;
    for (int i = 1; i <= lenA; ++i) {
        const int rowMin = fillRow(prev, cur, i, a[i - 1], b, lenB);
        if (editBound > 0 && rowMin > editBound) return editBound + 1;
        std::swap(prev, cur);
    }
    return prev[lenB];
}

int BarcodeDistance::danglingEditDistance(const char* a, int lenA, const char* b, int lenB) const {
    // Fewer than half of the shorter barcode may be dropped: 16 bases with editBound 2 allow
    // min(7, 4) = 4.
    const int dropMax = int(std::min<int64_t>(std::min(lenA, lenB) / 2 - 1, int64_t(editBound) + 2));
    Rows rows(2 * (size_t(lenB) + 1) + size_t(lenA));
    int* prev = rows.get();
    int* cur = prev + lenB + 1;
    int* lastCol = cur + lenB + 1;  // lastCol[i] = cell(i, lenB)
    for (int j = 0; j <= lenB; ++j) prev[j] = j;
    for (int i = 0; i < lenA; ++i) {
        lastCol[i] = prev[lenB];
        const int rowMin = fillRow(prev, cur, i + 1, a[i], b, lenB);
        if (editBound > 0 && i <= lenB - dropMax && rowMin > editBound) return editBound + 1;
        std::swap(prev, cur);
    }
    const int r = prev[lenB];
    if (dropMax <= 0) return r;
    int v = r;
    // Moving left along the last row drops trailing bases of b, as long as each step lowers the
    // cost. ACGTACGT against ACGTACTG has r = 2, but without the final G of b it costs 1.
    for (int k = lenB - 1; k >= lenB - dropMax; --k) {
        if (prev[k] >= v) break;
        v = prev[k];
    }
    // The same walk up the last column drops trailing bases of a instead; the two are never
    // combined.
    int u = r;
    for (int k = lenA - 1; k >= lenA - dropMax; --k) {
        if (lastCol[k] >= u) break;
        u = lastCol[k];
    }
    return std::min(v, u);
}

int BarcodeDistance::dualDistance(const char* a, int lenA, const char* b, int lenB, bool dual) const {
    if (!dual) return distance(a, lenA, b, lenB);
    const char* da = lenA > 0 ? static_cast<const char*>(memchr(a, '-', size_t(lenA))) : nullptr;
    const char* db = lenB > 0 ? static_cast<const char*>(memchr(b, '-', size_t(lenB))) : nullptr;
    if (!da || !db) return kBarcodeNotComparable;
    const int pa = int(da - a), pb = int(db - b);
    const int first = distance(a, pa, b, pb);
    const int second = distance(da + 1, lenA - pa - 1, db + 1, lenB - pb - 1);
    // A half that is not comparable is INT32_MAX and so decides the result.
    return std::max(first, second);
}
