/*
 * Moves the counts of a run between memory and disk in three formats: a tab-separated alt table, a
 * text histogram file and a binary partial file. A sharded run saves its histograms and rows with
 * writePartialFile(); mergePartialFiles() reads them back in the same field order, sums the
 * histograms and streams the rows into an open alt table. loadAltTable() reads such a table and
 * groups its rows for the fit. Writer and reader share each layout without a version field, so a
 * change to one needs the matching change in the other.
 */
#include "algo/onco/orientation/OrientationFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "algo/onco/stats/BinaryValues.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"

namespace orientation {

namespace {

// Closes the stream when an exception unwinds, but drops the result of fclose; code that must know
// whether its data arrived goes through closeChecked().
typedef std::unique_ptr<FILE, int (*)(FILE*)> File;

// Parts are binary: read as they were written, not as text lines.
File openPart(const std::string& path) { return File(fopenInput(path.c_str()), fclose); }

// A staged output or the run's scratch file.
File createFile(const std::string& path) { return File(fopenRunFile(path.c_str()), fclose); }

// Reads errno, so it has to run right after the failed open, before another library call can
// change it.
[[noreturn]] void cannotOpen(const std::string& algo, const std::string& path) {
    throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
}

// Buffered data may leave the process only in fclose, so a full disk can first show up here.
void closeChecked(File& fp, const std::string& shownPath) {
    // The error flag must be read before fclose, which ends the life of the stream.
    const bool failed = ferror(fp.get()) != 0;
    // release() gives up ownership, so the deleter of File does not close the stream a second time
    // when the throw unwinds.
    if (fclose(fp.release()) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), shownPath.c_str(), strerror(errno)));
}

// Fields cut at tabs and blanks; runs of blanks count as one separator and an
// empty field (two tabs in a row) ends the line.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> out;
    size_t b = line.find_first_not_of(" \t\r\n");
    size_t e = line.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return out;
    // Trimming both ends keeps a trailing tab or '\r' out of the last field.
    const std::string text = line.substr(b, e - b + 1);
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find_first_of(" \t", at), text.size());
        // An empty field stops the scan: "A\t\tB" gives just "A", and so does "A \tB", since after
        // a blank only further blanks are skipped. "A  B" gives both fields.
        if (end == at) break;
        out.push_back(text.substr(at, end - at));
        if (end == text.size()) break;
        at = end + 1;
        if (text[end] == ' ')
            while (at < text.size() && text[at] == ' ') ++at;
    }
    return out;
}

// A count filling its field: "12x" or "-3" is a damaged row, not 12 or -3.
bool readCount(const std::string& s, int32_t* out) {
    return readWholeInt<int32_t>(s.c_str(), 0, INT32_MAX, out) == NumberText::Ok;
}

using binary_values::get;
using binary_values::put;

// Bins of every key in key order, maxDepth values each.
bool writeHistogramBlocks(FILE* out, const HistogramSet& set) {
    // Bins pass through a buffer of at most 65536 values, so a large maxDepth costs more writes,
    // not more memory. With maxDepth 100000 a key is written as 65536 and then 34464 values.
    std::vector<int32_t> block(size_t(std::min(set.maxDepth(), 65536)));
    for (size_t k = 0; k < set.keys().size(); ++k)
        for (size_t from = 0; from < size_t(set.maxDepth()); from += block.size()) {
            const size_t n = std::min(block.size(), size_t(set.maxDepth()) - from);
            for (size_t i = 0; i < n; ++i) block[i] = int32_t(set.count(k, from + i));
            if (fwrite(block.data(), sizeof(int32_t), n, out) != n) return false;
        }
    return true;
}

// The blocks carry no key names, so the set must already have the keys, key order and maxDepth of
// the writer. Values are added to what the set holds, and a false return can leave it partly
// filled.
bool readHistogramBlocks(FILE* in, HistogramSet& set) {
    std::vector<int32_t> block(size_t(std::min(set.maxDepth(), 65536)));
    for (size_t k = 0; k < set.keys().size(); ++k)
        for (size_t from = 0; from < size_t(set.maxDepth()); from += block.size()) {
            const size_t n = std::min(block.size(), size_t(set.maxDepth()) - from);
            if (fread(block.data(), sizeof(int32_t), n, in) != n) return false;
            for (size_t i = 0; i < n; ++i) {
                // The cast below would turn a negative value into a huge count: -1 would add
                // 4294967295.
                if (block[i] < 0) return false;
                set.add(k, from + i, uint32_t(block[i]));
            }
        }
    return true;
}

bool plainContext(const char* c) { return contextIndex(c) >= 0; }

}  // namespace

void writeAltTableHeader(FILE* out, const std::string& sample) {
    fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fprintf(out, "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n");
}

// r.depth is not used, so a caller may pass a row whose depth was not set, as mergePartialFiles()
// does.
void writeAltRow(FILE* out, const ContextSite& r) {
    fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%c\n", r.context, r.ref_count, r.alt_count, r.ref_f1r2, r.alt_f1r2,
            r.ref_count + r.alt_count, r.alt);
}

