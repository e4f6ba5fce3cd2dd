// Plain gzip streams, judged by the system gzip tool: what we write must pass
// `gzip -t` and decompress to the input; what gzip writes (also several
// members concatenated) must read back whole; cut members must fail.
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

#include <zlib.h>

#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Returns the raw status from system(), which is 0 only if the shell ran the command and it exited
// with 0; any other value counts as failure here. Callers put single quotes around each path, so
// spaces in the temporary directory do no harm.
int run(const std::string& cmd) { return system(cmd.c_str()); }

// Text-like data (compressible) or noise (incompressible).
std::string makeData(size_t n, bool noise, unsigned seed = 3) {
    // A linear congruential generator that wraps modulo 2^32, so equal arguments give equal bytes
    // on each run. The value is taken from bit 16 upwards because the low bits of such a generator
    // repeat quickly. With seed 3 the first x is 3310558080 and x >> 16 is 50515: text mode takes
    // index 5, a tab, and noise mode keeps the low byte 83, 'S'.
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = noise ? (char)(x >> 16) : "ACGT\n\t0123"[(x >> 16) % 10];
    }
    return s;
}

// Reads everything; returns false (with the error in *err) on a failure.
bool drain(IOHandle* h, std::string* out, int* err) {
    // 5000 does not divide the power-of-two sizes used in the tests, so the reads end at odd
    // places in the decoded data.
    char buf[5000];
    for (;;) {
        ssize_t n = h->read(buf, sizeof buf);
        if (n < 0) {
            *err = h->error();
            // Pieces delivered before the failure stay in *out, so after false its content is only
            // a prefix and callers here don't compare it.
            return false;
        }
        if (n == 0) return true;
        out->append(buf, (size_t)n);
    }
}

// The caller owns the result and wraps it in a unique_ptr. A null return means the inner file
// could not be opened; damage to the gzip data shows up only later, when the handle is read.
GzipHandle* openReader(const std::string& path) {
    std::unique_ptr<IOHandle> inner = openIOHandle(path.c_str(), "r");
    if (!inner) return nullptr;
    return new GzipHandle(std::move(inner), -1);
}

TEST(GzipHandle, WrittenStreamsPassGzip) {
    TempDir dir;
    struct Case {
        size_t n;
        bool noise;
        const char* mode;
    };
    // The table pairs sizes with levels: nothing at all, a few bytes, exactly 16384 bytes, and
    // amounts far above that, both compressible and not.
    const Case cases[] = {{0, false, "w"},      {10, false, "w"},      {16384, false, "w"},
                          {100000, false, "w"}, {200000, true, "w"},   {100000, false, "w9"},
                          {70000, false, "wu"}, {300000, true, "w1"}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.mode);
        // i is raised here, before makeData uses it below, so the files are out0 to out7 while the
        // seeds run from 1 to 8.
        std::string path = dir.file("out" + std::to_string(i++) + ".gz");
        std::string data = makeData(c.n, c.noise, (unsigned)i);
        std::unique_ptr<IOHandle> inner = openIOHandle(path.c_str(), "w");
        ASSERT_TRUE(inner);
        GzipHandle g(std::move(inner), compressionLevelFromMode(c.mode));
        ASSERT_EQ(g.error(), 0);
        // The write sizes grow as 5, 13, 29, 61 and so on, with the last one cut to what is left.
        // Tiny and large writes thus mix within one stream. For the empty case the loop never
        // runs, and close() alone has to produce a valid gzip file.
        size_t at = 0, piece = 5;
        while (at < data.size()) {
            size_t k = std::min(piece, data.size() - at);
            ASSERT_EQ(g.write(data.data() + at, k), (ssize_t)k);
            at += k;
            piece = piece * 2 + 3;
        }
        // close() must come before the gzip runs, since the end of the stream is written only
        // then; g itself stays in scope until the end of the iteration.
        ASSERT_EQ(g.close(), 0) << g.strerror();
        EXPECT_EQ(run("gzip -t '" + path + "'"), 0);
        EXPECT_EQ(run("gzip -dc '" + path + "' > '" + path + ".plain'"), 0);
        EXPECT_EQ(readFile(path + ".plain"), data);
        if (std::string(c.mode) == "wu") {
            // Stored blocks: no smaller than the input although it compresses well.
            EXPECT_GT(readFile(path).size(), data.size());
        }
    }
}

