// Indel candidates found in the reads and indel site calling of the
// Genotyper.
#include "algo/vcall/Genotyper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Profile.h"

namespace {

// Events at an anchor (all samples) and reads of one key needed for a
// candidate.
constexpr uint32_t kMinEvents = 5;
// Candidates need this much reference on both sides of the anchor.
constexpr int64_t kEdgeMargin = 80;
// A read is scored over at most this far on each side of the anchor.
constexpr int64_t kScoreReach = 200;
// Read ends at or below this quality are trimmed before scoring.
constexpr uint8_t kLocusClipQual = 20;

// Byte strings: common length first, then the shorter first.
int compareBytes(const char* a, int32_t na, const char* b, int32_t nb) {
    const int32_t n = std::min(na, nb);
    if (n > 0) {
        const int c = memcmp(a, b, size_t(n));
        if (c) return c;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

bool allACGT(const char* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// Calls f(ev) for every insertion and deletion of the read's walk that the
// discovery counts: none at or before the shard start, none at the window
// start (a read that begins with an indel), none past the shard end. The
// walk's window (clamped, adapter-clipped) is ev.wstart, ev.wend; false when
// nothing of it is left.
template <class F>
bool forEachIndelEvent(const Read& r, Locus start, Locus end, Read::AlignEvent& ev, F&& f) {
    if (!beginClippedAlign(r, ev, start, LOCUS_MAX, Read::INS | Read::DEL)) return false;
    const Locus ws = ev.wstart;
    while (r.nextAlign(ev)) {
        const Locus s = ev.sloc;
        if (s > end) break;
        if (s <= start || s == ws) continue;
        f(ev);
    }
    return true;
}

}  // namespace

bool Genotyper::Engine::IndelKeyLess::operator()(const IndelKey& x, const IndelKey& y) const {
    const int c = compareBytes(x.ref, x.refLength, y.ref, y.refLength);
    if (c) return c < 0;
    return compareBytes(x.alt, x.altLength, y.alt, y.altLength) < 0;
}

bool Genotyper::Engine::indelWindow(const Read& read, Locus start, Locus& ws, Locus& we) {
    Read::AlignEvent ev;
    if (!beginClippedAlign(read, ev, start, LOCUS_MAX, 0)) return false;
    ws = ev.wstart;
    we = ev.wend;
    return ws < we;
}

void Genotyper::Engine::collectSampleIndels(const std::list<Read*>& reads, int sample, Locus start, Locus end) {
    // Counters only at the anchors that have events, so memory follows the
    // events, not the shard length.
    sampleAnchors.clear();
    sampleWindows.clear();
    auto counted = [&](const Read* r) { return sampleOf(*r) == sample && r->mapq >= opts.minBaseQual; };
    for (const Read* r : reads) {
        if (!counted(r)) continue;
        Read::AlignEvent walk;
        if (forEachIndelEvent(*r, start, end, walk,
                              [&](const Read::AlignEvent& ev) { sampleAnchors.push_back(ev.sloc - 1); }))
            sampleWindows.emplace_back(walk.wstart, std::min(walk.wend, end));
    }
    if (sampleAnchors.empty()) return;
    std::sort(sampleAnchors.begin(), sampleAnchors.end());
    anchorEvents.clear();
    size_t n = 0;
    for (size_t i = 0; i < sampleAnchors.size(); ++i) {
        if (n > 0 && sampleAnchors[n - 1] == sampleAnchors[i]) {
            ++anchorEvents[n - 1];
        } else {
            sampleAnchors[n++] = sampleAnchors[i];
            anchorEvents.push_back(1);
        }
    }
    sampleAnchors.resize(n);
    anchorCoverage.assign(n, 0);
    for (const auto& w : sampleWindows) {
        auto it = std::lower_bound(sampleAnchors.begin(), sampleAnchors.end(), w.first);
        for (; it != sampleAnchors.end() && *it < w.second; ++it) ++anchorCoverage[size_t(it - sampleAnchors.begin())];
    }

    const char* refBases = refWindow.data();
    const Locus W0 = refWindowStart, W1 = refWindowEnd;
    for (const Read* r : reads) {
        if (!counted(r)) continue;
        const char* readBases = reinterpret_cast<const char*>(r->getBases());
        Read::AlignEvent walk;
        forEachIndelEvent(*r, start, end, walk, [&](const Read::AlignEvent& ev) {
            const Locus s = ev.sloc, anchor = s - 1;
            const bool insertion = ev.type == Read::INS;
            IndelAnchor& site = indelAnchors[anchor];
            if (insertion)
                ++site.insertions;
            else
                ++site.deletions;
            const size_t i = size_t(std::lower_bound(sampleAnchors.begin(), sampleAnchors.end(), anchor) -
                                    sampleAnchors.begin());
            if (double(anchorEvents[i]) < 0.25 * double(anchorCoverage[i])) return;
            IndelKey key;
            if (insertion) {
                // After a deletion the inserted bases are a replacement, not an
                // insertion at this anchor.
                if (ev.prevType == Read::DEL) return;
                key = IndelKey{refBases + (s - W0), 0, readBases + ev.soff, ev.eoff - ev.soff, 1};
                if (s == ev.wend) {
                    // Nothing aligned after it: the read may have cut the
                    // inserted bases short. It supports every known insertion
                    // it begins, and replaces a known one that begins it.
                    const int32_t L = key.altLength;
                    for (auto it = site.keys.begin(); it != site.keys.end();) {
                        const int32_t n = it->altLength;
                        if (it->refLength != 0) {
                            ++it;
                        } else if (n <= L && memcmp(it->alt, key.alt, size_t(n)) == 0) {
                            if (n < L) {
                                key.count += it->count;
                                site.keys.erase(it);
                                break;
                            }
                            ++it->count;
                            key.count = 0;
                            ++it;
                        } else {
                            if (n > L && memcmp(it->alt, key.alt, size_t(L)) == 0) {
                                ++it->count;
                                key.count = 0;
                            }
                            ++it;
                        }
                    }
                }
            } else {
                const int32_t length = int32_t(ev.eloc - s);
                // A deletion running past the reference window could never
                // be evaluated; its bases are not at hand.
                if (s + Locus(length) > W1) return;
                key = IndelKey{refBases + (s - W0), length, refBases + (s - W0), 0, 1};
            }
            if (key.count < 1) return;
            auto placed = site.keys.insert(key);
            if (!placed.second) placed.first->count += key.count;
        });
    }
}

void Genotyper::Engine::findIndelCandidates(std::list<Read*>& reads, Locus start, Locus end) {
    indelCandidates.clear();
    indelAnchors.clear();
    if (refWindowEnd <= refWindowStart || start >= end) return;
    const int samples = int(gls.size());
    for (int sample = 0; sample < samples; ++sample) collectSampleIndels(reads, sample, start, end);

    for (const auto& entry : indelAnchors) {
        const Locus anchor = entry.first;
        const IndelAnchor& site = entry.second;
        if (site.insertions < kMinEvents && site.deletions < kMinEvents) continue;
        if (int64_t(anchor) < kEdgeMargin || int64_t(anchor) >= int64_t(refWindowEnd) - kEdgeMargin) continue;
        for (const IndelKey& key : site.keys) {
            if (key.count < int32_t(kMinEvents) || !allACGT(key.ref, key.refLength) ||
                !allACGT(key.alt, key.altLength))
                continue;
            indelCandidates[anchor].emplace_back(
                PHMMAllele(key.ref, key.refLength),
                PHMMAllele(key.alt, key.altLength, AlleleCandidate::kFoundInReads));
        }
    }
    indelAnchors.clear();
    sampleAnchors.clear();
    sampleWindows.clear();
}

void Genotyper::Engine::trimIndelAlleles(Locus a, Allele& ref, bool passingOnly) {
    // Cut every haplotype back to the anchor base plus the longest deletion.
    int32_t R = 0;
    for (size_t j = 0; j < alts.size(); ++j)
        if (!passingOnly || alts[j].length != 0) R = std::min(R, indelAlleles[j].tag);
    // A given allele keeps its whole reference span: a multi-base
    // substitution reaches past the anchor. Given candidates keep their
    // order, so candidate j is haplotype j.
    int32_t span = 1 - R;
    const auto entry = indelCandidates.find(a);
    if (given && entry != indelCandidates.end() && entry->second.size() == alts.size())
        for (size_t j = 0; j < alts.size(); ++j)
            if (!passingOnly || alts[j].length != 0) span = std::max(span, entry->second[j].ref.length);
    const size_t off = a - refWindowStart;
    ref = Allele(refWindow.data() + off, span);
    for (size_t j = 0; j < alts.size(); ++j)
        if (alts[j].length != 0) alts[j] = Allele(indelAlleles[j].bases + off, indelAlleles[j].tag + span);
}

void Genotyper::Engine::callIndel(Locus a, Locus start, std::list<Read*>& reads) {
    const auto found = indelCandidates.find(a);
    if (found == indelCandidates.end() || found->second.empty()) return;
    const std::vector<AlleleCandidate>& candidates = found->second;
    const int64_t W0 = refWindowStart, W1 = refWindowEnd;
    if (int64_t(a) < W0) return;
    for (const AlleleCandidate& c : candidates) {
        const int64_t o = c.alt.tag == AlleleCandidate::kFoundInReads ? 1 : 0;
        if (int64_t(a) + c.ref.length + o > W1) return;
    }

    // Haplotypes over the whole reference window, one per candidate.
    const int64_t window = W1 - W0;
    size_t total = 0;
    for (const AlleleCandidate& c : candidates) total += size_t(window + c.alt.length - c.ref.length);
    haplotypes.resize(total);
    indelAlleles.clear();
    const char* refBases = refWindow.data();
    char* out = haplotypes.data();
    int32_t widest = 0;
    for (const AlleleCandidate& c : candidates) {
        const int64_t o = c.alt.tag == AlleleCandidate::kFoundInReads ? 1 : 0;
        const size_t head = size_t(int64_t(a) + o - W0);
        const size_t tail = head + size_t(c.ref.length);
        memcpy(out, refBases, head);
        memcpy(out + head, c.alt.bases, size_t(c.alt.length));
        memcpy(out + head + c.alt.length, refBases + tail, size_t(window) - tail);
        const int32_t tag = c.alt.length - c.ref.length;
        indelAlleles.emplace_back(out, int32_t(window + tag), tag);
        out += window + tag;
        if (std::abs(tag) > std::abs(widest)) widest = tag;
    }
    if (!given) {
        // Found candidates all keep the reference up to and including the
        // anchor: the order is decided after it.
        const int32_t same = int32_t(int64_t(a) + 1 - W0);
        std::sort(indelAlleles.begin(), indelAlleles.end(), [same](const PHMMAllele& x, const PHMMAllele& y) {
            return compareBytes(x.bases + same, x.length - same, y.bases + same, y.length - same) < 0;
        });
    }

    // Each read against windows of the reference and of every haplotype
    // around the anchor.
    const size_t width = indelAlleles.size() + 1;
    clips.clear();
    matrix.clear();
    windows.resize(width);
    locusClip.resize(1);
    const int64_t Z = std::max<int64_t>(W0, int64_t(a) - kScoreReach);
    const int64_t E = std::min<int64_t>(W1, int64_t(a) + kScoreReach + 1);
    static ProfileCounter* const pairhmmCounter = getProfileCounter("pairhmm");
    for (Read* r : reads) {
        if (!(r->pos <= a && a < r->end) || r->mapq < opts.minBaseQual) continue;
        Locus ws = 0, we = 0;
        if (!indelWindow(*r, start, ws, we) || !(ws <= a && a < we)) continue;
        const size_t row = clips.size();
        matrix.resize(matrix.size() + width, 0.0);
        ReadClip clip(r);
        clip.sloc = ws;
        clip.eloc = we;
        clips.push_back(clip);
        // A read that cannot be clipped around the anchor keeps a row of
        // zeros: it weighs every genotype alike.
        ReadClip& around = locusClip[0];
        around = clip;
        if (!r->getClipForLocus(Locus(Z + 4), Locus(E - 3), a, widest, kLocusClipQual, around)) continue;
        const int64_t hs = std::max<int64_t>(std::max<int64_t>(around.sloc, 3) - 3, Z);
        const int64_t h = hs + (around.eoff - around.soff);
        const int64_t e1 = std::min<int64_t>(int64_t(around.eloc) + 3, E);
        int64_t he = h + 2 <= e1 ? e1 : h;
        he = std::min<int64_t>(he, E - 1 - std::abs(widest));
        const int64_t length = he - hs - 1;
        // Too little of the read near the anchor: this read is left out (its
        // zero row), the others still decide the site.
        if (length < 1) continue;
        windows[0] = PHMMAllele(refBases + (hs - W0), int32_t(length));
        for (size_t j = 0; j < indelAlleles.size(); ++j)
            windows[j + 1] = PHMMAllele(indelAlleles[j].bases + (hs - W0), int32_t(length));
        ProfileTimer timer(pairhmmCounter);
        calcPairHMMLikelihoods(phmm, locusClip, windows, matrix.data() + row * width, 0, 1, 0);
    }

    // Genotype likelihoods of each sample from its reads' rows.
    clipSample.clear();
    for (const ReadClip& c : clips) clipSample.push_back(sampleOf(*c.read));
    bool anyValues = false;
    for (size_t s = 0; s < gls.size(); ++s) {
        GenotypeLikelihoods& g = gls[s];
        g.likelihoods.clear();
        sampleRows.clear();
        for (size_t i = 0; i < clips.size(); ++i)
            if (clipSample[i] == int(s) && !std::isnan(matrix[i * width])) sampleRows.push_back(i * width);
        if (sampleRows.empty()) continue;
        readGenotypeLikelihoods(matrix.data(), width, sampleRows, g.ploidy, siteWalker, g.likelihoods);
        const double best = *std::max_element(g.likelihoods.begin(), g.likelihoods.end());
        for (double& v : g.likelihoods) v = roundToTenth(v - best);
        anyValues = true;
    }

    alts.clear();
    for (const PHMMAllele& h : indelAlleles) alts.emplace_back(h.bases, h.length);
    Allele ref(refBases, int32_t(window));
    if (anyValues) {
        double qual = 0;
        const int r = calcQual(ref, alts, gls, &qual, emitMode, genotypeModel == GENOTYPE_MULTINOMIAL, false,
                               callConf, emitConf);
        if (r == 0) return;
        trimIndelAlleles(a, ref, r >= 1);
        writeVariant(int(a), &ref, &alts, &gls, &reads, &clips, qual, matrix.data());
    } else if (emitMode == EMIT_ALL && given && givenSnps.find(a) == givenSnps.end()) {
        trimIndelAlleles(a, ref, false);
        writeVariant(int(a), &ref, &alts, &gls, &reads, &clips, std::numeric_limits<double>::quiet_NaN(),
                     matrix.data());
    }
}
