// Consensus of the single-read clusters of a region and the region scheduler:
// clusters split into UMI groups, one consensus record (or representative
// read) per group, the group's reads written as duplicates, statistics.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiConsensusImpl.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiModel.h"
#include "algo/umi/consensus/UmiNSectionConsensus.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "base/ParallelSort.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace umiconsensus {

// The settings are read once, at the first call, and later changes to them have no effect.
// Initialisation of a local static is thread-safe, so pool threads may call this freely.
const EnvSwitches& envSwitches() {
    static const EnvSwitches s = [] {
        EnvSwitches e;
        e.skipGroupIndex = settingNumber(Setting::SkipGroupIndex) != 0;
        e.debugTagMatch = settingIsSet(Setting::DebugTagMatch);
        e.skipOverlapConsensus = settingIsSet(Setting::SkipOverlapConsensus);
        e.debugLocalRealign = settingIsSet(Setting::DebugLocalRealign);
        return e;
    }();
    return s;
}

// The window is half-open: a record at end belongs to the next window, so adjoining windows never
// both claim it.
bool inWindow(int64_t p, Locus begin, Locus end) { return p >= int64_t(begin) && p < int64_t(end); }

// A tag name that is not two characters long, such as an option left empty, writes nothing. The
// length passed includes the NUL that ends a Z value.
void setTextTag(bam1_t* b, const std::string& tag, const std::string& value) {
    if (tag.size() != 2) return;
    if (bam1_aux_set(b, tag.c_str(), 'Z', int(value.size() + 1), reinterpret_cast<const uint8_t*>(value.c_str())) <
        0)
        throw std::bad_alloc();
}

void eraseTag(bam1_t* b, const char tag[2]) {
    if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_erase(b, p);
}

// The caller owns the returned record; it is destroyed here only when the conversion throws.
bam1_t* readToRecord(const Read* r) {
    bam1_t* b = bam1_init();
    if (!b) throw std::bad_alloc();
    try {
        r->toBam(b);
    } catch (...) {
        bam1_destroy(b);
        throw;
    }
    return b;
}

// Each call adds at most 1023 characters; a longer piece is cut.
void addLine(std::string& text, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    text += buf;
}

// Slots are numbered from edit distance 1: an entry with ed 1 and fromSize 3 adds 1 to
// eccGroups[0] and 3 to eccReads[0]. Distances above kEccEdits have no slot and are left out. The
// window starts at statBegin here, not at the start of the output window.
void countCorrections(const ReadAndEdList& records, Locus statBegin, Locus end, ConsensusStat& stat) {
    for (const ReadAndEd& e : records) {
        if (!e.read || !inWindow(int64_t(e.read->pos), statBegin, end)) continue;
        if (e.fromSize != 0) {
            if (e.ed >= 1 && e.ed <= ConsensusStat::kEccEdits) {
                stat.eccGroups[e.ed - 1] += 1;
                stat.eccReads[e.ed - 1] += e.fromSize;
            }
            if (e.minEdCount > 1 && e.minEd >= 1 && e.minEd <= ConsensusStat::kEccEdits) {
                stat.ambiguousEccGroups[e.minEd - 1] += 1;
                stat.ambiguousEccReads[e.minEd - 1] += e.fromSize;
            }
        }
        if (envSwitches().debugTagMatch) std::fputs(e.message, stderr);
    }
}

// The -1 for an unusable tag name is no strand, so consensusSingleDuplex then takes its simplex
// path.
int strandClass(const BAMRead* r, const std::string& tag) {
    return tag.size() == 2 ? get_tag_last_digit(r, tag.c_str()) : -1;
}

// Rewrites the likelihoods in place. A missing error model, or one without an entry for (2, 0),
// leaves them as they were.
void applyDuplexModels(const UMI_MODEL::UMIErrorModel* baseModel, const UMI_MODEL::UMIErrorModel* indelModel,
                       StrandLikelihoods& s) {
    if (baseModel)
        if (const UMI_MODEL::ErrorModel* m = baseModel->getModel(2, 0))
            m->applyModelMany(s.base.data(), int(s.base.size()));
    if (indelModel)
        if (const UMI_MODEL::ErrorModel* m = indelModel->getModel(2, 0))
            m->applyModelMany(s.indel.data(), int(s.indel.size()));
}

