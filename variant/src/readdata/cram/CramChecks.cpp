/*
 * Checks CRAM versions, serves reference bases, adds missing M5 tags to @SQ lines and gzips a
 * file. completeSqMd5 splits the references into groups of similar total length, digests the
 * groups in parallel, each through its own provider, and edits the header only after the threads
 * are joined. The digests fetch bases in pieces with cram_ref_fetch and hand each back with
 * cram_ref_release. A whole-reference fetch instead stays in the file's ref, ref_id and ref_len
 * for the next one to reuse.
 */
#include "readdata/cram/CramChecks.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeader.h"

int checkCramVersion(int version, int forOutput) {
    // 3.1 is 0x301, or 769: 769 / 256 is 3 and 769 % 256 is 1. Reading takes versions above 2.0 up
    // to 3.1, writing only 3.0 and 3.1.
    int major = version / 256, minor = version % 256;
    if (!forOutput) {
        if (version <= 0x200) {
            fprintf(stderr, "Input cram version %d.%d is too old to be supported.\n", major, minor);
            return -1;
        }
        if (version > 0x301) {
            fprintf(stderr, "Input cram version %d.%d is not supported.\n", major, minor);
            return -1;
        }
        return 0;
    }
    if (version < 0x300) {
        fprintf(stderr, "Output cram version %d.%d is too old. Use 3.0 or above.\n", major, minor);
        return -1;
    }
    if (version > 0x301) {
        fprintf(stderr, "Output cram version %d.%d is not supported.\n", major, minor);
        return -1;
    }
    return 0;
}

namespace {
// Lets unique_ptr free the digest context on every return path.
struct EvpCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

// Without whole, the caller owns the text and gives it back with cram_ref_release. With whole, the
// result points into fd->ref: it must not be released and lasts until another whole fetch replaces
// it. That branch changes fd without a lock, so parallel callers must pass whole as 0.
char* cram_ref_fetch(cram_file* fd, RefHandle* handle, int id, int start, int end, int whole) {
    if (id < 0 || (size_t)id >= fd->ref_table.entries.size()) return nullptr;
    RefHandle* h = handle ? handle : fd->ref_table.handle;
    const std::string& name = fd->ref_table.entries[(size_t)id].name;
    if (!whole) {
        char* r = get_ref(h, name.c_str(), start, end, 0, nullptr);
        if (!r) fd->error_flags |= CRAM_ERR_REFERENCE;
        return r;
    }
    // The kept text serves only the same reference, and only when it reaches end.
    if (!(fd->ref && fd->ref_id == id && fd->ref_len >= end)) {
        int loaded = 0;
        char* r = get_ref(h, name.c_str(), 1, end, 1, &loaded);
        // The new text is fetched before the old one is given up, so a failure leaves the kept
        // reference usable.
        if (!r) {
            fd->error_flags |= CRAM_ERR_REFERENCE;
            return nullptr;
        }
        // The replaced text goes back to the provider.
        if (fd->ref) free_ref(h, const_cast<char*>(fd->ref));
        fd->ref = r;
        fd->ref_id = id;
        fd->ref_len = loaded;
    }
    // The kept text begins at base 1, so base 101 is at index 100.
    return const_cast<char*>(fd->ref) + (start - 1);
}

int cram_md5(const void* data, size_t n, uint8_t out[16]) {
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int dl = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, n) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &dl) != 1)
        return -1;
    return 0;
}

// Pass the same handle as in the fetch, so that the text returns to the provider it came from.
void cram_ref_release(cram_file* fd, RefHandle* handle, char* text) {
    free_ref(handle ? handle : fd->ref_table.handle, text);
}

namespace {

// One slot per reference. During the parallel part each slot belongs to one group, so the slots
// need no lock.
struct SqMd5Job {
    int index = 0;
    int state = 0;  // 0 not computed, 1 computed, -1 failed
    char md5[33] = {};
};


void computeSqMd5(cram_file* fd, sam_header* h, SqMd5Job& job, RefHandle* provider) {
    const cram_ref_entry& e = fd->ref_table.entries[(size_t)job.index];
    sam_header_line* line = sam_header_find_line(h, "SQ", "SN", e.name.c_str());
    // State stays 0 when there is no line or an M5 is already present; completeSqMd5 tells the two
    // apart later.
    if (!line || sam_header_find_tag(line, "M5") >= 0) return;
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        job.state = -1;
        return;
    }
    // Piecewise fetching bounds the memory a long reference takes. Length 5000000 is fetched as
    // bases 1 to 4194304, then 4194305 to 5000000.
    const int64_t piece = 4194304;
    for (int64_t i = 0; i < e.length; i += piece) {
        int64_t n = std::min(piece, e.length - i);
        char* bases = cram_ref_fetch(fd, provider, job.index, (int)(i + 1), (int)(i + n), 0);
        if (!bases) {
            job.state = -1;
            return;
        }
        EVP_DigestUpdate(ctx.get(), bases, (size_t)n);
        cram_ref_release(fd, provider, bases);
    }
    unsigned char d[16];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &dl);
    static const char hex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        // High four bits first, so a byte 0xa7 is written as "a7".
        job.md5[2 * k] = hex[d[k] >> 4];
        job.md5[2 * k + 1] = hex[d[k] & 15];
    }
    job.md5[32] = 0;
    job.state = 1;
}

}  // namespace

