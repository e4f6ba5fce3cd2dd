// JSON text parsed in one file: the parser is a large template compiled anew
// for each kind of input in every file that calls it.
#pragma once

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
