/*
 * Reads text inputs line by line or whole, and throws RuntimeError with the input's name when a
 * read fails. Both routes open files through openText; next() lets IOHandle::getline fill one
 * buffer that is reused from line to line and hands out a view into it. RowKeys is independent
 * bookkeeping with which a table reader reports a repeated key.
 */
#include "readdata/io/TextLines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"

namespace {

// A folder opens for reading but reads as an error: refused at the open.
std::unique_ptr<IOHandle> openText(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    // Cleared so that callers testing "errno ? errno : EIO" cannot report a stale code from an
    // earlier call.
    errno = 0;
    return openTextInput(path.c_str());
}

}  // namespace

TextLineReader::TextLineReader(const std::string& path) : path_(path), in_(openText(path)) {
    if (!in_) throw RuntimeError("Failed to open " + path + ": " + strerror(errno ? errno : EIO));
}

TextLineReader::TextLineReader(const std::string& path, std::unique_ptr<IOHandle> in)
    : path_(path), in_(std::move(in)) {}

std::unique_ptr<TextLineReader> TextLineReader::open(const std::string& path) {
    std::unique_ptr<IOHandle> in = openText(path);
    if (!in) return nullptr;
    return std::unique_ptr<TextLineReader>(new TextLineReader(path, std::move(in)));
}

std::unique_ptr<TextLineReader> TextLineReader::standardInput() {
    // The duplicate shares its file offset with descriptor 0, so input consumed here is gone for
    // other users of standard input too.
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) throw RuntimeError(std::string("Failed to read standard input: ") + strerror(errno));
    return std::unique_ptr<TextLineReader>(
        new TextLineReader("standard input", std::unique_ptr<IOHandle>(new POSIXIOHandle(fd, false))));
}

TextLineReader::~TextLineReader() { std::free(buf_); }

bool TextLineReader::next(std::string_view* line) {
    const ssize_t n = IOHandle::getline(in_.get(), &buf_, &cap_, '\n', IOHandle::kTextLineLimit);
    if (n == 0) return false;
    // lineNumber_ counts only lines already returned, hence the + 1 to name the one that failed.
    if (n == IOHandle::kLineTooLong)
        throw RuntimeError("Failed to read " + path_ + ": line " + std::to_string(lineNumber_ + 1) +
                           " is longer than " + std::to_string(IOHandle::kTextLineLimit - 1) + " bytes");
    if (n < 0) {
        const int code = in_->error() ? in_->error() : EIO;
        throw RuntimeError("Failed to read " + path_ + ": " + strerror(code));
    }
    ++lineNumber_;
    size_t len = size_t(n);
    // n is at least 1 here, so the index is valid. "ab\n" gives n = 3, a view of 2 bytes and
    // lineEnded_ true; a final "ab" gives the same view and false.
    lineEnded_ = buf_[len - 1] == '\n';
    if (lineEnded_) --len;
    *line = std::string_view(buf_, len);
    return true;
}

std::string TextLineReader::readAll(const std::string& path, size_t maxBytes) {
    std::unique_ptr<IOHandle> in = openText(path);
    if (!in) throw RuntimeError("Failed to open " + path + ": " + strerror(errno ? errno : EIO));
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = in->read(chunk, sizeof chunk);
        if (n < 0) throw RuntimeError("Failed to read " + path + ": " + strerror(in->error() ? in->error() : EIO));
        if (n == 0) return out;
        // Checked before appending, so out never grows past maxBytes; an input of exactly maxBytes
        // is accepted.
        if (out.size() + size_t(n) > maxBytes)
            throw RuntimeError("Failed to read " + path + ": it is larger than " + std::to_string(maxBytes) +
                               " bytes");
        out.append(chunk, size_t(n));
    }
}

std::string RowKeys::repeat(const std::string& file, size_t line, const std::string& key) {
    const auto ins = first_.emplace(key, line);
    if (ins.second) return std::string();
    return file + (file.empty() ? "line " : " line ") + std::to_string(line) + ": a second " + what_ + " for " + key +
           " (the first is at line " + std::to_string(ins.first->second) + ")";
}
