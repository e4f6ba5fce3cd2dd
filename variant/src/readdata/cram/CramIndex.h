// The index of a CRAM input: its .crai, or a .bai whose virtual offsets are
// CRAM virtual offsets (container offset << 16 | slice number), answering
// region queries with chunks; and the conversion of a .crai into such a .bai.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramCrai.h"
#include "readdata/cram/CramEncode.h"

class FAHandle;

class CramIndex : public BamIndexBase {
public:
    // Loads path's index (.crai or .bai, as cram_index_crai_first orders
    // them); option "2" or more rebuilds both from the file first, which
    // needs the reference. Throws InvalidArgument when no index loads.
    CramIndex(const char* path, FAHandle* reference, const char* option);
    ~CramIndex() override;

    int finish() override;
    int query(int tid, uint32_t begin, uint32_t end, BamChunkList& out) const override;

    // The .crai roots (null when a .bai is held).
    const std::vector<cram_index_node>* crai() const { return bai_ ? nullptr : &crai_; }
    const BamIndex* bai() const { return bai_.get(); }

    // 1 when both indexes hold the same entries (BAI against BAI, CRAI
    // against CRAI), else 0 with the differences printed to out.
    int compare(const CramIndex& other, FILE* out) const;

private:
    std::vector<cram_index_node> crai_;
    std::unique_ptr<BamIndex> bai_;
};

// Writes baiPath from the slices of craiPath (plain or gzip text); throws
// RuntimeError when the .crai cannot be read. A slice beyond what a BAI can
// hold gives up the BAI with a message, never the run.
void convertCraiToBai(const char* craiPath, const char* baiPath, int nRef);

// The index file a name given for a CRAM output makes: a BAI for a name
// longer than 3 characters ending in ".bai", a CRAI for one longer than 4
// ending in ".crai", none for "". Throws InvalidArgument "Invalid cram index
// file name" naming any other name.
enum class CramIndexKind { None, Bai, Crai };
CramIndexKind cramIndexKind(const std::string& name);

// The index builder of a CRAM output: entries in file order become .crai
// lines and, through a BAI builder, a .bai over CRAM virtual offsets, as
// CRAM_INDEX_OUTPUT_FORMAT selects. close() must run; the destructor writes
// nothing.
class CramIndexHelper : public BamIndexBaseHelper {
public:
    // indexName null: path + ".crai" / ".bai"; "" no index; else a name
    // ending in ".bai" or ".crai". Throws InvalidArgument for a bad name or
    // setting, RuntimeError when the .crai cannot be opened.
    CramIndexHelper(const std::string& path, int nRef, const char* indexName);
    ~CramIndexHelper() override;

    void addEntry(const CramIndexEntry& e);
    void flushEntries();
    // Writes what is queued and finishes both files; throws RuntimeError.
    void close();

    void mergeContig(BamIndexBaseHelper*, int, uint64_t, bool) override;
    void mergeAll(BamIndexBaseHelper*, uint64_t) override;
    void finish(uint64_t, bool) override {}
    int add(int, int32_t, int32_t, uint32_t, uint64_t, const char*) override { return 0; }

    const std::string& craiPath() const { return craiPath_; }
    const std::string& baiPath() const { return baiPath_; }

private:
    std::deque<CramIndexEntry> pending_;
    std::string path_, craiPath_, baiPath_;
    int nRef_ = 0;
    void* crai_ = nullptr;  // gzFile
    std::unique_ptr<BamIndex> bai_;
    std::unique_ptr<BamIndexHelper> baiBuilder_;
    uint64_t lastVirtual_ = 0;
    int64_t lastContainer_ = -1;
    int32_t lastSlice_ = -1, sliceNumber_ = 0;
};

// 1: a local file; 2: openable through the IO handle factory; 0: neither.
int indexFileLocation(const std::string& path);
