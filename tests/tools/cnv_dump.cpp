// Test tool for the copy-number numeric services.
//   cnv_dump mt SEED N RESEED_AFTER
//     N draws of MTRandom(SEED) as the tempered 32-bit words, one per line;
//     with RESEED_AFTER >= 0 a reseed(-1) after that many draws.
//   cnv_dump brent FUNC MINIMIZE LOWER UPPER START [MAXITER REL ABS]
//     "point value calls" of one search; FUNC is quad ((x - 2)^2), betalog
//     (log of the Beta(3, 7) density), linear (x, optimum at a bound) or
//     wave (sin(3x) + x / 4).
//   cnv_dump slice-beta N THIN
//     N slice-sampling steps from Beta(2, 5) (seed 42), every THIN-th draw
//     printed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "algo/cnv/BrentOptimizer.h"
#include "algo/cnv/MTRandom.h"
#include "algo/cnv/SliceSampler.h"
#include "base/JavaRandom.h"

namespace {

int usage() {
    fprintf(stderr, "usage: cnv_dump mt SEED N RESEED_AFTER | brent FUNC MINIMIZE LOWER UPPER START [MAXITER REL ABS] | slice-beta N THIN\n");
    return 2;
}

int mt(int argc, char** argv) {
    if (argc != 5) return usage();
    MTRandom rng(static_cast<int32_t>(strtol(argv[2], nullptr, 10)));
    const long n = strtol(argv[3], nullptr, 10);
    const long reseedAfter = strtol(argv[4], nullptr, 10);
    for (long i = 0; i < n; ++i) {
        if (i == reseedAfter) rng.reseed();
        const double u = rng.random();
        printf("%.0f\n", std::ldexp(u, 32));
    }
    return 0;
}

int brent(int argc, char** argv) {
    if (argc != 7 && argc != 10) return usage();
    std::function<double(double)> f;
    const char* name = argv[2];
    if (!strcmp(name, "quad")) f = [](double x) { return (x - 2) * (x - 2); };
    else if (!strcmp(name, "betalog")) f = [](double x) { return 2 * std::log(x) + 6 * std::log1p(-x); };
    else if (!strcmp(name, "linear")) f = [](double x) { return x; };
    else if (!strcmp(name, "wave")) f = [](double x) { return std::sin(3 * x) + x / 4; };
    else return usage();
    int calls = 0;
    auto counted = [&](double x) { ++calls; return f(x); };
    BrentOptimizer opt = argc == 10 ? BrentOptimizer(atoi(argv[7]), atof(argv[8]), atof(argv[9]))
                                    : BrentOptimizer(1000, 0.001, 0.001);
    auto r = opt.optimize(counted, atoi(argv[3]) != 0, atof(argv[4]), atof(argv[5]), atof(argv[6]));
    printf("%.17g %.17g %d\n", r.first, r.second, calls);
    return 0;
}

int sliceBeta(int argc, char** argv) {
    if (argc != 4) return usage();
    const long n = strtol(argv[2], nullptr, 10), thin = strtol(argv[3], nullptr, 10);
    JavaUtil::Random rng(42);
    LogDensity f = [](double x) { return std::log(x) + 4 * std::log1p(-x); };
    double x = 0.5;
    for (long i = 1; i <= n; ++i) {
        x = sliceSample(rng, f, 0, 1, x, estimateSliceWidth(f, x));
        if (i % thin == 0) printf("%.17g\n", x);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!strcmp(argv[1], "mt")) return mt(argc, argv);
    if (!strcmp(argv[1], "brent")) return brent(argc, argv);
    if (!strcmp(argv[1], "slice-beta")) return sliceBeta(argc, argv);
    return usage();
}
