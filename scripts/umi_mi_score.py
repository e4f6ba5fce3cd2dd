#!/usr/bin/env python3
"""Scores the molecule ids (MI) of a UMI consensus output against the
simulator's planted molecules (umi_sim.py --molecules).

usage: umi_mi_score.py TRUTH_TSV BAM REF_FA [--plain] [--ecc-dist N] [--input BAM]

Every input read written as a duplicate (flag 0x400) names its planted
molecule; the MI of every record must stand for exactly one molecule, and
every molecule must have exactly one MI. Consensus records (no 0x400) must
carry a known MI. Prints one line of JSON with the mapping verdicts and the
rates of confident mismatches against the reference of the raw reads (the duplicates) and
of the consensus records, and the same two rates over the molecules whose
reads came from both strands (barcode reads ending in -0 and -1); exits 1
when a mapping fails.

With a truth of six columns (umi_sim.py --panel: name, molecule, true UMI,
UMI read, family size, duplex) it also gives the rates of the molecules of
three reads or more ("raw_rate_3", "consensus_rate_3") and the consensus
rates of duplex and simplex molecules. --plain scores a marking without
consensus: every record names its molecule by its name and each MI keeps
exactly one template not flagged 0x400. --ecc-dist N: a molecule whose
templates all read its UMI with at most N substitutions is one MI, when its
true UMI was read in two templates or more and each erroneous UMI in one
only, or when all templates read one UMI; with --exact BAM (the simulated
alignments of --input), molecules with a read whose unclipped 5' end the
aligner moved are left out. --input BAM: every primary record of BAM (name and mate) appears
exactly once among the output's records of known names.

The MI of unpaired reads does not name their position, so in the checks
above a group of unpaired reads is its MI with the contig, strand and
unclipped 5' position of its reads. A consensus record whose name ends in
"-" and the name of a planted read (the group's first read) stands for that
read's molecule and must carry its MI.
"""
import argparse
import collections
import json
import sys

import pysam


def mismatches(rec, ref):
    """Aligned bases and confident mismatches (base quality 20 or more); N
    (no call) counts as neither."""
    n = bad = 0
    if rec.is_unmapped:
        return 0, 0
    seq = rec.query_sequence
    quals = rec.query_qualities
    q, r = 0, rec.reference_start
    for op, length in rec.cigartuples:
        if op in (0, 7, 8):  # M, =, X: aligned bases
            bases, against = seq[q:q + length], ref[r:r + length]
            n += length - bases.count("N")
            # Base by base only in the stretches that differ.
            for c in range(0, length if bases != against else 0, 16):
                if bases[c:c + 16] != against[c:c + 16]:
                    for j in range(c, min(c + 16, length)):
                        if bases[j] != "N" and bases[j] != against[j] and quals[q + j] >= 20:
                            bad += 1
            q += length
            r += length
        elif op in (1, 4):  # I, S
            q += length
        elif op in (2, 3):  # D, N
            r += length
    return n, bad


def five_prime(rec):
    """Contig, strand and unclipped 5' position of a mapped record."""
    cig = rec.cigartuples or []
    if rec.is_reverse:
        clip = cig[-1][1] if cig and cig[-1][0] == 4 else 0
        return (rec.reference_id, 1, rec.reference_end + clip)
    clip = cig[0][1] if cig and cig[0][0] == 4 else 0
    return (rec.reference_id, 0, rec.reference_start - clip)


def group_of(rec, mi):
    """The group a record's MI stands for: MI alone for paired reads, with
    the signature's contig, strand and unclipped 5' position otherwise."""
    if rec.flag & 1 or rec.is_unmapped:
        return mi
    return (mi,) + five_prime(rec)


def first_read(name, mi, truth):
    """The planted read a consensus record is named after (a merged fragment
    adds "-D" and a number), or None."""
    stem = "UMI-%s-" % mi
    if not name.startswith(stem):
        return None
    name = name[len(stem):]
    if name not in truth and "-D" in name:
        name = name.rsplit("-D", 1)[0]
    return name if name in truth else None


