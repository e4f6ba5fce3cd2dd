// The calling stage's frame: which candidates are called, call groups and
// batches, the calling of every batch (on the pool or serially), and the SV
// VCF records in genome order.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <iterator>

#include "algo/sv/SvCaller.h"
#include "base/proc/CrashHandler.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/TextUtil.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// The candidate's extent [lo, hi] for grouping (unsigned comparisons).
void extentOf(const SVCandidate& c, uint32_t& lo, uint32_t& hi) {
    // Positions are compared as uint32_t, so a negative one would wrap to a huge value and become
    // the upper end rather than the lower one.
    lo = std::min(uint32_t(c.bnd_pos[0]), uint32_t(c.bnd_pos[2]));
    hi = std::max(uint32_t(c.bnd_pos[0]), uint32_t(c.bnd_pos[2]));
    const int64_t D = svSpan(c);
    // The second pair of positions widens the extent only for a split, one-contig candidate whose
    // span is below its inserted length or below 100000. For a farther or two-contig candidate,
    // those positions could stretch the extent across unrelated neighbours.
    if (c.is_split && oneContigOpposite(c) && (D < c.len || D < 100000)) {
        lo = std::min({lo, uint32_t(c.bnd_pos[1]), uint32_t(c.bnd_pos[3])});
        hi = std::max({hi, uint32_t(c.bnd_pos[1]), uint32_t(c.bnd_pos[3])});
    }
}

// Indexed by the type code saveRecord picks, so the order is fixed. It uses 0, 1, 3 and 6; both 1
// and 6 print DEL, 6 being a deletion whose span is at least long_sv_span but below max_call_span.
const char* const kSvTypeNames[] = {"INS", "DEL", "INV", "BND", "DUP", "LINK", "DEL"};

}  // namespace

// The shift divides by 1048576, so a peak of 3221225472 bytes gives 3072.
int svPeakMegabytes() { return int(getPeakRss() >> 20); }

// The size tested is the net change between the inserted length and the reference span. With a
// span of 100 and a length of 400 it is 300, an insertion; with the two swapped it is again 300, a
// deletion. Equal values give 0.
bool passesCallFilter(const SVCandidate& c, const LongReadSV::Param& p) {
    if (!c.is_split || c.filter != 0 || !oneContigOpposite(c)) return false;
    const int64_t span = svSpan(c), ins = c.len;
    int64_t size;
    if (ins > span) {
        size = ins - span;
    } else {
        size = span - ins;
        // The upper limit applies to net losses only, and the span must reach both limits to be
        // refused, so the larger of the two decides.
        if (span >= p.long_sv_span && span >= p.max_call_span) return false;
    }
    return size >= p.min_sv_size;
}

