// Reads assigned to haplotypes from the phased sites of a VCF: votes between
// phase sets, quality-weighted mismatches, poor reads, sites in deletions,
// unphased records, the sliding window, selection and tagging, and the
// filter's options.
#include <gtest/gtest.h>

#include "base/Exception.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "readdata/bam/BamRecord.h"
#include "algo/phaser/PhasedReadFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "algo/phaser/ReadPhaser.h"
#include "readdata/vcf/VCFCache.h"

using namespace readtest;

namespace {

// One VCF data record for vcfText(). A null ps leaves PS out of the record's FORMAT column, while
// "." writes the column with a missing value, so the two exercise different paths of the parser.
struct Site {
    int pos1;  // 1-based
    const char* ref;
    const char* alt;
    const char* gt;
    const char* ps;  // null: no PS
};

// Builds a one-sample VCF. Records are written in the order given, so the caller has to pass the
// sites in ascending position or tabix cannot index the file. The contig lengths in the header
// have to agree with those Fixture puts in its read header, since the filter's init compares them.
std::string vcfText(const std::vector<Site>& sites) {
    std::string t =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=5000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const Site& s : sites) {
        t += "chr1\t" + std::to_string(s.pos1) + "\t.\t" + s.ref + "\t" + s.alt + "\t50\tPASS\t.\t";
        // FORMAT is chosen for each record: {1001, "A", "C", "0|1", "1000"} ends in "GT:PS", tab,
        // "0|1:1000", and the same site with a null ps ends in "GT", tab, "0|1".
        t += s.ps ? std::string("GT:PS\t") + s.gt + ":" + s.ps : std::string("GT\t") + s.gt;
        t += "\n";
    }
    return t;
}

// Sites of the fixture: every region is far from the others.
std::vector<Site> fixtureSites() {
    std::vector<Site> v;
    // A: three sites of one set
    for (int p : {1001, 1011, 1021}) v.push_back({p, "A", "C", "0|1", "1000"});
    // B: ten sites
    for (int p = 2001; p <= 2091; p += 10) v.push_back({p, "A", "C", "0|1", "2000"});
    // C: sets of 3 and 2 sites; D: 2 and 2
    for (int p : {3001, 3011, 3021}) v.push_back({p, "A", "C", "0|1", "3000"});
    // The genotype is turned round against the set before it. A read showing A at all five sites
    // fits haplotype 1 of set 3000 but haplotype 2 of set 3030, so the expected phase also tells
    // which set won.
    for (int p : {3031, 3041}) v.push_back({p, "A", "C", "1|0", "3030"});
    for (int p : {4001, 4011}) v.push_back({p, "A", "C", "0|1", "4000"});
    // Turned round again: a read of C fits haplotype 2 of set 4000 and haplotype 1 of set 4020,
    // which makes the two-against-two tie visible in the result.
    for (int p : {4021, 4031}) v.push_back({p, "A", "C", "1|0", "4020"});
    // E: only the last site is phased
    v.push_back({5001, "A", "C", "0|1", "."});
    // This site and the next two, and the haploid one at 5041, each break one condition: unphased
    // separator, missing allele, PS that is not a number, single allele. WindowFollowsTheReads
    // expects only 5031 and 5036 (0-based 5030 and 5035) to be loaded.
    v.push_back({5011, "A", "C", "0/1", "5000"});
    v.push_back({5021, "A", "C", ".|1", "5000"});
    v.push_back({5026, "A", "C", "0|1", "x5"});
    v.push_back({5031, "A", "C", "0|1", "5000"});
    v.push_back({5036, "A", "C", "0|1", nullptr});
    v.push_back({5041, "A", "C", "1", "5000"});
    // F: a site in a deletion of the read, and one past its aligned end
    for (int p : {6001, 6011, 6021, 6051}) v.push_back({p, "A", "C", "0|1", "6000"});
    // G: multi-allelic, GT indexes past the alleles, symbolic ALT
    v.push_back({7001, "A", "C,G", "2|1", "7000"});
    // With a single ALT the valid indexes are 0 and 1, so 3 names no allele. The second haplotype
    // is still the ordinary C.
    v.push_back({7011, "A", "C", "3|1", "7000"});
    v.push_back({7021, "A", "<DEL>", "0|1", "7000"});
    // H: phased genotypes without PS, all in the sample's one implied set
    for (int p : {9001, 9011}) v.push_back({p, "A", "C", "0|1", nullptr});
    // Turned round so that a read of C, C, A at the three sites fits haplotype 2 throughout. That
    // only adds up if all three sites land in the same set.
    v.push_back({9021, "A", "C", "1|0", nullptr});
    return v;
}

