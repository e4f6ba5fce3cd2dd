/*
 * Realigns the reads around one target interval so that they agree on a single indel. cleanReads
 * copies a padded reference window, collects candidate sequences from known indels first and then
 * from reads that already carry one indel, and picks the candidate that fits the mismatching reads
 * best. Those reads are provisionally moved onto it, and the move is kept only if the mismatch
 * columns of the window improve. Window offsets are relative to w, the contig position of the
 * first base of W. The input reads stay untouched: results live in AlignedRead objects, and the
 * accepted ones are handed to the caller's map, keyed by read.
 */
#include "algo/qcal/RealignClean.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "algo/algo/AlgoContext.h"
#include "algo/qcal/RealignConsensus.h"
#include "algo/qcal/RealignMateFixer.h"
#include "algo/qcal/RealignTargets.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"

namespace realign {

namespace {

bool isMatchOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

}  // namespace

// Derives a read's start and CIGAR from its offset b on the consensus sequence. Only the first two
// operations of c.cigar are looked at, and they must place one indel, either at the front
// (insertion) or after a match block. The false return depends on c alone, so it is the same for
// every read of a consensus and comes before r is changed.
bool updateReadToConsensus(const Consensus& c, Locus w, AlignedRead& r, int b) {
    if (c.cigar.size() < 2) return false;
    const int op0 = bam_cigar_op(c.cigar[0]), op1 = bam_cigar_op(c.cigar[1]);
    // g is the window offset where the indel begins, e its length and kind its operation. An
    // offset b below g means the same place on the consensus and on the reference, which is why
    // newStart can be w + b there.
    int g, e, kind;
    if (op0 == BAM_CINS && op1 == BAM_CMATCH) {
        g = c.offset;
        e = int(bam_cigar_oplen(c.cigar[0]));
        kind = BAM_CINS;
    } else if (op0 == BAM_CMATCH && (op1 == BAM_CINS || op1 == BAM_CDEL)) {
        g = c.offset + int(bam_cigar_oplen(c.cigar[0]));
        e = int(bam_cigar_oplen(c.cigar[1]));
        kind = op1;
    } else {
        return false;
    }
    // Soft-clipped bases take no part in the placement; setCigarKeepClips deals with them at the
    // end.
    const int n = r.read->len - r.leadClip - r.trailClip;
    std::vector<uint32_t> cig;
    // The read starts before the indel. With g=40, b=10 and n=50, a 3-base insertion gives
    // 30M3I17M and a 5-base deletion gives 30M5D20M. A read that ends at or before g gets a start
    // but no new CIGAR.
    if (b < g) {
        r.newStart = int32_t(w) + b;
        if (g < b + n) {
            cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(g - b)));
            int used = g - b;
            bool complete = false;
            if (kind == BAM_CINS) {
                // The read ends inside the insertion, so only the part it reaches is written and
                // no match block follows: g=40, e=3, b=10, n=32 gives 30M2I.
                if (b + n < g + e) {
                    cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(n + b - g)));
                    complete = true;
                } else {
                    cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(e)));
                    // Inserted bases use up read bases and deleted ones do not, so used grows only
                    // for an insertion.
                    used += e;
                }
            } else {
                cig.push_back(bam_cigar_word(BAM_CDEL, uint32_t(e)));
            }
            if (!complete && n - used > 0) cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(n - used)));
        }
    } else if (kind == BAM_CINS && b + n <= g + e) {
        // The read lies wholly within the inserted sequence and has no base on the reference;
        // newStart is left as it was.
        cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(n)));
    } else if (kind == BAM_CINS && b < g + e) {
        // The read starts inside the insertion, so its first matched base is the reference base at
        // g. With g=40, e=3, b=41 and n=50 the result is 2I48M starting at w + 40.
        r.newStart = int32_t(w) + g;
        cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(g + e - b)));
        if (n - (g + e - b) > 0) cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(n - (g + e - b))));
    }
    // An empty newCigar means that the read's own CIGAR applies. This covers reads ending before
    // the indel and reads starting beyond it; for the latter newStart is not touched either.
    if (cig.empty()) r.newCigar.clear();
    else r.setCigarKeepClips(cig);
    return true;
}

