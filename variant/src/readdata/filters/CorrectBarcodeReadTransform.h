// Cell-barcode correction against a whitelist: the raw barcode of a text tag
// is written, or replaced by its one nearest whitelist entry, into a second
// tag, with the molecular barcode that follows it into a third. A second mode
// keeps only the reads whose raw and corrected barcodes differ by more than a
// distance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "readdata/filters/BarcodeDistance.h"
#include "readdata/reads/ReadFilter.h"

// Set of valid barcodes; lookups take a string_view without a copy.
typedef std::set<std::string, std::less<>> BarcodeWhitelist;

class CorrectBarcode {
public:
    explicit CorrectBarcode(const std::string& name);
    CorrectBarcode(const CorrectBarcode&) = delete;
    CorrectBarcode& operator=(const CorrectBarcode&) = delete;
    // A clone adds its counters into the engine it came from; the builder's
    // engine prints the table of counts.
    virtual ~CorrectBarcode();

    // A walker's copy: same options, the same whitelist (shared, read-only),
    // counters from zero.
    virtual std::unique_ptr<CorrectBarcode> clone() const;
    virtual bool setOptions(const char* args);
    virtual bool init();
    // The read, a new read in its place (owned by the caller) or null.
    virtual Read* apply(Read* read);
    // False when the record is dropped; otherwise its tags were set.
    virtual bool apply(bam1_t* record);

    enum { kCounters = 16 };

    std::string name;
    bool shared = false;
    std::string whitelistPath;
    std::string rawTag = "CR";
    std::string correctedTag = "CB";
    std::string umiTag = "UB";
    int32_t barcodeLen = 0;
    int32_t umiLen = 0;
    int32_t countBound = 2;
    int32_t editBound = 2;
    int32_t dangling = 1;
    BarcodeDistance settings;
    int32_t checkDistance = 0;
    int32_t dropUncorrected = 1;
    // Filled by the builder's engine at init; clones share it read-only.
    std::shared_ptr<const BarcodeWhitelist> whitelist;
    int64_t counters[kCounters] = {};

private:
    enum Outcome { kDrop, kPass, kTag };
    // Decides about a record without changing it; with kTag the values to
    // write are in cb_ and umi_ (copies, so the tag block may move).
    Outcome decide(const bam1_t* record);
    Outcome correct(const bam1_t* record);
    Outcome check(const bam1_t* record);
    void count(int distance) { ++counters[distance < 0 ? 0 : distance > 15 ? 15 : distance]; }

    CorrectBarcode* source_ = nullptr;  // the builder's engine, for a clone; outlives it
    std::mutex lock_;                   // guards the counters while clones fold theirs in
    bool ready_ = false;                // init succeeded: the table is printed at the end
    bool haveUmi_ = false;
    std::string raw_, cb_, umi_, joined_;  // per-read scratch
};

// The read-filter face of CorrectBarcode.
class CorrectBarcodeReadTransform : public ReadFilter {
public:
    explicit CorrectBarcodeReadTransform(const std::string& name);
    CorrectBarcodeReadTransform(const std::string& name, std::unique_ptr<CorrectBarcode> engine);
    Read* apply(Read* read) override { return engine->apply(read); }
    bool setOptions(const char* args) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override { return engine->init(); }
    int extraSize(const ReadGroup* readGroup, const bam1_t* record) override { return 64; }
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    std::unique_ptr<CorrectBarcode> engine;
};
