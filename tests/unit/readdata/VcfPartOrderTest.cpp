// Partial VCF files checked before they are concatenated: given twice,
// unsorted in themselves, or out of genome order one after another.
#include "readdata/vcf/VcfPartOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "../../support/TestUtil.h"
#include "base/Exception.h"

namespace {

const std::string kHeader = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Builds a whole eight-column record with its line end. The position is an int, so a malformed POS
// has to be written out by hand, as noPos does.
std::string rec(const char* contig, int pos) {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t.\n";
}

// The message of the refusal, or "" when the parts are accepted.
std::string check(const std::vector<std::string>& parts, const std::vector<Contig>& order) {
    // Only InvalidArgument becomes text. An exception of another type leaves check() and fails the
    // test, so the tables below also pin the type of the refusal.
    try {
        checkVcfPartOrder("Caller", parts, order);
        return "";
    } catch (const InvalidArgument& e) {
        return e.what();
    }
}

}  // namespace

TEST(VcfPartOrderTest, TableOfParts) {
    testutil::TempDir tmp("qv_partorder");
    const std::string a = tmp.write("a.vcf", kHeader + rec("chr1", 10) + rec("chr1", 200));
    // Begins at chr1:200, the very position where a ends. The rows that accept {a, b, c} therefore
    // show that neighbouring parts may share their boundary position.
    const std::string b = tmp.write("b.vcf", kHeader + rec("chr1", 200) + rec("chr1", 900) + rec("chr2", 5));
    const std::string c = tmp.write("c.vcf", kHeader + rec("chr2", 40));
    // Three separate header-only files, because one path given twice is refused even when the file
    // holds no record.
    const std::string empty = tmp.write("empty.vcf", kHeader);
    const std::string empty2 = tmp.write("empty2.vcf", kHeader);
    const std::string empty3 = tmp.write("empty3.vcf", kHeader);
    // chr1:950 lies after everything in a, but behind c it means that chr1 returns after chr2.
    const std::string lateChr1 = tmp.write("late1.vcf", kHeader + rec("chr1", 950));
    const std::string unsorted = tmp.write("u.vcf", kHeader + rec("chr1", 50) + rec("chr1", 20));
    // The positions rise from 1 to 500, so only a comparison by contig first can see that this
    // file is unsorted.
    const std::string backContig = tmp.write("back.vcf", kHeader + rec("chr2", 1) + rec("chr1", 500));
    const std::string noPos = tmp.write("nopos.vcf", kHeader + "chr1\tx\t.\tA\tC\t50\tPASS\t.\n");
    // A record longer than any read buffer, then one more.
    const std::string longLine =
        tmp.write("long.vcf", kHeader + "chr2\t60\t.\tA\tC\t50\tPASS\tX=" + std::string(200000, 'y') + "\n" + rec("chr2", 70));
    // A hard link: another path to the same file as a. Comparing path strings would miss the
    // repeat, so the row using it requires that the files themselves are compared.
    const std::string alias = tmp.file("alias.vcf");
    // Fatal, since without the link the row for the second name would fail on a file that is not
    // there and hide what it tests.
    ASSERT_EQ(link(a.c_str(), alias.c_str()), 0);
    // chrX is in neither the header nor the contig list. It is accepted as the last part, after
    // chr2, so it ranks behind the listed contigs.
    const std::string d = tmp.write("d.vcf", kHeader + rec("chrX", 5));
    // Sorted in itself under that ranking, so the refusal of {d, e} comes from the step between
    // the parts, from chrX:5 back to chr2:900, and not from within e.
    const std::string e = tmp.write("e.vcf", kHeader + rec("chr2", 900) + rec("chrX", 1));
    // Starts at chr1:100, after a's start at chr1:10 but before a's end at chr1:200. The pair is
    // in genome order and still overlaps, which has a message of its own.
    const std::string inA = tmp.write("in_a.vcf", kHeader + rec("chr1", 100) + rec("chr1", 300));

    const std::vector<Contig> genome = {{"chr1", 0, 1000}, {"chr2", 0, 1000}};
    // With this empty list no order is given from outside, yet {a, c, lateChr1} must still be
    // refused: chr1 was left for chr2 and may not come back.
    const std::vector<Contig> none;
    // Each row points at one of the two contig lists. Its message is a fragment to be found in the
    // refusal, so a row spells out only as much of the text as it tests.
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        const std::vector<Contig>* order;
        std::string message;  // "" = accepted
    } cases[] = {
        {"in order", {a, b, c}, &genome, ""},
        {"in order, no contig list", {a, b, c}, &none, ""},
        {"empty parts anywhere", {empty, a, empty2, b, c, empty3}, &genome, ""},
        {"long record", {a, longLine}, &genome, ""},
        {"unknown contig last", {a, c, d}, &genome, ""},
        {"same path twice", {a, b, a}, &genome, "Caller: partial file " + a + " is given twice (also as " + a + ")"},
        {"same file by another name", {a, alias}, &genome, "partial file " + alias + " is given twice (also as " + a + ")"},
        {"empty part twice", {empty, a, empty}, &genome, "partial file " + empty + " is given twice"},
        {"swapped", {b, a, c}, &genome,
         "Caller: partial files out of genome order: " + a + " begins at chr1:10, before chr2:5 where " + b + " ends"},
        {"contig before its predecessor", {c, a}, &genome, a + " begins at chr1:10, before chr2:40 where " + c + " ends"},
        {"contig comes back, no contig list", {a, c, lateChr1}, &none, lateChr1 + " begins at chr1:950, before chr2:40"},
        {"unknown contig comes back", {d, e}, &genome, e + " begins at chr2:900, before chrX:5"},
        {"overlap", {b, a}, &genome, "before chr2:5 where " + b + " ends"},
        {"in order but overlapping", {a, inA}, &genome,
         "Caller: partial files overlap: " + inA + " begins at chr1:100, inside " + a +
             ", which runs from chr1:10 to chr1:200; give parts that do not overlap"},
        {"unsorted part", {unsorted}, &genome, "Caller: partial file " + unsorted + " is not sorted: chr1:20 follows chr1:50"},
        {"contig back inside a part", {backContig}, &genome, "is not sorted: chr1:500 follows chr2:1"},
        {"no position", {noPos}, &genome, "Caller: partial file " + noPos + " has no CHROM and POS at line 5"},
        {"missing part", {a, tmp.file("nothere.vcf")}, &genome, "Caller: failed to open partial file " + tmp.file("nothere.vcf")},
    };
    for (const Case& k : cases) {
        const std::string got = check(k.parts, *k.order);
        // The empty string is found in any text, so a search would pass for an accepted row
        // whatever the result; those rows compare for equality instead.
        if (k.message.empty())
            EXPECT_EQ(got, "") << k.what;
        else
            EXPECT_NE(got.find(k.message), std::string::npos) << k.what << ": " << got;
    }
}

