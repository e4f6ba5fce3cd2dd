// Contig numbering and the progress lines of the second stage.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "algo/DIze/PointMtStruct.h"
#include "algo/DIze/SecondStage.h"

namespace {

// Numbers go to names that are both a table key and a contig: chrX has no contig and chr3 no key,
// so neither takes a number and the numbering has no holes. out[i] is the contig numbered i and
// points into contigs, which must not be resized while out is in use.
TEST(SecondStage, ContigIndexFollowsTheClipTableKeys) {
    std::vector<Contig> contigs(4);
    const char* names[] = {"chr1", "chr2", "chr3", "chr1"};
    for (size_t i = 0; i < contigs.size(); ++i) contigs[i].name = names[i];
    ClipLists table;
    for (const char* k : {"chr2", "chr1", "chrX"}) table[k];
    std::vector<const Contig*> out;
    const std::map<std::string, int> index = buildContigIndex(contigs, out, table);
    EXPECT_EQ(index, (std::map<std::string, int>{{"chr1", 0}, {"chr2", 1}}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], &contigs[3]);  // the later chr1
    EXPECT_EQ(out[1], &contigs[1]);
}

// A line appears when an advance enters a new 5 % step. Going from 3 to 12 passes both 5 and 10
// but prints one line, with the percentage reached. A total of 0 prints nothing.
TEST(SecondStage, ProgressLinesEveryFivePercent) {
    const struct {
        const char* name;
        uint64_t total;
        std::vector<uint64_t> steps;  // counts added, the last one observed
        int lines;
        const char* shown;
    } cases[] = {
        {"4 to 5", 100, {4, 1}, 1, "progress 5%,"},
        {"5 to 9", 100, {5, 4}, 0, ""},
        {"3 to 12", 100, {3, 9}, 1, "progress 12%,"},
        {"no total", 0, {3, 50}, 0, ""},
        {"to the end", 1000, {999, 1}, 1, "progress 100%,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecondStageProgress p(c.total, 0);
        // These steps run before the capture starts, so lines they cause, as on the way to 999 of
        // 1000, are not counted.
        for (size_t i = 0; i + 1 < c.steps.size(); ++i) p.advance(c.steps[i]);
        testing::internal::CaptureStderr();
        p.advance(c.steps.back());
        const std::string err = testing::internal::GetCapturedStderr();
        int lines = 0;
        for (char ch : err) lines += ch == '\n';
        EXPECT_EQ(lines, c.lines) << err;
        if (c.lines) {
            EXPECT_EQ(err.rfind(std::string("DIze 2nd stage: ") + c.shown, 0), 0u) << err;
        }
        uint64_t sum = 0;
        for (uint64_t s : c.steps) sum += s;
        EXPECT_EQ(p.done(), sum);
    }
}

TEST(SecondStage, ProgressFromManyThreads) {
    // 5 % of 8000 is 400 counts and the threads advance by 1, so each of the 20 steps is entered
    // by a single call, whichever thread makes it.
    SecondStageProgress p(8000, 0);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&p] {
            for (int i = 0; i < 1000; ++i) p.advance(1);
        });
    for (std::thread& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    int lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 20);  // one per 5 % step
    EXPECT_EQ(p.done(), 8000u);
}

}  // namespace
