// Byte-stream handles: file, memory, memory-mapped and archive-member
// handles, printf/getline/copy, and the open-by-path factory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Deterministic linear congruential generator, so a failing size reproduces exactly and a shorter
// pattern is a prefix of a longer one with the same seed. The bytes may include NUL and newline,
// so callers compare whole std::string values or explicit lengths, not C strings.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the low bits of a generator modulo 2^32 repeat
        // after very few steps.
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Asks the file system, so bytes a handle still holds in its buffer do not count. A path that
// cannot be examined gives -1, which keeps a missing file distinct from an empty one.
off_t statSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads from the handle's current position, not from its start. The default chunk of 777 does not
// divide 16384, so reads drift across buffer boundaries instead of lining up with them.
std::string readAll(IOHandle* h, size_t chunk = 777) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = h->read(buf.data(), chunk);
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
        // void. The break below therefore has to stop the loop on an error as well as at the end.
        EXPECT_GE(n, 0) << h->strerror();
        if (n <= 0) break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

// Serves `good` bytes of a pattern, then fails with EIO: a source whose
// error must not pass for the end of the data.
class FailingHandle : public BufferIOHandle {
public:
    explicit FailingHandle(std::string good) : BufferIOHandle(false, 64), data_(std::move(good)) {}
    std::unique_ptr<IOHandle> dup() override { return nullptr; }
    int close() override { return 0; }
    off_t seek(off_t off, int whence) override {
        // Only a zero offset with whence 0 or 1 is accepted, and the answer is the reader's
        // position: offset counts bytes fetched, left those not yet consumed. With 64 fetched and
        // 10 consumed, left is 54 and the result is 10.
        if (off == 0 && (whence == 0 || whence == 1)) return offset - (off_t)left;
        return fail(EINVAL);
    }
    int flush() override { return fail(EBADF); }
    // Refills the buffer with at most size bytes of data_. The three fields set at the end belong
    // together: cursor restarts at buf, left counts what is unread, and offset moves past what was
    // fetched, which seek relies on.
    int fill() override {
        size_t at = (size_t)offset;
        // Reached once all the good bytes have been handed out, the point where an ordinary source
        // would report its end. With empty data_ the very first fill fails.
        if (at >= data_.size()) return fail(EIO);
        size_t n = std::min(size, data_.size() - at);
        memcpy(buf, data_.data() + at, n);
        cursor = buf;
        left = n;
        offset += (off_t)n;
        return 0;
    }

private:
    std::string data_;
};

// ------------------------------------------------------------ file handle

