// Counting reads into the calibration model: the counted part of each read,
// its mismatches and indels against the reference, BAQ spreading of those
// errors over uncertain bases, and the additions into the key's table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/qcal/AlignQualBase.h"
#include "readdata/reads/Read.h"

namespace {

// Held at float precision, as the published implementation keeps them.
const double kGapOpen = double(1e-4f);
const double kGapExtend = double(0.1f);
// Half width, in reference bases, of the alignment band; hmmGlocal narrows it for very short input
// and widens it when the two lengths differ by more.
constexpr int kBandWidth = 7;
// Floor for both the quality fed to the emission table and the quality hmmGlocal reports;
// computeBaqErrors also subtracts it, as the BAQ of a base whose alignment is not confirmed.
constexpr int kBaqMinQual = 4;

constexpr uint8_t kMissingIndelQual = 78;  // 'N': phred 45

// Emission of a match state: (eps / 3, 1 - eps) per quality 0..93, eps kept
// at float precision as the published implementation does.
struct Emission {
    double mis[kQCalQualities];
    double match[kQCalQualities];
    Emission() {
        for (int q = 0; q < kQCalQualities; ++q) {
            // Qualities below 4 share the cells of quality 4, so eps never exceeds about 0.398.
            // Quality 20 gives eps 0.01, hence match 0.99 and about 0.0033 for each mismatching
            // base.
            int qq = q < kBaqMinQual ? kBaqMinQual : q;
            double eps = pow(10.0, -qq / 10.0);
            mis[q] = eps * 0.33333333333;
            match[q] = 1.0 - eps;
        }
    }
};
const Emission kEmission;

// Index of reference base k (1-based) in the banded row of query base i. Each cell holds three
// doubles: match, insertion, deletion. The row starts at reference base max(0, i - bw), behind one
// padding cell that lets the recursions read k - 1 at the band edge. With bw 7, i 10 and k 5 the
// row starts at 3 and u is 9.
inline void setU(int& u, int bw, int i, int k) {
    int x = i - bw;
    x = x > 0 ? x : 0;
    u = (k - x + 1) * 3;
}

}  // namespace

// ------------------------------------------------------------ preparation

