// BGZF stream: round trips checked by bgzip (the htslib tool) in both
// directions, block layout, virtual offsets, corrupt inputs, asynchronous
// compression on the pool and block copy.
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../../support/TestUtil.h"

namespace fs = std::filesystem;

namespace {

// The writer cuts a block as soon as it holds kMax bytes (65280), so the tests find byte pos of
// the plain data in block pos / kMax at offset pos % kMax.
constexpr size_t kMax = BGZFHandle::kMaxBlockData;

// Deterministic data that compresses a little: runs of text mixed with noise.
std::string makeData(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps modulo 2^32, so the same n and seed give the same bytes in each
    // run, and a failure can be repeated.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top four bits choose the kind of byte: 0 to 9 give a raw byte from bits 16 to 23, 10
        // to 15 give a letter. The string has 11 characters, so the remainder never reaches its
        // terminating zero.
        s[i] = (x >> 28) < 10 ? char(x >> 16) : "ACGTACGTNN\n"[(x >> 24) % 11];
    }
    return s;
}

using testutil::readFile;
using testutil::writeFile;

// One compressed block: addr is where it starts in the file, size its whole length with header and
// trailer, isize the length of its data once inflated.
struct BlockInfo {
    uint64_t addr;
    size_t size;
    uint32_t isize;
};

// Walks the raw block chain of BGZF bytes.
std::vector<BlockInfo> blocks(const std::string& bytes) {
    std::vector<BlockInfo> out;
    size_t p = 0;
    // A BGZF header takes 18 bytes, so a shorter remainder cannot be read as a block. The walk
    // stops there and the check after the loop reports the leftover.
    while (p + 18 <= bytes.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + p);
        // Bytes 16 and 17 hold the block's total length minus one, low byte first. The 28-byte
        // end-of-file block stores 27.
        size_t total = size_t(b[16] | b[17] << 8) + 1;
        // A block that claims more bytes than are left is not recorded. p stays short of the end,
        // which fails the check below.
        if (p + total > bytes.size()) break;
        const uint8_t* t = b + total - 4;
        // The inflated length is the last four bytes, little-endian. The top byte is widened to
        // unsigned before the shift because 24 places could overflow a signed int.
        out.push_back({p, total, uint32_t(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24)});
        p += total;
    }
    // This failure does not end the function, so the caller still gets the blocks found so far.
    EXPECT_EQ(p, bytes.size()) << "block chain does not cover the file";
    return out;
}

// Writes data through a BGZF stream over a heap buffer and returns the bytes.
std::string compressToMemory(const std::string& data, int level = -1, size_t piece = 1 << 20) {
    // The stream owns the buffer from the next line on. The raw pointer stays usable only while h
    // lives, so the bytes are copied into the returned string before h goes away.
    auto* inner = new MallocIOHandle();
    BGZFHandle h(std::unique_ptr<IOHandle>(inner), level);
    // Empty data skips the loop, and what comes out is then written by close() alone.
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        EXPECT_EQ(h.write(data.data() + at, n), ssize_t(n));
    }
    // close() must come before the bytes are taken: it writes the partly filled last block and the
    // end-of-file block.
    EXPECT_EQ(h.close(), 0) << h.strerror();
    return std::string(reinterpret_cast<const char*>(inner->bytes()), inner->length());
}

// Reads a whole stream in pieces of `piece` bytes; returns false on error.
bool readAll(BGZFHandle& h, std::string* out, size_t piece) {
    // piece must be above zero. A read of zero bytes returns 0, which the loop would take for the
    // end of the stream.
    std::vector<char> buf(piece);
    for (;;) {
        ssize_t r = h.read(buf.data(), buf.size());
        // Bytes read before the error stay in out, which lets the corrupt input test check them
        // against the original.
        if (r < 0) return false;
        if (r == 0) return true;
        out->append(buf.data(), size_t(r));
    }
}

// googletest builds a new fixture object for each test, so each test works in its own temporary
// directory and file names can repeat between tests.
class BGZFTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    int sh(const std::string& cmd) const {
        // The commands run inside the temporary directory, so they can use bare file names. The
        // result is 0 only if the cd and the command after it both succeed.
        return system(("cd '" + dir_.path() + "' && " + cmd).c_str());
    }

    testutil::TempDir dir_{"bgzf_test"};
};

