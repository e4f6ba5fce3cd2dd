/*
 * Turns a container's compression header and slices into records in memory, then into BAM records.
 * cram_decode_compression_header must run first: it builds the codecs, tag lines and substitution
 * matrix that cram_decode_slice reads, and sets fd->no_ref. cram_decode_slice decodes records one
 * after another, rebuilding mapped reads against the reference through SeqState and decode_seq,
 * then links mates in a second pass. Records hold offsets into the slice's name, base, quality and
 * aux blocks and into the shared CIGAR array, so cram_to_bam needs the same slice and decoded
 * slice, unchanged.
 */
#include "readdata/cram/CramDecode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramChecks.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeader.h"

namespace {

struct DsKey {
    char key[3];
    int slot, type;
};
// Maps a two-letter key to its slot in the header's codecs and to the kind of value the codec must
// yield. The kind has to suit the call that later reads the series: E_INT goes with
// cram_decode_ints, E_BYTE with cram_decode_bytes, the array kinds with cram_decode_array.
const DsKey kDataSeries[] = {
    {"RN", DS_RN, E_BYTE_ARRAY_BLOCK}, {"QS", DS_QS, E_BYTE}, {"IN", DS_IN, E_BYTE_ARRAY},
    {"SC", DS_SC, E_BYTE_ARRAY},       {"BF", DS_BF, E_INT},  {"CF", DS_CF, E_INT},
    {"AP", DS_AP, E_INT},              {"RG", DS_RG, E_INT},  {"MQ", DS_MQ, E_INT},
    {"NS", DS_NS, E_INT},              {"MF", DS_MF, E_INT},  {"TS", DS_TS, E_INT},
    {"NP", DS_NP, E_INT},              {"NF", DS_NF, E_INT},  {"RL", DS_RL, E_INT},
    {"FN", DS_FN, E_INT},              {"FC", DS_FC, E_BYTE}, {"FP", DS_FP, E_INT},
    {"DL", DS_DL, E_INT},              {"BA", DS_BA, E_BYTE}, {"BS", DS_BS, E_BYTE},
    {"TL", DS_TL, E_INT},              {"RI", DS_RI, E_INT},  {"RS", DS_RS, E_INT},
    {"PD", DS_PD, E_INT},              {"HC", DS_HC, E_INT},  {"BB", DS_BB, E_BYTE_ARRAY},
    {"QQ", DS_QQ, E_BYTE_ARRAY},       {"TN", DS_TN, E_INT},  {"TC", DS_TC, E_BYTE},
};

// Bounded reader of a header block's ITF8 values and bytes.
struct Cursor {
    const uint8_t* p;
    size_t n, pos = 0;
    // Once false it stays false: later reads return 0 or null and move nothing, so a caller may
    // read several values and test once. pos never passes n in take, which keeps n - pos from
    // wrapping.
    bool ok = true;
    int32_t itf8() {
        int32_t v = 0;
        int k = ok && pos < n ? itf8_unpack(p + pos, n - pos, &v) : -1;
        if (k < 0) {
            ok = false;
            return 0;
        }
        pos += (size_t)k;
        return v;
    }
    const uint8_t* take(size_t k) {
        if (!ok || k > n - pos) {
            ok = false;
            return nullptr;
        }
        const uint8_t* r = p + pos;
        pos += k;
        return r;
    }
};

cram_compression_header_ptr header_fail(cram_file* fd) {
    fd->error_flags |= CRAM_ERR_IO;
    return nullptr;
}

// Lets a caller write return slice_fail(fd). The bare -1 returns in decode_seq rely on
// cram_decode_slice passing them through here to get the error bit set.
int slice_fail(cram_file* fd) {
    fd->error_flags |= CRAM_ERR_IO;
    return -1;
}

// The reference bases a slice or a record decodes against.
struct RefWindow {
    const char* bases = nullptr;  // bases[0] is position start
    int64_t start = 0, end = 0;   // 1-based, inclusive
    int64_t length = 0;           // of the whole reference
    int32_t id = -1;
    bool provider = false;        // from the provider: released, may be refetched

    // May be called repeatedly, because bases is cleared. Bases of an embedded reference block or
    // a static array are merely forgotten; only provider bases are handed back.
    void release(cram_file* fd) {
        if (bases && provider) cram_ref_release(fd, nullptr, const_cast<char*>(bases));
        bases = nullptr;
        provider = false;
    }
};

// Prefers the length in the file's reference table and asks the open reference handle when the
// table has none. An id outside the table gives -1.
int64_t ref_length(cram_file* fd, int32_t id) {
    if (id < 0 || (size_t)id >= fd->ref_table.entries.size()) return -1;
    int64_t len = fd->ref_table.entries[(size_t)id].length;
    if (len <= 0 && fd->ref_table.handle) len = get_ref_length(fd->ref_table.handle, fd->ref_table.entries[(size_t)id].name.c_str());
    return len;
}

// The old window is released first, so after a failure the window holds no bases and base_at
// answers -1. Ends beyond INT32_MAX are refused because the fetch takes int positions.
bool fetch_window(cram_file* fd, RefWindow* w, int32_t id, int64_t start, int64_t end) {
    w->release(fd);
    if (!fd->ref_table.handle || end > INT32_MAX) return false;
    char* b = cram_ref_fetch(fd, nullptr, id, (int)start, (int)end, 0);
    if (!b) return false;
    w->bases = b;
    w->start = start;
    w->end = end;
    w->id = id;
    w->provider = true;
    return true;
}

std::atomic<bool> warned_outside_ref{false};
std::atomic<bool> warned_outside_ref_tail{false};

// exchange makes the first caller print and the rest stay silent, even across threads. Gaps before
// a feature and the tail of a read have separate flags, so each kind can be reported once per
// process.
void note_outside(std::atomic<bool>& flag) {
    if (!flag.exchange(true)) fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
}

// Everything cram_decode_seq works with for one record.
struct SeqState {
    cram_file* fd;
    cram_compression_header* h;
    cram_slice* s;
    cram_block* core;
    cram_record* cr;
    cram_decoded_slice* out;
    RefWindow* ref;
    cram_block* scratch;
    char* seq;
    uint8_t* qual;
    bool no_ref;  // the slice carries no reference: matched bases stay '='
    bool md_on = false, nm_on = false;
    bool no_seq = false;  // CF bit 8: features shape the CIGAR, bases are dropped
    // The last reference position consumed, so the next base lies at ref_pos + 1. A read aligned
    // at 1000 starts with 999.
    int64_t ref_pos = 0;
    // The next read base to fill, 1-based; bases before it are settled.
    int32_t seq_pos = 1;
    int32_t cig_op = 0;  // BAM code
    int64_t cig_len = 0;
    // Matches since the last MD item. It becomes -1 when the reference ran out under a differing
    // base; md_number then writes nothing and matches are not counted until a known reference base
    // resets it to 0.
    int64_t md_run = 0;
    int64_t edits = 0;

