// The read-filter interface, the registry with its option-fault messages, the
// filter chain and the read cache window.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "base/proc/RunExit.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "base/TextUtil.h"
#include "base/values/StatedValues.h"

namespace {

// Number of CountedRead objects constructed and not yet destroyed. The chain and cache tests
// compare it with an expected count, so a read that is leaked or deleted twice shows up as a wrong
// number.
int g_liveReads = 0;

struct CountedRead : Read {
    CountedRead(Locus p, Locus e, uint16_t f = 0) {
        pos = p;
        end = e;
        flag = f;
        ++g_liveReads;
    }
    // Reads are deleted through Read pointers, so the count only falls if the base destructor is
    // virtual; override makes the compiler insist on that.
    ~CountedRead() override { --g_liveReads; }
};

// A filter with two numeric options, following the shared option-string
// conventions: keys in byte order, every key handled, one line per fault.
class RfTestBoundsFilter : public ReadFilter {
public:
    explicit RfTestBoundsFilter(const std::string& name) : ReadFilter(name) {}
    // Parses into a sorted map and walks it, so faults come out in key order, not in the order
    // typed: lo=x,hi=y reports hi first. A fault sets ok to false without leaving the loop, which
    // lets one call report every bad key before the refusal is returned.
    bool setOptions(const char* args) override {
        if (!args) return true;
        std::map<std::string, std::string> kv;
        parseKeyValueList(args, ",", "=", kv);
        bool ok = true;
        for (const auto& item : kv) {
            // An empty item, as between the two commas of lo=1,,hi=4, arrives here as an empty
            // key. It matches neither bound and is reported as an unknown option with nothing
            // after the word.
            uint32_t* dst = item.first == "lo" ? &lo : item.first == "hi" ? &hi : nullptr;
            if (!dst) {
                fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), item.first.c_str());
                ok = false;
                continue;
            }
            // Code 22 means the text is no number and leaves the bound alone. Code 34 means a
            // number outside 0 to 255, and the bound is then already overwritten with the nearest
            // limit, so a filter whose setOptions returned false must not be used.
            int rc = parseUIntInRange(item.second.c_str(), 0, 255, dst);
            if (rc == 22) {
                fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), item.first.c_str(), item.second.c_str());
                ok = false;
            } else if (rc == 34) {
                fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), item.first.c_str(), item.second.c_str(),
                        outOfRangeText(0, 255).c_str());
                ok = false;
            }
        }
        return ok;
    }
    // Both bounds are inclusive and only the start position counts. Null means the read is
    // dropped; the filter does not delete it, that is left to whoever runs the filter.
    Read* apply(Read* read) override { return read->pos >= lo && read->pos <= hi ? read : nullptr; }
    // The copy constructor carries lo and hi over, so a clone filters with the options already set
    // on the original. The handle is not needed.
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override {
        return std::make_unique<RfTestBoundsFilter>(*this);
    }
    static void printUsage(const char* name) { fprintf(stderr, "%s option:\n", name); }
    uint32_t lo = 0, hi = 255;
};

// Has no options: the base setOptions refuses any option text.
class RfTestPlainFilter : public ReadFilter {
public:
    explicit RfTestPlainFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override { return read; }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override {
        return std::make_unique<RfTestPlainFilter>(*this);
    }
    static void printUsage(const char* name) { fprintf(stderr, "%s option:\n  plain\n", name); }
};

// Replaces every read by a copy one base longer.
class RfTestGrowTransform : public ReadFilter {
public:
    explicit RfTestGrowTransform(const std::string& name) : ReadFilter(name) {}
    // The new read takes only the start and the end from the old one: the flag falls back to 0 and
    // the input index is not copied, which lets the chain test see that applyFilterChain passes
    // the index on. The old read is not deleted here, so the caller must do it.
    Read* apply(Read* read) override { return new CountedRead(read->pos, read->end + 1); }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override {
        return std::make_unique<RfTestGrowTransform>(*this);
    }
    static void printUsage(const char*) {}
};

