// The driver's own options: the option table, the parsed record every stage
// reads, and the parser that fills it (printing and ending the run on errors).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "readdata/genome/Interval.h"

class BAMHandle;
class FAHandle;
class IntervalList;
class OptionParser;
class ReadCache;
class ReadFilter;
class ReadGroupModifier;
struct OptionSpec;

extern const char* const kNoCoorName;     // "NO_COOR"

// The 24 rows of the driver option table (null-name row last).
extern const OptionSpec driverOptionTable[];
// Help of the --shard row, which the table leaves out of its documented rows.
extern const char* const kShardNote;

// Steal policies between traverse groups and inside one.
enum { INTER_LEAST = 0, INTER_MOST = 1, INTER_RANDOM = 2 };
enum { INTRA_FIRST = 0, INTRA_LAST = 1, INTRA_RANDOM = 2 };

struct DriverOptions {
    std::string reference;
    std::vector<std::string> inputs;
    int mode = MODE_TRAVERSAL;
    uint32_t shardLength = 1000000;  // traverse_param, first number
    uint32_t stepLength = 1000;      // traverse_param, second number
    int traverseGroupRefLen = 1;
    int traverseGroupRefGap = 1;
    int intraPolicy = INTRA_LAST;
    int interPolicy = INTER_RANDOM;
    std::unique_ptr<IntervalList> intervals;  // null without --interval
    IntervalMap shardRanges;            // --shard, contig -> ranges
    // The --interval and --shard values in order: read once the contig
    // names are known, since a name may hold ':' (loadDriverIntervals).
    std::vector<std::string> intervalArgs;
    std::vector<std::string> shardArgs;
    int threadCount = -1;               // -1 until resolved
    uint32_t schedulerCapacity = 1000000;
    int64_t schedulerMemoryCapacity = int64_t(6) << 30;
    // Cleared when some input is not BAM: only BAM indexes count reads.
    int readCount = 1;
    int skipNoCoor = 0;
    std::unique_ptr<FAHandle> referenceHandle;
    std::vector<std::unique_ptr<BAMHandle>> inputHandles;
    std::unique_ptr<ReadCache> readCache;  // reads through inputHandles
    std::vector<std::unique_ptr<ReadFilter>> readFilters;  // command-line order
    std::vector<std::unique_ptr<ReadGroupModifier>> readGroupModifiers;
    std::map<std::string, std::string> cramReadOptions;
    std::string tempDir;      // the run's own directory ("<base>/job<pid>"), "" when none
    std::string commandLine;  // argv[0] and the driver arguments

    int intervalPadding = 0;
    // -q and --read_filter both land in readFilters; a warning names which.
    bool qualCalGiven = false;
    bool readFilterGiven = false;
    bool passthru = false;
    bool help = false;

    DriverOptions();
    ~DriverOptions();
    DriverOptions(const DriverOptions&) = delete;
    DriverOptions& operator=(const DriverOptions&) = delete;
};

// Progress level: 0 none, 1 percentage lines, 2 and more also shard lines.
extern int g_progressLevel;

// Fills opts from argv[0 .. argc) (the arguments before the first "--algo")
// with parser, which must hold driverOptionTable. On --version,
// --query_error_format, help topics and every error it prints and throws
// RunExit with the exit status (0 for the first three).
void parseDriverOptions(int argc, char** argv, OptionParser& parser, DriverOptions& opts);

// NAME or NAME,params through the read-filter registry; null (after a
// message for an unknown name) when no filter can be made.
std::unique_ptr<ReadFilter> parseReadFilterSpec(const char* spec);

// Builds the interval list and the shard ranges from the --interval and
// --shard values, their interval strings read against contigs when given
// (null: as the text alone reads). With contigs, an interval or shard part
// wholly past its contig's end is refused. Then pads and merges the list; a
// padding that leaves no interval is refused. Errors are printed and end the
// run (RunExit 1).
void loadDriverIntervals(DriverOptions& opts, const std::vector<Contig>* contigs);

// "--scheduler_memory_capacity" values: a decimal number (digits only, read
// whole by the number reader) with an optional K/M/G suffix (either case;
// anything after the suffix is ignored, so "5GB" is 5G). False for any other
// text, including a sign, a blank, a missing number and values beyond int64.
bool parseMemoryCapacity(const char* text, int64_t* out);

// --traverse_param: SHARD or SHARD/STEP, each a decimal number of bases from
// 1 (digits only, read whole), into the two lengths. False for any other
// text (then neither changes), since a zero length would cut or step forever
// and "1,000,000" or "1e6" is no shard length of 1.
bool parseTraverseParam(const char* text, uint32_t* shardLength, uint32_t* stepLength);
