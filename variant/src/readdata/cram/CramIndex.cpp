#include "readdata/cram/CramIndex.h"
#include "base/StringUtil.h"
#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "base/PathName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramCrai.h"
#include "readdata/cram/CramFile.h"
#include "readdata/cram/CramHandle.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"

namespace {

bool baiQueryMerge() {
    // Read once, as the index of every input answers by it.
    static const bool merge = settingNumber(Setting::CramBaiQueryMerge) != 0;
    return merge;
}

// The greatest container offset the index nodes name, or -1 for none.
int64_t lastContainer(const std::vector<cram_index_node>& nodes) {
    int64_t last = -1;
    for (const cram_index_node& n : nodes) {
        if (n.slice_size > 0 || n.container_offset > 0) last = std::max(last, n.container_offset);
        last = std::max(last, lastContainer(n.children));
    }
    return last;
}

// Whether the CRAM file holds records in a container the index does not
// know: the one after its header when the index names none, else the one
// after the last container it names. One container header read.
bool cramDataBeyond(const std::string& path, const std::vector<cram_index_node>& crai) {
    cram_file_ptr fd = cram_open(path.c_str(), "r");
    if (!fd) return false;
    const int64_t last = lastContainer(crai);
    if (last >= 0) {
        if (cram_seek(fd.get(), last, SEEK_SET) != 0) return false;
        cram_container_ptr known = cram_read_container(fd.get());
        if (!known || known->length < 0 || cram_seek(fd.get(), known->length, SEEK_CUR) != 0) return false;
    }
    cram_container_ptr next = cram_read_container(fd.get());
    return next && next->num_records > 0;
}

// Why the index does not describe the CRAM file, "" when it may: it names a
// contig the header lacks, or the first slice it gives for a contig is in
// no container of that contig. An index of another file (or of this one
// before it was rewritten) would find nothing, or garbage, there. One
// container header read per contig; a file not local is not judged.
std::string craiNotOfFile(const std::string& path, const std::vector<cram_index_node>& crai) {
    if (path.find("://") != std::string::npos && localFileOf(path) == path) return std::string();
    cram_file_ptr fd = cram_open(path.c_str(), "r");
    if (!fd || !fd->header || !isLocalInput(fd->stream.get())) return std::string();
    const size_t refs = fd->header->sq.size();
    // Roots are the unplaced reads, then the contigs in header order.
    for (size_t r = refs + 1; r < crai.size(); ++r)
        if (!crai[r].children.empty())
            return "it names contig number " + std::to_string(r) + ", but the file's header has " +
                   std::to_string(refs) + " contig" + (refs == 1 ? "" : "s");
    // The contigs in file order, then the unplaced reads that end the file.
    for (size_t k = 1; k <= crai.size(); ++k) {
        const size_t r = k % crai.size();
        if (crai[r].children.empty()) continue;
        const int tid = int(r) - 1;
        const cram_index_node& e = crai[r].children.front();
        cram_container_ptr c;
        if (e.container_offset >= fd->first_container && cram_seek(fd.get(), e.container_offset, SEEK_SET) == 0)
            c = cram_read_container(fd.get(), true);
        // That contig's container (or one of several contigs), with a slice
        // where the index says.
        const bool holds = c && (c->ref_seq_id == tid || c->ref_seq_id == -2) && e.slice_offset >= 0 &&
                           e.slice_size > 0 && int64_t(e.slice_offset) + e.slice_size <= c->length &&
                           std::find(c->landmark.begin(), c->landmark.end(), e.slice_offset) != c->landmark.end();
        if (!holds)
            return "it points to byte " + std::to_string(e.container_offset) + " for " +
                   (tid < 0 ? std::string("the unplaced reads") : "contig " + fd->header->sq[size_t(tid)].name) +
                   ", where no container of " + (tid < 0 ? "them" : "that contig") + " starts";
    }
    return std::string();
}

void loadCrai(std::vector<cram_index_node>* crai, const std::string& path) {
    if (cram_index_read_crai(crai, path.c_str()) < 0)
        throw InvalidArgument(formatError(ERR_FMT("Failed to load index file %s.crai\n"), path.c_str()));
    const std::string craiPath = withSuffix(path, ".crai");
    // Once per pair of files as they are: every reader of the input would
    // find the same, and a file rewritten in the run is judged again.
    std::string key = craiPath;
    for (const std::string* f : {&path, &craiPath}) {
        struct stat st;
        if (stat(localFileOf(*f).c_str(), &st) == 0)
            key += '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                   std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                   std::to_string(st.st_mtim.tv_nsec);
    }
    static std::mutex mutex;
    static std::map<std::string, std::string> verdicts;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = verdicts.find(key);
        why = it != verdicts.end() ? it->second : (verdicts[key] = craiNotOfFile(path, *crai));
    }
    if (!why.empty()) throw InvalidArgument(indexNotOfFileMessage(craiPath, path, why));
    warnIfIndexStale(path, craiPath, [crai, &path] { return cramDataBeyond(path, *crai); });
}

}  // namespace

