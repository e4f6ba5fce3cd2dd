// The merge of structural-variant calls into the small-variant VCF: the
// masking intervals of the record kinds, the interleaving and masking rules
// on a hand-made pair of files, and the refusals that come before anything
// is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "algo/onco/novo/ParduneOutputMerge.h"
#include "base/Exception.h"
#include "../../../support/TestUtil.h"

namespace {

// Builds small VCF texts as strings, lets mergeSvOutput join a small-variant file with a
// structural-variant file on disk, and compares the resulting records, header lines or error text.
// The same string builders supply the input and the expected output, so records are matched byte
// for byte. Files holds the temporary directory and contig order for one merge; its merge() writes
// the inputs and returns filled parameters, and no merging happens until mergeSvOutput receives
// them. The interval arithmetic is checked separately, on single parsed lines.
const char kContigLines[] = "##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n";
// The sample order T, N matters: one refusal case swaps the two in the SV header and expects an
// error.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";

std::string smallVariant(const char* contig, int pos, const char* ref = "A", const char* alt = "C") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt +
           "\t.\tPASS\tTLOD=9.00\tGT\t0/1\t0/0\n";
}

// REF is a single N, so an extent longer than one base has to come from END, CIPOS or CIEND in
// info.
std::string sv(const char* contig, int pos, const char* filter, const std::string& info, const char* alt = "<DEL>") {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tN\t" + alt + "\t100\t" + filter + "\t" + info +
           "\tGT\t./.\t./.\n";
}

std::string preHeader(const char* format = "VCFv4.2") {
    return std::string("##fileformat=") + format + "\n" + kContigLines +
           "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD\">\n" + kColumns;
}

// columns must bring its own line break, because the tests append records directly after it.
std::string svHeader(const char* columns = kColumns) {
    return std::string("##fileformat=VCFv4.1\n") + kContigLines +
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
           "##ALT=<ID=DEL,Description=\"Deletion\">\n" + columns;
}

struct Files {
    testutil::TempDir dir{"pardune_merge"};
    std::vector<Contig> contigs;
    Files() {
        Contig c;
        c.name = "chr1";
        c.length = 20000;
        contigs.push_back(c);
        c.name = "chr2";
        c.length = 15000;
        contigs.push_back(c);
    }
    // Writes both inputs but only names the output, so out.vcf appears only when mergeSvOutput
    // creates it; the refusal test depends on that.
    SvOutputMerge merge(const std::string& pre, const std::string& svs, int32_t maskExt) {
        SvOutputMerge m;
        m.algo = "Pardune";
        m.preOutput = dir.write("pre.vcf", pre);
        m.svVcf = dir.write("sv.vcf", svs);
        m.output = dir.file("out.vcf");
        m.maskExt = maskExt;
        m.contigs = contigs;
        return m;
    }
};

// Drops header lines and leaves the line break on each record, so the results compare directly
// with the strings from smallVariant and sv.
std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at + 1);
        if (line[0] != '#') out.push_back(line);
        at = nl + 1;
    }
    return out;
}

// Parses a copy without its line break, since parse takes a writable buffer; the copy outlives ev
// in case the event points into it. The results come back through references because ASSERT macros
// need a function returning void.
void maskOf(const std::string& line, int32_t ext, uint32_t& start, uint32_t& end) {
    std::string copy = line.substr(0, line.size() - 1);
    VCFCache::Event ev;
    ASSERT_EQ(ev.parse(&copy[0]), 0);
    ASSERT_TRUE(svMaskInterval(ev, ext, start, end));
}

