// The repeat-length error model: keys, its two text files, the dense lookup,
// the repeat counts of training loci and the training.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "algo/vcall/hifihp/HiFiHP.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"

using namespace UMI_MODEL;

namespace {

// Gives 0 for a unit or count that has no key, so 0 never stands for a real repeat.
RepeatKey key(const std::string& unit, uint32_t n) { return encodeRepeatKey(unit, n); }

std::string saved(const UMIRepeatErrorModel& m) {
    return testutil::fileText([&](FILE* f) { m.save(f); });
}

// The directory goes away on return, so load has to be finished with the file by then. Its result
// is dropped; callers look at the contexts instead.
void loadText(UMIRepeatErrorModel& m, const std::string& text) {
    testutil::TempDir dir("umirepload");
    m.load(dir.write("model.txt", text));
}

// A read over the reference from pos following CIGAR ops; inserted bases are
// taken from ins in order.
class TestRead : public Read {
public:
    TestRead(const std::string& ref, uint32_t start, const std::vector<std::pair<char, uint32_t>>& ops,
             const std::string& ins = "", uint8_t q = 60, uint16_t f = 0) {
        uint32_t r = start;
        size_t used = 0;
        for (const auto& op : ops) {
            if (op.first == 'M') {
                seq += ref.substr(r, op.second);
                r += op.second;
                // BAM packs an operation as length << 4 with the code in the low four bits: 0 for
                // M, 1 for I, 2 for D. So 10M is 160 and 2D is 34.
                words.push_back(op.second << 4 | 0);
            } else if (op.first == 'I') {
                seq += ins.substr(used, op.second);
                used += op.second;
                words.push_back(op.second << 4 | 1);
            } else {
                r += op.second;
                words.push_back(op.second << 4 | 2);
            }
        }
        qualText.assign(seq.size(), char(30));
        // The pointers are taken after the strings are complete, since growing a string can move
        // its buffer. Changing a base in place, as in seq[14] = 'G', shows through bases; resizing
        // seq or copying the object would leave bases pointing at the wrong buffer.
        bases = reinterpret_cast<const uint8_t*>(seq.data());
        quals = reinterpret_cast<const uint8_t*>(qualText.data());
        len = int32_t(seq.size());
        tid = 0;
        pos = start;
        // One past the last reference base: deletions count towards it, insertions do not.
        end = r;
        mapq = q;
        flag = f;
        cigar = words.data();
        ncigar = int32_t(words.size());
        qname = "r";
    }
    std::string seq, qualText;
    std::vector<uint32_t> words;
};

// A one-contig reference written with its index.
struct Reference {
    // Declared before fa so that it is destroyed after it: the handle is closed while its files
    // still exist.
    testutil::TempDir dir{"umirep"};
    std::string seq;
    std::unique_ptr<FAHandle> fa;
    explicit Reference(const std::string& s) : seq(s) {
        const std::string path = dir.write("ref.fa", ">chr1\n" + s + "\n");
        // The index columns are name, length, offset of the first base, bases per line and bytes
        // per line. The offset is 6 because the header \">chr1\" with its newline takes six bytes,
        // and the sequence is one line, so a line has its length plus one newline.
        dir.write("ref.fa.fai", "chr1\t" + std::to_string(s.size()) + "\t6\t" + std::to_string(s.size()) + "\t" +
                                    std::to_string(s.size() + 1) + "\n");
        fa = std::make_unique<FAHandle>(path.c_str());
    }
};

// Filler without repeats of four units of one or two bases.
const std::string kFill = "GATCCTGAGCTTGCAGTCAGGTACCTGATCGGCATTCAGCTAGTCCATGGACTTCGAATGCTCAGTTGACCTAGG";

}  // namespace

// ---------------------------------------------------------------------------
// Keys and files

TEST(UmiRepeatModel, KeyEncodingAndDecoding) {
    // A key holds the count in bits 0 to 7, the unit length in bits 8 to 11 and the bases from bit
    // 12 on, two bits each with A, C, G, T as 0 to 3 and the first base lowest. TG x 7 is 7 + 512
    // + 12288 + 32768 = 45575. A count of 256 or a unit of 16 bases does not fit its field and
    // gives 0, as does a letter outside ACGT.
    struct Case {
        std::string unit;
        uint32_t n;
        RepeatKey key;
        std::string decoded;
    } cases[] = {
        {"A", 12, 12u | 1u << 8, "A"},
        {"AC", 5, 5u | 2u << 8 | 1u << 14, "AC"},
        {"TG", 7, 7u | 2u << 8 | 3u << 12 | 2u << 14, "TG"},
        {"", 0, 0, ""},
        {"AN", 5, 0, ""},
        {"ACGTACGTAC", 3, 0, "ACGTACGTAC"},
        // Only ten bases fit: the rest decode as A.
        {"CCCCCCCCCCGG", 3, 0, "CCCCCCCCCCAA"},
        {"A", 256, 0, ""},
        {std::string(16, 'C'), 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit + " x " + std::to_string(c.n));
        const RepeatKey k = key(c.unit, c.n);
        // A case with key 0 but a decoded text leaves the exact value open and checks the round
        // trip; with neither, the key itself must be 0.
        if (c.key) {
            EXPECT_EQ(k, c.key);
        }
        if (!c.decoded.empty()) {
            EXPECT_NE(k, 0u);
            EXPECT_EQ(decodeRepeatUnit(k), c.decoded);
            EXPECT_EQ(repeatKeyCount(k), c.n);
            // The length field keeps the full length even where the bases are cut: the 12-base
            // unit still reports 12.
            EXPECT_EQ(repeatKeyUnitLength(k), c.unit.size());
        } else if (!c.key) {
            EXPECT_EQ(k, 0u);
        }
    }
    // Contexts of one unit are adjacent and ordered by count.
    EXPECT_EQ(key("AC", 255) - key("AC", 0), 255u);
    // Clearing the count leaves the key of the unit at count 0, which is the start of its 256
    // neighbouring keys.
    EXPECT_EQ(repeatUnitKey(key("AC", 9)), key("AC", 0));
}

