#include "algo/assembler/minimizer/MinimizerAlign.h"

#include <cstdio>

#include "algo/assembler/haplotype/BaseCode.h"

namespace MinimizerAligner {

namespace {
constexpr uint64_t kEmpty = ~0ULL;

// Every other ring slot with the minimum's x, oldest first (the slot after p
// is the oldest).
void outputTies(const Minimizer* ring, int32_t w, int32_t p, const Minimizer& m, std::vector<Minimizer>& out) {
    for (int32_t j = p + 1; j < w; ++j)
        if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
    for (int32_t j = 0; j <= p; ++j)
        if (ring[j].x == m.x && ring[j].y != m.y) out.push_back(ring[j]);
}
}  // namespace

bool checkParam(const Param& param) {
    if (param.w <= 0 || param.w >= 256 || param.k <= 0 || param.k > 28) {
        fprintf(stderr, "MinimizerAligner: invalid parameters w=%d k=%d (w 1..255, k 1..28)\n", param.w, param.k);
        return false;
    }
    // Multi-index windows are tracked in 64-bit masks.
    if (param.multi_len < 1 || param.multi_len > 31) {
        fprintf(stderr, "MinimizerAligner: invalid parameter multi_len=%d (1..31)\n", param.multi_len);
        return false;
    }
    if (param.max_candidates < 1) {
        fprintf(stderr, "MinimizerAligner: invalid parameter max_candidates=%d (at least 1)\n",
                param.max_candidates);
        return false;
    }
    return true;
}

bool sketch(const char* seq, int32_t len, const Param& param, uint32_t cid, std::vector<Minimizer>& out) {
    out.clear();
    const int32_t w = param.w, k = param.k;
    if (!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28))) {
        fprintf(stderr, "!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28)) len=%d w=%d k=%d\n", len, w, k);
        return false;
    }
    if (!checkParam(param)) return false;
    out.reserve(size_t(double(len) * 1.25 / double(w)));

    const uint64_t mask = (1ULL << (2 * k)) - 1;
    const int shift = 2 * (k - 1);
    uint64_t fwd = 0, rev = 0;
    int32_t l = 0;
    uint32_t span = 0;
    // Run lengths of the last k compressed bases (hpc only).
    uint32_t runs[32];
    int32_t front = 0, count = 0;
    Minimizer ring[256];  // the last w entries, all empty at first
    Minimizer m;
    int32_t p = 0, minPos = 0;
    const uint64_t cidBits = uint64_t(cid) << 32;

    for (int32_t i = 0; i < len; ++i) {
        const int32_t c = baseCodeTable[static_cast<unsigned char>(seq[i])];
        Minimizer entry;
        if (c < 4) {
            if (param.hpc) {
                int32_t r = 1;
                while (i + r < len && baseCodeTable[static_cast<unsigned char>(seq[i + r])] == c) ++r;
                i += r - 1;
                runs[(front + count) & 31] = uint32_t(r);
                span += uint32_t(r);
                if (count + 1 > k) {
                    span -= runs[front];
                    front = (front + 1) & 31;
                } else {
                    ++count;
                }
            } else {
                span = uint32_t(l + 1 < k ? l + 1 : k);
            }
            fwd = ((fwd << 2) | uint64_t(c)) & mask;
            rev = (rev >> 2) | (uint64_t(3 ^ c) << shift);
            // A k-mer equal to its reverse complement has no strand. Before
            // k bases the words still hold bases from before the chain (or
            // zeros): no k-mer yet, so nothing to compare.
            if (l + 1 >= k && fwd == rev) continue;
            ++l;
            if (l >= k && span < 256) {
                const bool strand = !(fwd < rev);
                entry.x = (strand ? rev : fwd) << 8 | span;
                entry.y = cidBits | uint64_t(uint32_t(i) << 1) | uint64_t(strand);
            }
        } else {
            // The chain ends: its last full window's minimum is still
            // pending, and nothing of it may be chosen after the break.
            if (l >= w + k - 1 && m.x != kEmpty) out.push_back(m);
            m = Minimizer();
            l = 0;
            front = count = 0;
            span = 0;
        }
        ring[p] = entry;
        bool tiesOut = false;
        if (entry.x <= m.x) {
            // The old minimum held the previous full window.
            if (l >= w + k && m.x != kEmpty) out.push_back(m);
            m = entry;
            minPos = p;
        } else if (p == minPos) {
            // The minimum leaves the window.
            if (l >= w + k - 1 && m.x != kEmpty) out.push_back(m);
            m = Minimizer();
            // Among equal keys the last visited (the latest) becomes the minimum.
            for (int32_t j = p + 1; j < w; ++j)
                if (ring[j].x <= m.x) m = ring[j], minPos = j;
            for (int32_t j = 0; j <= p; ++j)
                if (ring[j].x <= m.x) m = ring[j], minPos = j;
            if (l >= w + k - 1 && m.x != kEmpty) {
                outputTies(ring, w, p, m, out);
                tiesOut = true;
            }
        }
        // The first full window of a chain: the minimum's equals came in
        // before there was a window to output them for.
        if (l == w + k - 1 && !tiesOut && m.x != kEmpty) outputTies(ring, w, p, m, out);
        if (++p == w) p = 0;
    }
    if (m.x != kEmpty) out.push_back(m);
    return !out.empty() || k >= len;
}

uint64_t candidateLocation(uint64_t queryY, uint64_t refY, const Param& param) {
    const uint64_t cidBits = refY & 0xffffffff00000000ULL;
    const uint32_t q = wordPos(queryY), r = wordPos(refY);
    if (wordStrand(queryY) == wordStrand(refY)) {
        if (q > r) return kEmpty;
        return cidBits | uint64_t(r - q) << 1;
    }
    // A sum below k would wrap into the cid bits.
    const uint64_t sum = uint64_t(q) + r;
    if (sum < uint64_t(param.k)) return kEmpty;
    return cidBits | (uint64_t(uint32_t(sum - uint64_t(param.k)) & 0x7fffffffu) << 1) | 1;
}

std::string minimizerText(const Minimizer& m) {
    char buf[256];
    snprintf(buf, sizeof buf, "%x:%u:%u:%d", unsigned(m.key() & 0xffffffffu), wordCid(m.y), wordPos(m.y),
             int(wordStrand(m.y)));
    return buf;
}

std::string keyText(const std::vector<uint64_t>& keys) {
    std::string s;
    char buf[24];
    for (size_t i = 0; i < keys.size(); ++i) {
        const int n = snprintf(buf, sizeof buf, i ? " %x" : "%x", unsigned(keys[i] & 0xffffffffu));
        if (s.size() + size_t(n) > 511) break;
        s.append(buf, size_t(n));
    }
    return s;
}

}  // namespace MinimizerAligner
