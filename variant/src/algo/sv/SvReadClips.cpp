// Read windows around a candidate window, the fetch of a read's primary
// record, and the k-mer placement of reads seen at one edge only.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/sv/MainReadFilter.h"
#include "algo/sv/SvCaller.h"
#include "base/DataNumber.h"
#include "base/TextUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Clip lengths of one record. Soft-clipped bases are stored and so already lie within len, while
// hard-clipped ones are not, which is why full() adds just the hard clips: 10 hard, 100 stored and
// 5 hard give 115.
struct Lengths {
    int hardLeft = 0, hardRight = 0, softLeft = 0, softRight = 0, len = 0;
    int full() const { return hardLeft + hardRight + len; }
};

Lengths lengthsOf(const Read& r) {
    Lengths l;
    r.getHardClips(l.hardLeft, l.hardRight);
    r.getSoftClips(l.softLeft, l.softRight);
    l.len = r.len;
    return l;
}

// 0x10 is the SAM flag for a reverse-strand alignment. Such a record stores its bases
// reverse-complemented, so offsets have to be mirrored to compare them with those of a forward
// record of the same read.
bool isReverse(const Read& r) { return (r.flag & 0x10) != 0; }

void printEnd(FILE* f, const ClipBnd& b) {
    if (!b.read) {
        fprintf(f, "R%dNULL%d/%d(P%d/O%d/A%d)", b.idx, 0, 0, int(b.pos), b.off, b.abs_off);
        return;
    }
    const Lengths l = lengthsOf(*b.read);
    fprintf(f, "R%d%s%s%d/%d(P%d/O%d/A%d)", b.idx, b.read->qname, isReverse(*b.read) ? "-" : "+", l.len, l.full(),
            int(b.pos), b.off, b.abs_off);
}

}  // namespace

// Turns a stored-base offset into one counted from the start of the whole read as sequenced, so
// ends from different records of a read can be compared. With hard clips 10 and 5 and 100 stored
// bases, offset 20 becomes 30 on a forward record and 115 - 1 - 20 - 10 = 84 on a reverse one. An
// exclusive end on a reverse record maps to the base just before the window's last base in read
// order, and can be -1.
int absoluteOffset(const Read& read, int off) {
    const Lengths l = lengthsOf(read);
    return isReverse(read) ? (l.full() - 1) - off - l.hardLeft : off + l.hardLeft;
}

// Inverse of absoluteOffset for the same record. For another record of the read the result may be
// negative or beyond len when the base is hard-clipped there, so callers must check the range.
int storedOffset(const Read& read, int absOff) {
    const Lengths l = lengthsOf(read);
    return isReverse(read) ? l.full() - 1 - absOff - l.hardLeft : absOff - l.hardLeft;
}

void ReadSvClip::print(FILE* f) const {
    printEnd(f, bnds[0]);
    fputs("<===>", f);
    printEnd(f, bnds[1]);
    if (bnds[0].read && bnds[1].read)
        fprintf(f, " dist=%d",
                isReverse(*bnds[0].read) ? bnds[0].abs_off - bnds[1].abs_off : bnds[1].abs_off - bnds[0].abs_off);
}