int indexFileLocation(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return 1;
    std::unique_ptr<IOHandle> h = openIOHandle(path.c_str(), "r");
    if (!h) return 0;
    h->close();
    return 2;
}

CramIndex::CramIndex(const char* path, FAHandle* reference, const char* option) : BamIndexBase(path, option) {
    const std::string p(path);
    if (mode > 1) {
        CRAMImpl h(path);
        h.open("r");
        h.setReference(reference);
        if (h.readHeader() < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), path, h.errorText()));
        h.buildIndex();
        const int nRef = h.header()->n_ref;
        h.close();
        convertCraiToBai((withSuffix(p, ".crai")).c_str(), (withSuffix(p, ".bai")).c_str(), nRef);
    }
    const bool craiFirst = settingNumber(Setting::CramIndexCraiFirst) != 0;
    if (craiFirst && indexFileLocation(withSuffix(p, ".crai"))) {
        loadCrai(&crai_, p);
        return;
    }
    if (indexFileLocation(withSuffix(p, ".bai"))) {
        bai_.reset(new BamIndex(path, "0"));
        bai_->load(path);
        bai_->print(stderr);
        return;
    }
    if (!indexFileLocation(withSuffix(p, ".crai")))
        throw InvalidArgument(formatError(ERR_FMT("Failed to load index file %s.crai\n"), path));
    loadCrai(&crai_, p);
}

CramIndex::~CramIndex() { finish(); }

int CramIndex::compare(const CramIndex& other, FILE* out) const {
    if (bai_ && other.bai_) return bai_->compare(*other.bai_, out);
    if (bai_ || other.bai_) {
        if (out) fputs("different in index format\n", out);
        return 0;
    }
    if (crai_.size() != other.crai_.size()) {
        if (out) {
            fprintf(out, "< index size %d\n", (int)crai_.size());
            fprintf(out, "> index size %d\n", (int)other.crai_.size());
        }
        return 0;
    }
    return cram_index_compare(crai_, other.crai_, (int)crai_.size(), out) == 0 ? 1 : 0;
}

int CramIndex::finish() {
    if (!bai_) return 0;
    int r = bai_->finish();
    bai_.reset();
    return r;
}

int CramIndex::query(int tid, uint32_t begin, uint32_t end, BamChunkList& out) const {
    if (bai_) {
        if (tid < 0) {
            // Where the last contig's reads end: when the unplaced reads share
            // its last slice that is one slice on, so reading starts a slice
            // earlier and finds the first unplaced read from there.
            int64_t v = bai_->noCoorOffset(false).first;
            if (v < 0) return 0;
            if (v & 0xffff) --v;
            out.push_back({uint64_t(v), UINT64_MAX});
            return int(out.size());
        }
        const size_t first = out.size();
        int r = bai_->query(tid, begin, end, out);
        if (baiQueryMerge() && out.size() > first) {
            out.resize(first + 1);
            out[first].end = UINT64_MAX;
        }
        return r;
    }
    std::vector<cram_chunk> chunks;
    cram_index_chunks(crai_, tid, begin, end, &chunks);
    for (const cram_chunk& c : chunks) out.push_back({c.begin, c.end});
    return int(chunks.size());
}

