/*
 * Turns realigned reads into BAM records, and holds records back in sorted order until their mates
 * have been seen, so that both ends of a pair carry matching mate fields when written. addRead
 * takes records in, pairs them by name through names_, lets setMateInfo fill in the mate fields
 * and emits those that lie far enough behind. waiting_ owns the records not yet written, kept_
 * owns written ones that a mate may still ask for, and names_ points into either. Pending mate
 * values live in the MateFixRecord and reach the BAM record in writeOut. flush must be called at
 * the end, as reset drops whatever still waits.
 */
#include "algo/qcal/RealignMateFixer.h"

#include <cstdlib>
#include <cstring>

#include "algo/algo/AlgoContext.h"
#include "base/Exception.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"

namespace realign {

namespace {

bool isClipOp(uint32_t word) {
    const int op = bam_cigar_op(word);
    return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD;
}

std::string cigarText(const bam1_t* b) { return Read::cigarToString(b->core.n_cigar_op, bam1_cigar(b)); }

void eraseTag(bam1_t* b, const char tag[2]) {
    if (uint8_t* t = bam1_aux_find(b, tag)) bam1_aux_erase(b, t);
}

// 5' end: the last aligned base of a reverse record with a CIGAR, else its start.
int64_t fivePrime(const bam1_t* b) {
    // The record end is exclusive, hence the minus one.
    if ((b->core.flag & BAM_FREVERSE) && b->core.n_cigar_op) return int64_t(bam1_record_end(b)) - 1;
    return b->core.pos;
}

// Counts both end bases and carries the direction as its sign: 100 and 249 give 150, 249 and 100
// give -150.
int32_t insertSizeOf(int64_t a, int64_t b) { return int32_t(b >= a ? b - a + 1 : b - a - 1); }

}  // namespace

// ---------------------------------------------------------------- AlignedRead

AlignedRead::AlignedRead(const Read* r, int lead, int trail)
    : read(r), leadClip(lead), trailClip(trail), realignedMappingQual(r->mapq) {}

// Copies the operations between the leading and the trailing clips, so newCigar then starts at the
// first unclipped operation.
void AlignedRead::copyUnclippedCigar() {
    newCigar.clear();
    int i = 0;
    while (i < read->ncigar && isClipOp(read->cigar[i])) ++i;
    for (; i < read->ncigar && !isClipOp(read->cigar[i]); ++i) newCigar.push_back(read->cigar[i]);
}

// The clip words come from the read's own CIGAR, so the CIGAR passed in must not hold them as
// well.
void AlignedRead::setCigarKeepClips(const std::vector<uint32_t>& cigar) {
    if (leadClip == 0 && trailClip == 0) {
        newCigar = cigar;
        return;
    }
    newCigar.clear();
    const int n = read->ncigar;
    int i = 0;
    for (; i < n && isClipOp(read->cigar[i]); ++i) newCigar.push_back(read->cigar[i]);
    newCigar.insert(newCigar.end(), cigar.begin(), cigar.end());
    while (i < n && !isClipOp(read->cigar[i])) ++i;
    for (; i < n && isClipOp(read->cigar[i]); ++i) newCigar.push_back(read->cigar[i]);
}

// Call this after the last change to newCigar or newStart: it drops the cached record, which may
// hold an older alignment, and sets an unset newStart to the read's position. An unchanged CIGAR
// counts as not realigned, whatever newStart says.
bool AlignedRead::isRealigned(int maxMove) {
    cached.reset();
    if (newCigar.empty()) return false;
    if (int(newCigar.size()) == read->ncigar &&
        memcmp(newCigar.data(), read->cigar, 4 * newCigar.size()) == 0)
        return false;
    if (newStart == -1) {
        newStart = read->pos;
        return true;
    }
    return std::llabs(int64_t(newStart) - int64_t(read->pos)) <= maxMove;
}

// Walks newCigar with d as index into ref and p as index into the read, while m counts the matches
// since the last MD entry. For reference ACGTTCA, read AGGCA and 3M2D2M, md becomes 1C1^TT2 and nm
// 3: one mismatch and two deleted bases.
void AlignedRead::computeMdNm(const char* ref, int refLen, int32_t refStart) {
    md.clear();
    nm = 0;
    if (newCigar.empty()) return;
    int64_t d = int64_t(newStart == -1 ? read->pos : newStart) - refStart;
    int p = 0;
    int m = 0;
    int mismatches = 0;
    int indelBases = 0;
    const uint8_t* bases = read->getBases();
    auto inRef = [&](int64_t x) { return x >= 0 && x < refLen; };
    const size_t nops = newCigar.size();
    for (size_t k = 0; k < nops; ++k) {
        const int op = bam_cigar_op(newCigar[k]);
        const int n = int(bam_cigar_oplen(newCigar[k]));
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
            for (int j = 0; j < n; ++j, ++d, ++p) {
                const char rc = inRef(d) ? ref[d] : 'N';
                if (p < read->len && rc == char(bases[p])) {
                    ++m;
                } else {
                    md += std::to_string(m);
                    md += rc;
                    m = 0;
                    // A base outside ref is written to MD as N but not counted in nm, as nothing
                    // is known to differ.
                    if (inRef(d)) ++mismatches;
                }
            }
            break;
        case BAM_CDEL:
            // A deletion at either end of the CIGAR aligns nothing: not an edit.
            if (k != 0 && k + 1 != nops) {
                md += std::to_string(m);
                md += '^';
                for (int j = 0; j < n; ++j) md += inRef(d + j) ? ref[d + j] : 'N';
                m = 0;
                indelBases += n;
            }
            d += n;
            break;
        case BAM_CINS:
            // MD does not show insertions, so the match count m runs on across them.
            p += n;
            indelBases += n;
            break;
        case BAM_CSOFT_CLIP:
            p += n;
            break;
        default:
            break;
        }
    }
    md += std::to_string(m);
    nm = mismatches + indelBases;
}

