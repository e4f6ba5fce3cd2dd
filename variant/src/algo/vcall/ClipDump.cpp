// Debug listings of read clips.
#include "algo/vcall/ClipDump.h"

#include <algorithm>
#include <cstdint>

namespace {

// Both listings share this body; padded selects whether mates and padding change what is shown.
void dumpClipLines(FILE* out, const std::vector<ReadClip>& clips, bool padded) {
    std::vector<char> baseBuffer;
    std::vector<uint8_t> qualBuffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read* r = c.read;
        fprintf(out, "R%d\t%s\t%u\t", int(i), r->qname ? r->qname : "", c.sloc + 1);
        const uint8_t* q = r->getQuals();
        // A quality pointer alone is not enough: without hasQualities the line ends after the
        // bases.
        const bool hasQuals = q && r->hasQualities();
        const char* bases = reinterpret_cast<const char*>(r->getBases()) + c.soff;
        const uint8_t* quals = hasQuals ? q + c.soff : nullptr;
        // An end before the start counts as an empty clip; cast directly, it would become a huge
        // size.
        size_t n = size_t(std::max(c.eoff - c.soff, 0));
        if (padded && (c.mate || c.padded())) {
            n += size_t(c.padLeft) + size_t(c.padRight);
            // The buffers are resized to the padded length before they are filled, and outlive
            // this block because bases and quals may point into them until the line is written.
            baseBuffer.resize(n);
            bases = getClipBasesPadded(baseBuffer.data(), c);
            if (hasQuals) {
                qualBuffer.resize(n);
                quals = getClipQuals(qualBuffer.data(), c);
            }
        }
        fwrite(bases, 1, n, out);
        if (quals) {
            fputc('\t', out);
            for (size_t k = 0; k < n; ++k) fputc(char(quals[k] + 33), out);
        }
        fputc('\n', out);
    }
}

}  // namespace

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) { dumpClipLines(out, clips, false); }

void dumpClips(FILE* out, const std::vector<ReadClip>& clips) { dumpClipLines(out, clips, true); }
