/*
 * Sorts VCF data lines that need not fit in memory by spilling them to chunk files and merging
 * them back into one output. Incoming lines are routed by contig to a group and appended to that
 * group's current chunk. On merge, each group's chunks are sorted in memory one at a time, merged
 * into a group file, and the group files are appended to the writer in group order. This gives a
 * sorted whole because a group holds a run of neighbouring contigs and groups follow contig order.
 * Header, pool and temporary folder must be set before the steps that use them, and all lines must
 * be added before the merge.
 */
#include "readdata/vcf/VcfSorter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <unistd.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/index/GenomeIndex.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfMerge.h"

namespace {

// The length test comes first because size() - n would wrap around for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The leading '#' lines of a plain-text VCF file, as they are.
std::string readHeaderText(const std::string& name, const std::string& path) {
    // source-check: a side file this run wrote (the SV output's unsorted records)
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(),
                                       path.c_str(), std::strerror(errno)));
    // Reading stops at the first line that does not begin with '#', so a file with no header gives
    // an empty string and the data lines are never loaded.
    std::string text;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getdelim(&line, &cap, '\n', f)) > 0 && line[0] == '#') text.append(line, size_t(n));
    std::free(line);
    // The error flag has to be read before fclose, after which the stream can't be asked.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read %s: %s\n"), name.c_str(), path.c_str(),
                                       std::strerror(EIO)));
    return text;
}

}  // namespace

// Contigs are dealt to groups in list order, as evenly as possible, the first nc % G groups taking
// one extra. With 25 contigs and 4 groups, q is 6 and r is 1: group 0 gets contigs 0 to 6, and the
// others get six each. With more groups than contigs the trailing groups stay empty. A groupCount
// of 0 or less means one group per contig. The contig list is kept by pointer and must outlive the
// sorter.
VcfSorter::VcfSorter(const std::string& n, const std::vector<Contig>* c, const std::string& out,
                     int perChunk, int groupCount)
    : name(n), contigs(c), output(out), recordsPerChunk(perChunk > 0 ? perChunk : 1) {
    const int nc = int(contigs->size());
    for (int i = 0; i < nc; ++i) contigIndex[(*contigs)[size_t(i)].name] = i;
    const int G = groupCount > 0 ? groupCount : nc;
    groups.resize(size_t(std::max(G, 0)));
    contigGroup.resize(size_t(nc));
    if (G > 0) {
        const int q = nc / G, r = nc % G;
        int ci = 0;
        for (int g = 0; g < G; ++g) {
            const int take = g < r ? q + 1 : q;
            for (int j = 0; j < take; ++j) contigGroup[size_t(ci++)] = g;
        }
    }
}

VcfSorter::~VcfSorter() {
    removeTemporaries();
}

// Runs from the destructor and after a failed merge. Streams are closed before their files are
// removed, and close errors are ignored because the data is being thrown away. Clearing both lists
// makes a second call do nothing.
void VcfSorter::removeTemporaries() {
    for (auto& g : groups) {
        for (Chunk& c : g) {
            if (c.file) std::fclose(c.file);
            c.file = nullptr;
            if (!c.path.empty()) removeScratchFile(c.path);
        }
    }
    groups.clear();
    for (const std::string& p : leftovers_) {
        removeIndexFiles(p.c_str());
        ::unlink(p.c_str());
    }
    leftovers_.clear();
}

// Keeps a copy, so the caller's header may go away. This and setHeaderText replace each other's
// value: the last call decides what merge writes.
void VcfSorter::setHeader(const VCFHeader& h) {
    header.reset(new VCFHeader(h));
    headerText_.clear();
}

void VcfSorter::setHeaderText(const std::string& text) {
    header.reset();
    headerText_ = text;
}

void VcfSorter::addLines(FILE* in) { addLinesFrom(in, "the input"); }

