// Hand-made reads for the DIze unit tests: bases, a CIGAR such as "20M20S",
// a start, a sample and, where a test needs them, pair fields.
#pragma once

#include <cctype>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace dizetest {

// Builds test input for code that takes Read objects by pointer. Random bases come from the
// caller's generator, so a fixed seed and the same order of calls repeat the same sequences. A
// made read points into text, name, CIGAR and read group storage owned by its Reads object, which
// must therefore outlive the reads it hands out.
inline std::string randomBases(std::mt19937& rng, size_t n) {
    static const char letters[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = letters[rng() & 3];
    return s;
}

// Tumor reads carry sample index 0, normal reads 1.
class Reads {
public:
    Reads() {
        tumor_.sampleIndex = 0;
        normal_.sampleIndex = 1;
    }
    Read* make(const std::string& bases, const std::string& cigar, Locus pos, bool tumor, uint8_t mapq = 30) {
        texts_.push_back(bases);
        names_.push_back("r" + std::to_string(names_.size()));
        cigars_.emplace_back();
        std::vector<uint32_t>& words = cigars_.back();
        Locus end = pos;
        size_t i = 0;
        while (i < cigar.size()) {
            uint32_t n = 0;
            while (isdigit(static_cast<unsigned char>(cigar[i]))) n = n * 10 + uint32_t(cigar[i++] - '0');
            const char op = cigar[i++];
            const int code = op == 'M' ? 0 : op == 'I' ? 1 : op == 'D' ? 2 : op == 'S' ? 4 : op == 'H' ? 5 : 8;
            // Only M and D move the end, so 20M20S at 100 ends at 120, one past the last aligned
            // base.
            if (op == 'M' || op == 'D') end += n;
            words.push_back(n << 4 | uint32_t(code));
        }
        reads_.emplace_back(new Read());
        Read& r = *reads_.back();
        r.qname = names_.back().c_str();
        r.bases = reinterpret_cast<const uint8_t*>(texts_.back().c_str());
        r.len = int32_t(bases.size());
        // Taken once the words are complete, since growing the vector could move them.
        r.cigar = words.data();
        r.ncigar = int32_t(words.size());
        r.pos = pos;
        r.end = end;
        r.mapq = mapq;
        r.rg = tumor ? &tumor_ : &normal_;
        return &r;
    }

private:
    ReadGroup tumor_, normal_;
    // A deque keeps its elements in place on push_back, so pointers held by older reads stay
    // valid; a growing vector would move short strings together with their inline text.
    std::deque<std::string> texts_;
    std::deque<std::string> names_;
    std::deque<std::vector<uint32_t>> cigars_;
    std::vector<std::unique_ptr<Read>> reads_;
};

}  // namespace dizetest
