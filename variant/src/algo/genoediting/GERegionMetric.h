// The per-target metrics of the gene-edit run: each takes the candidates that
// touch one target window, with the reads that count as edited for them, and
// writes its table when the window is finished. Positions in the tables are
// 0-based; sample 0 is the treated sample, sample 1 the mock ("control").
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/genoediting/ReadKey.h"
#include "readdata/genome/IntervalList.h"

// A table file of a target, written staged; every open and close is checked.
class GETableFile {
public:
    explicit GETableFile(const std::string& path);
    GETableFile(const GETableFile&) = delete;
    GETableFile& operator=(const GETableFile&) = delete;
    ~GETableFile();
    FILE* get() const { return f_; }
    // Closes the file; RuntimeError naming it when anything failed.
    void close();

private:
    std::string path_;
    FILE* f_ = nullptr;
};

class GERegionMetric {
public:
    // window: the target with its end one past the target's end.
    GERegionMetric(const IntervalList::Target& window, const std::string& prefix) : window_(window), prefix_(prefix) {}
    GERegionMetric(const GERegionMetric&) = delete;
    GERegionMetric& operator=(const GERegionMetric&) = delete;
    virtual ~GERegionMetric() {}
    virtual void processVariant(Locus locus, const GeneEditVariant& v, const GeneEditEvaluator::CandidateInfo& info,
                                const ReadKeySet edited[2]) = 0;
    virtual void done() = 0;

    // Every table a target of this name may get (none when the per-target
    // metrics are omitted), for the run's check of its outputs.
    static std::vector<std::string> targetTablePaths(const std::string& prefix, const std::string& target);

protected:
    // prefix + "_" + target name + suffix
    std::string tablePath(const std::string& suffix) const;
    size_t width() const { return window_.end > window_.start ? size_t(window_.end - window_.start) : 0; }

    IntervalList::Target window_;
    std::string prefix_;
};

// The candidates of the target: "_mutations.txt" and, for <NON_REF>,
// "_non_ref.txt"; flagged ones only with debug.
class GERegionMetric_Mutations : public GERegionMetric {
public:
    GERegionMetric_Mutations(const IntervalList::Target& window, const std::string& prefix, int debug);
    void processVariant(Locus locus, const GeneEditVariant& v, const GeneEditEvaluator::CandidateInfo& info,
                        const ReadKeySet edited[2]) override;
    void done() override;

private:
    int debug_;
    GETableFile mutations_;
    GETableFile nonRef_;
};

// The indel sizes of the edited treated reads.
class GERegionMetric_IndelSize : public GERegionMetric {
public:
    using GERegionMetric::GERegionMetric;
    void processVariant(Locus locus, const GeneEditVariant& v, const GeneEditEvaluator::CandidateInfo& info,
                        const ReadKeySet edited[2]) override;
    void done() override;

private:
    std::map<int, ReadKeySet> sizes_[2];
};

// Per position the reads by base (A, C, G, T, deletion).
class GERegionMetric_Nucleotide : public GERegionMetric {
public:
    // regionReads: per sample the reads of the window; windowRef: the
    // reference bases of the window.
    GERegionMetric_Nucleotide(const IntervalList::Target& window, const std::string& prefix,
                              const ReadKeySet regionReads[2], const std::string& windowRef, bool mockPresent);
    void processVariant(Locus locus, const GeneEditVariant& v, const GeneEditEvaluator::CandidateInfo& info,
                        const ReadKeySet edited[2]) override;
    void done() override;

private:
    const ReadKeySet* regionReads_;
    std::string ref_;
    bool mock_;
    std::vector<ReadKeySet> bases_[2];  // 5 per position
};

// Per position the edited reads by kind; fills the target's summary.
class GERegionMetric_MutationFreq : public GERegionMetric {
public:
    GERegionMetric_MutationFreq(const IntervalList::Target& window, const std::string& prefix,
                                const ReadKeySet regionReads[2], TargetSummary* summary, bool mockPresent, bool omit);
    void processVariant(Locus locus, const GeneEditVariant& v, const GeneEditEvaluator::CandidateInfo& info,
                        const ReadKeySet edited[2]) override;
    void done() override;

private:
    enum { SUB = 0, INS, DEL, NONREF, KINDS };
    const ReadKeySet* regionReads_;
    TargetSummary* summary_;
    bool mock_;
    bool omit_;
    std::vector<ReadKeySet> sets_[2];  // KINDS per position
};
