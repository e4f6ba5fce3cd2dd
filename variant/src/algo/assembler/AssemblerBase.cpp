/*
 * Prepares the input of a local assembly and judges its output. getReadSequenceList collects the
 * reference, the given haplotypes and the read clips, with runs of 'Z' around them when anchorLen
 * is set, and handleAnchor later takes those runs off the candidate paths. evaluateHaps then ranks
 * candidates by the sequences of such a list that they contain. Anchored sequences share the
 * member seqBuffer, so building another list with the same assembler invalidates the previous one.
 */
#include "algo/assembler/AssemblerBase.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "algo/assembler/haplotype/Haplotype.h"
#include "base/DiagnosticFiles.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

namespace {

const char kRefName[] = "ref";
const char kGivenName[] = "activeAllele";
constexpr int kGivenCount = 1000;

const char* sampleOf(const Read* r) {
    return r->rg && r->rg->sample ? r->rg->sample : "";
}

// Qualities are written as in FASTQ, with 33 added: quality 30 prints as '?'.
void writeQuals(FILE* out, const uint8_t* q, int n) {
    fputs(" Q:", out);
    for (int i = 0; i < n; ++i) fputc(char(q[i] + 33), out);
    fputc('\n', out);
}

// Soft-clipped reference length before and after the read's aligned part.
int headClip(const ReadClip& c) { return c.sloc < c.read->pos ? int(c.read->pos - c.sloc) : 0; }
int tailClip(const ReadClip& c) { return c.eloc > c.read->end ? int(c.eloc - c.read->end) : 0; }

}  // namespace

// Unanchored entries are given pointers to the bases of the haplotypes and reads themselves,
// anchored ones pointers into seqBuffer. In both forms the reference comes first, then the given
// haplotypes, then the clips in input order.
std::unique_ptr<GRAPH::ReadSequenceList> AssemblerBase::getReadSequenceList(
    const std::vector<ReadClip>& clips, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
    FILE* debugOut, int minLen) {
    static ProfileCounter* timer = getProfileCounter("\"assemble_addRead\"");
    ProfileTimer t(timer);
    assert(anchorLen >= 0);
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        new GRAPH::ReadSequenceList(minLen, uint8_t(minBaseQual & 0xff)));
    // Per-clip quality scratch, sized once for the longest window.
    size_t longest = 0;
    for (const ReadClip& c : clips) longest = std::max(longest, size_t(c.eoff - c.soff + c.padLeft + c.padRight));
    // One buffer serves all clips and is freed on return, so addSequence must be done with the
    // qualities before it returns.
    std::vector<uint8_t> qbuf(longest);

    if (anchorLen == 0) {
        const int rl = int(ref.length);
        list->add(kRefName, GRAPH::UNNAMED_SAMPLE, ref.bases, 0, rl, 1, true, 0, rl);
        for (const Haplotype* h : haps)
            list->add(kGivenName, GRAPH::UNNAMED_SAMPLE, h->bases, 0, int(h->length), kGivenCount, false, 0,
                      int(h->length));
        if (debugOut) fputs("sorted read clips : \n", debugOut);
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& c = clips[i];
            const Read* r = c.read;
            const int n = c.eoff - c.soff;
            const int h = headClip(c), tl = tailClip(c);
            // Padding only belongs to anchored lists; the mate cap only to
            // linked clips.
            const uint8_t* q = (!c.mate || c.padded()) ? r->getQuals() + c.soff : getClipQuals(qbuf.data(), c);
            const char* bases = reinterpret_cast<const char*>(r->getBases()) + c.soff;
            if (debugOut) {
                fprintf(debugOut, "%s %d:%u:%s\n", sampleOf(r), int(i), unsigned(c.sloc + 1), r->qname);
                fwrite(bases, 1, size_t(std::max(n, 0)), debugOut);
                writeQuals(debugOut, q, n);
            }
            // The last two arguments bound the aligned part within the clip: 100 bases with 10
            // soft-clipped in front and 5 behind give 10 and 95. Empty clips are skipped.
            if (n > 0) list->addSequence(*r, bases, q, n, h, n - tl);
        }
        return list;
    }

    const int n = anchorLen;
    // The full size is computed before anything is added, because the list gets pointers into the
    // buffer and a later growth would leave them dangling. With anchorLen 10 a reference of 300
    // bases takes 320 bytes.
    size_t bufflen = size_t(n) + ref.length + size_t(n);
    for (const Haplotype* h : haps) bufflen += size_t(n) + h->length + size_t(n);
    for (const ReadClip& c : clips) {
        int s, e;
        c.getPaddedOffsets(s, e);
        // Skips the same empty clips as the loop that fills the buffer; the two must agree, or the
        // final assert on bp fails.
        if (e > s) bufflen += size_t(e - s);
    }
    // Filling with 'Z' writes all anchors and paddings at once; the copies below touch the real
    // bases alone.
    seqBuffer.assign(bufflen, 'Z');
    char* buf = seqBuffer.data();
    size_t bp = 0;
    auto putAnchored = [&](const char* bases, size_t len) {
        char* start = buf + bp;
        memcpy(start + n, bases, len);  // the anchors are already 'Z'
        bp += len + 2 * size_t(n);
        return start;
    };
    {
        const int len = int(ref.length) + 2 * n;
        const char* s = putAnchored(ref.bases, ref.length);
        list->add(kRefName, GRAPH::UNNAMED_SAMPLE, s, 0, len, 1, true, 0, len);
        if (debugOut) fprintf(stderr, "Add ref : %.*s\n", len, s);
    }
    for (const Haplotype* h : haps) {
        const int len = int(h->length) + 2 * n;
        const char* s = putAnchored(h->bases, h->length);
        list->add(kGivenName, GRAPH::UNNAMED_SAMPLE, s, 0, len, kGivenCount, false, 0, len);
        if (debugOut) fprintf(stderr, "Add hap : %.*s\n", len, s);
    }
    if (debugOut) fputs("sorted read clips : \n", debugOut);
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        int ps, pe;
        c.getPaddedOffsets(ps, pe);
        const int L = pe - ps;
        if (L <= 0) continue;
        char* w = buf + bp;
        // Copied behind the left padding, so the padding on both sides keeps its 'Z' characters.
        memcpy(w + c.padLeft, c.read->getBases() + c.soff, size_t(c.eoff - c.soff));
        bp += size_t(L);
        const uint8_t* q = getClipQuals(qbuf.data(), c);
        const int head = c.sloc < c.read->pos ? c.padLeft + int(c.read->pos - c.sloc) : 0;
        const int tail = L - tailClip(c);
        if (debugOut) {
            fprintf(debugOut, "%s %d:%u:%s len %d sc(%d,%d) anchor(%d,%d)\n", sampleOf(c.read), int(i),
                    unsigned(c.sloc + 1), c.read->qname, L, head, tail, int(c.padLeft), int(c.padRight));
            fwrite(w, 1, size_t(L), debugOut);
            writeQuals(debugOut, q, L);
        }
        list->addSequence(*c.read, w, q, L, head, tail);
    }
    assert(bp == bufflen);
    (void)bufflen;
    return list;
}