TEST(GzipHandle, OpenSlotTakesLevelFromMode) {
    TempDir dir;
    std::string data(100000, 'a');
    // seed only serves as the model for openLikeHandle. It has a file of its own, so nothing it
    // writes can mix with the files being checked.
    GzipHandle seed(openIOHandle(dir.file("seed").c_str(), "w"), -1);
    struct Case {
        const char* mode;
        bool stored;
    };
    // "wu6" holds both a 'u' and a digit and must still give stored output: the 'u' wins over the
    // level.
    const Case cases[] = {{"wu", true}, {"w", false}, {"w9", false}, {"wu6", true}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = dir.file("open" + std::to_string(i++) + ".gz");
        std::unique_ptr<IOHandle> h(openLikeHandle(&seed, path.c_str(), c.mode));
        ASSERT_TRUE(dynamic_cast<GzipHandle*>(h.get()));
        ASSERT_EQ(h->write(data.data(), data.size()), (ssize_t)data.size());
        ASSERT_EQ(h->close(), 0);
        // 100000 equal letters shrink to a tiny file at any real level, while stored blocks add
        // headers to the full input. Comparing the file size with the input size therefore tells
        // the two apart.
        EXPECT_EQ(readFile(path).size() > data.size(), c.stored);
        EXPECT_EQ(run("gzip -t '" + path + "'"), 0);
    }
    EXPECT_EQ(openLikeHandle(&seed, dir.file("no/such/dir").c_str(), "w"), nullptr);
}

TEST(GzipHandle, ReadsWhatGzipWrites) {
    TempDir dir;
    // 16383 and 16384 lie on either side of a power of two, where an error of one byte in buffer
    // handling would show. The parity of n picks the data: 1 and 16383 give text, the even sizes
    // give noise.
    for (size_t n : {1u, 10u, 16383u, 16384u, 65536u, 1000000u}) {
        SCOPED_TRACE(n);
        std::string plain = dir.file("in" + std::to_string(n));
        std::string data = makeData(n, n % 2 == 0, (unsigned)n);
        writeFile(plain, data);
        // -k keeps the plain file and -f overwrites without asking; the result lands beside it
        // with .gz added.
        ASSERT_EQ(run("gzip -kf '" + plain + "'"), 0);
        std::unique_ptr<GzipHandle> g(openReader(plain + ".gz"));
        ASSERT_TRUE(g);
        std::string got;
        int err = 0;
        ASSERT_TRUE(drain(g.get(), &got, &err)) << strerror(err);
        EXPECT_EQ(got, data);
        EXPECT_EQ(g->close(), 0);
    }
}

TEST(GzipHandle, ConcatenatedMembersReadWhole) {
    TempDir dir;
    struct Case {
        std::vector<size_t> sizes;
    };
    // {0, 10} starts with an empty member, so a reader that took "no bytes from this member" for
    // the end of the file would lose the next 10 bytes. The 50 members of 999 bytes put many
    // member borders inside a small file.
    const Case cases[] = {{{5, 7}}, {{0, 10}}, {{100000, 3, 200000}}, {std::vector<size_t>(50, 999)}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        std::string all, cat = "cat";
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            std::string part = dir.file("m" + std::to_string(i) + "_" + std::to_string(k));
            // Text and noise alternate and the seed is k + 1, so a member that was skipped,
            // repeated or read out of order would change the joined result.
            std::string data = makeData(c.sizes[k], k % 2 == 1, (unsigned)(k + 1));
            writeFile(part, data);
            // gzip replaces the part by part.gz, the name that is then added to the cat command.
            // Names and expected data grow in the same order.
            ASSERT_EQ(run("gzip -f '" + part + "'"), 0);
            cat += " '" + part + ".gz'";
            all += data;
        }
        std::string path = dir.file("multi" + std::to_string(i++) + ".gz");
        ASSERT_EQ(run(cat + " > '" + path + "'"), 0);
        std::unique_ptr<GzipHandle> g(openReader(path));
        std::string got;
        int err = 0;
        ASSERT_TRUE(drain(g.get(), &got, &err)) << strerror(err);
        EXPECT_EQ(got, all);
    }
}

