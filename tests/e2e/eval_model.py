"""An independent model of the VariantEvaluator report, written from the
description of the algo rather than from its code: it reads the VCF texts
itself, types and matches the records, stratifies the pairs and counts them
into the eight tables, and prints the whole report text. Used by the
end-to-end tests to judge every value of every table."""
import gzip

KNOWN_SYMBOLIC = {"<*:DEL>": "\x04", "<NON_REF>": "\x0e"}
MODULES = ["CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary", "MultiallelicSummary",
           "TiTvVariantEvaluator", "ValidationReport", "VariantSummary"]
STRATIFIERS = ["CompRod", "EvalRod", "JexlExpression", "Novelty"]


def intern(a):
    if len(a) > 2 and a[0] == "<" and a[-1] == ">":
        return KNOWN_SYMBOLIC.get(a, a)
    return a


def fold_case(allele):
    return allele if allele.startswith("<") or "[" in allele or "]" in allele else allele.upper()


class Rec:
    """One record of one track."""

    def __init__(self, line, track):
        f = line.rstrip("\n").split("\t")
        self.chrom, self.pos = f[0], int(f[1]) - 1
        # VCF bases are case-insensitive; symbolic alleles are names.
        self.raw_ref = fold_case(f[3])
        self.alt_col = ",".join(fold_case(a) for a in f[4].split(","))
        self.filter = f[6]
        self.format = f[8] if len(f) > 8 else ""
        self.samples = f[9:]
        self.track = track
        self.ref = intern(self.raw_ref)
        listed = [] if self.alt_col in (".", "") else self.alt_col.split(",")
        # Neither "*" nor the any-other allele is an allele of the site.
        alleles = [a for a in listed if a not in ("*", "<NON_REF>", "<*>")]
        self.alleles = [intern(a) for a in alleles]
        self.alt = self.alleles[0] if alleles else intern(listed[0]) if listed else "."
        self.alt_count = len(alleles)
        mask = 0
        for a in alleles:
            if a == "":
                continue
            n, r = len(a), len(self.raw_ref)
            sym = n > 2 and a[0] == "<" and a[-1] == ">"
            if n == r:
                if a != self.raw_ref:
                    mask |= 1 if n == 1 else 4 if n == 2 else (8 if sym else 4)
            else:
                mask |= 2 if n <= 2 else (8 if sym else 2)
        self.mask = mask

    def filtered(self):
        return self.filter not in ("", ".", "PASS")

    def genotypes(self):
        if not self.samples:
            return [-1]
        codes = []
        for s in self.samples:
            gt = s.split(":")[0]
            if len(gt) >= 3 and gt[0] == "." and gt[1] in "/|" and gt[2] == ".":
                codes.append(0)
                continue
            sep = None
            for c in "/|":
                if c in gt:
                    sep = c
                    break
            parts = gt.split(sep, 1) if sep else [gt]
            if not sep and gt.isdigit():
                # A haploid call is homozygous.
                codes.append(2 if int(gt) != 0 else 1)
            elif sep and len(parts) == 2 and parts[0].isdigit() and parts[1][:1].isdigit():
                b = ""
                for ch in parts[1]:
                    if not ch.isdigit():
                        break
                    b += ch
                a, b = int(parts[0]), int(b)
                codes.append(3 if a != b else 2 if a != 0 else 1)
            else:
                codes.append(-1)
        return codes

    def allele_list(self):
        return [self.ref] + self.alleles


def read_track(path, track):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [Rec(l, track) for l in f if not l.startswith("#")]


def match_quality(a, b):
    # A record without an allele (ALT ".", a gVCF block) calls nothing to match.
    if a.alt_count == 0 or b.alt_count == 0:
        return 0
    if a.mask == 0 or b.mask == 0:
        return 1
    if a.mask != b.mask:
        return 0
    return 2 if (a.alt == b.alt and a.ref == b.ref) else 1


def alleles_match(a, b):
    if a.alt_count == 1 and b.alt_count == 1:
        return a.ref in (b.ref, b.alt) and a.alt in (b.ref, b.alt)
    lb = b.allele_list()
    return all(x in lb for x in a.allele_list())


def transition(x, y):
    return (x, y) in (("A", "G"), ("G", "A"), ("C", "T"), ("T", "C"))


def ratio(x, y):
    return float(x) / max(float(y), 1.0)


