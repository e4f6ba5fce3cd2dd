/*
 * Turns option tables into the arrays getopt_long needs, hands out the typed options first and the
 * tables' defaults after them, and checks values against their rows. Rows are added before the
 * first getopt call, and the caller loops until -1; optind then stands on the words left, which
 * takeOutputArgument reads. Besides getopt's own globals, the parsers of a thread share the open
 * census, the innermost file scope and the registered model words. The free functions after the
 * parser build derived file names, read single values and throw the refusals, as InvalidArgument,
 * with the algo's name in front.
 */
#include "algo/algo/OptionParser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <strings.h>
#include <sys/stat.h>

#include "algo/algo/OptionValues.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputName.h"
#include "base/OutputStaging.h"
#include "base/TextUtil.h"
#include "readdata/bam/SamTag.h"

namespace {

// While this is set, addOption copies each row it accepts into the census, whichever parser of the
// thread takes the row.
thread_local OptionRowCensus* openCensus = nullptr;

}  // namespace

// Censuses do not nest: the destructor clears the pointer instead of restoring an outer one, so a
// second census on the same thread is refused at once.
OptionRowCensus::OptionRowCensus() {
    if (openCensus) throw RuntimeError("an option row census is already open");
    openCensus = this;
}

OptionRowCensus::~OptionRowCensus() { openCensus = nullptr; }

// Takes over the name, the argument kind and the letter of each entry up to the one without a
// name. The flag pointer is not carried over, and val is kept as one char.
OptionParser::OptionParser(const struct option* longopts) {
    for (const struct option* o = longopts; o && o->name; ++o)
        addOption(OptionSpec{o->name, o->has_arg, char(o->val), nullptr});
}

OptionParser::~OptionParser() { reset(); }

void OptionParser::add(const OptionSpec* table) {
    for (const OptionSpec* r = table; r && r->name; ++r) addOption(*r);
}

// A row of own takes the place of the shared row with the same name, so the order of the shared
// table is kept. With shared rows a, b, c and an own b, the parser gets a, own b, c, and both
// counts are 1. An own row d would leave replaced at 0 and given at 1, which throws.
void OptionParser::add(const OptionSpec* shared, const OptionSpec* own) {
    size_t replaced = 0, given = 0;
    for (const OptionSpec* r = shared; r && r->name; ++r) {
        const OptionSpec* pick = r;
        for (const OptionSpec* o = own; o && o->name; ++o)
            if (!strcmp(o->name, r->name)) pick = o;
        replaced += pick != r;
        addOption(*pick);
    }
    // A row of its own that replaces none would be dropped unseen.
    for (const OptionSpec* o = own; o && o->name; ++o) ++given;
    if (replaced != given) throw RuntimeError("an option table's own rows name an option of no shared row");
}

void OptionParser::addOption(const OptionSpec& row) {
    // A name no command word can spell whole (a blank or "=" in it, which
    // getopt_long would match only by a prefix) is a fault of the table.
    for (const char* p = row.name; p && *p; ++p)
        if (isspace((unsigned char)*p) || *p == '=')
            throw RuntimeError(std::string("malformed option name in a table: \"") + row.name + "\"");
    // The default is judged before the row is stored, so a row that fails leaves neither rows_ nor
    // the census changed.
    if (row.def) checkStatedDefault(row);
    rows_.push_back(row);
    if (openCensus) openCensus->rows.push_back(row);
    // longs_ has one entry per row and would be too short now. Dropping it makes the next getopt
    // call rebuild the arrays and start again at the first word.
    reset();
}

namespace {

// The texts of the defaults handed out as optarg, for the process's life:
// an algo may keep the pointer as it keeps a typed word.
char* lastingCopy(const char* text) {
    // A std::set does not move its elements, so the pointer stays good while other texts are
    // added, and equal texts share one copy. The set serves the whole process, hence the lock.
    static std::mutex lock;
    static std::set<std::string> texts;
    std::lock_guard<std::mutex> hold(lock);
    return const_cast<char*>(texts.insert(text).first->c_str());
}

}  // namespace

// A bad default is a fault of the table and not of the user's command line, so what is refused
// here is thrown as RuntimeError.
void checkStatedDefault(const OptionSpec& row) {
    const std::string where = std::string("the default \"") + row.def + "\" of option " + row.name + " in a table";
    if (row.has_arg != 1 || !*row.def || isBlankText(row.def))
        throw RuntimeError(where + " is no value of a row that takes one");
    if (row.file == OPT_INPUT_FILE || row.file == OPT_OUTPUT_FILE || row.file == OPT_PATH ||
        row.file == OPT_COMMAND)
        throw RuntimeError(where + " names a file, folder or command");
    // A number row's default is a number (or each item of its list one).
    double v = 0;
    // A list default such as "10,25" is no single number and would fail the whole-text reading; it
    // goes straight on to checkRowValue, as does a keyword of the row.
    const std::string stated = optionValuesStated(row.values);
    if (row.file == OPT_NUMBER && stated.compare(0, 4, "list") != 0 && !isRowKeyword(row, row.def) &&
        readFiniteDouble(row.def, &v) != NumberText::Ok)
        throw RuntimeError(where + " is no number");
    // checkRowValue reports a bad value as InvalidArgument, the error for typed words; it is
    // turned into the error for tables here.
    try {
        checkRowValue("table", row, row.def);
    } catch (const InvalidArgument& e) {
        throw RuntimeError(where + " is not what the row takes: " + e.what());
    }
}

