#!/usr/bin/env python3
"""The symbol checks name every planted door or CPU-count reference, however
it is spelt, in objects a small ninja build compiles, and fail on a build
they read nothing or too little of."""
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import check_symbols  # noqa: E402

CXX = shutil.which("g++") or shutil.which("c++")


def make_build(top, files, compile_flags="-O2 -c", link=True, run=True, folder_includes=None):
    """A tree top/src/variant/src holding files (path below variant/src ->
    text) and a CMake-like ninja build of it in top/build, one static library
    per folder; built when run. folder_includes: folder -> the include
    folders (below top) its library compiles with, in place of the whole
    tree. Returns the build folder."""
    src = os.path.join(top, "src", "variant", "src")
    build = os.path.join(top, "build")
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
        f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % os.path.join(top, "src"))
    by_folder = {}
    for path, text in files.items():
        full = os.path.join(src, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        if path.endswith((".cpp", ".cc")):
            by_folder.setdefault(os.path.dirname(path), []).append(path)
    lines = []
    for folder, paths in sorted(by_folder.items()):
        target = "qv_" + folder.replace("/", "_")
        includes = " ".join("-I" + os.path.join(top, d) for d in (folder_includes or {}).get(folder, [])) \
            if folder in (folder_includes or {}) else "-I" + src
        lines += ["rule CXX_COMPILER__%s_Release" % target,
                  "  command = %s -std=c++17 %s %s -MD -MF $out.d $in -o $out" % (CXX, compile_flags, includes),
                  "  depfile = $out.d", "  deps = gcc",
                  "rule CXX_STATIC_LIBRARY_LINKER__%s_Release" % target,
                  "  command = rm -f $out && ar qc $out $in"]
        objs = []
        for p in sorted(paths):
            o = "variant/src/%s/CMakeFiles/%s.dir/%s.o" % (folder, target, os.path.basename(p))
            objs.append(o)
            lines.append("build %s: CXX_COMPILER__%s_Release %s" % (o, target, os.path.join(src, p)))
        if link:
            lines.append("build variant/src/%s/lib%s.a: CXX_STATIC_LIBRARY_LINKER__%s_Release %s"
                         % (folder, target, target, " ".join(objs)))
    with open(os.path.join(build, "build.ninja"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if run and lines:
        p = subprocess.run(["ninja", "-C", build, "-j", "4"], capture_output=True, text=True)
        assert p.returncode == 0, p.stdout + p.stderr
    return build


def check(rules, build, table=None, calls=()):
    """(exit status, output) of the check of build with table as the rule
    set's door table and calls as its call table (None: the real ones)."""
    groups, saved, saved_calls = check_symbols.RULES[rules]
    check_symbols.RULES[rules] = (groups, saved if table is None else table,
                                  saved_calls if calls is None else list(calls))
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            code = check_symbols.main(["check_symbols.py", rules, build])
    finally:
        check_symbols.RULES[rules] = (groups, saved, saved_calls)
    return code, out.getvalue()


# Each planted module, what it is, and the symbol its fault must be named by.
DOOR_FORMS = {
    "algo/a/Macro.cpp": ('#include <cstdio>\n#define OPEN_OUT(p) std::fopen((p), "w")\n'
                         "void *f(const char *p) { return OPEN_OUT(p); }\n", "fopen"),
    "algo/a/Alias.cpp": ("#include <cstdio>\nstatic FILE *(*const opener)(const char *, const char *) = &fopen;\n"
                         'void *f(const char *p) { return opener(p, "a"); }\n', "fopen"),
    "algo/a/Mode.cpp": ("#include <fcntl.h>\nint f(const char *p, int flags) { return open(p, flags, 0644); }\n",
                        "open"),
    "algo/a/Wrapper.cpp": ("#include <fcntl.h>\nint makeIt(const char *p) { return creat(p, 0644); }\n", "creat"),
    "algo/a/CopyFile.cpp": ("#include <filesystem>\n"
                            "bool f(const char *a, const char *b) { return std::filesystem::copy_file(a, b); }\n",
                            "std::filesystem::copy_file("),
    "algo/a/Hdf5.cpp": ('extern "C" long H5Fcreate(const char *, unsigned, long, long);\n'
                        "long f(const char *p) { return H5Fcreate(p, 2, 0, 0); }\n", "H5Fcreate"),
    "algo/a/Popen.cpp": ('#include <cstdio>\nvoid *f(const char *c) { return popen(c, "r"); }\n', "popen"),
    "algo/a/System.cpp": ("#include <cstdlib>\nint f(const char *c) { return std::system(c); }\n", "system"),
    "algo/a/Fdopen.cpp": ('#include <cstdio>\nvoid *f(int fd) { return fdopen(fd, "w"); }\n', "fdopen"),
    "algo/a/Ofstream.cpp": ("#include <fstream>\nvoid f(const char *p) { std::basic_ofstream<char> o(p); o << 1; }\n",
                            "std::basic_ofstream<char"),
    "algo/a/IfstreamAlias.cpp": ("#include <fstream>\n#include <string>\nusing TableIn = std::ifstream;\n"
                                 "std::string f(const char *p) { TableIn in(p); std::string s; in >> s; return s; }\n",
                                 "std::basic_ifstream<char"),
    "algo/a/Cin.cpp": ("#include <iostream>\n#include <string>\nusing namespace std;\n"
                       "string f() { string s; getline(cin, s); return s; }\n", "std::cin"),
    "algo/a/Fgets.cpp": ("#include <cstdio>\nchar *f(char *b, FILE *in) { return std::fgets(b, 64, in); }\n", "fgets"),
    "algo/a/Inl.cpp": ('#include "algo/a/Helper.inl"\nint f(const char *p) { return helper(p); }\n', "open"),
    "algo/a/Helper.inl": ("#include <fcntl.h>\n"
                          "inline int helper(const char *p) {\n"
                          "  return ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644); }\n",
                          None),
    "algo/a/Syscall.cpp": ("#include <sys/syscall.h>\n#include <unistd.h>\n"
                           "long f(const char *p) { return syscall(SYS_openat, -100, p, 0); }\n", "syscall"),
    "algo/a/RawText.cpp": ("#include <cstddef>\n#include <memory>\n#include <sys/types.h>\n"
                           "class IOHandle { public:\n"
                           "  static ssize_t getline(IOHandle *, char **, size_t *, char, size_t);"
                           " virtual ~IOHandle(); };\n"
                           "std::unique_ptr<IOHandle> openIOHandle(const char *, const char *);\n"
                           'ssize_t f(const char *p, char **b, size_t *n) { auto h = openIOHandle(p, "r");\n'
                           "  return IOHandle::getline(h.get(), b, n, '\\n', 100); }\n", "openIOHandle("),
}
# Plain calls: every symbol listed must be named in the one module.
PLAIN = ("#include <cstdio>\n#include <cstdlib>\n#include <fcntl.h>\n#include <spawn.h>\n#include <sys/mman.h>\n"
         "#include <sys/stat.h>\n#include <unistd.h>\n"
         'extern "C" void *gzopen(const char *, const char *);\n'
         'extern "C" int mdb_env_open(void *, const char *, unsigned, int);\n'
         "extern char **environ;\n"
         "long f(char *p, char *q, char **argv) {\n"
         "  long r = rename(p, q) + unlink(p) + mkdir(p, 0700) + mkstemp(p) + truncate(p, 0) + symlink(p, q) +\n"
         "           link(p, q) + remove(q) + (mmap(nullptr, 1, PROT_READ, MAP_SHARED, 3, 0) != nullptr) +\n"
         "           (tmpfile() != nullptr) + (mkdtemp(q) != nullptr) + (gzopen(p, \"rb\") != nullptr) +\n"
         "           mdb_env_open(nullptr, p, 0, 0644) + (freopen(p, \"w\", stdout) != nullptr);\n"
         "  pid_t pid; posix_spawn(&pid, p, nullptr, nullptr, argv, environ);\n"
         "  if (fork() == 0) execvp(p, argv);\n"
         "  return r; }\n")
PLAIN_SYMBOLS = ["rename", "unlink", "mkdir", "mkstemp", "truncate", "symlink", "link", "remove", "mmap", "tmpfile",
                 "mkdtemp", "gzopen", "mdb_env_open", "freopen", "posix_spawn", "fork", "execvp"]
CLEAN = "int g(int x) { return x * 2; }\n"


@unittest.skipIf(CXX is None or shutil.which("ninja") is None or shutil.which("nm") is None,
                 "needs g++, ninja and nm")
class DoorSymbolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="check_symbols_")
        files = {path: text for path, (text, _) in DOOR_FORMS.items()}
        files["algo/a/Plain.cpp"] = PLAIN
        files["algo/a/User.cpp"] = "int makeIt(const char *p);\nint g(const char *p) { return makeIt(p); }\n"
        files["algo/b/Clean.cpp"] = CLEAN
        files["base/Door.cpp"] = ("#include <cstdio>\n#include <cstdlib>\n"
                                  "int f(const char *a, const char *b) { return rename(a, b); }\n"
                                  "int g(const char *c) { return std::system(c); }\n")
        cls.build = make_build(cls.top, files)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_every_planted_form_is_named(self):
        code, out = check("doors", self.build, [("base/Door.cpp", {"replace"}, "the door")])
        self.assertEqual(code, 1, out)
        for path, (_, symbol) in DOOR_FORMS.items():
            if symbol is None:
                continue
            with self.subTest(path):
                self.assertTrue(any(line.startswith(path + ": references " + symbol) for line in out.splitlines()),
                                out)
        for symbol in PLAIN_SYMBOLS:
            with self.subTest(symbol):
                self.assertIn("algo/a/Plain.cpp: references %s (" % symbol, out)
        self.assertIn("algo/a/RawText.cpp: references IOHandle::getline(", out)
        # The wrapper is the door its callers go through: it is named, they are not.
        self.assertNotIn("algo/a/User.cpp", out)
        self.assertNotIn("algo/b/Clean.cpp", out)
        # A row lets its groups and nothing else.
        self.assertNotIn("base/Door.cpp: references rename", out)
        self.assertIn("base/Door.cpp: references system (runs a program or a shell)", out)

    def test_table_rows_let_their_modules_and_stay_true(self):
        table = [(path, {g for g, _, _, _ in check_symbols.DOOR_GROUPS}, "planted")
                 for path in list(DOOR_FORMS) + ["algo/a/Plain.cpp", "base/Door.cpp"] if path.endswith(".cpp")]
        code, out = check("doors", self.build, table)
        self.assertEqual(code, 0, out)
        self.assertIn("doors symbol check clean: 20 objects of 3 libraries", out)
        code, out = check("doors", self.build, table + [("algo/b/Clean.cpp", {"open"}, "stale")])
        self.assertEqual(code, 1, out)
        self.assertIn("algo/b/Clean.cpp: a row of the doors table, but the module uses none of open", out)
        code, out = check("doors", self.build, table + [("algo/gone/Old.cpp", {"run"}, "moved away")])
        self.assertIn("algo/gone/Old.cpp: a row of the doors table", out)

    def test_real_tables_name_no_group_that_does_not_exist(self):
        for rules, (groups, table, calls) in check_symbols.RULES.items():
            names = {g for g, _, _, _ in groups}
            for key, gs, why in table:
                with self.subTest(rules=rules, row=key):
                    self.assertLessEqual(gs, names)
                    self.assertTrue(why.strip())
            for shown, pattern, callers, why in calls:
                with self.subTest(rules=rules, call=shown):
                    re.compile(pattern)
                    self.assertTrue(why.strip())
                    self.assertTrue(all(c.endswith((".cpp", ".cc")) for c in callers), callers)


# Faults a natural change makes, planted under the real tables: each module,
# its text, and the lines the check must print for it (by their start).
IOHANDLE = ("#include <memory>\n"
            "class IOHandle { public: virtual ~IOHandle();"
            " virtual std::unique_ptr<IOHandle> wrapLike(std::unique_ptr<IOHandle>, const char*); };\n")
PLANTED = {
    # A row of algos that opened one special file each no longer exists.
    "algo/vqsr/VarCal.cpp": ("#include <fstream>\nvoid f(const char *p) { std::basic_ofstream<char> o(p); o << 1; }\n",
                             ["algo/vqsr/VarCal.cpp: references std::basic_ofstream<char"]),
    "algo/cnv/pon/PonFile.cpp": ('extern "C" long H5Fopen(const char *, unsigned, long);\n'
                                 "long f(const char *p) { return H5Fopen(p, 1u, 0); }\n",
                                 ["algo/cnv/pon/PonFile.cpp: references H5Fopen ("]),
    # A door function opening a caller's path, called where its row says none may.
    "readdata/cram/CramChecks.cpp": ("int gzipFile(const char *path, const char *out) { return path == out; }\n", []),
    "algo/metrics/GCBias.cpp": ("int gzipFile(const char *, const char *);\n"
                                "int f(const char *a, const char *b) { return gzipFile(a, b); }\n",
                                ["algo/metrics/GCBias.cpp: calls gzipFile, and its row of the doors call table "
                                 "does not list this module"]),
    # The project's own openers of a path.
    "algo/p/PathHandles.cpp": (IOHANDLE +
                               "class POSIXIOHandle : public IOHandle { public: POSIXIOHandle(const char *, const char *);"
                               " POSIXIOHandle(int, bool); };\n"
                               "class MemmapIOHandle : public IOHandle { public: MemmapIOHandle(const char *, const char *); };\n"
                               "std::unique_ptr<IOHandle> openLikeHandle(IOHandle *, const char *, const char *);\n"
                               "IOHandle *f(const char *p) { return new POSIXIOHandle(p, \"w\"); }\n"
                               "IOHandle *g(const char *p) { return new MemmapIOHandle(p, \"w\"); }\n"
                               "IOHandle *h(int fd) { return new POSIXIOHandle(fd, true); }\n"
                               "std::unique_ptr<IOHandle> k(IOHandle *l, const char *p) { return openLikeHandle(l, p, \"w\"); }\n",
                               ["algo/p/PathHandles.cpp: references POSIXIOHandle::POSIXIOHandle(char const*, char const*)",
                                "algo/p/PathHandles.cpp: references MemmapIOHandle::MemmapIOHandle(char const*, char const*)",
                                "algo/p/PathHandles.cpp: references openLikeHandle("]),
    # A virtual path opener would be called through the vtable, referencing
    # nothing: its definition is named, and its address in the vtable.
    "algo/p/VirtualOpen.cpp": ("#include <memory>\n"
                               "class IOHandle { public: virtual ~IOHandle();"
                               " virtual std::unique_ptr<IOHandle> open(const char *, const char *) = 0; };\n"
                               "class ShardIOHandle : public IOHandle { public:"
                               " std::unique_ptr<IOHandle> open(const char *, const char *) override; };\n"
                               "std::unique_ptr<IOHandle> ShardIOHandle::open(const char *, const char *) { return nullptr; }\n"
                               "IOHandle *make() { return new ShardIOHandle; }\n",
                               ["algo/p/VirtualOpen.cpp: defines ShardIOHandle::open(char const*, char const*) (opens",
                                "algo/p/VirtualOpen.cpp: stores the address of ShardIOHandle::open(char const*, char const*)"]),
    "algo/p/Stdin.cpp": ("#include <cstdio>\n"
                         "long f(char *b) { int x = 0; return long(fread(b, 1, 10, stdin)) + getchar() + scanf(\"%d\", &x); }\n",
                         # getchar() compiles to getc(stdin)
                         ["algo/p/Stdin.cpp: references stdin (reads standard input)",
                          "algo/p/Stdin.cpp: references __isoc"]),
    "algo/p/Nodes.cpp": ("#include <sys/stat.h>\n"
                         "int f(const char *p) { return mkfifo(p, 0600) + mknod(p, S_IFIFO | 0600, 0); }\n",
                         ["algo/p/Nodes.cpp: references mkfifo (makes a FIFO", "algo/p/Nodes.cpp: references "]),
    "algo/p/Shell.cpp": ("#include <wordexp.h>\nint f(const char *p) { wordexp_t w; return wordexp(p, &w, 0); }\n",
                         ["algo/p/Shell.cpp: references wordexp (runs a program or a shell)"]),
    "algo/p/Loads.cpp": ("#include <dlfcn.h>\nvoid *f(const char *p) { return dlsym(dlopen(p, RTLD_NOW), \"x\"); }\n",
                         ["algo/p/Loads.cpp: references dlopen (loads code", "algo/p/Loads.cpp: references dlsym (loads code"]),
    # A door module storing fopen's address, an algo calling through it.
    "base/OutputStaging.cpp": ("#include <cstdio>\n"
                               "extern FILE *(*const kOpenAny)(const char *, const char *);\n"
                               "FILE *(*const kOpenAny)(const char *, const char *) = &fopen;\n",
                               ["base/OutputStaging.cpp: stores the address of fopen (opens or creates a file) in data"]),
    "algo/p/ViaPointer.cpp": ("#include <cstdio>\nextern FILE *(*const kOpenAny)(const char *, const char *);\n"
                              "FILE *f(const char *p) { return kOpenAny(p, \"w\"); }\n", []),
    # A loader of its own, past the booster module's shape check.
    "algo/p/Loader.cpp": ("int LGBM_BoosterLoadModelFromString(const char *, int *, void **);\n"
                          "int f(const char *t, void **h) { int n = 0; return LGBM_BoosterLoadModelFromString(t, &n, h); }\n",
                          ["algo/p/Loader.cpp: references LGBM_BoosterLoadModelFromString(char const*, int*, void**) "
                           "(loads a booster without the shape"]),
}
THREAD_PLANTED = {
    "algo/p/Threads.cpp": ("#include <pthread.h>\n#include <thread>\n"
                           "void f() { std::thread t([] {}); t.join(); }\n"
                           "int g(pthread_t *t, void *(*run)(void *)) { return pthread_create(t, nullptr, run, nullptr); }\n",
                           ["algo/p/Threads.cpp: references std::thread::_M_start_thread(",
                            "algo/p/Threads.cpp: references pthread_create (starts a thread or a process)"]),
    "base/ThreadCoop.cpp": ("#include <functional>\n#include <thread>\n"
                            "std::thread startThread(const char*, std::function<void()> body) "
                            "{ return std::thread(std::move(body)); }\n",
                            []),
    "algo/p/Merger.cpp": ("#include <functional>\n#include <thread>\n"
                          "std::thread startThread(const char*, std::function<void()> body);\n"
                          "void f() { startThread(\"a merger\", [] {}).join(); }\n",
                          ["algo/p/Merger.cpp: calls startThread, and its row of the threads call table does not "
                           "list this module"]),
}


@unittest.skipIf(CXX is None or shutil.which("ninja") is None or shutil.which("nm") is None,
                 "needs g++, ninja and nm")
class PlantedFaultsTest(unittest.TestCase):
    """Each fault planted in a build under the real tables is named."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="check_symbols_")
        files = {path: text for path, (text, _) in list(PLANTED.items()) + list(THREAD_PLANTED.items())}
        cls.build = make_build(cls.top, files)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def judged(self, rules, planted):
        code, out = check(rules, self.build, None, None)
        self.assertEqual(code, 1, out)
        for path, (_, expect) in planted.items():
            for line in expect:
                with self.subTest(path=path, line=line):
                    self.assertTrue(any(l.startswith(line) for l in out.splitlines()), out)
        return out

    def test_doors(self):
        out = self.judged("doors", PLANTED)
        # The caller through the pointer references no group symbol itself.
        self.assertNotIn("algo/p/ViaPointer.cpp", out)
        # A row whose words say "no run calls it" is a fact: none other calls.
        self.assertNotIn("readdata/cram/CramChecks.cpp: calls", out)
        # The descriptor constructor opens nothing.
        self.assertNotIn("POSIXIOHandle(int, bool)", out)

    def test_threads(self):
        out = self.judged("threads", THREAD_PLANTED)
        self.assertNotIn("base/ThreadCoop.cpp: references", out)
        for c in sorted(check_symbols.RULES["threads"][2][0][2]):
            self.assertIn("%s: listed as a caller of startThread" % c, out)


@unittest.skipIf(CXX is None or shutil.which("ninja") is None or shutil.which("nm") is None,
                 "needs g++, ninja and nm")
class StaleBuildTest(unittest.TestCase):
    def test_a_source_changed_after_the_build_fails(self):
        with tempfile.TemporaryDirectory() as top:
            # A door the table lets open, so that the clean build judges a use.
            door = [("base/B.cpp", {"open"}, "the door")]
            build = make_build(top, {"algo/s/A.cpp": "#include <cstdio>\nint g(const char *s) { return puts(s); }\n",
                                     "base/B.cpp": '#include <cstdio>\nvoid *h(const char *p) { return fopen(p, "r"); }\n'})
            code, out = check("doors", build, door)
            self.assertEqual(code, 0, out)
            # The fault appended after the build: its object still holds none.
            path = os.path.join(top, "src", "variant", "src", "algo", "s", "A.cpp")
            with open(path, "a") as f:
                f.write('#include <cstdio>\nvoid *h(const char *p) { return fopen(p, "w"); }\n')
            later = os.stat(path).st_mtime + 5
            os.utime(path, (later, later))
            code, out = check("doors", build, door)
            self.assertEqual(code, 1, out)
            self.assertIn("variant/src/algo/s/CMakeFiles/qv_algo_s.dir/A.cpp.o: older than a file it is compiled "
                          "from: the build is out of date", out)
            self.assertNotIn("base/B.cpp", out)

    def test_missing_tools_are_named(self):
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": CLEAN})
            saved = os.environ.get("PATH", "")
            os.environ["PATH"] = os.path.join(top, "nowhere")
            try:
                code, out = check("doors", build, [])
            finally:
                os.environ["PATH"] = saved
            self.assertEqual(code, 1, out)
            self.assertIn("nm not found (binutils)", out)


@unittest.skipIf(CXX is None or shutil.which("ninja") is None or shutil.which("nm") is None,
                 "needs g++, ninja and nm")
class ReadsEnoughTest(unittest.TestCase):
    def test_too_little_read_fails(self):
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": CLEAN}, run=False)
            code, out = check("doors", build, [])
            self.assertEqual(code, 1, out)
            self.assertIn("variant/src/base/CMakeFiles/qv_base.dir/A.cpp.o: listed by the build but not built", out)
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": CLEAN}, link=False)
            code, out = check("doors", build, [])
            self.assertEqual(code, 1, out)
            self.assertIn("read no objects", out)
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": CLEAN})
            os.makedirs(os.path.join(top, "src", "variant", "src", "algo", "c"))
            with open(os.path.join(top, "src", "variant", "src", "algo", "c", "Left.cc"), "w") as f:
                f.write(CLEAN)
            code, out = check("doors", build, [])
            self.assertEqual(code, 1, out)
            self.assertIn("algo/c/Left.cc: a source of the tree compiled into no library the check reads", out)
        with tempfile.TemporaryDirectory() as empty:
            code, out = check("doors", empty, [])
            self.assertEqual(code, 1, out)
            self.assertIn("no Ninja build folder", out)

    def test_objects_without_symbols_fail(self):
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, {"base/A.cpp": CLEAN, "base/B.cpp": "int h() { return 1; }\n"})
            code, out = check("doors", build, [])
        self.assertEqual(code, 1, out)
        self.assertIn("2 of 2 objects list no undefined symbol", out)

    def test_threads_are_sized_only_by_the_driver(self):
        files = {
            "algo/t/Hw.cpp": "#include <thread>\nunsigned f() { return std::thread::hardware_concurrency(); }\n",
            "algo/t/Sysconf.cpp": "#include <unistd.h>\nlong f() { return sysconf(_SC_NPROCESSORS_ONLN); }\n",
            "algo/t/Nprocs.cpp": "#include <sys/sysinfo.h>\nint f() { return get_nprocs() + get_nprocs_conf(); }\n",
            "algo/t/Affinity.cpp": ("#include <sched.h>\n"
                                    "int f() { cpu_set_t s; return sched_getaffinity(0, sizeof s, &s); }\n"),
            "algo/t/Omp.cpp": ('extern "C" int omp_get_num_procs();\nextern "C" void omp_set_num_threads(int);\n'
                               "int f() { omp_set_num_threads(2); return omp_get_num_procs(); }\n"),
            "algo/t/Pool.cpp": "unsigned usableProcessorCount();\nunsigned f() { return usableProcessorCount(); }\n",
            "driver/Options.cpp": "unsigned usableProcessorCount();\nunsigned f() { return usableProcessorCount(); }\n",
            "base/Cpus.cpp": ("#include <thread>\n"
                              "unsigned usableProcessorCount() { return std::thread::hardware_concurrency(); }\n"),
        }
        expect = {"algo/t/Hw.cpp": ["std::thread::hardware_concurrency()"], "algo/t/Sysconf.cpp": ["sysconf"],
                  "algo/t/Nprocs.cpp": ["get_nprocs", "get_nprocs_conf"], "algo/t/Affinity.cpp": ["sched_getaffinity"],
                  "algo/t/Omp.cpp": ["omp_get_num_procs", "omp_set_num_threads"],
                  "algo/t/Pool.cpp": ["usableProcessorCount()"]}
        table = [("base/Cpus.cpp", {"cpus", "count"}, "the one question"), ("driver/", {"count"}, "sizes the pools")]
        with tempfile.TemporaryDirectory() as top:
            build = make_build(top, files)
            code, out = check("threads", build, table)
        self.assertEqual(code, 1, out)
        for path, symbols in expect.items():
            for symbol in symbols:
                with self.subTest(path=path, symbol=symbol):
                    self.assertIn("%s: references %s (" % (path, symbol), out)
        self.assertNotIn("driver/Options.cpp", out)
        self.assertNotIn("base/Cpus.cpp", out)
        self.assertIn("threads symbol check failed: 8 faults", out)


if __name__ == "__main__":
    unittest.main()
