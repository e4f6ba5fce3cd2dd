/*
 * Finds short tandem repeats in base strings and records, per base, the category number of the
 * repeated unit. mark_repeats_of_unit scans for one unit length and asks getCategory for the
 * number; mark_repeating_patterns repeats that with growing lengths over one marks array. Of the
 * two group functions, one scans its reads into a shared vector, the other marks each read alone
 * and then carries the marks over to consensus offsets. Unit lengths above 3 break the
 * precondition of getCategory.
 */
#include "algo/umi/model/UmiRepeats.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "algo/vcall/BaseLikelihoodTable.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"

namespace {

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
inline int code(char c) { return kBaseCode[uint8_t(c)]; }

// A consensus insertion: reference position, length, consensus offset.
struct ConsensusInsertion {
    int64_t pos;
    int64_t len;
    int64_t offset;
};

// Keeps the smallest non-zero mark, so the order of the reads does not matter: 6 then 2 and 2 then
// 6 both leave 2.
inline void mergeMark(uint8_t m, unsigned char& c) {
    if (!m) return;
    if (!c || m < c) c = m;
}

}  // namespace

int UMI_RepeatingPatternCategory::getCategory(const char* unit, int len) {
    assert(len <= 3 && len > 0);
    const int a = code(unit[0]);
    if (len == 1) return a == 4 ? 0 : a + 1;
    const int b = code(unit[1]);
    // The unordered pair decides: AC and CA both give 5 + 0 + 1 = 6, GT gives 5 + 8 + 3 = 16.
    if (len == 2) return (a == 4 || b == 4) ? 0 : 5 + 4 * std::min(a, b) + std::max(a, b);
    const int c = code(unit[2]);
    if (a == 4 || b == 4 || c == 4) return 0;
    // The smallest base-4 value among the rotations names the unit: CAG is 18, AGC 9 and GCA 36,
    // so each of them gives 21 + 9 = 30.
    return 21 + std::min({16 * a + 4 * b + c, 16 * b + 4 * c + a, 16 * c + 4 * a + b});
}

int mark_repeats_of_unit(const char* seq, int seqLen, uint8_t* marks, int minSpan, int k) {
    if (k <= 0 || seqLen < k) return 0;
    const int last = seqLen - k;
    // A run needs more full copies than this, so that they span minSpan without the partial unit:
    // minSpan 7 with k 2 gives 3, hence 4 copies (8 bases).
    const int need = (minSpan - 1) / k;
    int count = 0;
    int p = 0;
    while (p <= last) {
        if (!(p + 2 * k < seqLen && memcmp(seq + p, seq + p + k, size_t(k)) == 0)) {
            ++p;
            continue;
        }
        const int runStart = p;
        int copies = 1;
        p += k;
        while (p <= last && memcmp(seq + p, seq + runStart, size_t(k)) == 0) {
            ++copies;
            p += k;
        }
        if (copies <= need) {
            if (p > last) break;
            continue;
        }
        int runEnd = runStart + copies * k;
        // Extends the run over the partial unit: ACACACA with k 2 has three copies, so runEnd goes
        // from 6 to 7.
        for (int j = 0; j < k && runEnd < seqLen && seq[runEnd] == seq[runStart + j]; ++j) ++runEnd;
        bool homopolymer = k >= 2;
        for (int j = 1; j < k && homopolymer; ++j) homopolymer = seq[runStart + j] == seq[runStart];
        if (!homopolymer && marks) {
            const uint8_t cat = uint8_t(UMI_RepeatingPatternCategory::getCategory(seq + runStart, k));
            for (int q = runStart; q < runEnd; ++q) {
                if (marks[q]) continue;
                marks[q] = cat;
                ++count;
            }
        }
        p = runStart + copies * k;
    }
    return count;
}

int mark_repeating_patterns(const char* seq, int seqLen, uint8_t* marks, int minSpan, int maxUnitLen) {
    int n = 0;
    for (int k = 1; k <= maxUnitLen; ++k) n += mark_repeats_of_unit(seq, seqLen, marks, minSpan, k);
    return n;
}

