// Merged input header, read-group replacement, output header and program
// records. Inputs are real BAM files: the header bytes are laid out here and
// compressed with bgzip, so that headers samtools would refuse to write can
// be tested too; samtools view -H reads rendered output headers back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "../../support/TestUtil.h"

namespace {

// Contig names and lengths in tid order, so an entry's index is its tid in the file. writeBam
// takes this list apart from the header text, which lets a test make the binary reference list and
// the @SQ lines differ.
typedef std::vector<std::pair<std::string, uint32_t>> Refs;

using testutil::TempDir;

// Appends the four bytes lowest first, as BAM stores its integers, whatever the byte order of the
// host. 1000 is 0x3E8 and becomes E8 03 00 00.
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

// A BAM file with the given header text and reference list and no records.
std::string writeBam(const TempDir& dir, const std::string& name, const std::string& text, const Refs& refs) {
    std::string raw = "BAM\1";
    // The text length counts no terminating NUL, whereas the name lengths below do count theirs.
    put32(raw, uint32_t(text.size()));
    raw += text;
    put32(raw, uint32_t(refs.size()));
    for (const auto& r : refs) {
        // The stored length includes the NUL, so "chr1" is written as 5 followed by five bytes.
        put32(raw, uint32_t(r.first.size() + 1));
        raw += r.first;
        // A char is appended here on purpose: the string literal "\0" would be taken as an empty C
        // string and add nothing.
        raw += '\0';
        put32(raw, r.second);
    }
    std::string rawPath = dir.file(name + ".raw");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // bgzip opens the file.
    std::ofstream(rawPath, std::ios::binary) << raw;
    std::string bam = dir.file(name);
    // The quotes let paths contain spaces, but not single quotes. With -c bgzip writes to standard
    // output, so the redirection decides the name of the BAM file.
    std::string cmd = "bgzip -c '" + rawPath + "' > '" + bam + "'";
    // EXPECT, not ASSERT, because the function returns a value and ASSERT macros need a void
    // function. A missing bgzip shows up here first; the tests then go on with an unusable file.
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return bam;
}

// SAM header text for contigs with SO:coordinate, followed by extra lines.
std::string sqText(const Refs& refs, const std::string& extra, const char* hd = "@HD\tVN:1.6\tSO:coordinate\n") {
    // An empty hd leaves the @HD line out altogether, which the test of reported problems uses for
    // its second input.
    std::string s = hd;
    for (const auto& r : refs) s += "@SQ\tSN:" + r.first + "\tLN:" + std::to_string(r.second) + "\n";
    return s + extra;
}

// A set of open BAM files whose position in the vectors is the input number that the header's
// methods take. The handles vector points into owned, and growth of owned moves the unique_ptrs
// but not the objects behind them, so the raw pointers stay valid. Tests declare it before the
// Built that uses it, so that it is destroyed later.
struct Inputs {
    void add(const std::string& path) {
        owned.push_back(openBamFile(path.c_str(), nullptr, 0));
        handles.push_back(owned.back().get());
    }
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
};

// Builds the merged header; returns the exception text (empty on success)
// and what was printed on stderr.
struct Built {
    // Null when the constructor threw, so callers check error before they dereference it. Because
    // the header is on the heap, returning Built leaves its address alone, and the back pointers
    // from its read groups still hold.
    std::unique_ptr<ReadFileHeader> header;
    std::string error;
    std::string printed;
};

// Constructs the header with stderr captured and turns a RuntimeError into text. merge 1 shares
// one read-group table among the inputs; 0 selects the per-input mode, which renames conflicting
// IDs. mods, if given, are only pointed to, so the modifiers remain the caller's.
Built build(Inputs& in, int merge = 1, const std::vector<ReadHeaderModifier*>* mods = nullptr) {
    Built b;
    // The capture has to be ended before the function returns, since gtest allows one stderr
    // capture at a time. That is why the exception is caught here instead of being left to the
    // test.
    testing::internal::CaptureStderr();
    try {
        b.header.reset(new ReadFileHeader(in.handles, mods, merge));
    } catch (const RuntimeError& e) {
        b.error = e.what();
    }
    b.printed = testing::internal::GetCapturedStderr();
    return b;
}

// A record with a name, no alignment data and optionally an RG tag.
bam1_t* makeRecord(const char* name, const char* rg, int32_t tid = -1, int32_t mtid = -1) {
    // The caller owns the result and releases it with bam1_destroy. The XT tag is added first, so
    // an RG tag given here is never the first tag of the record.
    bam1_t* b = bam1_init();
    const int n = int(strlen(name));
    // Room for the name is made before it is written; n + 1 counts the terminating NUL. data_len
    // is then set from what was written, before the first tag is added behind the name.
    bam1_realloc_data(b, size_t(bam_name_span(n + 1)));
    b->data_len = bam1_put_name(b->core, b->data, name, n);
    b->core.refID = tid;
    b->core.next_refID = mtid;
    // Positions are zero-based in the record, so error messages show this one as 42.
    b->core.pos = 41;
    uint8_t xt[] = {'x', 0};
    bam1_aux_add(b, "XT", 'Z', 2, xt);
    if (rg) bam1_aux_add(b, "RG", 'Z', int(strlen(rg) + 1), reinterpret_cast<const uint8_t*>(rg));
    return b;
}

// Renders the tags in their stored order, such as "RG=A;XT=x;", so that a test sees both the
// values and whether a tag has moved. A value that is not a string is shown as "?".
std::string auxTags(const bam1_t* b) {
    std::string s;
    const uint8_t* p = bam1_aux(b);
    const uint8_t* end = b->data + b->data_len;
    // Two bytes of tag name and one of type must remain before an entry can be read. p + 2 is the
    // type byte, where both helpers start, and the step is those three bytes plus the size of the
    // value.
    while (p + 3 <= end) {
        s += std::string(reinterpret_cast<const char*>(p), 2) + "=" + (aux_string_value(p + 2) ? aux_string_value(p + 2) : "?") + ";";
        p += 3 + bam1_aux_value_size(p + 2);
    }
    return s;
}

// bam_header_free releases what the header points to; the record itself is freed after.
void freeHeader(bam_header_t* h) {
    bam_header_free(h);
    free(h);
}

// chr1 is tid 0 and chr2 is tid 1; the expected tids and contig orders below depend on this.
const Refs kRefs12 = {{"chr1", 1000}, {"chr2", 500}};

// buildHeaderLine puts ID first when there is one and sorts the other attributes by key, so the
// order given by the caller does not matter. formatHeaderLine keeps the order it is given, as b
// before a shows.
TEST(HeaderLineTest, Builders) {
    EXPECT_EQ("@RG\tID:g\tLB:l\tSM:s", buildHeaderLine("RG", {{"SM", "s"}, {"ID", "g"}, {"LB", "l"}}));
    EXPECT_EQ("@RG\tLB:l\tSM:s", buildHeaderLine("RG", {{"SM", "s"}, {"LB", "l"}}));
    EXPECT_EQ("@PG\tID:p\tPN:x", buildPGLine({{"PN", "x"}, {"ID", "p"}}));
    EXPECT_EQ("@CO\tb:2\ta:1", formatHeaderLine("CO", {{"b", "2"}, {"a", "1"}}));
}

TEST(ReadFileHeaderTest, MergesContigsReadGroupsAndLines) {
    TempDir dir;
    Inputs in;
    // This input holds the odd cases: g1 has a PG attribute that the other file's g1 lacks, one
    // @CO line is bare, @XX is an unknown record type, and chr1 has a second @SQ line that adds
    // M5.
    in.add(writeBam(dir, "a.bam",
                    sqText(kRefs12, "@RG\tID:g1\tSM:s1\tLB:l\tPL:ILLUMINA\tPG:bwa\n@RG\tID:g2\tSM:s2\n@PG\tID:bwa\tPN:bwa\n"
                                    "@CO\tfirst comment\n@CO\n@XX\tkey:v\n@SQ\tSN:chr1\tLN:1000\tM5:abc\n"),
                    kRefs12));
    // The second file starts at chr2, so its tids are one less than the merged indexes: chr2 is 0
    // here and 1 in the merged list.
    Refs r23 = {{"chr2", 500}, {"chr3", 300}};
    in.add(writeBam(dir, "b.bam",
                    sqText(r23, "@RG\tID:g1\tSM:s1\tLB:l\tPL:ILLUMINA\n@RG\tID:g3\tSM:s1\n@PG\tID:bwa\tPN:bwa\n"
                                "@CO\tfirst comment\n@XX\tkey:v\n"),
                    r23));
    Built b = build(in);
    ASSERT_EQ("", b.error) << b.printed;
    const ReadFileHeader& h = *b.header;
    ASSERT_EQ(3u, h.contigs.size());
    EXPECT_STREQ("chr1", h.contigs[0].name);
    EXPECT_STREQ("chr3", h.contigs[2].name);
    EXPECT_EQ(300u, h.contigs[2].length);
    // Indexed by merged contig and holding the input's own tid: chr1 is absent from input 1, hence
    // -1, while chr2 and chr3 are its tids 0 and 1. inputContigNames below goes the other way and
    // is indexed by the input's tid.
    EXPECT_EQ((std::vector<int32_t>{-1, 0, 1}), h.inputTids[1]);
    EXPECT_STREQ("chr3", h.inputContigNames[1][1]);
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(h.contigs[1].name, h.inputContigNames[1][0]);  // one copy of each name

    // Identical @RG lines in two inputs are one group; the PG attribute is dropped.
    ASSERT_EQ(3u, h.readGroups.size());
    EXPECT_EQ((std::vector<std::string>{"@RG\tID:g1\tLB:l\tPL:ILLUMINA\tSM:s1", "@RG\tID:g2\tSM:s2", "@RG\tID:g3\tSM:s1"}),
              h.rgLines);
    const ReadGroup& g1 = h.readGroups[0];
    EXPECT_STREQ("g1", g1.id);
    EXPECT_EQ(0u, g1.attributes.count("PG"));
    EXPECT_STREQ("ILLUMINA", g1.platform);
    EXPECT_STREQ("l", g1.library);
    EXPECT_EQ(nullptr, g1.center);
    EXPECT_EQ(&h, g1.header);
    ASSERT_EQ(2u, h.samples.size());
    EXPECT_STREQ("s1", h.samples[0]);
    // Samples are numbered by first appearance without repeats. g1 and g3 both have SM s1 and
    // share index 0; g2 has s2 and gets 1.
    EXPECT_EQ(0, h.readGroups[2].sampleIndex);
    EXPECT_EQ(1, h.readGroups[1].sampleIndex);

    // The equal @PG lines collapse to one here, while pgLinesByInput keeps one entry for each
    // file. Program chains need the latter, because a PP refers to an ID within its own input.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}), h.pgLines);
    ASSERT_EQ(2u, h.pgLinesByInput.size());
    EXPECT_EQ(1, h.pgLinesByInput[1].input);
    EXPECT_EQ((std::vector<std::string>{"@CO\tfirst comment"}), h.coLines);  // "@CO" alone has no TAB
    EXPECT_EQ((std::vector<std::string>{"@XX\tkey:v"}), h.otherLines);
    // A later @SQ line of the same contig adds its M5 to the record.
    EXPECT_EQ("abc", h.sqRecords.at("chr1").attributes.at("M5"));
    // text stays the first @SQ line seen, without M5; later lines add to attributes alone.
    EXPECT_EQ("@SQ\tSN:chr1\tLN:1000", h.sqRecords.at("chr1").text);
}

// Every problem of every input is printed, then one failure.
TEST(ReadFileHeaderTest, ReportsEveryProblemThenFailsOnce) {
    // In the expected messages %0, %1 and so on stand for the path of that input, which is known
    // only once the files are written. The last case has LB 1, 2 and 1 for the same ID: all three
    // files must be named, even though the third agrees with the first.
    struct Case {
        std::vector<std::string> texts;  // one per input, contigs kRefs12 unless the text says otherwise
        std::vector<std::string> printed;
    } cases[] = {
        {{sqText(kRefs12, "@RG\tID:g\tSM:s\n", "@HD\tVN:1.6\tSO:queryname\n"),
          sqText(kRefs12, "", "")},
         {"BAM file %0 is not sorted by coordinate\n", "The header line (@HD) is missing in BAM file %1\n",
          "There is no readgroup (@RG) in BAM file %1\n"}},
        {{sqText(kRefs12, "@RG\tID:g\tSM:s\n@SQ\tLN:5\n@RG\tSM:x\n@RG\tID:h\n")},
         {"BAM file %0 does not have SN at one @SQ line\n", "Readgroup from %0 does not have ID\n",
          "Readgroup h from BAM file %0 has no SM tag\n"}},
        {{sqText(kRefs12, "@RG\tID:g\tSM:s\n@SQ\tSN:chr1\tLN:1000\tM5:aaa\n"),
          sqText(kRefs12, "@RG\tID:g\tSM:s\n@SQ\tSN:chr1\tLN:1000\tM5:bbb\n")},
         {"BAM file %1 @SQ SN:chr1 M5:bbb does not match M5:aaa from previous input files\n",
          "Inconsistent M5 tag in @SQ lines for SN:chr1 in the input headers\n"}},
        {{sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:1\n"), sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:2\n"),
          sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:1\n")},
         {"Readgroup g with different attributes is present in multiple bam files: %0, %1, %2.\n"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Inputs in;
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            // The binary reference list is the same for all inputs, so the problems come from the
            // header text alone.
            paths.push_back(writeBam(dir, std::to_string(i) + ".bam", c.texts[i], kRefs12));
            in.add(paths.back());
        }
        Built b = build(in);
        EXPECT_NE(std::string::npos, b.error.find("Invalid input BAM files")) << b.printed;
        // Taken by value because the placeholders are replaced in the copy.
        for (std::string m : c.printed) {
            for (size_t i = 0; i < paths.size(); ++i) {
                std::string key = "%" + std::to_string(i);
                // The search starts from the beginning after each replacement, so it ends only if
                // the inserted path does not contain the placeholder itself.
                for (size_t p; (p = m.find(key)) != std::string::npos;) m.replace(p, key.size(), paths[i]);
            }
            EXPECT_NE(std::string::npos, b.printed.find(m)) << m << "\nin:\n" << b.printed;
        }
    }
}

TEST(ReadFileHeaderTest, ContigLengthConflictKeepsTheLarger) {
    TempDir dir;
    Inputs in;
    Refs a = {{"chr1", 1000}}, b = {{"chr1", 1001}};
    in.add(writeBam(dir, "a.bam", sqText(a, "@RG\tID:g\tSM:s\n"), a));
    // The lengths 1000 and 1001 conflict both in the binary reference list and in the @SQ text,
    // and a message is expected for each of the two.
    in.add(writeBam(dir, "b.bam", sqText(b, "@RG\tID:g\tSM:s\n"), b));
    Built r = build(in);
    EXPECT_NE(std::string::npos, r.error.find("Invalid input BAM files"));
    EXPECT_NE(std::string::npos, r.printed.find("Incompatible contig length (chr1) among input BAM files\n"));
    EXPECT_NE(std::string::npos, r.printed.find("Inconsistent LN tag in @SQ lines for SN:chr1"));
}

TEST(ReadFileHeaderTest, ReadGroupsOfRecordsAndContigTranslation) {
    TempDir dir;
    Inputs in;
    Refs r2 = {{"chr2", 500}};
    in.add(writeBam(dir, "a.bam", sqText(kRefs12, "@RG\tID:g1\tSM:s\n"), kRefs12));
    in.add(writeBam(dir, "b.bam", sqText(r2, "@RG\tID:g2\tSM:s\n"), r2));
    Built b = build(in);
    ASSERT_EQ("", b.error) << b.printed;
    ReadFileHeader& h = *b.header;

    // Records come from bam1_init, so the pointer needs bam1_destroy as its deleter; plain delete
    // would not match the allocation.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> known(makeRecord("r1", "g2"), bam1_destroy);
    EXPECT_EQ(&h.readGroups[1], h.getReadGroup(known.get(), 1));
    EXPECT_EQ(&h.readGroups[1], h.getReadGroup(known.get(), 0));  // one table for all inputs
    struct Bad {
        const char* rg;
        std::string text;
    } bad[] = {{"zz", "Read r1 from " + in.handles[0]->getPath() + " has a readgroup zz not present in the BAM header"},
               {nullptr, "Read r1 from " + in.handles[0]->getPath() + " has no readgroup"}};
    for (const Bad& c : bad) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> r(makeRecord("r1", c.rg), bam1_destroy);
        try {
            h.getReadGroup(r.get(), 0);
            // Reached only when no exception was thrown; without it a lookup that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
    }

    // Input 1's chr2 (its tid 0) is merged contig 1.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> r(makeRecord("r", "g2", 0, 0), bam1_destroy);
    h.translateTids(r.get(), 1);
    EXPECT_EQ(1, r->core.refID);
    EXPECT_EQ(1, r->core.next_refID);
    // The previous call replaced the tids in place, so the record now holds merged index 1. It
    // must be set back to an input tid before it is translated again, since input 1 has only tid
    // 0.
    r->core.refID = 0;
    r->core.next_refID = -5;
    h.translateTids(r.get(), 1);
    EXPECT_EQ(1, r->core.refID);
    // A negative mate tid other than -1 comes out as -1.
    EXPECT_EQ(-1, r->core.next_refID);
    r->core.refID = r->core.next_refID = -1;  // unmapped pair: unchanged
    h.translateTids(r.get(), 1);
    EXPECT_EQ(-1, r->core.refID);
    // The read's own tid is valid and the mate's is one past the end, so the message must blame
    // the mate. It names the read by the input's contig, chr2, and by the one-based position 42.
    r->core.refID = 0;
    r->core.next_refID = 1;  // input 1 has one contig
    try {
        h.translateTids(r.get(), 1);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Corrupt bam: read r at chr2:42 has out of bound mate tid 1 in bam file " +
                                                               in.handles[1]->getPath()))
            << e.what();
    }
}

