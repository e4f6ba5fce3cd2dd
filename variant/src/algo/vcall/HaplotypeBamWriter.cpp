/*
 * Turns scored regions into tagged BAM records, keeps them in a min-heap on compareHapBamRecords
 * and writes them out smallest first. A region's records go from addRegion through
 * addRegionRecords into the heap, and flush or close drains it to the file. merge streams a
 * temporary BAM into an already opened output and uses the same heap where neighbouring files
 * overlap. The heap, the contig being merged, the highest held position and the last region end
 * carry over from one merge to the next, so files must be merged in coordinate order. The read
 * types at the end supply pseudo-reads for such records.
 */
#include "algo/vcall/HaplotypeBamWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/OutputHeader.h"
#include "algo/algo/OptionParser.h"

namespace {

template <typename V>
inline int cmp3(V a, V b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Keeps the heap's smallest record at the front.
bool heapAfter(const bam1_t* a, const bam1_t* b) { return compareHapBamRecords(a, b) > 0; }

// The region numbers of a record's ZH value "A<start>_<end>...".
const char* regionTag(const bam1_t* b) {
    const uint8_t* tagAI = bam1_aux_find(b, "ZH");
    assert(tagAI && "tagAI");
    const char* aiStr = aux_string_value(tagAI);
    assert(aiStr && "aiStr");
    assert(*aiStr == 'A' && "*aiStr == 'A'");
    return aiStr;
}

// The region tag is this writer's own "A<start>_<end>" text.
long regionStart(const bam1_t* b) { return strtol(regionTag(b) + 1, nullptr, 10); }

// For "A100_400_H2" strtol stops at the second underscore and gives 400; a tag without any
// underscore gives 0.
long regionEnd(const bam1_t* b) {
    const char* s = regionTag(b);
    const char* u = strchr(s, '_');
    return u ? strtol(u + 1, nullptr, 10) : 0;
}

}  // namespace

int compareHapBamRecords(const bam1_t* a, const bam1_t* b) {
    const bam1_core_t &x = a->core, &y = b->core;
    // Compared, not subtracted: positions and insert sizes far apart must not
    // overflow into the wrong sign.
    if (int c = cmp3(x.refID, y.refID)) return c;
    if (int c = cmp3(x.pos, y.pos)) return c;
    // 0x10 is the reverse-strand bit, so at one position forward records come before reverse ones.
    if (int c = cmp3(x.flag & 0x10, y.flag & 0x10)) return c;
    if (int c = strcmp(bam1_qname(a), bam1_qname(b))) return c < 0 ? -1 : 1;
    if (int c = cmp3(x.flag, y.flag)) return c;
    if (int c = cmp3(x.mapq, y.mapq)) return c;
    if (int c = cmp3(x.next_refID, y.next_refID)) return c;
    if (int c = cmp3(x.next_pos, y.next_pos)) return c;
    if (int c = cmp3(x.tlen, y.tlen)) return c;
    // The haplotypes of one region share all the keys above; without a last
    // tie-break the heap's order of them would depend on how the records
    // reached it, that is on the thread count and the shard size.
    const uint8_t* ta = bam1_aux_find(a, "ZH");
    const uint8_t* tb = bam1_aux_find(b, "ZH");
    const char* sa = ta ? aux_string_value(ta) : nullptr;
    const char* sb = tb ? aux_string_value(tb) : nullptr;
    if (int c = cmp3(sa != nullptr, sb != nullptr)) return c;
    // The tags compare as text, not as numbers, so "A5_9_H10" sorts before "A5_9_H2".
    if (sa && sb)
        if (int c = strcmp(sa, sb)) return c < 0 ? -1 : 1;
    if (int c = cmp3(a->data_len, b->data_len)) return c;
    // The lengths are equal by now, so the comparison stays within both buffers.
    const int c = memcmp(a->data, b->data, size_t(a->data_len));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

HapBamWriter::HapBamWriter(const AlgoContext* ctx, const OutputHeader& desc,
                           const std::map<std::string, std::string>& opts)
    : header(desc.toBamHeader()), options(opts), context(ctx) {}

// Only the header pointer is shared, so the main writer must outlive its copies. Held records, the
// open file and the merge state start empty here.
HapBamWriter::HapBamWriter(const HapBamWriter& other)
    : header(other.header),
      options(other.options),
      isCopy(true),
      context(other.context),
      dropRepeatedRegions(other.dropRepeatedRegions) {}

void HapBamWriter::checkOutputName(const std::string& algo, const std::string& path) {
    static const char* const kForeign[] = {".cram", ".sam", ".vcf", ".vcf.gz", nullptr};
    refuseForeignExtension(algo, path, kForeign, "the haplotype output as BAM only");
}

HapBamWriter::~HapBamWriter() {
    for (bam1_t* b : pending) bam1_destroy(b);
    // The writer was opened with this header, so it goes before the header is freed. Records still
    // held at this point are freed without being written.
    writer.reset();
    if (!isCopy && header) {
        bam_header_free(header);
        free(header);
    }
}

void HapBamWriter::open(const char* path) {
    writer.reset();
    path_ = path;
    std::unique_ptr<ReadWriter> w(new BamWriter(path_, options));
    // The main output is indexed; a copy's temporary file is not.
    w->open(path, header, 1, isCopy ? 0 : 1);
    // The member is set only once opening has succeeded; if open throws, writer stays null.
    writer = std::move(w);
    // No contig has this number, not even -1 for unplaced records, so the first merged record
    // resets the merge state.
    mergeContig = -2;
}

void HapBamWriter::add(bam1_t* record) {
    pending.push_back(record);
    std::push_heap(pending.begin(), pending.end(), heapAfter);
}

void HapBamWriter::add(const Read& read, const char* zh) {
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
    read.toBam(b.get());
    bam1_aux_add(b.get(), "ZH", 'Z', int(strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh));
    add(b.release());
}

void HapBamWriter::addRegion(unsigned start, unsigned end, const std::vector<const Haplotype*>& haplotypes,
                             const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                             const std::vector<double>& likelihoods, bool fullRange) {
    assert(!realigned.empty() && clips.size() == realigned.size());
    const size_t H = haplotypes.size();
    std::vector<uint8_t> use(realigned.size());
    std::vector<int> mapq(realigned.size(), -1);
    for (size_t k = 0; k < realigned.size(); ++k) {
        // Realignment replaces the read pointer of a row, so a pointer that still equals the one
        // in clips means the read was not realigned.
        use[k] = realigned[k].read != clips[k].read;
        // Row k starts at k * H: with 3 haplotypes, clip 2 reads entries 6 to 8. Without
        // haplotypes the value stays -1 and the read keeps its own quality.
        if (H > 0)
            mapq[k] = realignedMappingQuality(&likelihoods[k * H], H, int(realigned[k].read->mapq), fullRange);
    }
    addRegionRecords(start, end, haplotypes, clips, realigned, use, mapq);
}

void HapBamWriter::addRegionRecords(unsigned start, unsigned end, const std::vector<const Haplotype*>& haplotypes,
                                    const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                                    const std::vector<uint8_t>& useRealigned, const std::vector<int>& mapq) {
    assert(!realigned.empty() && clips.size() == realigned.size());
    const size_t H = haplotypes.size();
    // The longest tag, with two 10-digit positions, a signed haplotype number and a 20-digit row,
    // needs under 60 characters.
    char tag[96];
    // Read before any loop, which is why realigned must hold at least one row even if there are
    // only haplotypes to write.
    const Read& prototype = *realigned[0].read;
    for (size_t i = 0; i < H; ++i) {
        HapRead hr(*haplotypes[i], prototype);
        snprintf(tag, sizeof tag, "A%u_%u_H%zu", start, end, i);
        add(hr, tag);
    }
    for (size_t k = 0; k < realigned.size(); ++k) {
        // Declared outside the branches so that a read built there lives until its record has been
        // made.
        std::optional<RealignedRead> unaligned;
        const RealignedRead* rr;
        // The cast is unchecked: a flag set for a row that does not hold a RealignedRead is
        // undefined behaviour.
        if (useRealigned[k]) rr = static_cast<const RealignedRead*>(realigned[k].read);
        else if (realigned[k].read == clips[k].read) rr = &unaligned.emplace(realigned[k], false);
        else rr = &unaligned.emplace(clips[k], false);
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        rr->toBam(b.get());
        const int h = rr->haplotypeIndex;
        // A read that was not realigned has index -1 and is tagged like "A100_400_H-1".
        snprintf(tag, sizeof tag, "A%u_%u_H%d", start, end, h);
        bam1_aux_add(b.get(), "ZH", 'Z', int(strlen(tag) + 1), reinterpret_cast<const uint8_t*>(tag));
        // k is the row in clips, so the ZR value differs for each read of the region even when
        // reads share a name.
        snprintf(tag, sizeof tag, "A%u_%u_H%d_R%zu", start, end, h, k);
        bam1_aux_add(b.get(), "ZR", 'Z', int(strlen(tag) + 1), reinterpret_cast<const uint8_t*>(tag));
        if (mapq[k] >= 0) b->core.mapq = uint8_t(mapq[k]);
        add(b.release());
    }
}

void HapBamWriter::writeRecord(const bam1_t* b) {
    if (writer->write(b) < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path_.c_str(), writer->errorText()));
}

void HapBamWriter::writeFirst() {
    // pop_heap moves the smallest record to the back of the vector, where it can be removed
    // cheaply.
    std::pop_heap(pending.begin(), pending.end(), heapAfter);
    bam1_t* b = pending.back();
    pending.pop_back();
    // Owned before the write, so the record is freed even when writeRecord throws.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(b, bam1_destroy);
    writeRecord(b);
}

// Only the position is tested, while the heap orders by contig first. With bound 500, a front
// record at 900 on contig 0 stops the loop even if one at 10 on contig 1 is held.
void HapBamWriter::flush(int bound) {
    while (!pending.empty() && pending.front()->core.pos < bound) writeFirst();
}

void HapBamWriter::flushContigsBelow(int contig) {
    while (!pending.empty() && pending.front()->core.refID < contig) writeFirst();
}

void HapBamWriter::merge(const char* path, int bound) {
    assert(writer != nullptr && "writer != nullptr");
    std::unique_ptr<BAMHandle> in = openBamFile(path, nullptr, 0);
    if (!in || in->errorCode() != 0 || in->skipHeader() < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path, in ? in->errorText() : "open failed"));
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(nullptr, bam1_destroy);
    bool kept = false;
    int keptContig = 0;
    long keptEnd = 0;
    int r;
    for (;;) {
        // A record that was written directly is passed back in for reuse; after one has been given
        // to the heap, rec is empty and raw is null.
        bam1_t* raw = rec.release();
        r = in->bam_read1(raw);
        rec.reset(raw);
        if (r <= 0) break;
        bam1_t* b = rec.get();
        if (b->core.refID != mergeContig) {
            // Everything held belongs to the previous contig and must reach the file before the
            // first record of this one.
            flush(INT_MAX);
            mergeContig = b->core.refID;
            mergeMaxPos = 0;
            lastRegionEnd = 0;
        }
        // Regions the previous shard already wrote are dropped until the
        // first record of a new region.
        if (dropRepeatedRegions && !kept && regionStart(b) < lastRegionEnd) continue;
        // Once one record is kept, the rest of the file is too. If the last merged region ended at
        // 400, records tagged A100_400 are skipped and those of A400_600 end the skipping.
        kept = true;
        keptContig = b->core.refID;
        keptEnd = regionEnd(b);
        // Records at or past bound wait in the heap, since the next file may hold records that
        // sort before them.
        if (b->core.pos >= bound) {
            mergeMaxPos = std::max(mergeMaxPos, int(b->core.pos));
            add(rec.release());
        } else if (b->core.pos <= mergeMaxPos) {
            // This record may sort among the held ones. If 1200 is the highest held position, a
            // record at 1100 joins the heap, while one at 1300 takes the last branch.
            add(rec.release());
        } else {
            // The record lies beyond every held position, so the heap is emptied first and the
            // record can then bypass it.
            if (!pending.empty()) flush(INT_MAX);
            writeRecord(b);
        }
    }
    if (r < 0 || in->errorCode() != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path, in->errorText()));
    // When every record was dropped, the earlier region end stays in force for the next file.
    if (kept) {
        mergeContig = keptContig;
        lastRegionEnd = int(keptEnd);
    }
    // The input is closed before its file is removed, and removal comes only after a complete
    // read; a failed read throws above and leaves the file in place.
    in.reset();
    removeScratchFile(path);
    flush(bound);
}

