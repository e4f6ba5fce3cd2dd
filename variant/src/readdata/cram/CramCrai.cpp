/*
 * Loads, queries, compares and builds .crai indexes. cram_index_read_crai turns the lines into one
 * tree per reference, in which an entry lying inside an earlier one becomes its child; slot ref_id
 * + 1 holds a reference, so slot 0 is for reference -1. cram_index_chunks gets a starting entry
 * from cram_index_query, walks the tree from there and merges the hits into chunks keyed by
 * container offset and slice number. cram_index_build scans a CRAM file container by container and
 * writes the lines to a scratch file, which takes the index name only when complete.
 */
#include "readdata/cram/CramCrai.h"
#include "base/StringUtil.h"
#include "base/DataNumber.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "base/Settings.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

cram_index_node make_root(int32_t ref_id) {
    cram_index_node n;
    n.ref_id = ref_id;
    return n;
}

}  // namespace

int cram_index_read_crai(std::vector<cram_index_node>* index, const char* cram_path) {
    // An index that already has slots is left alone, so repeated calls do not read the file twice.
    if (!index->empty()) return 0;
    index->push_back(make_root(-1));
    std::vector<cram_index_node*> path{&(*index)[0]};
    std::string name = withSuffix(std::string(cram_path), ".crai");
    // Plain text is read as it is, gzip through the decompressor.
    unsigned char magic[2] = {0, 0};
    {
        std::unique_ptr<IOHandle> probe = openIOHandle(name.c_str(), "r");
        if (!probe) return -1;
        // A file shorter than two bytes leaves zeros in magic and is read as plain text. The file
        // is opened again below, so that parsing starts at byte 0.
        const ssize_t got = probe->read(magic, 2);
        probe->close();
        if (got < 0) return -1;
    }
    const bool gz = magic[0] == 0x1f && magic[1] == 0x8b;
    std::unique_ptr<IOHandle> in = gz ? cram_stream_gzopen(name.c_str(), "r") : openIOHandle(name.c_str(), "r");
    if (!in) return -1;
    char line[4096];
    int64_t prev_container = 0;
    int32_t prev_slice_offset = 0, slice_number = 0;
    int32_t last_ref = -1;
    while (cram_stream_gets(line, sizeof line, in.get())) {
        int32_t ref_id, start, span, slice_offset, slice_size;
        int64_t container;
        int64_t f[6];
        // Six whole numbers, as the index format gives them.
        const char* after = readBlankSeparatedNumbers(line, 6, INT32_MIN, INT64_MAX, f);
        // The parser's upper limit is wide enough for the container offset, so the five 32-bit
        // fields are checked here. A line that does not fit is skipped, while a reference below -1
        // further down fails the whole read.
        if (!after || (*after && *after != '\n' && *after != '\r') || f[0] > INT32_MAX || f[1] > INT32_MAX ||
            f[2] > INT32_MAX || f[4] > INT32_MAX || f[5] > INT32_MAX)
            continue;
        ref_id = int32_t(f[0]), start = int32_t(f[1]), span = int32_t(f[2]), container = f[3];
        slice_offset = int32_t(f[4]), slice_size = int32_t(f[5]);
        if (container == prev_container) {
            // Lines of one slice share its offset and so its number. Offsets 300, 300, 900 in one
            // container give slice numbers 0, 0, 1.
            if (slice_offset != prev_slice_offset) slice_number++;
        } else {
            slice_number = 0;
        }
        prev_container = container;
        prev_slice_offset = slice_offset;
        if (ref_id < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", ref_id);
            return -1;
        }
        if (ref_id != last_ref) {
            // A first line for reference 3 grows the index to 5 slots and uses slot 4; slots 1 to
            // 3 stay empty and get their ids from the loop below. The lines of a reference must
            // stand together, since returning to it starts from an empty root.
            if (index->size() < (size_t)ref_id + 2) index->resize((size_t)ref_id + 2);
            (*index)[(size_t)ref_id + 1] = make_root(ref_id);
            for (size_t i = 0; i < index->size(); ++i) (*index)[i].ref_id = (int32_t)i - 1;
            // The resize may have moved the slots, so the old pointers in path are dropped and the
            // path starts again at the new root.
            path.assign(1, &(*index)[(size_t)ref_id + 1]);
            last_ref = ref_id;
        }
        cram_index_node e;
        e.ref_id = ref_id;
        e.start = start;
        // The end is inclusive: start 100 and span 50 give 149.
        e.end = (int32_t)((int64_t)start + span - 1);
        e.slice_offset = slice_offset;
        e.slice_size = slice_size;
        e.container_offset = container;
        e.slice_number = slice_number;
        while (path.size() > 1 && (path.back()->start > e.start || path.back()->end < e.end)) path.pop_back();
        // By now path ends at the innermost entry that contains e, or at the root, which is never
        // popped. After 100-500, the entry 200-300 becomes its child, while 400-600 fits neither
        // and goes under the root. Growing this children vector breaks no pointer in path, because
        // path holds only its owner and the owner's ancestors.
        path.back()->children.push_back(std::move(e));
        path.push_back(&path.back()->children.back());
    }
    return 0;
}

