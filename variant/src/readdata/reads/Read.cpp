/*
 * Turns BAM records into in-memory reads and back, and relates read bases to reference loci. A
 * plain read borrows pointers from a record kept elsewhere, while a BAMRead owns one buffer
 * holding its record, spare room and, at the tail, the decoded bases. beginAlign sets up a walk
 * that repeated nextAlign calls carry along the CIGAR; the cursor functions map single positions
 * and can resume. Tag edits pass through writableBAMRead, which picks between the read and a copy,
 * then setTag, which repoints the read if its buffer moves. Absent qualities are recognised by
 * their address in process-wide zero blocks.
 */
#include "readdata/reads/Read.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

// Event type of an operator code, and the type seen when it is the next one.
const uint32_t kOpType[16] = {Read::SNP,   Read::INS,   Read::DEL,   Read::OTHER, Read::SCL,   0,
                              Read::OTHER, Read::SNP,   Read::SNP,   Read::OTHER, Read::OTHER, Read::OTHER,
                              Read::OTHER, Read::OTHER, Read::OTHER, Read::OTHER};
// Differs from kOpType at code 5, the hard clip: as the current operator its type 0 matches no
// mask, but as a neighbour it shows as OTHER, so that a nextType of 0 can mean that no operator
// follows.
const uint32_t kNextType[16] = {Read::SNP,   Read::INS,   Read::DEL,   Read::OTHER, Read::SCL,   Read::OTHER,
                                Read::OTHER, Read::SNP,   Read::SNP,   Read::OTHER, Read::OTHER, Read::OTHER,
                                Read::OTHER, Read::OTHER, Read::OTHER, Read::OTHER};

// The BAI bin of a read's span; an unplaced read (pos LOCUS_MAX, the int32
// -1 of the record) gets the bin of the position -1.
uint16_t readBin(Locus pos, Locus end) {
    const int64_t p = int32_t(pos);
    // An end that is not past pos is widened to one base, so the unplaced read asks for the bin of
    // [-1, 0).
    return uint16_t(bam_reg2bin(p, end > pos ? int64_t(end) : p + 1));
}

