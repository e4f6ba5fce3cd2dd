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
//   cnv_dump percentile P... < VALUES
//     "median M", then "P percentile" per P, of the values read.
//   cnv_dump svd M N K < VALUES
//     Decomposes the column-major M x N matrix read from standard input and
//     prints lines "s ...", "inverse ..." (N x M column-major) and
//     "lowrank K ..." (M x K column-major) at full precision.
//   cnv_dump pon-save OUT
//     Saves the seeded test panel of tests/support/CnvPanelFixture.h.
//   cnv_dump cbs-bdry NPERM ALPHA ETA
//     The stopping-boundary table, one row per line.
//   cnv_dump cbs-full MINW | cbs-hybrid MINW KMAX < LINES
//     Per line of centred values: "statistic h a" of the full maximal
//     statistic, or the hybrid statistic.
//   cnv_dump cbs-tail B DELTA M | cbs-nu X
//     The tail probability (grid 100, tolerance 1e-6) or its series factor.
//   cnv_dump seg-prepare TRIM < LINES
//     Lines "contig value" as one signal: prepared with smoothing (trim
//     TRIM); prints "sd X" (the noise estimate) and each smoothed value, all
//     at full precision.
//   cnv_dump pon-resave IN OUT | pon-dump IN PREFIX | pon-load IN
//     Loads IN, then saves it to OUT, writes its text dumps, or prints
//     "targets samples eigen-samples singular-values"; a failed load prints
//     the error and exits 1.
//   cnv_dump welch < TWO_LINES
//     The Welch change-point score of the two samples, one per line; a
//     failed score prints the error and exits 1.
//   cnv_dump break-scores PV_RANGE HEIGHT DISTANCE PROMINENCE < VALUES
//     "scores ..." (the change-point score series) and "peaks ..." (the
//     peaks the rules keep), all at full precision.
//   cnv_dump mirrowen-run OUTDIR < TARGETS
//     Lines "contig start end" and the 15 target features, contigs in order
//     of first appearance; runs the end-of-run flow with the default
//     settings and writes OUTDIR/norm.tsv(.clean), OUTDIR/seg.tsv.DP(0) and
//     OUTDIR/merged.tsv.
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <iostream>
#include <vector>

#include "algo/cnv/common/BrentOptimizer.h"
#include "algo/cnv/segment/CBSSegment.h"
#include "algo/cnv/segment/MaxStatistic.h"
#include "algo/cnv/segment/StoppingBoundaries.h"
#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/mirrowen/MirrowenSegmentation.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/common/SliceSampler.h"
#include "algo/cnv/common/SvdMatrix.h"
#include "base/OutputStaging.h"
#include "base/Exception.h"
#include "base/math/JavaRandom.h"
#include "../support/CnvPanelFixture.h"

