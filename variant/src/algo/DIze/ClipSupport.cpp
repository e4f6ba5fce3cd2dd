/*
 * Tests plain reads one by one against the junction of a clip consensus and records the outcome in
 * the consensus itself. fragmentWindow() first limits the part of a read's alignment that is
 * walked. A normal read is then searched for the junction as a plain byte string, and reads not
 * settled that way are compared base by base, outward from the junction position. Tumour reads end
 * as support or as an intrusion length; normal reads end as an intrusion length or, in syn mode,
 * may reject the clip and stop the scan.
 */
#include "algo/DIze/ClipSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace {

struct Block {
    Locus begin, end;
    int32_t queryOffset;
};

}  // namespace

// Narrowing needs a paired read with both mates mapped (flag bits 0x1, 0x4, 0x8), opposite strands
// and a nonzero isize; otherwise the full span stays. A forward read at [1000, 1150) with mpos
// 1000 and isize 120 gets end 1120. A reverse read at [1000, 1120) with mpos 1030 gets begin 1030.
// Sums are 64-bit so that they cannot wrap.
void fragmentWindow(const Read& read, Locus& begin, Locus& end) {
    begin = read.pos;
    end = read.end;
    if (read.isize == 0 || (read.flag & 0xd) != 0x1) return;
    const bool reverse = read.flag & 0x10, mateReverse = read.flag & 0x20;
    if (reverse == mateReverse) return;
    if (!reverse) {
        if (int64_t(read.mpos) + read.isize >= int64_t(read.pos))
            end = std::min<int64_t>(end, int64_t(read.pos) + std::abs(read.isize));
    } else if (int64_t(read.mpos) + 1 < int64_t(read.end)) {
        begin = std::max<int64_t>(begin, read.mpos);
    }
}

