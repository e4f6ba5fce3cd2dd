// Orders of BAM records shared by the stream merges and the UMI code.
#pragma once

struct bam1_t;

// Read names as C strings; on equal names a first-of-pair record comes first.
// A strict weak order.
bool bam_qname_less(const bam1_t* a, const bam1_t* b);
// bam1_compare at level 2 finds a before b.
bool bam_order_less(const bam1_t* a, const bam1_t* b);
