/*
 * Groups reads into pair clusters and single-read clusters in two ways, and supplies edit
 * distances, one of which the coordinate strategy uses to compare bases. Both strategies sort the
 * caller's vector, split it into mate pairs and leftovers through splitPairs, and cluster the two
 * parts separately. The coordinate strategy reduces a pair or read to a small record, sorts the
 * records so that equal classes are adjacent, and walks them once, comparing neighbours. The
 * simple strategy buckets by read length and links items inside a bucket through connected
 * components. Cluster ids run on from pairs to singles, so the pairs have to be finished first.
 */
#include "algo/umi/cluster/ClusterUmiReads.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <deque>
#include <tuple>
#include <limits>
#include <list>
#include <map>
#include <utility>

#include "algo/umi/model/UMIParam.h"
#include "algo/umi/cluster/UmiGraph.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "base/hash/Crc32.h"
#include "base/Settings.h"
#include "readdata/bam/BamOrder.h"
#include "readdata/filters/BarcodeDistance.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// SAM flag bits 0x100 (secondary) and 0x800 (supplementary), handed to collectMatePairs.
constexpr int kMateExcludeMask = 0x900;

// One mate pair in canonical end order: index 0 of the three arrays is the same end throughout. In
// strand, bit 0 means end 0 is reverse and bit 1 means end 1 is; mapped uses the same two bits for
// mapped ends. The fields have no defaults, so pairInfo must set them all.
struct PairCoordInfo {
    int32_t tid[2];
    int64_t coord[2];
    BAMRead* read[2];
    uint8_t strand;
    uint8_t mapped;
    uint8_t molStrand;
};

struct SingleCoordInfo {
    int32_t tid;
    int32_t coord;
    BAMRead* read;
    uint8_t strand;
    uint8_t mapped;
};

const char* basesOf(const Read* r) { return reinterpret_cast<const char*>(r->getBases()); }

// A negative tolerance switches the base comparison off. It is tested first because the cast to
// size_t would turn it into a huge bound only after the costly distance had been computed.
// Tolerance 0 demands identical bases.
bool basesWithin(const Read* a, const Read* b, int tol) {
    return tol < 0 || read_edit_distance(a, b) <= size_t(tol);
}

// Keeps the low 32 bits, least significant byte first on any host, so the hashed bytes do not
// depend on the machine. A negative value wraps: -1 becomes four 0xff bytes.
void putLe32(uint8_t* p, int64_t v) {
    const uint32_t u = uint32_t(uint64_t(v));
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(u >> (8 * k));
}

// Least significant nibble first.
std::string hexKey(unsigned crc) {
    std::string s(8, '0');
    for (int k = 0; k < 8; ++k) s[size_t(k)] = "0123456789abcdef"[(crc >> (4 * k)) & 0xf];
    return s;
}

// The buffer is hashed whole, so moving a field or changing the size would change the keys.
std::string pairKey(const PairCoordInfo& i) {
    uint8_t buf[14] = {0};
    putLe32(buf + 4, i.coord[0]);
    putLe32(buf + 8, i.coord[1]);
    buf[12] = i.strand;
    buf[13] = i.molStrand;
    return hexKey(crc32Calc(0, buf, sizeof buf));
}

std::string singleKey(const SingleCoordInfo& i) {
    uint8_t buf[10] = {0};
    putLe32(buf + 4, i.coord);
    buf[8] = i.strand;
    return hexKey(crc32Calc(0, buf, sizeof buf));
}

// Expects the pair's canonical first end, so pairInfo calls it after the swap. The result only
// separates classes: it may be 0x40 or 1 for "set", and is compared just with values made under
// the same parameters.
uint8_t moleculeStrand(const UMIParam& p, const BAMRead* end0) {
    if (p.duplex == 0) return uint8_t(end0->flag & 0x40);
    const int digit = get_tag_last_digit(end0, p.umi_tag.c_str());
    if (digit != 0 && digit != 1) return 0;
    // Read 1 with digit 0 and read 2 with digit 1 both give 1, so the two fall into one class; the
    // opposite combinations give 0.
    if (p.duplex_umi_protocol == 0) return uint8_t((end0->flag & (digit == 0 ? 0x40 : 0x80)) ? 1 : 0);
    if (p.duplex_umi_protocol == 1) return uint8_t(end0->flag & 0x40);
    return 0;
}