template <typename T>
int sign(T a, T b) {
    // Compares instead of subtracting, since the difference of two int32 values can overflow.
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// ------------------------------------------------------------------ base read

uint8_t Read::extendedFlags(const bam1_t* b, const ReadGroup* rg, int32_t tid, Locus end) {
    uint8_t x = uint8_t(bam1_extended_flags(b));
    if (!rg) {
        x |= 0x2;
    } else if (rg->header && tid >= 0) {
        const auto& contigs = rg->header->contigs;
        // end is exclusive, so on a contig of length 1000 an end of 1000 passes and 1001 sets the
        // bit. A tid outside the contig list leaves the bit as the record gave it.
        if (size_t(tid) < contigs.size() && end > contigs[size_t(tid)].length) x |= 0x2;
    }
    return x;
}

void Read::toBam(bam1_t* out) const {
    const size_t nameLen = strlen(qname) + 1;
    // The count includes the terminating NUL, and BAM stores it in one byte. The check comes
    // before out is touched, so a refused name leaves the record as it was.
    if (nameLen > 255)
        throw InvalidArgument(formatError(ERR_FMT("Read name %s is longer than 254 characters\n"), qname));
    bam1_core_t& c = out->core;
    c.refID = tid;
    c.pos = int32_t(pos);
    c.next_refID = mtid;
    c.next_pos = mpos;
    c.mapq = mapq;
    c.flag = flag;
    c.tlen = isize;
    c.bin = readBin(pos, end);
    c.n_cigar_op = uint32_t(ncigar);
    c.l_seq = len;
    out->aux_len = 0;
    // Bases are packed two to a byte and qualities take one byte each: a read of 5 bases needs 3 +
    // 5 bytes after the name and the CIGAR words.
    const size_t dataLen = size_t(bam_name_span(int(nameLen))) + 4 * size_t(ncigar) + size_t(len + 1) / 2 + size_t(len);
    // A large enough buffer is reused, so one record can serve many calls. The old content is not
    // needed, hence free and malloc rather than realloc; out->data must be null or come from
    // malloc.
    if (!out->data || size_t(out->data_cap) < dataLen) {
        free(out->data);
        out->data = static_cast<uint8_t*>(malloc(dataLen));
        if (!out->data) throw std::bad_alloc();
        out->data_cap = int32_t(dataLen);
    }
    out->data_len = int32_t(dataLen);
    uint8_t* p = out->data;
    p += bam1_put_name(c, p, qname, int(nameLen) - 1);
    if (ncigar) memcpy(p, cigar, 4 * size_t(ncigar));
    p += 4 * size_t(ncigar);
    if (len > 0) {
        bam1_seq_encode(len, p, reinterpret_cast<const char*>(getBases()), false);
        p += (len + 1) / 2;
        // A read without qualities is written without them.
        if (hasQualities()) memcpy(p, getQuals(), size_t(len));
        else memset(p, 0xff, size_t(len));
    }
    out->cached_end = int32_t(end);
}

namespace {

// Zero bytes that stand for absent qualities, never written and never freed,
// so reads may point into them for their lifetime. Block k holds 64 KiB << k
// bytes and is made when a read first needs it: the memory follows the
// longest read seen, not the longest possible one.
constexpr int kZeroBlocks = 16;  // the last one reaches 2^31 bytes
// A slot goes from null to its block once and then stays, which lets readers go without the lock.
std::atomic<const uint8_t*> zeroBlocks[kZeroBlocks];
std::mutex zeroBlockLock;

size_t zeroBlockSize(int k) { return size_t(65536) << k; }

// Picks the smallest block that holds length bytes: 100000 does not fit the 65536 of block 0, so
// it gets block 1 with 131072.
const uint8_t* absentQualityBytes(size_t length) {
    int k = 0;
    while (k + 1 < kZeroBlocks && zeroBlockSize(k) < length) ++k;
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // zeroed bytes behind it.
    const uint8_t* b = zeroBlocks[k].load(std::memory_order_acquire);
    if (b) return b;
    std::lock_guard<std::mutex> g(zeroBlockLock);
    // Looks again under the lock, because another thread may have made the block since the first
    // load; a second store would strand a block that reads already point into.
    b = zeroBlocks[k].load(std::memory_order_acquire);
    if (!b) {
        b = static_cast<const uint8_t*>(calloc(zeroBlockSize(k), 1));
        if (!b) throw std::bad_alloc();
        zeroBlocks[k].store(b, std::memory_order_release);
    }
    return b;
}

}  // namespace

const uint8_t* Read::qualsOf(const bam1_t* b) {
    const uint8_t* q = bam1_qual(b);
    // BAM marks missing qualities with 0xff bytes, so the first one decides for the whole read.
    // The length test comes first because an empty read has no quality byte to look at.
    if (b->core.l_seq > 0 && q[0] == 0xff) return absentQualityBytes(size_t(b->core.l_seq));
    return q;
}

// Decides by address, not by content: a read whose stored qualities are all 0 still counts as
// having them. The read's length is not known here, so each block made so far is tried. Null is
// not taken for absent.
bool Read::isAbsentQualities(const uint8_t* q) {
    if (!q) return false;
    for (int k = 0; k < kZeroBlocks; ++k) {
        const uint8_t* b = zeroBlocks[k].load(std::memory_order_acquire);
        if (b && q >= b && q < b + zeroBlockSize(k)) return true;
    }
    return false;
}

void Read::fromBam(bam1_t* b) {
    const bam1_core_t& c = b->core;
    qname = bam1_qname(b);
    cigar = bam1_cigar(b);
    quals = qualsOf(b);
    bases = nullptr;
    tid = c.refID;
    pos = Locus(c.pos);
    // A cached_end of 0 means not yet computed, so the end then comes from the CIGAR. A record
    // without a CIGAR is given a span of one base.
    end = b->cached_end ? Locus(b->cached_end) : (c.n_cigar_op ? Locus(bam1_ref_end(b, cigar)) : pos + 1);
    mapq = c.mapq;
    flag = c.flag;
    len = c.l_seq;
    mtid = c.next_refID;
    mpos = c.next_pos;
    isize = c.tlen;
    ncigar = c.n_cigar_op;
    // Comes last because it checks the tid and end set above.
    extFlags = extendedFlags(b, rg, tid, end);
}

// Only the sign of the result carries meaning; forward reads sort before reverse ones. flag and
// mapq are narrow enough to subtract as int, while the 32-bit fields go through sign.
int Read::compare(const Read& o) const {
    const bool ra = flag & BAM_FREVERSE, rb = o.flag & BAM_FREVERSE;
    if (ra != rb) return ra ? 1 : -1;
    int r = strcmp(qname, o.qname);
    if (r) return r;
    if (flag != o.flag) return int(flag) - int(o.flag);
    if (mapq != o.mapq) return int(mapq) - int(o.mapq);
    if ((r = sign(mtid, o.mtid))) return r;
    if ((r = sign(mpos, o.mpos))) return r;
    return sign(isize, o.isize);
}

// Hard clips are stepped over and soft clips summed until another operator appears. 5H3S90M2S
// gives lead 3 and trail 2.
void Read::getSoftClips(int& lead, int& trail) const {
    lead = trail = 0;
    int i = 0;
    for (; i < ncigar; ++i) {
        int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CSOFT_CLIP) lead += int(bam_cigar_oplen(cigar[i]));
        else if (op != BAM_CHARD_CLIP) break;
    }
    // A CIGAR of clips only counts its soft clips at both ends.
    const int stop = i == ncigar ? -1 : i;
    // The backward walk halts before the operator that ended the first loop. For a CIGAR of clips
    // alone stop is -1, so 10S gives both lead 10 and trail 10.
    for (int j = ncigar - 1; j > stop; --j) {
        int op = bam_cigar_op(cigar[j]);
        if (op == BAM_CSOFT_CLIP) trail += int(bam_cigar_oplen(cigar[j]));
        else if (op != BAM_CHARD_CLIP) break;
    }
}

