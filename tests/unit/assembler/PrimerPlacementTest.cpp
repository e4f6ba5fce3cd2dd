// Primer placement: the Smith-Waterman aligner registered for primer trimming
// finds an unmatched primer inside a read's soft clip and moves the
// amplicon's insert boundary to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../readdata/TrimPrimerTestUtil.h"
#include "readdata/filters/PrimerAligner.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/reads/ReadLite.h"
#include "readdata/filters/TrimPrimer.h"

using primertest::PanelFixture;
using readtest::RecordSpec;

namespace {

// PCR [1000, 1200), insert [1020, 1180): primers of 20 bases.
const char* kPlacementTable = "chr1\t1000\t1200\tamp0\t.\t+\t1020\t1180\n";

std::unique_ptr<ReadFilter> transform(PanelFixture& p, const std::string& table, const std::string& options) {
    return primertest::makeTransform(p, table, options);
}

std::string cigarOf(const Read* r) { return r->getCigarString(); }

// Forward paired read at 1000 whose fragment ends at 1180, 20 short of the
// PCR end; with a 25-base trailing clip: 3 junk bases, the reverse primer,
// 2 more bases.
RecordSpec forwardRead(PanelFixture& p, bool withClip) {
    RecordSpec s{"fwd", uint16_t(BAM_FPAIRED | BAM_FMREVERSE), 0, 1000, withClip ? "157M25S" : "182M", 0, 1080, 180};
    if (withClip) {
        std::string junk;
        for (int i = 0; i < 3; ++i) junk += p.chr1[size_t(1177 + i)] == 'A' ? 'C' : 'A';
        s.seq = p.chr1.substr(1000, 157) + junk + p.chr1.substr(1180, 20) + "GT";
    }
    return s;
}

}  // namespace

TEST(PrimerPlacement, AlignerIsRegisteredAndLocal) {
    std::unique_ptr<PrimerAligner> aligner = makePrimerAligner();
    ASSERT_TRUE(aligner);
    std::vector<uint32_t> cigar;
    int offset = -1;
    aligner->align("TTTACGTAGGCATGGA", 16, "ACGTAGGCATG", 11, cigar, offset);
    EXPECT_EQ("11M", Read::cigarToString(int(cigar.size()), cigar.data()));
    EXPECT_EQ(3, offset);
}

TEST(PrimerPlacement, EndPrimerInTrailingClip) {
    PanelFixture p;
    std::unique_ptr<ReadFilter> f = transform(p, kPlacementTable, "clip=soft");
    auto plain = p.read(forwardRead(p, false));
    EXPECT_EQ(nullptr, f->apply(plain.get()));  // no clip, nothing to place

    auto clipped = p.read(forwardRead(p, true));
    std::unique_ptr<TrimPrimer> engine(new TrimPrimer("TP"));
    ASSERT_TRUE(engine->setOptions(("calc_stat=0,amplicon_table=" + p.table(kPlacementTable)).c_str()));
    ASSERT_TRUE(engine->init(p.ref.get()));
    PrimerPlacement placed;
    ReadLiteOnRead view(clipped.get());
    ASSERT_TRUE(engine->placePrimer(view, engine->panel().rows[0], placed));
    EXPECT_EQ(&engine->panel().rows[0], placed.amplicon);
    EXPECT_EQ(1020u, placed.insertStart);
    EXPECT_EQ(1160u, placed.insertEnd);  // end + 3
    EXPECT_EQ(0, placed.startDistance);
    EXPECT_EQ(0, placed.endDistance);

    // The insert now ends at 1160: the primer part of the clip is cut with it.
    std::unique_ptr<Read> out(f->apply(clipped.get()));
    ASSERT_TRUE(out);
    EXPECT_EQ("20S137M25S", cigarOf(out.get()));
    EXPECT_EQ(1020u, out->pos);
    EXPECT_EQ(1157u, out->end);

    // Without advanced matching the same read matches nothing.
    std::unique_ptr<ReadFilter> off = transform(p, kPlacementTable, "clip=soft,advanced_match=0");
    EXPECT_EQ(nullptr, off->apply(clipped.get()));
}

TEST(PrimerPlacement, StartPrimerInLeadingClip) {
    PanelFixture p;
    std::unique_ptr<ReadFilter> f = transform(p, kPlacementTable, "clip=soft");
    // Unpaired, ends 2 from the PCR end, starts 23 after the PCR start; the
    // clip holds 2 bases, the forward primer and 3 insert bases.
    auto read = p.read({"lead", 0, 0, 1023, "25S175M"});
    std::unique_ptr<Read> out(f->apply(read.get()));
    ASSERT_TRUE(out);
    EXPECT_EQ("25S157M18S", cigarOf(out.get()));
    EXPECT_EQ(1023u, out->pos);
    EXPECT_EQ(1180u, out->end);
    std::unique_ptr<ReadFilter> masked = transform(p, kPlacementTable, "");
    out.reset(masked->apply(read.get()));
    ASSERT_TRUE(out);
    EXPECT_EQ(0, out->getQuals()[21]);
    EXPECT_EQ(30, out->getQuals()[22]);  // first insert base (1020)
}

TEST(PrimerPlacement, NoPlacementCases) {
    PanelFixture p;
    // A primer of 3 bases.
    {
        std::unique_ptr<ReadFilter> f = transform(p, "chr1\t1017\t1200\ta\t.\t+\t1020\t1180\n", "");
        auto read = p.read({"lead", 0, 0, 1023, "25S175M"});
        EXPECT_EQ(nullptr, f->apply(read.get()));
    }
    // A soft clip of 3 bases.
    {
        std::unique_ptr<ReadFilter> f = transform(p, kPlacementTable, "");
        auto read = p.read({"lead", 0, 0, 1023, "3S175M"});
        EXPECT_EQ(nullptr, f->apply(read.get()));
    }
    // Both ends beyond the tolerance and both clipped.
    {
        std::unique_ptr<ReadFilter> f = transform(p, kPlacementTable, "");
        auto read = p.read({"both", 0, 0, 1023, "25S150M25S"});
        EXPECT_EQ(nullptr, f->apply(read.get()));
    }
    // A clip that shares at most 3 bases in a row with the primer.
    {
        const std::string primer = p.chr1.substr(1000, 20);
        char base = 0;
        for (char c : std::string("ACGT")) {
            int run = 0, best = 0;
            for (char x : primer) best = std::max(best, run = x == c ? run + 1 : 0);
            if (best >= 1 && best <= 3) base = c;
        }
        ASSERT_NE(0, base);
        std::unique_ptr<ReadFilter> f = transform(p, kPlacementTable, "");
        RecordSpec s{"short", 0, 0, 1023, "25S175M"};
        s.seq = std::string(25, base) + p.chr1.substr(1023, 175);
        auto read = p.read(s);
        EXPECT_EQ(nullptr, f->apply(read.get()));
    }
}
