"""What an input holds is data: a model file sets an algo's tuning values
only (never a file, folder, program or command), a model that does not open
says why, a model that inflates past its bound is refused while inflating, one
whose parse would hold too many values is refused before it is parsed,
texts of inputs stay one field of one header line, and a URL's password goes
into no output."""
import base64
import json
import os
import resource
import shutil
import struct
import subprocess
import threading
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run

try:
    import model_file
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")


def header_lines(tool, *args):
    p = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("%s %s: %s" % (tool, args, p.stderr.decode(errors="replace")))
    return p.stdout.decode(errors="replace").splitlines()


@need(DRIVER, "the driver (QV_DRIVER)")
@need(model_file, "the python cryptography module")
class ModelFileBounds(ScratchTestCase):
    scratch_prefix = "e2e_hostile_models_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = model_file.builtin_key(cls.tmp)

    def model(self, name, doc, key=None):
        return model_file.seal_model_file(self.path(name), json.dumps(doc), key or self.key)

    def call(self, algo, model, out, *extra):
        return run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", algo, "--model", model]
                   + list(extra) + [out], timeout=120)

    def test_model_options_that_name_files_or_commands_are_refused(self):
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        pwned = self.path("PWNED")
        dbsnp = os.path.join(TESTDATA, "ref.fa")
        rows = [
            ("shell command", "Pardune", "\x01--sv_map_cmd\x01touch " + pwned, "sv_map_cmd", "program or command"),
            ("output file", "Vuzizavazi", "--bam_output " + os.path.join(elsewhere, "x.bam"), "bam_output", "file"),
            ("output file glued", "Vuzizavazi", "--call_conf 20 --bam_output=" + os.path.join(elsewhere, "y.bam"),
             "bam_output", "file"),
            ("input file", "Vuzizavazi", "-d " + dbsnp, "dbsnp", "file"),
            ("path of a mode", "Pardune", "--pre_output " + os.path.join(elsewhere, "p"), "pre_output",
             "file or folder"),
            ("scored copy", "Kestrane", "--apply " + os.path.join(elsewhere, "scored.vcf.gz"), "apply",
             "file or folder"),
            ("output prefix", "Mirrowen", "--output_segmented " + os.path.join(elsewhere, "s"), "output_segmented",
             "file or folder"),
        ]
        for case, algo, params, option, kind in rows:
            with self.subTest(case=case):
                model = self.model(case.replace(" ", "_") + ".model",
                                   {"algo_name": algo, "model_ID": "M1", "algo_param": params})
                out = self.path("out.vcf.gz")
                rc, err = self.call(algo, model, out)
                self.assertEqual(rc, 1, err)
                self.assertIn("%s: the model file %s sets --%s, which names a %s: a model may set tuning values "
                              "only" % (algo, model, option, kind), err)
                self.assertFalse(os.path.exists(pwned))
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertFalse(os.path.exists(out))
        # The option typed on the command line is the user's own.
        out = self.path("typed.vcf.gz")
        model = self.model("tuning_only.model", {"algo_name": "Vuzizavazi", "model_ID": "M1", "algo_param": ""})
        rc, err = self.call("Vuzizavazi", model, out, "--bam_output", os.path.join(elsewhere, "typed.bam"))
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(os.path.join(elsewhere, "typed.bam")))

    @need(BCFTOOLS, "bcftools")
    def test_model_options_are_recorded_beside_the_typed_ones(self):
        model = self.model("tuning.model", {"algo_name": "Vuzizavazi", "model_ID": "M7",
                                            "algo_param": "--call_conf 17 --emit_conf 12"})
        out = self.path("tuned.vcf.gz")
        rc, err = self.call("Vuzizavazi", model, out)
        self.assertEqual(rc, 0, err)
        lines = header_lines(BCFTOOLS, "view", "-h", out)
        cmd = [l for l in lines if l.startswith("##QuorvaneCommandLine.Vuzizavazi=")]
        self.assertEqual(len(cmd), 1, lines)
        self.assertIn("--model %s (model options: --call_conf 17 --emit_conf 12) %s" % (model, out), cmd[0])
        self.assertIn("##QuorvaneModelID=M7", lines)

    @need(BCFTOOLS, "bcftools")
    def test_model_id_that_would_break_a_header_line_is_refused(self):
        forged = "M1\n##forged=1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t100\t.\tA\tC\t50\tPASS\t."
        for case, model_id, why in (("newline", forged, "a newline"), ("tab", "M1\tx", "a tab"),
                                    ("carriage return", "M1\rx", "a carriage return")):
            with self.subTest(case=case):
                model = self.model("id_%s.model" % case.replace(" ", "_"),
                                   {"algo_name": "Vuzizavazi", "model_ID": model_id, "algo_param": ""})
                out = self.path("id.vcf.gz")
                rc, err = self.call("Vuzizavazi", model, out)
                self.assertEqual(rc, 1, err)
                self.assertIn("Vuzizavazi: Invalid model file %s: its model_ID holds %s" % (model, why), err)
                self.assertFalse(os.path.exists(out))

    def test_a_model_that_does_not_open_says_why(self):
        doc = {"algo_name": "Vuzizavazi", "model_ID": "M1", "algo_param": ""}
        other = self.path("other.pem")
        with open(other, "wb") as f:
            f.write(rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        foreign = self.model("foreign.model", doc, key=other)
        good = self.model("good.model", doc)
        with open(good, "rb") as f:
            env = bytearray(base64.b64decode(f.read()))
        env[-20] ^= 1  # a bit of the sealed payload
        damaged = self.path("damaged.model")
        with open(damaged, "wb") as f:
            f.write(base64.encodebytes(bytes(env)))
        for case, model, why in (("another key pair", foreign, "the model is sealed for another key pair"),
                                 ("altered", damaged, "the model data is damaged (altered or cut short)")):
            with self.subTest(case=case):
                rc, err = self.call("Vuzizavazi", model, self.path("never.vcf.gz"))
                self.assertEqual(rc, 1, err)
                self.assertIn("Failed to decode model data\nError: %s: %s" % (model, why), err)
        rc, err = self.call("Vuzizavazi", good, self.path("good.vcf.gz"))
        self.assertEqual(rc, 0, err)

    def test_an_inflate_bomb_is_refused_while_inflating(self):
        # 1 GiB of zeros in about a megabyte: held whole, it would take more
        # than 1 GiB of memory.
        bomb = model_file.seal_model_file(self.path("bomb.model"), None, self.key,
                                          compressed=model_file.zeros_compressed(1 << 30))
        self.assertLess(os.path.getsize(bomb), 4 << 20)
        rc, err, peak = run_measured(["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", "Vuzizavazi",
                                      "--model", bomb, self.path("bomb.vcf.gz")])
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to decode model data\nError: %s: the model data inflates past 64 MiB" % bomb, err)
        if not e2e_util.SANITIZERS:
            self.assertLess(peak, 800 * 1024, "peak memory in KiB")

    def test_a_model_whose_parse_would_cost_too_much_is_refused_before_parsing(self):
        # Small files, under the inflate bound, whose parse would take
        # gigabytes ("{}" costs some 80 bytes parsed): the child may map
        # 1 GiB, so a parse that went ahead would fail for memory.
        if e2e_util.SANITIZERS:
            self.skipTest("an address-space limit leaves the sanitizer's shadow memory no room")

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        def doc(extra):
            return '{"algo_name": "Vuzizavazi", "model_ID": "M1", "algo_param": "", "x": %s}' % extra

        n = 20 * 1000 * 1000
        rows = [
            ("empty objects", doc("[" + "{}," * n + "{}]"), "holds more than 1048576 objects and arrays"),
            ("numbers", doc("[" + "0," * (9 << 20) + "0]"), "holds more than 8388608 values"),
            ("keys", doc('{"' + '":0,"'.join(map(str, range(4200000))) + '":0,"e":0}'),
             "holds more than 8388608 values"),
            ("nesting", doc("[" * 100000 + "]" * 100000), "nests deeper than 64 levels"),
        ]
        for case, payload, why in rows:
            with self.subTest(case=case):
                # The fastest level: tens of megabytes of text.
                model = model_file.seal_model_file(self.path(case.replace(" ", "_") + ".model"), payload, self.key,
                                                   level=1)
                self.assertLess(os.path.getsize(model), 16 << 20)
                out = self.path("costly.vcf.gz")
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", "Vuzizavazi",
                                       "--model", model, out], timeout=120, preexec_fn=limited)
                self.assertEqual(rc, 1, err)
                self.assertIn("Failed to decode model data\nError: %s: the model data %s, past what a model holds"
                              % (model, why), err)
                self.assertFalse(os.path.exists(out))
        # The same model at a modest size applies under the same limit.
        model = model_file.seal_model_file(self.path("modest.model"), doc("[" + "{}," * 1000 + "{}]"), self.key)
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", "Vuzizavazi", "--model",
                               model, self.path("modest.vcf.gz")], timeout=120, preexec_fn=limited)
        self.assertEqual(rc, 0, err)


