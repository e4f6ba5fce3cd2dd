/*
 * Moves the records of the SV stages to and from files: signatures, candidates and training rows
 * as text, coverage as raw binary. A text line is copied by nextLine, checked and stripped by
 * wholeLine and cut into columns by splitFields. For signatures and candidates a column parser
 * then answers 1, 0 or -1, which the reader turns into keeping the line, skipping it or throwing.
 * Printers and parsers agree on column order only by position, so each pair has to change
 * together. Read names go through the caller's ReadNameBuffer: signatures keep an id into it and
 * candidates keep views of its strings, so it must stay uncleared while either is in use.
 */
#include "algo/sv/LongReadSvFiles.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"

namespace {

typedef SvFilePtr FilePtr;

// The next line into held with its '\n' as the file ended it, n its length;
// false at the end.
bool nextLine(TextLineReader& in, std::string& held, ssize_t& n) {
    std::string_view text;
    if (!in.next(&text)) return false;
    // The callers cut the line up in place, so they need a writable, terminated copy and not the
    // reader's view. Each call overwrites held, which ends the life of column pointers taken from
    // the line before.
    held.assign(text);
    if (in.lineEnded()) held += '\n';
    n = ssize_t(held.size());
    return true;
}

// Every piece between separators, an empty last one included.
void splitFields(char* s, char sep, std::vector<char*>& out) {
    out.clear();
    // Length and last character are taken before the split, which cuts s up in place. The extra
    // piece is s + n, the terminating NUL, and so an empty string: "a,b," gives "a", "b" and "".
    // The pieces point into s and last no longer than it does.
    const size_t n = strlen(s);
    const bool trailing = n == 0 || s[n - 1] == sep;
    const char sepText[2] = {sep, '\0'};
    splitInPlace(s, sepText, out);
    if (trailing) out.push_back(s + n);
}

// Drops the line's newlines; false (after the message) for a line without one.
bool wholeLine(char* line, ssize_t& n, int lineNo) {
    // nextLine adds '\n' only where the file had a line end, so a missing one marks a last line
    // that was cut off. An empty line passes and leaves n at 0; the column counts checked later
    // turn it down.
    if (n <= 0 || line[n - 1] != '\n') {
        fprintf(stderr, "Incomplete line (without EOL) for line %d %s\n", lineNo, line);
        return false;
    }
    while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    return true;
}

// errno may be 0 by now, as ferror only tells that some earlier write went wrong; EIO then gives
// the message an error to name.
void writeFailed(const std::string& algo, const std::string& path) {
    throw RuntimeError(algo + ": " + "Failed to write to " + path + ": " + strerror(errno ? errno : EIO));
}

// A whole number of the field's type; false (after printing which value)
// for any other text, which must never be read as 0 or as its prefix.
template <class Int>
bool intField(const char* text, Int& out, int lineNo, const char* what) {
    // Counts wider than int64 are never written.
    const int64_t hi = std::numeric_limits<Int>::max() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                             : int64_t(std::numeric_limits<Int>::max());
    // The value is range-checked as an int64 before the cast, so 3000000000 is refused for an
    // int32_t field and not wrapped. An unsigned field has 0 as its lower bound and refuses -1. On
    // failure out keeps its old value.
    int64_t v = 0;
    if (readWholeInt64(text, int64_t(std::numeric_limits<Int>::min()), hi, &v) == NumberText::Ok) {
        out = Int(v);
        return true;
    }
    fprintf(stderr, "parse candidate %d failed due to %s %s\n", lineNo, what, text);
    return false;
}

bool doubleField(const char* text, double& out, int lineNo, const char* what) {
    if (readFiniteDouble(text, &out) == NumberText::Ok) return true;
    fprintf(stderr, "parse candidate %d failed due to %s %s\n", lineNo, what, text);
    return false;
}

}  // namespace

