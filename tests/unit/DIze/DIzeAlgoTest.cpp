// The DIze constructors over the bundled reference and reads (one sample,
// "SAMPLE"): the option-map road to syn_mode and the insert bounds, strict
// and lenient unknown keys, the embedding constructor's reset of the flag
// masks and the order of its five names, and an empty output name that only
// validates.
#include <gtest/gtest.h>

#include <getopt.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "algo/DIze/DIze.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Member order matters: inputs is initialised from input, so input must be declared first, and
// since members are destroyed in reverse, the cache goes before the file handle it reads through.
struct Fixture {
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    std::unique_ptr<BAMHandle> input{openBamFile(QV_TESTDATA_DIR "/sample.bam", nullptr, 1)};
    std::vector<BAMHandle*> inputs{input.get()};
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
    Fixture() {
        cache.reset(new ReadCache(inputs));
        ctx.reference = &ref;
        ctx.reads = cache.get();
    }
    // The arguments are taken by value because argv needs writable strings. They carry no program
    // name, so an empty list means argc 0. The strings and the pointer array end with this call,
    // so nothing built here may keep a pointer into them.
    std::unique_ptr<DIze> fromMap(const std::map<std::string, std::string>& options, std::vector<std::string> args,
                                  bool strict) {
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        return std::make_unique<DIze>(ctx, "Caller", options, int(args.size()), argv.data(), strict);
    }
    std::unique_ptr<DIze> fromLine(std::vector<std::string> args) {
        // Unlike the option-map road, a command line has the program name at index 0, and option
        // parsing starts after it.
        args.insert(args.begin(), "DIze");
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        // getopt keeps its position in a global. Without this reset a second parse in the same
        // process would begin where the last one stopped and skip its options.
        optind = 1;
        return std::make_unique<DIze>(ctx, int(args.size()), argv.data());
    }
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Returns the text of an InvalidArgument, or an empty string when f goes through, so "" stands for
// "accepted" in the tables below. Other exception types are not caught here and fail the test.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(DizeAlgo, OptionMap) {
    Fixture fx;
    auto a = fx.fromMap({{"tumor_sample", "SAMPLE"},
                         {"syn_mode", "no matter"},
                         {"min_isize", "-300"},
                         {"max_isize", "700"},
                         {"min_read_support", "3"},
                         {"max_locus_gap", "5"},
                         {"min_maq_sv", "20"},
                         {"read_flag_mask", "pass=DUP"},
                         {"no_such_key", "1"}},
                        {"out"}, false);
    // The unknown key no_such_key got this far because strict is false; the first error case below
    // sends an unknown key with strict true and is refused.
    const DIze::OncoSVAlgoParam& p = a->param();
    // syn_mode is switched on by a value that is no number, so its presence counts here and not
    // its text. The numeric options do parse their values, signs included.
    EXPECT_EQ(p.syn_mode, 1);
    EXPECT_EQ(p.min_isize, -300);
    EXPECT_EQ(p.max_isize, 700);
    EXPECT_EQ(p.min_read_support, 3);
    EXPECT_EQ(p.max_locus_gap, 5);
    EXPECT_EQ(p.min_maq_sv, 20);
    // The default mask is 0x360604, as the embedding test shows. Taking out 0x400, the SAM
    // duplicate flag, leaves 0x360204.
    EXPECT_EQ(p.readFlagMask, 0x360204u);  // the duplicate bit is the one default bit text may clear
    EXPECT_EQ(a->tumorIndex(), 0);
    // With no normal sample named, the index stays -1 and the run is tumour-only.
    EXPECT_EQ(a->normalIndex(), -1);
    EXPECT_EQ(a->getName(), "Caller");
    EXPECT_TRUE(a->modeMask & (1u << MODE_SHARDED));

