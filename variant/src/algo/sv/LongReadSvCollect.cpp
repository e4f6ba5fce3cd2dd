// Signature extraction: reads into aligned blocks (on the walkers), then per
// read name the blocks into breakend signatures (once, in done).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

#include "algo/sv/LongReadSv.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// BAM CIGAR codes: M I D N S H P = X B.
constexpr uint32_t kCigarOpCount = 10;

// Order of blocks along the read, with the reference fields as tie-breakers only. junction() takes
// its arguments in read order, so the blocks of a record and the spans of a read are sorted by
// this first.
bool blockLess(const AlignBlock& a, const AlignBlock& b) {
    if (a.read_start != b.read_start) return a.read_start < b.read_start;
    if (a.read_end != b.read_end) return a.read_end < b.read_end;
    if (a.tid != b.tid) return a.tid < b.tid;
    if (a.ref_start != b.ref_start) return a.ref_start < b.ref_start;
    return a.ref_end < b.ref_end;
}

// Alignment order of collect: tid, read start, read end, ref start, ref end.
int blockCompare(const AlignBlock& a, const AlignBlock& b) {
    // Unlike blockLess, the contig comes before the read position. The three-way result lets
    // collect() go on to compare last blocks when the first blocks are equal.
    if (a.tid != b.tid) return a.tid < b.tid ? -1 : 1;
    if (a.read_start != b.read_start) return a.read_start < b.read_start ? -1 : 1;
    if (a.read_end != b.read_end) return a.read_end < b.read_end ? -1 : 1;
    if (a.ref_start != b.ref_start) return a.ref_start < b.ref_start ? -1 : 1;
    if (a.ref_end != b.ref_end) return a.ref_end < b.ref_end ? -1 : 1;
    return 0;
}

// Swaps the breakends of a junction so that the lower one comes first.
void orderJunction(SvEdgeSignature& s) {
    // On equal positions the "+" side goes first, the same tie-break as in signatureLess. One
    // adjacency seen from either strand thus gets its breakends in the same order.
    const SvBreakend &a = s.bnds[0], &b = s.bnds[1];
    if (b.tid < a.tid || (b.tid == a.tid && b.pos < a.pos) ||
        (b.tid == a.tid && b.pos == a.pos && a.strand != b.strand && b.strand))
        std::swap(s.bnds[0], s.bnds[1]);
}

// The read leaves prev at its ref_end and enters next at its ref_start. A strand is true ("+")
// when the aligned bases lie below the breakend. Example: forward blocks on reference 1000-1100
// and 1160-1210, with read 0-100 and 100-150, give 1100 "+" and 1160 "-" with len 0. A positive
// len counts read bases between the blocks; a negative one means that they overlap on the read.
SvEdgeSignature junction(const AlignBlock& prev, const AlignBlock& next, int32_t nameId) {
    SvEdgeSignature s;
    s.bnds[0] = {prev.tid, prev.ref_end, prev.ref_start < prev.ref_end};
    s.bnds[1] = {next.tid, next.ref_start, next.ref_end < next.ref_start};
    s.len = next.read_start - prev.read_end;
    s.is_split = true;
    s.name_id = nameId;
    orderJunction(s);
    return s;
}

[[noreturn]] void samError(const std::string& algo, const char* what, const Read& read) {
    throw RuntimeError(algo + ": " + what + ", at read \"" + read.qname + "\"\n");
}

}  // namespace

// Keeps the capacity of the three arrays; collect() shrinks them itself when it is finished.
void ReadAlignments::clear() {
    entries.clear();
    blocks.clear();
    names.clear();
}

// Entries hold offsets, not pointers, so growing the arrays leaves them valid. The bases must be
// taken before the arrays grow: with 500 name bytes already held, an appended entry with nameOff
// 20 becomes 520.
void ReadAlignments::append(const ReadAlignments& other) {
    const uint64_t nameBase = names.size(), blockBase = blocks.size();
    names += other.names;
    blocks.insert(blocks.end(), other.blocks.begin(), other.blocks.end());
    // No exact reserve: one per shard would copy every record held so far
    // at each merge; push_back grows geometrically.
    for (Entry e : other.entries) {
        e.nameOff += nameBase;
        e.firstBlock += blockBase;
        entries.push_back(e);
    }
}

