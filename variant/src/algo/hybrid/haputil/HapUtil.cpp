/*
 * Turns the reads over a small window into consensus haplotypes by grouping reads that carry
 * similar non-reference alleles. readWindow decides which offsets a read may speak for and
 * getAlleleSeq spells its alleles there; calc_hap uses this pair in three passes, to count
 * alleles, to fill the read-by-feature matrix and to vote on a consensus. FeatureCluster labels
 * the matrix rows before the vote, and getHapFromAllele turns a cluster's winning alleles into
 * sequence, CIGAR and qualities. Matrix rows, cluster labels and selected reads share one index,
 * so their order must stay in step.
 */
#include "algo/hybrid/haputil/HapUtil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/hybrid/haputil/HapCluster.h"
#include "algo/hybrid/haputil/HapUtilCheck.h"
#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Alleles longer than this at one position share one feature.
const size_t kLongAllele = 14;

// One allele of one window position: its read count and its feature.
struct AlleleStat {
    std::string allele;
    int count = 0;
    // Column in the matrix and index into wt, handed out in step 4; -1 until then. Alleles longer
    // than kLongAllele at one position hold the same number.
    int feature = -1;
};

// Window offsets [ws, we) a read vouches for; false when it vouches for
// nothing (a trailing clip with a margin past its alignment end).
bool readWindow(const Read* r, const Interval& itv, int m, int64_t& ws, int64_t& we) {
    int lead = 0, trail = 0;
    r->getSoftClips(lead, trail);
    int64_t s = r->pos, e = r->end;
    // A positive margin moves the start inward from a clipped end, a negative one outward. With a
    // window from 100, a read at 120 and margin 10, s is 130 and ws becomes 30. A negative margin
    // that would step below position 0 uses the window start instead.
    if (lead > 0) s = (m < 0 && int64_t(r->pos) < -int64_t(m)) ? int64_t(itv.start) : s + m;
    if (trail > 0) {
        if (m > 0 && int64_t(m) > int64_t(r->end)) return false;
        e -= m;
    }
    s = std::max<int64_t>(s, itv.start);
    e = std::min<int64_t>(e, itv.end);
    ws = s - int64_t(itv.start);
    // Keeps the range empty rather than reversed, so callers' loops just run zero times. With
    // window 100-200, a read ending at 105 with a trailing clip and margin 10 gives e = 95, and we
    // is lifted from -5 to ws.
    we = std::max(e - int64_t(itv.start), ws);
    return true;
}

// Mapping quality 0 keeps a read out of the counts and the matrix, and so out of the vote, which
// takes its reads from the matrix pass.
bool usableRead(const Read* r) { return r->mapq > 0; }

// The allele's entry in one position's list, or null.
const AlleleStat* findAllele(const std::vector<AlleleStat>& list, const std::string& allele) {
    // The result points into the list, so it holds only until the list grows or is compacted.
    for (const AlleleStat& a : list)
        if (a.allele == allele) return &a;
    return nullptr;
}

}  // namespace

// Static so that Param can call it in a default member initializer, which passes 6. The value is
// copied into the settings: changing min_base_qual on a Param later does not change its fg_param.
FeatureGraphSettings HapUtil::Param::defaultFeatureGraphSettings(int minBaseQual) {
    FeatureGraphSettings s;
    s.minReadLength = 10;
    s.minMapQual = 20;
    s.minBaseQual = minBaseQual;
    s.minDepth = 0;
    s.minIndelSupport = 2;
    s.minIndelRatio = 0.01;
    s.minSnpSupport = 2;
    s.minSnpRatio = 0.01;
    s.minScaffoldSupport = 0;
    s.maxHaplotypes = 128;
    s.realignHaplotypes = true;
    s.extendSoftClip = false;
    s.extendSoftClipThresh = -10;
    return s;
}

// who opens the message and must not be null, since a std::string is built from it. hap_mode and
// the numeric thresholds are not looked at here, and calc_hap does not call this check itself.
void HapUtil::checkParam(const Param& p, const char* who) {
    if (p.assemble_mode != 0 && p.assemble_mode != 1)
        throw InvalidArgument(std::string(who) + ": Invalid assemble_mode value " + std::to_string(p.assemble_mode) +
                              " (0 or 1)");
    if (p.ploidy < 1)
        throw InvalidArgument(std::string(who) + ": Invalid ploidy value " + std::to_string(p.ploidy) +
                              " (at least 1)");
}

