/*
 * Gathers target intervals from interval strings and from BED, Picard, VCF or plain text files
 * into one list per contig. load opens a file, lets detectKind read up to the first telling line,
 * rewinds, and hands the stream to the loader of that kind; loads add up, and a failed one does
 * not take back what it had added. Contigs are known by an id that indexes contigs, targets and
 * contigOrigins alike, though the last two may be shorter than contigs. The remaining methods
 * reshape the targets in place (pad, sort, merge, split), or hand them out as maps and check them
 * against another contig table.
 */
#include "readdata/genome/IntervalList.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "readdata/io/IOHandle.h"
#include "base/TextUtil.h"
#include "readdata/genome/BcfFile.h"
#include "readdata/genome/VcfInfoEnd.h"

namespace {

// Keeps the first message of a failed load in the list, for callers that
// wrap the failure in a message of their own.
void noteError(IntervalList& list, const char* format, ...) __attribute__((format(printf, 2, 3)));
void noteError(IntervalList& list, const char* format, ...) {
    // Later messages often follow from the first, so the first one stays until load clears it.
    if (!list.firstError.empty()) return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    list.firstError = buf;
    while (!list.firstError.empty() && list.firstError.back() == '\n') list.firstError.pop_back();
}

// Prints a loader's message, keeping the first one in the list.
#define LIST_ERROR(list, fmt, ...)                    \
    do {                                              \
        REPORT_ERROR(fmt, ##__VA_ARGS__);             \
        noteError(list, fmt, ##__VA_ARGS__);          \
    } while (0)

bool byStartEnd(const IntervalList::Target& a, const IntervalList::Target& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Reads a stream line by line. Lines are read whole however long they are
// (a cut line would be parsed as two); the buffer is reused across lines.
class LineReader {
public:
    explicit LineReader(std::unique_ptr<IOHandle> h) : h_(std::move(h)) {}
    ~LineReader() {
        // buf is released with free, so it must come from malloc and its kin, as the memory
        // getline grows does.
        free(buf);
        h_->close();
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line into buf (newline included, NUL-terminated): its length,
    // 0 at the end, -1 on a read error.
    int line() {
        // getline may move buf when it grows it, so pointers into an earlier line, such as split
        // fields, are dead after this call.
        ssize_t n = IOHandle::getline(h_.get(), &buf, &cap_, '\n', IOHandle::kTextLineLimit);
        if (n == IOHandle::kLineTooLong) {
            error_ = "a line longer than " + std::to_string(IOHandle::kTextLineLimit - 1) + " bytes";
            return -1;
        }
        if (n < 0) {
            // The handle's own message is preferred, then errno, and EIO when neither says
            // anything.
            const char* why = h_->error() ? h_->strerror() : nullptr;
            error_ = why ? why : strerror(errno ? errno : EIO);
            return -1;
        }
        if (n == 0) return 0;
        ++line_;
        // The parsers work on C strings and would see just the part before the NUL, so a length
        // that disagrees with strlen refuses the line.
        if (strlen(buf) != size_t(n)) {
            --line_;  // the line was not read: the reports count it as the next
            error_ = "a NUL byte: binary data, not a text line";
            return -1;
        }
        // The clamp keeps a huge length from turning negative, which callers would take for a read
        // error.
        return n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n);
    }

    bool rewind() {
        // The count starts over so that the loader's messages and target origins name the same
        // lines as an editor does.
        line_ = 0;
        return h_->seek(0, 0) == 0;
    }

    // Number of the last line read (1-based).
    int lineNo() const { return line_; }
    const char* errorText() const { return error_.c_str(); }

    char* buf = nullptr;

private:
    std::unique_ptr<IOHandle> h_;
    size_t cap_ = 0;
    int line_ = 0;
    std::string error_;
};

// Returns a pointer into s and cuts the tail in place. Tabs are trimmed too, so empty columns at
// either end of a line vanish before the splitters count fields.
char* trim(char* s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
    size_t n = strlen(s);
    while (n > 0 && strchr(" \t\n\r\v\f", s[n - 1])) s[--n] = 0;
    return s;
}

// Cut at every tab after trimming; empty fields remain (at least one field).
void splitTabFields(char* line, std::vector<char*>& out) {
    out.clear();
    char* p = trim(line);
    out.push_back(p);
    // The step past the NUL written at a tab comes before the loop's test, so cutting a field does
    // not end the loop. "a", two tabs and "b" give "a", "" and "b".
    for (; *p; ++p) {
        if (*p == '\t') {
            *p = 0;
            out.push_back(p + 1);
        }
    }
}

// Cut at a tab or a run of spaces after trimming; a field that would begin
// with a separator ends the splitting. A blank line gives no field.
void splitBlankFields(char* line, std::vector<char*>& out) {
    out.clear();
    char* p = trim(line);
    if (*p == 0) return;
    out.push_back(p);
    // Two spaces between fields are one separator, but a tab after a tab, or after spaces, stops
    // the splitting: "chr1", two tabs and "100" give the one field "chr1". Callers see this as a
    // missing column.
    while (*p) {
        if (*p == '\t') {
            *p++ = 0;
            if (*p == '\t' || *p == ' ' || *p == 0) return;
            out.push_back(p);
        } else if (*p == ' ') {
            *p++ = 0;
            while (*p == ' ') ++p;
            if (*p == '\t' || *p == 0) return;
            out.push_back(p);
        } else {
            ++p;
        }
    }
}

// A line of three or more tab-separated columns whose second or third holds
// a number after blanks ("chr1\t 1000\t2500"): a BED line the splitter stops
// at. The BED reader refuses it; read as an interval string it would be the
// whole contig.
bool blankLedBedLine(const char* b) {
    const char* tab1 = strchr(b, '\t');
    const char* tab2 = tab1 ? strchr(tab1 + 1, '\t') : nullptr;
    if (!tab2) return false;
    // This looks at the raw columns because the splitter has already given up on such a line and
    // returned too few fields.
    auto numberAfterBlanks = [](const char* p) {
        while (*p == ' ') ++p;
        return *p >= '0' && *p <= '9';
    };
    return numberAfterBlanks(tab1 + 1) || numberAfterBlanks(tab2 + 1);
}

// Returns the kind, 0 when the file ends before a telling line, or -1 after a message. Lines
// opening with '#' or '@' are passed over unless they settle the kind, and sawSq remembers an @SQ
// line for the hint load prints when the BED loader then fails.
int detectKind(IntervalList& list, LineReader& in, bool& sawSq) {
    std::vector<char*> fields;
    for (;;) {
        int n = in.line();
        if (n < 0) {
            const std::string path = list.files.empty() ? "" : list.files.back();
            // The text door decompresses it: BCF's magic heads the first line.
            if (in.lineNo() == 0 && in.buf && isBcfStart(in.buf, std::strlen(in.buf), path.c_str())) {
                LIST_ERROR(list, "Failed to read interval file %s: %s\n", path.c_str(), bcfAdvice(path).c_str());
                return -1;
            }
            LIST_ERROR(list, "Failed to read header at line %d of %s: %s\n", in.lineNo() + 1, path.c_str(),
                       in.errorText());
            return -1;
        }
        if (n == 0) return 0;
        const char* b = in.buf;
        const std::string path = list.files.empty() ? "" : list.files.back();
        // The same test for a first line that was read without error, having no NUL byte in it.
        if (in.lineNo() == 1 && isBcfStart(b, size_t(n), path.c_str())) {
            LIST_ERROR(list, "Failed to read interval file %s: %s\n", path.c_str(), bcfAdvice(path).c_str());
            return -1;
        }
        // Invisible in most editors, it would become part of the first
        // contig name.
        if (in.lineNo() == 1 && startsWithByteOrderMark(b, size_t(n))) {
            LIST_ERROR(list, "%s\n", byteOrderMarkMessage(list.files.empty() ? "" : list.files.back()).c_str());
            return -1;
        }
        if (b[0] == '#') {
            if (strncmp(b, "##fileformat=VCF", 16) == 0) return IntervalList::KIND_VCF;
            continue;
        }
        if (b[0] == '@') {
            if (strncmp(b, "@HD\t", 4) == 0) return IntervalList::KIND_PICARD;
            if (strncmp(b, "@SQ\t", 4) == 0) sawSq = true;
            continue;
        }
        if (strncmp(b, "browser", 7) == 0 || strncmp(b, "track", 5) == 0) return IntervalList::KIND_BED;
        // The splitter writes NULs into its text, so it gets a copy; blankLedBedLine still needs
        // the line whole.
        std::string tmp(b);
        splitBlankFields(&tmp[0], fields);
        // Three fields make a BED line. One or two make a plain list, so "chr1 100" goes to
        // loadPlain, which refuses it as a BED line without an end. A blank line decides nothing
        // and the loop reads on.
        if (fields.size() > 2 || blankLedBedLine(b)) return IntervalList::KIND_BED;
        if (!fields.empty()) return IntervalList::KIND_PLAIN;
    }
}

// Why a field is not a position (a whole decimal number of 32 bits).
const char* positionProblem(const char* s) {
    if (*s == '-') return "a position cannot be negative";
    const char* p = s;
    while (*p >= '0' && *p <= '9') ++p;
    // Called after parseU32Exact has failed, so a field of digits alone can have failed for its
    // size only: "5000000000" lands here, while "12x" and an empty field fall through.
    if (*p == 0 && p != s) return "the position is past 4294967295";
    return "not a whole decimal number";
}

// A whole field of decimal digits within 32 bits: no sign, no blanks, no
// base prefix and nothing after the number.
bool parseU32Exact(const char* s, uint32_t* out) {
    // Digits only: no sign, no blank before them.
    if (*s < '0' || *s > '9') return false;
    return readWholeInt<uint32_t>(s, 0, UINT32_MAX, out) == NumberText::Ok;
}

}  // namespace

int IntervalList::addContig(const std::string& name, uint32_t length) {
    auto it = contigIndex.find(name);
    // A known name keeps its id and its length; the length given here is then ignored.
    // addHeaderContig is the place that fills in or compares lengths.
    if (it != contigIndex.end()) return it->second;
    int id = int(contigs.size());
    it = contigIndex.emplace(name, id).first;
    Contig c;
    // The name points at the key in contigIndex, so an entry must not be erased while contigs or
    // targets are in use.
    c.name = it->first.c_str();
    c.length = length;
    contigs.push_back(c);
    return id;
}

void IntervalList::noteOrigin(int contig, const std::string& where) {
    if (contigOrigins.size() <= size_t(contig)) contigOrigins.resize(contig + 1);
    // The first origin stays, so a contig is reported by the place that named it first.
    if (contigOrigins[contig].empty()) contigOrigins[contig] = where;
}

std::string IntervalList::missingContigs(const std::vector<Contig>& given) const {
    std::vector<char> seen(contigs.size(), 0);
    for (const Contig& c : given) {
        auto it = contigIndex.find(c.name);
        if (it != contigIndex.end()) seen[it->second] = 1;
    }
    std::string out;
    for (size_t i = 0; i < contigs.size(); ++i) {
        // A contig that a header merely lists has no targets and is not reported. The bounds tests
        // matter because targets and contigOrigins grow on demand and may end before contigs does.
        if (seen[i] || i >= targets.size() || targets[i].empty()) continue;
        if (!out.empty()) out += ", ";
        out += contigs[i].name;
        if (i < contigOrigins.size() && !contigOrigins[i].empty()) out += " (" + contigOrigins[i] + ")";
    }
    return out;
}

void IntervalList::addTarget(int contig, Locus start, Locus end, const std::string& name,
                             uint8_t negative, int line) {
    // contig must be an id from addContig. The list grows up to it, leaving empty lists for ids
    // between.
    if (targets.size() <= size_t(contig)) targets.resize(contig + 1);
    Target t;
    t.contig = contigs[contig].name;
    t.start = start;
    t.end = end;
    t.negative = negative;
    t.name = name;
    // The file is recorded as the last one pushed to files, so load must push its path before any
    // target is added. Without a positive line both members keep their defaults.
    if (line > 0 && !files.empty()) {
        t.line = line;
        t.file = int(files.size()) - 1;
    }
    targets[contig].push_back(std::move(t));
}

std::string IntervalList::originOf(const Target& t) const {
    // A target that came from no file line has no origin to show and gives an empty string.
    if (t.line <= 0 || t.file < 0 || size_t(t.file) >= files.size()) return std::string();
    return "line " + std::to_string(t.line) + " of " + files[size_t(t.file)];
}

bool IntervalList::addIntervals(const char* text, const IntervalNames* names) {
    // Parsing cuts its text, so it works on a copy. Names survive the copy because addContig
    // stores them in contigIndex before it goes away. A null text counts as empty and is refused
    // below.
    std::string copy(text ? text : "");
    char* piece = &copy[0];
    // A string of no interval at all would restrict nothing, silently.
    if (copy.find_first_not_of(',') == std::string::npos) {
        LIST_ERROR(*this, "Empty interval string \"%s\"\n", copy.c_str());
        return false;
    }
    while (piece) {
        std::string why = commaNameProblem(piece, names);
        if (!why.empty()) {
            LIST_ERROR(*this, "Failed to parse interval string %s: %s\n", piece, why.c_str());
            return false;
        }
        char* comma = endOfIntervalPiece(piece);
        if (comma) *comma = 0;
        Interval iv;
        if (!iv.parse(piece, names, &why)) {
            LIST_ERROR(*this, "Failed to parse interval string %s: %s\n", piece, why.c_str());
            return false;
        }
        // An empty piece between two commas is skipped; a string of nothing but commas was refused
        // above.
        if (iv.contig[0] != 0) {
            const int c = addContig(iv.contig);
            if (size_t(c) >= contigOrigins.size() || contigOrigins[c].empty()) {
                // parse has cut the piece after its name; the caller's text has it whole
                const char* given = text + (piece - &copy[0]);
                // Offsets in the copy and in the caller's text agree, so for the second piece of
                // "chr1,chr2:5-10" the origin reads "interval string chr2:5-10" although the copy
                // is cut after "chr2".
                noteOrigin(c, "interval string " +
                                  std::string(given, comma ? size_t(comma - piece) : strlen(given)));
            }
            addTarget(c, iv.start, iv.end);
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return true;
}

// Empty targets are counted as well; load relies on that when it compares the count with the
// number of empty ones.
size_t IntervalList::size() const {
    size_t n = 0;
    for (const auto& v : targets) n += v.size();
    return n;
}

// A positive n widens each target on both sides and a negative one narrows it. Widened neighbours
// may come to overlap, which is left to sortAndMerge or splitOverlaps.
void IntervalList::pad(int n) {
    if (n == 0) return;
    for (auto& v : targets) {
        for (Target& t : v) {
            // An empty target selects nothing, and widening it would make it select bases.
            if (t.start >= t.end) continue;
            if (n > 0) {
                Locus d = Locus(n);
                t.start = t.start < d ? 0 : t.start - d;
                uint64_t e = uint64_t(t.end) + d;
                t.end = e > LOCUS_MAX ? LOCUS_MAX : Locus(e);  // no wrap past the top
            } else {
                // Negating in 64 bits keeps the smallest int from overflowing.
                Locus d = Locus(-int64_t(n));
                t.start += d;
                // Narrowing may carry the start past the end: [100, 150) with -30 becomes [130,
                // 120). It counts as empty from then on and sortAndMerge drops it.
                t.end = t.end < d ? 0 : t.end - d;
            }
        }
    }
}

void IntervalList::splitOverlaps() {
    for (auto& v : targets) {
        // Just neighbours are compared, so the targets of a contig have to be in order of start
        // beforehand.
        for (size_t i = 0; i + 1 < v.size(); ++i) {
            Target& t = v[i];
            Target& u = v[i + 1];
            if (t.end > u.start) {
                // The shared stretch is halved: [0, 100) and [80, 200) meet at (100 + 80 + 1) / 2
                // = 90, giving [0, 90) and [90, 200). The 64-bit sum cannot wrap, and the added 1
                // rounds an odd sum up.
                Locus mid = Locus((uint64_t(t.end) + u.start + 1) / 2);
                t.end = mid;
                u.start = mid;
            }
        }
    }
}

void IntervalList::sortAndMerge() {
    for (auto& v : targets) {
        std::sort(v.begin(), v.end(), byStartEnd);
        size_t n = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            Target& u = v[i];
            if (u.start >= u.end) continue;
            // Touching targets are joined too. "a" on [0, 10) and "b" on [10, 20) become "a|b" on
            // [0, 20); strand, line and file stay those of the first.
            if (n > 0 && u.start <= v[n - 1].end) {
                Target& o = v[n - 1];
                o.end = std::max(o.end, u.end);
                if (!u.name.empty()) o.name = o.name.empty() ? u.name : o.name + "|" + u.name;
            } else {
                // The test avoids moving a target onto itself, which could lose its name.
                if (n != i) v[n] = std::move(u);
                ++n;
            }
        }
        v.resize(n);
    }
}

void IntervalList::splitLargeTargets(size_t size) {
    if (size == 0) return;
    for (auto& v : targets) {
        std::vector<Target> out;
        out.reserve(v.size());
        for (const Target& t : v) {
            // An empty or inverted target gets length 0 rather than a wrapped difference, and so
            // is copied unchanged below.
            uint64_t len = t.end > t.start ? t.end - t.start : 0;
            if (len < 2 * uint64_t(size)) {
                out.push_back(t);
                continue;
            }
            // Pieces are evened out instead of leaving a short rest. With size 100 a target of 250
            // bases gives 250 / 100 = 2 pieces with a step of 125; one of 299 gives a step of 149,
            // so 149 and then 150 bases.
            uint64_t pieces = len / size, step = len / pieces;
            int idx = 0;
            for (uint64_t r = t.start; r < t.end; ++idx) {
                // Each piece starts as a full copy, so it keeps the strand, line and file of the
                // target it came from.
                Target p = t;
                p.start = Locus(r);
                // Once less than twice the size remains, the piece takes it whole, with the bases
                // the division left over.
                if (uint64_t(t.end) - r >= 2 * uint64_t(size)) {
                    p.end = Locus(r + step);
                } else {
                    p.end = t.end;
                }
                // Pieces are numbered from 0, so "ex" becomes "ex_0" and "ex_1"; unnamed targets
                // stay unnamed.
                if (!t.name.empty()) p.name = t.name + "_" + std::to_string(idx);
                r = p.end;
                out.push_back(std::move(p));
            }
        }
        v.swap(out);
    }
}

void IntervalList::getIntervalMap(IntervalMap& map) const {
    for (size_t c = 0; c < targets.size(); ++c) {
        if (targets[c].empty()) continue;
        // Intervals are added after those already in the map, neither sorted nor merged. They
        // carry the target's contig pointer and not the new key, so this list must outlive their
        // use.
        std::vector<Interval>& dst = map[contigs[c].name];
        for (const Target& t : targets[c]) dst.push_back(Interval(t.contig, t.start, t.end));
    }
}

bool IntervalList::getTargetMap(std::map<std::string, std::vector<Target>>& map) const {
    // Without a Picard or BED file among the loads the map is left untouched. With one, the
    // targets of the other sources are handed out as well.
    if (!(kinds & (KIND_PICARD | KIND_BED))) return false;
    for (size_t c = 0; c < targets.size(); ++c) {
        if (targets[c].empty()) continue;
        // The targets are copied, which lets them be sorted in a const method. emplace leaves an
        // entry that is already in the map with its old targets, so pass a map that lacks these
        // contigs.
        auto ins = map.emplace(contigs[c].name, targets[c]);
        std::sort(ins.first->second.begin(), ins.first->second.end(), byStartEnd);
    }
    return true;
}

// Returns -1 when a known length differs from the given one, 0 when a contig holding targets is
// not among those given, and 1 otherwise. Length conflicts are printed one by one before the
// return.
int IntervalList::checkContigs(const std::vector<Contig>& given) const {
    std::vector<char> seen(contigs.size(), 0);
    int errors = 0;
    for (const Contig& c : given) {
        auto it = contigIndex.find(c.name);
        if (it == contigIndex.end()) continue;
        seen[it->second] = 1;
        uint32_t mine = contigs[it->second].length;
        // 0xFFFFFFFF stands for a length no header told, as for contigs of a BED file, and is not
        // compared.
        if (mine != 0xFFFFFFFFu && mine != c.length) {
            REPORT_ERROR("Contig %s from the interval list has an unexpected size %u != %u\n", c.name,
                      mine, c.length);
            ++errors;
        }
    }
    if (errors) return -1;
    // A contig named by a header line alone (a VCF's ##contig) selects
    // nothing: only contigs holding targets must be the reference's.
    for (size_t i = 0; i < seen.size(); ++i)
        if (!seen[i] && i < targets.size() && !targets[i].empty()) return 0;
    return 1;
}

// ---- file loaders ----

namespace {

// "line N of FILE" for the file being loaded.
std::string lineOf(const IntervalList& list, int lineNo) {
    return "line " + std::to_string(lineNo) + " of " + (list.files.empty() ? std::string() : list.files.back());
}

// After the last line (n from LineReader::line): false, reported, when the
// file could not be read to its end.
bool readToEnd(IntervalList& list, const LineReader& in, int n) {
    // n is also positive when a loader stopped by itself, which is no read error. The failed line
    // was not counted, hence the + 1 in the message.
    if (n >= 0) return true;
    LIST_ERROR(list, "Failed to read file at line %d of %s: %s\n", in.lineNo() + 1,
               list.files.empty() ? "" : list.files.back().c_str(), in.errorText());
    return false;
}

// After a header of contig lines: false when it could not be read or held
// errors; otherwise every contig gets its (empty) list of targets.
bool headerRead(IntervalList& list, const LineReader& in, int n, int headerErrors) {
    if (n < 0) {
        LIST_ERROR(list, "Failed to read header at line %d: %s\n", in.lineNo() + 1, in.errorText());
        return false;
    }
    if (headerErrors) return false;
    if (list.targets.size() < list.contigs.size()) list.targets.resize(list.contigs.size());
    return true;
}

// A contig named by a header line: added, or a known one of unknown length
// given this one. False when the known length differs.
bool addHeaderContig(IntervalList& list, const std::string& name, uint32_t len, int lineNo) {
    auto known = list.contigIndex.find(name);
    if (known == list.contigIndex.end()) {
        list.noteOrigin(list.addContig(name, len), lineOf(list, lineNo));
        return true;
    }
    Contig& c = list.contigs[known->second];
    // A contig first met without a length takes this one, so the comparison below then holds. With
    // 1000 known and 2000 given it returns false and the caller words the message.
    if (c.length == 0xFFFFFFFFu) c.length = len;
    return c.length == len;
}

// Reads the header up to the first line without '#', then the records. Reference bounds are not
// passed in, so records are not held to them here.
bool loadVcf(IntervalList& list, LineReader& in) {
    int headerErrors = 0;
    int n;
    std::vector<char*> fields;
    bool haveBody = false;
    while ((n = in.line()) > 0) {
        char* b = in.buf;
        if (b[0] != '#') {
            haveBody = true;
            break;
        }
        if (strncmp(b, "##contig=<", 10) != 0) continue;
        // The last '>' closes the line, so one inside a value stays part of it.
        // "##contig=<ID=chr1,length=1000>" leaves "ID=chr1,length=1000".
        char* gt = strrchr(b, '>');
        if (!gt || gt < b + 10) continue;
        std::string inner(b + 10, gt);
        std::map<std::string, std::string> kv;
        // First value of a repeated key wins, as in the header's own reading.
        std::vector<std::pair<std::string, std::string>> pairs;
        parseKeyValuePairs(inner.c_str(), ",", "=", pairs);
        for (auto& p : pairs) kv.emplace(p.first, p.second);
        auto id = kv.find("ID");
        if (id == kv.end()) {
            LIST_ERROR(list, "Missing ID in contig header at line %d\n", in.lineNo());
            return false;
        }
        // A length that is missing or no whole number stays unknown instead of failing the load.
        uint32_t len = 0xFFFFFFFFu;
        auto l = kv.find("length");
        if (l != kv.end()) {
            uint32_t v;
            if (readWholeInt<uint32_t>(l->second.c_str(), 0, UINT32_MAX, &v) == NumberText::Ok) len = v;
        }
        // A header line without a length leaves a known contig as it is.
        if (!addHeaderContig(list, id->second, len, in.lineNo()) && len != 0xFFFFFFFFu) {
            LIST_ERROR(list, "Inconsistent length in contig header at line %d\n", in.lineNo());
            // Counted rather than returned, so that further conflicts are reported too; headerRead
            // then fails the load.
            ++headerErrors;
        }
    }
    if (!headerRead(list, in, n, headerErrors)) return false;
    // The header loop left the first record in buf, so the next line is read at the bottom of the
    // loop, not at the top.
    while (haveBody) {
        char* b = in.buf;
        if (b[0] != '#') {
            splitTabFields(b, fields);
            // The contig, POS and REF are needed, and REF is the fourth column.
            if (fields.size() < 4) {
                LIST_ERROR(list, "Too few columns at line %d\n", in.lineNo());
                return false;
            }
            // POS 0 (or no number) would wrap the start to the top of the
            // contig.
            uint32_t pos = 0;
            if (!parseU32Exact(fields[1], &pos) || pos < 1) {
                LIST_ERROR(list, "Invalid POS value %s at line %d\n", fields[1], in.lineNo());
                return false;
            }
            int c = list.addContig(fields[0]);
            if (size_t(c) >= list.contigOrigins.size() || list.contigOrigins[c].empty())
                list.noteOrigin(c, lineOf(list, in.lineNo()));
            Locus start = pos - 1;
            // The span is that of REF: POS 100 with REF "ACG" gives [99, 102).
            Locus end = start + uint32_t(strlen(fields[3]));
            if (fields.size() >= 8) {
                // The END every VCF reader takes: a breakend's END on its
                // partner contig (CHR2) or before POS spans nothing here.
                uint32_t e = 0;
                const InfoEnd found = vcfSpanEnd(fields[7], fields[0], pos, e);
                if (found == InfoEnd::Found) {
                    // END is 1-based and inclusive, which is the exclusive end as it stands: POS
                    // 100 with END=500 gives [99, 500).
                    end = e;
                } else if (found == InfoEnd::Malformed) {
                    // vcfSpanEnd reports just that END is malformed, so its text is looked up
                    // again for the message.
                    std::string_view value;
                    vcfInfoEntry(fields[7], "END", &value);
                    LIST_ERROR(list, "Invalid END value %.*s at line %d\n", int(value.size()),
                               value.data() ? value.data() : "", in.lineNo());
                    return false;
                }
            }
            list.addTarget(c, start, end, std::string(), 0, in.lineNo());
        }
        n = in.line();
        if (n <= 0) break;
    }
    return readToEnd(list, in, n);
}

// Contig lengths by name; empty when no bounds were given.
using ContigLengths = std::unordered_map<std::string, uint32_t>;

// With the reference's contigs: a line on a contig the reference lacks, of
// no base, or ending past its contig selects nothing there without a word,
// so it is refused naming the file, the line, the contig and why. kind names
// the end column in the message ("chromEnd", "End").
bool fitsReference(IntervalList& list, const ContigLengths* bounds, const char* contig, uint32_t start, uint32_t end,
                   int lineNo, const char* kind) {
    // No bounds means nothing to check against. An empty table is another matter and refuses each
    // contig.
    if (!bounds) return true;
    const char* file = list.files.empty() ? "" : list.files.back().c_str();
    const auto length = bounds->find(contig);
    if (length == bounds->end()) {
        LIST_ERROR(list, "Contig %s at line %d of %s is not in the reference\n", contig, lineNo, file);
        return false;
    }
    // end is exclusive, so on a contig of 1000 bases 1000 passes and 1001 is refused.
    if (end > length->second) {
        LIST_ERROR(list, "%s %u is past the end of contig %s (length %u) at line %d of %s\n", kind, end, contig,
                   length->second, lineNo, file);
        return false;
    }
    if (start >= end) {
        LIST_ERROR(list, "Empty interval at line %d of %s (contig %s: start %u equals end %u): it selects no base\n",
                   lineNo, file, contig, start, end);
        return false;
    }
    return true;
}

// Reads on after a bad line so that one run reports several of them. Messages stop once 10 errors
// are reached, and a line with two bad positions counts twice.
bool loadBed(IntervalList& list, LineReader& in, const ContigLengths* bounds) {
    int errors = 0;
    int n;
    const char* file = list.files.empty() ? "" : list.files.back().c_str();
    std::vector<char*> fields;
    // errors is tested before the read, so n keeps the last good length when the limit stops the
    // loop; readToEnd then passes and the error count fails the load.
    while (errors < 10 && (n = in.line()) > 0) {
        char* b = in.buf;
        if (b[0] == '#' || strncmp(b, "browser", 7) == 0 || strncmp(b, "track", 5) == 0) continue;
        // The splitter stops at an empty or blank-led column: say so rather
        // than that the line lacks columns.
        const int tabs = int(std::count(b, b + strlen(b), '\t'));
        splitBlankFields(b, fields);
        if (fields.empty()) continue;
        int lineNo = in.lineNo();
        if (fields.size() < 3) {
            if (tabs >= 2)
                LIST_ERROR(list, "Failed to parse line %d of %s: a column is empty or begins with a blank\n", lineNo,
                           file);
            else
                LIST_ERROR(list, "Failed to parse line %d of %s: a BED line needs chrom, start and end\n", lineNo,
                           file);
            ++errors;
            continue;
        }
        int c = list.addContig(fields[0]);
        if (size_t(c) >= list.contigOrigins.size() || list.contigOrigins[c].empty())
            list.noteOrigin(c, lineOf(list, lineNo));
        uint32_t s = 0, e = 0;
        bool ok = true;
        // Both positions are parsed even if the first is bad, so both get their message. ok then
        // holds back the tests that need two real numbers.
        if (!parseU32Exact(fields[1], &s)) {
            LIST_ERROR(list, "Invalid chromStart value %s at line %d of %s (contig %s): %s\n", fields[1], lineNo, file,
                       fields[0], positionProblem(fields[1]));
            ++errors;
            ok = false;
        }
        if (!parseU32Exact(fields[2], &e)) {
            LIST_ERROR(list, "Invalid chromEnd value %s at line %d of %s (contig %s): %s\n", fields[2], lineNo, file,
                       fields[0], positionProblem(fields[2]));
            ++errors;
            ok = false;
        }
        // Equal positions pass here: a zero-length line is refused by fitsReference when bounds
        // are given, and otherwise kept as an empty target.
        if (ok && e < s) {
            LIST_ERROR(list, "chromStart > chromEnd at line %d of %s (contig %s: chromStart %u, chromEnd %u)\n",
                       lineNo, file, fields[0], s, e);
            ++errors;
            ok = false;
        }
        if (ok && !fitsReference(list, bounds, fields[0], s, e, lineNo, "chromEnd")) {
            ++errors;
            ok = false;
        }
        std::string name;
        if (fields.size() >= 4) name = fields[3];
        // After the first error no more targets are stored, since the load will fail; the
        // remaining lines are read for their messages.
        if (ok && errors == 0) list.addTarget(c, s, e, name, 0, lineNo);
    }
    return readToEnd(list, in, n) && errors == 0;
}

// Takes the first field of each line as an interval string; what follows it is ignored, apart from
// the one case refused below.
bool loadPlain(IntervalList& list, LineReader& in, const IntervalNames* names, const ContigLengths* bounds) {
    int n;
    std::vector<char*> fields;
    while ((n = in.line()) > 0) {
        char* b = in.buf;
        if (b[0] == '#') continue;
        splitBlankFields(b, fields);
        if (fields.empty()) continue;
        // chrom and a number is a BED line missing its end, not an
        // interval string with a comment.
        uint32_t number = 0;
        if (fields.size() == 2 && parseU32Exact(fields[1], &number)) {
            LIST_ERROR(list, "Too few columns at line %d: a BED line needs chrom, start and end\n", in.lineNo());
            return false;
        }
        std::string text = fields[0];
        Interval iv;
        std::string why;
        if (!iv.parse(fields[0], names, &why)) {
            LIST_ERROR(list, "Failed to parse interval string %s at line %d: %s\n", text.c_str(), in.lineNo(),
                       why.c_str());
            return false;
        }
        if (iv.contig[0] == 0) continue;
        // NO_COOR names no contig of the reference, so it is exempt from the bounds.
        if (bounds && strcmp(iv.contig, "NO_COOR") != 0) {
            // A string without an end ("chr1", "chr1:100-") runs to its
            // contig's end; one that names an end is held to the contig.
            const bool open = iv.end == LOCUS_MAX;
            const auto length = bounds->find(iv.contig);
            // An open range has no end to complain about, so its start is judged here:
            // "chr1:2000-" on a contig of 1000 bases has start 1999 and is refused as start 2000.
            if (open && length != bounds->end() && iv.start >= length->second) {
                LIST_ERROR(list, "start %u is past the end of contig %s (length %u) at line %d of %s\n",
                           iv.start + 1, iv.contig, length->second, in.lineNo(),
                           list.files.empty() ? "" : list.files.back().c_str());
                return false;
            }
            // This end serves the check alone. An open range is tested with its contig's length;
            // on an unknown contig start + 1 merely fills the place, because fitsReference refuses
            // the contig before it looks at the end.
            const uint32_t end = !open ? iv.end : length == bounds->end() ? iv.start + 1 : length->second;
            if (!fitsReference(list, bounds, iv.contig, iv.start, end, in.lineNo(), "end")) return false;
        }
        const int c = list.addContig(iv.contig);
        if (size_t(c) >= list.contigOrigins.size() || list.contigOrigins[c].empty())
            list.noteOrigin(c, lineOf(list, in.lineNo()));
        // An open end is stored as LOCUS_MAX, not as the contig's length.
        list.addTarget(c, iv.start, iv.end, std::string(), 0, in.lineNo());
    }
    return readToEnd(list, in, n);
}

// Reads the '@' header into the contig table, then rows of exactly five tab-separated columns.
// Unlike the BED loader it returns at the first bad row.
bool loadPicard(IntervalList& list, LineReader& in, const ContigLengths* bounds) {
    int headerErrors = 0;
    int n;
    bool haveBody = false;
    while ((n = in.line()) > 0) {
        char* b = in.buf;
        if (b[0] == '#') continue;
        if (b[0] != '@') {
            haveBody = true;
            break;
        }
        char* tab = strchr(b, '\t');
        // Header lines without a tab, or of a type other than SQ, carry no contig and are skipped.
        if (!tab) continue;
        std::string type(b + 1, tab);
        if (type != "SQ") continue;
        std::string rest(tab + 1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
        std::vector<std::string> items;
        splitString(rest.c_str(), "\t", items);
        std::map<std::string, std::string> kv;
        for (const std::string& it : items) {
            // The first ':' ends the tag, so a value keeps its own: "SN:a:b" gives the name "a:b".
            // A repeated tag takes its last value here, where the VCF header takes the first.
            size_t colon = it.find(':');
            if (colon == std::string::npos) {
                kv[it] = "";
            } else {
                kv[it.substr(0, colon)] = it.substr(colon + 1);
            }
        }
        auto sn = kv.find("SN");
        auto ln = kv.find("LN");
        if (sn == kv.end()) {
            LIST_ERROR(list, "Missing SN in @SQ header at line %d\n", in.lineNo());
            // Header errors are counted and the loop goes on, so each bad @SQ line gets its
            // message before headerRead fails the load.
            ++headerErrors;
            continue;
        }
        if (ln == kv.end()) {
            LIST_ERROR(list, "Missing LN in @SQ header at line %d\n", in.lineNo());
            ++headerErrors;
            continue;
        }
        uint32_t len = 0;
        if (readWholeInt<uint32_t>(ln->second.c_str(), 0, UINT32_MAX, &len) != NumberText::Ok) {
            LIST_ERROR(list, "Invalid LN value %s in @SQ header at line %d\n", ln->second.c_str(), in.lineNo());
            ++headerErrors;
            continue;
        }
        if (!addHeaderContig(list, sn->second, len, in.lineNo())) {
            LIST_ERROR(list, "Inconsistent LN in @SQ header at line %d\n", in.lineNo());
            ++headerErrors;
        }
    }
    if (!headerRead(list, in, n, headerErrors)) return false;
    std::vector<char*> fields;
    while (haveBody) {
        char* b = in.buf;
        if (b[0] != '#') {
            int lineNo = in.lineNo();
            splitTabFields(b, fields);
            if (fields.size() != 5) {
                LIST_ERROR(list, "5 tab separated columns expected, got %zu at line %d\n", fields.size(), lineNo);
                return false;
            }
            // A row must lie on a contig already in the table, from this header or from something
            // added earlier; rows do not add contigs.
            auto c = list.contigIndex.find(fields[0]);
            if (c == list.contigIndex.end()) {
                LIST_ERROR(list, "Cannot find contig %s at line %d\n", fields[0], lineNo);
                return false;
            }
            uint32_t first = 0, last = 0;
            bool numbers = parseU32Exact(fields[1], &first) && parseU32Exact(fields[2], &last);
            // first 0 wraps here, which is why first == 0 is tested before start is compared. A
            // row with 101 and 200 gives [100, 200), and one with 10 and 10 is the single base [9,
            // 10).
            Locus start = first - 1;
            if (!numbers || first == 0 || start >= last) {
                LIST_ERROR(list, "Invalid interval [%s,%s] at line %d\n", fields[1], fields[2], lineNo);
                return false;
            }
            uint8_t negative;
            if (strcmp(fields[3], "+") == 0) {
                negative = 0;
            } else if (strcmp(fields[3], "-") == 0) {
                negative = 1;
            } else {
                LIST_ERROR(list, "Invalid strand flag %s at line %d\n", fields[3], lineNo);
                return false;
            }
            // Past its own header's length: judged here, before any work.
            if (last > list.contigs[c->second].length) {
                LIST_ERROR(list, "End %u is past the end of contig %s (length %u) at line %d of %s\n", last,
                           fields[0], list.contigs[c->second].length, lineNo,
                           list.files.empty() ? "" : list.files.back().c_str());
                return false;
            }
            // The header's length was checked above; this holds the row to the reference, whose
            // length may differ.
            if (!fitsReference(list, bounds, fields[0], uint32_t(start), last, lineNo, "End")) return false;
            list.addTarget(c->second, start, last, fields[4], negative, lineNo);
        }
        n = in.line();
        if (n <= 0) break;
    }
    return readToEnd(list, in, n);
}

}  // namespace

bool IntervalList::load(const char* path, const std::vector<Contig>* bounds, const IntervalNames* names) {
    // The path goes in before anything can fail, since messages and addTarget take the last entry
    // as the current file. It stays there after a failed load.
    files.push_back(path);
    firstError.clear();
    // Cleared so that an older failure's errno does not end up in the message below.
    errno = 0;
    std::unique_ptr<IOHandle> h = openTextInput(path);
    if (!h) {
        LIST_ERROR(*this, "Failed to open file %s: %s\n", path, strerror(errno ? errno : ENOENT));
        return false;
    }
    LineReader in(std::move(h));
    // Loads add up, so the counts before this one are kept to judge this file by itself at the
    // end.
    const size_t before = size();
    size_t emptyBefore = 0;
    for (const auto& v : targets)
        for (const Target& t : v) emptyBefore += t.start >= t.end;
    bool sawSq = false;
    int kind = detectKind(*this, in, sawSq);
    if (kind < 0) return false;
    // detectKind has used up lines the loader needs, so the stream must go back to its start; a
    // pipe cannot.
    if (!in.rewind()) {
        if (isPipeInput(path))
            LIST_ERROR(*this, "Failed to read interval file %s: it is a pipe, which is read only once, and the "
                              "file is read twice: give a file instead\n", path);
        else
            LIST_ERROR(*this, "Failed to read file at line %d: %s\n", 0, "cannot seek back to the start");
        return false;
    }
    ContigLengths lengths;
    if (bounds)
        for (const Contig& c : *bounds) lengths.emplace(c.name, c.length);
    // A null pointer turns the reference checks off, which an empty map would not do.
    const ContigLengths* checked = bounds ? &lengths : nullptr;
    bool ok = true;
    switch (kind) {
    case KIND_PICARD:
        ok = loadPicard(*this, in, checked);
        if (!ok) REPORT_ERROR("Failed to load Picard style interval list %s\n", path);
        break;
    case KIND_BED:
        ok = loadBed(*this, in, checked);
        if (!ok) {
            REPORT_ERROR("Failed to load BED file %s\n", path);
            // A sequence dictionary without @HD (samtools dict -H) heads it.
            if (sawSq)
                fprintf(stderr,
                        "%s has @SQ lines but no @HD line, which a Picard interval list begins with: add one "
                        "(samtools dict without -H writes it), such as @HD followed by a tab and VN:1.6\n",
                        path);
        }
        break;
    case KIND_VCF:
        ok = loadVcf(*this, in);
        if (!ok) REPORT_ERROR("Failed to load VCF file %s as interval list\n", path);
        break;
    case KIND_PLAIN:
        ok = loadPlain(*this, in, names, checked);
        if (!ok) REPORT_ERROR("Failed to load intervals from file %s\n", path);
        break;
    // Kind 0, a file that ended without a telling line, loads nothing and is refused by the count
    // below.
    default:
        break;
    }
    if (!ok) return false;
    // A file of no interval would restrict nothing, or everything, silently.
    if (size() == before) {
        LIST_ERROR(*this, "No interval in file %s\n", path);
        return false;
    }
    size_t emptyAfter = 0;
    for (const auto& v : targets)
        for (const Target& t : v) emptyAfter += t.start >= t.end;
    // Both differences concern this file alone: if it added 3 targets and 3 are empty, it is
    // refused. One target with bases is enough, and the empty ones beside it then stay in the
    // list.
    if (emptyAfter - emptyBefore == size() - before) {
        LIST_ERROR(*this, "No interval in file %s: each of its intervals is empty (start equal to end)\n", path);
        return false;
    }
    // Kinds of successive loads are or-ed together, and just for loads that succeeded;
    // getTargetMap tests these bits.
    kinds |= kind;
    targetCount = size();
    return true;
}