// Safe to call repeatedly. pending_ points into the caller's argument vector, so it must not
// outlive the parse. given_ is left alone, so typed() still answers after a reset, until the
// arrays are built again.
void OptionParser::reset() {
    pending_ = nullptr;
    delete[] longs_;
    longs_ = nullptr;
    shorts_.clear();
}

namespace {

// The scope that receives file names on this thread; outer scopes are reached through outer_ and
// get nothing while an inner one lives.
thread_local NamedFileScope* innermostScope = nullptr;

// The words' addresses only: nothing is read through them.
struct ModelWords {
    // A key that is compared and never dereferenced; one owner has at most one set.
    const void* owner;
    std::string model;
    // The first character of each word and the position just past its last one.
    std::vector<std::pair<const char*, const char*>> ranges;
    std::vector<const char*> typedAfter;
};

// Kept per thread, so words must be registered on the thread that parses them.
thread_local std::vector<ModelWords> modelWordSets;

// The model whose words hold the text at p, or null.
const std::string* modelOfWord(const char* p) {
    if (!p) return nullptr;
    // The end position counts as inside. For the word "--x=" optarg points at the terminating
    // zero, 4 characters in, which is exactly r.second; an empty word has its start there too.
    for (const ModelWords& m : modelWordSets)
        for (const auto& r : m.ranges)
            if (p >= r.first && p <= r.second) return &m.model;
    return nullptr;
}

// The model whose --model word the typed word p followed, or null.
const std::string* modelBefore(const char* p) {
    // Compares whole-word addresses, not text: the same text typed elsewhere on the command line
    // is no match.
    if (!p) return nullptr;
    for (const ModelWords& m : modelWordSets)
        for (const char* w : m.typedAfter)
            if (w == p) return &m.model;
    return nullptr;
}

}  // namespace

// OPT_KEYWORD_OR_FILE is not among these, because whether it names a file depends on the value;
// refuseModelWord judges that kind by itself.
bool namesSystemObject(int file) {
    return file == OPT_INPUT_FILE || file == OPT_OUTPUT_FILE || file == OPT_COMMAND || file == OPT_PATH;
}

// The ranges are addresses inside the strings of words. Those strings must stay alive, unmoved and
// unchanged until dropModelWords, or words would no longer be traced to their model. Registering
// again for the same owner replaces its earlier set.
void registerModelWords(const void* owner, const std::string& model, const std::vector<std::string>* words,
                        const std::vector<const char*>& typedAfter) {
    dropModelWords(owner);
    ModelWords set{owner, model, {}, typedAfter};
    for (const std::string& w : *words) set.ranges.emplace_back(w.data(), w.data() + w.size());
    modelWordSets.push_back(std::move(set));
}

void dropModelWords(const void* owner) {
    // registerModelWords drops an owner's old set first, so the search may end at the first match.
    // An owner without a set is no error.
    for (size_t i = 0; i < modelWordSets.size(); ++i)
        if (modelWordSets[i].owner == owner) {
            modelWordSets.erase(modelWordSets.begin() + std::ptrdiff_t(i));
            return;
        }
}

// Works in phases: typed words, then defaults, then done. With rows a (default 5) and b, the words
// "--b 1 out" give b with "1", then a with "5", then -1. The default phase leaves optind alone, so
// it still stands on "out". Once done, further calls return -1 until a reset.
int OptionParser::getopt(int argc, char** argv, int* longindex) {
    if (!longs_) buildArrays();
    if (phase_ == kTyped) {
        const int c = typedOption(argc, argv, longindex);
        if (c != -1) return c;
        phase_ = kDefaults;
    }
    if (phase_ == kDefaults) {
        const int c = nextDefault(longindex);
        if (c != -1) return c;
        phase_ = kDone;
    }
    return -1;
}

// Gives one default per call and resumes after the row handed out last. The result looks like that
// of a typed option, with optarg set and either the letter returned or 0 with the row in
// longindex, so the caller's switch needs no separate case.
int OptionParser::nextDefault(int* longindex) {
    while (nextDefault_ < rows_.size()) {
        const size_t i = nextDefault_++;
        const OptionSpec& r = rows_[i];
        // An option that was typed keeps its typed value; the default would otherwise arrive later
        // and override it.
        if (!r.def || given_[i]) continue;
        // A name met earlier in the table stands for one row.
        bool earlier = false;
        for (size_t j = 0; j < i && !earlier; ++j) earlier = !strcmp(rows_[j].name, r.name);
        if (earlier) continue;
        optarg = lastingCopy(r.def);
        if (longindex) *longindex = int(i);
        return r.letter ? (unsigned char)r.letter : 0;
    }
    return -1;
}

// Marks by name, so rows repeated under one name count as given together and none of them hands
// out its default afterwards.
void OptionParser::noteGiven(const OptionSpec& row) {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (!strcmp(rows_[i].name, row.name)) given_[i] = 1;
}

bool OptionParser::typed(const char* name) const {
    // given_ is sized when the arrays are built, so it can be empty, or shorter than rows_ after a
    // row was added; the second limit covers both.
    for (size_t i = 0; i < rows_.size() && i < given_.size(); ++i)
        if (given_[i] && !strcmp(rows_[i].name, name)) return true;
    return false;
}

