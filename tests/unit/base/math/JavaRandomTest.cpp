/*
 * The generator and logarithm must reproduce Java's results bit for bit. Two tests run an embedded
 * Java program and compare its output line by line with the C++ values; the others check the state
 * handling without Java. Doubles are passed as the integer value of their bits, so no rounding in
 * text form can hide a difference.
 */
#include "base/math/JavaRandom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"

namespace {

// Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, which == on doubles wouldn't do.
// memcpy reads them without breaking the aliasing rules.
int64_t bitsOf(double d) {
    int64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The same draw sequence for one seed, as text: one value per line, doubles
// as their raw bits so the comparison is exact.
std::string drawSequence(int64_t seed) {
    std::ostringstream out;
    JavaUtil::Random r(seed);
    // The loops must match those in the Java program in kind, count and order, since the outputs
    // are compared by position. One seed gives 64 + 200 + 50 + 50 + 2001 + 5 = 2370 lines.
    for (int i = 0; i < 64; ++i) out << r.next(32) << '\n';
    for (int i = 0; i < 200; ++i) out << bitsOf(r.nextDouble()) << '\n';
    for (int i = 0; i < 50; ++i) out << (r.nextBoolean() ? 1 : 0) << '\n';
    for (int i = 0; i < 50; ++i) out << r.nextLong() << '\n';
    for (int i = 0; i < 2001; ++i) out << bitsOf(r.nextGaussian()) << '\n';
    // A reseed drops the cached deviate left by the odd count above.
    r.setSeed(int64_t(uint64_t(seed) + 1));  // wraps as Java does
    for (int i = 0; i < 5; ++i) out << bitsOf(r.nextGaussian()) << '\n';
    return out.str();
}

// The program has two modes: with "log" first it reads bit patterns from a file and prints the
// bits of their logarithms, otherwise each argument is a seed. Any change to the draws must be
// made in drawSequence too.
const char* kJavaSource = R"(
import java.util.Random;
public class Draws {
  public static void main(String[] a) throws Exception {
    StringBuilder sb = new StringBuilder();
    if (a[0].equals("log")) {
      for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get(a[1])))
        sb.append(Double.doubleToLongBits(StrictMath.log(Double.longBitsToDouble(Long.parseLong(line))))).append('\n');
      System.out.print(sb);
      return;
    }
    for (String s : a) {
      long seed = Long.parseLong(s);
      Random r = new Random(seed);
      for (int i = 0; i < 64; ++i) sb.append(r.nextInt()).append('\n');
      for (int i = 0; i < 200; ++i) sb.append(Double.doubleToRawLongBits(r.nextDouble())).append('\n');
      for (int i = 0; i < 50; ++i) sb.append(r.nextBoolean() ? 1 : 0).append('\n');
      for (int i = 0; i < 50; ++i) sb.append(r.nextLong()).append('\n');
      for (int i = 0; i < 2001; ++i) sb.append(Double.doubleToRawLongBits(r.nextGaussian())).append('\n');
      r.setSeed(seed + 1);
      for (int i = 0; i < 5; ++i) sb.append(Double.doubleToRawLongBits(r.nextGaussian())).append('\n');
    }
    System.out.print(sb);
  }
}
)";

TEST(JavaRandom, StreamEqualsJavaUtilRandom) {
    QV_NEED(testutil::haveTool("java"), "java");
    testutil::TempDir dir;
    const std::string src = dir.write("Draws.java", kJavaSource);
    const int64_t seeds[] = {0, 1, 42, -7, 0x5DEECE66DLL, INT64_MAX, INT64_MIN, 1234567890123LL};
    // java is given the source file itself, so there is no separate compile step. All seeds go
    // into one command, which starts the Java machine once.
    std::string cmd = "java " + src;
    std::string ours;
    for (int64_t s : seeds) {
        cmd += " " + std::to_string(s);
        ours += drawSequence(s);
    }
    // Error output is merged in, so if Java fails its message shows up in the size check below.
    const std::string theirs = testutil::runOutput(cmd + " 2>&1");
    ASSERT_FALSE(theirs.empty());
    const auto a = testutil::lines(ours), b = testutil::lines(theirs);
    // The sizes must agree before the loop, which indexes b by the length of a.
    ASSERT_EQ(a.size(), b.size()) << theirs.substr(0, 500);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "draw " << i;
}