AlignQualBase::Prepared AlignQualBase::prepareRead(const Read& read, Locus contigLength) {
    // Walks the CIGAR once and leaves the kind and length pairs in events_, which markKnownSites,
    // countRead and computeBaqErrors read afterwards. They are valid only until the next call, so
    // these steps must run read by read.
    Prepared p;
    events_.clear();
    Locus ws = read.pos, we = read.end;
    const uint16_t f = read.flag;
    // Only a mapped pair on opposite strands can be cut at the fragment end; beyond it the read
    // would run past its mate's start. [ws, we) is the part of the reference span that stays.
    if ((f & 0x1) && !(f & 0x4) && !(f & 0x8) && read.isize != 0 && bool(f & 0x10) != bool(f & 0x20)) {
        const int64_t absIsize = read.isize < 0 ? -int64_t(read.isize) : int64_t(read.isize);
        // A forward read at 100..200 with mate position 80 and insert size 80 passes the test (160
        // >= 100) and is cut to end at 180. A reverse read is instead cut at its left end, to the
        // mate's position.
        if (!(f & 0x10)) {
            if (int64_t(read.mpos) + read.isize >= int64_t(read.pos))
                we = Locus(std::min<int64_t>(int64_t(we), int64_t(read.pos) + absIsize));
        } else if (int64_t(read.mpos) + 1 < int64_t(read.end)) {
            ws = Locus(std::max<int64_t>(int64_t(ws), int64_t(read.mpos)));
        }
    }
    const bool startMoved = ws > read.pos;
    const bool endMoved = we < read.end;
    int64_t r = read.pos;
    // off counts all read bases, soft clips included, so firstOff and lastOffEnd index the full
    // read, while r advances on the reference only.
    int off = 0, firstOff = -1, lastOffEnd = 0;
    int64_t firstRef = -1, lastRef = -1;
    for (int i = 0; i < read.ncigar; ++i) {
        const int op = int(read.cigar[i] & 0xf);
        const int len = int(read.cigar[i] >> 4);
        switch (op) {
            case 0: case 7: case 8: {  // M = X
                const int64_t s = std::max<int64_t>(r, ws), e = std::min<int64_t>(r + len, we);
                if (s < e) {
                    if (firstOff < 0) firstOff = off + int(s - r);
                    if (firstRef < 0) firstRef = s;
                    events_.push_back(kQCalMatch);
                    events_.push_back(int32_t(e - s));
                    lastOffEnd = off + int(e - r);
                    lastRef = e;
                }
                r += len;
                off += len;
                break;
            }
            case 1: {  // I
                // An insertion lies between two reference positions. On the border of the kept
                // span it counts only if that border is the read's own end; at a border moved by
                // the mate cut it is dropped.
                const bool inside = (r > ws || (r == ws && !startMoved)) && (r < we || (r == we && !endMoved));
                if (inside && len > 0) {
                    if (firstOff < 0) firstOff = off;
                    if (firstRef < 0) firstRef = r;
                    events_.push_back(kQCalIns);
                    events_.push_back(len);
                    lastOffEnd = off + len;
                    if (lastRef < 0) lastRef = r;
                }
                off += len;
                break;
            }
            case 2: case 3: {  // D N
                const int64_t s = std::max<int64_t>(r, ws), e = std::min<int64_t>(r + len, we);
                if (s < e) {
                    // A skipped region (N) marks the whole read unusable and updateReads drops it;
                    // the walk still continues.
                    if (op == 3) p.unusable = true;
                    // A deletion before the first base is dropped: the aligned
                    // part starts after it.
                    else if (!events_.empty()) {
                        events_.push_back(kQCalDel);
                        events_.push_back(int32_t(e - s));
                        lastRef = e;
                    }
                }
                r += len;
                break;
            }
            case 4:  // S
                off += len;
                break;
            default:
                break;
        }
    }
    // A trailing deletion has no base after it to carry it.
    while (events_.size() >= 2 && events_[events_.size() - 2] == kQCalDel) {
        events_.resize(events_.size() - 2);
        // Forces the recomputation below, since lastRef still points at the end of the removed
        // deletion.
        lastRef = -1;
    }
    if (events_.empty() || firstOff < 0) {
        p.eventCount = 0;
        p.readLength = 0;
        return p;
    }
    if (lastRef < 0) {
        // Recompute the reference end after trimming trailing deletions.
        int64_t rr = firstRef;
        // Match and deletion lengths move the end, insertions do not: 10 matches, 2 deleted, 5
        // matches from position 100 end at 117.
        for (size_t e = 0; e < events_.size(); e += 2)
            if (events_[e] != kQCalIns) rr += events_[e + 1];
        lastRef = rr;
    }
    // From here on, event lengths are relative to readStart: the match and insertion lengths add
    // up to readLength, which computeBaqErrors checks.
    p.readStart = firstOff;
    p.readLength = lastOffEnd - firstOff;
    p.eventCount = int(events_.size() / 2);
    // A clip flag means soft-clipped bases lie beyond the counted part. Bases removed by the mate
    // cut do not set it.
    p.leadClip = firstOff > 0 && !startMoved;
    p.trailClip = lastOffEnd < read.len && !endMoved;
    p.firstAligned = Locus(firstRef);
    p.alignedEnd = Locus(lastRef);
    // An insertion at an unclipped end widens the window by its own length, so that the aligner
    // may place those bases on the reference instead.
    const int leadIns = (events_[0] == kQCalIns && !p.leadClip) ? events_[1] : 0;
    const int trailIns = (events_[events_.size() - 2] == kQCalIns && !p.trailClip) ? events_.back() : 0;
    // Three extra reference bases on each side: an aligned part 100..150 with a leading insertion
    // of 2 gives the window 95..153. The start is clamped to 0, while baqEnd keeps the unclamped
    // end so that computeBaqErrors can tell that the contig ran out.
    p.windowStart = Locus(std::max<int64_t>(0, firstRef - 3 - leadIns));
    p.baqEnd = lastRef + 3 + trailIns;
    p.windowEnd = Locus(std::min<int64_t>(int64_t(contigLength), p.baqEnd));
    return p;
}

