"""The gVCF coverage check the haplotype callers' tests share: every target
position in exactly one reference block or variant REF span, records
sorted, <NON_REF> on every record, block GQs inside the header's bands."""
import gzip
import re


def contig_lengths(ref):
    with open(ref + ".fai") as f:
        return {line.split("\t")[0]: int(line.split("\t")[1]) for line in f}


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def header_bands(path):
    bands = []
    with gzip.open(path, "rt") as f:
        for line in f:
            m = re.match(r"##GVCFBlock(\d+)-(\d+)=", line)
            if m:
                bands.append((int(m.group(1)), int(m.group(2))))
    return bands


def covered(path):
    """{contig: set of 0-based positions} that the records of path cover:
    a reference block to its END, a variant over its REF."""
    out = {}
    for line in data_lines(path):
        f = line.rstrip("\n").split("\t")
        pos = int(f[1]) - 1
        end = int(re.search(r"END=(\d+)", f[7]).group(1)) if f[4] == "<NON_REF>" else pos + len(f[3])
        out.setdefault(f[0], set()).update(range(pos, end))
    return out


def check_gvcf(test, path, targets, ref):
    """Every target position lies in exactly one reference block or variant
    REF span (variant records may overlap only each other), records are
    sorted, every record carries <NON_REF>, block GQs follow the header's
    GQ bands. targets: {contig: [(start0, end)]} in contig order of ref."""
    bands = header_bands(path)
    test.assertTrue(bands)
    order = list(contig_lengths(ref))
    covered = {c: [] for c in targets}
    last = None
    for line in data_lines(path):
        f = line.rstrip("\n").split("\t")
        contig, pos = f[0], int(f[1]) - 1
        key = (order.index(contig), pos)
        test.assertTrue(last is None or key >= last, line)
        last = key
        test.assertIn("<NON_REF>", f[4].split(","), line)
        test.assertIn(contig, targets, line)
        if f[4] == "<NON_REF>":
            end = int(re.search(r"END=(\d+)", f[7]).group(1))
            values = dict(zip(f[8].split(":"), f[9].split(":")))
            gq = int(values["GQ"])
            test.assertTrue(0 <= gq <= 99, line)
            test.assertEqual(len([b for b in bands if b[0] <= gq < b[1]]), 1, line)
            covered[contig].append((pos, end, "block"))
        else:
            covered[contig].append((pos, pos + len(f[3]), "variant"))
    for contig, spans in targets.items():
        want = set()
        for s, e in spans:
            want.update(range(s, e))
        seen = {}
        for s, e, kind in covered[contig]:
            for p in range(s, e):
                test.assertTrue(p not in seen or (kind == "variant" and seen[p] == "variant"),
                                f"{contig}:{p + 1} twice")
                seen[p] = kind
        test.assertEqual(set(seen), want, contig)