TEST(UmiRepeatModel, ModelFileWritesCellsAndSkipsContextsWithout) {
    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    RepeatContextRates& a = m.contexts[key("A", 4)];
    a.insQualCap = 20;
    a.delQualCap = 25;
    // 0.0 marks a cell without data, so this context has caps but no cells. It is written with
    // four fields, and reading drops it.
    a.rates.assign(12, 0.0);
    RepeatContextRates& ac = m.contexts[key("AC", 3)];
    ac.insQualCap = 31;
    ac.delQualCap = 32;
    ac.rates.assign(9, 0.0);
    // Rates are log10 values and the file holds them as phred, -10 times the rate: -1.25 is
    // written as 12.500000 and -0.0125 as 0.125000.
    ac.rates[2] = -1.25;
    ac.rates[3] = -0.0125;
    ac.rates[4] = -2.5;
    const std::string text = saved(m);
    EXPECT_EQ(text, "A\t4\t20\t25\nAC\t3\t31\t32\t2:12.500000,3:0.125000,4:25.000000\n");

    UMIRepeatErrorModel back(&p);
    loadText(back, text);
    ASSERT_EQ(back.contexts.size(), 1u);
    const RepeatContextRates& r = back.contexts.at(key("AC", 3));
    EXPECT_EQ(r.insQualCap, 31);
    EXPECT_EQ(r.delQualCap, 32);
    ASSERT_EQ(r.rates.size(), 9u);
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(r.rates[k], ac.rates[k], 1e-9) << k;
    // Loading also builds the dense lookup; no separate buildLookup call is needed after it.
    EXPECT_FALSE(back.lookup.empty());
}

TEST(UmiRepeatModel, ModelFileReadingRules) {
    ErrorModelParam p;
    // A cell is stored once a comma or a newline follows it, and reading of the line stops at the
    // first thing that does not fit. In \"4:10;5:1\" the wrong separator therefore loses cell 4
    // too, while in \"4:10,5\" cell 4 is already stored. Indices may be hexadecimal: 0x1 is cell
    // 1. The table has 3 x count cells whatever the unit length, 15 for AC x 5, so index 9 is out
    // of range for A x 2 with its 6.
    struct Case {
        const char* name;
        std::string text;
        RepeatKey key;           // 0: nothing stored
        std::vector<std::pair<size_t, double>> cells;  // cells expected non-zero
        size_t size;
    } cases[] = {
        {"last cell without newline", "AC\t5\t20\t30\t4:10,5:1", key("AC", 5), {{4, -1.0}}, 15},
        {"last cell with newline", "AC\t5\t20\t30\t4:10,5:1\n", key("AC", 5), {{4, -1.0}, {5, -0.1}}, 15},
        {"bad separator drops the rest", "AC\t5\t20\t30\t4:10;5:1\n", key("AC", 5), {}, 15},
        {"missing colon drops the rest", "AC\t5\t20\t30\t4:10,5\n", key("AC", 5), {{4, -1.0}}, 15},
        {"index out of range ignored", "A\t2\t20\t30\t9:10,0x1:20\n", key("A", 2), {{1, -2.0}}, 6},
        {"unit A with no count keeps no cells", "A\t0\t30\t30\t0:5\n", 1u << 8, {}, 0},
        {"other letter", "AN\t5\t20\t30\t4:10\n", 0, {}, 0},
        {"two numbers only", "AC\t5\t20\t4:10\n", 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UMIRepeatErrorModel m(&p);
        loadText(m, c.text);
        if (!c.key) {
            EXPECT_TRUE(m.contexts.empty());
            continue;
        }
        ASSERT_EQ(m.contexts.size(), 1u);
        const RepeatContextRates& r = m.contexts.at(c.key);
        EXPECT_EQ(r.delQualCap, 30);
        ASSERT_EQ(r.rates.size(), c.size);
        // Cells that a case does not list must be exactly the empty value, so a cell stored at a
        // wrong index fails too.
        std::vector<double> want(c.size, 0.0);
        for (const auto& cell : c.cells) want[cell.first] = cell.second;
        for (size_t k = 0; k < c.size; ++k) EXPECT_NEAR(r.rates[k], want[k], 1e-12) << k;
    }
}

TEST(UmiRepeatModel, RepeatCountFileRoundTrip) {
    RepeatCountMap counts;
    // A count table has 3 x count x unit length cells: 36 for A x 12 here, 30 for AC x 5 below.
    // Reading rebuilds that size from the key, since the file lists just the cells that are not
    // zero.
    counts[key("A", 12)].counters.assign(36, 0);
    counts[key("A", 12)].counters[11] = 7;
    counts[key("A", 12)].counters[12] = 300;
    counts[key("C", 4)].counters.assign(12, 0);
    counts[key("C", 4)].counters[4] = 1;
    counts[key("G", 5)].counters.assign(15, 0);
    // Larger than a signed 32-bit number can hold, so the reader has to parse the value as
    // unsigned.
    counts[key("G", 5)].counters[0] = 4000000000u;
    counts[key("T", 6)].counters.assign(18, 0);
    counts[key("T", 6)].counters[17] = 2;
    // Two-base units hold 3nL cells: cells past 3n come back too.
    counts[key("AC", 5)].counters.assign(30, 0);
    counts[key("AC", 5)].counters[5] = 90;
    counts[key("AC", 5)].counters[20] = 3;
    testutil::TempDir dir("umirep");
    const std::string path = dir.file("counts.tsv");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    writeRepeatCounts(counts, f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(testutil::lines(testutil::readFile(path))[0], "A\t12\t11:7,12:300");

    RepeatCountMap back;
    readRepeatCounts(path, back);
    ASSERT_EQ(back.size(), counts.size());
    for (const auto& kv : counts) {
        SCOPED_TRACE(decodeRepeatUnit(kv.first));
        ASSERT_TRUE(back.count(kv.first));
        EXPECT_EQ(back[kv.first].counters, kv.second.counters);
    }

    ErrorModelParam p;
    try {
        // The constructor with a path reads a counts file, so the failure to open it comes out of
        // the constructor and no model exists afterwards.
        UMIRepeatErrorModel m(&p, dir.file("missing.tsv"));
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open \"" + dir.file("missing.tsv") + "\": No such file or directory\n");
    }
}

// A repeat given twice in either file would merge into (or replace) the
// first row unseen: refused naming the file, both lines and the repeat.
TEST(UmiRepeatModel, FilesRefuseARepeatGivenTwice) {
    testutil::TempDir dir("umireptwice");
    RepeatCountMap counts;
    counts[key("A", 4)].counters.assign(12, 0);
    counts[key("A", 4)].counters[4] = 9;
    counts[key("AC", 3)].counters.assign(18, 0);
    counts[key("AC", 3)].counters[3] = 5;
    const std::string countText = testutil::fileText([&](FILE* f) { writeRepeatCounts(counts, f); });
    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    // Each context gets one cell that is not zero. Without it the row would be dropped on loading,
    // and the last check of this test would not find two contexts.
    for (const RepeatKey k : {key("A", 4), key("AC", 3)}) {
        RepeatContextRates& r = m.contexts[k];
        r.insQualCap = r.delQualCap = 30;
        r.rates.assign(3 * repeatKeyCount(k), 0.0);
        r.rates[repeatKeyCount(k)] = -1.0;
    }
    const std::string modelText = saved(m);
    const std::vector<std::string> countLines = testutil::lines(countText), modelLines = testutil::lines(modelText);
    ASSERT_EQ(countLines.size(), 2u);
    ASSERT_EQ(modelLines.size(), 2u);
    const struct {
        const char* name;
        std::string text, message;
        bool model;
    } cases[] = {
        {"counts", countText + "A\t4\t4:10\n",
         " line 3: a second repeat count row for repeat unit A count 4 (the first is at line 1)", false},
        {"model", modelText + "AC\t3\t20\t20\t3:5.0\n",
         " line 3: a second repeat model row for repeat unit AC count 3 (the first is at line 2)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(std::string(c.name) + ".txt", c.text);
        const std::string what = c.model ? "repeat model file " : "repeat count file ";
        try {
            if (c.model) {
                UMIRepeatErrorModel back(&p);
                back.load(path);
            } else {
                RepeatCountMap back;
                readRepeatCounts(path, back);
            }
            // ADD_FAILURE goes on with the next case, where FAIL would return from the test.
            ADD_FAILURE() << "a repeated row was read";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), what + path + c.message);
        }
    }
    // The files as written read back whole.
    RepeatCountMap back;
    readRepeatCounts(dir.write("counts_ok.txt", countText), back);
    EXPECT_EQ(back.size(), 2u);
    UMIRepeatErrorModel loaded(&p);
    EXPECT_TRUE(loaded.load(dir.write("model_ok.txt", modelText)));
    EXPECT_EQ(loaded.contexts.size(), 2u);
}

