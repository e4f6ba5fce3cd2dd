/*
 * Evaluates the digamma function and the inverse error functions from Chebyshev series and prints
 * numerical complaints to stderr. Each series is cut once to the terms that matter: the digamma
 * ones at the first digamma call, the inverse error ones during static initialisation. DPSI checks
 * its argument, records a status and an error estimate in process-wide state and may open a
 * report; digammaPositive and its batch form use the same formulas without that bookkeeping and
 * hand arguments that are not positive to DPSI. A report is opened by mathErrorReport, continued
 * line by line, and closed by a full stop as terminator.
 */
#include "base/math/SpecialFunctions.h"

#include "base/ErrorFormat.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kPi = 3.14159265358979323846;

// Chebyshev coefficients of the digamma function, from the public-domain
// SLATEC library: ψ(1 + y) for y in [0, 1) in the argument 2y - 1, and the
// asymptotic correction ψ(x) - ln x + 0.5/x for |x| > 10 in the argument
// 2(10/x)^2 - 1.
constexpr double kPsiSeries[42] = {
    -0.03805708083521792, 0.49141539302938714,
    -0.05681574782124473, 0.008357821225914313,
    -0.0013332328579943426, 0.00022031328706930824,
    -3.704023817845688e-05, 6.28379365485499e-06,
    -1.071263908506185e-06, 1.8312839465484164e-07,
    -3.135350936180851e-08, 5.372808776200777e-09,
    -9.211681415978428e-10, 1.5798126521481822e-10,
    -2.7098646132380443e-11, 4.6487228599096836e-12,
    -7.975272563830369e-13, 1.3682723857476993e-13,
    -2.3475156060658973e-14, 4.027630715560354e-15,
    -6.910251853117904e-16, 1.185604713886335e-16,
    -2.034168961626156e-17, 3.4900749686463045e-18,
    -5.988014693497671e-19, 1.0273801628080589e-19,
    -1.7627049424561072e-20, 3.024322801815692e-21,
    -5.188916830209231e-22, 8.902773034584572e-23,
    -1.5274742899426727e-23, 2.6207314798962083e-24,
    -4.496464273822069e-25, 7.71471295963451e-26,
    -1.3236354761887704e-26, 2.27099943624083e-27,
    -3.8964190215374116e-28, 6.68519813888553e-29,
    -1.1469986654920865e-29, 1.9679385886541404e-30,
    -3.376448818975098e-31, 5.793070319321416e-32,
};
constexpr double kPsiAsymptotic[16] = {
    -0.0008327107910692908, -0.00041625184219273934,
    1.0343156097874129e-07, -1.2146818413590415e-10,
    3.1136943199835616e-13, -1.3646133719317704e-15,
    9.020517513154165e-18, -8.315429974215915e-20,
    1.0122425707390725e-21, -1.562702494356225e-23,
    2.9654271680890388e-25, -6.746868867657022e-27,
    1.803453116971899e-28, -5.569016182459836e-30,
    1.9586792260773626e-31, -7.751958925233357e-33,
};

