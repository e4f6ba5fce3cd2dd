// Region assembly over synthetic reads: a random reference with planted
// events, reads aligned to it, clipped as the engine clips them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Profile.h"

using readtest::makeRead;
using readtest::RecordSpec;

namespace {

const char* kContig = "chr1";
// Long enough that the default region 250 to 350 keeps its full padding of 100 on both sides, 150
// to 450, with reference left over beyond it for reads that cross the window's edges.
constexpr int kRefLength = 600;

// The standard fixes the output of mt19937 for a given seed, and the plain remainder avoids
// library distributions, whose results may differ between platforms. The same seed thus gives the
// same bases everywhere.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// A haplotype as edits of the reference: at pos, ref bases replaced by alt.
struct Edit {
    // Zero-based offset in the reference.
    int pos;
    std::string ref, alt;
};

// One alignment column of a haplotype against the reference: -1 for a gap.
struct Column {
    int refPos, hapPos;
};

// The columns run in alignment order and each haplotype base has exactly one, so a search by
// hapPos finds any base of the haplotype.
struct Hap {
    std::string bases;
    std::vector<Column> columns;
};

// Edits are normalised alleles: a shared first base for indels.
Hap makeHap(const std::string& ref, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos < b.pos; });
    Hap h;
    int r = 0;
    // Copies the reference up to a position. It advances the shared r, so each call goes on where
    // the last edit ended.
    auto match = [&](int to) {
        for (; r < to; ++r) {
            h.columns.push_back({r, int(h.bases.size())});
            h.bases += ref[size_t(r)];
        }
    };
    for (const Edit& e : edits) {
        match(e.pos);
        // The shared length becomes aligned columns that take the alternative's bases, which is
        // how a SNP gets in. What is left over is an insertion if alt is longer and a deletion if
        // ref is longer.
        const size_t common = std::min(e.ref.size(), e.alt.size());
        for (size_t i = 0; i < common; ++i) {
            h.columns.push_back({r++, int(h.bases.size())});
            h.bases += e.alt[i];
        }
        for (size_t i = common; i < e.alt.size(); ++i) {
            h.columns.push_back({-1, int(h.bases.size())});
            h.bases += e.alt[i];
        }
        for (size_t i = common; i < e.ref.size(); ++i) h.columns.push_back({r++, -1});
    }
    match(int(ref.size()));
    return h;
}

struct Region {
    // The fixed seed gives every Region the same reference, so an edit built from one Region also
    // fits another.
    std::string ref = randomBases(kRefLength, 11);
    // Keeps the reads alive, since task.reads holds plain pointers to them.
    std::vector<std::unique_ptr<BAMRead>> owned;
    Vuzizavazi::Param param;
    DebugLocations debug;
    AssemblyMetrics metrics;
    Vuzizavazi::AssemblyTask task;
    // A deque does not move its elements on push_back. The given alleles point into these strings,
    // and a growing vector could leave those pointers dangling.
    std::deque<std::string> alleles;
    int reads = 0;

    Region(Locus start = 250, Locus end = 350) {
        initPruneParam(10, param.prune_factor, param.pruneParam, 30, 0.25, param.kmer_missing_rate, 80.0);
        task.region = Interval(kContig, start, end);
        // The start is tested before 100 is taken off and the end is capped at the reference
        // length, so the window stays inside the contig.
        task.padded = Interval(kContig, start >= 100 ? start - 100 : 0, std::min<Locus>(kRefLength, end + 100));
        // Holds the padded window alone: index 0 is the base at padded.start.
        task.refBases.assign(ref.begin() + task.padded.start, ref.begin() + task.padded.end);
        // The task points at members of this object, so a Region must stay where it was built and
        // not be copied or moved.
        task.param = &param;
        task.metrics = &metrics;
        task.debug = &debug;
        task.minDepth = 20;
    }

