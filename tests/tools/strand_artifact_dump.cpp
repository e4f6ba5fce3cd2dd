// The strand-artifact model of the somatic callers for the numpy oracle.
//   strand_artifact_dump gl        one line per order 1 to 100: the
//                                  abscissas, then a line of the weights
//   strand_artifact_dump < counts  per input line "nF nR xF xR": the three
//                                  posteriors ("none" when they vanish) and
//                                  the three MAP fractions
// Values with 17 significant digits.
#include <cstdio>
#include <cstring>

#include "algo/onco/hapsomatic/HapSomaticAnnotators.h"

using hapsomatic::StrandArtifactAnnotator;

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "gl") == 0) {
        for (size_t n = 1; n <= 100; ++n) {
            const auto& x = StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(n);
            const auto& w = StrandArtifactAnnotator::Gauss_Legendre::get_weight(n);
            for (size_t i = 0; i < n; ++i) printf(i ? "\t%.17g" : "%.17g", x[i]);
            putchar('\n');
            for (size_t i = 0; i < n; ++i) printf(i ? "\t%.17g" : "%.17g", w[i]);
            putchar('\n');
        }
        return 0;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: strand_artifact_dump [gl] < counts\n");
        return 2;
    }
    int nF, nR, xF, xR;
    while (scanf("%d %d %d %d", &nF, &nR, &xF, &xR) == 4) {
        const StrandArtifactAnnotator::Result r = StrandArtifactAnnotator::evaluate(nF, nR, xF, xR);
        if (r.hasPosterior) printf("%.17g\t%.17g\t%.17g", r.posterior[0], r.posterior[1], r.posterior[2]);
        else printf("none\tnone\tnone");
        printf("\t%.17g\t%.17g\t%.17g\n", r.mapAf[0], r.mapAf[1], r.mapAf[2]);
    }
    return 0;
}