// Both text files read gzip as plain, and refuse a line past the text-line
// bound naming the file, where a fixed buffer would read it as several lines.
TEST(UmiRepeatModel, FilesReadGzipAndBoundTheirLines) {
    testutil::TempDir dir("umirepgz");
    const std::string counts = testutil::gzipCopy(dir.write("counts.tsv", "A\t12\t11:7,12:300\nC\t4\t4:1\n"));
    ASSERT_FALSE(counts.empty());
    RepeatCountMap back;
    readRepeatCounts(counts, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[key("A", 12)].counters[12], 300u);
    EXPECT_EQ(back[key("C", 4)].counters[4], 1u);

    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    const std::string model = testutil::gzipCopy(dir.write("model.txt", "AC\t5\t20\t30\t4:10,5:1\n"));
    ASSERT_FALSE(model.empty());
    m.load(model);
    ASSERT_EQ(m.contexts.size(), 1u);
    EXPECT_NEAR(m.contexts.at(key("AC", 5)).rates[5], -0.1, 1e-12);

    // One byte too many: the longest line accepted is the limit minus 1, which is the number in
    // the message. A good first row stands before it in both files, so the error also shows that
    // lines are counted from 1.
    const std::string longLine = std::string(IOHandle::kTextLineLimit, 'A') + "\n";
    const std::string tooLong = ": line 2 is longer than " + std::to_string(IOHandle::kTextLineLimit - 1) + " bytes";
    const std::string hugeCounts = dir.write("hugecounts.tsv", "A\t12\t11:7\n" + longLine);
    try {
        RepeatCountMap none;
        readRepeatCounts(hugeCounts, none);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read " + hugeCounts + tooLong);
    }
    const std::string hugeModel = dir.write("hugemodel.txt", "AC\t5\t20\t30\t4:10\n" + longLine);
    try {
        m.load(hugeModel);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read " + hugeModel + tooLong);
    }
}

