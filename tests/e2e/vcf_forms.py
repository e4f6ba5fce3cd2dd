"""Legal forms of a VCF as bcftools and the common callers write them, made
from its text, and the records of an output normalised so that a form's
own additions (an any-other allele, a spanning deletion, an all-sites
record, a second sample) do not count as a difference.

Each form is a function of (text, reference sequences) giving the new text,
or None where it changes nothing in that file."""
import re
import subprocess
from itertools import combinations_with_replacement
from math import comb

from e2e_util import BCFTOOLS

OTHER = "OTHER"
# Alleles that are no alternate allele of the sample.
NO_ALLELE = ("<NON_REF>", "<*>", "*")


def split(text):
    lines = text.splitlines()
    return [l for l in lines if l.startswith("#")], [l for l in lines if l and not l.startswith("#")]


def numbers(head):
    """{("INFO"|"FORMAT", ID): Number} of the header; a FORMAT field of one
    string that the header calls a genotype (a true genotype beside GT, as
    labelled training files carry) has Number "GT"."""
    out = {}
    for l in head:
        m = re.match(r"^##(INFO|FORMAT)=<ID=([^,>]+),Number=([^,>]+)", l)
        if m:
            genotype = m.group(1) == "FORMAT" and m.group(3) == "1" and "Type=String" in l and \
                re.search(r'Description="[^"]*genotype', l, re.I)
            out[(m.group(1), m.group(2))] = "GT" if genotype else m.group(3)
    return out


def join(head, body):
    return "\n".join(head + body) + "\n"


def with_alt_definitions(head):
    defs = ['##ALT=<ID=NON_REF,Description="Any other allele">', '##ALT=<ID=*,Description="Any other allele">']
    have = [d for d in defs if d not in head]
    return head[:1] + have + head[1:]


def ploidy_of(n_values, n_alleles):
    """The ploidy whose Number=G list over n_alleles alleles has n_values
    values, or None."""
    for p in range(1, 9):
        if comb(n_alleles + p - 1, p) == n_values:
            return p
    return None


def genotypes(n_alleles, ploidy):
    """Every genotype (sorted allele tuple) in VCF order."""
    return sorted(combinations_with_replacement(range(n_alleles), ploidy), key=genotype_index)


def genotype_index(g):
    return sum(comb(a + m, m + 1) for m, a in enumerate(sorted(g)))


def least_likely(key, values):
    """A genotype's value where it holds an entry the sample shows no sign
    of, as callers write one: its record's least likely (the largest PL,
    the smallest GL), else missing."""
    try:
        numbers = [float(x) for x in values if x != "."]
    except ValueError:
        return "."
    if not numbers or key not in ("PL", "GL"):
        return "."
    v = max(numbers) if key == "PL" else min(numbers)
    return str(int(v)) if key == "PL" else repr(v)


def with_alleles(record, nums, new_alts, old_of_new, filler="0", info_filler="."):
    """The record with ALT new_alts, entry i being the record's allele
    old_of_new[i] (a GT number) or, where None, a new entry: GT numbers,
    Number=A, R and G lists follow, a new entry's values filler (INFO
    info_filler), a Number=G list by its ploidy, the genotypes of a new
    entry least likely; an allele left out is '.' in GT, its values
    dropped."""
    f = record.split("\t")
    new_of_old = {o: i + 1 for i, o in enumerate(old_of_new) if o is not None}
    n_old = 1 + (0 if f[4] == "." else len(f[4].split(",")))
    n_new = 1 + len(new_alts)

    def values(key, text, number, fill):
        if number not in ("A", "R", "G") or text in (".", ""):
            return text
        v = text.split(",")
        if number == "A" and len(v) == n_old - 1:
            return ",".join(v[o - 1] if o else fill for o in old_of_new) or "."
        if number == "R" and len(v) == n_old:
            return ",".join([v[0]] + [v[o] if o else fill for o in old_of_new])
        if number == "G":
            ploidy = ploidy_of(len(v), n_old)
            if ploidy is None:
                return text
            out = []
            for g in genotypes(n_new, ploidy):
                old = [0 if a == 0 else old_of_new[a - 1] for a in g]
                out.append(least_likely(key, v) if None in old else v[genotype_index(old)])
            return ",".join(out)
        return text
    info = []
    if len(f) > 7 and f[7] != ".":
        for kv in f[7].split(";"):
            k, eq, v = kv.partition("=")
            info.append(k + eq + values(k, v, nums.get(("INFO", k)), info_filler) if eq else kv)
    out = f[:4] + [",".join(new_alts) if new_alts else "."] + f[5:7] + [";".join(info) if info else "."]
    if len(f) > 8:
        keys = f[8].split(":")
        out.append(f[8])
        for sample in f[9:]:
            vals = sample.split(":")
            for i, k in enumerate(keys[:len(vals)]):
                if k == "GT" or nums.get(("FORMAT", k)) == "GT":
                    vals[i] = re.sub(r"\d+", lambda m: "0" if m.group() == "0"
                                     else str(new_of_old.get(int(m.group()), ".")), vals[i])
                else:
                    vals[i] = values(k, vals[i], nums.get(("FORMAT", k)), filler)
            out.append(":".join(vals))
    return "\t".join(out)


