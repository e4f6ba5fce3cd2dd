#!/usr/bin/env python3
"""Checks the project's objects by the symbols they reference.

Reads build.ninja of BUILD_DIR for every static library and the driver
executable built from variant/src, lists the undefined symbols of each of
their objects (nm -u -C) and judges each object by the module it is compiled
from (its source, relative to variant/src). A symbol in one of the rule set's
groups may be referenced only by a module whose row in the rule set's table
names that group; every other reference fails, with the module, the symbol
and the group. However a call is spelt (a macro, a type alias, a mode in a
variable, a wrapper, an included .inl file), it reaches these symbols.

Rule sets:
  doors    opening, creating, replacing, renaming, linking, unlinking,
           truncating or mapping a file, making a folder or a temporary file,
           running a program, a raw system call, reading standard input, and
           the project's raw openers and line readers: only the door modules.
  threads  the CPU count (and OpenMP's thread sizing): only the one module
           that asks the system, and the driver, which sizes the run's pools.

Fails when it reads no objects, when an object the build lists is missing or
unreadable, when most objects hold no symbol table, when a source below
variant/src is compiled into none of them, and when a table row names a
module that no longer references its groups (a row must stay true).
usage: check_symbols.py (doors|threads) BUILD_DIR [--list]
"""
import os
import re
import subprocess
import sys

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
    ("map", "maps a file", {"mmap", "mmap64"}, []),
    ("run", "runs a program",
     {"popen", "system", "execl", "execle", "execlp", "execv", "execve", "execvp", "execvpe", "fexecve",
      "posix_spawn", "posix_spawnp", "fork", "vfork", "clone", "clone3"},
     []),
    ("syscall", "makes a raw system call, which may open or run anything", {"syscall"}, []),
    ("stdin", "reads standard input", set(), [r"^std::w?cin$"]),
    ("lines", "reads lines past the text door",
     {"fgets", "fgets_unlocked", "__fgets_chk", "__fgets_unlocked_chk", "getline", "getdelim", "__getdelim",
      "gzgets"},
     [r"^IOHandle::getline\("]),
    ("raw", "opens a file past the text door", set(), [r"^openIOHandle(?:Gz)?\("]),
]

