/*
 * Gives random access to the bases of an indexed, uncompressed FASTA file. Opening a handle
 * inspects the head of the file, finds and loads the index, and compares it with the file size;
 * the first fetch from a contig then checks the line layout around its ends before bases are
 * trusted to lie where the index puts them. Copies share the loaded index and the per-contig
 * results of that check, but hold a file handle of their own. The handle that loaded the index
 * owns it and must outlive its copies.
 */
#include "readdata/genome/FAHandle.h"

#include "base/StringUtil.h"
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"

namespace {

// 0 when the index is there, else why not (an errno): a remote one is asked
// for, as a file system cannot say whether it exists.
int indexMissing(const char* path) {
    if (strstr(path, "://")) {
        // Cleared first so that an old error is not taken for this one; a failure that sets none
        // counts as a missing file.
        errno = 0;
        if (openIOHandle(path, "r")) return 0;
        return errno ? errno : ENOENT;
    }
    struct stat st;
    return stat(path, &st) == 0 ? 0 : errno;
}

// An unsigned decimal number after optional blanks: no sign, no overflow.
bool scanNumber(const char*& p, uint64_t max, uint64_t* out) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > max) return false;
    }
    *out = v;
    // The caller's pointer now stands behind the digits, which lets the calls for the index
    // columns be chained.
    return true;
}

const char* errorText(IOHandle* h) {
    const char* s = h ? h->strerror() : nullptr;
    return s ? s : "unknown error";
}

}  // namespace

// ---- FastaIndex ----

int FastaIndex::load(const char* path) {
    errno = 0;
    std::unique_ptr<IOHandle> f = openTextInput(path);
    if (!f) {
        REPORT_ERROR("Failed to open FASTA index file %s: %s\n", path, strerror(errno ? errno : ENOENT));
        return -1;
    }
    char* line = nullptr;
    size_t cap = 0;
    int lineNo = 0;
    int rc = 0;
    ssize_t n;
    // Remembers the contig names met so far, together with their lines, to describe a repeated
    // one.
    RowKeys seen("index entry");
    while ((n = IOHandle::getline(f.get(), &line, &cap, '\n', IOHandle::kTextLineLimit)) > 0) {
        ++lineNo;
        char* tab = strchr(line, '\t');
        uint64_t length = 0, offset = 0, lineBases = 0, lineBytes = 0;
        const char* p = tab ? tab + 1 : nullptr;
        // Lengths and line sizes have to fit 32 bits, as the entry stores them so. The offset may
        // go up to the largest signed 64-bit value, because it is later used as a file position.
        // The first column that fails ends the chain.
        bool ok = p && scanNumber(p, 0xFFFFFFFFu, &length) && scanNumber(p, UINT64_MAX / 2, &offset) &&
                  scanNumber(p, 0xFFFFFFFFu, &lineBases) && scanNumber(p, 0xFFFFFFFFu, &lineBytes);
        // Bases must be addressable from the line geometry: a contig with
        // bases but no bases per line, or lines with fewer bytes than bases,
        // would divide by zero or read terminators as bases.
        if (ok && length > 0 && (lineBases == 0 || lineBytes < lineBases)) ok = false;
        if (!ok) {
            REPORT_ERROR("FASTA: Malformed index entry at line %d\n", lineNo);
            rc = -1;
            break;
        }
        // The name ends at the first blank or unprintable character, so "chr1 extra" before the
        // tab is stored as "chr1".
        char* q = line;
        while (q < tab && isgraph((unsigned char)*q)) ++q;
        std::string name(line, q);
        // A contig given again would leave its first entry unseen.
        const std::string repeat = seen.repeat(std::string("index file ") + path, size_t(lineNo), "contig " + name);
        if (!repeat.empty()) {
            REPORT_ERROR("FASTA: Duplicate index entry at line %d\n", lineNo);
            fprintf(stderr, "FASTA: %s\n", repeat.c_str());
            rc = -1;
            break;
        }
        Entry e;
        // The id is the contig's place in names and also its slot in the verified array, so the
        // two must grow together.
        e.id = int32_t(names.size());
        e.length = uint32_t(length);
        e.offset = offset;
        e.lineBases = uint32_t(lineBases);
        e.lineBytes = uint32_t(lineBytes);
        entries.emplace(name, e);
        names.push_back(name);
    }
    free(line);
    // One state per contig, all starting at 0: not checked yet. 1 means that the index fits the
    // file and 2 that a mismatch was found. The array can be sized only now that the number of
    // contigs is known.
    verified.reset(new std::atomic<uint8_t>[names.size()]());
    // The loop also ends on a negative count, which is an error and not the end of the file. The
    // line that failed was never counted, hence the 1 added in the message.
    if (rc == 0 && n == IOHandle::kLineTooLong) {
        REPORT_ERROR("Failed to read %s: line %d is longer than %zu bytes\n", path, lineNo + 1,
                     IOHandle::kTextLineLimit - 1);
        rc = -1;
    } else if (rc == 0 && n < 0) {
        REPORT_ERROR("Failed to read %s: %s\n", path, errorText(f.get()));
        rc = -1;
    }
    // The file is closed on every path that gets here, but a close error is reported only if
    // nothing went wrong before it.
    if (f->close() != 0 && rc == 0) {
        REPORT_ERROR("Failed to close file %s: %s\n", path, errorText(f.get()));
        rc = -1;
    }
    return rc;
}

