// TBI and CSI loader. The input is the uncompressed index (magic first),
// framed into BGZF blocks here; an input that already is gzip data is used
// as it is. It is loaded as ".tbi" and as ".csi" (the loader must refuse the
// wrong kind cleanly), each time eagerly and on demand, and every contig it
// names answers region queries. An index that loads is then put beside a
// real bgzipped VCF (the one the seeds index), which is read region by
// region through it: chunks pointing anywhere give an error, never a crash.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "FuzzSupport.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/index/Tabix.h"

namespace {

const uint32_t kEdges[] = {0, 1, 16383, 16384, 100000, 1u << 26, 1u << 29, 0x7FFFFFFF, 0xFFFFFFFF};

bool loadAs(const std::string& data, const std::string& ext, const std::vector<uint8_t>& bytes, bool lazy) {
    fuzz::writeFile(data + ext, bytes.data(), bytes.size());
    GenomeIndex::Param param;
    param.lazyLoad = lazy;
    param.coarse = lazy;
    Tabix index(param);
    bool loaded = false;
    try {
        loaded = index.load(data.c_str());
        if (loaded) fuzz::queryEveryContig(index, kEdges);
    } catch (const Exception&) {
    }
    fuzz::removeFile(data + ext);
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string vcf = fuzz::scratchPath("in.vcf.gz");
    std::vector<uint8_t> bytes = fuzz::asBgzf(data, size);
    // On-demand loading only starts at 16385 bytes of index; pad small
    // inputs past it with a run of empty blocks after the end-of-file
    // block (the loader stops at the trailer, the size is what counts).
    std::vector<uint8_t> padded(bytes);
    while (padded.size() < 16385)
        padded.insert(padded.end(), BGZFHandle::kEofBlock, BGZFHandle::kEofBlock + BGZFHandle::kEofSize);
    for (const char* ext : {".tbi", ".csi"}) {
        const bool loaded = loadAs(vcf, ext, bytes, false);
        loadAs(vcf, ext, padded, true);
        if (!loaded) continue;
        const std::string real = fuzz::scratchCopy("vcf-files/truth.vcf.gz", "data.vcf.gz");
        fuzz::writeFile(real + ext, bytes.data(), bytes.size());
        fuzz::readIndexedVcf(real);
        fuzz::removeFile(real + ext);
    }
    return 0;
}
