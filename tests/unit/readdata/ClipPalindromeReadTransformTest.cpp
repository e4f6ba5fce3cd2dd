// Palindrome clipping: which reads qualify, the window compared against the
// reference, and the hard-clipped replacement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/filters/ClipPalindromeReadTransform.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"

using readtest::RecordSpec;
using readtest::zTag;

namespace {

// Reads the string backwards and swaps each base for its partner, so "AACG" becomes "GCAA" and
// then "CGTT". The last branch turns everything except A, C and G into A, so the input has to be
// upper-case ACGT.
std::string revcomp(const std::string& s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return r;
}

// A 1000-base random reference "c1" and a read group whose header knows it.
struct Fixture {
    // Member order matters here: members are destroyed in reverse, so the directory outlives the
    // FASTA handle opened inside it, and "none" exists before the header that is built from it.
    testutil::TempDir dir{"qv_palindrome"};
    std::string ref;
    std::unique_ptr<FAHandle> fa;
    std::vector<BAMHandle*> none;
    ReadFileHeader header{none, nullptr, 1};
    ReadGroup rg;
    Fixture() {
        // The fixed seed gives the same reference on every run, so a failing row can be
        // reproduced.
        std::mt19937 rng(7);
        for (int i = 0; i < 1000; ++i) ref += "ACGT"[rng() % 4];
        const std::string path = dir.write("ref.fa", ">c1\n" + ref + "\n");
        writeFileIndex(path);
        fa.reset(new FAHandle(path.c_str()));
        Contig c;
        c.name = "c1";
        c.length = 1000;
        header.contigs.push_back(c);
        // The read group points into this same object, so a Fixture has to stay where it was
        // built.
        rg.header = &header;
    }
    static void writeFileIndex(const std::string& path) {
        // Index columns: name, 1000 bases, first base at byte 4 (after the four bytes of ">c1" and
        // its newline), 1000 bases per line, 1001 bytes per line with the newline.
        testutil::writeFile(path + ".fai", "c1\t1000\t4\t1000\t1001\n");
    }
    // Builds a read from a spec. The read keeps the address of this fixture's read group, so the
    // fixture must outlive it.
    std::unique_ptr<BAMRead> read(const RecordSpec& s) {
        readtest::RecordPtr r;
        readtest::fillRecord(r.get(), s);
        // The end is computed from the record, so this has to follow fillRecord.
        r.get()->cached_end = bam1_record_end(r.get());
        return std::unique_ptr<BAMRead>(new BAMRead(r.get(), &rg, 0));
    }
};

// Returns null when the text does not parse or names another kind of filter, so callers can assert
// on the result.
std::unique_ptr<ClipPalindromeReadTransform> make(const char* filterText) {
    std::unique_ptr<ReadFilter> f = makeReadFilter(filterText);
    auto* p = dynamic_cast<ClipPalindromeReadTransform*>(f.get());
    // Ownership moves only after the cast succeeds; otherwise f still deletes the filter.
    if (p) f.release();
    return std::unique_ptr<ClipPalindromeReadTransform>(p);
}

struct PalCase {
    const char* what;
    const char* filterText;
    uint16_t flag;
    const char* cigar;
    int isize;
    int mismatches;     // read bases of the palindrome part changed
    const char* want;   // CIGAR of the replacement, "" when unchanged
};

}  // namespace

