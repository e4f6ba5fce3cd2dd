#pragma once
// The panel-of-normals HDF5 file: an open file with its path, the writers of
// one dataset each, and the readers of string lists, vectors and matrices.
// HDF5 here is the serial, not thread-safe build: every call of this file
// runs on one thread (the CNV algo's init and done stages).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/IntervalList.h"

namespace cnv {

class PonFile {
public:
    PonFile();
    ~PonFile();
    PonFile(const PonFile&) = delete;
    PonFile& operator=(const PonFile&) = delete;

    // create: a new file, replacing any existing one, built in memory and
    // written at close (path: a name made by output staging); otherwise
    // read-only.
    // Throws RuntimeError "Error: Unable to open file %s\n", with ": its
    // string heap is damaged" when a string heap would be read past its end.
    void open(const std::string& path, bool create);
    // Throws RuntimeError "Error: Unable to close file %s\n".
    void close();
    bool isOpen() const { return id_ >= 0; }
    const std::string& path() const { return path_; }
    int64_t id() const { return id_; }

    // For each target its contig, start + 1 and end as decimal strings;
    // also writes /num_target_cols/values = 3 (once). Nothing for none.
    void writeTargetTriples(const std::string& path, const std::vector<const IntervalList::Target*>& targets);
    // The targets' names, one string each. Nothing for none.
    void writeTargetNames(const std::string& path, const std::vector<const IntervalList::Target*>& targets);

    // Each false when the dataset is missing, has another rank or type, or
    // cannot be read: more values than the file holds bytes, or a string
    // whose heap reference does not lead to an object of its length.
    bool readNameList(const std::string& path, std::vector<std::string>& out) const;
    bool readVector(const std::string& path, std::vector<double>& out) const;
    // A 2-D dataset [rows][cols], row-major.
    bool readMatrix(const std::string& path, int& rows, int& cols, std::vector<double>& out) const;

    struct Layout;  // the file's own bytes, for the checks the library omits

private:

    std::string path_;
    int64_t id_ = -1;
    bool created_ = false;  // built in memory, written to path_ at close
    std::unique_ptr<Layout> layout_;  // read-only files only
};

// Create one dataset below the root (its group made when missing); nothing is
// written when there is no data or the path exists already. Throw
// RuntimeError with the HDF5 step that failed.
void writeStringDataset(PonFile& file, const std::string& path, const std::vector<std::string>& values);
void writeMatrixDataset(PonFile& file, const std::string& path, const double* values, int rows, int cols);
void writeVectorDataset(PonFile& file, const std::string& path, const double* values, int count);

}  // namespace cnv
