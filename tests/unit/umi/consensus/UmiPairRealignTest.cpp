// The template of a read-pair family, the common reference of an overlapping
// template pair, the realignment of pairs apart, and the local realignment of
// a family.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiAnchoredAlign.h"
#include "algo/umi/consensus/UmiPairRealign.h"
#include "readdata/reads/Read.h"

using namespace readtest;

namespace {

const int kBase = 1000;
const std::string& ref() {
    static const std::string r = [] {
        std::mt19937 g(11);
        std::string s;
        for (int i = 0; i < 600; ++i) s += "ACGT"[g() % 4];
        return s;
    }();
    return r;
}
std::string refAt(int from, int to) { return ref().substr(size_t(from - kBase), size_t(to - from)); }

const uint16_t kF1 = 0x1 | 0x20 | 0x40, kR2 = 0x1 | 0x10 | 0x80;

std::unique_ptr<BAMRead> read(const char* name, uint16_t flag, int pos, const char* cigar, const std::string& seq,
                              uint8_t qual = 30, const std::string& aux = "") {
    return makeRead(RecordSpec(name, flag, 0, pos, cigar, 0, 0, 0, seq, std::vector<uint8_t>(seq.size(), qual), aux));
}

std::string cig(const Read* r) { return r->getCigarString(); }

}  // namespace

TEST(UmiPairRealign, TemplateWithoutOuterClipsAmongTheFirst200) {
    for (const size_t clean : {size_t(150), size_t(220)}) {
        SCOPED_TRACE(clean);
        std::vector<std::unique_ptr<BAMRead>> keep;
        std::vector<ReadPair> pairs;
        for (size_t i = 0; i < 250; ++i) {
            keep.push_back(i == clean ? read("c", kF1, 1000, "50M", refAt(1000, 1050))
                                      : read("o", kF1, 1005, "5S45M", refAt(1000, 1050)));
            keep.push_back(read("r", kR2, 1030, "50M", refAt(1030, 1080)));
            pairs.emplace_back(keep[keep.size() - 2].get(), keep.back().get());
        }
        int overlapping, allEqual;
        const ReadPair t = choose_template_pair(pairs, overlapping, allEqual);
        EXPECT_EQ(overlapping, 250);
        EXPECT_EQ(allEqual, 0);
        size_t index = 0;
        while (pairs[index] != t) ++index;
        if (clean < 200)
            EXPECT_EQ(index, clean);
        else
            EXPECT_LT(index, 200u);
    }
}

TEST(UmiPairRealign, TemplateTiesByOverlapThenQuality) {
    const struct {
        uint8_t qa, qb;
        int want;
    } rows[] = {{40, 20, 0}, {20, 40, 1}};
    for (const auto& r : rows) {
        auto fa = read("a", kF1, 1000, "50M", refAt(1000, 1050), r.qa);
        auto ra = read("a", kR2, 1030, "50M", refAt(1030, 1080), r.qa);
        auto fb = read("b", kF1, 1000, "50M", refAt(1000, 1050), r.qb);
        auto rb = read("b", kR2, 1020, "50M", refAt(1020, 1070), r.qb);
        std::vector<ReadPair> pairs = {{fa.get(), ra.get()}, {fb.get(), rb.get()}};
        int overlapping, allEqual;
        EXPECT_EQ(choose_template_pair(pairs, overlapping, allEqual), pairs[size_t(r.want)]);
    }
}

TEST(UmiPairRealign, TemplateOfEmptyAndApartFamilies) {
    int overlapping = 7, allEqual = 7;
    EXPECT_EQ(choose_template_pair({}, overlapping, allEqual), ReadPair(nullptr, nullptr));
    EXPECT_EQ(overlapping, 0);
    EXPECT_EQ(allEqual, 1);
    // Reads without CIGAR have nothing to compare.
    auto a = read("a", kF1, 1000, "", "");
    auto b = read("a", kR2, 1300, "", "");
    std::vector<ReadPair> bare = {{a.get(), b.get()}, {a.get(), b.get()}};
    choose_template_pair(bare, overlapping, allEqual);
    EXPECT_EQ(allEqual, 1);
    // Apart: first and second reads are chosen on their own, by quality.
    auto f0 = read("p0", kF1, 1000, "50M", refAt(1000, 1050), 20);
    auto f1 = read("p1", kF1, 1000, "50M", refAt(1000, 1050), 30);
    auto s0 = read("p0", kR2, 1200, "50M", refAt(1200, 1250), 35);
    auto s1 = read("p1", kR2, 1200, "50M", refAt(1200, 1250), 25);
    std::vector<ReadPair> apart = {{f0.get(), s0.get()}, {f1.get(), s1.get()}};
    const ReadPair t = choose_template_pair(apart, overlapping, allEqual);
    EXPECT_EQ(overlapping, 0);
    EXPECT_EQ(allEqual, 0);
    EXPECT_EQ(t, ReadPair(f1.get(), s0.get()));
}

