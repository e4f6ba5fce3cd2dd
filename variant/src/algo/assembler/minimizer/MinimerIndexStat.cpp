// The index statistics report.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/minimizer/MinimerIndex.h"
#include "base/Profile.h"

namespace MinimizerAligner {

namespace {

const char* nameOf(const SeqEntry& s) { return s.name ? s.name : ""; }

// Quantile rows of sizes (ascending) by key count, then weighted by
// postings. An empty index prints 0 throughout.
void printQuantiles(const std::vector<uint64_t>& sizes, uint64_t total) {
    // Row r prints nine quantiles at the fractions (offset + m) / divisor: tenths, then hundredths
    // from 0.91, then thousandths from 0.991. With n = 50, row 1 and m = 5 the index is 95 * 50 /
    // 100 = 47. The fraction stays below 1, so the index stays below n.
    const size_t n = sizes.size();
    static const int kRows[3][2] = {{0, 10}, {90, 100}, {990, 1000}};
    static const char* const kFormats[3] = {"0.%d %llu ", "0.9%d %llu ", "0.99%d %llu "};
    fputs("Hist of minimizer cnt:\t", stderr);
    for (int r = 0; r < 3; ++r)
        for (int m = 1; m <= 9; ++m) {
            const size_t at = size_t(kRows[r][0] + m) * n / size_t(kRows[r][1]);
            fprintf(stderr, kFormats[r], m, (unsigned long long)(n ? sizes[at] : 0));
        }
    fputc('\n', stderr);
    // cum[i] counts the postings of the i + 1 smallest keys. The sums cannot fall, which the
    // binary search below depends on.
    std::vector<uint64_t> cum(n);
    uint64_t run = 0;
    for (size_t i = 0; i < n; ++i) cum[i] = run += sizes[i];
    fputs("Hist of iterms cnt:\t", stderr);
    for (int r = 0; r < 3; ++r)
        for (int m = 1; m <= 9; ++m) {
            // The first key at which the running sum reaches the threshold gives the size to
            // print. For sizes 1, 1, 8 (total 10) and m = 3 the threshold is 3, the sums are 1, 2,
            // 10, and 8 is printed, whereas the row by key count takes sizes[0] = 1. total has to
            // be the sum of sizes; s then reaches n only for an empty list.
            const uint64_t threshold = total * uint64_t(kRows[r][0] + m) / uint64_t(kRows[r][1]);
            const size_t s = size_t(std::lower_bound(cum.begin(), cum.end(), threshold) - cum.begin());
            fprintf(stderr, kFormats[r], m, (unsigned long long)(s < n ? sizes[s] : 0));
        }
    fputc('\n', stderr);
}

// Works on either map, since it needs only the entry count and the postings lists. sizes and total
// are results: both are reset here, and sizes is left ascending because the ranks below and
// frequentKeys read it that way.
template <class Index>
void summary(const Index& index, const char* which, uint64_t totalRange, std::vector<uint64_t>& sizes,
             uint64_t& total) {
    fprintf(stderr, "Total minimizer in %s index : %d\n", which, int(index.size()));
    sizes.clear();
    total = 0;
    for (const auto& e : index) {
        sizes.push_back(e.second.items.size());
        total += e.second.items.size();
    }
    std::sort(sizes.begin(), sizes.end());
    const size_t n = sizes.size();
    fprintf(stderr,
            "Total range %llu, total items in index : %llu , average %llu item per minimizer, median %llu max %llu\n",
            (unsigned long long)totalRange, (unsigned long long)total, (unsigned long long)(n ? total / n : 0),
            (unsigned long long)(n ? sizes[n / 2] : 0), (unsigned long long)(n ? sizes[n - 1] : 0));
    printQuantiles(sizes, total);
}

// The most frequent single keys with their largest cid ranges.
void frequentKeys(const MinimerIndex& idx, const std::vector<uint64_t>& sizes) {
    const size_t n = sizes.size();
    if (n < 11) return;
    // The tenth largest count is the threshold, and ties with it are let in, so more than ten keys
    // may print. Twelve keys with the counts 1, 2, 2, 2 and eight times 9 give t = sizes[2] = 2
    // and eleven lines.
    const uint64_t t = sizes[n - 10];
    std::vector<uint64_t> keys;
    for (const auto& e : idx.single_index)
        if (e.second.items.size() >= t) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    std::vector<CidRange> ranges;
    for (uint64_t key : keys) {
        const MinimerIndexItem& item = idx.single_index.at(key);
        fprintf(stderr, "Minimizer %x\t%u\t%u\t", unsigned(key & 0xffffffffu), unsigned(item.items.size()),
                unsigned(item.cid_ranges.size()));
        // Sorted in a copy because the index is read-only here. The stable sort keeps cids with
        // equally many postings in the order of the item.
        ranges = item.cid_ranges;
        std::stable_sort(ranges.begin(), ranges.end(),
                         [](const CidRange& a, const CidRange& b) { return a.end - a.begin > b.end - b.begin; });
        for (size_t i = 0; i < ranges.size() && i < 10; ++i)
            fprintf(stderr, "%d:%d ", int(ranges[i].cid), ranges[i].end - ranges[i].begin);
        fputc('\n', stderr);
    }
}

std::vector<int32_t> sortedCids(const MinimerIndex& idx) {
    std::vector<int32_t> cids;
    for (const auto& s : idx.seq_table) cids.push_back(s.first);
    std::sort(cids.begin(), cids.end());
    return cids;
}

void dump(const MinimerIndex& idx, const std::vector<int32_t>& cids) {
    for (int32_t cid : cids) {
        const SeqEntry& s = idx.seq_table.at(cid);
        fprintf(stderr, "C%d %s %d: ", cid, nameOf(s), int(s.length));
        for (const Minimizer& m : s.minimizers) fprintf(stderr, " %s", minimizerText(m).c_str());
        fputc('\n', stderr);
    }
    fprintf(stderr, "multi idx %d\n", int(idx.multi_index.size()));
    // Sorting pointers spares copying the key vectors. They stay valid because the map does not
    // change meanwhile, and the comparison orders by content, not by address.
    std::vector<const std::vector<uint64_t>*> keys;
    for (const auto& e : idx.multi_index) keys.push_back(&e.first);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    for (const auto* key : keys) {
        const MinimerIndexItem& item = idx.multi_index.at(*key);
        fprintf(stderr, "%s %d: ", keyText(*key).c_str(), int(item.items.size()));
        for (uint64_t y : item.items) {
            // A posting's cid may lack an entry in the sequence table, so find is used; at would
            // throw.
            const auto it = idx.seq_table.find(int32_t(wordCid(y)));
            fprintf(stderr, " %s:%u%c", it == idx.seq_table.end() ? "unknown" : nameOf(it->second), wordPos(y),
                    wordStrand(y) ? '-' : '+');
        }
        fputc('\n', stderr);
    }
}

// Lengths of a sequence lying far (150, 75 bases) from its high-quality
// minimizers, with the spans printed; 32-bit unsigned arithmetic.
void uncovered(const std::vector<Minimizer>& ms, const std::vector<char>& hq, uint32_t length, uint32_t& len150,
               uint32_t& len75) {
    // A high-quality minimizer reaches 150 (or 75) bases to each side, so a gap at an end of the
    // sequence loses that reach once and a gap between two of them loses it twice. With positions
    // 400 and 1000 and length 1200, len150 grows by 250 + 300 + 50 = 600 and len75 by 325 + 450 +
    // 125 = 900. Positions have to ascend, or the unsigned differences wrap.
    bool any = false;
    uint32_t prev = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
        if (!hq[i]) continue;
        const uint32_t p = wordPos(ms[i].y);
        if (!any) {
            if (p > 150) len150 += p - 150;
            if (p > 75) {
                len75 += p - 75;
                // The printed span is the whole gap, not just the part beyond reach.
                fprintf(stderr, " %d-%d", 0, int(p));
            }
        } else {
            const uint32_t d = p - prev;
            if (d > 300) len150 += d - 300;
            if (d > 150) {
                len75 += d - 150;
                fprintf(stderr, " %d-%d", int(prev), int(p));
            }
        }
        any = true;
        prev = p;
    }
    if (!any) {
        len150 = len75 = length;
        return;
    }
    const uint32_t d = length - prev;
    if (d > 150) len150 += d - 150;
    if (d > 75) {
        len75 += d - 75;
        fprintf(stderr, " %d-%d", int(prev), int(length));
    }
}

void coverage(const MinimerIndex& idx, const Param& param, const std::vector<int32_t>& cids, bool withMulti) {
    static ProfileCounter* const singleTimer = getProfileCounter("\"buildMinimizerIndex_stat::coverage_single\"");
    static ProfileCounter* const multiTimer = getProfileCounter("\"buildMinimizerIndex_stat::coverage_multi\"");
    fputs(withMulti ? "Check highqual coverage with single and multi index\n" : "Check highqual coverage with single index\n",
          stderr);
    const size_t len = size_t(param.multi_len);
    // Cast directly, a negative max_occ would turn into a huge size_t and let all keys through. It
    // is clamped for the cast, and noneHq makes such a setting accept no key.
    const size_t maxOcc = size_t(std::max(param.max_occ, 0));
    const bool noneHq = param.max_occ < 0;
    uint32_t tot150 = 0, tot75 = 0;
    uint64_t totRange = 0;
    std::vector<char> hq;
    std::vector<uint64_t> key;
    for (int32_t cid : cids) {
        const SeqEntry& s = idx.seq_table.at(cid);
        const std::vector<Minimizer>& ms = s.minimizers;
        const size_t n = ms.size();
        totRange += s.length;
        fprintf(stderr, "C%d %s %d %d : ", cid, nameOf(s), int(s.length), int(n));
        hq.assign(n, 0);
        {
            ProfileTimer t(singleTimer);
            for (size_t i = 0; i < n; ++i) {
                const auto it = idx.single_index.find(ms[i].key());
                // A key absent from the single index, for instance after pruneSingle, counts as
                // low quality just like one that is too frequent.
                hq[i] = !noneHq && it != idx.single_index.end() && it->second.items.size() <= maxOcc;
            }
        }
        if (withMulti) {
            ProfileTimer t(multiTimer);
            // Each turn handles one maximal run [a, b) of low-quality minimizers with a sliding
            // window of len. b is fixed before a window is marked, so marking inside the run
            // cannot shift its end.
            for (size_t a = 0; a < n;) {
                if (hq[a]) {
                    ++a;
                    continue;
                }
                size_t b = a;
                while (b < n && !hq[b]) ++b;
                const bool endsAtHq = b < n;
                // b - a >= len is tested first because b - len is unsigned and would wrap for a
                // short run near the start.
                for (size_t g = a; b - a >= len && g < b - len;) {
                    uint64_t posting;
                    const bool found = multiKey(&ms[g], int32_t(len), key, posting);
                    const auto it = found ? idx.multi_index.find(key) : idx.multi_index.end();
                    if (!noneHq && it != idx.multi_index.end() && it->second.items.size() <= maxOcc) {
                        // One multi key that is rare enough lifts all len minimizers of its
                        // window. The next window starts behind it, so accepted windows do not
                        // overlap; a miss moves on by one.
                        std::fill(hq.begin() + long(g), hq.begin() + long(g + len), 1);
                        if (!endsAtHq) break;
                        g += len;
                    } else {
                        ++g;
                    }
                }
                a = b;
            }
        }
        for (size_t i = 0; i < n; ++i) fprintf(stderr, "%s%s ", minimizerText(ms[i]).c_str(), hq[i] ? "" : "#");
        uint32_t len150 = 0, len75 = 0;
        uncovered(ms, hq, uint32_t(s.length), len150, len75);
        fprintf(stderr, " no_highqual_cover_len_150 %d no_highqual_cover_len_75 %d\n", int(len150), int(len75));
        tot150 += len150;
        tot75 += len75;
    }
    fprintf(stderr,
            "Tot hap %d, tot range %d, low_qual_minimizer_cnt %d, no_highqual_cover_len_150 %d, "
            "no_highqual_cover_len_75 %d\n",
            int(cids.size()), int(totRange), param.max_occ, int(tot150), int(tot75));
}

}  // namespace

