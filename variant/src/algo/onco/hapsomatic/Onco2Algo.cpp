/*
 * Supplies what sets Trevasin2 apart from the shared somatic caller: its option rows, the parser
 * that stores its own options in the parameter record, and its logger. It also instantiates the
 * caller template for these traits and defines the global builder that carries the algorithm's
 * name.
 */
#include "algo/onco/hapsomatic/Onco2Algo.h"

#include "algo/onco/hapsomatic/HapSomaticCallerImpl.h"
#include "algo/vcall/CallerOptions.h"
#include "base/Logger.h"

// Bit 16 is Pardune2's trace request; here it would leave no assembler.
const OptionSpec Trevasin2Traits::kAssembleModeRow = {
    "assemble_mode", 1, 0, "Assemblers of a region: 0 k-mer, 1 or 4 k-mer or (at\n--resample_depth) feature-graph, 2 "
    "feature-graph, 3 both;\n+8 the multi-k-mer assembler", OPT_NUMBER, "[0,4]|[8,12]", "1", OPT_TUNING};
const OptionSpec Trevasin2Traits::kPonRow = {"call_pon_sites", 0, 0, "Call candidates even in the PoN"};

// Only the closing null row: this caller adds nothing at this place.
const OptionSpec Trevasin2Traits::kAfterBamOutputRows[] = {
    {nullptr, 0, 0, nullptr},
};

const OptionSpec Trevasin2Traits::kOwnRows[] = {
    {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
    {"min_read_len", 1, 0, "Shortest read in bases taken", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "30", OPT_TUNING},
    {"dont_boost_quals", 0, 0, "Keep the base qualities of the pileup as read, unboosted"},
    {nullptr, 0, 0, nullptr},
};

const char* const Trevasin2Traits::kExtraInfoKeys[] = {nullptr};

// False means the name is not one of this caller's own options, and p is then untouched. A null
// arg is parsed as empty text.
bool Trevasin2Traits::applyOwnOption(const std::string& algo, const std::string& opt, const char* arg, bool,
                                     Param& p, HapSomaticSettings&) {
    if (opt == "call_germline_sites") p.call_germline_sites = true;
    else if (opt == "min_read_len") p.min_read_len = callerIntOption(algo, opt.c_str(), arg ? arg : "", INT_MIN, INT_MAX);
    else if (opt == "dont_boost_quals") p.dont_boost_quals = true;
    else return false;
    return true;
}

template class HapSomaticCaller<Trevasin2Traits>;

namespace {
const Logger trevasin2Log("Trevasin2");
}  // namespace

const Logger& Trevasin2Traits::logger() { return trevasin2Log; }

// Defined after trevasin2Log, as objects in one source file are constructed in order of
// definition.
TemplateAlgoBuilder<Trevasin2> trevasin2Builder("Trevasin2", "");
