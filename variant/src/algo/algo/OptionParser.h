// Option tables and their parser, a thin layer over getopt_long that derives
// the short-option string and the long-option array from the table and prints
// aligned help from it. Also the option-error helpers algo constructors use.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/AlgoContext.h"

// What an option's value names: a file read or written, for the run's check
// that no output overwrites an input and no output repeats; text (a name,
// a word, a list); a program or shell command the algo runs; a file, folder
// or prefix the algo lists itself (read or written by mode); one of the
// keywords its row lists; one of those keywords or else an input file; or,
// for any other row with a value, a number, which the option walk of the
// tests gives malformed numbers. Every kind but text, keyword and number
// names something on the system, which a model file may never set
// (registerModelWords).
enum OptionFile {
    OPT_NO_FILE = 0,
    OPT_NUMBER = OPT_NO_FILE,
    OPT_INPUT_FILE = 1,
    OPT_OUTPUT_FILE = 2,
    OPT_TEXT = 3,
    OPT_COMMAND = 4,
    OPT_PATH = 5,
    OPT_KEYWORD = 6,
    OPT_KEYWORD_OR_FILE = 7
};

// Who may set a row: the command line only, or a model file too (a tuning
// value: a threshold, prior, penalty or size within its stated range, which
// changes how the algo computes, never what it reads or writes).
enum OptionUse { OPT_FIXED = 0, OPT_TUNING = 1 };

// Where a row's value costs the run time or memory: nowhere in particular,
// or at the upper or the lower end of its range (a cap on haplotypes, a
// prune factor of 0; for a list row, at its length bound). What a row costs
// is measured by the tests, each row alone at its end; a row that costs more
// there than a run at the defaults by far is bounded, or marked so, and its
// help says what the end costs: "Costly at END: what it does" followed by
// OPT_COSTLY_TOGETHER. The costly rows of an algo are run together at their
// ends by the tests too, held to the largest cost their help states.
enum OptionCost { OPT_CHEAP = 0, OPT_COSTLY_HIGH = 1, OPT_COSTLY_LOW = 2 };

// The end of a costly row's help: what a run takes with the algo's costly
// rows all at their ends, in times the time (and the memory) of one at the
// defaults, as the tests measured it on their data.
#define OPT_COSTLY_TOGETHER(times) "\nwith the other costly options at their ends:\nup to " #times " times as long"
#define OPT_COSTLY_TOGETHER_MEMORY(times, memory) \
    OPT_COSTLY_TOGETHER(times) " and " #memory " times the memory"

// True for a row whose value names a file, folder, program or command.
bool namesSystemObject(int file);

// The option words a model file spliced into an algo's argument vector, while
// the algo that owns them lives. A parser on this thread takes from them only
// options of rows marked OPT_TUNING, written --name, each with its value
// among them (a keyword-or-file row one of its keywords), and refuses
// anything else naming the model and the option or word: another row, a word
// that is no option, an option whose value would be the next typed word, a
// typed option right before --model, whose value would be the next word.
// typedAfter: the typed words that followed each --model word and its path,
// which a typed option right before --model would otherwise take as its value.
// The words must stay where they are (unchanged) while registered.
void registerModelWords(const void* owner, const std::string& model, const std::vector<std::string>* words,
                        const std::vector<const char*>& typedAfter = {});
void dropModelWords(const void* owner);


// One row of an option table; a row with a null name ends a table.
struct OptionSpec {
    const char* name;
    int has_arg;      // 0 none, 1 required, 2 optional (getopt_long values)
    char letter;      // short alias, 0 for none
    const char* help;  // may hold "\n"; null hides the row from help
    int file = OPT_NO_FILE;  // an OptionFile: what the value names
    // The values that mean something (OptionValues.h has the grammar): for a
    // number row its range ("[0,1]", "(0,]", "-1|[1,100]"), for a keyword
    // row its keywords ("SNP|INDEL|BOTH"); null for none stated. The parser
    // refuses any other value, naming what the row takes.
    const char* values = nullptr;
    // The value the row stands at when it is not given, written as a user
    // would type it ("20", "false", "SNP"); null for a row that has none
    // (an optional file, a flag, a default the algo derives from other
    // rows, which its help then says). The parser hands it to the algo's
    // own handler as if typed (getopt), help prints it, and the crossed-pair
    // check judges a typed value against it.
    const char* def = nullptr;
    int use = OPT_FIXED;  // an OptionUse
    int cost = OPT_CHEAP;  // an OptionCost
    // For a text row of "key=value" items joined by commas: one row per key
    // (its name the key, its values what the key takes), ended by a
    // null-name row. The parser refuses an unknown key, naming the keys
    // there are, and a key's value outside its row; an item without "="
    // (a leading name) is left to the algo.
    const OptionSpec* keys = nullptr;
    // For a text row of fields joined by this character rather than of
    // key=value items: keys names the fields in order, each held to its
    // row's values. A value of another count of fields, or a number field
    // that is no number, is refused naming the fields.
    char fields = 0;
    // For a text row of a read filter's parameters: the filter kind, whose
    // parameters (ReadFilterParams) are the row's keys as keys would be.
    const char* readFilter = nullptr;
};

