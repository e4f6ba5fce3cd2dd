/*
 * Derives a consensus alignment for a group of reads by weighted voting. collect_reads_events
 * counts matches, deletions, clips and insertions per reference position; mark_reads_common_events
 * turns these counts into one operation per position and a set of accepted insertions;
 * build_consensus_cigar writes both out as a CIGAR. The steps must run in this order. The middle
 * one may shrink start and end, and the mask it returns matches only the shrunken range.
 */
#include "algo/umi/model/UmiEvents.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/bam/SamTag.h"
#include "readdata/reads/Read.h"

const char* groupSizeTag() {
    // Checked and stored on the first call. If the check throws, the static stays uninitialised
    // and the next call tries again. The returned pointer stays valid because the string is never
    // changed.
    static const std::string tag = [] {
        std::string text = settingText(Setting::GsTag);
        if (!isSamTagName(text))
            throw InvalidArgument(formatError(ERR_FMT("Invalid value '%s' of environment variable %s: expected %s\n"),
                                              text.c_str(), settingInfo(Setting::GsTag).name, kSamTagRule));
        return text;
    }();
    return tag.c_str();
}

namespace {

// Number of reads this record stands for, taken from an integer or text tag. A missing tag or a
// value below 1 counts as 1, and large values are capped at UINT32_MAX; text that is no whole
// number throws.
uint32_t readWeight(const BAMRead* read) {
    const char* tag = groupSizeTag();
    const uint8_t* p = bam1_aux_find(&read->bam, tag);
    if (!p) return 1;
    const char* text = aux_string_value(p);
    int64_t w = 0;
    if (!text) w = int64_t(aux_int_value(p));
    else if (readWholeInt64(text, INT64_MIN, INT64_MAX, &w) != NumberText::Ok)
        throw RuntimeError(std::string("read ") + bam1_qname(&read->bam) + " has " + tag + " value \"" + text +
                           "\", which is no whole number");
    return w < 1 ? 1u : uint32_t(std::min<int64_t>(w, UINT32_MAX));
}

inline uint32_t depthOf(const PositionCounts& c) { return c.match + c.del + c.clip; }

void appendOp(std::vector<uint32_t>& cigar, uint32_t op, uint32_t len) {
    // BAM packing, length above a 4-bit operation code. Dropping zero lengths lets callers flush a
    // run that has not started yet.
    if (len) cigar.push_back(len << 4 | op);
}

}  // namespace

void collect_reads_events(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips, int64_t start,
                          int64_t end, std::vector<PositionCounts>& counts, InsertionEventMap& insertions) {
    // The counts start afresh for the window, whereas insertions are added to whatever the map
    // already holds.
    counts.assign(size_t(std::max<int64_t>(end - start, 0)), PositionCounts());
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* read = dynamic_cast<const BAMRead*>(reads[i]);
        if (!read) continue;
        const uint32_t w = readWeight(read);
        if (end > int64_t(read->pos)) {
            Read::AlignEvent ev;
            // The walk starts at the read's own position, not at start, so insertions before the
            // window are recorded too; only the per-position counts are filtered.
            read->beginAlign(ev, read->pos, Locus(std::min<int64_t>(end, UINT32_MAX)),
                             Read::SNP | Read::INS | Read::DEL);
            while (read->nextAlign(ev)) {
                if (ev.type == Read::INS) {
                    InsertionCounts& c = insertions[InsertionKey{ev.sloc, uint32_t(ev.eoff - ev.soff)}];
                    ((read->flag & BAM_FREAD1) ? c.first : c.other) += w;
                    continue;
                }
                for (Locus q = ev.sloc; q < ev.eloc; ++q) {
                    if (int64_t(q) < start || int64_t(q) >= end) continue;
                    PositionCounts& c = counts[size_t(int64_t(q) - start)];
                    (ev.type == Read::DEL ? c.del : c.match) += w;
                }
            }
        }
        // Reads beyond the end of clips count as unclipped.
        const int lead = i < clips.size() ? clips[i].first : 0;
        const int trail = i < clips.size() ? clips[i].second : 0;
        auto clip = [&](int64_t from, int64_t to) {
            for (int64_t q = std::max(from, start); q < std::min(to, end); ++q) counts[size_t(q - start)].clip += w;
        };
        // Clipped bases are laid out next to the aligned part: a read at 100 with 5 leading clips
        // counts at 95 to 99.
        clip(int64_t(read->pos) - lead, int64_t(read->pos));
        clip(int64_t(read->end), int64_t(read->end) + trail);
    }
}

// Cuts runs of value off both ends and moves start and end along. With value U, the mask U U M M U
// over [100, 105) becomes M M over [102, 104). If nothing else remains, the mask is emptied and
// end is set to start.
void trim_mask_ends(int64_t& start, int64_t& end, std::vector<uint8_t>& mask, uint8_t value) {
    if (mask.empty()) return;
    const size_t len = mask.size();
    size_t j = 0;
    while (j < len && mask[j] == value) ++j;
    if (j == len) {
        mask.clear();
        end = start;
        return;
    }
    // Needs no bounds check: the test above ensured that some element differs from value.
    size_t k = 0;
    while (mask[len - 1 - k] == value) ++k;
    if (!j && !k) return;
    mask.erase(mask.end() - std::ptrdiff_t(k), mask.end());
    mask.erase(mask.begin(), mask.begin() + std::ptrdiff_t(j));
    start += int64_t(j);
    end -= int64_t(k);
}

