/*
 * Computes a natural logarithm step by step in plain double arithmetic, without the platform's
 * log. The helpers read and replace the high and low 32 bits through memcpy; strictLog uses them
 * to sort out special inputs, split off the exponent k and pick a formula by the size of the
 * mantissa. The order of the floating-point operations decides the last bit of the result.
 */
#include "base/math/JavaRandom.h"

#include <cstring>
#include <limits>

namespace JavaUtil {
namespace {

int32_t highWord(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return static_cast<int32_t>(b >> 32);
}

uint32_t lowWord(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return static_cast<uint32_t>(b);
}

double withHighWord(double x, int32_t hi) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    b = (uint64_t(static_cast<uint32_t>(hi)) << 32) | (b & 0xffffffffULL);
    std::memcpy(&x, &b, sizeof b);
    return x;
}

}  // namespace

// x = 2^k * (1 + f) with sqrt(2)/2 < 1 + f < sqrt(2); log(1 + f) from
// s = f / (2 + f) and a minimax polynomial in s^2; ln 2 split in two so
// k * ln2_hi is exact.
double strictLog(double x) {
    constexpr double ln2Hi = 0x1.62e42feep-1;
    constexpr double ln2Lo = 0x1.a39ef35793c76p-33;
    constexpr double two54 = 0x1.0p54;
    constexpr double lg1 = 0x1.5555555555593p-1, lg2 = 0x1.999999997fa04p-2,
                     lg3 = 0x1.2492494229359p-2, lg4 = 0x1.c71c51d8e78afp-3,
                     lg5 = 0x1.7466496cb03dep-3, lg6 = 0x1.39a09d078c69fp-3,
                     lg7 = 0x1.2f112df3e5244p-3;

    int32_t hx = highWord(x);
    const uint32_t lx = lowWord(x);
    int32_t k = 0;
    if (hx < 0x00100000) {  // zero, negative or subnormal
        // The sign is masked off, so -0.0 gives -inf as well; the sign test after it would return
        // NaN.
        if (((hx & 0x7fffffff) | static_cast<int32_t>(lx)) == 0)
            return -std::numeric_limits<double>::infinity();
        if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
        k -= 54;
        x *= two54;
        hx = highWord(x);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    // The addition carries into bit 20 from a mantissa of about sqrt(2) up. For x = 3, mantissa
    // 1.5, it carries: x becomes 0.75 and k rises from 1 to 2.
    int32_t i = (hx + 0x95f64) & 0x100000;
    x = withHighWord(x, hx | (i ^ 0x3ff00000));  // x or x/2 into [sqrt(2)/2, sqrt(2))
    k += i >> 20;
    const double f = x - 1.0;
    const double dk = k;
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0) return k == 0 ? 0.0 : dk * ln2Hi + dk * ln2Lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * ln2Hi - ((r - dk * ln2Lo) - f);
    }
    const double s = f / (2.0 + f);
    const double z = s * s;
    i = hx - 0x6147a;
    const double w = z * z;
    const int32_t j = 0x6b851 - hx;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    i |= j;
    const double r = t2 + t1;
    // Positive only when neither i nor j is negative, which is a mantissa between about 1.38 and
    // 1.42.
    if (i > 0) {
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r))
                      : dk * ln2Hi - ((hfsq - (s * (hfsq + r) + dk * ln2Lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * ln2Hi - ((s * (f - r) - dk * ln2Lo) - f);
}

}  // namespace JavaUtil
