#include "base/math/SpecialFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const double kEps = 2.220446049250313e-16;
const double kInf = std::numeric_limits<double>::infinity();
const std::string kDollars(72, '$');

struct Case {
    double x, expected;
};

// mpmath at 60 digits on the exact double argument: float(mp.digamma(x)).
const Case kDigammaPositive[] = {
    {1.0, -0.5772156649015329},   {2.0, 0.42278433509846713},   {0.5, -1.9635100260214235},
    {10.0, 2.251752589066721},    {10.5, 2.3030010342976865},   {1e9, 20.723265836446412},
    {1e-08, -100000000.57721564}, {0.001, -1000.5755719318103}, {3.7, 1.1671535393615113},
    {9.999, 2.2516474172057355},  {10.000000000000002, 2.2517525890667214},
    {25.0, 3.198742512851974},    {150.25, 5.008969095021217},  {100000.0, 11.512920464961896},
    {200000000.0, 19.113827922012312},
};
const Case kDigammaNegative[] = {
    {-0.5, 0.03648997397857652},  {-1.5, 0.7031566406452432},  {-3.3, 3.620353460592126},
    {-9.75, -0.8139190159811147}, {-10.25, 5.516858419886273}, {-12.5, 2.565195651274912},
    {-37.6, 2.6194776517426765},
};

// mpmath at 60 digits: mp.erfinv(x) on the exact double argument.
const Case kErfInverse[] = {
    {1e-300, 8.86226925452758e-301},
    {1e-10, 8.862269254527581e-11},
    {0.1, 0.08885599049425769},
    {0.5, 0.4769362762044699},
    {-0.7, -0.7328690779592167},
    {0.8, 0.9061938024368233},
    {0.8000000000000002, 0.9061938024368236},
    {0.85, 1.0179024648320276},
    {-0.93, -1.2812143237490627},
    {0.9975, 2.1378252338818555},
    {0.9975000000000002, 2.137825233881865},
    {0.999, 2.3267537655135246},
    {0.99999, 3.123413274341571},
    {0.9999999990686774, 4.328028275800946},
    {-0.9999999999990905, -5.05125408524939},
};
// The last doubles below 1 fall just past the end of the outer series.
const Case kErfInverseNearOne[] = {
    {0.9999999999999998, 5.805018683193453},
    {0.9999999999999999, 5.8635847487551676},
};

// mpmath at 60 digits: the root of mp.erfc(x) = y by Newton's method.
const Case kErfcInverse[] = {
    {5e-324, 27.21329321081295},
    {1e-300, 26.209469960516124},
    {1e-100, 15.065574702592645},
    {1e-20, 6.601580622355143},
    {4.99e-16, 5.7358663339736005},
    {5e-16, 5.735694354927136},
    {1e-10, 4.572824967389486},
    {0.001, 2.3267537655135246},
    {0.0024999, 2.1378337925766084},
    {0.0025, 2.1378252338818506},
    {0.1, 1.163087153676674},
    {0.19999999, 0.9061938225825075},
    {0.2, 0.9061938024368232},
    {0.5, 0.4769362762044699},
    {1.5, -0.4769362762044699},
    {1.8, -0.9061938024368233},
    {1.80000001, -0.9061938225825074},
    {1.9, -1.1630871536766738},
    {1.999, -2.3267537655135464},
    {1.9999999999, -4.572824958544925},
    {1.9999999999999996, -5.74587239219118},
    {1.0000000001, -8.862269987795026e-11},
};

double ulps(double got, double expected) { return std::fabs(got - expected) / (std::fabs(expected) * kEps); }

// Restores the default report levels and control settings after a test.
struct ReportDefaults {
    ReportDefaults() { reset(); }
    ~ReportDefaults() { reset(); }
    static void reset() {
        mathErrorSetLevel(0);
        psiControlSet(0, 0, -1);
        psiControlClear();
    }
};

double estimate() {
    double e;
    long s;
    psiControlGet(e, s);
    return e;
}
long status() {
    double e;
    long s;
    psiControlGet(e, s);
    return s;
}

std::string reportHead(const char* routine, const char* number) {
    return " \n" + kDollars + "\n SUBPROGRAM " + routine + " REPORTS ERROR NO. " + number + "\n";
}
const std::string kReportTail = kDollars + "\n \n";

}  // namespace

TEST(SpecialFunctions, DigammaAgainstMpmath) {
    ReportDefaults defaults;
    for (const auto& c : kDigammaPositive) {
        SCOPED_TRACE(c.x);
        EXPECT_LE(ulps(DPSI(c.x), c.expected), 4);
        EXPECT_EQ(status(), 0);
        EXPECT_EQ(estimate(), kEps);
    }
    // The reflection through π/tan(πx) loses a few digits away from zero.
    for (const auto& c : kDigammaNegative) {
        SCOPED_TRACE(c.x);
        EXPECT_LE(ulps(DPSI(c.x), c.expected), 128);
        EXPECT_EQ(status(), 0);
    }
}

