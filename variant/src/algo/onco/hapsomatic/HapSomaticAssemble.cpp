// Local assembly of a somatic active region piece: the k-mer graph and/or
// feature-graph assemblers by assemble_mode and depth, and the given
// alleles spliced into the leading haplotypes.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/onco/hapsomatic/HapSomaticEngine.h"
#include "algo/onco/hapsomatic/HapSomaticRegion.h"
#include "base/math/LogMath.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "base/StringUtil.h"

namespace {

// Haplotypes that receive given alleles: the first ones of the result set.
constexpr size_t kGivenHaplotypes = 5;

// Upper-case A, C, G and T alone pass, so N, the other ambiguity codes and lower-case bases all
// count as not plain.
bool plainBase(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// An empty range gives true.
bool allPlain(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!plainBase(p[i])) return false;
    return true;
}

// A replacement of refLength reference bases at pos by altLength bases. The pointers borrow from
// the reference, a haplotype or a given allele, so an entry is usable only while those bases live.
struct PlacedVariant {
    uint32_t pos;
    const char* ref;
    int32_t refLength;
    const char* alt;
    int32_t altLength;
};

// The haplotype the variants (in position order) make of the reference.
std::string compose(const std::vector<PlacedVariant>& variants, const Haplotype* reference) {
    // out grows from left to right, with end as the reference position up to which it is complete.
    // With a reference of 10 bases at 100 and one variant at 103 that turns 1 base into 3, it
    // takes bases 100 to 102, then the 3 alternate bases, moves end to 104 and closes with the
    // last 6 bases, 12 in all, which is also what expected holds.
    std::string out;
    const int64_t start = reference->loc.start;
    int64_t end = start;
    int64_t expected = int64_t(reference->length);
    for (const PlacedVariant& v : variants) {
        // Variants may touch but not overlap: the gap copied next is v.pos - end bases long, and
        // that length must not be negative.
        assert(int64_t(v.pos) >= end && "end == loc");
        out.append(reference->bases + (end - start), size_t(int64_t(v.pos) - end));
        out.append(v.alt, size_t(v.altLength));
        end = int64_t(v.pos) + v.refLength;
        expected += v.altLength - v.refLength;
    }
    // The reference after the last variant; nothing is left to copy when that variant reaches the
    // end of the reference.
    if (end < start + int64_t(reference->length))
        out.append(reference->bases + (end - start), size_t(start + int64_t(reference->length) - end));
    assert(int64_t(out.size()) == expected && "off == len");
    return out;
}

// The composition self-check of a haplotype h made by adding v at pos.
void checkComposition(const Haplotype& made, const Haplotype& h, const Event* first, const Event* last, uint32_t pos,
                      const RegionVariant& v, const Haplotype* reference) {
    // Rebuilds the sequence from the reference, the events of h and v, a route independent of the
    // splice in addGivenAllelesToHaplotypes, and compares the result with made base by base.
    std::vector<PlacedVariant> placed;
    for (const Event* e = first; e != last; ++e) {
        PlacedVariant p{uint32_t(e->loc.start), reference->bases + (e->loc.start - reference->loc.start),
                        e->loc.stop - e->loc.start, h.bases + e->offset, e->length};
        // Events other than substitutions carry a leading anchor base, dropped here so that only
        // the real change is placed. An event at 100 that spans 3 reference bases and has 1 base
        // of its own becomes position 101 with 2 reference bases and no alternate ones.
        if (e->type != Event::SUBSTITUTION) {
            ++p.pos;
            ++p.ref;
            --p.refLength;
            ++p.alt;
            --p.altLength;
        }
        placed.push_back(p);
    }
    PlacedVariant given{pos, v.ref.bases, v.ref.length, v.alt.bases, v.alt.length};
    // compose needs position order, so the given allele goes before the first event that starts
    // past pos, and after one that starts exactly there.
    auto at = std::find_if(placed.begin(), placed.end(), [pos](const PlacedVariant& p) { return p.pos > pos; });
    placed.insert(at, given);
    const std::string composed = compose(placed, reference);
    // Agreement is silent; what follows runs only for a mismatch.
    if (composed.size() == made.length && memcmp(composed.data(), made.bases, made.length) == 0) return;
    std::string line;
    appendFormat(line, "given hap %s:%d-%d len %zu:%zu", made.loc.contigName ? made.loc.contigName : "",
                 made.loc.start + 1, made.loc.stop, made.length, composed.size());
    // Reports up to five differing offsets as offset:made:composed, then an ellipsis. Only the
    // common length is compared, and the two lengths in the line's head show any difference in
    // size.
    int shown = 0;
    for (size_t i = 0; i < std::min(made.length, composed.size()); ++i) {
        if (made.bases[i] == composed[i]) continue;
        if (shown == 5) {
            line += " ...";
            break;
        }
        appendFormat(line, " %zu:%c:%c", i, made.bases[i], composed[i]);
        ++shown;
    }
    line += '\n';
    fputs(line.c_str(), stderr);
    // A mismatch is tolerated when h or the reference holds a base other than A, C, G or T; with
    // plain bases on both sides it ends in the assertion.
    const bool hasN = !allPlain(h.bases, h.length) || !allPlain(reference->bases, reference->length);
    assert(hasN && "hasN");
    (void)hasN;
}

// The CIGAR of h with the length change of a given allele at haplotype
// offset off; false when no element can hold it.
bool editCigar(const Cigar& in, int64_t off, int64_t R, int64_t A, Cigar& out) {
    // out is emptied before in is read, so the two must be different objects. When the result is
    // false, out may hold a partial CIGAR that must not be used.
    out.clear();
    int64_t consumed = 0;
    bool edited = false;
    for (uint32_t e : in) {
        const uint32_t op = Cigar::getOp(e);
        const int64_t len = Cigar::getLength(e);
        // s and t bound the element in haplotype bases. A deletion consumes none of them, so it
        // has s equal to t.
        const int64_t s = consumed, t = s + (op == CigarOperator::D ? 0 : len);
        consumed = t;
        // Insertions and deletions are copied and never split, as are the elements that end at or
        // before off and all that follow the edit.
        if (edited || op == CigarOperator::I || op == CigarOperator::D || t <= off) {
            out.add(e);
            continue;
        }
        // The element holding off was an insertion and has been passed already. For 10M 5I 20M and
        // off 12, the last element starts at 15, so the allele has no aligned base to anchor to.
        if (s > off) return false;
        // The split falls after the base at off, the anchor that the two alleles begin with. In
        // 100M with off 40, R 1 and A 3 give 41M 2I 59M. The element must have at least one base
        // left after the split, or the edit is refused.
        if (A > R) {
            if (!(t > off + 1)) return false;
            out.add(uint32_t(off - s + 1), op);
            out.add(uint32_t(A - R), CigarOperator::I);
            out.add(uint32_t(t - off - 1), op);
        } else {
            // The deleted bases come out of the same element. In 100M with off 40, R 3 and A 1
            // give 41M 2D 57M, and again one base at least must remain behind the deletion.
            const int64_t d = R - A;
            if (!(t > off + 1 + d)) return false;
            out.add(uint32_t(off - s + 1), op);
            out.add(uint32_t(d), CigarOperator::D);
            out.add(uint32_t(t - off - 1 - d), op);
        }
        edited = true;
    }
    return edited;
}

// Whether an event already is the given allele v at pos.
bool eventIsAllele(const Event& e, uint32_t pos, const RegionVariant& v) {
    // The start must be equal, so the same indel written at another position counts as a different
    // event. Substitutions and insertions are then matched by their alternate bases, deletions by
    // the length of their reference span, and an event of another type at pos counts as a match.
    if (uint32_t(e.loc.start) != pos) return false;
    if (e.type == Event::SUBSTITUTION || e.type == Event::INSERTION)
        return e.length == v.alt.length && memcmp(e.haplotype->bases + e.offset, v.alt.bases, size_t(e.length)) == 0;
    if (e.type == Event::DELETION) return e.loc.stop - e.loc.start == v.ref.length;
    return true;
}

void printHaplotype(FILE* out, const Haplotype& h, const Haplotype& ref) {
    h.printEvents(out, ref, true);
    fputc('\n', out);
}

}  // namespace

