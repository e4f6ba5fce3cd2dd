// Help topics ("driver --help TOPIC") and the driver's usage text. Topics are
// registered by name before main, so any source file can add its own; names
// beginning with "_" answer when asked for but are not listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Algo;
class OptionParser;
struct AlgoContext;

// count: number of words; words[0] is the topic itself.
typedef void (*HelpTopicPrinter)(int count, char** words);

// Inserts the name when absent and sets its printer (a second registration
// replaces the printer).
void registerHelpTopic(const char* name, HelpTopicPrinter printer);

// Topic names in byte order, without "_" names unless includeHidden.
std::vector<std::string> listHelpTopics(bool includeHidden);

// The printer of a topic, or null when there is none.
HelpTopicPrinter findHelpTopic(const char* name);

// "Usage: ..." with the driver options and the list of topics, to stderr.
void printUsage(const char* program, const OptionParser& parser);

// "\nFor algo or other help information, type\n" and one line per topic.
void printHelpTopicList();

// Builds the algo named argv[0] in help mode so that it prints its usage;
// "Unknown algo %s\n" and null when it is not registered.
std::unique_ptr<Algo> printAlgoHelp(const AlgoContext& helpContext, int argc, char** argv);

// Topic dispatch of --help with remaining arguments: runs the topic's printer
// and returns the exit status 0, or lists the topics and returns 1 for an
// unknown topic.
int runHelpTopic(int count, char** words);
