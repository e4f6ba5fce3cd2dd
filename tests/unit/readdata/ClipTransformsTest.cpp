// CIGAR simplification: the two passes and the in-place transform.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/filters/ClipTransforms.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "ReadTestUtil.h"

using readtest::parseCigar;
using readtest::RecordSpec;

namespace {

// Turns packed CIGAR operations into text, so the tables below can hold plain strings and a failed
// check prints something readable.
std::string show(const std::vector<uint32_t>& c) { return Read::cigarToString(int(c.size()), c.data()); }

// Runs the first pass alone, without the merging of indel runs that simplifyCigar shows in the
// second test.
std::string normalized(const std::string& text) {
    std::vector<uint32_t> c = parseCigar(text);
    return show(normalizeCigar(int(c.size()), c.data()));
}

std::string simplified(const std::string& text) {
    std::vector<uint32_t> c = parseCigar(text);
    return show(simplifyCigar(int(c.size()), c.data()));
}

// A BAM-backed read whose record carries its end as read from a file.
std::unique_ptr<BAMRead> fileRead(const RecordSpec& s) {
    // The record is a local, so the BAMRead must take what it needs from it in its constructor.
    readtest::RecordPtr r;
    readtest::fillRecord(r.get(), s);
    // The end has to be stored before the read is built. The transform test compares it with the
    // end recomputed from the rewritten CIGAR, which would prove nothing if the cached value had
    // never been filled in.
    r.get()->cached_end = bam1_record_end(r.get());
    return std::unique_ptr<BAMRead>(new BAMRead(r.get(), nullptr, 0));
}

}  // namespace

TEST(NormalizeCigar, FoldsIndelsAtClipBoundaries) {
    // Each row is input, then expected text. An insertion beside a soft clip joins it, as both
    // consume read bases only: 5S3I becomes 8S. A deletion beside a clip is filled from the clip's
    // bases: 5S3D10M turns 3 clipped bases into matches, giving 2S13M, while 3S5D10M runs out of
    // clip and keeps 2D. A deletion at an unclipped end is dropped, = and X become M, and an indel
    // pair inside the alignment is left for the other pass.
    const char* cases[][2] = {
        {"5S3I10M", "8S10M"},  {"10M3I5S", "10M8S"},   {"3I10M", "3I10M"},     {"5S3D10M", "2S13M"},
        {"3S5D10M", "3M2D10M"}, {"10M3D", "10M"},       {"10M3D5S", "13M2S"},   {"10M5D3S", "10M2D3M"},
        {"3=2X4M", "9M"},       {"2M0I3M", "5M"},       {"5S5D10M", "15M"},     {"4H5S3I10M2H", "4H8S10M2H"},
        {"10M3I2D10M", "10M3I2D10M"}, {"5M3D3S", "8M"},
    };
    for (const auto& c : cases) EXPECT_EQ(c[1], normalized(c[0])) << c[0];
}

TEST(SimplifyCigar, CollapsesIndelRuns) {
    // Within a run of adjacent indels the inserted and deleted lengths are summed and the shared
    // part becomes a match. 3I2D shares 2, so 10M3I2D10M gives 10+2=12M, then 1I, then 10M. 1D1I1D
    // sums to 2D and 1I, which leaves 1M and 1D.
    const char* cases[][2] = {
        {"10M3I2D10M", "12M1I10M"}, {"10M2D2I10M", "22M"}, {"10M1D1I1D10M", "11M1D10M"}, {"10M2I10M", "10M2I10M"},
    };
    for (const auto& c : cases) EXPECT_EQ(c[1], simplified(c[0])) << c[0];
    // Calls the collapsing pass directly on a CIGAR that is nothing but indels, so no neighbouring
    // match can absorb the new 2M and the order shows: the match first, the remainder after it.
    std::vector<uint32_t> c = parseCigar("3I2D");
    EXPECT_EQ("2M1I", show(collapseIndelRuns(int(c.size()), c.data())));
}

