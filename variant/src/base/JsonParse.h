// JSON text parsed in one file: the parser is a large template compiled anew
// for each kind of input in every file that calls it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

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

// A list of texts as a JSON array. Built item by item: GCC 12 takes the
// library's conversion of a whole vector for an out-of-bounds read
// (-Warray-bounds) once values know their parents (JSON_DIAGNOSTICS).
nlohmann::json jsonTextList(const std::vector<std::string>& items);

// Throws the library's type error for a value that is no object, naming the
// value's field (jsonErrorText: "field /Models should be an object, not a
// number"): a section a reader would skip is a damaged document.
void requireJsonObject(const nlohmann::json& value);

// Any error of the JSON library in words for a message that names the file:
// one line of bounded length, without the library's tag, naming the field
// where the library knows it and what the field should hold ("field
// /StencilID should be a string, not a number", "the number 1E99999... is
// past the range of a double", "field /Models/SNP is missing"). A text or
// key from the file is shown by echoedText.
std::string jsonErrorText(const nlohmann::json::exception& e);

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
