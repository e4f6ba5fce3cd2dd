// The END of a VCF record as its INFO column gives it.
// In readdata/genome, below readdata/vcf, because interval lists read VCF records too.
#pragma once

#include <cstdint>
#include <string_view>

enum class InfoEnd { Absent, Malformed, Found };

// The first INFO entry whose key is exactly key (the text ends at its end or
// at the first tab, CR or LF): true with its value, or with a value whose
// data() is null for a bare flag; false when there is none.
bool vcfInfoEntry(std::string_view info, std::string_view key, std::string_view* value);

// Looks for the first INFO entry whose key is exactly "END"; the text ends at
// its end or at the first tab, CR or LF. Found: the value is a positive
// decimal (digits only), stored in `end`, and one past 32 bits reads as
// LOCUS_MAX (the end of any contig). Absent: no such entry, a bare END flag
// or the missing value "END=.". Malformed: any other value ("", "0", "-3",
// "12x"). `end` changes only when Found, so a caller that sets it to the
// record's own end first keeps that end when END is absent or malformed.
InfoEnd vcfInfoEnd(std::string_view info, uint32_t& end);

// The END of a record at 1-based pos on contig chrom as the end of its span
// (the reading of the common VCF libraries): Found as vcfInfoEnd, but Absent
// when END lies before pos or a CHR2 entry names another contig, as the
// breakend records of translocation callers have (CHR2=chr1;END=1000 at
// chr2:5000), whose END is a position on the partner contig.
InfoEnd vcfSpanEnd(std::string_view info, std::string_view chrom, uint32_t pos, uint32_t& end);
