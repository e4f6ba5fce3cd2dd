/*
 * Counts reads and bases for one category and turns the counts into a single table row. handleRead
 * sorts each primary read by its flags, stops early for failed or unmapped reads or when there is
 * no reference, and compares the aligned bases with the reference window. merge adds up raw
 * counters, finish derives the rates and row prints them, so finish has to come after the last
 * merge. The builder owns the adapter k-mers and settings its metrics point to and has to outlive
 * them.
 */
#include "algo/metrics/AlignmentSummaryMetric.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

const int kHqMapq = 20;
const int kQ20 = 20;

bool isNoCall(uint8_t b) { return b == 'N' || b == 'n' || b == '.'; }

// Bytes above 'Z' are taken as lower-case letters.
uint8_t upper(uint8_t b) { return b > 'Z' ? uint8_t(b - 0x20) : b; }

// Walks the string backwards and complements each base, so AACG becomes CGTT; anything but an
// upper-case A, C, G or T turns into N.
std::string reverseComplement(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        switch (c) {
            case 'A': c = 'T'; break;
            case 'T': c = 'A'; break;
            case 'C': c = 'G'; break;
            case 'G': c = 'C'; break;
            default: c = 'N'; break;
        }
    }
    return out;
}

// The record behind a read, null for a read built otherwise (no tags).
const bam1_t* recordOf(const Read& read) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(&read);
    return b ? &b->bam : nullptr;
}

const uint8_t* findTag(const bam1_t* record, const char tag[2]) {
    return record ? bam1_aux_find(record, tag) : nullptr;
}

template <class V>
void addInto(std::vector<V>& to, const std::vector<V>& from) {
    // Grows the target first, so metrics that saw different read lengths can be added: {1, 2} plus
    // {3, 4, 5} gives {4, 6, 5}.
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

}  // namespace

// ------------------------------------------------------------- adapters

AdapterKmers::AdapterKmers(const std::vector<std::string>& adapters) {
    // A 20-base adapter yields five windows (starts 0 to 4). The set drops windows shared between
    // adapters or strands.
    std::set<std::string> distinct;
    for (const std::string& a : adapters) {
        if (a.size() < size_t(K)) continue;
        for (size_t s = 0; s + K <= a.size(); ++s) {
            std::string kmer = a.substr(s, K);
            // The lookup forgives one differing byte, so a window with a single N still matches
            // whatever base the read has there; with two or more it could not match a read of
            // plain bases.
            if (std::count(kmer.begin(), kmer.end(), 'N') > 1) continue;
            // Must precede the next line, which moves kmer away.
            distinct.insert(reverseComplement(kmer));
            distinct.insert(std::move(kmer));
        }
    }
    kmers_.assign(distinct.begin(), distinct.end());
    keys_.reserve(kmers_.size() * K);
    for (const std::string& k : kmers_)
        for (uint32_t h = 0; h < uint32_t(K); ++h) keys_.push_back(makeKey(reinterpret_cast<const uint8_t*>(k.data()), h));
    // matches() does a binary search and unique compares neighbours, so both need this order.
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

// Zeroes the byte at hole and packs the 16 bytes into two 64-bit words, so sequences differing
// only at that position give the same key. Byte order within a word does not matter, as keys are
// only compared with keys built here.
AdapterKmers::Key AdapterKmers::makeKey(const uint8_t* bases, uint32_t hole) {
    uint8_t buf[K];
    memcpy(buf, bases, K);
    buf[hole] = 0;
    Key key;
    memcpy(&key.lo, buf, 8);
    memcpy(&key.hi, buf + 8, 8);
    key.hole = hole;
    return key;
}

// Reads 16 bytes, so the caller has to check the length first. A window that differs only at
// position 5 is found at h = 5, an identical one already at h = 0.
bool AdapterKmers::matches(const uint8_t* bases) const {
    if (keys_.empty()) return false;
    for (uint32_t h = 0; h < uint32_t(K); ++h)
        if (std::binary_search(keys_.begin(), keys_.end(), makeKey(bases, h))) return true;
    return false;
}

// ------------------------------------------------------------- builder

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                                             bool hasReference, int32_t chimeraMaxInsertSize,
                                                             bool isBisulfite)
    : adapterKmers(adapters) {
    // Points to this object's own member, which is why the header forbids copying the builder.
    settings.adapterKmers = &adapterKmers;
    settings.hasReference = hasReference;
    settings.chimeraMaxInsertSize = chimeraMaxInsertSize;
    settings.isBisulfite = isBisulfite;
}

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
    return std::make_unique<AlignmentSummaryMetric>(&settings);
}

// ------------------------------------------------------------- metric

void AlignmentSummaryMetric::countBadCycle(int cycle) {
    // Cycles are 1-based, so cycle 100 needs index 100 and hence 101 cells.
    if (size_t(cycle) >= badCycleCounts.size()) badCycleCounts.resize(size_t(cycle) + 1, 0);
    ++badCycleCounts[size_t(cycle)];
}

