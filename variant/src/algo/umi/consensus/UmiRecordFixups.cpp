/*
 * Repairs finished BAM records in place: one part moves soft-clip boundaries to fit the reference,
 * the other makes the two primary reads of a pair describe each other correctly. Polishing may
 * change a record's position and CIGAR but never touches its mate, so the mate's copies of those
 * values go stale until the pair repair runs on both records. Both parts render CIGARs through the
 * same helper. The formatting functions at the end build a text picture of an alignment, which
 * polishing prints to stderr when its debug setting is on.
 */
#include "algo/umi/consensus/UmiRecordFixups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "algo/umi/consensus/UmiPairProjection.h"
#include "base/Settings.h"

namespace {

// Either of these bits marks a record as not primary, so a match means skip.
const uint32_t kPrimaryMask = BAM_FSECONDARY | BAM_FSUPPLEMENTARY;

bool isAligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Zero-length operators dropped, = and X as M, equal neighbours merged.
std::vector<uint32_t> plainCigar(const std::vector<uint32_t>& in) {
    std::vector<uint32_t> out;
    for (uint32_t w : in) {
        const uint32_t len = bam_cigar_oplen(w);
        if (!len) continue;
        const int op = isAligned(bam_cigar_op(w)) ? BAM_CMATCH : bam_cigar_op(w);
        // The length sits above the four operator bits, so a merge adds len << 4: 5= 1X 4= comes
        // out as 10M.
        if (!out.empty() && bam_cigar_op(out.back()) == op)
            out.back() += len << 4;
        else
            out.push_back(bam_cigar_word(op, len));
    }
    return out;
}

// Replaces a tag only if the record already has it. A value of equal length is overwritten where
// it lies; otherwise the tag is erased and appended again, after which t must not be used.
void setZ(bam1_t* b, const char tag[2], const std::string& value) {
    uint8_t* t = bam1_aux_find(b, tag);
    if (!t) return;
    if (*t == 'Z' && strlen(reinterpret_cast<const char*>(t + 1)) == value.size()) {
        memcpy(t + 1, value.data(), value.size());
        return;
    }
    bam1_aux_erase(b, t);
    if (bam1_aux_add(b, tag, 'Z', int(value.size() + 1), reinterpret_cast<const uint8_t*>(value.c_str())) < 0)
        throw std::bad_alloc();
}

// Refreshes the tags on b that mirror its mate, and adds none that b lacks. The mate is only read,
// so the two calls for a pair can run in either order.
void fixMateTags(bam1_t* b, const bam1_t* mate) {
    if (uint8_t* t = bam1_aux_find(b, "MC")) {
        const std::string want = bam_cigar_string(mate);
        const char* have = *t == 'Z' ? reinterpret_cast<const char*>(t + 1) : nullptr;
        if (!have || want != have) {
            bam1_aux_erase(b, t);
            if (bam1_aux_add(b, "MC", 'Z', int(want.size() + 1), reinterpret_cast<const uint8_t*>(want.c_str())) < 0)
                throw std::bad_alloc();
        }
    }
    if (uint8_t* t = bam1_aux_find(b, "MQ")) {
        const uint8_t q = mate->core.mapq;
        if (aux_int_value(t) != q) {
            // The new value is stored in the tag's existing integer width, so the record keeps its
            // size; memcpy is used because tag data need not be aligned.
            switch (*t) {
                case 'c':
                case 'C':
                    t[1] = q;
                    break;
                case 's':
                case 'S': {
                    const uint16_t v = q;
                    memcpy(t + 1, &v, 2);
                    break;
                }
                case 'i':
                case 'I': {
                    const uint32_t v = q;
                    memcpy(t + 1, &v, 4);
                    break;
                }
                default:
                    break;
            }
        }
    }
    const int n = mate->core.l_seq;
    if (bam1_aux_find(b, "Q2")) {
        std::string q(size_t(n), '!');
        const uint8_t* mq = bam1_qual(mate);
        for (int i = 0; i < n; ++i) q[size_t(i)] = char(mq[i] + 33);
        setZ(b, "Q2", q);
    }
    if (bam1_aux_find(b, "R2")) {
        std::string s(size_t(n), 'N');
        bam1_seq_decode(n, bam1_seq(mate), s.data(), false);
        setZ(b, "R2", s);
    }
}

bool debugPolish() {
    static const bool on = settingIsSet(Setting::DebugPolishSc);
    return on;
}

int appendf(char* out, int size, int at, const char* fmt, const char* s) {
    // The return value is the new end offset. snprintf reports the length it wanted, not what it
    // wrote, so the result is capped at size - 1, where the terminator stands.
    if (at >= size) return at;
    const int k = snprintf(out + at, size_t(size - at), fmt, s);
    return k < 0 ? at : std::min(size - 1, at + k);
}

}  // namespace

