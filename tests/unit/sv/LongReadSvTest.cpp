/*
 * Tests the long-read structural variant algorithm from its options down to single CIGAR
 * operations. The fixture builds the algorithm from an argument list over the bundled reference
 * and reads, and creates engines for shards of it. Engines turn reads into alignment blocks, merge
 * gathers the results of the shards, and collect groups the blocks by read and derives breakend
 * signatures. The file tests cover what passes between stages as files, namely signatures,
 * candidates and coverage, including the refusal of damaged input. Engines refer to contexts owned
 * by the fixture, so a fixture must outlive them.
 */
#include "algo/sv/LongReadSv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "algo/sv/CandidateModel.h"
#include "algo/sv/LongReadSvFiles.h"
#include "algo/sv/MainReadFilter.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

using readtest::RecordSpec;

// Returns the text of the std::exception thrown by f, or a fixed text when it returns normally, so
// that a missing error shows up as a failed comparison.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The bundled reference (chr1 20000, chr2 15000, chr3 13502 bases, ...) and
// reads; a stage-0 algo over them.
struct Fixture {
    // Members are built in this order and destroyed in reverse. The directory comes first so that
    // it outlives the users of its files.
    testutil::TempDir dir{"longreadsv"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    std::unique_ptr<BAMHandle> input{openBamFile(QV_TESTDATA_DIR "/sample.bam", nullptr, 1)};
    // Holds a plain pointer to the handle owned by input and is passed to the cache, so input and
    // inputs must both be declared before cache.
    std::vector<BAMHandle*> inputs{input.get()};
    ReadCache cache{inputs};
    AlgoContext ctx;
    // An engine keeps a reference to its shard's context: each lives here, as
    // long as the fixture.
    std::deque<AlgoContext> shards;

    Fixture() {
        ctx.reference = &ref;
        ctx.reads = &cache;
        ctx.commandLine = "driver -r ref.fa";
    }

    // Builds the algorithm as the command line would. The arguments are taken by value because
    // argv needs pointers to writable characters, and the strings must not move once those
    // pointers are taken.
    std::unique_ptr<LongReadSV> build(std::vector<std::string> args) {
        args.insert(args.begin(), "LongReadSV");
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(&s[0]);
        // The closing null follows the argv convention and is not part of the count passed on.
        argv.push_back(nullptr);
        // getopt keeps its position in a global variable. Without the reset a second build in the
        // same process would start where the last one stopped.
        optind = 1;
        return std::make_unique<LongReadSV>(ctx, int(args.size()), argv.data());
    }
    // The smallest valid setup: stage 0 needs a signature file and an output, but no model or
    // candidate file.
    std::unique_ptr<LongReadSV> stage0() { return build({"--stage", "0", "--signature", dir.file("sig"), "o.vcf"}); }

    // Creates an engine for one shard and initialises it, ready for use. The caller owns the
    // engine, while its context stays in the fixture.
    std::unique_ptr<LongReadSV::Engine> engine(LongReadSV& algo, const char* contig, Locus begin, Locus end) {
        // Appending to a deque does not move its elements, so the references held by earlier
        // engines stay valid when more shards are added.
        AlgoContext& e = shards.emplace_back(ctx);
        e.shard.contig = contig;
        e.shard.begin = begin;
        e.shard.end = end;
        std::unique_ptr<LongReadSV::Engine> eng(static_cast<LongReadSV::Engine*>(algo.createEngine(e)));
        eng->init();
        return eng;
    }
};

// Prints one signature through the production printer, so tests compare the same text that goes to
// the signature file.
std::string lineOf(const SvContigTable& contigs, const SvEdgeSignature& s, const ReadNameBuffer& names) {
    return testutil::fileText([&](FILE* f) { printSignature(f, contigs, s, names); });
}

}  // namespace

// Construction checks the options, and each bad set must end it with its own message. The cases
// also fix the order of the checks: stage 99 asks for the candidate file first, then the truth
// regions, then the truth calls.
TEST(LongReadSV, OptionsStagesAndTheirMessages) {
    Fixture f;
    const std::string sig = f.dir.file("s");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--stage", "3", "o"}, "LongReadSV: --stage value 3 is not -1 or 0 or 1 or 2 or 98 or 99"},
        {{"--stage", "0", "--train_param", "p", "o"}, "LongReadSV: invalid stage with --train_param"},
        {{"--stage", "0", "o"}, "LongReadSV: missing signature file"},
        {{"--stage", "1", "--signature", sig, "o"}, "LongReadSV: missing candidate file"},
        {{"--stage", "99", "o"}, "LongReadSV: missing candidate file"},
        {{"--stage", "-1", "o"}, "LongReadSV: missing model file"},
        {{"--stage", "98", "o"}, "LongReadSV: missing train config file"},
        {{"--stage", "99", "--candidate", "c", "o"}, "LongReadSV: missing truth_bed file"},
        {{"--stage", "99", "--candidate", "c", "--truth_bed", "b", "o"}, "LongReadSV: missing truth_vcf file"},
        {{"--min_map_qual", "-1", "o"}, "LongReadSV: --min_map_qual value -1 is not in [0, 255]"},
        {{"--min_sv_size", "-1", "o"}, "LongReadSV: --min_sv_size value -1 is not >= 0"},
        {{"--min_af", "1.01", "o"}, "LongReadSV: --min_af value 1.01 is not in [0, 1]"},
        {{"--min_dp", "abc", "o"}, "LongReadSV: Invalid min_dp value abc"},
        {{"--nope", "1", "o"}, "LongReadSV: unknown option"},
        {{"--stage", "0", "--signature", sig}, "LongReadSV: missing output file"},
        {{"--model", "m", "o"}, "Error: LongReadSV: Failed to load the model file.\n"},
        {{"--train_param", "p", "o"}, "Error: LongReadSV: Model parameter file p is not readable\n"},
    };
    // The arguments are built again for the failure text, so a mismatch prints the message that
    // really came.
    for (const Case& c : cases)
        EXPECT_NE(message([&] { f.build(c.args); }).find(c.message), std::string::npos)
            << c.args[0] << " " << c.args[1] << ": " << message([&] { f.build(c.args); });
    // The upper limits themselves are accepted, 1 for the fraction and 255 for the mapping
    // quality, and a second plain argument does not stop construction.
    auto algo = f.build({"--stage", "0", "--signature", sig, "--min_af", "1", "--min_map_qual", "255", "o", "x"});
    EXPECT_EQ(algo->params().min_map_qual, 255);
    EXPECT_EQ(algo->params().min_af, 1.0);
    EXPECT_EQ(algo->params().long_sv_span, 10000);
    EXPECT_EQ(algo->params().read_flag_mask, 0x360704);
    // The fixed bits stay whatever the option says.
    algo = f.build({"--stage", "0", "--signature", sig, "--read_flag_mask", "pass=UNMAP+SECONDARY", "o"});
    // Only the fixed bits 0x360204 are compared; the default mask 0x360704 has 0x500 on top of
    // them, and the option may change such other bits.
    EXPECT_EQ(algo->params().read_flag_mask & 0x360204, 0x360204);
    // The options are valid here, so the refusal comes from the absent reads alone.
    f.ctx.reads = nullptr;
    EXPECT_NE(message([&] { f.build({"--stage", "0", "--signature", sig, "o"}); }).find("LongReadSV: Missing bam input"),
              std::string::npos);
}