TEST(POSIXIOHandle, WriteThenReadBackAcrossBufferSizes) {
    TempDir dir;
    // The sizes sit just below, at and just above 16384, the amount the handle buffers, with
    // 100000 spanning several buffers. Zero checks that opening and closing alone leaves an empty
    // file.
    for (size_t n : {0u, 1u, 16383u, 16384u, 16385u, 100000u}) {
        SCOPED_TRACE(n);
        std::string path = dir.file("f" + std::to_string(n));
        std::string data = pattern(n, (unsigned)n);
        std::unique_ptr<IOHandle> w(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(w);
        // Uneven pieces so that copies straddle buffer boundaries.
        size_t at = 0, piece = 1;
        while (at < n) {
            size_t k = std::min(piece, n - at);
            ASSERT_EQ(w->write(data.data() + at, k), (ssize_t)k);
            at += k;
            // Pieces run 1, 4, 13, 40 and so on. For n = 16385 the first nine add up to 14757, so
            // the last one is cut from 29524 to 1628 bytes and crosses the boundary at 16384.
            piece = piece * 3 + 1;
        }
        // The file is compared only after close, because the last partial buffer reaches it no
        // earlier.
        ASSERT_EQ(w->close(), 0);
        EXPECT_EQ(readFile(path), data);

        std::unique_ptr<IOHandle> r(openIOHandle(path.c_str(), "r"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->fileSize(), (off_t)n);
        EXPECT_EQ(readAll(r.get()), data);
        char c;
        // Reading at the end gives 0 and no error, even after readAll has already seen the end
        // once.
        EXPECT_EQ(r->read(&c, 1), 0);
        EXPECT_EQ(r->read(&c, 0), 0);
    }
}

TEST(POSIXIOHandle, FullBufferStaysPendingUntilClose) {
    TempDir dir;
    std::string path = dir.file("full");
    std::string data = pattern(16384);
    std::unique_ptr<IOHandle> w(openIOHandle(path.c_str(), "w"));
    ASSERT_EQ(w->write(data.data(), data.size()), 16384);
    // Exactly filling the buffer does not flush it; nothing is in the file yet although write
    // reported all 16384 bytes.
    EXPECT_EQ(statSize(path), 0);
    // This byte finds no room, so the full buffer goes out first and the byte itself waits: the
    // file holds 16384 bytes now and 16385 after close.
    ASSERT_EQ(w->write("x", 1), 1);
    EXPECT_EQ(statSize(path), 16384);
    ASSERT_EQ(w->close(), 0);
    EXPECT_EQ(statSize(path), 16385);
    EXPECT_EQ(w->close(), 0);  // second close is harmless
    EXPECT_EQ(w->write("x", 1), -1);
    EXPECT_EQ(w->error(), EBADF);
}

TEST(POSIXIOHandle, WriteHandleTellsButDoesNotSeek) {
    TempDir dir;
    std::unique_ptr<IOHandle> w(openIOHandle(dir.file("t").c_str(), "w"));
    ASSERT_EQ(w->write("0123456789", 10), 10);
    // A zero move from the current position is a pure query, and it counts the ten bytes that are
    // still buffered. Any real repositioning, even to the start, is refused with EBADF.
    EXPECT_EQ(w->seek(0, 1), 10);
    EXPECT_EQ(w->seek(0, 0), -1);
    EXPECT_EQ(w->error(), EBADF);
    char c;
    EXPECT_EQ(w->read(&c, 1), -1);
    EXPECT_EQ(w->dup(), nullptr);
}

TEST(POSIXIOHandle, SeekTable) {
    TempDir dir;
    std::string path = dir.file("s");
    const size_t n = 100000;
    std::string data = pattern(n);
    writeFile(path, data);
    struct Case {
        off_t off;
        int whence;
        off_t target;  // -1: fails with EINVAL
    };
    // The cases run in order on one handle, so the relative ones depend on the rows before them.
    // Seeking to 50 and reading 10 bytes leaves 60, so +10 gives 70; reading again leaves 80, so
    // -20 gives 60. An offset equal to n is valid, n + 1 is not, and the unknown whence 7 counts
    // from the start.
    const Case cases[] = {
        {50, 0, 50},        {10, 1, 70},          {-20, 1, 60},          {0, 2, (off_t)n},
        {-1, 2, (off_t)n - 1}, {70000, 0, 70000}, {5, 0, 5},            {(off_t)n, 0, (off_t)n},
        {(off_t)n + 1, 0, -1}, {-1, 0, -1},       {1, 2, -1},           {99999, 7, 99999},
    };
    std::unique_ptr<IOHandle> r(openIOHandle(path.c_str(), "r"));
    char first[100];
    ASSERT_EQ(r->read(first, 100), 100);
    // Expected position, 100 after the first read. Each successful case updates it, and the
    // failing ones compare against it.
    off_t pos = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.off << "," << c.whence);
        off_t got = r->seek(c.off, c.whence);
        if (c.target < 0) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(r->error(), EINVAL);
            EXPECT_EQ(r->seek(0, 1), pos);  // a failed seek leaves the position
            continue;
        }
        ASSERT_EQ(got, c.target);
        char b[10];
        ssize_t k = r->read(b, sizeof b);
        // Near the end fewer than ten bytes remain: target 99999 leaves one, and target n leaves
        // none, so read must return 0 there.
        size_t expect = std::min<size_t>(10, n - (size_t)c.target);
        ASSERT_EQ(k, (ssize_t)expect);
        EXPECT_EQ(std::string(b, (size_t)k), data.substr((size_t)c.target, expect));
        pos = c.target + k;
        EXPECT_EQ(r->seek(0, 1), pos);
    }
}

TEST(POSIXIOHandle, PipeReadsButCannotSeek) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Twelve bytes fit in the pipe's own buffer, so this write cannot block although nobody is
    // reading yet. Closing the write end afterwards is what lets the last getline see the end
    // instead of waiting for more.
    ASSERT_EQ(::write(fds[1], "hello\nworld\n", 12), 12);
    ::close(fds[1]);
    POSIXIOHandle h(fds[0], false);
    EXPECT_EQ(h.fileSize(), -1);
    // The refused seek must not consume anything: the first getline below still gets the whole
    // first line.
    EXPECT_EQ(h.seek(3, 0), -1);
    EXPECT_EQ(h.error(), EBADF);
    char* line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap), 6);
    EXPECT_STREQ(line, "hello\n");
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap), 6);
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap), 0);
    free(line);
}

TEST(POSIXIOHandle, InheritedDescriptorKeepsItsPosition) {
    TempDir dir;
    std::string path = dir.file("pos");
    writeFile(path, "0123456789");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Moves the raw descriptor before the handle exists. The handle has to take its starting
    // position from the descriptor, while fileSize still reports all 10 bytes rather than the 6
    // remaining.
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    POSIXIOHandle h(fd, false);
    EXPECT_EQ(h.fileSize(), 10);
    EXPECT_EQ(h.seek(0, 1), 4);
    EXPECT_EQ(readAll(&h), "456789");
}

