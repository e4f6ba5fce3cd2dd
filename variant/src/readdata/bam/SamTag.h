// The form of a SAM tag name, for every option that names one.
#pragma once

#include <string>

// The rule in words, for messages.
constexpr const char kSamTagRule[] = "a SAM tag: two characters, a letter then a letter or digit";

// Two characters, a letter then a letter or digit: anything else would read
// past or beside a record's tag (an "R" glued to what follows, "RXZ" taken as
// "RX").
inline bool isSamTagName(const std::string& text) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return text.size() == 2 && letter(text[0]) && (letter(text[1]) || (text[1] >= '0' && text[1] <= '9'));
}