TEST_F(BGZFTest, RoundTripSizesAcceptedByBgzip) {
    // The sizes sit around the points where the block count changes: nothing, one byte, and one
    // byte either side of a full block and of two full blocks.
    const std::vector<size_t> sizes = {0,        1,           100,         kMax - 1,   kMax,
                                       kMax + 1, 2 * kMax,    2 * kMax + 1, 65536,     3 * kMax - 7,
                                       1000003};
    for (size_t n : sizes) {
        const std::string data = makeData(n, uint32_t(n));
        // 4099 does not divide 65280, so writes straddle block ends. The layout checked below must
        // depend on the total size only, not on how the data was cut into writes.
        const std::string bgzf = compressToMemory(data, -1, 4099);
        SCOPED_TRACE("size " + std::to_string(n));

        // Layout: full blocks of 65280 bytes, the rest, then the 28-byte EOF block.
        std::vector<BlockInfo> bl = blocks(bgzf);
        // Rounds up: 65280 bytes need one block, 65281 need two, and 0 need none, which leaves
        // only the end-of-file block.
        const size_t dataBlocks = (n + kMax - 1) / kMax;
        ASSERT_EQ(bl.size(), dataBlocks + 1);
        // Each data block but the last must be full. For n = 65281 the lengths are 65280 and 1.
        for (size_t i = 0; i < dataBlocks; ++i)
            EXPECT_EQ(bl[i].isize, i + 1 < dataBlocks ? kMax : n - i * kMax);
        EXPECT_EQ(bl.back().size, BGZFHandle::kEofSize);
        EXPECT_EQ(0, memcmp(bgzf.data() + bgzf.size() - 28, BGZFHandle::kEofBlock, 28));

        // The oracle reads it back and finds it sound.
        writeFile(path("ours.gz"), bgzf);
        // Both tools can check the file because a BGZF file is a chain of ordinary gzip members.
        ASSERT_EQ(sh("bgzip -t ours.gz && gzip -t ours.gz && bgzip -dc ours.gz > ours.out"), 0);
        EXPECT_EQ(readFile(path("ours.out")), data);

        // And we read it back in pieces of several sizes.
        for (size_t piece : {size_t(1), size_t(7), size_t(65280), size_t(1 << 20)}) {
            // Reading byte by byte is skipped only for the size 1000003; the next largest, 195833,
            // stays under the limit.
            if (piece == 1 && n > 200000) continue;
            BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
            std::string back;
            ASSERT_TRUE(readAll(r, &back, piece)) << r.strerror();
            EXPECT_EQ(back, data) << "piece " << piece;
            EXPECT_EQ(r.close(), 0);
        }
    }
}

TEST_F(BGZFTest, ReadsWhatBgzipWritesIncludingThreadedAndConcatenated) {
    const std::string data = makeData(700001, 7);
    writeFile(path("in.txt"), data);
    // The inputs cover the default level, level 9 with four threads, and level 0. In ac.gz the
    // end-of-file block of a.gz lies in the middle, so a reader that took an empty block for the
    // end would lose the second half.
    ASSERT_EQ(sh("bgzip -c in.txt > a.gz && bgzip -@4 -l 9 -c in.txt > b.gz && "
                 "bgzip -l 0 -c in.txt > c.gz && cat a.gz c.gz > ac.gz"),
              0);
    for (const char* name : {"a.gz", "b.gz", "c.gz", "ac.gz"}) {
        BGZFHandle r(std::make_unique<POSIXIOHandle>(path(name).c_str(), "r"), -1);
        EXPECT_FALSE(r.missingEOFAtOpen()) << name;
        std::string back;
        ASSERT_TRUE(readAll(r, &back, 30000)) << name << ": " << r.strerror();
        EXPECT_EQ(back, std::string(name) == "ac.gz" ? data + data : data) << name;
    }
}

