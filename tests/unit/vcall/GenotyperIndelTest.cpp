// Indel candidates found in the reads and indel site calling of the
// Genotyper, on reads built in memory against a synthetic reference window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "GenotyperTestHarness.h"

namespace {

using readtest::RecordSpec;

// Reference window [0, kWindow) and shard [kShardStart, kShardEnd).
constexpr Locus kWindow = 1000;
// The shard leaves 50 bases of the window on either side, so a position can lie inside the shard
// and still be too near a window edge, which the anchor 79 and 920 cases rely on.
constexpr Locus kShardStart = 50;
constexpr Locus kShardEnd = 950;

// Reads are cut from this string and expected alleles are substrings of it, so no literal bases
// need to be kept in step with the generator.
const std::string kRef = gttest::randomReference(kWindow, 17);

using gttest::CaptureEngine;
using gttest::Written;

struct Caller : gttest::Caller {
    explicit Caller(std::vector<std::string> args) : gttest::Caller(std::move(args), kRef, kShardStart, kShardEnd) {}
};

// Built on first use and shared by the tests. Each test asks it for an engine of its own, so
// candidates, likelihoods and written records do not leak between tests.
Caller& diploid() {
    static Caller c({"--var_type", "both"});
    return c;
}

// Reads of two samples built from the reference with one indel each.
struct Reads : gttest::ReadSet {
    // Numbers the reads so that each gets its own name, r1, r2 and so on.
    int serial = 0;

    // Hides the base class method of the same name, hence the qualified call in the body. The
    // caller must keep the CIGAR and the sequence length consistent. One quality value is repeated
    // for every base.
    Read* add(Locus pos, const std::string& cigar, const std::string& seq, int sample = 0, uint8_t mapq = 60,
              uint8_t qual = 30) {
        return ReadSet::add(RecordSpec("r" + std::to_string(++serial), 0, 0, int32_t(pos), cigar, -1, -1, 0, seq,
                                       std::vector<uint8_t>(seq.size(), qual), "", mapq),
                            sample);
    }
    // A 100-base read from pos matching the reference.
    Read* ref(Locus pos, int sample = 0, uint8_t mapq = 60, uint8_t qual = 30) {
        // Needs pos to be at most 900: beyond that substr returns fewer than 100 bases and the
        // sequence no longer fits the CIGAR.
        return add(pos, "100M", kRef.substr(pos, 100), sample, mapq, qual);
    }
    // A 100-base read from pos with `deleted` reference bases removed after
    // the anchor a, then `inserted` added there.
    Read* indel(Locus pos, Locus a, int deleted, const std::string& inserted, int sample = 0, uint8_t mapq = 60) {
        // Bases up to and including the anchor. With pos 460 and anchor 500 this is 41, so a
        // three-base deletion gives 41M3D59M, and the right part resumes at reference position
        // 504.
        const int left = int(a + 1 - pos);
        std::string seq = kRef.substr(pos, size_t(left)) + inserted;
        // Inserted bases count towards the 100 read bases and deleted ones do not, so inserting AG
        // in the same read gives 41M2I57M.
        const int right = 100 - left - int(inserted.size());
        seq += kRef.substr(a + 1 + Locus(deleted), size_t(right));
        std::string cigar = std::to_string(left) + "M";
        // The deletion is written before the insertion. The cases with both events at one anchor
        // depend on this order.
        if (deleted) cigar += std::to_string(deleted) + "D";
        if (!inserted.empty()) cigar += std::to_string(inserted.size()) + "I";
        cigar += std::to_string(right) + "M";
        return add(pos, cigar, seq, sample, mapq);
    }
    // A read that ends inside an insertion after a: only its first bases.
    Read* truncated(Locus pos, Locus a, const std::string& inserted, int sample = 0) {
        // No M follows the insertion, so the read shows just a prefix of what may be a longer one.
        // With pos 440, anchor 500 and AG the CIGAR is 61M2I.
        const int left = int(a + 1 - pos);
        return add(pos, std::to_string(left) + "M" + std::to_string(inserted.size()) + "I",
                   kRef.substr(pos, size_t(left)) + inserted, sample);
    }
};

// A pure deletion has an empty second string and a pure insertion an empty first one. The anchor
// base is in neither.
typedef std::vector<std::pair<std::string, std::string>> Keys;

// The candidates found at a: (deleted bases, inserted bases).
Keys candidatesAt(CaptureEngine& e, Locus a) {
    Keys out;
    // Looks up with find because operator[] would add an empty entry for the anchor to the
    // engine's map.
    auto it = e.indelCandidates.find(a);
    if (it == e.indelCandidates.end()) return out;
    for (const AlleleCandidate& c : it->second) {
        EXPECT_EQ(c.alt.tag, AlleleCandidate::kFoundInReads);
        // The strings are built from pointer and length, so a zero length gives the empty half of
        // the key.
        out.emplace_back(std::string(c.ref.bases, size_t(c.ref.length)), std::string(c.alt.bases, size_t(c.alt.length)));
    }
    return out;
}

// The engine is gone when this returns. The keys stay valid because they hold copies of the bases.
Keys findAt(Reads& reads, Locus a) {
    auto e = diploid().engine();
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    return candidatesAt(*e, a);
}

// The bases at 501 to 503, which a three-base deletion after anchor 500 removes.
const std::string del3 = kRef.substr(501, 3);

}  // namespace

