// File identity by device and inode, so that "./x.bam", "x.bam", a hard link
// and a symbolic link to it all count as one file: the checks that keep an
// output from overwriting an input and an input from being read twice.
#pragma once

#include <string>
#include <vector>

struct OutputName;

// Both paths name existing files and they are the same file.
bool sameFile(const std::string& a, const std::string& b);

// The index files that may sit beside an input and that a reader opens with
// it (".bai", ".csi", ".crai", ".fai", ".gzi", ".tbi", ".idx" appended, and
// in the extension's place "x.bai" and "x.csi" for "x.bam", "x.crai" and
// "x.csi" for "x.cram", "v.vcf.tbi" and "v.vcf.csi" for "v.vcf.gz"), whether
// they exist or not.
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
// when two partial files of a merge are one file, under any name. The parts
// are then inputs of the run (addRunInput): no output replaces one.
void checkDistinctParts(const std::string& algo, const std::vector<std::string>& parts);

// The files this run reads, wherever they are named: the command line, an
// option table, a parameter file, a list file, a merge's parts, or any file
// a reader opens. One registry per process, safe from any thread; an output
// never replaces one of them (stageOutput refuses it, commitRunOutputs
// refuses the run). Forgotten when the run's outputs are committed or
// discarded.
// A file named as an input: it and the index files beside it, when they exist.
void addRunInput(const std::string& path);
// A file a reader opened, by its identity (the descriptor's fstat).
void addRunInputFile(const std::string& path, unsigned long long dev, unsigned long long ino);
// A file the run created (a scratch or part file, a staged output): a reader
// opening it later records no input.
void addRunMadeFile(unsigned long long dev, unsigned long long ino);
// Throws InvalidArgument as checkOutputsAreNotInputs does when output, or an
// index file a writer appends to its name, is one of the run's inputs.
void checkOutputIsNoRunInput(const std::string& output);
// The same for an output resolved once (base/OutputName.h): the file by the
// identity the value holds, the index files by the names a writer appends
// beside the name typed and, for a link, beside its file. Nothing for "-".
void checkOutputIsNoRunInput(const OutputName& output);
// The same for a file known by its identity (a stream), shown as shown.
void checkIdentityIsNoRunInput(const std::string& shown, unsigned long long dev, unsigned long long ino);
// Whether the file dev/ino is one the run made (addRunMadeFile).
bool isRunMadeFile(unsigned long long dev, unsigned long long ino);
void clearRunInputs();