TEST(UmiRepeatModel, LookupExtendsTheLargestCountAndFillsCells) {
    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    // Counts 5 and 7 are given and 6 is not. The lookup leaves the gap at 6 open and extends
    // upwards from 7, the largest count of this unit, to 50.
    RepeatContextRates& five = m.contexts[key("AC", 5)];
    five.rates.assign(15, 0.0);
    five.rates[1] = -3.0;
    five.rates[5] = -0.01;
    five.rates[8] = -2.0;
    RepeatContextRates& seven = m.contexts[key("AC", 7)];
    seven.insQualCap = 33;
    seven.rates.assign(21, 0.0);
    seven.rates[6] = -1.0;
    seven.rates[7] = -0.02;
    seven.rates[8] = -1.5;
    m.buildLookup();

    std::vector<uint32_t> got;
    for (const auto& kv : m.lookup) got.push_back(repeatKeyCount(kv.first));
    std::vector<uint32_t> want = {5, 7};
    for (uint32_t c = 8; c <= 50; ++c) want.push_back(c);
    EXPECT_EQ(got, want);
    // An extended count takes the cells of count 7 shifted by the difference, so a cell keeps its
    // distance from the reference count. At count 10 the cells 9, 10 and 11 hold -1.0, -0.02 and
    // -1.5. The caps do not come along: insQualCap is 0, not 33.
    for (uint32_t c = 8; c <= 50; ++c) {
        SCOPED_TRACE(c);
        const RepeatContextRates& r = m.lookup.at(key("AC", c));
        EXPECT_EQ(r.insQualCap, 0);
        ASSERT_EQ(r.rates.size(), 3u * c);
        for (size_t k = 6; k <= 8; ++k) EXPECT_EQ(r.rates[c - 7 + k], seven.rates[k]);
    }

    // Count 5: linear between known cells, the outer slope beyond them.
    const std::vector<double>& v = m.lookup.at(key("AC", 5)).rates;
    // Cells 1 and 5 are known, so each step down from 5 is (-3.0 + 0.01) / 4 = -0.7475: cell 4 is
    // -0.7575 and cell 2 is -2.2525. Cell 0 lies outside and repeats the last step, giving
    // -3.7475.
    for (int m2 = 1; m2 <= 3; ++m2) EXPECT_NEAR(v[5 - m2], -0.01 + m2 * (-3.0 + 0.01) / 4, 1e-12);
    EXPECT_NEAR(v[0], -3.0 + (-3.0 - v[2]), 1e-12);
    EXPECT_NEAR(v[6], -0.01 + (-2.0 + 0.01) / 3, 1e-12);
    EXPECT_NEAR(v[7], -0.01 + 2 * (-2.0 + 0.01) / 3, 1e-12);
    // Cells 5 and 8 are known, so cell 7 is -1.33667 and the last step up to cell 8 is -0.66333.
    // That step goes on to the end of the table, where cell 14 reaches -5.98.
    const double step = -2.0 - v[7];
    for (int m2 = 1; m2 <= 6; ++m2) EXPECT_NEAR(v[8 + m2], -2.0 + m2 * step, 1e-12);

    // A 0.0 centre takes part like any other value.
    UMIRepeatErrorModel z(&p);
    RepeatContextRates& c = z.contexts[key("A", 3)];
    // Counting from the centre at 3, the left side falls by 1 per cell (0, -1, -2, -3) and the
    // right side by 2 (0, -2, -4 and so on to -10 at cell 8). A centre skipped as empty would give
    // other slopes.
    c.rates = {0, 0, -1.0, 0, -2.0, 0, 0, 0, 0};
    z.buildLookup();
    const std::vector<double>& w = z.lookup.at(key("A", 3)).rates;
    EXPECT_EQ(w[3], 0.0);
    EXPECT_NEAR(w[1], -2.0, 1e-12);
    EXPECT_NEAR(w[0], -3.0, 1e-12);
    EXPECT_NEAR(w[5], -4.0, 1e-12);
    EXPECT_NEAR(w[8], -10.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Repeat counts of training loci

TEST(UmiRepeatModel, MarksRepeatsFromTheReference) {
    // 12 As at 20, AC x 8 at 40, an interval-start repeat at 70 (T x 6).
    std::string s = kFill.substr(0, 20) + std::string(12, 'A') + kFill.substr(20, 8) + "ACACACACACACACAC" +
                    kFill.substr(28, 14) + "TTTTTT" + kFill.substr(42, 30);
    // Guards the layout: the positions in the intervals and indices below depend on the lengths of
    // the pieces above.
    ASSERT_EQ(s.substr(70, 6), "TTTTTT");
    Reference ref(s);
    ErrorModelParam p;
    LocusRepeatCount c({{0, 10, 60}, {0, 70, 90}, {0, 0, 8}}, &p);
    EXPECT_GT(c.initFromReference(ref.fa.get()), 0);
    // stats has one entry per base of the interval, indexed from its start: position 20 is entry
    // 10 and position 40 is entry 30. A repeat is marked at its first base alone; the other bases
    // keep key 0.
    const auto& first = c.stats.at({0, 10, 60});
    for (size_t k = 0; k < first.size(); ++k) {
        const RepeatKey want = k == 10 ? 12u | 1u << 8 : k == 30 ? key("AC", 8) : 0u;
        EXPECT_EQ(first[k].key, want) << k;
    }
    // A repeat at the interval start is not recorded, nor any part of it.
    for (const RepeatCount& r : c.stats.at({0, 70, 90})) EXPECT_EQ(r.key, 0u);
    // Windows reach max_repeat_unit_size below and unit x count past the end.
    EXPECT_EQ(c.windows.at({0, 0, 8}).start, 0u);
    // With the default parameters a window ends 200 bases past its interval and starts 2 before
    // it, cut at 0. So [0, 8) gives 0 to 208, and [10, 60) gives 8 to 260, which is 252 bases.
    EXPECT_EQ(c.windows.at({0, 0, 8}).bases.size(), 208u);
    EXPECT_EQ(c.windows.at({0, 10, 60}).start, 8u);
    EXPECT_EQ(c.windows.at({0, 10, 60}).bases.size(), 252u);

    // findWindow: by interval, with the window's bounds.
    uint32_t ws = 0, we = 0;
    // The returned pointer is the base at reference position ws, not at the position asked for, so
    // a caller subtracts ws before indexing.
    EXPECT_EQ(c.findWindow(0, 10, &ws, &we), c.windows.at({0, 10, 60}).bases.data());
    EXPECT_EQ(ws, 8u);
    EXPECT_EQ(we, 260u);
    // The interval decides, not the wider window: 59 is the last position inside, 60 is already
    // outside although the window runs to 260, and 65 lies between two intervals.
    EXPECT_NE(c.findWindow(0, 59, &ws, &we), nullptr);
    EXPECT_EQ(c.findWindow(0, 60, &ws, &we), nullptr);
    EXPECT_EQ(c.findWindow(0, 65, &ws, &we), nullptr);
    EXPECT_EQ(c.findWindow(1, 20, &ws, &we), nullptr);
    EXPECT_NE(c.findWindow(0, 0, &ws, &we), nullptr);
}

TEST(UmiRepeatModel, RepeatNearTheEndIsFollowedIntoTheWindow) {
    std::string s = kFill.substr(0, 20) + std::string(12, 'A') + kFill.substr(20, 40);
    Reference ref(s);
    ErrorModelParam p;
    // The interval stops at 24 inside the run of 20 to 32. The count must still be 12, not 4, so
    // the marking reads on in the window beyond the interval.
    LocusRepeatCount c({{0, 10, 24}}, &p);
    c.initFromReference(ref.fa.get());
    EXPECT_EQ(c.stats.at({0, 10, 24})[10].key, 12u | 1u << 8);
    // Past the contig end the window holds zeros.
    const RefWindow& w = c.windows.at({0, 10, 24});
    // The window runs from 8 to 224 although the contig has just 72 bases; its size does not
    // depend on the contig's length.
    EXPECT_EQ(w.bases.size(), 216u);
    EXPECT_EQ(w.bases.back(), 0);
}

TEST(UmiRepeatModel, WindowsCopiedFromALargerTableMarkAsFetched) {
    // 12 As at 20, AC x 8 at 40: a sub-interval takes its bases from the
    // table that holds it and marks what a fetch would; an interval that
    // table does not hold whole gets no window.
    std::string s = kFill.substr(0, 20) + std::string(12, 'A') + kFill.substr(20, 8) + "ACACACACACACACAC" +
                    kFill.substr(28, 40);
    Reference ref(s);
    ErrorModelParam p;
    LocusRepeatCount big({{0, 5, 70}}, &p);
    ASSERT_GT(big.initFromReference(ref.fa.get()), 0);
    // [15, 50) lies inside the large interval [5, 70), while [60, 80) runs past its end at 70.
    LocusRepeatCount fetched({{0, 15, 50}}, &p), copied({{0, 15, 50}, {0, 60, 80}}, &p);
    ASSERT_GT(fetched.initFromReference(ref.fa.get()), 0);
    // Takes the place of initFromReference and needs no reference handle, but the source must have
    // its windows loaded already.
    copied.initFromWindows(big);
    EXPECT_EQ(copied.windows.at({0, 15, 50}).start, fetched.windows.at({0, 15, 50}).start);
    EXPECT_EQ(copied.windows.at({0, 15, 50}).bases, fetched.windows.at({0, 15, 50}).bases);
    const auto& want = fetched.stats.at({0, 15, 50});
    const auto& got = copied.stats.at({0, 15, 50});
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].key, want[k].key) << k;
    // Position 20 is entry 5 here, since entries count from the start of the sub-interval at 15.
    EXPECT_EQ(got[5].key, 12u | 1u << 8);
    EXPECT_EQ(copied.windows.count({0, 60, 80}), 0u);
    uint32_t ws = 0, we = 0;
    // Position 65 is inside the large table's interval but inside no interval that got a window
    // here.
    EXPECT_EQ(copied.findWindow(0, 65, &ws, &we), nullptr);
    EXPECT_NE(copied.findWindow(0, 20, &ws, &we), nullptr);
}

