#!/usr/bin/env python3
"""Short-read somatic SV calling beside delly and lumpy-sv: a simulated genome
(the SV fixture script, larger: four 1 Mb contigs with about 80 planted
deletions, insertions, inversions, tandem duplications and reciprocal
translocations; tumour 40x mixing the rearranged and the original genome
1:1, normal 30x; art_illumina 2x150, bwa mem), called by

- DIze and DetectSVs through the SVDetect test harness with read-pair
  clustering (--pairend_mode 1) and realignment by scripts/sv-bwa-mem.sh,
- delly call -g ref.fa tumor.bam normal.bam, then delly filter -f somatic,
- lumpyexpress on both BAMs (a call counts when the normal has no support),

all at THREADS threads where the tool has them, scored by the same scorer
(tests/e2e/sv_score.py) and printed side by side: recall, precision and F1
per SV type, wall time and peak memory.

    bench/sv_read_pairs_bench.py [--build BUILD] [--work DIR] [--threads N] [--count N]

BUILD (default "build") must hold tests/driver_testalgos. The fixture is
kept in DIR when given (and reused by later runs), else made in a temporary
folder removed at the end.
"""
import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import sv_fixture  # noqa: E402
import sv_score  # noqa: E402

LENGTHS = {"chr1": 1000000, "chr2": 1000000, "chr3": 1000000, "chr4": 1000000}
TYPES = ("DEL", "INS", "INV", "DUP", "TRA")


def measured(cmd, **kw):
    """Runs cmd; (wall seconds, peak resident MB of it and its children)."""
    start = time.time()
    p = subprocess.Popen(cmd, **kw)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.time() - start
    if p.returncode != 0:
        raise SystemExit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return wall, usage.ru_maxrss / 1024.0


def normalise(src, dst, somatic_column=None):
    """The calls of src as the scorer reads them: SVLEN = END - POS on
    DEL/DUP/INV records, CIPOS and CIEND present, a MATEID on every BND; with somatic_column (the
    normal sample's column, lumpy-sv), FILTER PASS exactly when that sample
    has no support (SU 0)."""
    opener = gzip.open if src.endswith(".gz") else open
    with opener(src, "rt") as f, open(dst, "w") as out:
        for line in f:
            if line.startswith("#"):
                out.write(line)
                continue
            col = line.rstrip("\n").split("\t")
            info = col[7].split(";")
            keys = {kv.partition("=")[0]: i for i, kv in enumerate(info)}
            t = col[7].split("SVTYPE=")[1].split(";")[0] if "SVTYPE=" in col[7] else ""
            if t in ("DEL", "DUP", "INV") and "END" in keys:
                end = int(info[keys["END"]].split("=")[1])
                length = "SVLEN=%d" % (end - int(col[1]))
                if "SVLEN" in keys:
                    info[keys["SVLEN"]] = length
                else:
                    info.append(length)
                for k in ("CIPOS", "CIEND"):
                    if k not in keys:
                        info.append(k + "=0,0")
            if t == "BND" and "MATEID" not in keys:
                # A single breakend record: its mate comes from the ALT.
                info.append("MATEID=%s_mate" % col[2])
            col[7] = ";".join(info)
            if somatic_column is not None:
                fmt = col[8].split(":")
                values = col[somatic_column].split(":")
                su = int(values[fmt.index("SU")]) if "SU" in fmt else 0
                col[6] = "PASS" if su == 0 else "germline"
            out.write("\t".join(col) + "\n")


