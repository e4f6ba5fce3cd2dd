/*
 * Builds error messages from printf formats, prints them on standard error and counts the errors
 * reported. A format is first looked up in a catalogue built once, on first use; a numbered entry
 * takes its place, and otherwise "Error: " is put in front. The result is then walked conversion
 * by conversion, each one handed to snprintf with its own argument, which lets long text arguments
 * be shortened on the way. Returned texts live in per-thread storage and last until the same
 * thread's next call of that kind, while the error count is shared by all threads.
 */
#include "base/ErrorFormat.h"

#include "base/Exception.h"
#include "base/OutputStaging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "base/Settings.h"

// Bounds of the "set_err_fmt" section, provided by the linker. Weak so that a
// program with no registered site still links.
extern "C" {
extern const char* const __start_set_err_fmt[] __attribute__((weak));
extern const char* const __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

// The numbered formats of this system: none, so every message begins "Error: ".
const char* const kNumberedFormats[] = {nullptr};

// Holds the format catalogFormat puts together, not a finished message; a format too long for it
// is cut at the buffer's end.
thread_local char tlsBuffer[4096];
// The text formatError returns: a message of any length, whole.
thread_local std::string tlsMessage;

// A text argument past this length without a blank (a list or value
// echoed back, not words such as a list of names or a message) is shown by
// its start and its length, so that the reason after it is read.
constexpr size_t kEchoLimit = 512;
constexpr size_t kEchoShown = 60;

// A 600-character list without a blank becomes its first 60 characters and "... (600 characters)",
// while one of exactly 512 is still shown whole.
std::string shownArgument(const char* s) {
    const size_t n = strlen(s);
    if (n <= kEchoLimit || strpbrk(s, " \t\n")) return s;
    return std::string(s, kEchoShown) + "... (" + std::to_string(n) + " characters)";
}

}  // namespace

// The limit counts characters of the input, not of the result: one control byte such as 0x1b takes
// four characters when shown, so 60 of them give 240.
std::string echoedText(const std::string& text, size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const size_t shown = std::min(text.size(), limit);
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, since a plain char may be negative: a byte of 0x80 or more would then pass for
        // a control byte and index kHex out of its range.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        else out += char(c);
    }
    if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// One conversion of spec with its star values (width, precision) and arg.
template <typename T>
void appendConversion(std::string& out, const std::string& spec, const int* stars, int nstars, T arg) {
    // The first call only measures, so that the piece can be made to fit. The number of stars
    // picks the call, because snprintf must get exactly the arguments that spec names.
    int n = nstars == 0   ? snprintf(nullptr, 0, spec.c_str(), arg)
            : nstars == 1 ? snprintf(nullptr, 0, spec.c_str(), stars[0], arg)
                          : snprintf(nullptr, 0, spec.c_str(), stars[0], stars[1], arg);
    if (n <= 0) return;
    // One byte more than the text, for the terminator snprintf writes.
    std::string piece(size_t(n) + 1, '\0');
    if (nstars == 0) snprintf(&piece[0], piece.size(), spec.c_str(), arg);
    else if (nstars == 1) snprintf(&piece[0], piece.size(), spec.c_str(), stars[0], arg);
    else snprintf(&piece[0], piece.size(), spec.c_str(), stars[0], stars[1], arg);
    // Appended by length, so a zero byte printed by %c is kept and the terminator is left out.
    out.append(piece.data(), size_t(n));
}
#pragma GCC diagnostic pop

