// Test tool for the recalibration model.
//   vqsr_dump train MATRIX [options]
//     Trains a mixture on MATRIX (one datum per line, whitespace-separated
//     values, NA for a missing value, '#' lines skipped) and prints the model
//     dump. Options: --k K --seed S --threads N (pool workers, 0 = inline)
//     --partsize P --kmeans-iter N --max-iter N --min-iter N --prob-tol X
//     --shrinkage X --dirichlet X --prior-counts X --consistent
//     --iter-for-marginal N --marginal-mode N
//     --precise: also every parameter at full precision ("state" blocks);
//     --steps: instead of train, one EM iteration and the refit, with the
//     state after the random start, after the iteration and after the refit;
//     --score: then every datum's log10 likelihood ("lod" lines);
//     --profile: the named timers on standard error at the end.
//   vqsr_dump tranches DATA OUT TARGET...
//     DATA lines "lod known truth snp ti"; writes the SNP tranches to OUT.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/tranche.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"

namespace {

// Returns 2, the exit code for bad arguments or unreadable input. An Exception from the model or
// tranche code gives 1 instead.
int usage() {
    fprintf(stderr, "usage: vqsr_dump train MATRIX [options] | vqsr_dump tranches DATA OUT TARGET...\n");
    return 2;
}

// Appends one datum per data line and sets D to their common width. On failure it has already
// printed the message, and data may hold the rows read before the bad one.
bool readMatrix(const char* path, std::vector<std::unique_ptr<VariantDatum>>& data, int& D) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "vqsr_dump: cannot open %s\n", path);
        return false;
    }
    std::string line;
    int lineNo = 0;
    // -1 means that no data line has been seen yet. 0 would not do as the marker, since a line of
    // blanks alone is not empty and gives a width of 0.
    D = -1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string w;
        auto d = std::make_unique<VariantDatum>();
        while (words >> w) {
            if (w == "NA") {
                // The 0.0 only holds the place, so that values and missing keep the same length
                // and index; the flag tells it from a measured zero.
                d->values.push_back(0.0);
                d->missing.push_back(true);
                continue;
            }
            char* end = nullptr;
            const double v = strtod(w.c_str(), &end);
            // A leftover character rejects words such as 1.5x. The finite check is needed as well,
            // because strtod accepts nan and inf and turns an overflowing 1e999 into infinity.
            if (*end || !std::isfinite(v)) {
                fprintf(stderr, "vqsr_dump: %s line %d: bad value %s\n", path, lineNo, w.c_str());
                return false;
            }
            d->values.push_back(v);
            d->missing.push_back(false);
        }
        // The first data line fixes the width: if it has 4 values, a later line with 3 is refused.
        if (D < 0) D = int(d->values.size());
        if (int(d->values.size()) != D) {
            fprintf(stderr, "vqsr_dump: %s line %d: %zu values, expected %d\n", path, lineNo, d->values.size(), D);
            return false;
        }
        data.push_back(std::move(d));
    }
    // A file with only comments or empty lines succeeds, with no data and a width of 0.
    if (D < 0) D = 0;
    return true;
}

// Seventeen significant digits are enough to read a double back exactly, so two printed states can
// be compared for bitwise drift and not just for rounded agreement.
void printState(const GaussianMixtureModel& m, const char* name) {
    printf("state %s\n", name);
    for (int k = 0; k < m.numGaussians; ++k) {
        const BayesianMultivariateGaussian& g = *m.gaussians[k];
        printf("component %d %.17g %.17g %.17g %.17g %.17g\n", k, m.mixtureWeightLog10[k], g.probSum, g.hp_a, g.hp_b,
               g.hp_lambda);
        printf("mu");
        for (int i = 0; i < g.D; ++i) printf(" %.17g", g.mu(i));
        printf("\nsigma");
        // The matrix goes row by row on one line; for D = 2 the order is (0,0), (0,1), (1,0),
        // (1,1).
        for (int i = 0; i < g.D; ++i)
            for (int j = 0; j < g.D; ++j) printf(" %.17g", g.sigma(i, j));
        printf("\n");
    }
}

