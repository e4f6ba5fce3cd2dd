/*
 * Reads a CRAM stream as BAM records, container by container and slice by slice, either in file
 * order or limited to the range held in the cram_file. Control descends from next() through
 * next_slice() and next_container() to the header reads, and load_slice() decodes a slice whose
 * records next() then hands out. The reader holds the current container, the one before it, so
 * that a step back costs no header read, and summaries by file offset that let a range scan pass
 * over containers. The stop, eof and error bits in the cram_file are shared by these steps, so a
 * seek or a new range must clear stop before reading goes on.
 */
#include "readdata/cram/CramReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramCrai.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

int64_t container_body(const cram_container& c) { return c.offset + c.header_size; }
// Also the offset where the next container starts, which is how next_container() steps through the
// file.
int64_t container_end(const cram_container& c) { return container_body(c) + c.length; }

}  // namespace

// The summaries stay, since they are keyed by file offset. With no current container,
// next_container() takes its start from the stream position.
void cram_reader::reset() {
    cur_.clear();
    kept_.clear();
}

cram_container_summary cram_container_summarize(const cram_container& c) {
    cram_container_summary s;
    s.ref_id = c.ref_seq_id;
    s.start = c.ref_seq_start;
    // Last position covered, inclusive, and added in 64 bits so a large span cannot overflow:
    // start 100 with span 50 gives 149.
    s.end = (int32_t)std::min<int64_t>((int64_t)c.ref_seq_start + c.ref_seq_span - 1, INT32_MAX);
    s.total = (int64_t)c.header_size + c.length;
    s.length = c.length;
    return s;
}

void cram_container_cache_put(cram_file* fd, int64_t coff, const cram_container_summary& s) {
    cram_file_reader(fd)->cache_put(coff, s);
}

// Runs after decoding because the answer comes from the records. Both headers are rewritten, so
// next_slice() already tests the learnt reference, and the cached summary lets a later scan skip
// the container unread.
void cram_reader::learn_reference() {
    cram_container& c = *cur_.ctr;
    cram_slice_header& h = cur_.slice->hdr;
    const std::vector<cram_record>& recs = cur_.dec.recs;
    if (fd_->range_refid == -2 || h.ref_seq_id != -2 || c.landmark.size() != 1 || recs.empty()) return;
    const int32_t id = recs[0].ref_id;
    // The smallest start, not the first: starts need not be sorted here.
    int32_t start = INT32_MAX, end = INT32_MIN;
    for (const cram_record& r : recs) {
        if (r.ref_id != id) return;
        start = std::min(start, r.align_start);
        end = std::max(end, r.align_end);
    }
    // Both ends count: records covering 500-600 and 450-520 give start 450, end 600 and span 151.
    const int32_t span = (int32_t)std::min<int64_t>((int64_t)end - start + 1, INT32_MAX);
    h.ref_seq_id = c.ref_seq_id = id;
    h.ref_seq_start = c.ref_seq_start = start;
    h.ref_seq_span = c.ref_seq_span = span;
    cram_container_cache_put(fd_, c.offset, cram_container_summarize(c));
}

// Positions are 1-based and inclusive on both sides. With a range of 1001 to 2000, a container
// ending at 1000 is skipped and one starting at 2001 is past the range. A multi-reference
// container (-2) is always wanted, as only its records can tell.
int cram_reader::classify(const cram_container_summary& c) const {
    const int32_t q = fd_->range_refid;
    if (c.length == 0) return -1;
    if (q == -2 || c.ref_id == -2) return 0;
    if (c.ref_id >= 0 && q >= 0) {
        if (c.ref_id > q) return 1;
        if (c.ref_id < q) return -1;
        if (c.end < fd_->range_start) return -1;
        if (fd_->range_end < c.start) return 1;
        return 0;
    }
    // Data without a reference sorts after every reference, so for a range on a reference it means
    // the range is over.
    if (c.ref_id < 0) return q < 0 ? 0 : 1;
    return -1;
}

