// Primer trimming: options, matching a read to its amplicon, neutralising the
// primer bases in the read form and the raw form, and the mate repair of the
// template interface. Advanced matching is off here (this library has no
// aligner); the placement is tested with the aligner in the assembler tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/filters/TrimPrimer.h"
#include "TrimPrimerTestUtil.h"
#include "readdata/filters/TrimPrimerTransform.h"

using primertest::kTable;
using primertest::PanelFixture;
using readtest::RecordSpec;

namespace {

// Runs the primer trimming on a fixture panel and compares the outcome with tables of expected
// text. In the read form transform() builds a filter, and apply() returns null for a dropped read,
// the same pointer for one passed on, or a new trimmed copy. In the raw form a
// TrimPrimerAndFixmate is created from options and a reference, may be cloned, and then changes an
// array of a template's records in place, returning how many stay. Small helpers turn tags, CIGARs
// and qualities into text for these comparisons.
std::unique_ptr<ReadFilter> transform(PanelFixture& p, const std::string& options = "") {
    return primertest::makeTransform(p, kTable, "advanced_match=0" + (options.empty() ? "" : "," + options));
}

// The read must be a BAMRead: the pointer form of dynamic_cast gives null for any other kind, and
// the result is used at once.
const BAMRead& asBam(const Read* r) { return *dynamic_cast<const BAMRead*>(r); }

// A missing tag and one without text both come back as "", so a match with a non-empty value also
// proves that the tag is there.
std::string tagText(const bam1_t* b, const char* tag) {
    const uint8_t* t = bam1_aux_find(b, tag);
    const char* s = t ? aux_string_value(t) : nullptr;
    return s ? s : "";
}

// Walks all the fields, because a lookup by name gives one field and would not show a tag written
// twice.
int tagCount(const bam1_t* b, const char* tag) {
    std::vector<const uint8_t*> fields;
    bam1_aux_list(b, fields);
    int n = 0;
    for (const uint8_t* f : fields) n += f[0] == tag[0] && f[1] == tag[1];
    return n;
}

std::string cigarOf(const bam1_t* b) { return Read::cigarToString(b->core.n_cigar_op, bam1_cigar(b)); }

// Writes each run as length, x, value and a space: 30 30 0 gives "2x30 1x0 ". The trailing space
// is part of the expected strings.
std::string qualRuns(const uint8_t* q, int n) {
    std::string out;
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && q[j] == q[i]) ++j;
        out += std::to_string(j - i) + "x" + std::to_string(q[i]) + " ";
        i = j;
    }
    return out;
}

}  // namespace