TEST(GzipHandle, CutMembersAreErrors) {
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    std::string da = makeData(50000, true, 11), db = makeData(30000, false, 12);
    writeFile(a, da);
    writeFile(b, db);
    ASSERT_EQ(run("gzip -f '" + a + "' '" + b + "'"), 0);
    std::string ga = readFile(a + ".gz"), gb = readFile(b + ".gz");
    std::string both = ga + gb;
    struct Case {
        // Number of leading bytes of ga + gb that go into the file. expect is compared only when
        // ok is true.
        size_t keep;
        bool ok;
        std::string expect;
    };
    const Case cases[] = {
        {both.size(), true, da + db},
        {ga.size(), true, da},     // cut exactly between members
        {ga.size() - 1, false, ""},  // last trailer byte missing
        {ga.size() - 8, false, ""},  // whole trailer missing
        {ga.size() / 2, false, ""},
        {5, false, ""},  // inside the header
        {ga.size() + 10, false, ""},
        {both.size() - 3, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        std::string path = dir.file("cut" + std::to_string(c.keep) + ".gz");
        // A keep value above ga.size() leaves the first member whole and cuts the second. Those
        // cases must fail too, although all of da can be decoded before the damage is reached.
        writeFile(path, both.substr(0, c.keep));
        // The oracle agrees about which files are whole.
        EXPECT_EQ(run("gzip -t '" + path + "' 2>/dev/null") == 0, c.ok);
        std::unique_ptr<GzipHandle> g(openReader(path));
        std::string got;
        int err = 0;
        bool ok = drain(g.get(), &got, &err);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.expect);
        } else {
            // A cut stream must end in an error and not in a plain end of data, or a caller would
            // take the prefix for the whole file.
            EXPECT_EQ(err, EIO);
            EXPECT_STREQ(g->strerror(), strerror(EIO));
        }
    }
}

TEST(GzipHandle, CorruptAndForeignStreams) {
    TempDir dir;
    std::string data = makeData(40000, false, 5);
    std::string a = dir.file("c");
    writeFile(a, data);
    ASSERT_EQ(run("gzip -f '" + a + "'"), 0);
    std::string gz = readFile(a + ".gz");
    std::string corrupt = gz;
    // The gzip header with the stored name "c" takes 12 bytes, so offsets 40 to 59 lie in the
    // compressed data. XOR with a nonzero constant changes each of these 20 bytes whatever they
    // were.
    for (size_t i = 40; i < 60; ++i) corrupt[i] ^= 0x5a;
    // A zlib-wrapped stream is not gzip.
    uLongf zlen = compressBound(data.size());
    std::string z(zlen, '\0');
    // zlen goes in as the capacity from compressBound and comes back as the real length, hence the
    // resize afterwards.
    ASSERT_EQ(compress((Bytef*)&z[0], &zlen, (const Bytef*)data.data(), data.size()), Z_OK);
    z.resize(zlen);
    // In the last case a whole, valid member comes first. The gzip tool merely warns about such
    // trailing bytes, but the handle has to report an error.
    const std::string cases[] = {corrupt, z, "plain text, not compressed\n", gz + "trailing junk"};
    int i = 0;
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(i);
        std::string path = dir.file("bad" + std::to_string(i++));
        writeFile(path, bytes);
        std::unique_ptr<GzipHandle> g(openReader(path));
        std::string got;
        int err = 0;
        EXPECT_FALSE(drain(g.get(), &got, &err));
        EXPECT_EQ(err, EIO);
    }
}

