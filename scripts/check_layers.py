#!/usr/bin/env python3
"""Checks the include layering of variant/src.

Every folder below variant/src is one library. A source may include headers of
its own folder and of folders on lower layers only; folders on one layer never
include each other. Project includes are path-qualified from variant/src.
Prints each offending include and exits 1; prints a summary and exits 0 when
the tree is clean. With --layout FILE it also checks that the Layout section
of FILE names every source folder ("- `folder`: what it holds"), bottom layer
first.
usage: check_layers.py [SRC_ROOT] [--layout FILE]
"""
import os
import re
import sys

# Bottom up. A new folder joins this table on the layer its includes allow.
LAYERS = [
    ["base", "external/persistence1d"],
    ["base/math", "base/net"],
    ["readdata/io"],
    ["readdata/genome"],
    ["readdata/index"],
    ["readdata/bam", "readdata/vcf"],
    ["readdata/cram"],
    ["readdata/reads"],
    ["readdata/qcal"],
    ["readdata/filters"],
    ["algo/DIze/junction", "algo/algo", "algo/assembler/sw", "algo/demo", "algo/gbdt",
     "algo/lapack", "algo/vcall/genotype", "algo/vcall/pairhmm"],
    ["algo/DIze/realign", "algo/annotator", "algo/assembler/haplotype", "algo/cnv/common",
     "algo/evaluation", "algo/metrics", "algo/phaser", "algo/qcal", "algo/vmodel", "algo/vqsr"],
    ["algo/DIze", "algo/assembler/graph", "algo/assembler/minimizer", "algo/cnv/mirrowen",
     "algo/cnv/pon", "algo/cnv/segment", "algo/vcalgo", "algo/vmodel/DNAModelApply",
     "algo/vmodel/DNAModelTrain"],
    ["algo/assembler", "algo/cnv/allelic", "algo/genoediting", "algo/onco/stats",
     "algo/vcall/convelder"],
    ["algo/cnv", "algo/hybrid/haputil", "algo/onco/contamination", "algo/onco/orientation",
     "algo/vcall"],
    ["algo/hybrid", "algo/onco/filter", "algo/onco/tnsnv", "algo/sv", "algo/umi/model",
     "algo/vcall/altmap", "algo/vcall/hifihp", "algo/vcall/kestrane", "algo/vcall/vuzizavazi"],
    ["algo/onco/hapsomatic", "algo/umi/cluster", "algo/umi/consensus"],
    ["algo/onco/novo", "algo/umi/train"],
    ["algo/dedup"],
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


LAYOUT_ROW = re.compile(r"^- `([^`]+)`:", re.M)


def check_layout(path, folders):
    """The Layout section's rows name every source folder, lower layers first."""
    with open(path) as fh:
        text = fh.read()
    start = text.find("## Layout")
    if start < 0:
        return [f"{path}: no \"## Layout\" section"]
    end = text.find("\n## ", start + 1)
    rows = LAYOUT_ROW.findall(text[start:end if end > 0 else len(text)])
    errors = [f"{path}: source folder {f} is missing from the Layout" for f in sorted(folders - set(rows))]
    errors += [f"{path}: the Layout names {f}, which is no source folder" for f in rows if f not in folders]
    ranks = [RANK[f] for f in rows if f in RANK]
    for (a, ra), (b, rb) in zip(zip(rows, ranks), zip(rows[1:], ranks[1:])):
        if rb < ra:
            errors.append(f"{path}: the Layout lists {b} after {a}, which is on a higher layer")
    return errors


def main():
    args = sys.argv[1:]
    layout = None
    if "--layout" in args:
        i = args.index("--layout")
        layout = args[i + 1]
        del args[i:i + 2]
    root = args[0] if args else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "variant", "src")
    errors, files, edges = check(root)
    if layout:
        folders = {os.path.relpath(d, root) for d, _, fs in os.walk(root)
                   if any(f.endswith((".h", ".cpp", ".c")) for f in fs)}
        errors += check_layout(layout, folders)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering errors")
        return 1
    print(f"layering clean: {files} files, {edges} includes between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