// Written in the order of the index lines: that order is the contig order of
// the reference, so writing sorted by name would reorder the genome.
int FastaIndex::save(const char* path) const {
    errno = 0;
    std::unique_ptr<IOHandle> f = openIOHandle(path, "w");
    if (!f) {
        REPORT_ERROR("Failed to create FASTA index file %s: %s\n", path, strerror(errno ? errno : EIO));
        return -1;
    }
    bool bad = false;
    for (const std::string& name : names) {
        const Entry& e = entries.at(name);
        // A failed write is only noted, so that the file is still closed before the failure is
        // returned.
        if (IOHandle::printf(f.get(), "%s\t%u\t%lu\t%u\t%u\n", name.c_str(), e.length, (unsigned long)e.offset,
                             e.lineBases, e.lineBytes) < 0)
            bad = true;
    }
    int rc = f->close();
    if (rc != 0 || bad) {
        REPORT_ERROR("Failed to close file %s: %s\n", path, errorText(f.get()));
        return -1;
    }
    return 0;
}

// ---- FAHandle ----

FAHandle::FAHandle(const char* path) : path_(path) {
    refusePipeInput(path, "FASTA");
    errno = 0;
    file_ = openIOHandle(path, "r");
    if (!file_)
        throw InvalidArgument(formatError(ERR_FMT("Failed to open FASTA file %s: %s\n"), path,
                                          strerror(errno ? errno : ENOENT)));
    try {
        // Compression is tested first, as the header scan would call the packed bytes an invalid
        // header. The test also goes back to the start of the file, where the scan has to begin.
        refuseCompressed();
        scanHead();
        // The first header line has priority; the file name is consulted only when that line names
        // no known build.
        if (build_.empty()) {
            const char* slash = strrchr(path, '/');
            build_ = guessGenomeBuild(slash ? slash + 1 : path);
        }
        std::string indexPath = withSuffix(path_, ".fai");
        // The reason is kept from this first attempt, and the final message pairs it with the
        // first path, whatever the second attempt finds.
        const int why = indexMissing(indexPath.c_str());
        bool found = why == 0;
        if (!found) {
            const char* dot = strrchr(path, '.');
            if (dot) {
                if (strcmp(dot, ".fai") == 0)
                    throw InvalidArgument(formatError(ERR_FMT("FASTA input %s is an index file\n"), path));
                if (dot - path < 1024) {
                    // The second place to look drops the extension: for ref.fa, ref.fa.fai is
                    // tried first and then ref.fai.
                    std::string alt = withSuffix(std::string(path, dot), ".fai");
                    if (indexMissing(alt.c_str()) == 0) {
                        indexPath = alt;
                        found = true;
                    }
                }
            }
        }
        if (!found)
            throw InvalidArgument(formatError(ERR_FMT("Failed to find FASTA index file for %s: %s: %s (samtools "
                                                      "faidx makes one)\n"),
                                              path, indexPath.c_str(), strerror(why)));
        ownIndex_.reset(new FastaIndex);
        index_ = ownIndex_.get();
        if (ownIndex_->load(indexPath.c_str()) < 0)
            throw InvalidArgument(formatError(ERR_FMT("Invalid input file %s"), indexPath.c_str()));
        // Set before the size check, whose message names the index.
        indexPath_ = indexPath;
        checkFileSize();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the file is
        // closed here.
        file_->close();
        throw;
    }
}

FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_), indexPath_(other.indexPath_), index_(other.index_), build_(other.build_) {
    // The index is not loaded again: the copy points at the one the source uses, including its
    // check results.
    file_ = other.file_->dup();
    if (!file_ || file_->error() != 0) {
        // The text is copied before the handle goes away, since it may belong to the handle.
        std::string why = file_ ? errorText(file_.get()) : strerror(errno ? errno : EIO);
        file_.reset();
        throw RuntimeError(formatError(ERR_FMT("Failed to open FASTA file %s: %s\n"), path_.c_str(), why.c_str()));
    }
}

FAHandle::~FAHandle() {
    if (file_) file_->close();
}

// A bgzip or gzip stream (samtools faidx indexes a bgzipped reference with a
// .gzi beside the .fai) is not read: say what to do instead.
void FAHandle::refuseCompressed() {
    unsigned char magic[2] = {0, 0};
    const ssize_t n = file_->read(magic, 2);
    if (file_->seek(0, 0) != 0) return;  // a stream: the header scan tells
    if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b)
        throw InvalidArgument(formatError(
            ERR_FMT("FASTA file %s is compressed (bgzip or gzip), which is not read: decompress it with bgzip -d "
                    "(or gzip -d) and index the plain file with samtools faidx\n"),
            path_.c_str()));
}

// Only empty lines and ';' comments may come before the first header line.
void FAHandle::scanHead() {
    char buf[1024];
    int lineNo = 1;
    for (;;) {
        ssize_t n = file_->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0) return;  // end of file or a read error: nothing more to check here
        // The read above leaves one byte of the buffer free for this terminator.
        buf[n] = 0;
        if (buf[0] == '>') {
            const char* b = guessGenomeBuild(buf + 1);
            // An unknown build is stored as empty, which tells the constructor to try the file
            // name.
            build_ = strcmp(b, "unknown") == 0 ? "" : b;
            return;
        }
        if (strcmp(buf, "\n") == 0 || strcmp(buf, "\r\n") == 0) {
            ++lineNo;
            continue;
        }
        if (buf[0] == ';') {
            bool ended = buf[n - 1] == '\n';
            // A comment may be longer than the buffer, so up to ten more pieces are read in search
            // of its line end.
            for (int i = 0; i < 10 && !ended; ++i) {
                n = file_->read_until(buf, sizeof buf - 1, '\n');
                if (n <= 0) break;
                ended = buf[n - 1] == '\n';
            }
            if (!ended) {
                REPORT_ERROR("FASTA: Comment too long at line %d in %s\n", lineNo, path_.c_str());
                throw InvalidArgument(formatError(ERR_FMT("Invalid input file")));
            }
            ++lineNo;
            continue;
        }
        REPORT_ERROR("FASTA: Invalid header at line %d in %s\n", lineNo, path_.c_str());
        throw InvalidArgument(formatError(ERR_FMT("Invalid input file")));
    }
}

