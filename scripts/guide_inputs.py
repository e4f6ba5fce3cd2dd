#!/usr/bin/env python3
"""The input files of the family guides' worked chains, and of the usage
examples the README and the guides show, made with the repository's fixture
makers (testdata/ and tests/e2e/*_fixture.py).

    scripts/guide-inputs.sh FAMILY DIR

writes the inputs of the worked chain of docs/FAMILY.md into DIR (made if
missing; files of the same names there are replaced) and nothing anywhere
else. The test of the usage examples (tests/e2e/test_readme_examples.py)
makes its folders with the same functions.

Every family needs python3 with numpy and pysam, samtools, bcftools, bgzip
and tabix; joint also `driver` (its gVCFs are the caller's), somatic and
models bwa and art_illumina, sv pbsim and minimap2, hybrid bwa, art_illumina,
pbsim, minimap2 and bedtools, phasing-evaluation bwa, art_illumina, pbsim
and minimap2, copy-number bedtools, sharding snakemake: what scripts/install-deps.sh (without --run) installs. The
simulated fixtures are seeded, so a
rerun writes the same reads. Under the tests (QV_TEST_TMP set) the simulated
fixtures come from the tests' shared fixture folder, built once a run."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTDATA = os.path.join(REPO, "testdata")
E2E = os.path.join(REPO, "tests", "e2e")
sys.path.insert(0, E2E)

import e2e_util  # noqa: E402  (the VCF and FASTA writers and the shared fixture cache)

SAMTOOLS = shutil.which("samtools")
BCFTOOLS = shutil.which("bcftools")

# Files named by the guide are copies in a user's folder; the tests link.
COPY = False


# The repository's own program, built here, not a system package's.
DRIVER_NAME = "driver"


def driver():
    """The driver the test under way runs, else the one on the PATH."""
    return os.environ.get("QV_DRIVER") or shutil.which(DRIVER_NAME)


def link(d, src, name=None):
    """src (and its index, if any) under name in folder d: a symbolic link,
    or a copy where COPY is set (an earlier file of that name replaced)."""
    name = name or os.path.basename(src)
    for ext in ("", ".fai", ".bai", ".tbi", ".csi"):
        dst = os.path.join(d, name + ext)
        if not os.path.exists(src + ext):
            continue
        if COPY:
            if os.path.lexists(dst):
                os.remove(dst)
            shutil.copyfile(src + ext, dst)
        elif not os.path.exists(dst):
            os.symlink(os.path.abspath(src + ext), dst)


def run_in(d, args):
    """The driver on args in folder d: (status, standard error)."""
    p = subprocess.run([driver()] + args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=600, env=e2e_util.clean_env())
    return p.returncode, p.stderr


def drive(d, args):
    rc, err = run_in(d, args)
    if rc != 0:
        raise AssertionError("driver %s: status %d\n%s" % (" ".join(args), rc, err[-3000:]))


def bgzip_vcf(src, dst):
    subprocess.run([BCFTOOLS, "sort", "-Oz", "-o", dst, src], check=True, stderr=subprocess.DEVNULL)
    subprocess.run([BCFTOOLS, "index", "-t", "-f", dst], check=True)


def sample_inputs(d):
    """The bundled reference and sample: ref.fa and in.bam."""
    link(d, os.path.join(TESTDATA, "ref.fa"))
    link(d, os.path.join(TESTDATA, "sample.bam"), "in.bam")


def known_calls(d, *names):
    """The bundled sample's known variants, left-aligned against the bundled
    reference, bgzipped and indexed, as names. A resource is matched by its
    records' places: an indel written at another place of its repeat would
    not be found."""
    for name in names:
        left_aligned_vcf(os.path.join(TESTDATA, "ref.fa"), os.path.join(TESTDATA, "truth.vcf"), os.path.join(d, name))


def left_aligned_vcf(ref, src, dst):
    """src left-aligned against ref by bcftools norm, bgzipped and indexed
    as dst."""
    tmp = dst + ".unsorted.vcf.gz"
    subprocess.run([BCFTOOLS, "norm", "-f", ref, "-Oz", "-o", tmp, src], check=True, stderr=subprocess.DEVNULL)
    bgzip_vcf(tmp, dst)
    os.remove(tmp)


def _shared():
    """Whether simulated fixtures come from the tests' shared folder."""
    return bool(os.environ.get("QV_TEST_TMP")) or not COPY


