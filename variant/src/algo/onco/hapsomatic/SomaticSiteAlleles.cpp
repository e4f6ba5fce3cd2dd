/*
 * Turns the variants that start at one position into one column per allele and folds the read x
 * haplotype log10 likelihoods into those columns. groupFragments runs once per region, and
 * alleleBufferSize and startRegion prepare the text buffer; buildAlleleLikelihoods then runs
 * position by position and moves the site's cursor forward. Rewritten alleles point into that
 * buffer, and fragment rows point into the likelihoods or the fragment storage, so those vectors
 * must stay put while the pointers are in use.
 */
#include "algo/onco/hapsomatic/SomaticSiteAlleles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "algo/onco/hapsomatic/HapSomaticRegion.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMinusInf = -std::numeric_limits<double>::infinity();

bool secondaryDuplicateOrSupplementary(const Read& r) { return (r.flag & (0x100 | 0x400 | 0x800)) != 0; }

ReadWindow spanOf(const ReadWindow& a, const ReadWindow& b) {
    return ReadWindow{std::min(a.start, b.start), std::max(a.end, b.end)};
}

// The allele covers [pos, pos + L), and half-open ranges meet when each starts before the other
// ends. The 64-bit sum keeps pos + L from wrapping.
bool overlaps(const ReadWindow& w, uint32_t pos, int32_t L) {
    return w.start < int64_t(pos) + L && int64_t(pos) < w.end;
}

// The longest REF among the variants with an ALT (the first on ties), or null.
const RegionVariant* longestRef(const std::vector<RegionVariant>& variants) {
    const RegionVariant* best = nullptr;
    for (const RegionVariant& v : variants)
        if (v.alt.length > 0 && (!best || v.ref.length > best->ref.length)) best = &v;
    return best;
}

// An empty allele may hold no bases pointer at all: memcmp must not see it.
bool startsWith(const PHMMAllele& a, const PHMMAllele& prefix) {
    return a.length >= prefix.length &&
           (prefix.length == 0 || std::memcmp(a.bases, prefix.bases, size_t(prefix.length)) == 0);
}

bool sameBases(const PHMMAllele& a, const PHMMAllele& b) { return a.length == b.length && startsWith(a, b); }

// v is already stretched to the common REF, so a given allele matches as a prefix with the same
// length change: given A to AT matches ACG to ATCG.
bool matchesGiven(const RegionVariant& v, const std::vector<RegionVariant>* given) {
    if (!given) return false;
    for (const RegionVariant& g : *given) {
        if (g.alt.length == 0) continue;
        if (v.ref.length - v.alt.length != g.ref.length - g.alt.length) continue;
        if (startsWith(v.alt, g.alt) && startsWith(v.ref, g.ref)) return true;
    }
    return false;
}

// Column values of one haplotype row: per allele the best of its haplotypes.
void fillRow(const double* hapRow, const std::vector<std::vector<int>>& lists, double* out) {
    for (size_t c = 0; c < lists.size(); ++c) {
        // An allele without haplotypes, such as a given one that none carries, keeps minus
        // infinity.
        double v = kMinusInf;
        for (int h : lists[c]) v = std::max(v, hapRow[h]);
        out[c] = v;
    }
}

}  // namespace

// For a read of length 100 with soff 10, eoff 95, sloc 1000 and eloc 1085 the window is [988,
// 1092).
ReadWindow readWindow(const ReadClip& c) {
    return ReadWindow{int64_t(c.sloc) - c.soff - 2, int64_t(c.read->len) + int64_t(c.eloc) - c.eoff + 2};
}

