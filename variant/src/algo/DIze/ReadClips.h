// Per-read soft-clip extraction of the DIze scan: the leading and trailing
// clips of one tumor read with their junctions refined against the
// reference, and the reference window the refinement reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/DIze/SoftClipStruct.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class Read;

// The reference bases of [scan begin - 10, scan end + 10), "N" where the
// reference could not be read or the position lies outside.
class ClipRefWindow {
public:
    // One fetch for the whole window; a failed or short fetch leaves "N".
    void load(FAHandle* reference, const char* contig, Locus scanBegin, Locus scanEnd);
    // For tests: bases of positions from origin on.
    void assign(int64_t origin, const std::string& bases);
    char at(int64_t p) const {
        const int64_t i = p - origin_;
        return i >= 0 && i < int64_t(bases_.size()) ? bases_[size_t(i)] : 'N';
    }

private:
    int64_t origin_ = 0;
    std::string bases_;
};

// Appends the clip events of one tumor read to out. unusable: set when a
// counted clip gave no event (outside syn mode such a read is no plain read).
void extractReadClips(const Read& read, Locus scanBegin, Locus scanEnd, bool& unusable, const ClipRefWindow& ref,
                      bool synMode, std::vector<SoftClipStruct>& out);