PairCoordInfo pairInfo(const UMIParam& p, BAMRead* a, BAMRead* b) {
    PairCoordInfo i;
    i.read[0] = a;
    i.read[1] = b;
    for (int e = 0; e < 2; ++e) {
        i.tid[e] = i.read[e]->tid;
        i.coord[e] = unclipped_5prime_pos(i.read[e], true);
    }
    const bool mapped0 = !(a->flag & 0x4), mapped1 = !(b->flag & 0x4);
    // Puts the end with the lower contig, then the lower coordinate, first, so that two pairs with
    // the same ends compare equal whichever mate came first. Ends at 500 and 200 on one contig are
    // swapped. An unmapped end also yields to a mapped one.
    const bool swap = i.tid[1] < i.tid[0] || (i.tid[1] == i.tid[0] && i.coord[1] < i.coord[0]) || (!mapped0 && mapped1);
    if (swap) {
        std::swap(i.read[0], i.read[1]);
        std::swap(i.tid[0], i.tid[1]);
        std::swap(i.coord[0], i.coord[1]);
    }
    // Strand and mapped bits are read from the reordered ends; taking them before the swap would
    // attach them to the wrong coordinates.
    i.strand = uint8_t(((i.read[0]->flag & 0x10) ? 1 : 0) | ((i.read[1]->flag & 0x10) ? 2 : 0));
    i.mapped = uint8_t((!(i.read[0]->flag & 0x4) ? 1 : 0) | (!(i.read[1]->flag & 0x4) ? 2 : 0));
    i.molStrand = moleculeStrand(p, i.read[0]);
    return i;
}

// Sorted reads split into mate pairs (two consecutive entries) and the rest.
void splitPairs(std::vector<BAMRead*>& reads, std::vector<BAMRead*>& pairList, std::vector<BAMRead*>& single) {
    std::list<Read*> rest(reads.begin(), reads.end()), paired;
    collectMatePairs(rest, paired, kMateExcludeMask);
    for (Read* r : paired) pairList.push_back(static_cast<BAMRead*>(r));
    for (Read* r : rest) single.push_back(static_cast<BAMRead*>(r));
}

// Compares the non-coordinate fields that lead the sort order in cluster. The two lists must
// agree, or pairs of one class would no longer be adjacent in the walk.
bool sameClassPair(const PairCoordInfo& a, const PairCoordInfo& b) {
    return a.tid[0] == b.tid[0] && a.tid[1] == b.tid[1] && a.strand == b.strand && a.mapped == b.mapped &&
           a.molStrand == b.molStrand;
}

// The setting is read at the first call and kept for the life of the process; later changes have
// no effect.
bool readRangeUnsetSwitch() {
    static const bool value = settingIsSet(Setting::Rev1640);
    return value;
}

}  // namespace

ClusterUmiReadsByCoord::ClusterUmiReadsByCoord(const UMIParam* param)
    : ClusterUmiReads(param), rangeUnset_(readRangeUnsetSwitch()) {}

