// Realigned reads (new CIGAR and start, MD/NM, the output record's tags) and
// the mate fix-up stage: mate fields of moved pairs, order, shard range and
// the bounds on what it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/qcal/RealignMateFixer.h"
#include "base/Exception.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"

namespace {

using readtest::makeRead;
using readtest::parseCigar;
using readtest::RecordSpec;
using realign::AlignedRead;
using realign::MateFixRecord;
using realign::RealignMateFixer;

// Keeps a copy of every record written.
class CollectingWriter : public ReadWriter {
public:
    // The name "collect" is what the fixer's write error is expected to quote.
    CollectingWriter() : ReadWriter("collect", {}) {}
    // The record belongs to the caller, so a deep copy is kept. In failure mode nothing is stored,
    // and errorText_ carries the reason that the fixer puts in its message.
    int write(const bam1_t* b) override {
        if (fail) {
            errorText_ = "disk full";
            return -1;
        }
        records.emplace_back(bam1_clone(b));
        return 0;
    }
    int doneBam() override { return 0; }
    void enableAsync(thread_coop*) override {}
    // Mates share a name, so the flag bit (0x40 for the first, 0x80 for the second) tells them
    // apart. The pointer stays owned by records; null means that no such record was written.
    const bam1_t* find(const std::string& name, uint16_t flagBit) const {
        for (const auto& r : records)
            if (name == bam1_qname(r.get()) && (r->core.flag & flagBit)) return r.get();
        return nullptr;
    }
    std::vector<BamRecordPtr> records;
    bool fail = false;
};

BamRecordPtr record(const RecordSpec& s) {
    BamRecordPtr b(bam1_init());
    readtest::fillRecord(b.get(), s);
    return b;
}

std::unique_ptr<MateFixRecord> fixRecord(const RecordSpec& s, bool modified = false) {
    return std::make_unique<MateFixRecord>(record(s), modified);
}

std::string zValue(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    return t ? aux_string_value(t) : std::string("<none>");
}

int intValue(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    return t ? aux_int_value(t) : -999;
}

// Raw tag bytes: the name, type C and one unsigned byte, so v must lie in 0 to 255. For 0 a NUL
// byte is appended, which std::string keeps.
std::string nmTag(int v) {
    std::string s("NMC", 3);
    s += char(v);
    return s;
}

// The default shard covers every position the tests use. Tests that need another range change
// ctx.shard before they call make.
struct FixerFixture : ::testing::Test {
    FixerFixture() {
        ctx.shard.begin = 0;
        ctx.shard.end = 1000000;
    }
    // The reset to 0 makes positions from 0 on acceptable. The defaults are wide enough that a
    // test meets the distance or record limit only by passing its own values or far-apart mates.
    std::unique_ptr<RealignMateFixer> make(int maxIsize = 3000, int maxRecords = 150000) {
        auto f = std::make_unique<RealignMateFixer>(ctx, writer, maxIsize, 200, maxRecords);
        f->reset(0);
        return f;
    }
    AlgoContext ctx;
    CollectingWriter writer;
};

// ------------------------------------------------------------- AlignedRead

TEST(AlignedReadTest, CigarFramesKeepTheSourceClips) {
    // The given CIGAR covers the unclipped bases only. Soft and hard clips of the source are put
    // back around it in their old order, so 3M1I6M on 2H5S10M gives 2H5S3M1I6M.
    struct Case {
        const char* source;
        const char* given;
        const char* want;
    } cases[] = {
        {"5S10M3S", "4M1D6M", "5S4M1D6M3S"},
        {"10M", "4M2I4M", "4M2I4M"},
        {"2H5S10M", "3M1I6M", "2H5S3M1I6M"},
        {"10M3S2H", "8M2D2M", "8M2D2M3S2H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto r = makeRead(RecordSpec("r", 0, 0, 100, c.source));
        int lead, trail;
        r->getSoftClips(lead, trail);
        AlignedRead a(r.get(), lead, trail);
        a.setCigarKeepClips(parseCigar(c.given));
        EXPECT_EQ(Read::cigarToString(int(a.newCigar.size()), a.newCigar.data()), c.want);
        // This replaces the CIGAR just set with the source's own, stripped of clips, whatever
        // indel had been given.
        a.copyUnclippedCigar();
        EXPECT_EQ(Read::cigarToString(int(a.newCigar.size()), a.newCigar.data()), "10M");
    }
}

// Both a changed CIGAR and a small enough move are needed. With the source at 1000 and a limit of
// 200, 800 and 1200 still count while 799 and 1201 do not. An unchanged 20M is not a realignment
// even with a different start.
TEST(AlignedReadTest, RealignedOnlyWhenChangedAndNotTooFar) {
    struct Case {
        const char* cigar;
        int newStart;
        bool want;
        int wantStart;
    } cases[] = {
        {"", 100, false, 100},        // no new alignment
        {"20M", 150, false, 150},     // same CIGAR words
        {"10M1D10M", -1, true, 1000},  // start unchanged: takes the source's
        {"10M1D10M", 1200, true, 1200},
        {"10M1D10M", 800, true, 800},
        {"10M1D10M", 1201, false, 1201},
        {"10M1D10M", 799, false, 799},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.newStart));
        auto r = makeRead(RecordSpec("r", 0, 0, 1000, "20M"));
        AlignedRead a(r.get(), 0, 0);
        if (*c.cigar) a.newCigar = parseCigar(c.cigar);
        a.newStart = c.newStart;
        // The check also has a side effect: an unset start (-1) is filled in with the source's
        // 1000, which the next line tests.
        EXPECT_EQ(a.isRealigned(200), c.want);
        EXPECT_EQ(a.newStart, c.wantStart);
    }
}

