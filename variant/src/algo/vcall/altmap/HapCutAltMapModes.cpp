// HybridStage2's auxiliary modes: the low-mapping-quality depth ranges (4),
// the move of alternate-haplotype records to their ZT place (5) and the
// diagnostic check of realigned reads against the haplotype records (6).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

const int kLongRead = 200;  // longer reads are long reads in the depth count
// Inclusive: a short read of mapping quality 9 still counts as low.
const int kLowMapq = 9;
// Stands for no usable alignment and is also the starting best score in mode 6, so a haplotype
// with 255 or more differences is never chosen.
const int kNoAlignment = 255;

// Null when the read is no BAMRead or lacks the tag; unlike a plain check for type Z, the decision
// on the value's type is left to aux_string_value.
const char* tagValue(const Read* r, const char tag[2]) {
    const BAMRead* br = dynamic_cast<const BAMRead*>(r);
    if (!br) return nullptr;
    const uint8_t* p = bam1_aux_find(&br->bam, tag);
    return p ? aux_string_value(p) : nullptr;
}

// Names a record in error texts, with the position turned from 0-based to 1-based.
std::string readText(const Read* r) {
    return std::string(r->qname ? r->qname : "") + " at " + (r->getContigName() ? r->getContigName() : "*") + ":" +
           std::to_string(r->pos + 1);
}

std::string baseText(const Read* r) { return std::string(reinterpret_cast<const char*>(r->getBases()), size_t(r->len)); }

// The read's clip window on hap_r: false unless the read lies inside hap_r's
// alignment and hap_r has a clip there; s, e the offsets the read's whole
// bases (soft clips included) should take.
bool expectedOffsets(const Read* hap_r, const Read* r, int& s, int& e) {
    // The read's aligned span must lie wholly within the haplotype's; equal ends are accepted.
    if (r->pos < hap_r->pos || r->end > hap_r->end) return false;
    ReadClip clip(hap_r);
    if (!hap_r->getClip(r->pos, r->end, clip)) return false;
    int sl = 0, sr = 0;
    r->getSoftClips(sl, sr);
    // A read 5S95M whose aligned part covers haplotype offsets 40 to 135 gets s = 35 and e = 135,
    // room for all 100 bases. s can fall below 0 and e can pass the haplotype's end, so the
    // callers check or clamp them.
    s = clip.soff - sl;
    e = clip.eoff + sr;
    return true;
}

// An index outside the qualities counts as not vouched for, so callers need no range check of
// their own.
bool qualAbove5(const uint8_t* q, int n, int i) { return i >= 0 && i < n && q[i] > 5; }

// Differences between the read and the window along the alignment that
// both sequences' qualities vouch for.
int countQualErrors(const char* hap, const uint8_t* hq, int wlen, const char* read, const uint8_t* rq, int rlen,
                    int offset, const Cigar& cigar) {
    int h = offset, q = 0, n = 0;
    for (uint32_t el : cigar) {
        const int len = int(Cigar::getLength(el));
        const uint32_t op = Cigar::getOp(el);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // A mismatch counts only if both bases have a quality above 5. With qualities 30 and 5
            // at a differing position, nothing is added.
            for (int i = 0; i < len; ++i)
                if (h + i < wlen && q + i < rlen && hap[h + i] != read[q + i] && hq[h + i] > 5 && rq[q + i] > 5) ++n;
            h += len;
            q += len;
            continue;
        }
        bool ok = qualAbove5(hq, wlen, h) && qualAbove5(rq, rlen, q);
        if (h >= wlen - 1) ok = ok && qualAbove5(hq, wlen, h + 1);
        if (q >= wlen - 1) ok = ok && qualAbove5(rq, rlen, q + 1);
        // A gap or clip counts by its length, not as one event: a 2-base deletion adds 2.
        if (ok) n += len;
        if (CigarOperator::consumesReadBases(op)) q += len;
        if (CigarOperator::consumesReferenceBases(op)) h += len;
    }
    return n;
}

// Writes the message to stderr as well as throwing it, and never returns, so callers may use the
// checked values straight after the call.
[[noreturn]] void inputError(const std::string& name, const std::string& what) {
    fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
    throw RuntimeError(name + ": " + what);
}

}  // namespace

