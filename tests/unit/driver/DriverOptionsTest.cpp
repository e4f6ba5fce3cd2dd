/*
 * Checks how the driver turns a command line into a DriverOptions: first the two value parsers
 * alone, then whole command lines, then command lines that end the run. Whole-line tests build a
 * Parsed, whose constructor does the parse, and then read its opts. endingOf wraps the same
 * construction and turns a thrown RunExit into a status with the captured output. The parse leaves
 * intervals unread, so tests that need them call loadDriverIntervals afterwards. Process-wide
 * state is shared between tests: the environment variable QUORVANE_TMPDIR, which several tests
 * clear first, and g_progressLevel.
 */
#include "driver/DriverOptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "readdata/genome/IntervalList.h"
#include "algo/algo/OptionParser.h"
#include "base/Exception.h"
#include "base/proc/RunExit.h"

namespace {

// Units are powers of 1024 in either case, and a bare number is bytes: "3k" is 3 * 1024 = 3072 and
// "2g" is 2 * 2^30 = 2147483648. The product has to fit int64_t as well as the number: 99999999999
// fits, but times 2^30 it is about 1.07e20, past the limit of about 9.22e18, so "99999999999G" is
// refused.
TEST(DriverOptions, MemoryCapacity) {
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes;
    } cases[] = {
        {"2g", true, 2147483648LL}, {"2G", true, 2147483648LL}, {"512", true, 512},
        {"3k", true, 3072},         {"5Mb", true, 5LL << 20},   {"0", true, 0},
        {"3X", false, 0},           {"", false, 0},             {"G", false, 0},
        {"-5", false, 0},           {"99999999999G", false, 0}, {"99999999999999999999", false, 0},
        // the number is read whole and decimal
        {" 5G", false, 0},          {"+5G", false, 0},          {"05G", false, 0},
        {"1,000", false, 0},        {"1e6", false, 0},          {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // No accepted case expects -1, so a parser that returned true without storing a value
        // would fail the comparison below.
        int64_t v = -1;
        EXPECT_EQ(parseMemoryCapacity(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.bytes) << c.text;
        }
    }
}

// The text is a shard length, optionally followed by a slash and a step length. Both must lie in 1
// to 4294967295, the largest uint32_t, so 4294967296 is refused rather than wrapped to 0.
TEST(DriverOptions, TraverseParam) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t shard;
        uint32_t step;
    } cases[] = {
        {"500000", true, 500000, 1000},   {"2000/50", true, 2000, 50},    {"4294967295/1", true, 4294967295u, 1},
        {"0/100", false, 0, 0},           {"100/0", false, 0, 0},         {"-5/10", false, 0, 0},
        {"4294967296", false, 0, 0},
        // read whole: none of these is a shard length of 1 or the default
        {"1,000,000", false, 0, 0},       {"1e6", false, 0, 0},           {"1000x", false, 0, 0},
        {"abc", false, 0, 0},             {"/100", false, 0, 0},          {"2000/", false, 0, 0},
        {"2000/50/5", false, 0, 0},       {" 2000", false, 0, 0},         {"+2000", false, 0, 0},
        {"2000/ 50", false, 0, 0},        {"0x10", false, 0, 0},          {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // The step starts at 1000, which is what "500000" expects, as that text names no step. The
        // shard length starts at a value that no accepted case expects, so an unwritten result
        // shows up.
        uint32_t shard = 1000000, step = 1000;
        EXPECT_EQ(parseTraverseParam(c.text, &shard, &step), c.ok) << c.text;
        // After a refusal the two outputs are not looked at, so the zeros in those rows are
        // fillers and say nothing about what the parser leaves behind.
        if (!c.ok) continue;
        EXPECT_EQ(shard, c.shard) << c.text;
        EXPECT_EQ(step, c.step) << c.text;
    }
}

