/*
 * Places a read on one of the two haplotypes of an already phased sample. phaseRead first moves a
 * window of phased sites over the read (loadEvents); evaluate then lines the read's bases up with
 * those sites, picks a phase set and compares the mismatch weight against its two haplotypes. The
 * outcome either selects the read through selectMask or goes into its tags. Window, contig and
 * scratch buffers are members that change with each read, so calls on one object must not overlap,
 * and evaluate sees just the sites loadEvents has brought in.
 */
#include "algo/phaser/ReadPhaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfGenotype.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

// A mismatch at quality 20 weighs 100, at 30 it weighs 1000, and from 40 to 254 it stays at 10000,
// so one very high quality cannot outvote the rest. 255 means no quality and adds nothing.
std::array<double, 256> makeQualWeight() {
    std::array<double, 256> w{};
    for (int q = 0; q < 255; ++q) w[size_t(q)] = std::pow(10.0, std::min(q, 40) / 10.0);
    w[255] = 0;
    return w;
}

// Reads that are not examined: unmapped, malformed, bad CIGAR, CIGAR with N.
constexpr uint32_t kSkipFlags = BAM_FUNMAP | READ_FMALFORMED_NCIGAR | READ_FBADCIGAR | READ_FNCIGAR;
constexpr uint32_t kMargin = 1000;

// A whole non-negative decimal number of [s, s + n) that fits an int.
bool wholeNumber(const char* s, int n, int32_t* out) {
    // Ten digits keep v below 10^10, so the 64-bit sum cannot overflow before the range test:
    // 2147483647 passes, 2147483648 is refused there.
    if (n <= 0 || n > 10) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    if (v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
}

}  // namespace

const std::array<double, 256> qualWeight = makeQualWeight();

ReadPhaser::ReadPhaser(int selectMask, VCFCache* vcfcache, bool debug, const char tag[2], int sample)
    : selectMask(selectMask), vcfcache_(vcfcache), debug_(debug), sample_(sample), scratch_(bam1_init()) {
    if (!scratch_) throw std::bad_alloc();
    phaseTag[0] = tag[0];
    phaseTag[1] = tag[1];
    phaseTag[2] = 0;
}

ReadPhaser::~ReadPhaser() { bam1_destroy(scratch_); }

// The result is reset first because loadEvents reuses one object for many records. ps is set after
// the last early return, so a refused record stays at -1 and the caller drops it.
void ReadPhaser::parseEvent(const VCFCache::Event* ev, PhasedEvent& out, int sample) {
    typedef VCFCache::Event E;
    out.pos = ev->pos;
    out.ps = -1;
    out.gtCount = 0;
    out.gt[0] = out.gt[1] = 0;
    out.alleleStarts.clear();

    const char* psValue = nullptr;
    const char* gtValue = nullptr;
    int psLength = 0, gtLength = 0;
    for (EventFieldIterator it(ev, sample); it.valid(); it.next()) {
        if (it.keyLength != 2 || !it.value) continue;
        if (!memcmp(it.key, "PS", 2)) {
            psValue = it.value;
            psLength = it.valueLength;
        } else if (!memcmp(it.key, "GT", 2)) {
            gtValue = it.value;
            gtLength = it.valueLength;
        }
    }
    // Only a phased genotype of numbered alleles places the site on the
    // haplotypes of its phase set.
    thread_local VcfGenotype gt;
    if (!gtValue || !gt.read(gtValue, size_t(gtLength)) || !gt.phased || gt.alleles.size() < 2) return;
    for (int a : gt.alleles)
        if (a < 0) return;
    // A PS that is no number ("." included) does not phase the site; a
    // phased genotype without PS is in the sample's one implied set.
    int32_t ps = kVcfImpliedPhaseSet;
    if (psValue && !wholeNumber(psValue, psLength, &ps)) return;
    out.gt[0] = gt.alleles[0];
    out.gt[1] = gt.alleles[1];
    out.gtCount = int(gt.alleles.size());
    out.ps = ps;

    const char* ref = ev->column(E::REF);
    out.alleleStarts.push_back(ref[0] == '\t' ? 0 : ref[0]);
    thread_local VcfAlts alts;
    alts.read(*ev);
    for (size_t k = 0; k < alts.listed(); ++k) {
        const char* a = alts.text(k).data();
        const size_t n = alts.text(k).size();
        // A symbolic ALT gives the first byte of its interned code instead of '<'. Each ALT adds
        // one byte, so index k of alleleStarts stays allele number k of GT.
        if (n > 2 && a[0] == '<' && a[n - 1] == '>') out.alleleStarts.push_back(internSymbolicAllele(a, n)[0]);
        else out.alleleStarts.push_back(n ? a[0] : 0);
    }
}

