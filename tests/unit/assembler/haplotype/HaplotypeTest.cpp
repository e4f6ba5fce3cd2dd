// Genome locations, haplotype texts and the event walk: every event shape,
// the merge rule, the base check, soft clips and the broken invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"

namespace {

// Exercises the walk along a haplotype's cigar that turns its differences from a reference window
// into events, and the texts and copy rules of the types involved. Most event shapes live in one
// table: each row is built into two haplotypes, walked with and without the base check, and
// compared as text through describe(). Separate tests cover appending, empty cigars and the
// conditions that abort. The haplotypes borrow their bases from local strings, which have to
// outlive them.
const char* const kContig = "chrT";

// The stop is passed in rather than computed from the bases, because insertions, deletions and
// clips make the reference span differ from the base count. Nothing here checks that span and
// cigar agree.
Haplotype makeHap(const std::string& bases, int start, int stop, const std::string& cigar,
                  bool isRef = false) {
    Haplotype h;
    h.bases = bases.data();
    h.length = bases.size();
    h.loc = {start, stop, kContig};
    h.isRef = isRef;
    h.cigar = Cigar(cigar);
    return h;
}

// "TYPE start-stop offset length allele" per event, joined by "; ".
std::string describe(const std::vector<Event>& events) {
    // Indexed by the event type, so the order must follow the values of the Event enumeration.
    static const char* names[] = {"SUB", "INS", "DEL", "CLIP"};
    std::string s;
    for (const Event& e : events) {
        // Holds only the type and the numbers. The allele is appended as a string, so its length
        // cannot overflow the buffer.
        char buf[128];
        snprintf(buf, sizeof buf, "%s %d-%d %d %d ", names[e.type], e.loc.start, e.loc.stop, e.offset,
                 e.length);
        if (!s.empty()) s += "; ";
        s += buf + e.bases();
    }
    return s;
}

// One row of the event table. Positions in the expected texts are 0-based with an exclusive stop,
// while the offset counts from the haplotype's first base and so drifts from the reference after
// an insertion or deletion.
struct EventCase {
    const char* what;
    const char* ref;  // the reference window, starting at 100
    const char* hap;
    int start, stop;  // the haplotype's span
    const char* cigar;
    // Largest distance between two mismatches that still joins them. With 2, mismatches at 1 and 3
    // become one event 101-104 that includes the matching base between them, while 1 and 4 stay
    // apart.
    int merge;
    // Here a mismatch with N on either side counts as a match, and an insertion, deletion or clip
    // that touches an N is dropped.
    const char* checked;    // getEvents
    const char* unchecked;  // getEventsWithoutBaseCheck
};

// Insertions and deletions are anchored on the base before them: 4M2I6M gives offset 3 and length
// 3, the anchor T plus two inserted bases, and 4M1D5M gives 103-105, the anchor plus the deleted
// base. Without such a base inside both sequences there is no event. A soft clip takes its
// neighbouring aligned base instead, so 2S8M at 102 yields 102-103 with three bases. In the last
// row 3I shifts haplotype offset 10 to reference offset 7, and the later 4D shifts offset 15 to
// 16.
const EventCase kEventCases[] = {
    {"equal haplotype", "ACGTACGTAC", "ACGTACGTAC", 100, 110, "10M", 0, "", ""},
    {"one mismatch", "ACGTACGTAC", "ACGAACGTAC", 100, 110, "10M", 0, "SUB 103-104 3 1 A",
     "SUB 103-104 3 1 A"},
    {"= and X compare like M", "ACGTACGTAC", "ACGAACGTAC", 100, 110, "3=1X6=", 0, "SUB 103-104 3 1 A",
     "SUB 103-104 3 1 A"},
    {"insertion first", "ACGTACGTAC", "TTACGTACGTAC", 100, 110, "2I10M", 0, "", ""},
    {"insertion last", "ACGTACGTAC", "ACGTACGTACTT", 100, 110, "10M2I", 0, "", ""},
    {"insertion at reference offset 0", "ACGTACGTAC", "TTACGTACGTAC", 100, 110, "1H2I10M", 0, "", ""},
    {"insertion", "ACGTACGTAC", "ACGTTTACGTAC", 100, 110, "4M2I6M", 0, "INS 103-104 3 3 TTT",
     "INS 103-104 3 3 TTT"},
    {"deletion first", "ACGTACGTAC", "GTACGTAC", 100, 110, "2D8M", 0, "", ""},
    {"deletion at reference offset 0", "ACGTACGTAC", "GTACGTAC", 100, 110, "1H2D8M", 0, "", ""},
    {"deletion last", "ACGTACGTAC", "ACGTACGT", 100, 110, "8M2D", 0, "DEL 107-110 7 1 T",
     "DEL 107-110 7 1 T"},
    {"deletion", "ACGTACGTAC", "ACGTCGTAC", 100, 110, "4M1D5M", 0, "DEL 103-105 3 1 T",
     "DEL 103-105 3 1 T"},
    {"deletion at the haplotype's first base inside the window", "ACGTACGTAC", "ACGTAC", 102, 110,
     "2D6M", 0, "", ""},
    {"insertion after a leading deletion", "ACGTACGTAC", "TTACGTAC", 102, 110, "2D2I6M", 0, "", ""},
    {"haplotype starting inside the window", "ACGTACGTAC", "GAACGTAC", 102, 110, "8M", 0,
     "SUB 103-104 1 1 A", "SUB 103-104 1 1 A"},
    {"merge 2, mismatches at 1 and 3", "ACGTACGTAC", "AGGAACGTAC", 100, 110, "10M", 2,
     "SUB 101-104 1 3 GGA", "SUB 101-104 1 3 GGA"},
    {"merge 2, mismatches at 1 and 4", "ACGTACGTAC", "AGGTTCGTAC", 100, 110, "10M", 2,
     "SUB 101-102 1 1 G; SUB 104-105 4 1 T", "SUB 101-102 1 1 G; SUB 104-105 4 1 T"},
    {"merge 0, mismatches at 1 and 3", "ACGTACGTAC", "AGGAACGTAC", 100, 110, "10M", 0,
     "SUB 101-102 1 1 G; SUB 103-104 3 1 A", "SUB 101-102 1 1 G; SUB 103-104 3 1 A"},
    {"merge 1 joins adjacent mismatches only", "ACGTACGTAC", "AGAAACGTAC", 100, 110, "10M", 1,
     "SUB 101-104 1 3 GAA", "SUB 101-104 1 3 GAA"},
    {"merge 1, mismatches at 1 and 3", "ACGTACGTAC", "AGGAACGTAC", 100, 110, "10M", 1,
     "SUB 101-102 1 1 G; SUB 103-104 3 1 A", "SUB 101-102 1 1 G; SUB 103-104 3 1 A"},
    {"a negative merge distance is 0", "ACGTACGTAC", "AGGAACGTAC", 100, 110, "10M", -3,
     "SUB 101-102 1 1 G; SUB 103-104 3 1 A", "SUB 101-102 1 1 G; SUB 103-104 3 1 A"},
    {"run closes at the element's last mismatch", "ACGTACGTAC", "ACGTACGTAG", 100, 110, "10M", 2,
     "SUB 109-110 9 1 G", "SUB 109-110 9 1 G"},
    {"open run closes at the element's last mismatch", "ACGTACGTAC", "ACGTACGAAG", 100, 110, "10M", 2,
     "SUB 107-110 7 3 AAG", "SUB 107-110 7 3 AAG"},
    {"run closes at the element's last match", "ACGTACGTAC", "ACGTACGTTC", 100, 110, "10M", 2,
     "SUB 108-109 8 1 T", "SUB 108-109 8 1 T"},
    {"run never continues into the next element", "ACGTACGTAC", "ACGTTGGTAC", 100, 110, "5M5=", 2,
     "SUB 104-105 4 1 T; SUB 105-106 5 1 G", "SUB 104-105 4 1 T; SUB 105-106 5 1 G"},
    {"one element merges the same pair", "ACGTACGTAC", "ACGTTGGTAC", 100, 110, "10M", 2,
     "SUB 104-106 4 2 TG", "SUB 104-106 4 2 TG"},
    {"mismatch against N in the haplotype", "ACGTACGTAC", "ACGNACGTAC", 100, 110, "10M", 0, "",
     "SUB 103-104 3 1 N"},
    {"mismatch against N in the reference", "ACGNACGTAC", "ACGTACGTAC", 100, 110, "10M", 0, "",
     "SUB 103-104 3 1 T"},
    {"an N mismatch counts as a match for the merge rule", "ACGTACGTAC", "AGNTTCGTAC", 100, 110,
     "10M", 2, "SUB 101-102 1 1 G; SUB 104-105 4 1 T", "SUB 101-105 1 4 GNTT"},
    {"lower case differs from upper case", "ACGTACGTAC", "ACGtACGTAC", 100, 110, "10M", 0,
     "SUB 103-104 3 1 t", "SUB 103-104 3 1 t"},
    {"insertion of N", "ACGTACGTAC", "ACGTNNACGTAC", 100, 110, "4M2I6M", 0, "",
     "INS 103-104 3 3 TNN"},
    {"insertion after a reference N", "ACGNACGTAC", "ACGNTTACGTAC", 100, 110, "4M2I6M", 0, "",
     "INS 103-104 3 3 NTT"},
    {"deletion of an N", "ACGTNCGTAC", "ACGTCGTAC", 100, 110, "4M1D5M", 0, "", "DEL 103-105 3 1 T"},
    {"deletion after an N", "ACGNACGTAC", "ACGNCGTAC", 100, 110, "4M1D5M", 0, "", "DEL 103-105 3 1 N"},
    {"leading soft clip", "ACGTACGTAC", "GGGTACGTAC", 102, 110, "2S8M", 0, "CLIP 102-103 0 3 GGG",
     "CLIP 102-103 0 3 GGG"},
    {"trailing soft clip", "ACGTACGTAC", "ACGTACGTGG", 100, 108, "8M2S", 0, "CLIP 107-108 7 3 TGG",
     "CLIP 107-108 7 3 TGG"},
    {"soft clip at both ends", "ACGTACGTAC", "TTGTACGTCC", 102, 108, "2S6M2S", 0,
     "CLIP 102-103 0 3 TTG; CLIP 107-108 7 3 TCC", "CLIP 102-103 0 3 TTG; CLIP 107-108 7 3 TCC"},
    {"leading soft clip at reference offset 0", "ACGTACGTAC", "GGACGTACGTAC", 100, 110, "2S10M", 0,
     "CLIP 100-101 0 3 GGA", "CLIP 100-101 0 3 GGA"},
    {"soft clip of N", "ACGTACGTAC", "GNGTACGTAC", 102, 110, "2S8M", 0, "", "CLIP 102-103 0 3 GNG"},
    {"soft clip anchored on a reference N", "ACNTACGTAC", "GGNTACGTAC", 102, 110, "2S8M", 0, "",
     "CLIP 102-103 0 3 GGN"},
    {"a clip of the whole haplotype has no anchor", "ACGTACGTAC", "GG", 102, 102, "2S", 0, "", ""},
    {"skipped reference and padding", "ACGTACGTAC", "ACGTGTAC", 100, 110, "4M2N1P4M", 0, "", ""},
    {"everything at once", "ACGTACGTACGTACGTACGT", "ACCTACTTTGAACGTCCGT", 100, 120, "6M3I4M4D6M", 0,
     "SUB 102-103 2 1 C; INS 105-106 5 4 CTTT; SUB 107-108 10 1 A; DEL 109-114 12 1 C; SUB 116-117 15 1 C",
     "SUB 102-103 2 1 C; INS 105-106 5 4 CTTT; SUB 107-108 10 1 A; DEL 109-114 12 1 C; SUB 116-117 15 1 C"},
};

TEST(HaplotypeEvents, Table) {
    for (const EventCase& c : kEventCases) {
        // The haplotypes point into these strings, so the strings must live as long as the walk
        // and the events read them.
        const std::string refBases = c.ref, hapBases = c.hap;
        const Haplotype ref = makeHap(refBases, 100, 100 + int(refBases.size()),
                                      std::to_string(refBases.size()) + "M", true);
        const Haplotype hap = makeHap(hapBases, c.start, c.stop, c.cigar);
        // An empty cigar yields no events, so without this check it would let the rows that expect
        // none pass without any walk.
        ASSERT_FALSE(hap.cigar.empty()) << c.what;
        std::vector<Event> checked, unchecked;
        hap.getEvents(ref, checked, c.merge);
        hap.getEventsWithoutBaseCheck(ref, unchecked, c.merge);
        EXPECT_EQ(describe(checked), c.checked) << c.what;
        EXPECT_EQ(describe(unchecked), c.unchecked) << c.what;
        for (const Event& e : checked) {
            // An event refers back to its haplotype by address, so the haplotype must neither move
            // nor go while its events are in use.
            EXPECT_EQ(e.haplotype, &hap) << c.what;
            EXPECT_STREQ(e.loc.contigName, kContig) << c.what;
        }
    }
}

TEST(HaplotypeEvents, AppendsAndTakesTheReferenceContig) {
    const std::string r = "ACGTACGTAC", a = "ACGAACGTAC";
    Haplotype ref = makeHap(r, 100, 110, "10M", true);
    // Differs from the haplotype's own contig name, which shows that events take the name from the
    // reference.
    ref.loc.contigName = "refContig";
    const Haplotype hap = makeHap(a, 100, 110, "10M");
    std::vector<Event> events;
    hap.getEvents(ref, events, 0);
    // The second walk adds to the vector instead of clearing it, so the single mismatch appears
    // twice.
    hap.getEvents(ref, events, 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_STREQ(events[1].loc.contigName, "refContig");
    EXPECT_EQ(events[1].type, Event::SUBSTITUTION);
}

TEST(HaplotypeEvents, EmptyCigarHasNoEvents) {
    const std::string r = "ACGTACGTAC", a = "TTTT";
    const Haplotype ref = makeHap(r, 100, 110, "10M", true);
    // The bases differ from the reference, so only the missing cigar explains the empty result.
    Haplotype hap = makeHap(a, 100, 104, "");
    std::vector<Event> events;
    hap.getEventsWithoutBaseCheck(ref, events, 2);
    EXPECT_TRUE(events.empty());
}

TEST(HaplotypeEventsDeathTest, BrokenInvariants) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string r = "ACGTACGTAC";
    const Haplotype ref = makeHap(r, 100, 110, "10M", true);
    std::vector<Event> events;
    const std::string inner = "ACGTACGTAC";
    // The clip is element 1 of 0 to 2, but a soft clip may only be the first or the last element.
    const Haplotype middleClip = makeHap(inner, 100, 108, "2M2S6M");
    // The pattern is a regular expression, hence the escaped bars and parentheses.
    EXPECT_DEATH(middleClip.getEvents(ref, events, 0), "iC == 0 \\|\\| iC == cigar.size\\(\\) - 1");
    const std::string lead = "GGACGTACGT";
    // Starting at 99 puts the haplotype one base before the window, so the leading clip would
    // anchor at reference offset -1.
    const Haplotype early = makeHap(lead, 99, 107, "2S8M");
    EXPECT_DEATH(early.getEvents(ref, events, 0), "refPos \\+ delta >= 0");
    const std::string tail = "GG";
    // After the hard clip the soft clip is the last element, so it anchors on the base before it.
    // At reference offset 0 that base would be -1.
    const Haplotype lateClip = makeHap(tail, 100, 100, "1H2S");
    EXPECT_DEATH(lateClip.getEvents(ref, events, 0), "refPos \\+ delta >= 0");
    // A Cigar reaching past the reference window stops rather than reading on.
    const std::string longer = "ACGTACGTACGT";
    // Twelve aligned bases against a window of ten: the walk has to abort before it compares
    // offset 10.
    const Haplotype past = makeHap(longer, 100, 112, "12M");
    EXPECT_DEATH(past.getEvents(ref, events, 0), "refLen");
    GenomeLoc noName{1, 2, nullptr};
    EXPECT_DEATH(noName.toString(), "contigName");
}

TEST(GenomeLoc, Text) {
    struct {
        // Held 0-based with an exclusive stop and printed 1-based with an inclusive one: 99 to 110
        // prints as 100-110. Only the start gains one, so the empty location 5 to 5 prints as 6-5,
        // and the largest stop does not overflow.
        GenomeLoc loc;
        const char* want;
    } cases[] = {{{0, 1, "chr1"}, "chr1:1-1"},
                 {{99, 110, "c"}, "c:100-110"},
                 {{5, 5, "x"}, "x:6-5"},
                 {{2147483646, 2147483647, "big"}, "big:2147483647-2147483647"}};
    for (const auto& c : cases) EXPECT_EQ(c.loc.toString(), c.want);
    const std::string longName(2000, 'n');
    // The text is cut at 1,023 characters, what a buffer of 1,024 holds beside its terminator.
    EXPECT_EQ(GenomeLoc({0, 1, longName.c_str()}).toString().size(), 1023u);
}

TEST(Haplotype, Text) {
    const std::string b = "ACGTTTACGTAC";
    Haplotype h = makeHap(b, 100, 110, "4M2I6M");
    EXPECT_EQ(h.toString(false),
              "bases=ACGTTTACGTAC,len=12,GenomeLoc=chrT:101-110,isRef=f,score=0*.001,cigar=4M2I6M");
    struct {
        // Printed in thousandths, with halves rounded away from zero: 0.0625 is 62.5 and prints as
        // 63, and -0.0625 as -63. Values outside the 32-bit range saturate, and NaN prints as 0.
        double score;
        const char* want;
    } scores[] = {{0.0625, "63"}, {-0.0625, "-63"}, {-1.5, "-1500"}, {0.0004, "0"},
                  {1e12, "2147483647"}, {-1e12, "-2147483648"}, {NAN, "0"}};
    for (const auto& s : scores) {
        h.score = s.score;
        EXPECT_EQ(h.toString(true),
                  std::string("bases=ACGTTTACGTAC,len=12,GenomeLoc=chrT:101-110,isRef=f,score=") +
                      s.want + "*.001,cigar=4M2I6M")
            << s.score;
        // Without the score flag the text shows 0 whatever the score is, so the field itself stays
        // in place.
        EXPECT_NE(h.toString(false).find("score=0*.001"), std::string::npos) << s.score;
    }
    h.isRef = true;
    h.cigar.clear();
    EXPECT_EQ(h.toString(false),
              "bases=ACGTTTACGTAC,len=12,GenomeLoc=chrT:101-110,isRef=t,score=0*.001,cigar=");
}

TEST(Haplotype, TextIsCutAfterTheBases) {
    // The bases are whole; the part from ",len=" stops at 1,023 characters.
    const std::string b(3000, 'A');
    Haplotype h = makeHap(b, 0, 3000, "");
    // 600 elements of two characters each make 1,200, enough to pass the limit by the cigar alone.
    for (int i = 0; i < 600; ++i) h.cigar.push_back(Cigar::make(5, i % 2 ? CigarOperator::I : CigarOperator::M));
    const std::string text = h.toString(true);
    ASSERT_EQ(text.compare(0, 6 + b.size(), "bases=" + b), 0);
    // The 6 is the length of "bases=". Together with 3,000 bases and the capped rest the text has
    // 4,029 characters.
    EXPECT_EQ(text.size(), 6 + b.size() + 1023);
}

TEST(Haplotype, PrintEvents) {
    const std::string r = "ACGTACGTACGTACGTACGT", a = "ACCTACTTTGAACGTCCGT";
    Haplotype ref = makeHap(r, 100, 120, "20M", true);
    ref.score = -0.0625;
    Haplotype hap = makeHap(a, 100, 120, "6M3I4M4D6M");
    hap.score = 1.5;
    struct {
        const Haplotype* h;
        bool withScore;
        // Locations print 1-based, so the deletion at 109 to 114 reads 110-114. Each event ends in
        // a comma, the last one too, and the reference compared with itself leaves the braces
        // empty.
        const char* want;
    } cases[] = {
        {&ref, true,
         "bases=ACGTACGTACGTACGTACGT,len=20,GenomeLoc=chrT:101-120,isRef=t,score=-63*.001,cigar=20M,"
         "events=EventMap{}"},
        {&hap, false,
         "bases=ACCTACTTTGAACGTCCGT,len=19,GenomeLoc=chrT:101-120,isRef=f,score=0*.001,"
         "cigar=6M3I4M4D6M,events=EventMap{chrT:103-103/C,chrT:106-106/CTTT,chrT:108-108/A,"
         "chrT:110-114/C,chrT:117-117/C,}"},
        {&hap, true,
         "bases=ACCTACTTTGAACGTCCGT,len=19,GenomeLoc=chrT:101-120,isRef=f,score=1500*.001,"
         "cigar=6M3I4M4D6M,events=EventMap{chrT:103-103/C,chrT:106-106/CTTT,chrT:108-108/A,"
         "chrT:110-114/C,chrT:117-117/C,}"},
    };
    for (const auto& c : cases) {
        char* buf = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&buf, &size);
        ASSERT_NE(f, nullptr);
        c.h->printEvents(f, ref, c.withScore);
        // Closing comes first: the stream sets buf and size only when it is flushed or closed. The
        // buffer then belongs to the caller, who frees it.
        fclose(f);
        EXPECT_EQ(std::string(buf, size), c.want);
        free(buf);
    }
}

