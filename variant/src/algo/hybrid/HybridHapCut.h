// The first hybrid stage: the genome in overlapping windows, each window's
// haplotypes built from the reads, written as fixed-length named FASTQ
// pieces (with the unmapped reads and, in insertion mode, long inserted
// sequences cut the same way), and optionally as a haplotype BAM with its
// per-window table, as pseudo-contigs of the unmapped reads, and as a
// genotype-only VCF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/hybrid/haputil/HapUtil.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class HapBamWriter;
class Read;

// The windows [p, min(p + size, ie)) of [is, ie), p advancing by size -
// overlap; one window when the interval is no longer than size. Needs
// size > overlap >= 0.
void hybridWindows(Locus is, Locus ie, int64_t size, int64_t overlap, std::vector<Interval>& out);

// Pieces of cutLen bases every step bases over the read's unclipped part,
// the last moved left to end at the part's end; one piece of the whole part
// when it is not longer than cutLen. Needs cutLen and step positive.
void cutRead(const Read* read, std::vector<ReadClip>& out, int cutLen, int step);

// The read offset ranges of the read's insertions longer than 100 bases,
// widened by 50 on each side (within the read) and joined where they meet.
void longInsertionRanges(const Read& read, std::vector<std::pair<int, int>>& out);

// Writes bases in lines of at most 70.
void writeFastaLines(FILE* out, const char* bases, size_t length);

// The FASTQ pieces [o, min(o + cutLen, length)), o = 0, step, ..., up to the
// piece that reaches the end; none when length < cutLen. name(o, e) gives
// each piece's name.
void writeSequencePieces(FILE* out, const char* bases, int length, int cutLen, int step,
                         const std::function<std::string(int, int)>& name);

// The genotype-only VCF lines of a window's haplotypes: one per position in
// [from, to) where a haplotype has an event, its alleles joined at the
// position. ref holds the bases of window. emit receives the position, the
// reference length and the line.
void hapVcfRecords(const Interval& window, const std::vector<unsigned char>& ref,
                   const std::vector<HapUtil::Hap>& haps, Locus from, Locus to, int debug,
                   const std::function<void(Locus, Locus, const std::string&)>& emit);

class HybridStage1 : public Algo {
public:
    class Engine;
    class Result;

    HybridStage1(const AlgoContext& ctx, int argc, char** argv);
    ~HybridStage1() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return false; }

    HapUtil::Param param;
    int64_t splitSize = 5000;
    int64_t splitOverlap = 200;
    int cutLen = 150;
    int cutStep = 10;
    int minPieceSpan = 30;
    bool cutIndel = false;
    int debug = 0;
    int readFlagMask = 0x500;

    std::string commandLine;
    std::string mainPath, faPath, bedPath, hapBamPath, hapBedPath, hapVcfPath;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<HapBamWriter> hapBam;
    std::unique_ptr<VCFWriter> vcf;
    VCFHeader vcfHeader;

private:
    void openOutputs();
    void closeOutputs();
    void appendFile(const std::string& from, FILE* to, const std::string& toPath);

    FILE* mainOut = nullptr;
    FILE* faOut = nullptr;
    FILE* bedOut = nullptr;
    FILE* hapBedOut = nullptr;
};

class HybridStage1::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string mainPath, faPath, bedPath, hapBamPath, hapBedPath, vcfPath;
};

class HybridStage1::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, HybridStage1& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;

private:
    // A queued window and the first position whose VCF record it owns.
    struct Window {
        Interval itv;
        Locus owns;
    };

    void processWindow(const Window& w);
    void collectInsertions(Locus begin, Locus end);
    void writeInsertions();
    FILE* openTemp(const std::string& output, std::string& path);
    void closeTemp(FILE*& f, const std::string& path);

    HybridStage1& a;
    std::string mainTemp, faTemp, bedTemp, hapBamTemp, hapBedTemp, vcfTemp;
    FILE* mainOut = nullptr;
    FILE* faOut = nullptr;
    FILE* bedOut = nullptr;
    FILE* hapBedOut = nullptr;
    std::unique_ptr<VCFWriter> vcf;
    std::unique_ptr<HapBamWriter> hapBam;
    std::vector<std::string> insertions;
    std::deque<Window> windows;
    std::vector<char> refBuf;
};
