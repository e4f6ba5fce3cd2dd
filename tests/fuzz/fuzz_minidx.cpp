// Minimizer index files. The input is an index file; one that loads is
// built, saved and loaded again, which must succeed and give the same
// single index and sequences.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "algo/assembler/minimizer/MinimerIndex.h"

// An input that the first load refuses ends the run normally; after that, a false return or a
// mismatch aborts, which is how the target reports a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = fuzz::scratchPath("in.minidx");
    const std::string out = fuzz::scratchPath("out.minidx");
    fuzz::writeFile(in, data, size);
    MinimizerAligner::MinimerIndex idx;
    if (!idx.load(in)) return 0;
    MinimizerAligner::Param param;
    param.max_occ = 1;
    param.multi_len = 2;
    if (!idx.build(param)) abort();
    // This index is never built, so its tables must come from the saved file alone.
    MinimizerAligner::MinimerIndex again;
    try {
        if (!idx.save(out) || !again.load(out)) abort();
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "a loaded index did not save and load again: %s\n", e.what());
        abort();
    }
    // The loops below only look up entries of idx in again. With keys {1, 2} against {1, 2, 3}
    // every lookup would succeed, so only the sizes reveal the extra entry.
    if (again.single_index.size() != idx.single_index.size() || again.seq_table.size() != idx.seq_table.size())
        abort();
    for (const auto& e : idx.single_index) {
        const auto it = again.single_index.find(e.first);
        // The end test must come first, since the iterator cannot be dereferenced otherwise. Items
        // are compared by value, cid_ranges only by count.
        if (it == again.single_index.end() || it->second.items != e.second.items ||
            it->second.cid_ranges.size() != e.second.cid_ranges.size())
            abort();
    }
    for (const auto& s : idx.seq_table) {
        const auto it = again.seq_table.find(s.first);
        if (it == again.seq_table.end() || it->second.minimizers != s.second.minimizers) abort();
    }
    return 0;
}