// ------------------------------------------------------------ known sites

int AlignQualBase::mapRefToRead(Locus pos, const Prepared& p) const {
    // Returns an index into the counted part, not the full read. Positions before the aligned part
    // map to its first base and positions after it to its last, so callers must test for overlap
    // first.
    if (int64_t(pos) < int64_t(p.firstAligned)) return 0;
    int64_t r = p.firstAligned;
    int off = 0;
    for (size_t e = 0; e < events_.size(); e += 2) {
        const int kind = events_[e], len = events_[e + 1];
        if (kind == kQCalMatch) {
            if (int64_t(pos) < r + len) return off + int(int64_t(pos) - r);
            off += len;
            r += len;
        } else if (kind == kQCalIns) {
            off += len;
        } else if (kind == kQCalDel) {
            // A deleted position has no read base of its own and maps to the base before the
            // deletion.
            if (int64_t(pos) < r + len) return off > 0 ? off - 1 : 0;
            r += len;
        } else {
            fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", kind);
        }
    }
    return p.readLength - 1;
}

// Flags the read bases covered by known variant sites so that countRead leaves them out for all
// three events. Needs the events_ of the same read from prepareRead.
void AlignQualBase::markKnownSites(const Prepared& p, Locus readStart, Locus readEnd, Locus S,
                                   const std::vector<int32_t>& known) {
    knownFlags_.assign(size_t(p.readLength), 0);
    for (size_t i = 0; i + 1 < known.size(); i += 2) {
        const int64_t a = int64_t(S) + known[i], b = int64_t(S) + known[i + 1];
        if (!(a < int64_t(readEnd) && b > int64_t(readStart))) continue;
        // Without this test a site beyond the counted part would be mapped to its first or last
        // base and flag that base wrongly.
        if (!(a < int64_t(p.alignedEnd) && b > int64_t(p.firstAligned))) continue;
        const int first = mapRefToRead(Locus(a), p);
        // The site end is exclusive, hence b - 1. With 5 matches, 2 deleted, 5 matches from
        // position 100, the site [105, 107) maps to base 4 at both ends, so only the base before
        // the deletion is flagged.
        const int last = mapRefToRead(Locus(b - 1), p);
        for (int j = std::max(first, 0); j <= last && j < p.readLength; ++j) knownFlags_[size_t(j)] = 1;
    }
}

// ------------------------------------------------------------ counting

void AlignQualBase::updateReads(Locus S, Locus L, int offset, const char* reference,
                                const std::vector<int32_t>& known, Read* const* first, Read* const* last,
                                int maxEvents, Locus contigLength, const std::vector<int32_t>& readGroupMap) {
    (void)L;
    events_.reserve(size_t(2) * size_t(maxEvents > 0 ? maxEvents : 1) + 4);
    // Reference position of the buffer's first byte; countRead and computeBaqErrors subtract it
    // from every position they look up, so the buffer must cover the read's aligned part and its
    // BAQ window.
    const int64_t R0 = int64_t(S) - offset;
    for (Read* const* it = first; it != last; ++it) {
        const Read& read = **it;
        if (!read.rg) continue;
        const size_t rgi = size_t(read.rg->index);
        if (rgi >= readGroupMap.size() || readGroupMap[rgi] < 0) continue;
        const int32_t key = readGroupMap[rgi];
        // A key without a platform has no cycle rule and cycleCovariates would throw, so its reads
        // are passed over here.
        if (size_t(key) >= keys_.size() || keys_[size_t(key)].platform < 0) continue;
        Prepared p = prepareRead(read, contigLength);
        if (p.unusable || p.readLength <= 0) continue;
        markKnownSites(p, read.pos, read.end, S, known);
        countRead(read, p, reinterpret_cast<const uint8_t*>(reference), Locus(R0), contigLength, key,
                  keys_[size_t(key)].platform);
    }
}