TEST_F(BGZFTest, LevelsAndOpenFromMode) {
    const std::string data = makeData(300000, 3);
    // Level 0 only wraps the bytes in block headers and trailers, so its output is larger than the
    // input.
    size_t stored = compressToMemory(data, 0).size();
    size_t best = compressToMemory(data, 9).size();
    EXPECT_GT(stored, data.size());  // level 0 stores
    EXPECT_LT(best, stored);

    // open() takes the level from the mode and wraps a new inner handle.
    BGZFHandle proto(std::make_unique<POSIXIOHandle>(path("proto").c_str(), "w"), 6);
    std::unique_ptr<IOHandle> h(openLikeHandle(&proto, path("u.gz").c_str(), "wu"));
    ASSERT_NE(h, nullptr);
    // The u in the mode selects level 0, although the pattern handle has level 6.
    ASSERT_EQ(static_cast<BGZFHandle*>(h.get())->level(), 0);
    ASSERT_EQ(h->write(data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(h->close(), 0);
    // The size must match the in-memory stream exactly, so the level taken from the mode was
    // really used for the compression and not just stored.
    EXPECT_EQ(fs::file_size(path("u.gz")), stored);
    std::unique_ptr<IOHandle> h9(openLikeHandle(&proto, path("n.gz").c_str(), "wb9"));
    // A digit in the mode is taken as the level.
    EXPECT_EQ(static_cast<BGZFHandle*>(h9.get())->level(), 9);
    std::unique_ptr<IOHandle> hd(openLikeHandle(&proto, path("d.gz").c_str(), "w"));
    // With neither u nor a digit in the mode, the level 6 of the pattern handle carries over.
    EXPECT_EQ(static_cast<BGZFHandle*>(hd.get())->level(), 6);
}

TEST_F(BGZFTest, EmptyStreamIsExactlyTheEofBlock) {
    EXPECT_EQ(compressToMemory(""), std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
}

TEST_F(BGZFTest, FullBlockIsWrittenAtOnceAndEnsureRoomFlushes) {
    auto* inner = new MallocIOHandle();
    BGZFHandle h(std::unique_ptr<IOHandle>(inner), -1);
    const std::string data = makeData(kMax + 1, 1);
    ASSERT_EQ(h.write(data.data(), kMax), ssize_t(kMax));
    // The block is already in the inner handle although nothing was flushed or closed: reaching
    // kMax bytes is enough to write it.
    const size_t oneBlock = inner->length();
    EXPECT_GT(oneBlock, 0u);
    // sequenceOffset() keeps the number of finished blocks above the low 16 bits and the pending
    // bytes in them, so one full block and nothing pending gives 65536.
    EXPECT_EQ(h.sequenceOffset(), int64_t(1) << 16);
    ASSERT_EQ(h.write(data.data() + kMax, 1), 1);
    EXPECT_EQ(inner->length(), oneBlock);  // one byte pending
    EXPECT_EQ(h.sequenceOffset(), int64_t(1) << 16 | 1);
    // seek(0, 1) acts as tell. It has the same low 16 bits as sequenceOffset(), but above them the
    // block's address in the compressed output instead of its number.
    EXPECT_EQ(h.seek(0, 1), off_t(oneBlock << 16 | 1));

    // 65000 + 300 would not fit: the block is flushed first.
    ASSERT_EQ(h.write(data.data(), 65000 - 1), ssize_t(65000 - 1));
    // 65000 + 280 is exactly 65280, which still fits, so nothing is written.
    EXPECT_EQ(h.ensureRoom(280), 0);
    EXPECT_EQ(inner->length(), oneBlock);
    // 65000 + 300 passes the limit by 20, so the pending block goes out short and the next record
    // can start in a fresh one.
    EXPECT_EQ(h.ensureRoom(300), 0);
    EXPECT_GT(inner->length(), oneBlock);
    EXPECT_EQ(h.sequenceOffset(), int64_t(2) << 16);
    EXPECT_EQ(h.close(), 0);
}

TEST_F(BGZFTest, GziFromBgzipAgreesWithOurBlockOffsets) {
    const std::string data = makeData(5 * kMax + 1234, 11);
    {
        BGZFHandle h(std::make_unique<POSIXIOHandle>(path("x.gz").c_str(), "w"), 5);
        std::vector<std::pair<uint64_t, uint64_t>> ours;
        // No write is longer than a block, so each full write ends exactly on a block end and the
        // tell after it gives the address of the next block.
        for (size_t at = 0; at < data.size(); at += kMax) {
            size_t n = std::min(kMax, data.size() - at);
            ASSERT_EQ(h.write(data.data() + at, n), ssize_t(n));
            off_t tell = h.seek(0, 1);
            // The index has no entry for the first block, so each pair describes the block that
            // starts after this write: its compressed address and the plain bytes before it. The
            // five full writes give five pairs. The size condition would drop a pair that pointed
            // at the end-of-file block.
            if (n == kMax && at + n < data.size()) ours.emplace_back(uint64_t(tell) >> 16, at + n);
            // After a full write the offset in the block is 0 again; after the last write it is
            // 1234.
            EXPECT_EQ(tell & 0xffff, n == kMax ? 0 : off_t(n));
        }
        // The file must be complete before bgzip reads it to build the index.
        ASSERT_EQ(h.close(), 0);
        ASSERT_EQ(sh("bgzip -r x.gz"), 0);
        const std::string gzi = readFile(path("x.gz.gzi"));
        ASSERT_GE(gzi.size(), 8u);
        uint64_t count;
        memcpy(&count, gzi.data(), 8);
        // The index is an eight-byte count followed by pairs of eight-byte numbers, compressed
        // offset first. Copying them straight into integers relies on a little-endian machine.
        ASSERT_EQ(gzi.size(), 8 + 16 * count);
        std::vector<std::pair<uint64_t, uint64_t>> theirs;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t e[2];
            memcpy(e, gzi.data() + 8 + 16 * i, 16);
            theirs.emplace_back(e[0], e[1]);
        }
        EXPECT_EQ(theirs, ours);
    }
}

TEST_F(BGZFTest, VirtualOffsetsSeekAndTell) {
    const std::string data = makeData(4 * kMax + 99, 5);
    const std::string bgzf = compressToMemory(data, -1, 1000);
    BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
    // Record the virtual offset of every 997th byte while reading through.
    std::vector<std::pair<off_t, size_t>> marks;
    std::string seen;
    char buf[997];
    for (;;) {
        // The position is taken before the read, so each mark names the first byte that the read
        // returns.
        off_t at = r.seek(0, 1);
        ssize_t n = r.read(buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        marks.emplace_back(at, seen.size());
        seen.append(buf, size_t(n));
    }
    ASSERT_EQ(seen, data);
    // Jump around, backwards too, and read 50 bytes at each mark.
    for (size_t k = 0; k < marks.size(); ++k) {
        // The data is 261219 bytes, which makes 263 marks when the reads come back full. 37 has no
        // factor in common with 263, so the stepping visits each mark once, in a scattered order.
        const auto& m = marks[(k * 37) % marks.size()];
        ASSERT_EQ(r.seek(m.first, 0), m.first);
        ssize_t n = r.read(buf, 50);
        // The last mark stands at byte 261214 and has only 5 bytes after it, so the expected
        // length is cut to what is left.
        size_t want = std::min<size_t>(50, data.size() - m.second);
        ASSERT_EQ(n, ssize_t(want));
        EXPECT_EQ(std::string(buf, want), data.substr(m.second, want));
    }
    // The last byte of a block: tell moves on to the next block.
    std::vector<BlockInfo> bl = blocks(bgzf);
    // The first block starts at address 0, so inside it a virtual offset equals the plain
    // position.
    ASSERT_EQ(r.seek(off_t(kMax - 1), 0), off_t(kMax - 1));
    ASSERT_EQ(r.read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[kMax - 1]);
    EXPECT_EQ(r.seek(0, 1), off_t(bl[1].addr << 16));
    // A seek within the current block is accepted up to its length.
    ASSERT_EQ(r.seek(off_t(bl[1].addr << 16 | 5), 0), off_t(bl[1].addr << 16 | 5));
    ASSERT_EQ(r.read(buf, 1), 1);
    EXPECT_EQ(buf[0], data[kMax + 5]);
    // An offset equal to the block's length names its end and is allowed here; the next test
    // covers an offset beyond it.
    EXPECT_EQ(r.seek(off_t(bl[1].addr << 16 | kMax), 0), off_t(bl[1].addr << 16 | kMax));
    // Other seeks are usage errors and do not break the stream.
    EXPECT_EQ(r.seek(10, 1), -1);
    EXPECT_EQ(r.error(), BGZFHandle::kUsageError);
    EXPECT_STREQ(r.strerror(), "usage error");
    EXPECT_EQ(r.seek(0, 2), -1);
    ASSERT_EQ(r.seek(0, 0), 0);
    // A read of zero bytes returns 0 without meaning the end of the stream: the next read still
    // gets its three bytes.
    EXPECT_EQ(r.read(buf, 0), 0);
    ASSERT_EQ(r.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), data.substr(0, 3));
    // The usage errors from the refused seeks are gone once the stream has been moved and read
    // with success.
    EXPECT_EQ(r.error(), 0);
}

TEST_F(BGZFTest, VirtualOffsetPastItsBlockIsRejected) {
    const std::string data = makeData(kMax + 10, 9);  // second block holds 10 bytes
    const std::string bgzf = compressToMemory(data);
    const uint64_t second = blocks(bgzf)[1].addr;
    char c;
    {
        // Detected when the block is loaded; stays refused until a new seek.
        BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
        // The seek succeeds because the second block has not been loaded and its length of 10 is
        // not yet known. The read has to find out that 11 lies past the end.
        ASSERT_EQ(r.seek(off_t(second << 16 | 11), 0), off_t(second << 16 | 11));
        EXPECT_EQ(r.read(&c, 1), -1);
        EXPECT_EQ(r.error(), BGZFHandle::kUsageError);
        EXPECT_STREQ(r.strerror(), "virtual offset beyond the end of its block");
        EXPECT_EQ(r.read(&c, 1), -1);
        // Offset 9 is the last byte of the block. A valid seek makes the stream usable again after
        // the refusal.
        ASSERT_EQ(r.seek(off_t(second << 16 | 9), 0), off_t(second << 16 | 9));
        ASSERT_EQ(r.read(&c, 1), 1);
        EXPECT_EQ(c, data.back());
    }
    {
        // Detected at once when the block is already loaded.
        BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
        ASSERT_EQ(r.seek(off_t(second << 16 | 2), 0), off_t(second << 16 | 2));
        ASSERT_EQ(r.read(&c, 1), 1);
        // The read above has loaded the block, so its length is known and the seek itself can
        // refuse.
        EXPECT_EQ(r.seek(off_t(second << 16 | 11), 0), -1);
        EXPECT_STREQ(r.strerror(), "virtual offset beyond the end of its block");
        // Offset exactly at the end is the end of the block's data.
        ASSERT_EQ(r.seek(off_t(second << 16 | 10), 0), off_t(second << 16 | 10));
        // Only the end-of-file block follows, so the read reports the end with 0 instead of an
        // error.
        EXPECT_EQ(r.read(&c, 1), 0);
    }
}

TEST_F(BGZFTest, CorruptInputsGiveClearErrors) {
    const std::string data = makeData(3 * kMax + 500, 13);
    const std::string good = compressToMemory(data);
    const std::vector<BlockInfo> bl = blocks(good);
    // Three full blocks, one of 500 bytes and the end-of-file block. The cases below pick their
    // places by these indexes.
    ASSERT_EQ(bl.size(), 5u);

    // Works on a copy, so the cases do not affect each other. The XOR with a nonzero value
    // guarantees that the byte really changes.
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = char(s[at] ^ 0x5a);
        return s;
    };
    std::string plainGzip;
    {
        writeFile(path("plain.txt"), data);
        ASSERT_EQ(sh("gzip -c plain.txt > plain.gz"), 0);
        plainGzip = readFile(path("plain.gz"));
    }
    // A null text leaves the message unchecked. oracleFails is false where bgzip is not required
    // to reject the input.
    struct Case {
        const char* what;
        std::string bytes;
        int flag;
        const char* text;
        bool oracleFails = true;
    };
    // The places follow the block format: 10 bytes in is still inside the 18-byte header, 40 is
    // past it in the deflate data, and the last 8 bytes are the CRC followed by the inflated
    // length. A change at size - 8 thus hits the CRC, one at size - 4 the length.
    const std::vector<Case> cases = {
        {"cut inside a block", good.substr(0, bl[2].addr + 100), BGZFHandle::kIoError, "truncated file"},
        {"cut inside a header", good.substr(0, bl[2].addr + 10), BGZFHandle::kHeaderError,
         "corrupted or invalid header"},
        // htslib only warns about these two and about a wrong ISIZE; we
        // refuse them so that a cut file never reads as complete.
        {"cut exactly between blocks", good.substr(0, bl[3].addr), BGZFHandle::kIoError,
         "missing end-of-file block (truncated file)", false},
        {"end-of-file block dropped", good.substr(0, bl[4].addr), BGZFHandle::kIoError,
         "missing end-of-file block (truncated file)", false},
        {"bad CRC", flip(bl[1].addr + bl[1].size - 8), BGZFHandle::kZlibError, "block CRC-32 mismatch"},
        {"bad ISIZE", flip(bl[1].addr + bl[1].size - 4), BGZFHandle::kZlibError,
         "inflated length differs from the block's ISIZE", false},
        {"bad deflate data", flip(bl[1].addr + 40), BGZFHandle::kZlibError, nullptr},
        {"bad magic", flip(bl[2].addr), BGZFHandle::kHeaderError, "corrupted or invalid header"},
        // htslib also reads plain gzip; this stream reads BGZF only.
        {"plain gzip", plainGzip, BGZFHandle::kHeaderError, "corrupted or invalid header", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both over memory and over a file, which is checked for the
        // end-of-file block at open.
        for (int viaFile = 0; viaFile < 2; ++viaFile) {
            IOHandle* inner;
            if (viaFile) {
                writeFile(path("bad.gz"), c.bytes);
                inner = new POSIXIOHandle(path("bad.gz").c_str(), "r");
            } else {
                inner = new MemoryIOHandle(c.bytes.data(), c.bytes.size());
            }
            // r takes ownership of the inner handle whichever kind was made, so nothing needs to
            // be deleted here.
            BGZFHandle r(std::unique_ptr<IOHandle>(inner), -1);
            std::string back;
            EXPECT_FALSE(readAll(r, &back, 10000));
            EXPECT_EQ(r.error(), c.flag);
            if (c.text) {
                EXPECT_STREQ(r.strerror(), c.text);
            }
            EXPECT_LE(back.size(), data.size());
            // What was delivered before the error must be an unchanged start of the original. Data
            // from the damaged block itself must not get through.
            EXPECT_EQ(back, data.substr(0, back.size()));
            // Unlike a usage error, damage in the input stays with the stream, so close() reports
            // it too.
            EXPECT_EQ(r.close(), -1);
        }
        // The oracle agrees that each of them is broken.
        if (c.oracleFails) {
            writeFile(path("bad.gz"), c.bytes);
            EXPECT_NE(sh("bgzip -t bad.gz 2>/dev/null"), 0);
        }
    }
}

TEST_F(BGZFTest, MissingEofIsKnownAtOpenForLocalFiles) {
    const std::string good = compressToMemory(makeData(100000, 2));
    const std::vector<BlockInfo> bl = blocks(good);
    // 100000 bytes make two data blocks, 65280 and 34720. The cut keeps just the first, which is
    // sound in itself, so only the absent end-of-file block shows that data was lost.
    writeFile(path("cut.gz"), good.substr(0, bl[1].addr));
    writeFile(path("good.gz"), good);
    BGZFHandle cut(std::make_unique<POSIXIOHandle>(path("cut.gz").c_str(), "r"), -1);
    BGZFHandle ok(std::make_unique<POSIXIOHandle>(path("good.gz").c_str(), "r"), -1);
    EXPECT_TRUE(cut.missingEOFAtOpen());
    EXPECT_FALSE(ok.missingEOFAtOpen());
    // checkEOF() gives 0 when the end-of-file block is absent and 1 when it is there.
    EXPECT_EQ(cut.checkEOF(), 0);
    EXPECT_EQ(ok.checkEOF(), 1);
    // Opening leaves the position at the start.
    char c;
    ASSERT_EQ(ok.read(&c, 1), 1);
    // Seeking straight to the end of a cut file is not a clean end either.
    ASSERT_EQ(cut.seek(off_t(bl[1].addr << 16), 0), off_t(bl[1].addr << 16));
    EXPECT_EQ(cut.read(&c, 1), -1);
    EXPECT_EQ(cut.error(), BGZFHandle::kIoError);
}

TEST_F(BGZFTest, WriteStreamRefusesReadsAndReadStreamRefusesWrites) {
    auto* inner = new MallocIOHandle();
    BGZFHandle w(std::unique_ptr<IOHandle>(inner), -1);
    char c = 'x';
    EXPECT_EQ(w.read(&c, 1), -1);
    EXPECT_EQ(w.error(), BGZFHandle::kUsageError);
    // A write stream supports only the tell form, seek(0, 1); a real move is refused.
    EXPECT_EQ(w.seek(5, 0), -1);
    EXPECT_EQ(w.dup(), nullptr);
    EXPECT_EQ(w.write(&c, 1), 1);  // usage errors are not sticky
    EXPECT_EQ(w.close(), 0);

    const std::string bgzf = compressToMemory("abc");
    BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
    EXPECT_EQ(r.write(&c, 1), -1);
    EXPECT_EQ(r.flush(), -1);
    EXPECT_EQ(r.error(), BGZFHandle::kUsageError);
    std::string back;
    // The refused write and flush must not have moved or spoiled the stream: all three bytes are
    // still read.
    ASSERT_TRUE(readAll(r, &back, 2));
    EXPECT_EQ(back, "abc");
}

TEST_F(BGZFTest, DuplicateReadsIndependently) {
    const std::string data = makeData(3 * kMax, 4);
    writeFile(path("d.gz"), compressToMemory(data));
    BGZFHandle r(std::make_unique<POSIXIOHandle>(path("d.gz").c_str(), "r"), -1);
    r.setCache(true);
    char buf[100];
    ASSERT_EQ(r.read(buf, 100), 100);
    // The duplicate is made after 100 bytes were read, yet it starts at the beginning of the data,
    // while the original carries on at byte 100.
    std::unique_ptr<IOHandle> d(r.dup());
    ASSERT_NE(d, nullptr);
    std::string all;
    ASSERT_TRUE(readAll(*static_cast<BGZFHandle*>(d.get()), &all, 5000));
    EXPECT_EQ(all, data);
    ASSERT_EQ(r.read(buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(100, 100));
}

TEST_F(BGZFTest, CacheServesSteppingBack) {
    const std::string data = makeData(3 * kMax, 8);
    const std::string bgzf = compressToMemory(data);
    const std::vector<BlockInfo> bl = blocks(bgzf);
    BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
    ASSERT_EQ(r.setCache(true), 0);
    char c;
    for (int round = 0; round < 3; ++round) {
        // The order goes back and forth between neighbouring blocks, and the three rounds return
        // to blocks that have been read before. With the cache on, each visit must still give the
        // right block's data.
        for (size_t b : {size_t(1), size_t(0), size_t(1), size_t(2), size_t(1)}) {
            off_t v = off_t(bl[b].addr << 16 | 17);
            ASSERT_EQ(r.seek(v, 0), v);
            ASSERT_EQ(r.read(&c, 1), 1);
            // The same byte in plain positions: for block 2 it is 2 * 65280 + 17 = 130577.
            EXPECT_EQ(c, data[b * kMax + 17]);
        }
    }
}

// ---------------------------------------------------------------- async

struct CallbackLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // A static function fits the plain function pointer that enableAsync takes, and user brings
    // back the log it was registered with. There is no lock around the vector; the test reads it
    // only after close().
    static void record(void* user, uint64_t provisional, uint64_t real) {
        static_cast<CallbackLog*>(user)->calls.emplace_back(provisional, real);
    }
};

int64_t budget64M(void*, int flag) { return flag ? 0 : int64_t(64) << 20; }
// The budget is 196608 bytes, three times 65536, which is less than one block for each of the 16
// workers in the test that uses it.
int64_t budgetTiny(void*, int flag) { return flag ? 0 : 3 * 65536; }

// The caller owns the pool. The tests declare it before the streams that use it, so it is
// destroyed after them.
std::unique_ptr<thread_coop> makePool(int workers) {
    std::unique_ptr<thread_coop> pool(new thread_coop());
    for (int i = 0; i < workers; ++i) pool->startWorker([] {});
    return pool;
}

TEST_F(BGZFTest, AsyncOutputMatchesSyncAndCallbackMapsOffsets) {
    std::unique_ptr<thread_coop> pool = makePool(4);
    const std::string data = makeData(40 * kMax + 777, 21);
    // The reference output has the same level and the same write size as the asynchronous runs, so
    // the two can be compared byte for byte.
    const std::string sync = compressToMemory(data, 6, 3001);
    const std::vector<BlockInfo> bl = blocks(sync);

    for (int run = 0; run < 3; ++run) {
        auto* inner = new MallocIOHandle();
        // Declared before the stream, so it outlives it and the callback has a valid log for as
        // long as the stream exists.
        CallbackLog log;
        BGZFHandle h(std::unique_ptr<IOHandle>(inner), 6);
        ASSERT_EQ(h.enableAsync(pool.get(), &CallbackLog::record, &log, nullptr), 1);
        // With no budget function the number of blocks in flight equals the number of workers.
        EXPECT_EQ(h.asyncBlocks(), 4u);
        // Provisional offsets recorded while writing, corrected by the callback.
        std::vector<std::pair<int64_t, size_t>> provisional;
        for (size_t at = 0; at < data.size(); at += 3001) {
            // Taken before the write, so it belongs to the byte at position at. The real address
            // may not be known yet, as earlier blocks can still be in compression.
            provisional.emplace_back(h.sequenceOffset(), at);
            size_t n = std::min<size_t>(3001, data.size() - at);
            ASSERT_EQ(h.write(data.data() + at, n), ssize_t(n));
        }
        ASSERT_EQ(h.close(), 0) << h.strerror();
        const std::string out(reinterpret_cast<const char*>(inner->bytes()), inner->length());
        // Blocks must be written in stream order, whichever worker finishes first.
        ASSERT_EQ(out, sync);

        // One call per data block, in order, plus the final one from sync.
        ASSERT_EQ(log.calls.size(), bl.size());
        for (size_t i = 0; i + 1 < bl.size(); ++i) {
            // The first value is the end of the block in provisional form. For block 1, a full
            // one, that is 65536 + 65280 = 130816.
            EXPECT_EQ(log.calls[i].first, uint64_t(i) << 16 | bl[i].isize);
            EXPECT_EQ(log.calls[i].second, bl[i].addr << 16 | bl[i].isize);
        }
        // Apply the correction rule and check every provisional offset.
        BGZFHandle r(std::make_unique<MemoryIOHandle>(out.data(), out.size()), -1);
        uint64_t lowBlock = 0;
        // Both lists are in rising order, so ci only moves forward. It stops at the first call
        // whose block end is not below the offset, which is the call for the block holding that
        // offset.
        size_t ci = 0;
        for (const auto& p : provisional) {
            uint64_t v = uint64_t(p.first);
            while (ci < log.calls.size() && log.calls[ci].first < v) lowBlock = ++ci;
            ASSERT_LT(ci, log.calls.size());
            const auto& c = log.calls[ci];
            ASSERT_GE(v, lowBlock << 16);
            // The two values of a call differ only in the part above the low 16 bits. An offset 1
            // << 16 | 100 therefore becomes the address of block 1 << 16 | 100, with the place in
            // the block kept.
            uint64_t real = v + (c.second - c.first);
            ASSERT_EQ(r.seek(off_t(real), 0), off_t(real));
            char buf[8];
            size_t want = std::min<size_t>(8, data.size() - p.second);
            ASSERT_EQ(r.read(buf, want), ssize_t(want));
            ASSERT_EQ(std::string(buf, want), data.substr(p.second, want));
        }
    }
    writeFile(path("async.gz"), sync);
    // Each run was found equal to sync, so one check by bgzip covers them all.
    EXPECT_EQ(sh("bgzip -t async.gz"), 0);
}

TEST_F(BGZFTest, AsyncBlocksInFlightFollowTheBudget) {
    std::unique_ptr<thread_coop> pool = makePool(16);
    for (const auto& c : std::vector<std::pair<int64_t (*)(void*, int), size_t>>{
             {budget64M, 1024}, {budgetTiny, 16}, {nullptr, 16}}) {
        BGZFHandle h(std::make_unique<MallocIOHandle>(), -1);
        ASSERT_EQ(h.enableAsync(pool.get(), nullptr, nullptr, c.first), 1);
        // 64 MiB in units of 65536 bytes give 1024 blocks. The small budget would allow 3 by the
        // same division, but the number does not fall below the 16 workers.
        EXPECT_EQ(h.asyncBlocks(), c.second);
        // A null pool turns asynchronous compression off again; the call still returns 1.
        ASSERT_EQ(h.enableAsync(nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h.asyncBlocks(), 0u);
    }
    // A read stream has nothing to compress.
    const std::string bgzf = compressToMemory("x");
    BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
    EXPECT_EQ(r.enableAsync(pool.get(), nullptr, nullptr, nullptr), 0);
}

TEST_F(BGZFTest, AsyncWriteFailureIsReported) {
    std::unique_ptr<thread_coop> pool = makePool(3);
    // /dev/full accepts the open and fails every write with ENOSPC.
    BGZFHandle h(std::make_unique<POSIXIOHandle>("/dev/full", "w"), -1);
    ASSERT_EQ(h.enableAsync(pool.get(), nullptr, nullptr, nullptr), 1);
    const std::string data = makeData(30 * kMax, 1);
    bool failed = false;
    // Blocks are compressed in the background, so a failed write may only show in a later call, or
    // not before close(). The loop stops at the first sign, and failed itself is not asserted.
    for (size_t at = 0; at < data.size() && !failed; at += kMax)
        failed = h.write(data.data() + at, kMax) < 0;
    EXPECT_EQ(h.close(), -1);
    // The error is a set of bits, so only the one for I/O is tested.
    EXPECT_EQ(h.error() & BGZFHandle::kIoError, BGZFHandle::kIoError);
    EXPECT_STREQ(h.strerror(), strerror(ENOSPC));
}

// ---------------------------------------------------------------- copy

TEST_F(BGZFTest, CopyMovesBlocksAndMapsOffsets) {
    const std::string data = makeData(6 * kMax + 4321, 31);
    const std::string srcBytes = compressToMemory(data);
    const std::vector<BlockInfo> bl = blocks(srcBytes);
    // Turns a plain position into a source virtual offset. kMax + 5 is offset 5 of block 1, a
    // position on a boundary is offset 0 of the block after it, and data.size() is offset 4321 of
    // block 6, the end of its data.
    auto voff = [&](size_t pos) { return off_t(bl[pos / kMax].addr << 16 | (pos % kMax)); };

    // A half-open range of plain positions: end is the first byte not copied.
    struct Range {
        size_t begin, end;
    };
    const std::vector<Range> ranges = {
        {10, 20},                      // inside one block
        {kMax + 5, 3 * kMax + 17},     // across blocks, ragged ends
        {2 * kMax, 4 * kMax},          // whole blocks only
        {0, data.size()},              // everything
        {5 * kMax + 100, 6 * kMax},    // tail of a block to a boundary
        {3 * kMax - 1, 3 * kMax + 1},  // two bytes across a boundary
    };
    for (bool async : {false, true}) {
        std::unique_ptr<thread_coop> pool = makePool(2);
        auto* inner = new MallocIOHandle();
        BGZFHandle dst(std::unique_ptr<IOHandle>(inner), -1);
        if (async) {
            ASSERT_EQ(dst.enableAsync(pool.get(), nullptr, nullptr, nullptr), 1);
        }
        BGZFHandle src(std::make_unique<MemoryIOHandle>(srcBytes.data(), srcBytes.size()), -1);
        std::string expect = "head";
        // Leaves four bytes pending, so the first copy has to join on to a partly filled block.
        ASSERT_EQ(dst.write("head", 4), 4);
        std::vector<std::map<uint64_t, uint64_t>> maps;
        for (const Range& r : ranges) {
            IOHandle::OffsetMap map;
            ASSERT_EQ(dst.copy(&src, voff(r.begin), voff(r.end), &map), 0) << dst.strerror();
            // The ranges are appended one after another to the same output, so the expected text
            // grows in the same order.
            expect += data.substr(r.begin, r.end - r.begin);
            maps.push_back(map);
            // A piece inside one block records one entry.
            if (r.begin / kMax == r.end / kMax) {
                EXPECT_EQ(map.size(), 1u);
            }
        }
        ASSERT_EQ(dst.close(), 0);
        const std::string out(reinterpret_cast<const char*>(inner->bytes()), inner->length());
        writeFile(path("copy.gz"), out);
        ASSERT_EQ(sh("bgzip -t copy.gz && bgzip -dc copy.gz > copy.out"), 0);
        EXPECT_EQ(readFile(path("copy.out")), expect);

        // Whole source blocks arrive byte for byte.
        const std::string whole = srcBytes.substr(bl[2].addr, bl[4].addr - bl[2].addr);
        // Blocks 2 and 3 must appear as one unbroken run of the source's compressed bytes, which
        // shows that they were moved without being compressed again.
        EXPECT_NE(out.find(whole), std::string::npos);

        // Every mapped destination offset reads the source byte it maps from.
        BGZFHandle back(std::make_unique<MemoryIOHandle>(out.data(), out.size()), -1);
        BGZFHandle src2(std::make_unique<MemoryIOHandle>(srcBytes.data(), srcBytes.size()), -1);
        for (size_t ri = 0; ri < maps.size(); ++ri) {
            const auto& map = maps[ri];
            ASSERT_FALSE(map.empty());
            // Keys are virtual offsets in the source, values those in the destination. The key at
            // a range's end has to be skipped: the destination goes on there with the next range,
            // not with the source's next byte.
            for (const auto& e : map) {
                // A key equal to the range's end marks where it stopped.
                if (off_t(e.first) == voff(ranges[ri].end)) continue;
                char a, b;
                ASSERT_EQ(src2.seek(off_t(e.first), 0), off_t(e.first));
                ASSERT_EQ(src2.read(&a, 1), 1);
                ASSERT_EQ(back.seek(off_t(e.second), 0), off_t(e.second));
                ASSERT_EQ(back.read(&b, 1), 1);
                EXPECT_EQ(a, b) << std::hex << e.first << " -> " << e.second << " async " << async;
            }
        }
    }
}

TEST_F(BGZFTest, CopyRefusesOtherHandlesAndAppendRestCopiesTheTail) {
    BGZFHandle dst(std::make_unique<MallocIOHandle>(), -1);
    MemoryIOHandle plain("abc", 3);
    // The inner bytes are not a BGZF stream and have no blocks to move, so the copy is refused.
    EXPECT_EQ(dst.copy(&plain, 0, 3, nullptr), -1);

    const std::string data = makeData(4 * kMax + 10, 41);
    const std::string srcBytes = compressToMemory(data);
    BGZFHandle src(std::make_unique<MemoryIOHandle>(srcBytes.data(), srcBytes.size()), -1);
    // Reading 65580 bytes uses up the first block and leaves src 300 bytes into the second, so the
    // rest begins in the middle of a block.
    std::vector<char> buf(kMax + 300);
    ASSERT_EQ(src.read(buf.data(), buf.size()), ssize_t(buf.size()));
    auto* inner = new MallocIOHandle();
    BGZFHandle out(std::unique_ptr<IOHandle>(inner), -1);
    ASSERT_EQ(out.write("x", 1), 1);
    // Copies from the current position of src to its end, behind the pending x, so the result is x
    // followed by the data from byte 65580.
    ASSERT_EQ(out.appendRest(&src), 0);
    ASSERT_EQ(out.close(), 0);
    writeFile(path("rest.gz"), std::string(reinterpret_cast<const char*>(inner->bytes()), inner->length()));
    ASSERT_EQ(sh("bgzip -t rest.gz && bgzip -dc rest.gz > rest.out"), 0);
    EXPECT_EQ(readFile(path("rest.out")), "x" + data.substr(buf.size()));
}

// ---------------------------------------------------------------- statistics

// Runs this binary again with BGZF_DUMPSTAT set (it is read once per
// process) and checks the statistics lines of a reader and a writer.
TEST_F(BGZFTest, DumpStatLines) {
    // The test plays two parts. Started normally it launches its own program; with this variable
    // set it does the stream work whose statistics the parent reads.
    if (getenv("QV_BGZF_STATS_CHILD")) {
        const std::string bgzf = compressToMemory(makeData(3 * kMax, 1));
        const std::vector<BlockInfo> bl = blocks(bgzf);
        {
            BGZFHandle r(std::make_unique<MemoryIOHandle>(bgzf.data(), bgzf.size()), -1);
            // Declared after r and so destroyed before it. Neither is closed by hand: leaving the
            // block ends both, and the seek of the duplicate is counted with those of r.
            std::unique_ptr<IOHandle> d(r.dup());
            char c;
            r.read(&c, 1);
            r.seek(off_t(bl[1].addr << 16), 0);
            r.read(&c, 1);
            // A seek without a read loads no block. That is why the expected line shows two seeks,
            // but only the two block reads made through r.
            d->seek(off_t(bl[2].addr << 16), 0);
        }
        std::unique_ptr<thread_coop> pool = makePool(2);
        BGZFHandle w(std::make_unique<MallocIOHandle>(), -1);
        w.enableAsync(pool.get(), nullptr, nullptr, nullptr);
        const std::string data = makeData(3 * kMax, 2);
        // Three full blocks, which the parent looks for as the 3 that begins the writer's line.
        w.write(data.data(), data.size());
        w.close();
        // Returning here keeps the child from starting another copy of itself.
        return;
    }
    char self[4096];
    // readlink does not add a terminating zero, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string err = path("stats.txt");
    // The filter limits the child to this one test. Its standard error goes to a file, since the
    // statistics lines are looked for there.
    const std::string cmd = std::string("QV_BGZF_STATS_CHILD=1 BGZF_DUMPSTAT=1 '") + self +
                            "' --gtest_filter=BGZFTest.DumpStatLines >/dev/null 2>'" + err + "'";
    // A zero status also means that the child's own checks passed, because googletest returns
    // nonzero after a failure.
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string text = readFile(err);
    // Reader: its own seek plus its duplicate's, two block reads, no cache,
    // then the size of the input.
    EXPECT_NE(text.find("bgzf: 2/2 seeks/reads 0/0 caches/hits "), std::string::npos) << text;
    EXPECT_NE(text.find("bgzf: 3/"), std::string::npos) << text;
    // Only the labels are compared, as the wait counts before them vary with the timing of the
    // workers.
    EXPECT_NE(text.find(" writes/cwaits/dwaits\n"), std::string::npos) << text;
}

}  // namespace
