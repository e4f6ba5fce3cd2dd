"""The heterozygous-site files of TNcnv derived independently from
`samtools mpileup` (one run per sample) and scipy.stats.binom:

  het_files(ref, bed, normal_bam, tumor_bam, min_raw=15, p_thresh=0.05)
      (normal lines, tumor lines) in the het file layout, header first.

A position is a normal site when its A+C+G+T+N count reaches min_raw, the
normal shows two or more of A, C, G, T, and 2 * binom.cdf(d - c, d, 0.5)
exceeds p_thresh (d the A+C+G+T count, c the largest); positions whose
reference base is not A, C, G or T are skipped. The tumor line follows
where the tumor's count reaches min_raw and shows any A, C, G or T.
"""
import re
import subprocess

from scipy.stats import binom

MPILEUP = ["samtools", "mpileup", "-A", "-B", "-x", "-d", "0", "-q", "30", "-Q", "20",
           "--ff", "UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY"]
HEADER = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
_SKIP = re.compile(r"\^.|\$|[+-](\d+)")


def counts(ref, bed, bam):
    """{(contig, 1-based pos): (ref base, {base: count})} of the pileup."""
    out = {}
    text = subprocess.run(MPILEUP + ["-f", ref, "-l", bed, bam], check=True, capture_output=True,
                          text=True).stdout
    for line in text.splitlines():
        contig, pos, r, _, bases = line.split("\t")[:5]
        r = r.upper()
        c = {b: 0 for b in "ACGTN"}
        i = 0
        while i < len(bases):
            m = _SKIP.match(bases, i)
            if m:
                i = m.end() + (int(m.group(1)) if m.group(1) else 0)
                continue
            b = bases[i]
            i += 1
            if b in ".,":
                c[r if r in c else "N"] += 1
            elif b.upper() in c:
                c[b.upper()] += 1
        out[(contig, int(pos))] = (r, c)
    return out


def het_files(ref, bed, normal_bam, tumor_bam, min_raw=15, p_thresh=0.05):
    normal, tumor = counts(ref, bed, normal_bam), counts(ref, bed, tumor_bam)
    n_lines, t_lines = [HEADER], [HEADER]
    for key in sorted(normal, key=lambda k: (k[0], k[1])):
        r, c = normal[key]
        if r not in "ACGT":
            continue
        d = sum(c[b] for b in "ACGT")
        top = max(c[b] for b in "ACGT")
        if d + c["N"] < min_raw or top == 0 or top == d:
            continue
        if not 2 * binom.cdf(d - top, d, 0.5) > p_thresh:
            continue
        n_lines.append("%s\t%d\t%d\t%d\n" % (key[0], key[1], c[r], d - c[r]))
        if key not in tumor:
            continue
        t = tumor[key][1]
        td = sum(t[b] for b in "ACGT")
        if td + t["N"] >= min_raw and td > 0:
            t_lines.append("%s\t%d\t%d\t%d\n" % (key[0], key[1], t[r], td - t[r]))
    return n_lines, t_lines