// One parse of one command line, with the parser and the options it filled living together. The
// constructor takes its arguments by value because it adds the program name to them. A refused
// command line throws out of the constructor, so no Parsed comes into being.
struct Parsed {
    OptionParser parser;
    DriverOptions opts;
    explicit Parsed(std::vector<std::string> args) {
        // getopt_long keeps a pointer into the last argument it scanned until
        // the next parse, so the argument texts outlive the parse, as the
        // process's own arguments do.
        static std::deque<std::string> keep;
        // Option parsing starts at argv[1], so a program name has to fill argv[0]. It also shows
        // up in results: the expected commandLine and messages such as "driver: extra argument"
        // begin with it.
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        for (auto& a : args) {
            // A deque does not move its elements on push_back, so the pointers already in argv
            // stay valid. In a vector, growth would move the strings, and short ones keep their
            // characters inside the string object.
            keep.push_back(a);
            // For an empty argument this points at the terminating null character, so cases such
            // as --shard "" reach the parser as a real, empty value.
            argv.push_back(&keep.back()[0]);
        }
        // argv[argc] is null, as in main. The count passed below comes from args, which includes
        // the program name but not this entry.
        argv.push_back(nullptr);
        parser.add(driverOptionTable);
        parseDriverOptions(int(args.size()), argv.data(), parser, opts);
    }
};

TEST(DriverOptions, TableHas24Rows) {
    // The table ends with a row whose name is null; that row is not counted among the 24.
    int n = 0;
    while (driverOptionTable[n].name) ++n;
    EXPECT_EQ(n, 24);
}

TEST(DriverOptions, ValuesAndDerivedState) {
    // The variable supplies a temporary directory when --temp_dir is absent, so it must be unset
    // for the empty tempDir expected below.
    unsetenv("QUORVANE_TMPDIR");
    // "FIRST" and "Most" show that policy names match in any case. The bare traverse_param 500000
    // leaves the step at its default of 1000.
    Parsed p({"-r", "ref.fa", "-t", "3", "--intra_traverse_group_steal_policy", "FIRST",
              "--inter_traverse_group_steal_policy", "Most", "--scheduler_memory_capacity", "2g",
              "--traverse_param", "500000", "--traverse_group_ref_len", "0", "--traverse_group_ref_gap", "7",
              "--scheduler_capacity", "12", "--skip_no_coor", "-i", "a.bam", "--input", "a.bam",
              "--cram_read_options", "decode_md=0,x=1,decode_md=1"});
    const DriverOptions& o = p.opts;
    EXPECT_EQ(o.reference, "ref.fa");
    EXPECT_EQ(o.inputs, std::vector<std::string>({"a.bam", "a.bam"}));  // the same file twice is two inputs
    EXPECT_EQ(o.threadCount, 3);
    EXPECT_EQ(o.intraPolicy, INTRA_FIRST);
    EXPECT_EQ(o.interPolicy, INTER_MOST);
    EXPECT_EQ(o.schedulerMemoryCapacity, 2147483648LL);
    EXPECT_EQ(o.shardLength, 500000u);
    EXPECT_EQ(o.stepLength, 1000u);
    EXPECT_EQ(o.traverseGroupRefLen, 1);  // below 1 becomes 1
    EXPECT_EQ(o.traverseGroupRefGap, 7);
    EXPECT_EQ(o.schedulerCapacity, 12u);
    EXPECT_EQ(o.skipNoCoor, 1);
    EXPECT_EQ(o.mode, MODE_TRAVERSAL);
    EXPECT_EQ(o.tempDir, "");
    // The key was given twice, as 0 and then as 1: the later value wins.
    EXPECT_EQ(o.cramReadOptions.at("decode_md"), "1");
    EXPECT_EQ(o.cramReadOptions.at("x"), "1");
    // The arguments are joined by single spaces as they were typed, not as they were understood:
    // traverse_group_ref_len reads 0 here although the option holds 1.
    EXPECT_EQ(o.commandLine,
              "driver -r ref.fa -t 3 --intra_traverse_group_steal_policy FIRST "
              "--inter_traverse_group_steal_policy Most --scheduler_memory_capacity 2g --traverse_param 500000 "
              "--traverse_group_ref_len 0 --traverse_group_ref_gap 7 --scheduler_capacity 12 --skip_no_coor -i "
              "a.bam --input a.bam --cram_read_options decode_md=0,x=1,decode_md=1");
}

