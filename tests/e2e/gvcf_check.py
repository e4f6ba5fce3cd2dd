"""The gVCF coverage check the haplotype callers' tests share: every target
position in exactly one reference block or variant REF span, records
sorted, <NON_REF> on every record, block GQs inside the header's bands."""
import bisect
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
            if not line.startswith("#"):
                break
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


END = re.compile(r"END=(\d+)")


def merged(spans):
    """The sorted, disjoint [start, end) runs that spans cover together."""
    out = []
    for s, e in sorted(spans):
        if e <= s:
            continue
        if out and s <= out[-1][1]:
            if e > out[-1][1]:
                out[-1][1] = e
        else:
            out.append([s, e])
    return out


def check_gvcf(test, path, targets, ref):
    """Every target position lies in exactly one reference block or variant
    REF span (variant records may overlap only each other), records are
    sorted, every record carries <NON_REF>, block GQs follow the header's
    GQ bands. targets: {contig: [(start0, end)]} in contig order of ref.
    Returns the data lines (as data_lines gives them)."""
    bands = header_bands(path)
    test.assertTrue(bands)
    # How many bands hold each GQ of 0 to 99: a block's must be one.
    in_bands = [sum(1 for b in bands if b[0] <= gq < b[1]) for gq in range(100)]
    order = {c: i for i, c in enumerate(contig_lengths(ref))}
    blocks = {c: [] for c in targets}
    variants = {c: [] for c in targets}
    last = None
    gq_at = {}  # FORMAT -> the place of GQ in it
    lines = data_lines(path)
    for line in lines:
        f = line.rstrip("\n").split("\t")
        contig, pos = f[0], int(f[1]) - 1
        key = (order[contig] if contig in order else len(order), pos)
        if contig not in order:
            test.fail("%s: contig %s is not in %s" % (path, contig, ref))
        if not (last is None or key >= last):
            test.fail(line)
        last = key
        block = f[4] == "<NON_REF>"
        if not (block or "<NON_REF>" in f[4].split(",")) or contig not in targets:
            test.assertIn("<NON_REF>", f[4].split(","), line)
            test.assertIn(contig, targets, line)
        if block:
            end = int(END.search(f[7]).group(1))
            if f[8] not in gq_at:
                gq_at[f[8]] = f[8].split(":").index("GQ")
            gq = int(f[9].split(":")[gq_at[f[8]]])
            if not (0 <= gq <= 99 and in_bands[gq] == 1):
                test.assertTrue(0 <= gq <= 99, line)
                test.assertEqual(in_bands[gq], 1, line)
            blocks[contig].append((pos, end))
        else:
            variants[contig].append((pos, pos + len(f[3])))
    for contig, spans in targets.items():
        # No position in two blocks, nor in a block and a variant's REF.
        runs = merged(blocks[contig])
        if sum(e - s for s, e in runs) != sum(max(0, e - s) for s, e in blocks[contig]):
            seen = set()
            for s, e in sorted(blocks[contig]):
                twice = [p for p in range(s, e) if p in seen]
                test.assertFalse(twice, f"{contig}:{twice[0] + 1} twice" if twice else "")
                seen.update(range(s, e))
        starts = [s for s, _ in runs]
        for s, e in variants[contig]:
            i = bisect.bisect_right(starts, s) - 1
            for rs, re_ in runs[max(i, 0):]:
                if rs >= e:
                    break
                if re_ > s:
                    test.fail(f"{contig}:{max(s, rs) + 1} twice")
        got = merged(blocks[contig] + variants[contig])
        want = merged(spans)
        test.assertEqual(got, want, contig)
    return lines
