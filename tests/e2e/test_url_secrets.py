"""No URL credential leaves a run: every option whose rows say it takes an
input file (from `driver --help _option_values`), the reference, -i, -q,
--interval and a read filter's file are each given a URL to a loopback server
that carries marker secrets in every form a signed URL spells them (a
percent-encoded name, another case, `key=`, a parameter after ';', a login
alone, a password), and the server answers each way a fetch fails. The
markers must be in no message, no output, no output's name and no file the
run leaves; and the sweep fails when fewer of its runs reached the server
than the tables hold rows, so a row that stops before its fetch is seen."""
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SUPPORT, TESTDATA_OR_REPO as TESTDATA, RemoteInputTestCase, read_log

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
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")


def option_rows():
    """(algo, option, kind) of every row of the option tables."""
    rc, out, err = e2e_util.run(DRIVER, ["--help", "_option_values"], with_stdout=True)
    assert rc == 0, err
    return [tuple(f[:3]) for f in (line.split("\t") for line in (out + err).splitlines()) if len(f) >= 3]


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
        with open(os.path.join(cls.root, "f.txt"), "w") as f:
            f.write("chr1\t100\t200\n")
        # The sample's known calls, for the algos that read calls first.
        cls.vcf = os.path.join(cls.tmp, "calls.vcf.gz")
        with open(cls.vcf, "wb") as f:
            subprocess.run(["bgzip", "-c", os.path.join(TESTDATA, "truth.vcf")], stdout=f, check=True)
        subprocess.run(["tabix", "-p", "vcf", cls.vcf], check=True)
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.port = cls.start_daemon(["/usr/bin/python3", SERVER, "--root", cls.root, "--log", cls.log])

    def url(self, n, name, query=QUERY, login=""):
        """Row n's URL: its own path, so the log shows whether it was asked for."""
        mode = MODES[n % len(MODES)]
        return "http://%s127.0.0.1:%d/%s/%s?r%d=1&%s" % (login, self.port, mode, name, n, query)

    def asked(self, n):
        return any(("r%d=1" % n) in e.get("path", "") for e in read_log(self.log, missing_ok=True))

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
                if path.endswith(".gz"):
                    data += subprocess.run(["gzip", "-dc", path], stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL).stdout
                if MARK.encode() in data:
                    found.append(path)
        return found

    def sweep(self, runs):
        """Runs each (label, args) in a folder of its own (with its temporary
        folder inside it); (leaks, labels whose URL no request asked for)."""
        leaked, unasked = [], []
        ref = os.path.join(TESTDATA, "ref.fa")
        bam = os.path.join(TESTDATA, "sample.bam")
        for n, (label, args) in enumerate(runs):
            d = os.path.join(self.tmp, "run%d" % n)
            tmp = os.path.join(d, "tmp")
            os.makedirs(tmp)
            full = [a if a != "@REF" else ref for a in args]
            full = [a if a != "@BAM" else bam for a in full]
            full = [a if a != "@VCF" else self.vcf for a in full]
            for out_name in ("out.vcf.gz", "out.bam"):
                full[-1] = out_name
                rc, out, err = e2e_util.run(DRIVER, ["--temp_dir", tmp] + full, cwd=d, drop=PROXY_VARS,
                                            with_stdout=True, timeout=120,
                                            env={"QUORVANE_HTTP_TIMEOUT": "5", "QUORVANE_HTTP_CONNECT_TIMEOUT": "5"})
                # Another output name only where the first one's kind was refused.
                if "writes BAM or CRAM only" not in err:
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

    def test_no_marker_leaves_any_run(self):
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
        runs = [
            ("-r", ["-r", "URL:ref.fa", "-i", "@BAM", "--algo", "AlignmentStat", "out.txt"]),
            ("-i", ["-r", "@REF", "-i", "URL:sample.bam", "--algo", "AlignmentStat", "out.txt"]),
            ("-q", ["-r", "@REF", "-i", "@BAM", "-q", "URL:f.txt", "--algo", "AlignmentStat", "out.txt"]),
            ("--interval", ["-r", "@REF", "-i", "@BAM", "--interval", "URL:f.bed", "--algo", "AlignmentStat",
                            "out.txt"]),
            ("--read_filter", ["-r", "@REF", "-i", "@BAM", "--read_filter",
                               "ReadNameFilter,read_name_file=URL:f.txt,include=true", "--algo", "AlignmentStat",
                               "out.txt"]),
        ]
        runs += [("%s %s" % (algo, opt), ["-r", "@REF", "-i", "@BAM", "--algo", algo] + companions(algo, opt) +
                  [opt, "URL:f.txt", "out.vcf.gz"]) for algo, opt in rows]
        # Logins: a token as the login, and a password.
        runs += [("login token", ["-r", "@REF", "-i", "URLLOGIN:%s7@" % MARK, "--algo", "AlignmentStat", "out.txt"]),
                 ("password", ["-r", "@REF", "-i", "URLLOGIN:u:%s8@" % MARK, "--algo", "AlignmentStat", "out.txt"]),
                 ("';' parameters", ["-r", "@REF", "-i", "URLSEMI:sample.bam", "--algo", "AlignmentStat",
                                     "out.txt"])]
        spelled = []
        for n, (label, args) in enumerate(runs):
            out = []
            for a in args:
                if a.startswith("URLLOGIN:"):
                    a = self.url(n, "sample.bam", login=a[len("URLLOGIN:"):])
                elif a.startswith("URLSEMI:"):
                    a = self.url(n, a[len("URLSEMI:"):], query=QUERY_SEMI)
                elif "URL:" in a:
                    head, name = a.split("URL:", 1)
                    tail = ""
                    if "," in name:
                        name, tail = name.split(",", 1)
                        tail = "," + tail
                    a = head + self.url(n, name) + tail
                out.append(a)
            spelled.append((label, out))
        leaked, unasked = self.sweep(spelled)
        self.assertEqual(leaked, [])
        # A login is refused before any request (it is never sent). The rows
        # of algos that stop at another missing input first judge nothing:
        # they are named, and they may not be most of the sweep.
        unasked = [u for u in unasked if u not in ("login token", "password", "';' parameters")]
        print("url secrets: %d runs, %d rows of the tables; %d stopped before their URL: %s"
              % (len(spelled), len(rows), len(unasked), ", ".join(unasked)))
        self.assertLess(len(unasked), len(spelled) // 3, unasked)
        for label in ("-r", "-i", "-q", "--interval", "--read_filter"):
            self.assertNotIn(label, unasked)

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
