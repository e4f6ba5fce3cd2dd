// FASTA reference: fetches compared with samtools faidx, index discovery and
// index validation, head checks and the genome-build guess.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "../../support/TestUtil.h"

namespace {

using testutil::TempDir;

using testutil::readFile;
using testutil::writeFile;

// A FASTA file with the index samtools writes for it.
void writeIndexed(const std::string& path, const std::string& text) {
    writeFile(path, text);
    // A failed ASSERT leaves only this helper, not the test that called it. The samtools program
    // must be on the PATH.
    ASSERT_EQ(0, std::system(("samtools faidx '" + path + "'").c_str()));
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// samtools faidx as the oracle: the bases of region (1-based, inclusive).
std::string samtoolsFetch(const std::string& fasta, const std::string& region) {
    // The quotes keep the shell from splitting the path or region. Messages on stderr are dropped,
    // since some regions deliberately run past the contig end.
    std::string cmd = "samtools faidx '" + fasta + "' '" + region + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out, line;
    char buf[4096];
    // The first line is the ">" header that faidx prints before the bases. The rest are joined
    // with their line ends stripped, CR included, so the result does not depend on the output line
    // width.
    bool header = true;
    while (fgets(buf, sizeof buf, p)) {
        line = buf;
        if (header) {
            header = false;
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        out += line;
    }
    pclose(p);
    return out;
}

// Three contigs of different line widths, soft-masked bases and N runs.
std::string makeFasta(std::mt19937& rng, const char* eol) {
    const char* alphabet = "ACGTacgtNn";
    struct C {
        const char* name;
        // No length is a multiple of its width, so each contig ends in a short line: 1000 % 60
        // leaves 40 bases, 77 % 10 leaves 7 and 333 % 70 leaves 53.
        int len;
        int width;
    } contigs[] = {{"chr1", 1000, 60}, {"chr2", 77, 10}, {"chrM", 333, 70}};
    std::string text;
    for (const C& c : contigs) {
        text += std::string(">") + c.name + " some description" + eol;
        for (int i = 0; i < c.len; ++i) {
            text += alphabet[rng() % 10];
            // One condition covers full lines and the last base, so a contig whose length were a
            // multiple of its width would still get a single line end and no blank line.
            if ((i + 1) % c.width == 0 || i + 1 == c.len) text += eol;
        }
    }
    return text;
}

TEST(FAHandleTest, FetchMatchesSamtoolsOnLfAndCrlfFiles) {
    for (const char* eol : {"\n", "\r\n"}) {
        TempDir dir;
        // The generator is seeded again in each pass, so the LF and the CRLF file hold the same
        // bases and differ only in their line ends.
        std::mt19937 rng(7);
        std::string fa = dir.file("ref.fa");
        writeFile(fa, makeFasta(rng, eol));
        ASSERT_EQ(0, std::system(("samtools faidx '" + fa + "'").c_str()));
        FAHandle ref(fa.c_str());
        std::map<std::string, uint32_t> lens = {{"chr1", 1000}, {"chr2", 77}, {"chrM", 333}};
        std::vector<char> buf(2000);
        struct Range {
            std::string contig;
            // 0-based and half-open, as fetch takes them.
            uint32_t s, e;
        };
        // Line ends (chr2 has 10 bases a line, chr1 60, chrM 70), whole
        // contigs and ends past the contig end, then random ranges.
        std::vector<Range> ranges = {{"chr2", 9, 11},    {"chr2", 10, 20},  {"chr2", 0, 77},   {"chr2", 70, 500},
                                     {"chr2", 76, 77},   {"chr1", 59, 61},  {"chr1", 0, 1000}, {"chr1", 119, 121},
                                     {"chr1", 999, 1005}, {"chrM", 69, 141}, {"chrM", 280, 333}};
        for (int k = 0; k < 60; ++k) {
            auto it = lens.begin();
            std::advance(it, rng() % 3);
            // s stays below the contig length and e lies between s + 1 and the length, so random
            // ranges are never empty and never overrun. For chr2 with s = 70, e falls in 71 to 77.
            uint32_t s = rng() % it->second, e = s + 1 + rng() % (it->second - s);
            ranges.push_back({it->first, s, e});
        }
        for (const Range& r : ranges) {
            // fetch clips the end to the contig, so chr2 70-500 must return 77 - 70 = 7 bases.
            uint32_t stop = std::min(r.e, lens[r.contig]);
            int n = ref.fetch(r.contig.c_str(), r.s, r.e, buf.data());
            ASSERT_EQ(int(stop - r.s), n);
            // A half-open 0-based range becomes 1-based inclusive by adding one to the start only:
            // 9-11 is asked for as 10-11.
            std::string oracle = samtoolsFetch(fa, r.contig + ":" + std::to_string(r.s + 1) + "-" + std::to_string(r.e));
            // fetch returns upper case while samtools keeps the soft-masked letters, so the oracle
            // is folded before comparing.
            for (char& c : oracle) c = char(toupper((unsigned char)c));
            EXPECT_EQ(oracle, std::string(buf.data(), n)) << r.contig << ":" << r.s << "-" << r.e << " eol " << (eol[1] ? "crlf" : "lf");
        }
        // Adjacent windows read in sequence give the same bases as one fetch.
        std::string whole(1000, 0), pieces;
        ASSERT_EQ(1000, ref.fetch("chr1", 0, 1000, &whole[0]));
        // 1000 is not a multiple of 37: the 28th window starts at 999 and is clipped to a single
        // base, so the sequence also ends with a short read.
        for (uint32_t s = 0; s < 1000; s += 37) {
            int n = ref.fetch("chr1", s, s + 37, buf.data());
            ASSERT_GT(n, 0);
            pieces.append(buf.data(), n);
        }
        EXPECT_EQ(whole, pieces);
    }
}

TEST(FAHandleTest, FetchRangeEdges) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    // Eight bases on two lines, with a short second line. The lower-case part must come back in
    // upper case, and a fetch of 0-8 has to step over the line end after base 5.
    writeIndexed(fa, ">c\nacgtn\nACG\n");
    FAHandle ref(fa.c_str());
    char out[16];
    EXPECT_EQ(8, ref.fetch("c", 0, 8, out));
    EXPECT_EQ("ACGTNACG", std::string(out, 8));
    EXPECT_EQ(3, ref.fetch("c", 5, 100, out));  // end past the contig end
    EXPECT_EQ("ACG", std::string(out, 3));
    // A range that holds no bases returns 0, while an unknown contig returns -1, so callers can
    // tell the two apart.
    EXPECT_EQ(0, ref.fetch("c", 8, 10, out));  // start at the end
    EXPECT_EQ(0, ref.fetch("c", 4, 4, out));   // empty range
    EXPECT_EQ(-1, ref.fetch("nope", 0, 1, out));
    EXPECT_EQ(8, ref.contigLength("c"));
    EXPECT_EQ(-1, ref.contigLength("nope"));
}

TEST(FAHandleTest, TruncatedFileIsReported) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    std::string text = ">c\n";
    // Line i repeats one base 60 times. The file is 3 + 2000 * 61 = 122003 bytes long and holds
    // 120000 bases.
    for (int i = 0; i < 2000; ++i) text += std::string(60, "ACGT"[i % 4]) + "\n";
    writeIndexed(fa, text);
    FAHandle ref(fa.c_str());
    char out[100];
    // A fetch on the whole file succeeds first, so the later -1 comes from the truncation and not
    // from a bad index.
    ASSERT_EQ(10, ref.fetch("c", 0, 10, out));
    // The file shrinks under the open handle.
    ASSERT_EQ(0, truncate(fa.c_str(), 50000));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, ref.fetch("c", 100000, 100100, out));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Truncated contig c in FASTA file"));
}

