// Hard-clips the clipped end of a properly paired read facing away from its
// mate when that end reads as the reverse complement of the reference at the
// other end of the fragment (an adapter read-through palindrome).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct bam1_t;

// The last reference interval read, reused while windows stay inside it.
class ReferenceWindow {
public:
    // Bases of [start, end) of contig, or null when the range is empty, the
    // contig is unknown or shorter than end. contig is compared by address.
    const char* fetch(FAHandle* reference, const char* contig, uint32_t start, uint32_t end);

private:
    const char* contig_ = nullptr;
    int64_t contigLength_ = -1;
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    std::vector<char> bases_;
};

// Where a read's palindrome would lie: reference window [start, end), the
// clip length and the number of bases compared.
struct PalindromeWindow {
    int64_t start = 0;
    int64_t end = 0;
    int clipLength = 0;
    int compareLength = 0;
};

class ClipPalindromeReadTransform : public ReadFilter {
public:
    explicit ClipPalindromeReadTransform(const std::string& name);
    ~ClipPalindromeReadTransform() override;
    ClipPalindromeReadTransform(const ClipPalindromeReadTransform&) = delete;
    ClipPalindromeReadTransform& operator=(const ClipPalindromeReadTransform&) = delete;

    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    // False when the read cannot carry a palindrome clip.
    bool findPalindromeWindow(const Read* read, PalindromeWindow& w) const;

    double minMatchFraction = 0.9;
    int32_t minPalindromeSize = 5;

private:
    FAHandle* reference_ = nullptr;  // the walker's handle; outlives this copy
    ReferenceWindow window_;
    bam1_t* scratch_;  // the replacement record is built here
    std::vector<uint32_t> cigar_;
    std::string bases_;
};
