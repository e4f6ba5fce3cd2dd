// One VCF record and its first sample's column into a DNA model record:
// genotype, allele selection, REF/ALT texts and kind, INFO and FORMAT values,
// the values gVCF input lacks, and the derived and expression features.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/math/FisherTest.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

constexpr int kMissing = DNAModelData::kMissing;
// FS and SOR fill-ins: deep tables are scaled down to this many reads.
constexpr int kStrandTableTarget = 200;

// Per-thread scratch reused from record to record.
struct Scratch {
    std::string text;
    // Indexed by GT number, so entry 0 counts REF and entry i counts the allele of vc.alts[i - 1].
    std::vector<int> counts;
    std::vector<std::pair<int, int>> ranked;  // (PL, index)
    std::vector<int> alleles;                 // GT numbers of the entries that are alleles
    std::vector<char> isAllele;               // by GT number
    VcfGenotype gt;
};

// Each thread has one scratch, so const extraction can run on several threads at once. The buffers
// hold one record's values at a time: a nested extraction on the same thread would overwrite them.
Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

// A one-byte allele may be a code that stands for a symbolic text, so that lookup comes first and
// the plain bases are the fallback. The view of plain bases points into the allele itself and must
// not outlive the record; a negative length gives an empty view.
std::string_view alleleText(const Allele& a) {
    if (a.length == 1)
        if (const char* s = symbolicAlleleText(static_cast<unsigned char>(a.bases[0]))) return s;
    return std::string_view(a.bases, size_t(std::max(a.length, 0)));
}

// The values "1" and "2" become "1,2". The output is cleared before the null check, so an absent
// field gives an empty text and not the previous record's.
void joinValues(const std::vector<std::string>* values, std::string& out) {
    out.clear();
    if (!values) return;
    for (size_t i = 0; i < values->size(); ++i) {
        if (i) out.push_back(',');
        out.append((*values)[i]);
    }
}

// The PL-dependent derived features, also recomputed for a mirror copy.
void plFeatures(DNAModelData::Record& r) {
    // Sorts a copy, as r.PL must keep its genotype order. PLdiff is the middle one of the first
    // three values: 30, 0, 400 gives 30.
    int64_t p[3] = {r.PL[0], r.PL[1], r.PL[2]};
    std::sort(p, p + 3);
    r.PLdiff = double(p[1]);
    r.PLdiffOverDP = r.PLdiff / double(int64_t(r.DP) + 1);
    // Reads plRatio, so the caller must have filled (or swapped) the ratios as well as PL and AD.
    // As plRatio[i] is PL[i + 1] / PL[0], this is (PL[1] - PL[2]) / PL[0].
    r.PL_12_diff_r = r.plRatio[0] - r.plRatio[1];
    // The subtraction is done in 64 bits so that it cannot overflow an int. DP is used here
    // without the + 1 of PLdiffOverDP, so a DP of 0 gives an infinity or NaN.
    r.PL_12_diff_DP = double(int64_t(r.PL[1]) - r.PL[2]) / double(r.DP);
    r.PL_23_diff_DP = double(int64_t(r.PL[2]) - r.PL[3]) / double(r.DP);
    r.PL_13_diff_DP = double(int64_t(r.PL[1]) - r.PL[3]) / double(r.DP);
    r.PL_34_diff_r = r.plRatio[2] - r.plRatio[3];
    r.PL_35_diff_r = r.plRatio[2] - r.plRatio[4];
    r.AD_12_diff = int(int64_t(r.AD[1]) - r.AD[2]);
    r.PL_01_diff = int(int64_t(r.PL[1]) - r.PL[0]);
    r.PL_02_diff = int(int64_t(r.PL[2]) - r.PL[0]);
}

