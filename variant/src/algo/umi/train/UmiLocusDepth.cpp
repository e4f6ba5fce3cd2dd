// Depth counting over the training intervals and the choice of training
// sites.

#include "algo/umi/train/UmiLocusDepth.h"

#include <cstdio>
#include <cstdlib>

#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {
// CIGAR operator index in "MIDNSHP=XB".
enum { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_EQ = 7, OP_X = 8 };
// Deletions and skips move along the reference without a read base, insertions and soft clips
// along the read alone. Hard clips and padding move neither.
bool consumesRef(int op) { return op == OP_M || op == OP_D || op == OP_N || op == OP_EQ || op == OP_X; }
bool consumesRead(int op) { return op == OP_M || op == OP_I || op == OP_S || op == OP_EQ || op == OP_X; }
}  // namespace

void LocusDepthCount::visit(const bam1_t* b) {
    const int len = b->core.l_seq > 0 ? b->core.l_seq : 0;
    // seq is a member buffer reused from read to read; count() runs before the next visit
    // overwrites it.
    seq.resize((size_t)len);
    if (len) bam1_seq_decode(len, bam1_seq(b), seq.data(), false);
    count(b->core.refID, b->core.pos, b->core.n_cigar_op, bam1_cigar(b), seq.data(), len);
}

void LocusDepthCount::visit(const Read* r) {
    count(r->tid, int32_t(r->pos), r->ncigar, r->cigar, reinterpret_cast<const char*>(r->getBases()), r->len);
}

void LocusDepthCount::count(int32_t tid, int32_t pos, int ncigar, const uint32_t* cigar, const char* bases,
                            int len) {
    if (ncigar <= 0 || tid < 0) return;
    const bool indels = (flags & 2) != 0;
    int64_t refPos = pos;
    int64_t readPos = 0;
    for (int c = 0; c < ncigar; ++c) {
        const int op = int(cigar[c] & 0xf);
        const int64_t n = int64_t(cigar[c] >> 4);
        // An indel is booked at the reference position reached so far: after 10M from position
        // 100, a 2D counts at 110. Positions without an entry are ignored.
        if (indels && (op == OP_I || op == OP_D) && refPos <= INT32_MAX) {
            if (DepthCount* d = lookup(tid, int32_t(refPos))) {
                // Lengths are capped at 3 and deletions made negative, so 5I becomes 3 and 4D
                // becomes -3. A class past the table falls into its last slot.
                int k = DepthCount::indelClass(op == OP_I ? int(n < 3 ? n : 3) : -int(n < 3 ? n : 3));
                if (k > d->nIndel - 1) k = d->nIndel - 1;
                ++d->indel[k];
            }
        }
        if (consumesRef(op)) {
            if (consumesRead(op)) {
                // Stops at the end of the stored bases, so a record without sequence adds no base
                // counts although its operators still advance both positions.
                for (int64_t i = 0; i < n && readPos + i < len && refPos + i <= INT32_MAX; ++i) {
                    const int code = umiBaseCodeTable[(uint8_t)bases[readPos + i]];
                    // Such a base is left out of the no-indel count as well as the base counts.
                    if (code > 3) continue;
                    DepthCount* d = lookup(tid, int32_t(refPos + i));
                    if (!d) continue;
                    ++d->base[code < d->nBase - 1 ? code : d->nBase - 1];
                    if (indels) ++d->indel[2 < d->nIndel - 1 ? 2 : d->nIndel - 1];
                }
            }
            refPos += n;
        }
        if (consumesRead(op)) readPos += n;
    }
}

// selected is a flat list numbered by g in the iteration order of stats; initAlleleCountSites
// numbers its own sites the same way, so both maps must list the same sites in the same order.
void LocusDepthCount::selectMajorSites(std::vector<bool>& selected, int maxSites, int minDepth,
                                       double maxMinorFrac) const {
    size_t sites = 0;
    for (const auto& kv : stats) sites += kv.second.size();
    selected.assign(sites, true);
    long m = 0;
    size_t g = 0;
    for (const auto& kv : stats) {
        for (const DepthCount& d : kv.second) {
            long total = 0;
            int32_t mx = 0;
            for (int b = 0; b < d.nBase && b < 4; ++b) {
                total += d.base[b];
                if (d.base[b] > mx) mx = d.base[b];
            }
            if (total < minDepth) {
                selected[g] = false;
            } else {
                // Share of bases other than the most frequent: counts 97, 2, 1, 0 give 0.03. A
                // site with no bases, possible when minDepth is 0, gets 0.
                const double frac = total ? 1.0 - double(mx) / double(total) : 0.0;
                if (frac <= maxMinorFrac)
                    ++m;
                else
                    selected[g] = false;
            }
            ++g;
        }
    }
    long skipped;
    if ((long)maxSites < m) {
        // A fixed local state makes the choice repeatable for the same sites. erand48 also uses
        // the process-wide multiplier and addend, which seed48 resets, along with the drand48
        // sequence.
        unsigned short state[3] = {0x330E, 0x9473, 0x0001};
        unsigned short seedWords[3] = {0x330E, 0x9473, 0x0001};
        seed48(seedWords);  // the standard multiplier and addend
        const double keep = double(maxSites) / double(m);
        long kept = 0;
        for (size_t i = 0; i < sites; ++i) {
            if (!selected[i]) continue;
            // Each site is drawn on its own, so the number kept is near maxSites but not exact:
            // 1000 out of 4000 means a chance of 0.25 each.
            if (erand48(state) < keep)
                ++kept;
            else
                selected[i] = false;
        }
        fprintf(stderr, "umi training total major sites %ld down sampled to %ld\n", m, kept);
        skipped = long(sites) - kept;
    } else {
        skipped = long(sites) - m;
    }
    fprintf(stderr, "%ld sites, %ld skipped\n", long(sites), skipped);
}

