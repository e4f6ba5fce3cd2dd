/*
 * Supplies the orders, equalities, scores, 5' positions and ordinals on which duplicate marking
 * rests. Callers sort entries with a comparator and then test neighbours with the matching
 * equality, so the two must agree: entries of one signature have to lie side by side, the one to
 * keep last. Tolerance grouping runs that cycle twice, first on exact positions, then on group ids
 * taken from connected components. Optical duplicates are counted within one run of such a sorted
 * vector. Score info collection uses the same quantities to write a record for a read at the place
 * of its far mate.
 */
#include "algo/dedup/DedupImpl.h"
#include "base/DataNumber.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>

#include "algo/algo/AlgoContext.h"
#include "algo/umi/cluster/UmiGraph.h"
#include "base/hash/Crc32.h"
#include "base/Exception.h"
#include "base/ParallelSort.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VcfMerge.h"

namespace {

const char* presentName(const PairInfo& p) {
    const Read* r = p.read1 ? p.read1 : p.read2;
    return r && r->qname ? r->qname : "";
}

// Null first, then descending byte order; 0 when equal.
int compareUmi(const char* a, const char* b) {
    // Also catches two nulls, so at most one side is null in the tests below.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return -std::strcmp(a, b);
}

// Null equals only null, not the empty string; these are the same cases in which compareUmi
// returns 0, as sorting and run detection require.
bool sameUmi(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

// The keys from library to UMI form the signature and come first, which puts equal signatures side
// by side for pairInfoEqual. The later keys only order the entries of one signature: score ascends
// while name, start and ordinal descend, so the last entry has the highest score, then the
// smallest name, start and ordinal.
bool PairInfoCmp::operator()(const PairInfo& a, const PairInfo& b) const {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
    const uint32_t oa = a.orientationWord(), ob = b.orientationWord();
    if (oa != ob) return oa < ob;
    if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
    if (!equalNSections(a.nsections, b.nsections)) return a.nsections < b.nsections;
    if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
    if (int c = compareUmi(a.umi, b.umi)) return c < 0;
    if (!ignoreScore && a.score != b.score) return a.score < b.score;
    if (byName) {
        const int c = std::strcmp(presentName(a), presentName(b));
        if (c) return c > 0;
    }
    // Without read1 the start of the first read is known only as the mate position of read2.
    const Locus pa = a.read1 ? a.read1->pos : (a.read2 ? Locus(a.read2->mpos) : 0);
    const Locus pb = b.read1 ? b.read1->pos : (b.read2 ? Locus(b.read2->mpos) : 0);
    if (pa != pb) return pa > pb;
    if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
    return std::strcmp(presentName(a), presentName(b)) > 0;
}

// The group is compared before the positions. While every group is -1 the positions decide; once
// groups are assigned, the members of a group adjoin even if their positions differ.
bool SingleInfoCmp::operator()(const SingleInfo& a, const SingleInfo& b) const {
    if (a.library != b.library) return a.library < b.library;
    const uint32_t sa = a.strandWord(), sb = b.strandWord();
    if (sa != sb) return sa < sb;
    if (int c = compareUmi(a.umi, b.umi)) return c < 0;
    if (!equalNSections(a.nsections, b.nsections)) return a.nsections < b.nsections;
    if (a.group != b.group) return a.group < b.group;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.pos3 != b.pos3) return a.pos3 < b.pos3;
    if (!ignoreScore && a.score != b.score) return a.score < b.score;
    if (byName) {
        const char* na = a.read && a.read->qname ? a.read->qname : "";
        const char* nb = b.read && b.read->qname ? b.read->qname : "";
        return std::strcmp(na, nb) > 0;
    }
    return a.ordinal > b.ordinal;
}

bool equalNSections(const NSections& a, const NSections& b) { return a == b; }

// A noDuplicate entry equals nothing, not even itself, so it can neither be marked nor cause a
// neighbour to be marked. Score, ordinal and name are left out because they only choose which
// entry of a run is kept.
bool pairInfoEqual(const PairInfo& a, const PairInfo& b) {
    return a.library == b.library && a.mateContig == b.mateContig && a.pos1 == b.pos1 && a.pos2 == b.pos2 &&
           equalNSections(a.nsections, b.nsections) && a.orientationWord() == b.orientationWord() &&
           !a.noDuplicate && !b.noDuplicate && sameUmi(a.umi, b.umi);
}

bool singleInfoEqual(const SingleInfo& a, const SingleInfo& b) {
    if (a.library != b.library || a.strandWord() != b.strandWord() || !equalNSections(a.nsections, b.nsections) ||
        !sameUmi(a.umi, b.umi))
        return false;
    // A negative group means that no grouping has been done. Only the group of a is tested, so
    // both entries must be at the same stage.
    if (a.group < 0) return a.pos == b.pos && a.pos3 == b.pos3;
    return a.group == b.group;
}

void buildLibraryIndex(const ReadFileHeader& header, LibraryIndex& index) {
    buildLibraryIndex(header.readGroups, index);
}

// A new id is the map size before insertion, and emplace leaves a known name alone, so ids run
// from 0 without gaps: groups with libraries A, B, A give A = 0 and B = 1. The names vector relies
// on that.
void buildLibraryIndex(const std::vector<ReadGroup>& readGroups, LibraryIndex& index) {
    index.ids.clear();
    for (const ReadGroup& rg : readGroups) {
        const std::string lib = rg.library ? rg.library : "";
        index.ids.emplace(lib, int(index.ids.size()));
    }
    index.names.assign(index.ids.size(), std::string());
    for (const auto& kv : index.ids) index.names[size_t(kv.second)] = kv.first;
    index.rgToLibrary.assign(readGroups.size(), 0);
    for (const ReadGroup& rg : readGroups) {
        const int id = index.ids[rg.library ? rg.library : ""];
        // The table is keyed by the group's own index, not by its place in the vector. An index
        // out of range is skipped, and a slot that no group fills stays at library 0.
        if (rg.index >= 0 && size_t(rg.index) < index.rgToLibrary.size()) index.rgToLibrary[size_t(rg.index)] = id;
    }
}

// Qualities 30, 14 and 15 give 45, since 14 itself does not count. A read without a quality array
// scores 0.
int readScore(const Read* read) {
    const uint8_t* q = read->getQuals();
    if (!q) return 0;
    int score = 0;
    for (int i = 0; i < read->len; ++i)
        if (q[i] > 14) score += q[i];
    return score;
}

// The end is exclusive, hence the -1. A forward read at 100 with 5 leading clipped bases gives 95;
// a reverse read ending at 200 with 3 trailing ones gives 202.
int fivePrimePos(const Read* read, bool clip) {
    int lead = 0, trail = 0;
    if (clip) read->getSoftClips(lead, trail);
    if (read->flag & 0x10) return int(read->end) + trail - 1;
    return int(read->pos) - lead;
}

// One pass suffices for a sorted list: starts 10, 10, 20 give 1, 2, 1. With 10, 20, 10 that pass
// would restart at the third read and give it 1, so an unsorted list is counted again through a
// map, which gives it 2.
void readOrdinals(const std::vector<Read*>& reads, std::vector<int32_t>& ordinals) {
    ordinals.resize(reads.size());
    // Reads of one start may be interleaved with reads of other starts only
    // in lists not sorted by start; count per start to stay exact then too.
    int32_t run = 0;
    Locus runPos = 0;
    bool sorted = true;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (i && reads[i]->pos < reads[i - 1]->pos) sorted = false;
        if (!i || reads[i]->pos != runPos) {
            run = 0;
            runPos = reads[i]->pos;
        }
        ordinals[i] = ++run;
    }
    if (sorted) return;
    std::map<Locus, int32_t> seen;
    for (size_t i = 0; i < reads.size(); ++i) ordinals[i] = ++seen[reads[i]->pos];
}

