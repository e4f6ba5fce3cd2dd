// Reads of the UMI benchmarks: unpaired BAM-backed reads on contig 0.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

// The end passed to bam1_fill is pos plus the reference length of the CIGAR. Only seq.size() is
// passed as the length, so quals must hold one value per base. The temporary record b is destroyed
// before the read is returned.
inline std::unique_ptr<BAMRead> makeBenchRead(const std::string& name, int pos, const std::vector<uint32_t>& cigar,
                                              const std::string& seq, const std::vector<uint8_t>& quals) {
    bam1_t* b = bam1_init();
    const int32_t end = pos + int32_t(cigar_ref_length(cigar.data(), int(cigar.size())));
    bam1_fill(b, name.c_str(), int(name.size()), 0, 0, pos, end, 60, int(cigar.size()), cigar.data(), -1, -1, 0,
              int(seq.size()), seq.c_str(), quals.data(), 0, nullptr);
    std::unique_ptr<BAMRead> r(new BAMRead(b, nullptr, 0));
    bam1_destroy(b);
    return r;
}