// A --shard run's VCF output must say by its name how it is written.
TEST(VcfPartOrderTest, ShardPartNames) {
    // Letter case does not matter, and a bare .gz passes too, although the refusal text below
    // speaks only of .vcf.gz and .vcf.
    for (const char* ok : {"p1.vcf.gz", "p1.vcf", "P1.VCF.GZ", "dir/p1.g.vcf.gz", "p1.gz"}) {
        EXPECT_NO_THROW(checkShardPartName("Caller", ok)) << ok;
    }
    // "vcf" has no dot and ".gz" has no name before it, so neither counts as a named file with an
    // extension; p1.vcf.bgz shows that .vcf in the middle of a name is not enough.
    for (const char* bad : {"Kestrane_p1", "p1.txt", "p1.vcf.bgz", "vcf", ".gz"}) {
        try {
            checkShardPartName("Caller", bad);
            // Non-fatal, so the remaining names are still tried after one is wrongly accepted.
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Caller: --shard output ") + bad +
                                                 " has no .vcf.gz or .vcf extension"),
                      std::string::npos)
                << e.what();
        }
    }
    // The suggestion keeps the stem of a VCF name that ends otherwise.
    for (const auto& [bad, stem] : std::vector<std::pair<std::string, std::string>>{
             {"part1.vcf.bgz", "part1"}, {"dir.vcf.x/p1.VCF.bgz", "dir.vcf.x/p1"}, {"p1.txt", "p1.txt"},
             {"dir.vcf.d/p1", "dir.vcf.d/p1"}, {".vcf.bgz", ".vcf.bgz"}}) {
        // The stem is cut at a .vcf followed by another extension, in either letter case and only
        // in the last path component: dir.vcf.x/p1.VCF.bgz gives dir.vcf.x/p1. p1.txt is kept
        // whole and becomes p1.txt.vcf.gz, and so is .vcf.bgz, where the cut would leave an empty
        // name.
        try {
            checkShardPartName("Caller", bad);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("; name it " + stem + ".vcf.gz (or " + stem + ".vcf)"),
                      std::string::npos)
                << e.what();
        }
    }
}