// Chebyshev coefficients (first at full weight) of the inverse error
// function over four ranges, made by scripts/gen_erfinv_coeffs.py:
//   S0: erfinv(a)/a  at t = 3.125 a^2 - 1, a <= 0.8
//   S1: erfinv(a)/w  at t = -1.5488130423732616 w + 2.565490123147816, a <= 0.9975
//   S2: erfinv(a)/w  at t = -0.5594576313298323 w + 2.2879157162633574
//   S3: erfcinv(y)/w at t = -9.199992358830151/sqrt(w) + 2.7949908201245997, y < 5e-16
// with w = sqrt(-ln((1 - a)(1 + a))) = sqrt(-ln(y (2 - y))).
constexpr double kS0[39] = {
    0.9928853766189408, 0.12046751614310448, 0.016078199342099943,
    0.0026867044371623157, 0.0004996347302357263, 9.889821859912044e-05,
    2.0391812763994434e-05, 4.327271617735422e-06, 9.380814128593406e-07,
    2.0673472086834273e-07, 4.615969910543001e-08, 1.0416679702714622e-08,
    2.371500999592122e-09, 5.43928406847139e-10, 1.255489864097987e-10,
    2.913818036632015e-11, 6.794942180879718e-12, 1.5912343331469283e-12,
    3.7402505852454034e-13, 8.820877624208701e-14, 2.086508977245107e-14,
    4.948804103865823e-15, 1.1766394739746984e-15, 2.8038557245651504e-16,
    6.695066384181518e-17, 1.6016549539167284e-17, 3.838258273050621e-18,
    9.21285149246025e-19, 2.2146148490767167e-19, 5.3309118790756996e-20,
    1.2848825299098699e-20, 3.1006118769508786e-21, 7.490664681745591e-22,
    1.8115579267342976e-22, 4.385464985068403e-23, 1.0626387023165314e-23,
    2.577147544103372e-24, 6.255407384450542e-25, 1.5195508643948852e-25,
};
constexpr double kS1[27] = {
    0.9121588034175537, -0.016266281867663695, 0.0004335564729494455,
    0.00021443857007445922, 2.625751075764812e-06, -3.0210910501037976e-06,
    -1.2406061836757172e-08, 6.240660929999175e-08, -5.401247900957863e-10,
    -1.423207897531591e-09, 3.438402819553024e-11, 3.358487039001506e-11,
    -1.4584288516514106e-12, -8.10217425882949e-13, 5.253240858800602e-14,
    1.971154086076689e-14, -1.749433382085999e-15, -4.800596619609384e-16,
    5.573030005037898e-17, 1.1632606468006643e-17, -1.7262497125779907e-18,
    -2.7849697066635845e-19, 5.244927740325795e-20, 6.527336534074993e-21,
    -1.570655398446113e-21, -1.4772163422369694e-22, 4.6481048533806846e-23,
};
constexpr double kS2[38] = {
    0.9566797090204925, -0.023107004309064906, -0.0043742360975084086,
    -0.0005765034226511856, -1.0961022307092346e-05, 2.5108547024644305e-05,
    1.0562336067947759e-05, 2.754412330030641e-06, 4.3248449832833806e-07,
    -2.0530336655208857e-08, -4.3891536665431755e-08, -1.76840095080882e-08,
    -3.991289028046343e-09, -1.869324124559196e-10, 2.7292273967460915e-10,
    1.328172131565504e-10, 3.183424844822914e-11, 1.6700607751930078e-12,
    -2.0364649611530725e-12, -9.648468127959683e-13, -2.1956727781227543e-13,
    -9.568981300993879e-15, 1.370325722356455e-14, 6.253850542097271e-15,
    1.4584615270645892e-15, 1.0781239974315073e-16, -7.092299794268178e-17,
    -3.91411770574826e-17, -1.116592042109243e-17, -1.577036143502583e-18,
    2.853153299568488e-19, 2.716666798011014e-19, 9.57774830209823e-20,
    1.7683942192748847e-20, -9.821328118244889e-22, -2.0459941738506344e-21,
    -8.016203981159884e-22, -1.6312104445498034e-22,
};
constexpr double kS3[26] = {
    0.9885750640661893, 0.010857705184599479, -0.0017511651027627953,
    2.1196993206563317e-05, 1.566487140424351e-05, -5.190416869103123e-07,
    -3.713578974267178e-08, 1.2174308662357452e-09, -1.7681155266134248e-10,
    -1.1937218255614454e-11, 3.802505358315081e-13, -6.60188322347682e-14,
    -8.79170551542777e-15, -3.5068693154460237e-16, -6.972214830913978e-17,
    -1.0956792785959172e-17, -1.1536377704878642e-18, -1.3262233450588095e-19,
    -2.6392726012013855e-20, 5.350611193650911e-22, -2.259977816995902e-21,
    9.561070538924826e-22, -5.241074041701038e-22, 2.4970930444907846e-22,
    -1.1501507329743425e-22, 4.905318264797986e-23,
};

// ---- error reports ------------------------------------------------------

const char kDollars[] = "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$";
static_assert(sizeof kDollars == 73, "a line of 72 dollar signs");

std::mutex gReportMutex;
// Added to the level of each report. At -4 even a level 2 report comes to -2 and prints nothing.
long gLevelDelta = 0;                    // guarded by gReportMutex
// Set by mathErrorReport and read by the lines that follow it, which carry no level of their own.
std::atomic<long> gEffectiveLevel{0};    // of the report in progress