std::string bam_cigar_string(const bam1_t* record) {
    const int n = record->core.n_cigar_op;
    return n ? cigarVectorToString(std::vector<uint32_t>(bam1_cigar(record), bam1_cigar(record) + n)) : std::string();
}

// Finds the primary first and second read among the records and makes their mate fields agree. If
// several primaries carry the same read flag the last one wins, and nothing changes unless both
// reads are found.
void fix_pair_mate_fields(bam1_t** records, int count) {
    if (count <= 1) return;
    bam1_t *r1 = nullptr, *r2 = nullptr;
    for (int i = 0; i < count; ++i) {
        const uint32_t f = records[i]->core.flag;
        if (f & kPrimaryMask) continue;
        if (f & BAM_FREAD1) r1 = records[i];
        else if (f & BAM_FREAD2) r2 = records[i];
    }
    if (!r1 || !r2) return;
    bam1_core_t& a = r1->core;
    bam1_core_t& b = r2->core;
    const bool u1 = a.flag & BAM_FUNMAP, u2 = b.flag & BAM_FUNMAP;
    // An unmapped read takes the place of its mapped mate. This must come before the next_ fields
    // and the insert size, which are derived from these positions.
    if (u1 && !u2 && (a.refID != b.refID || a.pos != b.pos)) {
        a.refID = b.refID;
        a.pos = b.pos;
    } else if (u2 && !u1 && (a.refID != b.refID || a.pos != b.pos)) {
        b.refID = a.refID;
        b.pos = a.pos;
    }
    a.next_refID = b.refID;
    a.next_pos = b.pos;
    b.next_refID = a.refID;
    b.next_pos = a.pos;
    auto copyBit = [](uint16_t& to, uint16_t from, uint32_t toBit, uint32_t fromBit) {
        // Clears the target bit before setting it, so a stale mate flag is also removed when the
        // mate's own bit is off.
        to = uint16_t((to & ~toBit) | ((from & fromBit) ? toBit : 0));
    };
    copyBit(b.flag, a.flag, BAM_FMUNMAP, BAM_FUNMAP);
    copyBit(a.flag, b.flag, BAM_FMUNMAP, BAM_FUNMAP);
    copyBit(b.flag, a.flag, BAM_FMREVERSE, BAM_FREVERSE);
    copyBit(a.flag, b.flag, BAM_FMREVERSE, BAM_FREVERSE);
    a.tlen = bam1_insert_size(r1, r2);
    b.tlen = -a.tlen;
    fixMateTags(r1, r2);
    fixMateTags(r2, r1);
}

