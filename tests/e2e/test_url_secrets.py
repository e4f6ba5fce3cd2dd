"""No secret the run was given leaves it. Every option whose rows say it
takes an input file (from `driver --help _option_values`), the reference, -i,
-q, --interval and a read filter's file are each given a URL to a loopback
server that carries marker secrets in every form a signed URL spells them (a
percent-encoded name, another case, `key=`, a parameter after ';', a login
alone, a password); the base runs are served the sample, so their outputs
are written, and the option rows meet each way a fetch fails. Further runs
spell the markers as a parser that judges URLs by their shape would miss
them: a quote and a blank in the path, a nested URL raw and percent-encoded,
credential names off any list, a password holding '/', '?' and '#', a path
parameter, a dump whose error body echoes the request, a proxy's password,
the URLs a parameter file names and a child program that prints its
arguments on standard error; each run that is served data writes a table, a
BAM and a VCF, whose command lines must show the URL masked. The markers must be in no message, no output, no
output's name and no file the run leaves; and the sweep fails when fewer of
its runs reached the server than the tables hold rows, so a row that stops
before its fetch is seen. The test hook QUORVANE_TEST_SECRET_NETS proves the
nets: with only the credential names the spelled runs leak; with only the
values the run was given, nothing leaks."""
import json
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SUPPORT, TESTDATA_OR_REPO as TESTDATA, RemoteInputTestCase, read_log
from request_log import LogReader

SERVER = os.path.join(SUPPORT, "http_test_server.py")
MARK = "QVSECRET"
# The answers a fetch can meet, one a row in turn: refusals, a server error,
# a dropped connection, a body shorter than announced, a range answered from
# the wrong byte, and the object served whole.
MODES = ["status/404", "status/403", "status/500", "drop", "short", "badrange", "ignorerange", "data"]
# Every way a secret stands in a query, and in the login.
QUERY = ("X-Amz-Credential=%s1&X%%2DAmz%%2DSignature=%s2&SIG=%s3&key=%s4&Client_Secret=%s5&x-id=GetObject"
         % ((MARK,) * 5))
QUERY_SEMI = "sv=2020;sig=%s6;se=1" % MARK
# Credential names off any list, and signed URLs nested in a value, raw and
# percent-encoded: only the values the run was given find these.
OFF_LIST = ("api-key", "x-api-key", "access_key", "private_key", "auth", "pwd", "code", "jwt", "authorization")
QUERY_SPELLED = "&".join(["%s=%s%d" % (name, MARK, 30 + i) for i, name in enumerate(OFF_LIST)] + [
    "url=https://b.invalid/x.bam?X-Amz-Signature=%s40" % MARK,
    "next=https%%3A%%2F%%2Fb.invalid%%2Fx.bam%%3FX-Amz-Signature%%3D%s41" % MARK])
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
# The writers a run served the sample reaches: a table's, a BAM's and a
# VCF's command lines, beside the cmdline banner.
WRITERS = ["--algo", "AlignmentStat", "out.txt", "--algo", "ReadWriter", "out.bam", "--algo", "Genotyper",
           "out.vcf.gz"]
# The child program: its arguments (the reference URL) on standard error,
# then the empty SAM the stage reads.
CHILD = """#!/bin/sh
echo "mapper was given: $@" >&2
printf '@HD\\tVN:1.6\\n'
"""


def option_rows():
    """(algo, option, kind) of every row of the option tables."""
    rc, out, err = e2e_util.run(DRIVER, ["--help", "_option_values"], with_stdout=True)
    assert rc == 0, err
    return [tuple(f[:3]) for f in (line.split("\t") for line in (out + err).splitlines()) if len(f) >= 3]


def recorded_lines(path):
    """The lines of an output where it records its command line."""
    if path.endswith(".bam"):
        text = subprocess.run(["samtools", "view", "-H", path], stdout=subprocess.PIPE, check=True,
                              universal_newlines=True).stdout
        return [l for l in text.splitlines() if l.startswith("@PG\tID:quorvane")]
    if path.endswith(".vcf.gz"):
        text = subprocess.run(["bcftools", "view", "-h", path], stdout=subprocess.PIPE, check=True,
                              universal_newlines=True).stdout
        return [l for l in text.splitlines() if "CommandLine" in l]
    with open(path) as f:
        return [l for l in f.read().splitlines() if l.startswith("#QuorvaneCommandLine")]


