// TNModelApply: scores a tumor/normal call set with a trained TNModel and
// writes it with INFO ML_PROB and FILTER MLrejected.
#pragma once

#include "algo/vmodel/ModelApplyAlgo.h"

class TNModelApply : public ModelApplyAlgo {
public:
    TNModelApply(const AlgoContext& ctx, int argc, char** argv);

protected:
    void addHeaderLines(VCFHeader& header) override;
};
