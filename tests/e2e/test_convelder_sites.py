"""The joint genotyper's records, end to end, on a simulated cohort of four
gVCFs (convelder_cohort.py): every output read by bcftools with an empty
stderr and REF bases checked against the reference; the alleles where every
input has a record equal to those of bcftools merge --gvcf; genotypes equal to
the simulated truth at GQ >= 20; AC/AF/AN equal to bcftools +fill-tags; the
same records for any thread count, shard size and interval; the emit modes,
the depth check, the restored input GQ, the likelihood keys and dbSNP IDs."""
import math
import os
import subprocess
import unittest

import convelder_cohort as cohort
from e2e_util import BCFTOOLS, DRIVER, TESTDATA, ScratchTestCase, need, run_tool

BGZIP = __import__("shutil").which("bgzip")
TABIX = __import__("shutil").which("tabix")
REF = os.path.join(TESTDATA, "ref.fa")


def bgzip_index(path):
    subprocess.run([BGZIP, "-f", path], check=True)
    subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
    return path + ".gz"


def body(path):
    return [l.split("\t") for l in run_tool(BCFTOOLS, "view", "-H", path).stdout.decode().splitlines()]


def sample_fields(rec, names):
    keys = rec[8].split(":")
    return {n: dict(zip(keys, rec[9 + i].split(":"))) for i, n in enumerate(names)}