Locus Read::unclippedStart() const {
    int lead, trail;
    getSoftClips(lead, trail);
    // Clamped at 0 because the subtraction would wrap around: pos 3 with 5 leading clipped bases
    // gives 0.
    return Locus(lead) > pos ? 0 : pos - Locus(lead);
}

Locus Read::unclippedEnd() const {
    int lead, trail;
    getSoftClips(lead, trail);
    return end + Locus(trail);
}

void Read::getHardClips(int& lead, int& trail) const {
    lead = trail = 0;
    if (ncigar > 0 && bam_cigar_op(cigar[0]) == BAM_CHARD_CLIP) lead = int(bam_cigar_oplen(cigar[0]));
    // Needs two operators, so that a CIGAR of a single hard clip counts as leading and not twice.
    if (ncigar > 1 && bam_cigar_op(cigar[ncigar - 1]) == BAM_CHARD_CLIP)
        trail = int(bam_cigar_oplen(cigar[ncigar - 1]));
}

// Counts the soft-clipped bases at either end that reach minQual. Absent qualities read as 0, so
// they add nothing unless minQual is 0.
void Read::countClippedQualBases(int& lead, int& trail, uint8_t minQual) const {
    int l, t;
    getSoftClips(l, t);
    lead = trail = 0;
    const uint8_t* q = getQuals();
    if (!q) return;
    for (int k = 0; k < l && k < len; ++k)
        if (q[k] >= minQual) ++lead;
    // Starts at the first trailing clipped base: length 100 with 8 clipped covers offsets 92 to
    // 99. The clamp covers a CIGAR that claims more clipped bases than the read has.
    for (int k = len - t < 0 ? 0 : len - t; k < len; ++k)
        if (q[k] >= minQual) ++trail;
}