// Each row builds its reads, runs the search on a new engine and compares the complete candidate
// list at one anchor. Together the rows fix the limits from both sides: five supporting reads, a
// quarter of a sample's reads, mapping quality 17 and the distance to the window edges.
TEST(GenotyperIndelCandidates, Rules) {
    struct Case {
        const char* name;
        Locus anchor;
        std::function<void(Reads&)> build;
        // Compared as a vector, so the order of the candidates matters too. An empty list means no
        // candidate at the anchor.
        Keys want;
    };
    const Locus a = 500;
    const Case cases[] = {
        {"four deletions are too few", a,
         [&](Reads& r) {
             for (int i = 0; i < 4; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
         },
         {}},
        {"five deletions make a candidate", a,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
         },
         {{del3, ""}}},
        {"five of twenty-one reads are under a quarter", a,
         [&](Reads& r) {
             // 5 of 21 is about 0.238, just under a quarter, although the count of five is
             // reached.
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
             for (int i = 0; i < 16; ++i) r.ref(a - 50 + Locus(i));
         },
         {}},
        {"five of twenty reads are a quarter", a,
         [&](Reads& r) {
             // 5 of 20 is exactly 0.25, so the limit is inclusive.
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
             for (int i = 0; i < 15; ++i) r.ref(a - 50 + Locus(i));
         },
         {{del3, ""}}},
        {"the quarter is per sample", a,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
             for (int i = 0; i < 15; ++i) r.ref(a - 50 + Locus(i));
             // Over both samples the share would be 5 of 60. The candidate stays because sample 0
             // by itself still has 5 of 20.
             for (int i = 0; i < 40; ++i) r.ref(a - 60 + Locus(i), 1);
         },
         {{del3, ""}}},
        {"events of all samples pool", a,
         [&](Reads& r) {
             // Neither sample reaches five alone, so the minimum count must be taken over the sum,
             // 3 + 2, unlike the share, which is judged per sample.
             for (int i = 0; i < 3; ++i) r.indel(a - 40 + Locus(i), a, 3, "", 0);
             for (int i = 0; i < 2; ++i) r.indel(a - 30 + Locus(i), a, 3, "", 1);
         },
         {{del3, ""}}},
        {"low mapping quality reads are not counted", a,
         [&](Reads& r) {
             for (int i = 0; i < 4; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
             // The fifth read would complete the count, but its mapping quality of 16 is one below
             // the floor.
             r.indel(a - 20, a, 3, "", 0, 16);
         },
         {}},
        {"mapping quality at the base-quality floor counts", a,
         [&](Reads& r) {
             for (int i = 0; i < 4; ++i) r.indel(a - 40 + Locus(i), a, 3, "");
             r.indel(a - 20, a, 3, "", 0, 17);
         },
         {{del3, ""}}},
        {"an insertion with N is no candidate", a,
         [&](Reads& r) {
             // Six reads are enough by number, so the N is what rejects the insertion.
             for (int i = 0; i < 6; ++i) r.indel(a - 40 + Locus(i), a, 0, "AN");
         },
         {}},
        {"insertion and deletion keys in order", a,
         [&](Reads& r) {
             // The reads are added as GA, deletion, AG, yet the result is sorted by deleted bases
             // first and inserted bases second. An empty deletion sorts first, which puts both
             // insertions ahead of del3.
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 0, "GA");
             for (int i = 0; i < 5; ++i) r.indel(a - 30 + Locus(i), a, 3, "");
             for (int i = 0; i < 5; ++i) r.indel(a - 20 + Locus(i), a, 0, "AG");
         },
         {{"", "AG"}, {"", "GA"}, {del3, ""}}},
        {"anchor 79 is too close to the window start", 79,
         [&](Reads& r) {
             // Anchor 79 is inside the shard, which starts at 50, so it is the distance to the
             // window start that rules it out.
             for (int i = 0; i < 5; ++i) r.indel(60 + Locus(i), 79, 2, "");
         },
         {}},
        {"anchor 80 is far enough", 80,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.indel(60 + Locus(i), 80, 2, "");
         },
         {{kRef.substr(81, 2), ""}}},
        {"anchor 919 is far enough from the window end", 919,
         [&](Reads& r) {
             // With the window ending at 1000, accepted anchors run from 80 to 919. The last of
             // these reads starts at 884 and still ends inside the window.
             for (int i = 0; i < 5; ++i) r.indel(880 + Locus(i), 919, 0, "T");
         },
         {{"", "T"}}},
        {"anchor 920 is too close to the window end", 920,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.indel(880 + Locus(i), 920, 0, "T");
         },
         {}},
        {"reads cut inside an insertion support the longer key", a,
         [&](Reads& r) {
             // AG is a prefix of AGT, so the two cut reads are added to the three complete ones
             // and reach five. Counted apart, neither key would.
             for (int i = 0; i < 3; ++i) r.indel(a - 40 + Locus(i), a, 0, "AGT");
             for (int i = 0; i < 2; ++i) r.truncated(a - 60 + Locus(i), a, "AG");
         },
         {{"", "AGT"}}},
        {"a longer cut insertion replaces a shorter one and takes its count", a,
         [&](Reads& r) {
             // No read shows the insertion to its end here. The longest prefix seen becomes the
             // key and inherits the three reads of A, giving 2 + 3 = 5.
             for (int i = 0; i < 3; ++i) r.truncated(a - 60 + Locus(i), a, "A");
             for (int i = 0; i < 2; ++i) r.truncated(a - 50 + Locus(i), a, "AG");
         },
         {{"", "AG"}}},
        {"a read starting with an insertion is not counted", a,
         [&](Reads& r) {
             // The insertion would belong to anchor a, but the read has no aligned base there,
             // unlike in the next case, where a single M is enough.
             for (int i = 0; i < 5; ++i) r.add(a + 1, "2I98M", "CC" + kRef.substr(a + 1, 98));
         },
         {}},
        {"a read with one base before the insertion is counted", a,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.add(a, "1M2I97M", kRef.substr(a, 1) + "CC" + kRef.substr(a + 1, 97));
         },
         {{"", "CC"}}},
        {"a deletion followed by an insertion keys the deletion", a,
         [&](Reads& r) {
             // The CIGAR of the first read is 41M3D2I57M. The inserted TT appears neither in the
             // key here nor, as the next row checks, at the last deleted base, a + 3.
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "TT");
         },
         {{del3, ""}}},
        {"an insertion right after a deletion is not keyed", a + 3,
         [&](Reads& r) {
             for (int i = 0; i < 5; ++i) r.indel(a - 40 + Locus(i), a, 3, "TT");
         },
         {}},
    };
    for (const Case& c : cases) {
        Reads reads;
        c.build(reads);
        EXPECT_EQ(findAt(reads, c.anchor), c.want) << c.name;
    }
}