// printf of format and ap, whole (no buffer cuts it), each text argument
// as shownArgument gives it.
std::string formatMessage(const char* format, va_list ap) {
    // Arguments can only be taken from ap in order and by their promoted types, so the walk must
    // read each conversion exactly as printf would; one wrong type would shift every argument
    // after it. The caller may only va_end its list afterwards.
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            const char* q = strchr(p, '%');
            if (!q) q = p + strlen(p);
            out.append(p, q);
            p = q;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Star values come before the converted value in the argument list, width first: for
        // "%*.*f" with 8, 2 and 3.14159 the stars become 8 and 2, and the double is read last.
        int stars[2] = {0, 0}, nstars = 0;
        while (*p && strchr("-+ #0'", *p)) ++p;
        if (*p == '*') {
            stars[nstars++] = va_arg(ap, int);
            ++p;
        }
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                stars[nstars++] = va_arg(ap, int);
                ++p;
            }
            while (isdigit(static_cast<unsigned char>(*p))) ++p;
        }
        int longs = 0, shorts = 0;
        char size = 0;
        for (; *p && strchr("hlLqjzt", *p); ++p) {
            if (*p == 'l') ++longs;
            else if (*p == 'h') ++shorts;
            else size = *p;
        }
        const char conv = *p;
        // A format that ends inside a conversion stops here and its unfinished tail is dropped:
        // "100%" gives "100".
        if (!conv) break;
        ++p;
        // The whole conversion from its percent sign on, flags and size letters included, so
        // snprintf still applies them: "%hd" reads an int here, as char and short are promoted,
        // and snprintf narrows it.
        const std::string spec(start, p);
        switch (conv) {
            case 'd':
            case 'i':
                if (size == 'z' || size == 't' || size == 'j' || longs) {
                    appendConversion(out, spec, stars, nstars, longs >= 2 || size == 'j' ? va_arg(ap, long long)
                                                                                         : va_arg(ap, long));
                } else {
                    appendConversion(out, spec, stars, nstars, va_arg(ap, int));
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (size == 'z' || size == 't' || size == 'j' || longs) {
                    appendConversion(out, spec, stars, nstars,
                                     longs >= 2 || size == 'j' ? va_arg(ap, unsigned long long)
                                                               : va_arg(ap, unsigned long));
                } else {
                    appendConversion(out, spec, stars, nstars, va_arg(ap, unsigned));
                }
                break;
            case 'c': appendConversion(out, spec, stars, nstars, va_arg(ap, int)); break;
            case 'p': appendConversion(out, spec, stars, nstars, va_arg(ap, void*)); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (size == 'L') appendConversion(out, spec, stars, nstars, va_arg(ap, long double));
                else appendConversion(out, spec, stars, nstars, va_arg(ap, double));
                break;
            case 's': {
                const char* text = va_arg(ap, const char*);
                // The shortening comes before the conversion, so a width or precision in spec
                // applies to the shortened text. A null pointer is shown as "(null)" and never
                // reaches strlen.
                const std::string shown = shownArgument(text ? text : "(null)");
                appendConversion(out, spec, stars, nstars, shown.c_str());
                break;
            }
            // Takes no argument from ap. "%n" ends up here too, so it is printed as text and
            // stores nothing.
            default:
                // No conversion of ours: written as it stands.
                out += spec;
                break;
        }
    }
    return out;
}

// The code of one of this program's own numbered formats ("(12) text").
int leadingCode(const char* entry) {
    const char* p = entry;
    while (*p && !isdigit(static_cast<unsigned char>(*p))) ++p;
    return atoi(p);  // our own text: the program's compiled-in formats
}

// Texts that differ only in case count as equal, so a map ordered by this keeps just the first of
// them.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

}  // namespace

// A polynomial hash, h * 131 + c for each byte: "ab" gives 97 * 131 + 98 = 12805. Overflow wraps,
// which is well defined for size_t.
size_t ErrorCatalog::Hash::operator()(const std::string& s) const noexcept {
    size_t h = 0;
    for (unsigned char c : s) h = h * 131 + c;
    return h;
}

// Entries are keyed by the text after ") ", the form in which a reporting site passes its format:
// "(12) text" is found under "text". The check of close[1] keeps close + 2 inside the string, and
// an entry without a closing bracket is skipped.
ErrorCatalog::ErrorCatalog(const char* const* numbered) {
    for (const char* const* e = numbered; e && *e; ++e) {
        const char* close = strchr(*e, ')');
        if (!close || !close[1]) continue;
        numbered_[std::string(close + 2)] = *e;
    }
    // The weak section bounds are null when no site was linked in.
    if (__start_set_err_fmt && __stop_set_err_fmt) addSites(__start_set_err_fmt, __stop_set_err_fmt);
}

// Counts how many sites use each text, since one literal may be registered in several places;
// report orders by this count.
void ErrorCatalog::addSites(const char* const* begin, const char* const* end) {
    for (const char* const* p = begin; p < end; ++p)
        if (*p) ++uses_[*p];
}

// The match is on the exact format text. The pointer belongs to the catalogue's own string and
// stays good as long as the catalogue is not changed.
const char* ErrorCatalog::numberedEntry(const char* format) const {
    if (numbered_.empty()) return nullptr;
    auto it = numbered_.find(format);
    return it == numbered_.end() ? nullptr : it->second.c_str();
}

const ErrorCatalog& ErrorCatalog::instance() {
    static const ErrorCatalog catalog(kNumberedFormats);
    return catalog;
}

// Keeps two rows of the usual table instead of all of it: prev[j] is the distance from the first i
// - 1 characters of a to the first j of b. For "cat" and "cut" only the middle letter costs, so
// the result is 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    // The swap after each row leaves the last finished one in prev. With a empty no row is made,
    // and the starting row already gives b's length.
    return prev[b.size()];
}

