// Pardune2, the second haplotype somatic caller: the shape of Trevasin2 with
// the multi-k-mer assembler's settings, region sizes and adaptor trimming.
#pragma once

#include <string>

#include "algo/onco/hapsomatic/HapSomaticCaller.h"
#include "base/Logger.h"

struct Pardune2Traits {
    typedef Pardune2Param Param;
    static const OptionSpec kAssembleModeRow;
    static const OptionSpec kPonRow;
    static const OptionSpec kAfterBamOutputRows[];
    static const OptionSpec kOwnRows[];
    static const char* const kExtraInfoKeys[];
    static constexpr bool kReadsCheckhap = false;

    static bool applyOwnOption(const std::string& algo, const std::string& opt, const char* arg, bool typed,
                               Param& p, HapSomaticSettings& s);
    static const Logger& logger();
    // Pardune2 has no length option: reads shorter than this are dropped.
    static int minReadLength(const Param&) { return 30; }
    static int bamMargin(const Param& p) { return p.region_extension; }
    static SomaticWalkRules walkRules(const Param& p) {
        SomaticWalkRules r;
        r.extension = p.region_extension;
        r.maxRegionSize = p.max_region_size;
        r.pardune = true;
        r.pileup.capOtherBase = false;
        r.multiKmer = p.multi_kmer;
        r.log = &logger();
        return r;
    }
};

class Pardune2 final : public HapSomaticCaller<Pardune2Traits> {
public:
    using HapSomaticCaller<Pardune2Traits>::HapSomaticCaller;
};