// The names in longs_ point at the rows' own texts, and index i is the same row in longs_, rows_
// and given_. That is what lets longindex be used as a row number.
void OptionParser::buildArrays() {
    longs_ = new struct option[rows_.size() + 1];
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionSpec& r = rows_[i];
        if (r.letter) {
            // A letter o with has_arg 1 adds "o:", which requires a value; has_arg 2 adds "::", an
            // optional value that must be attached to the letter.
            shorts_ += r.letter;
            if (r.has_arg == 1) shorts_ += ":";
            if (r.has_arg == 2) shorts_ += "::";
        }
        longs_[i].name = r.name;
        longs_[i].has_arg = r.has_arg;
        // With a null flag getopt_long returns val, so "-o" and its long name give the same code.
        // A row without a letter gives 0 and is known by longindex.
        longs_[i].flag = nullptr;
        longs_[i].val = (unsigned char)r.letter;
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longs_[rows_.size()] = {nullptr, 0, nullptr, 0};
    bounds_.clear();
    given_.assign(rows_.size(), 0);
    phase_ = kTyped;
    nextDefault_ = 0;
    // 0 rather than 1: glibc then also forgets its pointer into the previous
    // argument vector, which may have been freed since.
    optind = 0;
}

// Reads one option with getopt_long and applies the checks in a fixed order: the previous call's
// empty value, the model's words, crossed bounds at the end of the options, then this option's own
// value.
int OptionParser::typedOption(int argc, char** argv, int* longindex) {
    // Outside a file scope and without an owner, just the values that are not empty are checked
    // against their rows; empty, blank, folder and leftover-word checks are skipped.
    const bool checked = innermostScope || owner_;
    // The algo's name heads its argument vector.
    const std::string algo = owner_ ? owner_ : argc > 0 && argv[0] ? argv[0] : "";
    // The value handed out by the previous call, now that the caller has
    // read it: its own words for an empty value come first.
    if (checked && pending_) {
        // For "--x=" the previous call returned with optarg at "". The caller had its chance to
        // throw its own message; if it came back instead, the value is refused now, unless the
        // option is listed as handling empty values itself.
        const OptionSpec& r = rows_[pendingRow_];
        const char* value = pending_;
        pending_ = nullptr;
        if (!ownsEmptyValue(r.name)) refuseEmptyValue(algo, r.name, value, expectedValue(r));
    }
    // A fresh parse has optind 0, which getopt_long treats as 1. Using 1 here lets refuseModelWord
    // recognise that optind did not move on the very first word.
    const int before = optind < 1 ? 1 : optind;
    const int c = getopt_long(argc, argv, shorts_.c_str(), longs_, longindex);
    // A refused option belongs to no row. An accepted one is marked before its value is judged,
    // which keeps its default from being handed out later.
    if (c != -1 && c != '?' && c != ':')
        if (const OptionSpec* r = rowOf(c, longindex)) noteGiven(*r);
    // Runs ahead of the value checks, so an option that a model may not set is refused for that
    // reason and not for its value.
    if (c != '?' && c != ':' && !modelWordSets.empty()) refuseModelWord(c, before, argc, argv, longindex);
    // Options may come in any order, so a pair of limits can be compared after the last one has
    // been read and not before.
    if (c == -1) refuseCrossedBounds(algo);
    if (!checked) {
        if (optarg && c != -1 && c != '?' && c != ':')
            if (const OptionSpec* r = rowOf(c, longindex))
                if (*optarg) {
                    checkRowValue(algo, *r, optarg);
                    noteBound(*r, optarg);
                }
        return c;
    }
    if (c == -1) {
        // The driver's words left are help topics or refused as extra.
        if (!innermostScope) return c;
        // The words left are files (the output, merged parts): an empty or
        // blank one (an unset variable of a script) would name the working
        // folder or a hidden file in it.
        for (int i = optind; i < argc; ++i) {
            if (!argv[i] || (*argv[i] && !isBlankText(argv[i]))) continue;
            // The first word left is the output, and emptyOutputText_ can put the caller's own
            // words into its message. Later words go through refuseEmptyArgument.
            if (i == optind && emptyOutputText_)
                throw InvalidArgument(algo + emptyOutputText_ + ": the output name is " +
                                      (*argv[i] ? "blank" : "empty"));
            // The index counts from the output: 0 is the output itself, 1 the first word after it.
            refuseEmptyArgument(algo, i - optind, argv[i]);
        }
        return c;
    }
    if (optarg && c != '?' && c != ':') {
        if (const OptionSpec* r = rowOf(c, longindex)) {
            const bool file = r->file == OPT_INPUT_FILE || r->file == OPT_OUTPUT_FILE;
            // Blanks are no value of any option; an empty file name is
            // refused before the algo opens it, any other empty value once
            // the algo has had its say.
            if (isBlankText(optarg) || (file && !ownsEmptyValue(r->name)))
                refuseEmptyValue(algo, r->name, optarg, expectedValue(*r));
            if (!*optarg) {
                pending_ = optarg;
                pendingRow_ = size_t(r - rows_.data());
            }
            if (*optarg) {
                checkRowValue(algo, *r, optarg);
                noteBound(*r, optarg);
            }
            // A value of a keyword-or-file row is taken for a file when it is none of the row's
            // keywords.
            const bool namedFile = r->file == OPT_INPUT_FILE || (r->file == OPT_KEYWORD_OR_FILE && *optarg &&
                                                                 !isRowKeyword(*r, optarg));
            // A folder read as a file fails deep in its reader, if at all.
            struct stat st;
            if (namedFile && *optarg && stat(optarg, &st) == 0 && S_ISDIR(st.st_mode))
                throw InvalidArgument(algo + ": the value of --" + r->name + ", " + optarg +
                                      ", is a folder, not a file");
            // Names are recorded after they passed the checks above, and in the innermost scope
            // alone. Defaults never reach this point, and checkStatedDefault refuses one on an
            // input or output file row.
            if (innermostScope && namedFile) innermostScope->inputs.push_back(optarg);
            if (innermostScope && r->file == OPT_OUTPUT_FILE) innermostScope->outputs.push_back(optarg);
        }
    }
    return c;
}