TEST(UmiRepeatModel, LongRunsDoNotOverflowTheKey) {
    std::string s = kFill.substr(0, 20) + std::string(300, 'A') + kFill.substr(20, 40);
    Reference ref(s);
    ErrorModelParam p;
    p.max_repeat_count = 200;
    LocusRepeatCount c({{0, 10, 60}}, &p);
    c.initFromReference(ref.fa.get());
    // 300 units do not fit the eight bits of the count, where they would wrap to 44 and look like
    // a real repeat. The run is left unmarked, with no shortened version of it at any base.
    for (const RepeatCount& r : c.stats.at({0, 10, 60})) EXPECT_EQ(r.key, 0u);
}

TEST(UmiRepeatModel, FailedFetchNamesTheInterval) {
    Reference ref(kFill);
    ErrorModelParam p;
    LocusRepeatCount c({{3, 10, 60}}, &p);
    // The same failure has two forms: initFromReference returns -1 and leaves no window index,
    // while loadReference throws.
    EXPECT_EQ(c.initFromReference(ref.fa.get()), -1);
    EXPECT_TRUE(c.windowIndex.empty());
    try {
        c.loadReference(ref.fa.get());
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        // Contig 3 does not exist in this reference, so its name is printed as \"?\". The
        // half-open interval [10, 60) counted from 0 appears as 11-60 counted from 1.
        EXPECT_NE(std::string(e.what()).find("interval ?:11-60"), std::string::npos) << e.what();
    }
}

namespace {

// The order of the members matters, as each is built from earlier ones: ref from s, c with the
// address of p. The G at 39 ends the repeat on its left; a C there would let it start one base
// earlier as CA.
struct GroupFixture {
    std::string s = kFill.substr(0, 39) + "GACACACACACACACAC" + kFill.substr(40, 30);  // AC x 8 at 40
    Reference ref{s};
    ErrorModelParam p;
    LocusRepeatCount c{{{0, 10, 80}}, &p};
    RepeatKey ac8 = encodeRepeatKey("AC", 8);
    GroupFixture() { c.initFromReference(ref.fa.get()); }