// A merge names what its parts' own shards or intervals meant to cover but no
// part covers; a subset sharded on purpose, or parts of whole runs, say nothing.
TEST(VcfPartOrderTest, UncoveredStretchesWarned) {
    testutil::TempDir tmp("qv_partcover");
    // Ends before the #CHROM line, so that command line headers can be put between the contigs and
    // the columns.
    const std::string h3 = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n"
                           "##contig=<ID=chr3,length=500>\n";
    // Writes a part whose header carries the command line that made it. The shards and intervals a
    // run was given stand only in that text, so args is what the cases vary.
    auto part = [&](const char* name, const std::string& args, const std::string& body) {
        return tmp.write(name, h3 + "##QuorvaneCommandLine.Caller=<ID=Caller,CommandLine=\"driver -r ref.fa " + args +
                                   " --algo Caller " + name + "\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                   body);
    };
    const std::vector<Contig> genome = {{"chr1", 0, 1000}, {"chr2", 0, 1000}, {"chr3", 0, 500}};
    const std::string p1 = part("p1.vcf", "--shard chr1", rec("chr1", 10));
    const std::string p2 = part("p2.vcf", "--shard chr2", rec("chr2", 10));
    const std::string p3 = part("p3.vcf", "--shard chr3", rec("chr3", 10));
    const std::string p1a = part("p1a.vcf", "--shard chr1:1-400", rec("chr1", 10));
    // Together with p1a this covers chr1:1-400 and chr1:601-1000, which leaves 401-600. The equals
    // sign, the thousands comma and the repeated --shard are spellings that have to be understood
    // as well.
    const std::string p1b = part("p1b.vcf", "--shard=chr1:601-1,000 --shard chr2", rec("chr1", 700));
    // The run's intervals are chr1:1-100 and chr3:1-50. The shard on chr1 takes the first and the
    // one on chr2 meets neither, so chr3:1-50 is left over and is what the warning names.
    const std::string i1 = part("i1.vcf", "--interval chr1:1-100,chr3:1-50 --shard chr1", rec("chr1", 10));
    const std::string i2 = part("i2.vcf", "--interval chr1:1-100,chr3:1-50 --shard chr2", "");
    // An interval file's path is no contig: the parts' shards tell.
    const std::string f1 = part("f1.vcf", "--interval genome.bed --shard chr1", rec("chr1", 10));
    const std::string f3 = part("f3.vcf", "--interval genome.bed --shard chr3", rec("chr3", 10));
    // The command line of the run that wrote an input VCF tells of that run.
    const std::string upstream = "##QuorvaneCommandLine.Other=<ID=Other,CommandLine=\"driver --interval chr1:1-100,"
                                 "chr3 --algo Other x.vcf\">\n";
    // If the upstream line counted, its interval chr1:1-100 would be uncovered in {u2, p3}. Only
    // the Caller line is to be used, and its shard chr2 joins chr3 without a gap.
    const std::string u2 = tmp.write("u2.vcf", h3 + upstream +
                                                   "##QuorvaneCommandLine.Caller=<ID=Caller,CommandLine=\"driver "
                                                   "--shard chr2 --algo Caller u2.vcf\">\n#CHROM\tPOS\tID\tREF\tALT\t"
                                                   "QUAL\tFILTER\tINFO\n" + rec("chr2", 10));
    // Carries no command line, so nothing tells which regions it was meant to cover, and pairing
    // it with p1 must give no warning.
    const std::string whole = tmp.write("whole.vcf", h3 + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                                       rec("chr2", 5));
    // For parts that name shards alone, a gap is reported only between covered regions: {p1, p2}
    // stops before chr3 and {u2, p3} starts after chr1, and both stay silent.
    const struct {
        const char* what;
        std::vector<std::string> parts;
        const char* warned;  // null: no warning
    } cases[] = {
        {"every contig", {p1, p2, p3}, nullptr},
        {"a subset on purpose", {p1, p2}, nullptr},
        {"a contig between parts", {p1, p3}, "no partial file covers chr2, which the parts' own shards show"},
        {"a stretch inside a contig", {p1a, p1b}, "no partial file covers chr1:401-600, which the parts' own shards"},
        {"an interval no part covers", {i1, i2}, "no partial file covers chr3:1-50, which the parts' own intervals"},
        {"a part of a whole run", {p1, whole}, nullptr},
        {"a contig between parts over an interval file", {f1, f3},
         "no partial file covers chr2, which the parts' own shards show"},
        {"an input's run", {u2, p3}, nullptr},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Acceptance is expected for every row, because a gap is a warning on stderr and not a
        // refusal. A failing EXPECT_EQ does not leave the loop body, so the capture is still ended
        // before the next one begins.
        EXPECT_EQ("", check(c.parts, genome)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // A row without a warning requires stderr to be completely empty, so an unrelated message
        // would fail it too.
        if (c.warned)
            EXPECT_NE(err.find(std::string("Warning: Caller: ") + c.warned), std::string::npos) << c.what << ": " << err;
        else
            EXPECT_EQ(err, "") << c.what;
    }
}

// Sorted record files merged into one: each must be a whole sorted VCF of the
// run of the first part; overlapping parts are what such a merge is for.
TEST(VcfPartOrderTest, SortedPartsOfOneRun) {
    testutil::TempDir tmp("qv_sortedparts");
    const std::string a = tmp.write("a.vcf", kHeader + rec("chr1", 10) + rec("chr2", 5));
    // Starts at chr1:5, before a, and ends at chr1:900, inside a's range. checkVcfPartOrder
    // refuses parts that lie like this, while the check tested here has to accept them.
    const std::string b = tmp.write("b.vcf", kHeader + rec("chr1", 5) + rec("chr1", 900));
    const std::string empty = tmp.write("empty.vcf", kHeader);
    const std::string longLine =
        tmp.write("long.vcf", kHeader + "chr2\t60\t.\tA\tC\t50\tPASS\tX=" + std::string(200000, 'y') + "\n");
    // Has no bytes, unlike the header-only file above, which is accepted.
    const std::string zero = tmp.write("zero.vcf", "");
    const std::string bare = tmp.write("bare.vcf", rec("chr1", 5));
    const std::string noColumns = tmp.write(
        "nocol.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n" +
                         rec("chr1", 5));
    const std::string badColumns =
        tmp.write("badcol.vcf", kHeader.substr(0, kHeader.rfind('#')) + "#CHROM\tPOS\tID\n" + rec("chr1", 5));
    const std::string unknown = tmp.write("unknown.vcf", kHeader + rec("chr1", 5) + rec("chrX", 5));
    std::string longer = kHeader;
    // The replaced text is exactly 16 characters long, and only its last digit changes.
    longer.replace(longer.find("chr2,length=1000"), 16, "chr2,length=1001");
    const std::string length = tmp.write("length.vcf", longer + rec("chr1", 5));
    // The line end of the column line is taken off so that FORMAT and two samples can be appended
    // to it.
    const std::string samples = tmp.write(
        "samples.vcf", kHeader.substr(0, kHeader.size() - 1) + "\tFORMAT\tT\tN\n" + rec("chr1", 5));
    const std::string unsorted = tmp.write("unsorted.vcf", kHeader + rec("chr2", 5) + rec("chr1", 7));
    std::string cut = kHeader + rec("chr1", 5);
    // The record is otherwise whole, so the missing newline alone has to mark the file as cut
    // short.
    cut.pop_back();
    const std::string cutLine = tmp.write("cut.vcf", cut);
    const std::string late = tmp.write("late.vcf", kHeader + rec("chr1", 5) + "##x=1\n");
    const std::string alias = tmp.file("alias.vcf");
    // Linked to b, the second part, so the search for repeats must look at the earlier parts and
    // not just at the first.
    ASSERT_EQ(link(b.c_str(), alias.c_str()), 0);

    const std::vector<Contig> genome = {{"chr1", 0, 1000}, {"chr2", 0, 1000}};
    const std::string cannot = "Caller: cannot merge partial file ";
    const struct {
        const char* what;
        std::vector<std::string> parts;
        std::string message;  // "" = accepted
    } cases[] = {
        {"overlapping sorted parts", {a, b, empty}, ""},
        {"a long record", {a, longLine}, ""},
        {"empty file", {a, zero}, cannot + zero + ": it is empty (no VCF header)"},
        {"records only", {a, bare}, cannot + bare + ": it has no VCF header (line 1 is not a ##fileformat=VCF line)"},
        {"no column line", {a, noColumns}, cannot + noColumns + ": it has no VCF header (line 4 is a record before"},
        {"a short column line", {a, badColumns}, cannot + badColumns + ": line 4 is not the #CHROM line"},
        {"unknown contig", {a, unknown}, cannot + unknown + ": line 6 is on contig chrX, which the header of " + a +
                                             " does not define"},
        {"other length", {a, length}, cannot + length + ": its contig chr2 has length 1001, not length 1000 as in " +
                                          a + ": a part of another run"},
        {"other samples", {a, samples}, cannot + samples + ": it has samples T,N where " + a +
                                            " has no sample columns: a part of another run"},
        {"unsorted", {a, unsorted}, cannot + unsorted + ": it is not sorted: line 6 at chr1:7 follows chr2:5"},
        {"cut line", {a, cutLine}, cannot + cutLine + ": line 5 is cut short (no line end)"},
        {"header after records", {a, late}, cannot + late + ": line 6 is a header line after the #CHROM line"},
        {"a part twice", {a, b, alias}, "Caller: partial file " + alias + " is given twice (also as " + b + ")"},
    };
    for (const auto& c : cases) {
        std::string got;
        // got stays empty when nothing is thrown, which is how an accepted row is told from a
        // refused one.
        try {
            checkSortedVcfParts("Caller", c.parts, genome);
        } catch (const InvalidArgument& e) {
            got = e.what();
        }
        if (c.message.empty())
            EXPECT_EQ(got, "") << c.what;
        else
            EXPECT_NE(got.find(c.message), std::string::npos) << c.what << ": " << got;
    }
}
