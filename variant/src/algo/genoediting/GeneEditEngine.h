// The per-walker engine of GeneEditEvaluator: candidate edits collected locus
// by locus from the treated and mock reads, tested against the mock, written
// as VCF records over active regions, and the per-target evaluation.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/vcalgo/ActiveRegionTracker.h"

class Read;

// One candidate edit at a locus: the reference part without anchor base and
// the alternative part (the single code byte Allele::kCodeNonRef for
// <NON_REF>), with its statistics and the serial numbers of its supporters.
struct GeneEditCandidate {
    std::string ref;
    std::string alt;
    GeneEditEvaluator::CandidateInfo info;
    std::vector<uint64_t> supporters;  // read serials, sorted after collection

    GeneEditVariant variant() const {
        return {Allele(ref.data(), int32_t(ref.size())), Allele(alt.data(), int32_t(alt.size()))};
    }
    bool isNonRef() const { return alt.size() == 1 && alt[0] == Allele::kCodeNonRef; }
    // Candidate order at a locus: reference bytes, then alternative bytes.
    bool operator<(const GeneEditCandidate& o) const { return ref != o.ref ? ref < o.ref : alt < o.alt; }
};

class GeneEditEvaluator::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, GeneEditEvaluator& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    void writeRecord(VariantContext& record) override;

    void execLoci(Locus b, Locus c);
    void execRegion();
    void execRegion_saveVariants(const IntervalList::Target& piece);
    void execRegion_calcMetric(const IntervalList::Target& window);

    // The candidates found so far, by locus, each locus in candidate order.
    std::map<Locus, std::vector<GeneEditCandidate>> candidates;

private:
    struct Local;
    // Reads of [start, end) that pass the flag mask, of a kept sample and
    // with enough mapping quality, in cache order.
    void fetchReads(Locus start, Locus end, std::list<Read*>& out) const;
    char refAt(Locus l) const { return l >= refws_ && l < refwe_ ? refWindow[l - refws_] : 'N'; }
    void processPiece(Locus begin, Locus end);
    // Evaluates the waiting targets whose windows are fully collected (all
    // of them when force).
    void runPendingTargets(bool force);
    void updateReadWindow();

    GeneEditEvaluator& ge_;
    const Settings& s_;
    const std::vector<IntervalList::Target>* targets_ = nullptr;
    ActiveRegionTracker tracker_;
    Locus start_ = 0;    // engine window
    Locus end_ = 0;
    Locus refws_ = 0;    // reference window
    Locus refwe_ = 0;
    Locus next_ = 0;     // loci below it are collected
    Locus shardBegin_ = 0;
    Locus shardEnd_ = 0;
    Locus ext_ = 0;      // how far the engine lags behind the reads
    std::deque<IntervalList::Target> pending_;  // evaluation windows waiting for their loci
    std::deque<TargetSummary> summaries_;
    std::string pv_;     // INFO PV of the record being written
    std::vector<double> support_;
    std::vector<std::pair<uint64_t, uint32_t>> rowOf_;
};
