#!/usr/bin/env python3
"""Checks the project's objects by the symbols they reference.

Reads build.ninja of BUILD_DIR for every static library and the driver
executable built from variant/src, lists the symbols of each of their
objects (nm -C) and judges each object by the module it is compiled from (its
source, relative to variant/src). A symbol in one of the rule set's groups
may be referenced, defined or have its address stored in data only by a
module whose row in the rule set's table names that group; every other use
fails, with the module, the symbol and the group. However a call is spelt (a
macro, a type alias, a mode in a variable, a wrapper, an included .inl file,
a header template), it reaches these symbols. A group symbol's address stored
in data (a relocation of a data section, readelf -r) fails in every module:
through the pointer any module could call it.

A door function (one that opens a path its caller names, or starts a thread
of its own) is listed in the rule set's call table with the modules that may
call it: a reference from any other module fails, and so does a row whose
function is defined nowhere or whose caller no longer calls it. An empty list
is the fact "no run calls it".

Rule sets:
  doors    opening, creating, replacing, renaming, linking, unlinking,
           truncating or mapping a file, making a folder, a FIFO, a device
           node or a temporary file, running a program or a shell expansion,
           loading code at run time, a raw system call, reading standard
           input, the project's raw openers and line readers, and loading a
           booster without its shape: only the door modules.
  threads  starting a thread or a process: only the pool, the signal watcher
           and the keeper; the CPU count (and OpenMP's thread sizing): only
           the one module that asks the system, and the driver, which sizes
           the run's pools.

Fails when it reads no objects, when an object the build lists is missing or
unreadable, when the build is out of date with its sources (ninja -n would
rebuild an object), when nm, readelf or ninja is missing, when most objects
hold no symbol table, when a source below variant/src is compiled into none
of them, and when a table row names a module that no longer uses its groups
(a row must stay true).
usage: check_symbols.py (doors|threads) BUILD_DIR [--list]
"""
import functools
import os
import re
import struct
import subprocess
import sys

import elf_sections

# (group, what it does, exact C symbols, patterns of demangled C++ names)
DOOR_GROUPS = [
    ("open", "opens or creates a file",
     {"fopen", "fopen64", "freopen", "freopen64", "fdopen", "open", "open64", "__open_2", "__open64_2",
      "openat", "openat64", "__openat_2", "__openat64_2", "creat", "creat64", "gzopen", "gzopen64", "gzdopen",
      "gzopen_w", "H5Fcreate", "H5Fopen", "H5Fcreate_async", "H5Fopen_async", "mdb_env_open"},
     [r"^(?:(?:vtable|VTT|typeinfo) for )?std::basic_(?:i|o|)fstream<>(?:::|$)",
      r"^construction vtable for .*-in-std::basic_(?:i|o|)fstream<>$",
      r"^std::basic_filebuf<>::open\(", r"^std::__basic_file<>::(?:sys_)?open\(",
      r"^H5::H5File::(?:H5File|openFile)\("]),
    ("replace", "renames, links, unlinks, removes, copies or truncates a file",
     {"rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat",
      "remove", "truncate", "truncate64", "ftruncate", "ftruncate64", "rmdir"},
     [r"^std::filesystem::(?:__cxx11::)?(?:copy|copy_file|copy_symlink|rename|remove|remove_all|"
      r"create_hard_link|create_symlink|create_directory_symlink|resize_file)\("]),
    ("folder", "makes a folder or a temporary file",
     {"mkdir", "mkdirat", "mkstemp", "mkstemp64", "mkstemps", "mkstemps64", "mkostemp", "mkostemp64",
      "mkostemps", "mkostemps64", "mkdtemp", "tmpfile", "tmpfile64", "tmpnam", "tmpnam_r", "tempnam"},
     [r"^std::filesystem::(?:__cxx11::)?(?:create_directory|create_directories)\("]),
    ("node", "makes a FIFO or a device node",
     {"mkfifo", "mkfifoat", "mknod", "mknodat", "__xmknod", "__xmknodat"}, []),
    ("map", "maps a file", {"mmap", "mmap64"}, []),
    ("run", "runs a program or a shell",
     {"popen", "system", "execl", "execle", "execlp", "execv", "execve", "execvp", "execvpe", "fexecve",
      "posix_spawn", "posix_spawnp", "fork", "vfork", "clone", "clone3", "wordexp"},
     []),
    ("load", "loads code at run time", {"dlopen", "dlmopen", "dlsym", "dlvsym"}, []),
    ("syscall", "makes a raw system call, which may open or run anything", {"syscall"}, []),
    ("stdin", "reads standard input",
     {"stdin", "_IO_2_1_stdin_", "getchar", "getchar_unlocked", "gets", "scanf", "vscanf", "__isoc99_scanf",
      "__isoc99_vscanf", "__isoc23_scanf", "__isoc23_vscanf", "getwchar", "wscanf", "__isoc99_wscanf"},
     [r"^std::w?cin$"]),
    ("lines", "reads lines past the text door",
     {"fgets", "fgets_unlocked", "__fgets_chk", "__fgets_unlocked_chk", "getline", "getdelim", "__getdelim",
      "gzgets"},
     [r"^IOHandle::getline\("]),
    # The project's own openers of a path: the factory, the handles' path
    # constructors and the free opener of a handle's kind (a virtual opener
    # would reference no symbol, so none is defined).
    ("raw", "opens a file past the text door", set(),
     [r"^openIOHandle(?:Gz)?\(", r"^openLikeHandle\(",
      r"^(POSIXIOHandle|MemmapIOHandle)::\1\(char const\*, char const\*\)$",
      r"^\w*IOHandle::open\(char const\*, char const\*\)$"]),
    ("booster", "loads a booster without the shape its trainer writes", {"LGBM_BoosterLoadModelFromString"},
     [r"^LGBM_BoosterLoadModelFromString\("]),
]

