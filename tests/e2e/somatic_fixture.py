"""The somatic fixture shared by the somatic callers' tests and benchmarks,
built in a folder from fixed seeds only.

- ref.fa: random contigs chr1 and chr2 (3:2 of `length`) with a tandem
  repeat (unit 1 to 6 bases, 8 to 30 copies) every 4 kb.
- Planted variants, none inside or within 30 bases of a repeat and at least
  60 bases apart: germline heterozygotes on haplotype 1 or 2; somatic SNVs
  and indels in four allele-fraction bins (0.05, 0.1, 0.2, 0.4); panel-only
  SNVs (in the tumour at 0.2, listed in the panel of normals, not somatic
  truth); one somatic SNV of the 0.4 bin also carried by 3 % of the normal's
  reads ("in_normal").
- Haplotype sequences by `bcftools consensus`; each simulated with
  `art_illumina` 2x150 (HS25, fragment 350 +- 50) with its own seed and read
  name prefix. Tumour (~100x): 0.4-bin clone 40x and 0.1-bin clone 10x on
  haplotype 1, 0.2-bin clone 20x, 0.05-bin clone 5x and plain haplotype 2
  25x, so the germline sites stay at 0.5. Normal (~50x): each haplotype 25x
  plus 1.5x of haplotype 1 with the in-normal variant.
- Reads aligned by `bwa mem`, sorted and indexed by samtools, read groups
  set by `samtools addreplacerg`: tumor.bam (ID tumor, SM TUMOR) and
  normal.bam (ID normal, SM NORMAL).
- dbsnp.vcf.gz (the germline sites), cosmic.vcf.gz (every other somatic
  SNV), pon.vcf.gz (the panel sites, INFO AC=2,3), all bgzipped and indexed.
- truth.tsv: contig, 1-based position, ref, alt, kind (germline, somatic,
  panel), allele fraction in the tumour, in_normal (0/1).

    somatic_fixture.py OUTDIR [LENGTH]

`build` skips the work when OUTDIR already holds a fixture of the same
parameters (its stamp file), so several tests can share one folder.
"""
import fcntl
import os
import random
import shutil
import subprocess
import sys

SEED = 20261215
BINS = (0.05, 0.1, 0.2, 0.4)
STAMP = "fixture.stamp"
VERSION = 1


def _run(args, **kw):
    subprocess.run(args, check=True, **kw)


def _random_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def _reference(rng, length):
    """{contig: sequence} and the repeat intervals [(contig, start, end)]."""
    sizes = {"chr1": length * 3 // 5, "chr2": length - length * 3 // 5}
    contigs, repeats = {}, []
    for name, size in sizes.items():
        parts, at = [], 0
        while at < size:
            chunk = min(4000, size - at)
            seq = _random_seq(rng, chunk)
            if chunk == 4000:
                unit = _random_seq(rng, rng.randint(1, 6))
                rep = (unit * rng.randint(8, 30))[:1000]
                off = rng.randint(500, 3000)
                seq = seq[:off] + rep + seq[off + len(rep):]
                seq = seq[:chunk]
                repeats.append((name, at + off, at + off + len(rep)))
            parts.append(seq)
            at += chunk
        contigs[name] = "".join(parts)
    return contigs, repeats


def _plant(rng, contigs, repeats, counts):
    """Variant dicts: contig, pos (0-based), ref, alt, kind, af, hap, in_normal."""
    taken = {c: [] for c in contigs}
    for c, s, e in repeats:
        taken[c].append((s - 30, e + 30))
    names = sorted(contigs)

    def free_site(span):
        while True:
            c = rng.choice(names)
            p = rng.randint(200, len(contigs[c]) - 200 - span)
            if all(p + span + 60 <= s or p >= e + 60 for s, e in taken[c]):
                taken[c].append((p, p + span))
                return c, p

    out = []

    def snv(kind, af, hap):
        c, p = free_site(1)
        ref = contigs[c][p]
        alt = rng.choice([b for b in "ACGT" if b != ref])
        out.append(dict(contig=c, pos=p, ref=ref, alt=alt, kind=kind, af=af, hap=hap, in_normal=0))
        return out[-1]

    for i in range(counts["germline"]):
        snv("germline", 0.5, 1 + i % 2)
    for af in BINS:
        hap = 1 if af in (0.4, 0.1) else 2
        for _ in range(counts["somatic"]):
            snv("somatic", af, hap)
        for _ in range(counts["indel"]):
            n = rng.randint(1, 6)
            c, p = free_site(n + 1)
            seq = contigs[c]
            if rng.random() < 0.5:
                ref, alt = seq[p:p + n + 1], seq[p]
            else:
                ref, alt = seq[p], seq[p] + _random_seq(rng, n)
            out.append(dict(contig=c, pos=p, ref=ref, alt=alt, kind="somatic", af=af, hap=hap, in_normal=0))
    for _ in range(counts["panel"]):
        snv("panel", 0.2, 2)
    for v in out:
        if v["kind"] == "somatic" and v["af"] == 0.4 and len(v["ref"]) == 1 == len(v["alt"]):
            v["in_normal"] = 1
            break
    out.sort(key=lambda v: (v["contig"], v["pos"]))
    return out


def _write_vcf(path, contigs, records, info=None):
    """A sorted VCF of records, bgzipped and indexed when path ends in .gz."""
    plain = path[:-3] if path.endswith(".gz") else path
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in sorted(contigs):
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(contigs[c])))
        if info:
            f.write('##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for i, v in enumerate(records):
            f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t%s\n" % (v["contig"], v["pos"] + 1, v.get("id", "."), v["ref"],
                                                     v["alt"], info or "."))
    if path.endswith(".gz"):
        _run(["bgzip", "-f", plain])
        _run(["tabix", "-f", "-p", "vcf", path])


