// The consensus caller of LongReadSV's calling stage and its per-walker
// engine: so far the read windows of a candidate window (one per read, cut
// between the read's two edges of the window), the placement of reads seen
// at one edge only, and the records (and haplotype BAM) of consensus
// haplotypes.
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

class SvCaller {
public:
    class Engine;
    // reference and contigs must outlive the caller.
    SvCaller(const LongReadSV::Param& param, FAHandle* reference, const SvContigTable& contigs)
        : param(param), reference(reference), contigs(contigs) {}

    LongReadSV::Param param;
    FAHandle* reference;
    const SvContigTable& contigs;
    int openContig = -1;  // contig whose output index is open
    // The BAM of consensus haplotypes and realigned read windows, or null.
    std::unique_ptr<HapBamWriter> hapWriter;
};

class SvCaller::Engine {
public:
    // cache: the walker's, which must outlive the engine.
    Engine(SvCaller& owner, ReadCache* cache) : owner_(owner), cache_(cache) {}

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

private:
    void writeHaplotypeBam(Locus start, Locus end, const std::list<Read*>& reads, const std::vector<Haplotype>& haps,
                           const std::vector<const std::vector<AlignedClip>*>& segments,
                           std::vector<AlignedClip>& unsupported);

    SvCaller& owner_;
    ReadCache* cache_;
    std::vector<std::unique_ptr<Read>> owned_;
};
