// The repeat-length error model: for a repeat context and a true number of
// copies, how likely a read is to show each number of copies. Estimated from
// RepeatUtils::Stat, written and read as the model text (one tab-separated
// line per context), completed where the text has no value, and looked up
// with flank back-off by the HiFi repeat caller.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/vcall/RepeatUtils.h"

class IOHandle;

namespace RepeatUtils {

// Bits 10-19 of a code: unit length - 1 and the unit bases.
inline unsigned codeUnitKey(Code c) { return unsigned((c >> 10) & 0x3FF); }

class Model {
public:
    // A looked-up distribution: values[0..last], an observed count is moved
    // by offset before indexing. values belong to the model.
    struct Dist {
        int last = -1;
        int offset = 0;
        const double* values = nullptr;
        // log10 probability of an observed count, the index clamped to the
        // values.
        double at(int observed) const;
    };

    // The model text in code order; true when the handle reports no error.
    bool save(IOHandle* out) const;
    // Reads model text (lines that do not parse are skipped) and completes
    // it; false only for a line longer than a text line may be. With error
    // given, a line that does not parse whole is refused instead: false, and
    // error names the line and what is wrong.
    bool load(std::string_view text, std::string* error = nullptr);
    // Fills d for the context and true count; false when the model has no
    // answer.
    bool lookup(Code context, int trueCount, Dist& d) const;

    // Estimated models hold -10 log10(p) (-1: outside the window); loaded
    // ones log10(p) (above 1.0: no value).
    std::unordered_map<Code, std::vector<double>> distributions;
    // Unit key -> smallest and largest count of the unflanked lines.
    std::unordered_map<unsigned, std::pair<int, int>> unitRanges;
    unsigned largestFlank = 0;

private:
    // Stores what parses; the first fault of the line, null when none. The
    // context's text and count go to key once they parse.
    const char* parseLine(const char* line, size_t n, std::string* key);
    void complete();
};

}  // namespace RepeatUtils