TEST(GenotyperIndelCandidates, DeletionOfAReferenceNIsNoCandidate) {
    Reads reads;
    for (int i = 0; i < 6; ++i) reads.indel(460 + Locus(i), 500, 3, "");
    auto e = diploid().engine();
    // The window starts at 0, so index and position agree, and 502 is the middle of the deleted
    // bases 501 to 503. The reads were built from kRef, which keeps its own base.
    e->refWindow[502] = 'N';
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    EXPECT_TRUE(e->indelCandidates.empty());
}

// A deletion running past the reference window has no bases to key it by;
// it is passed over and the anchor's other candidates stay.
TEST(GenotyperIndelCandidates, DeletionPastTheWindowIsPassedOver) {
    Reads reads;
    const Locus a = 800;
    // The M part shrinks as the start moves right, so it ends at the anchor in each read: 751 + 50
    // - 1 = 800. The deletion then covers 801 to 1100, past the window end at 1000, and the bases
    // after it are filled with A.
    for (int i = 0; i < 5; ++i)
        reads.add(a - 49 + Locus(i), std::to_string(50 - i) + "M300D" + std::to_string(50 + i) + "M",
                  kRef.substr(a - 49 + Locus(i), size_t(50 - i)) + std::string(size_t(50 + i), 'A'));
    // These are 5 of the 10 reads at the anchor, enough for both the count and the share.
    for (int i = 0; i < 5; ++i) reads.indel(a - 40 + Locus(i), a, 2, "");
    EXPECT_EQ(findAt(reads, a), (Keys{{kRef.substr(a + 1, 2), ""}}));
}