// Compares, column by column, the base qualities that disagree with the window before and after
// the move. Call it once updateReadToConsensus has filled newStart and newCigar, since the "after"
// sums are read from them. An empty window counts as an improvement.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& W, Locus w, FILE* debug) {
    const int64_t N = int64_t(W.size());
    if (N == 0) return true;
    std::vector<uint32_t> priorMis(size_t(N), 0), priorTot(size_t(N), 0), realMis(size_t(N), 0),
        realTot(size_t(N), 0);
    for (const AlignedRead* a : reads) {
        const Read& rd = *a->read;
        int matchOps = 0;
        for (int i = 0; i < rd.ncigar; ++i) matchOps += isMatchOp(bam_cigar_op(rd.cigar[i]));
        // Reads whose original alignment has several match blocks are left out of both sums,
        // because the "before" walk below assumes an ungapped alignment.
        if (matchOps > 1) continue;
        const uint8_t* bases = rd.getBases();
        const uint8_t* quals = rd.getQuals();
        auto add = [&](int64_t wp, int off, std::vector<uint32_t>& mis, std::vector<uint32_t>& tot) {
            // Bases left of the window are ignored; the callers' loops guard the right edge.
            if (wp < 0) return;
            tot[size_t(wp)] += quals[off];
            if (bases[off] != uint8_t(W[size_t(wp)])) mis[size_t(wp)] += quals[off];
        };
        int64_t wp = int64_t(rd.pos) - int64_t(w);
        for (int off = a->leadClip; off < rd.len - a->trailClip && wp < N; ++off, ++wp) add(wp, off, priorMis, priorTot);

        // Without a new CIGAR the original is walked. Its soft clips match no branch of the loop
        // and do not advance off, which already starts past the leading clip.
        const bool own = a->newCigar.empty();
        const uint32_t* cig = own ? rd.cigar : a->newCigar.data();
        const int ncig = own ? rd.ncigar : int(a->newCigar.size());
        wp = int64_t(a->newStart != -1 ? a->newStart : rd.pos) - int64_t(w);
        int off = a->leadClip;
        for (int i = 0; i < ncig && wp < N; ++i) {
            const int op = bam_cigar_op(cig[i]);
            const int len = int(bam_cigar_oplen(cig[i]));
            if (isMatchOp(op)) {
                for (int j = 0; j < len && wp < N && off < rd.len; ++j, ++wp, ++off) add(wp, off, realMis, realTot);
            } else if (op == BAM_CINS) {
                off += len;
            } else if (op == BAM_CDEL) {
                wp += len;
            }
        }
    }
    int nOrg = 0, nCleaned = 0;
    for (size_t p = 0; p < size_t(N); ++p) {
        // A column whose mismatch sum did not change says nothing about the move.
        if (priorMis[p] == realMis[p]) continue;
        // A column is noisy when more than 15% of its quality mismatches. One that was noisy
        // before must fall to a quarter of its old fraction or less: with 60 of 200 before, 20 of
        // 200 after still counts against the move, as 4000 > 3000. Cross-multiplying avoids
        // dividing by a zero total.
        if (priorMis[p] > 0.15 * priorTot[p]) {
            ++nOrg;
            if (double(realMis[p]) * priorTot[p] > double(priorMis[p]) * realTot[p] * 0.25) ++nCleaned;
        } else if (realMis[p] > 0.15 * realTot[p]) {
            // The move made a quiet column noisy. nCleaned therefore counts the columns that are
            // noisy after the move, not the ones that were cured.
            ++nCleaned;
        }
    }
    // With no noisy column among the changed ones beforehand the move passes, even if it created
    // some; otherwise the noisy count must strictly drop.
    const bool reduces = nOrg == 0 || nCleaned < nOrg;
    if (debug) fprintf(debug, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduces ? 't' : 'f');
    return reduces;
}

void printRead(FILE* out, const Read& read) {
    BamRecordPtr b(bam1_init());
    if (!b) throw std::bad_alloc();
    read.toBam(b.get());
    printRecord(out, b.get());
    fputc('\n', out);
}

void printAlignedRead(FILE* out, const AlignedRead& a) {
    const Read& r = *a.read;
    const int32_t ns = a.newStart != -1 ? a.newStart : int32_t(r.pos);
    // Positions are printed 1-based, and -1 stays -1.
    fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", ns == -1 ? -1 : ns + 1,
            a.mismatchScore, a.alignedScore, a.realignedMappingQual);
    fprintf(out, "%s\t", r.qname);
    fwrite(r.getBases(), 1, size_t(r.len), out);
    fputc('\t', out);
    const uint8_t* q = r.getQuals();
    for (int i = 0; i < r.len; ++i) fputc(q ? q[i] + 33 : '!', out);
    fputc('\t', out);
    const std::string cigar = a.newCigar.empty() ? r.getCigarString()
                                                 : Read::cigarToString(int(a.newCigar.size()), a.newCigar.data());
    fputs(cigar.c_str(), out);
    fputc('\n', out);
}

