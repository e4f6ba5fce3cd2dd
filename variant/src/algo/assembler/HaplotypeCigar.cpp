/*
 * Turns candidate sequences into haplotypes with a cigar against the reference and adds them to
 * the result set. computeCigar aligns each candidate to the reference: those anchored at both ends
 * are queued as they are, while dangling ones are first placed by a Smith-Waterman pass, then
 * added with soft clips, completed with reference bases and queued, or dropped. The queue is
 * aligned in one batch at the end. computeCigarIterative instead adds one candidate per round and
 * lets later candidates align to it, so each cigar may have to be chained back to the reference
 * and is then normalised. Both rewrite or read the caller's candidate list in place.
 */
#include "algo/assembler/HaplotypeCigar.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "base/Logger.h"

namespace {

Logger logger("HCAssembler");

using SMITHWATERMAN::Parameters;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWPairwiseAlignmentResult;

// Scoring of dangling candidates against the reference.
const Parameters& localParameters() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const Parameters p(1, -4, -6, -1);
    return p;
}

// One instance is reused for many candidates. An offset of -1 means no alignment, and callers must
// test it before using the cigar.
struct Alignment {
    Cigar cigar;
    int score = 0;
    int offset = -1;
};

// An empty sequence on either side gives no alignment (offset -1).
void alignTo(SWPairwiseAlignment& sw, const char* ref, int refLen, const char* alt, int altLen, const Parameters& p,
             Alignment& out) {
    // Reset before the early return, so that an empty sequence cannot leave the previous
    // candidate's alignment in out.
    out.cigar.clear();
    out.score = 0;
    out.offset = -1;
    if (refLen <= 0 || altLen <= 0) return;
    // The result object is given the address of out.cigar, so only the score and the offset have
    // to be copied back after the call.
    SWPairwiseAlignmentResult r(&out.cigar);
    sw.align(r, ref, refLen, alt, altLen, p);
    out.score = r.score;
    out.offset = r.alignment_offset;
}

// Bases soft-clipped at the front, or 0 when the cigar is empty or starts with another operator:
// 5S95M gives 5, 95M5S gives 0.
uint32_t leadingClip(const Cigar& c) {
    return !c.empty() && Cigar::getOp(c.front()) == CigarOperator::S ? Cigar::getLength(c.front()) : 0;
}
uint32_t trailingClip(const Cigar& c) {
    return !c.empty() && Cigar::getOp(c.back()) == CigarOperator::S ? Cigar::getLength(c.back()) : 0;
}

// A candidate lacking either flag is treated as dangling throughout: it is aligned locally first
// and its ends may be clipped.
bool anchoredBothEnds(const HaplotypeInfo& hi) { return hi.is_start && hi.is_end; }

// Polynomial hash in base 33, computed from scratch. It seeds the rolling hash in getKmerHashs and
// checks it in the assertion there, so both must use the same formula.
unsigned long directHash(const char* s, int k) {
    unsigned long h = 0;
    for (int i = 0; i < k; ++i) h = h * 33 + static_cast<unsigned char>(s[i]);
    return h;
}

// The soft-clip hash set of the list's sequences: the k-mers that overlap
// the leading and trailing soft clips.
void softClipHashes(const GRAPH::ReadSequenceList& list, int K, bool dbg, std::set<unsigned long>& out) {
    for (const GRAPH::ReadSequenceList::Entry& e : list.entries) {
        const GRAPH::ReadSequence& s = e.sequence;
        const int a = s.start, b = s.stop, c = s.alignedStart, t = s.alignedEnd;
        // A usable part of K bases or fewer adds nothing to the set.
        if (a >= b - K) continue;
        const char* name = s.name ? s.name : "";
        // Covers the head clip and the K bases after it, cut at the end of the usable part. With a
        // = 0, c = 5 and K = 10, f is 15, which yields the k-mers starting at 0 to 5.
        const int f = std::min(b - a, c + K - a);
        const bool headPart = a < c && f >= 1;
        if (headPart) {
            if (f >= K) AssemblerBase::getKmerHashs(s.bases + a, f, K, out);
            if (dbg)
                fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d head soft clip seq : %.*s\n", name, a, b, c, t, K, f,
                        s.bases + a);
        }
        // Steps back K bases from the aligned end to reach the k-mers around the tail clip. With t
        // = 90, b = 100 and K = 10, the k-mers starting at 80 to 90 are hashed.
        int d = t - K;
        // Fewer than K bases lie between the usable start and the aligned end, so there is no room
        // to step back and the whole usable part is hashed instead.
        if (d < a) {
            if (!headPart) {
                if (b - a >= K) AssemblerBase::getKmerHashs(s.bases + a, b - a, K, out);
                if (dbg)
                    fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d tail soft clip seq : %.*s\n", name, a, b, c, t, K,
                            b - a, s.bases + a);
                continue;
            }
            d = a;
        }
        // Without a tail clip t equals b, so d is exactly b - K and the sequence stops here.
        if (d >= b - K) continue;
        if (b - d >= K) AssemblerBase::getKmerHashs(s.bases + d, b - d, K, out);
        if (dbg)
            fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d tail soft clip seq : %.*s\n", name, a, b, c, t, K, b - d,
                    s.bases + d);
    }
}

