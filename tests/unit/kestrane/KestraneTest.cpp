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
