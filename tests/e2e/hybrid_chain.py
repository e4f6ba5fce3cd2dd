"""The whole hybrid chain on the chain input of make_hybrid_testdata.py
(chain or bench): Stage 2's depth ranges over short and long reads, Stage 1
on the long reads over those ranges, bwa mem of the pieces merged with the
haplotype BAM into Stage 2, Stage 3 over short reads, long reads, alt.bam and
unmap.bam, then Stage 2's reorganisation of alt.bam and its check of the
result. Shared by the end-to-end test and the benchmark script."""
import itertools
import os
import subprocess
import time

PAD = 1000
LONG = 200  # longer reads are long reads


def depth_ranges(bam, lengths):
    """The depth-range lines ("contig, start + 1, end") recomputed with pysam:
    loci with a long read of MAPQ above 0, five or more short reads of MAPQ 9
    or less and at least a tenth of the short depth; contigs in header order."""
    import pysam
    out = []
    with pysam.AlignmentFile(bam) as f:
        for contig in f.references:
            n = lengths[contig]
            # Depth changes at read starts and ends, summed up once a contig.
            lng, sh, low = [0] * (n + 1), [0] * (n + 1), [0] * (n + 1)
            for r in f.fetch(contig):
                if r.flag & 0x704:
                    continue
                b, e = r.reference_start, min(r.reference_end, n)
                if e <= b:
                    continue
                if r.query_length > LONG:
                    counts = (lng,) if r.mapping_quality > 0 else ()
                else:
                    counts = (sh, low) if r.mapping_quality <= 9 else (sh,)
                for c in counts:
                    c[b] += 1
                    c[e] -= 1
            lng, sh, low = (list(itertools.accumulate(c[:n])) for c in (lng, sh, low))
            p = 0
            while p < n:
                if lng[p] >= 1 and low[p] >= 5 and low[p] >= 0.1 * sh[p]:
                    q = p
                    while q < n and lng[q] >= 1 and low[q] >= 5 and low[q] >= 0.1 * sh[q]:
                        q += 1
                    out.append("%s\t%d\t%d" % (contig, p + 1, q))
                    p = q
                else:
                    p += 1
    return out  # each low-mapping-quality range widened for Stage 1


def _run(cmd, log, cwd, timer, step, stdout=None):
    """Runs one step; timer(step, wall seconds, peak resident MiB) follows."""
    t0 = time.time()
    with open(os.path.join(cwd, step + ".err"), "w") as err:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=stdout, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
    rc = os.waitstatus_to_exitcode(status)
    if timer is not None:
        timer(step, time.time() - t0, usage.ru_maxrss / 1024.0)
    if rc != 0:
        with open(os.path.join(cwd, step + ".err")) as f:
            raise AssertionError("%s failed (%d): %s" % (step, rc, f.read()[-3000:]))
    log.append(step)


def merge(out, inputs, cwd):
    subprocess.run(["samtools", "merge", "-l", "1", "-f", "-c", "-p", "-o", out] + inputs, check=True, cwd=cwd,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", out], check=True, cwd=cwd)


def padded_ranges(bed, out, pad, lengths):
    """The ranges (1-based starts) widened by pad and joined, as BED."""
    spans = []
    with open(bed) as f:
        for line in f:
            c, s, e = line.split()[:3]
            spans.append((c, max(1, int(s) - pad), min(lengths[c], int(e) + pad)))
    spans.sort()
    joined = []
    for c, s, e in spans:
        if joined and joined[-1][0] == c and s <= joined[-1][2] + 1:
            joined[-1][2] = max(joined[-1][2], e)
        else:
            joined.append([c, s, e])
    with open(out, "w") as f:
        for c, s, e in joined:
            f.write("%s\t%d\t%d\n" % (c, s - 1, e))
    return len(joined)


def run_chain(driver, fx, d, threads=8, timer=None, out_name="out.bam", driver_args=()):
    """Runs the chain in folder d; returns the steps run. timer(step, seconds,
    peak MiB) is called after each step; driver_args go to every driver run."""
    ref = os.path.join(fx, "chain_ref.fa")
    short, long_ = os.path.join(fx, "chain_short.bam"), os.path.join(fx, "chain_long.bam")
    t = ["-t", str(threads)] + list(driver_args)
    log = []
    merge("sl.bam", [short, long_], d)
    _run([driver] + t + ["-r", ref, "-i", "sl.bam", "--algo", "HybridStage2", "--mode", "4", "--all_bed",
                         "lowmq.bed"], log, d, timer, "stage2_depth")
    lengths = {}
    with open(ref + ".fai") as f:
        for line in f:
            c = line.split("\t")
            lengths[c[0]] = int(c[1])
    if padded_ranges(os.path.join(d, "lowmq.bed"), os.path.join(d, "stage1.bed"), PAD, lengths) == 0:
        raise AssertionError("no low-mapping-quality range")
    _run([driver] + t + ["-r", ref, "-i", long_, "--interval", "stage1.bed", "--algo", "HybridStage1",
                         "--hap_bam", "hap.bam", "--hap_bed", "hap.bed", "pieces.fq"], log, d, timer, "stage1")
    with open(os.path.join(d, "pieces.sam"), "w") as out:
        _run(["bwa", "mem", "-t", str(threads), "-R", r"@RG\tID:rg1\tSM:S1", ref, "pieces.fq"], log, d, timer,
             "bwa_pieces", stdout=out)
    subprocess.run(["samtools", "sort", "-l", "0", "-o", "pieces.bam", "pieces.sam"], check=True, cwd=d,
                   stderr=subprocess.DEVNULL)
    merge("stage2_in.bam", ["pieces.bam", "hap.bam"], d)
    _run([driver] + t + ["-r", ref, "-i", "stage2_in.bam", "--algo", "HybridStage2", "--hap_bed", "hap.bed",
                         "--all_bed", "all.bed", "--unmap_bam", "unmap.bam", "--alt_bam", "alt.bam"], log, d, timer,
         "stage2")
    merge("stage3_in.bam", [short, long_, "alt.bam", "unmap.bam"], d)
    _run([driver] + t + ["-r", ref, "-i", "stage3_in.bam", "--algo", "HybridStage3", out_name], log, d, timer,
         "stage3")
    _run([driver] + t + ["-r", ref, "-i", "alt.bam", "--algo", "HybridStage2", "--mode", "5", "--reorg_bam",
                         "reorg.bam"], log, d, timer, "stage2_reorg")
    subprocess.run(["samtools", "sort", "-l", "1", "-o", "out_sorted.bam", out_name], check=True, cwd=d,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "sort", "-l", "0", "-o", "reorg_sorted.bam", "reorg.bam"], check=True, cwd=d,
                   stderr=subprocess.DEVNULL)
    merge("check_in.bam", ["out_sorted.bam", "hap.bam", "reorg_sorted.bam"], d)
    _run([driver] + t + ["-r", ref, "-i", "check_in.bam", "--algo", "HybridStage2", "--mode", "6"], log, d, timer,
         "stage2_check")
    return log