// Index of the largest of n counts, the first on ties; 0 for n <= 1.
static int32_t majorIndex(const int32_t* c, int n) {
    int32_t best = 0;
    for (int i = 1; i < n; ++i)
        if (c[i] > c[best]) best = i;
    return best;
}

void initAlleleCountSites(const LocusDepthCount& depth, const std::vector<bool>& selected,
                          LocusAlleleCount& counts) {
    size_t g = 0;
    for (auto& kv : counts.stats) {
        auto it = depth.stats.find(kv.first);
        for (size_t k = 0; k < kv.second.size(); ++k, ++g) {
            // g advances in the loop header, so skipped sites keep the numbering in step. Their
            // histograms are not allocated here, and the rate fit's collectors test for that.
            if (g >= selected.size() || !selected[g] || it == depth.stats.end() || k >= it->second.size()) continue;
            const DepthCount& d = it->second[k];
            AlleleCount& a = kv.second[k];
            a.base.major = majorIndex(d.base, d.nBase < 4 ? d.nBase : 4);
            a.base.hist.assign(kHistCells, HistCell());
            a.indel.major = majorIndex(d.indel, d.nIndel < 5 ? d.nIndel : 5);
            a.indel.hist.assign(kHistCells, 0);
        }
    }
}

// Keeps a pointer to contigTable, which must outlive this object. The extra bin covers a partial
// end: length 250 at width 100 gives three bins.
LocusDepthEstimator::LocusDepthEstimator(int width, const std::vector<Contig>& contigTable)
    : binWidth(width > 0 ? width : 1), contigs(&contigTable) {
    bins.resize(contigTable.size());
    for (size_t i = 0; i < contigTable.size(); ++i)
        bins[i].assign((size_t)contigTable[i].length / (size_t)binWidth + 1, 0);
}

void LocusDepthEstimator::visit(const bam1_t* b) { count(b->core.refID, b->core.pos, b->core.n_cigar_op, bam1_cigar(b)); }

void LocusDepthEstimator::visit(const Read* r) { count(r->tid, int32_t(r->pos), r->ncigar, r->cigar); }

void LocusDepthEstimator::count(int32_t tid, int32_t pos, int ncigar, const uint32_t* cigar) {
    if (tid < 0 || (size_t)tid >= bins.size()) return;
    std::vector<int32_t>& row = bins[(size_t)tid];
    const int64_t w = binWidth;
    int64_t c = pos;
    for (int i = 0; i < ncigar; ++i) {
        const int op = int(cigar[i] & 0xf);
        if (!consumesRef(op)) continue;
        const int64_t e = c + int64_t(cigar[i] >> 4);
        if (consumesRead(op)) {
            // Spreads the block over its bins by overlap: 90 to 210 at width 100 adds 10, 100 and
            // 10. A block ending exactly on a bin edge reaches the next bin with no overlap and
            // adds nothing there.
            for (int64_t j = c / w; j <= e / w && (size_t)j < row.size(); ++j) {
                const int64_t lo = c > j * w ? c : j * w;
                const int64_t hi = e < (j + 1) * w ? e : (j + 1) * w;
                if (hi > lo) row[(size_t)j] += int32_t(hi - lo);
            }
        }
        // Also reached for deletions and skips, which move the position without adding depth.
        c = e;
    }
}

void LocusDepthEstimator::highDepthIntervals(std::vector<TidInterval>& out, int minDepth) const {
    out.clear();
    // Bins hold base sums, so the mean depth is compared without dividing: depth 20 at width 100
    // needs 2000 bases. The product is taken in 64 bits.
    const int64_t need = int64_t(minDepth) * binWidth;
    for (size_t t = 0; t < bins.size(); ++t) {
        for (size_t j = 0; j < bins[t].size(); ++j) {
            if (bins[t][j] < need) continue;
            const int32_t s = int32_t(j) * binWidth;
            // Joins a bin to the previous interval when they touch on the same contig. Ends are
            // multiples of the bin width, so the last one can lie past the contig's end.
            if (!out.empty() && out.back().tid == int32_t(t) && out.back().end == s)
                out.back().end = s + binWidth;
            else
                out.push_back(TidInterval{int32_t(t), s, s + binWidth});
        }
    }
}

void LocusDepthEstimator::printHighDepthIntervals(int minDepth) const {
    std::vector<TidInterval> list;
    highDepthIntervals(list, minDepth);
    for (const TidInterval& iv : list)
        fprintf(stderr, "%s\t%d\t%d\n", (*contigs)[(size_t)iv.tid].name, iv.start, iv.end);
}

}  // namespace UMI_MODEL