// No table: their option text is judged by setOptions alone.
TemplateReadFilterBuilder<RfTestBoundsFilter> g_bounds("RfTestBounds", "RfTestBounds", ReadFilterParams());
// The builders are namespace-scope objects that register themselves on construction, before any
// test runs. The category __INTERNAL__ keeps the name out of the main help list and puts it among
// the other read filters.
TemplateReadFilterBuilder<RfTestPlainFilter> g_plain("RfTestPlain", "__INTERNAL__", ReadFilterParams());
TemplateReadFilterBuilder<RfTestGrowTransform> g_grow("RfTestGrow", "__INTERNAL__", ReadFilterParams());

// The bounds filter again, its parameters stated: the builder holds the text
// to them before setOptions sees it.
const ReadFilterParam kCheckedParams[] = {
    {"lo", RF_NUMBER, "[0,255]"}, {"hi", RF_NUMBER, "[0,255]"}, {"mode", RF_KEYWORD, "fast|slow"},
    {"tag", RF_TEXT, nullptr},    {"dbg", RF_FLAG, nullptr},    {}};
// A table holding nothing but its end marker states that the filter takes no parameters, and x=1
// is refused with an exception. That differs from having no table at all, where the text goes on
// to setOptions, as with RfTestPlain.
const ReadFilterParam kNoParams[] = {{}};
// Each character of the second member separates parameters when the text is checked. In
// lo=1;hi=256 the check therefore sees two parameters and refuses hi.
TemplateReadFilterBuilder<RfTestBoundsFilter> g_checked("RfTestChecked", "__INTERNAL__", {kCheckedParams, ",;"});
TemplateReadFilterBuilder<RfTestPlainFilter> g_none("RfTestNone", "__INTERNAL__", {kNoParams});
// Fields joined by ':', each at most the next but the last.
const ReadFilterField kSpanFields[] = {
    {"a", ':', "[0,9]", false, "b"}, {"b", ':', "[0,9]", false, "c"}, {"c", '\0', "[0,99]", false, nullptr}, {}};
// A parameter of kind RF_FIELDS leaves its own values null, since the limits stand in the rows of
// the field table given as the fourth member.
const ReadFilterParam kFieldsParams[] = {{"span", RF_FIELDS, nullptr, kSpanFields}, {"tag", RF_TEXT, nullptr}, {}};
TemplateReadFilterBuilder<RfTestPlainFilter> g_fields("RfTestFields", "__INTERNAL__", {kFieldsParams});

// Makes a filter while collecting what goes to stderr. If makeReadFilter throws, the lines after
// it do not run: err stays as it was and the capture stays open. A caller that catches the
// exception must end the capture itself, because gtest aborts when a second one is started on the
// same stream.
std::unique_ptr<ReadFilter> makeQuiet(const char* spec, std::string* err) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f = makeReadFilter(spec);
    *err = testing::internal::GetCapturedStderr();
    return f;
}

// Each row gives a specification, whether a filter results, and the exact stderr text. The name
// ends at the first comma and is matched with its case. A comma with nothing after it counts as no
// options, so even RfTestPlain, which refuses any option text, is made from it.
TEST(ReadFilterRegistryTest, SpecificationsAndOptionFaults) {
    struct Case {
        const char* spec;
        bool made;
        const char* printed;  // exact stderr
    } cases[] = {
        {"RfTestBounds", true, ""},
        {"RfTestBounds,", true, ""},
        {"RfTestBounds,lo=3,hi=0x10", true, ""},
        {"RfTestBounds,lo=20abc", false, "RfTestBounds: Invalid lo value 20abc\n"},
        {"rftestbounds", false, "Unknown ReadFilter rftestbounds\n"},
        {"RfTestBounds,lo=1,,hi=4", false, "RfTestBounds: Unknown option \n"},
        {"RfTestBounds,lo=x,hi=y", false, "RfTestBounds: Invalid hi value y\nRfTestBounds: Invalid lo value x\n"},
        {"RfTestBounds,lo=256", false, "RfTestBounds: lo val 256 is out of range [0, 255]\n"},
        {"RfTestPlain,x=1", false, ""},
        {"RfTestPlain,", true, ""},
    };
    for (const Case& c : cases) {
        std::string err;
        std::unique_ptr<ReadFilter> f = makeQuiet(c.spec, &err);
        EXPECT_EQ(c.made, f != nullptr) << c.spec;
        EXPECT_EQ(c.printed, err) << c.spec;
        if (f) {
            // Without a comma, find returns npos and substr yields the whole specification, so the
            // same line serves rows with and without options.
            std::string name(c.spec);
            EXPECT_EQ(name.substr(0, name.find(',')), f->getName());
        }
    }
    std::string err;
    std::unique_ptr<ReadFilter> f = makeQuiet("RfTestBounds,lo=3,hi=0x10", &err);
    // The factory hands back the base type; the cast reaches the bounds to show that 3 was stored
    // as decimal and 0x10 as hexadecimal 16.
    auto* b = dynamic_cast<RfTestBoundsFilter*>(f.get());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(3u, b->lo);
    EXPECT_EQ(16u, b->hi);
}