// Appends each data line unchanged to the current chunk of its contig's group. Header lines and
// lines without a tab are skipped silently, while lines on unknown contigs are counted in
// dropped_. It may be called repeatedly, and later calls continue the open chunks.
void VcfSorter::addLinesFrom(FILE* in, const char* source) {
    char* line = nullptr;
    size_t cap = 0;
    long lineNo = 0;
    std::unique_ptr<char, decltype(&std::free)> guard(nullptr, &std::free);
    for (;;) {
        // Cleared before each read so that the message after the loop can't report an error left
        // over from an earlier call.
        errno = 0;
        // source-check: lines of the parts this run wrote (DIze's shards)
        const ssize_t n = getdelim(&line, &cap, '\n', in);
        // getdelim may have moved the buffer, so the guard must forget the old pointer without
        // freeing it before it takes the new one. The guard is what frees the line when a throw
        // leaves the loop.
        guard.release();
        guard.reset(line);
        if (n <= 0) break;
        ++lineNo;
        if (line[0] == '#') continue;
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
        if (!tab) continue;
        auto it = contigIndex.find(std::string(line, size_t(tab - line)));
        if (it == contigIndex.end()) {
            ++dropped_;
            continue;
        }
        // Refused here, where the line can still be named: past this point it
        // only lives in temporary chunks.
        if (vcfLinePos(tab + 1) < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Bad POS at line %ld of %s\n"), name.c_str(), lineNo,
                                           source));
        const int g = contigGroup[size_t(it->second)];
        std::vector<Chunk>& chunks = groups[size_t(g)];
        if (chunks.empty()) chunks.emplace_back();
        if (chunks.back().count >= recordsPerChunk) {
            Chunk& last = chunks.back();
            const int rc = std::fclose(last.file);
            last.file = nullptr;
            if (rc != 0)
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"),
                                               name.c_str(), last.path.c_str(),
                                               std::strerror(errno)));
            chunks.emplace_back();
        }
        Chunk& c = chunks.back();
        // The file is created only when a line is ready for it, so groups without records cost
        // nothing. Chunk 2 of group 5 is named from the output path plus "_tmp_5_2".
        if (!c.file) {
            char buf[4096];
            std::snprintf(buf, sizeof buf, "%s_tmp_%d_%d", output.c_str(), g,
                          int(chunks.size() - 1));
            c.path = makeTempFile(tempDir, buf, 0);
            c.file = fopenRunFile(c.path.c_str());
            if (!c.file)
                throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"),
                                               name.c_str(), c.path.c_str(),
                                               std::strerror(errno)));
        }
        if (std::fwrite(line, 1, size_t(n), c.file) != size_t(n))
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"),
                                           name.c_str(), c.path.c_str(), std::strerror(errno)));
        ++c.count;
    }
    // getdelim ends both at the end and on an error; only the first is an end.
    if (std::ferror(in))
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read input lines: %s\n"),
                                       name.c_str(), std::strerror(errno ? errno : EIO)));
}

void VcfSorter::addFile(const std::string& path) {
    // source-check: a side file this run wrote (the SV output's unsorted records)
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot not open file %s, %s"), name.c_str(),
                                       path.c_str(), std::strerror(errno)));
    try {
        addLinesFrom(f, path.c_str());
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
}