const cram_index_node* cram_index_query(const std::vector<cram_index_node>& index, int tid, int64_t pos1) {
    // Slot tid + 1 must exist; -1 is accepted and reads slot 0.
    if (tid < -1 || (size_t)tid + 1 >= index.size()) return nullptr;
    const std::vector<cram_index_node>& e = index[(size_t)tid + 1].children;
    if (e.empty()) return nullptr;
    // Within a reference, top-level entries ascend by start and by end (an
    // entry inside its predecessor is that one's child).
    size_t a = (size_t)(std::lower_bound(e.begin(), e.end(), pos1,
                                         [](const cram_index_node& n, int64_t p) { return n.end < p; }) -
                        e.begin());
    size_t u = (size_t)(std::upper_bound(e.begin(), e.end(), pos1,
                                         [](int64_t p, const cram_index_node& n) { return p < n.start; }) -
                        e.begin());
    // a is the first entry ending at or after pos1 and u the first starting after it, so a < u
    // means that entry a covers the position. With 100-200 and 300-400, position 150 gives a = 0
    // and u = 1.
    if (a < u) return &e[a];
    // Nothing covers the position, so the entry before the gap is returned: 250 gives the first of
    // those two entries. A position before them all also gives the first, one past them all the
    // last. The caller must test for overlap itself.
    if (u < e.size()) return &e[u ? u - 1 : 0];
    return &e.back();
}

namespace {

// Appends the slices of entries [from, end of list) and their children;
// false once an entry starts past the region.
bool walk_entries(const std::vector<cram_index_node>& list, size_t from, int tid, int64_t start1, int64_t end,
                  std::vector<cram_chunk>* out) {
    for (size_t i = from; i < list.size(); ++i) {
        const cram_index_node& n = list[i];
        if (tid >= 0) {
            if (n.ref_id > tid) return false;
            // Skipping an entry skips its children too, which is sound because they lie inside it.
            if (n.ref_id < tid || n.end < start1) continue;
            // Entries come in order of start, so nothing later can reach the region. The false
            // passes up through the recursion and ends the whole walk.
            if (n.start > end) return false;
        }
        // A slice is a half-open range of one: container offset 5000 and slice 2 give 5000 * 65536
        // + 2 = 327680002, ending at 327680003. Neighbouring slices of a container therefore touch
        // and can be merged.
        uint64_t v = ((uint64_t)n.container_offset << 16) + (uint64_t)n.slice_number;
        out->push_back({v, v + 1});
        if (!walk_entries(n.children, 0, tid, start1, end, out)) return false;
        if (tid < 0) return false;
    }
    return true;
}

}  // namespace

int cram_index_chunks(const std::vector<cram_index_node>& index, int tid, int64_t begin, int64_t end,
                      std::vector<cram_chunk>* chunks) {
    chunks->clear();
    // The region is zero-based and half-open while the entries are one-based and inclusive. Begin
    // 99 and end 200 become 100 to 200, so only begin is shifted.
    const cram_index_node* first = cram_index_query(index, tid, begin + 1);
    if (!first) return 0;
    const std::vector<cram_index_node>& top = index[(size_t)tid + 1].children;
    // The query returned an entry of this same vector, so the pointer difference is its position.
    walk_entries(top, (size_t)(first - top.data()), tid, begin + 1, end, chunks);
    if (tid < 0) {
        if (chunks->empty()) return 0;
        // For reference -1 only the first slice matters: the chunk runs from there without an end.
        chunks->resize(1);
        (*chunks)[0].end = UINT64_MAX;
        return 1;
    }
    if (chunks->size() > 1) {
        // The merge below compares a chunk with the last merged one only, so it needs them in file
        // order.
        std::sort(chunks->begin(), chunks->end(), [](const cram_chunk& x, const cram_chunk& y) {
            return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
        });
        std::vector<cram_chunk> merged;
        for (const cram_chunk& c : *chunks) {
            // A slice with several lines for the reference yields equal chunks, which are dropped
            // here. Slices 0 and 1 of a container join into one chunk; 0 and 2 stay apart.
            if (!merged.empty() && c.end <= merged.back().end) continue;
            if (!merged.empty() && c.begin <= merged.back().end)
                merged.back().end = c.end;
            else
                merged.push_back(c);
        }
        *chunks = std::move(merged);
    }
    return (int)chunks->size();
}