# ----------------------------------------------------------------- modules
# Each module: new() counters, update(c, ev, comp) (c None until created;
# returns the counters), row(c, r, P) -> list of printed fields.

class CompOverlap:
    cols = [("nEvalVariants", "%d"), ("novelSites", "%d"), ("nVariantsAtComp", "%d"), ("compRate", "%.2f"),
            ("nConcordant", "%d"), ("concordantRate", "%.2f")]
    rows = 1

    def update(self, c, ev, comp):
        if ev is None:
            return c
        c = c or {"e": 0, "a": 0, "k": 0}
        c["e"] += 1
        if comp is not None and not comp.filtered():
            c["a"] += 1
            if alleles_match(ev, comp):
                c["k"] += 1
        return c

    def row(self, c, r, P):
        return ["%d" % c["e"], "%d" % (c["e"] - c["a"]), "%d" % c["a"], "%.2f" % (100.0 * ratio(c["a"], c["e"])),
                "%d" % c["k"], "%.2f" % (100.0 * ratio(c["k"], c["a"]))]


class CountVariants:
    names = ["nCalledLoci", "nRefLoci", "nVariantLoci", "nSNPs", "nMNPs", "nInsertions", "nDeletions", "nSymbolic",
             "nMixed", "nComplex", "nNoCalls", "nHets", "nHomRef", "nHomVar", "nSingletons", "nHomDerived"]
    cols = ([("nProcessedLoci", "%d"), ("nCalledLoci", "%d"), ("nRefLoci", "%d"), ("nVariantLoci", "%d"),
             ("variantRate", "%.8f"), ("variantRatePerBp", "%.8f")] +
            [(n, "%d") for n in ["nSNPs", "nMNPs", "nInsertions", "nDeletions", "nComplex", "nSymbolic", "nMixed",
                                 "nNoCalls", "nHets", "nHomRef", "nHomVar", "nSingletons", "nHomDerived"]] +
            [("heterozygosity", "%.2e"), ("heterozygosityPerBp", "%.2f"), ("hetHomRatio", "%.2f"),
             ("indelRate", "%.2e"), ("indelRatePerBp", "%.2f"), ("insertionDeletionRatio", "%.2f")])
    rows = 1

    def update(self, c, ev, comp):
        if ev is None:
            return c
        c = c or dict((n, 0) for n in self.names)
        a = 0
        for g in ev.genotypes():
            if g == 0:
                c["nNoCalls"] += 1
            elif g == 1:
                c["nHomRef"] += 1
            elif g == 2:
                c["nHomVar"] += 1
                a += 2
            elif g == 3:
                c["nHets"] += 1
                a += 1
        c["nCalledLoci"] += 1
        m = ev.mask
        if m == 0:
            c["nRefLoci"] += 1
        elif m in (1, 4):
            c["nVariantLoci"] += 1
            c["nSNPs" if m == 1 else "nMNPs"] += 1
            if a == 1:
                c["nSingletons"] += 1
        elif m == 2:
            c["nVariantLoci"] += 1
            if len(ev.ref) > 0 and len(ev.alt) > 0 and ev.ref[0] == ev.alt[0] and ev.alt_count == 1 and \
                    (len(ev.ref) == 1 or len(ev.alt) == 1):
                c["nInsertions" if len(ev.ref) == 1 else "nDeletions"] += 1
            else:
                c["nComplex"] += 1
        elif m == 8:
            c["nSymbolic"] += 1
        else:
            c["nVariantLoci"] += 1
            c["nMixed"] += 1
        return c

    def row(self, c, r, P):
        indels = c["nComplex"] + c["nInsertions"] + c["nDeletions"]
        out = ["%d" % P, "%d" % c["nCalledLoci"], "%d" % c["nRefLoci"], "%d" % c["nVariantLoci"],
               "%.8f" % ratio(c["nVariantLoci"], P), "%.8f" % ratio(P, c["nVariantLoci"])]
        out += ["%d" % c[n] for n in ["nSNPs", "nMNPs", "nInsertions", "nDeletions", "nComplex", "nSymbolic",
                                      "nMixed", "nNoCalls", "nHets", "nHomRef", "nHomVar", "nSingletons",
                                      "nHomDerived"]]
        out += ["%.2e" % ratio(c["nHets"], P), "%.2f" % ratio(P, c["nHets"]), "%.2f" % ratio(c["nHets"], c["nHomVar"]),
                "%.2e" % ratio(indels, P), "%.2f" % ratio(P, indels),
                "%.2f" % ratio(c["nInsertions"], c["nDeletions"])]
        return out


