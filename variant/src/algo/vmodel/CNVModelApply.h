// CNVModelApply: scores a copy-number segment call set with a trained
// CNVModel and writes the segments with their copy-number state, class
// probabilities, genotype and symbolic allele, leaving out segments that
// are neutral with a probability above 1 - emit_conf.
#pragma once

#include <string>

#include "algo/vmodel/ModelApplyAlgo.h"

class CNVModelApply : public ModelApplyAlgo {
public:
    CNVModelApply(const AlgoContext& ctx, int argc, char** argv);

    // The neutral-probability cut of an emit_conf text, 1 - v: a confidence
    // in [0, 1], read whole; anything else throws InvalidArgument naming algo
    // and the option.
    static double emitThresholdOf(const std::string& algo, const char* text);

protected:
    void addHeaderLines(VCFHeader& header) override;
    void prepareClone(VariantModel& clone) override;

private:
    double emitThreshold = 0.9;
};