// Walks the CIGAR once with q as read position and r as reference position, then turns the blocks
// into the orientation of the read as sequenced. The entry and the name are appended last, so a
// read that returns false leaves no record in out.
bool LongReadSV::Engine::buildAlignment(const Read& read, int32_t tid, ReadAlignments& out) const {
    const int n = read.ncigar;
    // Only a read not flagged unmapped (0x4) earns the warning; an unmapped one without a CIGAR is
    // normal.
    if (n == 0) {
        if (!(read.flag & 0x4))
            fputs("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n", stderr);
        return false;
    }
    // out already holds the blocks of earlier reads. This index marks where the present read
    // begins, so that merging never reaches into another read's block and a rejected read can be
    // cut off again.
    const size_t first = out.blocks.size();
    int32_t q = 0;
    int32_t r = int32_t(read.pos);
    for (int i = 0; i < n; ++i) {
        const uint32_t op = read.cigar[i] & 0xf;
        const int32_t len = int32_t(read.cigar[i] >> 4);
        switch (op) {
        // Clips advance q just as insertions do, so q ends as the full read length and block
        // coordinates count from the unclipped start.
        case BAM_CINS:
        case BAM_CSOFT_CLIP:
        case BAM_CHARD_CLIP:
            q += len;
            break;
        case BAM_CDEL:
            r += len;
            break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
            AlignBlock* prev = out.blocks.size() > first ? &out.blocks.back() : nullptr;
            // Gaps below min_sv_size on both read and reference are absorbed into the previous
            // block. With the default of 40, 100M30D50M at 1000 gives one block, reference
            // 1000-1180 and read 0-150; with 60D it gives two, 1000-1100 and 1160-1210. Each gap
            // is measured from the last aligned stretch, so small gaps apart from each other do
            // not add up.
            if (prev && std::max(std::abs(q - prev->read_end), std::abs(r - prev->ref_end)) < min_sv_size) {
                prev->ref_end = r + len;
                prev->read_end = q + len;
            } else {
                out.blocks.push_back(AlignBlock{tid, r, r + len, q, q + len});
            }
            q += len;
            r += len;
            break;
        }
        default:
            // The range check has to come before the letter lookup below, since the four-bit code
            // can reach 15. Codes in range but without a case, such as N and P, only drop the
            // read.
            if (op >= kCigarOpCount) samError(algoName_, "SAM parsing error: Unrecognized CIGAR operator", read);
            fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %d\n", read.qname, kBamCigarLetters[op],
                    int(op));
            fputs("SAM parsing warning: Unhandled CIGAR operator \n", stderr);
            out.blocks.resize(first);
            return false;
        }
    }
    const size_t count = out.blocks.size() - first;
    // A CIGAR of clips, insertions and deletions alone gives no record. Every entry therefore has
    // at least one block, which collect() and readSignatures() rely on when they read the first
    // and last block.
    if (count == 0) return false;
    AlignBlock* b = out.blocks.data() + first;
    // The CIGAR of a reverse-strand read runs from the end of the sequenced read, so coordinates
    // are mirrored about q, which now is the whole length. For a length of 1000, read 100-400 on
    // reference 5000-5300 becomes 900 to 600 here.
    if (read.flag & 0x10) {
        for (size_t i = 0; i < count; ++i) {
            b[i].read_start = q - b[i].read_start;
            b[i].read_end = q - b[i].read_end;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // Swapping both pairs together keeps each read end tied to its reference end: 900 to 600
        // on 5000-5300 becomes read 600-900 on reference 5300-5000, which is how isRefNeg()
        // recognises the strand.
        if (b[i].read_end < b[i].read_start) {
            std::swap(b[i].read_start, b[i].read_end);
            std::swap(b[i].ref_start, b[i].ref_end);
        }
    }
    // Mirrored blocks stand in descending read order, so reversing them normally makes the sort
    // below unnecessary.
    if (read.flag & 0x10) std::reverse(b, b + count);
    if (!std::is_sorted(b, b + count, blockLess)) std::sort(b, b + count, blockLess);
    const size_t nameLen = strlen(read.qname);
    // The name offset is the size of names before the name is appended, so this must precede the
    // append.
    out.entries.push_back(ReadAlignments::Entry{out.names.size(), first, uint32_t(nameLen), uint32_t(count), q});
    out.names.append(read.qname, nameLen);
    return true;
}

