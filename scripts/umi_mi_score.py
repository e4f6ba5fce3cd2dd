#!/usr/bin/env python3
"""Scores the molecule ids (MI) of a UMI consensus output against the
simulator's planted molecules (umi_sim.py --molecules).

usage: umi_mi_score.py TRUTH_TSV BAM REF_FA

Every input read written as a duplicate (flag 0x400) names its planted
molecule; the MI of every record must stand for exactly one molecule, and
every molecule must have exactly one MI. Consensus records (no 0x400) must
carry a known MI. Prints one line of JSON with the mapping verdicts and the
rates of confident mismatches against the reference of the raw reads (the duplicates) and
of the consensus records, and the same two rates over the molecules whose
reads came from both strands (barcode reads ending in -0 and -1); exits 1
when a mapping fails.
"""
import json
import sys

import pysam


def mismatches(rec, ref):
    """Aligned bases and confident mismatches (base quality 20 or more); N
    (no call) counts as neither."""
    n = bad = 0
    seq = rec.query_sequence
    quals = rec.query_qualities
    for q, r in rec.get_aligned_pairs(matches_only=True):
        if seq[q] == "N":
            continue
        n += 1
        bad += seq[q] != ref[r] and quals[q] >= 20
    return n, bad


def main():
    truth_path, bam_path, ref_path = sys.argv[1:4]
    truth = {}
    strands = {}
    with open(truth_path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            name, mol = fields[:2]
            truth[name] = mol
            if len(fields) > 3 and fields[3][-2:] in ("-0", "-1"):
                strands.setdefault(mol, set()).add(fields[3][-1])
    two_strand = {m for m, s in strands.items() if len(s) == 2}
    ref = pysam.FastaFile(ref_path).fetch("chr1")
    mi_to_mol, mol_to_mi = {}, {}
    cons_mis = []
    raw = [0, 0]
    cons = [0, 0]
    raw2 = [0, 0]
    # Consensus counts by MI, assigned to molecules once all MIs are known.
    cons_by_mi = {}
    with pysam.AlignmentFile(bam_path, "rb", check_sq=False) as bam:
        for rec in bam:
            mi = rec.get_tag("MI")
            if rec.flag & 0x400:
                mol = truth[rec.query_name]
                mi_to_mol.setdefault(mi, set()).add(mol)
                mol_to_mi.setdefault(mol, set()).add(mi)
                n, b = mismatches(rec, ref)
                raw[0] += n
                raw[1] += b
                if mol in two_strand:
                    raw2[0] += n
                    raw2[1] += b
            else:
                cons_mis.append(mi)
                n, b = mismatches(rec, ref)
                cons[0] += n
                cons[1] += b
                c = cons_by_mi.setdefault(mi, [0, 0])
                c[0] += n
                c[1] += b
    cons2 = [0, 0]
    for mi, c in cons_by_mi.items():
        if any(m in two_strand for m in mi_to_mol.get(mi, ())):
            cons2[0] += c[0]
            cons2[1] += c[1]
    out = {
        "mi_to_one": all(len(v) == 1 for v in mi_to_mol.values()),
        "molecule_to_one": all(len(v) == 1 for v in mol_to_mi.values()),
        "consensus_mi_known": all(m in mi_to_mol for m in cons_mis),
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
    print(json.dumps(out))
    ok = out["mi_to_one"] and out["molecule_to_one"] and out["consensus_mi_known"]
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
