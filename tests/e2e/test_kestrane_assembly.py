"""Kestrane's region preparation and assembly end to end on a pysam-made
fixture (kestrane_assembly_fixture.py: planted SNPs, short indels, a 60-base
deletion, and seeded error bursts after a 12-base homopolymer in the part
of the read the sequencer read after it). The oracles are the fixture's own
records: which events were planted, which reads carry a burst and where.
They judge the "dbgloc" debug text: the clip dump of level 2 and the
haplotype listing of level 4."""
import os
import re
import unittest

import e2e_util
from e2e_util import DRIVER, TESTALGOS_OR_BUILT as TESTALGOS, ScratchTestCase, need

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

if pysam is not None:
    import kestrane_assembly_fixture as fixture

LOCATION = re.compile(r"^@(\S+):(\d+)-(\d+) (\S+):(\d+)-(\d+) mem=\d+$")
SUMMARY = re.compile(r"^#(\S+):(\d+)-(\d+) R(\d+) H(\d+)$")
CLIP = re.compile(r"^R(\d+)\t(\S*)\t(\d+)\t([A-Z]*)(\t.*)?$")
EVENT = re.compile(r"(\S+?):(\d+)-(\d+)/([A-Z]*),")
HAPLOTYPES = re.compile(r"^haplotype after assembleReads:(\d+)$")


def regions(err):
    """Every debug region's block: (window start, window end, its lines),
    0-based, in output order. A block is written whole, so it runs from its
    location line to its last own line; the clip lines and haplotype lists
    are read from the block's head only."""
    out = []
    for line in err.splitlines():
        m = LOCATION.match(line)
        if m:
            out.append((int(m.group(5)) - 1, int(m.group(6)), []))
        elif out:
            out[-1][2].append(line)
    return out


def clip_lines(lines):
    """(name, 0-based start, bases) of the clip dump right after the
    location line."""
    out = []
    for line in lines:
        m = CLIP.match(line)
        if not m:
            break
        out.append((m.group(2), int(m.group(3)) - 1, m.group(4)))
    return out


def haplotype_events(lines):
    """The events of the listed haplotypes: (0-based start, end, bases)."""
    out = set()
    for i, line in enumerate(lines):
        m = HAPLOTYPES.match(line)
        if not m:
            continue
        for hap in lines[i + 1:i + 1 + int(m.group(1))]:
            body = hap.split("events=EventMap{", 1)[1]
            for e in EVENT.finditer(body):
                out.add((int(e.group(2)) - 1, int(e.group(3)), e.group(4)))
    return out


def same_edit(ref, a, b):
    """Whether the replacements a and b, (start, end, bases) of ref, give
    the same sequence (equivalent placements of one indel)."""
    lo = max(0, min(a[0], b[0]) - 40)
    hi = min(len(ref), max(a[1], b[1]) + 40)
    return (ref[lo:a[0]] + a[2] + ref[a[1]:hi]) == (ref[lo:b[0]] + b[2] + ref[b[1]:hi])


def planted_edit(event):
    kind, pos, arg, _ = event
    if kind == "snp":
        return (pos, pos + 1, arg)
    if kind == "ins":
        return (pos, pos, arg)
    return (pos, pos + arg, "")


def summaries(err):
    """The location and summary lines, the memory figure left out, sorted."""
    out = []
    for line in err.splitlines():
        if LOCATION.match(line):
            out.append(line.rsplit(" mem=", 1)[0])
        elif SUMMARY.match(line):
            out.append(line)
    return sorted(out)


