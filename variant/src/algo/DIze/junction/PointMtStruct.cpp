/*
 * Packs a clip record's bases into pooled words and reads them back in read orientation.
 * setSequences depends on side and pos being set beforehand, and the readers undo the reversal it
 * applies to 'R' records, so side must not change afterwards. The active flag lives in the record
 * or, once grouped, in its group.
 */
#include "algo/DIze/junction/PointMtStruct.h"

#include <cstdio>

#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

// The code stored for c; complemented when reversed. Other characters are
// reported and stored as A.
int packCode(char c, bool complement) {
    const int code = packedBaseCode(c);
    if (code >= 0) return complement ? 3 - code : code;
    std::fprintf(stderr, "Invalid base %c\n", c);
    return 0;
}

}  // namespace

void PointMtStruct::setSequences(const std::string& alt, const std::string& ref, BaseBlockPool& pool,
                                 const char* source) {
    // Both lengths are checked before any field changes, so a refused text leaves the record as it
    // was and the 16-bit casts below lose nothing.
    for (const std::string* part : {&alt, &ref}) {
        if (part->size() > kMaxPartLength)
            throw RuntimeError(formatError(
                ERR_FMT("%s: breakpoint at position %u has a %s sequence of %zu bases, more than %zu\n"),
                source, pos, part == &alt ? "alt" : "ref", part->size(), kMaxPartLength));
    }
    altLength = uint16_t(alt.size());
    refLength = uint16_t(ref.size());
    const size_t n = alt.size() + ref.size();
    bases = pool.take(packedWords(n));
    if (side == 'R') {
        // Reverse complement of alt, then of ref: codes 3 - c, read backwards.
        int64_t i = 0;
        // Each part is reversed by itself, which keeps the clip in front: an alt of AAC is stored
        // as GTT, followed by the reversed anchor.
        for (const std::string* part : {&alt, &ref}) {
            for (size_t k = part->size(); k-- > 0;) setPackedBase(bases, i++, packCode((*part)[k], true));
        }
    } else {
        int64_t i = 0;
        for (char c : alt) setPackedBase(bases, i++, packCode(c, false));
        for (char c : ref) setPackedBase(bases, i++, packCode(c, false));
    }
}

std::string PointMtStruct::altSequence() const {
    std::string s;
    unpackBases(bases, 0, altLength, s);
    return side == 'R' ? revCompString(s) : s;
}

std::string PointMtStruct::refSequence() const {
    std::string s;
    unpackBases(bases, altLength, refLength, s);
    return side == 'R' ? revCompString(s) : s;
}

char PointMtStruct::junctionBase() const {
    // Without anchored bases there is no base at the junction to read.
    if (refLength == 0) return 'N';
    // Index altLength holds the anchor base next to the clip. For 'R' it was stored complemented,
    // so 3 - code restores it.
    const int code = packedBase(bases, altLength);
    return kBaseLetters[side == 'R' ? 3 - code : code];
}

bool PointMtStruct::isActive(const std::vector<PMUGroup>& groups) const {
    return pmuIndex >= 0 ? groups[size_t(pmuIndex)].available != 0 : available != 0;
}

void PointMtStruct::clearActive(std::vector<PMUGroup>& groups) {
    // Must choose the flag by the same test as isActive, or a cleared record would still count as
    // active.
    if (pmuIndex >= 0)
        groups[size_t(pmuIndex)].available = 0;
    else
        available = 0;
}
