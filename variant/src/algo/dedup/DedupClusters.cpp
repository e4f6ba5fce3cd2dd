// Read clusters for the UMI consensus: runs of equal duplicate signatures cut
// into paired and single-read clusters, runs of half pairs turned into
// single-read clusters, the duplex strand bit of a pair signature, and the
// split of single-read clusters by 5' position within a tolerance.
#include <cassert>
#include <cstdint>
#include <stdexcept>

#include "algo/dedup/DedupImpl.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/reads/Read.h"

namespace {

// Entries that compare equal must already be adjacent, because clusters are cut wherever two
// neighbours differ. buildReadClusters gathers each run of pairs and lets reclassify_pc decide
// whether it stays paired or becomes single reads, then cuts the single entries the same way.
// groupSingleClustersByUmi later takes the finished single clusters, rebuilds an entry per read,
// regroups them by position and sends them through buildReadClusters again.
BAMRead* asBam(Read* r) { return dynamic_cast<BAMRead*>(r); }

}  // namespace

// Returns 0 when the run stays paired, 1 when it was moved into the single cluster, and -1 when it
// was moved but a reverse read starts outside the signature's span. One missing end is enough to
// make the whole run single.
int reclassify_pc(PairedReadCluster& paired, SingleReadCluster& single, const PairInfo& info) {
    int null1 = 0, null2 = 0;
    for (const auto& p : paired.pairs) {
        null1 += p.first == nullptr;
        null2 += p.second == nullptr;
    }
    // A run may lack first ends or second ends, but not both, even in different pairs.
    if (null1 && null2) throw std::logic_error("!(null1 && null2)");
    if (!null1 && !null2) {
        paired.key = signatureKey(info);
        bool ordered = true;
        for (const auto& p : paired.pairs)
            if (!(p.first->pos < p.second->end)) ordered = false;
        // The span is half-open: pos1 100 and pos2 250 give [100, 251). Other layouts get the
        // widest range, which sets no bound.
        if (info.mateContig == 0 && info.orientation == 2 && ordered) {
            paired.spanBegin = info.pos1;
            paired.spanEnd = int64_t(info.pos2) + 1;
        } else {
            paired.spanBegin = INT64_MIN;
            paired.spanEnd = INT64_MAX;
        }
        return 0;
    }
    single.reads.clear();
    single.scores.clear();
    single.key = signatureKey(info);
    const bool firsts = null2 != 0;
    for (size_t i = 0; i < paired.pairs.size(); ++i) {
        single.reads.push_back(firsts ? paired.pairs[i].first : paired.pairs[i].second);
        if (i < paired.scores.size()) single.scores.push_back(paired.scores[i]);
    }
    if (firsts) {
        single.position = info.pos1;
        return 1;
    }
    single.position = info.pos2;
    if (info.nsections.empty() || info.mateContig != 0) return 1;
    // With pos1 100 and pos2 250, a reverse read starting at 249 passes, while one at 90 or 250
    // makes the result -1.
    if (info.orientation == 2)
        for (const BAMRead* r : single.reads)
            if (r && (r->flag & 0x10) && (int64_t(r->pos) < info.pos1 || int64_t(r->pos) >= info.pos2)) return -1;
    return 1;
}

void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& pairedOut, SingleReadClusterArray& singleOut) {
    // One counter numbers both outputs, so ids are unique within a call and start again at 0 in
    // the next.
    int nextId = 0;
    PairedReadCluster run;
    SingleReadCluster scratch;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const PairInfo& e = pairs[i];
        run.pairs.emplace_back(asBam(e.read1), asBam(e.read2));
        run.scores.push_back(e.score);
        if (i + 1 < pairs.size() && pairInfoEqual(e, pairs[i + 1])) continue;
        const int kind = reclassify_pc(run, scratch, e);
        if (kind == 0) {
            run.id = nextId++;
            pairedOut.push_back(run);
        } else {
            scratch.id = nextId++;
            scratch.spanMismatch = kind == -1 ? 1 : 0;
            singleOut.push_back(scratch);
            scratch.reads.clear();
            scratch.scores.clear();
            scratch.spanMismatch = 0;
        }
        run.pairs.clear();
        run.scores.clear();
    }
    SingleReadCluster cluster;
    for (size_t i = 0; i < singles.size(); ++i) {
        const SingleInfo& e = singles[i];
        if (cluster.reads.empty()) {
            cluster.key = signatureKey(e);
            cluster.position = e.pos;
        }
        cluster.reads.push_back(asBam(e.read));
        cluster.scores.push_back(e.score);
        if (i + 1 < singles.size() && singleInfoEqual(e, singles[i + 1])) continue;
        cluster.id = nextId++;
        singleOut.push_back(cluster);
        cluster.reads.clear();
        cluster.scores.clear();
    }
}

