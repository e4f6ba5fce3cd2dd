/*
 * Turns known variants and the alignments of reads into realignment targets, one window of a shard
 * at a time. After reset, each window passes through begin and then scan, which clears evidence_,
 * lets addKnown and addRead mark it locus by locus, and sweeps it in ascending order into events.
 * An event joins the last target if it starts before that target's farestPos, otherwise it opens a
 * new one. Because the interval cursor is shared by begin and scan and only moves forward, the
 * windows of a shard must come in ascending order. Coordinates are 0-based and half-open; debug
 * lines print them 1-based.
 */
#include "algo/qcal/RealignTargets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "readdata/reads/Read.h"
#include "readdata/vcf/VcfAlts.h"

namespace realign {

// The symbolic tests come first because the length of a text like "<DEL>" says nothing about
// bases. After them only length counts: against a REF of 2, "GT" is an MNP and "G" an indel.
int classifyAllele(int refLen, const char* alt, size_t len) {
    if (len == 1 && static_cast<unsigned char>(alt[0]) < 32) return ALLELE_SYMBOLIC;
    if (len >= 3 && alt[0] == '<' && alt[len - 1] == '>') return ALLELE_SYMBOLIC;
    // Covers breakend notation, with a bracket anywhere or a dot at either end, and also the lone
    // "." allele.
    if (len > 0 && (alt[0] == '.' || alt[len - 1] == '.' || memchr(alt, '[', len) || memchr(alt, ']', len)))
        return ALLELE_SYMBOLIC;
    if (int64_t(len) != refLen) return ALLELE_INDEL;
    return refLen == 1 ? ALLELE_SNP : ALLELE_MNP;
}

int classifyAlleles(int refLen, const VcfAlts& alts, int* count) {
    int cls = ALLELE_NONE;
    int n = 0;
    for (size_t k = 0; k < alts.listed(); ++k) {
        // Neither "*" nor the any-other allele is a known event.
        if (!alts.isAllele(k)) continue;
        const int c = classifyAllele(refLen, alts.text(k).data(), alts.text(k).size());
        // The first counted allele sets the class and a different one turns it to MIXED, which
        // then sticks because no single allele classifies as MIXED. REF "A" with ALT "G,AT" goes
        // SNP, then MIXED, with a count of 2.
        cls = n == 0 ? c : (c != cls ? ALLELE_MIXED : cls);
        ++n;
    }
    if (count) *count = n;
    return cls;
}

int classifyAlleles(int refLen, const char* alt, int* count) {
    VcfAlts alts;
    alts.read(alt);
    return classifyAlleles(refLen, alts, count);
}

RealignTarget::RealignTarget(const char* c, int32_t s, int32_t e, int32_t f, int k, bool kn)
    : contig(c), start(s), stop(e), farestPos(f), indelStart((k & TARGET_INDEL) ? s : -1),
      indelEnd((k & TARGET_INDEL) ? e : -1), kind(k), known(kn) {
    if (k & TARGET_POINT) points.push_back(s);
}

// Expects events in ascending start order. The indel start stays at the first indel seen while
// indelEnd and farestPos follow the newest one; start is left alone.
void RealignTarget::add(const RealignTarget& e) {
    known = known || e.known;
    if (e.kind & TARGET_INDEL) {
        if (indelStart == -1) indelStart = e.indelStart;
        farestPos = e.farestPos;
        indelEnd = e.indelEnd;
    }
    if (e.kind & TARGET_POINT) {
        const int32_t a = e.start;
        // Only the latest point is compared. With a last point at 100, a new one at 109 gives a
        // span of 100 to 109 even if no indel was seen, while one at 110 is just appended. The
        // 64-bit subtraction cannot overflow.
        if (!points.empty() && int64_t(a) - points.back() <= 9) {
            // Close points widen the realigned span over both.
            farestPos = e.farestPos;
            indelEnd = std::max(indelEnd, a);
            indelStart = indelStart != -1 ? std::min(points.back(), indelStart) : points.back();
        }
        points.push_back(a);
    }
}

// Keeps the contig and interval pointers without copying, so both must outlive the scans; targets
// hold the same contig pointer. The cursor has to restart here because nothing else moves it back.
void TargetFinder::reset(const char* contig, Locus shardBegin, Locus shardEnd, bool hasIntervals,
                         const std::vector<Interval>* intervals) {
    contig_ = contig;
    shardBegin_ = shardBegin;
    shardEnd_ = shardEnd;
    hasIntervals_ = hasIntervals;
    intervals_ = intervals;
    intervalIndex_ = 0;
}

// Skips intervals that end at or before the window, then tests whether the next one starts inside
// it. This needs intervals sorted by position. Restricting to intervals without supplying a list
// yields no events.
bool TargetFinder::begin(Locus first, Locus end) {
    if (end <= first) return false;
    if (!hasIntervals_) return true;
    if (!intervals_) return false;
    const std::vector<Interval>& iv = *intervals_;
    while (intervalIndex_ < iv.size() && iv[intervalIndex_].end <= first) ++intervalIndex_;
    return intervalIndex_ < iv.size() && iv[intervalIndex_].start < end;
}

void TargetFinder::addKnown(Locus first, Locus end, const VCFCache::Event& rec) {
    const int32_t start = int32_t(rec.pos);
    const char* ref = rec.column(VCFCache::Event::REF);
    thread_local VcfAlts alts;
    alts.read(rec);
    const char* id = rec.column(VCFCache::Event::ID);
    const int r = int(strlen(ref));
    auto at = [&](int64_t p) -> LocusEvidence* {
        return p >= int64_t(first) && p < int64_t(end) ? &evidence_[size_t(p - first)] : nullptr;
    };
    const bool dbg = (debugLevel & 0x10) != 0;
    // One base for one (ALT "." a known monomorphic site): a point event.
    if (r == 1 && (alts.listed() == 0 || (alts.alleles() == 1 && alts.text(alts.firstAllele()).size() == 1))) {
        if (LocusEvidence* e = at(start)) {
            // A point flag alone leaves farestPos at -1, and scan drops such a locus. It becomes
            // an event only if a read covering it, or an indel there, supplies farestPos.
            e->flags |= LocusEvidence::POINT;
            if (dbg && debugLocus(Locus(start)))
                fprintf(debugOut, "locus:%d set point event by event %s\n", start + 1, id);
            if (e->flags & LocusEvidence::INDEL) {
                e->farestPos = start + 1;
                if (dbg && debugLocus(Locus(start)))
                    fprintf(debugOut, "locus:%d set by event %s farestPos=%d\n", start + 1, id, e->farestPos);
            }
        }
        return;
    }
    // A gVCF block or a "*" record is no known event.
    if (alts.alleles() == 0) return;
    int count = 0;
    const int cls = classifyAlleles(r, alts, &count);
    if (cls == ALLELE_SYMBOLIC) return;
    // These records flag nothing themselves. They only reset farestPos on loci that earlier known
    // records already marked as indels.
    if (cls == ALLELE_NONE || cls == ALLELE_MNP) {
        for (int64_t p = start; p < int64_t(start) + r; ++p) {
            LocusEvidence* e = at(p);
            if (!e || !(e->flags & LocusEvidence::INDEL)) continue;
            e->farestPos = start + r;
            if (dbg && debugLocus(Locus(p)))
                fprintf(debugOut, "locus:%d set by event %s farestPos=%d\n", int(p + 1), id, e->farestPos);
        }
        return;
    }
    // A one-base REF with a single indel ALT is an insertion after that base, so the locus gets
    // INSERTION and its event stops one position later. With several ALTs the record goes through
    // the loop below and gets no INSERTION flag.
    if (r == 1 && cls == ALLELE_INDEL && count == 1 && Locus(start) >= first) {
        if (LocusEvidence* e = at(start)) {
            e->flags |= LocusEvidence::INDEL | LocusEvidence::INSERTION | LocusEvidence::KNOWN;
            e->farestPos = start + 1;
            if (dbg && debugLocus(Locus(start)))
                fprintf(debugOut, "locus:%d set insert by event %s farestPos=%d\n", start + 1, id, start + 1);
        }
        return;
    }
    if (r < 1) return;
    // Every REF base is marked, the anchor base included: REF "ACGT" with ALT "A" at 100 flags 100
    // to 103, each with farestPos 104.
    for (int64_t p = start; p < int64_t(start) + r; ++p) {
        if (p < int64_t(first)) continue;
        if (p >= int64_t(end)) break;
        LocusEvidence& e = evidence_[size_t(p - first)];
        const bool show = dbg && debugLocus(Locus(p));
        if (cls == ALLELE_SNP || cls == ALLELE_MIXED) {
            e.flags |= LocusEvidence::POINT;
            if (show) fprintf(debugOut, "locus:%d set point event by event %s\n", int(p + 1), id);
            if (cls == ALLELE_SNP && (e.flags & LocusEvidence::INDEL)) {
                e.farestPos = int32_t(p + 1);
                if (show) fprintf(debugOut, "locus:%d set by event %s farestPos=%d\n", int(p + 1), id, e.farestPos);
            }
        }
        if (cls == ALLELE_INDEL || cls == ALLELE_MIXED) {
            e.farestPos = start + r;
            e.flags |= LocusEvidence::INDEL | LocusEvidence::KNOWN;
            if (show) fprintf(debugOut, "locus:%d set indel by event %s farestPos=%d\n", int(p + 1), id, start + r);
        }
    }
}

void TargetFinder::addRead(Locus first, Locus end, const Read& read) {
    int64_t wstart = std::max<int64_t>(first, read.pos);
    int64_t wend = std::min<int64_t>(end, read.end);
    const uint16_t f = read.flag;
    // Overlapping mates of a short fragment: each read speaks only for the
    // bases the other does not also cover past the fragment.
    if (read.isize <= 100 && read.isize != 0 && (f & BAM_FPAIRED) && !(f & (BAM_FUNMAP | BAM_FMUNMAP)) &&
        (((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0))) {
        // A forward read at 1000 with insert size 80 and end 1100 is cut at 1080, where the
        // fragment ends. A reverse read starting at 990 whose mate starts at 1000 loses 990 to
        // 999.
        if (!(f & BAM_FREVERSE)) {
            if (int64_t(read.mpos) + read.isize >= int64_t(read.pos))
                wend = std::min<int64_t>(wend, int64_t(read.pos) + std::llabs(read.isize));
        } else if (int64_t(read.end) > int64_t(read.mpos) + 1) {
            wstart = std::max<int64_t>(wstart, read.mpos);
        }
    }
    if (wstart >= wend) return;
    // Taken from the whole read, not the trimmed range, so farestPos reaches the read's real end
    // even when fewer bases give evidence.
    const int32_t readEnd = int32_t(read.end);
    const bool dbg = (debugLevel & 0x10) != 0;
    Read::AlignEvent ev;
    read.beginAlign(ev, Locus(wstart), Locus(wend), Read::SNP | Read::DEL);
    while (read.nextAlign(ev)) {
        const Locus s = ev.sloc, e = ev.eloc;
        if (s >= end || e <= first) continue;
        if (ev.type == Read::DEL) {
            for (Locus p = std::max(s, first); p < e && p < end; ++p) {
                LocusEvidence& x = evidence_[p - first];
                x.flags |= LocusEvidence::INDEL;
                x.farestPos = std::max(x.farestPos, readEnd);
                if (dbg && debugLocus(p))
                    fprintf(debugOut, "locus:%d set del by read %s farestPos=%d\n", int(p + 1), read.qname, readEnd);
            }
        } else {
            // Sets no flag, so plain coverage never makes an event; it only extends farestPos for
            // loci flagged by other evidence.
            for (Locus p = std::max(s, first); p < e && p < end; ++p) {
                LocusEvidence& x = evidence_[p - first];
                if (x.farestPos < readEnd) {
                    x.farestPos = readEnd;
                    if (dbg && debugLocus(p))
                        fprintf(debugOut, "locus:%d update farestPos by read %s farestPos=%d\n", int(p + 1),
                                read.qname, readEnd);
                }
            }
        }
        // An insertion lies between two loci and is booked on the one before it, e - 1. The bounds
        // on e keep that index inside the window.
        if (ev.nextType == Read::INS && !ev.cutEnd && e <= end && e > first) {
            LocusEvidence& x = evidence_[e - 1 - first];
            x.flags |= LocusEvidence::INDEL | LocusEvidence::INSERTION;
            x.farestPos = std::max(x.farestPos, readEnd);
            if (dbg && debugLocus(e - 1))
                fprintf(debugOut, "locus:%d set insertion by read %s farestPos=%d\n", int(e), read.qname, readEnd);
        }
    }
}

void TargetFinder::scan(Locus first, Locus end, const std::vector<const VCFCache::Event*>& records,
                        const std::list<Read*>& reads, uint32_t fetchMask, std::vector<RealignTarget>& targets) {
    if (end <= first) return;
    evidence_.assign(end - first, LocusEvidence());
    // Known records must go before reads: addKnown overwrites farestPos, while addRead only raises
    // it. In the other order a known record could pull back a reach that reads had established.
    for (const VCFCache::Event* rec : records)
        if (rec->end > first && rec->pos < end) addKnown(first, end, *rec);
    for (const Read* read : reads)
        if (!(read->combinedFlag() & fetchMask)) addRead(first, end, *read);

    for (Locus i = first; i < end; ++i) {
        if (hasIntervals_) {
            if (!intervals_) return;
            const std::vector<Interval>& iv = *intervals_;
            while (intervalIndex_ < iv.size() && iv[intervalIndex_].end <= i) ++intervalIndex_;
            if (intervalIndex_ >= iv.size()) return;
            if (iv[intervalIndex_].start > i) continue;
        }
        const LocusEvidence& x = evidence_[i - first];
        const bool indel = (x.flags & LocusEvidence::INDEL) != 0, point = (x.flags & LocusEvidence::POINT) != 0;
        if (!(indel || point) || x.farestPos == -1) continue;
        const bool insertion = (x.flags & LocusEvidence::INSERTION) != 0;
        const int kind = (indel ? TARGET_INDEL : 0) | (point ? TARGET_POINT : 0);
        RealignTarget event(contig_, int32_t(i), int32_t(insertion ? i + 1 : i), x.farestPos, kind,
                            (x.flags & LocusEvidence::KNOWN) != 0);
        if ((debugLevel & 0x08) && debugLocus(i)) {
            fprintf(debugOut, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig_, int(i + 1),
                    event.stop + 1, indel ? 't' : 'f', point ? 't' : 'f', insertion ? 't' : 'f', x.farestPos);
            fprintf(debugOut, "Event: start=%d stop=%d farestPos:%d\n",
                    event.indelStart == -1 ? -1 : event.indelStart + 1, event.indelEnd == -1 ? -1 : event.indelEnd + 1,
                    event.farestPos);
        }
        // The comparison is strict: with farestPos 150, an event at 149 merges and one at 150
        // starts a new target. This also joins the neighbouring loci of one deletion, and since
        // targets carries over between calls, an event can extend a target from the previous
        // window.
        if (!targets.empty() && targets.back().farestPos > 0 &&
            uint32_t(event.start) < uint32_t(targets.back().farestPos))
            targets.back().add(event);
        else
            targets.push_back(std::move(event));
    }
}

}  // namespace realign
