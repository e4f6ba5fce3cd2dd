// Flow-read qualities: BI/BD and base qualities from the "tp" and "t0" tags,
// OQ restore, option faults and malformed tags.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"
#include "readdata/filters/UltimaReadFilter.h"

using readtest::RecordSpec;
using readtest::zTag;

namespace {

// Builds the raw bytes of a BAM array tag: the name, 'B', the element type, a 4-byte count in host
// byte order, then one byte per value. Each value must fit a signed byte. The type letter changes
// but the bytes do not, so passing 'C' gives an array that is well formed yet of a type the filter
// does not take.
std::string tpTag(const std::vector<int> values, char type = 'c') {
    std::string a = "tpB";
    a += type;
    const uint32_t n = uint32_t(values.size());
    a.append(reinterpret_cast<const char*>(&n), 4);
    for (int v : values) a += char(int8_t(v));
    return a;
}

// The pointer found stands on the tag's type byte, so the text of a 'Z' tag starts one byte later
// and runs to its NUL. The two bracketed results keep an absent tag and a tag of another type
// apart from real text in a failed comparison.
std::string text(const BAMRead& r, const char* tag) {
    const uint8_t* t = bam1_aux_find(&r.bam, tag);
    if (!t) return "<none>";
    return *t == 'Z' ? std::string(reinterpret_cast<const char*>(t + 1)) : "<not text>";
}

// Widened to int so that a failed comparison prints numbers and not characters.
std::vector<int> quals(const Read& r) { return std::vector<int>(r.quals, r.quals + r.len); }

// The CIGAR is one M over the whole sequence, so seq and q should have equal lengths. The aux
// bytes go in exactly as given, which lets tests plant malformed tags, and extra is the spare room
// asked for behind the record.
std::unique_ptr<BAMRead> flowRead(const std::string& seq, std::vector<uint8_t> q, const std::string& aux, int extra = 0) {
    RecordSpec s("flow", 0, 0, 100, std::to_string(seq.size()) + "M");
    s.seq = seq;
    s.quals = std::move(q);
    s.aux = aux;
    return readtest::makeRead(s, extra);
}

// The result is null when the filter text is refused, so a caller checks it before use.
std::unique_ptr<ReadFilter> make(const std::string& filterText) { return std::unique_ptr<ReadFilter>(makeReadFilter(filterText.c_str())); }

// One row of the table test. The bi and bd fields hold the expected tag text, where a character is
// the quality plus 33 ('+' is 10, 'I' is 40), while q and quals hold plain numbers, before and
// after the filter.
struct FlowCase {
    const char* what;
    std::string filterText;
    std::string seq;
    std::vector<uint8_t> q;
    std::string aux;
    std::string bi, bd;
    std::vector<int> quals;
};

}  // namespace

