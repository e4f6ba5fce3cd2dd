/*
 * Turns BAM records into CRAM containers in two stages. Records are first copied whole into the
 * open container and divided into slices as they arrive; when the container is full, or its
 * reference no longer fits, it is encoded in one go. Encoding walks the records to collect
 * features, bases, tags and value counts, chooses one set of codecs from the counts of the whole
 * container, then writes, compresses and frames each slice. Compression choices learnt by trials
 * travel from the file to the container and back. Finished containers can also be renumbered,
 * indexed, or copied between files without encoding their data again.
 */
#include "readdata/cram/CramEncode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <unordered_map>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramChecks.h"
#include "readdata/cram/CramCodec.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeader.h"

namespace {

// Record copies are packed into chunks of this size, 2 MiB; a record that needs more gets a chunk
// of its own size.
constexpr size_t kChunkSize = 2097152;
// Slots below this are indexed by content id, slots from here on by a tag's position among the
// slice's tag blocks.
constexpr int kTagSlots = CRAM_DS_SLOTS;  // tag blocks follow the data-series slots
// The length half of BB byte arrays goes to the external block with this id. The id doubles as an
// index into the slice's slots, so it has to differ from the enum's values (DS_BB is 37, DS_TN 39,
// DS_TC 44) and stay below CRAM_DS_SLOTS.
constexpr int32_t kBBLenId = 42;

// Per-slice encoding data kept between the record walk and the write pass.
struct enc_slice {
    int32_t first = 0;  // first record of the container in this slice
    std::vector<cram_record> crecs;
    // Features of all the slice's records in one array. A record finds its own through
    // feature_offset and feature_count, which works because the records are walked one after
    // another.
    std::vector<cram_feature> features;
    std::vector<uint32_t> cigar;
    std::vector<cram_block_ptr> tag_blocks;
    // Start of the previous record, from which the next AP difference is taken. It moves on only
    // while the container is still in position order.
    int32_t last_apos = 0;
    // Template maps (open addressing over record indexes + 1), primary and secondary.
    std::vector<int32_t> tmpl[2];
    std::vector<cram_ref_run> runs;  // for the index entries of a multi-reference slice
};

// One pair of tag and type in the container. The codec is made once and serves all slices, while
// the block is replaced for each slice; a null block means that the tag has not been seen in the
// current slice.
struct tag_enc {
    int32_t key = 0;
    cram_codec_ptr codec;
    cram_block_ptr block;  // of the slice being filled
};

}  // namespace

// What the encoder keeps for one container between its first record and its finished blocks.
// Counts, codecs, tags and the tag dictionary span all slices, because the slices share one
// compression header that describes them.
struct cram_enc_state {
    // These point into chunks, and so does each copy's data pointer, so the two vectors have to be
    // cleared together.
    std::vector<bam1_t*> recs;
    std::vector<std::unique_ptr<uint8_t[]>> chunks;
    size_t chunk_used = 0, chunk_cap = 0;
    std::vector<enc_slice> slices;
    // slice_records counts the records of the open slice. slice_start_records is that count at the
    // last change of reference, so the difference is the length of the current run on one
    // reference.
    int32_t slice_records = 0, slice_start_records = 0;
    cram_stats stats[CRAM_DS_SLOTS];
    cram_codec_ptr codecs[CRAM_DS_SLOTS];
    std::vector<tag_enc> tags;
    std::unordered_map<int32_t, int32_t> tag_index;
    cram_block_ptr td = cram_block_create(0, 0);
    std::unordered_map<std::string, int32_t> td_lines;
    std::string line_key;
    // Reference window.
    const char* ref = nullptr;
    bool ref_provider = false;
    int32_t ref_id = -2;
    // 1-based and inclusive. An end below the start means that there is no window, which is how a
    // run of records without a reference leaves them.
    int64_t ref_start = 0, ref_end = 0;
    // Range covered by the records whose own flags say mapped, checked against the reference
    // window before the slices are written. First above last means there were none.
    int32_t first_base = INT32_MAX, last_base = INT32_MIN;
    // Upper bound of the AP codec that stores absolute positions, used when the records are not in
    // position order.
    int32_t max_apos = 0;
    std::string md;
    // The last RG name looked up and its header index, so that a run of records from one read
    // group searches the header once.
    std::string last_rg;
    int32_t last_rg_index = -1;
    bool failed = false;
    // The method trials this container compresses with: fresh, or a copy of
    // the file's, so that it can be encoded away from the file.
    cram_method_trials trials[CRAM_DS_SLOTS];
    std::unordered_map<int32_t, cram_method_trials> tag_trials;
};

// Defined in this file because delete needs the complete type.
void cram_enc_state_deleter::operator()(cram_enc_state* e) const { delete e; }

namespace {

// Creates the state on first use, so callers can rely on a non-null result. Code that must not
// create it, such as the memory count, reads c->enc directly.
cram_enc_state* enc_of(cram_container* c) {
    if (!c->enc) c->enc.reset(new cram_enc_state());
    return c->enc.get();
}

// Gives back a window that came from cram_ref_fetch and clears the pointer, so a second call does
// nothing. It has to run before another window is stored, or the old one stays held.
void release_window(cram_file* fd, cram_enc_state* E) {
    if (E->ref && E->ref_provider) cram_ref_release(fd, nullptr, const_cast<char*>(E->ref));
    E->ref = nullptr;
    E->ref_provider = false;
}

// Copies the record's header and data into the current chunk, starting a new chunk when the rest
// is too small. Chunks are not resized, so pointers to earlier copies stay valid. Returns -1 when
// memory runs out, with the record not added.
int copy_record(cram_enc_state* E, const bam1_t* b) {
    // The 48 spare bytes cover the two roundings up to 16 below, which take at most 15 bytes each.
    const size_t need = (size_t)b->data_len + sizeof(bam1_t) + 48;
    if (E->chunks.empty() || E->chunk_used + need > E->chunk_cap) {
        size_t cap = std::max(kChunkSize, need);
        try {
            E->chunks.emplace_back(new uint8_t[cap]);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        E->chunk_cap = cap;
        E->chunk_used = 0;
    }
    uint8_t* base = E->chunks.back().get();
    // Rounds real addresses, not offsets, because a chunk need not start on a multiple of 16. If
    // its address ends in 8 and nothing is used yet, the header goes to offset 8.
    auto align = [&](size_t at) { return (at + 15) & ~(size_t)15; };
    size_t at = align((size_t)(uintptr_t)(base + E->chunk_used)) - (size_t)(uintptr_t)base;
    bam1_t* copy = reinterpret_cast<bam1_t*>(base + at);
    memcpy(copy, b, sizeof *b);
    at = align((size_t)(uintptr_t)(base + at + sizeof(bam1_t))) - (size_t)(uintptr_t)base;
    // The memcpy of the header left this pointing at the caller's buffer, which the caller may
    // reuse, so it has to be redirected to the copied bytes.
    copy->data = base + at;
    if (b->data_len) memcpy(copy->data, b->data, (size_t)b->data_len);
    copy->data_cap = b->data_len;
    E->chunk_used = at + (size_t)b->data_len;
    E->recs.push_back(copy);
    return 0;
}

cram_container_ptr new_container(cram_file* fd) {
    cram_container_ptr c = cram_container_create(fd->reads_per_slice, fd->slices_per_container);
    if (!c) return nullptr;
    // The number of records before this container. cram_put_bam raises the file's counter after it
    // has made any new container, so the arriving record is not yet included.
    c->record_counter = fd->record_counter;
    enc_of(c.get());
    return c;
}

}  // namespace

int cram_container_records(const cram_container* c) { return c->curr_rec; }
int cram_container_capacity(const cram_container* c) { return c->max_rec; }

namespace {

size_t block_memory(const cram_block* b) { return b ? sizeof(cram_block) + b->data.capacity() : 0; }

template <class T>
size_t array_memory(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

}  // namespace

// Adds capacities, not sizes, because reserved space takes memory too. It works at any stage:
// missing blocks and slices count nothing, and a container without encoder state stops at its own
// part.
size_t cram_container_memory(const cram_container* c) {
    size_t n = sizeof(cram_container) + block_memory(c->comp_hdr_block.get()) + array_memory(c->landmark) +
               array_memory(c->slices);
    for (const cram_slice_ptr& s : c->slices) {
        if (!s) continue;
        n += sizeof(cram_slice) + array_memory(s->hdr.block_content_ids) + block_memory(s->hdr_block.get()) +
             array_memory(s->block) + array_memory(s->qual_len) + array_memory(s->qual_flags);
        for (const cram_block_ptr& b : s->block) n += block_memory(b.get());
        for (const cram_block* b : {s->name_blk.get(), s->seqs_blk.get(), s->qual_blk.get(), s->base_blk.get(),
                                    s->soft_blk.get(), s->aux_blk.get()})
            n += block_memory(b);
    }
    const cram_enc_state* e = c->enc.get();
    if (!e) return n;
    // Statistics tables and trial records are counted per table and record
    // present; the record copies by their chunks.
    n += sizeof(cram_enc_state) - sizeof(e->stats) - sizeof(e->trials);
    n += CRAM_DS_SLOTS * CRAM_STATS_TABLE_BYTES;
    n += (CRAM_DS_SLOTS + e->tag_trials.size()) * sizeof(cram_method_trials);
    n += array_memory(e->recs) + array_memory(e->chunks) + e->chunks.size() * kChunkSize;
    n += array_memory(e->slices) + array_memory(e->tags) + block_memory(e->td.get());
    for (const tag_enc& t : e->tags) n += block_memory(t.block.get());
    for (const enc_slice& s : e->slices) {
        n += array_memory(s.crecs) + array_memory(s.features) + array_memory(s.cigar) + array_memory(s.tag_blocks) +
             array_memory(s.tmpl[0]) + array_memory(s.tmpl[1]) + array_memory(s.runs);
        for (const cram_block_ptr& b : s.tag_blocks) n += block_memory(b.get());
    }
    return n;
}

// Adds a copy of the record to the open container, first closing the slice or the container where
// needed. The order matters: boundaries are settled against the previous record's reference and
// counts, and only then is the new record copied and counted.
int cram_put_bam(cram_file* fd, const bam1_t* b) {
    if (!fd->ctr) {
        fd->ctr = new_container(fd);
        if (!fd->ctr) return -1;
    }
    cram_container* c = fd->ctr.get();
    cram_enc_state* E = enc_of(c);
    const int32_t tid = b->core.refID;
    const int32_t rps = std::max(1, fd->reads_per_slice);
    const int32_t n = E->slice_records;
    // A boundary is reached when there is no slice yet, the slice is full, or the reference
    // changes. curr_ref below -1 means that no record has set it, so that case is not a change.
    if (E->slices.empty() || n >= rps || (tid != c->curr_ref && c->curr_ref >= -1)) {
        bool multi = fd->multi_seq_per_slice == 1;
        if (fd->multi_seq_per_slice == -1) {
            // The automatic mode looks for runs too short to deserve slices of their own. With
            // 10000 reads per slice the limit is 2509: if both the open slice and the run before
            // it hold no more than that, references start to share slices. An embedded reference
            // rules this out.
            const int32_t q = rps / 4 + 9;
            if (n <= q && fd->last_slice_records && fd->last_slice_records <= q && !fd->embed_ref) {
                if (fd->verbose && !c->multi_seq) fprintf(stderr, "Multi-ref enabled for this container\n");
                multi = true;
            }
        }
        const int32_t start_records = E->slice_start_records;
        // Once references may share slices, a change of reference alone does not cut the slice;
        // the steps further down just begin a new run in it. In the other modes it starts a new
        // slice.
        if (n >= rps || fd->multi_seq_per_slice != 1 || E->slices.empty()) {
            if (c->curr_ref == -2) c->curr_ref = tid;
            if (!E->slices.empty()) c->curr_slice++;
            // The container ends when its slices are used up, or when the reference changes and it
            // may not hold several.
            if (c->curr_slice >= c->max_slice || (tid != c->curr_ref && !c->multi_seq && !multi)) {
                if (fd->verbose) fprintf(stderr, "Flush container %d/%d..%d\n", c->curr_ref, E->first_base, E->last_base);
                // The flush takes fd->ctr away, so c and E point to a container that is no longer
                // the open one and must be set again before further use.
                if (cram_flush_container(fd) < 0) return -1;
                fd->ctr = new_container(fd);
                if (!fd->ctr) return -1;
                c = fd->ctr.get();
                E = enc_of(c);
                c->curr_ref = tid;
            }
            E->slices.emplace_back();
            enc_slice& S = E->slices.back();
            // Index into recs of the slice's first record. The slice ends where the next one's
            // first record lies, so no end is stored.
            S.first = c->curr_rec;
            cram_slice_ptr sl = cram_slice_create(MAPPED_SLICE, rps);
            if (!sl) {
                fd->ctr.reset();
                return -1;
            }
            c->slices.push_back(std::move(sl));
            c->slice = c->slices.back().get();
            E->slice_records = 0;
        }
        if (multi) {
            // Stored in the file, so the choice made by the automatic mode holds for the later
            // containers too. Position order is given up, since positions restart with each
            // reference.
            fd->multi_seq_per_slice = 1;
            c->pos_sorted = 0;
            c->multi_seq = 1;
        }
        // Length of the run that just ended. n and start_records were read before any new slice or
        // container reset the counters, which is why they are held in locals.
        fd->last_slice_records = n - start_records;
        E->slice_start_records = E->slice_records;
        c->curr_ref = tid;
    }
    fd->record_counter++;
    if (copy_record(E, b) < 0) {
        fd->ctr.reset();
        return -1;
    }
    E->slice_records++;
    c->curr_rec++;
    return 0;
}

// Loads the reference text under the run of records that starts at recs[first] and shares its
// reference. Without reload an existing window is kept. A result of 0 does not promise a window:
// without a reference, E->ref stays null and the walk stores bases literally. It needs the record
// copies, so it is of use only until they are cleared.
int cram_container_fetch_ref(cram_file* fd, cram_container* c, int first, int reload) {
    cram_enc_state* E = enc_of(c);
    if (E->ref && !reload) return 0;
    release_window(fd, E);
    if (first < 0 || (size_t)first >= E->recs.size()) return 0;
    const int32_t t = E->recs[(size_t)first]->core.refID;
    E->ref_id = t;
    int64_t start = INT32_MAX, end = INT32_MIN;
    if (t >= 0) {
        // The run stops at the first record of another reference, so a container with several
        // references fetches one window per run. Positions are 0-based in BAM: a record at pos 99
        // makes the window start at 100.
        for (size_t i = (size_t)first; i < E->recs.size() && E->recs[i]->core.refID == t; ++i) {
            const bam1_t* r = E->recs[i];
            start = std::min<int64_t>(start, (int64_t)r->core.pos + 1);
            end = std::max<int64_t>(end, bam1_record_end(r));
        }
    }
    E->ref_start = start;
    E->ref_end = end;
    if (t >= 0 && (size_t)t < fd->ref_table.entries.size()) {
        // Records may reach past the end of the reference. The window is cut there, and the walk
        // stores the bases beyond it one by one.
        int64_t len = fd->ref_table.entries[(size_t)t].length;
        if (len > 0) E->ref_end = std::min<int64_t>(end, len);
    }
    if (fd->no_ref || t < 0) return 0;
    // This also catches a first record that starts beyond the reference's end, where the cut above
    // moved the end below the start.
    if (E->ref_end < E->ref_start) return 0;  // nothing of the reference is touched
    char* r = cram_ref_fetch(fd, nullptr, t, (int)E->ref_start, (int)E->ref_end, 0);
    if (!r) return -1;
    E->ref = r;
    E->ref_provider = true;
    return 0;
}

namespace {

// Counts a value for the codec choice in make_codecs. What encode_records later writes should have
// been counted here with the same value, or the chosen codec may have no code for it.
inline void put(cram_enc_state* E, int ds, int32_t v) { cram_stats_put(&E->stats[ds], v); }

const char kSeqLetters[] = "=ACMGRSVTWYHKDBN";

// The targets of one read's features while its CIGAR is walked, and the position of the last
// feature. qual is null for a read without bases, whose feature qualities then become 0xff.
struct ReadWalk {
    cram_file* fd;
    cram_container* c;
    cram_enc_state* E;
    enc_slice* S;
    cram_slice* sl;
    cram_record* cr;
    const uint8_t* qual;
    int32_t last_feature_pos = 0;