TEST(ReadFileHeaderTest, CheckContigOrderAgainstTheReference) {
    TempDir dir;
    Inputs in;
    // The same contigs as input 0 in the opposite order. Merging accepts this; the disagreement
    // matters only when the order is checked against the reference.
    Refs r21 = {{"chr2", 500}, {"chr1", 1000}};
    in.add(writeBam(dir, "a.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\n"), kRefs12));
    in.add(writeBam(dir, "b.bam", sqText(r21, "@RG\tID:g\tSM:s\n"), r21));
    Built b = build(in);
    ASSERT_EQ("", b.error) << b.printed;
    ReadFileHeader& h = *b.header;

    // A reference missing a contig, or with another length: -1, nothing changed.
    std::vector<Contig> missing = {{"chr2", 0, 500}};
    std::vector<Contig> longer = {{"chr2", 0, 500}, {"chr1", 0, 999}};
    // Looping over pointers lets the body tell by address which reference is in use and pick the
    // message that goes with it.
    for (const auto* ref : {&missing, &longer}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, h.checkContigOrder(*ref, 0));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  err.find(ref == &missing ? "Contig chr1 from the bam files is not present in the reference\n"
                                           : "Contig chr1 has different size in the bam files than in the reference\n"))
            << err;
        // Still the merged order taken from the first input: a reference that does not fit must
        // not leave the contigs partly reordered.
        EXPECT_STREQ("chr1", h.contigs[0].name);
    }

    // Reference order chr0, chr2, chr1: contigs follow it; input 0 is out of order.
    std::vector<Contig> ref = {{"chr0", 0, 10}, {"chr2", 0, 500}, {"chr1", 0, 1000}};
    testing::internal::CaptureStderr();
    // Here -1 does not mean that nothing changed. The contigs fit the reference and are put in its
    // order; the failure is about input 0, whose chr1 precedes its chr2.
    EXPECT_EQ(-1, h.checkContigOrder(ref, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Contigs in bam file " + in.handles[0]->getPath() +
                                          " are not in the same order as the reference contigs."));
    // Input 1 already has chr2 before chr1, as the reference does, so its path must not be in the
    // message.
    EXPECT_EQ(std::string::npos, err.find(in.handles[1]->getPath()));
    // chr0 exists only in the reference and is not added to the merged list.
    ASSERT_EQ(2u, h.contigs.size());
    EXPECT_STREQ("chr2", h.contigs[0].name);
    EXPECT_EQ(0, h.contigIndex.at("chr2"));
    // The tid tables have to follow the new order. Merged contig 0 is now chr2, which is tid 1 in
    // input 0 and tid 0 in input 1.
    EXPECT_EQ((std::vector<int32_t>{1, 0}), h.inputTids[0]);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), h.inputTids[1]);
    // Input 0 is still out of order, but a second argument of 1 leaves that out of the result.
    EXPECT_EQ(0, h.checkContigOrder(ref, 1));  // order not checked
}