    // Each row departs from an accepted call in one respect. In the row where the tumour sample is
    // absent, SAMPLE is named as the normal, so the input's own sample does find a match and the
    // error is about the tumour name.
    const struct {
        const char* name;
        std::map<std::string, std::string> options;
        std::vector<std::string> args;
        bool strict;
        const char* message;
    } errors[] = {
        {"strict unknown key", {{"tumor_sample", "SAMPLE"}, {"bogus", "1"}}, {"out"}, true, "Caller: unknown option"},
        {"no output", {{"tumor_sample", "SAMPLE"}}, {}, false, "Caller: missing output file"},
        {"two outputs", {{"tumor_sample", "SAMPLE"}}, {"a", "b"}, false, "Caller: extra argument after output"},
        {"no tumor sample", {}, {"out"}, false,
         "Caller: unmatched sample name: no --tumor_sample is given; the input holds the samples: SAMPLE"},
        {"tumor sample as the normal", {{"tumor_sample", "SAMPLE"}, {"normal_sample", "SAMPLE"}}, {"out"}, false,
         "Caller: --tumor_sample and --normal_sample are the same sample \"SAMPLE\"; the normal sample must be "
         "another sample"},
        {"normal sample absent", {{"tumor_sample", "SAMPLE"}, {"normal_sample", "N"}}, {"out"}, false,
         "Caller: normal sample id not initialized"},
        {"tumor sample absent", {{"tumor_sample", "T"}, {"normal_sample", "SAMPLE"}}, {"out"}, false,
         "Caller: tumor sample id not initialized"},
        {"number that is no number", {{"tumor_sample", "SAMPLE"}, {"min_read_support", "abc"}}, {"out"}, false,
         "Error: Caller: Invalid min_read_support value abc.\n"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.name);
        // The full text is compared, including the "Error: " prefix and the line end that the
        // number error alone carries, so a change of wording has to be made here too.
        EXPECT_EQ(message([&] { fx.fromMap(e.options, e.args, e.strict); }), e.message);
    }
}

TEST(DizeAlgo, CommandLine) {
    Fixture fx;
    auto a = fx.fromLine({"--tumor_sample", "SAMPLE", "--min_mut_len", "12", "--bam_tmp_output", "x",
                          "--data_tmp_output", "d.vcf.gz", "out"});
    EXPECT_EQ(a->param().min_mut_len, 12);
    EXPECT_EQ(a->dataPath(), "d.vcf.gz");
    // An optional output that was not asked for keeps an empty path.
    EXPECT_EQ(a->matePath(), "");
    EXPECT_EQ(a->outputName(), "out");
    // syn_mode can be set through the option map but not on the command line, where it is refused
    // like an unknown name.
    EXPECT_EQ(message([&] { fx.fromLine({"--tumor_sample", "SAMPLE", "--syn_mode", "1", "out"}); }),
              "DIze: unknown option ");
    EXPECT_EQ(message([&] { fx.fromLine({"--tumor_sample", "SAMPLE", "out", "more"}); }),
              "DIze: extra argument after output");
}

TEST(DizeAlgo, EmbeddingConstructor) {
    Fixture fx;
    DIze::OncoSVAlgoParam block;
    // Both flag masks are zeroed to show that the constructor puts its own values back over the
    // caller's block. The other fields set here must come through unchanged.
    block.readFlagMask = 0;
    block.fixedFlagBits = 0;
    block.SVIntrusionThres = 4;
    block.given[3] = 1;
    block.min_maq_sv = 15;
    // The order is normal sample, tumour sample, output, data file, mate file. All five are plain
    // strings, so the compiler cannot notice a swap.
    const std::string names[5] = {"", "SAMPLE", "", "data.vcf.gz", "mate.vcf.gz"};
    DIze a(fx.ctx, "Embedder", block, names);
    EXPECT_EQ(a.param().readFlagMask, 0x360604u);
    // The fixed bits are the default mask without 0x400, which is why pass=DUP can clear the
    // duplicate bit and leaves the rest in place.
    EXPECT_EQ(a.param().fixedFlagBits, 0x360204u);
    EXPECT_EQ(a.param().SVIntrusionThres, 4);
    EXPECT_EQ(a.param().given[3], 1);
    EXPECT_EQ(a.param().min_maq_sv, 15);
    EXPECT_EQ(a.tumorSample(), "SAMPLE");
    EXPECT_EQ(a.normalSample(), "");
    EXPECT_EQ(a.dataPath(), "data.vcf.gz");
    EXPECT_EQ(a.matePath(), "mate.vcf.gz");
    EXPECT_EQ(a.tumorIndex(), 0);
    // An empty output name only validates: init and done make nothing.
    a.init();
    a.done();
    EXPECT_TRUE(a.outputs.empty());

    // The first name is the normal sample: the tumor name then matches nothing.
    const std::string swapped[5] = {"SAMPLE", "OTHER", "", "", ""};
    EXPECT_EQ(message([&] { DIze b(fx.ctx, "Embedder", block, swapped); }), "Embedder: tumor sample id not initialized");
    // A context with neither reference nor reads is refused even with an empty output name, so
    // validation alone still needs both. Just part of the message is matched here.
    AlgoContext bare;
    EXPECT_NE(message([&] { DIze b(bare, "Embedder", block, names); }).find("Embedder: Missing reference and bam input"),
              std::string::npos);
}

