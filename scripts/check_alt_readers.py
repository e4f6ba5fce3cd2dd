#!/usr/bin/env python3
"""Checks, on the built objects, that ALT columns are split and judged in one
place: the allele model (readdata/vcf/VcfAlts.cpp) defines the only reader of
a record's ALT text, VCFCache::Event::altColumn(), and every other object
that references it takes the whole text (a message, a sort key, a whole-line
comparison) and says so on each call's line or the comment line above:

    std::strcmp(a.altColumn(), b.altColumn())  // alt-text: same record text

Objects are read with nm from the static libraries under BUILD_ROOT; a
member's source is found under SRC_ROOT beside the library's folder. A
macro or an alias reaches the same symbol, so an object that references it
without a marked call in its source is named too. Prints each fault and
exits 1, or a summary and exits 0.
usage: check_alt_readers.py SRC_ROOT BUILD_ROOT
"""
import os
import re
import subprocess
import sys

SYMBOL = "VCFCache::Event::altColumn() const"
HOME = "VcfAlts.cpp"
MARK = "alt-text:"
CALL = re.compile(r"\baltColumn\s*\(")
# archive:member:address type name, the address blank for an undefined symbol
NM_LINE = re.compile(r"^.*?\.a:([^:]+):[0-9a-fA-F ]*\s([A-Za-z])\s(.*)$")


def archives(build_root):
    out = []
    for d, _, files in os.walk(build_root):
        out += [os.path.join(d, f) for f in files if f.startswith("lib") and f.endswith(".a")]
    return sorted(out)


def members(archive):
    """{member: (defines, references)} of the symbol in one archive."""
    p = subprocess.run(["nm", "-C", "-A", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise SystemExit("nm failed on %s: %s" % (archive, p.stderr.strip()))
    seen = {}
    for line in p.stdout.splitlines():
        m = NM_LINE.match(line)
        if not m:
            continue
        member, kind, name = m.group(1), m.group(2), m.group(3)
        seen.setdefault(member, [False, False])
        if name != SYMBOL:
            continue
        if kind == "U":
            seen[member][1] = True
        elif kind in "TtWw":
            seen[member][0] = True
    return seen


def source_of(src_root, build_root, archive, member):
    """The source a member was compiled from, or None."""
    name = member[:-2] if member.endswith(".o") else member
    folder = os.path.join(src_root, os.path.relpath(os.path.dirname(archive), build_root))
    for d, _, files in os.walk(folder):
        if name in files:
            return os.path.join(d, name)
    return None


def unmarked_calls(path):
    """Line numbers of altColumn calls without a reason; None when the text
    holds no call at all."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    calls, bad = 0, []
    for i, line in enumerate(lines):
        code = line.split("//", 1)[0]
        if not CALL.search(code):
            continue
        calls += 1
        if MARK not in line and not (i > 0 and MARK in lines[i - 1] and lines[i - 1].strip().startswith("//")):
            bad.append(i + 1)
    return bad if calls else None


def check(src_root, build_root):
    """(faults, number of objects read)."""
    faults, objects, homes = [], 0, []
    libs = archives(build_root)
    if not libs:
        return ["no static library under %s: nothing to judge" % build_root], 0
    for lib in libs:
        for member, (defines, references) in members(lib).items():
            objects += 1
            if defines:
                homes.append(member)
            if not references or member == HOME + ".o":
                continue
            src = source_of(src_root, build_root, lib, member)
            where = "%s(%s)" % (os.path.relpath(lib, build_root), member)
            if not src:
                faults.append("%s reads the ALT text and its source is not found" % where)
                continue
            bad = unmarked_calls(src)
            if bad is None:
                faults.append("%s reads the ALT text without a call in %s (a macro or alias?): split it with "
                              "VcfAlts" % (where, src))
            for n in bad or ():
                faults.append("%s:%d reads the ALT text: split and judge it with VcfAlts, or say why the whole "
                              "text is right (%s)" % (src, n, MARK))
    if homes != [HOME + ".o"]:
        faults.append("%s is defined in %s, not in %s alone" % (SYMBOL, ", ".join(homes) or "no object", HOME))
    return faults, objects


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    faults, objects = check(argv[1], argv[2])
    for f in faults:
        print(f)
    if faults:
        return 1
    print("%d objects read: the ALT text is read by %s and by marked whole-text users only" % (objects, HOME))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