namespace {

// A mapped read stored without sequence and qualities (SEQ "*"), as a
// secondary alignment may be: its CIGAR spans bases the record does not hold.
std::unique_ptr<BAMRead> seqless(const char* name, uint16_t flag, int pos, const char* cigar) {
    RecordPtr r;
    const std::vector<uint32_t> c = parseCigar(cigar);
    const int32_t end = pos + int32_t(cigar_ref_length(c.data(), int(c.size())));
    EXPECT_EQ(bam1_fill(r.get(), name, int(strlen(name)), flag, 0, pos, end, 60, int(c.size()), c.data(), 0, 0, 0, 0,
                        "", nullptr, 0, nullptr),
              0);
    r.get()->cached_end = 0;
    return std::unique_ptr<BAMRead>(new BAMRead(r.get(), nullptr, 0));
}

}  // namespace

TEST(UmiPairRealign, FamilyWithReadsStoredWithoutSequence) {
    // Overlapping and apart families: a read without sequence has a quality
    // sum of 0, so the template is a pair that holds its bases.
    for (const int matePos : {1030, 1300}) {
        SCOPED_TRACE(matePos);
        auto f0 = seqless("s", kF1, 1000, "50M");
        auto r0 = seqless("s", kR2, matePos, "50M");
        auto f1 = read("q", kF1, 1000, "50M", refAt(1000, 1050), 2);
        auto r1 = read("q", kR2, matePos, "50M", refAt(matePos, matePos + 50), 2);
        ASSERT_EQ(f0->len, 0);
        std::vector<ReadPair> pairs = {{f0.get(), r0.get()}, {f1.get(), r1.get()}};
        int overlapping, allEqual;
        const ReadPair t = choose_template_pair(pairs, overlapping, allEqual);
        EXPECT_EQ(overlapping, matePos == 1030 ? 2 : 0);
        EXPECT_EQ(t, ReadPair(f1.get(), r1.get()));
    }
    // A family that needs realigning keeps going past the bare pair.
    auto f0 = seqless("s", kF1, 1000, "45M3D15M");
    auto r0 = seqless("s", kR2, 1037, "8M3D52M");
    std::vector<std::unique_ptr<BAMRead>> keep;
    std::vector<ReadPair> pairs = {{f0.get(), r0.get()}};
    const std::string mol = refAt(1000, 1045) + refAt(1048, 1100);
    for (const char* name : {"a", "b"}) {
        keep.push_back(read(name, kF1, 1000, "45M3D15M", mol.substr(0, 60)));
        keep.push_back(read(name, kR2, 1037, "8M3D52M", mol.substr(37)));
        pairs.emplace_back(keep[keep.size() - 2].get(), keep.back().get());
    }
    CreatedReads created;
    int64_t range[2] = {1000, 1100};
    realign_pair_group(UMIParam(), range, pairs, created);
    for (const ReadPair& p : pairs) EXPECT_NE(p.first, nullptr);
}

TEST(UmiPairRealign, GapExtendOfTheFamily) {
    EXPECT_EQ(family_gap_extend(8, 0), -1);
    EXPECT_EQ(family_gap_extend(0, 8), -1);
    EXPECT_EQ(family_gap_extend(7, 7), -2);
    EXPECT_EQ(family_gap_extend(0, 0), -2);
}

namespace {

// F forward over [1000 - lead, 1060) and R reverse over [1030, 1090), whose
// overlap segments give the common reference of the fragment.
CommonRefInput commonInput(const Read& F, const Read& R, int flc) {
    CommonRefInput in;
    in.readScoring = &read_scoring(-2);
    in.F = &F;
    in.R = &R;
    in.flc = flc;
    in.aB = 10;
    in.rlen = 50;
    in.tailF = 0;
    in.marginF = 20;
    in.qStartR = 0;
    in.qlen = 50;
    in.v = 10;
    in.marginR = 20;
    return in;
}

}  // namespace