// Faults against a parameter table are thrown as InvalidArgument rather than printed. Each
// occurrence of a key is checked: in mode=FAST,mode=other the first value passes, as keywords
// match in any case, and the second is refused. A fraction such as 255.5 counts as a number and
// fails the range, while abc is no number and is left to setOptions.
TEST(ReadFilterRegistryTest, StatedParametersAreHeldBeforeTheFilterReadsThem) {
    struct Case {
        const char* spec;
        const char* refusal;  // the error's text, null when the text gets to setOptions
    } cases[] = {
        {"RfTestChecked,lo=0,hi=255", nullptr},
        {"RfTestChecked,lo=0;hi=255", nullptr},
        {"RfTestChecked,lo=-1",
         "Error: read filter RfTestChecked parameter lo value -1 is not in [0, 255]\n"},
        {"RfTestChecked,lo=3,hi=256",
         "Error: read filter RfTestChecked parameter hi value 256 is not in [0, 255]\n"},
        {"RfTestChecked,hi=255.5",
         "Error: read filter RfTestChecked parameter hi value 255.5 is not in [0, 255]\n"},
        {"RfTestChecked,mode=FAST,mode=other",
         "Error: read filter RfTestChecked parameter mode value other is not one of fast, slow\n"},
        {"RfTestChecked,low=1",
         "Error: read filter RfTestChecked parameter low is unknown, expected one of lo, hi, mode, tag, dbg\n"},
        {"RfTestChecked,dbg=true", "Error: read filter RfTestChecked parameter dbg takes no value, given dbg=true\n"},
        {"RfTestChecked,lo", "Error: read filter RfTestChecked parameter lo has no value, expected lo=VALUE\n"},
        {"RfTestChecked,lo=1;hi=256", "Error: read filter RfTestChecked parameter hi value 256 is not in [0, 255]\n"},
        {"RfTestNone,x=1", "Error: read filter RfTestNone takes no parameters, given x=1\n"},
        // No number: the filter's own reader names it.
        {"RfTestChecked,lo=abc", nullptr},
        {"RfTestChecked,tag=-5,dbg", nullptr},
    };
    for (const Case& c : cases) {
        std::string err;
        try {
            // The filter itself is thrown away, so a row with a null refusal only shows that the
            // table check let the text through. The text may still fail in setOptions, as lo=abc
            // and mode-less keys such as tag do, since RfTestBoundsFilter knows only lo and hi.
            makeQuiet(c.spec, &err);
            EXPECT_EQ(nullptr, c.refusal) << c.spec;
        } catch (const InvalidArgument& e) {
            // Ends the capture that makeQuiet left open when the exception passed through it;
            // otherwise the next row could not start its own.
            testing::internal::GetCapturedStderr();
            // This has to stop the test, because the next line would build a std::string from a
            // null pointer.
            ASSERT_NE(nullptr, c.refusal) << c.spec << ": " << e.what();
            EXPECT_EQ(std::string(c.refusal), e.what()) << c.spec;
        }
    }
}

