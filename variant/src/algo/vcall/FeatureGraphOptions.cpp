/*
 * A null-ended table of option rows for the feature-graph assembler is fed to a caller's parser,
 * in table order. A caller may pass rows of its own, and one whose name matches a shared row is
 * added in that row's place. Counting the replacements against the rows given turns a misspelt or
 * outdated name into an error at set-up.
 */
#include "algo/vcall/FeatureGraphOptions.h"

#include <cstring>

#include "base/Exception.h"

// A const at namespace scope is local to its source unless declared extern first, so the header's
// declaration is what lets callers link to this table.
const OptionSpec kFeatureGraphRows[] = {
    {"fg_min_base_qual", 1, 0, "Least base quality of the feature-graph assembler", OPT_NUMBER, "[0,255]", "15",
     OPT_TUNING},
    {"fg_min_depth", 1, 0, "Least depth of a position the feature-graph assembler keeps", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"fg_min_indel_support", 1, 0, "Fewest reads of an indel the feature-graph assembler keeps", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "2", OPT_TUNING},
    {"fg_min_indel_ratio", 1, 0, "Least fraction of the reads an indel of the feature-graph\nassembler holds",
     OPT_NUMBER, "[0,1]", "0.01", OPT_TUNING},
    {"fg_min_snp_support", 1, 0, "Fewest reads of a SNP the feature-graph assembler keeps", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "2", OPT_TUNING},
    {"fg_min_snp_ratio", 1, 0, "Least fraction of the reads a SNP of the feature-graph\nassembler holds", OPT_NUMBER,
     "[0,1]", "0.01", OPT_TUNING},
    {"fg_min_scaffold_support", 1, 0, "Fewest reads of a scaffold the feature-graph assembler keeps", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "0", OPT_TUNING},
    {"fg_max_haplotype", 1, 0, "Most haplotypes of the feature-graph assembler", OPT_NUMBER, "[1,4096]", "128",
     OPT_TUNING, OPT_COSTLY_HIGH},
    {"fg_extend_softclip", 1, 0, "Extend the feature-graph haplotypes over soft clips: 1 yes,\n0 no", OPT_NUMBER,
     "0|1", "0", OPT_TUNING},
    {"fg_extend_softclip_thresh", 1, 0, "Score threshold of the feature-graph soft-clip extension",
     OPT_NUMBER, "[-10000,10000]", "-10", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

void addFeatureGraphRows(OptionParser& parser, const OptionSpec* own) {
    size_t replaced = 0;
    for (const OptionSpec* row = kFeatureGraphRows; row->name; ++row) {
        // The shared row stands unless a name matches; own may be null, which adds the table as it
        // is.
        const OptionSpec* pick = row;
        for (const OptionSpec* o = own; o && o->name; ++o)
            if (!strcmp(o->name, row->name)) pick = o;
        replaced += pick != row;
        parser.addOption(*pick);
    }
    // A row of its own that replaces none would be dropped unseen.
    size_t given = 0;
    for (const OptionSpec* o = own; o && o->name; ++o) ++given;
    // Each shared row counts once at most, so two own rows of the same name also end here: one
    // replaced against two given.
    if (replaced != given)
        throw RuntimeError("a caller's own feature-graph rows name an option of no shared row");
}