// Works in four passes: find the ends each record shows, merge them per read name, move both ends
// onto one record, then cut a window for each clip that has both. One-ended clips stay in clips
// for matchDanglingReadsByKmer. Clips hold pointers to the fetched records or to copies in owned_,
// so those must outlive their use. Only reads is cleared here; clips and out are added to.
void SvCaller::Engine::getReadClips(ReadCache* cache, Locus start, Locus end, bool checkSupport,
                                    const std::map<std::string, int>& supporting, Locus headLimit, Locus tailLimit,
                                    std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips,
                                    std::vector<AlignedClip>& out) {
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug;
    reads.clear();
    cache->fetch(start, end, p.read_flag_mask, reads);
    std::vector<const Read*> array;
    for (const Read* r : reads)
        if (int(r->mapq) >= p.min_map_qual) array.push_back(r);

    // Ends per read record, in index order.
    const int64_t Q = p.min_sv_size;
    std::vector<std::pair<int, ReadSvClip>> perRecord;
    // The index kept in idx counts the records that passed the mapping quality test, not all those
    // fetched.
    for (size_t i = 0; i < array.size(); ++i) {
        const Read& r = *array[i];
        ReadClip rc;
        if (!r.getClip(start, end, rc)) {
            if (debug > 1) fprintf(stderr, "R%d %s %d-%d failed to clip\n", int(i), r.qname, int(r.pos), int(r.end));
            continue;
        }
        const Lengths l = lengthsOf(r);
        if (debug > 9)
            fprintf(stderr, "R%d %s %d-%d, clip loc %d-%d, off %d-%d softclip (%d,%d) hardclip(%d,%d)\n", int(i),
                    r.qname, int(r.pos), int(r.end), int(rc.sloc), int(rc.eloc), rc.soff, rc.eoff, l.softLeft,
                    l.softRight, l.hardLeft, l.hardRight);
        const bool nonSupporting = checkSupport && !supporting.count(r.qname);
        ReadSvClip c;
        // A head counts as seen when the clipped alignment starts less than Q past the window
        // start: with start 1000 and Q 50, 1049 passes and 1050 does not. The sum is taken in 64
        // bits so that it cannot overflow.
        if (int64_t(rc.sloc) < int64_t(start) + Q) {
            // A read outside the supporting set must also begin at or before headLimit; otherwise
            // its head is left unset, though its tail may still be used.
            if (nonSupporting && r.pos > headLimit) {
                if (debug > 1) fprintf(stderr, "Skip unstable head for non-supporting read %s\n", r.qname);
            } else {
                ClipBnd& h = c.bnds[0];
                // Soft-clipped bases are kept out of the window: the head never starts inside the
                // left soft clip, nor does the tail end inside the right one.
                h.off = std::max(rc.soff, l.softLeft);
                h.pos = rc.sloc;
                h.abs_off = absoluteOffset(r, h.off);
                h.idx = int(i);
                h.read = &r;
            }
        }
        // Mirror of the head test: with end 2000 and Q 50, an alignment ending at 1951 passes and
        // one ending at 1950 does not.
        if (int64_t(end) >= Q && int64_t(rc.eloc) > int64_t(end) - Q) {
            if (nonSupporting && r.end < tailLimit) {
                if (debug > 1) fprintf(stderr, "Skip unstable tail for non-supporting read %s\n", r.qname);
            } else {
                ClipBnd& t = c.bnds[1];
                t.off = std::min(rc.eoff, l.len - l.softRight);
                t.pos = rc.eloc;
                t.abs_off = absoluteOffset(r, t.off);
                t.idx = int(i);
                t.read = &r;
            }
        }
        // A record with neither end is kept too. Its empty clip can be filled by a later record of
        // the same name, and is ignored by the later passes if it is not.
        perRecord.emplace_back(int(i), c);
    }
    if (debug > 9) {
        fprintf(stderr, "org read clips : mem=%d \n", svPeakMegabytes());
        for (const auto& e : perRecord) {
            fprintf(stderr, "R%d ", e.first);
            e.second.print(stderr);
            fputc('\n', stderr);
        }
    }

    // One clip per read name; of two complete ones the one ending first in
    // the read wins.
    for (const auto& [i, n] : perRecord) {
        const std::string name = array[size_t(i)]->qname;
        auto it = clips.find(name);
        if (it == clips.end()) {
            clips.emplace(name, n);
            continue;
        }
        ReadSvClip& e = it->second;
        if (debug > 9) {
            fputs("Combine ", stderr);
            n.print(stderr);
            fputs(" and ", stderr);
            e.print(stderr);
            fputc('\n', stderr);
        }
        // Offsets from the read's start decide between records. A complete clip is never broken up
        // by a partial one, and it replaces a partial one whole. Between two partial clips each
        // end is settled alone, the smaller offset winning: a head at 300 replaces one at 800. The
        // merged clip may thus have its ends on two records.
        bool head = false, tail = false;
        const bool nHead = n.bnds[0].read, nTail = n.bnds[1].read;
        if (e.complete()) {
            if (n.complete() && n.bnds[1].abs_off < e.bnds[1].abs_off) head = tail = true;
        } else if (n.complete()) {
            head = tail = true;
        } else if (nHead && !nTail) {
            head = !e.bnds[0].read || n.bnds[0].abs_off < e.bnds[0].abs_off;
        } else if (nTail && !nHead) {
            tail = !e.bnds[1].read || n.bnds[1].abs_off < e.bnds[1].abs_off;
        }
        if (head) e.bnds[0] = n.bnds[0];
        if (tail) e.bnds[1] = n.bnds[1];
        if (debug > 9) {
            fprintf(stderr, "replace(%c,%c) combined clip ", head ? 't' : 'f', tail ? 't' : 'f');
            e.print(stderr);
            fputc('\n', stderr);
        }
    }

    // Both ends onto one record.
    for (auto& [name, c] : clips) {
        ClipBnd &h = c.bnds[0], &t = c.bnds[1];
        if (!h.read || !t.read || h.read == t.read) continue;
        if (debug > 9) {
            fputs("Adjust reads in clip ", stderr);
            c.print(stderr);
        }
        const Read *a = h.read, *b = t.read;
        // Ends on opposite strands give no single stretch of the read, so both are cleared. The
        // clip then counts as neither complete nor dangling and drops out of all later steps.
        if (isReverse(*a) != isReverse(*b)) {
            if (debug > 9) fputs("Reads ori doesn't match, skip", stderr);
            h.read = t.read = nullptr;
            continue;
        }
        // Each end is tried on the other end's record. If the head's record stores 500 bases with
        // no left hard clip, a forward tail at absolute offset 450 fits there, while one at 600
        // does not and the tail's record is tried next. An offset equal to len is accepted because
        // the tail is exclusive.
        const int tOff = storedOffset(*a, t.abs_off);
        const int hOff = storedOffset(*b, h.abs_off);
        if (tOff >= 0 && tOff <= a->len) {
            t.off = tOff;
            t.idx = h.idx;
            t.read = a;
        } else if (hOff >= 0 && hOff <= b->len) {
            h.off = hOff;
            h.idx = t.idx;
            h.read = b;
        } else {
            if (debug > 9) fputs("Need to fetch main read", stderr);
            // Neither record stores both ends, so the search goes to another record of the read,
            // found through the SA tag of the head's record.
            const Read* m = fetchMainRead(a);
            if (!m) {
                if (debug > 9) fputs("failed \n", stderr);
                h.read = t.read = nullptr;
                continue;
            }
            // The negated index marks, in the printed text, an end that was moved to a record
            // outside the array; index 0 stays 0.
            h.idx = -h.idx;
            t.idx = -t.idx;
            h.read = t.read = m;
            // Absolute offsets stay as they are and only the stored ones are worked out anew,
            // since the fetched record may lie on the other strand. Their range is checked when
            // the window is cut.
            h.off = storedOffset(*m, h.abs_off);
            t.off = storedOffset(*m, t.abs_off);
        }
        if (debug > 9 || (debug > 1 && h.read == b && t.read == b)) {
            fputs("adjusted to ", stderr);
            c.print(stderr);
            fputc('\n', stderr);
        }
    }
    if (debug > 1) {
        fprintf(stderr, "combined read clips : mem=%d \n", svPeakMegabytes());
        for (const auto& [name, c] : clips) {
            c.print(stderr);
            fputc('\n', stderr);
        }
    }

    // One window per complete clip.
    if (debug > 1) fprintf(stderr, "Solid read clips : mem=%d\n", svPeakMegabytes());
    for (const auto& [name, c] : clips) {
        const ClipBnd &h = c.bnds[0], &t = c.bnds[1];
        if (!h.read || !t.read || h.read != t.read) continue;
        AlignedClip a;
        a.rc.read = h.read;
        a.rc.sloc = h.pos;
        a.rc.eloc = t.pos;
        a.rc.soff = h.off;
        a.rc.eoff = t.off;
        a.two_sided = true;
        // A head offset above the tail offset means the ends came from reverse records. If that
        // disagrees with the strand of the record now used, its stored bases run against the
        // reference and must be reverse-complemented.
        a.reversed = isReverse(*h.read) != (h.abs_off > t.abs_off);
        if (a.reversed) {
            // On a mirrored record the head is the last base of the stored window and the
            // exclusive tail lies one base before its first. Ends at absolute 10 and 20 on a
            // reverse record of 100 unclipped bases are stored at 89 and 79, giving the ten bases
            // [80, 90).
            a.rc.soff = t.off + 1;
            a.rc.eoff = h.off + 1;
        }
        // Must follow the swap above, because a reversed window has its head offset above its tail
        // offset until then.
        if (a.rc.eoff < a.rc.soff) {
            if (debug > 1) {
                fputs("Ori check failed for : ", stderr);
                c.print(stderr);
                fputc('\n', stderr);
            }
            continue;
        }
        if (a.rc.eoff - a.rc.soff > p.max_clip_len) continue;
        // A primary record that is itself hard-clipped may not hold the
        // window's bases.
        if (a.rc.soff < 0 || a.rc.eoff > h.read->len) continue;
        if (debug > 1) {
            const std::pair<const char*, int> s = a.getSeq();
            fprintf(stderr, "%s len=%d Off:%d-%d dist %d %s\n fetched=%c seq=%s\n", name.c_str(), h.read->len,
                    a.rc.soff, a.rc.eoff, a.rc.eoff - a.rc.soff, supporting.count(name) ? "supporting" : "",
                    s.first ? 'f' : 't', s.first ? std::string(s.first, size_t(s.second)).c_str() : "NULL");
        }
        out.push_back(std::move(a));
    }
}

