// Reads: construction from records, tags, record output, order and the
// alignment walk (checked against samtools depth on files with every CIGAR
// operator).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "readdata/bam/BamHandle.h"
#include "BamTestUtil.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "ReadTestUtil.h"

using namespace readtest;

namespace {

// A read group whose header has one contig of the given length.
struct OneContigGroup {
    // The order of the members matters, since header is built from none and must find it already
    // constructed.
    std::vector<BAMHandle*> none;
    ReadFileHeader header{none, nullptr, 1};
    ReadGroup rg;
    explicit OneContigGroup(uint32_t length) {
        Contig c;
        c.name = "c1";
        c.length = length;
        header.contigs.push_back(c);
        // Points into this same object, so a copy would still refer to the header of the original.
        // Use it in place and keep it alive as long as the reads built on it.
        rg.header = &header;
    }
};

TEST(ReadTest, EndAndMalformedBitFromRecordAndContig) {
    OneContigGroup g(1000);
    RecordPtr r;
    // No CIGAR: one base.
    fillRecord(r.get(), {"a", 4, 0, 500, "", -1, -1, 0, "ACGT", {}, "", 0});
    BAMRead noCigar(r.get(), &g.rg, 0);
    EXPECT_EQ(noCigar.end, 501u);

    // A cached end is taken as it is.
    fillRecord(r.get(), {"a", 0, 0, 100, "10M"});
    // Differs on purpose from the 110 that 10M at 100 would give, so the check shows which of the
    // two was used.
    r.get()->cached_end = 150;
    EXPECT_EQ(BAMRead(r.get(), &g.rg, 0).end, 150u);

    // The contig has 1000 bases. A 10M read at 990 ends at 1000 and is accepted, while one at 991
    // ends at 1001 and gets the bit. Without a read group there is no contig length to check
    // against, and the bit is set as well.
    struct {
        int32_t pos;
        bool withGroup;
        bool malformed;
    } cases[] = {
        {990, true, false},   // ends exactly at the contig end
        {991, true, true},    // one base past it
        {100, false, true},   // no read group
    };
    for (auto& c : cases) {
        fillRecord(r.get(), {"a", 0, 0, c.pos, "10M"});
        BAMRead read(r.get(), c.withGroup ? &g.rg : nullptr, 0);
        EXPECT_EQ((read.combinedFlag() & READ_FMALFORMED_NCIGAR) != 0, c.malformed) << c.pos;
        if (!c.withGroup) EXPECT_EQ(read.getContigName(), nullptr);
        else EXPECT_STREQ(read.getContigName(), "c1");
    }
}

TEST(ReadTest, LazyBasesInTheSpareBufferAndQualities) {
    auto r = makeRead({"q", 0, 0, 10, "2S6M", -1, -1, 0, "NACGTTGA", {1, 2, 3, 4, 5, 6, 7, 8}}, 17);
    // Bases are not decoded until getBases is first called.
    EXPECT_EQ(r->bases, nullptr);
    const uint8_t* b = r->getBases();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), "NACGTTGA");
    // The decoded bases take the last 8 bytes of the record's own buffer. The capacity checked
    // next is the data, the 17 spare bytes asked for and those 8, so decoding needs no second
    // allocation and leaves the spare room free.
    EXPECT_EQ(b, r->bam.data + r->bam.data_cap - 8);
    EXPECT_EQ(r->bam.data_cap, r->bam.data_len + 17 + 8);
    EXPECT_EQ(r->getQuals()[7], 8);
    EXPECT_EQ(r->getCigarString(), "2S6M");
}

