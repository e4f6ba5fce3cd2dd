// Checks partial VCF outputs before they are concatenated into one file, so
// that a concatenation can neither hold a part twice nor come out unsorted
// beside an index that claims otherwise.
#pragma once

#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

// Throws InvalidArgument, naming the algo and the files, for a part given
// twice (same file under any name), a part not sorted in itself, or parts
// whose records do not follow one another in genome order. contigs gives
// the genome order; contigs missing from it rank after it, in the order
// they first appear.
void checkVcfPartOrder(const std::string& algo, const std::vector<std::string>& parts,
                       const std::vector<Contig>& contigs);

// Throws InvalidArgument (RuntimeError for a read error), naming the algo
// and the file, unless every part is a whole sorted VCF of one run, as a
// sorted merge of the parts needs: a header (the file format line first,
// then the column line) before the records, the contigs (names, lengths,
// order) and the sample columns of the first part, records only on contigs
// of `contigs` (the merge's order, which drops records elsewhere), sorted by
// contig and position, every line ended and a BGZF part's end-of-file block.
// A part given twice is refused too.
void checkSortedVcfParts(const std::string& algo, const std::vector<std::string>& parts,
                         const std::vector<Contig>& contigs);

// Throws InvalidArgument unless the name of a --shard run's VCF output says
// how it is written (".gz": BGZF with a tabix index; ".vcf": plain text with
// a linear index): a part named otherwise is written as plain text, and a
// merge into a ".vcf.gz" output cannot read it.
void checkShardPartName(const std::string& algo, const std::string& path);
