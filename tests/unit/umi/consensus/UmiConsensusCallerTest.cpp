// The consensus record of one UMI group: lone reads, the simple and the
// event consensus, read pairs, and the consensus of simulated families
// against the reference they were drawn from.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../UmiConsensusTestUtil.h"
#include "../UmiSimUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"

using namespace readtest;

namespace {

// Region bounds wide enough that no consensus window is cut. Tests of the cutting pass a narrow
// region instead.
const int64_t kWhole[2] = {INT64_MIN, INT64_MAX};

// finalize runs after the mode is set. Tests that later change post_umi_error_rate or
// max_rep_unit_len call it again before they build a caller.
UMIParam settings(int mode = 2) {
    UMIParam p;
    p.mode = mode;
    p.finalize();
    return p;
}

using umitest::Out;

// Serves as read sequence and, in many tests, as the local reference with base i at position 100 +
// i. A read at 140 therefore takes kSeq.substr(40, ...), and overlapping reads agree on their
// shared bases.
const std::string kSeq = "ACGTTGCAACGGTCAAGTCCAGTTAACGGATCCTAGGCATTGCAAGTCTCGATCAGGTACCATGG";

// Builds a read with the same quality on all its bases and no mate position. Since the input
// quality is uniform, differences between output qualities come from the consensus and not from
// the reads.
std::unique_ptr<BAMRead> rd(const char* name, uint16_t flag, int pos, const char* cigar, const std::string& seq,
                            uint8_t q = 40) {
    return makeRead(RecordSpec(name, flag, 0, pos, cigar, -1, -1, 0, seq, std::vector<uint8_t>(seq.size(), q)));
}

}  // namespace

TEST(UmiConsensusCaller, LoneReadPassesThroughTheQualityTable) {
    UMIParam p = settings(2);
    p.post_umi_error_rate = 30;
    p.finalize();
    UMIConsensusCaller caller(p, nullptr, nullptr);
    auto r = rd("r", 0, 100, "3S20M", kSeq.substr(0, 23));
    // A group of one has nothing to vote on. In mode 2 the read keeps its bases, clip and
    // position, takes the group's name, and has its qualities mapped.
    ReadArray reads = {r.get()};
    Out out;
    ConsensusStat stat;
    EXPECT_EQ(caller.consensusGroup("UMI-1", kWhole, reads, nullptr, out.recs, stat, nullptr), 1);
    ASSERT_EQ(out.recs.size(), 1u);
    EXPECT_STREQ(bam1_qname(out.recs[0]), "UMI-1");
    EXPECT_EQ(bam_cigar_string(out.recs[0]), "3S20M");
    EXPECT_EQ(out.recs[0]->core.pos, 100);
    EXPECT_EQ(out.seq(0), kSeq.substr(0, 23));
    // 40 through a post-UMI error of 30.
    for (uint8_t q : out.quals(0)) EXPECT_EQ(q, 30);
    EXPECT_FALSE(out.has(0, "BI"));
    // No bases were compared with a consensus, so the observation count stays at zero.
    EXPECT_EQ(stat.nobs, 0);

    // Mode 0: the simple consensus of one read.
    const UMIParam set_simple = settings(0);
    UMIConsensusCaller simple(set_simple, nullptr, nullptr);
    // A separate output list keeps index 0 pointing at the record of this call, since
    // consensusGroup appends to the list it is given.
    Out out0;
    EXPECT_EQ(simple.consensusGroup("UMI-2", kWhole, reads, nullptr, out0.recs, stat, nullptr), 1);
    EXPECT_EQ(out0.seq(0), kSeq.substr(0, 23));
    EXPECT_EQ(bam_cigar_string(out0.recs[0]), "3S20M");
}

// Repeat-unit settings are turned on although no model table is passed in. The lone-read path
// still has to find a quality table and return its one record.
TEST(UmiConsensusCaller, LoneReadWithRepeatSettingsFindsItsTable) {
    UMIParam p = settings(2);
    p.model.max_rep_unit_len = 2;
    p.finalize();
    UMIConsensusCaller caller(p, nullptr, nullptr);
    auto r = rd("r", 0, 100, "20M", kSeq.substr(0, 20));
    ReadArray reads = {r.get()};
    Out out;
    ConsensusStat stat;
    EXPECT_EQ(caller.consensusGroup("UMI-1", kWhole, reads, nullptr, out.recs, stat, nullptr), 1);
}

// An unmapped read in the group decides the outcome even when it is not the first one: its record
// is copied with the unmapped flag (0x4). Its quality of 25 differs from the mapped read's 40, so
// the check on the qualities shows which read was the source.
TEST(UmiConsensusCaller, UnmappedTemplateIsCopied) {
    const UMIParam set_caller = settings(2);
    UMIConsensusCaller caller(set_caller, nullptr, nullptr);
    auto u = rd("u", 0x1 | 0x4 | 0x40, 100, "", kSeq.substr(0, 20), 25);
    auto m = rd("m", 0x1 | 0x80, 100, "20M", kSeq.substr(0, 20));
    ReadArray reads = {m.get(), u.get()};
    Out out;
    ConsensusStat stat;
    EXPECT_EQ(caller.consensusGroup("UMI-u", kWhole, reads, nullptr, out.recs, stat, nullptr), 1);
    EXPECT_TRUE(out.recs[0]->core.flag & 0x4);
    for (uint8_t q : out.quals(0)) EXPECT_EQ(q, 25);
}

TEST(UmiConsensusCaller, MajorityAlignmentByMode) {
    // Three reads share 30M; the fourth was clipped.
    std::string odd = kSeq.substr(0, 30);
    auto a = rd("a", 0, 100, "30M", kSeq.substr(0, 30));
    auto b = rd("b", 0, 100, "30M", kSeq.substr(0, 30));
    auto c = rd("c", 0, 100, "30M", kSeq.substr(0, 30));
    // Clipping moves the start, not the molecule: 105 minus the 5 clipped bases is 100, where the
    // other three reads begin. Its bases are the same as theirs.
    auto d = rd("d", 0, 105, "5S25M", odd);
    // The odd read stands first, so a result that simply followed the first read would show 5S25M
    // at 105 and fail.
    ReadArray reads = {d.get(), a.get(), b.get(), c.get()};
    ConsensusStat stat;
    Out one, two;
    const UMIParam set_majority = settings(1);
    UMIConsensusCaller majority(set_majority, nullptr, nullptr);
    EXPECT_EQ(majority.consensusGroup("m1", kWhole, reads, nullptr, one.recs, stat, nullptr), 1);
    EXPECT_EQ(bam_cigar_string(one.recs[0]), "30M");
    EXPECT_EQ(one.recs[0]->core.pos, 100);
    const UMIParam set_events = settings(2);
    UMIConsensusCaller events(set_events, nullptr, nullptr);
    EXPECT_EQ(events.consensusGroup("m2", kWhole, reads, nullptr, two.recs, stat, nullptr), 1);
    EXPECT_EQ(bam_cigar_string(two.recs[0]), "30M");
    EXPECT_EQ(two.seq(0), kSeq.substr(0, 30));
    // Confident where all four agree.
    EXPECT_GE(two.quals(0)[10], 60);
}

