// Alignment records of the realignment stage, placement of a read on a
// haplotype read, the choice of a best reference alignment, the rewriting of
// reads and the pass over one bin of set-aside reads.
#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/hybrid/HybridRealigner.h"
#include "base/proc/CrashHandler.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/hash/MurmurHash.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

// Decides where set-aside reads lie on the reference and rewrites them to the winning place.
// matchError yields a start and CIGAR on a haplotype read, the kind of placement that
// projectPlacement carries over to the reference through a target filled by parseHapTarget.
// Alignments also travel as text in a BAM tag: the bin pass parses them, filters out unplaced ones
// and those near the read's present position, and holds a read by name until its mate comes. The
// pair is then chosen, rewritten and written, or dropped. Throughout, a lower qual is better and a
// null contig means NO_COOR.
const char* const kNoCoorContig = "NO_COOR";
const char kCandidateTag[3] = "ZC";

namespace {

// The seed is fixed so that a tie is settled the same way in every run; another value would change
// which of several equal alignments wins.
const uint64_t kTieSeed = 0xc70f6907ULL;

uint64_t textHash(const std::string& text) { return murmurHash64A(text.data(), text.size(), kTieSeed); }

// A text with n separators gives n + 1 pieces, empty ones included: "a;" gives "a" and "", and ""
// gives one empty piece. The loop bound is <= so that the empty piece after a last separator is
// not lost. The parsers rely on this when they count fields.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p <= text.size()) {
        size_t q = text.find(sep, p);
        if (q == std::string::npos) q = text.size();
        out.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

// Null has to be tested before strcmp. contigName() maps null to the same text, so both spellings
// of "unplaced" compare equal everywhere.
bool isNoCoor(const AlignInfo& a) { return !a.alignRange.contig || !strcmp(a.alignRange.contig, kNoCoorContig); }

const char* contigName(const AlignInfo& a) { return a.alignRange.contig ? a.alignRange.contig : kNoCoorContig; }

// Needs bit 0x20 and both low bits: 0x23 turns the trace on, 0x21 does not.
bool xTrace(const HybridStage3::Settings& s) { return (s.debug & 0x20) && (s.debug & 3) == 3; }

// Whether the read sits where the alignment (on contig tid) says, CIGAR
// included.
bool sameAsRead(const ClonedRead& r, int tid, const AlignInfo& a) {
    // Strand is not part of this test. It must run before setAlignment(), which overwrites the
    // values compared here.
    return r.tid == tid && r.pos == a.alignRange.start && r.end == a.alignRange.end &&
           cigarVectorToString(r.cigar) == a.cigar.toString();
}

void eraseTag(bam1_t* b, const char tag[2]) {
    if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_erase(b, p);
}

void writeChecked(ReadWriter* writer, const bam1_t* b) {
    if (writer->write(b) < 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), writer->openedPath.c_str(),
                                       writer->errorText()));
}

int peakMiB() { return int(getPeakRss() >> 20); }

}  // namespace

// ------------------------------------------------------------ AlignInfo

std::string AlignInfo::toString() const {
    // The order is contig, start, strand, CIGAR, nm, qual, and parse() expects exactly that. The
    // start is written as stored, with no shift to 1-based. The tie-break hashes this text too, so
    // a change of format can also change which alignment is chosen.
    std::string s = contigName(*this);
    s += ',';
    s += std::to_string(alignRange.start);
    s += rev ? ",-," : ",+,";
    s += cigar.toString();
    s += ',';
    s += std::to_string(nm);
    s += ',';
    s += std::to_string(qual);
    return s;
}

bool AlignInfo::parse(const std::string& text, const std::map<std::string, int>& refTids) {
    // On false the object may already be partly overwritten, so a caller must not use it after a
    // refusal.
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 6) return false;
    // The unplaced name is accepted without a lookup, so refTids needs no entry for it.
    if (f[0] == kNoCoorContig) {
        alignRange.contig = kNoCoorContig;
    } else {
        auto it = refTids.find(f[0]);
        if (it == refTids.end()) return false;
        // The contig points at the key inside refTids and is not a copy, so the map entry must
        // outlive this alignment.
        alignRange.contig = it->first.c_str();
    }
    if (f[2].empty() || (f[2][0] != '+' && f[2][0] != '-')) return false;
    rev = f[2][0] == '-';
    // A position, NM or quality that is no whole number refuses the item,
    // never reads as 0 or as its prefix.
    int64_t start = 0;
    if (readWholeInt64(f[1].c_str(), 0, INT32_MAX, &start) != NumberText::Ok ||
        readWholeInt<int32_t>(f[4].c_str(), INT32_MIN, INT32_MAX, &nm) != NumberText::Ok ||
        readWholeInt<int32_t>(f[5].c_str(), INT32_MIN, INT32_MAX, &qual) != NumberText::Ok)
        return false;
    alignRange.start = Locus(start);
    cigar = Cigar(f[3]);
    Locus len = 0;
    // The text carries no end, so it is rebuilt from the operations that use up reference: M, D,
    // N, = and X. Start 100 with 10S50M2D40M gives 50 + 2 + 40 = 92 and an end of 192; the clip
    // adds nothing.
    for (uint32_t e : cigar) {
        uint32_t op = Cigar::getOp(e);
        if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) len += Cigar::getLength(e);
    }
    alignRange.end = alignRange.start + len;
    // The text holds no mismatch qualities; values left from an earlier use of the object would
    // belong to another alignment.
    mismatchQuals.clear();
    return true;
}

