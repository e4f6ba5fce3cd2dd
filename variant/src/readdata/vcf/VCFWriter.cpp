/*
 * Writes VCF text to a plain or BGZF stream, keeps a genome index in step with the bytes, and
 * joins shard files or whole VCF files by copying ranges of them. A shard's writer starts a
 * contig, enters its records through the index cache and hands the finished contig index to a
 * result; the merging writer then copies the bytes and moves the entries along. One contig index
 * at most is open at a time, and the cache reaches it and the stream through pointers to the
 * writer's own fields. Closing finishes the last contig, then the stream, and saves the index
 * last.
 */
#include "readdata/vcf/VCFWriter.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <memory>

#include <openssl/evp.h>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"
#include "readdata/index/LinearIndex.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFHeader.h"

// The result owns its contig index, so code that only lends one must set ci back to null before
// the result goes out of scope.
VCFWriter::Result::~Result() { delete ci; }

// ---------------------------------------------------------------- index cache

int VCFWriter::AsyncIndexCache::attach(thread_coop* pool) {
    IOHandle* out = *out_;
    if (!out) return 0;
    const int rc = out->enableAsync(pool, &AsyncIndexCache::blockWritten, this, nullptr);
    // A pool without workers leaves the stream synchronous: no callbacks will
    // come, so entries must be entered at once.
    pool_ = (rc > 0 && pool && pool->workerCount() > 0) ? pool : nullptr;
    return rc;
}

// Call this right after the record's bytes are written, because the output position at that moment
// is taken as the record's end. Without a pool the entry goes straight into the contig index;
// otherwise it is queued with the stream's provisional offset.
void VCFWriter::AsyncIndexCache::add(uint32_t begin, uint32_t end) {
    GenomeIndex::ContigIndex* ci = *ci_;
    if (!ci) return;
    IOHandle* out = *out_;
    if (!pool_) {
        ci->add(begin, end, out->seek(0, 1));
        return;
    }
    q_.push_back(Entry{begin, end, out->sequenceOffset()});
}

// The stream reports that provisional offset a landed at real offset b. Queued entries up to a are
// shifted by the same distance: with a = 1000 and b = 400, an entry at 990 is entered at 390,
// while one at 1010 stays queued for a later report. Entries are queued in write order, so the
// loop can stop at the first one beyond a.
void VCFWriter::AsyncIndexCache::blockWritten(void* user, uint64_t a, uint64_t b) {
    AsyncIndexCache* self = static_cast<AsyncIndexCache*>(user);
    GenomeIndex::ContigIndex* ci = *self->ci_;
    while (!self->q_.empty() && uint64_t(self->q_.front().offset) <= a) {
        const Entry& e = self->q_.front();
        // The sum is done unsigned, so a real offset smaller than the provisional one wraps around
        // and still comes out right.
        if (ci) ci->add(e.begin, e.end, int64_t(uint64_t(e.offset) - a + b));
        // Popped only after use, since e refers to the front element itself.
        self->q_.pop_front();
    }
}

void VCFWriter::AsyncIndexCache::flush() {
    if (q_.empty()) return;
    IOHandle* out = *out_;
    // Asking for the position is what drains the queue: the stream finishes its pending blocks
    // first, and their callbacks enter the waiting entries.
    if (out && out->seek(0, 1) >= 0) {
        assert(q_.empty() && "q.empty()");
    }
}

// ---------------------------------------------------------------- writer

VCFWriter::VCFWriter(const std::string& tool) : name_(tool), cache_(&out_, &ci_) {
    param.preset = "vcf";
}

VCFWriter::~VCFWriter() {
    // close() finishes the file; a writer abandoned after an error only
    // releases what it holds. The stream goes first: its last asynchronous
    // blocks still report to the index cache, which enters them into ci_.
    delete out_;
    out_ = nullptr;
    delete ci_;
    ci_ = nullptr;
}

// Returns -1 when no output is open, which differs from the 0 of an open but still empty file.
int64_t VCFWriter::tell() { return out_ ? int64_t(out_->seek(0, 1)) : -1; }

void VCFWriter::throwWrite() {
    throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), name_.c_str(),
                                   path_.c_str(), out_ ? out_->strerror() : "not open"));
}

