#!/usr/bin/env python3
"""Checks, on the built objects, that VCF records are read as the allele
model reads them, in two rules:

- ALT text: the allele model (readdata/vcf/VcfAlts.cpp) defines the only
  reader of a record's ALT text, VCFCache::Event::altColumn(); every other
  use takes the whole text (a message, a sort key, a record written back)
  and says so (alt-text: and why).
- Records: a reader takes sites, VCFCache::fetchSites (defined beside the
  allele model), where a record whose ALT lists no allele (".", only "*",
  only the any-other allele) is none; every use of the calls that give
  every record, VCFCache::fetchRecords and readFirstEvent, says why every
  record is right (records: and why): a record written back, a gVCF's
  blocks, a file of the toolkit's own rows.

A reason stands on the use's line or in the comment lines right above it:

    std::strcmp(a.altColumn(), b.altColumn())  // alt-text: same record text

Each use is judged: every mention of the name in an object's source (a
call, a member pointer, a macro's body) needs its reason, and an object
whose relocations store the function's address (a member pointer or a
function pointer kept in data or passed on) fails whatever its source says,
as a call through it has no line to give a reason on. A macro or an alias
reaches the same symbol, so an object that references it without a mention
in its source is named too.

Objects are read with nm and objdump from the static libraries under
BUILD_ROOT; a member's source is found under SRC_ROOT beside the library's
folder. An object older than a file it was compiled from (the build out of
date with its sources) fails too. Prints each fault and exits 1, or a
summary and exits 0.
usage: check_alt_readers.py SRC_ROOT BUILD_ROOT
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_symbols import read_ninja, stale_faults  # noqa: E402


class Rule:
    def __init__(self, symbol, token, mark, home, what, fix):
        self.symbol, self.token, self.mark, self.home = symbol, token, mark, home
        self.what, self.fix = what, fix
        self.mention = re.compile(r"\b%s\b" % token)

    def names(self, name):
        """Whether an nm/objdump name (demangled) is this rule's symbol."""
        return name == self.symbol or name.startswith(self.symbol + "(")


ALT = "reads the ALT text"
ALT_FIX = "split and judge it with VcfAlts, or say why the whole text is right"
RECORDS = "takes every record, sites or not"
RECORDS_FIX = ("take sites with fetchSites, where a record that lists no allele is none, or say why every record "
               "is right")
RULES = [
    Rule("VCFCache::Event::altColumn() const", "altColumn", "alt-text:", "VcfAlts.cpp", ALT, ALT_FIX),
    Rule("VCFCache::fetchRecords", "fetchRecords", "records:", "VCFCache.cpp", RECORDS, RECORDS_FIX),
    Rule("VCFCache::readFirstEvent", "readFirstEvent", "records:", "VCFCache.cpp", RECORDS, RECORDS_FIX),
]
# The sites call: defined beside the allele model, and nowhere else.
SITES = ("VCFCache::fetchSites", "VcfAlts.cpp")
# archive:member:address type name, the address blank for an undefined symbol
NM_LINE = re.compile(r"^.*?\.a:([^:]+):[0-9a-fA-F ]*\s([A-Za-z])\s(.*)$")
# objdump -r: a member's header, a section's header, a relocation
OBJ_MEMBER = re.compile(r"^(\S+?):\s+file format ")
OBJ_SECTION = re.compile(r"^RELOCATION RECORDS FOR \[(.*)\]:")
OBJ_RELOC = re.compile(r"^[0-9a-fA-F]+\s+(\S+)\s+(.*?)(?:[-+]0x[0-9a-fA-F]+)?$")
# Relocation types of a call or a jump to a function.
CALL_TYPES = ("R_X86_64_PLT32", "R_AARCH64_CALL26", "R_AARCH64_JUMP26")


def archives(build_root):
    out = []
    for d, _, files in os.walk(build_root):
        out += [os.path.join(d, f) for f in files if f.startswith("lib") and f.endswith(".a")]
    return sorted(out)