// Faults are gathered rather than stopping at the first: match_mode=2 with trim_mode=-1 gives two
// lines. A number too large for 64 bits is reported as out of range, not as invalid, while an
// empty number or one with trailing letters is invalid.
TEST(TrimPrimerOptions, Faults) {
    PanelFixture p;
    const std::string table = "amplicon_table=" + p.table(kTable);
    const struct {
        std::string args;
        std::string expected;
    } cases[] = {
        {table + ",align_tol=200", "TP: align_tol val 200 is out of range [0, 100]\n"},
        {table + ",align_tol=5x", "TP: Invalid align_tol value 5x\n"},
        {table + ",align_tol=", "TP: Invalid align_tol value \n"},
        {table + ",trim_base_qual=256", "TP: trim_base_qual val 256 is out of range [0, 255]\n"},
        {table + ",trim_base_qual=q", "TP: Invalid trim_base_qual value q\n"},
        {table + ",match_mode=2,trim_mode=-1",
         "TP: match_mode val 2 is out of range [0, 1]\nTP: trim_mode val -1 is out of range [0, 1]\n"},
        {table + ",advanced_match=10", "TP: advanced_match val 10 is out of range [0, 9]\n"},
        {table + ",discard_unmatched=99999999999999999999",
         "TP: discard_unmatched val 99999999999999999999 is out of range [0, 1]\n"},
        {table + ",clip=medium", "TP: Unknown clip value medium\n"},
        {table + ",amplicon_tag=ZAB", "Invalid amplicon_tag 'ZAB': 2 bytes exact\n"},
        {table + ",amplicon_tag=1X",
         "TP: Invalid amplicon_tag '1X': expected a SAM tag: two characters, a letter then a letter or digit\n"},
        {table + ",,colour=red", "Error: TP: Unknown option \nError: TP: Unknown option colour\n"},
        {table + ",metrics=", "Failed to open file : No such file or directory\n"},
        {"align_tol=3", "TP: requires amplicon_table\n"},
        {"amplicon_table=", "TP: requires amplicon_table\n"},
    };
    for (const auto& c : cases) {
        TrimPrimer t("TP");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.setOptions(c.args.c_str())) << c.args;
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr()) << c.args;
    }
    TrimPrimer t("TP");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.setOptions((table + ",align_tol=200").c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(100, t.alignTol);  // left at the nearer bound

    // 0x10 is read as hexadecimal, 16. calc_stat=0 stands before metrics in this string and still
    // loses to it.
    TrimPrimer ok("TP");
    ASSERT_TRUE(ok.setOptions((table + ",align_tol=0x10,clip=hard,amplicon_tag=XA,calc_stat=0,metrics=" +
                               p.dir.file("m.txt"))
                                  .c_str()));
    EXPECT_EQ(16, ok.alignTol);
    EXPECT_EQ(TrimPrimer::CLIP_HARD, ok.clip);
    EXPECT_EQ("XA", ok.ampliconTag);
    EXPECT_EQ(1, ok.calcStat);  // a metrics file turns the statistics on
}

TEST(TrimPrimerOptions, MetricsCheckLeavesFilesAlone) {
    PanelFixture p;
    const std::string table = "amplicon_table=" + p.table(kTable);
    // An existing file keeps its contents; a new one is not left behind.
    const std::string existing = p.dir.write("old.txt", "precious\n");
    const std::string fresh = p.dir.file("new.txt");
    TrimPrimer t("TP");
    // setOptions() fails on a metrics path it cannot open, as the empty name in the fault table
    // shows, so it does try the path; that trial must not truncate the file.
    ASSERT_TRUE(t.setOptions((table + ",metrics=" + existing).c_str()));
    EXPECT_EQ("precious\n", testutil::readFile(existing));
    TrimPrimer u("TP");
    ASSERT_TRUE(u.setOptions((table + ",metrics=" + fresh).c_str()));
    struct stat st;
    EXPECT_NE(0, stat(fresh.c_str(), &st));
}

TEST(TrimPrimerReadTransform, RegisteredHiddenWithItsHelp) {
    auto it = readFilterRegistry().find("TrimPrimerReadTransform");
    ASSERT_NE(readFilterRegistry().end(), it);
    EXPECT_FALSE(it->second->listed());
    testing::internal::CaptureStderr();
    it->second->printHelp("TrimPrimerReadTransform");
    EXPECT_EQ(
        "TrimPrimerReadTransform option:\n\n  --read_filter "
        "TrimPrimerReadTransform,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n\n",
        testing::internal::GetCapturedStderr());
}

