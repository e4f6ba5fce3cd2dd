// Error-format catalogue. Every reporting site registers its printf format in
// the linker section "set_err_fmt" (through ERR_FMT), so the complete list of
// formats is known at link time and can be printed for numbering. Messages
// made here start with "Error: " unless their format carries a number.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

// Registers a literal format and yields it. Use as formatError(ERR_FMT("..."), ...).
#define ERR_FMT(fmt)                                                                       \
    (__extension__({                                                                       \
        static const char* const qv_err_fmt_site_ __attribute__((section("set_err_fmt"), \
                                                                  used)) = fmt;            \
        qv_err_fmt_site_;                                                                  \
    }))

// Formats a message with the catalogue's format for `format`, whole; a text
// argument longer than 512 characters without a blank (a list echoed back)
// is shown by its first 60 and its length. The text lives in a per-thread buffer until this
// thread's next formatError.
const char* formatError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text from an input as one message line shows it: a line end, tab or
// other control byte as \n, \t, \r or \xNN, and a text past `limit`
// characters as its first `limit` and its length, so a refusal stays one
// line of bounded length whatever the input held.
std::string echoedText(const std::string& text, size_t limit = 60);

// The format to use in place of `format` for callers that print themselves.
// A format looked up is an error printed: it counts as reportError does
// (one beginning "Warning" does not), so the run fails.
const char* lookupErrorFormat(const char* format);

// The message a run ends with for an error's text: "Error: " put before a
// text made without the catalogue ("cannot open file ...").
std::string endingMessage(const std::string& text);

// An error's text without its leading "Error: ", to quote it inside another
// message that has its own.
std::string withoutErrorMark(const std::string& text);

// Prints a message made by formatError on standard error, and counts it as
// reportError does.
void printError(const char* text);

// Prints the catalogue's form of `format` with the arguments on standard error,
// and counts it: a run that printed an error has failed.
void reportError(const char* format, ...);

// How many errors reportError, printError and lookupErrorFormat have
// printed in this process.
size_t reportedErrorCount();

// reportError of a registered literal; the dead fprintf keeps the format
// checked against its arguments.
#define REPORT_ERROR(fmt, ...)                                \
    do {                                                      \
        if (0) fprintf(stderr, fmt, ##__VA_ARGS__);           \
        reportError(ERR_FMT(fmt), ##__VA_ARGS__);             \
    } while (0)

class ErrorCatalog {
public:
    // numbered: null-terminated list of "code) format" entries.
    explicit ErrorCatalog(const char* const* numbered);
    ErrorCatalog(const ErrorCatalog&) = delete;
    ErrorCatalog& operator=(const ErrorCatalog&) = delete;

    // Adds site formats (the linker section is added by the constructor).
    void addSites(const char* const* begin, const char* const* end);

    // Lists every format by code (-1 for unnumbered ones) for numbering.
    void report(FILE* out) const;

    // The whole numbered entry for a format, or null.
    const char* numberedEntry(const char* format) const;

    static const ErrorCatalog& instance();

    struct Hash {
        size_t operator()(const std::string& s) const noexcept;
    };

private:
    std::unordered_map<std::string, int, Hash> uses_;
    std::unordered_map<std::string, std::string, Hash> numbered_;
};

// Edit distance (insert, delete, substitute, each 1).
size_t editDistance(const std::string& a, const std::string& b);

// Rethrows a failure caught in a pipeline task as the program's own error:
// an Exception as it is, anything else as a RuntimeError "<task> failed".
[[noreturn]] void rethrowAsProgramError(std::exception_ptr e, const char* task);