// Looks for all of the read's bases, soft clips included, unchanged in the haplotype within 10
// bases of where the alignment puts them. On success off is the offset in the whole haplotype; on
// failure it keeps its old value.
bool exactMatch(const Read* hap_r, const Read* r, int& off, int debug) {
    int s = 0, e = 0;
    if (!expectedOffsets(hap_r, r, s, e) || s < 0 || e > hap_r->len) return false;
    // For s 35 and e 135 on a haplotype of 500 bases the window is 25-145. A match at window
    // position 10 gives off 25 + 10 = 35, the expected place.
    const int ws = std::max(0, s - 10);
    const int we = e < hap_r->len - 9 ? e + 10 : hap_r->len;
    const char* hb = reinterpret_cast<const char*>(hap_r->getBases());
    const std::string window(hb + ws, size_t(std::max(0, we - ws)));
    const std::string seq = baseText(r);
    const size_t at = window.find(seq);
    // The search over the whole haplotype serves the debug message only; a match outside the
    // window still returns false.
    if (debug > 1) {
        const size_t anywhere = std::string(hb, size_t(hap_r->len)).find(seq);
        if (at != std::string::npos)
            fprintf(stderr, "Read %s seq %s match to hap_seq %s\n", r->qname, seq.c_str(), window.c_str());
        else if (anywhere != std::string::npos)
            fprintf(stderr, "ERROR: failed match hap_seq %s read_seq %s at %u (expect %d, off %d)\n", window.c_str(),
                    seq.c_str(), unsigned(anywhere), s, s - int(anywhere));
    }
    if (at == std::string::npos) return false;
    off = ws + int(at);
    return true;
}

// The tolerant counterpart of exactMatch(): aligns the read by Smith-Waterman to the same kind of
// window and returns the number of differences with good quality, or kNoAlignment. off and cigar
// describe the alignment only when one was found.
int matchErr(const Read* hap_r, const Read* r, int& off, Cigar& cigar, int) {
    int s = 0, e = 0;
    if (!expectedOffsets(hap_r, r, s, e)) return kNoAlignment;
    // An expected place that runs over either end of the haplotype is clamped rather than refused,
    // since the aligner can clip the overhang.
    const int ws = std::max(0, s - 10);
    const int we = std::min(e + 10, hap_r->len);
    if (we <= ws) return kNoAlignment;
    const char* hb = reinterpret_cast<const char*>(hap_r->getBases());
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_CLIP);
    // The caller reuses one Cigar for several haplotypes, and res writes into it.
    cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
    const char* rb = reinterpret_cast<const char*>(r->getBases());
    sw.align(res, hb + ws, we - ws, rb, r->len, SMITHWATERMAN::defaultParameters);
    if (res.alignment_offset < 0) return kNoAlignment;
    // Bases and qualities are both shifted by ws so that they stay in step; off is moved back to
    // haplotype coordinates afterwards.
    const int n = countQualErrors(hb + ws, hap_r->getQuals() + ws, we - ws, rb, r->getQuals(), r->len,
                                  res.alignment_offset, cigar);
    off = res.alignment_offset + ws;
    return n;
}

// Gives the place a record had before it was moved. With XR "chr1,1000,-,100M" that is chr1
// 1000-1100, reverse, the position being used unchanged as the start. Without the tag the current
// alignment is the answer.
void getPriorLocation(const Read* r, Interval& out, bool& reverse, const std::map<std::string, int>& contigIndex,
                      const std::vector<Contig>& contigs, const std::string& who) {
    const char* xr = tagValue(r, "XR");
    if (!xr) {
        out = Interval(r->getContigName(), r->pos, r->end);
        reverse = (r->flag & 0x10) != 0;
        return;
    }
    const std::vector<std::string> f = splitString(xr, ',');
    // The count is tested before each field access, so a short tag reaches the error below instead
    // of reading past the vector. Fields after the fourth are ignored.
    const auto it = f.size() >= 4 ? contigIndex.find(f[0]) : contigIndex.end();
    int64_t pos = -1;
    const bool posOk = f.size() >= 4 && readWholeInt64(f[1].c_str(), 0, INT32_MAX, &pos) == NumberText::Ok;
    const Cigar cigar(f.size() >= 4 ? f[3] : std::string());
    if (it == contigIndex.end() || !posOk || cigar.empty())
        inputError(who, "record " + readText(r) + " has a malformed XR tag " + xr +
                            " (contig of the reference, position, strand, CIGAR expected)");
    out = Interval(contigs[size_t(it->second)].name, Locus(pos), Locus(pos) + Locus(cigar.getReferenceLength()));
    reverse = !f[2].empty() && f[2][0] == '-';
}