// Amplicon 0 spans [998, 1153). A read at [1000, 1150) is 2 and 3 bases off and matches; one that
// ends at 1140 is 13 off and does not. By default a paired read must match as a whole fragment, so
// a template length of 300, which ends at 1300, fails; match_mode=0 accepts the same read by its
// own start at 1000.
TEST(TrimPrimerReadTransform, MatchingTable) {
    PanelFixture p;
    const uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE;
    // expected: the amplicon tag, "-" dropped, "=" passed unchanged.
    const struct {
        RecordSpec read;
        std::string options;
        std::string expected;
    } cases[] = {
        {{"unpaired", 0, 0, 1000, "150M"}, "", "0"},
        {{"unpaired_far", 0, 0, 1000, "140M"}, "", "-"},
        {{"unpaired_far", 0, 0, 1000, "140M"}, "discard_unmatched=0", "="},
        {{"fwd", uint16_t(P | MR), 0, 1000, "100M", 0, 1050, 150}, "", "0"},
        {{"rev", uint16_t(P | R), 0, 1050, "100M", 0, 1000, -150}, "", "0"},
        {{"fwd_far", uint16_t(P | MR), 0, 1000, "100M", 0, 1050, 300}, "", "-"},
        {{"fwd_far", uint16_t(P | MR), 0, 1000, "100M", 0, 1050, 300}, "match_mode=0", "0"},
        {{"same_strand", P, 0, 1000, "100M", 0, 1050, 150}, "", "-"},
        {{"same_strand", P, 0, 1000, "100M", 0, 1050, 150}, "match_mode=0", "0"},
        {{"mate_unmapped", uint16_t(P | MR | BAM_FMUNMAP), 0, 1000, "100M", 0, 1000, 0}, "", "-"},
        {{"mate_unmapped", uint16_t(P | MR | BAM_FMUNMAP), 0, 1000, "100M", 0, 1000, 0}, "match_mode=0", "0"},
        {{"mate_elsewhere", uint16_t(P | MR), 0, 1000, "100M", 1, 50, 0}, "match_mode=0", "0"},
        // A reverse read matched through its mate's start only.
        {{"rev_by_mate", uint16_t(P | R), 0, 1060, "100M", 0, 1000, -160}, "match_mode=0", "0"},
        {{"rev_none", uint16_t(P | R), 0, 1060, "100M", 0, 1020, -140}, "match_mode=0", "-"},
        {{"chr2", 0, 1, 100, "200M"}, "", "3"},
        {{"unmapped", BAM_FUNMAP, 0, 1000, "150M"}, "", "-"},
        {{"secondary", BAM_FSECONDARY, 0, 1000, "150M"}, "", "-"},
        {{"supplementary", BAM_FSUPPLEMENTARY, 0, 1000, "150M"}, "discard_unmatched=0", "="},
        {{"no_contig", 0, 5, 1000, "150M", -1, -1, 0, std::string(150, 'A')}, "", "-"},
        {{"tagged", 0, 0, 1000, "150M"}, "amplicon_tag=XA", "0"},
    };
    // The rev_by_mate read ends at 1160, 7 bases past the amplicon and too far to match, but its
    // mate starts at 1000, near 998. In rev_none the mate starts at 1020, so neither end fits.
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f = transform(p, c.options);
        auto read = p.read(c.read);
        std::unique_ptr<Read> out(f->apply(read.get()));
        if (c.expected == "-") {
            EXPECT_EQ(nullptr, out) << c.read.name;
        } else if (c.expected == "=") {
            // apply() handed back the very read it was given, which is still owned by read.
            // release() keeps out from deleting it a second time.
            EXPECT_EQ(read.get(), out.release()) << c.read.name;
        } else {
            ASSERT_TRUE(out) << c.read.name;
            ASSERT_NE(read.get(), out.get());
            const char* tag = c.options == "amplicon_tag=XA" ? "XA" : "ZA";
            EXPECT_EQ(c.expected, tagText(&asBam(out.get()).bam, tag)) << c.read.name;
        }
    }
}

