/*
 * Tidies the CIGAR of a read: sequence matches and mismatches become plain M, and indels at the
 * edges of the alignment can be absorbed by a neighbouring clip or dropped. A flag bit of the read
 * decides whether apply uses normalizeCigar alone or simplifyCigar, which runs collapseIndelRuns
 * first. Both return a new vector, so a record is rewritten only when the result differs, and then
 * in a copy. The number of read bases the ops cover stays the same throughout.
 */
#include "ClipTransforms.h"

#include <cstdio>
#include <cstring>

#include "BamRecord.h"
#include "Read.h"
#include "ReadFilterRegistry.h"

namespace {

// A CIGAR word has one of these codes in its low four bits and the length above them, so adding
// len << 4 lengthens an op without changing its code.
enum : uint32_t { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_EQ = 7, OP_X = 8 };

inline uint32_t opOf(uint32_t w) { return w & 0xF; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }
inline uint32_t word(uint32_t len, uint32_t op) { return len << 4 | op; }
inline bool consumesRef(uint32_t op) { return op == OP_M || op == OP_D || op == OP_N || op == OP_EQ || op == OP_X; }

// Appends an op, merging it into the last one when the codes agree.
void writeOp(std::vector<uint32_t>& out, uint32_t len, uint32_t op) {
    if (!out.empty() && opOf(out.back()) == op)
        out.back() += len << 4;
    else
        out.push_back(word(len, op));
}

}  // namespace

std::vector<uint32_t> collapseIndelRuns(int count, const uint32_t* cigar) {
    std::vector<uint32_t> out;
    out.reserve(size_t(count));
    uint32_t ins = 0, del = 0;
    auto flush = [&]() {
        const uint32_t m = ins < del ? ins : del;
        if (m) out.push_back(word(m, OP_M));
        if (ins > m) out.push_back(word(ins - m, OP_I));
        if (del > m) out.push_back(word(del - m, OP_D));
        ins = del = 0;
    };
    for (int i = 0; i < count; ++i) {
        const uint32_t op = opOf(cigar[i]), len = lenOf(cigar[i]);
        if (!len) continue;
        if (op == OP_I) {
            ins += len;
        } else if (op == OP_D) {
            del += len;
        } else {
            flush();
            out.push_back(cigar[i]);
        }
    }
    flush();
    return out;
}

// p counts the reference bases passed so far: p == 0 is the start of the alignment and p == refLen
// its end. The edge rules need both tests, so refLen is summed in a pass of its own.
std::vector<uint32_t> normalizeCigar(int count, const uint32_t* cigar) {
    uint64_t refLen = 0;
    for (int i = 0; i < count; ++i)
        if (consumesRef(opOf(cigar[i]))) refLen += lenOf(cigar[i]);
    std::vector<uint32_t> out;
    out.reserve(size_t(count));
    uint64_t p = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t op = opOf(cigar[i]);
        const uint32_t len = lenOf(cigar[i]);
        const bool nextIsS = i + 1 < count && opOf(cigar[i + 1]) == OP_S;
        const bool afterS = !out.empty() && opOf(out.back()) == OP_S;
        if (!len) continue;
        if (op == OP_EQ || op == OP_X) op = OP_M;
        // An insertion beside an outer clip joins it: 5S3I10M becomes 8S10M, and in 10M2I5S the 2S
        // written here merges with the 5S that follows. Without a clip it stays I.
        if (op == OP_I) {
            if (p > 0 && p < refLen)
                writeOp(out, len, OP_I);
            else if (p == 0 && afterS)
                out.back() += len << 4;
            else if (p == refLen && nextIsS)
                writeOp(out, len, OP_S);
            else
                writeOp(out, len, OP_I);
            continue;
        }
        if (op == OP_D) {
            // A deletion right after the leading clip is filled with clipped bases, so the
            // alignment keeps its start: 3S5D gives 3M2D, 5S3D gives 2S3M.
            if (p == 0 && afterS) {
                const uint32_t k = lenOf(out.back());
                if (k < len) {
                    out.back() = word(k, OP_M);
                    out.push_back(word(len - k, OP_D));
                } else if (k == len) {
                    out.pop_back();
                    writeOp(out, len, OP_M);
                } else {
                    out.back() = word(k - len, OP_S);
                    out.push_back(word(len, OP_M));
                }
                p += len;
                continue;
            }
            // A deletion that reaches the end is dropped unless a clip follows. Then it is kept,
            // and p moved to refLen, for the S step below to fill.
            if (p + len == refLen) {
                if (nextIsS) {
                    writeOp(out, len, OP_D);
                    p += len;
                }
                continue;
            }
        }
        // Mirrors the leading case: 10M5D3S gives 10M2D3M, and 10M3D5S gives 13M2S.
        if (op == OP_S && p == refLen && !out.empty() && opOf(out.back()) == OP_D) {
            const uint32_t ld = lenOf(out.back());
            if (len < ld) {
                out.back() = word(ld - len, OP_D);
                out.push_back(word(len, OP_M));
            } else {
                out.pop_back();
                if (!out.empty() && opOf(out.back()) == OP_M)
                    out.back() += ld << 4;
                else
                    out.push_back(word(ld, OP_M));
                if (len > ld) out.push_back(word(len - ld, OP_S));
            }
            continue;
        }
        writeOp(out, len, op);
        if (consumesRef(op)) p += len;
    }
    return out;
}