// The counts of the duplex step go to fields of their own, so they do not mix with those of the
// strand calls before it.
void addDuplexCounts(const ConsensusStat& from, ConsensusStat& to) {
    to.duplexNobs += from.nobs;
    to.duplexNsub += from.nsub;
    to.duplexNins += from.nins;
    to.duplexNdel += from.ndel;
}

}  // namespace umiconsensus

using namespace umiconsensus;

// The batch owns the records in out until handOver empties it, so a batch dropped after an
// exception frees them here. farHalves and readCopies hold the same pointers without owning them.
ConsensusBatch::~ConsensusBatch() {
    for (auto& r : out) bam1_destroy(r.first);
}

// Cuts the clusters into consecutive index ranges [first, second) and tells whether they are to be
// queued on the pool. A cluster is never split. If the limit were 100, clusters of 60, 50 and 10
// single reads would give [0, 2), closed when the sum reaches 110, and [2, 3).
bool planConsensusBatches(const std::vector<size_t>& unitsPerCluster, int readsPerUnit, bool pool,
                          std::vector<std::pair<int, int>>& ranges) {
    ranges.clear();
    const int n = int(unitsPerCluster.size());
    size_t total = 0;
    for (size_t u : unitsPerCluster) total += u;
    // Small or poolless work becomes one range for the calling thread. With no clusters that range
    // is (0, 0), over which the consensus loop does nothing.
    if (n == 0 || total <= kConsensusBatchLimit || !pool) {
        ranges.emplace_back(0, n);
        return false;
    }
    size_t running = 0;
    int first = 0;
    for (int i = 0; i < n; ++i) {
        running += unitsPerCluster[size_t(i)] * size_t(readsPerUnit);
        // The last cluster closes its range whatever the sum, so no remainder is left over.
        if (running > kConsensusBatchLimit - 1 || i == n - 1) {
            ranges.emplace_back(first, i + 1);
            first = i + 1;
            running = 0;
        }
    }
    return true;
}

// Writes a read of the group as a duplicate that carries the group's key. A representative is
// skipped because it already stands in the output as the group's record, and a read outside the
// window is left to the region it starts in.
void UmiContext::emitDuplicate(const Read* r, const ReadGroup* rg, const ReadCluster& g, Locus begin, Locus end,
                               ConsensusBatch& batch) const {
    if (!r || batch.representatives.count(const_cast<Read*>(r)) || !inWindow(int64_t(r->pos), begin, end)) return;
    bam1_t* b = readToRecord(r);
    // The batch takes ownership before the tags are set, so a failure in setTextTag does not lose
    // the record.
    batch.out.emplace_back(b, rg);
    batch.readCopies.emplace_back(b, r);
    b->core.flag |= 0x400;
    setTextTag(b, "MI", g.key);
    if (tagCorrectedUmi && !g.tag.empty()) setTextTag(b, param.umi_tag, g.tag);
}

void UmiContext::polishConsensusReads(std::deque<bam1_t*>& records) const {
    if (!polishSoftClips) return;
    // Owned, so that a pool thread's copy goes with the thread.
    thread_local BamRecordPtr savedRecord;
    if (!savedRecord) savedRecord.reset(bam1_init());
    bam1_t* const saved = savedRecord.get();
    if (!saved) throw std::bad_alloc();
    for (bam1_t* b : records) {
        // Polishing edits the record in place, so the copy has to be taken first to have something
        // to go back to.
        if (!bam1_assign(saved, b)) throw std::bad_alloc();
        if (polish_soft_clips(b, refBases.data(), int(refStart), int(refEnd), int(polishSoftClips)) &&
            (bam1_extended_flags(b) & 0x10)) {
            // An irregular CIGAR would lose the molecule: keep it unpolished.
            if (!bam1_assign(b, saved)) throw std::bad_alloc();
        }
    }
}

