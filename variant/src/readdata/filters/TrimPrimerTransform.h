// The two faces of primer trimming: a read filter over in-memory reads and a
// raw filter over BAM records, with the template interface that trims the
// records of one template and then repairs their mate fields.
#pragma once

#include <memory>
#include <string>

#include "readdata/reads/ReadFilter.h"

class TrimPrimer;

class TrimPrimerReadTransform : public ReadFilter {
public:
    explicit TrimPrimerReadTransform(const std::string& name);
    TrimPrimerReadTransform(const std::string& name, std::unique_ptr<TrimPrimer> engine);
    ~TrimPrimerReadTransform() override;
    TrimPrimerReadTransform(const TrimPrimerReadTransform&) = delete;
    TrimPrimerReadTransform& operator=(const TrimPrimerReadTransform&) = delete;

    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    bool finish() override;
    static void printUsage(const char* name);

    TrimPrimer& engine() { return *engine_; }

private:
    std::unique_ptr<TrimPrimer> engine_;
};

class TrimPrimerRawReadTransform : public RawReadFilter {
public:
    TrimPrimerRawReadTransform(const std::string& name, std::unique_ptr<TrimPrimer> engine);
    ~TrimPrimerRawReadTransform() override;
    TrimPrimerRawReadTransform(const TrimPrimerRawReadTransform&) = delete;
    TrimPrimerRawReadTransform& operator=(const TrimPrimerRawReadTransform&) = delete;

    bam1_t* apply(bam1_t* record, int inputIndex) override;
    bool setOptions(const char* args) override;
    using RawReadFilter::init;
    bool init(FAHandle* reference);
    std::unique_ptr<RawReadFilter> clone() const override;
    // The owner reports its statistics once its clones are gone; false when
    // the metrics file failed.
    bool finish();

    TrimPrimer& engine() { return *engine_; }

private:
    std::unique_ptr<TrimPrimer> engine_;
};

typedef std::unique_ptr<TrimPrimerRawReadTransform> TrimPrimerAndFixmate;

// Makes the raw transform "TrimPrimerAndFixmate" into out (which owns it also
// when this throws) and initialises it; throws RuntimeError on bad options or
// a failed initialisation.
void createTrimPrimerAndFixmate(TrimPrimerAndFixmate& out, FAHandle* reference, const char* options);
// A copy for another thread, destroyed before its source.
TrimPrimerAndFixmate cloneTrimPrimerAndFixmate(const TrimPrimerAndFixmate& transform);
// Trims the records of one template, then makes the first-in-pair and
// second-in-pair primaries agree on mate fields, flags, insert size and MC
// tags. dropped[i] is 1 for a record the transform dropped (it stays in the
// array). Returns the number of records kept.
int trimPrimerAndFixmate(TrimPrimerAndFixmate& transform, bam1_t* records[], int count, int dropped[]);
