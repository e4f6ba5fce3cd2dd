// The assembly route to the haplotypes of a window: clips, local assembly,
// a Smith-Waterman penalty per clip and haplotype, and the genotype choice.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/hybrid/haputil/HapUtil.h"
#include "algo/hybrid/haputil/HapUtilCheck.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "readdata/reads/ClipPasses.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Every clip that stays costs one Smith-Waterman alignment per haplotype in
// calc_likelihood_matrix, so this cap also bounds the scoring work.
const size_t kMaxClips = 50;

// Reference haplotype of the window over bases (which must outlive it).
void makeRefHaplotype(const Interval& itv, const std::vector<unsigned char>& bases, Haplotype& ref) {
    // The bases are not copied, and the length below comes from the interval rather than the
    // vector, so the vector must hold at least end - start entries; calc_hap_by_assemble checks
    // that before the call.
    ref.bases = reinterpret_cast<const char*>(bases.data());
    ref.length = size_t(itv.end - itv.start);
    ref.loc = GenomeLoc{int32_t(itv.start), int32_t(itv.end), itv.contig};
    ref.isRef = true;
    ref.score = 0;
    ref.cigar.clear();
    ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
}

// nClips is the number of clips left after down-sampling; the assembler derives part of its
// parameters from it.
std::unique_ptr<MultiKmerAssembler> makeMultiKmerAssembler(const HapUtil::Param& p, size_t nClips) {
    std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
    mk->debugFlags = p.debug > 3 ? 4 : 0;
    mk->minBaseQual = p.min_base_qual;
    mk->minKmerSize = p.kmer_size;
    mk->maxHapCnt = p.mk_max_hapcnt;
    // Goes with padClipEnds in calc_hap_by_assemble: with pad_min_span at 0 the clip ends are not
    // padded and the anchor length is 0 too.
    mk->anchorLen = p.pad_min_span >= 1 ? p.pad_max : 0;
    mk->estimateMode = int(p.kmer_missing_rate);
    mk->setParam(p.mk_param, int(nClips), p.mk_max_init_hapcnt);
    mk->pruneFactor = p.prune_factor;
    return mk;
}

}  // namespace

// At most kMaxClips over any position, the clips spanning the window first.
void downSampleWindowClips(const Interval& itv, std::vector<ReadClip>& clips) {
    // A list of up to 50 clips keeps its order; a longer one comes back regrouped, so clip indices
    // taken before this call do not hold after it.
    if (clips.size() <= kMaxClips) return;
    std::vector<ReadClip> covering, partial, out;
    for (const ReadClip& c : clips)
        (c.sloc <= itv.start && c.eloc >= itv.end ? covering : partial).push_back(c);
    const GenomeLoc loc{int32_t(itv.start), int32_t(itv.end), itv.contig};
    // With enough spanning clips the partial ones are dropped altogether. Otherwise all spanning
    // clips stay and the partial ones share what is left: 30 spanning clips leave a cap of 20, so
    // the two groups together stay within 50 over a position.
    if (covering.size() >= kMaxClips) {
        AssemblerBase::downSample(covering, out, loc, int(kMaxClips), false);
    } else {
        AssemblerBase::downSample(partial, out, loc, int(kMaxClips - covering.size()), false);
        out.insert(out.end(), covering.begin(), covering.end());
    }
    clips.swap(out);
}

