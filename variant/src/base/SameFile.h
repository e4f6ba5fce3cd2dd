// File identity by device and inode, so that "./x.bam", "x.bam", a hard link
// and a symbolic link to it all count as one file: the checks that keep an
// output from overwriting an input and an input from being read twice.
#pragma once

#include <string>
#include <vector>

// Both paths name existing files and they are the same file.
bool sameFile(const std::string& a, const std::string& b);

// The index files that may sit beside an input and that a reader opens with
// it (".bai", ".csi", ".crai", ".fai", ".gzi", ".tbi", ".idx" appended, and
// "x.bai" for "x.bam"), whether they exist or not.
std::vector<std::string> inputIndexPaths(const std::string& input);

// Throws InvalidArgument "Output %s is the input %s, refusing to overwrite
// it" when an output, or an index file a writer appends to its name, is one
// of the inputs or an index file beside one. Paths that do not exist (remote
// inputs, new outputs) never match.
void checkOutputsAreNotInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Throws InvalidArgument "The same %s file is given twice: %s and %s" (what
// names the kind, e.g. "input") when two of paths are one file, or the same
// name of a file that is not here (a URL).
void checkDistinctFiles(const std::vector<std::string>& paths, const char* what);

// Throws InvalidArgument "<algo>: partial file %s is given twice (also as %s)"
// when two partial files of a merge are one file, under any name.
void checkDistinctParts(const std::string& algo, const std::vector<std::string>& parts);