bool operator<(const AlignInfo& a, const AlignInfo& b) {
    // Orders by contig name as text, then start, end and strand, forward first. CIGAR, nm and qual
    // are left out, so alignments that differ just in those are equivalent in a sorted container.
    // Positions compare as unsigned, which puts a negative one after all the others.
    int c = strcmp(contigName(a), contigName(b));
    if (c) return c < 0;
    if (uint32_t(a.alignRange.start) != uint32_t(b.alignRange.start))
        return uint32_t(a.alignRange.start) < uint32_t(b.alignRange.start);
    if (uint32_t(a.alignRange.end) != uint32_t(b.alignRange.end))
        return uint32_t(a.alignRange.end) < uint32_t(b.alignRange.end);
    return !a.rev && b.rev;
}

bool samePlace(const AlignInfo& a, const AlignInfo& b) {
    // CIGAR, nm and qual do not count: two ways to align a read over the same interval and strand
    // are one place, and so no ambiguity when the best alignment is picked.
    return a.rev == b.rev && a.alignRange.start == b.alignRange.start && a.alignRange.end == b.alignRange.end &&
           !strcmp(contigName(a), contigName(b));
}

std::string joinAlignInfos(const std::vector<AlignInfo>& list) {
    std::string s;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ';';
        s += list[i].toString();
    }
    return s;
}

bool parseSA(const std::string& text, const std::map<std::string, int>& refTids, std::vector<AlignInfo>& out) {
    // An empty text is a valid empty list, and one closing ';' is allowed. An empty piece in the
    // middle, as in "x;;y", has one field instead of six and fails the whole list. After a failure
    // the list still holds the items read so far, the last of them incomplete.
    out.clear();
    std::vector<std::string> pieces = split(text, ';');
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    for (const std::string& p : pieces) {
        out.emplace_back();
        if (!out.back().parse(p, refTids)) return false;
    }
    return true;
}

// ------------------------------------------------------------ placement

int countQualMismatch(const char* hap, int w, const uint8_t* hapQuals, const char* read, const uint8_t* readQuals,
                      int readLen, int start, const Cigar& cigar, int minQual) {
    // p walks the haplotype and r the read. The sum counts bases, not events: a confident 3-base
    // deletion adds 3.
    int p = start, r = 0, sum = 0;
    // Past the data no quality is known: a difference there counts.
    auto good = [&](int hp, int rp) {
        // A difference counts when both bases reach minQual; one doubtful base on either side
        // excuses it.
        bool hq = hp < 0 || hp >= w || hapQuals[hp] >= minQual;
        bool rq = rp < 0 || rp >= readLen || readQuals[rp] >= minQual;
        return hq && rq;
    };
    for (uint32_t e : cigar) {
        const int n = int(Cigar::getLength(e));
        const uint32_t op = Cigar::getOp(e);
        if (op == 0 || op == 7 || op == 8) {
            for (int i = 0; i < n; ++i) {
                // Bases beyond either sequence cannot be compared and add nothing, yet p and r
                // still move on by the full length below, so later operations stay in step.
                if (p + i >= w || r + i >= readLen) break;
                if (hap[p + i] != read[r + i] && good(p + i, r + i)) ++sum;
            }
            p += n;
            r += n;
            continue;
        }
        // Insertions, deletions and clips have no base pairs to compare. Quality is looked up
        // once, where the operation begins, and decides for its whole length.
        if (good(p, r)) sum += n;
        // Insertions and soft clips use up read bases, deletions and skips use up haplotype bases.
        // The order matters: the quality test above needs the position from before the step.
        if (op == 1 || op == 4) r += n;
        if (op == 2 || op == 3) p += n;
    }
    return sum;
}