TEST(GenotyperIndelCandidates, OnlyQualifyingAnchorsAndShardBounds) {
    Reads reads;
    for (int i = 0; i < 6; ++i) reads.indel(300 + Locus(i), 350, 2, "");
    for (int i = 0; i < 6; ++i) reads.indel(600 + Locus(i), 650, 0, "G");
    auto e = diploid().engine();
    // A stale entry of an earlier shard goes.
    e->indelCandidates[10].emplace_back();
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    std::vector<Locus> anchors;
    for (const auto& kv : e->indelCandidates) anchors.push_back(kv.first);
    EXPECT_EQ(anchors, (std::vector<Locus>{350, 650}));
    // Events at or before the shard start are not counted.
    e->findIndelCandidates(reads.list, 351, kShardEnd);
    // The same engine is searched again, so the missing 350 also shows that a search replaces the
    // earlier result. Its deletion begins at 351, equal to the new start, which makes that bound
    // exclusive.
    anchors.clear();
    for (const auto& kv : e->indelCandidates) anchors.push_back(kv.first);
    EXPECT_EQ(anchors, (std::vector<Locus>{650}));
}

namespace {

// Calls the site at a after finding the candidates of reads.
std::unique_ptr<CaptureEngine> callAt(Caller& caller, Reads& reads, Locus a) {
    // The search has to come first because callIndel takes its alleles from the engine's candidate
    // map. The reads must outlive the returned engine, whose clips point to them.
    auto e = caller.engine();
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    e->callIndel(a, kShardStart, reads.list);
    return e;
}

// The best genotype of a sample's likelihoods.
size_t best(const GenotypeLikelihoods& g) {
    // The index follows VCF genotype order, so 0 is homozygous reference. An empty vector also
    // gives 0, so a size check has to come first where that matters.
    return size_t(std::max_element(g.likelihoods.begin(), g.likelihoods.end()) - g.likelihoods.begin());
}

}  // namespace

