// Per-PCR-cycle error rates of the branch-tree models fitted from the family
// histograms of the training sites.
#pragma once

#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"

namespace UMI_MODEL {

class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;

// Fits the per-cycle substitution rates from counts, installs them as the
// model's cycle_rates and rebuilds its tree. Always true.
bool calc_mu_base(UMIBaseErrorModelByBigData& model, const LocusAlleleCount& counts);
// The same for indels (sites whose major class is "no indel").
bool calc_mu_indel(UMIIndelErrorModelByBigData& model, const LocusAlleleCount& counts);
// The estimates q[1..7] (q[0] unused) of one threshold setting, before the
// cycle adjustment: sites whose families of two number more than nxThresh
// and are at least pxThresh clean; sizes of more than 100000 families. False
// when the base fit of cycle 1 lacks points (q then holds what was fitted).
bool estimate_mu_cycles(const LocusAlleleCount& counts, bool isBase, long nxThresh, double pxThresh,
                        bool bypassQualCheck, int debug, double q[8]);

// From the estimates q[1..7], the rate list: q where it decreases, an
// exponential fit of ln q beyond. False (out untouched) when fewer than two
// consecutive positive estimates from q[2] on decrease.
bool create_mu_model(const double* q, std::vector<double>& out, int debug);

}  // namespace UMI_MODEL