void mark_reads_common_events(const ReadArray& reads, const std::vector<PositionCounts>& counts,
                              InsertionEventMap& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& mask,
                              std::set<InsertionKey>& accepted, bool trimEnds) {
    const size_t n = reads.size();
    // Equal names on the first two reads mark a group of mates. Mates may cover different
    // positions, so the depth needed is halved: 6 reads require 1.5 instead of 3.
    const bool pairGroup = n >= 2 && strcmp(reads[0]->qname, reads[1]->qname) == 0;
    const double threshold = double(n) / (pairGroup ? 4.0 : 2.0);
    // Trimming moves start, but counts stay indexed from the original one.
    const int64_t s0 = start;
    const int64_t len = std::max<int64_t>(end - start, 0);
    mask.assign(size_t(len), kMaskUndecided);
    auto at = [&](int64_t pos) -> const PositionCounts& { return counts[size_t(pos - s0)]; };

    for (int64_t i = 0; i < len; ++i) {
        const PositionCounts& c = counts[size_t(i)];
        if (trimEnds) {
            if (double(depthOf(c)) < threshold) continue;
            mask[size_t(i)] = (c.match >= c.del && c.match >= c.clip) ? kMaskMatch : c.del >= c.clip ? kMaskDel
                                                                                                     : kMaskClip;
        } else {
            mask[size_t(i)] = (c.clip > c.match && c.clip > c.del) ? kMaskClip
                              : c.match >= c.del                   ? kMaskMatch
                                                                   : kMaskDel;
        }
    }
    if (trimEnds) {
        trim_mask_ends(start, end, mask, kMaskUndecided);
        // Runs after the undecided ends are gone, since that can expose a deletion as the new end.
        trim_mask_ends(start, end, mask, kMaskDel);
    }
    for (uint8_t& m : mask)
        if (m == kMaskUndecided) m = kMaskMatch;
    // Clips inside the consensus are no clips: the deletion or match wins.
    size_t lead = 0, trail = 0;
    while (lead < mask.size() && mask[lead] == kMaskClip) ++lead;
    while (trail < mask.size() - lead && mask[mask.size() - 1 - trail] == kMaskClip) ++trail;
    for (size_t j = lead; j + trail < mask.size(); ++j) {
        if (mask[j] != kMaskClip) continue;
        const PositionCounts& c = at(start + int64_t(j));
        mask[j] = c.del > c.match ? kMaskDel : kMaskMatch;
    }

    // Reverse order reaches longer insertions at a position before shorter ones, so support passed
    // down from a rejected insertion is in place when the shorter one is judged.
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
        const int64_t r = int64_t(it->first.pos);
        if (!(r - s0 > 0 && r - s0 < len - 1)) continue;
        if (r >= start && r < end && mask[size_t(r - start)] != kMaskMatch) continue;
        InsertionCounts& ic = it->second;
        const uint32_t f = ic.first, o = ic.other, t = f + o;
        const uint32_t u = depthOf(at(r));
        bool accept;
        if (!pairGroup || double(u) <= double(n) / 2.0) {
            // More than half the depth, or exactly half rounded down with at least 2: at depth 5 a
            // support of 2 passes, at depth 2 a support of 1 does not.
            accept = double(t) > double(u) / 2.0 || (t == u / 2 && t >= 2);
        } else {
            // Support from only one side of the pairs may also suffice: with 6 reads at depth 6,
            // two on one side pass, as 2 >= 6 / 3.
            accept = double(t) > double(n) / 2.0 || (t == u / 2 && t >= 2) ||
                     (((f == 0 && o >= 2) || (o == 0 && f >= 2)) && double(t) >= double(n) / 3.0);
        }
        if (accept) {
            accepted.insert(it->first);
            continue;
        }
        // Tries lengths len - 1 down to 1 and hands the support to the first one present; an
        // insertion of length 1 has none to try.
        for (uint32_t l = it->first.len; l-- > 1;) {
            auto shorter = insertions.find(InsertionKey{it->first.pos, l});
            if (shorter == insertions.end()) continue;
            shorter->second.first += f;
            shorter->second.other += o;
            ic.first = ic.other = 0;
            break;
        }
    }
}

// Appends to cigar, run by run. Mask values are used directly as CIGAR operation codes. An
// insertion goes before its position and splits the run: four matches from 10 with 3 bases
// inserted at 12 give 2M3I2M.
void build_consensus_cigar(const std::vector<uint8_t>& mask, const std::set<InsertionKey>& accepted, int64_t start,
                           int64_t end, std::vector<uint32_t>& cigar) {
    if (end <= start) return;
    uint32_t runOp = 0, runLen = 0;
    for (int64_t p = start; p < end; ++p) {
        const uint32_t m = mask[size_t(p - start)];
        // Finds the shortest accepted insertion at p; only that one is written if there are
        // several.
        auto ins = accepted.lower_bound(InsertionKey{uint32_t(p), 0});
        if (ins != accepted.end() && int64_t(ins->pos) == p) {
            appendOp(cigar, runOp, runLen);
            appendOp(cigar, BAM_CINS, ins->len);
            runOp = m;
            runLen = 1;
        } else if (runLen && m == runOp) {
            ++runLen;
        } else {
            appendOp(cigar, runOp, runLen);
            runOp = m;
            runLen = 1;
        }
    }
    appendOp(cigar, runOp, runLen);
}