TEST(ReadFileHeaderTest, OrderContigsByInputs) {
    TempDir dir;
    // Each list states an order: r23 puts chr2 before chr3, r12 puts chr1 before chr2, and r31
    // puts chr3 before chr1. The first two can be satisfied together; adding the third closes a
    // loop.
    Refs r23 = {{"chr2", 5}, {"chr3", 5}}, r12 = {{"chr1", 5}, {"chr2", 5}}, r31 = {{"chr3", 5}, {"chr1", 5}};
    {
        Inputs in;
        in.add(writeBam(dir, "a.bam", sqText(r23, "@RG\tID:g\tSM:s\n"), r23));
        in.add(writeBam(dir, "b.bam", sqText(r12, "@RG\tID:g\tSM:s\n"), r12));
        Built b = build(in);
        ASSERT_EQ("", b.error) << b.printed;
        // No single file lists all three contigs. The order follows from joining chr1 before chr2
        // with chr2 before chr3, and it moves chr1 ahead of the contigs of the first file.
        EXPECT_EQ(0, b.header->orderContigsByInputs());
        ASSERT_EQ(3u, b.header->contigs.size());
        EXPECT_STREQ("chr1", b.header->contigs[0].name);
        EXPECT_STREQ("chr2", b.header->contigs[1].name);
        EXPECT_STREQ("chr3", b.header->contigs[2].name);
    }
    Inputs in;
    in.add(writeBam(dir, "a.bam", sqText(r23, "@RG\tID:g\tSM:s\n"), r23));
    in.add(writeBam(dir, "b.bam", sqText(r12, "@RG\tID:g\tSM:s\n"), r12));
    in.add(writeBam(dir, "c.bam", sqText(r31, "@RG\tID:g\tSM:s\n"), r31));
    Built b = build(in);
    ASSERT_EQ("", b.error);
    EXPECT_EQ(-1, b.header->orderContigsByInputs());  // chr1 < chr2 < chr3 < chr1
    // On failure the contigs keep the order of the merge, in which the first file's chr2 leads.
    EXPECT_STREQ("chr2", b.header->contigs[0].name);
}

