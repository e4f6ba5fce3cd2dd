"""Helpers shared by the end-to-end tests: where the binaries, the test data
and the scratch space are, what a test needs from the system, running a
binary with a clean environment, scratch folders, small file writers, and
samtools/bcftools wrappers."""
import atexit
import fcntl
import functools
import gzip
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The loopback servers and their request-log reader.
SUPPORT = os.path.normpath(os.path.join(HERE, "..", "support"))
sys.path.insert(0, SUPPORT)
from request_log import clear_log, connections, read_log  # noqa: E402,F401

DRIVER = os.environ.get("QV_DRIVER", "")
TESTALGOS = os.environ.get("QV_DRIVER_TESTALGOS", "")
TMP_BASE = os.environ.get("QV_TEST_TMP", tempfile.gettempdir())
TESTDATA = os.environ.get("QV_TESTDATA", "")
# For tests that can use the repository's own copy when QV_TESTDATA is unset.
TESTDATA_OR_REPO = os.environ.get("QV_TESTDATA", os.path.join(HERE, "..", "..", "testdata"))
# The build's sanitizers ("" in other builds) and the factor of its test
# timeouts (ctest hands both): a sanitizer's own memory and time are not the
# program's, so peak-memory bounds hold only without one.
SANITIZERS = os.environ.get("QV_SANITIZERS", "")
TIMEOUT_SCALE = float(os.environ.get("QV_TEST_TIMEOUT_SCALE", "1") or "1")


def scaled(seconds):
    """A run's timeout in this build."""
    return None if seconds is None else seconds * TIMEOUT_SCALE


# The user documentation: the README and the family guides, in reading
# order. Tests that run or check its examples read them all.
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
GUIDES = ["germline", "joint", "read-preparation", "umi", "somatic", "copy-number", "sv", "models",
          "hybrid", "metrics", "phasing-evaluation", "sharding"]


def user_docs():
    """[(path, text)] of the README and every guide, in reading order."""
    paths = [os.path.join(REPO, "README.md")] + [os.path.join(REPO, "docs", g + ".md") for g in GUIDES]
    docs = []
    for path in paths:
        with open(path) as f:
            docs.append((path, f.read()))
    return docs


def doc_block(path, name):
    """The command block of a guide between "<!-- NAME begin -->" and
    "<!-- NAME end -->"."""
    with open(path) as f:
        text = f.read()
    m = re.search(r"<!-- %s begin -->\n```sh\n(.*?)```\n<!-- %s end -->" % (name, name), text, re.S)
    assert m, "%s has no %s block" % (path, name)
    return m.group(1)


def built(name):
    """A test binary built beside the e2e scratch folder."""
    return os.path.join(os.path.dirname(os.path.abspath(TMP_BASE)), name)


# ctest hands QV_DRIVER_TESTALGOS only to some tests; the others find the
# test-algo driver where it is built.
TESTALGOS_OR_BUILT = TESTALGOS or built("driver_testalgos")

# The Picard wrapper passes JAVA_OPTIONS to its JVM. The oracle runs are
# short: the optimising compiler's and the parallel collector's threads cost
# more CPU than they save there. MarkDuplicates sizes its buffers from the
# largest heap allowed: the default quarter of the machine's memory costs
# seconds of clearing on inputs of a few hundred reads.
os.environ.setdefault("JAVA_OPTIONS", "-XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Xmx1g")

SAMTOOLS = shutil.which("samtools")
BCFTOOLS = shutil.which("bcftools")
BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")


def oracles_required():
    """Set (to anything but "" or "0") in CI, where every oracle must judge."""
    return os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0")


def need(present, what):
    """Decorator for a test method or class that needs what (an oracle tool, a
    python module, a built binary, a device): when present is false it is
    skipped, or fails when QV_REQUIRE_ORACLES is set."""
    if present:
        return lambda obj: obj
    if not oracles_required():
        return unittest.skip("needs %s, which is missing" % what)
    message = "needs %s, which is missing (QV_REQUIRE_ORACLES is set)" % what

    def fail(obj):
        if isinstance(obj, type):
            def set_up_class(cls):
                raise AssertionError(message)
            obj.setUpClass = classmethod(set_up_class)
            return obj

        @functools.wraps(obj)
        def test(self, *args, **kwargs):
            self.fail(message)
        return test
    return fail


