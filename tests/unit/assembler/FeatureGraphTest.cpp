// Feature-graph pieces on hand-made inputs: feature counting, scaffold order,
// colouring ties and gaps, and the haplotype built from chosen alleles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"

namespace {

// Features go in list order, so a scaffold value of 1 later means the second pair given here. Each
// string should appear once, since repeats add to one count and would shift the indices after it.
LocusFeatureSet position(Locus locus, char refBase, std::vector<std::pair<std::string, int>> features) {
    LocusFeatureSet fs;
    fs.locus = locus;
    fs.refBase = refBase;
    for (const auto& f : features) fs.addFeature(f.first, f.second);
    return fs;
}

// Derives the half-open range [first, end) of covered positions from the scaffold, where a
// negative entry means uncovered. {-1, 0, -1} gives first 1 and end 2.
ScaffoldGraph_Vertex vertex(FeatureSetScaffold s, int support) {
    ScaffoldGraph_Vertex v;
    v.vertexInfo.scaffold = s;
    v.vertexInfo.support = support;
    // Starting from size and 0 leaves an empty range if no position is covered.
    v.first = int(s.size());
    v.end = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] >= 0) {
            v.first = std::min(v.first, int(i));
            v.end = int(i) + 1;
        }
    return v;
}

}  // namespace

TEST(FeatureGraph, FeatureCountsAndDepth) {
    LocusFeatureSet fs;
    EXPECT_EQ(fs.addFeature("A", 1), 1);
    EXPECT_EQ(fs.addFeature("", 3), 2);
    // A repeated string adds to its existing entry: A holds 1 + 2 = 3 and the list stays at two
    // features.
    EXPECT_EQ(fs.addFeature("A", 2), 3);
    ASSERT_EQ(fs.features.size(), 2u);
    EXPECT_EQ(fs.features[0].count, 3);
    EXPECT_EQ(fs.features[1].count, 3);
}

TEST(FeatureGraph, ScaffoldOrderPutsUncoveredLast) {
    ScaffoldLess less;
    EXPECT_TRUE(less({0, 1}, {1, 0}));
    EXPECT_TRUE(less({1, 0}, {-1, 0}));
    EXPECT_TRUE(less({0, 0}, {0, -1}));
    // Equal scaffolds must compare false both ways, as a strict weak ordering requires.
    EXPECT_FALSE(less({0, 1}, {0, 1}));
}

TEST(FeatureGraph, ColouringMergesFitsAndFillsGaps) {
    std::vector<LocusFeatureSet> multi = {position(10, 'A', {{"G", 6}, {"A", 5}}),
                                          position(20, 'C', {{"T", 6}, {"C", 5}}),
                                          position(30, 'G', {{"G", 4}, {"T", 3}})};
    std::vector<ScaffoldGraph_Vertex> vertices = {vertex({0, 0, -1}, 6), vertex({1, 1, -1}, 5),
                                                  vertex({-1, 0, -1}, 1), vertex({-1, -1, 0}, 2)};
    std::vector<ScaffoldWithScore> colors;
    colorScaffolds(multi, vertices, 128, colors);
    ASSERT_EQ(colors.size(), 2u);
    // The read on the second position joins the higher-scored colour; the
    // third position's read fits both and goes to the best.
    EXPECT_EQ(colors[0].scaffold, (FeatureSetScaffold{0, 0, 0}));
    // The supports of the three vertices merged here: 6 + 1 + 2.
    EXPECT_DOUBLE_EQ(colors[0].score, 9);
    // Never covered at the third position: its last feature with a count.
    EXPECT_EQ(colors[1].scaffold, (FeatureSetScaffold{1, 1, 1}));
    // Filling the gap adds nothing to the score, which stays at the support of its single vertex.
    EXPECT_DOUBLE_EQ(colors[1].score, 5);
    std::vector<ScaffoldWithScore> one;
    // The third argument caps the number of colours, so the conflicting second one is not
    // returned.
    colorScaffolds(multi, vertices, 1, one);
    EXPECT_EQ(one.size(), 1u);
    // A scaffold that disagrees with every colour starts its own.
    vertices.push_back(vertex({1, 0, -1}, 1));
    std::vector<ScaffoldWithScore> three;
    // {1, 0, -1} differs from the first colour at position 0 and from the second at position 1.
    colorScaffolds(multi, vertices, 128, three);
    EXPECT_EQ(three.size(), 3u);
}

TEST(FeatureGraph, HaplotypeFromChosenAlleles) {
    const std::string ref = "ACGTACGTACGTACGTACGT";
    const GenomeLoc region{100, 120, "c1"};
    std::vector<LocusFeatureSet> multi = {position(103, 'T', {{"T", 3}, {"", 3}}),
                                          position(108, 'A', {{"GGA", 3}, {"A", 2}})};
    // Applied in every row whatever the scaffold, so even the row choosing reference alleles at
    // both multi positions is not the reference.
    std::vector<LocusFeatureSet> single = {position(115, 'A', {{"C", 4}})};
    struct Row {
        FeatureSetScaffold scaffold;
        const char* bases;
        const char* cigar;
        bool isRef;
    } rows[] = {
        {{1, 0}, "ACGACGTGGACGTACGCACGT", "3M1D4M2I1M6M1M4M", false},
        {{0, 1}, "ACGTACGTACGTACGCACGT", "15M1M4M", false},
        {{-1, -1}, "ACGTACGTACGTACGCACGT", "15M1M4M", false},
    };
    // An uncovered entry keeps the reference base, which is why {-1, -1} gives the same haplotype
    // as {0, 1}.
    for (const Row& r : rows) {
        auto h = createHaplotype(multi, r.scaffold, single, region, ref.c_str(), false);
        EXPECT_EQ(std::string(h->bases, h->length), r.bases);
        // The expected elements are passed through add one by one, so the comparison does not rest
        // on how the row's text splits its M runs.
        Cigar want(r.cigar), got;
        for (uint32_t e : want) got.add(e);
        EXPECT_EQ(h->cigar.toString(), got.toString());
        EXPECT_EQ(h->isRef, r.isRef);
        EXPECT_EQ(h->loc.start, 100);
        // The location stays the whole region even when the length changes: the first row has 20 -
        // 1 + 2 = 21 bases.
        EXPECT_EQ(h->loc.stop, 120);
    }
    // With no single-feature positions, {0, 1} picks T and A, the reference bases at 103 and 108.
    auto reference = createHaplotype(multi, {0, 1}, {}, region, ref.c_str(), false);
    EXPECT_TRUE(reference->isRef);
    EXPECT_EQ(std::string(reference->bases, reference->length), ref);
}
