// Only main ends the process with a status: library code prints and returns
// or throws RunExit. (Ending at once from a crash handler or a worker thread,
// through _exit or quick_exit, is another matter and stays allowed.)
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Whether the line calls exit: the word exit (no identifier character just
// before it), optional space, then "(".
bool callsExit(const std::string& line) {
    for (size_t at = line.find("exit"); at != std::string::npos; at = line.find("exit", at + 1)) {
        if (at > 0 && (line[at - 1] == '_' || std::isalnum(static_cast<unsigned char>(line[at - 1])))) continue;
        size_t i = at + 4;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i < line.size() && line[i] == '(') return true;
    }
    return false;
}

TEST(LibraryExit, NoLibraryCallsExit) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(QV_TESTDATA_DIR) / ".." / "variant" / "src";
    ASSERT_TRUE(fs::is_directory(src));
    std::vector<std::string> callers;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (p.filename() == "main.cpp") continue;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            if (callsExit(line)) callers.push_back(p.lexically_relative(src).string() + ":" + std::to_string(n));
    }
    EXPECT_TRUE(callers.empty()) << testing::PrintToString(callers);
}

}  // namespace
