"""Remote BAM inputs over http:// and https:// end to end, on loopback only:
the same reads and trace as the local file, ranged GETs over kept
connections, failures reported with the C library's text, verified TLS with
a test CA given through QUORVANE_CA_FILE, and proxies chosen by http_proxy /
no_proxy (tinyproxy with Basic authentication, microsocks with a login)."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from e2e_util import stat

TESTALGOS = os.environ.get("QV_DRIVER_TESTALGOS", "")
TESTDATA = os.environ.get("QV_TESTDATA", "")
TMP_BASE = os.environ.get("QV_TEST_TMP", tempfile.gettempdir())
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "support", "http_test_server.py")

PROXY_VARS = ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "QUORVANE_CA_FILE",
              "QUORVANE_HTTP_TIMEOUT", "QUORVANE_HTTP_CONNECT_TIMEOUT", "QUORVANE_TMPDIR")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)


class Daemon:
    def __init__(self, argv, read_port=False):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.p.stdout.readline()) if read_port else None

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=10)
        self.p.stdout.close()


def run(args, env=None, offline=False):
    e = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    e.update(env or {})
    # Offline runs get a private network namespace: a name lookup there fails
    # without a single packet leaving the machine.
    prefix = ["unshare", "-n"] if offline else []
    p = subprocess.run(prefix + [TESTALGOS] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e,
                       timeout=120)
    return p.returncode, p.stderr.decode(errors="replace")


@unittest.skipUnless(TESTALGOS and TESTDATA, "needs the driver with test algos and the test data")
class HttpInputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(TMP_BASE, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(dir=TMP_BASE, prefix="http_inputs.")
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(cls.root)
        for name in ("sample.bam", "sample.bam.bai"):
            shutil.copy(os.path.join(TESTDATA, name), cls.root)
        cls.ref = os.path.join(TESTDATA, "ref.fa")
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.daemons = []
        cls.http = cls.start_server(cls.log)
        cls.make_certs()
        cls.https = cls.start_server(os.path.join(cls.tmp, "tls.log"), "valid")
        cls.expired = cls.start_server(os.path.join(cls.tmp, "expired.log"), "expired")
        # The local run is the reference for every remote one.
        rc, err = cls.trace(os.path.join(TESTDATA, "sample.bam"))
        assert rc == 0, err
        cls.local_err = err
        with open(os.path.join(cls.tmp, "trace.txt")) as f:
            cls.local_trace = f.read()

    @classmethod
    def tearDownClass(cls):
        for d in cls.daemons:
            d.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start_server(cls, log, cert=None):
        argv = ["/usr/bin/python3", SERVER, "--root", cls.root, "--log", log]
        if cert:
            argv += ["--cert", os.path.join(cls.tmp, cert + ".pem"),
                     "--key", os.path.join(cls.tmp, cert + ".key")]
        d = Daemon(argv, read_port=True)
        cls.daemons.append(d)
        return d.port

    @classmethod
    def make_certs(cls):
        t = cls.tmp

        def sh(*argv):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        sh("openssl", "req", "-x509", *ec, "-keyout", t + "/ca.key", "-out", t + "/ca.pem",
           "-days", "2", "-subj", "/CN=Quorvane Test CA")
        for serial, (name, days) in enumerate((("valid", "2"), ("expired", "-1"))):
            with open(t + "/%s.ext" % name, "w") as f:
                f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
            sh("openssl", "req", *ec, "-keyout", t + "/%s.key" % name, "-out", t + "/%s.csr" % name,
               "-subj", "/CN=localhost")
            sh("openssl", "x509", "-req", "-in", t + "/%s.csr" % name, "-CA", t + "/ca.pem",
               "-CAkey", t + "/ca.key", "-set_serial", str(serial + 1), "-days", days,
               "-extfile", t + "/%s.ext" % name, "-out", t + "/%s.pem" % name)

    @classmethod
    def trace(cls, path, env=None, offline=False):
        out = os.path.join(cls.tmp, "trace.txt")
        if os.path.exists(out):
            os.remove(out)
        return run(["-r", cls.ref, "-i", path, "--algo", "StageTrace", out], env, offline)

    def read_trace(self):
        with open(os.path.join(self.tmp, "trace.txt")) as f:
            return f.read()

    def requests(self, log=None):
        if not os.path.exists(log or self.log):
            return []
        with open(log or self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def clear(self, log=None):
        open(log or self.log, "w").close()

    def assert_same_as_local(self, rc, err):
        self.assertEqual(rc, 0, err)
        size = os.path.getsize(os.path.join(TESTDATA, "sample.bam"))
        self.assertEqual(stat(err, "input file size"), str(size))
        self.assertEqual(stat(err, "reads"), stat(self.local_err, "reads"))
        self.assertEqual(self.read_trace(), self.local_trace)

    def test_plain_http_reads_like_the_local_file(self):
        self.clear()
        url = "http://127.0.0.1:%d/data/sample.bam" % self.http
        rc, err = self.trace(url)
        self.assert_same_as_local(rc, err)
        reqs = self.requests()
        gets = [r for r in reqs if r["method"] == "GET"]
        self.assertTrue(gets)
        for r in gets:
            self.assertTrue(r["headers"]["Range"].startswith("bytes="), r)
        # Connections are kept: far fewer connections than requests.
        self.assertLess(len({r["conn"] for r in reqs}), len(reqs))

    def test_failures_name_the_file_and_the_cause(self):
        cases = (("/data/missing.bam", "No such file or directory"),
                 ("/status/403/sample.bam", "Permission denied"),
                 ("/status/500/sample.bam", "Input/output error"))
        for path, text in cases:
            url = "http://127.0.0.1:%d%s" % (self.http, path)
            rc, err = self.trace(url)
            self.assertNotEqual(rc, 0)
            self.assertIn("Failed to open %s: %s" % (url, text), err)
        url = "http://no-such-host.invalid/sample.bam"
        rc, err = self.trace(url, offline=True)
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to resolve hostname no-such-host.invalid: ", err)
        self.assertIn("Failed to open %s: Input/output error" % url, err)

    def test_https_verified_with_the_test_ca(self):
        url = "https://localhost:%d/data/sample.bam" % self.https
        rc, err = self.trace(url, {"QUORVANE_CA_FILE": os.path.join(self.tmp, "ca.pem")})
        self.assert_same_as_local(rc, err)
        self.assertEqual({r["sni"] for r in self.requests(os.path.join(self.tmp, "tls.log"))},
                         {"localhost"})
        # Not trusted without the CA; an expired certificate never.
        rc, err = self.trace(url)
        self.assertNotEqual(rc, 0)
        self.assertIn("TLS handshake with localhost failed: unable to get local issuer", err)
        url = "https://localhost:%d/data/sample.bam" % self.expired
        rc, err = self.trace(url, {"QUORVANE_CA_FILE": os.path.join(self.tmp, "ca.pem")})
        self.assertNotEqual(rc, 0)
        self.assertIn("certificate has expired", err)
        self.assertEqual(self.requests(os.path.join(self.tmp, "expired.log")), [])

    def test_http_proxy_with_basic_authentication(self):
        port = free_port()
        conf = os.path.join(self.tmp, "tinyproxy.conf")
        tlog = os.path.join(self.tmp, "tinyproxy.log")
        text = ("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                "LogFile \"%s\"\nBasicAuth puser ppass\n" % (port, tlog))
        if os.getuid() == 0:
            text += "User nobody\nGroup nogroup\n"
            os.chmod(self.tmp, 0o777)
        with open(conf, "w") as f:
            f.write(text)
        d = Daemon(["/usr/bin/tinyproxy", "-d", "-c", conf])
        try:
            wait_port(port)
            proxy = {"http_proxy": "http://puser:ppass@127.0.0.1:%d" % port}
            rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, proxy)
            self.assert_same_as_local(rc, err)
            with open(tlog) as f:
                self.assertIn("CONNECT", f.read())
            # https through the tunnel, still verified end to end.
            env = dict(proxy, QUORVANE_CA_FILE=os.path.join(self.tmp, "ca.pem"))
            rc, err = self.trace("https://localhost:%d/data/sample.bam" % self.https, env)
            self.assert_same_as_local(rc, err)
            # A wrong password is refused by the proxy; nothing reaches the server.
            self.clear()
            bad = {"http_proxy": "http://puser:wrong@127.0.0.1:%d" % port}
            rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, bad)
            self.assertNotEqual(rc, 0)
            self.assertNotIn("wrong", err)
            self.assertEqual(self.requests(), [])
        finally:
            d.stop()

    def test_socks5_proxy_with_login(self):
        port = free_port()
        d = Daemon(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "suser",
                    "-P", "spass"])
        try:
            wait_port(port)
            env = {"HTTP_PROXY": "socks5://suser:spass@127.0.0.1:%d" % port}
            rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, env)
            self.assert_same_as_local(rc, err)
            env = {"http_proxy": "socks5://suser:nope@127.0.0.1:%d" % port}
            rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, env)
            self.assertNotEqual(rc, 0)
            self.assertIn("Basic auth failed", err)
        finally:
            d.stop()

    def test_no_proxy_bypasses_a_dead_proxy(self):
        dead = "http://127.0.0.1:%d" % free_port()
        url = "http://localhost:%d/data/sample.bam" % self.http
        for no_proxy, direct in ((" example.org , localhost ,", True), ("*", True),
                                 ("calhost", False), (",,", False)):
            rc, err = self.trace(url, {"http_proxy": dead, "NO_PROXY": no_proxy})
            if direct:
                self.assert_same_as_local(rc, err)
            else:
                self.assertNotEqual(rc, 0, no_proxy)
                self.assertIn("Failed to connect: Connection refused", err)

    def test_silent_server_times_out(self):
        self.clear()
        url = "http://127.0.0.1:%d/silent/sample.bam" % self.http
        rc, err = self.trace(url, {"QUORVANE_HTTP_TIMEOUT": "0.2"})
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to open %s: Input/output error" % url, err)
        # Three attempts per open; every one ended by the time-out.
        heads = [r for r in self.requests() if r["method"] == "HEAD"]
        self.assertEqual(len(heads) % 3, 0)
        self.assertGreater(len(heads), 0)


if __name__ == "__main__":
    unittest.main()