TEST(SimplifyCigarTransform, RewritesACopy) {
    std::unique_ptr<ReadFilter> f(makeReadFilter("SimplifyCigarTransform"));
    ASSERT_TRUE(f);
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    struct Case {
        const char* cigar;
        const char* want;
        // Expected move of the alignment end, in reference bases. Only dropping a trailing
        // deletion moves it: 3=2X20M3D spans 28 bases and 25M spans 25, hence -3.
        int endShift;
    } cases[] = {
        {"10M3I2D10M", "12M1I10M", 0},  // bad shape: indel pair collapsed
        {"10M2I10M", "10M2I10M", 0},    // well shaped: unchanged
        {"3=2X20M3D", "25M", -3},       // the trailing deletion leaves the end
        {"5S3I10M", "8S10M", 0},
    };
    for (const Case& c : cases) {
        RecordSpec s("rd", 0, 0, 100, c.cigar);
        s.aux = readtest::zTag("RG", "grp1");
        auto r = fileRead(s);
        // Taken before the transform runs, as it is the reference point for both the untouched
        // input and the shifted result.
        const Locus end = r->getAlignmentEnd();
        const std::string bases(reinterpret_cast<const char*>(r->getBases()), size_t(r->getLength()));
        // The position in the table picks the filter: rows 0 and 2 use the original, rows 1 and 3
        // the clone, so both are seen to work.
        ReadFilter& use = (&c - cases) % 2 ? *copy : *f;
        const std::string oldCigar = r->getCigarString();
        // These two fields sit on the read object, not in its BAM record, so copying the record
        // alone would lose them. The checks on out below expect 3 and 7 again.
        r->input = 3;
        r->mtid = 7;  // as translated by the cache
        Read* got = use.apply(r.get());
        ASSERT_NE(nullptr, got) << c.cigar;
        // Takes ownership only of a new read. When the filter hands back its argument, r already
        // owns it and a second owner would delete it twice.
        std::unique_ptr<Read> owned(got != r.get() ? got : nullptr);
        // The given read is never changed: other views of the cache share it.
        EXPECT_EQ(oldCigar, r->getCigarString()) << c.cigar;
        EXPECT_EQ(end, r->getAlignmentEnd()) << c.cigar;
        // A new read is made exactly when the CIGAR changes; the 10M2I10M row must return the same
        // pointer.
        EXPECT_EQ(c.want == oldCigar, got == r.get()) << c.cigar;
        BAMRead* out = dynamic_cast<BAMRead*>(got);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.want, out->getCigarString()) << c.cigar;
        EXPECT_EQ(end + c.endShift, out->getAlignmentEnd()) << c.cigar;
        // Recomputes the end from the record's own CIGAR, so a cached end left over from the old
        // CIGAR would show up here.
        EXPECT_EQ(end + c.endShift, bam1_record_end(&out->bam)) << c.cigar;
        EXPECT_EQ(bases, std::string(reinterpret_cast<const char*>(out->getBases()), size_t(out->getLength())));
        EXPECT_EQ(7, out->mtid);
        EXPECT_EQ(3, out->input);
        // Tags lie behind the CIGAR and the bases in a BAM record, so a shorter CIGAR shifts them.
        // Finding RG intact shows they moved along. The pointer is at the type byte, hence the + 1
        // for the text.
        const uint8_t* rg = bam1_aux_find(&out->bam, "RG");
        ASSERT_NE(nullptr, rg) << c.cigar;
        EXPECT_STREQ("grp1", reinterpret_cast<const char*>(rg + 1));
        EXPECT_EQ(0u, out->combinedFlag() & 0x100000) << c.cigar;
    }
    // A read that is not BAM-backed has no record to rewrite and comes back as the same pointer.
    Read plain;
    EXPECT_EQ(&plain, f->apply(&plain));
}