# The modules that may reference a group, with why. A row's key is a source
# below variant/src, or a folder ending in "/" for every source in it.
DOOR_TABLE = [
    ("base/OutputStaging.cpp", {"open", "replace", "folder", "lines"},
     "the output door: stages outputs, makes scratch names, commits by rename; reads the kernel's mount table"),
    ("readdata/io/IOHandle.cpp", {"open", "raw"},
     "the file handles: a write opens through openRunFile, a read opens the name given"),
    ("readdata/io/MemoryIOHandle.cpp", {"open", "raw", "map", "replace"},
     "the mmap:// handle: maps the name given, writes through openRunFile and sizes that file"),
    ("readdata/io/TextLines.cpp", {"lines"},
     "the one text-line reader, over openTextInput"),
    ("base/ChildProcess.cpp", {"run", "open"},
     "the one place a program is run (aligner and map commands); opens /dev/null as the child's closed streams"),
    ("driver/Driver.cpp", {"folder", "replace"},
     "makes the run's scratch folder and removes it when the run ends"),
    ("readdata/io/HttpFile.cpp", {"raw"},
     "a remote name falls back to the file opener"),
    ("readdata/io/ArchiveIOHandle.cpp", {"raw"},
     "opens the ar archive a model is packed in, binary"),
    ("readdata/io/ArArchive.cpp", {"open"},
     "reads an ar archive's binary members, sizes checked"),
    ("readdata/io/ModelFile.cpp", {"open"},
     "a sealed binary model, size bounded by the caller"),
    ("readdata/bam/BamHandle.cpp", {"raw"},
     "BAM: binary BGZF"),
    ("readdata/bam/BamIndex.cpp", {"raw"},
     "BAI: binary index"),
    ("readdata/bam/BamWriter.cpp", {"open"},
     "copies the run's own BGZF header and shard parts as bytes"),
    ("readdata/bam/BamChunkImpl.cpp", {"open", "lines"},
     "the chunk index this run wrote in its scratch folder"),
    ("readdata/bam/ChunkMerge.cpp", {"replace"},
     "removes its merged chunk parts, and a half-written output when the merge fails"),
    ("readdata/cram/CramStream.cpp", {"raw"},
     "CRAM: binary containers"),
    ("readdata/cram/CramIndex.cpp", {"open", "raw"},
     "CRAI: gzip over a descriptor openRunFile gave, or the index read"),
    ("readdata/cram/CramCrai.cpp", {"open", "raw", "replace"},
     "CRAI: written to a descriptor openRunFile gave, its scratch file renamed onto the index name"),
    ("readdata/cram/CramChecks.cpp", {"open", "replace"},
     "gzipFile: compresses a path its caller names; no run calls it (unit tests only)"),
    ("readdata/index/LinearIndex.cpp", {"raw"},
     ".idx: binary index"),
    ("readdata/index/Tabix.cpp", {"raw", "replace"},
     "TBI/CSI: binary; a save writes through openRunFile and drops the other kind beside it"),
    ("readdata/index/GenomeIndex.cpp", {"replace"},
     "removeIndexFiles: drops stale indexes beside an output being rewritten"),
    ("readdata/genome/FAHandle.cpp", {"raw", "lines"},
     "FASTA and .fai read as their formats (through openTextInput for .fai); .fai written through openRunFile"),
    ("readdata/genome/IntervalList.cpp", {"lines"},
     "interval lists opened through openTextInput, lines bounded by kTextLineLimit"),
    ("readdata/vcf/VCFHeader.cpp", {"lines"},
     "a VCF header read from a handle its caller opened, lines bounded by kTextLineLimit"),
    ("readdata/vcf/VCFCache.cpp", {"raw", "lines"},
     "the VCF reader: BGZF or plain, records bounded by maxRecordSize"),
    ("readdata/vcf/VcfRecordStream.cpp", {"raw"},
     "the VCF record stream: BGZF or plain"),
    ("readdata/vcf/VcfMerge.cpp", {"raw"},
     "VCF parts (the run's, or the parts a merge names) read as their format"),
    ("readdata/vcf/VcfPartOrder.cpp", {"raw", "lines"},
     "VCF parts read as their format, lines bounded"),
    ("readdata/vcf/VCFIndexing.cpp", {"raw"},
     "BGZF-compresses a VCF into a name written through openRunFile"),
    ("readdata/vcf/VCFWriter.cpp", {"raw"},
     "writes VCF through openRunFile (staged or scratch names)"),
    ("readdata/vcf/GVCFWriter.cpp", {"lines"},
     "copies the lines of the gVCF blocks the run wrote to its scratch file"),
    ("readdata/vcf/VcfSorter.cpp", {"open", "lines", "replace"},
     "sorts the run's own parts and scratch chunks, removing them and stale indexes"),
    ("readdata/qcal/AlignQualTable.cpp", {"open"},
     "binary partial tables read back, sizes checked; the --shard part is written through openRunFile"),
    ("readdata/filters/StringSet.cpp", {"lines", "open"},
     "name lists through openTextInput; LMDB opened read-only, or built at Dedup's staged name"),
    ("readdata/filters/AssignGeneReadTransform.cpp", {"lines"},
     "the GTF through openTextInput, lines bounded by kTextLineLimit"),
    ("readdata/filters/TrimPrimer.cpp", {"open", "replace"},
     "probes that make only a new file and remove it again, or open and close one unwritten"),
    ("base/CrashHandler.cpp", {"open"},
     "the kernel's own /proc status file"),
    ("base/net/S3Credentials.cpp", {"open", "lines"},
     "a credentials file: this layer sits below the text opener"),
    ("base/net/OSSCredentials.cpp", {"open"},
     "a credentials file: this layer sits below the text opener"),
    ("algo/algo/Algo.cpp", {"open"},
     "/dev/null, a device"),
    ("algo/assembler/AssemblerBase.cpp", {"open", "replace"},
     "a debug dump an option asks for, never an output, made whole by rename"),
    ("algo/assembler/graph/SeqStringGraphUtil.cpp", {"open"},
     "a debug graph an option asks for, never an output"),
    ("algo/assembler/minimizer/MinimerIndex.cpp", {"open", "replace"},
     "save/load: a binary index at a path its caller names; no run calls them (unit tests only)"),
    ("algo/assembler/sw/SmithWaterman.cpp", {"open"},
     "a capture file a diagnostic setting names"),
    ("algo/cnv/allelic/SnpSegmentation.cpp", {"folder"},
     "makes TNcnv's fixed --debug folder; its files open through openRunFile"),
    ("algo/cnv/pon/PonFile.cpp", {"open"},
     "HDF5 panels read; --create_pon's H5Fcreate builds the panel in memory (core driver, no backing file), written whole through openRunFile"),
    ("algo/DIze/DIze.cpp", {"open"},
     "a shard part this run wrote in its scratch folder"),
    ("algo/DIze/realign/CoverageReader.cpp", {"open"},
     "binary coverage the run's evidence step wrote"),
    ("algo/DIze/realign/RealignSam.cpp", {"open", "lines"},
     "the aligner's output this run wrote in its scratch folder"),
    ("algo/DIze/realign/RealignStage.cpp", {"open"},
     "the FASTQ this run wrote, as the aligner's standard input"),
    ("algo/dedup/Dedup.cpp", {"raw"},
     "the score-info file counted as bytes; names written to the staged name; shard name parts"),
    ("algo/dedup/UmiContextModels.cpp", {"open"},
     "a binary model read whole"),
    ("algo/dedup/UmiContextTraining.cpp", {"open"},
     "binary counts the training step wrote"),
    ("algo/hybrid/HybridHapCut.cpp", {"open"},
     "a shard part this run wrote, copied as bytes"),
    ("algo/metrics/CoverageMetrics.cpp", {"open"},
     "a shard part this run wrote, copied as bytes"),
    ("algo/metrics/GeneList.cpp", {"lines"},
     "the gene list through openTextInput, lines bounded by kTextLineLimit"),
    ("algo/onco/contamination/ContaminationFiles.cpp", {"open"},
     "binary pileup parts, each field read with its size checked"),
    ("algo/onco/novo/NovoSomaticAlgo.cpp", {"open"},
     "a shard part this run wrote, copied as bytes"),
    ("algo/onco/novo/ParduneOutputMerge.cpp", {"raw", "lines"},
     "the run's own small-variant and SV VCFs (BGZF, read back and rewound as VCF), merged line by line"),
    ("algo/onco/orientation/OrientationFiles.cpp", {"open"},
     "binary partial tables read back (\"rb\"); every part written through openRunFile"),
    ("algo/onco/tnsnv/TNsnv.cpp", {"open", "raw"},
     "shard parts this run wrote copied as bytes; VCF parts a merge names read as their format"),
    ("algo/qcal/ReadWriterAlgo.cpp", {"replace"},
     "renames scratch files onto the run's own source and drops its stale indexes"),
    ("algo/sv/LongReadSvFiles.cpp", {"open"},
     "a binary coverage file, each block's size checked"),
    ("algo/umi/cluster/BarcodeECCModel.cpp", {"lines"},
     "the design list through openTextInput, lines bounded by kTextLineLimit"),
    ("algo/umi/model/UmiErrorModel.cpp", {"open", "replace"},
     "a binary model, fields size-checked; a scratch file renamed onto its staged name"),
    ("algo/vcalgo/VariantCallAlgo.cpp", {"raw"},
     "VCF parts (the run's, or the parts a merge names) read as their format"),
    ("algo/vcall/altmap/HapCutAltMap.cpp", {"open"},
     "binary alignments a shard of this run wrote"),
    ("algo/vcall/altmap/HapCutAltMapRuns.cpp", {"raw"},
     "the run's own binary alignment runs"),
    ("algo/vcall/hifihp/HiFiHPCaller.cpp", {"open"},
     "a shard part this run wrote, copied as bytes"),
    ("algo/vcall/hifihp/HiFiHPModeler.cpp", {"raw"},
     "writes its model to the staged name"),
    ("algo/vcall/hifihp/RepeatLengthModel.cpp", {"lines"},
     "model text from a handle its caller opened, lines bounded by kTextLineLimit"),
    ("algo/vmodel/DNAModelApply/DNAModelApplyStream.cpp", {"raw"},
     "the input VCF read as its format"),
    ("algo/vmodel/DNAModelTrain/DNAModelTrain.cpp", {"open"},
     "shard tables this run wrote, copied as bytes"),
    ("algo/vqsr/ApplyVarCal.cpp", {"lines"},
     "VCF header lines through openTextInput, bounded by kTextLineLimit"),
    ("algo/vqsr/VarCal.cpp", {"open"},
     "/dev/urandom, a device"),
]