int matchError(const Read* hap_r, const Read* r, int& start, Cigar& cigar, int debug) {
    assert(hap_r && "hap_r");
    assert(r && "r");
    // The result is 0 for a match or this value for none; there are no grades in between. start
    // and cigar are written on success alone.
    const int kFail = 6000;
    if (r->pos < hap_r->pos || r->end > hap_r->end) return kFail;
    int L = 0, T = 0;
    r->getSoftClips(L, T);
    ReadClip clip(hap_r);
    if (!hap_r->getClip(r->pos, r->end, clip)) return kFail;
    // clip.soff is where the read's aligned part begins on the haplotype read; stepping back over
    // the leading soft clip gives the place of its first base. If either clip would hang over an
    // end of the haplotype read, the whole read cannot fit and the match fails.
    const int expected = clip.soff - L;
    if (expected < 0 || T + clip.eoff > hap_r->len) return kFail;
    // The window allows 15 bases of shift on each side, cut off at the ends of the haplotype read.
    // With a length of 100, an end at 80 widens to 95, while 85 and above give 100.
    const int ws = std::max(0, expected - 15);
    const int we = T + clip.eoff < hap_r->len - 14 ? T + clip.eoff + 15 : hap_r->len;
    const char* hb = reinterpret_cast<const char*>(hap_r->getBases());
    const char* rb = reinterpret_cast<const char*>(r->getBases());
    if (we <= ws) {
        fprintf(stderr,
                "ERROR: off_e_ext(%d) <= off_s_ext(%d) for hap_r %s %s:%d-%d and read %s %s:%d-%d clip loc(%u-%u) "
                "off(%d-%d)\n",
                we, ws, hap_r->qname, hap_r->getContigName(), int(hap_r->pos), int(hap_r->end), r->qname,
                r->getContigName(), int(r->pos), int(r->end), unsigned(r->pos), unsigned(r->end), clip.soff,
                clip.eoff);
        assert(0);
        return kFail;
    }
    // Searched in place: this runs for every short read against every
    // haplotype read over it.
    const void* at = memmem(hb + ws, size_t(we - ws), rb, size_t(r->len));
    const size_t found = at ? size_t(static_cast<const char*>(at) - (hb + ws)) : std::string::npos;
    // Tracing alone: the copies made here have no effect on the result. The error line reports a
    // read that occurs in the haplotype read but outside the window, which still counts as not
    // found.
    if (debug > 1) {
        const std::string hap(hb, size_t(hap_r->len)), seq(rb, size_t(r->len));
        const std::string window = hap.substr(size_t(ws), size_t(we - ws));
        const size_t anywhere = hap.find(seq);
        if (found == std::string::npos && anywhere != std::string::npos)
            fprintf(stderr, "ERROR: failed match hap_seq %s read_seq %s at %u (expect %d, off %d)\n", window.c_str(),
                    seq.c_str(), unsigned(anywhere), expected, expected - int(anywhere));
        else if (found != std::string::npos)
            fprintf(stderr, "Read %s seq %s match to hap_seq %s\n", r->qname, seq.c_str(), window.c_str());
    }
    if (found != std::string::npos) {
        // The hit is relative to the window, so ws is added back: expected 40 gives ws 25, and a
        // hit at 15 means start 40. The first hit in the window is taken, even if a later one lies
        // nearer to the expected place.
        start = ws + int(found);
        cigar.clear();
        cigar.add(uint32_t(r->len), 0);
        return 0;
    }
    const uint8_t* hq = hap_r->getQuals();
    bool uncertain = false;
    // Without an exact hit, the costly alignment is worth trying just where the haplotype itself
    // is in doubt, with some base of quality 5 or less in the window. Otherwise the difference is
    // taken as real.
    for (int i = ws; i < we && !uncertain; ++i) uncertain = hq[i] <= 5;
    if (!uncertain) return kFail;
    const std::string window(hb + ws, size_t(we - ws)), seq(rb, size_t(r->len));
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_CLIP);
    Cigar c;
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&c);
    sw.align(res, window.data(), int(window.size()), seq.data(), int(seq.size()), SMITHWATERMAN::defaultParameters);
    if (res.alignment_offset < 0) return kFail;
    assert(res.alignment_offset + c.getReferenceLength() <= int(window.size()) &&
           "start+cigar.getReferenceLength() <= (int)hap_seq.size()");
    assert(c.getReadLength() == int(seq.size()) && "cigar.getReadLength() == (int)read_seq.size()");
    // Repeats the asserts as a plain test, so that a build without asserts refuses such a result
    // too.
    if (res.alignment_offset + c.getReferenceLength() > int(window.size()) || c.getReadLength() != int(seq.size()))
        return kFail;
    // One confident difference is enough to refuse. The threshold 6 is the counterpart of the <= 5
    // test above, and the qualities are shifted by ws to line up with the window.
    if (countQualMismatch(window.data(), int(window.size()), hq + ws, seq.data(), r->getQuals(), r->len,
                          res.alignment_offset, c, 6) != 0)
        return kFail;
    start = ws + res.alignment_offset;
    cigar = c;
    return 0;
}

// ------------------------------------------------------------ projection