// Whether every distinct k-mer hash of text[0, n) is in the soft-clip set.
bool allClipped(const char* text, int n, int K, const std::set<unsigned long>& clipped, std::set<unsigned long>& scratch,
                int& found) {
    // The scratch set is cleared here and left filled with this text's hashes, which judgeEnds
    // reads for its debug output. Being a set, it counts a repeated k-mer once. A text shorter
    // than K leaves it empty, and the answer is then true.
    scratch.clear();
    AssemblerBase::getKmerHashs(text, n, K, scratch);
    found = 0;
    for (unsigned long h : scratch) found += clipped.count(h) ? 1 : 0;
    return found == int(scratch.size());
}

// Each flag tells whether that end of a candidate consists wholly of k-mers seen around soft
// clips.
struct ClipJudgement {
    bool head = false, tail = false;
};

// Judges the first and last V k-mers of a candidate. V k-mers span V + K - 1 bases, so V = 10 and
// K = 25 look at 34 bases at each end. The caller must keep V between 1 and the length minus K, or
// the windows would be empty or run outside the sequence.
ClipJudgement judgeEnds(const std::string& bases, int V, int K, const std::set<unsigned long>& clipped,
                        std::set<unsigned long>& scratch, bool dbg) {
    ClipJudgement j;
    const int n = V + K - 1, len = int(bases.size());
    int found = 0;
    j.head = allClipped(bases.data(), n, K, clipped, scratch, found);
    if (dbg) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d head_sc %c\n", int(scratch.size()), found, j.head ? 't' : 'f');
    j.tail = allClipped(bases.data() + (len - n), n, K, clipped, scratch, found);
    if (dbg) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d tail_sc %c\n", int(scratch.size()), found, j.tail ? 't' : 'f');
    return j;
}

int equalBases(const char* a, const char* b, int n) {
    int m = 0;
    for (int i = 0; i < n; ++i) m += a[i] == b[i] ? 1 : 0;
    return m;
}

}  // namespace

// Adds the hash of every k-mer of seq to out without clearing it, so callers can gather several
// sequences in one set. A length below k, or k below 1, adds nothing.
void AssemblerBase::getKmerHashs(const char* seq, int len, int k, std::set<unsigned long>& out) {
    if (k < 1 || len < k) return;
    unsigned long top = 1;  // 33^(k-1)
    for (int i = 1; i < k; ++i) top *= 33;
    unsigned long hash = directHash(seq, k);
    out.insert(hash);
    for (int i = 1; i <= len - k; ++i) {
        // Removes the outgoing base, shifts by one factor of 33 and adds the incoming base. For
        // "ABC" and k = 2, AB is 65 * 33 + 66 = 2211, and (2211 - 33 * 65) * 33 + 67 = 2245 is the
        // hash of BC. Unsigned wrap-around is harmless, because directHash wraps in the same way.
        hash = (hash - top * static_cast<unsigned char>(seq[i - 1])) * 33 + static_cast<unsigned char>(seq[i + k - 1]);
        assert(directHash(seq + i, k) == hash);
        out.insert(hash);
    }
}

