// Lowers the base qualities inside short tandem repeats of a read to 3, so
// that their inner bases carry no weight.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class TrimRepeat : public ReadFilter {
public:
    explicit TrimRepeat(const std::string& name) : ReadFilter(name) {}

    // max_repeat_unit=INT, min_repeat_span=INT (non-negative decimals), rgid=RG.
    bool setOptions(const char* args) override;
    // Repeats of unit 1..max_repeat_unit covering at least min_repeat_span
    // bases, not touching the read's first or last base: the qualities of
    // their inner part (min_repeat_span / 2 bases kept at each side) become 3.
    // Reads without qualities are left alone.
    Read* apply(Read* read) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    struct Repeat {
        int32_t start;
        int32_t span;
    };
    // The repeats apply would mask, in read order (into the scratch list).
    const std::vector<Repeat>& findRepeats(const char* bases, int length);

    int32_t maxRepeatUnit = 2;
    int32_t minRepeatSpan = 6;
    std::string rgid;

private:
    std::vector<Repeat> repeats_;  // per clone, reused for every read
};