// All three reads carry the same clip, so the event consensus has to keep it: the record starts at
// 105 and holds the five clipped bases in front of the 25 aligned ones.
TEST(UmiConsensusCaller, EventConsensusWithLeadingClip) {
    const UMIParam set_caller = settings(10);
    UMIConsensusCaller caller(set_caller, nullptr, nullptr);
    auto a = rd("a", 0, 105, "5S25M", kSeq.substr(0, 30));
    auto b = rd("b", 0, 105, "5S25M", kSeq.substr(0, 30));
    auto c = rd("c", 0, 105, "5S25M", kSeq.substr(0, 30));
    ReadArray reads = {a.get(), b.get(), c.get()};
    Out out;
    ConsensusStat stat;
    EXPECT_EQ(caller.consensusGroup("e", kWhole, reads, nullptr, out.recs, stat, nullptr), 1);
    EXPECT_EQ(bam_cigar_string(out.recs[0]), "5S25M");
    EXPECT_EQ(out.recs[0]->core.pos, 105);
    EXPECT_EQ(out.seq(0), kSeq.substr(0, 30));
    EXPECT_GT(stat.nobs, 0);
    // A window cut at the region.
    const int64_t region[2] = {110, 200};
    Out cut;
    EXPECT_EQ(caller.consensusGroup("e", region, reads, nullptr, cut.recs, stat, nullptr), 1);
    EXPECT_EQ(cut.recs[0]->core.pos, 110);
    EXPECT_EQ(cut.seq(0), kSeq.substr(10, 20));
}

// The mates cover 100 to 119 and 140 to 159 and do not meet. Overlap mode -1 then gives one record
// per mate, while mode 1 joins them into a single record.
TEST(UmiConsensusCaller, PairsCombinedOrPerMate) {
    const UMIParam set_caller = settings(2);
    UMIConsensusCaller caller(set_caller, nullptr, nullptr);
    auto f0 = rd("p0", 0x1 | 0x20 | 0x40, 100, "20M", kSeq.substr(0, 20));
    auto s0 = rd("p0", 0x1 | 0x10 | 0x80, 140, "20M", kSeq.substr(40, 20));
    auto f1 = rd("p1", 0x1 | 0x20 | 0x40, 100, "20M", kSeq.substr(0, 20));
    auto s1 = rd("p1", 0x1 | 0x10 | 0x80, 140, "20M", kSeq.substr(40, 20));
    const std::vector<std::pair<Read*, Read*>> pairs = {{f0.get(), s0.get()}, {f1.get(), s1.get()}};
    ConsensusStat stat;
    Out apart;
    std::vector<StrandLikelihoods> strands;
    EXPECT_EQ(caller.consensusPairs("pp", kWhole, pairs, -1, apart.recs, stat, &strands), 2);
    EXPECT_EQ(strands.size(), 2u);
    // The order of the records matters to callers: the first mate (0x40) comes before the second
    // (0x80).
    EXPECT_TRUE(apart.recs[0]->core.flag & 0x40);
    EXPECT_TRUE(apart.recs[1]->core.flag & 0x80);
    // There are four likelihoods per consensus base, one for each nucleotide: 4 x 20 = 80.
    EXPECT_EQ(strands[0].base.size(), 80u);
    Out together;
    EXPECT_EQ(caller.consensusPairs("pp", kWhole, pairs, 1, together.recs, stat, &strands), 1);
    // The vector held two entries from the call before. A size of one shows that its old content
    // is replaced, not appended to.
    EXPECT_EQ(strands.size(), 1u);
}

namespace {

// Runs in a child process and reports the number of records as its exit status. The mates overlap
// from 110 to 129 and overlap mode 1 is asked for, so one record is normal and two show that the
// joint consensus was skipped.
void pairsWithSkip() {
    UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    auto f0 = rd("p0", 0x1 | 0x20 | 0x40, 100, "30M", kSeq.substr(0, 30));
    auto s0 = rd("p0", 0x1 | 0x10 | 0x80, 110, "30M", kSeq.substr(10, 30));
    const std::vector<std::pair<Read*, Read*>> pairs = {{f0.get(), s0.get()}};
    ConsensusStat stat;
    Out out;
    const int n = caller.consensusPairs("pp", kWhole, pairs, 1, out.recs, stat, nullptr);
    _exit(n);
}

}  // namespace

TEST(UmiConsensusCaller, SkipOverlapConsensusSwitch) {
    // A child started from scratch reads the environment variable as it is at that moment, so the
    // set and the unset case cannot influence each other through state kept in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("skip_overlap_consensus", "", 1);
    EXPECT_EXIT(pairsWithSkip(), testing::ExitedWithCode(2), "");
    unsetenv("skip_overlap_consensus");
    EXPECT_EXIT(pairsWithSkip(), testing::ExitedWithCode(1), "");
}

// The BI and BD tags depend on a model being available, not on an object being passed: a model
// object with nothing loaded writes neither tag.
TEST(UmiConsensusCaller, IndelQualitiesOnlyWithAnIndelModel) {
    UMI_MODEL::ErrorModelParam mp;
    UMI_MODEL::UMIIndelErrorModelByBigData none(mp);
    const UMIParam set_caller = settings(2);
    UMIConsensusCaller caller(set_caller, nullptr, &none);
    auto a = rd("a", 0, 100, "30M", kSeq.substr(0, 30));
    auto b = rd("b", 0, 100, "30M", kSeq.substr(0, 30));
    ReadArray reads = {a.get(), b.get()};
    Out out;
    ConsensusStat stat;
    caller.consensusGroup("i", kWhole, reads, nullptr, out.recs, stat, nullptr);
    EXPECT_FALSE(out.has(0, "BI"));
    EXPECT_FALSE(out.has(0, "BD"));

    // With a model both have the length of SEQ.
    umitest::OneIndelModel table;
    const UMIParam set_withModel = settings(2);
    UMIConsensusCaller withModel(set_withModel, nullptr, &table.table);
    // Stops the test if the lookup finds no model, so that a missing tag further down points to
    // the writing of the tags and not to the table.
    ASSERT_NE(withModel.indelModelFor(2, 0), nullptr);
    Out out2;
    withModel.consensusGroup("i", kWhole, reads, nullptr, out2.recs, stat, nullptr);
    ASSERT_TRUE(out2.has(0, "BI"));
    // The tags are strings with one character per base, so their length has to equal that of SEQ,
    // here 30.
    EXPECT_EQ(strlen(aux_string_value(bam1_aux_find(out2.recs[0], "BI"))), 30u);
    EXPECT_EQ(strlen(aux_string_value(bam1_aux_find(out2.recs[0], "BD"))), 30u);
    // A lone read too, from the model alone.
    ReadArray lone = {a.get()};
    Out out3;
    withModel.consensusGroup("l", kWhole, lone, nullptr, out3.recs, stat, nullptr);
    EXPECT_EQ(strlen(aux_string_value(bam1_aux_find(out3.recs[0], "BI"))), 30u);
}

