// Option tables: short-option strings, parsing, help layout and the option
// error texts of algo constructors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "algo/algo/OptionParser.h"

namespace {

// Runs printHelp into a memory stream and returns the text. A null heading picks the call without
// heading or algo name; otherwise "Algo" is passed along to fill the heading's %s.
std::string helpText(const OptionParser& p, const char* heading) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (heading)
        p.printHelp(f, heading, "Algo");
    else
        p.printHelp(f, nullptr);
    // open_memstream sets buf and len reliably only once the stream is flushed or closed, so the
    // close has to come before the string is built.
    fclose(f);
    std::string s(buf, len);
    // The stream's buffer comes from malloc and belongs to the caller, so it is freed here, after
    // the copy into s.
    free(buf);
    return s;
}

// A writable argv built from literals. ptrs points into the strings held by store, so store must
// stay unchanged once built, and a copied Args would still point at the strings of its source. The
// object has to outlive the parse and each use of optarg or argv after it.
struct Args {
    explicit Args(std::vector<std::string> words) : store(std::move(words)) {
        // For an empty word &w[0] points at the terminating zero, so it reaches the parser as a
        // real but empty argument. The tests of empty values rely on this.
        for (auto& w : store) ptrs.push_back(&w[0]);
        // getopt expects argv[argc] to be null.
        ptrs.push_back(nullptr);
    }
    // Counts the words and not the pointers, which leaves out the closing null.
    int argc() const { return int(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

// The second field is getopt's argument code: 0 takes no value, 1 needs one, 2 may have one. The
// third is the short letter, or 0 for a row with only a long name. The row with a null name ends
// the table. "hidden" has no help text but is an option like the others.
const OptionSpec kTable[] = {
    {"input", 1, 'i', "Input file"},
    {"level", 2, 'x', "Level"},
    {"flag", 0, 0, "A flag"},
    {"hidden", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Covers the ways a value can be given: as the next word, after "=", and glued to the letter. The
// glued form is needed for "level", because getopt takes an optional value only from the same
// word.
TEST(OptionParserTest, ShortStringAndParsing) {
    OptionParser p;
    p.add(kTable);
    Args a({"algo", "--input", "a.bam", "-xhigh", "--flag", "--hidden=v", "-i", "b.bam", "out.vcf"});
    std::vector<std::string> seen;
    int idx = -1, c;
    // opterr is getopt's global switch for its own messages on stderr. It is turned off while the
    // test parses and set back to 1 at the end, so that later tests in the process find it as
    // usual.
    opterr = 0;
    while ((c = p.getopt(a.argc(), a.argv(), &idx)) != -1) {
        // A row without a letter comes back as 0 and is known only by idx; a row with one comes
        // back as its letter, even when its long name was typed. "--input a.bam" therefore gives
        // "i=a.bam" and "--hidden=v" gives "hidden=v". optarg is null for the flag, hence "flag=".
        if (c == 0)
            seen.push_back(std::string(p.row(idx).name) + "=" + (optarg ? optarg : ""));
        else
            seen.push_back(std::string(1, char(c)) + "=" + (optarg ? optarg : ""));
    }
    // One colon marks a needed value and two an optional one. "flag" and "hidden" have no letter,
    // so they add nothing to the string.
    EXPECT_EQ("i:x::", p.shortOptions());
    EXPECT_EQ((std::vector<std::string>{"i=a.bam", "x=high", "flag=", "hidden=v", "i=b.bam"}), seen);
    // When the options end, optind stands at the first word that is no option, which callers take
    // as the output.
    EXPECT_EQ("out.vcf", std::string(a.argv()[optind]));
    // Clears the parse state, including the short-option string, but not the rows: the test of
    // stated defaults below parses twice with a single add.
    p.reset();
    EXPECT_EQ("", p.shortOptions());

    // A second parse after reset starts again at argument 1.
    Args b({"algo", "--bogus", "--input"});
    // An unknown option is reported as '?' and does not end the parse, so the next call moves on
    // to "--input".
    EXPECT_EQ('?', p.getopt(b.argc(), b.argv(), &idx));
    EXPECT_EQ('?', p.getopt(b.argc(), b.argv(), &idx));  // missing argument
    EXPECT_EQ(-1, p.getopt(b.argc(), b.argv(), &idx));
    p.reset();
    opterr = 1;
}

// The parser is never handed a scope; a living NamedFileScope collects by itself the values of
// rows marked as input or output files. With nested scopes only the innermost one receives them.
TEST(OptionParserTest, FileOptionsGatheredInTheInnermostScope) {
    const OptionSpec table[] = {
        {"known", 1, 'k', "Known sites", OPT_INPUT_FILE},
        {"metrics", 1, 0, "Metrics", OPT_OUTPUT_FILE},
        {"level", 1, 0, "Level"},
        {nullptr, 0, 0, nullptr},
    };
    // Parses to the end and ignores what comes back, since only the effect on the scopes matters.
    // An unknown option yields '?', not -1, so "--bogus" does not stop the loop.
    auto parse = [&](std::vector<std::string> words) {
        OptionParser p;
        p.add(table);
        Args a(std::move(words));
        int idx = -1;
        opterr = 0;
        while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
        }
        p.reset();
        opterr = 1;
    };
    // Outside a scope nothing is kept.
    parse({"algo", "--known", "x.vcf"});
    // Collects from this line on; the parse just above left nothing behind for it to find.
    NamedFileScope outer;
    // Both spellings of "known" land in inputs in the order typed, a.vcf then b.vcf. "level" has
    // no file kind, so its 3 is not kept, and the plain word "out" is not added to outputs either.
    parse({"algo", "-k", "a.vcf", "--metrics=m.txt", "--level", "3", "--known", "b.vcf", "--bogus", "out"});
    {
        // Takes over while it lives: c.vcf must show up here and be absent from outer's list,
        // checked after the block.
        NamedFileScope inner;
        parse({"algo", "-kc.vcf"});
        EXPECT_EQ(std::vector<std::string>{"c.vcf"}, inner.inputs);
        EXPECT_TRUE(inner.outputs.empty());
    }
    // With inner gone, outer collects again and n.txt is appended after m.txt, so its lists grow
    // over several parses.
    parse({"algo", "--metrics", "n.txt"});
    EXPECT_EQ((std::vector<std::string>{"a.vcf", "b.vcf"}), outer.inputs);
    EXPECT_EQ((std::vector<std::string>{"m.txt", "n.txt"}), outer.outputs);
}

// Inside a scope, empty or blank values are refused, as are empty or blank words after the
// options. The text depends on the kind of row: file rows expect a file name, other rows a value
// or the option left out.
TEST(OptionParserTest, EmptyFileNamesRefusedInAScope) {
    const OptionSpec table[] = {
        {"known", 1, 'k', "Known sites", OPT_INPUT_FILE},
        {"metrics", 1, 0, "Metrics", OPT_OUTPUT_FILE},
        {"sample", 1, 0, "Sample", OPT_TEXT},
        {nullptr, 0, 0, nullptr},
    };
    // Returns the message of the refusal, or "no exception" when the words are taken.
    auto parse = [&](std::vector<std::string> words) -> std::string {
        OptionParser p;
        p.add(table);
        Args a(std::move(words));
        int idx = -1;
        opterr = 0;
        std::string what = "no exception";
        try {
            while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
            }
        } catch (const Exception& e) {
            what = e.what();
        }
        // Runs after a refusal as well. getopt keeps its position in globals, so a parse cut short
        // by an exception would otherwise leak into the next one.
        p.reset();
        opterr = 1;
        return what;
    };
    // Outside a scope (the driver's own words) nothing is refused.
    EXPECT_EQ("no exception", parse({"algo", "--known", "", ""}));
    // Switches the refusals on for the rest of the test; the same kind of empty words passed just
    // before it.
    NamedFileScope scope;
    // Words after the output are counted from 1, so in "out", "part1", "" the empty one is
    // argument 2. An empty output is found even when options follow it, as in the case with
    // "--sample s" last. Only values made of nothing but blanks are refused: " s" passes.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"MyAlgo", "--known", "", "out"}, "Error: MyAlgo: empty known value, expected a file name\n"},
        {{"MyAlgo", "-k", "", "out"}, "Error: MyAlgo: empty known value, expected a file name\n"},
        {{"MyAlgo", "--metrics=", "out"}, "Error: MyAlgo: empty metrics value, expected a file name\n"},
        {{"MyAlgo", ""}, "Error: MyAlgo: the output name is empty\n"},
        {{"MyAlgo", "", "--sample", "s"}, "Error: MyAlgo: the output name is empty\n"},
        {{"MyAlgo", "out", "part1", ""},
         "Error: MyAlgo: argument 2 after the output is empty, expected a file name\n"},
        // any other empty value would read as the option left out too
        {{"MyAlgo", "--sample", "", "out"}, "Error: MyAlgo: empty sample value, expected a value (or leave the option out)\n"},
        {{"MyAlgo", "--sample=", "out"}, "Error: MyAlgo: empty sample value, expected a value (or leave the option out)\n"},
        // blanks name no file and no value
        {{"MyAlgo", "--known", "  ", "out"}, "Error: MyAlgo: blank known value \"  \", expected a file name\n"},
        {{"MyAlgo", "--sample", "\t", "out"},
         "Error: MyAlgo: blank sample value \"\t\", expected a value (or leave the option out)\n"},
        {{"MyAlgo", "  "}, "Error: MyAlgo: the output name is blank\n"},
        {{"MyAlgo", "out", " "}, "Error: MyAlgo: argument 1 after the output is blank, expected a file name\n"},
        {{"MyAlgo", "-k", "a.vcf", "--sample", " s", "out"}, "no exception"},
    };
    // The number of words is printed on failure to help tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(c.second, parse(c.first)) << c.first.size();
    // All cases share one scope, so a single entry shows that no refused name was recorded; a.vcf
    // comes from the last case, which is accepted.
    EXPECT_TRUE(scope.inputs.size() == 1 && scope.inputs[0] == "a.vcf");
    // An algo's own words for it come first.
    OptionParser p;
    p.add(table);
    // The given text follows the algo's name and the general reason is added after it. This form
    // has neither the "Error: " in front nor the newline at the end.
    p.setEmptyOutputText(": must provide valid output file name");
    Args a({"MyAlgo", ""});
    int idx = -1;
    std::string what;
    try {
        // One call is enough: there are no options, so it reaches the end of them at once, and
        // that is where the output word is checked.
        p.getopt(a.argc(), a.argv(), &idx);
    } catch (const Exception& e) {
        what = e.what();
    }
    p.reset();
    EXPECT_EQ("MyAlgo: must provide valid output file name: the output name is empty", what);
}

// An empty value is not refused by the getopt call that returns it but by the next one. That gap
// lets the caller's loop body look at optarg first and throw its own words.
TEST(OptionParserTest, EmptyValueAfterTheCallersOwnCheck) {
    const OptionSpec table[] = {
        {"sample", 1, 0, "Sample", OPT_TEXT},
        {"items", 1, 0, "Items"},
        {"flag", 0, 0, "Flag"},
        {nullptr, 0, 0, nullptr},
    };
    // The caller's own words, when it has any, come first; an empty value it
    // takes as meaningful is let through; the driver names itself.
    auto parse = [&](std::vector<std::string> words, const char* owner, bool ownWords = false) -> std::string {
        OptionParser p;
        p.add(table);
        // Lets only the empty value of "items" through. A blank one such as " " is still refused,
        // as a case below shows.
        p.refusesEmptyValueItself("items");
        // Replaces the name used in messages, which is otherwise the first word of the command
        // line.
        if (owner) p.checkValuesAs(owner);
        Args a(std::move(words));
        int idx = -1;
        std::string what = "no exception";
        try {
            // The body runs between two getopt calls, before the parser's own check of the value
            // just returned. No row here has a letter, so idx names the row for each option in
            // these cases.
            while (p.getopt(a.argc(), a.argv(), &idx) != -1)
                if (ownWords && !strcmp(p.row(size_t(idx)).name, "sample"))
                    refuseEmptyValue("MyAlgo", "sample", optarg, "its own words");
        } catch (const Exception& e) {
            what = e.what();
        }
        p.reset();
        return what;
    };
    NamedFileScope scope;
    // Both spellings of an empty value, as a separate word and after "=", are let through for the
    // exempted row.
    EXPECT_EQ("no exception", parse({"MyAlgo", "--items", "", "--items=", "out"}, nullptr));
    EXPECT_EQ("Error: MyAlgo: blank items value \" \", expected a value (or leave the option out)\n",
              parse({"MyAlgo", "--items", " ", "out"}, nullptr));
    // With ownWords set, the loop body throws before getopt is called again, so the caller's "its
    // own words" replaces the general "a value (or leave the option out)".
    EXPECT_EQ("Error: MyAlgo: empty sample value, expected its own words\n",
              parse({"MyAlgo", "--sample", "", "out"}, nullptr, true));
    // The last option's value is checked when the options end.
    EXPECT_EQ("Error: MyAlgo: empty sample value, expected a value (or leave the option out)\n",
              parse({"MyAlgo", "--flag", "--sample", ""}, nullptr));
    // The first word is "./driver", yet the message says "driver": the name comes from
    // checkValuesAs.
    EXPECT_EQ("Error: driver: empty sample value, expected a value (or leave the option out)\n",
              parse({"./driver", "--sample", ""}, "driver"));
}

// A parser can also be built straight from a getopt_long array. The closing null entry is not
// counted as a row, and with val 0 throughout, each option comes back as 0 and is told apart by
// idx.
TEST(OptionParserTest, LongOnlyTableAndGetoptArray) {
    const struct option longs[] = {{"alpha", 1, nullptr, 0}, {"beta", 0, nullptr, 0}, {nullptr, 0, nullptr, 0}};
    OptionParser p(longs);
    ASSERT_EQ(2u, p.size());
    Args a({"x", "--beta", "--alpha", "1"});
    int idx = -1;
    // Options come back in the order typed, not the order of the array, so "beta" is first though
    // it is the second row.
    EXPECT_EQ(0, p.getopt(a.argc(), a.argv(), &idx));
    EXPECT_STREQ("beta", p.row(idx).name);
    EXPECT_EQ(0, p.getopt(a.argc(), a.argv(), &idx));
    EXPECT_STREQ("alpha", p.row(idx).name);
    EXPECT_EQ("", p.shortOptions());
    EXPECT_EQ(-1, p.getopt(a.argc(), a.argv(), &idx));
    p.reset();
}

// Help text starts at column 24. Without a letter a row uses 6 blanks, "--" and the name: 15
// characters reach column 23 and leave one blank before the text, while 16 fill all 24 and push
// the text to the next line.
TEST(OptionParserTest, HelpLayout) {
    // Indent of continued help lines. A newline at the very end of a help text still opens a new
    // line, which then holds only this indent, as the "tail" case shows.
    const std::string pad24(24, ' ');
    struct Case {
        OptionSpec row;
        std::string text;
    } cases[] = {
        {{"output_format", 1, 0, "Format"}, "      --output_format   Format\n"},
        {{"abcdefghijklmno", 1, 0, "Fifteen"}, "      --abcdefghijklmno Fifteen\n"},
        {{"abcdefghijklmnop", 1, 0, "Sixteen"}, "      --abcdefghijklmnop\n" + pad24 + "Sixteen\n"},
        {{"input", 1, 'i', "first\nsecond"}, "  -i, --input           first\n" + pad24 + "second\n"},
        {{"tail", 0, 't', "ends\n"}, "  -t, --tail            ends\n" + pad24 + "\n"},
        {{"secret", 0, 's', nullptr}, "  -s, --secret\n"},  // no help text: listed by name
    };
    // A new parser for each row, so the text compared holds that row alone.
    for (const Case& c : cases) {
        OptionParser p;
        p.addOption(c.row);
        EXPECT_EQ(c.text, helpText(p, nullptr)) << c.row.name;
    }
    OptionParser two;
    two.add(kTable);
    // find returning 0 means the help starts with this text; the rows after the first are not
    // compared here.
    EXPECT_EQ(0u, helpText(two, "Options for %s:\n").find("Options for Algo:\n  -i, --input           Input file\n"));
    OptionParser empty;
    // Without rows even the heading is left out.
    EXPECT_EQ("", helpText(empty, "Options for %s:\n"));
}

// unlist changes the help only; the option string and the lookup of long names keep the row.
TEST(OptionParserTest, UnlistedRowIsParsedButNotShown) {
    // Rows with and without help text: both left out of the help, both still
    // reach the algo's handler (which refuses them).
    const std::pair<const char*, const char*> cases[] = {{"flag", "--flag"}, {"hidden", "--hidden=v"}};
    for (const auto& [name, word] : cases) {
        OptionParser p;
        p.add(kTable);
        // Called after add, as it picks one of the rows already in the parser by name.
        p.unlist(name);
        const std::string help = helpText(p, nullptr);
        EXPECT_EQ(std::string::npos, help.find(std::string("--") + name)) << help;
        // Guards against passing because the help is empty: a row that was not unlisted must still
        // be there.
        EXPECT_NE(std::string::npos, help.find("--input")) << help;
        Args a({"algo", word});
        int idx = -1;
        opterr = 0;
        const int c = p.getopt(a.argc(), a.argv(), &idx);
        EXPECT_EQ(0, c) << name;
        // idx is meaningful only when a long-only row was matched, so the name is compared only
        // after a 0.
        if (c == 0) EXPECT_STREQ(name, p.row(idx).name);
        p.reset();
        opterr = 1;
    }
}

// Turns a call into the text it throws. An exception of another type gets a prefix, so the right
// words in the wrong type still fail the comparison, and a call that throws nothing gives "no
// exception".
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidArgument& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("foreign exception: ") + e.what();
    }
    return "no exception";
}