// Reads the container header at `at` and, for a container with records, its
// compression header: 1 with a container that has slices, 0 for the
// end-of-file or an empty container (header read, body not), -1 at the end of
// the stream or on failure (error bits tell which).
int cram_reader::read_container_at(int64_t at, cram_read_pos* into) {
    into->clear();
    if (cram_seek(fd_, at, SEEK_SET) < 0) {
        fd_->error_flags |= CRAM_ERR_IO;
        return -1;
    }
    cram_container_ptr c = cram_read_container(fd_);
    if (!c) return -1;
    // An existing entry is not overwritten: it may hold the single reference found by
    // learn_reference(), while the header on file still says -2.
    if (!cache_.count(c->offset)) cache_[c->offset] = cram_container_summarize(*c);
    const bool empty = fd_->last_was_eof_container || c->num_records == 0 || c->landmark.empty();
    into->ctr = std::move(c);
    // The container is left in place so that the caller can work out where the next one starts.
    if (empty) return 0;
    cram_block_ptr b = cram_read_block(fd_);
    if (!b || b->content_type != COMPRESSION_HEADER) {
        fprintf(stderr, "%s: container at byte %lld has no compression header\n", fd_->file_name.c_str(),
                (long long)at);
        fd_->error_flags |= CRAM_ERR_IO;
        into->clear();
        return -1;
    }
    into->hdr = cram_decode_compression_header(fd_, b.get());
    if (!into->hdr) {
        into->clear();
        return -1;
    }
    return 1;
}

// A cached summary settles a skip or a stop without touching the stream. Only a wanted or unknown
// container is read, and an unknown one is classified after its header is in.
int cram_reader::container_in_range(int64_t* at, int* status) {
    *status = 0;
    auto hit = cache_.find(*at);
    if (hit != cache_.end()) {
        int k = classify(hit->second);
        if (k < 0) {
            *at += hit->second.total;
            *status = -1;
            return 0;
        }
        if (k > 0) {
            *status = 1;
            return 0;
        }
        // The wanted container is the one kept from before, so its headers are reused and reading
        // restarts at its first slice.
        if (kept_.ctr && kept_.ctr->offset == *at && kept_.hdr) {
            std::swap(cur_, kept_);
            kept_.clear();
            cur_.clear_slice();
            cur_.next_landmark = 0;
            return 1;
        }
    }
    int r = read_container_at(*at, &cur_);
    if (r < 0) return 0;
    int k = r == 0 ? -1 : classify(cache_[*at]);
    if (k == 0) return 1;
    // Taken before clear(), which frees the container.
    const int64_t total = (int64_t)cur_.ctr->header_size + cur_.ctr->length;
    cur_.clear();
    if (k < 0) {
        *at += total;
        *status = -1;
        return 0;
    }
    // Puts the stream back at the start of the container that was not used, since next_container()
    // resumes from the stream when none is current.
    cram_seek(fd_, *at, SEEK_SET);
    *status = 1;
    return 0;
}

// Counts only the records left unread; the callers clear or replace the position themselves.
void cram_reader::drop_current() {
    if (cur_.slice) cram_count(fd_, CRAM_CNT_DROPPED, cur_.remaining());
}

// Reads and decodes slice s of the current container: 0, or -1.
int cram_reader::load_slice(int s) {
    cram_container& c = *cur_.ctr;
    const int n = (int)c.landmark.size();
    if (s >= n) {
        fprintf(stderr,
                "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d "
                "instead.\n",
                (long)c.offset, s, n, n - 1);
        s = n - 1;
    }
    cur_.clear_slice();
    // Set on each load, because the current container may have been swapped in from kept_ while
    // the file still held another one's end.
    fd_->container_end = container_end(c);
    // Landmarks count from the body, not the container start: offset 1000, header size 30 and
    // landmark 200 seek to 1230.
    if (cram_seek(fd_, container_body(c) + c.landmark[(size_t)s], SEEK_SET) < 0) {
        fd_->error_flags |= CRAM_ERR_IO;
        return -1;
    }
    cur_.slice = cram_read_slice(fd_);
    // Advanced before the failure checks, so a further read goes on to the following slice instead
    // of retrying this one.
    cur_.next_landmark = s + 1;
    if (!cur_.slice) {
        fprintf(stderr, "failed to read slice\n");
        return -1;
    }
    if (cram_decode_slice(fd_, cur_.ctr.get(), cur_.hdr.get(), cur_.slice.get(), &cur_.dec) != 0) {
        fprintf(stderr, "Failure to decode slice\n");
        cur_.clear_slice();
        return -1;
    }
    cur_.slice_no = s;
    cur_.next_rec = 0;
    learn_reference();
    return 0;
}