// Comparing every field makes the sorted order independent of the order in which signatures were
// produced.
bool signatureLess(const SvEdgeSignature& a, const SvEdgeSignature& b) {
    for (int i = 0; i < 2; ++i) {
        const SvBreakend &x = a.bnds[i], &y = b.bnds[i];
        if (x.tid != y.tid) return x.tid < y.tid;
        if (x.pos != y.pos) return x.pos < y.pos;
        if (x.strand != y.strand) return x.strand;  // "+" first
    }
    if (a.len != b.len) return a.len < b.len;
    if (a.is_split != b.is_split) return !a.is_split;
    return a.name_id < b.name_id;
}

// Gives two kinds of signature: segments (is_split false), one block with both its ends, and
// junctions (is_split true), the step from one block or alignment to the next. Blocks must be in
// read order, as buildAlignment leaves them.
void readSignatures(const ReadAlignments& aligns, size_t firstEntry, size_t lastEntry, int32_t nameId,
                    const LongReadSV::Param& param, std::vector<SvEdgeSignature>& out) {
    const int32_t minSv = param.min_sv_size;
    for (size_t k = firstEntry; k < lastEntry; ++k) {
        const ReadAlignments::Entry& e = aligns.entries[k];
        const AlignBlock* b = aligns.blocksOf(e);
        const size_t n = e.blockCount;
        const int32_t length = e.readLength;
        for (size_t i = 0; i < n; ++i) {
            // A segment counts only if the read goes on for at least min_sv_size bases beyond it
            // on both sides; inner blocks pass without a test. For a read of 1000 bases and a
            // minimum of 40, a lone block at read 50-900 is kept, while one at 10-900 is not.
            if ((i > 0 || b[i].read_start >= minSv) && (i + 1 < n || b[i].read_end <= length - minSv)) {
                SvEdgeSignature s;
                s.bnds[0] = {b[i].tid, b[i].ref_start, b[i].ref_end < b[i].ref_start};
                s.bnds[1] = {b[i].tid, b[i].ref_end, b[i].ref_start < b[i].ref_end};
                // After the swap the lower end is "-" and the upper end "+" for either strand, so
                // segments from forward and reverse reads compare alike.
                if (b[i].ref_end < b[i].ref_start) std::swap(s.bnds[0], s.bnds[1]);
                s.len = b[i].read_end - b[i].read_start;
                s.is_split = false;
                s.name_id = nameId;
                out.push_back(s);
            }
            if (i > 0) out.push_back(junction(b[i - 1], b[i], nameId));
        }
    }
    // Junctions between alignments: every pair of spans close enough on the
    // read, not only neighbours.
    const size_t count = lastEntry - firstEntry;
    if (count < 2) return;
    // Reads with up to eight alignments use the stack array and need no allocation.
    AlignBlock small[8];
    std::unique_ptr<AlignBlock[]> large;
    AlignBlock* spans = small;
    if (count > 8) {
        large.reset(new AlignBlock[count]);
        spans = large.get();
    }
    for (size_t k = 0; k < count; ++k) {
        const ReadAlignments::Entry& e = aligns.entries[firstEntry + k];
        const AlignBlock* b = aligns.blocksOf(e);
        // A span reduces one alignment to its outer ends on the read, ignoring the gaps between
        // its blocks.
        AlignBlock s{b[0].tid, b[0].ref_start, b[e.blockCount - 1].ref_end, b[0].read_start,
                     b[e.blockCount - 1].read_end};
        if (s.read_end < s.read_start) {
            std::swap(s.read_start, s.read_end);
            std::swap(s.ref_start, s.ref_end);
        }
        spans[k] = s;
    }
    // Sorted by read start, so in each pair below spans[i] is the earlier one and fits as prev.
    // With the default distance of 5000, spans at read 0-3000, 3100-6000 and 6500-9000 give three
    // junctions, the first with the third included, as 3000 and 6500 are 3500 apart.
    std::sort(spans, spans + count, blockLess);
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (std::abs(int64_t(spans[i].read_end) - spans[j].read_start) <= param.max_bnd_off_dist)
                out.push_back(junction(spans[i], spans[j], nameId));
}

