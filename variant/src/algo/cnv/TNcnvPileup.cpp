// The TNcnv engine: per shard, the A/C/G/T/N counts of the normal and the
// tumor at the interval positions, and the normal's heterozygous sites with
// both samples' counts there.
#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cstring>
#include <mutex>

#include "algo/cnv/TNcnv.h"
#include "base/Profile.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace cnv {

// The table is filled once under call_once, so engines on several threads can share it and
// afterwards just read it. Lower case is reached by adding 'a' - 'A', which is 32.
const uint8_t* baseSlot() {
    static uint8_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        std::fill(table, table + 256, uint8_t(4));
        const char* bases = "ACGT";
        for (uint8_t i = 0; i < 4; ++i) {
            table[uint8_t(bases[i])] = i;
            table[uint8_t(bases[i] + ('a' - 'A'))] = i;
        }
    });
    return table;
}

// Expects ref to be A, C, G or T in either case. For another base refCount would come from the N
// slot, which d leaves out, so exec skips such positions before calling.
bool normalHetSite(const PileupCounts& c, char ref, int minRawReads, double pThresh, int32_t& refCount,
                   int32_t& altCount) {
    const int32_t d = c[0] + c[1] + c[2] + c[3];
    // N counts towards the raw depth but not towards d: 12 nucleotides and 3 Ns pass a minimum of
    // 15.
    if (d + c[4] < minRawReads) return false;
    const int32_t top = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    if (top == 0 || top == d) return false;
    // P(X <= k) for X ~ Binomial(d, 1/2), k = d - top < d.
    const int32_t k = d - top;
    // Two-sided test of an even split, using P(X <= k) = I_0.5(d - k, k + 1). With d = 20 and top
    // = 15, k is 5 and p about 0.041, so a threshold of 0.05 rejects the site; top = 14 gives
    // about 0.115 and keeps it. When k is near or above d / 2, p can exceed 1, which does no harm
    // in a comparison.
    const double p = 2 * boost::math::ibeta(double(d - k), double(k + 1), 0.5);
    if (!(p > pThresh)) return false;
    refCount = c[baseSlot()[uint8_t(ref)]];
    // All three other bases count as alternate, so A 10, C 9, G 1 at reference A gives 10 and 10.
    altCount = d - refCount;
    return true;
}

}  // namespace cnv

Algo::Engine* TNcnv::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

TNcnv::Engine::Engine(const AlgoContext& ctx, TNcnv& algo) : Algo::Engine(ctx, algo), tn_(algo) {}

void TNcnv::Engine::init() {
    Algo::Engine::init();
    intervalIndex_ = 0;
    contig_.clear();
}

// Walks the CIGAR and the covered runs side by side: at is the reference position, off the offset
// into the read's bases. covered_ and coveredOffset_ must already describe the shard, and counts
// must have one entry per covered position.
void TNcnv::Engine::countRead(const Read& r, std::vector<PileupCounts>& counts) const {
    const uint8_t* slot = cnv::baseSlot();
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    Locus at = r.pos;
    int off = 0;
    // The first covered run that may hold the read's next aligned base.
    auto run = std::upper_bound(covered_.begin(), covered_.end(), at,
                                [](Locus p, const std::pair<Locus, Locus>& c) { return p < c.second; });
    for (int i = 0; i < r.ncigar && run != covered_.end(); ++i) {
        const int op = bam_cigar_op(r.cigar[i]);
        const int n = int(bam_cigar_oplen(r.cigar[i]));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            const Locus stretchEnd = at + Locus(n);
            while (run != covered_.end() && run->first < stretchEnd) {
                const Locus b = std::max(run->first, at), e = std::min(run->second, stretchEnd);
                // The subtraction may wrap below zero, but adding p wraps it back: for a run
                // starting at 1000 with offset 50, position 1003 lands on index 53.
                const size_t base = coveredOffset_[size_t(run - covered_.begin())] - run->first;
                for (Locus p = b; p < e; ++p) {
                    const int o = off + int(p - at);
                    // A CIGAR that spans more bases than the read holds must not index past them.
                    if (o >= r.len) break;
                    if (quals[o] >= tn_.minBaseQual) ++counts[base + p][slot[bases[o]]];
                }
                // The run reaches beyond this aligned stretch, so it stays current for the next
                // CIGAR operation.
                if (run->second > stretchEnd) break;
                ++run;
            }
            at = stretchEnd;
            off += n;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            // A deletion or skip moves along the reference alone. The read adds nothing at those
            // positions, and runs that end inside the gap are passed over.
            at += Locus(n);
            while (run != covered_.end() && run->second <= at) ++run;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            // Inserted and soft-clipped bases use up the read but have no reference position.
            off += n;
        }
    }
}

