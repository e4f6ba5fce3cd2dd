#!/usr/bin/env bash
# Rebuilds the RNA fixtures of this folder from Debian packages only:
#   a random reference of two contigs with a few multi-exon genes (GT..AG
#   introns)                                                  -> rna_ref.fa(.fai)
#   reads simulated from the spliced transcripts (fixed seed), aligned with
#   minimap2 -ax splice and paired up (a third of the pairs at MAPQ 255), plus
#   records of exact shapes written with pysam: overhangs into a junction with
#   planted mismatches, soft clips, a deletion next to a junction, a read over
#   two junctions, placed and unplaced unmapped reads           -> rna.bam(.bai)
# Every step is seeded or single-threaded, so reruns give the same files.
set -euo pipefail
cd "$(dirname "$0")"
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PY" - "$work" <<'PYEOF'
import random, subprocess, sys
import pysam

work = sys.argv[1]
rng = random.Random(20261214)
COMP = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(COMP)[::-1]


contigs = {"rna1": [rng.choice("ACGT") for _ in range(20000)],
           "rna2": [rng.choice("ACGT") for _ in range(8000)]}
genes = [("rna1", [(1000, 1300), (1600, 1800), (2500, 2700), (3000, 3400)]),
         ("rna1", [(6000, 6250), (9000, 9150), (9500, 9800)]),
         ("rna1", [(14000, 14400), (14700, 14760), (15100, 15500)]),
         ("rna2", [(500, 800), (1200, 1500), (4000, 4300)])]
# Canonical splice signals, so the aligner calls the introns.
for name, exons in genes:
    for (_, e1), (s2, _) in zip(exons, exons[1:]):
        contigs[name][e1:e1 + 2] = list("GT")
        contigs[name][s2 - 2:s2] = list("AG")
ref = {name: "".join(seq) for name, seq in contigs.items()}
with open("rna_ref.fa", "w") as f:
    for name, s in ref.items():
        f.write(">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, len(s), 60))))

# Fragments of the transcripts, read from both ends with a few errors.
with open(work + "/reads.fq", "w") as fq:
    n = 0
    for name, exons in genes:
        tx = "".join(ref[name][s:e] for s, e in exons)
        for _ in range(len(tx) // 4):
            flen = rng.randint(180, 320)
            if flen > len(tx):
                continue
            start = rng.randint(0, len(tx) - flen)
            frag = tx[start:start + flen]
            for mate, seq in ((1, frag[:100]), (2, revcomp(frag[-100:]))):
                seq = "".join(rng.choice("ACGT") if rng.random() < 0.005 else b for b in seq)
                qual = "".join(chr(33 + rng.randint(20, 40)) for _ in seq)
                fq.write("@f%04d/%d\n%s\n+\n%s\n" % (n, mate, seq, qual))
            n += 1
subprocess.run("minimap2 -ax splice -uf --secondary=no -t 1 rna_ref.fa %s/reads.fq > %s/aln.sam 2>/dev/null"
               % (work, work), shell=True, check=True)

src = pysam.AlignmentFile(work + "/aln.sam")
header = {"HD": {"VN": "1.6", "SO": "coordinate"},
          "SQ": [{"SN": n, "LN": len(s)} for n, s in ref.items()],
          "RG": [{"ID": "rna", "SM": "RNA", "LB": "lib1", "PL": "ILLUMINA"}]}
out = pysam.AlignmentFile(work + "/all.bam", "wb", header=header)
tid = {n: i for i, n in enumerate(ref)}

# Pair the primary alignments of each fragment's two reads.
mates = {}
for r in src:
    if r.flag & 0x900:
        continue
    frag, mate = r.query_name.split("/")
    mates.setdefault(frag, {})[mate] = r
records = []
for frag in sorted(mates):
    pair = mates[frag]
    if len(pair) != 2:
        continue
    r1, r2 = pair["1"], pair["2"]
    for me, other, bit in ((r1, r2, 0x40), (r2, r1, 0x80)):
        a = pysam.AlignedSegment(out.header)
        a.query_name = frag
        a.query_sequence = me.query_sequence
        a.query_qualities = me.query_qualities
        flag = 0x1 | bit | (me.flag & 0x14)
        flag |= 0x20 if other.flag & 0x10 else 0
        flag |= 0x8 if other.flag & 0x4 else 0
        if not (me.flag | other.flag) & 0x4 and me.reference_id == other.reference_id:
            flag |= 0x2
        a.flag = flag
        if not me.flag & 0x4:
            a.reference_id = me.reference_id
            a.reference_start = me.reference_start
            a.cigarstring = me.cigarstring
            a.mapping_quality = 255 if int(frag[1:]) % 3 == 0 else me.mapping_quality
        else:
            a.reference_id = other.reference_id
            a.reference_start = other.reference_start
        a.next_reference_id = other.reference_id if not other.flag & 0x4 else a.reference_id
        a.next_reference_start = other.reference_start if not other.flag & 0x4 else a.reference_start
        if flag & 0x2:
            lo = min(me.reference_start, other.reference_start)
            hi = max(me.reference_end, other.reference_end)
            left = me.reference_start < other.reference_start or (
                me.reference_start == other.reference_start and bit == 0x40)
            a.template_length = hi - lo if left else lo - hi
        tags = [("RG", "rna")]
        for t in ("NM", "ts"):
            if me.has_tag(t):
                tags.append((t, me.get_tag(t)))
        a.set_tags(tags)
        records.append(a)


def handmade(name, contig, pos, cigar, seq, flag=0, mapq=60):
    a = pysam.AlignedSegment(out.header)
    a.query_name = name
    a.flag = flag
    a.reference_id = tid[contig] if contig else -1
    a.reference_start = pos
    a.mapping_quality = mapq
    if cigar:
        a.cigarstring = cigar
    a.query_sequence = seq
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + 20 + i % 20) for i in range(len(seq))))
    a.next_reference_id = -1
    a.next_reference_start = -1
    a.set_tags([("RG", "rna"), ("XS", "+")])
    records.append(a)