// Text printed to the stream gathers in a separate buffer and reaches out only on destruction. A
// TextFile therefore has to go out of scope before anything else is appended to the same string,
// or the text ends up out of order.
TextFile::TextFile(std::string& out) : out_(out) { file_ = open_memstream(&buf_, &len_); }

// The stream is closed first, because buf_ and len_ are final only after a flush or close. The
// buffer comes from open_memstream and has to be released with free.
TextFile::~TextFile() {
    if (file_) fclose(file_);
    if (buf_) out_.append(buf_, len_);
    free(buf_);
}

// Works on the bits of assembleMode: pardune ignores bit 16, and bit 8 does not count towards the
// strategy. Mode 9 is strategy 1; mode 17 is strategy 1 under pardune, but 17 otherwise, which
// turns both assemblers off unless given is set.
AssemblerChoice somaticAssemblerChoice(int assembleMode, int resampleDepth, int depth, bool pardune, bool given) {
    const int mode = pardune ? assembleMode & ~16 : assembleMode;
    AssemblerChoice c = chooseAssemblers(mode, resampleDepth, depth, given);
    const int strategy = mode & ~8;
    // Strategies past 4 assemble nothing.
    if (!given && (strategy < 0 || strategy > 4)) c.kmer = c.featureGraph = false;
    // Tests the whole assembleMode, not the strategy, so 12 or 20 does not enable the fallback
    // although either can yield strategy 4.
    c.featureGraphFallback = assembleMode == 4;
    return c;
}

