// CRAM fixtures made by samtools from htslib's test corpora, and a walker that
// reads every container, slice and block of a CRAM with the library.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"

namespace cramtest {

inline const std::string kCorpus = "/usr/share/htslib-test/test/";

// One file stands for the whole corpus: the shell's test exits 0 only when ce.fa is readable, and
// the other files are not looked at.
inline bool haveCorpus() { return system(("test -r '" + kCorpus + "ce.fa'").c_str()) == 0; }
inline bool haveSamtools() { return system("samtools --version >/dev/null 2>&1") == 0; }

// Inside single quotes the shell expands nothing, so a path passes through literally. The string
// itself must hold no single quote, which would end the quoting early.
inline std::string q(const std::string& s) { return "'" + s + "'"; }

// samtools never looks a reference up online here.
inline std::string samtools(const testutil::TempDir& d) {
    // Variable assignments before a command apply to that command alone, so each samtools call in
    // a chain needs this prefix again, as in makeCram.
    return "REF_PATH=" + q(d.path() + "/no_ref_path") + " REF_CACHE=" + q(d.path() + "/no_ref_cache") +
           " samtools";
}

// Makes a CRAM of a corpus SAM with samtools and its .crai.
inline std::string makeCram(const testutil::TempDir& d, const std::string& sam, const std::string& fa,
                            const std::string& fmtOptions, const std::string& name) {
    std::string out = d.file(name);
    // Joined with &&, so indexing runs only after a successful view, and a failure of either makes
    // the function return an empty path.
    std::string cmd = samtools(d) + " view -T " + q(kCorpus + fa) + " -O cram," + fmtOptions + " -o " +
                      q(out) + " " + q(kCorpus + sam) + " && " + samtools(d) + " index " + q(out);
    if (system(cmd.c_str()) != 0) return "";
    return out;
}

// The corpus SAMs with their references, and the samtools format options
// every one of them is written with.
struct Corpus {
    const char* sam;
    const char* fa;
};
inline const Corpus kCorpora[] = {
    {"ce#1000.sam", "ce.fa"}, {"ce#5b.sam", "ce.fa"}, {"ce#unmap2.sam", "ce.fa"},
    {"xx#large_aux.sam", "xx.fa"}, {"auxf#values.sam", "auxf.fa"}, {"c1#pad1.sam", "c1.fa"},
};

// Positions matter: sharedCram names each file by its option's index here, so entry 0 becomes
// 0.cram and "version=3.0,use_bzip2" becomes 3.cram.
inline const char* const kOptions[] = {
    "version=2.1", "version=3.0", "version=3.1",
    "version=3.0,use_bzip2", "version=3.0,use_lzma", "version=3.1,use_arith", "version=3.1,use_fqz",
    "version=3.1,use_tok", "version=3.0,level=0", "version=3.1,level=1", "version=3.0,level=9",
    "version=3.1,level=9", "version=3.0,seqs_per_slice=100", "version=3.1,seqs_per_slice=37,slices_per_container=3",
    "version=3.0,multi_seq_per_slice=1,seqs_per_slice=300", "version=3.1,embed_ref=1", "version=3.0,no_ref=1",
};

#ifdef QV_SHARED_FIXTURES_DIR
// makeCram's CRAM (and its index) of a corpus SAM with one of kOptions: the
// corpus is written with every option once for all the test processes of
// the run that ask; only read.
inline std::string sharedCram(const std::string& sam, const std::string& fa, const std::string& fmtOptions) {
    // Being static, the version is asked for once per process. As part of the key it keeps files
    // from different samtools versions apart.
    static const std::string version = testutil::runOutput("samtools --version");
    // NUL separators keep neighbouring parts from running together, so "ab" + "c" and "a" + "bc"
    // give different keys. Every option goes in too, because changing the list changes what the
    // numbered files mean.
    std::string key = version + '\0' + sam + '\0' + fa;
    for (const char* opt : kOptions) key += '\0' + std::string(opt);
    const std::string folder = testutil::sharedFolder("corpus_crams", key, [&](const std::string& dir) {
        const std::string st = "REF_PATH=" + q(dir + "/no_ref_path") + " REF_CACHE=" + q(dir + "/no_ref_cache") +
                               " samtools";
        // The commands are joined by semicolons, so without set -e only the last one's status
        // would count and an earlier failure would go unnoticed.
        std::string cmd = "set -e";
        int n = 0;
        for (const char* opt : kOptions) {
            const std::string out = q(dir + "/" + std::to_string(n++) + ".cram");
            cmd += "; " + st + " view -T " + q(kCorpus + fa) + " -O cram," + opt + " -o " + out + " " +
                   q(kCorpus + sam) + "; " + st + " index " + out;
        }
        return system(cmd.c_str()) == 0;
    });
    // Finds the number the file was written under. An option string that is not in kOptions, or an
    // empty folder name, gives an empty path.
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i)
        if (fmtOptions == kOptions[i] && !folder.empty()) return folder + "/" + std::to_string(i) + ".cram";
    return "";
}
#endif