void ClusterUmiReadsByCoord::cluster(const ReadFileHeader&, std::vector<BAMRead*>& reads,
                                     PairedReadClusterArray& pairs, SingleReadClusterArray& singles) const {
    pairs.clear();
    singles.clear();
    const UMIParam& p = *param_;
    // This order also breaks ties further down, since the later sorts are stable.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const BAMRead* a, const BAMRead* b) { return bam_order_less(&a->bam, &b->bam); });
    std::vector<BAMRead*> pairList, single;
    splitPairs(reads, pairList, single);

    std::vector<PairCoordInfo> pinfo;
    for (size_t k = 0; k + 1 < pairList.size(); k += 2) pinfo.push_back(pairInfo(p, pairList[k], pairList[k + 1]));
    // Equal classes adjacent, by position within a class, so the walk can join
    // neighbours; ties keep the sorted read order.
    std::stable_sort(pinfo.begin(), pinfo.end(), [](const PairCoordInfo& a, const PairCoordInfo& b) {
        return std::tie(a.tid[0], a.tid[1], a.strand, a.mapped, a.molStrand, a.coord[0], a.coord[1]) <
               std::tie(b.tid[0], b.tid[1], b.strand, b.mapped, b.molStrand, b.coord[0], b.coord[1]);
    });
    const int64_t tol = p.coord_cmp_tol;
    int nextId = 0;
    PairedReadCluster cur;
    // Must run before cur is used again after a move into pairs. The widest possible span stands
    // for "no range known" and remains if no pair of the cluster supplies one.
    auto startPair = [&]() {
        cur = PairedReadCluster();
        cur.id = nextId++;
        cur.spanBegin = std::numeric_limits<int64_t>::min();
        cur.spanEnd = std::numeric_limits<int64_t>::max();
    };
    // Tells whether cur already has a real span. It belongs to the current cluster, so it is
    // cleared whenever a new one starts.
    bool rangeSet = false;
    if (!pinfo.empty()) startPair();
    for (size_t k = 0; k < pinfo.size(); ++k) {
        const PairCoordInfo& info = pinfo[k];
        // Only pairs on one contig with both ends mapped, end 0 forward and end 1 reverse,
        // contribute a span. For them pairInfo has already ordered the coordinates, which is what
        // the assertion states.
        if (!rangeUnset_ && info.tid[0] == info.tid[1] && info.strand == 2 && info.mapped == 3) {
            assert(info.coord[1] >= info.coord[0] && "info.coord[1] >= info.coord[0]");
            // The first such pair replaces the extreme defaults, as min and max against them would
            // never narrow the span. Later pairs widen it: 100..250 followed by 98..251 gives [98,
            // 252), the end being exclusive.
            if (!rangeSet) {
                cur.spanBegin = info.coord[0];
                cur.spanEnd = info.coord[1] + 1;
                rangeSet = true;
            } else {
                cur.spanBegin = std::min(cur.spanBegin, info.coord[0]);
                cur.spanEnd = std::max(cur.spanEnd, info.coord[1] + 1);
            }
        }
        // An empty key marks the first pair, so the cluster is named after its lowest pair in sort
        // order.
        if (cur.key.empty()) cur.key = pairKey(info);
        cur.pairs.emplace_back(info.read[0], info.read[1]);
        if (k + 1 == pinfo.size()) {
            pairs.push_back(std::move(cur));
            break;
        }
        const PairCoordInfo& next = pinfo[k + 1];
        // The comparison is with the direct neighbour, not with the start of the cluster, so
        // clusters can chain: with tolerance 2, first coordinates 100, 102 and 104 end up together
        // if the rest agrees.
        const bool joins = sameClassPair(info, next) && std::llabs(next.coord[0] - info.coord[0]) <= tol &&
                           std::llabs(next.coord[1] - info.coord[1]) <= tol &&
                           basesWithin(next.read[0], info.read[0], p.edit_dist_tol) &&
                           basesWithin(next.read[1], info.read[1], p.edit_dist_tol);
        if (!joins) {
            pairs.push_back(std::move(cur));
            startPair();
            rangeSet = false;
        }
    }

    // Singles go through the same sort and neighbour walk, with one end and no span.
    std::vector<SingleCoordInfo> sinfo;
    for (BAMRead* r : single) {
        SingleCoordInfo i;
        i.tid = r->tid;
        i.coord = int32_t(unclipped_5prime_pos(r, true));
        i.read = r;
        i.strand = (r->flag & 0x10) ? 1 : 0;
        i.mapped = (r->flag & 0x4) ? 0 : 1;
        sinfo.push_back(i);
    }
    std::stable_sort(sinfo.begin(), sinfo.end(), [](const SingleCoordInfo& a, const SingleCoordInfo& b) {
        return std::tie(a.tid, a.strand, a.mapped, a.coord) < std::tie(b.tid, b.strand, b.mapped, b.coord);
    });
    // Single clusters continue the pair count; the count starts at 1.
    nextId = pairs.empty() ? 1 : int(pairs.size());
    SingleReadCluster scur;
    auto startSingle = [&]() {
        scur = SingleReadCluster();
        scur.id = nextId++;
    };
    if (!sinfo.empty()) startSingle();
    for (size_t k = 0; k < sinfo.size(); ++k) {
        const SingleCoordInfo& info = sinfo[k];
        if (scur.key.empty()) scur.key = singleKey(info);
        scur.reads.push_back(info.read);
        if (k + 1 == sinfo.size()) {
            singles.push_back(std::move(scur));
            break;
        }
        const SingleCoordInfo& next = sinfo[k + 1];
        const bool joins = next.tid == info.tid && next.strand == info.strand && next.mapped == info.mapped &&
                           std::llabs(int64_t(next.coord) - info.coord) <= tol &&
                           basesWithin(next.read, info.read, p.edit_dist_tol);
        if (!joins) {
            singles.push_back(std::move(scur));
            startSingle();
        }
    }
}

