#!/usr/bin/python3
"""Agreement of minimizer pair placements with minimap2's.

usage: minimizer_pair_agree.py PAF HAPS.FA R1.FQ R2.FQ OURS...

PAF is minimap2's output on the haplotypes h<cid> of HAPS.FA, R1.FQ and
R2.FQ the mates (named <pair>/0 and <pair>/1); each OURS file holds one line
per mate, "name<TAB>cid<TAB>loc<TAB>strand" or "name<TAB>*". For every OURS
file prints "<file> agree A/N (share)", N being the mates minimap2 places
with MAPQ >= 30 and A those whose top candidate lies on minimap2's target
within cluster_dist of its place (the rule of the truth harness), then how
many of the disagreeing mates fit our place as well as minimap2's: the same
edit distance (edlib, infix) at both. A mate alone cannot tell such places
apart; minimap2 tells them apart by the other mate.
"""
import os
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "tools"), os.path.join(TESTS, "e2e")]
from e2e_util import read_fasta  # noqa: E402
from minimizer_truth import edit_at, edlib, near, paf_places  # noqa: E402


def read_mates(paths, wanted):
    """The bases of the wanted mates."""
    bases = {}
    for path in paths:
        with open(path) as f:
            for i, line in enumerate(f):
                if i % 4 == 0:
                    name = line[1:].split()[0]
                elif i % 4 == 1 and name in wanted:
                    bases[name] = line.strip()
    return bases


def main():
    if edlib is None:
        sys.exit("python3-edlib is missing")
    paf_path, fasta, fq1, fq2, ours = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    with open(paf_path) as paf:
        places = paf_places(paf, 30)
    results = []
    for path in ours:
        agree, missed = 0, []
        with open(path) as f:
            for line in f:
                fields = line.split()
                want = places.get(fields[0])
                if not want:
                    continue
                top = (int(fields[1]), int(fields[2]), int(fields[3])) if len(fields) == 4 else None
                if top and near(top, *want):
                    agree += 1
                else:
                    missed.append((fields[0], top))
        results.append((path, agree, missed))
    haps = {int(name[1:]): seq for name, seq in read_fasta(fasta).items()}  # h<cid>
    bases = read_mates((fq1, fq2), {name for _, _, missed in results for name, _ in missed})
    n = len(places)
    for path, agree, missed in results:
        ties = 0
        for name, top in missed:
            if top is None:
                continue
            cid, loc, strand = top
            want_cid, want_strand, want_loc = places[name]
            read = bases[name]
            ties += edit_at(haps[cid], read, strand, loc) == edit_at(haps[want_cid], read, want_strand, want_loc)
        print("%s agree %d/%d (%.4f); %d disagree, %d of them fit our place as well as minimap2's" %
              (os.path.basename(path), agree, n, agree / n if n else 0.0, len(missed), ties))


if __name__ == "__main__":
    main()