TEST(DriverOptions, Defaults) {
    unsetenv("QUORVANE_TMPDIR");
    Parsed p({"-r", "ref.fa"});
    const DriverOptions& o = p.opts;
    EXPECT_EQ(o.shardLength, 1000000u);
    EXPECT_EQ(o.stepLength, 1000u);
    EXPECT_EQ(o.traverseGroupRefLen, 1);
    EXPECT_EQ(o.traverseGroupRefGap, 1);
    EXPECT_EQ(o.intraPolicy, INTRA_LAST);
    EXPECT_EQ(o.interPolicy, INTER_RANDOM);
    EXPECT_EQ(o.schedulerCapacity, 1000000u);
    // The cast comes before the shift because 6 * 2^30 = 6442450944 does not fit a 32-bit int.
    EXPECT_EQ(o.schedulerMemoryCapacity, int64_t(6) << 30);
    EXPECT_EQ(o.readCount, 1);
    // Only a lower bound is fixed for a run with a reference; without one, the Modes test expects
    // exactly one thread.
    EXPECT_GE(o.threadCount, 1);
    EXPECT_EQ(o.intervals, nullptr);
    EXPECT_FALSE(o.qualCalGiven);
    EXPECT_FALSE(o.readFilterGiven);
}

TEST(DriverOptions, ReadFiltersRememberWhichOptionGaveThem) {
    // Both land in one filter list; the no-reads warning names the option.
    Parsed p({"-r", "ref.fa", "--read_filter", "MapQualFilter,min_map_qual=20"});
    // The comma inside the value parts the filter's name from its parameter, so the text makes one
    // filter, not two.
    EXPECT_EQ(p.opts.readFilters.size(), 1u);
    EXPECT_TRUE(p.opts.readFilterGiven);
    EXPECT_FALSE(p.opts.qualCalGiven);
}

TEST(DriverOptions, Modes) {
    unsetenv("QUORVANE_TMPDIR");
    {
        Parsed p({});
        EXPECT_EQ(p.opts.mode, MODE_NON_TRAVERSAL);
        EXPECT_EQ(p.opts.threadCount, 1);
    }
    {
        // A reference alone gives MODE_TRAVERSAL; --passthru takes the run back out of it.
        Parsed p({"-r", "ref.fa", "--passthru"});
        EXPECT_EQ(p.opts.mode, MODE_NON_TRAVERSAL);
    }
    {
        // --shard needs the reference beside it: without -r, or together with --passthru, the same
        // option ends the run, as EarlyEndsReturnTheirStatusToMain checks.
        Parsed p({"-r", "ref.fa", "--shard", "c1:1-100", "--shard", "c2"});
        EXPECT_EQ(p.opts.mode, MODE_SHARDED);
        loadDriverIntervals(p.opts, nullptr);
        EXPECT_EQ(p.opts.shardRanges.size(), 2u);
    }
    {
        Parsed p({"-h"});
        EXPECT_EQ(p.opts.mode, MODE_HELP);
    }
}

TEST(DriverOptions, TemporaryDirectoryIsPerProcess) {
    // The process id keeps runs that share a directory apart: for process 1234, "/scratch" becomes
    // "/scratch/job1234".
    const std::string job = "/job" + std::to_string(getpid());
    unsetenv("QUORVANE_TMPDIR");
    EXPECT_EQ(Parsed({"--temp_dir", "/scratch"}).opts.tempDir, "/scratch" + job);
    setenv("QUORVANE_TMPDIR", "/envtmp", 1);
    EXPECT_EQ(Parsed({}).opts.tempDir, "/envtmp" + job);
    // With both given, the option wins over the environment variable.
    EXPECT_EQ(Parsed({"--temp_dir", "/scratch"}).opts.tempDir, "/scratch" + job);
    // The environment outlives this test, so the variable is removed again for the tests that run
    // after it.
    unsetenv("QUORVANE_TMPDIR");
}

