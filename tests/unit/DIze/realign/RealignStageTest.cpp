// The realignment stage with small fake aligners: what it hands the aligner,
// how it reads the answer back, and every way the aligner can fail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../ClipFixtures.h"
#include "algo/DIze/realign/RealignStage.h"
#include "base/Exception.h"

namespace {

using clipfix::clip;
using clipfix::MemOut;

// A folder that cannot be opened gives an empty list, the same answer as a folder with nothing in
// it.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
    return out;
}

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A run's collections with one one-sided deletion candidate (1000 to 5000
// on chr1) and one clip on chr1.
struct Stage {
    testutil::TempDir dir{"realign_stage"};
    // Members are initialised in the order they are declared, so dir has to stand above scratch,
    // which asks it for a path. The folder itself is made in the constructor body.
    std::string scratch = dir.file("scratch");
    BaseBlockPool pool;
    ClipLists clips;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> reported;
    RealignCandidateLists lists;
    std::vector<CoverageReader> coverage;
    std::vector<std::string> samples;
    int svCount = 0;
    RealignStageSettings settings;
    std::string err, records;

    Stage() {
        mkdir(scratch.c_str(), 0700);
        RealignCandidate c;
        c.contig = "chr1";
        c.seq1 = "ACGTACGTAC";
        c.pos1 = 1000;
        c.pos2 = 5000;
        c.dir = 1;
        lists.delDupSingle.push_back(c);
        // The 30 clipped bases pass the minimum length of 20 set below, so this clip becomes a
        // second read for the aligner next to the candidate.
        clips["chr1"].push_back(clip(pool, 'R', 800, std::string(30, 'G'), "TTTT"));
        // A path full of shell syntax. If it were pasted into the command text instead of being
        // passed as one argument, the shell would split it and the touch commands would create X
        // or Y.
        settings.reference = dir.file("a b;touch " + dir.file("X") + ";$(touch " + dir.file("Y") + ")");
        settings.tempDir = scratch;
        // The deletions the tests expect, 2001 and 2200 long, lie well inside 50 to 100000, so the
        // size limits drop neither.
        settings.minSvSize = 50;
        settings.maxSvSize = 100000;
        settings.minMutLen = 20;
        settings.initMinMutLen = 20;
        settings.minReadSupport = 3;
        settings.initMinReadSupport = 3;
    }
    // The fake aligner: body runs in sh with the reference as $1.
    void aligner(const std::string& body) {
        // exec puts the script in the place of the shell that starts the command. That way a
        // script that kills itself with $$ ends the command by a signal, not by an exit status of
        // 137 from an outer shell.
        settings.command = "exec sh " + dir.write("aligner.sh", body);
    }
    // False, with the stage's message after what it printed in err, when
    // the stage failed.
    bool run() {
        MemOut out;
        RealignStageData data{clips, groups, reported, lists, coverage, samples, out.sink(), &svCount};
        // Capture starts just before the stage and ends after the try block, so a RuntimeError
        // cannot leave it switched on for the next run.
        testing::internal::CaptureStderr();
        bool ok = false;
        std::string thrown;
        try {
            ok = realignCandidates(settings, data);
        } catch (const RuntimeError& e) {
            thrown = e.what();
        }
        err = testing::internal::GetCapturedStderr() + thrown;
        // A stage can return false without throwing, as it does with no command set. The flag
        // keeps that case apart from a thrown failure, which also leaves ok false.
        failed = !thrown.empty();
        records = out.text();
        return ok;
    }
    bool failed = false;  // the stage threw: the run fails
};

// The hit at 3000 replaces the candidate's far end of 5000: 1000 + 2001 gives END 3001. Tests
// answer with 10M or 1M and expect this same line, so the length of the alignment does not move
// the end.
const char* kDelLine = "chr1\t1000\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2001;SOMATIC;"
                       "CIEND=-100,100;END=3001\tGT\t./.\n";

