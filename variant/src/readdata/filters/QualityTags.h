// The per-base quality tags that read transforms keep beside the base
// qualities: OQ (the qualities before a change), BI and BD (insertion and
// deletion qualities), all text tags of one phred + 33 character per base.
#pragma once

#include <cstdint>

struct bam1_t;
class Read;

// Characters of a text tag (t points at its type byte), -1 when the tag is
// not text or runs off the record.
int qualityTagLength(const bam1_t* b, const uint8_t* t);

// Puts the OQ qualities back as base qualities (erasing OQ when removeOQ)
// and erases BI and BD when removeBiBd. Returns the read changed in place, a
// changed copy when other views share it, or the read unchanged when there is
// nothing to do. Throws RuntimeError for an OQ whose length is not the read
// length. read must be a BAMRead.
Read* restoreOriginalQualities(Read* read, bool removeOQ, bool removeBiBd);
