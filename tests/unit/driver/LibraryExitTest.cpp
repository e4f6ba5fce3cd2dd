// Only main ends the process with a status: library code prints and returns
// or throws RunExit. (Ending at once from a crash handler or a worker thread,
// through _exit or quick_exit, is another matter and stays allowed.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(LibraryExit, NoLibraryCallsExit) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(QV_TESTDATA_DIR) / ".." / "variant" / "src";
    ASSERT_TRUE(fs::is_directory(src));
    const std::regex call(R"((^|[^_A-Za-z0-9])exit\s*\()");
    std::vector<std::string> callers;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (p.filename() == "main.cpp") continue;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            if (std::regex_search(line, call)) callers.push_back(p.lexically_relative(src).string() + ":" + std::to_string(n));
    }
    EXPECT_TRUE(callers.empty()) << testing::PrintToString(callers);
}

}  // namespace