// MD describes the reference under the read, so inserted bases are absent from it but count in NM:
// 5M2I3M gives "8" and 2. A deletion in the middle shows as ^C and adds 1. From start 21 only four
// reference bases are left; the last two read bases meet N, which appears in MD but adds nothing
// to NM.
TEST(AlignedReadTest, MdAndNmOfTheNewAlignment) {
    //               0123456789012345678901234
    const std::string ref = "ACGTACGTTTGCAGGACCATGCAAT";
    struct Case {
        const char* seq;
        const char* cigar;
        int start;  // new start, reference starts at 0
        const char* md;
        int nm;
    } cases[] = {
        {"ACGTACGTTT", "10M", 0, "10", 0},
        {"ACGAACGTTT", "10M", 0, "3T6", 1},
        {"ACGTAGTTTG", "5M1D5M", 0, "5^C5", 1},
        {"ACGTAAACGT", "5M2I3M", 0, "8", 2},
        {"GTTTGC", "2D6M", 4, "6", 0},         // leading deletion: no edit
        {"ACGTAC", "6M3D", 0, "6", 0},         // trailing deletion: no edit
        {"TTACGTAC", "2S6M", 0, "6", 0},       // soft clip skips read bases
        {"CAATGG", "6M", 21, "4N0N0", 0},      // past the reference: N, not counted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seq) + " " + c.cigar);
        // The source position and CIGAR are placeholders; the results come from the new CIGAR and
        // start set below.
        auto r = makeRead(RecordSpec("r", 0, 0, 50, std::to_string(std::string(c.seq).size()) + "M", -1, -1, 0,
                                     c.seq));
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = parseCigar(c.cigar);
        a.newStart = c.start;
        a.computeMdNm(ref.data(), int(ref.size()), 0);
        EXPECT_EQ(a.md, c.md);
        EXPECT_EQ(a.nm, c.nm);
    }
}