namespace {

// Mismatches against the reference over the aligned bases of a record at the
// positions of depth (may be null) 3 or more.
void countMismatches(const bam1_t* b, const std::string& ref, const std::map<int64_t, int>* depth, int64_t& bases,
                     int64_t& mismatches, std::map<int64_t, int>* addDepth = nullptr) {
    // Presized to the sequence length because the decoder writes into this buffer.
    std::string s(size_t(b->core.l_seq), 'N');
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), s.data(), false);
    // r runs along the reference and q along the read. They move independently: for 5S25M at
    // position 105, q has advanced to 5 when the first aligned base is compared, while r is still
    // 105.
    int64_t r = b->core.pos;
    int q = 0;
    for (uint32_t k = 0; k < b->core.n_cigar_op; ++k) {
        const uint32_t w = bam1_cigar(b)[k];
        const int op = bam_cigar_op(w), len = int(bam_cigar_oplen(w));
        if (op == BAM_CMATCH)
            for (int j = 0; j < len; ++j) {
                // Depth is counted before the filter below, so a call that passes addDepth and no
                // depth counts all aligned bases, whatever their coverage.
                if (addDepth) ++(*addDepth)[r + j];
                // A position missing from the map counts as too shallow. The count test has to
                // come first because at() throws for an unknown key.
                if (depth && (!depth->count(r + j) || depth->at(r + j) < 3)) continue;
                ++bases;
                mismatches += s[size_t(q + j)] != ref[size_t(r + j)];
            }
        // Both advances follow the operator's own rule: a deletion moves the reference alone, an
        // insertion or soft clip the read alone, and a match moves both.
        if (bam_cigar_consumes_ref(op)) r += len;
        if (bam_cigar_consumes_query(op)) q += len;
    }
}

}  // namespace

TEST(UmiConsensusCaller, SimulatedFamiliesAgainstTheirReference) {
    // Skips the test where the simulator's tools are absent, before a temporary directory is made.
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umicons");
    const std::string d = dir.path();
    umitest::SimulatedFamilies sim;
    ASSERT_TRUE(sim.load(d, 124, 80));
    const std::string& ref = sim.ref;
    const std::unique_ptr<BAMHandle>& h = sim.handle;
    std::map<std::string, ReadArray>& families = sim.families;

    const UMIParam set_caller = settings(2);
    UMIConsensusCaller caller(set_caller, nullptr, nullptr);
    Out out;
    ConsensusStat stat;
    int64_t rawBases = 0, rawMis = 0, consBases = 0, consMis = 0;
    for (auto& [mi, fam] : families) {
        // Families of one or two reads are left out because no position in them could reach the
        // depth of 3 asked for below.
        if (fam.size() < 3) continue;
        // Only where 3 or more reads see a base can a consensus outvote an
        // error (the family's ends are covered more thinly).
        std::map<int64_t, int> depth;
        int64_t unused = 0;
        // This first pass has to see the whole family before the second one compares a base.
        // Filtering while counting would drop the first reads that cover a position.
        for (const Read* r : fam)
            countMismatches(&static_cast<const BAMRead*>(r)->bam, ref, nullptr, unused, unused, &depth);
        for (const Read* r : fam) countMismatches(&static_cast<const BAMRead*>(r)->bam, ref, &depth, rawBases, rawMis);
        // The records of all families gather in one list for the BAM written at the end, so back()
        // is the record just made.
        ASSERT_EQ(caller.consensusGroup("UMI-" + mi, kWhole, fam, nullptr, out.recs, stat, nullptr), 1);
        countMismatches(out.recs.back(), ref, &depth, consBases, consMis);
        EXPECT_EQ(cigar_query_length(out.recs.back()), out.recs.back()->core.l_seq) << mi;
    }
    // Without raw errors the bound below would be zero, and the test would prove nothing about
    // outvoting them.
    ASSERT_GT(rawMis, 0);
    // Raw reads and consensus are measured at the same positions. The consensus may keep at most a
    // fifth of the raw error rate: at 1 mismatch per 100 raw bases, 1 per 500.
    EXPECT_LE(double(consMis) / double(consBases), double(rawMis) / double(rawBases) / 5)
        << consMis << "/" << consBases << " against " << rawMis << "/" << rawBases;

    const std::string path = d + "/consensus.bam";
    umitest::writeBam(path, h->header(), out.recs);
    EXPECT_EQ(system(("samtools quickcheck '" + path + "'").c_str()), 0);
    // Reading the file back has to give as many records as were written, which also checks that
    // samtools accepts them.
    EXPECT_EQ(testutil::runOutput("samtools view '" + path + "' | wc -l"), std::to_string(out.recs.size()) + "\n");
}

// A side qualifies when it is clipped, at least two reads are clipped there, and fewer than half
// of them share the consensus clip length. One of 3 passes, since 2 x 1 < 3. Two of 3 does not,
// nor does a lone clipped read or a clip length of 0.
TEST(UmiConsensusCaller, SoftClipSidesToRefine) {
    const struct {
        int clip, u, agree;
        bool want;
    } rows[] = {{5, 4, 1, true}, {5, 2, 2, false}, {5, 1, 0, false}, {0, 4, 0, false}, {5, 3, 1, true}, {5, 3, 2, false}};
    for (const auto& r : rows)
        EXPECT_EQ(softclip_side_needs_consensus(r.clip, r.u, r.agree), r.want) << r.clip << " " << r.u << " " << r.agree;
}