std::string Read::cigarToString(int n, const uint32_t* words) {
    std::string s;
    char buf[16];
    for (int i = 0; i < n; ++i) {
        // A CIGAR length has 28 bits, at most 9 digits, so with letter and NUL it needs 11 of the
        // 16 bytes.
        snprintf(buf, sizeof(buf), "%u%c", words[i] >> 4, bam_cigar_letter(int(words[i] & 0xf)));
        s += buf;
    }
    return s;
}

const char* Read::getContigName() const {
    // The tid is an index into the contig list of the read group's header, so without a group or
    // header, or with a tid outside the list, there is no name to give.
    if (!rg || !rg->header || tid < 0 || size_t(tid) >= rg->header->contigs.size()) return nullptr;
    return rg->header->contigs[size_t(tid)].name;
}

const char* Read::getMateContigName() const {
    if (!rg || !rg->header || mtid < 0 || size_t(mtid) >= rg->header->contigs.size()) return nullptr;
    return rg->header->contigs[size_t(mtid)].name;
}

std::string Read::flagString() const {
    char buf[32];
    flag_to_abbrev(combinedFlag(), buf);
    return buf;
}

// ------------------------------------------------------------------ alignment walk

void Read::beginAlign(AlignEvent& ev, Locus start, Locus wend, int mask) const {
    // Clamps the window to the read's own span, so nextAlign never has to cut against anything
    // outside the alignment.
    ev.wstart = start > pos ? start : pos;
    ev.wend = wend < end ? wend : end;
    // eloc and eoff double as the place where the next operator starts, so callers must leave the
    // event untouched between calls.
    ev.eloc = pos;
    ev.eoff = 0;
    ev.op = 0;
    ev.index = 0;
    ev.mask = uint32_t(mask);
    ev.type = 0;
}

bool Read::nextAlign(AlignEvent& ev) const {
    // An eloc equal to wend does not end the walk, so an insertion sitting right at the window's
    // end is still reported.
    if (ev.index >= ncigar || ev.eloc > ev.wend) return false;
    for (;;) {
        ev.sloc = ev.eloc;
        ev.soff = ev.eoff;
        // Operators skipped by the mask also pass through here, so prevType is the type of the
        // direct neighbour and not of the last event reported.
        ev.prevType = ev.type;
        ev.nextType = 0;
        ev.cutStart = ev.cutEnd = 0;
        const uint32_t w = cigar[ev.index++];
        const int code = int(w & 0xf);
        const uint32_t l = w >> 4;
        ev.op = bam_cigar_letter(code);
        if (bam_cigar_consumes_query(code)) ev.eoff += int32_t(l);
        if (bam_cigar_consumes_ref(code)) ev.eloc += l;
        ev.type = kOpType[code];
        // An operator that covers reference and ends exactly at wstart lies wholly before the
        // window and is passed over. An insertion at wstart has sloc equal to eloc and is kept.
        if ((ev.type & ev.mask) && ev.eloc >= ev.wstart && !(ev.sloc < ev.eloc && ev.eloc == ev.wstart))
            break;
        if (ev.index == ncigar || ev.eloc > ev.wend) return false;
    }
    // Trims the part before the window. For 10M at 100 and the window [104, 107), cutStart is 4,
    // sloc 104 and soff 4; the end trim below then gives cutEnd 3, eloc 107 and eoff 7. A deletion
    // has no read bases, so its offsets stay put.
    if (ev.sloc < ev.wstart) {
        const uint32_t cut = ev.wstart - ev.sloc;
        if (ev.soff < ev.eoff) ev.soff += int32_t(cut);
        ev.cutStart = cut;
        ev.sloc = ev.wstart;
        // What lies just before the cut is the same operator, so it is its own neighbour; the end
        // cut does likewise with nextType.
        ev.prevType = ev.type;
    }
    if (ev.eloc > ev.wend) {
        const uint32_t cut = ev.eloc - ev.wend;
        if (ev.soff < ev.eoff) ev.eoff -= int32_t(cut);
        ev.cutEnd = cut;
        ev.eloc = ev.wend;
        // Ends the walk: the operator reaches past the window, so nothing after it can lie inside.
        ev.index = ncigar;
        ev.nextType = ev.type;
    } else if (ev.index < ncigar) {
        ev.nextType = kNextType[cigar[ev.index] & 0xf];
    }
    if (ev.eloc > ev.sloc) return true;
    // Insertions and soft clips cover no reference, so their read bases are what make them an
    // event.
    return ev.eoff > ev.soff;
}