TEST(ClipPalindromeReadTransform, ClipsFragmentReadThrough) {
    Fixture fx;
    const uint16_t fwd = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE;
    const uint16_t rev = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE;
    // With the default fraction, 14 of 15 matches (0.93) is enough and 12 of 15 (0.8) is not. With
    // a fraction of 1, 15 of 15 still passes, so the limit is inclusive.
    const PalCase cases[] = {
        {"forward, all 15 match", "ClipPalindromeReadTransform", fwd, "10S90M", 200, 0, "10H90M"},
        {"14 of 15 with fraction 1", "ClipPalindromeReadTransform,min_match_fraction=1", fwd, "10S90M", 200, 1, ""},
        {"14 of 15 by default", "ClipPalindromeReadTransform", fwd, "10S90M", 200, 1, "10H90M"},
        {"15 of 15 with fraction 1", "ClipPalindromeReadTransform,min_match_fraction=1", fwd, "10S90M", 200, 0,
         "10H90M"},
        {"too many mismatches", "ClipPalindromeReadTransform", fwd, "10S90M", 200, 3, ""},
        {"insertion as clip", "ClipPalindromeReadTransform", fwd, "10I90M", 200, 0, "10H90M"},
        {"hard clip first", "ClipPalindromeReadTransform", fwd, "5H10S90M", 200, 0, ""},
        {"not proper pair", "ClipPalindromeReadTransform", uint16_t(fwd & ~BAM_FPROPER_PAIR), "10S90M", 200, 0, ""},
        {"zero insert size", "ClipPalindromeReadTransform", fwd, "10S90M", 0, 0, ""},
        {"same strand", "ClipPalindromeReadTransform", uint16_t(fwd | BAM_FREVERSE), "10S90M", 200, 0, ""},
        {"mate unmapped", "ClipPalindromeReadTransform", uint16_t(fwd | BAM_FMUNMAP), "10S90M", 200, 0, ""},
        {"reverse, clip at the end", "ClipPalindromeReadTransform", rev, "90M10S", -200, 0, "90M10H"},
        {"reverse, larger palindrome", "ClipPalindromeReadTransform,min_palindrome_size=8", rev, "90M10S", -200, 0,
         "90M10H"},
        {"every base clipped", "ClipPalindromeReadTransform", fwd, "100S", 200, 0, ""},
    };
    for (const PalCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ClipPalindromeReadTransform> proto(make(c.filterText));
        ASSERT_TRUE(proto);
        ASSERT_TRUE(proto->init(&fx.header, fx.fa.get(), nullptr));
        FAHandle walkerRef(*fx.fa);
        // The clone is used without an init call of its own, so it has to carry over what init set
        // on the prototype. walkerRef is declared first and therefore outlives the clone that was
        // given its address.
        std::unique_ptr<ReadFilter> f(proto->clone(&walkerRef));
        const bool reverse = c.flag & BAM_FREVERSE;
        // Length of the compared stretch: the 10 clipped bases plus the minimum palindrome, 18
        // when min_palindrome_size is 8.
        const int g = 10 + proto->minPalindromeSize;
        std::string seq;
        int pos, mpos;
        if (!reverse) {
            // Fragment [100, 300): the read's first g bases read back the
            // fragment's last g reference bases.
            pos = 100;
            mpos = 200;
            // With g = 15 this is the reverse complement of ref [285, 300) followed by ref from
            // 105. Under 10S90M at 100, read base 10 aligns to 100, so base 15 aligns to 105 and
            // the rest of the read matches.
            seq = revcomp(fx.ref.substr(size_t(300 - g), size_t(g))) + fx.ref.substr(size_t(100 + g - 10));
            seq.resize(100);
            // Each change swaps in a different base, starting at read base 2, so the number of
            // mismatches is exact.
            for (int k = 0; k < c.mismatches; ++k) seq[size_t(2 + k)] = seq[size_t(2 + k)] == 'A' ? 'C' : 'A';
        } else {
            // Mate at 100: the read's last g bases read back ref [100, 100 + g).
            pos = 210;
            mpos = 100;
            // With g = 15 this is ref [210, 295) plus 15 palindrome bases. 90M from 210 ends at
            // 300, which is 200 past the mate start, as the insert size says.
            seq = fx.ref.substr(210, size_t(100 - g)) + revcomp(fx.ref.substr(100, size_t(g)));
        }
        // The tag strings change letter halfway, so a cut at the wrong end shows up as wrong
        // letter counts.
        RecordSpec s("frag", c.flag, 0, pos, c.cigar, 0, mpos, c.isize, seq, {},
                     zTag("BI", std::string(50, 'a') + std::string(50, 'b')) +
                         zTag("BD", std::string(50, 'c') + std::string(50, 'd')));
        auto r = fx.read(s);
        r->input = 2;
        const std::string oldCigar = r->getCigarString();
        Read* got = f->apply(r.get());
        ASSERT_NE(got, nullptr);
        // apply returns either the read it was given or a new one the caller must delete. Owning
        // it only when it differs avoids deleting r twice.
        std::unique_ptr<Read> owned(got != r.get() ? got : nullptr);
        EXPECT_EQ(oldCigar, r->getCigarString());  // the given read never changes
        if (!*c.want) {
            EXPECT_EQ(got, r.get());
            continue;
        }
        ASSERT_NE(got, r.get());
        BAMRead* out = dynamic_cast<BAMRead*>(got);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getCigarString(), c.want);
        // Soft clips and insertions consume no reference, so dropping them moves neither the start
        // nor the end.
        EXPECT_EQ(out->pos, r->pos);
        EXPECT_EQ(out->end, r->end);
        EXPECT_EQ(out->input, 2);
        EXPECT_EQ(out->rg, &fx.rg);
        ASSERT_EQ(out->len, 90);
        const std::string bases(reinterpret_cast<const char*>(out->getBases()), 90);
        // Only the 10 clipped bases go; the aligned palindrome bases beyond them stay in the read.
        EXPECT_EQ(bases, reverse ? seq.substr(0, 90) : seq.substr(10));
        EXPECT_EQ(std::string(out->getBIQuals()), reverse ? std::string(50, 'a') + std::string(40, 'b')
                                                          : std::string(40, 'a') + std::string(50, 'b'));
        EXPECT_EQ(std::string(out->getBDQuals()).size(), 90u);
        // Hard clips consume no query, so only 90M counts.
        EXPECT_EQ(cigar_query_length(&out->bam), 90);
    }
}

