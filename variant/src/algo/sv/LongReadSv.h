// LongReadSV: structural variants from long-read alignments, in stages. Stage
// 0 collects: every walker cuts the reads of its shards into aligned blocks in
// read coordinates and counts coverage per bin; done() turns each read's
// alignments into breakend signatures and writes them with the coverage.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/sv/CandidateModel.h"
#include "algo/sv/LongReadSvFiles.h"
#include "readdata/vcf/VCFHeader.h"

class Read;

// One gap-free stretch of an alignment. Read coordinates count from the start
// of the read as sequenced (hard clips included); on a reverse-strand
// alignment ref_start > ref_end.
struct AlignBlock {
    int32_t tid;
    int32_t ref_start;
    int32_t ref_end;
    int32_t read_start;
    int32_t read_end;
    bool isRefNeg() const { return ref_end < ref_start; }
    bool operator==(const AlignBlock& o) const {
        return tid == o.tid && ref_start == o.ref_start && ref_end == o.ref_end && read_start == o.read_start &&
               read_end == o.read_end;
    }
};

// Alignment records of many reads, stored flat: blocks and names in shared
// arrays, one entry per record.
struct ReadAlignments {
    struct Entry {
        uint64_t nameOff;
        uint64_t firstBlock;
        uint32_t nameLen;
        uint32_t blockCount;
        int32_t readLength;  // hard clips plus stored bases
    };
    std::vector<Entry> entries;
    std::vector<AlignBlock> blocks;
    std::string names;

    size_t size() const { return entries.size(); }
    std::string_view name(const Entry& e) const { return std::string_view(names.data() + e.nameOff, e.nameLen); }
    const AlignBlock* blocksOf(const Entry& e) const { return blocks.data() + e.firstBlock; }
    void clear();
    // Appends other's records after these.
    void append(const ReadAlignments& other);
};

class LongReadSV : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        int32_t stage = -1;
        int32_t debug = 0;
        int32_t debug_group = -1;
        int32_t min_map_qual = 20;
        int32_t read_flag_mask = 0x360704;
        int32_t read_flag_fixed = 0x360204;
        int32_t min_sv_size = 40;
        int32_t max_sv_size = 20000;
        int32_t long_sv_span = 10000;
        int32_t max_call_span = 120000;
        int32_t cov_bin_size = 100;
        int32_t cov_flank_bins = 5;
        int32_t min_link_len = 1000;
        int32_t max_bnd_off_dist = 5000;
        int32_t min_bridge = 1000;
        int32_t group_min_size = 1000;
        int32_t group_gap = 10000;
        double max_cluster_dist = 3.0;
        int32_t min_sv_cluster = 3;
        int32_t link_window = 100;
        int32_t min_dp = 2;
        double min_af = 0.15;
        int32_t max_var_size_bndf = 300;
        int32_t max_depth = 500;
        bool indel_ignore_bnd = true;
        int32_t group_pad = 500;
        int32_t group_max_span = 10000;
        int32_t group_max_count = 1000;
        int32_t group_shard_size = 100000;
        int32_t max_clip_gap = 10;
        double min_identity = 0.95;
        int32_t last_loc_overlap = 40;
        bool ignore_bnd = true;
        int32_t max_clip_len = 30000;
        int32_t group_mode = 0;
        int32_t call_mode = 0;
        int32_t kmer_size = 15;
        int32_t pad_support = 30;
        int32_t pad_non_support = 3000;
        int32_t region_padding = 500;
        int32_t truth_window = 1000;
    };

    LongReadSV(const AlgoContext& ctx, int argc, char** argv);
    ~LongReadSV() override;

    void init() override;
    void done() override;
    // The consensus alignments' cells: how many were filled per alignment,
    // against the whole matrices (the calling stages only).
    void reportStats(StatsTable& stats) override;
    // Collecting (stage 0) and calling (stage 2) read the reads; clustering,
    // labelling and training work from the stage files alone.
    bool readsReads() const override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Turns the merged alignments into signatures (sorted), and in stage 0
    // writes the signature, alignment and coverage files; empties the
    // alignments.
    void collect();

    // Stage-0 files of the collected state.
    void writeSignatureFiles() const;
    // Signatures (loaded from the stage-0 files in stage 1) into annotated
    // candidates, sorted; in stage 1 written to the candidate file.
    void clusterStage();
    // Stage 99: labels the candidate file's candidates against the truth
    // set and writes the training tables beside it.
    void labelStage();
    // Stage 98: trains a candidate model as the train_param file directs
    // and writes it to the output.
    void trainModel();
    // Stages 2 and -1: filters the candidates (loaded from the candidate
    // file in stage 2), keeps those the model accepts, calls them and
    // writes the SV VCF and the side files.
    void callCandidates();

    const Param& params() const { return param_; }
    const SvContigTable& contigTable() const { return contigs_; }
    const std::vector<SvEdgeSignature>& signatures() const { return signatures_; }
    const ReadNameBuffer& readNames() const { return names_; }
    const VCFHeader& vcfHeader() const { return header_; }
    const std::vector<std::vector<uint64_t>>& coverage() const { return coverage_; }
    uint64_t parsedReads() const { return parsedReads_; }
    // The mean over all parsed reads, truncated.
    uint32_t meanReadLength() const { return parsedReads_ ? uint32_t(readLengthSum_ / parsedReads_) : 0; }
    ReadAlignments& alignments() { return alignments_; }
    const std::vector<SVCandidate>& candidates() const { return candidates_; }
    // The --model file's model; null without one.
    const CandidateModel* model() const { return model_.get(); }

