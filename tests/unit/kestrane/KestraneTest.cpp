#include "algo/vcall/kestrane/Kestrane.h"

#include <gtest/gtest.h>

// The tunables' defaults the engines start from.
TEST(KestraneAlgo, ParamDefaults) {
    const Kestrane::Param p;
    EXPECT_EQ(p.read_flag_mask, 0x360704u);
    EXPECT_EQ(p.readFlagFixedMask, 0x360204u);
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.assemble_mode, 8);
    EXPECT_EQ(p.min_base_qual_asm, 6);
    EXPECT_EQ(p.anchor_length, 5);
    EXPECT_EQ(p.trimFlags, 0u);
    EXPECT_EQ(p.readExcludeMask, 0u);
    EXPECT_EQ(p.fgSettings.fixedA, 10);
    EXPECT_EQ(p.fgSettings.fixedB, 20);
    EXPECT_TRUE(p.fgSettings.fixedFlag);
    EXPECT_EQ(p.fgSettings.fg_extend_softclip_thresh, -10);
}

// The haplotypes kept times the window's bases stay within the bound, and a
// cap never drops below the default 16 or rises above what was asked.
TEST(KestraneAlgo, WindowHaplotypeCap) {
    const struct {
        int cap;
        size_t window;
        int want;
    } cases[] = {{4096, 500, 262}, {4096, 2300, 56}, {16, 2300, 16}, {8, 500, 8}, {4096, 100000, 16}, {-1, 500, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Kestrane::windowHaplotypeCap(c.cap, c.window), c.want) << c.cap << " " << c.window;
        if (c.want > 16) EXPECT_LE(size_t(c.want) * c.window, Kestrane::kWindowHaplotypeBases);
    }
}

TEST(KestraneAlgo, SettledParam) {
    const struct {
        int ploidy, maxAlt, filterChimeric, varTypes, softclip, largeIndel, anchor;
        int wantMaxAlt;
        uint32_t wantExclude, wantTrim;
    } cases[] = {
        {2, 0, -1, 3, 0, 0, 0, 1412, 0x10000, 0},    // snp,indel: chimeric reads filtered
        {3, 0, -1, 1, 0, 0, 0, 179, 0x10000, 0},     // snp alone
        {4, 0, -1, 2, 0, 0, 0, 67, 0x10000, 0},      // indel alone
        {1, 0, -1, 8, 0, 0, 0, 999999, 0, 0},        // bnd alone keeps them
        {2, 0, -1, 11, 0, 0, 0, 1412, 0, 0},         // all
        {2, 0, 1, 8, 0, 0, 0, 1412, 0x10000, 0},     // asked for with bnd
        {2, 0, 0, 3, 0, 0, 0, 1412, 0, 0},           // switched off
        {2, 7, -1, 3, 1, 0, 0, 7, 0x10000, 4},       // given max_alt_alleles stays
        {2, 0, -1, 3, 0, 10, 0, 1412, 0x10000, 4},   // trim_large_indel
        {2, 0, -1, 3, 0, 0, 3, 1412, 0x10000, 4},    // anchor_thresh
        {2, 0, -1, 3, -1, -1, -1, 1412, 0x10000, 0}, // none positive
    };
    for (const auto& c : cases) {
        Kestrane::Param p;
        p.ploidy = c.ploidy;
        p.max_alt_alleles = c.maxAlt;
        p.check_softclip_len = c.softclip;
        p.trim_large_indel = c.largeIndel;
        p.anchor_thresh = c.anchor;
        Kestrane::settleParam(p, c.filterChimeric, c.varTypes);
        EXPECT_EQ(p.max_alt_alleles, c.wantMaxAlt) << c.ploidy;
        EXPECT_EQ(p.readExcludeMask, c.wantExclude) << c.filterChimeric << " " << c.varTypes;
        EXPECT_EQ(p.trimFlags, c.wantTrim) << c.softclip << " " << c.largeIndel << " " << c.anchor;
    }
}
