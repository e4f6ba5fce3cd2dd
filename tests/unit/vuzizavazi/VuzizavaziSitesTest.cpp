// Site genotyping of a Vuzizavazi engine driven on a hand-made region: an
// allele map, reads and a read x haplotype likelihood matrix, with the
// records the engine writes kept by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../vcall/HaplotypeCallerTestHarness.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/SiteGenotyping.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

namespace {

constexpr Locus kWindow = 400;

const std::string kRef = gttest::randomReference(kWindow, 29);

// A base other than the reference's at p.
const char* otherBase(Locus p) {
    // The next base is excluded too, so the result differs from both kRef[p] and kRef[p + 1]. At
    // most two of the four bases can be ruled out, so the loop finds one whatever the reference
    // holds.
    static const char* const bases[] = {"A", "C", "G", "T"};
    for (const char* b : bases)
        if (b[0] != kRef[p] && b[0] != kRef[p + 1]) return b;
    return "N";
}

struct Line {
    int pos, end;
    std::string ref;
    std::vector<std::string> alts;
    std::string gt, pgt, pid;
    double qual;
};

class SiteEngine : public Vuzizavazi::Engine {
public:
    using Vuzizavazi::Engine::Engine;
    std::vector<Line> lines;

    void writeRecord(VariantContext& rec) override {
        // While records are buffered they go to the base class and stay out of lines; a record is
        // kept here when writeRecord is called with the flag off.
        if (bufferRecords) {
            Vuzizavazi::Engine::writeRecord(rec);
            return;
        }
        Line l{rec.pos, rec.end, rec.ref.toString(), {}, "", "", "", rec.qual};
        for (const Allele& a : rec.alts) l.alts.push_back(a.toString());
        auto s = rec.format.find("S1");
        if (s != rec.format.end()) {
            auto get = [&](const char* key) {
                auto k = s->second.find(key);
                return k == s->second.end() || k->second.empty() ? std::string() : k->second[0];
            };
            l.gt = get("GT");
            l.pgt = get("PGT");
            l.pid = get("PID");
        }
        lines.push_back(l);
    }
};

struct Caller : gttest::HaplotypeCallerFixture<Vuzizavazi, SiteEngine> {
    explicit Caller(std::vector<std::string> args)
        : gttest::HaplotypeCallerFixture<Vuzizavazi, SiteEngine>("Vuzizavazi", std::move(args), kRef) {}
};

// Region [100, 300), active part [150, 250), reads clipped to [50, 350);
// haplotype 0 is the reference.
struct Region {
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<const Haplotype*> haps;
    gttest::ReadSet reads;
    std::vector<ReadClip> taskClips;
    Vuzizavazi::VarMap vars;
    Vuzizavazi::RegionScores sc;
    // A deque, because push_back leaves its elements in place: event() keeps pointers into these
    // strings, and a growing vector would move short ones and leave the pointers dangling.
    std::deque<std::string> texts;  // the events' alleles
    std::map<const Read*, std::vector<double>> rows;
    int serial = 0;