def built_fixture(d, name, maker, args=()):
    """The folder a fixture maker script (run as `maker FOLDER ARGS...`)
    filled: under the tests the shared one, else a new folder in d that the
    caller removes (drop_built) once it has taken the files it names."""
    if _shared():
        return e2e_util.shared_fixture(name, maker, args)
    folder = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    # The caller says what it made; the maker's own line would name this
    # folder, which is gone once the files are taken.
    subprocess.run([sys.executable, maker, folder] + [str(a) for a in args], check=True, cwd=folder,
                   stdout=subprocess.DEVNULL)
    return folder


def drop_built(folder):
    """Removes a folder built_fixture made in the user's folder, with the
    lock files its maker left beside it."""
    if not _shared():
        shutil.rmtree(folder, ignore_errors=True)
        for lock in glob.glob(glob.escape(folder) + "*.lock"):
            os.remove(lock)


def hifi_fixture(kind, d=None):
    """The HiFi repeat fixture of kind (see built_fixture); only read."""
    return built_fixture(d, "hifi_" + kind, os.path.join(TESTDATA, "make_hifi_repeats.py"), [kind])


def setup_convelder(d):
    """The bundled sample's gVCF (a.g.vcf.gz) and that of half its reads under
    another name (b.g.vcf.gz), both from the caller."""
    sample_inputs(d)
    drive(d, ["-r", "ref.fa", "-i", "in.bam", "--algo", "Vuzizavazi", "--emit_mode", "gvcf", "a.g.vcf.gz"])
    drive(d, ["-r", "ref.fa", "--replace_rg", "rg1=ID:rg2\tSM:B\tLB:lib1\tPL:ILLUMINA", "-i", "in.bam",
              "--algo", "Vuzizavazi", "--emit_mode", "gvcf", "b.g.vcf.gz"])


_RENAMED = {}


def renamed_sample(d, name, sample, rg):
    """The bundled sample's reads as sample (read group rg) in name."""
    # Several callers rename the same way: the SAM text is made once, as
    # bytes (samtools writes plain ASCII with "\n" ends); each BAM is still
    # written by its own samtools run.
    if (sample, rg) not in _RENAMED:
        header = subprocess.run([SAMTOOLS, "view", "-H", os.path.join(TESTDATA, "sample.bam")], check=True,
                                stdout=subprocess.PIPE).stdout
        header = header.replace(b"ID:rg1\tSM:SAMPLE", ("ID:%s\tSM:%s" % (rg, sample)).encode())
        sam = subprocess.run([SAMTOOLS, "view", os.path.join(TESTDATA, "sample.bam")], check=True,
                             stdout=subprocess.PIPE).stdout.replace(b"\tRG:Z:rg1", ("\tRG:Z:" + rg).encode())
        _RENAMED[(sample, rg)] = header + sam
    path = os.path.join(d, name)
    subprocess.run([SAMTOOLS, "view", "-b", "-o", path, "-"], input=_RENAMED[(sample, rg)], check=True)
    subprocess.run([SAMTOOLS, "index", path], check=True)


def tumor_normal(d):
    """ref.fa, tumor.bam (sample T) and normal.bam (sample N)."""
    link(d, os.path.join(TESTDATA, "ref.fa"))
    renamed_sample(d, "tumor.bam", "T", "rgt")
    renamed_sample(d, "normal.bam", "N", "rgn")


def population_vcf(d, name="pop.vcf"):
    """A germline population VCF (INFO AF) over the reference ref.fa of d."""
    seqs = e2e_util.read_fasta(os.path.join(d, "ref.fa"))
    lines = ["##fileformat=VCFv4.2", '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">']
    lines += ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in seqs.items()]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    for c, s in seqs.items():
        for pos in range(100, len(s), 250):
            ref = s[pos - 1].upper()
            if ref in "ACGT":
                lines.append("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=0.1" % (c, pos, ref, "C" if ref != "C" else "T"))
    e2e_util.indexed_vcf(os.path.join(d, name), "\n".join(lines) + "\n")


