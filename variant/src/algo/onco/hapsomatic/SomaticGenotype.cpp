/*
 * Turns per-read allele likelihoods into the somatic call of one site. somaticSampleRows separates
 * tumor from normal rows, somaticSiteScores makes log odds of them, and emitSomaticAlleles keeps
 * the alleles that pass. Its index list then drives the tail trimming and the allele fractions, so
 * it has to run before both. A dropped allele stays in the vector with length 0, which keeps
 * indexes and matrix columns aligned. Germline frequencies are matched to alleles by comparing REF
 * and ALT texts.
 */
#include "algo/onco/hapsomatic/SomaticGenotype.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/onco/stats/SomaticLikelihoodModel.h"
#include "base/math/LogMath.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;

bool isNonRef(const PHMMAllele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }

// A symbolic ALT such as <DEL> becomes a one-character string with its interned code, the form in
// which alleles are compared; other text passes unchanged.
std::string symbolicAsCode(const std::string& text) {
    if (text.size() > 2 && text.front() == '<' && text.back() == '>')
        return std::string(internSymbolicAllele(text.data(), text.size()), 1);
    return text;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The items of a comma-separated list, one at a time.
struct ListWalk {
    // Held by reference, so the list must outlive the walk.
    const std::string& text;
    size_t at = 0;
    bool done = false;
    // Empty text has no items at all, whereas "a," yields "a" and then one empty item.
    explicit ListWalk(const std::string& t) : text(t), done(t.empty()) {}
    bool next(std::string& item) {
        if (done) return false;
        const size_t comma = text.find(',', at);
        item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (comma == std::string::npos) done = true;
        else at = comma + 1;
        return true;
    }
};

}  // namespace

size_t somaticSampleRows(const std::vector<double>& M, size_t nCol, const std::vector<uint8_t>& inTumor, bool want,
                         std::vector<double>& rows) {
    rows.clear();
    size_t n = 0;
    for (size_t r = 0; r < inTumor.size(); ++r) {
        const double* row = M.data() + r * nCol;
        if (bool(inTumor[r]) != want || std::isnan(row[0])) continue;
        rows.insert(rows.end(), row, row + nCol);
        ++n;
    }
    return n;
}

void somaticSiteScores(size_t nCol, const std::vector<double>& tumorRows, size_t nTumor,
                       const std::vector<double>& normalRows, size_t nNormal, bool hasNormal, SomaticSiteScores& out) {
    const size_t nAlt = nCol - 1;
    SomaticLikelihoodModel::alleleLog10Odds(nTumor, nCol, tumorRows, out.tlod);
    out.nlod.assign(nAlt, 0.0);
    out.nalod.assign(nAlt, 0.0);
    if (!hasNormal) return;
    for (size_t k = 1; k < nCol; ++k) {
        double s0 = 0, sk = 0;
        for (size_t r = 0; r < nNormal; ++r) {
            const double l0 = normalRows[r * nCol], lk = normalRows[r * nCol + k];
            s0 += l0;
            // A heterozygote draws each read from either allele with probability one half, hence
            // minus log10 2. A read that fits only the REF adds about 0.301 to NLOD, so eight such
            // reads (2.41) reach the default limit of 2.2 and seven (2.11) do not.
            sk += approxLog10Sum(lk, l0) - kLog10Two;
        }
        out.nlod[k - 1] = s0 - sk;
    }
    if (nNormal == 0) return;
    SomaticLikelihoodModel::alleleLog10Odds(nNormal, nCol, normalRows, out.nalod);
    // The sign is turned so that a high value means the normal does not show the allele.
    for (double& v : out.nalod) v = -v;
}

std::vector<int> emitSomaticAlleles(const SomaticGate& gate, const SomaticSiteScores& s,
                                    const std::vector<int>& forced, std::vector<PHMMAllele>& alleles) {
    std::vector<int> emitted;
    const double minNormal = double(gate.minNormalLod);
    // One allele that passes both limits, or a forced one, opens the site for all; the loop below
    // then asks only for the tumor limit. With the default limits, TLOD 5 and NLOD 3 on one allele
    // also let through another with TLOD 4 and NLOD 0.
    if (gate.siteGate) {
        bool pass = false;
        for (size_t k = 0; k < alleles.size() && !pass; ++k)
            pass = alleles[k].length != 0 &&
                   (forced[k] || (s.nlod[k] >= minNormal && s.tlod[k] >= gate.minTumorLod));
        if (!pass) {
            for (PHMMAllele& a : alleles) a.length = 0;
            return emitted;
        }
    }
    for (size_t k = 0; k < alleles.size(); ++k) {
        if (alleles[k].length != 0 && (forced[k] || s.tlod[k] >= gate.minTumorLod)) emitted.push_back(int(k));
        else alleles[k].length = 0;
    }
    return emitted;
}

