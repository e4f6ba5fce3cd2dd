/*
 * Turns the aligned reads over one reference region into candidate haplotypes. Allele counts per
 * locus come from the read alignments and, when enabled, from realigned soft clips, and are then
 * filtered into loci with several surviving alleles and loci with a single non-reference one.
 * Usable reads become vectors of allele numbers over the several-allele loci, -1 where a read says
 * nothing, and compatible vectors are merged greedily into haplotypes that also carry the
 * single-allele changes. The order of steps matters: allele numbers index the filtered lists, and
 * the second pass over the reads replays alleles that the soft clip step recorded. A separate
 * check runs the same steps up to the vectors and tallies whether they are consistent.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"

namespace {

const Logger fgLog("FeatureGraphAssembler");

// Marks "no allele pending" in the walks below, so no real position may equal it.
constexpr Locus kNone = LOCUS_MAX;

// Qualities of a clip's read offsets [soff, eoff), capped in a mate overlap.
class ClipQuals {
public:
    // Must run for a clip before at() is used on it, since it sets both the quality pointer and
    // the read offset that pointer stands for. The buffer has room for the padding on both sides,
    // and q_ is moved past the left padding so that index 0 is offset soff.
    void load(const ReadClip& clip) {
        buffer_.resize(size_t(clip.eoff - clip.soff) + clip.padLeft + clip.padRight + 1);
        q_ = getClipQuals(buffer_.data(), clip) + clip.padLeft;
        soff_ = clip.soff;
    }
    // Takes an offset into the whole read, not into the clip: with soff 10, offset 13 reads q_[3].
    uint8_t at(int offset) const { return q_[offset - soff_]; }

private:
    std::vector<uint8_t> buffer_;
    const uint8_t* q_ = nullptr;
    int soff_ = 0;
};

// The allele walk shared by the feature and scaffold passes: matched bases,
// insertions leading the next base, deleted bases as empty alleles.
template <class Flush>
class AlleleWalk {
public:
    AlleleWalk(Flush flush, const char* bases, int minBaseQual)
        : flush_(flush), bases_(bases), minBaseQual_(minBaseQual) {}

    // A position equal to the pending one means an insertion has just opened it, so the base
    // completes that allele: insertion(100) with "AC" and then a matched G at 100 gives "ACG" at
    // 100. The quality test is not applied to that base.
    void match(Locus p, int offset, uint8_t qual) {
        if (p == g_) {
            allele_.push_back(bases_[offset]);
            return;
        }
        flush();
        // A low-quality base leaves nothing pending, so the read casts no vote at this locus. The
        // flush above has to come first, or the previous locus would lose its allele.
        if (qual <= minBaseQual_) {
            allele_.clear();
            g_ = kNone;
        } else {
            allele_.assign(1, bases_[offset]);
            g_ = p;
        }
    }
    void insertion(Locus b, int soff, int eoff) {
        if (b == g_) {
            allele_.append(bases_ + soff, size_t(eoff - soff));
            return;
        }
        flush();
        allele_.assign(bases_ + soff, size_t(eoff - soff));
        g_ = b;
    }
    // Feature pass: a new deleted position starts an empty allele.
    void deletion(Locus p) {
        // An insertion already pending at this position keeps its bases as the allele, and the
        // deletion adds nothing to it.
        if (p == g_) return;
        flush();
        allele_.clear();
        g_ = p;
    }
    // Scaffold pass: skipped with nothing pending; otherwise the pending
    // allele is written first.
    void scaffoldDeletion(Locus p) {
        if (g_ == kNone) return;
        flush();
        allele_.clear();
        g_ = p;
    }
    // Leaves the pending state as it is, so a caller inside the walk must set g_ straight
    // afterwards or the allele would be written twice. The last allele of a read is written only
    // when the user of the walk calls this after the final event.
    void flush() {
        if (g_ != kNone) flush_(g_, allele_);
    }

private:
    Flush flush_;
    const char* bases_;
    int minBaseQual_;
    Locus g_ = kNone;
    std::string allele_;
};

// Deduces the callback's type, which for a lambda cannot be spelled out as a template argument.
template <class Flush>
AlleleWalk<Flush> makeWalk(Flush f, const char* bases, int minBaseQual) {
    return AlleleWalk<Flush>(f, bases, minBaseQual);
}

// Needs g.reads sorted by pointer, which handleSoftClips does for each group before anything looks
// a read up.
bool containsRead(const SoftClipGroup& g, const Read* r) {
    return std::binary_search(g.reads.begin(), g.reads.end(), r);
}

// When counts is given it replaces the stored counts and must have an entry for each feature of
// fs, in the same order. A deleted base, held as an empty string, prints as "-".
void printFeatures(FILE* out, const char* head, const char* contig, const LocusFeatureSet& fs,
                   const std::vector<int>* counts = nullptr) {
    fprintf(out, "%s%s:%u(%c,%d) ", head, contig, fs.locus, fs.refBase, fs.depth);
    for (size_t i = 0; i < fs.features.size(); ++i) {
        const int n = counts ? (*counts)[i] : fs.features[i].count;
        if (fs.features[i].bases.empty())
            fprintf(out, "-(%d) ", n);
        else
            fprintf(out, "%s(%d) ", fs.features[i].bases.c_str(), n);
    }
    fputc('\n', out);
}

void printSoftClipGroups(FILE* out, const char* contig, Locus refStart, const std::vector<LocusSoftClipInfo>& infos,
                         bool leading) {
    for (size_t i = 0; i < infos.size(); ++i)
        for (const SoftClipGroup& g : leading ? infos[i].leading : infos[i].trailing) {
            fprintf(out, "%s softclip at %s:%u %s generates ", leading ? "leading" : "trailing", contig,
                    Locus(refStart + i), g.clip.c_str());
            for (const auto& f : g.features) fprintf(out, "%d:%s ", int(f.first), f.second.c_str());
            fputc('\n', out);
        }
}

// Together with endCovered this gives the half-open range of sites a scaffold speaks for: {-1, 2,
// -1, 0, -1} gives 1 and 4. A scaffold of only -1 gives its size and 0, an empty range for the
// loops that use it.
int firstCovered(const FeatureSetScaffold& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 0) return int(i);
    return int(s.size());
}

int endCovered(const FeatureSetScaffold& s) {
    for (size_t i = s.size(); i > 0; --i)
        if (s[i - 1] >= 0) return int(i);
    return 0;
}

// An entry of -1 on either side is compatible with anything, so a colour and a vertex that share
// no site also fit. Only the vertex's own range is checked, because outside it the vertex holds -1
// throughout.
bool fits(const FeatureSetScaffold& colour, const ScaffoldGraph_Vertex& v) {
    for (int i = v.first; i < v.end; ++i) {
        const int a = colour[size_t(i)], b = v.vertexInfo.scaffold[size_t(i)];
        if (a >= 0 && b >= 0 && a != b) return false;
    }
    return true;
}

}  // namespace

// Feature numbers are handed out in order of first appearance and never change, so index and
// features stay in step. The count rises by n, while depth rises by one for each call.
int LocusFeatureSet::addFeature(const std::string& bases, int n) {
    auto it = index.find(bases);
    if (it == index.end()) {
        index.emplace(bases, int(features.size()));
        features.push_back(LocusFeature{bases, n});
    } else {
        features[size_t(it->second)].count += n;
    }
    return ++depth;
}

bool ScaffoldLess::operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const {
    const size_t n = std::min(a.size(), b.size());
    // The unsigned cast turns -1 into 4294967295, which is what places an uncovered site after any
    // real feature number.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return uint32_t(a[i]) < uint32_t(b[i]);  // -1 last
    return a.size() < b.size();
}

bool useFeatureClip(const ReadClip& clip, Locus refStart, Locus refStop, const FeatureGraphSettings& s) {
    const Read* r = clip.read;
    if (clip.eoff - clip.soff < s.minReadLength || int(r->mapq) < s.minMapQual) return false;
    // Drops a read whose mate is mapped to another contig. Unpaired reads and reads with an
    // unmapped mate pass.
    if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP) && r->mtid != r->tid) return false;
    // Both ranges are half-open, so a clip that ends exactly at refStart or begins at refStop does
    // not overlap.
    return clip.sloc < refStop && clip.eloc > refStart;
}

// First pass over the reads. Afterwards sets and softClips both have one entry per reference
// position, so index i is locus refStart + i, and the later steps depend on that. An empty region
// leaves both lists empty.
void buildLocusFeatures(Locus refStart, Locus refStop, const std::vector<ReadClip>& clips, const char* refBases,
                        std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClip>& softClips,
                        const FeatureGraphSettings& s) {
    sets.clear();
    softClips.clear();
    if (refStop <= refStart) return;
    const size_t n = refStop - refStart;
    sets.resize(n);
    softClips.resize(n);
    for (size_t i = 0; i < n; ++i) {
        sets[i].locus = Locus(refStart + i);
        sets[i].refBase = refBases[i];
    }
    ClipQuals quals;
    const int mask = Read::SNP | Read::INS | Read::DEL | (s.extendSoftClip ? uint32_t(Read::SCL) : 0u);
    for (const ReadClip& clip : clips) {
        if (!useFeatureClip(clip, refStart, refStop, s)) continue;
        const Read* r = clip.read;
        const char* bases = reinterpret_cast<const char*>(r->getBases());
        quals.load(clip);
        // Indexes sets without a range check, so the event loop below has to keep positions at or
        // past refStop away from the walk.
        auto walk = makeWalk([&](Locus g, const std::string& allele) { sets[g - refStart].addFeature(allele, 1); },
                             bases, s.minBaseQual);
        Read::AlignEvent ev;
        r->beginAlign(ev, std::max(clip.sloc, refStart), std::min(clip.eloc, refStop), mask);
        // A break inside the switch leaves only the switch, so this flag is what ends the event
        // loop once an event lies past the region.
        bool done = false;
        while (!done && r->nextAlign(ev)) {
            switch (ev.type) {
                case Read::SNP:
                    for (Locus p = ev.sloc; p < ev.eloc && p < refStop; ++p) {
                        const int o = ev.soff + int(p - ev.sloc);
                        walk.match(p, o, quals.at(o));
                    }
                    break;
                case Read::INS:
                    if (ev.sloc >= refStop) {
                        done = true;
                        break;
                    }
                    walk.insertion(ev.sloc, ev.soff, ev.eoff);
                    break;
                case Read::DEL:
                    for (Locus p = ev.sloc; p < ev.eloc && p < refStop; ++p) walk.deletion(p);
                    break;
                case Read::SCL: {
                    const Locus b = ev.sloc;
                    if (b < refStart) break;
                    if (b >= refStop) {
                        done = true;
                        break;
                    }
                    std::string run;
                    // A clip at read offset 0 that sits on the first aligned base is the leading
                    // one; any other is handled as trailing. Both are keyed by the reference
                    // position at the clip boundary, which buildScaffolds later finds again
                    // through r->pos and r->end.
                    if (ev.soff == 0 && ev.sloc == r->pos) {
                        // Leading clip (a hard clip may come before it): read
                        // outward from the first aligned base.
                        if (ev.eoff > clip.eoff) break;
                        // The run stops at the first base of low quality, so it is an unbroken
                        // stretch touching the alignment. It is stored in outward order: a clipped
                        // "ACGT" of good quality becomes "TGCA", and if the A is poor, "TGC".
                        for (int o = ev.eoff - 1; o >= clip.soff && o >= ev.soff && quals.at(o) > s.minBaseQual; --o)
                            run.push_back(bases[o]);
                        if (!run.empty()) softClips[b - refStart].leading[run].push_back(r);
                    } else {
                        // If the clip range starts after the first soft-clipped base, the run
                        // would not begin at the alignment's edge, so the event is skipped.
                        if (ev.soff < clip.soff) break;
                        for (int o = ev.soff; o < clip.eoff && o < ev.eoff && quals.at(o) > s.minBaseQual; ++o)
                            run.push_back(bases[o]);
                        if (!run.empty()) softClips[b - refStart].trailing[run].push_back(r);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        walk.flush();
    }
}

// Groups the clipped runs at each boundary, aligns each group's sequence to the reference beside
// it, and adds the resulting alleles to sets as if the reads had been aligned there. It must run
// after buildLocusFeatures and before splitFeatureSets, so that these alleles take part in the
// filtering. The alleles are also kept in infos for buildScaffolds.
void handleSoftClips(Locus refStart, Locus refStop, const char* refBases, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& infos,
                     int extendSoftClipThresh) {
    infos.clear();
    if (refStop <= refStart) return;
    const size_t n = refStop - refStart;
    infos.resize(n);
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner;
    Cigar cigar;
    std::string reference;
    for (size_t i = 0; i < n && i < softClips.size(); ++i) {
        const Locus L = Locus(refStart + i);
        for (int side = 0; side < 2; ++side) {
            const bool leading = side == 0;
            const auto& clips = leading ? softClips[i].leading : softClips[i].trailing;
            std::vector<SoftClipGroup>& groups = leading ? infos[i].leading : infos[i].trailing;
            for (const auto& c : clips) {
                SoftClipGroup* into = nullptr;
                // A run joins the first group whose sequence is longer and starts with it, so
                // "ACG" adds its reads to an existing "ACGT" group. Prefixes work for both sides
                // because leading runs are stored outward too. Only groups made earlier are seen,
                // so the result depends on the order in which the runs are visited.
                for (SoftClipGroup& g : groups)
                    if (g.clip.size() > c.first.size() && g.clip.compare(0, c.first.size(), c.first) == 0) {
                        into = &g;
                        break;
                    }
                if (!into) {
                    groups.emplace_back();
                    into = &groups.back();
                    into->clip = c.first;
                }
                into->reads.insert(into->reads.end(), c.second.begin(), c.second.end());
            }
            // The reference is also read outward from the boundary: reversed from position i - 1
            // down to the region start for a leading clip, forward from i for a trailing one. At i
            // = 0 a leading clip gets an empty reference.
            if (leading)
                reference.assign(std::make_reverse_iterator(refBases + i), std::make_reverse_iterator(refBases));
            else
                reference.assign(refBases + i, n - i);
            for (SoftClipGroup& g : groups) {
                // Sorting comes before the early exits below, so containsRead also works on groups
                // that end up with no features.
                std::sort(g.reads.begin(), g.reads.end());
                // A clip with no reference beside it has nothing to align to.
                if (reference.empty()) continue;
                cigar.clear();
                SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
                aligner.align(SMITHWATERMAN::OVERHANG_ALT_GLOBAL, res, reference.data(), int(reference.size()),
                              g.clip.data(), int(g.clip.size()), SMITHWATERMAN::rejoinParameters);
                // The alignment must score at least extendSoftClipThresh per clipped base: with a
                // threshold of 3, a 10-base clip needs 30. A group that falls short keeps its
                // reads but contributes no alleles.
                if (cigar.empty() || res.score < int64_t(extendSoftClipThresh) * int64_t(g.clip.size())) continue;
                Cigar forward = cigar;
                std::string clip = g.clip;
                // Turns an outward alignment back into reference order, so that one loop can place
                // both sides with rising positions.
                if (leading) {
                    std::reverse(forward.begin(), forward.end());
                    std::reverse(clip.begin(), clip.end());
                }
                // A leading clip ends just before L, so its start is found by stepping back over
                // the reference bases it uses. With L = 500 and 10M2D3M, 15 bases are used and the
                // walk starts at 485; the assert after the loop checks that it returns to L.
                Locus pos = leading ? L - Locus(forward.getReferenceLength()) : L;
                Locus v = kNone;
                std::string allele;
                const int count = int(g.reads.size());
                // Counts the allele once for each read in the group and records it in g.features.
                // Positions rise through the walk, and setScaffoldFeature needs that order when
                // the list is replayed.
                auto flush = [&] {
                    if (v == kNone) return;
                    sets[v - refStart].addFeature(allele, count);
                    g.features.emplace_back(v, allele);
                };
                size_t q = 0;
                for (uint32_t e : forward) {
                    const uint32_t len = Cigar::getLength(e);
                    switch (Cigar::getOp(e)) {
                        case CigarOperator::M:
                            for (uint32_t k = 0; k < len; ++k) {
                                flush();
                                allele.assign(1, clip[q++]);
                                v = pos++;
                            }
                            break;
                        case CigarOperator::D:
                            for (uint32_t k = 0; k < len; ++k) {
                                flush();
                                allele.clear();
                                v = pos++;
                            }
                            break;
                        case CigarOperator::I:
                            // An insertion before any placed base is attached to the reference
                            // base on its left. At refStart there is no such base in the region: v
                            // stays kNone, so the next flush writes nothing and the inserted bases
                            // are dropped.
                            if (v == kNone) {
                                if (pos == refStart) {
                                    allele.clear();
                                } else {
                                    allele.assign(1, refBases[pos - 1 - refStart]);
                                    v = pos - 1;
                                }
                            }
                            allele.append(clip, q, len);
                            q += len;
                            break;
                        default:
                            assert(0);
                    }
                }
                flush();
                if (leading) assert((Locus)pos == refStart + i);
            }
        }
    }
}

// Applies the support limits and numbers the surviving alleles afresh, so scaffold values index
// the features in multi, not those in sets. Both output lists keep rising locus order, and a locus
// lands in at most one of them; createHaplotype relies on both facts.
void splitFeatureSets(const std::vector<LocusFeatureSet>& sets, std::vector<LocusFeatureSet>& multi,
                      std::vector<LocusFeatureSet>& single, const FeatureGraphSettings& s) {
    for (const LocusFeatureSet& fs : sets) {
        if (fs.depth < s.minDepth) continue;
        LocusFeatureSet copy;
        copy.locus = fs.locus;
        copy.refBase = fs.refBase;
        copy.depth = fs.depth;
        for (const LocusFeature& f : fs.features) {
            const bool base = f.bases.size() == 1;
            // Single bases, the reference base included, use the SNP limits; deletions and longer
            // alleles use the indel limits. The ratio is taken against the depth before filtering:
            // at depth 40 and a ratio of 0.25 an allele needs a count of 10.
            const bool keep = base ? f.count >= s.minSnpSupport && fs.depth * s.minSnpRatio <= f.count
                                   : f.count >= s.minIndelSupport && fs.depth * s.minIndelRatio <= f.count;
            if (keep) copy.addFeature(f.bases, f.count);
        }
        if (copy.features.empty()) continue;
        if (copy.features.size() == 1) {
            const std::string& b = copy.features[0].bases;
            // Only the reference base survived, so the locus shows no variation and is left out.
            if (b.size() == 1 && b[0] == fs.refBase) continue;
            single.push_back(std::move(copy));
        } else {
            multi.push_back(std::move(copy));
        }
    }
}

// The cursor only moves forward, so the calls that share one must come with loci that do not
// decrease; a locus already passed is ignored. An allele that was filtered out, or a locus that is
// not in multi, leaves the scaffold unchanged.
void setScaffoldFeature(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold, Locus locus,
                        const std::string& allele, size_t& cursor) {
    while (cursor < multi.size() && multi[cursor].locus < locus) ++cursor;
    if (cursor >= multi.size() || multi[cursor].locus != locus) return;
    auto it = multi[cursor].index.find(allele);
    if (it != multi[cursor].index.end()) scaffold[cursor] = it->second;
}

// Second pass over the reads, with the same clip filter as the first. Each read's alleles are
// written into one scaffold over the sites of multi, and equal scaffolds are counted together.
void buildScaffolds(Locus refStart, Locus refStop, const std::vector<ReadClip>& clips,
                    const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& infos,
                    ScaffoldCounts& counts, const FeatureGraphSettings& s) {
    FeatureSetScaffold scaffold(multi.size(), -1);
    auto flushScaffold = [&] {
        // Reads that touch no site in multi are not counted. This also makes the flush before the
        // first read harmless.
        if (std::any_of(scaffold.begin(), scaffold.end(), [](int x) { return x >= 0; })) ++counts[scaffold];
        std::fill(scaffold.begin(), scaffold.end(), -1);
    };
    const Read* previous = nullptr;
    ClipQuals quals;
    auto applyGroup = [&](const std::vector<SoftClipGroup>& groups, const Read* r, size_t& cursor) {
        for (const SoftClipGroup& g : groups)
            if (containsRead(g, r)) {
                for (const auto& f : g.features) setScaffoldFeature(multi, scaffold, f.first, f.second, cursor);
                return;
            }
    };
    for (const ReadClip& clip : clips) {
        if (!useFeatureClip(clip, refStart, refStop, s)) continue;
        const Read* r = clip.read;
        // Neighbouring clips of the same read share one scaffold, which is flushed only when the
        // read changes. Clips of a read must therefore be adjacent in the input, or the read is
        // counted in several pieces.
        if (r != previous) flushScaffold();
        previous = r;
        // Starts again for each clip, while the leading group, the aligned bases and the trailing
        // group of one clip share it because they follow each other along the reference.
        size_t cursor = 0;
        const Locus from = std::max(clip.sloc, refStart), to = std::min(clip.eloc, refStop);
        // True when the clip reaches left of the first aligned base, that is, into a leading soft
        // clip. If the read starts at or after refStop, the index equals infos.size() and the
        // bound check skips it.
        if (s.extendSoftClip && from < std::min(r->pos, refStop)) {
            const Locus at = std::min(r->pos, refStop);
            if (at >= refStart && at - refStart < infos.size()) applyGroup(infos[at - refStart].leading, r, cursor);
        }
        const char* bases = reinterpret_cast<const char*>(r->getBases());
        quals.load(clip);
        auto walk = makeWalk(
            [&](Locus g, const std::string& allele) {
                if (g >= refStart && g < refStop) setScaffoldFeature(multi, scaffold, g, allele, cursor);
            },
            bases, s.minBaseQual);
        Read::AlignEvent ev;
        r->beginAlign(ev, from, to, Read::SNP | Read::INS | Read::DEL);
        bool done = false;
        while (!done && r->nextAlign(ev)) {
            if (ev.type == Read::SNP) {
                for (Locus p = ev.sloc; p < ev.eloc && p < refStop; ++p) {
                    const int o = ev.soff + int(p - ev.sloc);
                    walk.match(p, o, quals.at(o));
                }
            } else if (ev.type == Read::INS) {
                if (ev.sloc >= refStop)
                    done = true;
                else
                    walk.insertion(ev.sloc, ev.soff, ev.eoff);
            } else if (ev.type == Read::DEL) {
                for (Locus p = ev.sloc; p < ev.eloc && p < refStop; ++p) walk.scaffoldDeletion(p);
            }
        }
        walk.flush();
        if (s.extendSoftClip && std::max(r->end, refStart) < to) {
            const Locus at = std::max(r->end, refStart);
            if (at - refStart < infos.size()) applyGroup(infos[at - refStart].trailing, r, cursor);
        }
    }
    // The last read has no successor to trigger its flush.
    flushScaffold();
    for (auto it = counts.begin(); it != counts.end();)
        it = it->second < s.minScaffoldSupport ? counts.erase(it) : std::next(it);
}

// Greedy colouring: vertices are taken by their first covered site, then by falling support. Each
// joins the best-scoring colour it does not contradict, or starts a new one. For example, {0, 1,
// -1} with support 5 and then {-1, 1, 0} with support 3 merge into {0, 1, 0} with score 8.
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int maxHaplotypes, std::vector<ScaffoldWithScore>& colors) {
    std::vector<const ScaffoldGraph_Vertex*> run;
    for (int p = 0; p < int(multi.size()); ++p) {
        run.clear();
        for (const ScaffoldGraph_Vertex& v : vertices)
            if (v.first == p) run.push_back(&v);
        std::stable_sort(run.begin(), run.end(), [](const ScaffoldGraph_Vertex* a, const ScaffoldGraph_Vertex* b) {
            if (a->vertexInfo.support != b->vertexInfo.support) return a->vertexInfo.support > b->vertexInfo.support;
            const auto& x = a->vertexInfo.scaffold;
            const auto& y = b->vertexInfo.scaffold;
            // Equal support is settled by the larger feature number at the first difference, so
            // the result does not depend on the input order of differing vertices.
            for (size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (x[i] != y[i]) return x[i] > y[i];
            return false;
        });
        for (const ScaffoldGraph_Vertex* v : run) {
            ScaffoldWithScore* best = nullptr;
            for (ScaffoldWithScore& c : colors)
                if (fits(c.scaffold, *v) && (!best || c.score > best->score)) best = &c;
            if (best) {
                for (int i = v->first; i < v->end; ++i) {
                    const int src = v->vertexInfo.scaffold[size_t(i)];
                    if (src < 0) continue;
                    int& dst = best->scaffold[size_t(i)];
                    assert((dst < 0 || dst == src) && "f_dst < 0 || f_dst == s.vertexInfo.scaffold[iF]");
                    dst = src;
                }
                best->score += v->vertexInfo.support;
            } else {
                colors.push_back(ScaffoldWithScore{v->vertexInfo.scaffold, double(v->vertexInfo.support)});
            }
        }
    }
    ScaffoldLess order;
    std::stable_sort(colors.begin(), colors.end(), [&](const ScaffoldWithScore& a, const ScaffoldWithScore& b) {
        if (a.score != b.score) return a.score > b.score;
        return order(b.scaffold, a.scaffold);
    });
    // A negative limit keeps all colours. The cut comes after the sort, so the lowest scores go,
    // and before the gaps are filled below, so filled sites influence neither.
    if (maxHaplotypes >= 0 && colors.size() > size_t(maxHaplotypes)) colors.resize(size_t(maxHaplotypes));
    for (size_t p = 0; p < multi.size(); ++p) {
        int fallback = multi[p].features.empty() ? -1 : 0;
        for (size_t f = 1; f < multi[p].features.size(); ++f)
            if (multi[p].features[f].count > 0) fallback = int(f);
        for (ScaffoldWithScore& c : colors)
            if (c.scaffold[p] < 0) c.scaffold[p] = fallback;
    }
}

// Walks multi and single together in locus order, copying reference bases between the changes and
// building the matching cigar as it goes. Sites where the scaffold holds -1 stay as reference. An
// empty scaffold is allowed only when multi is empty.
std::unique_ptr<Haplotype> createHaplotype(const std::vector<LocusFeatureSet>& multi,
                                           const FeatureSetScaffold& scaffold,
                                           const std::vector<LocusFeatureSet>& single, const GenomeLoc& region,
                                           const char* refBases, bool realign) {
    const Locus refStart = Locus(region.start), refStop = Locus(region.stop);
    std::string bases;
    Cigar cigar;
    bool isRef = single.empty();
    Locus last = refStart;
    // last is the first reference position not yet written, so loci must arrive in rising order.
    // With last = 100, placing "ACG" at 105 copies five reference bases as 5M, then adds 2I and 1M
    // and moves last to 106. An empty allele uses up one reference base and adds none.
    auto place = [&](Locus locus, const std::string& allele) {
        if (locus > last) {
            bases.append(refBases + (last - refStart), locus - last);
            cigar.add(locus - last, CigarOperator::M);
        }
        if (allele.empty()) {
            cigar.add(1, CigarOperator::D);
        } else {
            bases += allele;
            if (allele.size() > 1) cigar.add(uint32_t(allele.size() - 1), CigarOperator::I);
            cigar.add(1, CigarOperator::M);
        }
        last = locus + 1;
    };
    size_t m = 0, s = 0;
    for (;;) {
        while (m < multi.size() && scaffold[m] < 0) ++m;
        const bool hasM = m < multi.size(), hasS = s < single.size();
        if (!hasM && !hasS) break;
        if (hasM && hasS) assert(multi[m].locus != single[s].locus && "0");
        if (hasM && (!hasS || multi[m].locus < single[s].locus)) {
            const std::string& allele = multi[m].features[size_t(scaffold[m])].bases;
            // The haplotype equals the reference only if there are no single-allele changes and
            // each chosen allele is the plain reference base.
            isRef = isRef && allele.size() == 1 && allele[0] == multi[m].refBase;
            place(multi[m].locus, allele);
            ++m;
        } else {
            place(single[s].locus, single[s].features[0].bases);
            ++s;
        }
    }
    if (refStop > last) {
        bases.append(refBases + (last - refStart), refStop - last);
        cigar.add(refStop - last, CigarOperator::M);
    }
    auto h = std::make_unique<Haplotype>();
    // This points into a local string that is gone after the return, so copyBases has to run
    // before then.
    h->bases = bases.c_str();
    h->length = bases.size();
    h->copyBases();
    h->isRef = isRef;
    h->loc = region;
    h->cigar = cigar;
    if (realign) {
        Cigar aligned;
        // If the realignment fails, the cigar built during the walk stays in place.
        if (CigarUtils::alignAltToRef(refBases, refStop - refStart, h->bases, h->length, aligned)) h->cigar = aligned;
    }
    return h;
}

// Writes index:locus_allele+ for each covered site: {0, -1, 1} might give "0:1234_A+2:1300_-+",
// where "-" is a deleted base.
std::string scaffoldToString(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold) {
    std::string s;
    char head[64];
    for (size_t i = 0; i < scaffold.size() && i < multi.size(); ++i) {
        const int f = scaffold[i];
        if (f < 0) continue;
        snprintf(head, sizeof head, "%lu:%d_", (unsigned long)i, int(multi[i].locus));
        s += head;
        const std::string& b = multi[i].features[size_t(f)].bases;
        s += b.empty() ? "-" : b;
        s += "+";
    }
    return s;
}

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& result) {
    const FeatureGraphSettings& s = *settings_;
    const Locus refStart = Locus(ref.loc.start), refStop = Locus(ref.loc.stop);
    const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
    FILE* trace = tracing() ? stderr : nullptr;
    AssemblyResultSet local;
    local.add(&ref);
    std::vector<LocusFeatureSet> sets, multi, single;
    std::vector<LocusSoftClip> softClips;
    std::vector<LocusSoftClipInfo> infos;
    buildLocusFeatures(refStart, refStop, clips, ref.bases, sets, softClips, s);
    if (s.extendSoftClip) {
        handleSoftClips(refStart, refStop, ref.bases, softClips, sets, infos, s.extendSoftClipThresh);
        if (trace) {
            printSoftClipGroups(trace, contig, refStart, infos, true);
            printSoftClipGroups(trace, contig, refStart, infos, false);
        }
    }
    splitFeatureSets(sets, multi, single, s);
    if (trace) {
        for (const auto& fs : multi) printFeatures(trace, "Features at ", contig, fs);
        for (const auto& fs : single) printFeatures(trace, "Single Features at ", contig, fs);
    }
    // Single-allele changes are put into every haplotype built here, whatever the scaffold.
    auto addHaplotype = [&](const FeatureSetScaffold& scaffold, double score) {
        std::unique_ptr<Haplotype> h = createHaplotype(multi, scaffold, single, ref.loc, ref.bases, s.realignHaplotypes);
        h->score = score;
        if (trace) fprintf(trace, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
    };
    if (multi.empty()) {
        addHaplotype(FeatureSetScaffold(), 0);
    } else if (multi.size() == 1) {
        // With one site there is nothing to link between loci, so each allele becomes a haplotype
        // of its own with score 0, and maxHaplotypes is not applied.
        for (size_t f = 0; f < multi[0].features.size(); ++f) addHaplotype(FeatureSetScaffold(1, int(f)), 0);
    } else {
        ScaffoldCounts counts;
        buildScaffolds(refStart, refStop, clips, multi, infos, counts, s);
        std::vector<ScaffoldGraph_Vertex> vertices;
        vertices.reserve(counts.size());
        for (const auto& c : counts) {
            ScaffoldGraph_Vertex v;
            v.vertexInfo.scaffold = c.first;
            v.vertexInfo.support = c.second;
            v.first = firstCovered(c.first);
            v.end = endCovered(c.first);
            vertices.push_back(std::move(v));
        }
        std::vector<ScaffoldWithScore> colors;
        colorScaffolds(multi, vertices, s.maxHaplotypes, colors);
        if (trace) {
            for (const auto& c : counts) fprintf(trace, "%s(%d)\n", scaffoldToString(multi, c.first).c_str(), c.second);
            // Support of the vertices that fit a colour, each at its first fitting colour.
            std::vector<std::vector<int>> covered(multi.size());
            for (size_t p = 0; p < multi.size(); ++p) covered[p].assign(multi[p].features.size(), 0);
            for (const auto& v : vertices) {
                bool any = false;
                for (const auto& c : colors) any = any || fits(c.scaffold, v);
                if (!any) continue;
                for (int i = v.first; i < v.end; ++i)
                    if (v.vertexInfo.scaffold[size_t(i)] >= 0)
                        covered[size_t(i)][size_t(v.vertexInfo.scaffold[size_t(i)])] += v.vertexInfo.support;
            }
            fprintf(trace, "Features covered by color:\n");
            for (size_t p = 0; p < multi.size(); ++p) printFeatures(trace, "Features at ", contig, multi[p], &covered[p]);
        }
        for (const auto& c : colors) addHaplotype(c.scaffold, c.score);
        if (trace)
            fgLog.info("%lu features, %lu scaffolds, %lu colors", (unsigned long)multi.size(),
                       (unsigned long)vertices.size(), (unsigned long)colors.size());
    }
    std::vector<Haplotype*> ordered(local.haplotypes());
    // Puts the reference first, then higher scores, shorter sequences and finally byte order.
    // Scores are compared as whole millionths, so smaller differences mostly count as ties. The
    // memcmp is reached only when the lengths are equal, so a's length is valid for both.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        const int64_t sa = int64_t(a->score * 1000000), sb = int64_t(b->score * 1000000);
        if (sa != sb) return sa > sb;
        if (a->length != b->length) return a->length < b->length;
        return memcmp(a->bases, b->bases, a->length) < 0;
    });
    for (const Haplotype* h : ordered) result.add(h);
    if (trace) {
        fprintf(trace, "total haplotype: %d \n", int(local.haplotypes().size()));
        fprintf(trace, "select %d haplotypes\n", int(result.haplotypes().size()));
        for (size_t i = 0; i < result.haplotypes().size(); ++i)
            fprintf(trace, "haplotype %d : %s \n", int(i), result.haplotypes()[i]->toString(true).c_str());
    }
}

// Adds the region to slot 0 of each tally and to exactly one other: 1 for no site with several
// alleles, 2 for a site with more than two, 3 for conflicting scaffolds, 4 for a pass. Slots 2 and
// 3 also put the region on the failed list.
void FeatureGraphAssembler::checkRegion(const Haplotype& ref, const std::vector<ReadClip>& clips, Tally& regions,
                                        Tally& bases, Tally& depth, std::vector<GenomeLoc>& failed) {
    const FeatureGraphSettings& s = *settings_;
    const Locus refStart = Locus(ref.loc.start), refStop = Locus(ref.loc.stop);
    const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
    FILE* trace = tracing() ? stderr : nullptr;
    std::vector<LocusFeatureSet> sets, multi, single;
    std::vector<LocusSoftClip> softClips;
    std::vector<LocusSoftClipInfo> infos;
    buildLocusFeatures(refStart, refStop, clips, ref.bases, sets, softClips, s);
    handleSoftClips(refStart, refStop, ref.bases, softClips, sets, infos, s.extendSoftClipThresh);
    splitFeatureSets(sets, multi, single, s);
    // Summed over the unfiltered loci, after the soft clip alleles have been added.
    int64_t totalDepth = 0;
    for (const auto& fs : sets) totalDepth += fs.depth;
    auto count = [&](int k) {
        regions.counts[k] += 1;
        bases.counts[k] += int64_t(refStop) - int64_t(refStart);
        depth.counts[k] += totalDepth;
    };
    count(0);
    if (multi.empty()) {
        count(1);
        return;
    }
    if (trace) {
        printSoftClipGroups(trace, contig, refStart, infos, false);
        for (const auto& fs : multi) printFeatures(trace, "Features at ", contig, fs);
        for (const auto& fs : single) printFeatures(trace, "Features at ", contig, fs);
    }
    ScaffoldCounts counts;
    buildScaffolds(refStart, refStop, clips, multi, infos, counts, s);
    if (trace)
        for (const auto& c : counts) fprintf(trace, "%s(%d)\n", scaffoldToString(multi, c.first).c_str(), c.second);
    for (const auto& fs : multi)
        if (fs.features.size() > 2) {
            if (trace) fprintf(trace, "NOT PASS TEST : feature size > 2 at %s:%u\n", contig, fs.locus);
            count(2);
            failed.push_back(ref.loc);
            return;
        }
    // Two scaffolds conflict when they share an allele at one site and differ at another: {0, 0}
    // and {0, 1} fail, while {0, 0} and {1, 1} pass as two separate haplotypes. Sites that either
    // one leaves at -1 are not compared. The first conflict ends the check, so a region is tallied
    // once.
    for (auto a = counts.begin(); a != counts.end(); ++a)
        for (auto b = std::next(a); b != counts.end(); ++b) {
            bool agree = false, differ = false;
            for (size_t i = 0; i < multi.size(); ++i) {
                const int x = a->first[i], y = b->first[i];
                if (x < 0 || y < 0) continue;
                agree = agree || x == y;
                differ = differ || x != y;
            }
            if (agree && differ) {
                if (trace)
                    fprintf(trace, "NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                            scaffoldToString(multi, a->first).c_str(), scaffoldToString(multi, b->first).c_str());
                count(3);
                failed.push_back(ref.loc);
                return;
            }
        }
    if (trace) fprintf(trace, "PASS TEST\n");
    count(4);
}
