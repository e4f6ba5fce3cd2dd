// The side file of a detection run sorted into the indexed output: every
// record form, judged by bcftools and by an independent Python check of the
// breakend pairs and intervals; the header kept line for line; write, open
// and early-end failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../../../support/TestRegex.h"
#include "../../../support/TestUtil.h"
#include "algo/DIze/realign/SvVcfOutput.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

using testutil::lines;
using testutil::runOutput;
using testutil::TempDir;

namespace {

const char kChecker[] = QV_TESTDATA_DIR "/../tests/tools/check_sv_vcf.py";

// The order of this list is the order of contigs in the sorted output, and the rank table of the
// sorting test has to match it.
std::vector<Contig> contigs() {
    static const char* names[] = {"chr1", "chr2", "chr3"};
    std::vector<Contig> v(3);
    for (int i = 0; i < 3; ++i) {
        v[size_t(i)].name = names[i];
        v[size_t(i)].length = 1000000;
    }
    return v;
}

// lstat does not follow links, so even a link that leads nowhere counts as something left behind.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Writes records of every form out of order: breakend pairs in all four
// ALT forms (within and across contigs, passing and filtered), insertions
// and imprecise DEL, DUP and INV lines.
int writeEveryForm(const SvVcfSink& s) {
    // The counters run on through all calls below, so each record gets an ID of its own.
    unsigned bnd = 0;
    int insId = 0, svCount = 0;
    // The two flags go through all four combinations in these calls, and the scores lie on both
    // sides of the limit: 19.4 is under 20, while 45, 33 and 25 are over it.
    writeBreakendPair(s, false, false, "", "", "chr2", "chr2", 5000, 45, 20, 7000, 'A', 'C', 10, 30, 9, 25, &bnd);
    writeBreakendPair(s, true, false, "A", "G", "chr1", "chr2", 100, 19.4, 20, 500, 'T', 'C', 3, 10, 7, 9, &bnd);
    writeBreakendPair(s, true, true, "GGT", "ACC", "chr3", "chr1", 900, 33, 20, 800, 'G', 'T', 12, 10, 4, 8, &bnd);
    writeBreakendPair(s, false, true, "", "", "chr1", "chr3", 20000, 25, 20, 150, 'C', 'G', 5, 40, 6, 41, &bnd);
    // A score of 29 against a limit of 30 here and 31 in the next call, so one insertion falls
    // short and one does not.
    writeInsertion(s, "chr2", 300, 'G', 8, 10, 20, 12, 29, 30, &insId);
    writeInsertion(s, "chr1", 50, 'A', 3, 10, 2, 12, 31, 30, &insId);
    // The ends are given in falling order, 5000 before 4200, as they are for the inversion below.
    // The checker still asks that END equals POS plus SVLEN.
    writeImpreciseRecord(s, "DEL", "chr3", 5000, 4200, &svCount, 'T', false, "=");
    std::vector<RealignCandidate> inv(1), dd(2);
    inv[0].contig = "chr1";
    inv[0].pos1 = 7000;
    inv[0].pos2 = 6000;
    inv[0].refBase = 'C';
    writeImpreciseCandidates(inv, s, "INV", &svCount, 50, 100000, true);
    dd[0].contig = "chr2";
    dd[0].pos1 = 1000;
    dd[0].pos2 = 1300;
    dd[0].shift1 = 50;
    dd[0].dir = 1;
    dd[0].refBase = 'A';
    // The copy keeps the direction and the shift of the first candidate, but its ends then run
    // downwards, from 2000 to 1500, so both orders are written.
    dd[1] = dd[0];
    dd[1].pos1 = 2000;
    dd[1].pos2 = 1500;
    dd[1].refBase = 'G';
    writeRealignedCandidates(dd, s, &svCount, 50, 100000);
    // Lines, not calls: four breakend pairs of two lines each, two insertions, one DEL, one INV
    // and the two realigned candidates, 14 in all.
    return 8 + 2 + 1 + 1 + 2;
}

// The order of the redirections matters: stderr goes to the pipe first and stdout is dropped after
// that, so only messages come back. The status is the last "rc=" in the text, and -1 means it was
// not found.
std::string bcftoolsMessages(const std::string& path, int* rc) {
    const std::string out = runOutput("bcftools view '" + path + "' 2>&1 >/dev/null; echo \"rc=$?\"");
    const size_t at = out.rfind("rc=");
    *rc = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 3);
    return at == std::string::npos ? out : out.substr(0, at);
}

}  // namespace