def _simulate(ref, hap_vcf, name, cov, seed, work):
    """art_illumina reads of the reference with the haplotype's variants."""
    hap_fa = os.path.join(work, name + ".fa")
    if hap_vcf:
        with open(hap_fa, "w") as out:
            _run(["bcftools", "consensus", "-f", ref, hap_vcf], stdout=out, stderr=subprocess.DEVNULL)
    else:
        shutil.copy(ref, hap_fa)
    prefix = os.path.join(work, name + "_")
    _run(["art_illumina", "-ss", "HS25", "-p", "-na", "-l", "150", "-f", str(cov), "-m", "350", "-s", "50",
          "-rs", str(seed), "-d", name, "-i", hap_fa, "-o", prefix], stdout=subprocess.DEVNULL,
         stderr=subprocess.DEVNULL)
    return prefix + "1.fq", prefix + "2.fq"


def _align(ref, pairs, rg_id, sample, out_bam, work, threads):
    fq1 = os.path.join(work, rg_id + "_1.fq")
    fq2 = os.path.join(work, rg_id + "_2.fq")
    for dst, k in ((fq1, 0), (fq2, 1)):
        with open(dst, "wb") as out:
            for p in pairs:
                with open(p[k], "rb") as f:
                    shutil.copyfileobj(f, out)
    raw = os.path.join(work, rg_id + ".unsorted.bam")
    with open(raw, "wb") as out:
        bwa = subprocess.Popen(["bwa", "mem", "-t", str(threads), ref, fq1, fq2], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        _run(["samtools", "view", "-b", "-o", "-", "-"], stdin=bwa.stdout, stdout=out)
        if bwa.wait() != 0:
            raise RuntimeError("bwa mem failed")
    sorted_bam = os.path.join(work, rg_id + ".sorted.bam")
    _run(["samtools", "sort", "-@", str(threads), "-o", sorted_bam, raw], stderr=subprocess.DEVNULL)
    _run(["samtools", "addreplacerg", "-r", "ID:%s" % rg_id, "-r", "SM:%s" % sample, "-r", "PL:ILLUMINA",
          "-o", out_bam, sorted_bam])
    _run(["samtools", "index", out_bam])


def read_truth(path):
    """The planted variants of truth.tsv as dicts (pos 1-based)."""
    out = []
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            v = dict(zip(head, line.rstrip("\n").split("\t")))
            v["pos"] = int(v["pos"])
            v["af"] = float(v["af"])
            v["in_normal"] = int(v["in_normal"])
            out.append(v)
    return out


def build(outdir, length=200000, seed=SEED, tumor_cov=100, normal_cov=50, threads=2):
    """Builds (or reuses) the fixture in outdir; returns the truth records.
    Test processes running at once share one build: a lock file beside the
    folder serialises them."""
    os.makedirs(os.path.dirname(os.path.abspath(outdir)), exist_ok=True)
    with open(os.path.abspath(outdir) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _build(outdir, length, seed, tumor_cov, normal_cov, threads)


def files(outdir):
    """Builds (or reuses) the fixture in outdir: (truth records, reference,
    tumour BAM, normal BAM)."""
    truth = build(outdir)
    return (truth,) + tuple(os.path.join(outdir, n) for n in ("ref.fa", "tumor.bam", "normal.bam"))


def _build(outdir, length, seed, tumor_cov, normal_cov, threads):
    params = "v%d %d %d %d %d" % (VERSION, length, seed, tumor_cov, normal_cov)
    stamp = os.path.join(outdir, STAMP)
    truth_path = os.path.join(outdir, "truth.tsv")
    if os.path.exists(stamp) and open(stamp).read() == params:
        return read_truth(truth_path)
    os.makedirs(outdir, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    rng = random.Random(seed)
    contigs, repeats = _reference(rng, length)
    per_100kb = length / 100000.0
    counts = dict(germline=int(60 * per_100kb), somatic=max(4, int(12 * per_100kb)),
                  indel=max(1, int(3 * per_100kb)), panel=max(2, int(5 * per_100kb)))
    variants = _plant(rng, contigs, repeats, counts)

    ref = os.path.join(outdir, "ref.fa")
    with open(ref, "w") as f:
        for c in sorted(contigs):
            f.write(">%s\n" % c)
            s = contigs[c]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    _run(["samtools", "faidx", ref])
    _run(["bwa", "index", ref], stderr=subprocess.DEVNULL)

    work = os.path.join(outdir, "work")
    os.makedirs(work, exist_ok=True)

    def hap_vcf(name, chosen):
        path = os.path.join(work, name + ".vcf.gz")
        _write_vcf(path, contigs, sorted(chosen, key=lambda v: (v["contig"], v["pos"])))
        return path

    germ = [v for v in variants if v["kind"] == "germline"]
    h1 = [v for v in germ if v["hap"] == 1]
    h2 = [v for v in germ if v["hap"] == 2]
    som = lambda af: [v for v in variants if v["kind"] == "somatic" and v["af"] == af]
    panel = [v for v in variants if v["kind"] == "panel"]
    in_normal = [v for v in variants if v["in_normal"]]
    scale_t = tumor_cov / 100.0
    scale_n = normal_cov / 50.0
    # (name, variants, coverage, sample)
    plan = [
        ("t04", h1 + som(0.4), 40 * scale_t, "T"),
        ("t01", h1 + som(0.1), 10 * scale_t, "T"),
        ("t02", h2 + som(0.2) + panel, 20 * scale_t, "T"),
        ("t005", h2 + som(0.05), 5 * scale_t, "T"),
        ("th2", h2, 25 * scale_t, "T"),
        ("nh1", h1, 25 * scale_n, "N"),
        ("nh2", h2, 25 * scale_n, "N"),
        ("nc", h1 + in_normal, 1.5 * scale_n, "N"),
    ]
    tumor_fq, normal_fq = [], []
    for i, (name, chosen, cov, sample) in enumerate(plan):
        pair = _simulate(ref, hap_vcf(name, chosen), name, "%.3f" % cov, seed + 101 * (i + 1), work)
        (tumor_fq if sample == "T" else normal_fq).append(pair)
    _align(ref, tumor_fq, "tumor", "TUMOR", os.path.join(outdir, "tumor.bam"), work, threads)
    _align(ref, normal_fq, "normal", "NORMAL", os.path.join(outdir, "normal.bam"), work, threads)

    for i, v in enumerate(germ):
        v["id"] = "rs%d" % (1000 + i)
    _write_vcf(os.path.join(outdir, "dbsnp.vcf.gz"), contigs, germ)
    somatic_snvs = [v for v in variants if v["kind"] == "somatic" and len(v["ref"]) == 1 == len(v["alt"])]
    _write_vcf(os.path.join(outdir, "cosmic.vcf.gz"), contigs, somatic_snvs[::2])
    _write_vcf(os.path.join(outdir, "pon.vcf.gz"), contigs, panel, info="AC=2,3")

    with open(truth_path, "w") as f:
        f.write("contig\tpos\tref\talt\tkind\taf\tin_normal\n")
        for v in variants:
            f.write("%s\t%d\t%s\t%s\t%s\t%g\t%d\n" % (v["contig"], v["pos"] + 1, v["ref"], v["alt"], v["kind"],
                                                       v["af"], v["in_normal"]))
    shutil.rmtree(work)
    with open(stamp, "w") as f:
        f.write(params)
    return read_truth(truth_path)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    truth = build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200000)
    print("%d planted variants in %s" % (len(truth), sys.argv[1]))