@need(pysam is not None, "pysam")
class KestraneAssemblyTest(ScratchTestCase):
    scratch_prefix = "kestrane_assembly_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        cls.events, cls.bursts = fixture.build(fx)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam = os.path.join(fx, "in.bam")
        cls.refseq = e2e_util.read_fasta(cls.ref)[fixture.CONTIG]
        cls.reads = {}
        with pysam.AlignmentFile(cls.bam) as f:
            for r in f:
                cls.reads.setdefault(r.query_name, []).append(r)

    def call(self, level, algo_args=(), driver_args=None):
        # Level 4 lets the assemblers trace straight to standard error, which
        # cuts into other threads' lines: one thread keeps the text whole.
        if driver_args is None:
            driver_args = ("-t", "1") if level & 4 else ("-t", "4")
        out = os.path.join(self.tmp, "out.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam] + list(driver_args) + ["--algo", "Kestrane"] +
                               list(algo_args) + [out], env={"dbgloc": "*#%d" % level})
        self.assertEqual(rc, 0, err)
        return err

    def test_burst_reads_cut_after_the_homopolymer(self):
        self.assertGreater(sum(1 for _, rev in self.bursts if rev), 2)
        self.assertGreater(sum(1 for _, rev in self.bursts if not rev), 2)
        run = (fixture.RUN_START, fixture.RUN_START + fixture.RUN_LENGTH)
        for clipping in (True, False):
            with self.subTest(trim_str_errors=clipping):
                err = self.call(2, ["--trim_str_errors", "1"] if clipping else [])
                seen = set()
                homopolymer_windows = 0
                for ws, we, lines in regions(err):
                    if we <= run[0] or ws >= run[1]:
                        continue
                    homopolymer_windows += 1
                    for name, start, bases in clip_lines(lines):
                        end = start + len(bases)
                        if not any(r.reference_start < run[1] and r.reference_end > run[0]
                                   for r in self.reads[name]):
                            continue
                        wants = []
                        for r in self.reads[name]:
                            s, e = max(r.reference_start, ws), min(r.reference_end, we)
                            loci = self.bursts.get((name, r.is_reverse))
                            if loci and clipping:
                                # the reverse strand keeps the error nearest
                                # the run, the forward strand loses it
                                if r.is_reverse:
                                    s = loci[0]
                                else:
                                    e = loci[0]
                            wants.append((s, e))
                            if loci and (s, e) == (start, end):
                                seen.add((name, r.is_reverse))
                        self.assertIn((start, end), wants, name)
                self.assertGreater(homopolymer_windows, 0)
                if clipping:
                    self.assertEqual(seen, set(self.bursts))

    def test_planted_events_in_the_region_haplotypes(self):
        err = self.call(4, ["--trim_str_errors", "1", "--trim_large_indel", "20"])
        blocks = [(ws, we, haplotype_events(lines)) for ws, we, lines in regions(err)]
        for event in self.events:
            edit = planted_edit(event)
            with self.subTest(event=event[:3]):
                found = [ev for ws, we, evs in blocks if ws <= edit[0] and edit[1] <= we for ev in evs
                         if same_edit(self.refseq, ev, edit)]
                self.assertTrue(found, "no haplotype holds %s" % (event[:3],))
        near = (fixture.RUN_START - 20, fixture.RUN_START + fixture.RUN_LENGTH + 20)
        for ws, we, evs in blocks:
            for ev in evs:
                self.assertFalse(near[0] <= ev[0] < near[1], ev)

    def test_assembler_choice(self):
        # (assemble_mode, extra options, expected choice (feature graph,
        # local) of every region or None to skip, multi-k-mer path,
        # feature-graph runs: "all", "none" or "some" of the regions)
        given = self.given_vcf()
        cases = [
            ("8", [], ("f", "t"), True, "none"),
            ("0", [], ("f", "t"), False, "none"),
            ("1", [], ("f", "t"), False, "none"),
            ("1", ["--resample_depth", "1"], ("t", "f"), False, "all"),
            ("2", [], ("t", "f"), False, "all"),
            ("3", [], ("t", "t"), False, "all"),
            ("11", [], ("t", "t"), True, "all"),
            ("4", [], ("f", "t"), False, "some"),
            ("12", [], ("f", "t"), True, "some"),
            ("4", ["--resample_depth", "1"], ("t", "f"), False, "all"),
            # without 8, trace assembly (16) changes nothing
            ("16", [], ("f", "t"), False, "none"),
            ("19", [], ("t", "t"), False, "all"),
            ("2", ["--given", given], ("f", "t"), False, "none"),
            ("4", ["--given", given, "--resample_depth", "1"], ("f", "t"), False, "none"),
        ]
        for mode, extra, choice, multi, fg in cases:
            with self.subTest(assemble_mode=mode, extra=extra):
                err = self.call(4, ["--assemble_mode", mode, "--trim_str_errors", "1"] + extra)
                blocks = regions(err)
                self.assertTrue(blocks)
                choices = re.findall(r"doFeatureAssemble=([tf]) doHCAssemble=([tf])", err)
                self.assertEqual(len(choices), len(blocks))
                self.assertEqual(set(choices), {choice})
                listed = [line for _, _, lines in blocks for line in lines]
                self.assertEqual(any(line.startswith("Total reads ") for line in listed), multi)
                runs = len(re.findall(r"after fg assembler, got", err))
                want = {"all": len(blocks), "none": 0}.get(fg)
                if want is None:
                    self.assertGreater(runs, 0)
                    self.assertLess(runs, len(blocks))
                else:
                    self.assertEqual(runs, want)
                summary = [line for line in listed if SUMMARY.match(line)]
                if choice == ("f", "f"):
                    self.assertEqual(summary, [])
                    self.assertTrue(all(not HAPLOTYPES.match(line) or line.endswith(":0") for line in listed))
                else:
                    self.assertTrue(summary)
        # The modes that would choose neither assembler are refused before any work.
        for mode in ("5", "6", "7", "23"):
            with self.subTest(assemble_mode=mode):
                out = os.path.join(self.tmp, "refused.vcf.gz")
                rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", "Kestrane",
                                                "--assemble_mode", mode, out])
                self.assertEqual(rc, 1, err)
                self.assertIn("Kestrane: --assemble_mode value %s is not in [0, 4] or in [8, 12] or in [16, 20]" % mode,
                              err)
                self.assertFalse(os.path.exists(out))

    def given_vcf(self):
        """Given alleles: the planted SNP at 701, a REF-only record at 2501
        (its only ALT "<DEL>", an allele no haplotype holds), one of no
        allele at 1301 (ALT "*": no site); one record filtered out at
        1901."""
        path = os.path.join(self.tmp, "given.vcf")
        if os.path.exists(path + ".gz"):
            return path + ".gz"
        snp = [e for e in self.events if e[0] == "snp" and e[1] == 700][0]
        text = "##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (fixture.CONTIG, fixture.LENGTH)
        text += '##FILTER=<ID=LowQual,Description="low">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
        for pos, alt, flt in ((701, snp[2], "PASS"), (1301, "*", "."), (1901, "A", "LowQual"), (2501, "<DEL>", ".")):
            ref = self.refseq[pos - 1]
            if alt == "A" and ref == "A":
                alt = "C"
            text += "%s\t%d\t.\t%s\t%s\t.\t%s\t.\n" % (fixture.CONTIG, pos, ref, alt, flt)
        return e2e_util.indexed_vcf(path, text)

    def test_given_alleles_keep_only_their_regions(self):
        err = self.call(4, ["--given", self.given_vcf()])
        blocks = regions(err)
        # only the regions holding a given site; the filtered one and the
        # one of no allele are none
        self.assertEqual(len(blocks), 2)
        for pos, (ws, we, lines) in zip((700, 2500), blocks):
            self.assertTrue(ws <= pos < we, (pos, ws, we))
        # the given SNP is a haplotype of its region
        snp = [e for e in self.events if e[0] == "snp" and e[1] == 700][0]
        self.assertIn((700, 701, snp[2]), haplotype_events(blocks[0][2]))

    def test_error_correction_switch(self):
        base = ["--trim_str_errors", "1", "--trim_large_indel", "20"]
        listings = {}
        for corr in ("1", "31", "0", "-1"):
            with self.subTest(corr_kmer_size=corr):
                err = self.call(4, base + ["--corr_kmer_size", corr])
                lines = [line for _, _, ls in regions(err) for line in ls]
                corrected = [line for line in lines if line.startswith("errCorrection af ")]
                if int(corr) >= 1:
                    self.assertEqual(len(corrected), len(regions(err)))
                    self.assertTrue(all(" kmersize 8 and prunefactor 2" in line for line in corrected))
                else:
                    self.assertEqual(corrected, [])
                listings[corr] = summaries(err), [haplotype_events(ls) for _, _, ls in regions(err)]
        self.assertEqual(listings["1"], listings["31"])
        self.assertEqual(listings["0"], listings["-1"])

    @need(TESTALGOS is not None, "driver_testalgos")
    def test_diagnostic_records_of_error_correction(self):
        # KestraneTrace: the same caller listing the records a task holds
        traced = {}
        for corr, bam in (("1", True), ("31", True), ("0", True), ("1", False)):
            with self.subTest(corr_kmer_size=corr, bam_output=bam):
                out = os.path.join(self.tmp, "trace.vcf.gz")
                args = ["-r", self.ref, "-i", self.bam, "-t", "4", "--algo", "KestraneTrace", "--corr_kmer_size", corr]
                if bam:
                    args += ["--bam_output", os.path.join(self.tmp, "trace.bam")]
                rc, err = e2e_util.run(TESTALGOS, args + [out])
                self.assertEqual(rc, 0, err)
                tasks = [tuple(int(x) for x in line.split()[1:]) for line in err.splitlines()
                         if line.startswith("T ")]
                records = [line.split()[1:] for line in err.splitlines() if line.startswith("B ")]
                traced[(corr, bam)] = records
                if corr == "0" or not bam:
                    self.assertEqual(records, [])
                    continue
                regions = {(t[2], t[3]) for t in tasks if t[3] > t[2]}
                self.assertTrue(regions)
                kinds = {}
                for zh, name, pos, cigar in records:
                    m = re.match(r"^A(\d+)_(\d+)_H(-[345])$", zh)
                    self.assertTrue(m, zh)
                    self.assertIn((int(m.group(1)), int(m.group(2))), regions)
                    kinds.setdefault(m.group(3), []).append((name, int(pos), cigar))
                self.assertEqual(sorted(kinds), ["-3", "-4", "-5"])
                # the original clips: a fixture read's bases from its clip
                # start, with the CIGAR of that part
                for name, pos, cigar in kinds["-3"]:
                    self.assertTrue(name.endswith("_org"), name)
                    reads = self.reads[name[:-4]]
                    self.assertTrue(any(r.reference_start <= pos < r.reference_end for r in reads), name)
                for name, pos, cigar in kinds["-4"] + kinds["-5"]:
                    self.assertTrue(re.match(r"^S\d+_\S*_\d+_\d+$", name), name)
                # region calling hands them to the haplotype BAM
                written = {}
                with pysam.AlignmentFile(os.path.join(self.tmp, "trace.bam")) as f:
                    for r in f:
                        m = re.match(r"^A\d+_\d+_H(-[345])$", r.get_tag("ZH"))
                        if m:
                            written.setdefault(m.group(1), set()).add(r.query_name)
                self.assertEqual(sorted(written), ["-3", "-4", "-5"])
                for kind, names in written.items():
                    self.assertLessEqual(names, {n for n, _, _ in kinds[kind]}, kind)
        self.assertEqual(traced[("1", True)], traced[("31", True)])

    def test_long_indel_warning(self):
        # debug regions warn of an assembled indel above 100 bases
        for length, warnings in ((100, 0), (101, 1)):
            with self.subTest(deletion=length):
                fx = os.path.join(self.tmp, "del%d" % length)
                fixture.build(fx, [("del", 2000, length, True), ("snp", 700, None, False)])
                args = ["-r", os.path.join(fx, "ref.fa"), "-i", os.path.join(fx, "in.bam"), "-t", "1", "--algo",
                        "Kestrane", "--assemble_mode", "0", os.path.join(fx, "out.vcf.gz")]
                rc, err = e2e_util.run(DRIVER, args, env={"dbgloc": "*"})
                self.assertEqual(rc, 0, err)
                warned = [line for line in err.splitlines() if line.startswith("WARN : detect long indel len = ")]
                self.assertEqual(len(warned), warnings, warned)
                blocks = regions(err)
                holder = [(ws, we) for ws, we, _ in blocks if ws <= 2000 and 2000 + length <= we]
                self.assertEqual(len(holder), 1)
                if warnings:
                    self.assertEqual(warned[0], "WARN : detect long indel len = %d at %s:%d-%d" %
                                     (length, fixture.CONTIG, holder[0][0] + 1, holder[0][1]))
                # without a debug region no warning
                rc, err = e2e_util.run(DRIVER, args)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("detect long indel", err)

    def test_same_listing_at_any_thread_count(self):
        args = ["--trim_str_errors", "1", "--trim_large_indel", "20"]
        want = summaries(self.call(1, args, ("-t", "1")))
        self.assertTrue(any(SUMMARY.match(line) for line in want))
        for driver in (("-t", "8"), ("-t", "8", "--traverse_param", "1500")):
            for qlen in ("-1", "0", "2"):
                with self.subTest(driver=driver, assemble_qlen=qlen):
                    self.assertEqual(summaries(self.call(1, args + ["--assemble_qlen", qlen], driver)), want)


if __name__ == "__main__":
    unittest.main()
