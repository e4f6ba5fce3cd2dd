/*
 * Copies the driver text without its shard options, then adds the algo name, its arguments and the
 * output word.
 */
#include "algo/qcal/AlgoCommandLine.h"

#include <cstring>

#include "base/StringUtil.h"

namespace {

const char kShardOption[] = "--shard";
const size_t kShardOptionLength = sizeof(kShardOption) - 1;

}  // namespace

std::string buildAlgoCommandLine(const char* driverCommandLine, int argc, char** argv) {
    const char* text = driverCommandLine ? driverCommandLine : "";
    std::string line;
    bool sharded = false;
    const char* from = text;
    for (const char* hit = strstr(from, kShardOption); hit; hit = strstr(from, kShardOption)) {
        sharded = true;
        line.append(from, size_t(hit - from));
        // For "drv --shard 1:1-100 -t 4" the text kept is "drv " and then "-t 4", giving "drv -t
        // 4".
        const char* p = hit + kShardOptionLength;
        while (*p == ' ') ++p;
        if (*p) {
            // The option's argument word (or "=value" glued to it) and the
            // blanks after it.
            while (*p && *p != ' ') ++p;
            while (*p == ' ') ++p;
        }
        from = p;
    }
    line.append(from);

    line += " --algo";
    // Stops one short of argc because the last argument is the output, which is written or
    // replaced after the loop.
    for (int i = 0; i + 1 < argc; ++i) {
        line += ' ';
        appendCommandWord(line, argv[i]);
    }
    line += ' ';
    if (sharded)
        line += "QUORVANE_SHARDED_BAM_OUTPUT";
    else if (argc > 0)
        appendCommandWord(line, argv[argc - 1]);
    return line;
}