// The run is recorded in the VCF header as a definition of three fields. The driver's command line
// comes first, then the algorithm's name as --algo, then its own arguments in the order given.
TEST(LongReadSV, CommandLineHeaderLine) {
    Fixture f;
    auto algo = f.build({"--stage", "0", "--signature", f.dir.file("s"), "o.vcf"});
    // A search position that the lookup takes by reference; 0 starts at the front of the header.
    size_t pos = 0;
    const VCFHeader::Definition* d = algo->vcfHeader().findDef("QuorvaneCommandLine.LongReadSV", "LongReadSV", pos);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->fields.size(), 3u);
    // Version and date differ between builds and days, so only the start of each is compared.
    EXPECT_EQ(d->fields[0].rfind("Version=\"", 0), 0u);
    EXPECT_EQ(d->fields[1].rfind("Date=\"20", 0), 0u);
    EXPECT_EQ(d->fields[2], "CommandLine=\"driver -r ref.fa --algo LongReadSV --stage 0 --signature " +
                                f.dir.file("s") + " o.vcf\"");
}

// Construction takes its modes from the model file. With modes 1 and 2 the long_sv_span falls from
// 10000 to 2000, and with a model that sets none the defaults stay.
TEST(LongReadSV, ModelSettingsAtConstruction) {
    Fixture f;
    // Saves a model without a booster, which is enough here because no candidate is scored during
    // construction.
    auto modelFile = [&](const char* name, const std::map<std::string, std::string>& options) {
        CandidateModel m;
        m.model_id = std::string("id-") + name;
        m.other_options = options;
        m.saveModel(f.dir.file(name));
        return f.dir.file(name);
    };
    const std::string withModes = modelFile("a.model", {{"call_mode", "1"}, {"group_mode", "2"}});
    const std::string plain = modelFile("b.model", {});
    // The least that stage 99 accepts. The three named files are not created by the test, so
    // construction must get by without opening them.
    const std::vector<std::string> stage99 = {"--stage", "99", "--candidate", "c", "--truth_bed", "b", "--truth_vcf",
                                              "v"};
    struct Case {
        std::string model;
        int callMode, groupMode, longSpan;
    } cases[] = {{withModes, 1, 2, 2000}, {plain, 0, 0, 10000}};
    for (const Case& c : cases) {
        std::vector<std::string> args = stage99;
        args.insert(args.end(), {"--model", c.model, "o"});
        auto algo = f.build(args);
        EXPECT_EQ(algo->params().call_mode, c.callMode);
        EXPECT_EQ(algo->params().group_mode, c.groupMode);
        EXPECT_EQ(algo->params().long_sv_span, c.longSpan);
        ASSERT_NE(algo->model(), nullptr);
        size_t pos = 0;
        const char* id = algo->vcfHeader().getMeta("QuorvaneModelID", pos);
        // The pointer is checked first, since building a string from null is undefined.
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(std::string(id), algo->model()->model_id);
    }
    // The calling stages take the model and name their side files.
    for (const char* stage : {"-1", "2"}) {
        auto algo = f.build({"--stage", stage, "--candidate", "c", "--model", plain, "o"});
        ASSERT_NE(algo->model(), nullptr) << stage;
        // The side file takes the candidate file's name with .apply appended.
        EXPECT_NE(std::find(algo->outputs.begin(), algo->outputs.end(), "c.apply"), algo->outputs.end()) << stage;
    }
    // A debug run of every stage keeps only the intermediate files it names.
    auto algo = f.build({"--debug", "1", "--model", plain, "o"});
    EXPECT_EQ(std::find(algo->outputs.begin(), algo->outputs.end(), ""), algo->outputs.end());
}

