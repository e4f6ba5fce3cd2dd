#include "base/MessageSink.h"

#include <cerrno>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "base/RunSecrets.h"

namespace {

void writeAll(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // standard error is gone: nothing to tell it
        p += w;
        n -= size_t(w);
    }
}

// The stream is line-buffered, so a URL, which never spans a line, comes
// whole (a line longer than the buffer is masked piece by piece).
ssize_t maskedWrite(void*, const char* buf, size_t n) {
    const std::string text(buf, n);
    const std::string shown = maskRunSecrets(text);
    writeAll(shown.data(), shown.size());
    return ssize_t(n);
}

}  // namespace

void maskMessagesOnStderr() {
    static bool done = false;
    if (done) return;
    done = true;
    fflush(stderr);
    cookie_io_functions_t io = {};
    io.write = maskedWrite;
    FILE* masked = fopencookie(nullptr, "w", io);
    if (!masked) return;
    static char buffer[1 << 16];
    setvbuf(masked, buffer, _IOLBF, sizeof buffer);
    stderr = masked;
    static __gnu_cxx::stdio_sync_filebuf<char> sync(masked);
    std::cerr.rdbuf(&sync);
    std::clog.rdbuf(&sync);
}