// A read at [1000, 1150) has 1018 - 1000 = 18 primer bases in front and 1150 - 1133 = 17 behind,
// which leaves 115. The default in this form lowers their qualities and keeps CIGAR and position.
// Soft and hard clipping rewrite the CIGAR and move the start to 1018, and hard clipping also
// removes the bases.
TEST(TrimPrimerReadTransform, PrimerBasesMaskedOrCut) {
    PanelFixture p;
    // amplicon 0: PCR [998, 1153), insert [1018, 1133).
    const struct {
        RecordSpec read;
        // In 10M2I138M the 18 reference bases before the insert take 10 + 2 + 8 = 20 read bases,
        // and the alignment ends at 1148, so 15 are cut behind. For 5S147M at 1003 the old clip
        // joins the new one: 5 + 15 = 20.
        std::string options;
        std::string cigar;
        uint32_t pos, end;
        std::string quals;
    } cases[] = {
        {{"m", 0, 0, 1000, "150M"}, "", "150M", 1000, 1150, "18x0 115x30 17x0 "},
        {{"m", 0, 0, 1000, "150M"}, "clip=low_bq,trim_base_qual=2", "150M", 1000, 1150, "18x2 115x30 17x2 "},
        {{"s", 0, 0, 1000, "150M"}, "clip=soft", "18S115M17S", 1018, 1133, "150x30 "},
        {{"h", 0, 0, 1000, "150M"}, "clip=hard", "18H115M17H", 1018, 1133, "115x30 "},
        // The leading soft clip lies on the reference before the start.
        {{"sc", 0, 0, 1003, "5S147M"}, "clip=soft", "20S115M17S", 1018, 1133, "152x30 "},
        // An insertion before the insert start belongs to the primer.
        {{"ins", 0, 0, 1000, "10M2I138M"}, "clip=soft", "20S115M15S", 1018, 1133, "150x30 "},
        {{"ins", 0, 0, 1000, "10M2I138M"}, "", "10M2I138M", 1000, 1148, "20x0 115x30 15x0 "},
        // trim_mode 0 with a single-end match: only the read's own side.
        {{"fwd", uint16_t(BAM_FPAIRED | BAM_FMREVERSE), 0, 1000, "150M", 0, 1050, 300},
         "match_mode=0,trim_mode=0,clip=soft", "18S132M", 1018, 1150, "150x30 "},
        // Matched by its start, all of its aligned bases in the primer: the
        // soft cut leaves it unmapped where it was.
        {{"primer_only", 0, 0, 998, "17M"}, "match_mode=0,clip=soft", "", 998, 999, "17x30 "},
        // trim_mode 0 with a pair-fragment match still trims both primers.
        {{"fwd", uint16_t(BAM_FPAIRED | BAM_FMREVERSE), 0, 1000, "150M", 0, 1050, 150},
         "trim_mode=0,clip=soft", "18S115M17S", 1018, 1133, "150x30 "},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f = transform(p, c.options);
        auto read = p.read(c.read);
        const std::string beforeCigar = read->getCigarString();
        const std::string beforeQuals = qualRuns(read->getQuals(), read->len);
        std::unique_ptr<Read> out(f->apply(read.get()));
        ASSERT_TRUE(out) << c.options;
        const bam1_t* b = &asBam(out.get()).bam;
        EXPECT_EQ(c.cigar, cigarOf(b)) << c.read.cigar << " " << c.options;
        EXPECT_EQ(c.cigar.empty(), (out->flag & BAM_FUNMAP) != 0) << c.options;
        EXPECT_EQ(c.pos, out->pos) << c.options;
        EXPECT_EQ(c.end, out->end) << c.options;
        EXPECT_EQ(c.quals, qualRuns(out->getQuals(), out->len)) << c.options;
        EXPECT_EQ("0", tagText(b, "ZA"));
        // The transform worked on a copy: the cached read is as it was.
        EXPECT_EQ(beforeCigar, read->getCigarString());
        EXPECT_EQ(beforeQuals, qualRuns(read->getQuals(), read->len));
        EXPECT_EQ(c.read.pos, int32_t(read->pos));
    }
}

