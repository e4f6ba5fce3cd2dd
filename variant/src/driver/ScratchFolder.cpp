/*
 * Makes the run's scratch folder with mkdir and accepts one that already exists only after
 * checking its type, owner and mode; a refusal prints a message and ends the run through RunExit.
 */
#include "driver/ScratchFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/PathName.h"
#include "base/proc/RunExit.h"
#include "base/Settings.h"

namespace {

// The message names the setting that chose the folder.
[[noreturn]] void failTempDir(const std::string& path, const char* reason) {
    const std::string base = directoryOf(path);
    const char* env = settingValue(Setting::QuorvaneTmpdir);
    // The setting gets the same "/job" tail and directoryOf treatment as the path, so the two
    // folders compare in the same spelling.
    const char* by = env && base == directoryOf(std::string(env) + "/job") ? "QUORVANE_TMPDIR" : "--temp_dir";
    fputs(formatError(ERR_FMT("Failed to create temporary directory %s: %s (in %s, the folder %s names)\n"),
                      path.c_str(), reason, base.c_str(), by),
          stderr);
    throw RunExit(1);
}

}  // namespace

void makeScratchFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return;
    int err = errno;
    if (err != EEXIST) failTempDir(path, strerror(err));
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory fails the directory test
    // below.
    if (lstat(path.c_str(), &st) != 0) failTempDir(path, strerror(errno));
    if (!S_ISDIR(st.st_mode)) failTempDir(path, "exists and is not a directory");
    if (st.st_uid != geteuid()) failTempDir(path, "exists and belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) failTempDir(path, "exists and is writable by other users");
}

// rmdir refuses a folder that still holds files, so leftovers stay in place; the result is
// ignored.
void removeScratchFolder(const std::string& path) { rmdir(path.c_str()); }
