// Loading .crai files: nesting, slice numbers within containers, and
// malformed reference ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CramTestUtil.h"
#include "readdata/cram/CramCrai.h"

using testutil::TempDir;

namespace {

// Writes lines as path + ".crai", gzip-compressed.
std::string writeCrai(const TempDir& d, const std::string& text) {
    std::string base = d.file("x.cram");
    FILE* f = fopen((base + ".txt").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    std::string cmd = "gzip -c " + cramtest::q(base + ".txt") + " > " + cramtest::q(base + ".crai");
    EXPECT_EQ(system(cmd.c_str()), 0);
    // The .cram itself is not created, since the loader derives the .crai name from this path. The
    // names are fixed, so a second call with the same directory replaces the first index.
    return base;
}

TEST(CramCrai, NestingAndSliceNumbers) {
    TempDir d;
    std::string cram = writeCrai(d,
                                 "0\t100\t100\t500\t10\t50\n"
                                 "0\t150\t20\t500\t60\t40\n"    // second slice of container 500, inside the first
                                 "1\t5\t10\t500\t60\t40\n"      // the same slice, its next reference
                                 "not a line\n"
                                 "1\t400\t10\t900\t12\t40\n"    // outside: back to the root
                                 "-1\t0\t1\t1200\t12\t8\n");
    std::vector<cram_index_node> idx;
    ASSERT_EQ(cram_index_read_crai(&idx, cram.c_str()), 0);
    // One entry per reference from -1 up, so reference r is at r + 1: -1, 0 and 1 give three. The
    // line that does not parse is skipped.
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].ref_id, -1);
    ASSERT_EQ(idx[1].children.size(), 1u);
    const cram_index_node& a = idx[1].children[0];
    EXPECT_EQ(a.start, 100);
    // The end is inclusive: 100 + 100 - 1.
    EXPECT_EQ(a.end, 199);
    EXPECT_EQ(a.slice_number, 0);
    ASSERT_EQ(a.children.size(), 1u);
    // Landmark 60 is the second one met in container 500, so its slice has number 1. Its range
    // 150..169 lies within 100..199, which is why it nests.
    EXPECT_EQ(a.children[0].slice_number, 1);
    EXPECT_EQ(a.children[0].end, 169);
    ASSERT_EQ(idx[2].children.size(), 2u);
    // Container 500 and landmark 60 repeat the line before, so the number stays 1 under another
    // reference. Container 900 starts again at 0.
    EXPECT_EQ(idx[2].children[0].slice_number, 1);
    EXPECT_EQ(idx[2].children[1].slice_number, 0);
    EXPECT_EQ(idx[2].children[1].container_offset, 900);
    ASSERT_EQ(idx[0].children.size(), 1u);
    EXPECT_EQ(idx[0].children[0].slice_size, 8);
    // A second load keeps the first index.
    std::string other = writeCrai(d, "5\t1\t1\t1\t1\t1\n");
    // Reference 5 would need seven entries, so a size of 3 shows that the new file was not loaded.
    EXPECT_EQ(cram_index_read_crai(&idx, other.c_str()), 0);
    EXPECT_EQ(idx.size(), 3u);
}

TEST(CramCrai, RangeCraiSharedSlice) {
    QV_NEED(cramtest::haveCorpus(), "htslib-test corpus");
    std::vector<cram_index_node> idx;
    ASSERT_EQ(cram_index_read_crai(&idx, (cramtest::kCorpus + "range.cram").c_str()), 0);
    ASSERT_EQ(idx.size(), 5u);
    // References 0 and 1 share container 729, landmark 704: one slice, number 0.
    ASSERT_FALSE(idx[1].children.empty());
    ASSERT_FALSE(idx[2].children.empty());
    EXPECT_EQ(idx[1].children[0].container_offset, 729);
    EXPECT_EQ(idx[2].children[0].container_offset, 729);
    EXPECT_EQ(idx[2].children[0].slice_offset, 704);
    EXPECT_EQ(idx[2].children[0].slice_number, 0);
    EXPECT_EQ(idx[1].children[0].end, 914 + 1596 - 1);
}

TEST(CramCrai, BadFilesRefused) {
    TempDir d;
    std::vector<cram_index_node> idx;
    EXPECT_EQ(cram_index_read_crai(&idx, d.file("missing.cram").c_str()), -1);
    // A separate index, because a load into a filled one returns 0 and keeps the old entries.
    std::vector<cram_index_node> idx2;
    // A good line comes before the bad one: -1 is accepted as a reference id, -2 is not, and it
    // fails the whole load.
    std::string cram = writeCrai(d, "0\t1\t10\t100\t5\t5\n-2\t1\t1\t1\t1\t1\n");
    EXPECT_EQ(cram_index_read_crai(&idx2, cram.c_str()), -1);
}

}  // namespace