void ReadPhaser::resetWindow() {
    events_.clear();
    totLocus_.clear();
    winStart_ = winEnd_ = 0;
}

// After a reset, a read at 5000-5150 gives the window 4000-6150. A following read at 5100-5250
// keeps the right edge, moves the left one to 4100 and drops the sites before it.
void ReadPhaser::loadEvents(const Read* read) {
    const char* contig = read->getContigName();
    if (!contig) {
        haveContig_ = false;
        contig_.clear();
        resetWindow();
        return;
    }
    if (!haveContig_ || contig_ != contig) {
        vcfcache_->setContig(contig);
        contig_ = contig;
        haveContig_ = true;
        resetWindow();
    }
    const uint32_t start = read->pos, end = read->end;
    const uint32_t newEnd = winEnd_ > end ? winEnd_ : end + kMargin;
    const uint32_t newStart =
        start < winStart_ ? start : (winStart_ + kMargin < start ? start - kMargin : winStart_);
    vcfcache_->prefetch(newStart, newEnd);
    if (winStart_ < newStart) {
        // Both deques lose and gain entries together: totLocus_[i] is the position of events_[i],
        // and evaluate uses indexes found in one to read the other.
        while (!events_.empty() && events_.front().pos < newStart) {
            events_.pop_front();
            totLocus_.pop_front();
        }
    }
    // Records are fetched by overlap; only those whose position enters the
    // window are new (a long REF can overlap from outside it).
    if (newStart < winStart_) {
        fetched_.clear();
        vcfcache_->fetchSites(newStart, winStart_, fetched_);
        parsed_.clear();
        for (const VCFCache::Event* ev : fetched_) {
            if (ev->pos < newStart || ev->pos >= winStart_) continue;
            parsed_.emplace_back();
            parseEvent(ev, parsed_.back(), sample_);
            if (parsed_.back().ps == -1) parsed_.pop_back();
        }
        // push_front reverses the order, so the new sites are taken last to first. That keeps the
        // positions ascending, as the binary search in totLocus_ needs.
        for (auto it = parsed_.rbegin(); it != parsed_.rend(); ++it) {
            totLocus_.push_front(it->pos);
            events_.push_front(std::move(*it));
        }
    }
    if (winEnd_ < newEnd) {
        // After a jump the old window ends before newStart. Starting at newStart leaves out the
        // gap, whose sites would lie outside the new window.
        const uint32_t from = std::max(winEnd_, newStart);
        fetched_.clear();
        vcfcache_->fetchSites(from, newEnd, fetched_);
        PhasedEvent e;
        for (const VCFCache::Event* ev : fetched_) {
            if (ev->pos < from || ev->pos >= newEnd) continue;
            parseEvent(ev, e, sample_);
            if (e.ps == -1) continue;
            totLocus_.push_back(e.pos);
            events_.push_back(e);
        }
    }
    winStart_ = newStart;
    winEnd_ = newEnd;
}

void ReadPhaser::getReadEvtThread(const Read* read, ReadEvtThread& thread) const {
    PHASER::initReadEvtThread(read, totLocus_, thread);
    // The read's end may lie past its last aligned base (a trailing
    // deletion, an end set apart from the CIGAR): here the sites are only
    // those the CIGAR reached.
    thread.iEvt_e = PHASER::walkReadEvents(read, totLocus_, thread);
}

