#include "algo/cnv/pon/PonFile.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

uint64_t littleEndian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The library copies a variable-length string out of its global heap by the
// size the heap records, unchecked: a damaged size reads far past the heap.
// Every collection ("GCOL", version 1, 8-byte lengths as our writer makes
// them) must hold its objects whole. False when one does not.
bool globalHeapsWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return true;  // the library's open reports it
    struct stat st;
    const bool sized = fstat(fd, &st) == 0 && st.st_size > 0;
    void* map = sized ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return true;
    const unsigned char* data = static_cast<const unsigned char*>(map);
    const size_t size = size_t(st.st_size);
    bool whole = true;
    for (size_t at = 0; whole && at + 16 <= size; ++at) {
        if (std::memcmp(data + at, "GCOL", 4) != 0 || data[at + 4] != 1) continue;
        const uint64_t length = littleEndian(data + at + 8, 8);
        if (length < 16 || length > size - at) {
            whole = false;
            break;
        }
        const size_t end = at + size_t(length);
        for (size_t obj = at + 16; obj + 16 <= end;) {
            const uint64_t index = littleEndian(data + obj, 2);
            const uint64_t bytes = littleEndian(data + obj + 8, 8);
            if (index == 0) {
                // The free space: what is left of the collection, header and all.
                if (bytes > end - obj) whole = false;
                break;
            }
            if (bytes > end - obj - 16) {
                whole = false;
                break;
            }
            obj += 16 + size_t((bytes + 7) / 8 * 8);
        }
        at = end - 1;
    }
    munmap(map, size);
    return whole;
}

bool isNumeric(hid_t ds) {
    Handle type(H5Dget_type(ds), H5Tclose);
    if (!type.ok()) return false;
    const H5T_class_t cls = H5Tget_class(type.get());
    return cls == H5T_FLOAT || cls == H5T_INTEGER;
}

}  // namespace

PonFile::~PonFile() {
    if (id_ >= 0) H5Fclose(id_);
}

void PonFile::open(const std::string& path, bool create) {
    // Our own messages say what failed; HDF5's error stack on standard error
    // would only repeat it.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (!create && !globalHeapsWhole(path))
        throw RuntimeError(formatError(ERR_FMT("Unable to open file %s: its string heap is damaged\n"),
                                       path.c_str()));
    const hid_t id = create ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                            : H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (id < 0) throw RuntimeError(formatError(ERR_FMT("Unable to open file %s\n"), path.c_str()));
    id_ = id;
    path_ = path;
}

void PonFile::close() {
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
    if (!openDataset(id_, path, 1, ds, dims) || !isNumeric(ds.get())) return false;
    out.assign(dims[0], 0.0);
    if (dims[0] > 0 && H5Dread(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
        return false;
    return ds.close();
}

bool PonFile::readMatrix(const std::string& path, int& rows, int& cols, std::vector<double>& out) const {
    Handle ds(-1, H5Dclose);
    hsize_t dims[2];
    if (!openDataset(id_, path, 2, ds, dims) || !isNumeric(ds.get())) return false;
    if (dims[0] > INT32_MAX || dims[1] > INT32_MAX) return false;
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
