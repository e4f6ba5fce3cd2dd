/*
 * Decides whether a read is evidence for an abnormal pair and adds it to the counters of breakend
 * pairs already connected. The pair records of a sub-window are sorted by name, so a read finds
 * its own by binary search; position, strand class, sample and mate start must then agree before
 * the read is accepted. Accepted reads are held against a map of intervals ordered by low bound,
 * and the counters are raised atomically because several tasks share them.
 */
#include "algo/DIze/ReadPairEvidence.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// kNotPrimary joins the SAM bits for secondary (0x100) and supplementary (0x800) alignments.
constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kMateUnmapped = 0x8, kReverse = 0x10, kNotPrimary = 0x900;

// A signed decimal integer filling the whole text.
bool parseInteger(const char* s, int32_t n, int64_t& out) {
    // Through the value rule; "." or no number reads as the field absent.
    return s && n > 0 && readVcfInt<int64_t>(s, size_t(n), INT64_MIN, INT64_MAX, &out) == VcfNumber::Ok;
}

// The INFO values of a pair record that the classifier reads.
struct PairRecordInfo {
    // The has flags tell a value of 0 from a key that is absent or holds no integer.
    bool hasAr = false, hasTn = false, hasMapq = false, hasPos = false, hasEnd = false;
    int64_t ar = 0, tn = 0, mapq = 0, pos = 0, end = 2147483647;
    std::string_view contig;
};

PairRecordInfo readInfo(const VCFCache::Event& ev) {
    PairRecordInfo info;
    for (EventFieldIterator it(&ev, -1); it.valid(); it.next()) {
        const std::string_view key(it.key, size_t(it.keyLength));
        if (key == "AR") info.hasAr = parseInteger(it.value, it.valueLength, info.ar);
        else if (key == "TN") info.hasTn = parseInteger(it.value, it.valueLength, info.tn);
        else if (key == "aprrname") info.contig = it.value ? std::string_view(it.value, size_t(it.valueLength)) : "";
        else if (key == "aprpos") info.hasPos = parseInteger(it.value, it.valueLength, info.pos);
        else if (key == "aprmapq") info.hasMapq = parseInteger(it.value, it.valueLength, info.mapq);
        else if (key == "aprend") info.hasEnd = parseInteger(it.value, it.valueLength, info.end);
    }
    return info;
}

// The pair-record counters of a pair are the one part of it that window
// tasks change, and two windows may reach the same pair.
void addOne(const uint32_t& counter) { __atomic_fetch_add(const_cast<uint32_t*>(&counter), 1u, __ATOMIC_RELAXED); }

}  // namespace

namespace {

std::string_view recordName(const VCFCache::Event* ev) { return ev->column(VCFCache::Event::ID); }

}  // namespace

void PairEvidence::finish() {
    std::stable_sort(records_.begin(), records_.end(),
                     [](const VCFCache::Event* a, const VCFCache::Event* b) { return recordName(a) < recordName(b); });
}

PairEvidence::Range PairEvidence::find(std::string_view name) const {
    const auto range = std::equal_range(
        records_.begin(), records_.end(), name, [](const auto& a, const auto& b) {
            // equal_range calls this with the name on either side, so the type of the first
            // argument selects the order of the comparison.
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string_view>)
                return a < recordName(b);
            else
                return recordName(a) < b;
        });
    return {records_.data() + (range.first - records_.begin()), records_.data() + (range.second - records_.begin())};
}

bool matchAbnormalPairRead(const Read& r, Locus lo, Locus hi, const char* contig, const FilteredReadNames& filtered,
                           const PairEvidence& evidence, int tumorSample, int minMapq, AbnormalRead& out) {
    // A mapping quality of 255 means unavailable in SAM, so it must not pass as a high one.
    if (r.mapq == 255 || int(r.mapq) < minMapq) return false;
    if (!(r.flag & kPaired) || (r.flag & kUnmapped)) return false;
    if (r.pos < lo || r.pos >= hi || (r.flag & kNotPrimary)) return false;
    const char* name = r.qname ? r.qname : "";
    if (!filtered.empty() && filtered.count(name)) return false;
    out.forward = !(r.flag & kReverse);
    out.tumor = r.rg && r.rg->sampleIndex == tumorSample;
    out.pos = r.pos;
    // matePos and mateEnd are not set here, so a reused out still holds the values of an earlier
    // read; callers must not read them for class 2.
    if (r.flag & kMateUnmapped) {
        out.cls = 2;
        out.end = r.end;
        out.mateContig = std::string_view();
        return true;
    }
    out.matePos = r.mpos;
    const PairEvidence::Range records = evidence.find(name);
    const VCFCache::Event* match = nullptr;
    for (auto it = records.first; it != records.second; ++it) {
        const VCFCache::Event* ev = *it;
        if (ev->pos != r.pos || std::strcmp(ev->chrom(), contig) != 0) continue;
        // Two records that fit the same read leave its mate ambiguous, so neither is used.
        if (match) return false;
        match = ev;
    }
    if (!match) return false;
    int64_t mateFlag = 0;
    const char* qual = match->column(VCFCache::Event::QUAL);
    if (!parseInteger(qual, int32_t(std::strlen(qual)), mateFlag)) return false;
    // The QUAL column is read as the mate's flag word: a QUAL of 16 beside a forward read means
    // opposite strands and class 0.
    out.cls = ((mateFlag & kReverse) != 0) == ((r.flag & kReverse) != 0) ? 1 : 0;
    const PairRecordInfo info = readInfo(*match);
    if (!info.hasAr || info.ar != out.cls || !info.hasTn || info.tn != (out.tumor ? 1 : 0)) return false;
    if (!info.hasMapq || info.mapq < 0 || !info.hasPos || !info.hasEnd || info.pos != out.matePos) return false;
    // Names compare as text, so a pair between chr10 and chr2 is taken from the chr10 read. Two
    // mates that start at the same position of one contig are refused from both sides.
    const int c = info.contig.compare(contig);
    if (c < 0 || (c == 0 && int64_t(r.pos) >= out.matePos)) return false;
    out.mateContig = info.contig;
    out.mateEnd = info.end;
    out.end = r.end;
    return true;
}

void countPairSupport(const RangeCell& cell, uint32_t mateContig, Locus pos, int cls, bool tumor, bool forward,
                      int64_t matePos) {
    if (!cell.enabled) return;
    // Keys are low bounds in rising order, so the first one above pos ends the walk; UpBound1
    // itself is outside the interval.
    for (auto it = cell.first; it != cell.last && it->first <= pos; ++it)
        for (const RPRangeStruct& range : it->second) {
            if (range.UpBound1 <= pos) continue;
            const BNDIndex& b = *range.bnd;
            if (cls == 2) {
                addOne(tumor ? (forward ? b.support1 : b.support2) : (forward ? b.count1 : b.count2));
            } else if (b.contig2 == mateContig && int64_t(range.LoBound2) <= matePos &&
                       matePos < int64_t(range.UpBound2)) {
                addOne(tumor ? b.count1 : b.count2);
            }
        }
}
