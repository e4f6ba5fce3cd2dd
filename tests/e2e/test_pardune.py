"""Pardune end to end: the merges of partial files (the indexed concatenation
of small-variant VCFs, and the sorted merge of structural-variant record
files) judged by bcftools and tabix, their refusals, and a calling run over the test
reads: an indexed VCF with the somatic header, the notice that active
regions are not called yet, no temporary file left, and the refusals of bad
options."""
import gzip
import os
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TABIX, ScratchTestCase, need, run_tool

REF = os.path.join(e2e_util.TESTDATA, "ref.fa")
BAM = os.path.join(e2e_util.TESTDATA, "sample.bam")

CONTIGS = "##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n##contig=<ID=chr3,length=13502>\n"
# The record files of the structural-variant stage have no sample columns.
SITES = ("##fileformat=VCFv4.2\n" + CONTIGS + "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
HEADER = ("##fileformat=VCFv4.2\n"
          "##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n##contig=<ID=chr3,length=13502>\n"
          "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n")


def record(contig, pos, ref="A", alt="C", info="."):
    return "%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\tGT\t0/1\t0/0\n" % (contig, pos, ref, alt, info)


def site(contig, pos, info="."):
    return "%s\t%d\t.\tN\t<DEL>\t.\tPASS\t%s\n" % (contig, pos, info)


def run(args, env=None):
    return e2e_util.run(DRIVER, args, env=env)


@need(BCFTOOLS and BGZIP and TABIX and SAMTOOLS, "bcftools, bgzip, tabix and samtools")
class ParduneMerge(ScratchTestCase):
    scratch_prefix = "pardune_"

    @classmethod
    def bgzipped(cls, name, text, index):
        plain = cls.file(name, text)
        run_tool(BGZIP, "-f", plain, check=True)
        if index:
            run_tool(TABIX, "-f", "-p", "vcf", plain + ".gz", check=True)
        return plain + ".gz"

    def assert_valid(self, path):
        """bcftools reads the output without a word on stderr, and tabix
        answers from its index."""
        p = run_tool(BCFTOOLS, "view", path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode(), "")
        self.assertTrue(os.path.exists(path + ".tbi"))
        p = run_tool(TABIX, path, "chr1")
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.decode().splitlines()

    def oracle(self, parts, sort):
        if not sort:
            concat = run_tool(BCFTOOLS, "concat", "-Ov", *parts, check=True).stdout
            return [l for l in concat.decode().splitlines() if not l.startswith("#")]
        # The record files overlap: a plain concatenation, then the sort.
        joined = self.path("concat_%d.vcf.gz" % len(parts))
        run_tool(BCFTOOLS, "concat", "--naive", "-o", joined, *parts, check=True)
        p = run_tool(BCFTOOLS, "sort", "-Ov", joined, check=True)
        return [l for l in p.stdout.decode().splitlines() if not l.startswith("#")]

    def test_vcf_merge_is_the_indexed_concatenation(self):
        p1 = self.bgzipped("p1.vcf", HEADER + record("chr1", 100) + record("chr1", 5000, "AT", "A"), True)
        p2 = self.bgzipped("p2.vcf", HEADER + record("chr1", 9000) + record("chr2", 10, "G", "T"), True)
        p3 = self.bgzipped("p3.vcf", HEADER, True)
        out = self.path("merged.vcf.gz")
        rc, err = run(["--algo", "Pardune", "--merge", out, p1, p2, p3])
        self.assertEqual(rc, 0, err)
        chr1 = self.assert_valid(out)
        self.assertEqual(len(chr1), 3)
        self.assertEqual(e2e_util.vcf_records(out), self.oracle([p1, p2, p3], False))
        self.assertIn("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN", e2e_util.vcf_header_lines(out))

    def test_sv_record_merges_are_sorted(self):
        d1 = self.bgzipped("d1.vcf", SITES + site("chr1", 50) + site("chr1", 7000, "END=7100") + site("chr3", 5),
                           False)
        d2 = self.bgzipped("d2.vcf", SITES + site("chr1", 60) + site("chr2", 1) + site("chr2", 14000), False)
        for option in ("--merge_sv_data", "--merge_sv_mate"):
            with self.subTest(option=option):
                out = self.path(option[2:] + ".vcf.gz")
                rc, err = run(["--algo", "Pardune", option, out, d1, d2])
                self.assertEqual(rc, 0, err)
                self.assertIn("hdr contig set size 1\n", err)
                self.assertEqual(len(self.assert_valid(out)), 3)
                self.assertEqual(e2e_util.vcf_records(out), self.oracle([d1, d2], True))

    def test_merge_refusals(self):
        p1 = self.bgzipped("r1.vcf", HEADER + record("chr1", 100), True)
        bare = self.bgzipped("bare.vcf", SITES.replace(CONTIGS, "") + site("chr1", 5), False)
        out = self.path("refused.vcf.gz")
        cases = [
            (["--algo", "Pardune", "--merge", out], "Pardune: no partial files for merge"),
            (["-r", REF, "--algo", "Pardune", "--merge", out, p1],
             "Pardune: --merge must not have input reference or bam files"),
            (["--algo", "Pardune", "--merge_sv_data", out, bare],
             "Pardune: partial file %s has no contig definitions" % bare),
            (["--algo", "Pardune", "--merge_sv_mate", out, self.path("absent.vcf.gz")],
             "Failed to open file %s: No such file or directory" % self.path("absent.vcf.gz")),
            (["--algo", "Pardune", "--merge", p1, p1], "is the input"),
        ]
        for args, message in cases:
            with self.subTest(args=args[-3:]):
                rc, err = run(args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(len(e2e_util.vcf_records(p1)), 1)

    def sharded_sv_parts(self):
        """Record files of three shard runs over the test reads: {kind: [part0, part1, part2]}."""
        shards = [["--shard", "chr1:1-10000"], ["--shard", "chr1:10001-20000"], ["--shard", "chr2", "--shard", "chr3"]]
        parts = {"data": [], "mate": []}
        for i, shard in enumerate(shards):
            data, mate = self.path("sv_data%d.vcf.gz" % i), self.path("sv_mate%d.vcf.gz" % i)
            rc, err = run(["-r", REF, "-i", BAM] + shard + ["--algo", "Pardune", "--tumor_sample", "SAMPLE",
                                                           "--sv_data_tmp_output", data, "--sv_mate_tmp_output", mate,
                                                           self.path("sv_part%d.vcf.gz" % i)])
            self.assertEqual(rc, 0, err)
            parts["data"].append(data)
            parts["mate"].append(mate)
        return parts

    def test_sv_record_merges_refuse_parts_that_are_not_whole_parts_of_the_run(self):
        parts = self.sharded_sv_parts()
        first, second, third = parts["data"]
        # The damage below is to real records, of two parts on two contigs.
        with gzip.open(second, "rt") as f:
            text = f.read()
        lines = text.splitlines(True)
        head = [l for l in lines if l.startswith("#")]
        body = [l for l in lines if not l.startswith("#")]
        body2 = e2e_util.vcf_data_lines(third)
        self.assertTrue(body and body2, (body, body2))
        self.assertNotEqual(body[0].split("\t")[0], body2[0].split("\t")[0])
        order = {l.split("ID=")[1].split(",")[0]: i for i, l in enumerate(l for l in head if l.startswith("##contig"))}
        self.assertEqual(sorted(order), ["chr1", "chr2", "chr3"])
        for option, kind in (("--merge_sv_data", "data"), ("--merge_sv_mate", "mate")):
            with self.subTest(whole=option):
                out = self.path("whole_%s.vcf.gz" % kind)
                rc, err = run(["--algo", "Pardune", option, out] + parts[kind])
                self.assertEqual(rc, 0, err)
                self.assertNotIn("Error", err)
                # The record lines are no VCF records bcftools takes: sorted
                # here by the contig order of the parts' header, and tabix
                # answers from our index.
                merged = e2e_util.vcf_data_lines(out)
                want = sorted((l for p in parts[kind] for l in e2e_util.vcf_data_lines(p)),
                              key=lambda l: (order[l.split("\t")[0]], int(l.split("\t")[1])))
                self.assertEqual(merged, want)
                for contig in order:
                    got = run_tool(TABIX, out, contig, check=True).stdout.decode().splitlines(True)
                    self.assertEqual(got, [l for l in want if l.startswith(contig + "\t")])
        self.assertEqual(len(e2e_util.vcf_records(self.path("whole_data.vcf.gz"))), len(body) + len(body2))

        def gz(name, content):
            return self.bgzipped(name, content, False)

        def raw(name, content):
            with open(self.path(name), "wb") as f:
                f.write(content)
            return self.path(name)

        column = [l for l in head if l.startswith("#CHROM")][0]
        chr2 = [l for l in head if l.startswith("##contig=<ID=chr2,")][0]
        chr3 = [l for l in head if l.startswith("##contig=<ID=chr3,")][0]
        other = body[-1].split("\t")[0]
        n_head = len(head)
        with open(gz("bgzf.vcf", text), "rb") as f:
            whole_gz = f.read()
        cut_at = text.rindex("\t")
        damaged = [
            ("no_header.vcf.gz", gz("no_header.vcf", "".join(body)),
             "it has no VCF header (line 1 is not a ##fileformat=VCF line)"),
            ("no_column_line.vcf.gz", gz("no_column_line.vcf", "".join(l for l in lines if l != column)),
             "it has no VCF header (line %d is a record before any #CHROM line)" % n_head),
            ("empty.vcf", self.file("empty.vcf", ""), "it is empty (no VCF header)"),
            ("unknown_contig.vcf.gz", gz("unknown_contig.vcf", "".join(head + body[:-1]) + body[-1].replace(
                other + "\t", "chrZ\t", 1)),
             "line %d is on contig chrZ, which the header of %s does not define" % (len(lines), first)),
            ("other_length.vcf.gz", gz("other_length.vcf", text.replace(chr2, chr2.replace("length=15000",
                                                                                            "length=15001"))),
             "its contig chr2 has length 15001, not length 15000 as in %s: a part of another run" % first),
            ("fewer_contigs.vcf.gz", gz("fewer_contigs.vcf", text.replace(chr3, "")),
             "it has no contig chr3, which %s has: a part of another run" % first),
            ("more_contigs.vcf.gz", gz("more_contigs.vcf", text.replace(chr3, chr3 + "##contig=<ID=chr4,length=99>\n")),
             "it has contig chr4, which %s lacks: a part of another run" % first),
            ("contig_order.vcf.gz", gz("contig_order.vcf", text.replace(chr2 + chr3, chr3 + chr2)),
             "its contigs are in another order or assembly than in %s: a part of another run" % first),
            ("samples.vcf.gz", gz("samples.vcf", text.replace(column, column[:-1] + "\tFORMAT\tSAMPLE\n")),
             "it has samples SAMPLE where %s has no sample columns: a part of another run" % first),
            ("unsorted.vcf.gz", gz("unsorted.vcf", "".join(head + body2 + body)),
             "it is not sorted: line %d at %s:%s follows %s:%s" % (
                 n_head + len(body2) + 1, body[0].split("\t")[0], body[0].split("\t")[1], body2[-1].split("\t")[0],
                 body2[-1].split("\t")[1])),
            ("late_header.vcf.gz", gz("late_header.vcf", "".join(head + body) + "##late=1\n" + "".join(body2)),
             "line %d is a header line after the #CHROM line" % (len(lines) + 1)),
            ("line_cut.vcf.gz", gz("line_cut.vcf", text[:cut_at]),
             "line %d is cut short (no line end)" % len(lines)),
            ("no_eof.vcf.gz", raw("no_eof.vcf.gz", whole_gz[:-28]),
             "failed to read partial file %s: missing end-of-file block (truncated file)" % self.path("no_eof.vcf.gz")),
            ("block_cut.vcf.gz", raw("block_cut.vcf.gz", whole_gz[:len(whole_gz) // 2]),
             "failed to read partial file %s: " % self.path("block_cut.vcf.gz")),
        ]
        out = self.path("refused.vcf.gz")
        for option in ("--merge_sv_data", "--merge_sv_mate"):
            for name, path, message in damaged:
                with self.subTest(option=option, part=name):
                    rc, err = run(["--algo", "Pardune", option, out, first, path])
                    self.assertNotEqual(rc, 0, err)
                    if not message.startswith("failed"):
                        message = "cannot merge partial file %s: %s" % (path, message)
                    self.assertIn("Pardune: " + message, err)
                    self.assertFalse(os.path.exists(out))
            link = self.path("again_%s.vcf.gz" % option[-4:])
            if not os.path.exists(link):
                os.link(second, link)
            for twice in ([first, second, third, second], [first, second, link]):
                with self.subTest(option=option, twice=twice[-1]):
                    rc, err = run(["--algo", "Pardune", option, out] + twice)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn("Pardune: partial file %s is given twice (also as %s)" % (twice[-1], second), err)
                    self.assertFalse(os.path.exists(out))

    def test_calling_run_writes_the_header_and_the_calls(self):
        out = self.path("calls.vcf.gz")
        area = self.path("area.txt")
        before = set(os.listdir(self.tmp))
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "Pardune", "--tumor_sample", "SAMPLE", "--area_info", area,
                       "--kmer_sizes", "+35", out])
        self.assertEqual(rc, 0, err)
        self.assertNotIn("not available yet", err)
        self.assertIn("SV detections with FUS \n", err)
        self.assert_valid(out)
        self.assertIn("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE", e2e_util.vcf_header_lines(out))
        # Without a job folder the temporary files sit beside the output until the end.
        self.assertEqual(set(os.listdir(self.tmp)) - before, {"calls.vcf.gz", "calls.vcf.gz.tbi", "area.txt"})
        for f in (out, out + ".tbi", area):
            os.remove(f)
        cases = [
            (["--tumor_sample", "SAMPLE", "--min_map_qual", "256", out],
             "Pardune: --min_map_qual value 256 is not in [0, 255]"),
            (["--tumor_sample", "OTHER", out], "Pardune: tumor sample SM tag \"OTHER\" is not present in the bam file"),
            (["--tumor_sample", "SAMPLE", "--normal_sample", "SAMPLE", out], "Pardune: " + '--tumor_sample and --normal_sample are the same sample "SAMPLE"; the normal sample must be another sample'),
            (["--tumor_sample", "SAMPLE", "--given", BAM, "--sv_solver", out],
             "--given cannot be used with --sv_solver"),
            (["--tumor_sample", "SAMPLE", "--bam_output", BAM, out], "is the input"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(["-r", REF, "-i", BAM, "--algo", "Pardune"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(["-r", REF, "-i", BAM, "--algo", "Pardune", "--tumor_sample", "SAMPLE", out],
                      env={"syndbgmode": "5"})
        self.assertIn("Pardune: syndbgmode val 5 is out of range [0, 4]", err)

    def test_help(self):
        rc, err = run(["--help", "algo"])
        self.assertIn("  Pardune\n", err)
        rc, err = run(["--help", "algo", "Pardune"])
        self.assertEqual(rc, 0, err)
        self.assertIn("--algo Pardune --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] output.vcf[.gz]",
                      err)
        self.assertIn("  -d, --dbsnp           dbSNP file\n", err)
        # Every row says what it does, in table order.
        self.assertIn("\n      --kmer_sizes      K-mer sizes of the assemblers, joined by commas", err)
        self.assertGreater(err.index("--kmer_sizes"), err.index("dbSNP file"))


if __name__ == "__main__":
    unittest.main()