namespace {

int matchOpCount(const Read& r) {
    int n = 0;
    for (int i = 0; i < r.ncigar; ++i) n += isMatchOp(bam_cigar_op(r.cigar[i]));
    return n;
}

// Consensuses of a target with no two sharing a sequence.
class ConsensusSet {
public:
    bool add(Consensus&& c) {
        // insert copies the sequence, so c can still be moved afterwards. The first consensus with
        // a given sequence stays, which lets known indels win over identical ones found in reads.
        if (!seen_.insert(c.sequence).second) return false;
        list.push_back(std::move(c));
        return true;
    }
    std::vector<Consensus> list;

private:
    std::unordered_set<std::string> seen_;
};

void printConsensuses(FILE* out, const std::vector<Consensus>& list) {
    for (const Consensus& c : list) fprintf(out, "%s\n", consensusDebugString(c).c_str());
}

// Known indels near the reads: records taken in the order the reads reach
// them.
void consensusesFromKnown(const CleanSetup& setup, const std::vector<const Read*>& reads, const std::string& W,
                          Locus w, int64_t left, int64_t right, const std::vector<uint8_t>& covered,
                          ConsensusSet& out) {
    std::vector<const VCFCache::Event*> records;
    for (const auto& cache : *setup.knownSites) cache->fetchSites(Locus(left), Locus(right), records);
    if (records.empty()) return;
    std::vector<uint8_t> taken(records.size(), 0);
    std::vector<const VCFCache::Event*> order;
    order.reserve(records.size());
    for (const Read* r : reads) {
        if (order.size() == records.size()) break;
        for (size_t i = 0; i < records.size(); ++i) {
            if (taken[i]) continue;
            // The left test is inclusive, so a record ending exactly where the read starts still
            // counts.
            if (records[i]->end >= r->pos && records[i]->pos < r->end) {
                taken[i] = 1;
                order.push_back(records[i]);
            }
        }
    }
    const int64_t N = int64_t(W.size());
    VcfAlts knownAlts;
    std::string knownAlt;
    for (const VCFCache::Event* rec : order) {
        const int64_t start = rec->pos, end = rec->end;
        if (end < left || start >= right) continue;
        const char* ref = rec->column(VCFCache::Event::REF);
        knownAlts.read(*rec);
        // One allele ("*" and the any-other allele are none).
        if (knownAlts.alleles() != 1) continue;
        knownAlt.assign(knownAlts.text(knownAlts.firstAllele()));
        const char* alt = knownAlt.c_str();
        const int r = int(strlen(ref)), l = int(knownAlt.size());
        if (r == 1 && l == 1) continue;
        if (classifyAlleles(r, knownAlts) != ALLELE_INDEL) continue;
        // Only plain insertions and deletions with one shared leading base pass: A to ATG and ATG
        // to A do, AT to ATG does not.
        if (!(((r == 1 && r < l) || (l == 1 && l < r)) && ref[0] == alt[0])) continue;
        // The reference allele must lie inside the padded window, since offsets into W are
        // computed from it.
        if (start < int64_t(w) || start + r >= right + 30) continue;
        bool hit = false;
        // At least one base of the record's reference span must be covered by a read.
        for (int64_t p = std::max<int64_t>(start - w, 0); p < end - int64_t(w) && p < N && !hit; ++p) hit = covered[size_t(p)];
        if (!hit) continue;
        Consensus c;
        createConsensus(W, w, Locus(start), r, alt, c);
        out.add(std::move(c));
    }
}

}  // namespace