namespace {

// A parent comes before its children, which restores the order of the index lines. The pointers
// are good only while the trees stay unchanged.
void flatten(const std::vector<cram_index_node>& list, std::vector<const cram_index_node*>* out) {
    for (const cram_index_node& n : list) {
        out->push_back(&n);
        flatten(n.children, out);
    }
}

// The span is worked out again from the inclusive end, and the slice number is printed, not the
// slice offset.
void print_entry(FILE* out, char side, int ref, size_t j, const cram_index_node& n) {
    fprintf(out, "%c index[%d][%d] %d\t%d\t%d\t%ld\t%d\t%d\n", side, ref, (int)j, n.ref_id, n.start,
            (int)((int64_t)n.end - n.start + 1), (long)n.container_offset, n.slice_number, n.slice_size);
}

}  // namespace

int cram_index_compare(const std::vector<cram_index_node>& a, const std::vector<cram_index_node>& b, int count,
                       FILE* out) {
    const bool all = indexCompareAll();
    bool differ = false, haveShift = false;
    int64_t shift = 0;
    std::vector<const cram_index_node*> ea, eb;
    for (int i = 0; i < count; ++i) {
        ea.clear();
        eb.clear();
        // A slot missing from one index counts as an empty list, so it equals a slot without
        // entries.
        if ((size_t)i < a.size()) flatten(a[(size_t)i].children, &ea);
        if ((size_t)i < b.size()) flatten(b[(size_t)i].children, &eb);
        if (ea.size() != eb.size()) {
            if (out) {
                fprintf(out, "< index[%d] slice size %d\n", i, (int)ea.size());
                fprintf(out, "> index[%d] slice size %d\n", i, (int)eb.size());
            }
            return -1;
        }
        for (size_t j = 0; j < ea.size(); ++j) {
            const cram_index_node &x = *ea[j], &y = *eb[j];
            // Two files may differ by a constant number of bytes before their containers. The
            // first pair sets the shift: 1000 against 1040 makes it 40, and an entry at 5000 must
            // then match one at 5040. One shift serves all references.
            const int64_t d = y.container_offset - x.container_offset;
            if (!haveShift) {
                haveShift = true;
                shift = d;
            }
            if (d == shift && x.ref_id == y.ref_id && x.start == y.start && x.end == y.end &&
                x.slice_number == y.slice_number && x.slice_size == y.slice_size)
                continue;
            if (out) {
                print_entry(out, '<', i, j, x);
                print_entry(out, '>', i, j, y);
            }
            differ = true;
            // Comparison stops at the first difference unless the setting asks for all of them. A
            // difference in the number of entries ends it above in either case.
            if (!all) return -1;
        }
    }
    return differ ? -1 : 0;
}

namespace {

// Owns the output while it is being built. Each early return of cram_index_build closes the stream
// and removes the scratch file through the destructor, unless gz and tmp were cleared before.
struct CraiOut {
    gzFile gz = nullptr;
    std::string path, tmp;
    bool ok = true;
    ~CraiOut() {
        if (gz) gzclose(gz);
        if (!tmp.empty()) removeScratchFile(tmp);
    }
    // The first failed write clears ok and later lines do nothing, so the result needs checking
    // only once, at the end.
    void line(int32_t ref, int64_t start, int64_t span, int64_t coff, int32_t landmark, int64_t size) {
        if (ok && gzprintf(gz, "%d\t%lld\t%lld\t%lld\t%d\t%lld\n", ref, (long long)start, (long long)span,
                           (long long)coff, landmark, (long long)size) <= 0)
            ok = false;
    }
};

int build_fail(cram_file* fd, int32_t bits) {
    fd->error_flags |= bits;
    return -1;
}

// One line per run of records of one reference in a decoded slice.
void multi_ref_lines(CraiOut* out, const cram_decoded_slice& d, int64_t coff, int32_t landmark, int64_t size) {
    // All runs get the slice's own offset and size, so the reader gives them the same slice
    // number.
    std::vector<cram_ref_run> runs;
    cram_decoded_ref_runs(d, &runs);
    for (const cram_ref_run& r : runs) out->line(r.ref_id, r.start, (int64_t)r.end - r.start + 1, coff, landmark, size);
}

}  // namespace

