// One file under several names is one file: no output may be an input or an
// input's index, and no input may be given twice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"
#include "base/SameFile.h"

namespace {

using testutil::TempDir;

// The message of the InvalidArgument fn throws, or "" when it throws none.
template <class Fn>
std::string refusal(Fn fn) {
    try {
        fn();
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST(SameFile, SpellingsAndLinksOfOneFile) {
    TempDir dir;
    const std::string a = dir.write("a.bam", "a");
    const std::string b = dir.write("b.bam", "b");
    ASSERT_EQ(0, symlink(a.c_str(), dir.file("sym.bam").c_str()));
    ASSERT_EQ(0, link(a.c_str(), dir.file("hard.bam").c_str()));
    struct Case {
        std::string x, y;
        bool same;
    } cases[] = {
        {a, dir.path() + "/./a.bam", true},
        {a, dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/a.bam", true},
        {a, dir.file("sym.bam"), true},
        {a, dir.file("hard.bam"), true},
        {a, b, false},
        {a, dir.file("missing.bam"), false},
        {dir.file("missing.bam"), dir.file("missing.bam"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x + " vs " + c.y);
        EXPECT_EQ(sameFile(c.x, c.y), c.same);
    }
}

TEST(SameFile, OutputsOverInputsOrTheirIndexesAreRefused) {
    TempDir dir;
    const std::string bam = dir.write("in.bam", "bam");
    dir.write("in.bai", "index named without .bam");
    const std::string ref = dir.write("ref.fa", ">c\nACGT\n");
    dir.write("ref.fa.fai", "c\t4\t3\t4\t5\n");
    const std::string vcf = dir.write("known.vcf.gz", "vcf");
    dir.write("known.vcf.gz.tbi", "tbi");
    ASSERT_EQ(0, symlink(bam.c_str(), dir.file("link.bam").c_str()));
    const std::vector<std::string> inputs = {bam, ref, vcf, "http://127.0.0.1:1/remote.bam"};
    struct Case {
        std::string output;
        std::string refused;  // "" when allowed
    } cases[] = {
        {bam, "Output " + bam + " is the input " + bam},
        {dir.path() + "/./in.bam", "is the input " + bam},
        {dir.file("link.bam"), "is the input " + bam},
        {dir.file("in.bai"), "is the input " + dir.file("in.bai")},
        // The index a writer puts beside "in" is in.bai.
        {dir.file("in"), "Output " + dir.file("in.bai") + " is the input " + dir.file("in.bai")},
        {ref, "is the input " + ref},
        {dir.file("ref.fa.fai"), "is the input " + dir.file("ref.fa.fai")},
        {dir.file("known.vcf.gz.tbi"), "is the input " + dir.file("known.vcf.gz.tbi")},
        {dir.file("new.vcf.gz"), ""},
        {"-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string what = refusal([&] { checkOutputsAreNotInputs(inputs, {dir.file("other.vcf"), c.output}); });
        if (c.refused.empty())
            EXPECT_EQ(what, "");
        else
            EXPECT_NE(what.find(c.refused), std::string::npos) << what;
    }
}

TEST(SameFile, AnInputGivenTwiceIsRefused) {
    TempDir dir;
    const std::string a = dir.write("a.bam", "a");
    const std::string b = dir.write("b.bam", "b");
    ASSERT_EQ(0, symlink(a.c_str(), dir.file("sym.bam").c_str()));
    struct Case {
        std::vector<std::string> paths;
        std::string refused;
    } cases[] = {
        {{a, b}, ""},
        {{a, b, a}, "The same input file is given twice: " + a + " and " + a},
        {{a, dir.path() + "/./a.bam"}, "given twice: " + a + " and " + dir.path() + "/./a.bam"},
        {{b, a, dir.file("sym.bam")}, "given twice: " + a + " and " + dir.file("sym.bam")},
        {{"http://127.0.0.1:1/x.bam", "http://127.0.0.1:1/y.bam"}, ""},
        {{"http://127.0.0.1:1/x.bam", a, "http://127.0.0.1:1/x.bam"},
         "given twice: http://127.0.0.1:1/x.bam and http://127.0.0.1:1/x.bam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        const std::string what = refusal([&] { checkDistinctFiles(c.paths, "input"); });
        if (c.refused.empty())
            EXPECT_EQ(what, "");
        else
            EXPECT_NE(what.find(c.refused), std::string::npos) << what;
    }
}

TEST(SameFile, InputIndexNames) {
    EXPECT_EQ(inputIndexPaths("x.bam"), (std::vector<std::string>{"x.bam.bai", "x.bam.csi", "x.bam.crai", "x.bam.fai",
                                                                 "x.bam.gzi", "x.bam.tbi", "x.bam.idx", "x.bai",
                                                                 "x.csi"}));
    // In the extension's place only for the kinds a reader of that format
    // looks for, and never for a name that is all extension.
    using Names = std::vector<std::string>;
    const Names cram = inputIndexPaths("d/x.CRAM"), vcf = inputIndexPaths("v.vcf.gz");
    EXPECT_EQ(Names(cram.begin() + 7, cram.end()), (Names{"d/x.crai", "d/x.csi"}));
    EXPECT_EQ(Names(vcf.begin() + 7, vcf.end()), (Names{"v.vcf.tbi", "v.vcf.csi"}));
    EXPECT_EQ(inputIndexPaths("r.fa").size(), 7u);
    EXPECT_EQ(inputIndexPaths("d/.bam").size(), 7u);
}

}  // namespace
