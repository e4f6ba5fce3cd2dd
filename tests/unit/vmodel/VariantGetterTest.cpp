#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/VariantGetter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "VmodelTestUtil.h"

using vmodeltest::VcfText;

namespace {

std::string fixtureText() { return testutil::readFile(vmodeltest::fixturePath("expr.vcf")); }

const VcfText& fixture() {
    static const VcfText text(fixtureText());
    return text;
}

std::string allele(const Allele& a) {
    if (a.length == 1 && static_cast<unsigned char>(a.bases[0]) < 32)
        return "#" + std::to_string(int(a.bases[0]));  // a symbolic-allele code
    return std::string(a.bases, size_t(a.length));
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// Every field of a record on one line, maps in key order.
std::string dump(const VariantContext& r) {
    std::ostringstream o;
    o << r.chrom << ":" << r.pos << "-" << r.end << " id=" << r.id << " ref=" << allele(r.ref) << " alt=";
    for (size_t i = 0; i < r.alts.size(); ++i) o << (i ? "," : "") << allele(r.alts[i]);
    o << " qual=" << r.qual << " filter=";
    bool first = true;
    for (const std::string& f : r.filters) o << (first ? "" : ";") << f, first = false;
    o << " info=";
    for (const auto& kv : r.info) o << kv.first << "[" << join(kv.second) << "]";
    for (const auto& s : r.format) {
        o << " " << s.first << "=";
        for (const auto& kv : s.second) o << kv.first << "[" << join(kv.second) << "]";
    }
    return o.str();
}

std::string run(const std::string& cmd) { return testutil::runOutput(cmd); }

// A bcftools query line with its INFO entries sorted (the record keeps INFO
// as a map) and, when asked, FILTER "PASS" as ".".
std::string normalised(const std::string& line, bool passAsDot) {
    std::vector<std::string> cols;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
    if (cols.size() < 8) return line;
    if (passAsDot && cols[6] == "PASS") cols[6] = ".";
    std::vector<std::string> entries;
    std::istringstream info(cols[7]);
    for (std::string e; std::getline(info, e, ';');) entries.push_back(e);
    std::sort(entries.begin(), entries.end());
    std::string sorted;
    for (size_t i = 0; i < entries.size(); ++i) sorted += (i ? ";" : "") + entries[i];
    cols[7] = sorted;
    std::string out;
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? "\t" : "") + cols[i];
    return out;
}

}  // namespace

// The structured view of every fixture record, field by field as the
// reading rules fix them.
TEST(VariantGetter, ReadsFixtureRecords) {
    const VcfText& vcf = fixture();
    struct Case {
        uint32_t pos;
        const char* expect;
    } cases[] = {
        {100,
         "chr1:99-100 id=rs1 ref=A alt=G,T qual=50 filter=PASS "
         "info=AF[0.25,0.5]DB[]DP[10]NAME[x]PAIR[1,2]RD[5,3,2]VAR[1.5,2.5,3] "
         "S0=AD[5,3,2]AF[0.3,0.2]DP[10]GQ[99]GT[0/1]PL[0,10,20,30,40,50]SB[1,2,3,4] "
         "S1=AD[0,4,6]AF[0.4,0.6]DP[10]GQ[50]GT[1/2]PL[90,80,70,60,50,40]SB[4,3,2,1] "
         "S2=GT[./.]"},
        // <DEL> is an unknown symbolic allele: code 0, length 1; INFO "."
        // is empty; a lone "." GT stays.
        {200,
         "chr1:199-200 id= ref=A alt=#0 qual=nan filter= info= "
         "S0=DP[7]GT[1]PL[0,5] S1=GT[0/1] S2=GT[.]"},
        {300,
         "chr1:299-301 id= ref=AT alt=A,* qual=3.5 filter=LowQual;q10 info=AF[.,0.5]DB[]DP[.] "
         "S0=AD[1,2,3]GT[0/1/2]PL[0,1,2,3,4,5,6,7,8,9] S1=AD[1,2,3]GT[0|1] S2=GT[.]PL[0,1,2]"},
        // Fewer sample columns than the header: the others have nothing.
        {500, "chr1:499-500 id= ref=G alt=C qual=nan filter=PASS info=DP[5] S0=AD[3,2]GT[0/1]"},
    };
    VariantContext rec;
    rec.addInfo("STALE", 1);  // the getter clears what the caller left
    for (const Case& c : cases) {
        VariantGetter g(&vcf.at(c.pos), &vcf.header, &rec);
        EXPECT_EQ(g.record, &rec);
        EXPECT_EQ(dump(rec), c.expect);
    }
    // Allele texts point into the record's line, not into copies.
    VariantGetter g(&vcf.at(100), &vcf.header, &rec);
    EXPECT_EQ(rec.ref.bases, vcf.at(100).column(VCFCache::Event::REF));
}