class IndelLengthHistogram:
    cols = [("Length", "%d"), ("Freq", "%.2f")]
    rows = 20

    def update(self, c, ev, comp):
        if ev is None:
            return c
        r, a = len(ev.ref), len(ev.alt)
        if not (ev.mask == 2 and r >= 1 and a >= 1 and ev.ref[0] == ev.alt[0] and ev.alt_count == 1 and
                (r == 1 or a == 1) and r != a):
            return c
        d = a - r
        if d < -10 or d > 10:
            return c
        c = c or {"total": 0}
        c[d] = c.get(d, 0) + 1
        c["total"] += 1
        return c

    def row(self, c, r, P):
        length = r - 10 if r < 10 else r - 9
        return ["%d" % length, "%.2f" % ratio(c.get(length, 0), c["total"])]


class IndelSummary:
    cols = [("n_SNPs", "%d"), ("n_singleton_SNPs", "%d"), ("n_indels", "%d"), ("n_singleton_indels", "%d"),
            ("n_indels_matching_gold_standard", "%d"), ("gold_standard_matching_rate", "%s"),
            ("n_multiallelic_indel_sites", "%s"), ("percent_of_sites_with_more_than_2_alleles", "%s"),
            ("SNP_to_indel_ratio", "%s"), ("SNP_to_indel_ratio_for_singletons", "%s"), ("n_novel_indels", "%d"),
            ("indel_novelty_rate", "%s"), ("n_insertions", "%s"), ("n_deletions", "%s"),
            ("insertion_to_deletion_ratio", "%s"), ("n_large_deletions", "%s"), ("n_large_insertions", "%s"),
            ("insertion_to_deletion_ratio_for_large_indels", "%s"), ("n_coding_indels_frameshifting", "%s"),
            ("n_coding_indels_in_frame", "%s"), ("frameshift_rate_for_coding_indels", "%s"),
            ("SNP_het_to_hom_ratio", "%s"), ("indel_het_to_hom_ratio", "%s"),
            ("ratio_of_1_and_2_to_3_bp_insertions", "%s"), ("ratio_of_1_and_2_to_3_bp_deletions", "%s")]
    rows = 1
    keys = ["snps", "ssnps", "indels", "sindels", "gold", "sites", "multi", "novel", "ins", "dels", "ldel", "lins",
            "fs", "inf", "shet", "shom", "ihet", "ihom", "i1", "i2", "i3", "d1", "d2", "d3"]

    def classify(self, c, d):
        if d > 0:
            c["ins"] += 1
            if d > 10:
                c["lins"] += 1
            elif d <= 3:
                c["i%d" % d] += 1
        elif d < 0:
            c["dels"] += 1
            if d < -10:
                c["ldel"] += 1
            elif d >= -3:
                c["d%d" % -d] += 1

    def update(self, c, ev, comp):
        if ev is None:
            return c
        c = c or dict((k, 0) for k in self.keys)
        g = ev.genotypes()
        het, hom = g.count(3), g.count(2)
        single = hom == 0 and het == 1
        if ev.mask == 1:
            c["shet"] += het
            c["shom"] += hom
            c["snps"] += ev.alt_count
            c["ssnps"] += 1 if single else 0
        elif ev.mask == 2:
            c["sites"] += 1
            c["ihet"] += het
            c["ihom"] += hom
            if ev.alt_count == 1:
                self.classify(c, len(ev.alt) - len(ev.ref))
            else:
                c["multi"] += 1
                for a in ev.allele_list()[1:]:
                    self.classify(c, len(a) - len(ev.ref))
            c["indels"] += ev.alt_count
            if single:
                c["sindels"] += ev.alt_count
            if comp is None:
                c["novel"] += ev.alt_count
        return c

    def row(self, c, r, P):
        f = lambda x: "%.2f" % x  # noqa: E731
        return ["%d" % c["snps"], "%d" % c["ssnps"], "%d" % c["indels"], "%d" % c["sindels"], "%d" % c["gold"],
                f(100.0 * ratio(c["gold"], c["indels"])), "%d" % c["multi"], f(100.0 * ratio(c["multi"], c["sites"])),
                f(ratio(c["snps"], c["indels"])), f(ratio(c["ssnps"], c["sindels"])), "%d" % c["novel"],
                f(100.0 * ratio(c["novel"], c["indels"])), "%d" % c["ins"], "%d" % c["dels"],
                f(ratio(c["ins"], c["dels"])), "%d" % c["ldel"], "%d" % c["lins"], f(ratio(c["lins"], c["ldel"])),
                "%d" % c["fs"], "%d" % c["inf"], f(100.0 * ratio(c["fs"], c["fs"] + c["inf"])),
                f(ratio(c["shet"], c["shom"])), f(ratio(c["ihet"], c["ihom"])),
                f(ratio(c["i1"] + c["i2"], c["i3"])), f(ratio(c["d1"] + c["d2"], c["d3"]))]