TEST(POSIXIOHandle, DuplicatesReadIndependently) {
    TempDir dir;
    std::string path = dir.file("dup");
    std::string data = pattern(50000);
    writeFile(path, data);
    std::unique_ptr<IOHandle> a(openIOHandle(path.c_str(), "r"));
    char b1[1000];
    ASSERT_EQ(a->read(b1, 1000), 1000);
    // Source and duplicate use the same descriptor but each keeps its own position, so neither may
    // rely on where the other left the file.
    std::unique_ptr<IOHandle> d(a->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isShared());
    EXPECT_EQ(d->fileSize(), 50000);
    ASSERT_EQ(d->seek(30000, 0), 30000);
    // Larger than one 16384-byte buffer, so after the duplicate has read elsewhere the source must
    // fetch from the file again, not just drain what it had buffered.
    char b2[20000];
    ASSERT_EQ(d->read(b2, 20000), 20000);
    EXPECT_EQ(std::string(b2, 20000), data.substr(30000));
    // The source continues where it was.
    ASSERT_EQ(a->read(b2, 20000), 20000);
    EXPECT_EQ(std::string(b2, 20000), data.substr(1000, 20000));
    EXPECT_EQ(d->close(), 0);
    d.reset();
    ASSERT_EQ(a->read(b2, 100), 100);  // the duplicate did not close the descriptor
    EXPECT_EQ(std::string(b2, 100), data.substr(21000, 100));
}

TEST(POSIXIOHandle, OpenFailuresCarryErrno) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* mode;
        int err;
    };
    // Opening a directory read-only succeeds at system level, so EISDIR takes a check of its own.
    // The upper-case S3 prefix is not taken for an object store; the name is looked up as a local
    // path and is missing.
    const Case cases[] = {
        {dir.file("missing"), "r", ENOENT},
        {dir.file("missing"), "q", ENOENT},
        {dir.path(), "r", EISDIR},
        {dir.file("no/such/dir/f"), "w", ENOENT},
        {"S3://bucket/key", "r", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared first so that a value left by an earlier case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(openIOHandle(c.path.c_str(), c.mode), nullptr);
        EXPECT_EQ(errno, c.err);
    }
}

TEST(POSIXIOHandle, WriteFailureIsReported) {
    // On Linux this device opens normally and fails each write with ENOSPC, which gives a full
    // disk on demand.
    std::unique_ptr<IOHandle> w(openIOHandle("/dev/full", "w"));
    ASSERT_TRUE(w);
    std::string data = pattern(40000);
    // The first buffer fills silently; the write that needs a flush fails.
    EXPECT_EQ(w->write(data.data(), data.size()), -1);
    EXPECT_EQ(w->error(), ENOSPC);
    // Close must fail too, so a caller that checks only the result of close still learns that data
    // was lost.
    EXPECT_EQ(w->close(), -1);
}

TEST(POSIXIOHandle, MtimeOfOpenFile) {
    TempDir dir;
    std::string path = dir.file("m");
    writeFile(path, "x");
    // The first entry is the access time and the second the modification time. They differ so that
    // returning the wrong one would show.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::unique_ptr<IOHandle> r(openIOHandle(path.c_str(), "r"));
    EXPECT_EQ(r->mtime(), 1234567890);
    r->close();
    EXPECT_EQ(r->mtime(), -1);
}

// ------------------------------------------------------------ getline etc.

TEST(IOHandleGetline, LinesAndEnd) {
    const char text[] = "ab\ncd";
    // The length 5 leaves out the literal's terminating NUL, which would otherwise be read as a
    // sixth data byte.
    MemoryIOHandle h(text, 5);
    char* line = nullptr;
    size_t cap = 0;
    // With a null line and zero capacity getline allocates the buffer itself; later calls reuse or
    // grow it, and the caller frees it at the end. The delimiter is kept and counted, hence 3 for
    // "ab" plus newline.
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\n'), 3);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(cap, 4096u);
    // A last line without a delimiter is still returned with its length; only the call after it
    // gives 0.
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\n'), 2);
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\n'), 0);
    EXPECT_EQ(IOHandle::getline(&h, nullptr, &cap, '\n'), -1);
    EXPECT_EQ(IOHandle::getline(&h, &line, nullptr, '\n'), -1);
    free(line);
}

TEST(IOHandleGetline, LongLineGrowsBuffer) {
    TempDir dir;
    std::string path = dir.file("long");
    std::string data = std::string(10000, 'x') + "\n" + "tail\n";
    writeFile(path, data);
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    char* line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(IOHandle::getline(h.get(), &line, &cap), 10001);
    // The line needs 10001 bytes plus a terminator, which neither 4096 nor 8192 can hold, so the
    // capacity ends at the next power of two.
    EXPECT_EQ(cap, 16384u);
    EXPECT_EQ(std::string(line), data.substr(0, 10001));
    EXPECT_EQ(IOHandle::getline(h.get(), &line, &cap), 5);
    EXPECT_STREQ(line, "tail\n");
    free(line);
}