bool parseHapTarget(const char* zt, const std::map<std::string, int>& refTids, HapReadTarget& t) {
    // The text is either NO_COOR or contig, start and CIGAR. t.read should be set beforehand,
    // because the unplaced case takes its length from it.
    if (!strcmp(zt, kNoCoorContig)) {
        t.contig = kNoCoorContig;
        t.start = 0;
        t.cigar.clear();
        // One match over the full length lets projectPlacement treat an unplaced haplotype read
        // like a placed one; the result then carries the NO_COOR contig.
        t.cigar.add(uint32_t(t.read ? t.read->len : 0), 0);
        return true;
    }
    std::vector<std::string> f = split(zt, ',');
    if (f.size() != 3) return false;
    auto it = refTids.find(f[0]);
    if (it == refTids.end()) return false;
    int64_t start = 0;
    if (readWholeInt64(f[1].c_str(), 0, INT_MAX, &start) != NumberText::Ok) return false;
    // Points into refTids, as in AlignInfo::parse, so the map has to outlive the target.
    t.contig = it->first.c_str();
    t.start = int(start);
    t.cigar = Cigar(f[2]);
    return true;
}

bool projectPlacement(const HapReadTarget& t, const Read* read, int o, const Cigar& c, AlignInfo& out) {
    const Read* H = t.read;
    const int hlen = H->len;
    // [a, z) is the stretch of the haplotype read that the read covers, in the haplotype read's
    // stored base order. out stays untouched on each false return.
    int a = o, z = o + c.getReferenceLength();
    if (a < 0 || z > hlen) return false;
    if (c.size() <= 1 && c.getReadLength() != read->len) return false;
    const bool hrev = (H->flag & 0x10) != 0;
    // A reverse-flagged haplotype read has its bases stored the other way round from t.cigar, so
    // the stretch is mirrored: with hlen 100, 10-40 becomes 60-90.
    if (hrev) {
        const int na = hlen - z, nz = hlen - a;
        a = na;
        z = nz;
    }
    Cigar cut;
    uint32_t r0 = 0, r1 = 0;
    trimCigarByQuery(t.cigar, a, z, cut, r0, r1);
    // The cut must account for exactly z - a haplotype bases and for the reference span r0 to r1;
    // a target CIGAR too short for the stretch is refused here.
    if (r1 < r0 || cut.getReferenceLength() != int(r1 - r0) || cut.getReadLength() != z - a) return false;
    Cigar cig;
    // With a single operation the read follows the haplotype base for base, so the cut is already
    // the answer. Otherwise the read's own indels and clips must be combined with those of the
    // haplotype, after the CIGAR is turned to the same direction.
    if (c.size() <= 1) {
        cig = cut;
    } else {
        Cigar oriented = c;
        if (hrev) std::reverse(oriented.begin(), oriented.end());
        CigarUtils::chainCigar(oriented, cut, cig, 0);
    }
    // Starting from a fresh record drops whatever out held before. nm and qual are not computed
    // here.
    out = AlignInfo();
    // Two reversals cancel out: a reverse read on a reverse haplotype read lies forward on the
    // reference.
    out.rev = ((read->flag & 0x10) != 0) != hrev;
    out.alignRange = Interval(t.contig, Locus(t.start) + r0, Locus(t.start) + r1);
    out.cigar = cig;
    return true;
}

// ------------------------------------------------------------ best alignment

bool HybridStage3::getBestRefAlign(const Settings& s, const std::vector<AlignInfo>& candidates, AlignInfo& best,
                                   int& mapq) {
    const bool X = xTrace(s);
    // c is the best qual so far and b the one it is measured against, both -1 while unset. The
    // limit is max_qm until a first candidate is accepted, and c from then on.
    int c = -1, b = -1;
    std::vector<const AlignInfo*> ties;
    for (const AlignInfo& q : candidates) {
        if (X) fprintf(stderr, " (%s,%d)", q.toString().c_str(), q.qual);
        const int limit = c < 0 ? s.max_qm : c;
        if (q.qual > limit) continue;
        // A strictly better candidate throws out the old ties, and the score it beats becomes b.
        // Quals 30 then 10 leave c = 10 and b = 30, hence a mapq of 20.
        if (c < 0 || q.qual < c) {
            ties.assign(1, &q);
            b = c;
            c = q.qual;
            if (X) fputc('*', stderr);
        } else if (!samePlace(q, *ties.front())) {
            // An equal score at another place makes the choice ambiguous: b equals c, so mapq
            // becomes 0. An equal score at the same place is ignored and costs no confidence.
            ties.push_back(&q);
            b = c;
            if (X) fputc('#', stderr);
        }
    }
    if (X) fputc('\n', stderr);
    if (ties.empty()) {
        if (X) fputs("No bestAlign found\n", stderr);
        return false;
    }
    mapq = 0;
    if (c >= 0 && ties.front()->nm <= s.max_nm) {
        const AlignInfo* chosen = ties.front();
        if (ties.size() > 1) {
            // Among equals the smallest hash of the text wins, which is repeatable but does not
            // favour the first in the list. Should two hashes be equal, the earlier candidate
            // stays.
            uint64_t h = textHash(chosen->toString());
            for (size_t i = 1; i < ties.size(); ++i) {
                uint64_t hi = textHash(ties[i]->toString());
                if (hi < h) h = hi, chosen = ties[i];
            }
        }
        assert(b < 0 || b - c >= 0);
        // With nothing to compare against, the confidence is a flat 40; otherwise it is the score
        // gap, capped at 60.
        mapq = b < 0 ? 40 : std::min(b - c, 60);
        best = *chosen;
        if (X) fprintf(stderr, "bestAlign (%s,%d)\n", best.toString().c_str(), mapq);
        return true;
    }
    if (X) fputs("bestAlign has bad quality\n", stderr);
    return false;
}