// Owns the indexed VCF and the header and read group that the reads point into, so it has to
// outlive every read made from it. Since rg points at this object's own header, a copy would still
// refer to the first one. The handle list is declared before the header because members are
// initialised in that order and the header's initialiser uses it.
struct Fixture {
    testutil::TempDir dir{"phaser"};
    std::string vcf;
    std::vector<BAMHandle*> none;
    ReadFileHeader header{none, nullptr, 1};
    ReadGroup rg;
    Fixture() {
        const std::string plain = dir.write("phased.vcf", vcfText(fixtureSites()));
        vcf = plain + ".gz";
        // bgzip replaces the plain file by the .gz one, and tabix writes the index beside it; both
        // tools have to be on the PATH. A failure aborts the whole test program, because no test
        // here can run without the index.
        if (system(("bgzip -f '" + plain + "' && tabix -p vcf '" + vcf + "'").c_str()) != 0) abort();
        // Same names, order and lengths as the contig lines of vcfText(). A different length for
        // chr1 makes init refuse the VCF, as InitChecksContigsAndClonesPhaseAlone shows.
        header.contigs.push_back(Contig{"chr1", 0, 20000});
        header.contigs.push_back(Contig{"chr2", 0, 5000});
        rg.header = &header;
    }
    // A read of 'T's over [pos, ...) with the given bases and qualities at
    // reference positions (0-based).
    std::unique_ptr<BAMRead> read(int pos, const std::string& cigar, const std::map<int, std::pair<char, int>>& at,
                                  const std::string& aux = "", int tid = 0, int flag = 0) {
        std::vector<uint32_t> cig = parseCigar(cigar);
        const int64_t qlen = cigar_query_length(cig.data(), int(cig.size()));
        // T is not among the literal alleles of the fixture's sites, so a site for which the
        // caller gives no base agrees with neither haplotype.
        std::string seq(size_t(qlen), 'T');
        std::vector<uint8_t> quals(size_t(qlen), 30);
        int ref = pos, off = 0;
        // Walks the CIGAR with a reference position and a read offset side by side. For 15M10D15M
        // at 5990, position 6020 is found at offset 20: 15 bases before the deletion and 5 after
        // it.
        for (uint32_t w : cig) {
            const int op = bam_cigar_op(w), n = int(bam_cigar_oplen(w));
            for (int i = 0; i < n; ++i) {
                const bool q = bam_cigar_type(op) & 1, r = bam_cigar_type(op) & 2;
                // Only operations that use up both read and reference can place a base. An entry
                // that falls in a deletion is dropped silently, as there is no read base to
                // change.
                if (q && r) {
                    auto it = at.find(ref);
                    if (it != at.end()) {
                        seq[size_t(off)] = it->second.first;
                        quals[size_t(off)] = uint8_t(it->second.second);
                    }
                }
                if (q) ++off;
                if (r) ++ref;
            }
        }
        RecordSpec s{"read", uint16_t(flag), tid, pos, cigar, -1, -1, 0, seq, quals, aux};
        auto r = makeRead(s, 0);
        r->rg = &rg;
        // The contig check of the malformed bit needs the read group.
        r->extFlags = Read::extendedFlags(&r->bam, r->rg, r->tid, r->end);
        return r;
    }
};

// What evaluate() reports. phaseId is -1 when no set was found, and 0 is a real id, that of the
// implied set for records without PS. phase is 1 or 2 for a haplotype and 0 when undecided, which
// can come with a valid phaseId.
struct Outcome {
    int phaseId, phase;
    bool operator==(const Outcome& o) const { return phaseId == o.phaseId && phase == o.phase; }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.phaseId << "/" << o.phase; }

// Takes 1-based positions as in the VCF and keys the map 0-based, as Fixture::read() looks them
// up: 1001 becomes 1000.
std::map<int, std::pair<char, int>> bases(const std::vector<int>& pos1, char base, int qual) {
    std::map<int, std::pair<char, int>> m;
    for (int p : pos1) m[p - 1] = {base, qual};
    return m;
}

}  // namespace

