#!/usr/bin/python3
"""Writes the fixtures of the haplotype-utility tests with pysam.

haputil_window.bam: reads of two haplotypes planted in chr1 [300, 500) of a
seeded random reference. Haplotype A carries a SNP at 350 and a 3-base
deletion of 420-422; haplotype B a SNP at 330 and 20 bases inserted after
460. Every read is 100 bases, all qualities 30, MAPQ 60, read group rg1.

haputil_window.txt: the window's reference bases and, per planted haplotype,
its bases over the window and its CIGAR against it, worked out here from the
planted events alone ("ref <bases>", "hap <bases> <cigar>").

haputil_records.bam: a few reads with input tags (NM, XA, an existing XR,
BI/BD) on chr1 and chr2 for the editable-read tests, and one read without a
read group.

With --check the fixtures are made again in a scratch folder and compared,
record by record through pysam, with those in the testdata folder.

With --hybrid OUTDIR the larger, seeded fixture of the hybrid stages is made
there instead (too big to keep here; the tests make it when they run):
hybrid_ref.fa (chr1 and chr2 with short tandem repeats and a segmental
duplicate), hybrid_truth.vcf.gz (phased SNVs, indels, two 300-base
insertions and a 5-kb diverged copy of another region absent from the
reference), the two sample haplotypes hybrid_hap1.fa and hybrid_hap2.fa from
bcftools consensus -H 1 and -H 2, and hybrid_long.bam: pbsim CCS reads of
each haplotype aligned by minimap2 -ax map-hifi, sorted and indexed, with a
few unmapped reads (hybrid_unmapped.txt lists their names and lengths).
Needs bcftools, pbsim, minimap2 and samtools.

usage: make_haputil_testdata.py [--check] [OUTDIR]
       make_haputil_testdata.py --hybrid OUTDIR
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

import pysam

CONTIGS = [("chr1", 1000), ("chr2", 600)]
WINDOW = (300, 500)
READ_LEN = 100
READS_PER_HAP = 30


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def other_base(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]


def build_hap(ref, snps, deletions, insertions):
    """The haplotype's bases with, per base, its reference position (None for
    an inserted base)."""
    seq, where = [], []
    deleted = set()
    for start, length in deletions:
        deleted.update(range(start, start + length))
    for pos, base in enumerate(ref):
        if pos in deleted:
            continue
        seq.append(snps.get(pos, base))
        where.append(pos)
        for at, ins in insertions:
            if at == pos:
                seq.extend(ins)
                where.extend([None] * len(ins))
    return "".join(seq), where


def cigar_of(where):
    ops = []

    def add(op, n):
        if ops and ops[-1][0] == op:
            ops[-1][1] += n
        else:
            ops.append([op, n])

    prev = None
    for r in where:
        if r is None:
            add("I", 1)
            continue
        if prev is not None and r > prev + 1:
            add("D", r - prev - 1)
        add("M", 1)
        prev = r
    return "".join("%d%s" % (n, op) for op, n in ops)


def window_hap(seq, where, start, end):
    """Bases and CIGAR of the haplotype over the reference window."""
    idx = [i for i, r in enumerate(where) if r is not None and start <= r < end]
    lo, hi = idx[0], idx[-1]
    # inserted bases after the window's last base belong to it
    while hi + 1 < len(where) and where[hi + 1] is None:
        hi += 1
    sub = where[lo:hi + 1]
    cig = cigar_of(sub)
    # leading deletions of the window (none planted) would need a D first
    return seq[lo:hi + 1], cig


def header():
    return {
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
        "RG": [{"ID": "rg1", "SM": "s1"}],
    }


def write_window(outdir, rng, ref):
    start, end = WINDOW
    planted = [
        build_hap(ref, {350: other_base(ref[350])}, [(420, 3)], []),
        build_hap(ref, {330: other_base(ref[330])}, [], [(460, random_bases(rng, 20))]),
    ]
    records = []
    for h, (seq, where) in enumerate(planted):
        mapped = [i for i, r in enumerate(where) if r is not None]
        first = where.index(start - 80)
        last = where.index(end + 60) - READ_LEN
        for k in range(READS_PER_HAP):
            s = first + (last - first) * k // (READS_PER_HAP - 1)
            while where[s] is None or where[s + READ_LEN - 1] is None:
                s += 1
            part = where[s:s + READ_LEN]
            records.append((part[0], "h%d_%02d" % (h, k), seq[s:s + READ_LEN], cigar_of(part)))
        assert mapped
    records.sort()
    path = os.path.join(outdir, "haputil_window.bam")
    with pysam.AlignmentFile(path, "wb", header=header()) as out:
        for pos, name, seq, cig in records:
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.reference_id = 0
            a.reference_start = pos
            a.cigarstring = cig
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("?" * len(seq))
            a.mapping_quality = 60
            a.set_tag("RG", "rg1")
            out.write(a)
    pysam.index(path)
    with open(os.path.join(outdir, "haputil_window.txt"), "w") as f:
        f.write("ref %s\n" % ref[start:end])
        for seq, where in planted:
            bases, cig = window_hap(seq, where, start, end)
            f.write("hap %s %s\n" % (bases, cig))


def write_records(outdir, rng, ref):
    path = os.path.join(outdir, "haputil_records.bam")
    rows = [
        # name, tid, pos, cigar, flag, tags
        ("plain", 0, 100, "50M", 0, [("NM", 0), ("XA", "chr2,+200,50M,1;")]),
        ("rev", 0, 150, "10S40M", 16 | 1 | 32, [("NM", 1)]),
        ("hasxr", 0, 200, "20M2I28M", 0, [("XR", "chr2,11,+,50M,60,0;"), ("NM", 2)]),
        ("bibd", 1, 50, "50M", 0, [("BI", "".join(chr(33 + i) for i in range(50))),
                                   ("BD", "".join(chr(83 - i) for i in range(50)))]),
        ("norg", 1, 80, "50M", 0, []),
    ]
    with pysam.AlignmentFile(path, "wb", header=header()) as out:
        for name, tid, pos, cig, flag, tags in sorted(rows, key=lambda r: (r[1], r[2])):
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.reference_id = tid
            a.reference_start = pos
            a.cigarstring = cig
            a.flag = flag
            if flag & 1:
                a.next_reference_id = 1
                a.next_reference_start = 300
            a.query_sequence = random_bases(rng, 50)
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + 10 + i % 30) for i in range(50)))
            a.mapping_quality = 37
            for tag, value in tags:
                a.set_tag(tag, value)
            if name != "norg":
                a.set_tag("RG", "rg1")
            out.write(a)
    pysam.index(path)


def records(path):
    with pysam.AlignmentFile(path, "rb") as f:
        return str(f.header), [r.to_string() for r in f]


def check(outdir):
    with tempfile.TemporaryDirectory() as tmp:
        make(tmp)
        for name in ("haputil_window.bam", "haputil_records.bam"):
            if records(os.path.join(tmp, name)) != records(os.path.join(outdir, name)):
                print("%s differs from what the script makes" % name)
                return 1
        with open(os.path.join(tmp, "haputil_window.txt")) as a, open(os.path.join(outdir, "haputil_window.txt")) as b:
            if a.read() != b.read():
                print("haputil_window.txt differs from what the script makes")
                return 1
    return 0


def make(outdir):
    rng = random.Random(7)
    ref = random_bases(rng, CONTIGS[0][1])
    write_window(outdir, rng, ref)
    write_records(outdir, rng, ref)


HYBRID_CONTIGS = [("chr1", 120000), ("chr2", 60000)]
HYBRID_DEPTH = 25  # per haplotype
# Lengths of the unmapped reads: one FASTA line and two, no piece and two.
HYBRID_UNMAPPED = [70, 71, 149, 155, 600]


def mutate(rng, seq, rate):
    return "".join(other_base(b) if rng.random() < rate else b for b in seq)


def hybrid_reference(rng):
    """Random contigs with short tandem repeats and, on chr1, a 3-kb
    segmental duplicate (1% diverged) of an earlier stretch."""
    out = {}
    for name, length in HYBRID_CONTIGS:
        seq = list(random_bases(rng, length))
        for k in range(length // 15000):
            unit = random_bases(rng, rng.choice([1, 2, 3, 4]))
            at = rng.randrange(1000, length - 1000)
            rep = (unit * 40)[:rng.randrange(20, 60)]
            seq[at:at + len(rep)] = rep
        out[name] = "".join(seq)
    c1 = out["chr1"]
    dup = mutate(rng, c1[20000:23000], 0.01)
    out["chr1"] = c1[:80000] + dup + c1[83000:]
    return out


def hybrid_truth(rng, ref):
    """Phased records (pos 1-based, ref, alt, gt) kept 200 bases apart."""
    recs = []
    extra = "".join(mutate(rng, ref["chr2"][5000:10000], 0.03))
    for name, length in HYBRID_CONTIGS:
        seq = ref[name]
        pos = 1500
        planted = {"chr1": [(30000, 300), (90000, 300)], "chr2": [(40000, 5000)]}[name]
        while pos < length - 1500:
            big = [p for p in planted if abs(p[0] - pos) < 400]
            if big:
                at, size = big[0]
                planted.remove(big[0])
                ins = extra if size == 5000 else random_bases(rng, size)
                recs.append((name, at + 1, seq[at], seq[at] + ins, "0|1"))
                pos = at + 600
                continue
            gt = rng.choice(["0|1", "1|0", "1|1"])
            kind = rng.random()
            if kind < 0.7:
                recs.append((name, pos + 1, seq[pos], other_base(seq[pos]), gt))
            elif kind < 0.85:
                n = rng.randrange(1, 9)
                recs.append((name, pos + 1, seq[pos:pos + n + 1], seq[pos], gt))
            else:
                recs.append((name, pos + 1, seq[pos], seq[pos] + random_bases(rng, rng.randrange(1, 9)), gt))
            pos += rng.randrange(300, 1500)
    return recs


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def make_hybrid(outdir):
    rng = random.Random(26)
    ref = hybrid_reference(rng)
    fa = os.path.join(outdir, "hybrid_ref.fa")
    with open(fa, "w") as f:
        for name, _ in HYBRID_CONTIGS:
            f.write(">%s\n" % name)
            for i in range(0, len(ref[name]), 60):
                f.write(ref[name][i:i + 60] + "\n")
    run(["samtools", "faidx", fa])
    vcf = os.path.join(outdir, "hybrid_truth.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in HYBRID_CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for c, p, r, a, gt in hybrid_truth(rng, ref):
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, p, r, a, gt))
    run(["bcftools", "view", "-Oz", "-o", vcf + ".gz", vcf])
    run(["bcftools", "index", "-t", vcf + ".gz"])
    os.unlink(vcf)
    reads = []
    with tempfile.TemporaryDirectory() as tmp:
        for h in (1, 2):
            hap = os.path.join(outdir, "hybrid_hap%d.fa" % h)
            with open(hap, "w") as out:
                run(["bcftools", "consensus", "-H", str(h), "-f", fa, vcf + ".gz"], stdout=out,
                    stderr=subprocess.DEVNULL)
            prefix = os.path.join(tmp, "h%d" % h)
            # pbsim's CCS mode fixes the accuracy at 98%, well below HiFi
            # reads; its model mode takes HiFi accuracy with the CCS error mix.
            run(["pbsim", "--data-type", "CLR", "--depth", str(HYBRID_DEPTH), "--length-mean", "3000",
                 "--length-sd", "500", "--length-min", "1500", "--length-max", "5000", "--accuracy-mean", "0.998",
                 "--accuracy-sd", "0.001", "--accuracy-min", "0.995", "--accuracy-max", "1.0",
                 "--difference-ratio", "6:21:73", "--seed", str(h),
                 "--model_qc", "/usr/share/pbsim/models/model_qc_ccs", "--prefix", prefix, hap],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for i in range(1, len(HYBRID_CONTIGS) + 1):
                with open("%s_%04d.fastq" % (prefix, i)) as fq:
                    lines = fq.read().split("\n")
                for k in range(0, len(lines) - 3, 4):
                    reads.append(("h%d_%d_%s" % (h, i, lines[k][1:]), lines[k + 1], lines[k + 3]))
        with open(os.path.join(outdir, "hybrid_unmapped.txt"), "w") as f:
            for k, n in enumerate(HYBRID_UNMAPPED):
                name = "unmapped_%d" % k
                reads.append((name, random_bases(rng, n), "?" * n))
                f.write("%s\t%d\n" % (name, n))
        fq = os.path.join(tmp, "reads.fq")
        with open(fq, "w") as f:
            for name, seq, qual in reads:
                f.write("@%s\n%s\n+\n%s\n" % (name, seq, qual))
        sam = os.path.join(tmp, "reads.sam")
        with open(sam, "w") as out:
            run(["minimap2", "-t", "1", "-ax", "map-hifi", "-R", "@RG\\tID:rg1\\tSM:S1", fa, fq], stdout=out,
                stderr=subprocess.DEVNULL)
        bam = os.path.join(outdir, "hybrid_long.bam")
        run(["samtools", "sort", "-o", bam, sam], stderr=subprocess.DEVNULL)
        run(["samtools", "index", bam])


def main():
    if sys.argv[1:2] == ["--hybrid"]:
        if len(sys.argv) != 3:
            sys.exit("usage: make_haputil_testdata.py --hybrid OUTDIR")
        make_hybrid(sys.argv[2])
        return
    args = [a for a in sys.argv[1:] if a != "--check"]
    outdir = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    if "--check" in sys.argv[1:]:
        sys.exit(check(outdir))
    make(outdir)


if __name__ == "__main__":
    main()