// Scores a clip against a haplotype as a log10 likelihood: it picks the stretches to compare,
// aligns them end to end and adds up the qualities of the differences. Zero is the best value;
// each difference makes it more negative.
double HapUtil::calc_likelihood_by_sw(const Hap& hap, const ReadClip& clip, const Param& p) {
    const bool dbg = p.debug > 1;
    // The haplotype's end on the reference comes from its CIGAR, not from hapLen, because the two
    // differ once the haplotype holds an insertion or deletion.
    const int64_t hs = hap.start, he = hs + hap.cigar.getReferenceLength();
    const int64_t cs = clip.sloc, ce = clip.eloc;
    const int hapLen = int(hap.seq.size());
    int h0 = 0, h1 = hapLen, r0 = clip.soff, r1 = clip.eoff;
    // With equal reference spans both sequences are compared whole, so a length difference is
    // charged as an indel. Otherwise equally long pieces are cut at the end where the two lie
    // closer on the reference. A 200-base haplotype over 1000-1200 and a 120-base clip over
    // 1080-1200 share their right end, so h0 becomes 80 and the last 120 bases of each are
    // compared. A tie goes to the left end.
    if (!(hs == cs && he == ce)) {
        const int L = std::max(std::min(hapLen, clip.eoff - clip.soff), 0);
        if (std::llabs(he - ce) < std::llabs(hs - cs)) {
            h0 = hapLen - L;
            r0 = clip.eoff - L;
            r1 = clip.eoff;
        } else {
            h1 = L;
            r1 = clip.soff + L;
        }
    }
    if (dbg)
        fprintf(stderr, "H(%d-%d) R(%d-%d/%d-%d) hap_off(%d-%d) read_off(%d-%d) ", int(hs), int(he), int(cs), int(ce),
                clip.soff, clip.eoff, h0, h1, r0, r1);
    const int hl = h1 - h0, rl = r1 - r0;
    // An empty clip gets the best value against each haplotype, so it favours none of them;
    // returning here also keeps the offsets below from indexing an empty piece.
    if (hl <= 0 || rl <= 0) {
        if (dbg) fputs(" qm=0 likelihood=-0.000000\n", stderr);
        return -0.0;
    }
    const Read* r = clip.read;
    const char* bases = reinterpret_cast<const char*>(r->getBases());
    const uint8_t* bq = r->getQuals();
    const char* bi = r->getBIQuals();
    const char* bd = r->getBDQuals();
    // The BI and BD strings carry an offset of 33 that the base qualities do not have. A read
    // without them is charged its base quality for indels instead.
    auto insQual = [&](int off) { return bi ? int(uint8_t(bi[off]) - 33) : int(bq[off]); };
    auto delQual = [&](int off) { return bd ? int(uint8_t(bd[off]) - 33) : int(bq[off]); };

    Cigar cigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_GLOBAL);
    // A global alignment has to absorb the whole length difference, so the band grows with it:
    // pieces of 100 and 80 bases give 40, equal lengths give 10.
    const int band = int(std::abs(rl - hl) * 1.5 + 10);
    sw.align(res, hap.seq.data() + h0, hl, bases + r0, rl, band, SMITHWATERMAN::defaultParameters);
    if (dbg) fprintf(stderr, " %d:%s", res.alignment_offset, cigar.toString().c_str());

    int64_t qm = 0;
    // hi and ri count from h0 and r0, not from the start of the full sequences; a negative
    // alignment offset is treated as 0.
    int hi = std::max(res.alignment_offset, 0), ri = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = Cigar::getOp(e);
        const int len = int(Cigar::getLength(e));
        switch (op) {
            case CigarOperator::M:
            case CigarOperator::EQ:
            case CigarOperator::X:
                // M does not tell a match from a mismatch, so the bases are compared one by one
                // and each mismatch costs its full base quality. The bounds keep the walk inside
                // the two pieces even if an element reaches past them.
                for (int k = 0; k < len && hi + k < hl && ri + k < rl; ++k) {
                    const char hb = hap.seq[size_t(h0 + hi + k)], rb = bases[r0 + ri + k];
                    if (hb != rb) {
                        qm += bq[r0 + ri + k];
                        if (dbg) fprintf(stderr, " M%d/%d:%c/%c:%d", hi + k, ri + k, hb, rb, int(bq[r0 + ri + k]));
                    }
                }
                hi += len;
                ri += len;
                break;
            case CigarOperator::I:
            case CigarOperator::S: {
                // The quality at the element's first base stands for its whole length, capped per
                // base: 3 inserted bases of quality 45 under a cap of 40 add 120. Soft-clipped
                // bases are charged in the same way, so leaving read ends unaligned is not free.
                const int q = insQual(r0 + std::min(ri, rl - 1));
                qm += int64_t(len) * std::min(p.ins_qual_cap, q);
                if (dbg) fprintf(stderr, " I%d/%d:%d:%d", hi, ri, len, q);
                ri += len;
                break;
            }
            default: {
                // Only elements that advance along the haplotype alone belong here, since the code
                // below moves hi and leaves ri where it is.
                HAP_CHECK(CigarOperator::consumesReferenceBases(op), "CigarOperator::consumesReferenceBases(op)");
                // A deletion has no read base of its own, so the next read base supplies the
                // quality; after the last base ri equals rl, and the minimum steps back to a valid
                // index.
                const int q = delQual(r0 + std::min(ri, rl - 1));
                qm += int64_t(len) * std::min(p.del_qual_cap, q);
                if (dbg) fprintf(stderr, " D%d/%d:%d:%d", hi, ri, len, q);
                hi += len;
                break;
            }
        }
    }
    // Turns the Phred-scaled sum into log10: mismatches of quality 30 and 20 give qm 50 and a
    // likelihood of -5.0.
    const double lk = double(qm) / -10.0;
    if (dbg) fprintf(stderr, " qm=%d likelihood=%f\n", int(qm), lk);
    return lk;
}

