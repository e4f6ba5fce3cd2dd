// Allele depths and genotype likelihoods counted separately over long reads
// (unpaired) and short reads (paired) of hybrid calling.
#pragma once

class Read;

// True for a paired read whose XR tag ("contig,position,strand") places its
// earlier alignment on another contig, the other strand, or more than 300
// bases away. A realigned read is judged by the read it was built from.
bool isRemappedRead(const Read& read);