void sortReadsByRecord(thread_coop* pool, std::vector<Read*>& reads,
                       std::vector<std::pair<const bam1_t*, Read*>>& keyed) {
    keyed.clear();
    for (Read* r : reads) {
        // The cast is done once per read here, not in each comparison; a read that is no BAMRead
        // gets a null record.
        const BAMRead* b = dynamic_cast<const BAMRead*>(r);
        keyed.emplace_back(b ? &b->bam : nullptr, r);
    }
    parallelSort(pool, keyed.begin(), keyed.end(),
                 [](const std::pair<const bam1_t*, Read*>& a, const std::pair<const bam1_t*, Read*>& b) {
                     if (a.second->pos != b.second->pos) return a.second->pos < b.second->pos;
                     // At one start, reads with a record come before those without; two without a
                     // record count as equivalent.
                     if (!a.first || !b.first) return a.first && !b.first;
                     return bam1_compare(a.first, b.first, 2, nullptr, nullptr, false, 0) < 0;
                 });
    for (size_t i = 0; i < keyed.size(); ++i) reads[i] = keyed[i].second;
}

namespace {

// The bytes are laid out from the lowest up by shifts, so the checksum does not depend on the byte
// order of the machine.
void crcInt(unsigned& crc, int32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v) >> 16),
                          uint8_t(uint32_t(v) >> 24)};
    crc = crc32Calc(crc, b, 4);
}