SvCaller::Engine::Engine(SvCaller& owner, ReadCache* cache) : owner_(owner), cache_(cache) {}

// Gives this engine its own reference handle and cache clone instead of the caller's cache. The
// reference comes first because the clone is handed ref(). Without owner.reads the cache stays
// null, and fetchMainRead then returns null.
SvCaller::Engine::Engine(SvCaller& owner) : owner_(owner), cache_(nullptr) {
    if (owner.reference) ownRef_ = std::make_unique<FAHandle>(*owner.reference);
    if (owner.reads) ownCache_ = owner.reads->clone(ref());
    cache_ = ownCache_.get();
}

SvCaller::Engine::~Engine() {
    // Primary records and cache clones go before the reference they use.
    owned_.clear();
    ownCache_.reset();
}

// Accepts only a clip with exactly one end, and fills out only when it returns true. The record
// may be replaced by a fetched one, so strand and offset are worked out again against the record
// finally chosen; if it is the end's own record, p equals the end's stored offset.
bool SvCaller::Engine::danglingEnd(const ReadSvClip& clip, const std::vector<SvConsensusCluster>& clusters,
                                   int longest, bool byKmer, DanglingEnd& out) {
    const int debug = owner_.param.debug;
    const bool headOnly = clip.bnds[0].read && !clip.bnds[1].read;
    const bool tailOnly = clip.bnds[1].read && !clip.bnds[0].read;
    if (!headOnly && !tailOnly) return false;
    const ClipBnd& end = headOnly ? clip.bnds[0] : clip.bnds[1];
    if (debug > 1) {
        if (byKmer) {
            fprintf(stderr, "Test %s-only clip by kmer ", headOnly ? "left" : "right");
            clip.print(stderr);
            fputc('\n', stderr);
        }
        for (size_t i = 0; i < clusters.size(); ++i)
            fprintf(stderr, "H%d hap_len=%d ", int(i), int(clusters[i].first.size()));
        fprintf(stderr, "max_hap_len=%d ", longest);
    }
    const Read* R = danglingRead(end, headOnly, longest, debug > 1);
    if (!R) return false;
    out.headOnly = headOnly;
    out.read = R;
    out.opposite = isReverse(*R) != isReverse(*end.read);
    out.p = storedOffset(*R, end.abs_off);
    return true;
}

