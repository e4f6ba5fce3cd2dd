/*
 * Rewrites per-sample FORMAT values of one record. annotate walks ctx.sampleNames and reads the
 * likelihoods and the MergedSample list at the same index, so the three must share one order.
 * Unwanted likelihood keys go first, then GQ is settled, and the call comes last, with fmtgt
 * rendering its text. addHeaderLines drops the same keys from the header, which keeps header and
 * records in agreement.
 */
#include "algo/vcall/convelder/GTFixer.h"

#include <cassert>
#include <utility>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/convelder/ConvelderSite.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const AnnotationKeyDef kNoKeys[] = {{0, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

GTFixer::GTFixer(std::set<std::string> k, bool model)
    : Annotator(kNoKeys, false), keep(std::move(k)), modelLikelihoods(model) {}

void GTFixer::addHeaderLines(VCFHeader& header) {
    for (const char* key : {"PL", "ML"})
        if (!keep.count(key)) header.removeFormat(key);
}

std::string GTFixer::fmtgt(const std::vector<Allele>& alts, int ploidy, const std::vector<int>& counts, int phase) {
    std::string out;
    if (counts.empty()) {
        for (int i = 0; i < ploidy; ++i) out += i ? "/." : ".";
        return out.empty() ? std::string(".") : out;
    }
    // Output numbers: removed alternates take none.
    std::vector<int> number(counts.size(), -1);
    int next = 0;
    // Length 0 marks a removed alternate: with alternate lengths 1, 0, 1 the alleles are numbered
    // 0, 1, -1, 2, so counts {0, 0, 1, 1} print as ./2 when unphased.
    for (size_t k = 0; k < counts.size(); ++k)
        if (k == 0 || (k - 1 < alts.size() && alts[k - 1].length != 0)) number[k] = next++;
    std::vector<int> called;
    for (size_t k = 0; k < counts.size(); ++k)
        for (int c = 0; c < counts[k]; ++c) called.push_back(number[k]);
    char sep = '/';
    if (phase == 1) {
        assert(ploidy == 2 && phase == 1 && "ploidy == 2 && ph == 1");
        // called follows allele order up to here, so counts {1, 1} give 0, 1 and print as 1|0
        // after the swap.
        std::swap(called.front(), called.back());
        sep = '|';
    } else if (phase == 0) {
        sep = '|';
    }
    for (size_t i = 0; i < called.size(); ++i) {
        if (i) out += sep;
        out += called[i] < 0 ? std::string(".") : std::to_string(unsigned(called[i]));
    }
    return out;
}

void GTFixer::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    assert(vc.priv && "priv");
    const auto& samples = *static_cast<const std::vector<MergedSample>*>(vc.priv);
    const auto& names = *ctx.sampleNames;
    for (size_t i = 0; i < names.size(); ++i) {
        const int ploidy = (*ctx.genotypeLikelihoods)[i].ploidy;
        if (ploidy == 0) continue;
        VariantContext::ValueMap& f = vc.format[names[i]];
        for (const char* key : {"PL", "ML"})
            if (!keep.count(key)) f.erase(key);
        const MergedSample& m = samples[i];
        if (m.gq < 0) {
            // A negative gq carries flags as its complement: -6 gives 5, which drops PL and leaves
            // the GT already present.
            const int flags = ~m.gq;
            if (flags & 4) f.erase("PL");
            if (flags & 2) f.erase("GQ");
            if (flags & 1) continue;  // a synthesised reference block keeps its call
        } else {
            f.erase("GQ");
            vc.addFormat(names[i], "GQ", m.gq);
        }
        if (modelLikelihoods) {
            f.erase("GT");
            vc.addFormatf(names[i], "GT", "%s", fmtgt(*ctx.alts, ploidy, m.alleleCounts, m.phase).c_str());
        } else if (i >= ctx.calledAlleleCounts.size() || ctx.calledAlleleCounts[i].empty()) {
            f.erase("PGT");
            f.erase("PID");
        }
    }
}