// Pins the exact texts, including which ones start with "Error: " and end in a newline. For
// numbers, text that is not a plain decimal is "Invalid", while a well-formed number outside the
// bounds is "out of range". Too many digits for the type, or 1e999, count as out of range, but nan
// is invalid.
TEST(OptionParserTest, OptionErrorTexts) {
    // The lambdas in the table capture this and noInputs by reference, so both are declared before
    // it and live until the loop has run.
    const std::string A = "MyAlgo";
    // A default context holds neither a reference nor a bam input, so the two flags of
    // checkRequiredInputs alone decide what is reported missing.
    AlgoContext noInputs;
    struct Case {
        // Stored as a callable so that the throw happens inside thrown() and not while the table
        // is being built.
        std::function<void()> call;
        // The file-name cases turn on the folder of the joined name, not of the prefix: "/dev/shm"
        // with ".DP" becomes /dev/shm.DP, which lies in /dev and is refused. A prefix that ends in
        // a slash or names a folder is refused since the suffix alone would form a hidden file.
        // The last argument is the option to name in the message; with null the text speaks of the
        // output.
        std::string what;
    } cases[] = {
        {[&] { throwUnknownOption(A); }, "MyAlgo: unknown option"},
        {[&] { throwMissingOutput(A); }, "MyAlgo: missing output file"},
        {[&] { throwExtraArgument(A); }, "MyAlgo: extra argument after output"},
        {[&] { throwEmptyOption(A); }, "Error: MyAlgo: Empty option\n"},
        {[&] { throwEmptyParam(A, "table"); }, "Error: MyAlgo: Empty table param\n"},
        {[&] { throwValueRequirement(A, "k", "0", "not an integer >= 1"); }, "Error: MyAlgo: k val 0 is not an integer >= 1\n"},
        {[&] { throwOutOfRange(A, "k", "9"); }, "Error: MyAlgo: k val 9 is out of range\n"},
        {[&] { checkRequiredInputs(A, noInputs, true, false); }, "Error: MyAlgo: Missing reference"},
        {[&] { checkRequiredInputs(A, noInputs, false, true); }, "Error: MyAlgo: Missing bam input"},
        {[&] { checkRequiredInputs(A, noInputs, true, true); }, "Error: MyAlgo: Missing reference and bam input"},
        {[&] { checkRequiredInputs(A, noInputs, false, false); }, "no exception"},
        {[&] { parseIntOption(A, "min_qual", "abc", 0, 100); }, "Error: MyAlgo: Invalid min_qual value abc\n"},
        {[&] { parseIntOption(A, "min_qual", "", 0, 100); }, "Error: MyAlgo: Invalid min_qual value \n"},
        {[&] { parseIntOption(A, "min_qual", "101", 0, 100); }, "Error: MyAlgo: min_qual val 101 is out of range [0, 100]\n"},
        {[&] { parseIntOption(A, "min_qual", "99999999999999999999", 0, 100); },
         "Error: MyAlgo: min_qual val 99999999999999999999 is out of range [0, 100]\n"},
        {[&] { parseUIntOption(A, "n", "-1", 1, 10); }, "Error: MyAlgo: Invalid n value -1\n"},
        {[&] { parseUIntOption(A, "n", "11", 1, 10); }, "Error: MyAlgo: n val 11 is out of range [1, 10]\n"},
        {[&] { parseDoubleOption(A, "rate", "x1", 0, 1); }, "Error: MyAlgo: Invalid rate value x1\n"},
        {[&] { parseDoubleOption(A, "rate", "nan", 0, 1); }, "Error: MyAlgo: Invalid rate value nan\n"},
        {[&] { parseDoubleOption(A, "rate", "1e999", 0, 1); }, "Error: MyAlgo: rate val 1e999 is out of range [0, 1]\n"},
        {[&] { parseIntOption(A, "min_qual", "12x", 0, 100); }, "Error: MyAlgo: Invalid min_qual value 12x\n"},
        {[&] { parseIntOption(A, "min_qual", "5 ", 0, 100); }, "Error: MyAlgo: Invalid min_qual value 5 \n"},
        {[&] { parseUIntOption(A, "n", "3x", 1, 10); }, "Error: MyAlgo: Invalid n value 3x\n"},
        {[&] { parseDoubleOption(A, "rate", "0.5abc", 0, 1); }, "Error: MyAlgo: Invalid rate value 0.5abc\n"},
        {[&] { parseBoolOption(A, "on", "yes"); }, "Error: MyAlgo: Invalid on value yes\n"},
        {[&] { parseDecimalIntOption(A, "m", "0x10", 0, 100); }, "Error: MyAlgo: Invalid m value 0x10\n"},
        // decimal only, no blanks: each was once read as 16, 8 or 5
        {[&] { parseIntOption(A, "k", "0x10", 0, 100); }, "Error: MyAlgo: Invalid k value 0x10\n"},
        {[&] { parseIntOption(A, "k", "010", 0, 100); }, "Error: MyAlgo: Invalid k value 010\n"},
        {[&] { parseIntOption(A, "k", " 5", 0, 100); }, "Error: MyAlgo: Invalid k value  5\n"},
        {[&] { parseUIntOption(A, "k", "0x10", 0, 100); }, "Error: MyAlgo: Invalid k value 0x10\n"},
        {[&] { parseUIntOption(A, "k", " 5", 0, 100); }, "Error: MyAlgo: Invalid k value  5\n"},
        {[&] { parseDoubleOption(A, "rate", "0x1p-2", 0, 1); }, "Error: MyAlgo: Invalid rate value 0x1p-2\n"},
        {[&] { parseDoubleOption(A, "rate", " 0.5", 0, 1); }, "Error: MyAlgo: Invalid rate value  0.5\n"},
        {[&] { parseDecimalIntOption(A, "m", " 5", 0, 100); }, "Error: MyAlgo: Invalid m value  5\n"},
        {[&] { refuseEmptyValue(A, "sample", "", "sample names"); },
         "Error: MyAlgo: empty sample value, expected sample names\n"},
        {[&] { parseDecimalIntOption(A, "m", "12x", 0, 100); }, "Error: MyAlgo: Invalid m value 12x\n"},
        {[&] { parseDecimalIntOption(A, "m", "", 0, 100); }, "Error: MyAlgo: Invalid m value \n"},
        {[&] { parseDecimalIntOption(A, "m", "0", 1, 100); }, "Error: MyAlgo: m val 0 is out of range [1, 100]\n"},
        {[&] { parseDecimalIntOption(A, "m", "99999999999999999999", 1, 100); },
         "Error: MyAlgo: m val 99999999999999999999 is out of range [1, 100]\n"},
        {[&] { prefixFileOf(A, "/dev/null", ".DP", "output_segmented"); },
         "MyAlgo: --output_segmented /dev/null lies in a device folder, so its .DP file cannot be written"},
        {[&] { prefixFileOf(A, "/proc/x", "_summary.txt", nullptr); },
         "MyAlgo: output prefix /proc/x lies in a device folder, so its _summary.txt file cannot be written"},
        // a folder of /dev that takes files still puts a prefix's files in /dev
        {[&] { prefixFileOf(A, "/dev/shm", ".DP", nullptr); },
         "MyAlgo: cannot write the .DP file /dev/shm.DP of output prefix /dev/shm: it lies in a device folder, "
         "where no file is created"},
        {[&] { prefixFileOf(A, "/sys/x", ".DP", "output_segmented"); },
         "MyAlgo: cannot write the .DP file /sys/x.DP of --output_segmented /sys/x: it lies in the kernel's folder "
         "/sys, where no file is created"},
        {[&] { prefixFileOf(A, "out/", ".DP", nullptr); },
         "MyAlgo: output prefix out/ ends in a slash, so its .DP file would be a hidden file in that folder; add a "
         "name after the folder"},
        {[&] { prefixFileOf(A, ".", ".DP", nullptr); },
         "MyAlgo: output prefix . names a folder, so its .DP file would be a hidden file in it; add a name after "
         "the folder"},
        {[&] { prefixFileOf(A, "out/..", ".DP", "out_mat"); },
         "MyAlgo: --out_mat out/.. names a folder, so its .DP file would be a hidden file in it; add a name after "
         "the folder"},
        {[&] { prefixFileOf(A, "-", ".DP", nullptr); },
         "MyAlgo: output prefix - names standard output, so its .DP file cannot be written; name a file"},
        {[&] { prefixFileOf(A, "out/.x", ".DP", nullptr); }, "no exception"},
        {[&] { sideFileOf(A, "-", ".stats", nullptr); },
         "MyAlgo: output - is a device or stream, so its .stats file cannot be written beside it"},
        {[&] { prefixFileOf(A, "", ".DP", nullptr); }, "Error: MyAlgo: the output name is empty\n"},
        {[&] { prefixFileOf(A, "", ".DP", "output_segmented"); },
         "Error: MyAlgo: empty output_segmented value, expected a file name prefix\n"},
        {[&] { sideFileOf(A, "/dev/shm", ".stats", "output_stats"); },
         "MyAlgo: cannot write the .stats file /dev/shm.stats of output /dev/shm: it lies in a device folder, where "
         "no file is created; name that file with --output_stats"},
        {[&] { sideFileOf(A, "/sys/kernel/x", ".stats", nullptr); },
         "MyAlgo: cannot write the .stats file /sys/kernel/x.stats of output /sys/kernel/x: it lies in the kernel's "
         "folder /sys, where no file is created"},
        {[&] { sideFileOf(A, "", ".stats", nullptr); }, "Error: MyAlgo: the output name is empty\n"},
        // a SAM tag: a letter, then a letter or digit
        {[&] { refuseNonTagValue(A, "umi_tag", ""); },
         "Error: MyAlgo: empty umi_tag value, expected a SAM tag: two characters, a letter then a letter or digit\n"},
        {[&] { refuseNonTagValue(A, "umi_tag", "R"); },
         "Error: MyAlgo: invalid umi_tag value R, expected a SAM tag: two characters, a letter then a letter or "
         "digit\n"},
        {[&] { refuseNonTagValue(A, "umi_tag", "RXZ"); }, "Error: MyAlgo: invalid umi_tag value RXZ, expected a SAM tag: "
         "two characters, a letter then a letter or digit\n"},
        {[&] { refuseNonTagValue(A, "umi_tag", "1X"); }, "Error: MyAlgo: invalid umi_tag value 1X, expected a SAM tag: "
         "two characters, a letter then a letter or digit\n"},
        {[&] { refuseNonTagValue(A, "umi_tag", "R_"); }, "Error: MyAlgo: invalid umi_tag value R_, expected a SAM tag: "
         "two characters, a letter then a letter or digit\n"},
        {[&] { refuseNonTagValue(A, "umi_tag", "RX"); }, "no exception"},
        {[&] { refuseNonTagValue(A, "umi_tag", "x9"); }, "no exception"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.what, thrown(c.call));
    EXPECT_EQ(7, parseIntOption(A, "k", "7", 0, 10));
    EXPECT_EQ(16, parseIntOption(A, "k", "16", 0, 100));
    // A lone zero is a valid number, although parseIntOption refuses a leading zero as in "010".
    EXPECT_EQ(0, parseIntOption(A, "k", "0", 0, 100));
    // Here the two integer parsers differ: this one reads "010" as ten, whereas parseIntOption
    // calls it invalid. Both refuse "0x10" and leading blanks.
    EXPECT_EQ(10, parseDecimalIntOption(A, "k", "010", 0, 100));  // not octal
    EXPECT_EQ(-3, parseDecimalIntOption(A, "k", "-3", -5, 5));
    EXPECT_EQ(16u, parseUIntOption(A, "k", "16", 0, 100));
    EXPECT_DOUBLE_EQ(0.25, parseDoubleOption(A, "k", "0.25", 0, 1));
    // Letter case does not matter for booleans, but other words such as "yes" are refused.
    EXPECT_TRUE(parseBoolOption(A, "k", "TRUE"));
    // The suffix is joined to the prefix as it stands, with no separator added.
    EXPECT_EQ("out/seg.DP", prefixFileOf(A, "out/seg", ".DP", "output_segmented"));
    // Accepted because the joined file lies inside /dev/shm, which takes files, and not directly
    // in /dev.
    EXPECT_EQ("/dev/shm/m_summary.txt", prefixFileOf(A, "/dev/shm/m", "_summary.txt", nullptr));
    EXPECT_EQ("/sys.DP", prefixFileOf(A, "/sys", ".DP", nullptr));  // beside /sys, in /
    EXPECT_EQ("/dev/shm/o.stats", sideFileOf(A, "/dev/shm/o", ".stats", nullptr));
}

// The function reads its position from getopt's global optind and demands exactly one word from
// there on: none is a missing output, two are an extra argument.
TEST(OptionParserTest, OutputArgument) {
    Args none({"MyAlgo"}), one({"MyAlgo", "out.vcf"}), two({"MyAlgo", "out.vcf", "more"});
    // No parse runs in this test, so the position is set by hand to the first word after the name.
    // The three calls share it, so the function must leave it in place: moved on to 2, it would
    // make the last call take "more" as the output.
    optind = 1;
    EXPECT_EQ("MyAlgo: missing output file", thrown([&] { takeOutputArgument("MyAlgo", none.argc(), none.argv()); }));
    EXPECT_EQ("out.vcf", takeOutputArgument("MyAlgo", one.argc(), one.argv()));
    EXPECT_EQ("MyAlgo: extra argument after output",
              thrown([&] { takeOutputArgument("MyAlgo", two.argc(), two.argv()); }));
}

// Ranges and keyword lists in a row are checked by the parser itself, and without a
// NamedFileScope, unlike the refusal of empty values.
TEST(OptionParserTest, ValueOutsideItsRowsRangeIsRefusedNamingIt) {
    const OptionSpec table[] = {
        {"het", 1, 0, "Heterozygosity", OPT_NUMBER, "[0,1]", nullptr, OPT_TUNING},
        {"type", 1, 0, "Type", OPT_KEYWORD, "SNP|INDEL|BOTH"},
        {nullptr, 0, 0, nullptr},
    };
    // "-1" looks like an option but is taken as the value of "--het", because getopt gives the
    // next word to an option that needs one. It is then refused as lying outside [0,1].
    for (const auto& words : std::vector<std::vector<std::string>>{{"Algo", "--het", "-1", "out"},
                                                                    {"Algo", "--type=MNP", "out"}}) {
        OptionParser p;
        p.add(table);
        Args a(words);
        int idx = -1;
        try {
            while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
            }
            // FAIL leaves the test at once, so the reset has to come first.
            p.reset();
            FAIL() << words[1] << " was taken";
        } catch (const InvalidArgument& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("Algo: --"), std::string::npos) << msg;
            // Either text will do, as the loop serves both rows. The message spells the table's
            // forms out: "[0,1]" becomes "[0, 1]" and "SNP|INDEL|BOTH" a list with commas.
            EXPECT_TRUE(msg.find("in [0, 1]") != std::string::npos ||
                        msg.find("one of SNP, INDEL, BOTH") != std::string::npos)
                << msg;
            p.reset();
        }
    }
    OptionParser p;
    p.add(table);
    // "both" matches the keyword BOTH, so case is ignored. A refusal here would escape the loop
    // and fail the test.
    Args ok({"Algo", "--het", "0.001", "--type", "both", "out"});
    int idx = -1;
    while (p.getopt(ok.argc(), ok.argv(), &idx) != -1) {
    }
    p.reset();
}