// The text is cut at each separator in turn and the last field takes all that remains: 1:2:3:4
// gives a=1, b=2 and c=3:4, which is no integer. Order is checked on values that passed their
// ranges, and equal neighbours are fine, so 9:9:99 is accepted while 3:2:5 is refused because a is
// above b.
TEST(ReadFilterRegistryTest, FieldsAreHeldToTheirValuesThenToTheirOrder) {
    const std::string p = "Error: read filter RfTestFields parameter span ";
    struct Case {
        const char* spec;
        std::string refusal;  // "" when the text gets to setOptions
    } cases[] = {
        {"RfTestFields,span=0:0:0", ""},
        {"RfTestFields,span=9:9:99,tag=x", ""},
        {"RfTestFields,span=-1:2:3", p + "field a value -1 is not in [0, 9]\n"},
        {"RfTestFields,span=1:10:20", p + "field b value 10 is not in [0, 9]\n"},
        {"RfTestFields,span=1:2:100", p + "field c value 100 is not in [0, 99]\n"},
        {"RfTestFields,span=1:2:x", p + "field c value x is not an integer in [0, 99]\n"},
        {"RfTestFields,span=1:2:3.5", p + "field c value 3.5 is not an integer in [0, 99]\n"},
        {"RfTestFields,span=:2:3", p + "field a value  is not an integer in [0, 9]\n"},
        {"RfTestFields,span=3:2:5", p + "field a value 3 is above field b value 2\n"},
        {"RfTestFields,span=1:5:4", p + "field b value 5 is above field c value 4\n"},
        {"RfTestFields,span=1:2", p + "value 1:2 is not a:b:c: no field c\n"},
        {"RfTestFields,span=1", p + "value 1 is not a:b:c: no field b\n"},
        {"RfTestFields,span=1:2:3:4", p + "field c value 3:4 is not an integer in [0, 99]\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        try {
            makeQuiet(c.spec, &err);
            EXPECT_EQ("", c.refusal) << c.spec;
        } catch (const InvalidArgument& e) {
            // The throw skipped the end of makeQuiet, so its capture is closed here before the
            // next row.
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.refusal, e.what()) << c.spec;
        }
    }
}

TEST(ReadFilterRegistryTest, EveryKindStatesItsParameters) {
    // Each registered kind has its row in the one table (a kind missing
    // there fails at registration); a kind without a table reads a text of
    // its own form.
    const std::set<std::string> ownForm = {"ReadTagFilter", "ReadFlagFilter", "GoodCigarReadFilter",
                                           "BadCigarReadFilter", "WellformedReadFilter", "MalformedReadFilter"};
    size_t stated = 0;
    for (const auto& kv : readFilterRegistry()) {
        // The filters registered for these tests share the registry with the real ones and would
        // break the rules below, for instance RfTestPlain, which has no table and is not listed in
        // ownForm.
        if (kv.first.compare(0, 6, "RfTest") == 0) continue;
        SCOPED_TRACE(kv.first);
        // Holds in both directions: a kind outside ownForm must have a table, and a kind inside it
        // must not. Adding a filter that parses its own text means adding its name to the set.
        EXPECT_EQ(ownForm.count(kv.first) == 0, kv.second->params.rows != nullptr);
        if (!kv.second->params.rows) continue;
        ++stated;
        for (const ReadFilterParam* p = kv.second->params.rows; p->name; ++p) {
            SCOPED_TRACE(p->name);
            // A number or keyword states its values; fields state theirs
            // each; nothing else states any.
            EXPECT_EQ(p->kind == RF_NUMBER || p->kind == RF_KEYWORD, p->values != nullptr);
            EXPECT_EQ(p->kind == RF_FIELDS, p->fields != nullptr);
            // statedValuesText is called only to see that the values text can be read; a malformed
            // range or keyword list in a table would throw.
            if (p->values) EXPECT_NO_THROW(statedValuesText(p->values));
            // For a parameter without fields the pointer is null and the loop body never runs.
            for (const ReadFilterField* d = p->fields; d && d->name; ++d) {
                EXPECT_NO_THROW(statedValuesText(d->values)) << d->name;
                // Only the last field ends the text; only the first may be left out.
                EXPECT_EQ(d[1].name == nullptr, d->separator == '\0') << d->name;
                EXPECT_TRUE(!d->optional || d == p->fields) << d->name;
            }
        }
    }
    // The checks above sit in a loop and would pass on an empty registry, so this asks for at
    // least 14 kinds with a table. Raise or lower it with care when filters are added or removed.
    EXPECT_GE(stated, 14u);
}