// Each read carries the palindrome exactly where its window lies, so only the
// rule a row names can keep it from being clipped.
TEST(ClipPalindromeReadTransform, StrandAndPositionRules) {
    Fixture fx;
    const uint16_t fwd = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE;
    const uint16_t rev = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE;
    struct {
        const char* what;
        uint16_t flag;
        int pos;
        const char* cigar;
        int mpos, isize;
        const char* want;  // "" when unchanged
    } cases[] = {
        {"forward, window at the fragment end", fwd, 100, "10S90M", 200, 50, "10H90M"},
        {"forward, window starts before the read", fwd, 100, "10S90M", 200, 10, ""},
        {"forward, negative insert: clip at the end", fwd, 100, "90M10S", 200, -50, "90M10H"},
        {"forward, start past insert size plus mate start", fwd, 100, "90M10S", 20, -50, ""},
        {"forward, negative insert: window past the read end", fwd, 100, "90M10S", 200, -80, ""},
        {"reverse, end past the mate start", rev, 100, "10S90M", 188, 50, "10H90M"},
        {"reverse, end just at mate start + 1", rev, 100, "10S90M", 189, 50, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ClipPalindromeReadTransform> f(make("ClipPalindromeReadTransform"));
        ASSERT_TRUE(f->init(&fx.header, fx.fa.get(), nullptr));
        const bool reverse = c.flag & BAM_FREVERSE;
        // The 5 is the default minimum palindrome size written out, so it has to change together
        // with that default.
        const int len = 100, g = 10 + 5;
        const int anchor = reverse ? c.mpos - 1 : c.pos + std::abs(c.isize);
        // A positive insert size puts the window just before the anchor, otherwise just after it.
        // Row one: anchor 150, window [135, 150). Insert size -80: anchor 180, window [181, 196),
        // which runs past the read end at 190.
        const int ws = c.isize > 0 ? anchor - g : anchor + 1;
        // A negative start would wrap to a huge value in the size_t cast below.
        ASSERT_GE(ws, 0);
        std::string seq = fx.ref.substr(size_t(c.pos), size_t(len));
        const std::string pal = revcomp(fx.ref.substr(size_t(ws), size_t(g)));
        // The palindrome overwrites the end of the read that the window is compared with: bases 0
        // to 14 for a positive insert size, otherwise 85 to 99.
        seq.replace(c.isize > 0 ? 0 : size_t(len - g), size_t(g), pal);
        auto r = fx.read(RecordSpec("p", c.flag, 0, c.pos, c.cigar, 0, c.mpos, c.isize, seq));
        Read* got = f->apply(r.get());
        std::unique_ptr<Read> owned(got != r.get() ? got : nullptr);
        // An untouched read is recognised by its pointer and mapped to "", the table's mark for
        // unchanged.
        EXPECT_EQ(got == r.get() ? std::string() : got->getCigarString(), c.want);
    }
}

TEST(ClipPalindromeReadTransform, WindowOutsideTheContigLeavesTheRead) {
    Fixture fx;
    std::unique_ptr<ClipPalindromeReadTransform> f(make("ClipPalindromeReadTransform"));
    ASSERT_TRUE(f->init(&fx.header, fx.fa.get(), nullptr));
    // The fragment would end at 1100, past the contig.
    auto r = fx.read(RecordSpec("x", BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE, 0, 900, "10S90M", 0, 1000, 200));
    // The window would be [1085, 1100), beyond the 1000-base contig, and the same pointer has to
    // come back.
    EXPECT_EQ(f->apply(r.get()), r.get());
    // A read that is not a BAMRead also passes through as it is.
    Read plain;
    EXPECT_EQ(f->apply(&plain), &plain);
}

TEST(ClipPalindromeReadTransform, OptionsAndReference) {
    struct {
        const char* filterText;
        const char* message;
    } cases[] = {
        {"ClipPalindromeReadTransform,min_match_fraction=1.5",
         "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"},
        {"ClipPalindromeReadTransform,min_palindrome_size=1",
         "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
        {"ClipPalindromeReadTransform,min_palindrome_size=5x",
         "ClipPalindromeReadTransform: Invalid min_palindrome_size value 5x\n"},
        {"ClipPalindromeReadTransform,min_match_fraction=nan",
         "ClipPalindromeReadTransform: Invalid min_match_fraction value nan\n"},
        {"ClipPalindromeReadTransform,size=3", "Error: ClipPalindromeReadTransform: Unknown option size\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f(makeReadFilter(c.filterText));
        // The text is compared exactly, newline included. 1.5 parses and then fails the range
        // check, while "nan" and "5x" are rejected as values.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(f) << c.filterText;
    }
    std::unique_ptr<ClipPalindromeReadTransform> f(
        make("ClipPalindromeReadTransform,min_palindrome_size=0x10,min_match_fraction=0.5"));
    ASSERT_TRUE(f);
    // Sizes may be given in hexadecimal: 0x10 is 16.
    EXPECT_EQ(f->minPalindromeSize, 16);
    EXPECT_DOUBLE_EQ(f->minMatchFraction, 0.5);
    testing::internal::CaptureStderr();
    // A missing reference makes init report and return false, even with a null header.
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ClipPalindromeReadTransform: requires reference\n");
}