TEST(GenotyperIndelSite, RecordsTrimmedToTheAnchor) {
    const Locus a = 500;
    struct Case {
        const char* name;
        std::function<void(Reads&)> build;
        std::string ref;
        std::vector<std::string> alts;
        size_t bestGenotype;
    };
    // The two alleles of the mixed site in haplotype order.
    const std::string delAlt = kRef.substr(a, 1);
    // The reference allele must span the two deleted bases, so the insertion's alternate carries
    // them as well. For a reference of XYZ the alternates are X and XTYZ.
    const std::string insAlt = kRef.substr(a, 1) + "T" + kRef.substr(a + 1, 2);
    const std::string delHap = kRef.substr(0, a + 1) + kRef.substr(a + 3);
    const std::string insHap = kRef.substr(0, a + 1) + "T" + kRef.substr(a + 1);
    std::vector<std::string> mixed = {delAlt, insAlt};
    // Which haplotype sorts first depends on the random reference, so the expected order is worked
    // out here instead of being fixed.
    if (insHap < delHap) std::swap(mixed[0], mixed[1]);
    // Genotype a/b with a <= b is at b(b+1)/2 + a, so 1/2 is at 3 + 1 = 4. It holds one copy of
    // each alternate, so swapping the two leaves the index unchanged.
    const size_t mixedHet = 4;  // genotype 1/2 of three alleles
    const Case cases[] = {
        {"heterozygous insertion of AG",
         [&](Reads& r) {
             // The starts run from 430 to 484, so every read spans the anchor at a different
             // offset. With as many reference reads the best genotype is 0/1, index 1.
             for (int i = 0; i < 10; ++i) r.indel(a - 70 + Locus(6 * i), a, 0, "AG");
             for (int i = 0; i < 10; ++i) r.ref(a - 70 + Locus(6 * i) + 3);
         },
         kRef.substr(a, 1), {kRef.substr(a, 1) + "AG"}, 1},
        {"homozygous deletion of three bases",
         [&](Reads& r) {
             for (int i = 0; i < 12; ++i) r.indel(a - 70 + Locus(5 * i), a, 3, "");
         },
         kRef.substr(a, 4), {kRef.substr(a, 1)}, 2},
        {"a deletion and an insertion at one anchor",
         [&](Reads& r) {
             for (int i = 0; i < 10; ++i) r.indel(a - 70 + Locus(6 * i), a, 2, "");
             for (int i = 0; i < 10; ++i) r.indel(a - 67 + Locus(6 * i), a, 0, "T");
         },
         kRef.substr(a, 3), mixed, mixedHet},
    };
    for (const Case& c : cases) {
        Reads reads;
        c.build(reads);
        auto e = callAt(diploid(), reads, a);
        ASSERT_EQ(e->written.size(), 1u) << c.name;
        const Written& w = e->written[0];
        EXPECT_EQ(w.pos, int(a)) << c.name;
        EXPECT_EQ(w.ref, c.ref) << c.name;
        EXPECT_EQ(w.alts, c.alts) << c.name;
        EXPECT_GT(w.qual, 30) << c.name;
        // Sample 1 is genotyped; sample 2 has no reads and no values.
        ASSERT_EQ(e->gls[0].likelihoods.size(), (c.alts.size() + 1) * (c.alts.size() + 2) / 2) << c.name;
        EXPECT_EQ(best(e->gls[0]), c.bestGenotype) << c.name;
        // Likelihoods are given relative to the best genotype, which is therefore exactly 0, and
        // are rounded to tenths, as the loop below checks.
        EXPECT_EQ(e->gls[0].likelihoods[c.bestGenotype], 0.0) << c.name;
        for (double v : e->gls[0].likelihoods) EXPECT_NEAR(v * 10, std::round(v * 10), 1e-9) << c.name;
        EXPECT_TRUE(e->gls[1].likelihoods.empty()) << c.name;
        // One clip and one row of reference + alleles per scored read.
        EXPECT_EQ(e->clips.size(), reads.list.size()) << c.name;
        // For 20 reads and one alternate this is 40 values, stored read after read.
        EXPECT_EQ(e->matrix.size(), reads.list.size() * (c.alts.size() + 1)) << c.name;
    }
}