TEST(ReadFilterRegistryTest, LaterRegistrationReplaces) {
    ReadFilterBuilder* before = readFilterRegistry().at("RfTestPlain");
    {
        // The registry stores the address of the builder, and this one lives on the stack.
        // Registering the same name again replaces the entry without an error.
        TemplateReadFilterBuilder<RfTestGrowTransform> again("RfTestPlain", nullptr, ReadFilterParams());
        EXPECT_EQ(&again, readFilterRegistry().at("RfTestPlain"));
        EXPECT_TRUE(again.listed());  // an empty category is listed
        // Puts the first builder back while the second is still in scope. Without it the entry
        // would not return to the builder that the other tests use under this name.
        registerReadFilter("RfTestPlain", before);
    }
    EXPECT_EQ(before, readFilterRegistry().at("RfTestPlain"));
}

// The first argument is the topic itself and the following ones are filter names. With the topic
// alone the filters are listed; with names, the usage of each is printed in turn.
TEST(ReadFilterRegistryTest, HelpTopic) {
    char topic[] = "read_filter";
    char* alone[] = {topic};
    testing::internal::CaptureStderr();
    readFilterHelp(1, alone);
    std::string list = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, list.find("\nAvailable read filters:\n"));
    const size_t others = list.find("\nOther read filters:\n");
    ASSERT_NE(std::string::npos, others);
    // Listed kinds first; the hidden ones are named in a block of their own.
    EXPECT_LT(list.find("  RfTestBounds\n"), others);
    EXPECT_GT(list.find("  RfTestPlain\n"), others);
    // First and last occurrence coincide, so a hidden filter is not named a second time in the
    // main list.
    EXPECT_EQ(list.find("RfTestPlain"), list.rfind("RfTestPlain"));
    EXPECT_NE(std::string::npos, list.find("\nFor specific read filter help information, type\n"
                                           "  driver --help read_filter read_filter_name\n"));
    char a[] = "RfTestPlain", b[] = "NoSuchFilter";
    char* named[] = {topic, a, b};
    testing::internal::CaptureStderr();
    // RunExit ends the help call even though the first name was found. The captured text shows
    // that its usage was printed before the unknown name was reported.
    EXPECT_THROW(readFilterHelp(3, named), RunExit);
    EXPECT_EQ("RfTestPlain option:\n  plain\nUnknown read filter NoSuchFilter\n",
              testing::internal::GetCapturedStderr());
}

TEST(ReadFilterTest, ParseUIntInRange) {
    struct Case {
        const char* text;
        uint32_t lo, hi;
        int rc;
        uint32_t out;
    } cases[] = {
        // read whole, decimal or 0x hexadecimal: no prefix of a text, no octal
        {"20abc", 0, 255, 22, 7}, {"0x10", 0, 255, 0, 16},  {"010", 0, 255, 22, 7},
        {"1e2", 0, 255, 22, 7},   {" 5", 0, 255, 22, 7},    {"0X3c", 0, 255, 0, 60},
        {"0", 0, 255, 0, 0},      {"0x", 0, 255, 22, 7},
        {"", 0, 255, 22, 7},      {"abc", 0, 255, 22, 7},   {"256", 0, 255, 34, 255},
        {"1", 2, 10, 34, 2},      {"-5", 0, 255, 34, 0},    {"99999999999999999999", 0, 4294967295u, 34, 4294967295u},
    };
    for (const Case& c : cases) {
        // The start value 7 tells the outcomes apart. Code 22 leaves it untouched; code 34 writes
        // the nearest limit, so 1 in the range 2 to 10 gives 2, -5 gives 0, and a number too long
        // for 32 bits gives the upper limit.
        uint32_t out = 7;
        EXPECT_EQ(c.rc, parseUIntInRange(c.text, c.lo, c.hi, &out)) << c.text;
        EXPECT_EQ(c.out, out) << c.text;
    }
    EXPECT_EQ("out of range [2, 2147483647]", outOfRangeText(2, 2147483647));
}