// The message of a parse of words over table, or "" when it is taken.
std::string parseRefusal(const OptionSpec* table, const std::vector<std::string>& words) {
    // A new parser for each call, so neither rows nor typed values carry over between cases. reset
    // is called on both ways out, since getopt's position is global.
    OptionParser p;
    p.add(table);
    Args a(words);
    int idx = -1;
    try {
        while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
        }
    } catch (const InvalidArgument& e) {
        p.reset();
        return e.what();
    }
    p.reset();
    return std::string();
}

// A text row may carry a table of keys for values written as key=value pairs with commas between
// them. Each pair is then checked like an option of its own, and the message names both the option
// and the key.
TEST(OptionParserTest, KeysOfATextRowHoldTheirValues) {
    // "[,0]" has no lower bound, so -2 and 0 pass and 5 is reported as "not <= 0". The keys need
    // no help text here.
    const OptionSpec keys[] = {
        {"rate", 1, 0, nullptr, OPT_NUMBER, "[,0]"},
        {"on", 1, 0, nullptr, OPT_KEYWORD, "true|false"},
        {nullptr, 0, 0, nullptr},
    };
    const OptionSpec table[] = {
        {"param", 1, 0, "Items", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, keys},
        {nullptr, 0, 0, nullptr},
    };
    // An empty second string means the value is accepted; otherwise it must occur somewhere in the
    // message. An unknown key such as "rat" is refused with the list of known keys.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rate=-2,on=TRUE", ""},
        {"name,rate=0", ""},  // a leading name is the algo's
        {"rate=5", "Algo: --param key rate value 5 is not <= 0"},
        {"rate=-1,on=maybe", "Algo: --param key on value maybe is not one of true, false"},
        {"rat=1", "Algo: --param key rat is unknown, expected one of rate, on"},
    };
    for (const auto& c : cases) {
        const std::string msg = parseRefusal(table, {"Algo", "--param", c.first, "out"});
        if (c.second.empty())
            EXPECT_EQ(msg, "") << c.first;
        else
            EXPECT_NE(msg.find(c.second), std::string::npos) << c.first << ": " << msg;
    }
}