void closeWrittenFile(const std::string& algo, SvFilePtr& f, const std::string& path) {
    // The error flag has to be read before fclose, after which the stream is gone. It stays set
    // once a write fails, so callers may print many records unchecked and find out here. fclose
    // flushes what is still buffered, so a full disk may show only in its result. release() gives
    // up ownership first, so SvFileCloser can't close the stream a second time.
    const bool bad = ferror(f.get()) != 0;
    if (fclose(f.release()) != 0 || bad) writeFailed(algo, path);
}

int32_t ReadNameBuffer::intern(std::string_view name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    // The id is the name's index in names_, taken before the append: the first name gets 0, the
    // next new one 1.
    const int32_t id = int32_t(names_.size());
    names_.emplace_back(name);
    // The key must view the stored string and not the argument, which may point into a line buffer
    // that is soon overwritten. Appending to a deque leaves its elements where they are, so
    // earlier keys stay valid.
    ids_.emplace(std::string_view(names_.back()), id);
    return id;
}

void ReadNameBuffer::clear() {
    // The keys view the strings in names_, so the map is emptied first. Ids and name views handed
    // out earlier mean nothing after this, and new ids start at 0 again.
    ids_.clear();
    names_.clear();
}

// tid indexes the contig table unchecked, so it must come from the same table.
void printBreakend(FILE* f, const SvContigTable& contigs, const SvBreakend& b) {
    fprintf(f, "%s\t%d\t%c", contigs.name(b.tid), b.pos, b.strand ? '+' : '-');
}

// Writes the eight columns that parseBreakendPair reads back: contig, position and strand for each
// breakend, then len and the S or R mark. No newline is added, as both record printers append
// further columns.
void printBreakendPair(FILE* f, const SvContigTable& contigs, const SvBreakend* bnds, int32_t len, bool isSplit) {
    printBreakend(f, contigs, bnds[0]);
    fputc('\t', f);
    printBreakend(f, contigs, bnds[1]);
    fprintf(f, "\t%d\t%c", len, isSplit ? 'S' : 'R');
}

void printSignature(FILE* f, const SvContigTable& contigs, const SvEdgeSignature& s, const ReadNameBuffer& names) {
    printBreakendPair(f, contigs, s.bnds, s.len, s.is_split);
    fprintf(f, "\t%s\n", names.name(s.name_id).c_str());
}

// Writes 17 columns. The arrays hold both breakends' first values and then both second ones, while
// a column holds one breakend, hence the index order 0,2 and 1,3: bnd_pos {100, 500, 120, 530}
// prints as "100,120" and "500,530". %f keeps six decimals, so var may come back slightly rounded.
void printCandidate(FILE* f, const SvContigTable& contigs, const SVCandidate& c, bool newline) {
    printBreakendPair(f, contigs, c.bnds, c.len, c.is_split);
    fprintf(f, "\t%d\t%d,%d\t%d,%d\t%" PRIu64 "\t%" PRIu64 ",%" PRIu64 "\t%" PRIu64 ",%" PRIu64 "\t%f,%f,%f\t%d\t",
            c.support, c.bnd_pos[0], c.bnd_pos[2], c.bnd_pos[1], c.bnd_pos[3], c.mid_dp, c.bnd_dp[0], c.bnd_dp[2],
            c.bnd_dp[1], c.bnd_dp[3], c.var[0], c.var[1], c.var[2], c.filter);
    // The '.' keeps the column from being empty when there are no reads, and parseCandidateColumns
    // tests for exactly that text.
    if (c.reads.empty()) {
        fputc('.', f);
    } else {
        bool first = true;
        for (const auto& [nm, v] : c.reads) {
            // A string_view need not end in a NUL, so the name is printed by its length. The map's
            // order makes the output the same for equal sets of reads.
            fprintf(f, "%s%.*s,%d,%d,%d,%d", first ? "" : ";", int(nm.size()), nm.data(), v[0], v[1], v[2], v[3]);
            first = false;
        }
    }
    if (newline) fputc('\n', f);
}