TEST(ReadFilterTest, ChainDeletesIntermediatesAndPassesInputIndex) {
    RfTestGrowTransform grow1("g1"), grow2("g2");
    RfTestBoundsFilter none("none");
    // With hi still 255 no position can satisfy both bounds, so this filter drops every read.
    none.lo = 1000;
    {
        ReadFilter* chain[] = {&grow1, &grow2};
        CountedRead* src = new CountedRead(5, 10);
        src->input = 3;
        // The end goes from 10 to 11 to 12 through two new reads. The last argument is false, so
        // the source stays with the caller, who deletes both it and the result.
        Read* out = applyFilterChain(chain, 2, src, false);
        EXPECT_EQ(2, g_liveReads);  // source kept (not owned), one intermediate deleted
        EXPECT_EQ(12u, out->end);
        // The growing filter does not copy the index, so 3 can only have come from the chain.
        EXPECT_EQ(3, out->input);
        delete out;
        delete src;
    }
    {
        ReadFilter* chain[] = {&grow1, &none, &grow2};
        // Passing true hands the source over. It is replaced by a grown read, which the second
        // filter drops, and both must be gone at the end. The chain also has to stop there, since
        // the third filter would dereference the null read.
        Read* out = applyFilterChain(chain, 3, new CountedRead(5, 10), true);
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0, g_liveReads);
    }
}

TEST(ReadCacheTest, WindowFetchAndEviction) {
    std::vector<BAMHandle*> none;
    // With no input files the cache has nothing to read from, so its contents are exactly what
    // enterRead puts in.
    ReadCache cache(none);
    EXPECT_EQ(nullptr, cache.setContig("NO_COOR"));
    cache.advance(0, 1000);
    cache.enterRead(new CountedRead(100, 200));
    cache.enterRead(new CountedRead(150, 150));  // zero reference length covers one base
    cache.enterRead(new CountedRead(300, 400, 0x400));
    cache.enterRead(new CountedRead(500, 600));
    EXPECT_EQ(4u, cache.getRecordCount());
    std::list<Read*> out;
    // The interval is half open. The read from 100 to 200 overlaps position 150, and so does the
    // one-base read.
    EXPECT_EQ(2u, cache.fetch(150, 151, 0, out));
    // Only the list is emptied. The reads belong to the cache, which returns the same ones in
    // later fetches, so they must not be deleted here.
    out.clear();
    EXPECT_EQ(0u, cache.fetch(250, 450, 0x400, out));  // the duplicate is masked
    out.clear();
    EXPECT_EQ(0u, cache.fetch(1000, 1200, 0, out));  // outside the filled window
    cache.advance(151, 1000);
    // The window now starts at 151. Three reads remain, and the mask 0x400 hides the one at 300,
    // which leaves two.
    EXPECT_EQ(2u, cache.fetch(0, 1000, 0x400, out));
    EXPECT_EQ(3u, cache.cachedReads());  // the one-base read at 150 was evicted
    EXPECT_EQ(1u, out.front()->serial);
    out.clear();
    cache.advance(50, 1000);  // moving back clears the window
    EXPECT_EQ(0u, cache.cachedReads());
    EXPECT_EQ(0, cache.fillNoCoor(100000));
}

