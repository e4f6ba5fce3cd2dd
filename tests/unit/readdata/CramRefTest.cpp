// The CRAM reference provider (windows and whole contigs against samtools
// faidx), the @SQ MD5 completion against samtools dict, the version checks
// and the gzip utility.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "CramTestUtil.h"
#include "base/Exception.h"
#include "readdata/cram/CramChecks.h"
#include "readdata/cram/CramRef.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"

using namespace cramtest;
using testutil::TempDir;

namespace {

// samtools faidx of 1-based [start, end], upper-cased, without line breaks.
std::string faidx(const std::string& fa, const std::string& contig, int start, int end) {
    std::string out = testutil::runOutput("samtools faidx " + q(fa) + " " + q(contig + ":" + std::to_string(start) +
                                          "-" + std::to_string(end)));
    std::string seq;
    for (const std::string& l : testutil::lines(out))
        if (l[0] != '>') seq += l;
    for (char& c : seq) c = (char)toupper((unsigned char)c);
    return seq;
}

// A reference whose contig holds lower-case bases too.
std::string makeFasta(const TempDir& d) {
    std::string seq;
    for (int i = 0; i < 40000; ++i) seq.push_back("ACGTacgtNn"[(i * 7 + i / 13) % 10]);
    std::string text = ">c1 first\n";
    for (size_t i = 0; i < seq.size(); i += 60) text += seq.substr(i, 60) + "\n";
    text += ">c2\nACGTACGTTT\n";
    std::string p = d.write("ref.fa", text);
    EXPECT_EQ(system(("samtools faidx " + q(p)).c_str()), 0);
    return p;
}

class Env {
public:
    Env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Env() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(CramRef, WindowsMatchSamtoolsAndAreReused) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string fa = makeFasta(d);
    FAHandle ref(fa.c_str());
    CramRef* r = getRefHandle(&ref);
    char* a = get_ref(r, "c1", 1, 100, 0, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a, 100), faidx(fa, "c1", 1, 100));
    EXPECT_EQ(r->counters().readBases, 16384);
    char* b = get_ref(r, "c1", 51, 120, 0, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b, 70), faidx(fa, "c1", 51, 120));
    EXPECT_EQ(r->counters().reads, 1);  // a hit
    // Near the end the window stops at the contig end.
    char* e = get_ref(r, "c1", 39990, 40000, 0, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e, 11), faidx(fa, "c1", 39990, 40000));
    EXPECT_EQ(r->counters().readBases, 16384 + 11);
    // A miss that overlaps a cached window reads only what is new.
    char* f = get_ref(r, "c1", 16000, 20000, 0, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(f, 4001), faidx(fa, "c1", 16000, 20000));
    for (char* p : {a, b, e, f}) free_ref(r, p);
    // With everything released, the next miss purges every window.
    char* g = get_ref(r, "c2", 1, 10, 0, nullptr);
    ASSERT_TRUE(g);
    EXPECT_EQ(r->cachedWindows(), 1u);
    free_ref(r, g);  // whole-contig window: dropped at once
    EXPECT_EQ(r->cachedWindows(), 0u);
    EXPECT_EQ(get_ref_length(r, "c1"), 40000);
    EXPECT_EQ(get_ref_length(r, "nope"), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ref(r, "nope", 1, 10, 0, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: CramRef: Unknow reference nope\n");
    eraseRefHandle(&ref);
}

TEST(CramRef, WholeContigsChildrenAndPreload) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string fa = makeFasta(d);
    std::string want = faidx(fa, "c1", 1, 40000);
    for (const char* preload : {"0", "2"}) {
        SCOPED_TRACE(preload);
        Env env("cram_ref_preload", preload);
        FAHandle ref(fa.c_str());
        CramRef* r = getRefHandle(&ref);
        RefHandle* child = cloneRefHandle(r);
        ASSERT_TRUE(child);
        int loaded = 0;
        testing::internal::CaptureStderr();
        char* w = get_ref(child, "c1", 1, 40000, 1, &loaded);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string(preload) == "2" ? "CramRef preloads all references\n" : "");
        ASSERT_TRUE(w);
        EXPECT_EQ(loaded, 40000);
        EXPECT_EQ(std::string(w, 40000), want);
        // Past the contig end: clamped to what the contig has, no wait.
        char* past = get_ref(r, "c1", 39001, 50000, 1, &loaded);
        ASSERT_TRUE(past);
        EXPECT_EQ(std::string(past, 1000), want.substr(39000));
        char* w2 = get_ref(r, "c2", 3, 6, 1, nullptr);
        ASSERT_TRUE(w2);
        EXPECT_EQ(std::string(w2, 4), "GTAC");
        free_ref(child, w);  // not a window: ignored
        releaseRefHandle(child);
        eraseRefHandle(&ref);
    }
}

