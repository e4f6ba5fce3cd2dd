#!/usr/bin/env python3
"""Expected probabilities of ROdoriro's model filters (contamination,
germline, weak_evidence, normal_artifact, slippage, strand_bias) on
hand-made records, computed with scipy's binomial, beta-binomial and
incomplete beta under a fresh clustering model (callable sites 2.5e7), and
the Phred annotations GERMQ and STRQ.

    gen_rodoriro_model_filter_cases.py > tests/unit/onco/RODoriroModelFilterCases.h
    gen_rodoriro_model_filter_cases.py --check tests/unit/onco/RODoriroModelFilterCases.h
"""
import math
import os
import sys

import numpy as np
from scipy.special import betainc, betaln, logsumexp
from scipy.stats import betabinom, binom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generated_cases import main  # noqa: E402

L = math.log10(math.e)
INF = float("inf")

# The fresh clustering model: background Beta(1, 1) with weight 1.01, high
# fraction Beta(10, 1) with weight 0.01; length priors SNV 1e-6, indel 1e-7;
# real prior 0.1.
CLUSTERS = [(1.0, 1.0, math.log(1.01)), (10.0, 1.0, math.log(0.01))]
LOG_REAL_PRIOR = math.log(0.1)


def log_likelihood(k, n):
    return logsumexp([w + betabinom.logpmf(k, n, a, b) for a, b, w in CLUSTERS])


def log_prior(length):
    if length == 0:
        return math.log(1e-6) - math.log(3)
    return math.log(1e-7)


def not_somatic(ratio, lp):
    p = math.exp(lp)
    if ratio == INF:
        return 0.0
    return (1 - p) / ((1 - p) + p * math.exp(ratio))


def log10_binom(n, k, log10p):
    if log10p == -INF:
        return 0.0 if k == 0 else -INF
    return binom.logpmf(k, n, 10 ** log10p) * L


def phred(probs):
    p = probs[0] if probs else 0.0
    q = INF if p == 0 else -10 * math.log10(p)
    if q > 93:
        return 93
    return max(1, int(math.floor(q + 0.5)))


def parse(line):
    c = line.split("\t")
    info = {}
    for item in c[7].split(";"):
        k, _, v = item.partition("=")
        info[k] = v
    samples = {}
    for name, col in zip(("T", "N"), c[9:]):
        samples[name] = dict(zip(c[8].split(":"), col.split(":")))
    return dict(pos=int(c[1]), ref=c[3], alts=c[4].split(","), info=info, samples=samples)


# A "." among a field's values is the field missing, as the program reads it.
def values(v, kind):
    return [kind(x) for x in v.split(",")] if v is not None and "." not in v.split(",") else []


def floats(rec, key):
    return values(rec["info"].get(key), float)


def fmt_ints(rec, sample, key):
    return values(rec["samples"].get(sample, {}).get(key), int)


def fmt_floats(rec, sample, key):
    return values(rec["samples"].get(sample, {}).get(key), float)


def contamination(rec, c):
    n = len(rec["alts"])
    popaf = floats(rec, "POPAF") or [INF] * n
    ad = fmt_ints(rec, "T", "AD")
    if not ad:
        return [0.0] * n
    if len(ad) < n + 1 or len(popaf) < n:
        return []
    d = sum(ad)
    out = []
    for i in range(n):
        k = ad[i + 1]
        af = 10 ** -popaf[i]
        s = log_likelihood(k, d)
        het = binom.pmf(k, d, c / 2)
        hom = binom.pmf(k, d, c)
        mix = 2 * af * (1 - af) * het + af * af * hom
        t = math.log(mix) if mix > 0 else -INF
        m = log10_binom(d, k, math.log10(c) - popaf[i]) / L
        out.append(not_somatic(s - max(m, t), log_prior(len(rec["alts"][i]) - len(rec["ref"]))))
    return out


