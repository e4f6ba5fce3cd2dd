/*
 * Computes the per-site values of the somatic callers and writes them through the Annotator into
 * the VariantContext. Values based on reads follow one path: isCountedRead picks the clips, the
 * likelihood row gives the allele, and the sums are written per sample or for the site. The
 * position statistics use the tumor's reads alone, and the tandem repeat uses just the alleles and
 * the reference. Some results also go back into the context for the engine's filters, and the
 * family rules switch between the two callers' ways of counting.
 */
#include "algo/onco/novo/NovoAnnotators.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RankSum.h"
#include "algo/onco/stats/PirStats.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/math/FisherTest.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// Everything an annotator needs of a site with reads; false leaves the site
// without values.
bool hasReadData(const NovoAnnotationContext& ctx) {
    return ctx.readClips && ctx.alleleLikelihoods && ctx.clipStatus && ctx.sampleNames &&
           ctx.sampleReadGroupIndex && ctx.clipStatus->size() >= ctx.readClips->size();
}

int sampleIndexOf(const NovoAnnotationContext& ctx, size_t column) {
    return column < ctx.sampleReadGroupIndex->size() ? (*ctx.sampleReadGroupIndex)[column] : -1;
}

// Whether the per-site traces of the engine's location debugging are on.
bool tracing(const NovoAnnotationContext& ctx) {
    if (!ctx.contig || somaticDebugLocations.loci.empty()) return false;
    const Locus p = Locus(ctx.position);
    return (somaticDebugLocations.levelFor(ctx.contig, p, p + 1) & 0x100) != 0;
}

// The allele a counted read supports (0 reference, j alt j), -1 for none.
int supportedAllele(const NovoAnnotationContext& ctx, size_t r) {
    return callReadAllele(ctx.row(r), ctx.altCount()).allele();
}

int calledColumn(const NovoAnnotationContext& ctx) { return ctx.altIndex + 1; }

}  // namespace

bool headerDeclaresFormat(const VCFHeader& header, const char* key) {
    const char *number, *type, *description;
    return header.getFormatDef(key, number, type, description);
}

// ------------------------------------------------------------------ depth

void appendReadNameHash(std::string& out, const char* name) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t h = 0;
    // The hash runs modulo 2^64, and its low 30 bits give five characters, lowest six bits first:
    // the name A has h = 65 and gives BBAAA, a null or empty name AAAAA. Mates that share a name
    // share the hash, and different names can collide.
    for (const char* c = name ? name : ""; *c; ++c) h = h * 131 + uint64_t(static_cast<unsigned char>(*c));
    for (int i = 0; i < 5; ++i) out += kAlphabet[(h >> (6 * i)) & 63];
}