bool HybridStage3::getBestRefAlign(const Settings& s,
                                   const std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>>& candidates,
                                   std::pair<AlignInfo, AlignInfo>& best, int& mapq) {
    const bool X = xTrace(s);
    // P is the best pair score and O the runner-up, -1 while unset. m bounds the sum of both quals
    // and is tightened after each first-read candidate, not inside the inner loop.
    int P = -1, O = -1, m = s.max_qm;
    std::vector<std::pair<const AlignInfo*, const AlignInfo*>> ties;
    for (const AlignInfo& r : candidates.first) {
        if (r.qual <= m) {
            for (const AlignInfo& q : candidates.second) {
                // A pair needs one contig and opposite strands. The quals alone must stay below m;
                // the distance penalty comes later, so a pair can pass here and still score above
                // m.
                if (strcmp(contigName(q), contigName(r)) || q.rev == r.rev || !(q.qual < m - r.qual)) continue;
                // Measured from the start of the forward read to the end of the reverse one, so l
                // is negative when the two point away from each other far enough.
                const int64_t l = r.rev ? int64_t(r.alignRange.end) - int64_t(q.alignRange.start)
                                        : int64_t(q.alignRange.end) - int64_t(r.alignRange.start);
                // Up to 500 bases costs nothing. Beyond that each 50 bases cost one point, so 600
                // costs 12; a negative span starts at 10, so -200 costs 14.
                const int64_t pen = l < 0 ? 10 + (-l) / 50 : (l <= 500 ? 0 : l / 50);
                const int e = int(r.qual + q.qual + pen);
                if (X) fprintf(stderr, " (%s,%s,%d)", r.toString().c_str(), q.toString().c_str(), e);
                if (P < 0 || e < P) {
                    // The old best is at least as good as the old runner-up, so it can replace O
                    // without a comparison.
                    ties.assign(1, {&r, &q});
                    O = P;
                    P = e;
                    if (X) fputc('*', stderr);
                } else if (e == P) {
                    if (!samePlace(r, *ties.front().first) || !samePlace(q, *ties.front().second)) {
                        ties.push_back({&r, &q});
                        O = P;
                        if (X) fputc('#', stderr);
                    }
                } else if (O < 0 || e < O) {
                    O = e;
                }
            }
        }
        // Later pairs matter just if they could beat the runner-up or come within 40 of the best.
        // With P = 20 and no runner-up m is 60; with O = 35 it is 35, and a first read of qual 12
        // then needs a partner below 23.
        const int t = P < 0 ? s.max_qm : P + 40;
        m = (O >= 0 && O < t) ? O : t;
    }
    if (X) fputc('\n', stderr);
    if (ties.empty()) {
        if (X) fputs("No bestAlign found\n", stderr);
        return false;
    }
    mapq = 0;
    // max_nm limits both reads together: nm 3 and 4 pass at 7 and fail at 6.
    if (P >= 0 && ties.front().first->nm + ties.front().second->nm <= s.max_nm) {
        auto chosen = ties.front();
        if (ties.size() > 1) {
            uint64_t h = textHash(chosen.first->toString() + chosen.second->toString());
            for (size_t i = 1; i < ties.size(); ++i) {
                uint64_t hi = textHash(ties[i].first->toString() + ties[i].second->toString());
                if (hi < h) h = hi, chosen = ties[i];
            }
        }
        assert(O < 0 || O - P >= 0);
        mapq = O < 0 ? 40 : std::min(O - P, 60);
        best = {*chosen.first, *chosen.second};
        if (X)
            fprintf(stderr, "bestAlign (%s,%s,%d)\n", best.first.toString().c_str(), best.second.toString().c_str(),
                    mapq);
        return true;
    }
    if (X) fputs("bestAlign has bad quality\n", stderr);
    return false;
}

