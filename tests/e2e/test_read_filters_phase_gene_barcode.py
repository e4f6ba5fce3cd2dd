"""Tagging read filters through the real driver and the ReadWriter algo:
gene assignment judged by bedtools intersect, barcode correction judged by
python Levenshtein, phase tagging and selection against the phased sites of a
VCF. Every written BAM passes samtools quickcheck and a full decode, several
walkers give the records of one walker, and bad specifications end the run
with their messages."""
import gzip
import os
import random
import shutil
import subprocess
import unittest
import zlib

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, assert_filter_refused, need, \
    sam_records, sort_and_index

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

try:
    import Levenshtein
except ImportError:
    Levenshtein = None


def run(args):
    return e2e_util.run(DRIVER, args, timeout=600)


def sh(*args):
    return subprocess.run(list(args), stdout=subprocess.PIPE, check=True).stdout.decode()


def tag(fields, name):
    for f in fields[11:]:
        if f.startswith(name + ":"):
            return f.split(":", 2)[2]
    return None


def cigar_ops(cigar):
    """(operation letter, length) of each CIGAR operation."""
    num = ""
    for c in cigar:
        if c.isdigit():
            num += c
        else:
            yield c, int(num)
            num = ""


def ref_blocks(pos0, cigar, split_n):
    """Reference blocks of an alignment, cut at N operations when asked."""
    blocks = []
    bs = p = pos0
    for op, n in cigar_ops(cigar):
        if op == "N" and split_n:
            if p > bs:
                blocks.append((bs, p))
            p += n
            bs = p
        elif op in "MDN=X":
            p += n
    return blocks, (bs, p)


def aligned_bases(pos0, cigar, seq, qual):
    """Reference position -> (base, quality) over the aligned bases."""
    out = {}
    ref, off = pos0, 0
    for op, n in cigar_ops(cigar):
        if op in "M=X":
            for i in range(n):
                out[ref + i] = (seq[off + i], ord(qual[off + i]) - 33)
        if op in "MIS=X":
            off += n
        if op in "MDN=X":
            ref += n
    return out