// Refuses a row's stated default (OptionSpec::def) that is not a value the
// row takes (outside its values, no number on a number row, blank, on a row
// without a value or naming a file): a fault of the table (RuntimeError).
// The parser checks every row it is given.
void checkStatedDefault(const OptionSpec& row);

// The key rows of a row (OptionSpec::keys, or its read filter's parameters
// as rows), none for a row of neither.
std::vector<OptionSpec> optionKeyRows(const OptionSpec& row);

// "number", "text", "input", "output", "command", "path", "keyword",
// "keyword-or-input", or "flag" for a row without a value.
const char* optionValueKind(const OptionSpec& row);

// The values of file options (OptionSpec::file) that parsers on this thread
// met while the scope is open: the driver opens one around building each
// algo, so that every file an option table declares is checked. Scopes nest.
// While one is open, a parser refuses an empty file value and an empty word
// after the options (refuseEmptyArgument) before the algo sees them.
class NamedFileScope {
public:
    NamedFileScope();
    ~NamedFileScope();
    NamedFileScope(const NamedFileScope&) = delete;
    NamedFileScope& operator=(const NamedFileScope&) = delete;

    std::vector<std::string> inputs;
    std::vector<std::string> outputs;

private:
    NamedFileScope* outer_;
};

// Every row given to an option parser on this thread while the census is
// open (one census at a time): tests walk all option tables through it.
class OptionRowCensus {
public:
    OptionRowCensus();
    ~OptionRowCensus();
    OptionRowCensus(const OptionRowCensus&) = delete;
    OptionRowCensus& operator=(const OptionRowCensus&) = delete;

    std::vector<OptionSpec> rows;
};

// The rows of every option table the registered algo of that name hands
// its parsers, met while it is built in help mode (its help text silenced);
// none for an algo refused as a whole. Defined with the algo registry.
std::vector<OptionSpec> algoOptionRows(const std::string& name);

class OptionParser {
public:
    OptionParser() = default;
    // One row per entry of a getopt_long array (val as the letter, no help).
    explicit OptionParser(const struct option* longopts);
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;
    ~OptionParser();

    // Appends the rows up to the null-name row and drops the cached arrays.
    void add(const OptionSpec* table);
    // Appends the rows of a table several algos share, a row of own (a
    // null-name ended table of the algo's, or null) in place of the shared
    // row of its name: for an algo whose row of that option says another
    // thing. An own row that replaces none is a fault of the tables.
    void add(const OptionSpec* shared, const OptionSpec* own);
    void addOption(const OptionSpec& row);
    // Text printed for a row that has no help of its own, among the rows
    // listed after the documented ones.
    void setNote(const char* name, const char* text);
    // Leaves a row out of the help: one the algo parses only to refuse it.
    void unlist(const char* name);
    // The algo's own words (after its name) for an empty output, which the
    // parser refuses with them and ": the output name is empty" added.
    void setEmptyOutputText(const char* text) { emptyOutputText_ = text; }
    // A row whose empty value the algo judges itself: refuses in words of its
    // own before reading it, or takes as a value with a meaning of its own.
    void refusesEmptyValueItself(const char* name) { ownEmptyChecks_.emplace_back(name); }
    // A min_X or max_X row that bounds no one quantity with its namesake
    // (a size threshold of one kind against a filter of another): a crossed
    // pair of them is the algo's to judge.
    void unpairBound(const char* name) { unpaired_.emplace_back(name); }
    // Checks the values as inside a NamedFileScope, naming who in messages:
    // for a parser of the driver's own options.
    void checkValuesAs(const char* who) { owner_ = who; }