@need(DRIVER, "the driver (QV_DRIVER)")
class HeaderTextStaysOneLine(ScratchTestCase):
    """A text of an input with a newline or tab (a file name, a read-group
    field) never adds a header line, a field or a record to an output."""
    scratch_prefix = "e2e_hostile_headers_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A BAM whose name would forge SAM and VCF header lines and a record.
        cls.name = "in\n@CO\tforged\n##forged=1\nchr1\t100\t.\tA\tC\t50\tPASS\t.\n.bam"
        cls.bam = os.path.join(cls.tmp, cls.name)
        os.symlink(os.path.abspath(BAM), cls.bam)
        os.symlink(os.path.abspath(BAM) + ".bai", cls.bam + ".bai")

    @need(BCFTOOLS, "bcftools")
    @need(SAMTOOLS, "samtools")
    def test_a_file_name_with_line_breaks_stays_in_its_command_line(self):
        vcf, bam, table = self.path("calls.vcf.gz"), self.path("copy.bam"), self.path("wgs.txt")
        rc, err = run(DRIVER, ["-r", REF, "-i", self.bam, "--interval", "chr1:1-4000", "--algo", "Vuzizavazi", vcf,
                               "--algo", "ReadWriter", bam, "--algo", "WgsMetricsAlgo", table], timeout=120)
        self.assertEqual(rc, 0, err)
        shown = "in\\n@CO\\tforged\\n##forged=1\\nchr1\\t100"
        lines = header_lines(BCFTOOLS, "view", "-h", vcf)
        self.assertFalse([l for l in lines if l.startswith("##forged")], lines)
        self.assertEqual(sum(1 for l in lines if l.startswith("#CHROM")), 1)
        # In a quoted VCF value the backslashes are escaped in turn.
        self.assertIn(shown.replace("\\", "\\\\"),
                      [l for l in lines if l.startswith("##QuorvaneCommandLine.Vuzizavazi=")][0])
        sam = header_lines(SAMTOOLS, "view", "-H", bam)
        self.assertFalse([l for l in sam if l.startswith("@CO\tforged") or l.startswith("##")], sam)
        pg = [l for l in sam if l.startswith("@PG\tID:quorvane-ReadWriter")]
        self.assertTrue(pg and shown in pg[-1], sam)
        with open(table) as f:
            text = f.read().splitlines()
        self.assertFalse([l for l in text if l.startswith("##forged") or l.startswith("@CO")], text[:5])
        self.assertIn(shown, [l for l in text if l.startswith("#QuorvaneCommandLine:")][0])

    @need(BGZIP, "bgzip")
    @need(SAMTOOLS, "samtools")
    def test_a_nul_byte_in_a_bam_header_is_said(self):
        text = (b"@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:15000\n"
                b"@SQ\tSN:chr3\tLN:13502\n@RG\tID:r\tSM:s\n@CO\tbefore\x00after\n@CO\tlost\n")
        raw = b"BAM\x01" + struct.pack("<i", len(text)) + text + struct.pack("<i", 3)
        for name, length in ((b"chr1", 20000), (b"chr2", 15000), (b"chr3", 13502)):
            raw += struct.pack("<i", len(name) + 1) + name + b"\0" + struct.pack("<i", length)
        bam = self.path("nul.bam")
        with open(bam, "wb") as f:
            subprocess.run([BGZIP, "-c"], input=raw, stdout=f, check=True)
        subprocess.run([SAMTOOLS, "index", bam], check=True)
        out = self.path("nul_copy.bam")
        rc, err = run(DRIVER, ["-r", REF, "-i", bam, "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        self.assertIn("Warning: BAM file %s: a NUL byte in its header text at line 6 ends the text; what follows "
                      "it is ignored" % bam, err)

    def test_a_read_group_field_with_a_line_break_is_refused(self):
        for case, value, why in (("newline", "x=ID:x\tSM:a\\nchr1", "a newline"),
                                 ("carriage return", "x=ID:x\tSM:a\rb", "a carriage return"),
                                 # Typed as the escape, read as the character, not as "r".
                                 ("escaped carriage return", "x=ID:x\\tSM:a\\rb", "a carriage return")):
            with self.subTest(case=case):
                out = self.path("rg.bam")
                rc, err = run(DRIVER, ["-r", REF, "--replace_rg", value, "-i", BAM, "--algo", "ReadWriter", out])
                self.assertEqual(rc, 1, err)
                self.assertIn("replace_rg: Invalid option \"%s\": the SM field holds %s" % (value, why), err)
                self.assertFalse(os.path.exists(out))


def run_measured(args):
    """(returncode, stderr, peak memory in KiB) of one driver run."""
    p = subprocess.Popen([DRIVER] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=e2e_util.clean_env())
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss


@need(DRIVER, "the driver (QV_DRIVER)")
class LongLinesRefusedWhileRead(ScratchTestCase):
    """A text line past the 16 MiB limit is refused as it is read, whatever
    reader takes it: never held whole."""
    scratch_prefix = "e2e_hostile_lines_"

    def test_interval_line_from_a_stream(self):
        # 1 GiB of one line through a pipe: only a reader that stops at its
        # limit finishes, in little memory.
        fifo = self.path("long.bed")
        os.mkfifo(fifo)

        def feed():
            try:
                with open(fifo, "wb") as f:
                    f.write(b"chr1\t0\t100\t")
                    block = b"x" * (1 << 20)
                    for _ in range(1024):
                        f.write(block)
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        rc, err, peak = run_measured(["-r", REF, "-i", BAM, "--interval", fifo, "--algo", "ReadWriter",
                                      self.path("never.bam")])
        writer.join(60)
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to read header at line 1 of %s: a line longer than 16777215 bytes" % fifo, err)
        if not e2e_util.SANITIZERS:
            self.assertLess(peak, 400 * 1024, "peak memory in KiB")
        self.assertFalse(os.path.exists(self.path("never.bam")))

    def test_vcf_header_line(self):
        vcf = self.file("long.vcf", "##fileformat=VCFv4.2\n##long=" + "x" * (17 << 20) + "\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tC\t50\tPASS\t.\n")
        rc, err, _ = run_measured(["-r", REF, "-i", BAM, "--interval", vcf, "--algo", "ReadWriter",
                                   self.path("never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to read header at line 2: a line longer than 16777215 bytes", err)
        self.assertIn("Failed to load VCF file %s as interval list" % vcf, err)


@need(DRIVER, "the driver (QV_DRIVER)")
class UrlPasswordsMasked(ScratchTestCase):
    """A URL's password is written as user:***@ wherever the command line
    goes: the VCF and BAM headers, the metrics tables and the cmdline line."""
    scratch_prefix = "e2e_hostile_urls_"

    @need(BCFTOOLS, "bcftools")
    @need(SAMTOOLS, "samtools")
    def test_password_masked_in_every_output(self):
        # A local path that holds URL text: it opens as a file, and its
        # command-line word carries a password.
        folder = os.path.join(self.tmp, "http:", "user:s3cret@host")
        os.makedirs(folder)
        for suffix in ("", ".bai"):
            shutil.copy(BAM + suffix, os.path.join(folder, "x.bam" + suffix))
        path = self.tmp + "/http://user:s3cret@host/x.bam"
        vcf, bam, table = self.path("calls.vcf.gz"), self.path("copy.bam"), self.path("wgs.txt")
        rc, err = run(DRIVER, ["-r", REF, "-i", path, "--interval", "chr1:1-4000", "--algo", "Vuzizavazi", vcf,
                               "--algo", "ReadWriter", bam, "--algo", "WgsMetricsAlgo", table], timeout=120)
        self.assertEqual(rc, 0, err)
        masked = "http://user:***@host/x.bam"
        cmdline = [l for l in err.splitlines() if l.startswith("cmdline: ")]
        self.assertTrue(cmdline and masked in cmdline[0], err)
        vcf_lines = [l for l in header_lines(BCFTOOLS, "view", "-h", vcf) if "CommandLine" in l]
        sam_lines = [l for l in header_lines(SAMTOOLS, "view", "-H", bam) if l.startswith("@PG")]
        with open(table) as f:
            table_lines = [l for l in f.read().splitlines() if l.startswith("#QuorvaneCommandLine:")]
        for where, lines in (("vcf", vcf_lines), ("bam", sam_lines), ("table", table_lines)):
            with self.subTest(where=where):
                self.assertTrue(lines)
                self.assertTrue(any(masked in l for l in lines), lines)
                self.assertFalse(any("s3cret" in l for l in lines), lines)
        self.assertNotIn("s3cret", err)


if __name__ == "__main__":
    unittest.main()
