#include "algo/cnv/pon/PonFile.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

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

// The dataset at path with its extents when it has the given rank.
bool openDataset(hid_t fid, const std::string& path, int rank, Handle& ds, hsize_t* dims) {
    // Every group on the way must exist, or HDF5 reports an error.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        if (!linkExists(fid, path.substr(0, p).c_str())) return false;
    if (!linkExists(fid, path.c_str())) return false;
    ds.reset(H5Dopen2(fid, path.c_str(), H5P_DEFAULT));
    if (!ds.ok()) return false;
    Handle space(H5Dget_space(ds.get()), H5Sclose);
    if (!space.ok() || H5Sget_simple_extent_ndims(space.get()) != rank) return false;
    return H5Sget_simple_extent_dims(space.get(), dims, nullptr) == rank;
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
};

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
    const hid_t id = create ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                            : H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (id < 0) throw RuntimeError(formatError(ERR_FMT("Unable to open file %s\n"), path.c_str()));
    id_ = id;
    path_ = path;
    if (create) return;
    auto layout = std::make_unique<Layout>();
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
    layout->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (H5Fclose(id) < 0) throw RuntimeError(formatError(ERR_FMT("Unable to close file %s\n"), path_.c_str()));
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
    if (!openDataset(id_, path, 1, ds, dims)) return false;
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
    if (!openDataset(id_, path, 1, ds, dims) || !isNumeric(ds.get()) || !layout_ || !layout_->holds(dims[0]))
        return false;
    out.assign(dims[0], 0.0);
    if (dims[0] > 0 && H5Dread(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return false;
    return ds.close();
}

bool PonFile::readMatrix(const std::string& path, int& rows, int& cols, std::vector<double>& out) const {
    Handle ds(-1, H5Dclose);
    hsize_t dims[2];
    if (!openDataset(id_, path, 2, ds, dims) || !isNumeric(ds.get())) return false;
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