// Rows are paired by name, with min and max as first or last part: min_size with max_size,
// depth_min with depth_max. A minimum above its maximum is refused, and equal values pass.
TEST(OptionParserTest, CrossedMinMaxPairIsRefused) {
    // "-1|[0,)" allows the single value -1 beside the range. Such a value outside the range is a
    // sentinel and takes no part in the comparison.
    const OptionSpec table[] = {
        {"min_size", 1, 0, "Least", OPT_NUMBER, "[0,)"},
        {"max_size", 1, 0, "Most", OPT_NUMBER, "-1|[0,)"},
        {"depth_min", 1, 0, "Least", OPT_NUMBER, "[0,)"},
        {"depth_max", 1, 0, "Most", OPT_NUMBER, "[0,)"},
        {nullptr, 0, 0, nullptr},
    };
    // The order typed makes no difference: 600 and 60 give the same message with the maximum
    // first, so the pair is compared only once both values are known. min_size 600 with depth_max
    // 1 passes since their names do not pair.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--min_size", "600", "--max_size", "60"}, "Algo: --min_size value 600 is above --max_size value 60"},
        {{"--max_size=60", "--min_size=600"}, "Algo: --min_size value 600 is above --max_size value 60"},
        {{"--depth_min", "3", "--depth_max", "2"}, "Algo: --depth_min value 3 is above --depth_max value 2"},
        {{"--min_size", "60", "--max_size", "60"}, ""},
        // -1 is the maximum's sentinel (none), no bound.
        {{"--min_size", "600", "--max_size", "-1"}, ""},
        {{"--min_size", "600", "--depth_max", "1"}, ""},
        {{"--depth_min", "9", "--depth_max", "1"}, "unpaired"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"Algo"};
        words.insert(words.end(), c.first.begin(), c.first.end());
        words.push_back("out");
        // "unpaired" is a marker for this branch and not a text to look for in a message.
        if (c.second == "unpaired") {
            // A row its algo unpairs is left to the algo.
            OptionParser p;
            p.add(table);
            // Naming one side is enough to release the pair: depth_min 9 with depth_max 1 is then
            // accepted.
            p.unpairBound("depth_max");
            Args a(words);
            int idx = -1;
            EXPECT_NO_THROW(while (p.getopt(a.argc(), a.argv(), &idx) != -1) {});
            p.reset();
            continue;
        }
        const std::string msg = parseRefusal(table, words);
        if (c.second.empty())
            EXPECT_EQ(msg, "") << c.first[0];
        else
            EXPECT_NE(msg.find(c.second), std::string::npos) << c.first[0] << ": " << msg;
    }
}