// Returns the first haplotype in the list that contains the read's bases exactly and whose prior
// place covers the read's prior place, or null. off is overwritten by each exact match, including
// one that is then rejected for its place.
const Read* findMatchingAltHap(const std::vector<const Read*>& list, const Read* r, int& off,
                               const std::map<std::string, int>& contigIndex, const std::vector<Contig>& contigs,
                               int debug, const std::string& who) {
    Interval o, ho;
    bool orev = false, hrev = false;
    getPriorLocation(r, o, orev, contigIndex, contigs, who);
    for (const Read* h : list) {
        if (h->end + 10 < r->end) continue;
        // Stopping here relies on the list being in order of start: later haplotypes begin even
        // further to the right.
        if (r->pos + 10 < h->pos) break;
        if (!exactMatch(h, r, off, debug)) continue;
        getPriorLocation(h, ho, hrev, contigIndex, contigs, who);
        // Both ends have 10 bases of slack. Against a haplotype from 1000-2000, a read from
        // 995-1100 fits, while one from 985-1100 does not, because 985 + 10 is below 1000.
        if (!strcmp(ho.contig, o.contig) && o.start + 10 >= ho.start && ho.end + 10 >= o.end) return h;
    }
    return nullptr;
}

// ------------------------------------------------------------ mode 4

void HybridStage2::Engine::execDepth(Locus lo, Locus hi) {
    // Counts long and short reads per locus in this stretch and keeps the loci where short reads
    // map poorly although a long read maps there.
    if (hi <= lo || !context.reads) return;
    std::list<Read*> reads;
    context.reads->fetch(lo, hi, a.param.readFlagMask, reads);
    const size_t n = hi - lo;
    longDepth.assign(n, 0);
    shortDepth.assign(n, 0);
    lowDepth.assign(n, 0);
    bool anyLong = false, anyShort = false;
    for (const Read* r : reads) {
        if (!dynamic_cast<const BAMRead*>(r)) continue;
        // A read of exactly 200 bases is still short.
        const bool isLong = r->len > kLongRead;
        (isLong ? anyLong : anyShort) = true;
        const Locus s = std::max(r->pos, lo), e = std::min(r->end, hi);
        for (Locus l = s; l < e; ++l) {
            if (isLong) {
                // A long read of mapping quality 0 adds no depth, though it still counts as a sign
                // that long reads are present.
                if (r->mapq > 0) ++longDepth[l - lo];
            } else {
                ++shortDepth[l - lo];
                if (r->mapq <= kLowMapq) ++lowDepth[l - lo];
            }
        }
    }
    // The comparison needs both kinds of reads; a stretch with only one kind yields no ranges.
    if (!anyLong || !anyShort) return;
    const auto tid = a.contigIndex.find(context.shard.contig);
    if (tid == a.contigIndex.end()) return;
    for (size_t i = 0; i < n; ++i) {
        const Locus l = lo + Locus(i);
        if (a.param.debug > 1)
            fprintf(stderr, "%s:%u depth_long %d depth_mapq0 %d, depth_short %d\n", context.shard.contig, unsigned(l),
                    longDepth[i], lowDepth[i], shortDepth[i]);
        // A locus needs one long read, five low-quality short reads, and these must be at least a
        // tenth of the short depth. Five low out of 40 passes, since the limit is 4; five out of
        // 60 fails, since it is 6.
        if (longDepth[i] < 1 || lowDepth[i] < 5 || lowDepth[i] < 0.1 * shortDepth[i]) continue;
        // A locus that directly follows the last range extends it. Because the list is kept
        // between stretches of a shard, a range can also grow across the border of two calls.
        if (!depthRanges.empty() && depthRanges.back().contig == tid->second && depthRanges.back().end == l) {
            depthRanges.back().end = l + 1;
            continue;
        }
        CountedRange c;
        c.count = 1;
        c.start = l;
        c.end = l + 1;
        c.contig = tid->second;
        depthRanges.push_back(c);
    }
}

// ------------------------------------------------------------ mode 5

