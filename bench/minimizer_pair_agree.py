#!/usr/bin/python3
"""Agreement of minimizer pair placements with minimap2's.

usage: minimizer_pair_agree.py PAF OURS...

PAF is minimap2's output on the haplotypes h<cid>; each OURS file holds one
line per mate, "name<TAB>cid<TAB>loc<TAB>strand" or "name<TAB>*". For every
OURS file prints "<file> agree A/N (share)", N being the mates minimap2
places with MAPQ >= 30 and A those whose top candidate lies on minimap2's
target within cluster_dist of its place (the rule of the truth harness).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from minimizer_truth import near, paf_places  # noqa: E402


def main():
    with open(sys.argv[1]) as paf:
        places = paf_places(paf, 30)
    for path in sys.argv[2:]:
        agree = 0
        with open(path) as ours:
            for line in ours:
                f = line.split()
                want = places.get(f[0])
                if want and len(f) == 4 and near((int(f[1]), int(f[2]), int(f[3])), *want):
                    agree += 1
        n = len(places)
        print("%s agree %d/%d (%.4f)" % (os.path.basename(path), agree, n, agree / n if n else 0.0))


if __name__ == "__main__":
    main()