TEST(SpecialFunctions, DigammaPaths) {
    ReportDefaults defaults;
    // Series plus upward sum at 10, asymptotic form past 10: both obey the
    // recurrence ψ(x + 1) = ψ(x) + 1/x.
    EXPECT_NEAR(DPSI(11.0) - DPSI(10.0), 0.1, 4 * kEps);
    EXPECT_NEAR(DPSI(11.5) - DPSI(10.5), 1 / 10.5, 4 * kEps);
    EXPECT_NEAR(DPSI(10.5) - DPSI(9.5), 1 / 9.5, 4 * kEps);
    // Past XBIG the correction is dropped.
    EXPECT_EQ(DPSI(1e9), std::log(1e9) - 0.5e-9);
    // Half-integers: π/tan(πx) is negligible, so the estimate stays ε.
    DPSI(-0.5);
    EXPECT_EQ(estimate(), kEps);
    DPSI(-1.5);
    EXPECT_EQ(estimate(), kEps);
    EXPECT_EQ(status(), 0);
}

// The positive-argument digamma gives DPSI's very value on both paths and at
// their edges, and leaves the status and error estimate alone.
TEST(SpecialFunctions, DigammaPositiveIsDpsiWithoutItsState) {
    ReportDefaults defaults;
    std::vector<double> xs = {1e-300, 1e-5, 0.5, 1.0, 1.5, 2.0, 9.999999, 10.0, 10.000001, 10.5, 49.0, 1e8, 1e9, 1e300};
    for (int i = 0; i < 2000; ++i) xs.push_back(0.013 + i * 0.0731);
    for (double x : xs) {
        psiControlClear();
        const double got = digammaPositive(x);
        double e = 0;
        long st = 0;
        psiControlGet(e, st);
        EXPECT_EQ(e, 0.0) << x;
        EXPECT_EQ(got, DPSI(x)) << x;
    }
    // Other arguments are DPSI's: its status and value.
    psiControlClear();
    EXPECT_EQ(digammaPositive(-1.5), DPSI(-1.5));
    EXPECT_EQ(status(), 0);
}

// The batch gives digammaPositive's very bits whatever mix of paths (small,
// asymptotic, beyond the series, not positive) shares a batch, at any batch
// size, leaving the other outputs alone.
TEST(SpecialFunctions, DigammaBatchIsDigammaPositive) {
    ReportDefaults defaults;
    std::vector<double> xs = {1e-300, 1e-5, 0.5, 1.0, 1.5, 2.0, 9.999999, 10.0, 10.000001, 10.5, 49.0, 1e8, 1e9,
                              1e300, std::numeric_limits<double>::infinity(), -1.5};
    for (int i = 0; i < 3000; ++i) xs.push_back(0.013 + i * 0.0731);
    for (int i = 0; i < 300; ++i) xs.push_back(std::exp(i * 0.11 - 8));
    size_t next = 0;
    for (int round = 0; round < 400; ++round)
        for (int n = 1; n <= kDigammaBatch; ++n) {
            double x[kDigammaBatch], out[kDigammaBatch + 1];
            for (int k = 0; k < n; ++k) x[k] = xs[(next += 7) % xs.size()];
            out[n] = 42;
            digammaPositiveBatch(x, out, n);
            for (int k = 0; k < n; ++k) {
                const double want = digammaPositive(x[k]);
                EXPECT_EQ(std::memcmp(&out[k], &want, sizeof want), 0) << x[k] << " " << out[k] << " " << want;
            }
            EXPECT_EQ(out[n], 42);
        }
}

TEST(SpecialFunctions, DigammaDomainErrorsReturnStatus) {
    ReportDefaults defaults;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DPSI(0.0), 0.0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(estimate(), -1.0);
    EXPECT_EQ(out, reportHead("DPSI", "   1") + "Error: X is 0.0 \n" + kReportTail);

    for (double x : {-2.0, -7.0, -10.0, -11.0, -1e6}) {
        SCOPED_TRACE(x);
        psiControlClear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(DPSI(x), 0.0);
        out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status(), 2);
        EXPECT_EQ(estimate(), -1.0);
        char value[64];
        snprintf(value, sizeof value, "Error: X\t = %g \n", x);
        EXPECT_EQ(out, reportHead("DPSI", "   2") + "Error: X is a negative integer \n" + value + kReportTail);
    }

    // A lower level delta silences the report; the status still tells.
    mathErrorSetLevel(-4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DPSI(-3.0), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status(), 2);
    mathErrorSetLevel(0);
    // So does a lower level offset.
    psiControlSet(-4, 0, -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DPSI(0.0), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status(), 1);
}

