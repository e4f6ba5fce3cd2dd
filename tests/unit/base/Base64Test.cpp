// Base64 against the system tools: `openssl base64` breaks lines at 64
// characters like the encoder here, `base64` at 76 (or not at all with -w0).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "../../support/TestUtil.h"

namespace {

// The same n and seed give the same bytes on every run, so a failure can be repeated. The unsigned
// 32-bit state wraps by definition, and bits 16 to 23 are taken because the low bits of such a
// generator repeat quickly. Zero bytes can occur, so callers pass data with a length.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Output of a shell command fed with `input` through a temporary file.
std::string tool(const std::string& cmd, const std::string& input) {
    testutil::TempDir dir("b64");
    // Binary input can't stand in the command text, so the shell reads it from a file; the single
    // quotes keep the path one word.
    return testutil::runOutput(cmd + " < '" + dir.write("in", input) + "'");
}

// 0 to 4 walk through the remainders modulo 3, which decide the padding. 48 bytes fill a
// 64-character line exactly, with 47 and 49 on either side, and 57 bytes fill a 76-character one.
const size_t kLengths[] = {0, 1, 2, 3, 4, 47, 48, 49, 57, 100, 1000, 4096};

TEST(Base64, EncodeMatchesOpenSSLTool) {
    for (size_t n : kLengths) {
        SCOPED_TRACE(n);
        std::string data = bytes(n, (unsigned)n + 1);
        EXPECT_EQ(base64Encode(data.data(), (int)n, false), tool("openssl base64", data));
        EXPECT_EQ(base64Encode(data.data(), (int)n, true), tool("openssl base64 -A", data));
        EXPECT_EQ(base64Encode(data.data(), (int)n, true), tool("base64 -w0", data));
    }
}

TEST(Base64, LineBreaks) {
    std::string data = bytes(49, 5);
    std::string one = base64Encode(data.data(), 48, false);
    // 48 / 3 * 4 = 64 characters, and even a last line that is exactly full ends in a newline,
    // hence 65.
    EXPECT_EQ(one.size(), 65u);
    EXPECT_EQ(one.find('\n'), 64u);
    std::string flat = base64Encode(data.data(), 48, true);
    EXPECT_EQ(flat.size(), 64u);
    EXPECT_EQ(flat.find('\n'), std::string::npos);
    std::string two = base64Encode(data.data(), 49, false);
    // A full line, its newline, the 49th byte as four padded characters, and the closing newline:
    // 70.
    EXPECT_EQ(two.size(), 64u + 1 + 4 + 1);
    EXPECT_EQ(two.substr(65), two.substr(65, 4) + "\n");
}

TEST(Base64, DecodeToolOutputs) {
    for (size_t n : kLengths) {
        if (n == 0) continue;
        SCOPED_TRACE(n);
        std::string data = bytes(n, (unsigned)n + 7);
        for (const char* cmd : {"base64", "base64 -w0", "openssl base64", "openssl base64 -A"}) {
            SCOPED_TRACE(cmd);
            std::string text = tool(cmd, data);
            std::vector<uint8_t> out;
            int got = base64Decode(text, out);
            ASSERT_EQ(got, (int)n);
            // The output vector stays as long as the text, line breaks and padding included. The
            // return value alone tells how many leading bytes are data.
            EXPECT_EQ(out.size(), text.size());
            EXPECT_EQ(std::string((const char*)out.data(), (size_t)got), data);
        }
    }
}

TEST(Base64, EightyCharactersWithAndWithoutBreaks) {
    std::string data = bytes(60, 3);
    std::string flat = tool("base64 -w0", data);
    ASSERT_EQ(flat.size(), 80u);
    std::vector<uint8_t> out;
    ASSERT_EQ(base64Decode(flat, out), 60);
    EXPECT_EQ(out.size(), 80u);
    EXPECT_EQ(std::string((const char*)out.data(), 60), data);
    std::string broken = flat.substr(0, 64) + "\n" + flat.substr(64) + "\n";
    ASSERT_EQ(base64Decode(broken, out), 60);
    // 80 characters and two newlines leave 82 elements, of which 60 are data.
    EXPECT_EQ(out.size(), broken.size());
    EXPECT_EQ(std::string((const char*)out.data(), 60), data);
}

TEST(Base64, RoundTripLarge) {
    // 200000 leaves a remainder of 2 modulo 3, so the last group is padded.
    std::string data = bytes(200000, 9);
    for (bool flat : {false, true}) {
        std::string text = base64Encode(data.data(), (int)data.size(), flat);
        std::vector<uint8_t> out;
        ASSERT_EQ(base64Decode(text, out), (int)data.size());
        EXPECT_EQ(std::string((const char*)out.data(), data.size()), data);
    }
}

TEST(Base64, InvalidTextFails) {
    for (const char* text : {"", "!!!!", "####\n"}) {
        SCOPED_TRACE(text);
        std::vector<uint8_t> out;
        EXPECT_LE(base64Decode(text, out), 0);
    }
}

}  // namespace
