// Hand-made haplotypes and gap-free reads for the region-stage tests of the
// haplotype callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SplitMix64.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

// Supplies repeatable input: random bases that depend only on seed and length, a haplotype filled
// from a string and coordinates, and a read whose pointers refer to storage in the same object. A
// TestRead must therefore stay alive while its read, or a clip made from it, is in use.
inline std::string randomBases(uint64_t seed, size_t n) {
    SplitMix64 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng.next() % 4];
    return s;
}

inline std::unique_ptr<Haplotype> hap(const std::string& bases, int start, int stop, const char* cigar, bool isRef,
                                      double score = 0) {
    std::unique_ptr<Haplotype> h(new Haplotype);
    h->bases = bases.c_str();
    h->length = bases.size();
    // Takes no arguments, so bases and length have to be set first.
    h->copyBases();
    h->loc = GenomeLoc{start, stop, "chr1"};
    h->cigar = Cigar(cigar);
    h->isRef = isRef;
    h->score = score;
    return h;
}

// A read over its own bases, aligned without gaps at pos.
struct TestRead {
    std::string name, bases, quals;
    std::vector<uint32_t> cigar;
    Read read;
    TestRead(const std::string& b, Locus pos, const std::string& n = "r", uint8_t mapq = 60, ReadGroup* rg = nullptr,
             int q = 30)
        : name(n), bases(b), quals(b.size(), char(q)), cigar{uint32_t(b.size()) << 4} {
        read.qname = name.c_str();
        read.bases = reinterpret_cast<const uint8_t*>(bases.data());
        read.quals = reinterpret_cast<const uint8_t*>(quals.data());
        read.len = int(bases.size());
        read.mapq = mapq;
        read.pos = pos;
        // Exclusive end: 10 bases at pos 100 end at 110.
        read.end = pos + Locus(b.size());
        // One BAM CIGAR word, the length shifted left by 4 with operation 0 (M): 100 bases give
        // 1600.
        read.cigar = cigar.data();
        read.ncigar = 1;
        read.tid = 0;
        read.rg = rg;
    }
    // Named after its position, with its own mapping and base quality.
    TestRead(const std::string& b, Locus pos, uint8_t mapq, int q = 30)
        : TestRead(b, pos, "r" + std::to_string(pos), mapq, nullptr, q) {}
    // The read of a copy would still point into the source's strings and cigar.
    TestRead(const TestRead&) = delete;
    ReadClip clip() const {
        ReadClip c(&read);
        // The bounds span the whole read, so nothing is clipped off.
        c.sloc = read.pos;
        c.eloc = read.end;
        return c;
    }
};