// "ZZZACGTZZ" becomes "ACGT" with both flags set; a 'Z' inside the sequence is left alone. A path
// made of 'Z' alone ends up empty with is_start set and is_end not.
void AssemblerBase::handleAnchor(const Haplotype&, std::vector<HaplotypeInfo>& infos) const {
    for (HaplotypeInfo& hi : infos) {
        std::string& b = hi.bases;
        if (!b.empty() && b[0] == 'Z') {
            size_t m = 0;
            while (m < b.size() && b[m] == 'Z') ++m;
            b.erase(0, m);
            hi.is_start = true;
        } else {
            // A start flag without an anchor run is a contradiction. A second pass over the same
            // candidates would also trip this, since the first has removed the runs and set the
            // flags.
            assert(!hi.is_start);
        }
        if (!b.empty() && b.back() == 'Z') {
            // The front run is already gone, so b[0] is not 'Z' and j stops at 1 or above.
            size_t j = b.size() - 1;
            while (j > 0 && b[j - 1] == 'Z') --j;
            b.resize(j);
            hi.is_end = true;
        } else {
            assert(!hi.is_end);
        }
    }
}

// Greedy elimination. readCovCnt holds how many remaining candidates contain a sequence, and
// unique sums the counts of sequences with one holder left. Say A and B share a sequence of count
// 5 and B alone has one of count 3. A goes first with p_distinct 0, which makes the shared one
// unique to B, so B goes with 8. The output is B, A, both with p_cover 8.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out) {
    out.clear();
    const int nHap = int(haps.size());
    const size_t nRead = list.entries.size();
    // A cover entry is either 0 or the sequence's count, so one bit per pair
    // holds the table: H x R bits instead of H x R ints.
    const size_t words = (nRead + 63) / 64;
    std::vector<uint64_t> cover(haps.size() * words, 0);
    auto covers = [&](int h, size_t r) { return (cover[size_t(h) * words + r / 64] >> (r % 64)) & 1; };
    std::vector<size_t> hapLen(haps.size());
    for (int h = 0; h < nHap; ++h) hapLen[size_t(h)] = strlen(haps[size_t(h)]);
    std::vector<int> readCovCnt(nRead, 0);
    std::vector<HapCoverInfo> info(haps.size());
    for (int h = 0; h < nHap; ++h) info[size_t(h)].iH = h;
    for (size_t r = 0; r < nRead; ++r) {
        const GRAPH::ReadSequence& s = list.entries[r].sequence;
        const char* text = s.bases + s.start;
        // A sequence of length 0 counts as contained in all candidates.
        const size_t len = size_t(std::max(s.stop - s.start, 0));
        for (int h = 0; h < nHap; ++h) {
            if (len > hapLen[size_t(h)]) continue;
            // An exact substring search by length, as the list's sequences are not taken to be
            // NUL-terminated.
            if (len && !memmem(haps[size_t(h)], hapLen[size_t(h)], text, len)) continue;
            cover[size_t(h) * words + r / 64] |= uint64_t(1) << (r % 64);
            readCovCnt[r] += 1;
            info[size_t(h)].o_cover += s.count;
        }
    }
    std::vector<int> unique(haps.size(), 0);
    for (size_t r = 0; r < nRead; ++r) {
        if (readCovCnt[r] != 1) continue;
        for (int h = 0; h < nHap; ++h)
            if (covers(h, r)) {
                unique[size_t(h)] += list.entries[r].sequence.count;
                break;
            }
    }
    // Saved before the removals start, because unique grows as candidates drop out.
    for (int h = 0; h < nHap; ++h) info[size_t(h)].o_distinct = unique[size_t(h)];
    std::vector<char> removed(haps.size(), 0);
    for (int step = 0; step < nHap; ++step) {
        int worst_iH = -1;
        for (int h = 0; h < nHap; ++h) {
            if (removed[size_t(h)]) continue;
            // Ties go to the candidate with the smaller o_cover, and then to the lower index,
            // since the comparisons are strict. This keeps the order the same from run to run.
            if (worst_iH < 0 || unique[size_t(h)] < unique[size_t(worst_iH)] ||
                (unique[size_t(h)] == unique[size_t(worst_iH)] &&
                 info[size_t(h)].o_cover < info[size_t(worst_iH)].o_cover))
                worst_iH = h;
        }
        assert(worst_iH >= 0);
        removed[size_t(worst_iH)] = 1;
        HapCoverInfo rec = info[size_t(worst_iH)];
        rec.p_distinct = unique[size_t(worst_iH)];
        out.push_back(rec);
        const uint64_t* row = cover.data() + size_t(worst_iH) * words;
        for (size_t w = 0; w < words; ++w) {
            // Visits the set bits of the row, lowest first; bits & (bits - 1) clears the one just
            // handled.
            for (uint64_t bits = row[w]; bits; bits &= bits - 1) {
                const size_t r = w * 64 + size_t(__builtin_ctzll(bits));
                // Work is needed just when the count falls to 1: the one candidate left then gains
                // the sequence's count. At 0 no holder remains.
                if (--readCovCnt[r] != 1) continue;
                for (int h = 0; h < nHap; ++h)
                    if (!removed[size_t(h)] && covers(h, r)) {
                        unique[size_t(h)] += list.entries[r].sequence.count;
                        break;
                    }
            }
        }
    }
    std::vector<HapCoverInfo>& orderedHapCoverInfo = out;
    assert((int)orderedHapCoverInfo.size() == nHap);
    for (size_t iR = 0; iR < nRead; ++iR) assert(readCovCnt[iR] < 2);
    (void)orderedHapCoverInfo;
    // The candidate removed last was the most needed, so reversing puts it first.
    std::reverse(out.begin(), out.end());
    int running = 0;
    for (HapCoverInfo& rec : out) {
        // p_cover of an entry is thus the count of sequences held by at least one candidate up to
        // and including it, which shows what adding the next one gains.
        running += rec.p_distinct;
        rec.p_cover = running;
    }
}