// MQ, QD, FS and SOR of a gVCF record that lacks them.
void fillGvcfValues(const VariantContext& vc, const std::string& sample, DNAModelData::Record& r) {
    // Any negative value counts as lacking, which covers the -999 of a missing field. Values the
    // record does carry are kept.
    if (r.MQ < 0) {
        const std::vector<std::string>* raw = infoValues(vc, "RAW_MQandDP");
        if (raw && !raw->empty()) {
            // The sum is read as 64 bits because squared qualities add up fast: at 3600 per read
            // it passes the int range near 600,000 reads. "360000,100" gives sqrt(3600) = 60.
            const int64_t sum = getInfoInt64(vc, "RAW_MQandDP", 0);
            if (raw->size() >= 2) {
                const int depth = getInfoInt(vc, "RAW_MQandDP", 1);
                if (depth > 0 && sum >= 0) r.MQ = std::sqrt(double(sum) / double(depth));
            }
        }
    }
    // Second choice, tried only while MQ is still lacking: a bare sum with no depth of its own, so
    // the site's DP divides it.
    if (r.MQ < 0 && r.DP > 0) {
        const double raw = getInfoDouble(vc, "RAW_MQ");
        if (raw >= 0) r.MQ = std::sqrt(raw / double(r.DP));
    }
    if (r.QD < 0 && r.sampleDP > 0) r.QD = r.QUAL / double(r.sampleDP);
    // Both must be lacking. If the record has either one, neither is filled in.
    if (r.FS < 0 && r.SOR < 0) {
        Table2x2 t;
        t.a = getFormatInt(vc, sample, "SB", 0, kMissing);
        t.b = getFormatInt(vc, sample, "SB", 1, kMissing);
        t.c = getFormatInt(vc, sample, "SB", 2, kMissing);
        t.d = getFormatInt(vc, sample, "SB", 3, kMissing);
        // One absent or negative SB count leaves both FS and SOR missing.
        if (t.a < 0 || t.b < 0 || t.c < 0 || t.d < 0) return;
        r.SOR = symmetricOddsRatio(t);
        // SOR is set for any complete table, but FS stays missing for a table of two reads or
        // fewer. Adding as doubles keeps large counts from overflowing.
        if (double(t.a) + t.b + t.c + t.d > 2) {
            const double p = fisherExactTest(&kStrandTableTarget, t, false);
            // Phred scale: p = 0.01 gives 20. A p of 1, or one that rounding has pushed above 1,
            // ends as 0 on the next line.
            const double fs = -10 * std::log10(p);
            r.FS = p <= 1 && fs > 0 ? fs : 0;
        }
    }
}

}  // namespace

// The fields come first because the expressions need the record's kind and its selected alleles.
void DNAModelData::extractRecord(const VariantGetter& getter, const VCFHeader* header, Record& r) const {
    // The value readers see the record, not its file: the file is named here.
    try {
        extractFields(getter, header, r);
    } catch (const InvalidArgument& e) {
        // With no file name to add, the bare throw passes on the original exception unchanged.
        if (header->source.empty()) throw;
        throw InvalidArgument(std::string(e.what()) + " of " + header->source);
    }
    // 18: expression features of the record's kind (their refusals name the file).
    evaluateExpressions(getter, header, r);
}

