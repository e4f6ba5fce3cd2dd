// CNVModelApply: scores a copy-number segment call set with a trained
// CNVModel and writes the segments with their copy-number state, class
// probabilities, genotype and symbolic allele, leaving out segments that
// are neutral with a probability above 1 - emit_conf.
#pragma once

#include "algo/vmodel/ModelApplyAlgo.h"

class CNVModelApply : public ModelApplyAlgo {
public:
    CNVModelApply(const AlgoContext& ctx, int argc, char** argv);

    // The neutral-probability cut of an emit_conf text: 1 - v below 1, else
    // 0; text that is not a number reads as 0.
    static double emitThresholdOf(const char* text);

protected:
    void addHeaderLines(VCFHeader& header) override;
    void prepareClone(VariantModel& clone) override;

private:
    double emitThreshold = 0.9;
};