// The source alignment is kept in OC, and in OP when the start changed; OP is 1-based, so 1000
// becomes 1001. The new span is 8 + 2 + 12 = 22 reference bases, and both the bin and the cached
// end must follow it. MD is dropped because it described the old alignment.
TEST(AlignedReadTest, OutputRecordRemembersTheSourceAlignment) {
    std::string aux = readtest::zTag("MD", "20") + nmTag(0) + readtest::zTag("RG", "g1");
    auto r = makeRead(RecordSpec("r", 0, 0, 1000, "20M", -1, -1, 0, "", {}, aux, 40));
    AlignedRead a(r.get(), 0, 0);
    a.newCigar = parseCigar("8M2D12M");
    a.newStart = 995;
    a.realignedMappingQual = 50;
    a.nm = 300;
    BamRecordPtr b = a.takeRecord();
    EXPECT_EQ(b->core.pos, 995);
    EXPECT_EQ(b->core.mapq, 50);
    EXPECT_EQ(Read::cigarToString(b->core.n_cigar_op, bam1_cigar(b.get())), "8M2D12M");
    EXPECT_EQ(b->core.bin, bam_reg2bin(995, 995 + 22));
    EXPECT_EQ(b->cached_end, 995 + 22);
    EXPECT_EQ(zValue(b.get(), "OC"), "20M");
    EXPECT_EQ(intValue(b.get(), "OP"), 1001);
    EXPECT_EQ(bam1_aux_find(b.get(), "MD"), nullptr);
    const uint8_t* nm = bam1_aux_find(b.get(), "NM");
    ASSERT_NE(nm, nullptr);
    // 300 does not fit in the single byte of the source's NM, so the tag is rewritten as a 32-bit
    // integer.
    EXPECT_EQ(nm[0], 'i');
    EXPECT_EQ(aux_int_value(nm), 300);
    EXPECT_EQ(zValue(b.get(), "RG"), "g1");
    EXPECT_EQ(std::string(bam1_qname(b.get())), "r");

    // Same start, no NM in the source: neither OP nor NM appears.
    auto r2 = makeRead(RecordSpec("s", 0, 0, 1000, "20M", -1, -1, 0, "", {}, readtest::zTag("MD", "20")));
    AlignedRead a2(r2.get(), 0, 0);
    a2.newCigar = parseCigar("8M2I10M");
    a2.newStart = 1000;
    a2.nm = 2;
    // The start is unchanged, so OC alone is added. The nm value of 2 is not written because the
    // source carried no NM to update.
    bam1_t* b2 = a2.buildRecord(false);
    EXPECT_EQ(a2.buildRecord(false), b2);  // built once
    EXPECT_EQ(bam1_aux_find(b2, "OP"), nullptr);
    EXPECT_EQ(bam1_aux_find(b2, "NM"), nullptr);
    EXPECT_EQ(bam1_aux_find(b2, "MD"), nullptr);
    EXPECT_EQ(zValue(b2, "OC"), "20M");

    // Small NM is written as one byte.
    auto r3 = makeRead(RecordSpec("t", 0, 0, 1000, "20M", -1, -1, 0, "", {}, nmTag(5)));
    AlignedRead a3(r3.get(), 0, 0);
    a3.newCigar = parseCigar("10M1D10M");
    a3.nm = 1;
    BamRecordPtr b3 = a3.takeRecord();
    // The new start was never set on this read, and the value 1 fits type C.
    EXPECT_EQ(bam1_aux_find(b3.get(), "NM")[0], 'C');
    EXPECT_EQ(intValue(b3.get(), "NM"), 1);
}

// With no new CIGAR the record is a plain copy: MD still fits the alignment and stays, and no OC
// is added.
TEST(AlignedReadTest, UnchangedReadIsCopiedWithItsTags) {
    std::string aux = readtest::zTag("MD", "20") + nmTag(0);
    auto r = makeRead(RecordSpec("r", 0, 0, 1000, "20M", -1, -1, 0, "", {}, aux, 40));
    AlignedRead a(r.get(), 0, 0);
    BamRecordPtr b = a.takeRecord();
    EXPECT_EQ(b->core.mapq, 40);
    EXPECT_EQ(zValue(b.get(), "MD"), "20");
    EXPECT_EQ(bam1_aux_find(b.get(), "OC"), nullptr);
}

