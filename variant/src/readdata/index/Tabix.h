// The binned indexes of BGZF data files: TBI (".tbi", min_shift 14, depth 5)
// and CSI version 1 (".csi", any geometry). Per contig: the bins of the
// standard scheme, each with its byte ranges, and for TBI the linear index of
// the smallest offset per 2^min_shift window. VCF_INDEX_TYPE=2[:shift[:depth]]
// selects CSI; a contig longer than the TBI range turns TBI into CSI.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class Tabix : public GenomeIndex {
public:
    static constexpr uint32_t kMagicTBI = 0x01494254;  // "TBI\1"
    static constexpr uint32_t kMagicCSI = 0x01495343;  // "CSI\1"

    struct Header {
        uint32_t magic = kMagicTBI;
        int32_t min_shift = 14;
        int32_t depth = 5;
        int32_t n_ref = 0;
        int32_t format = 2;
        int32_t col_seq = 1;
        int32_t col_beg = 2;
        int32_t col_end = 2;
        int32_t meta = '#';
        int32_t skip = 0;
        int32_t l_nm = 0;
    };

    struct Bin {
        int64_t loffset = 0;
        std::vector<IndexChunk> chunks;
    };

    class Index : public GenomeIndex::ContigIndex {
    public:
        Index(const char* contig, int32_t minShift, int32_t depth);
        ~Index() override;

        bool query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const override;
        void add(uint32_t s, uint32_t e, int64_t offset) override;
        void add(const ContigIndex& ci, const BlockMap& map) override;
        void skip(uint32_t n, int64_t offset) override;
        // Moves bins spanning less than minSpan into their parents and joins
        // chunks nothing separates. flags 1: BGZF offsets; 2: join only when
        // no chunks overlap.
        void optimize(int64_t minSpan, int flags);

        // Bin of [s, e) in this geometry.
        uint32_t binOf(uint32_t s, uint32_t e) const;
        // First bin number of the level with shift sh.
        uint32_t levelOffset(int32_t sh) const {
            return static_cast<uint32_t>(((int64_t(1) << (max_shift - sh)) - 1) / 7);
        }

        int32_t refcnt = 0;
        int32_t linearStart = 0;
        int32_t min_shift;
        int32_t max_shift;
        int64_t filePos = -1;
        std::vector<int64_t> linear;
        std::map<uint32_t, Bin> bins;
        Bin* currentBin = nullptr;
        uint32_t currentBinNo = 0;
    };

    explicit Tabix(const Param& param);
    ~Tabix() override;

    std::unique_ptr<GenomeIndex> clone() const override;
    ContigIndex* newContigIndex(const char* contig) override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    ContigIndex* getContigIndex(const char* contig) override;
    void releaseContigIndex(ContigIndex* ci) override;
    void setContigs(const std::vector<Contig>& list) override;

    // The format VCF_INDEX_TYPE asks for (header template fields magic,
    // min_shift and depth). *understood (when given) is false for text that
    // is not "1" or "2[:SHIFT[:DEPTH]]" with SHIFT 0 to 31 and DEPTH 1 to 9.
    static Header parseIndexType(const char* env, bool* understood = nullptr);
    // Preset columns for a preset name; false for an unknown name.
    static bool applyPreset(const std::string& preset, Header& h);
    bool onDemand() const { return onDemand_; }
    // Whether the data file holds records this index does not know: any
    // data line when the index knows none, else a block past the last one
    // its chunks reach. One header read or one block header read.
    bool dataBeyond(const std::string& dataPath) const;

    Header header;
    int64_t n_no_coor = 0;
    int64_t minSpan;

private:
    static const Header& templateHeader();
    bool readContig(IOHandle* h, Index* ix, bool csi);
    bool loadFrom(IOHandle* h, const std::string& idxPath, bool expectCsi, int64_t fileSize);

    std::mutex mutex;
    std::string indexPath;
    std::unique_ptr<IOHandle> reloadStream;
    bool onDemand_ = false;
};
