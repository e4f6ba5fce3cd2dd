// The unit tests' scratch folders: removed when done, and only by the
// process that made them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../../support/TestUtil.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(TestUtil, ScratchFolderGoesWithItsOwnerOnly) {
    std::string path;
    {
        const testutil::TempDir dir("testutil");
        path = dir.path();
        testutil::writeFile(dir.file("a"), "x");
        ASSERT_TRUE(exists(dir.file("a")));
    }
    EXPECT_FALSE(exists(path));

    // A forked child that exits runs the static folder's destructor; the
    // parent's files stay.
    const std::string file = testutil::processScratch("kept");
    testutil::writeFile(file, "x");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(exists(file));
}

}  // namespace
