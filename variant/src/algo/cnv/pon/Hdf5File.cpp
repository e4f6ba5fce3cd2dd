#include "algo/cnv/pon/Hdf5File.h"

#include <fcntl.h>
#include <unistd.h>

Hdf5Input hdf5OpenForReading(const std::string& path) {
    Hdf5Input in;
    in.id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (in.id < 0) return in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // source-check: read only
    return in;
}

hid_t hdf5CreateInMemory(const std::string& name) {
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0) return -1;
    hid_t id = -1;
    // Backing store 0: nothing reaches the name when the file closes.
    if (H5Pset_fapl_core(fapl, 1 << 20, 0) >= 0) id = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    return id;
}
