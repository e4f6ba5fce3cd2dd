// The side files of the OrientationBias algo: the alt table (sites with two
// or more alt reads, read back for the fit), the depth-histogram files, and
// the binary partial file of a sharded run with its merging (host byte
// order, no padding).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/orientation/OrientationModel.h"

namespace orientation {

// The metadata and column lines that open an alt table.
void writeAltTableHeader(FILE* out, const std::string& sample);
// One alt-table row; its depth column is ref_count + alt_count.
void writeAltRow(FILE* out, const ContextSite& row);

// Reads an alt table's rows in file order. An empty *sample takes the
// table's; a different one is InvalidArgument "<algo>: <path> has
// inconsistent sample name."; a row whose context is not three plain bases
// or whose alt is not a plain base is InvalidArgument naming the file.
std::vector<ContextSite> readAltTable(const std::string& algo, const std::string& path, std::string* sample);
// The rows by canonical context, each canonicalised; every canonical
// context has an entry.
AltRows loadAltTable(const std::string& algo, const std::string& path, std::string* sample);

// One depth-histogram file: InvalidArgument "<algo>: cannot open file ..."
// or RuntimeError "Failed to close file %s: %s\n" (naming shownPath).
void writeHistogramFile(const std::string& algo, const HistogramSet& set, const std::string& path,
                        const std::string& shownPath, const std::string& sample);

// The partial file of a sharded run. RuntimeError "Failed to write file %s:
// %s\n" / "Failed to close file %s: %s\n" naming shownPath.
void writePartialFile(const std::string& algo, const std::string& path, const std::string& shownPath,
                      const std::string& sample, const HistogramSet& ref, const HistogramSet& alt,
                      const std::vector<ContextSite>& rows);

// What merging partial files builds: the sample and depth limit of the
// first file, the summed histograms and the rows, appended to altTable in
// the order of the files.
struct PartialMerge {
    std::string sample;
    int32_t maxDepth = 0;
    HistogramSet ref, alt;
};
// InvalidArgument for a file that cannot be opened ("Failed to open file
// %s\n"), is short ("Failed to load file %s\n"), or differs from the first
// in max_depth or sample, or holds a malformed row (naming the file).
void mergePartialFiles(const std::string& algo, const std::vector<std::string>& paths, FILE* altTable,
                       PartialMerge& out);

}  // namespace orientation