namespace {

// Single-linkage groups of items [0, n) under linked(i, j), each ascending,
// in the order of their first item.
template <class Linked>
std::vector<std::vector<int>> linkageGroups(int n, Linked linked) {
    std::deque<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i) {
        // The self edge makes an unlinked item a vertex. With three items and only 0 and 1 linked,
        // item 2 would otherwise be missing from the result.
        edges.emplace_back(i, i);
        for (int j = i + 1; j < n; ++j)
            if (linked(i, j)) edges.emplace_back(i, j);
    }
    std::vector<std::vector<int>> groups;
    getConnectedComponents(edges, groups);
    return groups;
}

}  // namespace

void ClusterUmiReadsSimple::cluster(const ReadFileHeader&, std::vector<BAMRead*>& reads,
                                    PairedReadClusterArray& pairs, SingleReadClusterArray& singles) const {
    pairs.clear();
    singles.clear();
    // Ordering by name fixes the item order inside the buckets, and with it the group order; equal
    // names keep their input order.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const BAMRead* a, const BAMRead* b) { return strcmp(a->qname, b->qname) < 0; });
    std::vector<BAMRead*> pairList, single;
    splitPairs(reads, pairList, single);
    const int64_t window = param_->group_window;

    // Bucketing by both lengths lets the Hamming distance run over l0 and l1 bases of either pair.
    // The key is ordered, so lengths (100, 150) and (150, 100) never meet.
    std::map<std::pair<int, int>, std::vector<std::pair<BAMRead*, BAMRead*>>> pairBuckets;
    for (size_t k = 0; k + 1 < pairList.size(); k += 2)
        pairBuckets[{pairList[k]->len, pairList[k + 1]->len}].emplace_back(pairList[k], pairList[k + 1]);
    std::map<int, std::vector<BAMRead*>> singleBuckets;
    for (BAMRead* r : single) singleBuckets[r->len].push_back(r);

    int nextId = 0;
    for (const auto& bucket : pairBuckets) {
        const auto& v = bucket.second;
        const int l0 = bucket.first.first, l1 = bucket.first.second;
        auto groups = linkageGroups(int(v.size()), [&](int i, int j) {
            const int64_t d = hammingDistance(basesOf(v[size_t(i)].first), basesOf(v[size_t(j)].first), l0) +
                              int64_t(hammingDistance(basesOf(v[size_t(i)].second), basesOf(v[size_t(j)].second), l1));
            // The two ends share one budget: with window 1, distances 2 and 0 still link, while 2
            // and 1 do not.
            return d <= 2 * window;
        });
        for (const auto& g : groups) {
            PairedReadCluster c;
            c.id = nextId++;
            for (int i : g) c.pairs.push_back(v[size_t(i)]);
            pairs.push_back(std::move(c));
        }
    }
    // Numbering continues from the pairs, and starts at 0 if there are none. As with the pairs
    // above, key stays empty.
    for (const auto& bucket : singleBuckets) {
        const auto& v = bucket.second;
        const int len = bucket.first;
        auto groups = linkageGroups(int(v.size()), [&](int i, int j) {
            return hammingDistance(basesOf(v[size_t(i)]), basesOf(v[size_t(j)]), len) <= window;
        });
        for (const auto& g : groups) {
            SingleReadCluster c;
            c.id = nextId++;
            for (int i : g) c.reads.push_back(v[size_t(i)]);
            singles.push_back(std::move(c));
        }
    }
}