def per_type(vcf, truth_path):
    """Recall, precision and F1 per planted type and over all: a PASS call
    counts for the type of the junction it finds, a false one for its own
    type (DEL, DUP, INV, INS; a breakend pair across contigs TRA, any other
    one BND)."""
    truth = sv_score.read_truth(truth_path)
    evs = [e for e, f in sv_score.events(sv_score.read_calls(vcf)) if f == "PASS"]
    calls, true = {}, {}
    for e in evs:
        hit = [j for j in truth if sv_score.finds(e, j)]
        if hit:
            t = hit[0][1]
            true[t] = true.get(t, 0) + 1
        elif e[0] == "BND":
            t = "TRA" if e[1][0] != e[2][0] else "BND"
        else:
            t = e[0]
        calls[t] = calls.get(t, 0) + 1
    rows = {}
    for t in TYPES + ("ALL",):
        planted = [j for j in truth if t in (j[1], "ALL")]
        found = [j for j in planted if any(sv_score.finds(e, j) for e in evs)]
        n_calls = sum(calls.values()) if t == "ALL" else calls.get(t, 0)
        n_true = sum(true.values()) if t == "ALL" else true.get(t, 0)
        r = len(found) / len(planted) if planted else 0.0
        p = n_true / n_calls if n_calls else 0.0
        rows[t] = (len(planted), r, p, 2 * r * p / (r + p) if r + p else 0.0)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--work")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--count", type=int, default=80)
    args = ap.parse_args()
    harness = os.path.join(args.build, "tests", "driver_testalgos")
    if not os.access(harness, os.X_OK):
        raise SystemExit("missing %s: build the driver_testalgos target first" % harness)
    for tool in ("delly", "lumpyexpress", "bcftools", "samtools", "bwa", "art_illumina", "gawk"):
        if not shutil.which(tool):
            raise SystemExit("%s not found (scripts/install-deps.sh installs it)" % tool)
    work = args.work or tempfile.mkdtemp(prefix="sv_read_pairs_bench.")
    try:
        run(args, harness, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def run(args, harness, work):
    fx = os.path.join(work, "fx")
    truth = os.path.join(fx, "truth.tsv")
    if not os.path.exists(truth):
        print("simulating the fixture in %s" % fx, flush=True)
        sv_fixture.build_large(fx, LENGTHS, args.count, 40, 30, threads=args.threads)
    ref = os.path.join(fx, "ref.fa")
    tumor, normal = os.path.join(fx, "tumor.bam"), os.path.join(fx, "normal.bam")
    pileups = []
    for sample, bam in (("tumor", tumor), ("normal", normal)):
        prefix = os.path.join(work, "cov_" + sample)
        if not os.path.exists("%s_%s.bpu" % (prefix, next(iter(LENGTHS)))):
            sv_fixture.coverage_files(bam, prefix, LENGTHS)
        pileups.append(prefix)
    results = {}
    devnull = subprocess.DEVNULL

    # Ours.
    out_dir = os.path.join(work, "ours")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(os.path.join(out_dir, "job"))
    ours = os.path.join(out_dir, "sv.vcf.gz")
    wall, mem = measured([harness, "-t", str(args.threads), "--temp_dir", os.path.join(out_dir, "job"), "-r", ref,
                          "-i", tumor, "-i", normal, "--algo", "SVDetect", "--tumor_sample", "TUMOR",
                          "--normal_sample", "NORMAL", "--pairend_mode", "1", "--realign_cmd",
                          os.path.join(TOP, "scripts", "sv-bwa-mem.sh"), "--pileups", ",".join(pileups), ours],
                         stdout=devnull, stderr=devnull)
    results["ours"] = (ours, wall, mem)

    # delly: call, then the somatic filter.
    d = os.path.join(work, "delly")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    with open(os.path.join(d, "samples.tsv"), "w") as f:
        f.write("TUMOR\ttumor\nNORMAL\tcontrol\n")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    w1, m1 = measured(["delly", "call", "-g", ref, "-o", os.path.join(d, "call.bcf"), tumor, normal],
                      stdout=devnull, stderr=devnull, env=env)
    w2, m2 = measured(["delly", "filter", "-f", "somatic", "-s", os.path.join(d, "samples.tsv"), "-o",
                       os.path.join(d, "somatic.bcf"), os.path.join(d, "call.bcf")], stdout=devnull, stderr=devnull)
    subprocess.run(["bcftools", "view", "-o", os.path.join(d, "somatic.vcf"), os.path.join(d, "somatic.bcf")],
                   check=True)
    normalise(os.path.join(d, "somatic.vcf"), os.path.join(d, "scored.vcf"))
    results["delly"] = (os.path.join(d, "scored.vcf"), w1 + w2, max(m1, m2))

    # lumpy-sv.
    lp = os.path.join(work, "lumpy")
    shutil.rmtree(lp, ignore_errors=True)
    os.makedirs(lp)
    wall, mem = measured(["lumpyexpress", "-B", tumor + "," + normal, "-o", os.path.join(lp, "calls.vcf"), "-T",
                          os.path.join(lp, "tmp")], stdout=devnull, stderr=devnull)
    with open(os.path.join(lp, "calls.vcf")) as f:
        header = [line for line in f if line.startswith("#CHROM")][0].rstrip("\n").split("\t")
    normalise(os.path.join(lp, "calls.vcf"), os.path.join(lp, "scored.vcf"), header.index("NORMAL"))
    results["lumpy-sv"] = (os.path.join(lp, "scored.vcf"), wall, mem)

    names = list(results)
    scores = {n: per_type(results[n][0], truth) for n in names}
    print("\n%-6s %7s  " % ("type", "planted") + "  ".join("%-22s" % n for n in names))
    print("%-6s %7s  " % ("", "") + "  ".join("%-22s" % "recall  prec    F1" for _ in names))
    for t in TYPES + ("ALL",):
        planted = scores[names[0]][t][0]
        print("%-6s %7d  " % (t, planted) + "  ".join("%-6.3f  %-6.3f  %-6.3f" % scores[n][t][1:] for n in names))
    print("\n%-10s %10s %12s" % ("caller", "wall (s)", "peak (MB)"))
    for n in names:
        print("%-10s %10.1f %12.0f" % (n, results[n][1], results[n][2]))
    best = max(scores[n]["ALL"][3] for n in names[1:])
    print("\nF1 ours %.3f, best peer %.3f (aim: within 0.05); wall ours %.1fs, delly %.1fs (aim: below delly)" %
          (scores["ours"]["ALL"][3], best, results["ours"][1], results["delly"][1]))


if __name__ == "__main__":
    main()