@need(DRIVER and os.path.exists(DRIVER), "the driver")
@need(BCFTOOLS and BGZIP and TABIX, "bcftools, bgzip and tabix")
class ConvelderSitesTest(ScratchTestCase):
    scratch_prefix = "convelder_sites_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = cohort.ref_bases()
        paths, cls.truth = cohort.write_cohort(cls.ref, cls.tmp)
        cls.inputs = []
        for s in cohort.SAMPLES:
            gz = bgzip_index(paths[s])
            check = run_tool(BCFTOOLS, "view", gz)
            assert check.returncode == 0 and check.stderr == b"", (s, check.stderr)
            cls.inputs.append(gz)
        cls.out = os.path.join(cls.tmp, "base.vcf.gz")
        rc, err = cls.run_convelder([cls.out])
        assert rc == 0, err

    @classmethod
    def run_convelder(cls, algo_args, driver_args=(), threads=1, inputs=None):
        args = [DRIVER, "-t", str(threads), "-r", REF] + list(driver_args) + ["--algo", "Convelder"]
        for i in (cls.inputs if inputs is None else inputs):
            args += ["-v", i]
        p = subprocess.run(args + list(algo_args), capture_output=True, text=True, timeout=300)
        return p.returncode, p.stderr

    def convelder(self, name, algo_args=(), driver_args=(), threads=1, inputs=None):
        out = self.path(name)
        rc, err = self.run_convelder(list(algo_args) + [out], driver_args, threads, inputs)
        self.assertEqual(rc, 0, err)
        self.assertValid(out)
        return out

    def assertValid(self, out):
        self.assertTrue(os.path.exists(out + ".tbi"), out)
        v = run_tool(BCFTOOLS, "view", out)
        self.assertEqual(v.returncode, 0, v.stderr)
        self.assertEqual(v.stderr.decode(), "", out)
        n = run_tool(BCFTOOLS, "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, out)
        self.assertEqual(n.returncode, 0, n.stderr)
        for rec in body(out):
            if rec[5] != ".":
                self.assertTrue(math.isfinite(float(rec[5])), rec)

    def test_sites_and_alleles(self):
        self.assertValid(self.out)
        s = self.ref[cohort.CONTIG]
        recs = {int(r[1]): r for r in body(self.out)}
        self.assertEqual(sorted(recs), [200, 500, 502, 800, 1200, 1500, 1800])
        # The SNP inside two samples' called deletion keeps the "*" allele.
        self.assertEqual(recs[502][4].split(","), [cohort.other(s[501]), "*"])
        # A deletion and a SNP at one position: a four-base REF, no trim.
        self.assertEqual(recs[1800][3], s[1799:1803])
        self.assertEqual(recs[1800][4].split(","), [s[1799], cohort.other(s[1799]) + s[1800:1803]])
        self.assertEqual(recs[1200][4], s[1199] + "TT")
        # The records started before 502 take part with their depth only and
        # MQ 60 (a 72000,20 pair each), B with its own MQ 50: sqrt(266000/80).
        info = dict(kv.split("=") for kv in recs[502][7].split(";"))
        self.assertEqual(info["MQ"], "57.66")
        self.assertEqual(info["DP"], "80")

    def test_mpileup_gvcf_without_genotypes(self):
        # bcftools mpileup -g writes likelihoods and <*> but no GT: each
        # sample is a no call with likelihoods, read as the same file with
        # GT ./. added is, its genotypes and PL those of bcftools' PL.
        g = self.path("mpileup.g.vcf.gz")
        made = run_tool(BCFTOOLS, "mpileup", "-g", "10", "-a", "AD,DP", "-f", REF, "-Oz", "-o", g,
                        os.path.join(TESTDATA, "sample.bam"))
        self.assertEqual(made.returncode, 0, made.stderr)
        subprocess.run([TABIX, "-f", "-p", "vcf", g], check=True)
        header = run_tool(BCFTOOLS, "view", "-h", g).stdout.decode()
        self.assertNotIn("##FORMAT=<ID=GT,", header)
        lines = run_tool(BCFTOOLS, "view", g).stdout.decode().splitlines()
        with_gt = []
        for l in lines:
            if l.startswith("#CHROM"):
                with_gt.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
            if not l.startswith("#"):
                f = l.split("\t")
                f[8], f[9] = "GT:" + f[8], "./.:" + f[9]
                l = "\t".join(f)
            with_gt.append(l)
        with open(self.path("mpileup_gt.g.vcf"), "w") as f:
            f.write("\n".join(with_gt) + "\n")
        g_gt = bgzip_index(self.path("mpileup_gt.g.vcf"))
        out = self.convelder("mpileup.vcf.gz", inputs=[g])
        self.assertEqual(body(out), body(self.convelder("mpileup_gt.vcf.gz", inputs=[g_gt])))
        recs = body(out)
        self.assertGreater(len(recs), 20)
        pls = {}
        for l in run_tool(BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%ALT\t[%PL]\n", g).stdout.decode().splitlines():
            c, pos, alts, pl = l.split("\t")
            pls[(c, pos)] = (alts.split(","), [int(x) for x in pl.split(",")])
        judged = 0
        for rec in recs:
            alts, pl = pls[(rec[0], rec[1])]
            if len(rec[4].split(",")) != 1 or rec[4] not in alts:
                continue
            judged += 1
            with self.subTest(site=rec[:5]):
                k = alts.index(rec[4]) + 1
                want = [pl[0], pl[k * (k + 1) // 2], pl[k * (k + 1) // 2 + k]]
                fields = sample_fields(rec, ["SAMPLE"])["SAMPLE"]
                self.assertEqual([int(x) - min(want) for x in fields["PL"].split(",")],
                                 [x - min(want) for x in want])
                self.assertEqual(fields["GT"], ("0/0", "0/1", "1/1")[want.index(min(want))])
        self.assertGreater(judged, 20)
        # Neither GT nor PL: no genotype to join, refused naming the file.
        bare = self.path("bare.g.vcf.gz")
        stripped = run_tool(BCFTOOLS, "annotate", "-x", "FORMAT/PL", "-Oz", "-o", bare, g)
        self.assertEqual(stripped.returncode, 0, stripped.stderr)
        subprocess.run([TABIX, "-f", "-p", "vcf", bare], check=True)
        rc, err = self.run_convelder([self.path("bare.vcf.gz")], inputs=[bare])
        self.assertEqual(rc, 1, err)
        self.assertIn("Input file %s declares neither FORMAT GT nor PL: each sample needs a genotype or its "
                      "likelihoods" % bare, err)

    def test_alleles_match_bcftools_merge(self):
        merged = self.path("bcf_merged.vcf.gz")
        r = run_tool(BCFTOOLS, "merge", "--gvcf", REF, "-m", "all", "-Oz", "-o", merged, *self.inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Positions where every input's record starts.
        starts = None
        for i in self.inputs:
            pos = {int(l[1]) for l in body(i)}
            starts = pos if starts is None else starts & pos
        self.assertTrue(starts)

        def split(path):
            n = run_tool(BCFTOOLS, "norm", "-m-", "-f", REF, path)
            self.assertEqual(n.returncode, 0, n.stderr)
            out = set()
            for l in n.stdout.decode().splitlines():
                if l.startswith("#"):
                    continue
                f = l.split("\t")
                if int(f[1]) in starts and f[4] not in ("<NON_REF>", "*", "."):
                    out.add((int(f[1]), f[3], f[4]))
            return out

        theirs = self.path("bcf_merged.vcf")
        with open(theirs, "w") as f:
            f.write(run_tool(BCFTOOLS, "view", merged).stdout.decode())
        self.assertEqual(split(self.out), split(theirs))

    def test_genotypes_match_truth(self):
        names = list(cohort.SAMPLES)
        checked = 0
        for rec in body(self.out):
            pos = int(rec[1])
            for name, f in sample_fields(rec, names).items():
                gq = f.get("GQ", ".")
                if gq == "." or int(gq) < 20:
                    continue
                if (pos, name) in self.truth:
                    want = self.truth[(pos, name)]
                    # Output allele numbers: this sample's alts in the output ALT order.
                    alleles = [rec[3]] + rec[4].split(",")
                    calls = sorted(alleles[int(a)] for a in f["GT"].replace("|", "/").split("/"))
                    mine = self.sample_alleles(pos, name, want)
                    self.assertEqual(calls, mine, (pos, name, rec))
                    checked += 1
                elif not any(p <= pos < p + len(c[name][0]) for p, c in cohort.sites(self.ref) if name in c):
                    self.assertEqual(set(f["GT"].replace("|", "/").split("/")), {"0"}, (pos, name, rec))
                    checked += 1
        self.assertGreater(checked, 15)

    def sample_alleles(self, pos, name, gt):
        """The simulated call as output allele texts (the REF padded to the site REF)."""
        rec = {int(r[1]): r for r in body(self.out)}[pos]
        calls = dict(cohort.sites(self.ref))[pos][name]
        ref, alts = calls[0], calls[1]
        site_ref = rec[3]
        texts = [ref] + alts
        pad = site_ref[len(ref):] if len(site_ref) > len(ref) else ""
        return sorted(site_ref if a == 0 else texts[a] + pad for a in gt)

    def test_counts_match_fill_tags(self):
        filled = run_tool(BCFTOOLS, "+fill-tags", self.out, "--", "-t", "AC,AF,AN")
        self.assertEqual(filled.returncode, 0, filled.stderr)
        path = self.path("filled.vcf")
        with open(path, "wb") as f:
            f.write(filled.stdout)
        q = "%POS\t%AC\t%AN\t%AF\n"
        theirs = run_tool(BCFTOOLS, "query", "-f", q, path).stdout.decode().splitlines()
        ours = run_tool(BCFTOOLS, "query", "-f", q, self.out).stdout.decode().splitlines()
        self.assertEqual(len(ours), len(theirs))
        for a, b in zip(ours, theirs):
            a, b = a.split("\t"), b.split("\t")
            self.assertEqual(a[:3], b[:3])
            for x, y in zip(a[3].split(","), b[3].split(",")):
                self.assertAlmostEqual(float(x), float(y), places=3)

    def test_same_records_for_threads_shards_intervals_and_stream_mode(self):
        runs = [(1, None, ()), (8, None, ()), (8, "501", ()), (8, "97", ()), (3, "1000/50", ()), (1, "250", ()),
                (1, None, ("--io_threads", "2")), (8, "501", ("--io_threads", "2")),
                (8, "97", ("--io_threads", "2", "--io_winsize", "300", "--io_qdepth", "2")),
                (3, "250", ("--io_threads", "9")), (8, "501", ("--io_threads", "0"))]
        for interval in ((), ("--interval", "chr1:450-1900")):
            with self.subTest(interval=interval):
                want = None
                for threads, shard, algo in runs:
                    driver = list(interval) + (["--traverse_param", shard] if shard else [])
                    name = "inv_%d_%s_%d_%s.vcf.gz" % (threads, str(shard).replace("/", "_"), len(interval),
                                                      "_".join(algo).replace("-", ""))
                    recs = body(self.convelder(name, algo, driver, threads))
                    if want is None:
                        want = recs
                        # The shard border at 502 (size 501) must not lose "*".
                        self.assertIn("*", {int(r[1]): r for r in recs}[502][4])
                    self.assertEqual(recs, want, (threads, shard, algo))

    def test_deletion_before_an_interval_start_keeps_star(self):
        # The deletion at 500 spans 501-503; B's SNP at 502 keeps "*" when an
        # interval starts inside the deletion, whether the window starts
        # there or earlier, in shard and stream mode alike.
        runs = [(1, None, ()), (4, "97", ()), (1, None, ("--io_threads", "0")), (1, None, ("--io_threads", "1")),
                (4, None, ("--io_threads", "2")), (4, "97", ("--io_threads", "2", "--io_winsize", "50"))]
        for interval in ("chr1:502-1900", "chr1:501-1900", "chr1:180-300,chr1:502-520"):
            with self.subTest(interval=interval):
                want = None
                for threads, shard, algo in runs:
                    driver = ["--interval", interval] + (["--traverse_param", shard] if shard else [])
                    name = "star_%s_%d_%s_%s.vcf.gz" % (interval.replace(":", "_").replace(",", "_"), threads, shard,
                                                        "_".join(algo).replace("-", ""))
                    recs = body(self.convelder(name, algo, driver, threads))
                    if want is None:
                        want = recs
                        self.assertIn("*", {int(r[1]): r for r in recs}[502][4].split(","))
                    self.assertEqual(recs, want, (threads, shard, algo))

    def test_stream_mode_windows(self):
        # Emit mode all over windows that cut the deletion at 500 and the
        # insertion at 1200, a window past the end of the region's records, a
        # contig with no records, and a gap between intervals longer than
        # io_minskip; dbSNP IDs in both modes.
        s = self.ref["chr1"]
        text = "\n".join(["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % (c, len(self.ref[c]))
                                                    for c in sorted(self.ref)] +
                         ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
                          "chr1\t502\trs502\t%s\t%s\t.\t.\t." % (s[501], cohort.other(s[501]))]) + "\n"
        dbsnp = bgzip_index(self.file("stream_dbsnp.vcf", text))
        interval = "chr1:180-520,chr1:1190-1210,chr1:2390-2600,chr2:1-500"
        for mode in ("variant", "all"):
            with self.subTest(mode=mode):
                args = ["--emit_mode", mode, "-d", dbsnp]
                shard = self.convelder("win_shard_%s.vcf.gz" % mode, args, ["--interval", interval, "--traverse_param",
                                                                           "97"], 4)
                want = body(shard)
                for extra in (("--io_winsize", "50", "--io_minskip", "100"), ("--io_qdepth", "1")):
                    out = self.convelder("win_stream_%s_%s.vcf.gz" % (mode, extra[1]), args + ["--io_threads", "2"]
                                         + list(extra), ["--interval", interval, "--traverse_param", "97"], 4)
                    self.assertEqual(body(out), want, extra)
                # The stream mode's timers are in the run's report.
                rc, err = self.run_convelder(args + ["--io_threads", "2", self.path("timers_%s.vcf.gz" % mode)],
                                             ["--interval", interval], 4)
                self.assertEqual(rc, 0, err)
                for timer in ("fetch_vc:", "fetch_db:", "call:", "fetch_ref:"):
                    self.assertIn(timer, err)
                ids = {int(r[1]): r[2] for r in want}
                self.assertEqual(ids[502], "rs502")
                if mode == "all":
                    # Every position of the intervals the inputs cover, except
                    # those inside the called deletion at 500 where only "*"
                    # would be left.
                    covered = set(range(180, 521)) | set(range(1190, 1211)) | set(range(2390, 2401))
                    self.assertEqual(sorted(ids), sorted(covered - {501, 503}))
                else:
                    self.assertEqual(sorted(ids), [200, 500, 502, 1200])

    def test_emit_modes_at_reference_blocks(self):
        for mode, count in (("variant", 0), ("confident", 5), ("all", 5)):
            with self.subTest(mode=mode):
                out = self.convelder("emit_%s.vcf.gz" % mode, ["--emit_mode", mode], ["--interval", "chr1:98-102"])
                recs = body(out)
                self.assertEqual(len(recs), count)
                for r in recs:
                    self.assertEqual(r[4], ".")
                    self.assertEqual(set(sample_fields(r, cohort.SAMPLES)[n]["GT"] for n in "ABC"), {"0/0"})
        out = self.convelder("emit_all_site.vcf.gz", ["--emit_mode", "all"], ["--interval", "chr1:199-201"])
        self.assertEqual([int(r[1]) for r in body(out)], [199, 200, 201])

    def test_input_gq_and_likelihood_keys(self):
        # Variant samples keep the input's GQ (40) though their PL says 90;
        # block samples keep their block's GQ.
        names = list(cohort.SAMPLES)
        for rec in body(self.out):
            pos = int(rec[1])
            for name, f in sample_fields(rec, names).items():
                if (pos, name) in self.truth:
                    self.assertEqual(f["GQ"], "40", (pos, name))
        self.assertIn("PL", body(self.out)[0][8].split(":"))
        header = run_tool(BCFTOOLS, "view", "-h", self.out).stdout.decode()
        self.assertIn("##FORMAT=<ID=PL", header)

    def model_inputs(self):
        s = self.ref["chr1"]
        ref, alt = s[299], cohort.other(s[299])
        header = cohort.HEADER + ["##QuorvaneModelID=test-model",
                                  "##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"Model likelihoods\">"]
        inputs = []
        for name, gt, ml in (("M1", "0/1", "0.01,0.98,0.01,0,0,0"), ("M2", "1/1", "0,0.02,0.98,0,0,0")):
            recs = ["chr1\t1\t.\t%s\t<NON_REF>\t.\t.\tEND=299\tGT:DP:GQ:MIN_DP:PL\t0/0:12:45:10:0,45,450" % s[0],
                    "chr1\t300\t.\t%s\t%s,<NON_REF>\t50\t.\tDP=20\tGT:AD:DP:GQ:ML\t%s:10,10,0:20:40:%s" % (
                        ref, alt, gt, ml)]
            text = "\n".join(header + ["##contig=<ID=%s,length=%d>" % (c, len(self.ref[c])) for c in sorted(self.ref)]
                             + ["\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                                           name])] + recs) + "\n"
            inputs.append(bgzip_index(self.file("model_%s.g.vcf" % name, text)))
        return inputs

    def test_model_likelihood_inputs(self):
        inputs = self.model_inputs()
        for request, keys in (((), set()), (("--annotation", "PL,ML"), {"PL", "ML"})):
            with self.subTest(request=request):
                out = self.convelder("model_%d.vcf.gz" % len(keys), request, inputs=inputs)
                header = run_tool(BCFTOOLS, "view", "-h", out).stdout.decode()
                for k in ("PL", "ML"):
                    self.assertEqual("##FORMAT=<ID=%s," % k in header, k in keys, header)
                recs = body(out)
                self.assertEqual([int(r[1]) for r in recs], [300])
                f = sample_fields(recs[0], ["M1", "M2"])
                # GT rebuilt from the inputs' calls, whatever the likelihoods say.
                self.assertEqual((f["M1"]["GT"], f["M2"]["GT"]), ("0/1", "1/1"))
                self.assertEqual({k for k in recs[0][8].split(":") if k in ("PL", "ML")}, keys)

    def test_depth_check(self):
        s = self.ref["chr1"]
        ref, alt = s[99], cohort.other(s[99])
        inputs = []
        for name in ("X", "Y"):
            rec = "chr1\t100\t.\t%s\t%s,<NON_REF>\t50\t.\t.\tGT:GQ:PL\t1/1:99:900,90,0,900,90,900" % (ref, alt)
            text = "\n".join(cohort.HEADER + ["##contig=<ID=%s,length=%d>" % (c, len(self.ref[c]))
                                              for c in sorted(self.ref)] +
                             ["\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                                         "FORMAT", name]), rec]) + "\n"
            inputs.append(bgzip_index(self.file("nodp_%s.g.vcf" % name, text)))
        for mode, count in (("variant", 0), ("confident", 0), ("all", 1)):
            with self.subTest(mode=mode):
                out = self.convelder("nodp_%s.vcf.gz" % mode, ["--emit_mode", mode], inputs=inputs)
                self.assertEqual(len(body(out)), count)

    def test_contig_end(self):
        # SNPs at the last two bases of chr3 and blocks up to its end: the
        # reference window is cut at the contig end in both modes.
        s = self.ref["chr3"]
        n = len(s)
        inputs = []
        for name in ("E1", "E2"):
            recs = ["chr3\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:12:45:10:0,45,450"
                    % (n - 300, s[n - 301], n - 2)]
            for pos in (n - 1, n):
                b = s[pos - 1]
                recs.append("chr3\t%d\t.\t%s\t%s,<NON_REF>\t50\t.\tDP=20\tGT:AD:DP:GQ:PL\t1/1:0,20,0:20:60:"
                            "900,90,0,900,90,900" % (pos, b, cohort.other(b)))
            text = "\n".join(cohort.HEADER + ["##contig=<ID=%s,length=%d>" % (c, len(self.ref[c]))
                                              for c in sorted(self.ref)] +
                             ["\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                                         name])] + recs) + "\n"
            inputs.append(bgzip_index(self.file("end_%s.g.vcf" % name, text)))
        for algo in ((), ("--io_threads", "1")):
            with self.subTest(algo=algo):
                out = self.convelder("end_%d.vcf.gz" % len(algo), algo, ["--traverse_param", "333"], 3, inputs=inputs)
                self.assertEqual([(r[0], int(r[1])) for r in body(out)], [("chr3", n - 1), ("chr3", n)])

    def test_dbsnp_ids(self):
        s = self.ref["chr1"]
        text = "\n".join(["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % (c, len(self.ref[c]))
                                                    for c in sorted(self.ref)] +
                         ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
                          "chr1\t200\trs200\t%s\t%s\t.\t.\t." % (s[199], cohort.other(s[199])),
                          "chr1\t1500\trs1500\t%s\t%s\t.\t.\t." % (s[1499], cohort.other(s[1499]))]) + "\n"
        dbsnp = bgzip_index(self.file("dbsnp.vcf", text))
        out = self.convelder("with_ids.vcf.gz", ["-d", dbsnp])
        ids = {int(r[1]): r[2] for r in body(out)}
        self.assertEqual(ids[200], "rs200")
        self.assertEqual(ids[1500], "rs1500")
        self.assertEqual(ids[800], ".")
        # Known sites written in lower case (bcftools keeps the case) match alike.
        lower = [l if l.startswith("#") else "\t".join(f[:3] + [f[3].lower(), f[4].lower()] + f[5:])
                 for l, f in ((l, l.split("\t")) for l in text.splitlines())]
        dbsnp_lower = bgzip_index(self.file("dbsnp_lower.vcf", "\n".join(lower) + "\n"))
        self.assertEqual(body(self.convelder("with_ids_lower.vcf.gz", ["-d", dbsnp_lower])), body(out))


if __name__ == "__main__":
    unittest.main()