void buildMinimizerIndex_stat(const MinimerIndex& idx, const Param& param, int32_t level) {
    uint64_t totalRange = 0;
    for (const auto& s : idx.seq_table) totalRange += s.second.length;
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    {
        static ProfileCounter* const timer = getProfileCounter("\"buildMinimizerIndex_stat::single_idx\"");
        ProfileTimer t(timer);
        summary(idx.single_index, "single", totalRange, sizes, total);
        // frequentKeys needs the sizes of the single index, so it has to run before the multi
        // summary overwrites them.
        if (level != 0) frequentKeys(idx, sizes);
    }
    {
        static ProfileCounter* const timer = getProfileCounter("\"buildMinimizerIndex_stat::multi_idx\"");
        ProfileTimer t(timer);
        if (idx.multi_index.empty())
            fprintf(stderr, "Total minimizer in multi index : %d\n", 0);
        else
            summary(idx.multi_index, "multi", totalRange, sizes, total);
    }
    if (level <= 2) return;
    // coverage uses multi_len as window length and step, so a value below 1 has to be stopped
    // here.
    if (!checkParam(param)) return;
    const std::vector<int32_t> cids = sortedCids(idx);
    dump(idx, cids);
    coverage(idx, param, cids, false);
    coverage(idx, param, cids, true);
}

}  // namespace MinimizerAligner