THREAD_GROUPS = [
    ("cpus", "asks the system how many CPUs there are",
     {"sysconf", "get_nprocs", "get_nprocs_conf", "sched_getaffinity", "pthread_getaffinity_np",
      "omp_get_num_procs", "omp_set_num_threads"},
     [r"^std::thread::hardware_concurrency\(\)$"]),
    ("count", "sizes work by the CPU count rather than the run's -t", set(), [r"^usableProcessorCount\(\)$"]),
]

THREAD_TABLE = [
    ("base/CrashHandler.cpp", {"cpus"},
     "usableProcessorCount, the one question to the system (and sysconf for the page size)"),
    ("driver/", {"count"}, "the driver turns -t (or the usable CPUs) into AlgoContext::threads"),
]

RULES = {"doors": (DOOR_GROUPS, DOOR_TABLE), "threads": (THREAD_GROUPS, THREAD_TABLE)}


def strip_templates(name):
    """name with every template argument list emptied: std::basic_ofstream<>."""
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


def undefined_symbols(paths):
    """object path -> list of demangled undefined symbols; raises on a
    missing or unreadable object."""
    result = {p: [] for p in paths}
    for i in range(0, len(paths), 400):
        batch = paths[i:i + 400]
        p = subprocess.run(["nm", "-u", "-C", "-A"] + batch, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("nm failed (%d): %s" % (p.returncode, p.stderr.strip()[:2000]))
        for line in p.stdout.splitlines():
            obj, sep, rest = line.partition(": ")
            if not sep:
                obj, sep, rest = line.partition(":")
            rest = rest.strip()
            if rest.startswith(("U ", "w ", "v ")):
                result.setdefault(obj, []).append(rest[2:].strip())
    return result


def row_for(module, table):
    for key, groups, why in table:
        if key == module or (key.endswith("/") and module.startswith(key)):
            return key, groups, why
    return None


def judge(modules, rules, tree=None):
    """modules: module -> undefined symbols. Prints the findings; returns
    the number of faults."""
    groups, table = RULES[rules]
    compiled = compile_groups(groups)
    what = {g: w for g, w, _, _ in groups}
    faults, used_rows, hits = [], {}, 0
    for module in sorted(modules):
        row = row_for(module, table)
        for sym in sorted(set(modules[module])):
            g = classify(sym, compiled)
            if g is None:
                continue
            hits += 1
            if row and g in row[1]:
                used_rows.setdefault(row[0], set()).add(g)
                continue
            faults.append("%s: references %s (%s), and no row of the %s table lets it" % (module, sym, what[g], rules))
    for key, gs, _ in table:
        if key not in used_rows:
            faults.append("%s: a row of the %s table, but the module references none of %s: remove the row"
                          % (key, rules, ", ".join(sorted(gs))))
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
    symbols = undefined_symbols(present) if present else {}
    # Objects without a symbol table (link-time optimisation's bitcode) would
    # pass having shown nothing: nearly every object calls something.
    bare = [o for o in present if not symbols.get(o)]
    if present and len(bare) * 2 > len(present):
        faults.append("%d of %d objects list no undefined symbol: no symbol table to judge (bitcode objects?)"
                      % (len(bare), len(present)))
    modules = {}
    for o in present:
        modules.setdefault(objects[o], []).extend(symbols.get(o, []))
    for f in faults:
        print(f)
    judged, hits = judge(modules, rules)
    faults += judged
    if present and hits == 0:
        # A rule set whose symbols nothing references judged nothing: its
        # patterns no longer match what the build emits.
        faults.append("no object references any symbol of the %s groups: nothing judged" % rules)
        print(faults[-1])
    if "--list" in argv:
        for module in sorted(modules):
            for sym in sorted(set(modules[module])):
                g = classify(sym, compile_groups(RULES[rules][0]))
                if g:
                    print("%s\t%s\t%s" % (module, g, sym))
    if faults:
        print("%s symbol check failed: %d faults in %d objects of %d libraries"
              % (rules, len(faults), len(present), len(targets)))
        return 1
    print("%s symbol check clean: %d objects of %d libraries, %d references, each in a module its table lets"
          % (rules, len(present), len(targets), hits))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