TEST(UmiConsensusCaller, SoftClipRefinementTouchesOnlyClippedBases) {
    // Leading clips of 3, 5, 6 and 7 bases before one aligned stretch; the
    // clipped bases are the molecule's, one of them with a base lost.
    const std::string before = "GATTACA", aligned = kSeq.substr(0, 24);
    auto a = rd("a", 0, 110, "3S24M", before.substr(4) + aligned);
    auto b = rd("b", 0, 110, "5S24M", before.substr(2) + aligned);
    auto c = rd("c", 0, 110, "6S24M", "ATTCA" + std::string("A") + aligned);
    auto d = rd("d", 0, 110, "7S24M", before + aligned);
    // This read is clipped inside the aligned stretch, two bases after the others begin, so its
    // clipped bases belong to that stretch and not to the sequence in front of it.
    auto e = rd("e", 0, 112, "2S22M", aligned.substr(0, 24));
    ReadArray reads = {a.get(), b.get(), c.get(), d.get(), e.get()};
    ConsensusStat s0, s1;
    // The two callers differ in the refinement switch alone, so a difference between their records
    // comes from the refinement.
    UMIParam plain = settings(10), refine = settings(10);
    refine.softclip_consensus_mode = 1;
    UMIConsensusCaller p0(plain, nullptr, nullptr), p1(refine, nullptr, nullptr);
    Out o0, o1;
    ASSERT_EQ(p0.consensusGroup("s", kWhole, reads, nullptr, o0.recs, s0, nullptr), 1);
    ASSERT_EQ(p1.consensusGroup("s", kWhole, reads, nullptr, o1.recs, s1, nullptr), 1);
    EXPECT_EQ(bam_cigar_string(o0.recs[0]), bam_cigar_string(o1.recs[0]));
    EXPECT_EQ(o0.recs[0]->core.pos, o1.recs[0]->core.pos);
    int lead = 0;
    // The clip length is taken from the record itself, because the consensus may settle on any of
    // the reads' clip lengths.
    bam_soft_clip_lengths(*o0.recs[0], &lead, nullptr, nullptr, nullptr);
    EXPECT_EQ(o0.seq(0).substr(size_t(lead)), o1.seq(0).substr(size_t(lead)));
    // The clipped side was re-called (its pieces count in the statistics)
    // and holds the molecule's bases.
    EXPECT_GT(s1.nobs, s0.nobs);
    // The refined clip has to be the end of the seven bases in front of the aligned stretch. With
    // a clip of 5 that is before.substr(2), or TTACA.
    EXPECT_EQ(o1.seq(0).substr(0, size_t(lead)), before.substr(size_t(7 - lead)));
}

namespace {

// Describes one read of a table row. Its bases come from kSeq at the given offset, clipped ones
// included, so a row states where a read lies and not what it says.
struct ReadSpec {
    const char* name;
    uint16_t flag;
    int pos;
    const char* cigar;
    int from;  // offset of the read's first base in kSeq
};

}  // namespace