// Rows named alike but for "samples" and "burnin" are compared too, and more strictly than a min
// and max: the burn-in must be below the samples, so equal values are refused.
TEST(OptionParserTest, BurnInAtItsSamplesIsRefusedGivenOrAtItsDefault) {
    // The last field is the stated default, which stands in for a row that is not typed: 100
    // samples and a burn-in of 50.
    const OptionSpec table[] = {
        {"num_x_samples", 1, 0, "Samples", OPT_NUMBER, "[2,1000]", "100"},
        {"num_x_burnin", 1, 0, "Burn-in", OPT_NUMBER, "[0,999]", "50"},
        {nullptr, 0, 0, nullptr},
    };
    // With only "--num_x_samples 50" typed, the default burn-in of 50 is not below it, so the
    // parse is refused and the message marks that value as "(its default)". A burn-in of 99 passes
    // against the default 100, and so do the two defaults together.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--num_x_samples", "20", "--num_x_burnin", "20"},
         "Algo: --num_x_burnin value 20 is not below --num_x_samples value 20: no sample is left after the burn-in"},
        {{"--num_x_samples", "20", "--num_x_burnin", "19"}, ""},
        {{"--num_x_samples", "50"}, "Algo: --num_x_burnin value 50 (its default) is not below --num_x_samples value 50"},
        {{"--num_x_burnin", "100"}, "--num_x_burnin value 100 is not below --num_x_samples value 100 (its default)"},
        {{"--num_x_burnin", "99"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"Algo"};
        words.insert(words.end(), c.first.begin(), c.first.end());
        words.push_back("out");
        OptionParser p;
        p.add(table);
        Args a(words);
        int idx = -1;
        std::string msg;
        try {
            while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
            }
        } catch (const InvalidArgument& e) {
            msg = e.what();
        }
        p.reset();
        if (c.second.empty())
            EXPECT_EQ(msg, "") << words.size();
        else
            EXPECT_NE(msg.find(c.second), std::string::npos) << msg;
    }
}

