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

TEST(ErrorFormat, LongMessagesAreCut) {
    std::string big(10000, 'a');
    const char* m = formatError(ERR_FMT("%s"), big.c_str());
    EXPECT_LT(strlen(m), 4096u);
    EXPECT_EQ(std::string(m, 7), "Error: ");
}

TEST(ErrorFormat, BuffersArePerThread) {
    const char* mine = formatError(ERR_FMT("main %d"), 1);
    std::thread t([] { formatError(ERR_FMT("other %d"), 2); });
    t.join();
    EXPECT_STREQ(mine, "Error: main 1");
}

TEST(ErrorCatalog, NumberedFormatReplacesPrefix) {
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
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_NE(text.find("-1\tAnother\n"), std::string::npos);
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
    EXPECT_EQ(before, reportedErrorCount());
    (void)lookupErrorFormat(ERR_FMT("Failed to read %s\n"));
    EXPECT_EQ(before + 1, reportedErrorCount());
    testing::internal::CaptureStderr();
    printError(formatError(ERR_FMT("Failed to open %s\n"), "x.tbi"));
    EXPECT_EQ("Error: Failed to open x.tbi\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before + 2, reportedErrorCount());
    (void)formatError(ERR_FMT("Thrown, not printed %s\n"), "y");
    EXPECT_EQ(before + 2, reportedErrorCount());
}