// Writes the bases of [start, end), cut at the contig's end, to out without a terminator and
// returns their number. An empty range or one starting past the contig gives 0; an unknown contig,
// an index that does not fit or a failed or short read gives -1, possibly with part of out
// written.
int FAHandle::fetch(const char* contig, uint32_t start, uint32_t end, char* out) {
    auto it = index_->entries.find(contig);
    if (it == index_->entries.end()) return -1;
    const FastaIndex::Entry& e = it->second;
    if (start >= end || start >= e.length) return 0;
    // Runs before the stream position is looked at, because the check itself moves it. A handle
    // that sees 1 also sees the work of the one that stored it.
    if (index_->verified[e.id].load(std::memory_order_acquire) != 1 && !verifyContig(it->first, e)) return -1;
    uint32_t stop = std::min(end, e.length);
    uint64_t pos = e.place(start);
    // Reading up to the position of stop (terminators included) leaves the
    // stream where the next adjacent window starts, so that one needs no seek.
    uint64_t limit = e.place(stop);
    off_t here = file_->seek(0, 1);
    // Asking for the current position first saves the seek when windows are read one after
    // another.
    if (here < 0 || uint64_t(here) != pos) {
        if (file_->seek(off_t(pos), 0) != off_t(pos)) {
            REPORT_ERROR("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start, path_.c_str(),
                      errorText(file_.get()));
            return -1;
        }
    }
    const uint32_t want = stop - start;
    uint32_t got = 0;
    char buf[4096];
    while (got < want && pos < limit) {
        size_t piece = size_t(std::min<uint64_t>(limit - pos, sizeof buf));
        ssize_t n = file_->read(buf, piece);
        if (n < 0) {
            REPORT_ERROR("Failed to read FASTA file %s: %s\n", path_.c_str(), errorText(file_.get()));
            return -1;
        }
        // An early end of the file leaves got below want, which is reported as a truncated contig
        // below.
        if (n == 0) break;
        // r counts bytes from the contig's first base and tells bases from terminators. With 60
        // bases in lines of 61 bytes, byte 59 is a base, byte 60 the line end and byte 61 the
        // first base of the next line.
        uint64_t r = pos - e.offset;
        for (ssize_t i = 0; i < n && got < want; ++i, ++r) {
            if (e.lineBytes == 0 || r % e.lineBytes < e.lineBases) {
                char c = buf[i];
                // Soft-masked (lower-case) bases come out upper case; other
                // bytes, such as gap characters, are kept as they are.
                out[got++] = (c >= 'a' && c <= 'z') ? char(c & 0xDF) : c;
            }
        }
        pos += uint64_t(n);
    }
    if (got == want) return int(want);
    REPORT_ERROR("Truncated contig %s in FASTA file %s\n", contig, path_.c_str());
    return -1;
}

void FAHandle::checkFileSize() {
    const off_t size = file_->fileSize();
    if (size < 0) return;  // a stream without a size: the reads will tell
    for (const std::string& name : index_->names) {
        const FastaIndex::Entry& e = index_->entries.at(name);
        // Only the place of the last base matters, so no sequence is read. Four bases from offset
        // 6 end at byte 9, which a file of 10 bytes still holds and one of 9 does not.
        if (e.length > 0 && e.place(e.length - 1) >= uint64_t(size))
            throw InvalidArgument(formatError(
                ERR_FMT("FASTA index %s does not match %s: contig %s ends past the end of the file\n"),
                indexPath_.c_str(), path_.c_str(), name.c_str()));
    }
}