// Appends the group's record or records to those already there. With a consensus caller the reads
// are merged; without one the first read is converted as it stands, so the caller must have sorted
// the best read to the front. An empty group adds nothing.
void UmiContext::consensusSingleGroup(const SingleReadCluster& g, const std::string& name,
                                      std::deque<bam1_t*>& records, std::set<Read*>* representatives,
                                      ConsensusStat& stat) const {
    // Marks where this call's records start, so that the size tag is not put on earlier ones.
    const size_t before = records.size();
    if (g.reads.empty()) return;
    if (consensusCaller) {
        // One scratch array per thread: batches run at the same time, and the array keeps its
        // capacity from group to group.
        thread_local ReadArray reads;
        reads.assign(g.reads.begin(), g.reads.end());
        const std::pair<long int, long int> range(LONG_MIN, LONG_MAX);
        // The sectioned consensus gets the first try; the plain call follows only when it reports
        // false.
        if (!consensus_with_Nsections(consensusCaller, rnaConsensusCaller, name, range, reads, records, stat)) {
            const int64_t region[2] = {INT64_MIN, INT64_MAX};
            consensusCaller->consensusGroup(name, region, reads, nullptr, records, stat, nullptr);
        }
    } else {
        // The insertion keeps emitDuplicate from writing this read a second time and lets handOver
        // take it off the duplicate set.
        if (representatives) representatives->insert(g.reads[0]);
        records.push_back(readToRecord(g.reads[0]));
    }
    // In duplex mode consensusSingleDuplex sets this tag itself, on every path that yields
    // records.
    if (param.duplex <= 0) {
        const std::string n = std::to_string(g.reads.size());
        for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, n);
    }
    if (g.reads[0]->flag & 0x1) stat.simplexNonOverlappedGroups += 1;
}

// Splits a group by strand, calls a consensus for each strand and then one over the two results.
// Returns 2 when both strands have reads and 1 otherwise; this is not the number of records, since
// two strand records may remain. The group must not be empty, and both callers must be set.
int UmiContext::consensusSingleDuplex(const SingleReadCluster& g, const std::string& name,
                                      std::deque<bam1_t*>& records, ConsensusStat& stat) const {
    const size_t before = records.size();
    SingleReadCluster cls[2];
    bool anyClass2 = false;
    for (BAMRead* r : g.reads) {
        int c = strandClass(r, param.umi_tag);
        // Class 2 does not name a strand, so it is derived from read order and mate position. A
        // first read at 100 with its mate at 300 gets 0, and that mate, a second read whose mate
        // lies before it, also gets 0. With the roles swapped, both get 1. The two ends of a
        // molecule thus agree.
        if (c == 2) {
            anyClass2 = true;
            const bool first = (r->flag & 0x40) != 0;
            const bool mateFirst = (r->flag & 0x1) && (r->mtid < r->tid || (r->mtid == r->tid && r->mpos < int(r->pos)));
            c = mateFirst ? (first ? 1 : 0) : (first ? 0 : 1);
        }
        // Only 0 and 1 are strands: such a group takes the simplex consensus.
        if (c != 0 && c != 1) {
            // The whole group goes to the simplex call, and whatever was sorted into cls so far is
            // ignored. The size tag is set here because consensusSingleGroup leaves it out in
            // duplex mode.
            consensusSingleGroup(g, name, records, nullptr, stat);
            const std::string n = std::to_string(g.reads.size());
            for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, n);
            return 1;
        }
        cls[c].reads.push_back(r);
    }
    // Strand names build on this: "X" becomes "X-D2-D0" for strand 0 of a group with class 2
    // reads, and "X-D0" without them.
    const std::string base = anyClass2 ? name + "-D2" : name;
    // Three reads on strand 0 and two on strand 1 give "3,2"; a group seen on one strand only
    // gives, say, "3,0".
    const std::string sizes = std::to_string(cls[0].reads.size()) + "," + std::to_string(cls[1].reads.size());
    int result;
    // With a single strand there is nothing to combine, so its simplex consensus is the result,
    // named after the strand it came from.
    if (cls[0].reads.empty() || cls[1].reads.empty()) {
        const int c = cls[0].reads.empty() ? 1 : 0;
        SingleReadCluster one;
        one.id = g.id;
        one.key = g.key;
        one.tag = g.tag;
        one.position = g.position;
        one.spanMismatch = g.spanMismatch;
        one.reads = cls[c].reads;
        consensusSingleGroup(one, base + "-D" + std::to_string(c), records, nullptr, stat);
        result = 1;
    } else {
        // Each strand call fills its likelihoods here, and the duplex call takes them as priors.
        // They are per thread because batches run at the same time.
        thread_local StrandLikelihoods strands[2];
        thread_local ReadArray reads;
        int counts[2];
        const int64_t region[2] = {INT64_MIN, INT64_MAX};
        for (int c = 0; c < 2; ++c) {
            reads.assign(cls[c].reads.begin(), cls[c].reads.end());
            counts[c] = consensusCaller->consensusGroup(base + "-D" + std::to_string(c), region, reads, nullptr,
                                                        records, stat, &strands[c]);
        }
        // One record per strand, else the strand records stay as simplex.
        if (counts[0] == 1 && counts[1] == 1 && records.size() == before + 2) {
            if (duplexBaseModel || duplexIndelModel)
                for (auto& s : strands) applyDuplexModels(duplexBaseModel, duplexIndelModel, s);
            std::unique_ptr<BAMRead> strandReads[2];
            for (int c = 0; c < 2; ++c) strandReads[c].reset(new BAMRead(records[before + size_t(c)], nullptr, 0));
            // The strand records give way to the single consensus over both, so they are destroyed
            // and taken off before the duplex call appends its own.
            while (records.size() > before) {
                bam1_destroy(records.back());
                records.pop_back();
            }
            reads.assign({strandReads[0].get(), strandReads[1].get()});
            std::vector<StrandLikelihoods*> priors{&strands[0], &strands[1]};
            // For an unmapped strand record the duplex call gets no priors.
            const bool unmapped = (reads[0]->flag & 0x4) != 0;
            // A separate statistic keeps the duplex call's counts apart; addDuplexCounts carries
            // over just the four base and indel counts.
            ConsensusStat duplexStat;
            duplexConsensusCaller->consensusGroup(base, region, reads, unmapped ? nullptr : &priors, records,
                                                  duplexStat, nullptr);
            addDuplexCounts(duplexStat, stat);
        }
        result = 2;
    }
    for (size_t i = before; i < records.size(); ++i) setTextTag(records[i], param.group_size_tag, sizes);
    if (g.reads[0]->flag & 0x1) {
        // Groups without class 2 reads use slots 1 and 2, those with them slots 31 and 32.
        stat.duplexHist[result + (anyClass2 ? 30 : 0)] += 1;
        stat.duplexNonOverlappedGroups += 1;
    }
    return result;
}