TEST(SvVcfOutput, EveryRecordFormSortedIndexedAndReadByOracles) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    QV_NEED(testutil::haveTool("tabix"), "tabix");
    TempDir dir;
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    std::vector<std::string> outputs;
    for (bool usePool : {false, true}) {
        SCOPED_TRACE(usePool ? "on the pool" : "without a pool");
        const std::string out = dir.file(usePool ? "sv_pool.vcf.gz" : "sv.vcf.gz");
        std::string written, side;
        int count = 0;
        {
            SvVcfOutput o("DIze", out, "");
            o.open(0, "TUMOR", "NORMAL");
            EXPECT_TRUE(o.sink().twoSampleOutput);
            side = o.sidePath();
            EXPECT_TRUE(exists(side));
            count = writeEveryForm(o.sink());
            // The sink is a buffered stream and readFile opens the file on its own, so records
            // still in the buffer would be missing without the flush. The reading has to happen
            // before finish, as the side file is gone afterwards.
            std::fflush(o.sink().file);
            written = testutil::readFile(side);
            o.finish(contigs(), dir.path(), usePool ? &pool : nullptr);
        }
        EXPECT_FALSE(exists(side));
        EXPECT_TRUE(exists(out + ".tbi"));
        const std::string header = svVcfHeaderText(0, "TUMOR", "NORMAL");
        ASSERT_EQ(written.compare(0, header.size(), header), 0);

        // The header line for line; the records those written, by contig
        // order and position.
        const std::string text = runOutput("gzip -dc '" + out + "'");
        outputs.push_back(text);
        ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
        std::vector<std::string> got = lines(text.substr(header.size()));
        std::vector<std::string> want = lines(written.substr(header.size()));
        // Ties the number returned by writeEveryForm to the lines really written, so the
        // comparison below cannot pass on a short file.
        ASSERT_EQ(int(want.size()), count);
        std::map<std::string, int> rank = {{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
        // Gives contig rank and position, the two things the output is ordered by. atol stops at
        // the tab after the position.
        auto key = [&](const std::string& l) {
            const size_t t = l.find('\t');
            return std::make_pair(rank[l.substr(0, t)], std::atol(l.c_str() + t + 1));
        };
        // Looks at the file's own order, so it has to come before both lists are sorted as text
        // for the comparison of their contents. Records at the same position may stand either way.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const std::string& a, const std::string& b) {
            return key(a) < key(b);
        }));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);

        // bcftools reads it all; the only notices are the undeclared AD key
        // and the "q" filters the fixed headers do not declare.
        int rc = 0;
        const std::string msgs = bcftoolsMessages(out, &rc);
        EXPECT_EQ(rc, 0) << msgs;
        const std::string allowed =
            R"(\[W::vcf_parse_format\] FORMAT 'AD' at \S+ is not defined in the header, assuming Type=String|)"
            R"(\[W::vcf_parse_filter\] FILTER 'q\d+' is not defined in the header)";
        // Any message outside the two allowed forms fails the test, even when bcftools exits with
        // 0.
        for (const std::string& m : lines(msgs)) EXPECT_TRUE(testutil::regexMatch(m, allowed)) << m;
        EXPECT_EQ(lines(runOutput("bcftools view -H '" + out + "' 2>/dev/null")).size(), size_t(count));
        // A query by region works only through the index. Of the chr1 records only the breakend at
        // 100 lies within 60 to 150; the insertion at 50 is just outside.
        EXPECT_EQ(lines(runOutput("tabix '" + out + "' chr1:60-150")).size(), 1u);

        const std::string check = runOutput("/usr/bin/python3 '" + std::string(kChecker) + "' '" + out + "' 2>&1; echo rc=$?");
        EXPECT_EQ(check, "ok\nrc=0\n");
    }
    pool.stopPool();
    // Sorted on the pool or not, the same bytes.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(SvVcfOutput, PythonCheckerFindsBrokenBreakends) {
    TempDir dir;
    const std::string header = svVcfHeaderText(0, "T", "");
    // Each body breaks one rule. In the first the ALT names chr2:501 but the mate stands at 500;
    // in the last 900 + 101 is 1001 while END says 1000.
    const struct {
        const char* what;
        std::string body;
        const char* fault;
    } cases[] = {
        {"mate at another position",
         "chr1\t100\tbnd_0\tT\t[chr2:501[AT\t20\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:1,2\n"
         "chr2\t500\tbnd_1\tC\t[chr1:100[GC\t20\tPASS\tSVTYPE=BND;MATEID=bnd_0;SOMATIC\tGT:AD\t./.:1,2\n",
         "bnd_0: ALT points at chr2:501, mate is at chr2:500"},
        {"mate not naming back",
         "chr1\t100\tbnd_0\tT\t[chr2:500[AT\t20\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:1,2\n"
         "chr2\t500\tbnd_1\tC\t[chr1:100[GC\t20\tPASS\tSVTYPE=BND;MATEID=bnd_2;SOMATIC\tGT:AD\t./.:1,2\n",
         "bnd_0: mate bnd_1 does not name it back"},
        {"mixed brackets",
         "chr1\t100\tbnd_0\tT\t[chr2:500]AT\t20\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:1,2\n"
         "chr2\t500\tbnd_1\tC\t[chr1:100[GC\t20\tPASS\tSVTYPE=BND;MATEID=bnd_0;SOMATIC\tGT:AD\t./.:1,2\n",
         "bnd_0: ALT [chr2:500]AT is not a breakend form"},
        {"REF base on the wrong side",
         "chr1\t100\tbnd_0\tT\t[chr2:500[TA\t20\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:1,2\n"
         "chr2\t500\tbnd_1\tC\t[chr1:100[GC\t20\tPASS\tSVTYPE=BND;MATEID=bnd_0;SOMATIC\tGT:AD\t./.:1,2\n",
         "bnd_0: ALT [chr2:500[TA does not carry REF T beside the junction"},
        {"END off by one",
         "chr1\t900\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;CIEND=-100,100;"
         "END=1000\tGT\t./.\n",
         "chr1:900: END 1000 != POS + SVLEN 1001"},
    };
    for (const auto& c : cases) {
        // The real header goes in front, so that nothing but the record lines can be at fault.
        const std::string p = dir.write("bad.vcf", header + c.body);
        const std::string out = runOutput("/usr/bin/python3 '" + std::string(kChecker) + "' '" + p + "'; echo rc=$?");
        // Python also exits with 1 on an uncaught exception, so the fault text is what shows that
        // the right rule fired; the status alone would not.
        EXPECT_NE(out.find(c.fault), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find("rc=1"), std::string::npos) << c.what;
    }
}