// Returns true when the record was rewritten. Each clip boundary is tested against the reference:
// a mismatching aligned base next to it is taken into the clip, while matching clipped bases are
// given back to the alignment.
bool polish_soft_clips(bam1_t* record, const char* ref, int refStart, int refEnd, int minClip) {
    bam1_core_t& core = record->core;
    const int n = core.n_cigar_op;
    const std::vector<uint32_t> stored(bam1_cigar(record), bam1_cigar(record) + n);
    std::vector<uint32_t> simple = plainCigar(stored);
    // Dropping a leading deletion here makes simple differ from stored, so a record without any
    // clip still goes through the rewrite below.
    if (!simple.empty() && bam_cigar_op(simple.front()) == BAM_CDEL) simple.erase(simple.begin());
    const bool needsRewrite = simple != stored;
    int L = 0, T = 0, li = -1, ti = n;
    soft_clip_lengths(stored.data(), n, &L, &T, &li, &ti);
    if (L + T == 0 && !needsRewrite) return false;
    // A CIGAR of clips only has nothing between them to move.
    bool inner = false;
    for (uint32_t w : stored) inner = inner || (bam_cigar_op(w) != BAM_CSOFT_CLIP && bam_cigar_op(w) != BAM_CHARD_CLIP);
    if (!inner) return false;

    std::string bases(size_t(core.l_seq), 'N');
    bam1_seq_decode(core.l_seq, bam1_seq(record), bases.data(), false);
    // Bounds are half-open; a position outside the reference window returns false, which ends the
    // scans below.
    auto refAt = [&](int64_t p, char& c) {
        if (p < refStart || p >= refEnd || p < 0) return false;
        c = ref[p - refStart];
        return true;
    };
    const bool debug = debugPolish();
    char dbg[4096];
    int at = 0;
    if (debug) {
        at = snprintf(dbg, sizeof dbg, "%s %d %d %s\n", bam1_qname(record), core.refID, core.pos + 1,
                      bam_cigar_string(record).c_str());
        const int readEnd = std::max(bam1_ref_end(record, stored.data()), core.pos + 1) + T;
        at += format_alignment_debug(dbg + at, int(sizeof dbg) - at, stored.data(), n, bases.data(), core.pos - L,
                                     readEnd, ref, refStart, refEnd);
    }

    // Edits change lengths only and leave emptied operators in place, so li and ti stay valid
    // indexes until plainCigar drops the zeros.
    std::vector<uint32_t> w = stored;
    int64_t pos = core.pos;
    bool changed = false;
    auto setLen = [&](size_t i, int64_t len) { w[i] = bam_cigar_word(bam_cigar_op(w[i]), uint32_t(len)); };
    if (L > 0 && size_t(li + 1) < w.size()) {
        const size_t mi = size_t(li + 1);
        const int mlen = int(bam_cigar_oplen(w[mi]));
        if (isAligned(bam_cigar_op(w[mi]))) {
            int newClip = L;
            char r;
            if (refAt(pos, r)) {
                // With L = 5, two mismatching aligned bases give a clip of 7 and move pos up by 2.
                // If the first aligned base matches and so do the three clipped bases before it,
                // the clip is 2 and pos goes down by 3.
                if (bases[size_t(L)] != r) {
                    int c = 0;
                    while (c < mlen && refAt(pos + c, r) && bases[size_t(L + c)] != r) ++c;
                    newClip = L + c;
                } else {
                    int m = 0;
                    while (m < L && refAt(pos - 1 - m, r) && bases[size_t(L - 1 - m)] == r) ++m;
                    newClip = L - m;
                }
            }
            // A clip that would end up shorter than minClip is aligned whole, mismatches included,
            // unless the start would fall below 0. A minClip under 2 turns this off.
            if (minClip >= 2 && newClip < minClip && pos - L >= 0) {
                setLen(size_t(li), 0);
                setLen(mi, mlen + L);
                pos -= L;
                changed = true;
            } else if (newClip != L) {
                setLen(size_t(li), newClip);
                setLen(mi, mlen - (newClip - L));
                pos += newClip - L;
                changed = true;
            }
        }
    }
    if (T > 0 && ti - 1 >= 0 && size_t(ti) < w.size()) {
        const size_t mi = size_t(ti - 1);
        const int mlen = int(bam_cigar_oplen(w[mi]));
        // The leading step may have shortened this same operator, even to zero, so its length is
        // read again from w and must be positive.
        if (isAligned(bam_cigar_op(w[mi])) && mlen > 0) {
            // Uses the updated pos and w. The leading step shifts pos and the aligned length by
            // opposite amounts, so the reference end is unchanged by it.
            const int64_t end = pos + cigar_ref_length(w.data(), int(w.size()));
            const int lastAligned = core.l_seq - T - 1;
            int newClip = T;
            char r;
            if (refAt(end - 1, r)) {
                // Mirror of the leading side, but pos stays put. With 100 bases and T = 10 the
                // scan starts at base 89; if 89 and 88 mismatch and 87 matches, the clip becomes
                // 12.
                if (bases[size_t(lastAligned)] != r) {
                    int c = 0;
                    while (c < mlen && refAt(end - 1 - c, r) && bases[size_t(lastAligned - c)] != r) ++c;
                    newClip = T + c;
                } else {
                    int m = 0;
                    while (m < T && refAt(end + m, r) && bases[size_t(lastAligned + 1 + m)] == r) ++m;
                    newClip = T - m;
                }
            }
            if (minClip >= 2 && newClip < minClip) {
                setLen(size_t(ti), 0);
                setLen(mi, mlen + T);
                changed = true;
            } else if (newClip != T) {
                setLen(size_t(ti), newClip);
                setLen(mi, mlen - (newClip - T));
                changed = true;
            }
        }
    }
    if (!changed && !needsRewrite) return false;

    std::vector<uint32_t> out = plainCigar(w);
    // A deletion uses reference but no read bases, so removing it moves the start: 2D50M at 100
    // becomes 50M at 102.
    if (!out.empty() && bam_cigar_op(out.front()) == BAM_CDEL) {
        pos += bam_cigar_oplen(out.front());
        out.erase(out.begin());
    }
    if (bam1_set_cigar(record, out.data(), int(out.size())) < 0) throw std::bad_alloc();
    core.pos = int32_t(pos);
    // The end and the index bin depend on the new position and CIGAR, so they are recomputed after
    // both are stored. The end is at least pos + 1, which keeps the interval from being empty.
    const int32_t end = std::max(bam1_ref_end(record, bam1_cigar(record)), core.pos + 1);
    record->cached_end = end;
    core.bin = uint16_t(bam_reg2bin(core.pos, end));
    if (debug) {
        char line[512];
        snprintf(line, sizeof line, "%s %d %d %s (updated)\n", bam1_qname(record), core.refID, core.pos + 1,
                 bam_cigar_string(record).c_str());
        at = appendf(dbg, int(sizeof dbg), at, "%s", line);
        fprintf(stderr, "%s\n", dbg);
    }
    return true;
}