    explicit Region(size_t numHaps) {
        for (size_t i = 0; i < numHaps; ++i) {
            owned.emplace_back(new Haplotype);
            owned.back()->isRef = i == 0;
            haps.push_back(owned.back().get());
        }
        sc.region = Interval("gt1", 100, 300);
        sc.trimmedActive = Interval("gt1", 150, 250);
        sc.trimmedPadded = Interval("gt1", 50, 350);
        // sc points at this object's own members, so a Region must stay where it was built until
        // genotyping is done.
        sc.haplotypes = &haps;
        sc.taskClips = &taskClips;
        sc.reads = &reads.list;
        sc.vars = &vars;
    }
    // hap is the index in haps of the haplotype that carries the event. Both alleles are spelled
    // out from p: a refLength of 3 with the single base kRef[p] as alt deletes the two bases after
    // p.
    void event(Locus p, int hap, Locus refLength, const std::string& alt, bool indel) {
        texts.push_back(alt);
        Vuzizavazi::VarEntry e;
        e.index = hap;
        e.ref = PHMMAllele(kRef.data() + p, int32_t(refLength));
        e.alt = PHMMAllele(texts.back().data(), int32_t(alt.size()), indel ? sitegenotype::kIndelMark : 0);
        vars[uint32_t(p)].push_back(e);
    }
    // A 100-base reference read from pos with its likelihood row.
    const Read* read(Locus pos, std::vector<double> row) {
        // pos must not exceed 300, or substr would return fewer bases than the 100M and the 100
        // qualities call for. The sequence is pure reference; which haplotype a read supports is
        // told by its row alone, where the value nearest 0 is the best fit.
        const Read* r = reads.add(readtest::RecordSpec("r" + std::to_string(++serial), 0, 0, int32_t(pos), "100M",
                                                       -1, -1, 0, kRef.substr(pos, 100),
                                                       std::vector<uint8_t>(100, 30), "", 60),
                                  0);
        EXPECT_EQ(row.size(), haps.size());
        rows[r] = std::move(row);
        return r;
    }
    // The clips, and the matrix in their order.
    void finish() {
        // Call once, after the last read. Each read must yield one clip, or rows and matrix would
        // not match. The matrix is clips x haplotypes, so with three haplotypes the clip at index
        // 2 starts at cell 6.
        clipReads(50, 350, 10, reads.list, sc.clips, 2);
        ASSERT_EQ(sc.clips.size(), rows.size());
        for (const ReadClip& c : sc.clips) sc.likelihoods.insert(sc.likelihoods.end(), rows[c.read].begin(), rows[c.read].end());
        sc.realigned = sc.clips;
        clipReads(50, 350, 10, reads.list, taskClips, 2);
    }
};

// Written ranges (blocks and sites, the held first block and the open one)
// cover [begin, end) without gap or overlap.
void expectCovered(SiteEngine& e, Locus begin, Locus end) {
    // Ranges are half-open and come from three places, since the first and the last block can
    // still be inside the engine when genotyping ends.
    std::vector<std::pair<Locus, Locus>> spans;
    if (e.hasHeld && e.held.start < e.held.end) spans.emplace_back(e.held.start, e.held.end);
    for (const Line& l : e.lines) spans.emplace_back(Locus(l.pos), Locus(l.end));
    if (e.current.start < e.current.end) spans.emplace_back(e.current.start, e.current.end);
    std::sort(spans.begin(), spans.end());
    // Each range must start where the one before it stopped, as in [100, 200), [200, 201), [201,
    // 300). After a mismatch the walk goes on from the end of that range.
    Locus at = begin;
    for (const auto& s : spans) {
        EXPECT_EQ(s.first, at) << "gap or overlap at " << at;
        at = s.second;
    }
    EXPECT_EQ(at, end);
}

}  // namespace

// Haplotype 1 carries the SNP at 200 and the deletion at 220, haplotype 2 the SNP at 220. Each is
// backed by ten reads over both sites, so at 200 about half the reads show the ALT, giving 0/1,
// while at 220 the reads split between two ALTs, giving 1/2.
TEST(VuzizavaziSites, SnpThenSnpAndDeletion) {
    Caller caller({});
    auto e = caller.engine();
    Region r(3);
    const char* snp200 = otherBase(200);
    const char* snp220 = otherBase(220);
    r.event(120, 1, 1, otherBase(120), false);  // outside the active part
    r.event(200, 1, 1, snp200, false);
    r.event(220, 1, 3, kRef.substr(220, 1), true);
    r.event(220, 2, 1, snp220, false);
    r.event(250, 2, 1, otherBase(250), false);  // at the active end: not a site
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -0.1, -8});
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -8, -0.1});
    // ends one base before 220: scored, but left out of the annotations
    const Read* early = r.read(119, {-8, -0.1, -8});
    r.finish();
    e->genotypeSites(r.sc);

    ASSERT_EQ(e->lines.size(), 2u);
    const Line& a = e->lines[0];
    EXPECT_EQ(a.pos, 200);
    EXPECT_EQ(a.ref, kRef.substr(200, 1));
    EXPECT_EQ(a.alts, std::vector<std::string>{snp200});
    EXPECT_EQ(a.gt, "0/1");
    EXPECT_GT(a.qual, 30);
    const Line& b = e->lines[1];
    EXPECT_EQ(b.pos, 220);
    EXPECT_EQ(b.ref, kRef.substr(220, 3));
    // Both ALTs are written against the deletion's three-base REF, so the SNP is extended by the
    // two reference bases that follow it.
    EXPECT_EQ(b.alts, (std::vector<std::string>{kRef.substr(220, 1), snp220 + kRef.substr(221, 2)}));
    EXPECT_EQ(b.gt, "1/2");
    // the last site's cells: the early read's REF cell is the positive NaN,
    // its ALT cells stay
    size_t last = 0;
    while (last < r.sc.clips.size() && r.sc.clips[last].read != early) ++last;
    ASSERT_LT(last, r.sc.clips.size());
    ASSERT_EQ(e->alleleLikelihoods.size(), r.sc.clips.size() * 3);
    EXPECT_TRUE(std::isnan(e->alleleLikelihoods[last * 3]));
    EXPECT_FALSE(std::signbit(e->alleleLikelihoods[last * 3]));
    // Each ALT cell is the read's value for the haplotype that carries the allele: -0.1 from
    // haplotype 1, -8 from haplotype 2.
    EXPECT_DOUBLE_EQ(e->alleleLikelihoods[last * 3 + 1], -0.1);
    EXPECT_DOUBLE_EQ(e->alleleLikelihoods[last * 3 + 2], -8);
}

