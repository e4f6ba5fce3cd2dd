/*
 * Gives random access to the bases of a FASTA file through a .fai index. The FAHandle constructor
 * opens the file, guesses the genome build, then loads the index or builds and saves one; fetch
 * later turns base positions into byte offsets with the line widths stored there. load and build
 * print what went wrong and return -1, which the constructor turns into an exception. Copied
 * handles share the index but have their own descriptor, and fetch reads by absolute position, so
 * the file offset those descriptors share does not matter.
 */
#include "FAHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ErrorFormat.h"
#include "Exception.h"

namespace {

void vreport(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The fprintf that never runs lets the compiler check the arguments against the literal format,
// which it cannot do for text looked up at run time.
#define FA_REPORT(fmt, ...)                                      \
    do {                                                         \
        if (0) fprintf(stderr, fmt, ##__VA_ARGS__);              \
        vreport(lookupErrorFormat(ERR_FMT(fmt)), ##__VA_ARGS__); \
    } while (0)

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

// ---- FastaIndex ----

int FastaIndex::load(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        FA_REPORT("Failed to open FASTA index file %s: %s\n", path, strerror(errno));
        return -1;
    }
    char buf[4096];
    int lineNo = 0;
    int rc = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++lineNo;
        // The name ends at the first tab at the latest, so a line without one, a blank line
        // included, is malformed. Columns after the fourth number are ignored.
        char* tab = strchr(buf, '\t');
        unsigned length = 0, lineBases = 0, lineBytes = 0;
        unsigned long offset = 0;
        if (!tab || sscanf(tab + 1, "%u%lu%u%u", &length, &offset, &lineBases, &lineBytes) != 4) {
            FA_REPORT("FASTA: Malformed index entry at line %d\n", lineNo);
            rc = -1;
            break;
        }
        char* p = buf;
        while (p < tab && isgraph((unsigned char)*p)) ++p;
        std::string name(buf, p);
        if (entries.count(name)) {
            FA_REPORT("FASTA: Duplicate index entry at line %d\n", lineNo);
            rc = -1;
            break;
        }
        Entry e;
        e.id = int32_t(names.size());
        e.length = length;
        e.offset = offset;
        e.lineBases = lineBases;
        e.lineBytes = lineBytes;
        entries.emplace(name, e);
        names.push_back(name);
    }
    if (rc == 0 && ferror(f)) {
        FA_REPORT("Failed to open FASTA index file %s: %s\n", path, strerror(errno));
        rc = -1;
    }
    if (fclose(f) != 0 && rc == 0) {
        FA_REPORT("Failed to close file %s: %s\n", path, strerror(errno));
        rc = -1;
    }
    return rc;
}

// Written in contig (file) order: the order of the index lines is the order
// of the reference contigs, so a sorted index would reorder the genome.
int FastaIndex::save(const char* path) const {
    FILE* f = fopen(path, "w");
    if (!f) {
        FA_REPORT("Failed to create FASTA index file %s: %s\n", path, strerror(errno));
        return -1;
    }
    for (const std::string& name : names) {
        const Entry& e = entries.at(name);
        fprintf(f, "%s\t%u\t%lu\t%u\t%u\n", name.c_str(), e.length, (unsigned long)e.offset,
                e.lineBases, e.lineBytes);
    }
    // Taken before fclose, after which the stream may not be used. Buffered output can still fail
    // inside fclose, so both results count.
    bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        FA_REPORT("Failed to close file %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

// One pass over the text. For the lines ">c1 x", "ACGT" and "AC" the header takes bytes 0 to 5, so
// offset is 6; the first base line sets lineBases 4 and lineBytes 5, the second is shorter and
// closes the contig, and length ends at 6.
int FastaIndex::build(const char* fastaPath) {
    FILE* f = fopen(fastaPath, "rb");
    if (!f) {
        FA_REPORT("Failed to open FASTA file %s: %s\n", fastaPath, strerror(errno));
        return -1;
    }
    names.clear();
    entries.clear();
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    uint64_t off = 0;
    int lineNo = 0;
    Entry* cur = nullptr;
    std::string curName;
    bool closed = false;  // a short or blank line was seen: no more bases allowed
    int rc = 0;
    while ((n = getline(&line, &cap, f)) > 0) {
        ++lineNo;
        // Counts line ends too, so after a header it is the byte offset of the line that follows.
        off += uint64_t(n);
        if (line[0] == '>') {
            char* p = line + 1;
            char* q = p;
            while (*q && !isspace((unsigned char)*q)) ++q;
            curName.assign(p, q);
            if (curName.empty() || entries.count(curName)) {
                FA_REPORT("FASTA: %s sequence name at line %d in %s\n",
                          curName.empty() ? "Empty" : "Duplicate", lineNo, fastaPath);
                rc = -1;
                break;
            }
            Entry e;
            e.id = int32_t(names.size());
            e.offset = off;
            names.push_back(curName);
            cur = &entries.emplace(curName, e).first->second;
            closed = false;
            continue;
        }
        size_t bases = size_t(n), term = 0;
        if (bases && line[bases - 1] == '\n') --bases, ++term;
        if (bases && line[bases - 1] == '\r') --bases, ++term;
        if (!cur) {
            if (bases == 0 || line[0] == ';') continue;
            FA_REPORT("FASTA: Invalid header at line %d in %s\n", lineNo, fastaPath);
            rc = -1;
            break;
        }
        if (bases == 0) {
            closed = true;
            continue;
        }
        // fetch finds a base by dividing by the line width, so every line of a contig but the last
        // must match the first: widths 4, 4, 2 pass, while 4, 2, 4 and 4, 6 fail.
        if (closed || (cur->lineBases && bases > cur->lineBases)) {
            FA_REPORT("FASTA: Different line length in sequence %s at line %d in %s\n",
                      curName.c_str(), lineNo, fastaPath);
            rc = -1;
            break;
        }
        if (cur->lineBases == 0) {
            cur->lineBases = uint32_t(bases);
            cur->lineBytes = uint32_t(bases + term);
        } else if (bases < cur->lineBases || bases + term != cur->lineBytes) {
            closed = true;  // the contig's last line
        }
        // Summed in 64 bits, as the 32-bit length would wrap before the test.
        if (uint64_t(cur->length) + bases > 0xFFFFFFFFull) {
            FA_REPORT("FASTA: Sequence %s too long in %s\n", curName.c_str(), fastaPath);
            rc = -1;
            break;
        }
        cur->length += uint32_t(bases);
    }
    if (rc == 0 && ferror(f)) {
        FA_REPORT("Failed to read FASTA file %s: %s\n", fastaPath, strerror(errno));
        rc = -1;
    }
    free(line);
    fclose(f);
    return rc;
}

// ---- FAHandle ----

FAHandle::FAHandle(const char* path) : path_(path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw InvalidArgument(formatError(ERR_FMT("Failed to open FASTA file %s: %s\n"), path, strerror(errno)));
    // The destructor does not run when a constructor throws, so the catch releases the descriptor
    // and the index itself. That needs index_ to be null until the new below.
    try {
        scanHead();
        // The first header has priority over the file name. The directory part is left out so that
        // a folder name cannot decide the build.
        if (build_.empty()) {
            const char* slash = strrchr(path, '/');
            build_ = guessGenomeBuild(slash ? slash + 1 : path);
        }
        std::string indexPath = path_ + ".fai";
        bool found = fileExists(indexPath.c_str());
        if (!found) {
            const char* dot = strrchr(path, '.');
            if (dot) {
                if (strcmp(dot, ".fai") == 0)
                    throw InvalidArgument(formatError(ERR_FMT("FASTA input %s is an index file\n"), path));
                if (dot - path < 1024) {
                    std::string alt = std::string(path, dot) + ".fai";
                    if (fileExists(alt.c_str())) {
                        indexPath = alt;
                        found = true;
                    }
                }
            }
        }
        index_ = new FastaIndex;
        if (found) {
            if (index_->load(indexPath.c_str()) < 0)
                throw InvalidArgument(formatError(ERR_FMT("Invalid input file %s"), indexPath.c_str()));
        } else {
            // No index beside the reference: build one from the FASTA text and
            // keep it for later runs when the directory allows.
            if (index_->build(path) < 0)
                throw InvalidArgument(formatError(ERR_FMT("Failed to find FASTA index file for %s\n"), path));
            // Written under a name with the process id and then renamed, so another run finds a
            // whole index or none. A failed save does not stop this run, which already has the
            // index in memory.
            std::string tmp = indexPath + ".tmp" + std::to_string(getpid());
            if (index_->save(tmp.c_str()) == 0) {
                if (rename(tmp.c_str(), indexPath.c_str()) != 0) unlink(tmp.c_str());
            } else {
                unlink(tmp.c_str());
            }
        }
    } catch (...) {
        delete index_;
        ::close(fd_);
        throw;
    }
}

// The index is borrowed, so the handle that owns it must outlive its copies. A failed dup leaves
// nothing to release.
FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_), index_(other.index_), sharedIndex_(true), build_(other.build_) {
    fd_ = ::dup(other.fd_);
    if (fd_ < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to open FASTA file %s: %s\n"), path_.c_str(),
                                       strerror(errno)));
}

FAHandle::~FAHandle() {
    if (fd_ >= 0) ::close(fd_);
    if (!sharedIndex_) delete index_;
}

// Works on a duplicate because fclose closes the descriptor it was given, and fd_ must stay open
// for fetch.
void FAHandle::scanHead() {
    int fd2 = ::dup(fd_);
    FILE* f = fd2 >= 0 ? fdopen(fd2, "r") : nullptr;
    if (!f) {
        if (fd2 >= 0) ::close(fd2);
        throw InvalidArgument(formatError(ERR_FMT("Failed to open FASTA file %s: %s\n"), path_.c_str(),
                                          strerror(errno)));
    }
    char buf[1024];
    int lineNo = 1;
    const char* error = nullptr;
    while (fgets(buf, sizeof buf, f)) {
        if (buf[0] == '>') {
            const char* b = guessGenomeBuild(buf + 1);
            // An empty build_ makes the constructor try the file name.
            build_ = strcmp(b, "unknown") == 0 ? "" : b;
            break;
        }
        size_t n = strlen(buf);
        if (strcmp(buf, "\n") == 0 || strcmp(buf, "\r\n") == 0) {
            ++lineNo;
            continue;
        }
        // A comment longer than the buffer is read in up to ten more pieces, so that its tail is
        // not taken for a line of its own.
        if (buf[0] == ';') {
            bool ended = n > 0 && buf[n - 1] == '\n';
            for (int i = 0; i < 10 && !ended; ++i) {
                if (!fgets(buf, sizeof buf, f)) break;
                n = strlen(buf);
                ended = n > 0 && buf[n - 1] == '\n';
            }
            if (!ended) {
                FA_REPORT("FASTA: Comment too long at line %d in %s\n", lineNo, path_.c_str());
                error = "comment";
                break;
            }
            ++lineNo;
            continue;
        }
        FA_REPORT("FASTA: Invalid header at line %d in %s\n", lineNo, path_.c_str());
        error = "header";
        break;
    }
    fclose(f);
    if (error) throw InvalidArgument(formatError(ERR_FMT("Invalid input file")));
}

// Writes the bases from start up to but not including end, counted from 0, to out in upper case
// and without a terminating zero. Returns their number, 0 for an empty range or one past the
// contig, -1 for an unknown contig or a failed read. end is cut to the contig length.
int FAHandle::fetch(const char* contig, uint32_t start, uint32_t end, char* out) {
    auto it = index_->entries.find(contig);
    if (it == index_->entries.end()) return -1;
    const FastaIndex::Entry& e = it->second;
    if (start >= end || start >= e.length) return 0;
    uint32_t stop = std::min(end, e.length);
    // A zero line width counts as one unbroken line.
    auto place = [&e](uint64_t p) -> uint64_t {
        if (e.lineBases == 0) return e.offset + p;
        // With offset 6, lineBases 4 and lineBytes 5, base 5 lies at 6 + 1 * 5 + 1 = 12.
        return e.offset + (p / e.lineBases) * e.lineBytes + p % e.lineBases;
    };
    uint64_t pos = place(start);
    // Taken from the last wanted base, since place(stop) may already be on the next line: for stop
    // 4 in that example the limit is 10, not 11.
    uint64_t limit = place(stop - 1) + 1;
    uint32_t want = stop - start, got = 0;
    char buf[4096];
    while (got < want && pos < limit) {
        size_t piece = size_t(std::min<uint64_t>(limit - pos, sizeof buf));
        ssize_t n = pread(fd_, buf, piece, off_t(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            FA_REPORT("Failed to read FASTA file %s: %s\n", path_.c_str(), strerror(errno));
            return -1;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n && got < want; ++i) {
            uint64_t r = pos + uint64_t(i) - e.offset;
            // Drops line ends by their place in the line: byte 10 of the example gives r = 4, and
            // 4 % 5 is not below 4.
            if (e.lineBytes == 0 || r % e.lineBytes < e.lineBases) {
                char c = buf[i];
                out[got++] = (c >= 'a' && c <= 'z') ? char(c & 0xDF) : c;
            }
        }
        pos += uint64_t(n);
    }
    if (got == want) return int(want);
    FA_REPORT("Truncated contig %s in FASTA file %s\n", contig, path_.c_str());
    return -1;
}

// Appends, so several references can be gathered into one list: a name already in contigIndex
// keeps its number. That number is the position in contigs, so the two must be passed on together.
void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex) const {
    for (const std::string& name : index_->names) {
        if (contigIndex.count(name)) continue;
        contigIndex.emplace(name, int(contigs.size()));
        Contig c;
        c.name = name.c_str();
        c.length = index_->entries.at(name).length;
        contigs.push_back(c);
    }
}

// The 64-bit result has room for the full 32-bit length as well as -1 for an unknown contig.
int64_t FAHandle::contigLength(const char* contig) const {
    auto it = index_->entries.find(contig);
    return it == index_->entries.end() ? -1 : int64_t(it->second.length);
}

// Searches the lowercased text, and the first match wins, so the order of the tests decides when
// several names occur. GRCh38.fa gives hg38, hs37d5.fa gives b37, and null gives unknown. The
// result is a string literal and needs no release.
const char* FAHandle::guessGenomeBuild(const char* text) {
    std::string s(text ? text : "");
    for (char& c : s) c = char(tolower((unsigned char)c));
    auto has = [&s](const char* k) { return s.find(k) != std::string::npos; };
    if (has("hg38") || has("h38") || has("hs38") || has("grch38")) return "hg38";
    if (has("b37") || has("v37") || has("hs37") || has("grch37")) return "b37";
    if (has("b36")) return "b36";
    if (has("hg19")) return "hg19";
    if (has("hg18")) return "hg18";
    return "unknown";
}
