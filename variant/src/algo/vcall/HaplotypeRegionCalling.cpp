// The region step of the haplotype callers: the reads of an assembled region
// scored against its haplotypes and realigned through the best one.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/genotype/RealignedRead.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"

namespace {

// Reads realigned per pool task.
constexpr unsigned kRealignChunk = 200;

// The length test comes first, so bases[0] is not read for an empty allele.
bool isNonRefAllele(const Allele& a) { return a.length == 1 && a.bases[0] == Allele::kCodeNonRef; }

// The reads the realignment made: the realigned clips whose read differs
// from the input clip's. They are freed with the region's scores, also when
// a step throws.
struct RealignedReads {
    // A reference, not a copy: the guard has to be declared after the scores it cleans up, so that
    // it is destroyed while both clip lists still exist.
    RegionScores& s;
    ~RealignedReads() {
        // The two lists are compared slot by slot, so realigned must keep the order and size of
        // clips until this runs. A clip that was skipped by the realignment still shares the input
        // read, which is not this guard's to free.
        for (size_t k = 0; k < s.realigned.size(); ++k)
            if (s.realigned[k].read != s.clips[k].read) delete s.realigned[k].read;
        // Emptying the list leaves no clip behind that points at a freed read.
        s.realigned.clear();
    }
};

// A haplotype that is the reference with one given multi-base substitution
// put in carries it as one allele, however its alignment cut it into events
// (a realigned haplotype may spell it as an insertion and a deletion): it
// gets a record of the allele at the given position.
void addSubstitutionCarrier(const Haplotype& h, int32_t index, const Haplotype& ref, RegionVarMap& vars) {
    // A pure substitution changes neither length nor reference span, so a haplotype that differs
    // in either cannot be this case. Equal lengths also let the two base strings be compared index
    // by index below.
    if (h.length != ref.length || h.loc.start != ref.loc.start || h.loc.stop != ref.loc.stop || !h.bases ||
        !ref.bases)
        return;
    // Where the haplotype differs from the reference: one stretch, at most.
    size_t first = 0, last = h.length;
    while (first < h.length && h.bases[first] == ref.bases[first]) ++first;
    // The haplotype spells the reference exactly and carries nothing.
    if (first == h.length) return;
    while (last > first && h.bases[last - 1] == ref.bases[last - 1]) --last;
    // Half-open reference span of the differing stretch. With the reference starting at 100 and
    // differences at offsets 4 to 6, first is 4 and last is 7, so the span is 104 to 107.
    const int64_t from = ref.loc.start + int64_t(first), to = ref.loc.start + int64_t(last);
    // Walks the sites backwards from the last one inside the stretch. Sites that begin after its
    // first changed base cannot cover it and are passed over; the nearest site at or before that
    // base is the one examined, and the walk ends there.
    for (auto it = vars.upper_bound(Locus(std::max<int64_t>(0, to - 1))); it != vars.begin();) {
        --it;
        if (int64_t(it->first) > from) continue;
        std::vector<RegionVariant>& entries = it->second;
        for (size_t k = 0; k < entries.size(); ++k) {
            const RegionVariant& g = entries[k];
            const int64_t end = int64_t(it->first) + g.ref.length;
            // Given alleles are the records with a negative index. One qualifies if it is a
            // substitution of two or more bases and reaches at least to the end of the stretch.
            if (g.index >= 0 || g.ref.length < 2 || g.alt.length != g.ref.length || end < to) continue;
            const size_t off = size_t(int64_t(it->first) - ref.loc.start);
            if (off + size_t(g.ref.length) > h.length ||
                memcmp(h.bases + off, g.alt.bases, size_t(g.alt.length)) != 0)
                continue;
            // The haplotype's own events may already have produced this record. A second one with
            // the same index and allele would list the haplotype twice at the site.
            bool known = false;
            for (const RegionVariant& e : entries)
                known = known || (e.index == index && e.alt.length == g.alt.length &&
                                  memcmp(e.alt.bases, h.bases + off, size_t(g.alt.length)) == 0);
            if (known) return;
            RegionVariant e;
            e.index = index;
            e.ref = PHMMAllele(ref.bases + off, g.ref.length);
            e.alt = PHMMAllele(h.bases + off, g.alt.length);
            // Growing the vector can invalidate g and the loop's view of entries, so the new
            // record is complete before this call and the function returns right after it.
            entries.push_back(e);
            return;
        }
        return;
    }
}

}  // namespace