// Counts per sample the reads of the reference and of the called alt by one of two rules. The
// simple rule compares just those two columns; the other takes the best of the whole row, so reads
// of further alts add to total but to neither count: 10 reference, 5 called and 5 other reads give
// AD 10,5, DP 20 and AF 0.25. A triallelic_site filter has an effect only if it is set before the
// call.
void annotateDepth(const Annotator& a, bool afDeclared, bool dpDeclared, VariantContext& vc,
                   NovoAnnotationContext& ctx, const NovoFamilyRules& rules) {
    if (!hasReadData(ctx)) return;
    const bool hash = rules.vazedu && a.hasFormatKey("ReadHash");
    // Trevasin's copy always takes the simple rule.
    const bool simple = !rules.vazedu || (!vc.filters.count("triallelic_site") && rules.normalAllele1 == 0 &&
                                          rules.normalAllele2 == 0);
    const size_t called = size_t(calledColumn(ctx));
    const bool trace = tracing(ctx);
    std::string hashes;
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const std::string& name = (*ctx.sampleNames)[s];
        const int sample = sampleIndexOf(ctx, s);
        int ref = 0, alt = 0, total = 0, hashCount = 0;
        hashes.clear();
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            if (!isCountedRead(ctx, r, sample, false)) continue;
            // hashCount rises before the allele test, so it includes reads that support no allele,
            // while the hashes come from alt reads alone. A clip marked as merged with its mate is
            // left out of both.
            const bool hashable = hash && !((*ctx.clipStatus)[r] & novo::CLIP_ALLELE_MATE_MERGED);
            hashCount += hashable;
            const double* row = ctx.row(r);
            bool isAlt = false;
            if (simple) {
                // A lead of 0.2 or less either way, such as -5.0 against -4.9, keeps the read out
                // of total as well.
                if (row[0] - row[called] > 0.2) {
                    ++ref;
                } else if (row[called] - row[0] > 0.2) {
                    ++alt;
                    isAlt = true;
                } else {
                    continue;
                }
                ++total;
            } else {
                const int allele = supportedAllele(ctx, r);
                if (allele < 0) continue;
                ++total;
                if (allele == 0) ++ref;
                else if (size_t(allele) == called) ++alt, isAlt = true;
            }
            if (!isAlt) continue;
            const char* readName = (*ctx.readClips)[r].read->qname;
            if (hashable) {
                hashes += '|';
                appendReadNameHash(hashes, readName);
            }
            if (trace) {
                if (rules.vazedu)
                    fprintf(stderr, "AD alt for %s : R%d %s %s\n", name.c_str(), int(r), readName ? readName : "",
                            hashable ? hashes.c_str() + hashes.size() - 5 : "");
                else
                    fprintf(stderr, "AD alt for %s : R%d %s \n", name.c_str(), int(r), readName ? readName : "");
            }
        }
        if (rules.vazedu) {
            if (afDeclared) vc.addFormatf(name, "AF", "%g", total ? double(alt) / double(total) : 0.0);
            if (dpDeclared) vc.addFormatf(name, "DP", "%d", total);
        }
        a.setFormat(vc, name.c_str(), "AD", "%d,%d", ref, alt);
        if (hash) vc.addFormatf(name, "ReadHash", "%d%s", hashCount, hashes.c_str());
        if (sample == ctx.normalSampleIndex) ctx.normalAltDepth = alt;
    }
}

// ------------------------------------------------------------------ base-quality sums

void annotateQualSums(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx) {
    if (!hasReadData(ctx)) return;
    const Locus p = Locus(vc.pos);
    const int called = calledColumn(ctx);
    const bool trace = tracing(ctx);
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const std::string& name = (*ctx.sampleNames)[s];
        const int sample = sampleIndexOf(ctx, s);
        int refSum = 0, altSum = 0;
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            // The mapping-quality rule applies here but not in annotateDepth, so a tumor read of
            // quality 0 or 255 can be in AD and missing from QSS.
            if (!isCountedRead(ctx, r, sample, true)) continue;
            const int allele = supportedAllele(ctx, r);
            if (allele != 0 && allele != called) continue;
            const Read& read = *(*ctx.readClips)[r].read;
            // The range handed to getAlignment runs from the site to the read's end and would be
            // empty or reversed for a read that ends at or before the site.
            if (read.end <= p) continue;
            int soff = 0, eoff = 0;
            if (!read.getAlignment(p, read.end, soff, eoff)) continue;
            // A read that starts at the site (or after it) gives its first
            // base, soft-clipped or not.
            if (read.pos >= p) soff = 0;
            const uint8_t* quals = read.getQuals();
            if (!quals || soff < 0 || soff >= read.len) continue;
            const int q = quals[soff];
            if (allele == 0) {
                refSum += q;
            } else {
                altSum += q;
                if (trace) fprintf(stderr, "QSS alt : %s %d\n", read.qname ? read.qname : "", q);
            }
        }
        a.setFormat(vc, name.c_str(), "QSS", "%d,%d", refSum, altSum);
        if (sample == ctx.normalSampleIndex) ctx.normalAltQualSum = altSum;
    }
}

// ------------------------------------------------------------------ read position