class MultiallelicSummary:
    cols = [("nProcessedLoci", "%d"), ("nSNPs", "%d"), ("nMultiSNPs", "%d"), ("processedMultiSnpRatio", "%.5f"),
            ("variantMultiSnpRatio", "%.3f"), ("nIndels", "%d"), ("nMultiIndels", "%d"),
            ("processedMultiIndelRatio", "%.5f"), ("variantMultiIndelRatio", "%.3f"), ("nTi", "%d"), ("nTv", "%d"),
            ("TiTvRatio", "%.2f"), ("knownSNPsPartial", "%d"), ("knownSNPsComplete", "%d"), ("SNPNoveltyRate", "%s")]
    rows = 1

    def update(self, c, ev, comp):
        if ev is None or ev.mask not in (1, 2):
            return c
        c = c or dict((k, 0) for k in ["snps", "msnps", "indels", "mindels", "ti", "tv", "part", "comp"])
        c["snps" if ev.mask == 1 else "indels"] += 1
        if ev.alt_count == 1:
            return c
        if ev.mask == 2:
            c["mindels"] += 1
            return c
        c["msnps"] += 1
        alts = ev.allele_list()[1:]
        for a in alts:
            c["ti" if a and transition(ev.ref[0], a[0]) else "tv"] += 1
        if comp is not None:
            calts = comp.allele_list()[1:]
            j = sum(1 for a in alts if a in calts)
            if j == len(alts):
                c["comp"] += 1
            elif j >= 1:
                c["part"] += 1
        return c

    def row(self, c, r, P):
        return ["%d" % P, "%d" % c["snps"], "%d" % c["msnps"], "%.5f" % ratio(c["msnps"], P),
                "%.3f" % ratio(c["msnps"], c["snps"]), "%d" % c["indels"], "%d" % c["mindels"],
                "%.5f" % ratio(c["mindels"], P), "%.3f" % ratio(c["mindels"], c["indels"]), "%d" % c["ti"],
                "%d" % c["tv"], "%.2f" % ratio(c["ti"], c["tv"]), "%d" % c["part"], "%d" % c["comp"],
                "%.2f" % (100.0 - 100.0 * ratio(c["part"] + c["comp"], c["msnps"]))]


class TiTvVariantEvaluator:
    cols = [("nTi", "%d"), ("nTv", "%d"), ("tiTvRatio", "%.2f"), ("nTiInComp", "%d"), ("nTvInComp", "%d"),
            ("TiTvRatioStandard", "%.2f"), ("nTiDerived", "%d"), ("nTvDerived", "%d"), ("tiTvDerivedRatio", "%.2f")]
    rows = 1

    def update(self, c, ev, comp):
        if ev is not None and ev.mask == 1 and ev.alt_count == 1:
            c = c or [0] * 4
            c[0 if transition(ev.ref[0], ev.alt[0]) else 1] += 1
        if comp is not None and comp.mask == 1 and comp.alt_count == 1:
            c = c or [0] * 4
            c[2 if transition(comp.ref[0], comp.alt[0]) else 3] += 1
        return c

    def row(self, c, r, P):
        return ["%d" % c[0], "%d" % c[1], "%.2f" % ratio(c[0], c[1]), "%d" % c[2], "%d" % c[3],
                "%.2f" % ratio(c[2], c[3]), "0", "0", "0.00"]


def validation_status(rec):
    if rec is None or rec.mask == 0:
        return 0
    if rec.filtered():
        return 1
    if not rec.samples:
        return 3
    s = sum(2 if g == 2 else 1 if g == 3 else 0 for g in rec.genotypes())
    return 2 if s == 0 else 3