void AlignQualBase::countRead(const Read& read, const Prepared& p, const uint8_t* ref, Locus R0,
                              Locus contigLength, int32_t key, int32_t platform) {
    const int n = p.readLength;
    const int full = read.len;
    const uint8_t* allBases = read.getBases();
    const uint8_t* allQuals = read.getQuals();
    const uint8_t* bases = allBases + p.readStart;
    const uint8_t* quals = allQuals + p.readStart;
    const char* biAll = read.getBIQuals();
    const char* bdAll = read.getBDQuals();
    const bool reverse = read.flag & 0x10;
    const bool second = (read.flag & 0x1) && (read.flag & 0x80);

    // One 0/1 vector per event, indexed from readStart. E counts the marks made and decides
    // whether BAQ is needed at all.
    for (auto& v : indicators_) v.assign(size_t(n), 0);
    int E = 0;
    {
        int pp = 0;
        int64_t r = p.firstAligned;
        for (size_t e = 0; e < events_.size(); e += 2) {
            const int kind = events_[e], len = events_[e + 1];
            if (kind == kQCalMatch) {
                for (int j = 0; j < len && pp + j < n; ++j) {
                    const uint8_t rb = ref[r + j - R0];
                    // Indexes are compared, not letters, so case does not matter and two non-bases
                    // count as equal.
                    if (kQCalBaseIndex[bases[pp + j]] != kQCalBaseIndex[rb]) {
                        indicators_[0][size_t(pp + j)] = 1;
                        ++E;
                    }
                }
                pp += len;
                r += len;
            } else if (kind == kQCalIns) {
                // An indel is charged to the base sequenced just before it: the left neighbour on
                // a forward read, the right neighbour on a reverse one. If the counted part holds
                // no such base, nothing is marked.
                if (!reverse) {
                    if (pp > 0) indicators_[1][size_t(pp - 1)] = 1, ++E;
                    pp += len;
                } else {
                    pp += len;
                    if (pp < n) indicators_[1][size_t(pp)] = 1, ++E;
                }
            } else if (kind == kQCalDel) {
                if (e > 0) {
                    const int at = reverse ? pp : pp - 1;
                    if (at >= 0 && at < n) indicators_[2][size_t(at)] = 1, ++E;
                }
                r += len;
            } else {
                fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", kind);
            }
        }
    }
    // A read without errors needs no spreading and is counted directly. If BAQ fails for a read
    // with errors, the read is dropped whole, before anything is added to the table, so its
    // observations never appear without its errors.
    if (E > 0 && !computeBaqErrors(p, ref, R0, contigLength, bases, quals, n)) return;

    QCalDataUnit* table = tableOf(key);
    // Cycle and context are computed over the full read, then shifted by readStart below.
    // Computing them on the counted part alone would number the cycles from the wrong base after a
    // clip or cut.
    cycleM_.resize(size_t(full));
    cycleId_.resize(size_t(full));
    cycleCovariates(allBases, full, platform, second, reverse, cycleTable_.data(), args.maximum_cycle_value,
                    cycleM_.data(), cycleId_.data());

    // Low-quality tails at both ends are left out of the context span. With the default threshold
    // 2, bases of quality 0 to 2 are trimmed until the first better one; a read with none gets an
    // empty span and invalid contexts throughout.
    int t0 = 0, t1 = full - 1;
    while (t0 < full && allQuals[t0] <= uint8_t(args.context_tail_quality)) ++t0;
    while (t1 >= t0 && allQuals[t1] <= uint8_t(args.context_tail_quality)) --t1;
    const int spanLen = t1 >= t0 ? t1 - t0 + 1 : 0;

    // Skipping is decided once for all events, by the base quality even where insertion or
    // deletion qualities are counted.
    skip_.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        skip_[size_t(i)] = knownFlags_[size_t(i)] || quals[i] < kQCalMinQualityCounted || kQCalBaseIndex[bases[i]] > 3;

    context_.resize(size_t(full));
    qualIndex_.resize(size_t(n));
    for (int ev = 0; ev < kQCalEvents; ++ev) {
        // Insertions and deletions use the same context size, so the deletion pass reuses the
        // values left by the insertion pass. The event order therefore matters.
        if (ev < 2) {
            const int k = contextSize(ev);
            // Valid contexts run from 0 to 4^k - 1, so 4^k serves as the invalid mark: 16 for k =
            // 2, 64 for k = 3.
            contextCovariates(full, k, context_.data(), int32_t(1) << (2 * k), allBases, t0, spanLen, reverse);
        }
        const uint8_t* qidx;
        if (ev == 0) {
            qidx = quals;
        } else {
            const char* src = ev == 1 ? biAll : bdAll;
            if (src) {
                qidx = reinterpret_cast<const uint8_t*>(src) + p.readStart;
            } else {
                // The stored byte itself is the table index, with no offset subtracted, so a
                // missing quality is counted under 78.
                std::fill(qualIndex_.begin(), qualIndex_.end(), kMissingIndelQual);
                qidx = qualIndex_.data();
            }
        }
        const int32_t* cyc = (ev == 0 ? cycleM_.data() : cycleId_.data()) + p.readStart;
        // fracErrors_ is filled only by computeBaqErrors. When E is 0 it may still hold an earlier
        // read's values, so null is passed and each error counts as zero.
        accumulate(table + partOffset(ev), ev, n, qidx, context_.data() + p.readStart, cyc,
                   E > 0 ? fracErrors_[ev].data() : nullptr);
    }
}

