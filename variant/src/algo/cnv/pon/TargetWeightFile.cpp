// The coverage file of copy-number calling: targets x samples read counts as
// tab-separated text, written by the CNV algo and read back with --coverage.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "readdata/io/TextLines.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/StringUtil.h"

namespace cnv {

// Matrices keep the returned pointer and the record keeps a pointer to the contig text, so neither
// may move. push_back on a deque leaves existing elements in place, and so does inserting into a
// set, which also lets targets of one contig share a single string.
const IntervalList::Target* TargetStore::add(const std::string& contig, Locus start, Locus end,
                                             const std::string& name) {
    IntervalList::Target t;
    t.contig = contigs_.insert(contig).first->c_str();
    t.start = start;
    t.end = end;
    t.name = name;
    targets_.push_back(std::move(t));
    return &targets_.back();
}

// Data goes to the staged name while errors name the path the caller asked for. Starts are written
// as stored, without adding 1, so such a file is read back with oneBasedStart false.
std::string TargetWeightMatrix::writeReadCounts(const std::string& path, const std::string& algo) const {
    // Stays 0 unless staging reports a reason of its own; the message then falls back on errno,
    // which covers a failed open.
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(err ? err : errno)));
    fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", fp);
    for (const std::string& s : sampleNames) fprintf(fp, "\t%s", s.c_str());
    fputc('\n', fp);
    for (int i = 0; i < nRows; ++i) {
        const Target* t = targets[size_t(i)];
        fprintf(fp, "%s\t%d\t%d\t%s\t", t->contig, int(t->start), int(t->end), t->name.c_str());
        const std::vector<double>& row = rows_[size_t(i)];
        // The row prefix already ends in a tab, so the first value goes without one; otherwise
        // every value would shift by a column.
        for (int j = 0; j < nCols; ++j) fprintf(fp, j ? "\t%g" : "%g", row[size_t(j)]);
        fputc('\n', fp);
    }
    // A write error (a full disk) shows as a failed close.
    const bool bad = ferror(fp) != 0;
    // fclose may overwrite errno, so the reason for an earlier write error is kept first. The test
    // below calls fclose before it looks at bad, so the file is closed in either case.
    const int savedErrno = errno;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), algo.c_str(), path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
    return staged;
}

namespace {

// Strips both ends; a line of white space alone gives an empty string. The carriage return of a
// CRLF line goes too, and so do tabs at the end, which removes empty last fields.
std::string trimmed(const std::string& line) {
    const char* ws = " \t\r\n\f\v";
    const size_t b = line.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return line.substr(b, line.find_last_not_of(ws) - b + 1);
}

// Does not return, so the parsers below can use their value right after the check.
[[noreturn]] void badField(const std::string& path, int lineNo, const std::string& field) {
    throw RuntimeError(formatError(ERR_FMT("Invalid number %s at line %d of target weights file %s"), field.c_str(),
                                   lineNo, path.c_str()));
}

Locus parseLocus(const std::string& path, int lineNo, const std::string& field) {
    // Decimal, read whole: a start "04750" is 4750, never octal.
    uint32_t v = 0;
    if (readWholeInt<uint32_t>(field.c_str(), 0, 0xFFFFFFFFu, &v) != NumberText::Ok) badField(path, lineNo, field);
    return Locus(v);
}

// With count false, -0.5 is accepted; with count true the same field is refused.
double parseValue(const std::string& path, int lineNo, const std::string& field, bool count) {
    const char* s = field.c_str();
    double v = 0;
    // Infinite counts have no total to normalise by; a read count is never
    // negative (a tangent-normalised value may be).
    if (readFiniteDouble(s, &v) != NumberText::Ok || (count && v < 0)) badField(path, lineNo, field);
    return v;
}

}  // namespace

// Reads line by line: the header sets the sample names and with them the number of values taken
// from each data line. Targets are added to store as they are read, so those of earlier lines stay
// there when a later line throws.
std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart,
                                                      TargetStore& store, bool counts) {
    // A file that cannot be opened is not one without rows, nor is a folder.
    const std::unique_ptr<TextLineReader> reader = TextLineReader::open(path);
    if (!reader)
        throw RuntimeError(formatError(ERR_FMT("Cannot open target weights file %s: %s"), path.c_str(),
                                       std::strerror(errno ? errno : ENOENT)));
    TextLineReader& in = *reader;
    std::vector<std::string> samples;
    std::vector<const IntervalList::Target*> targets;
    std::vector<std::vector<double>> rows;
    bool header = false;
    std::string line;
    std::string_view text;
    int lineNo = 0;
    while (in.next(&text)) {
        line.assign(text);
        // Counted before any line is skipped, so the number in an error message is the line's
        // place in the file, with comments and blank lines included.
        ++lineNo;
        // Every line the writer makes ends in a newline: a last line without
        // one is a file cut short, whose targets would silently go missing.
        if (!in.lineEnded() && !line.empty())
            throw RuntimeError(formatError(ERR_FMT("Line %d of target weights file %s is cut short"), lineNo,
                                           path.c_str()));
        // Tested before trimming: only a # in the very first column makes a comment line.
        if (!line.empty() && line[0] == '#') continue;
        line = trimmed(line);
        if (line.empty()) continue;
        const std::vector<std::string> fields = splitByChar(line, '\t');
        if (fields[0] == "contig") {
            if (fields.size() < 5) throw RuntimeError("Incomplete header in the input file.");
            samples.insert(samples.end(), fields.begin() + 4, fields.end());
            header = true;
            continue;
        }
        if (!header) throw RuntimeError("Ill-constructed input data file.");
        // Four fixed fields come before the values, so two samples need six fields. Fields beyond
        // that are ignored. An empty last value was trimmed away above and is caught here as a
        // missing field.
        if (fields.size() < samples.size() + 4)
            throw RuntimeError(formatError(ERR_FMT("Line %d of target weights file %s has %d fields, %d expected"),
                                           lineNo, path.c_str(), int(fields.size()), int(samples.size() + 4)));
        Locus start = parseLocus(path, lineNo, fields[1]);
        const Locus end = parseLocus(path, lineNo, fields[2]);
        if (oneBasedStart) start -= 1;
        std::vector<double> values(samples.size());
        // All numbers of the line are parsed before the target is added, so a bad field leaves no
        // record of its own line in store.
        for (size_t j = 0; j < samples.size(); ++j) values[j] = parseValue(path, lineNo, fields[4 + j], counts);
        targets.push_back(store.add(fields[0], start, end, fields[3]));
        // Pushed in step with targets, so index i means the same target in both lists.
        rows.push_back(std::move(values));
    }
    if (rows.empty()) throw RuntimeError("Incorrect input target weights file.");
    const int nRows = int(rows.size());
    // The number of samples is taken here, before the names are moved out below. The matrix starts
    // with stale medians, which are computed at the first request.
    auto m = std::make_unique<TargetWeightMatrix>(nRows, int(samples.size()), std::move(rows));
    m->sampleNames = std::move(samples);
    m->targets = std::move(targets);
    return m;
}

}  // namespace cnv
