"""HybridStage3 on a small seeded input of short pairs (near, far, across
contigs, with an unmapped or a never-fetched mate), single-end reads, long
reads, haplotype reads and records never fetched: samtools accepts the BAM
and CRAM outputs, which hold the same records; every fetched short read is
written once; the serial and parallel bin passes give the same records in
the same order; Picard finds no mate or TLEN error on the re-paired reads;
and the option errors."""
import os
import random
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, picard, run, sam_records, samtools_count, write_fasta

PICARD = "/usr/bin/PicardCommandLine" if os.path.exists("/usr/bin/PicardCommandLine") else None
LEN = 100


def make_input(tmp):
    rnd = random.Random(134)
    ref = {"chr1": "".join(rnd.choice("ACGT") for _ in range(20000)),
           "chr2": "".join(rnd.choice("ACGT") for _ in range(6000))}
    write_fasta(os.path.join(tmp, "ref.fa"), list(ref.items()))
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % (k, len(v)) for k, v in ref.items()]
    lines.append("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA")
    qual = "I" * LEN

    def rec(name, flag, contig, pos, mcontig, mpos, tlen, seq=None, extra=()):
        if seq is None:
            seq = ref[contig][pos:pos + LEN] if contig != "*" else "".join(rnd.choice("ACGT") for _ in range(LEN))
        cigar = "%dM" % len(seq) if not flag & 0x4 else "*"
        mc = "=" if mcontig == contig and contig != "*" else mcontig
        q = qual if len(seq) == LEN else "I" * len(seq)
        fields = [name, str(flag), contig, str(pos + 1 if contig != "*" else 0), "60" if not flag & 0x4 else "0",
                  cigar, mc, str(mpos + 1 if mcontig != "*" else 0), str(tlen), seq, q, "RG:Z:rg1",
                  "NM:i:0", "SA:Z:chr2,100,+,50M50S,60,0;"] + list(extra)
        lines.append("\t".join(fields))

    def pair(name, c1, p1, c2, p2, f1=0, f2=0):
        tlen = (p2 + LEN - p1) if c1 == c2 else 0
        rec(name, 0x1 | 0x40 | 0x20 | f1, c1, p1, c2, p2, tlen)
        rec(name, 0x1 | 0x80 | 0x10 | f2, c2, p2, c1, p1, -tlen)

    n = 0
    for p in range(100, 19500, 450):  # near pairs everywhere, boundaries included
        pair("near%d" % n, "chr1", p, "chr1", p + 250)
        n += 1
    for i, p in enumerate(range(300, 12000, 2300)):  # far apart on one contig
        pair("far%d" % i, "chr1", p, "chr1", p + 7000)
    for i, p in enumerate((500, 2500, 4500)):  # across contigs
        pair("cross%d" % i, "chr1", p * 3, "chr2", p)
    for i, p in enumerate((1000, 9000)):  # mate unmapped, placed beside it
        rec("munm%d" % i, 0x1 | 0x40 | 0x8, "chr1", p, "chr1", p, 0)
        rec("munm%d" % i, 0x1 | 0x80 | 0x4, "chr1", p, "chr1", p, 0, seq="A" * LEN)
    pair("dupnear", "chr1", 3000, "chr1", 3200, f2=0x400)  # mate never fetched
    pair("dupfar", "chr2", 1000, "chr2", 5000, f1=0x400)
    for i, p in enumerate(range(700, 19000, 1700)):
        rec("single%d" % i, 0x10 if i % 2 else 0, "chr1", p, "*", -1, 0)
    rec("sec0", 0x100, "chr1", 4000, "*", -1, 0)
    rec("qc0", 0x200, "chr1", 4100, "*", -1, 0)
    rec("supp0", 0x800, "chr2", 400, "*", -1, 0)
    rec("hap0", 0, "chr1", 6000, "*", -1, 0, seq=ref["chr1"][6000:6150], extra=["ZT:Z:chr1,6000,150M"])
    rec("hap1", 0, "chr2", 3000, "*", -1, 0, seq=ref["chr2"][3000:3150], extra=["ZT:Z:NO_COOR"])
    rec("long0", 0, "chr1", 8000, "*", -1, 0, seq=ref["chr1"][8000:8201])
    rec("short200", 0, "chr1", 8100, "*", -1, 0, seq=ref["chr1"][8100:8300])
    rec("unplaced", 0x1 | 0x4 | 0x8 | 0x40, "*", -1, "*", -1, 0)
    sam = os.path.join(tmp, "in.sam")
    with open(sam, "w") as f:
        f.write("\n".join(lines) + "\n")
    return e2e_util.sort_and_index(sam, os.path.join(tmp, "stage3_in.bam"), quiet=True)


