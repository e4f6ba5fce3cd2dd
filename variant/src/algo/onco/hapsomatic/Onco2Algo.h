// Trevasin2, the haplotype-based tumor/normal somatic caller: its record,
// its own option rows and the rules where it differs from Pardune2.
#pragma once

#include <string>

#include "algo/onco/hapsomatic/HapSomaticCaller.h"
#include "base/Logger.h"

// Compile-time policy that HapSomaticCaller is instantiated with to become Trevasin2: the
// parameter type, the option tables and a few fixed rules. The static functions translate the
// parsed parameters into what the shared caller asks for.
struct Trevasin2Traits {
    typedef Trevasin2Param Param;
    static const OptionSpec kAssembleModeRow;
    static const OptionSpec kPonRow;
    static const OptionSpec kAfterBamOutputRows[];
    static const OptionSpec kOwnRows[];
    static const char* const kExtraInfoKeys[];
    static constexpr bool kReadsCheckhap = true;

    static bool applyOwnOption(const std::string& algo, const std::string& opt, const char* arg, bool typed,
                               Param& p, HapSomaticSettings& s);
    static const Logger& logger();
    static int minReadLength(const Param& p) { return p.min_read_len; }
    static int bamMargin(const Param&) { return 100; }
    // dont_boost_quals is a negative switch and is inverted here, so boosting is on unless the
    // option is given. The log pointer refers to a global object and needs no owner.
    static SomaticWalkRules walkRules(const Param& p) {
        SomaticWalkRules r;
        r.callGermlineSites = p.call_germline_sites;
        r.pileup.boostQuals = !p.dont_boost_quals;
        r.scoredReadSpan = p.min_scored_read_span;
        r.log = &logger();
        return r;
    }
};

class Trevasin2 final : public HapSomaticCaller<Trevasin2Traits> {
public:
    using HapSomaticCaller<Trevasin2Traits>::HapSomaticCaller;
};
