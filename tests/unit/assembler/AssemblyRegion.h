// Shared by the assembler tests: a region's reference haplotype, random
// bases, and the read sequence list a caller builds for the region.
#pragma once

#include <deque>
#include <random>
#include <string>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace asmtest {

// The reference haplotype over bases at chr/1:101 (a '/' in the contig name).
inline Haplotype makeRef(const std::string& bases) {
    Haplotype h;
    h.bases = bases.c_str();
    h.length = bases.size();
    h.loc.contigName = "chr/1";
    h.loc.start = 100;
    h.loc.stop = 100 + int(bases.size());
    h.isRef = true;
    h.cigar.add(uint32_t(bases.size()), CigarOperator::M);
    return h;
}

inline std::string randomBases(size_t n, std::mt19937& rng) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

inline std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return randomBases(n, rng);
}

// The reference, then reads (counted in the list's statistics).
struct Region {
    std::deque<std::string> store;
    GRAPH::ReadSequenceList list{1, 0};
    explicit Region(const std::string& ref) {
        store.push_back(ref);
        list.add("ref", GRAPH::UNNAMED_SAMPLE, store.back().c_str(), 0, int(ref.size()), 1, true, 0,
                 int(ref.size()));
    }
    // bases[start, stop) with the aligned part from clipEnd to clipStart
    // (stop and clipStart -1: the end).
    void read(const std::string& bases, int start = 0, int stop = -1, int clipEnd = 0, int clipStart = -1) {
        store.push_back(bases);
        if (stop < 0) stop = int(bases.size());
        if (clipStart < 0) clipStart = stop;
        list.add("r", "s1", store.back().c_str(), start, stop, 1, false, clipEnd, clipStart);
        list.countSequence(stop - start);
    }
    // Reads of readLen at every step over hap, copies times.
    void tile(const std::string& hap, int readLen, int step, int copies) {
        for (int c = 0; c < copies; ++c)
            for (int p = 0; p + readLen <= int(hap.size()); p += step) read(hap.substr(size_t(p), size_t(readLen)));
    }
};

// Named reads and their clips for the read-guided generators; every read
// also goes into the region's list.
struct ClipReads {
    std::deque<std::string> store;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    int pairs = 0;

    void add(Region& region, const std::string& bases, const std::string& name, uint16_t flag) {
        store.push_back(name);
        const char* nm = store.back().c_str();
        store.push_back(bases);
        reads.emplace_back();
        Read& r = reads.back();
        r.qname = nm;
        r.flag = flag;
        r.bases = reinterpret_cast<const uint8_t*>(store.back().c_str());
        r.len = int32_t(bases.size());
        clips.emplace_back(&r);
        region.read(bases);
    }
    // Every step bases over hap, a pair of readLen-base reads whose second
    // (reverse) mate starts gap bases after the first.
    void tilePairs(Region& region, const std::string& hap, int readLen, int gap, int step) {
        for (int s = 0; s + gap + readLen <= int(hap.size()); s += step) {
            const std::string name = "p" + std::to_string(pairs++);
            add(region, hap.substr(size_t(s), size_t(readLen)), name, 0x40);
            add(region, hap.substr(size_t(s + gap), size_t(readLen)), name, 0x80 | 0x10);
        }
    }
};

}  // namespace asmtest