std::vector<ContextSite> readAltTable(const std::string& algo, const std::string& path, std::string* sample) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) cannotOpen(algo, path);
    std::vector<ContextSite> rows;
    std::string line;
    // Turns true at the first line that does not start with '#'. That line is taken as the column
    // header and dropped without a look at its text; after it, '#' has no special meaning.
    bool columns = false;
    for (std::string_view text; in->next(&text);) {
        line.assign(text);
        if (!columns && !line.empty() && line[0] == '#') {
            const size_t at = line.find("SAMPLE=");
            if (at == std::string::npos) continue;
            // 7 is the length of "SAMPLE="; the name runs to the end of the line, blanks included.
            const std::string name = line.substr(at + 7);
            if (sample->empty()) *sample = name;
            else if (name != *sample) throw InvalidArgument(algo + ": " + path + " has inconsistent sample name.");
            continue;
        }
        if (!columns) {
            columns = true;
            continue;
        }
        const std::vector<std::string> f = splitFields(line);
        // Lines with fewer than seven fields are passed over without an error, blank lines among
        // them. Fields after the seventh are ignored.
        if (f.size() <= 6) continue;
        ContextSite row;
        // The length test has to come first, because plainContext() looks at three letters.
        // f[6][0] exists since splitFields() returns no empty field.
        if (f[0].size() < 3 || !plainContext(f[0].c_str()) || baseCode(f[6][0]) > 3)
            throw InvalidArgument(algo + ": " + path + " has a malformed row: " + line);
        memcpy(row.context, f[0].data(), 3);
        // The depth is taken from its own column and not recomputed; the fit uses it as the number
        // of reads at the site.
        if (!readCount(f[1], &row.ref_count) || !readCount(f[2], &row.alt_count) ||
            !readCount(f[3], &row.ref_f1r2) || !readCount(f[4], &row.alt_f1r2) || !readCount(f[5], &row.depth))
            throw InvalidArgument(algo + ": " + path + " has a malformed row: " + line);
        row.alt = f[6][0];
        rows.push_back(row);
    }
    return rows;
}

AltRows loadAltTable(const std::string& algo, const std::string& path, std::string* sample) {
    AltRows out;
    // Indexing creates the entry, so a context without rows still appears, with an empty list.
    for (const std::string& c : canonicalContexts()) out[c];
    // Each row is a copy because canonicaliseAltRow() rewrites it. The map key must be taken after
    // that call, or a row of the other strand would be filed under a context the fit does not look
    // up.
    for (ContextSite row : readAltTable(algo, path, sample)) {
        canonicaliseAltRow(row);
        out[std::string(row.context, 3)].push_back(row);
    }
    return out;
}

