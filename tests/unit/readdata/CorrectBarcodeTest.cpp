// Barcode correction against a whitelist, the check mode, the option faults
// and the counts that walkers' copies fold into the table.
#include <gtest/gtest.h>

#include "base/Exception.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/filters/CorrectBarcodeReadTransform.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"
#include "../../support/TestUtil.h"

using namespace readtest;

namespace {

// Four entries after a comment line. The last two differ only in their final base, so
// TTTTTTTTAAAAAAAG is one substitution from both and cannot be assigned to either.
const char* kWhitelist =
    "# cell barcodes\n"
    "AAAACCCCGGGGTTTT\n"
    "ACGTACGTACGTACGT\n"
    "TTTTTTTTAAAAAAAA\n"
    "TTTTTTTTAAAAAAAC\n";

// Gives "-" both for a missing tag and for one whose value is not a string, so the expected
// outcomes can be written as plain text.
std::string tagValue(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    return t && aux_string_value(t) ? aux_string_value(t) : std::string("-");
}

// Result of one attempt to build the filter. The filter is null when the arguments were refused,
// and err then holds the message, whichever way it was reported.
struct Made {
    std::unique_ptr<ReadFilter> filter;
    std::string err;
};

// Builds the filter without calling init, so no whitelist file is opened here. Faults arrive in
// two ways, as an InvalidArgument exception or as text on stderr with a null filter, and both end
// up in err. The capture is ended on either path, because gtest allows one stderr capture at a
// time and callers start their own.
Made make(const std::string& args) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> f;
    try {
        // Goes straight to the registry entry, which takes the arguments as a string separate from
        // the name.
        f = readFilterRegistry()["CorrectBarcodeReadTransform"]->create("CorrectBarcodeReadTransform", args.c_str());
    } catch (const InvalidArgument& e) {
        // A parameter outside the kind's table, refused by the builder.
        testing::internal::GetCapturedStderr();
        return Made{nullptr, e.what()};
    }
    Made m{std::move(f), testing::internal::GetCapturedStderr()};
    return m;
}

// The cast is unchecked, so this may be given only filters of the CorrectBarcodeReadTransform
// kind. The reference is good only while that filter lives.
CorrectBarcode& engineOf(ReadFilter* f) { return *static_cast<CorrectBarcodeReadTransform*>(f)->engine; }

// What happens to one read with the given tags: "drop", or "CB/UB" values
// ("-" for a missing tag).
std::string outcome(ReadFilter* f, const std::string& aux) {
    RecordSpec s{"r", 0, 0, 100, "10M"};
    s.aux = aux;
    auto read = makeRead(s, 64);
    Read* r = f->apply(read.get());
    // A null result means the filter rejected the read. The read itself still belongs to the local
    // pointer above, so nothing leaks.
    if (!r) return "drop";
    EXPECT_EQ(r, read.get());  // a read no cache holds is tagged in place
    const bam1_t* b = &static_cast<BAMRead*>(r)->bam;
    return tagValue(b, "CB") + "/" + tagValue(b, "UB");
}

}  // namespace

