// The stdio-like calls through which the CRAM library reaches every file.
// A stream is a plain IOHandle*; the calls own nothing, add no state and
// forward to the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

class IOHandle;

// Opens through openIOHandle; null when the open fails (errno kept).
std::unique_ptr<IOHandle> cram_stream_open(const char* path, const char* mode);
// Wraps an open descriptor: write mode when mode starts with 'w'.
std::unique_ptr<IOHandle> cram_stream_fdopen(int fd, const char* mode);
// A gzip stream over the opened path; null (and no wrapper) when the open fails.
std::unique_ptr<IOHandle> cram_stream_gzopen(const char* path, const char* mode);
// Closes and destroys the handle; the result of close.
int cram_stream_close(std::unique_ptr<IOHandle> h);
std::unique_ptr<IOHandle> cram_stream_dup(IOHandle* h);
// Bytes (not items) moved.
size_t cram_stream_read(void* buffer, size_t size, size_t count, IOHandle* h);
size_t cram_stream_write(const void* buffer, size_t size, size_t count, IOHandle* h);
// 0..255, or -1 at the end or on failure.
int cram_stream_getc(IOHandle* h);
// c unchanged when its low byte was written, else -1.
int cram_stream_putc(int c, IOHandle* h);
off_t cram_stream_tell(IOHandle* h);
// 0, or -1 for any failure.
int cram_stream_seek(IOHandle* h, off_t offset, int whence);
int cram_stream_flush(IOHandle* h);
// At most n - 1 bytes up to and including '\n', NUL-terminated; null at the
// end or on failure.
char* cram_stream_gets(char* buffer, int n, IOHandle* h);