// The depth target is 4 divided by the error rate, scaled by L / (L - k) because a read covers
// fewer k-mers than bases. At quality 20 the error rate is 0.01, so a mean clip length of 150 and
// k 25 give 400 * 1.2 = 480. Without clips, or with a mean length of k or less, it returns false
// and leaves target as it was.
bool pardunePruneTarget(int meanBaseQual, const std::vector<ReadClip>& clips, int k, int& target) {
    if (clips.empty()) return false;
    uint64_t sum = 0;
    for (const ReadClip& c : clips) sum += uint64_t(int64_t(c.eoff) - c.soff);
    const uint64_t L = sum / clips.size();
    if (int64_t(L) <= int64_t(k)) return false;
    const double e = phredErrorProbabilities[meanBaseQual & 127];
    target = int(std::rint(4.0 / e * double(L) / double(int64_t(L) - k)));
    return true;
}

// lambda is the expected number of errors at depth dp, and the factor is that mean plus three
// Poisson standard deviations, scaled to k-mers and rounded down. At quality 20 and dp 400 lambda
// is 4, so 4 + 6 = 10, and with a mean length of 150 and k 25 the factor is 10 * 125 / 150, cut to
// 8. On false, factor is left unchanged.
bool pardunePruneFactor(int meanBaseQual, int64_t totalBases, int64_t sequences, int k, int dp, int& factor) {
    if (sequences <= 0) return false;
    const int64_t Ls = totalBases / sequences;
    if (Ls <= k) return false;
    const double lambda = double(dp) * phredErrorProbabilities[meanBaseQual & 127];
    factor = int(double(Ls - k) * (lambda + 3 * std::sqrt(lambda)) / double(Ls));
    return true;
}

