// Per-sample read depth from coverage files: for a sample prefix and a
// contig, the file prefix + "_" + contig + ".bpu" holds unsigned 32-bit
// values in the machine's byte order, value k being the depth at 1-based
// position k + 1. The files come from outside; a missing one means no
// coverage (mean 0).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CoverageReader {
public:
    struct Entry {
        uint64_t count = 0;  // number of values
        std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
        std::string path;
    };

    // The contig's entry, opening its file on first use ({0, none} when the
    // file does not exist). Files stay open for the reader's life.
    Entry& openCoverageFile(const std::string& prefix, const std::string& contig);

    // Mean depth over the 1-based positions [a, b): the sum of the values
    // present (as unsigned 32-bit) over b - a; 0 when a is at or past the
    // number of values or a >= b. A start of 0 reads from the first value.
    // RuntimeError when the file cannot be sought or reads short.
    float meanCoverage(const std::string& prefix, int64_t a, int64_t b, const std::string& contig);

private:
    std::map<std::string, Entry> entries_;
    std::vector<uint32_t> buffer_;
};

// One value per sample, -1 each, filled with meanCoverage over
// [min(a, b), max(a, b)) when mate is contig or "=".
std::vector<float> meanCoverages(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                 int64_t a, int64_t b, const std::string& contig, const std::string& mate);
