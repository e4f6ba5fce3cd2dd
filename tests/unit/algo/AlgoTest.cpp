// The algo contract: mode check texts, temporary file names, the registry and
// the algo help topic.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "algo/algo/Algo.h"
#include "base/Exception.h"
#include "../../support/TestRegex.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;

// Exercises the algo base class through small algos registered under test names, covering the mode
// check, temporary file names, engine set-up, the registry and the help topic. The builders at
// namespace scope enter themselves in the registry during static initialisation, so the tests can
// fetch an algo by name through build(). Constructions in help mode are counted in
// g_helpConstructed, a counter shared by the tests, which is why they compare it with a value
// taken beforehand.
int g_constructed = 0;
int g_helpConstructed = 0;

class PlainAlgo : public Algo {
public:
    PlainAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        ++g_constructed;
        // The constructor itself prints the usage in help mode, so a help request needs neither
        // init() nor an engine. Bit 31 in the mask lets a mode of 31 pass the check, as the last
        // row of ModeCheck shows.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            ++g_helpConstructed;
            fprintf(stderr, "Usage for %s:\n", name.c_str());
        }
    }
    // merge() owns the result it is given. Deleting is also fine for the null that
    // PlainEngine::done() returns.
    void merge(const Shard&, Result* r) override { delete r; }
    Engine* createEngine(const AlgoContext& ctx) override;
};

class PlainEngine : public Algo::Engine {
public:
    using Engine::Engine;
    void exec(Locus, Locus) override {}
    Algo::Result* done() override { return nullptr; }
};

// Defined down here because it needs the complete PlainEngine type. The raw pointer is given back
// through releaseEngine().
Algo::Engine* PlainAlgo::createEngine(const AlgoContext& ctx) { return new PlainEngine(ctx, *this); }

class OtherAlgo : public PlainAlgo {
public:
    using PlainAlgo::PlainAlgo;
};

class NoReadsAlgo : public PlainAlgo {
public:
    using PlainAlgo::PlainAlgo;
    bool readsReads() const override { return false; }
};

class RefusedAlgo : public PlainAlgo {
public:
    RefusedAlgo(const AlgoContext& ctx, int argc, char** argv) : PlainAlgo(ctx, argc, argv) {
        // Thrown after the PlainAlgo base is complete, so a help build is still counted although
        // no RefusedAlgo ever comes to exist.
        throw InvalidArgument("refused as a whole");
    }
};

TemplateAlgoBuilder<NoReadsAlgo> g_noReads("AlgoTestNoReads", "_");
TemplateAlgoBuilder<RefusedAlgo> g_refused("AlgoTestRefused", "_");
// The second argument becomes the algo's feature. An empty one is listed by the help topic, while
// "_internal" keeps the name off the list but still lets it be built.
TemplateAlgoBuilder<PlainAlgo> g_listed("AlgoTestListed", "");
TemplateAlgoBuilder<PlainAlgo> g_hidden("AlgoTestHidden", "_internal");
TemplateAlgoBuilder<PlainAlgo> g_first("AlgoTestTwice", "");
// Statics in one source file are initialised in order of definition, so this builder registers
// after g_first. Swapping the two lines would break RegistryAndBuilders.
TemplateAlgoBuilder<OtherAlgo> g_second("AlgoTestTwice", "");

std::unique_ptr<Algo> build(const AlgoContext& ctx, const char* name) {
    char* argv[] = {const_cast<char*>(name), nullptr};
    return algoRegistry().at(name)->create(ctx, 1, argv);
}