// Makes one pass over the candidates with a single open group, comparing each candidate with that
// group alone, so the result depends on the order of the candidates. The groups hold pointers into
// candidates, whose elements must therefore stay in place until every batch has been called.
void SvCaller::groupCandidates(std::deque<SvCallBatch>& out) {
    const LongReadSV::Param& p = param;
    std::deque<SvCallGroup> groups;
    SvCallGroup G;
    int32_t t = -1;
    uint32_t lo = 0, hi = 0;
    // Ends the open group, cutting it into smaller ones when it exceeds the count or span limit. A
    // group exactly at a limit stays whole.
    auto close = [&] {
        if (G.empty()) return;
        if (G.size() > size_t(p.group_max_count) || int64_t(hi) - int64_t(lo) > p.group_max_span)
            splitGroup(p, G, groups);
        else
            groups.push_back(G);
        G.clear();
    };
    auto open = [&](SVCalledCandidate* c) {
        G.assign(1, c);
        t = c->bnds[0].tid;
        extentOf(*c, lo, hi);
    };
    for (SVCalledCandidate& c : candidates) {
        if (!c.is_split) continue;
        const int64_t D = svSpan(c);
        const bool oneContig = oneContigOpposite(c);
        if (oneContig && (D < c.len || D < p.long_sv_span)) {
            uint32_t l, h;
            extentOf(c, l, h);
            // A candidate joins when its extent, widened by group_pad, overlaps that of the open
            // group on the same contig. With hi at 1000 and a pad of 100, a candidate starting at
            // 1099 joins and one starting at 1100 opens a new group. Widening to int64_t keeps the
            // sums from wrapping.
            if (G.empty()) {
                open(&c);
            } else if (c.bnds[0].tid == t && int64_t(l) < int64_t(hi) + p.group_pad &&
                       int64_t(lo) < int64_t(h) + p.group_pad) {
                G.push_back(&c);
                lo = std::min(lo, l);
                hi = std::max(hi, h);
            } else {
                close();
                open(&c);
            }
        } else if (oneContig && D < p.max_call_span) {
            // A longer one-contig candidate ends the open group and stands alone, so candidates
            // before and after it never share a group.
            if (!G.empty()) groups.push_back(G);
            G.clear();
            groups.push_back(SvCallGroup(1, &c));
        } else if (!p.ignore_bnd) {
            // What remains (two contigs, unsuitable strands, or a span of max_call_span or more)
            // also stands alone, but leaves the open group open. Its group can therefore come
            // before one that was started earlier.
            groups.push_back(SvCallGroup(1, &c));
        }
    }
    close();

    // Consecutive groups are packed into a batch while their first candidate lies on the anchor's
    // contig and no more than group_shard_size beyond the anchor, which is the start of the
    // batch's first group. The distance is not measured from the previous group, so a dense region
    // cannot extend a batch endlessly.
    SvCallBatch batch;
    int32_t anchorTid = 0;
    int64_t anchorPos = 0;
    for (SvCallGroup& g : groups) {
        const SVCalledCandidate* first = g.front();
        if (!batch.empty() &&
            (first->bnds[0].tid != anchorTid || first->bnds[0].pos > anchorPos + p.group_shard_size)) {
            out.push_back(std::move(batch));
            // A moved-from container has unspecified contents; clearing it makes sure the next
            // test sees an empty batch and sets a new anchor.
            batch.clear();
        }
        if (batch.empty()) {
            anchorTid = first->bnds[0].tid;
            anchorPos = first->bnds[0].pos;
        }
        batch.push_back(std::move(g));
    }
    if (!batch.empty()) out.push_back(std::move(batch));
}

