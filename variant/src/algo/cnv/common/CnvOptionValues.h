// Option values of the copy-number algos, with their messages: a text that
// is not one whole number is invalid, one outside the bounds (or not
// finite) is out of range.
#pragma once

#include <climits>
#include <string>

#include "algo/algo/OptionValueText.h"
#include "base/DataNumber.h"

namespace cnv {

class OptionValues {
public:
    explicit OptionValues(const std::string& algo) : algo_(algo) {}

    int integer(const char* opt, const char* v, int lo, int hi) const {
        int out = 0;
        switch (readWholeInt<int>(v, lo, hi, &out, 0)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange:
                if (lo == INT_MIN && hi == INT_MAX) throwOptionValueOutOfRange(algo_, opt, v);
                throwOptionValueIs(algo_, opt, v, intRangeText(lo, hi));
            case NumberText::Ok: break;
        }
        return out;
    }
    double ranged(const char* opt, const char* v, double lo, double hi) const {
        double out = 0;
        switch (readFiniteDouble(v, &out, lo, hi)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOptionValueIs(algo_, opt, v, doubleRangeText(lo, hi));
            case NumberText::Ok: break;
        }
        return out;
    }
    double any(const char* opt, const char* v) const {
        double out = 0;
        switch (readFiniteDouble(v, &out)) {
            case NumberText::NotANumber: throwInvalidOptionValue(algo_, opt, v ? v : "");
            case NumberText::OutOfRange: throwOptionValueOutOfRange(algo_, opt, v);
            case NumberText::Ok: break;
        }
        return out;
    }

private:
    const std::string& algo_;
};

}  // namespace cnv
