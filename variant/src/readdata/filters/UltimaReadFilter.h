// Flow-based reads: turns the per-base homopolymer error tags "tp" and "t0"
// into insertion/deletion qualities (BI/BD) and base qualities, or puts back
// the qualities kept in OQ.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/reads/ReadFilter.h"

class BAMRead;

class UltimaReadFilter : public ReadFilter {
public:
    enum : uint32_t { KEEP_OQ = 1, USE_OQ = 2, REMOVE_BI_BD = 4, REMOVE_OQ = 8 };

    explicit UltimaReadFilter(const std::string& name) : ReadFilter(name) {}

    bool setOptions(const char* args) override;
    // The read changed in place, a changed copy when other views share it,
    // or the read unchanged. Throws RuntimeError for per-base tags whose
    // length is not the read length.
    Read* apply(Read* read) override;
    // Room for the BI, BD (and OQ) tags the read will receive.
    int extraSize(const ReadGroup* readGroup, const bam1_t* record) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    int32_t flatBaseQual = -1;  // -1: each base gets the lower of its BI and BD
    int32_t flatInsQual = 40;
    int32_t flatDelQual = 40;
    uint32_t flags = 0;
    std::string rgid;

private:
    Read* restoreOQ(Read* read);
    // Per-clone scratch: the read's bases and qualities, the new tag texts.
    std::string bases_, quals_, bi_, bd_, oq_;
};