namespace {

// "X" with 'n' for a row named min_X or X_min, 'x' for max_X or X_max; a
// burn-in row X_burnin is 'b' to the 'x' of its X_samples.
std::string boundedQuantity(const char* name, char* which) {
    // "min_depth" gives "depth" with 'n', and "max_depth" gives the same text with 'x', so the two
    // pair up by equal text. An empty result means that the name is no limit.
    const std::string n = name;
    *which = 0;
    // The length test keeps a row named just "min_" from yielding an empty quantity. The second
    // letter, 'i' or 'a', tells min from max.
    if (n.size() > 4 && (n.compare(0, 4, "min_") == 0 || n.compare(0, 4, "max_") == 0)) {
        *which = n[1] == 'i' ? 'n' : 'x';
        return n.substr(4);
    }
    if (n.size() > 4 && (n.compare(n.size() - 4, 4, "_min") == 0 || n.compare(n.size() - 4, 4, "_max") == 0)) {
        *which = n[n.size() - 2] == 'i' ? 'n' : 'x';
        // The tab keeps the two spellings apart: "depth_min" gives "depth" plus a tab and pairs
        // with "depth_max", not with "max_depth". addOption refuses names with white space, so no
        // real name can contain the mark.
        return n.substr(0, n.size() - 4) + "\t";
    }
    for (const char* tail : {"_burnin", "_samples"}) {
        const size_t t = strlen(tail);
        if (n.size() > t && n.compare(n.size() - t, t, tail) == 0) {
            *which = tail[1] == 'b' ? 'b' : 'x';
            // Marked in the same way: "run_burnin" and "run_samples" both give "run" plus a
            // vertical tab, which no min or max row can produce.
            return n.substr(0, n.size() - t) + "\v";
        }
    }
    return std::string();
}

}  // namespace

// Remembers the value of a number row that limits a quantity, for the comparison after the last
// option. Rows listed in unpaired_ stay out of it, and so does a value that is no finite number or
// is the row's sentinel.
void OptionParser::noteBound(const OptionSpec& row, const char* value) {
    char which = 0;
    if (row.file != OPT_NUMBER || !row.has_arg || boundedQuantity(row.name, &which).empty()) return;
    if (std::find(unpaired_.begin(), unpaired_.end(), row.name) != unpaired_.end()) return;
    double v = 0;
    if (readFiniteDouble(value, &v) != NumberText::Ok || isRowSentinel(row, value)) return;
    // The position is worked out from the address, so row must be an element of rows_ and not a
    // copy.
    const size_t i = size_t(&row - rows_.data());
    // When an option is repeated its last recorded value counts: "--min_x 9 --min_x 2" is compared
    // as 2.
    for (auto& b : bounds_)
        if (b.first == i) {
            b.second = v;
            return;
        }
    bounds_.emplace_back(i, v);
}

// Throws when two limits of one quantity leave nothing between them, or when a burn-in leaves no
// sample.
void OptionParser::refuseCrossedBounds(const std::string& algo) const {
    // The rows given, then the defaults of those left out.
    struct Bound {
        const char* name;
        double value;
        bool given;
    };
    std::vector<Bound> all;
    for (const auto& b : bounds_) all.push_back({rows_[b.first].name, b.second, true});
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionSpec& r = rows_[i];
        char which = 0;
        double v = 0;
        // Typed rows are already in the list through bounds_; adding their defaults too would
        // compare a value that is not in force.
        if (!r.def || given_[i] || r.file != OPT_NUMBER || boundedQuantity(r.name, &which).empty()) continue;
        if (std::find(unpaired_.begin(), unpaired_.end(), r.name) != unpaired_.end()) continue;
        if (readFiniteDouble(r.def, &v) != NumberText::Ok || isRowSentinel(r, r.def)) continue;
        all.push_back({r.name, v, false});
    }
    for (const Bound& lo : all) {
        char a = 0;
        const std::string q = boundedQuantity(lo.name, &a);
        if (a != 'n' && a != 'b') continue;
        for (const Bound& hi : all) {
            char b = 0;
            // Two defaults are not compared with each other, so the user is not blamed for values
            // nobody typed.
            if (!lo.given && !hi.given) continue;
            if (boundedQuantity(hi.name, &b) != q || b != 'x') continue;
            // Equal limits pass for min and max, since one value is left: 5 and 5 is accepted, 6
            // and 5 is refused. A burn-in must be strictly smaller: 100 of 100 samples is refused,
            // 99 is accepted.
            if (a == 'n' ? !(lo.value > hi.value) : lo.value < hi.value) continue;
            char l[96], h[96];
            // Fifteen digits show a value such as 0.1 the way it was typed, and marking a default
            // tells the user which side was not on the command line.
            snprintf(l, sizeof l, "%.15g%s", lo.value, lo.given ? "" : " (its default)");
            snprintf(h, sizeof h, "%.15g%s", hi.value, hi.given ? "" : " (its default)");
            if (a == 'n')
                throw InvalidArgument(formatError(ERR_FMT("%s: --%s value %s is above --%s value %s: no value lies "
                                                          "between them\n"),
                                                  algo.c_str(), lo.name, l, hi.name, h));
            throw InvalidArgument(formatError(ERR_FMT("%s: --%s value %s is not below --%s value %s: no sample is "
                                                      "left after the burn-in\n"),
                                              algo.c_str(), lo.name, l, hi.name, h));
        }
    }
}

