"""TNsnv on the seeded somatic fixture (somatic_fixture.py): the PASS SNVs
meet the scorer's floors, the tumour and normal allele counts of every
written site equal an independent pysam pileup, bcftools and tabix read the
VCF, every output has the same bytes for any thread count and shard size,
sharded runs joined with --merge equal the whole run, tumour-only and panel
generation runs."""
import gzip
import os
import shutil
import sys
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402
import somatic_score  # noqa: E402

try:
    import pysam
except ImportError:  # pragma: no cover
    pysam = None

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
WIGGLES = ("stdcov_out", "q20cov_out", "power_out", "tumor_depth_out", "normal_depth_out")
FLAG_MASK = 0x4 | 0x100 | 0x200 | 0x400


def data_lines(path):
    """A VCF's lines without the header's date (runs differ in it)."""
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("##QuorvaneCommandLine")]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def call_stats(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[1].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[2:]]


def fragment_window(r):
    b, e = r.reference_start, r.reference_end
    if not r.is_paired or r.is_unmapped or r.mate_is_unmapped or r.is_reverse == r.mate_is_reverse:
        return b, e
    t = r.template_length
    if t > 100 or t == 0:
        return b, e
    if not r.is_reverse:
        if r.next_reference_start + t >= r.reference_start:
            e = min(e, r.reference_start + abs(t))
    elif r.next_reference_start + 1 < r.reference_end:
        b = max(b, r.next_reference_start)
    return b, e


def read_base_at(r, pos):
    """r's base at 0-based reference pos: the query offset, "-" inside a
    deletion or skip, None where r does not align pos (one walk of the
    CIGAR instead of building every aligned pair)."""
    rp, qp = r.reference_start, 0
    for op, n in r.cigartuples:
        if op in (0, 7, 8):
            if rp <= pos < rp + n:
                return qp + pos - rp
            rp += n
            qp += n
        elif op in (1, 4):
            qp += n
        elif op in (2, 3):
            if rp <= pos < rp + n:
                return "-"
            rp += n
    return None


def is_noisy(r, ref_seq):
    if r.has_tag("XT") and r.get_tag("XT") == "M":
        return True
    if not r.query_sequence:
        return True
    total = sum(n for _, n in r.cigartuples)
    clipped = sum(n for op, n in r.cigartuples if op == 4)
    import numpy
    if total and numpy.float32(clipped) / numpy.float32(total) >= numpy.float32(0.3):
        return True
    s = 0
    seq, quals = r.query_sequence, r.query_qualities  # each access decodes the record anew
    for qp, rp in r.get_aligned_pairs(matches_only=True):
        if seq[qp] != ref_seq[rp]:
            s += quals[qp]
    return s > 100


def pileup_counts(bam, contig, pos, ref_seq, ref_base, alt, tumor):
    """(ref count, alt count) at 0-based pos by the final-stage rules: one
    entry per read (aligned base or deletion) inside its fragment window;
    mates of one name resolved (same base: the better quality stays; tumour:
    different bases drop both; normal: the non-reference one stays, the
    later one when neither is the reference); tumour counts need base
    quality >= 5, MAPQ > 0 and a clean read, normal counts base quality >= 5."""
    entries = []
    for r in bam.fetch(contig, pos, pos + 1):
        if r.flag & FLAG_MASK:
            continue
        b, e = fragment_window(r)
        if not b <= pos < e:
            continue
        base, qual = read_base_at(r, pos), 60
        if base is not None and base != "-":
            base, qual = r.query_sequence[base].upper(), r.query_qualities[base]
        if base is None or (base != "-" and base not in "ACGT"):
            continue
        entries.append(dict(name=r.query_name, base=base, qual=qual, mapq=r.mapping_quality, read=r, kept=True))
    seen = {}
    for i, en in enumerate(entries):
        if en["name"] not in seen:
            seen[en["name"]] = i
            continue
        old = entries[seen[en["name"]]]
        if old["base"] == en["base"]:
            if en["qual"] > old["qual"]:
                old["kept"] = False
                seen[en["name"]] = i
            else:
                en["kept"] = False
        elif tumor:
            old["kept"] = en["kept"] = False
            del seen[en["name"]]
        elif en["base"] == ref_base:
            en["kept"] = False
        else:
            old["kept"] = False
            seen[en["name"]] = i
    counts = {ref_base: 0, alt: 0}
    for en in entries:
        if not en["kept"] or en["base"] not in counts or en["qual"] < 5:
            continue
        if tumor and (en["mapq"] == 0 or is_noisy(en["read"], ref_seq)):
            continue
        counts[en["base"]] += 1
    return counts[ref_base], counts[alt]


