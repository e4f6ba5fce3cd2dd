// Neighbour and window features of a batch of DNA model records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algo/vmodel/DNAModelData.h"

namespace {

using Record = DNAModelData::Record;

// An extracted-looking record at a 0-based position.
Record at(int pos, double qual = 30, double mq = 60, int gq = 50) {
    Record r;
    r.isIndel = 0;
    r.pos = pos;
    r.allele1 = 1;
    r.allele2 = 2;
    r.QUAL = qual;
    r.MQ = mq;
    r.NBQ = 25.5;
    r.GQ = gq;
    r.ReadPosEndDist = 12.3456789;
    r.AD_diff_DP = 0.25;
    return r;
}

Record mirrorOf(const Record& r) {
    Record m = r;
    m.allele1 = r.allele2;
    m.allele2 = r.allele1;
    return m;
}

double mean(const Record& r, DNAModelData::WindowValue v, int window) { return r.nbMean[v][window]; }

TEST(DNAModelNeighbors, BatchOfOne) {
    DNAModelData data;
    std::vector<Record> batch = {at(500, 31.5, 58.25, 40)};
    data.addNeighborFeatures(batch);
    const Record& r = batch[0];
    EXPECT_EQ(r.pos_dist_mean, -999);
    EXPECT_EQ(r.mq_diff_mean, -999);
    EXPECT_DOUBLE_EQ(r.mq_prev_diff_r, -999 / 58.25);
    EXPECT_DOUBLE_EQ(r.mq_after_diff_r, -999 / 58.25);
    EXPECT_DOUBLE_EQ(r.qual_prev_diff_r, -999 / 31.5);
    EXPECT_EQ(r.NB_20, 0);
    EXPECT_EQ(r.NB_100, 0);
    EXPECT_EQ(r.NB_200, 0);
    EXPECT_EQ(r.NB_1000, 0);
    for (int w = 0; w < DNAModelData::kMeanWindows; ++w) {
        EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinQual, w), 31.5);
        EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinMQ, w), 58.25);
        EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinGQ, w), 40);
        EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinReadPosEndDist, w), 12.345678);  // cut to six decimals
        EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinADdiffDP, w), 0.25);
    }
}

TEST(DNAModelNeighbors, DistancesAndWindowCounts) {
    DNAModelData data;
    std::vector<Record> batch = {at(1000), at(1500), at(2600)};
    data.addNeighborFeatures(batch);
    const Record& mid = batch[1];
    EXPECT_DOUBLE_EQ(mid.pos_dist_mean, (500 - 999) * 0.5);
    EXPECT_EQ(batch[0].pos_dist_mean, (-999 + 500) * 0.5);
    EXPECT_EQ(batch[2].pos_dist_mean, -999);  // 1100 is beyond the limit both ways
    EXPECT_EQ(batch[0].NB_1000, 1);
    EXPECT_EQ(batch[1].NB_1000, 1);
    EXPECT_EQ(batch[2].NB_1000, 0);
    EXPECT_EQ(batch[1].NB_200, 0);
}

TEST(DNAModelNeighbors, NeighbourValuesAreTruncatedOwnValuesAreNot) {
    DNAModelData data;
    std::vector<Record> batch = {at(100, 45.9, 60.7), at(150, 20.2, 50.2), at(160, 10, -999)};
    data.addNeighborFeatures(batch);
    // mqPrev = 50.2 - 60, qualPrev = 20.2 - 45; mqNext -999 (neighbour MQ absent), qualNext = 20.2 - 10.
    EXPECT_DOUBLE_EQ(batch[1].mq_prev_diff_r, (50.2 - 60) / 50.2);
    EXPECT_DOUBLE_EQ(batch[1].qual_prev_diff_r, (20.2 - 45) / 20.2);
    EXPECT_DOUBLE_EQ(batch[1].mq_after_diff_r, -999 / 50.2);
    EXPECT_DOUBLE_EQ(batch[1].qual_after_diff_r, (20.2 - 10) / 20.2);
    EXPECT_DOUBLE_EQ(batch[1].mq_diff_mean, ((50.2 - 60) - 999) * 0.5);
    EXPECT_DOUBLE_EQ(batch[1].pos_dist_mean, (50 + 10) * 0.5);
    // The previous neighbour's absent MQ.
    std::vector<Record> absent = {at(100, 10, -999), at(150, 20, 40)};
    data.addNeighborFeatures(absent);
    EXPECT_DOUBLE_EQ(absent[1].mq_prev_diff_r, -999 / 40.0);
    EXPECT_DOUBLE_EQ(absent[1].qual_prev_diff_r, (20 - 10) / 20.0);
    // A NaN QUAL counts as 0.
    std::vector<Record> nan = {at(100, std::numeric_limits<double>::quiet_NaN()), at(150, 20)};
    data.addNeighborFeatures(nan);
    EXPECT_DOUBLE_EQ(nan[1].qual_prev_diff_r, 1);
}