TEST(ReadTest, AbsentQualitiesReadAsZeroAndAreWrittenAbsent) {
    // QUAL '*' (0xFF throughout), short and longer than the first zero block.
    for (size_t length : {size_t(4), size_t(200000)}) {
        SCOPED_TRACE(length);
        RecordSpec s("n", 0, 0, 10, std::to_string(length) + "M");
        // Both vectors are filled to the full length, so the first and last elements checked below
        // are real ends of the read.
        s.seq.assign(length, 'A');
        s.quals.assign(length, 0xff);
        auto r = makeRead(s);
        EXPECT_FALSE(r->hasQualities());
        EXPECT_EQ(r->getQuals()[0], 0);
        EXPECT_EQ(r->getQuals()[length - 1], 0);
        // Written back, the read still has none.
        bam1_t out{};
        // The qualified call bypasses virtual dispatch and runs the base class writer. It must
        // write 0xFF for missing qualities and not the zeros that getQuals shows.
        r->Read::toBam(&out);
        EXPECT_EQ(bam1_qual(&out)[0], 0xff);
        EXPECT_EQ(bam1_qual(&out)[length - 1], 0xff);
        // The record itself is on the stack, so only the buffer that toBam allocated is freed.
        free(out.data);
    }
    // A single 255 among other values is an ordinary quality. Only a read that has 0xFF throughout
    // counts as having none.
    auto q = makeRead({"q", 0, 0, 10, "4M", -1, -1, 0, "ACGT", {0, 255, 1, 2}});
    EXPECT_TRUE(q->hasQualities());
    EXPECT_EQ(q->getQuals()[1], 255);
}

TEST(ReadTest, BIAndBDTags) {
    RecordSpec s{"tagged", 0, 0, 10, "4M"};
    s.aux = zTag("BI", "ABCD") + zTag("BD", "ABC");
    auto r = makeRead(s);
    EXPECT_STREQ(r->getBIQuals(), "ABCD");
    // Asked twice on purpose: the answer must be the same once the tag has been looked up. The
    // same goes for the missing tag further down.
    EXPECT_STREQ(r->getBIQuals(), "ABCD");
    try {
        // The BD value has 3 characters for 4 bases. Accepting it would let a caller that indexes
        // by base run past the text.
        r->getBDQuals();
        FAIL() << "short BD accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Read tagged has BD length not consistent with seq length"),
                  std::string::npos);
    }
    auto none = makeRead({"plain", 0, 0, 10, "4M"});
    EXPECT_EQ(none->getBIQuals(), nullptr);
    EXPECT_EQ(none->getBIQuals(), nullptr);
    EXPECT_EQ(none->biOffset, -1);

    // A BI tag that is not text is refused instead of read as text.
    RecordSpec bad{"typed", 0, 0, 10, "4M"};
    // The length is passed because the value contains NUL bytes, at which a plain C string would
    // end. The 7 bytes are two for the name, one for the type and four for the integer.
    bad.aux = std::string("BIi\x04\x00\x00\x00", 7);
    auto b = makeRead(bad);
    EXPECT_THROW(b->getBIQuals(), RuntimeError);
}

TEST(ReadTest, ClipsAndUnclippedEnds) {
    // Only soft clips move the unclipped ends: 2H3S10M4S1H at 100 gives 100 - 3 = 97 and 110 + 4 =
    // 114. The start stops at 0, as 5S at position 3 would otherwise reach -2. In 3S4H nothing is
    // aligned, so the same 3 bases count as both leading and trailing clip.
    struct {
        const char* cigar;
        int32_t pos;
        int softLead, softTrail, hardLead, hardTrail;
        Locus ustart, uend;
    } cases[] = {
        {"5S10M", 3, 5, 0, 0, 0, 0, 13},
        {"2H3S10M4S1H", 100, 3, 4, 2, 1, 97, 114},
        {"10H", 100, 0, 0, 10, 0, 100, 100},
        {"3S4H", 100, 3, 3, 0, 4, 97, 103},
    };
    for (auto& c : cases) {
        auto r = makeRead({"c", 0, 0, c.pos, c.cigar});
        int l, t;
        r->getSoftClips(l, t);
        EXPECT_EQ(l, c.softLead) << c.cigar;
        EXPECT_EQ(t, c.softTrail) << c.cigar;
        r->getHardClips(l, t);
        EXPECT_EQ(l, c.hardLead) << c.cigar;
        EXPECT_EQ(t, c.hardTrail) << c.cigar;
        EXPECT_EQ(r->unclippedStart(), c.ustart) << c.cigar;
        EXPECT_EQ(r->unclippedEnd(), c.uend) << c.cigar;
    }
    auto q = makeRead({"q", 0, 0, 100, "3S4M2S", -1, -1, 0, "AAAAAAAAA", {10, 40, 40, 9, 9, 9, 9, 40, 5}});
    int l, t;
    // Counts clipped bases by quality against 20. The leading clip has 10, 40, 40 and gives 2, the
    // trailing one has 40, 5 and gives 1. The aligned bases in between are not counted.
    q->countClippedQualBases(l, t, 20);
    EXPECT_EQ(l, 2);
    EXPECT_EQ(t, 1);
}

