// Option values of the copy-number algos, with their messages: a text that
// is not a whole number is invalid, one outside the bounds is out of range.
#pragma once

#include <cerrno>
#include <climits>
#include <cmath>
#include <string>

#include "algo/algo/OptionValueText.h"
#include "base/ErrorFormat.h"
#include "base/TextUtil.h"

namespace cnv {

class OptionValues {
public:
    explicit OptionValues(const std::string& algo) : algo_(algo) {}

    int integer(const char* opt, const char* v, int lo, int hi) const {
        int out = 0;
        const int rc = parseIntRange(v, lo, hi, &out);
        if (rc == EINVAL || !numberFillsText(v, true)) throwInvalidOptionValue(algo_, opt, v);
        if (rc != 0) {
            if (lo == INT_MIN && hi == INT_MAX) throwOptionValueOutOfRange(algo_, opt, v);
            throwOptionValueIs(algo_, opt, v, intRangeText(lo, hi));
        }
        return out;
    }
    double ranged(const char* opt, const char* v, double lo, double hi) const {
        double out = 0;
        const int rc = parseDoubleInRange(v, lo, hi, &out);
        if (rc == EINVAL || std::isnan(out) || !numberFillsText(v, false)) throwInvalidOptionValue(algo_, opt, v);
        if (rc != 0) throwOptionValueIs(algo_, opt, v, doubleRangeText(lo, hi));
        return out;
    }
    double any(const char* opt, const char* v) const {
        double out = 0;
        const int rc = parseDouble(v, &out);
        if (rc == EINVAL || std::isnan(out) || !numberFillsText(v, false)) throwInvalidOptionValue(algo_, opt, v);
        if (rc != 0) throwOptionValueOutOfRange(algo_, opt, v);
        return out;
    }

private:
    const std::string& algo_;
};

}  // namespace cnv