// Turns one group's chunks into a single sorted file at d->path and stores the record count in d.
// Several calls may run at once on the pool: each touches only its own group's chunks and its own
// Data, and reads the contig index without changing it. The chunk files must already be closed, as
// they are reopened here by path.
void VcfSorter::sortGroup(Data* d) {
    // Most groups of a small run hold no record: they get no file at all
    // (making and removing 256 empty ones per sorter cost a run more than
    // its records did).
    if (groups[size_t(d->group)].empty()) {
        d->count = 0;
        return;
    }
    // The compression suffix is kept at the end of the group file's name: for output "a.vcf.gz",
    // group 3 uses "a.vcf_tmp_3.gz".
    const char* suffix = endsWith(output, ".gz") ? ".gz" : "";
    const int slen = int(std::strlen(suffix));
    const std::string stem = output.substr(0, output.size() - size_t(slen));
    // Stored before any other work so that merge can find and remove the file if a later step
    // throws.
    d->path = makeTempFile(tempDir, stem + "_tmp_" + std::to_string(d->group) + suffix, slen);
    const int maxLen = vcfMaxLen();
    std::vector<std::string> sorted;
    long total = 0;
    for (Chunk& c : groups[size_t(d->group)]) {
        // source-check: a sorted chunk this run wrote in its scratch folder
        FILE* f = std::fopen(c.path.c_str(), "r");
        if (!f)
            throw InvalidArgument(formatError(ERR_FMT("%s: Cannot not open file %s, %s"),
                                              name.c_str(), c.path.c_str(),
                                              std::strerror(errno)));
        // The blocks own the text that the records point into, so they must live until the sorted
        // lines are written. Both are released after each chunk, which limits a call to one
        // chunk's lines in memory.
        std::vector<std::unique_ptr<char, decltype(&std::free)>> blocks;
        std::vector<VcfLineRecord> records;
        records.reserve(size_t(c.count));
        char* cur = nullptr;
        int used = 0;
        char* line = nullptr;
        size_t cap = 0;
        bool bad = false;
        for (;;) {
            const ssize_t n = getdelim(&line, &cap, '\n', f);
            if (n <= 0) break;
            // A line and its terminating NUL must fit in one block. Passing this test guarantees
            // that a fresh block is large enough for the copy below.
            if (n + 1 >= maxLen) {
                bad = true;
                break;
            }
            const char* tab = static_cast<const char*>(std::memchr(line, '\t', size_t(n)));
            if (!tab) {
                bad = true;
                break;
            }
            if (line[0] == '#') continue;
            auto it = contigIndex.find(std::string(line, size_t(tab - line)));
            if (it == contigIndex.end()) continue;
            // Lines never straddle blocks; the unused tail is left. With a block of 100 bytes and
            // 60 used, a 39-byte line plus NUL just fits, and a 40-byte line starts a new block.
            if (!cur || used + n + 1 > maxLen) {
                cur = static_cast<char*>(std::malloc(size_t(maxLen)));
                if (!cur) {
                    std::free(line);
                    std::fclose(f);
                    throw std::bad_alloc();
                }
                blocks.emplace_back(cur, &std::free);
                used = 0;
            }
            char* text = cur + used;
            // The extra byte is the NUL that getdelim puts after the line; VcfLineRecord expects
            // its text to be terminated.
            std::memcpy(text, line, size_t(n) + 1);
            used += int(n) + 1;
            VcfLineRecord r;
            r.contig = it->second;
            r.pos = vcfLinePos(tab + 1);
            if (r.pos < 0) {
                bad = true;
                break;
            }
            r.length = int(n);
            // The real span isn't worked out here, since only the text goes back to the chunk
            // file.
            r.span = 1;
            r.text = text;
            records.push_back(r);
        }
        std::free(line);
        const bool readError = std::ferror(f) != 0;
        std::fclose(f);
        if (bad)
            throw RuntimeError(formatError(ERR_FMT("%s: %s is corrupted"), name.c_str(),
                                           c.path.c_str()));
        if (readError)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"),
                                           name.c_str(), c.path.c_str(), std::strerror(EIO)));
        // Sorted lines replace the chunk's content under the same path, so no second set of chunk
        // files is needed.
        std::sort(records.begin(), records.end(), vcfLineLess);
        f = fopenRunFile(c.path.c_str());
        if (!f)
            throw InvalidArgument(formatError(ERR_FMT("%s: Cannot not open file %s, %s"),
                                              name.c_str(), c.path.c_str(),
                                              std::strerror(errno)));
        for (const VcfLineRecord& r : records) {
            if (std::fwrite(r.text, 1, size_t(r.length), f) != size_t(r.length)) {
                const int e = errno;
                std::fclose(f);
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"),
                                               name.c_str(), c.path.c_str(), std::strerror(e)));
            }
        }
        if (std::fclose(f) != 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"),
                                           name.c_str(), c.path.c_str(), std::strerror(errno)));
        sorted.push_back(c.path);
        total += c.count;
    }
    if (total != 0) mergeVcfFileList(name, *contigs, sorted, d->path, nullptr, 0, nullptr);
    d->count = int(total);
    // An emptied path tells removeTemporaries that there is nothing left to remove for this chunk.
    for (Chunk& c : groups[size_t(d->group)]) {
        removeScratchFile(c.path);
        c.path.clear();
    }
}