void annotatePositionInRead(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx) {
    // Reset before the early return, so a site without read data shows -1 and not the values of an
    // earlier call.
    ctx.medianLeftOffset = ctx.medianRightOffset = ctx.madLeftOffset = ctx.madRightOffset = -1;
    if (!hasReadData(ctx)) return;
    const Locus begin = Locus(vc.pos);
    const Locus end = begin + Locus(std::max(vc.ref.length, 1));
    const bool trace = tracing(ctx);
    PirStats left, right;
    size_t nLeft = 0, nRight = 0;
    for (size_t r = 0; r < ctx.readClips->size(); ++r) {
        if (!isCountedRead(ctx, r, ctx.tumorSampleIndex, true)) continue;
        // Reference and uninformative reads go; reads of any alt column stay, not just those of
        // the called one.
        if (supportedAllele(ctx, r) <= 0) continue;
        const Read& read = *(*ctx.readClips)[r].read;
        int soff = 0, eoff = 0;
        if (!read.getAlignment(begin, end, soff, eoff)) continue;
        const char* readName = read.qname ? read.qname : "";
        if (soff >= 0) {
            left.add(uint64_t(soff));
            ++nLeft;
            if (trace) fprintf(stderr, "LEFT_PIR add read %s value %d\n", readName, soff);
        }
        // In a read of length 100, soff 10 gives 10 from the left and 89 from the right. A
        // negative distance is skipped, since the cast to unsigned would make it huge.
        const int fromEnd = read.len - 1 - soff;
        if (fromEnd >= 0) {
            right.add(uint64_t(fromEnd));
            ++nRight;
            if (trace) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", readName, fromEnd);
        }
    }
    if (nLeft) {
        left.getMedianAndMad(ctx.medianLeftOffset, ctx.madLeftOffset);
        a.setInfo(vc, "MEDIAN_LEFT_OFFSET", "%.2f", ctx.medianLeftOffset);
        a.setInfo(vc, "MAD_LEFT_OFFSET", "%.2f", ctx.madLeftOffset);
    }
    if (nRight) {
        right.getMedianAndMad(ctx.medianRightOffset, ctx.madRightOffset);
        a.setInfo(vc, "MEDIAN_RIGHT_OFFSET", "%.2f", ctx.medianRightOffset);
        a.setInfo(vc, "MAD_RIGHT_OFFSET", "%.2f", ctx.madRightOffset);
    }
}

// ------------------------------------------------------------------ tandem repeats

void annotateTandemRepeat(const Annotator& a, VariantContext& vc, NovoAnnotationContext& ctx) {
    // The record's own alleles with the padding of a mixed site removed (a
    // common suffix beyond the anchor), so that a substitution padded to a
    // longer deletion's span stays a substitution.
    if (vc.alts.empty() || vc.ref.length <= 0) return;
    const char* R = vc.ref.bases;
    const char* A = vc.alts[0].bases;
    int Lr = vc.ref.length, La = vc.alts[0].length;
    // Equal lengths mean a substitution. The trim below shortens both alleles together, so their
    // difference stays and the longer one keeps at least one base after the anchor.
    if (La <= 0 || La == Lr) return;
    while (Lr > 1 && La > 1 && R[Lr - 1] == A[La - 1]) --Lr, --La;
    const char* X = La >= Lr ? A : R;
    const char* U = X + 1;
    const int l = (La >= Lr ? La : Lr) - 1;
    // o becomes the shortest period that divides l: CACA gives 2, while CAC has no shorter unit
    // and stays at 3.
    int o = l;
    for (int q = 1; q <= l / 2; ++q) {
        if (l % q) continue;
        bool periodic = true;
        for (int k = 0; k + q < l && periodic; ++k) periodic = U[k] == U[k + q];
        if (periodic) {
            o = q;
            break;
        }
    }
    // In an insertion the REF can keep bases after the anchor, and they must follow the same unit.
    // In a deletion U is the REF itself, so the test holds anyway.
    const int nr = Lr - 1;
    for (int k = 0; k < nr; ++k)
        if (R[1 + k] != U[k % o]) return;
    // The reference after the anchor up to the window end.
    const long long first = (long long)ctx.position + 1;
    if (!ctx.refBases || first < (long long)ctx.refStart) return;
    const long long rem = std::min<long long>((long long)ctx.refEnd, (long long)ctx.refStart + (long long)ctx.refBases->size()) - first;
    if (rem <= 0) return;
    const char* C = ctx.refBases->data() + (first - ctx.refStart);
    // Counts the reference bases that continue the unit from the given phase, so an allele that
    // ends inside a unit goes on where it stopped.
    auto run = [&](int phase) {
        long long m = 0;
        while (m < rem && C[m] == U[(phase + m) % o]) ++m;
        return m;
    };
    // C starts right after the anchor and so holds the REF's own bases again; subtracting nr / o
    // takes them out once. For ACA to A where the window reads CACACA, nr = 2 and a run of 6 give
    // (2 + 6) / 2 - 1 = 3 units, and the alt gets 6 / 2 - 1 = 2.
    const long long refCount = (nr + run(nr)) / o - nr / o;
    if (refCount == 0) return;
    const int na = La - 1;
    // The reference is read on only if the alt's own bases follow the unit to their end. For A to
    // ACA before CACA this gives 2 + 4 bases, so 3 units against 2 in the reference.
    long long altTotal = 0;
    while (altTotal < na && A[1 + altTotal] == U[altTotal % o]) ++altTotal;
    if (altTotal == na) altTotal = na + run(na);
    const long long altCount = altTotal / o - nr / o;
    // A negative count (an alt that breaks the unit early) is no repeat.
    if (altCount <= 0) return;
    const std::string unit(U, size_t(o));
    a.setInfo(vc, "RU", "%s", unit.c_str());
    if (a.hasInfoKey("STR")) vc.setInfoFlag("STR", true);
    a.setInfo(vc, "RPA", "%d", int(refCount));
    a.setInfo(vc, "RPA", "%d", int(altCount));
    // Reached for a repeat alone; the returns above leave these fields as the caller set them.
    ctx.repeatUnitLength = o;
    ctx.repeatUnit = unit;
    ctx.refRepeatCount = int(refCount);
    ctx.altRepeatCount = int(altCount);
}