// The per-input mode renames an ID seen with other attributes earlier; every
// group's ID text stays valid after construction.
TEST(ReadFileHeaderTest, PerInputModeRenamesConflictingIds) {
    TempDir dir;
    Inputs in;
    // Three files use the ID g. The second has another LB and must be renamed; the third equals
    // the second and has to share its new ID instead of getting one of its own.
    in.add(writeBam(dir, "a.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:1\n"), kRefs12));
    in.add(writeBam(dir, "b.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:2\n@RG\tID:h\tSM:t\n"), kRefs12));
    in.add(writeBam(dir, "c.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\tLB:2\n"), kRefs12));
    Built b = build(in, 0);
    ASSERT_EQ("", b.error) << b.printed;
    const ReadFileHeader& h = *b.header;
    // Kept lines are as read; a renamed one is rebuilt with ID first.
    EXPECT_EQ((std::vector<std::string>{"@RG\tID:g\tSM:s\tLB:1", "@RG\tID:g-dup-1\tLB:2\tSM:s", "@RG\tID:h\tSM:t"}),
              h.rgLines);
    EXPECT_EQ("g-dup-1", h.rgRenames[1].at("g"));
    // The old ID leads to the new one separately for each input, because the same g means
    // different groups in inputs 0 and 1.
    EXPECT_EQ("g-dup-1", h.rgRenames[2].at("g"));
    EXPECT_TRUE(h.rgRenames[0].empty());
    // An ID alone does not identify a group in this mode, so the table shared by all inputs stays
    // empty.
    EXPECT_TRUE(h.readGroupIndex.empty());
    // One group for each @RG line of each file (1 + 2 + 1), although only three distinct lines are
    // written out.
    ASSERT_EQ(4u, h.readGroups.size());
    // Strings of 64 characters are too long for the inline buffer of std::string, so each one
    // allocates. An ID pointing at freed memory would then probably read as x characters.
    std::vector<std::string> churn(1000, std::string(64, 'x'));  // reuse freed memory, if any
    const char* ids[] = {"g", "g", "h", "g"};
    // The groups keep the ID that their file uses, not the renamed one, so the renamed g still
    // reads "g" here.
    for (size_t k = 0; k < 4; ++k) EXPECT_STREQ(ids[k], h.readGroups[k].id) << k;

    // Within one input a repeated ID is an error in this mode.
    Inputs twice;
    // Renaming applies between files only. Within one file the records tagged g could not be told
    // apart, so the repetition is refused.
    twice.add(writeBam(dir, "d.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\n@RG\tID:g\tSM:t\n"), kRefs12));
    Built t = build(twice, 0);
    EXPECT_NE(std::string::npos, t.error.find("Invalid input BAM files"));
    EXPECT_NE(std::string::npos, t.printed.find("Readgroup g occurred more than once in BAM file"));
}

