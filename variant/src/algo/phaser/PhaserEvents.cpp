/*
 * Turns VCF records into single-base and indel events, interprets their genotypes and keeps the
 * sliding window of read evidence. SNPEvent::assign stores the alternatives in record order, and
 * the genotype helpers rely on that order: allele number k is alts[k - 1], and 0 is the reference.
 * The tracker's coverage and channels are parallel deques in which index i stands for position
 * start + i, so they have to grow, shrink and slide together.
 */
#include "algo/phaser/PhaserEvents.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/Exception.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"
#include "readdata/vcf/VcfGenotype.h"

namespace PHASER {

namespace {

// Everything starts as 4, so lower-case letters and codes such as "*" also give 4; a test for < 4
// therefore means an upper-case A, C, G or T.
constexpr std::array<uint8_t, 256> makeBaseIndex() {
    std::array<uint8_t, 256> v{};
    for (auto& x : v) x = 4;
    v[uint8_t('A')] = 0;
    v[uint8_t('C')] = 1;
    v[uint8_t('G')] = 2;
    v[uint8_t('T')] = 3;
    return v;
}

}  // namespace

const std::array<uint8_t, 256> baseIndex = makeBaseIndex();
const char kBases[5] = {'A', 'C', 'G', 'T', 0};

// When this returns false the event may be partly filled, so its contents count only after true.
// The flags are not touched here.
bool SNPEvent::assign(const VCFCache::Event& record) {
    typedef VCFCache::Event E;
    chr = record.chrom();
    pos = int(record.pos);
    alts.clear();
    const char* refText = record.column(E::REF);
    if (strlen(refText) != 1) return false;
    ref = refText[0];
    // Kept between calls, one per thread, so that threads do not share it.
    thread_local VcfAlts list;
    list.read(record);
    // Every entry keeps its place, so GT allele numbers index alts; the
    // any-other allele and "*" stand in as codes no read base matches.
    for (size_t i = 0; i < list.listed(); ++i) {
        // With ALT "G,*,T" the "*" keeps the second place, so GT allele 3 still finds T at
        // alts[2].
        const std::string_view a = list.text(i);
        if (!list.isAllele(i))
            alts.push_back(list.kind(i) == VcfAlts::kSpanningDeletion ? '*' : Allele::kCodeNonRef);
        else if (a.size() != 1)
            return false;
        else
            alts.push_back(a[0]);
    }
    return true;
}

// All fields are filled even when the result is false. REF "A" with ALT "AT" is an indel, REF "A"
// with ALT "G,*" is not; a REF of two characters counts whatever the ALT is.
bool INDELEvent::assign(const VCFCache::Event& record) {
    typedef VCFCache::Event E;
    chr = record.chrom();
    pos = int(record.pos);
    ref = record.column(E::REF);
    alts.clear();
    thread_local VcfAlts list;
    list.read(record);
    bool indel = ref.size() != 1;
    for (size_t i = 0; i < list.listed(); ++i) {
        alts.emplace_back(list.text(i));
        // Neither the any-other allele nor "*" makes a site an indel.
        if (list.isAllele(i)) indel = indel || list.text(i).size() != 1;
    }
    return indel;
}

std::string getGtString(const VCFCache::Event& record) {
    // Key and value come with explicit lengths, so the key is compared by length and the value
    // copied by length.
    for (EventFieldIterator it(&record, 0); it.valid(); it.next())
        if (it.keyLength == 2 && !strncmp(it.key, "GT", 2)) return std::string(it.value, size_t(it.valueLength));
    return std::string();
}

namespace {

// False for an allele that is neither "." nor a whole allele number.
bool readGtAlleles(const std::string& gt, std::vector<int>& out) {
    VcfGenotype g;
    // On refusal out stays as it was; both callers then throw.
    if (!g.read(gt.data(), gt.size())) return false;
    out = std::move(g.alleles);
    return true;
}

}  // namespace

std::vector<int> parseGtAlleles(const std::string& gt) {
    std::vector<int> out;
    if (!readGtAlleles(gt, out)) throw InvalidArgument("Invalid FORMAT GT value \"" + gt + "\"");
    return out;
}

std::vector<int> recordGtAlleles(const VCFCache::Event& record) {
    const std::string gt = getGtString(record);
    std::vector<int> out;
    // The position in the message is one higher than the stored one, matching VCF's counting from
    // 1.
    if (!readGtAlleles(gt, out))
        throw InvalidArgument(vcfNumberMessage(VcfNumber::NotANumber, "FORMAT", "GT", gt, std::string(),
                                               record.chrom(), int64_t(record.pos) + 1));
    return out;
}

// A GT that cannot be read throws instead of returning false. With alts G and T, "1|2" is
// heterozygous; with alts G and "*", "0/2" is not, because allele 2 is no base. A missing allele
// (-1) or a ploidy other than two also gives false.
bool isHeterozygousGt(const SNPEvent& event, const VCFCache::Event& record) {
    size_t bases = 0;
    for (char c : event.alts) bases += baseIndex[uint8_t(c)] < 4 ? 1 : 0;
    if (bases > 2) return false;
    const std::vector<int> a = recordGtAlleles(record);
    if (a.size() != 2 || a[0] == a[1]) return false;
    // Both alleles are the reference or a base of the site's alleles.
    for (int k : a)
        if (k < 0 || (k > 0 && (size_t(k) > event.alts.size() || baseIndex[uint8_t(event.alts[size_t(k - 1)])] >= 4)))
            return false;
    return true;
}

std::pair<int, int> getGtFromVcfEvt(const SNPEvent& event) {
    if (!(event.flags & EVENT_NONREF)) return {0, 0};
    const size_t n = event.alts.size();
    if (!(event.flags & EVENT_HET)) {
        PHASER_CHECK(n == 1);
        return {1, 1};
    }
    // A heterozygous event with two alternatives is taken as carrying both, never as reference
    // plus one of them.
    PHASER_CHECK(n <= 2);
    return n <= 1 ? std::make_pair(0, 1) : std::make_pair(1, 2);
}

// Empty fields are kept so that positions stay aligned: "a::b" gives "a", "" and "b", and an empty
// column gives one empty field.
std::vector<std::string> splitFormatColumn(const char* text, size_t length) {
    std::vector<std::string> out;
    size_t p = 0;
    while (true) {
        const void* q = memchr(text + p, ':', length - p);
        if (!q) {
            out.emplace_back(text + p, length - p);
            break;
        }
        const size_t at = size_t(static_cast<const char*>(q) - text);
        out.emplace_back(text + p, at - p);
        p = at + 1;
    }
    return out;
}


// ------------------------------------------------------------ tracker

void ReadVariantTracker::clear(int newStart) {
    start = newStart;
    coverage.clear();
    for (auto& c : channels) c.clear();
    snps.clear();
    indels.clear();
    spans.clear();
}

void ReadVariantTracker::resizeTo(int end) {
    // An end at or before start empties the window instead of wrapping to a huge size. Events and
    // spans are left alone.
    const size_t n = end > start ? size_t(end - start) : 0;
    coverage.resize(n, 0);
    for (auto& c : channels) c.resize(n, 0);
}

void ReadVariantTracker::releaseBefore(int p) {
    if (p <= start) return;
    // Past the end nothing per-position survives, so the whole tracker restarts at p, events and
    // spans included.
    if (p > getEnd()) {
        clear(p);
        return;
    }
    // With start 100 and p 104, four entries leave each deque. Events and spans are then popped
    // from the front only, which relies on events being ordered by position and spans by end.
    const size_t n = size_t(p - start);
    coverage.erase(coverage.begin(), coverage.begin() + long(n));
    for (auto& c : channels) c.erase(c.begin(), c.begin() + long(n));
    while (!snps.empty() && snps.front().pos < p) snps.pop_front();
    while (!indels.empty() && indels.front().pos < p) indels.pop_front();
    while (!spans.empty() && spans.front().end <= p) spans.pop_front();
    start = p;
}

}  // namespace PHASER