    // The next option as getopt_long reports it: the letter for rows that
    // have one, 0 with *longindex set for rows without, '?' for an unknown
    // option or a missing argument, -1 at the end. The first call of a parse
    // builds the arrays and sets optind to 1. At the end of the typed
    // options, number rows named min_X and max_X (or X_min and X_max) are
    // refused when the minimum lies above the maximum, a sentinel of a row
    // aside; so are rows named X_burnin and X_samples when the burn-in is
    // not below the samples (nothing is kept after it). Each is judged at its
    // typed value, or at its stated default (OptionSpec::def) when left out;
    // two defaults are the table's own to keep apart.
    //
    // Then, before -1, each row left out that states a default comes back
    // once more, in table order, as if typed with that value (optarg points
    // at it, for as long as the process runs; optind stays where the typed
    // options ended), so that the value the algo reads is the one its table
    // states. givenDefault() tells such a return from a typed one, for a
    // handler whose work depends on whether the user gave the row.
    //
    // Inside a NamedFileScope (or after checkValuesAs) no option takes an
    // empty or blank value, which would read as the option left out: a blank
    // one and an empty file name are refused at once, any other empty value
    // at the next call, after the caller's own check, unless the row is one
    // the caller judges itself (refusesEmptyValueItself).
    int getopt(int argc, char** argv, int* longindex);

    // Frees the arrays; the next getopt starts a new parse. Every parse loop
    // ends with it.
    void reset();

    // True while the option getopt last returned is a row's stated default,
    // not a typed value.
    bool givenDefault() const { return phase_ == kDefaults; }
    // Whether the row of that name was typed (or set by a model) in the
    // latest parse; valid from its first getopt until the next parse starts.
    bool typed(const char* name) const;

    // The heading (printf format, none when null) and one entry per row with
    // help, help text from column 24; then the rows without help, by name
    // (with their note, where one is set). Nothing at all without rows.
    void printHelp(FILE* out, const char* heading, ...) const
        __attribute__((format(printf, 3, 4)));

    size_t size() const { return rows_.size(); }
    const OptionSpec& row(size_t i) const { return rows_[i]; }
    // Valid between the first getopt and reset.
    const std::string& shortOptions() const { return shorts_; }

private:
    // See registerModelWords; before is optind before getopt_long's call.
    void refuseModelWord(int c, int before, int argc, char** argv, const int* longindex) const;

    std::vector<OptionSpec> rows_;
    std::vector<std::pair<std::string, std::string>> notes_;
    std::vector<std::string> unlisted_;
    std::string shorts_;
    struct option* longs_ = nullptr;
    const char* emptyOutputText_ = nullptr;
    std::vector<std::string> ownEmptyChecks_;
    const char* owner_ = nullptr;
    // The empty value last handed out and its row, checked at the next call.
    const char* pending_ = nullptr;
    size_t pendingRow_ = 0;

    // The numbers given to rows of a min/max pair in this parse, by row.
    std::vector<std::pair<size_t, double>> bounds_;
    std::vector<std::string> unpaired_;
    // The rows given in this parse, by row; the typed options, then the
    // defaults of the rows left out (from row nextDefault_), then the end.
    std::vector<char> given_;
    enum Phase { kTyped, kDefaults, kDone };
    Phase phase_ = kTyped;
    size_t nextDefault_ = 0;
    void noteGiven(const OptionSpec& row);
    // The next row left out that states a default, handed out as getopt's
    // answer; -1 when none is left.
    int nextDefault(int* longindex);
    void noteBound(const OptionSpec& row, const char* value);
    // Refuses a pair whose minimum lies above its maximum: no value is left.
    void refuseCrossedBounds(const std::string& algo) const;

    void buildArrays();
    // getopt over the typed words, with the checks of their end.
    int typedOption(int argc, char** argv, int* longindex);
    bool ownsEmptyValue(const char* name) const;
    // The row getopt_long's answer c (with its long index) stands for, or null.
    const OptionSpec* rowOf(int c, const int* longindex) const;
    static const char* expectedValue(const OptionSpec& row);
};