void countClipSupport(const std::vector<const Read*>& plainReads, SoftClipStruct& r, const uint32_t bounds[4],
                      int minLen, int tumorIndex, bool synMode) {
    r.status = 1;
    const int s = r.side;
    const Locus a = bounds[s], e = bounds[s + 2];
    if (a >= e || plainReads.empty()) return;
    const Locus p = r.pos;
    const int64_t H = r.clipLength, A = r.anchorLength;
    std::vector<Block> blocks;

    // The junction sequence a normal read must not carry, inside the clip
    // read's own bases (the consensus anchor may come from a longer read).
    const int64_t c = std::min<int64_t>(minLen, H);
    // The junction is c clip bases next to a2 anchor bases, read as one stretch of clipRead's
    // memory, so a2 may not pass that read's ends. With minLen 10, clip 25 and anchor 40 it is 10
    // + 10 bases; if clipRead has just 6 bases beyond the clip, it is 10 + 6.
    int64_t a2 = std::min<int64_t>(A, c);
    const uint8_t* junction = nullptr;
    int64_t junctionLength = 0;
    {
        const Read* cr = r.clipRead;
        const uint8_t* base = cr ? cr->getBases() : nullptr;
        if (s == 0) {
            junction = r.clip + (H - c);
            if (base) a2 = std::min<int64_t>(a2, (base + cr->len) - (r.clip + H));
        } else {
            if (base) a2 = std::min<int64_t>(a2, r.clip - base);
            junction = r.clip - a2;
        }
        junctionLength = c + std::max<int64_t>(a2, 0);
    }

    for (const Read* read : plainReads) {
        if (read->end < a || read->pos > e) continue;
        Locus wb, we;
        fragmentWindow(*read, wb, we);
        blocks.clear();
        Read::AlignEvent ev;
        read->beginAlign(ev, wb, we, Read::SNP | Read::INS | Read::DEL | Read::SCL);
        while (read->nextAlign(ev)) {
            switch (ev.type) {
            case Read::SNP: blocks.push_back({ev.sloc, ev.eloc, ev.soff}); break;
            case Read::INS:
            case Read::SCL:
            case Read::DEL: break;
            default: std::fprintf(stderr, "Unrecognized cigar operator: %d\n", int(ev.type));
            }
        }
        if (blocks.empty()) continue;
        const bool tumor = read->rg && read->rg->sampleIndex == tumorIndex;
        const uint8_t* bases = read->getBases();
        const int64_t qlen = read->len;

        int64_t intrude = -1;  // a normal read's intruding length
        if (!tumor) {
            const uint8_t* hit = junctionLength <= qlen
                                     ? static_cast<const uint8_t*>(memmem(bases, size_t(qlen), junction, size_t(junctionLength)))
                                     : nullptr;
            if (hit) {
                // An empty junction is found in any read, so with c == 0 a hit proves nothing and
                // the normal read is passed over.
                if (c == 0) continue;
                intrude = c;
            }
        }
        if (intrude < 0) {
            int64_t o = 0, n = 0;
            const Block* in = nullptr;
            if (s == 0) {
                if (!(read->pos <= p && p < read->end)) continue;
                for (const Block& b : blocks)
                    if (b.begin <= p && p < b.end) in = &b;
                if (!in) continue;
                // Read offset of the base aligned at p: a block starting at 1000 with queryOffset
                // 5 and p = 1040 gives 45, so the clip is compared from base 44 downwards.
                o = int64_t(p) - in->begin + in->queryOffset;
                if (!(o > 0 && o < qlen)) continue;
                if (tumor) {
                    const int64_t k = std::min(A, qlen - o);
                    if (std::memcmp(bases + o, r.anchor, size_t(k)) != 0) continue;
                }
                n = std::min(H, o);
                // m counts matching bases from the junction outward, over at most n. With a
                // 25-base clip and o = 12, n is 12: a tumour read matching all 12 is support, one
                // matching 7 goes to intrusions[7], and one matching none is dropped.
                int64_t m = 0;
                while (m < n && bases[o - 1 - m] == r.clip[H - 1 - m]) ++m;
                if (n == 0 || m == 0) continue;
                if (m == n) {
                    if (tumor) {
                        ++r.support;
                        r.mapqSum += read->mapq;
                        continue;
                    }
                    intrude = n;
                } else if (tumor) {
                    ++r.intrusions[uint32_t(m)];
                    continue;
                } else {
                    intrude = m;
                }
            } else {
                if (!(read->pos < p && p <= read->end)) continue;
                for (const Block& b : blocks)
                    if (b.begin <= p - 1 && p - 1 < b.end) in = &b;
                if (!in) continue;
                // On this side p is one past the last anchor base, so the block must hold p - 1
                // and o is the first base on the clip's side.
                o = int64_t(p) - 1 - in->begin + in->queryOffset + 1;
                if (!(o > 0 && o < qlen)) continue;
                if (tumor) {
                    const int64_t k = std::min(A, o);
                    if (std::memcmp(bases + o - k, r.anchor + (A - k), size_t(k)) != 0) continue;
                }
                n = std::min(H, qlen - o);
                int64_t m = 0;
                while (m < n && bases[o + m] == r.clip[m]) ++m;
                if (n == 0 || m == 0) continue;
                if (m == n) {
                    if (tumor) {
                        ++r.support;
                        r.mapqSum += read->mapq;
                        continue;
                    }
                    intrude = n;
                } else if (tumor) {
                    ++r.intrusions[uint32_t(m)];
                    continue;
                } else {
                    intrude = m;
                }
            }
        }
        // A normal read intruding with length intrude.
        if (synMode) {
            const Block& first = blocks.front();
            const Block& last = blocks.back();
            const bool edgeAtJunction = s == 0 ? (minLen < first.queryOffset && first.begin == p)
                                               : (minLen < qlen - last.queryOffset && last.end == p);
            // A hit yields min(minLen, clip length), so for a 6-base clip with minLen 10 the first
            // test fails and the other two decide.
            if (intrude >= minLen || intrude >= int64_t(r.seedThresholdLength) || edgeAtJunction) {
                r.support = 0;
                r.status = 2;
                return;
            }
        }
        ++r.intrusions[uint32_t(intrude)];
    }
}