// The read arrives with ZA already set to 77. The new value must replace it, for a second ZA field
// would break the SAM rule of one field per tag, and other tags must stay.
TEST(TrimPrimerReadTransform, HardClipKeepsTheInsertBasesAndOneTag) {
    PanelFixture p;
    std::unique_ptr<ReadFilter> f = transform(p, "clip=hard");
    RecordSpec s{"t", 0, 0, 1000, "150M"};
    s.aux = readtest::zTag("ZA", "77") + readtest::zTag("XY", "keep");
    auto read = p.read(s);
    std::unique_ptr<Read> out(f->apply(read.get()));
    ASSERT_TRUE(out);
    const bam1_t* b = &asBam(out.get()).bam;
    EXPECT_EQ(1, tagCount(b, "ZA"));
    EXPECT_EQ("0", tagText(b, "ZA"));
    EXPECT_EQ("keep", tagText(b, "XY"));
    // Read base 18 lies on reference position 1018, so the 115 bases left must equal the insert. A
    // cut that got the CIGAR right but took bases from the wrong end would show here.
    EXPECT_EQ(p.chr1.substr(1018, 115), std::string(reinterpret_cast<const char*>(out->getBases()), 115));
}

TEST(TrimPrimerRawReadTransform, CutsInPlaceAndRepairsMates) {
    PanelFixture p;
    const std::string table = p.table(kTable);
    TrimPrimerAndFixmate tp;
    createTrimPrimerAndFixmate(tp, p.ref.get(), ("advanced_match=0,calc_stat=0,amplicon_table=" + table).c_str());
    ASSERT_TRUE(tp);
    // The work below goes through the clone, so it also shows that a clone is ready for use
    // without being set up again.
    TrimPrimerAndFixmate clone = cloneTrimPrimerAndFixmate(tp);

    const uint16_t P = BAM_FPAIRED;
    readtest::RecordPtr r1, r2, sup;
    RecordSpec s1{"t", uint16_t(P | BAM_FMREVERSE | BAM_FREAD1), 0, 1000, "100M", 0, 1050, 150};
    s1.aux = readtest::zTag("MC", "100M");
    RecordSpec s2{"t", uint16_t(P | BAM_FREVERSE | BAM_FREAD2), 0, 1050, "100M", 0, 1000, -150};
    s2.aux = readtest::zTag("MC", "100M");
    RecordSpec s3{"t", uint16_t(P | BAM_FREAD1 | BAM_FSUPPLEMENTARY), 0, 2500, "50M", 0, 1050, 150};
    for (auto* s : {&s1, &s2, &s3}) s->seq = p.referenceBases(*s);
    readtest::fillRecord(r1.get(), s1);
    readtest::fillRecord(r2.get(), s2);
    readtest::fillRecord(sup.get(), s3);
    bam1_t* records[] = {r1.get(), r2.get(), sup.get()};
    int dropped[3] = {9, 9, 9};
    // The records of one template go in together, because the mate fields of one end are rebuilt
    // from the trimmed state of the other.
    EXPECT_EQ(3, trimPrimerAndFixmate(clone, records, 3, dropped));
    EXPECT_EQ(0, dropped[0] + dropped[1] + dropped[2]);
    const bam1_t* a = r1.get();
    const bam1_t* b = r2.get();
    EXPECT_EQ("18S82M", cigarOf(a));  // unset clip cuts soft in this form
    EXPECT_EQ(1018, a->core.pos);
    // r2 covers [1050, 1150) and loses the 17 bases past 1133. The cut is at its right end, so its
    // start stays at 1050, and so does next_pos in r1.
    EXPECT_EQ("83M17S", cigarOf(b));
    EXPECT_EQ(1050, b->core.pos);
    EXPECT_EQ("0", tagText(a, "ZA"));
    EXPECT_EQ(1050, a->core.next_pos);
    EXPECT_EQ(1018, b->core.next_pos);
    EXPECT_EQ(115, a->core.tlen);  // 5' ends 1018 and 1132
    EXPECT_EQ(-115, b->core.tlen);
    // MC holds the mate's CIGAR, so after trimming each record carries the other's new text in
    // place of the old 100M.
    EXPECT_EQ("83M17S", tagText(a, "MC"));
    EXPECT_EQ("18S82M", tagText(b, "MC"));
    // The supplementary record keeps its own alignment, but its mate fields follow the trimmed
    // primaries: its template length goes from 150 to 115.
    EXPECT_EQ(115, sup.get()->core.tlen);
    EXPECT_EQ(1050, sup.get()->core.next_pos);
    EXPECT_EQ("50M", cigarOf(sup.get()));  // supplementary: skipped, left alone
}

