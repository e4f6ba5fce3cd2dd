// The third hybrid stage: short reads are written to one BAM or CRAM file,
// kept, moved to a reference place a haplotype read points to, or dropped.
// Each engine writes its shard's reads to a temporary file; reads whose mate
// lies away from the engine's window are set aside into bins (by a hash of
// the name, so both reads of a pair meet in one bin) and paired in done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/assembler/sw/Cigar.h"
#include "algo/hybrid/haputil/HapUtil.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/genome/Interval.h"

class HapBamWriter;
class ReadCache;
struct bam_header_t;

// The contig name of an alignment that belongs nowhere on the reference.
extern const char* const kNoCoorContig;
// The tag that carries a set-aside read's candidate list through the bins;
// removed before the read is written, so the input's SA stays as it was.
extern const char kCandidateTag[3];

// One alignment of a read.
struct AlignInfo {
    bool rev = false;
    Interval alignRange;  // the contig name is not owned
    Cigar cigar;
    int32_t nm = 0;
    int32_t qual = 0;
    std::vector<char> mismatchQuals;

    // "contig,start,strand,CIGAR,nm,qual" (0-based start).
    std::string toString() const;
    // The text of toString; the contig is resolved to a key of refTids or
    // to kNoCoorContig. False for a malformed text or an unknown contig.
    bool parse(const std::string& text, const std::map<std::string, int>& refTids);
};

// Contig name, start, end, then forward before reverse.
bool operator<(const AlignInfo& a, const AlignInfo& b);
// Same strand, start, end and contig name.
bool samePlace(const AlignInfo& a, const AlignInfo& b);
// The texts joined by ';'.
std::string joinAlignInfos(const std::vector<AlignInfo>& list);
// One alignment per ';'-separated piece; false at the first bad piece.
bool parseSA(const std::string& text, const std::map<std::string, int>& refTids, std::vector<AlignInfo>& out);

// Differences of the read against the haplotype window where both base
// qualities reach minQual; see the placement rules for other elements.
int countQualMismatch(const char* hap, int w, const uint8_t* hapQuals, const char* read, const uint8_t* readQuals,
                      int readLen, int start, const Cigar& cigar, int minQual);

// 0 when r was found in hap_r (start: offset in hap_r's bases; cigar: all of
// r's bases), 6000 otherwise.
int matchError(const Read* hap_r, const Read* r, int& start, Cigar& cigar, int debug);

// A haplotype read of the input and the reference place its ZT tag names:
// contig (a reference contig name or kNoCoorContig), 0-based start and the
// haplotype read's CIGAR against the reference there.
struct HapReadTarget {
    const Read* read = nullptr;
    const char* contig = nullptr;
    int start = 0;
    Cigar cigar;
};

// Parses a ZT value into t (read excepted); false when it has not three
// fields or names a contig not in refTids.
bool parseHapTarget(const char* zt, const std::map<std::string, int>& refTids, HapReadTarget& t);

// The reference alignment of a read placed at offset o of target t's
// haplotype read with the CIGAR c (against the haplotype read): false when
// the placement fails the extent checks.
bool projectPlacement(const HapReadTarget& t, const Read* read, int o, const Cigar& c, AlignInfo& out);

class HybridStage3 : public Algo {
public:
    class Engine;
    class Result;

    struct RealignStat {
        uint64_t counts[8] = {};
        void add(const RealignStat& o) {
            for (int i = 0; i < 8; ++i) counts[i] += o.counts[i];
        }
    };

    // What the engines and the bin pass read; fixed after init.
    struct Settings {
        int max_nm = 0;
        int max_qm = 40;
        int debug = 0;
        int region_ext = 1000;
        uint32_t fetchMask = 0xF00;
        std::vector<Contig> contigs;
        std::map<std::string, int> ref_tids;
    };

    HybridStage3(const AlgoContext& ctx, int argc, char** argv);
    ~HybridStage3() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The best candidate (and its mapping quality); false when there is none
    // good enough.
    static bool getBestRefAlign(const Settings& s, const std::vector<AlignInfo>& candidates, AlignInfo& best,
                                int& mapq);
    static bool getBestRefAlign(const Settings& s,
                                const std::pair<std::vector<AlignInfo>, std::vector<AlignInfo>>& candidates,
                                std::pair<AlignInfo, AlignInfo>& best, int& mapq);
    // Rewrites the read to the alignment; deletes it and returns null for a
    // "NO_COOR" alignment.
    static ClonedRead* adjustClonedRead(const Settings& s, ClonedRead* read, const AlignInfo& align, int mapq);
    // Rewrites both reads, or deletes both and nulls the pointers.
    static void adjustClonedRead(const Settings& s, std::pair<ClonedRead*, ClonedRead*>& reads,
                                 const std::pair<AlignInfo, AlignInfo>& align, int mapq);