int HapBamWriter::close() {
    assert(writer != nullptr && "writer != nullptr");
    flush(INT_MAX);
    const int status = writer->doneBam();
    if (status < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), path_.c_str(), writer->errorText()));
    // After this, merge and close need a new open; their asserts check for it.
    writer.reset();
    return status;
}

// ------------------------------------------------------------------ read types

HapRead::HapRead(const char* hapBases, int length, int start, int stop, const std::vector<uint32_t>& hapCigar,
                 const Read& prototype)
    : Read(prototype), qualStore_(size_t(std::max(length, 0)), 40) {
    qname = "HAPLOTYPE";
    // Borrowed, like the CIGAR below: the haplotype must outlive this object. addRegionRecords
    // turns it into a record within the same loop pass.
    bases = reinterpret_cast<const uint8_t*>(hapBases);
    quals = qualStore_.data();
    len = length;
    mapq = 60;
    flag = 0;
    extFlags = 0;
    pos = start;
    end = stop;
    cigar = hapCigar.empty() ? nullptr : hapCigar.data();
    ncigar = int32_t(hapCigar.size());
    // -1 for mate contig and position is BAM's way of saying there is no mate; otherwise the
    // prototype's mate would show through.
    mtid = -1;
    mpos = -1;
    isize = 0;
}

GenRead::GenRead(const Read& prototype, const char* name, int length, const char* b, const char* q, int position,
                 int stop, const std::vector<uint32_t>& c)
    : Read(prototype),
      nameStore_(name),
      baseStore_(reinterpret_cast<const uint8_t*>(b), reinterpret_cast<const uint8_t*>(b) + std::max(length, 0)),
      qualStore_(reinterpret_cast<const uint8_t*>(q), reinterpret_cast<const uint8_t*>(q) + std::max(length, 0)),
      cigarStore_(c.begin(), c.end()) {
    // The base copy still points at the prototype's data, so each pointer is redirected to this
    // object's own stores. Copying is deleted because a copy's pointers would still refer to the
    // first object.
    qname = nameStore_.c_str();
    bases = baseStore_.data();
    quals = qualStore_.data();
    len = length;
    mapq = 60;
    flag = 0;
    extFlags = 0;
    pos = position;
    end = stop;
    cigar = cigarStore_.empty() ? nullptr : cigarStore_.data();
    ncigar = int32_t(cigarStore_.size());
    mtid = -1;
    mpos = -1;
    isize = 0;
}
