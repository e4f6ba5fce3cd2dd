/*
 * Rewrites the alignment of reads, through plain CIGAR arithmetic and two read filters. A CIGAR is
 * handled as 32-bit words, the length above a 4-bit op code. collapseIndelRuns turns paired
 * insertions and deletions into matches but leaves neighbours unmerged, which normalizeCigar does
 * afterwards, so the order of the two matters. Both filters hand back the read they were given
 * when nothing changes, and otherwise a new BAMRead that takes the contig indexes and input from
 * the old read and gets its extended flags last. Neither filter edits the record it was handed.
 */
#include "readdata/filters/ClipTransforms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/TextUtil.h"

#include <map>

namespace {

enum : uint32_t { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_EQ = 7, OP_X = 8 };

inline uint32_t opOf(uint32_t w) { return w & 0xF; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }
// The length has 28 bits above the op code: 12I is 12 << 4 | 1 = 193.
inline uint32_t word(uint32_t len, uint32_t op) { return len << 4 | op; }
inline bool consumesRef(uint32_t op) { return bam_cigar_consumes_ref(int(op)); }

// Appends an op, merging it into the last one when the codes agree.
void writeOp(std::vector<uint32_t>& out, uint32_t len, uint32_t op) {
    // Adding len << 4 cannot disturb the op code in the low bits: 10M and 5M are 160 + 80 = 240,
    // which is 15M.
    if (!out.empty() && opOf(out.back()) == op)
        out.back() += len << 4;
    else
        out.push_back(word(len, op));
}

}  // namespace

// Insertions and deletions are summed apart until another op arrives, so their order within a run
// does not matter: 1I2D2I gives ins 3 and del 2, hence 2M1I. Read and reference lengths are both
// kept, since an M uses one base of each.
std::vector<uint32_t> collapseIndelRuns(int count, const uint32_t* cigar) {
    std::vector<uint32_t> out;
    out.reserve(size_t(count));
    uint32_t ins = 0, del = 0;
    auto flush = [&]() {
        // The shorter total is the part that can be paired, so at most one of the two leftovers is
        // written. With no run pending nothing is written, which lets the loop call this before
        // any other op.
        const uint32_t m = ins < del ? ins : del;
        if (m) out.push_back(word(m, OP_M));
        if (ins > m) out.push_back(word(ins - m, OP_I));
        if (del > m) out.push_back(word(del - m, OP_D));
        ins = del = 0;
    };
    for (int i = 0; i < count; ++i) {
        const uint32_t op = opOf(cigar[i]), len = lenOf(cigar[i]);
        // Skipped before the flush, so an empty op does not split a run: 2I0M1D is still folded as
        // one, into 1M1I.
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
    // A run that ends the CIGAR has no later op to flush it.
    flush();
    return out;
}

// One pass in which p counts the reference bases consumed so far. p == 0 is the left edge of the
// alignment and p == refLen the right edge, and indels are treated differently there than inside.
std::vector<uint32_t> normalizeCigar(int count, const uint32_t* cigar) {
    // Summed beforehand, because the right edge can only be recognised against the total.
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
        // Looks at the output, not the input, so a clip already enlarged by an insertion counts
        // with its new length.
        const bool afterS = !out.empty() && opOf(out.back()) == OP_S;
        if (!len) continue;
        // Done before any merging, so that 5=1X4= comes out as 10M.
        if (op == OP_EQ || op == OP_X) op = OP_M;
        if (op == OP_I) {
            // An insertion next to a clip joins it: 5S2I10M becomes 7S10M, and 10M2I5S becomes
            // 10M7S. One inside the alignment, or at an edge without a soft clip, stays an
            // insertion.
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
            // The clipped bases nearest the alignment are laid over the deleted ones: 3S5D gives
            // 3M2D, 4S4D gives 4M and 5S2D gives 3S2M. The reference span stays the same, so the
            // start position needs no shift and p still advances by the full len.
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
            // A deletion reaching the right edge is written only if a soft clip follows, which the
            // next step then lays over it. Without one it is left out, so 10M3D ends as 10M.
            if (p + len == refLen) {
                if (nextIsS) {
                    writeOp(out, len, OP_D);
                    p += len;
                }
                continue;
            }
        }
        // The mirror of the left edge: 10M2D5S becomes 12M3S, and 10M5D2S becomes 10M3D2M.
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

// For 10M3I2D5M the first step gives 10M2M1I5M and the second 12M1I5M.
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
    // The sizes are compared first, since std::equal reads as many words from old as cig holds.
    if (int(cig.size()) == oldN && std::equal(cig.begin(), cig.end(), old)) return read;
    // The change goes to a copy: the read may belong to a cache whose other
    // users (other algos' views) must keep seeing it unchanged. The copy keeps
    // the read's spare room for later transforms' tags.
    const int spare = b->data_cap - b->data_len - (read->len > 0 ? read->len : 0);
    BAMRead* copy = new BAMRead(b, read->rg, spare > 0 ? spare : 0);
    b = &copy->bam;
    // Never more ops than before, so this cannot fail. The cached end
    // belongs to the old CIGAR; a dropped trailing deletion must shorten the read.
    bam1_set_cigar(b, cig.data(), int(cig.size()));
    if (b->core.n_cigar_op) b->cached_end = int32_t(bam1_ref_end(b, bam1_cigar(b)));
    copy->fromBam(b);
    // Contig indexes were translated to the merged header on the read only.
    copy->tid = read->tid;
    copy->mtid = read->mtid;
    copy->input = read->input;
    copy->extFlags = Read::extendedFlags(b, copy->rg, copy->tid, copy->end);
    return copy;
}

void SimplifyCigarTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s\n", name);
    fprintf(stderr, "\n");
}