@u.need(pysam is not None, "python3-pysam")
@u.need(u.BCFTOOLS and u.TABIX and u.SAMTOOLS, "bcftools, tabix and samtools")
@u.need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
class TNsnvFixture(ScratchTestCase):
    scratch_prefix = "tnsnv_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        fx = lambda n: os.path.join(FIXTURE_DIR, n)
        cls.annotations = ["--dbsnp", fx("dbsnp.vcf.gz"), "--cosmic", fx("cosmic.vcf.gz"), "--pon", fx("pon.vcf.gz")]
        cls.base = cls.run_caller("base", ["-t", "8"])

    @classmethod
    def run_caller(cls, tag, driver_args, algo_args=(), inputs=None, samples=None, outputs=True):
        """Runs TNsnv; {"vcf", "call_stats", wiggle option: path, "err"}."""
        d = os.path.join(cls.tmp, tag)
        os.makedirs(d, exist_ok=True)
        out = {"vcf": os.path.join(d, "out.vcf.gz")}
        args = list(driver_args) + ["-r", cls.ref]
        for i in (inputs or [cls.tumor, cls.normal]):
            args += ["-i", i]
        args += ["--algo", "TNsnv"] + (samples if samples is not None else
                                       ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"])
        args += cls.annotations
        if outputs:
            out["call_stats"] = os.path.join(d, "cs.txt")
            args += ["--call_stats_out", out["call_stats"]]
            for w in WIGGLES:
                out[w] = os.path.join(d, w + ".wig")
                args += ["--" + w, out[w]]
        args += list(algo_args) + [out["vcf"]]
        rc, err = u.run(DRIVER, args)
        if rc != 0:
            raise AssertionError("TNsnv failed: %s" % err)
        out["err"] = err
        return out

    def test_scorer_floors(self):
        result = somatic_score.score(self.truth, somatic_score.pass_snvs(self.base["vcf"]))
        self.assertEqual(somatic_score.floor_failures(result), [], somatic_score.format_table(result))

    def test_counts_equal_pysam_pileup(self):
        seqs = u.read_fasta(self.ref)
        rows = call_stats(self.base["call_stats"])
        self.assertGreater(len(rows), 50)
        with pysam.AlignmentFile(self.tumor) as t, pysam.AlignmentFile(self.normal) as n:
            for row in rows:
                c, p = row["contig"], int(row["position"]) - 1
                ref, alt = row["ref_allele"], row["alt_allele"]
                with self.subTest(site="%s:%d" % (c, p + 1)):
                    self.assertEqual(pileup_counts(t, c, p, seqs[c], ref, alt, True),
                                     (int(row["t_ref_count"]), int(row["t_alt_count"])))
                    self.assertEqual(pileup_counts(n, c, p, seqs[c], ref, alt, False),
                                     (int(row["n_ref_count"]), int(row["n_alt_count"])))

    def test_vcf_read_by_bcftools_and_tabix(self):
        vcf = self.base["vcf"]
        p = u.run_tool(u.BCFTOOLS, "view", vcf)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(len([l for l in p.stdout.decode().splitlines() if not l.startswith("#")]),
                         len(call_stats(self.base["call_stats"])))
        records = [l.rstrip("\n") for l in data_lines(vcf) if not l.startswith("#")]
        p = u.run_tool(u.BCFTOOLS, "norm", "-c", "e", "-f", self.ref, "-o", os.devnull, vcf)
        self.assertEqual(p.returncode, 0, p.stderr)
        for region in ("chr1", "chr2:1-40000", "chr1:50000-90000"):
            with self.subTest(region=region):
                ours = u.run_tool(u.TABIX, vcf, region, check=True).stdout.decode().splitlines()
                c, _, span = region.partition(":")
                lo, hi = (int(x) for x in span.split("-")) if span else (1, 1 << 30)
                want = [l for l in records if l.split("\t")[0] == c and lo <= int(l.split("\t")[1]) <= hi]
                self.assertEqual(ours, want)

    def test_panel_and_call_stats_columns(self):
        rows = call_stats(self.base["call_stats"])
        panel = {(v["contig"], v["pos"]) for v in self.truth if v["kind"] == "panel"}
        seen = [r for r in rows if (r["contig"], int(r["position"])) in panel]
        self.assertTrue(seen)
        for r in seen:
            self.assertEqual(r["observed_in_normals_count"], "5")
            self.assertIn("seen_in_panel_of_normals", r["failure_reasons"])
            self.assertEqual(r["judgement"], "REJECT")
        for r in rows:
            self.assertEqual(r["judgement"], "REJECT" if r["failure_reasons"] else "KEEP")
            self.assertEqual(r["normal_name"], "NORMAL")
            self.assertEqual(r["contaminant_fraction"], "0.020000")
        self.assertIsNotNone(u.stat(self.base["err"], "output file size"))

    def test_same_bytes_for_any_threads_and_shard_size(self):
        for i, driver in enumerate((["-t", "1"], ["-t", "3", "--traverse_param", "7000/1000"],
                                    ["-t", "8", "--traverse_param", "50000/997"])):
            with self.subTest(driver=driver):
                run = self.run_caller("same%d" % i, driver)
                self.assertEqual(data_lines(run["vcf"]), data_lines(self.base["vcf"]))
                for key in ("call_stats",) + WIGGLES:
                    self.assertEqual(read_bytes(run[key]), read_bytes(self.base[key]), key)

    def test_wiggles(self):
        depth = {}
        with open(self.base["tumor_depth_out"]) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "track type=wiggle_0 name=SomaticCoverage")
        contig, at = None, None
        for line in lines[1:]:
            if line.startswith("fixedStep"):
                kv = dict(x.split("=") for x in line.split()[1:])
                contig, at = kv["chrom"], int(kv["start"])
                continue
            depth[(contig, at)] = int(line)
            at += 1
        # Every planted somatic SNV of fraction >= 0.1 lies in covered territory.
        for v in self.truth:
            if v["kind"] == "somatic" and v["af"] >= 0.1 and len(v["ref"]) == 1 == len(v["alt"]):
                self.assertGreater(depth.get((v["contig"], v["pos"]), 0), 40)
        for key in WIGGLES:
            with open(self.base[key]) as f:
                values = [l for l in f.read().splitlines()[1:] if not l.startswith("fixedStep")]
            self.assertEqual(len(values), len(depth), key)

    def test_sharded_runs_merged_equal_the_whole_run(self):
        parts_vcf, parts_txt = [], []
        for i, shard in enumerate((["--shard", "chr1:1-50000"], ["--shard", "chr1:50001-120000"],
                                   ["--shard", "chr2"])):
            run = self.run_caller("shard%d" % i, ["-t", "2"] + shard)
            parts_vcf.append(run["vcf"])
            parts_txt.append(run["call_stats"])
        merged = os.path.join(self.tmp, "merged.vcf.gz")
        rc, err = u.run(DRIVER, ["--algo", "TNsnv", "--merge", merged] + parts_vcf)
        self.assertEqual(rc, 0, err)
        self.assertEqual(data_lines(merged), data_lines(self.base["vcf"]))
        merged_txt = os.path.join(self.tmp, "merged.txt")
        rc, err = u.run(DRIVER, ["--algo", "TNsnv", "--merge", "--merge_txt", merged_txt] + parts_txt)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_bytes(merged_txt), read_bytes(self.base["call_stats"]))

    def test_tumor_only_run(self):
        run = self.run_caller("tonly", ["-t", "4"], inputs=[self.tumor], samples=["--tumor_sample", "TUMOR"])
        header = [l for l in data_lines(run["vcf"]) if l.startswith("#CHROM")][0].split()
        self.assertEqual(header[9:], ["TUMOR"])
        rows = call_stats(run["call_stats"])
        self.assertTrue(rows)
        for r in rows:
            self.assertEqual(r["normal_name"], "none")
            self.assertEqual(r["power"], r["tumor_power"])
            self.assertNotIn("normal_lod", r["failure_reasons"])
            self.assertNotIn("germline_risk", r["failure_reasons"])

    def test_detect_pon_rejects_only_for_tumor_lod(self):
        run = self.run_caller("pon", ["-t", "4"], ["--detect_pon"], inputs=[self.normal], samples=[])
        rows = call_stats(run["call_stats"])
        self.assertTrue(rows)
        self.assertEqual({r["tumor_name"] for r in rows}, {"NORMAL"})
        self.assertTrue({r["failure_reasons"] for r in rows} <= {"", "fstar_tumor_lod"})
        # The germline sites of the normal are kept: a panel lists them.
        self.assertTrue(any(r["judgement"] == "KEEP" for r in rows))

    def test_more_info_in_vcf(self):
        run = self.run_caller("more", ["-t", "4"], ["--more_info_in_vcf", "--out_only_pass"])
        lines = [l for l in data_lines(run["vcf"]) if not l.startswith("#")]
        self.assertTrue(lines)
        for l in lines:
            t = l.rstrip("\n").split("\t")
            self.assertEqual(t[6], "PASS")
            self.assertIn("TLOD=", t[7])
            self.assertGreater(float(t[5]), 0)
            self.assertTrue(t[8].startswith("GT:AD:BQ:DP:FA:RLOWBQ:RMAPQ0:RSC"))
        self.assertEqual(len(call_stats(run["call_stats"])), len(lines))


if __name__ == "__main__":
    unittest.main()
