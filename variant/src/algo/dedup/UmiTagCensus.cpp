/*
 * Walks the aux tags of BAM reads, raising a flag at the first match and until then noting tag
 * names in a 65536-bit set. The warning is built from that set. Scanning threads share both, so
 * ask for the warning only after the scans have finished.
 */
#include "algo/dedup/UmiTagCensus.h"

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {
constexpr size_t kNameWords = 65536 / 64;
}

UmiTagCensus::UmiTagCensus(const std::string& tag) : names_(new std::atomic<uint64_t>[kNameWords]) {
    tag_[0] = tag.size() > 0 ? tag[0] : '\0';
    tag_[1] = tag.size() > 1 ? tag[1] : '\0';
    // new[] may leave the atomics without a value, so the words are cleared before scan() sets
    // bits.
    for (size_t i = 0; i < kNameWords; ++i) names_[i].store(0, std::memory_order_relaxed);
}

void UmiTagCensus::scan(const std::vector<Read*>& reads) {
    if (seen()) return;
    for (const Read* r : reads) {
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        if (!b) continue;
        const uint8_t* p = bam1_aux(&b->bam);
        const uint8_t* end = b->bam.data + b->bam.data_len;
        while (p + 3 <= end) {
            if (p[0] == uint8_t(tag_[0]) && p[1] == uint8_t(tag_[1])) {
                seen_.store(true, std::memory_order_release);
                return;
            }
            // The two name bytes form the bit index: RX is 0x5258 = 21080, so word 329, bit 24.
            const unsigned name = unsigned(p[0]) << 8 | p[1];
            const uint64_t bit = uint64_t(1) << (name & 63);
            std::atomic<uint64_t>& word = names_[name >> 6];
            // Loading first spares an atomic write for names already noted; fetch_or keeps bits
            // other threads set in the same word.
            if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_relaxed);
            p += 3 + bam1_aux_value_size(p + 2);
        }
    }
}

std::string UmiTagCensus::otherTags() const {
    std::string out;
    if (seen()) return out;
    // Counting up yields the names sorted by first byte, then second.
    for (unsigned name = 0; name < 65536; ++name) {
        if (!(names_[name >> 6].load(std::memory_order_relaxed) >> (name & 63) & 1)) continue;
        if (!out.empty()) out += ", ";
        out += char(name >> 8);
        out += char(name & 0xff);
    }
    return out;
}

std::string UmiTagCensus::warning(const std::string& algo, const std::string& origin) const {
    if (seen()) return std::string();
    const std::string others = otherTags();
    return "Warning: " + algo + ": no read carries the UMI tag " + std::string(tag_, 2) + " (" + origin + "); " +
           (others.empty() ? std::string("the reads carry no tags") : "the reads carry the tags " + others) + "\n";
}
