"""The Realigner algo end to end on simulated reads with planted indels
(realign_fixture.py): every input read comes out once and valid (samtools
quickcheck, index, flagstat, Picard ValidateSamFile), realigned reads carry
the tags samtools calmd and fixmate agree with, the known indels gain
support, the output is the same for any thread count, shard size and
consensus-search pooling, and the options and their errors."""
import collections
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, clean_env, need, picard, run_tool
import realign_fixture

HAVE_TOOLS = all(shutil.which(t) for t in ("art_illumina", "bwa", "bgzip", "tabix")) and SAMTOOLS
PICARD = shutil.which("PicardCommandLine")
MATE_BITS = 0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80


_RECORDS = {}


def records(bam, *opts, regions=()):
    """The records samtools prints, as fields; a file asked again unchanged
    (the tests only read them) is not printed again."""
    st = os.stat(bam)
    key = (bam, st.st_ino, st.st_size, st.st_mtime_ns, opts, tuple(regions))
    if key not in _RECORDS:
        out = subprocess.run([SAMTOOLS, "view"] + list(opts) + [bam] + list(regions), stdout=subprocess.PIPE,
                             check=True).stdout
        _RECORDS[key] = [line.split("\t") for line in out.decode().splitlines()]
    return _RECORDS[key]


def tags(rec):
    return {t[:2]: t[5:] for t in rec[11:]}


def has_indel_at(rec, pos0, kind, length):
    """Whether the record's CIGAR has an indel of that kind and length whose
    reference position (0-based, the base after the anchor) is pos0."""
    ref = int(rec[3]) - 1
    num = ""
    for ch in rec[5]:
        if ch.isdigit():
            num += ch
            continue
        n = int(num)
        num = ""
        if ch == kind and n == length and ref == pos0:
            return True
        if ch in "MD=XN":
            ref += n
    return False


