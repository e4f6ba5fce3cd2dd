// The HDF5 door of the panel-of-normals files: the one place the HDF5
// library is given a file's name, split by what it may do with it.
#pragma once

#include <hdf5.h>

#include <string>

// A panel opened to read only, with a descriptor of its own on the file (for
// the layout checks, which read it as bytes); id -1 when it cannot be opened.
struct Hdf5Input {
    hid_t id = -1;
    int fd = -1;
};
Hdf5Input hdf5OpenForReading(const std::string& path);

// A panel built in memory (the core driver without a backing file): name is
// the file's name inside the library only, which never opens it; the caller
// writes the image through the run's own opener. -1 when it cannot be made.
hid_t hdf5CreateInMemory(const std::string& name);