def setup_cnv(d):
    """Two normals' reads (n1.bam, n2.bam), targets.bed, and the coverage
    tables of a panel's normals (normals.tsv) and of one case (case.tsv)."""
    import cnv_fixture
    link(d, os.path.join(TESTDATA, "ref.fa"))
    renamed_sample(d, "n1.bam", "N1", "rg1")
    renamed_sample(d, "n2.bam", "N2", "rg2")
    with open(os.path.join(d, "targets.bed"), "w") as f:
        for i, (contig, start) in enumerate((("chr1", 1000), ("chr1", 5000), ("chr1", 12000), ("chr2", 2000),
                                             ("chr2", 9000), ("chr3", 4000))):
            f.write("%s\t%d\t%d\tt%d\n" % (contig, start, start + 300, i))
    targets, _, counts = cnv_fixture.normals_coverage(os.path.join(d, "normals.tsv"))
    # One sample over the panel's targets for the calling example.
    cnv_fixture.write_coverage(os.path.join(d, "case.tsv"), targets, ["CASE"], counts[:, :1])


def setup_longread_sv(d):
    """The planted HiFi reads (hifi.bam) on their reference, a truth set
    (conf.bed, truth.vcf.gz) and training tables as labelling writes them
    (train.csv, valid.csv) named by the training parameters p.json."""
    sv_inputs(d)
    # A truth set for labelling: every contig confident, one deletion.
    with open(os.path.join(d, "ref.fa.fai")) as f:
        contigs = [l.split("\t")[:2] for l in f.read().splitlines()]
    with open(os.path.join(d, "conf.bed"), "w") as f:
        f.writelines("%s\t0\t%s\n" % (c, n) for c, n in contigs)
    header = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%s>\n" % (c, n) for c, n in contigs)
    e2e_util.indexed_vcf(os.path.join(d, "truth.vcf"), header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\t"
                         "FORMAT\tS\n%s\t1001\t.\t%s\tA\t.\tPASS\t.\tGT\t0/1\n" % (contigs[0][0], "A" * 101))


def sv_inputs(d):
    """The planted HiFi reads (hifi.bam) on their reference and made-up
    training tables in the form labelling writes (train.csv, valid.csv)
    named by the training parameters p.json."""
    fx = hifi_fixture("planted", d)
    link(d, os.path.join(fx, "ref.fa"))
    link(d, os.path.join(fx, "hifi.bam"))
    drop_built(fx)
    # Training tables as labelling writes them: support tells the classes.
    for name, n in (("train.csv", 300), ("valid.csv", 60)):
        with open(os.path.join(d, name), "w") as f:
            f.write("flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,"
                    "predict\n")
            for i in range(n):
                cnt = 2 + i % 9
                f.write("%d,c:%d-%d,0,%d,%d,12,1.0,1.0,2.0,0.01,0.01,0.02,0\n" % (7 if cnt > 5 else 1, i, i + 100,
                                                                                 100 + i, cnt))
    with open(os.path.join(d, "p.json"), "w") as f:
        f.write('{"model_id": "sv1", "train_data": "train.csv", "valid_data": "valid.csv", '
                '"hyper_param": {"num_trees": "50"}}\n')


def tn_model_inputs(d, labelled_calls):
    """ref.fa, tumor/normal calls (calls.vcf.gz: with INFO LABEL when
    labelled_calls, else as a caller writes them), the true calls among
    them (truth.vcf.gz), a model stencil (stencil.json) and booster
    settings (hyper.json)."""
    import tn_model_fixture as fx
    link(d, os.path.join(TESTDATA, "ref.fa"))
    made = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    paths, _ = fx.make(made, os.path.join(d, "ref.fa"))
    link(d, paths["labels" if labelled_calls else "calls"], "calls.vcf.gz")
    link(d, paths["truth"], "truth.vcf.gz")
    if COPY:
        shutil.rmtree(made)
    fx.write_json(os.path.join(d, "stencil.json"), fx.stencil_doc())
    fx.write_json(os.path.join(d, "hyper.json"), fx.hyper_doc())


# ---- the worked chains' inputs, by guide

def germline_inputs(d):
    sample_inputs(d)
    known_calls(d, "known.vcf.gz")


def joint_inputs(d):
    setup_convelder(d)
    known_calls(d, "known.vcf.gz")