namespace {

int usage() {
    fprintf(stderr, "usage: cnv_dump mt SEED N RESEED_AFTER | brent FUNC MINIMIZE LOWER UPPER START [MAXITER REL ABS] | slice-beta N THIN | percentile P... | svd M N K | pon-save OUT | pon-resave IN OUT | pon-dump IN PREFIX | pon-load IN | cbs-bdry NPERM ALPHA ETA | cbs-full MINW | cbs-hybrid MINW KMAX | cbs-tail B DELTA M | cbs-nu X | seg-prepare TRIM | welch | break-scores PV_RANGE HEIGHT DISTANCE PROMINENCE | mirrowen-run OUTDIR\n");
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

int percentileCmd(int argc, char** argv) {
    if (argc < 3) return usage();
    std::vector<double> v;
    double x;
    while (scanf("%lf", &x) == 1) v.push_back(x);
    printf("median %.17g\n", cnv::median(v, (int)v.size()));
    for (int i = 2; i < argc; ++i) {
        const double p = strtod(argv[i], nullptr);
        printf("%.17g %.17g\n", p, cnv::percentile(v, (int)v.size(), p));
    }
    return 0;
}

void printRow(const char* name, const std::vector<double>& v) {
    printf("%s", name);
    for (double x : v) printf(" %.17g", x);
    printf("\n");
}

int svd(int argc, char** argv) {
    if (argc != 5) return usage();
    const int m = atoi(argv[2]), n = atoi(argv[3]), k = atoi(argv[4]);
    std::vector<double> a;
    double x;
    while (scanf("%lf", &x) == 1) a.push_back(x);
    if (a.size() != static_cast<size_t>(m) * n) {
        fprintf(stderr, "expected %d values, read %zu\n", m * n, a.size());
        return 1;
    }
    cnv::svdMatrix d(m, n);
    if (!d.decompose(a.data(), 'S', 'S', false)) {
        fprintf(stderr, "decomposition failed\n");
        return 1;
    }
    d.calcInverse();
    d.calcLowRank(k);
    printRow("s", d.s);
    printRow("inverse", d.inverse);
    printf("lowrank %d", d.k);
    for (double v : d.lowRank) printf(" %.17g", v);
    printf("\n");
    return 0;
}

int cbs(int argc, char** argv) {
    const char* cmd = argv[1];
    if (!strcmp(cmd, "cbs-bdry") && argc == 5) {
        const int nperm = atoi(argv[2]);
        const auto t = cnv::buildStoppingBoundaries(nperm, strtod(argv[3], nullptr), strtod(argv[4], nullptr));
        for (size_t z = 1, at = 0; at < t.size(); ++z) {
            for (size_t r = 0; r < z; ++r, ++at) printf(r ? " %d" : "%d", t[at]);
            printf("\n");
        }
        return 0;
    }
    if (!strcmp(cmd, "cbs-tail") && argc == 5) {
        printf("%.17g\n", cnv::cbsTailProbability(strtod(argv[2], nullptr), strtod(argv[3], nullptr), atoi(argv[4]), 100, 1e-6));
        return 0;
    }
    if (!strcmp(cmd, "cbs-nu") && argc == 3) {
        printf("%.17g\n", cnv::cbsNu(strtod(argv[2], nullptr), 1e-6));
        return 0;
    }
    const bool full = !strcmp(cmd, "cbs-full") && argc == 3;
    if (!full && !(!strcmp(cmd, "cbs-hybrid") && argc == 4)) return usage();
    const int minWidth = atoi(argv[2]);
    cnv::MaxStatistic stat;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<double> v;
        double x;
        while (in >> x) v.push_back(x);
        double tss = 0.0;
        for (double y : v) tss += y * y;
        if (full) {
            const cnv::MaxArc a = stat.full(v.data(), (int)v.size(), tss, minWidth);
            printf("%.17g %d %d\n", a.statistic, a.h, a.a);
        } else {
            printf("%.17g\n", stat.hybrid(v.data(), (int)v.size(), tss, minWidth, atoi(argv[3])));
        }
    }
    return 0;
}

int segPrepare(int argc, char** argv) {
    if (argc != 3) return usage();
    std::deque<IntervalList::Target> records;
    std::set<std::string> contigs;
    std::vector<const IntervalList::Target*> targets;
    std::vector<double> values;
    std::string contig;
    double v;
    while (std::cin >> contig >> v) {
        IntervalList::Target t;
        t.contig = contigs.insert(contig).first->c_str();
        t.start = Locus(records.size());
        t.end = t.start + 1;
        records.push_back(t);
        targets.push_back(&records.back());
        values.push_back(v);
    }
    Segments s(targets, values.data());
    s.trim = strtod(argv[2], nullptr);
    try {
        s.prepare(true, false);
    } catch (const Exception& e) {
        fputs(e.what(), stderr);
        return 1;
    }
    printf("sd %.17g\n", s.trimmedSD);
    for (int i = 0; i < s.count(); ++i) printf("%.17g\n", s.signal()[i]);
    return 0;
}

int pon(int argc, char** argv) {
    const char* cmd = argv[1];
    try {
        if (!strcmp(cmd, "pon-save") && argc == 3) {
            testutil::CnvPanelFixture fx;
            fx.panel->save(argv[2]);
            return 0;
        }
        if (argc < 3) return usage();
        cnv::PanelOfNormals p(argv[2]);
        if (!strcmp(cmd, "pon-resave") && argc == 4) p.save(argv[3]);
        else if (!strcmp(cmd, "pon-dump") && argc == 4) {
            // The dumps are staged like every output: whole once committed.
            p.dumpText(argv[3]);
            if (!commitRunOutputs()) return 1;
        }
        else if (!strcmp(cmd, "pon-load") && argc == 3)
            printf("%d %d %d %d\n", p.numTargets, p.numSamples, p.numEigenSamples, p.numSingular);
        else return usage();
        return 0;
    } catch (const Exception& e) {
        fputs(e.what(), stderr);
        return 1;
    }
}

std::vector<double> readLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    std::istringstream ss(line);
    std::vector<double> out;
    double v;
    while (ss >> v) out.push_back(v);
    return out;
}