TEST(CorrectBarcodeTest, CorrectionTable) {
    testutil::TempDir dir("barcode");
    const std::string wl = dir.write("wl.txt", kWhitelist);
    struct Row {
        // Added behind the whitelist path, hence the leading comma in each non-empty value.
        const char* options;
        std::string raw;  // CR value; empty: no CR tag
        const char* expected;
    } rows[] = {
        {"", "AAAACCCCGGGGTTTT", "AAAACCCCGGGGTTTT/-"},
        // barcode_len cuts, umi_len takes what follows
        {",barcode_len=16,umi_len=12", "AAAACCCCGGGGTTTTACGTACGTACGT", "AAAACCCCGGGGTTTT/ACGTACGTACGT"},
        {",barcode_len=16,umi_len=12", "AAAACCCCGGGGTTTT", "AAAACCCCGGGGTTTT/-"},
        {",barcode_len=16,umi_len=4", "AAAACCCCGGGGTTTTACGTACGTACGT", "AAAACCCCGGGGTTTT/ACGT"},
        // one substitution is corrected to the single nearest entry
        {",barcode_len=16,umi_len=3", "AAAACCCCGGGGTTTAGGG", "AAAACCCCGGGGTTTT/GGG"},
        // a one-base shift is corrected with dangling ends
        {"", "CGTACGTACGTACGTA", "ACGTACGTACGTACGT/-"},
        // without barcode_len the whole value is the barcode; the molecular
        // barcode follows the corrected barcode's length
        {",umi_len=3", "AAAACCCCGGGGTTTTA", "AAAACCCCGGGGTTTT/A"},
        // two entries at distance 1: no correction
        {"", "TTTTTTTTAAAAAAAG", "drop"},
        {",rm_no_cb=0", "TTTTTTTTAAAAAAAG", "-/-"},
        // no raw barcode: dropped whatever rm_no_cb says
        {"", "", "drop"},
        {",rm_no_cb=0", "", "drop"},
        // exact matches only
        {",ecc_lev_dist=0", "AAAACCCCGGGGTTTA", "drop"},
        {",ecc_lev_dist=0", "TTTTTTTTAAAAAAAA", "TTTTTTTTAAAAAAAA/-"},
        // far from everything
        {"", "GGGGGGGGGGGGGGGG", "drop"},
        // other tags
        {",uncorrected_barcode_tag=XC", "", "drop"},
    };
    for (const Row& row : rows) {
        Made m = make("whitelist=" + wl + row.options);
        ASSERT_TRUE(m.filter) << row.options << m.err;
        // init loads the whitelist and has to succeed before the first apply.
        ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
        // An empty raw value produces a read with no CR tag at all, not one with an empty tag.
        const std::string aux = row.raw.empty() ? std::string() : zTag("CR", row.raw);
        EXPECT_EQ(outcome(m.filter.get(), aux), row.expected) << row.options << " " << row.raw;
        // Destroying the filter prints its table of counts to stderr. It is captured and discarded
        // here to keep the test output quiet; the next test checks the content.
        testing::internal::CaptureStderr();
        m.filter.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST(CorrectBarcodeTest, CountsTableAndEdgeWhitelists) {
    testutil::TempDir dir("barcode");
    const std::string wl = dir.write("wl.txt", kWhitelist);
    // With ecc_lev_dist=0 nothing is corrected, yet the table still records how far each rejected
    // barcode was from the list.
    Made m = make("whitelist=" + wl + ",ecc_lev_dist=0");
    ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
    // In order these count under 0, 1, 2, 15 and 0: an exact entry, one and two changed bases at
    // its end, a barcode of 4 characters against entries of 16, and a second exact entry.
    for (const char* raw : {"AAAACCCCGGGGTTTT", "AAAACCCCGGGGTTTA", "AAAACCCCGGGGTTAA", "ACGT", "ACGTACGTACGTACGT"})
        outcome(m.filter.get(), zTag("CR", raw));
    // The table is written by the destructor, so the capture must open just before the reset.
    testing::internal::CaptureStderr();
    m.filter.reset();
    // exact: 2; Hamming 1 and 2; another length is not comparable (15)
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed\tcounts\n0\t2\n1\t1\n2\t1\n15\t1\n");

    // A list of no barcode corrects nothing, and an entry that is no
    // barcode would be written into reads: both refused, naming the file
    // and the line.
    const struct {
        const char* name;
        const char* text;
        const char* options;
        const char* fault;  // after "invalid whitelist PATH, "
    } refused[] = {
        {"empty.txt", "# nothing\n#\n", "", "which holds no barcode"},
        {"crlf.txt", "AAAA\r\nCCCC\n", "", "line 1: \"AAAA\r\" holds a character other than A, C, G, T, N or -"},
        {"blank.txt", "AAAA\n\nCCCC", "", "line 2: \"\" is no barcode"},
        {"extra.txt", "# x\nACGTACGTACGTACGT extra\n", ",barcode_len=16",
         "line 2: \"ACGTACGTACGTACGT extra\" holds a character other than A, C, G, T, N or -"},
        {"lower.txt", "acgt\n", "", "line 1: \"acgt\" holds a character other than A, C, G, T, N or -"},
        {"short.txt", "ACGTACGTACGTACGT\nACGTACGT\n", ",barcode_len=16",
         "line 2: \"ACGTACGT\" is 8 characters long, not barcode_len 16"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.write(r.name, r.text);
        // The arguments themselves are fine, so the filter is made. The content of the file is
        // looked at only in init, which is where the refusal is expected.
        Made bad = make("whitelist=" + path + r.options);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bad.filter->init(nullptr, nullptr, nullptr));
        // The whole of stderr is compared, so init must report the first fault once and print
        // nothing else.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "CorrectBarcodeReadTransform: invalid whitelist " + path + ", " + r.fault + "\n");
        // A filter whose init failed must still be destroyable; whatever it prints is not of
        // interest here.
        testing::internal::CaptureStderr();
        bad.filter.reset();
        testing::internal::GetCapturedStderr();
    }

    // dual barcodes, last line without newline
    const std::string odd = dir.write("odd.txt", "AAAA-CCCC\nCCCC");
    m = make("whitelist=" + odd + ",ecc_lev_dist=0,rm_no_cb=0");
    ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
    // Refers into the filter's engine, so it must not be used after the reset at the end of this
    // test.
    const BarcodeWhitelist& list = *engineOf(m.filter.get()).whitelist;
    // The dash stays part of the entry, and the final line counts although no newline ends it.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), (std::vector<std::string>{"AAAA-CCCC", "CCCC"}));
    // Half of a dual barcode is no match for AAAA-CCCC. As rm_no_cb=0 keeps uncorrected reads, the
    // result is a read without tags and not a drop.
    EXPECT_EQ(outcome(m.filter.get(), zTag("CR", "AAAA")), "-/-");
    EXPECT_EQ(outcome(m.filter.get(), zTag("CR", "CCCC")), "CCCC/-");
    testing::internal::CaptureStderr();
    m.filter.reset();
    testing::internal::GetCapturedStderr();
}

// A gzip whitelist reads as the plain one; a line past the text-line bound
// is refused naming the file and the line.
TEST(CorrectBarcodeTest, GzipWhitelistAndLongLine) {
    testutil::TempDir dir("cbwl");
    // The plain file is written first and then compressed, so both forms have the same content as
    // in the other tests.
    const std::string gz = testutil::gzipCopy(dir.write("wl.txt", kWhitelist));
    ASSERT_FALSE(gz.empty());
    Made m = make("whitelist=" + gz + ",ecc_lev_dist=0");
    ASSERT_TRUE(m.filter) << m.err;
    ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
    // The comment line is skipped in the compressed file as well, which leaves 4 entries.
    EXPECT_EQ(engineOf(m.filter.get()).whitelist->size(), 4u);
    EXPECT_EQ(outcome(m.filter.get(), zTag("CR", "ACGTACGTACGTACGT")), "ACGTACGTACGTACGT/-");

    const std::string huge =
        dir.write("huge.txt", "AAAACCCCGGGGTTTT\n" + std::string(IOHandle::kTextLineLimit, 'A') + "\n");
    Made bad = make("whitelist=" + huge);
    // Making the filter does not read the file, so even this one is created and fails only in
    // init.
    ASSERT_TRUE(bad.filter) << bad.err;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.filter->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read " + huge + ": line 2 is longer than " +
                                                          std::to_string(IOHandle::kTextLineLimit - 1) + " bytes\n");
    // One capture covers both filters, the working one and the one whose init failed.
    testing::internal::CaptureStderr();
    m.filter.reset();
    bad.filter.reset();
    testing::internal::GetCapturedStderr();
}

TEST(CorrectBarcodeTest, CheckMode) {
    // In check mode the CB already on the read is compared with the raw barcode and nothing is
    // rewritten. A difference of one base drops the read (AAAACCCC against AAAACCCA), a difference
    // of two keeps it (AAAACCAA). A read lacking either side is dropped, and so is one where the
    // CR and UR fallback finds only CR.
    struct Row {
        const char* options;
        std::string aux;
        const char* expected;
    } rows[] = {
        {"check_ed=1", zTag("CR", "AAAACCCC") + zTag("CB", "AAAACCCA"), "drop"},
        {"check_ed=1", zTag("CR", "AAAACCCC") + zTag("CB", "AAAACCAA"), "AAAACCAA/-"},
        {"check_ed=1", zTag("CR", "AAAACCCC"), "drop"},
        {"check_ed=1", zTag("CB", "AAAACCAA"), "drop"},
        // XR missing: CR and UR joined
        {"check_ed=1,uncorrected_barcode_tag=XR", zTag("CR", "AAAA") + zTag("UR", "CCCC") + zTag("CB", "AAAACCGG"),
         "AAAACCGG/-"},
        {"check_ed=1,uncorrected_barcode_tag=XR", zTag("CR", "AAAA") + zTag("UR", "CCCC") + zTag("CB", "AAAACCCG"),
         "drop"},
        {"check_ed=1,uncorrected_barcode_tag=XR", zTag("CR", "AAAA") + zTag("CB", "AAAACCGG"), "drop"},
        // long joined values are compared whole
        {"check_ed=1,uncorrected_barcode_tag=XR",
         zTag("CR", std::string(60, 'A')) + zTag("UR", std::string(60, 'C')) +
             zTag("CB", std::string(60, 'A') + std::string(59, 'C') + "G"),
         "drop"},
    };
    for (const Row& row : rows) {
        // Here the options are the complete argument string. No whitelist is given, and check mode
        // needs none for creation or for init.
        Made m = make(row.options);
        ASSERT_TRUE(m.filter) << m.err;
        ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
        EXPECT_EQ(outcome(m.filter.get(), row.aux), row.expected) << row.options;
        testing::internal::CaptureStderr();
        m.filter.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST(CorrectBarcodeTest, OptionFaults) {
    struct Row {
        // The argument string, whether a filter must come out of it, and the exact message.
        // Numbers must be decimal from end to end, so 16abc, 0x10 and an empty value are refused.
        // Unknown keys and values outside their range are worded differently from values that
        // cannot be parsed.
        const char* args;
        bool made;
        const char* err;
    } rows[] = {
        {"", false, "CorrectBarcodeReadTransform: requires whitelist\n"},
        {"umi_len=4", false, "CorrectBarcodeReadTransform: requires whitelist\n"},
        {"whitelist=w.txt,umi_len=x", false, "CorrectBarcodeReadTransform: Invalid umi_len value x\n"},
        {"whitelist=w.txt,barcode_len=16abc", false, "CorrectBarcodeReadTransform: Invalid barcode_len value 16abc\n"},
        {"whitelist=w.txt,barcode_len=0x10", false, "CorrectBarcodeReadTransform: Invalid barcode_len value 0x10\n"},
        {"whitelist=w.txt,ecc_lev_dist=", false, "CorrectBarcodeReadTransform: Invalid ecc_lev_dist value \n"},
        {"whitelist=w.txt,corrected_barcode_tag=C", false,
         "CorrectBarcodeReadTransform: Invalid corrected_barcode_tag value C\n"},
        {"whitelist=w.txt,no_such_key=1", false,
         "Error: read filter CorrectBarcodeReadTransform parameter no_such_key is unknown, expected one of whitelist, "
         "barcode_len, umi_len, ecc_lev_dist, ecc_dist, ecc_dangling, check_ed, rm_no_cb, uncorrected_barcode_tag, "
         "corrected_barcode_tag, corrected_umi_tag\n"},
        {"whitelist=w.txt,ecc_lev_dist=17", false,
         "Error: read filter CorrectBarcodeReadTransform parameter ecc_lev_dist value 17 is not in [0, 16]\n"},
        {"whitelist=w.txt,rm_no_cb=-1", false,
         "Error: read filter CorrectBarcodeReadTransform parameter rm_no_cb value -1 is not in [0, 1]\n"},
        {"check_ed=2", true, ""},
    };
    for (const Row& row : rows) {
        // make hides which of the two ways a fault was reported, so this loop can compare one text
        // for all rows.
        Made m = make(row.args);
        EXPECT_EQ(bool(m.filter), row.made) << row.args;
        EXPECT_EQ(m.err, row.err) << row.args;
    }
    // ecc_lev_dist > 0 overrides ecc_dist; otherwise ecc_dist stands
    Made m = make("whitelist=w,ecc_dist=3,ecc_lev_dist=2");
    EXPECT_EQ(engineOf(m.filter.get()).countBound, 2);
    m = make("whitelist=w,ecc_dist=3,ecc_lev_dist=0");
    EXPECT_EQ(engineOf(m.filter.get()).countBound, 3);
    // decimal: a leading zero is no octal prefix
    m = make("whitelist=w,barcode_len=016");
    // Read as octal, 016 would be 14.
    EXPECT_EQ(engineOf(m.filter.get()).barcodeLen, 16);
    // null options: made, but init cannot open the empty path
    testing::internal::CaptureStderr();
    // A null pointer is not treated like the empty string, which the table above expects to be
    // refused for lacking a whitelist.
    std::unique_ptr<ReadFilter> f(
        readFilterRegistry()["CorrectBarcodeReadTransform"]->create("CorrectBarcodeReadTransform", nullptr));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    // Destroyed while stderr is still captured: the comparison below then also shows that a filter
    // that never loaded a list prints no table of counts.
    f.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file : No such file or directory\n");
}

// A read the cache already holds is never changed: the tags go to a copy.
TEST(CorrectBarcodeTest, CachedReadIsTaggedInACopy) {
    testutil::TempDir dir("barcode");
    const std::string wl = dir.write("wl.txt", kWhitelist);
    Made m = make("whitelist=" + wl + ",barcode_len=16,umi_len=4");
    ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
    RecordSpec s{"r", 0, 0, 100, "10M"};
    // The first 16 characters are one substitution away from the first entry and the last 4 become
    // the molecular barcode, so the copy must gain both CB and UB.
    s.aux = zTag("CR", "AAAACCCCGGGGTTTAGGGG");
    auto read = makeRead(s, 0);
    // Setting the serial makes the read count as held by the cache. The reads built in outcome
    // leave it alone and are tagged in place.
    read->serial = 5;
    // Saved before apply, to compare with the bases of the copy afterwards.
    const std::string bases(reinterpret_cast<const char*>(read->getBases()), 10);
    std::unique_ptr<Read> out(m.filter->apply(read.get()));
    ASSERT_TRUE(out);
    ASSERT_NE(out.get(), read.get());
    const bam1_t* b = &static_cast<BAMRead*>(out.get())->bam;
    EXPECT_EQ(tagValue(b, "CB"), "AAAACCCCGGGGTTTT");
    EXPECT_EQ(tagValue(b, "UB"), "GGGG");
    // The raw tag stays on the copy beside the new ones, and the read that went in still has no
    // CB.
    EXPECT_EQ(tagValue(b, "CR"), "AAAACCCCGGGGTTTAGGGG");
    EXPECT_EQ(tagValue(&read->bam, "CB"), "-");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->getBases()), 10), bases);
    testing::internal::CaptureStderr();
    m.filter.reset();
    testing::internal::GetCapturedStderr();
}

