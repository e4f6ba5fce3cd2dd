"""Pardune runs end to end on the seeded structural-variant fixture
(sv_fixture.py, with the bwa wrapper as realignment command): the SV stage
finds the planted junctions (the independent scorer sv_score.py keeps its
floors) and its kept calls land in one indexed VCF that bcftools reads
without a word, that tabix answers through our index as through its own and
that bcftools sort leaves unchanged; the distributed run (shard runs, the
three merges, the sv_solver run) gives the records of the normal run; a
hand-made small-variant file given to sv_solver comes out masked by the SVs
as an independent reading of the previous/next rule says; the detector
switches, temporary files, statistics and the refusals of bad inputs and
option combinations."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_util as u  # noqa: E402
import sv_fixture  # noqa: E402
import sv_score  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "..", "..", "scripts", "sv-bwa-mem.sh")
BWA = shutil.which("bwa")
ART = shutil.which("art_illumina")
RECALL, PRECISION = 0.8, 0.9
SAMPLES = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]


records = u.vcf_data_lines


def sv_records(path):
    return [l for l in records(path) if "SVTYPE=" in l.split("\t")[7]]
header = u.vcf_header_without_run_line


def span(cols):
    """[start, end) of a record: END= of INFO, else POS-1 plus len(REF) (at least 1)."""
    start = int(cols[1]) - 1
    for entry in cols[7].split(";"):
        if entry.startswith("END="):
            return start, int(entry[4:])
    return start, start + max(len(cols[3]), 1)


def mask(cols, ext):
    start, end = span(cols)
    info = cols[7]
    if "IMPRECISE" in info:
        entries = dict(e.split("=", 1) for e in info.split(";") if "=" in e)
        if "CIPOS" in entries:
            start = max(0, start + int(entries["CIPOS"].split(",")[0]))
        if "CIEND" in entries:
            end = max(0, end + int(entries["CIEND"].split(",")[1]))
    return max(0, start - ext), end + ext


def expected_merge(small, svs, ext, order):
    """The output records: kept SVs sorted by contig and start, each before
    the small variants at or after its start; a small variant is dropped when
    it overlaps the mask of the SV written last before it or of the next one."""
    kept = [l for l in svs if l.split("\t")[6] in (".", "PASS")]
    key = lambda l: (order[l.split("\t")[0]], span(l.split("\t"))[0])  # noqa: E731
    queue = sorted(kept, key=key)
    out = []
    prev = nxt = None
    if queue:
        nxt = queue[0]
    for line in small:
        cols = line.split("\t")
        c, (s, e) = order[cols[0]], span(cols)
        while queue and key(queue[0]) <= (c, s):
            out.append(queue.pop(0))
            if queue:
                prev, nxt = nxt, queue[0]
        hit = False
        for m in (prev, nxt):
            if m is None or ext == 0:
                continue
            mc = m.split("\t")
            ms, me = mask(mc, ext)
            hit |= order[mc[0]] == c and s < me and ms < e
        if not hit:
            out.append(line)
    return out + queue


@u.need(BWA and ART and u.SAMTOOLS and u.BCFTOOLS and u.TABIX and u.BGZIP,
        "bwa, art_illumina, samtools, bcftools, tabix and bgzip")
class ParduneRunTest(u.ScratchTestCase):
    scratch_prefix = "e2e_pardune_run_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = sv_fixture.shared(30)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.reads = ["-i", os.path.join(cls.fx, "tumor.bam"), "-i", os.path.join(cls.fx, "normal.bam")]
        with open(cls.ref + ".fai") as f:
            cls.order = {line.split("\t")[0]: i for i, line in enumerate(f)}
        cls.runs = {}
        for mode in ("syn", "tn"):
            cls.runs[mode] = cls.pardune(mode, ["-t", "4"], cls.mode_args(mode))

    @classmethod
    def mode_args(cls, mode):
        return SAMPLES + ["--sv_map_cmd", WRAPPER] + (["--syn_mode"] if mode == "syn" else [])

    @classmethod
    def pardune(cls, tag, driver, algo, expect_rc=0, reads=True, out=None):
        """Runs Pardune in its own folder with its own job folder: (output, stderr, job folder)."""
        folder = os.path.join(cls.tmp, tag)
        os.makedirs(folder, exist_ok=True)
        job = os.path.join(cls.tmp, "job_" + tag)
        os.makedirs(job, exist_ok=True)
        out = out or os.path.join(folder, "out.vcf.gz")
        inputs = ["-r", cls.ref] + cls.reads if reads else []
        rc, err = u.run(u.DRIVER, list(driver) + ["--temp_dir", job] + inputs + ["--algo", "Pardune"] + list(algo) +
                        [out], cwd=folder)
        assert rc == expect_rc, (rc, err)
        return out, err, job

    def assert_valid(self, path):
        p = u.run_tool(u.BCFTOOLS, "view", path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode(), "")
        own = self.path("own_%d.vcf.gz" % len(os.listdir(self.tmp)))
        shutil.copy(path, own)
        subprocess.run([u.TABIX, "-f", "-p", "vcf", own], check=True)
        for region in ("chr1", "chr1:1-60000", "chr1:60001-150000", "chr2", "chr2:20000-60000"):
            ours = u.run_tool(u.TABIX, path, region, check=True).stdout
            theirs = u.run_tool(u.TABIX, own, region, check=True).stdout
            self.assertEqual(ours, theirs, region)
        # Sorting moves nothing; records at one position may trade places
        # (an SV goes before a small variant at its POS).
        s = u.run_tool(u.BCFTOOLS, "sort", "-Ov", path, check=True).stdout.decode()
        key = lambda lines: [tuple(l.split("\t")[:2]) for l in lines if not l.startswith("#")]  # noqa: E731
        self.assertEqual(key(s.splitlines()), key(records(path)))

    def test_planted_svs_are_found_in_a_valid_output(self):
        for mode in ("syn", "tn"):
            with self.subTest(mode=mode):
                out, err, job = self.runs[mode]
                self.assert_valid(out)
                s = sv_score.score(out, os.path.join(self.fx, "truth.tsv"), mode)
                self.assertGreaterEqual(s["recall"], RECALL, s)
                self.assertGreaterEqual(s["precision"], PRECISION, s)
                # Only kept SVs beside the small variants.
                self.assertTrue(sv_records(out))
                for line in sv_records(out):
                    self.assertIn(line.split("\t")[6], (".", "PASS"))
                self.assertIn("SV detections with %s \n" % ("DEL INV DUP" if mode == "syn" else "FUS"), err)
                self.assertIn("output file size: %d\n" % os.path.getsize(out), err)
                # The small-variant header with the SV definitions joined.
                hdr = "".join(header(out))
                self.assertTrue(hdr.startswith("##fileformat=VCFv4.2\n"))
                for text in ("##INFO=<ID=TLOD,", "##INFO=<ID=SVTYPE,", "##ALT=<ID=",
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"):
                    self.assertIn(text, hdr)
                # Temporary files go with the run.
                self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["out.vcf.gz", "out.vcf.gz.tbi"])
                self.assertEqual(os.listdir(job), [])

    def test_thread_count_changes_nothing(self):
        out, _, _ = self.pardune("syn_t1", ["-t", "1"], self.mode_args("syn"))
        self.assertEqual(records(out), records(self.runs["syn"][0]))
        self.assertEqual(header(out), header(self.runs["syn"][0]))

    def test_distributed_run_gives_the_normal_records(self):
        d = self.path("dist")
        os.makedirs(d, exist_ok=True)
        algo = self.mode_args("syn")
        shards = [["--shard", "chr1:1-70000"], ["--shard", "chr1:70001-150000", "--shard", "chr2"]]
        for i, shard in enumerate(shards):
            self.pardune("shard%d" % i, ["-t", "2"] + shard,
                         algo + ["--sv_data_tmp_output", os.path.join(d, "data%d.vcf.gz" % i),
                                 "--sv_mate_tmp_output", os.path.join(d, "mate%d.vcf.gz" % i)],
                         out=os.path.join(d, "part%d.vcf.gz" % i))
        for option, name, part in (("--merge", "pre", "part"), ("--merge_sv_data", "data", "data"),
                                   ("--merge_sv_mate", "mate", "mate")):
            rc, err = u.run(u.DRIVER, ["--algo", "Pardune", option, os.path.join(d, name + ".vcf.gz")] +
                            [os.path.join(d, "%s%d.vcf.gz" % (part, i)) for i in range(2)])
            self.assertEqual(rc, 0, err)
        named = {n: os.path.join(d, n + ".vcf.gz") for n in ("pre", "data", "mate")}
        out, err, job = self.pardune("solver", ["-t", "2"], algo + [
            "--sv_solver", "--pre_output", named["pre"], "--sv_data_tmp_output", named["data"],
            "--sv_mate_tmp_output", named["mate"]])
        self.assertEqual(records(out), records(self.runs["syn"][0]))
        self.assertEqual(header(out), header(self.runs["syn"][0]))
        self.assert_valid(out)
        # Files named by options stay.
        for path in named.values():
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(os.listdir(job), [])

    def small_variant_text(self, lines, samples=("TUMOR", "NORMAL")):
        with open(self.ref + ".fai") as f:
            contigs = "".join("##contig=<ID=%s,length=%s>\n" % tuple(l.split("\t")[:2]) for l in f)
        columns = "\tFORMAT\t" + "\t".join(samples) if samples else ""
        return ("##fileformat=VCFv4.2\n" + contigs +
                "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">\n"
                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + columns + "\n" + "".join(lines))

    def small_variant_file(self, name, lines, samples=("TUMOR", "NORMAL")):
        return u.indexed_vcf(self.path(name), self.small_variant_text(lines, samples))

    def solver(self, tag, pre, extra=(), expect_rc=0):
        """A solver run over the kept record files of a syn run."""
        return self.pardune(tag, ["-t", "2"], self.mode_args("syn") + list(extra) + [
            "--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", self.kept["data"],
            "--sv_mate_tmp_output", self.kept["mate"]], expect_rc=expect_rc)

    @classmethod
    def keep_files(cls):
        """A syn run that keeps its temporary files: their paths by kind."""
        if hasattr(cls, "kept"):
            return
        _, _, job = cls.pardune("keep", ["-t", "2"], cls.mode_args("syn") + ["--keep_tmp_output"])
        files = []
        for root, _, names in os.walk(job):
            files += [os.path.join(root, n) for n in names]
        cls.kept_files = files
        pick = lambda part: [f for f in files if part in os.path.basename(f) and f.endswith(".vcf.gz")]  # noqa: E731
        cls.kept = {"pre": pick("_pre_"), "sv": pick("_sv_"), "data": pick(".data.data_"), "mate": pick(".data.mat_")}
        for k in cls.kept:
            assert len(cls.kept[k]) == 1, (k, files)
            cls.kept[k] = cls.kept[k][0]

    def test_kept_temporary_files(self):
        self.keep_files()
        self.assertEqual(len(self.kept_files), 8, self.kept_files)
        for path in self.kept.values():
            self.assertTrue(os.path.exists(path + ".tbi"), path)
        # The kept SV VCF holds every kept record of the output.
        out = self.runs["syn"][0]
        self.assertEqual(sv_records(out),
                         [l for l in records(self.kept["sv"]) if l.split("\t")[6] in (".", "PASS")])
        # The small variants of the output come from the kept small-variant
        # VCF (those near an SV are masked).
        small = [l for l in records(out) if l not in sv_records(out)]
        self.assertTrue(set(small) <= set(records(self.kept["pre"])))

    def test_solver_masks_a_hand_made_small_variant_file(self):
        self.keep_files()
        svs = records(self.kept["sv"])
        self.assertTrue(svs)
        ref = u.read_fasta(self.ref)
        # Around every SV start and end: inside, at the same POS, within and
        # beyond the 1000-base mask of syn mode; and far from all of them.
        positions = set([("chr1", 5000), ("chr2", 70000)])
        for line in svs:
            cols = line.split("\t")
            s, e = span(cols)
            for p in (s + 1, s - 800, s - 1200, e - 1, e + 900, e + 1300, (s + e) // 2):
                if 0 < p <= len(ref[cols[0]]):
                    positions.add((cols[0], p))
        small = []
        for c, p in sorted(positions, key=lambda x: (self.order[x[0]], x[1])):
            base = ref[c][p - 1]
            alt = "A" if base != "A" else "C"
            small.append("%s\t%d\t.\t%s\t%s\t.\tPASS\tTLOD=12.50\tGT\t0/1\t0/0\n" % (c, p, base, alt))
        pre = self.small_variant_file("hand_pre.vcf", small)
        for ext in ("1000", "0"):
            with self.subTest(sv_mask_ext=ext):
                out, _, _ = self.solver("mask" + ext, pre, ["--sv_mask_ext", ext])
                got = records(out)
                want = expected_merge(small, svs, int(ext), self.order)
                self.assertEqual(got, want)
                if ext == "0":
                    self.assertEqual(len(got), len(small) + len([l for l in svs if l.split("\t")[6] in (".", "PASS")]))
                else:
                    self.assertLess(len(got), len(small))
                self.assert_valid(out)

    def test_solver_refuses_bad_small_variant_files(self):
        self.keep_files()
        good = "chr1\t100\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n"
        cases = [
            ("swapped", self.small_variant_file("swapped.vcf", [good], ("NORMAL", "TUMOR")),
             "Pardune: the sample columns of "),
            ("unsorted", self.small_variant_file("unsorted.vcf", ["chr2\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n",
                                                                  good]),
             "is out of reference order: chr1\t100"),
        ]
        # A contig the reference lacks: bgzip alone, tabix would want it in the header.
        plain = u.write_file(self.path("foreign.vcf"), self.small_variant_text(
            [good, "chrZ\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n"]))
        subprocess.run([u.BGZIP, "-f", plain], check=True)
        cases.append(("foreign", plain + ".gz", "names a contig that is not in the reference: chrZ"))
        for tag, pre, message in cases:
            with self.subTest(tag):
                out, err, _ = self.solver(tag, pre, expect_rc=1)
                self.assertIn(message, err)
                self.assertIn(pre, err)
                # Columns are checked before the walk, order and contigs as the file is merged.
                self.assertEqual("SV detections with" in err, tag != "swapped")
                self.assertFalse(os.path.exists(out))
                self.assertEqual(sorted(os.listdir(os.path.dirname(out))), [])

    def test_detector_switches(self):
        seq = u.read_fasta(self.ref)["chr1"]
        base = seq[4999]
        alt = "A" if base != "A" else "C"
        # A lower-case record (bcftools keeps the case) and a filtered one.
        low = seq[6999]
        low_alt = "A" if low != "A" else "C"
        given = u.indexed_vcf(self.path("given.vcf"), self.small_variant_text(
            ["chr1\t5000\t.\t%s\t%s\t.\tPASS\t.\n" % (base, alt),
             "chr1\t6000\t.\t%s\t%s\t.\tLowQual\t.\n" % (seq[5999], "A" if seq[5999] != "A" else "C"),
             "chr1\t7000\t.\t%s\t%s\t.\t.\t.\n" % (low.lower(), low_alt.lower())], ()))
        normal = self.runs["syn"][0]
        for tag, extra in (("nosv", ["--disable_detector", "sv"]), ("given", ["--given", given]),
                           ("nosnv", ["--disable_detector", "snv_indel"])):
            with self.subTest(tag):
                out, err, job = self.pardune(tag, ["-t", "2"], self.mode_args("syn") + extra)
                self.assert_valid(out)
                self.assertEqual(os.listdir(job), [])
                if tag == "nosnv":
                    self.assertEqual(records(out), sv_records(normal))
                    self.assertEqual(header(out), header(normal))
                    self.assertIn("SV detections with", err)
                else:
                    # The small-variant detector wrote the output itself.
                    self.assertNotIn("SV detections with", err)
                    self.assertEqual(sv_records(out), [])
                    self.assertNotIn("##ALT=<ID=DEL", "".join(header(out)))
                    if tag == "given":
                        # A given allele is reported whatever its evidence.
                        sites = [l.split("\t")[:2] + l.split("\t")[3:5] for l in records(out)]
                        self.assertIn(["chr1", "5000", base, alt], sites)
                        self.assertIn(["chr1", "7000", low, low_alt], sites)
                        # The filtered record is left out, with a word.
                        self.assertNotIn("6000", [x[1] for x in sites if x[0] == "chr1"])
                        self.assertIn("1 record of the given vcf %s not genotyped" % given, err)

    def test_option_combinations_are_refused(self):
        d = self.path("combos")
        os.makedirs(d, exist_ok=True)
        data, mate, pre = (os.path.join(d, n) for n in ("d.vcf.gz", "m.vcf.gz", "p.vcf.gz"))
        cases = [
            ([], ["--disable_detector", "sv,snv_indel"], "Pardune: sv and snv_indel detectors cannot be both disabled"),
            ([], ["--disable_detector", "sv", "--sv_solver"], "Pardune: Cannot run --sv_solver when --disable_sv is on"),
            (["--shard", "chr1"], ["--sv_solver"], "Pardune: --sv_solver and sharded mode are exclusive"),
            ([], ["--sv_solver", "--pre_output", pre],
             "Pardune: --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output"),
            (["--shard", "chr1"], ["--pre_output", pre], "Pardune: sharded mode doesn't need --pre_output"),
            (["--shard", "chr1"], ["--sv_data_tmp_output", data],
             "Pardune: sharded mode requires options --data_tmp_output --mate_tmp_output"),
            ([], ["--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate],
             "Pardune: cannot read %s: No such file or directory" % pre),
        ]
        out = os.path.join(d, "out.vcf.gz")
        for driver, algo, message in cases:
            with self.subTest(message):
                rc, err = u.run(u.DRIVER, driver + ["-r", self.ref] + self.reads + ["--algo", "Pardune"] + SAMPLES +
                                algo + [out], cwd=d)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(d), [])
        # The solver's inputs join the check that no output is an input.
        self.keep_files()
        rc, err = u.run(u.DRIVER, ["-r", self.ref] + self.reads + ["--algo", "Pardune"] + SAMPLES + [
            "--sv_solver", "--pre_output", self.kept["pre"], "--sv_data_tmp_output", self.kept["data"],
            "--sv_mate_tmp_output", self.kept["mate"], self.kept["data"]], cwd=d)
        self.assertNotEqual(rc, 0)
        self.assertIn("is the input", err)


if __name__ == "__main__":
    unittest.main()
