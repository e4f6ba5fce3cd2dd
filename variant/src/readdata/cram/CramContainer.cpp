/*
 * Moves CRAM containers and their slices between a file stream and memory. Reading takes two
 * steps: cram_read_container parses and checks a container header and leaves the stream right
 * behind it, then cram_read_slice takes a slice header block and as many data blocks as it
 * announces. Writing is done whole, or split: cram_write_container_body writes the blocks without
 * headers and records their sizes, and cram_write_container_from later copies those bytes in
 * behind finished headers. Failed reads raise CRAM_ERR_IO in fd->error_flags, which the next
 * container read clears.
 */
#include "readdata/cram/CramContainer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hash/Crc32.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

// Sets limits only: room for the slices is reserved but the vector stays empty. max_rec covers the
// whole container, so 10000 records per slice and 3 slices give 30000. A negative argument gives
// null.
cram_container_ptr cram_container_create(int records_per_slice, int slice_capacity) {
    if (records_per_slice < 0 || slice_capacity < 0) return nullptr;
    auto c = std::make_unique<cram_container>();
    c->max_slice = slice_capacity;
    c->max_rec = records_per_slice * slice_capacity;
    c->curr_ref = -2;
    c->pos_sorted = 1;
    c->slices.reserve((size_t)slice_capacity);
    return c;
}

static cram_container_ptr container_fail(cram_file* fd, int bits) {
    fd->error_flags |= bits;
    return nullptr;
}

cram_container_ptr cram_read_container(cram_file* fd, bool quiet) {
    IOHandle* s = fd->stream.get();
    Crc32Accumulator crc;
    // Cleared first, so that after a null return the flags and eof describe this read alone and
    // the caller can tell the end of the file from a failure.
    fd->error_flags = 0;
    fd->eof = 0;
    off_t start = cram_stream_tell(s);
    uint8_t len4[4];
    // Fewer than 4 bytes count as the end of the stream, not as an error. Whether the container
    // before was the end-of-file one decides between eof 1 and 2.
    if (cram_stream_read(len4, 1, 4, s) != 4) {
        fd->eof = fd->last_was_eof_container ? 1 : 2;
        return nullptr;
    }
    crc.update(len4, 4);
    auto c = std::make_unique<cram_container>();
    c->length = (int32_t)cram_le32(len4);
    // n counts the header bytes, beginning with the 4 of the length. The lambdas add what each
    // number took and feed the same bytes to crc, so n ends as header_size.
    int n = 4, r;
    auto rd = [&](int32_t* v) {
        r = itf8_read_crc(fd, v, &crc);
        if (r > 0) n += r;
        return r > 0;
    };
    // The record counter is a 32-bit ITF8 number before version 3 and a 64-bit LTF8 one from then
    // on; the short form is widened.
    auto rd64 = [&](int64_t* v, bool ltf8) {
        if (!ltf8) {
            int32_t v32;
            if (!rd(&v32)) return false;
            *v = v32;
            return true;
        }
        r = ltf8_read_crc(fd, v, &crc);
        if (r > 0) n += r;
        return r > 0;
    };
    bool v3 = fd->major() >= 3;
    int32_t nlandmarks = 0;
    if (!rd(&c->ref_seq_id) || !rd(&c->ref_seq_start) || !rd(&c->ref_seq_span) ||
        !rd(&c->num_records) || !rd64(&c->record_counter, v3) || !rd64(&c->num_bases, true) ||
        !rd(&c->num_blocks) || !rd(&nlandmarks))
        return container_fail(fd, CRAM_ERR_IO);
    // Counts come from the file: check them against the container before use.
    off_t size = s->fileSize();
    // A stream that reports no size sets no limit. Otherwise a container at byte 1000 of a
    // 5000-byte file has room for 4000, and a length of 4001 is refused. Holding the counts to the
    // length keeps a corrupt one from driving the resize below beyond the data.
    int64_t room = size > 0 ? (int64_t)size - start : INT64_MAX;
    if (c->length < 0 || (int64_t)c->length > room || nlandmarks < 0 || c->num_blocks < 0 ||
        nlandmarks > c->length || c->num_blocks > c->length || c->num_records < 0) {
        if (!quiet) fprintf(stderr, "Container header has invalid sizes or counts\n");
        return container_fail(fd, CRAM_ERR_IO);
    }
    c->landmark.resize((size_t)nlandmarks);
    for (int32_t i = 0; i < nlandmarks; ++i) {
        if (!rd(&c->landmark[(size_t)i])) return container_fail(fd, CRAM_ERR_IO);
        // Landmarks are offsets from the end of the header, may not descend and must lie inside
        // the container. With length 100, 20 then 60 passes, while 60 then 20 fails, and so does
        // 100.
        int32_t prev = i ? c->landmark[(size_t)i - 1] : 0;
        if (c->landmark[(size_t)i] < prev || c->landmark[(size_t)i] >= c->length) {
            if (!quiet) fprintf(stderr, "Container landmark %d out of range\n", c->landmark[(size_t)i]);
            return container_fail(fd, CRAM_ERR_IO);
        }
    }
    if (v3) {
        uint8_t c4[4];
        // The stored checksum is read past the accumulator, because it covers only the bytes
        // before it, yet it still belongs to the header size.
        if (cram_stream_read(c4, 1, 4, s) != 4) return container_fail(fd, CRAM_ERR_IO);
        n += 4;
        c->crc32 = cram_le32(c4);
        if (!fd->ignore_crc32 && crc.finish() != c->crc32) {
            if (!quiet) fprintf(stderr, "Container header CRC32 failure\n");
            return container_fail(fd, CRAM_ERR_IO);
        }
    }
    c->offset = start;
    c->header_size = n;
    fd->container_end = (int64_t)start + n + c->length;
    c->max_slice = nlandmarks;
    // Reference -2 marks a container with several references. The flag on fd is not reset here by
    // a later single-reference container.
    if (c->ref_seq_id == -2) {
        c->multi_seq = 1;
        fd->multi_seq_per_slice = 1;
    }
    fd->last_was_eof_container =
        c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == CRAM_EOF_START;
    fd->counters[CRAM_CNT_CONTAINERS]++;
    return c;
}

