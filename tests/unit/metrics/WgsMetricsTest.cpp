/*
 * Checks the theoretical heterozygous SNP sensitivity and the whole-genome coverage statistics.
 * The sensitivity is compared with Picard's, run through a small Java program that gets the same
 * cases as a text file, then tried on empty distributions and on the random draw beneath it.
 * Because the calculation samples at random, the results can agree only if the generator follows
 * the same sequence from the same start. WgsMetricsData is filled directly: add sums raw counts,
 * and finish derives the statistics from the depth histogram.
 */
#include "algo/metrics/HetSensitivity.h"
#include "algo/metrics/WgsMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"

namespace {

const char* kPicardJar = "/usr/share/java/picard.jar";

// Picard's own theoretical sensitivity over the cases of a file: per case a
// line with the sample size, one with the qualities, one with the depths.
const char* kJavaSource = R"(
import java.nio.file.*;
import java.util.*;
public class Sens {
  static double[] values(String line) {
    String[] f = line.trim().split(" ");
    double[] v = new double[f.length];
    for (int i = 0; i < f.length; ++i) v[i] = Double.parseDouble(f[i]);
    return v;
  }
  public static void main(String[] a) throws Exception {
    List<String> l = Files.readAllLines(Paths.get(a[0]));
    for (int i = 0; i + 2 < l.size(); i += 3) {
      int n = Integer.parseInt(l.get(i).trim());
      double r = picard.analysis.TheoreticalSensitivity.hetSNPSensitivity(values(l.get(i + 2)), values(l.get(i + 1)),
                                                                          n, 3.0, false);
      System.out.println(Double.toString(r));
    }
  }
}
)";

// quality and depth are distributions in which the index is the value and the entry its share.
struct SensitivityCase {
    int32_t sampleSize;
    std::vector<double> quality;
    std::vector<double> depth;
};

// The sum must not be 0, or every entry becomes NaN. Tests that need an all-zero distribution
// therefore build the vector themselves.
std::vector<double> normalized(std::vector<double> v) {
    double sum = 0;
    for (double x : v) sum += x;
    for (double& x : v) x /= sum;
    return v;
}

// A bell curve centred on mean with variance mean, cut to the depths 0 to n - 1 and scaled to sum
// to 1.
std::vector<double> poissonLike(size_t n, double mean) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::exp(-(double(i) - mean) * (double(i) - mean) / (2 * mean));
    return normalized(v);
}

// Each entry is a quality and its weight. Qualities must be below n, as the index is not checked.
std::vector<double> qualities(std::initializer_list<std::pair<size_t, double>> entries, size_t n = 127) {
    std::vector<double> v(n, 0.0);
    for (const auto& e : entries) v[e.first] = e.second;
    return normalized(v);
}

std::string joined(const std::vector<double>& v) {
    std::string s;
    char buf[40];
    for (double x : v) {
        // 17 significant digits bring a double back unchanged, so both sides compute from
        // identical inputs. The trailing space is trimmed by the Java reader.
        snprintf(buf, sizeof buf, "%.17g ", x);
        s += buf;
    }
    return s;
}

}  // namespace

TEST(HetSensitivity, EqualsPicard) {
    QV_NEED(testutil::haveTool("java"), "java");
    QV_NEED(access(kPicardJar, R_OK) == 0, "Picard (picard.jar)");
    // The first three cases must have a sensitivity above 0, which the loop at the end checks by
    // index; keep them in front.
    const std::vector<SensitivityCase> cases = {
        {1500, qualities({{20, 0.1}, {30, 0.5}, {37, 2}, {41, 0.2}, {2, 0.05}}, 45), poissonLike(251, 30)},
        {300, qualities({{20, 0.1}, {30, 0.5}, {37, 2}}), poissonLike(60, 30)},
        {2000, qualities({{12, 1}, {13, 1}}), poissonLike(80, 8)},
        {500, qualities({{35, 1}}), poissonLike(40, 3)},
        // Depths past 1000 are not considered.
        {20, qualities({{25, 1}, {40, 3}}), poissonLike(1200, 900)},
        {0, qualities({{30, 1}}), poissonLike(30, 10)},
    };
    testutil::TempDir dir;
    const std::string src = dir.write("Sens.java", kJavaSource);
    std::string input;
    for (const auto& c : cases)
        input += std::to_string(c.sampleSize) + "\n" + joined(c.quality) + "\n" + joined(c.depth) + "\n";
    const std::string in = dir.write("cases.txt", input);
    // A short run: the client compiler and one collector (Java's arithmetic
    // is the same at every compiler tier).
    const auto theirs = testutil::lines(testutil::runOutput(
        std::string("java -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp ") + kPicardJar + " " + src + " " + in +
        " 2>&1"));
    // The error output is mixed into the lines, so a failed compile or run shows as a wrong count,
    // with its first line as the message.
    ASSERT_EQ(theirs.size(), cases.size()) << (theirs.empty() ? "" : theirs[0]);
    for (size_t i = 0; i < cases.size(); ++i) {
        const double want = std::stod(theirs[i]);
        const double got = computeHetSensitivity(cases[i].quality, cases[i].depth, cases[i].sampleSize, 3.0);
        EXPECT_NEAR(got, want, 1e-12) << "case " << i;
        // Guards against both sides agreeing on 0 for ordinary inputs.
        if (i < 3) {
            EXPECT_GT(got, 0.0) << "case " << i;
        }
    }
}