TEST(DizeAlgo, MergeAndDone) {
    Fixture fx;
    testutil::TempDir dir("dizemerge");
    const std::string data = dir.file("d.vcf.gz"), mate = dir.file("m.vcf.gz");
    auto a = fx.fromMap({{"tumor_sample", "SAMPLE"}, {"data_tmp_output", data}, {"mate_tmp_output", mate}},
                        {dir.file("out")}, false);
    a->init();
    // A shard without reads: two empty parts, merged and deleted.
    auto* r = new DIze::Result;
    r->dataPart = dir.write("d_0", "");
    // The data part is empty and the mate part holds one record line; both files must be consumed
    // and deleted alike.
    r->matePart = dir.write("m_0", "chr1\t5000\tq1\t*\t*\t99\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=999;aprmapq=60;aprend=1100\n");
    // merge() gets the result as a raw pointer, and the test neither reads nor frees it
    // afterwards.
    a->merge(Shard(), r);
    EXPECT_FALSE(exists(dir.file("d_0")));
    EXPECT_FALSE(exists(dir.file("m_0")));
    // A null result is accepted and adds nothing.
    a->merge(Shard(), nullptr);
    auto* missing = new DIze::Result;
    missing->dataPart = dir.file("nope");
    // A part file that cannot be opened is an error carrying the path and the system's reason; it
    // is not taken as an empty shard. The run can still be finished after it, as done() below
    // shows.
    EXPECT_EQ(message([&] { a->merge(Shard(), missing); }),
              "Caller: cannot open file " + dir.file("nope") + ", No such file or directory");
    a->done();
    // Staged as every output: the files appear when the run commits.
    EXPECT_FALSE(exists(data));
    // done() alone does not publish: the two files reach their final names in this commit, so a
    // run that fails before it leaves no finished-looking output.
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_TRUE(exists(data));
    EXPECT_TRUE(exists(mate));
}

TEST(DizeAlgo, ReadGroupsOfSamples) {
    // Read groups added to the merged header: the same sample again, or a
    // second sample index under a name already matched.
    const struct {
        const char* name;
        // A sample is identified by name and index together: SAMPLE with index 0 repeats the group
        // already in the header and is accepted, while SAMPLE with index 5 makes the name
        // ambiguous.
        std::vector<std::pair<const char*, int>> extra;  // sample name, sample index
        const char* normal;
        const char* message;  // "" = accepted
    } cases[] = {
        {"second read group of the tumor sample", {{"SAMPLE", 0}}, "", ""},
        {"two tumor sample indexes", {{"SAMPLE", 5}}, "", "Caller: multiple tumor sample id"},
        {"normal sample", {{"N", 1}}, "N", ""},
        {"two normal sample indexes", {{"N", 1}, {"N", 2}}, "N", "Caller: multiple normal sample id"},
        {"a sample of neither name", {{"N", 1}}, "",
         "Caller: unmatched sample name: the input's sample \"N\" is not --tumor_sample \"SAMPLE\" and no "
         "--normal_sample is given; the input holds the samples: SAMPLE, N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since the groups added below change the cached header and
        // would otherwise carry over to the next case.
        Fixture fx;
        std::vector<ReadGroup>& groups = fx.cache->getHeader()->readGroups;
        // A copy, not a reference: push_back below may move the vector's storage and leave a
        // reference dangling.
        const ReadGroup first = groups[0];
        for (const auto& e : c.extra) {
            ReadGroup g = first;
            g.sample = e.first;
            g.sampleIndex = e.second;
            groups.push_back(g);
        }
        std::map<std::string, std::string> options = {{"tumor_sample", "SAMPLE"}};
        if (*c.normal) options["normal_sample"] = c.normal;
        std::unique_ptr<DIze> a;
        // The object is assigned inside the lambda so that it outlives the call. When the
        // constructor throws, a stays null, which is why the indexes are looked at only for
        // accepted cases.
        EXPECT_EQ(message([&] { a = fx.fromMap(options, {"out"}, false); }), c.message);
        if (!*c.message) {
            EXPECT_EQ(a->tumorIndex(), 0);
            // The index comes from the read group's sampleIndex, here the 1 given to "N", and is
            // -1 without a normal name.
            EXPECT_EQ(a->normalIndex(), *c.normal ? 1 : -1);
        }
    }
}