    // Reads of readLen bases starting every step bases of the haplotype; a
    // read whose ends are not aligned bases is left out.
    void tile(const Hap& h, int readLen, int step, int offset = 0) {
        // s counts haplotype bases, not reference positions. A haplotype of 600 bases with reads
        // of 100 and step 4 gives starts 0, 4, up to 500, which makes 126 reads.
        for (int s = offset; s + readLen <= int(h.bases.size()); s += step) {
            size_t first = 0;
            while (h.columns[first].hapPos != s) ++first;
            size_t last = first;
            while (h.columns[last].hapPos != s + readLen - 1) ++last;
            // The first column's refPos becomes the read's alignment start, so it cannot be a gap.
            if (h.columns[first].refPos < 0 || h.columns[last].refPos < 0) continue;
            std::string cigar;
            char op = 0;
            int n = 0;
            for (size_t c = first; c <= last; ++c) {
                // A substituted base is still M, as both positions exist. With the deletion of
                // three bases after 310, the read starting at 302 gets 9M3D91M.
                const char o = h.columns[c].refPos < 0 ? 'I' : h.columns[c].hapPos < 0 ? 'D' : 'M';
                // n is zero just at the first column, so no empty run is written there.
                if (o != op && n) {
                    cigar += std::to_string(n) + op;
                    n = 0;
                }
                op = o;
                ++n;
            }
            // The loop writes a run when the next one begins, so the last run is still open here.
            cigar += std::to_string(n) + op;
            // The counter goes on across calls, so reads of different haplotypes never share a
            // name as mates would.
            owned.push_back(makeRead(RecordSpec("r" + std::to_string(reads++), 0, 0, h.columns[first].refPos, cigar,
                                                -1, -1, 0, h.bases.substr(size_t(s), size_t(readLen)))));
        }
    }

    // Further alleles at the same position are added to that position's list.
    void addGiven(uint32_t pos, const std::string& ref, const std::string& alt) {
        alleles.push_back(ref);
        Vuzizavazi::VarEntry e;
        e.ref = PHMMAllele(alleles.back().data(), int32_t(ref.size()));
        alleles.push_back(alt);
        e.alt = PHMMAllele(alleles.back().data(), int32_t(alt.size()));
        task.vars[pos].push_back(e);
    }

    // The order matters: clipReads fills task.clips from the raw read pointers, mates are linked
    // on those clips, and the assembly comes last. Both lists are cleared first, so a second call
    // does not add the reads twice.
    void assemble() {
        task.reads.clear();
        for (auto& r : owned) task.reads.push_back(r.get());
        task.clips.clear();
        clipReads(task.padded.start, task.padded.end, uint8_t(param.min_base_qual), task.reads, task.clips,
                  param.trim_flags);
        linkOverlappingMateClips(task.clips, 20, 0, 255);
        assembleRegion(&task);
    }

    // Null when the list has no reference haplotype. The loop does not stop at the first match, so
    // that a second one is reported.
    const Haplotype* refHap() const {
        const Haplotype* found = nullptr;
        for (const auto& h : task.haplotypes)
            if (h->isRef) {
                EXPECT_EQ(found, nullptr) << "two reference haplotypes";
                found = h.get();
            }
        return found;
    }

    // Whether some haplotype carries the event: reference span from pos,
    // the given reference and alternative alleles.
    bool carries(const Edit& e) const {
        // Events are differences from the reference haplotype, so without one there is nothing to
        // compare.
        const Haplotype* ref = refHap();
        if (!ref) return false;
        for (const auto& h : task.haplotypes) {
            std::vector<Event> events;
            h->getEvents(*ref, events, 0);
            // The stop is exclusive: a SNP at 300 spans 300 to 301, and a deletion at 310 with
            // four reference bases spans 310 to 314.
            for (const Event& ev : events)
                if (ev.loc.start == e.pos && ev.loc.stop == e.pos + int(e.ref.size()) && ev.bases() == e.alt)
                    return true;
        }
        return false;
    }
};

uint32_t calls(const char* timer) { return getProfileCounter(timer)->calls.load(); }

// Timed calls of the two assembler steps during f.
template <typename F>
std::pair<uint32_t, uint32_t> assemblerRuns(F f) {
    // The counters keep adding up over the whole process, so just the difference belongs to f. The
    // pair holds the k-mer assembler's runs first and the feature graph's second.
    const uint32_t k0 = calls("assemble_region"), f0 = calls("fg_assemble");
    f();
    return {calls("assemble_region") - k0, calls("fg_assemble") - f0};
}

}  // namespace

