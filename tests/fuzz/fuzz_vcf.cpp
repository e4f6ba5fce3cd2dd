// VCF header and data-line parser. The input is VCF text. The header is read
// from memory and every following line is parsed on its own (in a buffer of
// exactly its size) with its INFO and sample fields walked. Then the text is
// indexed as a file, plain and as a BGZF copy, and read back region by
// region through the indexed reader the callers use; and it is put in order
// by the external sort, whose indexed output is read back the same way.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "FuzzSupport.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFIndexing.h"
#include "readdata/vcf/VcfSorter.h"

#include <sys/stat.h>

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

void readHeader(const uint8_t* data, size_t size, VCFHeader& header, size_t* dataStart) {
    MemoryIOHandle in(data, size);
    (void)header.read(&in);
    *dataStart = in.position();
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
    VCFHeader copy(header);
    (void)copy.uniquifySamples();
    MallocIOHandle out;
    (void)copy.write(&out);
}

// The external sort that puts lines of any order into one indexed file, read
// back through its index. Lines on contigs the header does not list are
// dropped.
void sortAndRead(const std::string& plain, const VCFHeader& header) {
    std::vector<Contig> contigs;
    for (const auto& kv : header.getContigs()) {
        contigs = kv.second;  // names point into the header
        break;
    }
    if (contigs.empty()) return;
    const std::string sorted = fuzz::scratchPath("sorted.vcf.gz");
    const std::string tmp = fuzz::scratchPath("sort-tmp");
    mkdir(tmp.c_str(), 0700);
    removeIndexFiles(sorted.c_str());
    try {
        VcfSorter sorter("fuzz", &contigs, sorted, 8, 2);
        sorter.setHeader(header);
        sorter.tempDir = tmp;
        sorter.addFile(plain);
        sorter.close();
    } catch (const Exception&) {
        return;
    }
    fuzz::readIndexedVcf(sorted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t dataStart = 0;
    VCFHeader header;
    readHeader(data, size, header, &dataStart);
    parseLines(data, size, dataStart, int32_t(header.samples.size()));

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
    sortAndRead(plain, header);
    return 0;
}