// One typed value is enough for the comparison; the default of its partner supplies the other
// side, and the message says which of the two was a default.
TEST(OptionParserTest, TypedValueCrossingTheOtherRowsDefaultIsRefused) {
    // Every typed bound meets the other row's stated default; a sentinel
    // default bounds nothing.
    const OptionSpec table[] = {
        {"min_insert", 1, 0, "Least", OPT_NUMBER, "[0,)", "60"},
        {"max_insert", 1, 0, "Most", OPT_NUMBER, "[0,)", "600"},
        {"min_depth", 1, 0, "Least", OPT_NUMBER, "[0,)", "5"},
        {"max_depth", 1, 0, "Most", OPT_NUMBER, "0|[1,)", "0"},
        {nullptr, 0, 0, nullptr},
    };
    // 700 crosses the default maximum 600, but passes once 800 is typed, as a typed value replaces
    // the default. 600 equals the bound and passes. min_depth 900 passes because the default 0 of
    // max_depth is its sentinel, outside [1,).
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--min_insert", "700"}, "Algo: --min_insert value 700 is above --max_insert value 600 (its default)"},
        {{"--max_insert", "59"}, "Algo: --min_insert value 60 (its default) is above --max_insert value 59"},
        {{"--min_insert", "700", "--max_insert", "800"}, ""},
        {{"--min_insert", "600"}, ""},
        {{"--min_depth", "900"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"Algo"};
        words.insert(words.end(), c.first.begin(), c.first.end());
        words.push_back("out");
        const std::string msg = parseRefusal(table, words);
        if (c.second.empty())
            EXPECT_EQ(msg, "") << words.size();
        else
            EXPECT_NE(msg.find(c.second), std::string::npos) << msg;
    }
}