// A model sets rows of the option table only, within their values, and a
// typed value wins over the model's.
TEST(LongReadSV, ModelModesAreOptionRows) {
    Fixture f;
    auto modelFile = [&](const char* name, const std::map<std::string, std::string>& options) {
        CandidateModel m;
        m.model_id = name;
        m.other_options = options;
        m.saveModel(f.dir.file(name));
        return f.dir.file(name);
    };
    const std::vector<std::string> stage99 = {"--stage", "99", "--candidate", "c", "--truth_bed", "b", "--truth_vcf",
                                              "v"};
    // The refusals cover a value outside the option's choices, a text that is no number, a real
    // option that models may not set, and a name that is no option at all.
    const struct {
        std::map<std::string, std::string> options;
        std::string refusal;
    } refused[] = {
        {{{"call_mode", "7"}}, "sets other_options.call_mode to \"7\", which is not 0 or 1 (--call_mode)"},
        {{{"group_mode", "-3"}}, "sets other_options.group_mode to \"-3\", which is not 0 or 1 or 2"},
        {{{"group_mode", "x"}}, "holds group_mode \"x\", which is no whole number"},
        {{{"min_dp", "3"}}, "sets other_options.min_dp, which is no option a model sets"},
        {{{"speed", "1"}}, "sets other_options.speed, which is no option a model sets"},
    };
    int n = 0;
    for (const auto& c : refused) {
        // Each case gets its own file name, bad0.model, bad1.model and so on, so the path in the
        // message shows which model was refused.
        const std::string model = modelFile(("bad" + std::to_string(n++) + ".model").c_str(), c.options);
        std::vector<std::string> args = stage99;
        args.insert(args.end(), {"--model", model, "o"});
        // Written as a try block because the exception type matters too: something other than
        // InvalidArgument leaves the test body and fails it.
        try {
            f.build(args);
            ADD_FAILURE() << c.refusal;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("LongReadSV: model file " + model + " "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
    const std::string modes = modelFile("modes.model", {{"call_mode", "1"}, {"group_mode", "2"}});
    // The typed modes stand before or after the stage options, but --model is last both times. A
    // model value applied in reading order would therefore replace them, and the test would
    // notice.
    for (const bool before : {true, false}) {
        std::vector<std::string> args = stage99;
        const std::vector<std::string> typed = {"--call_mode", "0", "--group_mode=1"};
        args.insert(before ? args.begin() : args.end(), typed.begin(), typed.end());
        args.insert(args.end(), {"--model", modes, "o"});
        auto algo = f.build(args);
        EXPECT_EQ(algo->params().call_mode, 0) << before;
        EXPECT_EQ(algo->params().group_mode, 1) << before;
        // The span stays at 10000 because the modes in force are the typed ones, not those of the
        // model.
        EXPECT_EQ(algo->params().long_sv_span, 10000) << before;
    }
}

// Coverage is counted in bins of 100 bases. A shard holds the bins it touches plus one: 0-1000
// touches 10 and gets 11, while 950-1050 touches bins 9 and 10 and gets 3. The whole contig of
// 20000 bases has 202.
TEST(LongReadSV, ShardBinsAndMerge) {
    Fixture f;
    auto algo = f.stage0();
    EXPECT_EQ(f.engine(*algo, "chr1", 0, 1000)->coverage.size(), 11u);
    EXPECT_EQ(f.engine(*algo, "chr1", 1000, 2000)->coverage.size(), 11u);
    EXPECT_EQ(f.engine(*algo, "chr1", 950, 1050)->coverage.size(), 3u);
    EXPECT_EQ(algo->coverage()[0].size(), 202u);

    Shard s;
    s.contig = "chr1";
    s.begin = 0;
    s.end = 1000;
    auto r = std::make_unique<LongReadSV::Result>();
    r->parsedReads = 100;
    r->readLengthSum = 100 * 20000;
    r->coverage.assign(11, 1);
    // merge receives a raw pointer, so the result is released to it and must not be used by the
    // caller afterwards.
    algo->merge(s, r.release());
    // Shards meeting inside a bin add their counts there.
    s.begin = 1050;
    s.end = 2000;
    r = std::make_unique<LongReadSV::Result>();
    r->parsedReads = 300;
    r->readLengthSum = 300 * 10000;
    r->coverage.assign(10, 2);
    algo->merge(s, r.release());
    EXPECT_EQ(algo->parsedReads(), 400u);
    // The mean is weighted by reads: 2,000,000 and 3,000,000 bases over 400 reads give 12500,
    // where the mean of the two shard means would be 15000.
    EXPECT_EQ(algo->meanReadLength(), 12500u);
    algo->merge(s, new LongReadSV::Result);  // no reads: the mean stays
    // A shard may come back without a result; null changes nothing.
    algo->merge(s, nullptr);
    EXPECT_EQ(algo->meanReadLength(), 12500u);
    const std::vector<uint64_t>& bins = algo->coverage()[0];
    EXPECT_EQ(bins[9], 1u);
    EXPECT_EQ(bins[10], 3u);
    EXPECT_EQ(bins[19], 2u);
    EXPECT_EQ(bins[20], 0u);
    // Bins past the contig's end are dropped with the message.
    s.begin = 20000;
    s.end = 20300;
    r = std::make_unique<LongReadSV::Result>();
    r->coverage.assign(5, 7);
    testing::internal::CaptureStderr();
    algo->merge(s, r.release());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed : shard chr1:20000-20300 coverage.size()202 >= shard_s_idx 200 + "
              "r->coverage.size() 5\n");
    EXPECT_EQ(bins[200], 7u);
    EXPECT_EQ(bins[201], 7u);
}

TEST(LongReadSV, EachStepLetsTheWalkerDropTheReadsBehindIt) {
    // The walker keeps the reads from windowBegin on: a step moves it to the
    // step's end, so a shard never holds more than one step's reads.
    Fixture f;
    auto algo = f.stage0();
    auto eng = f.engine(*algo, "chr1", 0, 20000);
    EXPECT_EQ(eng->windowBegin, 0u);
    // The last step is longer than the others, so windowBegin has to follow the step's end and not
    // a fixed stride.
    const std::pair<Locus, Locus> steps[] = {{0, 5000}, {5000, 10000}, {10000, 20000}};
    for (const auto& [begin, end] : steps) {
        eng->exec(begin, end);
        EXPECT_EQ(eng->windowBegin, end);
    }
}

// Runs hand-made records through block building and signature extraction. An alignment from 1000
// with 5000M ends at 6000, and after 100D it resumes at 6100, which gives the breakends 6000 + and
// 6100 -.
TEST(LongReadSV, SignaturesOfHandMadeReads) {
    Fixture f;
    auto algo = f.stage0();
    auto eng = f.engine(*algo, "chr1", 0, 20000);
    // The lines are the expected signatures after sorting. An empty warning means that nothing at
    // all may be written to standard error.
    struct Case {
        const char* what;
        std::vector<RecordSpec> records;
        std::vector<std::string> lines;
        std::string warning = "";
    };
    // The SAM flag bits for a reverse-strand and a supplementary record.
    const uint16_t rev = 0x10, supp = 0x800;
    // The split reads test the allowed distance on the read: segments ending at 3000 and starting
    // at 7000 are 4000 apart and give a signature, but a start at 9000 makes it 6000 and gives
    // none. A record with an unsupported CIGAR operation is reported and yields no signature.
    Case cases[] = {
        {"deletion splits the alignment",
         {RecordSpec("r", 0, 0, 1000, "10S5000M100D4000M30S")},
         {"chr1\t6000\t+\tchr1\t6100\t-\t0\tS\tr\n"}},
        {"small insertion folded", {RecordSpec("r", 0, 0, 1000, "5000M20I4000M")}, {}},
        {"reverse read, same breakend order",
         {RecordSpec("r", rev, 0, 1000, "10S5000M100D4000M30S")},
         {"chr1\t6000\t+\tchr1\t6100\t-\t0\tS\tr\n"}},
        {"clipped both sides: one segment",
         {RecordSpec("r", 0, 0, 1000, "60S3000M60S")},
         {"chr1\t1000\t-\tchr1\t4000\t+\t3000\tR\tr\n"}},
        {"split read 4000 apart on the read",
         {RecordSpec("r", 0, 0, 1000, "3000M9000S"), RecordSpec("r", supp, 0, 10000, "7000H5000M")},
         {"chr1\t4000\t+\tchr1\t10000\t-\t4000\tS\tr\n"}},
        {"split read 6000 apart on the read",
         {RecordSpec("r", 0, 0, 1000, "3000M11000S"), RecordSpec("r", supp, 0, 10000, "9000H5000M")},
         {}},
        {"no CIGAR", {RecordSpec("r", 0, 0, 1000, "")}, {}, "Mapped query must have a CIGAR"},
        {"skip", {RecordSpec("r", 0, 0, 1000, "100M50N100M")}, {}, "Read r Unhandled CIGAR operator N op 3\n"},
        {"pad", {RecordSpec("r", 0, 0, 1000, "100M5P100M")}, {}, "Read r Unhandled CIGAR operator P op 6\n"},
        {"back", {RecordSpec("r", 0, 0, 1000, "100M5B100M")}, {}, "Read r Unhandled CIGAR operator B op 9\n"},
    };
    for (Case& c : cases) {
        ReadAlignments aligns;
        testing::internal::CaptureStderr();
        for (RecordSpec& spec : c.records) {
            // A record without a CIGAR gets its bases by hand, as no operation tells how long the
            // read is.
            if (spec.cigar.empty()) spec.seq = "ACGT";
            auto read = readtest::makeRead(spec);
            // The records of one case share one collection, so the two parts of a split read can
            // be joined.
            eng->buildAlignment(*read, 0, aligns);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warning.empty())
            EXPECT_EQ(err, "") << c.what;
        else
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
        std::vector<SvEdgeSignature> sigs;
        // Covers the whole range of entries as one read. The name id 0 matches the first name
        // interned below, which is r.
        readSignatures(aligns, 0, aligns.size(), 0, algo->params(), sigs);
        std::sort(sigs.begin(), sigs.end(), signatureLess);
        ReadNameBuffer names;
        names.intern("r");
        std::vector<std::string> got;
        for (const SvEdgeSignature& s : sigs) got.push_back(lineOf(algo->contigTable(), s, names));
        EXPECT_EQ(got, c.lines) << c.what;
    }
    // The blocks of a reverse read count from the read's own start.
    ReadAlignments aligns;
    // On the reverse strand the last clip, 30S, comes first on the read. The read is 10 + 5000 +
    // 4000 + 30 = 9040 bases long, and the 4000M block covers 30 to 4030 of it.
    eng->buildAlignment(*readtest::makeRead(RecordSpec("r", rev, 0, 1000, "10S5000M100D4000M30S")), 0, aligns);
    ASSERT_EQ(aligns.size(), 1u);
    const AlignBlock* b = aligns.blocksOf(aligns.entries[0]);
    EXPECT_EQ(aligns.entries[0].readLength, 9040);
    // A reverse block runs down the reference, so ref_start is above ref_end: 10100 to 6100, then
    // 6000 to 1000.
    EXPECT_EQ(b[0], (AlignBlock{0, 6100 + 4000, 6100, 30, 4030}));
    EXPECT_EQ(b[1], (AlignBlock{0, 6000, 1000, 4030, 9030}));
}

// Merges the records of two shards and collects them. Parts of one read must find each other by
// name across shards, and names are kept for reads with a signature only.
TEST(LongReadSV, CollectGathersEachReadAndKeepsOnlyTheNamesOfReadsWithSignatures) {
    Fixture f;
    auto algo = f.stage0();
    auto eng = f.engine(*algo, "chr1", 0, 20000);
    // Two shards' records, each read's parts out of order; "b" and "d" give
    // no signature.
    const uint16_t supp = 0x800;
    // The supplementary part of read c arrives in the first shard and its primary record in the
    // second, so neither shard could give the signature alone.
    const std::vector<std::vector<RecordSpec>> shards = {
        {RecordSpec("d", 0, 0, 500, "2000M"), RecordSpec("c", supp, 0, 10000, "7000H5000M"),
         RecordSpec("a", 0, 0, 100, "10S5000M100D4000M30S")},
        {RecordSpec("b", 0, 0, 200, "3000M"), RecordSpec("c", 0, 0, 1000, "3000M9000S")}};
    Shard s;
    s.contig = "chr1";
    s.begin = 0;
    s.end = 20000;
    for (const std::vector<RecordSpec>& records : shards) {
        auto r = std::make_unique<LongReadSV::Result>();
        for (const RecordSpec& spec : records)
            ASSERT_TRUE(eng->buildAlignment(*readtest::makeRead(spec), 0, r->alignments));
        algo->merge(s, r.release());
    }
    algo->collect();
    // Outputs are staged during the run and get their final names at the commit, so the listing
    // can be read under its own name only after this.
    ASSERT_TRUE(commitRunOutputs());
    const ReadNameBuffer& names = algo->readNames();
    // Ids are given in name order to the reads that remain: a is 0 and c is 1, while b and d leave
    // no gap.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.name(0), "a");
    EXPECT_EQ(names.name(1), "c");
    std::vector<std::string> got;
    for (const SvEdgeSignature& sig : algo->signatures()) got.push_back(lineOf(algo->contigTable(), sig, names));
    // Signatures are ordered by position and not by name, so c at 4000 stands before a at 5100.
    EXPECT_EQ(got, (std::vector<std::string>{"chr1\t4000\t+\tchr1\t10000\t-\t4000\tS\tc\n",
                                             "chr1\t5100\t+\tchr1\t5200\t-\t0\tS\ta\n"}));
    // The listing has every record, by name and then by first block.
    EXPECT_EQ(testutil::readFile(f.dir.file("sig") + ".align"),
              "a\t0\t0:100-5100:10-5010 \t0:5200-9200:5010-9010 \n"
              "b\t0\t0:200-3200:0-3000 \n"
              "c\t0\t0:1000-4000:0-3000 \n"
              "c\t1\t0:10000-15000:7000-12000 \n"
              "d\t0\t0:500-2500:0-2000 \n");
    // The blocks are released once the signatures exist; later steps cannot count on them.
    EXPECT_EQ(algo->alignments().size(), 0u);
}

// An operation code that does not exist ends the run with an exception, unlike skip, pad and back
// operations, which are valid codes and just give a message.
TEST(LongReadSV, BrokenCigarsEndTheRun) {
    Fixture f;
    auto algo = f.stage0();
    auto eng = f.engine(*algo, "chr1", 0, 20000);
    RecordSpec spec("r", 0, 0, 100, "10M");
    auto read = readtest::makeRead(spec);
    // BAM packs an operation as its length shifted left by 4 with the code in the low bits: the
    // first word is 10M, the second has the undefined code 11.
    uint32_t words[2] = {10u << 4 | 0u, 10u << 4 | 11u};
    read->cigar = words;
    read->ncigar = 2;
    ReadAlignments aligns;
    EXPECT_EQ(message([&] { eng->buildAlignment(*read, 0, aligns); }),
              "LongReadSV: SAM parsing error: Unrecognized CIGAR operator, at read \"r\"\n");
    // Nothing is kept from the read, not even a block for the valid first operation.
    EXPECT_EQ(aligns.size(), 0u);
}

TEST(LongReadSV, MoreCigarOperationsThanSamTextHolds) {
    // A BAM read keeps a CIGAR of over 65535 operations in its CG tag: as
    // aligned as any other.
    Fixture f;
    auto algo = f.stage0();
    auto eng = f.engine(*algo, "chr1", 0, 100000);
    RecordSpec spec("r", 0, 0, 100, "10M");
    auto read = readtest::makeRead(spec);
    // 70000 operations of 1M each. As they touch one another they join into a single block of
    // 70000 bases.
    std::vector<uint32_t> many(70000, 1u << 4);
    read->cigar = many.data();
    read->ncigar = int(many.size());
    ReadAlignments aligns;
    EXPECT_TRUE(eng->buildAlignment(*read, 0, aligns));
    ASSERT_EQ(aligns.size(), 1u);
    ASSERT_EQ(aligns.blocks.size(), 1u);
    EXPECT_EQ(aligns.blocks[0].ref_end - aligns.blocks[0].ref_start, 70000);
}

// Reads a signature file back. A line naming a contig the reference lacks is reported and skipped,
// while a line that is malformed or cut short makes the whole file fail.
TEST(LongReadSvFiles, SignatureLinesReadBack) {
    testutil::TempDir dir("lrsvfiles");
    FAHandle ref(QV_TESTDATA_DIR "/ref.fa");
    SvContigTable contigs;
    ref.getContigs(contigs.contigs, contigs.index);
    const std::string path = dir.write("sig",
                                       "chr1\t100\t+\tchr2\t200\t-\t-5\tS\tread1\n"
                                       "chrX\t100\t+\tchr2\t200\t-\t0\tS\tread2\n"
                                       "chr1\t100\t+ \tchr1\t300\t-\t0\tR\tread1\n"
                                       "chr1\t100\t+\tchr4\t200\t-\t0\tS\tread3\n");
    ReadNameBuffer names;
    std::vector<SvEdgeSignature> sigs;
    testing::internal::CaptureStderr();
    readSignatureFile("LongReadSV", path, contigs, names, sigs);
    // These messages count lines from 0, so the second line is candidate 1.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to parse tid0 chrX for candidate 1\n"
              "Failed to parse tid1 chr4 for candidate 3\n");
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(lineOf(contigs, sigs[0], names), "chr1\t100\t+\tchr2\t200\t-\t-5\tS\tread1\n");
    // A strand counts as forward when the field is exactly a plus sign. The third line has a space
    // after it and so reads back as minus.
    EXPECT_EQ(lineOf(contigs, sigs[1], names), "chr1\t100\t-\tchr1\t300\t-\t0\tR\tread1\n");
    // Both lines name read1, and equal names share one id.
    EXPECT_EQ(sigs[0].name_id, sigs[1].name_id);
    EXPECT_EQ(names.size(), 1u);  // rejected lines intern nothing
    EXPECT_EQ(message([&] { readSignatureFile("LongReadSV", dir.file("none"), contigs, names, sigs); }),
              "LongReadSV: can't open signature align file " + dir.file("none"));
    // A damaged file is refused whole, never read in part.
    const std::string whole = "chr1\t100\t+\tchr2\t200\t-\t-5\tS\tread1\n";
    const struct {
        const char* text;
        const char* error;
    } damaged[] = {
        {"chr2\t7\t-\tchr3\t9\t+\t3\tS\tread4", "line 2 is cut short"},
        {"chr1\t1\t+\tchr1\t2\n", "line 2 is malformed"},
        // Numbers that are not whole ones: never read as 0 or as a prefix.
        {"chr1\t1x\t+\tchr2\t200\t-\t-5\tS\tread1\n", "line 2 is malformed"},
        {"chr1\t100\t+\tchr2\t200\t-\t\tS\tread1\n", "line 2 is malformed"},
        {"chr1\t100\t+\tchr2\t99999999999\t-\t-5\tS\tread1\n", "line 2 is malformed"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.text);
        const std::string cut = dir.write("cut", whole + d.text);
        // Captured only to keep the messages out of the test's output; the text is dropped below.
        testing::internal::CaptureStderr();
        EXPECT_EQ(message([&] { readSignatureFile("LongReadSV", cut, contigs, names, sigs); }),
                  "LongReadSV: signature file " + cut + " " + d.error);
        testing::internal::GetCapturedStderr();
    }
}

// Writes candidates, reads them back and writes them again, which must give the same text.
// Malformed lines then check the reader column by column.
TEST(LongReadSvFiles, CandidateLinesRoundTripAndTheirMessages) {
    testutil::TempDir dir("lrsvcand");
    FAHandle ref(QV_TESTDATA_DIR "/ref.fa");
    SvContigTable contigs;
    ref.getContigs(contigs.contigs, contigs.index);
    ReadNameBuffer names;
    SVCandidate a;
    a.bnds[0] = {0, 100, true};
    a.bnds[1] = {0, 400, false};
    a.len = 0;
    a.is_split = true;
    a.support = 3;
    // The four positions belong to the breakends in turn: entries 0 and 2 to the first, 1 and 3 to
    // the second. The line therefore shows 98,103 and then 399,401, and the depths follow the same
    // pattern.
    a.bnd_pos[0] = 98;
    a.bnd_pos[1] = 399;
    a.bnd_pos[2] = 103;
    a.bnd_pos[3] = 401;
    a.bnd_dp[0] = 10;
    a.bnd_dp[1] = 11;
    a.bnd_dp[2] = 12;
    a.bnd_dp[3] = 13;
    a.mid_dp = 2;
    a.var[0] = 1.0 / 3;
    a.var[1] = 0.5;
    a.var[2] = 2;
    a.filter = 4;
    // Added in the order rb, ra but printed as ra, rb, because the reads are listed by name.
    a.reads[names.name(names.intern("rb"))] = {1, 2, 3, -4};
    a.reads[names.name(names.intern("ra"))] = {5, 6, 7, 8};
    // Covers the defaults: a candidate that is not split prints R, and one without reads prints a
    // dot, since the last column may not be missing.
    SVCandidate b;
    b.bnds[0] = {1, 5, false};
    b.bnds[1] = {2, 9, true};
    b.len = 700;
    const std::string line0 =
        "chr1\t100\t+\tchr1\t400\t-\t0\tS\t3\t98,103\t399,401\t2\t10,12\t11,13\t0.333333,0.500000,2.000000\t4\t"
        "ra,5,6,7,8;rb,1,2,3,-4\n";
    const std::string line1 = "chr2\t5\t-\tchr3\t9\t+\t700\tR\t0\t0,0\t0,0\t0\t0,0\t0,0\t0.000000,0.000000,0.000000\t0\t.\n";
    EXPECT_EQ(testutil::fileText([&](FILE* f) { printCandidate(f, contigs, a); }), line0);
    const std::string path = dir.file("cand");
    writeCandidateFile("LongReadSV", path, contigs, {a, b});
    EXPECT_EQ(testutil::readFile(path), line0 + line1);
    std::vector<SVCandidate> back;
    // A fresh name buffer, so reading back cannot lean on names interned while the candidates were
    // built.
    ReadNameBuffer names2;
    readCandidateFile("LongReadSV", path, contigs, names2, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[1].reads.empty());
    // Values are written with six decimals, so one third returns as 0.333333. Writing that again
    // changes nothing, which is why the second text still matches.
    EXPECT_DOUBLE_EQ(back[0].var[0], 0.333333);
    EXPECT_EQ(back[0].reads.size(), 2u);
    EXPECT_EQ(testutil::fileText([&](FILE* f) {
                  for (const SVCandidate& c : back) printCandidate(f, contigs, c);
              }),
              line0 + line1);

    // A line needs exactly 17 columns, and lists inside a column have fixed lengths, where a
    // trailing comma counts as one more empty entry. Numbers must be whole fields: 3x, a leading
    // space, a negative depth and nan are refused.
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\n", "failed due to column size 16"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1\t3,4\t0\t1,2\t3,4\t0,0,0\t0\t.\n", "failed due to bnd_pos_tokens 0 length 1"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4,\t0\t1,2\t3,4\t0,0,0\t0\t.\n",
         "failed due to bnd_pos_tokens 1 length 3"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2,5\t3,4\t0,0,0\t0\t.\n", "failed due to bnd_dp_tokens 0 length 3"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3\t0,0,0\t0\t.\n", "failed due to bnd_dp_tokens 1 length 1"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0\t0\t.\n", "failed due to var_tokens length 2"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\tr,1,2,3\n",
         "failed due to rname_svlen_tokens length 4"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\t.", "Incomplete line (without EOL) for line 1"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3x\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\t.\n", "failed due to support 3x"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3, 4\t0\t1,2\t3,4\t0,0,0\t0\t.\n", "failed due to bnd_pos  4"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t-1\t1,2\t3,4\t0,0,0\t0\t.\n", "failed due to mid_dp -1"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,nan,0\t0\t.\n", "failed due to var nan"},
        {"chr1\t1\t+\tchr1\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\tr,1,2,3,x\n",
         "failed due to read value x"},
        {"chr1\t1\t+\tchr1\tz\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\t.\n", "failed due to position z"},
    };
    for (const Case& c : cases) {
        const std::string p = dir.write("bad", line1 + c.line);
        testing::internal::CaptureStderr();
        const std::string m = message([&] { readCandidateFile("LongReadSV", p, contigs, names2, back); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(m, "LongReadSV: candidate file " + p + " line 2 is malformed");
    }
    // A contig the reference lacks: reported, the line skipped.
    const std::string p = dir.write("unknown", "chrZ" + line1.substr(4) + line1);
    testing::internal::CaptureStderr();
    readCandidateFile("LongReadSV", p, contigs, names2, back);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse tid0 chrZ for candidate 0\n");
    // The skipped line does not stop the next one from being read, and the count of 1 shows that
    // earlier contents of the list are not added to.
    EXPECT_EQ(back.size(), 1u);
    EXPECT_EQ(message([&] { readCandidateFile("LongReadSV", dir.file("none"), contigs, names2, back); }),
              "LongReadSV: Failed to open candidate file " + dir.file("none"));
    EXPECT_NE(message([&] { writeCandidateFile("LongReadSV", dir.file("no/such/dir"), contigs, {a}); })
                  .find("LongReadSV: Failed to create candidate file " + dir.file("no/such/dir")),
              std::string::npos);
    // On Linux this device opens normally and fails on writing for lack of space, so it reaches
    // the write error and not the open error above.
    EXPECT_NE(message([&] { writeCandidateFile("LongReadSV", "/dev/full", contigs, {a}); })
                  .find("Failed to write to /dev/full"),
              std::string::npos);
}

// Fixes the binary layout: three 32-bit numbers for mean read length, read count and contig count,
// then 4 bytes per contig and 8 bytes per bin. A reader must find exactly the contigs and bins the
// reference calls for.
TEST(LongReadSvFiles, CoverageFileLayoutAndChecks) {
    testutil::TempDir dir("lrsvcov");
    FAHandle ref(QV_TESTDATA_DIR "/ref.fa");
    SvContigTable contigs;
    ref.getContigs(contigs.contigs, contigs.index);
    std::vector<std::vector<uint64_t>> bins;
    size_t total = 0;
    for (const Contig& c : contigs.contigs) {
        bins.emplace_back(svCoverageBins(c.length, 100), 0);
        total += bins.back().size();
    }
    // One bin that is not zero shows whether counts land in the right place when read back.
    bins[0][3] = 42;
    const std::string path = dir.file("cov");
    writeCoverageFile("LongReadSV", path, 12000, 17, bins);
    const std::string data = testutil::readFile(path);
    ASSERT_EQ(data.size(), 12 + 4 * contigs.contigs.size() + 8 * total);
    int32_t head[3];
    // Copied out bytewise, as the string's buffer need not be aligned for 32-bit access.
    memcpy(head, data.data(), 12);
    EXPECT_EQ(head[0], 12000);
    EXPECT_EQ(head[1], 17);
    EXPECT_EQ(head[2], int32_t(contigs.contigs.size()));
    SvCoverage cov;
    readCoverageFile("LongReadSV", path, contigs, 100, cov);
    EXPECT_EQ(cov.meanReadLength, 12000u);
    EXPECT_EQ(cov.parsedReads, 17u);
    EXPECT_EQ(cov.bins, bins);

    // Five ways to be wrong: one contig too few, one bin too few in the second contig, an end cut
    // by 3 bytes, a surplus byte, and 7 bytes that do not even fill the 12-byte head.
    std::vector<std::vector<uint64_t>> fewer(bins.begin(), bins.end() - 1);
    writeCoverageFile("LongReadSV", dir.file("fewer"), 1, 1, fewer);
    std::vector<std::vector<uint64_t>> shortBins = bins;
    shortBins[1].pop_back();
    writeCoverageFile("LongReadSV", dir.file("bins"), 1, 1, shortBins);
    dir.write("cut", data.substr(0, data.size() - 3));
    dir.write("long", data + "x");
    dir.write("tiny", data.substr(0, 7));
    for (const char* name : {"fewer", "bins", "cut", "long", "tiny"}) {
        const std::string m = message([&] { readCoverageFile("LongReadSV", dir.file(name), contigs, 100, cov); });
        // Searching from position 0 alone makes this a test of how the message starts; the reason
        // after the path is left open.
        EXPECT_EQ(m.rfind("LongReadSV: coverage file " + dir.file(name) + " ", 0), 0u) << m;
    }
    EXPECT_EQ(message([&] { readCoverageFile("LongReadSV", dir.file("none"), contigs, 100, cov); }),
              "LongReadSV: can't open coverage file " + dir.file("none"));
}

// The filter is built from any record of a read and passes the primary record of the same name.
// Here the target is itself supplementary, and a record like it is still refused.
TEST(MainReadFilter, KeepsOnlyThePrimaryRecordOfTheName) {
    auto target = readtest::makeRead(RecordSpec("q1", 0x800));
    MainReadFilter f(target.get());
    EXPECT_EQ(f.getName(), "MainReadFilter");
    // The filter has no options: null and an empty text are fine, anything in the text is refused.
    EXPECT_TRUE(f.setOptions(nullptr));
    EXPECT_TRUE(f.setOptions(""));
    EXPECT_FALSE(f.setOptions("x"));
    auto primary = readtest::makeRead(RecordSpec("q1", 0x10));
    auto supplementary = readtest::makeRead(RecordSpec("q1", 0x800));
    auto secondary = readtest::makeRead(RecordSpec("q1", 0x100));
    auto other = readtest::makeRead(RecordSpec("q2", 0));
    // The reverse-strand bit does not matter; the supplementary and secondary bits and a different
    // name do.
    EXPECT_EQ(f.apply(primary.get()), primary.get());
    EXPECT_EQ(f.apply(supplementary.get()), nullptr);
    EXPECT_EQ(f.apply(secondary.get()), nullptr);
    EXPECT_EQ(f.apply(other.get()), nullptr);
    // A clone must carry the name it filters for, or it would refuse the primary record as well.
    std::unique_ptr<ReadTransform> copy = f.clone(nullptr);
    EXPECT_EQ(copy->getName(), "MainReadFilter");
    EXPECT_EQ(copy->apply(primary.get()), primary.get());
    EXPECT_EQ(copy->apply(other.get()), nullptr);
}

// Two neighbouring operations count when both are indels of at least the minimum length: 5I6D
// passes at 5 and fails at 6. Two deletions in a row count too, but indels with a match between
// them do not.
TEST(LongReadSvReadOps, AdjacentIndels) {
    struct Case {
        const char* cigar;
        int min;
        bool expect;
    } cases[] = {
        {"10M5I6D10M", 5, true}, {"10M5I6D10M", 6, false}, {"10M6D5D10M", 5, true}, {"10M5I10M6D", 1, false},
        {"5I", 1, false},        {"", 0, false},           {"3D4I", 3, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> words = readtest::parseCigar(c.cigar);
        EXPECT_EQ(hasAdjacentIndels(words.data(), int(words.size()), c.min), c.expect) << c.cigar << " " << c.min;
    }
}

// Takes a slice of a read next to a position. When forward and rc differ the slice starts at pos,
// and when they are equal it ends just before pos; rc then reverse-complements it. For pos 5 and
// length 3 with both false this is bases 2 to 4, CCG, and with both true it is CGG.
TEST(LongReadSvReadOps, OrientedSlices) {
    RecordSpec spec("r", 0, 0, 100, "10M");
    spec.seq = "AACCGGTTAC";
    auto read = readtest::makeRead(spec);
    struct Case {
        int pos, length;
        bool forward, rc, ok;
        const char* text;
    } cases[] = {
        {2, 3, true, false, true, "CCG"},  {2, 3, false, false, false, ""}, {5, 3, false, false, true, "CCG"},
        {5, 3, true, true, true, "CGG"},   {2, 3, false, true, true, "CGG"}, {2, 3, true, true, false, ""},
        {8, 3, true, false, false, ""},    {7, 3, true, false, true, "TAC"}, {4, 0, true, false, true, ""},
        {4, -1, true, false, false, ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that the output is emptied on failure as well, where a slice
        // would leave the read or the length is negative. Length 0 succeeds with an empty text.
        std::string out = "junk";
        EXPECT_EQ(orientedReadSlice(*read, c.pos, c.length, c.forward, c.rc, out), c.ok)
            << c.pos << " " << c.length << " " << c.forward << c.rc;
        EXPECT_EQ(out, c.text) << c.pos << " " << c.length << " " << c.forward << c.rc;
    }
}

// Maps a reference position to the nearest aligned base at or after it, or at or before it.
// Hard-clipped bases count, so in the clipped read bases 5 to 14 lie on 100 to 109 and bases 15 to
// 24 on 115 to 124. Position 112 falls in the deletion and gives 15 forward and 14 backward.
TEST(LongReadSvReadOps, ReadCoordinatesNearAReferencePosition) {
    auto clipped = readtest::makeRead(RecordSpec("r", 0, 0, 100, "5H10M5D10M"));
    auto plain = readtest::makeRead(RecordSpec("r", 0, 0, 100, "10M5D10M"));
    struct Case {
        const Read* read;
        Locus pos;
        bool forward, ok;
        int coordinate;
    } cases[] = {
        {clipped.get(), 112, true, true, 15},  {clipped.get(), 112, false, true, 14},
        {clipped.get(), 100, true, true, 5},   {clipped.get(), 90, true, true, 5},
        {clipped.get(), 400, true, false, -1}, {clipped.get(), 130, false, true, 24},
        {clipped.get(), 99, false, false, -1}, {plain.get(), 100, true, false, 0},
        {plain.get(), 101, true, true, 1},     {clipped.get(), 330, false, false, -1},
    };
    for (const Case& c : cases) {
        // Starts at -1, which is what a search that finds no base leaves behind.
        int q = -1;
        const bool ok = c.forward ? readCoordinateForward(*c.read, c.pos, q) : readCoordinateBackward(*c.read, c.pos, q);
        EXPECT_EQ(ok, c.ok) << c.pos << " " << c.forward;
        EXPECT_EQ(q, c.coordinate) << c.pos << " " << c.forward;
    }
}