int train(int argc, char** argv) {
    if (argc < 3) return usage();
    MixtureParams p;
    int K = 2, threads = 0;
    int64_t seed = 47382911;
    bool precise = false, steps = false, score = false, profile = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // The options named here stand alone; any other needs a following word, which is what lets
        // value() read the next argument without a check. An unknown option in last place is thus
        // reported as lacking a value.
        if (a != "--consistent" && a != "--precise" && a != "--steps" && a != "--score" && a != "--profile" && i + 1 >= argc) {
            fprintf(stderr, "vqsr_dump: %s needs a value\n", a.c_str());
            return 2;
        }
        // Moves i on to the value, so it must be called just once per option. With --k at index 3
        // it returns argv[4], and the loop goes on at 5.
        auto value = [&]() -> const char* { return argv[++i]; };
        if (a == "--k") K = atoi(value());
        else if (a == "--seed") seed = strtoll(value(), nullptr, 10);
        else if (a == "--threads") threads = atoi(value());
        else if (a == "--partsize") p.partsize = atoi(value());
        else if (a == "--kmeans-iter") p.kmeans_iter = atoi(value());
        else if (a == "--max-iter") p.max_iter = atoi(value());
        else if (a == "--min-iter") p.min_iter = atoi(value());
        else if (a == "--prob-tol") p.prob_tol = atof(value());
        else if (a == "--shrinkage") p.shrinkage = atof(value());
        else if (a == "--dirichlet") p.dirichlet = atof(value());
        else if (a == "--prior-counts") p.prior_counts = atof(value());
        else if (a == "--iter-for-marginal") p.iter_for_marginal = atoi(value());
        else if (a == "--marginal-mode") p.iter_for_marginal_mode = atoi(value());
        else if (a == "--consistent") p.consistent = 1;
        else if (a == "--precise") precise = true;
        else if (a == "--steps") steps = true;
        else if (a == "--score") score = true;
        else if (a == "--profile") profile = true;
        else {
            fprintf(stderr, "vqsr_dump: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::vector<std::unique_ptr<VariantDatum>> owned;
    int D = 0;
    // Read only after all options have parsed, so a mistyped option fails before the matrix is
    // opened.
    if (!readMatrix(argv[2], owned, D)) return 2;
    // These pointers borrow from owned, which must stay alive and unchanged while the model works
    // on them. They keep the order of the input lines.
    std::vector<Datum*> data;
    for (auto& d : owned) data.push_back(d.get());

    thread_coop pool;
    for (int t = 0; t < threads; ++t) pool.startWorker([] {});
    JavaUtil::Random rng(seed);
    // Errors below set rc instead of returning, so that the pool is stopped and the profile
    // printed on the failing path too.
    int rc = 0;
    try {
        GaussianMixtureModel model(K, D, p, rng);
        // With no workers the pool is not attached, and the model keeps the setting it was
        // constructed with.
        if (threads > 0) model.pool = &pool;
        if (steps) {
            // Each call works on the state left by the one before, so the order matters: random
            // start, E step, M step, new weights, then the refit. A state is printed at three
            // points, which shows the stage where two runs first differ.
            model.initRandomModel(data, p.kmeans_iter);
            printState(model, "init");
            model.EStep(data);
            model.MStep(data);
            model.updateMixtureWeights();
            printState(model, "em1");
            model.evaluateModelParam(data);
            printState(model, "refit");
        } else {
            model.train(data);
            model.dump(stdout);
            if (precise) printState(model, "final");
        }
        if (score) {
            // Runs after either branch, so with --steps it scores the refitted model and not a
            // trained one. The lod lines follow the order of the matrix rows.
            model.evaluateData(data, false);
            printf("valid %d\n", model.valid.load() ? 1 : 0);
            for (Datum* d : data) printf("lod %.17g\n", d->lod);
        }
    } catch (const Exception& e) {
        fprintf(stderr, "vqsr_dump: %s\n", e.what());
        rc = 1;
    }
    pool.stopPool();
    // Goes to standard error, which keeps timings out of the model output on standard output.
    if (profile) reportProfile(stderr);
    return rc;
}

// Reads DATA from argv[2], writes to argv[3] and takes each argument from index 4 on as a target.
// Nothing goes to standard output.
int tranches(int argc, char** argv) {
    if (argc < 4) return usage();
    std::ifstream in(argv[2]);
    if (!in) {
        fprintf(stderr, "vqsr_dump: cannot open %s\n", argv[2]);
        return 2;
    }
    std::vector<std::unique_ptr<VariantDatum>> owned;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        auto d = std::make_unique<VariantDatum>();
        int known, truth, snp, ti;
        // One test covers all five fields, because a stream that fails on one stays failed for the
        // rest. Words after the fifth are not looked at.
        if (!(words >> d->lod >> known >> truth >> snp >> ti)) {
            fprintf(stderr, "vqsr_dump: bad line: %s\n", line.c_str());
            return 2;
        }
        d->known = known;
        d->truth = truth;
        d->snp = snp;
        d->ti = ti;
        owned.push_back(std::move(d));
    }
    std::vector<Datum*> data;
    for (auto& d : owned) data.push_back(d.get());
    std::vector<double> targets;
    for (int i = 4; i < argc; ++i) targets.push_back(atof(argv[i]));
    try {
        // An Exception thrown while building or writing the tranches ends in the handler below and
        // gives exit code 1.
        writeTranchesFile(buildTranches(data, targets, VM_SNP), argv[3]);
    } catch (const Exception& e) {
        fprintf(stderr, "vqsr_dump: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "train") return train(argc, argv);
    if (cmd == "tranches") return tranches(argc, argv);
    return usage();
}