class ValidationReport:
    cols = ([("nComp", "%d"), ("TP", "%d"), ("FP", "%d"), ("FN", "%d"), ("TN", "%d"), ("sensitivity", "%.2f"),
             ("specificity", "%.2f"), ("PPV", "%.2f"), ("FDR", "%.2f")] +
            [(n, "%d") for n in ["CompMonoEvalNoCall", "CompMonoEvalFiltered", "CompMonoEvalMono", "CompMonoEvalPoly",
                                 "CompPolyEvalNoCall", "CompPolyEvalFiltered", "CompPolyEvalMono", "CompPolyEvalPoly",
                                 "CompFiltered", "nDifferentAlleleSites"]])
    rows = 1

    def update(self, c, ev, comp):
        if comp is None:
            return c
        c = c or [[0] * 4 for _ in range(4)]
        c[validation_status(comp)][validation_status(ev)] += 1
        return c

    def row(self, m, r, P):
        tp, fp = m[3][3], m[2][3]
        fn, tn = sum(m[3][:3]), sum(m[2][:3])
        pct = lambda a, b: 100.0 if b <= 0 else 100.0 * (float(a) / float(b))  # noqa: E731
        out = ["%d" % sum(map(sum, m)), "%d" % tp, "%d" % fp, "%d" % fn, "%d" % tn, "%.2f" % pct(tp, tp + fn),
               "%.2f" % pct(tn, tn + fp), "%.2f" % pct(tp, tp + fp),
               "%.2f" % (0.0 if tp + fp <= 0 else 100.0 - pct(tp, tp + fp))]
        out += ["%d" % m[c][e] for c in (2, 3) for e in range(4)]
        return out + ["%d" % sum(m[1]), "0"]