# The modules that may use a group, with why: each is a door, a module whose
# job is to open, write, replace or run. A row's key is a source below
# variant/src, or a folder ending in "/" for every source in it. Anything
# else that needs a file (a device, a debug dump, a capture file, a shard
# part) asks a door function for it.
DOOR_TABLE = [
    ("base/OutputStaging.cpp", {"open", "replace", "folder", "lines"},
     "the output door: stages outputs, makes scratch names, commits by rename; reads the kernel's mount table"),
    ("base/proc/ProcFiles.cpp", {"open"},
     "the kernel's files of this process (/proc/self/...), read whole"),
    ("base/proc/ChildProcess.cpp", {"run", "open"},
     "the one place a program is run (aligner and map commands); opens /dev/null as the child's closed streams"),
    ("base/net/S3Credentials.cpp", {"open", "lines"},
     "the S3 credentials reader: this layer sits below the text opener"),
    ("base/net/OSSCredentials.cpp", {"open"},
     "the OSS credentials reader: this layer sits below the text opener"),
    ("driver/ScratchFolder.cpp", {"folder", "replace"},
     "the run's scratch folder: made at the start, removed when the run ends"),
    ("readdata/io/IOHandle.cpp", {"open", "raw", "lines"},
     "the file handles: a write opens through openRunFile, a read opens the name given; the raw line reader"),
    ("readdata/io/MemoryIOHandle.cpp", {"open", "raw", "map", "replace"},
     "the mmap:// handle: maps the name given, writes through openRunFile and sizes that file"),
    ("readdata/io/IOHandleFactory.cpp", {"open", "raw"},
     "the open-by-path factory: handles by scheme, the text opener, the binary input opener (read only)"),
    ("readdata/io/TextLines.cpp", {"lines"},
     "the one text-line reader, over openTextInput"),
    ("readdata/io/ArArchive.cpp", {"open"},
     "reads an ar archive's binary members, sizes checked"),
    ("readdata/io/ModelFile.cpp", {"open"},
     "a sealed binary model, size bounded by the caller"),
    ("readdata/io/RecordRuns.cpp", {"raw"},
     "record runs: the run's sorted runs written to its scratch files and read back"),
    ("readdata/bam/BamHandle.cpp", {"raw"},
     "BAM: binary BGZF"),
    ("readdata/bam/BamIndex.cpp", {"raw"},
     "BAI: binary index"),
    ("readdata/bam/BamWriter.cpp", {"open"},
     "the BAM writer: copies the run's own BGZF header and shard parts as bytes"),
    ("readdata/bam/ChunkMerge.cpp", {"replace"},
     "merge_chunkfiles, a door function of the call table: removes its merged chunk parts, and a half-written "
     "output when the merge fails"),
    ("readdata/cram/CramStream.cpp", {"raw"},
     "CRAM: binary containers"),
    ("readdata/cram/CramIndex.cpp", {"open", "raw"},
     "CRAI: gzip over a descriptor openRunFile gave, or the index read"),
    ("readdata/cram/CramCrai.cpp", {"open", "raw", "replace"},
     "CRAI: written to a descriptor openRunFile gave, its scratch file renamed onto the index name"),
    ("readdata/cram/CramChecks.cpp", {"open", "replace"},
     "gzipFile, a door function of the call table: compresses a path its caller names"),
    ("readdata/index/LinearIndex.cpp", {"raw"},
     ".idx: binary index"),
    ("readdata/index/Tabix.cpp", {"raw", "replace"},
     "TBI/CSI: binary; a save writes through openRunFile and drops the other kind beside it"),
    ("readdata/index/GenomeIndex.cpp", {"replace"},
     "removeIndexFiles, a door function of the call table: drops stale indexes beside a name its caller made"),
    ("readdata/genome/FAHandle.cpp", {"raw", "lines"},
     "FASTA and .fai read as their formats (through openTextInput for .fai); .fai written through openRunFile"),
    ("readdata/genome/IntervalList.cpp", {"lines"},
     "interval lists opened through openTextInput, lines bounded by kTextLineLimit"),
    ("readdata/vcf/VCFHeader.cpp", {"lines"},
     "the VCF header reader: lines bounded by kTextLineLimit"),
    ("readdata/vcf/VCFCache.cpp", {"raw", "lines"},
     "the VCF reader: BGZF or plain, records bounded by maxRecordSize"),
    ("readdata/vcf/VcfRecordStream.cpp", {"raw"},
     "the VCF record stream: BGZF or plain"),
    ("readdata/vcf/VcfMerge.cpp", {"raw"},
     "VCF parts and inputs (the run's, or the files a merge names) opened as their format"),
    ("readdata/vcf/VcfPartOrder.cpp", {"raw", "lines"},
     "VCF parts read as their format, lines bounded"),
    ("readdata/vcf/VCFIndexing.cpp", {"raw"},
     "BGZF-compresses a VCF into a name written through openRunFile"),
    ("readdata/vcf/VCFWriter.cpp", {"raw"},
     "the VCF writer: writes through openRunFile (staged or scratch names)"),
    ("readdata/vcf/GVCFWriter.cpp", {"lines", "raw"},
     "the gVCF writer: copies the lines of the gVCF blocks the run wrote to its scratch file"),
    ("readdata/vcf/VcfSorter.cpp", {"open", "lines", "replace"},
     "the VCF sorter: sorts the run's own parts and scratch chunks, removing them and stale indexes"),
    ("readdata/filters/StringSet.cpp", {"lines", "open"},
     "name lists through openTextInput; LMDB opened read-only, or built at Dedup's staged name"),
    ("readdata/filters/AssignGeneReadTransform.cpp", {"lines"},
     "the GTF reader: through openTextInput, lines bounded by kTextLineLimit"),
    ("algo/cnv/pon/Hdf5File.cpp", {"open"},
     "the HDF5 door, its openers in the call table: a panel read only, or built in memory (no backing file)"),
    ("algo/gbdt/GbdtBooster.cpp", {"load", "booster"},
     "the booster library's loader, and the one booster loader, which checks the model's shape"),
]

