// BAM header and record decoder. The input is the uncompressed BAM stream
// (magic, header text, contig table, records), framed into BGZF blocks here;
// an input that already is gzip data is read as it is. Every record the
// decoder accepts goes through what the readers do with one: the merged
// header's contig and read-group lookups, the CIGAR, base and tag walkers,
// printing, comparison, the read object the algos walk (for reads the
// default filters keep) and writing it back out. Then the file is indexed
// as a missing index is, and read again region by region through it.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "FuzzSupport.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

constexpr int kMaxRecords = 4096;

volatile unsigned g_sink;

// The read object of a record, as the read cache makes it and the algos use
// it. Reads flagged malformed (no read group, CIGAR not matching the bases,
// past the contig end...) are dropped by the default filters before anything
// walks their bases, so only the others are walked here.
void exerciseRead(const bam1_t* b, ReadGroup* rg) {
    BAMRead r(b, rg, 16);
    (void)r.getBIQuals();
    (void)r.getBDQuals();
    (void)r.unclippedStart();
    (void)r.unclippedEnd();
    int lead, trail;
    r.getSoftClips(lead, trail);
    r.getHardClips(lead, trail);
    (void)r.getCigarString();
    (void)r.flagString();
    bam1_t* out = bam1_init();
    try {
        r.toBam(out);
    } catch (const Exception&) {
    }
    bam1_destroy(out);
    if (r.combinedFlag() & (BAM_FUNMAP | READ_FMALFORMED_NCIGAR)) return;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    unsigned sum = 0;
    Read::AlignEvent ev;
    r.beginAlign(ev, r.pos, r.end, Read::SNP | Read::INS | Read::DEL | Read::SCL);
    for (int n = 0; n < 100000 && r.nextAlign(ev); ++n)
        for (int32_t k = ev.soff; k < ev.eoff; ++k) sum += bases[k] + quals[k];
    r.countClippedQualBases(lead, trail, 20);
    int soff, eoff;
    if (r.getAlignment(r.pos, r.end, soff, eoff))
        for (int32_t k = soff; k < eoff; ++k) sum += bases[k];
    ReadClip clip;
    if (r.getClip(r.pos, r.end, clip))
        for (int32_t k = clip.soff; k < clip.eoff; ++k) sum += r.clipGetQual(clip, k);
    g_sink = sum;
}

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
    ReadGroup* rg = nullptr;
    if (merged) {
        try {
            rg = merged->getReadGroup(b, 0);
        } catch (const Exception&) {
        }
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> copy(bam1_clone(b), bam1_destroy);
        try {
            merged->translateTids(copy.get(), 0);
        } catch (const Exception&) {
        }
    }
    try {
        exerciseRead(b, rg);
    } catch (const Exception&) {
        // A tag of the wrong type, say: an error for the caller to report.
    }
    if (prev) {
        (void)bam1_core_compare(prev, b, false, 0);
        int core = 0;
        (void)bam1_compare(prev, b, 2, nullptr, &core, false, 0);
        (void)bam1_cigar_compare(prev, b, true);
        (void)bam1_insert_size(prev, b);
    }
}

// Builds the index the way a missing one is built, then reads every contig
// (and the unplaced reads) through it.
void readByRegion(const std::vector<uint8_t>& file) {
    const std::string path = fuzz::scratchPath("in.bam");
    fuzz::writeFile(path, file.data(), file.size());
    try {
        std::unique_ptr<BamIndex> index(new BamIndex(path.c_str(), "0"));
        index->build(path.c_str());
        std::unique_ptr<BAMHandle> bam(openBamFile(path.c_str(), nullptr, 0));
        if (bam->readHeader() < 0) return;
        bam->setIndex(index.release());
        std::unique_ptr<BAMHandle::FetchState> fs(bam->newFetchState());
        const int n = bam->header()->n_ref;
        for (int tid = 0; tid < n && tid < 8; ++tid) {
            fs->fetch(tid, 0, 1 << 29, 0);
            for (int k = 0; k < kMaxRecords && fs->current(); ++k) fs->next();
        }
        fs->fetch(-1, 0, 0, 0);
        for (int k = 0; k < kMaxRecords && fs->current(); ++k) fs->next();
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file = fuzz::asBgzf(data, size);
    BAMImpl bam(std::make_unique<MemoryIOHandle>(file.data(), file.size()), "fuzz.bam");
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
    BAMImpl out(std::make_unique<MallocIOHandle>(), "fuzz.out.bam");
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
    readByRegion(file);
    return 0;
}