// With a pool, 450 clips give a chunk of 200 and so pieces of 200, 200 and 50. At 200 clips or
// fewer, or without a pool, the chunk equals the clip count, which runRowChunks runs in the
// calling thread.
size_t realignChunkRows(size_t clips, bool pool) { return clips > kRealignChunk && pool ? kRealignChunk : clips; }

// Turns each haplotype's differences from the reference into records in vars, keyed by start
// position, and adds one scoring allele per haplotype. A record's index and the allele's place
// both equal the haplotype's place in the input, which is also its column in the likelihood
// matrix. In given mode vars must already hold the given sites, since events elsewhere are
// dropped. The reference haplotype used is returned for the realignment.
const Haplotype* buildRegionVariants(const std::vector<const Haplotype*>& haplotypes, bool givenMode,
                                     RegionVarMap& vars, std::vector<PHMMAllele>& alleles, int eventTypes,
                                     const Haplotype* reference, bool clipsAsIndels) {
    const Haplotype* ref = reference;
    // A reference passed by the caller wins; otherwise the first haplotype flagged as reference is
    // taken, so one of the two has to exist.
    for (size_t i = 0; !ref && i < haplotypes.size(); ++i)
        if (haplotypes[i]->isRef) ref = haplotypes[i];
    assert(ref != 0 && "ref != 0");
    alleles.clear();
    alleles.reserve(haplotypes.size());
    std::vector<Event> events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype& h = *haplotypes[i];
        events.clear();
        h.getEvents(*ref, events, 0);
        // State of the previous event kept for this haplotype; it is reset here so that a record
        // is not merged across haplotypes.
        bool havePrevious = false;
        int32_t previousStart = 0;
        // Given mode: this haplotype's substitution record at a given
        // multi-base substitution (its position and place in the entries),
        // and the end of that given allele's span.
        bool spanning = false;
        Locus spanStart = 0;
        size_t spanIndex = 0;
        int64_t spanEnd = 0;
        for (const Event& ev : events) {
            const bool clip = ev.type == Event::SOFT_CLIP && !clipsAsIndels;
            // Bits of the eventTypes mask: 1 for substitutions, 8 for soft clips, 2 for the
            // remaining types. With clipsAsIndels a clip is still selected by bit 8, though it is
            // then recorded as an indel.
            const int kind = ev.type == Event::SUBSTITUTION ? 1 : ev.type == Event::SOFT_CLIP ? 8 : 2;
            if (!(eventTypes & kind)) continue;
            const Locus start = Locus(ev.loc.start);
            // Looked up with find, because vars[start] would create the site and so widen the
            // given set.
            if (givenMode && vars.find(start) == vars.end()) {
                // Events are single bases: a substitution inside a given
                // multi-base substitution whose first base this haplotype
                // changes too joins that record, so that the haplotype spells
                // the allele as one.
                if (spanning && ev.type == Event::SUBSTITUTION && ev.loc.stop <= spanEnd) {
                    // With a given three-base substitution at 100, a haplotype changing 100 and
                    // 102 first gets a one-base record at 100; the event at 102 stops at 103, so
                    // both lengths become 3. The record is reached by position and index because
                    // its vector may have grown since.
                    RegionVariant& e = vars[spanStart][spanIndex];
                    e.ref.length = e.alt.length = int32_t(ev.loc.stop - int64_t(spanStart));
                } else {
                    // Another event type, or a substitution past the given allele's end, closes
                    // the record to further joining.
                    spanning = false;
                }
                continue;
            }
            spanning = false;
            const int64_t refOffset = int64_t(ev.loc.start) - ref->loc.start;
            const int32_t refLength = ev.loc.stop - ev.loc.start;
            // The event's reference bases are read straight from the reference haplotype, so an
            // event reaching outside it is dropped.
            if (refOffset < 0 || refOffset + refLength > int64_t(ref->length)) continue;
            const char* refBases = ref->bases + refOffset;
            const char* altBases = h.bases + ev.offset;
            if (!upperACGT(refBases, refLength) || !upperACGT(altBases, ev.length)) continue;
            // The site is created this late so that events rejected above leave no empty entry in
            // the map.
            std::vector<RegionVariant>& entries = vars[start];
            if (havePrevious && !clip && previousStart == ev.loc.start && !entries.empty()) {
                // A substitution at an indel's anchor: one record spanning both.
                RegionVariant& last = entries.back();
                // The previous event of this haplotype began at the same position, so the last
                // entry is its own record. A substitution at 100 (1 base to 1) followed by a
                // deletion anchored there (4 to 1) becomes one record of 4 to 1, its anchor base
                // being the changed one.
                last.ref.length = std::max(last.ref.length, refLength);
                last.alt.length = std::max(last.alt.length, ev.length);
            } else {
                RegionVariant e;
                e.index = int32_t(i);
                e.ref = PHMMAllele(refBases, refLength);
                // The mark keeps alleles of different kinds apart. A clip is a start clip when it
                // lies at offset 0 and the haplotype's CIGAR opens with S, otherwise an end clip.
                int32_t mark = ev.type == Event::SUBSTITUTION ? 0 : kIndelMark;
                if (clip) mark = ev.offset == 0 && !h.cigar.empty() && Cigar::getOp(h.cigar[0]) == CigarOperator::S
                                     ? kClipStartMark
                                     : kClipEndMark;
                e.alt = PHMMAllele(altBases, ev.length, mark);
                entries.push_back(e);
                if (givenMode && ev.type == Event::SUBSTITUTION) {
                    // The furthest end among the given substitutions at this position decides how
                    // far later events may join. Joining is switched on only if that end lies
                    // beyond this event: a given length of 3 at 100 ends at 103, past the stop at
                    // 101.
                    spanEnd = 0;
                    for (const RegionVariant& g : entries)
                        if (g.index < 0 && g.ref.length > 1 && g.alt.length == g.ref.length)
                            spanEnd = std::max<int64_t>(spanEnd, int64_t(start) + g.ref.length);
                    spanning = spanEnd > int64_t(ev.loc.stop);
                    spanStart = start;
                    spanIndex = entries.size() - 1;
                }
            }
            // A soft clip merges with nothing.
            havePrevious = !clip;
            previousStart = ev.loc.start;
        }
        // Runs after the events, so that a record they already made is found and not added again.
        if (givenMode && !h.isRef) addSubstitutionCarrier(h, int32_t(i), *ref, vars);
        const char* bases = h.bases ? h.bases : "";
        // A zero length means the bases are measured as a null-terminated string.
        size_t length = h.length ? h.length : strlen(bases);
        // A bracketed name is a symbolic allele, not sequence. It is replaced by its interned
        // form, which counts as one base long.
        if (length > 2 && bases[0] == '<' && bases[length - 1] == '>') {
            bases = internSymbolicAllele(bases, length);
            length = 1;
        }
        // Added for each haplotype, even one without events; skipping one would shift the later
        // columns against their haplotypes.
        alleles.emplace_back(bases, int32_t(length), h.isRef ? PHMMAllele::IS_REF : 0);
    }
    return ref;
}