int completeSqMd5(cram_file* fd, sam_header* header) {
    size_t n = fd->ref_table.entries.size();
    std::vector<SqMd5Job> jobs(n);
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        jobs[i].index = (int)i;
        total += fd->ref_table.entries[i].length;
    }
    // A sixteenth of the total length; totals up to 15 would divide to 0, so they use 1.
    int64_t target = total > 15 ? total / 16 : 1;
    // Consecutive groups closed once their length reaches the target; at most
    // 16, and no more than the run's threads (-t): the calling thread takes
    // the last group, a thread of its own each other one.
    const size_t most = size_t(std::min(16, runThreads()));
    std::vector<std::pair<size_t, size_t>> groups;
    size_t begin = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += fd->ref_table.entries[i].length;
        // The + 1 keeps a place for the group that takes the remainder. With most at 1 no group
        // closes here and all references form a single one.
        if (sum >= target && groups.size() + 1 < most) {
            groups.emplace_back(begin, i + 1);
            begin = i + 1;
            sum = 0;
        }
    }
    if (begin < n) groups.emplace_back(begin, n);
    std::vector<RefHandle*> providers(groups.size(), nullptr);
    // A failure marks the job; nothing leaves the group.
    auto checksum = [&](size_t g) {
        for (size_t j = groups[g].first; j < groups[g].second; ++j) {
            try {
                computeSqMd5(fd, header, jobs[j], providers[g]);
            } catch (...) {
                jobs[j].state = -1;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t g = 0; g < groups.size(); ++g) {
        // A clone for each group, so that no two threads fetch through one handle. Without a table
        // handle the provider stays null.
        if (fd->ref_table.handle) providers[g] = cloneRefHandle(fd->ref_table.handle);
        if (g + 1 == groups.size()) {
            checksum(g);
            break;
        }
        try {
            // g is captured by value because the loop goes on changing it; checksum can be
            // captured by reference because the threads are joined before it goes away.
            threads.push_back(startThread("a CRAM reference checksum", [&checksum, g] { checksum(g); }));
        } catch (const ResourceError&) {
            // The groups no thread took are checksummed below, in this one.
            break;
        }
    }
    // The join must come before the results are read and before the header is changed, since the
    // threads look up lines in it.
    for (auto& t : threads) t.join();
    int rc = 0;
    for (size_t i = 0; i < n && rc == 0; ++i) {
        const cram_ref_entry& e = fd->ref_table.entries[i];
        sam_header_line* line = sam_header_find_line(header, "SQ", "SN", e.name.c_str());
        // A reference with no @SQ line fails the whole call; tags added before it stay in the
        // header.
        if (!line) {
            rc = -1;
            break;
        }
        if (sam_header_find_tag(line, "M5") >= 0) continue;
        // State 0 here means that no thread took the job, so it is computed now through the
        // table's own handle.
        if (jobs[i].state == 0) computeSqMd5(fd, header, jobs[i], nullptr);
        if (jobs[i].state != 1 || sam_header_update_line(header, line, {{"M5", jobs[i].md5}}) < 0)
            rc = -1;
    }
    // The threads fetch through these handles, so they can be released only after the join.
    for (RefHandle* p : providers) releaseRefHandle(p);
    return rc;
}

int gzipFile(const char* path, const char* output) {
    std::string out = output ? output : std::string(path) + ".gz";
    // source-check: copied as bytes, never read as lines
    FILE* in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to open file %s, %s\n"), path, strerror(errno)));
        return -1;
    }
    // Writing over the input: compress into a temporary file, then rename.
    bool inPlace = out == path;
    // The process id keeps runs working on the same file apart: process 1234 turns x into
    // x.tmp1234.
    std::string target = inPlace ? out + ".tmp" + std::to_string(getpid()) : out;
    gzFile gz = gzopen(target.c_str(), "wb");  // source-check: a file its caller names (tools), no run output
    if (!gz) {
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to open file %s, %s\n"), target.c_str(),
                                        errno ? strerror(errno) : " Out of memory"));
        fclose(in);
        return -1;
    }
    char buf[16384];
    size_t got;
    int rc = 0;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        if (gzwrite(gz, buf, (unsigned)got) != (int)got) {
            int zerr;
            const char* msg = gzerror(gz, &zerr);
            fprintf(stderr, "%s", formatError(ERR_FMT("Failed to write to file %s, %s\n"), target.c_str(),
                                            zerr == Z_ERRNO ? strerror(errno) : msg));
            rc = -1;
            break;
        }
    }
    if (ferror(in)) rc = -1;
    // Closing writes out what zlib still buffers, so a full disk may show only here. It runs after
    // an earlier error too, to free the handle, but then prints no second message.
    int zc = gzclose(gz);
    if (rc == 0 && zc != Z_OK) {
        fprintf(stderr, "%s", formatError(ERR_FMT("Failed to write to file %s, %s\n"), target.c_str(), zError(zc)));
        rc = -1;
    }
    fclose(in);
    // The rename waits for a complete, closed file, so the input is replaced only by finished
    // output.
    if (rc == 0 && inPlace && rename(target.c_str(), out.c_str()) != 0) rc = -1;  // source-check: the file made above
    // Removes the partial output. When writing in place that is the temporary file, and the input
    // remains.
    if (rc != 0) unlink(target.c_str());
    return rc;
}