TEST(ReadTest, ToBamKeepsEveryChangedCoreFieldAndDropsPG) {
    RecordSpec s{"rec", 0x41, 3, 100, "5M", 3, 300, 205};
    // PG stands in front of XY, so dropping it has to leave the tag behind it intact.
    s.aux = zTag("PG", "prog") + zTag("XY", "keep");
    auto r = makeRead(s, 8);
    // From here each field gets a value that differs from the record's, so a field that toBam
    // fails to carry over shows up below.
    r->tid = 1;
    r->mtid = 2;
    r->flag = 0x441;
    r->pos = 120;  // a filter moved the read
    r->end = 125;
    r->mapq = 7;
    r->mpos = 310;
    r->isize = -5;
    bam1_t* out = bam1_init();
    r->toBam(out);
    EXPECT_EQ(out->core.refID, 1);
    EXPECT_EQ(out->core.next_refID, 2);
    EXPECT_EQ(out->core.flag, 0x441);
    EXPECT_EQ(out->core.pos, 120);
    EXPECT_EQ(out->core.mapq, 7);
    EXPECT_EQ(out->core.next_pos, 310);
    EXPECT_EQ(out->core.tlen, -5);
    // The bin and the cached end depend on the position, so they must follow the moved read, 120
    // to 125, and not keep what the record had for 100 to 105.
    EXPECT_EQ(out->core.bin, bam_reg2bin(120, 125));
    EXPECT_EQ(out->cached_end, 125);
    EXPECT_EQ(bam1_aux_find(out, "PG"), nullptr);
    ASSERT_NE(bam1_aux_find(out, "XY"), nullptr);
    EXPECT_STREQ(aux_string_value(bam1_aux_find(out, "XY")), "keep");
    EXPECT_STREQ(bam1_qname(out), "rec");
    bam1_destroy(out);
}

// A read with its own fields only, for the base record output.
struct PlainRead : Read {
    // The read's pointers refer to these members, so the object must stay where it was built: a
    // copy would point into the original's storage.
    std::string name, seq;
    std::vector<uint8_t> q;
    std::vector<uint32_t> cig;
    PlainRead(std::string n, const char* cigarText, const std::string& bases) : name(std::move(n)), seq(bases) {
        cig = parseCigar(cigarText);
        q.assign(seq.size(), 25);
        qname = name.c_str();
        // The constructor parameter has the same name as the field, so this-> is needed to reach
        // the field.
        this->bases = reinterpret_cast<const uint8_t*>(seq.c_str());
        quals = q.data();
        len = int32_t(seq.size());
        cigar = cig.data();
        ncigar = int32_t(cig.size());
        tid = 0;
        pos = 50;
        // Only operators that consume the reference count: 3M1I2M covers 5 bases, so the end is 55
        // although the read has 6.
        end = 50 + Locus(cigar_ref_length(cig.data(), ncigar));
        mapq = 33;
        flag = 0x10;
    }
};

TEST(ReadTest, BaseToBamWritesTheRecordAndRefusesOverlongNames) {
    PlainRead r("n1", "3M1I2M", "ACGTAC");
    bam1_t* out = bam1_init();
    r.toBam(out);
    EXPECT_EQ(out->core.pos, 50);
    EXPECT_EQ(out->core.mapq, 33);
    EXPECT_EQ(out->core.l_seq, 6);
    EXPECT_EQ(out->aux_len, 0);
    EXPECT_EQ(out->cached_end, 55);
    // Two bytes more than the 6 bases and zeroed, so the decoded text is terminated for the string
    // comparison.
    char seq[8] = {};
    bam1_seq_decode(6, bam1_seq(out), seq, false);
    EXPECT_STREQ(seq, "ACGTAC");
    EXPECT_EQ(bam1_qual(out)[5], 25);

    // The name length is stored in one byte and includes the terminating NUL. 254 characters make
    // 255, the largest value that fits, and one more character has to be refused, not wrapped to
    // 0.
    PlainRead longest(std::string(254, 'x'), "6M", "ACGTAC");
    EXPECT_NO_THROW(longest.toBam(out));
    EXPECT_EQ(out->core.l_read_name, 255);
    PlainRead tooLong(std::string(255, 'x'), "6M", "ACGTAC");
    EXPECT_THROW(tooLong.toBam(out), InvalidArgument);
    bam1_destroy(out);
}

