// The values an option row takes, as its `values` text states them, and the
// check the option parser makes of every value against them.
//
// The grammar is base/values/StatedValues.h, which read-filter parameters
// share.
#pragma once

#include <string>

struct OptionSpec;

// The values a row states, without the reason after them.
std::string optionValuesStated(const char* values);

// The reason written after a row's values, "" for none.
const char* optionValuesReason(const char* values);

// How a user reads the values: "in [0, 1]", ">= 0", "-1 or >= 1",
// "one of SNP, INDEL, BOTH"; prefixed "a list of values each " for a list
// ("a list of at most N values each ").
std::string optionValuesText(const char* values);

// True when the row states no values, or value is one of them. A number
// row's value that is no number at all is left to the algo's own reader,
// which names it malformed; so is a keyword-or-file row's value that is no
// keyword (a file name).
bool valueWithinRow(const OptionSpec& row, const char* value);

// True when value is one of the lone numbers the row's values list (a
// sentinel such as -1 for "off"), which bounds nothing.
bool isRowSentinel(const OptionSpec& row, const char* value);

// True when value is one of the keywords the row's values list.
bool isRowKeyword(const OptionSpec& row, const char* value);

// Refuses a value outside the row's values: "<algo>: --<name> value <v> is
// not <optionValuesText>"; for a row with keys, an unknown key ("<algo>:
// --<name> key <k> is unknown, expected one of <keys>") and a key's value
// outside its row ("<algo>: --<name> key <k> value <v> is not ...").
void checkRowValue(const std::string& algo, const OptionSpec& row, const char* value);