// A head needs bases to its right and a tail to its left, enough for the longest consensus. With
// 3000 stored bases, a head at 500 and a right hard clip, 2500 bases remain: enough for a longest
// consensus of 2400, not for 2600. Without a hard clip on that side no other record could hold
// more, so the record is kept however short. Returns null when the fetch fails.
const Read* SvCaller::Engine::danglingRead(const ClipBnd& end, bool headOnly, int longest, bool verbose) {
    const Read* R = end.read;
    const Lengths l = lengthsOf(*R);
    const bool enough =
        headOnly ? (l.hardRight == 0 || l.len - end.off >= longest) : (l.hardLeft == 0 || end.off >= longest);
    if (enough) return R;
    if (verbose)
        fprintf(stderr,
                "Anchor %s off %d read %s (%d,%d) %c len %d hc_head %d hc_tail %d Max_hap_len %d, need to fetch main "
                "read ",
                headOnly ? "L" : "R", end.off, R->qname, int(R->pos), int(R->end), isReverse(*R) ? '-' : '+', l.len,
                l.hardLeft, l.hardRight, longest);
    const Read* m = fetchMainRead(R);
    if (verbose) {
        if (m)
            fprintf(stderr, "%s (%d,%d) %c len=%d\n", m->qname, int(m->pos), int(m->end), isReverse(*m) ? '-' : '+',
                    m->len);
        else
            fputs("failed \n", stderr);
    }
    return m;
}