void DNAModelData::extractFields(const VariantGetter& getter, const VCFHeader* header, Record& r) const {
    const VariantContext& vc = *getter.record;
    if (header->samples.empty())
        throw InvalidArgument("DNAModel: the VCF header names no sample, at " + vc.chrom + ":" +
                              std::to_string(int64_t(vc.pos) + 1));
    // Only the first sample's column is read; further samples have no effect on the record.
    const std::string& sample = header->samples[0];
    Scratch& s = scratch();

    // 1-3: REF, genotype counts per allele index.
    r.refText.assign(alleleText(vc.ref));
    // Stays -1 until the kind is decided in step 7, so each early return before that leaves the
    // record marked as not extracted.
    r.isIndel = -1;
    const size_t nAltTexts = vc.alts.size();
    // Counts REF and every listed alternate, usable or not. No allele has this number, so it also
    // serves as the mark for "none selected" below.
    const int nAlleles = int(nAltTexts) + 1;
    s.counts.assign(size_t(nAlleles), 0);
    joinValues(formatValues(vc, sample, "GT"), s.text);
    bool badAllele = false;
    size_t bad = 0;
    if (!s.gt.read(s.text.data(), s.text.size(), &bad)) {
        // What is no number is refused; a negative allele is none of the record's.
        parseIntAt(vc, sample, "FORMAT", "GT", s.text.c_str() + bad, nullptr);
        // Reached only when the text did parse as a number. The loose reading still yields the
        // entries for the ploidy, while badAllele stops the extraction further down.
        s.gt.readLoose(s.text.data(), s.text.size(), -1);
        badAllele = true;
    }
    for (int allele : s.gt.alleles) {
        // A negative entry adds to no allele's count but is still part of the ploidy taken below.
        if (allele < 0) continue;
        if (allele >= nAlleles)
            badAllele = true;
        else
            ++s.counts[size_t(allele)];
    }
    const int ploidy = int(s.gt.alleles.size());
    r.ploidy = ploidy;

    // 4-5: usable alternate alleles: the entries that are alleles of the
    // site, as the allele model tells them; the any-other allele (either
    // spelling) and "*" are none wherever listed. Every list keeps its
    // listed order: a value is read at its entry's own place.
    r.altCount = 0;
    s.alleles.clear();
    s.isAllele.assign(size_t(nAlleles), 0);
    r.hasNonRef = 0;
    for (size_t i = 0; i < nAltTexts; ++i) {
        const VcfAlts::Kind kind = VcfAlts::kindOf(alleleText(vc.alts[i]));
        // Noted before the skip below, since the any-other allele is not usable itself but marks
        // the record as gVCF. Alternates A, *, <NON_REF> give hasNonRef 1, nAlleles 4 and the
        // single usable allele 1.
        if (kind == VcfAlts::kAnyOther) r.hasNonRef = 1;
        if (!VcfAlts::isAlleleKind(kind)) continue;
        s.alleles.push_back(int(i + 1));
        s.isAllele[i + 1] = 1;
    }
    const int nAlt = int(s.alleles.size());
    // ploidy and hasNonRef are already written at this point; the other fields keep their initial
    // values.
    if (nAlt == 0 || badAllele) return;
    const int refCount = s.counts[0];
    // In gVCF input a genotype made up of REF entries alone, such as 0/0, is no variant call.
    if (r.hasNonRef && ploidy == refCount) return;

    // 6: allele selection.
    int first = nAlleles, second = nAlleles, altCount = 0;
    if (!newModel()) {
        // Older models take the first two usable alleles in listed order, without looking at PL.
        // In gVCF input an allele must also occur in the genotype: with GT 0/2, allele 1 is passed
        // over and allele 2 becomes the first.
        for (const int a : s.alleles) {
            if (altCount == 2) break;
            if (r.hasNonRef && s.counts[size_t(a)] == 0) continue;
            (altCount == 0 ? first : second) = a;
            ++altCount;
        }
        // Plain VCF keeps the AC text of the whole site; for gVCF the text is built from the
        // genotype, so 1/1 gives "2" and 0/1 gives "1".
        if (!r.hasNonRef)
            joinValues(infoValues(vc, "AC"), r.acText);
        else if (altCount == 2)
            r.acText = "1,1";
        else if (altCount == 1)
            r.acText = refCount == 0 ? "2" : "1";
    } else {
        // Newer models drop all-REF genotypes of plain VCF too; older models go on with them.
        if (!r.hasNonRef && ploidy == refCount) return;
        if (nAlt == 1) {
            first = s.alleles[0];
            altCount = 1;
        } else if (nAlt == 2) {
            // With two usable alleles both are taken, whatever the genotype says. Only three or
            // more need the PL ranking.
            first = s.alleles[0];
            second = s.alleles[1];
            altCount = 2;
        } else if (ploidy == 2 || ploidy == 1) {
            const std::vector<std::string>* pl = formatValues(vc, sample, "PL");
            // The count covers every listed allele, also the unusable ones: with 4 alleles, 10
            // values for a diploid and 4 for a haploid. Any other count leaves the record not
            // extracted, because an index would no longer name a known genotype.
            const size_t expected = ploidy == 2 ? size_t(nAlleles) * size_t(nAlleles + 1) / 2 : size_t(nAlleles);
            if (!pl || pl->size() != expected) return;
            s.ranked.clear();
            for (size_t i = 0; i < expected; ++i)
                s.ranked.emplace_back(getFormatInt(vc, sample, "PL", i, kMissing), int(i));
            // (PL, index) pairs in order: ranked by PL, equal PLs in index
            // order, without the buffer a stable sort takes.
            if (ploidy == 1) {
                // Alleles 1 .. nAlleles - 1, a trailing <NON_REF> included.
                std::sort(s.ranked.begin() + 1, s.ranked.end());
                // Place 0 is still REF, as the sort left it out. Places 1 and 2 exist because this
                // branch has at least three usable alternates.
                first = s.ranked[1].second;
                second = s.ranked[2].second;
                altCount = 2;
            } else {
                std::sort(s.ranked.begin(), s.ranked.end());
                // Walks the genotypes from lowest PL up, collecting usable alleles until two are
                // held.
                for (size_t g = 0; g < s.ranked.size() && altCount <= 1; ++g) {
                    // Genotype index j (j + 1) / 2 + k, k <= j.
                    const int index = s.ranked[g].second;
                    // Index 8 gives j = 3, as 3 * 4 / 2 = 6 <= 8 < 10, and k = 8 - 6 = 2: genotype
                    // 2/3.
                    int j = 0;
                    while ((j + 1) * (j + 2) / 2 <= index) ++j;
                    const int k = index - j * (j + 1) / 2;
                    for (const int a : {k, j}) {
                        if (a < 1 || !s.isAllele[size_t(a)]) continue;
                        if (altCount == 0) {
                            first = a;
                            altCount = 1;
                        } else if (altCount == 1) {
                            if (a != first) {
                                second = a;
                                altCount = 2;
                            }
                        } else if (a != first) {
                            // Reached when k has just become the second allele and j is not the
                            // first one either. With allele 1 held, genotype 2/3 does not tell
                            // which to add, so the second is given up and the walk goes on to the
                            // next genotype.
                            second = nAlleles;
                            altCount = 1;
                        }
                    }
                }
            }
        }
        // Also the way out for three or more usable alleles at a ploidy other than 1 or 2, where
        // nothing was selected.
        if (altCount == 0) return;
        if (altCount == 2)
            r.acText = "1,1";
        else
            r.acText = ploidy == 2 && refCount == 0 ? "2" : "1";
    }
    r.altCount = altCount;
    // Puts the pair in index order whichever ranked first: 3 and 1 become 1 and 3. The "none" mark
    // is larger than any real index, so a lone allele always lands in allele1. The PL places below
    // and isMirror rely on this order.
    const int allele1 = std::min(first, second), allele2 = std::max(first, second);

    // 7-8: trim of a common suffix, kind and texts.
    const size_t refLength = r.refText.size();
    size_t trim = 0;
    // Leaving out a usable allele can leave REF longer than the selected ones need. The trim
    // starts at all but one REF base and shrinks to the suffix shared with each selected allele:
    // REF ATT with GTT selected trims 2 and becomes A to G, an SNP.
    if (newModel() && altCount < nAlt) {
        trim = refLength ? refLength - 1 : 0;
        for (const int a : {allele1, allele2}) {
            if (a >= nAlleles || trim == 0) continue;
            const std::string_view alt = alleleText(vc.alts[size_t(a - 1)]);
            if (alt.empty()) continue;
            for (size_t i = 0; i < alt.size() && i < trim; ++i)
                if (alt[alt.size() - 1 - i] != r.refText[refLength - 1 - i]) {
                    trim = i;
                    break;
                }
        }
    }
    // The SNP model takes only a one-base REF whose selected alternates have REF's length. A
    // same-length change of several bases, such as AC to GT, goes to the INDEL model.
    r.isIndel = refLength - trim != 1 ? 1 : 0;
    r.altText.clear();
    for (const int a : {allele1, allele2}) {
        if (a >= nAlleles) continue;
        const std::string_view alt = alleleText(vc.alts[size_t(a - 1)]);
        // Compares the untrimmed lengths, hence with refLength and not with the trimmed REF.
        if (alt.size() != refLength) r.isIndel = 1;
        if (!r.altText.empty()) r.altText.push_back(',');
        r.altText.append(alt.size() < trim ? alt : alt.substr(0, alt.size() - trim));
    }
    // Shortened only now, because the suffix comparison above needed the full text.
    r.refText.resize(refLength - trim);

    // 9-10: site and INFO/FORMAT values.
    r.allele1 = allele1;
    r.allele2 = allele2;
    r.pos = vc.pos;
    r.QUAL = vc.qual;
    r.MQRankSum = getInfoDouble(vc, "MQRankSum");
    r.FS = getInfoDouble(vc, "FS");
    r.MQ = getInfoDouble(vc, "MQ");
    r.MQ0 = getInfoInt(vc, "MQ0");
    r.SOR = getInfoDouble(vc, "SOR");
    r.DP = getInfoInt(vc, "DP");
    r.QD = getInfoDouble(vc, "QD");
    r.NBQ = getInfoDouble(vc, "NBQ");
    r.GQ = getFormatInt(vc, sample, "GQ", 0, kMissing);
    r.GC = getInfoDouble(vc, "GC");
    r.sampleDP = getFormatInt(vc, sample, "DP", 0, kMissing);
    r.UDP = getInfoInt(vc, "UDP");
    r.ReadPosEndDist = getInfoDouble(vc, "ReadPosEndDist");
    r.Entropy = getInfoDouble(vc, "Entropy");
    // DB is a flag: its presence counts, not a value.
    r.DB = infoValues(vc, "DB") ? 1 : 0;

    // 11: what gVCF input lacks.
    if (r.hasNonRef) fillGvcfValues(vc, sample, r);

    // 12: MLEAF category.
    const double m1 = getInfoDouble(vc, "MLEAF", size_t(allele1 - 1), 0.0);
    // MLEAF has no entry for REF, hence the - 1. For "none" the index falls one past the last
    // alternate and the value is 0, so a single allele's d is its own frequency.
    const double m2 = getInfoDouble(vc, "MLEAF", size_t(allele2 - 1), 0.0);
    const double d = m1 - m2;
    // Older models compare exactly and newer ones with a tolerance: a lone 0.45 is "[1.0]" for the
    // older and "[0.5]" for the newer. Equal values 0.5 and 0.5 give "[0.5, 0.5]" in both.
    if (!newModel())
        r.mleafText = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";
    else
        r.mleafText = std::fabs(d) < 0.1 ? "[0.5, 0.5]" : std::fabs(d) >= 0.9 ? "[1.0]" : "[0.5]";

    // 13-16: RU, RPA, AD, PL.
    joinValues(infoValues(vc, "RU"), r.ruText);
    r.RPA[0] = getInfoInt(vc, "RPA", 0, 0);
    // RPA and AD do list REF first, so the allele index is used as it is. An unselected allele2
    // points past the alleles and reads as 0.
    r.RPA[1] = getInfoInt(vc, "RPA", size_t(allele1), 0);
    r.RPA[2] = getInfoInt(vc, "RPA", size_t(allele2), 0);
    r.RPA_1_d = int(int64_t(r.RPA[1]) - r.RPA[0]);
    r.RPA_2_d = int(int64_t(r.RPA[2]) - r.RPA[0]);
    r.AD[0] = getFormatInt(vc, sample, "AD", 0, 0);
    r.AD[1] = getFormatInt(vc, sample, "AD", size_t(allele1), 0);
    r.AD[2] = getFormatInt(vc, sample, "AD", size_t(allele2), 0);
    const size_t a = size_t(allele1), b = size_t(allele2);
    if (ploidy == 2 || !newModel()) {
        // Genotype k/j with k <= j is at j (j + 1) / 2 + k, so alleles 1 and 3 read places 0, 1,
        // 2, 6, 7 and 9. This needs a <= b, which holds because a mirror copy swaps the values
        // later instead of reading them again. For an unselected allele2 the last three places lie
        // past the list and give the missing value.
        const size_t at[6] = {0, a * (a + 1) / 2, a * (a + 1) / 2 + a, b * (b + 1) / 2, b * (b + 1) / 2 + a,
                              b * (b + 1) / 2 + b};
        for (int i = 0; i < 6; ++i) r.PL[i] = getFormatInt(vc, sample, "PL", at[i], kMissing);
    } else if (ploidy == 1) {
        // A haploid sample has one value per allele, so the allele index is the place.
        r.PL[0] = getFormatInt(vc, sample, "PL", 0, kMissing);
        r.PL[1] = getFormatInt(vc, sample, "PL", a, kMissing);
        r.PL[2] = getFormatInt(vc, sample, "PL", b, kMissing);
        r.PL[3] = r.PL[4] = r.PL[5] = kMissing;
    }

    // 17: derived features; no division is guarded.
    for (int i = 0; i < 5; ++i) r.plRatio[i] = double(r.PL[i + 1]) / double(r.PL[0]);
    // Percentage of the site depth not in the sample: DP 99 and sample DP 89 give 1000 / 100 = 10.
    r.DPdiffratio = double(int64_t(r.DP) - r.sampleDP) * 100 / double(int64_t(r.DP) + 1);
    r.AD_1_r = double(int64_t(r.AD[1]) + 1) / double(int64_t(r.AD[0]) + 1);
    r.AD_2_r = double(int64_t(r.AD[2]) + 1) / double(int64_t(r.AD[0]) + 1);
    // Uses the larger of the two allele depths, so the value is the same for a mirror copy.
    r.AD_diff_DP = double(int64_t(std::max(r.AD[1], r.AD[2])) - r.AD[0]) / double(r.DP);
    r.MQ_by_NBQ = (r.MQ + 1) / (r.NBQ + 1);
    r.MQRS_by_DP = (r.MQRankSum + 1) / double(int64_t(r.DP) + 1);
    r.UDP_r = double(r.DP) / double(r.UDP);
    r.GQ_by_DP = double(int64_t(r.GQ) + 1) / double(int64_t(r.DP) + 1);
    r.UDP_diff = int(int64_t(r.UDP) - r.DP);
    // Comes last because it reads the plRatio, AD, PL and DP values set above.
    plFeatures(r);
}

