"""s3:// and oss:// BAM inputs end to end on loopback only: the driver reads
them through the process-wide client and credential providers exactly like
the local file. The fake store (reached as a CONNECT proxy, so no endpoint
name is resolved) checks every signature; credentials come from the
environment, the instance metadata service or the configuration file, and
the endpoint suffix and metadata address are set to loopback."""
import json
import os
import shutil
import unittest

import e2e_util
from e2e_util import SUPPORT, TESTALGOS, TESTDATA, RemoteInputTestCase, clear_log, free_port, make_cert, make_test_ca, need, \
    read_log

STORE = os.path.join(SUPPORT, "object_store_server.py")
METADATA = os.path.join(SUPPORT, "metadata_server.py")
SUFFIX = ".objects.invalid"

DROP = ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "QUORVANE_CA_FILE", "QUORVANE_TMPDIR",
        "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
        "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "ALI_PROFILE")


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
class ObjectStoreInputs(RemoteInputTestCase):
    scratch_prefix = "object_store."

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        t = cls.tmp
        for bucket in ("bkt", "west", "obkt"):
            os.makedirs(os.path.join(t, "root", bucket, "my dir"))
            for name in ("sample.bam", "sample.bam.bai"):
                shutil.copy(os.path.join(TESTDATA, name), os.path.join(t, "root", bucket, "my dir", name))
        os.makedirs(os.path.join(t, "home", ".aliyun"))
        os.makedirs(os.path.join(t, "empty"))
        cls.make_certs()
        cls.keys = os.path.join(t, "keys.json")
        cls.set_keys({"AKENV": {"secret": "ENV/SECRET+1", "token": None},
                      "AKMETA": {"secret": "META-SECRET", "token": "META-TOKEN"},
                      "AKOSS": {"secret": "OSS-SECRET", "token": None}})
        common = ["--root", os.path.join(t, "root"), "--cert", t + "/store.pem", "--key", t + "/store.key",
                  "--keys", cls.keys, "--suffix", SUFFIX]
        cls.s3log = os.path.join(t, "s3.log")
        cls.s3 = cls.start([STORE, "--mode", "s3", "--log", cls.s3log, "--region", "west=us-west-2"] + common)
        cls.osslog = os.path.join(t, "oss.log")
        cls.oss = cls.start([STORE, "--mode", "oss", "--log", cls.osslog] + common)
        cls.metaconf = os.path.join(t, "metadata.json")
        with open(cls.metaconf, "w") as f:
            json.dump({"aws": {"token": "IMDS", "role": "reader", "az": "us-west-2b",
                               "creds": {"Code": "Success", "AccessKeyId": "AKMETA",
                                         "SecretAccessKey": "META-SECRET", "Token": "META-TOKEN",
                                         "Expiration": "20991231T000000Z"}}}, f)
        cls.meta = cls.start([METADATA, "--config", cls.metaconf, "--log", os.path.join(t, "metadata.log")])
        cls.trace_local_reference({})

    @classmethod
    def set_keys(cls, keys):
        with open(cls.keys, "w") as f:
            json.dump(keys, f)

    @classmethod
    def start(cls, argv):
        return cls.start_daemon(["/usr/bin/python3"] + argv)

    @classmethod
    def make_certs(cls):
        make_test_ca(cls.tmp)
        names = ["*.s3.us-east-1", "*.s3.us-west-2", "*.oss-cn-hangzhou", "*.oss-cn-hangzhou-internal"]
        make_cert(cls.tmp, "store", "store", ",".join("DNS:" + n + SUFFIX for n in names), 3)

    @classmethod
    def trace(cls, path, env, proxy=None):
        out = os.path.join(cls.tmp, "trace.txt")
        if os.path.exists(out):
            os.remove(out)
        e = {"HOME": os.path.join(cls.tmp, "empty"),
             "QUORVANE_CA_FILE": os.path.join(cls.tmp, "ca.pem"),
             "QUORVANE_S3_DOMAIN_SUFFIX": SUFFIX, "QUORVANE_OSS_DOMAIN_SUFFIX": SUFFIX,
             "QUORVANE_S3_METADATA_ADDRESS": "127.0.0.1:%d" % free_port(),
             "QUORVANE_OSS_METADATA_ADDRESS": "127.0.0.1:%d" % free_port()}
        if proxy:
            e["http_proxy"] = "http://127.0.0.1:%d" % proxy
        e.update(env)
        return e2e_util.run(TESTALGOS, ["-r", cls.ref, "-i", path, "--algo", "StageTrace", out], e, drop=DROP,
                            timeout=120)

    def assert_all_signed(self, log, hosts):
        reqs = [r for r in read_log(log) if r["method"] != "CONNECT"]
        self.assertTrue(reqs)
        for r in reqs:
            self.assertEqual(r.get("verdict"), "ok", r)
            self.assertIn(r["host"], hosts)

    def test_s3_with_environment_keys_and_a_region_redirect(self):
        clear_log(self.s3log)
        rc, err = self.trace("s3://west/my dir/sample.bam",
                             {"AWS_ACCESS_KEY_ID": "AKENV", "AWS_SECRET_ACCESS_KEY": "ENV/SECRET+1"}, self.s3)
        self.assert_same_as_local(rc, err)
        reqs = read_log(self.s3log)
        # Each opening learns the region once, with its HEAD; reads and
        # duplicates go straight to the bucket's region.
        redirects = [r for r in reqs if r.get("status") == 301]
        heads = [r for r in reqs if r["method"] == "HEAD" and r.get("status") == 200]
        self.assertTrue(redirects)
        self.assertTrue(all(r["method"] == "HEAD" for r in redirects))
        self.assertEqual(len(redirects), len(heads))
        signed = [r for r in reqs if r["method"] != "CONNECT" and r.get("status") != 301]
        for r in signed:
            self.assertEqual(r["host"], "west.s3.us-west-2" + SUFFIX)
            self.assertEqual(r["verdict"], "ok")
            self.assertTrue(r["path"].startswith("/my%20dir/sample.bam"), r)
        self.assertNotIn("ENV/SECRET+1", err)

    def test_s3_with_instance_metadata_credentials(self):
        clear_log(self.s3log)
        rc, err = self.trace("s3://west/my dir/sample.bam",
                             {"QUORVANE_S3_METADATA_ADDRESS": "127.0.0.1:%d" % self.meta}, self.s3)
        self.assert_same_as_local(rc, err)
        for r in read_log(self.s3log):
            if r["method"] != "CONNECT":
                self.assertEqual(r["headers"].get("X-Amz-Security-Token"), "META-TOKEN", r)
                self.assertIn("Credential=AKMETA/", r["headers"]["Authorization"])
        # The region came from the availability zone: no redirect needed.
        self.assertFalse([r for r in read_log(self.s3log) if r.get("status") == 301])

    def test_oss_with_a_configuration_profile(self):
        clear_log(self.osslog)
        home = os.path.join(self.tmp, "home")
        with open(os.path.join(home, ".aliyun", "config.json"), "w") as f:
            json.dump({"current": "p", "profiles": [{"name": "p", "mode": "AK", "access_key_id": "AKOSS",
                                                     "access_key_secret": "OSS-SECRET"}]}, f)
        rc, err = self.trace("oss://obkt/my dir/sample.bam", {"HOME": home}, self.oss)
        self.assert_same_as_local(rc, err)
        self.assert_all_signed(self.osslog, {"obkt.oss-cn-hangzhou" + SUFFIX})

    def test_failures_name_the_file_and_the_cause(self):
        keys = {"AWS_ACCESS_KEY_ID": "AKENV", "AWS_SECRET_ACCESS_KEY": "ENV/SECRET+1"}
        cases = (("s3://bkt/my dir/missing.bam", keys, "No such file or directory"),
                 ("s3://bkt/forbidden.bam", keys, "Permission denied"),
                 ("s3://bkt/my dir/sample.bam", {}, "No aws credential configured"),
                 ("s3://bkt/my dir/sample.bam", {"AWS_ACCESS_KEY_ID": "AKENV"},
                  "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"),
                 ("oss://obkt/my dir/sample.bam", {}, "No aliyun credential configured"))
        for url, env, text in cases:
            with self.subTest(url=url, env=sorted(env)):
                rc, err = self.trace(url, env, self.s3 if url.startswith("s3") else self.oss)
                self.assertNotEqual(rc, 0)
                self.assertIn(text, err)
                self.assertIn(url, err)
                self.assertNotIn("ENV/SECRET+1", err)


if __name__ == "__main__":
    unittest.main()