    Settings settings;
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;
    WriterOptions writerOptions;
    bam_header_t* outputHeader = nullptr;
    RealignStat stat;
    int unpairedBinNum = 128;
    std::string dbgBamPath;
    std::unique_ptr<HapBamWriter> dbgBam;

    // Stored, not read.
    int realignChunkSize = 50;
    bool saveIdx = false, loadIdx = false, fetchUnpaired = false, disableAnchoredSw = false, hpc = false;
    int lowQualMinimizerCnt = 1000;
    int multiMinimizerNum = 8;
    int realignMode = 0;
    int maxNmOrgpair = 10000;
    int maxQmOrgpair = 1000000;

private:
    std::unique_ptr<ReadWriter> newWriter(const std::string& path) const;
    // A new part file of this run from name: in the job's temporary
    // directory, else a unique name beside the output, never a user's file.
    std::string partFile(const std::string& name) const;
    void copyRecords(const std::string& path, ReadWriter* to, const std::string& toPath);

    std::string stagedPath_;
    std::string partDir_;
    std::unique_ptr<ReadWriter> writer_;
    std::vector<std::string> binPaths_;
    std::vector<std::unique_ptr<ReadWriter>> binWriters_;
};

// A read waiting for its mate.
struct PendingRead {
    std::unique_ptr<ClonedRead> read;
    bool matchOrg = false;
    bool matchUnmap = false;
    std::vector<AlignInfo> best_alignOnRef;
};

// The bin index of a read name: h = h * 131 + byte over the name.
uint64_t unpairedBinHash(const char* name);

// Writes the read's record; a moved read loses NM and MD. Throws RuntimeError
// when the write fails.
void writeClonedRead(ReadWriter* writer, const ClonedRead* read, bam1_t* buffer);
// Writes each pair whose reads are both present, first read first; reads of
// a moved pair lose NM, MD and MC.
void writeClonedPairs(ReadWriter* writer, const std::vector<std::pair<ClonedRead*, ClonedRead*>>& pairs,
                      bam1_t* buffer);

// Decides for a read and its waiting mate, and writes what remains.
void decidePair(const HybridStage3::Settings& s, PendingRead& mate, const Read* read, bool matchOrg,
                bool matchUnmap, const std::vector<AlignInfo>& candidates, ReadWriter* writer, bam1_t* buffer,
                HybridStage3::RealignStat& stat, int trace);

// The candidates of a set-aside read without "NO_COOR" ones (matchUnmap)
// and those on its contig within 100 bases of its start (matchOrg).
// ownContig may be null (an unplaced read).
std::vector<AlignInfo> ownPlaceFilter(const char* ownContig, Locus pos, std::vector<AlignInfo> candidates,
                                      bool& matchOrg, bool& matchUnmap);

// Pairs and writes the reads of one bin file; the file is removed.
void realign_unpaired_chunk(const HybridStage3& algo, const ReadCache* reads, FAHandle* reference,
                            ReadWriter* writer, const std::string& binPath, HybridStage3::RealignStat& stat,
                            int trace);

class HybridStage3::Result : public Algo::Result {
public:
    std::string mainPath, unpairedPath, dbgPath;
    RealignStat stat;
};

class HybridStage3::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, HybridStage3& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // The work on one range of the window.
    void execLoci(Locus begin, Locus end);

private:
    void writeRecord(ReadWriter* w, const Read* read);
    // Keeps, moves or drops a single-end read and writes what remains.
    void dispatchSingle(const Read* read, bool matchOrg, bool matchUnmap, const std::vector<AlignInfo>& candidates,
                        int L);

    HybridStage3& a;
    const Settings& set;
    std::unique_ptr<ReadWriter> writer_;
    std::unique_ptr<ReadWriter> unpairedWriter_;
    std::unique_ptr<HapBamWriter> dbgBam_;
    std::string dbgPath_;
    Locus s_ = 0, e_ = 0, ws_ = 0, we_ = 0;
    std::map<std::string, PendingRead> pending_;
    RealignStat stat_;
    bam1_t* record_ = nullptr;
    std::vector<unsigned char> refBuf_;
    HapUtil::Param hapParam_;
};