def stat(err, name):
    """The value of the statistics line "name: value" in the driver's stderr."""
    for line in err.splitlines():
        if line.startswith(name + ": "):
            return line[len(name) + 2:]
    return None


def clean_env(extra=None, drop=()):
    """The environment without QUORVANE_TMPDIR (a user's setting must not
    move the runs' temporary files) and the names in drop, then extra."""
    env = dict(os.environ)
    env.pop("QUORVANE_TMPDIR", None)
    for name in drop:
        env.pop(name, None)
    env.update(extra or {})
    return env


def run(exe, args, env=None, drop=(), timeout=300, with_stdout=False, preexec_fn=None, cwd=None):
    """Runs exe with args in clean_env(env, drop), in cwd if given: (returncode,
    stderr), or (returncode, stdout, stderr) with with_stdout."""
    p = subprocess.run([exe] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=clean_env(env, drop), timeout=scaled(timeout), preexec_fn=preexec_fn, cwd=cwd)
    err = p.stderr.decode(errors="replace")
    if with_stdout:
        return p.returncode, p.stdout.decode(errors="replace"), err
    return p.returncode, err


# The launcher that reports a run's CPU time and peak memory (rusage_run).
RUSAGE_RUN = os.path.join(os.path.dirname(os.path.abspath(TMP_BASE)), "rusage_run")
# What no measured run may pass: a run that would fill a shared machine's
# memory or disk ends there.
MEASURED_ADDRESS_SPACE = 4 << 30
MEASURED_FILE_SIZE = 256 << 20


def measured_run(args, cwd, cpu_limit=None, backstop=300):
    """(exit status or -signal, stderr, CPU seconds, peak resident bytes) of
    a driver run in cwd, counted by rusage_run: a child forked from this
    process would keep this process's peak memory across exec, so every run
    would weigh at least what the test weighs. The run ends past cpu_limit
    CPU seconds (SIGXCPU, at a whole second: the kill is a cap, the judge
    is the time measured), at the address space and file size bounds above
    (no address space bound under a sanitizer, which reserves terabytes at
    start) and at the backstop in seconds of the clock (status None), which
    only a run that sleeps or waits meets."""
    report = os.path.join(cwd, "rusage.txt")
    err_path = os.path.join(cwd, "stderr.txt")
    limits = ["--fsize", str(MEASURED_FILE_SIZE)]
    if cpu_limit is not None:
        limits += ["--cpu", str(max(1, int(cpu_limit + 0.999)))]
    if not SANITIZERS:
        limits += ["--as", str(MEASURED_ADDRESS_SPACE)]
    with open(err_path, "wb") as err:
        # A session of its own: a run past the backstop ends with its launcher.
        p = subprocess.Popen([RUSAGE_RUN] + limits + [report, DRIVER] + list(args), stdout=subprocess.DEVNULL,
                             stderr=err, cwd=cwd, env=clean_env(), start_new_session=True)
        try:
            rc = p.wait(timeout=scaled(backstop))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            rc = None
    with open(err_path, errors="replace") as f:
        text = f.read()
    if rc != 0:
        return None, text, 0.0, 0
    with open(report) as f:
        status, cpu, peak = f.read().split()
    return int(status), text, float(cpu), int(peak) * 1024


def driver_start(folder, runs=3):
    """The CPU seconds of the driver's fixed start: the least of a few
    measured runs that read nothing (the sample's reads over one base)."""
    least = None
    for k in range(runs):
        d = os.path.join(folder, "start%d" % k)
        os.makedirs(d, exist_ok=True)
        status, err, cpu, _ = measured_run(["-t", "1", "-r", os.path.join(TESTDATA_OR_REPO, "ref.fa"), "-i",
                                            os.path.join(TESTDATA_OR_REPO, "sample.bam"), "--interval", "chr1:1-1",
                                            "--algo", "QualityYield", os.path.join(d, "q.txt")], d)
        shutil.rmtree(d, ignore_errors=True)
        if status != 0:
            raise AssertionError("the driver's start: %s" % err[-2000:])
        least = cpu if least is None else min(least, cpu)
    return least


