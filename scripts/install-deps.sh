#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need; with
# --run only those that building the driver (release preset) and running the
# demo need. Safe to run again: apt-get skips what is already installed, and
# an install cut short (Ctrl-C, a dropped connection) is finished first.
# usage: install-deps.sh [--run]
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # links the test binaries faster (the build falls back to the default linker)
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev liblzma-dev libssl-dev libdeflate-dev
  libboost-dev libboost-math-dev
  # reference LAPACK (Cholesky, inverse, LU) for the recalibration model; its
  # static archive (the ci preset) calls the Fortran runtime, whose archive
  # comes with the compiler of the default GCC (as g++ does)
  liblapack-dev liblapacke-dev gfortran
  # HDF5 C library for the copy-number panel of normals; its tools and h5py
  # judge the files we write
  libhdf5-dev libaec-dev hdf5-tools python3-h5py
  nlohmann-json3-dev liblmdb-dev libhtscodecs-dev libsimde-dev
  # test-only: the BAQ oracle harness links htslib (never the driver)
  libhts-dev
  # fuzzing (the "fuzz" preset: libFuzzer and the sanitizers' runtimes)
  clang libclang-rt-14-dev
  # test oracles and fixture tools
  samtools bcftools tabix htslib-test bwa bowtie2-examples art-nextgen-simulation-tools
  python3 python3-pysam python3-scipy python3-mpmath python3-biopython python3-levenshtein
  tinyproxy microsocks python3-botocore
  # the port of an http(s) URL without one comes from /etc/services (a
  # minimal Debian has none)
  netbase
  bedtools lmdb-utils freebayes graphviz python3-edlib vcftools
  python3-networkx minimap2
  # simulated HiFi-like reads for the phaser and repeat-length fixtures
  pbsim
  # long-read SV callers the LongReadSV benchmark compares against
  sniffles cutesv
  # Picard (PicardCommandLine) judges the metrics tables; its chart steps need Rscript.
  # CollectAlignmentSummaryMetrics needs Guava, which Picard's package does not pull in
  picard-tools r-base-core libguava-java
  # mosdepth is a second judge of whole-genome depth
  mosdepth
  # strace counts the threads a run makes
  strace
  # sambamba markdup judges duplicate marking
  sambamba
  # scikit-learn's variational mixture is the recalibration model's sanity check
  python3-sklearn
  # java.util.Random and StrictMath judge the Java-compatible generator
  openjdk-17-jdk-headless
  # gradient-boosted trees of the variant models; python3-xgboost judges them
  libxgboost-dev python3-xgboost
  # python3-cryptography opens the sealed model files as an independent reader
  python3-cryptography
  # CNVkit is the copy-number caller the CNV benchmark runs beside ours
  cnvkit
  # delly and lumpy-sv are the short-read SV callers the SV benchmark runs beside ours
  # (lumpyexpress also needs gawk, which its package does not pull in)
  delly lumpy-sv gawk
  # the sharding guide's workflow runs under Snakemake
  snakemake
)

# What `cmake --preset release`, the driver's build and scripts/demo.sh need:
# the libraries the driver links, the test and benchmark frameworks the
# preset's configure looks for, and bcftools and tabix, which judge the demo.
# Every name is in PACKAGES too.
RUN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev liblzma-dev libssl-dev libdeflate-dev
  libboost-dev libboost-math-dev liblapack-dev liblapacke-dev
  libhdf5-dev libaec-dev nlohmann-json3-dev liblmdb-dev libhtscodecs-dev libsimde-dev
  libxgboost-dev bcftools tabix
)

case "${1:-}" in
  "") ;;
  --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# An install cut short leaves packages unpacked or half-installed, and
# apt-get then refuses every install ("dpkg was interrupted", "Unmet
# dependencies") until they are finished.
unfinished=$(dpkg --audit 2>&1 || true)
if [ -n "$unfinished" ]; then
  echo "install-deps: finishing the packages an earlier install left unfinished:"
  echo "$unfinished"
  # A half-installed package fails to configure: apt-get -f reinstalls it.
  $SUDO dpkg --configure -a || true
fi
$SUDO apt-get update
if [ -n "$unfinished" ]; then
  $SUDO apt-get -f install -y
  unfinished=$(dpkg --audit 2>&1 || true)
  if [ -n "$unfinished" ]; then
    echo "install-deps: dpkg still reports unfinished packages:" >&2
    echo "$unfinished" >&2
    exit 1
  fi
fi
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