void crcSections(unsigned& crc, const NSections& s) {
    for (const NSection& n : s) {
        crcInt(crc, int32_t(n.first));
        crcInt(crc, int32_t(n.second));
    }
}

std::string hexKey(unsigned crc) {
    static const char kDigits[] = "0123456789abcdef";
    std::string key(8, '0');
    for (int i = 0; i < 8; ++i) key[size_t(i)] = kDigits[(crc >> (4 * i)) & 0xf];
    return key;
}

}  // namespace

// The checksum depends on the order and width of what is fed in, so reordering these calls changes
// the keys. The UMI and mateContig are not part of the key.
std::string signatureKey(const PairInfo& p) {
    unsigned crc = 0;
    crcInt(crc, p.library);
    crcInt(crc, p.pos1);
    crcInt(crc, p.pos2);
    const unsigned char bytes[2] = {p.orientation, p.strandInfo};
    crc = crc32Calc(crc, bytes, 2);
    crcSections(crc, p.nsections);
    return hexKey(crc);
}

// Positions are not hashed, so entries that differ only in pos share a key. The library is left
// out when pos3 is -2.
std::string signatureKey(const SingleInfo& s) {
    unsigned crc = 0;
    if (s.pos3 != -2) crcInt(crc, s.library);
    const unsigned char bytes[2] = {s.strand, s.role};
    crc = crc32Calc(crc, bytes, 2);
    crcSections(crc, s.nsections);
    return hexKey(crc);
}