TEST(SpecialFunctionsDeathTest, FatalReportsDoNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Ending here with status 0 would report a failure as success; the
    // caller must get control back and decide.
    EXPECT_EXIT(
        {
            DPSI(0.0);
            DPSI(-2.0);
            mathErrorReport("CALLER", 7, 5, "fatal level report", '.');
            _exit(DPSI(1.0) < 0 ? 3 : 4);
        },
        testing::ExitedWithCode(3), "X is a negative integer");
}

TEST(SpecialFunctions, DigammaPrecisionLoss) {
    ReportDefaults defaults;
    // Near a pole: value still returned, status -3, report at level 1.
    testing::internal::CaptureStderr();
    double v = DPSI(-2.000000001);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(v, 999999918.1824201, 1e-6 * 999999918.1824201);  // mpmath
    EXPECT_EQ(status(), -3);
    EXPECT_GT(estimate(), std::sqrt(kEps));
    EXPECT_EQ(out.rfind(reportHead("DPSI", "  -3") +
                            "Desired precision not achieved because X is too near a negative integer \n"
                            "or a zero of PSI(x) \n"
                            "TOL\t = 1.49012e-08 \nERR\t = ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("X\t = -2 \n" + kReportTail), std::string::npos) << out;
    EXPECT_EQ(out.find("Error:"), std::string::npos);

    // Near a negative zero of ψ.
    testing::internal::CaptureStderr();
    v = DPSI(-0.5040830082644554);
    testing::internal::GetCapturedStderr();
    EXPECT_LT(std::fabs(v), 1e-13);
    EXPECT_EQ(status(), -3);

    // Tolerance settings: 1 accepts anything; below ε is raised to ε, so a
    // half-integer (estimate exactly ε) passes; 0 selects √ε.
    psiControlSet(0, 1.0, -1);
    testing::internal::CaptureStderr();
    DPSI(-2.000000001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status(), 0);
    psiControlSet(0, 1e-20, -1);
    DPSI(-1.5);
    EXPECT_EQ(status(), 0);
    psiControlSet(0, 1e-12, -1);
    testing::internal::CaptureStderr();
    EXPECT_NEAR(DPSI(-2.00001), 100000.92275473064, 1e-6);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), -3);
    psiControlSet(0, 0, -1);
    DPSI(-2.00001);
    EXPECT_EQ(status(), 0);
    // The argument error scales the estimate.
    psiControlSet(0, 0, 1e-6);
    testing::internal::CaptureStderr();
    DPSI(-2.00001);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), -3);
    psiControlClear();
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(estimate(), 0.0);
}

TEST(SpecialFunctions, ChebyshevSeries) {
    ReportDefaults defaults;
    // cs[0] enters at half weight: 1 + 3 T1(0.5) + 4 T2(0.5) = 1 + 1.5 - 2.
    const double cs[] = {2.0, 3.0, 4.0};
    EXPECT_DOUBLE_EQ(DCSEVL(0.5, cs, 3), 0.5);
    EXPECT_DOUBLE_EQ(DCSEVL(-0.25, cs, 2), 1 - 0.75);
    EXPECT_DOUBLE_EQ(DCSEVL(0.3, cs, 1), 1.0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(DCSEVL(0.5, cs, 0), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reportHead("DCSEVL", "   1") + "NUMBER OF TERMS .LE. 0 \n\tARG =     0\n" + kReportTail);

    std::vector<double> many(1001, 0.0);
    many[0] = 2.0;
    many[1000] = 1.0;
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(DCSEVL(1.0, many.data(), 1001), 2.0);  // T_1000(1) = 1: all terms used
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reportHead("DCSEVL", "   2") + "NUMBER OF TERMS .GT. 1000 \n\tARG =  1001\n" + kReportTail);
}

TEST(SpecialFunctions, SeriesLength) {
    ReportDefaults defaults;
    const double os[] = {1.0, 0.5, 1e-3, 1e-6, 1e-9, 1e-12};
    long count = -1;
    testing::internal::CaptureStderr();
    DINITS(os, 6, 1e-8, count);
    EXPECT_EQ(count, 4);  // 1e-12 + 1e-9 + 1e-6 first exceeds 1e-8 at term 4
    DINITS(os, 6, 10.0, count);
    EXPECT_EQ(count, 1);  // never exceeded; the first term is not added
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::string etaReport =
        reportHead("DINITS", "   2") + "Requested accuracy ETA is too small. \nETA\t = 1e-13 \n" + kReportTail;
    testing::internal::CaptureStderr();
    DINITS(os, 6, 1e-13, count);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), etaReport);

    testing::internal::CaptureStderr();
    DINITS(os, 1, 1e-13, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), etaReport);

    testing::internal::CaptureStderr();
    DINITS(os, 0, 1e-13, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              reportHead("DINITS", "   1") + "Number of coefficients < 1 \n\tNOS =     0\n" + kReportTail + etaReport);
}