TEST(RealignStage, AlignerGetsTheFastqAndTheReferenceUntouched) {
    Stage s;
    // The script reads all its input before it answers, then stores $1 with printf '%s', which
    // adds no newline, so the stored path can be compared byte for byte.
    s.aligner("cat > '" + s.dir.file("seen.fq") + "'\nprintf '%s' \"$1\" > '" + s.dir.file("ref") +
              "'\nprintf 'DS_chr1_0\\t0\\tchr1\\t3000\\t60\\t10M\\t*\\t0\\t0\\tA\\tI\\n'\n"
              "printf 'RS_chr1_0\\t0\\tchr1\\t3000\\t60\\t30M\\t*\\t0\\t0\\tA\\tI\\n'\n");
    EXPECT_TRUE(s.run()) << s.err;
    EXPECT_EQ(testutil::readFile(s.dir.file("ref")), s.settings.reference);
    EXPECT_FALSE(exists(s.dir.file("X")));
    EXPECT_FALSE(exists(s.dir.file("Y")));
    // A read's name is a prefix, the contig and the index in its list, and the SAM answer is
    // matched back by it. The quality line just repeats the bases, which keeps it at the length
    // FASTQ asks for.
    EXPECT_EQ(testutil::readFile(s.dir.file("seen.fq")),
              "@DS_chr1_0\nACGTACGTAC\n+\nACGTACGTAC\n@RS_chr1_0\n" + std::string(30, 'G') + "\n+\n" +
                  std::string(30, 'G') + "\n");
    // The candidate moved to its hit; the clip at 800 ('R') hit at 3000: a
    // deletion from 800 to 3000.
    EXPECT_EQ(s.records, std::string(kDelLine) +
                             "chr1\t800\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=2200;"
                             "SOMATIC;CIEND=-100,100;END=3000\tGT\t./.\n");
    EXPECT_EQ(s.svCount, 2);
    // The clip was active when it was sent out. Once its record is written it must no longer be,
    // or a later step could use it again.
    EXPECT_FALSE(s.clips["chr1"][0].isActive(s.groups));
    EXPECT_TRUE(filesIn(s.scratch).empty());
}

// Every failure of the aligner fails the run (the stage throws), naming the
// command, how it ended and the last lines of its error output; the
// scratch files go whatever happens.
TEST(RealignStage, FailuresFailTheRunWithTheCommandsLastWords) {
    const struct {
        const char* name;
        std::string body;
        bool ok;
        std::string err;
    } cases[] = {
        {"unknown prefix only skips", "cat >/dev/null\nprintf 'XX_chr1_0\\t0\\tchr1\\t9\\t60\\t1M\\t*\\t0\\t0\\tA\\tI\\n"
                                      "DS_chr1_0\\t0\\tchr1\\t3000\\t60\\t1M\\t*\\t0\\t0\\tA\\tI\\n'\n",
         true, "Unrecognized SV prefix: XX\n"},
        {"malformed line", "cat >/dev/null\necho 'not sam'\n", false, "Wrong line from: "},
        {"index past the list", "cat >/dev/null\nprintf 'DS_chr1_4\\t0\\tchr1\\t3000\\t60\\t1M\\t*\\t0\\t0\\tA\\tI\\n'\n",
         false, "wrote SAM output the stage cannot read"},
        {"non-zero exit", "cat >/dev/null\nprintf 'DS_chr1_0\\t0\\tchr1\\t3000\\t60\\t1M\\t*\\t0\\t0\\tA\\tI\\n'\n"
                          "echo 'aligner: first' >&2\necho 'aligner: out of memory' >&2\nexit 3\n",
         false, " failed: exit status 3; its error output ended with:\n    aligner: first\n    aligner: out of memory\n"},
        {"killed by a signal", "kill -9 $$\n", false, " failed: killed by signal 9\n"},
        {"no output", "cat >/dev/null\n", false, " failed: it wrote no SAM output\n"},
        {"reads nothing", "exit 0\n", false, " failed: it wrote no SAM output\n"},
        // Only the last lines, each cut to a bounded length.
        {"chatty", "cat >/dev/null\nfor i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\n"
                   "head -c 9000 /dev/zero | tr '\\0' x >&2\nexit 1\n",
         false, "ended with:\n    line 4\n    line 5\n    line 6\n    line 7\n    " + std::string(4096, 'x') + "...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Stage for each case, because a successful run moves the candidate and changes the
        // counters.
        Stage s;
        s.aligner(c.body);
        EXPECT_EQ(s.run(), c.ok);
        EXPECT_EQ(s.failed, !c.ok);
        EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
        if (!c.ok) EXPECT_NE(s.err.find("The realignment command " + s.settings.command), std::string::npos) << s.err;
        // The non-zero exit case prints a good hit before it fails, yet no record may come out: an
        // answer counts only once the command has ended well.
        EXPECT_EQ(s.records, c.ok ? kDelLine : "");
        EXPECT_TRUE(filesIn(s.scratch).empty());
    }
}

// The aligner's error output reaches the run's messages line by line with
// --sv_debug, and never otherwise unless it fails.
TEST(RealignStage, DebugShowsTheAlignersErrorOutput) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        Stage s;
        s.settings.debug = debug;
        // The script exits with 0, so the line cannot show up as part of a failure message; debug
        // alone decides.
        s.aligner("cat >/dev/null\necho 'aligner: loading index' >&2\n"
                  "printf 'DS_chr1_0\\t0\\tchr1\\t3000\\t60\\t1M\\t*\\t0\\t0\\tA\\tI\\n'\n");
        EXPECT_TRUE(s.run()) << s.err;
        EXPECT_EQ(s.err.find("aligner: loading index\n") != std::string::npos, debug) << s.err;
    }
}