int cram_index_build(cram_file* fd, const char* cram_path) {
    if (strlen(cram_path) > 4090) return -1;
    CraiOut out;
    out.path = withSuffix(std::string(cram_path), ".crai");
    // Beside the index, for the rename; under a name of its own.
    try {
        out.tmp = createScratchFile(directoryOf(out.path), out.path, 0);
    } catch (const Exception& e) {
        fprintf(stderr, "%s", e.what());
        return -1;
    }
    {
        // Inside this block fd is a file descriptor and hides the CRAM file. gzdopen takes it over
        // when it succeeds, so it is closed here only when that fails.
        const int fd = openRunFile(out.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        out.gz = fd < 0 ? nullptr : gzdopen(fd, "wb");  // source-check: a descriptor openRunFile gave
        if (fd >= 0 && !out.gz) close(fd);
    }
    if (!out.gz) {
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to open file %s, %s\n"), out.path.c_str(), strerror(errno)));
        return -1;
    }
    IOHandle* s = fd->stream.get();
    const bool checkCounter = settingIsSet(Setting::CramCheckRecordCounter);
    int64_t indexed = 0;  // records of the slices indexed so far
    for (;;) {
        cram_container_ptr c = cram_read_container(fd);
        // Null means the end or a failure; the error flags tell which after the loop.
        if (!c) break;
        const int64_t body = c->offset + c->header_size;
        // A container without slices gives no lines and is passed over as a whole.
        if (fd->last_was_eof_container || c->landmark.empty()) {
            if (cram_seek(fd, body + c->length, SEEK_SET) < 0) return build_fail(fd, CRAM_ERR_IO);
            continue;
        }
        cram_block_ptr b = cram_read_block(fd);
        if (!b || b->content_type != COMPRESSION_HEADER) return build_fail(fd, CRAM_ERR_IO);
        cram_compression_header_ptr h = cram_decode_compression_header(fd, b.get());
        if (!h) return build_fail(fd, CRAM_ERR_IO);
        // The counter should equal the records of the slices before this container, so it is
        // compared before this container's slices are added.
        if (checkCounter && c->record_counter != indexed) {
            fprintf(stderr, "%s: container at byte %lld has record counter %lld, but %lld records come before it\n",
                    fd->file_name.c_str(), (long long)c->offset, (long long)c->record_counter, (long long)indexed);
            return build_fail(fd, CRAM_ERR_IO);
        }
        for (int32_t landmark : c->landmark) {
            // Landmarks count from the end of the container header. Offset 1000, a 30-byte header
            // and landmark 250 put the slice at byte 1280. A wrong landmark would send later
            // readers of the index to the wrong place.
            if ((int64_t)cram_stream_tell(s) != body + landmark) {
                fprintf(stderr, "%s: slice at byte %lld is not where its container says\n", fd->file_name.c_str(),
                        (long long)(body + landmark));
                return build_fail(fd, CRAM_ERR_IO);
            }
            fd->container_end = body + c->length;
            cram_slice_ptr sl = cram_read_slice(fd);
            if (!sl) return build_fail(fd, CRAM_ERR_IO);
            indexed += sl->hdr.num_records;
            // Covers the slice header block and its data blocks, as the stream now stands behind
            // the last of them.
            const int64_t size = (int64_t)cram_stream_tell(s) - (body + landmark);
            // A single-reference slice has its range in the header. For -2 the header names no one
            // reference, so the records must be decoded to find the runs.
            if (sl->hdr.ref_seq_id != -2) {
                out.line(sl->hdr.ref_seq_id, sl->hdr.ref_seq_start, sl->hdr.ref_seq_span, c->offset, landmark, size);
                continue;
            }
            cram_decoded_slice d;
            if (cram_decode_slice(fd, c.get(), h.get(), sl.get(), &d) != 0) {
                fprintf(stderr, "%s: multi-reference slice at byte %lld does not decode; no index written\n",
                        fd->file_name.c_str(), (long long)(body + landmark));
                return build_fail(fd, CRAM_ERR_IO);
            }
            multi_ref_lines(&out, d, c->offset, landmark, size);
        }
        // Bytes left over after the last slice, or blocks running past the length, show up here.
        if ((int64_t)cram_stream_tell(s) != body + c->length) {
            fprintf(stderr, "%s: container at byte %lld does not end where its length says\n", fd->file_name.c_str(),
                    (long long)c->offset);
            return build_fail(fd, CRAM_ERR_IO);
        }
    }
    if (fd->error_flags) return -1;
    // Closing flushes the compressed data, so some write errors appear only now and both results
    // are checked before the rename. Clearing gz keeps the destructor from closing it twice.
    int zc = gzclose(out.gz);
    out.gz = nullptr;
    if (zc != Z_OK || !out.ok) {
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to write to file %s, %s\n"), out.path.c_str(),
                                        zc != Z_OK ? zError(zc) : strerror(errno)));
        return build_fail(fd, CRAM_ERR_IO);
    }
    // The mode of any new file, not the scratch's 0600.
    chmod(out.tmp.c_str(), newFileMode());
    // Until this succeeds an existing index stays untouched; on failure tmp is still set and the
    // destructor removes the scratch file.
    if (rename(out.tmp.c_str(), out.path.c_str()) != 0) {  // source-check: a scratch file onto its index name
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to write to file %s, %s\n"), out.path.c_str(), strerror(errno)));
        return build_fail(fd, CRAM_ERR_IO);
    }
    keepScratchFile(out.tmp);
    out.tmp.clear();
    return 0;
}