# Door functions that open a path their caller names: (name, pattern of the
# demangled name, the modules that may call it, why). Calls from unit tests
# and tools are not judged: an empty list says no run calls it.
DOOR_CALLS = [
    ("gzipFile", r"^gzipFile\(", set(),
     "compresses a path its caller names, in place by rename; no run calls it (unit tests)"),
    ("MinimerIndex::save/load", r"^(?:\w+::)*MinimerIndex::(?:save|load)\(", set(),
     "a binary index at a path its caller names; no run calls them (unit tests and tools)"),
    ("hdf5OpenForReading", r"^hdf5OpenForReading\(", {"algo/cnv/pon/PonFile.cpp"}, "a panel of normals, read only"),
    ("hdf5CreateInMemory", r"^hdf5CreateInMemory\(", {"algo/cnv/pon/PonFile.cpp"},
     "a panel built in memory, its image written through openRunFile at a staged name"),
    ("gbdt::loadTrainedBooster", r"^gbdt::loadTrainedBooster\(", {"algo/vmodel/GbdtTraining.cpp"},
     "a booster this run's trainer trained, from the text its save gave: no file's shape to hold it to"),
    ("merge_chunkfiles", r"^merge_chunkfiles\(", set(),
     "merges chunk files into a path its caller names and removes them; no run calls it (unit tests)"),
    ("readChunkIndex", r"^readChunkIndex\(", set(), "reads a chunk index a caller names; no run calls it (unit tests)"),
    ("removeIndexFiles", r"^removeIndexFiles\(", {"readdata/vcf/VCFIndexing.cpp", "readdata/vcf/VCFWriter.cpp",
                                                   "readdata/vcf/VcfSorter.cpp", "algo/onco/novo/ParduneRun.cpp"},
     "drops the indexes beside a name the caller made (a staged output, a scratch part)"),
]