const OptionSpec* OptionParser::rowOf(int c, const int* longindex) const {
    // Code 0 stands for each row without a letter, so longindex must decide. A negative index
    // becomes a huge size_t and gives null.
    if (c == 0) return longindex && size_t(*longindex) < rows_.size() ? &rows_[size_t(*longindex)] : nullptr;
    const OptionSpec* r = nullptr;
    // getopt_long sets longindex for long names and not for letters, so a letter is searched in
    // the rows; the last row with that letter counts.
    for (const OptionSpec& s : rows_)
        if (s.letter == c) r = &s;
    return r;
}

bool OptionParser::ownsEmptyValue(const char* name) const {
    return std::find(ownEmptyChecks_.begin(), ownEmptyChecks_.end(), name) != ownEmptyChecks_.end();
}

const char* OptionParser::expectedValue(const OptionSpec& row) {
    return row.file == OPT_INPUT_FILE || row.file == OPT_OUTPUT_FILE ? "a file name"
                                                                       : "a value (or leave the option out)";
}

// Checks whether the option just read, or the end of the options, came from a model's words, and
// throws when a model is not allowed to put it there. Words are attributed by address, so the same
// text typed by the user is not held against the model.
void OptionParser::refuseModelWord(int c, int before, int argc, char** argv, const int* longindex) const {
    const std::string algo = argc > 0 && argv[0] ? argv[0] : "";
    // Gives null outside the argument vector, which modelOfWord accepts, so the index arithmetic
    // below needs no further range tests.
    const auto word = [argc, argv](int i) { return i >= 0 && i < argc ? argv[i] : nullptr; };
    if (c == -1) {
        // Words a model leaves after its options would be the output or a
        // file after it; "--" would hand it the typed words that follow.
        const char* bare = nullptr;
        const std::string* model = nullptr;
        for (int i = optind; i < argc && !model; ++i)
            if ((model = modelOfWord(argv[i]))) bare = argv[i];
        // getopt_long steps over "--" when it stops there, so that word is the one before optind.
        if (!model && optind >= 1 && word(optind - 1) && !strcmp(argv[optind - 1], "--"))
            if ((model = modelOfWord(argv[optind - 1]))) bare = argv[optind - 1];
        if (!model) return;
        throw InvalidArgument(formatError(
            ERR_FMT("%s: the model file %s holds the word \"%s\", which is no option: a model holds options of "
                    "tuning values and their values only\n"),
            algo.c_str(), model->c_str(), bare));
    }
    const OptionSpec* r = rowOf(c, longindex);
    if (!r) return;
    // getopt_long has moved the words it took before optind: the option's
    // own word last, or its value word after it; a letter inside a cluster
    // of letters leaves optind on its word.
    const bool separateValue = optarg && optind >= 1 && optarg == word(optind - 1);
    // For "--a 5" at index 1, optind becomes 3 and optarg is word 2, so the option is word 1. For
    // "--a=5" optind becomes 2 and optarg lies inside word 1, so it is word 1 again. For the first
    // letter of "-ab" optind stays at 1, which is the word itself.
    const int at = optind == before ? optind : separateValue ? optind - 2 : optind - 1;
    const char* optionWord = word(at);
    const std::string* model = modelOfWord(optionWord);
    if (!model) {
        // A typed option right before --model, which would take the word
        // after the model's path (or a model's word) as its value.
        if (separateValue && ((model = modelOfWord(optarg)) || (model = modelBefore(optarg))))
            throw InvalidArgument(formatError(
                ERR_FMT("%s: --%s takes a value, but the next word is --model %s: give --%s its value before "
                        "--model\n"),
                algo.c_str(), r->name, model->c_str(), r->name));
        return;
    }
    const bool fileValue = r->file == OPT_KEYWORD_OR_FILE && optarg && !isRowKeyword(*r, optarg);
    // Comes before the tuning test, so the message can say what kind of object the option names.
    if (namesSystemObject(r->file) || fileValue)
        throw InvalidArgument(formatError(
            ERR_FMT("%s: the model file %s sets --%s, which names a %s: a model may set tuning values only\n"),
            algo.c_str(), model->c_str(), r->name,
            r->file == OPT_COMMAND ? "program or command" : r->file == OPT_PATH ? "file or folder" : "file"));
    if (r->use != OPT_TUNING)
        throw InvalidArgument(formatError(
            ERR_FMT("%s: the model file %s sets --%s, which is no tuning value: a model may set tuning values "
                    "only\n"),
            algo.c_str(), model->c_str(), r->name));
    if (optionWord[0] != '-' || optionWord[1] != '-')
        throw InvalidArgument(formatError(
            ERR_FMT("%s: the model file %s sets --%s as %s: a model writes each option as --name\n"),
            algo.c_str(), model->c_str(), r->name, optionWord));
    // The option word is the model's, but its value lies outside the model's words: a model ending
    // in "--x" would swallow the next typed word, perhaps the output name.
    if (separateValue && !modelOfWord(optarg))
        throw InvalidArgument(formatError(
            ERR_FMT("%s: the model file %s ends with --%s, which takes a value: its value would be the next "
                    "word \"%s\", which is not the model's\n"),
            algo.c_str(), model->c_str(), r->name, optarg));
}

