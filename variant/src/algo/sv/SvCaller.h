// The consensus caller of LongReadSV's calling stage and its per-shard
// engine: call groups and batches, the routing of candidates to the region
// and candidate callers, the read windows of a candidate window (one per
// read, cut between the read's two edges of the window), the placement of
// reads seen at one edge only, the records (and haplotype BAM) of consensus
// haplotypes and the SV VCF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/LongReadSv.h"
#include "algo/sv/SvConsensus.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "readdata/genome/Interval.h"

class FAHandle;
class Haplotype;
class Read;
class ReadCache;
class VCFHeader;
class VCFWriter;
class thread_coop;

// One end of a read's passage through a window.
struct ClipBnd {
    int idx = -1;            // read index in the call; negated on a fetched primary record
    const Read* read = nullptr;  // not owned
    Locus pos = 0;
    int abs_off = 0;  // offset in the read as sequenced, the same on every record of the read
    int off = 0;      // offset in the record's stored bases
};

// A read's ends in a window: head (covers the window start), tail (covers
// the window end).
struct ReadSvClip {
    ClipBnd bnds[2];
    bool complete() const { return bnds[0].read && bnds[1].read; }
    void print(FILE* f) const;
};

// Offset in the read as sequenced of stored-base offset off of read, and
// back (hard clips counted; reverse records count from the other end).
int absoluteOffset(const Read& read, int off);
int storedOffset(const Read& read, int absOff);

// A candidate with the results of calling.
struct SVCalledCandidate : SVCandidate {
    std::string name;
    std::vector<std::string> consensuses;  // one ALT allele each
    std::vector<int> ad;                   // depth per allele, REF first
    int phase_mode = 0;                    // haplotype count: 2 or 3 when phased
    std::vector<std::vector<int>> allele_haps;  // haplotypes per allele, REF first
    std::string phase_set;
    int cid = -1;
    int rid = -1;
};

// The write order of called candidates: the candidate order.
inline bool calledCandidateLess(const SVCalledCandidate& a, const SVCalledCandidate& b) {
    return static_cast<const SVCandidate&>(a) < static_cast<const SVCandidate&>(b);
}
// The signed span pos1 - pos0 of a candidate's breakends.
inline int64_t svSpan(const SVCandidate& c) { return int64_t(c.bnds[1].pos) - c.bnds[0].pos; }
// Both breakends on one contig with opposite strands.
inline bool oneContigOpposite(const SVCandidate& c) {
    return c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand;
}
// The process's peak memory in MB, for progress lines.
int svPeakMegabytes();
// Whether a stage-2 candidate is called at all: a breakend pair on one
// contig with opposite strands, unfiltered, neither too small nor too long.
bool passesCallFilter(const SVCandidate& c, const LongReadSV::Param& param);

// Candidates called together from one read fetch, and the groups of one
// calling task.
typedef std::vector<SVCalledCandidate*> SvCallGroup;
typedef std::deque<SvCallGroup> SvCallBatch;

class SvCaller {
public:
    class Engine;
    // reference and contigs must outlive the caller.
    SvCaller(const LongReadSV::Param& param, FAHandle* reference, const SvContigTable& contigs)
        : param(param), reference(reference), contigs(contigs) {}

    // Cuts the candidates into call groups and packs the groups into
    // batches, appended to out.
    void groupCandidates(std::deque<SvCallBatch>& out);
    // Calls every group of one batch with one engine (and its own copy of
    // the haplotype writer, whose records go to writer when given); out
    // receives the records in group order.
    void callClusterShard(int shard, SvCallBatch& clusters, std::deque<SVCalledCandidate>& out,
                          HapBamWriter* writer = nullptr);
    // The VCF header, the calling of every batch, the sorted records.
    void run();
    // Writes the record of one called candidate (or nothing when it fails
    // the filters); candidates come in write order.
    void saveRecord(VCFWriter& writer, const SVCalledCandidate& c);

