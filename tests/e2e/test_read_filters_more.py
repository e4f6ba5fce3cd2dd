"""More read filters through the real driver: the read-name filter keeps the
reads samtools view -N keeps (lists and LMDB databases made by mdb_load), the
flow-read, repeat and palindrome transforms write records samtools reads back
with the qualities and clips worked out here from the reads, an algo's own
filters change only what that algo sees, and bad filter texts end the run
with their messages."""
import math
import os
import random
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, TESTALGOS_OR_BUILT as TESTALGOS, TESTDATA, ScratchTestCase, \
    assert_filter_refused, need, run, sam_records, sort_and_index, write_file


def name_flags(records):
    return sorted((r[0], int(r[1])) for r in records)


def tags(record):
    return {f[:2]: f[5:] for f in record[11:]}


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


def sorted_bam(tmp, name, header, records):
    sam = write_file(os.path.join(tmp, name + ".sam"), header + "".join("\t".join(map(str, r)) + "\n" for r in records))
    return sort_and_index(sam, os.path.join(tmp, name + ".bam"), quiet=True)


def phred_round(x):
    return int(math.floor(x + 0.5))


def flow_expected(seq, quals, tp, t0):
    """BI, BD and base qualities of a flow read with default options, worked
    out from the homopolymer runs; characters capped at '~'."""
    cap = lambda v: chr(min(max(v, 33), 126))
    n = len(seq)
    bi = [cap(40 + 33)] * n
    bd = [cap(40 + 33)] * n
    s = 0
    while s < n:
        e = s
        while e + 1 < n and seq[e + 1] == seq[s]:
            e += 1
        run = e - s + 1
        l = phred_round(10 * math.log10(run))
        neg = pos = False
        for i in range(s, s + (run + 1) // 2):
            if tp[i] < 0 and not neg:
                neg = True
                bi[s:e + 1] = [cap(quals[i] + l + 33)] * run
            elif tp[i] > 0 and not pos:
                pos = True
                d = quals[i]
                if t0:
                    d = max(3, phred_round(-10 * math.log10(10 ** (-quals[i] / 10) + 10 ** (-(ord(t0[e]) - 33) / 10))))
                bd[s:e + 1] = [cap(d + l + 33)] * run
        if not pos and t0:
            bd[s:e + 1] = [cap(ord(t0[e]) + l)] * run
        s = e + 1
    q = [min(ord(a), ord(b)) - 33 for a, b in zip(bi, bd)]
    return "".join(bi), "".join(bd), "".join(chr(x + 33) for x in q)


def repeat_masked(seq, unit=2, span=6):
    """Positions whose quality the repeat trim lowers to 3."""
    n, found, L = 0, [], len(seq)
    while n < L:
        for i in range(1, unit + 1):
            if L < n + span:
                break
            j = n + i
            if j >= L:
                continue
            while j < L and seq[j] == seq[j - i]:
                j += 1
            if j == L:
                continue
            b = j - n
            if n == 0 or b < span:
                if b >= span:
                    n += b - i
                    break
                continue
            if j + 1 < L:
                found.append((n, b))
            n += b - i
            break
        n += 1
    h = span // 2
    return {start + k for start, b in found for k in range(h, b - h)}


@need(DRIVER, "the driver (QV_DRIVER)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
@need(os.path.exists(TESTALGOS), "the driver with test algos")
@need(SAMTOOLS, "samtools")
class ReadFiltersMore(ScratchTestCase):
    scratch_prefix = "read_filters_more_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sample = os.path.join(TESTDATA, "sample.bam")
        cls.ref = os.path.join(TESTDATA, "ref.fa")
        rng = random.Random(11)

        # A third of the templates by name, for the name filter.
        names = sorted({r[0] for r in sam_records(cls.sample)})
        cls.picked = [n for i, n in enumerate(names) if i % 3 == 0]
        cls.clean_list = os.path.join(cls.tmp, "names.txt")
        with open(cls.clean_list, "w") as out:
            out.write("".join(n + "\n" for n in cls.picked))
        cls.decorated_list = os.path.join(cls.tmp, "decorated.txt")
        with open(cls.decorated_list, "w") as out:
            out.write("# picked templates\n\n" + "".join("  %s \t\n" % n for n in cls.picked))

        # Flow reads: random tp values (some runs without any), t0 on half,
        # qualities up to 90 so that some characters hit the cap.
        contig = "".join(rng.choice("ACGT") for _ in range(3000))
        cls.contig = contig
        header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:3000\n@RG\tID:g1\tSM:s\n@RG\tID:g2\tSM:s\n"
        cls.flow = []
        records = []
        for k in range(60):
            pos = rng.randrange(0, 2800)
            seq = contig[pos:pos + 100]
            quals = [rng.randrange(2, 91) for _ in seq]
            tp = [rng.choice([0, 0, 0, -1, 1, 2, -2]) for _ in seq]
            t0 = "".join(chr(33 + rng.randrange(2, 41)) for _ in seq) if k % 2 else ""
            fields = ["flow%02d" % k, 0, "c1", pos + 1, 60, "100M", "*", 0, 0, seq,
                      "".join(chr(q + 33) for q in quals), "RG:Z:" + ("g2" if k % 10 == 9 else "g1")]
            if k % 15 != 14:
                fields.append("tp:B:c," + ",".join(map(str, tp)))
            elif k % 30 == 14:
                fields.append("tp:B:C," + ",".join(str(abs(v)) for v in tp))  # wrong element type
            if t0:
                fields.append("t0:Z:" + t0)
            records.append(fields)
            cls.flow.append((fields[0], seq, quals, tp, t0, k))
        # Repeats: homopolymers and dinucleotide runs of varied length.
        cls.repeats = {}
        for k in range(40):
            pos = rng.randrange(0, 2800)
            unit = rng.choice(["A", "C", "TG", "GA"])
            rep = (unit * 10)[:rng.randrange(4, 12)]
            seq = contig[pos:pos + 30] + rep + contig[pos + 30:pos + 60]
            seq = seq[:60]
            name = "rep%02d" % k
            cls.repeats[name] = seq
            records.append([name, 0, "c1", pos + 1, 60, "60M", "*", 0, 0, seq, "5" * 60, "RG:Z:g1"])
        cls.flow_bam = sorted_bam(cls.tmp, "flow", header, records)

    def write_reads(self, inputs, filter_args, ref=None, name="out.bam"):
        out = os.path.join(self.tmp, name)
        args = []
        for i in inputs:
            args += ["-i", i]
        if ref:
            args += ["-r", ref]
        for s in filter_args:
            args += ["--read_filter", s]
        rc, err = run(DRIVER, args + ["-t", "3", "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        st = subprocess.run(["samtools", "quickcheck", "-u", out])
        self.assertEqual(st.returncode, 0, filter_args)
        return out

    def name_filter_answers(self):
        """samtools' answers for the picked names: every record, those listed,
        those not listed, and every record with the listed marked duplicate,
        as (name, flag) lists."""
        everything = sam_records(self.sample)
        listed = name_flags(sam_records(self.sample, ["-N", self.clean_list]))
        self.assertGreater(len(listed), 1000)
        picked = set(self.picked)
        unlisted = sorted(nf for nf in name_flags(everything) if nf[0] not in picked)
        marked = sorted((n, f | 0x400 if n in picked else f) for n, f in name_flags(everything))
        return everything, listed, unlisted, marked

    def check_name_filters(self, cases):
        for filt, want in cases:
            with self.subTest(filter=filt):
                out = self.write_reads([self.sample], [filt], self.ref)
                self.assertEqual(name_flags(sam_records(out)), want, filt)

    def test_name_filter_keeps_what_samtools_keeps(self):
        everything, listed, unlisted, marked = self.name_filter_answers()
        self.check_name_filters([
            ("ReadNameFilter,read_name_file=" + self.decorated_list, listed),
            ("ReadNameFilter,read_name_file=" + self.decorated_list + ",exclude=true", unlisted),
            ("ReadNameFilter,read_name_file=" + self.clean_list + ",include=false,mark_dup", marked),
            ("ReadNameFilter,read_name=%s|%s" % (self.picked[0], self.picked[1]),
             name_flags(r for r in everything if r[0] in self.picked[:2])),
        ])

    @need(shutil.which("mdb_load"), "mdb_load (lmdb-utils)")
    def test_name_filter_reads_lmdb_lists(self):
        _, listed, unlisted, _ = self.name_filter_answers()
        db = os.path.join(self.tmp, "names.db")
        with open(os.path.join(self.tmp, "names.mdb.txt"), "w") as out:
            out.write("VERSION=3\nformat=print\ntype=btree\nHEADER=END\n")
            out.write("".join(" %s\n \n" % n for n in self.picked))
            out.write("DATA=END\n")
        subprocess.run(["mdb_load", "-n", "-f", out.name, db], check=True)
        self.check_name_filters([
            ("ReadNameFilter,read_name_file=" + db, listed),
            ("ReadNameFilter,read_name_file=" + db + "|" + self.clean_list + ",exclude=true", unlisted),
        ])

    def test_flow_qualities(self):
        out = self.write_reads([self.flow_bam], ["UltimaReadFilter,rgid=g1"])
        got = {r[0]: r for r in sam_records(out)}
        changed = 0
        for name, seq, quals, tp, t0, k in self.flow:
            r = got[name]
            t = tags(r)
            self.assertEqual(r[9], seq, name)
            if k % 10 == 9 or k % 15 == 14:
                # Another read group, no tp tag, or tp of unsigned bytes.
                self.assertEqual(r[10], "".join(chr(q + 33) for q in quals), name)
                self.assertNotIn("BI", t, name)
                continue
            bi, bd, q = flow_expected(seq, quals, tp, t0)
            self.assertEqual(t["BI"], bi, name)
            self.assertEqual(t["BD"], bd, name)
            self.assertEqual(r[10], q, name)
            changed += 1
        self.assertGreater(changed, 40)
        self.assertTrue(any("~" in tags(r).get("BI", "") for r in got.values()))

        out = self.write_reads([self.flow_bam], ["UltimaReadFilter,keep_oq=true,flat_base_qual=20"], name="oq.bam")
        for r in sam_records(out):
            if r[0] == "flow00":
                self.assertEqual(tags(r)["OQ"], "".join(chr(q + 33) for q in self.flow[0][2]))
                self.assertEqual(r[10], "5" * 100)
        # Restoring from OQ gives the input qualities back and drops the tags.
        back = self.write_reads([out], ["UltimaReadFilter,use_oq=true"], name="back.bam")
        for r in sam_records(back):
            if r[0].startswith("flow"):
                k = int(r[0][4:])
                self.assertEqual(r[10], "".join(chr(q + 33) for q in self.flow[k][2]), r[0])
                self.assertFalse({"OQ", "BI", "BD"} & set(tags(r)), r[0])

    def test_repeat_trim(self):
        out = self.write_reads([self.flow_bam], ["TrimRepeat"])
        seen = 0
        for r in sam_records(out):
            if r[0] not in self.repeats:
                continue
            seq = self.repeats[r[0]]
            masked = repeat_masked(seq)
            want = "".join("$" if i in masked else "5" for i in range(len(seq)))
            self.assertEqual(r[10], want, r[0] + " " + seq)
            seen += 1
        self.assertEqual(seen, len(self.repeats))
        self.assertTrue(any(r[10] != "5" * 60 for r in sam_records(out) if r[0] in self.repeats))

    def test_palindrome_clip(self):
        contig = self.contig
        ref = os.path.join(self.tmp, "c1.fa")
        with open(ref, "w") as out:
            out.write(">c1\n" + "\n".join(contig[i:i + 60] for i in range(0, 3000, 60)) + "\n")
        subprocess.run(["samtools", "faidx", ref], check=True)
        header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:3000\n@RG\tID:g1\tSM:s\n"
        # Fragment [1000, 1200): the forward read starts with 10 bases reading
        # back the fragment's end, the reverse mate ends with 10 reading back
        # its start; a third pair has no palindrome.
        fwd_seq = revcomp(contig[1185:1200]) + contig[1005:1090]
        rev_seq = contig[1110:1195] + revcomp(contig[1000:1015])
        other = contig[1500:1600]
        recs = [
            ["pal", 99, "c1", 1001, 60, "10S90M", "=", 1111, 200, fwd_seq, "A" * 100, "BI:Z:" + "a" * 10 + "b" * 90],
            ["pal", 147, "c1", 1111, 60, "90M10S", "=", 1001, -200, rev_seq, "A" * 100, "RG:Z:g1"],
            ["plain", 99, "c1", 1501, 60, "10S90M", "=", 1601, 200, other, "A" * 100, "RG:Z:g1"],
            ["plain", 147, "c1", 1601, 60, "100M", "=", 1501, -200, contig[1600:1700], "A" * 100, "RG:Z:g1"],
        ]
        recs[0].append("RG:Z:g1")
        bam = sorted_bam(self.tmp, "pal", header, recs)
        out = self.write_reads([bam], ["ClipPalindromeReadTransform"], ref, name="pal_out.bam")
        got = {(r[0], int(r[1])): r for r in sam_records(out)}
        self.assertEqual(got[("pal", 99)][5], "10H90M")
        self.assertEqual(got[("pal", 99)][9], fwd_seq[10:])
        self.assertEqual(got[("pal", 99)][3], "1001")
        self.assertEqual(tags(got[("pal", 99)])["BI"], "b" * 90)
        self.assertEqual(got[("pal", 147)][5], "90M10H")
        self.assertEqual(got[("pal", 147)][9], rev_seq[:90])
        self.assertEqual(got[("plain", 99)][5], "10S90M")
        self.assertEqual(got[("plain", 147)][5], "100M")

        rc, err = run(DRIVER, ["-i", bam, "--read_filter", "ClipPalindromeReadTransform", "--algo", "ReadWriter",
                               os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("ClipPalindromeReadTransform: requires reference\n", err)
        self.assertIn("Failed to initialize some read filters\n", err)

    def dump(self, algos, inputs, threads=3):
        args = ["-t", str(threads)]
        for i in inputs:
            args += ["-i", i]
        outs = []
        for k, filters in enumerate(algos):
            out = os.path.join(self.tmp, "view%d.txt" % k)
            args += ["--algo", "ViewDump"]
            for f in filters:
                args += ["--view_filter", f]
            args.append(out)
            outs.append(out)
        rc, err = run(TESTALGOS, args)
        self.assertEqual(rc, 0, err)
        result = []
        for out in outs:
            with open(out) as f:
                result.append(sorted(f.read().splitlines()))
        return result

    def test_algo_filters_change_only_their_algo(self):
        plain, = self.dump([[]], [self.flow_bam, self.sample])
        self.assertGreater(len(plain), 10000)
        algos = [
            ["UltimaReadFilter,keep_oq=true", "TrimRepeat"],
            [],
            ["ReadNameFilter,read_name_file=%s,exclude=true,mark_dup" % self.clean_list],
            ["TrimRepeat,min_repeat_span=4"],
            [],
        ]
        got = self.dump(algos, [self.flow_bam, self.sample])
        self.assertEqual(got[1], plain)
        self.assertEqual(got[4], plain)
        for k in (0, 2, 3):
            self.assertEqual(len(got[k]), len(plain))
            self.assertNotEqual(got[k], plain)
        # The first algo sees the flow reads with BI/BD and OQ.
        flow = [l.split("\t") for l in got[0] if l.startswith("flow00\t")]
        self.assertEqual(flow[0][7], "".join(chr(q + 33) for q in self.flow[0][2]))
        # The third sees the picked templates flagged as duplicates.
        picked = set(self.picked)
        for l in got[2]:
            f = l.split("\t")
            self.assertEqual(bool(int(f[1]) & 0x400), f[0] in picked, l)

    def test_bad_filter_texts_end_the_run(self):
        cases = [
            ("UltimaReadFilter,flat_base_qual=300",
             ["Error: read filter UltimaReadFilter parameter flat_base_qual value 300 is not in [0, 255]\n"]),
            ("UltimaReadFilter,flat_del_qual=20q", ["UltimaReadFilter: Invalid flat_del_qual value 20q\n"]),
            ("UltimaReadFilter,remove_oq=true", ["UltimaReadFilter: remove_oq should be used with use_oq=true\n"]),
            ("TrimRepeat,max_repeat_unit=2x", ["TrimRepeat: option max_repeat_unit invalid value 2x\n"]),
            ("TrimRepeat,span=3", ["Error: read filter TrimRepeat parameter span is unknown, expected one of "
                                   "max_repeat_unit, min_repeat_span, rgid\n"]),
            ("ClipPalindromeReadTransform,min_match_fraction=1.5",
             ["Error: read filter ClipPalindromeReadTransform parameter min_match_fraction value 1.5 is not in [0, 1]\n"]),
            ("ClipPalindromeReadTransform,min_palindrome_size=1",
             ["Error: read filter ClipPalindromeReadTransform parameter min_palindrome_size value 1 is not in "
              "[2, 2147483647]\n"]),
            ("ReadNameFilter,read_name=", ["ReadNameFilter: Empty read_name param\n"]),
            ("ReadNameFilter,read_name=a,exclude=yes",
             ["Error: read filter ReadNameFilter parameter exclude value yes is not one of true, false\n"]),
            ("ReadNameFilter,read_name_file=" + os.path.join(self.tmp, "nothere.txt"),
             ["ReadNameFilter: Failed to open file %s, No such file or directory\n" %
              os.path.join(self.tmp, "nothere.txt")]),
        ]
        for filt, messages in cases:
            with self.subTest(filter=filt):
                rc, err = run(DRIVER, ["-i", self.sample, "--read_filter", filt, "--algo", "ReadWriter",
                                       os.path.join(self.tmp, "never.bam")])
                assert_filter_refused(self, rc, err, filt, messages)

        missing_db = os.path.join(self.tmp, "nothere.db")
        rc, err = run(DRIVER, ["-i", self.sample, "--read_filter", "ReadNameFilter,read_name_file=" + missing_db,
                               "--algo", "ReadWriter", os.path.join(self.tmp, "never.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                      "No such file or directory\n", err)
        self.assertIn("mdb failed", err)
        self.assertNotIn("terminate", err)

        # An algo's own filter with a bad option: the algo refuses to start.
        rc, err = run(TESTALGOS, ["-i", self.sample, "--algo", "ViewDump", "--view_filter", "TrimRepeat,x=1",
                                  os.path.join(self.tmp, "never.txt")])
        self.assertEqual(rc, 1, err)
        # An algo's own read filters meet the kind's table as --read_filter does.
        self.assertIn("Error: read filter TrimRepeat parameter x is unknown, expected one of max_repeat_unit, "
                      "min_repeat_span, rgid\n", err)
        self.assertNotIn("terminate", err)

    def test_help_texts(self):
        rc, err = run(DRIVER, ["--help", "read_filter"])
        self.assertEqual(rc, 0, err)
        for hidden in ("UltimaReadFilter", "TrimRepeat", "ClipPalindromeReadTransform", "ReadNameFilter"):
            self.assertNotIn(hidden, e2e_util.listed_read_filters(err))
            self.assertIn(hidden, e2e_util.listed_read_filters(err, "Other read filters:"))
        rc, err = run(DRIVER, ["--help", "read_filter", "ClipPalindromeReadTransform", "TrimRepeat",
                               "UltimaReadFilter", "ReadNameFilter"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err,
                         "ClipPalindromeReadTransform option:\n\n"
                         "  --read_filter ClipPalindromeReadTransform,min_palindrome_size=INT,min_match_fraction=FLOAT\n\n"
                         "TrimRepeat option:\n\n"
                         "  --read_filter TrimRepeat,max_repeat_unit=INT,min_repeat_span=INT,rgid=RG\n\n"
                         "UltimaReadFilter option:\n\n"
                         "  --read_filter UltimaReadFilter,flat_base_qual=INT,keep_oq=true/false\n\n"
                         "  --read_filter UltimaReadFilter,use_oq=true\n\n"
                         "  --read_filter UltimaReadFilter,rgid=RG\n"
                         "ReadNameFilter option:\n\n"
                         "  --read_filter ReadNameFilter,read_name_file=FILE|FILE...,include=true/false,"
                         "exclude=true/false,mark_dup\n\n"
                         "  --read_filter ReadNameFilter,read_name=NAME|NAME...\n\n"
                         "  Groups separated by ';' each keep (include) or drop (exclude) the named reads;\n"
                         "  mark_dup marks dropped reads as duplicates instead.\n\n")


if __name__ == "__main__":
    unittest.main()