// The checked points lie on 10^(q/10) up to quality 40, after which the weight stays at 10000. 255
// is BAM's mark for an absent quality and has to weigh nothing instead of taking the ceiling.
TEST(ReadPhaserTest, QualWeights) {
    EXPECT_DOUBLE_EQ(qualWeight[0], 1);
    EXPECT_DOUBLE_EQ(qualWeight[10], 10);
    EXPECT_DOUBLE_EQ(qualWeight[40], 10000);
    EXPECT_DOUBLE_EQ(qualWeight[254], 10000);
    EXPECT_DOUBLE_EQ(qualWeight[255], 0);
}

// One phaser serves all the rows, so the order of the rows also moves its window forwards and, at
// the unmapped read and the one after it, from a different place than a new phaser would start
// from.
TEST(ReadPhaserTest, EvaluateTable) {
    Fixture f;
    VCFCache cache(f.vcf.c_str());
    ReadPhaser phaser(0, &cache, false, "HP");
    std::vector<int> ten;
    for (int p = 2001; p <= 2091; p += 10) ten.push_back(p);
    auto tenWithOneMatch = bases(ten, 'G', 40);
    // Key 2000 is site 2001, where A is the first haplotype's allele. The mismatch sums become 9 *
    // 10000 = 90000 against 100000, so haplotype 1 is ahead by 10000, yet the read fits both so
    // badly that the phase has to stay 0.
    tenWithOneMatch[2000] = {'A', 40};
    struct Row {
        const char* what;
        int pos;
        const char* cigar;
        std::map<int, std::pair<char, int>> at;
        Outcome want;
        int flag;
    } rows[] = {
        {"matches the first haplotype", 990, "100M", bases({1001, 1011, 1021}, 'A', 30), {1000, 1}, 0},
        {"matches the second", 990, "100M", bases({1001, 1011, 1021}, 'C', 30), {1000, 2}, 0},
        {"low qualities are ignored", 990, "100M", bases({1001, 1011, 1021}, 'C', 9), {1000, 0}, 0},
        {"mismatches both at ten sites", 1990, "110M", bases(ten, 'G', 40), {2000, 0}, 0},
        {"poor read", 1990, "110M", tenWithOneMatch, {2000, 0}, 0},
        {"three sites against two", 2990, "60M", bases({3001, 3011, 3021, 3031, 3041}, 'A', 30), {3000, 1}, 0},
        {"two against two: the first set", 3990, "60M", bases({4001, 4011, 4021, 4031}, 'C', 30), {4000, 2}, 0},
        {"only phased genotypes with a numeric PS or none vote", 4990, "60M",
         bases({5001, 5011, 5021, 5026, 5031, 5036, 5041}, 'C', 30), {5000, 2}, 0},
        {"no site under the read", 8000, "100M", {}, {-1, 0}, 0},
        {"unmapped reads are not examined", 990, "100M", bases({1001, 1011, 1021}, 'A', 30), {-1, 0}, 4},
        {"first GT allele past the alleles", 6990, "40M", bases({7001, 7011, 7021}, 'G', 30), {7000, 1}, 0},
        {"second GT allele at a symbolic ALT", 6990, "40M", bases({7001, 7011, 7021}, 'C', 30), {7000, 2}, 0},
        {"phased without PS: one implied set", 8990, "40M", {{9000, {'C', 30}}, {9010, {'C', 30}}, {9020, {'A', 30}}},
         {0, 2}, 0},
    };
    for (const Row& row : rows) {
        auto r = f.read(row.pos, row.cigar, row.at, "", 0, row.flag);
        // evaluate() works on the events already in the window, so they have to be loaded for this
        // read first.
        phaser.loadEvents(r.get());
        // -2 is no valid result, so an output that evaluate() leaves unwritten shows up as a
        // mismatch, also in the rows that expect -1.
        Outcome got{-2, -2};
        phaser.evaluate(r.get(), &got.phaseId, &got.phase);
        EXPECT_EQ(got, row.want) << row.what;
    }
}

