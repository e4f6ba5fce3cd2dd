"""Primer trimming through the real driver: reads of a small amplicon panel,
made at run time, pass the --read_filter TrimPrimerReadTransform into the
ReadWriter's BAM. samtools checks and decodes every record, the tags, CIGARs
and positions equal the ones worked out here, bedtools finds every trimmed
read inside its amplicon's insert, the statistics and metrics file count
every read whatever the thread count, and bad options, tables and metrics
paths end the run with their messages."""
import os
import random
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, sort_and_index

SPEC = "TrimPrimerReadTransform"


def run(args, env_extra=None):
    return e2e_util.run(DRIVER, args, env_extra, drop=("dbg_amplicon_sw",))


def revcomp_free(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def parse_cigar(text):
    out, n = [], ""
    for c in text:
        if c.isdigit():
            n += c
        else:
            out.append((int(n), c))
            n = ""
    return out


def reads_bam(tmp, name, contigs, lines):
    """A sorted, indexed BAM name.bam in tmp of the SAM record lines, all in
    read group rg1."""
    sam = os.path.join(tmp, name + ".sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for contig, seq in contigs.items():
            f.write("@SQ\tSN:%s\tLN:%d\n" % (contig, len(seq)))
        f.write("@RG\tID:rg1\tSM:s1\n")
        for line in lines:
            f.write(line + "\tRG:Z:rg1\n")
    return sort_and_index(sam, os.path.join(tmp, name + ".bam"), quiet=True)


def expected_soft(pos, cigar, ins_start, ins_end):
    """Soft clip of a read of the form [kS]nM[mS]: bases laid out on the
    reference before ins_start or from ins_end on become clips."""
    ops = parse_cigar(cigar)
    lead = ops[0][0] if ops[0][1] == "S" else 0
    trail = ops[-1][0] if ops[-1][1] == "S" else 0
    length = sum(n for n, _ in ops)
    aligned = length - lead - trail
    first = pos - lead  # reference place of base 0
    qs = min(max(ins_start - first, 0), length)
    qn = min(max(first + length - ins_end, 0), length)
    a = max(qs, lead)
    m = max(0, min(lead + aligned, length - qn) - a)
    b = length - a - m
    text = ("%dS" % a if a else "") + "%dM" % m + ("%dS" % b if b else "")
    return pos + max(0, qs - lead), text


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
@need(shutil.which("bedtools"), "bedtools")
class PrimerTrimming(ScratchTestCase):
    scratch_prefix = "primer_trimming_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(11)
        cls.contigs = {"chr1": revcomp_free(rng, 6000), "chr2": revcomp_free(rng, 3000)}
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        with open(cls.ref, "w") as f:
            for name, seq in cls.contigs.items():
                f.write(">%s\n" % name)
                for i in range(0, len(seq), 70):
                    f.write(seq[i:i + 70] + "\n")
        subprocess.run(["samtools", "faidx", cls.ref], check=True)

        # Amplicons of 200-260 bases with primers of 18-25, apart from each other.
        cls.amplicons = []
        for contig, starts in (("chr1", (500, 1500, 2600, 4000)), ("chr2", (300, 1700))):
            for s in starts:
                size = rng.randint(200, 260)
                fp, rp = rng.randint(18, 25), rng.randint(18, 25)
                cls.amplicons.append((contig, s, s + size, s + fp, s + size - rp))
        cls.table = os.path.join(cls.tmp, "amplicons.bed")
        with open(cls.table, "w") as f:
            f.write("# panel\ntrack name=panel\n")
            for i, (c, ps, pe, i_s, i_e) in enumerate(cls.amplicons):
                f.write("%s\t%d\t%d\tamp%d\t.\t+\t%d\t%d\n" % (c, ps, pe, i, i_s, i_e))

        # Reads: per amplicon one proper pair off by at most 2 bases and one
        # unpaired read over the whole product; pairs and unpaired reads
        # between amplicons match nothing; one unpaired read carries the
        # reverse primer of amplicon 0 in a trailing soft clip.
        cls.expect = {}  # name/flag -> (amplicon id, tag-free expectation)
        records = []

        def record(name, flag, contig, pos, cigar, mpos=0, tlen=0, seq=None):
            ops = parse_cigar(cigar)
            if seq is None:
                lead = ops[0][0] if ops[0][1] == "S" else 0
                length = sum(n for n, _ in ops)
                seq = cls.contigs[contig][pos - lead:pos - lead + length]
            mate = "=" if flag & 1 else "*"
            records.append((contig, pos, "%s\t%d\t%s\t%d\t60\t%s\t%s\t%d\t%d\t%s\t%s" % (
                name, flag, contig, pos + 1, cigar, mate, mpos + 1 if flag & 1 else 0, tlen, seq, "I" * len(seq))))

        for i, (c, ps, pe, i_s, i_e) in enumerate(cls.amplicons):
            s = ps + rng.randint(-2, 2)
            e = pe + rng.randint(-2, 2)
            r2 = e - 100
            record("pair%d" % i, 99, c, s, "100M", r2, e - s)
            record("pair%d" % i, 147, c, r2, "100M", s, -(e - s))
            record("single%d" % i, 0, c, ps, "%dM" % (pe - ps))
            cls.expect[("pair%d" % i, 99)] = (i, expected_soft(s, "100M", i_s, i_e))
            cls.expect[("pair%d" % i, 147)] = (i, expected_soft(r2, "100M", i_s, i_e))
            cls.expect[("single%d" % i, 0)] = (i, expected_soft(ps, "%dM" % (pe - ps), i_s, i_e))
            gap = pe + 150
            record("none%d" % i, 99, c, gap, "100M", gap + 60, 160)
            record("none%d" % i, 147, c, gap + 60, "100M", gap, -160)
        c, ps, pe, i_s, i_e = cls.amplicons[0]
        seq = cls.contigs[c][ps:pe - 20]
        junk = "".join("A" if b != "A" else "C" for b in cls.contigs[c][i_e - 3:i_e])
        seq += junk + cls.contigs[c][i_e:pe] + "GT"
        clip = len(seq) - (pe - 20 - ps)
        cigar = "%dM%dS" % (pe - 20 - ps, clip)
        record("clipped", 0, c, ps, cigar, seq=seq)
        # The placement puts the insert end 3 bases past the alignment end.
        cls.expect[("clipped", 0)] = (0, expected_soft(ps, cigar, i_s, pe - 20 + 3))
        cls.matched = len(cls.expect)
        cls.total = len(records)

        cls.bam = reads_bam(cls.tmp, "reads", cls.contigs, [line for _, _, line in records])

    def trim(self, options, threads=3, out_name="out.bam", env_extra=None):
        out = os.path.join(self.tmp, out_name)
        spec = SPEC + ",amplicon_table=" + self.table + ("," + options if options else "")
        rc, err = run(["-r", self.ref, "-i", self.bam, "-t", str(threads), "--read_filter", spec,
                       "--algo", "ReadWriter", out], env_extra)
        return rc, err, out

    def records(self, bam):
        subprocess.run(["samtools", "quickcheck", bam], check=True)
        text = subprocess.run(["samtools", "view", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
        rows = {}
        for line in text.splitlines():
            f = line.split("\t")
            tags = {t[:2]: t[5:] for t in f[11:]}
            self.assertEqual(len(tags), len(f) - 11, line)  # no tag twice
            rows[(f[0], int(f[1]))] = (int(f[3]) - 1, f[5], f[9], f[10], tags)
        return rows

    def test_soft_clipping_matches_the_worked_out_reads(self):
        rc, err, out = self.trim("clip=soft", out_name="soft.bam")
        self.assertEqual(rc, 0, err)
        rows = self.records(out)
        self.assertEqual(set(rows), set(self.expect))  # unmatched reads dropped
        for key, (amp, (pos, cigar)) in self.expect.items():
            got = rows[key]
            self.assertEqual(got[4].get("ZA"), str(amp), key)
            self.assertEqual((got[0], got[1]), (pos, cigar), key)
        # bedtools: every trimmed read's aligned span lies inside its insert.
        inserts = os.path.join(self.tmp, "inserts.bed")
        with open(inserts, "w") as f:
            for i, (c, _, _, i_s, i_e) in enumerate(self.amplicons):
                f.write("%s\t%d\t%d\t%d\n" % (c, i_s, i_e, i))
        spans = subprocess.run(["bedtools", "bamtobed", "-i", out], stdout=subprocess.PIPE,
                               check=True).stdout.decode()
        spans_bed = os.path.join(self.tmp, "spans.bed")
        with open(spans_bed, "w") as f:
            f.write(spans)
        inside = subprocess.run(["bedtools", "intersect", "-a", spans_bed, "-b", inserts, "-f", "1.0", "-wa", "-wb"],
                                stdout=subprocess.PIPE, check=True).stdout.decode().splitlines()
        by_name = {}
        for line in inside:
            f = line.split("\t")
            by_name.setdefault(f[3].split("/")[0], set()).add(int(f[-1]))
        for (name, _), (amp, _) in self.expect.items():
            if name != "clipped":  # its insert end moved with the placed primer
                self.assertIn(amp, by_name.get(name, set()), name)

        # Statistics: each matched read counted once across the walkers.
        self.assertIn("Amplicon stat:\ntotal_matched : %d\n" % self.matched, err)
        self.assertIn("match_both_ends : %d\n" % self.matched, err)
        self.assertIn("unmatched : %d\n" % (self.total - self.matched), err)

    def test_masking_and_hard_clipping_decode(self):
        rc, err, out = self.trim("")  # default: qualities masked, CIGAR kept
        self.assertEqual(rc, 0, err)
        rows = self.records(out)
        c, ps, pe, i_s, i_e = self.amplicons[1]
        pos, cigar, seq, qual, tags = rows[("single1", 0)]
        self.assertEqual((pos, cigar), (ps, "%dM" % (pe - ps)))
        self.assertEqual(qual, "!" * (i_s - ps) + "I" * (i_e - i_s) + "!" * (pe - i_e))

        rc, err, out = self.trim("clip=hard,trim_base_qual=5", out_name="hard.bam")
        self.assertEqual(rc, 0, err)
        rows = self.records(out)
        pos, cigar, seq, qual, tags = rows[("single1", 0)]
        self.assertEqual((pos, cigar), (i_s, "%dH%dM%dH" % (i_s - ps, i_e - i_s, pe - i_e)))
        self.assertEqual(seq, self.contigs[c][i_s:i_e])

    def test_statistics_do_not_depend_on_threads_and_reach_the_metrics_file(self):
        metrics = os.path.join(self.tmp, "metrics.txt")
        results = []
        for threads in (1, 4):
            rc, err, out = self.trim("match_mode=0,discard_unmatched=0,metrics=" + metrics, threads=threads,
                                     out_name="t%d.bam" % threads)
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(self.records(out)), self.total)  # nothing dropped
            with open(metrics) as f:
                results.append(f.read())
        self.assertEqual(results[0], results[1])
        lines = results[0].splitlines()
        self.assertEqual(lines[0], "Amplicon stat:")
        self.assertEqual(lines[8], "-" * 67)
        c, ps, pe, i_s, i_e = self.amplicons[2]
        self.assertIn("2 3 0 0 3 %s %d %d %d %d" % (c, ps + 1, pe, i_s + 1, i_e), lines)

    def test_placement_debug_lines(self):
        rc, err, _ = self.trim("clip=soft", threads=1, env_extra={"dbg_amplicon_sw": "1"})
        self.assertEqual(rc, 0, err)
        c, ps, pe, i_s, i_e = self.amplicons[0]
        self.assertEqual(err.count("R 20\tclipped new cigar %dM wr1 3 match len %d\n" % (pe - i_e, pe - i_e)), 1)

        # A read reaching 50 past a short amplicon: both of the amplicon's
        # ends lie in the search window, so its primer is placed at each.
        seq = self.contigs["chr1"]
        table = os.path.join(self.tmp, "short.bed")
        with open(table, "w") as f:
            f.write("chr1\t3300\t3400\tshort\t.\t+\t3320\t3380\n")
        junk = "".join("A" if b != "A" else "C" for b in seq[3377:3380])
        read = seq[3300:3450] + junk + seq[3380:3400] + "GT"
        bam = reads_bam(self.tmp, "inner", self.contigs,
                        ["inner\t0\tchr1\t3301\t60\t150M25S\t*\t0\t0\t%s\t%s" % (read, "I" * len(read))])
        rc, err = run(["-r", self.ref, "-i", bam, "--read_filter", SPEC + ",amplicon_table=" + table,
                       "--algo", "ReadWriter", os.path.join(self.tmp, "inner_out.bam")], {"dbg_amplicon_sw": "1"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("R 50\tinner new cigar 20M wr1 3 match len 20\n"), 2, err)
        self.assertIn("total_matched : 1\n", err)

    def test_bad_options_tables_and_metrics_paths(self):
        existing = os.path.join(self.tmp, "keep.txt")
        with open(existing, "w") as f:
            f.write("precious\n")
        cases = [
            ("align_tol=5x,metrics=" + existing, ["%s: Invalid align_tol value 5x\n" % SPEC]),
            ("amplicon_tag=ZAB", ["Invalid amplicon_tag 'ZAB': 2 bytes exact\n"]),
            # two characters, but no SAM tag: a letter comes first
            ("amplicon_tag=1A", ["%s: Invalid amplicon_tag '1A': expected a SAM tag: two characters, "
                                 "a letter then a letter or digit\n" % SPEC]),
            ("amplicon_tag=R_", ["%s: Invalid amplicon_tag 'R_': expected a SAM tag" % SPEC]),
            # Keywords are taken in either case; another word is refused by the table.
            ("clip=medium", ["Error: read filter %s parameter clip value medium is not one of low_bq, soft, hard\n"
                             % SPEC]),
            ("align_tol=101", ["Error: read filter %s parameter align_tol value 101 is not in [0, 100]\n" % SPEC]),
            ("metrics=" + os.path.join(self.tmp, "no", "m.txt"), ["Failed to open file "]),
        ]
        for options, messages in cases:
            with self.subTest(options=options):
                rc, err, _ = self.trim(options, out_name="never.bam")
                self.assertEqual(rc, 1, options + err)
                for m in messages:
                    self.assertIn(m, err, options)
                self.assertIn('Invalid read filter string "', err, options)
                self.assertNotIn("terminate", err, options)
        with open(existing) as f:
            self.assertEqual(f.read(), "precious\n")

        rc, err = run(["-r", self.ref, "-i", self.bam, "--read_filter", SPEC + ",align_tol=3",
                       "--algo", "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("%s: requires amplicon_table\n" % SPEC, err)

        bad = os.path.join(self.tmp, "bad.bed")
        with open(bad, "w") as f:
            f.write("chr1 100 300 a b c 120 280\nchrX 100 300 a b c 120 280\n")
        rc, err = run(["-r", self.ref, "-i", self.bam, "--read_filter", SPEC + ",amplicon_table=" + bad,
                       "--algo", "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("%s: contig chrX in the amplicon table don't match the reference\n" % SPEC, err)
        self.assertIn("Failed to initialize some read filters\n", err)

        # The report that cannot be written ends the run with status 1.
        rc, err, _ = self.trim("metrics=/dev/full", out_name="full.bam")
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to close file /dev/full: No space left on device\n", err)
        self.assertIn("Failed to finish some read filters\n", err)

    def test_tiled_panel_output_stays_sorted_and_indexed(self):
        # Amplicons every 60 bases overlap: cut reads start at their insert,
        # past reads of the next amplicons that come after them in the input.
        rng = random.Random(5)
        c = "chr1"
        seq = self.contigs[c]
        table = os.path.join(self.tmp, "tiled.bed")
        lines, records, expect = [], [], {}
        for i, ps in enumerate(range(100, 5600, 60)):
            pe = ps + 200
            i_s, i_e = ps + rng.randint(20, 30), pe - rng.randint(20, 30)
            lines.append("%s\t%d\t%d\tt%d\t.\t+\t%d\t%d\n" % (c, ps, pe, i, i_s, i_e))
            for k in range(2):
                name = "amp%d_%d" % (i, k)
                records.append((ps, name, "%dM" % (pe - ps)))
                expect[name] = expected_soft(ps, "%dM" % (pe - ps), i_s, i_e)
            records.append((ps + 10, "off%d" % i, "100M"))  # matches nothing, kept as it is
            expect["off%d" % i] = (ps + 10, "100M")
        with open(table, "w") as f:
            f.writelines(lines)
        bam = reads_bam(self.tmp, "tiled", self.contigs, [
            "%s\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s" % (name, c, pos + 1, cigar, seq[pos:pos + int(cigar[:-1])],
                                                     "I" * int(cigar[:-1])) for pos, name, cigar in records])

        for clip, threads in (("soft", 1), ("soft", 3), ("hard", 2)):
            with self.subTest(clip=clip, threads=threads):
                out = os.path.join(self.tmp, "tiled_%s_%d.bam" % (clip, threads))
                spec = "%s,amplicon_table=%s,clip=%s,discard_unmatched=0" % (SPEC, table, clip)
                rc, err = run(["-r", self.ref, "-i", bam, "-t", str(threads), "--read_filter", spec,
                               "--algo", "ReadWriter", out])
                self.assertEqual(rc, 0, err)
                text = subprocess.run(["samtools", "view", out], stdout=subprocess.PIPE, check=True).stdout.decode()
                spans, got = [], {}
                for line in text.splitlines():
                    f = line.split("\t")
                    pos = int(f[3]) - 1
                    ops = parse_cigar(f[5])
                    got[f[0]] = (pos, f[5] if clip == "soft" else f[5].replace("H", "S"))
                    spans.append((pos, pos + sum(n for n, op in ops if op in "MDN=X")))
                # Nothing lost, every read where worked out, in start order.
                self.assertEqual(got, expect, clip)
                self.assertEqual([p for p, _ in spans], sorted(p for p, _ in spans), clip)
                # samtools accepts the order, and the run's own index answers
                # region queries as the records say.
                subprocess.run(["samtools", "index", "-o", out + ".check.bai", out], check=True)
                for start in range(0, 6000, 250):
                    region = "%s:%d-%d" % (c, start + 1, start + 250)
                    n = subprocess.run(["samtools", "view", "-c", out, region], stdout=subprocess.PIPE,
                                       check=True).stdout.decode().strip()
                    overlapping = sum(1 for p, e in spans if p < start + 250 and e > start)
                    self.assertEqual(int(n), overlapping, region)

    def test_help_is_hidden_but_available(self):
        rc, err = run(["--help", "read_filter"])
        self.assertEqual(rc, 0, err)
        # Not among the listed filters; named with the other ones.
        self.assertNotIn(SPEC, e2e_util.listed_read_filters(err))
        self.assertIn(SPEC, e2e_util.listed_read_filters(err, "Other read filters:"))
        rc, err = run(["--help", "read_filter", SPEC])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "%s option:\n\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,"
                              "align_tol=INT\n\n" % (SPEC, SPEC))


if __name__ == "__main__":
    unittest.main()
