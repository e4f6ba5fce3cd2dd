// Model files: round trips with key pairs made by the openssl tool at test
// time (no key is kept with the sources), the envelope checked with openssl,
// tampering and wrong keys refused, members of ar archives.
#include "readdata/io/ModelFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::readFile;
using testutil::writeFile;

// Each test gets a directory of its own (dir_) and shares the key folder keys_. The key choice
// travels through two environment variables, so a test switches keys by calling useKeys between a
// save and a load. SetUp selects key a with no public key setting, which is the state the tests
// start from unless they change it.
class ModelFileTest : public ::testing::Test {
protected:
    // Key pairs shared by the suite's tests, made once per run: each test
    // runs in a process of its own, and a key pair costs a second to make.
    static std::string keys_;

    static void SetUpTestSuite() {
        // The loop makes pairs a and b in PEM and DER, plus a certificate for each. Its "|| exit
        // 1" stops at the first failing step; without it a failure for a would be hidden by a
        // success for b. The EC key comes last, so its exit status becomes that of the whole
        // command. It serves as a well-formed key of the wrong kind.
        const std::string cmd =
            "for k in a b; do "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $k.pem 2>/dev/null && "
            "openssl pkey -in $k.pem -pubout -out $k.pub && "
            "openssl pkey -in $k.pem -outform DER -out $k.der && "
            "openssl pkey -in $k.pem -pubout -outform DER -out $k.pub.der && "
            "openssl req -x509 -new -key $k.pem -subj /CN=model -days 1 -out $k.crt && "
            "openssl x509 -in $k.crt -outform DER -out $k.crt.der || exit 1; done; "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null";
        // The callback reports success only when the shell exits with 0. An empty folder name
        // stands for failure here, and the assertion below then stops the suite before a test uses
        // a missing key.
        keys_ = testutil::sharedFolder("model_keys", cmd, [&](const std::string& dir) {
            return system(("cd '" + dir + "' && " + cmd).c_str()) == 0;
        });
        ASSERT_FALSE(keys_.empty());
    }

    void SetUp() override { useKeys(key("a.pem"), ""); }
    // The environment belongs to the process, not to the fixture, so the settings are removed here
    // to keep them from reaching the next test when several run in one process. This also happens
    // after a failed assertion.
    void TearDown() override {
        unsetenv("QUORVANE_MODEL_KEY");
        unsetenv("QUORVANE_MODEL_PUBKEY");
    }

    static std::string key(const std::string& name) { return keys_ + "/" + name; }
    std::string path(const std::string& name) const { return dir_.file(name); }
    // Runs inside the test's directory, so commands can use bare file names; shared keys need the
    // full path from key(). The result is the raw status of system(), good for comparing with 0.
    int sh(const std::string& cmd) const {
        return system(("cd '" + dir_.path() + "' && " + cmd).c_str());
    }
    // An empty pub removes the variable instead of setting it to an empty string. With no public
    // key set, saving works from the private key, as the round trips under SetUp show.
    static void useKeys(const std::string& priv, const std::string& pub) {
        setenv("QUORVANE_MODEL_KEY", priv.c_str(), 1);
        if (pub.empty())
            unsetenv("QUORVANE_MODEL_PUBKEY");
        else
            setenv("QUORVANE_MODEL_PUBKEY", pub.c_str(), 1);
    }

    // Loads and returns what went to standard error.
    static std::string loadErr(const std::string& p, bool expectOk, std::string* payload = nullptr) {
        // The outcome is checked with EXPECT, so the captured text is still returned after a
        // mismatch. The payload is copied out even when the load failed.
        std::string header, body;
        ::testing::internal::CaptureStderr();
        bool ok = loadModelFile(p, &header, &body);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, expectOk) << err;
        if (payload) *payload = body;
        return err;
    }

    testutil::TempDir dir_{"model_test"};
};

// A static member that is not inline needs this one definition outside the class, or the program
// does not link.
std::string ModelFileTest::keys_;