TEST(IOHandleGetline, LineLimitRefusesWhileReading) {
    // A line of exactly the limit (newline included) is taken; one byte more
    // is refused after reading no more than one byte past the limit.
    std::string text = std::string(9, 'x') + "\n" + std::string(1 << 20, 'y');
    MemoryIOHandle h(text.data(), text.size());
    char* line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\n', 10), 10);
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\n', 10000), IOHandle::kLineTooLong);
    // The rest of the text is one line of 1 MiB. A limit checked only after collecting the line
    // would have pushed the capacity past 1048576.
    EXPECT_LE(cap, 32768u);
    // Ten bytes of the first line plus 10001 of the refused one: the bytes read before the refusal
    // stay consumed.
    EXPECT_EQ(h.seek(0, 1), off_t(10 + 10001));
    free(line);
}

TEST(IOHandleGetline, OtherDelimiterAndCallerBuffer) {
    const char text[] = "a\0bb\0ccc";
    // The length must be given, since the data holds NULs and strlen would stop at 1. The eight
    // bytes are "a", NUL, "bb", NUL and "ccc".
    MemoryIOHandle h(text, 8);
    size_t cap = 3;  // a small caller buffer grows as needed
    // Has to come from malloc, because getline may reallocate it. The second line takes three
    // bytes with its delimiter and a fourth for the terminator, more than the capacity given here.
    char* line = (char*)malloc(cap);
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\0'), 2);
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\0'), 3);
    // Compares three bytes so that the stored NUL delimiter is included; a string comparison would
    // stop before it.
    EXPECT_EQ(memcmp(line, "bb", 3), 0);
    EXPECT_EQ(IOHandle::getline(&h, &line, &cap, '\0'), 3);
    EXPECT_STREQ(line, "ccc");
    free(line);
}

TEST(IOHandleGetline, ReadErrorIsNotEndOfInput) {
    struct Case {
        std::string good;
        int lines;  // complete lines before the failure
    };
    const Case cases[] = {{"", 0}, {"abc", 0}, {"one\ntwo\nthr", 2}, {std::string(300, 'y'), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.good.size());
        FailingHandle h(c.good);
        char* line = nullptr;
        size_t cap = 0;
        for (int i = 0; i < c.lines; ++i) EXPECT_GT(IOHandle::getline(&h, &line, &cap), 0);
        // In the third case "thr" has been read when the source fails. At a true end it would be
        // returned as a last line of length 3; here the call must give -1, or truncated input
        // would look complete.
        EXPECT_EQ(IOHandle::getline(&h, &line, &cap), -1);
        EXPECT_EQ(h.error(), EIO);
        free(line);
    }
}

TEST(IOHandlePrintf, StackAndHeapPaths) {
    // The formatted text needs one byte more for its terminator, so 1023 just fits in 1024 bytes
    // and 1024 does not. These two neighbours exercise the switch between the two paths.
    for (size_t n : {0u, 1u, 1023u, 1024u, 5000u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'q');
        // A distinct last character exposes a lost final byte, the usual result of formatting into
        // a buffer one byte too small. The guard keeps n - 1 from wrapping when n is 0.
        if (n) text[n - 1] = '!';
        MallocIOHandle h;
        EXPECT_EQ(IOHandle::printf(&h, "%s", text.c_str()), (int)n);
        EXPECT_EQ(std::string((const char*)h.bytes(), h.length()), text);
    }
    MallocIOHandle h;
    EXPECT_EQ(IOHandle::printf(&h, "%s:%d-%u\n", "chr1", 10, 20u), 11);
    EXPECT_EQ(std::string((const char*)h.bytes(), h.length()), "chr1:10-20\n");
    MemoryIOHandle ro("x", 1);
    EXPECT_EQ(IOHandle::printf(&ro, "abc"), -1);
}

