/*
 * Defines what sets Pardune2 apart from the shared haplotype somatic caller: its option rows, the
 * handler that stores their values, its logger and its registration under a name. A value typed
 * for one of these options passes through applyOwnOption into the parameter record, from which the
 * walk rules and the BAM margin are later derived. The shared caller template is also instantiated
 * here for these traits.
 */
#include "algo/onco/hapsomatic/DAvizo2.h"

#include "algo/onco/hapsomatic/HapSomaticCallerImpl.h"
#include "algo/vcall/CallerOptions.h"
#include "base/Logger.h"

// Bit 16 would ask for the trace assembly, which the multi-k-mer assembler
// refuses at the first region assembled: those modes are refused at once.
const OptionSpec Pardune2Traits::kAssembleModeRow = {
    "assemble_mode", 1, 0, "Assemblers of a region: 0 k-mer, 1 or 4 k-mer or (at\n--resample_depth) feature-graph, 2 "
    "feature-graph, 3 both;\n+8 the multi-k-mer assembler", OPT_NUMBER, "[0,4]|[8,12]", "1", OPT_TUNING};
const OptionSpec Pardune2Traits::kPonRow = {"call_pon_sites", 0, 0, "Whether to call candidates even in the PoN"};

// The row with a null name ends the table, so new rows go above it.
const OptionSpec Pardune2Traits::kAfterBamOutputRows[] = {
    {"trim_adaptor", 2, 0, "Adaptor trimming: --trim_adaptor or 1 on, 0 off; on when not\ngiven", OPT_NUMBER, "0|1",
     nullptr, OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

const OptionSpec Pardune2Traits::kOwnRows[] = {
    {"local_prune", 1, 0, "Local pruning of the multi-k-mer assembler: 1 yes, 0 no", OPT_NUMBER, "0|1", "0",
     OPT_TUNING},
    {"max_region_size", 1, 0,
     "Largest piece in bases regions are cut into" COSTLY_REGION_SIZE_HELP OPT_COSTLY_TOGETHER(25),
     OPT_NUMBER, "[1,100000]", "300", OPT_TUNING, OPT_COSTLY_HIGH},
    {"region_extension", 1, 0,
     "Bases regions are widened by" COSTLY_REGION_EXTENSION_HELP OPT_COSTLY_TOGETHER(25),
     OPT_NUMBER, "[0,1000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"expect_dcov_MK", 1, 0, "Expected depth of the multi-k-mer assembler", OPT_NUMBER, "[1,1000000]", "10000",
     OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// ADFQ is the key written by the tumor-normal independence annotator, which is registered for this
// caller alone. A null pointer ends the list.
const char* const Pardune2Traits::kExtraInfoKeys[] = {"ADFQ", nullptr};

// Returns false for a name it does not handle and leaves the parameters untouched in that case.
bool Pardune2Traits::applyOwnOption(const std::string& algo, const std::string& opt, const char* arg, bool typed,
                                    Param& p,
                                    HapSomaticSettings& s) {
    const char* o = opt.c_str();
    const char* text = arg ? arg : "";
    if (opt == "trim_adaptor") {
        // A bare --trim_adaptor has a null arg and sets the bit without parsing; "0" clears it and
        // another integer sets it. The other bits of trim_flags are kept.
        if (!arg || callerIntOption(algo, o, text, INT_MIN, INT_MAX) != 0) p.trim_flags |= SOMATIC_TRIM_ADAPTOR;
        else p.trim_flags &= ~SOMATIC_TRIM_ADAPTOR;
    } else if (opt == "kmer_sizes") {
        // The shared handler has to run first, because smallestKmer reads the sizes it stores.
        applyHapSomaticOption(algo, opt, arg, p, s);
        // The multi-k-mer record keeps its own count unless sizes are typed.
        if (typed) p.multi_kmer.count = smallestKmer(p.kmer_sizes);
    } else if (opt == "local_prune") {
        p.multi_kmer.afTest = callerIntOption(algo, o, text, INT_MIN, INT_MAX) != 0;
    } else if (opt == "max_region_size") {
        // Regions are cut in pieces of at most this size.
        p.max_region_size = callerIntOption(algo, o, text, 1, kMaxRegionSize, ": invalid max_region_size ");
    } else if (opt == "region_extension") {
        // Zero is accepted and means no widening. The same value serves as the BAM margin and as
        // the extension in the walk rules.
        p.region_extension = callerIntOption(algo, o, text, 0, kMaxRegionExtension);
    } else if (opt == "expect_dcov_MK") {
        p.expect_dcov_MK = callerIntOption(algo, o, text, INT_MIN, INT_MAX);
    } else {
        return false;
    }
    return true;
}

template class HapSomaticCaller<Pardune2Traits>;

namespace {
// Defined above the builder so that the logger is constructed first: objects in one source file
// are initialised in order of definition.
const Logger pardune2Log("Pardune2");
}  // namespace

// walkRules keeps the address of this logger, so it must refer to an object that lives as long as
// the program.
const Logger& Pardune2Traits::logger() { return pardune2Log; }

TemplateAlgoBuilder<Pardune2> pardune2Builder("Pardune2", "__INTERNAL__");