namespace {

struct HpCase {
    // Appended directly to the filter name, so it is either empty or starts with a comma.
    const char* opts;
    uint16_t flag;
    std::string cigar;
    std::string seq;
    std::string wantCigar;  // empty: the read passes unchanged
};

std::string rep(const char* unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(Clip3EndSoftclipNearHomopolymer, RemovesTheClipNextToARun) {
    // 66 + 12 + 2 = 80 aligned bases, then 20 clipped ones. The run of 12 A ends 2 bases before
    // the clip, which is why max_dist_to_hp=2 still removes the clip and 1 does not, and why
    // min_hp_len=13 finds no run.
    const std::string fwd = rep("CGT", 22) + std::string(12, 'A') + "CG" + std::string(20, 'T');
    // The mirrored layout for reverse reads: 20 clipped bases, 2 between, the run of 12, then 66
    // more.
    const std::string rev = std::string(20, 'T') + "GC" + std::string(12, 'A') + rep("TGC", 22);
    // Two runs of 4 in the 9-base window: the one at the clip decides.
    const std::string tie = rep("CGT", 30) + "GGGGTAAAA" + "CCC";
    const HpCase cases[] = {
        {"", 0, "80M20S", fwd, "80M"},
        {",max_dist_to_hp=1", 0, "80M20S", fwd, ""},
        {",max_dist_to_hp=2", 0, "80M20S", fwd, "80M"},
        {",min_hp_len=13", 0, "80M20S", fwd, ""},
        {"", 0x10, "20S80M", rev, "80M"},
        {"", 0x10, "80M20S", fwd, ""},  // a reverse read's 3' end is its start
        {"", 0, "20S80M", rev, ""},
        {"", 4, "80M20S", fwd, ""},
        {",min_hp_len=4,max_dist_to_hp=1", 0, "99M3S", tie, "99M"},
        {"", 0x10, "5H20S80M", rev, "5H80M"},
        {"", 0, "80M20S5H", fwd, "80M5H"},
        {"", 0x10, "20S80M", rev.substr(0, 20) + std::string(80, 'C'), "80M"},
    };
    for (const HpCase& c : cases) {
        std::unique_ptr<ReadFilter> f(
            makeReadFilter((std::string("Clip3EndSoftclipNearHomopolymerReadTransform") + c.opts).c_str()));
        ASSERT_TRUE(f) << c.opts;
        // Options must survive cloning, so every row below runs through both the filter and its
        // copy.
        std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
        RecordSpec s("hp", c.flag, 0, 100, c.cigar, -1, -1, 0, c.seq);
        std::vector<uint8_t> q;
        // The values repeat after 40 while the leading cut is 20, so qualities that were not
        // shifted together with the bases cannot match by chance.
        for (size_t i = 0; i < c.seq.size(); ++i) q.push_back(uint8_t(i % 40));
        s.quals = q;
        s.aux = readtest::zTag("XY", std::string(c.seq.size(), 'B'));
        for (ReadFilter* use : {f.get(), copy.get()}) {
            auto r = readtest::makeRead(s);
            r->input = 2;
            Read* got = use->apply(r.get());
            std::unique_ptr<Read> owned(got != r.get() ? got : nullptr);
            if (c.wantCigar.empty()) {
                EXPECT_EQ(r.get(), got) << c.opts << " " << c.cigar << " " << c.flag;
                continue;
            }
            ASSERT_NE(r.get(), got) << c.opts << " " << c.cigar << " " << c.flag;
            auto* out = dynamic_cast<BAMRead*>(got);
            ASSERT_NE(nullptr, out);
            EXPECT_EQ(c.wantCigar, out->getCigarString());
            // Soft-clipped bases cover no reference, so removing them moves neither the start nor
            // the end, even for a clip at the front.
            EXPECT_EQ(r->getAlignmentStart(), out->getAlignmentStart());
            EXPECT_EQ(r->getAlignmentEnd(), out->getAlignmentEnd());
            // For a reverse read the 20 bases go from the front, so the kept part starts at offset
            // 20 of the input; otherwise it starts at 0.
            const size_t from = (c.flag & 0x10) ? 20 : 0, keep = size_t(out->getLength());
            EXPECT_EQ(c.seq.size() - (c.cigar == "99M3S" ? 3 : 20), keep);
            EXPECT_EQ(c.seq.substr(from, keep), std::string(reinterpret_cast<const char*>(out->getBases()), keep));
            EXPECT_EQ(0, memcmp(out->getQuals(), q.data() + from, keep));
            EXPECT_EQ(2, out->input);
            // Tags are kept whole.
            const uint8_t* xy = bam1_aux_find(&out->bam, "XY");
            ASSERT_NE(nullptr, xy);
            EXPECT_EQ(std::string(c.seq.size(), 'B'), std::string(reinterpret_cast<const char*>(xy + 1)));
        }
    }
}

TEST(Clip3EndSoftclipNearHomopolymer, OptionsAndDebugLine) {
    // Starts as true so that the check below proves the failed creation cleared it.
    bool made = true;
    EXPECT_EQ("Error: read filter Clip3EndSoftclipNearHomopolymerReadTransform parameter min_hp_len value 3 is not in "
              "[4, 2147483647]\n",
              readtest::filterFaults(
                  [] { return makeReadFilter("Clip3EndSoftclipNearHomopolymerReadTransform,min_hp_len=3"); }, &made));
    EXPECT_FALSE(made);
    std::unique_ptr<ReadFilter> f(makeReadFilter("Clip3EndSoftclipNearHomopolymerReadTransform,debug=1"));
    ASSERT_TRUE(f);
    const std::string fwd = rep("CGT", 22) + std::string(12, 'A') + "CG" + std::string(20, 'T');
    auto r = readtest::makeRead(RecordSpec("dbg", 0, 0, 100, "80M20S", -1, -1, 0, fwd));
    // Capturing starts after the filter is made, so the text compared comes from apply alone.
    testing::internal::CaptureStderr();
    std::unique_ptr<Read> out(f->apply(r.get()));
    // The line holds the name, flag and CIGAR, then the 15 bases before the clip (one T, the run
    // of 12 A, and CG), and last the run length 12 and its distance 2 from the clip.
    EXPECT_EQ("dbg\t0\t80M20S\tT" + std::string(12, 'A') + "CG\trep -A rl 12 dist 2\n",
              testing::internal::GetCapturedStderr());
}