TEST(IOHandleCopy, RangesAndFailures) {
    const std::string data = pattern(5000);
    // The range is half open, so 3 to 10 copies 7 bytes and 100 to 100 copies none. Result 0 means
    // complete, -2 that the source fell short or failed, and -3 that the destination refused the
    // data.
    struct Case {
        off_t begin, end;
        int result;
        size_t copied;
    };
    const Case cases[] = {
        {0, 5000, 0, 5000}, {3, 10, 0, 7},  {4999, 5000, 0, 1}, {100, 100, 0, 0},
        {0, 1024, 0, 1024}, {0, 1025, 0, 1025},
        // The source ends before the range does: reported, not quietly short.
        {4000, 6000, -2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << "-" << c.end);
        MemoryIOHandle src(data.data(), data.size());
        MallocIOHandle dst;
        EXPECT_EQ(dst.copy(&src, c.begin, c.end, nullptr), c.result);
        // Also checked when copy fails: for 4000 to 6000 the 1000 bytes that existed have already
        // been written to the destination and stay there.
        EXPECT_EQ(std::string((const char*)dst.bytes(), dst.length()),
                  data.substr((size_t)c.begin, c.copied));
    }
    MemoryIOHandle src(data.data(), data.size());
    MemoryIOHandle readOnly(data.data(), data.size());
    EXPECT_EQ(readOnly.copy(&src, 0, 100, nullptr), -3);
    FailingHandle failing(std::string(100, 'z'));
    MallocIOHandle dst;
    // A failing source and one that merely ends early both give -2; the error kept by the source
    // tells them apart.
    EXPECT_EQ(dst.copy(&failing, 0, 500, nullptr), -2);
    EXPECT_EQ(failing.error(), EIO);
}

// ---------------------------------------------------------- memory handles

TEST(MemoryIOHandle, ReadSeekAndDirection) {
    const std::string data = "line1\nline2\nend";
    MemoryIOHandle h(data.data(), data.size());
    char b[64];
    EXPECT_EQ(h.read_until(b, sizeof b, '\n'), 6);
    // Here the size limit stops the read before any newline: three bytes of "line2" are taken, so
    // the position is 6 + 3 = 9.
    EXPECT_EQ(h.read_until(b, 3, '\n'), 3);
    EXPECT_EQ(h.seek(0, 1), 9);
    EXPECT_EQ(h.seek(-3, 2), 12);
    EXPECT_EQ(h.read(b, sizeof b), 3);
    EXPECT_EQ(std::string(b, 3), "end");
    EXPECT_EQ(h.read(b, sizeof b), 0);
    EXPECT_EQ(h.seek(-1, 0), -1);
    EXPECT_EQ(h.error(), EINVAL);
    EXPECT_EQ(h.seek(1, 2), -1);  // a view cannot grow
    EXPECT_EQ(h.write("x", 1), -1);
    EXPECT_EQ(h.error(), EBADF);
    EXPECT_EQ(h.fileSize(), (off_t)data.size());

    // The source stands at its end at this point, yet the duplicate starts at the beginning, and
    // reading it leaves the source's position alone.
    std::unique_ptr<IOHandle> d(h.dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isShared());
    EXPECT_EQ(readAll(d.get(), 4), data);
    EXPECT_EQ(h.seek(0, 1), (off_t)data.size());
}

TEST(MallocIOHandle, GrowsByWriteAndSeek) {
    MallocIOHandle h;
    // Seeking beyond the end grows the contents at once, without a write, and the gap reads as
    // zero bytes.
    EXPECT_EQ(h.seek(100, 0), 100);
    EXPECT_EQ(h.length(), 100u);
    EXPECT_EQ(std::string((const char*)h.bytes(), 100), std::string(100, '\0'));
    EXPECT_EQ(h.write("abc", 3), 3);
    EXPECT_EQ(h.length(), 103u);
    EXPECT_EQ(h.seek(1, 0), 1);
    // Overwrites bytes 1 and 2 inside the existing data, so the length stays 103. The position is
    // then 3, which shows that the following seek with whence 2 counts from the length and not
    // from the last write.
    EXPECT_EQ(h.write("XY", 2), 2);
    EXPECT_EQ(h.length(), 103u);
    EXPECT_EQ(h.seek(0, 2), 103);
    std::string big = pattern(1 << 20);
    EXPECT_EQ(h.write(big.data(), big.size()), (ssize_t)big.size());
    EXPECT_EQ(h.length(), 103u + big.size());
    // The explicit length is needed because the expected text begins with a NUL.
    EXPECT_EQ(std::string((const char*)h.bytes(), 3), std::string("\0XY", 3));
    EXPECT_EQ(std::string((const char*)h.bytes() + 103, big.size()), big);
    char c;
    EXPECT_EQ(h.read(&c, 1), -1);
    EXPECT_EQ(h.error(), EBADF);
    EXPECT_EQ(h.seek(-1, 0), -1);
}

// ------------------------------------------------------------ mapped files

