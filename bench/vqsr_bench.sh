#!/usr/bin/env bash
# Times the recalibration mixture model: trains 8 components on a generated
# matrix of 10^6 datums with 6 annotations and scores every datum, at 1 and 8
# pool threads (the two model dumps and score lists must be identical), beside
# scikit-learn's BayesianGaussianMixture on the same matrix. Prints wall time
# and peak memory of each.
#
#   bench/vqsr_bench.sh [BUILD_DIR] [DATUMS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-1000000}
TOOL="$BUILD/tests/vqsr_dump"
[ -x "$TOOL" ] || { echo "missing $TOOL: build the vqsr_dump target first" >&2; exit 1; }
/usr/bin/python3 -c "import sklearn" || { echo "python3-sklearn is missing" >&2; exit 1; }
make_work vqsr_bench

/usr/bin/python3 - "$N" "$WORK/m.txt" <<'PY'
import sys
import numpy as np
n, out = int(sys.argv[1]), sys.argv[2]
r = np.random.RandomState(5)
centres = r.uniform(-3, 3, (8, 6))
which = r.randint(0, 8, n)
x = centres[which] + r.normal(0, 0.4, (n, 6))
np.savetxt(out, x, fmt="%.5f")
PY
echo "matrix: $N datums x 6 annotations, 8 components"

for t in 1 8; do
    measure "$TOOL" train "$WORK/m.txt" --k 8 --threads "$t" --score > "$WORK/out$t.txt"
    printf "  %-40s %8.2f s %9d KB\n" "vqsr_dump train+score, $t thread(s)" "$SECS" "$KB"
done
if cmp -s "$WORK/out1.txt" "$WORK/out8.txt"; then
    echo "  dumps and scores at 1 and 8 threads: identical"
else
    echo "  dumps and scores at 1 and 8 threads DIFFER" >&2
    exit 1
fi

cat > "$WORK/sk.py" <<'PY'
import sys
import numpy as np
from sklearn.mixture import BayesianGaussianMixture
x = np.loadtxt(sys.argv[1])
m = BayesianGaussianMixture(n_components=8, weight_concentration_prior_type="dirichlet_distribution",
                            weight_concentration_prior=0.001, mean_precision_prior=1.0,
                            mean_prior=np.zeros(6), degrees_of_freedom_prior=20,
                            covariance_prior=np.eye(6) / 200, max_iter=150, random_state=0)
m.fit(x)
m.score_samples(x)
PY
measure /usr/bin/python3 "$WORK/sk.py" "$WORK/m.txt" > /dev/null
printf "  %-40s %8.2f s %9d KB\n" "sklearn BayesianGaussianMixture (incl. load)" "$SECS" "$KB"