TEST(RealignStage, MissingAlignerIsReportedWithItsStatus) {
    Stage s;
    s.settings.command = s.dir.file("no-such-aligner");
    EXPECT_FALSE(s.run());
    EXPECT_TRUE(s.failed);
    // Status 127 is the shell's answer for a command it cannot find. The "sh: 1:" wording is that
    // of dash, so this text depends on which shell sh is.
    EXPECT_NE(s.err.find("The realignment command " + s.settings.command + " failed: exit status 127; its error "
                         "output ended with:\n    sh: 1: " + s.settings.command + ": not found\n"),
              std::string::npos)
        << s.err;
    EXPECT_TRUE(filesIn(s.scratch).empty());
}

TEST(RealignStage, NoCommandNoFiles) {
    Stage s;
    // settings.command is left empty here, which turns the stage off: it returns false, writes
    // nothing and leaves the candidate's far end at 5000.
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.records, "");
    EXPECT_TRUE(filesIn(s.scratch).empty());
    EXPECT_EQ(s.lists.delDupSingle[0].pos2, 5000);
}

TEST(RealignStage, ClipsOfReportedJunctionsAreNotRealigned) {
    BaseBlockPool pool;
    ClipLists clips;
    auto& l = clips["chr1"];
    l.push_back(clip(pool, 'R', 800, std::string(30, 'G'), "TTTTACGATC"));   // reported
    l.push_back(clip(pool, 'L', 900, "CATGACTTAGCATTAGC", "AAAACCCCGGGT"));   // new
    // Same bases as the clip before it, so the available flag set below is the one thing that can
    // keep it out.
    l.push_back(clip(pool, 'L', 950, "CATGACTTAGCATTAGC", "AAAACCCCGGGT"));   // inactive
    l.back().available = 0;
    clips["chr2"].push_back(clip(pool, 'L', 10, "GATTACAGATTACA", "CCCCCCCCCCC"));  // reported reversed
    std::vector<PMUGroup> groups;
    JunctionSeq f, r;
    std::vector<JunctionSeq> reported;
    junctionSequences(l[0], f, r);
    // One junction is reported in its forward form and the other in its reverse form, so the
    // choice has to compare a clip with both.
    reported.push_back(f);
    junctionSequences(clips["chr2"][0], f, r);
    reported.push_back(r);
    const ClipPointerLists chosen = chooseClipsForRealignment(clips, groups, reported);
    // The only clip on chr2 was reported, so that contig has no entry at all, not an empty list.
    ASSERT_EQ(chosen.size(), 1u);
    ASSERT_EQ(chosen.at("chr1").size(), 1u);
    // The result points at the caller's own records, so l must not grow or be reordered while it
    // is in use.
    EXPECT_EQ(chosen.at("chr1")[0], &l[1]);
    // With nothing reported every active clip is chosen.
    const ClipPointerLists all = chooseClipsForRealignment(clips, groups, {});
    // l[0] and l[1]; the inactive third clip stays out even when nothing is reported.
    EXPECT_EQ(all.at("chr1").size(), 2u);
    EXPECT_EQ(all.at("chr2").size(), 1u);
}

}  // namespace