TEST(ParduneOutputMerge, MaskIntervals) {
    const struct {
        std::string line;
        int32_t ext;
        // Zero-based and half-open: POS 5001 with END=5100 is [5000, 5100), and an extension of
        // 1000 widens it to [4000, 6100). For the imprecise record at POS 1000 the start is 999 -
        // 100 = 899; taking off another 1000 must stop at 0, not wrap around in the unsigned type.
        uint32_t start, end;
    } cases[] = {
        {sv("chr1", 5001, "PASS", "END=5100"), 1000, 4000, 6100},
        {sv("chr1", 1000, "PASS", "CIPOS=-100,100;IMPRECISE;END=2000;CIEND=-50,50"), 1000, 0, 3050},
        {sv("chr1", 1000, "PASS", "CIPOS=-100,100;IMPRECISE;END=2000;CIEND=-50,50"), 0, 899, 2050},
        // Confidence intervals count only on imprecise records.
        {sv("chr1", 1000, "PASS", "CIPOS=-100,100;END=2000;CIEND=-50,50"), 0, 999, 2000},
        {sv("chr1", 50, "PASS", "IMPRECISE;CIPOS=-500,10;END=60"), 0, 0, 60},
        // "." adds nothing.
        {sv("chr1", 1000, "PASS", "CIPOS=.,.;IMPRECISE;END=2000;CIEND=.,."), 0, 999, 2000},
        // A breakend without END covers its one reference base.
        {sv("chr1", 300, "PASS", "SVTYPE=BND", "N]chr2:10]"), 10, 289, 310},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t start = 0, end = 0;
        maskOf(c.line, c.ext, start, end);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST(ParduneOutputMerge, InterleavesKeepsAndMasks) {
    const std::string v100 = smallVariant("chr1", 100), v1500 = smallVariant("chr1", 1500),
                      v5001 = smallVariant("chr1", 5001), v7000 = smallVariant("chr1", 7000, "AT", "A"),
                      v2 = smallVariant("chr2", 50);
    const std::string imprecise = sv("chr1", 1000, ".", "CIPOS=-100,100;IMPRECISE;END=2000;CIEND=-50,50"),
                      precise = sv("chr1", 5001, "PASS", "END=5100"), filtered = sv("chr1", 3000, "q20", "END=3500"),
                      breakend = sv("chr2", 10, "PASS", "SVTYPE=BND", "N]chr1:10]");
    const std::string pre = preHeader("VCFv4.1") + v100 + v1500 + v5001 + v7000 + v2;
    // The SV file is not sorted: the merge sorts it.
    const std::string svs = svHeader() + breakend + precise + filtered + imprecise;
    // Extension 0 turns masking off altogether: v1500 lies inside the imprecise SV's own interval
    // and is still kept. Both cases drop the q20 SV and keep the one whose FILTER is ".". Where
    // positions tie, as at 5001, the SV comes first. With 1000, v7000 survives because its
    // zero-based start 6999 is past the mask end 6100.
    const struct {
        int32_t ext;
        std::vector<std::string> want;
    } cases[] = {
        {0, {v100, imprecise, v1500, precise, v5001, v7000, breakend, v2}},
        // v100 lies in the mask of the SV ahead, v1500 and v5001 in that of
        // the SV before; v2 after the last SV still sees it.
        {1000, {imprecise, precise, v7000, breakend}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        Files f;
        SvOutputMerge m = f.merge(pre, svs, c.ext);
        mergeSvOutput(m);
        const std::string out = testutil::readFile(m.output);
        EXPECT_EQ(records(out), c.want);
        // 21 is the length of the version line with its line break, so this pins the very start of
        // the output.
        EXPECT_EQ(out.compare(0, 21, "##fileformat=VCFv4.1\n"), 0);
        // Only the SV header has this ALT line, so finding it shows that SV header lines are
        // carried over.
        EXPECT_NE(out.find("##ALT=<ID=DEL,Description=\"Deletion\">\n"), std::string::npos);
        EXPECT_NE(out.find(std::string("\n") + kColumns), std::string::npos);
    }
}

TEST(ParduneOutputMerge, LongLinesAreCopiedWhole) {
    Files f;
    // The ALT of 70001 bases pushes the line past 64 KiB, so reading through a buffer of that size
    // would split it. The temporary behind c_str() lives until the full expression ends, by which
    // time sv has copied the text.
    const std::string longSv = sv("chr1", 200, "PASS", "SVTYPE=INS", ("N" + std::string(70000, 'A')).c_str());
    // The last line lacks its line break: it still ends the record.
    const std::string last = smallVariant("chr2", 5);
    SvOutputMerge m = f.merge(preHeader() + smallVariant("chr1", 100) + last.substr(0, last.size() - 1),
                              svHeader() + longSv, 0);
    mergeSvOutput(m);
    EXPECT_EQ(records(testutil::readFile(m.output)),
              (std::vector<std::string>{smallVariant("chr1", 100), longSv, last}));
}

TEST(ParduneOutputMerge, RefusalsComeBeforeAnyOutput) {
    const std::string good = preHeader() + smallVariant("chr1", 100) + smallVariant("chr2", 5);
    const std::string goodSv = svHeader() + sv("chr1", 50, "PASS", "END=60");
    const struct {
        std::string pre, svs, message;
    } cases[] = {
        {good, svHeader("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n") + sv("chr1", 50, "PASS", "END=60"),
         "the sample columns of "},
        {good, goodSv + sv("chrX", 5, "q5", "END=60"), "names a contig that is not in the reference: chrX"},
        {preHeader() + smallVariant("chr3", 1), goodSv, "line 6 of "},
        {preHeader() + smallVariant("chr2", 5) + smallVariant("chr1", 100), goodSv, "is out of reference order"},
        {preHeader() + smallVariant("chr1", 100) + smallVariant("chr1", 99), goodSv, "is out of reference order"},
        {preHeader() + "chr1\tx\n", goodSv, "is not a VCF record"},
        {good, goodSv + sv("chr1", 900, "PASS", "IMPRECISE;CIPOS=-1x,5;END=950"),
         "has a CIPOS or CIEND value that is no whole number"},
        {good, goodSv + sv("chr1", 900, "PASS", "IMPRECISE;END=950;CIEND=-5,5.5"),
         "has a CIPOS or CIEND value that is no whole number"},
        {"chr1\t5\n", goodSv, "is not a VCF file with sample columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Files f;
        // The extension is 0 here, yet malformed CIPOS and CIEND values must still be refused, so
        // that check does not depend on masking.
        SvOutputMerge m = f.merge(c.pre, c.svs, 0);
        try {
            mergeSvOutput(m);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // rfind with position 0 can match only at the start, which makes this a prefix test
            // for the algo name set in merge().
            EXPECT_EQ(std::string(e.what()).rfind("Pardune: ", 0), 0u) << e.what();
        }
        // A non-zero result means the path does not exist: the refusal came before the output was
        // created.
        EXPECT_NE(access(m.output.c_str(), F_OK), 0);
    }
    Files f;
    SvOutputMerge m = f.merge(good, goodSv, 0);
    // This path was never written, so opening it fails. The message is compared whole and, unlike
    // the refusals above, has no algo prefix.
    m.svVcf = f.dir.file("absent.vcf");
    try {
        mergeSvOutput(m);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + m.svVcf + ", No such file or directory");
    }
}

}  // namespace
