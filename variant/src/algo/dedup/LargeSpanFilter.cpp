#include "algo/dedup/LargeSpanFilter.h"

#include "readdata/bam/BamRecord.h"

bam1_t* LargeSpanRawReadFilter::apply(bam1_t* record, int) {
    const uint16_t flag = record->core.flag;
    if (!(flag & 0x1) || (flag & 0x90C)) return nullptr;
    // The left end of a pair has the positive insert size.
    const int64_t isize = (flag & 0x10) ? -int64_t(record->core.tlen) : int64_t(record->core.tlen);
    return isize >= threshold ? record : nullptr;
}

std::unique_ptr<RawReadFilter> LargeSpanRawReadFilter::clone() const {
    return std::unique_ptr<RawReadFilter>(new LargeSpanRawReadFilter(threshold));
}