// Fills one row per clip and one column per haplotype, at matrix[i * nH + j]. A second pass then
// limits how much a single clip can weigh and marks the clips that fit no haplotype;
// selectHapsByGL depends on both the layout and that mark.
void HapUtil::calc_likelihood_matrix(const Interval& itv, const std::vector<Hap>& haps,
                                     const std::vector<ReadClip>& clips, const Param& p, std::vector<double>& matrix) {
    const bool dbg = p.debug > 1;
    const size_t nH = haps.size(), nR = clips.size();
    matrix.assign(nR * nH, 0.0);
    for (size_t i = 0; i < nR; ++i) {
        if (dbg) fprintf(stderr, "R%zu %s:\n", i, clips[i].read->qname);
        for (size_t j = 0; j < nH; ++j) {
            if (dbg) fprintf(stderr, "H%zu ", j);
            matrix[i * nH + j] = calc_likelihood_by_sw(haps[j], clips[i], p);
        }
    }
    for (size_t i = 0; i < nR; ++i) {
        double* row = matrix.data() + i * nH;
        const int rslen = clips[i].eoff - clips[i].soff;
        // The error allowance grows with clip length up to a fixed limit. For 150 bases, a rate of
        // 0.02 and -4 per error, maxErr is 3 and expected is -12, so a clip whose best value is
        // -15 is excluded below.
        const double maxErr = std::min(std::ceil(rslen * p.max_error_rate_per_base), p.max_errors_for_read);
        const double expected = maxErr * p.log10_qual_per_base;
        double best = -std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < nH; ++j)
            if (!std::isnan(row[j])) best = std::max(best, row[j]);
        // Limits the evidence of one clip: with a best value of -2 and a log10_mismap_rate of
        // -4.5, anything under -6.5 is raised to -6.5, so a single misplaced clip cannot rule out
        // a haplotype alone.
        const double floor = best + p.log10_mismap_rate;
        for (size_t j = 0; j < nH; ++j)
            if (row[j] < floor) row[j] = floor;
        // NaN in column 0 takes the whole clip out of the vote; the other columns keep their
        // numbers, so readers must test column 0. Without haplotypes the row is empty and must not
        // be written.
        if (expected > best && nH) row[0] = std::numeric_limits<double>::quiet_NaN();
        if (dbg)
            fprintf(stderr, "R%d %s rslen %d maxErr %f expectedLikelihood %f bestGL %f\n", int(i),
                    clips[i].read->qname, rslen, maxErr, expected, best);
    }
    if (dbg)
        for (size_t i = 0; i < nR; ++i) {
            fprintf(stderr, "R%d %s ", int(i), clips[i].read->qname);
            for (size_t j = 0; j < nH; ++j) {
                const double v = matrix[i * nH + j];
                if (std::isnan(v))
                    fputs("\tnan", stderr);
                else
                    fprintf(stderr, "\t%f", v);
            }
            fputc('\n', stderr);
        }
    (void)itv;
}