@need(HAVE_TOOLS, "art_illumina, bwa, bgzip, tabix and samtools")
class RealignerTest(ScratchTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = os.path.join(cls.tmp, "fx")
        cls.known = realign_fixture.build(cls.fx)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.bam = os.path.join(cls.fx, "in.bam")
        cls.vcf = os.path.join(cls.fx, "known.vcf.gz")
        cls.out, cls.outp = cls.realign("main.bam", ["-k", cls.vcf])

    @classmethod
    def realign(cls, name, algo_args=(), driver_args=(), threads=1, bam=None, env=None, rc=0):
        out = os.path.join(cls.tmp, name)
        args = [DRIVER, "-t", str(threads), "-r", cls.ref, "-i", bam or cls.bam] + list(driver_args)
        args += ["--algo", "Realigner"] + list(algo_args) + [out]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(env))
        if rc is not None and p.returncode != rc:
            raise AssertionError("rc %d: %s\n%s" % (p.returncode, " ".join(args), p.stderr.decode()[-3000:]))
        return out, p

    def realigned(self, bam=None):
        return [r for r in records(bam or self.out) if "OC" in tags(r)]

    def test_every_read_once_valid_and_indexed(self):
        subprocess.run([SAMTOOLS, "quickcheck", self.out], check=True)
        self.assertTrue(os.path.exists(self.out + ".bai"))
        flag_in = run_tool(SAMTOOLS, "flagstat", self.bam, check=True).stdout
        flag_out = run_tool(SAMTOOLS, "flagstat", self.out, check=True).stdout
        self.assertEqual(flag_in, flag_out)
        key = lambda r: (r[0], int(r[1]) & ~MATE_BITS, r[9])
        self.assertEqual(collections.Counter(map(key, records(self.bam))),
                         collections.Counter(map(key, records(self.out))))
        # samtools builds its own index over the output without complaint.
        copy = os.path.join(self.tmp, "copy.bam")
        shutil.copy(self.out, copy)
        subprocess.run([SAMTOOLS, "index", copy], check=True)
        header = run_tool(SAMTOOLS, "view", "-H", self.out, check=True).stdout.decode()
        self.assertIn("@PG\tID:quorvane-Realigner", header)
        # Coordinate order: samtools sort leaves the records as they are.
        srt = os.path.join(self.tmp, "sorted.bam")
        subprocess.run([SAMTOOLS, "sort", "-o", srt, self.out], check=True)
        self.assertEqual([r[:4] for r in records(srt)], [r[:4] for r in records(self.out)])

    def test_realigned_reads_tags(self):
        before = {(r[0], int(r[1])): r for r in records(self.bam)}
        moved = self.realigned()
        self.assertGreater(len(moved), 4)
        calmd = os.path.join(self.tmp, "calmd.sam")
        with open(calmd, "wb") as f:
            subprocess.run([SAMTOOLS, "calmd", self.out, self.ref], stdout=f, stderr=subprocess.DEVNULL, check=True)
        nm = {(r[0], int(r[1])): tags(r).get("NM") for r in records(calmd)}
        for r in moved:
            with self.subTest(read=r[0], flag=r[1]):
                old = before[(r[0], int(r[1]))]
                t = tags(r)
                self.assertEqual(t["OC"], old[5])
                self.assertNotEqual(r[5], old[5])
                mq = int(old[4])
                self.assertEqual(int(r[4]), 255 if mq == 255 else min(mq + 10, 254))
                if r[3] != old[3]:
                    self.assertEqual(t["OP"], old[3])
                else:
                    self.assertNotIn("OP", t)
                self.assertNotIn("MD", t)
                self.assertEqual(t["NM"], nm[(r[0], int(r[1]))])
                self.assertLessEqual(abs(int(r[3]) - int(old[3])), 200)

    def test_mate_fields_agree_with_fixmate(self):
        byname = os.path.join(self.tmp, "byname.bam")
        fixed = os.path.join(self.tmp, "fixed.bam")
        subprocess.run([SAMTOOLS, "sort", "-n", "-o", byname, self.out], check=True)
        subprocess.run([SAMTOOLS, "fixmate", "-m", byname, fixed], check=True)
        theirs = {(r[0], int(r[1])): r for r in records(fixed)}
        checked = 0
        moved_names = {r[0] for r in self.realigned()}
        for r in records(self.out):
            flag = int(r[1])
            # FR pairs with both mates mapped on one contig.
            if flag & 0x904 or not flag & 0x1 or flag & 0x8 or r[6] != "=":
                continue
            o = theirs[(r[0], flag)]
            with self.subTest(read=r[0], flag=flag):
                self.assertEqual((r[6], r[7], r[8]), (o[6], o[7], o[8]))
                self.assertEqual(flag & 0x20, int(o[1]) & 0x20)
                self.assertEqual(tags(r).get("MC"), tags(o).get("MC"))
                if r[0] in moved_names:
                    checked += 1
                    self.assertEqual(tags(r).get("MQ"), tags(o).get("MQ"))
        self.assertGreater(checked, 4)

    def test_same_output_for_threads_shards_and_pooling(self):
        want = records(self.out)
        for threads, extra, algo in [(8, [], []), (8, ["--traverse_param", "1000/100"], []),
                                     (3, ["--traverse_param", "777/50"], []),
                                     (8, ["--traverse_param", "5000/1000"], ["--chunk_size", "0"]),
                                     (8, ["--traverse_param", "2000/300"], ["--chunk_size", "1"])]:
            with self.subTest(threads=threads, traverse=extra, algo=algo):
                out, _ = self.realign("same_%d_%d.bam" % (threads, len(extra) + len(algo)), ["-k", self.vcf] + algo,
                                      extra, threads=threads)
                self.assertEqual(records(out), want)

    def test_known_indels_gain_support(self):
        def support(bam):
            counts = []
            for contig, pos, ref, alt in self.known:
                kind, n = ("I", len(alt) - 1) if len(alt) > len(ref) else ("D", len(ref) - 1)
                recs = records(bam, "-F", "0x904", regions=["%s:%d-%d" % (contig, pos, pos + 1)])
                counts.append(sum(has_indel_at(r, pos, kind, n) for r in recs))
            return counts

        before = support(self.bam)
        after = support(self.out)
        self.assertGreater(sum(after), sum(before))
        for b, a in zip(before, after):
            self.assertGreaterEqual(a, b)

    @need(BCFTOOLS, "bcftools")
    def test_called_indel_fraction_rises(self):
        def fractions(bam):
            mp = subprocess.run([BCFTOOLS, "mpileup", "-a", "AD", "-f", self.ref, bam], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=True).stdout
            call = subprocess.run([BCFTOOLS, "call", "-mv"], input=mp, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, check=True).stdout.decode()
            got = {}
            for line in call.splitlines():
                if line.startswith("#"):
                    continue
                f = line.split("\t")
                fmt = f[8].split(":")
                ad = [int(x) for x in f[9].split(":")[fmt.index("AD")].split(",")]
                # bcftools writes the whole repeat: key by site and length change.
                got[(f[0], int(f[1]), len(f[4]) - len(f[3]))] = ad[1] / max(sum(ad), 1)
            return got

        before, after = fractions(self.bam), fractions(self.out)
        rising = 0
        for contig, pos, ref, alt in self.known:
            k = (contig, pos, len(alt) - len(ref))
            self.assertIn(k, after)
            self.assertGreaterEqual(after[k], before.get(k, 0.0))
            rising += after[k] > before.get(k, 0.0)
        self.assertGreater(rising, 0)

    @need(PICARD, "Picard (PicardCommandLine)")
    def test_picard_finds_no_new_error(self):
        def errors(bam):
            p = picard("ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "R=" + self.ref)
            kinds = set()
            for line in p.stdout.decode().splitlines():
                if line.startswith("ERROR:"):
                    kinds.add(line.split("\t")[0])
            # Picard must have judged the file, not failed to start.
            self.assertTrue(kinds or "No errors found" in p.stdout.decode(), p.stderr.decode()[-2000:])
            return kinds

        dict_path = os.path.join(self.fx, "ref.dict")
        if not os.path.exists(dict_path):
            with open(dict_path, "wb") as f:
                f.write(run_tool(SAMTOOLS, "dict", self.ref, check=True).stdout)
        self.assertLessEqual(errors(self.out), errors(self.bam))

    def test_without_known_sites_reads_still_realign(self):
        out, _ = self.realign("noknown.bam")
        self.assertGreater(len(self.realigned(out)), 0)
        self.assertEqual(len(records(out)), len(records(self.bam)))

    def test_interval_list_restricts_targets(self):
        bed = self.file("targets.bed", "chr2\t5900\t6100\n")
        out, _ = self.realign("iv.bam", ["-k", self.vcf, "--interval_list", bed])
        moved = self.realigned(out)
        self.assertGreater(len(moved), 0)
        self.assertEqual({r[2] for r in moved}, {"chr2"})

    def test_mate_fix_off_and_platforms(self):
        header = run_tool(SAMTOOLS, "view", "-H", self.bam, check=True).stdout.decode()
        # The driver refuses inputs without read groups, so a flow platform
        # on every read group is what stops realignment.
        cases = [("all flow-based", header.replace("PL:ILLUMINA", "PL:IONTORRENT"), False),
                 ("illumina", header, True)]
        for what, text, realigns in cases:
            with self.subTest(what=what):
                hdr = self.file("h_%d.sam" % len(what), text)
                bam = os.path.join(self.tmp, "rh_%d.bam" % len(what))
                with open(bam, "wb") as f:
                    subprocess.run([SAMTOOLS, "reheader", hdr, self.bam], stdout=f, check=True)
                subprocess.run([SAMTOOLS, "index", bam], check=True)
                out, _ = self.realign("pl_%d.bam" % len(what), ["-k", self.vcf], bam=bam)
                self.assertEqual(len(self.realigned(out)) > 0, realigns)
                self.assertEqual(len(records(out)), len(records(self.bam)))
        # Mate fix-up off: reads still all written, realigned ones keep the
        # mate fields they came with.
        out, _ = self.realign("nofix.bam", ["-k", self.vcf, "--max_isize_for_matefix", "0"])
        got = records(out)
        self.assertEqual(len(got), len(records(self.bam)))
        before = {(r[0], int(r[1])): r for r in records(self.bam)}
        for r in got:
            if "OC" in tags(r):
                self.assertEqual(r[6:9], before[(r[0], int(r[1]))][6:9])

    def test_debug_bits_print(self):
        cases = [(0x01, "emit "), (0x02, "clean reads for chr1:"), (0x04, "chr1:"), (0x08, "Event: start="),
                 (0x10, "set indel by event"), (0x20, "addRead for read:"), (0x40, "s = "),
                 (0x80, "after exec")]
        # Over the window of one planted indel: over the whole fixture some
        # bits print a million lines.
        for bit, text in cases:
            with self.subTest(bit=bit):
                _, p = self.realign("dbg_%d.bam" % bit, ["-k", self.vcf], ["--interval", "chr1:4001-6000"],
                                    env={"dbglevel": str(bit)})
                self.assertIn(text, p.stderr.decode())

    def test_option_errors(self):
        foreign = os.path.join(self.fx, "foreign.vcf.gz")
        bed_bad = self.file("bad.bed", "chrQ\t1\t100\n")
        bed_past = self.file("past.bed", "chr1\t1\t100\nchr1\t500\t900000\n")
        bed_empty = self.file("empty.bed", "chr1\t1\t100\nchr1\t500\t500\n")
        list_past = self.file("past.list", "chr1:1-100\nchr1:900000-900010\n")
        list_open_past = self.file("open_past.list", "chr1:900000-\n")
        list_bad = self.file("bad.list", "chrX:3000-3100\n")
        elsewhere = e2e_util.indexed_vcf(os.path.join(self.tmp, "elsewhere.vcf"),
                                         "##fileformat=VCFv4.2\n##contig=<ID=chrQ,length=100>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrQ\t5\t.\tA\tAT\t.\t.\t.\n")
        cases = [
            ("missing output", [], [], None, "Realigner: missing output file"),
            ("extra argument", ["x.bam"], [], None, "Realigner: extra argument after output"),
            ("unknown option", ["--bogus", "1"], [], None, "Realigner: unknown option"),
            ("-k foreign contigs", ["-k", foreign], [], None,
             "Realigner: Contigs in vcf %s are not compatible with reference" % foreign),
            ("-k of no reference contig", ["-k", elsewhere], [], None,
             "Contigs in the vcf file %s do not match any contigs in the reference" % elsewhere),
            ("interval list missing", ["--interval_list", os.path.join(self.tmp, "none.bed")], [], None,
             "Realigner: Failed to load interval list"),
            # Each line is read against the reference: named with its line.
            ("interval list contigs", ["--interval_list", bed_bad], [], None,
             "Realigner: Failed to load interval list %s: Contig chrQ at line 1 of %s is not in the reference"
             % (bed_bad, bed_bad)),
            ("interval list past its contig", ["--interval_list", bed_past], [], None,
             "Realigner: Failed to load interval list %s: chromEnd 900000 is past the end of contig chr1" % bed_past),
            ("interval list line of no base", ["--interval_list", bed_empty], [], None,
             "Realigner: Failed to load interval list %s: Empty interval at line 2 of %s" % (bed_empty, bed_empty)),
            # Interval strings are held to the reference as BED lines are.
            ("interval strings past their contig", ["--interval_list", list_past], [], None,
             "Realigner: Failed to load interval list %s: end 900010 is past the end of contig chr1" % list_past),
            ("open interval string past its contig", ["--interval_list", list_open_past], [], None,
             "Realigner: Failed to load interval list %s: start 900000 is past the end of contig chr1"
             % list_open_past),
            ("interval strings off the reference", ["--interval_list", list_bad], [], None,
             "Realigner: Failed to load interval list %s: Contig chrX at line 1 of %s is not in the reference"
             % (list_bad, list_bad)),
            ("driver interval", [], ["--interval", "chr1"], None, "Realigner: interval is not supported"),
            ("negative isize", ["--max_isize_for_matefix", "-1"], [], None, "max_isize_for_matefix"),
        ]
        for what, algo, drv, env, message in cases:
            with self.subTest(what=what):
                name = "err.bam" if what != "missing output" else None
                args = [DRIVER, "-r", self.ref, "-i", self.bam] + drv + ["--algo", "Realigner"] + algo
                if name:
                    args.append(os.path.join(self.tmp, name))
                p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(env))
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(message, p.stderr.decode())
        for what, args, message in [("no reference", ["-i", self.bam], "Realigner: Missing reference"),
                                    ("no bam", ["-r", self.ref], "Realigner: Missing bam input"),
                                    ("neither", [], "Realigner: Missing reference and bam input")]:
            with self.subTest(what=what):
                p = subprocess.run([DRIVER] + args + ["--algo", "Realigner", os.path.join(self.tmp, "e.bam")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(message, p.stderr.decode())

    def test_accepted_forms(self):
        foreign = os.path.join(self.fx, "foreign.vcf.gz")
        # The long form skips the contig check; dbglevel lets driver
        # intervals through.
        out, _ = self.realign("longform.bam", ["--known_sites", foreign])
        self.assertEqual(len(records(out)), len(records(self.bam)))
        out, _ = self.realign("withiv.bam", ["-k", self.vcf], ["--interval", "chr2"], env={"dbglevel": "0"})
        got = records(out)
        self.assertEqual({r[2] for r in got}, {"chr2"})
        self.assertEqual(len(got), len(records(self.bam, regions=["chr2"])))

    def test_deep_target_passes_unrealigned(self):
        # Copies of one read whose deletion sits at the right end of the A
        # run at chr1:5001-5012: below 20000 reads they are left-aligned,
        # at 20000 the target passes on untouched.
        with open(self.ref + ".fai") as f:
            lengths = [line.split("\t")[:2] for line in f]
        with open(self.ref) as f:
            seq = "".join(line.strip() for line in f if not line.startswith(">"))
        chr1 = seq[:int(lengths[0][1])]
        bases = chr1[4970:5011] + chr1[5012:5030]
        for n, realigns in [(19999, True), (20000, False)]:
            with self.subTest(reads=n):
                sam = os.path.join(self.tmp, "deep_%d.sam" % n)
                with open(sam, "w") as f:
                    f.write("@HD\tVN:1.6\tSO:coordinate\n")
                    for name, length in lengths:
                        f.write("@SQ\tSN:%s\tLN:%s\n" % (name, length))
                    f.write("@RG\tID:rg1\tSM:s\tPL:ILLUMINA\n")
                    for i in range(n):
                        f.write("d%05d\t0\tchr1\t4971\t60\t41M1D18M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n"
                                % (i, bases, "I" * len(bases)))
                bam = sam[:-4] + ".bam"
                subprocess.run([SAMTOOLS, "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
                subprocess.run([SAMTOOLS, "index", bam], check=True)
                out, _ = self.realign("deep_out_%d.bam" % n, bam=bam)
                got = records(out)
                self.assertEqual(len(got), n)
                moved = [r for r in got if "OC" in tags(r)]
                self.assertEqual(len(moved), n if realigns else 0)
                if realigns:
                    self.assertEqual({r[5] for r in moved}, {"30M1D29M"})

    def test_help_lists_algo_and_options(self):
        p = subprocess.run([DRIVER, "--help", "algo"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertIn("  Realigner\n", p.stdout.decode())
        p = subprocess.run([DRIVER, "--help", "algo", "Realigner"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = p.stdout.decode()
        for line in ["Usage for Realigner:", "--algo Realigner [algo_options] output.bam", "Options for Realigner:",
                     "Known indels (VCF) that add realignment targets", "Interval list to create realign targets",
                     "CRAM output options", "BAM compression level: 0 fastest to 9 smallest (default: 6)"]:
            self.assertIn(line, text)
        e2e_util.assert_rows_described(self, "Realigner", ["chunk_size", "max_isize_for_matefix", "output_format"])


if __name__ == "__main__":
    unittest.main()