TEST(ReadTest, CompareOrder) {
    // The names are in the opposite order, so the result shows that strand is compared before
    // name.
    auto fwd = makeRead({"zzz", 0, 0, 100, "5M"});
    auto rev = makeRead({"aaa", 0x10, 0, 100, "5M"});
    EXPECT_LT(fwd->compare(*rev), 0);
    EXPECT_GT(rev->compare(*fwd), 0);
    auto a = makeRead({"aaa", 0, 0, 100, "5M"});
    auto b = makeRead({"aab", 0, 0, 100, "5M"});
    EXPECT_LT(a->compare(*b), 0);
    // The mate positions are 4,000,000,000 apart, more than a 32-bit int holds. A comparison by
    // plain subtraction would wrap and turn the order round.
    auto m1 = makeRead({"x", 1, 0, 100, "5M", 0, -2000000000});
    auto m2 = makeRead({"x", 1, 0, 100, "5M", 0, 2000000000});
    EXPECT_LT(m1->compare(*m2), 0);  // no wrap in the difference
    EXPECT_EQ(a->compare(*a), 0);
}

TEST(ReadTest, FlagString) {
    auto r = makeRead({"f", 0x63, 0, 100, "5M", 1, 50});
    EXPECT_EQ(r->flagString().size(), 23u);  // bad mate: an extended bit is set
    auto plain = makeRead({"f", 0x0, 0, 100, "5M", -1, -1, 0, "", {}, "", 30});
    // Clears the extended bits, which would otherwise select the longer string.
    plain->extFlags = 0;
    EXPECT_EQ(plain->flagString(), "------------");
}

// ------------------------------------------------------------------ walk

struct Ev {
    // One expected step of the walk: the half-open reference range, the half-open range of read
    // offsets, the bases the window cut from either side, and the types of the neighbouring
    // elements, 0 where there is none.
    Locus sloc, eloc;
    int soff, eoff;
    uint32_t cutStart, cutEnd, prevType, nextType;
};