// The size runs between the 5' ends: the start of a forward read, the last base of a reverse one.
// For 100 and 300 + 50 - 1 = 349 it is 249 with 1 added, so 250. In the opposite order 1 is
// subtracted instead, giving -250. Equal ends give 1, and an unmapped read or another contig gives
// 0.
TEST(InsertSizeTest, FivePrimeEndsWithTheOffByOneRule) {
    struct Case {
        int pos1;
        uint16_t flag1;
        int pos2;
        uint16_t flag2;
        int tid2;
        int want;
    } cases[] = {
        {100, 0, 300, 0x10, 0, 300 + 50 - 1 - 100 + 1},  // FR: a=100, b=349
        {300, 0x10, 100, 0, 0, 100 - 349 - 1},
        {100, 0, 100, 0, 0, 1},  // equal ends count as b >= a
        {100, 0, 300, 0x14, 0, 0},  // unmapped
        {100, 0, 300, 0x10, 1, 0},  // other contig
    };
    for (const Case& c : cases) {
        BamRecordPtr a = record(RecordSpec("p", c.flag1, 0, c.pos1, "50M"));
        BamRecordPtr b = record(RecordSpec("p", c.flag2, c.tid2, c.pos2, "50M"));
        EXPECT_EQ(realign::computeInsertSize(a.get(), b.get()), c.want) << c.pos1 << " " << c.pos2;
    }
}

// ------------------------------------------------------------ mate fix-up

TEST_F(FixerFixture, OffWritesInArrivalOrderUntouched) {
    // A maximum insert size of 0 turns mate fixing off, so the existing MC stays and the second
    // record does not gain one.
    auto f = make(0);
    std::string aux = readtest::zTag("MC", "50M");
    f->addRead(fixRecord(RecordSpec("a", 0x63, 0, 100, "50M", 0, 300, 250, "", {}, aux)), true);
    f->addRead(fixRecord(RecordSpec("a", 0x93, 0, 300, "50M", 0, 100, -250)), true);
    f->flush();
    ASSERT_EQ(writer.records.size(), 2u);
    EXPECT_EQ(writer.records[0]->core.tlen, 250);
    EXPECT_EQ(zValue(writer.records[0].get(), "MC"), "50M");
    EXPECT_EQ(bam1_aux_find(writer.records[1].get(), "MC"), nullptr);
}

TEST_F(FixerFixture, PairGetsEachOthersAlignment) {
    // The first mate moved left by realignment; the second still names its old place.
    ctx.shard.begin = 0;
    auto f = make();
    std::string aux = readtest::zTag("PG", "bwa");
    // The record already carries the realigned position, CIGAR and mapping quality 70, as the
    // fixer receives it. The second record still names 100 as its mate's place and must be
    // corrected to 95.
    BamRecordPtr moved = record(RecordSpec("p", 0x63, 0, 95, "5M1D45M", 0, 300, 0, "", {}, aux, 70));
    f->addRead(std::make_unique<MateFixRecord>(std::move(moved), true), true);
    f->addRead(fixRecord(RecordSpec("p", 0x93, 0, 300, "50M", 0, 100, -250, "", {}, "", 30)), true);
    f->flush();
    ASSERT_EQ(writer.records.size(), 2u);
    const bam1_t* r1 = writer.find("p", 0x40);
    const bam1_t* r2 = writer.find("p", 0x80);
    EXPECT_EQ(r1->core.next_pos, 300);
    EXPECT_EQ(r2->core.next_pos, 95);
    EXPECT_EQ(zValue(r1, "MC"), "50M");
    EXPECT_EQ(zValue(r2, "MC"), "5M1D45M");
    EXPECT_EQ(intValue(r1, "MQ"), 30);
    EXPECT_EQ(intValue(r2, "MQ"), 70);
    // The first mate now starts at 95 and the reverse mate ends at 300 + 50 - 1 = 349, so the size
    // is 255, positive on the left read and negative on the right one.
    EXPECT_EQ(r1->core.tlen, 349 - 95 + 1);
    EXPECT_EQ(r2->core.tlen, -(349 - 95 + 1));
    // The PG tag is removed from a record whose mate fields are rewritten.
    EXPECT_EQ(bam1_aux_find(r1, "PG"), nullptr);
}