// Once the typed options are used up, getopt goes on to return the rows not typed that state a
// default, as if they had been given. A caller's loop can thus set its values from one place, with
// givenDefault telling the two apart.
TEST(OptionParserTest, RowsLeftOutComeBackAtTheirStatedDefaults) {
    // "name" and "flag" state no default and so come back only when typed. "mode" appears twice to
    // show what happens with a repeated name.
    const OptionSpec table[] = {
        {"qual", 1, 'q', "Quality", OPT_NUMBER, "[0,255]", "20"},
        {"mode", 1, 0, "Mode", OPT_KEYWORD, "fast|slow", "slow"},
        {"name", 1, 0, "Name", OPT_TEXT},
        {"flag", 0, 0, "A flag"},
        {"mode", 1, 0, "Mode again", OPT_KEYWORD, "fast|slow", "fast"},
        {nullptr, 0, 0, nullptr},
    };
    // The text is copied out during the parse because optarg changes with each call and the words
    // are gone when the lambda returns.
    struct Seen {
        std::string what;
        bool byDefault;
    };
    // The parser is passed in by reference so that typed() can still be asked after the parse, and
    // so that the same rows serve a second one.
    const auto parse = [&](std::vector<std::string> words, OptionParser& p) {
        Args a(std::move(words));
        std::vector<Seen> seen;
        int idx = -1, c;
        while ((c = p.getopt(a.argc(), a.argv(), &idx)) != -1) {
            // For a row with a letter the return value identifies it; getopt_long does not set idx
            // for a short option such as "-q".
            const char* name = c == 'q' ? "qual" : p.row(size_t(idx)).name;
            seen.push_back({std::string(name) + "=" + (optarg ? optarg : ""), p.givenDefault()});
        }
        // The typed words end where they did: the output is the next word.
        EXPECT_STREQ("out", a.argv()[optind]);
        // Asked again, the parse stays at its end.
        EXPECT_EQ(-1, p.getopt(a.argc(), a.argv(), &idx));
        p.reset();
        return seen;
    };
    OptionParser p;
    p.add(table);
    std::vector<Seen> seen = parse({"Algo", "--name", "x", "--flag", "out"}, p);
    // Two typed options plus the defaults of "qual" and "mode". The assert stops the test before
    // the entries are read by index.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("name=x", seen[0].what);
    EXPECT_FALSE(seen[0].byDefault);
    EXPECT_FALSE(seen[1].byDefault);
    // The defaults in table order, a name given twice once (its first row).
    EXPECT_EQ("qual=20", seen[2].what);
    EXPECT_TRUE(seen[2].byDefault);
    // "slow" comes from the first "mode" row; the "fast" of the second is not returned as well.
    EXPECT_EQ("mode=slow", seen[3].what);
    EXPECT_TRUE(seen[3].byDefault);
    // Still answered after reset. A value returned as a default does not count as typed, so "qual"
    // gives false although it came back from getopt.
    EXPECT_TRUE(p.typed("name"));
    EXPECT_FALSE(p.typed("qual"));

    // typed() speaks of the latest parse only: "name" was typed in the first one and is false
    // after this one. Both rows with defaults are typed here, so no defaults follow, and the one
    // "--mode" also silences the repeated row.
    seen = parse({"Algo", "-q", "7", "--mode", "fast", "out"}, p);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("qual=7", seen[0].what);
    EXPECT_EQ("mode=fast", seen[1].what);
    EXPECT_TRUE(p.typed("qual"));
    EXPECT_TRUE(p.typed("mode"));
    EXPECT_FALSE(p.typed("name"));
}