std::vector<uint32_t> simplifyCigar(int count, const uint32_t* cigar) {
    std::vector<uint32_t> collapsed = collapseIndelRuns(count, cigar);
    return normalizeCigar(int(collapsed.size()), collapsed.data());
}

Read* SimplifyCigarTransform::apply(Read* read) {
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br) return read;
    bam1_t* b = &br->bam;
    const int oldN = b->core.n_cigar_op;
    const uint32_t* old = bam1_cigar(b);
    std::vector<uint32_t> cig =
        (read->combinedFlag() & 0x100000) ? simplifyCigar(oldN, old) : normalizeCigar(oldN, old);
    // An unchanged CIGAR hands back the same pointer; otherwise the caller receives a new object.
    if (int(cig.size()) == oldN && memcmp(cig.data(), old, sizeof(uint32_t) * size_t(oldN)) == 0) return read;
    // The change goes to a copy: the read may belong to a cache whose other
    // users (other algos' views) must keep seeing it unchanged. The copy keeps
    // the read's spare room for later transforms' tags.
    const int spare = b->data_cap - b->data_len - (read->len > 0 ? read->len : 0);
    BAMRead* copy = new BAMRead(b, read->rg, spare > 0 ? spare : 0);
    b = &copy->bam;
    // Never more ops than before, so the rest of the record moves down.
    uint8_t* start = b->data + b->core.l_read_name;
    const size_t tail = size_t(b->data_len) - b->core.l_read_name - 4 * size_t(oldN);
    // Sequence, qualities and tags follow the CIGAR and move as one block; its old and new places
    // can overlap, hence memmove.
    memmove(start + 4 * cig.size(), start + 4 * size_t(oldN), tail);
    memcpy(start, cig.data(), 4 * cig.size());
    b->core.n_cigar_op = uint16_t(cig.size());
    b->data_len -= int32_t(4 * (size_t(oldN) - cig.size()));
    // The cached end belongs to the old CIGAR; a dropped trailing deletion
    // must shorten the read.
    b->cached_end = 0;
    if (b->core.n_cigar_op) b->cached_end = int32_t(bam1_ref_end(b, bam1_cigar(b)));
    copy->fromBam(b);
    // Contig indexes were translated to the merged header on the read only.
    copy->tid = read->tid;
    copy->mtid = read->mtid;
    copy->input = read->input;
    // Comes after the copies above because it takes the translated tid.
    copy->extFlags = Read::extendedFlags(b, copy->rg, copy->tid, copy->end);
    return copy;
}

void SimplifyCigarTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s\n", name);
    fprintf(stderr, "\n");
}

namespace {
TemplateReadFilterBuilder<SimplifyCigarTransform> simplifyCigarTransformBuilder("SimplifyCigarTransform",
                                                                                "SimplifyCigarTransform");
}  // namespace
