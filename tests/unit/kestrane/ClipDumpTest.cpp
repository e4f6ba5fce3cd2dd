// The clip listings of the haplotype callers' debug regions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/vcall/ClipDump.h"

namespace {

std::string listing(void (*dump)(FILE*, const std::vector<ReadClip>&), const std::vector<ReadClip>& clips) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    dump(f, clips);
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

}  // namespace

// Padded clips show their placeholders as 'Z' (quality 127) in the padded
// listing only; plain clips read the same in both.
TEST(KestraneClipDump, PaddedAndPlainLines) {
    readtest::RecordSpec s("r1", 0x1, 0, 100, "8M", 0, 100, 0, "ACGTACGT", {30, 31, 32, 33, 34, 35, 36, 37});
    std::unique_ptr<BAMRead> r = readtest::makeRead(s);
    ReadClip c(r.get());
    c.soff = 2;
    c.eoff = 6;
    c.sloc = 102;
    c.eloc = 106;
    std::vector<ReadClip> clips{c};
    EXPECT_EQ(listing(dumpReadClips, clips), "R0\tr1\t103\tGTAC\tABCD\n");
    EXPECT_EQ(listing(dumpClips, clips), "R0\tr1\t103\tGTAC\tABCD\n");
    clips[0].padLeft = 2;
    clips[0].padRight = 1;
    EXPECT_EQ(listing(dumpReadClips, clips), "R0\tr1\t103\tGTAC\tABCD\n");
    EXPECT_EQ(listing(dumpClips, clips), "R0\tr1\t103\tZZGTACZ\t\xa0\xa0" "ABCD\xa0\n");
}