// Scopes form a chain through outer_, so they must end in the reverse order of their creation, as
// local variables do.
NamedFileScope::NamedFileScope() : outer_(innermostScope) { innermostScope = this; }

NamedFileScope::~NamedFileScope() { innermostScope = outer_; }

namespace {

// One help entry: the option, padded to column 24, then the text with its
// continuation lines indented to the same column.
void printRow(FILE* out, const OptionSpec& r, const char* help) {
    static const char pad[] = "                        ";  // 24 blanks
    // n is the width printed so far: "  -o, --output" is 14 wide, so 10 blanks follow to reach
    // column 24.
    int n = r.letter ? fprintf(out, "  -%c, --%s", r.letter, r.name) : fprintf(out, "      --%s", r.name);
    // The stated default ends the text, from the table, where every check
    // reads it.
    std::string withDefault = help ? help : "";
    if (r.def) withDefault += std::string(help && *help ? " " : "") + "(default: " + r.def + ")";
    // Without help and default the text stays null and the line ends after the name. A default
    // alone is still shown.
    const char* text = help || r.def ? withDefault.c_str() : nullptr;
    if (!text) {
        fputc('\n', out);
        return;
    }
    // A name that reaches column 24 would run into its text, so the text starts on a line of its
    // own. At a width of 23 there is still one blank between them.
    if (n > 23) {
        fprintf(out, "\n%s", pad);
    } else {
        fprintf(out, "%*s", 24 - n, "");
    }
    for (;;) {
        const char* nl = strchr(text, '\n');
        if (!nl) {
            fprintf(out, "%s\n", text);
            break;
        }
        fprintf(out, "%.*s\n%s", int(nl - text), text, pad);
        text = nl + 1;
    }
}

}  // namespace

// A note stands in for help on rows whose table has no text, and printHelp ignores it for rows
// that have one. If a name gets several notes, the last is printed.
void OptionParser::setNote(const char* name, const char* text) { notes_.emplace_back(name, text); }

// Hides the row from printHelp alone; the option is still accepted when typed.
void OptionParser::unlist(const char* name) { unlisted_.emplace_back(name); }

// heading is a printf format for the arguments after it. It is not printed for a parser without
// rows, so no empty section appears.
void OptionParser::printHelp(FILE* out, const char* heading, ...) const {
    if (rows_.empty()) return;
    if (heading) {
        va_list ap;
        va_start(ap, heading);
        vfprintf(out, heading, ap);
        va_end(ap);
    }
    const auto listed = [this](const OptionSpec& r) {
        return std::find(unlisted_.begin(), unlisted_.end(), r.name) == unlisted_.end();
    };
    for (const OptionSpec& r : rows_)
        if (r.help && listed(r)) printRow(out, r, r.help);
    // The rows without help text come last: a user still sees every option
    // that is accepted.
    for (const OptionSpec& r : rows_) {
        if (r.help || !listed(r)) continue;
        const char* note = nullptr;
        for (const auto& kv : notes_)
            if (kv.first == r.name) note = kv.second.c_str();
        printRow(out, r, note);
    }
}

void throwUnknownOption(const std::string& algo) { throw InvalidArgument(algo + ": unknown option"); }

// Reads getopt's globals, so it must be called right after the refusal and before another getopt
// call. An unknown long option leaves optopt at 0 and its whole word is returned; an unknown
// letter k gives "-k".
std::string unknownOptionWord(int argc, char** argv) {
    // A refused letter keeps optind on its word; a refused long option has
    // moved optind past its own.
    if (optopt > 0 && optopt < 256) return std::string("-") + char(optopt);
    if (optind >= 1 && optind <= argc && argv[optind - 1]) return argv[optind - 1];
    return "";
}

void throwMissingOutput(const std::string& algo) { throw InvalidArgument(algo + ": missing output file"); }

void throwExtraArgument(const std::string& algo) {
    throw InvalidArgument(algo + ": extra argument after output");
}

// Throws in every case. A null word counts as empty, while a word that has characters is reported
// as blank, so the caller must already have found it to be one of the two.
void refuseEmptyArgument(const std::string& algo, int index, const char* word) {
    const char* what = word && *word ? "blank" : "empty";
    if (index == 0)
        throw InvalidArgument(formatError(ERR_FMT("%s: the output name is %s\n"), algo.c_str(), what));
    throw InvalidArgument(formatError(ERR_FMT("%s: argument %d after the output is %s, expected a file name\n"),
                                      algo.c_str(), index, what));
}

void refuseStandardOutput(const std::string& algo, const std::string& path) {
    if (path == "-") throw InvalidArgument(algo + ": Don't support using \"-\" as output file name");
}

const char* optionValueKind(const OptionSpec& row) {
    // A row without an argument is a flag whatever its file field says, so this test comes before
    // the switch.
    if (row.has_arg == 0) return "flag";
    switch (row.file) {
        case OPT_INPUT_FILE: return "input";
        case OPT_OUTPUT_FILE: return "output";
        case OPT_TEXT: return "text";
        case OPT_COMMAND: return "command";
        case OPT_PATH: return "path";
        case OPT_KEYWORD: return "keyword";
        case OPT_KEYWORD_OR_FILE: return "keyword-or-input";
        default: return "number";
    }
}