TEST(ReadCacheTest, FiltersDropAndReplaceOnEntry) {
    std::vector<BAMHandle*> none;
    ReadCache cache(none);
    std::vector<std::unique_ptr<ReadFilter>> filters;
    filters.push_back(std::make_unique<RfTestBoundsFilter>("b"));
    filters.push_back(std::make_unique<RfTestGrowTransform>("g"));
    // The cache takes the filters over and leaves the vector empty; from here on they run inside
    // enterRead.
    cache.setReadFilters(filters);
    EXPECT_TRUE(filters.empty());
    cache.advance(0, 1000);
    // Counting from the present value keeps the check independent of reads that other tests may
    // have left alive.
    int before = g_liveReads;
    cache.enterRead(new CountedRead(10, 20));
    cache.enterRead(new CountedRead(300, 320));  // dropped by the bounds filter
    // Two reads went in and one is alive: the first was deleted and replaced by its longer copy,
    // the second was dropped and deleted.
    EXPECT_EQ(before + 1, g_liveReads);
    // The record count covers reads handed in, including those a filter drops.
    EXPECT_EQ(2u, cache.getRecordCount());
    std::list<Read*> out;
    ASSERT_EQ(1u, cache.fetch(0, 1000, 0, out));
    EXPECT_EQ(21u, out.front()->end);
    std::unique_ptr<ReadCache> clone = cache.clone(nullptr);
    EXPECT_EQ(cache.getHeader(), clone->getHeader());
}

TEST(ReadGroupModifierTest, ParsesAndReplaces) {
    // The doubled backslash puts a backslash and a t into the text, as a user would type them; the
    // modifier itself turns the pair into a tab. The second argument is the input the replacement
    // applies to.
    ReadGroupModifier m("A=ID:B\\tSM:s", 1);
    EXPECT_EQ("A", m.oldId);
    EXPECT_EQ("B", m.newId);
    EXPECT_TRUE(m.changesId);
    std::map<std::string, std::string> line = {{"ID", "A"}, {"SM", "s"}, {"LB", "x"}};
    EXPECT_FALSE(m.modify("RG", line, 0));  // another input
    EXPECT_FALSE(m.modify("PG", line, 1));
    EXPECT_TRUE(m.modify("RG", line, 1));
    // The header line is replaced as a whole, not merged: LB was in the old line but not in the
    // new text, so it is gone.
    EXPECT_EQ((std::map<std::string, std::string>{{"ID", "B"}, {"SM", "s"}}), line);
    std::unique_ptr<RawReadFilter> t = m.createTransform();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("ReadGroupReadTransform", t->name);
    t.reset();
    // When the old and new ID are equal, the reads need no change and no transform is created,
    // even though the header line differs.
    ReadGroupModifier same("A=ID:A\\tSM:z", 0);
    EXPECT_EQ(nullptr, same.createTransform());
    // Starts at 0 so that npos afterwards proves the function wrote it to say that no escape was
    // bad.
    size_t bad = 0;
    EXPECT_EQ("a\tb\\c\n\r", unescapeString("a\\tb\\\\c\\n\\r", &bad));
    EXPECT_EQ(std::string::npos, bad);
}

TEST(ReadGroupModifierTest, Faults) {
    struct Case {
        const char* value;
        const char* what;
    } cases[] = {
        {nullptr, "Error: replace_rg: Empty option\n"},
        {"noequals", "Error: replace_rg: Invalid option \"noequals\"\n"},
        {"A=SM:s\\tLB:l", "Error: replace_rg: Invalid option \"A=SM:s\\tLB:l\", no ID for readgroup A\n"},
        // The backslash of an escape not read is never dropped.
        {"A=ID:B\\tSM:a\\qb",
         "Error: replace_rg: Invalid option \"A=ID:B\\tSM:a\\qb\": unknown escape \\q (the escapes read are \\t, "
         "\\n, \\r and \\\\)\n"},
        {"A=ID:B\\tDS:C:\\Users", "Error: replace_rg: Invalid option \"A=ID:B\\tDS:C:\\Users\": unknown escape \\U (the "
                                  "escapes read are \\t, \\n, \\r and \\\\)\n"},
    };
    for (const Case& c : cases) {
        try {
            ReadGroupModifier m(c.value, 0);
            // Reached only when the constructor accepted the value. The null row needs its own
            // text, because a null char pointer must not be streamed.
            ADD_FAILURE() << (c.value ? c.value : "null");
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(c.what), e.what());
        }
    }
}

}  // namespace