THREAD_GROUPS = [
    ("start", "starts a thread or a process",
     {"pthread_create", "fork", "vfork", "clone", "clone3", "posix_spawn", "posix_spawnp"},
     [r"^std::thread::_M_start_thread\("]),
    ("cpus", "asks the system how many CPUs there are",
     {"sysconf", "get_nprocs", "get_nprocs_conf", "sched_getaffinity", "pthread_getaffinity_np",
      "omp_get_num_procs", "omp_set_num_threads"},
     [r"^std::thread::hardware_concurrency\(\)$"]),
    ("count", "sizes work by the CPU count rather than the run's -t", set(), [r"^usableProcessorCount\(\)$"]),
]

THREAD_TABLE = [
    ("base/ThreadCoop.cpp", {"start"}, "startThread, the one start of a thread: the pool's and every other"),
    ("base/proc/ChildProcess.cpp", {"start"}, "the keeper: the one process a command runs under"),
    ("base/proc/CrashHandler.cpp", {"cpus", "count"},
     "usableProcessorCount, the one question to the system (and sysconf for the page size)"),
    ("driver/", {"count"}, "the driver turns -t (or the usable CPUs) into AlgoContext::threads"),
]

# A thread outside the pool, each start listed with who makes it and why.
THREAD_CALLS = [
    ("startThread", r"^startThread\(", {"driver/Driver.cpp", "base/proc/SignalWatcher.cpp",
                          "algo/vcall/kestrane/KestraneModelApply.cpp",
                          "readdata/cram/CramChecks.cpp", "readdata/cram/CramRef.cpp", "readdata/vcf/VcfMerge.cpp",
                          "algo/vcall/altmap/HapCutAltMapRuns.cpp"},
     "the run's merger (and the thread-count test's hook); the signal watcher's one thread; "
     "Kestrane's model server and its forwarder; the CRAM reference checksums; the CRAM reference "
     "loaders (within -t); the read-ahead of record runs (readdata/io/RecordRuns.h) in the VCF merge and "
     "HapCutAltMap's merge"),
]

RULES = {"doors": (DOOR_GROUPS, DOOR_TABLE, DOOR_CALLS), "threads": (THREAD_GROUPS, THREAD_TABLE, THREAD_CALLS)}


@functools.lru_cache(maxsize=None)
def strip_templates(name):
    """name with every template argument list emptied: std::basic_ofstream<>."""
    if "<" not in name:
        return name
    out, depth = [], 0
    i = 0
    while i < len(name):
        c = name[i]
        # operator<, operator<< and friends are no template brackets
        if name.startswith("operator", i):
            m = re.match(r"operator\s*(?:<<=|>>=|<<|>>|<=>|<=|>=|<|>|->\*|->|\(\)|\[\])?", name[i:])
            if depth == 0:
                out.append(m.group(0))
            i += len(m.group(0))
            continue
        if c == "<":
            if depth == 0:
                out.append("<")
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
            if depth == 0:
                out.append(">")
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


def compile_groups(groups):
    return [(g, what, names, [re.compile(p) for p in pats]) for g, what, names, pats in groups]


def classify(symbol, groups):
    """The group of symbol (demangled), or None."""
    bare = symbol.split("@")[0]
    plain = strip_templates(bare)
    for g, _, names, pats in groups:
        if bare in names or any(p.search(plain) for p in pats):
            return g
    return None