// Adding the log10 rows of one name multiplies the reads' likelihoods. A name with a single scored
// read gets a pointer into hapLikelihoods instead, which must outlive out unchanged.
void groupFragments(const std::vector<ReadClip>& reads, const std::vector<double>& hapLikelihoods, size_t H,
                    FragmentRows& out) {
    const size_t N = reads.size();
    out.rows.assign(N, nullptr);
    out.windows.assign(N, ReadWindow());
    out.storage.clear();
    if (H == 0) return;
    std::unordered_map<std::string_view, size_t> byName;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < N; ++i) {
        if (std::isnan(hapLikelihoods[i * H])) continue;
        const char* q = reads[i].read->qname;
        const auto it = byName.emplace(std::string_view(q ? q : ""), groups.size());
        if (it.second) groups.emplace_back();
        groups[it.first->second].push_back(i);
    }
    // Storage gets its full size before pointers into it are handed out; growing it later would
    // leave them dangling.
    size_t multi = 0;
    for (const auto& g : groups) multi += g.size() > 1;
    out.storage.assign(multi * H, 0.0);
    size_t next = 0;
    for (const auto& g : groups) {
        const size_t first = g[0];
        if (g.size() == 1) {
            out.rows[first] = hapLikelihoods.data() + first * H;
            out.windows[first] = readWindow(reads[first]);
            continue;
        }
        double* sum = out.storage.data() + next * H;
        ++next;
        // Rows up to the second primary read; the window of the first two.
        size_t primaries = 0, last = g.size();
        ReadWindow w[2];
        for (size_t k = 0; k < g.size(); ++k) {
            if (secondaryDuplicateOrSupplementary(*reads[g[k]].read)) continue;
            if (primaries < 2) w[primaries] = readWindow(reads[g[k]]);
            // Primary, supplementary, primary, primary gives last = 3: the supplementary row is
            // summed, the fourth row is not. With fewer than two primaries the whole group is
            // summed.
            if (++primaries == 2) {
                last = k + 1;
                break;
            }
        }
        for (size_t k = 0; k < last; ++k) {
            const double* row = hapLikelihoods.data() + g[k] * H;
            for (size_t h = 0; h < H; ++h) sum[h] += row[h];
        }
        out.rows[first] = sum;
        if (primaries >= 2) out.windows[first] = spanOf(w[0], w[1]);
        else if (primaries == 1) out.windows[first] = w[0];
        else out.windows[first] = readWindow(reads[first]);
    }
}

// Must cover what buildAlleleLikelihoods writes: ALT length 1 and REF length 1 under L = 3 take 3
// bytes. L here also includes variants with an empty ALT, so it can exceed the one used there but
// not fall below it.
size_t alleleBufferSize(uint32_t start, uint32_t end, const RegionVarMap& candidates) {
    size_t total = 0;
    for (auto it = candidates.lower_bound(start); it != candidates.end() && it->first < end; ++it) {
        int32_t L = 0;
        for (const RegionVariant& v : it->second) L = std::max(L, v.ref.length);
        for (const RegionVariant& v : it->second)
            if (v.alt.length > 0 && (v.ref.length < L || v.alt.tag != 0))
                total += size_t(L + v.alt.length - v.ref.length);
    }
    return total;
}

void SomaticSite::startRegion(size_t bufferSize) {
    alleleTextBuffer.assign(bufferSize, 0);
    cursor = 0;
}

