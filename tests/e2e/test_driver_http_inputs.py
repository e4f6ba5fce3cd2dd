"""Remote BAM inputs over http:// and https:// end to end, on loopback only:
the same reads and trace as the local file, ranged GETs over kept
connections, failures reported with the C library's text, verified TLS with
a test CA given through QUORVANE_CA_FILE, and proxies chosen by http_proxy /
no_proxy (tinyproxy with Basic authentication, microsocks with a login)."""
import os
import shutil
import socket
import tempfile
import time
import unittest

import e2e_util
from e2e_util import SUPPORT, TESTALGOS, TESTDATA, Daemon, RemoteInputTestCase, clear_log, connections, free_port, \
    make_cert, make_test_ca, need, read_log

SERVER = os.path.join(SUPPORT, "http_test_server.py")

PROXY_VARS = ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "QUORVANE_CA_FILE",
              "QUORVANE_HTTP_TIMEOUT", "QUORVANE_HTTP_CONNECT_TIMEOUT", "QUORVANE_TMPDIR")


def log_shows(path, text, seconds=20):
    """Whether the file at path holds text within seconds."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                if text in f.read():
                    return True
        time.sleep(0.1)
    return False


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)


def run(args, env=None, offline=False):
    # Offline runs get a private network namespace: a name lookup there fails
    # without a single packet leaving the machine.
    if offline:
        return e2e_util.run("unshare", ["-n", TESTALGOS] + args, env, drop=PROXY_VARS, timeout=120)
    return e2e_util.run(TESTALGOS, args, env, drop=PROXY_VARS, timeout=120)


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
class HttpInputs(RemoteInputTestCase):
    scratch_prefix = "http_inputs."

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(cls.root)
        for name in ("sample.bam", "sample.bam.bai", "ref.fa", "ref.fa.fai"):
            shutil.copy(os.path.join(TESTDATA, name), cls.root)
        # A reference served without its index.
        shutil.copy(os.path.join(TESTDATA, "ref.fa"), os.path.join(cls.root, "bare.fa"))
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.http = cls.start_server(cls.log)
        cls.make_certs()
        cls.https = cls.start_server(os.path.join(cls.tmp, "tls.log"), "valid")
        cls.expired = cls.start_server(os.path.join(cls.tmp, "expired.log"), "expired")
        cls.trace_local_reference()

    @classmethod
    def start_server(cls, log, cert=None):
        argv = ["/usr/bin/python3", SERVER, "--root", cls.root, "--log", log]
        if cert:
            argv += ["--cert", os.path.join(cls.tmp, cert + ".pem"),
                     "--key", os.path.join(cls.tmp, cert + ".key")]
        return cls.start_daemon(argv)

    @classmethod
    def make_certs(cls):
        make_test_ca(cls.tmp)
        for serial, (name, days) in enumerate((("valid", "2"), ("expired", "-1"))):
            make_cert(cls.tmp, name, "localhost", "DNS:localhost,IP:127.0.0.1", serial + 1, days)

    @classmethod
    def trace(cls, path, env=None, offline=False):
        out = os.path.join(cls.tmp, "trace.txt")
        if os.path.exists(out):
            os.remove(out)
        return run(["-r", cls.ref, "-i", path, "--algo", "StageTrace", out], env, offline)

    def requests(self, log=None):
        return read_log(log or self.log, missing_ok=True)

    def clear(self, log=None):
        clear_log(log or self.log)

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
        self.assertLess(connections(reqs), len(reqs))

    def test_failures_name_the_file_and_the_cause(self):
        cases = (("/data/missing.bam", "No such file or directory"),
                 ("/status/403/sample.bam", "Permission denied"),
                 ("/status/500/sample.bam", "Input/output error"))
        for path, text in cases:
            with self.subTest(path=path):
                url = "http://127.0.0.1:%d%s" % (self.http, path)
                rc, err = self.trace(url)
                self.assertNotEqual(rc, 0)
                self.assertIn("Failed to open %s: %s" % (url, text), err)
        url = "http://no-such-host.invalid/sample.bam"
        rc, err = self.trace(url, offline=True)
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to resolve hostname no-such-host.invalid: ", err)
        self.assertIn("Failed to open %s: Input/output error" % url, err)

    def test_remote_reference_and_its_index(self):
        # The index is asked for beside the reference, the query after it;
        # one that is not there is named with why.
        out = os.path.join(self.tmp, "ref_stat.txt")
        url = "http://127.0.0.1:%d/data/ref.fa?sv=1" % self.http
        self.clear()
        rc, err = run(["-r", url, "-i", os.path.join(TESTDATA, "sample.bam"), "--algo", "AlignmentStat", out])
        self.assertEqual(rc, 0, err)
        self.assertIn("/data/ref.fa.fai?sv=1", [r["path"] for r in self.requests()])
        bare = "http://127.0.0.1:%d/data/bare.fa" % self.http
        self.clear()
        rc, err = run(["-r", bare, "-i", os.path.join(TESTDATA, "sample.bam"), "--algo", "AlignmentStat", out])
        self.assertEqual(rc, 1, err)
        self.assertIn("Error: Failed to find FASTA index file for %s: %s.fai: No such file or directory" % (bare, bare),
                      err)
        paths = [r["path"] for r in self.requests()]
        self.assertIn("/data/bare.fa.fai", paths)
        self.assertIn("/data/bare.fai", paths)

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
        logdir = self.tmp
        if os.getuid() == 0:
            # As root the proxy runs as nobody, who must reach its log: a
            # clone under a private directory (/root, mktemp -d) hides self.tmp.
            logdir = tempfile.mkdtemp(prefix="qv_tinyproxy.")
            self.addCleanup(shutil.rmtree, logdir, True)
            os.chmod(logdir, 0o777)
        tlog = os.path.join(logdir, "tinyproxy.log")
        text = ("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                "LogFile \"%s\"\nBasicAuth puser ppass\n" % (port, tlog))
        if os.getuid() == 0:
            text += "User nobody\nGroup nogroup\n"
        with open(conf, "w") as f:
            f.write(text)
        d = Daemon(["/usr/bin/tinyproxy", "-d", "-c", conf])
        try:
            wait_port(port)
            proxy = {"http_proxy": "http://puser:ppass@127.0.0.1:%d" % port}
            rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, proxy)
            self.assert_same_as_local(rc, err)
            # The proxy writes its log on its own time.
            self.assertTrue(log_shows(tlog, "CONNECT"), tlog)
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
            with self.subTest(no_proxy=no_proxy):
                rc, err = self.trace(url, {"http_proxy": dead, "NO_PROXY": no_proxy})
                if direct:
                    self.assert_same_as_local(rc, err)
                else:
                    self.assertNotEqual(rc, 0, no_proxy)
                    self.assertIn("Failed to connect: Connection refused", err)

    def test_dead_proxy_is_named(self):
        dead = "http://127.0.0.1:%d" % free_port()
        rc, err = self.trace("http://localhost:%d/data/sample.bam" % self.http, {"http_proxy": dead})
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to reach proxy %s: Failed to connect: Connection refused" % dead, err)

    def test_url_login_refused_and_never_sent(self):
        self.clear()
        url = "http://user:s3cret@127.0.0.1:%d/data/sample.bam" % self.http
        rc, err = self.trace(url)
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to open http://user:***@127.0.0.1:%d/data/sample.bam: a login in the URL is never "
                      "sent; give a URL that needs none" % self.http, err)
        self.assertNotIn("s3cret", err)
        # Said once, although the input is asked for its size, its format
        # and its data.
        self.assertEqual(err.count("a login in the URL is never sent"), 1, err)
        self.assertEqual(self.requests(), [])

    def test_body_longer_than_the_range_refused_as_it_arrives(self):
        for kind, text in (("flood", "the server announced a body of 2147483648 bytes (status 206), more than the "),
                           ("chunkflood", "the server sent a chunked body longer than the ")):
            with self.subTest(kind=kind):
                url = "http://127.0.0.1:%d/%s/sample.bam" % (self.http, kind)
                started = time.time()
                rc, err = self.trace(url)
                self.assertNotEqual(rc, 0)
                self.assertIn(text, err)
                self.assertIn(" of %s: " % url, err)
                self.assertNotIn("no response", err)
                self.assertLess(time.time() - started, 60)

    def test_redirects(self):
        # 308 is followed as 307 is.
        url = "http://127.0.0.1:%d/redirect/308?to=/data/sample.bam" % self.http
        self.assert_same_as_local(*self.trace(url))
        # Out of TLS: refused, saying so.
        to = "http://127.0.0.1:%d/data/sample.bam" % self.http
        url = "https://localhost:%d/redirect/302?to=%s" % (self.https, to)
        rc, err = self.trace(url, {"QUORVANE_CA_FILE": os.path.join(self.tmp, "ca.pem")})
        self.assertNotEqual(rc, 0)
        self.assertIn("the redirect to %s is refused: it leaves TLS (https to plain http)" % to, err)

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