TEST(VuzizavaziAssemble, PlantedEventsComeBackWithTheReference) {
    const struct {
        const char* what;
        // Just the position is set here; the alleles depend on the generated reference and are
        // filled in below.
        Edit edit;
        int mode;
    } cases[] = {
        {"snp hc", {300, "", ""}, 1},          {"deletion hc", {310, "", ""}, 1},
        {"insertion hc", {290, "", ""}, 1},    {"snp multi-k-mer", {300, "", ""}, 9},
        {"deletion multi-k-mer", {310, "", ""}, 9}, {"insertion multi-k-mer", {290, "", ""}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Region r;
        Edit e = c.edit;
        // The start of the label selects the kind of edit. Anything that starts with neither snp
        // nor deletion is built as an insertion.
        const std::string kind = c.what;
        const char refBase = r.ref[size_t(e.pos)];
        if (kind.find("snp") == 0) {
            e.ref = std::string(1, refBase);
            e.alt = std::string(1, refBase == 'A' ? 'C' : 'A');
        } else if (kind.find("deletion") == 0) {
            // Four reference bases shrink to the first one, which deletes three. The kept base is
            // the shared first base makeHap expects.
            e.ref = r.ref.substr(size_t(e.pos), 4);
            e.alt = e.ref.substr(0, 1);
        } else {
            e.ref = std::string(1, refBase);
            e.alt = e.ref + "GTTCA";
        }
        r.param.assemble_mode = c.mode;
        // a heterozygous site: half the reads from each haplotype
        r.tile(makeHap(r.ref, {}), 100, 4);
        // The offset of 2 places these read starts between those of the reference reads.
        r.tile(makeHap(r.ref, {e}), 100, 4, 2);
        r.assemble();
        EXPECT_EQ(r.task.state, 1);
        ASSERT_NE(r.refHap(), nullptr);
        EXPECT_GE(r.task.haplotypes.size(), 2u);
        EXPECT_TRUE(r.carries(e));
        // the reference haplotype spans the trimmed padded window
        EXPECT_EQ(r.refHap()->loc.start, int(r.task.trimmedPadded.start));
        EXPECT_EQ(r.refHap()->loc.stop, int(r.task.trimmedPadded.end));
        EXPECT_EQ(std::string(r.refHap()->bases, r.refHap()->length),
                  r.ref.substr(r.task.trimmedPadded.start, r.task.trimmedPadded.end - r.task.trimmedPadded.start));
        const Interval& a = r.task.trimmedActive;
        const Interval& p = r.task.trimmedPadded;
        EXPECT_STREQ(a.contig, kContig);
        EXPECT_STREQ(p.contig, kContig);
        // The intervals must nest: the trimmed active span lies in the region and in the trimmed
        // window, which lies in the padded window. Ends are exclusive, so the active end must be
        // at least one past the event's position.
        EXPECT_LE(r.task.region.start, a.start);
        EXPECT_LE(a.end, r.task.region.end);
        EXPECT_LE(a.start, Locus(e.pos));
        EXPECT_GE(a.end, Locus(e.pos) + 1);
        EXPECT_LE(r.task.padded.start, p.start);
        EXPECT_LE(p.start, a.start);
        EXPECT_LE(a.end, p.end);
        EXPECT_LE(p.end, r.task.padded.end);
    }
}

TEST(VuzizavaziAssemble, GvcfKeepsTheUnpaddedSpan) {
    // a SNP at 300: padded by 20 in VCF mode, the bare site in gVCF mode
    for (bool gvcf : {false, true}) {
        SCOPED_TRACE(gvcf);
        Region r;
        r.task.gvcf = gvcf;
        r.tile(makeHap(r.ref, {}), 100, 4);
        r.tile(makeHap(r.ref, {{300, r.ref.substr(300, 1), r.ref[300] == 'A' ? "C" : "A"}}), 100, 4, 2);
        r.assemble();
        // The SNP occupies 300 to 301, so the padding of 20 gives 280 to 321.
        EXPECT_EQ(r.task.trimmedActive.start, gvcf ? 300u : 280u);
        EXPECT_EQ(r.task.trimmedActive.end, gvcf ? 301u : 321u);
        EXPECT_EQ(r.task.haplotypes.size(), 2u);
    }
}

// With no variation the list comes back empty, without even the reference haplotype, yet the
// region still counts as assembled.
TEST(VuzizavaziAssemble, ReferenceReadsGiveNoHaplotypes) {
    Region r;
    r.tile(makeHap(r.ref, {}), 100, 3);
    r.assemble();
    EXPECT_EQ(r.task.state, 1);
    EXPECT_TRUE(r.task.haplotypes.empty());
}

// Reads do cover position 300, so the empty interval is what keeps both assemblers from running.
TEST(VuzizavaziAssemble, EmptyRegionIsMarkedAssembled) {
    Region r(300, 300);
    r.tile(makeHap(r.ref, {{300, "A", "C"}}), 100, 3);
    const auto runs = assemblerRuns([&] { r.assemble(); });
    EXPECT_EQ(r.task.state, 1);
    EXPECT_TRUE(r.task.haplotypes.empty());
    EXPECT_EQ(runs, std::make_pair(0u, 0u));
}

// Modes 9, 10 and 12 choose as 1, 2 and 4 do, with multiKmer on top. Modes 1 and 4 switch from
// k-mer to feature graph once the depth reaches the threshold, and 4 also allows the fallback.
// Given alleles select the k-mer assembler alone and turn the fallback off, whatever the mode in
// these rows.
TEST(VuzizavaziAssemble, AssemblerChoiceTable) {
    const struct {
        int mode, minDepth;
        bool given;
        bool fg, kmer, multi, fallback;
    } cases[] = {
        {0, 5, false, false, true, false, false},  {1, 5, false, false, true, false, false},
        {1, 10, false, true, false, false, false}, {4, 9, false, false, true, false, true},
        {4, 10, false, true, false, false, true},  {2, 5, false, true, false, false, false},
        {3, 5, false, true, true, false, false},   {5, 5, false, false, false, false, false},
        {6, 50, false, false, false, false, false}, {9, 5, false, false, true, true, false},
        {9, 10, false, true, false, true, false},  {10, 5, false, true, false, true, false},
        {12, 5, false, false, true, true, true},   {2, 5, true, false, true, false, false},
        {4, 50, true, false, true, false, false},  {7, 5, true, false, true, false, false},
        {11, 5, true, false, true, true, false},
    };
    for (const auto& c : cases) {
        // The second argument is the depth threshold. The rows with 9 and 10 sit on either side of
        // it, and a depth equal to it counts as deep.
        const AssemblerChoice got = chooseAssemblers(c.mode, 10, c.minDepth, c.given);
        EXPECT_EQ(got.featureGraph, c.fg) << c.mode << " " << c.minDepth << " " << c.given;
        EXPECT_EQ(got.kmer, c.kmer) << c.mode << " " << c.minDepth << " " << c.given;
        EXPECT_EQ(got.multiKmer, c.multi) << c.mode << " " << c.minDepth << " " << c.given;
        EXPECT_EQ(got.featureGraphFallback, c.fallback) << c.mode << " " << c.minDepth << " " << c.given;
    }
}

TEST(VuzizavaziAssemble, ModeAndDepthPickTheAssemblers) {
    const struct {
        int mode, minDepth;
        uint32_t kmerRuns, fgRuns;
    } cases[] = {
        // mode 9: the multi-k-mer assembler while shallow, only the
        // feature-graph one when deep
        {9, 19, 1, 0},
        {9, 20, 0, 1},
        {1, 19, 1, 0},
        {1, 25, 0, 1},
        {2, 5, 0, 1},
        {3, 5, 1, 1},
        {0, 500, 1, 0},
        {6, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.minDepth);
        Region r;
        const Edit snp{300, r.ref.substr(300, 1), r.ref[300] == 'A' ? "C" : "A"};
        r.tile(makeHap(r.ref, {}), 100, 4);
        r.tile(makeHap(r.ref, {snp}), 100, 4, 2);
        r.param.assemble_mode = c.mode;
        // Puts the threshold between the 19 and 20 of the table. The depth is set by hand as well,
        // so the number of tiled reads does not decide the choice.
        r.param.resample_depth = 20;
        r.task.minDepth = c.minDepth;
        const auto runs = assemblerRuns([&] { r.assemble(); });
        EXPECT_EQ(runs.first, c.kmerRuns);
        EXPECT_EQ(runs.second, c.fgRuns);
        if (c.kmerRuns || c.fgRuns) {
            // Whichever assembler ran has to find the SNP.
            EXPECT_TRUE(r.carries(snp));
        } else {
            // nothing assembled: no haplotypes, the region keeps its bounds
            EXPECT_TRUE(r.task.haplotypes.empty());
            EXPECT_EQ(r.task.trimmedActive.start, r.task.region.start);
            EXPECT_EQ(r.task.trimmedPadded.end, r.task.padded.end);
        }
    }
}

TEST(VuzizavaziAssemble, ModeFourFallsBackToTheFeatureGraph) {
    // Reference reads leave the k-mer assembler with the reference alone,
    // which calls for the feature graph; a SNP it finds needs no fallback.
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant);
        Region r;
        // The k-mer assembler goes first only while the depth of 20 set by Region is under the
        // default resample_depth. At or above it, mode 4 would start with the feature graph and
        // the counts below would change.
        r.param.assemble_mode = 4;
        r.tile(makeHap(r.ref, {}), 100, 3);
        if (variant) r.tile(makeHap(r.ref, {{300, r.ref.substr(300, 1), r.ref[300] == 'A' ? "C" : "A"}}), 100, 4, 1);
        const auto runs = assemblerRuns([&] { r.assemble(); });
        EXPECT_EQ(runs.first, 1u);
        EXPECT_EQ(runs.second, variant ? 0u : 1u);
    }
}