void AlignmentSummaryMetric::countNoCalls(const Read& read) {
    const uint8_t* bases = read.getBases();
    const int L = read.len;
    // A reverse-strand read is stored reverse complemented, so its first stored base was sequenced
    // last: with L = 100, i = 0 is cycle 100 and i = 99 is cycle 1.
    const bool reverse = read.flag & 0x10;
    for (int i = 0; i < L; ++i)
        if (isNoCall(bases[i])) countBadCycle(reverse ? L - i : i + 1);
}

void AlignmentSummaryMetric::handleRead(const Read& read, const std::string& refBases, Locus refStart) {
    const uint16_t flag = read.flag;
    // Secondary and supplementary records repeat a read that is counted through its primary
    // record.
    if (flag & (0x100 | 0x800)) return;
    totalBases += read.len;
    ++totalReads;
    // A read that failed the quality check still adds to the totals and the no-call cycles, but to
    // none of the PF counts.
    if (flag & 0x200) {
        countNoCalls(read);
        return;
    }
    ++pfReads;
    const bam1_t* record = recordOf(read);
    if (const uint8_t* xn = findTag(record, "XN"))
        if (aux_int_value(xn) == 1) ++pfNoiseReads;
    if (flag & 0x4) {
        // Only the first 16 bases of an unmapped read are tested, and the length check keeps
        // matches() inside the read.
        if (read.len >= AdapterKmers::K && settings->adapterKmers->matches(read.getBases())) ++adapterReads;
        countNoCalls(read);
        return;
    }
    // Without a reference a mapped read is not counted as aligned, and finish leaves the alignment
    // rates at zero.
    if (!settings->hasReference) {
        countNoCalls(read);
        return;
    }
    ++pfReadsAligned;
    const bool reverse = flag & 0x10;
    if (!reverse) ++forwardAlignedReads;
    const bool hq = read.mapq >= kHqMapq;

    // Bit 0x1 set and 0x8 clear: a paired read whose mate is mapped.
    if ((flag & 0x9) == 0x1) {
        ++readsAlignedInPairs;
        const uint8_t* mq = findTag(record, "MQ");
        // A missing MQ tag does not rule the pair out; when the tag is there, both mapping
        // qualities have to reach 20.
        if (!(mq && (read.mapq < kHqMapq || aux_int_value(mq) < kHqMapq))) {
            ++chimeraCandidates;
            // 64-bit: no wrap of start + TLEN, no overflow of |INT_MIN|.
            const int64_t isize = read.isize;
            const int64_t absIsize = isize < 0 ? -isize : isize;
            const char* contig = read.getContigName();
            const char* mateContig = read.getMateContigName();
            const bool otherContig =
                contig != mateContig && (!contig || !mateContig || strcmp(contig, mateContig) != 0);
            const bool sameStrand = bool(flag & 0x10) == bool(flag & 0x20);
            // A forward read is proper when its template length is positive, a reverse read when
            // its mate starts before the read's own end.
            const bool proper = reverse ? int64_t(read.mpos) < int64_t(read.end)
                                        : int64_t(read.pos) + isize > int64_t(read.pos);
            if (absIsize > settings->chimeraMaxInsertSize || otherContig || sameStrand || !proper ||
                findTag(record, "SA"))
                ++chimericReads;
        }
    } else if (hq) {
        ++chimeraCandidates;
        if (findTag(record, "SA")) ++chimericReads;
    }
    if (hq) ++pfHqAlignedReads;

    // Aligned bases against the reference window.
    const uint8_t* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    const int L = read.len;
    // Stops at whichever ends first, the window or the read, so refBases is not indexed past its
    // end; positions before refStart are skipped in the loop.
    const Locus refEnd = Locus(std::min<uint64_t>(uint64_t(refStart) + refBases.size(), read.end));
    int64_t hqMismatches = 0;
    Read::AlignEvent ev;
    read.beginAlign(ev, read.pos, refEnd, Read::SNP);
    while (read.nextAlign(ev)) {
        for (Locus p = ev.sloc; p < ev.eloc; ++p) {
            const int i = ev.soff + int(p - ev.sloc);
            if (i < 0 || i >= L || p < refStart) continue;
            const uint8_t b = bases[i];
            const uint8_t r = uint8_t(refBases[size_t(p - refStart)]);
            const bool q20 = quals[i] >= kQ20;
            ++pfAlignedBases;
            if (hq) {
                ++pfHqAlignedBases;
                if (q20) ++pfHqAlignedQ20Bases;
            }
            const int cycle = reverse ? L - i : i + 1;
            if (b == r || upper(b) == upper(r)) {
                ++comparedBases;
                if (hq) ++hqComparedBases;
                // An N over an N in the reference is a match, yet it still marks the cycle as bad,
                // as a mismatch does.
                if (isNoCall(b)) countBadCycle(cycle);
            } else if (settings->isBisulfite &&
                       (reverse ? (upper(r) == 'G' && upper(b) == 'A') : (upper(r) == 'C' && upper(b) == 'T'))) {
                // A conversion: aligned, neither compared nor a mismatch.
            } else {
                ++mismatchedBases;
                ++comparedBases;
                if (hq) {
                    ++hqComparedBases;
                    ++hqMismatches;
                }
                countBadCycle(cycle);
            }
        }
    }
    if (size_t(hqMismatches) >= hqMismatchHistogram.size()) hqMismatchHistogram.resize(size_t(hqMismatches) + 1, 0);
    ++hqMismatchHistogram[size_t(hqMismatches)];

    read.beginAlign(ev, read.pos, read.end, Read::INS | Read::DEL);
    while (read.nextAlign(ev)) ++indelEvents;
}