def bin_label(contig, start, end, width=1000):
    mid = ((start + end - 1) & 0xFFFFFFFF) // 2
    return "%s_%d_%d" % (contig, width * (mid // width), width * ((mid + width - 1) // width))


@need(DRIVER, "the driver (QV_DRIVER)")
@need(os.path.exists(BAM), "the test data's sample.bam")
@need(SAMTOOLS, "samtools")
class TaggingReadFilters(ScratchTestCase):
    scratch_prefix = "phase_gene_barcode_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(13)
        # Whitelist of cell barcodes, some pairs one substitution apart so
        # that ties occur.
        wl = set()
        while len(wl) < 150:
            wl.add("".join(rng.choice("ACGT") for _ in range(16)))
        wl = sorted(wl)
        for i in range(0, 10):
            b = list(wl[i])
            b[5] = "A" if b[5] != "A" else "C"
            wl.append("".join(b))
        cls.whitelist = sorted(set(wl))
        cls.wl_path = os.path.join(cls.tmp, "whitelist.txt")
        with open(cls.wl_path, "w") as f:
            f.write("# barcodes\n" + "\n".join(cls.whitelist) + "\n")

        # The sample with an index tag per record, a raw barcode (whitelist
        # entry with 0-3 edits, or random) followed by a molecular barcode,
        # and some spliced alignments.
        sam = sh("samtools", "view", "-h", BAM)
        lines = []
        n = 0
        for line in sam.splitlines():
            if line.startswith("@"):
                lines.append(line)
                continue
            f = line.split("\t")
            n += 1
            h = zlib.crc32(f[0].encode()) ^ n
            r = random.Random(h)
            if f[5] == "100M" and n % 9 == 0:
                f[5] = "40M%dN60M" % (100 + n % 700)
            bc = list(r.choice(cls.whitelist))
            kind = n % 7
            for _ in range(kind if kind < 4 else 0):
                op = r.randrange(3)
                at = r.randrange(len(bc))
                if op == 0:
                    bc[at] = r.choice("ACGT")
                elif op == 1:
                    del bc[at]
                else:
                    bc.insert(at, r.choice("ACGT"))
            if kind == 5:
                bc = [r.choice("ACGT") for _ in range(16)]
            umi = "".join(r.choice("ACGT") for _ in range(10))
            f.append("XI:i:%d" % n)
            if kind != 6 or n % 2:
                f.append("CR:Z:" + "".join(bc) + umi)
            lines.append("\t".join(f))
        sam_path = os.path.join(cls.tmp, "tagged.sam")
        with open(sam_path, "w") as out:
            out.write("\n".join(lines) + "\n")
        cls.bam = sort_and_index(sam_path, os.path.join(cls.tmp, "tagged.bam"), quiet=True)
        cls.inputs = {int(tag(f, "XI")): f for f in sam_records(cls.bam, quickcheck=True)}

        # Genes over the three contigs, overlapping each other, plus lines of
        # another feature.
        with open(REF + ".fai") as f:
            contigs = [l.split("\t")[:2] for l in f.read().splitlines()]
        genes = []
        gtf = ["#!annotation for the tests"]
        for k in range(120):
            contig, length = contigs[k % 3][0], int(contigs[k % 3][1])
            start = rng.randrange(1, length - 50)
            end = min(length, start + rng.randrange(20, 1500))
            gid, name = "G%03d" % k, "gene%d" % (k % 100)
            genes.append((contig, start - 1, end, gid, name))
            attrs = 'gene_id "%s"; gene_type "lncRNA"; gene_name "%s";' % (gid, name)
            gtf.append("\t".join([contig, "test", "gene", str(start), str(end), ".", "+-"[k % 2], ".", attrs]))
            gtf.append("\t".join([contig, "test", "exon", str(start), str(start + 10), ".", "+", ".", attrs]))
        cls.gtf = os.path.join(cls.tmp, "genes.gtf")
        with open(cls.gtf, "w") as f:
            f.write("\n".join(gtf) + "\n")
        cls.genes_bed = os.path.join(cls.tmp, "genes.bed")
        with open(cls.genes_bed, "w") as f:
            for g in genes:
                f.write("%s\t%d\t%d\t%s\t%s\n" % g)

    def write(self, specs, out_name, threads=4, extra=()):
        out = os.path.join(self.tmp, out_name)
        args = ["-r", REF, "-i", self.bam, "-t", str(threads)] + list(extra)
        for s in specs:
            args += ["--read_filter", s]
        rc, err = run(args + ["--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        return {int(tag(f, "XI")): f for f in sam_records(out, quickcheck=True)}, err

    # ---- gene assignment

    def expected_genes(self, split_n):
        beds = os.path.join(self.tmp, "reads.bed")
        # Blocks cut at N only: BED12 from the alignments, intersected block
        # by block.
        with open(beds, "w") as f:
            f.write(sh("bedtools", "bamtobed", "-tag", "XI", "-i", self.bam, *(["-bed12"] if split_n else [])))
        sums = {}
        names = {}
        split = ["-split"] if split_n else []
        for line in sh("bedtools", "intersect", "-a", beds, "-b", self.genes_bed, "-wo", *split).splitlines():
            c = line.split("\t")
            xi, gid, name, overlap = int(c[4]), c[-3], c[-2], int(c[-1])
            sums.setdefault(xi, {}).setdefault(gid, 0)
            sums[xi][gid] += overlap
            names[gid] = name
        want = {}
        for xi, f in self.inputs.items():
            flag, mapq = int(f[1]), int(f[4])
            if flag & 4:
                want[xi] = None
                continue
            pos0 = int(f[3]) - 1
            blocks, last = ref_blocks(pos0, f[5], split_n)
            if mapq < 60:
                _, whole = ref_blocks(pos0, f[5], False)
                want[xi] = bin_label(f[2], whole[0], whole[1])
                continue
            ranked = sorted(sums.get(xi, {}).items(), key=lambda kv: -kv[1])
            if ranked and (len(ranked) == 1 or ranked[0][1] > ranked[1][1]):
                want[xi] = names[ranked[0][0]]
            else:
                want[xi] = bin_label(f[2], last[0], last[1])
        return want

    @need(shutil.which("bedtools"), "bedtools")
    def test_gene_names_follow_bedtools_overlaps(self):
        for split_n in (False, True):
            with self.subTest(split_on_N=split_n):
                spec = "AssignGeneReadTransform,gtf=" + self.gtf + (",split_on_N=1" if split_n else "")
                got, _ = self.write([spec], "genes%d.bam" % split_n)
                want = self.expected_genes(split_n)
                self.assertEqual(len(got), len(self.inputs))
                genes = 0
                for xi, w in want.items():
                    self.assertEqual(tag(got[xi], "GN"), w, (split_n, got[xi][:6]))
                    genes += w is not None and w.startswith("gene")
                self.assertGreater(genes, 1000)
                # The rest of each record is what it was.
                for xi, f in got.items():
                    self.assertEqual(f[:11], self.inputs[xi][:11])
        one, _ = self.write(["AssignGeneReadTransform,gtf=" + self.gtf + ",split_on_N=1"], "genes_t1.bam", threads=1)
        self.assertEqual(one, got)

    # ---- barcode correction

    def expected_barcodes(self, edit_bound=2):
        want, counts = {}, [0] * 16
        wl = set(self.whitelist)
        for xi, f in self.inputs.items():
            raw = tag(f, "CR")
            if raw is None:
                want[xi] = None
                continue
            b = raw[:16]
            if b in wl:
                counts[0] += 1
                want[xi] = (b, raw[16:26])
                continue
            d = [min(Levenshtein.distance(w, b), edit_bound + 1) for w in self.whitelist]
            best = min(d)
            counts[min(best, 15)] += 1
            if best <= edit_bound and d.count(best) == 1:
                cb = self.whitelist[d.index(best)]
                want[xi] = (cb, raw[16:26])
            else:
                want[xi] = "uncorrected"
        return want, counts

    @need(Levenshtein, "the python module Levenshtein (python3-levenshtein)")
    def test_barcodes_follow_levenshtein(self):
        spec = "CorrectBarcodeReadTransform,whitelist=%s,barcode_len=16,umi_len=10,ecc_dangling=0" % self.wl_path
        want, counts = self.expected_barcodes()
        kinds = [w if isinstance(w, (str, type(None))) else "cb" for w in want.values()]
        for k in ("cb", "uncorrected", None):
            self.assertGreater(kinds.count(k), 100, k)
        self.assertGreater(counts[1], 100)
        self.assertGreater(counts[2], 100)

        got, err = self.write([spec], "barcodes.bam")
        table = "ed\tcounts\n" + "".join("%d\t%d\n" % (k, c) for k, c in enumerate(counts) if c)
        self.assertIn(table, err)
        kept = {xi for xi, w in want.items() if isinstance(w, tuple)}
        self.assertEqual(set(got), kept)
        for xi in kept:
            self.assertEqual((tag(got[xi], "CB"), tag(got[xi], "UB")), want[xi], xi)
            self.assertEqual(got[xi][:11], self.inputs[xi][:11])

        # Kept without the new tags when not corrected; still dropped without CR.
        got, err = self.write([spec + ",rm_no_cb=0"], "barcodes_all.bam", threads=2)
        self.assertIn(table, err)
        self.assertEqual(set(got), {xi for xi, w in want.items() if w is not None})
        for xi, f in got.items():
            self.assertEqual(tag(f, "CB"), want[xi][0] if isinstance(want[xi], tuple) else None)

    # ---- several transforms in one chain, in an algo's view and the shared cache

    @need(Levenshtein, "the python module Levenshtein (python3-levenshtein)")
    def test_chain_of_transforms(self):
        specs = ["MapQualFilter,min_map_qual=1",
                 "CorrectBarcodeReadTransform,whitelist=%s,barcode_len=16,umi_len=10,ecc_dangling=0,rm_no_cb=0"
                 % self.wl_path,
                 "AssignGeneReadTransform,gtf=" + self.gtf,
                 "SimplifyCigarTransform"]
        got, _ = self.write(specs, "chain.bam")
        want_bc, _ = self.expected_barcodes()
        want_gn = self.expected_genes(False)
        kept = {xi for xi, f in self.inputs.items() if int(f[4]) >= 1 and want_bc[xi] is not None}
        self.assertEqual(set(got), kept)
        for xi in kept:
            cb = want_bc[xi][0] if isinstance(want_bc[xi], tuple) else None
            self.assertEqual(tag(got[xi], "CB"), cb)
            self.assertEqual(tag(got[xi], "GN"), want_gn[xi])

    # ---- phase tagging and selection

    def phased_vcf(self, name, contig_rename=None, form=None):
        """The sample's truth as a phased VCF: its first haplotype carries
        the reference at heterozygous sites, so 0|1; two phase sets on
        chr1."""
        rows = []
        het_snps = []
        with open(os.path.join(TESTDATA, "truth.vcf")) as f:
            for line in f:
                if line.startswith("##"):
                    if not line.startswith("##contig") or not contig_rename:
                        rows.append(line.rstrip("\n"))
                    continue
                if line.startswith("#"):
                    if contig_rename:
                        rows.append("##contig=<ID=chr1,length=12345>")
                    rows.append(line.rstrip("\n"))
                    continue
                c = line.rstrip("\n").split("\t")
                pos = int(c[1])
                ps = {"chr1": 1000 if pos < 10000 else 10000, "chr2": 5, "chr3": 7}[c[0]]
                gt = "0|1" if c[9] == "0/1" else "1|1"
                c[8], c[9] = "GT:PS", "%s:%d" % (gt, ps)
                if form:
                    form(c)
                rows.append("\t".join(c))
                if gt == "0|1" and len(c[3]) == 1 and len(c[4]) == 1:
                    het_snps.append((c[0], pos - 1, c[3], c[4]))
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write("\n".join(rows) + "\n")
        subprocess.run(["bgzip", "-f", path], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
        return path + ".gz", het_snps

    @need(shutil.which("bgzip"), "bgzip")
    @need(shutil.which("tabix"), "tabix")
    def test_phase_tags_come_from_the_reads_sample(self):
        """A multi-sample VCF: the column named by the reads' SM phases them,
        first or second; none of the reads' samples is refused naming them."""
        vcf, _ = self.phased_vcf("one_sample.vcf")
        want, _ = self.write(["PhasedReadFilter,phased_vcf=" + vcf], "one_sample.bam")
        phases = {xi: (tag(f, "HP"), tag(f, "PS")) for xi, f in want.items()}
        self.assertGreater(len([p for p in phases.values() if p[0]]), 300)
        with gzip.open(vcf, "rt") as f:
            text = f.read()

        def columns(order, name):
            # Another sample phased the other way round: read by mistake, it
            # would flip every tag.
            rows = []
            for line in text.splitlines():
                c = line.split("\t")
                if line.startswith("##"):
                    rows.append(line)
                elif line.startswith("#"):
                    rows.append("\t".join(c[:9] + order))
                else:
                    gt, rest = c[9].split(":", 1)
                    other = {"0|1": "1|0", "1|1": "0|0"}.get(gt, gt) + ":" + rest
                    rows.append("\t".join(c[:9] + [c[9] if s == "SAMPLE" else other for s in order]))
            return e2e_util.indexed_vcf(os.path.join(self.tmp, name), "\n".join(rows) + "\n")
        for order in (["OTHER", "SAMPLE"], ["SAMPLE", "OTHER"]):
            with self.subTest(order=order):
                path = columns(order, "_".join(order) + ".vcf")
                got, _ = self.write(["PhasedReadFilter,phased_vcf=" + path], "_".join(order) + ".bam")
                self.assertEqual({xi: (tag(f, "HP"), tag(f, "PS")) for xi, f in got.items()}, phases)
        none = columns(["OTHER", "THIRD"], "none.vcf")
        rc, err = run(["-r", REF, "-i", self.bam, "--read_filter", "PhasedReadFilter,phased_vcf=" + none,
                       "--algo", "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("PhasedReadFilter: phased vcf %s has samples OTHER, THIRD, none of them the reads' sample "
                      "SAMPLE\n" % none, err)

    @need(shutil.which("bgzip"), "bgzip")
    @need(shutil.which("tabix"), "tabix")
    def test_phase_tags_and_selection(self):
        vcf, het_snps = self.phased_vcf("phased.vcf")
        spec = "PhasedReadFilter,phased_vcf=" + vcf
        tagged, _ = self.write([spec], "phase_tags.bam")
        self.assertEqual(set(tagged), set(self.inputs))
        hets = {}
        for contig, pos, ref, alt in het_snps:
            hets.setdefault(contig, {})[pos] = (ref, alt)
        decided = right = clear = 0
        phase_of = {}
        for xi, f in tagged.items():
            hp, ps = tag(f, "HP"), tag(f, "PS")
            self.assertEqual(hp is None, ps is None, f[:6])
            phase_of[xi] = int(hp) if hp else 0
            self.assertEqual(f[:11], self.inputs[xi][:11])
            # The read's bases at heterozygous SNPs; spliced reads are not
            # examined.
            seen = {}
            if not int(f[1]) & 4 and "N" not in f[5]:
                seen = {p: bq for p, bq in aligned_bases(int(f[3]) - 1, f[5], f[9], f[10]).items()
                        if p in hets.get(f[2], {})}
            if hp:
                self.assertTrue(seen, f[:6])
                decided += 1
                right += int(hp) == (1 if "_h1-" in f[0] else 2)
                self.assertEqual(int(ps), {"chr2": 5, "chr3": 7}.get(f[2], int(ps)))
            # One haplotype's allele at every site, seen with quality 20 or
            # more at one of them at least: the read is decided.
            alleles = {hets[f[2]][p].index(b) for p, (b, q) in seen.items() if b in hets[f[2]][p]}
            if len(alleles) == 1 and all(b in hets[f[2]][p] for p, (b, q) in seen.items()) and \
                    any(q >= 20 for b, q in seen.values()):
                clear += 1
                self.assertIsNotNone(hp, f[:6])
        self.assertGreater(clear, 300)
        self.assertGreater(right, decided * 0.99)

        # Selections keep exactly the reads of the chosen phases.
        for select, phases in [("1", {1}), ("2", {2}), ("0", {0}), ("1+2", {1, 2}), ("0x2", {2})]:
            with self.subTest(phase_select=select):
                got, _ = self.write([spec + ",phase_select=" + select], "phase_sel.bam", threads=3)
                self.assertEqual(set(got), {xi for xi, p in phase_of.items() if p in phases}, select)
                for f in got.values():
                    self.assertIsNone(tag(f, "HP"))
        # Another tag name; one walker gives what several give.
        one, _ = self.write([spec + ",phase_select=tag:XP"], "phase_xp.bam", threads=1)
        for xi, f in one.items():
            self.assertEqual(tag(f, "XP"), tag(tagged[xi], "HP"))
            self.assertEqual(tag(f, "PS"), tag(tagged[xi], "PS"))

        bad, _ = self.phased_vcf("other_contigs.vcf", contig_rename=True)
        rc, err = run(["-r", REF, "-i", self.bam, "--read_filter", "PhasedReadFilter,phased_vcf=" + bad,
                       "--algo", "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("PhasedReadFilter: contigs in phased vcf are not compatible with the bam/cram input\n", err)
        self.assertIn("Failed to initialize some read filters\n", err)

        for value, message in [("32", "Error: read filter PhasedReadFilter parameter phase_select value 32 is not a list of "
                                     "at most 32 values joined by '+' each in [0, 31] or tag\n"),
                               ("1+", "PhasedReadFilter: Invalid phase_select 1+\n"),
                               ("tag:X", "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n"),
                               ("tag:9P", "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n")]:
            with self.subTest(phase_select=value):
                spec_bad = spec + ",phase_select=" + value
                rc, err = run(["-i", self.bam, "--read_filter", spec_bad, "--algo", "ReadWriter",
                               os.path.join(self.tmp, "never.bam")])
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertIn('Invalid read filter string "%s"\n' % spec_bad, err)
        missing = os.path.join(self.tmp, "missing.vcf.gz")
        rc, err = run(["-i", self.bam, "--read_filter", "PhasedReadFilter,phased_vcf=" + missing, "--algo",
                       "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to open vcf file %s" % missing, err)
        self.assertNotIn("terminate", err)

    @need(shutil.which("bgzip"), "bgzip")
    @need(shutil.which("tabix"), "tabix")
    def test_legal_phased_forms_tag_alike(self):
        """Lower-case alleles tag the reads as upper-case ones do; phased
        genotypes without PS form one phase set, as the VCF format says, and
        tag the reads as one PS value (0) on every record does."""
        def one_set(c):
            c[9] = c[9].split(":")[0] + ":0"

        def no_ps(c):
            c[8], c[9] = "GT", c[9].split(":")[0]

        def lower(c):
            c[3], c[4] = c[3].lower(), c[4].lower()
        rows = [("lower-case alleles", None, lower), ("phased without PS", one_set, no_ps)]
        for what, control_form, form in rows:
            with self.subTest(what):
                control, _ = self.phased_vcf("control.vcf", form=control_form)
                vcf, _ = self.phased_vcf("form.vcf", form=form)
                want, _ = self.write(["PhasedReadFilter,phased_vcf=" + control], "form_control.bam")
                got, _ = self.write(["PhasedReadFilter,phased_vcf=" + vcf], "form.bam")
                self.assertGreater(sum(tag(f, "HP") is not None for f in want.values()), 300)
                self.assertEqual({xi: (tag(f, "HP"), tag(f, "PS")) for xi, f in got.items()},
                                 {xi: (tag(f, "HP"), tag(f, "PS")) for xi, f in want.items()})

    def test_bad_specifications_end_the_run(self):
        cases = [
            ("CorrectBarcodeReadTransform,whitelist=%s,umi_len=x" % self.wl_path,
             ["CorrectBarcodeReadTransform: Invalid umi_len value x\n"]),
            ("CorrectBarcodeReadTransform,whitelist=%s,barcode_len=16x" % self.wl_path,
             ["CorrectBarcodeReadTransform: Invalid barcode_len value 16x\n"]),
            ("CorrectBarcodeReadTransform,umi_len=4", ["CorrectBarcodeReadTransform: requires whitelist\n"]),
            ("CorrectBarcodeReadTransform,whitelist=%s,corrected_umi_tag=UBX" % self.wl_path,
             ["CorrectBarcodeReadTransform: Invalid corrected_umi_tag value UBX\n"]),
            ("CorrectBarcodeReadTransform,whitelist=%s,corrected_barcode_tag=C_" % self.wl_path,
             ["CorrectBarcodeReadTransform: Invalid corrected_barcode_tag value C_\n"]),
            ("AssignGeneReadTransform,type=gene", ["AssignGeneReadTransform: requires gtf\n"]),
            ("AssignGeneReadTransform,gtf=%s,min_mapq=sixty" % self.gtf,
             ["AssignGeneReadTransform: Invalid min_mapq value sixty\n"]),
        ]
        for spec, messages in cases:
            with self.subTest(spec=spec):
                rc, err = run(["-r", REF, "-i", self.bam, "--read_filter", spec, "--algo", "ReadWriter",
                               os.path.join(self.tmp, "never.bam")])
                assert_filter_refused(self, rc, err, spec, messages)
        # Filters that cannot start stop the run at init.
        missing = os.path.join(self.tmp, "missing.txt")
        for spec, message, ref in [
            ("CorrectBarcodeReadTransform,whitelist=" + missing,
             "Failed to open file %s: No such file or directory\n" % missing, True),
            ("AssignGeneReadTransform,gtf=" + missing, "Failed to open file %s: No such file or directory\n" % missing,
             True),
            ("AssignGeneReadTransform,gtf=" + self.gtf, "AssignGeneReadTransform: requires reference\n", False),
        ]:
            with self.subTest(spec=spec):
                rc, err = run((["-r", REF] if ref else []) + ["-i", self.bam, "--read_filter", spec, "--algo",
                                                              "ReadWriter", os.path.join(self.tmp, "never.bam")])
                self.assertEqual(rc, 1, spec + err)
                self.assertIn(message, err)
                self.assertIn("Failed to initialize some read filters\n", err)

    def test_help(self):
        for name, usage in [("PhasedReadFilter", "phased_vcf=STRING,phase_select=INT"),
                            ("AssignGeneReadTransform", "gtf=STRING"),
                            ("CorrectBarcodeReadTransform", "whitelist=STRING")]:
            with self.subTest(read_filter=name):
                rc, err = run(["--help", "read_filter", name])
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "%s option:\n\n  --read_filter %s,%s\n\n" % (name, name, usage))
        rc, err = run(["--help", "read_filter"])
        listed = err.split("\nAvailable read filters:\n", 1)[1].split("\n\n", 1)[0].split("\n")
        self.assertIn("  PhasedReadFilter", listed)
        self.assertNotIn("  AssignGeneReadTransform", listed)
        self.assertNotIn("  CorrectBarcodeReadTransform", listed)


if __name__ == "__main__":
    unittest.main()