// Works in three passes: mark the dangling candidates whose ends are not explained by soft clips,
// count the reads that support just one of them, then place each candidate. It changes infos:
// dropped or directly added dangling candidates end with empty bases, and completed ones hold the
// extended sequence.
void computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& infos, AssemblyResultSet& result,
                  const Haplotype& refHaplotype, int k, bool trimSoftClips, int danglingLen, int minUniq,
                  int debugFlags) {
    const bool dbg = (debugFlags & 4) != 0;
    const int K = k;
    const int refLen = int(refHaplotype.length);
    const char* refBases = refHaplotype.bases;
    SWPairwiseAlignment sw4(SMITHWATERMAN::OVERHANG_LOCAL), sw2(SMITHWATERMAN::OVERHANG_ALT_GLOBAL),
        sw0(SMITHWATERMAN::OVERHANG_CLIP);
    const size_t n = infos.size();
    bool dangling = false;
    for (const HaplotypeInfo& hi : infos) dangling = dangling || !anchoredBothEnds(hi);

    std::set<unsigned long> clipped, scratch;
    std::vector<char> marked(n, 0);
    std::vector<int> uniq(n, 0);
    bool anyMarked = false;
    // The clip hashes are only needed to judge dangling ends. A danglingLen below 1 switches off
    // both the marking and the recovery further down.
    if (dangling && danglingLen >= 1) {
        softClipHashes(list, K, dbg, clipped);
        for (size_t i = 0; i < n; ++i) {
            const HaplotypeInfo& hi = infos[i];
            if (hi.is_ref || anchoredBothEnds(hi)) continue;
            const int V = std::min(danglingLen, int(hi.bases.size()) - K);
            // A candidate of at most K bases leaves no window to judge and is marked outright.
            // Otherwise it is marked only when neither end is made up entirely of soft-clip
            // k-mers.
            bool mark = V < 1;
            if (!mark) {
                int found;
                const int m = V + K - 1, len = int(hi.bases.size());
                const bool head = allClipped(hi.bases.data(), m, K, clipped, scratch, found);
                const bool tail = allClipped(hi.bases.data() + (len - m), m, K, clipped, scratch, found);
                mark = !head && !tail;
            }
            marked[i] = mark;
            anyMarked = anyMarked || mark;
        }
    }
    if (anyMarked) {
        // Counts, for each marked candidate, the reads whose usable bases occur in it and in no
        // other entry of infos. One hit in an unmarked entry, the reference included, or a second
        // marked hit disqualifies the read, so the inner loop stops there.
        for (const GRAPH::ReadSequenceList::Entry& e : list.entries) {
            const GRAPH::ReadSequence& s = e.sequence;
            const std::string_view text(s.bases + s.start, size_t(std::max(s.stop - s.start, 0)));
            int owner = -1, inMarked = 0;
            bool inUnmarked = false;
            for (size_t i = 0; i < n && !inUnmarked && inMarked < 2; ++i) {
                if (std::string_view(infos[i].bases).find(text) == std::string_view::npos) continue;
                if (marked[i]) {
                    ++inMarked;
                    owner = int(i);
                } else {
                    inUnmarked = true;
                }
            }
            if (inMarked == 1 && !inUnmarked) uniq[size_t(owner)] += 1;
        }
    }

    std::vector<size_t> queued;
    Alignment aln, re;
    for (size_t i = 0; i < n; ++i) {
        HaplotypeInfo& hi = infos[i];
        if (hi.is_ref) {
            if (refHaplotype.length != hi.bases.size()) {
                fprintf(stderr, "refHaplotype.length() %d != hi.bases.size() %d\n", refLen, int(hi.bases.size()));
                fprintf(stderr, "%.*s\n", refLen, refBases);
                fprintf(stderr, "%s\n", hi.bases.c_str());
            }
            // The reference entry gets a plain match cigar without being aligned, which is only
            // right when its length equals that of the reference haplotype. The texts are printed
            // first so that a failure can be diagnosed.
            assert(refHaplotype.length == hi.bases.size());
            Cigar c;
            c.add(uint32_t(hi.bases.size()), CigarOperator::M);
            addHaplotype(result, hi.bases, refHaplotype.loc, true, hi.score, c);
            continue;
        }
        if (anchoredBothEnds(hi)) {
            // An empty candidate has nothing to align.
            if (!hi.bases.empty()) queued.push_back(i);
            continue;
        }
        const int len = int(hi.bases.size());
        ClipJudgement j;
        bool recover = false;
        if (danglingLen >= 1) {
            const int V = std::min(danglingLen, len - K);
            if (V >= 1) j = judgeEnds(hi.bases, V, K, clipped, scratch, dbg);
            // Recovery needs a marked candidate with at least minUniq reads of its own. Other
            // dangling candidates are still placed, but by local alignment and without turning
            // clipped ends into matches.
            recover = !j.head && !j.tail && marked[i] && uniq[i] >= minUniq;
        }
        if (recover) {
            alignTo(sw0, refBases, refLen, hi.bases.data(), len, localParameters(), aln);
            // Soft-clipped ends that mostly agree with the reference beside
            // the alignment become matches.
            uint32_t sn = leadingClip(aln.cigar);
            // The clipped head can only be laid on the reference if at least sn reference bases
            // lie before the alignment.
            if (sn > 0 && aln.offset >= int(sn)) {
                const int match = equalBases(hi.bases.data(), refBases + aln.offset - int(sn), int(sn));
                if (dbg) fprintf(stderr, "recover dangling_head sc len %d match %d \n", int(sn), match);
                // Half is rounded down, so a clip of 5 bases needs 2 equal ones. With offset 12
                // the 5S then becomes 5M and the offset moves to 7.
                if (match >= int(sn) / 2) {
                    Cigar c;
                    c.add(sn, CigarOperator::M);
                    for (size_t e = 1; e < aln.cigar.size(); ++e) c.add(aln.cigar[e]);
                    aln.cigar.swap(c);
                    aln.offset -= int(sn);
                }
            }
            sn = trailingClip(aln.cigar);
            if (sn > 0 && aln.offset >= 0) {
                // The head step lowers the offset and lengthens the reference span by the same sn,
                // so this end position is the same whether or not the head was converted.
                const int stop = aln.offset + aln.cigar.getReferenceLength();
                assert(stop <= (int)refHaplotype.length);
                if (refLen - stop >= int(sn)) {
                    const int match = equalBases(hi.bases.data() + (len - int(sn)), refBases + stop, int(sn));
                    if (dbg) fprintf(stderr, "recover dangling_tail sc len %d match %d \n", int(sn), match);
                    if (match >= int(sn) / 2) {
                        aln.cigar.pop_back();
                        aln.cigar.add(sn, CigarOperator::M);
                    }
                }
            }
        } else {
            alignTo(sw4, refBases, refLen, hi.bases.data(), len, localParameters(), aln);
        }
        const int P = aln.offset;
        if (dbg)
            fprintf(stderr, "DanglingHap %s (%c,%c)(%c,%d) align to ref at %d, cigar %s, matching score (%d)\n",
                    hi.bases.c_str(), j.head ? 't' : 'f', j.tail ? 't' : 'f', marked[i] ? 't' : 'f', uniq[i], P,
                    aln.cigar.toString().c_str(), aln.score);
        if (P < 0) {
            if (dbg) fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", hi.bases.c_str(), P);
            // Empty bases tell the caller that this candidate gave no haplotype.
            hi.bases.clear();
            continue;
        }
        // The alignment covers the reference window [P, W), and the steps below build on these two
        // bounds.
        const int W = P + aln.cigar.getReferenceLength();
        assert(W <= refLen);
        bool placed = false;  // built directly or dropped by the realignment
        for (size_t e = 0; e < aln.cigar.size(); ++e) {
            if (Cigar::getOp(aln.cigar[e]) != CigarOperator::S) continue;
            // A clip that hangs over the start or the end of the reference has no reference bases
            // beside it and does not count as lying inside the window.
            if ((e == 0 && P == 0) || (e + 1 == aln.cigar.size() && W == refLen)) continue;
            // A clip inside the window.
            if (!trimSoftClips) break;
            placed = true;
            const int s0 = int(leadingClip(aln.cigar)), s1 = int(trailingClip(aln.cigar));
            // Aligns the bases between the clips again, now with the default scoring and against
            // the window alone. The result is used only if it covers the window from P to W;
            // otherwise the haplotype's span would not match its location.
            alignTo(sw2, refBases + P, W - P, hi.bases.data() + s0, len - s0 - s1, SMITHWATERMAN::defaultParameters, re);
            if (re.offset == 0 && re.cigar.getReferenceLength() == W - P) {
                std::string bases;
                Cigar c;
                // A clipped end stays as a soft clip and the location shrinks to the window on
                // that side; an unclipped end is filled with reference bases. With P = 40, W =
                // 160, refLen = 200, s0 = 5 and s1 = 0, the cigar is 5S, the realigned part, then
                // 40M, and the location starts 40 bases later.
                if (s0 > 0) {
                    c.add(uint32_t(s0), CigarOperator::S);
                } else {
                    bases.assign(refBases, size_t(P));
                    c.add(uint32_t(P), CigarOperator::M);
                }
                bases += hi.bases;
                for (uint32_t el : re.cigar) c.add(el);
                if (s1 > 0) {
                    c.add(uint32_t(s1), CigarOperator::S);
                } else {
                    bases.append(refBases + W, size_t(refLen - W));
                    c.add(uint32_t(refLen - W), CigarOperator::M);
                }
                GenomeLoc loc = refHaplotype.loc;
                if (s0 > 0) loc.start = refHaplotype.loc.start + P;
                if (s1 > 0) loc.stop = refHaplotype.loc.start + W;
                addHaplotype(result, bases, loc, false, hi.score, c);
                if (dbg)
                    fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", hi.bases.c_str(), P,
                            W, c.toString().c_str());
            } else if (dbg) {
                fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                        hi.bases.c_str(), P, W, P + re.offset, P + re.offset + re.cigar.getReferenceLength());
            }
            // Added or rejected, the candidate is finished here and must not reach the queue,
            // since the completion below would replace its clipped bases.
            hi.bases.clear();
            break;
        }
        if (placed) continue;
        // Complete the candidate with the reference beyond its alignment.
        const int s0 = int(leadingClip(aln.cigar)), s1 = int(trailingClip(aln.cigar));
        // Clipped bases are left out and replaced by the reference. With P = 40, W = 160, refLen =
        // 200 and 125 bases of which 5 are clipped at the head, the result is 40 + 120 + 40 = 200
        // bases. It is queued because its cigar must be computed anew.
        std::string bases(refBases, size_t(P));
        bases.append(hi.bases, size_t(s0), size_t(len - s0 - s1));
        bases.append(refBases + W, size_t(refLen - W));
        hi.bases.swap(bases);
        queued.push_back(i);
    }
    // The pointers are taken after the loop, when the sequences have their final content, and
    // infos must not be resized while they are in use.
    std::vector<const HaplotypeInfo*> alts;
    alts.reserve(queued.size());
    for (size_t i : queued) alts.push_back(&infos[i]);
    addAlignedAlternatives(refHaplotype, alts, result, k, dbg);
}

