#!/usr/bin/env python3
"""Checks the include layering of variant/src from what the compiler read.

Every folder below variant/src is one library. A source may include headers of
its own folder and of folders on lower layers only; folders on one layer never
include each other. The includes judged are the headers the compiler resolved
for every object of the libraries and the driver, as the build recorded them
(ninja -t deps): however an include is spelt (<...> or "...", any suffix),
the header it reached is what counts. Also fails when a folder of the tree has
no layer, when an object the build lists has no recorded dependencies (build
first) and when no dependencies are read at all. Prints each offending edge and
exits 1; prints a summary and exits 0 when the build is clean. With --layout
FILE it also checks that the Layout section of FILE names every source folder
("- `folder`: what it holds"), bottom layer first.
usage: check_layers.py BUILD_DIR [--layout FILE]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_symbols import read_ninja, source_root  # noqa: E402
# Bottom up. A new folder joins this table on the layer its includes allow.
LAYERS = [
    ["base", "external/persistence1d"],
    ["base/math", "base/net", "base/hash", "base/values"],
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
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".hxx", ".inl", ".inc", ".cpp", ".cc", ".cxx", ".c")


def tree_folders(root):
    """Every folder below root holding a source or header."""
    return {os.path.relpath(d, root).replace(os.sep, "/") for d, _, fs in os.walk(root)
            if any(f.endswith(SOURCE_SUFFIXES) for f in fs)}


def ninja_program(build):
    """The ninja the build was configured with, else the one on PATH."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_MAKE_PROGRAM:"):
                    program = line.split("=", 1)[1].strip()
                    if os.path.basename(program).startswith("ninja") and os.access(program, os.X_OK):
                        return program
    except OSError:
        pass
    return "ninja"


def read_deps(build, objects):
    """object -> the files the compiler read for it, as `ninja -t deps`
    recorded them (paths relative to build when not absolute)."""
    deps = {}
    ninja = ninja_program(build)
    for i in range(0, len(objects), 300):
        p = subprocess.run([ninja, "-C", build, "-t", "deps"] + objects[i:i + 300],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("ninja -t deps failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
        current = None
        for line in p.stdout.splitlines():
            if not line.strip():
                continue
            if not line.startswith((" ", "\t")):
                m = re.match(r"(.+?): #deps \d+", line)
                current = m.group(1) if m else None
                if current is not None:
                    deps[current] = []
                continue
            if current is not None:
                deps[current].append(line.strip())
    return deps


def folder_of(path, build, root):
    """The source folder (below root) a file the compiler read belongs to,
    and its path below root; (None, None) for a file of no folder."""
    full = path if os.path.isabs(path) else os.path.join(build, path)
    real = os.path.realpath(full)
    rel = os.path.relpath(real, root)
    if not rel.startswith(".."):
        rel = rel.replace(os.sep, "/")
        return os.path.dirname(rel), rel
    # A header of a library's include root (a copy or a link to its own).
    m = re.match(r"include/[^/]+/(.+)$", os.path.relpath(os.path.normpath(full), build).replace(os.sep, "/"))
    if m and os.path.isfile(os.path.join(root, m.group(1))):
        return os.path.dirname(m.group(1)), m.group(1)
    return None, None


def check(build):
    root = source_root(build)
    sources, targets = read_ninja(build)
    errors = []
    for folder in sorted(tree_folders(root)):
        if folder not in RANK:
            errors.append(f"{folder}: a source folder with no layer in scripts/check_layers.py")
    objects = sorted({o for objs in targets.values() for o in objs})
    deps = read_deps(build, objects) if objects else {}
    if not deps:
        errors.append(f"read no dependencies of the objects {os.path.join(build, 'build.ninja')} lists: build first")
        return errors, 0, 0
    edges = 0
    seen = set()
    for o in objects:
        if o not in deps:
            errors.append(f"{o}: the build holds no dependencies for it: build first")
            continue
        src = sources.get(o, "")
        folder, where = folder_of(src, build, root)
        if folder is None:
            errors.append(f"{o}: its source {src} is below no folder of {root}")
            continue
        if folder not in RANK:
            continue  # named above
        for dep in deps[o]:
            target, inc = folder_of(dep, build, root)
            if target is None or target == folder:
                continue
            edges += 1
            if (where, inc) in seen:
                continue
            seen.add((where, inc))
            if target not in RANK:
                errors.append(f"{where}: reads {inc}, in folder {target}, which has no layer")
            elif RANK[target] == RANK[folder]:
                errors.append(f"{where}: reads {inc}, which reaches across the layer of {folder}")
            elif RANK[target] > RANK[folder]:
                errors.append(f"{where}: reads {inc}, which runs up from {folder} to {target}")
    return errors, len(deps), edges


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
    if len(args) != 1:
        print(__doc__)
        return 2
    build = args[0]
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        print(f"read no dependencies: {build} is no Ninja build folder (no build.ninja)")
        return 1
    errors, objects, edges = check(build)
    if layout:
        errors += check_layout(layout, tree_folders(source_root(build)))
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering errors")
        return 1
    print(f"layering clean: {objects} objects, {edges} includes between folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