TEST(AlignWalkTest, EventsCutToTheWindow) {
    // A match cut by the window reports its own type as the neighbour on that side: 10M at 100
    // seen from 105 has cutStart 5 and prevType SNP. Insertions and soft clips have no width on
    // the reference, and an insertion exactly at the window start is still delivered. A deletion
    // ending at the window start is not. Neighbours are reported even if the mask leaves their
    // type out.
    const uint32_t S = Read::SNP, I = Read::INS, D = Read::DEL, C = Read::SCL, O = Read::OTHER;
    struct {
        const char* cigar;
        Locus ws, we;
        int mask;
        std::vector<Ev> events;
    } cases[] = {
        {"10M", 105, 200, int(S), {{105, 110, 5, 10, 5, 0, S, 0}}},
        {"5M2I5M", 105, 110, int(I), {{105, 105, 5, 7, 0, 0, S, S}}},
        {"5M3D5M", 106, 200, int(D), {{106, 108, 5, 5, 1, 0, D, S}}},
        {"5M3D5M", 108, 200, int(D), {}},
        {"3S10M", 0, 1000, int(C | S), {{100, 100, 0, 3, 0, 0, 0, S}, {100, 110, 3, 13, 0, 0, C, 0}}},
        {"2H10M", 0, 1000, int(S), {{100, 110, 0, 10, 0, 0, 0, 0}}},
        {"10M2H", 0, 1000, int(S), {{100, 110, 0, 10, 0, 0, 0, O}}},
        {"10M", 100, 105, int(S), {{100, 105, 0, 5, 0, 5, 0, S}}},
        {"4M2N4M", 0, 1000, int(S | O), {{100, 104, 0, 4, 0, 0, 0, O}, {104, 106, 4, 4, 0, 0, S, S}, {106, 110, 4, 8, 0, 0, O, 0}}},
        {"3M2I3M", 103, 1000, int(S | I), {{103, 103, 3, 5, 0, 0, S, S}, {103, 106, 5, 8, 0, 0, I, 0}}},
    };
    for (auto& c : cases) {
        auto r = makeRead({"w", 0, 0, 100, c.cigar});
        Read::AlignEvent ev;
        // The event also carries the state of the walk, so the same object has to be passed to
        // every nextAlign call that follows.
        r->beginAlign(ev, c.ws, c.we, c.mask);
        for (const Ev& x : c.events) {
            // Stops the test here, since without an event the fields below mean nothing.
            ASSERT_TRUE(r->nextAlign(ev)) << c.cigar;
            EXPECT_EQ(ev.sloc, x.sloc) << c.cigar;
            EXPECT_EQ(ev.eloc, x.eloc) << c.cigar;
            EXPECT_EQ(ev.soff, x.soff) << c.cigar;
            EXPECT_EQ(ev.eoff, x.eoff) << c.cigar;
            EXPECT_EQ(ev.cutStart, x.cutStart) << c.cigar;
            EXPECT_EQ(ev.cutEnd, x.cutEnd) << c.cigar;
            EXPECT_EQ(ev.prevType, x.prevType) << c.cigar;
            EXPECT_EQ(ev.nextType, x.nextType) << c.cigar;
        }
        // The walk must end right after the listed events. For a row with no events this is the
        // whole check.
        EXPECT_FALSE(r->nextAlign(ev)) << c.cigar;
    }
}

TEST(AlignWalkTest, OffsetMappings) {
    auto del = makeRead({"m", 0, 0, 100, "5M3D5M"});
    CigarCursor c(100);
    // Position 106 lies inside the deletion 105 to 108 and maps to offset 5, the first base after
    // it.
    EXPECT_EQ(cigarRefToReadOffset(del->cigar, del->ncigar, c, 106, false), 5);
    auto ins = makeRead({"m", 0, 0, 100, "5M2I5M"});
    // Each lookup gets a new cursor at the read's position, so no result depends on an earlier
    // lookup.
    CigarCursor c1(100), c2(100);
    // The insertion holds offsets 5 and 6, in front of locus 105. With true the answer is its
    // first base, with false the base aligned at 105, which is offset 7.
    EXPECT_EQ(cigarRefToReadOffset(ins->cigar, ins->ncigar, c1, 105, true), 5);
    EXPECT_EQ(cigarRefToReadOffset(ins->cigar, ins->ncigar, c2, 105, false), 7);
    CigarCursor c3(100);
    EXPECT_EQ(cigarReadToRefLocus(ins->cigar, ins->ncigar, c3, 6, false), 105u);
    auto sc = makeRead({"m", 0, 0, 100, "3S10M"});
    CigarCursor c4(100);
    EXPECT_EQ(cigarReadToRefLocus(sc->cigar, sc->ncigar, c4, 1, false), 100u);
    CigarCursor c5(100);
    // Offset 5 is the first base after the deletion. With true it maps to 105, where the deletion
    // starts, and with false to 108, where the base is aligned.
    EXPECT_EQ(cigarReadToRefLocus(del->cigar, del->ncigar, c5, 5, true), 105u);
    CigarCursor c6(100);
    EXPECT_EQ(cigarReadToRefLocus(del->cigar, del->ncigar, c6, 5, false), 108u);

    auto clipped = makeRead({"g", 0, 0, 100, "2S8M3S"});
    int s, e;
    // The read is aligned from 100 to 108. The full window gives offsets 2 to 13, so the trailing
    // clip is part of the range and the leading one is not. The window 103 to 105 gives 2 + 3 = 5
    // to 7. Windows are half-open, so one starting at 108 or ending at 100 finds nothing.
    ASSERT_TRUE(clipped->getAlignment(0, 1000, s, e));
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 13);
    ASSERT_TRUE(clipped->getAlignment(103, 105, s, e));
    EXPECT_EQ(s, 5);
    EXPECT_EQ(e, 7);
    EXPECT_FALSE(clipped->getAlignment(108, 200, s, e));
    EXPECT_FALSE(clipped->getAlignment(0, 100, s, e));
}

