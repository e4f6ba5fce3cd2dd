// An algo's view of its walker's read cache with the algo's own chain of read
// filters. Each read's filtered form is remembered while the read stays in
// the window, so overlapping fetches filter it once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

struct AlgoContext;
class Read;
class ReadFilter;

class AlgoReadCache {
public:
    // A master view: built in the algo's init, never fetches.
    AlgoReadCache(const std::string* algoName, const AlgoContext* context, int flagMask);
    AlgoReadCache(const AlgoReadCache&) = delete;
    AlgoReadCache& operator=(const AlgoReadCache&) = delete;
    ~AlgoReadCache();

    // Master only: adds the filter registered under name as "<algo>:<name>",
    // initialised with the context's header, reference and pool. False (after
    // "Unknown ReadFilter %s\n" for an unknown name) when it cannot be used.
    bool add(const char* name, const char* params);

    // Master only: a view for one walker, with clones of the filters made for
    // the walker's reference.
    std::unique_ptr<AlgoReadCache> clone(const AlgoContext& walkerContext) const;

    // Clones only: forgets the reads that end at or before locus (LOCUS_MAX
    // empties the view).
    void advance(Locus locus);

    // Clones only: the reads overlapping [start, end) that avoid the flag
    // mask, after the view's filters, appended to out (pass it empty).
    // Returns the count in out, or the cache's count when it is below 1.
    int fetch(Locus start, Locus end, std::list<Read*>& out);

    size_t filterCount() const { return filters_.size(); }
    size_t entryCount() const { return entries_.size(); }
    bool isClone() const { return isClone_; }

private:
    // Keyed by (pos, end, serial): the serial comes from the read cache and is
    // never reused, unlike the address of a freed read.
    struct Entry {
        Locus pos;
        Locus end;
        uint64_t serial;
        Read* source;    // belongs to the read cache; only compared, never used
        Read* filtered;  // source, a replacement owned here, or null (dropped)
        bool operator<(const Entry& o) const {
            if (pos != o.pos) return pos < o.pos;
            if (end != o.end) return end < o.end;
            return serial < o.serial;
        }
    };
    void release(const Entry& e);

    const std::string* name_;
    const AlgoContext* context_;
    int flagMask_;
    bool isClone_ = false;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    std::set<Entry> entries_;
};