void LongReadSV::collect() {
    static ProfileCounter* counter = getProfileCounter("collect");
    ProfileTimer timer(counter);
    ReadAlignments& a = alignments_;
    std::vector<uint32_t> order(a.size());
    std::iota(order.begin(), order.end(), 0u);
    // Sorting by name brings all alignments of a read together; the block comparisons then fix
    // their order within the name.
    std::sort(order.begin(), order.end(), [&a](uint32_t x, uint32_t y) {
        const ReadAlignments::Entry &ex = a.entries[x], &ey = a.entries[y];
        const int c = a.name(ex).compare(a.name(ey));
        if (c != 0) return c < 0;
        const AlignBlock *bx = a.blocksOf(ex), *by = a.blocksOf(ey);
        const int f = blockCompare(bx[0], by[0]);
        if (f != 0) return f < 0;
        return blockCompare(bx[ex.blockCount - 1], by[ey.blockCount - 1]) < 0;
    });
    // Entry i takes entry order[i], cycle by cycle in place: no second copy
    // of the records.
    for (uint32_t i = 0; i < order.size(); ++i) {
        // Example: order {2, 0, 1} puts entry 2 in slot 0, entry 1 in slot 2 and the saved entry 0
        // in slot 1. Finished slots are marked by order[cur] = cur, so later rounds skip them.
        // Blocks and names stay where they are, as entries find them by offset.
        if (order[i] == i) continue;
        const ReadAlignments::Entry first = a.entries[i];
        for (uint32_t cur = i;;) {
            const uint32_t src = order[cur];
            order[cur] = cur;
            if (src == i) {
                a.entries[cur] = first;
                break;
            }
            a.entries[cur] = a.entries[src];
            cur = src;
        }
    }
    // Swapping with an empty vector releases the index memory before the signatures grow.
    std::vector<uint32_t>().swap(order);

    signatures_.clear();
    names_.clear();
    for (size_t i = 0; i < a.size();) {
        const std::string_view nm = a.name(a.entries[i]);
        size_t j = i + 1;
        while (j < a.size() && a.name(a.entries[j]) == nm) ++j;
        // Only the names of reads with signatures are kept: most reads give
        // none. Names come in order, so ids still follow name order.
        const size_t before = signatures_.size();
        // The id is handed out before the name is interned, so it must be the next free one. If
        // the first read gives no signatures and the second does, the second gets id 0.
        readSignatures(a, i, j, int32_t(names_.size()), param_, signatures_);
        if (signatures_.size() > before) names_.intern(nm);
        i = j;
    }
    std::sort(signatures_.begin(), signatures_.end(), signatureLess);
    // A debug run of every stage keeps the intermediate files it is given paths for.
    if (param_.stage == 0 || (param_.stage == -1 && param_.debug != 0 && !signaturePath_.empty()))
        writeSignatureFiles();
    // Must follow writeSignatureFiles(), which still reads the alignments, and the loop above,
    // whose name views point into a.names.
    a.clear();
    a.entries.shrink_to_fit();
    a.blocks.shrink_to_fit();
    a.names.shrink_to_fit();
}

namespace {

// A staged output opened for writing, with a large buffer.
SvFilePtr openOutput(const std::string& algo, const std::string& path, const char* what) {
    const std::string staged = stageOutput(path);
    SvFilePtr f(fopenRunFile(staged.c_str()));
    if (!f) throw InvalidArgument(algo + ": can't open " + what + " " + path);
    // setvbuf must come before any other operation on the stream; with a null pointer the library
    // provides the 1 MiB buffer itself.
    setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
    return f;
}

}  // namespace

