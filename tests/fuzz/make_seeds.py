#!/usr/bin/python3
"""Seed corpora of the fuzz targets, made from the files in testdata/.

usage: make_seeds.py TESTDATA_DIR OUT_DIR

Writes OUT_DIR/<target>/<name> for every target (the folder is emptied
first). Seeds are small slices and variants of the test files, in the form
each target reads: raw BAM and index bytes for the targets that frame them
into BGZF themselves, whole files elsewhere. OUT_DIR/bam-files/ gets two
small BAMs (one and three contigs) with their indexes, which the BAI target
reads regions of; OUT_DIR/vcf-files/ the plain and bgzipped VCF that the
.idx and tabix seeds index. bgzip, tabix and samtools make the indexes; everything
else is done here, deterministically.
"""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_block(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    comp = c.compress(data) + c.flush()
    head = struct.pack("<BBBBIBBHBBHH", 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(comp) + 25)
    return head + comp + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data))


def bgzf(data, block=65280, eof=True):
    out = b"".join(bgzf_block(data[i:i + block]) for i in range(0, max(len(data), 1), block))
    return out + (EOF_BLOCK if eof else b"")


def bgzf_blocks(data):
    """The blocks of a BGZF file, as they are."""
    blocks, at = [], 0
    while at + 18 <= len(data):
        size = struct.unpack_from("<H", data, at + 16)[0] + 1
        blocks.append(data[at:at + size])
        at += size
    return blocks


def bam_parts(raw):
    """(header bytes, [record bytes]) of an uncompressed BAM stream."""
    at = 4
    l_text = struct.unpack_from("<i", raw, at)[0]
    at += 4 + l_text
    n_ref = struct.unpack_from("<i", raw, at)[0]
    at += 4
    for _ in range(n_ref):
        l_name = struct.unpack_from("<i", raw, at)[0]
        at += 4 + l_name + 4
    header, records = raw[:at], []
    while at + 4 <= len(raw):
        size = struct.unpack_from("<i", raw, at)[0]
        records.append(raw[at:at + 4 + size])
        at += 4 + size
    return header, records


def small_bam(header, records, path):
    """A BAM of the records in blocks of 16, indexed by samtools."""
    blocks = [header] + [b"".join(records[i:i + 16]) for i in range(0, len(records), 16)]
    with open(path, "wb") as f:
        f.write(b"".join(bgzf_block(b) for b in blocks) + EOF_BLOCK)
    subprocess.run(["samtools", "index", path], check=True)
    with open(path + ".bai", "rb") as f:
        return f.read()


def by_contig(records, per_contig):
    """The first records of each contig, and of the unplaced ones."""
    out, seen = [], {}
    for r in records:
        tid = struct.unpack_from("<i", r, 4)[0]
        seen[tid] = seen.get(tid, 0) + 1
        if seen[tid] <= per_contig:
            out.append(r)
    return out