// Draws one character per reference column, with clips shown as well. Inserted bases are skipped
// so later columns stay in line: the profile of 2S3M1I2M1D is ~~*****-. Returns the length
// written, cut to fit size with its terminator.
int format_alignment_row(char* out, int size, const uint32_t* cigar, int n, const char* bases, bool profile) {
    int at = 0, q = 0;
    auto put = [&](char c) {
        if (at + 1 < size) out[at++] = c;
    };
    for (int i = 0; i < n; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        const int len = int(bam_cigar_oplen(cigar[i]));
        if (isAligned(op) || op == BAM_CSOFT_CLIP) {
            for (int k = 0; k < len; ++k) put(profile ? (op == BAM_CSOFT_CLIP ? '~' : '*') : bases[q + k]);
            q += len;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            for (int k = 0; k < len; ++k) put('-');
        } else if (op == BAM_CINS) {
            q += len;
        }
    }
    if (size > 0) out[at] = '\0';
    return at;
}

int format_alignment_debug(char* out, int size, const uint32_t* cigar, int n, const char* bases, int readStart,
                           int readEnd, const char* ref, int refStart, int refEnd) {
    // Four blanks match the width of the SEQ and REF labels, keeping the three rows in line.
    std::string s = "    ";
    std::vector<char> row(size_t(4 * (readEnd - readStart) + 64 + 8 * n), '\0');
    for (const bool profile : {true, false}) {
        if (!profile) s += "SEQ ";
        const int k = format_alignment_row(row.data(), int(row.size()), cigar, n, bases, profile);
        s.append(row.data(), size_t(k));
        s += '\n';
    }
    s += "REF ";
    // Where the read starts before the reference window, blanks stand in for the missing bases so
    // that columns still correspond.
    if (readStart < refStart) s.append(size_t(refStart - readStart), ' ');
    const int a = std::max(readStart, refStart), b = std::min(readEnd, refEnd);
    if (a < b) s.append(ref + (a - refStart), size_t(b - a));
    s += '\n';
    // Text that does not fit is cut, and the count returned leaves out the terminator, so the
    // caller can append at that offset.
    const int k = std::min<int>(int(s.size()), size - 1);
    if (size > 0) {
        memcpy(out, s.data(), size_t(std::max(k, 0)));
        out[std::max(k, 0)] = '\0';
    }
    return std::max(k, 0);
}