// Turns the group into arrays that let split() judge any cut between neighbours in constant time,
// then builds one group from each pair of adjacent cuts. The order of candidates is kept, and each
// lands in exactly one piece.
void SvCaller::splitGroup(const LongReadSV::Param& p, const SvCallGroup& g, std::deque<SvCallGroup>& out) {
    const int n = int(g.size());
    if (n == 0) return;
    std::vector<int64_t> ends(static_cast<size_t>(n)), starts(static_cast<size_t>(n));
    std::vector<int64_t> gaps(static_cast<size_t>(n - 1));
    for (int i = 0; i < n; ++i) {
        uint32_t l, h;
        extentOf(*g[size_t(i)], l, h);
        ends[size_t(i)] = int64_t(h) + p.group_pad;
        starts[size_t(i)] = int64_t(l) <= p.group_pad ? 0 : int64_t(l) - p.group_pad;
    }
    // After these passes ends[i] is the furthest end among candidates 0 to i, and starts[i] the
    // earliest start among candidates i to n-1. One long candidate early in the group is thus
    // still seen by cuts far to its right.
    for (int i = 1; i < n; ++i) ends[size_t(i)] = std::max(ends[size_t(i)], ends[size_t(i - 1)]);
    for (int i = n - 2; i >= 0; --i) starts[size_t(i)] = std::min(starts[size_t(i)], starts[size_t(i + 1)]);
    // The overlap between everything left of the cut and everything right of it; negative means a
    // real gap. A left end of 500 and a right start of 800 give -300, a better cut than an overlap
    // of 50.
    for (int j = 0; j + 1 < n; ++j) gaps[size_t(j)] = ends[size_t(j)] - starts[size_t(j + 1)];
    // Both group bounds are seeded here, because split() adds inner cuts only and in recursion
    // order, hence the sort afterwards.
    std::vector<int> cuts{0, n};
    split(p.group_max_span, p.group_max_count, ends, starts, gaps, 0, n, cuts);
    std::sort(cuts.begin(), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
        out.emplace_back(g.begin() + cuts[k], g.begin() + cuts[k + 1]);
}

void SvCaller::split(int64_t spanLimit, int64_t countLimit, const std::vector<int64_t>& ends,
                     const std::vector<int64_t>& starts, const std::vector<int64_t>& gaps, int s, int e,
                     std::vector<int>& cuts) {
    // A single candidate cannot be divided, so it is kept even when it alone exceeds the span
    // limit.
    if (e - s <= 1) return;
    // Both limits are strict here, so a piece of several candidates ends up below each of them.
    // The span uses the running maximum and minimum of the whole group, so it may come out larger
    // than the piece's own, never smaller.
    if (ends[size_t(e - 1)] - starts[size_t(s)] < spanLimit && e - s < countLimit) return;
    // Takes the cut with the least overlap, the leftmost on a tie. For s=0, e=4 and gaps 50, -300,
    // 20, best is 1 and the cut is 2, giving [0,2) and [2,4). Since the cut lies between s+1 and
    // e-1, both halves are non-empty and the recursion ends.
    int best = s;
    for (int j = s + 1; j <= e - 2; ++j)
        if (gaps[size_t(j)] < gaps[size_t(best)]) best = j;
    const int c = best + 1;
    cuts.push_back(c);
    split(spanLimit, countLimit, ends, starts, gaps, s, c, cuts);
    split(spanLimit, countLimit, ends, starts, gaps, c, e, cuts);
}

// Writes at most one VCF line. Every rejection comes before the contig change, so a contig without
// records is never started. Calls must arrive grouped by contig, as openContig carries over from
// one call to the next.
void SvCaller::saveRecord(VCFWriter& writer, const SVCalledCandidate& c) {
    const LongReadSV::Param& p = param;
    if (!c.is_split) return;
    if (p.debug > 1) {
        fputs("Save record : ", stderr);
        printCandidate(stderr, contigs, c);
    }
    const SvBreakend &b0 = c.bnds[0], &b1 = c.bnds[1];
    const int64_t p0 = b0.pos, p1 = b1.pos, D = p1 - p0;

    // Type and size.
    int type = 3;
    // For short spans h keeps the largest length change and type follows it. With D=100 and
    // consensuses of 350 and 40 bases, the changes are 250 and 60, so the record is an INS.
    int64_t h = 0;
    if (b0.tid == b1.tid && b0.strand != b1.strand && !c.consensuses.empty()) {
        for (const std::string& cons : c.consensuses) {
            const int64_t L = int64_t(cons.size());
            if (D < p.long_sv_span) {
                if (L > D && L - D > h) {
                    h = L - D;
                    type = 0;
                } else if (L <= D && D - L > h) {
                    h = D - L;
                    type = 1;
                }
            } else if (D < p.max_call_span) {
                if (L <= D) {
                    h = D - L;
                    type = 6;
                } else if (L - D > h) {
                    h = L - D;
                    type = 0;
                }
            } else if (L > D && L - D > h) {
                // From max_call_span on, only a consensus longer than the span gives a type;
                // otherwise the record stays a BND.
                h = L - D;
                type = 0;
            }
        }
        // A BND is exempt, since its h is still 0 and would fail any positive minimum.
        if (type != 3 && h < p.min_sv_size) return;
    }

    // Allele fractions.
    const size_t n = c.ad.size();
    int64_t S = 0;
    for (int a : c.ad) S += a;
    // Avoids dividing by zero: without any depth all fractions become 0.
    if (S == 0) S = 1;
    if (n == 0) {
        if (p.min_af > 0 || p.min_dp > 1) return;
    } else {
        double best = 0;
        // Index 0 is the reference allele, so only the alternate alleles can satisfy min_af here.
        for (size_t i = 1; i < n; ++i) best = std::max(best, double(c.ad[i]) / double(S));
        if (best < p.min_af || S < p.min_dp) return;
    }
    // The record needs an allele per consensus and a depth per allele.
    if (c.consensuses.empty() || n != c.consensuses.size() + 1) return;
    for (const std::string& cons : c.consensuses)
        if (cons.empty()) return;

    // Genotype: the two passing alleles of the highest fractions (ties to
    // the smaller index), smaller index first.
    std::vector<size_t> passing;
    // The reference allele competes too. Depths 10, 12 and 1 with a min_af of 0.2 give fractions
    // of about 0.43, 0.52 and 0.04, so alleles 0 and 1 pass and the genotype is 0/1. A single
    // passing allele is written twice, and none leaves 0/0.
    for (size_t i = 0; i < n; ++i)
        if (double(c.ad[i]) / double(S) >= p.min_af) passing.push_back(i);
    // Comparing depths is the same as comparing fractions, as S is shared by all alleles.
    std::stable_sort(passing.begin(), passing.end(), [&](size_t x, size_t y) { return c.ad[x] > c.ad[y]; });
    if (passing.size() > 2) passing.resize(2);
    std::sort(passing.begin(), passing.end());
    int g0 = 0, g1 = 0;
    if (passing.size() == 1) g0 = g1 = int(passing[0]);
    if (passing.size() == 2) {
        g0 = int(passing[0]);
        g1 = int(passing[1]);
    }

    // Contig change.
    if (b0.tid != openContig) {
        // A negative openContig means that no contig has been started yet. The last one is
        // finished by run(), not here.
        if (openContig >= 0) writer.finishContig();
        writer.startContig(contigs.name(b0.tid));
        openContig = b0.tid;
    }

    const char* contigName = contigs.name(b0.tid);
    std::string line;
    char buf[64];
    snprintf(buf, sizeof buf, "\t%u\t.\t", unsigned(p0 + 1));
    line = contigName;
    line += buf;
    std::string ref;
    std::vector<int64_t> svlen;
    int64_t end = 0, spanBegin = p0, spanEnd = p0 + 1;
    // Reads the half-open range [from, to) and returns an empty string for an empty range, a
    // negative start or no reference. The result is cut to the number of bases obtained, so it can
    // be shorter than asked.
    auto fetch = [&](int64_t from, int64_t to) {
        std::string bases;
        if (to <= from || from < 0 || !reference) return bases;
        bases.resize(size_t(to - from));
        const int got = reference->fetch(contigName, uint32_t(from), uint32_t(to), bases.data());
        bases.resize(size_t(std::max(0, got)));
        return bases;
    };
    // These types spell out REF and ALT in full. An insertion with p0 equal to p1 would have an
    // empty REF, so it takes the breakend form below.
    if (type == 1 || type == 6 || (type == 0 && p0 < p1)) {
        ref = fetch(p0, p1);
        line += ref;
        line += '\t';
        for (size_t i = 0; i < c.consensuses.size(); ++i) {
            if (i) line += ',';
            line += c.consensuses[i];
            svlen.push_back(int64_t(c.consensuses[i].size()) - int64_t(ref.size()));
        }
        // A 0-based exclusive end equals the 1-based inclusive end VCF wants. With p0=999, p1=1099
        // and a 20-base consensus, POS is 1000, END is 1099 and SVLEN is -80.
        end = p0 + int64_t(ref.size());
        spanEnd = p1;
    } else {
        // A forward first breakend at position 0 has no base before it.
        ref = b0.strand ? (p0 > 0 ? fetch(p0 - 1, p0) : std::string()) : fetch(p0, p0 + 1);
        // VCF does not allow an empty REF, so N stands in when no base could be read.
        if (ref.empty()) ref = "N";
        line += ref;
        line += '\t';
        const char B = b1.strand ? ']' : '[';
        snprintf(buf, sizeof buf, ":%d", int(b1.pos));
        const std::string mate = std::string(1, B) + contigs.name(b1.tid) + buf + B;
        for (size_t i = 0; i < c.consensuses.size(); ++i) {
            if (i) line += ',';
            // The first breakend's strand decides whether the mate follows or precedes the
            // inserted bases. REF A, consensus GT and a forward mate printed as chr2:500 give
            // AGT]chr2:500].
            line += b0.strand ? ref + c.consensuses[i] + mate : mate + c.consensuses[i] + ref;
            svlen.push_back(int64_t(c.consensuses[i].size()) - 1);
        }
        end = p0 + 1;
    }
    line += "\t60\t.\tSVTYPE=";
    line += kSvTypeNames[type];
    line += ";SVLEN=";
    for (size_t i = 0; i < svlen.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%" PRId64 : "%" PRId64, svlen[i]);
        line += buf;
    }
    line += ";AF=";
    // Starts at 1 because AF is declared with one value per ALT; AD further down starts at 0 and
    // includes the reference.
    for (size_t i = 1; i < n; ++i) {
        snprintf(buf, sizeof buf, i > 1 ? ",%.3f" : "%.3f", double(c.ad[i]) / double(S));
        line += buf;
    }
    snprintf(buf, sizeof buf, ";END=%u", unsigned(end));
    line += buf;
    if (p.debug != 0) {
        snprintf(buf, sizeof buf, ";CID=%u;RID=%u", unsigned(c.cid), unsigned(c.rid));
        line += buf;
    }

    // Phasing.
    auto hapOf = [&](int allele) {
        if (size_t(allele) >= c.allele_haps.size()) return -1;
        const std::vector<int>& l = c.allele_haps[size_t(allele)];
        if (c.phase_mode == 2) return l.empty() ? -1 : l.back();
        for (size_t k = l.size(); k-- > 0;)
            if (l[k] >= 1) return l[k] - 1;
        return -1;
    };
    // PID and PGT are written only if both genotype alleles have a haplotype. The same flag guards
    // the FORMAT keys and the values below, which must match in number and order.
    const bool phased = (c.phase_mode == 2 || c.phase_mode == 3) && hapOf(g0) >= 0 && hapOf(g1) >= 0;
    line += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
    snprintf(buf, sizeof buf, "%d/%d:", g0, g1);
    line += buf;
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? ",%d" : "%d", c.ad[i]);
        line += buf;
    }
    if (phased) {
        line += ':';
        line += c.phase_set;
        // The allele on haplotype 0 goes first. For genotype 0/1 with allele 0 on haplotype 1,
        // this writes 1|0.
        snprintf(buf, sizeof buf, ":%d|%d", hapOf(g0) == 0 ? g0 : g1, hapOf(g0) == 0 ? g1 : g0);
        line += buf;
    }
    line += '\n';
    IOHandle* out = writer.output();
    // A short write counts as a failure too, so a truncated record cannot pass unnoticed.
    if (out->write(line.data(), line.size()) != ssize_t(line.size()) || out->error())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), algoName.c_str(),
                                       writer.path().c_str(), out->strerror()));
    // The span is 0-based and half-open, and is added once per line, only after the write has
    // succeeded.
    writer.cache().add(uint32_t(spanBegin), uint32_t(spanEnd));
}