TEST(MemmapIOHandle, ReadsThroughFactory) {
    TempDir dir;
    std::string path = dir.file("mapped");
    std::string data = pattern(300000);
    writeFile(path, data);
    std::unique_ptr<IOHandle> h(openIOHandle(("mmap://" + path).c_str(), "r"));
    ASSERT_TRUE(h);
    // The factory returns a base pointer; the cast proves that the prefix chose the mapped type
    // and gives access to bytes and length.
    auto* m = dynamic_cast<MemmapIOHandle*>(h.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fileSize(), 300000);
    EXPECT_EQ(std::string((const char*)m->bytes(), m->length()), data);
    EXPECT_EQ(m->seek(123456, 0), 123456);
    EXPECT_EQ(readAll(m), data.substr(123456));
    EXPECT_EQ(m->write("x", 1), -1);
    std::unique_ptr<IOHandle> d(m->dup());
    ASSERT_TRUE(d);
    EXPECT_EQ(readAll(d.get(), 65536), data);
    d.reset();
    EXPECT_EQ(m->close(), 0);
}

TEST(MemmapIOHandle, RelativePathAndEmptyFile) {
    TempDir dir;
    writeFile(dir.file("rel"), "relative");
    writeFile(dir.file("empty"), "");
    // Changing directory affects the whole process, so the old one is saved and restored before
    // the fatal checks on the handles, which could leave the test early.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::unique_ptr<IOHandle> h(openIOHandle("mmap://rel", "r"));
    // The system call mmap rejects a length of zero, so an empty file needs its own path to open
    // successfully.
    std::unique_ptr<IOHandle> e(openIOHandle("mmap://empty", "r"));
    errno = 0;
    std::unique_ptr<IOHandle> missing = openIOHandle("mmap://nothere", "r");
    // Saved at once, since the chdir that follows may change errno.
    int missingErr = errno;
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(readAll(h.get()), "relative");
    ASSERT_TRUE(e);  // an empty file maps as no bytes
    EXPECT_EQ(e->fileSize(), 0);
    EXPECT_EQ(readAll(e.get()), "");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(missingErr, ENOENT);
}

TEST(MemmapIOHandle, WritesAndTrimsAtClose) {
    TempDir dir;
    std::string path = dir.file("wmap");
    // Three MiB written in growing pieces, starting at 7 and 15 bytes, so the mapped file has to
    // be enlarged while data is already in it.
    std::string data = pattern(3 << 20);
    std::unique_ptr<IOHandle> h(openIOHandle(("mmap://" + path).c_str(), "w"));
    ASSERT_TRUE(h);
    size_t at = 0, piece = 7;
    while (at < data.size()) {
        size_t k = std::min(piece, data.size() - at);
        ASSERT_EQ(h->write(data.data() + at, k), (ssize_t)k);
        at += k;
        piece = piece * 2 + 1;
    }
    EXPECT_EQ(h->seek(0, 1), (off_t)data.size());
    // Seeking past the end extends with zero bytes.
    EXPECT_EQ(h->seek(10, 2), (off_t)data.size() + 10);
    EXPECT_EQ(h->write("end", 3), 3);
    ASSERT_EQ(h->close(), 0);
    // The file must end exactly after the last byte written: the data, the ten-byte gap and "end",
    // with no spare mapped space behind it.
    EXPECT_EQ(readFile(path), data + std::string(10, '\0') + "end");
    EXPECT_EQ(h->write("x", 1), -1);
    h.reset();
    // Destroying a handle that is already closed must not resize the file again; the 13 extra
    // bytes are the gap of 10 plus the 3 written.
    EXPECT_EQ(statSize(path), (off_t)data.size() + 13);

    // Destroyed without close: trimmed all the same.
    std::string path2 = dir.file("wmap2");
    {
        std::unique_ptr<IOHandle> w(openIOHandle(("mmap://" + path2).c_str(), "w"));
        ASSERT_EQ(w->write("abc", 3), 3);
    }
    EXPECT_EQ(readFile(path2), "abc");
}

// ------------------------------------------------------ archive members

class ArchiveIOHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Odd sizes matter: the ar format pads members to an even offset, so reaching the next
        // member means skipping one byte that belongs to neither.
        odd = pattern(4099, 7);
        big = pattern(70001, 9);
        writeFile(dir.file("dnamodel"), odd);
        writeFile(dir.file("dnamodel_v2"), "second");
        writeFile(dir.file("a_rather_long_member_name.json"), big);
        // Set before ar runs, because ar copies the modification time into the member's header.
        struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        utimensat(AT_FDCWD, dir.file("dnamodel").c_str(), times, 0);
        archive = dir.file("models.a");
        // The system ar tool writes the archive (GNU long-name table
        // included); U keeps real timestamps.
        std::string cmd = "cd '" + dir.path() +
                          "' && ar rcU models.a dnamodel dnamodel_v2 "
                          "a_rather_long_member_name.json 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    TempDir dir;
    std::string archive, odd, big;
};