    // Appends a feature and counts its position as the distance from the previous one; the read's
    // first feature counts its full position. Positions 5 and 9 give 5 and 4, just as
    // encode_records writes them. Callers must therefore add features in rising position order.
    int add(int32_t pos, int32_t code, int32_t a, int32_t b) {
        cram_feature f;
        f.pos = pos;
        f.code = code;
        f.a = a;
        f.b = b;
        if (cr->feature_count == 0) {
            cr->feature_offset = (int32_t)S->features.size();
            put(E, DS_FP, pos);
        } else {
            put(E, DS_FP, pos - last_feature_pos);
        }
        last_feature_pos = pos;
        put(E, DS_FC, code);
        cr->feature_count++;
        S->features.push_back(f);
        return 0;
    }
    // Stores the base's quality straight into the slice's quality block. The read's full quality
    // array follows only after the walk, so feature qualities come first in the stream, the order
    // in which a CRAM reader asks for them.
    int add_qual(int32_t pos, int32_t code, int32_t a, int spos) {
        uint8_t q = qual ? qual[spos] : 0xff;
        if (cram_block_append(sl->qual_blk.get(), &q, 1) < 0) return -1;
        put(E, DS_QS, q);
        return add(pos, code, a, q);
    }
};

void append_count(std::string& md, int64_t n) {
    char buf[24];
    int k = snprintf(buf, sizeof buf, "%lld", (long long)n);
    md.append(buf, (size_t)k);
}

int fail_length(cram_file* fd) {
    fprintf(stderr, "CIGAR and query sequence are of different length\n");
    fd->error_flags |= CRAM_ERR_IO;
    return -1;
}

// Key of a dictionary line's tag and its value size; -1 for a type that has
// no encoding.
int tag_value_size(const uint8_t* p, const uint8_t* end, size_t* size) {
    // The caller has made sure of the three bytes of name and type. Nothing of the value is
    // certain yet, so the cases below look at it only after checking it against end.
    const uint8_t type = p[2];
    const uint8_t* v = p + 3;
    switch (type) {
    case 'A': case 'C': case 'c': *size = 1; break;
    case 'S': case 's': *size = 2; break;
    case 'I': case 'i': case 'f': *size = 4; break;
    case 'd': *size = 8; break;
    case 'Z': case 'H': {
        // The size includes the closing NUL, so "ab" gives 3. Text without a NUL before the end of
        // the record is refused.
        const void* z = v < end ? memchr(v, 0, (size_t)(end - v)) : nullptr;
        if (!z) return -1;
        *size = (size_t)(static_cast<const uint8_t*>(z) - v) + 1;
        break;
    }
    case 'B': {
        // A B array starts with one byte of sub-type and a 4-byte count. Three values of type s
        // make 5 + 3 * 2 = 11 bytes.
        if (end - v < 5) return -1;
        uint32_t count = cram_le32(v + 1);
        size_t e = 0;
        switch (v[0]) {
        case 'c': case 'C': e = 1; break;
        case 's': case 'S': e = 2; break;
        case 'i': case 'I': case 'f': e = 4; break;
        default:
            fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", v[0]);
            return -1;
        }
        *size = 5 + (size_t)count * e;
        break;
    }
    default: fprintf(stderr, "Unknown aux type '%c'\n", type); return -1;
    }
    // One bounds check for the sizes found above. Without it a short record would let the caller
    // copy bytes past its end.
    return (int64_t)(end - v) >= (int64_t)*size ? 0 : -1;
}

int32_t aux_int(const uint8_t* p) {
    const uint8_t* v = p + 3;
    switch (p[2]) {
    case 'c': return (int8_t)v[0];
    case 'C': return v[0];
    case 's': return (int16_t)(v[0] | v[1] << 8);
    case 'S': return (uint16_t)(v[0] | v[1] << 8);
    case 'i': case 'I': return (int32_t)cram_le32(v);
    default: return 0;
    }
}

// Makes the encoder for one tag and type. The tag's key is also the content id of its block, so
// each pair gets a block of its own.
cram_codec_ptr tag_codec(cram_file* fd, int32_t key, uint8_t type) {
    cram_encoder_params ext, p;
    ext.content_id = key;
    switch (type) {
    case 'A': case 'C': case 'c': case 'S': case 's': case 'I': case 'i': case 'f': {
        cram_stats one;
        // A type of fixed size has one possible length. A Huffman code with a single symbol takes
        // no bits, so the length costs nothing per record and only the value bytes are stored. The
        // counts are a local object, so the codec has to be finished with them when the call
        // returns.
        cram_stats_put(&one, type == 'S' || type == 's' ? 2 : (type == 'A' || type == 'C' || type == 'c') ? 1 : 4);
        p.len_id = E_HUFFMAN;
        p.len_stats = &one;
        p.val_id = E_EXTERNAL;
        p.val_params = &ext;
        return cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, fd->version);
    }
    case 'B':
        // Arrays vary in length, so each length is stored too, in the same block just ahead of its
        // bytes.
        p.len_id = E_EXTERNAL;
        p.len_params = &ext;
        p.val_id = E_EXTERNAL;
        p.val_params = &ext;
        return cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, fd->version);
    case 'Z': case 'H':
        // A tab separates fields in SAM text and so cannot occur in such a value, which makes it
        // usable as the end mark.
        p.stop = '\t';
        p.content_id = key;
        return cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, fd->version);
    default: fprintf(stderr, "Unsupported SAM aux type '%c'\n", type); return nullptr;
    }
}

// Points a codec and its nested length and value codecs at one block. Passing null detaches them,
// which is done before a block is moved away.
void set_codec_out(cram_codec* cd, cram_block* b) {
    if (!cd) return;
    cd->out = b;
    if (cd->len_codec) set_codec_out(cd->len_codec.get(), b);
    if (cd->val_codec) set_codec_out(cd->val_codec.get(), b);
}