TEST(VuzizavaziAssemble, GivenAllelesForceTheKmerAssemblerAndWidenTheWindow) {
    const Edit del{310, "", ""};
    for (bool given : {false, true}) {
        SCOPED_TRACE(given);
        Region r;
        Edit e = del;
        e.ref = r.ref.substr(310, 4);
        e.alt = e.ref.substr(0, 1);
        r.param.assemble_mode = 2;  // feature graph only, unless alleles are given
        r.tile(makeHap(r.ref, {}), 100, 4);
        r.tile(makeHap(r.ref, {e}), 100, 4, 2);
        if (given) r.addGiven(310, e.ref, e.alt);
        const auto runs = assemblerRuns([&] { r.assemble(); });
        // Same mode and reads in both rounds: the given allele alone moves the work from the
        // feature graph to the k-mer assembler.
        EXPECT_EQ(runs, given ? std::make_pair(1u, 0u) : std::make_pair(0u, 1u));
        EXPECT_TRUE(r.carries(e));
        // an indel pads the span by 150; the padded window may then reach 300
        // past the region (capped by the 100 of region_extension) instead of 25
        const int reach = int(r.task.trimmedActive.start) - int(r.task.trimmedPadded.start);
        // With the allele given, 310 less 150 lies before the region, so the active span starts at
        // 250 and the window reaches back to the padded start at 150, a distance of 100.
        EXPECT_EQ(reach, given ? 100 : 25);
    }
}