// Cuts up to h bases from the seen end towards the unseen one. A head offset is the window's first
// base, a tail offset is exclusive, and an opposite strand flips the direction. For p = 100 and h
// = 30 the cases in order give [100, 130), [71, 101), [70, 100) and [101, 131). Only the far side
// is clamped to the stored bases; the side at p is left for the caller to check.
AlignedClip danglingWindow(const Read* read, int p, bool headOnly, bool opposite, int h) {
    AlignedClip w;
    w.rc.read = read;
    w.reversed = opposite;
    const int len = read->len;
    if (headOnly && !opposite) {
        w.rc.soff = p;
        w.rc.eoff = std::min(p + h, len);
    } else if (headOnly) {
        w.rc.soff = std::max(p - h + 1, 0);
        w.rc.eoff = p + 1;
    } else if (!opposite) {
        w.rc.soff = std::max(p - h, 0);
        w.rc.eoff = p;
    } else {
        w.rc.soff = p + 1;
        w.rc.eoff = std::min(p + 1 + h, len);
    }
    return w;
}

// Goes through the SA entries in order and returns the first record that passes MainReadFilter at
// an entry's position, or null. Each success adds a copy to owned_, so the pointer stays valid
// while the engine keeps it there.
const Read* SvCaller::Engine::fetchMainRead(const Read* read) {
    const BAMRead* br = dynamic_cast<const BAMRead*>(read);
    if (!br || !cache_) return nullptr;
    const uint8_t* t = bam1_aux_find(&br->bam, "SA");
    if (!t || *t != 'Z') return nullptr;
    const char* text = reinterpret_cast<const char*>(t + 1);
    const uint8_t* recEnd = br->bam.data + br->bam.data_len;
    // The tag is read as a C string below, so its terminator must lie within the record's own
    // data.
    if (!std::memchr(text, 0, size_t(recEnd - (t + 1)))) return nullptr;
    // Filters and position are set on a clone, which leaves cache_ ready for the window it is
    // serving.
    std::unique_ptr<ReadCache> clone = cache_->clone(ref());
    std::vector<std::unique_ptr<ReadFilter>> filters;
    filters.push_back(std::make_unique<MainReadFilter>(read));
    clone->setReadFilters(filters);
    std::vector<std::string> entries, f;
    splitString(text, ";", entries);
    for (const std::string& entry : entries) {
        f.clear();
        splitString(entry.c_str(), ",", f);
        if (f.size() < 6) continue;
        // An entry whose position is no whole number is passed over, as one
        // with too few fields is: never read at its prefix.
        int64_t pos = 0;
        if (readWholeInt64(f[1].c_str(), 1, INT32_MAX, &pos) != NumberText::Ok || !clone->setContig(f[0].c_str()))
            continue;
        // SA positions are 1-based, so position 1000 becomes the one-base range [999, 1000).
        clone->advance(Locus(pos - 1), Locus(pos));
        std::list<Read*> got;
        clone->fetch(Locus(pos - 1), Locus(pos), 0, got);
        if (got.empty()) continue;
        const BAMRead* g = dynamic_cast<const BAMRead*>(got.front());
        if (!g) continue;
        // The fetched record comes from the clone, which is gone once this method returns, so a
        // copy is kept.
        auto copy = std::make_unique<BAMRead>(&g->bam, g->rg, 0);
        copy->tid = g->tid;
        copy->input = g->input;
        owned_.push_back(std::move(copy));
        return owned_.back().get();
    }
    return nullptr;
}