// Which way a group takes, seen from its record: a lone read keeps the
// input quality of a non-ACGT base where a consensus writes N with quality 0;
// the observations counted are rint((n - 1) / n x compared bases).
TEST(UmiConsensusCaller, GroupEdges) {
    const int64_t cut[2] = {105, 200};
    // Besides the sums worked out in the rows, both ties give 30 observations: two reads of 30
    // bases, times 1/2. The cut region gives 50: three reads with 25 bases left, times 2/3. In the
    // CIGAR tie the first words decide: BAM keeps the length above the four operator bits, so 10M
    // is 160 and 30M is 480, and the smaller wins.
    const struct {
        const char* what;
        int mode;
        std::vector<ReadSpec> reads;
        const int64_t* region;
        const char* cigar;
        int pos;
        int64_t nobs;     // -1: not checked
        int nQual;        // quality of base 5 (an N in the first read), -1: not checked
    } rows[] = {
        {"lone read, mode 2", 2, {{"a", 0, 100, "20M", 0}}, kWhole, "20M", 100, 0, 40},
        {"lone read, mode 0: simple consensus", 0, {{"a", 0, 100, "20M", 0}}, kWhole, "20M", 100, 0, 0},
        {"unmapped template, mode 1",
         1,
         {{"m", 0x1 | 0x80, 100, "20M", 0}, {"u", 0x1 | 0x4 | 0x40, 100, "", 0}, {"v", 0x1 | 0x80, 100, "20M", 0}},
         kWhole,
         "",
         100,
         0,
         40},
        // 3 x 30 bases compared: rint(2/3 x 90).
        {"3 against 1, mode 1: simple of three",
         1,
         {{"d", 0, 105, "5S25M", 0}, {"a", 0, 100, "30M", 0}, {"b", 0, 100, "30M", 0}, {"c", 0, 100, "30M", 0}},
         kWhole,
         "30M",
         100,
         60,
         -1},
        // 3 x 30 + 25 aligned bases (clipped bases count only where the
        // consensus is clipped): rint(3/4 x 115).
        {"3 against 1, mode 2: event of four",
         2,
         {{"d", 0, 105, "5S25M", 0}, {"a", 0, 100, "30M", 0}, {"b", 0, 100, "30M", 0}, {"c", 0, 100, "30M", 0}},
         kWhole,
         "30M",
         100,
         86,
         -1},
        {"tie: smaller 5' position wins",
         1,
         {{"a", 0, 102, "28M", 2}, {"b", 0, 102, "28M", 2}, {"c", 0, 100, "30M", 0}, {"d", 0, 100, "30M", 0}},
         kWhole,
         "30M",
         100,
         30,
         -1},
        {"tie: smaller CIGAR word wins",
         1,
         {{"a", 0, 100, "30M", 0}, {"b", 0, 100, "30M", 0}, {"c", 0, 100, "10M1I19M", 0},
          {"d", 0, 100, "10M1I19M", 0}},
         kWhole,
         "10M1I19M",
         100,
         30,
         -1},
        {"beyond the region: event consensus cut there",
         2,
         {{"a", 0, 100, "30M", 0}, {"b", 0, 100, "30M", 0}, {"c", 0, 100, "30M", 0}},
         cut,
         "25M",
         105,
         50,
         -1},
        // The window never starts before the contig: two clipped bases stay.
        {"clips before position 0",
         10,
         {{"a", 0, 2, "5S20M", 0}, {"b", 0, 2, "5S20M", 0}, {"c", 0, 2, "5S20M", 0}},
         kWhole,
         "2S20M",
         2,
         -1,
         -1},
        {"leading 5S: 5 bases after the window start",
         10,
         {{"a", 0, 105, "5S25M", 0}, {"b", 0, 105, "5S25M", 0}, {"c", 0, 105, "5S25M", 0}},
         kWhole,
         "5S25M",
         105,
         -1,
         -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const UMIParam p = settings(r.mode);
        UMIConsensusCaller caller(p, nullptr, nullptr);
        // Owns the reads while the array beside it holds plain pointers. Growing the vector moves
        // the unique_ptrs and not the reads, so pointers taken earlier stay valid.
        std::vector<std::unique_ptr<BAMRead>> owned;
        ReadArray reads;
        for (const ReadSpec& s : r.reads) {
            // The sequence length follows from the CIGAR. An unmapped read has none and is given
            // 20 bases.
            const int len = *s.cigar ? int(cigar_query_length(parseCigar(s.cigar).data(),
                                                              int(parseCigar(s.cigar).size())))
                                     : 20;
            std::string seq = kSeq.substr(size_t(s.from), size_t(len));
            // Puts the N into the first read of the row alone, and just where a quality is
            // checked. In the unmapped row the first read is not the template, so base 5 of the
            // output is an ordinary base with its input quality of 40.
            if (owned.empty() && r.nQual >= 0) seq[5] = 'N';
            owned.push_back(rd(s.name, s.flag, s.pos, s.cigar, seq));
            reads.push_back(owned.back().get());
        }
        Out out;
        ConsensusStat stat;
        ASSERT_EQ(caller.consensusGroup("g", r.region, reads, nullptr, out.recs, stat, nullptr), 1);
        ASSERT_EQ(out.recs.size(), 1u);
        EXPECT_EQ(bam_cigar_string(out.recs[0]), r.cigar);
        EXPECT_EQ(out.recs[0]->core.pos, r.pos);
        if (r.nobs >= 0) {
            EXPECT_EQ(stat.nobs, r.nobs);
        }
        if (r.nQual >= 0) {
            EXPECT_EQ(out.quals(0)[5], r.nQual);
        }
        // For a mapped record the CIGAR has to account for all the bases of SEQ. An unmapped one
        // has a CIGAR length of 0, and the check then compares the sequence length with itself.
        EXPECT_EQ(cigar_query_length(out.recs[0]) ? cigar_query_length(out.recs[0]) : out.recs[0]->core.l_seq,
                  out.recs[0]->core.l_seq);
    }
    // An empty group gives nothing.
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    ReadArray none;
    Out out;
    ConsensusStat stat;
    // Returns 0 and leaves the output list untouched, so a caller has to check the count before it
    // reads a record.
    EXPECT_EQ(caller.consensusGroup("g", kWhole, none, nullptr, out.recs, stat, nullptr), 0);
    EXPECT_TRUE(out.recs.empty());
}

// Overlap mode -1 looks at the reads: mates that meet are joined and mates that stand apart are
// not. Mode 0 keeps two records even for overlapping mates, and mode 1 joins even mates that are
// apart.
TEST(UmiConsensusCaller, PairOverlapModes) {
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    // Mates apart, and mates overlapping on opposite strands.
    auto f0 = rd("p0", 0x1 | 0x20 | 0x40, 100, "20M", kSeq.substr(0, 20));
    auto s0 = rd("p0", 0x1 | 0x10 | 0x80, 140, "20M", kSeq.substr(40, 20));
    auto f1 = rd("p1", 0x1 | 0x20 | 0x40, 100, "30M", kSeq.substr(0, 30));
    // Covers 120 to 149 and so shares ten positions with its mate, which ends at 129.
    auto s1 = rd("p1", 0x1 | 0x10 | 0x80, 120, "30M", kSeq.substr(20, 30));
    const std::vector<std::pair<Read*, Read*>> apart = {{f0.get(), s0.get()}}, over = {{f1.get(), s1.get()}};
    const struct {
        const char* what;
        const std::vector<std::pair<Read*, Read*>>* pairs;
        int overlapMode;
        int records;
    } rows[] = {
        {"apart, -1", &apart, -1, 2}, {"overlapping, -1", &over, -1, 1}, {"overlapping, 0", &over, 0, 2},
        {"apart, 1", &apart, 1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Out out;
        ConsensusStat stat;
        std::vector<StrandLikelihoods> strands;
        EXPECT_EQ(caller.consensusPairs("pp", kWhole, *r.pairs, r.overlapMode, out.recs, stat, &strands), r.records);
        ASSERT_EQ(out.recs.size(), size_t(r.records));
        // There is one set of likelihoods per record, in the same order, so index i of the one
        // belongs to index i of the other.
        EXPECT_EQ(strands.size(), size_t(r.records));
        if (r.records == 2) {
            EXPECT_TRUE(out.recs[0]->core.flag & 0x40);
            EXPECT_TRUE(out.recs[1]->core.flag & 0x80);
        }
        for (size_t i = 0; i < out.recs.size(); ++i)
            EXPECT_EQ(strands[i].base.size(), size_t(4 * out.recs[i]->core.l_seq));
    }
}

// The likelihoods of two strand consensuses given as priors of a duplex
// consensus of their records: a base both strands saw is confident, a base
// the strands disagree on is not.
TEST(UmiConsensusCaller, StrandLikelihoodsFeedTheDuplexConsensus) {
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    std::string other = kSeq.substr(0, 30);
    // Picks a base that surely differs from the original. Here base 10 is G, so the other strand
    // reads C, and the two strands disagree at this one position.
    other[10] = other[10] == 'G' ? 'C' : 'G';
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray sa, sb;
    for (const char* name : {"r0", "r1", "r2"}) {
        // Three reads per strand agree among themselves, so both strand consensuses are firm and
        // the conflict at base 10 arises only when they are combined. The shared names do no harm
        // because the strands are called as separate groups.
        owned.push_back(rd(name, 0, 100, "30M", kSeq.substr(0, 30), 30));
        sa.push_back(owned.back().get());
        owned.push_back(rd(name, 0x10, 100, "30M", other, 30));
        sb.push_back(owned.back().get());
    }
    StrandLikelihoods la, lb;
    Out strands;
    ConsensusStat stat;
    ASSERT_EQ(caller.consensusGroup("a", kWhole, sa, nullptr, strands.recs, stat, &la), 1);
    ASSERT_EQ(caller.consensusGroup("b", kWhole, sb, nullptr, strands.recs, stat, &lb), 1);
    ASSERT_EQ(la.base.size(), 120u);
    // No indel model was given to the caller, so there are no indel likelihoods to hand on.
    EXPECT_TRUE(la.indel.empty());
    EXPECT_EQ(strands.seq(1)[10], other[10]);
    std::unique_ptr<BAMRead> ra(new BAMRead(strands.recs[0], nullptr, 0)), rb(new BAMRead(strands.recs[1], nullptr, 0));
    ReadArray both = {ra.get(), rb.get()};
    // Priors belong to reads by position: la comes from the first record and lb from the second,
    // the order of the read array above.
    const std::vector<StrandLikelihoods*> priors = {&la, &lb};
    Out duplex;
    StrandLikelihoods ld;
    ASSERT_EQ(caller.consensusGroup("d", kWhole, both, &priors, duplex.recs, stat, &ld), 1);
    const std::vector<uint8_t> q = duplex.quals(0);
    ASSERT_EQ(q.size(), 30u);
    // Agreement: both strands' evidence multiplies to the ceiling.
    EXPECT_EQ(q[5], 93);
    EXPECT_LT(q[10], 10);
    // The duplex likelihoods are the products of the strands'.
    for (int b = 0; b < 4; ++b) {
        // Likelihoods are stored base by base, four at a time, so base 5 takes entries 20 to 23.
        // Comparing ratios against entry 20 leaves out a common factor, since the products have to
        // match only up to scaling.
        const double prod = la.base[size_t(4 * 5 + b)] * lb.base[size_t(4 * 5 + b)];
        EXPECT_NEAR(ld.base[size_t(4 * 5 + b)] / prod, ld.base[size_t(4 * 5)] / (la.base[20] * lb.base[20]), 1e-9);
    }
}

// Where the mates of a pair overlap they are one paired reading, which the
// default model scores through its pair cells.
TEST(UmiConsensusCaller, OverlappingMatesKeepTheirEvidence) {
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<std::pair<Read*, Read*>> pairs;
    for (const char* name : {"p0", "p1", "p2"}) {
        owned.push_back(rd(name, 0x1 | 0x20 | 0x40, 100, "30M", kSeq.substr(0, 30), 30));
        owned.push_back(rd(name, 0x1 | 0x10 | 0x80, 110, "30M", kSeq.substr(10, 30), 30));
        // Takes the two reads just added: the first mate is the last but one. The plain pointers
        // outlive later growth of owned, because it moves the owners and not the reads.
        pairs.emplace_back(owned[owned.size() - 2].get(), owned.back().get());
    }
    Out out;
    ConsensusStat stat;
    ASSERT_EQ(caller.consensusPairs("ov", kWhole, pairs, 1, out.recs, stat, nullptr), 1);
    // The mates cover 100 to 129 and 110 to 139, and the joint record spans both without a gap: 40
    // bases.
    EXPECT_EQ(bam_cigar_string(out.recs[0]), "40M");
    EXPECT_EQ(out.seq(0), kSeq.substr(0, 40));
    // The first and last ten bases are seen by one mate of each pair, the middle by both. All of
    // them have to reach the ceiling, so treating the overlap as paired must not cost evidence
    // there.
    for (uint8_t q : out.quals(0)) EXPECT_EQ(q, 93);
}

namespace {

// Makes a lookup-table model from an error rate. The two uses below differ in that rate alone,
// 1e-4 for plain bases and 0.05 for repeats, so a drop in quality shows which model was used.
std::unique_ptr<UMI_MODEL::SimpleBaseErrorModelWithLookupTable> baseModel(double e) {
    auto m = std::make_unique<UMI_MODEL::SimpleBaseErrorModelWithLookupTable>();
    m->initLookupTable(0, false, e);
    return m;
}

}  // namespace

// With repeat marking on, bases next to a homopolymer take the table's
// repeat model (here a noisy one); a table without repeat models, or
// marking off, leaves every base to the plain model.
TEST(UmiConsensusCaller, RepeatAwareContexts) {
    // Builds 10 + 12 + 10 = 32 bases. The tail starts at base 21 of kSeq because base 20 is an A,
    // which would stretch the run to 13 and shift the positions checked below.
    const std::string seq = kSeq.substr(0, 10) + std::string(12, 'A') + kSeq.substr(21, 10);
    UMI_MODEL::ErrorModelParam mp;
    UMI_MODEL::UMIBaseErrorModel withRepeats(mp), plainOnly(mp);
    for (UMI_MODEL::UMIBaseErrorModel* t : {&withRepeats, &plainOnly}) {
        t->group.models.push_back(baseModel(1e-4));
        // The models list owns the model and the table holds plain pointers to it, so the model
        // has to be added before its address is taken. All three rows point to the same model.
        t->group.modelTable.assign(3, std::vector<const UMI_MODEL::ErrorModel*>{t->group.models.back().get()});
    }
    auto rep = std::make_unique<UMI_MODEL::ErrorModelGroup>();
    rep->models.push_back(baseModel(0.05));
    rep->modelTable.assign(3, std::vector<const UMI_MODEL::ErrorModel*>{rep->models.back().get()});
    // The group is moved into the table, so its own model table has to be complete by now. repLo
    // and repHi repeat the bounds of this one key.
    withRepeats.rep_groups[{1, 85}] = std::move(rep);
    withRepeats.repLo = 1;
    withRepeats.repHi = 85;

    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
    for (const char* name : {"a", "b", "c"}) {
        owned.push_back(rd(name, 0, 100, "32M", seq, 30));
        reads.push_back(owned.back().get());
    }
    // Runs the same three reads with a chosen table, repeat unit length and mode, and returns the
    // qualities. It also checks that the bases come out unchanged, so the models may shift
    // confidence but not the call. finalize is repeated because a setting changes after settings()
    // returns.
    auto quals = [&](const UMI_MODEL::UMIBaseErrorModel& table, int maxUnit, int mode) {
        UMIParam p = settings(mode);
        p.model.max_rep_unit_len = maxUnit;
        p.finalize();
        UMIConsensusCaller caller(p, &table, nullptr);
        Out out;
        ConsensusStat stat;
        EXPECT_EQ(caller.consensusGroup("r", kWhole, reads, nullptr, out.recs, stat, nullptr), 1);
        EXPECT_EQ(out.seq(0), seq);
        return out.quals(0);
    };
    for (int mode : {2, 10}) {
        SCOPED_TRACE(mode == 2 ? "simple consensus" : "event consensus");
        const std::vector<uint8_t> plain = quals(withRepeats, 0, mode);
        const std::vector<uint8_t> marked = quals(withRepeats, 1, mode);
        // Marking on with a table that lacks repeat models has to match marking off with a table
        // that has them: both leave the plain model in charge.
        EXPECT_EQ(quals(plainOnly, 1, mode), plain);
        // The repeat spans bases 10 to 21; its neighbours 9 and 22 count too.
        for (int i = 0; i < 32; ++i) {
            if (i >= 9 && i <= 22)
                EXPECT_LT(marked[size_t(i)], plain[size_t(i)]) << i;
            else
                EXPECT_EQ(marked[size_t(i)], plain[size_t(i)]) << i;
        }
    }
}

// When the soft-clipped side of an event consensus is re-called: at least
// two clipped reads, fewer than half of them with the consensus's clip
// length. A re-called side adds its pieces' observations; a side left alone
// leaves record and counters as without refinement.
TEST(UmiConsensusCaller, SoftClipRefinementCases) {
    const std::string before = "GATTACA", aligned = kSeq.substr(0, 24);
    // The clip length is given beside the CIGAR because the read's bases are built from it, so the
    // two have to agree within a row.
    const struct {
        const char* what;
        std::vector<std::pair<const char*, int>> reads;  // CIGAR, clip length (leading)
        bool refined;
    } rows[] = {
        {"clips 3, 5, 6, 7: one of four agrees", {{"3S24M", 3}, {"5S24M", 5}, {"6S24M", 6}, {"7S24M", 7}, {"24M", 0}},
         true},
        {"two clipped reads, both agree", {{"5S24M", 5}, {"5S24M", 5}, {"24M", 0}}, false},
        {"one clipped read", {{"5S24M", 5}}, false},
        {"no clip", {{"24M", 0}, {"24M", 0}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::unique_ptr<BAMRead>> owned;
        ReadArray reads;
        int k = 0;
        for (const auto& [cigar, clip] : r.reads) {
            const std::string name = "r" + std::to_string(k++);
            // Takes the last clip bases of the seven in front: a clip of 3 gives before.substr(4),
            // or ACA. All reads start at 110, so their aligned parts coincide and just the clips
            // differ.
            owned.push_back(rd(name.c_str(), 0, 110, cigar, before.substr(size_t(7 - clip)) + aligned));
            reads.push_back(owned.back().get());
        }
        UMIParam plain = settings(10), refine = settings(10);
        refine.softclip_consensus_mode = 1;
        UMIConsensusCaller p0(plain, nullptr, nullptr), p1(refine, nullptr, nullptr);
        Out o0, o1;
        ConsensusStat s0, s1;
        ASSERT_EQ(p0.consensusGroup("s", kWhole, reads, nullptr, o0.recs, s0, nullptr), 1);
        ASSERT_EQ(p1.consensusGroup("s", kWhole, reads, nullptr, o1.recs, s1, nullptr), 1);
        // Position, CIGAR and length never change.
        EXPECT_EQ(bam_cigar_string(o0.recs[0]), bam_cigar_string(o1.recs[0]));
        EXPECT_EQ(o0.recs[0]->core.pos, o1.recs[0]->core.pos);
        // Compares two truth values: the count has to grow where the side is re-called and must
        // not grow elsewhere.
        EXPECT_EQ(s1.nobs > s0.nobs, r.refined);
        if (!r.refined) {
            EXPECT_EQ(o0.seq(0), o1.seq(0));
            EXPECT_EQ(o0.quals(0), o1.quals(0));
        }
    }
}

namespace {

// Per aligned consensus base at a reference position seen by at least
// minDepth reads of its family: the reported quality and whether the base
// differs from the reference.
void scoreBases(const bam1_t* b, const std::string& ref, const std::map<int64_t, int>& depth, int minDepth,
                std::vector<std::pair<int, bool>>& out) {
    // Walks the record as countMismatches does, but keeps one entry per base instead of totals, so
    // that the caller can sort the bases by quality later.
    std::string s(size_t(b->core.l_seq), 'N');
    bam1_seq_decode(b->core.l_seq, bam1_seq(b), s.data(), false);
    const uint8_t* q = bam1_qual(b);
    int64_t r = b->core.pos;
    int at = 0;
    for (uint32_t k = 0; k < b->core.n_cigar_op; ++k) {
        const uint32_t w = bam1_cigar(b)[k];
        const int op = bam_cigar_op(w), len = int(bam_cigar_oplen(w));
        if (op == BAM_CMATCH)
            for (int j = 0; j < len; ++j) {
                auto d = depth.find(r + j);
                // The lookup result is tested before it is used: a position that no read covers
                // has no entry and is skipped like one that is too shallow.
                if (d == depth.end() || d->second < minDepth) continue;
                // The quality and the base are read at the same index, so clipped and inserted
                // bases passed on the way have to advance it too.
                out.emplace_back(q[at + j], s[size_t(at + j)] != ref[size_t(r + j)]);
            }
        if (bam_cigar_consumes_ref(op)) r += len;
        if (bam_cigar_consumes_query(op)) at += len;
    }
}

}  // namespace

// Families of 2 (the first two reads of every simulated family) still beat
// the raw error rate; the reported qualities of all consensus bases match
// the empirical error within a factor of 3 per quality bin; with an indel
// model BI and BD have the length of SEQ.
TEST(UmiConsensusCaller, SimulatedFamiliesOfTwoAndCalibratedQualities) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    testutil::TempDir dir("umical");
    umitest::SimulatedFamilies sim;
    ASSERT_TRUE(sim.load(dir.path(), 125, 300));
    const std::string& ref = sim.ref;
    umitest::OneIndelModel indels;
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, &indels.table);

    // all collects the bases of consensuses from whole families and serves the calibration check;
    // twos collects those from two reads and serves the comparison with the raw error rate.
    std::vector<std::pair<int, bool>> all, twos;
    int64_t rawBases = 0, rawMis = 0;
    for (auto& [mi, fam] : sim.families) {
        for (const bool two : {false, true}) {
            // A copy, so that shortening it for the second round leaves the family as loaded. The
            // family needs two reads or more, since resize would fill a smaller one with null
            // pointers.
            ReadArray group = fam;
            if (two) group.resize(2);
            std::map<int64_t, int> depth;
            int64_t unused = 0;
            // Depth is counted over the reads of this group and not of the whole family, so in the
            // second round a depth of 2 means that both chosen reads cover the position.
            for (const Read* r : group)
                countMismatches(&static_cast<const BAMRead*>(r)->bam, ref, nullptr, unused, unused, &depth);
            if (two) {
                // Raw bases where both reads see the reference position.
                for (const Read* r : group) {
                    std::vector<std::pair<int, bool>> raw;
                    scoreBases(&static_cast<const BAMRead*>(r)->bam, ref, depth, 2, raw);
                    rawBases += int64_t(raw.size());
                    for (const auto& x : raw) rawMis += x.second;
                }
            }
            Out out;
            ConsensusStat stat;
            ASSERT_EQ(caller.consensusGroup("UMI-" + mi, kWhole, group, nullptr, out.recs, stat, nullptr), 1);
            const bam1_t* c = out.recs[0];
            for (const char* tag : {"BI", "BD"}) {
                const uint8_t* t = bam1_aux_find(c, tag);
                ASSERT_NE(t, nullptr) << mi << " " << tag;
                EXPECT_EQ(int(strlen(aux_string_value(t))), c->core.l_seq) << mi << " " << tag;
            }
            // For two reads the consensus is scored at the positions where the raw bases were
            // scored, which makes the two error rates comparable. Whole families take all covered
            // positions.
            scoreBases(c, ref, depth, two ? 2 : 1, two ? twos : all);
        }
    }
    int64_t twoMis = 0;
    for (const auto& x : twos) twoMis += x.second;
    ASSERT_GT(rawMis, 0);
    EXPECT_LT(double(twoMis) / double(twos.size()), double(rawMis) / double(rawBases))
        << twoMis << "/" << twos.size() << " against " << rawMis << "/" << rawBases;

    // Quality bins: bases, mismatches and the errors the qualities predict.
    const int edges[] = {0, 10, 20, 30, 40, 60, 94};
    for (int k = 0; k + 1 < int(sizeof edges / sizeof edges[0]); ++k) {
        int64_t n = 0, mis = 0;
        double expected = 0;
        for (const auto& [q, wrong] : all)
            if (q >= edges[k] && q < edges[k + 1]) {
                ++n;
                mis += wrong;
                // Turns a Phred quality into its error probability, so 100 bases of quality 20 add
                // up to one expected mismatch.
                expected += std::pow(10.0, -q / 10.0);
            }
        SCOPED_TRACE("qualities [" + std::to_string(edges[k]) + ", " + std::to_string(edges[k + 1]) + "): " +
                     std::to_string(n) + " bases, " + std::to_string(mis) + " mismatches, " +
                     std::to_string(expected) + " expected");
        // From five expected errors on, the observed count has to lie within a factor of 3 either
        // way: for 6 expected, between 2 and 18.
        if (expected >= 5) {
            EXPECT_LE(double(mis), 3 * expected);
            EXPECT_GE(double(mis), expected / 3);
        } else {
            // Too few predicted errors for a ratio: no more than a Poisson
            // count of that mean reaches by chance.
            EXPECT_LE(double(mis), 3 * expected + 3 * std::sqrt(expected) + 3);
        }
    }
}

// The consensus pairs of simulated pair families, finished by
// fix_pair_mate_fields, carry the mate fields, flags, insert sizes and mate
// tags that samtools fixmate computes from the same records.
TEST(UmiConsensusCaller, ConsensusPairsAgreeWithSamtoolsFixmate) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umifix");
    const std::string d = dir.path();
    umitest::SimulatedFamilies sim;
    ASSERT_TRUE(sim.load(d, 126, 0, 30));
    const UMIParam p = settings(2);
    UMIConsensusCaller caller(p, nullptr, nullptr);
    Out plain, fixed;
    for (auto& [mi, fam] : sim.families) {
        std::map<std::string, std::pair<Read*, Read*>> byName;
        // Sorts the reads into pairs by name: the first-in-pair flag selects the slot, so the
        // order of the reads in the family does not matter.
        for (Read* r : fam) (r->flag & 0x40 ? byName[r->qname].first : byName[r->qname].second) = r;
        std::vector<std::pair<Read*, Read*>> pairs;
        for (const auto& [name, pr] : byName) pairs.push_back(pr);
        ConsensusStat stat;
        Out one;
        // Overlap mode 0 keeps the mates as two records even where they overlap. fixmate needs
        // both, and so does the pair array below.
        ASSERT_EQ(caller.consensusPairs("UMI-" + mi, kWhole, pairs, 0, one.recs, stat, nullptr), 2) << mi;
        for (bam1_t* b : one.recs) {
            // Stale mate tags, as a template's would be.
            const uint8_t mq = 3;
            // Length 3 counts the terminating zero that a string tag stores after its two
            // characters.
            bam1_aux_add(b, "MC", 'Z', 3, reinterpret_cast<const uint8_t*>("1M"));
            bam1_aux_add(b, "MQ", 'C', 1, &mq);
            // Copied before fix_pair_mate_fields changes the originals, so samtools starts from
            // the same records with the stale tags still in place.
            plain.recs.push_back(bam1_clone(b));
        }
        bam1_t* pair[2] = {one.recs[0], one.recs[1]};
        fix_pair_mate_fields(pair, 2);
        fixed.recs.push_back(one.recs[0]);
        fixed.recs.push_back(one.recs[1]);
        // The records now belong to the fixed list. Clearing this one leaves them listed in a
        // single place.
        one.recs.clear();
    }
    umitest::writeBam(d + "/in.bam", sim.handle->header(), plain.recs);
    umitest::writeBam(d + "/ours.bam", sim.handle->header(), fixed.recs);
    EXPECT_EQ(system(("samtools quickcheck '" + d + "/ours.bam'").c_str()), 0);
    const auto ours = testutil::lines(testutil::runOutput("samtools view '" + d + "/ours.bam'"));
    const auto theirs =
        // Mates stand next to each other; the header's sort order says otherwise.
        testutil::lines(testutil::runOutput("samtools view -h '" + d +
                                            "/in.bam' | sed 's/SO:coordinate/SO:unsorted/' | samtools fixmate -m - - "
                                            "| samtools view -"));
    ASSERT_EQ(ours.size(), fixed.recs.size());
    // The loop below compares line by line, so both outputs have to hold the same number of
    // records in the same order.
    ASSERT_EQ(theirs.size(), ours.size());
    // Splits a SAM line at its tabs. The result counts from zero, so SAM's column 2, FLAG, is
    // f[1].
    auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        return f;
    };
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(theirs[i] + "\nours: " + ours[i]);
        const auto a = fields(ours[i]), b = fields(theirs[i]);
        // FLAG, RNAME, POS, RNEXT, PNEXT, TLEN.
        for (size_t k : {1, 2, 3, 6, 7, 8}) EXPECT_EQ(a[k], b[k]) << "column " << k + 1;
        for (const std::string tag : {"MC:", "MQ:"}) {
            std::string x, y;
            // Optional tags start after the eleven fixed columns and may come in any order, so
            // they are searched by name. Cutting five characters removes a prefix such as MC:Z:
            // and leaves the value. A tag present on one side alone gives a value against an empty
            // string and fails.
            for (size_t k = 11; k < a.size(); ++k)
                if (a[k].compare(0, 3, tag) == 0) x = a[k].substr(5);
            for (size_t k = 11; k < b.size(); ++k)
                if (b[k].compare(0, 3, tag) == 0) y = b[k].substr(5);
            EXPECT_EQ(x, y) << tag;
        }
    }
}
