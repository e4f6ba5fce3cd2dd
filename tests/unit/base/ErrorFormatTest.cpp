/*
 * Checks the error layer from its callers' side: which handlers catch which exception, how a
 * format becomes a message, how long values are shortened, and what the catalog finds and reports.
 * ERR_FMT also registers each format in the process-wide catalog, so formats used by some tests
 * turn up in the report another one reads. The count of printed errors is shared as well, and is
 * compared with its value at the start of the test.
 */
#include "base/ErrorFormat.h"
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(Exception, MessageAndHierarchy) {
    EXPECT_STREQ(RuntimeError("").what(), "");
    EXPECT_STREQ(InvalidArgument("algo: bad").what(), "algo: bad");

    auto throwsInvalid = [] { throw InvalidArgument("x"); };
    EXPECT_THROW(throwsInvalid(), Exception);
    // The inner handler is tried first, so the flag would be set if InvalidArgument derived from
    // RuntimeError. A handler for RuntimeError alone lets a bad argument pass.
    bool caughtAsRuntime = false;
    try {
        try {
            throwsInvalid();
        } catch (const RuntimeError&) {
            caughtAsRuntime = true;
        }
    } catch (const InvalidArgument&) {
    }
    EXPECT_FALSE(caughtAsRuntime);
}

TEST(ErrorFormat, PrefixesUnnumberedFormats) {
    EXPECT_STREQ(formatError(ERR_FMT("Failed to read %s: %s\n"), "x", "y"), "Error: Failed to read x: y\n");
    EXPECT_STREQ(formatError(ERR_FMT("100%% of %d"), 3), "Error: 100% of 3");
    EXPECT_STREQ(lookupErrorFormat("%s: Missing reference"), "Error: %s: Missing reference");
}

TEST(ErrorFormat, LongValuesAreShownByTheirStartAndTheReasonKept) {
    std::string big(10000, 'a');
    const char* m = formatError(ERR_FMT("%s"), big.c_str());
    EXPECT_LT(strlen(m), 4096u);
    EXPECT_EQ(std::string(m, 7), "Error: ");
    // An echoed list: its first 60 characters, its length, then the reason.
    std::string list;
    // The first entry adds 2 characters and the 4999 others 3 each: 2 + 14997 = 14999, the length
    // the message must state.
    for (int i = 0; i < 5000; ++i) list += i ? ",25" : "25";
    EXPECT_EQ(std::string(formatError(ERR_FMT("A: --k value %s is not a list of at most %d values\n"), list.c_str(),
                                      32)),
              "Error: A: --k value " + list.substr(0, 60) + "... (14999 characters) is not a list of at most 32 "
              "values\n");
    // At the limit a value is shown whole; so are words (a list of names, a
    // message) and a long message of short values.
    const std::string edge(512, 'b');
    EXPECT_EQ(std::string(formatError(ERR_FMT("%s!"), edge.c_str())), "Error: " + edge + "!");
    std::string names;
    for (int i = 0; i < 100; ++i) names += i ? ", name" : "name";
    // The names run to 4 + 99 * 6 = 598 characters, past the 512 of the edge case, and still
    // nothing is cut.
    EXPECT_EQ(std::string(formatError(ERR_FMT("expected one of %s"), names.c_str())), "Error: expected one of " + names);
    const std::string part(400, 'c');
    const std::string whole = formatError(ERR_FMT("%s %s %s %s %s %s %s %s %s %s %s %s reason"), part.c_str(),
                                          part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                                          part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                                          part.c_str());
    // The prefix gives 7, twelve values with a space after each 4812, the last word 6: 4825 in
    // all, so a message may pass the 4096 checked above for one huge value.
    EXPECT_EQ(whole.size(), 7 + 12 * 401 + 6u);
    EXPECT_EQ(whole.substr(whole.size() - 6), "reason");
}

