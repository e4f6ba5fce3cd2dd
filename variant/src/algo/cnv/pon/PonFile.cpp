#include "algo/cnv/pon/PonFile.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "algo/cnv/pon/Hdf5File.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

#if !H5_VERSION_GE(1, 8, 12)
#error "the panel-of-normals file needs the HDF5 1.8.12 interface or later"
#endif
static_assert(sizeof(hid_t) == sizeof(int64_t), "HDF5 identifiers are 64-bit");

namespace cnv {

namespace {

// An HDF5 identifier closed by its own close call when it goes.
class Handle {
public:
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    ~Handle() {
        if (id_ >= 0) closer_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(hid_t id) {
        if (id_ >= 0) closer_(id_);
        id_ = id;
    }
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes now; false when the close fails.
    bool close() {
        const hid_t id = id_;
        id_ = -1;
        return id < 0 || closer_(id) >= 0;
    }

private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

[[noreturn]] void fail(const char* message) { throw RuntimeError(message); }

// Splits "/group/name" into the group to open or make and the dataset name;
// a path with no '/' but the first names a dataset in the root.
void splitPath(const std::string& path, std::string& group, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        group.clear();
        name = path;
    } else {
        group = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool linkExists(hid_t loc, const char* name) { return H5Lexists(loc, name, H5P_DEFAULT) > 0; }

// Writes one dataset of the given type and shape unless the path exists.
void writeDataset(PonFile& file, const std::string& path, hid_t memType, bool isString, int rank,
                  const hsize_t* dims, const void* data) {
    const hid_t fid = file.id();
    std::string groupName, name;
    splitPath(path, groupName, name);
    hid_t loc = fid;
    Handle group(-1, H5Gclose);
    if (!groupName.empty()) {
        if (linkExists(fid, groupName.c_str())) {
            group.reset(H5Gopen2(fid, groupName.c_str(), H5P_DEFAULT));
            if (!group.ok()) fail(formatError(ERR_FMT("Unable to open a group.\n")));
        } else {
            group.reset(H5Gcreate2(fid, groupName.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
            if (!group.ok()) fail(formatError(ERR_FMT("Unable to create group.\n")));
        }
        loc = group.get();
    }
    if (!linkExists(loc, name.c_str())) {
        Handle space(H5Screate_simple(rank, dims, nullptr), H5Sclose);
        if (!space.ok()) fail(formatError(ERR_FMT("Unable to create dataspace.\n")));
        Handle type(-1, H5Tclose);
        hid_t fileType = memType;
        if (isString) {
            type.reset(H5Tcopy(H5T_C_S1));
            if (!type.ok()) fail(formatError(ERR_FMT("Unable to create string datatype.\n")));
            if (H5Tset_size(type.get(), H5T_VARIABLE) < 0) fail(formatError(ERR_FMT("Unable to set data size.\n")));
            fileType = type.get();
        }
        Handle ds(H5Dcreate2(loc, name.c_str(), fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                  H5Dclose);
        if (!ds.ok()) fail(formatError(ERR_FMT("Unable to create dataset %s.\n"), path.c_str()));
        if (H5Dwrite(ds.get(), fileType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
            fail(formatError(ERR_FMT("Unable to write data.\n")));
        if (!ds.close()) fail(formatError(ERR_FMT("Unable to close dataset.\n")));
        if (!space.close()) fail(formatError(ERR_FMT("Unable to close dataspace.\n")));
        if (!type.close()) fail(formatError(ERR_FMT("Unable to close datatype.\n")));
    }
    if (!group.close()) fail(formatError(ERR_FMT("Unable to close group.\n")));
}

uint64_t littleEndian(const unsigned char* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

const uint64_t kNoObject = UINT64_MAX;

}  // namespace

// The library trusts the global heap: it copies a variable-length string by
// the size its heap object records into a buffer of the length the dataset
// records, and looks the object up by an unchecked index. These checks parse
// the heap collections the way the library does and follow every reference
// of a string dataset before the library reads it.
struct PonFile::Layout {
    int fd = -1;
    uint64_t size = 0;  // bytes in the file
    uint64_t base = 0;  // file offset that addresses count from
    unsigned addrBytes = 8, lengthBytes = 8;
    // Heap collections by file offset: each object's size by its index.
    std::map<uint64_t, std::vector<uint64_t>> heaps;

    ~Layout() {
        if (fd >= 0) ::close(fd);
    }

    // False unless all n bytes at offset at are in the file.
    bool read(uint64_t at, uint64_t n, void* out) const {
        if (at > size || n > size - at) return false;
        char* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = pread(fd, p, size_t(n), off_t(at));
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                return false;
            }
            p += got;
            at += uint64_t(got);
            n -= uint64_t(got);
        }
        return true;
    }

    // The objects of the collection (version 1) at file offset at; false
    // where the library would read past the collection or never finish.
    bool parseCollection(uint64_t at, uint64_t length, std::vector<uint64_t>& sizes) const {
        const uint64_t header = 8 + lengthBytes, objectHeader = 8 + lengthBytes;
        if (length < header || at > size || length > size - at) return false;
        std::vector<unsigned char> chunk(length);
        if (!read(at, length, chunk.data())) return false;
        for (uint64_t p = header; p + objectHeader <= length;) {
            const uint64_t index = littleEndian(&chunk[p], 2);
            const uint64_t bytes = littleEndian(&chunk[p + 8], lengthBytes);
            const uint64_t left = length - p;
            if (index == 0) {
                // The free space, header and all.
                if (bytes == 0 || bytes > left) return false;
                p += bytes;
                continue;
            }
            if (bytes > left - objectHeader) return false;
            if (sizes.size() <= index) sizes.resize(index + 1, kNoObject);
            sizes[index] = bytes;
            p += objectHeader + (bytes + 7) / 8 * 8;
        }
        return true;
    }

    // Finds and parses every collection; false when one is damaged.
    bool scanHeaps() {
        const uint64_t kBlock = 1 << 20;
        std::vector<unsigned char> block(kBlock);
        uint64_t at = 0;
        while (at + 16 <= size) {
            const uint64_t n = std::min(kBlock, size - at);
            if (!read(at, n, block.data())) return false;
            uint64_t next = at + n - 15;  // a signature across the block's end is found again
            for (uint64_t i = 0; i + 16 <= n; ++i) {
                const void* g = std::memchr(&block[i], 'G', size_t(n - 15 - i));
                if (!g) break;
                i = uint64_t(static_cast<const unsigned char*>(g) - block.data());
                if (std::memcmp(&block[i], "GCOL", 4) != 0 || block[i + 4] != 1) continue;
                const uint64_t length = littleEndian(&block[i + 8], lengthBytes);
                std::vector<uint64_t>& sizes = heaps[at + i];
                if (!parseCollection(at + i, length, sizes)) return false;
                next = at + i + length;
                break;
            }
            at = next;
        }
        return true;
    }

    // Every reference of the contiguous string dataset ds of count values
    // leads to a heap object of the length the reference records.
    bool stringsWhole(hid_t ds, uint64_t count) const {
        const haddr_t offset = H5Dget_offset(ds);
        const uint64_t width = 4 + addrBytes + 4;
        if (offset == HADDR_UNDEF || count > size / width || H5Dget_storage_size(ds) < count * width) return false;
        std::vector<unsigned char> raw(count * width);
        if (!read(offset, raw.size(), raw.data())) return false;
        for (const unsigned char* p = raw.data(); p < raw.data() + raw.size(); p += width) {
            const uint64_t length = littleEndian(p, 4);
            const uint64_t addr = littleEndian(p + 4, addrBytes);
            const uint64_t index = littleEndian(p + 4 + addrBytes, 4);
            if (addr == 0) continue;  // a null string: nothing is read
            if (addr > size - base) return false;
            const auto heap = heaps.find(base + addr);
            if (heap == heaps.end() || index == 0 || index >= heap->second.size() ||
                heap->second[index] != length)
                return false;
        }
        return true;
    }

    // A dataset of count values, each at least a byte, fits in the file.
    bool holds(uint64_t count) const { return count <= size; }

    // The messages of the dataset object header at address addr that
    // opening the dataset decodes (datatype, dataspace, fill value, layout)
    // lie whole inside their messages and say what this reader can take. The
    // library decodes them without bounds, so a changed byte would have it
    // read past them. A version 2 header carries checksums, which the library
    // verifies before it decodes anything: only version 1 is parsed here.
    bool headerSound(uint64_t addr) const {
        if (addr > size - base) return false;
        const uint64_t at = base + addr;
        unsigned char prefix[16];
        if (!read(at, 4, prefix)) return false;
        if (std::memcmp(prefix, "OHDR", 4) == 0) return true;
        if (!read(at, sizeof prefix, prefix) || prefix[0] != 1) return false;
        std::vector<std::pair<uint64_t, uint64_t>> chunks = {{at + 16, littleEndian(prefix + 8, 4)}};
        const size_t kMaxChunks = 64;  // more continuations than any writer makes: a loop
        const unsigned kLastMessageType = 0x18;
        for (size_t c = 0; c < chunks.size(); ++c) {
            const uint64_t from = chunks[c].first, length = chunks[c].second;
            if (length > size || from > size - length) return false;
            std::vector<unsigned char> chunk(length);
            if (!read(from, length, chunk.data())) return false;
            for (uint64_t p = 0; p + 8 <= length;) {
                const unsigned type = unsigned(littleEndian(&chunk[p], 2));
                const uint64_t n = littleEndian(&chunk[p + 2], 2);
                const bool shared = (chunk[p + 4] & 0x02) != 0;
                if (n > length - p - 8) return false;
                const unsigned char* m = &chunk[p + 8];
                uint64_t used = 0;
                switch (type) {
                case 0x01:  // dataspace
                    if (shared || !spaceSound(m, n)) return false;
                    break;
                case 0x03:  // datatype
                    if (shared || !typeSound(m, n, 0, used)) return false;
                    break;
                case 0x04:  // fill value, old form
                    if (shared || n < 4 || littleEndian(m, 4) > n - 4) return false;
                    break;
                case 0x05:  // fill value
                    if (shared || !fillSound(m, n)) return false;
                    break;
                case 0x07:  // external files and filters: the panel's storage
                case 0x0b:  // is contiguous and uncompressed
                    return false;
                case 0x08:  // layout
                    if (shared || !layoutSound(m, n)) return false;
                    break;
                case 0x10:  // continuation
                    if (n < uint64_t(addrBytes) + lengthBytes || chunks.size() >= kMaxChunks ||
                        littleEndian(m, addrBytes) > size - base)
                        return false;
                    chunks.emplace_back(base + littleEndian(m, addrBytes), littleEndian(m + addrBytes, lengthBytes));
                    break;
                default:
                    // Not decoded when the dataset opens; a type the format
                    // does not define is damage (the library would keep it).
                    if (type > kLastMessageType) return false;
                    break;
                }
                p += 8 + n;
            }
        }
        return true;
    }

    // An encoded datatype of n bytes at p: a number, a string, or a
    // variable-length sequence or string of one of those; used is its length.
    bool typeSound(const unsigned char* p, uint64_t n, int depth, uint64_t& used) const {
        if (n < 8) return false;
        const unsigned version = p[0] >> 4, cls = p[0] & 15;
        const uint64_t bits = littleEndian(p + 1, 3), bytes = littleEndian(p + 4, 4);
        if (version < 1 || version > 3) return false;
        switch (cls) {
        case 0: {  // integer
            if (n < 12 || bytes < 1 || bytes > 8) return false;
            const uint64_t offset = littleEndian(p + 8, 2), precision = littleEndian(p + 10, 2);
            used = 12;
            return precision >= 1 && offset + precision <= 8 * bytes;
        }
        case 1: {  // floating point
            if (n < 20 || bytes < 2 || bytes > 8) return false;
            const uint64_t offset = littleEndian(p + 8, 2), precision = littleEndian(p + 10, 2);
            const unsigned epos = p[12], esize = p[13], mpos = p[14], msize = p[15];
            const unsigned sign = unsigned(bits >> 8 & 0xff);
            used = 20;
            return precision >= 1 && offset + precision <= 8 * bytes && esize >= 1 && msize >= 1 &&
                   epos + esize <= precision && mpos + msize <= precision && sign < precision;
        }
        case 3:  // string of bytes
            used = 8;
            return bytes >= 1 && (bits & 15) <= 2 && (bits >> 4 & 15) <= 1;
        case 9: {  // variable length: its base type follows
            if (depth > 0 || (bits & 15) > 1 || bytes != 4 + uint64_t(addrBytes) + 4) return false;
            if ((bits & 15) == 1 && ((bits >> 4 & 15) > 2 || (bits >> 8 & 15) > 1)) return false;
            uint64_t inner = 0;
            if (!typeSound(p + 8, n - 8, depth + 1, inner)) return false;
            used = 8 + inner;
            return true;
        }
        default: return false;  // no panel dataset holds another class
        }
    }

    // A simple, scalar or null dataspace of at most 32 dimensions, its sizes
    // (and maximum sizes, and the old form's permutation) inside n bytes.
    bool spaceSound(const unsigned char* p, uint64_t n) const {
        if (n < 4) return false;
        const unsigned version = p[0], rank = p[1], flags = p[2];
        if (rank > 32) return false;
        uint64_t lists = 1 + (flags & 1), header = 4;
        if (version == 1) {
            header = 8;
            lists += (flags >> 1) & 1;
        } else if (version != 2 || p[3] > 2) {
            return false;
        }
        return n >= header && uint64_t(rank) * lengthBytes * lists <= n - header;
    }

    // The fill value's bytes, when it has some, inside n bytes.
    static bool fillSound(const unsigned char* p, uint64_t n) {
        if (n < 2) return false;
        uint64_t at;
        if (p[0] == 1 || p[0] == 2) {
            if (n < 4) return false;
            if (p[0] == 2 && p[3] == 0) return true;  // no value stored
            at = 4;
        } else if (p[0] == 3) {
            if (!(p[1] & 0x20)) return true;
            at = 2;
        } else {
            return false;
        }
        return n >= at + 4 && littleEndian(p + at, 4) <= n - at - 4;
    }

    // Compact, contiguous or chunked storage (layout versions 1 to 3) whose
    // fields lie inside n bytes.
    bool layoutSound(const unsigned char* p, uint64_t n) const {
        const uint64_t A = addrBytes, L = lengthBytes;
        const unsigned kMaxDims = 33;
        if (n < 2) return false;
        if (p[0] == 1 || p[0] == 2) {
            if (n < 8) return false;
            const unsigned dims = p[1], cls = p[2];
            if (dims > kMaxDims || cls > 2) return false;
            uint64_t need = 8 + (cls != 0 ? A : 0) + 4 * uint64_t(dims);
            if (cls == 0) {
                if (n < need + 4) return false;
                need += 4 + littleEndian(p + need, 4);
            }
            return need <= n;
        }
        if (p[0] != 3) return false;
        switch (p[1]) {
        case 0: return n >= 4 && littleEndian(p + 2, 2) <= n - 4;
        case 1: return n >= 2 + A + L;
        case 2: return n >= 3 && p[2] >= 1 && p[2] <= kMaxDims && n >= 3 + A + 4 * uint64_t(p[2]);
        default: return false;
        }
    }
};

namespace {

// The file address of the object that path links to (a hard link).
bool objectAddress(hid_t fid, const char* path, uint64_t& addr) {
#if H5_VERSION_GE(1, 12, 0)
    H5L_info2_t info;
    haddr_t a = HADDR_UNDEF;
    if (H5Lget_info2(fid, path, &info, H5P_DEFAULT) < 0 || info.type != H5L_TYPE_HARD ||
        H5VLnative_token_to_addr(fid, info.u.token, &a) < 0)
        return false;
#else
    H5L_info_t info;
    if (H5Lget_info(fid, path, &info, H5P_DEFAULT) < 0 || info.type != H5L_TYPE_HARD) return false;
    const haddr_t a = info.u.address;
#endif
    if (a == HADDR_UNDEF) return false;
    addr = uint64_t(a);
    return true;
}

// The dataset at path with its extents when it has the given rank; its
// object header is checked before the library decodes it.
bool openDataset(hid_t fid, const PonFile::Layout* layout, const std::string& path, int rank, Handle& ds,
                 hsize_t* dims) {
    // Every group on the way must exist, or HDF5 reports an error.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        if (!linkExists(fid, path.substr(0, p).c_str())) return false;
    if (!linkExists(fid, path.c_str())) return false;
    uint64_t addr = 0;
    if (!layout || !objectAddress(fid, path.c_str(), addr) || !layout->headerSound(addr)) return false;
    ds.reset(H5Dopen2(fid, path.c_str(), H5P_DEFAULT));
    if (!ds.ok()) return false;
    Handle space(H5Dget_space(ds.get()), H5Sclose);
    if (!space.ok() || H5Sget_simple_extent_ndims(space.get()) != rank) return false;
    return H5Sget_simple_extent_dims(space.get(), dims, nullptr) == rank;
}

}  // namespace

namespace {

bool isNumeric(hid_t ds) {
    Handle type(H5Dget_type(ds), H5Tclose);
    if (!type.ok()) return false;
    const H5T_class_t cls = H5Tget_class(type.get());
    return cls == H5T_FLOAT || cls == H5T_INTEGER;
}

}  // namespace

PonFile::PonFile() = default;

PonFile::~PonFile() {
    if (id_ >= 0) H5Fclose(id_);
}

void PonFile::open(const std::string& path, bool create) {
    // Our own messages say what failed; HDF5's error stack on standard error
    // would only repeat it.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t id = -1;
    int fd = -1;
    if (create) {
        // Built in memory and written whole through the run's own opener at
        // close: the library never opens the name, which may be a staged
        // file or a stream written in place.
        id = hdf5CreateInMemory(path);
    } else {
        const Hdf5Input in = hdf5OpenForReading(path);
        id = in.id;
        fd = in.fd;
    }
    if (id < 0) throw RuntimeError(formatError(ERR_FMT("Unable to open file %s\n"), path.c_str()));
    id_ = id;
    path_ = path;
    created_ = create;
    if (create) return;
    auto layout = std::make_unique<Layout>();
    layout->fd = fd;
    bool known = false;
    {
        Handle plist(H5Fget_create_plist(id), H5Pclose);
        size_t addrBytes = 0, lengthBytes = 0;
        hsize_t userBlock = 0;
        known = plist.ok() && H5Pget_sizes(plist.get(), &addrBytes, &lengthBytes) >= 0 &&
                H5Pget_userblock(plist.get(), &userBlock) >= 0 && addrBytes >= 2 && addrBytes <= 8 &&
                lengthBytes >= 2 && lengthBytes <= 8;
        layout->addrBytes = unsigned(addrBytes);
        layout->lengthBytes = unsigned(lengthBytes);
        layout->base = userBlock;
    }
    struct stat st;
    known = known && layout->fd >= 0 && fstat(layout->fd, &st) == 0;
    if (known) layout->size = uint64_t(st.st_size);
    known = known && layout->base <= layout->size;
    if (!known) {
        close();
        throw RuntimeError(formatError(ERR_FMT("Unable to open file %s\n"), path.c_str()));
    }
    if (!layout->scanHeaps()) {
        close();
        throw RuntimeError(formatError(ERR_FMT("Unable to open file %s: its string heap is damaged\n"),
                                       path.c_str()));
    }
    layout_ = std::move(layout);
}

void PonFile::close() {
    layout_.reset();
    if (id_ < 0) return;
    const hid_t id = id_;
    id_ = -1;
    std::vector<char> image;
    bool ok = true;
    if (created_) {
        created_ = false;
        ok = H5Fflush(id, H5F_SCOPE_GLOBAL) >= 0;
        const ssize_t size = ok ? H5Fget_file_image(id, nullptr, 0) : -1;
        ok = size > 0;
        if (ok) image.resize(size_t(size));
        ok = ok && H5Fget_file_image(id, image.data(), image.size()) == size;
    }
    if (H5Fclose(id) < 0 || !ok)
        throw RuntimeError(formatError(ERR_FMT("Unable to close file %s\n"), path_.c_str()));
    if (image.empty()) return;
    FILE* fp = fopenRunFile(path_.c_str());
    if (!fp) throw RuntimeError(formatError(ERR_FMT("Unable to open file %s\n"), path_.c_str()));
    const bool wrote = fwrite(image.data(), 1, image.size(), fp) == image.size() && fflush(fp) == 0;
    const int err = errno ? errno : EIO;
    if (fclose(fp) != 0 || !wrote)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s: %s\n"), path_.c_str(),
                                       strerror(wrote ? errno : err)));
}

void PonFile::writeTargetTriples(const std::string& path, const std::vector<const IntervalList::Target*>& targets) {
    if (targets.empty()) return;
    std::vector<std::string> strings;
    strings.reserve(targets.size() * 3);
    for (const IntervalList::Target* t : targets) {
        strings.emplace_back(t->contig);
        strings.push_back(std::to_string(static_cast<uint32_t>(t->start + 1)));
        strings.push_back(std::to_string(static_cast<uint32_t>(t->end)));
    }
    const double cols = 3.0;
    writeVectorDataset(*this, "/num_target_cols/values", &cols, 1);
    writeStringDataset(*this, path, strings);
}

void PonFile::writeTargetNames(const std::string& path, const std::vector<const IntervalList::Target*>& targets) {
    std::vector<std::string> names;
    names.reserve(targets.size());
    for (const IntervalList::Target* t : targets) names.push_back(t->name);
    writeStringDataset(*this, path, names);
}

bool PonFile::readNameList(const std::string& path, std::vector<std::string>& out) const {
    Handle ds(-1, H5Dclose);
    hsize_t dims[1];
    if (!openDataset(id_, layout_.get(), path, 1, ds, dims)) return false;
    Handle fileType(H5Dget_type(ds.get()), H5Tclose);
    if (!fileType.ok() || H5Tget_class(fileType.get()) != H5T_STRING || H5Tis_variable_str(fileType.get()) <= 0)
        return false;
    Handle memType(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!memType.ok() || H5Tset_size(memType.get(), H5T_VARIABLE) < 0) return false;
    // Strings of one-byte characters in the file's own encoding and padding:
    // a damaged character size would make the library allocate by it.
    const H5T_cset_t cset = H5Tget_cset(fileType.get());
    const H5T_str_t pad = H5Tget_strpad(fileType.get());
    if (cset < 0 || pad < 0 || H5Tset_cset(memType.get(), cset) < 0 || H5Tset_strpad(memType.get(), pad) < 0 ||
        H5Tequal(fileType.get(), memType.get()) <= 0)
        return false;
    if (!layout_ || (dims[0] > 0 && !layout_->stringsWhole(ds.get(), dims[0]))) return false;
    std::vector<char*> buf(dims[0], nullptr);
    if (dims[0] > 0 && H5Dread(ds.get(), memType.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0) return false;
    out.clear();
    out.reserve(dims[0]);
    for (char* s : buf) out.emplace_back(s ? s : "");
    if (dims[0] > 0) {
        Handle space(H5Dget_space(ds.get()), H5Sclose);
        if (space.ok()) H5Dvlen_reclaim(memType.get(), space.get(), H5P_DEFAULT, buf.data());
    }
    return ds.close();
}

bool PonFile::readVector(const std::string& path, std::vector<double>& out) const {
    Handle ds(-1, H5Dclose);
    hsize_t dims[1];
    if (!openDataset(id_, layout_.get(), path, 1, ds, dims) || !isNumeric(ds.get()) || !layout_->holds(dims[0]))
        return false;
    out.assign(dims[0], 0.0);
    if (dims[0] > 0 && H5Dread(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return false;
    return ds.close();
}

bool PonFile::readMatrix(const std::string& path, int& rows, int& cols, std::vector<double>& out) const {
    Handle ds(-1, H5Dclose);
    hsize_t dims[2];
    if (!openDataset(id_, layout_.get(), path, 2, ds, dims) || !isNumeric(ds.get())) return false;
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX || !layout_ || !layout_->holds(dims[0] * dims[1])) return false;
    rows = static_cast<int>(dims[0]);
    cols = static_cast<int>(dims[1]);
    out.assign(dims[0] * dims[1], 0.0);
    if (!out.empty() && H5Dread(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return false;
    return ds.close();
}

void writeStringDataset(PonFile& file, const std::string& path, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::vector<const char*> ptrs;
    ptrs.reserve(values.size());
    for (const std::string& s : values) ptrs.push_back(s.c_str());
    const hsize_t dims[1] = {values.size()};
    writeDataset(file, path, -1, true, 1, dims, ptrs.data());
}

void writeMatrixDataset(PonFile& file, const std::string& path, const double* values, int rows, int cols) {
    if (!values) return;
    const hsize_t dims[2] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(cols)};
    writeDataset(file, path, H5T_NATIVE_DOUBLE, false, 2, dims, values);
}

void writeVectorDataset(PonFile& file, const std::string& path, const double* values, int count) {
    if (!values || count <= 0) return;
    const hsize_t dims[1] = {static_cast<hsize_t>(count)};
    writeDataset(file, path, H5T_NATIVE_DOUBLE, false, 1, dims, values);
}

}  // namespace cnv