// Call it once per list of variants: the rewrite stores the extension as the tag, and a second
// pass would take that tag as a reason to copy again with REF's first base.
bool buildAlleleLikelihoods(uint32_t pos, const std::vector<ReadClip>& reads, size_t H,
                            std::vector<RegionVariant>& variants, const std::vector<RegionVariant>* given,
                            const char* refAtPos, const std::vector<double>& hapLikelihoods,
                            const FragmentRows* fragments, std::vector<int>& clipstatus, SomaticSite& site) {
    // The extension below reads reference bases past the variant's own REF, so given variants are
    // pointed at the reference, which must hold L bases from pos.
    for (RegionVariant& v : variants)
        if (v.index < 0 && v.alt.length > 0 && refAtPos) v.ref.bases = refAtPos;
    const RegionVariant* longest = longestRef(variants);
    const int32_t L = longest ? longest->ref.length : 0;
    site.refBases = longest ? longest->ref.bases : refAtPos;
    site.refLength = L;
    site.alleles.clear();
    site.forcedAlleles.clear();
    site.hapLists.assign(1, std::vector<int>());
    site.marks.assign(H, 0);
    for (RegionVariant& v : variants) {
        if (v.alt.length > 0) {
            if (v.index >= 0 && size_t(v.index) < H) site.marks[size_t(v.index)] = 1;
            if (v.ref.length < L || v.alt.tag != 0) {
                // With a common REF of ACT, a variant A to G gets ext = 2 and becomes GCT.
                const int32_t ext = L - v.ref.length;
                char* out = site.alleleTextBuffer.data() + site.cursor;
                out[0] = v.alt.tag != 0 ? v.ref.bases[0] : v.alt.bases[0];
                std::memcpy(out + 1, v.alt.bases + 1, size_t(v.alt.length - 1));
                if (ext > 0) std::memcpy(out + v.alt.length, v.ref.bases + v.ref.length, size_t(ext));
                site.cursor += size_t(v.alt.length + ext);
                v.alt = PHMMAllele(out, v.alt.length + ext, ext);
                v.ref.length += ext;
            }
        } else {
            if (v.index < 0) continue;
            // A haplotype with the empty allele is marked too, which keeps it out of the REF list.
            if (size_t(v.index) < H) site.marks[size_t(v.index)] = 1;
        }
        size_t k = 0;
        while (k < site.alleles.size() && !sameBases(site.alleles[k], v.alt)) ++k;
        if (k == site.alleles.size()) {
            site.alleles.push_back(v.alt);
            site.forcedAlleles.push_back(matchesGiven(v, given) ? 1 : 0);
            site.hapLists.emplace_back();
            if (v.index >= 0) site.hapLists.back().push_back(v.index);
        } else if (v.index < 0) {
            site.forcedAlleles[k] = 1;
        } else {
            site.hapLists[k + 1].push_back(v.index);
        }
    }
    for (size_t h = 0; h < H; ++h)
        if (!site.marks[h]) site.hapLists[0].push_back(int(h));
    std::fill(site.marks.begin(), site.marks.end(), 0);
    // On false the texts, both matrices and clipstatus still hold what was there before the call.
    if (site.alleles.empty() || (site.alleles.size() == 1 && site.alleles[0].length == 0)) return false;

    site.alleleTexts.clear();
    site.alleleTexts.emplace_back(std::string(site.refBases, size_t(L)), 0);
    for (size_t k = 0; k < site.alleles.size(); ++k)
        site.alleleTexts.emplace_back(std::string(site.alleles[k].bases, size_t(site.alleles[k].length)),
                                      int(k + 1));
    std::sort(site.alleleTexts.begin() + 1, site.alleleTexts.end());

    const size_t nCol = site.alleles.size() + 1, N = reads.size();
    site.alleleLikelihoods.assign(N * nCol, 0.0);
    if (fragments) site.fragmentLikelihoods.assign(N * nCol, 0.0);
    else site.fragmentLikelihoods.clear();
    for (size_t r = 0; r < N; ++r) {
        int& status = clipstatus[r];
        status &= CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD_FILTER;
        const double* hapRow = hapLikelihoods.data() + r * H;
        const bool scored = H > 0 && !std::isnan(hapRow[0]);
        const bool over = overlaps(readWindow(reads[r]), pos, L);
        double* row = site.alleleLikelihoods.data() + r * nCol;
        if (!fragments) {
            if (over) status |= CLIP_OVERLAPS_EVENT;
            // Without fragments a read must also have passed both filters; with them its row needs
            // just scores and overlap.
            if (status == (CLIP_PASS_BASE_FILTER | CLIP_PASS_LIKELIHOOD_FILTER | CLIP_OVERLAPS_EVENT) && scored)
                fillRow(hapRow, site.hapLists, row);
            else
                row[0] = kNaN;
            continue;
        }
        if (scored && over) {
            status |= CLIP_OVERLAPS_EVENT;
            fillRow(hapRow, site.hapLists, row);
        } else {
            // The NaN goes into column 0 alone and the other cells stay 0, so a reader must test
            // column 0.
            row[0] = kNaN;
        }
        double* frag = site.fragmentLikelihoods.data() + r * nCol;
        // The fragment's window decides here, so this row can be filled though the read itself
        // misses the site.
        if (fragments->rows[r] && overlaps(fragments->windows[r], pos, L)) fillRow(fragments->rows[r], site.hapLists, frag);
        else frag[0] = kNaN;
    }
    return true;
}
