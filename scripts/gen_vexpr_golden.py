#!/usr/bin/python3
"""The variant-expression fixture and its golden table, computed from bcftools.

Writes testdata/vmodel/expr.vcf (a small VCF with the awkward corners of the
format: INFO flags, an INFO column ".", FORMAT values ".", "./." and a lone
".", FILTER "PASS" and ".", QUAL ".", <DEL> and * alleles, haploid to
tetraploid samples, a record with fewer sample columns than the header) and
testdata/vmodel/expr_golden.tsv: one row per expression x record x allele
selection with the value the text form and the structured form must give.

The raw values come from `bcftools query -f` (INFO from %INFO, FORMAT values
per tag); which FORMAT values a sample column spells out comes from the
fixture text written here (bcftools prints "." for both). The rules are applied here from first principles: allele
selection, the VCF genotype order sum C(g_m + m - 1, m) with math.comb, and
expressions written as Python functions, not parsed. bcftools cannot read a
record with fewer sample columns than the header, so it reads a copy whose
short records are padded with "./." columns, which reads the same here.

Usage: /usr/bin/python3 scripts/gen_vexpr_golden.py          (writes both)
       /usr/bin/python3 scripts/gen_vexpr_golden.py --check  (ctest)
The check exits 1 when either file differs from what would be written, 77
(skipped) without bcftools unless QV_REQUIRE_ORACLES is set.
"""
import itertools
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FIXTURE = os.path.join(ROOT, "testdata", "vmodel", "expr.vcf")
GOLDEN = os.path.join(ROOT, "testdata", "vmodel", "expr_golden.tsv")

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=10000>
##ALT=<ID=DEL,Description="Deletion">
##FILTER=<ID=LowQual,Description="Low quality">
##FILTER=<ID=q10,Description="Quality below 10">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">
##INFO=<ID=RD,Number=R,Type=Integer,Description="Read depth per allele">
##INFO=<ID=PAIR,Number=2,Type=Integer,Description="Two values">
##INFO=<ID=VAR,Number=.,Type=Float,Description="Any number of values">
##INFO=<ID=GL,Number=G,Type=Float,Description="Per-genotype INFO">
##INFO=<ID=DB,Number=0,Type=Flag,Description="Known">
##INFO=<ID=NAME,Number=1,Type=String,Description="A name">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred likelihoods">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">
##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Strand counts">
##FORMAT=<ID=FT,Number=1,Type=String,Description="Sample filter">
"""
SAMPLES = ["S0", "S1", "S2"]
TETRA_PL = ",".join(str(3 * i) for i in range(35))
RECORDS = [
    ["chr1", "100", "rs1", "A", "G,T", "50", "PASS",
     "DP=10;AF=0.25,0.5;RD=5,3,2;PAIR=1,2;VAR=1.5,2.5,3;DB;NAME=x",
     "GT:AD:DP:GQ:PL:AF:SB",
     "0/1:5,3,2:10:99:0,10,20,30,40,50:0.3,0.2:1,2,3,4",
     "1/2:0,4,6:10:50:90,80,70,60,50,40:0.4,0.6:4,3,2,1",
     "./.:.:.:.:.:.:."],
    ["chr1", "200", ".", "A", "<DEL>", ".", ".", ".",
     "GT:AD:DP:PL", "1:.:7:0,5", "0/1:.:.:.", "."],
    ["chr1", "300", ".", "AT", "A,*", "3.5", "LowQual;q10", "DP=.;AF=.,0.5;DB",
     "GT:AD:PL", "0/1/2:1,2,3:0,1,2,3,4,5,6,7,8,9", "0|1:1,2,3", ".:.:0,1,2"],
    ["chr1", "400", "rs4;rs5", "C", "G,A,T", "20", "PASS", "DP=30;AF=0.1,0.2,0.3;RD=10,5,6,9;VAR=.",
     "GT:AD:PL:AF", "2/3:10,5,6,9:0,1,2,3,4,5,6,7,8,9:0.1,0.2,0.3",
     "0/0:30,0,0,0:0,10,20,30,40,50,60,70,80,90", "1/1/2/3:1,1,1,1:" + TETRA_PL],
    ["chr1", "500", ".", "G", "C", ".", "PASS", "DP=5", "GT:AD", "0/1:3,2"],
    ["chr1", "600", ".", "T", "TA,TAA", "0", "q10", "DP=0;AF=0,1e-3;RD=0,2,0;PAIR=0,4",
     "GT:AD:DP:SB", "0/2:0,2,0:0:0,0,1,1", "1/1:.:0:2,0,0,0", "0/0:4,0,0:4:1,1,1,1"],
]


def fixture_text():
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(SAMPLES)
    return HEADER + cols + "\n" + "".join("\t".join(r) + "\n" for r in RECORDS)


def padded_text():
    """The fixture with short records padded to every sample, for bcftools."""
    out = []
    for line in fixture_text().splitlines():
        if not line.startswith("#"):
            cols = line.split("\t")
            cols += ["./."] * (9 + len(SAMPLES) - len(cols))
            line = "\t".join(cols)
        out.append(line + "\n")
    return "".join(out)


NAN = float("nan")


class DivByZero(Exception):
    pass


def number_of(text):
    """The leading decimal number of a text, 0 without one (C strtod)."""
    m = re.match(r"\s*[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?)", text)
    return float(m.group(0)) if m else 0.0


def value_list(text):
    if text == ".":
        return []
    return [NAN if e in ("", ".") else number_of(e) for e in text.split(",")]


def gt_index(sorted_alleles):
    return sum(math.comb(g + m, m + 1) for m, g in enumerate(sorted_alleles))


def vcf_order(alleles, ploidy):
    """Every genotype over the alleles, in VCF order (by the reversed tuple)."""
    return sorted(itertools.combinations_with_replacement(sorted(set(alleles)), ploidy),
                  key=lambda t: t[::-1])


def ref_value(v, number, sub, sel, ploidy):
    """The value of one reference to a field whose value list is v."""
    n = len(v)

    def at(i):
        return v[i] if 0 <= i < n else NAN

    def add(i):
        return v[i] if 0 <= i < n else 0.0

    t = len(sel)
    if t and number == "R":
        if sub is not None:
            return NAN if sub > t else at(0 if sub == 0 else sel[sub - 1])
        return add(0) + sum(add(a) for a in sel)
    if t and number == "A":
        if sub is not None:
            return NAN if sub >= t else at(sel[sub] - 1)
        return sum(add(a - 1) for a in sel)
    if t and number == "G":
        if ploidy <= 0:
            return NAN
        if sub is not None:
            local = vcf_order(range(t + 1), ploidy)
            if sub >= len(local):
                return NAN
            glob = sorted(0 if k == 0 else sel[k - 1] for k in local[sub])
            return at(gt_index(glob))
        if ploidy == 1:
            return add(0) + sum(add(a) for a in sel)
        if ploidy == 2 and t <= 2:
            pairs = [(0, 0), (0, sel[0]), (sel[0], sel[0])]
            if t == 2:
                a, b = sel
                pairs += [(0, b), (a, b), (b, b)]
            return sum(add(gt_index(sorted(p))) for p in pairs)
        return sum(add(gt_index(g)) for g in vcf_order([0] + list(sel), ploidy))
    if sub is not None:
        return at(sub)
    return sum(v)


def ploidy_of(gt):
    return gt.count("/") + gt.count("|") + 1


def rem(a, b):
    """C fmod: NaN where Python's raises (b = 0, a infinite)."""
    if b == 0 or math.isinf(a):
        return NAN
    return math.fmod(a, b)


