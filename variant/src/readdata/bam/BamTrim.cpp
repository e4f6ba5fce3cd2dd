/*
 * Cuts an alignment record to a window of its query bases and stores the result in the same
 * record. The trim builds a new CIGAR and start, decodes the bases and copies the tags into
 * per-thread scratch, then encodes a complete new record there. The input record is read during
 * all of these steps, so it is overwritten only at the end. A cut that leaves no aligned operation
 * skips the rebuild and turns the record unmapped in place.
 */
#include "readdata/bam/BamTrim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Per-thread room for one cut: no allocation per record once warmed up.
struct TrimScratch {
    bam1_t* record = bam1_init();
    std::vector<uint32_t> cigar;
    std::string bases;
    std::vector<uint8_t> aux;
    TrimScratch() = default;
    ~TrimScratch() { bam1_destroy(record); }
    TrimScratch(const TrimScratch&) = delete;
    TrimScratch& operator=(const TrimScratch&) = delete;
};

thread_local TrimScratch t_scratch;

bool isPerBaseTag(const uint8_t* p) {
    return (p[0] == 'B' && (p[1] == 'I' || p[1] == 'D')) || (p[0] == 'O' && p[1] == 'Q');
}

// The tag block without NM; with hard, BI/BD/OQ cut to [qs, qe) or dropped
// when their length does not match the read.
void copyTags(const bam1_t* b, bool hard, int qs, int qe, std::vector<uint8_t>& out) {
    out.clear();
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    const int len = b->core.l_seq;
    while (p + 3 <= end) {
        const size_t vs = bam1_aux_value_size(p + 2);
        const size_t whole = 3 + vs;
        if (size_t(end - p) < whole) break;  // a truncated last field is not copied
        if (p[0] == 'N' && p[1] == 'M') {
            p += whole;
            continue;
        }
        if (hard && isPerBaseTag(p)) {
            const char* text = (p[2] == 'Z' || p[2] == 'H') ? reinterpret_cast<const char*>(p + 3) : nullptr;
            // For text the value size counts the closing NUL, so a 10-base read needs a size of
            // 11. With qs 3 and qe 8, five characters are copied and a new NUL is appended.
            if (text && vs == size_t(len) + 1) {
                out.insert(out.end(), {p[0], p[1], uint8_t('Z')});
                out.insert(out.end(), p + 3 + qs, p + 3 + qe);
                out.push_back(0);
            }
            p += whole;
            continue;
        }
        out.insert(out.end(), p, p + whole);
        p += whole;
    }
}

inline bool alignedOp(int op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}

}  // namespace

void bam1_make_unmapped(bam1_t* b) {
    bam1_core_t& c = b->core;
    c.flag = uint16_t((c.flag | BAM_FUNMAP) & ~BAM_FPROPER_PAIR);
    c.mapq = 0;
    const size_t cigarBytes = 4 * size_t(c.n_cigar_op);
    if (cigarBytes) {
        uint8_t* at = reinterpret_cast<uint8_t*>(bam1_cigar(b));
        // Everything behind the CIGAR slides down over it. The two ranges can overlap, so this has
        // to be memmove.
        memmove(at, at + cigarBytes, size_t(b->data_len) - size_t(bam1_name_span(b)) - cigarBytes);
        b->data_len -= int32_t(cigarBytes);
        c.n_cigar_op = 0;
    }
    c.bin = uint16_t(bam_reg2bin(c.pos, int64_t(c.pos) + 1));
    b->cached_end = c.pos + 1;
}

