/*
 * Keeps a run from overwriting a file it reads and from taking one file twice, by comparing device
 * and inode instead of names. Some checks work on the lists they are given; the others use a
 * registry for the whole process, which addRunInput and addRunInputFile fill and the checkOutput
 * functions and checkIdentityIsNoRunInput search. Files the run made are kept in a second list, so
 * that opening one again does not turn it into an input. One mutex guards both lists, and
 * clearRunInputs empties them together.
 */
#include "base/SameFile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputName.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"

namespace {

const char* const kInputIndexSuffixes[] = {".bai", ".csi", ".crai", ".fai", ".gzi", ".tbi", ".idx"};

// Inode numbers are unique only within a device, so both numbers are compared. The path serves the
// error message.
struct Identity {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// A reader's name counts by the local file it opens ("mmap://x.bam" is x.bam).
void addExisting(std::vector<Identity>& out, const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link counts as its target. A name that cannot be looked up
    // adds nothing and therefore matches nothing.
    if (stat(localFileOf(path).c_str(), &st) == 0) out.push_back({path, st.st_dev, st.st_ino});
}

[[noreturn]] void refuseOverInput(const std::string& output, const std::string& input) {
    throw InvalidArgument(formatError(ERR_FMT("Output %s is the input %s: refusing to overwrite it\n"), output.c_str(),
                                      input.c_str()));
}

// Never destroyed: exit handlers of other threads may still reach it.
struct RunInputs {
    std::mutex mutex;
    std::vector<Identity> files;
    // Files the run made itself (scratch and part files, staged outputs):
    // read back, they are no input; deleted, their inode may come back as
    // another file of the run, which must not then count as one.
    std::vector<std::pair<dev_t, ino_t>> made;
};

RunInputs& runInputs() {
    static RunInputs* r = new RunInputs;
    return *r;
}

void addIdentity(const std::string& path, dev_t dev, ino_t ino) {
    RunInputs& r = runInputs();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The first path recorded for a file is kept, and it is the one a refusal shows, whatever
    // other names follow.
    for (const Identity& f : r.files)
        if (f.dev == dev && f.ino == ino) return;
    r.files.push_back({path, dev, ino});
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<std::string> inputIndexPaths(const std::string& input) {
    std::vector<std::string> out;
    for (const char* s : kInputIndexSuffixes) out.push_back(input + s);
    // A reader also looks for the index in the extension's place ("x.bai"
    // for "x.bam", "v.vcf.csi" for "v.vcf.gz"), for the kinds of its format.
    struct Replaced {
        const char* extension;
        const char* indexes[2];
    };
    static const Replaced kReplaced[] = {
        {".bam", {".bai", ".csi"}}, {".cram", {".crai", ".csi"}}, {".gz", {".tbi", ".csi"}}};
    const size_t slash = input.rfind('/');
    for (const Replaced& r : kReplaced) {
        const size_t n = strlen(r.extension);
        // An extension after a name: ".bam" alone is a hidden file's name.
        if (input.size() <= n || strcasecmp(input.c_str() + input.size() - n, r.extension) != 0) continue;
        const size_t stem = input.size() - n;
        // In "/d/.bam" the stem ends at 3, right after the slash at 2, so it is skipped. In
        // "/d/x.bam" it ends at 4 and gives "/d/x.bai" and "/d/x.csi". The extension matches in
        // any case, but the index suffix is added in lower case.
        if (stem == 0 || (slash != std::string::npos && stem <= slash + 1)) continue;
        for (const char* x : r.indexes) out.push_back(input.substr(0, stem) + x);
    }
    return out;
}

void checkOutputsAreNotInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    std::vector<Identity> taken;
    for (const std::string& in : inputs) {
        addExisting(taken, in);
        for (const std::string& idx : inputIndexPaths(in)) addExisting(taken, idx);
    }
    for (const std::string& out : outputs) {
        if (out == "-") continue;
        std::vector<Identity> written;
        addExisting(written, out);
        // The index names count even if this run writes no index, as long as such a file exists.
        for (const char* const* s = kOutputIndexSuffixes; *s; ++s) addExisting(written, out + *s);
        for (const Identity& w : written)
            for (const Identity& t : taken)
                if (w.dev == t.dev && w.ino == t.ino) refuseOverInput(w.path, t.path);
    }
}

void addRunInput(const std::string& path) {
    if (path.empty() || path == "-") return;
    // Files are looked up before the registry is locked, so no other thread waits on the file
    // system. Unlike addRunInputFile, this does not consult the made list: a file named as an
    // input counts even if the run created it.
    std::vector<Identity> found;
    addExisting(found, path);
    for (const std::string& idx : inputIndexPaths(path)) addExisting(found, idx);
    for (const Identity& f : found) addIdentity(f.path, f.dev, f.ino);
}

void addRunInputFile(const std::string& path, unsigned long long dev, unsigned long long ino) {
    {
        RunInputs& r = runInputs();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& m : r.made)
            if (m.first == dev_t(dev) && m.second == ino_t(ino)) return;
    }
    addIdentity(path, dev_t(dev), ino_t(ino));
}

void addRunMadeFile(unsigned long long dev, unsigned long long ino) {
    RunInputs& r = runInputs();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& m : r.made)
        if (m.first == dev_t(dev) && m.second == ino_t(ino)) return;
    // Has to be recorded before a reader opens the file, because addRunInputFile looks here just
    // at the moment of opening, and an identity already among the inputs is not removed.
    r.made.emplace_back(dev_t(dev), ino_t(ino));
}