// The unmapped read takes over its mate's position and gets the mate's CIGAR and mapping quality
// as MC and MQ. The mapped read gets neither, since an unmapped mate has no alignment to report,
// and its old MQ is removed. Both insert sizes are 0.
TEST_F(FixerFixture, UnmappedAfterMappedMateIsPlacedBesideIt) {
    auto f = make();
    f->addRead(fixRecord(RecordSpec("u", 0x49, 0, 200, "40M", 0, 200, 0, "", {}, readtest::zTag("MQ", "x"), 55)),
               true);
    // Its own stored place is elsewhere; the mate decides.
    f->addRead(fixRecord(RecordSpec("u", 0x85, 0, 210, "", 0, 200, 0)), true);
    f->flush();
    ASSERT_EQ(writer.records.size(), 2u);
    const bam1_t* mapped = writer.find("u", 0x40);
    const bam1_t* unmapped = writer.find("u", 0x80);
    EXPECT_EQ(unmapped->core.pos, 200);
    EXPECT_EQ(unmapped->core.next_pos, 200);
    EXPECT_EQ(unmapped->core.tlen, 0);
    EXPECT_EQ(zValue(unmapped, "MC"), "40M");
    EXPECT_EQ(intValue(unmapped, "MQ"), 55);
    EXPECT_EQ(mapped->core.next_pos, 200);
    EXPECT_EQ(mapped->core.tlen, 0);
    EXPECT_EQ(bam1_aux_find(mapped, "MQ"), nullptr);
    EXPECT_EQ(bam1_aux_find(mapped, "MC"), nullptr);
    // An unmapped read spans no reference, so its bin is worked out for one base at the new
    // position.
    EXPECT_EQ(unmapped->core.bin, bam_reg2bin(200, 201));
}

// Here the unmapped read arrives first and waits at 100. When its mate turns up at 120 it must
// move there, which puts it behind the read at 110, so its place in the waiting order has to
// change along with its fields.
TEST_F(FixerFixture, WaitingUnmappedMateMovesToTheReadAndIsResorted) {
    auto f = make();
    // The unmapped mate sits at the mate's old place, before an unrelated read.
    f->addRead(fixRecord(RecordSpec("m", 0x45, 0, 100, "", 0, 100, 0)), true);
    f->addRead(fixRecord(RecordSpec("x", 0, 0, 110, "30M")), true);
    // The mapped mate was realigned to 120.
    f->addRead(fixRecord(RecordSpec("m", 0x89, 0, 120, "30M", 0, 100, 0, "", {}, "", 60), true), true);
    f->flush();
    ASSERT_EQ(writer.records.size(), 3u);
    EXPECT_EQ(std::string(bam1_qname(writer.records[0].get())), "x");
    const bam1_t* un = writer.records[1].get();
    const bam1_t* mapped = writer.records[2].get();
    // Both records are at 120. The unmapped one has flag 0x45 and the mapped one 0x89, so the
    // order is fixed by the flags.
    EXPECT_EQ(un->core.flag & 0x4, 0x4);  // same place: the smaller flag first
    EXPECT_EQ(un->core.pos, 120);
    EXPECT_EQ(zValue(un, "MC"), "30M");
    EXPECT_EQ(mapped->core.next_pos, 120);
    EXPECT_EQ(bam1_aux_find(mapped, "MQ"), nullptr);
}