// The haplotype is a local that borrows the bytes of bases, so the result set must not hold on to
// either pointer after add returns.
void addHaplotype(AssemblyResultSet& result, const std::string& bases, const GenomeLoc& loc, bool isRef, double score,
                  const Cigar& cigar) {
    Haplotype h;
    h.bases = bases.data();
    h.length = bases.size();
    h.loc = loc;
    h.isRef = isRef;
    h.score = score;
    h.cigar = cigar;
    result.add(&h);
}

// Aligns all sequences in one call and pairs the cigars with the candidates by index, which is why
// empty sequences are skipped afterwards and not removed beforehand.
void addAlignedAlternatives(const Haplotype& ref, const std::vector<const HaplotypeInfo*>& alts,
                            AssemblyResultSet& result, int k, bool dbg) {
    const int refLen = int(ref.length);
    if (alts.empty() || refLen == 0) return;
    std::vector<std::pair<const char*, size_t>> altSeqs;
    altSeqs.reserve(alts.size());
    for (const HaplotypeInfo* hi : alts) altSeqs.emplace_back(hi->bases.data(), hi->bases.size());
    const std::vector<Cigar> cigars = CigarUtils::alignAltsToRef(ref.bases, size_t(refLen), altSeqs);
    assert(altSeqs.size() == cigars.size());
    for (size_t q = 0; q < alts.size(); ++q) {
        const HaplotypeInfo& hi = *alts[q];
        const Cigar& c = cigars[q];
        if (hi.bases.empty() || c.empty()) continue;
        bool skip = false;
        for (uint32_t el : c) skip = skip || Cigar::getOp(el) == CigarOperator::N;
        const int span = c.getReferenceLength();
        // Every haplotype added here takes the reference's own location, so its cigar must consume
        // the whole reference. Cigars containing an N operator or spanning fewer than 30 reference
        // bases are rejected too.
        if (skip || span < 30 || span != refLen) continue;
        addHaplotype(result, hi.bases, ref.loc, false, hi.score, c);
        if (dbg) logger.info("Adding haplotype %s from graph with kmer %d", c.toString().c_str(), k);
    }
}