def germline(rec, w):
    n = len(rec["alts"])
    tlod = floats(rec, "TLOD")
    if not tlod:
        return []
    j = int(np.argmax(tlod))
    popaf = floats(rec, "POPAF")
    if len(popaf) <= j:
        return []
    g = 10 ** -popaf[j]
    if g < 1e-10:
        return []
    if g > 0.9999999999:
        return [1.0] * n
    nlod = floats(rec, "NLOD")
    ell = nlod[j] / L if nlod else 0.0
    ad = fmt_ints(rec, "T", "AD")
    if len(ad) < j + 2 or sum(ad) == 0:
        return []
    d, a = sum(ad), ad[j + 1]
    af = fmt_floats(rec, "T", "AF")
    if len(af) <= j:
        return []
    het = logsumexp([binom.logpmf(a, d, w), binom.logpmf(a, d, 1 - w)])
    G = log_likelihood(a, d)
    pi = log_prior(len(rec["alts"][j]) - len(rec["ref"]))
    e = math.log(1 - math.exp(pi))
    c, dd = math.log(g), math.log(1 - g)
    H = het - math.log(2) - G + (c + dd + math.log(2)) - ell + e
    M = (0 if af[j] >= 0.9 else -INF) + 2 * c - ell + e
    K = logsumexp([H, M])
    S = 2 * dd + pi
    return [float(math.exp(K - logsumexp([K, S])))] * n


def weak_evidence(rec):
    n = len(rec["alts"])
    tlod = floats(rec, "TLOD")
    ad = fmt_ints(rec, "T", "AD")
    if not tlod or not ad or len(tlod) < n or len(ad) < n + 1:
        return []
    d = sum(ad)
    out = []
    for i in range(n):
        alt, ref = ad[i + 1], d - ad[i + 1]
        terms = [(betaln(alt + a, ref + b) - betaln(a, b)) - (betaln(alt + 1, ref + 1) - betaln(1, 1))
                 + tlod[i] / L + w for a, b, w in CLUSTERS]
        out.append(not_somatic(logsumexp(terms), log_prior(len(rec["alts"][i]) - len(rec["ref"]))))
    return out


def normal_artifact(rec, threshold=0.001):
    n = len(rec["alts"])
    tlod, nalod = floats(rec, "TLOD"), floats(rec, "NALOD")
    if not tlod or not nalod:
        return []
    j = int(np.argmax(tlod))
    adt, adn = fmt_ints(rec, "T", "AD"), fmt_ints(rec, "N", "AD")
    if len(nalod) <= j or len(adt) < j + 2 or len(adn) < j + 2:
        return []
    l, m, T, N = adt[j + 1], adn[j + 1], sum(adt), sum(adn)
    with np.errstate(invalid="ignore", divide="ignore"):
        if 0.1 * np.float64(l) / T > np.float64(m) / N:
            return [0.0] * n
    o = not_somatic(nalod[j] / L, LOG_REAL_PRIOR)
    mbq = [int(x) for x in rec["info"]["MBQ"].split(",")] if "MBQ" in rec["info"] else [30]
    e = 10 ** (-min(max(mbq[0], 0), 127) / 10)
    p = 1.0 if m == 0 else binom.sf(m - 1, N, e)
    return [1.0 if p < threshold else o] * n


def slippage(rec, min_length=8, rate=0.1):
    n = len(rec["alts"])
    rpa = values(rec["info"].get("RPA"), int)
    ru = rec["info"].get("RU", "")
    if not rpa or not ru:
        return []
    if len(rpa) == 1 or rpa[0] * len(ru) < min_length or abs(rpa[0] - rpa[1]) != 1:
        return [0.0] * n
    ad = fmt_ints(rec, "T", "AD")
    if len(ad) < 2:
        return [0.0] * n
    d = sum(ad)
    i = log_likelihood(d - ad[0], d)
    b = betainc(ad[1] + 1, ad[0] + 1, rate)
    if b == 0:
        return [0.0] * n
    return [not_somatic(i - math.log(b), log_prior(len(rec["alts"][0]) - len(rec["ref"])))] * n


