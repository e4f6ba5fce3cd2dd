#!/usr/bin/env python3
"""Checks the include layering of variant/src from what the compiler read.

Every folder below variant/src is one library. A source may include headers of
its own folder and of folders on lower layers only; folders on one layer never
include each other. The includes judged are the headers the compiler resolved
for every object of the libraries and the driver, as the build recorded them
(ninja -t deps): however an include is spelt (<...> or "...", any suffix),
the header it reached is what counts. Every header of a folder is judged on its
own too, preprocessed (-M) with the flags its folder's library compiles with
(ninja -t commands), so that a lower header including an upper one fails even
when only upper sources include it; an include its library cannot see is
judged by the tree's header of that name. Each library's include folders (its
DEPS as the build hands them to its compiles) must be its own folder's or of
lower layers, and no object may reference a function or an object that only
libraries of its own layer or higher define (nm: a hand-written declaration
reaches across with no include at all). Also fails when a folder of the tree
has no layer, when an object the build lists has no recorded dependencies
(build first) and when no dependencies or headers are read at all. Prints each offending edge and
exits 1; prints a summary and exits 0 when the build is clean. With --layout
FILE it also checks that the Layout section of FILE names every source folder
("- `folder`: what it holds"), bottom layer first.
usage: check_layers.py BUILD_DIR [--layout FILE]
"""
import concurrent.futures
import functools
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_symbols import read_ninja, source_root, stale_faults  # noqa: E402
# Bottom up. A new folder joins this table on the layer its includes allow.
LAYERS = [
    ["base", "external/persistence1d"],
    ["base/math", "base/net", "base/hash", "base/values", "base/proc"],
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


@functools.lru_cache(maxsize=None)
def folder_of(path, build, root):
    """The source folder (below root) a file the compiler read belongs to,
    and its path below root; (None, None) for a file of no folder. Cached:
    every object names the same headers again, and the tree does not change
    during one check."""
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


def compile_commands(build, objects):
    """object -> the argument list of its compile: the build's own command
    for it, as `ninja -t commands` gives it (one call for all: each call
    parses the whole build file)."""
    ninja = ninja_program(build)
    out = {}
    if not objects:
        return out
    p = subprocess.run([ninja, "-C", build, "-t", "commands", "-s"] + list(objects), capture_output=True, text=True)
    if p.returncode != 0 or not p.stdout.strip():
        raise SystemExit("ninja -t commands failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
    wanted = set(objects)
    for line in p.stdout.splitlines():
        words = shlex.split(line)
        for i, w in enumerate(words[:-1]):
            if w == "-o" and words[i + 1] in wanted:
                out[words[i + 1]] = words
    missing = [o for o in objects if o not in out]
    if missing:
        raise SystemExit("ninja -t commands printed no compile of %s" % ", ".join(missing[:5]))
    return out


# The flags of a compile that say where includes are found and what the
# preprocessor sees; the rest (outputs, the precompiled header, warnings,
# code generation) says nothing of includes.
VALUE_FLAGS = ("-I", "-isystem", "-iquote", "-idirafter", "-D", "-U")


def preprocess_flags(command):
    """(the compiler, its include-relevant flags) of one compile command."""
    words = list(command)
    # A launcher (env VAR=value ..., ccache) runs the compiler.
    while words and (words[0] == "env" or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or
                     os.path.basename(words[0]) in ("ccache", "sccache")):
        words.pop(0)
    if not words:
        return None, []
    kept, i = [], 1
    while i < len(words):
        w = words[i]
        if w in VALUE_FLAGS and i + 1 < len(words):
            kept += [w, words[i + 1]]
            i += 1
        elif w.startswith(VALUE_FLAGS) or w.startswith("-std="):
            kept.append(w)
        i += 1
    return words[0], kept


def include_folders(flags):
    out = []
    for i, w in enumerate(flags):
        if w in ("-I", "-isystem", "-iquote", "-idirafter") and i + 1 < len(flags):
            out.append(flags[i + 1])
        elif w.startswith("-I") and w != "-I":
            out.append(w[2:])
    return out


def header_deps(compiler, flags, headers):
    """((files the preprocessor read for the headers together, includes found
    nowhere as spelt), None), or (None, what failed): -MG lists a header it
    cannot find as its include spells it."""
    text = "".join('#include "%s"\n' % h for h in headers)
    p = subprocess.run([compiler, "-x", "c++", "-M", "-MG"] + flags + ["-"], input=text, capture_output=True,
                       text=True)
    if p.returncode != 0:
        return None, p.stderr.strip()[:2000]
    words = p.stdout.replace("\\\n", " ").split()
    files = [w for w in words[1:] if not w.endswith(":") and w not in headers]
    return ([w for w in files if os.path.exists(w)], [w for w in files if not os.path.exists(w)]), None


def judge(errors, seen, where, folder, inc, target, verb="reads"):
    """Names an edge from where (in folder) to inc (in target) that is not
    down the layers, once."""
    if (where, inc) in seen:
        return
    seen.add((where, inc))
    if target not in RANK:
        errors.append(f"{where}: {verb} {inc}, in folder {target}, which has no layer")
    elif RANK[target] == RANK[folder]:
        errors.append(f"{where}: {verb} {inc}, which reaches across the layer of {folder}")
    elif RANK[target] > RANK[folder]:
        errors.append(f"{where}: {verb} {inc}, which runs up from {folder} to {target}")


def library_folders(sources, targets, build, root):
    """library target -> its source folder (its objects' sources')."""
    out = {}
    for target, objs in targets.items():
        for o in objs:
            folder, _ = folder_of(sources.get(o, ""), build, root)
            if folder is not None:
                out[target] = folder
                break
    return out


def check_library_includes(errors, commands, lib_folder, build, root):
    """Every include folder a library compiles with is its own folder's or a
    lower layer's: a DEPS entry across or up the layers shows there."""
    by_dir = {}
    for target, folder in lib_folder.items():
        for kind in ("include", "generated"):
            by_dir[os.path.realpath(os.path.join(build, kind, target))] = folder
    for target, (_, command) in sorted(commands.items()):
        folder = lib_folder[target]
        if folder not in RANK:
            continue
        named = set()
        for d in include_folders(preprocess_flags(command)[1]):
            full = os.path.realpath(d if os.path.isabs(d) else os.path.join(build, d))
            other = by_dir.get(full)
            if other is None:
                rel = os.path.relpath(full, root)
                if rel.startswith("..") or rel == ".":
                    continue  # the system's, or the whole tree's root
                other = rel.replace(os.sep, "/")
            if other == folder or other not in RANK or other in named or RANK[other] < RANK[folder]:
                continue
            named.add(other)
            side = "across the layer of" if RANK[other] == RANK[folder] else "up from"
            errors.append(f"library {target} ({folder}) compiles with the headers of {other}: "
                          f"its DEPS reach {side} {folder}")


def check_headers(errors, commands, lib_folder, build, root):
    """Each header of a library's folder judged by what it reads, preprocessed
    as its library compiles; returns how many were read."""
    flags_of = {lib_folder[t]: preprocess_flags(c) for t, (_, c) in commands.items()}
    by_folder = {}
    for dirpath, _, files in os.walk(root):
        folder = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if folder in flags_of and folder in RANK:
            headers = [os.path.join(dirpath, f) for f in sorted(files)
                       if f.endswith((".h", ".hpp", ".hh", ".hxx", ".inl", ".inc"))]
            if headers:
                by_folder[folder] = headers

    def faults(folder, headers):
        """The edges not down the layers that the headers read, together."""
        where = os.path.relpath(headers[0], root).replace(os.sep, "/") if len(headers) == 1 else folder
        deps, failure = header_deps(*flags_of[folder], headers)
        if deps is None:
            return [(where, None, failure, None)]
        out = []
        found, missing = deps
        for dep in found:
            target, inc = folder_of(dep, build, root)
            if target is not None and target != folder and (target not in RANK or RANK[target] >= RANK[folder]):
                out.append((where, inc, target, "reads"))
        for spelt in missing:
            # Out of its library's sight: the tree's header of that name says
            # which folder it reaches for.
            if os.path.isfile(os.path.join(root, spelt)):
                out.append((where, spelt, os.path.dirname(spelt), "includes, where its library cannot see it,"))
            else:
                out.append((where, spelt, None, None))
        return out

    def judged(job):
        # One preprocessor run per folder reads the union of its headers'
        # includes; only a folder with a fault is read header by header, to
        # name the header.
        folder, headers = job
        found = faults(folder, headers)
        if not found or len(headers) == 1:
            return found
        return [f for h in headers for f in faults(folder, [h])]

    with concurrent.futures.ThreadPoolExecutor(max(1, len(os.sched_getaffinity(0)))) as pool:
        results = list(pool.map(judged, sorted(by_folder.items())))
    seen = set()
    for (folder, _), found in zip(sorted(by_folder.items()), results):
        for where, inc, target, verb in found:
            if inc is None:
                errors.append(f"{where}: does not preprocess with the flags of its folder's library: {target}")
            elif target is None:
                errors.append(f"{where}: includes {inc}, which no include folder of its library holds")
            else:
                judge(errors, seen, where, folder, inc, target, verb)
    return sum(len(h) for h in by_folder.values())


# nm's kinds of a symbol an object defines for others (code, data, read-only
# data, zero-filled data, small data); weak and unique ones are every user's.
STRONG = set("TDRBGS")


def check_calls(errors, targets, lib_folder, build):
    """No object references a symbol that only libraries of its own layer
    (in other folders) or of higher layers define."""
    owner = {o: t for t, objs in targets.items() for o in objs if t in lib_folder}
    objects = sorted(owner)
    defined, undefined = {}, {}
    for i in range(0, len(objects), 400):
        p = subprocess.run(["nm", "-A"] + objects[i:i + 400], capture_output=True, text=True, cwd=build)
        if p.returncode != 0:
            raise SystemExit("nm failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
        for line in p.stdout.splitlines():
            obj, sep, rest = line.partition(":")
            parts = rest.split()
            if not sep or len(parts) < 2 or obj not in owner:
                continue
            kind, name = parts[-2], parts[-1]
            if kind == "U":
                undefined.setdefault(obj, []).append(name)
            elif kind in STRONG:
                defined.setdefault(name, set()).add(lib_folder[owner[obj]])
    for obj in objects:
        folder = lib_folder[owner[obj]]
        if folder not in RANK:
            continue
        for name in sorted(set(undefined.get(obj, []))):
            homes = defined.get(name)
            if not homes or folder in homes or any(h in RANK and RANK[h] < RANK[folder] for h in homes):
                continue
            home = min(h for h in homes)
            if home not in RANK:
                continue
            shown = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip() or name
            side = "across the layer of" if RANK[home] == RANK[folder] else "up from"
            errors.append(f"{obj}: references {shown}, which only {home} defines: it reaches {side} {folder}")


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
        return errors, 0, 0, 0
    edges = 0
    seen = set()
    # Dependencies older than their sources judge includes that are no more.
    errors += stale_faults(build, [os.path.join(build, o) for o in objects if o in deps])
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
            judge(errors, seen, where, folder, inc, target)
    lib_folder = library_folders(sources, targets, build, root)
    firsts = {t: sorted(objs)[0] for t, objs in targets.items() if t in lib_folder and objs}
    by_object = compile_commands(build, sorted(firsts.values()))
    commands = {t: (o, by_object[o]) for t, o in firsts.items()}
    check_library_includes(errors, commands, lib_folder, build, root)
    headers = check_headers(errors, commands, lib_folder, build, root)
    if headers == 0:
        errors.append(f"read no header of the libraries below {root}")
    check_calls(errors, targets, lib_folder, build)
    return errors, len(deps), edges, headers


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
    errors, objects, edges, headers = check(build)
    if layout:
        errors += check_layout(layout, tree_folders(source_root(build)))
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering errors")
        return 1
    print(f"layering clean: {objects} objects, {edges} includes between folders, {headers} headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
