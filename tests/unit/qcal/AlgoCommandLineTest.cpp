// The recorded command line: the driver part with every --shard and its
// argument cut out, the algo segment, and the output or the sharded-output
// word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/qcal/AlgoCommandLine.h"

namespace {

std::string build(const char* driverPart, std::vector<std::string> segment) {
    std::vector<char*> argv;
    for (std::string& s : segment) argv.push_back(&s[0]);
    return buildAlgoCommandLine(driverPart, int(argv.size()), argv.data());
}

TEST(AlgoCommandLine, Cases) {
    struct Case {
        const char* driverPart;
        std::vector<std::string> segment;
        const char* expected;
    };
    const Case cases[] = {
        {"driver -t 8 -i a.bam", {"ReadWriter", "out.bam"}, "driver -t 8 -i a.bam --algo ReadWriter out.bam"},
        {"driver -t 8 --shard 1-2 -i a.bam", {"ReadWriter", "out.bam"},
         "driver -t 8 -i a.bam --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        // The blank before a trailing --shard stays.
        {"driver -t 8 --shard", {"ReadWriter", "out.bam"}, "driver -t 8  --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        {"driver --shard chr1:1-100 -t 2 --shard chr2 -i a.bam", {"ReadWriter", "o.bam"},
         "driver -t 2 -i a.bam --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        {"driver --shard=chr1 -i a.bam", {"ReadWriter", "o.bam"},
         "driver -i a.bam --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        // Blanks after the option and after its argument go with them.
        {"driver --shard   chr1   -i a.bam", {"ReadWriter", "o.bam"},
         "driver -i a.bam --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        // So does the blank before a trailing --shard with its argument.
        {"driver -i a.bam --shard chr1", {"ReadWriter", "o.bam"},
         "driver -i a.bam  --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT"},
        {"driver -i a.bam",
         {"ReadWriter", "--output_flag_filter", "0x2:0x2", "--bam_compression", "1", "out.bam"},
         "driver -i a.bam --algo ReadWriter --output_flag_filter 0x2:0x2 --bam_compression 1 out.bam"},
    };
    for (const Case& c : cases) EXPECT_EQ(build(c.driverPart, c.segment), c.expected) << c.driverPart;
}

}  // namespace