TEST(CramRef, PoolLoaders) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string fa = makeFasta(d);
    std::string want = faidx(fa, "c2", 1, 10);
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.startWorker([] {});
    setCramRefPreload(&pool);
    {
        FAHandle ref(fa.c_str());
        CramRef* r = getRefHandle(&ref);
        testing::internal::CaptureStderr();
        // Not whole, yet served whole: the pool switched full mode on.
        char* w = get_ref(r, "c2", 1, 10, 0, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "CramRef preloads all references\n");
        ASSERT_TRUE(w);
        EXPECT_EQ(std::string(w, 10), want);
        EXPECT_EQ(r->cachedWindows(), 0u);
        eraseRefHandle(&ref);
    }
    setCramRefPreload(nullptr);
    {
        // Switched off: windows again, even with cram_ref_preload set.
        Env env("cram_ref_preload", "3");
        FAHandle ref(fa.c_str());
        CramRef* r = getRefHandle(&ref);
        char* w = get_ref(r, "c2", 1, 10, 0, nullptr);
        ASSERT_TRUE(w);
        EXPECT_EQ(r->cachedWindows(), 1u);
        free_ref(r, w);
        eraseRefHandle(&ref);
    }
    pool.stopPool();
}

TEST(CramRef, AFailedLoadReachesTheCaller) {
    TempDir d;
    std::string fa = makeFasta(d);
    FAHandle ref(fa.c_str());
    // The file loses its bases after the index was read.
    ASSERT_EQ(truncate(fa.c_str(), 100), 0);
    CramRef* r = getRefHandle(&ref);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ref(r, "c1", 1, 30000, 1, nullptr), nullptr);
    EXPECT_EQ(get_ref(r, "c1", 1, 30000, 0, nullptr), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to fetch reference c1:1-40000"), std::string::npos) << err;
    eraseRefHandle(&ref);
}

