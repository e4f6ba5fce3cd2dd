// Parsing helpers of the test tools that read a case as text lines.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace toolinput {

// Prints "<tool>: line N: <what>: <line>" and yields the tools' input-error status.
inline int failLine(const char* tool, int lineNo, const std::string& line, const std::string& what) {
    fprintf(stderr, "%s: line %d: %s: %s\n", tool, lineNo, what.c_str(), line.c_str());
    return 2;
}

// A whole decimal number within 32 signed bits.
inline bool parseInt(const std::string& s, long& out) {
    char* end = nullptr;
    errno = 0;
    out = strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && errno == 0 && out >= -0x7fffffffL && out <= 0x7fffffffL;
}

// Phred+33 quality text into values; false at a character below '!'.
inline bool parsePhred33(const std::string& q, std::vector<uint8_t>& out) {
    out.clear();
    for (char c : q) {
        if (c < 33) return false;
        out.push_back(uint8_t(c - 33));
    }
    return true;
}

// The next line that holds a word and does not start with '#': its first
// word in kind, the rest in words; lineNo counts every line read. False at
// the end of the input.
inline bool nextWords(std::istream& input, int& lineNo, std::string& line, std::string& kind,
                      std::vector<std::string>& words) {
    while (std::getline(input, line)) {
        ++lineNo;
        std::istringstream in(line);
        if (!(in >> kind) || kind[0] == '#') continue;
        words.clear();
        for (std::string w; in >> w;) words.push_back(w);
        return true;
    }
    return false;
}

}  // namespace toolinput
