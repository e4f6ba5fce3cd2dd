// The FASTA reference with its samtools-style ".fai" index. One handle is
// opened by the driver; every thread that reads bases works on its own copy,
// which shares the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

class IOHandle;

class FastaIndex {
public:
    struct Entry {
        int32_t id = 0;          // position of the name in names
        uint32_t length = 0;     // bases
        uint32_t lineBases = 0;  // bases per full line
        uint32_t lineBytes = 0;  // bytes per full line, terminator included
        uint64_t offset = 0;     // file offset of the first base

        // File offset of base p of the contig.
        uint64_t place(uint64_t p) const {
            // A zero line width counts as one unbroken line (only empty
            // contigs load with one).
            if (lineBases == 0) return offset + p;
            return offset + (p / lineBases) * lineBytes + p % lineBases;
        }
    };

    std::vector<std::string> names;  // in index-file order
    std::map<std::string, Entry, std::less<>> entries;  // found by C string without a copy
    // Per contig id: whether the file's line structure was found to match the
    // entry (0 not checked yet, 1 matches, 2 does not). Shared by the copies.
    std::unique_ptr<std::atomic<uint8_t>[]> verified;

    // 0, or -1 after printing a message naming the line. Entries whose line
    // geometry cannot address their bases (no bases per line, or fewer bytes
    // than bases per line) are malformed.
    int load(const char* path);
    // Writes the ".fai" text in the order of the index lines (the contig
    // order of the reference); 0, or -1 after a message.
    int save(const char* path) const;
};

class FAHandle {
public:
    // Opens the FASTA file and its index ("<path>.fai", else the path with its
    // extension replaced by ".fai"). The index is never built: a reference
    // without one is refused. Throws InvalidArgument on every failure.
    explicit FAHandle(const char* path);
    // A second handle on the same file that shares (borrows) the index; it
    // must not outlive the handle it was copied from.
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Bases of [start, end) of a contig into out (end - start bytes, no NUL),
    // letters upper-cased: a soft-masked base is the same base. Returns the number of bases (fewer when end is past
    // the contig end, 0 for an empty range), or -1 for an unknown contig
    // (silently) or a seek/read/truncation failure (with a message).
    // The first fetch of each contig checks that the index fits the file
    // there (see verifyContig); a mismatch is an error like a failed read.
    int fetch(const char* contig, uint32_t start, uint32_t end, char* out);

    // Appends the reference contigs in index order; names already in
    // contigIndex are skipped. Names stay valid while the owning handle lives.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex) const;

    // Length of a contig, or -1 when the reference lacks it.
    int64_t contigLength(const char* contig) const;

    const std::string& getPath() const { return path_; }
    const std::string& getBuild() const { return build_; }
    const FastaIndex& getIndex() const { return *index_; }

    // "hg38", "b37", "b36", "hg19", "hg18" or "unknown".
    static const char* guessGenomeBuild(const char* text);

private:
    void scanHead();
    void refuseCompressed();
    // Refuses an index that does not fit the file's size (at open).
    void checkFileSize();
    // Checks where it is cheap that the index entry fits the file: a line end
    // before the first base, terminators where the line width puts them, a
    // base at the last position followed by a line end or the file end.
    bool verifyContig(const std::string& name, const FastaIndex::Entry& e);

    std::string path_;
    std::string indexPath_;
    std::unique_ptr<FastaIndex> ownIndex_;  // null in a copy
    const FastaIndex* index_ = nullptr;     // ownIndex_ or the original's
    std::unique_ptr<IOHandle> file_;
    std::string build_;
};
