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
    somatic_fixture.py OUTDIR novo [LENGTH]   (the second family's fixture)
    somatic_fixture.py OUTDIR orientation     (the first with the artifact BAM)
    somatic_fixture.py OUTDIR ladder [LENGTH] (the contamination ladder)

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
VERSION = 2


def _run(args, **kw):
    subprocess.run(args, check=True, **kw)


# Work BAMs are written uncompressed and the ones the tests read at level 1:
# compressing at the default level was most of the build's samtools time.
KEPT = ["--output-fmt-option", "level=1"]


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
    for v in out:
        v["pos"], v["ref"], v["alt"] = _left_aligned(contigs[v["contig"]], v["pos"], v["ref"], v["alt"])
    out.sort(key=lambda v: (v["contig"], v["pos"]))
    return out


def _left_aligned(seq, pos, ref, alt):
    """(pos, ref, alt) of a variant at 0-based pos of seq, written as far left
    as its sequence allows with one leading base, as bcftools norm writes it:
    the haplotype it makes is the same, and a caller writes it there."""
    while len(ref) != len(alt) and ref[-1] == alt[-1] and pos > 0 and min(len(ref), len(alt)) == 1:
        ref, alt = seq[pos - 1] + ref[:-1], seq[pos - 1] + alt[:-1]
        pos -= 1
    return pos, ref, alt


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



def _hap_vcf(work, contigs, name, chosen):
    """The VCF of one simulated haplotype's variants, sorted, in work."""
    path = os.path.join(work, name + ".vcf.gz")
    _write_vcf(path, contigs, sorted(chosen, key=lambda v: (v["contig"], v["pos"])))
    return path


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


def _align(ref, pairs, rg_id, sample, out_bam, work, threads, kept=True):
    """out_bam sorted and indexed; kept: whether the tests read it, else a work
    file (uncompressed)."""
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
        _run(["samtools", "view", "-u", "-o", "-", "-"], stdin=bwa.stdout, stdout=out)
        if bwa.wait() != 0:
            raise RuntimeError("bwa mem failed")
    sorted_bam = os.path.join(work, rg_id + ".sorted.bam")
    _run(["samtools", "sort", "-l", "0", "-@", str(threads), "-o", sorted_bam, raw], stderr=subprocess.DEVNULL)
    _run(["samtools", "addreplacerg", "-r", "ID:%s" % rg_id, "-r", "SM:%s" % sample, "-r", "PL:ILLUMINA"] +
         (KEPT if kept else ["-u"]) + ["-o", out_bam, sorted_bam])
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


def _fresh(outdir, stamp_name, params):
    """Whether outdir holds a build of params; otherwise it is readied for one."""
    stamp = os.path.join(outdir, stamp_name)
    if os.path.exists(stamp) and open(stamp).read() == params:
        return True
    os.makedirs(outdir, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    return False


def _write_reference(outdir, contigs):
    """ref.fa of contigs (60 bases a line) with its samtools and bwa indexes."""
    ref = os.path.join(outdir, "ref.fa")
    with open(ref, "w") as f:
        for c in sorted(contigs):
            f.write(">%s\n" % c)
            s = contigs[c]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    _run(["samtools", "faidx", ref])
    _run(["bwa", "index", ref], stderr=subprocess.DEVNULL)
    return ref


def _finish(outdir, variants, work, stamp_name, params):
    """truth.tsv, the work folder removed and the stamp; the truth records."""
    truth_path = os.path.join(outdir, "truth.tsv")
    with open(truth_path, "w") as f:
        f.write("contig\tpos\tref\talt\tkind\taf\tin_normal\n")
        for v in variants:
            f.write("%s\t%d\t%s\t%s\t%s\t%g\t%d\n" % (v["contig"], v["pos"] + 1, v["ref"], v["alt"], v["kind"],
                                                       v["af"], v["in_normal"]))
    shutil.rmtree(work)
    with open(os.path.join(outdir, stamp_name), "w") as f:
        f.write(params)
    return read_truth(truth_path)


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
    if _fresh(outdir, STAMP, params):
        return read_truth(os.path.join(outdir, "truth.tsv"))
    rng = random.Random(seed)
    contigs, repeats = _reference(rng, length)
    per_100kb = length / 100000.0
    counts = dict(germline=int(60 * per_100kb), somatic=max(4, int(12 * per_100kb)),
                  indel=max(1, int(3 * per_100kb)), panel=max(2, int(5 * per_100kb)))
    variants = _plant(rng, contigs, repeats, counts)

    ref = _write_reference(outdir, contigs)

    work = os.path.join(outdir, "work")
    os.makedirs(work, exist_ok=True)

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
        pair = _simulate(ref, _hap_vcf(work, contigs, name, chosen), name, "%.3f" % cov, seed + 101 * (i + 1),
                         work)
        (tumor_fq if sample == "T" else normal_fq).append(pair)
    _align(ref, tumor_fq, "tumor", "TUMOR", os.path.join(outdir, "tumor.bam"), work, threads)
    _align(ref, normal_fq, "normal", "NORMAL", os.path.join(outdir, "normal.bam"), work, threads)

    for i, v in enumerate(germ):
        v["id"] = "rs%d" % (1000 + i)
    _write_vcf(os.path.join(outdir, "dbsnp.vcf.gz"), contigs, germ)
    somatic_snvs = [v for v in variants if v["kind"] == "somatic" and len(v["ref"]) == 1 == len(v["alt"])]
    _write_vcf(os.path.join(outdir, "cosmic.vcf.gz"), contigs, somatic_snvs[::2])
    _write_vcf(os.path.join(outdir, "pon.vcf.gz"), contigs, panel, info="AC=2,3")

    return _finish(outdir, variants, work, STAMP, params)


# ------------------------------------------------------- orientation artifact
# build_orientation adds tumor_orientation.bam to the first fixture: the
# tumour's reads with an injected read-orientation artifact. At every
# reference G whose context (the bases before and after) is one of
# ORIENTATION_CONTEXTS, a G read base of an F1R2 read (first of pair forward
# or second of pair reverse) becomes T with probability ORIENTATION_RATE; at
# the G of ORIENTATION_CONTROL the same happens to reads of both
# orientations. Reads are visited in file order with one seeded generator.
ORIENTATION_STAMP = "orientation.stamp"
ORIENTATION_CONTEXTS = ("AGA", "AGG")
ORIENTATION_CONTROL = "CGA"
ORIENTATION_RATE = 0.03


def build_orientation(outdir, seed=SEED + 5):
    """Builds (or reuses) the first fixture with tumor_orientation.bam; its
    path."""
    build(outdir)
    with open(os.path.abspath(outdir) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out = os.path.join(outdir, "tumor_orientation.bam")
        params = "v1 %d %s %s %g" % (seed, ",".join(ORIENTATION_CONTEXTS), ORIENTATION_CONTROL, ORIENTATION_RATE)
        if not _fresh(outdir, ORIENTATION_STAMP, params):
            _inject_orientation(os.path.join(outdir, "ref.fa"), os.path.join(outdir, "tumor.bam"), out, seed)
            with open(os.path.join(outdir, ORIENTATION_STAMP), "w") as f:
                f.write(params)
        return out


def orientation_sites(seq, contexts):
    """The 0-based positions of the middle G of the given contexts, sorted."""
    return [i for i in range(1, len(seq) - 1) if seq[i - 1:i + 2].upper() in contexts]


# CIGAR operations by what they consume: both (M, =, X), the reference alone
# (D, N), the read alone (I, S).
_CIGAR_ALIGNED, _CIGAR_REF, _CIGAR_READ = (0, 7, 8), (2, 3), (1, 4)


def _inject_orientation(ref, src, out, seed):
    import bisect
    import pysam
    rng = random.Random(seed)
    contigs = {}
    with open(ref) as f:
        name = None
        for line in f:
            if line.startswith(">"):
                name = line[1:].split()[0]
                contigs[name] = []
            else:
                contigs[name].append(line.strip())
    sites = {}
    for c, parts in contigs.items():
        seq = "".join(parts)
        artifact = orientation_sites(seq, ORIENTATION_CONTEXTS)
        control = orientation_sites(seq, (ORIENTATION_CONTROL,))
        merged = sorted([(p, False) for p in artifact] + [(p, True) for p in control])
        sites[c] = ([p for p, _ in merged], [both for _, both in merged])
    with pysam.AlignmentFile(src) as f, pysam.AlignmentFile(out, "wb", header=f.header,
                                                          format_options=[b"level=1"]) as o:
        for r in f:
            if r.is_unmapped or r.is_secondary or r.is_supplementary or r.query_sequence is None:
                o.write(r)
                continue
            f1r2 = (r.is_paired and r.is_read1) != r.is_reverse
            positions, both = sites[r.reference_name]
            bases = None
            # The aligned blocks from the CIGAR, each with its first read
            # offset: a site in a block is at that offset plus its distance
            # from the block's start.
            rpos, qpos = r.reference_start, 0
            for op, n in r.cigartuples:
                if op in _CIGAR_ALIGNED:
                    rstart, qstart = rpos, qpos
                    rpos, qpos = rpos + n, qpos + n
                elif op in _CIGAR_REF:
                    rpos += n
                    continue
                else:
                    if op in _CIGAR_READ:
                        qpos += n
                    continue
                for k in range(bisect.bisect_left(positions, rstart), bisect.bisect_left(positions, rpos)):
                    if not (f1r2 or both[k]):
                        continue
                    q = qstart + positions[k] - rstart
                    if rng.random() >= ORIENTATION_RATE:
                        continue
                    if bases is None:
                        bases = list(r.query_sequence)
                    if bases[q] == "G":
                        bases[q] = "T"
            if bases is not None:
                quals = r.query_qualities
                r.query_sequence = "".join(bases)
                r.query_qualities = quals
            o.write(r)
    _run(["samtools", "index", out])


# ---------------------------------------------------------------- second family
# build_novo makes the fixture of the haplotype callers of the second family
# (Trevasin, TrevasinNovo) in its own folder, beside the first one:
#
# - ref.fa: chr1 and chr2 (3:2 of `length`) with short tandem repeats (units
#   of 2 to 4 bases), homopolymers, a 1,500-base segmental duplicate (a copy
#   of chr1 in chr2) and a 500-base lower-case (soft-masked) block.
# - Somatic SNVs, MNPs (2 or 3 bases), indels and one-unit STR contractions in
#   allele-fraction bins 0.02, 0.03, 0.05, 0.1, 0.2 and 0.4 (one clone per
#   bin, the rest of the tumour plain reference), plus 0.4 SNVs within 150
#   bases of both ends of each contig and of every multiple of SHARD_STEP.
# - tumor.bam (~200x), normal.bam (~40x), normal_contaminated.bam (the normal
#   plus 5 % of the tumour's reads, as read group normal), and the
#   false-positive pair normal_a.bam / normal_b.bam (the two halves of the
#   normal by read name, as samples TUMOR and NORMAL).
# - given.vcf.gz: somatic sites with FILTER PASS, "." and LowQual and ALTs
#   "*", "<NON_REF>" and "."; truth.vcf.gz: the planted somatic variants with
#   their allele fraction (INFO AF); truth.tsv as for the first family.
NOVO_BINS = (0.02, 0.03, 0.05, 0.1, 0.2, 0.4)
NOVO_STAMP = "novo.stamp"
NOVO_VERSION = 3
# Deep enough that a 0.05 site has the two alt reads its tumour LOD needs.
TUMOR_COV = 200
SHARD_STEP = 10000
LOWER_BLOCK = ("chr1", 5200, 5700)


def _novo_reference(rng, length):
    """{contig: sequence} and the intervals [(contig, start, end)] no planted
    variant may touch except the STR contractions: repeats, the duplicate,
    the lower-case block."""
    sizes = {"chr1": length * 3 // 5, "chr2": length - length * 3 // 5}
    contigs = {c: list(_random_seq(rng, n)) for c, n in sizes.items()}
    busy = []
    strs = []
    for c, n in sizes.items():
        for start in range(2500, n - 2500, 2500):
            unit = _random_seq(rng, rng.randint(2, 4))
            rep = unit * rng.randint(6, 12)
            contigs[c][start:start + len(rep)] = rep
            strs.append((c, start, unit, len(rep)))
            busy.append((c, start, start + len(rep)))
            hp = rng.choice("ACGT") * rng.randint(8, 15)
            at = start + 900
            contigs[c][at:at + len(hp)] = hp
            busy.append((c, at, at + len(hp)))
    dup = contigs["chr1"][8000:9500]
    contigs["chr2"][4000:5500] = dup
    busy += [("chr1", 8000, 9500), ("chr2", 4000, 5500)]
    # The copy overwrote what was planted there.
    strs = [t for t in strs if not (t[0] == "chr2" and 3900 <= t[1] < 5600)]
    c, b, e = LOWER_BLOCK
    contigs[c][b:e] = [x.lower() for x in contigs[c][b:e]]
    busy.append(LOWER_BLOCK)
    return {k: "".join(v) for k, v in contigs.items()}, busy, strs


def _novo_plant(rng, contigs, busy, strs, per_bin):
    taken = {c: [(b - 40, e + 40) for cc, b, e in busy if cc == c] for c in contigs}
    names = sorted(contigs)

    def free(c, p, span):
        return all(p + span + 60 <= s or p >= e + 60 for s, e in taken[c])

    def take(c, p, span):
        taken[c].append((p, p + span))

    def site(span):
        while True:
            c = rng.choice(names)
            p = rng.randint(300, len(contigs[c]) - 300 - span)
            if free(c, p, span):
                take(c, p, span)
                return c, p

    out = []

    def snv_at(c, p, af, kind="somatic"):
        ref = contigs[c][p]
        alt = rng.choice([b for b in "ACGT" if b != ref.upper()])
        out.append(dict(contig=c, pos=p, ref=ref, alt=alt, kind=kind, af=af, hap=1, in_normal=0))

    usable_strs = list(strs)
    rng.shuffle(usable_strs)
    for af in NOVO_BINS:
        for i in range(per_bin):
            c, p = site(1)
            snv_at(c, p, af)
        c, p = site(3)
        n = rng.choice((2, 3))
        ref = contigs[c][p:p + n]
        alt = "".join(rng.choice([b for b in "ACGT" if b != x]) for x in ref)
        out.append(dict(contig=c, pos=p, ref=ref, alt=alt, kind="somatic", af=af, hap=1, in_normal=0))
        n = rng.randint(1, 5)
        c, p = site(n + 1)
        seq = contigs[c]
        if rng.random() < 0.5:
            ref, alt = seq[p:p + n + 1], seq[p]
        else:
            ref, alt = seq[p], seq[p] + _random_seq(rng, n)
        out.append(dict(contig=c, pos=p, ref=ref, alt=alt, kind="somatic", af=af, hap=1, in_normal=0))
        if usable_strs:
            c, start, unit, n = usable_strs.pop()
            # One unit fewer, anchored on the base before the repeat.
            p = start - 1
            out.append(dict(contig=c, pos=p, ref=contigs[c][p:p + 1 + len(unit)], alt=contigs[c][p], kind="somatic",
                            af=af, hap=1, in_normal=0))
    # Sites next to the contig ends and to the shard boundaries.
    for c in names:
        L = len(contigs[c])
        for p in [120, L - 121] + [m + d for m in range(SHARD_STEP, L, SHARD_STEP) for d in (-110, 90)]:
            if 0 < p < L - 1 and free(c, p, 1):
                take(c, p, 1)
                snv_at(c, p, 0.4)
    out.sort(key=lambda v: (v["contig"], v["pos"]))
    return out


def _write_records(path, contigs, records, filters=False):
    """A bgzipped, indexed VCF of (contig, pos0, ref, alt, filter, info)."""
    plain = path[:-3]
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in sorted(contigs):
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(contigs[c])))
        if filters:
            f.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
        f.write('##INFO=<ID=AF,Number=1,Type=Float,Description="Planted allele fraction">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, p, ref, alt, flt, info in sorted(records, key=lambda r: (r[0], r[1])):
            f.write("%s\t%d\t.\t%s\t%s\t.\t%s\t%s\n" % (c, p + 1, ref, alt, flt, info))
    _run(["bgzip", "-f", plain])
    _run(["tabix", "-f", "-p", "vcf", path])


def _split_bam(src, out_a, out_b, rg_a, rg_b, sample_a, sample_b, kept=True):
    """Two halves of src by read name, each with one read group; kept as in
    _align (work halves are left unindexed)."""
    import pysam
    import zlib
    with pysam.AlignmentFile(src) as f:
        header = f.header.to_dict()
        outs = []
        for path, rg, sm in ((out_a, rg_a, sample_a), (out_b, rg_b, sample_b)):
            h = dict(header)
            h["RG"] = [{"ID": rg, "SM": sm, "PL": "ILLUMINA"}]
            outs.append((pysam.AlignmentFile(path, "wb", header=h, format_options=[b"level=1" if kept else b"level=0"]),
                         rg))
        for r in f:
            out, rg = outs[zlib.crc32(r.query_name.encode()) & 1]
            r.set_tag("RG", rg)
            out.write(r)
        for out, _ in outs:
            out.close()
    for path in (out_a, out_b) if kept else ():
        _run(["samtools", "index", path])


def build_novo(outdir, length=60000, seed=SEED + 87, threads=2):
    """Builds (or reuses) the second family's fixture in outdir; returns the
    truth records."""
    os.makedirs(os.path.dirname(os.path.abspath(outdir)), exist_ok=True)
    with open(os.path.abspath(outdir) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _build_novo(outdir, length, seed, threads)


def _build_novo(outdir, length, seed, threads):
    params = "v%d %d %d" % (NOVO_VERSION, length, seed)
    if _fresh(outdir, NOVO_STAMP, params):
        return read_truth(os.path.join(outdir, "truth.tsv"))
    rng = random.Random(seed)
    contigs, busy, strs = _novo_reference(rng, length)
    variants = _novo_plant(rng, contigs, busy, strs, per_bin=max(2, length // 20000))
    ref = _write_reference(outdir, contigs)
    work = os.path.join(outdir, "work")
    os.makedirs(work, exist_ok=True)

    tumor_fq = []
    plain_cov = float(TUMOR_COV)
    for i, af in enumerate(NOVO_BINS):
        chosen = [v for v in variants if v["af"] == af]
        tumor_fq.append(_simulate(ref, _hap_vcf(work, contigs, "b%d" % i, chosen), "b%d" % i, "%.3f" % (TUMOR_COV * af),
                                  seed + 11 * i, work))
        plain_cov -= TUMOR_COV * af
    tumor_fq.append(_simulate(ref, None, "tplain", "%.3f" % plain_cov, seed + 301, work))
    normal_fq = [_simulate(ref, None, "nplain", "40", seed + 401, work)]
    tumor = os.path.join(outdir, "tumor.bam")
    normal = os.path.join(outdir, "normal.bam")
    _align(ref, tumor_fq, "tumor", "TUMOR", tumor, work, threads)
    _align(ref, normal_fq, "normal", "NORMAL", normal, work, threads)
    # 5 % of the tumour's reads in the normal, as normal reads.
    part = os.path.join(work, "tumor_part.bam")
    _run(["samtools", "view", "-u", "-s", "%d.05" % (seed % 1000), "-o", part, tumor])
    relabeled = os.path.join(work, "tumor_part_n.bam")
    _run(["samtools", "addreplacerg", "-u", "-r", "ID:normal", "-r", "SM:NORMAL", "-r", "PL:ILLUMINA", "-o",
          relabeled, part])
    merged = os.path.join(work, "contaminated.bam")
    _run(["samtools", "merge", "-u", "-f", "-c", "-p", "-o", merged, normal, relabeled])
    _run(["samtools", "sort", "-l", "1", "-o", os.path.join(outdir, "normal_contaminated.bam"), merged],
         stderr=subprocess.DEVNULL)
    _run(["samtools", "index", os.path.join(outdir, "normal_contaminated.bam")])
    _split_bam(normal, os.path.join(outdir, "normal_a.bam"), os.path.join(outdir, "normal_b.bam"), "half_a",
               "half_b", "TUMOR", "NORMAL")

    somatic = [v for v in variants if v["kind"] == "somatic"]
    _write_records(os.path.join(outdir, "truth.vcf.gz"), contigs,
                   [(v["contig"], v["pos"], v["ref"], v["alt"], ".", "AF=%g" % v["af"]) for v in somatic])
    given = []
    forms = [("PASS", None), (".", None), ("LowQual", None), ("PASS", "*"), (".", "<NON_REF>"), ("PASS", ".")]
    for i, v in enumerate(somatic[:len(forms) * 2]):
        flt, alt = forms[i % len(forms)]
        if alt == "*":
            alt = v["alt"] + ",*"
        elif alt == "<NON_REF>":
            alt = v["alt"] + ",<NON_REF>"
        given.append((v["contig"], v["pos"], v["ref"], alt or v["alt"], flt, "AF=%g" % v["af"]))
    _write_records(os.path.join(outdir, "given.vcf.gz"), contigs, given, filters=True)
    return _finish(outdir, variants, work, NOVO_STAMP, params)


# ------------------------------------------------------- contamination ladder
# build_ladder makes the contamination fixture in its own folder:
#
# - ref.fa: random contigs chr1 and chr2 (3:2 of `length`), as above.
# - pop.vcf.gz: one biallelic SNV about every SITE_GAP bases with INFO AF
#   drawn uniformly in (0.02, 0.19) and the same frequencies as
#   POPULATION={REF=1-AF,ALT=AF} (e.g. CEU={A=0.9,G=0.1}).
# - Two individuals drawn from it (each haplotype carries a site's ALT with
#   probability AF); gt.vcf.gz holds the first one's genotypes (sample
#   IND1, every site with a non-reference genotype).
# - Reads: haplotypes by `bcftools consensus`, `art_illumina` 2x150 pairs
#   (fragment 350 +- 50), `bwa mem`. The first individual at LADDER_DEPTH,
#   the second at OTHER_DEPTH, a normal of the first at NORMAL_DEPTH.
# - tumor_C.bam for every C of LADDER (percent): the first individual's
#   reads kept with `samtools view -s` at 1 - C/100 and the second's at
#   C/100 of LADDER_DEPTH, joined by `samtools merge`, one read group
#   (ID tumor, SM TUMOR); normal.bam (ID normal, SM NORMAL).
# - tumor_C_rg.bam, C the top rung only (the one rung a test splits): the
#   same reads as two read groups of sample TUMOR (rgA, rgB, split by read
#   name).
# - ladder.tsv: contamination fraction and BAM name per rung.
LADDER = (0, 2, 5, 10)
LADDER_STAMP = "ladder.stamp"
LADDER_VERSION = 1
LADDER_DEPTH = 40
OTHER_DEPTH = 10
NORMAL_DEPTH = 30
SITE_GAP = 40
POPULATION = "CEU"


def _ladder_sites(rng, contigs):
    """Population sites: dicts contig, pos (0-based), ref, alt, af."""
    out = []
    for c in sorted(contigs):
        seq = contigs[c]
        p = rng.randint(150, 150 + SITE_GAP)
        while p < len(seq) - 150:
            ref = seq[p]
            alt = rng.choice([b for b in "ACGT" if b != ref])
            out.append(dict(contig=c, pos=p, ref=ref, alt=alt, af=round(rng.uniform(0.02, 0.19), 3)))
            p += rng.randint(SITE_GAP // 2, SITE_GAP * 3 // 2)
    return out


def _write_population(path, contigs, sites):
    plain = path[:-3]
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in sorted(contigs):
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(contigs[c])))
        f.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
        f.write('##INFO=<ID=%s,Number=1,Type=String,Description="Allele frequencies of the population">\n'
                % POPULATION)
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for v in sites:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%g;%s={%s=%g,%s=%g}\n" % (
                v["contig"], v["pos"] + 1, v["ref"], v["alt"], v["af"], POPULATION, v["ref"],
                round(1 - v["af"], 3), v["alt"], v["af"]))
    _run(["bgzip", "-f", plain])
    _run(["tabix", "-f", "-p", "vcf", path])


def _write_genotypes(path, contigs, sites, haps):
    """The first individual's non-reference genotypes, sample IND1."""
    plain = path[:-3]
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in sorted(contigs):
            f.write("##contig=<ID=%s,length=%d>\n" % (c, len(contigs[c])))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tIND1\n")
        for i, v in enumerate(sites):
            gt = "%d/%d" % tuple(sorted((haps[0][i], haps[1][i])))
            if gt != "0/0":
                f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (v["contig"], v["pos"] + 1, v["ref"], v["alt"], gt))
    _run(["bgzip", "-f", plain])
    _run(["tabix", "-f", "-p", "vcf", path])


def _subsample(src, fraction, seed, out):
    """The read pairs of src kept with probability fraction (0 < fraction <= 1)."""
    if fraction >= 1:
        shutil.copy(src, out)
        return
    _run(["samtools", "view", "-u", "-s", "%d.%s" % (seed, ("%.6f" % fraction)[2:]), "-o", out, src])


def build_ladder(outdir, length=500000, seed=SEED + 96, threads=2):
    """Builds (or reuses) the contamination ladder in outdir. Its lock is its
    own: e2e_util.shared_fixture holds OUTDIR.lock while it runs this."""
    os.makedirs(os.path.dirname(os.path.abspath(outdir)), exist_ok=True)
    with open(os.path.abspath(outdir) + ".ladder.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _build_ladder(outdir, length, seed, threads)


def _build_ladder(outdir, length, seed, threads):
    params = "v%d %d %d" % (LADDER_VERSION, length, seed)
    if _fresh(outdir, LADDER_STAMP, params):
        return
    rng = random.Random(seed)
    contigs, _ = _reference(rng, length)
    sites = _ladder_sites(rng, contigs)
    # haps[individual][haplotype][site] = 1 when it carries the ALT.
    haps = [[[1 if rng.random() < v["af"] else 0 for v in sites] for _ in range(2)] for _ in range(2)]
    ref = _write_reference(outdir, contigs)
    work = os.path.join(outdir, "work")
    os.makedirs(work, exist_ok=True)
    _write_population(os.path.join(outdir, "pop.vcf.gz"), contigs, sites)
    _write_genotypes(os.path.join(outdir, "gt.vcf.gz"), contigs, sites, haps[0])

    def reads(ind, name, depth, s):
        pairs = []
        for h in range(2):
            chosen = [v for v, a in zip(sites, haps[ind][h]) if a]
            hap_name = "%s_h%d" % (name, h + 1)
            pairs.append(_simulate(ref, _hap_vcf(work, contigs, hap_name, chosen), hap_name, "%.3f" % (depth / 2.0),
                                   s + h, work))
        return pairs

    first = os.path.join(work, "first.bam")
    other = os.path.join(work, "other.bam")
    _align(ref, reads(0, "ia", LADDER_DEPTH, seed + 1), "first", "TUMOR", first, work, threads, kept=False)
    _align(ref, reads(1, "ib", OTHER_DEPTH, seed + 3), "other", "TUMOR", other, work, threads, kept=False)
    _align(ref, reads(0, "in", NORMAL_DEPTH, seed + 5), "normal", "NORMAL", os.path.join(outdir, "normal.bam"),
           work, threads)
    rows = []
    for c in LADDER:
        name = "tumor_%d.bam" % c
        parts = []
        keep = os.path.join(work, "keep_%d.bam" % c)
        _subsample(first, 1 - c / 100.0, seed % 1000 + c, keep)
        parts.append(keep)
        if c:
            mix = os.path.join(work, "mix_%d.bam" % c)
            _subsample(other, c / 100.0 * LADDER_DEPTH / OTHER_DEPTH, seed % 1000 + 500 + c, mix)
            parts.append(mix)
        merged = os.path.join(work, "merged_%d.bam" % c)
        _run(["samtools", "merge", "-u", "-f", "-c", "-p", "-o", merged] + parts)
        _run(["samtools", "addreplacerg", "-r", "ID:tumor", "-r", "SM:TUMOR", "-r", "PL:ILLUMINA"] + KEPT +
             ["-o", os.path.join(outdir, name), merged])
        _run(["samtools", "index", os.path.join(outdir, name)])
        rows.append("%g\t%s\n" % (c / 100.0, name))
        if c != LADDER[-1]:
            continue
        rg = os.path.join(outdir, "tumor_%d_rg.bam" % c)
        _split_bam(os.path.join(outdir, name), os.path.join(work, "rg_a.bam"), os.path.join(work, "rg_b.bam"),
                   "rgA", "rgB", "TUMOR", "TUMOR", kept=False)
        _run(["samtools", "merge", "-l", "1", "-f", "-c", "-p", "-o", rg, os.path.join(work, "rg_a.bam"),
              os.path.join(work, "rg_b.bam")])
        _run(["samtools", "index", rg])
    with open(os.path.join(outdir, "ladder.tsv"), "w") as f:
        f.write("contamination\tbam\n" + "".join(rows))
    shutil.rmtree(work)
    with open(os.path.join(outdir, LADDER_STAMP), "w") as f:
        f.write(params)


def shared_ladder(length=500000):
    """The ladder folder built once per test run (e2e_util.shared_fixture)."""
    import e2e_util
    return e2e_util.shared_fixture("contamination_ladder", os.path.abspath(__file__), ["ladder", length])


def read_ladder(folder):
    """[(planted fraction, tumour BAM path)] of a ladder folder."""
    with open(os.path.join(folder, "ladder.tsv")) as f:
        next(f)
        return [(float(a), os.path.join(folder, b)) for a, b in (line.split() for line in f)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if len(sys.argv) > 2 and sys.argv[2] == "orientation":
        print(build_orientation(sys.argv[1]))
        sys.exit(0)
    if len(sys.argv) > 2 and sys.argv[2] == "ladder":
        build_ladder(sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 500000)
        # The ladder plants contamination, not variants: say what it made.
        rungs = read_ladder(sys.argv[1])
        print("contamination ladder of %d tumours (%s of another person's reads) in %s"
              % (len(rungs), ", ".join("%g %%" % (100 * c) for c, _ in rungs), sys.argv[1]))
        sys.exit(0)
    elif len(sys.argv) > 2 and sys.argv[2] == "novo":
        truth = build_novo(sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 60000)
    else:
        truth = build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200000)
    print("%d planted variants in %s" % (len(truth), sys.argv[1]))