TEST(GenotyperIndelSite, NoRecordWithoutEvidence) {
    const Locus a = 500;
    Reads reads;
    // Five of twenty reads just meet the quarter, so the candidate exists before the evidence for
    // it is taken away.
    for (int i = 0; i < 5; ++i) reads.indel(a - 70 + Locus(6 * i), a, 0, "AG");
    for (int i = 0; i < 15; ++i) reads.ref(a - 70 + Locus(4 * i));
    auto e = diploid().engine();
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    ASSERT_EQ(candidatesAt(*e, a).size(), 1u);
    // The same candidate against reads that all show the reference.
    Reads plain;
    // The starts run up to 506, so the last two reads begin after the anchor and the other
    // eighteen span it.
    for (int i = 0; i < 20; ++i) plain.ref(a - 70 + Locus(4 * i));
    e->callIndel(a, kShardStart, plain.list);
    EXPECT_TRUE(e->written.empty());
    // The likelihoods are filled in even though no record is written, and homozygous reference is
    // the best genotype.
    EXPECT_EQ(best(e->gls[0]), 0u);
}

TEST(GenotyperIndelSite, ReadWithoutLocusClipKeepsAZeroRow) {
    const Locus a = 500;
    Reads reads;
    for (int i = 0; i < 8; ++i) reads.indel(a - 70 + Locus(6 * i), a, 0, "AG");
    for (int i = 0; i < 8; ++i) reads.ref(a - 70 + Locus(6 * i) + 3);
    auto e = callAt(diploid(), reads, a);
    ASSERT_EQ(e->written.size(), 1u);
    // Must be a copy, since the second call overwrites the engine's likelihoods.
    const std::vector<double> before = e->gls[0].likelihoods;
    const double qual = e->written[0].qual;

    // Every base at quality 15: nothing is left after trimming at 20.
    Read* low = reads.ref(a - 30, 0, 60, 15);
    e->written.clear();
    e->callIndel(a, kShardStart, reads.list);
    ASSERT_EQ(e->written.size(), 1u);
    // Exact equality is expected: a row with the same value for both alleles cannot favour any
    // genotype.
    EXPECT_EQ(e->gls[0].likelihoods, before);
    EXPECT_EQ(e->written[0].qual, qual);
    // The list was not cleared between the calls, so 17 entries rather than 33 show that callIndel
    // starts it afresh.
    ASSERT_EQ(e->clips.size(), reads.list.size());
    const size_t width = 2;
    for (size_t i = 0; i < e->clips.size(); ++i) {
        const bool isLow = e->clips[i].read == low;
        // Tests both directions: the low-quality read has a row of zeros, and every other read has
        // at least one value that is not zero.
        EXPECT_EQ(e->matrix[i * width] == 0 && e->matrix[i * width + 1] == 0, isLow) << i;
        if (isLow) {
            // The clip keeps the whole read, offsets 0 to 100 and positions 470 to 570 with
            // exclusive ends, instead of an empty range.
            EXPECT_EQ(e->clips[i].soff, 0);
            EXPECT_EQ(e->clips[i].eoff, 100);
            EXPECT_EQ(e->clips[i].sloc, a - 30);
            EXPECT_EQ(e->clips[i].eloc, a + 70);
        }
    }
}

TEST(GenotyperIndelSite, ReadsOutsideTheSiteAreNotScored) {
    const Locus a = 500;
    Reads reads;
    for (int i = 0; i < 8; ++i) reads.indel(a - 70 + Locus(6 * i), a, 0, "AG");
    for (int i = 0; i < 8; ++i) reads.ref(a - 70 + Locus(6 * i) + 3);
    reads.ref(a + 1);           // starts after the anchor
    // Its bases cover 400 to 499, so the exclusive end equals the anchor and no base lies on it.
    reads.ref(a - 100);         // ends at the anchor
    reads.ref(a - 50, 0, 10);   // mapping quality below the floor
    auto e = callAt(diploid(), reads, a);
    EXPECT_EQ(e->clips.size(), 16u);
}

