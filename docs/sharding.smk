# A whole run cut into --shard parts and joined with --merge, as a Snakemake
# workflow. Each part is a job of its own, so a cluster profile can send the
# parts to different machines; the join is one more job.
#
#   snakemake -s ../docs/sharding.smk --cores 4 \
#       --config ref=ref.fa bam=in.bam shards="chr1 chr2,chr3" out=calls.vcf.gz
#
# run in the folder of the inputs (docs/sharding.md makes one): the paths
# are relative to it, and Snakemake keeps its state in .snakemake/ there.
#
# shards: the parts, separated by spaces; each part is what one run's
# --shard takes (contigs or contig:start-end pieces, 1-based and inclusive,
# joined by commas).
# Parts must cover what a single run would, without overlapping; the join
# puts their records in genome order.

SHARDS = str(config["shards"]).split()
OUT = config["out"]
THREADS = int(config.get("threads", 2))
PARTS = ["%s.parts/part%d.vcf.gz" % (OUT, i) for i in range(len(SHARDS))]

rule all:
    input: OUT

# The index is an output too, after the data: Snakemake touches every output
# of a finished job in order, and a data file touched after its index reads
# as newer than the index (the join then warns that the index is stale).
rule part:
    output: "%s.parts/part{i}.vcf.gz" % OUT, "%s.parts/part{i}.vcf.gz.tbi" % OUT
    threads: THREADS
    params: shard=lambda w: SHARDS[int(w.i)]
    shell: "driver -t {threads} -r {config[ref]} -i {config[bam]} --shard {params.shard} "
           "--algo Vuzizavazi {output[0]}"

rule join:
    input: PARTS
    output: OUT
    shell: "driver --algo Vuzizavazi --merge {output} {input}"