// Four walkers' copies share the whitelist and fold their counts into the
// table of the builder's filter.
TEST(CorrectBarcodeTest, ClonesShareTheWhitelistAndFoldTheirCounts) {
    testutil::TempDir dir("barcode");
    const std::string wl = dir.write("wl.txt", kWhitelist);
    Made m = make("whitelist=" + wl);
    ASSERT_TRUE(m.filter->init(nullptr, nullptr, nullptr));
    // Walker w runs w + 1 rounds, so the four make 1 + 2 + 3 + 4 = 10 rounds. Each round has one
    // exact barcode and one that is a base off, which gives 10 under distance 0 and 10 under
    // distance 1.
    std::vector<std::thread> walkers;
    for (int w = 0; w < 4; ++w) {
        // m is shared by reference, so it must outlive the threads, while w is copied because the
        // loop goes on changing it.
        walkers.emplace_back([&m, w] {
            // The copy is destroyed when the lambda ends, so no walker's copy is left once its
            // thread has been joined.
            std::unique_ptr<ReadFilter> c(m.filter->clone(nullptr));
            // Compares pointers, not contents: a clone must use the same list object and not load
            // or copy its own.
            EXPECT_EQ(engineOf(c.get()).whitelist.get(), engineOf(m.filter.get()).whitelist.get());
            for (int i = 0; i <= w; ++i) {
                outcome(c.get(), zTag("CR", "AAAACCCCGGGGTTTT"));
                outcome(c.get(), zTag("CR", "AAAACCCCGGGGTTTA"));
            }
        });
    }
    // All threads must be done before the reset, since they clone from m.filter and their counts
    // have to be in its table when the destructor prints it.
    for (auto& t : walkers) t.join();
    testing::internal::CaptureStderr();
    m.filter.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed\tcounts\n0\t10\n1\t10\n");
}