void convertCraiToBai(const char* craiPath, const char* baiPath, int nRef) {
    // Read through the gzip-aware opener, so a plain-text index reads too.
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(craiPath);
    if (!in)
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s, %s\n"), craiPath, strerror(errno)));
    BamIndex bai(baiPath, "0", 1, nRef);
    std::unique_ptr<BamIndexHelper> builder(new BamIndexHelper(&bai, 0, &bai.n_no_coor));
    int64_t lastContainer = -1;
    int32_t lastSlice = -1, sliceNumber = 0;
    uint64_t last = 0;
    // A read failure ends the reading; the builder is finished first.
    std::string readError;
    std::string held;
    for (std::string_view text;;) {
        try {
            if (!in->next(&text)) break;
        } catch (const RuntimeError& e) {
            readError = e.what();
            break;
        }
        held.assign(text);
        const char* const line = held.c_str();
        int32_t ref, start, span, sliceOffset;
        int64_t container;
        int64_t f[6];
        // Six whole numbers, as the index format gives them.
        const char* after = readBlankSeparatedNumbers(line, 6, INT32_MIN, INT64_MAX, f);
        if (!after || (*after && *after != '\n' && *after != '\r') || f[0] > INT32_MAX || f[1] > INT32_MAX ||
            f[2] > INT32_MAX || f[4] > INT32_MAX || f[5] > INT32_MAX)
            continue;
        ref = int32_t(f[0]), start = int32_t(f[1]), span = int32_t(f[2]), container = f[3];
        sliceOffset = int32_t(f[4]);
        if (container != lastContainer) {
            sliceNumber = 0;
            lastContainer = container;
            lastSlice = sliceOffset;
        } else if (sliceOffset != lastSlice) {
            ++sliceNumber;
            lastSlice = sliceOffset;
        }
        last = (uint64_t(container) << 16) + uint64_t(sliceNumber);
        const int32_t start0 = start - 1;
        // The builder names the slice that does not fit.
        if (builder->add(ref, start0, start0 + span, 0, last, nullptr) == -2) {
            bai.status = -2;
            break;
        }
        if (ref < 0) break;
    }
    builder->finish(last + 1, false);
    builder.reset();
    // An index of part of the file is no index: none is saved.
    if (!readError.empty()) throw RuntimeError(readError);
    bai.finish();
}

// ---------------------------------------------------------------- writing