// Collapses entries of equal signature to one representative each, links representatives that lie
// within tol, and makes every connected set a group. Entries are expected to come in with group
// -1. With fewer than two entries it returns at once and leaves the duplicate mark as it was.
int groupSinglesWithTolerance(std::vector<SingleInfo>& e, bool byName, bool ignoreScore, int tol, bool printTiming,
                              thread_coop* pool) {
    const int n = int(e.size());
    if (n < 2) return n;
    SingleInfoCmp cmp;
    cmp.byName = byName;
    cmp.ignoreScore = ignoreScore;
    auto markRuns = [&]() {
        for (int i = 0; i + 1 < n; ++i) e[size_t(i)].duplicate = singleInfoEqual(e[size_t(i)], e[size_t(i + 1)]) ? 1 : 0;
        e[size_t(n - 1)].duplicate = 0;
    };
    parallelSort(pool, e.begin(), e.end(), cmp);
    markRuns();

    // The representative of a run is its last (unmarked) entry.
    std::vector<int> reps;
    // Walking backwards meets the last entry of a run first, and markRuns leaves the very last
    // entry unmarked, so rep is set before any entry uses it.
    for (int i = n - 1, rep = -1; i >= 0; --i) {
        if (!e[size_t(i)].duplicate) {
            rep = i;
            reps.push_back(i);
        }
        e[size_t(i)].representative = rep;
    }
    std::reverse(reps.begin(), reps.end());

    std::deque<std::pair<int, int>> edges;
    for (size_t a = 0; a < reps.size(); ++a) {
        const SingleInfo& x = e[size_t(reps[a])];
        for (size_t b = a + 1; b < reps.size(); ++b) {
            const SingleInfo& y = e[size_t(reps[b])];
            // The sort order allows the break: once a signature field differs or pos is more than
            // tol ahead, later representatives cannot match either. With tol 2, equal pos3 and
            // positions 100, 102 and 104, the scan from 100 links 102 and stops at 104, yet the
            // link from 102 to 104 puts all three in one group.
            if (y.library != x.library || y.strandWord() != x.strandWord() ||
                !equalNSections(x.nsections, y.nsections) || !sameUmi(x.umi, y.umi) ||
                int64_t(y.pos) - x.pos > tol)
                break;
            bool near;
            if (x.group >= 0)
                near = x.group == y.group;
            else
                near = std::llabs(int64_t(y.pos) - x.pos) <= tol && std::llabs(int64_t(y.pos3) - x.pos3) <= tol;
            if (near) edges.emplace_back(reps[a], reps[b]);
        }
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<int>> comps;
    int nextGroup = getConnectedComponents(edges, comps);
    std::vector<int> groupOfRep(size_t(n), -1);
    for (size_t k = 0; k < comps.size(); ++k)
        for (int v : comps[k]) groupOfRep[size_t(v)] = int(k);
    // A representative without an edge is in no component and gets an id of its own after the
    // component ids.
    for (int r : reps)
        if (groupOfRep[size_t(r)] < 0) groupOfRep[size_t(r)] = nextGroup++;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (printTiming && edges.size() > 999)
        std::fprintf(stderr, "%d reads %d rep %d edges %d comps %f sec\n", n, int(reps.size()), int(edges.size()),
                     nextGroup, secs);
    // representative is an index into the current order, so it has to be used before the next sort
    // moves the entries.
    for (SingleInfo& s : e) s.group = groupOfRep[size_t(s.representative)];

    // Now the group leads the positions, so each group becomes one run and markRuns spares its
    // last entry. Score only decides between entries of the group with the same positions.
    parallelSort(pool, e.begin(), e.end(), cmp);
    markRuns();
    return n;
}

namespace {

// Tile, x and y from the last three ':' fields of a name with at least four
// ':' (the first character is never taken for one).
bool parseTileXY(const char* name, int& tile, int& x, int& y) {
    const size_t len = std::strlen(name);
    int colons = 0;
    const char* third = nullptr;
    for (size_t i = len; i-- > 1;) {
        if (name[i] == ':') {
            ++colons;
            if (colons == 3) third = name + i + 1;
        }
    }
    // A name ending in FC:1:1101:200:300 gives tile 1101, x 200 and y 300. A name with just three
    // colons is refused.
    if (colons <= 3 || !third) return false;
    // Each of the three read whole: "12x" in a name is no coordinate.
    int* out[3] = {&tile, &x, &y};
    const char* p = third;
    for (int k = 0; k < 3; ++k) {
        const char* e = k < 2 ? std::strchr(p, ':') : p + std::strlen(p);
        if (!e) return false;
        if (readWholeInt<int>(std::string(p, e).c_str(), INT_MIN, INT_MAX, out[k]) != NumberText::Ok) return false;
        p = e + 1;
    }
    return true;
}

// Sorting by read group and tile first makes each of their combinations one block, and x before y
// lets the pair search stop early.
struct OpticalPoint {
    int rg;
    int16_t tile;
    int x;
    int y;
    bool operator<(const OpticalPoint& o) const {
        if (rg != o.rg) return rg < o.rg;
        if (tile != o.tile) return tile < o.tile;
        if (x != o.x) return x < o.x;
        return y < o.y;
    }
};

// A root is its own parent. Each step also points the node at its grandparent, which shortens
// later walks.
int findRoot(std::vector<int>& parent, int v) {
    while (parent[size_t(v)] != v) {
        parent[size_t(v)] = parent[size_t(parent[size_t(v)])];
        v = parent[size_t(v)];
    }
    return v;
}

}  // namespace

int countOpticalDuplicates(const PairInfo* run, int n, Locus regionBegin, Locus shardBegin, Locus shardEnd,
                           int distance) {
    if (n <= 0 || !run[0].read1) return 0;
    const Read* first = run[0].read1;
    // The first entry's read1 decides for the whole run whether this shard counts it; a run whose
    // first entry has no read1 counts 0.
    if (!belongsToShard(first, regionBegin, shardBegin, shardEnd)) return 0;
    std::vector<OpticalPoint> pts;
    pts.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Read* r = run[i].read1 ? run[i].read1 : run[i].read2;
        if (!r || !r->qname) continue;
        int tile, x, y;
        if (!parseTileXY(r->qname, tile, x, y)) continue;
        OpticalPoint p{r->rg ? r->rg->index : -1, int16_t(tile), x, y};
        if (p.tile < 0) continue;
        pts.push_back(p);
    }
    std::sort(pts.begin(), pts.end());
    int total = 0;
    std::vector<int> label;
    for (size_t g = 0; g < pts.size();) {
        size_t h = g;
        while (h < pts.size() && pts[h].rg == pts[g].rg && pts[h].tile == pts[g].tile) ++h;
        const int m = int(h - g);
        // Points closer than distance in x and in y are joined; the clusters
        // are the connected sets.
        label.resize(size_t(m));
        for (int i = 0; i < m; ++i) label[size_t(i)] = i;
        for (int i = 0; i < m; ++i) {
            const OpticalPoint& p = pts[g + size_t(i)];
            // x ascends within a block, so the first point too far in x ends the search, while one
            // too far in y is merely skipped. The sums are 64-bit so that large coordinates cannot
            // overflow.
            for (int j = i + 1; j < m && int64_t(pts[g + size_t(j)].x) <= int64_t(p.x) + distance; ++j) {
                if (std::llabs(int64_t(pts[g + size_t(j)].y) - p.y) > distance) continue;
                const int a = findRoot(label, i), b = findRoot(label, j);
                if (a != b) label[size_t(std::max(a, b))] = std::min(a, b);
            }
        }
        int clusters = 0;
        for (int i = 0; i < m; ++i)
            if (findRoot(label, i) == i) ++clusters;
        // One read per cluster is not counted: with distance 10 and equal y, x values 10, 15 and
        // 100 form two clusters and add 3 - 2 = 1.
        total += m - clusters;
        g = h;
    }
    return total;
}