// In these pairs no mate field may change. Flag 0x163 contains the secondary bit 0x100 and 0x863
// the supplementary bit 0x800. The far pair has an insert size of 3950, over the fixture's limit
// of 3000. A missing MC shows that no fix was made, and the insert sizes must be the ones given.
TEST_F(FixerFixture, SecondarySupplementaryFarAndCrossContigPairsStayUnchanged) {
    struct Case {
        const char* what;
        RecordSpec first, second;
    } cases[] = {
        {"secondary", RecordSpec("s", 0x163, 0, 100, "50M", 0, 300, 250),
         RecordSpec("s", 0x93, 0, 300, "50M", 0, 100, -250)},
        {"supplementary", RecordSpec("s", 0x863, 0, 100, "50M", 0, 300, 250),
         RecordSpec("s", 0x93, 0, 300, "50M", 0, 100, -250)},
        {"far", RecordSpec("s", 0x63, 0, 100, "50M", 0, 4000, 3950),
         RecordSpec("s", 0x93, 0, 4000, "50M", 0, 100, -3950)},
        {"other contig", RecordSpec("s", 0x63, 0, 100, "50M", 1, 300, 0),
         RecordSpec("s", 0x93, 0, 300, "50M", 1, 100, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer belongs to the fixture and is shared by all rows, so records of the previous
        // row must go first.
        writer.records.clear();
        auto f = make();
        f->addRead(fixRecord(c.first), true);
        f->addRead(fixRecord(c.second), true);
        f->flush();
        ASSERT_EQ(writer.records.size(), 2u);
        for (const auto& r : writer.records) EXPECT_EQ(bam1_aux_find(r.get(), "MC"), nullptr);
        EXPECT_EQ(writer.records[0]->core.tlen, c.first.isize);
        EXPECT_EQ(writer.records[1]->core.tlen, c.second.isize);
    }
}

// The shard is half open: 1000 is inside, 2000 is not. The mate at 900 is not written, but it must
// still pass through the fixer, because the record at 1100 takes its MC from it.
TEST_F(FixerFixture, OnlyRecordsOfTheShardAreWritten) {
    ctx.shard.begin = 1000;
    ctx.shard.end = 2000;
    auto f = make();
    // This replaces the reset to 0 made by make, so the read at 400 now lies before the starting
    // point.
    f->reset(500);
    f->addRead(fixRecord(RecordSpec("before", 0, 0, 400, "50M")), true);  // below lastMateFixLoc: dropped
    f->addRead(fixRecord(RecordSpec("left", 0x63, 0, 900, "50M", 0, 1100, 250)), true);
    f->addRead(fixRecord(RecordSpec("left", 0x93, 0, 1100, "50M", 0, 900, -250)), true);
    f->addRead(fixRecord(RecordSpec("right", 0, 0, 2000, "50M")), true);
    f->flush();
    ASSERT_EQ(writer.records.size(), 1u);
    EXPECT_EQ(writer.records[0]->core.pos, 1100);
    EXPECT_EQ(writer.records[0]->core.next_pos, 900);
    EXPECT_EQ(zValue(writer.records[0].get(), "MC"), "50M");
}

// With mate fixing off each record is written as it comes, so after 500 a read at 400 would break
// the output order and must throw, naming the read.
TEST_F(FixerFixture, LateRecordInsideTheShardIsAnErrorAndWriteFailuresReport) {
    auto f = make(0);
    f->addRead(fixRecord(RecordSpec("a", 0, 0, 500, "50M")), true);
    try {
        f->addRead(fixRecord(RecordSpec("late", 0, 0, 400, "50M")), true);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("late"), std::string::npos) << e.what();
    }
    // From here on the writer refuses records. The message must join the writer's name and its
    // error text.
    writer.fail = true;
    try {
        f->addRead(fixRecord(RecordSpec("b", 0, 0, 600, "50M")), true);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Realigner: Failed to write to collect: disk full\n");
    }
}

TEST_F(FixerFixture, ManyReadsComeOutSortedWithBoundedMemory) {
    // 6000 pairs 300 apart; every 7th first mate realigned 30 bases left.
    const int pairs = 6000;
    struct In {
        int pos;
        RecordSpec spec;
        bool moved;
    };
    std::vector<In> in;
    // First mates start at 1000 + 3 * i. For a moved one, spec and pos hold the new place, 30 to
    // the left, while the second mate still names the old one, so its next_pos has to be
    // corrected.
    for (int i = 0; i < pairs; ++i) {
        const int p = 1000 + 3 * i;
        const bool moved = i % 7 == 0;
        const std::string name = "q" + std::to_string(i);
        in.push_back({moved ? p - 30 : p, RecordSpec(name, 0x63, 0, moved ? p - 30 : p, "50M", 0, p + 300, 349), moved});
        in.push_back({p + 300, RecordSpec(name, 0x93, 0, p + 300, "50M", 0, p, -349), false});
    }
    // The realigner hands reads in order of their original start; moved reads
    // come where their old position was.
    std::stable_sort(in.begin(), in.end(), [](const In& a, const In& b) {
        const int pa = a.moved ? a.pos + 30 : a.pos, pb = b.moved ? b.pos + 30 : b.pos;
        return pa < pb;
    });
    auto f = make();
    size_t peak = 0;
    for (const In& r : in) {
        f->addRead(fixRecord(r.spec, r.moved), true);
        peak = std::max(peak, f->waitingCount());
    }
    // Periodic emission keeps only what a later read could still move before.
    EXPECT_LT(peak, 2500u);
    // Periodic emission does not count as a flush. The limit of 150000 records is far away, so the
    // position stays unset.
    EXPECT_EQ(f->lastFlushedPos, -1);
    f->flush();
    ASSERT_EQ(writer.records.size(), in.size());
    for (size_t i = 1; i < writer.records.size(); ++i)
        ASSERT_LE(writer.records[i - 1]->core.pos, writer.records[i]->core.pos) << i;
    for (const auto& r : writer.records) {
        // Only second mates are checked: they are the ones whose mate may have moved.
        if (!(r->core.flag & 0x80)) continue;
        // The name is q followed by the pair number, so skipping one character leaves the number.
        const int i = std::stoi(bam1_qname(r.get()) + 1);
        const int p = 1000 + 3 * i;
        ASSERT_EQ(r->core.next_pos, i % 7 == 0 ? p - 30 : p) << bam1_qname(r.get());
        ASSERT_EQ(zValue(r.get(), "MC"), "50M");
    }
    // All mates were found, so no name may be left behind waiting for one.
    EXPECT_EQ(f->namedCount(), 0u);
    EXPECT_EQ(f->keptCount(), 0u);
}

// The limit is five waiting records. Reads o0 to o4 at 100 to 104 fill it, and adding o5 writes
// them out. An unmodified read's mate already names the right place, so its name can be forgotten.
// The modified o2 must be remembered, because its mate still has to be given the new alignment.
TEST_F(FixerFixture, OverflowFlushWritesAllAndForgetsUnmodifiedNames) {
    auto f = make(3000, 5);
    for (int i = 0; i < 6; ++i)
        f->addRead(fixRecord(RecordSpec("o" + std::to_string(i), 0x63, 0, 100 + i, "50M", 0, 400, 350), i == 2),
                   true);
    // The sixth record found five waiting: they were written.
    EXPECT_EQ(writer.records.size(), 5u);
    // The position of the last record written by the overflow; the newest read, at 105, is still
    // waiting.
    EXPECT_EQ(f->lastFlushedPos, 104);
    EXPECT_EQ(f->namedCount(), 2u);  // the modified one and the newest
    EXPECT_EQ(f->keptCount(), 1u);
    // The mate of o2 arrives after o2 was written. It takes its MC from the kept entry, which is
    // then released.
    f->addRead(fixRecord(RecordSpec("o2", 0x93, 0, 400, "50M", 0, 102, -350)), true);
    EXPECT_EQ(f->keptCount(), 0u);
    f->flush();
    const bam1_t* mate = writer.find("o2", 0x80);
    ASSERT_NE(mate, nullptr);
    EXPECT_EQ(zValue(mate, "MC"), "50M");
    // Five from the overflow, then o5 and the mate of o2.
    EXPECT_EQ(writer.records.size(), 7u);
}

}  // namespace