// An index made for another file, or edited, points offsets and line widths
// where they do not fit: the reference is refused at open when a contig ends
// past the file, and at the first fetch of a contig whose lines do not fit.
TEST(FAHandleTest, IndexThatDoesNotMatchTheFileIsRefused) {
    // The header ">a desc" and its line end take 8 bytes, so a starts at 8. Its lines take 11 + 11
    // + 4 bytes and ">b" with its line end 3 more, so b starts at 37. In the same way c starts at
    // 54, and the file ends at 57.
    const std::string text = ">a desc\nACGTACGTAC\nGGCCAATTGG\nTTA\n>b\nCCCCGGGGAA\nTT\n>c\nAC\n";
    // samtools faidx writes: a 23 8 10 11 / b 12 37 10 11 / c 2 54 2 3
    struct Case {
        const char* name;
        const char* fai;
        const char* contig;   // fetched; null: refused at open
        const char* message;  // in the error
    } cases[] = {
        {"good index", "a\t23\t8\t10\t11\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "b", nullptr},
        {"offset one late", "a\t23\t9\t10\t11\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "a",
         "contig a has no line end before its first base"},
        {"offset one early", "a\t23\t8\t10\t11\nb\t12\t36\t10\t11\nc\t2\t54\t2\t3\n", "b",
         "contig b has no line end before its first base"},
        {"line width one short", "a\t23\t8\t9\t10\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "a",
         "contig a has no line end where the line width puts one"},
        {"line width one long", "a\t23\t8\t11\t12\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "a",
         "contig a has a line end or header inside its first line of bases"},
        {"length one short", "a\t22\t8\t10\t11\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "a",
         "contig a has more bases after its last position"},
        {"length one long", "a\t24\t8\t10\t11\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", "a",
         "contig a has no base at its last position"},
        {"one-line contig one long", "a\t23\t8\t10\t11\nb\t12\t37\t10\t11\nc\t3\t54\t3\t4\n", "c",
         "contig c has a line end or header inside its first line of bases"},
        {"last contig past the end", "a\t23\t8\t10\t11\nb\t12\t37\t10\t11\nc\t2\t60\t2\t3\n", nullptr,
         "contig c ends past the end of the file"},
    };
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    writeIndexed(fa, text);
    // Pins the index that samtools writes, which the table above treats as the good one. Without
    // this, a failing case could not be put down to its edited numbers.
    ASSERT_EQ("a\t23\t8\t10\t11\nb\t12\t37\t10\t11\nc\t2\t54\t2\t3\n", readFile(fa + ".fai"));
    // Most damage shows as a line end in the wrong place. With offset 9 for a, the byte before it
    // is a base; with length 24, the last position falls on the line end after TTA. Offset 60 for
    // c needs no look at the bases, since 60 is already past byte 57, so the open itself fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(fa + ".fai", c.fai);
        const std::string prefix = "FASTA index " + fa + ".fai does not match " + fa + ": ";
        if (!c.contig) {
            try {
                FAHandle ref(fa.c_str());
                ADD_FAILURE() << "opened";
            } catch (const InvalidArgument& e) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find(prefix + c.message)) << e.what();
            }
            continue;
        }
        // A misplaced line end does not stop the open, so the handle is built outside a try block
        // and the error is expected from fetch.
        FAHandle ref(fa.c_str());
        char out[64];
        testing::internal::CaptureStderr();
        int n = ref.fetch(c.contig, 0, 5, out);
        // The second fetch must fail like the first: a contig found bad stays refused.
        int again = ref.fetch(c.contig, 0, 5, out);
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.message) {
            EXPECT_EQ(5, n);
            EXPECT_EQ("CCCCG", std::string(out, 5));
            EXPECT_EQ("", err);
            // every contig of the good index passes
            EXPECT_EQ(2, ref.fetch("c", 0, 5, out));
            // Bases 18 to 22 are the last two of the second line and the three of the last line,
            // so this fetch crosses a line end and stops exactly at the contig end.
            EXPECT_EQ(5, ref.fetch("a", 18, 23, out));
            EXPECT_EQ("GGTTA", std::string(out, 5));
            continue;
        }
        EXPECT_EQ(-1, n);
        EXPECT_EQ(-1, again);
        // reported once, however often the contig is fetched
        EXPECT_EQ(prefix + c.message + "\n", err.substr(err.find("FASTA index")));
        // The first and the last occurrence are at the same place, so two fetches printed one
        // message.
        EXPECT_EQ(err.find("FASTA index"), err.rfind("FASTA index"));
    }
}

