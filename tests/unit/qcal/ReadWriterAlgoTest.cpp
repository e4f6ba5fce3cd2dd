// The read writer's construction: option handling, accepted modes, usage in
// help mode, and the output-filter chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "readdata/bam/BamHandle.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "algo/qcal/ReadWriterAlgo.h"
#include "readdata/cram/CramContainer.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramWriter.h"

namespace {

// Supplies a context with real reads. The cache refers to the handle and the context to the cache
// by plain pointers, so the member order matters: destruction runs backwards and removes the cache
// before the handle. Tests declare this before the algorithm, which therefore goes first.
struct Inputs {
    Inputs() {
        handle = openBamFile(QV_TESTDATA_DIR "/sample.bam", nullptr, 1);
        std::vector<BAMHandle*> v{handle.get()};
        cache.reset(new ReadCache(v));
        ctx.reads = cache.get();
        ctx.commandLine = "driver -t 2 -i sample.bam";
    }
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

// Builds the algorithm from a main-style argument array. The strings are a local copy and vanish
// on return, so nothing in the algorithm may keep pointing into argv. The caller owns the result.
ReadWriterAlgo* build(const AlgoContext& ctx, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(&s[0]);
    // The closing null pointer follows the convention of main and is not part of the count passed
    // on.
    argv.push_back(nullptr);
    return new ReadWriterAlgo(ctx, int(args.size()), argv.data());
}

// Returns the text of the InvalidArgument thrown by the constructor, or an empty string if the
// build succeeded; the object is then deleted at once.
std::string constructionError(const AlgoContext& ctx, std::vector<std::string> args) {
    try {
        delete build(ctx, args);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

// A shard result's size counts the CRAM containers it keeps for the merge.
TEST(ReadWriterAlgo, ResultSizeCountsKeptCramContainers) {
    auto* data = new CramData;
    size_t containers = 0;
    for (int records : {10, 1000}) {
        data->containers.push_back(cram_container_create(records, 1));
        // The reserved capacity grows with the record count, so the two containers need not weigh
        // the same and the total is gathered one by one.
        data->containers.back()->landmark.reserve(size_t(records));
        containers += cram_container_memory(data->containers.back().get());
    }
    data->entries.resize(3);
    EXPECT_EQ(data->size(), containers + 3 * sizeof(CramIndexEntry));
    ReadWriterAlgo::Result withCram("part.cram", data);
    // A result counts a fixed 1024 bytes plus its CRAM data; with no data, as for the BAM part
    // below, the 1024 stand alone.
    EXPECT_EQ(withCram.size(), 1024 + containers + 3 * sizeof(CramIndexEntry));
    ReadWriterAlgo::Result plain("part.bam", nullptr);
    EXPECT_EQ(plain.size(), 1024u);
}

TEST(ReadWriterAlgo, OptionsAndModes) {
    Inputs in;
    std::unique_ptr<ReadWriterAlgo> a(build(in.ctx, {"ReadWriter", "--bam_compression", "3", "--cram_write_options",
                                                     "version=3.0,level=2,version=3.1", "--output_format", "BAM",
                                                     "--output_flag_filter", "0x10:0", "--output_mapq_filter",
                                                     "min_map_qual=20", "out.bam"}));
    EXPECT_EQ(a->getName(), "ReadWriter");
    EXPECT_EQ(a->outputPath, "out.bam");
    EXPECT_EQ(a->outputFormat, "BAM");  // settled by init
    // Both option sources end in one sorted map. The version is given twice and the later 3.1
    // replaces 3.0.
    EXPECT_EQ(a->writerOptions, (WriterOptions{{"bam_compression", "3"}, {"level", "2"}, {"version", "3.1"}}));
    EXPECT_EQ(a->outputFilters.size(), 2u);
    // Filters keep their order on the command line, which is also the order of the chain.
    EXPECT_EQ(a->outputFilters[0]->getName(), "output_flag_filter");
    EXPECT_EQ(a->outputFilters[1]->getName(), "output_mapq_filter");
    EXPECT_EQ(a->modeMask, 1u | 2u);  // traversal and sharded, not passthru
    EXPECT_FALSE(a->ignoreNoCoor());
    EXPECT_EQ(a->fetchFlagMask, 0u);
    // The algorithm appends its own arguments to the driver's command line, after "--algo".
    EXPECT_EQ(a->commandLine,
              "driver -t 2 -i sample.bam --algo ReadWriter --bam_compression 3 --cram_write_options "
              "version=3.0,level=2,version=3.1 --output_format BAM --output_flag_filter 0x10:0 --output_mapq_filter "
              "min_map_qual=20 out.bam");
}

TEST(ReadWriterAlgo, ConstructionErrors) {
    Inputs in;
    // Left at its defaults, so it carries no reads and triggers the missing input error although
    // the arguments are fine.
    AlgoContext noReads;
    struct Case {
        const AlgoContext* ctx;
        std::vector<std::string> args;
        const char* message;
    };
    // An option with its value missing at the end is reported as unknown. Errors in filter options
    // name the command-line option, not the filter kind.
    const Case cases[] = {
        {&in.ctx, {"ReadWriter"}, "ReadWriter: missing output file"},
        {&in.ctx, {"ReadWriter", "a.bam", "b.bam"}, "ReadWriter: extra argument after output"},
        {&in.ctx, {"ReadWriter", "--nope", "a.bam"}, "ReadWriter: unknown option"},
        {&in.ctx, {"ReadWriter", "a.bam", "--bam_compression"}, "ReadWriter: unknown option"},
        {&in.ctx, {"ReadWriter", "--output_flag_filter", "3", "a.bam"}, "Error: ReadWriter: invalid output_flag_filter 3\n"},
        {&in.ctx, {"ReadWriter", "--output_flag_filter", "0x2:0x2", "--output_mapq_filter", "q=1", "a.bam"},
         "Error: ReadWriter: --output_mapq_filter key q is unknown, expected one of min_map_qual, max_map_qual\n"},
        {&noReads, {"ReadWriter", "a.bam"}, "Error: ReadWriter: Missing bam input"},
    };
    for (const Case& c : cases) {
        // Anything printed during construction is swallowed; only the exception text is compared.
        testing::internal::CaptureStderr();
        std::string got = constructionError(*c.ctx, c.args);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.message) << c.args.back();
    }
}

TEST(ReadWriterAlgo, HelpModePrintsUsage) {
    AlgoContext ctx;
    ctx.mode = MODE_HELP;
    testing::internal::CaptureStderr();
    // In help mode neither reads nor an output path is required, so this call succeeds where the
    // same arguments are otherwise an error.
    std::unique_ptr<ReadWriterAlgo> a(build(ctx, {"ReadWriter"}));
    std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->modeMask, 1u | (1u << 31));
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(usage.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                          "         --algo ReadWriter [algo_options] output.bam\n\nOptions for ReadWriter:\n",
                          0),
              0u)
        << usage;
    EXPECT_NE(usage.find("--bam_compression"), std::string::npos);
    EXPECT_NE(usage.find("--cram_write_options"), std::string::npos);
    EXPECT_NE(usage.find("--output_flag_filter"), std::string::npos);
    EXPECT_NE(usage.find("--output_mapq_filter"), std::string::npos);
    // A row without help text, listed by name after the documented ones.
    EXPECT_GT(usage.find("\n      --output_format\n"), usage.find("--output_mapq_filter"));
}

// Copies currently alive; it must be back at 0 after each pass through the chain.
int g_liveReplacements = 0;

// Passes every read as a new read of its own.
class Replacing : public ReadFilter {
public:
    // Counts itself in and out. The destructor overrides a virtual one, so deleting through a Read
    // pointer is counted as well.
    struct Copy : Read {
        Copy() { ++g_liveReplacements; }
        ~Copy() override { --g_liveReplacements; }
    };
    Replacing() : ReadFilter("replacing") {}
    // Ignores its input and hands over a heap read that the chain has to delete.
    Read* apply(Read*) override { return new Copy(); }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::make_unique<Replacing>(); }
};