TEST(ReadGroupModifierTest, ParsingAndEscapes) {
    // An unknown escape is copied with its backslash, and bad receives the offset in the input of
    // the first one: for \t\x\y that is 2, the backslash before x. A single backslash at the end
    // is kept as well but is not reported.
    struct Esc {
        const char* in;
        std::string out;
        size_t bad;  // the backslash of the first escape not read
    } esc[] = {{"a\\tb", "a\tb", std::string::npos},   {"a\\nb", "a\nb", std::string::npos},
               {"a\\\\b", "a\\b", std::string::npos},  {"a\\\rb", "a\rb", std::string::npos},
               {"a\\rb", "a\rb", std::string::npos},   {"a\\qb", "a\\qb", 1},
               {"\\t\\x\\y", "\t\\x\\y", 2},        {"ab\\", "ab\\", std::string::npos},
               {"\\", "\\", std::string::npos}};
    for (const Esc& e : esc) {
        // Starts at a value that differs from npos, so the check also proves that the function
        // sets it when there is nothing to report.
        size_t bad = 0;
        EXPECT_EQ(e.out, unescapeString(e.in, &bad)) << e.in;
        EXPECT_EQ(e.bad, bad) << e.in;
    }

    // The text before the equals sign is the ID to replace, the rest is the new line with escapes.
    // The four backslashes of the literal are two in the string and one after unescaping, which
    // gives the DS value x\y.
    ReadGroupModifier m("A=ID:B\\tSM:s\\tDS:x\\\\y", 2);
    EXPECT_EQ("A", m.oldId);
    EXPECT_EQ("B", m.newId);
    EXPECT_TRUE(m.changesId);
    EXPECT_EQ("x\\y", m.attributes.at("DS"));
    EXPECT_EQ(2, m.input);
    ReadGroupModifier same("A=ID:A\\tSM:t", 0);
    EXPECT_FALSE(same.changesId);
    // With the ID unchanged there is nothing to rewrite in the records, so no filter is made and
    // callers must expect null.
    EXPECT_EQ(nullptr, same.createTransform());

}