// ------------------------------------------------------------ rewriting

ClonedRead* HybridStage3::adjustClonedRead(const Settings& s, ClonedRead* read, const AlignInfo& a, int mapq) {
    // Takes over the read. An unplaced alignment deletes it and returns null; otherwise the same
    // pointer comes back, changed in place.
    assert(read && "read0");
    if (isNoCoor(a)) {
        delete read;
        return nullptr;
    }
    if (a.rev != ((read->flag & 0x10) != 0)) read->reverseComplement();
    auto it = s.ref_tids.find(a.alignRange.contig);
    assert(it != s.ref_tids.end() && "context.ref_tids.count(align0.alignRange.contig)");
    if (it == s.ref_tids.end()) throw RuntimeError(std::string("HybridStage3: unknown contig ") + a.alignRange.contig);
    // Has to be settled before setAlignment() replaces the old place. The writers use this flag to
    // decide whether the difference tags still hold.
    read->writeOrgAlign = !sameAsRead(*read, it->second, a);
    read->setAlignment(it->second, a.alignRange.start, a.alignRange.end, a.cigar);
    read->setReverse(a.rev);
    read->mapq = uint8_t(mapq);
    return read;
}

void HybridStage3::adjustClonedRead(const Settings& s, std::pair<ClonedRead*, ClonedRead*>& reads,
                                    const std::pair<AlignInfo, AlignInfo>& a, int mapq) {
    assert(reads.first && "read0");
    assert(reads.second && "read1");
    // One unplaced end drops the whole pair. Both pointers become null together, so a caller can
    // test either one.
    if (isNoCoor(a.first) || isNoCoor(a.second)) {
        delete reads.first;
        delete reads.second;
        reads = {nullptr, nullptr};
        return;
    }
    ClonedRead* r0 = reads.first;
    ClonedRead* r1 = reads.second;
    if (a.first.rev != ((r0->flag & 0x10) != 0)) r0->reverseComplement();
    if (a.second.rev != ((r1->flag & 0x10) != 0)) r1->reverseComplement();
    auto t0 = s.ref_tids.find(a.first.alignRange.contig);
    auto t1 = s.ref_tids.find(a.second.alignRange.contig);
    assert(t0 != s.ref_tids.end() && t1 != s.ref_tids.end() &&
           "context.ref_tids.count(align0.alignRange.contig) && context.ref_tids.count(align1.alignRange.contig)");
    if (t0 == s.ref_tids.end() || t1 == s.ref_tids.end())
        throw RuntimeError("HybridStage3: alignment on an unknown contig");
    // If one read moves, both are marked, because each record also describes its mate.
    const bool moved = !(sameAsRead(*r0, t0->second, a.first) && sameAsRead(*r1, t1->second, a.second));
    r0->writeOrgAlign = r1->writeOrgAlign = moved;
    r0->setAlignment(t0->second, a.first.alignRange.start, a.first.alignRange.end, a.first.cigar, t1->second,
                     a.second.alignRange.start);
    r1->setAlignment(t1->second, a.second.alignRange.start, a.second.alignRange.end, a.second.cigar, t0->second,
                     a.first.alignRange.start);
    r0->setReverse(a.first.rev);
    r1->setReverse(a.second.rev);
    r0->setMateReverse(a.second.rev);
    r1->setMateReverse(a.first.rev);
    r0->mapq = r1->mapq = uint8_t(mapq);
    // The outer end of a read is its start when forward and its last base when reverse; end is
    // exclusive, hence the -1.
    const int64_t f0 = a.first.rev ? int64_t(a.first.alignRange.end) - 1 : int64_t(a.first.alignRange.start);
    const int64_t f1 = a.second.rev ? int64_t(a.second.alignRange.end) - 1 : int64_t(a.second.alignRange.start);
    // The template length counts both end bases and is signed by direction. A forward read at
    // 100-200 with a reverse mate at 300-400 has ends 100 and 399, so 300 for it and -300 for the
    // mate. Equal ends give 1 and -1.
    const int64_t t = f0 <= f1 ? f1 - f0 + 1 : f1 - f0 - 1;
    r0->isize = int32_t(t);
    r1->isize = int32_t(-t);
}

// ------------------------------------------------------------ writers

uint64_t unpairedBinHash(const char* name) {
    // A polynomial hash that wraps at 64 bits: "ab" gives 97 * 131 + 98 = 12805, an empty name 0.
    // Going through unsigned char keeps the value the same whether plain char is signed or not.
    // Mates share a name and so get the same value.
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 131 + *p;
    return h;
}

void writeClonedRead(ReadWriter* writer, const ClonedRead* read, bam1_t* buffer) {
    read->toBam(buffer);
    // A moved read's difference tags describe its old place.
    if (read->writeOrgAlign) {
        eraseTag(buffer, "NM");
        eraseTag(buffer, "MD");
    }
    writeChecked(writer, buffer);
}