int SVCandidate::svType(int* size, int maxSvSize) const {
    if (!is_split) return 5;
    *size = maxSvSize;
    // Only two breakends on one contig with opposite strands can be sized; for other pairs size
    // stays at maxSvSize.
    if (bnds[0].tid != bnds[1].tid || bnds[0].strand == bnds[1].strand) return 3;
    // span is the distance on the reference, and len is compared with it. Both breakends at 1000
    // with len 300 give span 0, so type 0 with size 300. The subtraction is done in 64 bits so
    // that it can't overflow.
    const int64_t span = int64_t(bnds[1].pos) - bnds[0].pos;
    if (len > span) {
        *size = int(len - span);
        return 0;
    }
    // Positions 1000 and 1500 with len 20 give span 500, so type 1 with size 480 if maxSvSize is
    // above 500. The limit is tested against span, not against the resulting size; from the limit
    // on, the pair is type 3 and size stays maxSvSize. When len equals span the size is 0.
    if (span < maxSvSize) {
        *size = int(span - len);
        return 1;
    }
    return 3;
}

bool SVCandidate::operator<(const SVCandidate& o) const {
    for (int i = 0; i < 2; ++i) {
        const SvBreakend &a = bnds[i], &b = o.bnds[i];
        if (a.tid != b.tid) return a.tid < b.tid;
        // Compared as unsigned, a negative position sorts after the non-negative ones: -1 becomes
        // 4294967295.
        if (a.pos != b.pos) return uint32_t(a.pos) < uint32_t(b.pos);
        if (a.strand != b.strand) return a.strand;
    }
    if (len != o.len) return len < o.len;
    // Support, depths, var, filter and reads take no part, so two candidates that differ only in
    // those count as equivalent in a sort or an ordered container.
    return !is_split && o.is_split;
}

int parseBreakendPair(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo, SvBreakend* bnds,
                      int32_t& len, bool& isSplit) {
    if (cols.size() < 8) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(cols.size()));
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        const auto it = contigs.index.find(cols[size_t(3 * i)]);
        // An unknown contig ends the parse at once, before its position or the later columns are
        // looked at. Such a line is therefore skipped even if a number further on is malformed.
        // bnds may be partly filled by then, so the output counts only when the answer is 1.
        if (it == contigs.index.end()) {
            fprintf(stderr, "Failed to parse tid%d %s for candidate %d\n", i, cols[size_t(3 * i)], lineNo);
            return 0;
        }
        bnds[i].tid = it->second;
        if (!intField(cols[size_t(3 * i + 1)], bnds[i].pos, lineNo, "position")) return -1;
        bnds[i].strand = strcmp(cols[size_t(3 * i + 2)], "+") == 0;
    }
    if (!intField(cols[6], len, lineNo, "length")) return -1;
    isSplit = strcmp(cols[7], "S") == 0;
    return 1;
}

int parseSignatureColumns(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo,
                          ReadNameBuffer& names, SvEdgeSignature& out) {
    if (cols.size() < 9) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(cols.size()));
        return -1;
    }
    const int rc = parseBreakendPair(cols, contigs, lineNo, out.bnds, out.len, out.is_split);
    // The name is interned only once the pair has parsed, so skipped and malformed lines leave no
    // names in the buffer.
    if (rc <= 0) return rc;
    out.name_id = names.intern(cols[8]);
    return 1;
}

void readSignatureFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                       ReadNameBuffer& names, std::vector<SvEdgeSignature>& out) {
    out.clear();
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(path);
    if (!f) throw InvalidArgument(algo + ": can't open signature align file " + path);
    std::string held;
    std::vector<char*> cols;
    ssize_t n;
    for (int lineNo = 0; nextLine(*f, held, n); ++lineNo) {
        char* const line = &held[0];
        // A line cut short or missing columns is a damaged file: going on
        // would cluster part of the signatures as if they were all.
        auto damaged = [&](const char* what) {
            // lineNo counts from 0 and the exception from 1, so the first line is 0 in the
            // messages on stderr and 1 here. The throw also ends the read, which is why the calls
            // below need no return.
            throw RuntimeError(algo + ": signature file " + path + " line " + std::to_string(lineNo + 1) + " " +
                               what);
        };
        if (!wholeLine(line, n, lineNo)) damaged("is cut short");
        splitFields(line, '\t', cols);
        if (cols.size() < 9) damaged("is malformed");
        SvEdgeSignature s;
        const int rc = parseSignatureColumns(cols, contigs, lineNo, names, s);
        if (rc < 0) damaged("is malformed");
        if (rc > 0) out.push_back(s);
    }
}

