// The feature-graph assembler's options of the haplotype callers: their
// rows, and its settings from their values.
#pragma once

#include "algo/algo/OptionParser.h"
#include "algo/assembler/FeatureGraphAssembler.h"

// The rows of a haplotype caller's option table that decide when the
// feature-graph assembler runs (resample_depth, resample_read_len) and its
// fg_* settings, each with its range, default and help (null-name ended); a
// caller whose row of one says another thing adds them with its own in
// place (OptionParser::add).
extern const OptionSpec kFeatureGraphRows[];

// A caller's own fg_max_haplotype row: its help says what the cap's end
// costs with the caller's other costly rows at theirs, which differs by
// caller, so each that takes the shared rows adds this in place of that one.
#define FG_MAX_HAPLOTYPE_ROW(times)                                                                             \
    {"fg_max_haplotype", 1, 0,                                                                                  \
     "Most haplotypes of the feature-graph assembler\nCostly at 4096: each is aligned to every read"           \
     OPT_COSTLY_TOGETHER(times), OPT_NUMBER, "[1,4096]", "128", OPT_TUNING, OPT_COSTLY_HIGH}

// P: any option record with the fg_* fields; the two leading ints and the
// flag are the caller's fixed values.
template <class P>
FeatureGraphSettings featureGraphSettingsOf(const P& p, int minReadLength, int minMapQual, bool realign) {
    FeatureGraphSettings s;
    s.minReadLength = minReadLength;
    s.minMapQual = minMapQual;
    s.minBaseQual = p.fg_min_base_qual;
    s.minDepth = p.fg_min_depth;
    s.minIndelSupport = p.fg_min_indel_support;
    s.minIndelRatio = p.fg_min_indel_ratio;
    s.minSnpSupport = p.fg_min_snp_support;
    s.minSnpRatio = p.fg_min_snp_ratio;
    s.minScaffoldSupport = p.fg_min_scaffold_support;
    s.maxHaplotypes = p.fg_max_haplotype;
    s.realignHaplotypes = realign;
    s.extendSoftClip = p.fg_extend_softclip;
    s.extendSoftClipThresh = p.fg_extend_softclip_thresh;
    return s;
}