void SvCaller::callClusterShard(int shard, SvCallBatch& clusters, std::deque<SVCalledCandidate>& out,
                                HapBamWriter* writer) {
    const int debug = param.debug;
    // Each call builds its own Engine, so batches running at the same time do not share one.
    Engine engine(*this);
    engine.hapWriter = writer;
    out.clear();
    const time_t began = time(nullptr);
    if (debug)
        fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", shard, int(clusters.size()),
                svPeakMegabytes());
    for (size_t j = 0; j < clusters.size(); ++j) {
        try {
            // Cluster 12 of shard 3 gets the number 30012; numbers stay distinct while a batch
            // holds at most 10000 clusters.
            engine.callCluster(shard * 10000 + int(j), clusters[j], out);
        } catch (const std::exception&) {
            fprintf(stderr, "Failed to call cluster shard %d cluster %d\n", shard, int(j));
            throw std::exception();
        }
    }
    if (debug)
        fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", shard, int(clusters.size()),
                double(time(nullptr) - began), svPeakMegabytes());
}

namespace {

// Moves a per-task writer's records into the main writer; the writer's
// order is total, so the BAM is the one serial calling gives.
void takeRecords(HapBamWriter& main, HapBamWriter& part) {
    for (bam1_t* b : part.pending) main.add(b);
    // The main writer now holds these pointers, so they must leave the part before it is
    // destroyed.
    part.pending.clear();
}

}  // namespace