def run_chatty(exe, args, env=None, timeout=300, tmp=None):
    """run() for a run that prints tens of megabytes on stderr: (returncode,
    stderr). The text goes through a temporary file (in tmp), read once, not
    through a pipe that wakes this process for each of millions of writes."""
    with tempfile.TemporaryFile(dir=tmp) as f:
        rc = subprocess.run([exe] + list(args), stdout=subprocess.DEVNULL, stderr=f, env=clean_env(env),
                            timeout=scaled(timeout)).returncode
        f.seek(0)
        data = f.read()
    # The same text as decode(errors="replace") where all is ASCII, at half the cost.
    return rc, data.decode("ascii") if data.isascii() else data.decode(errors="replace")


def help_algos():
    """The algos `driver --help algo` lists, and the two evaluators it leaves
    out of that list but documents."""
    rc, err = run(DRIVER, ["--help", "algo"])
    block = err.split("\nAvailable algos:\n", 1)[1].split("\n\n", 1)[0]
    return [line.strip() for line in block.splitlines() if line.strip()] + ["GeneEditEvaluator", "VariantEvaluator"]


def algo_help_rows(algo):
    """[(option, description)] of `driver --help algo NAME`, a description
    wrapped over several lines joined into one."""
    rc, err = run(DRIVER, ["--help", "algo", algo])
    if rc != 0:
        raise AssertionError("driver --help algo %s: %s" % (algo, err))
    text = re.sub(r"\n {20,}", " ", err)
    return [(m.group(1), m.group(2).strip())
            for m in re.finditer(r"^\s+(?:-\w, )?(--[a-z][a-z0-9_]*)[ \t]*(.*)$", text, re.M)]


def one_thread_pools():
    """Holds the OpenMP and BLAS thread pools of the libraries this Python
    process has loaded (numpy, xgboost, scikit-learn) to one thread: their
    idle teams spin on every core around each small call and cost more CPU
    than the work, whose results do not depend on it. Child processes (the
    driver) keep their own thread settings."""
    try:
        import threadpoolctl
    except ImportError:
        return
    threadpoolctl.threadpool_limits(1)


def run_tool(*args, check=False):
    """An oracle tool's completed process, output as bytes, environment as is."""
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, check=check)


def run_lines(tool, lines, cwd=None):
    """A test tool fed lines on standard input: (returncode, stdout, stderr)."""
    p = subprocess.run([tool], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                       timeout=300, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def dot_texts(text):
    """Every Graphviz document "digraph assemblyGraphs {" ... "}" in the text, in order."""
    out, cur = [], None
    for line in text.splitlines():
        if line == "digraph assemblyGraphs {":
            cur = [line]
        elif cur is not None:
            cur.append(line)
            if line == "}":
                out.append("\n".join(cur) + "\n")
                cur = None
    return out


def _built_once(name, sources, args, build):
    """The folder that build(folder) fills, built once and shared by every
    test of the run that asks with the same sources (files whose content
    names the folder) and arguments; the tests only read it."""
    key = hashlib.sha1()
    for path in sources:
        with open(path, "rb") as f:
            key.update(f.read())
    key.update("\0".join(map(str, args)).encode())
    root = os.path.join(TMP_BASE, "shared_fixtures")
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, "%s_%s" % (name, key.hexdigest()[:16]))
    done = os.path.join(folder, ".complete")
    with open(folder + ".lock", "w") as lock:
        # Tests of one run start together: one builds, the others wait.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(done):
            shutil.rmtree(folder, ignore_errors=True)
            build(folder)
            open(done, "w").close()
    return folder


