#!/usr/bin/env python3
"""Checks that scripts/install-deps.sh installs everything the build and the
tests take from the system, so its one command also works on a fresh Debian
machine: every library file on the link lines of a build folder (the archive
the ci preset links and the shared library beside it, which the release
preset links), every command the tests look up, name by path or run, the jars
a command's script runs with, and every Python module the test scripts import
must belong to a package that the install script names, that one of those
depends on (Depends and Pre-Depends, as installed here), or that a minimal
Debian has (Essential or Priority: required). Prints each file that does not,
with its package, and fails.

usage: check_deps.py [--install-script PATH] BUILD_DIR...
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What the tests, the scripts they run and the fixture makers hold.
TEST_ROOTS = ("tests", "scripts", "testdata")
TEXT_SUFFIXES = (".py", ".cpp", ".h", ".sh", ".java", ".cmake", ".txt")
# A fresh root shell's PATH: a tool only in ~/.local or a pyenv shim is not there.
FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PYTHON = "/usr/bin/python3"

STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'')
NAME = r"[A-Za-z0-9_][A-Za-z0-9_.+-]*"
# Lookups: a test that finds the tool missing skips, or fails under
# QV_REQUIRE_ORACLES; these must resolve.
LOOKUPS = [re.compile(p) for p in (
    r'shutil\.which\(\s*["\'](%s)["\']' % NAME,
    r'haveTool\(\s*"(%s)"' % NAME,
    r'command -v (%s)' % NAME,
)]
# shutil.which(t) for t in ("a", "b", ...)
LOOKUP_TUPLES = re.compile(r'shutil\.which\((\w+)\)\s+for\s+\1\s+in\s+[(\[]([^)\]]*)[)\]]')
SYSTEM_PATH = re.compile(r'["\'](/(?:usr/)?s?bin/%s)["\'\s]' % NAME)
JAR_PATH = re.compile(r'(/usr/share/java/[A-Za-z0-9_.+-]+\.jar)')
# Direct runs: the first word of a command line or argument list handed to
# a runner; checked where it names a command.
RUNNERS = re.compile(r'\b(?:subprocess\.(?:run|Popen|check_output|check_call|call)|run_tool|run_lines|'
                     r'e2e_util\.run|runOutput|system|popen)\(\s*[(\[]?\s*(?:std::string\()?')
PY_SNIPPET = re.compile(r'python3? -c [\'"]([^\'"]*)')
SNIPPET_IMPORT = re.compile(r'(?:^|[;\s])(?:import|from)\s+([A-Za-z_]\w*)')


def install_packages(script, name="PACKAGES"):
    """The package names of the install script's NAME=( ... ) list."""
    with open(script) as f:
        m = re.search(r"^%s=\((.*?)^\)" % name, f.read(), re.S | re.M)
    if not m:
        sys.exit("%s: no %s=( ... ) list" % (script, name))
    words = []
    for line in m.group(1).splitlines():
        words += line.split("#", 1)[0].split()
    return words


def run_subset_problems(script):
    """--run installs a part of the list: a name only there would be missing
    from the full install."""
    full = set(install_packages(script))
    return ["%s: %s is in RUN_PACKAGES but not in PACKAGES" % (script, p)
            for p in install_packages(script, "RUN_PACKAGES") if p not in full]


