"""Builds a UMI fixture into FOLDER. panel: the simulator's panel with a
deep target of HOT sites (exact CIGARs, panel.bam) and the same reads aligned
by bwa mem (bwa.bam), both coordinate sorted and indexed. deep: the
simulator's deep target of N molecules per family size with PCR errors of
rate 1e-3 (deep.bam), where the base error model is trained.

usage: umi_panel_fixture.py FOLDER panel MOLECULES HOT SEED
       umi_panel_fixture.py FOLDER deep N SEED
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "umi_sim.py"))
RG = "@RG\\tID:g\\tSM:s\\tLB:l"


def make(folder, molecules, hot, seed):
    subprocess.run([sys.executable, SIM, "--out", folder, "--seed", str(seed), "--panel", str(molecules),
                    "--hot", str(hot), "--tag", "XR"], check=True)

    def sh(*args, out=None):
        with open(out, "w") if out else open(os.devnull, "w") as o:
            subprocess.run(list(args), check=True, cwd=folder, stdout=o, stderr=subprocess.DEVNULL)

    sh("bwa", "index", "ref.fa")
    # -C carries the UMI tag of the FASTQ comment into the records.
    sh("bwa", "mem", "-v", "1", "-C", "-t", "2", "-R", RG, "ref.fa", "reads_1.fq", "reads_2.fq", out=os.path.join(
        folder, "pairs.sam"))
    sh("bwa", "mem", "-v", "1", "-C", "-t", "2", "-R", RG, "ref.fa", "fragments.fq",
       out=os.path.join(folder, "fragments.sam"))
    sh("samtools", "sort", "-o", "pairs.bam", "pairs.sam")
    sh("samtools", "sort", "-o", "fragments.bam", "fragments.sam")
    sh("samtools", "merge", "-f", "-c", "-p", "bwa.bam", "pairs.bam", "fragments.bam")
    sh("samtools", "index", "bwa.bam")
    for f in ("pairs.sam", "fragments.sam", "pairs.bam", "fragments.bam", "reads_1.fq", "reads_2.fq",
              "fragments.fq"):
        os.remove(os.path.join(folder, f))


if __name__ == "__main__":
    if sys.argv[2] == "deep":
        subprocess.run([sys.executable, SIM, "--out", sys.argv[1], "--seed", sys.argv[4], "--deep-target",
                        sys.argv[3], "--mu1", "0.001"], check=True)
    else:
        make(sys.argv[1], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