// Cell (i, j) of the row-major table holds the distance between the first i characters of a and
// the first j of b. The borders are pure deletions or insertions, so an empty string gives the
// other's length.
size_t edit_distance(const char* a, const char* b, size_t lenA, size_t lenB, int transpositions) {
    const size_t w = lenB + 1;
    std::vector<uint64_t> d((lenA + 1) * w);
    for (size_t i = 0; i <= lenA; ++i) d[i * w] = i;
    for (size_t j = 0; j <= lenB; ++j) d[j] = j;
    for (size_t i = 1; i <= lenA; ++i) {
        for (size_t j = 1; j <= lenB; ++j) {
            const uint64_t c = a[i - 1] != b[j - 1] ? 1 : 0;
            uint64_t v = std::min(std::min(d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1), d[(i - 1) * w + j - 1] + c);
            // "AC" against "CA" costs 1 here and 2 without transpositions. Adding c rather than 1
            // keeps a swap of two equal characters free.
            if (transpositions == 1 && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[(i - 2) * w + j - 2] + c);
            d[i * w + j] = v;
        }
    }
    return size_t(d[lenA * w + lenB]);
}

size_t read_edit_distance(const Read* a, const Read* b) {
    // Negative lengths are clamped to 0 before the conversion to unsigned.
    return edit_distance(basesOf(a), basesOf(b), size_t(std::max(a->len, 0)), size_t(std::max(b->len, 0)), 0);
}

namespace {

// One traceback cell. dist is minimised on its own, while matches and qsum describe the preferred
// path, which need not be the path that gave dist.
struct ED_Info {
    uint64_t dist = 0;
    uint64_t matches = 0;
    uint64_t qsum = 0;
};

// More matches, then a larger quality sum.
bool betterOrEqual(const ED_Info& x, const ED_Info& y) {
    return x.matches > y.matches || (x.matches == y.matches && x.qsum >= y.qsum);
}

}  // namespace

// Fills distance and path preference in one pass, then walks back from the last cell. For "AC"
// against "AG" it returns 1 and matched holds only position 0.
size_t edit_distance_traceback(const char* a, const char* b, const char* qualA, const char* qualB, size_t lenA,
                               size_t lenB, std::vector<int>& matched) {
    matched.clear();
    const size_t w = lenB + 1;
    std::vector<ED_Info> m((lenA + 1) * w);
    for (size_t i = 0; i <= lenA; ++i) m[i * w].dist = i;
    for (size_t j = 0; j <= lenB; ++j) m[j].dist = j;
    // Without both quality strings qsum stays 0 and only the match count decides.
    const bool withQuals = qualA && qualB;
    for (size_t i = 1; i <= lenA; ++i) {
        for (size_t j = 1; j <= lenB; ++j) {
            const ED_Info& up = m[(i - 1) * w + j];
            const ED_Info& left = m[i * w + j - 1];
            const ED_Info& diag = m[(i - 1) * w + j - 1];
            ED_Info& cell = m[i * w + j];
            const bool eq = a[i - 1] == b[j - 1];
            cell.dist = std::min(std::min(up.dist + 1, left.dist + 1), diag.dist + (eq ? 0 : 1));
            // Equal characters take the diagonal. Unequal ones are never aligned to each other on
            // the path: it skips a character of a or of b, although dist may count a substitution.
            if (eq) {
                cell.matches = diag.matches + 1;
                cell.qsum = diag.qsum;
                if (withQuals)
                    cell.qsum += uint64_t(static_cast<unsigned char>(qualA[i - 1])) +
                                 uint64_t(static_cast<unsigned char>(qualB[j - 1]));
            } else {
                const ED_Info& from = betterOrEqual(up, left) ? up : left;
                cell.matches = from.matches;
                cell.qsum = from.qsum;
            }
        }
    }
    size_t i = lenA, j = lenB;
    // Repeats the choices of the fill loop, including the tie that goes to up; a different rule
    // here would leave the path whose matches and qsum were added up. Once either string is used
    // up, no match can follow.
    while (i >= 1 && j >= 1) {
        if (a[i - 1] == b[j - 1]) {
            matched.push_back(int(i - 1));
            --i;
            --j;
        } else if (betterOrEqual(m[(i - 1) * w + j], m[i * w + j - 1])) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matched.begin(), matched.end());
    return size_t(m[lenA * w + lenB].dist);
}
