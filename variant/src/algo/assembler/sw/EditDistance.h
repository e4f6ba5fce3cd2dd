// Bounded edit distance by bit vectors: whether a pattern turns into a text
// (or into some substring of it) with at most a given number of single-base
// substitutions, insertions and deletions, 64 pattern rows per machine word
// (the recurrence of Myers, 1999, in the blocked form of Hyyrö).
#pragma once

#include <cstdint>
#include <vector>

namespace SMITHWATERMAN {

// The words of one search, reused from call to call.
struct EditScratch {
    std::vector<uint64_t> peq, pv, mv;
    std::vector<int64_t> score;
    std::vector<int16_t> slot;
};

// Whether at most `limit` edits turn pattern[0, m) into text[0, n)
// (global), or into some text[i, j) (otherwise: the text's ends are free).
// Bases compare as bytes.
bool editsWithin(const char* pattern, int m, const char* text, int n, bool global, int64_t limit,
                 EditScratch& scratch);

}  // namespace SMITHWATERMAN