// Read to its alleles, a record loses the any-other allele and "*" with
// their per-allele values, by Number: A and R by entry, G by genotype at the
// ploidy its length gives; GT follows, an entry left out becoming ".". Other
// lists, and a list of another length, stay whole.
TEST(VariantGetter, ReadsTheAllelesOnly) {
    const std::string head = fixtureText().substr(0, fixtureText().find("\nchr1\t") + 1);
    const VcfText vcf(head +
                      "chr1\t100\t.\tA\t<*>,C,*\t.\t.\tAF=0.1,0.2,0.3;RD=5,1,2,3;GL=0,1,2,3,4,5,6,7,8,9;"
                      "NAME=x;PAIR=1,2\tGT:AD:PL:AF:FT\t0/2:5,1,2,3:0,1,2,3,4,5,6,7,8,9:.:a,b\t"
                      "2|3:5,1,2,3:0,1,2,3:0.1,0.2,0.3:ok\t3:.:9,8,7,6:.,0.1,.:.\n"
                      "chr1\t200\t.\tAT\tA,<NON_REF>\t.\t.\tAF=0.5,.\tGT:AD\t0/1:3,2,0\t./.:.\t1/2:1,2,0\n"
                      "chr1\t300\t.\tA\t<NON_REF>\t.\t.\tRD=5,0\tGT:AD\t0/0:5,0\t0/1:5,0\t.:.\n"
                      "chr1\t400\t.\tA\tG,T\t.\t.\tAF=0.1,0.2\tGT:AD\t1/2:1,2,3\t0/0:1,0,0\t.:.\n"
                      "chr1\t500\t.\tA\t.\t.\t.\tRD=5\tGT\t0/0\t0/0\t.\n");
    struct Case {
        uint32_t pos;
        const char* expect;
    } cases[] = {
        {100,
         "chr1:99-100 id= ref=A alt=C qual=nan filter= info=AF[0.2]GL[0,3,5]NAME[x]PAIR[1,2]RD[5,2] "
         "S0=AD[5,2]FT[a,b]GT[0/1]PL[0,3,5] S1=AD[5,2]AF[0.2]FT[ok]GT[1|.]PL[0,2] S2=AF[0.1]GT[.]PL[9,7]"},
        {200, "chr1:199-201 id= ref=AT alt=A qual=nan filter= info=AF[0.5] S0=AD[3,2]GT[0/1] S1=GT[./.] "
              "S2=AD[1,2]GT[1/.]"},
        {300, "chr1:299-300 id= ref=A alt= qual=nan filter= info=RD[5] S0=AD[5]GT[0/0] S1=AD[5]GT[0/.] S2=GT[.]"},
        {400, "chr1:399-400 id= ref=A alt=G,T qual=nan filter= info=AF[0.1,0.2] S0=AD[1,2,3]GT[1/2] "
              "S1=AD[1,0,0]GT[0/0] S2=GT[.]"},
        {500, "chr1:499-500 id= ref=A alt= qual=nan filter= info=RD[5] S0=GT[0/0] S1=GT[0/0] S2=GT[.]"},
    };
    VariantContext rec, plain;
    VcfAlts alts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        const VariantGetter g(&vcf.at(c.pos), &vcf.header, &rec, &alts);
        EXPECT_EQ(g.alts, &alts);
        EXPECT_EQ(dump(rec), c.expect);
        // What the ALT column lists is told by the getter's list.
        VariantGetter(&vcf.at(c.pos), &vcf.header, &plain);
        EXPECT_EQ(alts.listed(), plain.alts.size());
        EXPECT_EQ(alts.alleles(), rec.alts.size());
    }
}

#define TETRA                                                                                       \
    "0,3,6,9,12,15,18,21,24,27,30,33,36,39,42,45,48,51,54,57,60,63,66,69,72,75,78,81,84,87,90,93,96,99," \
    "102"