TEST(SvVcfOutput, HeaderOnlyRunGivesAValidOutput) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    TempDir dir;
    const std::string out = dir.file("empty.vcf.gz");
    std::string side;
    {
        SvVcfOutput o("DIze", out, dir.path());
        o.open(1, "T", "");
        // An empty name for the second sample means one sample column.
        EXPECT_FALSE(o.sink().twoSampleOutput);
        side = o.sidePath();
        o.finish(contigs(), dir.path(), nullptr);
    }
    // With no records the output is the header and nothing else, byte for byte, and still a file
    // that gzip can read.
    EXPECT_EQ(runOutput("gzip -dc '" + out + "'"), svVcfHeaderText(1, "T", ""));
    int rc = 0;
    EXPECT_EQ(bcftoolsMessages(out, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(exists(side));
}

TEST(SvVcfOutput, FullDiskFailsTheRunInsteadOfTruncating) {
    TempDir dir;
    const std::string out = dir.file("sv.vcf.gz");
    SvVcfOutput o("DIze", out, "");
    o.open(0, "T", "N");
    const std::string side = o.sidePath();
    // The side file's descriptor now leads to a device that takes no bytes.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Only the descriptor under the stream is swapped; the FILE itself stays the same, so the
    // writers notice nothing until bytes are really sent out. The copy stays open when full is
    // closed.
    ASSERT_GE(dup2(full, fileno(o.sink().file)), 0);
    close(full);
    int insId = 0;
    // The stream buffers its writes, so the error may not show before a flush. That is why finish
    // is the call that must report it.
    for (int i = 0; i < 100; ++i) writeInsertion(o.sink(), "chr1", 10 + i, 'A', 1, 2, 3, 4, 40, 30, &insId);
    try {
        o.finish(contigs(), dir.path(), nullptr);
        FAIL() << "a full disk was reported as success";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to write to " + side + ": No space left on device"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(exists(out));
    // The output object is still alive here, so it is finish that removed the side file, not the
    // destructor.
    EXPECT_FALSE(exists(side));
}

TEST(SvVcfOutput, OpenFailureNamesTheSideFile) {
    TempDir dir;
    const std::string out = dir.file("missing/sv.vcf.gz");
    SvVcfOutput o("DIze", out, "");
    try {
        // With no job folder the side file belongs beside the output, in a folder that does not
        // exist, so the failure comes at open and not after a long run.
        o.open(0, "T", "");
        FAIL() << "opened a file in a missing folder";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("sv.vcf.gz.unsorted in " + dir.file("missing") +
                                             ": No such file or directory"),
                  std::string::npos)
            << e.what();
    }
}

TEST(SvVcfOutput, SideFileIsUniqueAndInTheJobFolder) {
    // A user's file named like the side file once was stays whole; the side
    // file goes to the job folder when there is one, beside the output else.
    TempDir dir;
    const std::string out = dir.file("sv.vcf");
    const std::string users = dir.write("sv.vcf.unsorted", "a user's notes\n");
    ASSERT_EQ(mkdir(dir.file("job").c_str(), 0700), 0);
    for (const std::string& job : {std::string(), dir.file("job")}) {
        SCOPED_TRACE(job.empty() ? "no job folder" : "job folder");
        std::string side;
        {
            SvVcfOutput o("DIze", out, job);
            o.open(0, "T", "");
            side = o.sidePath();
            EXPECT_NE(side, users);
            // Only the start of the name is compared, since the part after the underscore differs
            // from run to run. With a job folder the start is that folder and the output's file
            // name without its own folder.
            const std::string want = (job.empty() ? out : job + "/sv.vcf") + ".unsorted_";
            EXPECT_EQ(side.compare(0, want.size(), want), 0) << side;
            int insId = 0;
            writeInsertion(o.sink(), "chr1", 10, 'A', 1, 2, 3, 4, 40, 30, &insId);
            o.finish(contigs(), job, nullptr);
        }
        EXPECT_FALSE(exists(side));
        EXPECT_EQ(testutil::readFile(users), "a user's notes\n");
        // The name has no .gz ending, so the output is plain text and can be searched directly.
        EXPECT_NE(testutil::readFile(out).find("chr1\t10\t"), std::string::npos);
    }
}

TEST(SvVcfOutput, UnfinishedOutputLeavesNoSideFile) {
    TempDir dir;
    const std::string out = dir.file("sv.vcf");
    std::string side;
    {
        // The object goes out of scope without a call to finish, as when a run ends early. Its
        // destructor has to remove the side file, and no output may appear that could pass for a
        // complete one.
        SvVcfOutput o("DIze", out, "");
        o.open(0, "T", "");
        int insId = 0;
        writeInsertion(o.sink(), "chr1", 10, 'A', 1, 2, 3, 4, 40, 30, &insId);
        side = o.sidePath();
        EXPECT_TRUE(exists(side));
    }
    EXPECT_FALSE(exists(side));
    EXPECT_FALSE(exists(out));
}
