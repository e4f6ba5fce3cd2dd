// The amplicon table of primer trimming: file format and its faults, the
// reference bases, the window searches and the statistics report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/OutputStaging.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/reads/ReadLite.h"
#include "readdata/filters/TrimPrimer.h"
#include "TrimPrimerTestUtil.h"
#include "readdata/filters/TrimPrimerTransform.h"

using primertest::kTable;
using primertest::PanelFixture;
using readtest::RecordSpec;

namespace {

// An engine with the given options (advanced matching off unless asked for)
// initialised on the fixture's reference; null when init failed.
std::unique_ptr<TrimPrimer> engine(PanelFixture& p, const std::string& table, const std::string& options = "") {
    std::unique_ptr<TrimPrimer> t(new TrimPrimer("TP"));
    // The caller's options come last, so a repeated key such as advanced_match=1 takes effect over
    // the default given here.
    const std::string args = "amplicon_table=" + table + ",advanced_match=0" + (options.empty() ? "" : "," + options);
    // Both failures give the same null, so callers assert the pointer before using it.
    if (!t->setOptions(args.c_str())) return nullptr;
    if (!t->init(p.ref.get())) return nullptr;
    return t;
}

// What loading the table prints, and whether init succeeded.
std::string loadErrors(PanelFixture& p, const std::string& text, bool* ok) {
    // Calls the loader directly, without setOptions or init, so the text holds only the messages
    // of reading the table and no reference is needed.
    const std::string path = p.table(text);
    testing::internal::CaptureStderr();
    TrimPrimer t("TP");
    // With statistics off, the engine has no report to print when it is destroyed, which happens
    // after the capture has ended.
    t.calcStat = 0;
    t.ampliconTable = path;
    *ok = t.loadAmpliconTable(path);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(AmpliconTable, SeparatorsGiveTheSameRow) {
    PanelFixture p;
    // Tabs, single blanks, runs of blanks, and a mixture with leading blanks and a carriage return
    // before the line end.
    for (const char* line : {"chr1\t100\t300\ta\tb\tc\t120\t280", "chr1 100 300 a b c 120 280",
                             "chr1   100  300 a b    c 120 280", "  chr1\t100 300\ta b c\t120   280  \r"}) {
        std::unique_ptr<TrimPrimer> t = engine(p, p.table(std::string(line) + "\n"), "calc_stat=0");
        ASSERT_TRUE(t) << line;
        ASSERT_EQ(1u, t->panel().rows.size()) << line;
        const Amplicon& a = t->panel().rows[0];
        EXPECT_EQ("chr1", a.contig);
        EXPECT_EQ(100u, a.pcrStart);
        EXPECT_EQ(300u, a.pcrEnd);
        EXPECT_EQ(120u, a.insertStart);
        EXPECT_EQ(280u, a.insertEnd);
        EXPECT_EQ("b", a.column5);
        // Positions are 0-based and half-open: 100 to 300 takes the 200 bases that start at offset
        // 100.
        EXPECT_EQ(p.chr1.substr(100, 200), a.bases);
    }
}

TEST(AmpliconTable, LineFaults) {
    PanelFixture p;
    const char* cases[][2] = {
        // an empty column ends the columns read
        {"chr1\t100\t\t300\ta\tb\t120\t280\n", "Failed to parse line 1: 2 columns, where an amplicon line has 8\n"},
        {"# head\nchr1 100 300 a b c 120\n", "Failed to parse line 2: 7 columns, where an amplicon line has 8\n"},
        // an amplicon of no base
        {"chr1 100 100 a b c 100 100\n", "Empty amplicon at line 1: PCR start equals PCR end 100\n"},
        {"chr1 x 300 a b c 120 280\n", "Invalid PCR start value x at line 1\n"},
        {"chr1 100 -3 a b c 120 280\n",
         "Invalid PCR end value -3 at line 1\nPCR start > PCR end at line 1\nPCR end < insert end at line 1\n"},
        {"chr1 300 100 a b c 120 280\n",
         "PCR start > PCR end at line 1\ninsert start < PCR start at line 1\nPCR end < insert end at line 1\n"},
        {"chr1 100 300 a b c 280 120\n", "insert end < insert start at line 1\n"},
        {"chr1 100 300 a b c 120 4294967296\n",
         "Invalid insert end value 4294967296 at line 1\nPCR end < insert end at line 1\n"},
        // read whole: digits then text are no position
        {"chr1 100 300 a b c 120bp 280\n", "Invalid insert start value 120bp at line 1\ninsert start < PCR start at line 1\n"},
    };
    for (const auto& c : cases) {
        // Starts as true, so a loader that reports a fault but still returns success is caught.
        bool ok = true;
        EXPECT_EQ(c[1], loadErrors(p, c[0], &ok)) << c[0];
        // Success is expected exactly when no message is.
        EXPECT_EQ(*c[1] == 0, ok) << c[0];
    }
}

TEST(AmpliconTable, RepeatedAmpliconNamesFileKeyAndBothLines) {
    PanelFixture p;
    // Written only to learn the path that the message will name; loadErrors then puts its own text
    // under the same default name.
    const std::string path = p.table("");
    bool ok = true;
    // The same PCR span twice, with other inserts: the second would be lost.
    EXPECT_EQ("Duplicated amplicon at line 3\namplicon file " + path +
                  " line 3: a second amplicon row for chr1:100-300 (the first is at line 1)\n",
              loadErrors(p, "chr1 100 300 a b c 120 280\nchr1 400 600 a b c 420 580\nchr1 100 300 d e f 110 290\n",
                         &ok));
    // The key is contig, PCR start and PCR end. Different inserts and names in the other columns
    // do not make a second row distinct.
    EXPECT_FALSE(ok);
    // Another span on the same contig, or the same span on another, is no repeat.
    EXPECT_EQ("", loadErrors(p, "chr1 100 300 a b c 120 280\nchr1 100 301 a b c 120 280\nchr2 100 300 a b c 120 280\n",
                             &ok));
    EXPECT_TRUE(ok);
}

TEST(AmpliconTable, ReadingStopsAtTenErrors) {
    PanelFixture p;
    std::string text = "chr1 100 300 a b c 120 280\n";
    for (int i = 0; i < 11; ++i) text += "bad line\n";
    bool ok = true;
    const std::string err = loadErrors(p, text, &ok);
    EXPECT_FALSE(ok);
    std::string expected;
    for (int i = 2; i <= 11; ++i)
        expected += "Failed to parse line " + std::to_string(i) + ": 2 columns, where an amplicon line has 8\n";
    EXPECT_EQ(expected, err);
}

TEST(AmpliconTable, SkippedLinesNoPrimerRowsAndGzip) {
    PanelFixture p;
    // Browser, track, comment, empty and blank lines are passed over without a message. The first
    // amplicon has an insert as long as its PCR span, so it has no primer, and it is still
    // accepted.
    const std::string text =
        "browser position chr1\ntrack name=amp\n#comment\n\n   \t \nchr1 100 300 a b c 100 300\n"
        "chr1 500 700 a b c 520 680\n";
    std::unique_ptr<TrimPrimer> t = engine(p, p.table(text), "calc_stat=0");
    ASSERT_TRUE(t);
    ASSERT_EQ(2u, t->panel().rows.size());
    // Ids number the amplicons from 0 in file order; skipped lines take no id.
    EXPECT_EQ(1, t->panel().rows[1].id);
    // Every row sits in its contig's index under both ends.
    EXPECT_EQ(4u, t->panel().index.at("chr1").size());

    QV_NEED(testutil::haveTool("bgzip"), "bgzip");
    // Gets a name of its own so that compressing it does not touch the table written above.
    const std::string plain = p.table(text, "gz.bed");
    // bgzip replaces the file by one with .gz added, and -f lets it overwrite a leftover.
    ASSERT_EQ(0, system(("bgzip -f '" + plain + "'").c_str()));
    std::unique_ptr<TrimPrimer> z = engine(p, plain + ".gz", "calc_stat=0");
    ASSERT_TRUE(z);
    EXPECT_EQ(2u, z->panel().rows.size());
}

// Each fault is reached by passing the checks before it, and the text must match whole, so no
// second message may follow. With chr9 and chr7 both unknown, only chr9 is named, the first in the
// file. A row starting at 900 is shown as 901, since the message counts from 1. The empty table
// raises no fault itself; there it is the metrics path that fails.
TEST(AmpliconTable, InitFaults) {
    PanelFixture p;
    struct Case {
        std::string table;
        // False hands init a null reference.
        bool reference;
        std::string options;
        std::string expected;
    } cases[] = {
        {"chr1 100 300 a b c 120 280\n", false, "", "TP: requires reference\n"},
        {"chr1 100 300 a b c 120 280\nchr9 1 30 a b c 5 20\nchr7 1 30 a b c 5 20\n", true, "",
         "TP: contig chr9 in the amplicon table don't match the reference\n"},
        {"chr2 900 1100 a b c 920 1080\n", true, "",
         "TP: amplicon chr2:901-1100 in the amplicon table lies past the end of the contig\n"},
        // The read data library alone has no Smith-Waterman aligner.
        {"chr1 100 300 a b c 120 280\n", true, "advanced_match=1",
         "TP: advanced_match needs the Smith-Waterman aligner, which this program lacks\n"},
        {"", true, "metrics=" + p.dir.file("none") + "/m.txt", "Failed to open file " + p.dir.file("none") +
                                                                   "/m.txt: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        TrimPrimer t("TP");
        // A case without options leaves a comma at the end, which setOptions has to accept.
        const std::string args = "amplicon_table=" + p.table(c.table) + ",advanced_match=0," + c.options;
        testing::internal::CaptureStderr();
        // init runs only if the options were taken, so a rejected option would show up as a
        // different message.
        const bool ok = t.setOptions(args.c_str()) && t.init(c.reference ? p.ref.get() : nullptr);
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr()) << c.table;
        EXPECT_FALSE(ok);
    }
    // No table path: setOptions takes a null text, init cannot load.
    TrimPrimer t("TP");
    ASSERT_TRUE(t.setOptions(nullptr));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.init(p.ref.get()));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for and not compared whole, since opening an empty path may print text of its own.
    // The blank before the line end is where the path would stand.
    EXPECT_NE(std::string::npos, err.find("TP: failed to load amplicon_table \n")) << err;
}

TEST(AmpliconTable, SearchWindowsAndTies) {
    PanelFixture p;
    // Rows 0 and 1 are equally far from [1000, 1150); row 0 comes first.
    std::unique_ptr<TrimPrimer> t = engine(
        p, p.table("chr1 998 1152 a b c 1018 1133\nchr1 1002 1148 a b c 1018 1133\nchr1 995 1155 a b c 1018 1133\n"
                   "chr2 2 50 a b c 12 48\n"),
        "calc_stat=0");
    ASSERT_TRUE(t);
    auto read = p.read({"r", 0, 0, 1000, "150M"});
    ReadLiteOnRead view(read.get());
    const Amplicon* a = t->searchBothEnds("chr1", 1000, 1150, view);
    ASSERT_TRUE(a);
    // Rows 0 and 1 both have a distance of 2 + 2 and row 2 has 5 + 5, so the tie goes to the lower
    // id.
    EXPECT_EQ(0, a->id);
    // A contig without amplicons gives null and not an error.
    EXPECT_EQ(nullptr, t->searchBothEnds("chr3", 1000, 1150, view));
    // Tolerance 5: row 2 is 5 away at both ends and still matches alone.
    a = t->searchBothEnds("chr1", 1000, 1150 + 3, view);
    ASSERT_TRUE(a);
    EXPECT_EQ(0, a->id);  // 2 + 1 beats 5 + 2
    // 1002 is one away, 998 is five away: the nearest wins, not the first inside the window.
    EXPECT_EQ(1, t->searchStart("chr1", 1003)->id);
    EXPECT_EQ(0, t->searchStart("chr1", 1000)->id);  // 2 from rows 0 and 1: first visited (lower key)
    // 1155 is two away and 1152 five away.
    EXPECT_EQ(2, t->searchEnd("chr1", 1157)->id);
    // The nearest end, 1155, is six away and so just outside the tolerance.
    EXPECT_EQ(nullptr, t->searchEnd("chr1", 1161));
    // 1 - 5 would wrap around in unsigned arithmetic and leave the window without the amplicon
    // that starts at 2.
    EXPECT_EQ(3, t->searchStart("chr2", 1)->id);  // the window's low end stops at 0

    std::unique_ptr<TrimPrimer> exact = engine(p, p.table("chr1 998 1153 a b c 1018 1133\n"), "calc_stat=0,align_tol=0");
    ASSERT_TRUE(exact);
    // With tolerance 0, only the exact span matches; one base more at the end is already a miss.
    EXPECT_TRUE(exact->searchBothEnds("chr1", 998, 1153, view));
    EXPECT_FALSE(exact->searchBothEnds("chr1", 998, 1154, view));
    std::unique_ptr<TrimPrimer> five = engine(p, p.table("chr1 998 1153 a b c 1018 1133\n"), "calc_stat=0");
    // Five away at both ends still matches, and the next line moves the end to six away.
    EXPECT_TRUE(five->searchBothEnds("chr1", 993, 1158, view));
    EXPECT_FALSE(five->searchBothEnds("chr1", 993, 1159, view));

    // One-end searches reach exactly tol on both sides of the position.
    const struct {
        // Borrowed from the two engines above, which outlive the table.
        TrimPrimer* t;
        bool start;
        uint32_t position;
        bool found;
    } ends[] = {
        {exact.get(), true, 998, true},   {exact.get(), true, 997, false},  {exact.get(), true, 999, false},
        {exact.get(), false, 1153, true}, {exact.get(), false, 1152, false}, {exact.get(), false, 1154, false},
        {five.get(), true, 993, true},    {five.get(), true, 1003, true},   {five.get(), true, 992, false},
        {five.get(), true, 1004, false},  {five.get(), false, 1148, true},  {five.get(), false, 1158, true},
        {five.get(), false, 1147, false}, {five.get(), false, 1159, false},
    };
    for (const auto& c : ends) {
        const Amplicon* a = c.start ? c.t->searchStart("chr1", c.position) : c.t->searchEnd("chr1", c.position);
        // The message names direction, position and tolerance, because all rows share this one
        // check.
        EXPECT_EQ(c.found, a != nullptr) << (c.start ? "start " : "end ") << c.position << " tol " << c.t->alignTol;
    }
}

TEST(AmpliconTable, StatisticsOfClonesReachTheOwnerAndTheMetricsFile) {
    PanelFixture p;
    const std::string metrics = p.dir.file("metrics.txt");
    // Built by name through the registry, as a program would do it, and not through the engine
    // helper, because clones and merging belong to the filter around the engine.
    std::unique_ptr<ReadFilter> owner(makeReadFilter(
        ("TrimPrimerReadTransform,advanced_match=0,match_mode=0,amplicon_table=" + p.table(kTable) + ",metrics=" + metrics)
            .c_str()));
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->init(&p.header, p.ref.get(), nullptr));
    {
        std::unique_ptr<ReadFilter> c1(owner->clone(p.ref.get()));
        std::unique_ptr<ReadFilter> c2(c1->clone(p.ref.get()));  // merges into c1, c1 into the owner
        auto both = p.read({"both", 0, 0, 1000, "150M"});
        // Spans 1500 to 2200: its start fits amplicon 1 and its end amplicon 2. It is counted as a
        // start match of amplicon 1 and as the crossed pair 1 2.
        auto cross = p.read({"cross", 0, 0, 1500, "700M"});
        auto none = p.read({"none", 0, 0, 2500, "100M"});
        auto unmapped = p.read({"unmapped", 4, 0, 2500, "100M"});
        // No bases: skipped, though its start is amplicon 1's.
        auto nobases = p.read({"nobases", 0, 0, 1500, ""});
        // apply hands over a result that the caller must delete; for the skipped reads below it is
        // null.
        delete c1->apply(both.get());
        delete c2->apply(cross.get());
        delete c2->apply(none.get());
        EXPECT_EQ(nullptr, c1->apply(unmapped.get()));
        EXPECT_EQ(nullptr, c2->apply(nobases.get()));
        // The counts move up when a clone is destroyed, so c2 has to go before c1. The block's end
        // then destroys c1, and only after that does the owner hold all five reads.
        c2.reset();
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(owner->finish());
    // The five reads split into 2 matched and 3 unmatched, and the 2 skipped ones are among the
    // unmatched. The total of 2 is the sum of the start, end and both-ends counts.
    const std::string summary =
        "Amplicon stat:\ntotal_matched : 2\nmatch_start : 1\nmatch_end : 0\nmatch_both_ends : 1\nunmatched : 3\n"
        "skipped : 2\ncross_matched : 1\n";
    EXPECT_EQ(summary, testing::internal::GetCapturedStderr());
    // Staged like every output: it appears when the run's outputs commit.
    struct stat st;
    // finish has succeeded, yet the file must not exist under its final name before the commit.
    EXPECT_NE(0, stat(metrics.c_str(), &st));
    ASSERT_TRUE(commitRunOutputs());
    const std::string rule(67, '-');
    // The file repeats the summary, then lists every amplicon, including those with no match, and
    // then the crossed pairs.
    EXPECT_EQ(summary + rule +
                  "\nid total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n"
                  "0 1 0 0 1 chr1 999 1153 1019 1133\n1 1 1 0 0 chr1 1501 1700 1521 1680\n"
                  "2 0 0 0 0 chr1 2001 2200 2026 2175\n3 0 0 0 0 chr2 101 300 121 280\n" +
                  rule + "\ncross matched:\namp1 amp2 matches\n1 2 1\n",
              testutil::readFile(metrics));
    // Reported once: the destructor adds nothing after finish.
    testing::internal::CaptureStderr();
    owner.reset();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(AmpliconTable, FinishReportsAMetricsFileThatCannotBeWritten) {
    PanelFixture p;
    testutil::TempDir gone("trimprimer_gone");
    const std::string metrics = gone.file("m.txt");
    // The directory must still exist here, because init already fails on a metrics path that
    // cannot be opened. Removing it afterwards moves the failure to finish.
    std::unique_ptr<TrimPrimer> t = engine(p, p.table(kTable), "metrics=" + metrics);
    ASSERT_TRUE(t);
    ASSERT_EQ(0, system(("rm -rf '" + gone.path() + "'").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t->finish());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Failed to open file " + metrics + ": No such file or directory\n")) << err;
    // Without finish the owner still reports, printing the failure only.
    std::unique_ptr<TrimPrimer> u = engine(p, p.table(kTable), "calc_stat=1");
    // Set behind init's back, so that its check of the path does not stop the test early.
    u->metrics = metrics;
    testing::internal::CaptureStderr();
    // A destructor cannot return a failure, so the printed message is the only sign of it.
    u.reset();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to open file"));
}