def add_allele(record, nums, allele, first):
    """The record with allele added to its ALT (first or last), its GT and
    its Number=A/R/G values following; an any-other allele the record lists
    already moves there instead; None where nothing changes (ALT '.', or
    allele there already)."""
    f = record.split("\t")
    if len(f) < 8 or f[4] == ".":
        return None
    alts = f[4].split(",")
    old = list(range(1, len(alts) + 1))
    if allele in alts or (allele in NO_ALLELE[:2] and any(a in NO_ALLELE[:2] for a in alts)):
        at = next(i for i, a in enumerate(alts) if a == allele or (allele in NO_ALLELE[:2] and a in NO_ALLELE[:2]))
        if at == (0 if first else len(alts) - 1):
            return None
        order = [at + 1] + [o for o in old if o != at + 1] if first else [o for o in old if o != at + 1] + [at + 1]
        return with_alleles(record, nums, [alts[o - 1] for o in order], order)
    order = [None] + old if first else old + [None]
    return with_alleles(record, nums, [allele] + alts if first else alts + [allele], order)


def spellings(i):
    """The any-other allele in its two spellings, by turns."""
    return NO_ALLELE[i % 2]


def allele_form(allele, first):
    def form(text, seqs):
        head, body = split(text)
        nums = numbers(head)
        new = [add_allele(l, nums, allele or spellings(i), first) or l for i, l in enumerate(body)]
        if new == body:
            return None
        return join(with_alt_definitions(head) if (allele or "<").startswith("<") else head, new)
    return form


def with_info(head, key, number, kind, what):
    line = '##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (key, number, kind, what)
    if any(l.startswith("##INFO=<ID=%s," % key) for l in head):
        return head
    return head[:1] + [line] + head[1:]


def no_allele_record(f, contig, pos, ref, alt, end=None, gt="0/0", nums=None):
    """A record of no allele at pos (ALT alt: '.', '*' or the any-other
    allele), with END when given, and for each sample of the record f a
    genotype and, where the header has PL, its PL over REF and alt."""
    row = [contig, str(pos), ".", ref, alt, ".", ".", "END=%d" % end if end else "."]
    if len(f) > 9:
        pl = nums and ("FORMAT", "PL") in nums and alt != "."
        row.append("GT:PL" if pl else "GT")
        row += [gt + (":0,30,300" if pl else "")] * (len(f) - 9)
    return "\t".join(row)


def gaps(body, seqs):
    """(record, contig, first free position before it or None, its
    position): the free bases before each record, past the span (REF, or
    a block's END) of every record before it."""
    prev = (None, 0)
    for l in body:
        f = l.split("\t")
        c, pos = f[0], int(f[1])
        free = prev[1] + 1 if prev[0] == c else 1
        yield f, c, free if c in seqs and free < pos else None, pos
        end = pos + len(f[3]) - 1
        m = re.search(r"(?:^|;)END=(\d+)", f[7]) if len(f) > 7 else None
        if m and int(m.group(1)) > end:
            end = int(m.group(1))
        prev = (c, max(end, prev[1]) if prev[0] == c else end)


