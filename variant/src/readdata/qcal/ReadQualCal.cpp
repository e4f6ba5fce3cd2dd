#include "readdata/qcal/ReadQualCal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/qcal/QualCalPlatform.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int kMaxFields = 8;

// Splits a writable line at sep in place; an empty last piece is dropped.
// Returns the field count (at most max + 1, so that too many is seen).
int splitFields(char* s, char sep, char** out, int max) {
    int n = 0;
    char* p = s;
    while (true) {
        if (n <= max) out[n] = p;
        ++n;
        char* q = strchr(p, sep);
        if (!q) break;
        *q = 0;
        p = q + 1;
    }
    // out holds pointers for the first max + 1 pieces only; beyond that p still points at the last
    // piece, so the second test uses p.
    if (n > 0 && n <= max + 1 && out[n - 1][0] == 0) --n;
    else if (n > max + 1 && *p == 0) --n;
    return n;
}

// A writable copy of a table line (lines never exceed the reader's buffer).
struct LineCopy {
    char text[kQCalLineBuffer + 1];
    explicit LineCopy(const char* line) {
        strncpy(text, line, kQCalLineBuffer);
        text[kQCalLineBuffer] = 0;
    }
};

// The result indexes the three-element arrays of Loaded and picks the table at index * 3 + event.
// The row parsers refuse the row on -1.
int eventOf(const char* s) {
    if (!strcmp(s, "M")) return 0;
    if (!strcmp(s, "I")) return 1;
    if (!strcmp(s, "D")) return 2;
    return -1;
}

// Strict numbers of the table rows: a text that is no number, nan, inf or a
// negative count must not load as 0 or wrap. Each prints what is wrong with
// where (the file and line) and returns false.
bool intField(const char* text, const char* column, const std::string& where, int64_t lo, int64_t hi,
              int64_t* out) {
    if (readWholeInt64(text, lo, hi, out) == NumberText::Ok) return true;
    // These two bounds mark a count column, which gets a message in words in place of the bare
    // 64-bit limits.
    if (lo == 0 && hi == INT64_MAX)
        fprintf(stderr, "Error: %s: %s \"%s\" is not a non-negative integer\n", where.c_str(), column, text);
    else
        fprintf(stderr, "Error: %s: %s \"%s\" is not an integer in [%lld, %lld]\n", where.c_str(), column, text,
                (long long)lo, (long long)hi);
    return false;
}

bool realField(const char* text, const char* column, const std::string& where, double* out) {
    if (readFiniteDouble(text, out) == NumberText::Ok) return true;
    fprintf(stderr, "Error: %s: %s \"%s\" is not a finite number\n", where.c_str(), column, text);
    return false;
}

// Errors are kept in fixed point: the value must fit.
bool errorsField(const char* text, const std::string& where, int64_t* out) {
    // The bound is tested before the conversion below, because converting a double that is too
    // large for int64_t is undefined behaviour.
    const double kMax = double(INT64_MAX / int64_t(kQCalErrorScale));
    double v = 0;
    if (readFiniteDouble(text, &v) != NumberText::Ok || v < 0 || v > kMax) {
        fprintf(stderr, "Error: %s: Errors \"%s\" is not a number in [0, %.0f]\n", where.c_str(), text, kMax);
        return false;
    }
    *out = int64_t(rint(v * kQCalErrorScale));
    return true;
}

// Checks the EmpiricalQuality column and takes Observations and Errors (the
// column after it) into d.
bool countColumns(char** f, int empirical, int observations, const std::string& where, QCalDataUnit& d) {
    // The empirical value only has to be a finite number and is then dropped: the row parsers
    // store -1 in its place and clearEPSVecOne computes it anew from the counts. On false, d may
    // be half filled, so callers must discard it.
    double empiricalValue = 0;
    int64_t n = 0;
    if (!realField(f[empirical], "EmpiricalQuality", where, &empiricalValue) ||
        !intField(f[observations], "Observations", where, 0, INT64_MAX, &n) ||
        !errorsField(f[observations + 1], where, &d.errors))
        return false;
    d.observations = n;
    return true;
}

bool tokenCount(int got, int want, const char* line) {
    if (got == want) return true;
    fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", want, line);
    return false;
}