void ReadPhaser::evaluate(const Read* read, int* phaseId, int* phase) {
    *phaseId = -1;
    *phase = 0;
    if (read->combinedFlag() & kSkipFlags) return;
    getReadEvtThread(read, thread_);
    const size_t s = thread_.iEvt_s, e = thread_.iEvt_e;

    int bestPs = -1, validEvt = 0;
    int runPs = -1, runCount = 0;
    // The longest unbroken run decides, not the total: sets 7, 7, 9, 7 give set 7 with validEvt 2.
    // On a tie the earlier run stays.
    for (size_t j = s; j < e; ++j) {
        const int ps = events_[j].ps;
        if (j == s || ps != runPs) {
            runPs = ps;
            runCount = 0;
        }
        if (++runCount > validEvt) {
            validEvt = runCount;
            bestPs = runPs;
        }
    }
    *phaseId = bestPs;
    double m1 = 0, m2 = 0;
    if (bestPs != -1) {
        for (size_t j = s; j < e; ++j) {
            const PhasedEvent& ev = events_[j];
            const std::pair<char, uint8_t>& bq = thread_.basequals[j - s];
            // The filler ('N', 10) passes this quality test. It differs from both alleles unless
            // one is N itself, adds 10 to both sums and leaves their difference alone.
            if (ev.ps != bestPs || bq.second <= 9 || ev.gtCount < 2) continue;
            const int n = int(ev.alleleStarts.size());
            const int g0 = ev.gt[0], g1 = ev.gt[1];
            const bool use0 = g0 >= 0 && g0 < n, use1 = g1 >= 0 && g1 < n;
            char a1, a2;
            if (use0 && use1) {
                a1 = ev.alleleStarts[size_t(g0)];
                a2 = ev.alleleStarts[size_t(g1)];
            } else {
                // With a GT number outside the allele list both haplotypes are compared with the
                // same byte, so the site cannot favour one of them.
                a1 = a2 = ev.alleleStarts[use0 ? size_t(g0) : use1 ? size_t(g1) : 0];
            }
            const double w = qualWeight[bq.second];
            if (bq.first != a1) m1 += w;
            if (bq.first != a2) m2 += w;
            if (debug_)
                fprintf(stderr, "%d/%u/%c%s/%c%s ", int(j), ev.pos, a1, bq.first == a1 ? "*" : "", a2,
                        bq.first == a2 ? "*" : "");
        }
        // 100 is one mismatch at quality 20. With m1 100 and m2 0 the read goes to haplotype 2; a
        // single mismatch at quality 19, about 79, decides nothing.
        if (std::fabs(m1 - m2) >= 100) *phase = m1 < m2 ? 1 : 2;
    }
    const double low = std::min(m1, m2);
    // Even the better haplotype fits badly. For 150 bases and validEvt 3 the limits are 300 and
    // 9000, so one quality 40 mismatch against both haplotypes (10000) withdraws the phase;
    // phaseId is kept.
    const bool poor = std::trunc(low) >= 2.0 * read->len && low >= validEvt * qualWeight[40] * 0.3;
    const int decided = *phase;
    if (poor) *phase = 0;
    if (debug_)
        fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read->qname,
                validEvt, m1, m2, *phaseId, decided, poor ? 't' : 'f');
}

Read* ReadPhaser::phaseRead(Read* read) {
    loadEvents(read);
    int phaseId = -1, phase = 0;
    evaluate(read, &phaseId, &phase);
    // Bit 0 of the mask keeps undecided reads, bits 1 and 2 those of haplotype 1 and 2, so 6 keeps
    // the decided ones. No tag is written in this mode.
    if (selectMask) return (selectMask >> phase) & 1 ? read : nullptr;

    const BAMRead* br = dynamic_cast<const BAMRead*>(read);
    if (!br) return read;
    if (phase == 0 || phaseId == -1) {
        // An undecided read loses an earlier decision, but only a whole one.
        if (!bam1_aux_find(&br->bam, "PS") || !bam1_aux_find(&br->bam, phaseTag)) return read;
        br->toBam(scratch_);
        bam1_aux_erase(scratch_, bam1_aux_find(scratch_, "PS"));
        // Looked up after the first erase, since a pointer taken earlier could refer to data that
        // has moved.
        bam1_aux_erase(scratch_, bam1_aux_find(scratch_, phaseTag));
    } else {
        br->toBam(scratch_);
        const int32_t ps = phaseId, hp = phase;
        if (bam1_aux_set(scratch_, "PS", 'i', 4, reinterpret_cast<const uint8_t*>(&ps)) < 0 ||
            bam1_aux_set(scratch_, phaseTag, 'i', 4, reinterpret_cast<const uint8_t*>(&hp)) < 0)
            throw std::bad_alloc();
    }
    // The tags were changed in the scratch copy, so the read passed in is left as it was and a new
    // one is returned.
    return new BAMRead(scratch_, read->rg, 0);
}