TEST(ReadPhaserTest, DebugLinesShowTheCosts) {
    Fixture f;
    VCFCache cache(f.vcf.c_str());
    ReadPhaser phaser(0, &cache, true, "HP");
    auto r = f.read(990, "100M", bases({1001, 1011, 1021}, 'A', 30));
    testing::internal::CaptureStderr();
    // With a mask of 0 the read is tagged on a new copy, which the caller owns. The check below
    // matters for ownership too: if the input itself came back, two unique_ptrs would delete it.
    std::unique_ptr<Read> tagged(phaser.phaseRead(r.get()));
    EXPECT_NE(tagged.get(), r.get());
    // Each site prints its index, 0-based position and the alleles of both haplotypes. Three
    // mismatches of quality 30 cost haplotype 2 3 * 1000 = 3000, while haplotype 1 costs nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "0/1000/A*/C 1/1010/A*/C 2/1020/A*/C "
              "Read read validEvt 3, mismatch 0.000000 3000.000000, phaseId 1000 phase_ret 1 poor_read f\n");
}

// A site inside a deletion counts as N of quality 10; sites past the last
// aligned base are left out instead of tripping over the read's end.
TEST(ReadPhaserTest, DeletionsAndTheAlignedSpan) {
    Fixture f;
    VCFCache cache(f.vcf.c_str());
    ReadPhaser phaser(0, &cache, true, "HP");
    // The read covers [5990, 6030) with the deletion over [6005, 6015). Site 6011 falls in the
    // gap, and 6051 lies beyond the end though loadEvents() has it in the window.
    auto r = f.read(5990, "15M10D15M", bases({6001, 6021}, 'A', 30));
    testing::internal::CaptureStderr();
    phaser.loadEvents(r.get());
    ReadEvtThread t;
    phaser.getReadEvtThread(r.get(), t);
    ASSERT_EQ(t.iEvt_e - t.iEvt_s, 3u);
    // The placeholder keeps basequals in step with the event range iEvt_s to iEvt_e; without it
    // the later bases would be matched to the wrong sites.
    EXPECT_EQ(t.basequals[1], std::make_pair('N', uint8_t(10)));
    int id = 0, phase = 0;
    phaser.evaluate(r.get(), &id, &phase);
    EXPECT_EQ(phase, 1);
    // N agrees with neither allele, so its weight of 10 is charged to both haplotypes: 0 + 10 for
    // the first and 2 * 1000 + 10 for the second.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mismatch 10.000000 2010.000000"), std::string::npos);

    // The read's end moved past its CIGAR: the site there is not examined.
    auto longer = f.read(6000, "30M", bases({6001, 6011, 6021}, 'C', 30));
    // 30M from 6000 ends at 6030. With end set to 6060 the site at 0-based 6050 looks covered,
    // although no CIGAR operation reaches it.
    longer->end = 6060;
    phaser.loadEvents(longer.get());
    phaser.getReadEvtThread(longer.get(), t);
    EXPECT_EQ(t.iEvt_e - t.iEvt_s, 3u);
    // The same thread object was filled for the previous read, so a size of 3 also shows that the
    // call replaces the old entries instead of appending to them.
    EXPECT_EQ(t.basequals.size(), 3u);
}