std::string samplePayload() {
    std::string s = "{\"algo_name\":\"Kestrane\",\"model_ID\":\"m1\",\"weights\":[";
    // Gives 0, 7919, 5831 and so on: 2 * 7919 = 15838, less 10007. The largest product, 4999 *
    // 7919, still fits an int. Each number brings its comma, so the closing 0 completes the array.
    for (int i = 0; i < 5000; ++i) s += std::to_string(i * 7919 % 10007) + ",";
    s += "0]}";
    // The explicit length is needed because the text starts with a NUL, where a plain C string
    // would end at once. The 16 bytes are the 15 written ones plus the literal's own terminating
    // NUL, so the payload also ends in a zero byte.
    s += std::string("\0\x01\xff binary tail", 16);
    return s;
}

TEST_F(ModelFileTest, RoundTripKeepsHeaderAndPayload) {
    const std::string payload = samplePayload();
    struct Case {
        std::string header, expect;
    };
    // A header without a final newline comes back with one, which keeps its last line apart from
    // the body that follows. An empty header stays empty and gains no blank line.
    const std::vector<Case> cases = {
        {"# one\n# two\n# three\n", "# one\n# two\n# three\n"},
        {"# no newline", "# no newline\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(saveModelFile(path("m.model"), c.header, payload));
        std::string header, back;
        ASSERT_TRUE(loadModelFile(path("m.model"), &header, &back));
        EXPECT_EQ(header, c.expect);
        EXPECT_EQ(back, payload);
    }
    // An empty payload survives too.
    ASSERT_TRUE(saveModelFile(path("e.model"), "#h\n", ""));
    // back starts as "x" so that a load that succeeds without touching its output is caught.
    std::string header, back = "x";
    ASSERT_TRUE(loadModelFile(path("e.model"), &header, &back));
    EXPECT_EQ(back, "");
}

// Takes a saved file apart with outside tools. After the header and the Base64 layer, the envelope
// is a 4-byte length k, k bytes of wrapped session key, a 16-byte nonce, the ciphertext and a
// 16-byte tag.
TEST_F(ModelFileTest, EnvelopeLayoutCheckedWithOpenssl) {
    ASSERT_TRUE(saveModelFile(path("m.model"), "# h\n", samplePayload()));
    const std::string text = readFile(path("m.model"));
    ASSERT_EQ(text.compare(0, 4, "# h\n"), 0);
    const std::string body = text.substr(4);
    // Base64 in lines of 64 characters, each ended by a newline.
    size_t lineStart = 0;
    // A line with more text after it must have exactly 64 characters; the last one may be shorter.
    // The assertion on nl also demands a newline at the very end of the file.
    while (lineStart < body.size()) {
        size_t nl = body.find('\n', lineStart);
        ASSERT_NE(nl, std::string::npos);
        if (nl + 1 < body.size()) {
            EXPECT_EQ(nl - lineStart, 64u);
        }
        lineStart = nl + 1;
    }
    writeFile(path("body.b64"), body);
    ASSERT_EQ(sh("openssl base64 -d -in body.b64 -out env.bin"), 0);
    const std::string env = readFile(path("env.bin"));
    ASSERT_GT(env.size(), 4u + 256 + 16 + 16);
    int32_t k;
    // The length is read in the machine's own byte order. It counts the bytes of the wrapped key,
    // which for RSA equals the modulus size: 2048 / 8 = 256.
    memcpy(&k, env.data(), 4);
    EXPECT_EQ(k, 256);  // RSA-2048
    writeFile(path("wrapped.bin"), env.substr(4, size_t(k)));
    // The session key unwraps with the private key alone: 32 bytes (AES-256).
    ASSERT_EQ(sh("openssl pkeyutl -decrypt -inkey '" + key("a.pem") +
                 "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                 "-pkeyopt rsa_mgf1_md:sha256 -in wrapped.bin -out session.bin"),
              0);
    EXPECT_EQ(fs::file_size(path("session.bin")), 32u);

    // The raw envelope (a body that is not Base64) loads as well.
    writeFile(path("raw.model"), "# h\n" + env);
    std::string payload;
    loadErr(path("raw.model"), true, &payload);
    EXPECT_EQ(payload, samplePayload());

    // Two saves of the same payload differ (fresh key and nonce).
    ASSERT_TRUE(saveModelFile(path("m2.model"), "# h\n", samplePayload()));
    EXPECT_NE(readFile(path("m2.model")), text);
}

// The private key setting names an absent file during the save, so the save passes only if it does
// not need that key. The load that follows does need it and must name the missing path. Each
// public form, bare key or certificate, is then opened with the private key in both PEM and DER.
TEST_F(ModelFileTest, WriterNeedsOnlyThePublicKey) {
    for (const char* pub : {"a.pub", "a.pub.der", "a.crt", "a.crt.der"}) {
        SCOPED_TRACE(pub);
        useKeys(path("no-such-private-key.pem"), key(pub));
        ASSERT_TRUE(saveModelFile(path("p.model"), "", "payload"));
        std::string err = loadErr(path("p.model"), false);
        EXPECT_NE(err.find("Failed to read model key " + path("no-such-private-key.pem") +
                           ": No such file or directory"),
                  std::string::npos)
            << err;
        for (const char* priv : {"a.pem", "a.der"}) {
            useKeys(key(priv), "");
            std::string payload;
            loadErr(path("p.model"), true, &payload);
            EXPECT_EQ(payload, "payload");
        }
    }
}

TEST_F(ModelFileTest, DamagedFilesAndWrongKeysFailToDecode) {
    ASSERT_TRUE(saveModelFile(path("m.model"), "# h\n", samplePayload()));
    const std::string text = readFile(path("m.model"));
    writeFile(path("body.b64"), text.substr(4));
    ASSERT_EQ(sh("openssl base64 -d -in body.b64 -out env.bin"), 0);
    const std::string env = readFile(path("env.bin"));

    // Changes the lowest bit of one byte in a copy of the envelope, so the byte is sure to differ.
    // The damaged copy is written raw, not as Base64, so the damage lands at the chosen offset.
    auto flipped = [&](size_t at) {
        std::string e = env;
        e[at] = char(e[at] ^ 1);
        return "# h\n" + e;
    };
    // Overwrites just the length field and leaves the remaining bytes as they were.
    auto withK = [&](int32_t k) {
        std::string e = env;
        memcpy(&e[0], &k, 4);
        return "# h\n" + e;
    };
    struct Case {
        const char* what;
        std::string file;
    };
    // Offsets follow the envelope layout: 4 is the start of the wrapped key, 4 + 256 the nonce, 4
    // + 256 + 16 the ciphertext. Truncation by 40 removes the 16-byte tag and the 24 bytes before
    // it. With k equal to the whole envelope size, the key would end 4 bytes past the data,
    // because the length field itself takes 4.
    const std::vector<Case> cases = {
        {"wrapped key changed", flipped(4 + 10)},
        {"nonce changed", flipped(4 + 256 + 3)},
        {"ciphertext changed", flipped(4 + 256 + 16 + 5)},
        {"tag changed", flipped(env.size() - 1)},
        {"truncated", "# h\n" + env.substr(0, env.size() - 40)},
        {"shorter than 4 bytes", "# h\nab"},
        {"empty body", "# h\n"},
        {"k larger than the data", withK(int32_t(env.size()))},
        {"negative k", withK(-5)},
        {"k of another key size", withK(128)},
    };
    for (const Case& c : cases) {
        writeFile(path("bad.model"), c.file);
        std::string err = loadErr(path("bad.model"), false);
        // All the cases must end in the same message, whichever part was damaged.
        EXPECT_NE(err.find("Failed to decode model data\n"), std::string::npos) << c.what << ": " << err;
    }
    // Sealed for key a, opened with key b.
    useKeys(key("b.pem"), "");
    std::string err = loadErr(path("m.model"), false);
    EXPECT_NE(err.find("Failed to decode model data\n"), std::string::npos) << err;
}

TEST_F(ModelFileTest, UnusableKeysAreNamed) {
    struct Case {
        std::string priv, pub, why;
    };
    writeFile(path("junk.pem"), "not a key\n");
    // At most one key in a row is unusable. Rows with an empty pub test the private key, which a
    // save reads when no public key is set; the others pair a good private key with a bad public
    // one.
    const std::vector<Case> cases = {
        {path("junk.pem"), "", "not a private key in PEM or DER form"},
        {key("ec.pem"), "", "not an RSA key"},
        {key("a.pem"), path("junk.pem"), "not a public key in PEM or DER form"},
        {key("a.pem"), path("absent.pub"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        useKeys(c.priv, c.pub);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(saveModelFile(path("k.model"), "", "x"));
        std::string err = ::testing::internal::GetCapturedStderr();
        // A public key setting takes precedence when saving, so the message must name that file
        // whenever one is set.
        const std::string& named = c.pub.empty() ? c.priv : c.pub;
        EXPECT_NE(err.find("Failed to read model key " + named + ": " + c.why), std::string::npos) << err;
        EXPECT_NE(err.find("Failed to encode model data\n"), std::string::npos) << err;
        // A save that fails over its key must not leave a file behind.
        EXPECT_FALSE(fs::exists(path("k.model")));
    }
}

TEST_F(ModelFileTest, MissingFilesAndUnwritablePaths) {
    std::string err = loadErr(path("absent.model"), false);
    EXPECT_NE(err.find("Failed to load model file " + path("absent.model") + ": No such file or directory\n"),
              std::string::npos)
        << err;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(saveModelFile(path("no/dir/x.model"), "", "x"));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to create model file " + path("no/dir/x.model") + ": No such file or directory\n"),
              std::string::npos)
        << err;
    ::testing::internal::CaptureStderr();
    // On Linux /dev/full opens normally and fails each write with "no space left". This reaches
    // the write error rather than the create error above. With so short a payload, a buffered
    // writer may meet the error only when it flushes or closes.
    EXPECT_FALSE(saveModelFile("/dev/full", "", "x"));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to write to model file /dev/full: No space left on device\n"), std::string::npos)
        << err;
}

TEST_F(ModelFileTest, LoadsMembersOfArArchives) {
    ASSERT_TRUE(saveModelFile(path("dnamodel"), "# dna\n", "first"));
    ASSERT_TRUE(saveModelFile(path("dnamodel_v2"), "# v2\n", "second"));
    ASSERT_TRUE(saveModelFile(path("a_model_with_a_long_name"), "", "third"));
    // dnamodel_v2 goes in before dnamodel, so a lookup by prefix would return "second" for
    // dnamodel. The third name has 24 characters, more than the 16-byte name field of an ar header
    // holds, so it exercises the archive's handling of long names.
    ASSERT_EQ(sh("ar rc models.a dnamodel_v2 dnamodel a_model_with_a_long_name"), 0);
    struct Case {
        const char* member;
        const char* payload;
    };
    for (const Case& c : {Case{"dnamodel", "first"}, Case{"dnamodel_v2", "second"},
                          Case{"a_model_with_a_long_name", "third"}}) {
        std::string payload;
        loadErr(path("models.a/") + c.member, true, &payload);
        EXPECT_EQ(payload, c.payload);
    }
    std::string header, payload;
    ASSERT_TRUE(loadModelFile(path("models.a/dnamodel"), &header, &payload));
    EXPECT_EQ(header, "# dna\n");
    // The first two are prefixes of real members and must not match; a member name has to be equal
    // in full.
    for (const char* member : {"dnamod", "dnamodel_v", "missing"}) {
        std::string err = loadErr(path("models.a/") + member, false);
        EXPECT_NE(err.find("Failed to load model file " + path("models.a/") + member +
                           ": No such file or directory\n"),
                  std::string::npos)
            << err;
    }
    // A plain file that is not an archive.
    std::string err = loadErr(path("dnamodel/inner"), false);
    // The reason after the colon is left open here; only the message and the full path are fixed.
    EXPECT_NE(err.find("Failed to load model file " + path("dnamodel/inner") + ": "), std::string::npos);
}

TEST_F(ModelFileTest, JsonAccessors) {
    ASSERT_TRUE(saveModelFile(path("j.model"), "# j\n", "{\"algo_name\":\"Kestrane\",\"n\":3}"));
    ModelJson* m = loadModelJson(path("j.model").c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(modelJsonHeader(m), "# j\n");
    char* out = nullptr;
    // The return value is the string's length, 8 for "Kestrane". The text is handed over in memory
    // the caller releases with free().
    EXPECT_EQ(modelJsonString(m, "algo_name", &out), 8);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "Kestrane");
    free(out);
    // Reset so that the check below can show that a result of 0, for a number or an absent name,
    // leaves out untouched. A null model gives -1 instead.
    out = nullptr;
    EXPECT_EQ(modelJsonString(m, "n", &out), 0);
    EXPECT_EQ(modelJsonString(m, "absent", &out), 0);
    EXPECT_EQ(out, nullptr);
    freeModelJson(m);
    EXPECT_EQ(modelJsonString(nullptr, "n", &out), -1);

    // An array is valid JSON, so it loads, but it has no named members. The lookup gives 0 even
    // though the array contains that very word.
    ASSERT_TRUE(saveModelFile(path("arr.model"), "", "[\"algo_name\"]"));
    m = loadModelJson(path("arr.model").c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(modelJsonString(m, "algo_name", &out), 0);
    freeModelJson(m);

    // Saving does not look at the payload's syntax, so the broken text is sealed without complaint
    // and is refused only when parsed on load.
    ASSERT_TRUE(saveModelFile(path("bad.model"), "", "{not json"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loadModelJson(path("bad.model").c_str()), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to parse model data\n"), std::string::npos);
}

// With no setting and no model_key.pem beside the program, the built-in pair
// seals and opens files, so a file moves between builds; a file sealed with
// another pair does not open with it, and a key setting that names a missing
// file is still an error.
TEST_F(ModelFileTest, BuiltInKeyWhenNothingIsSet) {
    unsetenv("QUORVANE_MODEL_KEY");
    unsetenv("QUORVANE_MODEL_PUBKEY");
    // access() returns 0 when the file exists. A key file there would make the test exercise that
    // key instead of the built-in pair.
    ASSERT_NE(access(modelPrivateKeyPath().c_str(), F_OK), 0) << "a model_key.pem lies beside the test";
    ASSERT_TRUE(saveModelFile(path("builtin.model"), "# h\n", samplePayload()));
    std::string header, payload;
    ASSERT_TRUE(loadModelFile(path("builtin.model"), &header, &payload));
    EXPECT_EQ(payload, samplePayload());
    EXPECT_EQ(header, "# h\n");

    useKeys(key("a.pem"), "");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(loadModelFile(path("builtin.model"), &header, &payload));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saveModelFile(path("a.model"), "", samplePayload()));
    // Only the private setting needs removing, since useKeys with an empty pub has already removed
    // the other.
    unsetenv("QUORVANE_MODEL_KEY");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(loadModelFile(path("a.model"), &header, &payload));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(ModelFileTest, DefaultKeyLivesBesideTheProgram) {
    unsetenv("QUORVANE_MODEL_KEY");
    unsetenv("QUORVANE_MODEL_PUBKEY");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not add a terminating NUL, so the string is built from the returned length.
    const std::string exe(self, size_t(n));
    // For a program at /x/bin/t the expected path is /x/bin/model_key.pem. The public key has no
    // such default: its path is empty when unset.
    EXPECT_EQ(modelPrivateKeyPath(), exe.substr(0, exe.rfind('/')) + "/model_key.pem");
    EXPECT_EQ(modelPublicKeyPath(), "");
}

}  // namespace