@unittest.skipUnless(DRIVER, "the driver")
class UrlSecrets(RemoteInputTestCase):
    scratch_prefix = "url_secrets_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(cls.root)
        for name in ("sample.bam", "sample.bam.bai", "ref.fa", "ref.fa.fai"):
            shutil.copy(os.path.join(TESTDATA, name), cls.root)
        # Names a URL may carry in its path: a quote, a blank.
        for name in ("q'x.bam", "q x.bam"):
            for suffix in ("", ".bai"):
                shutil.copy(os.path.join(TESTDATA, "sample.bam" + suffix), os.path.join(cls.root, name + suffix))
        for name in ("f.txt", "f.bed"):
            with open(os.path.join(cls.root, name), "w") as f:
                f.write("chr1\t100\t200\n")
        # The sample's known calls, for the algos that read calls first.
        cls.vcf = os.path.join(cls.tmp, "calls.vcf.gz")
        with open(cls.vcf, "wb") as f:
            subprocess.run(["bgzip", "-c", os.path.join(TESTDATA, "truth.vcf")], stdout=f, check=True)
        subprocess.run(["tabix", "-p", "vcf", cls.vcf], check=True)
        # A calibration table of the sample, for -q.
        rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i", os.path.join(TESTDATA, "sample.bam"),
                                        "--algo", "QualCal", "--known_sites", cls.vcf,
                                        os.path.join(cls.root, "recal.table")])
        assert rc == 0, err
        cls.child = os.path.join(cls.tmp, "mapper.sh")
        with open(cls.child, "w") as f:
            f.write(CHILD)
        os.chmod(cls.child, 0o755)
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.port = cls.start_daemon(["/usr/bin/python3", SERVER, "--root", cls.root, "--log", cls.log])
        # Each sweep asks after every run: the log is read on, not anew.
        cls.requests = LogReader(cls.log)
        # A file that names URLs: a DNA model's packing list, its SNP booster
        # served, its INDEL booster not there.
        with open(os.path.join(TESTDATA, "gbdt", "trained", "dna.json")) as f:
            dna = json.load(f)
        with open(os.path.join(cls.root, "snp.booster"), "w") as f:
            f.write(dna["SNP_model"].rstrip("\0"))
        packing = {k: dna[k] for k in ("model_ID", "algo_name", "algo_param", "model_version", "SNP_features",
                                       "INDEL_features")}
        for kind, mode in (("SNP", "data"), ("INDEL", "status/404")):
            packing[kind + "_model"] = "http://127.0.0.1:%d/%s/%s.booster?%s" % (
                cls.port, mode, kind.lower(), QUERY_SPELLED)
        cls.packing = os.path.join(cls.tmp, "packing.json")
        with open(cls.packing, "w") as f:
            json.dump(packing, f)

    def url(self, n, name, query=QUERY, login="", mode=None):
        """Row n's URL: its own path, so the log shows whether it was asked for."""
        mode = mode or MODES[n % len(MODES)]
        return "http://%s127.0.0.1:%d/%s/%s?r%d=1&%s" % (login, self.port, mode, name, n, query)

    def asked(self, n):
        return any(("r%d=1" % n) in e.get("path", "") for e in self.requests.entries())

    def leaks(self, d, rc, out, err):
        """Where a marker shows: the run's messages, a file's name or bytes."""
        found = [what for what, text in (("stderr", err), ("stdout", out)) if MARK in text]
        for top, _, files in os.walk(d):
            for name in files:
                path = os.path.join(top, name)
                if MARK in name:
                    found.append("the name " + path)
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if path.endswith((".gz", ".bam")):
                    data += subprocess.run(["gzip", "-dc", path], stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL).stdout
                if MARK.encode() in data:
                    found.append(path)
        return found

    def run_in(self, d, args, env=None):
        """One run in folder d (its temporary folder inside it)."""
        tmp = os.path.join(d, "tmp")
        os.makedirs(tmp, exist_ok=True)
        full = [{"@REF": os.path.join(TESTDATA, "ref.fa"), "@BAM": os.path.join(TESTDATA, "sample.bam"),
                 "@VCF": self.vcf, "@CHILD": self.child}.get(a, a) for a in args]
        base = {"QUORVANE_HTTP_TIMEOUT": "5", "QUORVANE_HTTP_CONNECT_TIMEOUT": "5"}
        base.update(env or {})
        return e2e_util.run(DRIVER, ["--temp_dir", tmp] + full, cwd=d, drop=PROXY_VARS, with_stdout=True,
                            timeout=120, env=base)

    def sweep(self, runs, env=None, tag="run"):
        """Runs each (label, args) in a folder of its own; (leaks, labels whose
        URL no request asked for)."""
        leaked, unasked = [], []
        for n, (label, args) in enumerate(runs):
            d = os.path.join(self.tmp, "%s%d" % (tag, n))
            os.makedirs(d)
            # A row's output (OUT) is a VCF, or a BAM where the algo writes
            # only that.
            for out_name in ("out.vcf.gz", "out.bam"):
                rc, out, err = self.run_in(d, [out_name if a == "OUT" else a for a in args], env)
                if "OUT" not in args or "writes BAM or CRAM only" not in err:
                    break
            where = self.leaks(d, rc, out, err)
            if where:
                leaked.append((label, where, err[-600:]))
            # Judged: the server was asked for the URL, or a message showed
            # it (masked); a run that stopped before either judged nothing.
            said = "\n".join(l for l in err.splitlines() if not l.startswith("cmdline:"))
            if not self.asked(n) and "r%d=1&X-Amz-Credential=***&" % n not in said:
                unasked.append(label)
        return leaked, unasked

    def spelled(self, runs):
        """The runs with their URL words spelt out: row n's URL for URL:name,
        the sample served whole for DATA:name."""
        out = []
        for n, (label, args) in enumerate(runs):
            words = []
            for a in args:
                if a.startswith("URLLOGIN:"):
                    a = self.url(n, "sample.bam", login=a[len("URLLOGIN:"):])
                elif a.startswith("URLSEMI:"):
                    a = self.url(n, a[len("URLSEMI:"):], query=QUERY_SEMI)
                elif "URL:" in a or "DATA:" in a:
                    kind = "URL:" if "URL:" in a else "DATA:"
                    head, name = a.split(kind, 1)
                    tail = ""
                    if "," in name:
                        name, tail = name.split(",", 1)
                        tail = "," + tail
                    a = head + self.url(n, name, mode="data" if kind == "DATA:" else None) + tail
                words.append(a)
            out.append((label, words))
        return out

    def row_runs(self):
        table = option_rows()
        rows = [(algo, opt) for algo, opt, kind in table if kind in ("input", "keyword-or-input")]
        options = {}
        for algo, opt, _ in table:
            options.setdefault(algo, set()).add(opt)

        def companions(algo, opt):
            """What the algo needs besides the row, so that it gets to the
            row's file: its tumor sample, and calls where it reads them."""
            out = []
            if "--tumor_sample" in options[algo]:
                out += ["--tumor_sample", "SAMPLE"]
            if "--vcf" in options[algo] and opt != "--vcf":
                out += ["--vcf", "@VCF"]
            return out
        # The tables hold about a hundred input rows; none is not a sweep.
        self.assertGreater(len(rows), 80)
        # The base runs are served the sample: each writer records the URL.
        runs = [
            ("-r", ["-r", "DATA:ref.fa", "-i", "@BAM", "--algo", "AlignmentStat", "out.txt"]),
            ("-i", ["-r", "@REF", "-i", "DATA:sample.bam"] + WRITERS),
            ("-q", ["-r", "@REF", "-i", "@BAM", "-q", "DATA:recal.table", "--algo", "AlignmentStat", "out.txt"]),
            ("--interval", ["-r", "@REF", "-i", "@BAM", "--interval", "DATA:f.bed", "--algo", "AlignmentStat",
                            "out.txt"]),
            ("--read_filter", ["-r", "@REF", "-i", "@BAM", "--read_filter",
                               "ReadNameFilter,read_name_file=DATA:f.txt,include=true", "--algo", "AlignmentStat",
                               "out.txt"]),
        ]
        runs += [("%s %s" % (algo, opt), ["-r", "@REF", "-i", "@BAM", "--algo", algo] + companions(algo, opt) +
                  [opt, "URL:f.txt", "OUT"]) for algo, opt in rows]
        # Logins: a token as the login, and a password.
        runs += [("login token", ["-r", "@REF", "-i", "URLLOGIN:%s7@" % MARK, "--algo", "AlignmentStat", "out.txt"]),
                 ("password", ["-r", "@REF", "-i", "URLLOGIN:u:%s8@" % MARK, "--algo", "AlignmentStat", "out.txt"]),
                 ("';' parameters", ["-r", "@REF", "-i", "URLSEMI:sample.bam", "--algo", "AlignmentStat",
                                     "out.txt"])]
        return self.spelled(runs), len(rows)

    def spelled_runs(self):
        """(label, args, env, served) of the runs that spell the markers as a
        shape would miss them; served runs write every output."""
        h = "http://127.0.0.1:%d" % self.port
        q = "%s&%s" % (QUERY, QUERY_SPELLED)
        return [
            ("a quote in the path", ["-r", "@REF", "-i", "%s/data/q'x.bam?%s" % (h, q)] + WRITERS, None, True),
            ("a blank in the path", ["-r", "@REF", "-i", "%s/data/q x.bam?%s" % (h, q)] + WRITERS, None, True),
            ("a path parameter", ["-r", "@REF", "-i", "%s/data/sample.bam;sig=%s50?%s" % (h, MARK, q)] + WRITERS,
             None, True),
            ("a remote reference", ["-r", "%s/data/ref.fa?%s" % (h, q), "-i", "@BAM"] + WRITERS, None, True),
            ("a password with / ? #", ["-r", "@REF", "-i", "http://u:%s51/a?b#c@127.0.0.1:%d/data/sample.bam"
                                       % (MARK, self.port), "--algo", "AlignmentStat", "out.txt"], None, False),
            ("an echoed error body", ["-r", "@REF", "-i", "%s/echo/403/sample.bam?%s&X-Amz-Security-Token=%s52"
                                      % (h, q, MARK), "--algo", "AlignmentStat", "out.txt"], {"http_dump": "1"},
             False),
            ("a proxy", ["-r", "@REF", "-i", "http://basic.invalid/data/sample.bam?%s" % q, "--algo",
                         "AlignmentStat", "out.txt"],
             {"http_proxy": "http://pu:%s53@127.0.0.1:%d" % (MARK, self.port), "http_dump": "1"}, False),
            ("a list inside a file", ["--algo", "DNAModelTrain", "--param", self.packing, "out.model"], None, False),
            ("a child program", ["-r", "%s/data/ref.fa?%s" % (h, q), "-i", "@BAM", "--algo", "Pardune",
                                 "--tumor_sample", "SAMPLE", "--sv_debug", "--sv_map_cmd", "@CHILD", "out.vcf.gz"],
             None, True),
        ]

    def run_spelled(self, env=None, tag="spelled", masked=True):
        """Each spelled run: (label, leaks, stderr); a served run must write
        every output, each recording its command line (with the URL masked,
        unless the nets are planted to fail)."""
        results = []
        for n, (label, args, own, served) in enumerate(self.spelled_runs()):
            d = os.path.join(self.tmp, "%s%d" % (tag, n))
            os.makedirs(d)
            rc, out, err = self.run_in(d, args, dict(own or {}, **(env or {})))
            if served:
                self.assertEqual(rc, 0, "%s: %s" % (label, err[-2000:]))
                for name in [a for a in args if a.startswith("out.")]:
                    lines = recorded_lines(os.path.join(d, name))
                    self.assertTrue(lines and all("***" in l or not masked for l in lines),
                                    "%s %s: %s" % (label, name, lines))
            else:
                self.assertNotEqual(rc, 0, "%s: %s" % (label, err[-2000:]))
            results.append((label, self.leaks(d, rc, out, err), err))
        return results

    def test_no_marker_leaves_any_run(self):
        spelled, rows = self.row_runs()
        leaked, unasked = self.sweep(spelled)
        self.assertEqual(leaked, [])
        # A login is refused before any request (it is never sent). The rows
        # of algos that stop at another missing input first judge nothing:
        # they are named, and they may not be most of the sweep.
        unasked = [u for u in unasked if u not in ("login token", "password", "';' parameters")]
        print("url secrets: %d runs, %d rows of the tables; %d stopped before their URL: %s"
              % (len(spelled), rows, len(unasked), ", ".join(unasked)))
        self.assertLess(len(unasked), len(spelled) // 3, unasked)
        for label in ("-r", "-i", "-q", "--interval", "--read_filter"):
            self.assertNotIn(label, unasked)
        # The base runs were served: each wrote its outputs, the URL masked.
        for n, label in enumerate(("-r", "-i", "-q", "--interval", "--read_filter")):
            d = os.path.join(self.tmp, "run%d" % n)
            outs = [name for name in ("out.txt", "out.bam", "out.vcf.gz") if os.path.exists(os.path.join(d, name))]
            self.assertTrue(outs, label)
            for name in outs:
                lines = recorded_lines(os.path.join(d, name))
                self.assertTrue(lines and all("X-Amz-Credential=***" in l for l in lines), (label, name, lines))

    def test_every_spelling_is_masked_wherever_it_would_leave(self):
        results = self.run_spelled()
        self.assertEqual([(label, where) for label, where, _ in results if where], [])
        # The child printed its arguments, and the dump its echoed body,
        # masked: judged, not left out.
        said = dict((label, err) for label, _, err in results)
        self.assertIn("mapper was given: http://127.0.0.1:%d/data/ref.fa?" % self.port, said["a child program"])
        self.assertIn("<Code>SignatureDoesNotMatch</Code>", said["an echoed error body"])
        self.assertIn("X-Amz-Security-Token=***", said["an echoed error body"])

    def test_the_credential_names_alone_would_leak(self):
        # Planted: the value net left out. Every spelling a shape misses
        # leaks, and the hook says it acts.
        results = self.run_spelled({"QUORVANE_TEST_SECRET_NETS": "names"}, tag="names", masked=False)
        leaked = [label for label, where, _ in results if where]
        for label in ("a quote in the path", "a blank in the path", "a path parameter", "a remote reference",
                      "a password with / ? #", "an echoed error body", "a list inside a file", "a child program"):
            self.assertIn(label, leaked)
        for _, _, err in results:
            self.assertEqual(err.count("Warning: test hook QUORVANE_TEST_SECRET_NETS=names acts on this run"), 1)

    def test_the_values_alone_mask_everything(self):
        # Planted: the name net left out; the values the run was given
        # still mask every spelling and every row.
        env = {"QUORVANE_TEST_SECRET_NETS": "values"}
        results = self.run_spelled(env, tag="values")
        self.assertEqual([(label, where) for label, where, _ in results if where], [])
        spelled, _ = self.row_runs()
        leaked, _ = self.sweep(spelled, env, tag="valuesrow")
        self.assertEqual(leaked, [])

    def test_index_of_a_url_with_a_query(self):
        # The suffix goes on the path, the query after it: the index is found
        # and the reads are those of the local file.
        url = "http://127.0.0.1:%d/data/sample.bam?sv=2020&sig=%s9" % (self.port, MARK)
        d = os.path.join(self.tmp, "index_query")
        os.makedirs(d)
        rc, err = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i", url, "--algo", "AlignmentStat",
                                        "a.txt"], cwd=d, drop=PROXY_VARS)
        self.assertEqual(rc, 0, err)
        paths = [e.get("path", "") for e in read_log(self.log, missing_ok=True)]
        self.assertIn("/data/sample.bam.bai?sv=2020&sig=%s9" % MARK, paths)
        self.assertNotIn(MARK, err)
        rc, local = e2e_util.run(DRIVER, ["-r", os.path.join(TESTDATA, "ref.fa"), "-i",
                                          os.path.join(TESTDATA, "sample.bam"), "--algo", "AlignmentStat", "b.txt"],
                                 cwd=d)
        self.assertEqual(rc, 0, local)
        with open(os.path.join(d, "a.txt")) as a, open(os.path.join(d, "b.txt")) as b:
            rows = [[l for l in f if not l.startswith("#")] for f in (a, b)]
        self.assertGreater(len(rows[0]), 3)
        self.assertEqual(rows[0], rows[1])


if __name__ == "__main__":
    unittest.main()