// The key of a row of section j (Arguments .. RecalTable2) that its parser
// took, numbers as read, so "030" and "30" are one key.
std::string rowKey(int j, const char* line) {
    // The row parsers split copies of their own, so line still holds its tabs here and can be
    // split again.
    LineCopy c(line);
    char* f[kMaxFields + 1];
    const int n = splitFields(c.text, '\t', f, kMaxFields);
    // Leading fields that the key of each section uses, by j. A shorter row gives an empty key,
    // which loadTable does not check for repeats.
    const int need[] = {1, 1, 2, 3, 5};
    if (n < need[j]) return std::string();
    // The row's parser has read these whole already.
    const auto number = [](const char* text) {
        int64_t v = 0;
        readWholeInt64(text, INT64_MIN, INT64_MAX, &v);
        return std::to_string(v);
    };
    const std::string group = std::string("read group ") + f[0];
    switch (j) {
        case 0: return std::string("argument ") + f[0];
        case 1: return "quality score " + number(f[0]);
        case 2: return group + " and event " + f[1];
        case 3: return group + ", quality score " + number(f[1]) + " and event " + f[2];
        // Contexts stay text while cycles are normalized as numbers. A row starting "rg1", "30",
        // "-05", "Cycle", "M" gets the key "read group rg1, quality score 30, Cycle -5 and event
        // M".
        default:
            return group + ", quality score " + number(f[1]) + ", " + f[3] + " " +
                   (strcmp(f[3], "Cycle") == 0 ? number(f[2]) : std::string(f[2])) + " and event " + f[4];
    }
}

}  // namespace

// ------------------------------------------------------------ line reader

bool readTableLine(IOHandle& in, char* buf) {
    // A negative result is treated like the end of input. An empty line still has its line feed,
    // so it comes back as true with an empty buf, and a last line without a line feed is kept
    // whole.
    ssize_t n = in.read_until(buf, kQCalLineBuffer, '\n');
    if (n <= 0) return false;
    if (n >= kQCalLineBuffer) throw RuntimeError(lookupErrorFormat(ERR_FMT("Recal table line is too long\n")));
    if (buf[n - 1] == '\n') --n;
    buf[n] = 0;
    return true;
}

// ------------------------------------------------------------ quantization map

void QuantizationMap::resize(int n) {
    length = n;
    quantized.assign(size_t(n), 0);
    counts.assign(size_t(n), 0);
}

// Used by buildTables when the table's own quantization is switched off; it discards the loaded
// levels and counts, so each quality maps to itself.
void QuantizationMap::setIdentity(int n) {
    resize(n);
    for (int i = 0; i < n; ++i) quantized[size_t(i)] = uint8_t(i);
}

bool QuantizationMap::parseRow(const char* line, const std::string& where) {
    LineCopy c(line);
    char* f[kMaxFields + 1];
    if (!tokenCount(splitFields(c.text, '\t', f, kMaxFields), 3, line)) return false;
    int64_t q = 0, count = 0, level = 0;
    if (!intField(f[0], "QualityScore", where, INT32_MIN, INT32_MAX, &q) ||
        !intField(f[1], "Count", where, 0, INT64_MAX, &count) ||
        !intField(f[2], "QuantizedScore", where, 0, 255, &level))
        return false;
    // length was set from the section's row count before the rows are read. A score outside it is
    // reported and its row left out, but true is returned and the load goes on.
    if (q < 0 || q >= length) {
        fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %d in this line: %s\n", long(q), length,
                line);
        return true;
    }
    counts[size_t(q)] = uint64_t(count);
    quantized[size_t(q)] = uint8_t(level);
    return true;
}

// Works on the output of the current map, not on the raw quality, so the static levels come on top
// of the table's own quantization. Values 0 to 5 are kept when there is a single level, and an
// empty list changes nothing.
void QuantizationMap::applyStaticLevels(std::vector<int32_t>& levels, bool roundingDown) {
    if (levels.empty()) return;
    // The loop below treats neighbouring levels as the ends of an interval, so they must ascend.
    std::sort(levels.begin(), levels.end());
    if (levels.size() == 1) {
        for (auto& q : quantized)
            if (q > 5) q = uint8_t(levels[0]);
        return;
    }
    // Every byte value has an entry, so no quantized value reads past the map.
    int h[256];
    for (int i = 0; i <= 5; ++i) h[i] = i;
    int prev = 6;
    // Distances are measured between probabilities of a correct base, 1 - 10^(-q/10), and not
    // between the scores themselves. The first interval starts at score 6.
    double pPrev = 1.0 - pow(10.0, -0.6);
    for (int v : levels) {
        const double pv = 1.0 - pow(10.0, -v / 10.0);
        // Each score between two levels goes to the nearer one in probability, or to the lower one
        // when rounding down. Between levels 10 (0.9) and 20 (0.99), score 12 is 0.937 and goes to
        // 10, while 13 is 0.950 and goes to 20.
        for (int i = prev; i < v && i < 256; ++i) {
            const double pi = 1.0 - pow(10.0, -i / 10.0);
            h[i] = roundingDown ? prev : ((pv - pi) < (pi - pPrev) ? v : prev);
        }
        prev = v;
        pPrev = pv;
    }
    // Scores from the last level upward have no higher neighbour and take that level. The floor of
    // 6 keeps this fill off the entries for 0 to 5.
    for (int i = std::max(prev, 6); i < 256; ++i) h[i] = prev;
    for (auto& q : quantized) q = uint8_t(h[q]);
}