// Stores the record's tags; *rg gets its RG value (or null). 0, or -1 for a
// tag that cannot be encoded.
int encode_tags(cram_file* fd, const bam1_t* b, cram_enc_state* E, cram_record* cr, bool keep_nm,
                bool keep_md, int64_t edits, const std::string* md, const char** rg) {
    *rg = nullptr;
    cram_block* td = E->td.get();
    // Remembered so that the entries written below can be taken back if the dictionary already has
    // this line.
    const size_t line_start = td->byte;
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    // MD and NM may be left out only when a reader can rebuild them: the read is mapped, has
    // bases, and is stored against a reference.
    const bool can_drop = cr->len > 0 && !(cr->cram_flags & 8) && !fd->no_ref && !(cr->bam_flags & 4);
    while (p + 3 <= end && p[0]) {
        size_t size = 0;
        if (tag_value_size(p, end, &size) < 0) return -1;
        const uint8_t type = p[2];
        const uint8_t* v = p + 3;
        const uint8_t* next = v + size;
        // RG is not stored as a tag. The caller turns it into a header index in the RG series.
        if (p[0] == 'R' && p[1] == 'G' && type == 'Z') {
            *rg = reinterpret_cast<const char*>(v);
            p = next;
            continue;
        }
        // Dropped only when the text rebuilt from the reference matches, ignoring case. A
        // differing value is stored as it came, so that it survives the round trip.
        if (p[0] == 'M' && p[1] == 'D' && type == 'Z' && can_drop && !keep_md && md &&
            strcasecmp(md->c_str(), reinterpret_cast<const char*>(v)) == 0) {
            p = next;
            continue;
        }
        // NM is dropped when it equals the mismatches plus inserted and deleted bases counted in
        // the walk.
        if (p[0] == 'N' && p[1] == 'M' && can_drop && !keep_nm && edits == aux_int(p)) {
            if (!strchr("AcCsSiIf", type)) {
                fprintf(stderr, "Unhandled type code for NM tag\n");
                return -1;
            }
            p = next;
            continue;
        }
        if (type == 'd' || !strchr("ACcSsIifBZH", type)) {
            fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
            return -1;
        }
        if (cram_block_append(td, p, 3) < 0) return -1;
        // Name and type in 24 bits: NM of type C is 0x4E4D43, or 5131587. The same tag with
        // another integer type has another key, and so its own codec and block.
        const int32_t key = (int32_t)p[0] << 16 | (int32_t)p[1] << 8 | type;
        auto it = E->tag_index.find(key);
        int32_t ti;
        if (it == E->tag_index.end()) {
            tag_enc t;
            t.key = key;
            t.codec = tag_codec(fd, key, type);
            if (!t.codec) return -1;
            ti = (int32_t)E->tags.size();
            E->tags.push_back(std::move(t));
            E->tag_index.emplace(key, ti);
        } else {
            ti = it->second;
        }
        tag_enc& t = E->tags[(size_t)ti];
        // First use of this tag in the current slice. The codec may be left over from an earlier
        // slice, so it is bound to the new block before anything is written.
        if (!t.block) {
            t.block = cram_block_create(EXTERNAL, key);
            set_codec_out(t.codec.get(), t.block.get());
        }
        // Z and H carry their NUL; the codec adds the stop byte.
        if (cram_encode_array(t.codec.get(), v, (int)size) < 0) return -1;
        p = next;
    }
    // The NUL closes the line, also for a record without stored tags, whose line is then just the
    // NUL.
    if (cram_block_append(td, "", 1) < 0) return -1;
    E->line_key.assign(reinterpret_cast<const char*>(td->data.data() + line_start), td->byte - line_start);
    auto it = E->td_lines.find(E->line_key);
    if (it == E->td_lines.end()) {
        int32_t idx = (int32_t)E->td_lines.size();
        E->td_lines.emplace(E->line_key, idx);
        cr->tag_line = idx;
    } else {
        cr->tag_line = it->second;
        // The line is known, so the bytes just written are dropped by moving the end back. The
        // dictionary thus holds each combination of tags once, in order of first appearance, which
        // is also the numbering of td_lines.
        td->byte = line_start;
    }
    put(E, DS_TL, cr->tag_line);
    return 0;
}

// Template maps: indexes + 1 of the latest record of each name.
int32_t* tmpl_slot(std::vector<int32_t>& table, const enc_slice& S, const cram_slice* sl, const char* name,
                   int32_t len) {
    // FNV-1a hash with linear probing. The mask needs a table size that is a power of two, and the
    // search ends only at a match or an empty entry, so the table must not fill up. The returned
    // pointer is lost when the table grows.
    uint32_t h = 2166136261u;
    for (int32_t i = 0; i < len; ++i) h = (h ^ (uint8_t)name[i]) * 16777619u;
    const size_t mask = table.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        int32_t v = table[i];
        if (v == 0) return &table[i];
        const cram_record& o = S.crecs[(size_t)(v - 1)];
        if (o.name_len == len && memcmp(sl->name_blk->data.data() + o.name_offset, name, (size_t)len) == 0)
            return &table[i];
    }
}