int64_t mark_reads_repeating_patterns(const ReadArray& reads, std::vector<uint8_t>& marks, int minSpan,
                                      int maxUnitLen) {
    marks.assign(reads.empty() ? 0 : size_t(reads[0]->len), 0);
    for (const Read* r : reads) {
        // marks has the first read's length, so the tail of a longer read is not scanned and no
        // write passes the end.
        const int len = std::min(r->len, int(marks.size()));
        mark_repeating_patterns(reinterpret_cast<const char*>(r->getBases()), len, marks.data(), minSpan,
                                maxUnitLen);
    }
    return int64_t(marks.size()) - std::count(marks.begin(), marks.end(), 0);
}

int mark_reads_common_repeating(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips,
                                int64_t start, int64_t end, int consLen, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minSpan, int maxUnitLen) {
    const int64_t span = std::max<int64_t>(end - start, 0);
    // Consensus offset of every reference position of the window.
    std::vector<int64_t> refOffset(size_t(span), -1);
    std::vector<ConsensusInsertion> insertions;
    // r also advances over soft clips, so start has to be the position of the first clipped base:
    // from start 100, 3S5M maps 100-102 to offsets 0-2 and 103-107 to 3-7.
    int64_t s = 0, r = start;
    for (unsigned int w : cigar) {
        const int op = int(w & 0xf);
        const int64_t len = int64_t(w >> 4);
        const bool query = bam_cigar_consumes_query(op);
        if (op == BAM_CINS) {
            insertions.push_back({r, len, s});
        } else if (bam_cigar_consumes_ref(op) || op == BAM_CSOFT_CLIP) {
            for (int64_t i = 0; i < len; ++i) {
                const int64_t q = r + i;
                // s stands still over a deletion or skip, so those positions get the offset of the
                // next consensus base.
                if (q >= start && q < end) refOffset[size_t(q - start)] = s + (query ? i : 0);
            }
            r += len;
        }
        if (query) s += len;
    }

    marks.assign(size_t(std::max(consLen, 0)), 0);
    std::vector<uint8_t> own;
    auto put = [&](int64_t offset, uint8_t m) {
        // Drops the -1 of positions the CIGAR does not cover.
        if (offset >= 0 && offset < consLen) mergeMark(m, marks[size_t(offset)]);
    };
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* read = reads[i];
        const char* bases = reinterpret_cast<const char*>(read->getBases());
        own.assign(size_t(read->len), 0);
        if (!mark_repeating_patterns(bases, read->len, own.data(), minSpan, maxUnitLen)) continue;
        if (end > int64_t(read->pos)) {
            Read::AlignEvent ev;
            read->beginAlign(ev, read->pos, Locus(std::min<int64_t>(end, UINT32_MAX)), Read::SNP | Read::INS);
            while (read->nextAlign(ev)) {
                if (ev.type == Read::INS) {
                    for (const ConsensusInsertion& ci : insertions) {
                        // An insertion is projected only onto a consensus insertion of the same
                        // position and length; otherwise its bases have no counterpart.
                        if (ci.pos != int64_t(ev.sloc) || ci.len != int64_t(ev.eoff - ev.soff)) continue;
                        for (int32_t o = ev.soff; o < ev.eoff; ++o)
                            if (code(bases[o]) <= 3) put(ci.offset + (o - ev.soff), own[size_t(o)]);
                        break;
                    }
                    continue;
                }
                for (Locus q = ev.sloc; q < ev.eloc; ++q) {
                    if (int64_t(q) < start || int64_t(q) >= end) continue;
                    const int32_t o = ev.soff + int32_t(q - ev.sloc);
                    if (code(bases[o]) <= 3) put(refOffset[size_t(int64_t(q) - start)], own[size_t(o)]);
                }
            }
        }
        const int lead = i < clips.size() ? clips[i].first : 0;
        const int trail = i < clips.size() ? clips[i].second : 0;
        auto clipped = [&](int64_t q, int o) {
            // rawCigar is indexed by window position, so it needs end - start entries.
            if (q < start || q >= end || rawCigar[size_t(q - start)] != BAM_CSOFT_CLIP) return;
            if (code(bases[o]) <= 3) put(refOffset[size_t(q - start)], own[size_t(o)]);
        };
        // Clipped bases are laid out beside the aligned span: with pos 100 and lead 3, bases 0-2
        // fall on 97-99.
        for (int j = 0; j < lead; ++j) clipped(int64_t(read->pos) - lead + j, j);
        for (int j = 0; j < trail; ++j) clipped(int64_t(read->end) + j, read->len - trail + j);
    }
    return int(marks.size() - size_t(std::count(marks.begin(), marks.end(), 0)));
}
