// The joint genotyper's last annotator: it turns the per-sample fields that
// the generic annotation computed from merged likelihoods back into what the
// inputs said (their GQ, their calls for model-likelihood inputs), drops
// likelihood keys nobody asked for and values that were only synthesised,
// and the phasing fields of samples without a call.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "readdata/vcf/VariantContext.h"

class GTFixer : public Annotator {
public:
    // keep: the likelihood keys ("PL", "ML") the records keep.
    GTFixer(std::set<std::string> keep, bool modelLikelihoods);

    // Needs the record's priv to point at the site's MergedSample list.
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;

    // GT text of allele counts over merged alleles; removed alleles (alts of
    // length 0) take no number. phase: -1 unphased, 0 ascending, 1 larger first.
    static std::string fmtgt(const std::vector<Allele>& alts, int ploidy, const std::vector<int>& counts, int phase);

    std::set<std::string> keep;
    bool modelLikelihoods;
};