TEST(TrimPrimerRawReadTransform, UnmatchedRecordsDroppedOrUnmapped) {
    PanelFixture p;
    const std::string table = p.table(kTable);
    const uint16_t P = BAM_FPAIRED;
    // The pair spans 1000 to 2500, far more than amplicon 0, so it cannot match as a fragment.
    // Under match_mode=0 each mate is judged by its own ends.
    RecordSpec s1{"t", uint16_t(P | BAM_FMREVERSE | BAM_FREAD1), 0, 1000, "100M", 0, 2400, 1500};
    s1.aux = readtest::zTag("MC", "100M");
    RecordSpec s2{"t", uint16_t(P | BAM_FREVERSE | BAM_FREAD2), 0, 2400, "100M", 0, 1000, -1500};
    for (auto* s : {&s1, &s2}) s->seq = p.referenceBases(*s);

    // clip soft: the unmatched mates stay, unmapped; the mapped mate of an
    // unmapped one moves beside it.
    {
        TrimPrimerAndFixmate tp;
        createTrimPrimerAndFixmate(tp, p.ref.get(),
                                   ("advanced_match=0,calc_stat=0,match_mode=0,clip=soft,amplicon_table=" + table).c_str());
        readtest::RecordPtr r1, r2;
        readtest::fillRecord(r1.get(), s1);
        readtest::fillRecord(r2.get(), s2);
        bam1_t* records[] = {r1.get(), r2.get()};
        int dropped[2];
        // r1 matches its own start; r2 matches nothing near 2400..2500.
        EXPECT_EQ(2, trimPrimerAndFixmate(tp, records, 2, dropped));
        const bam1_t* b = r2.get();
        EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
        EXPECT_EQ(0, b->core.n_cigar_op);
        EXPECT_EQ(r1.get()->core.pos, b->core.pos);  // placed at its mate
        EXPECT_TRUE(r1.get()->core.flag & BAM_FMUNMAP);
        // An unmapped mate has no CIGAR to report and gives no template length, so MC is removed
        // and tlen becomes 0.
        EXPECT_EQ(nullptr, bam1_aux_find(r1.get(), "MC"));
        EXPECT_EQ(0, r1.get()->core.tlen);
    }
    // clip hard without discard_unmatched: unmatched records are dropped.
    {
        TrimPrimerAndFixmate tp;
        createTrimPrimerAndFixmate(tp, p.ref.get(),
                                   ("advanced_match=0,calc_stat=0,clip=hard,amplicon_table=" + table).c_str());
        readtest::RecordPtr r1;
        // This record is s2 alone, without its mate in the array. It is judged by its own mate
        // fields, and a fragment from 1000 to 2500 fits no amplicon, so no record is kept and its
        // dropped entry is 1.
        readtest::fillRecord(r1.get(), s2);
        bam1_t* records[] = {r1.get()};
        int dropped[1];
        EXPECT_EQ(0, trimPrimerAndFixmate(tp, records, 1, dropped));
        EXPECT_EQ(1, dropped[0]);
    }
    // Bad options and a missing reference throw.
    TrimPrimerAndFixmate tp;
    testing::internal::CaptureStderr();
    try {
        createTrimPrimerAndFixmate(tp, p.ref.get(), "align_tol=x");
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to create TrimPrimerAndFixmate"));
    }
    EXPECT_TRUE(tp);  // held by the caller even though it threw
    try {
        // The same tp is used again after the failed attempt. This time the options are good and
        // the missing reference is what fails, so the message says "initialize" instead of
        // "create".
        createTrimPrimerAndFixmate(tp, nullptr, ("advanced_match=0,amplicon_table=" + table).c_str());
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to initialize TrimPrimerAndFixmate"));
    }
    testing::internal::GetCapturedStderr();
}
