// Families from the seeded UMI simulator: their unclipped 5' positions, soft
// clips, mate overlaps and consensus alignment (window after the ends are
// cut, CIGAR) as pysam works them out from the written reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/umi/model/UmiEvents.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Runs a real import, so a Python without the modules counts as absent; only the exit status is
// used and the output is dropped.
bool havePysam() { return system("/usr/bin/python3 -c 'import pysam, numpy' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(UmiSimulatedFamilies, ClipsFivePrimeOverlapsAndConsensusCigar) {
    QV_NEED(havePysam(), "python3 with pysam and numpy");
    testutil::TempDir dir("umisim");
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    // The fixed seed gives the same families each time. The script leaves the BAM file and three
    // truth tables in the temporary directory.
    ASSERT_EQ(system(("/usr/bin/python3 '" + script + "' --out '" + dir.path() + "' --seed 119 --families 30 --pairs 8").c_str()),
              0);

    std::unique_ptr<BAMHandle> h = openBamFile((dir.path() + "/families.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr) << h->errorText();
    std::vector<std::unique_ptr<BAMRead>> reads;
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) reads.emplace_back(new BAMRead(b, nullptr, 0));
    // One record served as the buffer for the whole loop and ends here, while the BAMRead objects
    // are used until the end of the test.
    bam1_destroy(b);
    ASSERT_FALSE(reads.empty());

    // Reads by name and mate (0 unpaired, 1 first, 2 second).
    std::map<std::pair<std::string, int>, BAMRead*> byName;
    // Both maps hold plain pointers into reads, which must therefore stay alive and unchanged
    // while they are used.
    std::map<std::string, ReadArray> families;
    for (const auto& r : reads) {
        const int mate = (r->flag & 0x40) ? 1 : (r->flag & 0x80) ? 2 : 0;
        byName[{r->qname, mate}] = r.get();
        // Only unpaired reads form families, grouped by their MI tag; the pairs serve the overlap
        // checks.
        if (!mate) families[aux_string_value(bam1_aux_find(&r->bam, "MI"))].push_back(r.get());
    }

    std::ifstream readTruth(dir.path() + "/truth_reads.tsv");
    std::string name, family;
    int64_t five;
    int mate, lead, trail, checked = 0;
    while (readTruth >> name >> mate >> family >> five >> lead >> trail) {
        SCOPED_TRACE(name + "/" + std::to_string(mate));
        // Checked first, because operator[] below would insert a null entry for an unknown name.
        ASSERT_TRUE(byName.count({name, mate}));
        const BAMRead* r = byName[{name, mate}];
        int gotLead, gotTrail;
        r->getSoftClips(gotLead, gotTrail);
        EXPECT_EQ(gotLead, lead);
        EXPECT_EQ(gotTrail, trail);
        EXPECT_EQ(unclipped_5prime_pos(r, true), five);
        ++checked;
    }
    // A truth table that is missing or cut short ends the loop early without an error, so the
    // count has to match the reads.
    EXPECT_EQ(checked, int(reads.size()));

    std::ifstream pairTruth(dir.path() + "/truth_pairs.tsv");
    int overlap, opposite, pairs = 0, overlapping = 0;
    while (pairTruth >> name >> overlap >> opposite) {
        SCOPED_TRACE(name);
        const Read* first = byName[{name, 1}];
        const Read* second = byName[{name, 2}];
        ASSERT_TRUE(first && second);
        EXPECT_EQ(reads_overlap(first, second, false), bool(overlap));
        // The arguments are swapped here, so the two checks also cover both orders.
        EXPECT_EQ(reads_overlap(second, first, true), bool(opposite));
        ++pairs;
        overlapping += overlap;
    }
    // Both kinds of pairs are there.
    EXPECT_GT(overlapping, 0);
    EXPECT_LT(overlapping, pairs);

    std::ifstream familyTruth(dir.path() + "/truth_families.tsv");
    int64_t wantStart, wantEnd;
    std::string wantCigar, kind;
    int families_checked = 0;
    while (familyTruth >> family >> wantStart >> wantEnd >> wantCigar >> kind) {
        SCOPED_TRACE("family " + family + " (" + kind + ")");
        const ReadArray& group = families[family];
        std::vector<std::pair<int, int>> clips;
        // The window begins as the widest span of the group, soft clips included: a read at 100
        // with 3 clipped bases in front pulls the start to 97.
        int64_t start = INT64_MAX, end = 0;
        for (const Read* r : group) {
            int l, t;
            r->getSoftClips(l, t);
            clips.emplace_back(l, t);
            start = std::min(start, int64_t(r->pos) - l);
            end = std::max(end, int64_t(r->end) + t);
        }
        std::vector<PositionCounts> counts;
        InsertionEventMap insertions;
        // The order is fixed by the data: the counts and insertions collected here decide the mask
        // and the accepted insertions, and from those the CIGAR is built. The window is compared
        // only after all three calls, because by then its ends have been cut.
        collect_reads_events(group, clips, start, end, counts, insertions);
        std::vector<uint8_t> mask;
        std::set<InsertionKey> accepted;
        mark_reads_common_events(group, counts, insertions, start, end, mask, accepted, true);
        std::vector<uint32_t> cigar;
        build_consensus_cigar(mask, accepted, start, end, cigar);
        EXPECT_EQ(start, wantStart);
        EXPECT_EQ(end, wantEnd);
        EXPECT_EQ(Read::cigarToString(int(cigar.size()), cigar.data()), wantCigar);
        ++families_checked;
    }
    // Equals the --families value given to the simulator, so no family may be left out.
    EXPECT_EQ(families_checked, 30);
}