void TNcnv::Engine::exec(Locus start, Locus end) {
    if (tn_.noReadInput || !context.reads) return;
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* initialLocation = getProfileCounter("initial_location");
    static ProfileCounter* findInterval = getProfileCounter("find_interval");
    const char* contig = context.shard.contig;
    int n = 0;
    {
        ProfileTimer t(fetchRef);
        ref_.resize(end > start ? end - start : 0);
        n = ref_.empty() ? 0 : context.reference->fetch(contig, start, end, ref_.data());
    }
    if (n < 1) return;
    // The reference fetch may return fewer bases than asked for. Clipping at stop keeps every
    // later ref_[p - start] inside the fetched part.
    const Locus stop = start + Locus(n);
    reads_.clear();
    context.reads->fetch(start, stop, int(tn_.readFlagMask), reads_);
    auto it = tn_.contigIntervals.find(contig);
    if (it == tn_.contigIntervals.end()) return;
    const std::vector<Target>& intervals = it->second;
    if (contig_ != contig) {
        contig_ = contig;
        intervalIndex_ = 0;
    }
    covered_.clear();
    coveredOffset_.clear();
    {
        ProfileTimer t(initialLocation);
        // The scan resumes at the last interval that overlapped the previous shard, so one engine
        // must get a contig's shards in ascending order.
        for (size_t j = intervalIndex_; j < intervals.size(); ++j) {
            const Target& iv = intervals[j];
            if (iv.end <= start) continue;
            if (iv.start >= end) break;
            const Locus b = std::max(iv.start, start), e = std::min(iv.end, stop);
            // Stays on this interval rather than the one after it, because it may run on into the
            // next shard.
            intervalIndex_ = j;
            if (b >= e) continue;
            // Intervals that overlap or touch become one run, so no position is counted or
            // reported twice: [100, 200) and [200, 250) give [100, 250). Comparing with the last
            // run is enough because the intervals are sorted by start.
            if (!covered_.empty() && b <= covered_.back().second)
                covered_.back().second = std::max(covered_.back().second, e);
            else
                covered_.emplace_back(b, e);
        }
    }
    if (covered_.empty()) return;
    size_t total = 0;
    for (const auto& c : covered_) {
        // Running total of the lengths: runs [100, 150) and [300, 320) get offsets 0 and 50, and
        // the arrays hold 70 entries.
        coveredOffset_.push_back(total);
        total += c.second - c.first;
    }
    normal_.assign(total, PileupCounts{});
    tumor_.assign(total, PileupCounts{});
    {
        ProfileTimer t(findInterval);
        for (const Read* r : reads_) {
            // Without bases, a reference span or a read group, a read cannot be placed or assigned
            // to a sample.
            if (r->getLength() == 0 || r->pos == r->end || !r->rg) continue;
            const size_t g = size_t(r->rg->index);
            const uint8_t role = g < tn_.groupRole.size() ? tn_.groupRole[g] : 0;
            if (role == 0 || r->mapq < tn_.minMapQual) continue;
            countRead(*r, role == 1 ? normal_ : tumor_);
        }
    }
    reads_.clear();
    const uint8_t* slot = cnv::baseSlot();
    for (size_t k = 0; k < covered_.size(); ++k) {
        for (Locus p = covered_[k].first; p < covered_[k].second; ++p) {
            const char refBase = ref_[p - start];
            // At a reference base that is no nucleotide the counts do not
            // say which reads show the reference.
            if (slot[uint8_t(refBase)] == 4) continue;
            const size_t i = coveredOffset_[k] + (p - covered_[k].first);
            int32_t refCount = 0, altCount = 0;
            if (!cnv::normalHetSite(normal_[i], refBase, tn_.minRawReads, tn_.pThresh, refCount, altCount)) continue;
            normalSites_.push_back(HetSite{contig, p, refCount, altCount});
            const PileupCounts& t = tumor_[i];
            const int32_t d = t[0] + t[1] + t[2] + t[3];
            // The normal's site is already stored, so a shallow tumor drops just its own entry.
            // Every tumor site therefore has a matching normal site, but not the reverse.
            if (d + t[4] < tn_.minRawReads) continue;
            const int32_t tumorRef = t[slot[uint8_t(refBase)]];
            // Depth made up of Ns alone can pass the check above and still leave nothing to
            // compute a fraction from.
            if (tumorRef != 0 || d - tumorRef != 0) tumorSites_.push_back(HetSite{contig, p, tumorRef, d - tumorRef});
        }
    }
}

// Swapping with the new result's empty vectors hands the sites over without copying and leaves the
// engine empty for its next use.
Algo::Result* TNcnv::Engine::done() {
    auto* r = new Result;
    if (tn_.noReadInput) return r;
    r->normalSites.swap(normalSites_);
    r->tumorSites.swap(tumorSites_);
    normalSites_.clear();
    tumorSites_.clear();
    return r;
}