void AlignmentSummaryMetric::merge(const ReadMetrics& otherMetric) {
    const auto& o = sameMetric<AlignmentSummaryMetric>(otherMetric);
    adapterReads += o.adapterReads;
    forwardAlignedReads += o.forwardAlignedReads;
    chimeraCandidates += o.chimeraCandidates;
    chimericReads += o.chimericReads;
    totalBases += o.totalBases;
    indelEvents += o.indelEvents;
    mismatchedBases += o.mismatchedBases;
    comparedBases += o.comparedBases;
    hqComparedBases += o.hqComparedBases;
    addInto(badCycleCounts, o.badCycleCounts);
    addInto(hqMismatchHistogram, o.hqMismatchHistogram);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
}

void AlignmentSummaryMetric::clear() {
    const AlignmentSummarySettings* s = settings;
    // The vectors keep their storage: the scratch metric is cleared per read.
    std::vector<int64_t> cycles = std::move(badCycleCounts);
    std::vector<int64_t> histogram = std::move(hqMismatchHistogram);
    *this = AlignmentSummaryMetric(s);
    cycles.clear();
    histogram.clear();
    badCycleCounts = std::move(cycles);
    hqMismatchHistogram = std::move(histogram);
}

void AlignmentSummaryMetric::finish() {
    if (totalReads < 1) return;
    const double total = double(totalReads);
    badCycles = 0;
    // A cycle is bad when its no-calls and mismatches reach 80% of all reads: with 10 reads, 8
    // suffice and 7 do not.
    for (int64_t c : badCycleCounts)
        if (c > 0 && double(c) / total >= 0.8) ++badCycles;
    meanReadLength = double(totalBases) / total;
    pctPfReads = double(pfReads) / total;
    if (pfReads > 0) pctAdapter = double(adapterReads) / double(pfReads);
    // The values above need no reference; the rates below keep their initial 0 here, as does a
    // rate whose divisor is zero.
    if (!settings->hasReference) return;
    if (pfReads > 0) pctPfReadsAligned = double(pfReadsAligned) / double(pfReads);
    if (pfReadsAligned > 0) {
        strandBalance = double(forwardAlignedReads) / double(pfReadsAligned);
        pctReadsAlignedInPairs = double(readsAlignedInPairs) / double(pfReadsAligned);
    }
    if (chimeraCandidates > 0) pctChimeras = double(chimericReads) / double(chimeraCandidates);
    if (comparedBases > 0) pfMismatchRate = double(mismatchedBases) / double(comparedBases);
    std::vector<std::pair<int64_t, int64_t>> hist;
    int64_t hqMismatchSum = 0;
    // Builds (mismatches, reads) pairs and the mismatch total: counts {5, 0, 2} give (0, 5) and
    // (2, 2) and a sum of 4.
    for (size_t k = 0; k < hqMismatchHistogram.size(); ++k) {
        if (!hqMismatchHistogram[k]) continue;
        hist.emplace_back(int64_t(k), hqMismatchHistogram[k]);
        hqMismatchSum += int64_t(k) * hqMismatchHistogram[k];
    }
    pfHqMedianMismatches = histogramMedian<int64_t>(hist.begin(), hist.end());
    if (hqComparedBases > 0) pfHqErrorRate = double(hqMismatchSum) / double(hqComparedBases);
    if (pfAlignedBases > 0) pfIndelRate = double(indelEvents) / double(pfAlignedBases);
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
        "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
        "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
        "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
        "PCT_ADAPTER");
}

// The values have to stay in the order of getTitles; each piece but the last ends in a tab so that
// the pieces join up.
std::string AlignmentSummaryMetric::row() const {
    return formatText("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", long(totalReads), long(pfReads), pctPfReads,
                      long(pfNoiseReads), long(pfReadsAligned), pctPfReadsAligned, long(pfAlignedBases)) +
           formatText("%ld\t%ld\t%ld\t%lf\t%lf\t", long(pfHqAlignedReads), long(pfHqAlignedBases),
                      long(pfHqAlignedQ20Bases), pfHqMedianMismatches, pfMismatchRate) +
           formatText("%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength,
                      long(readsAlignedInPairs), pctReadsAlignedInPairs) +
           formatText("%ld\t%lf\t%lf\t%lf", long(badCycles), strandBalance, pctChimeras, pctAdapter);
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.emplace_back(1, row());
}