namespace {

bool endsWith(const std::string& s, const char* tail, size_t minLen) {
    const size_t n = strlen(tail);
    return s.size() > minLen && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

CramIndexKind cramIndexKind(const std::string& name) {
    if (endsWith(name, ".bai", 3)) return CramIndexKind::Bai;
    if (endsWith(name, ".crai", 4)) return CramIndexKind::Crai;
    if (!name.empty()) throw InvalidArgument(formatError(ERR_FMT("Invalid cram index file name %s\n"), name.c_str()));
    return CramIndexKind::None;
}

CramIndexHelper::CramIndexHelper(const std::string& path, int nRef, const char* indexName) : path_(path), nRef_(nRef) {
    bool crai = true, bai = true;
    if (settingIsSet(Setting::CramIndexOutputFormat)) {
        const std::string v = settingText(Setting::CramIndexOutputFormat);
        if (!strcasecmp(v.c_str(), "CRAI"))
            bai = false;
        else if (!strcasecmp(v.c_str(), "BAI"))
            crai = false;
        else if (!strcasecmp(v.c_str(), "NONE"))
            crai = bai = false;
        else if (strcasecmp(v.c_str(), "BOTH"))
            throw InvalidArgument(
                formatError(ERR_FMT("Unknown env %s val %s\n"), "CRAM_INDEX_OUTPUT_FORMAT", v.c_str()));
    }
    if (crai) craiPath_ = withSuffix(path, ".crai");
    if (bai) baiPath_ = withSuffix(path, ".bai");
    if (indexName) {
        craiPath_.clear();
        baiPath_.clear();
        switch (cramIndexKind(indexName)) {
        case CramIndexKind::Bai: baiPath_ = indexName; break;
        case CramIndexKind::Crai: craiPath_ = indexName; break;
        case CramIndexKind::None: break;
        }
    }
    if (!craiPath_.empty()) {
        errno = 0;
        const int fd = openRunFile(craiPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        crai_ = fd < 0 ? nullptr : gzdopen(fd, "wb");  // source-check: a descriptor openRunFile gave
        if (fd >= 0 && !crai_) ::close(fd);
        if (!crai_)
            throw RuntimeError(formatError(ERR_FMT("Failed to open file %s, %s\n"), craiPath_.c_str(),
                                           errno ? strerror(errno) : " Out of memory"));
    }
    if (!baiPath_.empty()) {
        bai_.reset(new BamIndex(baiPath_.c_str(), "0", 1, nRef));
        baiBuilder_.reset(new BamIndexHelper(bai_.get(), 0, &bai_->n_no_coor));
    }
}

CramIndexHelper::~CramIndexHelper() {
    if (crai_) gzclose(static_cast<gzFile>(crai_));
    baiBuilder_.reset();
}

void CramIndexHelper::mergeContig(BamIndexBaseHelper*, int, uint64_t, bool) {
    throw RuntimeError("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::mergeAll(BamIndexBaseHelper*, uint64_t) {
    throw RuntimeError("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::addEntry(const CramIndexEntry& e) {
    pending_.push_back(e);
    if (pending_.size() >= 1024) flushEntries();
}

void CramIndexHelper::flushEntries() {
    for (const CramIndexEntry& e : pending_) {
        if (crai_) {
            gzFile gz = static_cast<gzFile>(crai_);
            if (gzprintf(gz, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.ref_id, e.start + 1, e.span, (long)e.container_offset,
                         e.slice_offset, e.slice_size) <= 0) {
                int err = 0;
                const char* text = gzerror(gz, &err);
                throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), craiPath_.c_str(),
                                               err == Z_ERRNO ? strerror(errno) : text));
            }
        }
        if (baiBuilder_) {
            if (e.container_offset != lastContainer_) {
                sliceNumber_ = 0;
                lastContainer_ = e.container_offset;
                lastSlice_ = e.slice_offset;
            } else if (e.slice_offset != lastSlice_) {
                ++sliceNumber_;
                lastSlice_ = e.slice_offset;
            }
            lastVirtual_ = (uint64_t(e.container_offset) << 16) + uint64_t(sliceNumber_);
            if (baiBuilder_->add(e.ref_id, e.start, e.start + e.span, 0, lastVirtual_, nullptr) == -2) {
                baiBuilder_.reset();
                bai_->status = -2;
                bai_->finish();
                bai_.reset();
            }
        }
    }
    pending_.clear();
}

void CramIndexHelper::close() {
    flushEntries();
    if (crai_) {
        int rc = gzclose(static_cast<gzFile>(crai_));
        crai_ = nullptr;
        if (rc != Z_OK)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s, %s\n"), craiPath_.c_str(), zError(rc)));
    }
    if (baiBuilder_) {
        baiBuilder_->finish(lastVirtual_ + 1, false);
        baiBuilder_.reset();
        bai_->finish();
        bai_.reset();
    }
}
