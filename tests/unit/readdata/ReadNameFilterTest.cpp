// The read-name filter: include and exclude sides, marking, lists and
// databases, option faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../support/TestUtil.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/filters/ReadNameFilter.h"
#include "ReadTestUtil.h"
#include "readdata/filters/StringSet.h"

using readtest::RecordSpec;

namespace {

// What the filter does with the reads a, b, c and d: '+' pass, '-' drop,
// 'D' pass with the duplicate flag.
std::string outcome(ReadFilter& f) {
    std::string s;
    for (const char* n : {"a", "b", "c", "d"}) {
        auto r = readtest::makeRead(RecordSpec(n));
        // The filter has three possible answers: null for a dropped read, the same pointer for a
        // read passed in place, or a different pointer to a new read.
        Read* got = f.apply(r.get());
        // Takes ownership only of a new read. When the filter hands back its argument, r already
        // owns it, and a second owner would delete it twice.
        std::unique_ptr<Read> owned(got && got != r.get() ? got : nullptr);
        // The null test has to come first, since a dropped read leaves no flag to look at.
        s += !got ? '-' : (got->flag & BAM_FDUP) ? 'D' : '+';
    }
    return s;
}

}  // namespace

TEST(ReadNameFilter, SidesAndMarking) {
    testutil::TempDir dir("qv_rnf");
    // The name c sits between spaces among a comment line and a blank line. The expected "--+-"
    // below holds only if the spaces are trimmed before names are compared.
    const std::string list = dir.write("list.txt", "# names\n  c \n\n");
    const std::string db = dir.file("names.db");
    {
        // The writer lives in its own block so that it is destroyed before a filter opens the same
        // database for reading.
        StringMdbSet w(db, "w", 10485760);
        ASSERT_TRUE(w.addAll({"b", "d"}));
    }
    // With include and exclude groups together, a read must be on the include side and off the
    // exclude side. For "read_name=a|b;read_name=b,exclude=true" only a passes: b is excluded, c
    // and d were never included. Adding mark_dup turns the drop of b into a mark, giving "+D--",
    // while c and d are still dropped. Several sources on one side are joined, so a plus the
    // database names b and d gives "++-+". Empty names and empty groups are ignored.
    struct {
        std::string opts;
        const char* want;
    } cases[] = {
        {"", "++++"},
        {"read_name=a|b", "++--"},
        {"read_name=a,exclude=true", "-+++"},
        {"read_name=a,exclude=true,mark_dup", "D+++"},
        {"read_name=a,include=false", "-+++"},
        {"read_name=a,exclude=TRUE,include=true", "+---"},
        {"read_name=a;read_name=b,exclude=true", "+---"},
        {"read_name=a|b;read_name=b,exclude=true", "+---"},
        {"read_name=a|b;read_name=b,exclude=true,mark_dup", "+D--"},
        {"read_name=a||b", "++--"},
        {"read_name_file=" + list, "--+-"},
        {"read_name_file=" + db, "-+-+"},
        {"read_name_file=" + db + "|" + list + ",exclude=true", "+---"},
        {"read_name=a;read_name_file=" + db, "++-+"},
        {";read_name=c;", "--+-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        std::unique_ptr<ReadFilter> f(makeReadFilter(("ReadNameFilter," + c.opts).c_str()));
        ASSERT_TRUE(f);
        EXPECT_EQ(outcome(*f), c.want);
        // Clones share the sets and outlive nothing: the prototype goes first.
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        f.reset();
        EXPECT_EQ(outcome(*copy), c.want);
    }
}

TEST(ReadNameFilter, MarksACopyOfACachedRead) {
    std::unique_ptr<ReadFilter> f(makeReadFilter("ReadNameFilter,read_name=a,exclude=true,mark_dup"));
    ASSERT_TRUE(f);
    auto r = readtest::makeRead(RecordSpec("a", BAM_FPAIRED));
    r->serial = 12;  // held by a read cache
    r->tid = 4;      // as the cache numbered it
    r->input = 1;
    Read* got = f->apply(r.get());
    // This must be an ASSERT: if the filter returned r itself, the next line would make a second
    // owner of it.
    ASSERT_NE(got, r.get());
    std::unique_ptr<Read> owned(got);
    // The flag is held twice, in the read and in its BAM record. Both must stay unmarked in the
    // cached read and both must be marked in the copy, or output written from the record would
    // disagree with the read.
    EXPECT_EQ(r->flag, BAM_FPAIRED);
    EXPECT_EQ(r->bam.core.flag, BAM_FPAIRED);
    EXPECT_EQ(got->flag, BAM_FPAIRED | BAM_FDUP);
    EXPECT_EQ(static_cast<BAMRead*>(got)->bam.core.flag, BAM_FPAIRED | BAM_FDUP);
    EXPECT_EQ(got->tid, 4);
    EXPECT_EQ(got->input, 1);

    // A read the chain owns is marked where it is.
    auto own = readtest::makeRead(RecordSpec("a"));
    EXPECT_EQ(f->apply(own.get()), own.get());
    EXPECT_EQ(own->bam.core.flag, BAM_FDUP);
}

TEST(ReadNameFilter, OptionFaults) {
    testutil::TempDir dir("qv_rnf");
    // Nothing is ever written to this path, so opening it has to fail.
    const std::string missing = dir.file("missing.txt");
    struct {
        std::string opts;
        std::string message;
    } cases[] = {
        {"read_name=", "ReadNameFilter: Empty read_name param\n"},
        {"read_name_file=", "ReadNameFilter: Empty read_name_file param\n"},
        {"read_name=a,include=maybe", "read filter ReadNameFilter parameter include value maybe is not one of true, false\n"},
        {"read_name=a,exclude=1", "read filter ReadNameFilter parameter exclude value 1 is not one of true, false\n"},
        // Groups are joined by ';'.
        {"read_name=a;read_name=b,exclude=1",
         "read filter ReadNameFilter parameter exclude value 1 is not one of true, false\n"},
        {"read_name=a,mark_dup=false", "read filter ReadNameFilter parameter mark_dup takes no value, given mark_dup=false\n"},
        {"read_names=a", "read filter ReadNameFilter parameter read_names is unknown, expected one of read_name_file, "
                         "read_name, include, exclude, mark_dup\n"},
        {"read_name_file=" + missing, "ReadNameFilter: Failed to open file " + missing + ", No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // Starts as true so that the check below passes only if the helper really cleared it.
        bool made = true;
        const std::string err =
            readtest::filterFaults([&] { return makeReadFilter(("ReadNameFilter," + c.opts).c_str()); }, &made);
        EXPECT_FALSE(made) << c.opts;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.opts << ": " << err;
    }
    // For a database that can't be opened, the test looks for the detail on stderr and checks only
    // the type of the exception. Capturing has to start before the call that throws.
    testing::internal::CaptureStderr();
    EXPECT_THROW(makeReadFilter(("ReadNameFilter,read_name_file=" + dir.file("none.db")).c_str()), RuntimeError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mdb_env_open("), std::string::npos) << err;
    // Hidden from the help list (named among the other filters).
    EXPECT_FALSE(readFilterRegistry().at("ReadNameFilter")->listed());
}