namespace {

// Why no file can be made at path, or null: below /dev (outputs there are
// devices written in place) or /proc, or below /sys, whose files are the
// kernel's, however the path is spelt.
const char* noFileFolder(const std::string& path) {
    if (inDeviceFolder(path)) return "a device folder";
    if (inKernelFolder(path)) return "the kernel's folder /sys";
    return nullptr;
}

}  // namespace

// Returns the output name with suffix added, so "out.vcf" and ".idx" give "out.vcf.idx", or throws
// when no file can stand there. option names the setting that gives that file its own name; with
// null the message leaves the hint out.
std::string sideFileOf(const std::string& algo, const std::string& output, const char* suffix,
                       const char* option) {
    if (output.empty()) refuseEmptyArgument(algo, 0);
    const std::string also = option ? std::string("; name that file with --") + option : std::string();
    // Standard output is a stream: "-.stats" would be a file of that name.
    // Judged by what the name leads to (a link to a stream is one); a name
    // no output may be is refused here with its own reason.
    if (output == "-" || inDeviceFolder(output) || resolveOutputName(output).inPlace())
        throw InvalidArgument(algo + ": output " + output + " is a device or stream, so its " + suffix +
                              " file cannot be written beside it" + also);
    const std::string file = output + suffix;
    // A folder there (/dev/shm) still puts the file beside it, in /dev.
    if (const char* where = noFileFolder(file))
        throw InvalidArgument(algo + ": cannot write the " + suffix + " file " + file + " of output " + output +
                              ": it lies in " + where + ", where no file is created" + also);
    return file;
}

// Returns prefix and suffix joined, so "out/run1" and ".txt" give "out/run1.txt". With a null
// option the messages speak of the output prefix, and an empty prefix is reported as an empty
// output name.
std::string prefixFileOf(const std::string& algo, const std::string& prefix, const std::string& suffix,
                         const char* option) {
    const std::string what = option ? std::string("--") + option : std::string("output prefix");
    if (prefix.empty()) {
        // refuseEmptyValue throws for the empty text, so the next line is reached without an
        // option name alone.
        if (option) refuseEmptyValue(algo, option, "", "a file name prefix");
        refuseEmptyArgument(algo, 0);
    }
    if (inDeviceFolder(prefix))
        throw InvalidArgument(algo + ": " + what + " " + prefix + " lies in a device folder, so its " + suffix +
                              " file cannot be written");
    if (prefix == "-")
        throw InvalidArgument(algo + ": " + what + " - names standard output, so its " + suffix +
                              " file cannot be written; name a file");
    // "dir/", "dir/." and "." would make hidden files in that folder, named
    // by their suffix alone.
    const size_t slash = prefix.rfind('/');
    // Just the part after the last slash decides: "out/run1" leaves "run1", "out/" leaves nothing
    // and "out/." leaves ".".
    const std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    if (last.empty())
        throw InvalidArgument(algo + ": " + what + " " + prefix + " ends in a slash, so its " + suffix +
                              " file would be a hidden file in that folder; add a name after the folder");
    if (last == "." || last == "..")
        throw InvalidArgument(algo + ": " + what + " " + prefix + " names a folder, so its " + suffix +
                              " file would be a hidden file in it; add a name after the folder");
    const std::string file = prefix + suffix;
    // The tests above looked at the prefix; the joined name is judged as well, which also brings
    // in the /sys test.
    if (const char* where = noFileFolder(file))
        throw InvalidArgument(algo + ": cannot write the " + suffix + " file " + file + " of " + what + " " +
                              prefix + ": it lies in " + where + ", where no file is created");
    return file;
}

void throwInvalidValue(const std::string& algo, const char* option, const char* value) {
    throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s\n"), algo.c_str(), option, value));
}

void throwOutOfRange(const std::string& algo, const char* option, const char* value, const std::string& lo,
                     const std::string& hi) {
    throw InvalidArgument(formatError(ERR_FMT("%s: %s val %s is out of range [%s, %s]\n"), algo.c_str(),
                                      option, value, lo.c_str(), hi.c_str()));
}

// The requirement is placed directly after "is" in the message and must read on from there.
void throwValueRequirement(const std::string& algo, const char* option, const char* value,
                           const std::string& requirement) {
    throw InvalidArgument(formatError(ERR_FMT("%s: %s val %s is %s\n"), algo.c_str(), option, value,
                                      requirement.c_str()));
}

void throwOutOfRange(const std::string& algo, const char* option, const char* value) {
    throw InvalidArgument(
        formatError(ERR_FMT("%s: %s val %s is out of range\n"), algo.c_str(), option, value));
}

void throwEmptyParam(const std::string& algo, const char* param) {
    throw InvalidArgument(formatError(ERR_FMT("%s: Empty %s param\n"), algo.c_str(), param));
}

// When both inputs are missing, one message names both, so the user does not meet the second after
// mending the first.
void checkRequiredInputs(const std::string& algo, const AlgoContext& ctx, bool needReference,
                         bool needReads) {
    bool noRef = needReference && !ctx.reference;
    bool noReads = needReads && !ctx.reads;
    if (noRef && noReads)
        throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference and bam input"), algo.c_str()));
    if (noRef) throw InvalidArgument(formatError(ERR_FMT("%s: Missing reference"), algo.c_str()));
    if (noReads) throw InvalidArgument(formatError(ERR_FMT("%s: Missing bam input"), algo.c_str()));
}