    // Reference base at rp: the base, 0 past the reference, -1 without one.
    int base_at(int64_t rp) {
        if (!ref->bases) return -1;
        if (rp > ref->length) return 0;
        if (rp < ref->start) return -1;
        if (rp > ref->end) {
            if (!ref->provider) return 0;
            // A deletion or skip can carry the read beyond the fetched window. The refetch keeps
            // the start, so earlier positions stay reachable: with a window of 1000..1200, rp 5000
            // and a read of 100 bases, it becomes 1000..5100, capped at the reference length. The
            // old bases are released, so no pointer into them may be held across this call.
            int64_t end = std::min<int64_t>(ref->length, rp + cr->len);
            if (!fetch_window(fd, ref, ref->id, ref->start, end)) return -1;
        }
        return (unsigned char)ref->bases[rp - ref->start];
    }
    // Makes op the current operation, first writing out a pending run of another one; callers then
    // add to cig_len themselves. Neighbouring features with the same op therefore merge into one
    // element. BAM packs length and op as length << 4 | op, leaving 28 bits for the length, hence
    // the limit of 268435455.
    int push(int op) {
        if (cig_len && cig_op != op) {
            if (cig_len > (int64_t)(UINT32_MAX >> 4)) return -1;
            out->cigar.push_back((uint32_t)cig_len << 4 | (uint32_t)cig_op);
            cig_len = 0;
        }
        cig_op = op;
        return 0;
    }
    int md_text(const char* t, size_t n) { return cram_block_append(s->aux_blk.get(), t, n); }
    int md_number() {
        if (md_run < 0) return 0;
        char buf[24];
        int k = snprintf(buf, sizeof buf, "%lld", (long long)md_run);
        return md_text(buf, (size_t)k);
    }
    // Bases seq_pos .. upto-1 match the reference.
    int match_to(int32_t upto, std::atomic<bool>& warn) {
        int64_t n = upto - seq_pos;
        if (n <= 0) return 0;
        if (ref->bases && !no_seq) {
            bool track = md_on || nm_on;
            for (int64_t i = 0; i < n; ++i) {
                int64_t rp = ref_pos + 1 + i;
                int b = base_at(rp);
                if (b < 0) return -1;
                if (no_seq) continue;
                if (b == 0) {
                    note_outside(warn);
                    seq[seq_pos - 1 + i] = 'N';
                    if (md_run >= 0) md_run++;
                    continue;
                }
                seq[seq_pos - 1 + i] = (char)b;
                if (!track) continue;
                // The read receives N here too, yet MD and NM treat an N in the reference as a
                // difference: the run is written, then N, and the count restarts at 0.
                if (b == 'N' || b == 'n') {
                    if (md_on && (md_number() < 0 || md_text("N", 1) < 0)) return -1;
                    md_run = 0;
                    edits++;
                } else if (md_run >= 0) {
                    md_run++;
                }
            }
        } else if (!no_ref && !no_seq) {
            return -1;
        }
        if (push(0) < 0) return -1;
        cig_len += n;
        ref_pos += n;
        seq_pos = upto;
        return 0;
    }
    // MD for a base that differs from the reference at ref_pos + 1.
    int md_mismatch(int b) {
        if (!(md_on || nm_on)) return 0;
        if (md_on && md_number() < 0) return -1;
        if (b > 0) {
            char c = (char)b;
            if (md_on && md_text(&c, 1) < 0) return -1;
            md_run = 0;
            edits++;
        } else {
            md_run = -1;
        }
        return 0;
    }
};

// The row is the reference base in the order A, C, G, T, N, as row_of gives it, and the column is
// the two-bit code of an X feature. Each row omits its own base, since a substitution never yields
// the reference base.
const char kMatrixDefault[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};

int row_of(int b) {
    switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// Decodes one mapped read from its features.
int decode_seq(SeqState& st, bool has_md, bool has_nm) {
    cram_file* fd = st.fd;
    cram_compression_header* h = st.h;
    cram_slice* s = st.s;
    cram_block* core = st.core;
    cram_record* cr = st.cr;
    const int32_t cf = cr->cram_flags;
    const int32_t len = cr->len;
    // Used when the slice has no window of its own, as in a slice over several references. st.ref
    // is pointed at this local, so the SeqState must not be used for decoding after this function
    // returns; the caller builds a new one for each record.
    RefWindow recordWindow;
    bool ownWindow = false;
    if (!st.ref->bases && !st.no_ref) {
        int64_t rlen = ref_length(fd, cr->ref_id);
        if (cr->ref_id < 0 || rlen < 0) return slice_fail(fd);
        recordWindow.length = rlen;
        recordWindow.id = cr->ref_id;
        if (cr->align_start <= rlen && cr->align_start >= 1) {
            // Twice the read length leaves room for deletions without a refetch: a 100-base read
            // at 1000 gets 1000..1200. base_at extends the window if that is too little.
            if (!fetch_window(fd, &recordWindow, cr->ref_id, cr->align_start,
                              std::min<int64_t>((int64_t)cr->align_start + 2 * (int64_t)len, rlen))) {
                fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", cr->ref_id, cr->align_start,
                        cr->align_start + 2 * len);
                return slice_fail(fd);
            }
        } else {
            // Nothing of the reference lies under the read: every base is past it.
            static const char kNone[1] = {'N'};
            recordWindow.bases = kNone;
            // The empty range makes base_at answer 0 for positions past the reference, which
            // become N. A position that is not past it lies below start and gives -1, which fails
            // the slice when a base is looked up.
            recordWindow.start = rlen + 1;
            recordWindow.end = rlen;
        }
        st.ref = &recordWindow;
        ownWindow = true;
    }
    // Gives the record's own window back on each of the many returns below. A window shared by the
    // slice is left alone, since later records still need it.
    struct Release {
        cram_file* fd;
        RefWindow* w;
        bool own;
        ~Release() {
            if (own) w->release(fd);
        }
    } release{fd, &recordWindow, ownWindow};

    const bool have_ref = st.ref->bases != nullptr;
    // MD and NM are generated only when asked for, when a reference is at hand and when the record
    // does not already store the tag. Reads without a sequence (CF bit 8) get neither.
    st.md_on = fd->decode_md && have_ref && !has_md && !(cf & 8);
    st.nm_on = fd->decode_md && have_ref && !has_nm && !(cf & 8);
    st.no_seq = (cf & 8) != 0;
    st.ref_pos = (int64_t)cr->align_start - 1;
    st.seq_pos = 1;
    st.cig_op = 0;
    st.cig_len = 0;
    st.md_run = 0;
    st.edits = 0;
    // The generated MD text goes straight after the record's stored tags in the aux block. Nothing
    // else may append to that block until the text is finished, or aux_size would cover foreign
    // bytes.
    const size_t md_start = s->aux_blk->byte;
    if (st.md_on && st.md_text("MDZ", 3) < 0) return -1;
    const cram_codec* qs = h->codecs[DS_QS].get();
    // Has to come before the features, because B, Q and q then overwrite single qualities. With CF
    // bit 1 the whole quality array is read after the features instead.
    if (qs && !(cf & 1)) memset(st.qual, 30, (size_t)len);

    int32_t fn = 0;
    if (cram_decode_ints(h->codecs[DS_FN].get(), s, core, &fn, 1) < 0 || fn < 0) return slice_fail(fd);
    cr->cigar_offset = (int32_t)st.out->cigar.size();
    int32_t pos = 0;
    for (int32_t f = 0; f < fn; ++f) {
        char code = 0;
        int32_t delta = 0;
        if (cram_decode_bytes(h->codecs[DS_FC].get(), s, core, &code, 1) < 0 ||
            cram_decode_ints(h->codecs[DS_FP].get(), s, core, &delta, 1) < 0)
            return slice_fail(fd);
        pos += delta;
        // FP holds the distance from the previous feature, so deltas 5 and 3 put features at 5 and
        // 8. One past the last base is allowed for features that use no read bases, such as a
        // closing hard clip at 101 of a 100-base read. A read without a sequence has no upper
        // bound.
        if (pos < 1 || (pos > len + 1 && !st.no_seq)) return slice_fail(fd);
        if (pos > st.seq_pos && st.match_to(pos, warned_outside_ref) < 0) return slice_fail(fd);
        // Bytes a feature writes from pos must stay inside the read.
        // Without a sequence the bytes go to the scratch block instead.
        auto room = [&](int64_t n) { return n >= 0 && (st.no_seq || (int64_t)pos - 1 + n <= len); };
        char* seq_at = st.seq + pos - 1;
        uint8_t* qual_at = st.qual + pos - 1;
        // One byte is enough: single-byte features write one byte here, and read_array copies
        // nothing when there is no sequence.
        char sink[1];
        if (st.no_seq) {
            seq_at = sink;
            qual_at = reinterpret_cast<uint8_t*>(sink);
        }
        // One byte array of the read, copied to dst: its length, or -1.
        auto read_array = [&](const cram_codec* codec, void* dst) {
            st.scratch->byte = 0;
            int n = cram_decode_array(codec, s, core, st.scratch);
            if (n < 0 || !room(n)) return -1;
            if (!st.no_seq) memcpy(dst, st.scratch->data.data(), (size_t)n);
            return n;
        };
        switch (code) {
        case 'B': {
            char base = 0, q = 0;
            if (!room(1) || cram_decode_bytes(h->codecs[DS_BA].get(), s, core, &base, 1) < 0 ||
                cram_decode_bytes(qs, s, core, &q, 1) < 0)
                return slice_fail(fd);
            *seq_at = base;
            *qual_at = (uint8_t)q;
            if (st.push(0) < 0) return slice_fail(fd);
            st.cig_len++;
            if (have_ref) {
                // The base is stored outright, so the reference is consulted just for MD and NM.
                // It counts as a difference without being compared.
                int b = st.base_at(st.ref_pos + 1);
                if (b < 0 && !st.no_ref) return slice_fail(fd);
                if (st.md_mismatch(b < 0 ? 0 : b) < 0) return -1;
            }
            st.ref_pos++;
            st.seq_pos = pos + 1;
            break;
        }
        case 'X': {
            char sub = 0;
            if (!room(1) || cram_decode_bytes(h->codecs[DS_BS].get(), s, core, &sub, 1) < 0 || sub < 0 || sub > 3)
                return slice_fail(fd);
            // The stored code picks one of the four bases that differ from the reference base:
            // with the default matrix, code 1 over A gives G. Without a reference, or past its
            // end, the N row is used.
            int b = have_ref ? st.base_at(st.ref_pos + 1) : -1;
            if (b < 0 && have_ref) return slice_fail(fd);
            int row = b > 0 ? row_of(b) : 4;
            *seq_at = h->substitution_matrix[row][(int)sub];
            if (st.push(0) < 0) return slice_fail(fd);
            st.cig_len++;
            if (st.md_mismatch(b > 0 ? b : 0) < 0) return -1;
            st.ref_pos++;
            st.seq_pos = pos + 1;
            break;
        }
        case 'b': {
            int n = read_array(h->codecs[DS_BB].get(), seq_at);
            if (n < 0) return slice_fail(fd);
            if (st.push(0) < 0) return slice_fail(fd);
            st.cig_len += n;
            if (st.md_on || st.nm_on) {
                if (st.md_on && st.md_number() < 0) return -1;
                bool past = false;
                for (int i = 0; i < n; ++i) {
                    int b = st.base_at(st.ref_pos + 1 + i);
                    if (b < 0) return slice_fail(fd);
                    if (b == 0) {
                        past = true;
                        break;
                    }
                    char c = (char)b;
                    // MD needs a number between two differing bases, so a zero goes before each
                    // base but the first. After four matches, a stretch over ACG gives "4A0C0G".
                    if (st.md_on && ((i && st.md_text("0", 1) < 0) || st.md_text(&c, 1) < 0)) return -1;
                    st.edits++;
                }
                st.md_run = past ? -1 : 0;
            }
            st.ref_pos += n;
            st.seq_pos += n;
            break;
        }
        case 'I': {
            int n = read_array(h->codecs[DS_IN].get(), seq_at);
            if (n < 0) return slice_fail(fd);
            // An insertion adds its length to NM but does not touch md_run, because an MD match
            // count runs on across inserted bases.
            if (st.push(1) < 0) return slice_fail(fd);
            st.cig_len += n;
            st.seq_pos += n;
            st.edits += n;
            break;
        }
        case 'i': {
            char base = 0;
            if (!room(1) || cram_decode_bytes(h->codecs[DS_BA].get(), s, core, &base, 1) < 0) return slice_fail(fd);
            *seq_at = base;
            if (st.push(1) < 0) return slice_fail(fd);
            st.cig_len++;
            st.seq_pos++;
            st.edits++;
            break;
        }
        case 'S': {
            int n = 1;
            if (h->codecs[DS_SC]) {
                n = read_array(h->codecs[DS_SC].get(), seq_at);
                if (n < 0) return slice_fail(fd);
            } else {
                if (!room(1)) return slice_fail(fd);
                *seq_at = 'N';
            }
            // A soft clip is written as an element of its own, so the pending run must be closed
            // first or it would land after the clip. Ten matches and a clip of 5 give 10M 5S. The
            // current op is left at 0, and the reference position does not move.
            if (st.push(4) < 0 || st.push(0) < 0) return slice_fail(fd);
            if (st.cig_len) {
                st.out->cigar.push_back((uint32_t)st.cig_len << 4 | (uint32_t)st.cig_op);
                st.cig_len = 0;
            }
            st.out->cigar.push_back((uint32_t)n << 4 | 4u);
            st.seq_pos += n;
            break;
        }
        case 'D': {
            int32_t n = 0;
            if (cram_decode_ints(h->codecs[DS_DL].get(), s, core, &n, 1) < 0 || n < 0) return slice_fail(fd);
            if (st.push(2) < 0) return slice_fail(fd);
            st.cig_len += n;
            if (st.md_on || st.nm_on) {
                // Deleted bases follow a caret: ten matches and a deletion of AC give "10^AC".
                // md_run restarts at 0, so a mismatch right behind the deletion writes "0" first,
                // which keeps its base apart from the deleted ones.
                if (st.md_on && (st.md_number() < 0 || st.md_text("^", 1) < 0)) return -1;
                bool past = false;
                for (int32_t i = 0; i < n; ++i) {
                    int b = st.base_at(st.ref_pos + 1 + i);
                    if (b < 0) return slice_fail(fd);
                    if (b == 0) {
                        past = true;
                        break;
                    }
                    char c = (char)b;
                    if (st.md_on && st.md_text(&c, 1) < 0) return -1;
                    st.edits++;
                }
                st.md_run = past ? -1 : 0;
            }
            st.ref_pos += n;
            break;
        }
        case 'N': case 'H': case 'P': {
            int slot = code == 'N' ? DS_RS : code == 'H' ? DS_HC : DS_PD;
            int op = code == 'N' ? 3 : code == 'H' ? 5 : 6;
            int32_t n = 0;
            if (cram_decode_ints(h->codecs[slot].get(), s, core, &n, 1) < 0 || n < 0) return slice_fail(fd);
            if (st.push(op) < 0) return slice_fail(fd);
            st.cig_len += n;
            // Of the three, a skip (N) alone consumes reference; hard clips and padding change
            // nothing but the CIGAR.
            if (code == 'N') st.ref_pos += n;
            break;
        }
        case 'Q': {
            char q = 0;
            // Sets a quality without advancing seq_pos, so the base under it is still filled in by
            // match_to later.
            if (!room(1) || cram_decode_bytes(qs, s, core, &q, 1) < 0) return slice_fail(fd);
            *qual_at = (uint8_t)q;
            break;
        }
        case 'q': {
            int n = read_array(h->codecs[DS_QQ].get(), qual_at);
            if (n < 0) return slice_fail(fd);
            if (st.push(0) < 0) return slice_fail(fd);
            break;
        }
        default: return slice_fail(fd);
        }
    }
    if (st.seq_pos <= len) {
        if (have_ref || st.no_ref) {
            // Bases after the last feature match the reference. A read without features is filled
            // here completely.
            if (st.match_to(len + 1, warned_outside_ref_tail) < 0) return slice_fail(fd);
        } else {
            st.ref_pos += len + 1 - st.seq_pos;
        }
    }
    // MD must end with a number, even 0: a 100-base read whose only difference is over A at base
    // 11 ends up as "10A89".
    if (st.md_on && st.md_number() < 0) return -1;
    // No operation has the code -1, so this writes out whatever run is still pending.
    if (st.push(-1) < 0) return slice_fail(fd);
    cr->cigar_count = (int32_t)st.out->cigar.size() - cr->cigar_offset;
    // ref_pos is now the last reference base covered: 100 matches from 1000 end at 1099. A read
    // that consumes no reference ends where it starts.
    cr->align_end = (int32_t)std::max<int64_t>(cr->align_start, st.ref_pos);
    if (!ownWindow && st.ref->bases && cr->align_start < st.ref->start) {
        const char* rname = cr->ref_id >= 0 && (size_t)cr->ref_id < fd->ref_table.entries.size()
                                ? fd->ref_table.entries[(size_t)cr->ref_id].name.c_str()
                                : "?";
        fprintf(stderr, "Failed to decode read %.*s at %s:%d\n", cr->name_len,
                reinterpret_cast<const char*>(s->name_blk->data.data()) + cr->name_offset, rname, cr->align_start);
        return slice_fail(fd);
    }
    cr->map_qual = 40;
    if (h->codecs[DS_MQ] && cram_decode_ints(h->codecs[DS_MQ].get(), s, core, &cr->map_qual, 1) < 0)
        return slice_fail(fd);
    // The qualities are read after the mapping quality, in the order the slice stores them, and
    // replace what the features wrote.
    if (qs && (cf & 1) && cram_decode_bytes(qs, s, core, reinterpret_cast<char*>(st.qual), len) < 0)
        return slice_fail(fd);
    // Cleared this late because the qualities above still had to be consumed at the full length;
    // otherwise the next record would start reading in the wrong place.
    if (cf & 8) cr->len = 0;
    if (st.md_on) {
        if (cram_block_append(s->aux_blk.get(), "", 1) < 0) return -1;
        cr->aux_size += (int32_t)(s->aux_blk->byte - md_start);
    }
    if (st.nm_on) {
        uint8_t nm[7] = {'N', 'M'};
        int n;
        // The smallest BAM integer type that holds the count is used, little-endian: 300 edits are
        // stored as type S with the bytes 2C 01.
        if (st.edits < 256) {
            nm[2] = 'C';
            nm[3] = (uint8_t)st.edits;
            n = 4;
        } else if (st.edits < 65536) {
            nm[2] = 'S';
            nm[3] = (uint8_t)st.edits;
            nm[4] = (uint8_t)(st.edits >> 8);
            n = 5;
        } else {
            nm[2] = 'I';
            cram_put_le32(nm + 3, (uint32_t)st.edits);
            n = 7;
        }
        if (cram_block_append(s->aux_blk.get(), nm, (size_t)n) < 0) return -1;
        cr->aux_size += n;
    }
    return 0;
}

}  // namespace