def idx_file(text, kind, per_block=3, width=8000):
    """A ".idx" index of a plain VCF text: kind 1 (windows) or 2 (blocks)."""
    unknown = 4294967295
    head = struct.pack("<iii", 0x58444954, kind, 3) + b"in.vcf\0"
    head += struct.pack("<qq", unknown, unknown) + b"\0" + struct.pack("<i", 0)
    contigs, order, at = {}, [], 0
    for line in text.splitlines(keepends=True):
        start = at
        at += len(line)
        if line.startswith(b"#") or not line.strip():
            continue
        f = line.rstrip(b"\n").split(b"\t")
        pos = int(f[1]) - 1
        if f[0] not in contigs:
            contigs[f[0]] = []
            order.append(f[0])
        contigs[f[0]].append((pos, pos + len(f[3]), start, at))
    props = b"".join(b"DICT:" + c + b"\0" + b"0\0" for c in order)
    head += struct.pack("<i", len(order)) + props + struct.pack("<i", len(order))
    body = b""
    for c in order:
        recs = contigs[c]
        if kind == 1:
            last = recs[-1][0] // width
            blocks = []
            for w in range(last + 1):
                first = next((r for r in recs if r[0] // width >= w), None)
                blocks.append(first[2] if first else recs[-1][3])
            blocks.append(recs[-1][3])
            longest = max(r[1] - r[0] for r in recs)
            body += c + b"\0" + struct.pack("<iiiii", width, len(blocks) - 1, longest, 0, len(recs))
            body += b"".join(struct.pack("<q", b) for b in blocks)
        else:
            groups = [recs[i:i + per_block] for i in range(0, len(recs), per_block)]
            body += c + b"\0" + struct.pack("<i", len(groups))
            for g in groups:
                body += struct.pack("<iiqi", g[0][0] + 1, max(r[1] for r in g), g[0][2], g[-1][3] - g[0][2])
    return head + body


def tabix_indexes(vcf_text, tmp):
    """(raw TBI, raw CSI, bgzipped VCF, compressed TBI) made by bgzip and tabix."""
    path = os.path.join(tmp, "seed.vcf")
    with open(path, "wb") as f:
        f.write(vcf_text)
    subprocess.run(["bgzip", "-f", path], check=True)
    gz = path + ".gz"
    subprocess.run(["tabix", "-f", "-p", "vcf", gz], check=True)
    subprocess.run(["tabix", "-f", "-C", "-p", "vcf", gz], check=True)
    with open(gz + ".tbi", "rb") as f:
        tbi = f.read()
    with open(gz + ".csi", "rb") as f:
        csi = f.read()
    with open(gz, "rb") as f:
        data = f.read()
    return gzip.decompress(tbi), gzip.decompress(csi), data, tbi


def fasta_variants(fa, fai):
    """The reference with its index, plus rewrapped, CRLF and lower-case copies."""
    out = {"orig": fai + b"\0" + fa}
    contigs, name, seq = [], None, []
    for line in fa.splitlines():
        if line.startswith(b">"):
            if name is not None:
                contigs.append((name, b"".join(seq)))
            name, seq = line[1:].split()[0], []
        elif line:
            seq.append(line.strip())
    if name is not None:
        contigs.append((name, b"".join(seq)))
    contigs = [(n, s[:3000]) for n, s in contigs[:3]]

    def write(width, eol, lower):
        text, index = b"", b""
        for n, s in contigs:
            text += b">" + n + b" seed" + eol
            off = len(text)
            if lower:
                s = s.lower()
            for i in range(0, len(s), width):
                text += s[i:i + width] + eol
            index += b"%s\t%d\t%d\t%d\t%d\n" % (n, len(s), off, width, width + len(eol))
        return index + b"\0" + text

    out["w7"] = write(7, b"\n", False)
    out["w60crlf"] = write(60, b"\r\n", False)
    out["w80lower"] = write(80, b"\n", True)
    # The comment shifts the bases: the index no longer matches the file.
    out["comment"] = write(60, b"\n", False).replace(b"\0>", b"\0;comment\n\n>", 1)
    return out


EXTRA_VCF = (
    b"##fileformat=VCFv4.2\n"
    b"##contig=<ID=chr1,length=20000>\n"
    b"##contig=<ID=chr2,length=15000,assembly=b37>\n"
    b'##INFO=<ID=END,Number=1,Type=Integer,Description="End, with a comma">\n'
    b'##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
    b'##INFO=<ID=DB,Number=0,Type=Flag,Description="Known">\n'
    b'##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    b'##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Depths">\n'
    b'##FILTER=<ID=LowQual,Description="Low quality">\n'
    b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS1\n"
    b"chr1\t100\trs1\tA\tC,G\t50\tPASS\tDP=10;DB\tGT:AD\t0/1:5,5,0\t1|1:0,9,1\t./.\n"
    b"chr1\t200\t.\tN\t<NON_REF>\t.\t.\tEND=450\tGT:AD\t0/0:10\t0/0\t.\n"
    b"chr1\t460\t.\tACGT\tA\t12.5\tLowQual\t.\tGT\t0/1\t1/1\t0/0\n"
    b"chr2\t1\t.\tG\t.\t.\t.\tEND=.\tGT\t0\t1\t.\n"
    b"chr2\t15000\t.\tT\tTA\t.\tPASS\tDP=3\n"
)


def minimizer_index(keys, seqs):
    """A minimizer index file: {key: [posting]}, {cid: (length, [(x, y)])}."""
    out = struct.pack("<QQ", 0xACAC, len(keys))
    for key in sorted(keys):
        out += struct.pack("<QQ", key, len(keys[key])) + b"".join(struct.pack("<Q", y) for y in sorted(keys[key]))
    out += struct.pack("<Q", len(seqs))
    for cid in sorted(seqs):
        length, ms = seqs[cid]
        out += struct.pack("<iQQ", cid, length, len(ms)) + b"".join(struct.pack("<QQ", x, y) for x, y in ms)
    return out + struct.pack("<Q", 0xACAC)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]

    def read(name):
        with open(os.path.join(src, name), "rb") as f:
            return f.read()

    seeds = {t: {} for t in ("bgzf", "bam", "bai", "tabix", "idx", "vcf", "fasta", "umimodel", "minidx", "pon",
                                    "lrsvstage")}

    for bam in ("gt_sample.bam", "sample.bam"):
        data = read(bam)
        stem = bam.split(".")[0]
        blocks = bgzf_blocks(data)
        seeds["bgzf"][stem + "_head"] = b"".join(blocks[:2]) + EOF_BLOCK
        seeds["bgzf"][stem + "_cut"] = b"".join(blocks[:2])
        header, records = bam_parts(gzip.decompress(data))
        seeds["bam"][stem + "_header"] = header
        seeds["bam"][stem + "_1"] = header + records[0]
        seeds["bam"][stem + "_40"] = header + b"".join(records[:40])
        # Unmapped records without a position, from the end of the file.
        seeds["bam"][stem + "_tail"] = header + b"".join(records[-5:])
        seeds["bai"][stem] = read(bam + ".bai")
        name = "one" if stem == "gt_sample" else "three"
        os.makedirs(os.path.join(out, "bam-files"), exist_ok=True)
        bai = small_bam(header, by_contig(records, 120), os.path.join(out, "bam-files", name + ".bam"))
        seeds["bai"][name] = bai
    seeds["bam"]["gt_sample_gz"] = bgzf(seeds["bam"]["gt_sample_40"])
    seeds["bgzf"]["eof_only"] = EOF_BLOCK

    vcfs = {"truth": read("truth.vcf"), "gt_truth": read("gt_truth.vcf"), "extra": EXTRA_VCF}
    tmp = tempfile.mkdtemp(prefix="qv_seeds_")
    try:
        for name, text in vcfs.items():
            seeds["vcf"][name] = text
            seeds["bgzf"][name + "_vcf"] = bgzf(text, block=500)
            seeds["idx"][name + "_windows"] = idx_file(text, 1)
            seeds["idx"][name + "_tree"] = idx_file(text, 2)
            tbi, csi, gz, tbi_gz = tabix_indexes(text, tmp)
            seeds["tabix"][name + "_tbi"] = tbi
            seeds["tabix"][name + "_csi"] = csi
            if name == "truth":
                # The data the index targets read through their indexes.
                files = os.path.join(out, "vcf-files")
                os.makedirs(files, exist_ok=True)
                with open(os.path.join(files, "truth.vcf"), "wb") as f:
                    f.write(text)
                with open(os.path.join(files, "truth.vcf.gz"), "wb") as f:
                    f.write(gz)
                seeds["tabix"][name + "_tbi_gz"] = tbi_gz
                seeds["bgzf"][name + "_tbi_gz"] = tbi_gz
                seeds["bgzf"][name + "_bgzip"] = gz
    finally:
        shutil.rmtree(tmp)
    seeds["vcf"]["crlf"] = vcfs["truth"].replace(b"\n", b"\r\n")

    for fa in ("gt_ref.fa", "ref.fa"):
        for k, v in fasta_variants(read(fa), read(fa + ".fai")).items():
            seeds["fasta"][fa.split(".")[0] + "_" + k] = v

    # One file of each UMI model kind, from the model-file oracle's writer.
    tmp = tempfile.mkdtemp()
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "../unit/umi/umi_model_oracle.py"), "makemodels", tmp],
                   check=True, stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(tmp)):
        with open(os.path.join(tmp, name), "rb") as f:
            seeds["umimodel"][name] = f.read()
    shutil.rmtree(tmp)

    seeds["minidx"]["empty"] = minimizer_index({}, {})
    seeds["minidx"]["small"] = minimizer_index(
        {0x1b: [1 << 33 | 40 << 1, 2 << 32 | 7 << 1 | 1], 0x2c: [1 << 33 | 60 << 1 | 1]},
        {1: (100, [(0x1b << 8 | 23, 1 << 33 | 40 << 1), (0x2c << 8 | 23, 1 << 33 | 60 << 1 | 1)]),
         2: (30, [(0x1b << 8 | 23, 2 << 32 | 7 << 1 | 1)])})
    # Three consecutive frequent keys, so that a build makes a multi index.
    keys, seqs = {}, {}
    for cid in range(4):
        ms = [((k + 1) << 8 | 15, cid << 32 | (10 * (k + 1)) << 1) for k in range(3)]
        seqs[cid] = (50, ms)
        for x, y in ms:
            keys.setdefault(x >> 8, []).append(y)
    seeds["minidx"]["repeats"] = minimizer_index(keys, seqs)

    # Panels of normals are HDF5 files, which take the driver to make: the
    # real ones live in the regression corpus; these only reach the open.
    seeds["pon"]["empty"] = b""
    seeds["pon"]["signature_only"] = b"\x89HDF\r\n\x1a\n" + bytes(56)

    # LongReadSV stage files against the fuzz target's three contigs (chr1
    # 20000, chr2 15000, chr3 13502 bases; 100-base coverage bins): the
    # first byte picks the reader.
    sigs = (b"chr1\t100\t+\tchr2\t200\t-\t-5\tS\tread1\n"
            b"chr1\t500\t+\tchr1\t900\t-\t400\tR\tread2\n"
            b"chr3\t13000\t-\tchr3\t13400\t+\t0\tS\tread3\n")
    seeds["lrsvstage"]["signatures"] = b"\0" + sigs
    seeds["lrsvstage"]["signatures_cut"] = b"\0" + sigs[:-7]
    cov = struct.pack("<III", 150, 40, 3)
    for length in (20000, 15000, 13502):
        bins = length // 100 + 2
        cov += struct.pack("<I", bins) + b"".join(struct.pack("<Q", (i * 7) % 31) for i in range(bins))
    seeds["lrsvstage"]["coverage"] = b"\1" + cov
    seeds["lrsvstage"]["coverage_cut"] = b"\1" + cov[:-12]
    cands = (b"chr1\t500\t+\tchr1\t900\t-\t400\tR\t2\t490,510\t880,905\t12\t10,11\t9,8\t1.500000,2.000000,0.250000"
             b"\t0\tread2,495,890,400,395;read7,505,900,400,405\n"
             b"chr1\t1\t+\tchr2\t2\t-\t0\tS\t3\t1,2\t3,4\t0\t1,2\t3,4\t0,0,0\t0\t.\n")
    seeds["lrsvstage"]["candidates"] = b"\2" + cands
    seeds["lrsvstage"]["candidates_cut"] = b"\2" + cands[:-9]

    for target, files in seeds.items():
        d = os.path.join(out, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