void AlignQualBase::accumulate(QCalDataUnit* part, int event, int n, const uint8_t* qidx, const int32_t* context,
                               const int32_t* cycle, const double* errors) {
    int64_t count = 0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        if (skip_[size_t(i)]) continue;
        ++count;
        const double err = errors ? errors[i] : 0.0;
        sum += err;
        const int q = qidx[i];
        // A quality above 93 has no cells of its own, but its observation and error still enter
        // the event's total in part[0].
        if (q > kQCalQualities - 1) continue;
        const int64_t fixed = llrint(err * kQCalErrorScale);
        // The same observation goes into three breakdowns: by quality alone, by quality and
        // context, by quality and cycle. Invalid contexts and cycles are not filtered here but
        // passed on to the cell functions.
        QCalDataUnit* cells[3] = {part + qualityCell(q), part + contextCell(event, context[i], q),
                                  part + cycleCell(event, cycle[i], q)};
        for (QCalDataUnit* c : cells) {
            c->observations += 1;
            c->errors += fixed;
        }
    }
    part[0].observations += count;
    // The total is rounded once per read, the cells once per base, so they can differ slightly:
    // three errors of 1/3 add 3 * 5592405 = 16777215 to the cells but 16777216 to the total.
    part[0].errors += llrint(sum * kQCalErrorScale);
}

// ------------------------------------------------------------ BAQ

