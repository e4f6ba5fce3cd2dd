#include "driver/HelpTopics.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/OptionParser.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/filters/ReadFlagFilter.h"

namespace {

std::map<std::string, HelpTopicPrinter>& topicMap() {
    // Function-local so registrations from any static initialiser find it.
    static std::map<std::string, HelpTopicPrinter> topics;
    return topics;
}

// Interim printers for topics whose owners (the CRAM handle and the read-flag
// filters) are not part of the program yet; the texts are theirs.
void printCramReadOptionsHelp(int, char**) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", "read");
    fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
}

void printCramWriteOptionsHelp(int, char**) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", "write");
    fputs("  version:              3.0, 3.1 (default: 3.0)\n"
          "  compressor:           gzip, bzip2, lzma, rans, tok, fqz, arith, sep by '+' (default: gzip+rans)\n"
          "  compression_level:    1-9 (default 5)\n"
          "  embed_ref:            0/1 (default 0)\n"
          "  no_ref:               0/1 (default 0)\n"
          "  store_nm:             0/1 (default 0)\n"
          "  store_md:             0/1 (default 0)\n"
          "  reads_per_slice:      INT (default 10000)\n"
          "  slices_per_container: INT (default 1)\n"
          "  multi_ref_per_slice:  0/1 (default 0)\n",
          stderr);
}

struct DriverTopics {
    DriverTopics() {
        registerHelpTopic("cram_read_options", printCramReadOptionsHelp);
        registerHelpTopic("cram_write_options", printCramWriteOptionsHelp);
        registerHelpTopic("read_flag_bits", printReadFlagBits);
        registerHelpTopic("read_filter", readFilterHelp);
        registerHelpTopic("algo", algoHelpTopic);
    }
} driverTopics;

}  // namespace

void registerHelpTopic(const char* name, HelpTopicPrinter printer) { topicMap()[name] = printer; }

std::vector<std::string> listHelpTopics(bool includeHidden) {
    std::vector<std::string> names;
    for (const auto& t : topicMap())
        if (includeHidden || t.first.empty() || t.first[0] != '_') names.push_back(t.first);
    return names;
}

HelpTopicPrinter findHelpTopic(const char* name) {
    auto it = topicMap().find(name);
    return it == topicMap().end() ? nullptr : it->second;
}

void printHelpTopicList() {
    fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const auto& name : listHelpTopics(false)) fprintf(stderr, "  driver --help %s\n", name.c_str());
}

void printUsage(const char* program, const OptionParser& parser) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    parser.printHelp(stderr, "\nOptions:\n");
    printHelpTopicList();
}

std::unique_ptr<Algo> printAlgoHelp(const AlgoContext& helpContext, int argc, char** argv) {
    auto& registry = algoRegistry();
    auto it = registry.find(argv[0]);
    if (it == registry.end()) {
        fprintf(stderr, "Unknown algo %s\n", argv[0]);
        return nullptr;
    }
    return it->second->create(helpContext, argc, argv);
}

int runHelpTopic(int count, char** words) {
    HelpTopicPrinter printer = findHelpTopic(words[0]);
    if (printer) {
        printer(count, words);
        return 0;
    }
    fprintf(stderr, "Unknown --help %s\n", words[0]);
    printHelpTopicList();
    return 1;
}