bool isBlankText(const char* text) {
    // Null and "" are not blank, so callers can report empty and blank differently. The loop below
    // never passes the terminating zero to strchr, which would find it.
    if (!text || !*text) return false;
    for (; *text; ++text)
        if (!strchr(" \t\n\r\v\f", *text)) return false;
    return true;
}

// Returns quietly for a usable value. Null is handled like "": it fails the blank test and ends in
// the message for empty values.
void refuseEmptyValue(const std::string& algo, const char* option, const char* value, const char* expected) {
    if (isBlankText(value))
        throw InvalidArgument(formatError(ERR_FMT("%s: blank %s value \"%s\", expected %s\n"), algo.c_str(), option,
                                          value, expected));
    if (value && *value) return;
    throw InvalidArgument(
        formatError(ERR_FMT("%s: empty %s value, expected %s\n"), algo.c_str(), option, expected));
}

void refuseNonTagValue(const std::string& algo, const char* option, const char* value) {
    // Empty and blank values get their own message here, so the tag test below sees real text.
    refuseEmptyValue(algo, option, value, kSamTagRule);
    if (isSamTagName(value)) return;
    throw InvalidArgument(
        formatError(ERR_FMT("%s: invalid %s value %s, expected %s\n"), algo.c_str(), option, value, kSamTagRule));
}

void throwEmptyOption(const std::string& algo) {
    throw InvalidArgument(formatError(ERR_FMT("%s: Empty option\n"), algo.c_str()));
}

int parseIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi) {
    int v = 0;
    // The throwing helpers do not return, so the first two cases need no break. With lo 1 and hi
    // 100, "50" is returned, "0" is out of range and "abc" is invalid.
    switch (readWholeInt<int>(value, lo, hi, &v, kDecimalOnly)) {
        case NumberText::NotANumber: throwInvalidValue(algo, option, value ? value : "");
        case NumberText::OutOfRange: throwOutOfRange(algo, option, value, std::to_string(lo), std::to_string(hi));
        case NumberText::Ok: break;
    }
    return v;
}

// Differs from parseIntOption in one point: readWholeInt is called without kDecimalOnly.
int parseDecimalIntOption(const std::string& algo, const char* option, const char* value, int lo, int hi) {
    int v = 0;
    switch (readWholeInt<int>(value, lo, hi, &v)) {
        case NumberText::NotANumber: throwInvalidValue(algo, option, value ? value : "");
        case NumberText::OutOfRange: throwOutOfRange(algo, option, value, std::to_string(lo), std::to_string(hi));
        case NumberText::Ok: break;
    }
    return v;
}

uint32_t parseUIntOption(const std::string& algo, const char* option, const char* value, uint32_t lo,
                         uint32_t hi) {
    if (!value || !*value) throwInvalidValue(algo, option, value ? value : "");
    // No sign, no blank: digits only.
    if (*value < '0' || *value > '9') throwInvalidValue(algo, option, value);
    // A signed 64-bit value holds every uint32_t limit, up to 4294967295, so the comparison is
    // exact and the cast at the end loses nothing.
    int64_t v = 0;
    switch (readWholeInt64(value, lo, hi, &v, kDecimalOnly)) {
        case NumberText::NotANumber: throwInvalidValue(algo, option, value);
        case NumberText::OutOfRange: throwOutOfRange(algo, option, value, std::to_string(lo), std::to_string(hi));
        case NumberText::Ok: break;
    }
    return uint32_t(v);
}

double parseDoubleOption(const std::string& algo, const char* option, const char* value, double lo,
                         double hi) {
    double v = 0;
    switch (readFiniteDouble(value, &v, lo, hi)) {
        case NumberText::NotANumber: throwInvalidValue(algo, option, value ? value : "");
        case NumberText::OutOfRange: {
            // The limits are printed with %g, so 0.5 appears as 0.5 and not as 0.500000. The throw
            // ends the case.
            char l[64], h[64];
            snprintf(l, sizeof l, "%g", lo);
            snprintf(h, sizeof h, "%g", hi);
            throwOutOfRange(algo, option, value, l, h);
        }
        case NumberText::Ok: break;
    }
    return v;
}

bool parseBoolOption(const std::string& algo, const char* option, const char* value) {
    bool v = false;
    // parseBool returns 0 when it could read the text; null is caught before the call.
    if (!value || parseBool(value, &v) != 0) throwInvalidValue(algo, option, value ? value : "");
    return v;
}

// extensions ends with a null pointer. Case is ignored, so "out.BAM" is refused for ".bam", but
// the name must be longer than the extension: a file called just ".bam" passes.
void refuseForeignExtension(const std::string& algo, const std::string& output, const char* const* extensions,
                            const char* writes) {
    for (const char* const* e = extensions; *e; ++e) {
        const size_t n = strlen(*e);
        if (output.size() > n && !strcasecmp(output.c_str() + output.size() - n, *e))
            throw InvalidArgument(algo + ": cannot write output " + output + ": its name ends in " + *e + ", but " +
                                  algo + " writes " + writes);
    }
}

// Call this after getopt has returned -1, when optind is at the first word that is no option.
// Exactly one word must be left: with argc 5, optind 4 returns argv[4], 5 means a missing output
// and 3 an extra argument.
std::string takeOutputArgument(const std::string& algo, int argc, char** argv) {
    if (optind >= argc) throwMissingOutput(algo);
    if (optind + 1 < argc) throwExtraArgument(algo);
    return argv[optind];
}