// ------------------------------------------------------------------ strand bias

void annotateStrandBias(const Annotator& a, int fisherTargetSize, VariantContext& vc,
                        const NovoAnnotationContext& ctx, const NovoFamilyRules& rules) {
    if (!hasReadData(ctx) || !ctx.alts) return;
    const size_t nAll = ctx.altCount() + 1;
    const int called = calledColumn(ctx);
    // An alt of length 0 keeps its column in the likelihood rows, so it is masked here rather than
    // removed and the column numbers still fit.
    std::vector<char> valid(nAll, 1);
    for (size_t j = 1; j < nAll; ++j) valid[j] = (*ctx.alts)[j - 1].length != 0;
    Table2x2 allTable, fsTable;
    std::vector<long long> siteAS(2 * nAll, 0);
    std::vector<int> sac(2 * nAll), asTable(2 * nAll);
    long long readCount = 0;
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const std::string& name = (*ctx.sampleNames)[s];
        const int sample = sampleIndexOf(ctx, s);
        std::fill(sac.begin(), sac.end(), 0);
        std::fill(asTable.begin(), asTable.end(), 0);
        int sb[4] = {0, 0, 0, 0};
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const Read* read = (*ctx.readClips)[r].read;
            if ((read->rg ? read->rg->sampleIndex : -1) != sample) continue;
            // Counted before the read rules, so the site values are left out just when no listed
            // sample has reads, not when its reads fail to count.
            ++readCount;
            if (!isCountedRead(ctx, r, sample, false)) continue;
            const double* row = ctx.row(r);
            const int d = (read->flag & 0x10) ? 1 : 0;
            // SAC: among the reference and the alts that are still listed.
            const int sacBest = informativeAllele(row, nAll, valid.data());
            if (sacBest >= 0) {
                // Alleles of the normal's genotype count as reference here, even the called one;
                // the SB step below keeps the called alt on the alt side.
                const bool normal = sacBest == rules.normalAllele1 || sacBest == rules.normalAllele2;
                sac[size_t((normal ? 0 : 2 * sacBest) + d)] += 1;
            }
            // SB: among every column; a withdrawn alt drops the read.
            const int best = informativeAllele(row, nAll, nullptr);
            if (best < 0 || !valid[size_t(best)]) continue;
            // With called column 2 and a normal of 0 and 1, reads of column 1 go to the reference
            // cells and reads of column 2 to the alt cells. The order in sb is reference forward,
            // reference reverse, alt forward, alt reverse.
            if (best == called || (best != rules.normalAllele1 && best != rules.normalAllele2)) {
                sb[(best > 0 ? 2 : 0) + d] += 1;
                asTable[size_t(2 * best + d)] += 1;
            } else {
                sb[d] += 1;
                asTable[size_t(d)] += 1;
            }
        }
        if (a.hasFormatKey("SAC"))
            for (size_t j = 0; j < nAll; ++j)
                if (valid[j]) {
                    vc.addFormat(name, "SAC", sac[2 * j]);
                    vc.addFormat(name, "SAC", sac[2 * j + 1]);
                }
        if (a.hasFormatKey("SB"))
            for (int v : sb) vc.addFormat(name, "SB", v);
        const Table2x2 t{sb[0], sb[1], sb[2], sb[3]};
        const long long n = (long long)sb[0] + sb[1] + sb[2] + sb[3];
        if (n > 0) allTable = {allTable.a + t.a, allTable.b + t.b, allTable.c + t.c, allTable.d + t.d};
        // A sample needs three reads to enter fsTable and siteAS but just one for allTable.
        if (n > 2) fsTable = {fsTable.a + t.a, fsTable.b + t.b, fsTable.c + t.c, fsTable.d + t.d};
        long long asSum = 0;
        for (int v : asTable) asSum += v;
        if (asSum > 2)
            for (size_t i = 0; i < siteAS.size(); ++i) siteAS[i] += asTable[i];
    }
    if (readCount == 0) return;
    writeStrandBiasSite(a, vc, *ctx.alts, &fisherTargetSize, fsTable, allTable, siteAS);
}

