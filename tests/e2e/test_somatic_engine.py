"""The engine of the haplotype somatic callers Trevasin2 and Pardune2 on the
seeded somatic fixture (somatic_fixture.py, fragments of about 350 bases):
the callable count of the statistics file equals the positions where the
summed samtools depth of tumour and normal (the engine's read filters)
reaches callable_depth or the per-locus debug lines report the position
active; planted somatic sites of fraction >= 0.1 lie in processed pieces
(the debug piece lines); the normal marks germline heterozygotes inactive;
statistics and piece lines do not depend on the thread count, and the
statistics not on the shard layout or on sharded runs."""
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
# The stretch the runs cover (1-based, inclusive); a second contig's head too.
INTERVALS = [("chr1", 1, 60000), ("chr2", 1, 20000)]
INTERVAL_ARG = ",".join("%s:%d-%d" % iv for iv in INTERVALS)
# The thread and shard runs' stretch: shards of both layouts, the sharded
# runs' split at 30000 and the second contig's head.
IDENTITY = "chr1:15001-45000,chr2:1-10000"
PIECE = re.compile(r"^(\S+)\t(\d+)\t(\d+)\tsize=(\d+)\t1\.00000$")
ACTIVE = re.compile(r"^Locus (\d+) is active$")
NORMAL_EVIDENCE = re.compile(r"^Locus (\d+) is not active due to normalAltCount")
ALGOS = ("Trevasin2", "Pardune2")
CALLABLE_DEPTH = 10


# Line breaks other than "\n" that str.splitlines honours.
OTHER_BREAKS = "\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


def by_line(err):
    """True where err breaks lines only at "\n", so that patterns run over
    the whole text see exactly the lines of err.splitlines()."""
    return not any(c in err for c in OTHER_BREAKS)


def line_matches(body, err):
    """The matches of body (a pattern without "^") at the start of each
    "\n"-separated line of err. The dumps run to some 17 MB: a pattern that
    begins with the literal "\n" is searched in C, where a multiline "^"
    would be tried at every character."""
    head = re.compile(body, re.M).match(err)
    return ([head] if head else []) + list(re.compile("\n" + body, re.M).finditer(err))


def lines_starting(err, prefix):
    """The lines of err that begin with prefix."""
    if not by_line(err):
        return [l for l in err.splitlines() if l.startswith(prefix)]
    return [m.group(1) for m in line_matches("(" + re.escape(prefix) + "[^\n]*)", err)]


def parse_debug(err):
    """(sorted piece tuples, {contig: set of active 1-based loci},
    {contig: set of 1-based loci inactive for normal evidence}). Per-locus
    lines carry no contig: the runs debug one contig at a time."""
    if not by_line(err):
        return parse_debug_by_line(err)
    pieces = [(m.group(1), int(m.group(2)), int(m.group(3))) for m in line_matches(PIECE.pattern[1:], err)]
    active = {int(m.group(1)) for m in line_matches(ACTIVE.pattern[1:], err)}
    normal = {int(m.group(1)) for m in line_matches(NORMAL_EVIDENCE.pattern[1:], err)}
    return sorted(pieces), active, normal


def parse_debug_by_line(err):
    pieces, active, normal = [], set(), set()
    for line in err.splitlines():
        m = PIECE.match(line)
        if m:
            pieces.append((m.group(1), int(m.group(2)), int(m.group(3))))
            continue
        m = ACTIVE.match(line)
        if m:
            active.add(int(m.group(1)))
            continue
        m = NORMAL_EVIDENCE.match(line)
        if m:
            normal.add(int(m.group(1)))
    return sorted(pieces), active, normal