void HybridStage2::Engine::execReorgAltbam(Locus lo, Locus hi) {
    if (hi <= lo || !context.reads) return;
    std::list<Read*> reads;
    context.reads->fetch(lo, hi, a.param.readFlagMask, reads);
    for (const Read* r : reads) {
        // A record that began before lo was already fetched by the stretch containing its start;
        // skipping it keeps it from being written twice.
        if (!dynamic_cast<const BAMRead*>(r) || r->pos < lo) continue;
        const char* xt = tagValue(r, "XT");
        if (!xt || strcmp(xt, "ALT_HAP") != 0)
            inputError(a.name, "record " + readText(r) + " is not an ALT_HAP record (XT " + (xt ? xt : "missing") +
                                   "); mode 5 reads the alt_bam output of modes 0 and 1");
        const char* zt = tagValue(r, "ZT");
        // An assembled haplotype without a known place cannot be moved, so it is only counted for
        // the result.
        if (zt && !strcmp(zt, "NO_COOR")) {
            ++noCoorSkipped;
            continue;
        }
        // The tag holds contig, start and CIGAR: "chr2,4999,150M" places a record of 150 bases at
        // 4999-5149. A missing tag gives no fields and ends in the same error as a malformed one.
        const std::vector<std::string> f = splitString(zt ? zt : "", ',');
        const auto it = f.size() == 3 ? a.contigIndex.find(f[0]) : a.contigIndex.end();
        int64_t start = -1;
        const bool startOk = f.size() == 3 && readWholeInt64(f[1].c_str(), 0, INT32_MAX, &start) == NumberText::Ok;
        const Cigar cigar(f.size() == 3 ? f[2] : std::string());
        if (it == a.contigIndex.end() || !startOk || cigar.empty() ||
            cigar.getReadLength() != r->len)
            inputError(a.name, "record " + readText(r) + " has a malformed ZT tag " + (zt ? zt : "(missing)") +
                                   " (contig of the reference, 0-based start and a CIGAR of its bases expected)");
        // The fetched read is const, so the changes are made on a copy.
        ClonedRead c(r);
        // The tag names no strand. A record stored in reverse is turned back to its forward bases
        // and loses the flag before it takes the new alignment.
        if (c.flag & 0x10) {
            c.reverseComplement();
            c.setReverse(false);
        }
        c.setAlignment(it->second, Locus(start), Locus(start) + Locus(cigar.getReferenceLength()), cigar, 0, 0);
        c.writeOrgAlign = true;
        c.toBam(record_);
        static const char kReorg[] = "REORG_ALT_HAP";
        // Replaces ALT_HAP by the type mode 6 looks for; it has to follow toBam(), which fills
        // record_ for this read. The size includes the terminating zero.
        if (bam1_aux_set(record_, "XT", 'Z', int(sizeof kReorg), reinterpret_cast<const uint8_t*>(kReorg)) < 0)
            throw std::bad_alloc();
        if (reorgWriter->write(record_) < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), reorgWriter->openedPath.c_str(),
                                           reorgWriter->errorText()));
    }
}

// ------------------------------------------------------------ mode 6

std::string HybridStage2::Engine::referenceDetail(const Read* r, const Interval& o, bool orev) {
    // Takes 100 bases on each side of the prior place, stopping at 0 on the left. On the right the
    // window may pass the contig's end, so got, not the requested size, is the reference length
    // from here on.
    const Locus ws = o.start > 100 ? o.start - 100 : 0;
    const Locus we = o.end + 100;
    refBuf.resize(we - ws);
    const int got = context.reference->fetch(o.contig, ws, we, reinterpret_cast<char*>(refBuf.data()));
    if (got < 1) return "";
    std::string seq = baseText(r);
    // The bases are stored in the orientation of the current alignment. If the prior one was on
    // the other strand, they are reverse complemented to suit the reference there.
    if (orev != ((r->flag & 0x10) != 0)) {
        std::reverse(seq.begin(), seq.end());
        for (char& b : seq) b = hybridComplement(uint8_t(b));
    }
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_CLIP);
    Cigar cigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
    const char* ref = reinterpret_cast<const char*>(refBuf.data());
    sw.align(res, ref, got, seq.data(), int(seq.size()), SMITHWATERMAN::defaultParameters);
    if (res.alignment_offset < 0) return "Invalid";
    // Unlike countQualErrors(), this count ignores base qualities: each mismatch adds 1 and each
    // gap or clip adds its length.
    int h = res.alignment_offset, q = 0, nm = 0;
    for (uint32_t el : cigar) {
        const int len = int(Cigar::getLength(el));
        const uint32_t op = Cigar::getOp(el);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int i = 0; i < len; ++i)
                if (h + i < got && q + i < int(seq.size()) && ref[h + i] != seq[size_t(q + i)]) ++nm;
        } else {
            nm += len;
        }
        if (CigarOperator::consumesReadBases(op)) q += len;
        if (CigarOperator::consumesReferenceBases(op)) h += len;
    }
    char buf[64];
    snprintf(buf, sizeof buf, " %d ", int(ws) + res.alignment_offset);
    return std::string(o.contig) + buf + cigar.toString() + " NM " + std::to_string(nm);
}