    // Pieces of a group too long or too large, cut at its weakest overlaps.
    static void splitGroup(const LongReadSV::Param& param, const SvCallGroup& group, std::deque<SvCallGroup>& out);
    // Appends the cut positions of [s, e) (s < e) to cuts.
    static void split(int64_t spanLimit, int64_t countLimit, const std::vector<int64_t>& ends,
                      const std::vector<int64_t>& starts, const std::vector<int64_t>& gaps, int s, int e,
                      std::vector<int>& cuts);

    LongReadSV::Param param;
    FAHandle* reference;
    const SvContigTable& contigs;
    int openContig = -1;  // contig whose output index is open
    // The BAM of consensus haplotypes and realigned read windows, or null.
    std::unique_ptr<HapBamWriter> hapWriter;
    std::string algoName = "LongReadSV";
    thread_coop* pool = nullptr;
    ReadCache* reads = nullptr;  // the driver's; engines clone it
    const VCFHeader* header = nullptr;
    std::vector<std::string> sampleNames;
    FILE* caseFile = nullptr;  // consensus FASTA of candidate calls, or null
    std::string outputPath;
    std::vector<SVCalledCandidate> candidates;
};

class SvCaller::Engine {
public:
    // cache: the walker's, which must outlive the engine.
    Engine(SvCaller& owner, ReadCache* cache);
    // An engine with its own reference copy and clone of the owner's reads.
    explicit Engine(SvCaller& owner);
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Calls one group: a region call over its indel-like candidates when
    // there are several, else one by one; records are stamped with cid and
    // their sub id.
    void callCluster(int cid, const SvCallGroup& group, std::deque<SVCalledCandidate>& out);
    // Routes one candidate to the long-deletion, region or candidate caller.
    virtual int callSingleCanidate(SVCalledCandidate& candidate, std::deque<SVCalledCandidate>& out);
    // Calls every event of [start, end) of contig from the reads crossing
    // it: 0 called, 1 rejected, 2 too few reads.
    virtual int callRegionBases(int contig, Locus start, Locus end, std::deque<SVCalledCandidate>& out);
    // Long deletions and single candidates from their supporting reads: 0
    // called, 2 too few read windows.
    virtual int callLongDelByConsensus(SVCalledCandidate& candidate, std::deque<SVCalledCandidate>& out);
    virtual int callCandidateBasesByConsensus(SVCalledCandidate& candidate, std::deque<SVCalledCandidate>& out);
    // Places each read seen at one edge only into the single cluster whose
    // consensus its bases align to, else into unsupported.
    void matchDanglingReadsByAlignment(const std::map<std::string, ReadSvClip>& clips,
                                       std::vector<SvConsensusCluster>& clusters,
                                       std::vector<AlignedClip>& unsupported);

    // The windows of the reads of [start, end) that reach both edges (or whose
    // ends are known), one per read name; with checkSupport, reads not in
    // supporting lose an end that starts after headLimit or ends before
    // tailLimit.
    void getReadClips(ReadCache* cache, Locus start, Locus end, bool checkSupport,
                      const std::map<std::string, int>& supporting, Locus headLimit, Locus tailLimit,
                      std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips,
                      std::vector<AlignedClip>& out);
    // The primary record of read's name, found through its SA tag; owned by
    // the engine. Null when there is none.
    const Read* fetchMainRead(const Read* read);
    // Places each read seen at one edge only into the cluster whose consensus
    // shares clearly the most k-mers with the read's bases there.
    void matchDanglingReadsByKmer(const std::map<std::string, ReadSvClip>& clips,
                                  std::vector<SvConsensusCluster>& clusters, std::vector<AlignedClip>& unused);

    // Records of the insertions and deletions of at least min_sv_size that
    // the consensuses of clusters (at most two) carry against the reference
    // bases of [start, end) of contig; with combine, the haplotype with the
    // smaller largest indel is re-expressed through the other when that
    // aligns better. Depths count the windows of each allele's haplotypes
    // (weighted: flagged windows twice, halved). With the owner's haplotype
    // writer, the haplotypes (the first of reads as template) and every
    // window realigned through its haplotype (unsupported ones through the
    // reference) go to the BAM.
    void callFromConsensus(int contig, Locus start, Locus end, const std::vector<uint8_t>& reference,
                           const std::list<Read*>& reads, const std::vector<SvConsensusCluster>& clusters,
                           std::vector<AlignedClip>& unsupported, bool combine, bool noBaseCheck, bool weighted,
                           std::deque<SVCalledCandidate>& out);