def read_preparation_inputs(d):
    sample_inputs(d)
    known_calls(d, "known.vcf.gz")


# The somatic chain's pair: the somatic fixture over 40 kb (germline
# heterozygotes, somatic SNVs and indels at allele fractions 0.05 to 0.4, one
# of them also in 3 % of the normal's reads, panel-only SNVs).
SOMATIC_LENGTH = 40000


def somatic_inputs(d):
    """ref.fa, tumor.bam (sample TUMOR), normal.bam (NORMAL) and the planted
    variants (truth.tsv) and panel of normals (pon.vcf.gz) of the somatic
    fixture, and pop.vcf.gz: population
    allele frequencies (INFO AF) at its germline sites and at others where
    the sample has none; and the 5 % rung of the contamination ladder:
    mix_ref.fa, mix_tumor.bam (TUMOR), mix_normal.bam (NORMAL) and
    mix_pop.vcf.gz."""
    import random
    import somatic_fixture
    # The fixture shares itself through its stamp and its own lock (so not
    # through built_fixture, whose lock is the same file).
    if _shared():
        fx = os.path.join(e2e_util.TMP_BASE, "shared_fixtures", "somatic_chain")
    else:
        fx = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    try:
        truth = somatic_fixture.build(fx, SOMATIC_LENGTH)
        kinds = [v["kind"] for v in truth]
        print("tumor/normal pair: %d planted variants in tumor.bam (%s)"
              % (len(truth), ", ".join("%d %s" % (kinds.count(k), k) for k in sorted(set(kinds)))), flush=True)
        for name in ("ref.fa", "tumor.bam", "normal.bam", "truth.tsv", "pon.vcf.gz"):
            link(d, os.path.join(fx, name))
        germline = subprocess.run([BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n",
                                   os.path.join(fx, "dbsnp.vcf.gz")], check=True, stdout=subprocess.PIPE,
                                  text=True).stdout
    finally:
        drop_built(fx)
    rng = random.Random(96)
    seqs = e2e_util.read_fasta(os.path.join(d, "ref.fa"))
    sites = {}
    for line in germline.splitlines():
        c, pos, ref, alt = line.split("\t")
        if len(ref) == 1 == len(alt):
            sites[(c, int(pos))] = (ref, alt)
    for c, seq in seqs.items():
        for _ in range(len(seq) // 100):
            pos = rng.randrange(200, len(seq) - 200)
            ref = seq[pos - 1].upper()
            if (c, pos) not in sites and ref in "ACGT":
                sites[(c, pos)] = (ref, rng.choice([b for b in "ACGT" if b != ref]))
    lines = ["##fileformat=VCFv4.2", '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">']
    lines += ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in seqs.items()]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    order = list(seqs)
    for (c, pos), (ref, alt) in sorted(sites.items(), key=lambda kv: (order.index(kv[0][0]), kv[0][1])):
        lines.append("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.3f" % (c, pos, ref, alt, rng.uniform(0.02, 0.18)))
    e2e_util.indexed_vcf(os.path.join(d, "pop.vcf"), "\n".join(lines) + "\n")
    # A tumor with 5 % of another person's reads mixed in, from the
    # contamination ladder of somatic_fixture.py (its own reference and
    # population).
    ladder = built_fixture(d, "contamination_ladder", os.path.join(E2E, "somatic_fixture.py"), ["ladder", 500000])
    for src, name in (("ref.fa", "mix_ref.fa"), ("tumor_5.bam", "mix_tumor.bam"), ("normal.bam", "mix_normal.bam"),
                      ("pop.vcf.gz", "mix_pop.vcf.gz")):
        link(d, os.path.join(ladder, src), name)
    rungs = somatic_fixture.read_ladder(ladder)
    print("contamination ladder: %d tumours (%s of another person's reads), no planted variant; mix_tumor.bam is "
          "the 5 %% one" % (len(rungs), ", ".join("%g %%" % (100 * c) for c, _ in rungs)), flush=True)
    drop_built(ladder)