class VariantSummary:
    cols = [("nSamples", "%d"), ("nProcessedLoci", "%d"), ("nSNPs", "%d"), ("TiTvRatio", "%.2f"),
            ("SNPNoveltyRate", "%s"), ("nSNPsPerSample", "%d"), ("TiTvRatioPerSample", "%.2f"),
            ("SNPDPPerSample", "%.1f"), ("nIndels", "%d"), ("IndelNoveltyRate", "%s"), ("nIndelsPerSample", "%d"),
            ("IndelDPPerSample", "%.1f"), ("nSVs", "%d"), ("SVNoveltyRate", "%s"), ("nSVsPerSample", "%d")]
    rows = 1

    def update(self, c, ev, comp):
        if ev is None:
            return c
        if ev.mask == 1:
            cls = 0
        elif ev.mask == 8:
            cls = 2
        elif ev.mask == 2:
            alts = [ev.alt] if ev.alt_count == 1 else ev.allele_list()[1:]
            cls = 2 if any(abs(len(a) - len(ev.ref)) > 50 for a in alts) else 1
        else:
            return c
        codes = ev.genotypes()
        c = c or []
        while len(c) < len(codes) + 1:  # rows of [variants, known, ti, tv, dp] x 3 classes
            c.append([[0] * 5 for _ in range(3)])
        t = None
        if cls == 0 and ev.alt_count == 1:
            t = 1 if transition(ev.ref[0], ev.alt[0]) else 0
        site = c[0][cls]
        site[0] += 1
        if comp is not None:
            site[1] += 1
        if t is not None:
            site[2] += t
            site[3] += 1 - t
        dp = "DP" in ev.format.split(":")
        for i, g in enumerate(codes):
            if g in (0, 1):
                continue
            rr = c[i + 1][cls]
            rr[0] += 1
            if dp:
                rr[4] += 1
            if t is not None:
                rr[2] += t
                rr[3] += 1 - t
        return c

    def row(self, c, r, P):
        n = len(c) - 1
        sv = [sum(c[i][k][0] for i in range(1, n + 1)) for k in range(3)]
        sdp = [sum(c[i][k][4] for i in range(1, n + 1)) for k in range(3)]
        R = sum(ratio(c[i][0][2], c[i][0][3]) for i in range(1, n + 1))
        nov = lambda k: "%.2f" % (100.0 - 100.0 * ratio(c[0][k][1], c[0][k][0]))  # noqa: E731
        return ["%d" % n, "%d" % P, "%d" % c[0][0][0], "%.2f" % ratio(c[0][0][2], c[0][0][3]), nov(0),
                "%d" % (sv[0] // n), "%.2f" % (R / n), "%.1f" % (float(sdp[0]) / n),
                "%d" % c[0][1][0], nov(1), "%d" % (sv[1] // n), "%.1f" % (float(sdp[1]) / n),
                "%d" % c[0][2][0], nov(2), "%d" % (sv[2] // n)]


MODULE_OBJECTS = [CompOverlap(), CountVariants(), IndelLengthHistogram(), IndelSummary(), MultiallelicSummary(),
                  TiTvVariantEvaluator(), ValidationReport(), VariantSummary()]
DESCRIPTIONS = {
    "CompOverlap": "The overlap between eval and comp sites",
    "CountVariants": "Counts different classes of variants in the sample",
    "IndelLengthHistogram": "Indel length histogram",
    "IndelSummary": "Evaluation summary for indels",
    "MultiallelicSummary": "Evaluation summary for multi-allelic variants",
    "TiTvVariantEvaluator": "Ti/Tv Variant Evaluator",
    "ValidationReport": "Assess site accuracy and sensitivity of callset against follow-up validation assay",
    "VariantSummary": "1000 Genomes Phase I summary of variants table",
}


def evaluate(evals, comps, known, processed, regions=None):
    """evals, comps: [(name, path)] (any order); known: set of comp names;
    regions: {contig: [(begin, end)]} 0-based half-open, None for all.
    The report text."""
    evals, comps = sorted(evals), sorted(comps)
    enames, cnames = [n for n, _ in evals], [n for n, _ in comps]
    known_idx = set(i for i, n in enumerate(cnames) if n in known)
    erecs = [read_track(p, i) for i, (_, p) in enumerate(evals)]
    crecs = [read_track(p, i) for i, (_, p) in enumerate(comps)]

    def enters(r):
        # A record with no allele (ALT ".", a gVCF block of the any-other
        # allele only) calls nothing: no site of any table, eval or comp.
        if r.alt_count == 0:
            return False
        if regions is None:
            return True
        return any(b <= r.pos < e for b, e in regions.get(r.chrom, []))

    sites = {}
    for recs in erecs:
        for r in recs:
            if enters(r):
                sites.setdefault((r.chrom, r.pos), ([], []))[0].append(r)
    for recs in crecs:
        for r in recs:
            if enters(r):
                sites.setdefault((r.chrom, r.pos), ([], []))[1].append(r)
    cells = {}  # (stratum tuple, module index) -> counters

    def strata_of(ev, comp, c, e):
        nov = "known" if (ev is not None and comp is not None and c in known_idx) else "novel"
        return [(cnames[c], enames[e], "none", "all"), (cnames[c], enames[e], "none", nov)]

    def count(strata, ev, comp):
        for s in strata:
            for k, mod in enumerate(MODULE_OBJECTS):
                cells[(s, k)] = mod.update(cells.get((s, k)), ev, comp)
                if cells[(s, k)] is None:
                    del cells[(s, k)]

    for key in sites:
        es, cs = sites[key]
        for e in range(len(enames)):
            for c in range(len(cnames)):
                ce = [x for x in cs if x.track == c]
                comp_eval = {id(x): None for x in ce}
                last = None
                for ev in (x for x in es if x.track == e):
                    carried, best = None, 0
                    for j in ce:
                        q = match_quality(ev, j)
                        if q == 0:
                            continue
                        if (q == 1 and carried is None) or (q == 2 and best < 2):
                            carried = j
                        comp_eval[id(j)] = ev
                        best = max(best, q)
                    last = strata_of(ev, carried, c, e)
                    count(last, ev, carried)
                for j in ce:
                    if comp_eval[id(j)] is None:
                        if last is None:
                            last = strata_of(None, j, c, e)
                        count(last, None, j)

    out = ["#:GATKReport.v1.1:%d" % len(MODULES)]
    order = [(cn, en, "none", nv) for cn in cnames for en in enames for nv in ("all", "known", "novel")]
    for k, name in enumerate(MODULES):
        mod = MODULE_OBJECTS[k]
        present = [s for s in order if (s, k) in cells]
        out.append("#:GATKTable:%d:%d:" % (len(STRATIFIERS) + 1 + len(mod.cols), len(present) * mod.rows) +
                   "%s:" * (len(STRATIFIERS) + 1) + "".join(f + ":" for _, f in mod.cols) + ";")
        out.append("#:GATKTable:%s:%s" % (name, DESCRIPTIONS[name]))
        out.append("\t".join([name] + STRATIFIERS + [c for c, _ in mod.cols]))
        for s in present:
            for r in range(mod.rows):
                out.append("\t".join([name] + list(s) + mod.row(cells[(s, k)], r, processed)))
        out.append("")
    return "\n".join(out) + "\n"