def installed():
    """{installed package: whether a minimal Debian has it from the start
    (Essential, or Priority: required; and apt)}."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Essential}\t${Priority}\t${db:Status-Abbrev}\n"],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    pkgs = {}
    for line in out.splitlines():
        name, essential, priority, status = line.split("\t")
        # Installed, or installed with a trigger still to run (another
        # install may be under way).
        if status[1:2] in ("i", "t", "W"):
            pkgs[name] = essential == "yes" or priority == "required" or name == "apt"
    return pkgs


def dependency_graph(roots):
    """{package: the packages it depends on (Depends, Pre-Depends; every
    alternative and provider)} for roots and all they reach, as installed."""
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(roots),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout
    graph, node = {}, None
    for line in out.splitlines():
        name = line.strip().split(": ", 1)[-1].strip("<>").split(":")[0]
        if not line[:1].isspace():
            node = graph.setdefault(name, set())
        elif node is not None and (line.lstrip(" |").startswith(("Depends:", "PreDepends:")) or line.startswith("    ")):
            node.add(name)
    return graph


def reach(graph, roots):
    """roots and every package they reach in graph."""
    seen, todo = set(), list(roots)
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(graph.get(p, ()))
    return seen


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def implicit_libs(build):
    """The libraries the C++ compiler adds to every link, as CMake found them."""
    for dirpath, _, files in os.walk(os.path.join(build, "CMakeFiles")):
        if "CMakeCXXCompiler.cmake" in files:
            with open(os.path.join(dirpath, "CMakeCXXCompiler.cmake")) as f:
                m = re.search(r'set\(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "([^"]*)"\)', f.read())
            return [n for n in (m.group(1).split(";") if m else []) if n]
    return []


def link_lines(build):
    """(flags, libraries, -L folders) of each executable or shared library build.ninja links."""
    lines, current = [], None
    with open(os.path.join(build, "build.ninja")) as f:
        for line in f:
            if line.startswith("build "):
                rule = line.split(":", 1)[1].split()[0] if ":" in line else ""
                current = {} if "_LINKER__" in rule and "STATIC_LIBRARY" not in rule else None
                if current is not None:
                    lines.append(current)
            elif current is not None and line.startswith("  ") and " = " in line:
                key, value = line.strip().split(" = ", 1)
                current[key] = value.replace("$ ", " ").replace("$:", ":").replace("$$", "$")
            elif not line.startswith("  "):
                current = None
    return [(shlex.split(d.get("LINK_FLAGS", "")), shlex.split(d.get("LINK_LIBRARIES", "")),
             [p[2:] for p in shlex.split(d.get("LINK_PATH", "")) if p.startswith("-L")]) for d in lines]


def link_files(build, problems):
    """{system library file: why} for the link lines of build: each archive
    and shared library named, the other of the two beside it, and each -lNAME
    as an archive and a shared library."""
    cxx = cache_value(build, "CMAKE_CXX_COMPILER")
    out = subprocess.run([cxx, "-print-search-dirs"], stdout=subprocess.PIPE, text=True, check=True).stdout
    m = re.search(r"^libraries: =(.*)$", out, re.M)
    search = [os.path.normpath(d) for d in (m.group(1).split(":") if m else []) if os.path.isdir(d)]
    own = (os.path.realpath(build) + "/", SOURCE + "/")
    files = {}

    def add(path, why):
        for p in (path, re.sub(r"\.a$", ".so", path) if path.endswith(".a") else re.sub(r"\.so(\.\d+)*$", ".a", path)):
            if os.path.exists(p):
                files.setdefault(os.path.normpath(p), why)

    def add_lib(name, dirs, why):
        hits = [os.path.join(d, "lib%s%s" % (name, s)) for d in dirs for s in (".a", ".so")]
        hits = [h for h in hits if os.path.exists(h)]
        if not hits:
            problems.append("-l%s (%s): no libNAME.a or libNAME.so in the compiler's search folders" % (name, why))
        for s in (".a", ".so"):
            first = next((h for h in hits if h.endswith(s)), None)
            if first:
                files.setdefault(os.path.normpath(first), why)

    for name in implicit_libs(build):
        add_lib(name, search, "the C++ compiler's own link libraries")
    for flags, libs, paths in link_lines(build):
        dirs = paths + search
        for tok in flags + libs:
            why = "link line of %s" % os.path.basename(build)
            if tok == "-static-libstdc++":
                add_lib("stdc++", dirs, why)
            elif tok == "-static-libgcc":
                add_lib("gcc", dirs, why)
                add_lib("gcc_eh", dirs, why)
            elif tok.startswith("-l"):
                add_lib(tok[2:], dirs, why)
            elif not tok.startswith("-") and re.search(r"\.(a|so)(\.\d+)*$", tok):
                path = tok if os.path.isabs(tok) else os.path.join(build, tok)
                if not os.path.realpath(path).startswith(own) and not path.startswith(own):
                    add(path, why)
    return files


def test_sources():
    for root in TEST_ROOTS:
        for dirpath, _, names in os.walk(os.path.join(SOURCE, root)):
            for n in names:
                path = os.path.join(dirpath, n)
                if n.endswith(TEXT_SUFFIXES) and path != os.path.abspath(__file__):
                    try:
                        with open(path, encoding="utf-8") as f:
                            yield path, f.read()
                    except UnicodeDecodeError:
                        pass


def which(name):
    for d in FRESH_PATH.split(":"):
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def first_words(text):
    """The command words of a shell line: the first and each after | ; && ||."""
    return [w.split()[0] for w in re.split(r"\|\||&&|[|;]", text) if w.split()]


def local_modules():
    names = set()
    for dirpath, dirs, files in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        names.update(f[:-3] for f in files if f.endswith(".py"))
        names.update(d for d in dirs if os.path.exists(os.path.join(dirpath, d, "__init__.py")))
    return names


PY_IMPORT = re.compile(r"^\s*(?:import\s+([\w., ]+)|from\s+(\w+)[\w.]*\s+import\b)", re.M)


def python_imports(path, text):
    """The top-level modules a Python file, or a python3 -c snippet in any
    file, imports."""
    found = set()
    if path.endswith(".py"):
        for names, module in PY_IMPORT.findall(text):
            found.update([module] if module else [n.split()[0].split(".")[0] for n in names.split(",") if n.split()])
    for snippet in PY_SNIPPET.findall(text):
        found.update(SNIPPET_IMPORT.findall(snippet))
    return found


def module_files(modules):
    """{module: file or folder it loads from, "" for one built into the
    interpreter, None when it is not found}, as /usr/bin/python3 sees them."""
    code = ("import importlib.util, json, sys\nout = {}\n"
            "for m in sys.argv[1:]:\n"
            "    try:\n        s = importlib.util.find_spec(m)\n    except Exception:\n        s = None\n"
            "    if s is None:\n        out[m] = None\n"
            "    elif s.origin and s.origin not in ('built-in', 'frozen'):\n        out[m] = s.origin\n"
            "    elif s.submodule_search_locations:\n        out[m] = list(s.submodule_search_locations)[0]\n"
            "    else:\n        out[m] = ''\n"
            "print(json.dumps(out))\n")
    out = subprocess.run([PYTHON, "-I", "-c", code] + sorted(modules), stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(out.stdout)


def jar_class_path(jar, seen):
    """jar and the jars its manifest's Class-Path names, recursively: those
    installed here. A named jar that is not is no oracle's (the tests pass
    here without it)."""
    if jar in seen or not os.path.exists(jar):
        return
    seen.add(jar)
    try:
        with zipfile.ZipFile(jar) as z:
            manifest = z.read("META-INF/MANIFEST.MF").decode("utf-8", "replace")
    except (KeyError, OSError, zipfile.BadZipFile):
        return
    m = re.search(r"^Class-Path:((?:.*\r?\n)(?: .*\r?\n)*)", manifest, re.M)
    if not m:
        return
    joined = re.sub(r"\r?\n ", "", m.group(1))
    for entry in joined.split():
        path = entry if os.path.isabs(entry) else os.path.join(os.path.dirname(jar), entry)
        if path.endswith(".jar"):
            jar_class_path(path, seen)


def oracle_files(problems):
    """{file: why} for the commands, jars and Python modules the tests use."""
    files, commands, jars, modules = {}, {}, {}, {}
    for path, text in test_sources():
        rel = os.path.relpath(path, SOURCE)
        for rx in LOOKUPS:
            for name in rx.findall(text):
                commands.setdefault(name, (rel, True))
        for var, names in LOOKUP_TUPLES.findall(text):
            for name in re.findall(r'["\'](%s)["\']' % NAME, names):
                commands.setdefault(name, (rel, True))
        for p in SYSTEM_PATH.findall(text):
            commands.setdefault(p, (rel, True))
        for jar in JAR_PATH.findall(text):
            jars.setdefault(jar, rel)
        for m in RUNNERS.finditer(text):
            s = STRING.match(text, m.end())
            if s:
                for word in first_words(s.group(1) if s.group(1) is not None else s.group(2))[:8]:
                    if re.fullmatch(NAME, word) or word.startswith("/"):
                        commands.setdefault(word, (rel, False))
        for mod in python_imports(path, text):
            modules.setdefault(mod, rel)
    for name, (rel, required) in sorted(commands.items()):
        exe = name if name.startswith("/") else which(name)
        if exe is None or not os.path.exists(exe):
            if required:
                problems.append("%s (looked up by %s): not installed" % (name, rel))
            continue
        files.setdefault(exe, "command %s, run by %s" % (name, rel))
        # A command that is a script running a jar: the jar and its class path.
        try:
            with open(exe, "rb") as f:
                head = f.read(65536)
        except OSError:
            head = b""
        if head.startswith(b"#!"):
            for jar in JAR_PATH.findall(head.decode("utf-8", "replace")):
                jars.setdefault(jar, exe)
    for jar, user in sorted(jars.items()):
        seen = set()
        jar_class_path(jar, seen)
        for path in sorted(seen):
            files.setdefault(path, "jar %s, run by %s" % (jar, user) if path == jar else
                             "on the class path of %s, run by %s" % (jar, user))
    local = local_modules()
    wanted = {m: rel for m, rel in modules.items() if m not in local and m != "__future__"}
    for mod, where in sorted(module_files(wanted).items()):
        if where is None:
            problems.append("python module %s (imported by %s): not found by %s" % (mod, wanted[mod], PYTHON))
        elif where:
            files.setdefault(where, "python module %s, imported by %s" % (mod, wanted[mod]))
    return files


def aliases(path):
    """path, the file it resolves to, and their names across the merged /usr."""
    out = []
    for p in (path, os.path.realpath(path)):
        out.append(p)
        for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/usr/lib/", "/lib/")):
            if p.startswith(a):
                out.append(b + p[len(a):])
            elif p.startswith(b):
                out.append(a + p[len(b):])
    return list(dict.fromkeys(out))


def owners(paths):
    """{path: set of packages} for the paths dpkg knows."""
    res = subprocess.run(["dpkg-query", "-S"] + sorted(paths), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    own = {}
    for line in res.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        own.setdefault(path, set()).update(p.strip().split(":")[0] for p in pkgs.split(","))
    return own


def needed_files(builds, problems):
    """{file: why} for every file the builds' links and the tests take."""
    needed = {}
    for build in builds:
        for path, why in link_files(build, problems).items():
            needed.setdefault(path, why)
    for path, why in oracle_files(problems).items():
        needed.setdefault(path, why)
    return needed


