// Panel-of-normals files (HDF5). The input is a panel file; one that loads is
// used the way copy-number calling uses it: a sample of ones laid out on its
// targets, divided by its target factors and tangent-normalised, which must
// not fail.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/TangentNormal.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Matrices grow with the product of the declared extents: keep inputs to
    // panels of a few targets.
    if (size > 64 * 1024) return 0;
    const std::string in = fuzz::scratchPath("in.h5");
    fuzz::writeFile(in, data, size);
    std::unique_ptr<cnv::PanelOfNormals> panel;
    try {
        panel = std::make_unique<cnv::PanelOfNormals>(in);
    } catch (const Exception&) {
        return 0;
    }
    const cnv::TargetWeightMatrix& logNormals = *panel->logNormalMatrix;
    cnv::TargetWeightMatrix sample(int(logNormals.targets.size()), 1);
    sample.targets = logNormals.targets;
    sample.sampleNames = {"fuzz"};
    for (int i = 0; i < sample.nRows; ++i) sample.set(i, 0, 1.0);
    try {
        std::unique_ptr<cnv::TangentNormalResult> r = sample.tangentNormalize(*panel);
        if (!r || !r->tangentNormalized) abort();
    } catch (const Exception& e) {
        fprintf(stderr, "a loaded panel did not normalise a sample: %s\n", e.what());
        abort();
    }
    return 0;
}