// Option-error conventions of algo constructors. Each throws InvalidArgument.
[[noreturn]] void throwUnknownOption(const std::string& algo);    // "<algo>: unknown option"
// The command-line word getopt just refused (an unknown option, or one
// missing its argument), for messages that name it; "" when none is known.
std::string unknownOptionWord(int argc, char** argv);
[[noreturn]] void throwMissingOutput(const std::string& algo);    // "<algo>: missing output file"
[[noreturn]] void throwExtraArgument(const std::string& algo);    // "<algo>: extra argument after output"
// An empty word after the options, which names no file: "<algo>: the output
// name is empty" for the first (index 0), else one naming its place; "blank"
// for a word of blanks alone. The parser refuses these itself while a
// NamedFileScope is open, as it does an empty value of a row.
[[noreturn]] void refuseEmptyArgument(const std::string& algo, int index, const char* word = nullptr);
// A text of blanks alone (spaces, tabs, line ends), no empty one.
bool isBlankText(const char* text);
// For an algo whose output cannot go to standard output (a prefix of several
// files, a table read back later): "-" is refused, never a file of that name.
void refuseStandardOutput(const std::string& algo, const std::string& path);
// output + suffix, a side file named after the output; refused, naming the
// output and the option that names the file elsewhere (null: none), when the
// output is a device or stream (below /dev or /proc), beside which no file
// can go.
std::string sideFileOf(const std::string& algo, const std::string& output, const char* suffix,
                       const char* option);
// prefix + suffix, a file an output prefix names: the algo's output argument
// when option is null, else the value of --option. Refused, naming that
// option, when the prefix lies in a device folder (below /dev or /proc),
// where no file is made. An algo lists the names it gets in `outputs`.
std::string prefixFileOf(const std::string& algo, const std::string& prefix, const std::string& suffix,
                         const char* option);
// "%s: Invalid %s value %s\n"
[[noreturn]] void throwInvalidValue(const std::string& algo, const char* option, const char* value);
// "%s: %s val %s is out of range [%s, %s]\n"
[[noreturn]] void throwOutOfRange(const std::string& algo, const char* option, const char* value,
                                  const std::string& lo, const std::string& hi);
// "%s: %s val %s is %s\n" with a requirement such as "not an integer >= 1"
[[noreturn]] void throwValueRequirement(const std::string& algo, const char* option, const char* value,
                                        const std::string& requirement);
// "%s: %s val %s is out of range\n"
[[noreturn]] void throwOutOfRange(const std::string& algo, const char* option, const char* value);
// "%s: Empty option\n"
[[noreturn]] void throwEmptyOption(const std::string& algo);
// "%s: Empty %s param\n"
[[noreturn]] void throwEmptyParam(const std::string& algo, const char* param);
// Refuses an empty value ("--sample ''"), which would otherwise read as the
// option not given: "%s: empty %s value, expected %s\n"; a blank one as
// "%s: blank %s value \"%s\", expected %s\n".
void refuseEmptyValue(const std::string& algo, const char* option, const char* value, const char* expected);
// Refuses a value that is no SAM tag name (readdata/bam/SamTag.h): empty
// as refuseEmptyValue does, else "%s: invalid %s value %s, expected ...".
void refuseNonTagValue(const std::string& algo, const char* option, const char* value);

// "%s: Missing reference", "%s: Missing bam input" or "%s: Missing reference
// and bam input" when the driver state lacks what the algo needs.
void checkRequiredInputs(const std::string& algo, const AlgoContext& ctx, bool needReference,
                         bool needReads);

// Option values read whole (base/DataNumber.h): a text that is not one number
// gives the "Invalid value" text, a value outside [lo, hi] (or not finite)
// the "out of range" text; never anything but InvalidArgument. parseIntOption
// and parseUIntOption take the C notation ("0x10", "010").
int parseIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi);
// A base-10 integer filling the whole text (no "0x", no octal, no tail):
// "Invalid value" for anything else, "out of range" outside [lo, hi].
int parseDecimalIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi);
uint32_t parseUIntOption(const std::string& algo, const char* option, const char* value, uint32_t lo,
                         uint32_t hi);
double parseDoubleOption(const std::string& algo, const char* option, const char* value, double lo,
                         double hi);
bool parseBoolOption(const std::string& algo, const char* option, const char* value);

// Takes the single argument left after the options (argv[optind]) as the
// output file, with the missing/extra argument errors.
std::string takeOutputArgument(const std::string& algo, int argc, char** argv);

// Refuses an output whose name ends (case-insensitively) in one of the
// extensions (a null-ended list): the name promises a format the algo does
// not write. `writes` completes "<algo> writes ..." in the message.
void refuseForeignExtension(const std::string& algo, const std::string& output, const char* const* extensions,
                            const char* writes);