namespace {

std::string dumpFileName(const std::string& name) {
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '_');
    return file;
}

// Returns before calling write when neither output is on, so a disabled dump costs no rendering.
// The text is rendered once and serves both the file and standard error.
template <class Write>
void dumpGraph(const AssemblerBase& a, const std::string& name, Write write) {
    if (!a.debug && (a.debugFlags & 4) == 0) return;
    std::ostringstream text;
    write(text);
    if (a.debug) writeDumpFile(name, text.str());
    if (a.debugFlags & 4) fprintf(stderr, "C %s\n%s", dumpFileName(name).c_str(), text.str().c_str());
}

}  // namespace

// The name is flattened here, so callers can pass it with its '/' characters.
void writeDumpFile(const std::string& name, const std::string& text) {
    // Regions assembled at once may dump under the same name: the last write
    // wins whole. A dump that cannot be written is skipped.
    (void)writeDiagnosticFile(dumpFileName(name), text);
}

void AssemblerBase::dumpKmerGraph(const GRAPH::SeqKmerGraph& graph, const std::string& name) const {
    dumpGraph(*this, name, [&](std::ostream& out) { GRAPH::printSeqKmerGraphDot(graph, out, pruneFactor, true); });
}

void AssemblerBase::dumpSeqGraph(const GRAPH::SeqStringGraph& graph, const std::string& name) const {
    dumpGraph(*this, name, [&](std::ostream& out) { GRAPH::printSeqStringGraphDot(graph, out, pruneFactor, true); });
}