// Numbered texts are printed first, by rising code, and the unnumbered ones last under -1. The
// printing adds no line end, so a line ends only where the text brings its own.
void ErrorCatalog::report(FILE* out) const {
    // Code -> texts, each group case-insensitively ordered and de-duplicated.
    std::map<int, std::vector<std::string>> groups;
    std::map<int, std::map<std::string, int, CaseLess>> seen;
    for (const auto& [text, entry] : numbered_) {
        int code = leadingCode(entry.c_str());
        if (seen[code].emplace(text, 0).second) groups[code].push_back(text);
    }
    std::vector<std::pair<std::string, int>> sites(uses_.begin(), uses_.end());
    // Most used first, so that of two spellings differing only in case the commoner one is entered
    // in seen and listed.
    std::stable_sort(sites.begin(), sites.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [text, n] : sites) {
        if (numbered_.count(text)) continue;
        if (seen[-1].emplace(text, 0).second) groups[-1].push_back(text);
    }
    for (auto& [code, texts] : groups)
        std::stable_sort(texts.begin(), texts.end(), CaseLess());

    // Read once, at the first report; a later change of the setting has no effect in this process.
    static const long topK = settingNumber(Setting::MatchErrorFormatTop);

    for (const auto& [code, texts] : groups) {
        if (code < 0) continue;
        for (const auto& t : texts) fprintf(out, "%d\t%s", code, t.c_str());
    }
    auto unnumbered = groups.find(-1);
    if (unnumbered == groups.end()) return;
    for (const auto& t : unnumbered->second) {
        fprintf(out, "%d\t%s", -1, t.c_str());
        if (numbered_.empty() || topK <= 0) continue;
        // distance -> last numbered text found at that distance; keep K nearest.
        std::map<size_t, std::string> nearest;
        // Each distance keeps one text, a later one replacing an earlier. Once more than topK
        // distances are held the largest is dropped, so with topK 2 and distances 5, 3, 4 the
        // texts at 3 and 4 remain.
        for (const auto& [text, entry] : numbered_) {
            nearest[editDistance(t, text)] = text;
            if (static_cast<long>(nearest.size()) > topK) nearest.erase(std::prev(nearest.end()));
        }
        for (const auto& [d, text] : nearest) fprintf(stderr, "???\t%s", text.c_str());
    }
}

const char* formatError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const char* entry = ErrorCatalog::instance().numberedEntry(format);
    // A numbered entry is the same format behind its code, so the same arguments fit both. The
    // text is built apart from tlsMessage, so an argument may point at this thread's previous
    // message.
    std::string text = entry ? formatMessage(entry, ap) : "Error: " + formatMessage(format, ap);
    va_end(ap);
    // A staged output's hidden name, or a part file of it, reads as the output's.
    tlsMessage = outputNamesShown() ? withOutputNames(text) : std::move(text);
    return tlsMessage.c_str();
}

namespace {

// Relaxed order is enough: the number stands alone and no other data is published through it.
std::atomic<size_t> reportedErrors{0};

// Does not count an error, which leaves reportError free to count its own exactly once.
const char* catalogFormat(const char* format) {
    const char* entry = ErrorCatalog::instance().numberedEntry(format);
    if (entry) return entry;
    snprintf(tlsBuffer, sizeof tlsBuffer, "Error: %s", format);
    return tlsBuffer;
}

}  // namespace

const char* lookupErrorFormat(const char* format) {
    // Looked up to be printed: the run has failed, whatever its caller
    // does next (a warning aside).
    if (strncmp(format, "Warning", 7) != 0) reportedErrors.fetch_add(1, std::memory_order_relaxed);
    return catalogFormat(format);
}

// The count is taken here and not in formatError, whose text may be thrown instead of printed.
void printError(const char* text) {
    reportedErrors.fetch_add(1, std::memory_order_relaxed);
    fputs(text, stderr);
}

size_t reportedErrorCount() { return reportedErrors.load(std::memory_order_relaxed); }

void reportError(const char* format, ...) {
    reportedErrors.fetch_add(1, std::memory_order_relaxed);
    // Look the format up before formatting: both share this thread's buffer.
    std::string fmt = catalogFormat(format);
    va_list ap;
    va_start(ap, format);
    const std::string text = formatMessage(fmt.c_str(), ap);
    va_end(ap);
    fputs(withOutputNames(text).c_str(), stderr);
}

// Call it with a non-null pointer. A bare throw passes an Exception on with its derived kind, so a
// handler still tells InvalidArgument from RuntimeError. The texts made by formatError are copied
// into the new exception, so they outlive the thread's buffer.
void rethrowAsProgramError(std::exception_ptr e, const char* task) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& x) {
        throw RuntimeError(formatError(ERR_FMT("%s failed: %s\n"), task, x.what()));
    } catch (...) {
        throw RuntimeError(formatError(ERR_FMT("%s failed\n"), task));
    }
}

// Only the first five letters are tested, so a text starting "Error in" is left as it is too.
std::string endingMessage(const std::string& text) {
    return text.compare(0, 5, "Error") == 0 ? text : "Error: " + text;
}

// Takes off one mark at most; a text shorter than the mark simply does not match.
std::string withoutErrorMark(const std::string& text) {
    return text.compare(0, 7, "Error: ") == 0 ? text.substr(7) : text;
}