TEST(SpecialFunctions, ReportLevels) {
    ReportDefaults defaults;
    testing::internal::CaptureStderr();
    mathErrorReport("ROUTINE", 12, 1, "first line", ',');
    mathErrorText("second line", ',');
    mathErrorInt("COUNT", 42, ',');
    mathErrorReal("VALUE", '.', 0.125);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reportHead("ROUTINE", "  12") +
                                                          "first line \nsecond line \n\tCOUNT =    42\n"
                                                          "VALUE\t = 0.125 \n" +
                                                          kReportTail);

    // Level 2 and above: line formats come from the error-format catalogue.
    testing::internal::CaptureStderr();
    mathErrorReportInt("ROUTINE", 3, 2, "bad count", "N", 7, ',');
    mathErrorReal("R", '.', -1.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reportHead("ROUTINE", "   3") +
                                                          "Error: bad count \nError: N =     7\n"
                                                          "Error: R\t = -1.5 \n" +
                                                          kReportTail);

    // Level -2 and below print nothing.
    testing::internal::CaptureStderr();
    mathErrorReportReal("ROUTINE", 1, -2, "quiet", "X", 1.0, '.');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A level below -1000 stores level + 10000 as the delta.
    testing::internal::CaptureStderr();
    mathErrorReport("ROUTINE", 1, -10005, "sets the delta", '.');
    mathErrorReport("ROUTINE", 2, 3, "now at -2", '.');
    mathErrorSetLevel(-1);
    mathErrorReport("ROUTINE", 3, 2, "now at 1", '.');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reportHead("ROUTINE", "   3") + "now at 1 \n" + kReportTail);
    mathErrorSetLevel(0);

    // 9000 and above start a report at level - 10000 (plus the delta).
    testing::internal::CaptureStderr();
    mathErrorSetLevel(10001);
    mathErrorClose();
    mathErrorSetLevel(9500);
    mathErrorClose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reportHead(" ", "   0") + "  \n" + kReportTail);
}

TEST(SpecialFunctions, InverseErrorFunctionAgainstMpmath) {
    for (const auto& c : kErfInverse) {
        SCOPED_TRACE(c.x);
        EXPECT_LE(ulps(erfInverse(c.x), c.expected), 2);
    }
    for (const auto& c : kErfInverseNearOne) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(erfInverse(c.x), c.expected, 1e-12 * c.expected);
    }
    for (const auto& c : kErfcInverse) {
        SCOPED_TRACE(c.x);
        EXPECT_LE(ulps(erfcInverse(c.x), c.expected), 2);
    }
}

TEST(SpecialFunctions, InverseErrorFunctionEdges) {
    EXPECT_EQ(erfInverse(0.0), 0.0);
    EXPECT_EQ(erfInverse(1.0), kInf);
    EXPECT_EQ(erfInverse(-1.0), -kInf);
    for (double x : {1.0000000000000002, -1.5, 3.0, kInf, -kInf, std::nan("")}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(std::isnan(erfInverse(x)));
    }
    EXPECT_EQ(erfcInverse(1.0), 0.0);
    EXPECT_EQ(erfcInverse(0.0), kInf);
    EXPECT_EQ(erfcInverse(2.0), -kInf);
    for (double y : {-1e-300, -0.5, 2.0000000000000004, 3.0, kInf, std::nan("")}) {
        SCOPED_TRACE(y);
        EXPECT_TRUE(std::isnan(erfcInverse(y)));
    }
    // Odd symmetry, and the two functions agree where both apply.
    for (double x : {0.3, 0.75, 0.81, 0.95, 0.9980, 0.99999}) {
        EXPECT_EQ(erfInverse(-x), -erfInverse(x));
        EXPECT_LE(ulps(erfcInverse(1 - x), erfInverse(x)), 4);
    }
}

TEST(SpecialFunctions, InverseErrorFunctionRoundTrip) {
    // The C library's erf and erfc as an independent check on a dense grid.
    for (int i = -9990; i <= 9990; ++i) {
        double x = i / 10000.0;
        EXPECT_NEAR(std::erf(erfInverse(x)), x, 4 * kEps) << x;
    }
    for (double y = 1e-300; y < 1.0; y *= 1.37) {
        double x = erfcInverse(y);
        // erfc's relative slope is about 2x, which scales the error.
        EXPECT_NEAR(std::erfc(x), y, (2 * x * x + 2) * 4 * kEps * y) << y;
        EXPECT_NEAR(std::erfc(erfcInverse(2 - y)), 2 - y, 8 * kEps) << y;
    }
}