// Tries every genotype of the given ploidy and keeps the haplotypes of the likeliest one, each
// once. haps must be the same list, in the same order, that the matrix was computed for. If no
// clip votes, all genotypes score 0 and the first one tried wins, which leaves haps[0] alone.
void HapUtil::selectHapsByGL(size_t nClips, const std::vector<double>& matrix, const Param& p,
                             std::vector<Hap>& haps) {
    if (p.ploidy < 1)
        throw InvalidArgument("HapUtil: Invalid ploidy value " + std::to_string(p.ploidy) + " (at least 1)");
    const size_t n = haps.size();
    if (n < 2) return;
    const bool dbg = p.debug > 1;
    auto voting = [&](size_t i) { return !std::isnan(matrix[i * n]); };
    // For the trace only: the distance to the best genotype, rounded to 0.1, so a difference of
    // -1.234 prints as -1.2.
    auto norm = [](double gl, double best) { return std::round((gl - best) * -10) * -0.1; };
    std::vector<Hap> kept;
    if (p.ploidy == 2) {
        std::vector<double> gls;
        double bestGL = 0;
        size_t besti = 0, bestj = 0;
        bool first = true;
        const double log2 = std::log10(2.0);
        for (size_t j = 0; j < n; ++j)
            for (size_t k = 0; k <= j; ++k) {
                double gl = 0;
                // A clip comes from either copy with equal chance, so its term is log10((10^a +
                // 10^b) / 2). With a and b both -1 this gives -1 again, up to the approximation of
                // the sum.
                for (size_t i = 0; i < nClips; ++i)
                    if (voting(i)) gl += approxLog10Sum(matrix[i * n + j], matrix[i * n + k]) - log2;
                gls.push_back(gl);
                // The flag is needed because bestGL starts at 0, which real sums rarely exceed.
                // The strict comparison lets the earlier pair win a tie.
                if (first || gl > bestGL) {
                    bestGL = gl;
                    besti = j;
                    bestj = k;
                    first = false;
                }
            }
        if (dbg) {
            fprintf(stderr, "GLs(nHap=%zu, besti=%d, bestj=%d) :\n", n, int(besti), int(bestj));
            size_t g = 0;
            for (size_t j = 0; j < n; ++j) {
                for (size_t k = 0; k <= j; ++k) fprintf(stderr, "%f\t", norm(gls[g++], bestGL));
                fputc('\n', stderr);
            }
        }
        kept.push_back(haps[besti]);
        // bestj is never above besti, so a heterozygous result lists the higher index first; a
        // homozygous one keeps a single haplotype.
        if (bestj != besti) kept.push_back(haps[bestj]);
    } else {
        const int P = p.ploidy;
        const double logP = std::log10(double(P));
        // c[k] is the number of copies of haplotype k and the entries add up to P. The walk starts
        // with all copies on haplotype 0; n is at least 2 here, so c[1] exists.
        std::vector<int> c(n, 0), best;
        c[0] = P;
        std::vector<std::pair<std::vector<int>, double>> all;
        double bestGL = 0;
        for (;;) {
            double gl = 0;
            for (size_t i = 0; i < nClips; ++i) {
                if (!voting(i)) continue;
                double s = -std::numeric_limits<double>::infinity();
                for (size_t k = 0; k < n; ++k)
                    if (c[k] > 0) s = approxLog10Sum(s, std::log10(double(c[k])) + matrix[i * n + k]);
                gl += s - logP;
            }
            if (best.empty() || gl > bestGL) {
                best = c;
                bestGL = gl;
            }
            if (dbg) all.emplace_back(c, gl);
            if (c[0] > 0) {
                --c[0];
                ++c[1];
                continue;
            }
            // Once c[0] is used up, the lowest nonzero entry passes one copy to its right
            // neighbour and returns the rest to c[0]: 0/3/0 is followed by 2/0/1. The walk ends
            // when all copies sit on the last haplotype. c[0] must be set before c[m] is cleared.
            size_t m = 1;
            while (m + 1 < n && c[m] == 0) ++m;
            if (m + 1 >= n) break;
            c[0] = c[m] - 1;
            c[m] = 0;
            ++c[m + 1];
        }
        if (dbg) {
            fprintf(stderr, "GLs(nHap=%zu, best_ac=", n);
            for (size_t k = 0; k < n; ++k) fprintf(stderr, k ? "/%d" : "%d", best[k]);
            fputs(":\n", stderr);
            for (const auto& e : all) {
                for (size_t k = 0; k < n; ++k) fprintf(stderr, k ? "/%d" : "%d", e.first[k]);
                fprintf(stderr, ":%f ", norm(e.second, bestGL));
            }
            fputc('\n', stderr);
        }
        for (size_t k = 0; k < n; ++k)
            if (best[k] > 0) kept.push_back(haps[k]);
    }
    haps.swap(kept);
}