namespace {

// The trace prints flags in decimal and positions 1-based: 0x63 at 100 appears as 99 and 101, 0x93
// at 300 as 147 and 301. The test looks for pieces of text anywhere in the output, so it does not
// check the order of the steps.
TEST_F(FixerFixture, TraceNamesEachStep) {
    auto f = make();
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    // The trace must be set before the first read is added, or the steps of that read would be
    // missing from the text.
    f->setTrace(out);
    f->addRead(fixRecord(RecordSpec("p", 0x63, 0, 100, "50M", 0, 300, 250)), true);
    f->addRead(fixRecord(RecordSpec("p", 0x93, 0, 300, "50M", 0, 100, -250)), true);
    f->flush();
    // The stream was written last, so it has to be repositioned before the same handle can be
    // read. A line longer than the buffer arrives in pieces, which the loop below joins again.
    rewind(out);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, out)) text += buf;
    fclose(out);
    for (const char* want : {"addRead for read:p\t99\t0\t101\t60\t50M\t=\t301\t250\t",
                             "\n isModified:f canFlush:t\n", "forMateMatching add (D): p\n",
                             "mate read:p\t99", "doNotFixMates:f\nreQueueMate:f\n", "forMateMatching.erase (C): p\n",
                             "writeOut read:p\t147\t0\t301\t60\t50M\t=\t101\t-250\t", "Done add Read\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n--- in:\n" << text;
}

}  // namespace