// ------------------------------------------------------------------ read orientation

void rewriteOrientationKeys(std::set<std::string>& formatKeys) {
    // FAD decides between read keys and fragment keys. With it, ALT_F1R2 or REF_F1R2 alone is
    // enough to be replaced by F1R2; without it, F1R2 becomes both read keys. FAD itself is not
    // changed, so the two calls below do not affect each other.
    auto swap = [&](const char* alt, const char* ref, const char* fragment) {
        if (formatKeys.count("FAD")) {
            if (formatKeys.count(alt) || formatKeys.count(ref)) {
                formatKeys.erase(alt);
                formatKeys.erase(ref);
                formatKeys.insert(fragment);
            }
        } else if (formatKeys.erase(fragment)) {
            formatKeys.insert(alt);
            formatKeys.insert(ref);
        }
    };
    swap("ALT_F1R2", "REF_F1R2", "F1R2");
    swap("ALT_F2R1", "REF_F2R1", "F2R1");
}

namespace {

enum Orientation { ORIENT_NONE, ORIENT_F1R2, ORIENT_F2R1 };

// TrevasinNovo's pair orientation: by the read's role and both strands; a
// read whose mate is unmapped or on another contig is taken as unpaired.
Orientation pairOrientation(const Read& r) {
    const uint16_t f = r.flag;
    // An unpaired read without role bits is treated as a first read; a paired read with both role
    // bits or neither has no orientation.
    const bool paired = f & 0x1, r1 = f & 0x40, r2 = f & 0x80;
    bool first;
    if ((paired && r1 && !r2) || (!paired && !r1 && !r2)) first = true;
    else if (paired && r2 && !r1) first = false;
    else return ORIENT_NONE;
    const bool rev = f & 0x10;
    // The contigs are compared just when both are known, so a negative tid or mtid does not make a
    // pair look split.
    const bool asPaired = paired && !(f & 0x8) && !(r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid);
    if (!asPaired) return (first != rev) ? ORIENT_F1R2 : ORIENT_F2R1;
    const bool mateRev = f & 0x20;
    // Mates on the same strand have no orientation. Otherwise a forward first read or a reverse
    // second read gives F1R2, and a reverse first or forward second read gives F2R1.
    if (rev == mateRev) return ORIENT_NONE;
    return (first != rev) ? ORIENT_F1R2 : ORIENT_F2R1;
}

// FOXOG from the alt counts in each orientation, or -1 where it does not
// apply (no alt read, or not a single-base substitution).
double oxoGFraction(const VariantContext& vc, int f1r2, int f2r1) {
    if (f1r2 + f2r1 <= 0 || vc.ref.length != 1 || vc.alts.empty() || vc.alts[0].length != 1) return -1;
    const char refBase = vc.ref.bases[0];
    // The reference base picks the orientation that counts: 3 reads F1R2 and 9 reads F2R1 give
    // 0.75 at C but 0.25 at G.
    const int num = (refBase == 'A' || refBase == 'C') ? f2r1 : f1r2;
    return double(num) / double(f1r2 + f2r1);
}

}  // namespace