// Reads three maps in a fixed order: preservation, data series, tags. Each begins with its size in
// bytes, counted from the entry count on, and must end exactly there, which catches a misread
// entry. The block is uncompressed in place if needed. Returns null with the error bit set on
// failure.
cram_compression_header_ptr cram_decode_compression_header(cram_file* fd, cram_block* b) {
    if (b->method != 0 && cram_block_uncompress(b) < 0) return header_fail(fd);
    auto h = std::make_unique<cram_compression_header>();
    for (int r = 0; r < 5; ++r) memcpy(h->substitution_matrix[r], kMatrixDefault[r], 4);
    Cursor c{b->data.data(), (size_t)std::max<int32_t>(b->uncomp_size, 0)};

    // Preservation map.
    int32_t size = c.itf8();
    size_t from = c.pos;
    int32_t count = c.itf8();
    for (int32_t i = 0; c.ok && i < count; ++i) {
        const uint8_t* k = c.take(2);
        if (!k) break;
        std::string key(reinterpret_cast<const char*>(k), 2);
        int32_t value = 0;
        if (key == "RN" || key == "AP" || key == "RR" || key == "MI" || key == "UI" || key == "PI") {
            const uint8_t* v = c.take(1);
            if (!v) break;
            value = *v;
            if (key == "RN") h->read_names_included = value;
            if (key == "AP") h->AP_delta = value;
            if (key == "RR") {
                h->ref_required = value;
                // Kept on the file rather than in the header, and cram_decode_slice reads it from
                // there. A later header with this key changes it for the slices decoded
                // afterwards.
                fd->no_ref = value == 0;
            }
        } else if (key == "SM") {
            const uint8_t* v = c.take(5);
            if (!v) break;
            const char* bases = "ACGTN";
            for (int r = 0; r < 5; ++r) {
                char others[4];
                for (int j = 0, o = 0; j < 5; ++j)
                    if (j != r) others[o++] = bases[j];
                // Each byte holds four two-bit codes, highest bits first, for the other bases in
                // the order ACGTN. For reference A, 0x1B (00 01 10 11) gives C, G, T, N the codes
                // 0 to 3, while 0xE4 reverses them, so code 0 means N.
                for (int k2 = 0; k2 < 4; ++k2) h->substitution_matrix[r][(v[r] >> (6 - 2 * k2)) & 3] = others[k2];
            }
        } else if (key == "TD") {
            int32_t len = c.itf8();
            const uint8_t* v = len >= 0 ? c.take((size_t)len) : nullptr;
            if (!v) {
                c.ok = false;
                break;
            }
            h->TD.assign(v, v + len);
            // The scan below looks for a zero byte to end each line, so the last line must have
            // one.
            if (len && h->TD.back() != 0) h->TD.push_back(0);
            // Splits the dictionary into lines of three-byte entries, tag letters and type.
            // "NMCMDZ", zero, "NMC", zero gives starts 0 and 7 and lengths 6 and 3. A lone zero
            // byte is one line without tags; an empty dictionary gives no lines, and then no
            // record's TL value is accepted.
            for (size_t at = 0; at < h->TD.size();) {
                size_t end = at;
                while (h->TD[end]) ++end;
                h->TL_start.push_back((int32_t)at);
                h->TL_len.push_back((int32_t)(end - at));
                at = end + 1;
            }
        } else {
            fprintf(stderr, "Unrecognised preservation map key %c%c\n", key[0], key[1]);
            const uint8_t* v = c.take(1);
            if (!v) break;
            value = *v;
        }
        h->preservation.emplace_back(key, value);
    }
    if (!c.ok || size < 0 || c.pos - from != (size_t)size) return header_fail(fd);

    // Data-series encodings.
    size = c.itf8();
    from = c.pos;
    count = c.itf8();
    for (int32_t i = 0; c.ok && i < count; ++i) {
        const uint8_t* k = c.take(2);
        int32_t id = c.itf8();
        int32_t psize = c.itf8();
        const uint8_t* params = psize >= 0 ? c.take((size_t)psize) : nullptr;
        if (!k || !params) {
            c.ok = false;
            break;
        }
        const DsKey* ds = nullptr;
        for (const DsKey& d : kDataSeries)
            if (d.key[0] == (char)k[0] && d.key[1] == (char)k[1]) ds = &d;
        if (!ds) {
            if (!((k[0] == 'T' && k[1] == 'M') || (k[0] == 'T' && k[1] == 'V')))
                fprintf(stderr, "Unrecognised key: %.2s\n", reinterpret_cast<const char*>(k));
            continue;
        }
        cram_codec_ptr codec = cram_decoder_init(id, params, psize, ds->type, fd->version);
        if (!codec) return header_fail(fd);
        // A key that appears twice keeps the later codec.
        h->codecs[ds->slot] = std::move(codec);
    }
    if (!c.ok || size < 0 || c.pos - from != (size_t)size) return header_fail(fd);

    // Tag encodings.
    size = c.itf8();
    from = c.pos;
    count = c.itf8();
    for (int32_t i = 0; c.ok && i < count; ++i) {
        int32_t key = c.itf8();
        int32_t id = c.itf8();
        int32_t psize = c.itf8();
        const uint8_t* params = psize >= 0 ? c.take((size_t)psize) : nullptr;
        if (!params) {
            c.ok = false;
            break;
        }
        cram_codec_ptr codec = cram_decoder_init(id, params, psize, E_BYTE_ARRAY_BLOCK, fd->version);
        if (!codec) return header_fail(fd);
        h->tag_codecs.emplace_back(key & 0xffffff, std::move(codec));
    }
    if (!c.ok || size < 0 || c.pos - from != (size_t)size) return header_fail(fd);

    // Resolves each tag line to codecs once, so records need no search. Done after the tag map is
    // complete; the raw pointers belong to tag_codecs and live as long as the header.
    h->TL_codecs.resize(h->TL_start.size());
    for (size_t l = 0; l < h->TL_start.size(); ++l) {
        const uint8_t* t = reinterpret_cast<const uint8_t*>(h->TD.data()) + h->TL_start[l];
        for (int32_t e = 0; e + 3 <= h->TL_len[l]; e += 3) {
            // The key packs letters and type into 24 bits: NMC becomes 0x4E4D43, the form stored
            // in tag_codecs. Searching backwards lets the last of several equal keys win.
            int32_t key = t[e] << 16 | t[e + 1] << 8 | t[e + 2];
            const cram_codec* found = nullptr;
            for (auto it = h->tag_codecs.rbegin(); it != h->tag_codecs.rend(); ++it)
                if (it->first == key) {
                    found = it->second.get();
                    break;
                }
            // A missing codec is stored as null to keep entry numbers in step with the tags; the
            // slice fails only if a record uses that line.
            h->TL_codecs[l].push_back(found);
        }
    }
    return h;
}

