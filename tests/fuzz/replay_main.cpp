// Runs a fuzz target over stored inputs without libFuzzer, so the normal
// build can replay the seed and regression corpora as ordinary tests.
// Arguments are files or folders (read in name order, not recursively); a
// folder that does not exist fails the run, so a lost corpus never passes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static bool runFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fprintf(stderr, "replay: %s (%zu bytes)\n", p.c_str(), bytes.size());
    // A heap copy of exactly the input's size (never null, as libFuzzer
    // passes it), so that a read past its end is seen by the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    return true;
}

int main(int argc, char** argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            if (files.empty()) {
                fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
                return 1;
            }
            for (const fs::path& f : files) {
                if (!runFile(f)) return 1;
                ++count;
            }
        } else if (fs::is_regular_file(arg, ec)) {
            if (!runFile(arg)) return 1;
            ++count;
        } else {
            fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 1;
        }
    }
    printf("replay: %zu inputs ran\n", count);
    return count > 0 ? 0 : 1;
}
