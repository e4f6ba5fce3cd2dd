"""Legal forms of a VCF as bcftools and the common callers write them, made
from its text, and the records of an output normalised so that a form's
own additions (an any-other allele, a spanning deletion, an all-sites
record, a second sample) do not count as a difference.

Each form is a function of (text, reference sequences) giving the new text,
or None where it changes nothing in that file."""
import re
import subprocess

from e2e_util import BCFTOOLS

OTHER = "OTHER"
# Alleles that are no alternate allele of the sample.
NO_ALLELE = ("<NON_REF>", "<*>", "*")


def split(text):
    lines = text.splitlines()
    return [l for l in lines if l.startswith("#")], [l for l in lines if l and not l.startswith("#")]


def numbers(head):
    """{("INFO"|"FORMAT", ID): Number} of the header."""
    out = {}
    for l in head:
        m = re.match(r"^##(INFO|FORMAT)=<ID=([^,>]+),Number=([^,>]+)", l)
        if m:
            out[(m.group(1), m.group(2))] = m.group(3)
    return out


def join(head, body):
    return "\n".join(head + body) + "\n"


def with_alt_definitions(head):
    defs = ['##ALT=<ID=NON_REF,Description="Any other allele">', '##ALT=<ID=*,Description="Any other allele">']
    have = [d for d in defs if d not in head]
    return head[:1] + have + head[1:]


def add_allele(record, nums, allele, first):
    """The record with allele added to its ALT (first or last), its GT and
    its Number=A/R values following; None where that cannot be done (ALT
    '.', or a Number=G value, whose order would change)."""
    f = record.split("\t")
    if f[4] == "." or len(f) < 8:
        return None
    alts = f[4].split(",")
    n = len(alts)
    at = 0 if first else n

    def widen(values, number, filler):
        if number == "A":
            v = values.split(",")
            v.insert(at, filler)
            return ",".join(v)
        if number == "R":
            v = values.split(",")
            v.insert(at + 1, filler)
            return ",".join(v)
        return values
    info = []
    if f[7] != ".":
        for kv in f[7].split(";"):
            k, _, v = kv.partition("=")
            number = nums.get(("INFO", k))
            if number == "G":
                return None
            info.append(k + "=" + widen(v, number, ".") if v else k)
    out = f[:4] + [",".join(alts[:at] + [allele] + alts[at:]), f[5], f[6], ";".join(info) if info else "."]
    if len(f) > 8:
        keys = f[8].split(":")
        if any(nums.get(("FORMAT", k)) == "G" for k in keys):
            return None
        out.append(f[8])
        for sample in f[9:]:
            vals = sample.split(":")
            for i, k in enumerate(keys[:len(vals)]):
                if vals[i] in (".", "./.", ".|."):
                    continue
                if k == "GT":
                    vals[i] = re.sub(r"\d+", lambda m: str(int(m.group()) + 1) if first and int(m.group()) > 0
                                     else m.group(), vals[i])
                else:
                    vals[i] = widen(vals[i], nums.get(("FORMAT", k)), "0")
            out.append(":".join(vals))
    return "\t".join(out)


def allele_form(allele, first):
    def form(text, seqs):
        head, body = split(text)
        nums = numbers(head)
        new = [add_allele(l, nums, allele, first) or l for l in body]
        if new == body:
            return None
        return join(with_alt_definitions(head) if allele.startswith("<") else head, new)
    return form


def gvcf_form(text, seqs):
    """Both spellings of the any-other allele, last, as gVCFs write them."""
    head, body = split(text)
    nums = numbers(head)
    new = [add_allele(l, nums, "<NON_REF>" if i % 2 else "<*>", False) or l for i, l in enumerate(body)]
    return None if new == body else join(with_alt_definitions(head), new)


def all_sites_form(text, seqs):
    """Monomorphic records (ALT '.') between the calls, as an all-sites
    VCF (bcftools call without -v) holds them."""
    head, body = split(text)
    out, prev = [], (None, 0)
    for l in body:
        f = l.split("\t")
        c, pos = f[0], int(f[1])
        p = pos - 3
        if c in seqs and (prev[0] != c or p > prev[1]) and p > 0:
            row = [c, str(p), ".", seqs[c][p - 1].upper(), ".", ".", ".", "."]
            if len(f) > 9:
                row.append("GT")
                row += ["0/0"] * (len(f) - 9)
            out.append("\t".join(row))
        out.append(l)
        prev = (c, pos + len(f[3]) - 1)
    return None if out == body else join(head, out)