// The verbatim copy: ID and FORMAT "." kept, FILTER "PASS" dropped, INFO
// values whole, symbolic ALT alleles as text.
TEST(VariantGetter, FillCopiesVerbatim) {
    const VcfText& vcf = fixture();
    struct Case {
        uint32_t pos;
        const char* expect;
    } cases[] = {
        {100,
         "chr1:99-100 id=rs1 ref=A alt=G,T qual=50 filter= "
         "info=AF[0.25,0.5]DB[]DP[10]NAME[x]PAIR[1,2]RD[5,3,2]VAR[1.5,2.5,3] "
         "S0=AD[5,3,2]AF[0.3,0.2]DP[10]GQ[99]GT[0/1]PL[0,10,20,30,40,50]SB[1,2,3,4] "
         "S1=AD[0,4,6]AF[0.4,0.6]DP[10]GQ[50]GT[1/2]PL[90,80,70,60,50,40]SB[4,3,2,1] "
         "S2=AD[.]AF[.]DP[.]GQ[.]GT[./.]PL[.]SB[.]"},
        {200, "chr1:199-200 id=. ref=A alt=<DEL> qual=nan filter= info=.[] "
              "S0=AD[.]DP[7]GT[1]PL[0,5] S1=AD[.]DP[.]GT[0/1]PL[.] S2=GT[.]"},
        {300,
         "chr1:299-301 id=. ref=AT alt=A,* qual=3.5 filter=LowQual;q10 info=AF[.,0.5]DB[]DP[.] "
         "S0=AD[1,2,3]GT[0/1/2]PL[0,1,2,3,4,5,6,7,8,9] S1=AD[1,2,3]GT[0|1] S2=AD[.]GT[.]PL[0,1,2]"},
        {400,
         "chr1:399-400 id=rs4;rs5 ref=C alt=G,A,T qual=20 filter= info=AF[0.1,0.2,0.3]DP[30]RD[10,5,6,9]VAR[.] "
         "S0=AD[10,5,6,9]AF[0.1,0.2,0.3]GT[2/3]PL[0,1,2,3,4,5,6,7,8,9] "
         "S1=AD[30,0,0,0]GT[0/0]PL[0,10,20,30,40,50,60,70,80,90] S2=AD[1,1,1,1]GT[1/1/2/3]PL[" TETRA "]"},
        {500, "chr1:499-500 id=. ref=G alt=C qual=nan filter= info=DP[5] S0=AD[3,2]GT[0/1]"},
    };
    VariantContext rec;
    for (const Case& c : cases) {
        rec.clear();
        fillVariantContext(&vcf.at(c.pos), &rec, &vcf.header);
        EXPECT_EQ(dump(rec), c.expect);
    }
}

// Every fixture record copied and written back reads in bcftools as the input
// did (the short record padded for bcftools as the writer pads it), QUAL as
// a number, FILTER "PASS" alone becoming "."; bcftools reads the written file
// without a word on stderr.
TEST(VariantGetter, RoundTripThroughBcftools) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    const std::string text = fixtureText();
    const VcfText vcf(text);
    const std::string head = text.substr(0, text.find("\nchr1\t") + 1);

    std::string written = head, padded = head;
    VariantContext rec;
    for (const VCFCache::Event& ev : vcf.events) {
        rec.clear();
        fillVariantContext(&ev, &rec, &vcf.header);
        MallocIOHandle out;
        rec.write(&out, vcf.header.samples);
        ASSERT_EQ(out.error(), 0);
        written.append(reinterpret_cast<const char*>(out.bytes()), out.length());
    }
    for (std::string line : testutil::lines(text.substr(head.size()))) {
        size_t columns = size_t(std::count(line.begin(), line.end(), '\t')) + 1;
        for (; columns < 9 + vcf.header.samples.size(); ++columns) line += "\t./.";
        padded += line + "\n";
    }

    testutil::TempDir dir("vgetter");
    const std::string outPath = dir.write("written.vcf", written), inPath = dir.write("input.vcf", padded);
    EXPECT_EQ(run("bcftools view " + outPath + " 2>&1 >/dev/null"), "");
    const std::string query =
        "bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%FILTER\\t%INFO"
        "[\\t%GT|%AD|%DP|%GQ|%PL|%AF|%SB|%FT]\\n' ";
    const std::vector<std::string> got = testutil::lines(run(query + outPath + " 2>&1"));
    const std::vector<std::string> want = testutil::lines(run(query + inPath + " 2>&1"));
    ASSERT_EQ(got.size(), vcf.events.size());
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(normalised(got[i], false), normalised(want[i], true));
    // The PASS record is one that changed.
    EXPECT_NE(want[0].find("\tPASS\t"), std::string::npos);
}