// In the rows with neither a flat nor a kept base quality, the new base quality is the lower of BI
// and BD. With t0 in the second row, base 2 has BI 'I' (40) and BD '5' (20) and ends at 20. A
// negative tp value lowers BI and a positive one BD. In a run of four, a 20 marked on its first
// base becomes 26 on all four, while a mark on the third base counts for nothing. A flat 250 is
// written as '~', the cap of 93.
TEST(UltimaReadFilter, QualitiesFromHomopolymerTags) {
    // Six different values, so a quality taken from the wrong base shows. With tp {-1, 0, 2, 0,
    // -3, 1}, bases 0 and 4 give BI 10 and 25, bases 2 and 5 give BD 30 and 35, and what is left
    // reads 40.
    const std::vector<uint8_t> q6 = {10, 20, 30, 40, 25, 35};
    const FlowCase cases[] = {
        {"single bases, no t0", "UltimaReadFilter", "ACGTAC", q6, tpTag({-1, 0, 2, 0, -3, 1}), "+III:I", "II?IID",
         {10, 40, 30, 40, 25, 35}},
        {"single bases with t0", "UltimaReadFilter", "ACGTAC", q6, tpTag({-1, 0, 2, 0, -3, 1}) + zTag("t0", "5555+5"),
         "+III:I", "5555+5", {10, 20, 20, 20, 10, 20}},
        {"nothing given", "UltimaReadFilter", "ACGTAC", q6, tpTag({0, 0, 0, 0, 0, 0}), "IIIIII", "IIIIII",
         {40, 40, 40, 40, 40, 40}},
        {"run of four, first half", "UltimaReadFilter", "GAAAAC", std::vector<uint8_t>(6, 20),
         tpTag({0, -1, 0, 0, 0, 0}), "I;;;;I", "IIIIII", {40, 26, 26, 26, 26, 40}},
        {"run of four, second half only", "UltimaReadFilter", "GAAAAC", std::vector<uint8_t>(6, 20),
         tpTag({0, 0, 0, -1, 0, 0}), "IIIIII", "IIIIII", {40, 40, 40, 40, 40, 40}},
        {"run of two, positive with t0", "UltimaReadFilter", "GAAC", {20, 20, 20, 20},
         tpTag({0, 1, 0, 0}) + zTag("t0", "II5I"), "IIII", "I55I", {40, 20, 20, 40}},
        {"capped at '~'", "UltimaReadFilter", "GAAAAC", std::vector<uint8_t>(6, 90), tpTag({0, -1, 1, 0, 0, 0}),
         "I~~~~I", "I~~~~I", {40, 93, 93, 93, 93, 40}},
        {"flat base quality", "UltimaReadFilter,flat_base_qual=0x1e", "ACGTAC", q6, tpTag({-1, 0, 2, 0, -3, 1}),
         "+III:I", "II?IID", {30, 30, 30, 30, 30, 30}},
        {"base qualities kept", "UltimaReadFilter,flat_base_qual=0", "ACGTAC", q6, tpTag({-1, 0, 2, 0, -3, 1}),
         "+III:I", "II?IID", {10, 20, 30, 40, 25, 35}},
        {"flat ins/del", "UltimaReadFilter,flat_ins_qual=10,flat_del_qual=250", "ACGT", {30, 30, 30, 30},
         tpTag({0, 0, 0, 0}), "++++", "~~~~", {10, 10, 10, 10}},
        {"existing BI/BD overwritten", "UltimaReadFilter", "ACGT", {30, 30, 30, 30},
         tpTag({0, 0, 0, 0}) + zTag("BI", "0000") + zTag("BD", "0000"), "IIII", "IIII", {40, 40, 40, 40}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ReadFilter> proto = make(c.filterText);
        ASSERT_TRUE(proto);
        // The clone does the work, so an option that clone() failed to carry over would show in
        // the flat quality rows.
        std::unique_ptr<ReadFilter> f(proto->clone(nullptr));
        // No spare room: the tags must grow the record.
        auto r = flowRead(c.seq, c.q, c.aux);
        ASSERT_EQ(r->getBases()[0], uint8_t(c.seq[0]));  // decoded before the change
        ASSERT_EQ(f->apply(r.get()), r.get());
        EXPECT_EQ(text(*r, "BI"), c.bi);
        EXPECT_EQ(text(*r, "BD"), c.bd);
        EXPECT_EQ(quals(*r), c.quals);
        // Read through the accessor as well as the raw tag, since the accessor must find the tag
        // in the record as it stands after growing.
        EXPECT_EQ(std::string(r->getBIQuals()), c.bi);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), size_t(r->len)), c.seq);
        EXPECT_STREQ(r->qname, "flow");
        EXPECT_EQ(r->getCigarString(), std::to_string(c.seq.size()) + "M");
        const char* why = nullptr;
        // Walks the whole aux area up to the end of the data, so a wrong record length or a tag
        // written half over another is caught even when BI and BD read well.
        EXPECT_TRUE(bam1_aux_check(bam1_aux(&r->bam), r->bam.data + r->bam.data_len, &why)) << why;
        // With the room the cache reserves the buffer stays where it is.
        auto roomy = flowRead(c.seq, c.q, c.aux, 0);
        // The first read is built just to give extraSize() a record to measure, then the same read
        // is made again with that much room.
        auto sized = flowRead(c.seq, c.q, c.aux, f->extraSize(nullptr, &roomy->bam));
        const uint8_t* before = sized->bam.data;
        ASSERT_EQ(f->apply(sized.get()), sized.get());
        // An unchanged address proves that extraSize() covered all the filter added. Too small a
        // figure would make the record move to a larger buffer.
        EXPECT_EQ(sized->bam.data, before);
        EXPECT_EQ(text(*sized, "BD"), c.bd);
    }
}