TEST_F(ArchiveIOHandleTest, ReadsNamedMembers) {
    struct Case {
        std::string member;
        const std::string* data;
    };
    std::string second = "second";
    const Case cases[] = {{"dnamodel", &odd},
                          {"dnamodel_v2", &second},
                          {"a_rather_long_member_name.json", &big}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // The path is the archive's name, a slash and the member's name. A constructor cannot
        // return a failure, so error() has to be checked before the handle is used.
        ArchiveIOHandle h((archive + "/" + c.member).c_str(), "r");
        ASSERT_EQ(h.error(), 0) << h.strerror();
        EXPECT_EQ(h.memberName(), c.member);
        EXPECT_EQ(h.fileSize(), (off_t)c.data->size());
        EXPECT_EQ(readAll(&h, 5000), *c.data);
        EXPECT_EQ(h.close(), 0);
        char b;
        EXPECT_EQ(h.read(&b, 1), -1);
        EXPECT_EQ(h.error(), EBADF);
    }
    ArchiveIOHandle h((archive + "/dnamodel").c_str(), "r");
    // The archive file itself was created moments ago, so this value can only come from the
    // member's header.
    EXPECT_EQ(h.mtime(), 1500000000);
    EXPECT_EQ(h.seek(0, 0), -1);
    EXPECT_EQ(h.error(), EINVAL);
    EXPECT_EQ(h.write("x", 1), -1);
    EXPECT_EQ(h.dup(), nullptr);
}

TEST_F(ArchiveIOHandleTest, OpenFailures) {
    struct Case {
        std::string path;
        const char* mode;
        int err;
    };
    // A missing archive or member gives ENOENT, while a file that exists but is no archive, or a
    // write mode, gives EINVAL. Names without an archive part count as missing.
    const Case cases[] = {
        {archive + "/dnamode", "r", ENOENT},  // no prefix matching
        {archive + "/dnamodel", "w", EINVAL},
        {"dnamodel", "r", ENOENT},
        {"/dnamodel", "r", ENOENT},
        {dir.file("nothere.a") + "/x", "r", ENOENT},
        {dir.file("dnamodel") + "/x", "r", EINVAL},  // not an archive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ArchiveIOHandle h(c.path.c_str(), c.mode);
        EXPECT_EQ(h.error(), c.err);
        char b;
        EXPECT_EQ(h.read(&b, 1), -1);
    }
}

// ----------------------------------------------------------------- factory

// http(s) objects open as remote files (HttpFileTest, on loopback only).
// Object stores are read-only here: a write is refused before any credential
// lookup, so this test never reaches a metadata service or an endpoint.
// Reading them is tested against loopback servers in S3FileTest.
TEST(OpenIOHandle, ObjectStoresRefuseWrites) {
    for (const char* url : {"s3://bucket/key.bam", "oss://bucket/key.bam"}) {
        SCOPED_TRACE(url);
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(openIOHandle(url, "w"), nullptr);
        // Saved before the captured output is fetched, because that call does file work of its own
        // and may change errno.
        int e = errno;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, EROFS);
    }
}

TEST(OpenIOHandle, GzNamesWrapInBgzf) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("dir.gz").c_str(), 0777), 0);
    struct Case {
        const char* name;
        bool bgzf;
    };
    // Only the exact lower-case ending of the whole path counts. A directory ending in .gz does
    // not, which is why one is created above, and a file named just .gz does.
    const Case cases[] = {{"reads.vcf.gz", true},  {"reads.vcf.GZ", false},
                          {"reads.gz.txt", false}, {"dir.gz/reads", false},
                          {".gz", true},           {"gz", false},
                          {"reads.gzip", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        std::unique_ptr<IOHandle> w(openIOHandleGz(path.c_str(), "w"));
        ASSERT_TRUE(w);
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(w.get()) != nullptr, c.bgzf);
        ASSERT_EQ(w->write("data\n", 5), 5);
        ASSERT_EQ(w->close(), 0);
        w.reset();
        std::unique_ptr<IOHandle> r(openIOHandleGz(path.c_str(), "r"));
        ASSERT_TRUE(r);
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(r.get()) != nullptr, c.bgzf);
        EXPECT_EQ(readAll(r.get()), "data\n");
        if (c.bgzf) {
            // BGZF is a series of ordinary gzip members, so the standard tool must accept the
            // file; this checks the format independently of the reader used above.
            std::string cmd = "gzip -t '" + path + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }
    errno = 0;
    EXPECT_EQ(openIOHandleGz(dir.file("none.gz").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OpenIOHandle, FileSizes) {
    TempDir dir;
    writeFile(dir.file("sized"), pattern(12345));
    EXPECT_EQ(getFileSize(dir.file("sized").c_str()), 12345);
    EXPECT_EQ(getFileSize(dir.file("missing").c_str()), -1);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer, so the size has to be settled without such an
    // open.
    EXPECT_EQ(getFileSize(dir.file("fifo").c_str()), -1);  // and does not block
    EXPECT_EQ(getFileSize(("mmap://" + dir.file("sized")).c_str()), 12345);
}

TEST(OpenIOHandle, CompressionLevelFromMode) {
    struct Case {
        const char* mode;
        int level;
    };
    // Without a digit or u the level is -1, meaning none was given. A u gives 0 even when a digit
    // follows, several digits form one number, and only the first run of digits counts, so w1b2
    // gives 1.
    const Case cases[] = {{"w", -1}, {"wb9", 9}, {"w12", 12}, {"wu", 0}, {"wu6", 0},
                          {"r", -1}, {"w1b2", 1}, {"", -1},   {"w0", 0}};
    for (const Case& c : cases) EXPECT_EQ(compressionLevelFromMode(c.mode), c.level) << c.mode;
    EXPECT_EQ(compressionLevelFromMode(nullptr), -1);
}

TEST(OpenIOHandle, OpenSlotUsesFactory) {
    TempDir dir;
    writeFile(dir.file("a"), "A");
    writeFile(dir.file("b"), "B");
    std::unique_ptr<IOHandle> a(openIOHandle(dir.file("a").c_str(), "r"));
    std::unique_ptr<IOHandle> b(openLikeHandle(a.get(), dir.file("b").c_str(), "r"));
    ASSERT_TRUE(b);
    EXPECT_EQ(readAll(b.get()), "B");
    MemoryIOHandle m("x", 1);
    // The memory handle has no file behind it, yet the result is a mapped file: the path's prefix
    // decides the type, not the handle passed in.
    std::unique_ptr<IOHandle> c(openLikeHandle(&m, ("mmap://" + dir.file("a")).c_str(), "r"));
    ASSERT_TRUE(dynamic_cast<MemmapIOHandle*>(c.get()));
}

}  // namespace

