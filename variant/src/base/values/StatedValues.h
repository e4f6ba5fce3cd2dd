// The values a number or keyword setting takes, as a table states them in
// text, and the check of a value against them: one reading for the option
// rows of the algos and the parameters of the read filters.
//
// Grammar: alternatives separated by '|'; each one a number (a sentinel such
// as -1 for "off"), an interval of numbers ("[0,1]", "(0,]" for > 0, "[1,)"
// for >= 1, "[,5]" for <= 5; an empty bound is none), or a keyword, matched
// without regard to case. A text that starts with "list:" (or "list<=N:", a
// list of at most N values) takes a list of values separated by commas, each
// held to what follows; a character before the colon other than a digit
// separates them instead ("list<=8/:[0,93]" for "10/20/30"). Values that leave an end open say why after them
// and a blank ("[,] a seed", "[0,] a LOD threshold"): the reason is no part
// of the values. A malformed text is a fault of the program's table
// (RuntimeError).
#pragma once

#include <string>

// The values stated, without the reason after them ("" for null).
std::string statedValues(const char* values);

// The reason written after the values, "" for none.
const char* statedValuesReason(const char* values);

// How a user reads the values: "in [0, 1]", ">= 0", "-1 or >= 1",
// "one of SNP, INDEL, BOTH"; prefixed "a list of values each " for a list
// ("a list of at most N values each ", "a list of values joined by '/'
// each ").
std::string statedValuesText(const char* values);

// True when values is null, or value is one of them. A value that is no
// number where numbers are stated is left to the caller's own reader, which
// names it malformed (true here); where only keywords are stated, any other
// word is outside.
bool withinStatedValues(const char* values, const char* value);

// True when value is one of the lone numbers stated (a sentinel such as -1
// for "off"), which bounds nothing.
bool isStatedSentinel(const char* values, const char* value);

// True when value is one of the keywords stated.
bool isStatedKeyword(const char* values, const char* value);

// True when values state numbers (and perhaps keywords) and value, or an
// item of it for a list, is neither a number nor one of the keywords: a
// malformed number the algo's own reader would refuse.
bool malformedStatedNumber(const char* values, const char* value);