TEST(DNAModelNeighbors, MirrorCopiesShareEverythingAndCountNowhere) {
    DNAModelData data;
    const Record biallelic = at(1000, 40, 55, 30);
    std::vector<Record> batch = {at(990, 20, 60, 10), biallelic, mirrorOf(biallelic), at(1010, 30, 50, 90)};
    data.addNeighborFeatures(batch);
    const Record& r = batch[1];
    const Record& m = batch[2];
    for (double Record::*f : {&Record::mq_prev_diff_r, &Record::mq_after_diff_r, &Record::pos_dist_mean,
                                &Record::mq_diff_mean, &Record::qual_prev_diff_r, &Record::qual_after_diff_r})
        EXPECT_EQ(r.*f, m.*f);
    EXPECT_EQ(r.NB_20, 2);
    EXPECT_EQ(m.NB_20, 2);
    EXPECT_EQ(r.NB_1000, m.NB_1000);
    for (int v = 0; v < DNAModelData::kWinValues; ++v)
        for (int w = 0; w < DNAModelData::kMeanWindows; ++w) EXPECT_EQ(r.nbMean[v][w], m.nbMean[v][w]);
    EXPECT_DOUBLE_EQ(mean(r, DNAModelData::kWinGQ, 0), (10 + 30 + 90) / 3.0);
    // The mirror copy is no next neighbour: the first record's next is at 1000.
    EXPECT_DOUBLE_EQ(batch[0].mq_after_diff_r, (60.0 - 55) / 60);
    EXPECT_DOUBLE_EQ(batch[3].pos_dist_mean, (10 - 999) * 0.5);
    EXPECT_EQ(batch[0].NB_20, 2);
    EXPECT_EQ(batch[3].NB_20, 2);
}

TEST(DNAModelNeighbors, WindowsNearContigStartAndSamePosition) {
    DNAModelData data;
    std::vector<Record> batch = {at(0, 10), at(5, 20), at(5, 30), at(80, 40), at(150, 50)};
    data.addNeighborFeatures(batch);
    EXPECT_EQ(batch[0].NB_100, 3);  // 0, 5, 5, 80
    EXPECT_EQ(batch[1].NB_100, 3);
    EXPECT_EQ(batch[2].NB_100, 3);
    EXPECT_EQ(batch[3].NB_100, 4);
    EXPECT_EQ(batch[4].NB_100, 1);  // 80
    EXPECT_EQ(batch[0].NB_20, 2);
    EXPECT_DOUBLE_EQ(mean(batch[0], DNAModelData::kWinQual, 0), (10 + 20 + 30 + 40) / 4.0);
    EXPECT_DOUBLE_EQ(mean(batch[4], DNAModelData::kWinQual, 0), (40 + 50) / 2.0);
    EXPECT_DOUBLE_EQ(mean(batch[4], DNAModelData::kWinQual, 1), (10 + 20 + 30 + 40 + 50) / 5.0);
}

TEST(DNAModelNeighbors, SumsAreWideAndSkipValuesWithoutInteger) {
    DNAModelData data;
    // QUAL x 10^6 passes 32 bits; infinities and NaN count as 0.
    std::vector<Record> batch = {at(10, 5000.5), at(20, 7000.25), at(30, 9000)};
    batch[1].AD_diff_DP = std::numeric_limits<double>::infinity();
    batch[2].AD_diff_DP = -std::numeric_limits<double>::infinity();
    batch[0].AD_diff_DP = std::numeric_limits<double>::quiet_NaN();
    data.addNeighborFeatures(batch);
    EXPECT_DOUBLE_EQ(mean(batch[1], DNAModelData::kWinQual, 0), (5000.5 + 7000.25 + 9000) / 3);
    EXPECT_EQ(mean(batch[1], DNAModelData::kWinADdiffDP, 0), 0);
}

TEST(DNAModelNeighbors, MarkDbPresent) {
    std::vector<Record> batch = {at(1), at(2)};
    DNAModelData::markDbPresent(batch, 1);
    EXPECT_EQ(batch[0].DB_present, 1);
    EXPECT_EQ(batch[1].DB_present, 1);
    EXPECT_EQ(DNAModelData::featureValue(batch[1], 81), 1);
    std::vector<Record> empty;
    DNAModelData::markDbPresent(empty, 1);
}

}  // namespace