// The default goes after the last line of the help text, or stands alone in the text column when
// the row has no help.
TEST(OptionParserTest, HelpPrintsTheStatedDefault) {
    const std::string pad24(24, ' ');
    const struct {
        OptionSpec row;
        std::string text;
    } cases[] = {
        {{"qual", 1, 0, "Least quality", OPT_NUMBER, "[0,255]", "20"}, "      --qual            Least quality (default: 20)\n"},
        {{"mode", 1, 0, "first\nsecond", OPT_KEYWORD, "a|b", "b"},
         "      --mode            first\n" + pad24 + "second (default: b)\n"},
        {{"bare", 1, 0, nullptr, OPT_NUMBER, "[0,1]", "0.5"}, "      --bare            (default: 0.5)\n"},
    };
    for (const auto& c : cases) {
        OptionParser p;
        p.addOption(c.row);
        EXPECT_EQ(c.text, helpText(p, nullptr)) << c.row.name;
    }
}

// Checked when the row is added, before any words are parsed, and thrown as RuntimeError rather
// than the InvalidArgument used for a user's value.
TEST(OptionParserTest, DefaultThatIsNoValueOfItsRowIsAFaultOfTheTable) {
    // The first four defaults fail their own row's range or keywords. The next three are valid
    // neither by range nor by kind of row: a flag takes no value, "level" has an optional one, and
    // an input file may state no default. The last list has three entries where two are allowed.
    const OptionSpec bad[] = {
        {"qual", 1, 0, "Quality", OPT_NUMBER, "[0,255]", "256"},
        {"qual", 1, 0, "Quality", OPT_NUMBER, "[0,255]", "twenty"},
        {"qual", 1, 0, "Quality", OPT_NUMBER, "[0,255]", ""},
        {"mode", 1, 0, "Mode", OPT_KEYWORD, "fast|slow", "quick"},
        {"flag", 0, 0, "A flag", OPT_NUMBER, nullptr, "1"},
        {"level", 2, 0, "Level", OPT_NUMBER, "[0,9]", "1"},
        {"vcf", 1, 0, "Calls", OPT_INPUT_FILE, nullptr, "calls.vcf"},
        {"sizes", 1, 0, "Sizes", OPT_NUMBER, "list<=2:[1,9]", "1,2,3"},
    };
    for (const OptionSpec& row : bad) {
        OptionParser p;
        EXPECT_THROW(p.addOption(row), RuntimeError) << row.name << " " << row.def;
    }
    OptionParser p;
    // The same list with two entries is within its bound, and a default equal to the row's
    // sentinel is accepted although it lies outside the range.
    EXPECT_NO_THROW(p.addOption(OptionSpec{"sizes", 1, 0, "Sizes", OPT_NUMBER, "list<=2:[1,9]", "1,2"}));
    EXPECT_NO_THROW(p.addOption(OptionSpec{"max", 1, 0, "Most", OPT_NUMBER, "-1|[0,9]", "-1"}));
}

// "list<=3:" in a range limits the number of comma-separated values; the part after the colon
// applies to each of them. Three values pass, and the fourth is refused even though it lies in
// [1,9].
TEST(OptionParserTest, ListLongerThanItsBoundIsRefused) {
    const OptionSpec table[] = {
        {"sizes", 1, 0, "Sizes", OPT_NUMBER, "list<=3:[1,9]"},
        {nullptr, 0, 0, nullptr},
    };
    EXPECT_EQ(parseRefusal(table, {"Algo", "--sizes", "1,2,3", "out"}), "");
    EXPECT_NE(parseRefusal(table, {"Algo", "--sizes", "1,2,3,4", "out"})
                  .find("--sizes value 1,2,3,4 is not a list of at most 3 values each in [1, 9]"),
              std::string::npos);
}

// Blanks, tabs and "=" in a name are refused when the row is added. getopt_long ends a long name
// at "=", so "k=v" could not be matched as a whole. A colon is allowed.
TEST(OptionParserTest, RowNameWithABlankIsAFaultOfTheTable) {
    // getopt_long would match it only by a prefix of the name.
    for (const char* name : {"coverage_cap ", "a b", "tab\t", "k=v"}) {
        OptionParser p;
        const OptionSpec row{name, 1, 0, "help", OPT_NUMBER, "[1,9]"};
        EXPECT_THROW(p.addOption(row), RuntimeError) << name;
    }
    OptionParser p;
    EXPECT_NO_THROW(p.addOption(OptionSpec{"coverage_cap", 1, 0, "help", OPT_NUMBER, "[1,9]"}));
    EXPECT_NO_THROW(p.addOption(OptionSpec{"snv:min_tlod", 1, 0, "help", OPT_NUMBER, "[1,9]"}));
}

// With two tables, a row of the second replaces the row of the same name in the first, at the same
// position. The count and order of rows stay those of the shared table.
TEST(OptionParserTest, OwnRowsTakeTheirSharedRowsPlaces) {
    const OptionSpec shared[] = {
        {"depth", 1, 0, "Depth", OPT_NUMBER, "[0,)", "10"},
        {"ratio", 1, 0, "Share", OPT_NUMBER, "[0,1]", "0.01"},
        {"cap", 1, 0, "Cap", OPT_NUMBER, "[1,9]", "4"},
        {nullptr, 0, 0, nullptr},
    };
    // States no default on purpose for the checks below: the whole row is replaced, so the shared
    // "0.01" must not survive.
    const OptionSpec own[] = {
        {"ratio", 1, 0, "Share, the other row's when not given", OPT_NUMBER, "[0,1]"},
        {nullptr, 0, 0, nullptr},
    };
    OptionParser p;
    p.add(shared, own);
    ASSERT_EQ(3u, p.size());
    EXPECT_STREQ("depth", p.row(0).name);
    EXPECT_STREQ("Share, the other row's when not given", p.row(1).help);
    EXPECT_EQ(nullptr, p.row(1).def);
    EXPECT_STREQ("cap", p.row(2).name);
    OptionParser q;
    // A null second table leaves the shared rows as they are, default included.
    q.add(shared, nullptr);
    EXPECT_STREQ("0.01", q.row(1).def);
    // An own row of no shared option would be dropped unseen.
    const OptionSpec stray[] = {
        {"ratios", 1, 0, "Share", OPT_NUMBER, "[0,1]"},
        {nullptr, 0, 0, nullptr},
    };
    OptionParser r;
    // "ratios" matches no shared name, so a misspelt own row is reported as a fault of the table.
    EXPECT_THROW(r.add(shared, stray), RuntimeError);
}

}  // namespace