// Take clones after open(): the clone copies the stream pointer as its template and the index
// pointer as they are now. Both stay owned by this writer, and the clone gets its own stream from
// its own open().
std::unique_ptr<VCFWriter> VCFWriter::clone() {
    std::unique_ptr<VCFWriter> w(new VCFWriter(name_));
    w->param = param;
    w->template_ = out_;
    w->index_ = index_;
    w->is_clone = true;
    return w;
}

void VCFWriter::open(const std::string& path) {
    std::unique_ptr<IOHandle> h;
    if (path == "-") {
        assert(!is_clone && "!is_clone");
        h.reset(new POSIXIOHandle(1, true));
    } else if (is_clone) {
        // Cleared so that the error text below cannot pick up a value left by an earlier call; a
        // failure that sets no errno is reported as EIO. A clone without a template also ends up
        // there, as h stays null.
        errno = 0;
        if (template_) h = openLikeHandle(template_, path.c_str(), "w");
    } else {
        // Whatever index belonged to an earlier file of this name is stale.
        removeIndexFiles(path.c_str());
        errno = 0;
        h = openIOHandleGz(path.c_str(), "w");
    }
    if (!h) {
        const int e = errno ? errno : EIO;
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open output file %s: %s\n"), name_.c_str(),
                                       path.c_str(), std::strerror(e)));
    }
    out_ = h.release();
    path_ = path;
    // A clone keeps the index it was given; creating one here would cut its contig indexes off
    // from the writer that merges them.
    if (is_clone) return;
    if (path == "-")
        ownIndex_.reset(new LinearIndex(param));
    else
        ownIndex_ = createGenomeIndex(path.c_str(), param);
    index_ = ownIndex_.get();
}

void VCFWriter::writeHeader(const VCFHeader& header) {
    VCFHeader copy(header);
    copy.write(out_);
    if (out_->error())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write vcf header to file %s, %s\n"),
                                       name_.c_str(), path_.c_str(), out_->strerror()));
}

void VCFWriter::writeHeaderText(const std::string& text) {
    out_->write(text.data(), text.size());
    if (out_->error())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write vcf header to file %s, %s\n"),
                                       name_.c_str(), path_.c_str(), out_->strerror()));
}

int VCFWriter::setAsync(thread_coop* pool) { return cache_.attach(pool); }

void VCFWriter::startContig(const char* contig) {
    // Waiting entries belong to the old contig index. They must be entered before ci_ is replaced,
    // or the callbacks would put them into the new contig.
    cache_.flush();
    delete ci_;
    ci_ = index_->newContigIndex(contig);
    // The contig's range begins at the present output position, so whatever was written before it,
    // such as a header, stays outside.
    ci_->start(tell());
}

// Needs a preceding startContig(). Pending entries are entered before the contig index is marked
// done, then ownership passes to the result, whose former index is deleted. Clearing ci_ keeps the
// destructor from deleting it too.
void VCFWriter::endContig(Result* r) {
    assert(ci_);
    cache_.flush();
    ci_->done();
    delete r->ci;
    r->ci = ci_;
    ci_ = nullptr;
}

void VCFWriter::finishContig() {
    cache_.flush();
    if (!ci_) return;
    if (ci_->count > 0 || param.noOptimize) {
        ci_->done();
        GenomeIndex::ContigIndex* ci = ci_;
        // Cleared before the hand-over, so the writer no longer holds an index that it has given
        // away.
        ci_ = nullptr;
        index_->addContigIndex(ci);
    } else {
        delete ci_;
        ci_ = nullptr;
    }
}

// Copies the byte range of one contig and then its entries. The block map filled by the stream
// copy tells where the blocks landed, which is what the entries need to get their offsets in this
// output. ci_ must already be open for the contig; merge() sees to that.
void VCFWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
    BlockMap map;
    const int rc = out_->copy(src, off_t(tci->begin), off_t(tci->end), &map);
    if (rc == -1)
        throw RuntimeError(
            formatError(ERR_FMT("%s: Incompatible temp file format\n"), name_.c_str()));
    if (rc == -2)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                       name_.c_str(), src->strerror()));
    if (rc < 0) throwWrite();
    ci_->add(*tci, map);
}