// Counts reads per sample by allele and orientation. The vazedu family also counts fragments,
// where the first read of a name with a usable allele stands for its mates.
void annotateOrientation(const Annotator& a, VariantContext& vc, const NovoAnnotationContext& ctx,
                         const NovoFamilyRules& rules) {
    if (!hasReadData(ctx)) return;
    const int called = calledColumn(ctx);
    const bool fragments = a.hasFormatKey("FAD");
    std::unordered_map<std::string_view, int> fragmentReads;
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const char* name = (*ctx.sampleNames)[s].c_str();
        const int sample = sampleIndexOf(ctx, s);
        int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
        int fragF1R2[2] = {0, 0}, fragF2R1[2] = {0, 0}, fad[2] = {0, 0};
        fragmentReads.clear();
        if (rules.vazedu) fragmentReads.reserve(ctx.readClips->size());
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            if (!isCountedRead(ctx, r, sample, true)) continue;
            const Read& read = *(*ctx.readClips)[r].read;
            if (!rules.vazedu) {
                // Trevasin's copy: paired reads only, oriented by their own bits.
                if (!(read.flag & 0x1)) continue;
                // The bits are turned to bool since 0x10 and 0x40 differ as numbers. A reverse
                // first read and a forward second read are F2R1.
                const bool f2r1 = bool(read.flag & 0x10) == bool(read.flag & 0x40);
                const int allele = supportedAllele(ctx, r);
                if (allele == 0) ++(f2r1 ? refF2R1 : refF1R2);
                else if (allele == called) ++(f2r1 ? altF2R1 : altF1R2);
                continue;
            }
            int& seen = fragmentReads[std::string_view(read.qname ? read.qname : "")];
            const bool firstOfFragment = seen++ == 0;
            const int allele = supportedAllele(ctx, r);
            if (allele != 0 && allele != called) {
                // Gives the count back, so a read that supports neither allele does not use up its
                // fragment and the mate can still stand for it. If the first mate is reference and
                // the second alt, the fragment counts as reference.
                --seen;
                continue;
            }
            const int side = allele == 0 ? 0 : 1;
            const Orientation o = pairOrientation(read);
            if (o == ORIENT_F2R1) {
                ++(side ? altF2R1 : refF2R1);
                if (firstOfFragment) ++fragF2R1[side];
            } else if (o == ORIENT_F1R2) {
                ++(side ? altF1R2 : refF1R2);
                if (firstOfFragment) ++fragF1R2[side];
            }
            // Counted whatever the orientation, so FAD can exceed F1R2 plus F2R1 on a side.
            if (firstOfFragment) ++fad[side];
        }
        a.setFormat(vc, name, "ALT_F1R2", "%d", altF1R2);
        a.setFormat(vc, name, "ALT_F2R1", "%d", altF2R1);
        a.setFormat(vc, name, "REF_F1R2", "%d", refF1R2);
        a.setFormat(vc, name, "REF_F2R1", "%d", refF2R1);
        if (rules.vazedu) {
            for (int side = 0; side < 2; ++side) {
                a.setFormat(vc, name, "F1R2", "%d", fragF1R2[side]);
                a.setFormat(vc, name, "F2R1", "%d", fragF2R1[side]);
                a.setFormat(vc, name, "FAD", "%d", fad[side]);
            }
            const double foxog = fragments ? oxoGFraction(vc, fragF1R2[1], fragF2R1[1]) : oxoGFraction(vc, altF1R2, altF2R1);
            if (foxog >= 0) a.setFormat(vc, name, "FOXOG", "%.3f", foxog);
        } else {
            // Where the fraction does not apply, this family writes a dot, the VCF sign for a
            // missing value; the other leaves FOXOG out.
            const double foxog = oxoGFraction(vc, altF1R2, altF2R1);
            if (foxog >= 0) a.setFormat(vc, name, "FOXOG", "%.3f", foxog);
            else a.setFormat(vc, name, "FOXOG", "%s", ".");
        }
    }
}

