// ".idx" loader of plain-text data files (fixed windows or interval trees).
// The input is the whole index file. Loaded beside a missing data file (so
// the size check in the header does not stop the load), every contig it
// names answers region queries; loaded beside a real VCF (the one the seeds
// index), that VCF is read region by region through it, so byte ranges
// pointing anywhere must give an error, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "FuzzSupport.h"
#include "readdata/index/LinearIndex.h"

namespace {

const uint32_t kEdges[] = {0, 1, 7999, 8000, 100000, 1u << 26, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string vcf = fuzz::scratchPath("in.vcf");
    fuzz::writeFile(vcf + ".idx", data, size);
    LinearIndex index{GenomeIndex::Param()};
    try {
        if (!index.load(vcf.c_str())) return 0;
        fuzz::queryEveryContig(index, kEdges);
    } catch (const Exception&) {
        return 0;
    }
    const std::string real = fuzz::scratchCopy("vcf-files/truth.vcf", "data.vcf");
    fuzz::writeFile(real + ".idx", data, size);
    fuzz::readIndexedVcf(real);
    return 0;
}