TEST(ReadWriterAlgo, FilterChain) {
    Inputs in;
    // Proper pairs only, then forward strand only.
    std::unique_ptr<ReadWriterAlgo> a(build(
        in.ctx, {"ReadWriter", "--output_flag_filter", "0x2:0x2", "--output_flag_filter", "0x10:0", "out.bam"}));
    // Placed between the two flag filters, so a replacement appears in the middle of the chain.
    a->outputFilters.insert(a->outputFilters.begin() + 1, std::make_unique<Replacing>());
    struct Case {
        uint16_t flag;
        bool pass;
    };
    // Flag 0x3 has bit 0x2 and lacks 0x10, so it passes both filters. 0x13 is dropped by the last
    // one, which must therefore have looked at the original flag: the replacement is built alike
    // for every read and could not tell 0x13 from 0x3.
    const Case cases[] = {{0x3, true}, {0x13, false}, {0x1, false}, {0x11, false}};
    for (const Case& c : cases) {
        Read r;
        r.flag = c.flag;
        Read* got = a->filterRead(&r);
        // A kept read comes back as the original pointer, never as the replacement.
        EXPECT_EQ(got, c.pass ? &r : nullptr) << c.flag;
        EXPECT_EQ(g_liveReplacements, 0);
    }
}

TEST(ReadWriterAlgo, OutputSizeOfMissingFileIsMinusOne) {
    Inputs in;
    std::unique_ptr<ReadWriterAlgo> a(build(in.ctx, {"ReadWriter", "/nonexistent-dir/out.bam"}));
    StatsTable stats;
    a->reportStats(stats);
    // A size that cannot be read is reported as -1 and does not throw.
    EXPECT_EQ(stats["output file size"], std::vector<std::string>{"-1"});
    a->outputPath = QV_TESTDATA_DIR "/sample.bam";
    a->reportStats(stats);
    // The second report adds to the same table entry, so the real file's size is at index 1.
    EXPECT_EQ(stats["output file size"].size(), 2u);
    EXPECT_GT(std::stoll(stats["output file size"][1]), 0);
}

int g_foreignResults = 0;

// A result of another type than the writer's own, counted so that a leak is visible.
struct ForeignResult : Algo::Result {
    ForeignResult() { ++g_foreignResults; }
    ~ForeignResult() override { --g_foreignResults; }
};

TEST(ReadWriterAlgo, MergeSkipsMissingAndForeignResults) {
    Inputs in;
    // No writer is open: neither kind of result may reach it.
    std::unique_ptr<ReadWriterAlgo> a(build(in.ctx, {"ReadWriter", "out.bam"}));
    Shard shard;
    a->merge(shard, nullptr);
    // The merge takes ownership even of a result it cannot use, and the count of 0 shows it was
    // deleted.
    a->merge(shard, new ForeignResult());
    EXPECT_EQ(g_foreignResults, 0);
}

}  // namespace