def planted(seq, offsets):
    s = list(seq)
    for o in offsets:
        s[o] = "A" if s[o] != "A" else "C"
    return "".join(s)


c1 = ref["rna1"]
exon2 = c1[1600:1800]
# Overhangs of 5 bases past the exon end at 1300 (into the intron) and 3
# bases before the next exon's start at 1600; the overhang bases are the
# other exon's, with the mismatches to the intron counted here.
handmade("ovh_right_clip", "rna1", 1275, "30M", planted(c1[1275:1305], [25, 27]))
handmade("ovh_right_keep", "rna1", 1275, "30M", planted(c1[1275:1305], [26]))
handmade("ovh_left_clip", "rna1", 1597, "40M", planted(c1[1597:1637], [0, 2]))
handmade("ovh_left_keep", "rna1", 1595, "40M", c1[1595:1635])
handmade("ovh_long", "rna1", 1250, "60M", c1[1250:1300] + exon2[:10])
handmade("sclip", "rna1", 1260, "10S40M300N40M5S", "".join(rng.choice("ACGT") for _ in range(10))
         + c1[1260:1300] + c1[1600:1640] + "GATTA")
handmade("del_next", "rna1", 1280, "20M300N5D30M", c1[1280:1300] + c1[1605:1635])
handmade("two_junctions", "rna1", 14360, "40M300N60M340N40M", c1[14360:14400] + c1[14700:14760] + c1[15100:15140],
         mapq=255)
handmade("soft_both", "rna1", 2680, "8S20M300N30M12S", c1[2672:2700] + c1[3000:3042], flag=0x10)
handmade("placed_unmapped", "rna1", 2600, None, c1[2600:2650], flag=0x4)
handmade("unplaced", None, -1, None, "ACGTTGCA" * 6, flag=0x4, mapq=255)
handmade("unplaced2", None, -1, None, "TTGCAACG" * 6, flag=0x4)

# Coordinate order, unplaced reads last, ties by name then flag.
def key(a):
    return (a.reference_id if a.reference_id >= 0 else 1 << 30, a.reference_start, a.query_name, a.flag)

for a in sorted(records, key=key):
    out.write(a)
out.close()
PYEOF

mv "$work/all.bam" rna.bam
samtools faidx rna_ref.fa
samtools index rna.bam
samtools quickcheck rna.bam
echo "rna testdata: $(samtools view -c rna.bam) records, $(samtools view rna.bam | awk '$6 ~ /N/' | wc -l) spliced"