namespace {

// The position in this list is also the index into fd->seen_block_bytes, so changing the order
// changes what the totals mean.
cram_block* working_block(const cram_slice* s, int i) {
    const cram_block_ptr* b[6] = {&s->name_blk, &s->seqs_blk, &s->qual_blk, &s->base_blk, &s->soft_blk, &s->aux_blk};
    return b[i]->get();
}

// A record count in a slice header is not trusted this far: past it the
// buffers grow as records decode.
constexpr int64_t kMaxPresize = int64_t(64) << 20;

}  // namespace

// Scales the totals of earlier slices to this record count plus a quarter. After 10000 records
// with 40000 CIGAR elements, a slice of 1000 reserves 5000. It changes capacity, not the used
// length in byte, and does nothing before a first slice has been counted.
void cram_presize_slice_buffers(cram_file* fd, cram_slice* s, cram_decoded_slice* out) {
    const int32_t n = s->hdr.num_records;
    if (fd->seen_records <= 0 || n <= 0) return;
    const double x = (double)n / (double)fd->seen_records * 1.25;
    auto size = [&](int64_t total, int64_t unit) {
        return (size_t)std::min<double>((double)total * x, (double)(kMaxPresize / unit));
    };
    out->cigar.reserve(size(fd->seen_cigar, (int64_t)sizeof(uint32_t)));
    for (int i = 0; i < 6; ++i) {
        cram_block* b = working_block(s, i);
        const size_t want = size(fd->seen_block_bytes[i], 1);
        if (b && b->data.size() < want) b->data.resize(want);
    }
}