int cram_write_container_header(cram_file* fd, cram_container* c) {
    std::vector<uint8_t> buf(55 + 5 * c->landmark.size());
    uint8_t* p = buf.data();
    cram_put_le32(p, (uint32_t)c->length);
    p += 4;
    // The bytes are -2 as a five-byte ITF8 number, then a start and a span of 0; the container's
    // own reference fields are ignored in this case.
    if (c->multi_seq) {
        static const uint8_t multi[7] = {0xff, 0xff, 0xff, 0xff, 0x0e, 0x00, 0x00};
        memcpy(p, multi, 7);
        p += 7;
    } else {
        p += itf8_pack(p, c->ref_seq_id);
        p += itf8_pack(p, c->ref_seq_start);
        p += itf8_pack(p, c->ref_seq_span);
    }
    p += itf8_pack(p, c->num_records);
    p += ltf8_pack(p, (uint64_t)c->record_counter);
    p += ltf8_pack(p, (uint64_t)c->num_bases);
    p += itf8_pack(p, c->num_blocks);
    p += itf8_pack(p, (int32_t)c->landmark.size());
    for (int32_t l : c->landmark) p += itf8_pack(p, l);
    // The checksum runs from the length to the last landmark, so all these fields must be final
    // before the call.
    c->crc32 = crc32Calc(0, buf.data(), (size_t)(p - buf.data()));
    cram_put_le32(p, c->crc32);
    p += 4;
    size_t n = (size_t)(p - buf.data());
    if (cram_stream_write(buf.data(), 1, n, fd->stream.get()) != n) {
        fd->error_flags |= CRAM_ERR_IO;
        fd->sys_errno = errno;
        return -1;
    }
    return 0;
}

// The header goes out first and is not computed here: length, block count and landmarks must
// already match the blocks that follow. Null slices and null blocks are skipped.
int cram_write_container(cram_file* fd, cram_container* c) {
    if (cram_write_container_header(fd, c) < 0) return -1;
    if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block.get()) < 0) return -1;
    for (auto& s : c->slices) {
        if (!s) continue;
        if (s->hdr_block && cram_write_block(fd, s->hdr_block.get()) < 0) return -1;
        for (auto& b : s->block)
            if (b && cram_write_block(fd, b.get()) < 0) return -1;
    }
    return cram_stream_flush(fd->stream.get()) == 0 ? 0 : -1;
}

