/*
 * Reads SAM output line by line and moves clip hits and candidate breakpoints to the alignments it
 * finds. SamReader::run splits and filters a line and takes its read name apart into kind, middle
 * and index; apply then picks the entry by kind and index. Single-sided kinds are settled hit by
 * hit. Two-sided kinds gather a candidate's L hits in pair_ and match them as R hits arrive, so
 * its L lines must come together and before its R lines. A malformed line ends the run with -1,
 * and changes made before it stay.
 */
#include "algo/DIze/realign/RealignSam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/DataNumber.h"
#include "base/Exception.h"
#include "readdata/io/TextLines.h"

namespace {

constexpr int32_t kNone = ClipRealignment::kNoHit;

bool parseInt(const char* text, int64_t& out) {
    return readWholeInt64(text, INT64_MIN, INT64_MAX, &out) == NumberText::Ok;
}

// One alignment line, its read name taken apart.
struct SamHit {
    const char* prefix;
    const char* middle;
    int64_t index;
    std::string rname;
    int32_t pos;
    int32_t mapq;
    bool forward;
};

// The L alignments of the current two-sided candidate, per prefix kind.
struct PairState {
    // Kept per kind, so ID candidate 0 arriving after DD candidate 0 still counts as new and
    // clears the collected L hits.
    int64_t lastL[2] = {kNone, kNone};  // DD, ID
    PositionListMap lists;
    DepthSlotMap slots;
    float best = 0;
};

class SamReader {
public:
    SamReader(const std::string& path, const ClipPointerLists& clips, std::vector<CoverageReader>& coverage,
              const std::vector<std::string>& samples, ClipRealignments& realigns, RealignCandidateLists& lists,
              int32_t maxSvLen, bool lenient)
        : path_(path), clips_(clips), coverage_(coverage), samples_(samples), realigns_(realigns), lists_(lists),
          maxSvLen_(maxSvLen), lenient_(lenient) {}

    int run();

private:
    void wrongLine(const std::vector<char*>& fields) const;
    // False when the hit names no existing record.
    bool apply(int code, const SamHit& h);
    bool clipHit(const SamHit& h);
    bool twoSided(int code, const SamHit& h);
    std::vector<float> depthAround(int64_t p, const std::string& contig) {
        // The window reaches 50 bases either way, with its start held at 0: p = 30 gives 0 to 80.
        return meanCoverages(coverage_, samples_, p < 50 ? 0 : p - 50, p + 50, contig, contig);
    }
    bool twoSamples() const { return samples_.size() == 2; }

