/*
 * Measures per-base quality tags within the bounds of their record and puts OQ back as base
 * qualities. restoreOriginalQualities checks the OQ length through qualityTagLength before it
 * changes anything, so a wrong length throws with the read still as it was.
 */
#include "readdata/filters/QualityTags.h"

#include <cstring>
#include <string>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {
// Quality characters stay printable: '!' (0) to '~' (93).
inline char qualChar(int v) { return char(v < 33 ? 33 : v > 126 ? 126 : v); }
}  // namespace

int qualityTagLength(const bam1_t* b, const uint8_t* t) {
    if (*t != 'Z') return -1;
    const uint8_t* end = b->data + b->data_len;
    const size_t room = size_t(end - (t + 1));
    // The search stops at the end of the record's data; using up all the room means there is no
    // closing zero, hence -1.
    const size_t n = strnlen(reinterpret_cast<const char*>(t + 1), room);
    return n == room ? -1 : int(n);
}

Read* restoreOriginalQualities(Read* read, bool removeOQ, bool removeBiBd) {
    const bam1_t* b = &static_cast<BAMRead*>(read)->bam;
    const uint8_t* oq = bam1_aux_find(b, "OQ");
    const int len = b->core.l_seq;
    // OQ of another type is not a quality string: nothing to restore from.
    if (oq && *oq != 'Z') oq = nullptr;
    if (oq && qualityTagLength(b, oq) != len)
        throw RuntimeError(formatError(ERR_FMT("Read %s has OQ length not consistent with seq length\n"), read->qname));
    const bool dropBiBd = removeBiBd && (bam1_aux_find(b, "BI") || bam1_aux_find(b, "BD"));
    if (!oq && !dropBiBd) return read;
    // Copied out first: oq points into the old record, which may not be the one writableBAMRead
    // returns.
    std::string saved;
    if (oq) saved.assign(reinterpret_cast<const char*>(oq + 1), size_t(len));
    BAMRead* out = writableBAMRead(read, 0);
    uint8_t* q = bam1_qual(&out->bam);
    if (oq) {
        // 'I' (73) gives 73 - 33 = 40; a character below '!' is raised to it and gives 0.
        for (int i = 0; i < len; ++i) q[i] = uint8_t(qualChar(saved[size_t(i)]) - 33);
        if (removeOQ) bam1_aux_erase(&out->bam, bam1_aux_find(&out->bam, "OQ"));
    }
    if (removeBiBd) {
        bam1_aux_erase(&out->bam, bam1_aux_find(&out->bam, "BI"));
        bam1_aux_erase(&out->bam, bam1_aux_find(&out->bam, "BD"));
    }
    out->biOffset = out->bdOffset = 0;
    return out;
}
