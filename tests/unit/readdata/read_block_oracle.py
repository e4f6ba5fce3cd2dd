"""pysam transcription of the read-filter stage test: applies the test's
filters to the input BAM and compares the result with our output, record by
record. Prints OK or the first difference; exit status 1 on a difference."""
import sys

import pysam

pysam.set_verbosity(0)


def expected(path, case):
    out = []
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        for r in f.fetch(until_eof=True):
            if "raw" in case and sum(r.query_name.encode()) % 5 == 0:
                continue
            if "drop" in case and r.reference_start % 2 == 1:
                continue
            if "replace" in case:
                r.mapping_quality = 7
            if "tag" in case:
                r.set_tag("XT", "t-" + r.query_name, "Z")
            out.append(r)
    return out


def key(r):
    tags = sorted((t, str(v)) for t, v in r.get_tags() if t != "PG")
    return (r.query_name, r.flag, r.reference_id, r.reference_start, r.mapping_quality, r.cigarstring,
            r.next_reference_id, r.next_reference_start, r.template_length, r.query_sequence,
            list(r.query_qualities or []), tags)


def main():
    inp, ours, case = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    want = [key(r) for r in expected(inp, case)]
    with pysam.AlignmentFile(ours, "rb", check_sq=False) as f:
        got = [key(r) for r in f.fetch(until_eof=True)]
    if len(want) != len(got):
        print("record count %d, expected %d" % (len(got), len(want)))
        return 1
    for i, (w, g) in enumerate(zip(want, got)):
        if w != g:
            print("record %d differs:\n ours %r\n want %r" % (i, g, w))
            return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
