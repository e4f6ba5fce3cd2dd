// Test tool for the allele-fraction model of the allelic copy-number code,
// printing at full precision for the numpy and scipy oracles.
//   af_dump lik < LINES
//     Per line "alt ref bias f shape rate": "het marginal" (the fixed-bias
//     site likelihood and the bias-integrated alt-minor phase).
//   af_dump seglik PILEUP MU VAR PI F
//     The sites of the tumor pileup file as one segment: its log-likelihood.
//   af_dump init PILEUP
//     The sites as one segment, initialised: "mu var pi f iterations".
//   af_dump seg PILEUP MAXITER
//     SNP segmentation of the sites: per segment "contig first end" (site
//     indices, end exclusive).
//   af_dump ks < TWO_LINES
//     Two samples, one per line: "ks X" and "mpd Y" (median pairwise
//     difference of the first minus the second).
//   af_dump summary < LINES
//     Per line of samples, its posterior summary at alpha 0.05: "centre
//     lower upper d10 ... d90".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/allelic/PosteriorSummary.h"
#include "algo/cnv/allelic/SegmentUnion.h"
#include "base/Exception.h"

namespace {

int usage() {
    fprintf(stderr, "usage: af_dump lik | seglik PILEUP MU VAR PI F | init PILEUP | seg PILEUP MAXITER | ks | summary\n");
    return 2;
}

// The pileup's sites, sorted, with targets and site estimates.
void load(AllelicFraction& af, const char* path) {
    af.inputSites = readTumorPileup(path);
    af.inputSource = path;
    af.sortSites();
    af.initSites();
}

// All sites as one segment (one contig).
void oneSegment(AllelicFraction& af) {
    af.snpSegments = std::make_unique<Segments>(af.snpTargets, nullptr);
    af.snpSegments->setSignal(af.siteFractions);
    af.snpSegments->segments.push_back(
        std::make_unique<CBSSegment>(af.sites.front().contig, af.snpSegments.get(), 0, int(af.sites.size())));
}

int lik() {
    int a, r;
    double bias, f, shape, rate;
    while (std::cin >> a >> r >> bias >> f >> shape >> rate)
        printf("%.17g %.17g\n", hetLogLikelihood(a, r, bias, f), biasMarginalLogLikelihood(a, r, shape, rate, f));
    return 0;
}

int seglik(char** argv) {
    AllelicFraction af;
    load(af, argv[2]);
    oneSegment(af);
    printf("%.17g\n", af.segmentLogLikelihood(0, atof(argv[3]), atof(argv[4]), atof(argv[5]), atof(argv[6])));
    return 0;
}

int init(char** argv) {
    AllelicFraction af;
    load(af, argv[2]);
    oneSegment(af);
    const int iterations = af.initialize();
    printf("%.17g %.17g %.17g %.17g %d\n", af.meanBias, af.biasVariance, af.outlierProbability,
           af.minorFractions[0], iterations);
    return 0;
}

int seg(char** argv) {
    AllelicFraction af;
    load(af, argv[2]);
    af.segmentSnps(atoi(argv[3]));
    for (const auto& s : af.snpSegments->segments) printf("%s %d %d\n", s->contig.c_str(), s->start, s->end);
    return 0;
}

std::vector<double> sample(const std::string& line) {
    std::istringstream in(line);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
}

int ks() {
    std::string a, b;
    std::getline(std::cin, a);
    std::getline(std::cin, b);
    const std::vector<double> x = sample(a), y = sample(b);
    printf("ks %.17g\nmpd %.17g\n", ksStatistic(x, y), medianPairwiseDifference(x, y));
    return 0;
}

int summary() {
    for (std::string line; std::getline(std::cin, line);) {
        const PosteriorSummary s = PosteriorSummary::fromSamples(sample(line), 0.05);
        printf("%.17g %.17g %.17g", s.centre, s.lower, s.upper);
        for (const double d : s.deciles) printf(" %.17g", d);
        printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "lik" && argc == 2) return lik();
        if (cmd == "seglik" && argc == 7) return seglik(argv);
        if (cmd == "init" && argc == 3) return init(argv);
        if (cmd == "seg" && argc == 4) return seg(argv);
        if (cmd == "ks" && argc == 2) return ks();
        if (cmd == "summary" && argc == 2) return summary();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return usage();
}