TEST(CramRefDeathTest, StatisticsPrintedAtExit) {
    TempDir d;
    std::string fa = makeFasta(d);
    EXPECT_EXIT(
        {
            setenv("cram_dumpstat", "1", 1);
            FAHandle ref(fa.c_str());
            CramRef* r = getRefHandle(&ref);
            free_ref(r, get_ref(r, "c1", 1, 100, 0, nullptr));
            eraseRefHandle(&ref);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "CramRef stat: total 1/100 gets/len 1/16384 reads/len 0 purges, .*ref.fa");
}

TEST(CramChecks, Versions) {
    struct Case {
        int version, output, rc;
        const char* message;
    } cases[] = {
        {513, 0, 0, ""}, {768, 0, 0, ""}, {769, 0, 0, ""},
        {512, 0, -1, "Input cram version 2.0 is too old to be supported.\n"},
        {770, 0, -1, "Input cram version 3.2 is not supported.\n"},
        {768, 1, 0, ""}, {769, 1, 0, ""},
        {767, 1, -1, "Output cram version 2.255 is too old. Use 3.0 or above.\n"},
        {1024, 1, -1, "Output cram version 4.0 is not supported.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        testing::internal::CaptureStderr();
        EXPECT_EQ(checkCramVersion(c.version, c.output), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// Header of the reference's @SQ lines (no M5) and samtools dict's M5 by name.
void sqLines(const std::string& fa, std::string& header, std::string& m5s) {
    for (const std::string& l : testutil::lines(testutil::runOutput("samtools dict --no-header " + q(fa)))) {
        header += l.substr(0, l.find("\tM5:")) + "\n";
        size_t sn = l.find("SN:"), m5 = l.find("M5:");
        m5s += l.substr(sn, l.find('\t', sn) - sn) + " " + l.substr(m5, 35) + "\n";
    }
}

std::string completedM5(cram_file* fd, sam_header* h) {
    std::string got;
    for (const auto& sq : h->sq) {
        int t = sam_header_find_tag(sq.line, "M5");
        got += "SN:" + sq.name + " " + (t >= 0 ? sq.line->tags[(size_t)t] : std::string("-")) + "\n";
    }
    return got;
}

TEST(CramChecks, SqMd5CompletionAgreesWithSamtoolsDict) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    // Sixty one-base references (at most 16 groups) and a mixed-case one.
    std::string text;
    for (int i = 0; i < 60; ++i) text += ">s" + std::to_string(i) + "\n" + std::string(1, "ACGTa"[i % 5]) + "\n";
    std::string small = d.write("small.fa", text);
    ASSERT_EQ(system(("samtools faidx " + q(small)).c_str()), 0);
    // The groups a run's threads (-t) allow: the caller's alone, or the
    // caller's beside threads of their own.
    for (int threads : {1, 3, 16})
    for (const std::string& fa : {small, makeFasta(d)}) {
        SCOPED_TRACE(fa + " at -t " + std::to_string(threads));
        setRunThreads(threads);
        std::string header, m5s;
        sqLines(fa, header, m5s);
        FAHandle ref(fa.c_str());
        cram_file fd;
        fd.mode = 'w';
        fd.ref_table.handle = getRefHandle(&ref);
        sam_header_ptr h = sam_header_parse(header.c_str(), header.size());
        ASSERT_EQ(cram_refs_bind_header(&fd, h.get()), 0);
        ASSERT_EQ(completeSqMd5(&fd, h.get()), 0);
        EXPECT_EQ(completedM5(&fd, h.get()), m5s);
        // Lines that carry M5 already are left alone and no bases are read.
        ASSERT_EQ(sam_header_rebuild(h.get()), 0);
        std::string before = sam_header_text(h.get());
        eraseRefHandle(&ref);
        FAHandle ref2(fa.c_str());
        fd.ref_table.handle = getRefHandle(&ref2);
        ASSERT_EQ(completeSqMd5(&fd, h.get()), 0);
        EXPECT_EQ(static_cast<CramRef*>(fd.ref_table.handle)->counters().reads, 0);
        ASSERT_EQ(sam_header_rebuild(h.get()), 0);
        EXPECT_EQ(std::string(sam_header_text(h.get())), before);
        eraseRefHandle(&ref2);
    }
    setRunThreads(1);
}

TEST(CramChecks, SqMd5CompletionFailsCleanly) {
    TempDir d;
    std::string fa = makeFasta(d);
    FAHandle ref(fa.c_str());
    std::string header = "@SQ\tSN:c1\tLN:40000\n@SQ\tSN:absent\tLN:50\n";
    cram_file fd;
    fd.mode = 'w';
    sam_header_ptr h = sam_header_parse(header.c_str(), header.size());
    ASSERT_EQ(cram_refs_bind_header(&fd, h.get()), 0);
    // No provider at all, then a reference the FASTA lacks.
    testing::internal::CaptureStderr();
    EXPECT_EQ(completeSqMd5(&fd, h.get()), -1);
    fd.ref_table.handle = getRefHandle(&ref);
    EXPECT_EQ(completeSqMd5(&fd, h.get()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fd.error_flags & CRAM_ERR_REFERENCE);
    eraseRefHandle(&ref);
}

TEST(CramChecks, GzipFile) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string p = d.write("a.txt", text);
    ASSERT_EQ(gzipFile(p.c_str(), nullptr), 0);
    EXPECT_EQ(testutil::runOutput("gzip -dc " + q(p + ".gz")), text);
    // Over its own input: the file is replaced by its compressed form.
    ASSERT_EQ(gzipFile(p.c_str(), p.c_str()), 0);
    EXPECT_EQ(testutil::runOutput("gzip -dc " + q(p)), text);
    EXPECT_EQ(testutil::runOutput("ls " + q(d.path()) + " | wc -l"), "2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gzipFile(d.file("missing").c_str(), nullptr), -1);
    EXPECT_EQ(gzipFile(p.c_str(), d.file("no/such/dir.gz").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open file"), std::string::npos) << err;
}

}  // namespace

TEST(CramRef, SameWindowHandedOutTwiceIsHeldUntilBothAreReleased) {
    // Two containers encoded at once may ask for the same window start.
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string fa = makeFasta(d);
    FAHandle ref(fa.c_str());
    CramRef* r = getRefHandle(&ref);
    char* a = get_ref(r, "c2", 1, 10, 0, nullptr);
    char* b = get_ref(r, "c2", 1, 10, 0, nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(a, b);
    free_ref(r, a);
    EXPECT_EQ(r->cachedWindows(), 1u);  // still handed out once
    EXPECT_EQ(std::string(b, 10), "ACGTACGTTT");
    free_ref(r, b);
    EXPECT_EQ(r->cachedWindows(), 0u);  // whole-contig window: dropped with its last user
    eraseRefHandle(&ref);
}

TEST(CramRef, WindowAskedPastTheContigEndIsSharedNotReplaced) {
    // A header may give a contig more bases than the reference holds: two
    // containers asking past its end get the one window, which stays valid
    // while either holds it.
    QV_NEED(haveSamtools(), "samtools");
    TempDir d;
    std::string fa = makeFasta(d);
    FAHandle ref(fa.c_str());
    CramRef* r = getRefHandle(&ref);
    char* a = get_ref(r, "c1", 39991, 40100, 0, nullptr);
    char* b = get_ref(r, "c1", 39991, 40100, 0, nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(a, b);
    EXPECT_EQ(r->cachedWindows(), 1u);
    free_ref(r, a);
    EXPECT_EQ(std::string(b, 10), faidx(fa, "c1", 39991, 40000));
    free_ref(r, b);
    eraseRefHandle(&ref);
}