TEST(GenotyperIndelSite, CandidatePastTheWindowEndGivesNoRecord) {
    const Locus a = 500;
    Reads reads;
    for (int i = 0; i < 10; ++i) reads.indel(a - 70 + Locus(6 * i), a, 0, "AG");
    auto e = diploid().engine();
    e->findIndelCandidates(reads.list, kShardStart, kShardEnd);
    // A deletion reaching exactly the window end is still evaluated; one
    // base more is not.
    for (int extra = 0; extra < 2; ++extra) {
        auto& v = e->indelCandidates[a];
        // Keeps the AG insertion found in the reads and drops the deletion added in the previous
        // pass.
        v.resize(1);
        // The first pass deletes 499 bases, 501 to 999, ending exactly at the window end of 1000.
        // The second deletes 500.
        const int32_t len = int32_t(kWindow - a - 1) + extra;
        v.emplace_back(PHMMAllele(kRef.data() + a + 1, len), PHMMAllele(kRef.data() + a + 1, 0,
                                                                         AlleleCandidate::kFoundInReads));
        e->written.clear();
        // Emptiness of the clips is the sign that the site was not evaluated, so those of the
        // first pass must be gone. One allele that does not fit stops the entire site, the valid
        // insertion included.
        e->clips.clear();
        e->callIndel(a, kShardStart, reads.list);
        EXPECT_EQ(e->clips.empty(), extra == 1) << extra;
    }
}

// A candidate so long that no read window of a base is left around the
// anchor: every read is skipped alike, the site is still evaluated.
TEST(GenotyperIndelSite, ReadsWithoutAWindowAreSkippedNotTheSite) {
    const Locus a = 500;
    Reads reads;
    for (int i = 0; i < 10; ++i) reads.ref(a - 70 + Locus(6 * i));
    auto e = diploid().engine();
    // The site has no evidence for its alternate, so emit mode all is what makes the record appear
    // and lets the test see that the site was evaluated.
    e->emitMode = EMIT_ALL;
    const std::string longInsertion(400, 'C');
    // An insertion has a reference part of length 0, so the record's reference allele below is the
    // anchor base alone.
    e->indelCandidates[a].emplace_back(PHMMAllele(kRef.data() + a + 1, 0),
                                       PHMMAllele(longInsertion.data(), 400, AlleleCandidate::kFoundInReads));
    e->callIndel(a, kShardStart, reads.list);
    ASSERT_EQ(e->written.size(), 1u);
    EXPECT_EQ(e->written[0].ref, kRef.substr(a, 1));
    EXPECT_EQ(e->clips.size(), 10u);
    for (double v : e->matrix) EXPECT_EQ(v, 0);
    // With every row zero, all three diploid genotypes tie at 0.
    EXPECT_EQ(e->gls[0].likelihoods, std::vector<double>(3, 0.0));
}

TEST(GenotyperIndelSite, OtherPloidies) {
    const Locus a = 500;
    // With two alleles a ploidy of P has P + 1 genotypes, indexed by the number of alternate
    // copies. All reads carry the deletion, so the best index is P, for example 3 of 0 to 3 for a
    // triploid.
    struct Case {
        const char* ploidy;
        size_t genotypes;
        size_t best;
    } cases[] = {{"1", 2, 1}, {"3", 4, 3}, {"4", 5, 4}};
    for (const Case& c : cases) {
        Caller caller({"--var_type", "indel", "--ploidy", c.ploidy});
        Reads reads;
        for (int i = 0; i < 10; ++i) reads.indel(a - 70 + Locus(6 * i), a, 3, "");
        auto e = callAt(caller, reads, a);
        ASSERT_EQ(e->written.size(), 1u) << c.ploidy;
        EXPECT_EQ(e->written[0].ref, kRef.substr(a, 4));
        ASSERT_EQ(e->gls[0].likelihoods.size(), c.genotypes) << c.ploidy;
        EXPECT_EQ(best(e->gls[0]), c.best) << c.ploidy;
        EXPECT_EQ(e->gls[0].likelihoods[c.best], 0.0) << c.ploidy;
        // From homozygous reference to homozygous alternate the likelihood
        // only grows.
        for (size_t g = 1; g < c.genotypes; ++g)
            EXPECT_GT(e->gls[0].likelihoods[g], e->gls[0].likelihoods[g - 1]) << c.ploidy << " " << g;
    }
}