bool AlignQualBase::computeBaqErrors(const Prepared& p, const uint8_t* ref, Locus R0, Locus contigLength,
                                     const uint8_t* bases, const uint8_t* quals, int n) {
    // A window that would run past the contig end is refused, not shortened. Together with
    // countRead this drops reads with errors that close to the end.
    if (n <= 0 || p.baqEnd > int64_t(contigLength)) return false;
    if (n == 1) {
        fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return false;
    }
    const int refLen = int(p.windowEnd - p.windowStart);
    states_.resize(size_t(n));
    baq_.resize(size_t(n));
    if (refLen <= 0 ||
        !hmmGlocal(ref + (int64_t(p.windowStart) - int64_t(R0)), refLen, bases, n, quals, states_.data(), baq_.data()))
        return false;
    delta_.assign(size_t(n), 0);
    int pp = 0;
    int64_t roff = 0;
    // Offset of the first aligned base in the window, usually 3. With offset 3, a first base that
    // the aligner confirms has state 3 * 4 + 0 = 12.
    const int64_t base = int64_t(p.firstAligned) - int64_t(p.windowStart);
    for (size_t e = 0; e < events_.size(); e += 2) {
        const int kind = events_[e], len = events_[e + 1];
        if (kind == kQCalMatch) {
            for (int j = 0; j < len && pp + j < n; ++j) {
                const int i = pp + j;
                const int32_t st = states_[size_t(i)];
                const uint8_t q = quals[i];
                // delta_ is nonzero where the alignment is uncertain. If the aligner puts the base
                // elsewhere or into an insertion, it is the quality less the floor (30 gives 26);
                // otherwise it is the amount by which the quality exceeds the BAQ. Only zero or
                // nonzero matters below, and inserted bases keep 0.
                if ((st & 3) != 0 || int64_t(st >> 2) != base + roff + j)
                    delta_[size_t(i)] = uint8_t(q - kBaqMinQual);
                else
                    delta_[size_t(i)] = q >= baq_[size_t(i)] ? uint8_t(q - baq_[size_t(i)]) : 0;
            }
            pp += len;
            roff += len;
        } else if (kind == kQCalIns) {
            pp += len;
        } else if (kind == kQCalDel) {
            roff += len;
        } else {
            fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", kind);
            return false;
        }
    }
    // If the events do not cover the counted bases exactly, the deltas are meaningless; clearing
    // them leaves the errors where they were marked.
    if (pp != n) std::fill(delta_.begin(), delta_.end(), 0);

    for (int ev = 0; ev < kQCalEvents; ++ev) {
        const std::vector<int32_t>& ind = indicators_[ev];
        std::vector<double>& out = fracErrors_[ev];
        out.resize(size_t(n));
        for (int i = 0; i < n; ++i) out[size_t(i)] = ind[size_t(i)];
        int i = 0;
        while (i < n) {
            if (delta_[size_t(i)] == 0) {
                ++i;
                continue;
            }
            const int o = i;
            while (i < n && delta_[size_t(i)] != 0) ++i;
            // Each uncertain run is widened by one base on both sides and its errors are shared
            // equally. A run over bases 3 to 5 with one mismatch at 4 covers 2 to 6, so each of
            // the five gets 0.2.
            const int lo = o > 0 ? o - 1 : 0;
            const int hi = i < n ? i : n - 1;
            double s = 0;
            // Sums the original marks, not out, so an earlier run's result does not feed into this
            // one. A border base shared by two runs ends up with the later run's mean.
            for (int j = lo; j <= hi; ++j) s += ind[size_t(j)];
            const double mean = s / double(hi - lo + 1);
            for (int j = lo; j <= hi; ++j) out[size_t(j)] = mean;
        }
    }
    return true;
}

