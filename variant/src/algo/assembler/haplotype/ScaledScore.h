// Scores in debug texts print as integers of a fixed scale ("%d*.001").
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// v * scale rounded to the nearest integer, halves away from zero, as a 32-bit
// integer: out-of-range values saturate and NaN gives 0, so a very low path
// score prints as the lowest integer rather than as undefined behaviour.
inline int32_t scaledScore(double v, double scale) {
    const double x = std::round(v * scale);
    if (std::isnan(x)) return 0;
    if (x <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (x >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(x);
}