void HapUtil::getAlleleSeq(const Read* r, Locus sloc, Locus eloc, std::vector<std::string>& alleles,
                           std::vector<signed char>& quals) {
    const size_t n = eloc > sloc ? size_t(eloc - sloc) : 0;
    // resize leaves existing entries as they are, so the caller must pass cleared vectors or
    // alleles of an earlier read would show through. Positions no event touches end up as an empty
    // allele of quality 0, which looks like a deletion; only the range from readWindow tells the
    // two apart.
    alleles.resize(n);
    quals.resize(n, 0);
    if (!n) return;
    const uint8_t* bases = r->getBases();
    const uint8_t* bq = r->getQuals();
    Read::AlignEvent ev;
    r->beginAlign(ev, sloc, eloc, Read::SNP | Read::INS | Read::DEL);
    while (r->nextAlign(ev)) {
        if (ev.type == Read::SNP) {
            HAP_CHECK(int(ev.eoff - ev.soff) == int(ev.eloc - ev.sloc), "int(eoff - soff) == int(eloc - sloc)");
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                const int off = ev.soff + int(p - ev.sloc);
                alleles[p - sloc].assign(1, char(bases[off]));
                quals[p - sloc] = static_cast<signed char>(bq[off]);
            }
        } else if (ev.type == Read::DEL) {
            // Deleted positions have no base of their own, so they borrow the quality at the
            // event's read offset, or 0 when that offset is past the last base.
            const signed char q = ev.soff < r->len ? static_cast<signed char>(bq[ev.soff]) : 0;
            for (Locus p = ev.sloc; p < ev.eloc; ++p) {
                alleles[p - sloc].clear();
                quals[p - sloc] = q;
            }
        } else if (ev.type == Read::INS) {
            // Inserted bases hang on the position before them. An insertion at the window's first
            // position has no such position inside the window and is dropped; without this test
            // the index below would be negative.
            if (ev.sloc <= sloc) continue;
            alleles[ev.sloc - 1 - sloc].append(reinterpret_cast<const char*>(bases) + ev.soff, size_t(ev.eoff - ev.soff));
        }
    }
}

void HapUtil::getHapFromAllele(const std::vector<std::string>& alleles, const std::vector<unsigned char>& allele_quals,
                               std::string& hapseq, Cigar& cigar, std::vector<unsigned char>& quals) {
    HAP_CHECK(alleles.size() == allele_quals.size(), "alleles.size() == allele_quals.size()");
    // Example: alleles "A", "", "CTT" with qualities 40, 0, 40 add "ACTT", the operations 1M 1D 1M
    // 2I and the qualities 0, 40, 40, 40.
    for (size_t i = 0; i < alleles.size(); ++i) {
        const std::string& a = alleles[i];
        const unsigned char q = allele_quals[i];
        hapseq += a;
        if (a.empty()) {
            cigar.add(1, CigarOperator::D);
            // A deletion adds no base to carry its quality, so a lower value is pushed onto the
            // base before it. A deletion at the very start has no such base and its quality is
            // lost.
            if (!quals.empty() && q < quals.back()) quals.back() = q;
        } else {
            cigar.add(1, CigarOperator::M);
            if (a.size() > 1) cigar.add(uint32_t(a.size() - 1), CigarOperator::I);
            quals.insert(quals.end(), a.size(), q);
        }
    }
    // Holds only if hapseq and quals were of equal length on entry, since both are appended to.
    HAP_CHECK(hapseq.size() == quals.size(), "hapseq.size() == quals.size()");
}