// Walks one record: fills its cram_record, appends names, bases, qualities, features and tags to
// the slice, and counts the values to be written. Nothing is encoded except tags, whose codecs do
// not depend on the counts. A mistake in the counts therefore shows up only later, in
// encode_records.
int process_one_read(cram_file* fd, cram_container* c, cram_enc_state* E, enc_slice* S, cram_slice* sl, int rnum,
                     const bam1_t* b) {
    S->crecs.emplace_back();
    cram_record* cr = &S->crecs.back();
    cr->bam_flags = b->core.flag;
    cr->len = b->core.l_seq;
    put(E, DS_RL, cr->len);
    const bool has_md = bam1_aux_find(b, "MD") != nullptr;
    std::string* md = has_md && E->ref ? &E->md : nullptr;
    if (md) md->clear();
    cr->ref_id = b->core.refID;
    put(E, DS_RI, cr->ref_id);
    // A read without a CIGAR has no alignment to describe, so it is stored as unmapped. b keeps
    // its own flag, which is what the range check at the end uses.
    if (b->core.n_cigar_op == 0) cr->bam_flags |= BAM_FUNMAP;
    put(E, DS_BF, (int32_t)fd->sam_to_bf_flags[cr->bam_flags & 0xfff]);
    // Bits of the CRAM flags: 1 says that the qualities are stored as a full array, 2 that mate
    // data is written out, 4 that the mate follows in the slice, 8 that the bases are unknown.
    cr->cram_flags = 1;
    if (cr->len <= 0) cr->cram_flags |= 8;
    c->num_bases += cr->len > 0 ? cr->len : 0;
    cr->align_start = b->core.pos + 1;
    if (c->pos_sorted) {
        // One step backwards switches the whole container to absolute positions, including records
        // already walked. That is possible because nothing of AP has been encoded yet. In order,
        // starts of 100, 100 and 107 count as 0, 0 and 7.
        if (cr->align_start < S->last_apos) {
            c->pos_sorted = 0;
        } else {
            put(E, DS_AP, cr->align_start - S->last_apos);
            S->last_apos = cr->align_start;
        }
    }
    E->max_apos = std::max(E->max_apos, cr->align_start);
    // An offset, not a pointer, because the block's memory may move as later names are appended.
    cr->name_offset = (int32_t)sl->name_blk->byte;
    cr->name_len = b->core.l_read_name;
    put(E, DS_RN, cr->name_len);
    // name_len includes the NUL, so the text is one byte shorter. The NUL appended here is also
    // the stop byte of the RN codec, whose block this becomes.
    if (cram_block_append(sl->name_blk.get(), bam1_qname(b), (size_t)std::max(0, cr->name_len - 1)) < 0 ||
        cram_block_append(sl->name_blk.get(), "", 1) < 0)
        return -1;
    cr->seq_offset = (int32_t)sl->seqs_blk->byte;
    cr->qual_offset = (int32_t)sl->qual_blk->byte;
    const int32_t len = std::max(0, cr->len);
    const bool has_seq = len > 0;
    // Reserving first lets the loop below write through a plain pointer; the end of the block is
    // moved on afterwards.
    if (cram_block_reserve(sl->seqs_blk.get(), (size_t)len + 1) < 0) return -1;
    char* seq = reinterpret_cast<char*>(sl->seqs_blk->data.data() + sl->seqs_blk->byte);
    const uint8_t* packed = bam1_seq(b);
    for (int32_t i = 0; i < len; ++i) seq[i] = kSeqLetters[bam1_seqi(packed, i)];
    sl->seqs_blk->byte += (size_t)len;
    const uint8_t* qual = bam1_qual(b);

    ReadWalk w{fd, c, E, S, sl, cr, has_seq ? qual : nullptr};
    // spos counts bases of the read and apos is the 0-based reference position. anchor is the
    // reference position just after the last MD event, so apos - anchor is the length of the
    // matching stretch. edits rebuilds NM.
    int64_t spos = 0, apos = cr->align_start - 1, edits = 0, anchor = cr->align_start - 1;
    bool keep_md = fd->store_md != 0, keep_nm = fd->store_nm != 0;
    if (cr->bam_flags & BAM_FUNMAP) {
        cr->cigar_offset = (int32_t)S->cigar.size();
        cr->cigar_count = 0;
        cr->feature_count = 0;
        cr->align_end = cr->align_start;
        // An unmapped read has no features; encode_records writes its bases directly through the
        // BA codec, so they are counted here.
        for (int32_t i = 0; i < len; ++i) put(E, DS_BA, (uint8_t)seq[i]);
        spos = 0;
    } else {
        const uint32_t* cig = bam1_cigar(b);
        cr->cigar_offset = (int32_t)S->cigar.size();
        cr->cigar_count = b->core.n_cigar_op;
        S->cigar.insert(S->cigar.end(), cig, cig + b->core.n_cigar_op);
        const int64_t ref_end = E->ref_end;
        // Turns a reference position into an index of the window. With ref_start 90 it is 89, so
        // position 99 is read from E->ref[10].
        const int64_t win0 = E->ref_start - 1;  // 0-based position of the window's first base
        for (uint32_t k = 0; k < b->core.n_cigar_op; ++k) {
            const int op = (int)(cig[k] & 0xf);
            const int64_t L = cig[k] >> 4;
            switch (op) {
            case 0: case 7: case 8:
                if (fd->no_ref || !E->ref) {
                    if (has_seq && fd->no_ref) {
                        if (spos + L > len) return fail_length(fd);
                        // Without a reference the whole stretch is one feature. It holds an offset
                        // into the slice's bases and a length, so those bases must stay in place
                        // until encode_records has copied them.
                        w.add((int32_t)spos + 1, 'b', cr->seq_offset + (int32_t)spos, (int32_t)L);
                    } else if (has_seq) {
                        // No reference text for a mapped read: every base as itself.
                        if (spos + L > len) return fail_length(fd);
                        for (int64_t l = 0; l < L; ++l) {
                            put(E, DS_BA, (uint8_t)seq[spos + l]);
                            if (w.add_qual((int32_t)(spos + l) + 1, 'B', (uint8_t)seq[spos + l], (int)(spos + l)) < 0)
                                return -1;
                        }
                        keep_md = keep_nm = true;
                    } else {
                        keep_md = keep_nm = true;
                    }
                    spos += L;
                    apos += L;
                    break;
                }
                if (!has_seq) {
                    spos += L;
                    apos += L;
                    keep_md = keep_nm = true;
                    break;
                }
                {
                    // Only the part inside the window can be compared. With 100 bases at position
                    // 950 and a reference of 1000, e is 50, and the other 50 are stored below as
                    // single bases.
                    int64_t e = std::max<int64_t>(0, std::min<int64_t>(L, ref_end - apos));
                    if (spos + e > len) return fail_length(fd);
                    for (int64_t l = 0; l < e; ++l) {
                        const uint8_t r = (uint8_t)E->ref[apos + l - win0];
                        const uint8_t q = (uint8_t)seq[spos + l];
                        // N against N makes no feature and no edit here, while the tags may have
                        // been made by another rule, so MD and NM are kept as they came.
                        if (r == 'N' && q == 'N') {
                            keep_md = keep_nm = true;
                            continue;
                        }
                        if (r == q) continue;
                        if (md) {
                            // MD gets the length of the matching stretch, then the reference base.
                            // Two neighbouring mismatches give a 0 between their letters, as the
                            // format wants a number there.
                            append_count(*md, apos + l - anchor);
                            md->push_back((char)r);
                            anchor = apos + l + 1;
                        }
                        edits++;
                        const bool q_acgt = fd->base_code_acgtn[q] < 4;
                        const bool r_acgt = fd->base_code_acgtn[r] < 4;
                        // A substitution code can express a read base of A, C, G or T, and N
                        // against one of these four. Other pairs, such as an ambiguity letter in
                        // the read, are stored as the base itself.
                        if (q_acgt || (q == 'N' && r_acgt)) {
                            // The low five bits of a letter are its place in the alphabet,
                            // whatever its case: A gives 1 and T gives 20.
                            int32_t code = fd->sub_matrix[r & 31][q & 31];
                            put(E, DS_BS, code);
                            w.add((int32_t)(spos + l) + 1, 'X', code, 0);
                        } else {
                            put(E, DS_BA, q);
                            if (w.add_qual((int32_t)(spos + l) + 1, 'B', q, (int)(spos + l)) < 0) return -1;
                        }
                    }
                    spos += e;
                    apos += e;
                    if (e < L) {
                        int64_t rest = L - e;
                        for (int64_t l = 0; l < rest && spos + l < len; ++l) {
                            const uint8_t q = (uint8_t)seq[spos + l];
                            put(E, DS_BA, q);
                            if (w.add_qual((int32_t)(spos + l) + 1, 'B', q, (int)(spos + l)) < 0) return -1;
                        }
                        // The rebuilt MD does not cover the bases beyond the window, so both tags
                        // have to be stored.
                        keep_md = keep_nm = true;
                        spos += rest;
                        apos += rest;
                    }
                }
                break;
            case 1:  // I
                if (has_seq && spos + L > len) return fail_length(fd);
                // A single inserted base travels in the feature itself, through the BA series.
                // Longer insertions go to the slice's own block.
                if (L == 1) {
                    uint8_t base = has_seq ? (uint8_t)seq[spos] : 'N';
                    put(E, DS_BA, base);
                    w.add((int32_t)spos + 1, 'i', base, 0);
                } else {
                    const int32_t off = (int32_t)sl->base_blk->byte;
                    if (has_seq) {
                        if (cram_block_append(sl->base_blk.get(), seq + spos, (size_t)L) < 0) return -1;
                    } else {
                        for (int64_t l = 0; l < L; ++l)
                            if (cram_block_append(sl->base_blk.get(), "N", 1) < 0) return -1;
                    }
                    // This block is taken over as the IN series without another pass, so the NUL
                    // that its codec uses as a stop byte is written here. Its strings must stay in
                    // the order of the features.
                    if (cram_block_append(sl->base_blk.get(), "", 1) < 0) return -1;
                    w.add((int32_t)spos + 1, 'I', (int32_t)L, off);
                }
                edits += L;
                if (fd->no_ref && has_seq)
                    for (int64_t l = 0; l < L; ++l)
                        if (w.add_qual((int32_t)(spos + l) + 1, 'Q', 0, (int)(spos + l)) < 0) return -1;
                spos += L;
                break;
            case 2:  // D
                if (md) {
                    append_count(*md, apos - anchor);
                    // MD names the deleted reference bases. Only those inside the window are
                    // known, so the text ends there and may differ from the record's MD, which is
                    // then kept.
                    if (apos < ref_end) {
                        md->push_back('^');
                        int64_t m = std::min<int64_t>(L, ref_end - apos);
                        md->append(E->ref + (apos - win0), (size_t)m);
                    }
                    anchor = apos + L;
                }
                put(E, DS_DL, (int32_t)L);
                w.add((int32_t)spos + 1, 'D', (int32_t)L, 0);
                edits += L;
                apos += L;
                break;
            case 3:
                put(E, DS_RS, (int32_t)L);
                w.add((int32_t)spos + 1, 'N', (int32_t)L, 0);
                apos += L;
                break;
            case 4: {  // S
                if (has_seq && spos + L > len) return fail_length(fd);
                // Soft-clipped bases work like long insertions: they go to a block of their own,
                // closed by a NUL, which becomes the SC series as it stands.
                const int32_t off = (int32_t)sl->soft_blk->byte;
                if (has_seq) {
                    if (cram_block_append(sl->soft_blk.get(), seq + spos, (size_t)L) < 0) return -1;
                } else {
                    for (int64_t l = 0; l < L; ++l)
                        if (cram_block_append(sl->soft_blk.get(), "N", 1) < 0) return -1;
                }
                if (cram_block_append(sl->soft_blk.get(), "", 1) < 0) return -1;
                w.add((int32_t)spos + 1, 'S', (int32_t)L, off);
                spos += L;
                break;
            }
            case 5:
                put(E, DS_HC, (int32_t)L);
                w.add((int32_t)spos + 1, 'H', (int32_t)L, 0);
                break;
            case 6:
                put(E, DS_PD, (int32_t)L);
                w.add((int32_t)spos + 1, 'P', (int32_t)L, 0);
                break;
            default: break;
            }
        }
        // The CIGAR must use up exactly the bases of the read; a shortfall is refused just like
        // the overruns above.
        if (has_seq && spos != len) return fail_length(fd);
        // A window that was never computed (no reference id) does not clip.
        const int64_t clip = E->ref_end >= E->ref_start ? ref_end : INT64_MAX;
        // After the walk apos equals the 1-based last position: a read at pos 99 with 50 matches
        // has align_start 100 and ends at 149. The end is cut to the window but does not fall
        // below the start.
        cr->align_end = (int32_t)std::max<int64_t>(cr->align_start, std::min<int64_t>(apos, clip));
        put(E, DS_FN, cr->feature_count);
        // The closing count is written even when it is 0, as MD ends in a number.
        if (md) append_count(*md, apos - anchor);
    }

    const char* rg = nullptr;
    if (encode_tags(fd, b, E, cr, keep_nm, keep_md, edits, md, &rg) < 0) return -1;
    cr->read_group = -1;
    if (rg) {
        if (E->last_rg != rg) {
            sam_header_rg* g = fd->header ? sam_header_find_rg(fd->header.get(), rg) : nullptr;
            E->last_rg = rg;
            E->last_rg_index = g ? (int32_t)(g - fd->header->rg.data()) : -1;
        }
        cr->read_group = E->last_rg_index;
    }
    put(E, DS_RG, cr->read_group);

    if (!has_seq) {
        // A read without bases takes its length from the CIGAR and gets that many 0xff qualities,
        // so the quality block stays in step with the record lengths.
        cr->len = (int32_t)spos;
        for (int64_t i = 0; i < spos; ++i)
            if (cram_block_append(sl->qual_blk.get(), "\xff", 1) < 0) return -1;
    } else if (cram_block_append(sl->qual_blk.get(), qual, (size_t)len) < 0) {
        return -1;
    }
    sl->qual_len.push_back((uint32_t)std::max(0, cr->len));
    sl->qual_flags.push_back((uint32_t)cr->bam_flags);
    // Counted once more because the length may have changed just above, and this is the value that
    // encode_records writes.
    put(E, DS_RL, cr->len);

    // Template linking within the slice.
    bool attached = false;
    if (cr->bam_flags & BAM_FPAIRED) {
        // Secondary records have a map of their own, so they are not paired with the primary
        // records of the same name.
        auto& table = S->tmpl[(cr->bam_flags & BAM_FSECONDARY) ? 1 : 0];
        if (table.empty()) table.assign(2048, 0);
        // Keeps the table at most about half full. The first growth, from 2048 to 4096, comes at
        // record index 1024, where 1025 * 2 passes 2048. The entries must be placed anew because
        // the mask changes.
        if ((size_t)(rnum + 1) * 2 > table.size()) {
            // Grow and re-enter the latest record of every name.
            std::vector<int32_t> old;
            old.swap(table);
            table.assign(old.size() * 2, 0);
            for (int32_t v : old)
                if (v) {
                    const cram_record& o = S->crecs[(size_t)(v - 1)];
                    *tmpl_slot(table, *S, sl, reinterpret_cast<const char*>(sl->name_blk->data.data() + o.name_offset),
                               o.name_len) = v;
                }
        }
        const char* name = reinterpret_cast<const char*>(sl->name_blk->data.data() + cr->name_offset);
        int32_t* slot = tmpl_slot(table, *S, sl, name, cr->name_len);
        if (*slot) {
            cram_record* p = &S->crecs[(size_t)(*slot - 1)];
            // The template length that a reader would compute, positive for the leftmost record.
            // Records at 100-149 and 200-249 span 150, so the earlier needs +150 and the later
            // -150. At equal starts the first read of the pair takes the plus sign.
            const int64_t left = std::min(cr->align_start, p->align_start);
            const int64_t right = std::max(cr->align_end, p->align_end);
            const int64_t span = right - left + 1;
            const int sign = (cr->align_start < p->align_start ||
                              (cr->align_start == p->align_start && (cr->bam_flags & BAM_FREAD1)))
                                 ? 1
                                 : -1;
            // The records are linked only if each one's mate data follows from the other, because
            // a link replaces that data in the file. If one value differs, both keep theirs
            // written out, and the map still points to the earlier record.
            const bool ok = b->core.tlen == sign * span && p->template_len == -sign * span &&
                            std::max(b->core.next_pos + 1, 0) == p->align_start && p->mate_pos == cr->align_start &&
                            !!(cr->bam_flags & BAM_FMUNMAP) == !!(p->bam_flags & BAM_FUNMAP) &&
                            !!(cr->bam_flags & BAM_FMREVERSE) == !!(p->bam_flags & BAM_FREVERSE) &&
                            !!(p->bam_flags & BAM_FMUNMAP) == !!(p->mate_flags & 2) &&
                            !!(p->bam_flags & BAM_FMREVERSE) == !!(p->mate_flags & 1) &&
                            !(cr->bam_flags & BAM_FSUPPLEMENTARY) && !(p->bam_flags & BAM_FSUPPLEMENTARY);
            if (ok) {
                attached = true;
                cr->mate_pos = p->align_start;
                cr->template_len = b->core.tlen;
                cr->mate_flags = ((p->bam_flags & BAM_FMUNMAP) ? 2 : 0) | ((p->bam_flags & BAM_FMREVERSE) ? 1 : 0);
                // The earlier record was counted as having its own mate data. It will not be
                // written now, so its values are taken out of the counts, and its flags are
                // counted anew with bit 4 in place of bit 2.
                cram_stats_del(&E->stats[DS_NP], p->mate_pos);
                cram_stats_del(&E->stats[DS_MF], p->mate_flags);
                cram_stats_del(&E->stats[DS_TS], p->template_len);
                cram_stats_del(&E->stats[DS_NS], p->mate_ref_id);
                cr->cram_flags &= ~2;
                put(E, DS_CF, cr->cram_flags);
                cram_stats_del(&E->stats[DS_CF], p->cram_flags);
                p->cram_flags = (p->cram_flags & ~2) | 4;
                put(E, DS_CF, p->cram_flags);
                // The number of records between the two, since the map holds an index plus one.
                // With the earlier record at 3 and this one at 7, it is 7 - 4 = 3.
                p->mate_line = rnum - *slot;
                put(E, DS_NF, p->mate_line);
                *slot = rnum + 1;
            }
        } else {
            *slot = rnum + 1;
        }
    }
    cr->mate_ref_id = b->core.next_refID;
    if (!attached) {
        // Without a link the mate data is written in full, and bit 2 tells the reader to expect
        // it. Since a later record of the same name may still link to this one, the values are
        // also kept in the record for that comparison.
        cr->mate_flags = ((cr->bam_flags & BAM_FMUNMAP) ? 2 : 0) | ((cr->bam_flags & BAM_FMREVERSE) ? 1 : 0);
        put(E, DS_MF, cr->mate_flags);
        // 1-based like align_start, with 0 for a mate without a position.
        cr->mate_pos = std::max(b->core.next_pos, -1) + 1;
        put(E, DS_NP, cr->mate_pos);
        cr->template_len = b->core.tlen;
        put(E, DS_TS, cr->template_len);
        cr->cram_flags |= 2;
        put(E, DS_CF, cr->cram_flags);
        put(E, DS_NS, cr->mate_ref_id);
    }
    cr->map_qual = b->core.mapq;
    put(E, DS_MQ, cr->map_qual);
    // Uses the record's own flag, not the adjusted one, so a read marked mapped but lacking a
    // CIGAR still widens the range.
    if (!(b->core.flag & BAM_FUNMAP)) {
        E->first_base = std::min(E->first_base, cr->align_start);
        E->last_base = std::max(E->last_base, cr->align_end);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- blocks

namespace {

// Weight of each internal method's size, indexed by method number. A figure above 1 means that the
// method has to save more bytes to win.
const double kMethodCost[32] = {1.00, 1.04, 1.07, 1.08, 1.00, 1.00, 1.04, 1.05, 1.05, 1.00, 1.00,
                                1.01, 1.01, 1.05, 1.05, 1.05, 1.01, 1.01, 1.00, 1.03, 1.00, 1.01,
                                1.00, 1.01, 1.07, 1.04, 1.04, 1.04, 1.03, 1.04, 1.04, 1.04};

// One compression of the block's bytes with internal method m.
int try_method(cram_file* fd, const cram_slice* s, const cram_block* b, int m, int level, std::vector<uint8_t>& out) {
    const int lvl = m == CRAM_GZIP_1 ? 1 : level;
    return cram_method_compress(s, b->data.data(), b->byte, out, m, lvl, cram_method_strategy(m, fd->major()));
}

// The block keeps its byte count of uncompressed data, while data and comp_size now describe the
// compressed bytes. Internal numbers distinguish variants of a method, so the number is converted
// to the one stored in files.
void adopt_result(cram_block* b, std::vector<uint8_t>& best, int m) {
    b->data.swap(best);
    b->comp_size = (int32_t)b->data.size();
    b->method = cram_method_standard(m);
}

// Ends a trial phase: weighs the sizes by the level's cost, picks the
// winner, and prunes methods that keep losing.
void end_trial_phase(cram_file* fd, cram_method_trials* t, uint32_t set) {
    const int L = fd->level;
    for (int m = 0; m < 32; ++m) {
        const double c = kMethodCost[m];
        // Low levels stretch the weight and high levels shrink it. A weight of 1.07 becomes 1.28
        // at level 1, stays 1.07 at level 3, is 1.035 at level 5 and about 1.023 at level 7, and
        // has no effect above that.
        double f = L <= 1 ? 1 + 4 * (c - 1) : L <= 3 ? c : L <= 6 ? 1 + (c - 1) / 2 : L == 7 ? 1 + (c - 1) / 3 : 1;
        t->sizes[m] = (int32_t)std::min<double>(INT32_MAX, t->sizes[m] * f);
    }
    t->sizes[9] = t->sizes[10] = INT32_MAX;
    int winner = 0;
    int32_t best = INT32_MAX;
    for (int m = 0; m < 32; ++m)
        if ((set & (1u << m)) && t->sizes[m] && t->sizes[m] < best) {
            best = t->sizes[m];
            winner = m;
        }
    if (winner == t->method) {
        // A winner that repeats earns a longer rest before the next trials. From the usual 50
        // blocks the rest stays 50 at first, becomes 75 at a consistency of 2, and is capped at
        // 100 from 4 on. A new winner resets the run.
        t->next_trial = (int32_t)(t->next_trial * std::min(2.0, 1 + t->consistency / 4.0));
        t->consistency++;
    } else {
        t->consistency = 0;
    }
    t->method = winner;
    t->strategy = cram_method_strategy(winner, fd->major());
    const int k = L >= 7 ? 2 : 1;
    t->fails[winner] = 0;
    t->excess[winner] = 0;
    for (int m = 0; m < 32; ++m) {
        if (m == winner || !(set & (1u << m)) || t->sizes[m] <= best) continue;
        t->fails[m]++;
        // A loser is dropped after repeated and clear defeats, twice as patiently from level 7 on.
        // At level 5, a method that is 15 percent larger each time collects 0.15 in its fourth
        // lost phase and 0.30 in its fifth, and is then removed. A win clears both tallies.
        if (t->fails[m] >= 4 * k) {
            t->excess[m] += (double)t->sizes[m] / best - 1;
            if (t->excess[m] >= 0.2 * k) set &= ~(1u << m);
        }
        // These variants are removed at their first lost phase, without the patience given to the
        // others.
        if (m == CRAM_FQZ || m == CRAM_FQZ_B || m == CRAM_FQZ_C || m == CRAM_FQZ_D) set &= ~(1u << m);
    }
    t->set = set;
}

}  // namespace

// Compresses a block with the best of the given methods, or with the one learnt in t while its
// trials rest. If nothing gets smaller the block stays raw. The compressing paths seal the block
// last, after data, sizes and method are final. t may be null, in which case all the methods are
// tried.
int cram_block_compress(cram_file* fd, const cram_slice* s, cram_block* b, cram_method_trials* t, uint32_t methods,
                        int level) {
    b->uncomp_size = (int32_t)b->byte;
    b->comp_size = b->uncomp_size;
    b->method = CRAM_RAW;
    const int32_t n = (int32_t)b->byte;
    if (n == 0 || !methods || level == 0) {
        cram_block_seal(fd, b);
        return 0;
    }
    std::vector<uint8_t> best, out;
    if (t) {
        const int32_t A = t->avg_in, D = t->avg_delta, d = std::abs(n - A);
        // A block of very different size restarts the trials, since the learnt method may not suit
        // it. After an average of 1000, a block of 9000 qualifies because 10000 exceeds 4 * 2000,
        // provided that its difference of 8000 is also more than ten times the usual one.
        if (A != 0 && ((int64_t)n + 1000 > 4 * ((int64_t)A + 1000) || (A + 1000) / 4 > n + 1000) &&
            fd->version >= 0x301 && d > 10 * D)
            t->next_trial = 0;
        const int32_t D2 = (int32_t)(0.9 * (d + D));
        const int32_t A2 = (int32_t)(0.8 * (int32_t)(A + 0.2 * n));
        // While trials are under way the countdown stands still. Otherwise a countdown of 50 lets
        // 49 blocks use the learnt method, and the fiftieth begins a new trial phase.
        if (t->trials_left <= 0 && --t->next_trial > 0) {
            t->avg_in = A2;
            t->avg_delta = D2;
            if (t->method != CRAM_RAW) {
                if (try_method(fd, s, b, t->method, level, out) < 0) {
                    cram_block_seal(fd, b);
                    return -1;
                }
                if ((int32_t)out.size() < n) adopt_result(b, out, t->method);
            }
            cram_block_seal(fd, b);
            return 0;
        }
        t->avg_in = A2;
        t->avg_delta = D2;
        // The caller's methods count only on first use; afterwards the pruned set of the record
        // decides. Passing other methods with the same record therefore changes nothing.
        if (t->set == 0)
            t->set = methods;
        else
            methods = t->set;
        if (t->next_trial <= 0) {
            t->trials_left = 2;
            t->next_trial = 50;
            // Halving keeps earlier phases in the sums, with less weight each time, so one odd
            // block does not overturn a settled choice.
            for (int32_t& v : t->sizes) v /= 2;
        }
    }
    int32_t recorded[32];
    int best_method = -1;
    size_t best_size = (size_t)n;
    for (int m = 0; m < 32; ++m) {
        // Score of a method that fails or is not tried, worse than leaving the block raw: for 1000
        // bytes it is 3000.
        recorded[m] = (int32_t)std::min<int64_t>(INT32_MAX, 2 * ((int64_t)n + 500));
        if (m == 0 || !(methods & (1u << m))) continue;
        if (try_method(fd, s, b, m, level, out) < 0) continue;
        recorded[m] = (int32_t)out.size();
        // Has to beat the raw size as well as the earlier methods; on a tie the lower method
        // number stays.
        if (out.size() < best_size) {
            best.swap(out);
            best_size = best.size();
            best_method = m;
        }
    }
    if (methods & 1u) recorded[0] = n;
    if (best_method >= 0) adopt_result(b, best, best_method);
    if (t) {
        for (int m = 0; m < 32; ++m)
            t->sizes[m] = (int32_t)std::min<int64_t>(INT32_MAX, (int64_t)t->sizes[m] + recorded[m] + 2000);
        if (--t->trials_left == 0) end_trial_phase(fd, t, methods);
    }
    cram_block_seal(fd, b);
    return 0;
}

namespace {

// Method sets of block compression.
struct MethodSets {
    // D is the general set, H serves the blocks left after the special cases, Q the qualities and
    // N the names. In each, bit m stands for internal method m.
    uint32_t D = 0, H = 0, Q = 0, N = 0;
};

constexpr uint32_t bit(int m) { return 1u << m; }
// Both ends are included, so 1 to 3 gives 14. It relies on the methods of a range having
// consecutive numbers.
uint32_t range_bits(int lo, int hi) {
    uint32_t v = 0;
    for (int m = lo; m <= hi; ++m) v |= bit(m);
    return v;
}

MethodSets method_sets(const cram_file* fd) {
    const int level = fd->level;
    const bool v31 = fd->version >= 0x301;
    MethodSets m;
    m.D = bit(CRAM_GZIP) | bit(CRAM_GZIP_RLE);
    if (fd->use_bzip2) m.D |= bit(CRAM_BZIP2);
    if (fd->use_rans) {
        if (!v31)
            m.D |= bit(CRAM_RANS0) | bit(CRAM_RANS1);
        else if (level <= 1)
            m.D |= bit(CRAM_RANS_PR0) | bit(CRAM_RANS_PR1);
        else if (level <= 5)
            m.D |= bit(CRAM_RANS_PR0) | range_bits(CRAM_RANS_PR1, CRAM_RANS_PR128) | bit(CRAM_RANS_PR193);
        else
            m.D |= bit(CRAM_RANS_PR0) | range_bits(CRAM_RANS_PR1, CRAM_RANS_PR193);
    }
    if (fd->use_arith && v31)
        m.D |= bit(CRAM_ARITH_PR0) | (level <= 1 ? bit(CRAM_ARITH_PR1) : range_bits(CRAM_ARITH_PR1, CRAM_ARITH_PR193));
    if (fd->use_lzma) m.D |= bit(CRAM_LZMA);
    // At level 1 the fast gzip variant takes the place of the normal one. This happens before the
    // other sets are copied from D, so they inherit it.
    if (level == 1 && (m.D & bit(CRAM_GZIP))) m.D = (m.D & ~bit(CRAM_GZIP)) | bit(CRAM_GZIP_1);
    m.H = m.D;
    if (level == 0 || (level >= 2 && level <= 4)) m.H &= ~(bit(CRAM_GZIP) | bit(CRAM_BZIP2) | bit(CRAM_LZMA));
    m.Q = m.D;
    if (v31 && fd->use_fqz) {
        m.Q |= bit(CRAM_FQZ);
        if (level >= 5) m.Q |= bit(CRAM_FQZ_B);
        if (level >= 7) m.Q |= bit(CRAM_FQZ_C) | bit(CRAM_FQZ_D);
    }
    m.N = m.D;
    if (fd->use_rans) {
        uint32_t drop = bit(CRAM_RANS0) | bit(CRAM_RANS_PR0) | bit(CRAM_GZIP_RLE) | bit(CRAM_RANS1) | bit(CRAM_RANS_PR1);
        if (level >= 2 && level <= 5)
            drop |= range_bits(CRAM_RANS_PR64, CRAM_RANS_PR128) | bit(CRAM_RANS_PR193);
        else if (level >= 6)
            drop |= range_bits(CRAM_RANS_PR64, CRAM_RANS_PR193);
        m.N &= ~drop;
    } else {
        m.N &= ~(bit(CRAM_RANS0) | bit(CRAM_GZIP_RLE) | bit(CRAM_RANS1));
    }
    if (v31 && fd->use_tok) m.N |= fd->use_arith ? bit(CRAM_TOK3_A) : bit(CRAM_TOK3_R);
    return m;
}

// Compresses the slots of one slice. The first call for a slot marks it done, so the order
// decides: series with their own set or level come first, and the last loop takes what remains
// with set H.
int compress_slice_blocks(cram_file* fd, cram_enc_state* E, cram_slice* s, std::vector<cram_block_ptr>& slots,
                          int ntag) {
    const int level = fd->level;
    const MethodSets m = method_sets(fd);
    std::vector<char> done(slots.size(), 0);
    auto run = [&](size_t slot, uint32_t set, int lvl) {
        if (slot >= slots.size() || !slots[slot] || done[slot]) return 0;
        done[slot] = 1;
        cram_block* b = slots[slot].get();
        // Data series keep their trial records by slot. Tags are looked up by content id instead,
        // because a tag's slot depends on which tags the slice has, while its record carries over
        // to later containers.
        cram_method_trials* t =
            slot < (size_t)CRAM_DS_SLOTS ? &E->trials[slot] : &E->tag_trials[b->content_id];
        return cram_block_compress(fd, s, b, t, set, lvl);
    };
    // The core block: gzip at level 1 only, and only when large at high levels.
    cram_block* core = slots[0].get();
    // The core block holds packed bits, so it is compressed only above level 5 and above 500
    // bytes, and without a trial record.
    if (level > 5 && core->uncomp_size > 500) {
        cram_block_compress(fd, s, core, nullptr, bit(CRAM_GZIP), 1);
    } else {
        core->comp_size = core->uncomp_size;
        cram_block_seal(fd, core);
    }
    done[0] = 1;
    if (run(DS_IN, m.D, level) < 0) return -1;
    if (level == 1) {
        if (run(DS_QS, m.Q, 1) < 0) return -1;
        for (int i = 1; i <= 9; ++i)
            if (run((size_t)i, m.D, 1) < 0) return -1;
    } else if (level == 2) {
        if (run(DS_QS, m.Q, 1) < 0 || run(DS_BA, m.D, 1) < 0 || run(DS_BB, m.D, 1) < 0) return -1;
        for (int i = 1; i <= 9; ++i)
            if (run((size_t)i, m.D, level) < 0) return -1;
    } else if (level >= 3) {
        if (run(DS_QS, m.Q, level) < 0 || run(DS_BA, m.D, level) < 0 || run(DS_BB, m.D, level) < 0) return -1;
        for (int i = 1; i <= 9; ++i)
            if (run((size_t)i, m.D, level) < 0) return -1;
    }
    if (run(DS_RN, m.N, level) < 0 || run(DS_NS, m.D, level) < 0) return -1;
    for (int t = 0; t < ntag; ++t)
        if (run((size_t)(kTagSlots + t), m.D, level) < 0) return -1;
    for (size_t i = 1; i < slots.size(); ++i)
        if (run(i, m.H, level) < 0) return -1;
    return 0;
}

// ---------------------------------------------------------------- headers

cram_block_ptr encode_slice_header(cram_file* fd, const cram_slice* s) {
    const cram_slice_header& h = s->hdr;
    cram_block_ptr b = cram_block_create(MAPPED_SLICE, 0);
    uint8_t buf[16];
    int n;
    if (cram_block_append_itf8(b.get(), h.ref_seq_id) < 0 || cram_block_append_itf8(b.get(), h.ref_seq_start) < 0 ||
        cram_block_append_itf8(b.get(), h.ref_seq_span) < 0 || cram_block_append_itf8(b.get(), h.num_records) < 0)
        return nullptr;
    n = ltf8_pack(buf, (uint64_t)h.record_counter);
    if (cram_block_append(b.get(), buf, (size_t)n) < 0 || cram_block_append_itf8(b.get(), h.num_blocks) < 0 ||
        cram_block_append_itf8(b.get(), (int32_t)h.block_content_ids.size()) < 0)
        return nullptr;
    for (int32_t id : h.block_content_ids)
        if (cram_block_append_itf8(b.get(), id) < 0) return nullptr;
    if (cram_block_append_itf8(b.get(), h.ref_base_id) < 0 || cram_block_append(b.get(), h.md5, 16) < 0)
        return nullptr;
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    cram_block_seal(fd, b.get());
    return b;
}

int append_map(cram_block* dst, const cram_block* entries, int32_t count, bool plus_one) {
    // The stated size covers the count as well as the entries: 5 entries in 40 bytes give 41.
    // plus_one takes the count as one byte, which holds below 128 and so for the data-series map,
    // whose table has 27 rows.
    int32_t size = (int32_t)entries->byte + (plus_one ? 1 : itf8_size(count));
    if (cram_block_append_itf8(dst, size) < 0 || cram_block_append_itf8(dst, count) < 0 ||
        cram_block_append(dst, entries->data.data(), entries->byte) < 0)
        return -1;
    return 0;
}

// Writes the three maps that a reader needs before any slice. It can only run once the records are
// walked and the codecs made, since position order, the tag dictionary and the tags may change up
// to the last record.
cram_block_ptr build_compression_header(cram_file* fd, cram_container* c, cram_enc_state* E) {
    cram_block_ptr b = cram_block_create(COMPRESSION_HEADER, 0);
    cram_block_ptr map = cram_block_create(0, 0);
    int32_t count = 0;
    // Preservation map.
    uint8_t one = 1, zero = 0, ap = (uint8_t)c->pos_sorted;
    if (cram_block_append(map.get(), "TD", 2) < 0 || cram_block_append_itf8(map.get(), (int32_t)E->td->byte) < 0 ||
        cram_block_append(map.get(), E->td->data.data(), E->td->byte) < 0)
        return nullptr;
    ++count;
    // Tells the reader that no outside reference is needed, because the bases are stored literally
    // or the reference travels in the slice.
    if (fd->no_ref || fd->embed_ref) {
        if (cram_block_append(map.get(), "RR", 2) < 0 || cram_block_append(map.get(), &zero, 1) < 0) return nullptr;
        ++count;
    }
    // These bytes describe the substitution codes to the reader, so they must agree with
    // fd->sub_matrix, which gave the codes of the X features.
    const uint8_t sm[5] = {0x1b, 0x1b, 0x1b, 0x1b, 0x1b};
    if (cram_block_append(map.get(), "SM", 2) < 0 || cram_block_append(map.get(), sm, 5) < 0 ||
        cram_block_append(map.get(), "RN", 2) < 0 || cram_block_append(map.get(), &one, 1) < 0 ||
        cram_block_append(map.get(), "AP", 2) < 0 || cram_block_append(map.get(), &ap, 1) < 0)
        return nullptr;
    count += 3;
    if (append_map(b.get(), map.get(), count, false) < 0) return nullptr;
    // Data-series encoding map.
    static const struct {
        const char* key;
        int ds;
    } order[] = {{"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF},
                 {"NS", DS_NS}, {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TL", DS_TL}, {"FN", DS_FN},
                 {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN}, {"DL", DS_DL}, {"BA", DS_BA},
                 {"BB", DS_BB}, {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS}, {"RI", DS_RI}, {"SC", DS_SC},
                 {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC}};
    map = cram_block_create(0, 0);
    count = 0;
    for (const auto& o : order) {
        const cram_codec* cd = E->codecs[o.ds].get();
        // A series without a codec is simply absent from the map.
        if (!cd) continue;
        if (cram_codec_store(cd, map.get(), o.key, fd->version) < 0) return nullptr;
        ++count;
    }
    if (append_map(b.get(), map.get(), count, true) < 0) return nullptr;
    // Tag encoding map.
    map = cram_block_create(0, 0);
    count = 0;
    for (const tag_enc& t : E->tags) {
        if (cram_block_append_itf8(map.get(), t.key) < 0 || cram_codec_store(t.codec.get(), map.get(), nullptr, fd->version) < 0)
            return nullptr;
        ++count;
    }
    if (append_map(b.get(), map.get(), count, false) < 0) return nullptr;
    if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", (int)b->byte);
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    cram_block_seal(fd, b.get());
    return b;
}

// Chooses the codecs of the whole container from the counts of all its slices, so it runs after
// the last record walk and before the first record is written. A missing codec fails here only for
// the four series checked at the end; others that are null are left out of the compression header.
int make_codecs(cram_file* fd, cram_container* c, cram_enc_state* E) {
    static const int ints[] = {DS_BF, DS_CF, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF,
                               DS_RL, DS_FN, DS_FP, DS_DL, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC};
    static const int bytes[] = {DS_FC, DS_BA, DS_BS};
    cram_encoder_params p;
    for (int ds : ints) {
        p.content_id = ds;
        E->codecs[ds] = cram_encoder_init(cram_stats_encoding(fd, &E->stats[ds]), &E->stats[ds], E_INT, &p, fd->version);
    }
    for (int ds : bytes) {
        p.content_id = ds;
        E->codecs[ds] = cram_encoder_init(cram_stats_encoding(fd, &E->stats[ds]), &E->stats[ds], E_BYTE, &p, fd->version);
    }
    p.content_id = DS_AP;
    if (c->pos_sorted) {
        E->codecs[DS_AP] = cram_encoder_init(cram_stats_encoding(fd, &E->stats[DS_AP]), &E->stats[DS_AP], E_INT, &p, fd->version);
    } else {
        // Absolute positions in a fixed number of bits, enough for 0 up to the largest start seen.
        // The counted differences are of no use here, as counting stopped at the first step
        // backwards.
        p.beta_min = 0;
        p.beta_max = E->max_apos;
        E->codecs[DS_AP] = cram_encoder_init(E_BETA, nullptr, E_INT, &p, fd->version);
    }
    cram_encoder_params len, val, bb;
    len.content_id = kBBLenId;
    val.content_id = DS_BB;
    bb.len_id = E_EXTERNAL;
    bb.len_params = &len;
    bb.val_id = E_EXTERNAL;
    bb.val_params = &val;
    E->codecs[DS_BB] = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &bb, fd->version);
    // Stop byte 0 matches the NULs that the walk wrote after each name, insertion and soft clip.
    for (int ds : {DS_SC, DS_IN, DS_RN}) {
        cram_encoder_params s;
        s.stop = 0;
        s.content_id = ds;
        E->codecs[ds] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &s, fd->version);
    }
    cram_encoder_params q;
    q.content_id = DS_QS;
    E->codecs[DS_QS] = cram_encoder_init(E_EXTERNAL, nullptr, E_BYTE, &q, fd->version);
    return E->codecs[DS_BB] && E->codecs[DS_QS] && E->codecs[DS_RN] && E->codecs[DS_AP] ? 0 : -1;
}

// Writes the walked records through the codecs, in the order in which a CRAM reader takes the
// fields. Names and qualities are missing here because their blocks were filled during the walk.
int encode_records(cram_file* fd, cram_container* c, cram_enc_state* E, enc_slice& S, cram_slice* sl,
                   cram_block* core) {
    const bool multi = sl->hdr.ref_seq_id == -2;
    // The differences start from the slice's start in its header, where a reader starts too. In
    // position order this equals the first record's start, so the values match those counted in
    // the walk.
    int32_t last_apos = sl->hdr.ref_seq_start;
    auto cd = [&](int ds) { return E->codecs[ds].get(); };
    auto ints = [&](int ds, int32_t v) { return cram_encode_ints(cd(ds), &v, 1); };
    auto byte = [&](int ds, int32_t v) {
        uint8_t u = (uint8_t)v;
        return cram_encode_bytes(cd(ds), &u, 1);
    };
    const uint8_t* seqs = sl->seqs_blk->data.data();
    for (const cram_record& cr : S.crecs) {
        int32_t ap = cr.align_start;
        if (c->pos_sorted) {
            ap = cr.align_start - last_apos;
            last_apos = cr.align_start;
        }
        if (ints(DS_BF, (int32_t)fd->sam_to_bf_flags[cr.bam_flags & 0xfff]) < 0 || ints(DS_CF, cr.cram_flags) < 0 ||
            (multi && ints(DS_RI, cr.ref_id) < 0) || ints(DS_RL, cr.len) < 0 || ints(DS_AP, ap) < 0 ||
            ints(DS_RG, cr.read_group) < 0)
            return -1;
        // Full mate data or the distance to the mate, never both. A record with neither bit is the
        // later one of a linked pair, and its mate data is worked out from the link.
        if (cr.cram_flags & 2) {
            if (ints(DS_MF, cr.mate_flags) < 0 || ints(DS_NS, cr.mate_ref_id) < 0 || ints(DS_NP, cr.mate_pos) < 0 ||
                ints(DS_TS, cr.template_len) < 0)
                return -1;
        } else if (cr.cram_flags & 4) {
            if (ints(DS_NF, cr.mate_line) < 0) return -1;
        }
        if (ints(DS_TL, cr.tag_line) < 0) return -1;
        if (!(cr.bam_flags & BAM_FUNMAP)) {
            if (ints(DS_FN, cr.feature_count) < 0) return -1;
            int32_t prev = 0;
            for (int32_t k = 0; k < cr.feature_count; ++k) {
                const cram_feature& f = S.features[(size_t)(cr.feature_offset + k)];
                if (byte(DS_FC, f.code) < 0 || ints(DS_FP, f.pos - prev) < 0) return -1;
                prev = f.pos;
                int rc = 0;
                switch (f.code) {
                case 'X': rc = byte(DS_BS, f.a); break;
                case 'B': case 'i': rc = byte(DS_BA, f.a); break;
                case 'D': rc = ints(DS_DL, f.a); break;
                case 'N': rc = ints(DS_RS, f.a); break;
                case 'P': rc = ints(DS_PD, f.a); break;
                case 'H': rc = ints(DS_HC, f.a); break;
                case 'b': rc = cram_encode_array(cd(DS_BB), seqs + f.a, f.b); break;
                // Their bytes already lie in the slice's insertion, soft-clip and quality blocks,
                // so only code and position are written.
                case 'I': case 'S': case 'Q': break;
                default: fprintf(stderr, "unhandled feature code %c\n", f.code); return -1;
                }
                if (rc < 0) return -1;
            }
            if (ints(DS_MQ, cr.map_qual) < 0) return -1;
        } else if (cr.len > 0 && !(cr.cram_flags & 8)) {
            if (cram_encode_bytes(cd(DS_BA), seqs + cr.seq_offset, cr.len) < 0) return -1;
        }
    }
    (void)core;
    return 0;
}

// Marks the container as failed for good. Blocks and records may be partly moved by then, so a
// second attempt returns -1 at once instead of working on the remains.
int encode_fail(cram_file* fd, cram_enc_state* E, const char* why) {
    if (why) fprintf(stderr, "%s\n", why);
    release_window(fd, E);
    E->failed = true;
    return -1;
}

}  // namespace

// Encodes a filled container up to finished blocks, without writing it. The steps depend on one
// another: walk all slices, make the codecs, write and compress each slice, build the compression
// header, then lay out offsets and length. It uses the container's own trial records, so those
// should be loaded beforehand.
int cram_container_encode(cram_file* fd, cram_container* c) {
    cram_enc_state* E = enc_of(c);
    if (E->failed) return -1;
    if (cram_container_fetch_ref(fd, c, 0, 1) < 0) return encode_fail(fd, E, nullptr);
    const int32_t rps = std::max(1, fd->reads_per_slice);
    const size_t nslices = E->slices.size();
    if (nslices != c->slices.size()) return encode_fail(fd, E, "container slices out of step");
    // Records into slices.
    for (size_t sn = 0; sn < nslices; ++sn) {
        enc_slice& S = E->slices[sn];
        cram_slice* sl = c->slices[sn].get();
        const int32_t first = S.first;
        const int32_t last = sn + 1 < nslices ? E->slices[sn + 1].first : c->curr_rec;
        if (last - first > rps) return encode_fail(fd, E, "slice holds more records than allowed");
        S.crecs.reserve((size_t)(last - first));
        S.last_apos = 0;
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (int32_t i = first; i < last; ++i) {
            const bam1_t* b = E->recs[(size_t)i];
            // The first record of a slice counts as a difference of 0, in agreement with the slice
            // start used in encode_records.
            if (i == first) S.last_apos = c->multi_seq ? 1 : b->core.pos + 1;
            // Moves the window along with the records in a container of several references.
            // Records without a reference do not cause a fetch.
            if (c->multi_seq && !fd->no_ref && b->core.refID >= 0 && b->core.refID != E->ref_id &&
                cram_container_fetch_ref(fd, c, i, 1) < 0)
                return encode_fail(fd, E, nullptr);
            if (process_one_read(fd, c, E, &S, sl, i - first, b) < 0) return encode_fail(fd, E, nullptr);
            const cram_record& cr = S.crecs.back();
            lo = std::min(lo, cr.align_start);
            hi = std::max(hi, cr.align_end);
            cram_ref_runs_add(&S.runs, cr.ref_id, cr.align_start, cr.align_end);
        }
        sl->hdr.num_records = last - first;
        if (c->multi_seq) {
            sl->hdr.ref_seq_id = -2;
            sl->hdr.ref_seq_start = 0;
            sl->hdr.ref_seq_span = 0;
        } else {
            sl->hdr.ref_seq_id = E->ref_id;
            sl->hdr.ref_seq_start = lo == INT32_MAX ? 0 : lo;
            sl->hdr.ref_seq_span = lo == INT32_MAX ? 0 : hi - lo + 1;
        }
        // The slice takes its tag blocks, and the codecs are detached so that they do not keep
        // pointing at them. The null left in t.block makes the next slice start new ones.
        for (tag_enc& t : E->tags)
            if (t.block) {
                set_codec_out(t.codec.get(), nullptr);
                S.tag_blocks.push_back(std::move(t.block));
            }
    }
    // The record copies are no longer needed.
    E->recs.clear();
    E->chunks.clear();
    E->chunk_used = E->chunk_cap = 0;

    // Ids from 0 to 1023 are counted in a plain array and the rest separately, so both parts are
    // added to get the number of different references.
    int distinct_refs = (int)E->stats[DS_RI].other.size();
    for (int v = 0; v < 1024; ++v) distinct_refs += E->stats[DS_RI].freqs[v] != 0;
    if (distinct_refs > 1 && fd->verbose) fprintf(stderr, "Multi-ref container\n");
    const bool single = !c->multi_seq && E->ref_id >= 0 && !fd->no_ref;
    if (single && E->ref && (E->first_base <= E->last_base) &&
        (E->first_base < E->ref_start || E->last_base > E->ref_end + 1))
        return encode_fail(fd, E, "reads run outside the reference window");
    // Slice reference MD5s.
    for (size_t sn = 0; sn < nslices; ++sn) {
        cram_slice_header& h = c->slices[sn]->hdr;
        memset(h.md5, 0, 16);
        // The checksum stays zero where there is no single reference to sum: several references,
        // none, or an empty range.
        if (h.ref_seq_id < 0 || c->multi_seq || fd->no_ref || h.ref_seq_span <= 0) continue;
        if (!E->ref || h.ref_seq_start < E->ref_start || h.ref_seq_start + (int64_t)h.ref_seq_span - 1 > E->ref_end)
            return encode_fail(fd, E, "slice runs outside the reference window");
        // Covers just the slice's range. With a window from 100 and a slice from 150 with span
        // 200, it sums 200 bytes from offset 50.
        if (cram_md5(E->ref + (h.ref_seq_start - E->ref_start), (size_t)h.ref_seq_span, h.md5) < 0)
            return encode_fail(fd, E, nullptr);
    }
    c->num_records = 0;
    c->num_blocks = 1;
    if (make_codecs(fd, c, E) < 0) return encode_fail(fd, E, nullptr);

    int64_t records_before = 0;
    for (size_t sn = 0; sn < nslices; ++sn) {
        if (fd->verbose) fprintf(stderr, "Encode slice %d\n", (int)sn);
        enc_slice& S = E->slices[sn];
        cram_slice* sl = c->slices[sn].get();
        sl->hdr.ref_base_id = -1;
        cram_block_ptr embedded;
        if (fd->embed_ref && sl->hdr.ref_seq_id >= 0 && E->ref && sl->hdr.ref_seq_span > 0) {
            // The reference text of the slice is stored as a block of its own, and the slice
            // header names it by this id. Slot 10 lies below the data series, so it does not
            // collide with them.
            embedded = cram_block_create(EXTERNAL, 10);
            if (cram_block_append(embedded.get(), E->ref + (sl->hdr.ref_seq_start - E->ref_start),
                                  (size_t)sl->hdr.ref_seq_span) < 0)
                return encode_fail(fd, E, nullptr);
            sl->hdr.ref_base_id = 10;
        }
        // Counts records over the whole file, so it adds the records of the slices before this one
        // to the container's own start.
        sl->hdr.record_counter = c->record_counter + records_before;
        records_before += sl->hdr.num_records;
        c->num_records += sl->hdr.num_records;

        const int ntag = (int)S.tag_blocks.size();
        std::vector<cram_block_ptr> slots((size_t)(kTagSlots + ntag));
        slots[0] = cram_block_create(CORE, 0);
        cram_block* core = slots[0].get();
        auto ext = [&](int32_t id) -> cram_block* {
            if (!slots[(size_t)id]) slots[(size_t)id] = cram_block_create(EXTERNAL, id);
            return slots[(size_t)id].get();
        };
        // The codecs still point at the previous slice's blocks, which have been moved away, so
        // they are bound anew for every slice. Bit codecs share the core block; byte codecs get
        // the external block of their series.
        for (int ds = DS_BF; ds <= DS_QQ; ++ds) {
            cram_codec* cd = E->codecs[ds].get();
            if (!cd) continue;
            if (cd->codec == E_EXTERNAL || cd->codec == E_BYTE_ARRAY_STOP) {
                set_codec_out(cd, ext(ds));
            } else if (cd->codec == E_BYTE_ARRAY_LEN) {
                // Length and value have separate blocks here, so the nested codecs are set one by
                // one; set_codec_out would send both to the same block.
                cd->len_codec->out = cd->len_codec->codec == E_EXTERNAL ? ext(cd->len_codec->content_id) : core;
                cd->val_codec->out = cd->val_codec->codec == E_EXTERNAL ? ext(cd->val_codec->content_id) : core;
            } else {
                set_codec_out(cd, core);
            }
        }
        if (embedded) slots[10] = std::move(embedded);
        for (int t = 0; t < ntag; ++t) slots[(size_t)(kTagSlots + t)] = std::move(S.tag_blocks[(size_t)t]);
        S.tag_blocks.clear();
        if (encode_records(fd, c, E, S, sl, core) < 0) return encode_fail(fd, E, nullptr);
        // bit is 7 when the current byte holds no bits yet. With byte 12 and bit 3, the thirteenth
        // byte is partly used and has to be counted.
        core->uncomp_size = (int32_t)(core->byte + (core->bit != 7 ? 1 : 0));
        core->byte = (size_t)core->uncomp_size;
        sl->name_blk->content_id = DS_RN;
        sl->qual_blk->content_id = DS_QS;
        sl->base_blk->content_id = DS_IN;
        sl->soft_blk->content_id = DS_SC;
        // The blocks filled during the walk take the slots of their series unchanged. They are
        // moved, so the slice no longer has them under their old names.
        slots[DS_RN] = std::move(sl->name_blk);
        slots[DS_QS] = std::move(sl->qual_blk);
        slots[DS_IN] = std::move(sl->base_blk);
        slots[DS_SC] = std::move(sl->soft_blk);
        for (auto& b : slots)
            if (b) {
                b->content_type = b.get() == core ? CORE : EXTERNAL;
                b->uncomp_size = (int32_t)b->byte;
            }
        if (compress_slice_blocks(fd, E, sl, slots, ntag) < 0) return encode_fail(fd, E, nullptr);
        sl->block.clear();
        sl->hdr.block_content_ids.clear();
        sl->block.push_back(std::move(slots[0]));
        for (size_t i = 1; i < slots.size(); ++i) {
            // Empty external blocks are left out, while the core block stays even when empty. The
            // ids list leaves out the core block, so it is one shorter than num_blocks.
            if (!slots[i] || slots[i]->uncomp_size == 0) continue;
            sl->hdr.block_content_ids.push_back(slots[i]->content_id);
            sl->block.push_back(std::move(slots[i]));
        }
        sl->hdr.num_blocks = (int32_t)sl->block.size();
        sl->seqs_blk.reset();
        sl->aux_blk.reset();
        sl->hdr_block = encode_slice_header(fd, sl);
        if (!sl->hdr_block) return encode_fail(fd, E, nullptr);
        S.crecs.clear();
        S.features.clear();
        S.cigar.clear();
    }
    c->comp_hdr_block = build_compression_header(fd, c, E);
    if (!c->comp_hdr_block) return encode_fail(fd, E, nullptr);

    // Landmarks, length, blocks and the container's range.
    int64_t at = cram_block_file_size(fd, c->comp_hdr_block.get());
    c->landmark.clear();
    int64_t end = 0;
    for (size_t sn = 0; sn < nslices; ++sn) {
        cram_slice* sl = c->slices[sn].get();
        c->landmark.push_back((int32_t)at);
        int64_t size = cram_block_file_size(fd, sl->hdr_block.get());
        for (auto& b : sl->block) size += cram_block_file_size(fd, b.get());
        // Kept apart because cram_container_restamp may change the size of the slice header while
        // the data stays the same.
        sl->hdr_size = cram_block_file_size(fd, sl->hdr_block.get());
        sl->data_size = size - sl->hdr_size;
        at += size;
        c->num_blocks += (int32_t)sl->block.size() + 1;
        if (sn == 0) {
            c->ref_seq_id = sl->hdr.ref_seq_id;
            c->ref_seq_start = sl->hdr.ref_seq_start;
            end = (int64_t)sl->hdr.ref_seq_start + sl->hdr.ref_seq_span;
        } else {
            end = std::max<int64_t>(end, (int64_t)sl->hdr.ref_seq_start + sl->hdr.ref_seq_span);
        }
    }
    // Landmarks and length are 32-bit in the file, so larger containers are refused. The narrowed
    // values stored above are then not used.
    if (at > INT32_MAX) return encode_fail(fd, E, "container too large");
    c->length = (int32_t)at;
    c->ref_seq_span = (int32_t)(end - c->ref_seq_start);
    // A container of several references has no single range, so it is marked -2 with start and
    // span 0.
    if (c->multi_seq || distinct_refs > 1) {
        c->ref_seq_id = -2;
        c->ref_seq_start = c->ref_seq_span = 0;
    }
    release_window(fd, E);
    return 0;
}

namespace {

// Copies every trial record of the source into the destination; tag records
// the destination has and the source lacks stay.
void copy_trials(cram_method_trials* to, std::unordered_map<int32_t, cram_method_trials>& to_tags,
                 const cram_method_trials* from, const std::unordered_map<int32_t, cram_method_trials>& from_tags) {
    std::copy(from, from + CRAM_DS_SLOTS, to);
    for (const auto& kv : from_tags) to_tags[kv.first] = kv.second;
}

}  // namespace

// Gives the container its own copy of the file's trial records, so that it can be encoded without
// touching the file's.
void cram_container_save_metrics(cram_file* fd, cram_container* c) {
    cram_enc_state* E = enc_of(c);
    copy_trials(E->trials, E->tag_trials, fd->trials, fd->tag_trials);
}

// Takes the container's trial results back into the file. Returns -1 and changes nothing if there
// is too little to learn from: a single slice below half size (under 5000 of 10000 records) unless
// full is set, or quality trials that are still running.
int cram_container_restore_metrics(cram_file* fd, cram_container* c, int full) {
    cram_enc_state* E = enc_of(c);
    const int32_t rps = std::max(1, fd->reads_per_slice);
    if (c->slices.size() <= 1 && !full && c->curr_rec < rps / 2) return -1;
    if (E->trials[DS_QS].trials_left > 0) return -1;
    copy_trials(fd->trials, fd->tag_trials, E->trials, E->tag_trials);
    return 0;
}

// Closes the open container. It is moved out of fd->ctr first, so the file has no open container
// afterwards, whatever the result. An empty one is dropped without being written.
int cram_flush_container(cram_file* fd) {
    if (!fd->ctr) return 0;
    cram_container_ptr c = std::move(fd->ctr);
    if (c->curr_rec == 0) return 0;
    if (fd->caller_flushes) {
        // The caller encodes and writes it, in its order.
        if (fd->ended_ctr) return -1;
        fd->ended_ctr = std::move(c);
        return 0;
    }
    // The file's learnt method choices carry on from container to container.
    cram_container_save_metrics(fd, c.get());
    if (cram_container_encode(fd, c.get()) < 0) {
        fd->error_flags |= CRAM_ERR_OTHER;
        return -1;
    }
    copy_trials(fd->trials, fd->tag_trials, c->enc->trials, c->enc->tag_trials);
    return cram_write_container(fd, c.get());
}

// Renumbers a finished container to follow the records already counted in fd, and raises that
// count. The counter is stored in a variable number of bytes (127 takes one, 128 takes two), so
// slice headers may change size, and landmarks and length are worked out again. The slices must
// have num_records and data_size set.
int cram_container_restamp(cram_file* fd, cram_container* c) {
    c->record_counter = fd->record_counter;
    // A container that is being copied holds no compression header block, so its size as noted
    // when read is used.
    int64_t at = c->comp_hdr_block ? cram_block_file_size(fd, c->comp_hdr_block.get()) : c->comp_hdr_size;
    c->landmark.clear();
    for (auto& sl : c->slices) {
        sl->hdr.record_counter = fd->record_counter;
        fd->record_counter += sl->hdr.num_records;
        sl->hdr_block = encode_slice_header(fd, sl.get());
        if (!sl->hdr_block) return -1;
        sl->hdr_size = cram_block_file_size(fd, sl->hdr_block.get());
        c->landmark.push_back((int32_t)at);
        at += sl->hdr_size + sl->data_size;
    }
    if (at > INT32_MAX) return -1;
    c->length = (int32_t)at;
    return 0;
}

// Adds the index entries of a container written at offset. A slice of one reference gives one
// entry; a slice of several gives one per run, each pointing to the same slice. Starts are
// 0-based. Landmarks and sizes must be final, so it comes after encoding and any restamp.
void cram_container_index_entries(const cram_container* c, int64_t offset, std::vector<CramIndexEntry>* out) {
    const cram_enc_state* E = c->enc.get();
    for (size_t sn = 0; sn < c->slices.size(); ++sn) {
        const cram_slice* sl = c->slices[sn].get();
        CramIndexEntry e;
        e.container_offset = offset;
        e.slice_offset = c->landmark[sn];
        e.slice_size = (int32_t)(sl->hdr_size + sl->data_size);
        if (sl->hdr.ref_seq_id != -2 || !E) {
            e.ref_id = sl->hdr.ref_seq_id;
            e.start = sl->hdr.ref_seq_start - 1;
            e.span = sl->hdr.ref_seq_span;
            out->push_back(e);
            continue;
        }
        for (const auto& r : E->slices[sn].runs) {
            e.ref_id = r.ref_id;
            e.start = r.start - 1;
            e.span = r.end - r.start + 1;
            out->push_back(e);
        }
    }
}

// Appends the containers of one file to another by copying their bytes, with only the container
// and slice headers written anew. It checks the layout of each container before writing it. The
// input has to be seekable, since every container is read once for its structure and again for the
// copy. Returns 0 at the end of the input and -1 on failure, with earlier containers already
// written.
int cram_merge_file(cram_file* out, cram_file* in, std::vector<CramIndexEntry>* index) {
    IOHandle* s = in->stream.get();
    for (;;) {
        cram_container_ptr c = cram_read_container(in);
        if (!c) return in->error_flags ? -1 : 0;
        if (in->error_flags) {
            perror("Cram container read");
            return -1;
        }
        const int64_t body = c->offset + c->header_size;
        const int64_t end = body + c->length;
        // End marks and containers without slices are not carried over.
        if (in->last_was_eof_container || c->landmark.empty()) {
            if (cram_seek(in, end, SEEK_SET) < 0) return -1;
            continue;
        }
        cram_block_ptr b = cram_read_block(in);
        if (!b || b->content_type != COMPRESSION_HEADER) {
            fprintf(stderr, "%s: container at byte %lld has no compression header\n", in->file_name.c_str(),
                    (long long)c->offset);
            return -1;
        }
        cram_compression_header_ptr h = cram_decode_compression_header(in, b.get());
        if (!h) return -1;
        c->comp_hdr_size = (int64_t)cram_stream_tell(s) - body;
        std::vector<int64_t> skips;
        std::vector<std::vector<cram_ref_run>> multi(c->landmark.size());
        for (size_t i = 0; i < c->landmark.size(); ++i) {
            const int64_t at = (int64_t)cram_stream_tell(s);
            // The copy relies on the slices lying one after another as the landmarks say, since
            // the slice headers are skipped by size. A gap or a wrong offset would shift
            // everything after it.
            if (at - body != c->landmark[i]) {
                fprintf(stderr, "%s: slice at byte %lld is not where its container says\n", in->file_name.c_str(),
                        (long long)at);
                return -1;
            }
            // Set again for each slice before it is read, as the limit of the container being
            // read.
            in->container_end = end;
            cram_slice_ptr sl = cram_read_slice(in);
            if (!sl) return -1;
            sl->data_size = (int64_t)cram_stream_tell(s) - at - sl->hdr_size;
            // Old size of each slice header, which the copy leaves out in favour of the restamped
            // one.
            skips.push_back(sl->hdr_size);
            // The header of such a slice does not say which references it holds, so its records
            // are decoded to find the runs. This is the costly case and is done only when an index
            // is wanted.
            if (index && sl->hdr.ref_seq_id == -2) {
                cram_decoded_slice d;
                if (cram_decode_slice(in, c.get(), h.get(), sl.get(), &d) != 0) {
                    fprintf(stderr, "%s: multi-reference slice at byte %lld does not decode\n", in->file_name.c_str(),
                            (long long)at);
                    return -1;
                }
                cram_decoded_ref_runs(d, &multi[i]);
            }
            // Drops the slice's blocks, as the copy reads the bytes from the input again; the
            // header fields stay for restamping.
            cram_slice_release(sl.get(), true);
            c->slices.push_back(std::move(sl));
        }
        if ((int64_t)cram_stream_tell(s) != end) {
            fprintf(stderr, "%s: container at byte %lld does not end where its length says\n", in->file_name.c_str(),
                    (long long)c->offset);
            return -1;
        }
        if (cram_container_restamp(out, c.get()) < 0) return -1;
        // Read after restamping and before writing, so it is the place where this container will
        // start in the output.
        const int64_t offset = (int64_t)cram_stream_tell(out->stream.get());
        if (index) {
            for (size_t i = 0; i < c->slices.size(); ++i) {
                const cram_slice* sl = c->slices[i].get();
                CramIndexEntry e;
                e.container_offset = offset;
                e.slice_offset = c->landmark[i];
                e.slice_size = (int32_t)(sl->hdr_size + sl->data_size);
                if (sl->hdr.ref_seq_id != -2) {
                    e.ref_id = sl->hdr.ref_seq_id;
                    e.start = sl->hdr.ref_seq_start - 1;
                    e.span = sl->hdr.ref_seq_span;
                    index->push_back(e);
                    continue;
                }
                for (const cram_ref_run& r : multi[i]) {
                    e.ref_id = r.ref_id;
                    e.start = r.start - 1;
                    e.span = r.end - r.start + 1;
                    index->push_back(e);
                }
            }
        }
        // Back to the start of the container's body for the copy, then on to its end, so that the
        // next round reads the following container whatever the copy's last position.
        if (cram_seek(in, body, SEEK_SET) < 0 ||
            cram_write_container_from(out, c.get(), skips.data(), s) < 0)
            return -1;
        if (cram_seek(in, end, SEEK_SET) < 0) return -1;
    }
}
