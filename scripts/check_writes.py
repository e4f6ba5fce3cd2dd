#!/usr/bin/env python3
"""Checks that variant/src writes files through one door and reads text
through another.

Every call that opens a file for writing or replaces one (fopen with w, a or
+, std::ofstream, open/openat with O_CREAT, O_WRONLY, O_RDWR or O_TRUNC,
creat, rename, gzip and BGZF writers, the mkstemp family) and every call that
opens or reads a file past the text opener and its line bound (fopen for
reading, std::ifstream, gzip readers, getline(&..), getdelim, fgets,
std::getline(std::cin)) outside the modules that own such calls must carry a
one-line reason why it is safe, as a comment on its line or on the comment
line just above it:

    FILE* f = fopen(path, "w");  // source-check: the run's own scratch file
    FILE* f = fopen(path, "rb");  // source-check: a binary index, sizes checked

A raw line reader a few lines below a reasoned open for reading reads that
file and takes its reason.

Prints every call without one and exits 1; prints a summary and exits 0 when
the tree is clean. --list prints every call found with its reason.
usage: check_writes.py [SRC_ROOT] [--list]
"""
import os
import re
import sys

MARK = "source-check:"

# The modules whose calls are the door itself, by kind of call.
OWNERS = {
    "write": {"base/OutputStaging.cpp"},
    # openTextInput and the one text-line reader built on it.
    "read": {"readdata/io/IOHandleFactory.cpp", "readdata/io/TextLines.cpp"},
}

# (kind, what, pattern of the call's start, test of the call's text up to
# its ';' or None). Each row is one kind of call; a new kind joins here.
METHOD = r"(?<![\w.>])(?:::|std::)?"
PATTERNS = [
    ("write", "fopen for writing", re.compile(METHOD + r"(?:fopen|freopen|fopen64)\s*\("),
     lambda call: bool(re.search(r',\s*"[^"]*[wa+][^"]*"', call))),
    ("write", "std::ofstream", re.compile(r"\b(?:std::)?(?:ofstream|fstream)\b"), None),
    ("write", "open for writing", re.compile(METHOD + r"(?:open|openat|open64)\s*\("),
     lambda call: bool(re.search(r"\bO_(?:CREAT|WRONLY|RDWR|TRUNC)\b", call))),
    ("write", "creat", re.compile(METHOD + r"creat\s*\("), None),
    ("write", "rename", re.compile(METHOD + r"(?:rename|renameat2?)\s*\("), None),
    ("write", "gzip writer", re.compile(METHOD + r"(?:gzopen|gzopen64|gzdopen)\s*\("),
     lambda call: bool(re.search(r',\s*"[^"]*[wa+][^"]*"', call))),
    ("write", "BGZF writer", re.compile(METHOD + r"(?:bgzf_open|bgzf_dopen|bgzf_write_init)\s*\("),
     lambda call: bool(re.search(r',\s*"[^"]*[wa+][^"]*"', call))),
    ("write", "temporary file", re.compile(METHOD + r"(?:mkstemps?|mkostemps?|tmpfile|tmpnam)\s*\("), None),
    ("read", "std::ifstream", re.compile(r"\b(?:std::)?ifstream\b"), None),
    ("read", "fopen for reading", re.compile(METHOD + r"(?:fopen|fopen64)\s*\("),
     lambda call: bool(re.search(r',\s*"r[^"wa+]*"', call))),
    ("read", "gzip reader", re.compile(METHOD + r"(?:gzopen|gzopen64|gzdopen)\s*\("),
     lambda call: bool(re.search(r',\s*"r[^"wa+]*"', call))),
    # IOHandle::getline with the text-line bound is the one line reader; a
    # stream's lines (std::getline) come from a file an ifstream row opened,
    # or from standard input.
    ("read", "raw line reader",
     re.compile(r"(?<![\w.>:])(?:::)?(?:getline\s*\(\s*&|getdelim\s*\(|fgets\s*\()|std::getline\s*\(\s*std::cin\b"),
     None),
]


# What ends plain code: a line end, a comment or a literal.
_CODE_BREAK = re.compile(r"""\n|//|/\*|["']""")