    // Counts of one group of reads.
    std::vector<uint32_t> count(const std::vector<TestRead*>& reads) {
        c.counts.clear();
        std::vector<Read*> group(reads.begin(), reads.end());
        c.accumGroup(group);
        // An empty result means the group left no entry for AC x 8, which differs from a table of
        // zeros. The lookup with [] comes after the test with count, because [] would create the
        // entry.
        return c.counts.count(ac8) ? c.counts[ac8].counters : std::vector<uint32_t>();
    }
};

// 48 cells are 3 x 8 units x 2 bases, the size of the count table for AC x 8.
std::vector<uint32_t> cells(std::vector<std::pair<size_t, uint32_t>> set) {
    std::vector<uint32_t> v(48, 0);
    for (auto& kv : set) v[kv.first] = kv.second;
    return v;
}

}  // namespace

TEST(UmiRepeatModel, AccumGroupCountsUnits) {
    GroupFixture g;
    ASSERT_EQ(g.c.stats.at({0, 10, 80})[30].key, g.ac8);
    const std::string& s = g.s;
    TestRead clean(s, 30, {{'M', 40}});
    TestRead clean2(s, 32, {{'M', 36}});
    // Flag 0x8 is the SAM bit for an unmapped mate. A group in which each read carries it records
    // nothing.
    TestRead mateUnmapped(s, 30, {{'M', 40}}, "", 60, 0x8);
    TestRead lowMapq(s, 30, {{'M', 40}}, "", 10);
    // Half a unit is missing, and the read counts as one whole unit fewer: cell 7.
    TestRead oneBaseDel(s, 30, {{'M', 15}, {'D', 1}, {'M', 24}});   // deletes 45
    // The same two bases lost at the first unit would count as n - 1. Inside the repeat they make
    // the read bad, so the place of the gap decides, not just its length.
    TestRead unitDelInside(s, 30, {{'M', 14}, {'D', 2}, {'M', 24}});  // deletes [44, 46)
    TestRead unitDelStart(s, 30, {{'M', 10}, {'D', 2}, {'M', 28}});   // deletes [40, 42)
    // The insertion falls between 39 and 40, right before the repeat, and matches the unit, so the
    // read shows 9 units. With CA at the same place the read is bad.
    TestRead unitInsStart(s, 30, {{'M', 10}, {'I', 2}, {'M', 30}}, "AC");
    TestRead wrongInsStart(s, 30, {{'M', 10}, {'I', 2}, {'M', 30}}, "CA");
    // The insertion lies at 56, just after the last unit; the read still counts 8.
    TestRead insAtEnd(s, 30, {{'M', 26}, {'I', 3}, {'M', 14}}, "GGG");
    // Ends at 50, while the repeat runs to 56: the read is left out and does not count as bad.
    TestRead shortRead(s, 30, {{'M', 20}});

    // A group is dropped when twice its bad reads exceed the good ones. One bad against one good
    // gives 2 > 1 and records nothing; one bad against two good gives 2 > 2, which is false, so
    // the two good reads are counted.
    struct Case {
        const char* name;
        std::vector<TestRead*> reads;
        std::vector<uint32_t> want;  // empty: nothing recorded
    } cases[] = {
        {"all reads flagged 0x8", {&mateUnmapped, &mateUnmapped}, {}},
        {"one clean read", {&clean}, cells({{8, 1}})},
        {"low mapping quality ignored", {&clean, &lowMapq}, cells({{8, 1}})},
        {"one-base deletion in AC counts n - 1", {&clean, &oneBaseDel}, cells({{8, 1}, {7, 1}})},
        {"unit deleted inside the repeat is bad", {&clean, &clean2, &unitDelInside}, cells({{8, 2}})},
        {"2 x bad > good records nothing", {&clean, &unitDelInside}, {}},
        {"unit deleted at the start", {&clean, &unitDelStart}, cells({{8, 1}, {7, 1}})},
        {"unit inserted at the start", {&clean, &unitInsStart}, cells({{8, 1}, {9, 1}})},
        {"other bases inserted at the start are bad", {&clean, &clean2, &wrongInsStart}, cells({{8, 2}})},
        {"insertion at the repeat end ignored", {&clean, &insAtEnd}, cells({{8, 2}})},
        {"a read not covering the repeat", {&clean, &shortRead}, cells({{8, 1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g.count(c.reads), c.want);
    }
}

TEST(UmiRepeatModel, AccumGroupSharedMismatchMakesReadsBad) {
    GroupFixture g;
    // Two reads with one mismatch at 44 (inside the repeat): both bad.
    TestRead a(g.s, 30, {{'M', 40}}), b(g.s, 30, {{'M', 40}}), clean(g.s, 30, {{'M', 40}});
    // Base 14 of a read that starts at 30 is position 44.
    a.seq[14] = 'G';
    b.seq[14] = 'G';
    // Four good reads against two bad ones keep the group, since 2 x 2 is not more than 4, so the
    // bad reads show as missing from cell 8. Each listing of the same pointer counts as a read of
    // its own.
    EXPECT_EQ(g.count({&clean, &clean, &clean, &clean, &a, &b}), cells({{8, 4}}));
    // One such read alone is counted.
    EXPECT_EQ(g.count({&clean, &a}), cells({{8, 2}}));
}

TEST(UmiRepeatModel, MergeAndDumpCounts) {
    GroupFixture g;
    TestRead clean(g.s, 30, {{'M', 40}});
    TestRead del(g.s, 30, {{'M', 10}, {'D', 2}, {'M', 28}});
    g.c.accumGroup({&clean});
    LocusRepeatCount other({{0, 10, 80}}, &g.p);
    other.initFromReference(g.ref.fa.get());
    other.accumGroup({&clean, &del});
    // Adds cell by cell: one read at 8 here, plus one at 7 and one at 8 in the other table.
    g.c += other;
    EXPECT_EQ(g.c.counts.at(g.ac8).counters, cells({{7, 1}, {8, 2}}));
    EXPECT_EQ(testutil::fileText([&](FILE* f) { g.c.dumpCounts(f); }), "AC\t8\t7:1,8:2\n");

    LocusRepeatCount mismatched({{0, 10, 80}}, &g.p);
    // 16 cells instead of 48 for the same key: tables of different size cannot be added and stop
    // the program. The death test runs that in a child process, so the counts here stay as they
    // were.
    mismatched.counts[g.ac8].counters.assign(16, 1);
    EXPECT_DEATH(g.c += mismatched, "c.size\\(\\) == kv.second.counters.size\\(\\)");

    // Drops counts and windows but keeps the marked repeats of stats.
    g.c.reset();
    EXPECT_TRUE(g.c.counts.empty());
    EXPECT_TRUE(g.c.windows.empty());
    EXPECT_EQ(g.c.stats.at({0, 10, 80})[30].key, g.ac8);
}

// ---------------------------------------------------------------------------
// Training

TEST(UmiRepeatModel, SelectTrainingLoci) {
    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    auto counters = [](size_t size, std::vector<std::pair<size_t, uint32_t>> set) {
        RepeatCounters c;
        c.counters.assign(size, 0);
        for (auto& kv : set) c.counters[kv.first] = kv.second;
        return c;
    };
    // A locus is selected if most reads show n, the runner-up is directly beside n, and the mode
    // is at least 1.5 times the runner-up: 150 against 100 passes, 149 fails. Reads that all agree
    // are dropped at n = 6 but kept at n = 1.
    struct Case {
        const char* name;
        RepeatKey key;
        RepeatCounters c;
        bool selected;
    } cases[] = {
        {"mode at n, runner-up next to it", key("A", 6), counters(18, {{6, 150}, {5, 100}}), true},
        {"runner-up too close", key("A", 6), counters(18, {{6, 149}, {5, 100}}), false},
        {"runner-up two away", key("A", 6), counters(18, {{6, 150}, {4, 10}}), false},
        {"mode not at n", key("A", 6), counters(18, {{5, 150}, {6, 10}}), false},
        {"all reads at n >= 2", key("A", 6), counters(18, {{6, 150}}), false},
        {"all reads at n = 1", key("A", 1), counters(3, {{1, 150}}), true},
        {"a tie keeps the earlier index as mode", key("A", 6), counters(18, {{5, 150}, {6, 150}}), false},
        {"a tied runner-up is too close", key("A", 6), counters(18, {{6, 150}, {7, 150}}), false},
        {"empty counters, n = 0", key("A", 0), counters(0, {}), true},
        {"empty counters, n = 4", key("A", 4), counters(0, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatCountMap in, out;
        in[c.key] = c.c;
        m.selectTrainingLoci(in, out);
        EXPECT_EQ(out.size(), c.selected ? 1u : 0u);
    }
}

TEST(UmiRepeatModel, StartingCapsByMoments) {
    std::vector<double> w(24, 0.0);
    w[7] = 60;
    w[8] = 1000;
    w[9] = 20;
    int ins = 0, del = 0;
    // Takes the length counts, n = 8, the unit length and the number of reads, 60 + 1000 + 20 =
    // 1080, and sets both caps.
    repeatStartCaps(w, 8, 1, 1080, ins, del);
    // One step of the moment equations, solved to convergence by hand.
    auto cap = [](double rate, double s) { return int(std::lround(-10 * std::log10(rate / (9 * s)))); };
    double a = 0, b = 0;
    for (int it = 0; it < 100; ++it) {
        const double A = 1 - (a + b), T = 8 * 1080.0;
        // Both new rates come from the old pair, which is replaced after the two are known; using
        // the new a for b would be another iteration scheme. It settles near a = 0.0025 and b =
        // 0.0075, which gives an insertion cap of 26 and a deletion cap of 21.
        const double a2 = 20 / (T * std::pow(A - 0.1 * a, 7)), b2 = 60 / (T * std::pow(A - 0.1 * b, 7));
        a = a2;
        b = b2;
    }
    EXPECT_EQ(ins, cap(a, 0.1));
    EXPECT_EQ(del, cap(b, 0.1));
    // A rarer error has the higher phred cap: 20 gains against 60 losses.
    EXPECT_GT(ins, del);

    // Rates this high give caps below 10: raised to 10.
    repeatStartCaps({300, 1000, 300}, 1, 1, 1600, ins, del);
    EXPECT_EQ(ins, 10);
    EXPECT_EQ(del, 10);

    // No convergence (or no rate at all): 45 and 45.
    std::vector<double> zero(24, 0.0);
    repeatStartCaps(zero, 8, 1, 0, ins, del);
    EXPECT_EQ(ins, 45);
    EXPECT_EQ(del, 45);
    // A million reads on either side against a total of 1100 would need rates far above 1, so the
    // iteration has no solution to settle on.
    w[7] = 1000000;
    w[9] = 1000000;
    repeatStartCaps(w, 8, 1, 1100, ins, del);
    EXPECT_EQ(ins, 45);
    EXPECT_EQ(del, 45);
}

TEST(UmiRepeatModel, DescentFindsTheCapsThatMadeTheDistribution) {
    RepeatLengthSimulation sim("AC", 8, 6, 10);
    std::vector<double> planted;
    // The insertion cap comes first and the deletion cap second, here and in fitIndelCaps.
    ASSERT_TRUE(sim.distribution(28, 34, planted));
    double sum = 0;
    for (double v : planted) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-9);
    // The caps are both input and output: the search starts from these values, well away from the
    // planted 28 and 34, and must come within one of each.
    int ins = 40, del = 40;
    sim.fitIndelCaps(ins, del, planted, 1.00001);
    EXPECT_NEAR(ins, 28, 1);
    EXPECT_NEAR(del, 34, 1);
    // Caps outside [10, 254] are refused and leave the output alone.
    std::vector<double> untouched = {7.0};
    EXPECT_FALSE(sim.distribution(9, 30, untouched));
    EXPECT_FALSE(sim.distribution(30, 255, untouched));
    EXPECT_EQ(untouched, std::vector<double>{7.0});
}

namespace {

// The counts are stored under CA, one member of the class AC, CA, GT, TG, so the tests also see
// that training does not depend on which rotation was counted.
RepeatCountMap acCounts(uint32_t below, uint32_t at, uint32_t above) {
    RepeatCountMap m;
    std::vector<uint32_t>& c = m[encodeRepeatKey("CA", 8)].counters;
    c.assign(48, 0);
    c[7] = below;
    c[8] = at;
    c[9] = above;
    return m;
}

}  // namespace

TEST(UmiRepeatModel, TrainsOneClassOfRotationsAndComplements) {
    ErrorModelParam p;
    UMIRepeatErrorModel m(&p);
    m.train(acCounts(60, 1000, 20));
    // One counted repeat fills the whole class: AC and its rotation CA, with the reverse
    // complements GT and TG, all at count 8.
    ASSERT_EQ(m.contexts.size(), 4u);
    const RepeatContextRates& ac = m.contexts.at(key("AC", 8));
    for (const char* u : {"CA", "GT", "TG"}) {
        SCOPED_TRACE(u);
        const RepeatContextRates& r = m.contexts.at(key(u, 8));
        EXPECT_EQ(r.insQualCap, ac.insQualCap);
        EXPECT_EQ(r.delQualCap, ac.delQualCap);
        EXPECT_EQ(r.rates, ac.rates);
    }
    // The count table has 48 cells but the rates have 24, 3 x count without the unit length.
    ASSERT_EQ(ac.rates.size(), 24u);
    // Each rate is the log10 share of all reads at the locus: 60 of 1080 at one unit fewer.
    EXPECT_NEAR(ac.rates[7], std::log10(60.0 / 1080), 1e-12);
    EXPECT_NEAR(ac.rates[8], std::log10(1000.0 / 1080), 1e-12);
    EXPECT_NEAR(ac.rates[9], std::log10(20.0 / 1080), 1e-12);
    // No read showed 6 units. The cell stays 0.0 for no data, which is not to be read as a
    // frequency of 1.
    EXPECT_EQ(ac.rates[6], 0.0);
    EXPECT_GE(ac.insQualCap, 10);
    EXPECT_LE(ac.insQualCap, 254);
    // More deletions than insertions: the deletion cap is the lower.
    EXPECT_LT(ac.delQualCap, ac.insQualCap);
    // Training builds the lookup as well, extended to count 50 for each member of the class.
    EXPECT_TRUE(m.lookup.count(key("TG", 50)));
}

TEST(UmiRepeatModel, WindowsWithoutErrorsOnBothSidesTrainNothing) {
    ErrorModelParam p;
    struct Case {
        const char* name;
        RepeatCountMap counts;
    } cases[] = {
        {"8 reads at n - 1", acCounts(8, 1000, 20)},
        {"no reads at n + 1", acCounts(60, 1000, 0)},
        {"too few reads", acCounts(30, 50, 12)},
        {"empty map", RepeatCountMap()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UMIRepeatErrorModel m(&p);
        // A context from before must survive: train adds to the contexts and does not clear them,
        // so a size of 1 means that nothing was added and nothing removed.
        m.contexts[key("A", 3)].rates.assign(9, -1.0);
        m.train(c.counts);
        EXPECT_EQ(m.contexts.size(), 1u);
    }
}

TEST(UmiRepeatModel, FilterFileOfTheSelection) {
    testutil::TempDir dir("umirep");
    ErrorModelParam p;
    p.repeat_detail = dir.file("detail");
    UMIRepeatErrorModel m(&p);
    RepeatCountMap counts = acCounts(60, 1000, 20);
    counts[key("A", 6)].counters.assign(18, 0);
    counts[key("A", 6)].counters[6] = 5;  // every read at n: dropped
    m.train(counts);
    // The filter file lists the selected loci under the key they were counted with, CA, before the
    // classes are joined.
    EXPECT_EQ(testutil::readFile(dir.file("detail.filter")), "CA\t8\t7:60,8:1000,9:20\n");

    // The model keeps the pointer to p, so a changed path takes effect at the next train without a
    // new model.
    p.repeat_detail = dir.file("no/such/folder");
    try {
        m.train(counts);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open \"" + p.repeat_detail + ".filter\": No such file or directory\n");
    }
    // train appends \".filter\" to the path, so a link with that name leads the output to
    // /dev/full: it opens, and the data is then refused.
    ASSERT_EQ(symlink("/dev/full", dir.file("full.filter").c_str()), 0);
    p.repeat_detail = dir.file("full");
    try {
        m.train(counts);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write to \"" + p.repeat_detail + ".filter\": No space left on device\n");
    }

    // Without repeat_detail no file is written.
    testutil::TempDir quiet("umirep");
    ErrorModelParam q;
    UMIRepeatErrorModel n(&q);
    n.train(counts);
    EXPECT_TRUE(testutil::listDir(quiet.path()).empty());
}

TEST(UmiRepeatModel, CountsFileConstructorTrains) {
    testutil::TempDir dir("umirep");
    const std::string path = dir.file("counts.tsv");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    writeRepeatCounts(acCounts(60, 1000, 20), f);
    ASSERT_EQ(fclose(f), 0);
    ErrorModelParam p;
    UMIRepeatErrorModel fromFile(&p, path), direct(&p);
    direct.train(acCounts(60, 1000, 20));
    // The text holds caps and rates, so equal text means the constructor read the file and trained
    // just as the direct call did.
    EXPECT_EQ(saved(fromFile), saved(direct));
    EXPECT_EQ(fromFile.contexts.size(), 4u);
}
