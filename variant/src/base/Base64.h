// Base64 through OpenSSL's base64 filter: header values and signatures use
// one unbroken line, model files use 64-character lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// With noNewlines false every line of 64 characters (and the last one) ends
// in "\n"; with it true the text is one line without newline.
std::string base64Encode(const void* data, int length, bool noNewlines);

// Decodes text (one line, or lines ended by "\n") into out, which is resized
// to text.size(); only the first result bytes are meaningful. Returns the
// number of bytes decoded; 0 or less means the text is not Base64.
int base64Decode(const std::string& text, std::vector<uint8_t>& out);
