// The bands of the piecewise-linear quality scores of insertion, breakend
// and read-pair calls: triples (lower bound, upper bound, weight).
#pragma once

struct QualScore {
    static constexpr int kSize = 30;
    double v[kSize];

    // The values every detection run uses.
    static QualScore standard();

    // The term of the triple starting at index i: 0 at or below its lower
    // bound, else (min(input, upper) - lower) * weight.
    double term(int i, double input) const {
        const double lower = v[i], upper = v[i + 1], weight = v[i + 2];
        if (input <= lower) return 0.0;
        return ((input < upper ? input : upper) - lower) * weight;
    }
};