def strand_posteriors(u, t, G, H, diff, prior=0.001, alt_shape=(1.0, 20.0)):
    """(forward-only, reverse-only) posteriors of one allele."""
    from scipy.stats import hypergeom
    diff = abs(diff)
    if G + H == 0 or diff > 4:
        return 0.0, 0.0
    off = (1, 1000) if diff == 0 else (1, 5000) if diff < 3 else (1, 50000)
    lp = math.log10(prior * 0.5)
    F = L * (betabinom.logpmf(G, u, *alt_shape) + betabinom.logpmf(H, t, *off)) + lp
    R = L * (betabinom.logpmf(H, t, *alt_shape) + betabinom.logpmf(G, u, *off)) + lp
    N = L * (hypergeom.logpmf(G, u + t, G + H, u) + betabinom.logpmf(G + H, u + t, 1, 1)) + math.log10(1 - prior)
    x = np.array([F, R, N])
    pr = np.exp((x - x.max()) / L)
    pr /= pr.sum()
    return float(pr[0]), float(pr[1])


def strand_bias(rec, prior=0.001, alt_shape=(1.0, 20.0)):
    if "AS_SB_TABLE" not in rec["info"]:
        return []
    groups = [[int(x) for x in g.split(",")] for g in rec["info"]["AS_SB_TABLE"].split("|")]
    alts = rec["alts"]
    scored = [i for i, a in enumerate(alts) if not a.startswith("<")]
    if len(groups) < 2 or not scored:
        return []
    u = groups[0][0] + sum(groups[i + 1][0] for i in scored)
    t = groups[0][1] + sum(groups[i + 1][1] for i in scored)
    out = [0.0] * len(alts)
    for i in scored:
        G, H = groups[i + 1]
        pf, pr = strand_posteriors(u, t, G, H, len(alts[i]) - len(rec["ref"]), prior, alt_shape)
        out[i] = pf + pr
    return out


HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##ALT=<ID=DEL,Description="Deletion">
##INFO=<ID=TLOD,Number=A,Type=Float,Description="t">
##INFO=<ID=NLOD,Number=A,Type=Float,Description="n">
##INFO=<ID=NALOD,Number=A,Type=Float,Description="na">
##INFO=<ID=POPAF,Number=A,Type=Float,Description="p">
##INFO=<ID=MBQ,Number=R,Type=Integer,Description="m">
##INFO=<ID=RPA,Number=R,Type=Integer,Description="r">
##INFO=<ID=RU,Number=1,Type=String,Description="u">
##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="s">
##FORMAT=<ID=GT,Number=1,Type=String,Description="g">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="a">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="f">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN
"""

CONTAMINATION = 0.05
# Segments of the tumor (1-based start, end, fraction); the first wins.
SEGMENTS = [("chr1", 1, 1000, 0.3), ("chr1", 500, 2000, 0.2)]


def rec(pos, ref, alt, info, t, n=None, fmt="GT:AD:AF"):
    # The normal's lists as long as the alleles give (Number=R and A).
    if n is None:
        k = len(alt.split(","))
        n = "0/0:40%s:%s" % (",0" * k, ",".join(["0"] * k))
    return "chr1\t%d\t.\t%s\t%s\t.\t.\t%s\t%s\t%s\t%s" % (pos, ref, alt, info, fmt, t, n)


def segment_fraction(pos, ref):
    start, end = pos - 1, pos - 1 + len(ref)
    for c, s, e, f in SEGMENTS:
        if s - 1 < end and e > start:
            return f
    return 0.5


def cases():
    out = []

    def add(key, params, line, normal=True):
        r = parse(line)
        if key == "contamination":
            probs, q = contamination(r, CONTAMINATION), -1
        elif key == "germline":
            w = segment_fraction(r["pos"], r["ref"]) if params else 0.5
            probs = germline(r, w)
            q = phred(probs) if "TLOD" in r["info"] and "POPAF" in r["info"] else -1
        elif key == "weak_evidence":
            probs, q = weak_evidence(r), -1
        elif key == "normal_artifact":
            probs = normal_artifact(r) if normal else []
            q = -1
        elif key == "slippage":
            kw = dict(p.split("=") for p in params.split(",")) if params else {}
            probs = slippage(r, int(kw.get("min_slippage_length", 8)), float(kw.get("slippage_rate", 0.1)))
            q = phred(probs) if "RPA" in r["info"] else -1
        else:
            probs, q = strand_bias(r), -1
        out.append((key, params, normal, line, probs, q))

    # contamination: one ALT, two ALTs, an insertion, POPAF absent, AD absent or short
    add("contamination", "", rec(100, "A", "C", "POPAF=1.3", "0/1:60,3:0.05"))
    add("contamination", "", rec(110, "A", "C,G", "POPAF=2,0.5", "0/1:50,4,10:0.06,0.15"))
    add("contamination", "", rec(120, "A", "AC", "POPAF=1", "0/1:60,3:0.05"))
    add("contamination", "", rec(130, "A", "C", "TLOD=5", "0/1:60,3:0.05"))
    add("contamination", "", rec(140, "A", "C", "POPAF=1", "0/1", fmt="GT"))
    add("contamination", "", rec(150, "A", "C,G", "POPAF=1,2", "0/1:60,3,.:0.05,0.01"))
    # germline with and without the segments
    for params in ("", "seg"):
        add("germline", params, rec(100, "A", "C", "TLOD=10;POPAF=2;NLOD=3", "0/1:40,20:0.33"))
        add("germline", params, rec(1500, "A", "C", "TLOD=10;POPAF=0.3;NLOD=1", "0/1:10,20:0.66"))
        add("germline", params, rec(5000, "A", "C", "TLOD=9;POPAF=1", "0/1:30,30:0.5"))
    add("germline", "", rec(200, "A", "C", "TLOD=20;POPAF=0.5;NLOD=2", "0/1:3,30:0.9"))
    add("germline", "", rec(210, "A", "C", "TLOD=20;POPAF=0.5;NLOD=2", "0/1:3,30:0.89"))
    add("germline", "", rec(220, "A", "C", "TLOD=20;POPAF=11", "0/1:3,30:0.9"))
    add("germline", "", rec(230, "A", "C,G", "TLOD=3,8;POPAF=1,0", "0/1:30,5,5:0.1,0.1"))
    add("germline", "", rec(240, "A", "C", "TLOD=8", "0/1:30,5:0.1"))
    add("germline", "", rec(250, "A", "C", "TLOD=8;POPAF=2", "0/1:30,5", fmt="GT:AD"))
    add("germline", "", rec(260, "A", "AT", "TLOD=8;POPAF=1.5;NLOD=2.5", "0/1:30,12:0.28"))
    # weak evidence
    add("weak_evidence", "", rec(100, "A", "C", "TLOD=6", "0/1:17,3:0.15"))
    add("weak_evidence", "", rec(110, "A", "AC,G", "TLOD=20,2", "0/1:30,8,2:0.2,0.05"))
    add("weak_evidence", "", rec(120, "A", "C", "TLOD=1.5", "0/1:40,2:0.05"))
    add("weak_evidence", "", rec(130, "A", "C", "TLOD=6", "0/1", fmt="GT"))
    add("weak_evidence", "", rec(140, "A", "C,G", "TLOD=6,7", "0/1:17,3,.:0.1,0.1"))
    # normal artifact
    add("normal_artifact", "", rec(100, "A", "C", "TLOD=10;NALOD=1.5;MBQ=30,20", "0/1:40,10:0.2", "0/0:50,2:0.04"))
    add("normal_artifact", "", rec(110, "A", "C", "TLOD=10;NALOD=1.5", "0/1:90,10:0.1", "0/0:991,9:0.009"))
    add("normal_artifact", "", rec(120, "A", "C", "TLOD=10;NALOD=1.5", "0/1:90,10:0.1", "0/0:989,11:0.011"))
    add("normal_artifact", "", rec(130, "A", "C", "TLOD=10;NALOD=-2;MBQ=5,5", "0/1:90,10:0.1", "0/0:80,5:0.06"))
    add("normal_artifact", "", rec(140, "A", "C", "TLOD=10;NALOD=-2;MBQ=200,5", "0/1:90,10:0.1", "0/0:80,5:0.06"))
    add("normal_artifact", "", rec(150, "A", "C", "TLOD=10;NALOD=0.5", "0/1:90,10:0.1", "0/0:0,0:0"))
    add("normal_artifact", "", rec(160, "A", "C,G", "TLOD=2,10;NALOD=1,0.2", "0/1:90,3,10:0.03,0.1",
                                   "0/0:80,0,3:0,0.04"))
    add("normal_artifact", "", rec(170, "A", "C", "TLOD=10;NALOD=1.5", "0/1:90,10:0.1", "0/0", fmt="GT"))
    add("normal_artifact", "", rec(180, "A", "C", "TLOD=10;NALOD=1.5", "0/1:40,10:0.2", "0/0:50,2:0.04"),
        normal=False)
    # slippage
    add("slippage", "", rec(100, "AT", "A", "RPA=10,11;RU=A", "0/1:30,5:0.14"))
    add("slippage", "", rec(110, "AT", "A", "RPA=7,8;RU=A", "0/1:30,5:0.14"))
    add("slippage", "", rec(120, "AT", "A", "RPA=10,12;RU=A", "0/1:30,5:0.14"))
    add("slippage", "", rec(130, "AT", "A", "RPA=10,.;RU=A", "0/1:30,5:0.14"))
    add("slippage", "", rec(140, "AT", "A", "RPA=10,11", "0/1:30,5:0.14"))
    add("slippage", "", rec(150, "AT", "A", "RPA=10,11;RU=A", "0/1:30,.:0.14"))
    add("slippage", "slippage_rate=0", rec(160, "AT", "A", "RPA=10,11;RU=A", "0/1:30,5:0.14"))
    add("slippage", "min_slippage_length=20", rec(170, "AT", "A", "RPA=10,11;RU=A", "0/1:30,5:0.14"))
    add("slippage", "min_slippage_length=20", rec(180, "ACT", "A", "RPA=10,9;RU=AC", "0/1:30,5:0.14"))
    add("slippage", "", rec(190, "AT", "A", "RPA=12,11;RU=T", "0/1:40,20:0.33"))
    # strand bias at the initial parameters
    add("strand_bias", "", rec(100, "A", "C", "AS_SB_TABLE=80,100|20,0", "0/1:180,20:0.1"))
    add("strand_bias", "", rec(110, "A", "C", "AS_SB_TABLE=100,80|0,20", "0/1:180,20:0.1"))
    add("strand_bias", "", rec(120, "A", "C", "AS_SB_TABLE=90,90|10,10", "0/1:180,20:0.1"))
    add("strand_bias", "", rec(130, "A", "C", "AS_SB_TABLE=90,100|10,0", "0/1:190,10:0.05"))
    add("strand_bias", "", rec(140, "A", "<DEL>,C", "AS_SB_TABLE=80,80|5,5|12,0", "0/1:160,10,12:0.05,0.07"))
    add("strand_bias", "", rec(150, "A", "<DEL>", "AS_SB_TABLE=80,80|5,5", "0/1:160,10:0.05"))
    add("strand_bias", "", rec(160, "A", "C", "TLOD=3", "0/1:180,20:0.1"))
    add("strand_bias", "", rec(170, "A", "C", "AS_SB_TABLE=80,100", "0/1:180,20:0.1"))
    add("strand_bias", "", rec(180, "A", "AGG", "AS_SB_TABLE=80,100|12,0", "0/1:180,12:0.06"))
    add("strand_bias", "", rec(190, "A", "AGGG", "AS_SB_TABLE=80,100|12,0", "0/1:180,12:0.06"))
    add("strand_bias", "", rec(200, "A", "AGGGGG", "AS_SB_TABLE=80,100|12,0", "0/1:180,12:0.06"))
    add("strand_bias", "", rec(210, "A", "C", "AS_SB_TABLE=80,100|0,0", "0/1:180,0:0"))
    return out


def strand_learning():
    """One M-step over the strand-bias cases' alleles: (prior, mean, alpha)
    with alpha maximising the candidates' beta-binomial likelihood."""
    from scipy.optimize import minimize_scalar
    recs = []
    for key, _, _, line, _, _ in cases():
        if key != "strand_bias":
            continue
        r = parse(line)
        if "AS_SB_TABLE" not in r["info"]:
            continue
        groups = [[int(x) for x in g.split(",")] for g in r["info"]["AS_SB_TABLE"].split("|")]
        scored = [i for i, a in enumerate(r["alts"]) if not a.startswith("<")]
        if len(groups) < 2 or not scored:
            continue
        u = groups[0][0] + sum(groups[i + 1][0] for i in scored)
        t = groups[0][1] + sum(groups[i + 1][1] for i in scored)
        for i in range(len(r["alts"])):
            if i not in scored:
                recs.append((0, 0, 0, 0, 0.0, 0.0))
                continue
            G, H = groups[i + 1]
            pf, pr = strand_posteriors(u, t, G, H, len(r["alts"][i]) - len(r["ref"]))
            recs.append((u, t, G, H, pf, pr))
    b = sum(1 - (x[4] + x[5]) for x in recs)
    cand = [x for x in recs if x[4] + x[5] > 0.1]
    S = sum(x[4] + x[5] for x in cand)
    S2 = sum(x[0] * x[4] + x[1] * x[5] for x in cand)
    S3 = sum(x[2] * x[4] + x[3] * x[5] for x in cand)
    prior = (1 + S) / (1 + S + b + 1000)
    mean = (1 + S3) / (1 + S2 + 20)

    def neg(a):
        bb = a * (1 / mean - 1)
        return -sum(x[4] * betabinom.logpmf(x[2], x[0], a, bb) + x[5] * betabinom.logpmf(x[3], x[1], a, bb)
                    for x in cand)
    alpha = minimize_scalar(neg, bounds=(0.01, 100), method="bounded", options={"xatol": 1e-9}).x
    return prior, mean, alpha


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\n", "\\n") + '"'


