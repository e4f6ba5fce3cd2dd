#!/usr/bin/env python3
"""Independent reader and writer of the repeat-length model's text files.

Model file: one line per context, "unit<TAB>n<TAB>insCap<TAB>delCap" and, when
it has any, a tab and the cells "k:phred" joined by ','. Repeat-count file:
"unit<TAB>n" and, when it has any, a tab and the cells "k:count" joined by ','.

usage: umi_repeat_files.py MODEL_IN COUNTS_IN MODEL_OUT COUNTS_OUT
Reads both files, checks what it reads (units of A, C, G, T; cells in
increasing order; phred values >= 0 for the model, counts > 0 for the counts)
and writes them again, the model's cell indices in hexadecimal and its values
in full precision, so the program's own reader is judged on text it did not
write.
"""
import sys


def parse_cells(field, value):
    cells = []
    for item in field.split(","):
        k, v = item.split(":")
        cells.append((int(k), value(v)))
    ks = [k for k, _ in cells]
    assert ks == sorted(set(ks)), field
    return cells


def read_model(path):
    rows = []
    with open(path) as f:
        for line in f:
            assert line.endswith("\n")
            parts = line[:-1].split("\t")
            assert len(parts) in (4, 5), line
            unit, n, ins, dele = parts[0], int(parts[1]), int(parts[2]), int(parts[3])
            assert unit and set(unit) <= set("ACGT"), line
            assert 0 <= ins <= 254 and 0 <= dele <= 254, line
            cells = parse_cells(parts[4], float) if len(parts) == 5 else []
            assert all(v >= 0 for _, v in cells), line
            rows.append((unit, n, ins, dele, cells))
    return rows


def read_counts(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            assert len(parts) in (2, 3), line
            unit, n = parts[0], int(parts[1])
            assert set(unit) <= set("ACGT"), line
            cells = parse_cells(parts[2], int) if len(parts) == 3 else []
            assert all(v > 0 for _, v in cells), line
            rows.append((unit, n, cells))
    return rows


def main():
    model_in, counts_in, model_out, counts_out = sys.argv[1:5]
    with open(model_out, "w") as f:
        for unit, n, ins, dele, cells in read_model(model_in):
            f.write(f"{unit}\t{n}\t{ins}\t{dele}")
            if cells:
                f.write("\t" + ",".join(f"{k:#x}:{v!r}" for k, v in cells))
            f.write("\n")
    with open(counts_out, "w") as f:
        for unit, n, cells in read_counts(counts_in):
            f.write(f"{unit}\t{n}")
            if cells:
                f.write("\t" + ",".join(f"{k}:{v}" for k, v in cells))
            f.write("\n")


if __name__ == "__main__":
    main()