// ------------------------------------------------------------ score info

namespace {

// The first four bytes of orientation's meaning do not matter here beyond two bits: bit 0 is set
// for a reverse read, bit 1 for a reverse mate.
struct ScoreItem {
    Read* read;
    int32_t fivePrime;
    int32_t mateContig;
    int32_t orientation;
    int32_t ordinal;
};

bool sameSignature(const ScoreItem& a, const ScoreItem& b) {
    return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.orientation == b.orientation;
}

}  // namespace

// All reads of the list are sorted by signature, including those outside the shard or excluded by
// flagMask, so that the neighbour test sees them too. Ordinals are taken from the incoming order,
// before the sort.
void DedupImpl::collectScoreInfo(const AlgoContext& ctx, Locus shardBegin, Locus shardEnd,
                                 const std::vector<Read*>& reads, uint32_t flagMask,
                                 const std::vector<int>& rgToLibrary, const DedupParams& params,
                                 VcfLineRecordHelper& out, NamedCounters& counters, bool fixMateMode,
                                 UmiContext* umi) {
    // Work arrays of the calling walker thread: they only grow.
    thread_local std::vector<int32_t> ordinals;
    thread_local std::vector<ScoreItem> items;
    thread_local std::vector<char> buf(65536);
    readOrdinals(reads, ordinals);
    items.clear();
    for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        items.push_back(ScoreItem{r, fivePrimePos(r, true), r->mtid, (r->flag >> 4) & 3, ordinals[i]});
    }
    parallelSort(ctx.pool, items.begin(), items.end(), [](const ScoreItem& a, const ScoreItem& b) {
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        return a.ordinal < b.ordinal;
    });

    const ReadFileHeader* header = ctx.reads ? ctx.reads->getHeader() : nullptr;
    // lookupFarMate uses the same threshold, and the two must agree, or records would be looked up
    // that were not written. With the defaults, starts 1000 and 1500 are near, 1000 and 1600 far.
    const int64_t far = int64_t(params.pair_start_dist_thr) - params.pair_start_tol;
    // Mate fixing needs the record of every far mate, not just of possible duplicates, so it turns
    // the reduction off. The default of -1 leaves the reduction on.
    const bool reduce = !fixMateMode && params.score_info_reduce != 0;
    // Long-read CIGARs make records of any length: the buffer grows to fit.
    uint64_t examined = 0, written = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ScoreItem& it = items[i];
        const Read* r = it.read;
        // Ownership goes by start alone, so among shards that abut, a read is written by one.
        if (r->pos < shardBegin || r->pos >= shardEnd) continue;
        ++examined;
        if (r->combinedFlag() & flagMask) continue;
        if (!(r->flag & 0x1)) continue;
        const bool otherContig = r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid;
        if (!otherContig && std::llabs(int64_t(r->pos) - r->mpos) < far) continue;
        // A mate without a place has nowhere to hold its record.
        if (!header || r->mtid < 0 || size_t(r->mtid) >= header->contigs.size() || r->mpos < 0) continue;
        if (reduce) {
            const bool before = i > 0 && sameSignature(items[i - 1], it);
            const bool after = i + 1 < items.size() && sameSignature(items[i + 1], it);
            if (!before && !after) continue;
        }
        const std::string cigar = r->getCigarString();
        const char* contig = header->contigs[size_t(r->mtid)].name;
        for (;;) {
            const int len = std::snprintf(buf.data(), buf.size(), "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s;%s\n", contig,
                                          unsigned(r->mpos) + 1, it.fivePrime, readScore(r), int(r->combinedFlag()),
                                          it.ordinal, cigar.c_str(), r->qname ? r->qname : "");
            if (len < 0) throw RuntimeError("Dedup: cannot format a score info record");
            // snprintf returns the length it needed, so a record that was cut short is formatted
            // again after the buffer has grown to hold it and its terminator.
            if (size_t(len) < buf.size()) {
                out.add(r->mtid, r->mpos + 1, buf.data(), len);
                break;
            }
            buf.resize(size_t(len) + 1);
        }
        ++written;
    }
    counters["reads"] += examined;
    counters["score_info_records"] += written;
    if (umi) collectUmiModelData(ctx, shardBegin, shardEnd, reads, flagMask, rgToLibrary, params, *umi);
}