// The cursor stops at the start of the operator that holds target, not inside it, so a later call
// with an equal or larger target can resume from it. A target before the cursor's refpos would
// wrap the unsigned remaining.
int cigarRefToReadOffset(const uint32_t* cigar, int n, CigarCursor& c, Locus target, bool stopBeforeInsertion) {
    uint32_t remaining = target - c.refpos;
    while (c.index < n) {
        const uint32_t w = cigar[c.index];
        const uint32_t l = w >> 4;
        switch (w & 0xf) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if (l > remaining) return c.readoff + int(remaining);
                c.refpos += l;
                c.readoff += int(l);
                remaining -= l;
                break;
            case BAM_CINS:
                // Decides which side of an insertion a locus maps to. With 5M2I5M from 100, target
                // 105 gives offset 5 when stopping before the insertion and 7 otherwise.
                if (stopBeforeInsertion && remaining == 0) return c.readoff;
                c.readoff += int(l);
                break;
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                // Loci inside a deletion or skip have no base of their own and all map to the
                // first read base after it.
                if (l > remaining) return c.readoff;
                c.refpos += l;
                remaining -= l;
                break;
            case BAM_CSOFT_CLIP:
                c.readoff += int(l);
                break;
            default:
                break;
        }
        ++c.index;
    }
    return c.readoff + int(remaining);
}

// Mirror of cigarRefToReadOffset with the same resumable cursor: target must not lie before the
// cursor's readoff.
Locus cigarReadToRefLocus(const uint32_t* cigar, int n, CigarCursor& c, int target, bool stopBeforeDeletion) {
    uint32_t remaining = uint32_t(target - c.readoff);
    while (c.index < n) {
        const uint32_t w = cigar[c.index];
        const uint32_t l = w >> 4;
        switch (w & 0xf) {
            case BAM_CREF_SKIP:
                c.refpos += l;
                break;
            case BAM_CSOFT_CLIP:
            case BAM_CINS:
                // Bases inside an insertion or soft clip have no locus of their own and take the
                // reference position at which the operator sits.
                if (l > remaining) return c.refpos;
                c.readoff += int(l);
                remaining -= l;
                break;
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if (l > remaining) return c.refpos + remaining;
                c.refpos += l;
                c.readoff += int(l);
                remaining -= l;
                break;
            case BAM_CDEL:
                // With 5M2D5M from 100, offset 5 gives 105 when stopping before the deletion and
                // 107 otherwise. A reference skip is passed over in either case.
                if (stopBeforeDeletion && remaining == 0) return c.refpos;
                c.refpos += l;
                break;
            default:
                break;
        }
        ++c.index;
    }
    // Past the last operator the mapping runs on one locus per base.
    return c.refpos + remaining;
}