TEST(AlgoTest, ModeCheck) {
    // A mode passes when the bit of that number is set in the mask: 1|2|4 is 7, whose bit 2 is
    // set, so mode 2 is accepted, while mask 1 refuses mode 1. A set bit is enough even for a mode
    // without a name, such as 5.
    struct Case {
        unsigned mask;
        int mode;
        const char* error;  // null: accepted
    } cases[] = {
        {1, 0, nullptr},
        {1, 1, "Algo AlgoTestListed does not support sharded traversal mode"},
        {1, 2, "Algo AlgoTestListed does not support non-traversal mode"},
        {2, 0, "Algo AlgoTestListed does not support traversal mode"},
        {1 | 2 | 4, 2, nullptr},
        {0xFFFFFFFFu, 5, nullptr},
        {1, 5, "Algo AlgoTestListed unknown mode 5"},
        {1, 31, "Algo AlgoTestListed unknown mode 31"},
        {1u | (1u << 31), 31, nullptr},
    };
    for (const Case& c : cases) {
        AlgoContext ctx;
        ctx.mode = c.mode;
        std::unique_ptr<Algo> a = build(ctx, "AlgoTestListed");
        // Replaces whatever mask the constructor left, so that init() judges the row's value.
        a->modeMask = c.mask;
        if (!c.error) {
            EXPECT_NO_THROW(a->init()) << c.mode;
        } else {
            try {
                a->init();
                // Records the failure without leaving the test, so the remaining rows still run.
                ADD_FAILURE() << "mode " << c.mode << " accepted";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(c.error, e.what());
            }
        }
        a.reset();
    }
}