TEST(UmiPairRealign, CommonReferenceStartsAtTheForwardReadsFirstBase) {
    const struct {
        int pos;
        const char* cigar;
        int flc;
        int result;
        int64_t start;
    } rows[] = {
        {1000, "60M", 0, 1, 1000},
        // a leading clip: the reference starts with the clipped bases
        {1005, "5S55M", 5, 1, 1000},
        // which may not lie before the contig
        {3, "5S55M", 5, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cigar + std::string(" at ") + std::to_string(r.pos));
        auto F = read("t", kF1, r.pos, r.cigar, refAt(1000, 1060));
        auto R = read("t", kR2, r.pos - r.flc + 30, "60M", refAt(1030, 1090));
        std::vector<char> C;
        int L = -1;
        int64_t range[2] = {1000, 1090};
        EXPECT_EQ(build_common_reference(commonInput(*F, *R, r.flc), C, L, range), r.result);
        EXPECT_EQ(L, 90);
        EXPECT_EQ(std::string(C.begin(), C.end()), refAt(1000, 1090));
        if (r.result) {
            EXPECT_EQ(range[0], r.start);
            EXPECT_EQ(range[1], r.start + 90);
        }
    }
}

TEST(UmiPairRealign, PairsApartOnTheirTemplateReads) {
    // Template second read: reverse, 100 bases ending at 1000 with a 4-base
    // trailing clip: laid out from 904.
    auto t0 = read("t", kF1, 505, "5S95M", refAt(1000, 1100));
    auto t1 = read("t", kR2, 904, "96M4S", refAt(1200, 1300));
    auto x0 = read("x", kF1, 500, "100M", refAt(1000, 1100));
    auto unmapped = read("x", 0x1 | 0x4 | 0x80, 500, "", refAt(1200, 1250));
    std::vector<ReadPair> pairs = {{t0.get(), t1.get()}, {x0.get(), unmapped.get()}};
    CreatedReads created;
    NonOverlapWindows w;
    EXPECT_EQ(realign_nonoverlap_pairs(UMIParam(), pairs, created, t0.get(), t1.get(), 0, 0, w), 1);
    EXPECT_EQ(w.anchor[0], 500);
    EXPECT_EQ(w.anchor[1], 904);
    ASSERT_EQ(w.pairs.size(), 2u);
    EXPECT_EQ(cig(w.pairs[0].first), "100M");
    EXPECT_EQ(w.pairs[0].first->pos, 500u);
    EXPECT_EQ(cig(w.pairs[0].second), "100M");
    EXPECT_EQ(w.pairs[0].second->pos, 904u);
    EXPECT_EQ(w.pairs[0].first->rg, nullptr);
    EXPECT_EQ(cig(w.pairs[1].first), "100M");
    EXPECT_EQ(w.pairs[1].first->pos, 500u);
    EXPECT_EQ(w.pairs[1].second, unmapped.get());
    EXPECT_EQ(created.size(), 3u);
    EXPECT_EQ(w.lead[0][0], 5);
    EXPECT_EQ(w.trail[1][0], 4);
    EXPECT_EQ(w.window[1][0], 904);
    // The unmapped read, placed at its mate, widened the second window.
    EXPECT_EQ(w.window[1][1], 904 + 504);
}

namespace {

// A fragment over [1000, 1100) without [1045, 1048): first reads forward
// over its first 60 bases, second reads reverse over its last 60.
struct DeletionFamily {
    std::string mol = refAt(1000, 1045) + refAt(1048, 1100);
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadPair> pairs;
    void add(const char* name, int fpos, const char* fcig, int rpos, const char* rcig, const std::string& rseq = "") {
        reads.push_back(read(name, kF1, fpos, fcig, mol.substr(0, 60)));
        reads.push_back(read(name, kR2, rpos, rcig, rseq.empty() ? mol.substr(37) : rseq));
        pairs.emplace_back(reads[reads.size() - 2].get(), reads.back().get());
    }
};

}  // namespace

TEST(UmiPairRealign, OverlappingFamilyOnItsCommonReference) {
    DeletionFamily fam;
    fam.add("a", 1000, "45M3D15M", 1037, "8M3D52M");
    fam.add("b", 1000, "45M15S", 1037, "8M3D52M");
    fam.add("c", 1000, "45M3D15M", 1048, "8S52M");
    const std::vector<ReadPair> before = fam.pairs;
    CreatedReads created;
    int64_t range[2] = {1000, 1100};
    EXPECT_EQ(realign_pair_group(UMIParam(), range, fam.pairs, created), 3);
    EXPECT_EQ(range[0], 1000);
    EXPECT_EQ(range[1], 1097);
    ASSERT_EQ(fam.pairs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cig(fam.pairs[i].first), "60M");
        EXPECT_EQ(fam.pairs[i].first->pos, 1000u);
        EXPECT_EQ(cig(fam.pairs[i].second), "60M");
        EXPECT_EQ(fam.pairs[i].second->pos, 1037u);
        EXPECT_EQ(fam.pairs[i].second->flag, kR2);
    }
    EXPECT_EQ(created.size(), 6u);
    // The family's reads are untouched.
    EXPECT_EQ(cig(before[1].first), "45M15S");
    EXPECT_EQ(before[2].second->pos, 1048u);
}