private:
    void parseOptions(int argc, char** argv);
    void checkStages();
    void loadCandidateModel();
    // Checks a model's other_options (from source, for messages) against
    // the mode rows and, with apply, sets those not typed.
    void takeModelModes(const std::map<std::string, std::string>& options, const std::string& source, bool apply);

    Param param_;
    std::string signaturePath_;
    std::string candidatePath_;
    std::string bamOutputPath_;
    std::string truthBedPath_;
    std::string truthVcfPath_;
    std::string trainParamPath_;
    std::string modelPath_;
    // The mode rows typed on the command line, which win over the model's.
    std::vector<std::string> typedModes_;
    std::string outputPath_;
    SvContigTable contigs_;
    std::vector<std::vector<uint64_t>> coverage_;  // per contig, one count per bin
    uint64_t parsedReads_ = 0;
    uint64_t readLengthSum_ = 0;
    ReadAlignments alignments_;
    ReadNameBuffer names_;
    std::vector<SvEdgeSignature> signatures_;
    std::vector<SVCandidate> candidates_;
    std::unique_ptr<CandidateModel> model_;
    VCFHeader header_;
};

class LongReadSV::Result : public Algo::Result {
public:
    ReadAlignments alignments;
    std::vector<uint64_t> coverage;
    uint64_t parsedReads = 0;
    uint64_t readLengthSum = 0;
};

class LongReadSV::Engine : public Algo::Engine, public LongReadSV::Param {
public:
    Engine(const AlgoContext& ctx, LongReadSV& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Appends the read's alignment record to out; false (after the warnings)
    // when the read gives none. Throws RuntimeError for a CIGAR the run cannot
    // go on from.
    bool buildAlignment(const Read& read, int32_t tid, ReadAlignments& out) const;

    // The shard's state, handed to the result by done().
    ReadAlignments alignments;
    std::vector<uint64_t> coverage;
    uint64_t parsedReads = 0;
    uint64_t readLengthSum = 0;

private:
    const std::string& algoName_;
    const SvContigTable& contigs_;  // the algo's; it outlives the engine
    std::list<Read*> reads_;
    Locus binBase_ = 0;  // first bin index of the shard
};

// Signatures of one read's alignments (entries [first, last) of aligns, all
// of one name, sorted), appended to out with name id nameId.
void readSignatures(const ReadAlignments& aligns, size_t first, size_t last, int32_t nameId,
                    const LongReadSV::Param& param, std::vector<SvEdgeSignature>& out);
// The signature order: breakends (tid, pos, "+" first), len, segments first,
// name id (ids are interned in name order).
bool signatureLess(const SvEdgeSignature& a, const SvEdgeSignature& b);

// True when two consecutive CIGAR operations are both insertions or
// deletions and the shorter is at least minLength bases.
bool hasAdjacentIndels(const uint32_t* cigar, int n, int minLength);
// The stored bases of read in [pos, pos + length) when exactly one of
// forward and reverseComplement is set, else in [pos - length, pos),
// reverse-complemented with reverseComplement. False (out empty) for a
// negative length or a slice outside the stored bases; a zero length gives
// true and an empty text.
bool orientedReadSlice(const Read& read, int pos, int length, bool forward, bool reverseComplement,
                       std::string& out);
// The read coordinate (leading hard clip counted) of the first aligned base
// at or after (forward) or at or before (backward) reference position pos,
// looking at most 200 bases away; true only for a coordinate strictly between
// 0 and the read's length.
bool readCoordinateForward(const Read& read, Locus pos, int& out);
bool readCoordinateBackward(const Read& read, Locus pos, int& out);
