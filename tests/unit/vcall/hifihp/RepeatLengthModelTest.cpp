// The repeat-length error model: estimation windows, the model text written
// and read back, completion of missing values and lookups with back-off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/hifihp/RepeatLengthModel.h"
#include "readdata/io/IOHandle.h"

namespace {

namespace ru = RepeatUtils;

// Code of unit text (upper case) with flanks, count c.
ru::Code makeCode(const std::string& left, const std::string& unit, const std::string& right, unsigned c) {
    // Done before any code is computed, so that each test can call this helper without a set-up
    // step of its own.
    ru::fillBaseCode();
    // The unit is written once here and c - 1 times in the loop, so c must be at least 1.
    std::string w = left + unit;
    for (unsigned i = 1; i < c; ++i) w += unit;
    w += right;
    ru::Window win;
    win.bases = w.data();
    win.start = 0;
    win.end = Locus(w.size());
    ru::Code code = 0;
    // The repeat starts right after the left flank, and one flank length is passed for both sides,
    // so left and right must have the same number of letters. The window points into the local w
    // and is not used after this call.
    EXPECT_TRUE(ru::contextCode(win, Locus(left.size()), int(unit.size()), c, int(left.size()), code));
    return code;
}

std::string saveText(const ru::Model& m) {
    MallocIOHandle out;
    EXPECT_TRUE(m.save(&out));
    return std::string(reinterpret_cast<const char*>(out.bytes()), out.length());
}

// Loads without an error string, which selects the tolerant reader: a line it can't use is skipped
// and load still returns true.
ru::Model loadText(const std::string& text) {
    ru::fillBaseCode();
    ru::Model m;
    EXPECT_TRUE(m.load(text));
    return m;
}

// Reads per observed count, with 3 * c slots as in the model's own distributions. The values go in
// from index from onward, and from plus their number must not exceed 3 * c.
std::vector<unsigned> histogram(unsigned c, unsigned from, std::vector<unsigned> values) {
    std::vector<unsigned> h(3 * c, 0);
    for (size_t i = 0; i < values.size(); ++i) h[from + i] = values[i];
    return h;
}

// Counts next to the true one join the window only with enough reads and a gentle enough decay. In
// the second row the step from 20 to 80 is fourfold while 80 to 100 is only 1.25. In the third, 9
// reads sit directly below count 10. Both times the context gets no entry at all, rather than a
// one-sided one.
TEST(RepeatModelEstimateTest, WindowStopsAtFewReadsOrSteepDecay) {
    const ru::Code code = makeCode("", "A", "", 10);
    struct Case {
        const char* what;
        std::vector<unsigned> h79;  // h[7..13]
        bool entry;
    } cases[] = {
        {"worked example", {5, 20, 40, 100, 30, 15, 0}, true},
        {"neighbour below decays too steeply", {5, 20, 80, 100, 30, 15, 0}, false},
        {"neighbour below holds 9 reads", {5, 20, 9, 100, 30, 15, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ru::Stat stat;
        std::vector<unsigned> h = histogram(10, 7, c.h79);
        stat.add(code, h);
        ru::Model m;
        stat.estimate(m, 100, 1.5);
        // The estimate uses up the collected histograms, so a Stat has to be filled again before
        // another one.
        EXPECT_TRUE(stat.entries.empty());
        ASSERT_EQ(m.distributions.count(code), size_t(c.entry));
        if (!c.entry) continue;
        const std::vector<double>& v = m.distributions.at(code);
        ASSERT_EQ(v.size(), 30u);
        const double expect[] = {20, 40, 100, 30, 15};
        for (int k = 0; k < 30; ++k) {
            // The window is 8 to 12 and holds 20 + 40 + 100 + 30 + 15 = 205 reads. The 5 reads at
            // count 7 lie outside it and are not part of the divisor. Values are -10 * log10 of
            // the share, and -1 marks a count without a value.
            if (k >= 8 && k <= 12) EXPECT_NEAR(v[size_t(k)], -10 * std::log10(expect[k - 8] / 205), 1e-12) << k;
            else EXPECT_EQ(v[size_t(k)], -1.0) << k;
        }
    }
}

// Context a has 160 reads and b has 90, so with a minimum of 100 only a gets its own entry. The
// reads of b still count for the shorter flanks.
TEST(RepeatModelEstimateTest, ShorterFlanksFromSummedLongerContexts) {
    const ru::Code a = makeCode("ca", "A", "tg", 10), b = makeCode("ga", "A", "tg", 10);
    ru::Stat stat;
    std::vector<unsigned> h1 = histogram(10, 9, {30, 100, 30}), h2 = histogram(10, 9, {20, 50, 20});
    stat.add(a, h1);
    stat.add(b, h2);
    ru::Model m;
    stat.estimate(m, 100, 1.5);
    // flank 2: only a has 100 reads or more; flank 1 and 0 sum both
    EXPECT_EQ(m.distributions.count(a), 1u);
    EXPECT_EQ(m.distributions.count(b), 0u);
    // Each call takes the outermost letter off both sides: ca and tg become a and t, then nothing.
    // From there on a and b share a code.
    const ru::Code one = ru::shortenFlank(a), zero = ru::shortenFlank(one);
    EXPECT_EQ(one, ru::shortenFlank(b));
    ASSERT_EQ(m.distributions.count(one), 1u);
    ASSERT_EQ(m.distributions.count(zero), 1u);
    // Both histograms added give 50, 150, 50, so the true count has 150 of 250 reads.
    EXPECT_NEAR(m.distributions.at(zero)[10], -10 * std::log10(150.0 / 250), 1e-12);
    // text order: count, then flank length
    EXPECT_EQ(saveText(m),
              "A\t10\t10\t10\t9:6.989700,10:2.218487,11:6.989700\n"
              "aAt\t10\t10\t10\t9:6.989700,10:2.218487,11:6.989700\n"
              "caAtg\t10\t10\t10\t9:7.269987,10:2.041200,11:7.269987\n");
}

TEST(RepeatModelTextTest, SurvivesSaveLoadSave) {
    const ru::Code code = makeCode("g", "CA", "t", 7);
    ru::Stat stat;
    std::vector<unsigned> h = histogram(7, 5, {12, 40, 200, 35, 11});
    stat.add(code, h);
    ru::Model m;
    stat.estimate(m, 100, 1.5);
    const std::string first = saveText(m);
    ru::Model loaded = loadText(first);
    // the loaded values are -0.1 x the written ones at the written counts
    const std::vector<double>& lv = loaded.distributions.at(code);
    const std::vector<double>& ev = m.distributions.at(code);
    // The text keeps six decimals, which is why the comparison can't be tighter.
    for (int k = 5; k <= 9; ++k) EXPECT_NEAR(lv[size_t(k)], -0.1 * ev[size_t(k)], 1e-6);
    // and written back they give the same text
    ru::Model back;
    // Loading also fills the counts that had no value, so only 5 to 9 are copied back. The rest
    // stay at -1, which save leaves out, and the sign and scale return to those of the estimate.
    for (const auto& kv : loaded.distributions) {
        std::vector<double> v(kv.second.size(), -1.0);
        for (int k = 5; k <= 9; ++k) v[size_t(k)] = -10 * kv.second[size_t(k)];
        back.distributions[kv.first] = v;
    }
    EXPECT_EQ(saveText(back), first);
}

TEST(RepeatModelTextTest, ReaderLinesAndCompletion) {
    ru::fillBaseCode();
    // The worked line: unit C, A with flanks a and g, count 7.
    ru::Model m = loadText("aCAg\t7\t10\t10\t6:12.5,7:0.3\n");
    const ru::Code code = makeCode("a", "CA", "g", 7);
    ASSERT_EQ(m.distributions.count(code), 1u);
    const std::vector<double>& v = m.distributions.at(code);
    ASSERT_EQ(v.size(), 21u);
    EXPECT_DOUBLE_EQ(v[6], -1.25);
    EXPECT_DOUBLE_EQ(v[7], -0.03);
    // completion: below by the step 6 -> 7, above by the step 7 -> 6
    EXPECT_DOUBLE_EQ(v[5], -1.25 + (-1.25 - -0.03));
    EXPECT_DOUBLE_EQ(v[8], -0.03 + (-0.03 - -1.25));
    EXPECT_EQ(m.largestFlank, 1u);
    // A flanked line alone opens no range of counts for its unit.
    EXPECT_TRUE(m.unitRanges.empty());

    struct Skip {
        const char* what;
        const char* text;
    } skips[] = {
        {"count above 1023", "A\t1024\t10\t10\t3:1.0\n"},
        {"count 0", "A\t0\t10\t10\t0:1.0\n"},
        {"11 flank letters", "acgtacgtacgAtgcatgcatgc\t5\t10\t10\t4:1.0\n"},
        {"unit of 5 bases", "ACGTA\t5\t10\t10\t4:1.0\n"},
        {"no unit", "ag\t5\t10\t10\t4:1.0\n"},
        {"not a base", "ANA\t5\t10\t10\t4:1.0\n"},
        {"no tab after the third number", "A\t5\t10\t10 4:1.0\n"},
        {"missing number", "A\t5\t10\t4:1.0\n"},
    };
    // Each text breaks one rule of the line format, such as a count of 1 to 1023 or at most 10
    // letters per flank, and must leave the model empty.
    for (const Skip& s : skips) {
        SCOPED_TRACE(s.what);
        ru::Model k = loadText(s.text);
        EXPECT_TRUE(k.distributions.empty());
        EXPECT_TRUE(k.unitRanges.empty());
    }
    // A pair cut by the end of the text is not stored; the others are, and a
    // third part is ignored.
    ru::Model t = loadText("A\t5\t10\t10\t4:10:3,5:1.0,6:20");
    const std::vector<double>& tv = t.distributions.at(makeCode("", "A", "", 5));
    EXPECT_DOUBLE_EQ(tv[4], -1.0);
    EXPECT_DOUBLE_EQ(tv[5], -0.1);
    // Had the cut pair been stored, this would be -2.0.
    EXPECT_DOUBLE_EQ(tv[6], -0.1 + 0.9);  // extrapolated, not the cut 20
}

TEST(RepeatModelTextTest, StrictReaderRefusesTheFirstDamagedLine) {
    ru::fillBaseCode();
    const std::string good = "A\t5\t10\t10\t4:10,5:1,6:10\n";
    // The text is a std::string because one row holds a NUL byte and needs an explicit length; a
    // plain C string would end there.
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // null: accepted
    } cases[] = {
        {"whole lines", good + "cAg\t5\t10\t10\t5:2,6:12:3\n", nullptr},
        {"garbage line", good + "no usable line\n", "line 2 has no context, count and two numbers followed by a tab"},
        {"empty line", good + "\n", "line 2 has no context, count and two numbers followed by a tab"},
        {"cut short", good + "A\t6\t10\t10\t5:1", "line 2 is cut short (no end of line)"},
        {"value abc", "A\t10\t10\t10\t10:abc\n", "line 1 has a value that is not a finite number"},
        {"value nan", "A\t10\t10\t10\t10:nan\n", "line 1 has a value that is not a finite number"},
        {"no index", "A\t10\t10\t10\tx:1\n", "line 1 has a value that is not index:number"},
        {"index with a tail", "A\t10\t10\t10\t1x:1\n", "line 1 has a value that is not index:number"},
        {"index past int64", "A\t10\t10\t10\t99999999999999999999:1\n", "line 1 has a value that is not index:number"},
        {"blank before a value", "A\t10\t10\t10\t1: 1\n", "line 1 has a value that is not a finite number"},
        {"hexadecimal value", "A\t10\t10\t10\t1:0x10\n", "line 1 has a value followed by neither a comma nor the end of line"},
        {"third part with a tail", "A\t10\t10\t10\t1:1:2y\n", "line 1 has a third part that is not a number"},
        {"index beyond 3c", "A\t2\t10\t10\t6:1\n", "line 1 has an index outside 0 to three times the count"},
        {"byte after a value", "A\t5\t10\t10\t4:1\xe9\n",
         "line 1 has a value followed by neither a comma nor the end of line"},
        {"NUL byte", good + std::string("A\t5\0\n", 5), "line 2 holds a NUL byte"},
        {"count 0", "A\t0\t10\t10\t0:1.0\n", "line 1 has a count outside 1 to 1023"},
        {"unit of 5 bases", "ACGTA\t5\t10\t10\t4:1.0\n",
         "line 1 has a context without a unit of 1 to 4 bases between flanks of at most 10"},
        {"not a base", "ANA\t5\t10\t10\t4:1.0\n", "line 1 has a context letter that is no base"},
        // A context and count given again would merge into the first.
        {"context twice", good + "cAg\t5\t10\t10\t5:2\nA\t5\t10\t10\t5:3\n",
         "line 3: a second repeat model row for context A count 5 (the first is at line 1)"},
        {"flanked context twice", good + "cAg\t5\t10\t10\t5:2\nA\t6\t10\t10\t5:2\ncAg\t5\t10\t10\t5:3\n",
         "line 4: a second repeat model row for context cAg count 5 (the first is at line 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ru::Model m;
        std::string error;
        // Passing an error string selects the strict reader, which returns false where the
        // tolerant one skips the line. On success the string stays empty.
        EXPECT_EQ(m.load(c.text, &error), c.error == nullptr);
        EXPECT_EQ(error, c.error ? c.error : "");
    }
}

TEST(RepeatModelLookupTest, UnitRangesOffsetsAndBackOff) {
    ru::fillBaseCode();
    const std::string text =
        "A\t5\t10\t10\t4:10,5:1,6:10\n"
        "A\t8\t10\t10\t7:10,8:2,9:10\n"
        "cAg\t5\t10\t10\t4:20,5:1,6:20\n";
    // The unflanked lines for A give counts 5 and 8, so its range is 5 to 8 and the gap at 6 and 7
    // has to be filled.
    ru::Model m = loadText(text);
    // counts 6 and 7 are made from 5 by shifting one index up
    const ru::Code a5 = makeCode("", "A", "", 5);
    ASSERT_EQ(m.distributions.count(ru::codeWithCount(a5, 6)), 1u);
    ASSERT_EQ(m.distributions.count(ru::codeWithCount(a5, 7)), 1u);
    EXPECT_DOUBLE_EQ(m.distributions.at(ru::codeWithCount(a5, 6))[6], -0.1);
    EXPECT_DOUBLE_EQ(m.distributions.at(ru::codeWithCount(a5, 7))[7], -0.1);
    EXPECT_DOUBLE_EQ(m.distributions.at(ru::codeWithCount(a5, 7))[6], -1.0);

    ru::Model::Dist d;
    // true count 12 uses count 8 with offset -4
    ASSERT_TRUE(m.lookup(makeCode("", "A", "", 12), 12, d));
    // The offset is the count used minus the true count, 8 - 12, and is added to the observed
    // count before indexing: at(12) reads index 8. Indexes beyond either end are held at 0 and
    // last, here 3 * 8 - 1 = 23.
    EXPECT_EQ(d.offset, -4);
    EXPECT_EQ(d.last, 23);
    EXPECT_DOUBLE_EQ(d.at(12), -0.2);
    EXPECT_DOUBLE_EQ(d.at(-100), d.values[0]);
    EXPECT_DOUBLE_EQ(d.at(1000), d.values[23]);
    // below the range: count 5, offset 2
    ASSERT_TRUE(m.lookup(a5, 3, d));
    // The count argument decides, not the count inside the code: a5 carries 5, yet the lookup is
    // for 3.
    EXPECT_EQ(d.offset, 2);
    // a flank-3 context with only an unflanked line for its count backs off
    ASSERT_TRUE(m.lookup(makeCode("ttt", "A", "ggg", 8), 8, d));
    // The result points into the model's own vector, so d must not be used after m is gone.
    EXPECT_EQ(d.values, m.distributions.at(ru::codeWithCount(a5, 8)).data());
    // the flank-1 line is found for its own context
    ASSERT_TRUE(m.lookup(makeCode("tc", "A", "gg", 5), 5, d));
    EXPECT_EQ(d.values, m.distributions.at(makeCode("c", "A", "g", 5)).data());
    // no unit range for C
    EXPECT_FALSE(m.lookup(makeCode("", "C", "", 5), 5, d));

    // Without flank lines a count outside the unit's range has no result.
    ru::Model plain = loadText("A\t5\t10\t10\t4:10,5:1,6:10\n");
    // Unlike m above, which answers count 12 with its line for 8, this model doesn't fall back
    // from 6 to 5.
    EXPECT_FALSE(plain.lookup(a5, 6, d));
    EXPECT_TRUE(plain.lookup(a5, 5, d));
}

TEST(RepeatModelLookupTest, CompletionUsesTheParentsSteps) {
    ru::fillBaseCode();
    // parent A/5 has values 3..7; the flanked context only 5 and 6
    ru::Model m = loadText(
        "A\t5\t10\t10\t3:30,4:20,5:1,6:15,7:25\n"
        "cAg\t5\t10\t10\t5:2,6:12\n");
    // A missing value is the parent's value shifted by the difference at the neighbour nearer the
    // known counts. At 5 the context has -0.2 and the parent -0.1, so index 4 becomes -2.0 - 0.1 =
    // -2.1.
    const std::vector<double>& v = m.distributions.at(makeCode("c", "A", "g", 5));
    // below 5: parent's steps
    EXPECT_NEAR(v[4], -2.0 + (-0.2) - (-0.1), 1e-12);
    // Filling has to go outward, since index 3 builds on the value just made for 4: -3.0 - 0.1 =
    // -3.1.
    EXPECT_NEAR(v[3], -3.0 + v[4] - (-2.0), 1e-12);
    // above 6: parent's step from 6 to 7
    EXPECT_NEAR(v[7], -2.5 + (-1.2) - (-1.5), 1e-12);
    // then linear extrapolation outward
    EXPECT_NEAR(v[2], v[3] + (v[3] - v[4]), 1e-12);
    // The parent line ends at 7, so the last step is repeated: -2.2 follows -1.2, which gives -3.2
    // here.
    EXPECT_NEAR(v[8], v[7] + (v[7] - v[6]), 1e-12);
}

}  // namespace
