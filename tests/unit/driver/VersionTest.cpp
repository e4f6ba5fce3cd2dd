// Every output names the one version text the build made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Version.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

std::string runDriver(const std::string& args) {
    return testutil::runOutput(std::string(QV_DRIVER_PATH) + " " + args + " 2>/dev/null");
}

TEST(VersionTest, EveryOutputCarriesTheBuildsText) {
    const std::string v = kVersionText;
    // It stands in a tab-separated @PG line and in a quoted VCF header value.
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(std::string::npos, v.find_first_of("\t\n\r\" ")) << v;

    ReadFileHeader none({}, nullptr, 0);
    OutputHeader header(&none);
    header.addProgram("tool", "driver --algo x", "");
    struct Case {
        const char* where;
        std::string got, want;
    } cases[] = {
        {"--version", runDriver("--version"), v + "\n"},
        {"--version after other options", runDriver("--version --no_such_option"), v + "\n"},
        {"@PG of an output", header.pgLines.back(), "@PG\tID:tool\tCL:driver --algo x\tPN:tool\tVN:" + v},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.where;
}

}  // namespace