TEST(Haplotype, PrintEventsUsesMergeDistance0AndTheBaseCheck) {
    // Mismatches at 1 and 3 plus an N at 4. A merge distance of 2 would join the first two, and a
    // walk without the base check would also report the N.
    const std::string r = "ACGTACGTAC", a = "AGGANCGTAC";
    const Haplotype ref = makeHap(r, 100, 110, "10M", true);
    const Haplotype hap = makeHap(a, 100, 110, "10M");
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    hap.printEvents(f, ref, false);
    fclose(f);
    const std::string text(buf, size);
    free(buf);
    EXPECT_NE(text.find("events=EventMap{chrT:102-102/G,chrT:104-104/A,}"), std::string::npos) << text;
}

TEST(Haplotype, CopiesOwnTheirBasesWhenTheOriginalDoes) {
    std::string b = "ACGT";
    Haplotype borrowed = makeHap(b, 0, 4, "4M");
    // Copying a haplotype that borrows its bases only copies the pointer, so both then depend on
    // the same string.
    Haplotype share(borrowed);
    EXPECT_EQ(share.bases, b.data());
    EXPECT_FALSE(share.ownsBases());

    Haplotype owner = borrowed;
    owner.copyBases();
    EXPECT_TRUE(owner.ownsBases());
    EXPECT_NE(owner.bases, b.data());
    // Changes the string that the borrowing haplotypes still see; the owner must keep the old
    // first base.
    b[0] = 'T';
    EXPECT_EQ(std::string(owner.bases, owner.length), "ACGT");
    EXPECT_EQ(owner.bases[owner.length], '\0');

    // Copying an owner duplicates the bases, so that each of the two can release its own buffer.
    Haplotype copy(owner);
    EXPECT_TRUE(copy.ownsBases());
    EXPECT_NE(copy.bases, owner.bases);
    EXPECT_EQ(std::string(copy.bases, copy.length), "ACGT");
    EXPECT_EQ(copy.cigar.toString(), "4M");
    copy = borrowed;  // back to borrowed bases, the owned copy released
    EXPECT_FALSE(copy.ownsBases());
    EXPECT_EQ(copy.bases, b.data());
    copy = owner;
    EXPECT_TRUE(copy.ownsBases());
    Haplotype& self = copy;
    // Self-assignment through the alias. Releasing the old bases before copying would read freed
    // memory here.
    copy = self;
    EXPECT_EQ(std::string(copy.bases, copy.length), "ACGT");
}

}  // namespace