// Handles clusters [first, last) and writes only to batch, which lets several ranges run at once
// on a const context. Each cluster is split into UMI groups if there is an error-correction model.
// Each group is then sorted, called or represented by its first read, clipped to the window, and
// followed by its own reads as duplicates.
void UmiContext::consensusSingles(const SingleReadClusterArray& clusters, int first, int last, Locus begin,
                                  Locus statBegin, Locus end, ConsensusBatch& batch, thread_coop* pool) const {
    const std::string prefix = eccModel ? "UMI-" : "CSS-";
    const bool dbg = debug >= 10 && debug % 10 == 1;
    std::map<Read*, int> scores;
    SingleReadClusterArray groups;
    ReadAndEdList corrections;
    RecordList recordList;
    std::deque<bam1_t*>& records = recordList.recs;
    std::vector<std::pair<int, BAMRead*>> scored;
    std::string text;
    for (int ci = first; ci < last; ++ci) {
        const SingleReadCluster& cluster = clusters[size_t(ci)];
        if (cluster.reads.empty()) continue;
        ConsensusStat& classStat = (cluster.reads[0]->flag & 0x1) ? batch.paired : batch.unpaired;
        scores.clear();
        // Scores serve only to pick a representative read, so they are ignored when a consensus is
        // called. Scores and reads are matched by index and must be equally many.
        if (!consensusCaller && !cluster.scores.empty()) {
            if (cluster.reads.size() != cluster.scores.size())
                throw std::logic_error("sc_orig.reads.size() == sc_orig.scores.size()");
            for (size_t i = 0; i < cluster.reads.size(); ++i) scores[cluster.reads[i]] = cluster.scores[i];
        }
        // All records of the cluster are written with the read group of its first read.
        const ReadGroup* rg = cluster.reads[0]->rg;
        groups.clear();
        // Grouping may put the reads in another order, which is why the scores were first stored
        // by read pointer. Without a model the whole cluster is one group, copied because the sort
        // below reorders it.
        if (eccModel) {
            corrections.clear();
            eccModel->groupSingleCluster(cluster, groups, &corrections, pool);
            countCorrections(corrections, statBegin, end, classStat);
            if (dedupSettings) DedupImpl::groupSingleClustersByUmi(*dedupSettings, groups, pool);
        } else {
            groups.push_back(cluster);
        }
        for (SingleReadCluster& g : groups) {
            const size_t n = g.reads.size();
            if (n == 0) continue;
            if (!scores.empty()) {
                scored.clear();
                for (BAMRead* r : g.reads) {
                    auto it = scores.find(r);
                    scored.emplace_back(it == scores.end() ? 0 : it->second, r);
                }
                // Best score first, ties by name: b with 30, c with 40 and a with 40 become a, c,
                // b. The front read is the representative, so ties must not depend on input order.
                parallelSort(pool, scored.begin(), scored.end(), [](const auto& a, const auto& b) {
                    if (a.first != b.first) return a.first > b.first;
                    return std::strcmp(a.second->qname, b.second->qname) < 0;
                });
                for (size_t i = 0; i < n; ++i) g.reads[i] = scored[i].second;
            } else {
                // Ordering by name makes the front read, and with it the group's name and flags,
                // independent of the order in which reads arrived.
                parallelSort(pool, g.reads.begin(), g.reads.end(),
                             [](const BAMRead* a, const BAMRead* b) { return std::strcmp(a->qname, b->qname) < 0; });
            }
            // Key "K" with front read "q7" gives "UMI-K-q7", or just "UMI-K" when the group index
            // is skipped.
            const std::string name =
                envSwitches().skipGroupIndex ? prefix + g.key : prefix + g.key + "-" + g.reads[0]->qname;
            text.clear();
            if (dbg) {
                addLine(text, "cluster %s %d (%ld):\n", (prefix + g.key).c_str(), g.id, long(n));
                for (BAMRead* r : g.reads)
                    addLine(text, "%s\t%d\t%d\t%s\n", r->qname, int(r->pos), int(r->flag), r->getCigarString().c_str());
            }
            const size_t outBefore = batch.out.size();
            ConsensusStat groupStat;
            records.clear();
            bool kept = false;
            // A group below the minimum yields no consensus and no callbacks. It is still counted
            // by size, and its reads are still written as duplicates unless rmdup is set.
            if (int(n) < param.min_reads) {
                groupStat.groupSizeHist[int(n)] += 1;
                // A group near a border may be seen by more than one region; its front read
                // decides which one counts it.
                if (inWindow(int64_t(g.reads[0]->pos), begin, end) && g.reads[0]->end > statBegin)
                    classStat.addGroupCounts(groupStat);
            } else {
                if (duplexConsensusCaller && consensusCaller)
                    consensusSingleDuplex(g, name, records, groupStat);
                else
                    consensusSingleGroup(g, name, records, &batch.representatives, groupStat);
                // The mismatch is noted on the cluster, so it drops the consensus of each of its
                // groups. The reads themselves are still written below.
                if (cluster.spanMismatch != 0 && consensusCaller) {
                    for (bam1_t* b : records) bam1_destroy(b);
                    records.clear();
                } else {
                    polishConsensusReads(records);
                }
                if (tagCorrectedUmi && !g.tag.empty())
                    for (bam1_t* b : records) setTextTag(b, param.umi_tag, g.tag);
                if (records.size() == 1 && (records[0]->core.flag & 0x1)) {
                    bam1_t* b = records[0];
                    // Clears the duplicate bit and both read-number bits, then takes the read
                    // number from the front read: 0x441 with a second-of-pair front read becomes
                    // 0x81.
                    if (consensusCaller)
                        b->core.flag = uint16_t((b->core.flag & ~0x4C0) | (g.reads[0]->flag & 0xC0));
                    if (dbg)
                        addLine(text, "+%s\t%d\t%d\t%s\n", bam1_qname(b), int(b->core.pos), int(b->core.flag),
                                bam_cigar_string(b).c_str());
                }
                std::deque<bam1_t*> list;
                // After the swap records no longer refers to anything that batch.out is about to
                // own.
                list.swap(records);
                for (size_t k = 0; k < list.size(); ++k) {
                    bam1_t* b = list[k];
                    list[k] = nullptr;
                    // The consensus may start elsewhere than its reads, so its own position
                    // decides, and a record outside the window is destroyed.
                    if (!inWindow(int64_t(b->core.pos), begin, end)) {
                        bam1_destroy(b);
                        continue;
                    }
                    if (consensusCaller) {
                        // MD and NM describe one exact alignment against the reference, so neither
                        // is kept on a consensus.
                        eraseTag(b, "MD");
                        eraseTag(b, "NM");
                    }
                    batch.out.emplace_back(b, rg);
                    // Without a caller the record is the group's first read.
                    if (!consensusCaller) batch.readCopies.emplace_back(b, g.reads[0]);
                    // A paired consensus here lacks its mate: the mate's
                    // family is called where it lies.
                    if (consensusCaller && (b->core.flag & 0x1)) batch.farHalves.push_back(b);
                    setTextTag(b, "MI", g.key);
                    groupStat.groupSizeHist[int(n)] += 1;
                    classStat.addGroupCounts(groupStat);
                    kept = true;
                }
            }
            if (!rmdup)
                for (BAMRead* r : g.reads) emitDuplicate(r, rg, g, begin, end, batch);
            // The callback is for the reads that the kept record replaces, so the front read is
            // left out, and a group with no record in the window reports none.
            if (kept)
                for (size_t i = 1; i < n; ++i) batch.callbacks.insert(g.reads[i]);
            if (batch.out.size() != outBefore && !text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
}

// Moves a finished batch into the caller's containers and the context's shared lists and
// statistics. Calls must not overlap: the caller holds a lock or makes them from one thread.
void UmiContext::handOver(ConsensusBatch& batch, std::set<Read*>& dups, ConsensusOutput& out, DupCallback cb,
                          void* cbArg) {
    if (!rmdup)
        for (Read* r : batch.representatives) dups.erase(r);
    for (auto& r : batch.out) out.push_back(r);
    // Emptying the list passes ownership to out; otherwise the batch's destructor would free
    // records that out still uses.
    batch.out.clear();
    farHalves.insert(farHalves.end(), batch.farHalves.begin(), batch.farHalves.end());
    batch.farHalves.clear();
    readCopies.insert(readCopies.end(), batch.readCopies.begin(), batch.readCopies.end());
    batch.readCopies.clear();
    pairedStat.merge(batch.paired);
    unpairedStat.merge(batch.unpaired);
    if (cb)
        for (Read* r : batch.callbacks) cb(cbArg, r);
}

// The consensus itself runs unlocked, and only the hand-over is serialised. With a null lock the
// caller must keep other hand-overs away.
void UmiContext::consensusOneSingle(const SingleReadClusterArray& clusters, int first, int last, Locus begin,
                                    Locus statBegin, Locus end, std::set<Read*>& dups, ConsensusOutput& out,
                                    DupCallback cb, void* cbArg, std::mutex* lock, thread_coop* pool) {
    ConsensusBatch batch;
    consensusSingles(clusters, first, last, begin, statBegin, end, batch, pool);
    // The callback runs while the lock is held, so it must not take the same mutex.
    std::unique_lock<std::mutex> held;
    if (lock) held = std::unique_lock<std::mutex>(*lock);
    handOver(batch, dups, out, cb, cbArg);
}

// The counterpart of consensusOneSingle for paired clusters, with the same locking rules.
void UmiContext::consensusOnePair(const PairedReadClusterArray& clusters, int first, int last, Locus begin,
                                  Locus statBegin, Locus end, std::set<Read*>& dups, ConsensusOutput& out,
                                  DupCallback cb, void* cbArg, std::mutex* lock, thread_coop* pool) {
    ConsensusBatch batch;
    consensusPairs(clusters, first, last, begin, statBegin, end, batch, pool);
    std::unique_lock<std::mutex> held;
    if (lock) held = std::unique_lock<std::mutex>(*lock);
    handOver(batch, dups, out, cb, cbArg);
}

namespace {

// A read counts if it starts in the window and reaches past statBegin. One without qualities adds
// to the read count only, and qualities from kQualBins up have no slot.
void countInput(const Read* r, Locus begin, Locus statBegin, Locus end, ConsensusStat& stat) {
    if (!r || !inWindow(int64_t(r->pos), begin, end) || r->end <= statBegin) return;
    stat.inputReads += 1;
    const uint8_t* q = r->getQuals();
    if (!q) return;
    for (int i = 0; i < r->len; ++i)
        if (q[i] < ConsensusStat::kQualBins) stat.inputBqHist[q[i]] += 1;
}

}  // namespace

// Plans batches for pairs and singles, runs them inline or on the pool, and then merges them on
// this thread, so no lock is needed. When an inline batch throws, nothing has been handed over,
// and the batches free their records.
void UmiContext::consensusRegion(PairedReadClusterArray& pairs, SingleReadClusterArray& singles, Locus begin,
                                 Locus statBegin, Locus end, std::set<Read*>& dups, ConsensusOutput& out,
                                 DupCallback cb, void* cbArg, thread_coop* pool) {
    // out may already hold records of earlier calls; the output statistics start after them.
    const size_t outStart = out.size();
    std::vector<size_t> units;
    std::vector<std::pair<int, int>> pairRanges, singleRanges;
    for (const auto& c : pairs) units.push_back(c.pairs.size());
    const bool queuePairs = planConsensusBatches(units, 2, pool != nullptr, pairRanges);
    units.clear();
    for (const auto& c : singles) units.push_back(c.reads.size());
    const bool queueSingles = planConsensusBatches(units, 1, pool != nullptr, singleRanges);

    // One result per batch, handed over in batch order once all have ended,
    // so that nothing depends on which thread finishes first.
    std::deque<ConsensusBatch> batches;
    std::vector<std::future<void>> futures;
    std::exception_ptr failure;
    // Runs a job now or queues it. Queued jobs hold references to this frame, so no exception may
    // leave it while they run.
    auto launch = [&](bool queued, std::function<void()> run) {
        if (queued) {
            futures.push_back(coop_async(pool, std::move(run)));
            return;
        }
        // Queued batches still use this frame: wait for them before leaving.
        try {
            run();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    for (const auto& r : pairRanges) {
        batches.emplace_back();
        // A deque does not move its elements when it grows at the end, so this pointer stays good
        // while more batches are added.
        ConsensusBatch* b = &batches.back();
        launch(queuePairs, [this, &pairs, r, begin, statBegin, end, b, pool] {
            consensusPairs(pairs, r.first, r.second, begin, statBegin, end, *b, pool);
        });
    }
    for (const auto& r : singleRanges) {
        // Only an inline job sets failure, and unqueued work is a single range, so the loop over
        // pairs needs no such test.
        if (failure) break;
        batches.emplace_back();
        ConsensusBatch* b = &batches.back();
        launch(queueSingles, [this, &singles, r, begin, statBegin, end, b, pool] {
            consensusSingles(singles, r.first, r.second, begin, statBegin, end, *b, pool);
        });
    }
    if (failure) {
        // The first failure is the one reported; errors of the queued jobs are dropped once all
        // have ended.
        try {
            coop_wait_all(pool, futures);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    coop_wait_all(pool, futures);
    for (auto& b : batches) handOver(b, dups, out, cb, cbArg);

    // Input is counted from the clusters as they came in, before any split into UMI groups, so
    // reads of groups too small for a consensus are included.
    for (const auto& c : pairs)
        for (const auto& p : c.pairs) {
            countInput(p.first, begin, statBegin, end, pairedStat);
            countInput(p.second, begin, statBegin, end, pairedStat);
        }
    for (const auto& c : singles) {
        if (c.reads.empty()) continue;
        ConsensusStat& s = (c.reads[0]->flag & 0x1) ? pairedStat : unpairedStat;
        for (const BAMRead* r : c.reads) countInput(r, begin, statBegin, end, s);
    }
    for (size_t i = outStart; i < out.size(); ++i) {
        const bam1_t* b = out[i].first;
        // The group's own reads, written back as duplicates, are no output
        // of the consensus.
        if (!inWindow(int64_t(b->core.pos), begin, end) || (b->core.flag & 0x400)) continue;
        pairedStat.outputReads += 1;
        const uint8_t* q = bam1_qual(b);
        for (int k = 0; k < b->core.l_seq; ++k)
            if (q[k] < ConsensusStat::kQualBins) pairedStat.outputBqHist[q[k]] += 1;
    }
}