void Read::getDeletedLoci(Locus start, Locus stop, std::vector<Locus>& out) const {
    Locus at = pos;
    for (int i = 0; i < ncigar; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        const Locus n = Locus(bam_cigar_oplen(cigar[i]));
        if (op == BAM_CDEL)
            for (Locus p = at; p < at + n; ++p)
                if (p >= start && p < stop) out.push_back(p);
        // Moves on after the deletion is listed, so at is the operator's first locus above.
        // Reference skips advance it too but are not reported.
        if (bam_cigar_consumes_ref(op)) at += n;
    }
}

void Read::markIndelNeighbourhood(std::vector<uint8_t>& marks) const {
    marks.assign(size_t(len > 0 ? len : 0), 0);
    int64_t o = 0;
    for (int i = 0; i < ncigar; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) {
            const uint8_t mark = op == BAM_CINS ? 2 : 1;
            // Five bases before o and six from o on: an insertion after 20M marks bases 15 to 25.
            // Near the read's ends the range is clamped, and when o lies far enough past len it is
            // empty.
            const int64_t b = o > 5 ? o - 5 : 0;
            const int64_t e = o + 6 < int64_t(len) ? o + 6 : int64_t(len);
            for (int64_t k = b; k < e; ++k)
                if (!marks[size_t(k)]) marks[size_t(k)] = mark;
        }
        o += bam_cigar_oplen(cigar[i]);
    }
}

bool Read::getAlignment(Locus start, Locus wend, int& soff, int& eoff) const {
    // Both spans are half-open, so a read that merely touches the window does not overlap it.
    if (pos >= wend || start >= end) return false;
    CigarCursor c(pos);
    // One cursor serves both mappings: the second target is not before the first, so the walk goes
    // on from where it stopped.
    soff = cigarRefToReadOffset(cigar, ncigar, c, start > pos ? start : pos, false);
    eoff = cigarRefToReadOffset(cigar, ncigar, c, wend < end ? wend : end, false);
    return true;
}

// ------------------------------------------------------------------ BAM-backed read

BAMRead::BAMRead(const bam1_t* b, ReadGroup* group, int extra) {
    const bam1_core_t& c = b->core;
    bam.core = c;
    bam.aux_len = b->aux_len;
    bam.data_len = b->data_len;
    bam.cached_end = b->cached_end;
    rg = group;
    // The spare room lies between the record and the decoded bases: 300 record bytes, 150 bases
    // and 20 extra make 470, with the bases from byte 320 on.
    const size_t cap = size_t(b->data_len) + size_t(c.l_seq > 0 ? c.l_seq : 0) + size_t(extra > 0 ? extra : 0);
    bam.data = static_cast<uint8_t*>(malloc(cap ? cap : 1));
    if (!bam.data) throw std::bad_alloc();
    bam.data_cap = int32_t(cap);
    memcpy(bam.data, b->data, size_t(b->data_len));

    tid = c.refID;
    pos = Locus(c.pos);
    if (b->cached_end) end = Locus(b->cached_end);
    else if (c.n_cigar_op) end = Locus(bam1_ref_end(&bam, bam1_cigar(&bam)));
    else end = pos + 1;
    mtid = c.next_refID;
    mpos = c.next_pos;
    mapq = c.mapq;
    len = c.l_seq;
    flag = c.flag;
    isize = c.tlen;
    // The pointers go into the private copy, so the source record may be freed once the
    // constructor returns.
    qname = bam1_qname(&bam);
    cigar = bam1_cigar(&bam);
    quals = qualsOf(&bam);
    bases = nullptr;
    ncigar = c.n_cigar_op;
    extFlags = extendedFlags(&bam, rg, tid, end);
}

BAMRead::~BAMRead() { free(bam.data); }

const uint8_t* BAMRead::getBases() const {
    if (bases) return bases;
    assert(bam.data_len + len <= bam.data_cap && "r->bam.data_len + r->len <= r->bam.m_data");
    // Repeats the assert for builds without assertions, since decoding past this point would
    // overwrite the record's tags.
    if (!(bam.data_len + len <= bam.data_cap)) abort();
    // Measured from the end of the buffer, so tags can grow into the spare room without moving the
    // bases. Any change of capacity therefore makes the decoded bases stale.
    uint8_t* dst = bam.data + bam.data_cap - len;
    bam1_seq_decode(len, bam1_seq(&bam), reinterpret_cast<char*>(dst), false);
    const_cast<BAMRead*>(this)->bases = dst;
    return dst;
}