    const std::string& path_;
    const ClipPointerLists& clips_;
    std::vector<CoverageReader>& coverage_;
    const std::vector<std::string>& samples_;
    ClipRealignments& realigns_;
    RealignCandidateLists& lists_;
    int32_t maxSvLen_;
    bool lenient_;
    PairState pair_;
};

void SamReader::wrongLine(const std::vector<char*>& fields) const {
    std::fprintf(stderr, "Wrong line from: %s:", path_.c_str());
    for (const char* f : fields) std::fprintf(stderr, " %s", f);
    std::fprintf(stderr, "\n");
}

int SamReader::run() {
    // The aligner's output this run wrote in its scratch folder.
    const std::unique_ptr<TextLineReader> file = TextLineReader::open(path_);
    if (!file) {
        std::fprintf(stderr, "Failed to open SAM file %s: %s\n", path_.c_str(), std::strerror(errno));
        return -1;
    }
    std::string line;
    for (;;) {
        std::string_view text;
        try {
            // The end of the file is the only way to return 0.
            if (!file->next(&text)) return 0;
        } catch (const RuntimeError& e) {
            std::fprintf(stderr, "Failed to read SAM file %s: %s\n", path_.c_str(), e.what());
            return -1;
        }
        // Taken apart in place: a copy the fields point into.
        line.assign(text);
        char* raw = &line[0];
        if (raw[0] == '@') continue;
        const std::vector<char*> fields = splitAt(raw, '\t');
        int64_t flag = 0, pos = 0, mapq = 0;
        // SAM has 11 mandatory columns. An empty line splits into one field and is therefore
        // rejected as well.
        if (fields.size() < 11 || !parseInt(fields[1], flag) || !parseInt(fields[3], pos) ||
            !parseInt(fields[4], mapq)) {
            wrongLine(fields);
            return -1;
        }
        // Flag bit 4 marks an unmapped read, which has no position to use; bit 16, tested below,
        // marks the reverse strand.
        if (flag & 4) continue;
        // Prefix before the first "_", index after the last, the contig between.
        char* qname = fields[0];
        // Contig names may contain underscores, so only the outer two separate: RS_chr_1_5 gives
        // prefix RS, middle chr_1 and index 5.
        char* first = std::strchr(qname, '_');
        char* last = std::strrchr(qname, '_');
        int64_t index = -1;
        if (!first || first == last || !parseInt(last + 1, index) || index < 0) {
            std::fprintf(stderr, "Wrong Qname:");
            for (const char* p : splitAt(qname, '_')) std::fprintf(stderr, " %s", p);
            std::fprintf(stderr, "\n");
            return -1;
        }
        *first = '\0';
        *last = '\0';
        const int code = svReadNamePrefix(qname);
        if (code < 0) {
            std::fprintf(stderr, "Unrecognized SV prefix: %s\n", qname);
            // An unknown prefix skips just this line, unlike a malformed name, which ends the run.
            continue;
        }
        const SamHit h{qname, first + 1, index, fields[2], int32_t(pos), int32_t(mapq), !(flag & 16)};
        // These kinds carry their own contig as the middle part and accept only forward hits on
        // it. Lenient mode lifts this for RS, letting clip hits on other contigs or the reverse
        // strand through.
        if ((code == kPrefixDS || code == kPrefixIS || (code == kPrefixRS && !lenient_)) &&
            (!h.forward || h.rname != h.middle))
            continue;
        if (!apply(code, h)) {
            *first = '_';
            *last = '_';
            wrongLine(fields);
            return -1;
        }
    }
}

bool SamReader::apply(int code, const SamHit& h) {
    switch (code) {
    case kPrefixRS:
        return clipHit(h);
    case kPrefixDS: {
        if (size_t(h.index) >= lists_.delDupSingle.size()) return false;
        RealignCandidate& c = lists_.delDupSingle[size_t(h.index)];
        // Keeps the hit nearest to the fixed end pos1. With pos1 = 1000 and pos2 = 9000, a hit at
        // 1400 becomes pos2 and a later one at 3000 is ignored.
        if (std::llabs(int64_t(h.pos) - c.pos1) < std::llabs(int64_t(c.pos2) - c.pos1)) c.pos2 = h.pos;
        return true;
    }
    case kPrefixIS: {
        if (size_t(h.index) >= lists_.invSingle.size()) return false;
        RealignCandidate& c = lists_.invSingle[size_t(h.index)];
        const int64_t p = int64_t(h.pos) + c.shift1;
        // dir turns the distance into a signed one, positive on the expected side of pos2. With
        // pos2 = 1000, p = 1500 gives 500 for dir 1, and p = 600 gives 400 for dir -1 but -400,
        // hence dropped, for dir 1.
        const int64_t m = int64_t(c.dir) * (p - c.pos2);
        if (m < 0 || m > maxSvLen_) return true;
        if (!twoSamples()) {
            if (m < int64_t(c.pos1) + c.shift1 - c.pos2) c.pos1 = int32_t(p);
            return true;
        }
        std::vector<float> d = depthAround(p, c.contig);
        // The ratio is taken before d is moved into the candidate. ratio1 falls with each accepted
        // hit, so the lowest ratio wins.
        const float r = depthRatio(d);
        if (r < c.ratio1) {
            c.pos1 = int32_t(p);
            c.ratio1 = r;
            (c.dir == -1 ? c.depth1 : c.depth2) = std::move(d);
        }
        return true;
    }
    case kPrefixDD:
    case kPrefixID:
        return twoSided(code, h);
    default:  // FS, FD
        // Accepted without looking at the index, so these lines neither change anything nor stop
        // the run.
        return true;
    }
}

bool SamReader::clipHit(const SamHit& h) {
    const auto clips = clips_.find(h.middle);
    const auto hits = realigns_.find(h.middle);
    if (clips == clips_.end() || hits == realigns_.end()) return false;
    const size_t i = size_t(h.index);
    if (i >= clips->second.size() || i >= hits->second.size()) return false;
    const int64_t b = clips->second[i]->pos;
    ClipRealignment& r = hits->second[i];
    const bool ownNew = h.rname == h.middle, ownStored = r.contig == h.middle;
    // The first hit is taken as it is, a hit on the clip's own contig replaces one elsewhere, and
    // among own hits the nearest wins. For a clip at 5000, hits on another contig, then at 90000,
    // then at 5200 end with 5200.
    if (r.pos == kNone || (!ownStored && ownNew) ||
        (ownStored && ownNew && std::llabs(h.pos - b) < std::llabs(int64_t(r.pos) - b))) {
        r.pos = h.pos;
        r.mapq = h.mapq;
        r.contig = h.rname;
    }
    return true;
}

bool SamReader::twoSided(int code, const SamHit& h) {
    const bool inversion = code == kPrefixID;
    std::vector<RealignCandidate>& list = inversion ? lists_.invDouble : lists_.delDupDouble;
    if (size_t(h.index) >= list.size()) return false;
    RealignCandidate& c = list[size_t(h.index)];
    const bool left = std::strcmp(h.middle, "L") == 0;
    const int64_t pos = h.pos;
    // The full sequence length is used and the alignment's CIGAR is not consulted, so gaps do not
    // shift the breakpoint.
    const int64_t len = int64_t(left ? c.seq1.size() : c.seq2.size());
    const int64_t shift = left ? c.shift1 : c.shift2;
    // The breakpoint is L's end and R's start on the forward strand, swapped on the reverse: a
    // 60-base L at 1000 gives 1060 or 1000. An inversion counts shift from the end that comes
    // first: shift 20 gives 1020 or 1040.
    int64_t bp;
    if (inversion)
        bp = h.forward ? pos + shift : pos + len - shift;
    else if (left)
        bp = h.forward ? pos + len : pos;
    else
        bp = h.forward ? pos : pos + len;
    const int side = h.forward ? 1 : 0;
    const bool depthSlots = inversion && twoSamples();
    if (left) {
        int64_t& last = pair_.lastL[inversion ? 1 : 0];
        // A new index starts a new candidate, so the L hits of the previous one are dropped and
        // best restarts from the candidate's own ratios.
        if (h.index != last) {
            pair_.lists.clear();
            pair_.slots.clear();
            if (depthSlots) pair_.best = c.ratio1 + c.ratio2;
        }
        last = h.index;
        if (!depthSlots) {
            pair_.lists[h.rname][size_t(side)].push_back(int32_t(bp));
            return true;
        }
        std::vector<float> d = depthAround(bp, h.rname);
        auto found = pair_.slots.find(h.rname);
        if (found == pair_.slots.end()) {
            found = pair_.slots.emplace(h.rname, std::array<DepthSlot, 2>{}).first;
            // Both strands start from the candidate's own depth with no position, so an L hit has
            // to improve on that depth before pairBestScore can use the slot.
            for (DepthSlot& s : found->second) s.depth = c.depth1;
        }
        DepthSlot& slot = found->second[size_t(side)];
        const bool bothTwo = d.size() == 2 && slot.depth.size() == 2;
        if ((bothTwo && depthRatio(d) < depthRatio(slot.depth)) ||
            (slot.depth.size() == 2 && depthRatio(slot.depth) > -1 && d.size() != 2)) {
            slot.depth = std::move(d);
            slot.pos = int32_t(bp);
        }
        return true;
    }
    if (depthSlots)
        pairBestScore(c, pair_.slots, pair_.best, depthAround(bp, h.rname), int32_t(bp), side, h.rname);
    else
        pairNarrowest(c, pair_.lists, int32_t(bp), side, coverage_, samples_, h.rname);
    return true;
}

}  // namespace

int svReadNamePrefix(const char* text) {
    // The index is returned as the code and compared with the kPrefix constants, so the table's
    // order must match theirs.
    static const char* const kNames[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD"};
    for (int i = 0; i < 7; ++i)
        if (std::strcmp(text, kNames[i]) == 0) return i;
    return -1;
}

int readRealignedSam(const std::string& samPath, const ClipPointerLists& clipsByContig,
                     std::vector<CoverageReader>& coverage, const std::vector<std::string>& samples,
                     ClipRealignments& clipRealignments, RealignCandidateLists& candidates, int32_t maxSvLen,
                     bool lenient) {
    // The reader keeps references to these arguments, and the realignments and candidates are
    // updated in place.
    SamReader reader(samPath, clipsByContig, coverage, samples, clipRealignments, candidates, maxSvLen, lenient);
    return reader.run();
}
