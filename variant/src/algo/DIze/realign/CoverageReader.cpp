#include "algo/DIze/realign/CoverageReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"

namespace {

[[noreturn]] void seekFailed(const std::string& path) {
    throw RuntimeError(formatError(ERR_FMT("Failed to process coverage file %s: %s\n"), path.c_str(), strerror(errno)));
}

}  // namespace

CoverageReader::Entry& CoverageReader::openCoverageFile(const std::string& prefix, const std::string& contig) {
    const auto it = entries_.find(contig);
    if (it != entries_.end()) return it->second;
    Entry& e = entries_[contig];
    e.path = prefix + "_" + contig + ".bpu";
    // A contig name never leads out of the prefix's folder: one holding a
    // '/' has no coverage file.
    struct stat st;
    if (contig.find('/') != std::string::npos || stat(e.path.c_str(), &st) != 0) return e;
    e.file.reset(fopenInput(e.path.c_str()));
    if (!e.file) seekFailed(e.path);
    // Unbuffered: every read sees the file as it is now, and reads are
    // whole windows anyway.
    std::setvbuf(e.file.get(), nullptr, _IONBF, 0);
    if (std::fseek(e.file.get(), 0, SEEK_END) != 0) seekFailed(e.path);
    const long size = std::ftell(e.file.get());
    if (size < 0) seekFailed(e.path);
    e.count = uint64_t(size) / 4;
    return e;
}

float CoverageReader::meanCoverage(const std::string& prefix, int64_t a, int64_t b, const std::string& contig) {
    Entry& e = openCoverageFile(prefix, contig);
    // Position 0 lies before the first value: read from position 1.
    if (a == 0) a = 1;
    if (a < 0 || uint64_t(a) >= e.count || a >= b) return 0.0f;
    const uint64_t n = std::min<uint64_t>(uint64_t(b), e.count) - uint64_t(a);
    if (std::fseek(e.file.get(), long(a - 1) * 4, SEEK_SET) != 0) seekFailed(e.path);
    buffer_.resize(size_t(n));
    if (std::fread(buffer_.data(), 4, size_t(n), e.file.get()) != n)
        throw RuntimeError(formatError(ERR_FMT("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n"),
                                       e.path.c_str(), std::ftell(e.file.get())));
    uint32_t sum = 0;
    for (uint32_t v : buffer_) sum += v;
    return float(sum) / float(b - a);
}

std::vector<float> meanCoverages(std::vector<CoverageReader>& readers, const std::vector<std::string>& prefixes,
                                 int64_t a, int64_t b, const std::string& contig, const std::string& mate) {
    std::vector<float> out(prefixes.size(), -1.0f);
    if (mate != "=" && mate != contig) return out;
    for (size_t i = 0; i < prefixes.size() && i < readers.size(); ++i)
        out[i] = readers[i].meanCoverage(prefixes[i], std::min(a, b), std::max(a, b), contig);
    return out;
}