namespace {

// Best alignment found so far for one candidate, over all targets tried. The cigar and offset are
// relative to target, which need not be the newest haplotype.
struct IterState {
    bool done = false;
    bool has = false;
    const Haplotype* target = nullptr;
    Cigar cigar;
    int score = 0;     // ranking score (dangling candidates penalised)
    int rawScore = 0;  // the aligner's score
    int offset = 0;
};

// Subtracted from dangling scores so that anchored candidates are picked first: a dangling raw
// score of 300 ranks as -999700, below an anchored score of 5.
constexpr int kDanglingPenalty = 1000000;

}  // namespace

// Greedy placement: each round aligns the open candidates to the newest target, adds the best one
// and makes it the next target. Every round that picks a candidate also closes it, so the loop
// ends after at most one round more than there are candidates.
void computeCigarIterative(std::vector<HaplotypeInfo>& infos, AssemblyResultSet& assemblyResultSet,
                           const Haplotype& ref, int debugFlags) {
    const bool dbg = (debugFlags & 4) != 0;
    // The result set must hold exactly one haplotype on entry. It serves as the first target, and
    // its cigar is never chained.
    assert(assemblyResultSet.haplotypes().size() == 1);
    SWPairwiseAlignment sw4(SMITHWATERMAN::OVERHANG_LOCAL), sw2(SMITHWATERMAN::OVERHANG_ALT_GLOBAL);
    const size_t n = infos.size();
    std::vector<IterState> st(n);
    for (size_t i = 0; i < n; ++i) st[i].done = infos[i].is_ref;
    const Haplotype* refTarget = assemblyResultSet.haplotypes()[0];
    const Haplotype* target = refTarget;
    // Owns the added haplotypes until the function returns, because target and the stored
    // alignments keep pointing to them.
    std::vector<std::unique_ptr<Haplotype>> made;
    Alignment aln, re;
    while (true) {
        if (dbg) {
            fputs("Align to hap :", stderr);
            target->printEvents(stderr, ref, false);
            fputc('\n', stderr);
        }
        std::vector<char> accepted(n, 0);
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            if (st[i].done) continue;
            const HaplotypeInfo& hi = infos[i];
            const bool anchored = anchoredBothEnds(hi);
            if (anchored)
                alignTo(sw2, target->bases, int(target->length), hi.bases.data(), int(hi.bases.size()),
                        SMITHWATERMAN::defaultParameters, aln);
            else
                alignTo(sw4, target->bases, int(target->length), hi.bases.data(), int(hi.bases.size()),
                        localParameters(), aln);
            if (dbg)
                fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n", anchored ? "Hap" : "Dangling Hap",
                        (unsigned long)i, hi.bases.c_str(), aln.offset, aln.cigar.toString().c_str(), aln.score);
            // Failing against this target leaves the candidate open, so it may still align to a
            // haplotype added in a later round.
            if (aln.offset < 0 || aln.score < 0) {
                if (dbg)
                    fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                            (unsigned long)i, hi.bases.c_str(), aln.offset, aln.score);
                continue;
            }
            if (aln.cigar.empty() || aln.cigar.getReferenceLength() < 30) {
                if (dbg)
                    fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                            (unsigned long)i, hi.bases.c_str(), aln.cigar.toString().c_str(),
                            aln.cigar.getReferenceLength());
                continue;
            }
            const int score = anchored ? aln.score : aln.score - kDanglingPenalty;
            accepted[i] = 1;
            any = true;
            IterState& s = st[i];
            // Only a strictly better score replaces the stored alignment, so on a tie the earlier
            // target is kept.
            if (!s.has || score > s.score) {
                s.has = true;
                s.target = target;
                s.cigar = aln.cigar;
                s.score = score;
                s.rawScore = aln.score;
                s.offset = aln.offset;
            }
        }
        // Stops as soon as no open candidate aligns acceptably to the current target, even if some
        // hold an alignment to an earlier one.
        if (!any) break;
        size_t pick = n;
        // Only candidates accepted in this round compete, but they are ranked by their best score
        // over all targets. Ties go to the lower index.
        for (size_t i = 0; i < n; ++i)
            if (accepted[i] && (pick == n || st[i].score > st[pick].score)) pick = i;
        IterState& s = st[pick];
        const HaplotypeInfo& hi = infos[pick];
        // From here on the work is done against the target of the best alignment, not necessarily
        // the one used in this round.
        const Haplotype& T = *s.target;
        Cigar C = s.cigar;
        const int S = s.offset;
        int s0 = 0, s1 = 0;
        if (!anchoredBothEnds(hi)) {
            s0 = int(leadingClip(C));
            s1 = int(trailingClip(C));
            const int span = C.getReferenceLength();
            const int len = int(hi.bases.size()) - s0 - s1;
            // Aligns the unclipped part again, exactly against the stretch of T that the local
            // alignment covered.
            alignTo(sw2, T.bases + S, span, hi.bases.data() + s0, len, SMITHWATERMAN::defaultParameters, re);
            if (re.offset != 0 || re.cigar.getReferenceLength() != span) {
                if (dbg)
                    fprintf(stderr,
                            "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                            "(%d,%d)\n",
                            int(pick), hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start + 1,
                            T.loc.stop, C.toString().c_str(), S, S + span, S + re.offset,
                            S + re.offset + re.cigar.getReferenceLength());
                // Closing the candidate is what keeps the loop finite. The target is unchanged, so
                // the next round tries the remaining candidates against it again.
                s.done = true;
                continue;
            }
            if (dbg)
                fprintf(stderr,
                        "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                        int(pick), hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start + 1,
                        T.loc.stop, C.toString().c_str(), S, S + span, re.cigar.toString().c_str(), s0, s1);
            C = re.cigar;
        }
        // The candidate against T: T's prefix, the candidate, T's suffix.
        std::string seq;
        Cigar onT;
        int startOnT;
        // With S = 20, a head clip of 4 gives 4S starting at position 20 of T, while an unclipped
        // head takes T's first 20 bases and gives 20M starting at 0.
        if (s0 > 0) {
            onT.add(uint32_t(s0), CigarOperator::S);
            startOnT = S;
        } else {
            seq.assign(T.bases, size_t(S));
            onT.add(uint32_t(S), CigarOperator::M);
            startOnT = 0;
        }
        seq += hi.bases;
        for (uint32_t el : C) onT.add(el);
        const int endOnT = S + C.getReferenceLength();
        if (s1 > 0) {
            onT.add(uint32_t(s1), CigarOperator::S);
        } else if (endOnT < int(T.length)) {
            seq.append(T.bases + endOnT, T.length - size_t(endOnT));
            onT.add(uint32_t(int(T.length) - endOnT), CigarOperator::M);
        }
        std::unique_ptr<Haplotype> h(new Haplotype());
        // An alignment to the reference target can be used directly. For any other target the
        // cigar describes T, so it is combined with T's own cigar, and the returned offset is
        // added to T's start to give the reference position.
        if (&T == refTarget) {
            h->cigar = onT;
            h->loc.start = ref.loc.start + startOnT;
        } else {
            const int off = CigarUtils::chainCigar(onT, T.cigar, h->cigar, startOnT);
            h->loc.start = T.loc.start + off;
        }
        h->loc.contigName = ref.loc.contigName;
        h->loc.stop = h->loc.start + h->cigar.getReferenceLength();
        h->bases = seq.data();
        h->length = seq.size();
        // seq dies at the end of this round, while the haplotype lives on as a target, so it needs
        // its own bases.
        h->copyBases();
        h->isRef = false;
        // Uses the raw score, so the ranking penalty does not leak into the haplotype.
        h->score = s.rawScore * 0.001;
        // Must come before add, so that the result set receives the normalised cigar and location.
        // Later candidates chained through this haplotype use the normalised cigar as well.
        normalizeHapCigar(ref, *h);
        assemblyResultSet.add(h.get());
        s.done = true;
        if (dbg) {
            fprintf(stderr, "Add haplotype %d : ", int(pick));
            h->printEvents(stderr, ref, false);
            fputc('\n', stderr);
        }
        target = h.get();
        made.push_back(std::move(h));
    }
}