Clip3EndSoftclipNearHomopolymerReadTransform::Clip3EndSoftclipNearHomopolymerReadTransform(const std::string& name)
    : ReadFilter(name), scratch(bam1_init()) {}

Clip3EndSoftclipNearHomopolymerReadTransform::~Clip3EndSoftclipNearHomopolymerReadTransform() {
    bam1_destroy(scratch);
}

// The clone gets its own scratch record and buffers, because apply overwrites them for each read
// it rewrites.
std::unique_ptr<ReadTransform> Clip3EndSoftclipNearHomopolymerReadTransform::clone(FAHandle*) const {
    auto f = std::make_unique<Clip3EndSoftclipNearHomopolymerReadTransform>(name);
    f->minHpLen = minHpLen;
    f->maxDistToHp = maxDistToHp;
    f->debug = debug;
    return f;
}

// Null args keep the defaults. A bad option does not stop the loop, so one call reports all of
// them before it returns false.
bool Clip3EndSoftclipNearHomopolymerReadTransform::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        int32_t* field = nullptr;
        int lo = 0;
        if (e.first == "min_hp_len") {
            field = &minHpLen;
            lo = 4;
        } else if (e.first == "max_dist_to_hp") {
            field = &maxDistToHp;
            lo = 1;
        } else if (e.first == "debug") {
            field = &debug;
        }
        if (!field) {
            REPORT_ERROR("%s: Unknown option %s\n", name.c_str(), e.first.c_str());
            ok = false;
            continue;
        }
        const NumberText rc = readWholeInt<int>(e.second.c_str(), lo, 2147483647, field, kDecimalOrHex);
        if (rc == NumberText::NotANumber) {
            fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), e.first.c_str(), e.second.c_str());
            ok = false;
        } else if (rc == NumberText::OutOfRange) {
            fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), e.first.c_str(), e.second.c_str(),
                    outOfRangeText(uint32_t(lo), 2147483647u).c_str());
            ok = false;
        }
    }
    return ok;
}

