#!/usr/bin/env python3
"""Checks the include layering of variant/src.

Every folder below variant/src is one library. A source may include headers of
its own folder and of folders on lower layers only; folders on one layer never
include each other. Project includes are path-qualified from variant/src.
Prints each offending include and exits 1; prints a summary and exits 0 when
the tree is clean.
usage: check_layers.py [SRC_ROOT]
"""
import os
import re
import sys

# Bottom up. A new folder joins this table on the layer its includes allow.
LAYERS = [
    ["base", "external/persistence1d"],
    ["readdata/io"],
    ["readdata/genome"],
    ["readdata/index"],
    ["readdata/bam", "readdata/vcf"],
    ["readdata/cram"],
    ["readdata/reads"],
    ["readdata/qcal"],
    ["readdata/filters"],
    ["algo/algo", "algo/lapack", "algo/assembler", "algo/vcall/genotype", "algo/demo", "algo/gbdt"],
    ["algo/vmodel", "algo/hybrid/haputil"],
    ["algo/annotator", "algo/evaluation", "algo/metrics", "algo/phaser", "algo/DIze",
     "algo/vmodel/DNAModelApply", "algo/vmodel/DNAModelTrain"],
    ["algo/vcalgo"],
    ["algo/vcall", "algo/qcal", "algo/genoediting", "algo/vqsr", "algo/cnv"],
    ["algo/sv", "algo/umi", "algo/onco"],
    ["algo/dedup", "algo/vcall/vuzizavazi", "algo/vcall/kestrane"],
    ["algo/hybrid"],
    ["driver"],
]
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s+"([^"]+)"', re.M)


def check(root):
    errors = []
    headers = set()
    sources = []
    for dirpath, _, files in os.walk(root):
        folder = os.path.relpath(dirpath, root)
        for f in files:
            if f.endswith((".h", ".cpp", ".c")):
                sources.append((folder, f))
                if f.endswith(".h"):
                    headers.add(os.path.join(folder, f))
    names = {os.path.basename(h) for h in headers}
    edges = 0
    for folder, f in sorted(sources):
        where = os.path.join(folder, f)
        if folder not in RANK:
            errors.append(f"{where}: folder {folder} has no layer in scripts/check_layers.py")
            continue
        with open(os.path.join(root, where), errors="replace") as fh:
            text = fh.read()
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            if inc not in headers:
                if os.path.basename(inc) in names:
                    errors.append(f"{where}:{line}: include \"{inc}\" is not path-qualified from variant/src")
                continue  # a system or generated header
            target = os.path.dirname(inc)
            if target == folder:
                continue
            edges += 1
            if target not in RANK:
                errors.append(f"{where}:{line}: \"{inc}\" is in folder {target}, which has no layer")
            elif RANK[target] == RANK[folder]:
                errors.append(f"{where}:{line}: \"{inc}\" reaches across the layer of {folder}")
            elif RANK[target] > RANK[folder]:
                errors.append(f"{where}:{line}: \"{inc}\" runs up from {folder} to {target}")
    return errors, len(sources), edges


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "variant", "src")
    errors, files, edges = check(root)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering errors")
        return 1
    print(f"layering clean: {files} files, {edges} includes between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