void addGivenAllelesToHaplotypes(const RegionVarMap& given, const Haplotype* reference, AssemblyResultSet& result,
                                 int maxMnpDistance, bool checkHap) {
    // Each allele is spliced into the haplotypes already in the result, never into one made here,
    // so two given alleles are not combined with each other.
    const std::vector<Haplotype*>& haps = result.haplotypes();
    const size_t N = std::min(haps.size(), kGivenHaplotypes);
    std::vector<Event> events;
    // The events of haplotype i are events[ends[i]] up to events[ends[i + 1]]. The reference
    // contributes an empty slice but still gets its entry, which keeps the indexes in step with
    // haps.
    std::vector<size_t> ends(1, 0);
    for (const Haplotype* h : haps) {
        if (!h->isRef) h->getEvents(*reference, events, maxMnpDistance);
        ends.push_back(events.size());
    }
    std::vector<std::unique_ptr<Haplotype>> made;
    std::vector<char> bases;
    Cigar cigar;
    for (const auto& site : given) {
        const uint32_t pos = site.first;
        for (const RegionVariant& v : site.second) {
            const int64_t R = v.ref.length, A = v.alt.length;
            if (A == 0) continue;
            // Looks at the events of every haplotype, not just the first N: an allele that
            // assembly has found anywhere is not added again.
            if (std::any_of(events.begin(), events.end(), [&](const Event& e) { return eventIsAllele(e, pos, v); }))
                continue;
            for (size_t i = 0; i < N; ++i) {
                const Haplotype& h = *haps[i];
                // The whole reference span of the allele must lie inside the haplotype's location.
                if (int64_t(pos) < h.loc.start || int64_t(pos) + R > h.loc.stop) continue;
                // off turns pos into an offset in h by adding the length change of each event
                // before it. With h starting at 1000 and pos 1050, an earlier event that replaces
                // 1 base by 3 moves off from 50 to 52. The early exit relies on events being in
                // position order.
                int64_t off = int64_t(pos) - h.loc.start;
                bool blocked = false;
                for (size_t k = ends[i]; k < ends[i + 1]; ++k) {
                    const Event& e = events[k];
                    if (int64_t(e.loc.start) >= int64_t(pos) + R) break;
                    // An event that overlaps the allele rules this haplotype out. One that ends
                    // exactly at pos does so only when the allele changes the length.
                    if (int64_t(e.loc.stop) > int64_t(pos) || (uint32_t(e.loc.stop) == pos && R != A)) {
                        blocked = true;
                        break;
                    }
                    off += e.length - (e.loc.stop - e.loc.start);
                }
                if (blocked) continue;
                assert((off >= 0) && (int64_t(h.length) >= off + R) &&
                       "(off >= 0) && ((int)h->length() >= off + v.ref.len)");
                // An allele of equal length leaves the alignment as it is. One that changes the
                // length needs a CIGAR to edit, so a haplotype without one is passed over.
                if (R == A) {
                    cigar = h.cigar;
                } else if (h.cigar.empty() || !editCigar(h.cigar, off, R, A, cigar)) {
                    continue;
                }
                // bases is a scratch buffer that the next allele overwrites, which is why n may
                // point at it only until copyBases has run.
                bases.assign(h.bases, h.bases + off);
                bases.insert(bases.end(), v.alt.bases, v.alt.bases + A);
                bases.insert(bases.end(), h.bases + off + R, h.bases + h.length);
                std::unique_ptr<Haplotype> n(new Haplotype);
                n->bases = bases.data();
                n->length = bases.size();
                n->copyBases();
                n->loc = h.loc;
                n->score = 0;
                n->isRef = false;
                n->cigar = cigar;
                if (checkHap)
                    checkComposition(*n, h, events.data() + ends[i], events.data() + ends[i + 1], pos, v, reference);
                // Different alleles or haplotypes can lead to the same sequence, which is kept
                // once. The first one made stays, unless the new one comes from the reference
                // haplotype, whose version with its CIGAR then takes over the slot.
                auto same = std::find_if(made.begin(), made.end(), [&](const std::unique_ptr<Haplotype>& m) {
                    return m->length == n->length && memcmp(m->bases, n->bases, n->length) == 0;
                });
                if (same == made.end()) made.push_back(std::move(n));
                else if (h.isRef) *same = std::move(n);
            }
        }
    }
    // Added only after the loops: haps refers to the result's own list, and N and ends were worked
    // out for it as it stood.
    for (const auto& h : made) result.add(h.get());
}