TEST(FAHandleTest, IndexCheckHoldsForCrlfFilesAndCopies) {
    TempDir dir;
    std::string fa = dir.file("crlf.fa");
    // CRLF adds two bytes to each line: the lines of x hold 5 bases in 7 bytes. The index check
    // must accept two terminator bytes as well as one.
    writeIndexed(fa, ">x\r\nACGTA\r\nCCGG\r\n>y\r\nTT\r\n");
    FAHandle ref(fa.c_str());
    // Copied before any fetch, so the first check of x is made through the copy. The original then
    // fetches the same contig, and neither may print anything.
    FAHandle copy(ref);
    char out[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(9, copy.fetch("x", 0, 9, out));
    EXPECT_EQ("ACGTACCGG", std::string(out, 9));
    EXPECT_EQ(2, ref.fetch("y", 0, 9, out));
    EXPECT_EQ(9, ref.fetch("x", 0, 9, out));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(FAHandleTest, MissingIndexIsRefusedAndNotCreated) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    // Plain writeFile, because writeIndexed would create the very index that has to be missing.
    writeFile(fa, ">c\nACGT\n");
    std::string what;
    try {
        FAHandle ref(fa.c_str());
    } catch (const InvalidArgument& e) {
        what = e.what();
    }
    // what stays empty if the constructor does not throw, so this check also catches an open that
    // wrongly succeeds.
    EXPECT_NE(std::string::npos, what.find("Failed to find FASTA index file for " + fa)) << what;
    // Both names under which an index is looked for must still be absent after the failed open.
    EXPECT_FALSE(exists(fa + ".fai"));
    EXPECT_FALSE(exists(dir.file("ref.fai")));
}

// Index lines whose numbers are not plain decimals or whose line geometry
// cannot address the bases are refused before any fetch could divide by zero
// or read line terminators as bases.
TEST(FAHandleTest, MalformedIndexLinesAreRefused) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    // c has its bases at byte 3. The header of e ends the file at byte 11, so e is an empty contig
    // whose offset equals the file size.
    writeFile(fa, ">c\nACGT\n>e\n");
    struct Case {
        const char* fai;
        const char* printed;  // empty: the index loads
    } cases[] = {
        {"c\t4\t3\t0\t0\n", "FASTA: Malformed index entry at line 1"},           // zero line width
        {"c\t4\t3\t4\t3\n", "FASTA: Malformed index entry at line 1"},           // line bytes < line bases
        {"e\t0\t11\t0\t0\nc\t4\t3\t4\t0\n", "FASTA: Malformed index entry at line 2"},
        {"c\t-4\t3\t4\t5\n", "FASTA: Malformed index entry at line 1"},          // sign
        {"c\t4294967296\t3\t4\t5\n", "FASTA: Malformed index entry at line 1"},  // past 32 bits
        {"c\t4\tx\t4\t5\n", "FASTA: Malformed index entry at line 1"},
        {"c 4 3 4 5\n", "FASTA: Malformed index entry at line 1"},                  // no tab
        {"c\t4\t3\t4\t5\ne\t0\t11\t0\t0\n", ""},  // an empty contig has no line geometry
    };
    for (const Case& c : cases) {
        writeFile(fa + ".fai", c.fai);
        testing::internal::CaptureStderr();
        std::string what;
        try {
            FAHandle ref(fa.c_str());
            char out[4];
            EXPECT_EQ(4, ref.fetch("c", 0, 4, out));
            // The empty contig is known and has no bases, so the result is 0 and not the -1 of an
            // unknown name.
            EXPECT_EQ(0, ref.fetch("e", 0, 4, out));
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (!*c.printed) {
            EXPECT_EQ("", what) << c.fai;
            continue;
        }
        // The error comes in two parts: the exception names the index file, and the line number is
        // printed on stderr.
        EXPECT_NE(std::string::npos, what.find("Invalid input file " + fa + ".fai")) << c.fai << what;
        EXPECT_NE(std::string::npos, err.find(c.printed)) << c.fai << err;
    }
}

TEST(FAHandleTest, IndexInKaryotypeOrderKeepsContigOrder) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    // Sorted as text, chr10 would come before chr2. The order of the file must win, although the
    // name lookup is a sorted std::map.
    writeIndexed(fa, ">chr1\nA\n>chr2\nC\n>chr10\nG\n");
    FAHandle ref(fa.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    ref.getContigs(contigs, index);
    ASSERT_EQ(3u, contigs.size());
    EXPECT_STREQ("chr1", contigs[0].name);
    EXPECT_STREQ("chr2", contigs[1].name);
    EXPECT_STREQ("chr10", contigs[2].name);
    // The map gives the position in the contigs vector, here the third entry, and not the rank of
    // the name among the sorted keys.
    EXPECT_EQ(2, index["chr10"]);
    ref.getContigs(contigs, index);  // the same map again appends nothing
    EXPECT_EQ(3u, contigs.size());
    // Writing the index back keeps the contig order.
    std::string saved = dir.file("saved.fai");
    ASSERT_EQ(0, ref.getIndex().save(saved.c_str()));
    // Compared byte for byte with what samtools wrote, so both the order and the number format
    // must survive loading and saving.
    EXPECT_EQ(readFile(fa + ".fai"), readFile(saved));
}

TEST(FAHandleTest, IndexCandidates) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    writeFile(fa, ">c\nACGT\n");
    // With only ref.fai present, the open must use it and must not create ref.fa.fai beside it.
    writeFile(dir.file("ref.fai"), "c\t4\t3\t4\t5\n");
    {
        FAHandle ref(fa.c_str());  // candidate 2: ref.fai
        EXPECT_FALSE(exists(fa + ".fai"));
        EXPECT_EQ(4, ref.contigLength("c"));
    }
    // The length is 2 where the other index says 4, so contigLength shows which file was read. No
    // bases are fetched here, since this length does not fit the FASTA.
    writeFile(fa + ".fai", "c\t2\t3\t4\t5\n");
    FAHandle ref(fa.c_str());  // candidate 1 wins
    EXPECT_EQ(2, ref.contigLength("c"));
}