// The deletion's haplotype has -9 in each row, below both others, so with room for one ALT the SNP
// stays. REF must then shrink from the three bases the deletion needed to one.
TEST(VuzizavaziSites, MaxAltAllelesOne) {
    Caller caller({"--max_alt_alleles", "1"});
    auto e = caller.engine();
    Region r(3);
    const char* snp = otherBase(200);
    r.event(200, 1, 1, snp, false);
    r.event(200, 2, 3, kRef.substr(200, 1), true);
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -0.1, -9});
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-0.1, -8, -9});
    r.finish();
    e->genotypeSites(r.sc);
    ASSERT_EQ(e->lines.size(), 1u);
    // the deletion scored lower and went; the SNP keeps one REF base
    EXPECT_EQ(e->lines[0].ref, kRef.substr(200, 1));
    EXPECT_EQ(e->lines[0].alts, std::vector<std::string>{snp});
}

// The default limit leaves room for both ALTs; the deletion drops out because no read prefers its
// haplotype. The end is checked as well: 201 is one past the SNP, where a three-base REF would
// reach 203.
TEST(VuzizavaziSites, UncalledDeletionLeavesTheSnpShort) {
    Caller caller({});
    auto e = caller.engine();
    Region r(3);
    const char* snp = otherBase(200);
    r.event(200, 1, 1, snp, false);
    r.event(200, 2, 3, kRef.substr(200, 1), true);  // no read carries it
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -0.1, -8});
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-0.1, -8, -8});
    r.finish();
    e->genotypeSites(r.sc);
    ASSERT_EQ(e->lines.size(), 1u);
    EXPECT_EQ(e->lines[0].ref, kRef.substr(200, 1));
    EXPECT_EQ(e->lines[0].alts, std::vector<std::string>{snp});
    EXPECT_EQ(e->lines[0].end, 201);
}

TEST(VuzizavaziSites, EmitAllWritesReferenceSites) {
    Caller caller({"--emit_mode", "all"});
    auto e = caller.engine();
    Region r(2);
    // a given position without ALT
    Vuzizavazi::VarEntry g;
    // event() would set an ALT, so the entry is built by hand with a one-base reference allele and
    // alt left at its default.
    g.ref = PHMMAllele(kRef.data() + 180, 1);
    r.vars[180].push_back(g);
    for (int i = 0; i < 5; ++i) r.read(150 + Locus(i), {-0.1, -8});
    r.finish();
    e->genotypeSites(r.sc);
    ASSERT_EQ(e->lines.size(), 1u);
    EXPECT_EQ(e->lines[0].pos, 180);
    EXPECT_EQ(e->lines[0].ref, kRef.substr(180, 1));
    EXPECT_TRUE(e->lines[0].alts.empty());
    // A record without an ALT carries NaN as its quality, not 0.
    EXPECT_TRUE(std::isnan(e->lines[0].qual));
}

