// Site-wide INFO annotators: allele counts, GQ statistics, MAPQ-0 reads, GC
// content, tandem repeats and inbreeding / excess heterozygosity.
#pragma once

// p-value of the exact test that the heterozygotes are too many for
// Hardy-Weinberg proportions given the allele counts.
double excessHetPValue(int homRef, int het, int homVar);