// A star takes its width or precision from the arguments in order: 4, 3 gives three blanks and a
// 3, while 6, 2, 1.5 gives 1.50 padded on the right to six.
TEST(ErrorFormat, EveryConversionAsPrintfGivesIt) {
    const struct {
        // Owned copies, since both rows are built before either is compared and a thread's buffer
        // may be reused by its next call.
        std::string got, want;
    } cases[] = {
        {formatError(ERR_FMT("%d|%5.2f|%-3d|%zu|%lld|%x|%c|%.3s|%%|%u"), -4, 3.14159, 7, size_t(12), -5ll, 255u, 'q',
                     "abcdef", 9u),
         "Error: -4| 3.14|7  |12|-5|ff|q|abc|%|9"},
        {formatError(ERR_FMT("%*d|%-*.*f|%ld|%lu|%g|%e"), 4, 3, 6, 2, 1.5, -7l, 8ul, 0.25, 1e10),
         "Error:    3|1.50  |-7|8|0.25|1.000000e+10"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorFormat, BuffersArePerThread) {
    const char* mine = formatError(ERR_FMT("main %d"), 1);
    std::thread t([] { formatError(ERR_FMT("other %d"), 2); });
    t.join();
    EXPECT_STREQ(mine, "Error: main 1");
}

TEST(ErrorCatalog, NumberedFormatReplacesPrefix) {
    // The null pointer ends the list. An entry is found by the text after its "17) ", and one
    // without a number must do no harm.
    const char* numbered[] = {"17) %s: Missing bam input", "junk without paren", nullptr};
    ErrorCatalog cat(numbered);
    ASSERT_NE(cat.numberedEntry("%s: Missing bam input"), nullptr);
    EXPECT_STREQ(cat.numberedEntry("%s: Missing bam input"), "17) %s: Missing bam input");
    EXPECT_EQ(cat.numberedEntry("%s: Missing reference"), nullptr);
}

TEST(ErrorCatalog, ReportListsSitesOnceIgnoringCase) {
    const char* none[] = {nullptr};
    ErrorCatalog cat(none);
    const char* sites[] = {"Bad Thing\n", "bad thing\n", "Another\n", "Bad Thing\n"};
    cat.addSites(sites, sites + 4);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    cat.report(out);
    // open_memstream settles buf and len only at a flush or close, so the text is read after this.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_NE(text.find("-1\tAnother\n"), std::string::npos);
    // Either spelling of the repeated site ends in these letters, whichever the report keeps, so a
    // second hit would mean it was listed twice.
    size_t first = text.find("hing\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("hing\n", first + 1), std::string::npos) << text;
}

TEST(ErrorCatalog, LinkerSectionHoldsRegisteredSites) {
    // The sites used in this file were registered through ERR_FMT.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ErrorCatalog::instance().report(out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_NE(text.find("-1\tFailed to read %s: %s\n"), std::string::npos) << text;
}

TEST(ErrorCatalog, EditDistance) {
    EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(editDistance("", "abc"), 3u);
    EXPECT_EQ(editDistance("same", "same"), 0u);
}

TEST(ErrorFormat, PrintedErrorsCountAndWarningsDoNot) {
    // Every printed error makes the run fail: the driver's status reads the count.
    const size_t before = reportedErrorCount();
    (void)lookupErrorFormat(ERR_FMT("Warning: a note %s\n"));
    // The lookup itself counts an error, but not a format that starts with "Warning:".
    EXPECT_EQ(before, reportedErrorCount());
    (void)lookupErrorFormat(ERR_FMT("Failed to read %s\n"));
    EXPECT_EQ(before + 1, reportedErrorCount());
    testing::internal::CaptureStderr();
    printError(formatError(ERR_FMT("Failed to open %s\n"), "x.tbi"));
    EXPECT_EQ("Error: Failed to open x.tbi\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before + 2, reportedErrorCount());
    (void)formatError(ERR_FMT("Thrown, not printed %s\n"), "y");
    // formatError leaves the count alone and printError raises it, so formatting and then printing
    // one error counts once.
    EXPECT_EQ(before + 2, reportedErrorCount());
}