@need(SAMTOOLS, "samtools")
class HybridStage3Run(ScratchTestCase):
    scratch_prefix = "hybrid_stage3_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = make_input(cls.tmp)
        cls.ref = os.path.join(cls.tmp, "ref.fa")

    def stage3(self, out, opts=(), driver=("-t", "4"), check=True):
        tmpdir = self.path("tmp_" + os.path.basename(out))
        os.makedirs(tmpdir, exist_ok=True)
        rc, err = run(DRIVER, list(driver) + ["--temp_dir", tmpdir, "-r", self.ref, "-i", self.bam,
                                              "--algo", "HybridStage3"] + list(opts) + [out])
        if check:
            self.assertEqual(rc, 0, err)
            self.assertEqual(os.listdir(tmpdir), [], "temporary files left")
        return rc, err

    def expected_count(self):
        # Short reads with a position, never the 0xF00 flags, no haplotype reads.
        recs = sam_records(self.bam, ["-F", "0xF00"])
        return sum(1 for r in recs if r[2] != "*" and len(r[9]) <= 200 and not any(t.startswith("ZT:") for t in r[11:]))

    def records(self, path):
        return sam_records(path, ["-T", self.ref], quickcheck=True)

    def test_output_counts_and_tags(self):
        out = self.path("out.bam")
        _, err = self.stage3(out)
        recs = self.records(out)
        final = [l for l in err.splitlines() if l.startswith("Final result ")]
        self.assertEqual(len(final), 1, err)
        drops = int(final[0].split("unmap_cnt ")[1].split(",")[0])
        self.assertEqual(len(recs) + drops, self.expected_count())
        names = [(r[0], int(r[1]) & 0xC0) for r in recs]
        self.assertEqual(len(names), len(set(names)), "a read written twice")
        self.assertIn("dupnear", [r[0] for r in recs])
        self.assertIn("dupfar", [r[0] for r in recs])
        for r in recs:
            tags = r[11:]
            self.assertIn("SA:Z:chr2,100,+,50M50S,60,0;", tags, r[0])
            self.assertFalse(any(t.startswith("ZC:") for t in tags), r[0])
        header = subprocess.run([SAMTOOLS, "view", "-H", out], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("SO:unsorted", header.splitlines()[0])
        self.assertIn("ID:quorvane-HybridStage3", header)
        subprocess.run([SAMTOOLS, "sort", "-o", self.path("sorted.bam"), out], check=True)
        subprocess.run([SAMTOOLS, "index", self.path("sorted.bam")], check=True)
        # The first statistics line counts the set-aside reads.
        first = [l for l in err.splitlines() if l.startswith("Reads ")]
        self.assertEqual(len(first), 1, err)

    def test_serial_and_parallel_bin_pass_agree(self):
        outs = []
        for i, (driver, opts) in enumerate(((("-t", "4"), ()), (("-t", "4"), ("--debug", "11")),
                                            (("-t", "1"), ()),
                                            (("-t", "1"), ("--unpaired_bin_num", "3")),
                                            (("-t", "3", "--traverse_param", "20"), ()),
                                            (("-t", "2", "--traverse_param", "1000"), ("--region_ext", "150")))):
            with self.subTest(opts=opts):
                out = self.path("agree%d.bam" % i)
                self.stage3(out, opts, driver)
                outs.append(out)
        a = self.records(outs[0])
        # Serial bin pass and one thread: the same records in the same order.
        self.assertEqual(a, self.records(outs[1]))
        self.assertEqual(a, self.records(outs[2]))
        # Other bins, shard sizes and windows put records elsewhere, never other ones.
        for other in outs[3:]:
            self.assertEqual(sorted(map(tuple, a)), sorted(map(tuple, self.records(other))))

    def test_cram_matches_bam(self):
        self.stage3(self.path("c.bam"), ("--max_nm_orgpair", "3", "--hpc", "--realign_mode", "2"))
        self.stage3(self.path("c.cram"))
        self.stage3(self.path("c.CRAM"))
        key = lambda recs: [r[:10] for r in recs]
        self.assertEqual(key(self.records(self.path("c.bam"))), key(self.records(self.path("c.cram"))))
        with open(self.path("c.cram"), "rb") as f:
            self.assertEqual(f.read(4), b"CRAM")
        with open(self.path("c.CRAM"), "rb") as f:
            self.assertEqual(f.read(2), b"\x1f\x8b")

    @need(PICARD, "Picard")
    def test_picard_finds_no_mate_error(self):
        out = self.path("picard.bam")
        self.stage3(out)
        # Picard reads against the reference in coordinate order only; the
        # mates the input's duplicate flags hide are not looked for.
        sorted_bam = self.path("picard_sorted.bam")
        subprocess.run([SAMTOOLS, "sort", "-o", sorted_bam, out], check=True)
        p = picard("ValidateSamFile", "I=" + sorted_bam, "R=" + self.ref, "MODE=VERBOSE",
                   "IGNORE=MATE_NOT_FOUND")
        text = p.stdout.decode() + p.stderr.decode()
        self.assertEqual(p.returncode, 0, text[-3000:])
        self.assertIn("No errors found", text)

    def test_runs_from_one_folder_keep_their_parts_apart(self):
        # Without a temporary folder the parts go beside each output under
        # names of their own: two runs started together from one folder,
        # whose outputs share a name, both finish whole and leave no part.
        work = self.path("one_folder")
        outs = [os.path.join(work, d, "out.vcf.gz") for d in ("a", "b")]
        for o in outs:
            os.makedirs(os.path.dirname(o))
        procs = [subprocess.Popen([DRIVER, "-t", "2", "-r", self.ref, "-i", self.bam, "--algo", "HybridStage3",
                                   os.path.relpath(o, work)], cwd=work, env=e2e_util.clean_env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for o in outs]
        for p in procs:
            _, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(sorted(os.listdir(work)), ["a", "b"])
        for o in outs:
            self.assertEqual(os.listdir(os.path.dirname(o)), ["out.vcf.gz"])
        self.assertEqual(sorted(map(tuple, self.records(outs[0]))), sorted(map(tuple, self.records(outs[1]))))

    def test_option_errors(self):
        for opts, message in ((("--unpaired_bin_num", "0"), "unpaired_bin_num"),
                              (("--max_qm", "x"), "max_qm"),
                              (("--bogus", "1"), "unknown option")):
            with self.subTest(opts=opts):
                rc, err = self.stage3(self.path("bad.bam"), opts, check=False)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(DRIVER, ["-i", self.bam, "--algo", "HybridStage3", self.path("x.bam")])
        self.assertNotEqual(rc, 0)
        self.assertIn("HybridStage3: Missing reference", err)


if __name__ == "__main__":
    unittest.main()