TEST(ReadPhaserTest, WindowFollowsTheReads) {
    Fixture f;
    VCFCache cache(f.vcf.c_str());
    ReadPhaser phaser(0, &cache, false, "HP");
    // The read spans [500, 600). The window takes 1000 bases on either side, and its lower end is
    // held at 0 because 500 - 1000 would be negative.
    auto first = f.read(500, "100M", {});
    phaser.loadEvents(first.get());
    // [0, 1600): region A only
    EXPECT_EQ(std::vector<uint32_t>(phaser.totLocus().begin(), phaser.totLocus().end()),
              (std::vector<uint32_t>{1000, 1010, 1020}));
    auto far = f.read(5000, "100M", {});
    phaser.loadEvents(far.get());
    // [4000, 6100): D, the phased sites of E (one without PS), and F up to 6100
    EXPECT_EQ(std::vector<uint32_t>(phaser.totLocus().begin(), phaser.totLocus().end()),
              (std::vector<uint32_t>{4000, 4010, 4020, 4030, 5030, 5035, 6000, 6010, 6020, 6050}));
    // A read behind the window grows it backwards, in order and once each.
    auto back = f.read(2950, "100M", {});
    phaser.loadEvents(back.get());
    // Region B (2000 to 2090) is absent although 2950 - 1000 = 1950 lies before it: growing
    // backwards does not take in the 1000-base margin that a newly placed window has. The sites
    // loaded before stay in place behind the new ones.
    const std::vector<uint32_t> want{3000, 3010, 3020, 3030, 3040, 4000, 4010, 4020, 4030, 5030,
                                     5035, 6000, 6010, 6020, 6050};
    EXPECT_EQ(std::vector<uint32_t>(phaser.totLocus().begin(), phaser.totLocus().end()), want);
    // events() and totLocus() are parallel, index for index. The size is asserted first because
    // the loop reads events() by the index of the expected list.
    ASSERT_EQ(phaser.events().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(phaser.events()[i].pos, want[i]);
    // A new contig starts over.
    auto other = f.read(100, "100M", {}, "", 1);
    // The VCF has no records on chr2, so anything left in the window would be a chr1 site carried
    // over to the wrong contig.
    phaser.loadEvents(other.get());
    EXPECT_TRUE(phaser.totLocus().empty());
}

// Bit n of the mask keeps reads of phase n, and bit 0 keeps those without a decision, whether no
// site was found or the read is unmapped. A read that is not selected comes back as null. A mask
// of 0 selects nothing out and tags the reads instead, which the second half covers.
TEST(ReadPhaserTest, SelectionAndTags) {
    Fixture f;
    VCFCache cache(f.vcf.c_str());
    const auto hap1 = bases({1001, 1011, 1021}, 'A', 30);
    const auto hap2 = bases({1001, 1011, 1021}, 'C', 30);
    struct Row {
        int mask;
        bool keep1, keep2, keepUndecided;
    } rows[] = {{1 << 1, true, false, false}, {(1 << 1) | (1 << 2), true, true, false}, {1, false, false, true}};
    for (const Row& row : rows) {
        ReadPhaser phaser(row.mask, &cache, false, "HP");
        auto r1 = f.read(990, "100M", hap1), r2 = f.read(990, "100M", hap2), r0 = f.read(8000, "100M", {});
        // Flag 4 marks the read unmapped. Its bases would fit haplotype 1, so keeping it only
        // under bit 0 shows that they were not looked at.
        auto un = f.read(990, "100M", hap1, "", 0, 4);
        EXPECT_EQ(phaser.phaseRead(r1.get()) != nullptr, row.keep1) << row.mask;
        EXPECT_EQ(phaser.phaseRead(r2.get()) != nullptr, row.keep2) << row.mask;
        EXPECT_EQ(phaser.phaseRead(r0.get()) != nullptr, row.keepUndecided) << row.mask;
        EXPECT_EQ(phaser.phaseRead(un.get()) != nullptr, row.keepUndecided) << row.mask;
    }

    ReadPhaser tagger(0, &cache, false, "XP");
    auto r2 = f.read(990, "100M", hap2, zTag("MD", "100"));
    // The bases are asked for before tagging, so the copy is made from a read that has already
    // been used.
    r2->getBases();
    std::unique_ptr<Read> tagged(tagger.phaseRead(r2.get()));
    ASSERT_TRUE(tagged && tagged.get() != r2.get());
    const bam1_t* b = &static_cast<BAMRead*>(tagged.get())->bam;
    EXPECT_EQ(aux_int_value(bam1_aux_find(b, "PS")), 1000);
    // The set id goes to PS under any setting, while the haplotype goes to the tag named in the
    // constructor, here XP.
    EXPECT_EQ(aux_int_value(bam1_aux_find(b, "XP")), 2);
    EXPECT_EQ(bam1_aux_find(&r2->bam, "PS"), nullptr);  // the input is untouched
    EXPECT_STREQ(aux_string_value(bam1_aux_find(b, "MD")), "100");

    // Already tagged: overwritten in place.
    std::string aux = zTag("MD", "100") + std::string("PSi\x05\0\0\0", 7) + std::string("XPC\x01", 4);
    // The read arrives with PS 5 as a four-byte integer and XP 1 as a single byte. The byte counts
    // 7 and 4 are passed explicitly because the PS value contains zero bytes, at which a plain C
    // string would end.
    auto again = f.read(990, "100M", hap2, aux);
    tagged.reset(tagger.phaseRead(again.get()));
    // reset() has just deleted the earlier copy that b pointed into, so b has to be taken again
    // before any tag is read.
    b = &static_cast<BAMRead*>(tagged.get())->bam;
    std::vector<const uint8_t*> tags;
    bam1_aux_list(b, tags);
    // MD, PS and XP: a fourth entry would mean that a tag was added next to its old value instead
    // of overwriting it.
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_EQ(aux_int_value(bam1_aux_find(b, "PS")), 1000);
    EXPECT_EQ(aux_int_value(bam1_aux_find(b, "XP")), 2);

    // Undecided: both tags go, one alone stays.
    auto both = f.read(8000, "100M", {}, aux);
    // No site lies under a read at 8000, so the old values 5 and 1 would claim a phase that was
    // not found. Removing them changes the record, hence a new copy; MD is not part of the phasing
    // and has to survive.
    tagged.reset(tagger.phaseRead(both.get()));
    ASSERT_NE(tagged.get(), both.get());
    b = &static_cast<BAMRead*>(tagged.get())->bam;
    EXPECT_EQ(bam1_aux_find(b, "PS"), nullptr);
    EXPECT_EQ(bam1_aux_find(b, "XP"), nullptr);
    EXPECT_STREQ(aux_string_value(bam1_aux_find(b, "MD")), "100");
    auto one = f.read(8000, "100M", {}, std::string("PSi\x05\0\0\0", 7));
    // Nothing is changed here, so the input pointer itself comes back. It stays owned by one and
    // must not be put into tagged as well.
    EXPECT_EQ(tagger.phaseRead(one.get()), one.get());
}

TEST(PhasedReadFilterTest, Options) {
    Fixture f;
    const std::string vcf = "phased_vcf=" + f.vcf;
    // These two parts enclose the refused value as the user wrote it. For a list the whole list is
    // quoted, as in "1+99999999999999999999", not just the element out of range.
    const std::string kSelectRefused = "Error: read filter PhasedReadFilter parameter phase_select value ";
    const std::string kSelectValues = " is not a list of at most 32 values joined by '+' each in [0, 31] or tag\n";
    // mask and tag are compared only when made is true; refused rows carry 0 and "" as fillers. A
    // phase n sets bit n of the mask, so "1+2" gives 2 + 4 = 6 and "0+30" sets bits 0 and 30.
    struct Row {
        std::string args;
        bool made;
        std::string err;
        int mask;
        const char* tag;
    } rows[] = {
        {vcf, true, "", 0, "HP"},
        {vcf + ",phase_select=1", true, "", 2, "HP"},
        {vcf + ",phase_select=1+2", true, "", 6, "HP"},
        {vcf + ",phase_select=0", true, "", 1, "HP"},
        {vcf + ",phase_select=0x2", true, "", 4, "HP"},
        // No octal form: "010" is no phase 8 beside the table's 10.
        {vcf + ",phase_select=010", false, "P: Invalid phase_select 010\n", 0, ""},
        {vcf + ",phase_select=10", true, "", 1 << 10, "HP"},
        {vcf + ",phase_select=tag:XP", true, "", 0, "XP"},
        {vcf + ",phase_select=tag", true, "", 0, "HP"},
        {vcf + ",dbg", true, "", 0, "HP"},
        {vcf + ",phase_select=tag:X", false, "P: wrong format for phase_select=tag:TAG (default : HP)\n", 0, ""},
        {vcf + ",phase_select=tagXYZ", false, "P: wrong format for phase_select=tag:TAG (default : HP)\n", 0, ""},
        {vcf + ",phase_select=32", false, kSelectRefused + "32" + kSelectValues, 0, ""},
        {vcf + ",phase_select=-1", false, kSelectRefused + "-1" + kSelectValues, 0, ""},
        {vcf + ",phase_select=0+30", true, "", 1 | (1 << 30), "HP"},
        {vcf + ",phase_select=1+", false, "P: Invalid phase_select 1+\n", 0, ""},
        {vcf + ",phase_select=1 2", false, "P: Invalid phase_select 1 2\n", 0, ""},
        {vcf + ",phase_select= 1+2", false, "P: Invalid phase_select  1+2\n", 0, ""},
        {vcf + ",phase_select=1+99999999999999999999", false,
         kSelectRefused + "1+99999999999999999999" + kSelectValues, 0, ""},
        {vcf + ",phase_select=1,2", false,
         "Error: read filter PhasedReadFilter parameter 2 is unknown, expected one of phased_vcf, phase_select, dbg\n", 0,
         ""},
        {"phase_select=1", false, "P: missing option phased_vcf\n", 0, ""},
        {"", false, "P: missing option phased_vcf\n", 0, ""},
        {"phased_vcf=" + f.dir.path() + "/none.vcf", false,
         "P: Error: Failed to open vcf file " + f.dir.path() + "/none.vcf: No such file or directory\n", 0, ""},
    };
    for (const Row& row : rows) {
        // gtest allows one capture of stderr at a time, so both the normal path and the catch have
        // to end it before the next row starts another.
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> p;
        std::string err;
        try {
            p = readFilterRegistry()["PhasedReadFilter"]->create("P", row.args.c_str());
            // Read for successful rows too: their expected text is empty, so a stray message on a
            // valid option fails the row.
            err = testing::internal::GetCapturedStderr();
        } catch (const InvalidArgument& e) {
            // A parameter outside the kind's table, refused by the builder.
            testing::internal::GetCapturedStderr();
            err = e.what();
        }
        EXPECT_EQ(bool(p), row.made) << row.args;
        EXPECT_EQ(err, row.err) << row.args;
        if (!p) continue;
        auto* pf = static_cast<PhasedReadFilter*>(p.get());
        EXPECT_EQ(pf->selectMask, row.mask) << row.args;
        EXPECT_STREQ(pf->phaseTag, row.tag) << row.args;
    }
    testing::internal::CaptureStderr();
    // Null arguments are handled like the empty string in the table: no filter and the same
    // message, not an exception.
    EXPECT_EQ(readFilterRegistry()["PhasedReadFilter"]->create("P", nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "P: missing option phased_vcf\n");
}

TEST(PhasedReadFilterTest, InitChecksContigsAndClonesPhaseAlone) {
    Fixture f;
    std::unique_ptr<ReadFilter> p(
        readFilterRegistry()["PhasedReadFilter"]->create("P", ("phased_vcf=" + f.vcf).c_str()));
    ASSERT_TRUE(p);
    // chr1 of another length than the VCF says
    std::vector<BAMHandle*> none;
    ReadFileHeader other{none, nullptr, 1};
    other.contigs.push_back(Contig{"chr1", 0, 30000});
    testing::internal::CaptureStderr();
    // A mismatch is reported by the return value together with a message that carries the filter's
    // name P, not by an exception.
    EXPECT_FALSE(p->init(&other, nullptr, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "P: contigs in phased vcf are not compatible with the bam/cram input\n"),
              std::string::npos);

    std::unique_ptr<ReadFilter> q(
        readFilterRegistry()["PhasedReadFilter"]->create("P", ("phased_vcf=" + f.vcf).c_str()));
    // init comes before clone(): the clones are used straight away without an init of their own,
    // so they rely on what the first filter has set up.
    ASSERT_TRUE(q->init(&f.header, nullptr, nullptr));
    std::unique_ptr<ReadFilter> c1(q->clone(nullptr)), c2(q->clone(nullptr));
    auto r = f.read(990, "100M", bases({1001, 1011, 1021}, 'C', 30));
    auto r2 = f.read(4990, "100M", {});
    // c1 loads region A and c2 then region E. A window shared between the clones would be moved
    // away under c1 by the other's read.
    std::unique_ptr<Read> t1(c1->apply(r.get()));
    // The read shows T at the phased sites 5031 and 5036, so it stays undecided, and having no
    // tags to remove it is returned as it is. A plain pointer holds the result because r2 still
    // owns the read.
    Read* u = c2->apply(r2.get());  // the other walker's window is its own
    EXPECT_EQ(u, r2.get());
    // c2 now has to go back from 4990 to 990 and still reach the same result as c1, which came to
    // this read with a fresh window.
    std::unique_ptr<Read> t2(c2->apply(r.get()));
    for (Read* t : {t1.get(), t2.get()}) {
        ASSERT_TRUE(t);
        // HP is the tag used when phase_select names none. C is the second allele of 0|1 at all
        // three sites, hence 2.
        EXPECT_EQ(aux_int_value(bam1_aux_find(&static_cast<BAMRead*>(t)->bam, "HP")), 2);
    }
}