// Compares the whole record byte for byte, so a partial edit counts as a change. The tag rows use
// read group g1, which the filter accepts, so there it is the tag alone that makes the read pass
// untouched.
TEST(UltimaReadFilter, PassesUnchanged) {
    std::unique_ptr<ReadFilter> f = make("UltimaReadFilter,rgid=g1");
    ASSERT_TRUE(f);
    ReadGroup g1, g2;
    g1.id = "g1";
    g2.id = "g2";
    const std::string tp = tpTag({0, 0, 0, 0});
    struct {
        const char* what;
        std::string aux;
        ReadGroup* rg;
        bool changed;
    } cases[] = {
        {"its read group", tp, &g1, true},
        {"another read group", tp, &g2, false},
        {"no read group", tp, nullptr, false},
        {"no tp, BI present", zTag("BI", "0000"), &g1, false},
        {"tp of unsigned bytes", tpTag({0, 0, 0, 0}, 'C'), &g1, false},
        {"tp not an array", "tpc\x01", &g1, false},
        {"t0 not text", tp + "t0c\x01", &g1, false},
    };
    for (const auto& c : cases) {
        auto r = flowRead("ACGT", {30, 30, 30, 30}, c.aux);
        r->rg = c.rg;
        const std::string before(reinterpret_cast<const char*>(r->bam.data), size_t(r->bam.data_len));
        EXPECT_EQ(f->apply(r.get()), r.get()) << c.what;
        const std::string after(reinterpret_cast<const char*>(r->bam.data), size_t(r->bam.data_len));
        EXPECT_EQ(before != after, c.changed) << c.what;
    }
    // A Read that is no BAMRead has no record to take tags from and must come back as the same
    // object.
    Read plain;
    EXPECT_EQ(f->apply(&plain), &plain);
}

// A nonzero serial marks a read that a cache holds, so apply() must return a new object, owned by
// the caller, and leave the original's tags and qualities as they were. The fields outside the
// record, such as tid, must follow into the copy.
TEST(UltimaReadFilter, ChangesACopyOfACachedRead) {
    std::unique_ptr<ReadFilter> f = make("UltimaReadFilter,keep_oq=true");
    auto r = flowRead("ACGT", {30, 31, 32, 33}, tpTag({0, 0, 0, 0}));
    r->serial = 9;
    r->tid = 3;
    Read* got = f->apply(r.get());
    ASSERT_NE(got, r.get());
    std::unique_ptr<Read> owned(got);
    auto* out = static_cast<BAMRead*>(got);
    // OQ keeps the qualities from before the change: 30 to 33 plus 33 are the characters '?', '@',
    // 'A' and 'B'.
    EXPECT_EQ(text(*out, "OQ"), "?@AB");
    EXPECT_EQ(quals(*out), (std::vector<int>{40, 40, 40, 40}));
    EXPECT_EQ(out->tid, 3);
    EXPECT_EQ(text(*r, "BI"), "<none>");
    EXPECT_EQ(quals(*r), (std::vector<int>{30, 31, 32, 33}));
}