// Clips the reads to the window, assembles haplotypes from the clips, then scores them against the
// same clips to choose a genotype. Results are appended, so haplotypes already in haps take part
// in the choice as well. An empty window returns without a change.
void HapUtil::calc_hap_by_assemble(const Interval& itv, const std::vector<unsigned char>& ext_ref,
                                   std::list<Read*>& reads, std::vector<Hap>& haps, const Param& p) {
    checkParam(p, "HapUtil");
    const size_t W = itv.end > itv.start ? size_t(itv.end - itv.start) : 0;
    if (W == 0) return;
    // Only the first W bases are used, and the first of them must lie at itv.start.
    if (ext_ref.size() < W)
        throw InvalidArgument("HapUtil: the reference of " + itv.toString() + " holds " +
                              std::to_string(ext_ref.size()) + " bases for a window of " + std::to_string(W));
    Haplotype ref;
    makeRefHaplotype(itv, ext_ref, ref);
    std::vector<ReadClip> clips;
    // The lower bound of 0 matters because a negative min_base_qual would wrap to a large value in
    // uint8_t.
    clipReads(itv.start, itv.end, uint8_t(std::max(p.min_base_qual, 0)), reads, clips, 1);
    downSampleWindowClips(itv, clips);

    AssemblyResultSet result;
    if (p.assemble_mode == 1) {
        FeatureGraphAssembler fg(&p.fg_param, p.debug > 1 ? p.debug : 0);
        fg.assemble(ref, clips, result);
    } else {
        std::unique_ptr<MultiKmerAssembler> mk = makeMultiKmerAssembler(p, clips.size());
        // Half the indel length, rounded up: 25 gives 13. This step and the padding work on the
        // clip list itself, so they must precede getReadSequenceList, and the likelihoods later
        // use the adjusted clips too.
        if (p.large_indel_len != 0) clipLargeIndel(clips, itv.start, itv.end, (p.large_indel_len + 1) / 2);
        if (p.pad_min_span > 0 && p.pad_max > 0) padClipEnds(itv.start, itv.end, clips, p.pad_min_span, p.pad_max);
        if (p.debug > 1)
            for (size_t i = 0; i < clips.size(); ++i) {
                const ReadClip& c = clips[i];
                const int n = std::max(c.eoff - c.soff, 0);
                fprintf(stderr, "Read%d %s %d(%d-%d) %.*s\n", int(i), c.read->qname, c.read->len, c.soff, c.eoff, n,
                        reinterpret_cast<const char*>(c.read->getBases()) + c.soff);
            }
        std::unique_ptr<GRAPH::ReadSequenceList> list =
            mk->getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), nullptr, p.kmer_size);
        mk->runLocalAssembly_(*list, ref, result);
    }

    const std::vector<Haplotype*>& found = result.haplotypes();
    for (size_t k = 0; k < found.size(); ++k) {
        const Haplotype* h = found[k];
        Hap hap;
        // Sequence and CIGAR are copied because result ends with this function while haps goes
        // back to the caller.
        hap.seq.assign(h->bases, h->length);
        hap.start = Locus(h->loc.start);
        hap.cigar = h->cigar;
        // Assembled bases get one flat quality, which keeps quals as long as seq.
        hap.quals.assign(h->length, 40);
        // calc_likelihood_by_sw takes the haplotype's reference end from this CIGAR, so a CIGAR
        // that disagrees with the location would make it compare the wrong stretches.
        HAP_CHECK(hap.cigar.getReferenceLength() == h->loc.stop - h->loc.start,
                  "hap.cigar.getReferenceLength() == (h->getGenomeLocation().length())");
        HAP_CHECK(hap.cigar.getReadLength() == int(hap.seq.size()), "hap.cigar.getReadLength() == (int)hap.seq.size()");
        if (p.debug > 1) {
            fprintf(stderr, "H%d ", int(k));
            h->printEvents(stderr, *found[0], false);
            fputc('\n', stderr);
        }
        haps.push_back(std::move(hap));
    }
    // A single haplotype leaves nothing to choose, so the alignments are skipped.
    if (haps.size() >= 2) {
        std::vector<double> matrix;
        calc_likelihood_matrix(itv, haps, clips, p, matrix);
        selectHapsByGL(clips.size(), matrix, p, haps);
        if (p.debug >= 1)
            fprintf(stderr, "Region %s reads %zu real clips %zu haps %zu mem=%zu\n", itv.toString().c_str(),
                    reads.size(), clips.size(), haps.size(), size_t(getPeakRss()) >> 20);
    }
}