TEST(ReadGroupModifierTest, ReplacesTheLineAndRewritesRecords) {
    TempDir dir;
    Inputs in;
    in.add(writeBam(dir, "a.bam", sqText(kRefs12, "@RG\tID:keep\tSM:k\n"), kRefs12));
    in.add(writeBam(dir, "b.bam", sqText(kRefs12, "@RG\tID:A\tSM:s\tLB:x\n"), kRefs12));
    // Without the modifier below, this file would be refused for having no read group.
    in.add(writeBam(dir, "c.bam", sqText(kRefs12, ""), kRefs12));  // no @RG at all
    ReadGroupModifier replace("A=ID:B\\tSM:s", 1);
    // Nothing before the equals sign: no group is replaced, a new one is added to input 2.
    ReadGroupModifier add("=ID:G\\tSM:s", 2);
    std::vector<ReadHeaderModifier*> mods = {&replace, &add};
    Built b = build(in, 1, &mods);
    ASSERT_EQ("", b.error) << b.printed;
    const ReadFileHeader& h = *b.header;
    EXPECT_EQ((std::vector<std::string>{"@RG\tID:keep\tSM:k", "@RG\tID:B\tSM:s", "@RG\tID:G\tSM:s"}), h.rgLines);
    // The new line replaces the old one whole. LB:x of the original group is gone because the
    // replacement does not mention it.
    EXPECT_EQ((std::map<std::string, std::string>{{"ID", "B"}, {"SM", "s"}}), h.readGroups[1].attributes);
    EXPECT_EQ(0u, h.readGroupIndex.count("A"));

    // createTransform and clone return raw pointers that the caller owns.
    std::unique_ptr<RawReadFilter> t(replace.createTransform());
    ASSERT_TRUE(t);
    // The records below go through the clone and not the original, which shows that a copy carries
    // the same IDs and input number.
    std::unique_ptr<RawReadFilter> clone(t->clone());
    std::unique_ptr<RawReadFilter> tagger(add.createTransform());
    struct Rec {
        RawReadFilter* filter;
        const char* rg;
        int input;
        std::string tags;
    } recs[] = {
        {clone.get(), "A", 1, "XT=x;RG=B;"},    // rewritten, moved to the end
        {clone.get(), "A", 0, "RG=A;XT=x;"},    // another input
        {clone.get(), "Z", 1, "RG=Z;XT=x;"},    // another read group
        {tagger.get(), nullptr, 2, "XT=x;RG=G;"},  // untagged record gets the new group
        {tagger.get(), "Q", 2, "RG=Q;XT=x;"},   // a tagged one keeps its tag
    };
    for (const Rec& r : recs) {
        // Used as it stands when the case has no RG; otherwise it is replaced by a record whose
        // tags are in the opposite order from makeRecord's.
        bam1_t* rec = makeRecord("r", nullptr);
        if (r.rg) {
            // RG first, then XT, to see the rewritten tag move to the end.
            bam1_t* fresh = bam1_init();
            bam1_realloc_data(fresh, size_t(bam_name_span(2)));
            fresh->data_len = bam1_put_name(fresh->core, fresh->data, "r", 1);
            bam1_aux_add(fresh, "RG", 'Z', int(strlen(r.rg) + 1), reinterpret_cast<const uint8_t*>(r.rg));
            uint8_t xt[] = {'x', 0};
            bam1_aux_add(fresh, "XT", 'Z', 2, xt);
            bam1_destroy(rec);
            rec = fresh;
        }
        // The filter hands back the same record, so the test goes on to inspect and free rec
        // itself.
        EXPECT_EQ(rec, r.filter->apply(rec, r.input));
        EXPECT_EQ(r.tags, auxTags(rec));
        // Only the new IDs are looked up. A, Z and Q are not in the merged header, and
        // getReadGroup throws for such a tag.
        if (r.tags.find("RG=B") != std::string::npos || r.tags.find("RG=G") != std::string::npos) {
            EXPECT_NE(nullptr, h.getReadGroup(rec, r.input));
        }
        bam1_destroy(rec);
    }
}

// ---- output header and program records ----

Inputs* pgInputs(const TempDir& dir, const std::vector<std::string>& pgBlocks) {
    // The caller takes ownership. Each block becomes one input with a valid read group and the
    // default contigs, so that only its @PG lines can cause trouble.
    Inputs* in = new Inputs;
    for (size_t i = 0; i < pgBlocks.size(); ++i)
        in->add(writeBam(dir, std::to_string(i) + ".bam", sqText(kRefs12, "@RG\tID:g\tSM:s\n" + pgBlocks[i]), kRefs12));
    return in;
}

// Writes one BAM file for each block, merges the headers and returns the output @PG lines. Without
// a program the input records alone are loaded; with one, addProgram loads them and appends the
// program's record. The lines are returned by value, as the header and files are gone when the
// function ends.
std::vector<std::string> chain(const std::vector<std::string>& pgBlocks, std::string* error = nullptr,
                               const char* program = nullptr) {
    TempDir dir;
    std::unique_ptr<Inputs> in(pgInputs(dir, pgBlocks));
    Built b = build(*in);
    EXPECT_EQ("", b.error) << b.printed;
    OutputHeader out(b.header.get());
    try {
        if (program)
            out.addProgram(program, "driver --algo x", "");
        else
            out.loadPrograms();
    } catch (const RuntimeError& e) {
        // A caller that passes no error pointer notices a failure only through the lines returned.
        if (error) *error = e.what();
    }
    return out.pgLines;
}

