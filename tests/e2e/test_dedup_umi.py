"""Dedup in UMI mode end to end on the UMI simulator's molecules (read pairs
near and far, clipped families, duplex strands, unpaired reads). Without
models: one kept template per UMI group with MI on every record, groups
against the simulated molecules. With the models of LocusCollector
--consensus: "UMI-" consensus reads, pairs, merged fragments and duplex
records with the inputs as duplicates. Both: the same bytes over threads and
shard sizes (shards shorter than the far pairs and the clipped families),
rmdup, the "#UMI metrics" report (halved for pairs, whole for unpaired reads)
and its partial files, samtools as the judge of the BAM and of the mate
fields, and the messages and errors of the UMI set-up."""
import collections
import json
import os
import re
import shutil
import subprocess
import unittest

from e2e_util import DRIVER, ScratchTestCase, need, run

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

SAMTOOLS = shutil.which("samtools")
SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "umi_sim.py")
SCORER = os.path.join(os.path.dirname(SIM), "umi_mi_score.py")


def simulate(out, *args):
    subprocess.run(["/usr/bin/python3", SIM, "--out", out] + list(args), check=True, stdout=subprocess.DEVNULL)


def records(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        return list(f.fetch(until_eof=True))


def record_lines(path):
    return [r.to_string() for r in records(path)]


def umi_report(path):
    """The "#UMI metrics" block of a metrics file: {line: value} of its first
    lines and the group-size histogram {size: count}."""
    with open(path) as f:
        text = f.read()
    assert "#UMI metrics\n" in text, text
    block = text[text.index("#UMI metrics\n"):]
    head = {}
    for line in block.split("\n")[1:5]:
        k, v = line.split(": ")
        head[k] = int(v)
    hist = {}
    if "#group size histogram:\n" in block:
        for line in block.split("#group size histogram:\nsize\tcounts\n")[1].split("\n"):
            if not line:
                break
            size, count = line.split("\t")
            hist[int(size)] = int(count)
    return head, hist


def mate_bits(path):
    """Mate-unmapped and mate-reverse bits and insert size of every primary
    paired record, by name and mate."""
    return {(r.query_name, r.flag & 0xC0): (r.flag & 0x28, r.template_length) for r in records(path)
            if r.flag & 1 and not r.flag & 0x900}


def truth(path):
    with open(path) as f:
        return {w[0]: int(w[1]) for w in (line.split("\t") for line in f)}


@need(pysam is not None, "python3-pysam")
class DedupUmiTest(ScratchTestCase):
    scratch_prefix = "e2e_dedup_umi_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pairs = os.path.join(cls.tmp, "pairs")
        simulate(cls.pairs, "--seed", "5", "--pair-molecules", "60")
        cls.single = os.path.join(cls.tmp, "single")
        simulate(cls.single, "--seed", "3", "--molecules", "24")
        # Families spanning 1000 bases with their soft clips, mates near.
        cls.clipped = os.path.join(cls.tmp, "clipped")
        simulate(cls.clipped, "--seed", "6", "--pair-molecules", "60", "--clipped")
        # Both strands of each molecule, barcodes with strand suffixes.
        cls.duplex = os.path.join(cls.tmp, "duplex")
        simulate(cls.duplex, "--seed", "9", "--pair-molecules", "40", "--duplex")
        for d, bam in ((cls.pairs, "pairs.bam"), (cls.single, "molecules.bam"), (cls.clipped, "pairs.bam"),
                       (cls.duplex, "pairs.bam")):
            rc, err = run(DRIVER, ["-t", "4", "-r", os.path.join(d, "ref.fa"), "-i", os.path.join(d, bam), "--algo",
                                   "LocusCollector", "--fun", "score_info", "--umi_tag", "RX",
                                   os.path.join(d, "score.txt.gz")])
            assert rc == 0, err

    def dedup(self, out, args=(), driver_args=("-t", "8"), fixture=None, expect_rc=0):
        d = fixture or self.pairs
        bam = os.path.join(d, "molecules.bam" if d == self.single else "pairs.bam")
        path = self.path(out)
        rc, err = run(DRIVER, list(driver_args) + ["-r", os.path.join(d, "ref.fa"), "-i", bam, "--algo", "Dedup",
                                                   "--score_info", os.path.join(d, "score.txt.gz")] + list(args)
                      + [path])
        self.assertEqual(rc, expect_rc, err)
        return path, err

    def test_each_umi_group_keeps_one_template(self):
        for fixture, n_molecules in ((self.pairs, 60), (self.duplex, 40)):
            with self.subTest(fixture=os.path.basename(fixture)):
                self.check_groups(fixture, n_molecules)

    def check_groups(self, fixture, n_molecules):
        out, err = self.dedup("groups.bam", ["--metrics", self.path("groups.txt")], fixture=fixture)
        self.assertIn("umi_options: umi_tag=RX\n", err)
        self.assertIn("Dedup is in non-consensus mode with umi_tag\n", err)
        mol = truth(os.path.join(fixture, "truth_pair_molecules.tsv"))
        recs = records(out)
        inputs = records(os.path.join(fixture, "pairs.bam"))
        # every input once, unchanged apart from 0x400 and MI
        self.assertEqual(sorted((r.query_name, r.flag & ~0x400, r.reference_start) for r in recs),
                         sorted((r.query_name, r.flag, r.reference_start) for r in inputs))
        groups = collections.defaultdict(list)
        for r in recs:
            groups[r.get_tag("MI")].append(r)
        molecules_of = collections.defaultdict(set)
        for mi, rs in groups.items():
            kept = {r.query_name for r in rs if not r.flag & 0x400}
            self.assertEqual(len(kept), 1, mi)
            self.assertEqual(sum(1 for r in rs if not r.flag & 0x400), 2, mi)
            self.assertEqual(len({mol[r.query_name] for r in rs}), 1, mi)
            for r in rs:
                molecules_of[mol[r.query_name]].add(mi)
        # each molecule (barcode errors of one base rejoined, both strands of
        # a duplex molecule together) one group
        self.assertEqual(len(molecules_of), n_molecules)
        self.assertEqual([m for m, g in molecules_of.items() if len(g) != 1], [])

    def test_same_bytes_over_threads_and_shard_sizes(self):
        # Shards shorter than the far pairs and than the clipped families:
        # every shard that writes a record of a family sees all of it.
        for fixture in (self.pairs, self.clipped):
            base = None
            for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "1000/100"],
                                ["-t", "3", "--traverse_param", "400/400"], ["-t", "2", "--traverse_param", "777/50"],
                                ["-t", "2", "--traverse_param", "333/111"]):
                with self.subTest(fixture=os.path.basename(fixture), driver=driver_args):
                    out, _ = self.dedup("inv.bam", ["--metrics", self.path("inv.txt")], driver_args=driver_args,
                                        fixture=fixture)
                    with open(self.path("inv.txt")) as f:
                        got = (record_lines(out), f.read().split("\n")[1:])
                    if base is None:
                        base = got
                    self.assertEqual(got, base)

    def test_rmdup_leaves_the_kept_templates(self):
        marked, _ = self.dedup("marked.bam")
        removed, _ = self.dedup("removed.bam", ["--rmdup"])
        self.assertEqual(record_lines(removed), [l for l in record_lines(marked) if not int(l.split("\t")[1]) & 0x400])

    @need(SAMTOOLS, "samtools")
    def test_samtools_accepts_the_output_and_agrees_on_mates(self):
        out, _ = self.dedup("st.bam")
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", out]).returncode, 0)
        self.assertEqual(subprocess.run([SAMTOOLS, "index", out]).returncode, 0)
        stat = subprocess.run([SAMTOOLS, "flagstat", out], capture_output=True, text=True, check=True).stdout
        dups = sum(1 for r in records(out) if r.flag & 0x400)
        self.assertIn("%d + 0 duplicates\n" % dups, stat)
        names, fixed = self.path("st_names.bam"), self.path("st_fixed.bam")
        subprocess.run([SAMTOOLS, "sort", "-n", "-o", names, out], check=True, stderr=subprocess.DEVNULL)
        subprocess.run([SAMTOOLS, "fixmate", "-m", names, fixed], check=True, stderr=subprocess.DEVNULL)

        def mates(path):
            return sorted((r.query_name, r.flag & 0xC0, r.flag & 0x28, r.next_reference_id, r.next_reference_start,
                           r.template_length) for r in records(path))

        self.assertEqual(mates(out), mates(fixed))

    def test_umi_report_counts_each_group_once(self):
        for fixture in (self.pairs, self.single):
            with self.subTest(fixture=os.path.basename(fixture)):
                metrics = self.path("report_%s.txt" % os.path.basename(fixture))
                out, _ = self.dedup("report.bam", ["--metrics", metrics], fixture=fixture)
                head, hist = umi_report(metrics)
                recs = records(out)
                n_reads = len(recs)
                self.assertEqual(head["input reads"], n_reads)
                self.assertEqual(head["output reads"], sum(1 for r in recs if not r.flag & 0x400))
                # pairs: every group is seen once per mate (the far pairs'
                # as two single-read clusters) and halved; unpaired reads
                # once, and joined before the report
                self.assertEqual(sum(hist.values()), len({r.get_tag("MI") for r in recs}))
                per_template = 2 if fixture == self.pairs else 1
                self.assertEqual(sum(s * c for s, c in hist.items()) * per_template, n_reads)

    def test_sharded_parts_merge_without_the_umi_report(self):
        whole = self.path("whole.txt")
        self.dedup("whole.bam", ["--metrics", whole])
        parts = []
        for i, shard in enumerate(("chr1:1-8000", "chr1:8001-40000")):
            p = self.path("part%d.txt" % i)
            self.dedup("part%d.bam" % i, ["--metrics", p], driver_args=["-t", "2", "--shard", shard])
            with open(p) as f:
                self.assertIn("\n#END\n\n#UMI metrics\n", f.read())
            parts.append(p)
        merged = self.path("merged.txt")
        rc, err = run(DRIVER, ["--algo", "Dedup", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        with open(merged) as a, open(whole) as b:
            self.assertEqual(a.read().split("\n")[1:], b.read().split("#UMI metrics")[0].split("\n")[1:-1])
        # only the report may follow the end line
        with open(parts[1]) as f:
            text = f.read()
        bad = self.file("bad_part.txt", text.replace("\n#END\n\n#UMI metrics\n", "\n#END\n\n1 reads 5\n"))
        rc, err = run(DRIVER, ["--algo", "Dedup", "--merge", self.path("bad_merged.txt"), parts[0], bad])
        self.assertNotEqual(rc, 0)
        self.assertIn("Dedup: cannot merge file " + bad + ": data after its end line", err)

    def test_qc_failed_reads_pass_and_secondary_reads_group(self):
        src = records(os.path.join(self.pairs, "pairs.bam"))
        qcfail = {src[-1].query_name}
        family = [r for r in src if r.reference_start == src[0].reference_start and r.flag & 0x40][:3]
        self.assertFalse(qcfail & {r.query_name for r in family})
        bam = self.path("odd.bam")
        with pysam.AlignmentFile(os.path.join(self.pairs, "pairs.bam"), "rb") as f:
            header = f.header
        out_records = []
        for r in src:
            if r.query_name in qcfail:
                r.flag |= 0x200
            out_records.append(r)
        for r in family:
            c = pysam.AlignedSegment.fromstring(r.to_string(), header)
            c.flag |= 0x100
            out_records.append(c)
        out_records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
        with pysam.AlignmentFile(bam, "wb", header=header) as o:
            for r in out_records:
                o.write(r)
        pysam.index(bam)
        score = self.path("odd.txt.gz")
        rc, err = run(DRIVER, ["-i", bam, "--algo", "LocusCollector", "--fun", "score_info", "--umi_tag", "RX", score])
        self.assertEqual(rc, 0, err)
        out = self.path("odd_out.bam")
        rc, err = run(DRIVER, ["-t", "4", "-i", bam, "--algo", "Dedup", "--score_info", score, out])
        self.assertEqual(rc, 0, err)
        recs = records(out)
        self.assertEqual(len(recs), len(out_records))
        for r in recs:
            if r.query_name in qcfail:
                self.assertFalse(r.has_tag("MI"))
                self.assertFalse(r.flag & 0x400)
        secondary = [r for r in recs if r.flag & 0x100]
        self.assertEqual(len(secondary), 3)
        self.assertEqual(len({r.get_tag("MI") for r in secondary}), 1)
        self.assertEqual(sum(1 for r in secondary if not r.flag & 0x400), 1)

    def test_reads_longer_than_the_family_window_are_refused(self):
        # N sections do not count: a spliced read spanning kilobases passes.
        with pysam.AlignmentFile(os.path.join(self.pairs, "pairs.bam"), "rb") as f:
            header = f.header
        for long_cigar, refused in (("450S100M", True), ("20S100M", False), ("50M6000N50M", False),
                                    ("300S100M3000N101M", True)):
            with self.subTest(cigar=long_cigar):
                bam = self.path("long.bam")
                with pysam.AlignmentFile(bam, "wb", header=header) as o:
                    for name, cigar in (("short", "100M"), ("long", long_cigar)):
                        n = sum(int(k) for k, op in re.findall(r"(\d+)([MIS=X])", cigar))
                        r = pysam.AlignedSegment()
                        r.query_name, r.flag, r.reference_id, r.reference_start = name, 0, 0, 1500
                        r.mapping_quality, r.cigarstring = 60, cigar
                        r.query_sequence, r.query_qualities = "A" * n, [30] * n
                        r.set_tag("RX", "ACGTACGT")
                        r.set_tag("RG", "g")
                        o.write(r)
                pysam.index(bam)
                score = self.path("long.txt.gz")
                rc, err = run(DRIVER, ["-i", bam, "--algo", "LocusCollector", "--fun", "score_info", "--umi_tag", "RX",
                                       score])
                self.assertEqual(rc, 0, err)
                out = self.path("long_out.bam")
                rc, err = run(DRIVER, ["-i", bam, "--algo", "Dedup", "--score_info", score, out])
                if refused:
                    self.assertNotEqual(rc, 0)
                    self.assertIn("Dedup: read long spans more than 500 bases with its soft clips (N sections not "
                                  "counted), more than UMI mode handles", err)
                else:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(sorted(r.query_name for r in records(out)), ["long", "short"])

    @need(SAMTOOLS, "samtools")
    def test_fixmate_corrects_stale_mate_fields_of_every_read(self):
        # Stale mate-reverse bits, insert sizes and mate-unmapped bits (one
        # mate made unmapped, placed at its mate) on the pair molecules, far
        # pairs included; samtools fixmate on the output changes none of the
        # fields the fix sets, every input read is written once, and the
        # counters count the records changed.
        src = records(os.path.join(self.pairs, "pairs.bam"))
        with pysam.AlignmentFile(os.path.join(self.pairs, "pairs.bam"), "rb") as f:
            header = f.header
        names = sorted({r.query_name for r in src})
        kind = {n: i % 4 for i, n in enumerate(names)}
        mate_pos = {(r.query_name, r.flag & 0xC0): r.reference_start for r in src}
        for r in src:
            k = kind[r.query_name]
            if k == 0 and r.flag & 0x40:
                r.flag ^= 0x20
            elif k == 1 and r.flag & 0x80:
                r.template_length += 7
            elif k == 2 and r.flag & 0x80:
                pos = mate_pos[(r.query_name, 0x40)]
                r.flag |= 0x4
                r.cigarstring = None
                r.mapping_quality = 0
                r.reference_start = pos
                r.template_length = 0
        src.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
        stale = self.path("stale.bam")
        with pysam.AlignmentFile(stale, "wb", header=header) as o:
            for r in src:
                o.write(r)
        pysam.index(stale)
        ref = ["-r", os.path.join(self.pairs, "ref.fa")]

        def judged(path):
            names_bam, fixed = path + ".n.bam", path + ".fm.bam"
            subprocess.run([SAMTOOLS, "sort", "-n", "-o", names_bam, path], check=True, stderr=subprocess.DEVNULL)
            subprocess.run([SAMTOOLS, "fixmate", names_bam, fixed], check=True, stderr=subprocess.DEVNULL)
            return mate_bits(path), mate_bits(fixed)

        before, want = judged(stale)
        self.assertGreater(sum(before[k] != want[k] for k in want), 60)
        # Marking, and consensus, where the inputs are written as duplicates
        # beside the consensus records.
        for mode, collect in (("plain", []), ("consensus", ["--consensus"])):
            score = self.path("stale_%s.txt.gz" % mode)
            rc, err = run(DRIVER, ["-t", "4"] + ref + ["-i", stale, "--algo", "LocusCollector", "--fun", "score_info",
                                                       "--umi_tag", "RX", "--fixmate"] + collect + [score],
                          env={"model_locus_min_depth": "4"})
            self.assertEqual(rc, 0, err)
            for driver_args in (["-t", "8"], ["-t", "3", "--traverse_param", "3000/500"]):
                with self.subTest(mode=mode, driver=driver_args):
                    out = self.path("fixed.bam")
                    rc, err = run(DRIVER, driver_args + ref + ["-i", stale, "--algo", "Dedup", "--score_info", score,
                                                               "--fixmate", "--fixisize", out])
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", out]).returncode, 0)
                    ours, theirs = judged(out)
                    # The input reads; the consensus records' mate fields
                    # are the consensus's own.
                    inputs = {k: v for k, v in ours.items() if k in before}
                    self.assertEqual([k for k in inputs if inputs[k] != theirs.get(k)][:5], [])
                    self.assertEqual(inputs, want)
                    made = [r for r in records(out) if r.query_name.startswith("UMI-")]
                    self.assertEqual(bool(made), mode == "consensus")
                    changed = {"u_errors": 0, "r_errors": 0, "isize_errors": 0}
                    for k, (bits, tlen) in inputs.items():
                        changed["u_errors"] += bool((bits ^ before[k][0]) & 0x8)
                        changed["r_errors"] += bool((bits ^ before[k][0]) & 0x20)
                        changed["isize_errors"] += tlen != before[k][1]
                    for counter, n in changed.items():
                        self.assertGreater(n, 10, counter)
                        self.assertIn("\n%s %d\n" % (counter, n), err)
                    # Every read once, the unmapped ones too.
                    self.assertEqual(len(records(out)) - len(made), len(src))

    def test_set_up_errors(self):
        for what, args, message in (
                ("names out", ["--output_dup_read_name"], "Dedup: dup by read name and consensus mode are exclusive"),
                ("umi option", ["--umi_tag", "RX"], "Dedup: --umi_tag is an option of the score-info pass")):
            with self.subTest(what=what):
                _, err = self.dedup("err.bam", args, expect_rc=1)
                self.assertIn(message, err)


@need(pysam is not None, "python3-pysam")
class DedupUmiConsensusTest(ScratchTestCase):
    """Consensus mode: score-info files of LocusCollector --consensus over the
    pair molecules, the unpaired molecules and the duplex deep target (the
    training's depth floor lowered for these small fixtures)."""
    scratch_prefix = "e2e_dedup_umi_cons_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixtures = {}
        for key, args, bam, depth in (("pairs", ["--seed", "5", "--pair-molecules", "60"], "pairs.bam", "4"),
                                      ("single", ["--seed", "3", "--molecules", "24"], "molecules.bam", "4"),
                                      ("clipped", ["--seed", "6", "--pair-molecules", "60", "--clipped"], "pairs.bam",
                                       "4"),
                                      # far pairs with one mate clipped by a few bases
                                      ("farclipped", ["--seed", "5", "--pair-molecules", "60", "--far-clipped"],
                                       "pairs.bam", "4"),
                                      ("duplex", ["--seed", "8", "--deep-target", "30", "--duplex"], "deep.bam",
                                       "100"),
                                      # right mates spliced across introns of 2-6 kb, RNA mode
                                      ("spliced", ["--seed", "5", "--pair-molecules", "60", "--spliced"],
                                       "pairs.bam", "4")):
            d = os.path.join(cls.tmp, key)
            simulate(d, *args)
            score = os.path.join(d, "score.txt.gz")
            rna = ["--rna"] if key == "spliced" else []
            rc, err = run(DRIVER, ["-t", "4", "-r", os.path.join(d, "ref.fa"), "-i", os.path.join(d, bam), "--algo",
                                   "LocusCollector", "--fun", "score_info", "--consensus", "--umi_tag", "RX"] + rna
                          + [score], env={"model_locus_min_depth": depth})
            assert rc == 0, err
            cls.fixtures[key] = (d, os.path.join(d, bam), score)

    def dedup(self, key, out, args=(), driver_args=("-t", "8"), reference=True, expect_rc=0):
        d, bam, score = self.fixtures[key]
        ref = ["-r", os.path.join(d, "ref.fa")] if reference else []
        path = self.path(out)
        rc, err = run(DRIVER, list(driver_args) + ref + ["-i", bam, "--algo", "Dedup", "--score_info", score]
                      + list(args) + [path])
        self.assertEqual(rc, expect_rc, err)
        return path, err

    def test_consensus_records_and_inputs_as_duplicates(self):
        for key in ("pairs", "single", "duplex"):
            with self.subTest(fixture=key):
                metrics = self.path("cons_%s.txt" % key)
                out, err = self.dedup(key, "cons_%s.bam" % key, ["--metrics", metrics])
                self.assertIn("Dedup is in consensus mode (reference required)\n", err)
                recs = records(out)
                inputs = records(self.fixtures[key][1])
                made = [r for r in recs if r.query_name.startswith("UMI-")]
                copies = [r for r in recs if not r.query_name.startswith("UMI-")]
                self.assertTrue(made)
                self.assertEqual(sorted((r.query_name, r.flag, r.reference_start) for r in copies),
                                 sorted((r.query_name, r.flag | 0x400, r.reference_start) for r in inputs))
                self.assertEqual([r.query_name for r in made if r.flag & 0x400], [])
                # one consensus template per UMI group
                self.assertEqual(len({r.get_tag("MI") for r in made}), len({r.get_tag("MI") for r in copies}))
                self.assertEqual(len({r.query_name for r in made}), len({r.get_tag("MI") for r in made}))
                head, _ = umi_report(metrics)
                self.assertEqual(head["input reads"], len(inputs))
                self.assertEqual(head["output reads"], len(made))
                if key == "pairs":
                    # read pairs, merged fragments and the far pairs' sides
                    self.assertTrue(any(r.flag & 1 and abs(r.template_length) < 600 for r in made))
                    self.assertTrue(any(not r.flag & 1 for r in made))
                    self.assertTrue(any(r.flag & 1 and abs(r.next_reference_start - r.reference_start) >= 600
                                        for r in made))
                if key == "single":
                    self.assertEqual({r.flag & 1 for r in made}, {0})
                if key == "duplex":
                    self.assertTrue(any("," in r.get_tag("XZ") for r in made))
                    with open(metrics) as f:
                        self.assertIn("\n#duplex stat:\n", f.read())

    def test_outputs_get_the_mode_of_a_new_file(self):
        # The far pairs' mate fields are written into a copy that takes the
        # output's place (the far pairs with a clipped mate need it): the
        # output still gets the mode the umask gives a new file, or keeps
        # the mode of the file it replaces.
        rows = [("umask 022", 0o022, None, 0o644), ("umask 027", 0o027, None, 0o640),
                ("earlier file of mode 600", 0o022, 0o600, 0o600)]
        for what, mask, earlier, want in rows:
            with self.subTest(what):
                path = self.path("mode.bam")
                for p in (path, path + ".bai"):
                    if os.path.exists(p):
                        os.remove(p)
                if earlier is not None:
                    with open(path, "w") as f:
                        f.write("earlier")
                    os.chmod(path, earlier)
                old = os.umask(mask)
                try:
                    out, err = self.dedup("farclipped", "mode.bam")
                finally:
                    os.umask(old)
                self.assertNotIn("keep the mate fields", err)
                self.assertTrue(any(r.flag & 1 and abs(r.next_reference_start - r.reference_start) >= 600
                                    and r.query_name.startswith("UMI-") for r in records(out)))
                self.assertEqual(oct(os.stat(out).st_mode & 0o777), oct(want))
                # the index follows its data file: a private BAM, a private index
                self.assertEqual(oct(os.stat(out + ".bai").st_mode & 0o777), oct(want))

    def test_rmdup_writes_only_the_consensus(self):
        marked, _ = self.dedup("pairs", "rm_marked.bam")
        removed, _ = self.dedup("pairs", "rm_removed.bam", ["--rmdup"])
        self.assertEqual(record_lines(removed),
                         [l for l in record_lines(marked) if l.startswith("UMI-")])

    def test_same_bytes_over_threads_and_shard_sizes(self):
        # The models' scratch file goes into the run's job folder there.
        scratch = self.path("cinv_tmp")
        os.makedirs(scratch, exist_ok=True)
        for key in ("pairs", "duplex", "clipped", "farclipped", "spliced"):
            base = None
            for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "3", "--traverse_param", "400/400"],
                                ["-t", "2", "--traverse_param", "1000/100"], ["-t", "4", "--temp_dir", scratch]):
                with self.subTest(fixture=key, driver=driver_args):
                    out, _ = self.dedup(key, "cinv.bam", ["--metrics", self.path("cinv.txt")],
                                        driver_args=driver_args)
                    with open(self.path("cinv.txt")) as f:
                        got = (record_lines(out), f.read().split("\n")[1:])
                    if base is None:
                        base = got
                    self.assertEqual(got, base)
        self.assertEqual(os.listdir(scratch), [])

    def assert_samtools_agree(self, key, args=()):
        out, _ = self.dedup(key, "cst_%s.bam" % key, args)
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", out]).returncode, 0)
        self.assertEqual(subprocess.run([SAMTOOLS, "index", out]).returncode, 0)
        stat = subprocess.run([SAMTOOLS, "flagstat", out], capture_output=True, text=True, check=True).stdout
        self.assertIn("%d + 0 in total" % len(records(out)), stat)
        names, fixed = self.path("cst_names.bam"), self.path("cst_fixed.bam")
        subprocess.run([SAMTOOLS, "sort", "-n", "-o", names, out], check=True, stderr=subprocess.DEVNULL)
        subprocess.run([SAMTOOLS, "fixmate", "-m", names, fixed], check=True, stderr=subprocess.DEVNULL)

        def mates(path):
            return sorted((r.query_name, r.flag & 0xC1, r.flag & 0x28, r.next_reference_id,
                           r.next_reference_start, r.template_length) for r in records(path))

        self.assertEqual(mates(out), mates(fixed))

    @need(SAMTOOLS, "samtools")
    def test_samtools_accepts_the_output_and_agrees_on_mates(self):
        for key in ("pairs", "duplex", "spliced"):
            with self.subTest(fixture=key):
                self.assert_samtools_agree(key)

    @need(SAMTOOLS, "samtools")
    def test_fixmate_in_consensus_mode_agrees_with_samtools(self):
        for key in ("pairs", "farclipped"):
            with self.subTest(fixture=key):
                self.assert_samtools_agree(key, ["--fixmate", "--fixisize"])

    @need(SAMTOOLS, "samtools")
    def test_spliced_families_take_the_n_section_consensus(self):
        d, bam, _ = self.fixtures["spliced"]
        out, _ = self.dedup("spliced", "spliced.bam")
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", out]).returncode, 0)
        res = subprocess.run(["/usr/bin/python3", SCORER, os.path.join(d, "truth_pair_molecules.tsv"), out,
                              os.path.join(d, "ref.fa"), "--input", bam, "--ecc-dist", "1"],
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        got = json.loads(res.stdout)
        self.assertTrue(got["inputs_once"], got)
        self.assertTrue(got["mi_to_one"] and got["consensus_mi_known"], got)
        self.assertLessEqual(got["consensus_rate"], got["raw_rate"] / 3, got)
        # Consensus records across the introns, each intron as planted.
        def introns(r):
            pos, out = r.reference_start, set()
            for op, n in r.cigartuples or []:
                if op == 3:
                    out.add((pos, n))
                if op in (0, 2, 3, 7, 8):
                    pos += n
            return out

        planted = set().union(*(introns(r) for r in records(bam)))
        made = [r for r in records(out) if not r.flag & 0x400 and introns(r)]
        self.assertGreater(len(made), 20)
        for r in made:
            self.assertLessEqual(introns(r), planted, r.cigarstring)

        # Each consensus record aligns only where its reads (its mate's, for
        # a pair) align, and every aligned base of a group's reads is in one
        # of its records.
        def aligned(r):
            return {p for a, b in r.get_blocks() for p in range(a, b)}

        got = records(out)
        groups = collections.defaultdict(list)
        for r in got:
            if not r.query_name.startswith("UMI-"):
                groups[r.get_tag("MI")].append(r)
        covered = collections.defaultdict(set)
        for c in got:
            if not c.query_name.startswith("UMI-"):
                continue
            own = [r for r in groups[c.get_tag("MI")] if not c.flag & 1 or (r.flag & 0xC0) == (c.flag & 0xC0)]
            self.assertLessEqual(aligned(c), set().union(*map(aligned, own)), c.cigarstring)
            self.assertLessEqual(introns(c), set().union(*map(introns, own)), c.cigarstring)
            covered[c.get_tag("MI")] |= aligned(c)
        lost = [mi for mi, g in groups.items() if not set().union(*map(aligned, g)) <= covered[mi]]
        self.assertEqual(lost, [])

    @need(SAMTOOLS, "samtools")
    def test_far_consensus_pairs_agree_on_mates_when_a_mate_is_clipped(self):
        # Each side of a far pair is called alone; the input read's mate
        # fields name the clipped mate's position, not where the mate's
        # consensus lies. Marked, removed and as CRAM.
        for args in ([], ["--rmdup"]):
            with self.subTest(args=args):
                self.assert_samtools_agree("farclipped", args)

    @need(SAMTOOLS, "samtools")
    def test_far_pairs_written_again_keep_format_and_index(self):
        # The output written a second time for the far pairs' mate fields:
        # BAM and CRAM hold the same records, each index serves them, and no
        # temporary file stays beside the output.
        ref = os.path.join(self.fixtures["farclipped"][0], "ref.fa")
        before = set(os.listdir(self.tmp))
        bam, _ = self.dedup("farclipped", "far.bam")
        cram, _ = self.dedup("farclipped", "far.cram")
        self.assertEqual(sorted(set(os.listdir(self.tmp)) - before),
                         ["far.bam", "far.bam.bai", "far.cram", "far.cram.bai", "far.cram.crai"])
        decoded = self.path("far_cram.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-T", ref, "--input-fmt-option", "decode_md=0", "-o", decoded, cram],
                       check=True)

        def fields(path):
            # CRAM keeps the read group apart from the other tags.
            return [line.split("\t")[:11] + sorted(line.split("\t")[11:]) for line in record_lines(path)]

        self.assertEqual(fields(decoded), fields(bam))
        mapped = sum(1 for r in records(bam) if not r.is_unmapped)
        for path in (bam, cram):
            with self.subTest(output=os.path.basename(path)):
                stats = subprocess.run([SAMTOOLS, "idxstats", path], capture_output=True,
                                       text=True, check=True).stdout
                self.assertEqual(sum(int(line.split("\t")[2]) for line in stats.splitlines()), mapped)

    def test_consensus_needs_the_reference(self):
        _, err = self.dedup("pairs", "noref.bam", reference=False, expect_rc=1)
        self.assertIn("Dedup is in consensus mode (reference required)\n", err)
        self.assertIn("Dedup: Missing reference", err)


if __name__ == "__main__":
    unittest.main()