// Builds the record once and caches it. With detach the caller takes ownership and the cache is
// left empty, so a later call builds a new record; without it the pointer stays owned by this
// object.
bam1_t* AlignedRead::buildRecord(bool detach) {
    if (!cached) {
        BamRecordPtr b(bam1_init());
        if (!b) throw std::bad_alloc();
        read->toBam(b.get());
        if (!newCigar.empty()) {
            // The old CIGAR and position are saved before the record is changed, as the OC and OP
            // tags are made from them.
            const std::string oldCigar = cigarText(b.get());
            const int32_t oldPos = b->core.pos;
            if (bam1_set_cigar(b.get(), newCigar.data(), int(newCigar.size())) < 0) throw std::bad_alloc();
            if (newStart != -1) {
                b->core.pos = newStart;
                // The bin depends on start and end, so it is computed after both the CIGAR and the
                // position are in place.
                b->core.bin = uint16_t(bam_reg2bin(newStart, bam1_record_end(b.get())));
            }
            if (realignedMappingQual != -1) b->core.mapq = uint8_t(realignedMappingQual);
            // A tag of the same name is removed first, or the record would carry it twice.
            eraseTag(b.get(), "OC");
            bam1_aux_add(b.get(), "OC", 'Z', int(oldCigar.size() + 1),
                         reinterpret_cast<const uint8_t*>(oldCigar.c_str()));
            if (b->core.pos != oldPos) {
                eraseTag(b.get(), "OP");
                // OP is 1-based, while the record's position is 0-based.
                const int32_t op = oldPos + 1;
                bam1_aux_add(b.get(), "OP", 'i', 4, reinterpret_cast<const uint8_t*>(&op));
            }
            eraseTag(b.get(), "MD");
            // NM is replaced where the read had one and not added otherwise; values up to 255 take
            // one byte.
            if (uint8_t* t = bam1_aux_find(b.get(), "NM")) {
                bam1_aux_erase(b.get(), t);
                if (nm >= 0 && nm <= 255) {
                    const uint8_t v = uint8_t(nm);
                    bam1_aux_add(b.get(), "NM", 'C', 1, &v);
                } else {
                    bam1_aux_add(b.get(), "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&nm));
                }
            }
        }
        b->cached_end = bam1_record_end(b.get());
        cached = std::move(b);
    }
    return detach ? cached.release() : cached.get();
}

// ------------------------------------------------------------ record helpers

int32_t computeInsertSize(const bam1_t* a, const bam1_t* b) {
    // Without two mapped ends on one reference there is no distance to measure, and 0 stands for
    // that.
    if ((a->core.flag & BAM_FUNMAP) || (b->core.flag & BAM_FUNMAP) || a->core.refID != b->core.refID) return 0;
    return insertSizeOf(fivePrime(a), fivePrime(b));
}

// An empty text just removes the tag. The length includes the closing NUL, which a Z tag needs.
void setMateCigarTag(bam1_t* b, const std::string& text) {
    eraseTag(b, "MC");
    if (!text.empty())
        bam1_aux_add(b, "MC", 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

void setMateQualityTag(bam1_t* b, uint8_t value, bool removeOnly) {
    eraseTag(b, "MQ");
    if (!removeOnly) bam1_aux_add(b, "MQ", 'C', 1, &value);
}

namespace {

// Positions and insert size are parameters because a MateFixRecord can hold newer values than its
// BAM record. Positions are printed 1-based.
void printWith(FILE* out, const bam1_t* b, int32_t pos, int32_t matePos, int32_t isize) {
    const bam1_core_t& c = b->core;
    fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam1_qname(b), c.flag, c.refID, pos + 1, c.mapq);
    fputs(c.n_cigar_op ? cigarText(b).c_str() : "*", out);
    fputc('\t', out);
    if (c.next_refID == c.refID) fputc('=', out);
    else fprintf(out, "%d", c.next_refID);
    fprintf(out, "\t%d\t%d\t", matePos + 1, isize);
    std::string seq(size_t(c.l_seq), 'N');
    bam1_seq_decode(c.l_seq, bam1_seq(b), &seq[0], false);
    fputs(seq.c_str(), out);
    fputc('\t', out);
    const uint8_t* q = bam1_qual(b);
    for (int i = 0; i < c.l_seq; ++i) fputc(q[i] + 33, out);
    std::vector<const uint8_t*> tags;
    bam1_aux_list(b, tags);
    std::vector<char> text;
    for (const uint8_t* t : tags) {
        // A Z or H value has no fixed size, so its text length is added to the room for the
        // formatted tag.
        const size_t room = 64 + (t[2] == 'Z' || t[2] == 'H' ? strlen(reinterpret_cast<const char*>(t + 3)) : 0) +
                            8 * bam1_aux_value_size(t + 2);
        text.resize(room);
        aux_format(text.data(), room, t);
        fprintf(out, "\t%s", text.data());
    }
    fflush(out);
}

}  // namespace

void printRecord(FILE* out, const bam1_t* b) { printWith(out, b, b->core.pos, b->core.next_pos, b->core.tlen); }

void printMateFixRecord(FILE* out, const MateFixRecord& r) {
    printWith(out, r.record(), r.position, r.matePosition, r.insertSize);
}

// -------------------------------------------------------------- MateFixRecord

MateFixRecord::MateFixRecord(const bam1_t* r, bool modified)
    : borrowed(r), position(r->core.pos), matePosition(r->core.next_pos), insertSize(r->core.tlen),
      bin(r->core.bin), flags(modified ? MODIFIED : 0) {}

// Members are initialised in the order of their declaration, so own has to be declared before the
// members that read through it.
MateFixRecord::MateFixRecord(BamRecordPtr r, bool modified)
    : own(std::move(r)), position(own->core.pos), matePosition(own->core.next_pos), insertSize(own->core.tlen),
      bin(own->core.bin), flags(uint8_t((modified ? MODIFIED : 0) | OWNS_RECORD)) {}

// Copy on first change: a borrowed record is cloned once and later calls return the same copy.
// Call it before writing to the record, so that the supplier's buffer stays as it is.
bam1_t* MateFixRecord::privateRecord() {
    if (!own) {
        own.reset(bam1_clone(borrowed));
        if (!own) throw std::bad_alloc();
        borrowed = nullptr;
        flags |= OWNS_RECORD;
    }
    return own.get();
}

// Orders by reference, position, strand and name, then by the remaining fields, so the output
// order does not depend on arrival for records that differ in one of these. The position is the
// one in MateFixRecord, so it must not change while the record is in waiting_.
bool MateFixRecordLess::operator()(const std::unique_ptr<MateFixRecord>& pa,
                                   const std::unique_ptr<MateFixRecord>& pb) const {
    const MateFixRecord& ra = *pa;
    const MateFixRecord& rb = *pb;
    const bam1_t* a = ra.record();
    const bam1_t* b = rb.record();
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    // As unsigned, a reference of -1 is the largest value, so records without a reference sort
    // last.
    if (x.refID != y.refID) return uint32_t(x.refID) < uint32_t(y.refID);
    if (ra.position != rb.position) return ra.position < rb.position;
    const bool rx = (x.flag & BAM_FREVERSE) != 0, ry = (y.flag & BAM_FREVERSE) != 0;
    if (rx != ry) return !rx;
    if (int c = strcmp(bam1_qname(a), bam1_qname(b))) return c < 0;
    if (x.flag != y.flag) return x.flag < y.flag;
    if (x.mapq != y.mapq) return x.mapq < y.mapq;
    if (x.next_refID != y.next_refID) return uint32_t(x.next_refID) < uint32_t(y.next_refID);
    if (x.next_pos != y.next_pos) return x.next_pos < y.next_pos;
    if (x.tlen != y.tlen) return x.tlen < y.tlen;
    if (x.bin != y.bin) return x.bin < y.bin;
    // CIGAR, bases and qualities are contiguous in memory.
    const int la = 4 * x.n_cigar_op + ((x.l_seq + 1) >> 1) + x.l_seq;
    const int lb = 4 * y.n_cigar_op + ((y.l_seq + 1) >> 1) + y.l_seq;
    if (la != lb) return la < lb;
    return memcmp(bam1_cigar(a), bam1_cigar(b), size_t(la)) < 0;
}

// ----------------------------------------------------------- RealignMateFixer

RealignMateFixer::RealignMateFixer(const AlgoContext& ctx, ReadWriter& writer, int32_t maxIsize, int32_t maxMove,
                                   int32_t maxRecords)
    : ctx_(ctx), writer_(writer), maxIsize_(maxIsize), maxMove_(maxMove), maxRecords_(maxRecords) {}

RealignMateFixer::~RealignMateFixer() { reset(0); }

void RealignMateFixer::reset(int32_t pos) {
    // names_ holds bare pointers to records owned by the other two containers, so all three are
    // emptied together.
    names_.clear();
    kept_.clear();
    waiting_.clear();
    lastMateFixLoc = pos;
    lastFlushedPos = -1;
    addedCount = 0;
}

void RealignMateFixer::traceRecord(const char* label, const MateFixRecord& r) {
    if (!trace_) return;
    fputs(label, trace_);
    printMateFixRecord(trace_, r);
    fputc('\n', trace_);
}

bool RealignMateFixer::inShard(int32_t pos) const {
    // The shard is half-open: a record at shard.end belongs to the next one. Negative positions
    // are ruled out before the conversion to Locus.
    return pos >= 0 && Locus(pos) >= ctx_.shard.begin && Locus(pos) < ctx_.shard.end;
}

// Tells whether waiting for the mate makes sense: a pair with at least one mapped end, no mapped
// mate on another reference and an insert size within maxIsize_ either way. With 3000, a tlen of
// -3000 passes and 3001 does not.
bool RealignMateFixer::movable(const MateFixRecord& r) const {
    const bam1_core_t& c = r.record()->core;
    if (!(c.flag & BAM_FPAIRED)) return false;
    if ((c.flag & BAM_FUNMAP) && (c.flag & BAM_FMUNMAP)) return false;
    if (!(c.flag & BAM_FMUNMAP) && c.next_refID != c.refID) return false;
    return -int64_t(maxIsize_) <= c.tlen && c.tlen <= maxIsize_;
}

void RealignMateFixer::setMateInfo(MateFixRecord& w, MateFixRecord& n) {
    w.mateFlags |= MateFixRecord::MATE_INFO_SET;
    n.mateFlags |= MateFixRecord::MATE_INFO_SET;
    // Places an unmapped end at its mapped mate's position, so the two sort together. The mapped
    // end is marked as having an unmapped mate, which makes writeOut leave MC and MQ off it.
    auto place = [](MateFixRecord& moved, MateFixRecord& anchor) {
        const bam1_t* m = moved.record();
        moved.position = anchor.position;
        moved.matePosition = anchor.position;
        // A record without a CIGAR covers one base, so that the bin is not computed from an empty
        // range.
        const int64_t span = m->core.n_cigar_op ? cigar_ref_length(m) : 1;
        moved.bin = uint16_t(bam_reg2bin(anchor.position, anchor.position + (span > 0 ? span : 1)));
        anchor.matePosition = anchor.position;
        moved.mateCigar = cigarText(anchor.record());
        moved.mateMapq = anchor.record()->core.mapq;
        anchor.mateCigar.clear();
        anchor.mateFlags |= MateFixRecord::MATE_UNMAPPED;
    };
    const bool wm = w.mapped(), nm = n.mapped();
    if (!wm && nm) {
        place(w, n);
    } else if (wm && !nm) {
        place(n, w);
    } else if (wm && nm) {
        w.matePosition = n.position;
        n.matePosition = w.position;
        w.mateCigar = cigarText(n.record());
        n.mateCigar = cigarText(w.record());
        w.mateMapq = n.record()->core.mapq;
        n.mateMapq = w.record()->core.mapq;
    }
    // The size is signed as seen from w, so n gets the opposite sign: w forward from 100 and n
    // reverse with its last base at 249 give 150 and -150.
    const int32_t isize = computeInsertSize(w.record(), n.record());
    w.insertSize = isize;
    n.insertSize = -isize;
}

std::unique_ptr<MateFixRecord> RealignMateFixer::takeWaiting(MateFixRecord* r) {
    // The key of r is unchanged since it went in, so equal_range finds it.
    std::unique_ptr<MateFixRecord> probe(r);
    // The set is keyed by unique_ptr, so probe borrows r for the lookup and must release it, or r
    // would be freed twice. Records that compare equal need not be the same one, hence the test by
    // address.
    auto range = waiting_.equal_range(probe);
    probe.release();
    for (auto it = range.first; it != range.second; ++it) {
        if (it->get() == r) {
            auto node = waiting_.extract(it);
            node.value()->waiting = false;
            return std::move(node.value());
        }
    }
    throw RuntimeError("Realigner: mate fix-up lost a waiting record");
}

void RealignMateFixer::insertWaiting(std::unique_ptr<MateFixRecord> r) {
    r->waiting = true;
    waiting_.insert(std::move(r));
}

void RealignMateFixer::eraseName(std::unordered_map<std::string, MateFixRecord*>::iterator it) {
    // Frees the record if it was already written; for one still in waiting_ this finds nothing. It
    // comes first because it reads the pointer through it.
    kept_.erase(it->second);
    names_.erase(it);
}

void RealignMateFixer::addRead(std::unique_ptr<MateFixRecord> x, bool canFlush) {
    if (trace_) {
        traceRecord("addRead for read:", *x);
        fprintf(trace_, " isModified:%c canFlush:%c\n", x->modified() ? 't' : 'f', canFlush ? 't' : 'f');
    }
    const int32_t xpos = x->position;
    // As unsigned, a position of -1 is the largest value, so a record without a position is not
    // taken for a late one.
    if (uint32_t(xpos) < uint32_t(lastMateFixLoc)) {
        // Its own shard writes a record outside this one; a record of this
        // shard would be lost.
        if (inShard(xpos))
            throw RuntimeError("Realigner: read " + std::string(x->name()) + " at " + std::to_string(xpos + 1) +
                               " arrived after reads up to " + std::to_string(lastMateFixLoc + 1) +
                               " were written");
        return;
    }
    // With a maximum insert size of 0 no mates are matched, and records pass straight through in
    // the order they arrive.
    if (maxIsize_ == 0) {
        lastMateFixLoc = xpos;
        writeOut(std::move(x));
        return;
    }
    // A full buffer is written out completely, but not before the caller permits it through
    // canFlush.
    if (canFlush && waiting_.size() >= size_t(maxRecords_)) {
        int32_t last = -1;
        while (!waiting_.empty()) {
            auto node = waiting_.extract(waiting_.begin());
            node.value()->waiting = false;
            traceRecord("flush read:", *node.value());
            last = node.value()->position;
            writeOut(std::move(node.value()));
        }
        if (last != -1) lastFlushedPos = last;
        for (auto it = names_.begin(); it != names_.end();) {
            auto next = std::next(it);
            // Modified records keep their name although they are now written, so a mate that comes
            // later can still take over their new position and CIGAR. eraseName invalidates it,
            // hence next is taken beforehand.
            if (!it->second->modified()) {
                if (trace_) fprintf(trace_, "forMateMatching.erase (B): %s\n", it->first.c_str());
                eraseName(it);
            }
            it = next;
        }
    }
    const uint16_t xflag = x->record()->core.flag;
    // Paired, and neither secondary (0x100) nor supplementary (0x800), so one primary record of
    // each end takes part in the matching.
    if ((xflag & 0x901) == 0x1) {
        auto it = names_.find(x->name());
        if (it != names_.end()) {
            MateFixRecord* w = it->second;
            if (trace_) {
                traceRecord("mate read:", *w);
                fprintf(trace_, " isModified:%c\n", w->modified() ? 't' : 'f');
            }
            if (!x->mapped()) {
                // Nothing is changed for an unmapped read when its mate is unmapped too or has
                // already been written.
                if (w->mapped() && w->waiting) {
                    if (trace_) fputs("doNotFixMates:f\nreQueueMate:f\n", trace_);
                    setMateInfo(*w, *x);
                } else if (trace_) {
                    fputs("doNotFixMates:t\n", trace_);
                }
            } else {
                if (trace_) fputs("doNotFixMates:f\n", trace_);
                // Two mapped ends keep their positions, so a waiting mate can be updated in place
                // without upsetting the sort order. If it was already written, x alone still gains
                // from this.
                if (w->mapped()) {
                    if (trace_) fputs("reQueueMate:f\n", trace_);
                    setMateInfo(*w, *x);
                } else if (w->waiting) {
                    // The unmapped mate is about to move to the position of x, which is part of
                    // its sort key, so it has to leave the set and be put back.
                    std::unique_ptr<MateFixRecord> mate = takeWaiting(w);
                    mate->privateRecord();
                    if (trace_) fputs("reQueueMate:t\n", trace_);
                    setMateInfo(*mate, *x);
                    traceRecord("insert mate to bamOutputBuff:", *mate);
                    insertWaiting(std::move(mate));
                } else {
                    if (trace_) fputs("reQueueMate:f\n", trace_);
                    setMateInfo(*w, *x);
                }
            }
            if (trace_) fprintf(trace_, "forMateMatching.erase (C): %s\n", it->first.c_str());
            // This may free the mate, so w must not be used afterwards.
            eraseName(it);
        } else if (movable(*x)) {
            if (trace_) fprintf(trace_, "forMateMatching add (D): %s\n", x->name());
            // The pointer stays valid when x moves into waiting_, since ownership changes hands
            // but the record itself does not move.
            names_.emplace(x->name(), x.get());
        }
    }
    // Read before x is moved away. It is the position in the BAM record, which can differ from
    // x->position once an unmapped read has been placed at its mate.
    const int32_t l = x->record()->core.pos;
    traceRecord("insert read to bamOutputBuff:", *x);
    insertWaiting(std::move(x));
    ++addedCount;
    if (addedCount % 1000 == 0) {
        const int64_t reach = 2 * int64_t(maxMove_);
        while (!waiting_.empty()) {
            MateFixRecord& f = **waiting_.begin();
            // Later reads may still move left, so a record stays until input is more than 2 *
            // maxMove_ past it, and past its mate's position if movable. With maxMove_ 200 and l
            // at 1000, position 599 may go and 600 must stay. The loop stops at the first record
            // held, as writing one behind it would break the order.
            if ((movable(f) && f.matePosition + reach >= l) || f.position + reach >= l) {
                traceRecord("stop emit read:", f);
                break;
            }
            if (!(f.record()->core.flag & BAM_FSECONDARY)) {
                // The name goes before writeOut is called, which would otherwise move the record
                // to kept_ to wait for a mate.
                auto nit = names_.find(f.name());
                if (nit != names_.end()) {
                    if (trace_) fprintf(trace_, "forMateMatching.erase (E): %s\n", nit->first.c_str());
                    eraseName(nit);
                }
            }
            traceRecord("emit read:", f);
            // From here on, a read of this shard arriving before this position makes addRead
            // throw.
            lastMateFixLoc = f.position;
            auto node = waiting_.extract(waiting_.begin());
            node.value()->waiting = false;
            writeOut(std::move(node.value()));
        }
    }
    if (trace_) fputs("Done add Read\n", trace_);
}

// Writes what is left in sorted order. Names stay registered, so written records can remain in
// kept_ until reset.
void RealignMateFixer::flush() {
    while (!waiting_.empty()) {
        auto node = waiting_.extract(waiting_.begin());
        node.value()->waiting = false;
        writeOut(std::move(node.value()));
    }
}

void RealignMateFixer::writeOut(std::unique_ptr<MateFixRecord> f) {
    auto nit = names_.find(f->name());
    // A name can belong to the other end of the pair, so the pointer is compared as well.
    const bool keep = nit != names_.end() && nit->second == f.get();
    if (inShard(f->position)) {
        traceRecord("writeOut read:", *f);
        // A record is changed when mate values are pending or it has a PG tag, which is dropped
        // below.
        const bool change = (f->mateFlags & MateFixRecord::MATE_INFO_SET) || bam1_aux_find(f->record(), "PG");
        // An untouched record is written from the supplier's buffer.
        const bam1_t* out = change ? f->privateRecord() : f->record();
        if (change) {
            bam1_t* b = f->privateRecord();
            if (f->mateFlags & MateFixRecord::MATE_INFO_SET) {
                // The position written here is the sort key the record waited under, so the output
                // follows the order of waiting_.
                b->core.pos = f->position;
                b->core.bin = f->bin;
                b->core.next_pos = f->matePosition;
                b->core.tlen = f->insertSize;
                setMateCigarTag(b, f->mateCigar);
            setMateQualityTag(b, f->mateMapq, (f->mateFlags & MateFixRecord::MATE_UNMAPPED) != 0);
            }
            bam1_aux_drop_pg(b);
        }
        if (writer_.write(out) < 0)
            throw RuntimeError(std::string("Realigner: Failed to write to ") + writer_.path + ": " +
                               writer_.errorText() + "\n");
    }
    if (keep) {
        // The record stays named until its mate comes; only then is it freed.
        if (!f->own) f->privateRecord();
        // The address is taken before f gives up ownership. It is the same one names_ holds, which
        // lets eraseName find and free the record.
        const MateFixRecord* key = f.get();
        kept_.emplace(key, std::move(f));
    }
}

}  // namespace realign