namespace {

// The cheap look at a BGZF file past the last block an index knows: a data
// block after it is found, the end-of-file marker alone is not, and an
// offset where no block starts tells nothing.
TEST(IndexStale, BgzfDataPastBlock) {
    TempDir dir;
    const std::string one = dir.write("one.txt", "first block of text\n");
    const std::string two = dir.write("two.txt", "second block of text\n");
    ASSERT_EQ(0, std::system(("bgzip -c '" + one + "' > '" + dir.file("one.gz") + "'").c_str()));
    // bgzip ends each output with an empty end-of-file block, so the joined file holds the first
    // text, a marker, the second text and another marker.
    ASSERT_EQ(0, std::system(("bgzip -c '" + one + "' > '" + dir.file("both.gz") + "' && bgzip -c '" + two +
                              "' >> '" + dir.file("both.gz") + "'")
                                 .c_str()));
    EXPECT_FALSE(bgzfDataPastBlock(dir.file("one.gz"), 0));
    // The block right after offset 0 is the first marker, so the search has to go past an empty
    // block to find the second text.
    EXPECT_TRUE(bgzfDataPastBlock(dir.file("both.gz"), 0));
    EXPECT_FALSE(bgzfDataPastBlock(dir.file("both.gz"), 3));  // no block starts there
    EXPECT_FALSE(bgzfDataPastBlock(dir.file("both.gz"), 1 << 20));
    EXPECT_FALSE(bgzfDataPastBlock(one, 0));  // no BGZF at all
    EXPECT_FALSE(bgzfDataPastBlock(dir.file("none.gz"), 0));
}

// The warning names both files once, whether the index is older than its
// data or its data holds records it does not know; a fresh one says nothing.
TEST(IndexStale, WarnsOnceNamingBothFiles) {
    TempDir dir;
    // The data file is written before its index, so the index is not the older of the two and the
    // callback's answer decides.
    const std::string data = dir.write("d.txt", "x\n"), index = dir.write("d.txt.idx", "i\n");
    const std::string data2 = dir.write("e.txt", "x\n"), index2 = dir.write("e.txt.idx", "i\n");
    testing::internal::CaptureStderr();
    int calls = 0;
    // The callback counts its calls and answers whether the data holds records unknown to the
    // index. The repeated call must neither ask again nor print again, so the first pair adds one
    // to calls and the second pair one more.
    warnIfIndexStale(data, index, [&] { return ++calls, true; });
    warnIfIndexStale(data, index, [&] { return ++calls, true; });
    warnIfIndexStale(data2, index2, [&] { return ++calls, false; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);  // each index looked at once
    // Comparing the complete output proves two things at once: the first pair warned exactly once,
    // and the pair whose callback answered false printed nothing.
    EXPECT_EQ(err, "Warning: the index file " + index + " does not describe the data file " + data +
                       ": the data holds records the index does not know, which queries miss (index the file "
                       "again)\n");
}

}  // namespace