void writeCoverageFile(const std::string& algo, const std::string& path, uint32_t meanReadLength,
                       uint32_t parsedReads, const std::vector<std::vector<uint64_t>>& bins) {
    FilePtr f(fopenRunFile(path.c_str()));
    if (!f) throw InvalidArgument(algo + ": can't open coverage file " + path);
    // The layout is three uint32 values, then for each contig a uint32 bin count followed by that
    // many uint64 values, all in the machine's own byte order. Two contigs with 3 and 2 bins take
    // 12 + (4 + 24) + (4 + 16) = 60 bytes. A throw on the way still closes the file through
    // FilePtr.
    const uint32_t head[3] = {meanReadLength, parsedReads, uint32_t(bins.size())};
    if (fwrite(head, sizeof head, 1, f.get()) != 1) writeFailed(algo, path);
    for (const std::vector<uint64_t>& b : bins) {
        const uint32_t m = uint32_t(b.size());
        if (fwrite(&m, sizeof m, 1, f.get()) != 1) writeFailed(algo, path);
        if (m && fwrite(b.data(), sizeof(uint64_t), m, f.get()) != m) writeFailed(algo, path);
    }
    closeWrittenFile(algo, f, path);
}

void readCoverageFile(const std::string& algo, const std::string& path, const SvContigTable& contigs, int binSize,
                      SvCoverage& cov) {
    FilePtr f(fopenInput(path.c_str()));
    if (!f) throw InvalidArgument(algo + ": can't open coverage file " + path);
    auto bad = [&](const std::string& what) { throw RuntimeError(algo + ": coverage file " + path + " " + what); };
    uint32_t head[3];
    if (fread(head, sizeof head, 1, f.get()) != 1) bad("is cut short");
    // The contig count is compared before anything is sized from it. Bins are matched to contigs
    // by index alone, since the file holds no contig names.
    if (head[2] != contigs.contigs.size())
        bad("holds " + std::to_string(head[2]) + " contigs, the reference " + std::to_string(contigs.contigs.size()));
    cov.meanReadLength = head[0];
    cov.parsedReads = head[1];
    cov.bins.assign(head[2], {});
    for (uint32_t i = 0; i < head[2]; ++i) {
        uint32_t m = 0;
        if (fread(&m, sizeof m, 1, f.get()) != 1) bad("is cut short");
        // binSize must be the one the bins were made with and must not be 0. For a contig of 1000
        // bases and a binSize of 300, 1000 / 300 + 2 = 5 bins are expected. The check comes before
        // the resize, so a damaged count can't ask for a huge allocation.
        const size_t want = svCoverageBins(contigs.contigs[i].length, binSize);
        if (m != want)
            bad("holds " + std::to_string(m) + " bins for contig " + contigs.contigs[i].name + ", the reference " +
                std::to_string(want));
        cov.bins[i].resize(m);
        if (m && fread(cov.bins[i].data(), sizeof(uint64_t), m, f.get()) != m) bad("is cut short");
    }
    // Reading one byte more is what tells a complete file from one with trailing data. cov is
    // filled along the way, so after a throw it may hold part of the file.
    if (fgetc(f.get()) != EOF) bad("holds data after the last contig");
}

void writeCandidateFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                        const std::vector<SVCandidate>& candidates) {
    FilePtr f(fopenRunFile(path.c_str()));
    if (!f)
        throw RuntimeError(algo + ": " + "Failed to create candidate file " + path + ": " + strerror(errno));
    // The result of each print goes unchecked here; closeWrittenFile reports a failure from the
    // stream's error flag.
    for (const SVCandidate& c : candidates) printCandidate(f.get(), contigs, c);
    closeWrittenFile(algo, f, path);
}