// Scores each one-ended clip against every cluster and adds its window to the clear winner. Only
// the clip lists grow and the consensus strings stay unchanged, so the k-mers computed up front
// stay valid and one placement does not affect the next.
void SvCaller::Engine::matchDanglingReadsByKmer(const std::map<std::string, ReadSvClip>& clips,
                                                std::vector<SvConsensusCluster>& clusters,
                                                std::vector<AlignedClip>& /*unused*/) {
    const LongReadSV::Param& p = owner_.param;
    const int debug = p.debug, k = p.kmer_size;
    if (clusters.empty()) return;
    const std::vector<std::vector<uint64_t>> kmers = consensusKmers(clusters, k);
    int shortest = int(clusters[0].first.size()), longest = 0;
    for (const SvConsensusCluster& c : clusters) {
        shortest = std::min(shortest, int(c.first.size()));
        longest = std::max(longest, int(c.first.size()));
    }
    for (const auto& [name, clip] : clips) {
        DanglingEnd d;
        if (!danglingEnd(clip, clusters, longest, true, d)) continue;
        const bool headOnly = d.headOnly, opposite = d.opposite;
        const Read* R = d.read;
        const int pOff = d.p;
        const Lengths l = lengthsOf(*R);
        std::vector<double> scores;
        std::vector<AlignedClip> windows;
        // Each cluster gets a window of its own consensus length, since the clip does not show
        // where its other end lies.
        for (size_t i = 0; i < clusters.size(); ++i) {
            const int h = int(clusters[i].first.size());
            AlignedClip w = danglingWindow(R, pOff, headOnly, opposite, h);
            // A window outside the stored bases (a hard-clipped primary
            // record) scores 0.
            const bool inside = w.rc.soff >= 0 && w.rc.eoff <= l.len && w.rc.soff <= w.rc.eoff;
            const std::pair<const char*, int> s = inside ? w.getSeq() : std::pair<const char*, int>(nullptr, 0);
            if (debug > 1) {
                fprintf(stderr, "H%d hap_len=%d rev:%c off_r(%d, %d) \n", int(i), h, opposite ? 't' : 'f', w.rc.soff,
                        w.rc.eoff);
                fprintf(stderr, "alt_seq %d : %s\n", int(i), s.first ? std::string(s.first, size_t(s.second)).c_str() : "NULL");
            }
            // The shortest consensus sets the minimum length for all clusters: if it is 1000
            // bases, a window under 500 scores 0 even against a longer one.
            scores.push_back(kmerScore(s.first, s.second, kmers[i], k, shortest));
            if (debug > 1) fprintf(stderr, " off_r(%d,%d) matching scores: %f\n", w.rc.soff, w.rc.eoff, scores.back());
            // Stored even when it scored 0, so that windows and scores keep the same indexes as
            // clusters.
            windows.push_back(std::move(w));
        }
        int top = 0;
        double second = 0;
        const int best = bestKmerCluster(scores, &top, &second);
        if (debug > 1)
            fprintf(stderr, " best_match_ic=%d best_match_score=%f second_best_match_score=%f\n", top,
                    scores[size_t(top)], second);
        // A near tie places the read nowhere: 0.8000 against 0.7995 gives -1, while 0.80 against
        // 0.75 is placed. The added window is not yet aligned and is not marked two_sided.
        if (best >= 0) clusters[size_t(best)].second.push_back(std::move(windows[size_t(best)]));
    }
}
