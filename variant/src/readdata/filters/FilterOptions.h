// Number options of read filters: parse the whole value, print the fault
// line that names the filter, the key and the value.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/reads/ReadFilter.h"

// An integer read whole by base/DataNumber.h in the given base (0: decimal
// or "0x" hexadecimal, a once-octal leading "0" refused; 10: decimal), blanks after it
// allowed. Text that is no number, or has anything after the number,
// prints "%s: Invalid %s value %s\n"; a value outside [lo, hi] prints
// "%s: %s val %s is %s\n" with outOfRangeText and leaves *field clamped.
// False after a fault.
bool parseIntOption(const std::string& filter, const std::string& key, const std::string& value, int32_t lo,
                    int32_t hi, int32_t* field, int base = 0);

// The same for a real number (no NaN); the range text shows lo and hi as
// unsigned integers.
bool parseDoubleOption(const std::string& filter, const std::string& key, const std::string& value, double lo,
                       double hi, double* field);

// "%s: Unknown option %s\n".
void printUnknownOption(const std::string& filter, const std::string& key);

// The parameters of the read-filter kind of that name (every kind of this
// folder and PhasedReadFilter of algo/phaser), one table for all, read by
// the kinds' builders: null rows for a kind whose option text has a form of
// its own (ReadTagFilter's tag, ReadFlagFilter's MASK:VALUES), an empty
// table for a kind that takes none.
ReadFilterParams readFilterParamsOf(const char* kind);