TEST(VuzizavaziSites, GvcfRegionWithoutSiteIsReferenceBlocks) {
    Caller caller({"--emit_mode", "gvcf", "--phasing", "0"});
    auto e = caller.engine();
    Region r(2);
    // Starts run from 60 to 250 in steps of 10, so the 100-base reads leave no position of [100,
    // 300) uncovered.
    for (int i = 0; i < 20; ++i) r.read(60 + Locus(10 * i), {-0.1, -8});
    r.finish();
    e->genotypeSites(r.sc);
    for (const Line& l : e->lines) EXPECT_EQ(l.alts, std::vector<std::string>{"<NON_REF>"});
    expectCovered(*e, 100, 300);
}

TEST(VuzizavaziSites, GvcfAllExcludedIsReferenceBlocks) {
    Caller caller({"--emit_mode", "gvcf", "--phasing", "0"});
    auto e = caller.engine();
    Region r(2);
    r.event(200, 1, 1, otherBase(200), false);
    for (int i = 0; i < 20; ++i) r.read(60 + Locus(10 * i), {-0.1, -8});
    r.finish();
    // With the flag set the event at 200 must leave no trace: the output has to pass the same
    // checks as a region without events.
    r.sc.allExcluded = true;
    e->genotypeSites(r.sc);
    for (const Line& l : e->lines) EXPECT_EQ(l.alts, std::vector<std::string>{"<NON_REF>"});
    expectCovered(*e, 100, 300);
}

TEST(VuzizavaziSites, GvcfSiteBetweenBlocks) {
    Caller caller({"--emit_mode", "gvcf", "--phasing", "0"});
    auto e = caller.engine();
    e->hasHeld = true;  // the shard's first block is written like the others
    Region r(2);
    const char* snp = otherBase(200);
    r.event(200, 1, 1, snp, false);
    // Ten of these reads, starting at 110 to 200, cover position 200 and fit the reference; the
    // ten below fit haplotype 1, hence the 0/1.
    for (int i = 0; i < 20; ++i) r.read(60 + Locus(10 * i), {-0.1, -8});
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -0.1});
    r.finish();
    e->genotypeSites(r.sc);
    const Line* site = nullptr;
    for (const Line& l : e->lines)
        if (l.pos == 200) site = &l;
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->alts, (std::vector<std::string>{snp, "<NON_REF>"}));
    EXPECT_EQ(site->gt, "0/1");
    // Turned off again so that expectCovered leaves held out: the written lines and the open block
    // must fill the region by themselves.
    e->hasHeld = false;
    expectCovered(*e, 100, 300);
}

// Phasing is left on, unlike in the other gvcf tests. Both SNPs sit on haplotype 1, and the reads
// that do not fit it fit haplotypes 0 and 2 equally, which carry neither, so the two ALTs occur
// together.
TEST(VuzizavaziSites, GvcfPhasesTheRegionsSites) {
    Caller caller({"--emit_mode", "gvcf"});
    // The bands' blocks are the writer's, after this engine: without them
    // each reference site is a record of its own here.
    caller.algo->gqBands.clear();
    auto e = caller.engine();
    Region r(3);
    const char* a = otherBase(200);
    const char* b = otherBase(230);
    r.event(200, 1, 1, a, false);
    r.event(230, 1, 1, b, false);
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-8, -0.1, -8});
    for (int i = 0; i < 10; ++i) r.read(150 + Locus(i), {-0.1, -8, -0.1});
    r.finish();
    e->genotypeSites(r.sc);
    EXPECT_FALSE(e->bufferRecords);
    EXPECT_TRUE(e->records.empty());
    // the held records came out in order, blocks between the sites
    expectCovered(*e, 100, 300);
    std::vector<const Line*> sites;
    for (const Line& l : e->lines)
        if (l.pos == 200 || l.pos == 230) sites.push_back(&l);
    ASSERT_EQ(sites.size(), 2u);
    // Both sites share an identifier made from the first one: its position counted from 1, so 200
    // becomes 201, then its REF and ALT.
    const std::string pid = "201_" + kRef.substr(200, 1) + "_" + a;
    for (const Line* l : sites) {
        EXPECT_EQ(l->pgt, "0|1") << l->pos;
        EXPECT_EQ(l->pid, pid) << l->pos;
    }
}