// Marks the reads that are not to be scored by writing the unscored mark into the first value of
// their row, and returns how many there were. width is the number of haplotypes, the distance
// between two rows, and has to be at least 1.
size_t excludeClips(const std::vector<ReadClip>& clips, int minMapQual, int32_t readMask, size_t width,
                    double* likelihoods) {
    size_t excluded = 0;
    for (size_t k = 0; k < clips.size(); ++k) {
        const ReadClip& c = clips[k];
        const Read& r = *c.read;
        // At least 10 clipped-in bases are needed: offsets 5 to 14 hold 9 and are excluded, 5 to
        // 15 pass. A single flag bit shared with readMask is enough to exclude a read.
        if (c.eoff - c.soff <= 9 || int(r.mapq) < minMapQual || (r.combinedFlag() & uint32_t(readMask))) {
            likelihoods[k * width] = unscoredMark();
            ++excluded;
        }
    }
    return excluded;
}

void scoreReadChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                    double* likelihoods, unsigned begin, unsigned end, int debug) {
    static ProfileCounter* counter = getProfileCounter("pairhmm");
    ProfileTimer timer(counter);
    // Pool threads make their own scoring engines on first use.
    calcPairHMMLikelihoods(hmm, clips, alleles, likelihoods, begin, end, debug);
}