// path is the file that is opened, while shownPath is the name put in messages; the two can differ
// when the output is staged.
void writeHistogramFile(const std::string& algo, const HistogramSet& set, const std::string& path,
                        const std::string& shownPath, const std::string& sample) {
    File fp = createFile(path);
    if (!fp) cannotOpen(algo, shownPath);
    FILE* out = fp.get();
    fprintf(out, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", sample.c_str());
    fprintf(out, "## HISTOGRAM    java.lang.Integer\n");
    fputs("depth", out);
    for (const std::string& k : set.keys()) fprintf(out, "\t%s", k.c_str());
    fputc('\n', out);
    // Depths count from 1 and bins from 0: the row of depth 1 shows bin 0, and the last row shows
    // bin maxDepth - 1.
    for (int32_t e = 1; e <= set.maxDepth(); ++e) {
        fprintf(out, "%d", e);
        for (size_t k = 0; k < set.keys().size(); ++k) fprintf(out, "\t%ld", long(set.count(k, size_t(e - 1))));
        fputc('\n', out);
    }
    closeChecked(fp, shownPath);
}

// Layout: max depth, name length, name bytes, reference blocks, alt blocks, then rows up to the
// end of the file. No row count is stored, so nothing may follow the rows.
void writePartialFile(const std::string& algo, const std::string& path, const std::string& shownPath,
                      const std::string& sample, const HistogramSet& ref, const HistogramSet& alt,
                      const std::vector<ContextSite>& rows) {
    File fp = createFile(path);
    if (!fp) cannotOpen(algo, shownPath);
    FILE* out = fp.get();
    // && runs the writes from left to right, which fixes their order in the file, and stops at the
    // first failure. An empty name is tested apart because fwrite with size 0 returns 0, which
    // would look like an error.
    bool ok = put(out, int32_t(ref.maxDepth())) && put(out, int32_t(sample.size())) &&
              (sample.empty() || fwrite(sample.data(), sample.size(), 1, out) == 1) &&
              writeHistogramBlocks(out, ref) && writeHistogramBlocks(out, alt);
    for (size_t i = 0; ok && i < rows.size(); ++i) {
        const ContextSite& r = rows[i];
        // A row is an 8-byte context length, 3 letters, five 4-byte counts and the alt letter: 8 +
        // 3 + 20 + 1 = 32 bytes.
        ok = put(out, int64_t(3)) && fwrite(r.context, 3, 1, out) == 1 && put(out, r.ref_count) &&
             put(out, r.alt_count) && put(out, r.ref_f1r2) && put(out, r.alt_f1r2) &&
             put(out, int32_t(r.ref_count + r.alt_count)) && put(out, r.alt);
    }
    if (!ok)
        throw RuntimeError(formatError(ERR_FMT("Failed to write file %s: %s\n"), shownPath.c_str(), strerror(errno)));
    closeChecked(fp, shownPath);
}

namespace {

// Longest sample name a partial file may hold.
constexpr int32_t kMaxSampleName = 65536;

[[noreturn]] void loadFailed(const std::string& path) {
    throw InvalidArgument(formatError(ERR_FMT("Failed to load file %s\n"), path.c_str()));
}

}  // namespace

// The first path sets the sample and depth that the others must match. With no paths, neither out
// nor altTable is touched. A throw leaves the rows written so far in altTable and the earlier sums
// in out.
void mergePartialFiles(const std::string& algo, const std::vector<std::string>& paths, FILE* altTable,
                       PartialMerge& out) {
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        File fp = openPart(path);
        if (!fp) throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s\n"), path.c_str()));
        FILE* in = fp.get();
        int32_t maxDepth = 0, length = 0;
        // A VCF, a BGZF file or any other text fails here: its first bytes
        // read as no plausible sample name length.
        if (!get(in, maxDepth) || !get(in, length) || length < 0 || length > kMaxSampleName)
            throw InvalidArgument(formatError(ERR_FMT("Failed to load file %s: it is not a partial file of %s\n"),
                                              path.c_str(), algo.c_str()));
        std::string name(size_t(length), '\0');
        // An empty name skips the read, since fread with size 0 returns 0 and would pass for a
        // failure.
        if (length && fread(&name[0], size_t(length), 1, in) != 1) loadFailed(path);
        if (maxDepth < 1) throw InvalidArgument(algo + ": " + path + " has max_depth " + std::to_string(maxDepth) +
                                                ", not a partial file of this algo");
        // The resets must come before the first addAll(), which adds by position and needs the
        // same keys on both sides.
        if (i == 0) {
            out.sample = name;
            out.maxDepth = maxDepth;
            out.ref.reset(allContexts(), maxDepth);
            out.alt.reset(altKeys(), maxDepth);
            writeAltTableHeader(altTable, name);
        } else if (maxDepth != out.maxDepth) {
            throw InvalidArgument(algo + ": " + path + " has max_depth " + std::to_string(maxDepth) + ", but " +
                                  paths[0] + " has " + std::to_string(out.maxDepth));
        } else if (name != out.sample) {
            throw InvalidArgument(algo + ": " + path + " is of sample " + name + ", but " + paths[0] +
                                  " is of sample " + out.sample);
        }
        // Each file is read into sets of its own, so a file cut short in its histograms adds
        // nothing to the sums.
        HistogramSet ref(allContexts(), maxDepth), alt(altKeys(), maxDepth);
        if (!readHistogramBlocks(in, ref) || !readHistogramBlocks(in, alt)) loadFailed(path);
        out.ref.addAll(ref);
        out.alt.addAll(alt);
        for (size_t row = 1;; ++row) {
            int64_t contextLength = 0;
            // Reading single bytes tells a proper end from a cut row: 0 bytes at the end of the
            // file finish the loop, while 1 to 7 bytes mean a truncated row.
            const size_t got = fread(&contextLength, 1, sizeof contextLength, in);
            if (got == 0 && feof(in)) break;
            const std::string where = algo + ": " + path + ": row " + std::to_string(row);
            if (got != sizeof contextLength) throw InvalidArgument(where + " is truncated");
            if (contextLength != 3)
                throw InvalidArgument(where + " has a context of length " + std::to_string(contextLength) +
                                      ", not 3");
            ContextSite r;
            int32_t depth = 0;
            if (fread(r.context, 3, 1, in) != 1 || !get(in, r.ref_count) || !get(in, r.alt_count) ||
                !get(in, r.ref_f1r2) || !get(in, r.alt_f1r2) || !get(in, depth) || !get(in, r.alt))
                throw InvalidArgument(where + " is truncated");
            // canonicaliseAltRow() later subtracts the F1R2 count from its total, so a part larger
            // than its total would turn negative there: 5 reads with 7 in F1R2 would give -2.
            if (r.ref_count < 0 || r.alt_count < 0 || r.ref_f1r2 < 0 || r.alt_f1r2 < 0 || r.ref_f1r2 > r.ref_count ||
                r.alt_f1r2 > r.alt_count)
                throw InvalidArgument(where + " has counts that do not fit together");
            if (!plainContext(r.context) || baseCode(r.alt) > 3)
                throw InvalidArgument(where + " has context " + std::string(r.context, 3) + " and alt " +
                                      std::string(1, r.alt) + ", not plain bases");
            // Rows go straight to the table and are not kept in memory. The depth read above is
            // dropped, as writeAltRow() computes it again from the two counts.
            writeAltRow(altTable, r);
        }
        if (ferror(in)) loadFailed(path);
        closeChecked(fp, path);
    }
}

}  // namespace orientation