// Per-position depth (aligned bases and deletions) from the walk against
// samtools depth -a -J, on files holding D, I, N, P, S and H operators.
void checkDepth(const std::string& input) {
    bamtest::TempDir dir;
    std::string bam = input;
    if (input.size() > 4 && input.substr(input.size() - 4) == ".sam") {
        bam = dir.file("in.bam");
        // Converted once, so that the walk and samtools depth read the same file. A failed ASSERT
        // leaves only this function, and the caller goes on with its next file.
        ASSERT_EQ(system(("samtools view -b -o '" + bam + "' '" + input + "' 2>/dev/null").c_str()), 0) << input;
    }
    std::unique_ptr<BAMHandle> h(openBamFile(bam.c_str(), nullptr, 0));
    bam_header_t* hdr = h->header();
    ASSERT_NE(hdr, nullptr);
    std::map<std::pair<int, Locus>, int> depth;
    bam1_t* rec = nullptr;
    while (h->bam_read1(rec) > 0) {
        // These are the flags samtools depth skips by default. Counting such reads here would make
        // the two depths differ.
        if (rec->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP)) continue;
        if (rec->core.refID < 0) continue;
        // Without a read group the read knows no contig, which is fine here because the walk needs
        // only the position and the CIGAR.
        BAMRead r(rec, nullptr, 0);
        Read::AlignEvent ev;
        // The mask selects aligned bases and deletions, matching -J, which makes samtools count
        // deletions. Skipped regions, padding and clips add nothing.
        r.beginAlign(ev, 0, LOCUS_MAX, Read::SNP | Read::DEL);
        while (r.nextAlign(ev))
            for (Locus l = ev.sloc; l < ev.eloc; ++l) ++depth[{rec->core.refID, l}];
    }
    bam1_destroy(rec);
    std::map<std::string, int> tidOf;
    // Samtools prints contig names while the depth map is keyed by index, so names are translated
    // back through the header.
    for (int i = 0; i < hdr->n_ref; ++i) tidOf[hdr->ref_name[i]] = i;
    size_t lines = 0;
    int total = 0;
    for (const std::string& line : bamtest::lines(bamtest::run("samtools depth -a -J '" + bam + "'"))) {
        std::istringstream in(line);
        std::string contig;
        Locus p;
        int d;
        in >> contig >> p >> d;
        // Samtools positions start at 1 and loci at 0. With -a it also prints positions of depth
        // 0, which have no entry in the map and are taken as 0.
        auto it = depth.find({tidOf.at(contig), p - 1});
        EXPECT_EQ(it == depth.end() ? 0 : it->second, d) << input << " " << contig << ":" << p;
        total += d;
        ++lines;
    }
    // If samtools failed and printed nothing, the loop above would have checked nothing and the
    // test would pass.
    EXPECT_GT(lines, 0u) << input;
    int ours = 0;
    // The loop only visits positions samtools printed. Comparing the totals also catches depth
    // that the walk found anywhere else.
    for (auto& kv : depth) ours += kv.second;
    EXPECT_EQ(ours, total) << input;  // no depth where samtools reports none
}

TEST(AlignWalkTest, DepthEqualsSamtoolsDepth) {
    QV_NEED(bamtest::haveSamtools(), "samtools");
    const char* mp[] = {"mp_D.sam", "mp_DI.sam", "mp_I.sam", "mp_ID.sam", "mp_N.sam", "mp_N2.sam",
                        "mp_P.sam", "c1#pad1.sam", "c1#pad2.sam", "c1#pad3.sam"};
    for (const char* f : mp) checkDepth(bamtest::htslibTest((std::string("mpileup/") + f).c_str()));
    checkDepth(bamtest::htslibTest("c1#clip.sam"));
    checkDepth(bamtest::testdata("sample.bam"));
}

}  // namespace