int parseCandidateColumns(const std::vector<char*>& cols, const SvContigTable& contigs, int lineNo,
                          ReadNameBuffer& names, SVCandidate& out) {
    // Only a minimum is asked for: columns after the seventeenth are ignored.
    if (cols.size() <= 16) {
        fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(cols.size()));
        return -1;
    }
    const int rc = parseBreakendPair(cols, contigs, lineNo, out.bnds, out.len, out.is_split);
    if (rc <= 0) return rc;
    if (!intField(cols[8], out.support, lineNo, "support")) return -1;
    std::vector<char*> tok;
    for (int i = 0; i < 2; ++i) {
        // The tab split already ended each column with a NUL, so cutting one at its commas can't
        // reach into the next. The two values go to i and i + 2, the reverse of printCandidate:
        // "100,120" in column 9 sets bnd_pos[0] to 100 and bnd_pos[2] to 120.
        splitFields(cols[size_t(9 + i)], ',', tok);
        if (tok.size() != 2) {
            fprintf(stderr, "parse candidate %d failed due to bnd_pos_tokens %d length %d\n", lineNo, i,
                    int(tok.size()));
            return -1;
        }
        if (!intField(tok[0], out.bnd_pos[i], lineNo, "bnd_pos") ||
            !intField(tok[1], out.bnd_pos[i + 2], lineNo, "bnd_pos"))
            return -1;
    }
    if (!intField(cols[11], out.mid_dp, lineNo, "mid_dp")) return -1;
    for (int i = 0; i < 2; ++i) {
        splitFields(cols[size_t(12 + i)], ',', tok);
        if (tok.size() != 2) {
            fprintf(stderr, "parse candidate %d failed due to bnd_dp_tokens %d length %d\n", lineNo, i,
                    int(tok.size()));
            return -1;
        }
        if (!intField(tok[0], out.bnd_dp[i], lineNo, "bnd_dp") || !intField(tok[1], out.bnd_dp[i + 2], lineNo, "bnd_dp"))
            return -1;
    }
    splitFields(cols[14], ',', tok);
    if (tok.size() != 3) {
        fprintf(stderr, "parse candidate %d failed due to var_tokens length %d\n", lineNo, int(tok.size()));
        return -1;
    }
    for (int i = 0; i < 3; ++i)
        if (!doubleField(tok[size_t(i)], out.var[i], lineNo, "var")) return -1;
    if (!intField(cols[15], out.filter, lineNo, "filter")) return -1;
    // Support comes from its own column and is not compared with the number of reads listed here.
    out.reads.clear();
    if (strcmp(cols[16], ".") != 0) {
        std::vector<char*> entries, fields;
        splitFields(cols[16], ';', entries);
        for (char* e : entries) {
            splitFields(e, ',', fields);
            if (fields.size() != 5) {
                fprintf(stderr, "parse candidate %d failed due to rname_svlen_tokens length %d\n", lineNo,
                        int(fields.size()));
                return -1;
            }
            std::array<int32_t, 4> v{};
            for (size_t k = 0; k < 4; ++k)
                if (!intField(fields[k + 1], v[k], lineNo, "read value")) return -1;
            // A second entry for one read keeps the first, as the format says.
            out.reads.emplace(names.name(names.intern(fields[0])), v);
        }
    }
    return 1;
}