void DNAModelData::evaluateExpressions(const VariantGetter& getter, const VCFHeader* header, Record& r) const {
    // The compiled expressions are looked up by the address of this list, so it must be the
    // selection's own list and not a copy. Expressions that were not compiled for this header
    // raise RuntimeError.
    const FeatureSelection& s = selection(r.isIndel);
    if (s.expressions.empty()) return;
    // The order matters: a mirror copy passes the same two alleles the other way round.
    const unsigned alleles[2] = {unsigned(r.allele1), unsigned(r.allele2)};
    getEval(header, &s.expressions).evaluate(*getter.record, r.exprValues, alleles, 2);
}

bool DNAModelData::mirrorRecord(const VariantGetter& getter, const VCFHeader* header, Record& r) const {
    // Both refusals come before the first write, so a false return leaves the record as it was.
    if (mirrorMode == 0 || r.ploidy > 2 || r.altCount != 2) return false;
    if (mirrorMode == 1 && (r.isIndel != 1 || r.ruText.empty())) return false;
    std::swap(r.allele1, r.allele2);
    const size_t comma = r.altText.find(',');
    if (comma != std::string::npos) {
        // X,Y becomes Y,X in place: rotate to "YX,", then move the comma.
        std::rotate(r.altText.begin(), r.altText.begin() + ptrdiff_t(comma) + 1, r.altText.end());
        // "AC,G" has its comma at 2. The rotation gives "GAC,", second is 4 - 2 - 1 = 1, the
        // insert gives "G,AC," and the pop drops the old comma.
        const size_t second = r.altText.size() - comma - 1;
        r.altText.insert(r.altText.begin() + ptrdiff_t(second), ',');
        r.altText.pop_back();
    }
    std::swap(r.AD[1], r.AD[2]);
    std::swap(r.AD_1_r, r.AD_2_r);
    std::swap(r.RPA[1], r.RPA[2]);
    std::swap(r.RPA_1_d, r.RPA_2_d);
    if (r.ploidy == 1) {
        // Haploid values belong to single alleles, so one swap is enough; plRatio is indexed one
        // lower than PL.
        std::swap(r.PL[1], r.PL[2]);
        std::swap(r.plRatio[0], r.plRatio[1]);
    } else {
        // Trading a and b swaps 0/a with 0/b and a/a with b/b, while 0/0 and a/b stay. PL[0] is
        // unchanged, so the ratios can be swapped rather than divided again.
        std::swap(r.PL[1], r.PL[3]);
        std::swap(r.PL[2], r.PL[5]);
        std::swap(r.plRatio[0], r.plRatio[2]);
        std::swap(r.plRatio[1], r.plRatio[4]);
    }
    // Must follow all the swaps: PLdiff and the PL and AD differences depend on which allele comes
    // first.
    plFeatures(r);
    // Evaluated again because the values in the record were computed for the old allele order.
    evaluateExpressions(getter, header, r);
    return true;
}
