// FASTA and ".fai" reader. The input is the index text, a NUL byte, then the
// FASTA text (no NUL: the whole input is the index of an empty FASTA). The
// pair is opened as a reference and every contig is fetched in windows at
// its edges, across line ends and past its end, by the handle and by a copy
// sharing its index.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "FuzzSupport.h"
#include "readdata/genome/Interval.h"

namespace {

constexpr uint32_t kMaxFetch = 1 << 20;

void fetchAll(FAHandle& fa, const std::vector<Contig>& contigs) {
    static std::vector<char> out(kMaxFetch);
    for (size_t i = 0; i < contigs.size() && i < 64; ++i) {
        const char* name = contigs[i].name;
        const int64_t len = fa.contigLength(name);
        const uint32_t l = uint32_t(std::max<int64_t>(len, 0));
        const uint32_t windows[][2] = {
            {0, 60}, {59, 62}, {0, l}, {l ? l - 1 : 0, l + 5}, {l / 2, l / 2 + 1000}, {l, l + 1}, {5, 3}};
        for (const auto& w : windows) {
            const uint32_t end = std::min<uint64_t>(w[1], uint64_t(w[0]) + kMaxFetch);
            (void)fa.fetch(name, w[0], end, out.data());
        }
    }
    (void)fa.fetch("no-such-contig", 0, 10, out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t faiLen = nul ? size_t(nul - data) : size;
    const std::string fa = fuzz::scratchPath("in.fa");
    fuzz::writeFile(fa + ".fai", data, faiLen);
    fuzz::writeFile(fa, nul ? nul + 1 : data, nul ? size - faiLen - 1 : 0);

    FastaIndex index;
    if (index.load((fa + ".fai").c_str()) == 0) (void)index.save(fuzz::scratchPath("out.fai").c_str());

    try {
        FAHandle ref(fa.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ref.getContigs(contigs, byName);
        fetchAll(ref, contigs);
        FAHandle copy(ref);
        fetchAll(copy, contigs);
    } catch (const Exception&) {
    }
    return 0;
}