def copy_number_inputs(d):
    """The copy-number family's capture panel: ref.fa, targets.bed (1,000
    targets, each captured at its own depth), case.bam with the planted
    gains and losses, truth.bed (every target's state in the case) and four
    normals of the same design, n1.bam to n4.bam; and a second case the
    state model does not see in training, case2.bam with truth2.bed, whose
    events lie elsewhere."""
    import cnv_fixture
    cnv_fixture.capture_panel(d, normals=4, second_case=True)


def dna_sample(d):
    """A simulated sample for the DNA model (dna_model_train_fixture.py):
    dna_ref.fa, dna.bam (planted SNPs and indels, and a contaminating
    haplotype at a small share of the depth whose calls are false) and its
    planted variants, dna_known.vcf.gz (GT 0/1 or 1/1), written as other
    tools write a truth set: every third SNP as a two-base MNP with the
    reference base after it (chr1:301 A>C as AT>CT)."""
    import dna_model_train_fixture as fx
    made = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    truth = fx.build(made)
    link(d, os.path.join(made, "ref.fa"), "dna_ref.fa")
    link(d, os.path.join(made, "in.bam"), "dna.bam")
    contigs = e2e_util.read_fasta(os.path.join(made, "ref.fa"))
    lines = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % (c, len(q)) for c, q in contigs.items()]
    lines += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1"]
    places = {(c, p) for c, p, _, _ in truth}
    snps = 0
    for (contig, pos, ref, alt), n in sorted(truth.items(), key=lambda kv: (kv[0][0], kv[0][1])):
        if len(ref) == 1 == len(alt):
            snps += 1
            after = contigs[contig][pos:pos + 1].upper()
            if snps % 3 == 1 and after in ("A", "C", "G", "T") and (contig, pos + 1) not in places:
                ref, alt = ref + after, alt + after
        lines.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s" % (contig, pos, ref, alt, "1/1" if n == 2 else "0/1"))
    with open(os.path.join(made, "known.vcf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    bgzip_vcf(os.path.join(made, "known.vcf"), os.path.join(d, "dna_known.vcf.gz"))
    if COPY:
        shutil.rmtree(made)


def models_inputs(d):
    tn_model_inputs(d, labelled_calls=False)
    dna_sample(d)


UMI_SIM = os.path.join(REPO, "scripts", "umi_sim.py")


def umi_inputs(d):
    """ref.fa and in.bam: the UMI simulator's panel of barcoded molecules
    (barcodes in RX), and molecules.tsv, the molecule of each read (name,
    molecule, true barcode, barcode read, family size, duplex)."""
    made = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    try:
        # Several molecules at one place with barcodes 4 or more bases
        # apart, PCR families of 1 to 30 reads, barcode errors (1 % a base),
        # PCR and sequencing errors; no strand suffixes.
        subprocess.run([sys.executable, UMI_SIM, "--out", made, "--seed", "11", "--panel", "400",
                        "--duplex-frac", "0"], check=True, stdout=subprocess.DEVNULL)
        for src, dst in (("ref.fa", "ref.fa"), ("ref.fa.fai", "ref.fa.fai"), ("panel.bam", "in.bam"),
                         ("panel.bam.bai", "in.bam.bai"), ("truth_molecules.tsv", "molecules.tsv")):
            os.replace(os.path.join(made, src), os.path.join(d, dst))
    finally:
        shutil.rmtree(made, ignore_errors=True)


def hybrid_inputs(d):
    fx = built_fixture(d, "hybrid_chain", os.path.join(TESTDATA, "make_hybrid_testdata.py"), ["chain"])
    for f in os.listdir(fx):
        if f.startswith("chain_ref.fa"):
            link(d, os.path.join(fx, f), "ref.fa" + f[len("chain_ref.fa"):])
    for name in ("short", "long"):
        link(d, os.path.join(fx, "chain_%s.bam" % name), name + ".bam")
    # Each short read's true origin, and the paralogous copies.
    for name in ("truth", "paralogs"):
        link(d, os.path.join(fx, "chain_%s.tsv" % name), name + ".tsv")
    drop_built(fx)


# The phasing chain's sample: 40 kb with heterozygous SNPs about 1 kb apart,
# which HiFi reads of 3 to 15 kb link.
PHASING_LENGTH = 40000


def phasing_inputs(d):
    """ref.fa, in.bam (2x150 reads of the two haplotypes, sample SAMPLE),
    hifi.bam (HiFi-like reads of the same sample) and truth.vcf.gz, the
    phased truth of the simulated diploid sample of
    tests/e2e/phaser_fixture.py (heterozygous SNPs and indels, a few
    homozygous SNPs), left-aligned."""
    import phaser_fixture
    made = tempfile.mkdtemp(prefix=".fixture_", dir=d)
    try:
        phaser_fixture.make(made, length=PHASING_LENGTH, gap=(0, 0))
        for src, dst in (("ref.fa", "ref.fa"), ("ref.fa.fai", "ref.fa.fai"), ("short.bam", "in.bam"),
                         ("short.bam.bai", "in.bam.bai"), ("hifi.bam", "hifi.bam"), ("hifi.bam.bai", "hifi.bam.bai")):
            os.replace(os.path.join(made, src), os.path.join(d, dst))
        # The reads carry every planted variant: the truth passes them all.
        with open(os.path.join(made, "truth.vcf")) as f:
            text = f.read().replace("\tLowQual\t", "\tPASS\t")
        with open(os.path.join(made, "truth_all.vcf"), "w") as f:
            f.write(text)
        left_aligned_vcf(os.path.join(d, "ref.fa"), os.path.join(made, "truth_all.vcf"), os.path.join(d, "truth.vcf.gz"))
    finally:
        shutil.rmtree(made, ignore_errors=True)


# guide -> (maker, the tools it or the guide's chain runs besides python3 and
# samtools, bcftools, bgzip and tabix: a chain must not stop halfway)
FAMILIES = {
    "germline": (germline_inputs, []),
    "sharding": (sample_inputs, ["snakemake"]),
    "joint": (joint_inputs, ["driver"]),
    "read-preparation": (read_preparation_inputs, []),
    "umi": (umi_inputs, []),
    "somatic": (somatic_inputs, ["bwa", "art_illumina"]),
    "copy-number": (copy_number_inputs, ["bedtools"]),
    "sv": (sv_inputs, ["pbsim", "minimap2"]),
    "models": (models_inputs, ["bwa", "art_illumina"]),
    "hybrid": (hybrid_inputs, ["bwa", "art_illumina", "pbsim", "minimap2", "bedtools"]),
    "metrics": (sample_inputs, []),
    "phasing-evaluation": (phasing_inputs, ["bwa", "art_illumina", "pbsim", "minimap2"]),
}


def main(argv):
    global COPY
    if len(argv) != 3 or argv[1] not in FAMILIES:
        sys.stderr.write("usage: scripts/guide-inputs.sh FAMILY DIR\n  writes the inputs of the worked chain of "
                         "docs/FAMILY.md into DIR; FAMILY is one of: %s\n" % ", ".join(FAMILIES))
        return 2
    family, d = argv[1], argv[2]
    maker, tools = FAMILIES[family]
    missing = [t for t in ["samtools", "bcftools", "bgzip", "tabix"] + tools
               if not (driver() if t == "driver" else shutil.which(t))]
    modules = []
    for module in ("numpy", "pysam"):
        try:
            __import__(module)
        except ImportError:
            modules.append(module)
    if modules:
        missing.append("the python3 module%s %s" % ("s" if len(modules) > 1 else "", " and ".join(modules)))
    if missing:
        hint = ""
        if modules:
            # Another python3 than the first on the PATH may have them.
            hint = ". %s lacks %s: set PYTHON to a python3 that has them, as in PYTHON=/usr/bin/python3 " \
                   "scripts/guide-inputs.sh %s %s" % (sys.executable, " and ".join(modules), family, argv[2])
        sys.stderr.write("guide-inputs: the %s inputs need %s, not found (scripts/install-deps.sh, without "
                         "--run, installs them)%s\n" % (family, ", ".join(missing), hint))
        return 1
    if os.path.exists(d) and not os.path.isdir(d):
        sys.stderr.write("guide-inputs: %s is not a folder\n" % d)
        return 1
    os.makedirs(d, exist_ok=True)
    COPY = True
    try:
        maker(os.path.abspath(d))
    except (AssertionError, OSError, subprocess.CalledProcessError) as e:
        sys.stderr.write("guide-inputs: making the %s inputs in %s failed: %s\n" % (family, d, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