int welch() {
    const std::vector<double> a = readLine(std::cin), b = readLine(std::cin);
    try {
        printf("%.17g\n", cnv::welchScore(a, b));
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

int breakScores(int argc, char** argv) {
    if (argc != 6) return usage();
    cnv::BreakpointSettings s;
    s.pvRange = strtol(argv[2], nullptr, 10);
    s.minPeakHeight = int(strtol(argv[3], nullptr, 10));
    s.minPeakDistance = int(strtol(argv[4], nullptr, 10));
    s.minProminence = strtod(argv[5], nullptr);
    std::vector<double> x;
    double v;
    while (std::cin >> v) x.push_back(v);
    const std::vector<double> scores = cnv::breakpointScores(x, s.pvRange);
    printf("scores");
    for (double d : scores) printf(" %.17g", d);
    printf("\npeaks");
    for (int p : cnv::findPeaks(scores, s)) printf(" %d", p);
    printf("\n");
    return 0;
}

int mirrowenRun(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string dir = argv[2];
    static const std::map<std::string, int> kinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0},
                                                  {"OB0", 0},   {"MQ", -1}, {"GC", -1}};
    cnv::SegmentationRun run;
    run.annotations = {"ISIZE", "SC", "OB", "OB0", "MQ", "GC"};
    run.annotationKind = &kinds;
    run.outputNormalized = dir + "/norm.tsv";
    run.outputSegmented = dir + "/seg.tsv";
    run.outputSegmentsMerged = dir + "/merged.tsv";
    std::vector<std::string> order;
    std::map<std::string, size_t> index;
    std::vector<cnv::TargetRecord> all;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream ss(line);
        cnv::TargetRecord r;
        if (!(ss >> r.contig >> r.start >> r.end)) continue;
        double v;
        while (ss >> v) r.features.push_back(v);
        if (index.emplace(r.contig, order.size()).second) order.push_back(r.contig);
        all.push_back(std::move(r));
    }
    run.reset(order.size());
    for (cnv::TargetRecord& r : all) run.records[index[r.contig]].push_back(std::move(r));
    try {
        run.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return commitRunOutputs() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!strcmp(argv[1], "mt")) return mt(argc, argv);
    if (!strcmp(argv[1], "brent")) return brent(argc, argv);
    if (!strcmp(argv[1], "slice-beta")) return sliceBeta(argc, argv);
    if (!strcmp(argv[1], "percentile")) return percentileCmd(argc, argv);
    if (!strcmp(argv[1], "svd")) return svd(argc, argv);
    if (!strncmp(argv[1], "pon-", 4)) return pon(argc, argv);
    if (!strncmp(argv[1], "cbs-", 4)) return cbs(argc, argv);
    if (!strcmp(argv[1], "seg-prepare")) return segPrepare(argc, argv);
    if (!strcmp(argv[1], "welch")) return welch();
    if (!strcmp(argv[1], "break-scores")) return breakScores(argc, argv);
    if (!strcmp(argv[1], "mirrowen-run")) return mirrowenRun(argc, argv);
    return usage();
}