// The reference log on values across the whole range, near 1 and subnormal.
TEST(JavaRandom, StrictLogEqualsReference) {
    QV_NEED(testutil::haveTool("java"), "java");
    testutil::TempDir dir;
    const std::string src = dir.write("Draws.java", kJavaSource);
    std::vector<double> xs = {0.0, -0.0, -1.0, 1.0, 2.0, 0.5, 1e-310, 4.9e-324, 1.7976931348623157e308,
                              std::numeric_limits<double>::infinity(), 1 + 0x1p-52, 1 - 0x1p-53,
                              1 + 0x1p-21, 1 - 0x1p-21, 0.7071067811865476, 1.4142135623730951};
    JavaUtil::Random r(7);
    for (int i = 0; i < 20000; ++i) xs.push_back(r.nextDouble());
    for (int i = 0; i < 5000; ++i) xs.push_back(1 + (r.nextDouble() - 0.5) * 1e-5);
    // Scales a value from [0.5, 1.5) by a power of two from -1074 to 973, which reaches down into
    // the subnormal range.
    for (int i = 0; i < 5000; ++i) xs.push_back(std::ldexp(r.nextDouble() + 0.5, int(r.next(11)) - 1074));
    std::string in, ours;
    for (double x : xs) {
        in += std::to_string(bitsOf(x)) + "\n";
        const double l = JavaUtil::strictLog(x);
        // Every NaN is turned into one quiet pattern, because Java's doubleToLongBits does the
        // same and the sign or payload would otherwise differ.
        ours += std::to_string(std::isnan(l) ? bitsOf(std::numeric_limits<double>::quiet_NaN()) : bitsOf(l)) + "\n";
    }
    const std::string vals = dir.write("x.txt", in);
    const std::string theirs = testutil::runOutput("java " + src + " log " + vals + " 2>&1");
    const auto a = testutil::lines(ours), b = testutil::lines(theirs);
    ASSERT_EQ(a.size(), b.size()) << theirs.substr(0, 500);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "log of bits " << bitsOf(xs[i]);
}

TEST(JavaRandom, KnownValuesAndCachedGaussian) {
    JavaUtil::Random r(42);
    EXPECT_EQ(r.next(32), -1170105035);  // java's new Random(42).nextInt()
    JavaUtil::Random g(42);
    // One computation yields two deviates: the first call steps the state and keeps the second
    // value for the next call.
    g.nextGaussian();
    const uint64_t after = g.state();
    g.nextGaussian();  // the cached deviate: no step
    EXPECT_EQ(g.state(), after);
    // Seeding again must also discard a cached deviate, or the first value would differ from that
    // of a fresh generator.
    g.setSeed(42);
    JavaUtil::Random fresh(42);
    EXPECT_EQ(bitsOf(g.nextGaussian()), bitsOf(fresh.nextGaussian()));
}

TEST(JavaRandom, TwoDoublesAtOnceEqualTwoDraws) {
    JavaUtil::Random one(7), two(7);
    for (int i = 0; i < 100000; ++i) {
        double a, b;
        // The combined call must use up as many steps as two single draws and fill a before b;
        // comparing the state on each round catches a drift at once.
        one.nextTwoDoubles(a, b);
        const double x = two.nextDouble();
        const double y = two.nextDouble();
        ASSERT_EQ(bitsOf(a), bitsOf(x)) << i;
        ASSERT_EQ(bitsOf(b), bitsOf(y)) << i;
        ASSERT_EQ(one.state(), two.state()) << i;
    }
}

TEST(JavaRandom, RawStateStepsWithoutScrambling) {
    JavaUtil::Random r;
    r.setState(0x5DEECE65EULL);
    // This is one step of the generator modulo 2^48. The product may wrap in 64 bits, which
    // doesn't matter as only the low 48 are kept.
    const uint64_t expect = (0x5DEECE65EULL * 0x5DEECE66DULL + 11) & ((uint64_t(1) << 48) - 1);
    // Asking for a single bit still advances the state by one full step.
    r.next(1);
    EXPECT_EQ(r.state(), expect);
}

}  // namespace