void writeClonedPairs(ReadWriter* writer, const std::vector<std::pair<ClonedRead*, ClonedRead*>>& pairs,
                      bam1_t* buffer) {
    for (const auto& p : pairs) {
        // Pairs that adjustClonedRead dropped are null and are skipped here.
        if (!p.first || !p.second) continue;
        // MC holds the mate's CIGAR, so it goes stale even on a read that itself stayed put; the
        // tags are therefore taken off both records.
        const bool moved = p.first->writeOrgAlign || p.second->writeOrgAlign;
        for (const ClonedRead* r : {p.first, p.second}) {
            r->toBam(buffer);
            if (moved) {
                eraseTag(buffer, "NM");
                eraseTag(buffer, "MD");
                eraseTag(buffer, "MC");
            }
            writeChecked(writer, buffer);
        }
    }
}

void decidePair(const HybridStage3::Settings& s, PendingRead& mate, const Read* read, bool o, bool u,
                const std::vector<AlignInfo>& candidates, ReadWriter* writer, bam1_t* buffer,
                HybridStage3::RealignStat& stat, int trace) {
    // Counters go up in twos because a pair is two reads. Each pair ends in counts[5] if dropped
    // or counts[6] if written, so what is added here is matched there.
    stat.counts[1] += 2;
    std::unique_ptr<ClonedRead> cur(new ClonedRead(read));
    // A read without the 0x80 flag counts as the first of the pair. Reads and candidate lists are
    // ordered by the same test, since swapping just one of them would put alignments on the wrong
    // mate.
    const bool curFirst = !(read->flag & 0x80);
    // Leaves the pending entry without its read, so the entry must not be used again; the bin pass
    // erases it right after this call.
    std::unique_ptr<ClonedRead> other = std::move(mate.read);
    std::pair<ClonedRead*, ClonedRead*> reads =
        curFirst ? std::make_pair(cur.release(), other.release()) : std::make_pair(other.release(), cur.release());
    std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>> cands =
        curFirst ? std::make_pair(candidates, mate.best_alignOnRef) : std::make_pair(mate.best_alignOnRef, candidates);
    std::pair<AlignInfo, AlignInfo> best;
    int mapq = 0;
    // The order of the cases matters. A pair keeps its place if both reads have a candidate near
    // it; failing that, a scored pair wins; failing that, a single unplaced hint is enough to drop
    // both reads. If no case applies, the pair is written where it was.
    if (mate.matchOrg && o) {
        if (trace) fputs("Both reads matchOrg, keep org\n", stderr);
    } else if (HybridStage3::getBestRefAlign(s, cands, best, mapq)) {
        HybridStage3::adjustClonedRead(s, reads, best, mapq);
        if (!reads.first) stat.counts[5] += 2;
    } else if (mate.matchUnmap || u) {
        if (trace)
            fprintf(stderr, "Unmap read : %s %s\n", reads.first->describe(2).c_str(), reads.second->describe(2).c_str());
        delete reads.first;
        delete reads.second;
        reads = {nullptr, nullptr};
        stat.counts[5] += 2;
    }
    if (!reads.first) return;
    // Until here the reads are raw pointers; from now on they are freed on return, also when
    // writing throws.
    std::unique_ptr<ClonedRead> h0(reads.first), h1(reads.second);
    if (reads.first->writeOrgAlign) {
        stat.counts[4] += 2;
        if (trace)
            fprintf(stderr, "Move read : %s %s \n", reads.first->describe(9).c_str(), reads.second->describe(9).c_str());
    }
    writeClonedPairs(writer, {reads}, buffer);
    stat.counts[6] += 2;
}

// ------------------------------------------------------------ the bin pass

std::vector<AlignInfo> ownPlaceFilter(const char* own, Locus pos, std::vector<AlignInfo> cands, bool& matchOrg,
                                      bool& matchUnmap) {
    // Own-place and unplaced candidates become flags instead of list entries, so what remains in
    // the list are real moves. The list can come back empty, and then no pair can be formed with
    // this read.
    matchOrg = matchUnmap = false;
    std::vector<AlignInfo> kept;
    for (AlignInfo& a : cands) {
        // Must come first: the contig may be null, and the strcmp below could not take it.
        if (isNoCoor(a)) {
            matchUnmap = true;
            continue;
        }
        // Near means up to 100 bases between the starts, inclusive: for a read at 1000, 1100
        // counts as its own place and 1101 is kept. Strand and CIGAR are not looked at. Without an
        // own contig nothing matches.
        if (own && !strcmp(own, a.alignRange.contig) &&
            std::llabs(int64_t(a.alignRange.start) - int64_t(pos)) <= 100) {
            matchOrg = true;
            continue;
        }
        kept.push_back(std::move(a));
    }
    return kept;
}

