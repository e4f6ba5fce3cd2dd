// Finishing the text outputs algos write (metrics tables, histograms, BED
// files): an earlier failed write (a full disk) is reported like a failed
// close, so a truncated table never passes as written.
#pragma once

#include <cstdio>
#include <string>

// Flushes and closes f (set to null); failure throws RuntimeError
// "<algo>: Failed to close file <path>: <reason>", without the "<algo>: "
// when algo is empty.
void closeTextOutput(FILE*& f, const std::string& algo, const std::string& path);

// Writes text to f, then closes it as above.
void writeTextOutput(FILE*& f, const std::string& text, const std::string& algo, const std::string& path);