// "+5?I" decodes to 10, 20, 30 and 40. By default the restore drops OQ, BI and BD, and each of the
// two remove options keeps its own tags when false. XX stands for the tags that must survive the
// removal beside it.
TEST(UltimaReadFilter, RestoresFromOQ) {
    const std::string tags = zTag("OQ", "+5?I") + zTag("BI", "IIII") + zTag("BD", "IIII") + zTag("XX", "x");
    struct {
        const char* filterText;
        std::vector<int> quals;
        const char* oq;
        const char* bi;
    } cases[] = {
        {"UltimaReadFilter,use_oq=true", {10, 20, 30, 40}, "<none>", "<none>"},
        {"UltimaReadFilter,use_oq=true,remove_oq=false", {10, 20, 30, 40}, "+5?I", "<none>"},
        {"UltimaReadFilter,use_oq=true,remove_bi_bd=false", {10, 20, 30, 40}, "<none>", "IIII"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f = make(c.filterText);
        ASSERT_TRUE(f) << c.filterText;
        // Restoring adds no bytes to the record, so the answer is 0 without looking at either
        // argument, and null is accepted for both.
        EXPECT_EQ(f->extraSize(nullptr, nullptr), 0);
        auto r = flowRead("ACGT", {1, 1, 1, 1}, tags);
        ASSERT_EQ(f->apply(r.get()), r.get());
        EXPECT_EQ(quals(*r), c.quals) << c.filterText;
        EXPECT_EQ(text(*r, "OQ"), c.oq) << c.filterText;
        EXPECT_EQ(text(*r, "BI"), c.bi) << c.filterText;
        EXPECT_EQ(text(*r, "XX"), "x") << c.filterText;
    }
    std::unique_ptr<ReadFilter> f = make("UltimaReadFilter,use_oq=true");
    // Three qualities for four bases cannot be assigned, so the run stops instead of restoring a
    // part.
    auto bad = flowRead("ACGT", {1, 1, 1, 1}, zTag("OQ", "+5?"));
    EXPECT_THROW(f->apply(bad.get()), RuntimeError);
}

// Each row breaks one length for a read of four bases. A BI or BD of the wrong length is an error
// even though a good one would be overwritten, and with keep_oq an OQ that is present but empty
// counts as a wrong length, not as absent.
TEST(UltimaReadFilter, MalformedTagsStopTheRun) {
    std::unique_ptr<ReadFilter> f = make("UltimaReadFilter,keep_oq=true");
    const std::string tp = tpTag({0, 0, 0, 0});
    struct {
        std::string aux;
        const char* message;
    } cases[] = {
        {tpTag({0, 0, 0}), "tp tag length is different from the read length for read flow.\n"},
        {tp + zTag("t0", "III"), "t0 tag length is different from the read length for read flow.\n"},
        {tp + zTag("BI", "IIIII"), "Read flow has BI length not consistent with seq length\n"},
        {tp + zTag("BD", "I"), "Read flow has BD length not consistent with seq length\n"},
        {tp + zTag("OQ", ""), "Read flow has OQ length not consistent with seq length\n"},
    };
    for (const auto& c : cases) {
        auto r = flowRead("ACGT", {30, 30, 30, 30}, c.aux);
        try {
            f->apply(r.get());
            // Reached when nothing was thrown. It records the failure without throwing, so the
            // handler below does not take it for the expected error.
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(UltimaReadFilter, OptionFaults) {
    struct {
        const char* filterText;
        const char* message;
    } cases[] = {
        {"UltimaReadFilter,flat_base_qual=300", "UltimaReadFilter: flat_base_qual val 300 is out of range [0, 255]\n"},
        {"UltimaReadFilter,flat_ins_qual=-1", "UltimaReadFilter: flat_ins_qual val -1 is out of range [0, 255]\n"},
        {"UltimaReadFilter,flat_del_qual=x", "UltimaReadFilter: Invalid flat_del_qual value x\n"},
        {"UltimaReadFilter,flat_del_qual=20q", "UltimaReadFilter: Invalid flat_del_qual value 20q\n"},
        // decimal or 0x: the once-octal form is refused, never read as 8
        {"UltimaReadFilter,flat_del_qual=010", "UltimaReadFilter: Invalid flat_del_qual value 010\n"},
        {"UltimaReadFilter,keep_oq=yes", "UltimaReadFilter: Unknown keep_oq val yes\n"},
        {"UltimaReadFilter,remove_oq=true", "UltimaReadFilter: remove_oq should be used with use_oq=true\n"},
        {"UltimaReadFilter,use_oq=true,remove_bi_bd=1", "UltimaReadFilter: Unknown remove_bi_bd val 1\n"},
        {"UltimaReadFilter,oq=1", "Error: UltimaReadFilter: Unknown option oq\n"},
    };
    // A fault gives a null filter and exactly one message on stderr, compared in full. The capture
    // starts before the filter is made because the options are parsed there.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f = make(c.filterText);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(f) << c.filterText;
    }
    // A comma with nothing behind it is no option and no fault.
    std::unique_ptr<ReadFilter> f = make("UltimaReadFilter,");
    EXPECT_TRUE(f);
    testing::internal::CaptureStderr();
    readFilterRegistry().at("UltimaReadFilter")->printHelp("UltimaReadFilter");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UltimaReadFilter option:\n\n  --read_filter UltimaReadFilter,flat_base_qual=INT,keep_oq=true/false\n"
              "\n  --read_filter UltimaReadFilter,use_oq=true\n\n  --read_filter UltimaReadFilter,rgid=RG\n");
}