// Moves to the next container that has slices (within the range when one is
// set): 1, 0 at the end, -1 on failure.
int cram_reader::next_container() {
    // Must be computed before the move below, which takes the container out of cur_.
    int64_t at = cur_.ctr ? container_end(*cur_.ctr) : (int64_t)cram_stream_tell(fd_->stream.get());
    if (cur_.ctr) {
        kept_ = std::move(cur_);
        cur_.clear();
    }
    for (;;) {
        if (fd_->stop) return 0;
        if (fd_->range_refid == -2) {
            int r = read_container_at(at, &cur_);
            if (r > 0) return 1;
            if (r == 0) {
                at = container_end(*cur_.ctr);
                cur_.clear();
                continue;
            }
        } else {
            int status;
            if (container_in_range(&at, &status)) return 1;
            // container_in_range() has already moved the offset past the skipped container, so the
            // loop just tries again.
            if (status < 0) continue;
            if (status > 0) {
                fd_->stop = 1;
                fd_->eof = 1;
                return 0;
            }
        }
        // Reached at the end of the stream and on failure alike; the error bits separate them.
        // With stop set, later reads return 0 until a seek or a new range clears it.
        fd_->stop = 1;
        return fd_->error_flags ? -1 : 0;
    }
}

int cram_reader::next_slice() {
    for (;;) {
        if (cur_.ctr && cur_.hdr && cur_.next_landmark < (int)cur_.ctr->landmark.size()) {
            if (fd_->stop) return 0;
            if (load_slice(cur_.next_landmark) < 0) return -1;
            // A slice past the range ends the read; one before it has its
            // records skipped one by one.
            const int32_t id = cur_.slice->hdr.ref_seq_id, q = fd_->range_refid;
            // A multi-reference slice (-2) passes this test and is filtered record by record in
            // next().
            if (q >= 0 && (id > q || id == -1)) {
                fd_->eof = 1;
                fd_->stop = 1;
                return 0;
            }
            return 1;
        }
        int r = next_container();
        if (r <= 0) return r;
    }
}

int cram_reader::next(bam1_t* b) {
    for (;;) {
        if (cur_.remaining() > 0) {
            const cram_record& cr = cur_.dec.recs[(size_t)cur_.next_rec];
            const int32_t h = fd_->range_refid;
            if (h != -2) {
                const int32_t r = cr.ref_id;
                bool skip = false;
                // Per record only the reference and the range start are tested; range_end is
                // applied to whole containers in classify(). With range_start 1001, a record
                // ending at 1000 is skipped and one ending at 1001 is returned.
                if (r >= 0 && h >= 0) {
                    if (r > h) {
                        fd_->eof = 1;
                        fd_->stop = 1;
                        return 0;
                    }
                    skip = r < h || cr.align_end < fd_->range_start;
                } else if (r != h) {
                    if (r < 0) {
                        fd_->eof = 1;
                        fd_->stop = 1;
                        return 0;
                    }
                    skip = true;
                }
                if (skip) {
                    cur_.next_rec++;
                    cram_count(fd_, CRAM_CNT_SKIPPED, 1);
                    continue;
                }
            }
            // Steps on before converting, so a record that fails is not tried again.
            const int k = cur_.next_rec++;
            if (cram_to_bam(fd_, cur_.slice.get(), &cur_.dec, k, b) < 0) return -1;
            cram_count(fd_, CRAM_CNT_READS, 1);
            return 1;
        }
        if (fd_->stop) return 0;
        int r = next_slice();
        if (r <= 0) return r;
    }
}

// The result is exact to a slice, not a record. For a container at offset 1000 whose first slice
// is being read it is 1000 << 16 = 65536000, and 65536001 once that slice is used up.
int64_t cram_reader::virtual_tell() {
    if (cur_.ctr) {
        const int n = std::max(cur_.next_landmark, 1);
        return (cur_.ctr->offset << 16) + (cur_.remaining() > 0 ? n - 1 : n);
    }
    return (int64_t)cram_stream_tell(fd_->stream.get()) << 16;
}