TEST(UmiPairRealign, UnalignableReadDropsItsPair) {
    // With outer clips on the template every read is padded softly with
    // 'N's, and a read of 'N's finds nothing to align to.
    DeletionFamily fam;
    fam.add("a", 1003, "3S42M3D15M", 1037, "8M3D52M");
    fam.add("b", 1003, "3S42M3D15M", 1037, "8M3D52M");
    fam.add("n", 1003, "3S42M3D15M", 1037, "60M", std::string(60, 'N'));
    CreatedReads created;
    int64_t range[2] = {1000, 1100};
    EXPECT_EQ(realign_pair_group(UMIParam(), range, fam.pairs, created), 3);
    ASSERT_EQ(fam.pairs.size(), 2u);
    EXPECT_STREQ(fam.pairs[0].first->qname, "a");
    EXPECT_STREQ(fam.pairs[1].first->qname, "b");
    // The common reference begins with the template's clipped bases, before
    // its aligned start: the reads keep their true places.
    EXPECT_EQ(range[0], 1000);
    EXPECT_EQ(fam.pairs[0].first->pos, 1000u);
    EXPECT_EQ(cig(fam.pairs[0].first), "60M");
    EXPECT_EQ(fam.pairs[0].second->pos, 1037u);
    // The first read of the dropped pair was realigned before its mate failed.
    EXPECT_EQ(created.size(), 5u);
}

TEST(UmiPairRealign, FamiliesLeftAlone) {
    // No indel, and every clip faces away from the fragment.
    DeletionFamily clean;
    clean.mol = refAt(1000, 1100);
    clean.add("a", 1003, "3S57M", 1040, "57M3S");
    clean.add("b", 1000, "60M", 1040, "60M");
    std::vector<ReadPair> before = clean.pairs;
    CreatedReads created;
    int64_t range[2] = {1000, 1100};
    EXPECT_EQ(realign_pair_group(UMIParam(), range, clean.pairs, created), 2);
    EXPECT_EQ(clean.pairs, before);
    EXPECT_TRUE(created.empty());

    // Pairs apart: a lone pair, or the switch off.
    DeletionFamily apart;
    apart.mol = refAt(1000, 1045) + refAt(1048, 1400);
    apart.add("a", 1000, "45M3D15M", 1300, "60M", refAt(1300, 1360));
    before = apart.pairs;
    EXPECT_EQ(realign_pair_group(UMIParam(), range, apart.pairs, created), 0);
    EXPECT_EQ(apart.pairs, before);
    apart.add("b", 1000, "45M15S", 1300, "60M", refAt(1300, 1360));
    before = apart.pairs;
    UMIParam off;
    off.local_realign_nonoverlap = 0;
    EXPECT_EQ(realign_pair_group(off, range, apart.pairs, created), 0);
    EXPECT_EQ(apart.pairs, before);
    EXPECT_TRUE(created.empty());
    // With the switch on, both pairs are laid on the template reads.
    EXPECT_EQ(realign_pair_group(UMIParam(), range, apart.pairs, created), 0);
    ASSERT_EQ(apart.pairs.size(), 2u);
    EXPECT_EQ(apart.pairs[0].first->pos, 1000u);
    EXPECT_EQ(cig(apart.pairs[0].first), "60M");
    EXPECT_EQ(cig(apart.pairs[1].first), "60M");
}

TEST(UmiPairRealign, OverlapInsideATandemRepeat) {
    // Overlap of 25 positions inside a poly-A run: 3 mismatches allowed, a
    // span of at least 7 needed; both segments show unit "A".
    const std::string mol = refAt(1000, 1050) + std::string(40, 'A') + refAt(1090, 1150);
    auto F = read("t", kF1, 1000, "80M", mol.substr(0, 80));
    auto R = read("t", kR2, 1055, "35M2D50M", mol.substr(55, 35) + mol.substr(92, 50));
    std::vector<ReadPair> pairs = {{F.get(), R.get()}};
    CreatedReads created;
    int64_t range[2] = {1000, 1150};
    UMIParam param;
    param.debug = 3;
    testing::internal::CaptureStderr();
    realign_pair_group(param, range, pairs, created);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("r: \"A\" 1 "), std::string::npos) << err;
    EXPECT_NE(err.find("q: \"A\" 1 "), std::string::npos) << err;
}
