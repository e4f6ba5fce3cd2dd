#include "base/RunSecrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/StringUtil.h"

namespace {

// The registry is the process's: every value here is unlike any other
// test's text.
TEST(RunSecrets, EveryValueOfAGivenUrlIsReplacedInEverySpelling) {
    registerUrlSecrets("https://h/data/q'x b.bam;sig=RSpath01?X-Amz-Signature=RSsig0001&api-key=RSkey%2F01"
                       "&url=https%3A%2F%2Fb%2Fx.bam%3Fjwt%3DRSnested1&n=12345&form=RS+form+01");
    registerUrlSecrets("http://b/x?next=https://c/y?code=RSraw00001");
    registerUrlSecrets("http://u:RS/pass?w#rd@h/x.bam");
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"sig RSsig0001.", "sig ***."},
        {"RSkey%2F01 RSkey%2f01 RSkey/01", "*** *** ***"},
        // A byte of the value as its escape, in either case, or plain.
        {"RSs%69g0001 RS%73ig0001", "*** ***"},
        {"RSpath01;", "***;"},
        // The nested URL's own values, raw and encoded.
        {"jwt=RSnested1 jwt%3DRSnested1", "jwt=*** jwt%3D***"},
        {"code=RSraw00001", "code=***"},
        // A form's blank, and a password holding '/', '?' and '#'.
        {"RS form 01|RS+form+01|RS%20form%2001", "***|***|***"},
        {"http://u:RS/pass?w#rd@h/x.bam", "http://u:***@h/x.bam"},
        // A value too short to stand for itself alone stays.
        {"n=12345", "n=12345"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskRunSecrets(c.text), c.shown) << c.text;
}

TEST(RunSecrets, EveryReadingOfACommandWordIsCovered) {
    const char* argv[] = {"driver", "--read_filter", "ReadNameFilter,read_name_file=http://h/n?tok=RSword001,include=true",
                          "-i", "x='http://h/a.bam?auth=RSquoted1'"};
    registerCommandLineSecrets(5, const_cast<char**>(argv));
    EXPECT_EQ(maskRunSecrets("http://h/n?tok=RSword001 and RSquoted1"), "http://h/n?tok=*** and ***");
    // The command lines outputs record mask the same values.
    std::string line;
    appendCommandWord(line, argv[2]);
    EXPECT_EQ(line.find("RSword001"), std::string::npos) << line;
}

TEST(RunSecrets, AKeptValueIsReplacedWhateverSurroundsIt) {
    registerSecret("RScred0001");
    EXPECT_EQ(maskRunSecrets("<Token>RScred0001</Token>RScred0001x"), "<Token>***</Token>***x");
    EXPECT_EQ(maskRunSecrets("no secret here"), "no secret here");
}

}  // namespace
