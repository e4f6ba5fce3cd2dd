"""Site calling of the haplotype tumour/normal callers Pardune and Trevasin
on the seeded fixture of somatic_fixture.build_novo: recall and precision
against the planted truth (somatic_score, MNPs included), the records judged
by bcftools, vcf-validator and tabix and by a header-declaration check, the
QUAL, event-distance, allele-fraction and phase-set rules on the records,
the normal-evidence filters with a contaminated normal, the synthetic modes,
given alleles, panels of normals, Trevasin's own filters, and records that
do not depend on the thread count, the shard size or a sharded run."""
import gzip
import math
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
import somatic_fixture
import somatic_score
from e2e_util import DRIVER, TMP_BASE, ScratchTestCase, need

TOOLS = ("samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina", "vcf-validator")
HAVE_TOOLS = all(shutil.which(t) for t in TOOLS)
try:
    import pysam
except ImportError:
    pysam = None

SAMPLES = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
# Without a dbSNP file every site's normal LOD threshold is min_normal_lod.
MIN_TUMOR_LOD = 6.3
MIN_NORMAL_LOD = 2.2
# The thread and shard runs' stretch: shard ends of every layout, the split
# of the sharded runs at 20000 with a planted site beside it, and chr2's head.
STRETCH = "chr1:16001-24000,chr2:1-2000"


def data_lines(path):
    return e2e_util.vcf_data_lines(path)


def fields(line):
    t = line.rstrip("\n").split("\t")
    info = {}
    for kv in t[7].split(";"):
        k, _, v = kv.partition("=")
        info[k] = v
    samples = []
    keys = t[8].split(":") if len(t) > 8 else []
    for s in t[9:]:
        samples.append(dict(zip(keys, s.split(":"))))
    return dict(chrom=t[0], pos=int(t[1]), ref=t[3], alt=t[4], qual=t[5], filter=t[6], info=info, samples=samples)


def passing(recs):
    return [r for r in recs if r["filter"] == "PASS"]


def snv_keys(recs):
    return {(r["chrom"], r["pos"], r["alt"]) for r in passing(recs) if len(r["ref"]) == 1 == len(r["alt"])}


def declared_keys(path):
    info, fmt = set(), set()
    for line in e2e_util.vcf_header_lines(path):
        m = re.match(r"##(INFO|FORMAT)=<ID=([^,>]+)", line)
        if m:
            (info if m.group(1) == "INFO" else fmt).add(m.group(2))
    return info, fmt


def qual_of(tlod, nlod):
    """QUAL from the two LODs; nlod None: no normal sample."""
    pt = 10 ** -(tlod - MIN_TUMOR_LOD)
    if nlod is None:
        q = pt / (pt + 1)
    else:
        pn = 10 ** -(nlod - MIN_NORMAL_LOD)
        q = (pt + pn) / (pt + 1 + pn)
    return -10 * math.log10(q) if q else 10 * (tlod - MIN_TUMOR_LOD)


