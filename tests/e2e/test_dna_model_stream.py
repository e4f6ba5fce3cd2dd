"""DNAModelApply without a reference (the input streamed from a path, from
standard input or from a descriptor) and Kestrane scoring its own output
with --apply, end to end: the three routes (traversal DNAModelApply, the
streamer, --apply) write the same records, headers that differ only in the
command-line line; the streamer's verdicts on shifted contigs equal the
independent judge's (dna_model_fixture.py); bcftools reads every output with
nothing on stderr and tabix queries through our index equal those through
its own; the same output for 1, 2 and 8 threads; the refused inputs."""
import gzip
import os
import shutil
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, TABIX, ScratchTestCase, indexed_vcf, need, run

try:
    import numpy  # noqa: F401
    import xgboost  # noqa: F401
    import dna_model_fixture as fx
    import test_dna_model_apply as base
except ImportError:  # judged by need() below
    fx = None

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.environ.get("QV_TESTDATA", os.path.join(HERE, "..", "..", "testdata"))
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
THREADS = ("1", "2", "8")


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return f.read()


def split(path, drop="##QuorvaneCommandLine.DNAModelApply="):
    """(header lines without the command lines starting with drop, data
    lines)."""
    lines = read_text(path).splitlines(True)
    head = [l for l in lines if l.startswith("#") and not l.startswith(drop)]
    return head, [l for l in lines if not l.startswith("#")]


def shifted(text, shift, lengths):
    """text with every record of a contig in shift moved by shift[contig]
    and the contig lengths of lengths."""
    out = []
    for line in text.splitlines(True):
        if line.startswith("##contig=<ID="):
            cid = line.split("ID=")[1].split(",")[0]
            line = "##contig=<ID=%s,length=%d>\n" % (cid, lengths.get(cid, 20000))
        elif not line.startswith("#"):
            c = line.split("\t")
            c[1] = str(int(c[1]) + shift.get(c[0], 0))
            line = "\t".join(c)
        out.append(line)
    return "".join(out)


def packed_model(tmp, vcfs):
    """Diploid boosters trained on vcfs, and the model file DNAModelTrain
    packs from them (its "algo_name" is Kestrane)."""
    boosters = fx.train_models(vcfs, tmp, 2)
    param = fx.write_json(os.path.join(tmp, "m.json"), fx.param_doc(boosters))
    model = os.path.join(tmp, "m.model")
    rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, model])
    assert rc == 0, err
    return boosters, model


