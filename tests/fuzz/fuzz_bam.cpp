// BAM header and record decoder. The input is the uncompressed BAM stream
// (magic, header text, contig table, records), framed into BGZF blocks here;
// an input that already is gzip data is read as it is. Every record the
// decoder accepts goes through what the readers do with one: the merged
// header's contig and read-group lookups, the CIGAR, base and tag walkers,
// printing, comparison, and writing it back out.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "BamHandle.h"
#include "BamRecord.h"
#include "Exception.h"
#include "FuzzSupport.h"
#include "IOHandle.h"
#include "ReadFileHeader.h"

namespace {

constexpr int kMaxRecords = 4096;

void exercise(const bam_header_t* h, const ReadFileHeader* merged, bam1_t* b, bam1_t* prev) {
    static char text[1 << 16];
    static char seq[1 << 16];
    const bam1_core_t& c = b->core;
    for (int level = 0; level <= 2; ++level) bam1_print(b, text, sizeof text, level, h->ref_name, h->n_ref);
    (void)bam1_validate(h, b);
    (void)bam1_extended_flags(b);
    (void)cigar_query_length(b);
    (void)cigar_ref_length(b);
    (void)bam1_record_end(b);
    (void)bam_reg2bin(uint32_t(c.pos), uint32_t(bam1_record_end(b)));
    std::vector<uint32_t> cigar(bam1_cigar(b), bam1_cigar(b) + c.n_cigar_op);
    (void)cigarVectorToString(cigar);
    if (c.l_seq < int32_t(sizeof seq)) bam1_seq_decode(c.l_seq, bam1_seq(b), seq, c.flag & BAM_FREVERSE);
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    for (const uint8_t* f : fields) {
        aux_format(text, sizeof text, f);
        (void)aux_int_value(f + 2);
        (void)aux_string_value(f + 2);
    }
    (void)bam1_aux_find(b, "RG");
    if (merged) {
        try {
            (void)merged->getReadGroup(b, 0);
        } catch (const Exception&) {
        }
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> copy(bam1_clone(b), bam1_destroy);
        try {
            merged->translateTids(copy.get(), 0);
        } catch (const Exception&) {
        }
    }
    if (prev) {
        (void)bam1_core_compare(prev, b, false, 0);
        int core = 0;
        (void)bam1_compare(prev, b, 2, nullptr, &core, false, 0);
        (void)bam1_cigar_compare(prev, b, true);
        (void)bam1_insert_size(prev, b);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file = fuzz::asBgzf(data, size);
    BAMImpl bam(new MemoryIOHandle(file.data(), file.size()), "fuzz.bam");
    bam.open("r");
    if (bam.readHeader() < 0) return 0;
    const bam_header_t* h = bam.header();

    std::unique_ptr<ReadFileHeader> merged;
    try {
        std::vector<BAMHandle*> inputs{&bam};
        merged.reset(new ReadFileHeader(inputs, nullptr, 1));
    } catch (const Exception&) {
    }

    // Everything read is written back: the writer must take any record the
    // reader accepts.
    BAMImpl out(new MallocIOHandle(), "fuzz.out.bam");
    out.open("w1");
    out.setHeader(bam_header_dup(h));
    (void)out.writeHeader();

    bam1_t* rec = nullptr;
    bam1_t* prev = nullptr;
    for (int n = 0; n < kMaxRecords; ++n) {
        if (bam.bam_read1(rec) <= 0) break;
        exercise(h, merged.get(), rec, prev);
        (void)out.write(rec);
        if (!prev) prev = bam1_init();
        bam1_assign(prev, rec);
    }
    bam1_destroy(rec);
    bam1_destroy(prev);
    bam_header_t* written = out.header();
    (void)out.close();
    if (written) {
        bam_header_free(written);
        free(written);
    }
    return 0;
}