// Works once: the flag is set before the work starts, so after a failure neither a second call nor
// close() tries again. No lines may be added afterwards, because the groups are gone.
void VcfSorter::merge() {
    if (merged_) return;
    merged_ = true;
    static ProfileCounter* counter = getProfileCounter("vcfmerge");
    ProfileTimer timer(counter);

    VCFWriter writer(name);
    writer.param.preset = "vcf";
    writer.open(output);
    writer.index()->setContigs(*contigs);
    if (header)
        writer.writeHeader(*header);
    else if (!headerText_.empty())
        writer.writeHeaderText(headerText_);

    // Closing flushes buffered lines to disk, which must happen before sortGroup reads the chunks
    // by path. A failed close is an error here because it can mean lost records.
    for (auto& g : groups) {
        for (Chunk& c : g) {
            if (!c.file) continue;
            const int rc = std::fclose(c.file);
            c.file = nullptr;
            if (rc != 0)
                throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"),
                                               c.path.c_str(), std::strerror(errno)));
        }
    }
    if (dropped_ > 0)
        std::fprintf(stderr, "%s: %ld data lines on contigs missing from the contig list were "
                             "dropped\n",
                     name.c_str(), dropped_);

    const size_t G = groups.size();
    // Each Data is allocated on its own so the raw pointers handed to the tasks stay valid.
    std::vector<std::unique_ptr<Data>> data;
    for (size_t g = 0; g < G; ++g) {
        data.emplace_back(new Data());
        data.back()->group = int(g);
    }
    // Appends one group file to the output and then deletes it, so disk space is freed as the
    // merge goes on. It must be called in group order and from this thread only, as it uses the
    // shared writer.
    auto finish = [&](Data* d) {
        if (d->path.empty()) return;
        if (d->count != 0) writer.merge(d->path);
        removeIndexFiles(d->path.c_str());
        removeScratchFile(d->path);
    };
    // Group files are named by the tasks; whatever exists after a failure goes.
    auto cleanupGroups = [&]() {
        for (auto& d : data) {
            if (d->path.empty()) continue;
            removeIndexFiles(d->path.c_str());
            removeScratchFile(d->path);
        }
        removeTemporaries();
    };

    try {
        if (pool) {
            std::vector<std::future<void>> futures;
            for (size_t g = 0; g < G; ++g) {
                Data* d = data[g].get();
                futures.push_back(coop_async(pool, [this, d]() { sortGroup(d); }));
            }
            // Tasks may end in any order, but results are collected by index, which keeps the
            // output in contig order. The first error is kept, and from then on nothing more is
            // appended.
            std::exception_ptr error;
            for (size_t g = 0; g < G; ++g) {
                // After a failure every task must still end before the files
                // it uses are removed and the error goes up.
                try {
                    pool->work(0);
                    futures[g].get();
                    if (!error) finish(data[g].get());
                } catch (...) {
                    if (!error) error = std::current_exception();
                }
            }
            if (error) std::rethrow_exception(error);
        } else {
            for (size_t g = 0; g < G; ++g) {
                sortGroup(data[g].get());
                finish(data[g].get());
            }
        }
        // Closed inside the try block so that a failure to finish the output also removes the
        // temporary files.
        writer.close();
    } catch (...) {
        cleanupGroups();
        throw;
    }
    groups.clear();
}

void VcfSorter::close() {
    if (!merged_) merge();
    header.reset();
}

void sortVcfFile(const std::string& name, const std::vector<Contig>& contigs,
                 const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& tempDir, const VCFHeader* header, thread_coop* pool) {
    // Chunks hold up to 1000000 lines. With 256 groups, a list of up to 256 contigs gets one
    // contig per group.
    VcfSorter sorter(name, &contigs, output, 1000000, 256);
    if (header) {
        sorter.setHeader(*header);
    } else {
        if (inputs.empty())
            throw InvalidArgument(formatError(ERR_FMT("%s: No input file to sort\n"), name.c_str()));
        // Only the first input supplies header lines; addFile skips those of every input, the
        // first included.
        sorter.setHeaderText(readHeaderText(name, inputs[0]));
    }
    sorter.pool = pool;
    // Has to be set before the first addFile, which already creates chunk files in this folder.
    sorter.tempDir = tempDir;
    for (const std::string& p : inputs) sorter.addFile(p);
    sorter.close();
}
