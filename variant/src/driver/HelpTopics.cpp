#include "driver/HelpTopics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValues.h"
#include "base/Settings.h"
#include "readdata/cram/CramHandle.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/filters/ReadFlagFilter.h"

namespace {

std::map<std::string, HelpTopicPrinter>& topicMap() {
    // Function-local so registrations from any static initialiser find it.
    static std::map<std::string, HelpTopicPrinter> topics;
    return topics;
}

void printCramReadOptionsHelp(int, char**) { printCramOptionsHelp(false); }

void printCramWriteOptionsHelp(int, char**) { printCramOptionsHelp(true); }

// The algos words[1 ..) name, or every registered one when none is named.
std::vector<std::string> namedOrEveryAlgo(int count, char** words) {
    std::vector<std::string> algos(words + std::min(count, 1), words + count);
    if (algos.empty())
        for (const auto& kv : algoRegistry()) algos.push_back(kv.first);
    return algos;
}

// Hidden: "algo<TAB>--option<TAB>kind<TAB>values<TAB>use<TAB>reason<TAB>
// default" on standard output for every option with a value of every algo
// (or of the algos named), kinds as optionValueKind gives them, values as
// the row states them (empty for none), use "tuning" for a row a model may
// set, else empty, the reason the row gives for an open end of its values
// (empty for none) and the default it states (empty for none), so that
// tests walk options by what they take.
void printOptionValues(int count, char** words) {
    for (const std::string& algo : namedOrEveryAlgo(count, words)) {
        // A table several parsers share is met once per parser.
        std::set<std::string> seen;
        for (const OptionSpec& row : algoOptionRows(algo))
            if (row.has_arg && seen.insert(row.name).second)
                printf("%s\t--%s\t%s\t%s\t%s\t%s\t%s\n", algo.c_str(), row.name, optionValueKind(row),
                       optionValuesStated(row.values).c_str(), row.use == OPT_TUNING ? "tuning" : "",
                       optionValuesReason(row.values), row.def ? row.def : "");
    }
    fflush(stdout);
}

// Hidden: "algo<TAB>--option<TAB>key<TAB>kind<TAB>values<TAB>reason<TAB>join"
// on standard output for every key of every text row of "key=value" items
// (OptionSpec::keys, or a read filter's parameters), as printOptionValues
// prints rows; join is empty for such items, the character that joins the
// fields of a row of positional fields (OptionSpec::fields), in their order.
void printOptionKeys(int count, char** words) {
    for (const std::string& algo : namedOrEveryAlgo(count, words)) {
        std::set<std::string> seen;
        for (const OptionSpec& row : algoOptionRows(algo))
            if (row.has_arg && (row.keys || row.readFilter) && seen.insert(row.name).second)
                for (const OptionSpec& k : optionKeyRows(row))
                    printf("%s\t--%s\t%s\t%s\t%s\t%s\t%s\n", algo.c_str(), row.name, k.name, optionValueKind(k),
                           optionValuesStated(k.values).c_str(), optionValuesReason(k.values),
                           row.fields ? std::string(1, row.fields).c_str() : "");
    }
    fflush(stdout);
}

// Hidden: "algo<TAB>--option<TAB>high" (or "low") for every row that costs
// time or memory at that end of its range, of every algo (or those named).
void printCostlyRows(int count, char** words) {
    for (const std::string& algo : namedOrEveryAlgo(count, words)) {
        std::set<std::string> seen;
        for (const OptionSpec& row : algoOptionRows(algo))
            if (row.has_arg && row.cost != OPT_CHEAP && seen.insert(row.name).second)
                printf("%s\t--%s\t%s\n", algo.c_str(), row.name, row.cost == OPT_COSTLY_HIGH ? "high" : "low");
    }
    fflush(stdout);
}

// Hidden: "algo<TAB>reads" or "algo<TAB>no reads" on standard output for
// every algo (or the algos named), "unknown" for one that cannot be built,
// so that tests walk the algos the read options do nothing for.
void printAlgoReads(int count, char** words) {
    for (const std::string& algo : namedOrEveryAlgo(count, words)) {
        const int reads = algoReadsReads(algo);
        printf("%s\t%s\n", algo.c_str(), reads < 0 ? "unknown" : reads ? "reads" : "no reads");
    }
    fflush(stdout);
}

// Hidden: "name<TAB>default<TAB>kind<TAB>meaning" on standard output for
// every row of the settings table (base/Settings.h), the default "-" when it
// has none and kinds as settingFileKind gives them, so that tests walk the
// settings table rather than a list of their own.
void printSettings(int, char**) {
    for (const SettingInfo& s : settingTable())
        printf("%s\t%s\t%s\t%s\n", s.name, s.defaultValue ? s.defaultValue : "-", settingFileKind(s), s.meaning);
    fflush(stdout);
}

struct DriverTopics {
    DriverTopics() {
        registerHelpTopic("cram_read_options", printCramReadOptionsHelp);
        registerHelpTopic("cram_write_options", printCramWriteOptionsHelp);
        registerHelpTopic("read_flag_bits", printReadFlagBits);
        registerHelpTopic("read_filter", readFilterHelp);
        registerHelpTopic("algo", algoHelpTopic);
        registerHelpTopic("_option_values", printOptionValues);
        registerHelpTopic("_option_keys", printOptionKeys);
        registerHelpTopic("_read_filter_params", printReadFilterParams);
        registerHelpTopic("_algo_reads", printAlgoReads);
        registerHelpTopic("_costly_rows", printCostlyRows);
        registerHelpTopic("_settings", printSettings);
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