void realign_unpaired_chunk(const HybridStage3& algo, const ReadCache* cache, FAHandle* reference,
                            ReadWriter* writer, const std::string& binPath, HybridStage3::RealignStat& stat,
                            int trace) {
    static ProfileCounter* timerAll = getProfileCounter("\"realign_unpaired_chunk\"");
    static ProfileCounter* timerLoad = getProfileCounter("\"realign_unpaired_chunk::loadreads\"");
    ProfileTimer timer(timerAll);
    const HybridStage3::Settings& s = algo.settings;
    if (trace > 1) fprintf(stderr, "realign_unpaired_chunk %s start peakmem=%d\n", binPath.c_str(), peakMiB());
    std::unique_ptr<BAMHandle> in = openBamFile(binPath.c_str(), reference, 0);
    if (!in || in->errorCode() != 0 || in->readHeader() < 0)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to read %s: %s\n"), binPath.c_str(), in ? in->errorText() : "open failed"));
    ReadGroup* rg = nullptr;
    ReadFileHeader* header = cache ? cache->getHeader() : nullptr;
    // The first read group of the cache's header is applied to each read of the bin; without one,
    // rg stays null.
    if (header && !header->readGroups.empty()) rg = &header->readGroups[0];
    std::map<std::string, PendingRead> pending;
    // The map sorts by name, so this list is what lets the leftover reads go out in the order they
    // came in.
    std::vector<std::string> order;  // first-seen order of the waiting names
    bam1_t* rec = bam1_init();
    bam1_t* out = bam1_init();
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> recOwner(rec, bam1_destroy), outOwner(out, bam1_destroy);
    int r;
    {
        ProfileTimer load(timerLoad);
        for (;;) {
            bam1_t* raw = recOwner.release();
            r = in->bam_read1(raw);
            recOwner.reset(raw);
            if (r <= 0) break;
            bam1_t* b = recOwner.get();
            std::vector<AlignInfo> cands;
            if (uint8_t* p = bam1_aux_find(b, kCandidateTag)) {
                const char* text = aux_string_value(p);
                // Copied before the erase, because the tag's bytes leave the record there while
                // the error message still needs the text. The tag goes before the read is cloned,
                // so it is not carried to the output.
                std::string t = text ? text : "";
                bam1_aux_erase(b, p);
                if (!parseSA(t, s.ref_tids, cands))
                    throw RuntimeError(formatError(ERR_FMT("%s: bad candidate list %s in %s\n"), algo.name.c_str(),
                                                   t.c_str(), binPath.c_str()));
            }
            BAMRead read(b, rg, 0);
            read.tid = b->core.refID;
            bool o = false, u = false;
            const int tid = b->core.refID;
            // An unmapped read or an id outside the contig table gets no own contig, and so can
            // never count as staying in place.
            const char* own = tid >= 0 && size_t(tid) < s.contigs.size() ? s.contigs[size_t(tid)].name : nullptr;
            std::vector<AlignInfo> kept = ownPlaceFilter(own, read.pos, std::move(cands), o, u);
            auto it = pending.find(read.qname);
            // The first read of a name waits as a clone, since the record buffer is reused for the
            // next read. Its mate is decided on arrival, so pairs are written as soon as they are
            // complete and memory holds just the reads still waiting.
            if (it == pending.end()) {
                PendingRead& pr = pending[read.qname];
                pr.read.reset(new ClonedRead(&read));
                pr.matchOrg = o;
                pr.matchUnmap = u;
                pr.best_alignOnRef = std::move(kept);
                order.push_back(read.qname);
            } else {
                if (trace) fprintf(stderr, "Pair found for %s: \n", it->second.read->name.c_str());
                decidePair(s, it->second, &read, o, u, kept, writer, out, stat, trace);
                pending.erase(it);
            }
        }
    }
    const bool bad = r < 0 || in->errorCode() != 0;
    // The error text is copied while the handle is still open; it is needed after the handle is
    // gone.
    const std::string why = bad ? in->errorText() : "";
    in->close();
    in.reset();
    if (bad) throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), binPath.c_str(), why.c_str()));
    // Reached just when the bin was read to its end; a read error throws above and leaves the file
    // in place.
    removeScratchFile(binPath);
    // A read whose mate never came is written as it was.
    for (const std::string& name : order) {
        auto it = pending.find(name);
        // Names whose pair was decided are no longer in the map, so what is left are the reads
        // still waiting for a mate.
        if (it == pending.end()) continue;
        stat.counts[2] += 1;
        writeClonedRead(writer, it->second.read.get(), out);
        stat.counts[6] += 1;
    }
    if (trace > 1) fprintf(stderr, "realign_unpaired_chunk done peakmem=%d\n", peakMiB());
}