int32_t trimSharedReferenceTail(std::vector<PHMMAllele>& alleles, const std::vector<int>& emitted,
                                int32_t refLength) {
    // tag is read as the number of reference bases at an allele's end, and the smallest one is
    // what all share. REF length 5 with tags 3 and 2 cuts 2 bases and returns 3. Starting at
    // refLength - 1 leaves the REF at least one base.
    int32_t m = refLength - 1;
    for (int k : emitted)
        if (!isNonRef(alleles[size_t(k)])) m = std::min(m, alleles[size_t(k)].tag);
    m = std::max(m, 0);
    for (int k : emitted) {
        PHMMAllele& a = alleles[size_t(k)];
        // The non-REF allele is a one-byte code without a tail, so it neither limits the cut nor
        // is shortened.
        if (isNonRef(a)) continue;
        a.length -= m;
        a.tag = 0;
    }
    return refLength - m;
}

std::vector<double> somaticAlleleFractions(const std::vector<double>& rows, size_t nRows, size_t nCol,
                                           const std::vector<int>& emitted) {
    const size_t w = emitted.size() + 1;
    std::vector<double> lin(nRows * w);
    for (size_t r = 0; r < nRows; ++r) {
        const double* row = rows.data() + r * nCol;
        lin[r * w] = std::pow(10.0, row[0]);
        // Emitted index k sits in matrix column k + 1, after the REF.
        for (size_t i = 0; i < emitted.size(); ++i) lin[r * w + i + 1] = std::pow(10.0, row[size_t(emitted[i]) + 1]);
    }
    std::vector<double> posterior;
    SomaticLikelihoodModel::getAlleleFractionsPosterior(nRows, w, lin, std::vector<double>(w, 1.0), posterior);
    double s = 0;
    for (double v : posterior) s += v;
    std::vector<double> out;
    if (!(s > 0)) return out;
    // s includes the REF share, so the results do not add up to 1 by themselves: a posterior of 6,
    // 3, 1 gives 0.3 and 0.1.
    for (size_t i = 0; i < emitted.size(); ++i) out.push_back(posterior[i + 1] / s);
    return out;
}

bool sameVariantWithReferenceTail(const std::string& refA, const std::string& altA, const std::string& refB,
                                  const std::string& altB) {
    if (refA.size() == refB.size()) return refA == refB && altA == altB;
    const bool aShort = refA.size() < refB.size();
    const std::string& sR = aShort ? refA : refB;
    const std::string& sA = aShort ? altA : altB;
    const std::string& lR = aShort ? refB : refA;
    const std::string& lA = aShort ? altB : altA;
    // Both texts must grow by the same number of bases; testing the sizes first keeps the unsigned
    // subtraction from wrapping. (A, G) and (AT, GT) then match, since both longer texts end in
    // the same T.
    if (lA.size() < sA.size() || lA.size() - sA.size() != lR.size() - sR.size()) return false;
    return startsWith(lR, sR) && startsWith(lA, sA) && lA.compare(sA.size(), std::string::npos, lR, sR.size()) == 0;
}

bool applyGermlineFrequencies(const std::string& recordRef, const std::string& altList, const std::string& afList,
                              const std::string& ref, const std::vector<PHMMAllele>& alleles, bool stopAtAltEnd,
                              std::vector<double>& af, std::optional<std::string>* badAf) {
    VcfAlts alts;
    alts.read(altList.c_str());
    return applyGermlineFrequencies(recordRef, alts, afList, ref, alleles, stopAtAltEnd, af, badAf);
}

bool applyGermlineFrequencies(const std::string& recordRef, const VcfAlts& alts, const std::string& afList,
                              const std::string& ref, const std::vector<PHMMAllele>& alleles, bool stopAtAltEnd,
                              std::vector<double>& af, std::optional<std::string>* badAf) {
    if (alts.listed() == 0) return true;
    const std::string gRef = symbolicAsCode(recordRef);
    ListWalk afs(afList);
    std::string alt, value;
    for (size_t next = 0;;) {
        const bool haveAlt = next < alts.listed();
        if (haveAlt) alt.assign(alts.text(next++));
        if (!haveAlt && stopAtAltEnd) return true;
        const bool haveAf = afs.next(value);
        // Reached when a list has run out. Two ALTs with one AF fail unless stopAtAltEnd is set;
        // lists that end together succeed.
        if (!haveAlt || !haveAf) return stopAtAltEnd || haveAlt == haveAf;
        const std::string gAlt = symbolicAsCode(alt);
        double f = 0;
        const VcfNumber read = readVcfDouble(value.c_str(), &f);
        if (read == VcfNumber::Missing) continue;
        // Frequencies set by earlier pairs stay in af when the walk fails here.
        if (read != VcfNumber::Ok || f < 0 || f > 1) {
            if (badAf) *badAf = value;
            return false;
        }
        for (size_t k = 0; k < alleles.size(); ++k)
            if (sameVariantWithReferenceTail(gRef, gAlt, ref,
                                             std::string(alleles[k].bases, size_t(alleles[k].length))))
                af[k] = f;
    }
}