// Lines of a report may interleave with other threads' reports; each line
// is one fprintf.
bool reportSilenced() { return gEffectiveLevel.load(std::memory_order_relaxed) <= -2; }
bool reportFatal() { return gEffectiveLevel.load(std::memory_order_relaxed) >= 2; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void printMessageLine(const char* text) {
    const char* fmt = reportFatal() ? lookupErrorFormat(ERR_FMT("%s \n")) : "%s \n";
    fprintf(stderr, fmt, text);
}
#pragma GCC diagnostic pop

// A full stop ends the report with the closing line; with another character, such as a comma, the
// report stays open for more lines.
void endIfFullStop(char terminator) {
    if (terminator == '.') mathErrorClose();
}

// ---- digamma ------------------------------------------------------------

struct PsiControl {
    // DPSI reports a loss of precision when its error estimate exceeds this.
    std::atomic<double> tolerance{0};
    // Relative error assumed in x, from which DPSI derives its estimate near a pole.
    std::atomic<double> argumentError{0};
    // Estimate of the last DPSI call to store one, from whichever thread; -1 after a domain error.
    std::atomic<double> errorEstimate{0};
    std::atomic<double> epsilon{kEpsilon};
    // 0 after a normal DPSI call, 1 for x = 0, 2 for a negative integer, -3 when the estimate
    // exceeds the tolerance.
    std::atomic<long> status{0};
    // Shifts DPSI's report levels, which are 2 for domain errors and 1 for lost precision.
    std::atomic<long> levelOffset{0};
};
PsiControl gPsi;

// Made once, at the first DPSI call (thread-safe through the static).
struct PsiSetup {
    long seriesTerms = 0;
    long asymptoticTerms = 0;
    double xbig = 0;
    PsiSetup() {
        double eps = gPsi.epsilon.load(std::memory_order_relaxed);
        gPsi.tolerance.store(std::sqrt(eps), std::memory_order_relaxed);
        gPsi.argumentError.store(eps, std::memory_order_relaxed);
        gPsi.levelOffset.store(0, std::memory_order_relaxed);
        // The coefficients DINITS drops may add up to at most this, a tenth of 2^-53 or about
        // 1.1e-17.
        const double eta = 0.1 * std::ldexp(1.0, -53);
        DINITS(kPsiSeries, 42, eta, seriesTerms);
        DINITS(kPsiAsymptotic, 16, eta, asymptoticTerms);
        // 2^26.5, about 9.5e7. From here on the correction, close to -1/(12 x^2), is below 2^-53
        // and psiAux leaves it out.
        xbig = 1.0 / std::sqrt(std::ldexp(1.0, -53));
    }
};

const PsiSetup& psiSetup() {
    static const PsiSetup setup;
    return setup;
}

// The returned 0.0 is a placeholder, not a digamma value; a caller learns of the refusal from the
// status and from the estimate of -1.
double psiDomainError(long status, long number, const char* message, double x, bool withValue) {
    gPsi.status.store(status, std::memory_order_relaxed);
    long level = gPsi.levelOffset.load(std::memory_order_relaxed) + 2;
    if (withValue)
        mathErrorReportReal("DPSI", number, level, message, "X", x, '.');
    else
        mathErrorReport("DPSI", number, level, message, '.');
    gPsi.errorEstimate.store(-1.0, std::memory_order_relaxed);
    return 0.0;
}

// ---- inverse error function --------------------------------------------

// Terms of each series: up to and including the first coefficient below
// 2^-54 in magnitude.
struct InverseErfTerms {
    int s0, s1, s2, s3;
    // The first small coefficient is kept too. kS0 falls below 2^-54, about 5.6e-17, at index 25,
    // so 26 of its 39 terms are summed; a table without such a coefficient is used whole.
    template <size_t N>
    static int cut(const double (&a)[N]) {
        const double limit = std::ldexp(1.0, -54);
        for (size_t i = 0; i < N; ++i)
            if (std::fabs(a[i]) < limit) return static_cast<int>(i + 1);
        return static_cast<int>(N);
    }
    InverseErfTerms() : s0(cut(kS0)), s1(cut(kS1)), s2(cut(kS2)), s3(cut(kS3)) {}
};

const InverseErfTerms& inverseErfTerms() {
    static const InverseErfTerms terms;
    return terms;
}

// Σ a_j T_j(t), j < terms, by the Clenshaw recurrence.
double chebyshev(const double* a, int terms, double t) {
    double b1 = 0, b2 = 0;
    for (int j = terms - 1; j >= 1; --j) {
        double b0 = 2 * t * b1 - b2 + a[j];
        b2 = b1;
        b1 = b0;
    }
    // a[0] enters at full weight here, while DCSEVL halves its first coefficient, so tables made
    // for one do not fit the other.
    return t * b1 - b2 + a[0];
}

// The linear map sends the ends of the range to 1 and -1: a = 0.8 gives w = 1.0108 and t = 1, a =
// 0.9975 gives w = 2.3021 and t = -1.
double tailS1(double w) {
    return w * chebyshev(kS1, inverseErfTerms().s1, -1.5488130423732616 * w + 2.565490123147816);
}
double tailS2(double w) {
    return w * chebyshev(kS2, inverseErfTerms().s2, -0.5594576313298323 * w + 2.2879157162633574);
}
// Uses 1/sqrt(w) as the variable, which compresses the long range of large w into the interval of
// the series; at y = 5e-16, w is about 5.88 and t about -1.
double tailS3(double w) {
    return w * chebyshev(kS3, inverseErfTerms().s3, -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
}
// The series depends on c^2 alone, so the factor c carries the sign and negative arguments need no
// extra step.
double centralS0(double c) { return c * chebyshev(kS0, inverseErfTerms().s0, 3.125 * c * c - 1); }

// Cut the series before any thread exists.
const double kWarmUp = erfcInverse(0.5);

}  // namespace

// ---- error reports ------------------------------------------------------

void mathErrorReport(const char* routine, long number, long level, const char* message, char terminator) {
    long effective;
    {
        std::lock_guard<std::mutex> lock(gReportMutex);
        // Such a level is a setting, not a report: -10000 restores a delta of 0 and -10002 makes
        // it -2. Nothing is printed.
        if (level < -1000) {
            gLevelDelta = level + 10000;
            return;
        }
        effective = gLevelDelta + level;
        // Stored even when the report prints nothing, so that its later lines and its closing line
        // stay silent too.
        gEffectiveLevel.store(effective, std::memory_order_relaxed);
    }
    if (effective > -2) {
        fprintf(stderr, " \n%s\n SUBPROGRAM %s REPORTS ERROR NO. %4ld\n", kDollars, routine, number);
        printMessageLine(message);
    }
    endIfFullStop(terminator);
}

void mathErrorText(const char* text, char terminator) {
    if (!reportSilenced()) printMessageLine(text);
    endIfFullStop(terminator);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void mathErrorInt(const char* label, long value, char terminator) {
    if (!reportSilenced()) {
        const char* fmt = reportFatal() ? lookupErrorFormat(ERR_FMT("%s = %5ld\n")) : "\t%s = %5ld\n";
        fprintf(stderr, fmt, label, value);
    }
    endIfFullStop(terminator);
}

void mathErrorReal(const char* label, char terminator, double value) {
    if (!reportSilenced()) {
        const char* fmt = reportFatal() ? lookupErrorFormat(ERR_FMT("%s\t = %g \n")) : "%s\t = %g \n";
        fprintf(stderr, fmt, label, value);
    }
    endIfFullStop(terminator);
}
#pragma GCC diagnostic pop

void mathErrorReportInt(const char* routine, long number, long level, const char* message, const char* label,
                        long value, char terminator) {
    // The comma keeps the report open, so the value line comes before the closing line; the
    // caller's terminator goes to that last line.
    mathErrorReport(routine, number, level, message, ',');
    // Levels below -1000 only changed the delta, so there is no report to continue.
    if (level >= -1000) mathErrorInt(label, value, terminator);
}

void mathErrorReportReal(const char* routine, long number, long level, const char* message, const char* label,
                         double value, char terminator) {
    mathErrorReport(routine, number, level, message, ',');
    if (level >= -1000) mathErrorReal(label, terminator, value);
}

// A fatal-level report does not end the process: ending it from a library
// routine (often on a worker thread, with other threads still running)
// would skip the caller's own handling, and the reporting routines return a
// status instead.
void mathErrorClose() {
    if (reportSilenced()) return;
    fprintf(stderr, "%s\n \n", kDollars);
}

void mathErrorSetLevel(long level) {
    if (level < 9000) {
        std::lock_guard<std::mutex> lock(gReportMutex);
        gLevelDelta = level;
        return;
    }
    mathErrorReport(" ", 0, level - 10000, " ", ',');
}

// ---- Chebyshev series ---------------------------------------------------

double DCSEVL(double x, const double* cs, long n) {
    if (n < 1) {
        mathErrorReportInt("DCSEVL", 1, 0, "NUMBER OF TERMS .LE. 0", "ARG", n, '.');
        return 0.0;
    }
    // Only reported: the sum still runs over all n terms, whereas n < 1 returns 0.
    if (n > 1000) mathErrorReportInt("DCSEVL", 2, 0, "NUMBER OF TERMS .GT. 1000", "ARG", n, '.');
    double b0 = 0, b1 = 0, b2 = 0;
    const double twox = 2 * x;
    // Clenshaw recurrence from the highest term down. The halved difference at the end gives cs[0]
    // half weight: for n = 1, b0 is cs[0] and b2 is 0, so the result is cs[0] / 2.
    for (long i = n - 1; i >= 0; --i) {
        b2 = b1;
        b1 = b0;
        b0 = twox * b1 - b2 + cs[i];
    }
    return (b0 - b2) / 2;
}

// Finds the fewest leading terms whose dropped remainder has an absolute sum of at most eta,
// adding from the end. With {1, 0.1, 0.01} and eta 0.05 the sum is 0.01, then 0.11, so count is 2.
// At least one coefficient is kept when nos is positive.
void DINITS(const double* os, long nos, double eta, long& count) {
    auto etaTooSmall = [eta] {
        mathErrorReportReal("DINITS", 2, 0, "Requested accuracy ETA is too small.", "ETA", eta, '.');
    };
    if (nos < 1) {
        mathErrorReportInt("DINITS", 1, 0, "Number of coefficients < 1", "NOS", nos, '.');
        etaTooSmall();
        count = nos;
        return;
    }
    if (nos == 1) {
        etaTooSmall();
        count = 1;
        return;
    }
    double sum = 0;
    for (long i = nos; i >= 2; --i) {
        sum += std::fabs(os[i - 1]);
        if (sum > eta) {
            // The last coefficient alone already exceeds eta, so the table is too short for the
            // accuracy asked; all of it is used.
            if (i == nos) etaTooSmall();
            count = i;
            return;
        }
    }
    count = 1;
}

// ---- digamma ------------------------------------------------------------

void psiControlSet(long levelOffset, double tolerance, double argumentError) {
    // 0 or less selects the default of 2^-26, about 1.5e-8; smaller requests than 2^-52 are raised
    // to it.
    if (tolerance <= 0)
        tolerance = std::sqrt(kEpsilon);
    else if (tolerance < kEpsilon)
        tolerance = kEpsilon;
    if (argumentError < 0) argumentError = kEpsilon;
    gPsi.levelOffset.store(levelOffset, std::memory_order_relaxed);
    gPsi.tolerance.store(tolerance, std::memory_order_relaxed);
    gPsi.argumentError.store(argumentError, std::memory_order_relaxed);
}

void psiControlGet(double& errorEstimate, long& status) {
    errorEstimate = gPsi.errorEstimate.load(std::memory_order_relaxed);
    status = gPsi.status.load(std::memory_order_relaxed);
}

void psiControlClear() {
    gPsi.errorEstimate.store(0, std::memory_order_relaxed);
    gPsi.status.store(0, std::memory_order_relaxed);
}

namespace {

// The recurrence from psi = ψ(1 + y) to ψ(x), n = floor(x), y = x - n.
double psiRecurrence(double psi, double x, double n, double y) {
    // Each step up from ψ(1 + y) adds 1 / argument: x = 3.5 adds 1/1.5 and 1/2.5. For n = 1, x is
    // 1 + y already. Downward, x = -1.5 subtracts 1/-1.5, 1/-0.5 and 1/0.5.
    if (n >= 2) {
        for (int i = 1; i <= static_cast<int>(n) - 1; ++i) psi += 1 / (y + i);
    } else if (n <= 0) {
        for (int i = 0; i <= -static_cast<int>(n); ++i) psi -= 1 / (x + i);
    }
    return psi;
}

// ψ(1 + y) + the recurrence from ψ(1 + y) to ψ(x), n = floor(x), |x| <= 10.
double psiSmall(double x, double n, double y, const PsiSetup& setup) {
    return psiRecurrence(DCSEVL(2 * y - 1, kPsiSeries, setup.seriesTerms), x, n, y);
}

// The asymptotic correction, |x| > 10.
double psiAux(double ax, const PsiSetup& setup) {
    // The negated test also sends NaN here, and the caller's logarithm then carries the NaN on.
    if (!(ax < setup.xbig)) return 0;
    const double r = 10 / ax;
    return DCSEVL(2 * r * r - 1, kPsiAsymptotic, setup.asymptoticTerms);
}

}  // namespace

double digammaPositive(double x) {
    if (!(x > 0)) return DPSI(x);
    const PsiSetup& setup = psiSetup();
    if (x <= 10) {
        const double n = std::floor(x);
        return psiSmall(x, n, x - n, setup);
    }
    return std::log(x) - 0.5 / x + psiAux(x, setup);
}

namespace {

// Both digamma series cut to their terms and padded with zeros to one
// length: a Clenshaw sum run over leading zero coefficients stays at +0, so
// a lane of the shorter series gets the very sum DCSEVL gives it.
struct PsiPadded {
    static constexpr long kLength = 42;
    // Coefficients beyond the term counts must stay zero: the batch loop starts both series at the
    // longer count in use.
    double series[kLength] = {}, asymptotic[kLength] = {};
    PsiPadded() {
        const PsiSetup& setup = psiSetup();
        for (long j = 0; j < setup.seriesTerms; ++j) series[j] = kPsiSeries[j];
        for (long j = 0; j < setup.asymptoticTerms; ++j) asymptotic[j] = kPsiAsymptotic[j];
    }
};

const PsiPadded& psiPadded() {
    static const PsiPadded padded;
    return padded;
}

}  // namespace

// n may not exceed kDigammaBatch, the size of the lane arrays. A first pass sorts the arguments
// and settles those without a series, a shared loop sums the series, and a last pass adds the rest
// of each formula.
void digammaPositiveBatch(const double* x, double* out, int n) {
    const PsiSetup& setup = psiSetup();
    const PsiPadded& padded = psiPadded();
    // Every lane runs the series with its own coefficients; unused lanes
    // sum zeros at 0. The lanes' chains are independent, so they overlap.
    double t[kDigammaBatch] = {}, b0[kDigammaBatch] = {}, b1[kDigammaBatch] = {}, b2[kDigammaBatch] = {};
    const double* cs[kDigammaBatch];
    bool series[kDigammaBatch] = {};
    long terms = 0;
    // A valid table for each lane, since the loop reads cs[i][j] for lanes without a series as
    // well.
    for (int i = 0; i < kDigammaBatch; ++i) cs[i] = padded.asymptotic;
    for (int i = 0; i < n; ++i) {
        const double v = x[i];
        if (!(v > 0)) {
            out[i] = DPSI(v);
        } else if (v <= 10) {
            t[i] = 2 * (v - std::floor(v)) - 1;
            cs[i] = padded.series;
            series[i] = true;
            terms = std::max(terms, setup.seriesTerms);
        } else if (v < setup.xbig) {
            const double r = 10 / v;
            t[i] = 2 * r * r - 1;
            series[i] = true;
            terms = std::max(terms, setup.asymptoticTerms);
        } else {
            out[i] = std::log(v) - 0.5 / v;
        }
    }
    for (long j = terms - 1; j >= 0; --j)
#pragma GCC unroll 6
        for (int i = 0; i < kDigammaBatch; ++i) {
            b2[i] = b1[i];
            b1[i] = b0[i];
            b0[i] = 2 * t[i] * b1[i] - b2[i] + cs[i][j];
        }
    for (int i = 0; i < n; ++i) {
        if (!series[i]) continue;
        const double v = x[i];
        if (v > 10) {
            out[i] = std::log(v) - 0.5 / v + (b0[i] - b2[i]) / 2;
            continue;
        }
        const double whole = std::floor(v);
        out[i] = psiRecurrence((b0[i] - b2[i]) / 2, v, whole, v - whole);
    }
}

double DPSI(double x) {
    const PsiSetup& setup = psiSetup();
    gPsi.status.store(0, std::memory_order_relaxed);
    const double eps = gPsi.epsilon.load(std::memory_order_relaxed);
    const bool negativeInteger = x < 0 && x == std::floor(x);
    double psi, b;
    if (std::fabs(x) <= 10) {
        if (x == 0) return psiDomainError(1, 1, "X is 0.0", x, false);
        if (negativeInteger) return psiDomainError(2, 2, "X is a negative integer", x, true);
        double n = std::floor(x);
        double y = x - n;
        psi = psiSmall(x, n, y, setup);
        // Below -0.5 the poles at the negative integers come into play and the error estimate is
        // needed, for which b is computed.
        if (x >= -0.5) {
            gPsi.errorEstimate.store(eps, std::memory_order_relaxed);
            return psi;
        }
        b = kPi / std::tan(kPi * x);
    } else {
        if (negativeInteger) return psiDomainError(2, 2, "X is a negative integer", x, true);
        double ax = std::fabs(x);
        const double aux = psiAux(ax, setup);
        if (x > 0) {
            gPsi.errorEstimate.store(eps, std::memory_order_relaxed);
            return std::log(x) - 0.5 / x + aux;
        }
        b = kPi / std::tan(kPi * x);
        // Reflection: ψ(x) = ψ(1 - x) - π cot(πx). With x negative, ψ(1 + ax) is ln(ax) + 0.5/ax +
        // aux, and 0.5/ax is -0.5/x.
        psi = std::log(ax) - 0.5 / x + aux - b;
    }
    const double argumentError = gPsi.argumentError.load(std::memory_order_relaxed);
    // Error of x carried into the result, relative to psi; b * b stands for the slope near a pole.
    // At a distance of 1e-8 from -3 it is about 3 * 2.2e-16 * 1e8 = 6.7e-8, above the default
    // tolerance of 1.5e-8.
    const double estimate = std::max(eps, std::fabs(x * argumentError * b * b / psi));
    gPsi.errorEstimate.store(estimate, std::memory_order_relaxed);
    const double tolerance = gPsi.tolerance.load(std::memory_order_relaxed);
    if (estimate > tolerance) {
        // A warning only: the value is still returned. The commas hold the report open until the
        // line for X ends it.
        gPsi.status.store(-3, std::memory_order_relaxed);
        mathErrorReport("DPSI", -3, gPsi.levelOffset.load(std::memory_order_relaxed) + 1,
                        "Desired precision not achieved because X is too near a negative integer", ',');
        mathErrorText("or a zero of PSI(x)", ',');
        mathErrorReal("TOL", ',', tolerance);
        mathErrorReal("ERR", ',', estimate);
        mathErrorReal("X", '.', x);
    }
    return psi;
}

// ---- inverse error function --------------------------------------------

double erfInverse(double x) {
    const double a = std::fabs(x);
    // Negated so that NaN enters too; it fails a == 1 and comes back as NaN.
    if (!(a < 1)) {
        if (a == 1) return std::copysign(std::numeric_limits<double>::infinity(), x);
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (a <= 0.8) return centralS0(x);
    // The product keeps 1 - a as a factor and so avoids the rounding of a * a when a is close to
    // 1.
    const double w = std::sqrt(-std::log((1 - a) * (1 + a)));
    const double r = a <= 0.9975 ? tailS1(w) : tailS2(w);
    return std::copysign(r, x);
}

double erfcInverse(double y) {
    if (y == 1) return 0.0;
    if (!(y > 0 && y < 2)) {
        if (y == 0) return std::numeric_limits<double>::infinity();
        if (y == 2) return -std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double c = 1 - y;
    if (std::fabs(c) <= 0.8) return centralS0(c);
    const double a = std::min(y, 2 - y);
    // Equals (1 - c)(1 + c) but is formed from y, because for y below about 5e-17 c rounds to 1
    // and the logarithm would get 0.
    const double w = std::sqrt(-std::log(y * (2 - y)));
    // a is the distance to the nearer end, and 0.0025 corresponds to 0.9975 in erfInverse. For y =
    // 0.001, a lies between 5e-16 and 0.0025, so tailS2 is used.
    const double r = a < 5e-16 ? tailS3(w) : a >= 0.0025 ? tailS1(w) : tailS2(w);
    return std::copysign(r, c);
}