def shared_fixture(name, maker, args=(), helpers=()):
    """The folder of a fixture that `maker` (a script run as `maker FOLDER
    ARGS...`) writes, built once and shared by every test of the run that
    asks for the same script and arguments; the tests only read it. Named by
    the content of the script and of the helper modules it imports, and by
    the arguments, so an edited script builds anew."""
    return _built_once(name, [maker] + list(helpers), args, lambda folder: subprocess.run(
        [sys.executable, maker, folder] + [str(a) for a in args], check=True))


PICARD = shutil.which("PicardCommandLine")
PICARD_BATCH = os.path.join(HERE, "..", "tools", "PicardBatch.java")


def _picard_jar():
    """The jar the Picard wrapper runs, or None where it names none."""
    try:
        with open(os.path.realpath(PICARD)) as f:
            m = re.search(r"^\s*(?:export\s+)?PICARD_JAR=(\S+)\s*$", f.read(), re.M)
    except (OSError, TypeError, UnicodeDecodeError):
        return None
    return m.group(1) if m and os.path.exists(m.group(1)) else None


class _PicardJvm:
    """One JVM for the Picard commands of a test process: its start costs
    more CPU than most of the commands do, and later commands run on code it
    has already compiled. Its R is a stand-in that draws nothing: no test
    reads Picard's charts, and each chart costs two R starts."""

    def __init__(self, jar):
        classes = _built_once("picard_batch", [PICARD_BATCH], [jar], lambda folder: subprocess.run(
            ["javac", "-nowarn", "-cp", jar, "-d", folder, PICARD_BATCH], check=True))
        self.tmp = scratch_dir("picard_")
        self.count = 0
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        os.chmod(write_file(os.path.join(bin_dir, "Rscript"), "#!/bin/sh\nexit 0\n"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        self.p = subprocess.Popen(["java"] + os.environ.get("JAVA_OPTIONS", "").split() +
                                  ["-cp", classes + os.pathsep + jar, "PicardBatch"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def run(self, args, timeout):
        if any("\t" in a or "\n" in a for a in args):
            raise ValueError("a Picard argument holds a tab or a line break: %r" % (args,))
        self.count += 1
        out = os.path.join(self.tmp, "%d.out" % self.count)
        err = os.path.join(self.tmp, "%d.err" % self.count)
        self.p.stdin.write("\t".join([out, err] + args) + "\n")
        self.p.stdin.flush()
        ready, _, _ = select.select([self.p.stdout], [], [], timeout)
        line = self.p.stdout.readline() if ready else ""
        if not line:
            self.p.kill()
            self.p.wait()
            if not ready:
                raise subprocess.TimeoutExpired(["PicardCommandLine"] + args, timeout)
            raise AssertionError("Picard's JVM ended during %s" % " ".join(args))
        with open(out, "rb") as o, open(err, "rb") as e:
            result = (int(line), o.read(), e.read())
        os.unlink(out)
        os.unlink(err)
        return result

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


_picard_jvm = []


def picard(*args, text=False, check=False, timeout=600):
    """A Picard command's completed process (output as bytes, or str with
    text), as the PicardCommandLine wrapper would run it. The commands of a
    test process share one JVM where the wrapper's jar and javac are found;
    otherwise each runs through the wrapper."""
    args = [str(a) for a in args]
    jar = _picard_jar() if shutil.which("javac") else None
    if jar is None:
        p = subprocess.run([PICARD] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           check=check, text=text)
        return p
    if not _picard_jvm or _picard_jvm[0].p.poll() is not None:
        # The first command, or the one after a JVM that timed out.
        _picard_jvm[:] = [_PicardJvm(jar)]
        atexit.register(_picard_jvm[0].close)
    rc, out, err = _picard_jvm[0].run(args, timeout)
    if text:
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
    p = subprocess.CompletedProcess(["PicardCommandLine"] + args, rc, out, err)
    if check:
        p.check_returncode()
    return p


def mpileup_calls(bases, ref):
    """The read bases of one `samtools mpileup` bases column, upper case, with
    "." and "," as ref; read starts, ends and indels left out."""
    out = []
    i = 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            i = j + int(bases[i + 1:j])
            continue
        if c != "$":
            out.append(ref.upper() if c in ".," else c.upper())
        i += 1
    return out


def scratch_dir(prefix):
    """A new folder below TMP_BASE."""
    os.makedirs(TMP_BASE, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=TMP_BASE)


def remove_scratch(path):
    """Removes a scratch folder unless QV_KEEP_TMP is set (to look at what a
    test left)."""
    if not os.environ.get("QV_KEEP_TMP"):
        shutil.rmtree(path, ignore_errors=True)


def copy_testdata(folder, names=("ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai")):
    """Copies the named testdata files (by default ref.fa, sample.bam and
    their indexes) into folder, made if missing."""
    os.makedirs(folder, exist_ok=True)
    for name in names:
        shutil.copy(os.path.join(TESTDATA_OR_REPO, name), folder)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def snapshot(folder):
    """Every file below folder (hidden ones too) by relative path: the size
    and SHA-256 of its bytes, or the target of a symbolic link."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, folder)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    data = f.read()
                out[rel] = (len(data), hashlib.sha256(data).hexdigest())
            else:
                out[rel] = ("dir",)
    return out


def cut_file(src, dst, keep):
    """dst holds the first keep bytes of src (keep < 0: all but the last
    -keep); its path."""
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        f.write(data[:keep])
    return dst


def assert_refused_cleanly(test, args, folder, messages, env=None):
    """Runs the driver with args: it must fail with an error, not a signal,
    say every text of messages on stderr, and leave folder (which holds the
    run's inputs and its outputs' place) byte for byte as it was: no input
    changed, no output or temporary file left. Returns stderr."""
    before = snapshot(folder)
    rc, err = run(DRIVER, [str(a) for a in args], env=env)
    test.assertGreater(rc, 0, err)
    for m in messages:
        test.assertIn(m, err)
    test.assertNotIn("terminate called", err)
    test.assertEqual(snapshot(folder), before, err)
    return err


def indexed_vcf(path, text):
    """A bgzip-compressed, tabix-indexed VCF of text at path + ".gz"."""
    write_file(path, text)
    subprocess.run([BGZIP, "-f", path], check=True)
    subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
    return path + ".gz"


def with_other_sample(vcf, out, other, before, calls=True):
    """out (bgzipped, indexed): the one-sample VCF vcf with a second sample
    named other, its column put before or after the first by bcftools view
    -s (which leaves INFO as it is with -I): a copy of the first sample's
    values, or with calls False every value missing (a sample without data
    in the file)."""
    added = []
    with gzip.open(vcf, "rt") as f:
        for line in f:
            if line.startswith("##"):
                added.append(line)
                continue
            c = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                sample = c[9]
                c.append(other)
            else:
                c.append(c[9] if calls else ":".join("./." if k == "GT" else "." for k in c[8].split(":")))
            added.append("\t".join(c) + "\n")
    plain = indexed_vcf(out + ".added.vcf", "".join(added))
    order = [other, sample] if before else [sample, other]
    run_tool(BCFTOOLS, "view", "--no-version", "-I", "-s", ",".join(order), "-Oz", "-o", out, plain, check=True)
    run_tool(TABIX, "-f", "-p", "vcf", out, check=True)
    return out


class ScratchTestCase(unittest.TestCase):
    """Test classes with a scratch folder, cls.tmp, removed after the class
    unless QV_KEEP_TMP is set (to look at what a test left)."""
    scratch_prefix = "e2e_"

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch_dir(cls.scratch_prefix)

    @classmethod
    def tearDownClass(cls):
        remove_scratch(cls.tmp)

    @classmethod
    def file(cls, name, text):
        """Writes text to name in the scratch folder; its path."""
        return write_file(os.path.join(cls.tmp, name), text)

    def path(self, name):
        return os.path.join(self.tmp, name)


class CallerTestCase(ScratchTestCase):
    """Tests of one variant caller: the class gives `inputs` (the driver and
    algo words before the caller's options) and `drive(args, env)`, which
    returns (status, stdout, stderr)."""
    inputs = []

    def call(self, name, algo_args, driver_args=(), env=None):
        """Runs the caller into name in the scratch folder; its path, stdout
        and stderr."""
        out = os.path.join(self.tmp, name)
        rc, stdout, err = self.drive(list(driver_args) + self.inputs + list(algo_args) + [out], env)
        self.assertEqual(rc, 0, err)
        return out, stdout, err

    def header(self, path):
        """The VCF header bcftools reads from path, with nothing on stderr."""
        p = subprocess.run([BCFTOOLS, "view", "-h", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        return p.stdout


def assert_model_algo_help(test, train, apply):
    """The trained-model algo pair's help: apply is listed and train hidden,
    and each prints its usage."""
    rc, err = run(DRIVER, ["--help", "algo"])
    test.assertEqual(rc, 0)
    test.assertIn(apply, err)
    test.assertNotIn(train, err)
    for algo, usage in ((train, "-m stencil.model -h hyper.json [algo_options] output_model\n\n"),
                        (apply, "-v input.vcf[.gz] \\\n        -m model.file output.vcf \n\n")):
        with test.subTest(algo=algo):
            rc, err = run(DRIVER, ["--help", "algo", algo])
            test.assertEqual(rc, 0, err)
            test.assertIn("Usage for %s: \n driver " % algo, err)
            test.assertIn(" driver -r reference.fasta [driver_options] \\\n        --algo %s " % algo, err)
            test.assertIn(usage, err)


def assert_filter_refused(test, rc, err, spec, messages):
    """The driver refused the read filter text spec: status 1, each of
    messages, the driver's own line, and no crash."""
    test.assertEqual(rc, 1, spec + err)
    for m in messages:
        test.assertIn(m, err, spec)
    test.assertIn('Invalid read filter string "%s"\n' % spec, err, spec)
    test.assertNotIn("terminate", err, spec)


def write_fasta(path, seqs):
    """FASTA of one line a contig with its samtools-style index; seqs:
    (name, sequence) pairs."""
    with open(path, "w") as f, open(path + ".fai", "w") as fai:
        offset = 0
        for name, seq in seqs:
            header = ">%s\n" % name
            f.write(header + seq + "\n")
            offset += len(header)
            fai.write("%s\t%d\t%d\t%d\t%d\n" % (name, len(seq), offset, len(seq), len(seq) + 1))
            offset += len(seq) + 1
    return path


def read_fasta(path):
    """{contig name: sequence} of a FASTA file."""
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            else:
                seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def site_windows(sites, pad=1500):
    """An --interval value of pad bases around each (contig, pos) of sites,
    overlaps merged: a run there sees the regions that hold the sites, in a
    fraction of the time of the whole fixture."""
    spans = []
    for c, p in sorted(sites):
        if spans and spans[-1][0] == c and p - pad <= spans[-1][2]:
            spans[-1][2] = p + pad
        else:
            spans.append([c, max(1, p - pad), p + pad])
    return ",".join("%s:%d-%d" % tuple(s) for s in spans)


def apply_edits(window, start, stop, edits):
    """The bases of window[start:stop] with the edits applied; edits are
    ("snp", pos, base), ("ins", pos, bases) before pos, ("del", pos, n), at
    window positions inside the span, applied right to left."""
    seq = list(window[start:stop])
    for kind, pos, arg in sorted(edits, key=lambda e: -e[1]):
        at = pos - start
        assert 0 < at < len(seq), (kind, pos)
        if kind == "snp":
            assert seq[at] != arg
            seq[at] = arg
        elif kind == "ins":
            seq[at:at] = list(arg)
        else:
            del seq[at:at + arg]
    return "".join(seq)


def samtools(*args):
    """samtools' standard output as bytes; a failure raises."""
    return subprocess.run([SAMTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout


def sample_start(folder):
    """The bundled sample's first 3 kb of chr1 under its own header, indexed,
    as sample_start.bam in folder: for runs that pass over a whole input,
    where no count of its reads is judged; its path."""
    bam = os.path.join(folder, "sample_start.bam")
    samtools("view", "-b", "-o", bam, os.path.join(TESTDATA_OR_REPO, "sample.bam"), "chr1:1-3000")
    samtools("index", bam)
    return bam


def samtools_count(bam, opts=(), regions=()):
    """samtools view -c: opts go before the file, regions after it."""
    out = subprocess.run(["samtools", "view", "-c"] + list(opts) + [bam] + list(regions),
                         stdout=subprocess.PIPE, check=True).stdout
    return int(out.decode().strip())


def option_rows(algos=(), defaults=False):
    """[(algo, --option, kind, values, use, reason)] of every option with a
    value in the option tables (driver --help _option_values [ALGO...]):
    kind "number", "text", "input", ...; values as the row states them (""
    for none); use "tuning" for a row a model may set, else ""; reason the
    row's word on why an end of its values is open ("" for none). With
    defaults, each row also ends in the default the row states ("" for
    none)."""
    rc, out, err = run(DRIVER, ["--help", "_option_values"] + list(algos), with_stdout=True)
    if rc != 0:
        raise AssertionError("driver --help _option_values: %s" % err)
    rows = []
    for line in out.splitlines():
        cols = line.split("\t")
        assert len(cols) == 7, line
        rows.append(tuple(cols if defaults else cols[:6]))
    return rows


def sam_records(bam, opts=(), quickcheck=False):
    """Records of a BAM as field lists; with quickcheck, after samtools
    quickcheck -u passed on the file."""
    if quickcheck:
        subprocess.run(["samtools", "quickcheck", "-u", bam], check=True)
    out = subprocess.run(["samtools", "view"] + list(opts) + [bam], stdout=subprocess.PIPE, check=True).stdout
    return [line.split("\t") for line in out.decode().splitlines()]


def sort_and_index(sam, bam, quiet=False):
    """samtools sort of sam into bam, then its index; quiet drops sort's
    messages."""
    subprocess.run(["samtools", "sort", "-o", bam, sam], check=True,
                   stderr=subprocess.DEVNULL if quiet else None)
    subprocess.run(["samtools", "index", bam], check=True)
    return bam


def reference_with_dict(tmp, ref):
    """A copy of ref with its .fai in tmp and the .dict Picard wants beside
    it (from samtools dict); the copy's path."""
    copy = os.path.join(tmp, os.path.basename(ref))
    shutil.copy(ref, copy)
    shutil.copy(ref + ".fai", copy + ".fai")
    with open(os.path.splitext(copy)[0] + ".dict", "wb") as fh:
        fh.write(run_tool(SAMTOOLS, "dict", copy, check=True).stdout)
    return copy


def vcf_records(path, *opts):
    """The records bcftools view prints for path."""
    return run_tool(BCFTOOLS, "view", "-H", *opts, path).stdout.decode().splitlines()


def vcf_data_lines(path):
    """Data lines of a bgzipped VCF as written, line breaks kept."""
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("#")]


def vcf_header_without_run_line(path):
    """Header lines of a bgzipped VCF without the run's command-line line."""
    with gzip.open(path, "rt") as f:
        return [l for l in f if l.startswith("#") and not l.startswith("##QuorvaneCommandLine")]


def vcf_header_lines(path):
    return run_tool(BCFTOOLS, "view", "-h", path).stdout.decode().splitlines()


# ---- the test driver's StageTrace algo

MERGE_RE = re.compile(r"^merge seq=(\d+) group=(\d+) (\S+):(\d+)-(\d+) (.*)$")


def merges(text):
    """(seq, group, contig, begin, end, rest) of each merge line of a trace."""
    out = []
    for line in text.splitlines():
        m = MERGE_RE.match(line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), m.group(3), int(m.group(4)), int(m.group(5)), m.group(6)))
    return out


def stage_trace(test, args, algo_args=(), expect_rc=0, env=None, drop=()):
    """Runs StageTrace into test.tmp/trace.txt and checks the exit status:
    (the trace, "" where none was written; stderr)."""
    out = os.path.join(test.tmp, "trace.txt")
    if os.path.exists(out):
        os.unlink(out)
    rc, err = run(TESTALGOS, list(args) + ["--algo", "StageTrace"] + list(algo_args) + [out], env, drop=drop)
    test.assertEqual(rc, expect_rc, err)
    text = ""
    if os.path.exists(out):
        with open(out) as f:
            text = f.read()
    return text, err


# ---- loopback servers for the remote-input tests

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    """A server process for one test class; with read_port, the port it
    prints on its first line."""

    def __init__(self, argv, read_port=False):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.p.stdout.readline()) if read_port else None

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=10)
        self.p.stdout.close()


class RemoteInputTestCase(ScratchTestCase):
    """Tests that read copies of the sample from loopback servers. A subclass
    gives trace(path, ...), a StageTrace run into cls.tmp/trace.txt; the run
    over the local file is the reference for every remote one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.daemons = []
        cls.ref = os.path.join(TESTDATA, "ref.fa")

    @classmethod
    def tearDownClass(cls):
        for d in cls.daemons:
            d.stop()
        super().tearDownClass()

    @classmethod
    def start_daemon(cls, argv):
        """Starts a server stopped after the class; its port."""
        d = Daemon(argv, read_port=True)
        cls.daemons.append(d)
        return d.port

    @classmethod
    def trace_local_reference(cls, *trace_args):
        rc, err = cls.trace(os.path.join(TESTDATA, "sample.bam"), *trace_args)
        assert rc == 0, err
        cls.local_err = err
        with open(os.path.join(cls.tmp, "trace.txt")) as f:
            cls.local_trace = f.read()

    def assert_same_as_local(self, rc, err):
        self.assertEqual(rc, 0, err)
        size = os.path.getsize(os.path.join(TESTDATA, "sample.bam"))
        self.assertEqual(stat(err, "input file size"), str(size))
        self.assertEqual(stat(err, "reads"), stat(self.local_err, "reads"))
        with open(os.path.join(self.tmp, "trace.txt")) as f:
            self.assertEqual(f.read(), self.local_trace)


_EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*argv):
    subprocess.run(["openssl"] + list(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_test_ca(d):
    """A CA of two days in d/ca.pem and d/ca.key."""
    _openssl("req", "-x509", *_EC_KEY, "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
             "-days", "2", "-subj", "/CN=Quorvane Test CA")


def make_cert(d, name, cn, alt_names, serial, days="2"):
    """d/name.pem and d/name.key signed by the CA of make_test_ca(d), for the
    subjectAltName alt_names; days "-1" makes it expired."""
    write_file(d + "/%s.ext" % name, "subjectAltName=" + alt_names + "\n")
    _openssl("req", *_EC_KEY, "-keyout", d + "/%s.key" % name, "-out", d + "/%s.csr" % name, "-subj", "/CN=" + cn)
    _openssl("x509", "-req", "-in", d + "/%s.csr" % name, "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-set_serial", str(serial), "-days", days, "-extfile", d + "/%s.ext" % name, "-out", d + "/%s.pem" % name)


def assert_rows_described(test, algo, names):
    """Each named row of the algo's help says what it does (the rows once
    listed by name alone)."""
    rows = dict(algo_help_rows(algo))
    for name in names:
        opt = "--" + name.lstrip("-")
        test.assertIn(opt, rows, "%s is not listed" % opt)
        test.assertTrue(re.sub(r"\s*\(default: [^()]*\)$", "", rows[opt]), "%s says nothing of what it does" % opt)


def listed_read_filters(text, heading="Available read filters:"):
    """The names of one block of `driver --help read_filter`."""
    block = text.split("\n%s\n" % heading, 1)[1].split("\n\n", 1)[0]
    return [line.strip() for line in block.splitlines()]