void HapUtil::calc_hap(const Interval& itv, const std::vector<unsigned char>& ext_ref, std::list<Read*>& reads,
                       std::vector<Hap>& haps, const Param& p) {
    const bool dbg = p.debug > 1;
    const size_t W = itv.end > itv.start ? size_t(itv.end - itv.start) : 0;
    if (ext_ref.size() < W)
        throw InvalidArgument("HapUtil: the reference of " + itv.toString() + " holds " +
                              std::to_string(ext_ref.size()) + " bases for a window of " + std::to_string(W));
    // 1. reference alleles
    std::vector<std::string> refAlleles(W);
    // Offset i of ext_ref stands for position itv.start + i, the same offset used for alleles,
    // depth and maps.
    for (size_t i = 0; i < W; ++i) refAlleles[i].assign(1, char(ext_ref[i]));

    // 2. counting pass; the lists keep first-seen order, so feature numbers
    // and tie-breaks are the same on every run.
    std::vector<std::vector<AlleleStat>> maps(W);
    // Reads covering a position, those with the reference allele included, so that count / depth
    // is an allele fraction.
    std::vector<int> depth(W, 0);
    std::vector<std::string> alleles;
    std::vector<signed char> aq;
    // The read's window and, when it vouches for any, its alleles.
    auto windowAlleles = [&](const Read* r, int64_t& ws, int64_t& we) {
        // On false the buffers still hold the previous read's alleles, and ws and we are not set;
        // callers must not use them.
        if (!readWindow(r, itv, p.softclip_margin, ws, we)) return false;
        alleles.clear();
        aq.clear();
        getAlleleSeq(r, itv.start, itv.end, alleles, aq);
        return true;
    };
    for (const Read* r : reads) {
        // Supplementary alignments do not add to counts or depth, but step 7 does not filter them,
        // so they still get a matrix row and a vote.
        if (!usableRead(r) || (r->flag & BAM_FSUPPLEMENTARY)) continue;
        int64_t ws, we;
        if (!windowAlleles(r, ws, we)) continue;
        for (int64_t i = ws; i < we; ++i) {
            ++depth[size_t(i)];
            const std::string& a = alleles[size_t(i)];
            if (a == refAlleles[size_t(i)]) continue;
            std::vector<AlleleStat>& list = maps[size_t(i)];
            AlleleStat* found = const_cast<AlleleStat*>(findAllele(list, a));
            if (found) {
                ++found->count;
            } else {
                list.push_back(AlleleStat());
                list.back().allele = a;
                list.back().count = 1;
            }
        }
    }

    // 3. rare alleles go when there are enough reads to call them rare
    if (reads.size() > 14)
        for (size_t i = 0; i < W; ++i) {
            std::vector<AlleleStat>& list = maps[i];
            // At depth 50 the floor is 3.5: an allele seen 3 times goes, one seen 4 times stays.
            const double floor = 0.07 * depth[i];
            size_t k = 0;
            for (size_t j = 0; j < list.size(); ++j)
                if (!(list[j].count < floor)) {
                    // Compacts in place and keeps first-seen order. The test avoids moving a
                    // string onto itself, which could lose its text.
                    if (k != j) list[k] = std::move(list[j]);
                    ++k;
                }
            list.resize(k);
        }

    // 4. features and 6. their weights
    std::vector<int> featPos;
    std::vector<double> wt;
    for (size_t i = 0; i < W; ++i) {
        // Reset per position, so long alleles of different positions never share a feature.
        int longFeature = -1;
        for (AlleleStat& a : maps[i]) {
            if (a.allele.size() > kLongAllele) {
                if (longFeature < 0) {
                    longFeature = int(featPos.size());
                    featPos.push_back(int(i));
                    wt.push_back(1.0);
                }
                a.feature = longFeature;
            } else {
                a.feature = int(featPos.size());
                featPos.push_back(int(i));
                wt.push_back(1.0);
            }
            // The 0.1 keeps the fraction below 1, so in mode 1 even an allele carried by every
            // read keeps a small positive weight. With 10 of 20 reads, frac is about 0.498: mode 1
            // gives about 0.995, and mode 0 gives an insertion or deletion about 0.1 but a single
            // base 1.0. Other modes keep 1.0. When long alleles share a feature, the last one sets
            // its weight.
            const double frac = a.count / (depth[i] + 0.1);
            if (p.hap_mode == 0)
                wt[size_t(a.feature)] = a.allele.size() != 1 ? a.count * 0.2 / (depth[i] + 0.1) : 1.0;
            else if (p.hap_mode == 1)
                wt[size_t(a.feature)] = 1 - 2 * std::fabs(frac - 0.5);
        }
    }
    const size_t nF = featPos.size();
    if (dbg) {
        fprintf(stderr, "%s:%d-%d alleles %d\n", itv.contig ? itv.contig : "", int(itv.start), int(itv.end), int(nF));
        for (size_t i = 0; i < W; ++i)
            for (const AlleleStat& a : maps[i])
                fprintf(stderr, "%d:%s:(%d/%d,%d)\t", int(itv.start + i), a.allele.c_str(), a.count, depth[i],
                        a.feature);
        fputc('\n', stderr);
    }

    // Also reached for an empty window, for no usable reads, and when step 3 dropped every allele.
    if (nF == 0) {
        // 11. nothing varies: the reference itself
        Hap h;
        h.seq.assign(ext_ref.begin(), ext_ref.end());
        h.start = itv.start;
        h.cigar.push_back(Cigar::make(uint32_t(ext_ref.size()), CigarOperator::M));
        h.quals.assign(ext_ref.size(), 60);
        HAP_CHECK(h.cigar.getReferenceLength() == int(ext_ref.size()),
                  "hap_.cigar.getReferenceLength() == (int)ext_ref.size()");
        HAP_CHECK(h.cigar.getReadLength() == int(ext_ref.size()), "hap_.cigar.getReadLength() == (int)ext_ref.size()");
        haps.push_back(std::move(h));
        return;
    }
    if (dbg) {
        fputs("wt : \n", stderr);
        printDoubleVector(wt);
    }

    // 7. the read-by-feature matrix
    FeatureMatrix rows;
    rows.nF = nF;
    std::vector<const Read*> selectReads;
    std::vector<double> row(nF);
    for (const Read* r : reads) {
        if (!usableRead(r)) continue;
        int64_t ws = 0, we = 0;
        const bool vouches = windowAlleles(r, ws, we);
        // -1 marks a feature outside the read's range, 0 one it covers. A read that vouches for
        // nothing gets a row of -1 but still takes part in clustering.
        for (size_t f = 0; f < nF; ++f) row[f] = (vouches && featPos[f] >= ws && featPos[f] < we) ? 0.0 : -1.0;
        if (vouches) {
            for (int64_t i = ws; i < we; ++i) {
                const std::string& a = alleles[size_t(i)];
                if (a == refAlleles[size_t(i)]) continue;
                const AlleleStat* s = findAllele(maps[size_t(i)], a);
                // An allele dropped as rare has no feature, so the read just keeps 0 there.
                if (!s) continue;
                // One minus the error probability of the base quality: quality 20 gives 0.99,
                // quality 0 gives 0. Insertions and deletions get a flat 0.9.
                row[size_t(s->feature)] = a.size() == 1 ? 1 - std::pow(10.0, -aq[size_t(i)] / 10.0) : 0.9;
            }
        }
        rows.values.insert(rows.values.end(), row.begin(), row.end());
        // Pushed together with the row, so that ics[k] is the cluster of selectReads[k].
        selectReads.push_back(r);
    }
    if (dbg) {
        fprintf(stderr, "Read_feature matrix %dx%d:\n", int(rows.rows()), int(nF));
        printMatrix(rows);
    }

    // 8. clustering
    FeatureCluster fc(2, 10, dbg);
    // The cluster limit of 2 above means this path yields at most two haplotypes.
    FeatureMatrix centers;
    std::vector<int> ics;
    std::vector<double> dist;
    if (p.hap_mode == 2)
        fc.split(wt, rows, centers, ics, dist);
    else
        fc.farthest(wt, rows, centers, ics, dist);

    // 9. and 10. one consensus per cluster large enough
    HAP_CHECK(ics.size() == selectReads.size(), "ics.size() == selectReads.size()");
    haps.clear();
    int nC = 0;
    for (int c : ics) nC = std::max(nC, c + 1);
    const int total = int(selectReads.size());
    std::vector<std::vector<std::pair<std::string, int>>> qsum(W);
    std::vector<int> qtotal(W);
    for (int l = 0; l < nC; ++l) {
        int cnt = 0;
        for (int c : ics) cnt += c == l;
        // With min_af 0.13 and 20 selected reads the bar is 2.6: a cluster of 2 is skipped, one of
        // 3 is kept.
        if (cnt < p.min_af * total) {
            if (dbg) fprintf(stderr, "cnt(%d) < min_af (%f) * totcnt(%d), skip\n", cnt, p.min_af, total);
            continue;
        }
        if (dbg) fprintf(stderr, "Get consensus for cluster %d\n", l);
        // qsum and qtotal are reused, so sums of the previous cluster must go first.
        for (size_t i = 0; i < W; ++i) qsum[i].clear();
        std::fill(qtotal.begin(), qtotal.end(), 0);
        for (size_t k = 0; k < selectReads.size(); ++k) {
            if (ics[k] != l) continue;
            const Read* r = selectReads[k];
            int64_t ws, we;
            if (!windowAlleles(r, ws, we)) continue;
            for (int64_t i = ws; i < we; ++i) {
                // Positions without a kept allele stay reference in the consensus. Elsewhere the
                // reference allele and alleles dropped in step 3 compete as well.
                if (maps[size_t(i)].empty()) continue;
                std::vector<std::pair<std::string, int>>& s = qsum[size_t(i)];
                const std::string& a = alleles[size_t(i)];
                size_t j = 0;
                while (j < s.size() && s[j].first != a) ++j;
                if (j == s.size()) s.emplace_back(a, 0);
                s[j].second += aq[size_t(i)];
                qtotal[size_t(i)] += aq[size_t(i)];
            }
        }
        std::vector<std::string> cons = refAlleles;
        std::vector<unsigned char> cq(W, 40);
        for (size_t i = 0; i < W; ++i) {
            if (maps[i].empty()) continue;
            // Starting at -1 with a strict comparison lets a sum of 0 win and gives ties to the
            // allele seen first.
            int best = -1;
            size_t bestAt = qsum[i].size();
            for (size_t j = 0; j < qsum[i].size(); ++j)
                if (qsum[i][j].second > best) {
                    best = qsum[i][j].second;
                    bestAt = j;
                }
            if (bestAt < qsum[i].size()) cons[i] = qsum[i][bestAt].first;
            // Sums of 80 and 20 fall short of 85 and set the quality to 0; 90 and 10 keep 40. If
            // no read of the cluster covers the position, best stays -1, the reference base stays
            // and the quality becomes 0.
            const bool low = best < 0.85 * qtotal[i];
            if (low) cq[i] = 0;
            if (dbg) {
                fprintf(stderr, "Loc %d totQsum %d ", int(itv.start + i), qtotal[i]);
                for (size_t j = 0; j < qsum[i].size(); ++j)
                    fprintf(stderr, "%s:%d%c ", qsum[i][j].first.c_str(), qsum[i][j].second, j == bestAt ? '*' : ' ');
                if (low) fputs(" set qual to 0", stderr);
                fputc('\n', stderr);
            }
        }
        Hap h;
        h.start = itv.start;
        getHapFromAllele(cons, cq, h.seq, h.cigar, h.quals);
        HAP_CHECK(h.cigar.getReferenceLength() == int(itv.end - itv.start),
                  "hap.cigar.getReferenceLength() ==(int)(itv.end - itv.start)");
        HAP_CHECK(h.cigar.getReadLength() == int(h.seq.size()), "hap.cigar.getReadLength() == (int)hap.seq.size()");
        // Empty when the consensus deletes the whole window; such a cluster gives no haplotype.
        if (!h.seq.empty()) haps.push_back(std::move(h));
    }
}

void HapUtil::calc_hap(const Interval& itv, const std::vector<unsigned char>& ext_ref, std::list<Read*>& reads,
                       std::vector<SimpleHap>& haps, const Param& p) {
    // Starts empty, so the caller's haps are replaced here even when the reference-only path,
    // which appends, is taken.
    std::vector<Hap> full;
    calc_hap(itv, ext_ref, reads, full, p);
    haps.resize(full.size());
    for (size_t i = 0; i < full.size(); ++i) {
        haps[i].seq = full[i].seq;
        haps[i].cigar = full[i].cigar;
    }
}