def second_sample(before):
    def form(text, seqs):
        head, body = split(text)
        cols = head[-1].split("\t")
        if len(cols) < 10:
            return None
        at = 9 if before else len(cols)
        cols.insert(at, OTHER)
        new = []
        for l in body:
            f = l.split("\t")
            keys = f[8].split(":")
            f.insert(at, ":".join("./." if k == "GT" else "." for k in keys))
            new.append("\t".join(f))
        return join(head[:-1] + ["\t".join(cols)], new)
    return form


def haploid_form(text, seqs):
    """Homozygous genotypes written haploid where no Number=G value's
    length would then have to change."""
    head, body = split(text)
    nums = numbers(head)
    new = []
    for l in body:
        f = l.split("\t")
        if len(f) > 8 and any(nums.get(("FORMAT", k)) == "G" for k in f[8].split(":")):
            new.append(l)
            continue
        for i in range(9, len(f)):
            v = f[i].split(":")
            v[0] = {"1/1": "1", "0/0": "0"}.get(v[0], v[0])
            f[i] = ":".join(v)
        new.append("\t".join(f))
    return None if new == body else join(head, new)


def extra_contigs_form(text, seqs):
    head, body = split(text)
    extra = ["##contig=<ID=chrUn_%d,length=1000>" % i for i in range(3)]
    return join(head[:-1] + extra + head[-1:], body)


# name: form; each names what a writer of such files does.
FORMS = {
    "extra contigs": extra_contigs_form,
    "gvcf": gvcf_form,
    "any-other allele first": allele_form("<*>", True),
    "spanning deletion": allele_form("*", False),
    "all sites": all_sites_form,
    "sample before": second_sample(True),
    "sample after": second_sample(False),
    "haploid": haploid_form,
}


def diploid(gt):
    return {"1": "1/1", "0": "0/0"}.get(gt, gt)


def without_no_allele_groups(line):
    """A record with the '.' groups that an allele-specific INFO field (AS_
    name, one '|' group per ALT entry, or the REF's first) gives an entry
    that is no allele left out: bcftools trims per-allele lists by Number,
    which such a field (Number=1) has not."""
    f = line.split("\t")
    if len(f) < 8 or f[7] == ".":
        return line
    alts = f[4].split(",")
    gone = [i for i, a in enumerate(alts) if a in NO_ALLELE]
    if not gone:
        return line
    info = []
    for kv in f[7].split(";"):
        k, eq, v = kv.partition("=")
        groups = v.split("|")
        if k.startswith("AS_") and eq and len(groups) in (len(alts), len(alts) + 1):
            shift = len(groups) - len(alts)
            groups = [g for i, g in enumerate(groups) if not (i - shift in gone and g == ".")]
            kv = k + "=" + "|".join(groups)
        info.append(kv)
    f[7] = ";".join(info)
    return "\t".join(f)


def records(path):
    """The records of a VCF output, normalised: the second sample left out,
    the '.' groups of allele-specific fields of entries that are no allele
    dropped (without_no_allele_groups), alleles no genotype holds trimmed
    (bcftools view -a), records left with no alternate allele dropped; in
    sites-only records the any-other allele and '*' dropped from ALT;
    haploid homozygous genotypes written as diploid ones."""
    samples = subprocess.run([BCFTOOLS, "query", "-l", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE).stdout.decode().split()
    keep = [s for s in samples if s != OTHER]
    args = ["-I", "-a", "-s", ",".join(keep)] if keep else []
    p = subprocess.run([BCFTOOLS, "view", "--no-version", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode == 0:
        text = "".join(l if l.startswith("#") else without_no_allele_groups(l.rstrip("\n")) + "\n"
                       for l in p.stdout.decode().splitlines(True))
        p = subprocess.run([BCFTOOLS, "view", "--no-version"] + args + ["-"], input=text.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        # What bcftools says of it is the output's data.
        return "bcftools cannot read it: " + p.stderr.decode(errors="replace")[:500]
    first = p.stdout.decode()
    out = []
    for l in first.splitlines():
        if l.startswith("#"):
            continue
        f = l.split("\t")
        alts = [a for a in f[4].split(",") if a not in NO_ALLELE]
        if not alts or alts == ["."]:
            continue
        f[4] = ",".join(alts)
        for i in range(9, len(f)):
            v = f[i].split(":")
            v[0] = diploid(v[0])
            f[i] = ":".join(v)
        out.append("\t".join(f))
    return "\n".join(out)