TEST(HetSensitivity, EdgeCases) {
    const auto q = qualities({{30, 1}, {20, 1}});
    EXPECT_EQ(computeHetSensitivity(q, poissonLike(50, 20), 0, 3.0), 0.0);
    // All depth at 0: no alternate read can reach the first threshold.
    std::vector<double> atZero(50, 0.0);
    atZero[0] = 1;
    EXPECT_EQ(computeHetSensitivity(q, atZero, 100, 3.0), 0.0);
    EXPECT_EQ(computeHetSensitivity(q, {}, 100, 3.0), 0.0);
    EXPECT_EQ(computeHetSensitivity(std::vector<double>(127, 0.0), poissonLike(50, 20), 100, 3.0), 0.0);
    // The generator restarts each call.
    const double a = computeHetSensitivity(q, poissonLike(60, 20), 300, 3.0);
    EXPECT_EQ(computeHetSensitivity(q, poissonLike(60, 20), 300, 3.0), a);
    EXPECT_GT(a, 0.5);
}

TEST(HetSensitivity, DrawGivesUpAfter600Attempts) {
    JavaUtil::Random rng;
    rng.setState(0x5DEECE65EULL);
    // No weight can be drawn, so after the last attempt the answer is index 0.
    EXPECT_EQ(drawWeightedIndex(std::vector<double>(127, 0.0), rng), 0u);
    // Two uniform values (four steps) per attempt.
    JavaUtil::Random ref;
    ref.setState(0x5DEECE65EULL);
    // Steps a second generator 2400 times from the same state. Equal states show that the draw
    // used exactly that many steps, on which every later draw depends.
    for (int i = 0; i < 600 * 4; ++i) ref.next(1);
    EXPECT_EQ(rng.state(), ref.state());

    // A single weight of 1 at q: every draw is q unless all attempts fail.
    std::vector<double> w(127, 0.0);
    w[40] = 1;
    int zeros = 0, fortys = 0;
    for (int i = 0; i < 20000; ++i) {
        const size_t d = drawWeightedIndex(w, rng);
        // Index 0 has weight 0, so a 0 here can only mean that all attempts failed.
        zeros += d == 0;
        fortys += d == 40;
    }
    EXPECT_EQ(zeros + fortys, 20000);
    // An attempt picks one of 127 entries, so 600 misses in a row have the probability (126 /
    // 127)^600, about 0.0087, or some 174 of 20000 draws. The limits 66 and 600 leave room for
    // chance.
    EXPECT_GT(zeros, 20000 / 100 / 3);
    EXPECT_LT(zeros, 20000 / 100 * 3);
}

TEST(WgsMetricsData, AddExtendsHistograms) {
    WgsMetricsData a, b;
    a.depthHistogram = {1, 2};
    b.depthHistogram = {1, 1, 5};
    b.genomeTerritory = 7;
    b.excOverlap = 3;
    b.atLeast[13] = 2;
    b.meanCoverage = 9;
    a.add(b);
    // a has no entry for depth 2, so its histogram grows and takes over the 5.
    EXPECT_EQ(a.depthHistogram, (std::vector<int64_t>{2, 3, 5}));
    EXPECT_EQ(a.genomeTerritory, 7);
    EXPECT_EQ(a.excOverlap, 3);
    EXPECT_EQ(a.atLeast[13], 2);
    // The mean is derived by finish and cannot be summed, so b's 9 is ignored.
    EXPECT_EQ(a.meanCoverage, 0);
}

TEST(WgsMetricsData, FinishStatistics) {
    struct Case {
        std::vector<int64_t> histogram;
        double mean, sd, median, mad;
    };
    // The index is the depth and the entry the number of positions. {0, 2, 0, 0, 2} means depths
    // 1, 1, 4, 4: mean 2.5, deviation sqrt(4 * 2.25 / 3) = sqrt(3), and every position 1.5 from
    // the median.
    const std::vector<Case> cases = {
        // One position: the median is the first depth listed.
        {{0, 0, 0, 1}, 3, 0, 0, 0},
        {{0, 2, 0, 0, 2}, 2.5, std::sqrt(3.0), 2.5, 1.5},
        {{3, 0, 1}, 0.5, 1, 0, 0},
        {{0, 0, 0}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        WgsMetricsData d;
        d.depthHistogram = c.histogram;
        // The same territory for all cases, though the histograms hold 0 to 4 positions: the mean
        // comes from the histogram, not from the territory.
        d.genomeTerritory = 4;
        d.excDupe = 2;
        d.finish(10);
        EXPECT_DOUBLE_EQ(d.meanCoverage, c.mean);
        EXPECT_DOUBLE_EQ(d.sdCoverage, c.sd);
        EXPECT_DOUBLE_EQ(d.medianCoverage, c.median);
        EXPECT_DOUBLE_EQ(d.madCoverage, c.mad);
        // No qualities: no sensitivity.
        EXPECT_EQ(d.hetSnpSensitivity, 0);
        EXPECT_EQ(d.hetSnpQ, 0);
    }
    // No territory: the sums stay raw.
    WgsMetricsData empty;
    empty.excMapq = 12;
    empty.depthHistogram = {0, 0};
    empty.finish(10);
    EXPECT_EQ(empty.excMapq, 12);
    EXPECT_EQ(empty.pctExcTotal, 0);
}