// ------------------------------------------------------------ object

ReadQualCal::ReadQualCal(const std::string& path, bool raw)
    : path_(path), raw_(raw), hmin_(INT32_MAX), hmax_(INT32_MIN) {}

ReadQualCal::~ReadQualCal() = default;

// Must come before the tables are built, as the levels are folded into the table bytes. An empty
// list still sets the flag, but applyStaticLevels then leaves the map as it is.
void ReadQualCal::setQuantLevels(const std::vector<int32_t>& levels) {
    levels_ = levels;
    levelsSet_ = true;
    if (levels.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

// With delayed set, the rows are loaded and indexed but no lookup table exists until delayed_init.
// delayed_ has to be stored before loadTable, which reads it at its end to decide whether to
// build.
void ReadQualCal::init(bool delayed) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::init");
    ProfileTimer timer(counter);
    delayed_ = delayed;
    if (!loadTable(path_, ":", raw_))
        throw InvalidArgument("Error: QualCal failed to load table file " + path_);
}

// Reads a header line holding the section count, then for each section a size line, a name line, a
// column title line, the rows and one closing line. Sections must come in the order of kNames,
// since later ones are checked against values from the Arguments section. A false return can leave
// rows of the earlier sections in loaded_.
bool ReadQualCal::loadTable(const std::string& path, const char* sep, bool raw) {
    // Each reader of the run (every thread's filter) reads the table again.
    if (isPipeInput(path)) {
        fprintf(stderr,
                lookupErrorFormat(ERR_FMT("Failed to read table file %s: it is a pipe, which is read only once, and "
                                          "the table is read more than once: give a file instead\n")),
                path.c_str());
        return false;
    }
    std::unique_ptr<IOHandle> in;
    try {
        // gzip content is read as the table it holds, whatever the name.
        in = openTextInput(path.c_str());
    } catch (const std::exception&) {
        in.reset();
    }
    if (!in) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to open file %s: %s\n")), path.c_str(), strerror(errno));
        return false;
    }
    static const char* const kNames[] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
    static const int kColumns[] = {2, 3, 6, 6, 8};
    // Only the first character of sep counts, and null or empty means a colon. It splits the
    // header lines; rows are split at tabs.
    const char s = sep && *sep ? *sep : ':';
    char line[kQCalLineBuffer + 1];
    char* f[kMaxFields + 1];
    long lineNo = 0;
    // Whatever refused the table, the file and the line it stopped at are
    // named last, as a row's own message may name neither.
    struct Refusal {
        // Both members are references, so the destructor sees the line number reached at the
        // moment of leaving. It runs on each return and also when readTableLine throws.
        const std::string& path;
        const long& lineNo;
        bool loaded = false;
        ~Refusal() {
            if (!loaded && lineNo > 0)
                fprintf(stderr, "Error: table file %s is refused at line %ld\n", path.c_str(), lineNo);
        }
    } refusal{path, lineNo};
    // Counted before it is read, so a line refused as too long is named.
    auto next = [&]() {
        ++lineNo;
        if (readTableLine(*in, line)) return true;
        // At the end of input no line was read, so the number goes back to the last line that was.
        --lineNo;
        return false;
    };
    auto where = [&]() { return "table file " + path + " line " + std::to_string(lineNo); };
    // A count in a section line: "rows" or, after Arguments, "rows;".
    auto headerCount = [&](char* text, const char* what, int64_t* out) {
        const size_t n = strlen(text);
        // "17;" is read as 17. A lone ";" is left as it stands, so that intField refuses it and
        // can show it.
        if (n > 1 && text[n - 1] == ';') text[n - 1] = 0;
        return intField(text, what, where(), INT32_MIN, INT32_MAX, out);
    };
    auto failRead = [&]() {
        fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
        return false;
    };
    if (!next()) return failRead();
    if (splitFields(line, s, f, kMaxFields) < 3) {
        fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    }
    int64_t sections = 0;
    if (!headerCount(f[2], "section count", &sections)) return false;
    for (long j = 0; j < sections; ++j) {
        if (!next()) return failRead();
        if (splitFields(line, s, f, kMaxFields) < 4) {
            fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        int64_t columns = 0, rows = 0;
        if (!headerCount(f[2], "column count", &columns) || !headerCount(f[3], "row count", &rows)) return false;
        if (!next()) return failRead();
        const int nf = splitFields(line, s, f, kMaxFields);
        if (nf < 3) {
            fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        // Copied because f points into line, which the next read overwrites.
        const std::string name = f[2];
        if (j >= 5) {
            fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
            return false;
        }
        if (name != kNames[j]) {
            fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", j, kNames[j], name.c_str());
            return false;
        }
        // The column title line is consumed but not looked at; the parsers rely on fixed column
        // positions.
        if (!next()) return failRead();
        if (columns != kColumns[j]) {
            fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n", kColumns[j],
                    long(columns), name.c_str());
            return false;
        }
        if (rows < 0) {
            fprintf(stderr, "Error: negative row count %ld in this table: %s\n", long(rows), name.c_str());
            return false;
        }
        if (j == 1) {
            // max_quality was set by the Arguments section just before. Each quality that value
            // can ask for, up to that maximum, must have an entry in the map.
            if (rows < args.max_quality + 1) {
                fprintf(stderr, "Error: the table Quantized has %ld rows, fewer than the %d qualities 0..%d\n",
                        long(rows), args.max_quality + 1, args.max_quality);
                return false;
            }
            if (rows > 256) {
                fprintf(stderr, "Error: the table Quantized has %ld rows, more than 256\n", long(rows));
                return false;
            }
            // Has to precede the rows, because parseRow rejects scores against this length.
            quant_.resize(int(rows));
        }
        // A row given again would replace the first unseen.
        RowKeys keys(name + " row");
        for (long r = 0; r < rows; ++r) {
            if (!next()) {
                fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
                return false;
            }
            const std::string at = where();
            bool ok = true;
            switch (j) {
                case 0: ok = args.parseRow(line, at); break;
                case 1: ok = quant_.parseRow(line, at); break;
                case 2: ok = parseRecalTable0Row(line, at); break;
                case 3: ok = parseRecalTable1Row(line, at); break;
                default: ok = parseRecalTable2Row(line, at); break;
            }
            if (!ok) return false;
            // Taken after the parser accepted the row, because rowKey reads the numbers without
            // checking them again. Rows that a parser skipped with a warning are checked for
            // repeats too.
            const std::string key = rowKey(int(j), line);
            const std::string repeat = key.empty() ? key : keys.repeat("table file " + path, size_t(lineNo), key);
            if (!repeat.empty()) {
                fprintf(stderr, "Error: %s\n", repeat.c_str());
                return false;
            }
        }
        if (j == 0) {
            // Later sections index by these sizes: refuse what would overrun.
            std::string bad = args.checkGeometry();
            if (!bad.empty()) {
                fprintf(stderr, "Error: table file %s has %s\n", path.c_str(), bad.c_str());
                return false;
            }
        }
        // One line is required after the rows of each section, the last one included; its content
        // is not examined.
        if (!next()) return failRead();
    }
    in->close();
    refusal.loaded = true;
    // In raw mode the rows stay in loaded_ for the caller, with no read group index and no lookup
    // tables.
    if (!raw) {
        int32_t i = 0;
        // Indexes follow the map's sorted names, not the order of rows in the file: read groups
        // "b" and "a" get 1 and 0.
        for (auto& e : loaded_) rgIndex_[e.first] = i++;
        if (!delayed_) buildTables();
    }
    return true;
}

// ------------------------------------------------------------ row parsers

bool ReadQualCal::parseRecalTable0Row(const char* line, const std::string& where) {
    LineCopy c(line);
    char* f[kMaxFields + 1];
    if (!tokenCount(splitFields(c.text, '\t', f, kMaxFields), 6, line)) return false;
    const int ev = eventOf(f[1]);
    if (ev < 0) {
        fprintf(stderr, "Error: invalid operation %s\n", f[1]);
        return false;
    }
    QCalDataUnit d;
    if (!realField(f[3], "EstimatedQReported", where, &d.reported) || !countColumns(f, 2, 4, where, d)) return false;
    // A negative value marks a quality not computed yet; clearEPSVecOne fills it in.
    d.empirical = -1.0;
    // The only place where a read group enters loaded_, so these rows must be read before those of
    // the next two sections, which are looked up here.
    Loaded& rows = loaded_[f[0]];
    rows.has[ev] = true;
    rows.group[ev] = d;
    return true;
}

// Quality index of a row, -1 (after the warning) when it is to be skipped.
static int rowQualityIndex(long q, int ev, int maxQuality, const char* line) {
    const long idx = ev == 0 ? q : q + 33;
    if (idx > std::min(maxQuality, 255) || idx < 0) {
        fprintf(stderr, "Warning: skip this large score %ld in this line: %s\n", q, line);
        return -1;
    }
    return int(idx);
}

// A fresh range is lo 255 and hi 0, meaning empty. The first index sets both ends: 30 gives
// 30..30, and a following 25 gives 25..30.
static void widen(ReadQualCal::DimensionIndex& r, int idx) {
    if (idx < r.lo) r.lo = uint8_t(idx);
    if (idx > r.hi) r.hi = uint8_t(idx);
}

// The shared start of the RecalTable1 and RecalTable2 parsers: fields,
// event and quality index, and the read group's rows with the quality range
// widened. False: abort the load; a null rows pointer: skip the row.
bool ReadQualCal::beginQualityRow(const char* line, char* text, char** f, int fields, int eventField,
                                  const std::string& where, int& ev, int& idx, Loaded*& rows) {
    // text is the caller's writable copy and f will point into it, while line stays whole for
    // messages. Callers must test rows before storing anything.
    rows = nullptr;
    if (!tokenCount(splitFields(text, '\t', f, kMaxFields), fields, line)) return false;
    ev = eventOf(f[eventField]);
    if (ev < 0) {
        fprintf(stderr, "Error: invalid operation %s\n", f[eventField]);
        return false;
    }
    int64_t q = 0;
    if (!intField(f[1], "QualityScore", where, INT32_MIN, INT32_MAX, &q)) return false;
    idx = rowQualityIndex(long(q), ev, args.max_quality, line);
    if (idx < 0) return true;
    // Rows of read groups without a RecalTable0 row cannot be applied.
    auto it = loaded_.find(f[0]);
    if (it == loaded_.end()) return true;
    rows = &it->second;
    // The range may come to hold qualities whose rows are later skipped, such as for a large
    // cycle. clearEPSVecOne leaves such a block at the read group's value.
    widen(rows->range[ev], idx);
    return true;
}

bool ReadQualCal::parseRecalTable1Row(const char* line, const std::string& where) {
    LineCopy c(line);
    char* f[kMaxFields + 1];
    int ev = 0, idx = 0;
    Loaded* rows = nullptr;
    if (!beginQualityRow(line, c.text, f, 6, 2, where, ev, idx, rows)) return false;
    QCalDataUnit d;
    // Checked before the test for a skipped row, so a malformed number aborts the load even in a
    // row that would not be stored.
    if (!countColumns(f, 3, 4, where, d)) return false;
    if (!rows) return true;
    d.reported = double(strtol(f[1], nullptr, 10));  // read whole by beginQualityRow
    d.empirical = -1.0;
    rows->quality[ev][idx] = d;
    return true;
}

bool ReadQualCal::parseRecalTable2Row(const char* line, const std::string& where) {
    LineCopy c(line);
    char* f[kMaxFields + 1];
    int ev = 0, idx = 0;
    Loaded* found = nullptr;
    if (!beginQualityRow(line, c.text, f, 8, 4, where, ev, idx, found)) return false;
    QCalDataUnit d;
    if (!countColumns(f, 5, 6, where, d)) return false;
    int64_t cycle = 0;
    if (!strcmp(f[3], "Cycle") && !intField(f[2], "CovariateValue", where, INT32_MIN, INT32_MAX, &cycle)) return false;
    if (!found) return true;
    Loaded& rows = *found;
    d.reported = double(strtol(f[1], nullptr, 10));  // read whole by beginQualityRow
    if (!strcmp(f[3], "Cycle")) {
        const long y = long(cycle);
        // A cycle beyond the maximum costs only its own row, whereas a wrong context below aborts
        // the whole load.
        if (y > args.maximum_cycle_value || y < -long(args.maximum_cycle_value)) {
            fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n", y, line);
            return true;
        }
        // The range spans all read groups and events, because one slot count serves every lookup
        // table.
        hmin_ = std::min(hmin_, int32_t(y));
        hmax_ = std::max(hmax_, int32_t(y));
        rows.cycle[ev][{idx, int(y)}] = d;
    } else if (!strcmp(f[3], "Context")) {
        const int k = ev == 0 ? args.mismatches_context_size : args.indels_context_size;
        if (int(strlen(f[2])) != k) {
            fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n", f[2], line);
            return false;
        }
        for (const char* p = f[2]; *p; ++p)
            if (kQCalBaseIndex[uint8_t(*p)] > 3 || *p == '*') {
                fprintf(stderr, "Error: context %s has a letter other than A, C, G, T in this line: %s\n", f[2], line);
                return false;
            }
        rows.context[ev][{idx, std::string(f[2])}] = d;
    } else {
        fprintf(stderr, "Error: unknown covariate %s in this line: %s\n", f[3], line);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ read groups

int32_t ReadQualCal::getReadGroupIndex(const std::string& name) const {
    auto it = rgIndex_.find(name);
    return it == rgIndex_.end() ? -1 : it->second;
}

// Without a platform this is a plain lookup. With one, it also records the cycle rule that
// recalibrateRead demands; a later call for the same read group replaces it. An unrecognized
// platform returns -1 and leaves the earlier binding as it was.
int32_t ReadQualCal::lookupReadGroup(const char* id, const char* platform) {
    if (!id) return -1;
    const int32_t idx = getReadGroupIndex(id);
    if (!platform) return idx;
    // Read groups may be bound before a delayed build. buildTables keeps the vector when its size
    // already matches, so those bindings survive.
    if (platforms_.size() != rgIndex_.size()) platforms_.assign(rgIndex_.size(), -1);
    if (idx < 0) return -1;
    const int32_t p = matchPlatform(platform);
    if (p < 0) return -1;
    platforms_[size_t(idx)] = p;
    return idx;
}

// The pool is kept as a plain pointer and not deleted here; null makes the build run on the
// calling thread. Once built, further calls only replace the pointer.
bool ReadQualCal::delayed_init(thread_coop* pool) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::delayed_init");
    ProfileTimer timer(counter);
    pool_ = pool;
    if (!raw_ && delayed_) {
        buildTables();
        delayed_ = false;
    }
    return true;
}

// ------------------------------------------------------------ lookup tables

int ReadQualCal::value(double x, int off) const {
    long r = std::lround(x);
    if (r < 1) r = 1;
    if (r > args.max_quality) r = args.max_quality;
    if (r >= quant_.length) r = quant_.length - 1;
    return off + quant_.quantized[size_t(r)];
}

// Needs the rows of a finished load. The quantization map must be final before any table is
// filled, because value reads it for every byte written.
void ReadQualCal::buildTables() {
    if (args.use_table_quantization == 0) quant_.setIdentity(args.max_quality + 1);
    if (levelsSet_) quant_.applyStaticLevels(levels_, roundingDown_);
    if (cycleTable_.empty()) AlignQualBase::buildCycleTable(args.maximum_cycle_value, cycleTable_);
    // One slot for each cycle from hmin_ to hmax_ plus a last one for cycles outside: -3..4 gives
    // 4 + 3 + 2 = 9. Without cycle rows a single slot remains. The 64-bit subtraction avoids
    // overflow at the extremes.
    cycleSlots_ = hmin_ <= hmax_ ? int(int64_t(hmax_) - hmin_ + 2) : 1;
    const size_t n = rgIndex_.size();
    if (platforms_.size() != n) platforms_.assign(n, -1);
    tables_.clear();
    // Sized in full before the tasks start. Each task writes only the three entries of its own
    // index and its own Loaded, so no lock is needed, but the vectors must not be resized
    // meanwhile.
    tables_.resize(n * 3);
    ranges_.assign(n * 3, DimensionIndex());
    std::vector<std::pair<const std::string*, Loaded*>> order(n);
    for (auto& e : loaded_) {
        auto it = rgIndex_.find(e.first);
        if (it != rgIndex_.end()) order[size_t(it->second)] = {&e.first, &e.second};
    }
    if (pool_) {
        std::vector<std::future<void>> tasks;
        tasks.reserve(n);
        for (size_t i = 0; i < n; ++i)
            tasks.push_back(coop_async(pool_, [this, &order, i] { clearEPSVecOne(*order[i].first, *order[i].second, int(i)); }));
        // The tasks hold a reference to order, so they must finish before it goes out of scope.
        coop_wait_all(pool_, tasks);
    } else {
        for (size_t i = 0; i < n; ++i) clearEPSVecOne(*order[i].first, *order[i].second, int(i));
    }
    // The detailed rows are now folded into the tables and are dropped to free memory; loaded()
    // keeps only the read group rows and ranges. Building again in full would need the table to be
    // loaded again.
    for (auto& e : loaded_) {
        Loaded& rows = e.second;
        for (int ev = 0; ev < 3; ++ev) {
            rows.quality[ev].clear();
            rows.context[ev].clear();
            rows.cycle[ev].clear();
        }
    }
}

// Fills from coarse to fine: the read group's quality goes everywhere, then each quality block,
// each context row and each cycle column overwrite their part. A cell without finer data thus
// keeps the next coarser estimate.
void ReadQualCal::clearEPSVecOne(const std::string& name, Loaded& rows, int index) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::clearEPSVecOne");
    ProfileTimer timer(counter);
    (void)name;
    const double cap = double(args.max_quality);
    const int L = cycleSlots_;
    for (int ev = 0; ev < 3; ++ev) {
        // The table pointer stays null, and recalibrateRead leaves this event's qualities alone.
        if (!rows.has[ev]) continue;
        const int off = ev == 0 ? 0 : 33;
        const int k = ev == 0 ? args.mismatches_context_size : args.indels_context_size;
        // Each base takes 2 bits, so a context of k bases has 4^k codes. The extra row C is never
        // written by a context row and serves bases without a context.
        const int C = 1 << (2 * k);
        const int R = C + 1;
        const DimensionIndex dr = rows.range[ev];
        const int span = dr.lo <= dr.hi ? dr.hi - dr.lo + 1 : 0;
        const size_t block = size_t(R) * size_t(L);
        // Cell 0 is the answer for qualities outside the range. The rest is ordered by quality,
        // context and cycle slot. With k = 2, L = 9 and 3 qualities, a block is 17 * 9 = 153 cells
        // and the table 460; the second quality, context 5, slot 2 is cell 1 + 153 + 45 + 2 = 201.
        const size_t cells = 1 + size_t(span) * block;
        if (cells > (size_t(1) << 32))
            throw RuntimeError("Error: the recalibration table " + path_ + " needs a lookup table of " +
                               std::to_string(cells) + " cells for read group " + name);
        std::unique_ptr<uint8_t[]> t(new uint8_t[cells]);
        ranges_[size_t(index) * 3 + size_t(ev)] = dr;

        QCalDataUnit& g = rows.group[ev];
        const double p0 = (args.global_prior > 0 && ev == 0) ? args.global_prior : g.reported;
        const double qrg = empiricalQuality(g.observations, cap, p0, g.errors);
        g.empirical = qrg;
        memset(t.get(), value(qrg, off), cells);
        if (span == 0) {
            tables_[size_t(index) * 3 + size_t(ev)] = std::move(t);
            continue;
        }
        // -1 marks a quality inside the range that has no row of its own; priorOf then falls back
        // to the read group's estimate.
        std::vector<double> qq(size_t(span), -1.0);
        for (auto& e : rows.quality[ev]) {
            const int q = e.first;
            const double v = empiricalQuality(e.second.observations, cap, qrg, e.second.errors);
            e.second.empirical = v;
            qq[size_t(q - dr.lo)] = v;
            memset(t.get() + 1 + size_t(q - dr.lo) * block, value(v, off), block);
        }
        // Context deltas of the current quality, by context row.
        std::vector<double> delta(size_t(R), 0.0);
        std::vector<uint8_t> hasDelta(size_t(R), 0);
        auto priorOf = [&](int q) { return qq[size_t(q - dr.lo)] >= 0 ? qq[size_t(q - dr.lo)] : qrg; };
        // Both maps are sorted by quality first, and every key lies within the range, so one
        // forward pass of each iterator serves the whole loop over q.
        auto ctxIt = rows.context[ev].begin();
        auto cycIt = rows.cycle[ev].begin();
        for (int q = dr.lo; q <= dr.hi; ++q) {
            // Without this reset, a context seen at the previous quality would lend its delta to
            // this one.
            std::fill(hasDelta.begin(), hasDelta.end(), 0);
            const double F = priorOf(q);
            uint8_t* qblock = t.get() + 1 + size_t(q - dr.lo) * block;
            for (; ctxIt != rows.context[ev].end() && ctxIt->first.first == q; ++ctxIt) {
                int c = 0;
                const std::string& text = ctxIt->first.second;
                // The first base takes the lowest 2 bits: base indexes 1 and 2 give 1 + 2 * 4 = 9.
                // recalibrateRead uses the output of contextCovariates as the row number, so both
                // must code contexts alike.
                for (size_t j = 0; j < text.size(); ++j) c |= int(kQCalBaseIndex[uint8_t(text[j])] & 3) << (2 * j);
                const double qc = empiricalQuality(ctxIt->second.observations, cap, F, ctxIt->second.errors);
                ctxIt->second.empirical = qc;
                delta[size_t(c)] = qc - F;
                hasDelta[size_t(c)] = 1;
                memset(qblock + size_t(c) * size_t(L), value(qc, off), size_t(L));
            }
            // Must follow the context loop, whose deltas it reads and whose cells it overwrites.
            for (; cycIt != rows.cycle[ev].end() && cycIt->first.first == q; ++cycIt) {
                const int y = cycIt->first.second;
                const int slot = (y >= hmin_ && y <= hmax_) ? y - hmin_ : L - 1;
                const double qy = empiricalQuality(cycIt->second.observations, cap, F, cycIt->second.errors);
                cycIt->second.empirical = qy;
                // Context and cycle shifts add up around the quality's estimate F. With F = 30, a
                // context estimate of 27 and a cycle estimate of 32, the cell holds 30 - 3 + 2 =
                // 29; a row without a context estimate gets 32.
                for (int r = 0; r < R; ++r)
                    qblock[size_t(r) * size_t(L) + size_t(slot)] =
                        uint8_t(hasDelta[size_t(r)] ? value(F + delta[size_t(r)] + (qy - F), off) : value(qy, off));
            }
        }
        tables_[size_t(index) * 3 + size_t(ev)] = std::move(t);
    }
}

// ------------------------------------------------------------ applying

bool ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd,
                                  const QualCalBinding& binding) const {
    // False tells the caller that the read was left untouched: it has no read group, no valid
    // index or no bound platform. A read with no bases or no quality array returns true with
    // nothing to do.
    if (!read.rg || binding.index < 0 || size_t(binding.index) >= platforms_.size()) return false;
    const int32_t platform = platforms_[size_t(binding.index)];
    if (platform < 0) return false;
    const int n = read.len;
    if (n <= 0 || !quals) return true;
    const bool reverse = read.flag & 0x10;
    // The second-read flag 0x80 counts only when the read is marked as paired, 0x1.
    const bool second = (read.flag & 0x1) && (read.flag & 0x80);
    const uint8_t* bases = read.getBases();
    // Per-thread scratch on the heap: long reads must not overflow a stack frame.
    thread_local std::vector<int32_t> cycM, cycId, slotM, slotId, context;
    cycM.resize(size_t(n));
    cycId.resize(size_t(n));
    slotM.resize(size_t(n));
    slotId.resize(size_t(n));
    context.resize(size_t(n));
    const int L = cycleSlots_;
    const int max = args.maximum_cycle_value;
    if (L > 1) {
        AlignQualBase::cycleCovariates(bases, n, platform, second, reverse, cycleTable_.data(), max, cycM.data(),
                                       cycId.data());
        // Covariates are cycles shifted up by max, with 2 * max + 1 meaning no cycle. With max =
        // 500 and hmin_ = -3, 497 is cycle -3 and slot 0, while 1001 goes to the last slot, which
        // holds the estimate without a cycle.
        const int32_t invalid = 2 * max + 1;
        auto slotOf = [&](int32_t v) {
            if (v == invalid) return L - 1;
            const int c = v - max;
            return (c >= hmin_ && c <= hmax_) ? c - hmin_ : L - 1;
        };
        for (int i = 0; i < n; ++i) {
            slotM[size_t(i)] = slotOf(cycM[size_t(i)]);
            slotId[size_t(i)] = slotOf(cycId[size_t(i)]);
        }
    } else {
        std::fill(slotM.begin(), slotM.end(), 0);
        std::fill(slotId.begin(), slotId.end(), 0);
    }
    // Low qualities are trimmed from both ends before contexts are taken. This must happen before
    // the event loop, which overwrites quals. With a tail limit of 2, the qualities 2 2 30 31 2
    // leave t0 = 2 and a span of 2; if all are low, the span is 0.
    int t0 = 0, t1 = n - 1;
    while (t0 < n && quals[t0] <= uint8_t(args.context_tail_quality)) ++t0;
    while (t1 >= t0 && quals[t1] <= uint8_t(args.context_tail_quality)) --t1;
    const int spanLen = t1 >= t0 ? t1 - t0 + 1 : 0;

    bool indelContexts = false;
    for (int ev = 0; ev < 3; ++ev) {
        uint8_t* arr = ev == 0 ? quals : reinterpret_cast<uint8_t*>(ev == 1 ? bi : bd);
        const uint8_t* table = tables_[size_t(binding.index) * 3 + size_t(ev)].get();
        if (!arr || !table) continue;
        const int k = ev == 0 ? args.mismatches_context_size : args.indels_context_size;
        const int C = 1 << (2 * k);
        if (ev == 0 || !indelContexts) {
            AlignQualBase::contextCovariates(n, k, context.data(), C, bases, t0, spanLen, reverse);
            if (ev > 0) indelContexts = true;
        }
        const DimensionIndex dr = ranges_[size_t(binding.index) * 3 + size_t(ev)];
        const size_t R = size_t(C) + 1;
        const int32_t* slots = ev == 0 ? slotM.data() : slotId.data();
        for (int i = 0; i < n; ++i) {
            const uint8_t v = arr[i];
            // Qualities under the minimum keep their value.
            if (int(v) < args.min_recal_quality) continue;
            // The index repeats the layout built by clearEPSVecOne; a change to one needs the same
            // change in the other. bi and bd bytes already include the offset of 33, as does the
            // range, so no shift is needed here.
            if (v >= dr.lo && v <= dr.hi)
                arr[i] = table[1 + size_t(v - dr.lo) * R * size_t(L) + size_t(context[size_t(i)]) * size_t(L) +
                               size_t(slots[i])];
            else
                arr[i] = table[0];
        }
    }
    return true;
}