def div(a, b):
    if b == 0:
        raise DivByZero()
    return a / b


# Expression text and the same expression over a field reader
# f(name, sample=None, sub=None). Each row covers a rule of the language.
EXPRESSIONS = [
    ("QUAL", lambda f: f("QUAL")),
    ("QUAL[3] + 1", lambda f: f("QUAL") + 1),
    ("DP", lambda f: f("DP")),
    ("DP/AD<0>[1]", lambda f: div(f("DP"), f("AD", 0, 1))),
    ("(DP/0)*0 + 5", lambda f: div(f("DP"), 0) * 0 + 5),
    ("AF", lambda f: f("AF")),
    ("AF[0]", lambda f: f("AF", None, 0)),
    ("AF[1]", lambda f: f("AF", None, 1)),
    ("RD", lambda f: f("RD")),
    ("RD[0] - RD[2]", lambda f: f("RD", None, 0) - f("RD", None, 2)),
    ("PAIR[1] * -2", lambda f: f("PAIR", None, 1) * -2),
    ("VAR", lambda f: f("VAR")),
    ("VAR[2]", lambda f: f("VAR", None, 2)),
    ("AD<0>", lambda f: f("AD", 0)),
    ("AD<0>[0]", lambda f: f("AD", 0, 0)),
    ("AD<0>[2]", lambda f: f("AD", 0, 2)),
    ("AD<1>", lambda f: f("AD", 1)),
    ("AD<2>[1]", lambda f: f("AD", 2, 1)),
    ("PL<0>", lambda f: f("PL", 0)),
    ("PL<0>[1]", lambda f: f("PL", 0, 1)),
    ("PL<0>[4]", lambda f: f("PL", 0, 4)),
    ("PL<1>[2]", lambda f: f("PL", 1, 2)),
    ("PL<1>", lambda f: f("PL", 1)),
    ("PL<2>", lambda f: f("PL", 2)),
    ("PL<2>[3]", lambda f: f("PL", 2, 3)),
    ("PL<2>[7]", lambda f: f("PL", 2, 7)),
    ("AF<0>[1]", lambda f: f("AF", 0, 1)),
    ("AF<1>", lambda f: f("AF", 1)),
    ("SB<0>[0] + SB<0>[3]", lambda f: f("SB", 0, 0) + f("SB", 0, 3)),
    ("DP<1> % 4", lambda f: rem(f("DP", 1), 4)),
    ("-7.5 % DP", lambda f: rem(-7.5, f("DP"))),
    ("GQ<0> / 3 * 2 - -1e1", lambda f: f("GQ", 0) / 3 * 2 - -1e1),
    ("(AD<0>[1] + AD<1>[1]) / (DP + 1)", lambda f: div(f("AD", 0, 1) + f("AD", 1, 1), f("DP") + 1)),
    ("+DP - -(AD<1>[0])", lambda f: f("DP") - -(f("AD", 1, 0))),
    ("inf * 0 + NaN", lambda f: NAN),
    (" .5e1 ", lambda f: 5.0),
]
SELECTIONS = [[], [1], [2], [1, 2], [2, 1], [3], [2, 3]]