// Expects reads in coordinate order, as the front read alone sets the left edge and the flush
// check. Each early return leaves realigned unchanged.
void cleanReads(const CleanSetup& setup, const RealignTarget& target, const std::vector<const Read*>& reads,
                RealignedMap& realigned) {
    static ProfileCounter* checkCounter = getProfileCounter("cleanReads_check");
    static ProfileCounter* rangeCounter = getProfileCounter("cleanReads_getRange");
    static ProfileCounter* coverCounter = getProfileCounter("cleanReads_getCoveredByRead");
    static ProfileCounter* refCounter = getProfileCounter("cleanReads_fetchRef");
    static ProfileCounter* knownCounter = getProfileCounter("cleanReads_generateAltConByKnown");
    static ProfileCounter* byReadCounter = getProfileCounter("cleanReads_generateAltConByRead");
    static ProfileCounter* coopCounter = getProfileCounter("cleanReads_findBestConCoop");
    static ProfileCounter* bestCounter = getProfileCounter("cleanReads_findBestCon");
    static ProfileCounter* realignCounter = getProfileCounter("cleanReads_realignReads");
    if (reads.empty()) return;
    FILE* dbg = (setup.debugLevel & 0x02) ? setup.debugOut : nullptr;
    {
        ProfileTimer t(checkCounter);
        // Reads near ones the mate fixer already wrote out can no longer move.
        if (setup.lastFlushedPos != -1 &&
            uint32_t(setup.lastFlushedPos + setup.maxIsize) >= uint32_t(reads.front()->pos))
            return;
        if (dbg) {
            fprintf(dbg, "clean reads for %s:%d", setup.contig, target.indelStart + 1);
            if (target.indelStart < target.indelEnd) fprintf(dbg, "-%d", target.indelEnd + 1);
            fputc('\n', dbg);
            for (const Read* r : reads) printRead(dbg, *r);
            fputs("-----\n", dbg);
        }
    }
    ProfileTimer rangeTimer(rangeCounter);
    int64_t right = target.indelStart;
    for (const Read* r : reads) {
        int lead, trail;
        r->getSoftClips(lead, trail);
        right = std::max<int64_t>(right, int64_t(r->end) + trail);
    }
    int64_t left;
    {
        int lead, trail;
        reads.front()->getSoftClips(lead, trail);
        const int64_t p = reads.front()->pos;
        // A leading clip longer than the distance to the contig start is cut to 0 rather than
        // going negative.
        left = std::min<int64_t>(target.indelEnd, lead > p ? 0 : p - lead);
    }
    // The window has 30 bases of padding on each side, clamped at the contig start. A first read
    // at 1000 with 5 clipped bases gives left 995 and leftMost 965, provided indelEnd is not
    // smaller.
    const int64_t leftMost = left < 30 ? 0 : left - 30;
    const Locus w = Locus(leftMost);
    int64_t N = right + 30 - leftMost;
    rangeTimer.stop();
    if (N <= 0) return;

    std::vector<uint8_t> covered(size_t(N), 0);
    {
        ProfileTimer t(coverCounter);
        for (const Read* r : reads)
            for (int64_t p = std::max<int64_t>(int64_t(r->pos) - leftMost, 0); p < int64_t(r->end) - leftMost && p < N;
                 ++p)
                covered[size_t(p)] = 1;
    }
    std::string W;
    {
        ProfileTimer t(refCounter);
        W.resize(size_t(N));
        const int n = setup.reference->fetch(setup.contig, w, Locus(leftMost + N), &W[0]);
        if (n <= 0) return;
        W.resize(size_t(n));
        // The fetch may return fewer bases than asked for, so N follows the real length of W.
        // covered keeps its first size, and its readers stop at the length of W.
        N = n;
        if (dbg) fprintf(dbg, "leftMostIndex=%d ref=%s\n", int(leftMost + 1), W.c_str());
    }
    ConsensusSet cons;
    if (setup.knownSites && !setup.knownSites->empty()) {
        ProfileTimer t(knownCounter);
        consensusesFromKnown(setup, reads, W, w, left, right, covered, cons);
        if (dbg) {
            fputs("altConsenses from knownIndels:\n", dbg);
            printConsensuses(dbg, cons.list);
        }
    }

    // owned and altReads run in parallel, so an index from readIdx is valid in both. The raw
    // pointers survive growth of owned because the objects are on the heap.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;
    std::vector<const Read*> refReads;
    uint64_t totalRawMismatchSum = 0;
    {
        ProfileTimer t(byReadCounter);
        std::vector<uint32_t> plain, shifted;
        for (const Read* r : reads) {
            if (r->ncigar == 0) {
                refReads.push_back(r);
                continue;
            }
            int lead, trail;
            r->getSoftClips(lead, trail);
            const int sum = mismatchQualSum(*r, W, w, lead, trail, 0, INT_MAX);
            // Reads that already match the window are set aside: they add nothing to the score and
            // are never moved.
            if (sum <= 0) {
                refReads.push_back(r);
                continue;
            }
            auto a = std::make_unique<AlignedRead>(r, lead, trail);
            // Two match blocks mark a read with a single gap between them, the kind that can
            // propose a consensus.
            const bool oneIndel = matchOpCount(*r) == 2;
            if (oneIndel) {
                a->copyUnclippedCigar();
                plain.swap(a->newCigar);
                shifted.clear();
                leftAlignIndel(plain, W.data(), int(N), reinterpret_cast<const char*>(r->getBases()) + lead,
                               int(int64_t(r->pos) - leftMost), 0, shifted);
                // Left-shifting can push a deletion to the very front, where it would separate no
                // read bases, so it is dropped.
                if (!shifted.empty() && bam_cigar_op(shifted[0]) == BAM_CDEL) shifted.erase(shifted.begin());
                a->newCigar = shifted;
            }
            a->mismatchScore = sum;
            // Duplicates do not add to the total that the best consensus is measured against, yet
            // they stay in altReads and can be moved.
            if (!(r->flag & BAM_FDUP)) totalRawMismatchSum += uint64_t(sum);
            a->alignedScore = alignedMismatchQualSum(*r, W, w);
            if (oneIndel) {
                Consensus c;
                if (createConsensusFromRead(W, w, *a, c)) {
                    if (dbg) {
                        fputs("generate consensus by read:\n", dbg);
                        printAlignedRead(dbg, *a);
                        fprintf(dbg, "%s\n", consensusDebugString(c).c_str());
                    }
                    cons.add(std::move(c));
                }
            }
            altReads.push_back(a.get());
            owned.push_back(std::move(a));
        }
        if (dbg) {
            fprintf(dbg, "From reads totalRawMismatchSum=%lu\n", (unsigned long)totalRawMismatchSum);
            fputs("altConsenses:\n", dbg);
            printConsensuses(dbg, cons.list);
            fputs("refReads:\n", dbg);
            for (const Read* r : refReads) printRead(dbg, *r);
            fputs("altReads:\n", dbg);
            for (const AlignedRead* a : altReads) printAlignedRead(dbg, *a);
        }
    }

    std::vector<int> readIdx, offsets;
    Consensus* best = nullptr;
    // The pool is used only when the read-consensus pairs exceed one chunk and there are at least
    // two consensuses to compare.
    const uint64_t pairs = uint64_t(altReads.size()) * cons.list.size();
    if (setup.chunkSize > 0 && setup.pooled && setup.pooled->pool && uint64_t(setup.chunkSize) < pairs &&
        cons.list.size() >= 2) {
        ProfileTimer t(coopCounter);
        best = findBestConsensusPooled(*setup.pooled, W, w, altReads, cons.list, readIdx, offsets, setup.chunkSize);
    } else {
        ProfileTimer t(bestCounter);
        best = findBestConsensus(W, w, altReads, cons.list, readIdx, offsets);
    }
    // A tenth of the mismatch quality saved: a total of 900 against a best score of 400 gives 50.
    // Having no consensus gives -1.
    const double improvement = best ? (double(int64_t(totalRawMismatchSum) - best->score)) * 0.1 : -1.0;
    if (dbg) {
        fputs("bestConsensus:", dbg);
        if (best) fputs(consensusDebugString(*best).c_str(), dbg);
        fputs("\nreadIdx", dbg);
        for (size_t k = 0; k < readIdx.size(); ++k) fprintf(dbg, ":%d-%d", readIdx[k], offsets[k]);
        fprintf(dbg, "\nrealign improve:%lld*0.001\n", (long long)std::llround(improvement * 1000));
    }
    if (!best || improvement < kMinImprovement) return;

    ProfileTimer t(realignCounter);
    std::vector<uint32_t> aligned;
    // The indel is shifted left before any read is updated, because updateReadToConsensus takes
    // its position from this CIGAR. best points into cons.list, which must not grow from here on.
    leftAlignIndel(best->cigar, W.data(), int(N), best->sequence.c_str(), best->offset, best->offset, aligned);
    best->cigar.swap(aligned);
    if (dbg) fprintf(dbg, "left aligned bestConsensus:%s\nupdated reads:\n", consensusDebugString(*best).c_str());
    for (size_t k = 0; k < readIdx.size(); ++k)
        if (!updateReadToConsensus(*best, w, *altReads[size_t(readIdx[k])], offsets[k])) break;
    // The updates so far touched only the AlignedRead objects, so returning here drops them and
    // the reads keep their alignments.
    if (!reducesMismatchColumns(altReads, W, w, dbg)) return;
    for (int idx : readIdx) {
        std::unique_ptr<AlignedRead>& a = owned[size_t(idx)];
        if (!a->isRealigned(kMaxRealignMove)) continue;
        const int mq = a->read->mapq;
        // A moved read gains 10 in mapping quality, capped at 254 because 255 means "unavailable"
        // in SAM and is passed through: 60 becomes 70, 250 becomes 254.
        a->realignedMappingQual = mq == 255 ? 255 : std::min(mq + 10, 254);
        a->computeMdNm(W.data(), int(N), int32_t(leftMost));
        if (dbg) printAlignedRead(dbg, *a);
        const Read* key = a->read;
        // Ownership passes to the map and leaves a null pointer in owned, so readIdx must not name
        // a read twice, and the debug print has to come first.
        realigned[key] = std::move(a);
    }
}

}  // namespace realign