// Sorts the stretch's records by XT into haplotypes, moved haplotypes and realigned reads, then
// gives each realigned read one class and reports the two mates together.
void HybridStage2::Engine::execCheckWithAltbam(Locus lo, Locus hi) {
    if (hi <= lo || !context.reads) return;
    const Param& p = a.param;
    std::list<Read*> reads;
    context.reads->fetch(lo, hi, p.readFlagMask, reads);
    std::vector<const Read*> haps, reorg, realigned;
    for (const Read* r : reads) {
        if (!dynamic_cast<const BAMRead*>(r)) continue;
        const char* xt = tagValue(r, "XT");
        if (xt) {
            if (!strcmp(xt, "TO_HAP")) {
                haps.push_back(r);
            } else if (!strcmp(xt, "REORG_ALT_HAP")) {
                reorg.push_back(r);
            } else {
                fprintf(stderr, "ERROR: unknown type %s for read %s at %s:%u-%u\n", xt, r->qname, r->getContigName(),
                        unsigned(r->pos), unsigned(r->end));
                throw RuntimeError(a.name + ": record " + readText(r) + " has the unknown XT type " + xt +
                                   " (TO_HAP, REORG_ALT_HAP or none expected)");
            }
            continue;
        }
        // Only reads that start in this stretch are judged, so each is reported once. Haplotypes
        // that start before lo are kept above, because they may still cover these reads.
        if (r->mapq >= p.min_mapq_eval && r->pos >= lo && tagValue(r, "XR")) realigned.push_back(r);
    }
    if (p.debug)
        fprintf(stderr, "In range %u-%u, hap_reads %zu, alt_hap_reads %zu realigned_reads %zu\n", unsigned(lo),
                unsigned(hi), haps.size(), reorg.size(), realigned.size());
    Interval o;
    bool orev = false;
    Cigar cigar;
    for (const Read* r : realigned) {
        getPriorLocation(r, o, orev, a.contigIndex, a.contigs, a.name);
        // Stays unchanged when no haplotype lies near the read.
        const char* cls = "NOT_IN_REGION";
        std::string detail;
        bool candidates = false, matched = false;
        int off = 0;
        for (const Read* h : haps) {
            if (h->end + 10 < r->end) continue;
            // As in findMatchingAltHap(), leaving the loop early needs haps in order of start.
            if (r->pos + 10 < h->pos) break;
            candidates = true;
            if (!exactMatch(h, r, off, p.debug)) continue;
            matched = true;
            // The read fits a haplotype at its present place; now its former place is checked
            // against the moved haplotypes. If none agrees, the detail shows how the read aligns
            // to the reference there.
            if (const Read* alt = findMatchingAltHap(reorg, r, off, a.contigIndex, a.contigs, p.debug, a.name)) {
                cls = "MATCHED";
                detail = std::string(alt->qname) + ":0";
            } else {
                cls = "NOT_MATCH_FROM";
                detail = referenceDetail(r, o, orev);
            }
            // The first haplotype with an exact match settles the class, even if a later one would
            // match too.
            break;
        }
        if (candidates && !matched) {
            cls = "NOT_MATCH_HAP";
            int best = kNoAlignment;
            detail = "Invalid";
            // Tries the whole list; haplotypes that do not contain the read return kNoAlignment
            // and drop out.
            for (const Read* h : haps) {
                const int n = matchErr(h, r, off, cigar, p.debug);
                // On a tie the earlier haplotype stays. This test also keeps an unset off and
                // cigar out of the detail, since a failed alignment returns 255 and best is never
                // above that.
                if (n >= best) continue;
                best = n;
                detail = std::string(h->qname) + " OFF " + std::to_string(off) + " " + cigar.toString() + " NM " +
                         std::to_string(n);
            }
        }
        char head[64];
        snprintf(head, sizeof head, "MQ %d ", int(r->mapq));
        char span[64];
        snprintf(span, sizeof span, ":%u-%u ", unsigned(r->pos), unsigned(r->end));
        const std::string line =
            head + o.toString() + "=>" + r->getContigName() + span + cls + " " + detail;
        // Mates can turn up in different stretches, so the first line waits here under the read
        // name. Flag 0x40 marks the first read of the pair.
        ReadPairCheck& pc = pairChecks[r->qname];
        pc.name = r->qname;
        ((r->flag & 0x40) ? pc.first : pc.second) = line;
        if (!pc.first.empty() && !pc.second.empty()) {
            fprintf(stderr, "Check Readpair %s /1 %s /2 %s\n", pc.name.c_str(), pc.first.c_str(), pc.second.c_str());
            // pc refers to the entry being erased, so the key is taken from the read and pc must
            // not be used afterwards. Names with only one mate seen stay in the map and go into
            // the result in done().
            pairChecks.erase(r->qname);
        }
    }
}