// Handles the clips from begin up to end: it picks the best haplotype from the likelihood row,
// aligns the read to it, carries that alignment over to the reference and replaces the clip's read
// with a new RealignedRead. A clip skipped on the way keeps its input read. Pieces touch separate
// clips and just read the likelihoods, so they can run side by side.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype* ref, std::vector<ReadClip>& clips, unsigned begin, unsigned end, int flags,
                      double tieMargin, bool softClipEndInsertions) {
    static ProfileCounter* counter = getProfileCounter("realign");
    ProfileTimer timer(counter);
    using namespace SMITHWATERMAN;
    // One aligner per piece, so threads share no alignment state.
    SWPairwiseAlignment aligner(OVERHANG_CLIP);
    const size_t H = haplotypes.size();
    if (H == 0) return;
    Cigar swCigar, cigar1, cigar2;
    for (unsigned i = begin; i < end && i < clips.size(); ++i) {
        const double* row = likelihoods.data() + size_t(i) * H;
        // NaN in the first value stands for the whole row: the read was excluded or has no usable
        // score.
        if (std::isnan(row[0])) continue;
        int best = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        // A later haplotype has to win by more than tieMargin, so on a tie the earlier one stays.
        // With a margin of 0.1 and a best of -5.0, a value of -4.95 is refused and -4.8 is taken.
        // If the whole row is minus infinity, best stays -1 and the read is skipped.
        for (size_t j = 0; j < H; ++j)
            if (row[j] - tieMargin > bestValue) {
                bestValue = row[j];
                best = int(j);
            }
        if (best < 0) continue;
        ReadClip& clip = clips[i];
        const Haplotype& hap = *haplotypes[size_t(best)];
        const char* readBases = reinterpret_cast<const char*>(clip.read->getBases()) + clip.soff;
        const int len = clip.eoff - clip.soff;
        swCigar.clear();
        SWPairwiseAlignmentResult result(&swCigar);
        aligner.align(result, hap.bases, int(hap.length), readBases, len, CigarUtils::swParameters);
        if (result.alignment_offset < 0) continue;
        cigar1.clear();
        // Combines read-to-haplotype with haplotype-to-reference into read-to-reference. The
        // result o counts from the haplotype's start: with the haplotype at 1000, the reference at
        // 990 and o at 25, the read lies at 1025 and refIndex is 35.
        const int o = CigarUtils::chainCigar(swCigar, hap.cigar, cigar1, result.alignment_offset);
        const int refIndex = o + hap.loc.start - ref->loc.start;
        // Indels in repeats can be placed in several equivalent ways; shifting them left gives
        // reads with the same indel the same position.
        CigarUtils::leftAlignCigarSequentially(cigar1, ref->bases, ref->length, readBases, size_t(len), refIndex, 0,
                                               cigar2, false);
        // The same debug bit that turns on the haplotype dump in calcRegion. Each CIGAR must
        // consume exactly the clip's bases, or a step of the chain has lost or added some.
        if (flags & 16) {
            assert(swCigar.getReadLength() == len && "swCigar.getReadLength() == len");
            assert(cigar1.getReadLength() == len && "cigar1.getReadLength() == len");
            assert(cigar2.getReadLength() == len && "cigar2.getReadLength() == len");
        }
        // The new read is built from the clip while it still points at the input read, so the
        // pointer is replaced only afterwards. From then on the caller owns the new read;
        // calcRegion frees it through RealignedReads.
        std::unique_ptr<RealignedRead> read(
            new RealignedRead(clip, Locus(o + hap.loc.start), cigar2, best, softClipEndInsertions));
        clip.read = read.release();
    }
}