// Called after a slice has decoded successfully, so failed slices do not distort the averages.
void cram_note_slice_sizes(cram_file* fd, const cram_slice* s, const cram_decoded_slice* out) {
    fd->seen_records += (int64_t)out->recs.size();
    fd->seen_cigar += (int64_t)out->cigar.size();
    for (int i = 0; i < 6; ++i)
        if (const cram_block* b = working_block(s, i)) fd->seen_block_bytes[i] += (int64_t)b->byte;
}

// Works in two passes: the first decodes the records in order, the second links mates and fills
// mate fields and template lengths. h must come from the slice's own container; ctr may be null,
// which skips the check on the record count. On failure out may hold records decoded so far and
// must not be used.
int cram_decode_slice(cram_file* fd, cram_container* ctr, cram_compression_header* h, cram_slice* s,
                      cram_decoded_slice* out) {
    h->data_series_mask = ~0;
    for (auto& b : s->block) {
        if (cram_block_uncompress(b.get()) < 0) return slice_fail(fd);
        b->idx = 0;
    }
    if (s->block.empty() || s->block[0]->content_type != CORE) return slice_fail(fd);
    cram_block* core = s->block[0].get();
    core->idx = 0;
    core->bit = 7;

    sam_header* sh = fd->header.get();
    // A final read group with the id UNKNOWN stands for having none: records that name it get -1,
    // and cram_to_bam then writes no RG tag.
    int32_t unknown_rg = -1;
    if (sh && !sh->rg.empty() && sh->rg.back().id == "UNKNOWN") unknown_rg = (int32_t)sh->rg.size() - 1;

    const cram_slice_header& sh_ = s->hdr;
    const int32_t nrec = sh_.num_records;
    // A slice holds no more records than its container says it has.
    if (nrec < 0 || (ctr && nrec > ctr->num_records)) return slice_fail(fd);
    // Grown as records decode, so a false count runs out of data first.
    out->recs.clear();
    out->recs.reserve((size_t)std::min<int32_t>(nrec, 65536));
    out->cigar.clear();
    for (cram_block* b : {s->name_blk.get(), s->seqs_blk.get(), s->qual_blk.get(), s->aux_blk.get()}) b->byte = 0;
    cram_presize_slice_buffers(fd, s, out);
    auto scratch = cram_block_create(EXTERNAL, 0);

    // The slice's reference.
    RefWindow ref;
    const bool mapped = sh_.content_type == MAPPED_SLICE && sh_.ref_seq_id >= 0;
    bool slice_no_ref = fd->no_ref != 0;
    if (mapped) {
        ref.id = sh_.ref_seq_id;
        ref.length = ref_length(fd, sh_.ref_seq_id);
        // An embedded reference takes precedence over the provider and over fd->no_ref. It is not
        // marked as provider bases, so it is neither released nor refetched, and positions past
        // its end read as outside. A block of 50 bases starting at 101 covers 101..150.
        if (sh_.ref_base_id != 0 && sh_.ref_base_id != -1 && cram_slice_block_by_id(s, sh_.ref_base_id)) {
            cram_block* eb = cram_slice_block_by_id(s, sh_.ref_base_id);
            ref.bases = reinterpret_cast<const char*>(eb->data.data());
            ref.start = sh_.ref_seq_start;
            ref.end = (int64_t)sh_.ref_seq_start + eb->uncomp_size - 1;
            if (ref.length < 0) ref.length = ref.end;
            slice_no_ref = false;
        } else if (!slice_no_ref) {
            int64_t start = sh_.ref_seq_start, end = (int64_t)sh_.ref_seq_start + sh_.ref_seq_span - 1;
            if (start < 1) {
                fprintf(stderr, "Slice starts before base 1.\n");
                start = 1;
            }
            if (ref.length >= 0 && end > ref.length) end = ref.length;
            if (ref.length < 0 || end < start || !fetch_window(fd, &ref, sh_.ref_seq_id, start, end)) {
                fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", sh_.ref_seq_id, sh_.ref_seq_start,
                        sh_.ref_seq_start + sh_.ref_seq_span - 1);
                return slice_fail(fd);
            }
        }
        // The reference digest of the slice.
        static const uint8_t kZero[16] = {};
        if (!fd->ignore_md5 && memcmp(sh_.md5, kZero, 16) != 0 && !slice_no_ref) {
            if (!ref.bases) return slice_fail(fd);
            int64_t off = sh_.ref_seq_start - ref.start;
            if (off < 0) off = 0;
            int64_t n = sh_.ref_seq_span;
            // The window may be shorter than the slice's span because it was cut at the reference
            // end: a span of 100 from 951 on a 1000-base reference is digested over 50 bases.
            if (off + n > ref.end - ref.start + 1) n = ref.end - ref.start + 1 - off;
            if (n < 0) n = 0;
            uint8_t dig[16];
            if (cram_md5(ref.bases + off, (size_t)n, dig) < 0 || memcmp(dig, sh_.md5, 16) != 0) {
                char a[33], b2[33];
                for (int i = 0; i < 16; ++i) {
                    snprintf(a + 2 * i, 3, "%02x", sh_.md5[i]);
                    snprintf(b2 + 2 * i, 3, "%02x", dig[i]);
                }
                fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh_.ref_seq_id,
                        (int)ref.start, (int)ref.end);
                fprintf(stderr, "CRAM: %s\nRef : %s\n", a, b2);
                // The guard that releases the window is declared further down, so this return has
                // to do it by hand.
                ref.release(fd);
                return slice_fail(fd);
            }
        }
    }
    struct Release {
        cram_file* fd;
        RefWindow* w;
        ~Release() { w->release(fd); }
    } release{fd, &ref};

    const bool multi = sh_.ref_seq_id == -2;
    // With AP_delta set, AP holds distances from the previous record, starting at the slice's
    // start: 0, 5, 3 from 1000 give 1000, 1005, 1008.
    int32_t last_apos = sh_.ref_seq_start;
    for (int32_t d = 0; d < nrec; ++d) {
        out->recs.emplace_back();
        cram_record& cr = out->recs.back();
        int32_t bf = 0;
        // Series can share the core bit stream or an external block, so the order of the decode
        // calls for a record is part of the format. Moving, adding or skipping one shifts what the
        // later calls read.
        if (cram_decode_ints(h->codecs[DS_BF].get(), s, core, &bf, 1) < 0) return slice_fail(fd);
        if (bf < 0 || bf > 4095) return slice_fail(fd);
        cr.bam_flags = (int32_t)fd->bf_to_sam_flags[bf];
        if (cram_decode_ints(h->codecs[DS_CF].get(), s, core, &cr.cram_flags, 1) < 0) return slice_fail(fd);
        cr.ref_id = sh_.ref_seq_id;
        if (multi && cram_decode_ints(h->codecs[DS_RI].get(), s, core, &cr.ref_id, 1) < 0) return slice_fail(fd);
        if (cram_decode_ints(h->codecs[DS_RL].get(), s, core, &cr.len, 1) < 0 || cr.len < 0) return slice_fail(fd);
        if (cram_decode_ints(h->codecs[DS_AP].get(), s, core, &cr.align_start, 1) < 0) return slice_fail(fd);
        if (h->AP_delta) {
            int64_t a = (int64_t)last_apos + cr.align_start;
            if (a < INT32_MIN || a > INT32_MAX) return slice_fail(fd);
            cr.align_start = last_apos = (int32_t)a;
        }
        if (cram_decode_ints(h->codecs[DS_RG].get(), s, core, &cr.read_group, 1) < 0) return slice_fail(fd);
        if (cr.read_group == unknown_rg && unknown_rg >= 0) cr.read_group = -1;
        cr.name_len = 0;
        auto decode_name = [&]() {
            cr.name_offset = (int32_t)s->name_blk->byte;
            int n = cram_decode_array(h->codecs[DS_RN].get(), s, core, s->name_blk.get());
            if (n < 0) return false;
            cr.name_len = n;
            return true;
        };
        // Names are read at one of two places: here if the header says all are stored, otherwise
        // after MF and just for records carrying their own mate fields (CF bit 2).
        if (h->read_names_included && !decode_name()) return slice_fail(fd);
        cr.mate_pos = 0;
        cr.mate_line = -1;
        cr.mate_ref_id = -1;
        if (cr.cram_flags & 2) {
            if (cram_decode_ints(h->codecs[DS_MF].get(), s, core, &cr.mate_flags, 1) < 0) return slice_fail(fd);
            if (!h->read_names_included && !decode_name()) return slice_fail(fd);
            if (cram_decode_ints(h->codecs[DS_NS].get(), s, core, &cr.mate_ref_id, 1) < 0 ||
                cram_decode_ints(h->codecs[DS_NP].get(), s, core, &cr.mate_pos, 1) < 0 ||
                cram_decode_ints(h->codecs[DS_TS].get(), s, core, &cr.template_len, 1) < 0)
                return slice_fail(fd);
        } else if (cr.cram_flags & 4) {
            int32_t nf = 0;
            if (cram_decode_ints(h->codecs[DS_NF].get(), s, core, &nf, 1) < 0) return slice_fail(fd);
            // NF counts the records between this one and its mate: record 10 with NF 4 links to
            // 15. A negative or oversized value becomes INT32_MAX, which the linking pass reports
            // and drops.
            int64_t ml = (int64_t)d + nf + 1;
            cr.mate_line = ml > INT32_MAX || nf < 0 ? INT32_MAX : (int32_t)ml;
            // INT32_MIN marks a length still to be worked out; the linking pass replaces it, with
            // 0 if there is no mate to work from.
            cr.template_len = INT32_MIN;
        } else {
            cr.template_len = INT32_MIN;
            cr.mate_flags = 0;
        }

        // Tags.
        int32_t tl = 0;
        if (cram_decode_ints(h->codecs[DS_TL].get(), s, core, &tl, 1) < 0) return slice_fail(fd);
        if (tl < 0 || (size_t)tl >= h->TL_start.size()) return slice_fail(fd);
        const char* line = h->TD.data() + h->TL_start[(size_t)tl];
        cr.tag_count = h->TL_len[(size_t)tl] / 3;
        cr.aux_offset = (int32_t)s->aux_blk->byte;
        cr.aux_size = 0;
        bool has_md = false, has_nm = false;
        for (int32_t e = 0; e < cr.tag_count; ++e) {
            const char* t = line + 3 * e;
            if (t[0] == 'M' && t[1] == 'D') has_md = true;
            if (t[0] == 'N' && t[1] == 'M') has_nm = true;
            const cram_codec* tc = h->TL_codecs[(size_t)tl][(size_t)e];
            // Letters, type and value are laid down in the BAM tag format, so cram_to_bam can copy
            // the whole range at once.
            if (!tc || cram_block_append(s->aux_blk.get(), t, 3) < 0) return slice_fail(fd);
            int n = cram_decode_array(tc, s, core, s->aux_blk.get());
            if (n < 0) return slice_fail(fd);
            cr.aux_size += n + 3;
        }

        // Room for bases and qualities.
        if (cram_block_reserve(s->seqs_blk.get(), (size_t)cr.len + 1) < 0 ||
            cram_block_reserve(s->qual_blk.get(), (size_t)cr.len + 1) < 0)
            return slice_fail(fd);
        cr.seq_offset = (int32_t)s->seqs_blk->byte;
        cr.qual_offset = (int32_t)s->qual_blk->byte;
        // These pointers are taken after the reserve and hold only while neither block grows, so
        // nothing may append to them before the record is finished.
        char* seq = reinterpret_cast<char*>(s->seqs_blk->data.data()) + cr.seq_offset;
        uint8_t* qual = s->qual_blk->data.data() + cr.qual_offset;
        s->seqs_blk->byte += (size_t)cr.len;
        s->qual_blk->byte += (size_t)cr.len;
        memset(seq, '=', (size_t)cr.len);
        memset(qual, 0xff, (size_t)cr.len);

        // Unmapped reads have no features, reference or mapping quality; their bases are stored
        // whole.
        if (cr.bam_flags & 4) {
            cr.cigar_offset = (int32_t)out->cigar.size();
            cr.cigar_count = 0;
            cr.align_end = cr.align_start;
            cr.map_qual = 0;
            if (cr.len > 0 && cram_decode_bytes(h->codecs[DS_BA].get(), s, core, seq, cr.len) < 0)
                return slice_fail(fd);
            if (cr.cram_flags & 1) {
                if (cram_decode_bytes(h->codecs[DS_QS].get(), s, core, reinterpret_cast<char*>(qual), cr.len) < 0)
                    return slice_fail(fd);
            } else {
                memset(qual, 30, (size_t)cr.len);
            }
        } else {
            SeqState st{fd, h, s, core, &cr, out, &ref, scratch.get(), seq, qual, slice_no_ref};
            if (decode_seq(st, has_md, has_nm) < 0) return slice_fail(fd);
        }
    }

    // Link the records of each template.
    auto& R = out->recs;
    for (cram_record& cr : R)
        if (cr.mate_line >= nrec) {
            // Reported and never followed; the record keeps its other fields.
            fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", cr.mate_line, nrec - 1);
            cr.mate_line = -1;
        }
    for (int32_t i = 0; i < nrec; ++i) {
        cram_record& cr = R[(size_t)i];
        if (cr.mate_line >= 0) {
            // The first record of a chain computes the length for the entire chain; later members
            // find theirs already set and skip this.
            if (cr.template_len == INT32_MIN) {
                int64_t left = cr.align_start, right = cr.align_end;
                int left_count = 0;
                bool same_ref = true;
                int32_t j = i;
                // Walk forward along the chain, then close it back to i.
                for (;;) {
                    const cram_record& m = R[(size_t)j];
                    if (m.align_start < left) {
                        left = m.align_start;
                        left_count = 1;
                    } else if (m.align_start == left) {
                        left_count++;
                    }
                    if (m.align_end > right) right = m.align_end;
                    if (m.ref_id != cr.ref_id) same_ref = false;
                    int32_t nx = m.mate_line;
                    if (nx < 0 || nx == i) break;
                    // Links run forward, so a step back to anything but i means the chain joins
                    // one already closed. If records 0 and 1 both name 2, the first pass closes 2
                    // back to 0, and starting from 1 reaches 0 and fails. This also keeps the walk
                    // from looping forever.
                    if (nx <= j || nx >= nrec) return slice_fail(fd);
                    j = nx;
                }
                if (R[(size_t)j].mate_line < 0) R[(size_t)j].mate_line = i;
                int64_t tlen = right - left + 1;
                int32_t k = i;
                do {
                    cram_record& m = R[(size_t)k];
                    if (!same_ref) {
                        m.template_len = 0;
                    } else if (m.align_start == left && (left_count == 1 || (m.bam_flags & 0x40))) {
                        m.template_len = (int32_t)tlen;
                    } else {
                        m.template_len = (int32_t)-tlen;
                    }
                    k = m.mate_line;
                } while (k != i && k >= 0);
            }
            const cram_record& mate = R[(size_t)cr.mate_line];
            cr.bam_flags |= 0x1;
            cr.mate_ref_id = mate.ref_id;
            cr.mate_pos = mate.align_start;
            if (mate.bam_flags & 4) {
                cr.bam_flags |= 0x8;
                cr.template_len = 0;
            }
            if (cr.bam_flags & 4) cr.template_len = 0;
            if (mate.bam_flags & 0x10) cr.bam_flags |= 0x20;
        } else {
            // No mate in this slice: the stored MF bits supply the flags, 1 for a reversed mate
            // and 2 for an unmapped one.
            if (cr.mate_flags & 1) cr.bam_flags |= 0x1 | 0x20;
            if (cr.mate_flags & 2) cr.bam_flags |= 0x8;
            if (!(cr.bam_flags & 0x1)) cr.mate_ref_id = -1;
        }
        if (cr.template_len == INT32_MIN) cr.template_len = 0;
    }
    cram_note_slice_sizes(fd, s, out);
    cram_count(fd, CRAM_CNT_SLICES, 1);
    return 0;
}

