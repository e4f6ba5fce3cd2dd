// UMI error-model files. The input is a model file of any kind; a file that
// loads is saved and loaded again, which must succeed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every present base cell of another rate builds a 32 MiB table: keep
    // the inputs to a handful of cells.
    if (size > 160) return 0;
    const std::string in = fuzz::scratchPath("in.model");
    const std::string out = fuzz::scratchPath("out.model");
    fuzz::writeFile(in, data, size);
    UMI_MODEL::ErrorModelParam params;
    std::unique_ptr<UMI_MODEL::UMIErrorModel> m;
    try {
        m.reset(UMI_MODEL::loadErrorModel(params, in));
    } catch (const InvalidArgument&) {
        return 0;
    }
    for (int r = 0; r < 3; ++r) (void)m->getModel(2 + r, r);
    std::unique_ptr<UMI_MODEL::RepAwareErrorModel> ctx(m->getContextModel(3, 1));
    try {
        if (!m->save(out.c_str())) abort();
        std::unique_ptr<UMI_MODEL::UMIErrorModel> again(UMI_MODEL::loadErrorModel(params, out));
    } catch (const InvalidArgument& e) {
        fprintf(stderr, "a loaded model did not save and load again: %s\n", e.what());
        abort();
    }
    return 0;
}
