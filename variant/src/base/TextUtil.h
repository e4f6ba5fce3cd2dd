// Splitting of option values and text fields, and number parsing that reports
// failure by code instead of throwing.
//
// Separators are whole strings. A piece is the text before each occurrence of
// the separator (even when empty) plus the text after the last occurrence when
// that is not empty: "a,,b," at "," gives "a", "", "b"; "" gives nothing.
//
// Number parsers return 0 on success, 22 (EINVAL) when nothing was parsed and
// 34 (ERANGE) when the value overflowed or lies outside [lo, hi]; with 34 the
// output holds the value clamped to the range.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// head = s up to the first sep, tail = what follows it; without one head = s
// and tail is empty.
void splitOnce(const char* s, const char* sep, std::string& head, std::string& tail);

// *head = s. At the first sep, ends head there with a zero byte, points *tail
// after sep and returns the length of sep; without one *tail = null, returns 0.
size_t splitOnceInPlace(char* s, const char* sep, char** head, char** tail);

// Ends every piece with a zero byte written over its separator and appends the
// start of each piece to out.
void splitInPlace(char* s, const char* sep, std::vector<char*>& out);

// Appends a copy of every piece to out.
void splitString(const char* s, const char* sep, std::vector<std::string>& out);

// Items split at itemSep, each item split once at keySep (an item without it is
// all key, empty value); every pair is appended in order, duplicates kept.
void parseKeyValuePairs(const char* s, const char* itemSep, const char* keySep,
                        std::vector<std::pair<std::string, std::string>>& out);

// As parseKeyValuePairs, but later items replace earlier ones with the same key
// and the items merge into what out already holds.
void parseKeyValueList(const char* s, const char* itemSep, const char* keySep,
                       std::map<std::string, std::string>& out);

// "true"/"false" in any letter case; anything else gives 22, *out untouched.
int parseBool(const char* s, bool* out);

// A text line, its '\n' already cut, that still ends in '\r' comes from a
// file with CRLF (Windows) line ends: its last field would keep the '\r' and
// read wrong (a sample name that never matches, a number that is no number).
bool endsInCarriageReturn(const char* line, size_t length);

// "<kind> file <path> has CRLF (Windows) line ends", the words every text
// reader uses for such a file.
std::string crlfLineEndsMessage(const std::string& kind, const std::string& path);

// A first line that begins with a UTF-8 byte-order mark (EF BB BF): invisible
// in most editors, it would become part of the first field.
bool startsWithByteOrderMark(const char* line, size_t length);

// "File <path> begins with a UTF-8 byte-order mark ...: save it as plain text
// without one", the words every text reader uses for such a file.
std::string byteOrderMarkMessage(const std::string& path);
