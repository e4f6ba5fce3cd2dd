// VCF header and data-line parser. The input is VCF text. The header is read
// from memory and every following line is parsed on its own (in a buffer of
// exactly its size) with its INFO and sample fields walked. Then the text is
// indexed as a file, plain and as a BGZF copy, and read back region by
// region through the indexed reader the callers use.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Exception.h"
#include "FuzzSupport.h"
#include "GenomeIndex.h"
#include "IOHandle.h"
#include "VCFCache.h"
#include "VCFHeader.h"
#include "VCFIndexing.h"

namespace {

constexpr size_t kMaxLines = 2000;

void parseLines(const uint8_t* data, size_t size, size_t from, int32_t samples) {
    size_t lines = 0;
    while (from < size && lines++ < kMaxLines) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + from, '\n', size - from));
        const size_t end = nl ? size_t(nl - data) : size;
        std::unique_ptr<char[]> line(new char[end - from + 1]);
        memcpy(line.get(), data + from, end - from);
        line[end - from] = 0;
        VCFCache::Event ev;
        if (ev.parse(line.get()) == 0) fuzz::walkFields(ev, samples);
        from = end + 1;
    }
}

void readHeader(const uint8_t* data, size_t size, size_t* dataStart, int32_t* samples) {
    MemoryIOHandle in(data, size);
    VCFHeader header;
    (void)header.read(&in);
    *dataStart = in.position();
    *samples = int32_t(header.samples.size());
    (void)header.getContigs();
    const char *number, *type, *description;
    size_t pos = 0;
    while (const VCFHeader::Definition* d = header.findDef("INFO", nullptr, pos))
        (void)header.getInfoDef(d->id.c_str(), number, type, description);
    pos = 0;
    while (const VCFHeader::Definition* d = header.findDef("FORMAT", nullptr, pos))
        (void)header.getFormatDef(d->id.c_str(), number, type, description);
    pos = 0;
    while (header.getMeta(nullptr, pos)) {
    }
    (void)header.uniquifySamples();
    MallocIOHandle out;
    (void)header.write(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t dataStart = 0;
    int32_t samples = 0;
    readHeader(data, size, &dataStart, &samples);
    parseLines(data, size, dataStart, samples);

    const std::string plain = fuzz::scratchPath("in.vcf");
    const std::string packed = fuzz::scratchPath("copy.vcf.gz");
    removeIndexFiles(plain.c_str());
    removeIndexFiles(packed.c_str());
    fuzz::writeFile(plain, data, size);
    try {
        indexVcfFile("fuzz", nullptr, plain.c_str(), nullptr);
        fuzz::readIndexedVcf(plain);
        indexVcfFile("fuzz", nullptr, plain.c_str(), packed.c_str());
        fuzz::readIndexedVcf(packed);
    } catch (const Exception&) {
    }
    return 0;
}