// Given alleles: VCF order, the leading base in the alleles, and in emit
// mode "all" a record even without reads unless a given SNP is there.
TEST(GenotyperIndelSite, GivenAlleles) {
    testutil::TempDir dir("gtindel");
    const std::string vcf = dir.file("given.vcf");
    {
        FILE* f = fopen(vcf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // VCF position 501 is position 500 here. The test does not load this record: setUp below
        // puts the alleles into the candidate map by hand.
        fprintf(f, "##fileformat=VCFv4.2\n##contig=<ID=gt1,length=4000>\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                   "gt1\t501\t.\tA\tAT\t.\t.\t.\n");
        fclose(f);
    }
    // The index can be built only on the block-compressed file, so tabix runs after bgzip has
    // succeeded.
    ASSERT_EQ(system(("bgzip -f '" + vcf + "' && tabix -p vcf '" + vcf + ".gz'").c_str()), 0);
    Caller caller({"--var_type", "indel", "--given", vcf + ".gz", "--emit_mode", "all"});
    const Locus a = 500;
    // Deletion first, insertion second: given alleles are not sorted.
    const std::string del = kRef.substr(a, 3), ins = kRef.substr(a, 1) + "TT";
    // Given alleles include the leading base, unlike those found in reads: lengths 3 and 1 delete
    // two bases, and lengths 1 and 3 insert TT. They also lack the kFoundInReads tag.
    auto setUp = [&](CaptureEngine& e) {
        auto& v = e.indelCandidates[a];
        v.clear();
        v.emplace_back(PHMMAllele(del.data(), 3), PHMMAllele(del.data(), 1));
        v.emplace_back(PHMMAllele(del.data(), 1), PHMMAllele(ins.data(), 3));
    };
    // Both alternates are expressed against the longer reference allele of three bases, so the
    // insertion gains the two bases after the anchor.
    const std::vector<std::string> alts = {kRef.substr(a, 1), ins + kRef.substr(a + 1, 2)};
    {
        // No reads: written with a missing quality.
        auto e = caller.engine();
        setUp(*e);
        std::list<Read*> none;
        e->callIndel(a, kShardStart, none);
        ASSERT_EQ(e->written.size(), 1u);
        EXPECT_EQ(e->written[0].ref, del);
        EXPECT_EQ(e->written[0].alts, alts);
        EXPECT_TRUE(std::isnan(e->written[0].qual));
        // A given SNP at the same position takes the place.
        e->written.clear();
        // A default-constructed entry is enough: an entry for the position suppresses the record,
        // whatever its alleles.
        e->givenSnps[a].emplace_back();
        e->callIndel(a, kShardStart, none);
        EXPECT_TRUE(e->written.empty());
    }
    {
        // With reads the given order holds and nothing is dropped.
        auto e = caller.engine();
        setUp(*e);
        Reads reads;
        // No read supports the deletion, yet it must stay in the record as the first alternate.
        for (int i = 0; i < 10; ++i) reads.indel(a - 70 + Locus(6 * i), a, 0, "TT");
        e->callIndel(a, kShardStart, reads.list);
        ASSERT_EQ(e->written.size(), 1u);
        EXPECT_EQ(e->written[0].alts, alts);
        // The insertion is allele 2, and genotype 2/2 is at 2 * 3 / 2 + 2 = 5.
        EXPECT_EQ(best(e->gls[0]), 5u);  // homozygous for the insertion
        EXPECT_FALSE(std::isnan(e->written[0].qual));
    }
    {
        // Emit mode "variant": no reads, no record.
        auto e = caller.engine();
        // Set on the engine itself, so the caller's emit mode all does not apply to this block.
        e->emitMode = EMIT_VARIANT;
        setUp(*e);
        std::list<Read*> none;
        e->callIndel(a, kShardStart, none);
        EXPECT_TRUE(e->written.empty());
    }
}