// The header goes out before any record, and no record is written until every batch has been
// called and the results sorted. Haplotype records take a separate path, reaching hapWriter as
// each shard is collected.
void SvCaller::run() {
    VCFWriter writer("SvCaller");
    writer.param.preset = "vcf";
    writer.open(outputPath);
    writer.index()->setContigs(contigs.contigs);
    VCFHeader h;
    if (header) h = *header;
    h.addContigs(contigs.contigs, nullptr);
    h.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    h.addInfo("SVLEN", "A", "Integer", "\"Difference in length between REF and ALT alleles\"");
    h.addInfo("AF", "A", "Float", "\"Allele Frequency\"");
    h.addInfo("END", "1", "Integer", "\"End position on CHROM\"");
    for (const std::string& s : sampleNames) h.addSample(s.c_str());
    h.addStandardFormat("GT");
    h.addStandardFormat("AD");
    h.addFormat("PID", "1", "String",
                "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                "samples) connects records within a phasing group\"");
    h.addFormat("PGT", "1", "String",
                "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                "relation to one another\"");
    writer.writeHeader(h);

    fputs("Cluster candidates ...\n", stderr);
    std::deque<SvCallBatch> shards;
    groupCandidates(shards);
    fprintf(stderr, "Total %d candidates, %d Clusters shards\n", int(candidates.size()), int(shards.size()));
    if (param.debug) {
        for (size_t i = 0; i < shards.size(); ++i) {
            fprintf(stderr, "Candiates shard %d contains %d clusters :\n", int(i), int(shards[i].size()));
            for (size_t j = 0; j < shards[i].size(); ++j) {
                fprintf(stderr, "Candiates cluster %d-%d contains %d candidates :\n", int(i), int(j),
                        int(shards[i][j].size()));
                for (const SVCalledCandidate* c : shards[i][j]) printCandidate(stderr, contigs, *c);
            }
        }
    }

    fputs("Calling candidates ...\n", stderr);
    std::deque<SVCalledCandidate> called;
    // Each task adds haplotype records to its own writer copy; they reach
    // the main writer in shard order, which writes those of the contigs no
    // later shard reaches, so it holds about one contig's records.
    const size_t S = shards.size();
    std::vector<std::unique_ptr<HapBamWriter>> parts(S);
    // laterContig[i] is the lowest contig that shard i or any later one touches with either
    // breakend. Lowest contigs of 0, 2 and 1 in three shards give 0, 1, 1 and INT_MAX, so after
    // shard 1 contig 1 must still wait for shard 2.
    std::vector<int> laterContig(S + 1, INT_MAX);
    for (size_t i = S; i-- > 0;) {
        laterContig[i] = laterContig[i + 1];
        for (const SvCallGroup& g : shards[i])
            for (const SVCalledCandidate* c : g)
                laterContig[i] = std::min({laterContig[i], int(c->bnds[0].tid), int(c->bnds[1].tid)});
    }
    // Must run in ascending shard order, since flushing relies on the later shards being the only
    // ones left. It also makes the order of called the same with and without the pool.
    auto take = [&](size_t i, std::deque<SVCalledCandidate>& result) {
        if (parts[i]) {
            takeRecords(*hapWriter, *parts[i]);
            parts[i].reset();
            hapWriter->flushContigsBelow(laterContig[i + 1]);
        }
        for (SVCalledCandidate& c : result) called.push_back(std::move(c));
        result.clear();
    };
    if (pool && pool->workerCount() > 1) {
        // Sized before any task starts, so each task fills its own element and no reference to one
        // is invalidated.
        std::vector<std::deque<SVCalledCandidate>> results(S);
        std::vector<std::future<void>> futures;
        for (size_t i = 0; i < S; ++i) {
            if (hapWriter) parts[i] = std::make_unique<HapBamWriter>(*hapWriter);
            HapBamWriter* w = parts[i].get();
            futures.push_back(coop_async(pool, [this, i, w, &shards, &results] {
                callClusterShard(int(i), shards[i], results[i], w);
            }));
        }
        // Waiting on one future at a time lets a finished shard be handed over while later ones
        // are still running.
        for (size_t i = 0; i < S; ++i) {
            std::vector<std::future<void>> one;
            one.push_back(std::move(futures[i]));
            try {
                coop_wait_all(pool, one);
            } catch (...) {
                // The later tasks use this frame: they finish before the
                // failure goes on.
                std::vector<std::future<void>> rest(std::make_move_iterator(futures.begin() + long(i) + 1),
                                                    std::make_move_iterator(futures.end()));
                // A second failure is swallowed here so that the rethrow below passes on the first
                // one.
                try {
                    coop_wait_all(pool, rest);
                } catch (...) {
                }
                throw;
            }
            take(i, results[i]);
        }
    } else {
        std::vector<char> wanted;
        const char* only = settingValue(Setting::Dbgshard);
        if (only && *only) {
            // An empty list means that all shards run. Once the setting has text, only the listed
            // ones do: 0,5 with four shards runs shard 0 alone, and a list without any usable
            // number runs none.
            wanted.assign(S, 0);
            std::vector<std::string> pieces;
            splitString(only, ",", pieces);
            for (const std::string& piece : pieces) {
                int64_t k = 0;
                if (readWholeInt64(piece.c_str(), 0, INT64_MAX, &k) != NumberText::Ok)
                    warnSettingIgnored(Setting::Dbgshard, only, "a comma-separated list of shard numbers");
                else if (uint64_t(k) < S)
                    wanted[size_t(k)] = 1;
            }
        }
        for (size_t i = 0; i < S; ++i) {
            if (!wanted.empty() && !wanted[i]) continue;
            if (i != 0 && i % 100 == 0)
                fprintf(stderr, "Call candiate shard %d, called %d\n", int(i), int(called.size()));
            std::deque<SVCalledCandidate> result;
            if (hapWriter) parts[i] = std::make_unique<HapBamWriter>(*hapWriter);
            callClusterShard(int(i), shards[i], result, parts[i].get());
            take(i, result);
        }
    }
    // Needed when Dbgshard skips the last shards: take() then never reaches the final INT_MAX
    // limit, and records may still be waiting.
    if (hapWriter) hapWriter->flush(INT_MAX);

    // Sorted once: records tying on every key keep their calling order.
    std::stable_sort(called.begin(), called.end(), calledCandidateLess);
    {
        static ProfileCounter* counter = getProfileCounter("SvCaller_save");
        ProfileTimer timer(counter);
        for (const SVCalledCandidate& c : called) saveRecord(writer, c);
    }
    // If every candidate was rejected, no contig was started and there is none to finish.
    if (openContig >= 0) writer.finishContig();
    writer.close();
}