// Results must arrive in genome order. For shards of chr1, chr1 and chr2, the first opens a chr1
// index, the second is appended to it, and the third finishes chr1 and opens chr2. If chr1 came
// again after that, a second chr1 index would be started. A shard without records still opens its
// contig but copies no bytes.
void VCFWriter::merge(Result* r, IOHandle* src) {
    GenomeIndex::ContigIndex* tci = r ? r->ci : nullptr;
    if (tci && ci_ && tci->name == ci_->name) {
        if (tci->count > 0) copy(src, tci);
        return;
    }
    finishContig();
    if (!tci) return;
    ci_ = index_->newContigIndex(tci->name.c_str());
    ci_->start(tell());
    if (tci->count > 0) copy(src, tci);
}

void VCFWriter::mergeTempFile(Result* r, const std::string& path) {
    std::unique_ptr<IOHandle> src(openLikeHandle(out_, path.c_str(), "r"));
    if (!src)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open temp file %s, %s\n"),
                                       name_.c_str(), path.c_str(), std::strerror(errno)));
    merge(r, src.get());
}

namespace {

// Owns an OpenSSL digest context for one pass: update() as often as needed, then final() once.
// Copying is disabled because two copies would free the same context.
struct Md5 {
    EVP_MD_CTX* ctx;
    Md5() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::vector<uint8_t> final() {
        std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, d.data(), &n);
        // The buffer has room for the largest digest OpenSSL knows and is cut to the length
        // actually produced, 16 bytes for MD5.
        d.resize(n);
        return d;
    }
};

const char kCmdLine[] = "##QuorvaneCommandLine.";

// Header lines that a tool adds about itself when it rewrites a file
// (##<tool>Command=, ##<tool>_<command>Command=, ##<tool>Version=): they
// name each part's own file and say nothing about its records.
bool isToolRunLine(const char* line, size_t n) {
    if (n < 3 || line[0] != '#' || line[1] != '#') return false;
    // The key ends at the first '=', so "##INFO=<ID=DP,...>" yields "INFO" and is not taken for a
    // tool line.
    const char* eq = static_cast<const char*>(std::memchr(line + 2, '=', n - 2));
    if (!eq) return false;
    const std::string_view key(line + 2, size_t(eq - line - 2));
    if (key.find_first_of("<>,\" \t") != std::string_view::npos) return false;
    // The key must be longer than the suffix: "##abc_viewCommand=" matches, a bare "##Version="
    // does not.
    for (std::string_view tail : {std::string_view("Command"), std::string_view("Version")})
        if (key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}

}  // namespace

// Copies and digests the header in pieces of at most 1023 bytes, so a line of any length passes
// through the fixed buffer. The first piece of a line decides whether the line is digested, and
// that decision holds for its later pieces.
int64_t VCFWriter::takeHeader(IOHandle* in, const std::string& path, bool outputEmpty,
                              bool stopAtBlock) {
    Md5 md5;
    char buf[1024];
    int64_t first = in->seek(0, 1);
    for (;;) {
        ssize_t n = in->read_until(buf, 1023, '\n');
        if (n < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"),
                                           name_.c_str(), path.c_str(), in->strerror()));
        if (n == 0 || buf[0] != '#') break;
        if (stopAtBlock && n >= 6 && std::memcmp(buf, "#FGQB\t", 6) == 0) break;
        // Lines left out of the digest are still copied to an empty output; they just cannot make
        // two parts disagree.
        const bool digest = !(n >= 22 && std::memcmp(buf, kCmdLine, 22) == 0) && !isToolRunLine(buf, size_t(n));
        for (;;) {
            if (outputEmpty && out_->write(buf, size_t(n)) != n) throwWrite();
            if (digest) md5.update(buf, size_t(n));
            if (buf[n - 1] == '\n') break;
            n = in->read_until(buf, 1023, '\n');
            if (n < 0)
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"),
                                               name_.c_str(), path.c_str(), in->strerror()));
            if (n == 0) break;
        }
        // Remembers the end of the last header line. The read that finds the first record has
        // already moved past it, so the stream is put back here afterwards.
        first = in->seek(0, 1);
    }
    std::vector<uint8_t> d = md5.final();
    // The first file sets the digest that later files must match. Even an empty header gives a
    // non-empty digest, so an empty digest_ can only mean that no file was taken yet.
    if (digest_.empty())
        digest_ = d;
    else if (digest_ != d)
        throw RuntimeError(formatError(ERR_FMT("%s: Inconsistent header in file %s\n"),
                                       name_.c_str(), path.c_str()));
    if (in->seek(first, 0) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"),
                                       name_.c_str(), path.c_str(), in->strerror()));
    return first;
}