bool FAHandle::verifyContig(const std::string& name, const FastaIndex::Entry& e) {
    std::atomic<uint8_t>& state = index_->verified[e.id];
    // A mismatch is final for all handles that share the index, so later fetches fail without
    // reading the file again. A read failure below leaves the state at 0, and the next fetch
    // repeats the check.
    if (state.load(std::memory_order_acquire) == 2) return false;  // reported once already
    auto isEnd = [](char c) { return c == '\n' || c == '\r'; };
    auto isBase = [&isEnd](char c) { return !isEnd(c) && c != '>'; };
    // Reads [off, off + n) into buf; the count read (short at the file end),
    // or -1 on a read failure.
    auto readAt = [this](uint64_t off, char* buf, size_t n) -> ssize_t {
        if (file_->seek(off_t(off), 0) != off_t(off)) return -1;
        size_t got = 0;
        while (got < n) {
            ssize_t r = file_->read(buf + got, n - got);
            if (r < 0) return -1;
            if (r == 0) break;
            got += size_t(r);
        }
        return ssize_t(got);
    };
    const char* why = nullptr;
    char buf[4096];
    if (e.offset > 0) {
        // The byte before the first base has to end the header line; a contig at offset 0 has no
        // such byte.
        ssize_t r = readAt(e.offset - 1, buf, 1);
        if (r < 0) {
            REPORT_ERROR("Failed to read FASTA file %s: %s\n", path_.c_str(), errorText(file_.get()));
            return false;
        }
        if (r < 1 || buf[0] != '\n') why = "no line end before its first base";
    }
    if (!why) {
        // The first line: its bases, then its terminator (or, for a contig of
        // one short line, the line end after the last base).
        const bool oneLine = e.length <= e.lineBases;
        // A contig of 50 bases in lines of 60 is read as 51 bytes, whereas a longer contig gets
        // its full first line, such as 61 bytes.
        const size_t want = oneLine ? size_t(e.length) + 1 : size_t(e.lineBytes);
        // A first line too long for the buffer skips this part and relies on the checks around it.
        if (want <= sizeof buf) {
            ssize_t r = readAt(e.offset, buf, want);
            if (r < 0) {
                REPORT_ERROR("Failed to read FASTA file %s: %s\n", path_.c_str(), errorText(file_.get()));
                return false;
            }
            const size_t bases = oneLine ? size_t(e.length) : size_t(e.lineBases);
            for (size_t i = 0; i < size_t(r) && i < bases && !why; ++i)
                if (!isBase(buf[i])) why = "a line end or header inside its first line of bases";
            // Everything between the last base of the line and its full width must be a
            // terminator, which allows for "\r\n" as well.
            for (size_t i = bases; i < size_t(r) && !why; ++i)
                if (!isEnd(buf[i])) why = "no line end where the line width puts one";
            // The last byte is tested on its own: a '\r' would pass the loop above, and with a
            // line width equal to its bases that loop has nothing to look at.
            if (!why && !oneLine && size_t(r) == want && buf[want - 1] != '\n')
                why = "no line end where the line width puts one";
        }
    }
    if (!why && e.length > 0) {
        // The last base, and a line end or the end of the file after it.
        ssize_t r = readAt(e.place(e.length - 1), buf, 2);
        if (r < 0) {
            REPORT_ERROR("Failed to read FASTA file %s: %s\n", path_.c_str(), errorText(file_.get()));
            return false;
        }
        if (r < 1 || !isBase(buf[0]))
            why = "no base at its last position";
        else if (r == 2 && !isEnd(buf[1]))
            why = "more bases after its last position";
    }
    if (why) {
        // Handles on several threads may find the same mismatch at once; the exchange lets just
        // one of them report it.
        if (state.exchange(2) != 2)
            REPORT_ERROR("FASTA index %s does not match %s: contig %s has %s\n", indexPath_.c_str(), path_.c_str(),
                         name.c_str(), why);
        return false;
    }
    // Stored only after all checks have passed, for the other handles to pick up.
    state.store(1, std::memory_order_release);
    return true;
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex) const {
    for (const std::string& name : index_->names) {
        // A contig that is already listed keeps its number; new ones are appended in index order,
        // so the lists may hold entries beforehand.
        if (contigIndex.count(name)) continue;
        contigIndex.emplace(name, int(contigs.size()));
        Contig c;
        c.name = name.c_str();
        c.length = index_->entries.at(name).length;
        contigs.push_back(c);
    }
}

int64_t FAHandle::contigLength(const char* contig) const {
    auto it = index_->entries.find(contig);
    // An unknown contig gives -1, which stays distinct from a known one of length 0.
    return it == index_->entries.end() ? -1 : int64_t(it->second.length);
}

const char* FAHandle::guessGenomeBuild(const char* text) {
    std::string s(text ? text : "");
    // Lower-casing first lets one spelling of each key match all others, such as GRCh38 and
    // grch38. A null text counts as empty and ends as "unknown".
    for (char& c : s) c = char(tolower((unsigned char)c));
    auto has = [&s](const char* k) { return s.find(k) != std::string::npos; };
    // The first match wins, so a text that holds several names gets the build tested earliest. A
    // name such as hs37d5.fa gives b37.
    if (has("hg38") || has("h38") || has("hs38") || has("grch38")) return "hg38";
    if (has("b37") || has("v37") || has("hs37") || has("grch37")) return "b37";
    if (has("b36")) return "b36";
    if (has("hg19")) return "hg19";
    if (has("hg18")) return "hg18";
    return "unknown";
}