const char* BAMRead::tagQuals(const char tag[2], int32_t& offset) const {
    // An offset of 0 can stand for unknown because the record data begins with the read name, so
    // no tag value is found there.
    if (offset > 0) return reinterpret_cast<const char*>(bam.data + offset);
    if (offset < 0) return nullptr;
    const uint8_t* t = bam1_aux_find(&bam, tag);
    if (!t) {
        offset = -1;
        return nullptr;
    }
    const uint8_t* end = bam.data + bam.data_len;
    const bool isBI = tag[1] == 'I';
    if (*t != 'Z')
        throw RuntimeError(isBI ? formatError(ERR_FMT("Read %s has BI tag not of type Z\n"), qname)
                                : formatError(ERR_FMT("Read %s has BD tag not of type Z\n"), qname));
    const char* s = reinterpret_cast<const char*>(t + 1);
    const size_t room = size_t(end - (t + 1));
    // The search is bounded by the record's end; n equal to room means that no terminating NUL was
    // found. The value must hold one character per base.
    const size_t n = strnlen(s, room);
    if (n != size_t(len) || n == room)
        throw RuntimeError(isBI ? formatError(ERR_FMT("Read %s has BI length not consistent with seq length\n"), qname)
                                : formatError(ERR_FMT("Read %s has BD length not consistent with seq length\n"), qname));
    // Stored after the checks have passed, so a malformed tag throws again on the next request.
    offset = int32_t(t + 1 - bam.data);
    return s;
}

int BAMRead::setTag(const char tag[2], char type, int length, const void* value) {
    if (length < 0) return -1;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    // A value taken from this record would move under the tag block.
    std::string held;
    if (v && length > 0 && v >= bam.data && v < bam.data + bam.data_cap) {
        held.assign(reinterpret_cast<const char*>(v), size_t(length));
        v = reinterpret_cast<const uint8_t*>(held.data());
    }
    const uint8_t* oldData = bam.data;
    const int32_t oldCap = bam.data_cap;
    // A tag of that name is replaced where it is; the decoded bases own the
    // last len bytes.
    const uint8_t* old = bam1_aux_find(&bam, tag);
    // The 3 bytes are the two name characters and the type, which stand before the value.
    const size_t oldSize = old ? 3 + bam1_aux_value_size(old) : 0;
    // Room for the record after the change plus the decoded bases: 300 bytes, an old tag of 13, a
    // new value of 12 and 150 bases need 300 - 13 + 12 + 3 + 150 = 452.
    const size_t need = size_t(bam.data_len) - oldSize + size_t(length) + 3 + size_t(len > 0 ? len : 0);
    if (need > size_t(bam.data_cap) && bam1_realloc_data(&bam, need) < 0) return -1;
    // The capacity is compared as well, because a buffer that grew in place still has a new end,
    // and the bases are located from there.
    if (bam.data != oldData || bam.data_cap != oldCap) {
        qname = bam1_qname(&bam);
        cigar = bam1_cigar(&bam);
        quals = qualsOf(&bam);
        bases = nullptr;
    }
    // Replacing a tag with one of another size shifts those behind it, so both offsets are dropped
    // whichever tag is set.
    biOffset = 0;
    bdOffset = 0;
    return bam1_aux_set(&bam, tag, type, length, v);
}

