#!/usr/bin/env python3
"""The hybrid chain on the 2-Mb chain input of testdata/make_hybrid_testdata.py
(bench: thirteen blocks of paralogous pairs and absent copies, art_illumina
30x, pbsim 16x): wall time and peak memory of every stage at 1 and 8
threads (shards of 100 kb), HybridStage3 writing BAM and CRAM, beside `bwa mem -t 8` on the same
short reads. The target: HybridStage3 at 8 threads takes less time than that
bwa mem.

    bench/hybrid_chain_bench.py [--build BUILD] [--work DIR]

BUILD (default "build") must hold the driver. The input is kept in DIR when
given (and reused by later runs), else made in a temporary folder removed at
the end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from hybrid_chain import _run, run_chain  # noqa: E402

MAKER = os.path.join(TOP, "testdata", "make_hybrid_testdata.py")
# The 2-Mb contig cut into shards of 100 kb, so that 8 threads have work.
SHARDS = ["--traverse_param", "100000"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--work")
    args = ap.parse_args()
    driver = os.path.abspath(os.path.join(args.build, "variant", "src", "driver", "driver"))
    if not os.path.exists(driver):
        sys.exit("missing %s: build the driver first" % driver)
    for tool in ("samtools", "bwa", "minimap2", "pbsim", "art_illumina"):
        if not shutil.which(tool):
            sys.exit("%s not found" % tool)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="hybrid_chain_bench.")
    try:
        fx = os.path.join(work, "input")
        if not os.path.exists(os.path.join(fx, "chain_long.bam.bai")):
            subprocess.run([sys.executable, MAKER, fx, "bench"], check=True)
        rows = []
        for threads in (1, 8):
            d = os.path.join(work, "t%d" % threads)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            run_chain(driver, fx, d, threads, lambda step, s, mb, t=threads: rows.append((step, t, s, mb)),
                      driver_args=SHARDS)
            _run([driver, "-t", str(threads)] + SHARDS + ["-r", os.path.join(fx, "chain_ref.fa"), "-i", "stage3_in.bam",
                  "--algo", "HybridStage3", "out.cram"], [], d, lambda step, s, mb, t=threads:
                 rows.append(("stage3 (CRAM)", t, s, mb)), "stage3_cram")
        d = os.path.join(work, "bwa")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        collated = subprocess.run(["samtools", "collate", "-u", "-O", os.path.join(fx, "chain_short.bam")], cwd=d,
                                  check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        subprocess.run(["samtools", "fastq", "-F", "0x900", "-1", "r1.fq", "-2", "r2.fq", "-0", "/dev/null", "-s",
                        "/dev/null", "-"], input=collated, cwd=d, check=True, stderr=subprocess.DEVNULL)
        with open(os.path.join(d, "out.sam"), "w") as out:
            _run(["bwa", "mem", "-t", "8", os.path.join(fx, "chain_ref.fa"), "r1.fq", "r2.fq"], [], d,
                 lambda step, s, mb: rows.append(("bwa mem (short reads)", 8, s, mb)), "bwa", stdout=out)
        print("%-24s %7s %9s %9s" % ("step", "threads", "wall s", "peak MiB"))
        for step, t, s, mb in rows:
            print("%-24s %7d %9.2f %9.1f" % (step, t, s, mb))
        stage3 = [s for step, t, s, _ in rows if step == "stage3" and t == 8][0]
        bwa = [s for step, _, s, _ in rows if step.startswith("bwa mem")][0]
        print("HybridStage3 at 8 threads %.2f s, bwa mem -t 8 %.2f s: target %s" %
              (stage3, bwa, "met" if stage3 < bwa else "missed"))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
