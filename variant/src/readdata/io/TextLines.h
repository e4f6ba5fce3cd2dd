// The one way a text input (a list, a table, a parameter or model file) is
// read: opened through openTextInput, so gzip content is read whatever the
// name says, and read line by line with the text-line bound, so one huge
// line never fills memory. Failures name the file (and the line).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "readdata/io/IOHandle.h"

class TextLineReader {
public:
    // Throws RuntimeError naming the file when it cannot be opened.
    explicit TextLineReader(const std::string& path);
    // Null with errno set (EISDIR for a folder) when it cannot be opened, for
    // a reader whose message says what the file was meant to be.
    static std::unique_ptr<TextLineReader> open(const std::string& path);
    // The lines of standard input (a list piped in), named "standard input"
    // in failures; standard input itself stays open.
    static std::unique_ptr<TextLineReader> standardInput();
    ~TextLineReader();
    TextLineReader(const TextLineReader&) = delete;
    TextLineReader& operator=(const TextLineReader&) = delete;

    // The next line without its '\n' (a '\r' before it is kept, for the
    // reader to refuse or drop as its format says): false at the end
    // of the file. A read error or a line longer than the bound throws
    // RuntimeError naming the file and the line. The view lives until the
    // next call.
    bool next(std::string_view* line);

    // The number of the line last returned, from 1.
    size_t lineNumber() const { return lineNumber_; }
    // False when the line last returned ended the file without a line end
    // (a file its writer ends in one was cut short there).
    bool lineEnded() const { return lineEnded_; }
    const std::string& path() const { return path_; }

    // All of a small text file (a JSON parameter or model file), through the
    // same opener, refused past maxBytes.
    static std::string readAll(const std::string& path, size_t maxBytes);

private:
    TextLineReader(const std::string& path, std::unique_ptr<IOHandle> in);

    std::string path_;
    std::unique_ptr<IOHandle> in_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t lineNumber_ = 0;
    bool lineEnded_ = true;
};

// The line each row key of a keyed table was first given at: a key given
// again would replace (or merge into) the first row unseen, so the reader
// refuses it with the one message every table reader gives.
class RowKeys {
public:
    // what names a row, e.g. "amplicon row".
    explicit RowKeys(std::string what) : what_(std::move(what)) {}

    // Empty when key is new (noted as given at line); otherwise the refusal
    // "FILE line N: a second WHAT for KEY (the first is at line M)", where
    // file is the reader's own name for the file, e.g. "table file t.txt"
    // (empty: the message starts at "line N", for a caller that names it).
    std::string repeat(const std::string& file, size_t line, const std::string& key);

private:
    std::string what_;
    std::unordered_map<std::string, size_t> first_;
};