int cram_write_container_body(cram_file* fd, cram_container* c) {
    IOHandle* s = fd->stream.get();
    off_t mark = cram_stream_tell(s);
    if (c->comp_hdr_block) {
        if (cram_write_block(fd, c->comp_hdr_block.get()) < 0) return -1;
        off_t now = cram_stream_tell(s);
        // Sizes are differences of stream positions. If the body starts at 0, the compression
        // header ends at 120 and the first slice at 900, comp_hdr_size is 120 and that slice's
        // data_size is 780.
        c->comp_hdr_size = now - mark;
        mark = now;
        c->comp_hdr_block.reset();
    }
    for (auto& sl : c->slices) {
        if (!sl) continue;
        for (auto& b : sl->block)
            if (b && cram_write_block(fd, b.get()) < 0) return -1;
        off_t now = cram_stream_tell(s);
        sl->data_size = now - mark;
        mark = now;
        // The blocks are on the stream now and can be freed; the slice header stays, since
        // cram_write_container_from still has to write it.
        cram_slice_release(sl.get(), true);
    }
    return cram_stream_flush(s) == 0 ? 0 : -1;
}

int cram_write_container_from(cram_file* fd, cram_container* c, const int64_t* skips,
                              IOHandle* src) {
    if (cram_write_container_header(fd, c) < 0) return -1;
    // A compression header held in memory is written from there and src does not move. Without
    // one, as after cram_write_container_body, comp_hdr_size bytes are copied from src.
    if (c->comp_hdr_block) {
        if (cram_write_block(fd, c->comp_hdr_block.get()) < 0) return -1;
    } else if (cram_copy_bytes(src, fd->stream.get(), c->comp_hdr_size) < 0) {
        fd->error_flags |= CRAM_ERR_IO;
        return -1;
    }
    size_t i = 0;
    for (auto& sl : c->slices) {
        if (!sl) continue;
        if (sl->hdr_block && cram_write_block(fd, sl->hdr_block.get()) < 0) return -1;
        // Whence 1 moves relative to the current position. i advances only for slices that exist,
        // so skips has no element for a null slice.
        if (skips && cram_stream_seek(src, skips[i], 1) < 0) {
            fd->error_flags |= CRAM_ERR_IO;
            return -1;
        }
        ++i;
        if (cram_copy_bytes(src, fd->stream.get(), sl->data_size) < 0) {
            fd->error_flags |= CRAM_ERR_IO;
            return -1;
        }
    }
    return cram_stream_flush(fd->stream.get()) == 0 ? 0 : -1;
}

// These blocks have fixed content ids and live in their own fields. They are not entered in
// s->block or block_by_id, so a lookup by id does not find them.
static void create_working_blocks(cram_slice* s) {
    s->name_blk = cram_block_create(EXTERNAL, 0);
    s->seqs_blk = cram_block_create(EXTERNAL, 12);
    s->qual_blk = cram_block_create(EXTERNAL, 11);
    s->base_blk = cram_block_create(EXTERNAL, 1);
    s->soft_blk = cram_block_create(EXTERNAL, 13);
    s->aux_blk = cram_block_create(EXTERNAL, 14);
}

cram_slice_ptr cram_slice_create(int32_t content_type, int record_capacity) {
    if (record_capacity < 0) return nullptr;
    auto s = std::make_unique<cram_slice>();
    s->hdr.content_type = content_type;
    s->max_rec = record_capacity;
    create_working_blocks(s.get());
    return s;
}

void cram_slice_release(cram_slice* s, bool keep_header) {
    s->block.clear();
    // The table holds plain pointers to the blocks just freed, so it has to be emptied together
    // with them.
    memset(s->block_by_id, 0, sizeof s->block_by_id);
    s->name_blk.reset();
    s->seqs_blk.reset();
    s->qual_blk.reset();
    s->base_blk.reset();
    s->soft_blk.reset();
    s->aux_blk.reset();
    s->qual_len.clear();
    s->qual_flags.clear();
    if (!keep_header) {
        s->hdr_block.reset();
        s->hdr = cram_slice_header();
    }
}