void HapSomaticEngine::assembleRegion(const Interval& piece, const Interval& region, const Haplotype& reference,
                                      std::vector<ReadClip>& reads, AssemblyResultSet& result, int depth,
                                      int medianDepth, int meanBaseQual, const RegionVarMap& given) {
    // The counters are looked up once, on the first call, and then shared by all later ones.
    static ProfileCounter* fgCounter = getProfileCounter("fg_assemble");
    static ProfileCounter* downsampleCounter = getProfileCounter("assemble_region_downsample");
    // Only bit 4 of the debug level matters here, so dbg is either 0 or 4.
    const int dbg = somaticDebugLevel(*shared.debug, region.contig, region.start, region.end) & 4;
    const Logger& log = *rules.log;
    if (dbg) {
        appendFormat(debugText, "extened active region %s:%u-%u\n", region.contig, region.start + 1, region.end);
        debugText += "refHaplotype : ";
        TextFile f(debugText);
        printHaplotype(f.get(), reference, reference);
    }
    const AssemblerChoice choice =
        somaticAssemblerChoice(param.assemble_mode, param.resample_depth, depth, rules.pardune);
    if (dbg)
        log.info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", region.contig, int(region.start),
                 int(region.end), (unsigned long)reads.size(), choice.featureGraph ? 't' : 'f',
                 choice.kmer ? 't' : 'f');
    const int minKmer =
        param.kmer_sizes.empty() ? 10 : *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
    // A copy, since the k-mer result below can still turn the feature graph on.
    bool featureGraph = choice.featureGraph;
    if (choice.kmer) {
        std::unique_ptr<AssemblerBase> assembler;
        // Set only for the multi-k-mer assembler. It is a second view of what assembler owns, so
        // it dangles once assembler is reset.
        MultiKmerAssembler* mk = nullptr;
        if (choice.multiKmer) {
            mk = new MultiKmerAssembler;
            assembler.reset(mk);
            mk->maxHapCnt = 128;
            mk->adaptivePrune = false;
            if (rules.pardune) {
                mk->minKmerSize = rules.multiKmer.count;
                mk->maxNonPathVertexNum = 3000;
                mk->cigarTrimSoftClips = (variantTypeMask & 8) != 0;
                mk->setParam(rules.multiKmer, 0, -1);
            } else {
                mk->minKmerSize = minKmer;
                // A prune factor of 0 stands for the default of 2 here, whereas the other
                // assembler receives the 0 as it is.
                mk->pruneFactor = param.prune_factor != 0 ? param.prune_factor : 2;
                mk->maxNonPathVertexNum = 500;
                mk->dp = 10;
                mk->iterativeCigar = true;
            }
        } else {
            HCLocalAssembler* hc = new HCLocalAssembler;
            assembler.reset(hc);
            hc->kmerSizes = &param.kmer_sizes;
            hc->pruneFactor = param.prune_factor;
            hc->adaptivePrune = param.adaptive_prune;
            hc->pruneInitErr = param.prune_init_err;
            hc->pruneMinLod = param.prune_min_lod;
            hc->pruneMinSeedLod = param.prune_min_seed_lod;
            hc->pruneMaxVars = param.prune_max_vars;
        }
        assembler->debugFlags = dbg;
        assembler->minBaseQual = param.min_base_qual;
        const std::vector<const Haplotype*> noHaplotypes;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        std::vector<ReadClip> kept;
        if (mk && rules.pardune) {
            // The depth model: downsample to the depth where a k-mer is seen,
            // then prune by the expected errors at the depth left.
            const int K = mk->minKmerSize;
            // dp starts as the median depth and is handed to the downsampling; the prune factor is
            // worked out from the value it has afterwards.
            int target = 0, dp = medianDepth;
            bool downsampled = false;
            if (pardunePruneTarget(meanBaseQual, reads, K, target) && target < medianDepth) {
                ProfileTimer timer(downsampleCounter);
                // With a median depth of 1000 and a target of 480 the ratio is 1000 / 480 + 1 = 3.
                // As target is below medianDepth here, a positive target gives at least 2.
                const int ratio = target > 0 ? medianDepth / target + 1 : 1;
                AssemblerBase::Window window;
                window.start = int(piece.start);
                window.stop = int(piece.end);
                AssemblerBase::downSampleByPosition(
                    reads, kept, GenomeLoc{int32_t(reference.loc.start), int32_t(reference.loc.stop),
                                           reference.loc.contigName},
                    ratio, dp, window, (param.assemble_mode & 16) != 0);
                downsampled = true;
            }
            // kept is empty when no downsampling took place and also when it left nothing; either
            // way all the reads are used.
            const std::vector<ReadClip>& use = kept.empty() ? reads : kept;
            {
                // The block ends the TextFile, so its text is in debugText before the summary
                // below is appended.
                std::unique_ptr<TextFile> f(dbg ? new TextFile(debugText) : nullptr);
                list = assembler->getReadSequenceList(use, reference, noHaplotypes, f ? f->get() : nullptr, K);
            }
            int factor = 2;
            if (!pardunePruneFactor(meanBaseQual, list->totalBases, list->count, K, dp, factor)) factor = 2;
            // Can be set only now, as it depends on the sequence count and total bases of the
            // finished list, and it must be in place before the assembly runs.
            mk->pruneFactor = factor;
            if (dbg)
                appendFormat(debugText,
                             "Assembler inputs: original reads %u, downsampled reads %u, original median dp %d, "
                             "downsampled median dp %d, read_length %d, minKmerSize %d, prune_factor %d\n",
                             unsigned(reads.size()), downsampled ? unsigned(kept.size()) : 0u, medianDepth, dp,
                             list->count > 0 ? int(list->totalBases / list->count) : 0, K, factor);
            if (param.assemble_mode & 16) {
                // The multi-k-mer assembler refuses the trace request.
                mk->runLocalAssemblyByTrace(*list, reference, result);
            }
            assembler->runLocalAssembly_(*list, reference, result);
        } else {
            {
                std::unique_ptr<TextFile> f(dbg ? new TextFile(debugText) : nullptr);
                list = assembler->getReadSequenceList(reads, reference, noHaplotypes, f ? f->get() : nullptr,
                                                      minKmer);
            }
            assembler->runLocalAssembly_(*list, reference, result);
        }
        // Comes before the haplotype count below, so haplotypes made from given alleles can spare
        // the region the feature-graph fallback.
        if (!given.empty())
            addGivenAllelesToHaplotypes(given, &reference, result, param.max_mnp_distance,
                                        !rules.pardune && shared.checkHap != 0);
        list.reset();
        assembler.reset();
        if (dbg)
            log.info("after hc assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                     region.contig, int(region.start), int(region.end));
        // Fewer than two haplotypes leave nothing to compare, so in the fallback mode the feature
        // graph gets its turn as well.
        if (choice.featureGraphFallback && result.haplotypes().size() < 2) featureGraph = true;
    }
    if (featureGraph) {
        ProfileTimer timer(fgCounter);
        FeatureGraphAssembler fg(&param.fg, dbg);
        // Works from reads, not from the downsampled list, and goes into the same result as the
        // k-mer assembly.
        fg.assemble(reference, reads, result);
        if (dbg)
            log.info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                     region.contig, int(region.start), int(region.end));
    }
    if (dbg) {
        // Sorts a copy of the pointers, so that printing does not alter the order of the result
        // itself.
        std::vector<const Haplotype*> ordered(result.haplotypes().begin(), result.haplotypes().end());
        std::stable_sort(ordered.begin(), ordered.end(), haplotypeOrderLess);
        appendFormat(debugText, "haplotype after assembleReads:%zu\n", ordered.size());
        TextFile f(debugText);
        for (size_t i = 0; i < ordered.size(); ++i) {
            fprintf(f.get(), "%d : ", int(i));
            printHaplotype(f.get(), *ordered[i], reference);
        }
    }
}
