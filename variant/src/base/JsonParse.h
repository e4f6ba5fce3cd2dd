// JSON text parsed in one file: the parser is a large template compiled anew
// for each kind of input in every file that calls it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

// As nlohmann::json::parse: throws nlohmann::json::parse_error.
nlohmann::json parseJson(const char* begin, const char* end);
nlohmann::json parseJson(const std::string& text);
// Up to the first NUL.
nlohmann::json parseJson(const char* text);
// The rest of the stream.
nlohmann::json parseJson(std::istream& in);
// A discarded value instead of the exception.
nlohmann::json parseJsonOrDiscarded(const std::string& text);
// A parse error in words for a message that names the file: where and why
// ("at line 1, column 1: syntax error while parsing value - ..."), without
// the library's tag.
std::string jsonParseErrorText(const nlohmann::json::parse_error& e);

// What a parse of a text may hold, checked in one pass that builds nothing
// before the parse: a parsed value costs tens of bytes per byte of text ("{}"
// takes a node and a map), so a text's size alone does not bound its parse.
struct JsonBounds {
    uint64_t values;      // every value, keys included
    uint64_t containers;  // objects and arrays, the costly values
    uint64_t depth;       // nesting
};
// Empty when the text stays within bounds; else which bound it passes, in
// words for a message ("it holds more than 8388608 values"). The pass stops
// at the first bound passed. A text that is no JSON passes here: its parse
// says why.
std::string jsonCostFault(const char* begin, const char* end, const JsonBounds& bounds);

// What a model document, each booster text it holds and every parameter file
// may hold: the largest the trainers write hold under 100,000 values nested 7
// deep; these bounds are far above that and keep one parse under a gigabyte.
constexpr JsonBounds kModelJsonBounds = {uint64_t(8) << 20, uint64_t(1) << 20, 64};