BAMRead* writableBAMRead(Read* read, int extra) {
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (br && read->serial == 0) return br;
    if (extra < 0) extra = 0;
    if (!br) {
        // Another kind of read has no record of its own, so one is built for the constructor to
        // copy. It carries no tags, and its buffer is freed on both paths.
        bam1_t tmp{};
        read->toBam(&tmp);
        BAMRead* copy;
        try {
            copy = new BAMRead(&tmp, read->rg, extra);
        } catch (...) {
            free(tmp.data);
            throw;
        }
        free(tmp.data);
        copy->input = read->input;
        return copy;
    }
    // Spare room already reserved is kept if it is larger than extra. The base bytes are left out
    // because the constructor adds them itself.
    const int spare = br->bam.data_cap - br->bam.data_len - (read->len > 0 ? read->len : 0);
    BAMRead* copy = new BAMRead(&br->bam, read->rg, spare > extra ? spare : extra);
    // Earlier filters may have changed the read's fields away from its record.
    static_cast<Read&>(*copy) = static_cast<const Read&>(*read);
    // The assignment above also copied pointers into the source's buffer. They must be turned to
    // the copy's own, or they would dangle once the source is gone.
    copy->qname = bam1_qname(&copy->bam);
    copy->cigar = bam1_cigar(&copy->bam);
    copy->ncigar = copy->bam.core.n_cigar_op;
    copy->quals = Read::qualsOf(&copy->bam);
    copy->bases = nullptr;
    // No cache holds the copy yet, so a later writableBAMRead returns it as it is instead of
    // copying again.
    copy->serial = 0;
    return copy;
}

// When the result is not read itself, it is a new object that the caller must delete. value2 must
// be given whenever tag2 is.
BAMRead* setTextTags(Read* read, const char tag1[2], const std::string& value1, const char* tag2,
                     const std::string* value2) {
    // Each tag needs 4 bytes beyond its text: two for the name, one for the type and one for the
    // NUL. Reserving for both tags at once spares a fresh copy from growing.
    const int extra = int(value1.size()) + 4 + (tag2 ? int(value2->size()) + 4 : 0);
    BAMRead* out = writableBAMRead(read, extra);
    if (out->setTag(tag1, 'Z', int(value1.size() + 1), value1.c_str()) < 0 ||
        (tag2 && out->setTag(tag2, 'Z', int(value2->size() + 1), value2->c_str()) < 0)) {
        // A copy made here is unknown to the caller and must be deleted, while the read that was
        // passed in stays the caller's.
        if (out != read) delete out;
        throw std::bad_alloc();
    }
    return out;
}

// Null when the tag is absent; a malformed one throws. The pointer goes into the record, so it
// must not be kept across a setTag call.
const char* BAMRead::getBIQuals() const { return tagQuals("BI", biOffset); }
const char* BAMRead::getBDQuals() const { return tagQuals("BD", bdOffset); }

void BAMRead::toBam(bam1_t* out) const {
    out->core = bam.core;
    // Every core field follows the read: filters may have moved or remapped it.
    bam1_core_t& c = out->core;
    c.refID = tid;
    c.flag = flag;
    c.next_refID = mtid;
    c.next_pos = mpos;
    c.mapq = mapq;
    c.tlen = isize;
    // The stored bin is kept while the span still matches the record and is worked out again when
    // pos or end has changed.
    if (Locus(bam.core.pos) != pos || Locus(bam.cached_end) != end) {
        c.pos = int32_t(pos);
        c.bin = readBin(pos, end);
    }
    out->aux_len = bam.aux_len;
    out->data_len = bam.data_len;
    if (!out->data || out->data_cap < bam.data_len) {
        free(out->data);
        out->data = static_cast<uint8_t*>(malloc(size_t(bam.data_len ? bam.data_len : 1)));
        if (!out->data) throw std::bad_alloc();
        out->data_cap = bam.data_len;
    }
    memcpy(out->data, bam.data, size_t(bam.data_len));
    out->cached_end = int32_t(end);
    // Runs on the finished copy, so the read's own record keeps its PG tag.
    bam1_aux_drop_pg(out);
}
