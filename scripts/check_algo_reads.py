#!/usr/bin/env python3
"""Checks that every algo which states that it needs no reads also answers
that it reads none, so that the driver's warning for -i, -q and --read_filter
cannot miss a new VCF-only algo.

An algo states it in its sources by a call of checkRequiredInputs whose last
argument is the literal false. The call's class is found from the function
it sits in; the algos are the registered classes (TemplateAlgoBuilder) that
are that class or derive from it. The answers are the driver's
"--help _algo_reads" lines. An algo that does read reads although it does
not require them says why, on the call's line or the comment line above:

    checkRequiredInputs(name, ctx, true, false);  // reads-check: counts reads when given

Also checks that the driver answers for every registered algo and for none
other, and that every answer is known. Prints each fault and exits 1, or a
summary and exits 0.
usage: check_algo_reads.py SRC_ROOT (DRIVER | --answers FILE)
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_writes import reason, sources  # noqa: E402

MARK = "reads-check:"
# The declaration and the definition themselves.
OWNERS = {"algo/algo/OptionParser.h", "algo/algo/OptionParser.cpp"}

BUILDER = re.compile(r'TemplateAlgoBuilder\s*<\s*(\w+)\s*>\s*\w+\s*\(\s*"([^"]+)"')
CLASS = re.compile(r"\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?:([^{;]*)\{")
CALL = re.compile(r"(?<![\w.>:])checkRequiredInputs\s*\(")
# A line at column 0 that opens a class or defines a member of one.
CLASS_HEAD = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(\w+)\b(?!\s*;)")
MEMBER_HEAD = re.compile(r"^(?=[^\s#}/])(?:.*?\W)?(\w+)::~?\w+\s*\(")


def split_args(text):
    """The top-level arguments of a call whose text starts after its '(',
    or None when it does not close."""
    args, depth, cur = [], 0, []
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append("".join(cur).strip())
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append("".join(cur).strip())
            cur = []
            continue
        cur.append(c)
    return None


def base_names(text):
    """The simple names of the bases in a base-clause."""
    names, depth, cur = [], 0, []
    for c in text + ",":
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "," and depth == 0:
            words = re.sub(r"<.*", "", "".join(cur)).split()
            words = [w for w in words if w not in ("public", "protected", "private", "virtual")]
            if words:
                names.append(words[-1].split("::")[-1])
            cur = []
            continue
        cur.append(c)
    return names


def scan(root):
    """(builders: algo -> class, bases: class -> base names, sites: list of
    (rel, line, class or None, reason or None) for literal-false calls)."""
    builders, bases, sites = {}, {}, []
    for rel, code, comments in sources(root, (".h", ".cpp", ".hpp", ".cc")):
        text = "\n".join(code)
        for m in BUILDER.finditer(text):
            builders[m.group(2)] = m.group(1)
        for m in CLASS.finditer(text):
            bases.setdefault(m.group(1), []).extend(base_names(m.group(2)))
        if rel in OWNERS:
            continue
        for m in CALL.finditer(text):
            args = split_args(text[m.end():])
            if not args or len(args) != 4 or args[3] != "false":
                continue
            line = text.count("\n", 0, m.start())
            owner = None
            for at in range(line, -1, -1):
                head = CLASS_HEAD.match(code[at]) or MEMBER_HEAD.match(code[at])
                if head:
                    owner = head.group(1)
                    break
            sites.append((rel, line + 1, owner, reason(code, comments, line, MARK)))
    return builders, bases, sites


def derives(cls, ancestor, bases, seen=None):
    if cls == ancestor:
        return True
    seen = seen if seen is not None else set()
    if cls in seen:
        return False
    seen.add(cls)
    return any(derives(b, ancestor, bases, seen) for b in bases.get(cls, []))


def read_answers(argv):
    if argv[0] == "--answers":
        with open(argv[1]) as f:
            text = f.read()
    else:
        p = subprocess.run([argv[0], "--help", "_algo_reads"], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise SystemExit("%s --help _algo_reads failed (%d): %s" % (argv[0], p.returncode, p.stderr))
        text = p.stdout
    answers = {}
    for line in text.splitlines():
        if line.strip():
            name, _, answer = line.partition("\t")
            answers[name] = answer
    return answers


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    builders, bases, sites = scan(argv[1])
    answers = read_answers(argv[2:])
    faults = []
    for name in sorted(set(builders) - set(answers)):
        faults.append("%s: registered in the sources, not answered by _algo_reads" % name)
    for name in sorted(set(answers) - set(builders)):
        faults.append("%s: answered by _algo_reads, not registered in the sources" % name)
    for name, answer in sorted(answers.items()):
        if answer not in ("reads", "no reads"):
            faults.append("%s: _algo_reads answers %r, not reads or no reads" % (name, answer))
    # A check that finds no statement or no answer judges nothing: a moved
    # tree, a renamed call or a driver that answers nothing must not pass.
    if not builders:
        faults.append("no registered algo found below %s" % argv[1])
    if not answers:
        faults.append("the driver answered for no algo")
    if not sites:
        faults.append("no checkRequiredInputs(..., false) found below %s: nothing to judge" % argv[1])
    checked = set()
    for rel, line, owner, why in sites:
        where = "%s:%d" % (rel, line)
        if owner is None:
            faults.append("%s: checkRequiredInputs(..., false) in no class that can be told" % where)
            continue
        algos = sorted(n for n, c in builders.items() if derives(c, owner, bases))
        if not algos:
            faults.append("%s: checkRequiredInputs(..., false) in %s, which no registered algo is" % (where, owner))
            continue
        for name in algos:
            checked.add(name)
            if answers.get(name) == "no reads" or why:
                continue
            faults.append("%s: %s states that it needs no reads (%s) but answers %r: override readsReads, or "
                          "say why it reads them with '// %s why'" % (name, where, owner, answers.get(name), MARK))
    for f in faults:
        print(f)
    if faults:
        print("algo reads check failed: %d faults" % len(faults))
        return 1
    print("algo reads check clean: %d algos answered, %d that need no reads (%s) answer no reads or say why"
          % (len(answers), len(checked), ", ".join(sorted(checked))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