TEST(AlgoTest, TempfileNames) {
    TempDir dir;
    // Without a folder: beside the name, never the name itself (a user's file).
    const std::string user = dir.path() + "/out.vcf.gz_0";
    { std::ofstream(user) << "mine"; }
    std::string beside = Algo::tempfile("", user, 0);
    EXPECT_TRUE(testutil::regexMatch(beside, dir.path() + "/out\\.vcf\\.gz_0_[A-Za-z0-9]{6}")) << beside;
    std::ifstream kept(user);
    std::string text;
    kept >> text;
    EXPECT_EQ("mine", text);

    // The folders in the name are dropped, and the last 4 characters are split off as the suffix:
    // "c", an underscore, six random characters, then ".txt".
    std::string a = Algo::tempfile(dir.path(), "a/b/c.txt", 4);
    EXPECT_TRUE(testutil::regexMatch(a, dir.path() + "/c_[A-Za-z0-9]{6}\\.txt")) << a;
    struct stat st;
    // The file already exists, empty, when the name is returned, so the name is reserved.
    ASSERT_EQ(0, stat(a.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    std::string b = Algo::tempfile(dir.path(), "out.vcf.gz", 7);
    EXPECT_TRUE(testutil::regexMatch(b, dir.path() + "/out_[A-Za-z0-9]{6}\\.vcf\\.gz")) << b;
    // The file behind b still exists, so a second call with the same arguments must pick another
    // name.
    EXPECT_NE(b, Algo::tempfile(dir.path(), "out.vcf.gz", 7));
}

TEST(AlgoTest, TempfileFailureIsAnErrorNotTheFinalName) {
    TempDir dir;
    std::string missing = dir.path() + "/no/such/dir";
    try {
        std::string name = Algo::tempfile(missing, "out.vcf", 4);
        FAIL() << "returned " << name;
    } catch (const RuntimeError& e) {
        std::string what = e.what();
        EXPECT_NE(std::string::npos, what.find(missing)) << what;
        EXPECT_NE(std::string::npos, what.find("No such file or directory")) << what;
    }
}

TEST(AlgoTest, TempfileNeedsALongerNameThanItsSuffix) {
    // The suffix must be strictly shorter than the name: 3 > 3 is false, and the assertion ends
    // the process.
    EXPECT_DEATH(Algo::tempfile("/tmp", "abc", 3), "base.size\\(\\) > \\(size_t\\)slen");
    // An output that names a folder, with a suffix after it: refused as its
    // own open would be, never a crash.
    for (const char* output : {"dir/", "/", "./"}) {
        try {
            // After the last slash just ".alt_table" remains, 10 characters for a suffix of 10.
            // That would trip the length assertion above, so the folder case has to be caught
            // before it.
            Algo::tempfile("/tmp", std::string(output) + ".alt_table", 10);
            ADD_FAILURE() << output;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string("Error: Failed to open file ") + output + ", Is a directory\n", e.what());
        }
    }
}

TEST(AlgoTest, EngineWindowAndTempfile) {
    TempDir dir;
    AlgoContext ctx;
    ctx.tempDir = dir.path();
    std::unique_ptr<Algo> a = build(ctx, "AlgoTestListed");
    AlgoContext walker = ctx;
    walker.shard.begin = 1000;
    walker.shard.end = 2000;
    walker.shard.seq = 42;
    Algo::Engine* e = a->createEngine(walker);
    // The window stays at zero until init() copies the shard's range into the engine.
    EXPECT_EQ(0u, e->windowBegin);
    e->init();
    EXPECT_EQ(1000u, e->windowBegin);
    EXPECT_EQ(2000u, e->windowEnd);
    // The shard's seq, 42, goes between the stem and the random part.
    std::string t = e->tempfile("part.bam", 4);
    EXPECT_TRUE(testutil::regexMatch(t, dir.path() + "/part_42_[A-Za-z0-9]{6}\\.bam")) << t;
    std::string t0 = e->tempfile("frag", 0);
    EXPECT_TRUE(testutil::regexMatch(t0, dir.path() + "/frag_42_[A-Za-z0-9]{6}")) << t0;
    a->releaseEngine(e);
    a->releaseEngine(nullptr);
    EXPECT_TRUE(a->ignoreNoCoor());
    Algo::Result base;
    EXPECT_EQ(1024u, base.size());
    a.reset();
}

TEST(AlgoTest, RegistryAndBuilders) {
    EXPECT_EQ(&g_second, algoRegistry().at("AlgoTestTwice"));  // the later one wins
    AlgoContext ctx;
    std::unique_ptr<Algo> a = build(ctx, "AlgoTestTwice");
    EXPECT_NE(nullptr, dynamic_cast<OtherAlgo*>(a.get()));
    EXPECT_EQ("AlgoTestTwice", a->getName());
    a.reset();
    EXPECT_TRUE(g_listed.listed());
    EXPECT_FALSE(g_hidden.listed());
    std::unique_ptr<Algo> h = build(ctx, "AlgoTestHidden");
    EXPECT_EQ("_internal", h->feature);
    h.reset();
}

TEST(AlgoTest, ReadsReadsAsTheHelpBuildAnswers) {
    const int before = g_helpConstructed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, algoReadsReads("AlgoTestListed"));  // the default
    EXPECT_EQ(0, algoReadsReads("AlgoTestNoReads"));
    // The same -1 answers for an algo whose constructor throws and for an unknown name.
    EXPECT_EQ(-1, algoReadsReads("AlgoTestRefused"));
    EXPECT_EQ(-1, algoReadsReads("NoSuchAlgo"));
    // Built in help mode, their usage silenced.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Three of the four names exist, and each is built once, the refused one included.
    EXPECT_EQ(before + 3, g_helpConstructed);
}

TEST(AlgoTest, HelpTopic) {
    char topic[] = "algo";
    char* alone[] = {topic};
    testing::internal::CaptureStderr();
    algoHelpTopic(1, alone);
    std::string list = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, list.find("\nAvailable algos:\n"));
    EXPECT_NE(std::string::npos, list.find("  AlgoTestListed\n"));
    EXPECT_EQ(std::string::npos, list.find("AlgoTestHidden"));
    EXPECT_NE(std::string::npos, list.find("\nFor specific algo help information, type\n  driver --help algo algo_name\n"));

    char x[] = "AlgoTestHidden", y[] = "NoSuchAlgo", z[] = "AlgoTestListed";
    char* named[] = {topic, x, y, z};
    int before = g_helpConstructed;
    testing::internal::CaptureStderr();
    algoHelpTopic(4, named);
    // A hidden algo still prints its usage when named, and an unknown name does not stop the names
    // after it.
    EXPECT_EQ("Usage for AlgoTestHidden:\nUnknown algo NoSuchAlgo\nUsage for AlgoTestListed:\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(before + 2, g_helpConstructed);
}

}  // namespace
