/*
 * Closes text outputs so that a failed write, flush or close surfaces as one RuntimeError. Both
 * public functions end in finish, which takes over the stream and any error already seen. The
 * stream passed in must be open.
 */
#include "algo/algo/TextOutput.h"

#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

void finish(FILE*& f, int err, const std::string& algo, const std::string& path) {
    FILE* g = f;
    // Cleared before anything can throw, so a caller's cleanup finds null and doesn't close the
    // stream a second time.
    f = nullptr;
    // ferror catches writes that failed before this call. The first error is the one kept, and EIO
    // stands in when errno is 0.
    if (!err && (fflush(g) != 0 || ferror(g))) err = errno ? errno : EIO;
    // Runs even after an earlier error, so the stream is released on every path.
    if (fclose(g) != 0 && !err) err = errno ? errno : EIO;
    if (err && algo.empty())
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(err)));
    if (err)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(err)));
}

}  // namespace

void closeTextOutput(FILE*& f, const std::string& algo, const std::string& path) { finish(f, 0, algo, path); }

void writeTextOutput(FILE*& f, const std::string& text, const std::string& algo, const std::string& path) {
    int err = 0;
    // A short count is a failure; its errno is saved now because the close may overwrite it.
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) err = errno ? errno : EIO;
    finish(f, err, algo, path);
}