// Rebuilds the cigar by comparing bases. Equal bases form match runs, and everything between two
// equal bases, mismatches and indels alike, is gathered into one block that is written in a single
// form. The haplotype's start must not lie before the reference's, since r begins at their
// distance.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap) {
    const char* rb = ref.bases;
    const char* hb = hap.bases;
    int r = hap.loc.start - ref.loc.start, q = 0, m = 0;
    int qa = 0, ra = 0;
    bool open = false;
    int newStart = hap.loc.start;
    Cigar out;
    auto emitMatch = [&]() {
        out.add(uint32_t(m), CigarOperator::M);
        m = 0;
    };
    // Writes the open block, which covers a reference bases and b haplotype bases: the shared
    // length as M, then the rest as a deletion or insertion. A block of 2I3D has a = 3 and b = 2
    // and becomes 2M1D.
    auto close = [&]() {
        const int a = r - ra, b = q - qa;
        // The block began at the first haplotype base, so nothing anchors it on the left. Its
        // bases become a soft clip and the start moves to the first equal base: two leading
        // mismatches give 2S and a start 2 further on. A leading deletion merely moves the start.
        if (qa == 0) {
            newStart = ref.loc.start + r;
            out.add(uint32_t(q), CigarOperator::S);
        } else if (a == b) {
            out.add(uint32_t(a), CigarOperator::M);
        } else if (b < a) {
            out.add(uint32_t(b), CigarOperator::M);
            out.add(uint32_t(a - b), CigarOperator::D);
        } else {
            out.add(uint32_t(a), CigarOperator::M);
            out.add(uint32_t(b - a), CigarOperator::I);
        }
        open = false;
    };
    auto openAt = [&]() {
        // Adjacent differences extend the block already open, so its starting positions must not
        // be overwritten.
        if (open) return;
        open = true;
        qa = q;
        ra = r;
    };
    for (uint32_t el : hap.cigar) {
        const uint32_t op = Cigar::getOp(el);
        const int len = int(Cigar::getLength(el));
        switch (op) {
            case CigarOperator::I:
            case CigarOperator::S:
                openAt();
                q += len;
                break;
            case CigarOperator::D:
                openAt();
                r += len;
                break;
            case CigarOperator::M:
            case CigarOperator::EQ:
            case CigarOperator::X:
                for (int i = 0; i < len; ++i) {
                    assert(r >= 0 && size_t(r) < ref.length && size_t(q) < hap.length);
                    if (rb[r] == hb[q]) {
                        // The equal base ends the block but is not part of it, hence the new run
                        // starts at 1 and both positions advance only afterwards.
                        if (open) {
                            close();
                            m = 1;
                        } else {
                            m += 1;
                        }
                    } else if (!open) {
                        // The matches before the difference have to be written first to keep the
                        // operators in order.
                        emitMatch();
                        openAt();
                    }
                    ++q;
                    ++r;
                }
                emitMatch();
                break;
            default:
                fprintf(stderr, "invalid orgCigar op %d in haplotype\n", int(op));
                assert(false);
        }
    }
    // A block still open at the end has no equal base to its right and becomes a soft clip.
    // Reference bases it consumed are dropped, so a trailing deletion shortens the haplotype's
    // span.
    if (open) out.add(uint32_t(q - qa), CigarOperator::S);
    // Swapped only now because the loop reads the old cigar. The stop is computed after the swap
    // and so follows the new one.
    hap.cigar.swap(out);
    hap.loc.start = newStart;
    hap.loc.stop = newStart + hap.cigar.getReferenceLength();
}