TEST(DriverOptions, IntervalsPastTheirContigAreWarnedOfOnceWhereRead) {
    Parsed p({"-r", "ref.fa", "--interval", "c1:2001-3000,c2:1-100,c1:11-20"});
    std::vector<Contig> contigs(2);
    contigs[0].name = "c1";
    contigs[0].length = 2500;
    contigs[1].name = "c2";
    contigs[1].length = 700;
    testing::internal::CaptureStderr();
    // Capture starts after the parse, so stderr holds just what this call prints. Of the three
    // intervals only c1:2001-3000 passes its contig's end, 3000 against 2500, and comparing the
    // whole text also proves that the warning came once.
    loadDriverIntervals(p.opts, &contigs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: interval c1:2001-3000 ends past the end of contig c1 (length 2500); only the part within the "
              "contig is traversed\n");
}

TEST(DriverOptions, IntervalsArePaddedAndMerged) {
    Parsed p({"-r", "ref.fa", "--interval", "c1:101-200,c1:251-300", "--interval", "c2:11-20",
              "--interval_padding", "30"});
    // read once the contig list is known
    EXPECT_EQ(p.opts.intervals, nullptr);
    loadDriverIntervals(p.opts, nullptr);
    ASSERT_NE(p.opts.intervals, nullptr);
    IntervalMap map;
    p.opts.intervals->getIntervalMap(map);
    ASSERT_EQ(map["c1"].size(), 1u);
    // c1:101-200 is 100 to 200 counted from 0 with the end excluded, and padding by 30 makes it 70
    // to 230. c1:251-300 becomes 220 to 330. The two now overlap and merge into 70 to 330.
    EXPECT_EQ(map["c1"][0].start, 70u);
    EXPECT_EQ(map["c1"][0].end, 330u);
    ASSERT_EQ(map["c2"].size(), 1u);
    // c2:11-20 starts at 10, and 10 - 30 is cut off at 0 instead of wrapping in an unsigned
    // position.
    EXPECT_EQ(map["c2"][0].start, 0u);
    EXPECT_EQ(map["c2"][0].end, 50u);
}

// A command line that ends the run during parsing: the status it hands to
// main and what it printed on the way.
struct Ending {
    int status = -1;  // -1: parsing went through
    std::string out;
    std::string err;
};

// Runs one parse with both output streams captured. The streams are read after the handler, so
// text printed before the throw is included. Only RunExit is turned into a status; another
// exception passes on to the caller.
Ending endingOf(const std::vector<std::string>& args) {
    Ending e;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        Parsed p(args);
    } catch (const RunExit& x) {
        e.status = x.status();
    }
    e.out = testing::internal::GetCapturedStdout();
    e.err = testing::internal::GetCapturedStderr();
    return e;
}

TEST(DriverOptions, EarlyEndsReturnTheirStatusToMain) {
    unsetenv("QUORVANE_TMPDIR");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* errStart;  // what stderr begins with
    } cases[] = {
        {{"--version"}, 0, "quorvane-genomics-202503\n", ""},
        {{"--version", "--bogus"}, 0, "quorvane-genomics-202503\n", ""},
        {{"-t", "0"}, 1, "", "Invalid thread count 0\n"},
        {{"-t", "3x"}, 1, "", "Invalid thread count 3x\n"},
        {{"--traverse_param", "0/5"}, 1, "", "Invalid traverse_param 0/5\n"},
        {{"--scheduler_memory_capacity", "3X"}, 1, "", "Invalid scheduler_memory_capacity 3X\n"},
        {{"--inter_traverse_group_steal_policy", "fair"}, 1, "",
         "Invalid --inter_traverse_group_steal_policy fair, least/most/random expected\n"},
        {{"--intra_traverse_group_steal_policy", "fair"}, 1, "",
         "Invalid --intra_traverse_group_steal_policy fair, first/last/random expected\n"},
        {{"-r", "ref.fa", "extra"}, 1, "", "driver: extra argument \"extra\"\n"},
        {{"-i", "-"}, 1, "", "driver: Don't support \"-\" as input file name\n"},
        {{"--shard", "c1"}, 1, "", "Non-sharded mode with --shard options\n"},
        {{"--passthru", "-r", "ref.fa", "--shard", "c1"}, 1, "", "Non-sharded mode with --shard options\n"},
        {{"--help", "read_flag_bits"}, 0, "", ""},
        {{"--help", "no_such_topic"}, 1, "", "Unknown --help no_such_topic\n\nFor algo or other help"},
        {{"--query_error_format"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Ending e = endingOf(c.args);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.out, c.out);
        // Comparing a prefix lets longer help follow the message. An empty errStart compares no
        // characters, so those rows leave stderr unchecked, while an empty out does demand an
        // empty stdout.
        EXPECT_EQ(e.err.substr(0, strlen(c.errStart)), c.errStart);
    }
}