def gvcf_form(text, seqs):
    """As gVCFs write them: the any-other allele last in both spellings, by
    turns, and reference blocks (the any-other allele alone, with END) of
    up to ten bases before each record, in both spellings too."""
    head, body = split(text)
    nums = numbers(head)
    out = []
    for i, (f, c, free, pos) in enumerate(gaps(body, seqs)):
        line = "\t".join(f)
        if free is not None:
            start = max(free, pos - 10)
            out.append(no_allele_record(f, c, start, seqs[c][start - 1].upper(), spellings(i + 1), end=pos - 1,
                                        nums=nums))
        out.append(add_allele(line, nums, spellings(i), False) or line)
    return None if out == body else join(with_info(with_alt_definitions(head), "END", "1", "Integer",
                                                   "End of the block"), out)


def all_sites_form(text, seqs):
    """Monomorphic records (ALT '.') between the calls, as an all-sites
    VCF (bcftools call without -v) holds them."""
    head, body = split(text)
    out = []
    for f, c, free, pos in gaps(body, seqs):
        p = pos - 3
        if free is not None and p >= free:
            out.append(no_allele_record(f, c, p, seqs[c][p - 1].upper(), "."))
        out.append("\t".join(f))
    return None if out == body else join(head, out)


def star_records_form(text, seqs):
    """Records of '*' alone between the calls, as bcftools norm -m-any
    makes of a record that lists '*' beside its alleles."""
    head, body = split(text)
    nums = numbers(head)
    out = []
    for f, c, free, pos in gaps(body, seqs):
        p = pos - 2
        if free is not None and p >= free:
            out.append(no_allele_record(f, c, p, seqs[c][p - 1].upper(), "*", gt="0/1", nums=nums))
        out.append("\t".join(f))
    return None if out == body else join(head, out)


def no_allele_file(kind):
    """Every record made one of no allele: a reference block over its REF
    (the any-other allele in both spellings, with END), an all-sites record
    (ALT '.') or a record of '*' alone; judged against the file's header
    alone."""
    def form(text, seqs):
        head, body = split(text)
        nums = numbers(head)
        out = []
        for i, l in enumerate(body):
            f = l.split("\t")
            if kind == "blocks":
                pos = int(f[1])
                out.append(no_allele_record(f, f[0], pos, f[3][0], spellings(i), end=pos + len(f[3]) - 1, nums=nums))
            elif kind == "all sites":
                out.append(no_allele_record(f, f[0], int(f[1]), f[3][0], "."))
            else:
                out.append(with_alleles(l, nums, ["*"], [None if f[4] == "." else 1]))
        if kind == "blocks":
            head = with_info(with_alt_definitions(head), "END", "1", "Integer", "End of the block")
        return join(head, out)
    return form


def header_only(text, seqs):
    return join(split(text)[0], [])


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
    "any-other allele first": allele_form(None, True),
    "spanning deletion": allele_form("*", False),
    "all sites": all_sites_form,
    "star records": star_records_form,
    "sample before": second_sample(True),
    "sample after": second_sample(False),
    "haploid": haploid_form,
}
# Files of no allele: name: form; each run is judged against the run with
# the file's header alone (header_only).
NO_ALLELE_FILES = {
    "blocks only": no_allele_file("blocks"),
    "all sites only": no_allele_file("all sites"),
    "star only": no_allele_file("star"),
}
# The forms every VCF input option is given (the sample forms and the
# haploid one where the option's own fixture reads a sample).
ALLELE_FORMS = ("gvcf", "any-other allele first", "spanning deletion", "all sites", "star records")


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
    p = subprocess.run([BCFTOOLS, "view", "--no-version", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode == 0:
        lines = p.stdout.decode().splitlines(True)
        # The samples as bcftools reads them: its #CHROM line's columns.
        samples = next((l.rstrip("\n").split("\t")[9:] for l in lines if l.startswith("#CHROM")), [])
        keep = [s for s in samples if s != OTHER]
        args = ["-I", "-a", "-s", ",".join(keep)] if keep else []
        text = "".join(l if l.startswith("#") else without_no_allele_groups(l.rstrip("\n")) + "\n"
                       for l in lines)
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