// ------------------------------------------------------------------ rank sums

void annotateRankSums(const Annotator& a, VariantContext& vc, const NovoAnnotationContext& ctx,
                      const NovoFamilyRules& rules) {
    if (!hasReadData(ctx)) return;
    const int called = calledColumn(ctx);
    const Locus v = Locus(vc.pos);
    // [0] reference group, [1] alt group.
    std::vector<int> bq[2], mq[2], rp[2], cl[2];
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const char* name = (*ctx.sampleNames)[s].c_str();
        const int sample = sampleIndexOf(ctx, s);
        for (int g = 0; g < 2; ++g) {
            bq[g].clear();
            mq[g].clear();
            rp[g].clear();
            cl[g].clear();
        }
        long long endDist = 0, endCount = 0, nbqSum = 0, nbqCount = 0;
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            if (!isCountedRead(ctx, r, sample, true)) continue;
            const int allele = supportedAllele(ctx, r);
            if (allele < 0) continue;
            int g;
            // The called alt is tested first, so it stays in the alt group even if the normal's
            // genotype has it.
            if (allele == called) g = 1;
            else if (allele == rules.normalAllele1 || allele == rules.normalAllele2) g = 0;
            else continue;
            const ReadClip& clip = (*ctx.readClips)[r];
            const Read& read = *clip.read;
            const int len = read.len;
            const uint8_t* quals = read.getQuals();
            Read::AlignEvent ev;
            read.beginAlign(ev, 0, 0xFFFFFFFFu, Read::SNP | Read::DEL);
            clipToAdaptorBoundary(read, ev.wstart, ev.wend);
            while (quals && read.nextAlign(ev)) {
                // The walk relies on events in position order: one past the site ends it, one
                // before the site is passed over.
                if (ev.sloc > v) break;
                if (ev.eloc <= v) continue;
                // A deletion over the site stands on the base before it.
                const int pos = ev.eoff > ev.soff ? ev.soff + int(v - ev.sloc) : ev.soff - 1;
                // A block with sloc 100 and soff 5 gives offset 8 for a site at 103. A deletion
                // with no read base before it gives -1, hence the range test.
                if (pos >= 0 && pos < len) {
                    const int dist = pos < len / 2 ? pos : len - 1 - pos;
                    bq[g].push_back(quals[pos]);
                    mq[g].push_back(read.mapq);
                    rp[g].push_back(dist);
                    endDist += dist;
                    ++endCount;
                    // Takes up to 11 qualities around the site from alt reads alone, cut at the
                    // read's ends: offset 2 uses offsets 0 to 7.
                    if (g == 1)
                        for (int k = std::max(0, pos - 5); k <= std::min(len - 1, pos + 5); ++k) {
                            nbqSum += quals[k];
                            ++nbqCount;
                        }
                }
                break;
            }
            // Added for a grouped read even if no base was found at the site, so cl can be longer
            // than the other lists. Length 100, soff 10 and eoff 95 give 15.
            cl[g].push_back(len - (clip.eoff - clip.soff));
        }
        const int alternative = rules.rankSum->alternative;
        auto rankSum = [&](const char* key, const std::vector<int>* lists) {
            // The alt list goes in first, the reference list second. A NaN score leaves the key
            // out for this sample. rules.rankSum must be set by the caller.
            const double z = rankSumZScore(alternative, lists[1], lists[0]);
            if (!std::isnan(z)) a.setFormat(vc, name, key, "%.3f", z);
        };
        rankSum("BaseQRankSumPS", bq);
        rankSum("ClippingRankSumPS", cl);
        rankSum("MQRankSumPS", mq);
        rankSum("ReadPosRankSumPS", rp);
        if (endCount > 0) a.setFormat(vc, name, "ReadPosEndDistPS", "%.3f", double(endDist) / double(endCount));
        if (nbqCount > 0) a.setFormat(vc, name, "NBQPS", "%.3f", double(nbqSum) / double(nbqCount));
    }
}