def read_callable(path):
    with open(path + ".stats") as f:
        lines = f.read().splitlines()
    assert lines[0] == "statistic\tvalue", lines
    name, value = lines[1].split("\t")
    assert name == "callable", lines
    return int(value)


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
@u.need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
class SomaticEngineTest(ScratchTestCase):
    scratch_prefix = "somatic_engine_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.runs = {}

    def run_algo(self, algo, driver_args=("-t", "8"), algo_args=(), interval=INTERVAL_ARG, dbgloc=None,
                 tag=None, normal=True):
        """(callable count, stderr, output path) of one run."""
        key = (algo, tuple(driver_args), tuple(algo_args), interval, dbgloc, normal)
        if key in self.runs:
            return self.runs[key]
        d = os.path.join(self.tmp, tag or "run%d" % len(self.runs))
        os.makedirs(d, exist_ok=True)
        out = os.path.join(d, "out.vcf.gz")
        args = ["-r", self.ref, "-i", self.tumor] + (["-i", self.normal] if normal else [])
        if interval:
            args += ["--interval", interval]
        args += list(driver_args) + ["--algo", algo, "--tumor_sample", "TUMOR"]
        if normal:
            args += ["--normal_sample", "NORMAL"]
        args += ["--trim_itr_errors", "0"] + list(algo_args) + [out]
        env = {"dbgloc": dbgloc} if dbgloc else None
        rc, err = u.run_chatty(DRIVER, args, env=env, timeout=900, tmp=d)
        self.assertEqual(rc, 0, err[-3000:])
        result = (read_callable(out), err, out)
        self.runs[key] = result
        return result

    def samtools_depth(self, contig, start, end):
        """{1-based locus: summed tumour and normal depth} by samtools depth
        with the engine's read filters."""
        p = subprocess.run([u.SAMTOOLS, "depth", "-a", "-J", "-Q", "20", "-l", "30", "-G", "0x704",
                            "-r", "%s:%d-%d" % (contig, start, end), self.tumor, self.normal],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
        depth = {}
        for line in p.stdout.splitlines():
            t = line.split("\t")
            depth[int(t[1])] = sum(int(x) for x in t[2:])
        return depth

    def test_callable_count_against_samtools_depth(self):
        for algo in ALGOS:
            total = 0
            want = 0
            for contig, start, end in INTERVALS:
                interval = "%s:%d-%d" % (contig, start, end)
                with self.subTest(algo=algo, interval=interval):
                    count, err, _ = self.run_algo(algo, interval=interval, dbgloc="#1")
                    _, active, _ = parse_debug(err)
                    depth = self.samtools_depth(contig, start, end)
                    self.assertEqual(len(depth), end - start + 1)
                    expect = sum(1 for p in range(start, end + 1)
                                 if depth[p] >= CALLABLE_DEPTH or p in active)
                    self.assertEqual(count, expect)
                    total += count
                    want += expect
            with self.subTest(algo=algo, interval=INTERVAL_ARG):
                count, _, _ = self.run_algo(algo)
                self.assertEqual(count, want)

    def planted(self, kinds, min_af=0.0):
        out = []
        for v in self.truth:
            if v["kind"] not in kinds or v["af"] < min_af:
                continue
            for contig, start, end in INTERVALS:
                if v["contig"] == contig and start + 150 <= v["pos"] <= end - 150:
                    out.append(v)
        return out

    def test_planted_somatic_sites_lie_in_pieces(self):
        sites = self.planted(("somatic",), 0.1)
        self.assertGreater(len(sites), 10)
        for algo in ALGOS:
            with self.subTest(algo=algo):
                _, err, _ = self.run_algo(algo, dbgloc="*#1")
                pieces, _, _ = parse_debug(err)
                self.assertTrue(pieces)
                size = 300
                for c, s, e in pieces:
                    self.assertLessEqual(e - s, size)
                    self.assertTrue(any(c == ic and s >= ib - 1 and e <= ie for ic, ib, ie in INTERVALS), (c, s, e))
                for v in sites:
                    p = v["pos"] - 1
                    self.assertTrue(any(c == v["contig"] and s <= p < e for c, s, e in pieces), v)

    def test_normal_marks_germline_sites_inactive(self):
        # every germline site of the fixture, one whole contig per run
        lengths = {c: int(l.split("\t")[1]) for c, l in
                   ((l.split("\t")[0], l) for l in open(self.ref + ".fai"))}
        for algo in ALGOS:
            marked = total = 0
            for contig in sorted(lengths):
                sites = [v for v in self.truth if v["kind"] == "germline" and v["contig"] == contig]
                _, err, _ = self.run_algo(algo, interval=contig, dbgloc="#1")
                _, active, normal = parse_debug(err)
                marked += sum(1 for v in sites if v["pos"] in normal)
                total += len(sites)
                if algo == "Trevasin2":
                    # tumour-only, without a germline resource, they are active
                    _, err, _ = self.run_algo(algo, interval=contig, dbgloc="#1", normal=False)
                    active_t, normal_t = parse_debug(err)[1:]
                    self.assertFalse(normal_t)
                    self.assertGreaterEqual(sum(1 for v in sites if v["pos"] in active_t), 0.99 * len(sites))
            with self.subTest(algo=algo):
                self.assertGreater(total, 100)
                self.assertGreaterEqual(marked, 0.99 * total, (marked, total))

    def test_thread_and_shard_invariance(self):
        iv = IDENTITY
        for algo in ALGOS:
            with self.subTest(algo=algo):
                base, err, _ = self.run_algo(algo, ("-t", "1"), interval=iv, dbgloc="*#1")
                pieces = parse_debug(err)[0]
                self.assertGreater(len(pieces), 20)
                self.assertEqual(parse_debug(self.run_algo(algo, ("-t", "8"), interval=iv, dbgloc="*#1")[1])[0],
                                 pieces)
                self.assertEqual(self.run_algo(algo, ("-t", "8"), interval=iv, dbgloc="*#1")[0], base)
                for layout in ("7000/1000", "20011/997"):
                    one, err1, _ = self.run_algo(algo, ("-t", "1", "--traverse_param", layout), interval=iv,
                                                 dbgloc="*#1")
                    self.assertEqual(one, base, layout)
                    eight, err8, _ = self.run_algo(algo, ("-t", "8", "--traverse_param", layout), interval=iv,
                                                   dbgloc="*#1")
                    self.assertEqual(eight, base, layout)
                    self.assertEqual(parse_debug(err8)[0], parse_debug(err1)[0], layout)
                # sharded runs joined by --merge count the same
                parts = []
                for i, shard in enumerate(("chr1:1-30000", "chr1:30001-120000,chr2")):
                    _, _, out = self.run_algo(algo, ("-t", "4", "--shard", shard), interval=iv,
                                              tag="%s_shard%d" % (algo, i))
                    parts.append(out)
                merged = os.path.join(self.tmp, algo + "_merged.vcf.gz")
                rc, err = u.run(DRIVER, ["--algo", algo, "--merge", merged] + parts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(read_callable(merged), base)

    def snv_sites(self, n):
        """n planted somatic SNVs of fraction 0.4 on chr1 inside the first
        interval."""
        sites = [v for v in self.planted(("somatic",), 0.4) if v["contig"] == "chr1" and len(v["ref"]) == 1 ==
                 len(v["alt"])]
        self.assertGreaterEqual(len(sites), n)
        return sites[:n]

    def vcf(self, name, records, info_af=False):
        head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n##contig=<ID=chr2,length=80000>\n"
        if info_af:
            head += '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n'
        head += '##FILTER=<ID=LowQual,Description="low">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
        body = "".join("chr1\t%d\t.\t%s\t%s\t.\t%s\t%s\n" % r for r in records)
        return u.indexed_vcf(os.path.join(self.tmp, name), head + body)

    def test_germline_and_panel_marks(self):
        s1, s2, s3, s4 = self.snv_sites(4)
        # one AF value per ALT: genotyping refuses a record whose counts differ
        other2 = [b for b in "ACGT" if b not in (s2["ref"], s2["alt"])][0]
        germline = self.vcf("germline.vcf", [(s1["pos"], s1["ref"], s1["alt"], ".", "AF=0.01"),
                                             (s2["pos"], s2["ref"], s2["alt"] + "," + other2, ".", "AF=0.02,0.5"),
                                             (s3["pos"], s3["ref"], s3["alt"], ".", ".")], info_af=True)
        other = "A" if s4["ref"] != "A" and s4["alt"] != "A" else ("C" if "C" not in (s4["ref"], s4["alt"]) else "G")
        pon = self.vcf("pon.vcf", [(s4["pos"], s4["ref"], other, ".", ".")])
        marks = {
            ("Trevasin2", ()): {s1["pos"]: "active", s2["pos"]: "germline", s3["pos"]: "active", s4["pos"]: "pon"},
            ("Pardune2", ()): {s1["pos"]: "active", s2["pos"]: "germline", s3["pos"]: "active", s4["pos"]: "pon"},
            ("Trevasin2", ("--call_germline_sites",)): {s2["pos"]: "active", s4["pos"]: "pon"},
            ("Trevasin2", ("--call_pon_sites",)): {s2["pos"]: "germline", s4["pos"]: "active"},
        }
        for (algo, extra), want in marks.items():
            with self.subTest(algo=algo, extra=extra):
                _, err, _ = self.run_algo(algo, interval="chr1:1-60000", dbgloc="#1", normal=False,
                                          algo_args=["--germline_vcf", germline, "--pon", pon] + list(extra))
                for pos, mark in want.items():
                    lines = lines_starting(err, "Locus %d " % pos)
                    self.assertEqual(len(lines), 1, lines)
                    if mark == "active":
                        self.assertEqual(lines[0], "Locus %d is active" % pos)
                    elif mark == "pon":
                        self.assertEqual(lines[0], "Locus %d is not active due to pon" % pos)
                    else:
                        self.assertEqual(lines[0], "Locus %d is not active due to germline af 0.020000 > 0.010000 " % pos)

    def test_given_alleles_without_reads(self):
        # No read passes the driver's filter: a given allele still makes its
        # position active, no position is callable, and Pardune2 ends the
        # piece before its window line.
        s1, s2 = self.snv_sites(2)
        given = self.vcf("given.vcf", [(s1["pos"], s1["ref"], s1["alt"], "PASS", "."),
                                       (s2["pos"], s2["ref"], s2["alt"], "LowQual", ".")])
        for algo, window_lines in (("Trevasin2", 1), ("Pardune2", 0)):
            for extra, pieces_want in (((), 1), (("--given_include_all", "1"), 2)):
                with self.subTest(algo=algo, extra=extra):
                    count, err, _ = self.run_algo(algo, ("-t", "2", "--read_filter", "MapQualFilter,min_map_qual=61"),
                                                  ["--given", given] + list(extra), interval="chr1:1-60000",
                                                  dbgloc="*#1")
                    self.assertEqual(count, 0)
                    pieces = parse_debug(err)[0]
                    self.assertEqual(len(pieces), pieces_want, pieces)
                    self.assertTrue(any(s <= s1["pos"] - 1 < e for _, s, e in pieces), pieces)
                    windows = [l for l in err.splitlines() if l.startswith("@chr1:")]
                    self.assertEqual(len(windows), window_lines * pieces_want, windows)

    def test_debug_dumps(self):
        (s1,) = self.snv_sites(1)
        level = 0x80 | 0x40 | 0x20 | 2 | 1
        _, err, _ = self.run_algo("Trevasin2", ("-t", "2"), interval="chr1:1-60000",
                                  dbgloc="chr1:%d-%d#%d" % (s1["pos"], s1["pos"], level))
        lines = err.splitlines()
        t0, n0 = lines.index("S Tumor pileup :"), lines.index("S Normal pileup :")
        self.assertLess(t0, n0)
        dump = re.compile(r"^\S+ \d+ [ACGTND] \d+ [RN]$")
        tumor = []
        for l in lines[t0 + 1:n0]:
            if not dump.match(l):
                break
            tumor.append(l.split())
        self.assertGreater(len(tumor), 30)
        alt = [t for t in tumor if t[2] == s1["alt"]]
        self.assertGreater(len(alt), 0.2 * len(tumor))
        self.assertTrue(all(t[4] == "N" for t in alt))
        self.assertTrue(all(t[4] == "R" for t in tumor if t[2] == s1["ref"]))
        for head in ("c org reads for active region", "c reads before trim"):
            i = lines.index(head)
            self.assertRegex(lines[i + 1], r"^R0\t[TN]\t\S+\t\d+\t\d+\t[ACGTN]+\t\S+\t[0-9MIDNSHP=X]+$")
        read_lines = [l for l in lines if re.match(r"^R\d+\t[TN]\t", l)]
        self.assertTrue(any("\tN\t" in l[:8] for l in read_lines))


if __name__ == "__main__":
    unittest.main()