int cram_reader::seek_to_slice(int64_t coff, int s) {
    if (s < 0) return -1;
    fd_->stop = 0;
    fd_->eof = 0;
    // Going back to the previous container swaps the two, so alternating between neighbours
    // rereads neither header.
    if (!(cur_.ctr && cur_.ctr->offset == coff) && kept_.ctr && kept_.ctr->offset == coff && kept_.hdr) {
        drop_current();
        std::swap(cur_, kept_);
    }
    if (cur_.ctr && cur_.ctr->offset == coff && cur_.hdr) {
        // The slice is still decoded, so rewinding the record index is enough.
        if (cur_.slice && cur_.slice_no == s) {
            cram_count(fd_, CRAM_CNT_REWINDS, 1);
            cur_.next_rec = 0;
            return 0;
        }
        drop_current();
        return load_slice(s);
    }
    if (cur_.ctr) {
        drop_current();
        kept_ = std::move(cur_);
        cur_.clear();
    }
    int64_t at = coff;
    if (fd_->range_refid == -2) {
        int r = read_container_at(at, &cur_);
        if (r < 0 && fd_->error_flags) return -1;
        // Landing on an end or an empty container is a successful seek to the end: the return is 0
        // and the next read finds nothing.
        if (r <= 0) {
            cur_.clear();
            fd_->eof = 1;
            fd_->stop = 1;
            return 0;
        }
    } else {
        int status = -1;
        // Steps over containers before the range until one is loaded, the range is passed or the
        // stream ends.
        while (!container_in_range(&at, &status) && status < 0) {
        }
        if (!cur_.ctr) {
            if (status == 0 && fd_->error_flags) return -1;
            fd_->eof = 1;
            fd_->stop = 1;
            return 0;
        }
    }
    // The slice number belongs to the requested container; if the range moved the seek to a later
    // one, reading starts at its first slice.
    return load_slice(cur_.ctr->offset == coff ? s : 0);
}

int cram_reader::skip_to_unmapped() {
    for (;;) {
        while (cur_.remaining() > 0) {
            // The record is not consumed, so the following next() starts with it.
            if (cur_.dec.recs[(size_t)cur_.next_rec].ref_id < 0) return 0;
            cur_.next_rec++;
        }
        int r = next_slice();
        if (r < 0) return fd_->error_flags ? r : 0;
        if (r == 0) return 0;
    }
}

// Needs the index and the range to be set beforehand. It leaves stop and eof alone;
// cram_file_set_range() clears those.
int cram_reader::seek_to_range() {
    if (!fd_->index) return -1;
    const cram_index_node* e = cram_index_query(*fd_->index, fd_->range_refid, fd_->range_start);
    if (!e) return -1;
    drop_current();
    // Without this, next_container() would continue after the old container and ignore the seek
    // below.
    cur_.clear();
    if (cram_seek(fd_, e->container_offset, SEEK_SET) < 0) return -1;
    return 0;
}

cram_reader* cram_file_reader(cram_file* fd) {
    if (!fd->reader) fd->reader = std::make_unique<cram_reader>(fd);
    return fd->reader.get();
}

// Unlike next(), 0 means a record was read, and both the end and a failure give -1.
int cram_file_get_bam(cram_file* fd, bam1_t* b) {
    int r = cram_file_reader(fd)->next(b);
    return r > 0 ? 0 : -1;
}

int64_t cram_file_virtual_tell(cram_file* fd) { return cram_file_reader(fd)->virtual_tell(); }

// Undoes the packing of virtual_tell(): 65536001 splits into container offset 1000 and slice 1.
int cram_file_seek_virtual(cram_file* fd, uint64_t v) {
    return cram_file_reader(fd)->seek_to_slice((int64_t)(v >> 16), (int)(v & 0xffff));
}

int cram_file_set_range(cram_file* fd, int tid, int64_t begin, int64_t end) {
    fd->range_refid = tid < 0 ? -2 : tid;
    // Turns a 0-based half-open range into a 1-based inclusive one: begin 1000 and end 2000 become
    // 1001 and 2000. A negative begin counts as 0.
    fd->range_start = (int32_t)std::min<int64_t>(std::max<int64_t>(begin, 0) + 1, INT32_MAX);
    fd->range_end = (int32_t)std::min<int64_t>(end, INT32_MAX);
    fd->stop = 0;
    fd->eof = 0;
    return 0;
}

int cram_file_skip_to_unmapped(cram_file* fd) { return cram_file_reader(fd)->skip_to_unmapped(); }

void cram_file_set_index(cram_file* fd, const std::vector<cram_index_node>* index) { fd->index = index; }

// The range and the read position are not carried over, so each clone needs its own. The index
// pointer is shared, so the roots must outlive the clone too.
cram_file_ptr cram_file_clone(cram_file* fd, const char* path) {
    std::unique_ptr<IOHandle> s = cram_stream_dup(fd->stream.get());
    if (!s || cram_stream_seek(s.get(), 0, SEEK_SET) != 0) return nullptr;
    cram_file_ptr c = cram_open_handle(std::move(s), path, "r");
    if (!c) return nullptr;
    c->decode_md = fd->decode_md;
    c->verbose = fd->verbose;
    c->ignore_md5 = fd->ignore_md5;
    c->ignore_crc32 = fd->ignore_crc32;
    c->index = fd->index;
    c->ref_table.handle = fd->ref_table.handle;
    c->parent_counters = fd->counters;
    return c;
}