// Bases are stored in reference direction, so the 3' end of a reverse read is its leading clip and
// that of a forward read its trailing one.
Read* Clip3EndSoftclipNearHomopolymerReadTransform::apply(Read* read) {
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br || (read->flag & BAM_FUNMAP)) return read;
    const bool reverse = read->flag & BAM_FREVERSE;
    int lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    const int clip = reverse ? lead : trail;
    if (!clip) return read;
    const int aligned = read->len - lead - trail;
    // Summed in 64 bits, as either option may be as high as 2147483647. With the defaults the
    // window is 15 bases, or fewer when the aligned part is shorter.
    const int64_t reach = int64_t(minHpLen) + maxDistToHp;
    const int w = aligned < reach ? aligned : int(reach);
    if (w < minHpLen) return read;
    const char* all = reinterpret_cast<const char*>(read->getBases());
    // The window touches the clip. For a forward read of 100 bases with 20 clipped at the end and
    // w 15, it starts at base 65, and k = 0 reads base 79.
    const char* window = reverse ? all + lead : all + (read->len - trail - w);

    // Runs met from the clip inward; the first of the longest wins.
    int bestLen = 0, bestDist = 0, runLen = 0, runDist = 0;
    char bestBase = 0, runBase = 0;
    for (int k = 0; k < w; ++k) {
        const char c = reverse ? window[k] : window[w - 1 - k];
        if (runLen && c == runBase) {
            ++runLen;
        } else {
            runBase = c;
            runLen = 1;
            runDist = k;
        }
        // A strict comparison, so of two equally long runs the one nearer the clip stays.
        if (runLen > bestLen) {
            bestLen = runLen;
            bestDist = runDist;
            bestBase = runBase;
        }
    }
    if (debug && bestLen >= minHpLen) {
        const std::string cigarText = read->getCigarString();
        fprintf(stderr, "%s\t%d\t%s\t%.*s\trep %c%c rl %d dist %d\n", read->qname, int(read->flag), cigarText.c_str(),
                w, window, reverse ? '+' : '-', bestBase, bestLen, bestDist);
    }
    // A long enough run always starts near enough to fit in the window: with 10 and 5, a run
    // starting at k = 6 has room for 9 bases only.
    if (bestLen < minHpLen || bestDist > maxDistToHp) return read;

    // The soft clip is the outermost op but for hard clips, which stay.
    const bam1_t* b = &br->bam;
    const int n = b->core.n_cigar_op;
    const uint32_t* cig = bam1_cigar(b);
    int opIndex = reverse ? 0 : n - 1;
    while (opIndex >= 0 && opIndex < n && (cig[opIndex] & 0xF) == 5) opIndex += reverse ? 1 : -1;
    if (opIndex < 0 || opIndex >= n || (cig[opIndex] & 0xF) != 4) return read;
    cigar.assign(cig, cig + n);
    // The clip's op, its bases and its qualities must go together, or the CIGAR would no longer
    // add up to the sequence length.
    cigar.erase(cigar.begin() + opIndex);
    const int keep = read->len - clip;
    const int from = reverse ? clip : 0;
    bases.assign(all + from, size_t(keep));
    const uint8_t* quals = bam1_qual(b);
    const uint8_t* aux = bam1_aux(b);
    const int auxLen = int(b->data + b->data_len - aux);
    const bam1_core_t& c = b->core;
    // Position and end are those of the old read, because a soft clip consumes no reference.
    bam1_fill(scratch, bam1_qname(b), int(strlen(bam1_qname(b))), c.flag, c.refID, c.pos, int32_t(read->end), c.mapq,
              n - 1, cigar.data(), c.next_refID, c.next_pos, c.tlen, keep, bases.data(),
              quals + from, auxLen, aux);
    scratch->cached_end = int32_t(read->end);
    BAMRead* out = new BAMRead(scratch, read->rg, 0);
    out->tid = read->tid;
    out->mtid = read->mtid;
    out->input = read->input;
    out->extFlags = Read::extendedFlags(&out->bam, out->rg, out->tid, out->end);
    return out;
}

void Clip3EndSoftclipNearHomopolymerReadTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_hp_len=INT,max_dist_to_hp=INT\n", name);
    fprintf(stderr, "\n");
}

namespace {
// A namespace-scope object, so readFilterParamsOf runs during static initialisation, where its
// exception for an unlisted kind would end the program.
TemplateReadFilterBuilder<SimplifyCigarTransform> simplifyCigarTransformBuilder("SimplifyCigarTransform",
                                                                                "SimplifyCigarTransform", readFilterParamsOf("SimplifyCigarTransform"));
TemplateReadFilterBuilder<Clip3EndSoftclipNearHomopolymerReadTransform> clip3EndBuilder(
    "Clip3EndSoftclipNearHomopolymerReadTransform", "__INTERNAL__", readFilterParamsOf("Clip3EndSoftclipNearHomopolymerReadTransform"));
}  // namespace