bool AlignQualBase::hmmGlocal(const uint8_t* refText, int lRef, const uint8_t* queryText, int lQuery,
                              const uint8_t* iqual, int32_t* state, uint8_t* q) {
    if (lRef <= 0 || lQuery <= 0) return false;
    // Codes are stored from index 1 to match the recursions, where row 0 is the state before the
    // first base. '*' becomes 4 here although the shared index table treats it as A.
    refCodes_.resize(size_t(lRef) + 1);
    queryCodes_.resize(size_t(lQuery) + 1);
    for (int i = 0; i < lRef; ++i) {
        uint8_t b = kQCalBaseIndex[refText[i]];
        refCodes_[size_t(i) + 1] = refText[i] == '*' ? 4 : b;
    }
    for (int i = 0; i < lQuery; ++i) {
        uint8_t b = kQCalBaseIndex[queryText[i]];
        queryCodes_[size_t(i) + 1] = queryText[i] == '*' ? 4 : b;
    }
    const uint8_t* ref = refCodes_.data();
    const uint8_t* query = queryCodes_.data();

    const int diff = std::abs(lRef - lQuery);
    int bw = lRef > lQuery ? lRef : lQuery;
    if (bw > kBandWidth) bw = kBandWidth;
    // The band must span at least the length difference, or the ends of query and reference could
    // not both be reached: lengths 100 and 120 give 20, lengths 100 and 106 stay at 7.
    if (bw < diff) bw = diff;
    const int bw2 = bw * 2 + 1;
    const size_t rowLen = size_t(bw2) * 3 + 6;
    // One buffer holds the forward rows, the backward rows and lQuery + 2 scale factors. Each row
    // has a padding cell at both ends, so bw 7 gives 15 * 3 + 6 = 51 doubles.
    const size_t need = 2 * (size_t(lQuery) + 1) * rowLen + size_t(lQuery) + 2;
    try {
        // The zero fill is required on each call: the recursions read padding and out-of-band
        // cells, which must count as probability 0 rather than hold values of an earlier read.
        matrix_.assign(need, 0.0);
    } catch (const std::bad_alloc&) {
        throw RuntimeError(formatError(ERR_FMT("Out of memory")));
    }
    double* fbase = matrix_.data();
    double* bbase = fbase + (size_t(lQuery) + 1) * rowLen;
    double* s = bbase + (size_t(lQuery) + 1) * rowLen;
    auto F = [&](int i) { return fbase + size_t(i) * rowLen; };
    auto Bm = [&](int i) { return bbase + size_t(i) * rowLen; };
    auto qualOf = [&](int i) {  // 1-based
        int v = iqual[i - 1];
        return v > kQCalQualities - 1 ? kQCalQualities - 1 : v;
    };
    auto emit = [&](int k, int i) {
        const uint8_t rb = ref[k], qb = query[i];
        // A non-base on either side is neutral: it neither supports nor contradicts the alignment.
        if (rb > 3 || qb > 3) return 1.0;
        return rb == qb ? kEmission.match[qualOf(i)] : kEmission.mis[qualOf(i)];
    };
    const double EI = 0.25;
    const double sM = 1.0 / (2 * lQuery + 2), sI = sM;
    const double d = kGapOpen, e = kGapExtend;
    // Transitions by source state, three each for match, insertion and deletion, to the same three
    // targets. The zeros forbid going directly between insertion and deletion.
    double m[9];
    m[0] = (1 - d - d) * (1 - sM);
    m[1] = m[2] = d * (1 - sM);
    m[3] = (1 - e) * (1 - sI);
    m[4] = e * (1 - sI);
    m[5] = 0.;
    m[6] = 1 - e;
    m[7] = 0.;
    m[8] = e;
    // The alignment may begin at any reference base with equal weight, as match or insertion.
    const double bM = (1 - d) / lRef, bI = d / lRef;
    int k, u;

    // forward
    setU(k, bw, 0, 0);
    F(0)[k] = s[0] = 1.;
    {
        double* fi = F(1);
        double sum = 0.;
        int beg = 1, end = lRef < bw + 1 ? lRef : bw + 1, b_, e_;
        for (k = beg; k <= end; ++k) {
            double em = emit(k, 1);
            setU(u, bw, 1, k);
            fi[u + 0] = em * bM;
            fi[u + 1] = EI * bI;
            sum += fi[u] + fi[u + 1];
        }
        s[1] = sum;
        setU(b_, bw, 1, beg);
        setU(e_, bw, 1, end);
        e_ += 2;
        for (k = b_; k <= e_; ++k) fi[k] /= sum;
    }
    for (int i = 2; i <= lQuery; ++i) {
        double *fi = F(i), *fi1 = F(i - 1), sum = 0.;
        int beg = 1, end = lRef, x, b_, e_;
        x = i - bw;
        beg = beg > x ? beg : x;
        x = i + bw;
        end = end < x ? end : x;
        // k must rise, because the deletion state reads the cell just computed for k - 1 in the
        // same row.
        for (k = beg; k <= end; ++k) {
            int v11, v01, v10;
            double em = emit(k, i);
            setU(u, bw, i, k);
            setU(v11, bw, i - 1, k - 1);
            setU(v10, bw, i - 1, k);
            setU(v01, bw, i, k - 1);
            fi[u + 0] = em * (m[0] * fi1[v11 + 0] + m[3] * fi1[v11 + 1] + m[6] * fi1[v11 + 2]);
            fi[u + 1] = EI * (m[1] * fi1[v10 + 0] + m[4] * fi1[v10 + 1]);
            fi[u + 2] = m[2] * fi[v01 + 0] + m[8] * fi[v01 + 2];
            sum += fi[u] + fi[u + 1] + fi[u + 2];
        }
        s[i] = sum;
        setU(b_, bw, i, beg);
        setU(e_, bw, i, end);
        e_ += 2;
        // Each row is scaled to sum 1 and its factor kept in s, which keeps long reads from
        // underflowing; the backward pass divides by the same factors.
        for (k = b_, sum = 1. / sum; k <= e_; ++k) fi[k] *= sum;
    }
    {
        double sum = 0.;
        for (k = 1; k <= lRef; ++k) {
            setU(u, bw, lQuery, k);
            // Real cells occupy 3 to bw2 * 3 + 2; other reference bases lie outside the last row's
            // band.
            if (u < 3 || u >= bw2 * 3 + 3) continue;
            sum += F(lQuery)[u + 0] * sM + F(lQuery)[u + 1] * sI;
        }
        s[lQuery + 1] = sum;
    }
    // backward
    for (k = 1; k <= lRef; ++k) {
        double* bi = Bm(lQuery);
        setU(u, bw, lQuery, k);
        if (u < 3 || u >= bw2 * 3 + 3) continue;
        bi[u + 0] = sM / s[lQuery] / s[lQuery + 1];
        bi[u + 1] = sI / s[lQuery] / s[lQuery + 1];
    }
    for (int i = lQuery - 1; i >= 1; --i) {
        int beg = 1, end = lRef, x, b_, e_;
        // y clears the deletion state in row 1, since a read cannot start with a deletion and the
        // forward pass gives none there.
        double *bi = Bm(i), *bi1 = Bm(i + 1), y = (i > 1);
        x = i - bw;
        beg = beg > x ? beg : x;
        x = i + bw;
        end = end < x ? end : x;
        // k must fall here, since the match and deletion states read the deletion cell of k + 1 in
        // the same row.
        for (k = end; k >= beg; --k) {
            int v11, v01, v10;
            setU(u, bw, i, k);
            setU(v11, bw, i + 1, k + 1);
            setU(v10, bw, i + 1, k);
            setU(v01, bw, i, k + 1);
            double em = (k >= lRef ? 0 : emit(k + 1, i + 1)) * bi1[v11];
            bi[u + 0] = em * m[0] + EI * m[1] * bi1[v10 + 1] + m[2] * bi[v01 + 2];
            bi[u + 1] = em * m[3] + EI * m[4] * bi1[v10 + 1];
            bi[u + 2] = (em * m[6] + m[8] * bi[v01 + 2]) * y;
        }
        setU(b_, bw, i, beg);
        setU(e_, bw, i, end);
        e_ += 2;
        for (k = b_, y = 1. / s[i]; k <= e_; ++k) bi[k] *= y;
    }
    // MAP
    for (int i = 1; i <= lQuery; ++i) {
        // Picks the most probable match or insertion cell per base; deletions consume no query
        // base and take no part. If no product is positive, maxK stays -1, whose low bits
        // computeBaqErrors reads as not a match.
        double sum = 0., *fi = F(i), *bi = Bm(i), max = 0.;
        int beg = 1, end = lRef, x, maxK = -1;
        x = i - bw;
        beg = beg > x ? beg : x;
        x = i + bw;
        end = end < x ? end : x;
        for (k = beg; k <= end; ++k) {
            double z;
            setU(u, bw, i, k);
            z = fi[u + 0] * bi[u + 0];
            if (z > max) max = z, maxK = (k - 1) << 2 | 0;
            sum += z;
            z = fi[u + 1] * bi[u + 1];
            if (z > max) max = z, maxK = (k - 1) << 2 | 1;
            sum += z;
        }
        max /= sum;
        state[i - 1] = maxK;
        // Phred scale of the chance that the chosen state is wrong, 4.343 being 10 / ln 10. A
        // posterior of 0.99 gives 20; a posterior of 1 gives infinity, which becomes 1000 and then
        // 99.
        const double t = -4.343 * log(1. - max) + .499;
        int v = (std::isfinite(t) && t < 1000) ? int(t) : 1000;
        if (v > 100) v = 99;
        if (v < kBaqMinQual) v = kBaqMinQual;
        q[i - 1] = uint8_t(v);
    }
    return true;
}