// Records that agree in everything but ID, including the steps before them, count as one step. The
// output order also decides who keeps an ID: "bwa aln" sorts before "bwa mem", so it stays bwa
// although it comes from the second file. A child may precede its parent, as alpha does before
// zeta.
TEST(ProgramRecordTest, ChainsMergeAndRename) {
    // The same aligner step in two inputs, with different IDs: one line, smaller ID.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:a\tCL:bwa mem\tPN:bwa"}),
              chain({"@PG\tID:b\tPN:bwa\tCL:bwa mem\n", "@PG\tID:a\tPN:bwa\tCL:bwa mem\n"}));
    // Differing in CL: two lines, the second renamed from PN.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:bwa\tCL:bwa aln\tPN:bwa", "@PG\tID:bwa_1\tCL:bwa mem\tPN:bwa"}),
              chain({"@PG\tID:bwa\tPN:bwa\tCL:bwa mem\n", "@PG\tID:bwa\tPN:bwa\tCL:bwa aln\n"}));
    // With no PN to build a name from, the new ID is made from the old one: x becomes x_1.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:x\tCL:1", "@PG\tID:x_1\tCL:2"}),
              chain({"@PG\tID:x\tCL:1\n", "@PG\tID:x\tCL:2\n"}));
    // Lines come in PN, CL, VN, DS order, not input order; PP names the new ID
    // of the parent's merged step.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:B\tPN:alpha\tPP:A", "@PG\tID:A\tPN:zeta"}),
              chain({"@PG\tID:A\tPN:zeta\n@PG\tID:B\tPN:alpha\tPP:A\n", "@PG\tID:A\tPN:zeta\n"}));
    // Same IDs, other steps: renamed from PN; equal PN with other histories
    // are different steps.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:p\tPN:x", "@PG\tID:y_1\tPN:y", "@PG\tID:q\tPN:y\tPP:p",
                                        "@PG\tID:y_2\tPN:y\tPP:y_1"}),
              chain({"@PG\tID:p\tPN:x\n@PG\tID:q\tPN:y\tPP:p\n", "@PG\tID:p\tPN:y\n@PG\tID:q\tPN:y\tPP:p\n"}));
}

TEST(ProgramRecordTest, InvalidRecordsAreRefused) {
    // PP is resolved within one file: in the third case ID a exists, but in the other input, so
    // the reference is invalid. The last case is the shortest cycle, a record that names itself as
    // its parent.
    struct Case {
        std::vector<std::string> blocks;
        const char* text;
    } cases[] = {
        {{"@PG\tPN:x\n"}, "has \"@PG\" line that doesn't contain 'ID'"},
        {{"@PG\tID:a\n@PG\tID:a\tPN:y\n"}, "has duplicated \"@PG\" lines for 'ID' a"},
        {{"@PG\tID:a\n", "@PG\tID:b\tPP:a\n"}, "has \"@PG\" line that has invalid 'PP' a"},
        {{"@PG\tID:a\tPP:b\n@PG\tID:b\tPP:a\n"}, "has \"@PG\" lines that contain 'PP' attributes that create a cycle"},
        {{"@PG\tID:a\tPP:a\n"}, "that create a cycle"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::vector<std::string> lines = chain(c.blocks, &error, "tool");
        EXPECT_NE(std::string::npos, error.find(c.text)) << c.text << ": " << error;
        // A failed load leaves no partial list behind, and the program's own record is not added
        // either.
        EXPECT_TRUE(lines.empty());
    }
}

// A tip is a record that no other record names in its PP. The program gets one record for each, so
// that each chain is continued.
TEST(ProgramRecordTest, AddProgramAfterEveryTip) {
    // One chain with two tips (b and c both follow a).
    std::vector<std::string> two = {"@PG\tID:a\tPN:a\n@PG\tID:b\tPN:b\tPP:a\n@PG\tID:c\tPN:c\tPP:a\n"};
    std::vector<std::string> lines = chain(two, nullptr, "tool");
    // The three input records come first, followed by one new record for tip b and one for tip c.
    ASSERT_EQ(5u, lines.size());
    // The first new record can use the plain program name as its ID; the second needs the suffix
    // _1. They differ otherwise only in PP.
    EXPECT_EQ("@PG\tID:tool\tCL:driver --algo x\tPN:tool\tPP:b\tVN:quorvane-genomics-202503", lines[3]);
    EXPECT_EQ("@PG\tID:tool_1\tCL:driver --algo x\tPN:tool\tPP:c\tVN:quorvane-genomics-202503", lines[4]);
    // Now an input record already has the ID tool, so the numbering of the new records starts at
    // tool_1.
    lines = chain({"@PG\tID:tool\tPN:t\n@PG\tID:x\tPN:x\tPP:tool\n@PG\tID:y\tPN:y\tPP:tool\n"}, nullptr, "tool");
    ASSERT_EQ(5u, lines.size());
    EXPECT_NE(std::string::npos, lines[3].find("ID:tool_1\t"));
    EXPECT_NE(std::string::npos, lines[3].find("PP:x\t"));
    EXPECT_NE(std::string::npos, lines[4].find("ID:tool_2\t"));
    // No input record at all: the program's own record is still written.
    lines = chain({""}, nullptr, "tool");
    // With no earlier step to follow, the record has no PP.
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:tool\tCL:driver --algo x\tPN:tool\tVN:quorvane-genomics-202503"}),
              lines);
}

// Puts the rendered text and reference list into a BAM file and returns what samtools reads from
// it. --no-PG keeps samtools from adding a record of its own, which would spoil the comparison
// with the original text.
std::string samtoolsHeader(const TempDir& dir, const bam_header_t* h) {
    Refs refs;
    for (int i = 0; i < h->n_ref; ++i) refs.emplace_back(h->ref_name[i], h->ref_len[i]);
    std::string bam = writeBam(dir, "out.bam", std::string(h->text, h->l_text), refs);
    return testutil::runOutput("samtools view -H --no-PG '" + bam + "'");
}