void VCFWriter::merge(const std::string& path) {
    // Sampled before anything is written, since copying the header changes the answer.
    const bool outputEmpty = tell() == 0;
    std::unique_ptr<GenomeIndex> loaded(index_->clone());
    if (!loaded->load(path.c_str())) {
        // A part written the other way (plain text beside a .idx, or BGZF
        // beside a .tbi) than this output cannot be copied into it.
        const bool outputPlain = dynamic_cast<LinearIndex*>(index_) != nullptr;
        const bool partPlain = access((path + ".idx").c_str(), F_OK) == 0;
        const bool partBgzf = access((path + ".tbi").c_str(), F_OK) == 0 || access((path + ".csi").c_str(), F_OK) == 0;
        if ((outputPlain && partBgzf && !partPlain) || (!outputPlain && partPlain))
            throw RuntimeError(formatError(
                ERR_FMT("%s: Failed to load index for file %s: the part is %s, the output %s; merge plain parts "
                        "into an output not named .gz, and .vcf.gz parts into a .vcf.gz output\n"),
                name_.c_str(), path.c_str(), outputPlain ? "BGZF-compressed" : "plain text",
                outputPlain ? "plain text" : "BGZF-compressed"));
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to load index for file %s\n"),
                                       name_.c_str(), path.c_str()));
    }
    const bool hasRecords = loaded->recordCount > 0;
    // A part without records adds nothing, but the first one still brings the
    // header: a merge of empty parts must not lose it.
    if (!hasRecords && !outputEmpty) return;
    // Swapping the index is possible only while it holds no records and no contig index made from
    // it is open.
    if (hasRecords && index_->recordCount == 0 && !ci_) {
        ownIndex_ = loaded->clone();
        index_ = ownIndex_.get();
    }
    std::unique_ptr<IOHandle> in(openLikeHandle(out_, path.c_str(), "r"));
    if (!in)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s\n"), name_.c_str(),
                                       path.c_str()));
    takeHeader(in.get(), path, outputEmpty, false);
    if (!hasRecords) return;
    const std::vector<Contig> order = loaded->contigs();
    for (const Contig& c : order) {
        GenomeIndex::ContigIndex* tci = loaded->getContigIndex(c.name);
        if (!tci) continue;
        if (tci->count > 0) {
            Result r;
            // Lent, not given: tci still belongs to the loaded index. On both the normal and the
            // throwing path r.ci is cleared before r is destroyed, otherwise the contig index
            // would be deleted here and then released again.
            r.ci = tci;
            try {
                merge(&r, in.get());
            } catch (...) {
                r.ci = nullptr;
                loaded->releaseContigIndex(tci);
                throw;
            }
            r.ci = nullptr;
        }
        loaded->releaseContigIndex(tci);
    }
}

void VCFWriter::close() {
    if (out_) {
        // Has to run while the stream is open, as finishing a contig flushes the cache through it.
        // A clone skips this because its contig indexes leave through endContig().
        if (!is_clone) merge(static_cast<Result*>(nullptr), nullptr);
        const int rc = out_->close();
        if (rc < 0) {
            // The text is copied first because it may belong to the handle deleted next.
            std::string err = out_->strerror();
            delete out_;
            out_ = nullptr;
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close output file %s, %s\n"),
                                           name_.c_str(), path_.c_str(), err.c_str()));
        }
        delete out_;
        out_ = nullptr;
    }
    cache_.detach();
    // The index a clone points to belongs to another writer, which saves it. After a completed
    // close both pointers are null, so closing again does nothing.
    if (is_clone || !index_) return;
    // A stream (standard output, a FIFO) has no index.
    if (!outputWrittenInPlace(path_) && !index_->save(path_.c_str())) {
        ownIndex_.reset();
        index_ = nullptr;
        throw RuntimeError(formatError(ERR_FMT("%s: failed to save index for file %s\n"),
                                       name_.c_str(), path_.c_str()));
    }
    ownIndex_.reset();
    index_ = nullptr;
}