struct SliceFacts {
    int32_t ref_id, start, span;
    int64_t container_offset;
    int32_t landmark;
    int64_t size;
    int32_t records;
    // The record count is left out on purpose of comparison: index lines have no such column, so
    // facts from readCrai carry 0 there while those from walkCram carry the real count.
    bool operator==(const SliceFacts& o) const {
        return ref_id == o.ref_id && start == o.start && span == o.span &&
               container_offset == o.container_offset && landmark == o.landmark && size == o.size;
    }
};

inline std::string str(const SliceFacts& s) {
    return std::to_string(s.ref_id) + "\t" + std::to_string(s.start) + "\t" + std::to_string(s.span) +
           "\t" + std::to_string(s.container_offset) + "\t" + std::to_string(s.landmark) + "\t" +
           std::to_string(s.size);
}

// Result of walkCram. ok stays false on every early return, with why naming the check that stopped
// the walk and the counts covering what was read until then.
struct Walk {
    bool ok = false;
    std::string why;
    int containers = 0;  // data containers (end-of-file container not counted)
    int64_t records = 0;
    int64_t blocks = 0;
    int eof_state = 0;
    std::vector<SliceFacts> slices;
    std::string header;
};

// Reads everything of a CRAM, decompressing every block.
inline Walk walkCram(const std::string& path, int ignoreCrc = 0) {
    Walk w;
    cram_file_ptr fd = cram_open(path.c_str(), "rb");
    if (!fd) {
        w.why = "open failed";
        return w;
    }
    cram_opt_arg a;
    a.i = ignoreCrc;
    cram_option_apply(fd.get(), CRAM_OPT_IGNORE_CRC32, a);
    w.header = sam_header_text(fd->header.get());
    for (;;) {
        cram_container_ptr c = cram_read_container(fd.get());
        // A null container means either the end of the file or a read error; error_flags tells
        // them apart.
        if (!c) {
            w.eof_state = fd->eof;
            if (fd->error_flags) w.why = "container read failed";
            break;
        }
        // Its body is skipped rather than parsed, and the loop goes on, so the next read is what
        // ends the walk and sets eof_state.
        if (fd->last_was_eof_container) {
            if (cram_skip_bytes(fd.get(), c->length) < 0) w.why = "end container body";
            continue;
        }
        w.containers++;
        cram_block_ptr ch = cram_read_block(fd.get());
        if (!ch || ch->content_type != COMPRESSION_HEADER || cram_block_uncompress(ch.get()) < 0) {
            w.why = "compression header";
            return w;
        }
        // Landmarks count from the end of the container header: with offset 1000, header size 20
        // and landmark 300, the slice must start at 1320.
        int64_t bodyStart = c->offset + c->header_size;
        for (int32_t l : c->landmark) {
            // Slices are read one after another without seeking, so this also notices when the
            // previous slice did not end where the next one begins.
            if (cram_stream_tell(fd->stream.get()) != bodyStart + l) {
                w.why = "landmark does not point at the slice";
                return w;
            }
            cram_slice_ptr s = cram_read_slice(fd.get());
            if (!s) {
                w.why = "slice read failed";
                return w;
            }
            for (auto& b : s->block) {
                // Taken before decompression so that the size the block declared can be compared
                // with the size it really produced. A declared size of 0 skips the data check.
                int32_t raw = b->uncomp_size;
                if (cram_block_uncompress(b.get()) < 0 || (int64_t)b->uncomp_size != raw ||
                    (raw && b->data.size() != (size_t)raw)) {
                    w.why = std::string("block of method ") + std::to_string(b->orig_method) +
                            " did not decompress";
                    return w;
                }
                w.blocks++;
            }
            w.records += s->hdr.num_records;
            w.slices.push_back({s->hdr.ref_seq_id, s->hdr.ref_seq_start, s->hdr.ref_seq_span, c->offset, l,
                                s->hdr_size + s->data_size, s->hdr.num_records});
        }
    }
    // A failed close is reported only if nothing went wrong earlier, so the first problem's text
    // is kept.
    w.ok = w.why.empty();
    if (cram_close(std::move(fd)) != 0 && w.ok) {
        w.ok = false;
        w.why = "close failed";
    }
    return w;
}

// The lines of a .crai as slice facts (ref id, start, span, offset, landmark, size).
inline std::vector<SliceFacts> readCrai(const std::string& crai) {
    std::vector<SliceFacts> v;
    for (const std::string& l : testutil::lines(testutil::runOutput("gzip -dc " + q(crai)))) {
        SliceFacts f{};
        long long off = 0, size = 0;
        // Lines without all six numbers are dropped, so a malformed index shows up as a shorter
        // list.
        if (sscanf(l.c_str(), "%d\t%d\t%d\t%lld\t%d\t%lld", &f.ref_id, &f.start, &f.span, &off, &f.landmark,
                   &size) == 6) {
            f.container_offset = off;
            f.size = size;
            v.push_back(f);
        }
    }
    return v;
}

}  // namespace cramtest
