#!/usr/bin/env bash
# Times CNV panel-of-normals creation from a coverage file of many normals
# (one driver run with --create_pon) beside numpy's SVD of the same
# log-normal matrix (read back from the saved panel). Prints wall time and
# peak memory of both, and checks that the singular values agree.
#
#   bench/cnv_pon_bench.sh [BUILD_DIR] [SAMPLES] [TARGETS] [THREADS]
#
# Defaults: build dir "build", 300 normals, 200,000 targets on three
# contigs, 8 threads. The coverage file comes from the seeded generator of
# the end-to-end tests (tests/e2e/cnv_fixture.py, normals_coverage).
# Everything lives in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
SAMPLES=${2:-300}
TARGETS=${3:-200000}
THREADS=${4:-8}
need_driver
need_commands "" /usr/bin/python3

make_work cnv_pon_bench

echo "writing $SAMPLES normals x $TARGETS targets into $WORK"
/usr/bin/python3 - "$WORK" "$SAMPLES" "$TARGETS" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
import cnv_fixture
work, samples, targets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cnv_fixture.normals_coverage(os.path.join(work, "normals.tsv"), samples=samples, per_contig=(targets + 2) // 3)
cnv_fixture.reference(os.path.join(work, "ref.fa"), [("chr1", 1000), ("chr2", 1000), ("chr3", 1000)])
PY

echo "panel of normals (wall time, peak memory):"
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo CNV --coverage "$WORK/normals.tsv" \
    --create_pon "$WORK/pon.h5" 2> "$WORK/driver.log" || { tail -5 "$WORK/driver.log" >&2; exit 1; }
S=$SECS K=$KB
printf "  %-52s %8.2f s %9d KB\n" "driver -t $THREADS CNV --create_pon" "$S" "$K"

cat > "$WORK/svd.py" <<'PY'
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], "r") as f:
    a = f["/log_normals/block0_values"][()].T
    ours = f["/log_normals_singular_values/block0_values"][()]
s = np.linalg.svd(a, full_matrices=False, compute_uv=True)[1]
np.save(sys.argv[2], s)
err = float(np.max(np.abs(s - ours) / s[0]))
print("%d x %d log-normal matrix, largest singular value difference %.3g (relative)" % (a.shape + (err,)))
sys.exit(0 if err < 1e-9 else 1)
PY
measure /usr/bin/python3 "$WORK/svd.py" "$WORK/pon.h5" "$WORK/s.npy"
printf "  %-52s %8.2f s %9d KB\n" "numpy.linalg.svd (read, decompose)" "$SECS" "$KB"
echo "  ratio driver/numpy: time $(ratio "$S" "$SECS"), memory $(ratio "$K" "$KB")"