void LongReadSV::writeSignatureFiles() const {
    {
        auto f = openOutput(name, signaturePath_, "signature file");
        for (const SvEdgeSignature& s : signatures_) printSignature(f.get(), contigs_, s, names_);
        closeWrittenFile(name, f, signaturePath_);
    }
    {
        const std::string path = signaturePath_ + ".align";
        auto f = openOutput(name, path, "signature align file");
        const ReadAlignments& a = alignments_;
        int index = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const ReadAlignments::Entry& e = a.entries[i];
            // Numbers the alignments of a read from 0. This works only because collect() has
            // sorted the entries by name.
            index = i > 0 && a.name(a.entries[i - 1]) == a.name(e) ? index + 1 : 0;
            const std::string_view nm = a.name(e);
            // The view is not null-terminated, hence the explicit length.
            fprintf(f.get(), "%.*s\t%d", int(nm.size()), nm.data(), index);
            const AlignBlock* b = a.blocksOf(e);
            for (uint32_t k = 0; k < e.blockCount; ++k)
                fprintf(f.get(), "\t%d:%d-%d:%d-%d%c", b[k].tid, b[k].ref_start, b[k].ref_end, b[k].read_start,
                        b[k].read_end, b[k].read_end < b[k].read_start ? '*' : ' ');
            fputc('\n', f.get());
        }
        closeWrittenFile(name, f, path);
    }
    writeCoverageFile(name, stageOutput(signaturePath_ + ".cov"), meanReadLength(), uint32_t(parsedReads_),
                      coverage_);
}

// Two neighbouring insertions count too, as do two deletions. With minLength 40, 50I45D gives true
// and 50I10D false; fewer than two operations give false.
bool hasAdjacentIndels(const uint32_t* cigar, int n, int minLength) {
    for (int i = 1; i < n; ++i) {
        const uint32_t a = cigar[i - 1] & 0xf, b = cigar[i] & 0xf;
        const bool indels = (a == BAM_CINS || a == BAM_CDEL) && (b == BAM_CINS || b == BAM_CDEL);
        if (indels && int(std::min(cigar[i - 1] >> 4, cigar[i] >> 4)) >= minLength) return true;
    }
    return false;
}

bool orientedReadSlice(const Read& read, int pos, int length, bool forward, bool reverseComplement,
                       std::string& out) {
    out.clear();
    if (length < 0) return false;
    if (length == 0) return true;
    // With pos 100 and length 30, forward alone takes 100-130, while both flags take 70-100 and
    // reverse-complement it. Here pos indexes stored bases only, whereas readCoordinate counts the
    // leading hard clip as well.
    const int start = forward != reverseComplement ? pos : pos - length;
    if (start < 0 || int64_t(start) + length > read.len) return false;
    const char* bases = reinterpret_cast<const char*>(read.getBases()) + start;
    if (reverseComplement) {
        out.resize(size_t(length));
        seq_reverse_complement(bases, size_t(length), &out[0]);
    } else {
        out.assign(bases, size_t(length));
    }
    return true;
}

namespace {

// One walk of the CIGAR: the read coordinate (hard clips counted) of the
// first aligned base at or after pos (step 1) or the last at or before it
// (step -1), at most 200 bases away.
bool readCoordinate(const Read& read, Locus pos, int step, int& out) {
    // Coordinates follow the CIGAR and are not mirrored for reverse-strand reads, unlike those of
    // buildAlignment.
    const int64_t target = pos;
    int64_t q = 0, r = read.pos;
    int64_t bestRef = -1, bestQ = -1;
    for (int i = 0; i < read.ncigar; ++i) {
        const uint32_t op = read.cigar[i] & 0xf;
        const int64_t len = read.cigar[i] >> 4;
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // For 100M60D50M at 1000 and target 1120, the first stretch ends too early, so the
            // forward search gives the start of the second: reference 1160, read 100.
            if (step > 0 && r + len > target) {
                bestRef = std::max(r, target);
                bestQ = q + bestRef - r;
                break;
            }
            // The backward search keeps the latest stretch starting at or before the target and
            // stops at the first one beyond it. In the same example it gives reference 1099, read
            // 99.
            if (step < 0) {
                if (r > target) break;
                bestRef = std::min(r + len - 1, target);
                bestQ = q + bestRef - r;
            }
            q += len;
            r += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP) {
            q += len;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            r += len;
        }
    }
    // bestRef stays -1 when no aligned base lies on the wanted side of the target.
    if (bestRef < 0 || std::abs(bestRef - target) > 200) return false;
    int lead = 0, trail = 0;
    read.getHardClips(lead, trail);
    // out is written even when the range test below fails, so its value counts only with a true
    // result.
    out = int(bestQ);
    return bestQ > 0 && bestQ < lead + trail + read.len;
}

}  // namespace

bool readCoordinateForward(const Read& read, Locus pos, int& out) { return readCoordinate(read, pos, 1, out); }

bool readCoordinateBackward(const Read& read, Locus pos, int& out) { return readCoordinate(read, pos, -1, out); }
