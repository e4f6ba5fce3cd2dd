/*
 * Answers the same questions about an alignment from two sources, an in-memory Read and a raw BAM
 * record. The Read view forwards its calls to the object it points to. The BAM view takes most
 * answers straight from the record's core fields, fixes the end position when it is built and
 * decodes the bases into a buffer of its own on the first request. Neither view owns what it looks
 * at.
 */
#include "readdata/reads/ReadLite.h"

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

const char* ReadLiteOnRead::name() const { return read_->qname; }
const char* ReadLiteOnRead::contigName() const { return read_->getContigName(); }
const char* ReadLiteOnRead::mateContigName() const { return read_->getMateContigName(); }
int ReadLiteOnRead::length() const { return read_->len; }
uint16_t ReadLiteOnRead::flag() const { return read_->flag; }
const char* ReadLiteOnRead::bases() const { return reinterpret_cast<const char*>(read_->getBases()); }
uint32_t ReadLiteOnRead::pos() const { return read_->pos; }
uint32_t ReadLiteOnRead::end() const { return read_->end; }
int32_t ReadLiteOnRead::matePos() const { return read_->mpos; }
int32_t ReadLiteOnRead::insertSize() const { return read_->isize; }
void ReadLiteOnRead::softClips(int& leading, int& trailing) const { read_->getSoftClips(leading, trailing); }

ReadLiteOnBam::ReadLiteOnBam(const std::vector<std::string>* contigNames, const bam1_t* record)
    : contigs_(contigNames), record_(record) {
    // Zero in cached_end counts as not computed, and the end is then worked out from the record.
    if (record->cached_end) end_ = uint32_t(record->cached_end);
    else end_ = uint32_t(bam1_record_end(record));
}

const char* ReadLiteOnBam::contigAt(int32_t tid) const {
    // The negative test comes before the cast to size_t, which would turn -1, BAM's mark for no
    // reference, into a huge index.
    if (!contigs_ || tid < 0 || size_t(tid) >= contigs_->size()) return nullptr;
    return (*contigs_)[size_t(tid)].c_str();
}

const char* ReadLiteOnBam::name() const { return bam1_qname(record_); }
const char* ReadLiteOnBam::contigName() const { return contigAt(record_->core.refID); }
const char* ReadLiteOnBam::mateContigName() const { return contigAt(record_->core.next_refID); }
int ReadLiteOnBam::length() const { return record_->core.l_seq; }
uint16_t ReadLiteOnBam::flag() const { return record_->core.flag; }
uint32_t ReadLiteOnBam::pos() const { return uint32_t(record_->core.pos); }
uint32_t ReadLiteOnBam::end() const { return end_; }
int32_t ReadLiteOnBam::matePos() const { return record_->core.next_pos; }
int32_t ReadLiteOnBam::insertSize() const { return record_->core.tlen; }

const char* ReadLiteOnBam::bases() const {
    const int n = record_->core.l_seq;
    // An empty buffer means not decoded yet. It is filled from a const method without a lock, so
    // threads must not share a view.
    if (n > 0 && bases_.empty()) {
        bases_.resize(size_t(n));
        bam1_seq_decode(n, bam1_seq(record_), &bases_[0], false);
    }
    return bases_.data();
}

void ReadLiteOnBam::softClips(int& leading, int& trailing) const {
    leading = trailing = 0;
    const uint32_t* cigar = bam1_cigar(record_);
    const int n = record_->core.n_cigar_op;
    // Stops at the first operation that is no clip: 5H10S80M3S gives leading 10 and, from the
    // other side, trailing 3. A CIGAR of soft clips alone is counted in full on both sides.
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CSOFT_CLIP) leading += int(bam_cigar_oplen(cigar[i]));
        else if (op != BAM_CHARD_CLIP) break;
    }
    for (int i = n - 1; i >= 0; --i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CSOFT_CLIP) trailing += int(bam_cigar_oplen(cigar[i]));
        else if (op != BAM_CHARD_CLIP) break;
    }
}
