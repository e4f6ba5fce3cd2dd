// Whether the reads of a UMI run carry the UMI tag asked for. A run whose
// reads lack it still marks (every read without a barcode), so its end says
// so, naming the tags the reads do carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Read;

class UmiTagCensus {
public:
    explicit UmiTagCensus(const std::string& tag);

    // Looks at the reads until one carries the tag; after that each call
    // costs one atomic load. Until then the names of the tags the reads
    // carry are noted. Safe from many threads.
    void scan(const std::vector<Read*>& reads);
    bool seen() const { return seen_.load(std::memory_order_acquire); }
    // The tags the reads looked at carry, sorted, ", "-separated; empty
    // when they carry none (or once the tag was seen).
    std::string otherTags() const;
    // The warning line of a run in which no read carried the tag, empty when
    // one did: "Warning: <algo>: no read carries the UMI tag XX (<origin>); the reads
    // carry the tags A, B\n".
    std::string warning(const std::string& algo, const std::string& origin) const;

private:
    char tag_[2];
    std::atomic<bool> seen_{false};
    // One bit per two-character tag name.
    std::unique_ptr<std::atomic<uint64_t>[]> names_;
};