def bcftools_fields(vcf):
    """Per record: QUAL, the INFO map and per sample the values of the FORMAT
    keys its column spells out, all from bcftools. bcftools prints "." for a
    value the column leaves out as for one written ".", so which keys a
    column spells out comes from the fixture text this script writes."""
    tags = ["GT", "AD", "DP", "GQ", "PL", "AF", "SB"]
    rows = subprocess.run(["bcftools", "query", "-f", "%POS\t%QUAL\t%INFO\n", vcf], check=True,
                          capture_output=True, text=True).stdout.splitlines()
    per_tag = {}
    for tag in tags:
        out = subprocess.run(["bcftools", "query", "-f", "%POS[\t%" + tag + "]\n", vcf], check=True,
                             capture_output=True, text=True).stdout.splitlines()
        for line in out:
            cols = line.split("\t")
            per_tag[(cols[0], tag)] = cols[1:]
    spelled = {r[1]: (r[8].split(":"), r[9:]) for r in RECORDS}
    records = []
    for row in rows:
        pos, qual, info = row.split("\t")
        keys, columns = spelled[pos]
        samples = []
        for i in range(len(SAMPLES)):
            count = len(columns[i].split(":")) if i < len(columns) else 0
            samples.append({k: per_tag[(pos, k)][i] for j, k in enumerate(keys) if j < count})
        entries = {}
        if info != ".":
            for e in info.split(";"):
                if "=" in e:
                    k, v = e.split("=", 1)
                    entries[k] = v
                else:
                    entries[e] = None
        records.append((pos, qual, entries, samples))
    return records


def header_numbers():
    numbers = {}
    for line in HEADER.splitlines():
        m = re.match(r"##(INFO|FORMAT)=<ID=([^,]+),Number=([^,]+)", line)
        if m:
            numbers[(m.group(1), m.group(2))] = m.group(3)
    return numbers


def reader(record, sel, structured, numbers):
    pos, qual, info, samples = record

    def f(name, sample=None, sub=None):
        if name == "QUAL" and sample is None:
            return NAN if qual == "." else number_of(qual)
        if sample is None:
            text = info.get(name)
            if text is None or text == "":
                return NAN
            return ref_value(value_list(text), numbers[("INFO", name)][0], sub, sel, 0)
        values = samples[sample]
        text = values.get(name)
        if text is None:
            return NAN
        # The structured record drops a FORMAT value "." (GT aside).
        if structured and text == ".":
            return NAN
        gt = values.get("GT")
        if structured:
            ploidy = ploidy_of(gt) if (sel and gt is not None) else 0
        else:
            ploidy = ploidy_of(gt) if gt is not None else 0
        return ref_value(value_list(text), numbers[("FORMAT", name)][0], sub, sel, ploidy)

    return f


def evaluate(fn, f):
    try:
        return fn(f)
    except DivByZero:
        return NAN


def fmt(x):
    return "nan" if x != x else repr(float(x))


def golden_text(records):
    numbers = header_numbers()
    out = ["# expression\tPOS\talleles\ttext form\tstructured form"]
    for text, fn in EXPRESSIONS:
        for rec in records:
            for sel in SELECTIONS:
                t = evaluate(fn, reader(rec, sel, False, numbers))
                s = evaluate(fn, reader(rec, sel, True, numbers))
                out.append("\t".join([text, rec[0], ",".join(map(str, sel)) or "-", fmt(t), fmt(s)]))
    return "\n".join(out) + "\n"


def build():
    with tempfile.TemporaryDirectory() as tmp:
        padded = os.path.join(tmp, "padded.vcf")
        with open(padded, "w") as fh:
            fh.write(padded_text())
        return fixture_text(), golden_text(bcftools_fields(padded))


def main():
    check = "--check" in sys.argv[1:]
    if not shutil.which("bcftools"):
        if check and os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0"):
            print("bcftools is missing (QV_REQUIRE_ORACLES is set)")
            return 1
        print("skipped: bcftools is missing")
        return 77
    fixture, golden = build()
    if not check:
        os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
        for path, text in ((FIXTURE, fixture), (GOLDEN, golden)):
            with open(path, "w") as fh:
                fh.write(text)
        return 0
    bad = 0
    for path, text in ((FIXTURE, fixture), (GOLDEN, golden)):
        with open(path) as fh:
            if fh.read() != text:
                print("%s differs from what %s computes" % (path, os.path.basename(__file__)))
                bad = 1
    if not bad:
        print("fixture and golden table agree with bcftools")
    return bad


if __name__ == "__main__":
    sys.exit(main())