namespace {

// Refuses the first of the files an output writes that is an input.
void refuseWrittenInputs(const std::vector<Identity>& written) {
    if (written.empty()) return;
    RunInputs& r = runInputs();
    // A refusal throws with the lock held; unwinding releases it after the message has been built
    // from the entry's path.
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Identity& w : written)
        for (const Identity& t : r.files)
            if (w.dev == t.dev && w.ino == t.ino) refuseOverInput(w.path, t.path);
}

}  // namespace

void checkOutputIsNoRunInput(const std::string& output) {
    if (output == "-") return;
    std::vector<Identity> written;
    addExisting(written, output);
    for (const char* const* s = kOutputIndexSuffixes; *s; ++s) addExisting(written, output + *s);
    refuseWrittenInputs(written);
}

void checkOutputIsNoRunInput(const OutputName& output) {
    if (output.typed == "-") return;
    std::vector<Identity> written;
    // Uses the identity stored when the name was resolved, not a new stat, so the file checked is
    // the one found then. Index files are looked up now.
    if (output.exists) written.push_back({output.typed, output.dev, output.ino});
    // The index names beside the name typed (in its resolved folder, shown
    // as typed), then beside the file a link leads to.
    auto besides = [&written](const std::string& at, const std::string& shown) {
        for (const char* const* s = kOutputIndexSuffixes; *s; ++s) {
            struct stat st;
            if (stat((at + *s).c_str(), &st) == 0) written.push_back({shown + *s, st.st_dev, st.st_ino});
        }
    };
    besides(output.named, output.typed);
    // For a link the writer's index may land beside the target. When both names are equal, the
    // first call has already covered them.
    if (output.kind == OutputKind::File && output.file != output.named) besides(output.file, output.file);
    refuseWrittenInputs(written);
}

void checkIdentityIsNoRunInput(const std::string& shown, unsigned long long dev, unsigned long long ino) {
    RunInputs& r = runInputs();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Compares the file alone: a stream has no name to which index suffixes could be added.
    for (const Identity& t : r.files)
        if (t.dev == dev_t(dev) && t.ino == ino_t(ino)) refuseOverInput(shown, t.path);
}

bool isRunMadeFile(unsigned long long dev, unsigned long long ino) {
    RunInputs& r = runInputs();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& m : r.made)
        if (m.first == dev_t(dev) && m.second == ino_t(ino)) return true;
    return false;
}

void clearRunInputs() {
    RunInputs& r = runInputs();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.files.clear();
    // Both lists go together, because the system reuses inode numbers: a made entry left behind
    // could hide a real input of the next run.
    r.made.clear();
}

void checkDistinctFiles(const std::vector<std::string>& paths, const char* what) {
    std::vector<Identity> seen;
    std::vector<std::string> remote;
    for (const std::string& p : paths) {
        struct stat st;
        if (stat(localFileOf(p).c_str(), &st) != 0) {
            // A remote or missing file has no identity here: its name is it.
            for (const std::string& r : remote)
                if (r == p)
                    throw InvalidArgument(formatError(ERR_FMT("The same %s file is given twice: %s and %s\n"), what,
                                                      r.c_str(), p.c_str()));
            // Such names are compared letter by letter, so two spellings of one URL pass as
            // different files.
            remote.push_back(p);
            continue;
        }
        for (const Identity& s : seen)
            if (s.dev == st.st_dev && s.ino == st.st_ino)
                throw InvalidArgument(formatError(ERR_FMT("The same %s file is given twice: %s and %s\n"), what,
                                                  s.path.c_str(), p.c_str()));
        seen.push_back({p, st.st_dev, st.st_ino});
    }
}

void checkDistinctParts(const std::string& algo, const std::vector<std::string>& parts) {
    std::vector<struct stat> seen(parts.size());
    // Marks the entries of seen that stat filled. Without it, two missing parts would both have
    // device 0 and inode 0 and count as one file; they are compared by name alone.
    std::vector<bool> known(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        known[i] = stat(localFileOf(parts[i]).c_str(), &seen[i]) == 0;
        for (size_t j = 0; j < i; ++j) {
            const bool same = parts[i] == parts[j] || (known[i] && known[j] && seen[i].st_dev == seen[j].st_dev &&
                                                       seen[i].st_ino == seen[j].st_ino);
            if (same)
                throw InvalidArgument(formatError(ERR_FMT("%s: partial file %s is given twice (also as %s)\n"),
                                                  algo.c_str(), parts[i].c_str(), parts[j].c_str()));
        }
    }
    // Reached when all parts are distinct, so a refused merge adds nothing to the registry.
    for (const std::string& p : parts) addRunInput(p);
}