// The engine gets its own copy of the BAM writer, while the PairHMM is kept as a plain pointer and
// has to outlive the engine.
HaplotypeCallerEngine::HaplotypeCallerEngine(const AlgoContext& ctx, VariantCallAlgo& algo, const Settings& scan,
                                             const Rules& r, const ActivityTable* table, const PairHMM* hmm,
                                             const HapBamWriter* bamTemplate, const DebugLocations* debug)
    : ActiveRegionEngine(ctx, algo, scan, r.ploidy, table), rules(r), pairHMM(hmm), debugLocations(debug) {
    if (bamTemplate) hapBamWriter.reset(new HapBamWriter(*bamTemplate));
}

HaplotypeCallerEngine::~HaplotypeCallerEngine() = default;

// Sends a record straight out or holds it back in records. Variant records first get the names in
// bndHaps; reference blocks, recognised by a non-reference first alternate, do not.
void HaplotypeCallerEngine::writeRecord(VariantContext& rec) {
    const bool refBlock = !rec.alts.empty() && isNonRefAllele(rec.alts[0]);
    if (!refBlock)
        for (const std::string& v : bndHaps) rec.addInfof("BNDHAP", "%s", v.c_str());
    if (!bufferRecords) {
        // Regions reach into the neighbouring shards, whose sites are
        // genotyped there too (and phased with the region's own here).
        if (Locus(rec.pos) < shardBegin || Locus(rec.pos) >= shardEnd) return;
        // The qualified call goes to the base engine's writer; an unqualified one would recurse.
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    // With nothing held back, a reference block cannot overtake an earlier record and need not be
    // buffered.
    if (records.empty() && refBlock) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    // A buffered reference block takes its reference base from the current window; a position
    // outside the window keeps the one it has.
    if (refBlock && Locus(rec.pos) >= refWindowStart && Locus(rec.pos) < refWindowEnd)
        rec.ref = Allele(&refWindow[Locus(rec.pos) - refWindowStart], 1);
    records.push_back(rec);
}

// Uses just the interval and the reads; the map, haplotypes and alleles are accepted but left
// alone here. Linking mates works on the finished clips, so it comes second.
void HaplotypeCallerEngine::clipCallingReads(const Interval& extended, const std::list<Read*>& reads, RegionVarMap&,
                                             const std::vector<const Haplotype*>&, std::vector<ReadClip>& clips,
                                             std::vector<PHMMAllele>&) {
    clipReads(extended.start, extended.end, uint8_t(rules.minBaseQual & 0xff), reads, clips, rules.trimFlags);
    linkOverlappingMateClips(clips, 20, 0, 255);
}

// Writes the reference confidence of the gap first, then deals with the region, either as plain
// reference when no haplotypes were assembled or through calcRegion. An empty region ends the work
// after the gap.
void HaplotypeCallerEngine::callAssembledRegion(const Interval& gap, const Interval& region, const Interval& window,
                                                const Interval& trimmedActive, const Interval& trimmedPadded,
                                                const std::vector<std::unique_ptr<const Haplotype>>& haplotypes,
                                                std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                                                RegionVarMap& vars, std::vector<char>& refBases) {
    static ProfileCounter* inactiveCounter = getProfileCounter("calc_inactive");
    static ProfileCounter* fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* regionCounter = getProfileCounter("calc_region");
    if (emitMode == EMIT_GVCF && !gap.empty()) {
        std::vector<Interval> pieces;
        // The walk's gap tasks end on the same grid.
        clipToTargets(gap, rules.maxRegionSize, pieces, true);
        for (const Interval& piece : pieces) calcInactive(piece.start, piece.end);
    }
    if (region.empty()) return;
    // Swapping avoids a copy and hands the previous window's bases back to the caller in refBases.
    // The end is derived from the bases actually held, which may differ from window.end.
    refWindow.swap(refBases);
    refWindowStart = window.start;
    refWindowEnd = window.start + Locus(refWindow.size());
    if (haplotypes.empty()) {
        // Without haplotypes there is no variant to call, so output is due only in GVCF mode.
        if (emitMode != EMIT_GVCF) return;
        ProfileTimer timer(inactiveCounter);
        resetBuffers(int(region.end - region.start));
        calcRefLikelihoods(region.start, region.end, region.start, std::min(window.end, refWindowEnd), clips, 6, 10);
        writeRefConfidence(region.start, region.end, region.start);
        return;
    }
    // Cleared even when there is no dbSNP source, so that no sites of the previous region stay
    // behind.
    dbsnpEvents.clear();
    if (dbsnp) {
        ProfileTimer timer(fetchDbCounter);
        dbsnp->prefetch(trimmedActive.start, trimmedActive.end);
        dbsnp->fetchSites(trimmedActive.start, trimmedActive.end, dbsnpEvents);
    }
    ProfileTimer timer(regionCounter);
    // Plain pointers for the scoring steps; ownership stays with the haplotypes vector, which
    // outlives the call below.
    std::vector<const Haplotype*> haps;
    haps.reserve(haplotypes.size());
    for (const auto& h : haplotypes) haps.push_back(h.get());
    calcRegion(region, trimmedActive, trimmedPadded, haps, clips, reads, vars);
}

// Takes one region from haplotypes to sites. The order matters: the variants fix the columns, the
// clips fix the rows, exclusion marks rows before scoring, and realignment needs the finished
// scores.
void HaplotypeCallerEngine::calcRegion(const Interval& region, const Interval& trimmedActive,
                                       const Interval& trimmedPadded, const std::vector<const Haplotype*>& haplotypes,
                                       std::vector<ReadClip>& taskClips, const std::list<Read*>& reads,
                                       RegionVarMap& vars) {
    static ProfileCounter* buildCounter = getProfileCounter("build_variants");
    static ProfileCounter* clipCounter = getProfileCounter("clip_region");
    static ProfileCounter* callCounter = getProfileCounter("call_region");

    RegionScores s;
    s.region = region;
    s.trimmedActive = trimmedActive;
    s.trimmedPadded = trimmedPadded;
    // The scores point at this call's arguments and own none of them, so s must not be kept beyond
    // the call.
    s.haplotypes = &haplotypes;
    s.taskClips = &taskClips;
    s.reads = &reads;
    s.vars = &vars;

    // 1. the allele map and the scorer's haplotypes
    const Haplotype* ref;
    {
        ProfileTimer timer(buildCounter);
        ref = buildRegionVariants(haplotypes, given != nullptr, vars, s.alleles, rules.eventTypes);
    }
    // 2. the genotyping clips
    {
        ProfileTimer timer(clipCounter);
        clipCallingReads(trimmedPadded, reads, vars, haplotypes, s.clips, s.alleles);
    }
    // 3. reads left out of scoring
    const size_t H = haplotypes.size();
    const size_t R = s.clips.size();
    // Row-major, one row per clip and one column per haplotype: clip k against haplotype j is at k
    // * H + j.
    s.likelihoods.assign(R * H, 0.0);
    // excludeClips also sets the marks, so it has to stay the first operand; behind the other test
    // it could be skipped. A region without clips takes this exit too, since 0 equals 0, unless
    // given alleles are to be called without reads.
    if (excludeClips(s.clips, rules.minMapQual, int32_t(rules.readExcludeMask), H, s.likelihoods.data()) == R &&
        !(rules.givenWithoutReads && given)) {
        s.allExcluded = true;
        genotypeSites(s);
        return;
    }
    // 4. debug level of the region
    const int level =
        debugLocations ? debugLocations->levelFor(trimmedActive.contig, trimmedActive.start, trimmedActive.end) : 0;
    if (level & 8) {
        std::lock_guard<std::mutex> lock(regionDebugMutex());
        fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", trimmedActive.contig, trimmedActive.start, trimmedActive.end, R, H);
    }
    const int hmmDebug = (level & 8) ? -1 : 0;
    // 5. scoring
    thread_coop* pool = context.pool;
    const int chunkSize = rules.phmmChunkSize;
    const unsigned scoreChunk = unsigned(scoringChunkRows(chunkSize, R, H, pool != nullptr));
    if (scoringSplits(chunkSize, R, H, pool != nullptr) && (level & 8)) {
        std::lock_guard<std::mutex> lock(regionDebugMutex());
        fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", trimmedActive.contig,
                trimmedActive.start, trimmedActive.end, R, H, (R + scoreChunk - 1) / scoreChunk);
    }
    {
        const PairHMM* hmm = pairHMM;
        double* matrix = s.likelihoods.data();
        const std::vector<ReadClip>& clips = s.clips;
        const std::vector<PHMMAllele>& alleles = s.alleles;
        // Capturing by reference is sound because runRowChunks returns after all pieces have
        // ended. The pieces cover separate rows of one matrix and need no lock.
        runRowChunks(pool, unsigned(R), scoreChunk, [&](unsigned b, unsigned e) {
            scoreReadChunk(hmm, clips, alleles, matrix, b, e, hmmDebug);
        });
    }
    // 6. realignment
    s.realigned = s.clips;
    // Set up before the first read is replaced, and alive until calcRegion returns, so the BAM
    // output, the dump and genotypeSites can still use the new reads.
    RealignedReads realignedReads{s};
    {
        const std::vector<const Haplotype*> haps(haplotypes);
        const unsigned chunk = unsigned(realignChunkRows(R, pool != nullptr));
        runRowChunks(pool, unsigned(R), chunk, [&](unsigned b, unsigned e) {
            realignReadChunk(haps, s.likelihoods, ref, s.realigned, b, e, level);
        });
    }
    // 7. histograms
    if (rules.outputAssembleMetric && countRegionMetrics && !s.realigned.empty()) {
        size_t counted = 0, poor = 0;
        for (size_t k = 0; k < R; ++k) {
            // The first value describes the row: an excluded read is not counted, while NaN
            // without the mark counts as a poor read.
            const double x = s.likelihoods[k * H];
            if (isUnscoredMark(x)) continue;
            ++counted;
            if (std::isnan(x)) ++poor;
        }
        // Whole percent, rounded down: 3 poor reads of 40 fall into bin 7. Haplotype counts above
        // 128 share the last bin.
        if (counted > 0) ++metrics.hist_poor_read_ratio[100 * poor / counted];
        ++metrics.hist_hcnt[std::min<size_t>(H, 128)];
    }
    // 8. the haplotype BAM output
    if (hapBamWriter && !s.realigned.empty()) {
        int64_t margin = rules.regionExtension;
        // Half the large-indel trim, rounded up, widens the margin: an extension of 100 and a trim
        // of 75 give 138. The flush position is held at 0 near the contig's start.
        if (rules.trimLargeIndel > 0) margin += (rules.trimLargeIndel + 1) / 2;
        hapBamWriter->flush(int(std::max<int64_t>(0, int64_t(region.start) - margin)));
        hapBamWriter->addRegion(trimmedActive.start, trimmedActive.end, haplotypes, s.clips, s.realigned,
                                s.likelihoods, rules.fullRangeMapq);
    }
    // 9. haplotype and read dump
    if (level & 16) {
        std::lock_guard<std::mutex> lock(regionDebugMutex());
        for (const Haplotype* h : haplotypes) {
            fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, h->length,
                    h->cigar.toString().c_str());
            if (h->length) fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        for (size_t k = 0; k < R; ++k) {
            const double* row = &s.likelihoods[k * H];
            // Excluded and poor reads are both left out of the dump.
            if (std::isnan(row[0])) continue;
            const ReadClip& clip = s.realigned[k];
            fprintf(stderr, "%s\t%u\t%d\t%s", clip.read->qname, clip.sloc + 1, clip.eoff - clip.soff,
                    clip.read->getCigarString().c_str());
            for (size_t j = 0; j < H; ++j) fprintf(stderr, "\t%f", row[j]);
            fputc('\n', stderr);
        }
    }
    // 10. the sites
    {
        ProfileTimer timer(callCounter);
        genotypeSites(s);
    }
}