@need(HAVE_TOOLS and pysam, "samtools, bcftools, bgzip, tabix, bwa, art_illumina, vcf-validator and pysam")
class SomaticCallsTest(ScratchTestCase):
    scratch_prefix = "somatic_calls_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = os.path.join(TMP_BASE, "somatic_novo_fixture")
        cls.truth = somatic_fixture.build_novo(cls.fx)
        cls.ref = e2e_util.reference_with_dict(cls.tmp, os.path.join(cls.fx, "ref.fa"))
        cls.seq = e2e_util.read_fasta(cls.ref)
        cls.truth_norm = somatic_score.norm_truth(cls.truth, cls.ref)
        cls.tumor = os.path.join(cls.fx, "tumor.bam")
        cls.normal = os.path.join(cls.fx, "normal.bam")
        cls.outputs = {}

    @classmethod
    def call(cls, tag, algo="Pardune", extra=(), inputs=None, threads=8, driver=(), env=None):
        """The output of one run (cached by tag)."""
        if tag in cls.outputs:
            return cls.outputs[tag]
        out = os.path.join(cls.tmp, tag + ".vcf.gz")
        inputs = [cls.tumor, cls.normal] if inputs is None else inputs
        args = ["-t", str(threads), "-r", cls.ref] + list(driver)
        for b in inputs:
            args += ["-i", b]
        args += ["--algo", algo] + SAMPLES[:2 if len(inputs) == 1 else 4] + list(extra)
        if algo == "Pardune":
            args += ["--disable_detector", "sv"]
        rc, err = e2e_util.run(DRIVER, args + [out], env=env, timeout=900)
        if rc != 0:
            raise AssertionError(err[-3000:])
        cls.outputs[tag] = out
        return out

    def records(self, tag, *a, **kw):
        return [fields(l) for l in data_lines(self.call(tag, *a, **kw))]

    def score(self, path):
        return somatic_score.score_alleles(self.truth_norm, somatic_score.norm_calls(path, self.ref), mnps=True,
                                           skip=lambda k: somatic_score.tandem_indel(self.seq[k[0]], k))

    def test_truth_run_meets_the_floors(self):
        for tag, inputs in (("tn", None), ("tumor_only", [self.tumor])):
            with self.subTest(tag):
                out = self.call(tag, inputs=inputs)
                result = self.score(out)
                table = somatic_score.format_allele_table(result, tag)
                self.assertEqual(somatic_score.allele_floor_failures(result, with_normal=inputs is None), [], table)
                # MNPs are planted at every fraction.
                self.assertTrue(any(k[0] == "mnp" for k in result["bins"]), table)

    def test_false_positive_pair(self):
        # Two halves of one normal as tumour and normal: nothing is somatic.
        recs = self.records("fp_pair", inputs=[os.path.join(self.fx, "normal_a.bam"),
                                               os.path.join(self.fx, "normal_b.bam")])
        self.assertLessEqual(len(passing(recs)), 2, [(r["chrom"], r["pos"]) for r in passing(recs)])

    def test_oracles_accept_every_output(self):
        runs = [("tn", {}), ("tumor_only", dict(inputs=[self.tumor])), ("trevasin", dict(algo="Trevasin")),
                ("syn", dict(extra=["--syn_mode"])), ("syn2", dict(env={"syndbgmode": "2"})),
                ("trevasin_filters", self.filters_run())]
        for tag, kw in runs:
            with self.subTest(tag):
                out = self.call(tag, **kw)
                p = subprocess.run(["bcftools", "view", out], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn("W::", p.stderr)
                p = subprocess.run(["vcf-validator", out], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(p.stdout + p.stderr, "")
                copy = self.path(tag + ".copy.vcf.gz")
                shutil.copy(out, copy)
                p = subprocess.run(["tabix", "-f", "-p", "vcf", copy], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                info, fmt = declared_keys(out)
                recs = self.records(tag)
                self.assertTrue(recs)
                for r in recs:
                    self.assertLessEqual(set(k for k in r["info"] if k), info, (r["chrom"], r["pos"]))
                    for s in r["samples"]:
                        self.assertLessEqual(set(s), fmt, (r["chrom"], r["pos"]))

    def test_records_do_not_depend_on_threads_or_shards(self):
        near = ["--interval", STRETCH]
        want = data_lines(self.call("tn_stretch", driver=near))
        self.assertGreaterEqual(len(want), 5)
        for tag, threads, step in (("t1", 1, 5000), ("t8_2000", 8, 2000), ("t3_7000", 3, 7000)):
            with self.subTest(tag):
                out = self.call(tag, threads=threads, driver=near + ["--traverse_param", "%d/1000" % step])
                self.assertEqual(data_lines(out), want)
        parts = []
        for i, shard in enumerate((["chr1:1-20000"], ["chr1:20001-36000", "chr2"])):
            driver = list(near)
            for s in shard:
                driver += ["--shard", s]
            parts.append(self.call("part%d" % i, threads=2, driver=driver))
        merged = self.path("merged.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["--algo", "Pardune", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        self.assertEqual(data_lines(merged), want)
        trevasin = data_lines(self.call("trevasin_stretch", algo="Trevasin", driver=near))
        self.assertGreaterEqual(len(trevasin), 5)
        self.assertEqual(data_lines(self.call("trevasin_t1", algo="Trevasin", threads=1,
                                              driver=near + ["--traverse_param", "3000/1000"])), trevasin)

    def test_qual_follows_the_lods(self):
        for tag, inputs in (("tn", None), ("tumor_only", [self.tumor])):
            with self.subTest(tag):
                for r in self.records(tag, inputs=inputs):
                    tlod = float(r["info"]["TLOD"])
                    nlod = float(r["info"]["NLOD"]) if inputs is None else None
                    # The LODs are printed to two decimals.
                    bounds = [qual_of(tlod + dt, None if nlod is None else nlod + dn)
                              for dt in (-0.005, 0.005) for dn in (-0.005, 0.005)]
                    self.assertGreaterEqual(float(r["qual"]), min(bounds) - 0.01, r)
                    self.assertLessEqual(float(r["qual"]), max(bounds) + 0.01, r)
                    self.assertIn("NLODF", r["info"])
                    self.assertEqual(len(r["samples"]), 1 if inputs else 2)
                    if inputs is None:
                        self.assertRegex(r["info"]["PV"], r"^\d\.\d{4}$")
                        self.assertRegex(r["info"]["PV2"], r"^\d\.\d{4}$")
                        self.assertEqual(r["samples"][1]["GT"], "0/0")
                    else:
                        self.assertNotIn("PV", r["info"])
                        self.assertNotIn("germline_risk", r["filter"])
                        self.assertNotIn("alt_allele_in_normal", r["filter"])
                    self.assertEqual(r["samples"][0]["GT"], "0/1")

    def check_event_groups(self, recs, trevasin):
        """Records of one region are consecutive and share ECNT; MAX_ED spans
        the region; MIN_ED is the nearest neighbour's distance (Pardune) or
        the nearest record's distance from the first (Trevasin)."""
        k = 0
        while k < len(recs):
            n = int(recs[k]["info"]["ECNT"])
            group = recs[k:k + n]
            self.assertEqual(len(group), n, recs[k])
            for r in group:
                self.assertEqual(int(r["info"]["ECNT"]), n, r)
            if n == 1:
                self.assertEqual((group[0]["info"]["MIN_ED"], group[0]["info"]["MAX_ED"]), (".", "."))
            else:
                pos = [r["pos"] for r in group]
                for j, r in enumerate(group):
                    self.assertEqual(int(r["info"]["MAX_ED"]), pos[-1] - pos[0], r)
                    if trevasin:
                        want = min(p - pos[0] for p in pos[1:])
                    else:
                        gaps = ([pos[j] - pos[j - 1]] if j else []) + ([pos[j + 1] - pos[j]] if j + 1 < n else [])
                        want = min(gaps)
                    self.assertEqual(int(r["info"]["MIN_ED"]), want, r)
            k += n
        return k

    def test_event_counts_and_distances(self):
        for tag, kw, trevasin in (("tn", {}, False), ("trevasin", dict(algo="Trevasin"), True)):
            with self.subTest(tag):
                recs = self.records(tag, **kw)
                self.assertEqual(self.check_event_groups(recs, trevasin), len(recs))
                self.assertTrue(any(int(r["info"]["ECNT"]) > 1 for r in recs))

    def test_allele_fractions_and_depths(self):
        recs = {(r["chrom"], r["pos"], r["ref"], r["alt"]): r for r in self.records("tn")}
        somatic = [(k, v) for k, v in self.truth_norm.items() if len(k[2]) == 1 == len(k[3])]
        positions = sorted((k[0], k[1]) for k, _ in self.truth_norm.items())
        checked = 0
        regions = []
        for key, v in somatic:
            r = recs.get(key)
            if r is None or v["af"] < 0.05:
                continue
            ad = [int(x) for x in r["samples"][0]["AD"].split(",")]
            dp = sum(ad)
            af = float(r["samples"][0]["AF"])
            sigma = math.sqrt(v["af"] * (1 - v["af"]) / dp)
            self.assertLessEqual(abs(af - v["af"]), 3 * sigma + 0.005, (key, af, v["af"], dp))
            near = [p for c, p in positions if c == key[0] and 0 < abs(p - key[1]) < 30]
            if not near:
                regions.append((key, ad))
        self.assertGreater(len(regions), 10)
        # bcftools' allele depths of the tumour at the isolated SNVs; both
        # mates of an overlapping pair count, as the caller keeps both (-x).
        # The caller weighs a read by its likelihoods, not by a base-quality
        # cut: its depths lie between those of -Q15 and -Q0, within 2.
        sites = self.file("sites.tsv", "".join("%s\t%d\n" % (k[0], k[1]) for k, _ in regions))

        def mpileup(min_bq):
            p = subprocess.run(["bcftools", "mpileup", "-a", "AD", "-q20", "-Q%d" % min_bq, "-x", "-d", "10000", "-f",
                                self.ref, "-T", sites, self.tumor], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            out = {}
            for line in p.stdout.splitlines():
                if line.startswith("#"):
                    continue
                t = line.split("\t")
                alts = t[4].split(",")
                ad = [int(x) for x in dict(zip(t[8].split(":"), t[9].split(":")))["AD"].split(",")]
                out[(t[0], int(t[1]))] = [ad[0], dict(zip(alts, ad[1:]))]
            return out

        strict, loose = mpileup(15), mpileup(0)
        for key, ad in regions:
            with self.subTest(site=key):
                lo, hi = strict[key[:2]], loose[key[:2]]
                self.assertTrue(lo[0] - 2 <= ad[0] <= hi[0] + 2, (ad, lo, hi))
                self.assertTrue(lo[1].get(key[3], 0) - 2 <= ad[1] <= hi[1].get(key[3], 0) + 2, (ad, lo, hi))
            checked += 1
        self.assertGreater(checked, 10)

    def test_mnp_parts_share_one_phase_set(self):
        recs = {(r["chrom"], r["pos"], r["ref"], r["alt"]): r for r in self.records("tn")}
        found = 0
        for key, v in self.truth_norm.items():
            parts = somatic_score.atoms(key)
            if len(parts) < 2 or not all(p in recs for p in parts):
                continue
            found += 1
            for s in (0, 1):
                ids = {recs[p]["samples"][s].get("PID") for p in parts}
                pgts = {recs[p]["samples"][s].get("PGT") for p in parts}
                self.assertEqual(len(ids), 1, (key, ids))
                self.assertNotIn(None, ids)
                first = recs[parts[0]]
                self.assertEqual(ids.pop(), "%d_%s_%s" % (first["pos"], first["ref"], first["alt"]))
                self.assertEqual(len(pgts), 1, (key, pgts))
        self.assertGreaterEqual(found, 3)
        # Phasing off, on the regions of the records the plain run phases.
        phased = [k[:2] for k, r in recs.items() if "PID" in r["samples"][0]]
        off = self.records("tn_nophase", driver=["--interval", e2e_util.site_windows(phased)],
                           extra=["--phasing", "0"])
        self.assertLessEqual(set(phased), {(r["chrom"], r["pos"]) for r in off})
        self.assertFalse([r for r in off if "PID" in r["samples"][0]])
        self.assertNotIn("##FORMAT=<ID=PID", "".join(e2e_util.vcf_header_lines(self.call("tn_nophase"))))

    def test_contaminated_normal(self):
        contaminated = os.path.join(self.fx, "normal_contaminated.bam")
        plain = self.records("cont", inputs=[self.tumor, contaminated])
        fixed = self.records("cont_frac", inputs=[self.tumor, contaminated],
                             extra=["--normal_contamination_frac", "0.05"])
        high = {k for k, v in self.truth_norm.items() if v["af"] >= 0.2 and len(k[2]) == 1 == len(k[3])}
        flagged = [r for r in plain if (r["chrom"], r["pos"], r["ref"], r["alt"]) in high and
                   "alt_allele_in_normal" in r["filter"]]
        # The tumour's reads in the normal show its alleles there.
        self.assertGreaterEqual(len(flagged), 3)
        tp = lambda recs: len({(r["chrom"], r["pos"], r["ref"], r["alt"]) for r in passing(recs)} &
                              set(self.truth_norm))
        self.assertGreater(tp(fixed), tp(plain) + 5)

    def test_synthetic_levels(self):
        syn = self.records("syn", extra=["--syn_mode"])
        self.assertTrue(syn)
        for r in syn:
            for k in ("TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ"):
                self.assertIn(k, r["info"])
            for s in r["samples"]:
                for k in ("AFLOWMQ", "AFDPLOWMQ", "ALTHCLOWMQ", "DPHCLOWMQ"):
                    self.assertIn(k, s)
            for k in ("PV", "PV2", "PVLOWMQ", "PVLOWMQ2"):
                self.assertRegex(r["info"][k], r"^\d\.\d\d$")
                self.assertLessEqual(float(r["info"][k]), 0.2)
        level2 = self.records("syn2", env={"syndbgmode": "2"})
        self.assertTrue(level2)
        for r in level2:
            self.assertNotIn("PV", r["info"])
            self.assertTrue(r["filter"] in ("PASS", "triallelic_site"), r)
            self.assertFalse(float(r["info"]["TLOD"]) < 4 and float(r["info"]["TLODLOWMQ"]) < 4, r)
        # The Fisher pruning keeps fewer records than level 2.
        self.assertLessEqual(len(syn), len(level2))

    def renamed_fixture(self, name):
        """Reference and BAMs with contig chr2 called name."""
        ref = self.path(name + ".fa")
        with open(self.ref) as src, open(ref, "w") as dst:
            for line in src:
                dst.write(">%s\n" % name if line.rstrip() == ">chr2" else line)
        subprocess.run(["samtools", "faidx", ref], check=True)
        subprocess.run(["samtools", "dict", "-o", ref[:-3] + ".dict", ref], check=True)
        bams = []
        for bam in (self.tumor, self.normal):
            header = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True, check=True).stdout
            hdr = self.file(name + os.path.basename(bam) + ".hdr", header.replace("SN:chr2\t", "SN:%s\t" % name))
            out = self.path(name + "_" + os.path.basename(bam))
            with open(out, "wb") as f:
                subprocess.run(["samtools", "reheader", hdr, bam], stdout=f, check=True)
            subprocess.run(["samtools", "index", out], check=True)
            bams.append(out)
        return ref, bams

    def test_synthetic_thresholds_by_kind_and_contig(self):
        base = self.records("syn", extra=["--syn_mode"])
        huge = "100000"
        snv = self.records("syn_snv", extra=["--syn_mode", "--snv:syn_min_tlod_lowmq", huge])
        self.assertEqual(len(snv), len(base))
        for r, b in zip(snv, base):
            if len(r["ref"]) == len(r["alt"]):
                self.assertEqual(r["filter"], "t_lod_fstar", r)
            else:
                self.assertEqual(r["filter"], b["filter"], r)
        # The X tables serve only contigs named X, x, chrX or chrx.
        self.assertEqual(data_lines(self.call("syn_snv_x", extra=["--syn_mode", "--snv:chrx:syn_min_tlod_lowmq",
                                                                   huge])), data_lines(self.call("syn")))
        ref, bams = self.renamed_fixture("X")
        out = self.path("syn_x.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-t", "8", "-r", ref, "-i", bams[0], "-i", bams[1], "--algo", "Pardune"] +
                               SAMPLES + ["--syn_mode", "--snv:chrx:syn_min_tlod_lowmq", huge, "--disable_detector",
                                          "sv", out], timeout=900)
        self.assertEqual(rc, 0, err)
        on_x = [fields(l) for l in data_lines(out)]
        self.assertEqual(len(on_x), len(base))
        self.assertTrue([r for r in on_x if r["chrom"] == "X"])
        # (indels on X follow the X indel table, whose defaults differ)
        for r, b in zip(on_x, base):
            if r["chrom"] != "X":
                self.assertEqual(r["filter"], b["filter"], r)
            elif len(r["ref"]) == len(r["alt"]):
                self.assertEqual(r["filter"], "t_lod_fstar", r)

    def test_given_alleles_are_all_reported(self):
        with gzip.open(os.path.join(self.fx, "given.vcf.gz"), "rt") as f:
            given = [l.split("\t") for l in f if not l.startswith("#")]
        # The regions that hold the given records.
        near = ["--interval", e2e_util.site_windows([(t[0], int(t[1])) for t in given])]
        recs = self.records("given", driver=near, extra=["--given", os.path.join(self.fx, "given.vcf.gz")])
        keys = {(r["chrom"], r["pos"]) for r in recs}
        wanted = [(t[0], int(t[1])) for t in given if t[6] in ("PASS", ".") and t[4] != "."]
        self.assertTrue(wanted)
        for site in wanted:
            self.assertIn(site, keys)

    def test_panel_and_pon_detection(self):
        tn = self.records("tn")
        site = next(r for r in passing(tn) if len(r["ref"]) == 1 == len(r["alt"]))
        other = next(b for b in "ACGT" if b not in (site["ref"], site["alt"]))
        pon = e2e_util.indexed_vcf(self.path("pon.vcf"), "".join(
            ["##fileformat=VCFv4.2\n"] +
            ["##contig=<ID=%s,length=%d>\n" % (c, len(s)) for c, s in sorted(self.seq.items())] +
            ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
             "%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (site["chrom"], site["pos"], site["ref"], other)]))
        recs = self.records("with_pon", driver=["--interval", e2e_util.site_windows([(site["chrom"], site["pos"])])],
                            extra=["--pon", pon])
        hit = [r for r in recs if (r["chrom"], r["pos"]) == (site["chrom"], site["pos"])]
        # A panel record at the position flags the call whatever its alleles.
        self.assertEqual([r["filter"] for r in hit], ["panel_of_normals"])
        # Detection mode, on the regions of the panel site and of a record of
        # each filter the tumour/normal run of Trevasin gives.
        names = ("panel_of_normals", "alt_allele_in_normal", "str_contraction", "clustered_events",
                 "homologous_mapping_event", "multi_event_alt_allele_in_normal")
        sites = [(site["chrom"], site["pos"])]
        trevasin = self.records("trevasin", algo="Trevasin")
        for name in ("str_contraction", "clustered_events", "homologous_mapping_event"):
            flagged = [(r["chrom"], r["pos"]) for r in trevasin if name in r["filter"].split(";")]
            self.assertTrue(flagged, name)
            sites.append(flagged[0])
        detect = self.records("detect_pon", algo="Trevasin", inputs=[self.tumor],
                              driver=["--interval", e2e_util.site_windows(sites)], extra=["--detect_pon", "--pon", pon])
        self.assertIn((site["chrom"], site["pos"]), {(r["chrom"], r["pos"]) for r in detect})
        for r in detect:
            for name in names:
                self.assertNotIn(name, r["filter"].split(";"))

    def test_trevasin_calls(self):
        tre = self.records("trevasin", algo="Trevasin")
        self.assertTrue(tre)
        self.assertEqual(len({(r["chrom"], r["pos"]) for r in tre}), len(tre))
        for r in tre:
            self.assertEqual(r["qual"], ".")
            self.assertNotIn(",", r["alt"])
            self.assertNotIn("NLODF", r["info"])
            self.assertNotIn("PV", r["info"])
        # Compared where the floors apply (not at sites planted below
        # fraction 0.1) and where Trevasin's region event rules, which
        # filter every record of a region with two events apart by more than
        # 2 bases, do not act.
        low = {(k[0], p) for k, v in self.truth_norm.items()
               for p in range(k[1], k[1] + len(k[2])) if v["af"] < 0.1}
        low |= {(r["chrom"], r["pos"]) for r in tre if r["info"]["ECNT"] != "1"}
        a = {k for k in snv_keys(tre) if k[:2] not in low}
        b = {k for k in snv_keys(self.records("tn")) if k[:2] not in low}
        self.assertGreaterEqual(len(a & b) / float(len(a | b)), 0.95, (sorted(a - b), sorted(b - a)))
        result = self.score(self.call("trevasin"))
        self.assertGreaterEqual(result["precision"], somatic_score.ALLELE_PRECISION_FLOOR,
                                somatic_score.format_allele_table(result, "Trevasin"))

    def edited_tumor(self, name, sites, drop):
        """The tumour BAM without the reads drop(read, offset in read) says to
        drop among those that carry the planted alternate at one of sites."""
        out = self.path(name + ".bam")
        by_pos = {(c, p - 1): alt for c, p, alt in sites}
        with pysam.AlignmentFile(self.tumor) as src, pysam.AlignmentFile(out, "wb", template=src) as dst:
            for read in src:
                removed = False
                # Only a read whose span covers a site can carry its allele:
                # walking every read's aligned pairs cost most of the test.
                end = read.reference_end
                if not read.is_unmapped and (end is None or any(
                        c == read.reference_name and read.reference_start <= p < end for c, p in by_pos)):
                    for qi, ri in read.get_aligned_pairs(matches_only=True):
                        alt = by_pos.get((read.reference_name, ri))
                        if alt and read.query_sequence[qi] == alt and drop(read, qi):
                            removed = True
                            break
                if not removed:
                    dst.write(read)
        pysam.index(out)
        return out

    def filter_sites(self):
        """Four 0.4 SNVs away from the contig ends, where reads of one strand
        only reach, and the --interval of the regions that hold them."""
        snvs = sorted((k[0], k[1], k[3]) for k, v in self.truth_norm.items()
                      if v["af"] == 0.4 and len(k[2]) == 1 == len(k[3]) and
                      500 < k[1] < len(self.seq[k[0]]) - 500)[:4]
        return snvs, ["--interval", e2e_util.site_windows([s[:2] for s in snvs])]

    def filters_run(self):
        """The call() arguments of Trevasin's two filters on the untouched
        reads. The filters add INFO keys and FILTER values only (on this
        fixture's reads they flag no record), judged here on the regions of
        filter_sites; the whole run's records are judged without them."""
        return dict(algo="Trevasin", driver=self.filter_sites()[1],
                    extra=["--filter_strand_bias", "1", "--filter_clustered_read_position", "1"])

    def test_trevasin_strand_and_position_filters(self):
        snvs, near = self.filter_sites()
        forward = self.edited_tumor("forward", snvs, lambda r, qi: r.is_reverse)
        recs = self.records("strand", algo="Trevasin", inputs=[forward, self.normal], driver=near,
                            extra=["--filter_strand_bias", "1"])
        hits = {(r["chrom"], r["pos"]): r for r in recs}
        for c, p, _ in snvs:
            with self.subTest(site=(c, p)):
                self.assertIn("strand_artifact", hits[(c, p)]["filter"].split(";"))
                for k in ("TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV"):
                    self.assertIn(k, hits[(c, p)]["info"])
        ends = self.edited_tumor("ends", snvs, lambda r, qi: qi >= 6)
        recs = self.records("ends", algo="Trevasin", inputs=[ends, self.normal], driver=near,
                            extra=["--filter_clustered_read_position", "1"])
        hits = {(r["chrom"], r["pos"]): r for r in recs}
        flagged = [s for s in snvs if "clustered_read_position" in hits.get(s[:2], {"filter": ""})["filter"]]
        self.assertTrue(flagged, [hits.get(s[:2]) for s in snvs])
        # The untouched calls keep neither filter.
        untouched = self.records("trevasin_filters", **self.filters_run())
        self.assertEqual({s[:2] for s in snvs} - {(r["chrom"], r["pos"]) for r in untouched}, set())
        for r in untouched:
            if (r["chrom"], r["pos"], r["alt"]) in set(snvs):
                self.assertNotIn("strand_artifact", r["filter"])
                self.assertNotIn("clustered_read_position", r["filter"])



@need(HAVE_TOOLS, "samtools, bcftools, bgzip, tabix, bwa, art_illumina and vcf-validator")
class GermlineAndPanelSitesTest(ScratchTestCase):
    """Pardune on the first somatic fixture, which plants germline hets
    (in the normal too) and panel-of-normals sites beside the somatic
    alleles."""
    scratch_prefix = "somatic_calls_germline_"

    def test_germline_and_panel_sites_do_not_pass(self):
        fx = os.path.join(TMP_BASE, "somatic_fixture")
        truth, ref, tumor, normal = somatic_fixture.files(fx)
        ref = e2e_util.reference_with_dict(self.tmp, ref)
        out = self.path("calls.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-t", "8", "-r", ref, "-i", tumor, "-i", normal, "--algo", "Pardune"] +
                               SAMPLES + ["--pon", os.path.join(fx, "pon.vcf.gz"), "--disable_detector", "sv", out],
                               timeout=900)
        self.assertEqual(rc, 0, err)
        result = somatic_score.score_alleles(somatic_score.norm_truth(truth, ref),
                                             somatic_score.norm_calls(out, ref), mnps=True)
        self.assertEqual(somatic_score.allele_floor_failures(result), [],
                         somatic_score.format_allele_table(result, "Pardune"))
        recs = [fields(l) for l in data_lines(out)]
        by_site = {}
        for r in recs:
            by_site.setdefault((r["chrom"], r["pos"]), []).append(r)
        for v in truth:
            if v["kind"] not in ("germline", "panel") or len(v["ref"]) != 1 or len(v["alt"]) != 1:
                continue
            for r in by_site.get((v["contig"], v["pos"]), []):
                with self.subTest(site=(v["contig"], v["pos"], v["kind"])):
                    self.assertNotEqual(r["filter"], "PASS")
                    if v["kind"] == "panel":
                        self.assertIn("panel_of_normals", r["filter"].split(";"))


if __name__ == "__main__":
    unittest.main()