def umi_errors(true_umi, read_umi):
    read_umi = read_umi.split("-")[0]
    return sum(a != b for a, b in zip(true_umi, read_umi)) + abs(len(true_umi) - len(read_umi))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("bam")
    ap.add_argument("ref")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--ecc-dist", type=int, default=-1)
    ap.add_argument("--input")
    ap.add_argument("--exact")
    args = ap.parse_args()
    truth, rows = {}, {}
    strands = {}
    with open(args.truth) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            truth[cols[0]] = cols[1]
            rows[cols[0]] = cols
            if len(cols) > 3 and cols[3][-2:] in ("-0", "-1"):
                strands.setdefault(cols[1], set()).add(cols[3][-1])
    two_strand = {m for m, s in strands.items() if len(s) == 2}
    fasta = pysam.FastaFile(args.ref)
    refs = {}
    mi_to_mol, mol_to_mi = {}, {}
    cons_mis = []
    raw = [0, 0]
    cons = [0, 0]
    raw2 = [0, 0]
    # Consensus counts by MI, assigned to molecules once all MIs are known.
    cons_by_mi = {}
    # Family-size and strand tallies: raw and consensus of molecules of 3+
    # reads, consensus of duplex and of simplex molecules.
    mol_info = {}
    for cols in rows.values():
        if len(cols) >= 6:
            mol_info[cols[1]] = (int(cols[4]), cols[5] == "1")
    tally = collections.defaultdict(lambda: [0, 0])
    kept = collections.defaultdict(set)
    name_mi = {}
    seen = collections.Counter()
    cons_counts = []
    raw_mi_mols = {}
    with pysam.AlignmentFile(args.bam, "rb", check_sq=False) as bam:
        for rec in bam:
            if rec.query_name in truth and not rec.flag & 0x900:
                seen[(rec.query_name, rec.flag & 0xC0)] += 1
            mi = rec.get_tag("MI")
            if rec.is_unmapped:
                ref = ""
            else:
                if rec.reference_name not in refs:
                    refs[rec.reference_name] = fasta.fetch(rec.reference_name)
                ref = refs[rec.reference_name]
            n, b = mismatches(rec, ref)
            if rec.flag & 0x400 or args.plain:
                mol = truth[rec.query_name]
                group = group_of(rec, mi)
                raw_mi_mols.setdefault(mi, set()).add(mol)
                mi_to_mol.setdefault(group, set()).add(mol)
                mol_to_mi.setdefault(mol, set()).add(group)
                name_mi.setdefault(rec.query_name, set()).add(group)
                if not rec.flag & 0x400:
                    kept[group].add(rec.query_name)
                raw[0] += n
                raw[1] += b
                if mol in two_strand:
                    raw2[0] += n
                    raw2[1] += b
                if mol in mol_info and mol_info[mol][0] >= 3:
                    tally["raw3"][0] += n
                    tally["raw3"][1] += b
            else:
                cons_mis.append(mi)
                cons[0] += n
                cons[1] += b
                c = cons_by_mi.setdefault(mi, [0, 0])
                c[0] += n
                c[1] += b
                xz = str(rec.get_tag("XZ")) if rec.has_tag("XZ") else ""
                both = len(xz.split(",")) == 2 and all(int(c) > 0 for c in xz.split(","))
                cons_counts.append((mi, first_read(rec.query_name, mi, truth), n, b, both))
    # Consensus records may come before their inputs.
    known = []
    for mi, first, n, b, both in cons_counts:
        if first in truth:
            mol = truth[first]
            known.append(mi in {g if isinstance(g, str) else g[0] for g in name_mi.get(first, ())})
        else:
            mols = raw_mi_mols.get(mi)
            mol = next(iter(mols)) if mols and len(mols) == 1 else None
            known.append(mols is not None)
        if mol in mol_info:
            size, duplex = mol_info[mol]
            for key, on in (("cons3", size >= 3), ("duplex", duplex and both and size >= 3), ("simplex", not duplex and size >= 3)):
                if on:
                    tally[key][0] += n
                    tally[key][1] += b
    cons2 = [0, 0]
    for mi, c in cons_by_mi.items():
        if any(m in two_strand for m in raw_mi_mols.get(mi, ())):
            cons2[0] += c[0]
            cons2[1] += c[1]
    out = {
        "mi_to_one": all(len(v) == 1 for v in mi_to_mol.values()),
        "molecule_to_one": all(len(v) == 1 for v in mol_to_mi.values()),
        "consensus_mi_known": all(known),
        "molecules": len(mol_to_mi),
        "planted": len(set(truth.values())),
        "mis": len(mi_to_mol),
        "consensus_records": len(cons_mis),
        "raw_rate": raw[1] / max(raw[0], 1),
        "consensus_rate": cons[1] / max(cons[0], 1),
        "two_strand_molecules": len(two_strand),
        "two_strand_raw_rate": raw2[1] / max(raw2[0], 1),
        "two_strand_consensus_rate": cons2[1] / max(cons2[0], 1),
    }
    ok = out["mi_to_one"] and out["consensus_mi_known"]
    if args.ecc_dist < 0:
        ok = ok and out["molecule_to_one"]
    if mol_info:
        for key, name in (("raw3", "raw_rate_3"), ("cons3", "consensus_rate_3"), ("duplex", "duplex_rate"),
                          ("simplex", "simplex_rate")):
            out[name] = tally[key][1] / max(tally[key][0], 1)
            out[name.replace("rate", "bases")] = tally[key][0]
    if args.plain:
        out["one_kept_per_mi"] = all(len(kept[g]) == 1 for g in mi_to_mol)
        ok = ok and out["one_kept_per_mi"]
    if args.ecc_dist >= 0:
        # Consensus inputs always carry MI, so this holds in both modes.
        # A molecule whose templates all read its UMI with at most N errors
        # is one group, when its true UMI was read in two templates or more and
        # every erroneous UMI in one (the correction merges singletons into
        # larger groups), or when all read one UMI.
        umis = collections.defaultdict(collections.Counter)
        worst = collections.Counter()
        for name in name_mi:
            cols = rows[name]
            umis[cols[1]][cols[3].split("-")[0]] += 1
            worst[cols[1]] = max(worst[cols[1]], umi_errors(cols[2], cols[3]))
        moved = set()
        if args.exact and args.input:
            # An aligner may put a read's 5' end elsewhere than simulated:
            # then its template has another signature.
            ends = {}
            for path in (args.exact, args.input):
                with pysam.AlignmentFile(path, "rb", check_sq=False) as bam:
                    for rec in bam:
                        if not rec.flag & 0x904:
                            key = (rec.query_name, rec.flag & 0xC0)
                            end = five_prime(rec)
                            if ends.setdefault(key, end) != end:
                                moved.add(rows[rec.query_name][1])
        near = collections.defaultdict(set)
        for name, mis in name_mi.items():
            mol, true = rows[name][1], rows[name][2]
            if mol in moved:
                continue
            got = umis[mol]
            if worst[mol] <= args.ecc_dist and (len(got) == 1 or got[true] >= 2) and \
                    all(n == 1 for u, n in got.items() if u != true):
                near[mol] |= mis
        split = sorted(m for m, v in near.items() if len(v) != 1)
        out["near_molecules"] = len(near)
        out["near_split"] = split[:10]
        ok = ok and not split
    if args.input:
        want = collections.Counter()
        with pysam.AlignmentFile(args.input, "rb", check_sq=False) as bam:
            for rec in bam:
                if not rec.flag & 0x900:
                    want[(rec.query_name, rec.flag & 0xC0)] += 1
        out["inputs_once"] = all(seen[k] == 1 for k in want) and len(seen) == len(want)
        ok = ok and out["inputs_once"]
    print(json.dumps(out))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