def read_ninja(build):
    """(objects: object path -> source path, libraries: target -> objects)
    of the targets built from variant/src."""
    path = os.path.join(build, "build.ninja")
    with open(path) as f:
        text = f.read().replace("$\n", "")
    sources, targets = {}, {}
    for line in text.splitlines():
        m = re.match(r"build (\S+): (\w+?)__(\w+) (.*)$", line)
        if not m:
            continue
        out, rule, target, ins = m.groups()
        explicit = ins.split(" | ")[0].split(" || ")[0].split()
        if rule in ("CXX_COMPILER", "C_COMPILER"):
            if explicit:
                sources[out.replace("$:", ":")] = explicit[0]
        elif rule.endswith("_STATIC_LIBRARY_LINKER") or rule.endswith("_EXECUTABLE_LINKER"):
            if out.startswith("variant/src/") and (rule.endswith("_STATIC_LIBRARY_LINKER") or
                                                   os.path.basename(out) == "driver"):
                targets[re.sub(r"_[A-Za-z]+$", "", target)] = [o for o in explicit if o.endswith(".o")]
    return sources, targets


def source_root(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return os.path.join(line.split("=", 1)[1].strip(), "variant", "src")
    raise SystemExit("%s: no CMAKE_HOME_DIRECTORY in CMakeCache.txt" % build)


def tree_sources(root):
    found = set()
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.endswith((".cpp", ".cc", ".c", ".cxx")):
                found.add(os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/"))
    return found


def tool(name):
    """The path of a program the check runs, or None."""
    for d in os.environ.get("PATH", os.defpath).split(os.pathsep):
        p = os.path.join(d or ".", name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def object_symbols(paths):
    """object path -> (undefined symbols, defined symbols), demangled; raises
    on a missing or unreadable object."""
    result = {p: ([], []) for p in paths}
    for i in range(0, len(paths), 400):
        batch = paths[i:i + 400]
        p = subprocess.run(["nm", "-C", "-A"] + batch, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("nm failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
        for line in p.stdout.splitlines():
            obj, sep, rest = line.partition(": ")
            if not sep:
                obj, sep, rest = line.partition(":")
            fields = rest.split(None, 2)
            if len(fields) >= 2 and fields[0] in ("U", "w", "v"):
                result.setdefault(obj, ([], []))[0].append(rest.strip()[2:].strip())
            elif len(fields) == 3 and fields[1] in ("T", "W", "V", "D", "B", "R", "u", "i"):
                result.setdefault(obj, ([], []))[1].append(fields[2].strip())
    return result


# Sections whose relocations are code, unwind or debug data: a symbol there
# is called or described, not stored where other code could take it.
_CODE_SECTIONS = re.compile(r"^\.(?:text|eh_frame|debug|note|gcc_except_table|gnu\.|comment)")
_SHF_EXECINSTR = 0x4
_SHT_RELA, _SHT_REL, _SHT_SYMTAB = 4, 9, 2


def elf_data_relocations(path):
    """[(section, raw symbol name)] of every relocation of a data section of
    the ELF object at path; raises ValueError for a file that is no ELF
    object."""
    elf = elf_sections.ElfFile(path)
    data, order, wide, sections, name = elf.data, elf.order, elf.wide, elf.sections, elf.names
    out = []
    symbols = {}
    for k, sec in enumerate(sections):
        if sec[1] not in (_SHT_RELA, _SHT_REL) or sec[7] >= len(sections):
            continue
        target = sections[sec[7]]
        if target[2] & _SHF_EXECINSTR or _CODE_SECTIONS.match(name[sec[7]]):
            continue
        link = sec[6]
        if link not in symbols:
            symtab = sections[link]
            strings = sections[symtab[6]][4]
            step = 24 if wide else 16
            table = []
            for at in range(symtab[4], symtab[4] + symtab[5], step):
                off, = struct.unpack_from(order + "I", data, at)
                table.append(elf.cstr(strings + off) if off else "")
            symbols[link] = table
        table = symbols[link]
        step = sec[9] or ((24 if sec[1] == _SHT_RELA else 16) if wide else (12 if sec[1] == _SHT_RELA else 8))
        for at in range(sec[4], sec[4] + sec[5], step):
            if wide:
                info, = struct.unpack_from(order + "Q", data, at + 8)
                index = info >> 32
            else:
                info, = struct.unpack_from(order + "I", data, at + 4)
                index = info >> 8
            if 0 < index < len(table) and table[index]:
                out.append((name[sec[7]], table[index]))
    return out


def data_relocations(paths):
    """object path -> [(section, demangled symbol)] of every relocation in a
    data section (a symbol's address stored in data)."""
    raw = {}
    for p in paths:
        try:
            raw[p] = elf_data_relocations(p)
        except (OSError, ValueError, struct.error, IndexError) as e:
            raise SystemExit("cannot read the relocations of %s: %s" % (p, e))
    mangled = sorted({s for rel in raw.values() for _, s in rel if s.startswith("_Z")})
    plain = {}
    if mangled:
        p = subprocess.run(["c++filt"], input="\n".join(mangled) + "\n", capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("c++filt failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
        plain = dict(zip(mangled, p.stdout.splitlines()))
    return {p: [(sec, plain.get(s, s)) for sec, s in rel] for p, rel in raw.items()}


def stale_faults(build, objects):
    """The faults of objects older than a file they were compiled from (a
    check of them would judge code that is no more), or why that cannot be
    told: every check that reads the build's objects fails on them."""
    stale, why = stale_objects(build, objects)
    faults = [why] if why else []
    return faults + ["%s: older than a file it is compiled from: the build is out of date with its sources "
                     "(build it first)" % s for s in stale or []]


def stale_objects(build, objects):
    """(objects older than a file they were compiled from, by the
    dependencies the build recorded (ninja -t deps), or None and why that
    cannot be told)."""
    ninja = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_MAKE_PROGRAM:"):
                    ninja = line.split("=", 1)[1].strip()
    except OSError:
        pass
    if not ninja or not os.path.isfile(ninja):
        ninja = tool("ninja")
    if not ninja:
        return None, "ninja not found: cannot tell whether the objects are up to date with their sources"
    targets = [os.path.relpath(o, build) for o in objects]
    stale, seen = [], {}

    def mtime(path):
        if path not in seen:
            try:
                seen[path] = os.stat(path if os.path.isabs(path) else os.path.join(build, path)).st_mtime_ns
            except OSError:
                seen[path] = None
        return seen[path]
    for i in range(0, len(targets), 400):
        p = subprocess.run([ninja, "-C", build, "-t", "deps"] + targets[i:i + 400], capture_output=True, text=True)
        if p.returncode != 0:
            return None, "ninja -t deps failed (%d): %s" % (p.returncode, (p.stdout + p.stderr).strip()[:2000])
        target, newest, built = None, None, None

        def settle():
            if target is not None and (built is None or newest is None or newest > built):
                stale.append(target)
        for line in p.stdout.splitlines():
            if not line.strip():
                continue
            if not line.startswith(" "):
                settle()
                target = line.split(":", 1)[0]
                built = mtime(target)
                # An object without recorded dependencies cannot be judged fresh.
                newest = None if "deps not found" in line else 0
                continue
            if newest is None:
                continue
            t = mtime(line.strip())
            # A file it was made from that is gone: the build would fail or redo it.
            newest = max(newest, t) if t is not None else float("inf")
        settle()
    return stale, None


_COMPILER_TABLE = re.compile(r"^(?:vtable|VTT|typeinfo|typeinfo name|construction vtable) for ")


def row_for(module, table):
    for key, groups, why in table:
        if key == module or (key.endswith("/") and module.startswith(key)):
            return key, groups, why
    return None


def judge(modules, rules, defined=None, relocations=None):
    """modules: module -> referenced symbols; defined: module -> defined
    symbols; relocations: module -> [(section, symbol)] of data. Prints the
    findings; returns (faults, uses judged)."""
    groups, table, calls = RULES[rules]
    defined = defined or {}
    relocations = relocations or {}
    compiled = compile_groups(groups)
    what = {g: w for g, w, _, _ in groups}
    seen = {}

    def group_of(sym):
        if sym not in seen:
            seen[sym] = classify(sym, compiled)
        return seen[sym]
    faults, used_rows, hits = [], {}, 0
    for module in sorted(set(modules) | set(defined)):
        row = row_for(module, table)
        uses = [(s, "references") for s in sorted(set(modules.get(module, [])))]
        uses += [(s, "defines") for s in sorted(set(defined.get(module, [])))]
        for sym, how in uses:
            g = group_of(sym)
            if g is None:
                continue
            hits += 1
            if row and g in row[1]:
                used_rows.setdefault(row[0], set()).add(g)
                continue
            faults.append("%s: %s %s (%s), and no row of the %s table lets it" % (module, how, sym, what[g], rules))
        for section, sym in sorted(set(relocations.get(module, []))):
            g = group_of(sym)
            if g is None:
                continue
            hits += 1
            # The compiler's own tables (a stream's vtable in a class's) are
            # uses like a reference; a function's address is not.
            if _COMPILER_TABLE.match(sym) and row and g in row[1]:
                continue
            faults.append("%s: stores the address of %s (%s) in data (%s), where any module may call it"
                          % (module, sym, what[g], section))
    for key, gs, _ in table:
        if key not in used_rows:
            faults.append("%s: a row of the %s table, but the module uses none of %s: remove the row"
                          % (key, rules, ", ".join(sorted(gs))))
    for shown, pattern, callers, _ in calls:
        rx = re.compile(pattern)
        found = False
        calling = set()
        for module in sorted(set(modules) | set(defined)):
            if any(rx.search(strip_templates(s.split("@")[0])) for s in defined.get(module, [])):
                found = True
            if not any(rx.search(strip_templates(s.split("@")[0])) for s in modules.get(module, [])):
                continue
            hits += 1
            calling.add(module)
            if module not in callers:
                faults.append("%s: calls %s, and its row of the %s call table does not list this module"
                              % (module, shown, rules))
        if not found:
            faults.append("%s: a row of the %s call table, but no module defines it: remove the row" % (shown, rules))
        for c in sorted(callers - calling):
            faults.append("%s: listed as a caller of %s in the %s call table, but it calls it no more: remove it"
                          % (c, shown, rules))
    for f in faults:
        print(f)
    return faults, hits


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 2 or args[0] not in RULES:
        print(__doc__)
        return 2
    rules, build = args
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        print("read no objects: %s is no Ninja build folder (no build.ninja)" % build)
        return 1
    for name in ("nm", "c++filt"):
        if not tool(name):
            print("%s not found (binutils): the objects' symbols cannot be read, nothing judged" % name)
            return 1
    sources, targets = read_ninja(build)
    root = source_root(build)
    faults = []
    objects = {}
    for target, objs in sorted(targets.items()):
        if not objs:
            faults.append("%s: a library of the build with no objects" % target)
        for o in objs:
            src = sources.get(o)
            if src is None:
                faults.append("%s: object of %s with no compile line in build.ninja" % (o, target))
                continue
            rel = os.path.relpath(src if os.path.isabs(src) else os.path.join(build, src), root).replace(os.sep, "/")
            objects[os.path.join(build, o)] = rel
    if not objects:
        print("read no objects: %s lists no library built from %s" % (os.path.join(build, "build.ninja"), root))
        return 1
    missing = [o for o in objects if not os.path.isfile(o)]
    for o in missing:
        faults.append("%s: listed by the build but not built" % o)
    present = sorted(o for o in objects if o not in missing)
    unbuilt = sorted(tree_sources(root) - set(objects.values()))
    for s in unbuilt:
        faults.append("%s: a source of the tree compiled into no library the check reads" % s)
    # Objects older than their sources would judge code that is no more.
    if present:
        faults += stale_faults(build, present)
    symbols = object_symbols(present) if present else {}
    relocs = data_relocations(present) if present else {}
    # Objects without a symbol table (link-time optimisation's bitcode) would
    # pass having shown nothing: nearly every object calls something.
    bare = [o for o in present if not symbols.get(o, ([], []))[0]]
    if present and len(bare) * 2 > len(present):
        faults.append("%d of %d objects list no undefined symbol: no symbol table to judge (bitcode objects?)"
                      % (len(bare), len(present)))
    modules, defined, data = {}, {}, {}
    for o in present:
        und, defs = symbols.get(o, ([], []))
        modules.setdefault(objects[o], []).extend(und)
        defined.setdefault(objects[o], []).extend(defs)
        data.setdefault(objects[o], []).extend(relocs.get(o, []))
    for f in faults:
        print(f)
    judged, hits = judge(modules, rules, defined, data)
    faults += judged
    if present and hits == 0:
        # A rule set whose symbols nothing references judged nothing: its
        # patterns no longer match what the build emits.
        faults.append("no object references any symbol of the %s groups: nothing judged" % rules)
        print(faults[-1])
    if "--list" in argv:
        compiled = compile_groups(RULES[rules][0])
        for module in sorted(modules):
            for sym in sorted(set(modules[module])):
                g = classify(sym, compiled)
                if g:
                    print("%s\t%s\t%s" % (module, g, sym))
    if faults:
        print("%s symbol check failed: %d faults in %d objects of %d libraries"
              % (rules, len(faults), len(present), len(targets)))
        return 1
    print("%s symbol check clean: %d objects of %d libraries, %d uses, each in a module its table lets"
          % (rules, len(present), len(targets), hits))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