bool bam1_trim(bam1_t* b, int qs, int qe, int kind) {
    const int len = b->core.l_seq;
    qs = std::min(std::max(qs, 0), len);
    qe = std::min(std::max(qe, qs), len);
    if (kind != TRIM_SOFT && kind != TRIM_HARD) return true;
    // A record without bases also returns here, so an empty window below means that bases were
    // really cut away.
    if (qe - qs == len) return true;
    const bool unmappedOk = kind == TRIM_SOFT;
    if (qs == qe) {
        bam1_make_unmapped(b);
        return unmappedOk;
    }

    TrimScratch& s = t_scratch;
    std::vector<uint32_t>& cig = s.cigar;
    cig.clear();
    const uint32_t* old = bam1_cigar(b);
    int64_t newPos = b->core.pos;
    int a = 0;
    // Here a is the query position at which operation k starts. Operations that consume query are
    // cut to the window; the others are kept whole if they lie inside it. Reference consumed
    // before qs moves the start. For 4M3D6M at 100 with qs 6, the start gains 4, then 3, then 2
    // and becomes 109, and 4M is kept.
    for (uint32_t k = 0; k < b->core.n_cigar_op; ++k) {
        const int op = bam_cigar_op(old[k]);
        const int l = int(bam_cigar_oplen(old[k]));
        const int type = bam_cigar_type(op);
        if (type & 1) {
            const int lo = std::max(a, qs), hi = std::min(a + l, qe);
            if (lo < hi) cig.push_back(uint32_t(hi - lo) << 4 | uint32_t(op));
            if ((type & 2) && a < qs) newPos += std::min(a + l, qs) - a;
            a += l;
        } else if (qs <= a && a < qe) {
            cig.push_back(old[k]);
        } else if (a < qs && (type & 2)) {
            newPos += l;
        }
    }
    const uint32_t clipOp = kind == TRIM_SOFT ? BAM_CSOFT_CLIP : BAM_CHARD_CLIP;
    if (qs > 0 && !cig.empty()) {
        // The length sits above the low four operation bits, so adding qs << 4 lengthens the clip
        // and leaves its operation alone. For 2S8M with qs 1, the loop keeps 1S and this makes it
        // 2S again.
        if (int(cig.front() & 0xF) == int(clipOp))
            cig.front() += uint32_t(qs) << 4;
        else
            cig.insert(cig.begin(), uint32_t(qs) << 4 | clipOp);
    }
    if (qe < len && !cig.empty()) {
        if (int(cig.back() & 0xF) == int(clipOp))
            cig.back() += uint32_t(len - qe) << 4;
        else
            cig.push_back(uint32_t(len - qe) << 4 | clipOp);
    }
    // With 5S5M and a soft cut to [0, 4) only 10S would remain, so the record becomes unmapped. A
    // record that had no CIGAR also ends here.
    if (std::none_of(cig.begin(), cig.end(), [](uint32_t w) { return alignedOp(bam_cigar_op(w)); })) {
        bam1_make_unmapped(b);
        return unmappedOk;
    }

    const bool hard = kind == TRIM_HARD;
    const int from = hard ? qs : 0;
    const int keep = hard ? qe - qs : len;
    s.bases.resize(size_t(len));
    bam1_seq_decode(len, bam1_seq(b), &s.bases[0], false);
    copyTags(b, hard, qs, qe, s.aux);
    const int64_t newEnd = newPos + cigar_ref_length(cig.data(), int(cig.size()));
    const bam1_core_t& c = b->core;
    bam1_t* out = s.record;
    // The name and qualities still point into b, so the new record has to be encoded in the
    // scratch record before b changes.
    if (bam1_fill(out, bam1_qname(b), int(strlen(bam1_qname(b))), c.flag, c.refID, int32_t(newPos), int32_t(newEnd), c.mapq,
                  int(cig.size()), cig.data(), c.next_refID, c.next_pos, c.tlen, keep, s.bases.data() + from,
                  bam1_qual(b) + from, int(s.aux.size()), s.aux.data()) < 0)
        throw std::bad_alloc();
    b->core = out->core;
    b->aux_len = out->aux_len;
    // Zero marks the end as not computed; the old value belonged to the uncut alignment.
    b->cached_end = 0;
    if (b->data_cap >= out->data_len) {
        memcpy(b->data, out->data, size_t(out->data_len));
        b->data_len = out->data_len;
    } else {
        // The record takes the new buffer; its old one stays as scratch.
        std::swap(b->data, out->data);
        std::swap(b->data_cap, out->data_cap);
        b->data_len = out->data_len;
    }
    return true;
}