void readCandidateFile(const std::string& algo, const std::string& path, const SvContigTable& contigs,
                       ReadNameBuffer& names, std::vector<SVCandidate>& out) {
    out.clear();
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(path);
    if (!f) throw RuntimeError(algo + ": Failed to open candidate file " + path);
    std::string held;
    std::vector<char*> cols;
    ssize_t n;
    for (int lineNo = 0; nextLine(*f, held, n); ++lineNo) {
        char* const line = &held[0];
        int rc = wholeLine(line, n, lineNo) ? 1 : -1;
        // A new candidate for each line keeps values of a skipped line from carrying over into the
        // next.
        SVCandidate c;
        if (rc > 0) {
            splitFields(line, '\t', cols);
            rc = parseCandidateColumns(cols, contigs, lineNo, names, c);
        }
        if (rc == 0) continue;  // a contig the reference lacks
        if (rc < 0)
            throw RuntimeError(algo + ": candidate file " + path + " line " + std::to_string(lineNo + 1) +
                               " is malformed");
        out.push_back(std::move(c));
    }
}

// The order of these names is also the column order in writeTrainingRow and readTrainingData. The
// reader compares the header as a whole, so any change here makes it refuse tables written before.
const char* const kTrainingHeader =
    "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict";

void writeTrainingRow(FILE* f, const CandidateModel::CandidateData& r) {
    fprintf(f, "%d,%s,%d,%d,", r.flag, r.label.c_str(), r.type, r.len);
    fprintf(f, "%d,%d,", r.cnt, r.dp);
    fprintf(f, "%f,%f,%f,", r.var_pos0, r.var_pos1, r.var_svlen);
    fprintf(f, "%f,%f,%f,", r.var_pos0_r, r.var_pos1_r, r.var_svlen_r);
    fprintf(f, "%d\n", r.predict);
}

bool readTrainingData(const std::string& algo, const std::string& path,
                      std::deque<CandidateModel::CandidateData>& out) {
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(path);
    if (!f) throw InvalidArgument(algo + ": can't open signature align file " + path);
    std::string held;
    std::vector<char*> cols;
    ssize_t n;
    // out is not emptied first, so several tables can be gathered into one deque. A file with no
    // lines at all gives true and adds no rows.
    for (int lineNo = 0; nextLine(*f, held, n); ++lineNo) {
        char* const line = &held[0];
        if (!wholeLine(line, n, lineNo)) return false;
        if (lineNo == 0) {
            if (strcmp(line, kTrainingHeader) == 0) continue;
            fprintf(stderr, "Mismatched header\n");
            return false;
        }
        splitFields(line, ',', cols);
        // A short row is a cut or foreign table: training on the rest would
        // hide it.
        if (cols.size() < 13)
            throw RuntimeError(algo + ": training data file " + path + " line " + std::to_string(lineNo + 1) +
                               " has " + std::to_string(cols.size()) + " columns, where a row has 13");
        CandidateModel::CandidateData r;
        r.label = cols[1];
        // Column k of the header names the value refused.
        const auto refuse = [&](size_t k) {
            std::vector<std::string> names;
            splitString(kTrainingHeader, ",", names);
            throw RuntimeError(algo + ": training data file " + path + " line " + std::to_string(lineNo + 1) +
                               " holds " + names[k] + " \"" + cols[k] + "\", which is no number");
        };
        // A slot's index is its column number. The nullptr holds the place of column 1, the label,
        // which is text and was copied above; without it type and the fields after it would be
        // read one column too early.
        int32_t* const ints[] = {&r.flag, nullptr, &r.type, &r.len, &r.cnt, &r.dp};
        for (size_t k = 0; k < 6; ++k)
            if (ints[k] && readWholeInt<int32_t>(cols[k], INT32_MIN, INT32_MAX, ints[k]) != NumberText::Ok) refuse(k);
        double* const reals[] = {&r.var_pos0, &r.var_pos1, &r.var_svlen, &r.var_pos0_r, &r.var_pos1_r, &r.var_svlen_r};
        // The real values start at column 6, so k = 2 reads column 8, var_svlen, and a refusal
        // names that column.
        for (size_t k = 0; k < 6; ++k)
            if (readFiniteDouble(cols[6 + k], reals[k]) != NumberText::Ok) refuse(6 + k);
        if (readWholeInt<int32_t>(cols[12], INT32_MIN, INT32_MAX, &r.predict) != NumberText::Ok) refuse(12);
        out.push_back(std::move(r));
    }
    return true;
}