TEST(OutputHeaderTest, RendersInOrderAndSamtoolsReadsItBack) {
    TempDir dir;
    Inputs in;
    // chr2's @SQ line comes in the extra text with UR before M5. Its output line has them sorted,
    // which shows that it is built from the attributes and not copied.
    in.add(writeBam(dir, "a.bam",
                    sqText({{"chr1", 1000}}, "@SQ\tSN:chr2\tLN:500\tUR:file:x\tM5:abc\n@RG\tID:g\tSM:s\n@CO\tnote\n"
                                             "@PG\tID:bwa\tPN:bwa\n@XY\tzz:b\n"),
                    kRefs12));
    Built b = build(in);
    ASSERT_EQ("", b.error) << b.printed;
    OutputHeader out(b.header.get());
    bam_header_t* h = out.toBamHeader();
    // No @PG line is expected, although the input has one: program records reach the output only
    // after loadPrograms or addProgram. The @HD line is the output's own with VN 1.5, not the
    // input's 1.6.
    std::string expect =
        "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\tM5:abc\tUR:file:x\n"
        "@RG\tID:g\tSM:s\n@CO\tnote\n@XY\tzz:b\n";
    EXPECT_EQ(expect, std::string(h->text, h->l_text));
    ASSERT_EQ(2, h->n_ref);
    EXPECT_STREQ("chr2", h->ref_name[1]);
    EXPECT_EQ(500u, h->ref_len[1]);
    freeHeader(h);

    // Own contigs, @HD line and program record; extra @SQ tags still come by name.
    out.contigs = {{"chr2", 0, 500}, {"chrN", 0, 7}};
    // A line set here replaces the default @HD line. The contigs set above replace the merged
    // ones; chr2 still finds its M5 and UR by name, while chrN has no input line and gets only SN
    // and LN.
    out.hdLine = "@HD\tVN:1.6\tSO:coordinate";
    // This call also loads the input's records, so the bwa line appears now and the new record
    // follows it through PP.
    out.addProgram("quorvane-rw", "driver -i a.bam --algo ReadWriter o.bam", "");
    h = out.toBamHeader();
    expect = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr2\tLN:500\tM5:abc\tUR:file:x\n@SQ\tSN:chrN\tLN:7\n"
             "@RG\tID:g\tSM:s\n@PG\tID:bwa\tPN:bwa\n"
             "@PG\tID:quorvane-rw\tCL:driver -i a.bam --algo ReadWriter o.bam\tPN:quorvane-rw\tPP:bwa\t"
             "VN:quorvane-genomics-202503\n@CO\tnote\n@XY\tzz:b\n";
    EXPECT_EQ(expect, std::string(h->text, h->l_text));
    // The text must survive samtools unchanged, which also checks that the reference list in the
    // header agrees with the @SQ lines.
    EXPECT_EQ(expect, samtoolsHeader(dir, h));
    freeHeader(h);
}

TEST(OutputHeaderTest, RawProgramLinesGetUniqueIds) {
    TempDir dir;
    Inputs in;
    in.add(writeBam(dir, "a.bam", sqText(kRefs12, "@RG\tID:g\tSM:s\n"), kRefs12));
    Built b = build(in);
    ASSERT_EQ("", b.error);
    // Here pgLines is filled directly, so toBamHeader must make the IDs unique, with a suffix of
    // "-1" instead of "_1". In the second case the repeated bwa cannot become bwa-1, which is
    // taken, and ends as bwa-1-1. A line without ID is dropped when there are several lines.
    struct Case {
        std::vector<std::string> lines;
        std::string pg;
    } cases[] = {
        {{"@PG\tID:bwa\tPN:bwa\tCL:1", "@PG\tID:bwa\tPN:bwa\tCL:2"}, "@PG\tID:bwa\tCL:1\tPN:bwa\n@PG\tID:bwa-1\tCL:2\tPN:bwa\n"},
        {{"@PG\tID:bwa\tCL:1", "@PG\tID:bwa-1\tCL:3", "@PG\tID:bwa\tCL:2"},
         "@PG\tID:bwa\tCL:1\n@PG\tID:bwa-1-1\tCL:2\n@PG\tID:bwa-1\tCL:3\n"},
        {{"@PG\tPN:noid", "@PG\tID:a"}, "@PG\tID:a\n"},
        {{"@PG\tPN:x\tID:single"}, "@PG\tPN:x\tID:single\n"},  // one line: written as it stands
    };
    for (const Case& c : cases) {
        OutputHeader out(b.header.get());
        out.pgLines = c.lines;
        bam_header_t* h = out.toBamHeader();
        std::string text(h->text, h->l_text);
        freeHeader(h);
        // Program records are written after the read groups and before the comments, so the part
        // to compare runs from the first @PG to @CO, or to the end if there are no comments, as
        // with this input.
        size_t from = text.find("@PG"), to = text.find("@CO");
        if (to == std::string::npos) to = text.size();
        EXPECT_EQ(c.pg, text.substr(from, to - from)) << c.lines[0];
    }
}

TEST(OutputHeaderTest, WriteLines) {
    TempDir dir;
    std::string path = dir.file("lines.txt");
    std::unique_ptr<IOHandle> f = openIOHandle(path.c_str(), "w");
    ASSERT_TRUE(f);
    EXPECT_TRUE(writeLines(f.get(), {"@HD\tVN:1.5", "@CO\tx"}));
    // Closed before the file is read back, since text may still be waiting in the handle's buffer.
    f->close();
    f.reset();
    std::ifstream inFile(path);
    std::stringstream ss;
    ss << inFile.rdbuf();
    // writeLines ends each line with a newline, including the last one.
    EXPECT_EQ("@HD\tVN:1.5\n@CO\tx\n", ss.str());
}

}  // namespace