int cram_decode_slice_header(cram_file* fd, cram_block* b, cram_slice_header* h) {
    if (b->method != 0 && cram_block_uncompress(b) < 0) return -1;
    const uint8_t* p = b->bytes();
    // Taken after the decompression above, which changes the block in place. Each number read is
    // bounded by the bytes left, so a truncated header fails instead of running past the end.
    size_t avail = (size_t)b->uncomp_size, at = 0;
    auto rd = [&](int32_t* v) {
        int n = itf8_unpack(p + at, avail - at, v);
        if (n < 0) return false;
        at += (size_t)n;
        return true;
    };
    *h = cram_slice_header();
    h->content_type = b->content_type;
    if (!p) return -1;
    if (!rd(&h->ref_seq_id) || !rd(&h->ref_seq_start) || !rd(&h->ref_seq_span) ||
        !rd(&h->num_records))
        return -1;
    if (fd->major() >= 3) {
        uint64_t v;
        int n = ltf8_unpack(p + at, avail - at, &v);
        if (n < 0) return -1;
        at += (size_t)n;
        h->record_counter = (int64_t)v;
    } else {
        int32_t v;
        if (!rd(&v)) return -1;
        h->record_counter = v;
    }
    int32_t nids = 0;
    if (!rd(&h->num_blocks) || !rd(&nids)) return -1;
    // Each content id takes at least a byte of this block.
    if (h->num_blocks < 0 || nids < 0 || (size_t)nids > avail - at) return -1;
    h->block_content_ids.resize((size_t)nids);
    for (auto& id : h->block_content_ids)
        if (!rd(&id)) return -1;
    if (!rd(&h->ref_base_id)) return -1;
    // Versions before 0x201 have no checksum here. Bytes after the last field are not read.
    if (fd->version >= 0x201) {
        if (avail - at < 16) return -1;
        memcpy(h->md5, p + at, 16);
        at += 16;
    }
    return 0;
}

static cram_slice_ptr slice_fail(cram_file* fd) {
    fd->error_flags |= CRAM_ERR_IO;
    return nullptr;
}

cram_slice_ptr cram_read_slice(cram_file* fd) {
    auto b = cram_read_block(fd);
    if (!b) return slice_fail(fd);
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        return slice_fail(fd);
    }
    auto s = std::make_unique<cram_slice>();
    // Measured before decoding, because decoding may decompress the block in place.
    s->hdr_size = cram_block_file_size(fd, b.get());
    if (cram_decode_slice_header(fd, b.get(), &s->hdr) < 0) {
        fprintf(stderr, "Malformed slice header\n");
        return slice_fail(fd);
    }
    s->hdr_block = std::move(b);
    // The count comes from the file, so the reservation is capped; a larger slice still loads,
    // with the vector growing as blocks really arrive.
    s->block.reserve((size_t)std::min<int32_t>(s->hdr.num_blocks, 1024));
    for (int32_t i = 0; i < s->hdr.num_blocks; ++i) {
        auto d = cram_read_block(fd);
        if (!d) return slice_fail(fd);
        s->data_size += cram_block_file_size(fd, d.get());
        if (d->content_type == EXTERNAL) {
            int32_t id = d->content_id;
            // Ids 0 to 255 have a slot each. Others share 251 slots by remainder, made
            // non-negative: 300 goes to 256 + 49 = 305 and -1 to 256 + 250 = 506.
            size_t slot = id >= 0 && id < 256 ? (size_t)id : 256 + (size_t)(((id % 251) + 251) % 251);
            // The pointer outlives the move below, since the block itself stays where it is when
            // its owner enters the vector.
            s->block_by_id[slot] = d.get();
        }
        s->block.push_back(std::move(d));
    }
    create_working_blocks(s.get());
    s->last_apos = s->hdr.ref_seq_start;
    return s;
}

cram_block* cram_slice_block_by_id(const cram_slice* s, int32_t id) {
    size_t slot = id >= 0 && id < 256 ? (size_t)id : 256 + (size_t)(((id % 251) + 251) % 251);
    cram_block* b = s->block_by_id[slot];
    // Ids 300 and 551 both map to slot 305, where the block read later wins. The id is therefore
    // checked, and the loop below finds a displaced block; it expects no null entries.
    if (b && b->content_id == id) return b;
    for (auto& blk : s->block)
        if (blk->content_type == EXTERNAL && blk->content_id == id) return blk.get();
    return nullptr;
}