// The reads carry the reference alone, so whatever turns up beyond it comes from the given allele.
// In the first row 349 + 102 = 451, one past the end of the padded window at 450.
TEST(VuzizavaziAssemble, GivenAllelesWithoutReadSupport) {
    const struct {
        const char* what;
        uint32_t pos;
        int refLength;
        const char* alt;
        bool haplotypes;
    } cases[] = {
        // past the padded window: neither haplotype nor event
        {"past the window", 349, 102, "A", false},
        // empty alt: an event on the reference, no haplotype
        {"empty alt", 300, 1, "", true},
        // a forced haplotype the assembler keeps
        {"snp", 300, 1, "*", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Region r;
        r.tile(makeHap(r.ref, {}), 100, 3);
        const std::string ref = r.ref.substr(c.pos, size_t(c.refLength));
        std::string alt = c.alt;
        // The star in the table is a placeholder for a base that differs from the reference, which
        // is known only now. An empty alt is passed on as it is.
        if (alt == "*") alt = ref[0] == 'A' ? "C" : "A";
        r.addGiven(c.pos, ref, alt);
        r.assemble();
        EXPECT_EQ(!r.task.haplotypes.empty(), c.haplotypes);
        // Without haplotypes refHap() is null, so the checks below do not apply.
        if (!c.haplotypes) continue;
        ASSERT_NE(r.refHap(), nullptr);
        // the given allele's indel padding with the 300 limit
        if (alt.empty()) {
            // The reference stands alone but is kept, whereas plain reference reads without a
            // given allele leave the list empty.
            EXPECT_EQ(r.task.haplotypes.size(), 1u);
            EXPECT_EQ(r.task.trimmedPadded.start, r.task.padded.start);
        } else {
            EXPECT_TRUE(r.carries({int(c.pos), ref, alt}));
        }
    }
}

// Haplotype counts above 128 share the last bucket, so 300 lands in 128. The ratio is a percentage
// cut down to a whole number: 3 of 4 gives 75 and 2 of 3 gives 66. With zero sequences there is
// nothing to divide by and no ratio is counted.
TEST(VuzizavaziAssemble, HistogramBuckets) {
    const struct {
        size_t haplotypes;
        int64_t unmatched, sequences;
        size_t hcntBucket;
        int ratioBucket;  // -1: not updated
    } cases[] = {
        {0, 0, 0, 0, -1},    {1, 0, 10, 1, 0},     {5, 3, 4, 5, 75},  {127, 1, 3, 127, 33},
        {128, 4, 4, 128, 100}, {300, 2, 3, 128, 66}, {2, 0, 0, 2, -1},
    };
    for (const auto& c : cases) {
        AssemblyMetrics m;
        m.addAssembly(c.haplotypes, c.unmatched, c.sequences);
        // Whole histograms are compared, so a count that strays into another bucket fails as well.
        AssemblyMetrics want;
        want.hist_org_hcnt[c.hcntBucket] = 1;
        // The test for -1 comes before the cast, which would turn it into a huge index.
        if (c.ratioBucket >= 0) want.hist_unmatched_read_ratio[size_t(c.ratioBucket)] = 1;
        EXPECT_EQ(m.hist_org_hcnt, want.hist_org_hcnt) << c.haplotypes;
        EXPECT_EQ(m.hist_unmatched_read_ratio, want.hist_unmatched_read_ratio) << c.haplotypes;
        EXPECT_EQ(m.hist_hcnt, want.hist_hcnt);
        EXPECT_EQ(m.hist_poor_read_ratio, want.hist_poor_read_ratio);
    }
}

TEST(VuzizavaziAssemble, RegionFeedsTheHistogramsWhenAsked) {
    for (bool on : {false, true}) {
        for (bool withReads : {false, true}) {
            SCOPED_TRACE(on);
            SCOPED_TRACE(withReads);
            Region r;
            r.param.output_assemble_metric = on;
            if (withReads) {
                r.tile(makeHap(r.ref, {}), 100, 4);
                r.tile(makeHap(r.ref, {{300, r.ref.substr(300, 1), r.ref[300] == 'A' ? "C" : "A"}}), 100, 4, 2);
            }
            r.assemble();
            // Summing over the buckets gives the number of updates, whichever bucket they went to.
            int64_t hcnt = 0, ratio = 0;
            for (int64_t v : r.metrics.hist_org_hcnt) hcnt += v;
            for (int64_t v : r.metrics.hist_unmatched_read_ratio) ratio += v;
            EXPECT_EQ(hcnt, on ? 1 : 0);
            // without reads the list holds only the reference: no ratio
            EXPECT_EQ(ratio, on && withReads ? 1 : 0);
            if (on && withReads) {
                // reference and SNP haplotype; every read lies in one of them
                EXPECT_EQ(r.metrics.hist_org_hcnt[2], 1);
                EXPECT_EQ(r.metrics.hist_unmatched_read_ratio[0], 1);
            }
            if (on && !withReads) {
                // The reference haplotype is counted even when no reads came in.
                EXPECT_EQ(r.metrics.hist_org_hcnt[1], 1);
            }
        }
    }
}

// The reference comes first despite its score of -9. The others follow by falling score, compared
// in whole millionths, and ties go by bases, so ACGA precedes ACGT and ACGTT.
TEST(VuzizavaziAssemble, HaplotypeListingOrder) {
    const struct {
        const char* bases;
        bool isRef;
        double score;
    } haps[] = {
        {"ACGTT", false, -1.5},        {"ACGT", false, -1.5},       {"ACGA", false, -1.5},
        {"TTTT", true, -9.0},          {"ACGC", false, -1.4999999}, {"GGGG", false, -1.4999991},
        {"ACGA", false, -1.50000001},  {"CCCC", false, -1e9},        {"AAAA", false, 0.0},
    };
    // Sized once before any address is taken, so the pointers stay valid and their distance from
    // data() gives back the row number.
    std::vector<Haplotype> store(std::size(haps));
    std::vector<const Haplotype*> ptrs;
    for (size_t i = 0; i < store.size(); ++i) {
        store[i].bases = haps[i].bases;
        store[i].length = strlen(haps[i].bases);
        store[i].isRef = haps[i].isRef;
        store[i].score = haps[i].score;
        ptrs.push_back(&store[i]);
    }
    // Rows 2 and 6 tie in score and bases, so just a stable sort guarantees that 2 stays ahead of
    // 6.
    std::stable_sort(ptrs.begin(), ptrs.end(), haplotypeOrderLess);
    std::vector<size_t> order;
    for (const Haplotype* h : ptrs) order.push_back(size_t(h - store.data()));
    // truncation toward zero: -1.4999999 and -1.4999991 tie at -1499999,
    // -1.50000001 ties with -1.5; -1e9 saturates and comes last
    const std::vector<size_t> want{3, 8, 4, 5, 2, 6, 1, 0, 7};
    EXPECT_EQ(order, want);
}

TEST(VuzizavaziAssemble, DebugLines) {
    Region r;
    r.debug.parse("chr1:300-310");
    const Edit snp{300, r.ref.substr(300, 1), r.ref[300] == 'A' ? "C" : "A"};
    r.tile(makeHap(r.ref, {}), 100, 4);
    r.tile(makeHap(r.ref, {snp}), 100, 4, 2);
    testing::internal::CaptureStderr();
    r.assemble();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.task.haplotypes.empty());
    // The printed intervals count from one and include the end, so 250 to 350 appears as 251-350:
    // the start goes up by one and the end stays. R is followed by the number of clips and H by
    // the number of haplotypes.
    const std::string want = "@chr1:251-350 chr1:151-450\n#chr1:" + std::to_string(r.task.trimmedActive.start + 1) +
                             "-" + std::to_string(r.task.trimmedActive.end) + " R" +
                             std::to_string(r.task.clips.size()) + " H" + std::to_string(r.task.haplotypes.size()) +
                             "\n";
    EXPECT_EQ(err, want);

    // level 4: the assembly listing, in the haplotype order
    Region deep;
    // The star matches any location, and the number after the hash sets the level.
    deep.debug.parse("*#4");
    deep.tile(makeHap(deep.ref, {}), 100, 4);
    // The SNP was built from the first Region's reference and fits here because both share the
    // seed.
    deep.tile(makeHap(deep.ref, {snp}), 100, 4, 2);
    testing::internal::CaptureStderr();
    deep.assemble();
    const std::string listing = testing::internal::GetCapturedStderr();
    // The fragments are matched byte for byte, spelling included, so a change of wording in the
    // listing must be repeated here.
    for (const char* text : {"@chr1:251-350 chr1:151-450\n", "extened active region chr1:151-450\n",
                             "refHaplotype : ", "read clips matching haps:\n", "unmatched reads\n",
                             "p_cover\tp_distinct\to_distinct\to_cover\n", "haplotype after assembleReads:2\n",
                             "0 : ", "1 : "})
        EXPECT_NE(listing.find(text), std::string::npos) << text;
    // The region line must be the very first output, ahead of the listing.
    EXPECT_EQ(listing.find("@chr1"), 0u);

    // no matching location: nothing
    Region quiet;
    // The range lies beyond the region, so even a high level prints nothing.
    quiet.debug.parse("chr1:1000-2000#7");
    quiet.tile(makeHap(quiet.ref, {snp}), 100, 4, 2);
    testing::internal::CaptureStderr();
    quiet.assemble();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