def code_lines(text):
    """The lines of text with comments blanked (string literals kept), and
    the comment text of each line."""
    code, comments = [], []
    line_code, line_comment = [], []
    i, n = 0, len(text)

    def end_line():
        code.append("".join(line_code))
        comments.append("".join(line_comment))
        line_code.clear()
        line_comment.clear()
    while i < n:
        m = _CODE_BREAK.search(text, i)
        if m is None:
            line_code.append(text[i:])
            break
        at, token = m.start(), m.group()
        line_code.append(text[i:at])
        if token == "\n":
            end_line()
            i = at + 1
        elif token == "//":
            j = text.find("\n", at)
            j = n if j < 0 else j
            line_comment.append(text[at + 2:j])
            i = j
        elif token == "/*":
            i = at + 2
            while True:
                close, nl = text.find("*/", i), text.find("\n", i)
                if nl >= 0 and (close < 0 or nl < close):
                    line_comment.append(text[i:nl])
                    end_line()
                    i = nl + 1
                    continue
                if close < 0:
                    line_comment.append(text[i:])
                    i = n
                else:
                    line_comment.append(text[i:close])
                    i = close + 2
                break
        else:
            # A literal, kept whole so that a comment marker in it is none.
            j = at + 1
            while j < n and text[j] != token and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            line_code.append(text[at:j + 1])
            i = j + 1
    end_line()
    return code, comments


def strip_literals(line):
    """line with each literal's contents blanked, positions kept."""
    return re.sub(r'"(?:\\.|[^"\\])*"', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', line)


def reason(code, comments, i, mark=MARK):
    """The reason given for the call on line i after mark, or None."""
    for at in (i, i - 1):
        if at < 0:
            continue
        if at == i - 1 and code[at].strip():
            continue  # the line above is code: its comment is its own
        text = comments[at]
        k = text.find(mark)
        if k >= 0 and text[k + len(mark):].strip():
            return text[k + len(mark):].strip()
    return None


# A line reader this close below a reasoned open reads the file it opened.
LINE_READER_REACH = 60


def opened_above(found, rel, line):
    """The reason for a raw line reader at line of rel: that of the nearest
    open for reading with a reason just above it, or None."""
    for f, at, kind, what, why in reversed(found):
        if f != rel or at > line:
            continue
        if line - at > LINE_READER_REACH:
            break
        if kind == "read" and what != "raw line reader" and why:
            return "reads the file opened at line %d (%s)" % (at, why)
    return None


def sources(root, suffixes=(".h", ".cpp", ".c", ".hpp", ".cc")):
    """(path relative to root, code lines, comments) of every source below
    root but external/, in a fixed order."""
    for dirpath, dirs, files in os.walk(root):
        dirs.sort()
        folder = os.path.relpath(dirpath, root)
        if folder == "external" or folder.startswith("external" + os.sep):
            continue
        for f in sorted(files):
            if not f.endswith(suffixes):
                continue
            rel = os.path.normpath(os.path.join(folder, f)).replace(os.sep, "/")
            with open(os.path.join(dirpath, f), encoding="utf-8", errors="replace") as fh:
                code, comments = code_lines(fh.read())
            yield rel, code, comments


def scan(root):
    """(the calls found, the number of sources read)."""
    found = []
    files = 0
    for rel, code, comments in sources(root):
        files += 1
        bares = [strip_literals(line) for line in code]
        # A pattern that matches in no line of the file matches nowhere in
        # its joined lines either: most files hold no call at all, and each
        # pattern is tried line by line only where the file holds it.
        whole = "\n".join(bares)
        patterns = [p for p in PATTERNS if rel not in OWNERS[p[0]] and p[2].search(whole)]
        if not patterns:
            continue
        for i, line in enumerate(code):
            if re.match(r"\s*#\s*include\b", line):
                continue
            bare = bares[i]
            for kind, what, start, test in patterns:
                for m in start.finditer(bare):
                    # The call's text up to its ';', for its mode or flags.
                    body = "\n".join([line[m.start():]] + code[i + 1:i + 8])
                    end = body.find(";")
                    body = body if end < 0 else body[:end]
                    if test is not None and not test(body):
                        continue
                    why = reason(code, comments, i)
                    if why is None and what == "raw line reader":
                        why = opened_above(found, rel, i + 1)
                    found.append((rel, i + 1, kind, what, why))
    return found, files


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "variant", "src")
    if not os.path.isdir(root):
        print("source check failed: %s is no folder" % root)
        return 1
    found, files = scan(root)
    # A tree with no source or no call left judges nothing: a moved tree or a
    # wrong path must not pass.
    if not files or not found:
        print("source check failed: %d sources and %d calls found below %s, nothing judged" % (files, len(found), root))
        return 1
    bad = [f for f in found if f[4] is None]
    if "--list" in argv:
        for rel, line, kind, what, why in found:
            print("%s:%d: %s (%s): %s" % (rel, line, what, kind, why or "NO REASON"))
    for rel, line, kind, what, _ in bad:
        print("%s:%d: %s without a reason: add '// %s why it is safe'" % (rel, line, what, MARK))
    if bad:
        print("source check failed: %d of %d calls carry no reason" % (len(bad), len(found)))
        return 1
    owners = sorted(set().union(*OWNERS.values()))
    print("source check clean: %d calls in %d sources outside %s, each with its reason"
          % (len(found), files, ", ".join(owners)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