TEST(GzipHandle, LinesSeekAndDup) {
    TempDir dir;
    std::string path = dir.file("lines.gz");
    {
        GzipHandle w(openIOHandle(path.c_str(), "w"), -1);
        for (int i = 0; i < 5000; ++i) IOHandle::printf(&w, "line %d\n", i);
        // The refused seek sets an error on the writer, yet the stream must still be finished
        // properly: gzip -t below checks the file after the handle has gone.
        EXPECT_EQ(w.seek(0, 1), -1);
        EXPECT_EQ(w.error(), EINVAL);
        // The destructor finishes the stream.
    }
    EXPECT_EQ(run("gzip -t '" + path + "'"), 0);
    std::unique_ptr<GzipHandle> g(openReader(path));
    EXPECT_EQ(g->seek(0, 1), -1);
    // Neither the refused seek nor the refused dup may spoil the reader, as the loop below still
    // expects all 5000 lines from it.
    EXPECT_EQ(g->dup(), nullptr);
    EXPECT_EQ(g->error(), EINVAL);
    EXPECT_GT(g->fileSize(), 0);
    // getline starts from a null buffer of capacity 0 and allocates what it needs. The same buffer
    // is reused for each line and freed once at the end.
    char* line = nullptr;
    size_t cap = 0;
    int n = 0;
    ssize_t len;
    while ((len = IOHandle::getline(g.get(), &line, &cap)) > 0) {
        ASSERT_EQ(std::string(line), "line " + std::to_string(n) + "\n");
        ++n;
    }
    // The loop stops on 0 and on a negative value alike; this check separates the end of the data
    // from a read error.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(n, 5000);
    free(line);
}

TEST(GzipHandle, EmptyInputAndMissingInner) {
    TempDir dir;
    std::string path = dir.file("empty");
    writeFile(path, "");
    std::unique_ptr<GzipHandle> g(openReader(path));
    std::string got;
    int err = 0;
    // A file of zero bytes counts as an empty stream, unlike the 5-byte stump in
    // CutMembersAreErrors, which is an error.
    EXPECT_TRUE(drain(g.get(), &got, &err));
    EXPECT_EQ(got, "");

    // Without an inner handle the object can still be constructed, and each call must answer with
    // a failure instead of using the null pointer.
    GzipHandle none(nullptr, -1);
    char b;
    EXPECT_EQ(none.read(&b, 1), -1);
    EXPECT_EQ(none.error(), EBADF);
    EXPECT_EQ(none.fileSize(), -1);
    EXPECT_EQ(none.close(), -1);
}

TEST(GzipHandle, InnerWriteFailureIsReported) {
    GzipHandle g(openIOHandle("/dev/full", "w"), 0);
    std::string data = makeData(200000, true, 9);
    ssize_t r = g.write(data.data(), data.size());
    int c = g.close();
    // /dev/full refuses each write with ENOSPC, but buffering decides whether write() or only
    // close() meets the refusal. The test accepts either and then wants the cause still readable
    // after close().
    EXPECT_TRUE(r < 0 || c < 0);
    EXPECT_EQ(g.error(), ENOSPC);
}

// Text lists are read whole from the start whatever their compression: a
// rewind after the first lines starts the stream anew.
TEST(GzipHandle, TextInputsRewindToTheStartInEveryForm) {
    QV_NEED(testutil::haveTool("bgzip"), "bgzip");
    TempDir dir;
    const std::string data = makeData(200000, false, 7);
    const std::string plain = dir.file("list.txt");
    writeFile(plain, data);
    ASSERT_EQ(run("gzip -c '" + plain + "' > '" + plain + ".gz'"), 0);
    ASSERT_EQ(run("bgzip -c '" + plain + "' > '" + dir.file("list.bgz") + "'"), 0);
    // gzip content under a name without .gz is read as gzip.
    ASSERT_EQ(run("gzip -c '" + plain + "' > '" + dir.file("list.bed") + "'"), 0);
    for (const std::string& path : {plain, plain + ".gz", dir.file("list.bgz"), dir.file("list.bed")}) {
        SCOPED_TRACE(path);
        std::unique_ptr<IOHandle> h = openTextInput(path.c_str());
        ASSERT_TRUE(h);
        char head[100];
        // Reading 100 bytes first moves the handle off the start, so the seek has real work to do.
        // It also shows that bytes looked at to detect the format are not lost.
        ASSERT_EQ(h->read(head, sizeof head), (ssize_t)sizeof head);
        EXPECT_EQ(std::string(head, sizeof head), data.substr(0, sizeof head));
        ASSERT_EQ(h->seek(0, SEEK_SET), 0);
        std::string got;
        int err = 0;
        ASSERT_TRUE(drain(h.get(), &got, &err)) << strerror(err);
        EXPECT_EQ(got, data);
    }
    // errno is cleared so that ENOENT can only come from this open.
    errno = 0;
    EXPECT_FALSE(openTextInput(dir.file("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
