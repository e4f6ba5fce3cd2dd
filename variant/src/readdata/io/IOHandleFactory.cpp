#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <set>

#include <sys/stat.h>

#include "base/PathName.h"
#include "base/SameFile.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/RunSecrets.h"
#include "base/StringUtil.h"
#include "readdata/io/HttpFile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OSSFile.h"
#include "readdata/io/S3File.h"

namespace {

bool hasPrefix(const char* s, const char* prefix) {
    return ::strncmp(s, prefix, ::strlen(prefix)) == 0;
}

// Hands back a constructed handle, or destroys it and returns null with
// errno set when it failed to open.
std::unique_ptr<IOHandle> checked(IOHandle* made) {
    std::unique_ptr<IOHandle> h(made);
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    int e = h->error();
    if (e) {
        h.reset();
        errno = e;
        return nullptr;
    }
    return h;
}

// Builds an object-store handle. A credential provider that cannot be made
// throws; the factory reports it and fails like any other open. Writing is
// refused before any credential is looked for.
template <class File>
std::unique_ptr<IOHandle> openObject(const char* path, const char* mode) {
    if (mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    try {
        return checked(new (std::nothrow) File(path, mode));
    } catch (const std::exception& e) {
        ::fputs(formatError(ERR_FMT("Failed to open %s: %s\n"), maskURLPassword(path).c_str(), e.what()), stderr);
        errno = EACCES;
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (!mode) mode = "r";
    // A URL named anywhere (a list, a parameter file) is a secret-holder of
    // the run as much as one on the command line.
    if (::strstr(path, "://")) registerUrlSecrets(path);
    if (hasPrefix(path, "s3://")) return openObject<S3File>(path, mode);
    if (hasPrefix(path, "oss://")) return openObject<OSSFile>(path, mode);
    if (hasPrefix(path, "http://") || hasPrefix(path, "https://"))
        return checked(new (std::nothrow) HTTPFile(path, mode));
    if (hasPrefix(path, "mmap://"))
        return checked(new (std::nothrow) MemmapIOHandle(path + 7, mode));
    return checked(new (std::nothrow) POSIXIOHandle(path, mode));
}

std::unique_ptr<IOHandle> openLikeHandle(IOHandle* like, const char* path, const char* mode) {
    if (!like) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<IOHandle> h = openIOHandle(path, mode);
    if (!h) return nullptr;
    return like->wrapLike(std::move(h), mode);
}

FILE* fopenInput(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return ::fopen(path, "rbe");  // source-check: read only, binary: never a text input nor a write
}

std::unique_ptr<IOHandle> openOutputHandle(const char* path) { return openIOHandle(path, "w"); }

std::unique_ptr<IOHandle> openIOHandleGz(const char* path, const char* mode) {
    std::unique_ptr<IOHandle> h = openIOHandle(path, mode);
    if (!h) return nullptr;
    const char* name = ::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* ext = ::strrchr(name, '.');
    if (!ext || ::strcmp(ext, ".gz") != 0) return h;
    // A failed allocation leaves h unmoved, so it is still released here.
    std::unique_ptr<BGZFHandle> g(new (std::nothrow) BGZFHandle(std::move(h), -1));
    if (!g) {
        h.reset();
        errno = ENOMEM;
        return nullptr;
    }
    if (g->error()) {
        g.reset();
        errno = ENOMEM;
        return nullptr;
    }
    return g;
}

std::unique_ptr<IOHandle> openTextInput(const char* path) {
    std::unique_ptr<IOHandle> h = openIOHandle(path, "r");
    if (!h) return nullptr;
    unsigned char magic[2] = {0, 0};
    const ssize_t got = h->read(magic, 2);
    if (got < 0 || h->seek(0, SEEK_SET) != 0) {
        // Without a way back the first bytes are lost: open it anew.
        h = openIOHandle(path, "r");
        if (!h) return nullptr;
        if (got < 0) return h;
    }
    if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return h;
    // A blocked file is a series of gzip members, so one reader serves both.
    std::unique_ptr<GzipHandle> g(new (std::nothrow) GzipHandle(std::move(h), -1));
    if (!g || g->error()) {
        errno = g ? g->error() : ENOMEM;
        return nullptr;
    }
    return g;
}

// A local file's stat, "mmap://" names included; false for remote names.
static bool localStat(const std::string& path, struct stat* st) {
    const std::string local = localFileOf(path);
    if (local == path && path.find("://") != std::string::npos) return false;
    return ::stat(local.c_str(), st) == 0;
}

void warnIfIndexStale(const std::string& dataPath, const std::string& indexPath,
                      const std::function<bool()>& dataBeyondIndex) {
    struct stat data, index;
    if (!localStat(dataPath, &data) || !localStat(indexPath, &index)) return;
    static std::mutex mutex;
    static std::set<std::string> checked;
    {
        // Once per index file: every reader of it would find the same.
        std::lock_guard<std::mutex> lock(mutex);
        if (!checked.insert(indexPath).second) return;
    }
    // Whole seconds, as copies keep no finer time on every file system.
    const bool older = index.st_mtime < data.st_mtime;
    bool beyond = false;
    if (!older && dataBeyondIndex) {
        // The check is a courtesy: data it cannot read fails where it is read.
        try {
            beyond = dataBeyondIndex();
        } catch (const std::exception&) {
            beyond = false;
        }
    }
    if (!older && !beyond) return;
    if (older)
        ::fprintf(stderr,
                  "Warning: the index file %s is older than the data file %s; queries may miss records "
                  "written after the index was made (index the file again)\n",
                  indexPath.c_str(), dataPath.c_str());
    else
        ::fprintf(stderr,
                  "Warning: the index file %s does not describe the data file %s: the data holds records the "
                  "index does not know, which queries miss (index the file again)\n",
                  indexPath.c_str(), dataPath.c_str());
}

bool bgzfDataPastBlock(const std::string& path, int64_t block) {
    std::unique_ptr<IOHandle> h = openIOHandle(path.c_str(), "r");
    if (!h) return false;
    const int64_t size = h->fileSize();
    if (size <= 0 || block < 0 || block >= size || h->seek(off_t(block), SEEK_SET) != off_t(block)) return false;
    unsigned char head[18];
    if (h->read(head, sizeof head) != ssize_t(sizeof head)) return false;
    // gzip member with the BC extra field, which holds the block size - 1.
    if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || !(head[3] & 4) || head[12] != 'B' || head[13] != 'C')
        return false;
    const int64_t next = block + int64_t(head[16] | (head[17] << 8)) + 1;
    // The end-of-file marker is an empty block of 28 bytes; any block with
    // data is longer.
    return size - next > 28;
}

int64_t bgzfOffsetWithoutRecord(const std::string& path, const std::vector<int64_t>& offsets,
                                const std::function<bool(IOHandle*, int64_t, size_t)>& startsRecord) {
    std::unique_ptr<IOHandle> raw = openIOHandle(path.c_str(), "r");
    if (!raw || !isLocalInput(raw.get())) return -1;
    const int64_t size = raw->fileSize();
    if (size <= 0) return -1;
    BGZFHandle h(std::move(raw), -1);
    for (size_t k = 0; k < offsets.size(); ++k) {
        const int64_t v = offsets[k];
        if (v < 0) return v;
        // The end of the file: a contig whose records end it holds none.
        if ((v >> 16) == size && (v & 0xffff) == 0) continue;
        if ((v >> 16) >= size || !startsRecord(&h, v, k)) return v;
    }
    return -1;
}

bool bgzfTextRecordAt(IOHandle* h, int64_t offset, char meta) {
    char c = 0;
    // The byte before is a line's end, unless the offset starts a block.
    if ((offset & 0xffff) != 0 &&
        (h->seek(off_t(offset - 1), 0) < 0 || h->read(&c, 1) != 1 || c != '\n'))
        return false;
    return h->seek(off_t(offset), 0) >= 0 && h->read(&c, 1) == 1 && c != meta && c != '\n';
}

std::string indexNotOfFileMessage(const std::string& indexPath, const std::string& dataPath,
                                  const std::string& why) {
    return formatError(ERR_FMT("The index file %s does not describe the data file %s: %s; index the file again\n"),
                       indexPath.c_str(), dataPath.c_str(), why.c_str());
}

bool isPipeInput(const std::string& path) {
    struct stat st;
    return localStat(path, &st) && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void refusePipeInput(const std::string& path, const char* what) {
    if (isPipeInput(path))
        throw InvalidArgument(formatError(ERR_FMT("Failed to read %s file %s: it is a pipe, which is read only once, "
                                                  "and the file is read again through its index: give a file "
                                                  "instead\n"),
                                          what, path.c_str()));
    // Every name a reader looks for its index under, judged before any is
    // opened: a FIFO would hold the open up for ever, and a device (a link
    // to /dev/zero) would be read without end.
    for (const std::string& index : inputIndexPaths(path)) {
        struct stat st;
        if (!localStat(index, &st)) continue;
        const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                         : nullptr;
        if (kind)
            throw InvalidArgument(formatError(ERR_FMT("Failed to read %s file %s: %s, where its index is looked "
                                                      "for, is %s, not a file: make the index again or remove it\n"),
                                              what, path.c_str(), localFileOf(index).c_str(), kind));
    }
}

bool isLocalInput(IOHandle* h) {
    return h && !h->writing() && (dynamic_cast<POSIXIOHandle*>(h) || dynamic_cast<MemoryIOHandle*>(h));
}

int64_t getFileSize(const char* path) {
    std::unique_ptr<IOHandle> h = openIOHandle(path, "q");
    if (!h) return -1;
    return h->fileSize();
}

int compressionLevelFromMode(const char* mode) {
    if (!mode) return -1;
    if (::strchr(mode, 'u')) return 0;
    const char* p = mode;
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) return -1;
    long level = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        level = level * 10 + (*p - '0');
        if (level > INT_MAX / 10) level = INT_MAX / 10;
    }
    return (int)level;
}