TEST(FAHandleTest, OpenFailures) {
    TempDir dir;
    struct Case {
        std::string fileText;  // empty: not written
        std::string name;
        std::string faiText;  // written as name.fai when not empty
        std::string error;    // in the exception
        std::string printed;  // on stderr
    } cases[] = {
        {"", "missing.fa", "", "Failed to open FASTA file", ""},
        {" ", "x.fai", "", "", "FASTA: Invalid header at line 1 in"},
        {"\n\n;comment\nACGT\n>c\nA\n", "h.fa", "", "Invalid input file", "FASTA: Invalid header at line 4 in"},
        {"\r>c\n", "cr.fa", "", "Invalid input file", "FASTA: Invalid header at line 1"},
        {"\n;" + std::string(20000, 'x') + "\n>c\nA\n", "long.fa", "", "Invalid input file",
         "FASTA: Comment too long at line 2 in"},
        {";unended", "unended.fa", "", "Invalid input file", "FASTA: Comment too long at line 1 in"},
        {">c\nA\n", "m.fa", "c\t1\t3\n", "Invalid input file", "FASTA: Malformed index entry at line 1"},
        {">c\nA\n", "d.fa", "c\t1\t3\t1\t2\nd\t1\t9\t1\t2\nc\t1\t6\t1\t2\n", "Invalid input file",
         "FASTA: Duplicate index entry at line 3\nFASTA: index file " + dir.file("d.fa") +
             ".fai line 3: a second index entry for contig c (the first is at line 1)"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (!c.fileText.empty()) writeFile(path, c.fileText);
        // The index goes beside the FASTA as name.fai, the first place searched. Cases without
        // index text must fail on the FASTA alone or because it is missing.
        if (!c.faiText.empty()) writeFile(path + ".fai", c.faiText);
        testing::internal::CaptureStderr();
        std::string what;
        try {
            FAHandle ref(path.c_str());
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        // Every case has to throw InvalidArgument. An open that succeeds leaves what empty and
        // fails here, and any other exception type escapes the catch and fails the test.
        EXPECT_FALSE(what.empty()) << c.name;
        EXPECT_NE(std::string::npos, what.find(c.error)) << c.name << ": " << what;
        if (!c.printed.empty()) {
            EXPECT_NE(std::string::npos, err.find(c.printed)) << c.name << ": " << err;
        }
    }
    // An empty file named x.fai without x.fai.fai beside it.
    std::string empty = dir.file("e.fai");
    // The file exists, so this is not the missing-file error. The message tells the caller that
    // the path given is an index and not a FASTA.
    writeFile(empty, "");
    try {
        FAHandle ref(empty.c_str());
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is an index file"));
    }
}

TEST(FAHandleTest, GenomeBuildGuess) {
    TempDir dir;
    // The first case is decided by the header line, the second by the file name because ">1" says
    // nothing, and genome.fa offers neither. hg19.fa sets the two against each other, and the
    // header wins.
    struct Case {
        std::string name, text, build;
    } cases[] = {
        {"a.fa", ";note\n>chr1 AS:GRCh38\nA\n", "hg38"},
        {"human_g1k_v37.fasta", ">1\nA\n", "b37"},
        {"genome.fa", ">chr1\nA\n", "unknown"},
        {"hg19.fa", ">chr1 hs38d1\nA\n", "hg38"},  // the header line decides first
        {"b37.fa", ";" + std::string(5000, 'c') + "\n\r\n>chrX GRCh37\nA\n", "b37"},  // long comment within limits
    };
    for (const Case& c : cases) {
        // Only the head and the name matter here; samtools refuses comments.
        writeFile(dir.file(c.name), c.text);
        // A contig of length 0 needs no line geometry, so this index loads beside any of the texts
        // although none of them has a contig x. No bases are fetched from it.
        writeFile(dir.file(c.name) + ".fai", "x\t0\t0\t0\t0\n");
        FAHandle ref(dir.file(c.name).c_str());
        EXPECT_EQ(c.build, ref.getBuild()) << c.name;
    }
    // The guess also works on bare text without a file. The second call shows that letter case is
    // ignored and that the answer is in lower case.
    EXPECT_STREQ("b36", FAHandle::guessGenomeBuild("NCBI36 b36"));
    EXPECT_STREQ("hg18", FAHandle::guessGenomeBuild("HG18"));
}

TEST(FAHandleTest, CopiesShareTheIndexAndReadIndependently) {
    TempDir dir;
    std::string fa = dir.file("ref.fa");
    writeIndexed(fa, ">a\nAAAACCCC\n>b\nGGGGTTTT\n");
    FAHandle ref(fa.c_str());
    FAHandle copy(ref);
    // The same address means the copy uses the loaded index itself and not a second one parsed
    // from the file.
    EXPECT_EQ(&ref.getIndex(), &copy.getIndex());
    char x[4], y[4];
    // The reads alternate between the handles and contigs. If the two shared a file position or
    // buffer, the read of b through copy could change what ref returns next. x is filled twice, so
    // its final TTTT comes from the third fetch.
    ASSERT_EQ(4, ref.fetch("a", 4, 8, x));
    ASSERT_EQ(4, copy.fetch("b", 0, 4, y));
    ASSERT_EQ(4, ref.fetch("b", 4, 8, x));
    EXPECT_EQ("TTTT", std::string(x, 4));
    EXPECT_EQ("GGGG", std::string(y, 4));
}

}  // namespace