int cram_to_bam(cram_file* fd, const cram_slice* s, const cram_decoded_slice* d, int k, bam1_t* b) {
    const cram_record& cr = d->recs[(size_t)k];
    char gen[64];
    const char* name;
    int name_len;
    if (cr.name_len > 0) {
        name = reinterpret_cast<const char*>(s->name_blk->data.data()) + cr.name_offset;
        name_len = cr.name_len;
    } else {
        // A read without a stored name is named after its number in the file. The later read of a
        // pair uses its mate's number so both agree: with a record counter of 1000, records 4 and
        // 7 both get 1005.
        int idx = cr.mate_line >= 0 && cr.mate_line < k ? cr.mate_line : k;
        name_len = snprintf(gen, sizeof gen, "%s:%lld", fd->prefix.c_str(),
                            (long long)(s->hdr.record_counter + idx + 1));
        if (name_len >= (int)sizeof gen) name_len = (int)sizeof gen - 1;
        name = gen;
    }
    sam_header* sh = fd->header.get();
    int32_t nrg = sh ? (int32_t)sh->rg.size() : 0;
    if (cr.read_group < -1 || cr.read_group >= nrg) return slice_fail(fd);
    const std::string* rg = cr.read_group >= 0 ? &sh->rg[(size_t)cr.read_group].id : nullptr;
    // The RG tag takes three bytes for letters and type plus the id and its closing zero, so the
    // id "S1" needs 6. The total is passed on below because the tags are written directly behind
    // the record's data.
    int extra = cr.aux_size + (rg ? (int)rg->size() + 4 : 0);
    if (cr.cigar_count < 0) return slice_fail(fd);
    const char* seq = reinterpret_cast<const char*>(s->seqs_blk->data.data()) + cr.seq_offset;
    const uint8_t* qual = s->qual_blk->data.data() + cr.qual_offset;
    if (cram_bam_construct(b, name_len, name, (uint16_t)cr.bam_flags, cr.ref_id, cr.align_start, cr.align_end,
                           (uint8_t)cr.map_qual, cr.cigar_count, d->cigar.data() + cr.cigar_offset,
                           cr.mate_ref_id, cr.mate_pos, cr.template_len, cr.len, seq, qual, extra) < 0)
        return slice_fail(fd);
    uint8_t* p = b->data + b->data_len;
    if (cr.aux_size) memcpy(p, s->aux_blk->data.data() + cr.aux_offset, (size_t)cr.aux_size);
    p += cr.aux_size;
    if (rg) {
        memcpy(p, "RGZ", 3);
        memcpy(p + 3, rg->c_str(), rg->size() + 1);
    }
    b->data_len += extra;
    b->aux_len = extra;
    // A record stored in the BAM form of a long CIGAR gets its CIGAR back.
    const char* why = nullptr;
    // Comes last because the long CIGAR sits in the CG tag, which must already be counted in
    // data_len and aux_len.
    if (bam1_cigar_from_cg(b, &why) < 0) return slice_fail(fd);
    return 0;
}

// Replaces the previous content of runs. Records are added in slice order, unmapped ones included,
// whose end equals their start.
void cram_decoded_ref_runs(const cram_decoded_slice& d, std::vector<cram_ref_run>* runs) {
    runs->clear();
    for (const cram_record& r : d.recs) cram_ref_runs_add(runs, r.ref_id, r.align_start, r.align_end);
}