def render():
    lines = ["// Generated by scripts/gen_rodoriro_model_filter_cases.py; do not edit.", "#pragma once", "",
             "struct ModelFilterCase {", "    const char* key;", "    const char* params;  // \"seg\": the segments",
             "    bool normal;", "    const char* record;", "    int count;  // -1: no opinion",
             "    double values[3];", "    int phred;  // GERMQ or STRQ, -1: not written", "};", "",
             "const char* const kModelFilterHeader =",
             "\n".join("    " + cstr(l + "\n") for l in HEADER.rstrip("\n").split("\n")) + ";", "",
             "constexpr double kCaseContamination = %r;" % CONTAMINATION, "",
             "const char* const kCaseSegments =",
             "    \"#<METADATA>SAMPLE=T\\ncontig\\tstart\\tend\\tminor_allele_fraction\\n\"",
             "\n".join("    " + cstr("%s\t%d\t%d\t%g\n" % s) for s in SEGMENTS) + ";", "",
             "const ModelFilterCase kModelFilterCases[] = {"]
    for key, params, normal, line, probs, q in cases():
        vals = ", ".join(repr(float(p)) for p in probs) or "0"
        lines.append("    {%s, %s, %s, %s, %d, {%s}, %d}," % (cstr(key), cstr(params), "true" if normal else "false",
                                                              cstr(line), len(probs) if probs else -1, vals, q))
    lines.append("};")
    prior, mean, alpha = strand_learning()
    lines += ["", "// One M-step of strand_bias over the alleles of its cases.",
              "constexpr double kStrandLearnedPrior = %r;" % prior, "constexpr double kStrandLearnedMean = %r;" % mean,
              "constexpr double kStrandLearnedAlpha = %.3f;" % alpha]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main(lambda: render().splitlines())