def check_valid(test, out):
    """bcftools reads it quietly; tabix through our index answers as
    through its own."""
    p = subprocess.run([BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    test.assertEqual((p.returncode, p.stderr), (0, b""))
    own = out + ".own.vcf.gz"
    shutil.copyfile(out, own)
    subprocess.run([TABIX, "-f", "-p", "vcf", own], check=True)
    contigs = subprocess.run([TABIX, "-l", out], check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    test.assertEqual(contigs, subprocess.run([TABIX, "-l", own], check=True, stdout=subprocess.PIPE,
                                             text=True).stdout.split())
    for contig in contigs:
        for region in (contig, contig + ":1-9999", contig + ":9990-10010", contig + ":10001-40000"):
            got = subprocess.run([TABIX, out, region], check=True, stdout=subprocess.PIPE).stdout
            want = subprocess.run([TABIX, own, region], check=True, stdout=subprocess.PIPE).stdout
            test.assertEqual(got, want, region)


@need(DRIVER and BCFTOOLS and TABIX, "the driver, bcftools and tabix")
@need(fx is not None, "python3-xgboost and python3-numpy")
class DNAModelStreamTest(ScratchTestCase):
    scratch_prefix = "dnastream_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.text = {"diploid": fx.vcf_text(11, 2, False), "gvcf": fx.vcf_text(13, 2, True)}
        cls.vcfs = {n: indexed_vcf(os.path.join(cls.tmp, n + ".vcf"), t) for n, t in cls.text.items()}
        cls.boosters, cls.model = packed_model(cls.tmp, [cls.vcfs["diploid"], cls.vcfs["gvcf"]])

    def stream(self, name, vcf=None, threads="8", stdin=None, pass_fds=(), expect=0):
        out = self.path(name)
        args = [DRIVER, "-t", threads, "--algo", "DNAModelApply", "-m", self.model] + (["-v", vcf] if vcf else [])
        p = subprocess.run(args + [out], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           pass_fds=pass_fds)
        err = p.stderr.decode(errors="replace")
        if expect == 0:
            self.assertEqual(p.returncode, 0, err)
        return out, p.returncode, err

    def traverse(self, name, vcf, threads="8"):
        out = self.path(name)
        rc, err = run(DRIVER, ["-t", threads, "-r", REF, "--algo", "DNAModelApply", "-m", self.model, "-v", vcf, out])
        self.assertEqual(rc, 0, err)
        return out

    def test_streamer_equals_traversal_from_every_input(self):
        for name, vcf in self.vcfs.items():
            want_head, want = split(self.traverse(name + ".t.vcf.gz", vcf))
            plain = self.path(name + ".plain.vcf")
            with open(plain, "w") as f:
                f.write(self.text[name])
            for threads in THREADS:
                with self.subTest(vcf=name, threads=threads, input="path"):
                    out, _, _ = self.stream("%s.p%s.vcf.gz" % (name, threads), vcf, threads)
                    self.assertEqual(split(out), (want_head, want))
                    if threads == "8":
                        check_valid(self, out)
            with self.subTest(vcf=name, input="standard input"), open(plain, "rb") as f:
                out, _, _ = self.stream(name + ".stdin.vcf.gz", stdin=f)
                self.assertEqual(split(out), (want_head, want))
            with self.subTest(vcf=name, input="descriptor"), open(plain, "rb") as f:
                out, _, _ = self.stream(name + ".fd.vcf.gz", "&%d" % f.fileno(), pass_fds=(f.fileno(),))
                self.assertEqual(split(out), (want_head, want))
            with self.subTest(vcf=name, input="plain output"):
                out, _, _ = self.stream(name + ".out.vcf", vcf)
                self.assertEqual(split(out)[1], want)

    def test_edge_cases_against_the_judge(self):
        text = self.text["diploid"]
        chr1 = [int(l.split("\t")[1]) for l in text.splitlines() if l.startswith("chr1\t")]
        near = min(chr1, key=lambda p: abs(p - 10000))
        cases = [
            ("two contigs", text),
            ("contig starting at 25,000", shifted(text, {"chr1": 25000 - 1}, {"chr1": 50000})),
            ("record at 9,999 and its neighbours", shifted(text, {"chr1": 10000 - near}, {"chr1": 40000})),
            ("one contig", "".join(l for l in text.splitlines(True) if not l.startswith("chr2\t"))),
        ]
        for i, (what, case) in enumerate(cases):
            with self.subTest(case=what):
                vcf = indexed_vcf(self.path("edge%d.vcf" % i), case)
                out, _, _ = self.stream("edge%d.out.vcf.gz" % i, vcf)
                want = fx.expected(vcf, self.boosters, 2, False)
                got = base.verdicts(out)
                self.assertEqual(len(got), len(want))
                for r in got:
                    self.assertEqual((r[2], r[3], r[4], r[5]), want[(r[0], r[1])], r)
                self.assertEqual(base.query(out, base.KEPT), base.query(vcf, base.KEPT))
                check_valid(self, out)
        empty = self.path("empty.vcf")
        with open(empty, "w") as f:
            f.write(fx.header(False))
        out, _, _ = self.stream("empty.out.vcf.gz", empty)
        self.assertEqual(split(out)[1], [])
        self.assertIn("##INFO=<ID=ML_PROB,", read_text(out))

    def test_refused_inputs(self):
        lines = self.text["diploid"].splitlines(True)
        head = [l for l in lines if l.startswith("#")]
        body = [l for l in lines if not l.startswith("#")]
        chr1 = [l for l in body if l.startswith("chr1\t")]
        chr2 = [l for l in body if l.startswith("chr2\t")]
        corrupt = chr1[3].split("\t")
        corrupt[1] = "x"
        cases = [
            ("truncated", head + body[:-1] + [body[-1].rstrip("\n")], "DNAModelApply: Truncated vcf input"),
            ("corrupt line", head + chr1[:3] + ["\t".join(corrupt)] + chr1[4:], "DNAModelApply: Corrupted vcf input"),
            ("contig coming back", head + chr1[:5] + chr2 + chr1[5:],
             "DNAModelApply: unsorted vcf input at chr1:" + chr1[5].split("\t")[1]),
            ("record behind a window", head + chr1[:-1] + [chr1[0]],
             "DNAModelApply: unsorted vcf input at chr1:" + chr1[0].split("\t")[1]),
        ]
        for i, (what, text, message) in enumerate(cases):
            with self.subTest(case=what):
                vcf = self.path("bad%d.vcf" % i)
                with open(vcf, "w") as f:
                    f.write("".join(text))
                out, rc, err = self.stream("bad%d.out.vcf.gz" % i, vcf, expect=1)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message + "\n", err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(out))
        out, rc, err = self.stream("absent.out.vcf.gz", self.path("absent.vcf"), expect=1)
        self.assertNotEqual(rc, 0)
        self.assertIn("DNAModelApply: Failed to open vcf file %s: No such file or directory" % self.path("absent.vcf"),
                      err)


@need(DRIVER and BCFTOOLS and TABIX, "the driver, bcftools and tabix")
@need(fx is not None, "python3-xgboost and python3-numpy")
class KestraneApplyTest(ScratchTestCase):
    scratch_prefix = "kapply_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, cls.model = packed_model(cls.tmp, [indexed_vcf(os.path.join(cls.tmp, "d.vcf"), fx.vcf_text(11, 2, False))])

    def call(self, out, scored, threads="8", expect=0):
        rc, err = run(DRIVER, ["-t", threads, "-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model,
                               "--apply", scored, out])
        if expect == 0:
            self.assertEqual(rc, 0, err)
        return rc, err

    def test_three_routes_give_the_same_records(self):
        first = None
        for ext in (".vcf.gz", ".vcf"):
            for threads in THREADS:
                with self.subTest(output=ext, threads=threads):
                    out = self.path("k%s%s" % (threads, ext))
                    scored = self.path("s%s%s.vcf.gz" % (threads, ext))
                    self.call(out, scored, threads)
                    self.assertTrue(os.path.exists(out))
                    # Each run's caller writes its own command line.
                    head, data = split(scored, "##QuorvaneCommandLine")
                    self.assertGreater(len(data), 10)
                    self.assertTrue(any(";ML_PROB=" in l for l in data))
                    if first is None:
                        first = (head, data)
                        check_valid(self, scored)
                    self.assertEqual((head, data), first)
                    if ext == ".vcf.gz" and threads == "8":
                        traversed = self.path("t.vcf.gz")
                        rc, err = run(DRIVER, ["-t", "8", "-r", REF, "--algo", "DNAModelApply", "-m", self.model, "-v",
                                               out, traversed])
                        self.assertEqual(rc, 0, err)
                        streamed = self.path("st.vcf.gz")
                        rc, err = run(DRIVER, ["-t", "8", "--algo", "DNAModelApply", "-m", self.model, "-v", out,
                                               streamed])
                        self.assertEqual(rc, 0, err)
                        for other in (traversed, streamed):
                            self.assertEqual(split(other), split(scored))
                        self.assertIn("##QuorvaneCommandLine.DNAModelApply=", read_text(traversed))
                        self.assertNotIn("##QuorvaneCommandLine.DNAModelApply=", read_text(scored))

    def test_refusals_and_stage_failures(self):
        # The last: the scored output cannot be made; the stage's failure
        # reaches the end of the run, which fails with it.
        cases = [
            (["-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model, "--apply", self.path("s.vcf.gz"),
              "-"], "Kestrane: apply needs a local output file, not -"),
            (["-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model, "--apply", BAM,
              self.path("o.vcf.gz")], BAM),
            (["-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model, "--apply", self.path("o.vcf.gz"),
              self.path("o.vcf.gz")], "given more than once"),
            (["-r", REF, "-i", BAM, "--algo", "Kestrane", "--model", self.model, "--apply",
              os.path.join(self.tmp, "nodir", "s.vcf.gz"), self.path("o.vcf.gz")],
             "Kestrane: Failed to open output file %s: No such file or directory" % os.path.join(self.tmp, "nodir",
                                                                                                  "s.vcf.gz")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(self.path("o.vcf.gz")))


if __name__ == "__main__":
    unittest.main()
