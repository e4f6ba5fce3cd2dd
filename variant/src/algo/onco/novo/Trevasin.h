// Trevasin, the registered haplotype tumor/normal caller of the TrevasinNovo
// family: its own option table, preset and option rules over the family's
// shared record, set-up, header and lifecycle.
#pragma once

#include <map>
#include <string>

#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/onco/novo/VAzedu.h"

class Trevasin : public NovoSomaticAlgo {
public:
    class Engine;

    Trevasin(const AlgoContext& ctx, int argc, char** argv);
    ~Trevasin() override;

    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The option table: these rows, the feature-graph rows, the tail, the
    // contamination rows, then the call rows.
    static const OptionSpec kOptions[];
    static const OptionSpec kOptionsTail[];
    static const OptionSpec kCallRows[];

private:
    // What the option table does not state, where it differs from the
    // record's initial values.
    void applyPreset();
    // One stored option onto the record and the names; InvalidArgument for a
    // bad value.
    void applyOption(const std::string& opt, const std::string& text);
};

// Reads the run's read cache (no read view of its own); the activity
// tracker spreads; the region stages follow Trevasin's rules.
class Trevasin::Engine : public NovoSomaticAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, Trevasin& algo) : NovoSomaticAlgo::Engine(ctx, algo) { trevasinRules = true; }
    // One allele per site from the tumor and normal genotype likelihoods,
    // the strand-bias and read-position filters and the region's event
    // filters.
    void call_region(const Interval& active, const Haplotype& reference, const std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                     const AreaInfo& tumorArea, const AreaInfo& normalArea, int debug, const std::vector<int>& mates,
                     std::vector<double>& likelihoods, RegionVarMap& vars, std::vector<int>& clipstatus,
                     int& phaseSpan) override;
};
