/*
 * Compares two records by name or by full content; with no tag list, level 2 compares the raw tag
 * blocks.
 */
#include "readdata/bam/BamOrder.h"

#include <cstring>

#include "readdata/bam/BamRecord.h"

bool bam_qname_less(const bam1_t* a, const bam1_t* b) {
    const int r = strcmp(bam1_qname(a), bam1_qname(b));
    if (r) return r < 0;
    return (a->core.flag & BAM_FREAD1) && !(b->core.flag & BAM_FREAD1);
}

bool bam_order_less(const bam1_t* a, const bam1_t* b) {
    return bam1_compare(a, b, 2, nullptr, nullptr, false, 0) < 0;
}