// Bit 1 joins the two strands of a duplex: tag digit 0 with read 1 in first place and digit 1 with
// read 2 there both set it. Without a usable digit only bits 0x10 and 0x80 survive.
uint8_t duplexStrandInfo(uint8_t strandInfo, const Read* first, const Read* second, const std::string& umiTag,
                         bool disabled) {
    uint8_t s = uint8_t(strandInfo & (0x10 | 0x80));
    if (disabled || umiTag.size() != 2) return s;
    const BAMRead* tagged = dynamic_cast<const BAMRead*>(first ? first : second);
    const int digit = tagged ? get_tag_last_digit(tagged, umiTag.c_str()) : -1;
    if (digit != 0 && digit != 1) return s;
    bool leftFirst, leftSecond;
    if (first) {
        leftFirst = first->flag & 0x40;
        leftSecond = first->flag & 0x80;
    } else if (second) {
        // Only the second end is present, so the first end's role is inferred as the opposite: a
        // second end flagged 0x80 means the absent one is read 1.
        leftFirst = second->flag & 0x80;
        leftSecond = second->flag & 0x40;
    } else {
        return s;
    }
    if ((digit == 0 && leftFirst) || (digit == 1 && leftSecond)) s |= 1;
    return s;
}

void setSinglePositions(SingleInfo& si, const Read* r, const DedupParams& params) {
    if ((r->flag & 0x1) || params.coord_tol == 0 || params.coord_end5_only) {
        si.pos = fivePrimePos(r, params.clip != 0);
        si.pos3 = 0;
    } else {
        int lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        si.pos = int32_t(r->pos) - lead;
        si.pos3 = int32_t(r->end) - trail;
    }
}

void DedupImpl::groupSingleClustersByUmi(const DedupParams& params, SingleReadClusterArray& clusters,
                                         thread_coop* pool) {
    if (params.coord_tol == 0) return;
    SingleReadClusterArray output;
    std::vector<SingleInfo> entries;
    const std::vector<PairInfo> noPairs;
    PairedReadClusterArray unusedPairs;
    for (const SingleReadCluster& q : clusters) {
        if (q.reads.size() == 1) {
            output.push_back(q);
            continue;
        }
        entries.clear();
        for (BAMRead* r : q.reads) {
            // Null reads are dropped here, so a cluster holding nothing else leaves no output.
            if (!r) continue;
            SingleInfo si;
            si.library = 0;
            setSinglePositions(si, r, params);
            si.strand = (r->flag & 0x10) && (!params.single_ended || params.coord_end5_only) ? 1 : 0;
            si.ordinal = 0;
            si.score = readScore(r);
            si.mapped = 1;
            // The flags 0x100 and 0x800 don't fit in eight bits and are remapped: 0x900 becomes
            // 0x90.
            si.role = uint8_t(((r->flag & 0x100) ? 0x10 : 0) | ((r->flag & 0x800) ? 0x80 : 0));
            if (params.rna) merge_read_n_sections(r, si.nsections);
            si.read = r;
            si.group = -1;
            entries.push_back(std::move(si));
        }
        groupSinglesWithTolerance(entries, true, true, params.coord_tol, false, pool);
        const size_t at = output.size();
        buildReadClusters(noPairs, entries, unusedPairs, output);
        for (size_t i = at; i < output.size(); ++i) {
            // The rebuilt keys come from the temporary entries with library 0, so each piece takes
            // back the key and tag of the cluster it was split from.
            output[i].key = q.key;
            output[i].tag = q.tag;
        }
    }
    clusters.swap(output);
}