def members(archive):
    """{member: ({rule index: (defines, references)}, defines the sites call)}."""
    p = subprocess.run(["nm", "-C", "-A", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise SystemExit("nm failed on %s: %s" % (archive, p.stderr.strip()))
    seen = {}
    for line in p.stdout.splitlines():
        m = NM_LINE.match(line)
        if not m:
            continue
        member, kind, name = m.group(1), m.group(2), m.group(3)
        uses, _ = seen.setdefault(member, ({}, [False]))
        if "VCFCache::" not in name:
            continue
        if name.startswith(SITES[0] + "(") and kind in "TtWw":
            seen[member][1][0] = True
        for i, rule in enumerate(RULES):
            if not rule.names(name):
                continue
            d, r = uses.get(i, (False, False))
            uses[i] = (d or kind in "TtWw", r or kind == "U")
    return {k: (u, s[0]) for k, (u, s) in seen.items()}


def stored_addresses(archive):
    """{member: [(rule index, section, relocation type)]}: relocations of a
    rule's symbol that are no call, in every member of the archive."""
    p = subprocess.run(["objdump", "-r", "-C", "-w", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if p.returncode != 0:
        raise SystemExit("objdump failed on %s: %s" % (archive, p.stderr.strip()))
    out, member, section = {}, None, None
    tokens = [rule.token for rule in RULES]
    for line in p.stdout.splitlines():
        if "file format" in line:
            m = OBJ_MEMBER.match(line)
            if m:
                member, section = m.group(1), None
            continue
        if line.startswith("RELOCATION RECORDS FOR"):
            section = OBJ_SECTION.match(line).group(1)
            continue
        if not any(t in line for t in tokens):
            continue
        m = OBJ_RELOC.match(line.strip())
        if not m or member is None or section is None or section.startswith(".eh_frame"):
            continue
        kind, name = m.group(1), m.group(2)
        for i, rule in enumerate(RULES):
            if rule.names(name) and not (section.startswith(".text") and kind in CALL_TYPES):
                out.setdefault(member, []).append((i, section, kind))
    return out


def source_of(src_root, build_root, archive, member):
    """The source a member was compiled from, or None."""
    name = member[:-2] if member.endswith(".o") else member
    folder = os.path.join(src_root, os.path.relpath(os.path.dirname(archive), build_root))
    for d, _, files in os.walk(folder):
        if name in files:
            return os.path.join(d, name)
    return None


def unmarked_uses(path, rule):
    """Line numbers of mentions of the rule's name without its reason; None
    when the text mentions it nowhere."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    uses, bad = 0, []
    for i, line in enumerate(lines):
        code = line.split("//", 1)[0]
        if not rule.mention.search(code):
            continue
        uses += 1
        # The comment lines right above the use.
        above, j = False, i - 1
        while j >= 0 and lines[j].strip().startswith("//") and not above:
            above = rule.mark in lines[j]
            j -= 1
        if rule.mark not in line and not above:
            bad.append(i + 1)
    return bad if uses else None


def check(src_root, build_root):
    """(faults, number of objects read)."""
    faults, objects = [], 0
    homes = {i: [] for i in range(len(RULES))}
    sites_homes = []
    libs = archives(build_root)
    if not libs:
        return ["no static library under %s: nothing to judge" % build_root], 0
    # Objects older than their sources would judge code that is no more: by
    # the dependencies the build recorded, or without a build of ninja's, by
    # each member's source against its library.
    build = os.path.abspath(build_root)
    while not os.path.isfile(os.path.join(build, "build.ninja")) and os.path.dirname(build) != build:
        build = os.path.dirname(build)
    ninja_build = os.path.isfile(os.path.join(build, "build.ninja"))
    if ninja_build:
        below = os.path.abspath(build_root) + os.sep
        compiled = [os.path.join(build, o) for o in read_ninja(build)[0]]
        faults += stale_faults(build, [o for o in compiled if o.startswith(below)])
    for lib in libs:
        found = members(lib)
        if not ninja_build:
            built = os.stat(lib).st_mtime_ns
            for member in found:
                src = source_of(src_root, build_root, lib, member)
                if src and os.stat(src).st_mtime_ns > built:
                    faults.append("%s(%s): older than its source %s: the build is out of date with its sources "
                                  "(build it first)" % (os.path.relpath(lib, build_root), member, src))
        # An address stored is a reference nm lists: only such archives are read.
        stored = stored_addresses(lib) if any(r for uses, _ in found.values() for _, r in uses.values()) else {}
        for member, (uses, defines_sites) in found.items():
            objects += 1
            if defines_sites:
                sites_homes.append(member)
            where = "%s(%s)" % (os.path.relpath(lib, build_root), member)
            for i, kind, section in stored.get(member, ()):
                faults.append("%s stores the address of %s (%s in %s, a member or function pointer?): a use through "
                              "it has no line for its reason: call it where the reason is given"
                              % (where, RULES[i].symbol, section, kind))
            src = None
            for i, (defines, references) in sorted(uses.items()):
                rule = RULES[i]
                if defines:
                    homes[i].append(member)
                if not references:
                    continue
                src = src or source_of(src_root, build_root, lib, member)
                if not src:
                    faults.append("%s %s and its source is not found" % (where, rule.what))
                    continue
                bad = unmarked_uses(src, rule)
                if bad is None:
                    faults.append("%s %s without a use in %s (a macro or alias?): %s"
                                  % (where, rule.what, src, rule.fix))
                for n in bad or ():
                    faults.append("%s:%d %s: %s (%s)" % (src, n, rule.what, rule.fix, rule.mark))
    for i, rule in enumerate(RULES):
        if homes[i] != [rule.home + ".o"]:
            faults.append("%s is defined in %s, not in %s alone"
                          % (rule.symbol, ", ".join(homes[i]) or "no object", rule.home))
    if sites_homes != [SITES[1] + ".o"]:
        faults.append("%s is defined in %s, not in %s alone"
                      % (SITES[0], ", ".join(sites_homes) or "no object", SITES[1]))
    return faults, objects


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    missing = [t for t in ("nm", "objdump") if not shutil.which(t)]
    if missing:
        print("%s not found: the objects cannot be read (install binutils)" % " and ".join(missing))
        return 1
    faults, objects = check(argv[1], argv[2])
    for f in faults:
        print(f)
    if faults:
        return 1
    print("%d objects read: the ALT text is read by %s, and every record taken, by marked uses only"
          % (objects, RULES[0].home))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
