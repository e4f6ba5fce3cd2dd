/*
 * Defines the fixed order of a target's features and writes records as a text table. The name list
 * is the one source for buildFeatureMaps, whose index map has the form writeTargetTable expects
 * for its columns. The table is staged first, and failures are reported under the path the caller
 * gave.
 */
#include "algo/cnv/common/TargetRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

namespace cnv {

const std::vector<std::string>& featureNames() {
    static const std::vector<std::string> names{"DP", "GC", "MQ", "DP0", "ISIZE", "SC", "OB", "OB",
                                                "OB", "OB", "OB0", "OB0", "OB0", "OB0", "nonMQ0_ratio"};
    return names;
}

void buildFeatureMaps(std::map<std::string, int>& index, std::map<std::string, int>& count) {
    index.clear();
    count.clear();
    const std::vector<std::string>& names = featureNames();
    for (size_t i = 0; i < names.size(); ++i) {
        // emplace leaves an existing entry alone, so a repeated name keeps its first position: OB
        // maps to 6 with a count of 4, and OB0 to 10 with a count of 4.
        index.emplace(names[i], int(i));
        ++count[names[i]];
    }
}

namespace {

// A line's values, tab-separated; the last ends the line (a line without
// values ends after its last tab).
template <class T, class F>
void writeRow(FILE* fp, const std::vector<T>& values, F put) {
    for (size_t i = 0; i < values.size(); ++i) {
        put(values[i]);
        if (i + 1 < values.size()) fputc('\t', fp);
    }
    fputc('\n', fp);
}

}  // namespace

void writeTargetTable(const std::string& path, const std::vector<std::vector<TargetRecord>>& records,
                      const std::map<std::string, int>& columns) {
    std::vector<std::string> names(columns.size(), "NA");
    for (const auto& kv : columns) {
        if (kv.second < 0) continue;
        // Positions may lie beyond the number of names. The index map of buildFeatureMaps has 9
        // names but puts nonMQ0_ratio at 14, so the header grows to 15 columns, with NA at 7 to 9
        // and 11 to 13.
        if (size_t(kv.second) >= names.size()) names.resize(size_t(kv.second) + 1, "NA");
        names[size_t(kv.second)] = kv.first;
    }
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("Mirrowen: Failed to open file %s: %s\n"), path.c_str(),
                                       strerror(err ? err : errno)));
    fputs("contig\tstart\tend\t", fp);
    writeRow(fp, names, [fp](const std::string& n) { fputs(n.c_str(), fp); });
    for (const auto& list : records) {
        // Rows print as many values as the record has; nothing here compares that with the
        // header's column count.
        for (const TargetRecord& r : list) {
            fprintf(fp, "%s\t%u\t%u\t", r.contig.c_str(), r.start, r.end);
            writeRow(fp, r.features, [fp](double v) { fprintf(fp, "%g", v); });
        }
    }
    // A write error (a full disk) shows as a failed close.
    const bool bad = ferror(fp) != 0;
    // Kept because fclose may replace errno before the message is built.
    const int savedErrno = errno;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("Mirrowen: Failed to close file %s: %s\n"), path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
}

}  // namespace cnv