    size_t ownedReads() const { return owned_.size(); }
    // Frees the primary records fetched so far.
    void releaseMainReads() { owned_.clear(); }

    Locus last_loc = 0;  // end of the last window called
    // Where haplotype records go when set; else the owner's writer.
    HapBamWriter* hapWriter = nullptr;

private:
    // Shared by the two consensus callers of single candidates.
    int callByConsensus(SVCalledCandidate& candidate, bool longDel, std::deque<SVCalledCandidate>& out);
    // A read seen at one edge only: which edge, the read to cut windows
    // from, whether it lies against the edge's record and the breakpoint's
    // stored offset in it.
    struct DanglingEnd {
        bool headOnly = false;
        const Read* read = nullptr;
        bool opposite = false;
        int p = 0;
    };
    // False for a read seen at both edges or whose bases cannot be had.
    bool danglingEnd(const ReadSvClip& clip, const std::vector<SvConsensusCluster>& clusters, int longest,
                     bool byKmer, DanglingEnd& out);
    // The read to cut a one-edge window from (the primary record when the
    // stored bases may be too short for a haplotype of longest bases), or
    // null.
    const Read* danglingRead(const ClipBnd& end, bool headOnly, int longest, bool verbose);
    FAHandle* ref() const { return ownRef_ ? ownRef_.get() : owner_.reference; }
    HapBamWriter* writer() const { return hapWriter ? hapWriter : owner_.hapWriter.get(); }
    // The pool for the alignments of one window: null without a second
    // worker, where tasks would only hand the work to another thread.
    thread_coop* alignPool() const;

    void writeHaplotypeBam(Locus start, Locus end, const std::list<Read*>& reads, const std::vector<Haplotype>& haps,
                           const std::vector<const std::vector<AlignedClip>*>& segments,
                           std::vector<AlignedClip>& unsupported);

    SvCaller& owner_;
    std::unique_ptr<FAHandle> ownRef_;
    std::unique_ptr<ReadCache> ownCache_;
    ReadCache* cache_;
    std::vector<std::unique_ptr<Read>> owned_;
};

// The window a read seen at one edge gives for a haplotype of length h:
// from the breakpoint p (stored offset) into the read, on the side the
// read's unaligned part lies; reversed when the read and the edge's record
// lie on opposite strands.
AlignedClip danglingWindow(const Read* read, int p, bool headOnly, bool opposite, int h);

// The activity of each position of the padded window [sPad, ePad) around
// [start, end): 1 over 100 bases around every indel of 5 bases and more, 10
// between a long clip at a read end inside the padded window and the window.
std::vector<int> svLocusStatus(const std::vector<const Read*>& reads, Locus sPad, Locus ePad, Locus start, Locus end,
                               int minSvSize);
// The window [start, end) widened by 100 bases and then on to the quietest
// position of each padded flank; minH and minT receive those activities.
void widenToQuietFlanks(const std::vector<int>& status, Locus sPad, Locus ePad, Locus start, Locus end,
                        int64_t& sExt, int64_t& eExt, int& minH, int& minT);
// Keeps the two clusters of the most windows (first on ties), in that
// order; the windows of the others become unsupported.
void selectTwoClusters(std::vector<SvConsensusCluster>& clusters, std::vector<AlignedClip>& unsupported);

// The read windows of a single-candidate call: [sExt, eExt) for supporting
// reads and the reference, [sExt2, eExt2) for the others.
struct SvCandidateWindows {
    int64_t pad = 0, outer = 0, size = 0;
    int64_t sExt = 0, eExt = 0, sExt2 = 0, eExt2 = 0;
};
SvCandidateWindows candidateWindows(const SVCandidate& c, bool longDel, const LongReadSV::Param& param);
// The segment of median length (by length, then index).
size_t medianLengthSegment(const std::vector<AlignedClip>& segments);