def alternatives(path):
    """The files that can stand behind path where it is a link kept by
    update-alternatives (/usr/bin/awk: gawk's or mawk's), else [path]."""
    link = os.readlink(path) if os.path.islink(path) else ""
    if not link.startswith("/etc/alternatives/"):
        return [path]
    out = subprocess.run(["update-alternatives", "--list", os.path.basename(link)], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout.split()
    return out or [path]


def file_owners(needed):
    """{file: the packages that hold it, or any file that can stand in its
    place; None where no package does}."""
    names = {p: [aliases(alt) for alt in alternatives(p)] for p in needed}
    own = owners({a for alts in names.values() for al in alts for a in al})
    result = {}
    for p, alts in names.items():
        # The first name dpkg knows: a link of a -dev package is its, not
        # that of the library it points to.
        pkgs = set().union(*[next((own[a] for a in al if a in own), set()) for al in alts])
        result[p] = pkgs or None
    return result


def verdict(script, needed, owned, pkgs, graph=None):
    """(problems, allowed packages) of the install script, given the needed
    files, their owners and the installed packages. graph: a dependency graph
    that covers the script's packages (made when not given)."""
    listed = install_packages(script)
    base = {p for p, minimal in pkgs.items() if minimal}
    if graph is None:
        graph = dependency_graph(set(listed) | base)
    allowed = reach(graph, set(listed) | base) & set(pkgs)
    name = os.path.basename(script)
    problems = ["%s: named by %s but not installed here" % (p, name) for p in listed if p not in pkgs]
    for path in sorted(needed):
        if owned[path] is None:
            problems.append("%s (%s): belongs to no Debian package" % (path, needed[path]))
        elif not owned[path] & allowed:
            problems.append("%s (%s): belongs to %s, which %s neither installs nor pulls in" %
                            (path, needed[path], ", ".join(sorted(owned[path])), name))
    return problems, allowed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--install-script", default=os.path.join(SOURCE, "scripts", "install-deps.sh"))
    ap.add_argument("-v", "--verbose", action="store_true", help="print every file checked with its packages")
    ap.add_argument("build", nargs="+", help="configured build folders whose link lines are checked")
    args = ap.parse_args()

    problems = []
    needed = needed_files(args.build, problems)
    owned = file_owners(needed)
    found, allowed = verdict(args.install_script, needed, owned, installed())
    problems += found
    problems += run_subset_problems(args.install_script)
    if args.verbose:
        for path in sorted(needed):
            print("%s\t%s\t%s" % (path, ",".join(sorted(owned[path] or ())), needed[path]))
    for p in problems:
        print("check_deps: " + p)
    print("check_deps: %d files checked against %d packages; %d problems" % (len(needed), len(allowed), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