// Every numeric driver option reads its value whole and decimal; a value
// that is not one number of its range ends the run naming the option.
TEST(DriverOptions, NumericOptionsAreReadWhole) {
    unsetenv("QUORVANE_TMPDIR");
    struct Case {
        std::vector<std::string> args;
        const char* errPart;  // what stderr holds
    } cases[] = {
        {{"--scheduler_capacity", "abc"}, "Invalid scheduler_capacity abc: expected"},
        {{"--scheduler_capacity", "12x"}, "Invalid scheduler_capacity 12x"},
        {{"--scheduler_capacity", "-1"}, "Invalid scheduler_capacity -1"},
        {{"--scheduler_capacity", ""}, "driver: empty scheduler_capacity value"},
        {{"--traverse_group_ref_len", "abc"}, "Invalid traverse_group_ref_len abc"},
        {{"--traverse_group_ref_gap", "abc"}, "Invalid traverse_group_ref_gap abc"},
        {{"--traverse_group_ref_gap", "-99999999999999999999"}, "Invalid traverse_group_ref_gap -99999999999999999999"},
        {{"--progress", "12x"}, "Invalid progress 12x"},
        {{"--progress", " 1"}, "Invalid progress  1"},
        {{"--interval_padding", "99999999999999999999"}, "Invalid interval_padding 99999999999999999999: expected"},
        {{"--interval_padding", " 5"}, "Invalid interval_padding  5: expected"},
        {{"--interval_padding", "010"}, "Invalid interval_padding 010"},
        {{"-t", " 2"}, "Invalid thread count  2\n"},
        {{"-t", "+2"}, "Invalid thread count +2\n"},
        {{"-t", "0x2"}, "Invalid thread count 0x2\n"},
        {{"--traverse_param", "1,000,000"}, "Invalid traverse_param 1,000,000\ntraverse_param: expected"},
        {{"--traverse_param", "1e6"}, "Invalid traverse_param 1e6\n"},
        {{"--traverse_param", "abc"}, "Invalid traverse_param abc\n"},
        {{"--traverse_param", ""}, "driver: empty traverse_param value, expected"},
        {{"--shard", ""}, "driver: empty shard value, expected"},
        {{"--shard", ",,"}, "driver: empty shard value"},
        {{"--scheduler_memory_capacity", " 5G"}, "Invalid scheduler_memory_capacity  5G\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The status starts at -1, so a value that is wrongly accepted fails the check for 1
        // below.
        Ending e;
        testing::internal::CaptureStderr();
        try {
            Parsed p(c.args);
        } catch (const RunExit& x) {
            e.status = x.status();
        } catch (const Exception& x) {
            // A refusal can also arrive as an Exception carrying its message. Printing that
            // message while stderr is still captured lets one search for errPart serve both kinds.
            e.status = 1;
            fprintf(stderr, "%s\n", x.what());
        }
        e.err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(e.err.find(c.errPart), std::string::npos) << e.err;
    }
    // Values at the edge that must be accepted: a capacity of 0, the lowest 32-bit padding and a
    // negative gap. The gap is kept as given, whereas a traverse_group_ref_len below 1 is raised
    // to 1.
    Parsed p({"-r", "ref.fa", "--scheduler_capacity", "0", "--interval_padding", "-2147483648",
              "--traverse_group_ref_gap", "-5", "--progress", "0", "-t", "4096"});
    EXPECT_EQ(p.opts.schedulerCapacity, 0u);
    EXPECT_EQ(p.opts.intervalPadding, INT32_MIN);
    EXPECT_EQ(p.opts.traverseGroupRefGap, -5);
    EXPECT_EQ(p.opts.threadCount, 4096);
    // The level is global and outlives this test, so it is set back to 1 after the --progress 0
    // above.
    g_progressLevel = 1;
}

}  // namespace
